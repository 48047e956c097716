#pragma once

#include "BackgroundTask.h"
#include "ConfirmedWork.h"
#include "ReplicationJob.h"
#include "ReplicationPlan.h"
#include "ReplicationProgress.h"

#include "Nuvelo/account/B2Bucket.h"
#include "Nuvelo/account/B2Replication.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>

class ActivityLog;
class B2Session;
class Settings;

namespace nuvelo {
class B2Client;
}

// A bucket's replication setting that the key may not read: building an update on it would overwrite what B2
// holds, so every operation stops here instead.
class ReplicationSettingUnreadable : public std::runtime_error {
public:
    explicit ReplicationSettingUnreadable(const QString& bucket);
};

// A rule of the planned name that B2 already holds on the source bucket: a set-up never replaces it.
class ReplicationRuleConflict : public std::runtime_error {
public:
    explicit ReplicationRuleConflict(const QString& ruleName);
};

// The replication steps that taking a bucket apart needs. Blocking (called off the GUI thread); each throws
// the error of the read or update that failed. Log lines go to `report` (level 0-4, message, detail); the
// caller records them on the GUI thread. The removals of recorded jobs change the job store themselves.
class ReplicationRemoval {
public:
    using Report = std::function<void(int level, const QString& message, const QString& detail)>;

    virtual ~ReplicationRemoval() = default;

    // The bucket's replication configuration as freshly listed; none when no listed bucket has that ID or it has
    // no configuration. Throws when the key may not read it, so nothing is deleted on a guess.
    virtual std::optional<nuvelo::B2ReplicationConfiguration> freshBucket(nuvelo::B2Client& client,
                                                                          const QString& bucketID,
                                                                          std::stop_token stop) = 0;
    // Takes a job apart: its rule on the source bucket, its mapping on the destination bucket unless another rule
    // still sends there, and the keys it minted that nothing uses any more.
    virtual void removeJob(const ReplicationJob& job, nuvelo::B2Client& source, nuvelo::B2Client& destination,
                           const QString& thisAccountID, bool removing, const Report& report,
                           std::stop_token stop) = 0;
    // Takes apart only this account's end of a job whose other end is in another account.
    virtual void removeThisAccountsHalf(const ReplicationJob& job, nuvelo::B2Client& client,
                                        const QString& thisAccountID, const Report& report,
                                        std::stop_token stop) = 0;

    // removeJob and removeThisAccountsHalf for a job recorded in `store`, which they leave without its record.
    // The engine's own removal (ReplicationTeardown) also settles there the keys the job leaves behind.
    virtual void removeRecordedJob(const ReplicationJob& job, nuvelo::B2Client& source, nuvelo::B2Client& destination,
                                   const QString& thisAccountID, const ReplicationJobStore& store,
                                   const Report& report, std::stop_token stop);
    virtual void removeRecordedHalf(const ReplicationJob& job, nuvelo::B2Client& client, const QString& thisAccountID,
                                    const ReplicationJobStore& store, const Report& report, std::stop_token stop);
};

// The removal as the replication engine does it, blocking; ReplicationRunner runs the same on the pool.
class ReplicationTeardown : public ReplicationRemoval {
public:
    std::optional<nuvelo::B2ReplicationConfiguration> freshBucket(nuvelo::B2Client& client, const QString& bucketID,
                                                                  std::stop_token stop) override;
    void removeJob(const ReplicationJob& job, nuvelo::B2Client& source, nuvelo::B2Client& destination,
                   const QString& thisAccountID, bool removing, const Report& report, std::stop_token stop) override;
    void removeThisAccountsHalf(const ReplicationJob& job, nuvelo::B2Client& client, const QString& thisAccountID,
                                const Report& report, std::stop_token stop) override;
    // The minted keys a removal kept because another rule of the source bucket still needs them.
    struct KeptKeys {
        bool sourceKey = false;
        bool destinationKey = false;
        QStringList remainingRules; // names of the source bucket's rules left behind
    };
    // removeJob, with the walk's counts for its opening line.
    KeptKeys removeJobCounting(const ReplicationJob& job, nuvelo::B2Client& source, nuvelo::B2Client& destination,
                               const QString& thisAccountID, const std::optional<ReplicationProgressReport>& counts,
                               bool removing, const Report& report, std::stop_token stop);
    KeptKeys removeHalf(const ReplicationJob& job, nuvelo::B2Client& client, const QString& thisAccountID,
                        const Report& report, std::stop_token stop);

    void removeRecordedJob(const ReplicationJob& job, nuvelo::B2Client& source, nuvelo::B2Client& destination,
                           const QString& thisAccountID, const ReplicationJobStore& store, const Report& report,
                           std::stop_token stop) override;
    void removeRecordedHalf(const ReplicationJob& job, nuvelo::B2Client& client, const QString& thisAccountID,
                            const ReplicationJobStore& store, const Report& report, std::stop_token stop) override;
    // removeRecordedJob with the walk's counts for its opening line, and the removal of a job's rule that B2 no
    // longer holds (its record left by a removal that stopped half-way, or a set-up that never ended).
    void removeRecordedJobCounting(const ReplicationJob& job, nuvelo::B2Client& source, nuvelo::B2Client& destination,
                                   const std::optional<ReplicationProgressReport>& counts, bool removing,
                                   const ReplicationJobStore& store, const Report& report, std::stop_token stop);

    // Which minted keys a removal may delete is decided here and nowhere else. Removals of jobs on one source
    // bucket (which share its one source key, and through it their destination mappings) run one at a time in the
    // whole process, and a set-up on that bucket waits for the same turn; each removal takes the job's record as
    // the store holds it when its turn comes (`job` only names it) and the rules as B2 lists them then. `remove`
    // does the B2 steps with that record. Afterwards the record goes, and a minted key the removal kept goes to the recorded jobs of the
    // rules still using it, so whichever of them is removed last deletes it. A job whose record has gone meanwhile
    // (removed by another call) is left alone. Blocking.
    static void settle(const ReplicationJob& job, const ReplicationJobStore& store, const Report& report,
                       const std::function<KeptKeys(const ReplicationJob&)>& remove);

private:
    // The keys other jobs' records name, read when the removal's turn comes: a key looked for by its name is never
    // one of them.
    QSet<QString> m_othersKeys;
};

// Sets up replication jobs (with the undo of a failed set-up) and pauses, resumes and takes them apart. Every
// B2 request runs on the blocking pool, one after the other, as confirmed work (ConfirmedWork). The job store is
// written by the work itself as each step is made (a set-up records its intent before its first change), so no
// record waits for the event loop; observed state and log lines are touched on the GUI thread, in order, without
// the work waiting for them. A running operation keeps going when the runner or its window goes away; only its
// state changes are dropped then.
class ReplicationRunner : public QObject {
    Q_OBJECT

public:
    enum class Step { creatingBucket, mintingDestinationKey, mintingSourceKey, configuringDestination, configuringSource, saving };
    static QString stepRawValue(Step step);

    // An action takes back something a set-up made; it runs on the pool and ignores its own failure.
    struct UndoEntry {
        QString label;
        std::function<void(std::stop_token)> action;
    };

    // A bucket's replication setting as B2 holds it now, with the revision to guard an update with.
    struct FreshBucket {
        std::optional<nuvelo::B2ReplicationConfiguration> configuration;
        std::optional<std::int64_t> revision; // none when no listed bucket has the ID
        QString bucketName;
    };

    // Called on the GUI thread when an operation ends: no error, or the error that stopped it.
    using Completion = std::function<void(std::exception_ptr)>;

    ReplicationRunner(Settings& settings, ActivityLog* log, QObject* parent = nullptr);
    ~ReplicationRunner() override;

    std::optional<Step> step() const { return m_step; }
    std::optional<QString> error() const { return m_error; }
    const std::optional<ReplicationJob>& job() const { return m_job; }
    bool destinationNameConflict() const { return m_destinationNameConflict; }
    const QList<UndoEntry>& undo() const { return m_undo; }

    // What the quit question says of a set-up, and of a removal, under way: the end of the process waits for
    // either to reach its end.
    static QString setUpQuitParagraph();
    static QString removalQuitParagraph();

    void run(const ReplicationPlan& plan, std::shared_ptr<B2Session> source, std::shared_ptr<B2Session> destination,
             Completion done = {});

    void setRuleEnabled(bool enabled, const QString& ruleName, const nuvelo::B2Bucket& bucket,
                        std::shared_ptr<B2Session> session, Completion done = {});
    void removeJob(const ReplicationJob& job, std::shared_ptr<B2Session> source,
                   std::shared_ptr<B2Session> destination, std::optional<ReplicationProgressReport> report,
                   bool removing, Completion done = {});
    void removeThisAccountsHalf(const ReplicationJob& job, std::shared_ptr<B2Session> session, Completion done = {});
    void removeForeignRule(const QString& ruleName, const nuvelo::B2Bucket& bucket, std::shared_ptr<B2Session> session,
                           Completion done = {});

    // Blocking (pool thread): the bucket's replication setting read from b2_list_buckets. Throws
    // ReplicationSettingUnreadable when the key may not read it.
    static FreshBucket freshBucket(nuvelo::B2Client& client, const std::string& bucketID, std::stop_token stop = {});

    // Builds the new halves of a bucket's setting from what B2 holds now; none sends nothing.
    struct Halves {
        std::optional<nuvelo::B2ReplicationSource> source;
        std::optional<nuvelo::B2ReplicationDestination> destination;
    };
    using UpdateBuilder = std::function<std::optional<Halves>(const FreshBucket&)>;
    // Blocking: reads the bucket, builds and sends the update guarded by the revision read; when another change
    // came first, reads again and sends once more. Returns the read the update was built on.
    static FreshBucket updateFresh(nuvelo::B2Client& client, const std::string& bucketID, const UpdateBuilder& build,
                                   std::stop_token stop = {});

    // "2d 5h": days, hours and minutes, the two largest that are not zero.
    static QString runningTime(qint64 seconds);

    // Whether a set-up of this job id is running in this process (its record is written before it ends).
    static bool isSettingUp(const QString& jobID);

Q_SIGNALS:
    void stepChanged();
    void errorChanged();
    void jobChanged();
    void destinationNameConflictChanged();
    void undoChanged();

private:
    struct Context;
    void setStep(std::optional<Step> step);
    void setError(std::optional<QString> error);
    void setJob(std::optional<ReplicationJob> job);
    void setDestinationNameConflict(bool conflict);
    void start(std::optional<ConfirmedWork::Kind> kind, std::function<void(Context&)> work, Completion done);

    Settings& m_settings;
    QPointer<ActivityLog> m_log;
    std::optional<Step> m_step;
    std::optional<QString> m_error;
    std::optional<ReplicationJob> m_job;
    bool m_destinationNameConflict = false;
    QList<UndoEntry> m_undo;
};
