#include "Cleanup.h"

#include "ActivityLog.h"
#include "B2Session.h"
#include "Counted.h"
#include "KeyStore.h"

#include "Nuvelo/core/B2Authorization.h"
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

std::optional<QString> cleanupRefusal(const B2Session& session)
{
    QStringList lacking;
    for (auto [capability, name] : {std::pair{nuvelo::B2Capability::deleteFiles, "deleteFiles"},
                                    std::pair{nuvelo::B2Capability::writeFiles, "writeFiles"}}) {
        if (!session.authorization().storage.allows(capability))
            lacking.append(QString::fromLatin1(name));
    }
    if (lacking.isEmpty())
        return std::nullopt;
    return QStringLiteral("This key cannot clean up: it lacks ") + lacking.join(QStringLiteral(" and "));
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
    std::int64_t leftAlone = 0;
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
    m_progressTimer.setSingleShot(true);
    m_progressTimer.setInterval(progressIntervalMs);
    connect(&m_progressTimer, &QTimer::timeout, this, [this] {
        if (!m_progressPending)
            return;
        m_progressPending = false;
        m_progressTimer.start();
        Q_EMIT changed();
    });
}

void CleanupRunner::progressChanged()
{
    // The first change of a quiet spell shows at once; the ones after it are gathered until the interval ends.
    if (m_progressTimer.isActive()) {
        m_progressPending = true;
        return;
    }
    m_progressTimer.start();
    Q_EMIT changed();
}

void CleanupRunner::changedNow()
{
    m_progressPending = false;
    Q_EMIT changed();
}

void CleanupRunner::start(const std::set<CleanupGroup>& groups, const StorageAudit& shown,
                          const nuvelo::B2Bucket& bucket, std::shared_ptr<B2Session> session)
{
    // Only groups the audit counted were on the sheet; the plan's others were never seen by the user.
    std::set<CleanupGroup> chosen;
    for (CleanupGroup group : groups) {
        auto tally = shown.byGroup.find(group);
        if (tally != shown.byGroup.end() && tally->second.count >= 1)
            chosen.insert(group);
    }
    if (m_phase == Phase::working || chosen.empty() || !session)
        return;
    m_groups = chosen;
    m_deleted = 0;
    m_freedBytes = 0;
    m_leftAlone = 0;
    m_failures.clear();
    m_failureMessage.clear();
    m_bucketName = QString::fromStdString(bucket.bucketName);
    m_phase = Phase::working;
    const quint64 run = ++m_run;
    changedNow();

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
    const std::int64_t countedUntil = shown.newestUploadTimestamp;
    const std::set<QString> countedUploads = shown.unfinishedFileIDs;

    m_task.run(
        [client, bucketID, groups = chosen, report, self, inFlight, countedUntil,
         countedUploads](std::stop_token stop) {
            const auto failureLine = [](const std::string& name) {
                return QString::fromStdString(name) + QStringLiteral(": ")
                    + KeyStore::errorText(std::current_exception());
            };
            // Removals are never cut off half-way: the stop is seen before the next item, so what B2 removed is
            // what the run counts.
            const std::stop_token letFinish;
            const bool versionsPass = std::any_of(groups.begin(), groups.end(),
                                                  [](CleanupGroup g) { return g != CleanupGroup::unfinished; });
            if (versionsPass) {
                VersionHistoryWalker walker;
                std::string newestName;
                std::int64_t newestUploaded = 0; // when the version that makes the name's others old was made
                std::optional<std::string> startName;
                std::optional<std::string> startID;
                do {
                    throwIfStopped(stop);
                    // Pages are asked for one at a time: a prefetching stream would only outrun the deletes.
                    auto page = client->listFileVersions(bucketID, startName, startID, pageSize, std::nullopt,
                                                         std::nullopt, stop);
                    for (const auto& version : page.files) {
                        throwIfStopped(stop);
                        std::optional<CleanupGroup> group;
                        const auto verdict = walker.classify(version);
                        if (verdict != VersionHistoryWalker::Verdict::skip && version.fileName != newestName) {
                            newestName = version.fileName;
                            newestUploaded = version.uploadTimestamp;
                        }
                        switch (verdict) {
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
                            continue;
                        if (newestUploaded > countedUntil || version.uploadTimestamp > countedUntil) {
                            // Old only since the audit was taken: not in what the user chose from.
                            report({std::nullopt, 0, 0, std::nullopt, 1});
                            continue;
                        }
                        report({QString::fromStdString(version.fileName), 0, 0, std::nullopt, 0});
                        try {
                            client->deleteFileVersion(*version.fileID, version.fileName, false, letFinish);
                            report({std::nullopt, 1, version.contentLength, std::nullopt, 0});
                        } catch (...) {
                            report({std::nullopt, 0, 0, failureLine(version.fileName), 0});
                        }
                    }
                    startName = page.nextFileName;
                    startID = page.nextFileID;
                } while (startName);
            }
            if (groups.contains(CleanupGroup::unfinished)) {
                auto unfinished = client->unfinishedLargeFiles(bucketID, std::nullopt);
                while (auto file = unfinished.next(stop)) {
                    throwIfStopped(stop);
                    if (!file->fileID)
                        continue;
                    if (!countedUploads.contains(QString::fromStdString(*file->fileID))) {
                        report({std::nullopt, 0, 0, std::nullopt, 1}); // started after the audit
                        continue;
                    }
                    // Read right before the cancel: an upload this application started since must survive.
                    const auto sending = inFlightIDs(self, inFlight, stop);
                    throwIfStopped(stop);
                    if (!sending || sending->contains(QString::fromStdString(*file->fileID)))
                        continue;
                    report({QString::fromStdString(file->fileName), 0, 0, std::nullopt, 0});
                    try {
                        client->cancelLargeFile(*file->fileID, letFinish);
                        report({std::nullopt, 1, 0, std::nullopt, 0});
                    } catch (...) {
                        report({std::nullopt, 0, 0, failureLine(file->fileName), 0});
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
    m_leftAlone += progress.leftAlone;
    if (progress.failure)
        m_failures.append(*progress.failure);
    progressChanged();
}

void CleanupRunner::finish(quint64 run, Phase phase, const QString& message)
{
    if (run != m_run)
        return;
    m_phase = phase;
    m_failureMessage = message;
    m_currentName.reset();
    if (m_leftAlone > 0 && m_log)
        m_log->record(nuvelo::B2LogLevel::warning, QStringLiteral("bucket"),
                      m_bucketName + QStringLiteral(": the clean-up left ") + counted(m_leftAlone, "item")
                          + QStringLiteral(" alone"),
                      QStringLiteral("Found during the clean-up but not in the count it was started from (written, "
                                     "hidden or started since). Scan the bucket again to include them."));
    changedNow();
}

void CleanupRunner::stop()
{
    m_task.cancel();
    if (m_phase != Phase::working)
        return;
    m_phase = Phase::stopped;
    m_currentName.reset();
    changedNow();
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
    made->setLog(m_log);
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

QSet<QString> CleanupStore::workingBucketIDs() const
{
    QSet<QString> working;
    for (auto it = m_runs.begin(); it != m_runs.end(); ++it) {
        if (it.value()->phase() == CleanupRunner::Phase::working)
            working.insert(it.key());
    }
    return working;
}

void CleanupStore::setInFlightFileIDs(std::function<QSet<QString>()> inFlight)
{
    m_inFlight = std::move(inFlight);
    for (CleanupRunner* runner : std::as_const(m_runs))
        runner->setInFlightFileIDs(m_inFlight);
}

void CleanupStore::setLog(ActivityLog* log)
{
    m_log = log;
    for (CleanupRunner* runner : std::as_const(m_runs))
        runner->setLog(m_log);
}
