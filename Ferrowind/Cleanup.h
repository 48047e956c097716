#pragma once

#include "BackgroundTask.h"
#include "StorageAudit.h"

#include "Nuvelo/account/B2Bucket.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <set>

class B2Session;

// One sentence on what a group holds, as the clean-up sheet explains it.
QString cleanupGroupExplanation(CleanupGroup group);

// The groups a clean-up removes. A new sheet starts with old versions and unfinished uploads, never hidden files.
struct CleanupPlan {
    std::set<CleanupGroup> groups = {CleanupGroup::superseded, CleanupGroup::unfinished};

    bool includesHidden() const { return groups.contains(CleanupGroup::hidden); }
    static QString selectionSummary(int selected, int offered);

    friend bool operator==(const CleanupPlan&, const CleanupPlan&) = default;
};

// The clean-up of one bucket. It lists the bucket again and classifies every version itself (the audit may be
// old), deletes old and hidden versions one at a time, never a hide marker, then cancels unfinished uploads —
// except those this application is sending. Lives on the GUI thread; the requests run on a worker.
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

    // Large uploads this application has waiting or running: their unfinished files are never cancelled. Read on
    // the GUI thread before each cancel.
    void setInFlightFileIDs(std::function<QSet<QString>()> inFlight) { m_inFlight = std::move(inFlight); }

    // Ignored while working or for an empty plan.
    void start(const std::set<CleanupGroup>& groups, const nuvelo::B2Bucket& bucket,
               std::shared_ptr<B2Session> session);
    // Shows the stopped phase at once; a request already in flight that succeeds is still counted.
    void stop();

Q_SIGNALS:
    void changed();

private:
    struct Progress;
    void apply(quint64 run, const Progress& progress);
    void finish(quint64 run, Phase phase, const QString& message);

    Phase m_phase = Phase::idle;
    QString m_failureMessage;
    std::int64_t m_deleted = 0;
    std::int64_t m_freedBytes = 0;
    std::optional<QString> m_currentName;
    QStringList m_failures;
    std::function<QSet<QString>()> m_inFlight;
    quint64 m_run = 0; // a stopped run's late reports never touch a newer run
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
    // Existing runners only.
    CleanupRunner* existingRunner(const QString& bucketID) const { return m_runs.value(bucketID); }

    // Applied to every runner, existing and new.
    void setInFlightFileIDs(std::function<QSet<QString>()> inFlight);

Q_SIGNALS:
    // A runner was added, or one of them changed.
    void changed();

private:
    QHash<QString, CleanupRunner*> m_runs;
    std::function<QSet<QString>()> m_inFlight;
};
