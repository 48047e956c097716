#include "SearchActions.h"

#include "ActivityLog.h"
#include "B2Session.h"
#include "Counted.h"
#include "KeyStore.h"

#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2Error.h"

#include <set>

SearchActionRunner::SearchActionRunner(ActivityLog& log, QObject* parent)
    : QObject(parent)
    , m_log(log)
    , m_task(this)
{
}

SearchActionRunner::~SearchActionRunner() = default;

SearchActionState SearchActionRunner::state() const
{
    return SearchActionState{isWorking(), m_done, m_total, m_currentName};
}

std::vector<SearchHit> SearchActionRunner::uniqueFiles(const std::vector<SearchHit>& hits)
{
    std::set<std::pair<QString, std::string>> seen;
    std::vector<SearchHit> out;
    for (const auto& hit : hits) {
        if (seen.insert({hit.bucketID, hit.version.fileName}).second)
            out.push_back(hit);
    }
    return out;
}

void SearchActionRunner::start(bool hide, const std::vector<SearchHit>& hits, std::shared_ptr<B2Session> session)
{
    if (m_phase == Phase::working || hits.empty() || !session)
        return;
    // A stopped run still waiting for its last answer ends here with its own counts; that answer is dropped.
    if (m_run) {
        logOutcome(*m_run);
        m_run.reset();
    }
    m_done = 0;
    m_total = int(hits.size());
    m_failures.clear();
    m_completedIDs.clear();
    m_phase = Phase::working;

    m_run = std::make_unique<Run>();
    m_run->generation = ++m_generation;
    m_run->hide = hide;
    m_run->handed = hits;
    m_run->work = hide ? uniqueFiles(hits) : hits;
    m_run->total = m_total;
    m_run->session = std::move(session);
    Q_EMIT changed();
    step();
}

void SearchActionRunner::stop()
{
    if (m_run)
        m_run->stopped = true;
    if (m_phase == Phase::working) {
        m_phase = Phase::stopped;
        Q_EMIT changed();
    }
}

void SearchActionRunner::step()
{
    Run& run = *m_run;
    while (!run.stopped && run.next < run.work.size()) {
        const SearchHit& hit = run.work[run.next++];
        if (!run.hide && !hit.version.fileID)
            continue; // a row without a version to delete: no call, no count, no failure
        m_currentName = QString::fromStdString(hit.version.fileName);
        Q_EMIT changed();
        std::shared_ptr<nuvelo::B2Client> client = run.session->client();
        const bool hide = run.hide;
        const std::string bucketID = hit.bucketID.toStdString();
        const std::string fileName = hit.version.fileName;
        const std::string fileID = hit.version.fileID.value_or(std::string());
        m_task.run(
            [client, hide, bucketID, fileName, fileID](std::stop_token stop) {
                if (hide)
                    client->hideFile(bucketID, fileName, stop);
                else
                    client->deleteFileVersion(fileID, fileName, false, stop);
            },
            [this, hit](TaskOutcome<std::monostate>& outcome) { answered(hit, outcome); });
        return;
    }
    finish();
}

void SearchActionRunner::answered(const SearchHit& hit, TaskOutcome<std::monostate>& outcome)
{
    if (!m_run)
        return;
    Run& run = *m_run;
    if (outcome.ok()) {
        QSet<QString> ids{hit.id()};
        if (run.hide) {
            for (const auto& handed : run.handed) {
                if (handed.bucketID == hit.bucketID && handed.version.fileName == hit.version.fileName)
                    ids.insert(handed.id());
            }
        }
        run.done += 1;
        m_done = run.done;
        m_completedIDs.unite(ids);
        Q_EMIT completed(ids);
    } else if (nuvelo::isCancellation(outcome.error) || run.stopped) {
        run.stopped = true;
    } else {
        run.failed += 1;
        m_failures.append(hit.bucketName + QLatin1Char('/') + QString::fromStdString(hit.version.fileName)
                          + QStringLiteral(": ") + KeyStore::errorText(outcome.error));
    }
    Q_EMIT changed();
    step();
}

void SearchActionRunner::finish()
{
    m_phase = m_run->stopped ? Phase::stopped : Phase::finished;
    m_currentName.reset();
    logOutcome(*m_run);
    m_run.reset();
    Q_EMIT changed();
}

void SearchActionRunner::logOutcome(const Run& run)
{
    const char* noun = run.hide ? "file" : "version";
    const QString what = counted(run.done, noun);
    const QString message = run.stopped ? QStringLiteral("Stopped after ") + what
                                        : (run.hide ? QStringLiteral("Hid ") : QStringLiteral("Permanently deleted "))
            + what;
    QString detail = QString::number(run.total) + QStringLiteral(" selected");
    if (run.failed > 0)
        detail += QStringLiteral(", ") + QString::number(run.failed) + QStringLiteral(" failed");
    m_log.record(run.hide ? nuvelo::B2LogLevel::notice : nuvelo::B2LogLevel::warning, QStringLiteral("search"),
                 message + QStringLiteral(" from search results"), detail);
}
