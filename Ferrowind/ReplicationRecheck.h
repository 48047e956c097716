#pragma once

#include "ReplicationJob.h"
#include "ReplicationProgress.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

class ActivityLog;
class B2Session;
class KeyStore;
class Settings;

// Walks once, one after another, every stored migration whose saved report is missing or still shows versions
// pending or not yet evaluated, so that a finished migration can be finished without a manual check. Each walk
// saves its report under the job's id. A migration whose account has no key that may list the bucket is skipped
// silently. Deleting the object stops the walk under way. GUI thread only.
class MigrationRecheck : public QObject {
    Q_OBJECT

public:
    // Hands over a session of the job's source account that may list its bucket, or none.
    using SessionSource =
        std::function<void(const ReplicationJob& job, std::function<void(std::shared_ptr<B2Session>)> done)>;

    MigrationRecheck(Settings& settings, ActivityLog* log, SessionSource sessions, QObject* parent = nullptr);
    // Reads the stored jobs and starts; runs once.
    void start();
    bool isFinished() const { return m_finished; }

Q_SIGNALS:
    void finished();

private:
    void next();

    Settings& m_settings;
    QPointer<ActivityLog> m_log;
    SessionSource m_sessions;
    QList<ReplicationJob> m_jobs;
    qsizetype m_index = 0;
    bool m_started = false;
    bool m_finished = false;
    std::unique_ptr<ReplicationProgress> m_progress;
};

// The start-up re-check with the key store's second sessions; it lives as long as `parent`.
MigrationRecheck* recheckUnfinishedMigrations(KeyStore& store, Settings& settings, ActivityLog* log, QObject* parent);
