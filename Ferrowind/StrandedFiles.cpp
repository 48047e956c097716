/*
 * Repairs files whose replication carries a failed verdict by making a new version of each from
 * its own bytes inside the same bucket, then removing the failed version when asked and when no
 * lock keeps it. StrandedDiagnosis turns the account's key, the destination's Object Lock setting,
 * the files' encryption and unfinished uploads into checks. StrandedPlan splits the files into
 * those Backblaze cannot copy (SSE-C) and the copyable ones. StrandedFilesRunner works through a
 * plan on a background task and posts every change to the GUI thread tagged with its run number. A
 * run started while a stopped run still has a file in hand waits in m_waiting until that task
 * ends, and ConfirmedWork counts each run from start until its task's end or its cancellation.
 */
#include "StrandedFiles.h"

#include "B2Session.h"
#include "ConfirmedWork.h"
#include "KeyStore.h"
#include "ReplicationCopy.h"
#include "ReplicationRunner.h"

#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2Error.h"
#include "Nuvelo/files/B2LargeFile.h"

#include <QCoreApplication>
#include <QPointer>

#include <algorithm>
#include <functional>
#include <iterator>
#include <vector>

using Kind = StrandedCheck::Kind;
using Result = StrandedOutcome::Result;

namespace {

StrandedCheck check(Kind kind, const QString& text)
{
    return StrandedCheck{kind, text};
}

// The text defaults to empty, which outcomes that need no explanation rely on.
StrandedOutcome outcome(const QString& name, Result result, const QString& text = {})
{
    return StrandedOutcome{name, result, text};
}

// The name's newest version that is a file. Unfinished large uploads of the name ("start" entries) list before it
// and are passed over, as the walk passes over them; none when the name has no such version. Listed under the name
// itself, which a key limited to a name prefix may list.
std::optional<nuvelo::B2FileVersion> newestFileVersion(nuvelo::B2Client& client, const std::string& bucketID,
                                                       const std::string& name, std::stop_token stop)
{
    std::optional<std::string> startName = name;
    std::optional<std::string> startID;
    for (;;) {
        // The first request asks for a single entry; only when the walk must continue past
        // unfinished uploads does it page on from nextFileID, 100 entries at a time.
        const nuvelo::B2FileListPage page =
            client.listFileVersions(bucketID, startName, startID, startID ? 100 : 1, name, std::nullopt, stop);
        for (const auto& entry : page.files) {
            // An entry under the prefix with a longer name means no version of the name itself is
            // left to look at.
            if (entry.fileName != name)
                return std::nullopt;
            // Any action other than "start" ends the walk, and that entry is the answer.
            if (entry.action.rawValue != "start")
                return entry;
        }
        // The walk continues only while the next page would still begin with this same name.
        if (page.isLastPage() || page.nextFileName != name)
            return std::nullopt;
        startName = page.nextFileName;
        startID = page.nextFileID;
    }
}

// A new version of `old` made from its own bytes: in one request up to `sizes.largestSingleCopy` bytes, else as a
// large file of copied parts. A plain copy leaves encryption to the bucket's default, which would store an SSE-B2
// version unencrypted in a bucket without one, so those requests ask for SSE-B2.
// A copy in one request is never cut: it finishes and B2's answer says what it made. A copy by parts stops between
// parts at `partsStop` and cancels its large file, which B2 bills until it is finished or cancelled.
nuvelo::B2FileVersion copyOntoItself(nuvelo::B2Client& client, const nuvelo::B2FileVersion& old,
                                     const std::string& bucketID, std::stop_token partsStop,
                                     const StrandedFilesRunner::CopySizes& sizes)
{
    // An unknown encryption setting counts as not SSE-B2.
    const bool sseB2 = old.isSSEB2().value_or(false);
    const nlohmann::json sseB2Setting = {{"mode", "SSE-B2"}, {"algorithm", "AES256"}};
    // The limit is inclusive: with largestSingleCopy at 100, a 100-byte file takes one request and
    // a 101-byte file goes by parts.
    if (old.contentLength <= sizes.largestSingleCopy) {
        // Without SSE-B2 the client's own copy call is enough, with metadata taken from the
        // source.
        if (!sseB2)
            return client.copyFile(*old.fileID, old.fileName, bucketID, std::nullopt,
                                   nuvelo::B2CopyMetadata::copyFromSource(), std::stop_token());
        // The raw call is needed to pass destinationServerSideEncryption alongside the COPY
        // directive.
        return client.callJSON<nuvelo::B2FileVersion>("b2_copy_file",
                                                      nlohmann::json{{"sourceFileId", *old.fileID},
                                                                     {"fileName", old.fileName},
                                                                     {"destinationBucketId", bucketID},
                                                                     {"metadataDirective", "COPY"},
                                                                     {"destinationServerSideEncryption", sseB2Setting}},
                                                      std::stop_token());
    }
    // A large file is started from scratch, so the old version's file info and content type are
    // carried over by hand.
    nlohmann::json info = nlohmann::json::object();
    for (const auto& [key, value] : old.fileInfo)
        info[key] = value;
    nlohmann::json start = {{"bucketId", bucketID},
                            {"fileName", old.fileName},
                            {"contentType", old.contentType.value_or("b2/x-auto")},
                            {"fileInfo", info}};
    if (sseB2)
        start["serverSideEncryption"] = sseB2Setting;
    // A stop here throws before any large file exists, so nothing is left to cancel.
    const auto started = client.callJSON<nuvelo::B2FileVersion>("b2_start_large_file", start, partsStop);
    // Without an ID there is no large file to copy parts into or to cancel.
    if (!started.fileID)
        throw nuvelo::B2Error::invalidResponse("b2_start_large_file returned no fileId");
    try {
        // Parts large enough that the file fits B2's part count.
        const std::int64_t byCount = (old.contentLength + nuvelo::B2LargeFileLimits::maximumPartCount - 1) /
                                     nuvelo::B2LargeFileLimits::maximumPartCount;
        // The larger of the configured part size and byCount wins, so a small partSize cannot push
        // the part count over the limit.
        const auto ranges = nuvelo::partRanges(old.contentLength, std::max(sizes.partSize, byCount));
        std::vector<std::string> shas;
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            if (partsStop.stop_requested())
                throw nuvelo::B2CancellationError();
            // Part numbers start at 1, and the half-open range [0, 10) becomes the inclusive range
            // 0 to 9.
            const auto part = client.copyLargeFilePart(*started.fileID, int(i + 1), *old.fileID,
                                                       nuvelo::B2InclusiveRange{ranges[i].lower, ranges[i].upper - 1},
                                                       partsStop);
            // Finishing needs each part's SHA-1 in part order, so a part without one cannot be
            // used.
            if (!part.contentSHA1)
                throw nuvelo::B2Error::missingPart(int(i + 1));
            shas.push_back(*part.contentSHA1);
        }
        // Every part is at B2: finishing is the cheapest way out, whatever a stop says now.
        return client.finishLargeFile(*started.fileID, shas, std::stop_token());
    } catch (...) {
        // Any failure, a stop included, cancels the large file before the error goes on to the
        // caller, which reports it.
        client.cancelLargeFileQuietly(*started.fileID);
        throw;
    }
}

} // namespace

// Files encrypted with the customer's own key cannot be copied by Backblaze, so the plan only
// reports them.
QList<ReplicationFailedFile> StrandedPlan::skippedFiles() const
{
    QList<ReplicationFailedFile> out;
    for (const auto& file : files)
        if (file.isSSEC)
            out << file;
    return out;
}

QList<ReplicationFailedFile> StrandedPlan::copyableFiles() const
{
    QList<ReplicationFailedFile> out;
    for (const auto& file : files)
        if (!file.isSSEC)
            out << file;
    // The copy order is smallest first; files of equal size are ordered by a case-sensitive
    // comparison of their names.
    std::stable_sort(out.begin(), out.end(), [](const ReplicationFailedFile& a, const ReplicationFailedFile& b) {
        if (a.size != b.size)
            return a.size < b.size;
        return QString::compare(a.name, b.name, Qt::CaseSensitive) < 0;
    });
    return out;
}

QList<StrandedCheck> StrandedDiagnosis::problems() const
{
    QList<StrandedCheck> out;
    // Problems come out in this fixed order: keys, Object Lock, encryption, unfinished uploads;
    // clear and unknown checks are left out.
    for (const StrandedCheck* c : {&keys, &objectLock, &encryption, &unfinished})
        if (c->kind == Kind::problem)
            out << *c;
    return out;
}

StrandedCheck StrandedDiagnosis::keysCheck(const std::optional<nuvelo::B2ApplicationKey>& key, bool keysListed,
                                           const QString& sourceBucketID)
{
    // The checks run from the most basic to the most specific, and the first one that fails
    // decides the result.
    if (!keysListed)
        return check(Kind::unknown, QStringLiteral("Ferrowind could not list this account's keys, so it cannot check the "
                                                   "key the rule copies with."));
    if (!key)
        return check(Kind::problem, QStringLiteral("The key this rule copies with no longer exists. Backblaze names "
                                                   "permissions as a cause, and a rule whose key has been deleted cannot "
                                                   "read anything."));
    if (!key->capabilities.contains(nuvelo::B2Capability::readFiles))
        return check(Kind::problem, QStringLiteral("The key this rule copies with cannot read files. Backblaze names "
                                                   "permissions as a cause."));
    // A key restricted to buckets only reaches the source when that bucket's ID is in its list.
    if (key->isBucketRestricted() &&
        std::find(key->bucketIDs.begin(), key->bucketIDs.end(), sourceBucketID.toStdString()) == key->bucketIDs.end())
        return check(Kind::problem, QStringLiteral("The key this rule copies with cannot reach this bucket."));
    return check(Kind::clear, QStringLiteral("The key the rule copies with can still read here."));
}

StrandedCheck StrandedDiagnosis::objectLockCheck(const QList<ReplicationFailedFile>& files,
                                                 const std::optional<nuvelo::B2Bucket>& destination,
                                                 const QString& destinationName)
{
    // A file counts as locked when it has a legal hold, a retention lock, or both.
    const auto locked = std::count_if(files.begin(), files.end(), [](const ReplicationFailedFile& f) {
        return f.hasLegalHold || f.hasRetention;
    });
    const QString n = QString::number(locked);
    if (locked == 0)
        return check(Kind::clear, QStringLiteral("No failed file is under a hold or a retention lock."));
    // Without the destination bucket nothing about its Object Lock can be known, so locked files
    // leave the check unknown.
    if (!destination)
        return check(Kind::unknown, n + QStringLiteral(" of these files are locked, and Backblaze needs Object Lock "
                                                       "switched on at the destination for those. Ferrowind has no key "
                                                       "for that account, so it cannot check."));
    // A missing setting, or one the key may not read, also leaves the check unknown.
    if (!destination->fileLock || !destination->fileLock->value())
        return check(Kind::unknown, n + QStringLiteral(" of these files are locked. The key for ") + destinationName +
                                        QStringLiteral(" cannot read its Object Lock setting, so Ferrowind cannot check."));
    if (destination->fileLock->value()->isFileLockEnabled)
        return check(Kind::clear,
                     n + QStringLiteral(" of these files are locked, and ") + destinationName + QStringLiteral(" has Object Lock on."));
    return check(Kind::problem, n + QStringLiteral(" of these files are locked, and ") + destinationName +
                                    QStringLiteral(" does not have Object Lock switched on. Backblaze names that as a cause."));
}

// Only SSE-C files make this a problem; the count appears in the message.
StrandedCheck StrandedDiagnosis::encryptionCheck(const QList<ReplicationFailedFile>& files)
{
    const auto encrypted = std::count_if(files.begin(), files.end(), [](const ReplicationFailedFile& f) { return f.isSSEC; });
    if (encrypted == 0)
        return check(Kind::clear, QStringLiteral("No failed file is encrypted with your own key."));
    return check(Kind::problem, QString::number(encrypted) +
                                    QStringLiteral(" of these files are encrypted with your own key. Backblaze does not "
                                                   "replicate those, and cannot copy them inside itself either, so they "
                                                   "are skipped below."));
}

// A failed listing takes precedence over any count, and a count below 1 is clear.
StrandedCheck StrandedDiagnosis::unfinishedCheck(int unfinishedCount, bool listingFailed)
{
    if (listingFailed)
        return check(Kind::unknown, QStringLiteral("Ferrowind could not check for unfinished uploads in this bucket."));
    if (unfinishedCount < 1)
        return check(Kind::clear, QStringLiteral("Every file here is finished. Backblaze only replicates a large file "
                                                 "once it is."));
    return check(Kind::problem, QString::number(unfinishedCount) + QStringLiteral(" large upload") +
                                    (unfinishedCount == 1 ? QStringLiteral(" was") : QStringLiteral("s were")) +
                                    QStringLiteral(" left unfinished here. Backblaze replicates a large file only once "
                                                   "it is finished."));
}

// A fileCount of 1 takes "carries" and any other count "carry", in line with the singular or
// plural that counted gives.
QString verdictHeadline(const QString& bucketName, qsizetype fileCount)
{
    return bucketName + QStringLiteral(": ") + ReplicationCopy::counted(fileCount, QStringLiteral("file")) +
           QStringLiteral(" carr") + (fileCount == 1 ? QStringLiteral("ies") : QStringLiteral("y")) +
           QStringLiteral(" a failed verdict");
}

// ---- The runner

QString StrandedFilesRunner::changedSinceTheCheckText()
{
    return QStringLiteral("Changed since the check; nothing done.");
}

// The task helper is parented to the runner.
StrandedFilesRunner::StrandedFilesRunner(QObject* parent) : QObject(parent), m_task(this) {}

// Stopping here reaches a task that is still running; a waiting run was counted as begun in start
// but will never launch, so its count is ended here.
StrandedFilesRunner::~StrandedFilesRunner()
{
    m_stop.request_stop();
    // A run that never began is no longer counted.
    if (m_waiting)
        ConfirmedWork::shared().ended(ConfirmedWork::Kind::repair);
}

// Counts every outcome that made a new version, including new versions taken over from an older
// run.
int StrandedFilesRunner::replacedCount() const
{
    return int(std::count_if(m_outcomes.begin(), m_outcomes.end(), [](const StrandedOutcome& o) { return o.madeNewVersion(); }));
}

void StrandedFilesRunner::setPhase(Phase phase)
{
    // Each setter signals only on a real change, so repeated posts of the same value stay silent.
    if (m_phase == phase)
        return;
    m_phase = std::move(phase);
    Q_EMIT phaseChanged();
}

void StrandedFilesRunner::setCurrentName(std::optional<QString> name)
{
    if (m_currentName == name)
        return;
    m_currentName = std::move(name);
    Q_EMIT currentNameChanged();
}

void StrandedFilesRunner::setProgress(int completed, int total)
{
    if (m_completed == completed && m_total == total)
        return;
    m_completed = completed;
    m_total = total;
    Q_EMIT progressChanged();
}

// Runs on the task's thread for one file: it finds the name's newest version, checks that it is
// still the failed one, copies it onto itself, then removes the old version if asked and allowed.
StrandedOutcome StrandedFilesRunner::makeNewVersion(nuvelo::B2Client& client, const ReplicationFailedFile& file,
                                                    const std::string& bucketID, bool deletesOldVersion,
                                                    std::stop_token stop, std::stop_token quit, CopySizes sizes)
{
    const std::string name = file.name.toStdString();
    // A cancellation becomes a stopped outcome; any other error becomes a failed one carrying the
    // error's text.
    const auto failure = [&](const std::exception_ptr& error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            if (nuvelo::isCancellation(e))
                return outcome(file.name, Result::stopped);
        } catch (...) {
        }
        return outcome(file.name, Result::failed, KeyStore::errorText(error));
    };
    std::optional<nuvelo::B2FileVersion> newest;
    try {
        newest = newestFileVersion(client, bucketID, name, stop);
    } catch (...) {
        return failure(std::current_exception());
    }
    // A version without a file ID cannot be copied, so it is treated as gone.
    if (!newest || !newest->fileID)
        return outcome(file.name, Result::failed, QStringLiteral("It is no longer in this bucket."));
    const nuvelo::B2FileVersion& old = *newest;
    // Only the version the check found failed is copied and deleted: a newer one (which may have replicated) is
    // never touched.
    const bool stillTheFailedOne = file.uploaded.isValid() && old.uploadTimestamp == file.uploaded.toMSecsSinceEpoch() &&
                                   old.replicationStatus &&
                                   old.replicationStatus->kind == nuvelo::B2ReplicationStatus::Kind::failed;
    if (!stillTheFailedOne)
        return outcome(file.name, Result::skipped, changedSinceTheCheckText());
    try {
        // A copy by parts ends at Stop and at quit alike, its large file cancelled, so no new version comes of it.
        std::stop_source partsStop;
        // Copies of a stop_source share one stop state, so either callback stops the copy by parts
        // that holds partsStop's token.
        std::stop_callback byStop(stop, [partsStop]() mutable { partsStop.request_stop(); });
        std::stop_callback byQuit(quit, [partsStop]() mutable { partsStop.request_stop(); });
        copyOntoItself(client, old, bucketID, partsStop.get_token(), sizes);
    } catch (...) {
        return failure(std::current_exception());
    }
    // With removal off, the file is done as soon as the copy exists.
    if (!deletesOldVersion)
        return outcome(file.name, Result::replaced);
    // A retention counts only when its value is readable and has a mode; either it or a legal hold
    // keeps the old version.
    const bool retained = old.fileRetention && old.fileRetention->value() && old.fileRetention->value()->mode;
    if (old.legalHold == nuvelo::B2LegalHold::on || retained)
        return outcome(file.name, Result::replacedOldKept, QStringLiteral("The old version is locked, so it was kept."));
    try {
        // A stop before the removal keeps the old version; once sent, the removal is B2's to answer, not cut.
        if (stop.stop_requested())
            throw nuvelo::B2CancellationError();
        client.deleteFileVersion(*old.fileID, name, false, std::stop_token());
    } catch (...) {
        // A failed removal still counts as a new version made; only the old one stays, with the
        // reason attached.
        return outcome(file.name, Result::replacedOldKept,
                       QStringLiteral("The new version was made. The old one could not be removed: ") +
                           KeyStore::errorText(std::current_exception()));
    }
    return outcome(file.name, Result::replacedAndOldRemoved);
}

// The wording matches copyOntoItself, which finishes a single-request copy but stops and cancels a
// copy by parts.
QString StrandedFilesRunner::quitParagraph()
{
    return QStringLiteral(
        "Ferrowind finishes the file in hand before it closes, unless it is a large file being copied in parts: "
        "that copy is stopped and its parts are discarded. It and the files not reached keep their failed verdict "
        "until they are repaired again.");
}

// A start is ignored while a run is working or without a session; otherwise it resets the
// outcomes, progress and phase and counts the repair as begun before the run either launches or
// waits.
void StrandedFilesRunner::start(const QList<ReplicationFailedFile>& files, bool deletesOldVersions,
                                const QString& sourceBucketID, std::shared_ptr<B2Session> session)
{
    if (isWorking() || !session)
        return;
    // From here on an older run posts only the new versions it made (takeOver).
    Run run{++m_runs, files, deletesOldVersions, sourceBucketID.toStdString(), std::move(session)};
    // A stopped run that still has a file in hand has not ended: the new versions it made stay counted, as this run
    // waits for it.
    QList<StrandedOutcome> kept;
    if (m_taskRunning)
        std::copy_if(m_outcomes.begin(), m_outcomes.end(), std::back_inserter(kept),
                     [](const StrandedOutcome& o) { return o.madeNewVersion(); });
    // Outcomes signal only when the kept list differs from the current one.
    if (m_outcomes != kept) {
        m_outcomes = kept;
        Q_EMIT outcomesChanged();
    }
    setCurrentName(std::nullopt);
    // The total counts only copyable files; skipped ones are reported without moving the progress.
    setProgress(0, int(StrandedPlan{files, deletesOldVersions}.copyableFiles().size()));
    setPhase(Phase{Phase::Kind::working, {}});
    ConfirmedWork::shared().began(ConfirmedWork::Kind::repair);
    if (m_taskRunning) {
        // A stopped run still has a file in hand: were this run to begin now, it could find that file's failed
        // version still the newest and copy it a second time.
        m_waiting = std::move(run);
        // Files already given a new version are left out and counted done: if the stopped run made
        // "a" and the new run has "a" and "b", progress starts at 1 of 2.
        for (const auto& o : kept)
            leaveOutOfWaitingRun(o.name);
        return;
    }
    launch(std::move(run));
}

// Only a copyable file of that name is removed, and the progress moves by one when one is found.
void StrandedFilesRunner::leaveOutOfWaitingRun(const QString& name)
{
    if (!m_waiting)
        return;
    auto& files = m_waiting->files;
    const auto copyable = [&](const ReplicationFailedFile& f) { return !f.isSSEC && f.name == name; };
    if (std::none_of(files.begin(), files.end(), copyable))
        return;
    files.removeIf(copyable);
    setProgress(m_completed + 1, m_total);
}

// An older run's new version arrives here after a newer run began: it stays listed, and the
// waiting run drops that file.
void StrandedFilesRunner::takeOver(StrandedOutcome made)
{
    const QString name = made.name;
    m_outcomes << std::move(made);
    Q_EMIT outcomesChanged();
    leaveOutOfWaitingRun(name);
}

// Everything the task needs is copied out first, so the worker thread reads none of the runner's
// members and changes them only through post.
void StrandedFilesRunner::launch(Run run)
{
    const StrandedPlan plan{run.files, run.deletesOldVersions};
    const QList<ReplicationFailedFile> skipped = plan.skippedFiles();
    const QList<ReplicationFailedFile> copyable = plan.copyableFiles();
    const bool deletesOldVersions = run.deletesOldVersions;
    const std::string bucketID = run.bucketID;
    std::shared_ptr<nuvelo::B2Client> client = run.session->client();
    const CopySizes sizes = m_copySizes;

    // A fresh stop source lets this run stop on its own, while a stop of an earlier run stays with
    // that run.
    m_stop = std::stop_source();
    m_taskRunning = true;
    std::stop_source stopSource = m_stop;
    QPointer<StrandedFilesRunner> self(this);
    // Every change reaches the GUI thread in order; one of an older run is dropped, except a new version it made.
    const auto post = [self, number = run.number](std::function<void(StrandedFilesRunner&)> change,
                                                  std::optional<StrandedOutcome> made = std::nullopt) {
        // Queued calls to the application object run on the GUI thread in the order they were
        // posted; the QPointer drops them once the runner is gone.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, number, change = std::move(change), made = std::move(made)]() mutable {
                if (!self)
                    return;
                if (self->m_runs == number)
                    change(*self);
                else if (made)
                    self->takeOver(std::move(*made));
            },
            Qt::QueuedConnection);
    };
    // New versions a stopped run made before this one began count as successes.
    const bool madeBefore = replacedCount() > 0;

    ConfirmedWork* operations = &ConfirmedWork::shared();
    // Already stopped when the process began to end before this run did.
    const std::stop_token quit = operations->quitToken();
    m_task.spawn(
        [=](std::stop_token taskStop) mutable {
            // The task helper's own stop is forwarded into this run's stop source.
            std::stop_callback linked(taskStop, [stopSource]() mutable { stopSource.request_stop(); });
            const std::stop_token stop = stopSource.get_token();
            // Only the outcomes of copyable files move the progress; the skipped files pass false.
            const auto append = [&](StrandedOutcome o, bool counts) {
                std::optional<StrandedOutcome> made;
                if (o.madeNewVersion())
                    made = o;
                post(
                    [o = std::move(o), counts](StrandedFilesRunner& r) {
                        r.m_outcomes << o;
                        Q_EMIT r.outcomesChanged();
                        if (counts)
                            r.setProgress(r.m_completed + 1, r.m_total);
                    },
                    std::move(made));
            };
            // Skipped files are reported first, before any copying starts.
            for (const auto& file : skipped)
                append(outcome(file.name, Result::skipped,
                               QStringLiteral("Backblaze cannot copy a file encrypted with your own key, and cannot "
                                              "replicate one either.")),
                       false);
            bool anyOtherThanFailed = madeBefore;
            int failures = 0;
            std::optional<QString> abandoned;
            // A stop or a quit is checked before each file; a file already in hand is left to
            // makeNewVersion.
            for (const auto& file : copyable) {
                if (stop.stop_requested() || quit.stop_requested())
                    break;
                // The name shows before the work on that file starts.
                post([name = file.name](StrandedFilesRunner& r) { r.setCurrentName(name); });
                StrandedOutcome result = makeNewVersion(*client, file, bucketID, deletesOldVersions, stop, quit, sizes);
                const Result kind = result.result;
                const QString text = result.text;
                append(std::move(result), true);
                if (kind == Result::stopped)
                    break;
                if (kind == Result::failed) {
                    ++failures;
                    // Only failures with nothing else before them abandon the run: fail, fail,
                    // fail ends it at the third, with that failure's text; fail, replaced, then
                    // any number of failures runs to the end, since anyOtherThanFailed stays true.
                    if (!anyOtherThanFailed && failures >= 3) {
                        abandoned = text;
                        break;
                    }
                } else {
                    // A skipped file counts here too, so "changed since the check" also keeps the
                    // run from being abandoned.
                    failures = 0;
                    anyOtherThanFailed = true;
                }
            }
            Phase end{Phase::Kind::finished, {}};
            // A stop or quit wins over abandonment when both apply.
            if (stop.stop_requested() || quit.stop_requested())
                end = Phase{Phase::Kind::stopped, {}};
            else if (abandoned)
                end = Phase{Phase::Kind::abandoned, *abandoned};
            // Posted like every change, so a newer run's phase is not overwritten by this one.
            post([end](StrandedFilesRunner& r) {
                r.setCurrentName(std::nullopt);
                r.setPhase(end);
            });
            // Counted out even when the runner has gone meanwhile.
            operations->post([operations] { operations->ended(ConfirmedWork::Kind::repair); });
        },
        // Behind everything the task posted.
        [this](TaskOutcome<std::monostate>&) { taskEnded(); });
}

// Runs on the GUI thread after all of the task's posts, and then launches any run that was waiting
// for it.
void StrandedFilesRunner::taskEnded()
{
    const bool wasStopping = isStopping();
    m_taskRunning = false;
    if (m_waiting) {
        Run next = std::move(*m_waiting);
        m_waiting.reset();
        launch(std::move(next));
    }
    // The stopping state is compared before and after, so the signal fires only on a change.
    if (isStopping() != wasStopping)
        Q_EMIT stoppingChanged();
}

// The current task is asked to stop; a waiting run never launches, so its count ends here, and a
// working phase turns to stopped at once instead of waiting for the task's post.
void StrandedFilesRunner::stop()
{
    const bool wasStopping = isStopping();
    m_stop.request_stop();
    if (m_waiting) {
        m_waiting.reset();
        ConfirmedWork::shared().ended(ConfirmedWork::Kind::repair);
    }
    if (isWorking())
        setPhase(Phase{Phase::Kind::stopped, {}});
    if (isStopping() != wasStopping)
        Q_EMIT stoppingChanged();
}

// Failures and new versions are counted over all outcomes; an abandoned run also shows the text of
// its last failure.
QString StrandedFilesRunner::outcomeSummary(const Phase& phase, const QList<StrandedOutcome>& outcomes)
{
    const auto made = std::count_if(outcomes.begin(), outcomes.end(), [](const StrandedOutcome& o) { return o.madeNewVersion(); });
    const auto failures =
        std::count_if(outcomes.begin(), outcomes.end(), [](const StrandedOutcome& o) { return o.result == Result::failed; });
    switch (phase.kind) {
    case Phase::Kind::abandoned:
        return QStringLiteral("Stopped after ") + QString::number(failures) +
               QStringLiteral(" failures with nothing succeeding, so the cause looks like something other than these "
                              "files: ") +
               phase.text;
    case Phase::Kind::stopped:
        return QStringLiteral("Stopped after ") + ReplicationCopy::counted(made, QStringLiteral("file")) + QLatin1Char('.');
    // A finished phase, and any other kind not handled above, reports the new versions and adds
    // the failures only when there are some.
    default: {
        QString text = QStringLiteral("Made new versions of ") + ReplicationCopy::counted(made, QStringLiteral("file")) +
                       QLatin1Char('.');
        if (failures > 0)
            text += QLatin1Char(' ') + QString::number(failures) + QStringLiteral(" could not be replaced.");
        return text;
    }
    }
}

// The note shows only when the run finished and at least one new version was made.
bool StrandedFilesRunner::showsClosingNote(const Phase& phase, const QList<StrandedOutcome>& outcomes)
{
    return phase.kind == Phase::Kind::finished &&
           std::any_of(outcomes.begin(), outcomes.end(), [](const StrandedOutcome& o) { return o.madeNewVersion(); });
}
