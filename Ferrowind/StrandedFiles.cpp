#include "StrandedFiles.h"

#include "B2Session.h"
#include "KeyStore.h"
#include "ReplicationCopy.h"
#include "ReplicationRunner.h"

#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2Error.h"
#include "Nuvelo/files/B2LargeFile.h"

#include <QCoreApplication>
#include <QPointer>

#include <algorithm>

using Kind = StrandedCheck::Kind;
using Result = StrandedOutcome::Result;

namespace {

StrandedCheck check(Kind kind, const QString& text)
{
    return StrandedCheck{kind, text};
}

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
        const nuvelo::B2FileListPage page =
            client.listFileVersions(bucketID, startName, startID, startID ? 100 : 1, name, std::nullopt, stop);
        for (const auto& entry : page.files) {
            if (entry.fileName != name)
                return std::nullopt;
            if (entry.action.rawValue != "start")
                return entry;
        }
        if (page.isLastPage() || page.nextFileName != name)
            return std::nullopt;
        startName = page.nextFileName;
        startID = page.nextFileID;
    }
}

// A new version of `old` made from its own bytes. The library's copy leaves encryption to the bucket's default,
// which would store an SSE-B2 version unencrypted in a bucket without one, so those requests ask for SSE-B2.
// A copy in one request is never cut by `stop`: it finishes and B2's answer says what it made. A copy by parts
// stops between parts and cancels its large file.
nuvelo::B2FileVersion copyOntoItself(nuvelo::B2Client& client, const nuvelo::B2FileVersion& old,
                                     const std::string& bucketID, std::stop_token stop)
{
    const bool oneRequest = old.contentLength <= nuvelo::B2LargeFileLimits::maximumPartSize;
    if (!old.isSSEB2().value_or(false))
        return client.copyLargeFile(*old.fileID, old.contentLength, bucketID, old.fileName, old.contentType,
                                    old.fileInfo, {}, oneRequest ? std::stop_token() : stop);
    const nlohmann::json sseB2 = {{"mode", "SSE-B2"}, {"algorithm", "AES256"}};
    if (oneRequest)
        return client.callJSON<nuvelo::B2FileVersion>("b2_copy_file",
                                                      nlohmann::json{{"sourceFileId", *old.fileID},
                                                                     {"fileName", old.fileName},
                                                                     {"destinationBucketId", bucketID},
                                                                     {"metadataDirective", "COPY"},
                                                                     {"destinationServerSideEncryption", sseB2}},
                                                      std::stop_token());
    // Over the size of one copy: a large file started encrypted, of copied parts.
    nlohmann::json info = nlohmann::json::object();
    for (const auto& [key, value] : old.fileInfo)
        info[key] = value;
    const auto started = client.callJSON<nuvelo::B2FileVersion>(
        "b2_start_large_file",
        nlohmann::json{{"bucketId", bucketID},
                       {"fileName", old.fileName},
                       {"contentType", old.contentType.value_or("b2/x-auto")},
                       {"fileInfo", info},
                       {"serverSideEncryption", sseB2}},
        stop);
    if (!started.fileID)
        throw nuvelo::B2Error::invalidResponse("b2_start_large_file returned no fileId");
    try {
        std::vector<std::string> shas;
        const auto ranges = nuvelo::partRanges(old.contentLength, nuvelo::B2LargeFileLimits::maximumPartSize);
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            const auto part = client.copyLargeFilePart(*started.fileID, int(i + 1), *old.fileID,
                                                       nuvelo::B2InclusiveRange{ranges[i].lower, ranges[i].upper - 1},
                                                       stop);
            if (!part.contentSHA1)
                throw nuvelo::B2Error::missingPart(int(i + 1));
            shas.push_back(*part.contentSHA1);
        }
        return client.finishLargeFile(*started.fileID, shas, stop);
    } catch (...) {
        // An unfinished large file is billed until cancelled.
        client.cancelLargeFileQuietly(*started.fileID);
        throw;
    }
}

} // namespace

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
    for (const StrandedCheck* c : {&keys, &objectLock, &encryption, &unfinished})
        if (c->kind == Kind::problem)
            out << *c;
    return out;
}

StrandedCheck StrandedDiagnosis::keysCheck(const std::optional<nuvelo::B2ApplicationKey>& key, bool keysListed,
                                           const QString& sourceBucketID)
{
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
    if (key->isBucketRestricted() &&
        std::find(key->bucketIDs.begin(), key->bucketIDs.end(), sourceBucketID.toStdString()) == key->bucketIDs.end())
        return check(Kind::problem, QStringLiteral("The key this rule copies with cannot reach this bucket."));
    return check(Kind::clear, QStringLiteral("The key the rule copies with can still read here."));
}

StrandedCheck StrandedDiagnosis::objectLockCheck(const QList<ReplicationFailedFile>& files,
                                                 const std::optional<nuvelo::B2Bucket>& destination,
                                                 const QString& destinationName)
{
    const auto locked = std::count_if(files.begin(), files.end(), [](const ReplicationFailedFile& f) {
        return f.hasLegalHold || f.hasRetention;
    });
    const QString n = QString::number(locked);
    if (locked == 0)
        return check(Kind::clear, QStringLiteral("No failed file is under a hold or a retention lock."));
    if (!destination)
        return check(Kind::unknown, n + QStringLiteral(" of these files are locked, and Backblaze needs Object Lock "
                                                       "switched on at the destination for those. Ferrowind has no key "
                                                       "for that account, so it cannot check."));
    if (!destination->fileLock || !destination->fileLock->value())
        return check(Kind::unknown, n + QStringLiteral(" of these files are locked. The key for ") + destinationName +
                                        QStringLiteral(" cannot read its Object Lock setting, so Ferrowind cannot check."));
    if (destination->fileLock->value()->isFileLockEnabled)
        return check(Kind::clear,
                     n + QStringLiteral(" of these files are locked, and ") + destinationName + QStringLiteral(" has Object Lock on."));
    return check(Kind::problem, n + QStringLiteral(" of these files are locked, and ") + destinationName +
                                    QStringLiteral(" does not have Object Lock switched on. Backblaze names that as a cause."));
}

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

StrandedFilesRunner::StrandedFilesRunner(QObject* parent)
    : QObject(parent), m_task(this), m_quitting(std::make_shared<std::atomic<bool>>(false))
{
    // The process is ending: the file in hand is finished, so its old version is not left half dealt with.
    connect(&ConfirmedWork::shared(), &ConfirmedWork::quitting, this,
            [quitting = m_quitting] { quitting->store(true); });
}

StrandedFilesRunner::~StrandedFilesRunner()
{
    m_stop.request_stop();
}

int StrandedFilesRunner::replacedCount() const
{
    return int(std::count_if(m_outcomes.begin(), m_outcomes.end(), [](const StrandedOutcome& o) { return o.madeNewVersion(); }));
}

void StrandedFilesRunner::setPhase(Phase phase)
{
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

StrandedOutcome StrandedFilesRunner::makeNewVersion(nuvelo::B2Client& client, const ReplicationFailedFile& file,
                                                    const std::string& bucketID, bool deletesOldVersion,
                                                    std::stop_token stop)
{
    const std::string name = file.name.toStdString();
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
        copyOntoItself(client, old, bucketID, stop);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        StrandedOutcome cut = failure(error);
        if (cut.result != Result::stopped)
            return cut;
        // A copy by parts stopped on its way: B2 may have finished the file all the same. What it holds now is what
        // the outcome tells; the old version is not deleted after a stop.
        try {
            const auto now = newestFileVersion(client, bucketID, name, std::stop_token());
            if (now && now->fileID && *now->fileID != *old.fileID)
                return deletesOldVersion
                           ? outcome(file.name, Result::replacedOldKept,
                                     QStringLiteral("The new version was made. The old one could not be removed: ") +
                                         KeyStore::errorText(error))
                           : outcome(file.name, Result::replaced);
        } catch (...) {
        }
        return cut;
    }
    if (!deletesOldVersion)
        return outcome(file.name, Result::replaced);
    const bool retained = old.fileRetention && old.fileRetention->value() && old.fileRetention->value()->mode;
    if (old.legalHold == nuvelo::B2LegalHold::on || retained)
        return outcome(file.name, Result::replacedOldKept, QStringLiteral("The old version is locked, so it was kept."));
    try {
        // A stop before the removal keeps the old version; once sent, the removal is B2's to answer, not cut.
        if (stop.stop_requested())
            throw nuvelo::B2CancellationError();
        client.deleteFileVersion(*old.fileID, name, false, std::stop_token());
    } catch (...) {
        return outcome(file.name, Result::replacedOldKept,
                       QStringLiteral("The new version was made. The old one could not be removed: ") +
                           KeyStore::errorText(std::current_exception()));
    }
    return outcome(file.name, Result::replacedAndOldRemoved);
}

QString StrandedFilesRunner::quitParagraph()
{
    return QStringLiteral(
        "Ferrowind finishes the file in hand before it closes. The files not reached keep their failed verdict "
        "until they are repaired again.");
}

void StrandedFilesRunner::start(const QList<ReplicationFailedFile>& files, bool deletesOldVersions,
                                const QString& sourceBucketID, std::shared_ptr<B2Session> session)
{
    if (isWorking() || !session)
        return;
    const StrandedPlan plan{files, deletesOldVersions};
    const QList<ReplicationFailedFile> skipped = plan.skippedFiles();
    const QList<ReplicationFailedFile> copyable = plan.copyableFiles();
    const quint64 run = ++m_runs;
    if (!m_outcomes.isEmpty()) {
        m_outcomes.clear();
        Q_EMIT outcomesChanged();
    }
    setProgress(0, int(copyable.size()));
    setPhase(Phase{Phase::Kind::working, {}});

    m_stop.request_stop();
    m_stop = std::stop_source();
    std::stop_source stopSource = m_stop;
    std::shared_ptr<nuvelo::B2Client> client = session->client();
    const std::string bucketID = sourceBucketID.toStdString();
    QPointer<StrandedFilesRunner> self(this);
    // Every change reaches the GUI thread in order; one of an older run is dropped.
    const auto post = [self, run](std::function<void(StrandedFilesRunner&)> change) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, run, change = std::move(change)] {
                if (self && self->m_runs == run)
                    change(*self);
            },
            Qt::QueuedConnection);
    };

    ConfirmedWork* operations = &ConfirmedWork::shared();
    operations->began(ConfirmedWork::Kind::repair);
    const std::shared_ptr<std::atomic<bool>> quitting = m_quitting;
    quitting->store(operations->isQuitting());
    m_task.spawn(
        [=](std::stop_token taskStop) mutable {
            std::stop_callback linked(taskStop, [stopSource]() mutable { stopSource.request_stop(); });
            const std::stop_token stop = stopSource.get_token();
            const auto append = [&](StrandedOutcome o, bool counts) {
                post([o = std::move(o), counts](StrandedFilesRunner& r) {
                    r.m_outcomes << o;
                    Q_EMIT r.outcomesChanged();
                    if (counts)
                        r.setProgress(r.m_completed + 1, r.m_total);
                });
            };
            for (const auto& file : skipped)
                append(outcome(file.name, Result::skipped,
                               QStringLiteral("Backblaze cannot copy a file encrypted with your own key, and cannot "
                                              "replicate one either.")),
                       false);
            bool anyOtherThanFailed = false;
            int failures = 0;
            std::optional<QString> abandoned;
            for (const auto& file : copyable) {
                if (stop.stop_requested() || quitting->load())
                    break;
                post([name = file.name](StrandedFilesRunner& r) { r.setCurrentName(name); });
                StrandedOutcome result = makeNewVersion(*client, file, bucketID, deletesOldVersions, stop);
                const Result kind = result.result;
                const QString text = result.text;
                append(std::move(result), true);
                if (kind == Result::stopped)
                    break;
                if (kind == Result::failed) {
                    ++failures;
                    if (!anyOtherThanFailed && failures >= 3) {
                        abandoned = text;
                        break;
                    }
                } else {
                    failures = 0;
                    anyOtherThanFailed = true;
                }
            }
            Phase end{Phase::Kind::finished, {}};
            if (stop.stop_requested() || quitting->load())
                end = Phase{Phase::Kind::stopped, {}};
            else if (abandoned)
                end = Phase{Phase::Kind::abandoned, *abandoned};
            post([end](StrandedFilesRunner& r) {
                r.setCurrentName(std::nullopt);
                r.setPhase(end);
            });
            // Counted out even when the runner has gone meanwhile.
            operations->post([operations] { operations->ended(ConfirmedWork::Kind::repair); });
        },
        [](TaskOutcome<std::monostate>&) {});
}

void StrandedFilesRunner::stop()
{
    m_stop.request_stop();
    if (isWorking())
        setPhase(Phase{Phase::Kind::stopped, {}});
}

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
    default: {
        QString text = QStringLiteral("Made new versions of ") + ReplicationCopy::counted(made, QStringLiteral("file")) +
                       QLatin1Char('.');
        if (failures > 0)
            text += QLatin1Char(' ') + QString::number(failures) + QStringLiteral(" could not be replaced.");
        return text;
    }
    }
}

bool StrandedFilesRunner::showsClosingNote(const Phase& phase, const QList<StrandedOutcome>& outcomes)
{
    return phase.kind == Phase::Kind::finished &&
           std::any_of(outcomes.begin(), outcomes.end(), [](const StrandedOutcome& o) { return o.madeNewVersion(); });
}
