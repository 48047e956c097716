#include "SearchActions.h"

#include "ActivityLog.h"
#include "B2Session.h"
#include "ConfirmedWork.h"
#include "Counted.h"
#include "KeyStore.h"

#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2Error.h"

#include <atomic>
#include <set>
#include <utility>

// The state of one run. The worker reads only what is fixed at the start and `stopped`; everything else is the GUI
// thread's. Nothing here minds on which thread the last holder lets go.
struct SearchActionRunner::Run {
    bool hide = false;
    std::vector<SearchHit> handed;
    std::vector<SearchHit> work;
    int total = 0;
    std::shared_ptr<nuvelo::B2Client> client;
    std::atomic<bool> stopped{false}; // Stop, or the end of the process: no further hit

    QPointer<SearchActionRunner> runner; // the runner showing this run, if any
    QPointer<SearchModel> results;
    QPointer<ActivityLog> log;
    int done = 0;
    int failed = 0;
    std::optional<QString> currentName;
    QStringList failures;
    bool superseded = false; // a newer run took its runner: its late answers stay its own
    bool ended = false;
};

std::vector<std::weak_ptr<SearchActionRunner::Run>>& SearchActionRunner::runsUnderWay()
{
    static auto* runs = new std::vector<std::weak_ptr<Run>>; // never destroyed, like the runs it names
    return *runs;
}

SearchActionRunner::SearchActionRunner(ActivityLog& log, SearchModel* results, QObject* parent)
    : QObject(parent)
    , m_log(log)
    , m_results(results)
{
    // A pane made again over the same results shows the run its predecessor started, as far as it has come.
    auto& runs = runsUnderWay();
    std::erase_if(runs, [](const std::weak_ptr<Run>& run) { return run.expired(); });
    for (const std::weak_ptr<Run>& weak : runs) {
        const std::shared_ptr<Run> run = weak.lock();
        if (!results || !run || run->ended || run->superseded || run->runner || run->results != results)
            continue;
        run->runner = this;
        m_run = run;
        m_phase = run->stopped ? Phase::stopped : Phase::working;
        m_done = run->done;
        m_total = run->total;
        m_currentName = run->currentName;
        m_failures = run->failures;
        break;
    }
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
    // A stopped run still waiting for its last answer goes on alone: its late answers stay its own, and it writes its
    // line once that answer is in, so the line counts what B2 did.
    if (m_run) {
        m_run->runner = nullptr;
        m_run->superseded = true;
        m_run.reset();
    }
    m_done = 0;
    m_total = int(hits.size());
    m_failures.clear();
    m_completedIDs.clear();
    m_phase = Phase::working;

    auto run = std::make_shared<Run>();
    run->hide = hide;
    run->handed = hits;
    run->work = hide ? uniqueFiles(hits) : hits;
    run->total = m_total;
    run->client = session->client();
    run->runner = this;
    run->results = m_results;
    run->log = &m_log;
    m_run = run;
    std::erase_if(runsUnderWay(), [](const std::weak_ptr<Run>& gone) { return gone.expired(); });
    runsUnderWay().push_back(run);
    Q_EMIT changed();

    ConfirmedWork& operations = ConfirmedWork::shared();
    const std::stop_token quit = operations.quitToken();
    operations.start(
        hide ? ConfirmedWork::Kind::fileChange : ConfirmedWork::Kind::fileDeletion,
        [run, quit, &operations] {
            for (const SearchHit& hit : run->work) {
                if (quit.stop_requested())
                    run->stopped = true;
                if (run->stopped)
                    break;
                if (!run->hide && !hit.version.fileID)
                    continue; // a row without a version to delete: no call, no count, no failure
                operations.post([run, name = QString::fromStdString(hit.version.fileName)] {
                    run->currentName = name;
                    if (SearchActionRunner* runner = run->runner.data()) {
                        runner->m_currentName = name;
                        Q_EMIT runner->changed();
                    }
                });
                // Stop acts between hits: the request in flight is not cancelled, since B2 may carry it out
                // whatever becomes of the answer; it finishes and is counted as B2 answered.
                std::exception_ptr error;
                try {
                    if (run->hide)
                        run->client->hideFile(hit.bucketID.toStdString(), hit.version.fileName, std::stop_token());
                    else
                        run->client->deleteFileVersion(*hit.version.fileID, hit.version.fileName, false,
                                                       std::stop_token());
                } catch (...) {
                    error = std::current_exception();
                }
                operations.post([run, hit, error] { answered(*run, hit, error); });
            }
        },
        [run](std::exception_ptr) { finish(*run); });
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

void SearchActionRunner::answered(Run& run, const SearchHit& hit, std::exception_ptr error)
{
    if (!error) {
        QSet<QString> ids{hit.id()};
        if (run.hide) {
            for (const auto& handed : run.handed) {
                if (handed.bucketID == hit.bucketID && handed.version.fileName == hit.version.fileName)
                    ids.insert(handed.id());
            }
        }
        run.done += 1;
        if (SearchActionRunner* runner = run.runner.data()) {
            runner->m_done = run.done;
            runner->m_completedIDs.unite(ids);
            Q_EMIT runner->completed(ids);
        }
        // The results drop what was acted on even when the pane that started the run has gone.
        if (run.results)
            run.results->removeHits(ids);
    } else if (nuvelo::isCancellation(error) || run.stopped) {
        run.stopped = true;
    } else {
        run.failed += 1;
        run.failures.append(hit.bucketName + QLatin1Char('/') + QString::fromStdString(hit.version.fileName)
                            + QStringLiteral(": ") + KeyStore::errorText(error));
        if (SearchActionRunner* runner = run.runner.data())
            runner->m_failures = run.failures;
    }
    if (SearchActionRunner* runner = run.runner.data())
        Q_EMIT runner->changed();
}

void SearchActionRunner::finish(Run& run)
{
    run.ended = true;
    run.currentName.reset();
    SearchActionRunner* runner = run.runner.data();
    if (runner) {
        runner->m_phase = run.stopped ? Phase::stopped : Phase::finished;
        runner->m_currentName.reset();
    }
    logOutcome(run);
    if (runner && run.runner) {
        runner->m_run.reset();
        Q_EMIT runner->changed();
    }
}

void SearchActionRunner::logOutcome(Run& run)
{
    const char* noun = run.hide ? "file" : "version";
    const QString what = counted(run.done, noun);
    const QString message = run.stopped ? QStringLiteral("Stopped after ") + what
                                        : (run.hide ? QStringLiteral("Hid ") : QStringLiteral("Permanently deleted "))
            + what;
    QString detail = QString::number(run.total) + QStringLiteral(" selected");
    if (run.failed > 0)
        detail += QStringLiteral(", ") + QString::number(run.failed) + QStringLiteral(" failed");
    if (!run.log)
        return;
    run.log->record(run.hide ? nuvelo::B2LogLevel::notice : nuvelo::B2LogLevel::warning, QStringLiteral("search"),
                    message + QStringLiteral(" from search results"), detail);
}
