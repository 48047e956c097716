/*
 * Carries out the jobs pane's actions on replication jobs. It keeps one progress walk per job id,
 * starts and stops walks with cut-offs taken from the job's first sweep, and runs pause, resume,
 * finish and removal through a ReplicationRunner. Walks are made on first use by the makeWalk
 * service, and each walk's changed signal comes back out as walkChanged with its id. An action
 * begins in startPauseOrResume or startFinishOrRemove, which set working; the runner's callback
 * then goes through finishAction, which records the error or, after a success, awaits onChange
 * before working drops. Actions call shared_from_this, so the hub must come from make().
 */
#include "ReplicationJobActions.h"

#include "B2Session.h"
#include "ConfirmedWork.h"
#include "KeyStore.h"
#include "ActivityLog.h"
#include "ReplicationRunner.h"
#include "Settings.h"

#include "Nuvelo/core/B2Authorization.h"

#include <QPointer>
#include <QTimeZone>

namespace {

// Entries hold bucket IDs, prefixes and rule names as std::string; the walks and the runner take
// QString.
QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

// The replication engine's walk of one job, as the job screens use it.
class EngineWalk : public ReplicationWalk {
public:
    // prepare sees the progress before the saved report is set on it, so a clock a test sets there
    // is in place before anything is seeded.
    EngineWalk(Settings& settings, ActivityLog* log, const QString& jobID,
               const std::function<void(ReplicationProgress&)>& prepare)
        : m_progress(new ReplicationProgress(settings, log, jobID, this))
    {
        if (prepare)
            prepare(*m_progress);
        m_progress->setReport(ReplicationProgress::storedReport(settings, jobID));
        // All five signals go to one changed, so any state the screens draw from this walk causes
        // one notice.
        for (auto signal : {&ReplicationProgress::reportChanged, &ReplicationProgress::pagesWalkedChanged,
                            &ReplicationProgress::errorChanged, &ReplicationProgress::repeatsWhileOpenChanged,
                            &ReplicationProgress::runningChanged})
            connect(m_progress, signal, this, &ReplicationWalk::changed);
    }

    bool isRunning() const override { return m_progress->isRunning(); }
    std::optional<ReplicationProgressReport> report() const override { return m_progress->report(); }
    int pagesWalked() const override { return m_progress->pagesWalked(); }
    std::optional<QString> error() const override { return m_progress->error(); }
    bool repeatsWhileOpen() const override { return m_progress->repeatsWhileOpen(); }
    void setRepeatsWhileOpen(bool on) override { m_progress->setRepeatsWhileOpen(on); }
    void start(const QString& bucketID, std::shared_ptr<B2Session> session, const QString& prefix,
               const std::optional<QDateTime>& cutOff, const std::optional<QDateTime>& cutOffEnds) override
    {
        m_progress->start(bucketID, std::move(session), prefix, cutOff, cutOffEnds);
    }
    void stop() override { m_progress->stop(); }

private:
    ReplicationProgress* m_progress;
};

} // namespace

std::function<std::unique_ptr<ReplicationWalk>(const QString& jobID)>
ReplicationJobActions::engineWalks(Settings& settings, ActivityLog* log,
                                   std::function<void(ReplicationProgress&)> prepare)
{
    // Settings is captured by reference and must outlive the returned factory; the log goes
    // through a QPointer, so a log destroyed meanwhile reaches new walks as null rather than as a
    // dangling pointer.
    QPointer<ActivityLog> logged(log);
    return [&settings, logged, prepare](const QString& jobID) -> std::unique_ptr<ReplicationWalk> {
        return std::make_unique<EngineWalk>(settings, logged.data(), jobID, prepare);
    };
}

std::shared_ptr<ReplicationJobActions> ReplicationJobActions::make(Services services)
{
    // The engine walks are the default only when settings are given, since they are seeded from
    // the saved reports there.
    if (!services.makeWalk && services.settings)
        services.makeWalk = engineWalks(*services.settings, services.log);
    // The constructor is private, so std::make_shared cannot reach it.
    return std::shared_ptr<ReplicationJobActions>(new ReplicationJobActions(std::move(services)));
}

ReplicationJobActions::ReplicationJobActions(Services services)
    : m_services(std::move(services))
{
}

ReplicationJobActions::~ReplicationJobActions() = default;

CapabilitySet ReplicationJobActions::destinationNeeds()
{
    using nuvelo::B2Capability;
    // Reading the destination's replication setting comes first in every removal: a key that may not read it
    // would stop the removal after the source's rule is already gone.
    return {B2Capability::listBuckets, B2Capability::writeBucketReplications, B2Capability::deleteKeys,
            B2Capability::readBucketReplications};
}

std::optional<QDateTime> ReplicationJobActions::cutOff(const ReplicationEntry& entry, const QDateTime& now)
{
    // An absent includeExistingFiles counts as not copying existing files. Example: a job started
    // at 15:00 UTC has its first sweep at the next midnight; a walk at 20:00 gets startedAt as its
    // cut-off, one at 01:00 after that midnight gets none.
    if (!entry.job || !entry.rule.includeExistingFiles.value_or(false))
        return std::nullopt;
    if (now < entry.job->firstSweep())
        return entry.job->startedAt;
    return std::nullopt;
}

std::optional<QDateTime> ReplicationJobActions::cutOffEnds(const ReplicationEntry& entry, const QDateTime& now)
{
    // A cut-off is only ever returned with a job record, so entry.job is set below.
    if (!cutOff(entry, now))
        return std::nullopt;
    return entry.job->firstSweep();
}

QDateTime ReplicationJobActions::now() const
{
    // The now service lets tests fix the clock.
    return m_services.now ? m_services.now() : QDateTime::currentDateTimeUtc();
}

void ReplicationJobActions::setWorking(bool working)
{
    // Each setter signals only on a real change, so bound views are not told of changes that did
    // not happen.
    if (working == m_working)
        return;
    m_working = working;
    Q_EMIT workingChanged();
}

void ReplicationJobActions::setConfirmingFinish(bool on)
{
    if (on == m_confirmingFinish)
        return;
    m_confirmingFinish = on;
    Q_EMIT confirmingFinishChanged();
}

void ReplicationJobActions::setConfirmingRemove(bool on)
{
    if (on == m_confirmingRemove)
        return;
    m_confirmingRemove = on;
    Q_EMIT confirmingRemoveChanged();
}

void ReplicationJobActions::setActionError(const std::optional<QString>& error)
{
    if (error == m_actionError)
        return;
    m_actionError = error;
    Q_EMIT actionErrorChanged();
}

ReplicationWalk* ReplicationJobActions::progress(const ReplicationEntry& entry)
{
    const QString id = entry.id();
    if (ReplicationWalk* walk = existingWalk(id))
        return walk;
    std::unique_ptr<ReplicationWalk> walk = m_services.makeWalk(id);
    ReplicationWalk* raw = walk.get();
    // The lambda copies the id, so walkChanged names the job however long the entry lives; `this`
    // as context ends the connection with the hub.
    connect(raw, &ReplicationWalk::changed, this, [this, id] { Q_EMIT walkChanged(id); });
    m_walks.emplace(id, std::move(walk));
    return raw;
}

ReplicationWalk* ReplicationJobActions::existingWalk(const QString& jobID) const
{
    const auto found = m_walks.find(jobID);
    return found == m_walks.end() ? nullptr : found->second.get();
}

void ReplicationJobActions::startWalk(const ReplicationEntry& entry, ReplicationWalk* walk,
                                      const std::shared_ptr<B2Session>& session)
{
    // One `at` feeds both cut-offs, so they agree on whether the sweep has passed even if the
    // clock crosses midnight between calls.
    const QDateTime at = now();
    walk->start(q(entry.bucket.bucketID), session, q(entry.rule.fileNamePrefix), cutOff(entry, at),
                cutOffEnds(entry, at));
}

void ReplicationJobActions::toggleCheck(const ReplicationEntry& entry, std::shared_ptr<B2Session> session)
{
    if (!session)
        return;
    ReplicationWalk* walk = progress(entry);
    if (walk->isRunning())
        walk->stop();
    else
        startWalk(entry, walk, session);
}

void ReplicationJobActions::toggleCheckAll(const std::vector<ReplicationEntry>& entries,
                                           std::shared_ptr<B2Session> session)
{
    if (entries.empty() || !session)
        return;
    std::vector<ReplicationWalk*> walks;
    // Walks missing from the hub are made here for every entry before the all-running test.
    // Example: three entries, two running: not all run, so the third starts and the two others
    // keep running.
    for (const auto& entry : entries)
        walks.push_back(progress(entry));
    const bool allRunning = std::all_of(walks.begin(), walks.end(), [](ReplicationWalk* w) { return w->isRunning(); });
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (allRunning)
            walks[i]->stop();
        else if (!walks[i]->isRunning())
            startWalk(entries[i], walks[i], session);
    }
}

bool ReplicationJobActions::canFinish(const ReplicationEntry& entry)
{
    if (!entry.job || entry.job->intent != ReplicationIntent::migrate)
        return false;
    const auto report = progress(entry)->report();
    // A stopped walk's report is partial, so it cannot show a finished migration. progress() makes
    // the walk seeded with its saved report when none is held yet.
    return report && !report->wasStopped && report->pending == 0 && report->notEvaluated == 0 && !m_working;
}

void ReplicationJobActions::resetPrompts()
{
    setActionError(std::nullopt);
    setConfirmingFinish(false);
    setConfirmingRemove(false);
}

void ReplicationJobActions::finishAction(std::exception_ptr error, const ChangeCallback& onChange,
                                         std::function<void()> onSuccess)
{
    if (error) {
        setActionError(KeyStore::errorText(error));
        setWorking(false);
        return;
    }
    // onSuccess runs before onChange, so a finished job's walk and report are gone before the
    // reloaded bucket list is drawn.
    if (onSuccess)
        onSuccess();
    if (!onChange) {
        setWorking(false);
        return;
    }
    auto self = shared_from_this();
    // Working stays true until the pane has reloaded, so no second action can start against the
    // old list; self keeps the hub alive until then.
    onChange([self] { self->setWorking(false); });
}

void ReplicationJobActions::pauseOrResume(const ReplicationEntry& entry, std::shared_ptr<B2Session> session,
                                          bool enabled, ChangeCallback onChange)
{
    if (!session) {
        // The caller has already set working, so an absent session must clear it.
        setWorking(false);
        return;
    }
    auto self = shared_from_this();
    // The runner is freed with deleteLater from its own callback, after it is done calling; self
    // holds the hub until the runner answers.
    auto* runner = new ReplicationRunner(*m_services.settings, m_services.log, this);
    runner->setRuleEnabled(enabled, q(entry.rule.replicationRuleName), entry.bucket, std::move(session),
                           [self, runner, onChange](std::exception_ptr error) {
                               runner->deleteLater();
                               self->finishAction(error, onChange);
                           });
}

void ReplicationJobActions::finishOrRemove(const ReplicationEntry& entry, std::shared_ptr<B2Session> session,
                                           bool removing, ChangeCallback onChange)
{
    if (!session) {
        setWorking(false);
        return;
    }
    auto self = shared_from_this();
    auto* runner = new ReplicationRunner(*m_services.settings, m_services.log, this);
    auto done = [self, runner, onChange, entry](std::exception_ptr error) {
        runner->deleteLater();
        // The job is forgotten only after a success; a failed removal keeps its walk and saved
        // report.
        self->finishAction(error, onChange, [self, entry] { self->forgetJob(entry); });
    };
    // Without a job record there are no keys or stored job to take apart.
    if (!entry.job) {
        // A rule made elsewhere is only ever removed; its keys and mapping were not made here.
        runner->removeForeignRule(q(entry.rule.replicationRuleName), entry.bucket, std::move(session), done);
        return;
    }
    const ReplicationJob job = *entry.job;
    const std::optional<ReplicationProgressReport> report = progress(entry)->report();
    // The source session and last report are copied in, so the removal can still run after the
    // second session arrives, however long that takes.
    auto remove = [runner, job, session, report, removing, done](std::shared_ptr<B2Session> destination) {
        runner->removeJob(job, session, std::move(destination), report, removing, done);
    };
    // A job within one account uses the same session for the source and the destination.
    if (job.destinationAccountID == session->accountID()) {
        remove(session);
        return;
    }
    if (!m_services.secondSession) {
        // With no way to get a second session, the action fails as if no key of that account were
        // found.
        done(std::make_exception_ptr(KeyStore::SecondSessionFailure::noKeys()));
        return;
    }
    // Counted from the confirmation, while the other account's key is sought: the quit question names the removal
    // and the end of the process waits for it. The runner counts it on its own once it starts.
    ConfirmedWork& operations = ConfirmedWork::shared();
    operations.began(ConfirmedWork::Kind::removal);
    m_services.secondSession(job.destinationAccountID, destinationNeeds(), job.destinationBucketID,
                             [remove, done, &operations](std::shared_ptr<B2Session> destination,
                                                         std::exception_ptr error) {
                                 // A missing session with no error is still reported as no keys,
                                 // so finishAction always gets an error to show.
                                 if (error || !destination)
                                     done(error ? error
                                                : std::make_exception_ptr(KeyStore::SecondSessionFailure::noKeys()));
                                 else
                                     remove(std::move(destination));
                                 // ended follows every answer, whether it failed or the runner
                                 // started, so began and ended stay paired; the runner's own count
                                 // has begun by then.
                                 operations.ended(ConfirmedWork::Kind::removal);
                             });
}

void ReplicationJobActions::forgetJob(const ReplicationEntry& entry)
{
    const QString id = entry.id();
    const auto found = m_walks.find(id);
    // The walk leaves the map before it stops, and is disconnected from the hub, so its last
    // changed signals emit no walkChanged for a job already gone; the one walkChanged at the end
    // says it was dropped.
    if (found != m_walks.end()) {
        std::unique_ptr<ReplicationWalk> walk = std::move(found->second);
        m_walks.erase(found);
        walk->stop();
        walk->disconnect(this);
        // A detail pane may still be drawing it; it goes once control returns to the event loop.
        walk.release()->deleteLater();
    }
    if (m_services.discardRepair)
        m_services.discardRepair(id);
    if (m_services.settings) {
        QMap<QString, ReplicationProgressReport> reports = ReplicationProgressReport::loadStored(*m_services.settings);
        // The reports are only written back when this job had one.
        if (reports.remove(id) > 0)
            ReplicationProgressReport::writeStored(*m_services.settings, reports);
    }
    Q_EMIT walkChanged(id);
}

void ReplicationJobActions::startPauseOrResume(const ReplicationEntry& entry, std::shared_ptr<B2Session> session,
                                               ChangeCallback onChange)
{
    if (entry.partlyRemoved)
        return; // no rule left to switch
    // Example: isEnabled true gives enable false (pause), false gives true (resume), and an absent
    // flag compares unequal to false, so that rule is paused.
    const bool enable = entry.rule.isEnabled == false;
    setActionError(std::nullopt);
    setWorking(true);
    pauseOrResume(entry, std::move(session), enable, std::move(onChange));
}

void ReplicationJobActions::startFinishOrRemove(const ReplicationEntry& entry, std::shared_ptr<B2Session> session,
                                                bool removing, ChangeCallback onChange)
{
    setActionError(std::nullopt);
    setWorking(true);
    finishOrRemove(entry, std::move(session), removing, std::move(onChange));
}
