/*
 * Runs a clean-up of a bucket, limited to the groups a storage audit counted, on a worker task,
 * and reports back to the GUI thread. CleanupRunner::start keeps the chosen groups and their
 * counted file IDs, then starts a worker. The worker walks the version history and deletes only
 * versions still in the group they were counted in. It then cancels counted unfinished uploads
 * that are not being sent. Each Progress goes to apply and the final Outcome to ended, tagged with
 * a run number so that a superseded run only logs. CleanupStore keeps one runner per bucket ID and
 * passes on their signals, the log and the in-flight look-up.
 */
#include "Cleanup.h"
#include "VersionWalk.h"

#include "ActivityLog.h"
#include "B2Session.h"
#include "ConfirmedWork.h"
#include "Counted.h"
#include "FormattedBytes.h"
#include "KeyStore.h"

#include "Nuvelo/core/B2Authorization.h"
#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2Error.h"

#include <QCoreApplication>
#include <QPointer>

#include <algorithm>
#include <chrono>
#include <future>

// Returns the sheet text for a group. A value outside the switch gives an empty string.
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

namespace {

// Collects each named capability that the session's storage authorization does not allow. With
// none missing it returns nullopt. Otherwise it returns the refusal followed by the names, for
// example "...it lacks listFiles and deleteFiles".
std::optional<QString> lacking(const B2Session& session, std::initializer_list<const char*> capabilities,
                               const QString& refusal)
{
    QStringList missing;
    for (const char* name : capabilities) {
        if (!session.authorization().storage.allows(nuvelo::B2Capability(name)))
            missing.append(QString::fromLatin1(name));
    }
    if (missing.isEmpty())
        return std::nullopt;
    return refusal + missing.join(QStringLiteral(" and "));
}

} // namespace

std::optional<QString> cleanupRefusal(const B2Session& session)
{
    // Versions need both listing and deleting.
    return lacking(session, {"listFiles", "deleteFiles"}, QStringLiteral("This key cannot clean up: it lacks "));
}

std::optional<QString> cleanupUploadsRefusal(const B2Session& session)
{
    // Cancelling uploads needs writeFiles.
    return lacking(session, {"writeFiles"}, QStringLiteral("This key cannot cancel uploads: it lacks "));
}

QString CleanupPlan::selectionSummary(int selected, int offered)
{
    // With fewer than two groups offered there is nothing to count. Otherwise 2 of 3, for example,
    // gives "2 of 3 selected: ...".
    if (offered < 2)
        return QStringLiteral("Click the group to include or leave it out.");
    return QString::number(selected) + QStringLiteral(" of ") + QString::number(offered)
        + QStringLiteral(" selected: old versions and unfinished uploads ")
        + QStringLiteral("to start with, never hidden files.");
}

// ---- runner ----

struct CleanupRunner::Progress {
    std::optional<QString> currentName; // set: a new item is being removed
    // Each report carries an increase, not a total; apply and the worker's outcome both add it.
    std::int64_t deleted = 0;
    std::int64_t freedBytes = 0;
    // A failure line for one item. The worker counts these and keeps the first.
    std::optional<QString> failure;
    // Items skipped because they no longer match the count.
    std::int64_t leftAlone = 0;
};

// How one run ended, as its worker tallied it: a run stopped and followed at once by a new one still reports
// its own numbers.
struct CleanupRunner::Outcome {
    QString bucketName;
    Phase phase = Phase::finished;
    QString message; // why it failed
    std::int64_t deleted = 0;
    std::int64_t freedBytes = 0;
    std::int64_t leftAlone = 0;
    // The number of failure lines; firstFailure keeps only the first of them.
    std::int64_t failures = 0;
    QString firstFailure;
};

namespace {

// Versions listed per page by the walk.
constexpr int pageSize = 1000;

// Turns a stop request into the library's cancellation error, which the worker's catch treats as
// stopped.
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
    // With no look-up set, nothing counts as in flight, and the empty set lets every counted
    // upload be cancelled.
    if (!inFlight)
        return QSet<QString>();
    // The promise is shared, so the posted lambda can still set it after this function has given
    // up and returned.
    auto promise = std::make_shared<std::promise<QSet<QString>>>();
    std::future<QSet<QString>> answer = promise->get_future();
    if (!context)
        return std::nullopt;
    // The look-up runs on the owner's thread. This thread checks every 50 ms and gives up on a
    // stop or once the runner is gone.
    postToOwner(context, [promise, inFlight] { promise->set_value(inFlight()); });
    while (answer.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        if (stop.stop_requested() || !context)
            return std::nullopt;
    }
    return answer.get();
}

// Maps the walker's verdict to the group a version would be removed from.
std::optional<CleanupGroup> removableGroup(VersionHistoryWalker::Verdict verdict)
{
    switch (verdict) {
    case VersionHistoryWalker::Verdict::superseded:
        return CleanupGroup::superseded;
    case VersionHistoryWalker::Verdict::hidden:
        return CleanupGroup::hidden;
    default:
        return std::nullopt; // live versions, hide markers (never removed here), folders and unfinished files
    }
}

} // namespace

// The progress timer is single-shot. On timeout it emits once if changes were gathered and starts
// again, so a steady stream emits at most once per interval.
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

// Emits at once and drops any gathered progress, so the timer's next timeout emits nothing.
void CleanupRunner::changedNow()
{
    m_progressPending = false;
    Q_EMIT changed();
}

QString CleanupRunner::quitParagraph()
{
    return QStringLiteral(
        "Ferrowind stops the clean-up after the versions Backblaze is answering for and logs what was removed; the "
        "rest stays in the bucket.");
}

void CleanupRunner::start(const std::set<CleanupGroup>& groups, const StorageAudit& shown,
                          const nuvelo::B2Bucket& bucket, std::shared_ptr<B2Session> session)
{
    // Only groups the audit counted were on the sheet; the plan's others were never seen by the user.
    std::set<CleanupGroup> chosen;
    // A group counts as shown only when its tally is at least one.
    for (CleanupGroup group : groups) {
        auto tally = shown.byGroup.find(group);
        if (tally != shown.byGroup.end() && tally->second.count >= 1)
            chosen.insert(group);
    }
    // A start while working, with nothing chosen, or without a session does nothing.
    if (m_phase == Phase::working || chosen.empty() || !session)
        return;
    m_groups = chosen;
    m_session = session;
    m_deleted = 0;
    m_freedBytes = 0;
    m_leftAlone = 0;
    m_endStamp = 0;
    m_failures.clear();
    m_failureMessage.clear();
    m_phase = Phase::working;
    // The run number tags every message from this worker. apply and ended ignore progress and
    // phase changes from a run that is no longer current.
    const quint64 run = ++m_run;
    changedNow();

    // The worker holds only a QPointer to the runner and copies of what it needs, so the runner
    // may be destroyed before the worker ends.
    QPointer<CleanupRunner> self(this);
    std::shared_ptr<nuvelo::B2Client> client = session->client();
    const std::string bucketID = bucket.bucketID;
    const QString bucketName = QString::fromStdString(bucket.bucketName);
    // A key limited to a name prefix may list only below it, as its count did.
    const std::optional<std::string> prefix = prefixParameter(session->namePrefix());
    // The look-up is copied at start, so a later setInFlightFileIDs does not reach this run.
    std::function<QSet<QString>()> inFlight = m_inFlight;
    // The IDs of what the user was shown, per chosen group (the tables are shared with the audit, not copied).
    std::map<CleanupGroup, FileIDSet> countedIDs;
    // Hide markers are never removed here, so they have no IDs to check.
    for (CleanupGroup group : chosen) {
        if (group != CleanupGroup::hideMarker)
            countedIDs[group] = shown.candidates(group);
    }

    // Counted until its end is applied, which is posted whatever becomes of the runner: the quit question names it
    // and the end of the process waits for its log line.
    ConfirmedWork& work = ConfirmedWork::shared();
    // Matched by the ended call that the worker posts at its end.
    work.began(ConfirmedWork::Kind::cleanup);
    m_task.run(
        [client, bucketID, bucketName, prefix, groups = chosen, countedIDs, self, run, inFlight,
         &work](std::stop_token runStop) {
            // Stop, or the end of the process: either one ends the run before its next item.
            std::stop_source stops;
            const auto stopRun = [stops]() mutable { stops.request_stop(); };
            // Both callbacks stop the same source, so one token covers both Stop and quit.
            std::stop_callback byStop(runStop, stopRun);
            std::stop_callback byQuit(work.quitToken(), stopRun);
            const std::stop_token stop = stops.get_token();
            Outcome outcome;
            outcome.bucketName = bucketName;
            // Adds the increase to the worker's own outcome and posts it to apply. failures++ == 0
            // holds only for the first failure, whose line is kept for the log.
            const auto report = [&outcome, self, run](Progress progress) {
                outcome.deleted += progress.deleted;
                outcome.freedBytes += progress.freedBytes;
                outcome.leftAlone += progress.leftAlone;
                if (progress.failure && outcome.failures++ == 0)
                    outcome.firstFailure = *progress.failure;
                postToOwner(self, [self, run, progress] { self->apply(run, progress); });
            };
            const auto failureLine = [](const std::string& name) {
                return QString::fromStdString(name) + QStringLiteral(": ")
                    + KeyStore::errorText(std::current_exception());
            };
            // The group the shown audit counted this version in, among the chosen ones.
            const auto countedIn = [&countedIDs](const std::string& fileID) -> std::optional<CleanupGroup> {
                for (const auto& [group, ids] : countedIDs) {
                    // Unfinished IDs are skipped, so a version is matched only against the version
                    // groups.
                    if (group != CleanupGroup::unfinished && ids.contains(fileID))
                        return group;
                }
                return std::nullopt;
            };
            // Removals are never cut off half-way: the stop is seen before the next item, so what B2 removed is
            // what the run counts.
            const std::stop_token letFinish;
            try {
                // The version walk runs only if some group other than unfinished was chosen.
                const bool versionsPass = std::any_of(groups.begin(), groups.end(),
                                                      [](CleanupGroup g) { return g != CleanupGroup::unfinished; });
                if (versionsPass) {
                    VersionHistoryWalker walker;
                    // The walk lists at most one page ahead of the deletes.
                    VersionWalk walk(*client, bucketID, prefix, pageSize);
                    while (walk.nextPage(stop, [&](const nuvelo::B2FileVersion& version, bool) {
                        throwIfStopped(stop);
                        const std::optional<CleanupGroup> now = removableGroup(walker.classify(version));
                        // Classification comes before the ID check, so versions without an ID
                        // still pass through the walker.
                        if (!version.fileID)
                            return;
                        const bool chosenNow = now && groups.contains(*now);
                        const std::optional<CleanupGroup> was = countedIn(*version.fileID);
                        // Neither chosen now nor counted: never part of this clean-up, and not
                        // counted as left alone either.
                        if (!chosenNow && !was)
                            return;
                        // A mismatch in either direction is left alone. For example, a version
                        // counted as superseded that is now hidden, or one counted but now live.
                        if (!chosenNow || was != now) {
                            // Written, hidden, unhidden or finished since the count: not what the user chose.
                            report({std::nullopt, 0, 0, std::nullopt, 1});
                            return;
                        }
                        // The name is reported before the delete, so the sheet shows what is being
                        // removed.
                        report({QString::fromStdString(version.fileName), 0, 0, std::nullopt, 0});
                        try {
                            client->deleteFileVersion(*version.fileID, version.fileName, false, letFinish);
                            // The freed bytes are the version's content length.
                            report({std::nullopt, 1, version.contentLength, std::nullopt, 0});
                        } catch (...) {
                            // A failed delete is recorded and the walk goes on.
                            report({std::nullopt, 0, 0, failureLine(version.fileName), 0});
                        }
                    })) {
                    }
                }
                if (groups.contains(CleanupGroup::unfinished)) {
                    // countedIDs has an entry for each chosen group except hide markers, so at
                    // finds this one.
                    const FileIDSet& countedUploads = countedIDs.at(CleanupGroup::unfinished);
                    auto unfinished = client->unfinishedLargeFiles(bucketID, prefix);
                    while (auto file = unfinished.next(stop)) {
                        throwIfStopped(stop);
                        if (!file->fileID)
                            continue;
                        if (!countedUploads.contains(*file->fileID)) {
                            report({std::nullopt, 0, 0, std::nullopt, 1}); // started after the count
                            continue;
                        }
                        // Read right before the cancel: an upload this application started since must survive.
                        const auto sending = inFlightIDs(self, inFlight, stop);
                        throwIfStopped(stop);
                        // No answer means no cancel. An upload in the sending set is skipped
                        // without being counted as left alone.
                        if (!sending || sending->contains(QString::fromStdString(*file->fileID)))
                            continue;
                        report({QString::fromStdString(file->fileName), 0, 0, std::nullopt, 0});
                        try {
                            client->cancelLargeFile(*file->fileID, letFinish);
                            // Cancelled uploads add no freed bytes to the tally.
                            report({std::nullopt, 1, 0, std::nullopt, 0});
                        } catch (...) {
                            report({std::nullopt, 0, 0, failureLine(file->fileName), 0});
                        }
                    }
                }
                // A stop seen after the last item still marks the run stopped.
                outcome.phase = stop.stop_requested() ? Phase::stopped : Phase::finished;
            } catch (...) {
                // A cancellation error, or any error after a stop, counts as stopped. Anything
                // else fails the run with its text.
                if (stop.stop_requested() || nuvelo::isCancellation(std::current_exception())) {
                    outcome.phase = Phase::stopped;
                } else {
                    outcome.phase = Phase::failed;
                    outcome.message = KeyStore::errorText(std::current_exception());
                }
            }
            // Sent after the progress, in order: a stop drops the task's own answer, never this one.
            work.post([self, run, outcome] {
                // A destroyed runner skips ended, and the log line with it. The confirmed-work
                // count is ended either way.
                if (self)
                    self->ended(run, outcome);
                ConfirmedWork::shared().ended(ConfirmedWork::Kind::cleanup);
            });
        },
        [](TaskOutcome<std::monostate>&) {});
}

// Drops progress from an older run. A new name is taken only while working, so a stopped sheet
// does not show the next item.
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

void CleanupRunner::ended(quint64 run, const Outcome& outcome)
{
    // Each run is logged, including one replaced by a newer start, before the run check.
    logOutcome(outcome);
    if (run != m_run)
        return; // a newer run shows its own numbers
    // A stop already showed the stopped phase; what the run did until then stays counted.
    if (m_phase == Phase::working)
        m_phase = outcome.phase;
    // The message is set even after a stop, so a run that failed as it was stopped keeps its error
    // text.
    m_failureMessage = outcome.message;
    m_currentName.reset();
    m_endStamp = nextStorageStamp();
    changedNow();
}

// Writes one line per run, by priority: failed, then some failures, then stopped, then finished. A
// separate warning follows when items were left alone.
void CleanupRunner::logOutcome(const Outcome& outcome) const
{
    if (!m_log)
        return;
    const QString bucket = QStringLiteral("bucket");
    const QString removed = counted(outcome.deleted, "item");
    // Bytes appear only when some were freed.
    const QString freed = outcome.freedBytes > 0 ? QStringLiteral(", ") + formattedBytes(outcome.freedBytes)
                                                 : QString();
    const QString firstFailure = outcome.failures == 0
        ? QString()
        : counted(outcome.failures, "item") + QStringLiteral(" could not be removed; the first: ")
            + outcome.firstFailure;
    const QString name = outcome.bucketName + QStringLiteral(": ");
    if (outcome.phase == Phase::failed) {
        m_log->record(nuvelo::B2LogLevel::error, bucket,
                      name + QStringLiteral("the clean-up failed after removing ") + removed,
                      outcome.message + (firstFailure.isEmpty() ? QString() : QStringLiteral(". ") + firstFailure));
    } else if (outcome.failures > 0) {
        m_log->record(nuvelo::B2LogLevel::warning, bucket,
                      name + QStringLiteral("the clean-up could not remove ") + counted(outcome.failures, "item"),
                      QStringLiteral("The first: ") + outcome.firstFailure + QStringLiteral(". Removed ") + removed
                          + freed
                          + (outcome.phase == Phase::stopped ? QStringLiteral("; stopped before the end.")
                                                             : QStringLiteral(".")));
    } else if (outcome.phase == Phase::stopped) {
        m_log->record(nuvelo::B2LogLevel::notice, bucket,
                      name + QStringLiteral("the clean-up was stopped after removing ") + removed,
                      QStringLiteral("What it had not reached is still stored."));
    } else {
        m_log->record(nuvelo::B2LogLevel::info, bucket, name + QStringLiteral("the clean-up removed ") + removed,
                      outcome.freedBytes > 0
                          ? std::optional<QString>(QStringLiteral("Freed ") + formattedBytes(outcome.freedBytes))
                          : std::nullopt);
    }
    if (outcome.leftAlone > 0)
        m_log->record(nuvelo::B2LogLevel::warning, bucket,
                      name + QStringLiteral("the clean-up left ") + counted(outcome.leftAlone, "item")
                          + QStringLiteral(" alone"),
                      QStringLiteral("Not as the count it was started from showed them (written, hidden, unhidden or "
                                     "started since). Scan the bucket again to include them."));
}

// Cancels the task and shows stopped at once. The worker's numbers arrive later through ended,
// which keeps the stopped phase.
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

// Returns the bucket's runner, making one on first use with the store's look-up and log. The store
// is its parent and passes on its changes.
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
    // An unknown bucket is not working.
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

// Set on every runner made so far; runners made later get it in runner(). Runs already started
// keep the look-up they copied.
void CleanupStore::setInFlightFileIDs(std::function<QSet<QString>()> inFlight)
{
    m_inFlight = std::move(inFlight);
    for (CleanupRunner* runner : std::as_const(m_runs))
        runner->setInFlightFileIDs(m_inFlight);
}

// Like the look-up, the log reaches both existing and later runners.
void CleanupStore::setLog(ActivityLog* log)
{
    m_log = log;
    for (CleanupRunner* runner : std::as_const(m_runs))
        runner->setLog(m_log);
}
