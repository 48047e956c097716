#pragma once

#include "BackgroundTask.h"
#include "StorageAudit.h"

#include "Nuvelo/account/B2Bucket.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <set>

class ActivityLog;
class B2Session;

// One sentence on what a group holds, as the clean-up sheet explains it.
QString cleanupGroupExplanation(CleanupGroup group);

// Why the connected key cannot clean a bucket up ("This key cannot clean up: it lacks deleteFiles"), or nothing
// when it can: a clean-up lists versions (listFiles) and deletes them (deleteFiles). Cancelling unfinished
// uploads needs writeFiles besides; a key without it is offered the rest (see cleanupUploadsRefusal).
std::optional<QString> cleanupRefusal(const B2Session& session);
// Why the connected key cannot cancel unfinished uploads, or nothing when it can.
std::optional<QString> cleanupUploadsRefusal(const B2Session& session);

// The groups a clean-up removes. A new sheet starts with old versions and unfinished uploads, never hidden files.
struct CleanupPlan {
    std::set<CleanupGroup> groups = {CleanupGroup::superseded, CleanupGroup::unfinished};

    bool includesHidden() const { return groups.contains(CleanupGroup::hidden); }
    static QString selectionSummary(int selected, int offered);

    friend bool operator==(const CleanupPlan&, const CleanupPlan&) = default;
};

// The clean-up of one bucket. It lists the bucket again and classifies every version itself, deletes old and
// hidden versions one at a time, never a hide marker, then cancels unfinished uploads — except those this
// application is sending. It acts only on what the audit the user was shown counted: a version or upload is
// removed only when that audit counted its file ID in a group the user left included and the fresh listing still
// puts it in that group. Anything else of the chosen groups, and anything counted there that has changed since, is
// left alone and counted in leftAlone(). Every run that ends writes its outcome to the activity log. Lives on the
// GUI thread; the requests run on a worker.
class CleanupRunner : public QObject {
    Q_OBJECT

public:
    enum class Phase { idle, working, finished, stopped, failed };

    explicit CleanupRunner(QObject* parent = nullptr);

    Phase phase() const { return m_phase; }
    // The error text of a failed run.
    const QString& failureMessage() const { return m_failureMessage; }
    std::int64_t deleted() const { return m_deleted; }
    std::int64_t freedBytes() const { return m_freedBytes; }
    const std::optional<QString>& currentName() const { return m_currentName; }
    const QStringList& failures() const { return m_failures; }
    // The groups the current or last run works on: those asked for that the shown audit counted.
    const std::set<CleanupGroup>& groups() const { return m_groups; }
    // Items found during the run in a chosen group that the shown audit did not count there, and items it counted
    // there that are in another state now; never touched.
    std::int64_t leftAlone() const { return m_leftAlone; }
    // When the last run ended (nextStorageStamp()); 0 before any has ended or while one works.
    std::uint64_t endStamp() const { return m_endStamp; }
    // Whether the current or last run was started with this session: its outcome belongs to that key alone.
    bool ranWith(const std::shared_ptr<B2Session>& session) const
    {
        return session && m_session.lock() == session;
    }
    // Where each ended run says how it went.
    void setLog(ActivityLog* log) { m_log = log; }

    // Large uploads this application has waiting or running: their unfinished files are never cancelled. Read on
    // the GUI thread before each cancel.
    void setInFlightFileIDs(std::function<QSet<QString>()> inFlight) { m_inFlight = std::move(inFlight); }

    // Ignored while working or when nothing of the plan was shown. `shown` is the audit the user chose from.
    void start(const std::set<CleanupGroup>& groups, const StorageAudit& shown, const nuvelo::B2Bucket& bucket,
               std::shared_ptr<B2Session> session);
    // Shows the stopped phase at once; the request in flight is let finish and counted, and no further item is
    // touched.
    // What the quit question says of a clean-up under way.
    static QString quitParagraph();
    void stop();

    // Progress reaches observers at most this often; the newest numbers win. Phase changes show at once.
    static constexpr int progressIntervalMs = 100;

Q_SIGNALS:
    void changed();

private:
    struct Progress;
    struct Outcome;
    void apply(quint64 run, const Progress& progress);
    void progressChanged();
    void changedNow();
    void ended(quint64 run, const Outcome& outcome);
    void logOutcome(const Outcome& outcome) const;

    Phase m_phase = Phase::idle;
    QString m_failureMessage;
    std::int64_t m_deleted = 0;
    std::int64_t m_freedBytes = 0;
    std::optional<QString> m_currentName;
    QStringList m_failures;
    std::set<CleanupGroup> m_groups;
    std::int64_t m_leftAlone = 0;
    std::uint64_t m_endStamp = 0;
    std::weak_ptr<B2Session> m_session; // the run's
    ActivityLog* m_log = nullptr;
    std::function<QSet<QString>()> m_inFlight;
    quint64 m_run = 0; // a stopped run's late reports never touch a newer run
    QTimer m_progressTimer;
    bool m_progressPending = false;
    BackgroundTask m_task;
};

// The process's clean-up runners, one per bucket, kept for the life of the process so a clean-up outlives its
// sheet and every view can show and stop it.
class CleanupStore : public QObject {
    Q_OBJECT

public:
    explicit CleanupStore(QObject* parent = nullptr);

    // The bucket's runner, made on first use.
    CleanupRunner* runner(const QString& bucketID);
    // Working right now; makes no runner.
    bool isWorking(const QString& bucketID) const;
    // The buckets whose runner is working.
    QSet<QString> workingBucketIDs() const;
    // Existing runners only.
    CleanupRunner* existingRunner(const QString& bucketID) const { return m_runs.value(bucketID); }

    // Applied to every runner, existing and new.
    void setInFlightFileIDs(std::function<QSet<QString>()> inFlight);
    void setLog(ActivityLog* log);
    // The large uploads this application is sending now (for a census that must leave them out).
    QSet<QString> inFlightFileIDs() const { return m_inFlight ? m_inFlight() : QSet<QString>(); }

Q_SIGNALS:
    // A runner was added, or one of them changed.
    void changed();

private:
    QHash<QString, CleanupRunner*> m_runs;
    std::function<QSet<QString>()> m_inFlight;
    ActivityLog* m_log = nullptr;
};
