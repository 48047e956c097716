#pragma once

#include "BackgroundTask.h"
#include "FileIDSet.h"
#include "ReplicationJob.h"
#include "ReplicationRunner.h"

#include "Nuvelo/account/B2Bucket.h"
#include "Nuvelo/core/B2BatchDelete.h"
#include "Nuvelo/core/B2Credentials.h"
#include "Nuvelo/files/B2FileVersion.h"

#include <QDateTime>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThreadPool>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <vector>

class ActivityLog;
class B2Session;
class Settings;
struct BulkDeleteCount;
struct BulkDeleteAttachments;

// What a bulk delete covers: a whole bucket, a folder, or a selection of files or of versions.
struct BulkDeleteScope {
    nuvelo::B2Bucket bucket;
    QString prefix;
    std::optional<QSet<QString>> names;
    std::optional<QSet<QString>> versionIDs;
    std::optional<QSet<QString>> versionNames;

    friend bool operator==(const BulkDeleteScope&, const BulkDeleteScope&) = default;

    static constexpr int listAboveNames = 20;

    QString id() const;
    bool isWholeBucket() const { return prefix.isEmpty() && !names && !versionIDs; }
    bool isSelection() const { return names || versionIDs; }
    QString displayName() const;
    // Each selected name as its own prefix (at most 20, in order), else the scope's prefix once (none: the
    // whole bucket).
    std::vector<std::optional<QString>> listingPrefixes() const;

    QString title() const;
    QString titleAfterCount(const BulkDeleteCount& count, const BulkDeleteAttachments& attachments) const;
    QString buttonTitle() const;
    QString countingText(int listingCalls) const;
    QString nothingText() const;
    QString logPhrase() const;
};

struct BulkDeleteRefusal {
    enum class Kind { retention, legalHold };
    Kind kind = Kind::retention;
    int count = 0;
    std::optional<QDateTime> until; // retention only

    friend bool operator==(const BulkDeleteRefusal&, const BulkDeleteRefusal&) = default;
    QString message() const;
};

struct BulkDeleteRoute {
    enum class Kind { batch, perVersion };
    enum class Reason { bucketNotS3Capable, batchRefused };
    Kind kind = Kind::batch;
    bool mintsKey = false;                    // batch only
    Reason reason = Reason::bucketNotS3Capable; // perVersion only

    static BulkDeleteRoute batch(bool mintsKey) { return {Kind::batch, mintsKey, Reason::bucketNotS3Capable}; }
    static BulkDeleteRoute perVersion(Reason reason) { return {Kind::perVersion, false, reason}; }
    friend bool operator==(const BulkDeleteRoute& a, const BulkDeleteRoute& b)
    {
        return a.kind == b.kind && (a.kind == Kind::batch ? a.mintsKey == b.mintsKey : a.reason == b.reason);
    }
    // The sheet explains only the switch after a refused batch.
    std::optional<QString> explanation() const;
};

struct BulkDeleteAttachments {
    std::vector<ReplicationJob> jobs;
    std::vector<ReplicationJob> otherAccountJobs;
    QMap<QString, QString> accountNames;
    QString thisAccountID;
    int foreignRules = 0;
    bool foreignDestination = false;

    friend bool operator==(const BulkDeleteAttachments&, const BulkDeleteAttachments&) = default;

    static BulkDeleteAttachments gather(const BulkDeleteScope& scope, const std::vector<ReplicationJob>& jobs,
                                        const QString& thisAccountID, const QMap<QString, QString>& accountNames);
    bool isEmpty() const { return jobs.empty() && otherAccountJobs.empty() && foreignRules == 0 && !foreignDestination; }
    int mintedKeyCount() const;
    QString accountLabel(const QString& accountID) const;
    QString otherAccountLine(const ReplicationJob& job, const BulkDeleteScope& scope) const;
    std::optional<QString> betterFirstText() const;
    QString removingStepText() const;
    QStringList orphanedLines(const QString& bucketName) const;
};

struct BulkDeleteCount {
    int versions = 0;
    std::int64_t bytes = 0;
    int names = 0;
    int hideMarkers = 0;
    int unfinishedUploads = 0;
    int retained = 0;
    std::optional<QDateTime> retainedUntil;
    int legalHolds = 0;
    int listingCalls = 0;

    friend bool operator==(const BulkDeleteCount&, const BulkDeleteCount&) = default;

    std::vector<BulkDeleteRefusal> refusals() const;
    QStringList goingLines(const BulkDeleteAttachments& attachments, const BulkDeleteScope& scope) const;
    QString estimateText(const BulkDeleteRoute& route) const;
};

// The state of one bulk delete: the count, then the run (announce, detach replication, prepare the route, walk
// page by page deleting each page, finish, delete a whole bucket last, remove a key made for the run). The run
// deletes only the versions the count listed (by file ID); versions stored since are left alone and reported.
// Lives on the GUI thread. The count runs on the runner's own thread; the run is confirmed work
// (ConfirmedWork): it belongs to the process, not to the runner, so a runner (or the sheet holding it) that goes
// away mid-run neither stops nor waits for it, and its log lines, records and end still happen. Every outcome
// comes back by queued invocation, so fields and log lines change only on the GUI thread. `changed` announces
// every field change; equal writes are silent.
class BulkDeleteRunner : public QObject {
    Q_OBJECT

public:
    enum class Phase { idle, counting, counted, deleting, finished, stopped, failed };

    static constexpr int pageSize = 1000;
    static constexpr int deletionsInFlight = 16;
    static constexpr std::int64_t mintedKeyLifetimeSeconds = 86400;

    using SecretLookup = std::function<std::optional<QString>(const QString& keyID)>;
    using JobsLookup = std::function<std::vector<ReplicationJob>()>;
    using AccountNameLookup = std::function<std::optional<QString>(const QString& accountID)>;
    using Clock = std::function<QDateTime()>;

    // `settings` holds the recorded jobs and the browser's sort orders; `log` may be null.
    BulkDeleteRunner(Settings& settings, ActivityLog* log, QObject* parent = nullptr);
    ~BulkDeleteRunner() override;

    // Defaults: no stored secret, the recorded jobs newest first, no account names, the current time, and the
    // replication engine's removal. Set them before the count.
    void setSecret(SecretLookup lookup);
    void setJobs(JobsLookup lookup);
    void setAccountName(AccountNameLookup lookup);
    void setNow(Clock clock);
    void setReplication(std::shared_ptr<ReplicationRemoval> replication);

    Phase phase() const { return m_phase; }
    const std::optional<BulkDeleteCount>& count() const { return m_count; }
    const std::vector<BulkDeleteRefusal>& refusals() const { return m_refusals; }
    const BulkDeleteAttachments& attachments() const { return m_attachments; }
    const std::optional<QString>& step() const { return m_step; }
    const std::optional<BulkDeleteRoute>& route() const { return m_route; }
    int listingCallsSoFar() const { return m_listingCallsSoFar; }
    int deleted() const { return m_deleted; }
    std::int64_t deletedBytes() const { return m_deletedBytes; }
    const std::vector<nuvelo::B2BatchDeleteFailure>& failures() const { return m_failures; }
    bool bucketDeleted() const { return m_bucketDeleted; }
    const std::optional<QString>& error() const { return m_error; }
    bool isRunning() const { return m_running; }
    const QStringList& orphaned() const { return m_orphaned; }
    // Versions the run met that the count had not listed (stored since), left alone.
    int arrivedSinceCount() const { return m_arrivedSinceCount; }
    // B2 kept the bucket because it is not empty: something arrived after the count.
    bool bucketNotEmpty() const { return m_bucketNotEmpty; }
    bool hasWork() const;

    // Counts the scope; emits counted() at its end (phase counted or failed). Does nothing unless idle or counted.
    void countScope(const BulkDeleteScope& scope, std::shared_ptr<B2Session> session);
    // Stops a count under way; its late answers are dropped.
    void cancelCount();
    // Runs the delete when counted with no refusal. The end phase is set, ended() emitted and then `onEnded` run
    // (whether or not this runner still exists) once the run and the removal of a key it made have ended.
    void deleteScope(const BulkDeleteScope& scope, std::shared_ptr<B2Session> session,
                     std::function<void()> onEnded = {});
    // Stops the run between requests: a batch or deletions in flight finish and are counted as B2 answered.
    void stop();

    // The sentence for versions stored after the count and left alone.
    static QString arrivedText(int arrived);

    static QString progressText(int deleted, int total, std::int64_t bytes);
    static QString stoppedText(int deleted, std::int64_t bytes);
    static QString orphanedListText(const QStringList& lines);

Q_SIGNALS:
    void changed();
    void counted();
    void ended();

private:
    struct Driver;
    friend struct Driver;
    struct Sink;

    template <class T>
    void assign(T& field, const T& value);
    void record(int level, const QString& category, const QString& message, const std::optional<QString>& detail);

    Settings& m_settings;
    ActivityLog* m_log;
    SecretLookup m_secret;
    JobsLookup m_jobs;
    AccountNameLookup m_accountName;
    Clock m_now;
    std::shared_ptr<ReplicationRemoval> m_replication;
    BackgroundTask m_countTask;
    std::stop_source m_runStop;
    // The file IDs of the versions the last finished count listed: all the run may delete.
    FileIDSet m_countedIDs;

    Phase m_phase = Phase::idle;
    std::optional<BulkDeleteCount> m_count;
    std::vector<BulkDeleteRefusal> m_refusals;
    BulkDeleteAttachments m_attachments;
    std::optional<QString> m_step;
    std::optional<BulkDeleteRoute> m_route;
    int m_listingCallsSoFar = 0;
    int m_deleted = 0;
    std::int64_t m_deletedBytes = 0;
    std::vector<nuvelo::B2BatchDeleteFailure> m_failures;
    bool m_bucketDeleted = false;
    std::optional<QString> m_error;
    bool m_running = false;
    QStringList m_orphaned;
    int m_arrivedSinceCount = 0;
    bool m_bucketNotEmpty = false;
};
