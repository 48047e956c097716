#include "Cleanup.h"
#include "VersionWalk.h"

#include "B2Session.h"
#include "KeyStore.h"

#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2Error.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <algorithm>
#include <chrono>
#include <future>

QString cleanupGroupExplanation(CleanupGroup group)
{
    switch (group) {
    case CleanupGroup::superseded:
        return QStringLiteral(
            "Earlier versions of files that are still here. The current version of every file is untouched.");
    case CleanupGroup::hidden:
        return QStringLiteral("Every version of a file that is hidden. Deleting these removes the file for good; "
                              "until then it can be brought back by unhiding it.");
    case CleanupGroup::hideMarker:
        return QStringLiteral("The markers that hide a file. They store nothing, and removing one unhides the file "
                              "rather than freeing space.");
    case CleanupGroup::unfinished:
        return QStringLiteral("Parts of large uploads that never finished. Nothing can use them and no listing "
                              "shows them.");
    }
    return {};
}

QString CleanupPlan::selectionSummary(int selected, int offered)
{
    if (offered < 2)
        return QStringLiteral("Click the group to include or leave it out.");
    return QString::number(selected) + QStringLiteral(" of ") + QString::number(offered)
        + QStringLiteral(" selected: old versions and unfinished uploads ")
        + QStringLiteral("to start with, never hidden files.");
}

// ---- runner ----

struct CleanupRunner::Progress {
    std::optional<QString> currentName; // set: a new item is being removed
    std::int64_t deleted = 0;
    std::int64_t freedBytes = 0;
    std::optional<QString> failure;
};

namespace {

constexpr int pageSize = 1000;

void throwIfStopped(const std::stop_token& stop)
{
    if (stop.stop_requested())
        throw nuvelo::B2CancellationError();
}

// Asks the GUI thread for the in-flight upload IDs. Without an answer (the runner is gone, or the GUI thread
// does not answer in time) nothing may be cancelled, so the caller skips the cancel.
std::optional<QSet<QString>> inFlightIDs(QPointer<CleanupRunner> context, std::function<QSet<QString>()> inFlight,
                                         const std::stop_token& stop)
{
    if (!inFlight)
        return QSet<QString>();
    auto promise = std::make_shared<std::promise<QSet<QString>>>();
    std::future<QSet<QString>> answer = promise->get_future();
    if (!context)
        return std::nullopt;
    QMetaObject::invokeMethod(
        context.data(), [promise, inFlight] { promise->set_value(inFlight()); }, Qt::QueuedConnection);
    while (answer.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        if (stop.stop_requested() || !context)
            return std::nullopt;
    }
    return answer.get();
}

} // namespace

CleanupRunner::CleanupRunner(QObject* parent)
    : QObject(parent)
    , m_task(this)
{
}

void CleanupRunner::start(const std::set<CleanupGroup>& groups, const nuvelo::B2Bucket& bucket,
                          std::shared_ptr<B2Session> session)
{
    if (m_phase == Phase::working || groups.empty() || !session)
        return;
    m_deleted = 0;
    m_freedBytes = 0;
    m_failures.clear();
    m_failureMessage.clear();
    m_phase = Phase::working;
    const quint64 run = ++m_run;
    Q_EMIT changed();

    QPointer<CleanupRunner> self(this);
    auto report = [self, run](Progress progress) {
        if (!self)
            return;
        QMetaObject::invokeMethod(
            self.data(), [self, run, progress] { if (self) self->apply(run, progress); }, Qt::QueuedConnection);
    };
    std::shared_ptr<nuvelo::B2Client> client = session->client();
    const std::string bucketID = bucket.bucketID;
    std::function<QSet<QString>()> inFlight = m_inFlight;

    m_task.run(
        [client, bucketID, groups, report, self, inFlight](std::stop_token stop) {
            const auto failureLine = [](const std::string& name) {
                return QString::fromStdString(name) + QStringLiteral(": ")
                    + KeyStore::errorText(std::current_exception());
            };
            const bool versionsPass = std::any_of(groups.begin(), groups.end(),
                                                  [](CleanupGroup g) { return g != CleanupGroup::unfinished; });
            if (versionsPass) {
                VersionHistoryWalker walker;
                // The walk lists at most one page ahead of the deletes.
                VersionWalk walk(*client, bucketID, std::nullopt, pageSize);
                while (walk.nextPage(stop, [&](const nuvelo::B2FileVersion& version, bool) {
                        throwIfStopped(stop);
                        std::optional<CleanupGroup> group;
                        switch (walker.classify(version)) {
                        case VersionHistoryWalker::Verdict::superseded:
                            group = CleanupGroup::superseded;
                            break;
                        case VersionHistoryWalker::Verdict::hidden:
                            group = CleanupGroup::hidden;
                            break;
                        default:
                            break; // live, hide markers (never removed here), folders and unfinished files
                        }
                        if (!group || !groups.contains(*group) || !version.fileID)
                            return;
                        report({QString::fromStdString(version.fileName), 0, 0, std::nullopt});
                        try {
                            client->deleteFileVersion(*version.fileID, version.fileName, false, stop);
                            report({std::nullopt, 1, version.contentLength, std::nullopt});
                        } catch (const nuvelo::B2CancellationError&) {
                            throw;
                        } catch (...) {
                            if (stop.stop_requested())
                                throw nuvelo::B2CancellationError();
                            report({std::nullopt, 0, 0, failureLine(version.fileName)});
                        }
                    })) {
                }
            }
            if (groups.contains(CleanupGroup::unfinished)) {
                auto unfinished = client->unfinishedLargeFiles(bucketID, std::nullopt);
                while (auto file = unfinished.next(stop)) {
                    throwIfStopped(stop);
                    if (!file->fileID)
                        continue;
                    // Read right before the cancel: an upload this application started since must survive.
                    const auto sending = inFlightIDs(self, inFlight, stop);
                    throwIfStopped(stop);
                    if (!sending || sending->contains(QString::fromStdString(*file->fileID)))
                        continue;
                    report({QString::fromStdString(file->fileName), 0, 0, std::nullopt});
                    try {
                        client->cancelLargeFile(*file->fileID, stop);
                        report({std::nullopt, 1, 0, std::nullopt});
                    } catch (const nuvelo::B2CancellationError&) {
                        throw;
                    } catch (...) {
                        if (stop.stop_requested())
                            throw nuvelo::B2CancellationError();
                        report({std::nullopt, 0, 0, failureLine(file->fileName)});
                    }
                }
            }
        },
        [this, run](TaskOutcome<std::monostate>& outcome) {
            if (outcome.ok()) {
                finish(run, Phase::finished, {});
            } else if (nuvelo::isCancellation(outcome.error)) {
                finish(run, Phase::stopped, {});
            } else {
                finish(run, Phase::failed, KeyStore::errorText(outcome.error));
            }
        });
}

void CleanupRunner::apply(quint64 run, const Progress& progress)
{
    if (run != m_run)
        return;
    if (progress.currentName && m_phase == Phase::working)
        m_currentName = progress.currentName;
    m_deleted += progress.deleted;
    m_freedBytes += progress.freedBytes;
    if (progress.failure)
        m_failures.append(*progress.failure);
    Q_EMIT changed();
}

void CleanupRunner::finish(quint64 run, Phase phase, const QString& message)
{
    if (run != m_run)
        return;
    m_phase = phase;
    m_failureMessage = message;
    m_currentName.reset();
    Q_EMIT changed();
}

void CleanupRunner::stop()
{
    m_task.cancel();
    if (m_phase != Phase::working)
        return;
    m_phase = Phase::stopped;
    m_currentName.reset();
    Q_EMIT changed();
}

// ---- store ----

CleanupStore::CleanupStore(QObject* parent)
    : QObject(parent)
{
}

CleanupRunner* CleanupStore::runner(const QString& bucketID)
{
    if (CleanupRunner* existing = m_runs.value(bucketID))
        return existing;
    auto* made = new CleanupRunner(this);
    made->setInFlightFileIDs(m_inFlight);
    connect(made, &CleanupRunner::changed, this, &CleanupStore::changed);
    m_runs.insert(bucketID, made);
    Q_EMIT changed();
    return made;
}

bool CleanupStore::isWorking(const QString& bucketID) const
{
    const CleanupRunner* existing = m_runs.value(bucketID);
    return existing && existing->phase() == CleanupRunner::Phase::working;
}

void CleanupStore::setInFlightFileIDs(std::function<QSet<QString>()> inFlight)
{
    m_inFlight = std::move(inFlight);
    for (CleanupRunner* runner : std::as_const(m_runs))
        runner->setInFlightFileIDs(m_inFlight);
}
