/*
 * Keeps one repair runner per job id in a map that owns them, makes runners on demand and
 * announces each addition or discard through runsChanged.
 */
#include "StrandedRunStore.h"

// runsChanged fires only when a runner is added. Later calls return the same object, and the
// reference stays valid until discard.
StrandedFilesRunner& StrandedRunStore::runner(const QString& jobID)
{
    auto found = m_runs.find(jobID);
    if (found == m_runs.end()) {
        found = m_runs.emplace(jobID, std::make_unique<StrandedFilesRunner>()).first;
        Q_EMIT runsChanged();
    }
    return *found->second;
}

StrandedFilesRunner* StrandedRunStore::existingRunner(const QString& jobID) const
{
    const auto found = m_runs.find(jobID);
    return found == m_runs.end() ? nullptr : found->second.get();
}

bool StrandedRunStore::isWorking(const QString& jobID) const
{
    const StrandedFilesRunner* runner = existingRunner(jobID);
    return runner && runner->isWorking();
}

// runsChanged is emitted even when the job had no runner.
void StrandedRunStore::discard(const QString& jobID)
{
    const auto found = m_runs.find(jobID);
    if (found != m_runs.end()) {
        found->second->stop();
        // A view may still hold it while this change is announced; it goes once control returns.
        found->second.release()->deleteLater();
        m_runs.erase(found);
    }
    Q_EMIT runsChanged();
}

QStringList StrandedRunStore::jobIDs() const
{
    QStringList ids;
    for (const auto& [id, runner] : m_runs)
        ids << id;
    return ids;
}
