/*
 * Walks the stored jobs one at a time. `start` loads them once. `next` skips replicating jobs and
 * any job whose saved report has nothing pending or unevaluated, asks the session source for a
 * session, and hands the job to a fresh `ReplicationProgress` walk whose completion queues `next`
 * again. A `QPointer` guard in each callback makes a deleted recheck ignore late answers.
 * `recheckUnfinishedMigrations` builds the session source from the key store's second sessions,
 * asking only for `listFiles` on the job's bucket and prefix.
 */
#include "ReplicationRecheck.h"

#include "ActivityLog.h"
#include "B2Session.h"
#include "KeyStore.h"

MigrationRecheck::MigrationRecheck(Settings& settings, ActivityLog* log, SessionSource sessions, QObject* parent)
    : QObject(parent), m_settings(settings), m_log(log), m_sessions(std::move(sessions))
{
}

void MigrationRecheck::start()
{
    if (m_started)
        return;
    m_started = true;
    m_jobs = ReplicationJob::loadStored(m_settings).values();
    next();
}

void MigrationRecheck::next()
{
    m_progress.reset();
    while (m_index < m_jobs.size()) {
        const ReplicationJob job = m_jobs.at(m_index++);
        if (job.intent == ReplicationIntent::replicate)
            continue;
        const auto saved = ReplicationProgress::storedReport(m_settings, job.id());
        if (saved && saved->pending == 0 && saved->notEvaluated == 0)
            continue;
        QPointer<MigrationRecheck> self(this);
        m_sessions(job, [self, job, saved](std::shared_ptr<B2Session> session) {
            if (!self)
                return;
            // With no session the job is skipped: `m_index` already points past it, so `next` goes
            // on with the following job.
            if (!session) {
                self->next();
                return;
            }
            self->m_progress = std::make_unique<ReplicationProgress>(self->m_settings, self->m_log, job.id());
            self->m_progress->setReport(saved);
            // No cut-off: every version counts by its status, also one uploaded before the job began.
            self->m_progress->walk(job.sourceBucketID, session, job.fileNamePrefix, std::nullopt, [self] {
                // Queued, not called directly, because `next` resets `m_progress` and would
                // destroy the walk from inside its own completion callback.
                if (self)
                    QMetaObject::invokeMethod(self.data(), &MigrationRecheck::next, Qt::QueuedConnection);
            });
        });
        return;
    }
    m_finished = true;
    Q_EMIT finished();
}

MigrationRecheck* recheckUnfinishedMigrations(KeyStore& store, Settings& settings, ActivityLog* log, QObject* parent)
{
    QPointer<KeyStore> keys(&store);
    auto* recheck = new MigrationRecheck(
        settings, log,
        [keys](const ReplicationJob& job, std::function<void(std::shared_ptr<B2Session>)> done) {
            if (!keys) {
                done(nullptr);
                return;
            }
            keys->secondSession(job.sourceAccountID, {nuvelo::B2Capability::listFiles}, job.sourceBucketID,
                                job.fileNamePrefix,
                                [done](std::shared_ptr<B2Session> session, std::exception_ptr) { done(session); });
        },
        parent);
    recheck->start();
    return recheck;
}
