/*
 * Scans a source bucket on a background task and tallies what a replication rule would copy and
 * what it would skip. start() resets the published state and hands a VersionWalk to the task. Each
 * listed version goes through ReplicationPreflightCounter, which sorts it into hide markers, SSE-C
 * files, versions over the metadata limit, current files or older versions. After each page a
 * queued call posts progress to the GUI thread, and after the walk the bucket's unfinished large
 * files are counted. finish() publishes the report or the error only while its run number is still
 * the newest.
 */
#include "ReplicationPreflight.h"
#include "VersionWalk.h"

#include "ActivityLog.h"
#include "B2Session.h"
#include "FormattedBytes.h"
#include "KeyStore.h"

#include "Nuvelo/account/B2Bucket.h"
#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2Error.h"

#include <QCoreApplication>

#include <string_view>

using nuvelo::B2LogLevel;

namespace {

// Adds an "s" unless the count is exactly one: 1 gives "1 file", while 0 and 2 give "0 files" and
// "2 files".
QString counted(qint64 count, const char* noun)
{
    return QString::number(count) + QLatin1Char(' ') + QLatin1String(noun) + (count == 1 ? "" : "s");
}

// B2's header encoding leaves these bytes as they are and writes every other byte of the UTF-8 text as %XX.
bool leftUnencoded(unsigned char byte)
{
    // The punctuation kept as it is, besides letters and digits. Every byte of a multi-byte UTF-8
    // character is 0x80 or above, so none of them matches here and each costs three.
    static constexpr std::string_view literal = "-._~!$'()*;=:@/";
    return (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
           literal.find(static_cast<char>(byte)) != std::string_view::npos;
}

} // namespace

QString ReplicationPreflightReport::summary() const
{
    // The pieces come in a fixed order. The SSE-C and over-limit counts are bare numbers, while
    // the others are pluralised by counted(). The byte total's unit is whatever formattedBytes
    // chooses.
    return counted(fileCount, "file") + QStringLiteral(", ") + formattedBytes(byteCount) + QStringLiteral(", ") +
           counted(hideMarkerCount, "hide marker") + QStringLiteral(", ") + QString::number(sseCFileCount) +
           QStringLiteral(" SSE-C, ") + QString::number(oversizedMetadataCount) +
           QStringLiteral(" over the metadata limit, ") + counted(unfinishedUploadCount, "unfinished upload");
}

int percentEncodedByteCount(const QString& text)
{
    // Converts to UTF-8 first, so each encoded byte of a non-ASCII character costs three: "é" is
    // two bytes and counts 6.
    return percentEncodedByteCount(text.toStdString());
}

int percentEncodedByteCount(const std::string& utf8)
{
    int bytes = 0;
    // Each byte costs 1 when kept or 3 for its %XX form, so "a b" gives 1 + 3 + 1 = 5.
    for (const char c : utf8)
        bytes += leftUnencoded(static_cast<unsigned char>(c)) ? 1 : 3;
    return bytes;
}

int metadataByteCount(const std::string& fileName, const nuvelo::B2FileInfo& fileInfo)
{
    // The name and every key and value are encoded separately, and nothing is added for separators
    // between them. A name "a/b" with one pair "k"="v" gives 3 + 1 + 1 = 5.
    int bytes = percentEncodedByteCount(fileName);
    for (const auto& [key, value] : fileInfo)
        bytes += percentEncodedByteCount(key) + percentEncodedByteCount(value);
    return bytes;
}

bool isCustomerEncrypted(const nuvelo::B2FileVersion& version)
{
    // When the listing carries its own SSE-C flag, that flag decides, even when it is false. Only
    // when the listing says nothing is the file-info key looked at.
    if (const auto ssec = version.isSSEC())
        return *ssec;
    return version.fileInfo.contains("sse_c_key_id");
}

void ReplicationPreflightCounter::count(const nuvelo::B2FileVersion& version)
{
    // Folder rows are no versions; an unfinished large file is not a file yet and is counted with the unfinished
    // uploads, so neither takes a name's newest place.
    if (version.isFolder() || version.action.rawValue == "start")
        return;
    // A name's versions arrive next to each other, newest first, so the first version after a
    // change of name is that name's newest. The remembered name lives in the counter and so
    // carries across pages.
    const bool newestOfName = !m_hasPrevious || m_previousName != version.fileName;
    if (newestOfName) {
        m_previousName = version.fileName;
        m_hasPrevious = true;
    }
    count(version, newestOfName);
}

void ReplicationPreflightCounter::count(const nuvelo::B2FileVersion& version, bool newestOfName)
{
    // Checked again here because VersionWalk calls this overload directly, without passing through
    // the one above.
    if (version.isFolder() || version.action.rawValue == "start")
        return;
    const bool current = newestOfName;
    // Hide markers are sorted out first and add neither files nor bytes.
    if (version.isHideMarker()) {
        ++report.hideMarkerCount;
        return;
    }
    // A version without encryption information leaves SSE-C detection to the file-info fallback,
    // so the report is marked as possibly short.
    if (!version.serverSideEncryption)
        report.sseCDetectionIsComplete = false;
    // The comparison is strictly greater, so exactly 2048 encoded bytes still counts as
    // replicable.
    const bool oversized = metadataByteCount(version.fileName, version.fileInfo) > replicationMetadataLimit;
    // SSE-C versions never add files or bytes. An oversized SSE-C version counts both as SSE-C and
    // as over the limit, while an oversized plain version counts only as over the limit.
    if (isCustomerEncrypted(version)) {
        ++report.sseCFileCount;
        if (oversized)
            ++report.oversizedMetadataCount;
        return;
    }
    if (oversized) {
        ++report.oversizedMetadataCount;
        return;
    }
    // Only versions that would be copied reach this point. Older versions add their bytes too, so
    // byteCount can exceed what the current files alone take.
    if (current)
        ++report.fileCount;
    else
        ++report.olderVersionCount;
    report.byteCount += version.contentLength;
}

ReplicationPreflight::ReplicationPreflight(ActivityLog* log, QObject* parent)
    : QObject(parent), m_log(log), m_task(this)
{
}

ReplicationPreflight::~ReplicationPreflight()
{
    // Stops a scan still under way; its task sees the stop through the callback linked in start().
    m_stop.request_stop();
}

void ReplicationPreflight::setReport(std::optional<ReplicationPreflightReport> report)
{
    // Each setter emits its signal only on a real change, so listeners never see repeats.
    if (m_report == report)
        return;
    m_report = std::move(report);
    Q_EMIT reportChanged();
}

void ReplicationPreflight::setProgress(int pages, int files, qint64 bytes)
{
    if (m_pagesWalked == pages && m_filesSoFar == files && m_bytesSoFar == bytes)
        return;
    m_pagesWalked = pages;
    m_filesSoFar = files;
    m_bytesSoFar = bytes;
    Q_EMIT progressChanged();
}

void ReplicationPreflight::setError(std::optional<QString> error)
{
    if (m_error == error)
        return;
    m_error = std::move(error);
    Q_EMIT errorChanged();
}

void ReplicationPreflight::setRunning(quint64 running)
{
    if (m_running == running)
        return;
    m_running = running;
    Q_EMIT runningChanged();
}

void ReplicationPreflight::start(const nuvelo::B2Bucket& bucket, const std::shared_ptr<B2Session>& session,
                                 const QString& prefix)
{
    // A start while a scan runs, or one without a session, is ignored rather than queued.
    if (m_running != 0 || !session)
        return;
    // The new run number lets finish() and the queued progress calls recognise answers that belong
    // to this run only.
    const quint64 run = ++m_runs;
    const QString bucketName = QString::fromStdString(bucket.bucketName);
    setError(std::nullopt);
    setReport(std::nullopt);
    setProgress(0, 0, 0);
    m_scope = std::pair(QString::fromStdString(bucket.bucketID), prefix);
    if (m_log)
        m_log->record(B2LogLevel::notice, QStringLiteral("replication"),
                      QStringLiteral("Preflight scan started on ") + bucketName,
                      QStringLiteral("Counts what a replication rule would carry, and what it would skip."));
    // running holds the run number rather than a flag, so finish() can tell whether it is this
    // very run that is still under way.
    setRunning(run);

    // A stop_source that has been asked to stop stays stopped, so each scan gets a fresh one, and
    // the task receives a copy of it.
    m_stop = std::stop_source();
    std::stop_source stopSource = m_stop;
    // Everything the task needs is copied out here, so the worker touches neither the session nor
    // this object.
    std::shared_ptr<nuvelo::B2Client> client = session->client();
    const bool mayListFiles = session->authorization().storage.allows(nuvelo::B2Capability::listFiles);
    const std::string bucketID = bucket.bucketID;
    const std::optional<std::string> listedPrefix = prefixParameter(prefix);
    // Unfinished uploads are counted over the whole bucket, which for a key limited to a name prefix is what it sees.
    const std::optional<std::string> unfinishedPrefix = prefixParameter(session->namePrefix());
    // A guarded pointer, so progress posted after this object is destroyed is dropped.
    QPointer<ReplicationPreflight> self(this);
    const int pageSize = m_pageSize;

    m_task.run(
        [=](std::stop_token taskStop) mutable {
            // Links the task's own cancellation to this scan's stop source, so either stop() or
            // the task's stop ends the walk.
            std::stop_callback linked(taskStop, [stopSource]() mutable { stopSource.request_stop(); });
            const std::stop_token stop = stopSource.get_token();
            ReplicationPreflightCounter counter;
            const auto checkStop = [&] {
                if (stop.stop_requested())
                    throw nuvelo::B2CancellationError();
            };
            try {
                checkStop();
                VersionWalk walk(*client, bucketID, listedPrefix, pageSize);
                // VersionWalk already tells whether each version is its name's newest, so the
                // two-argument count is used.
                while (walk.nextPage(stop, [&](const nuvelo::B2FileVersion& version, bool newestOfName) {
                    counter.count(version, newestOfName);
                })) {
                    ++counter.report.pagesWalked;
                    const ReplicationPreflightReport& counts = counter.report;
                    // Progress is copied by value into the queued call, so the counter itself
                    // never leaves the worker.
                    QMetaObject::invokeMethod(
                        QCoreApplication::instance(),
                        [self, run, pages = counts.pagesWalked, files = counts.fileCount, bytes = counts.byteCount] {
                            if (self && self->m_runs == run)
                                self->setProgress(pages, files, bytes);
                        },
                        Qt::QueuedConnection);
                }
                // Without the listFiles capability, unfinished uploads are not listed and their
                // count stays zero.
                if (mayListFiles) {
                    auto unfinished = client->unfinishedLargeFiles(bucketID, unfinishedPrefix);
                    while (unfinished.next(stop)) {
                        checkStop();
                        ++counter.report.unfinishedUploadCount;
                    }
                }
            } catch (const std::exception& error) {
                // A cancellation ends the scan with a partial report marked as stopped. Any other
                // error propagates to finish() as a failure.
                if (!nuvelo::isCancellation(error))
                    throw;
                counter.report.wasStopped = true;
            }
            return counter.report;
        },
        [this, run, bucketName](TaskOutcome<ReplicationPreflightReport>& outcome) { finish(run, bucketName, outcome); });
}

void ReplicationPreflight::finish(quint64 run, const QString& bucketName, TaskOutcome<ReplicationPreflightReport>& outcome)
{
    if (run != m_runs)
        return; // a newer scan began after this one was stopped
    if (outcome.ok()) {
        const ReplicationPreflightReport& report = *outcome.value;
        setReport(report);
        // A stopped scan's partial report is published too, but only a complete one is logged,
        // since stop() writes its own line.
        if (!report.wasStopped && m_log)
            m_log->record(B2LogLevel::notice, QStringLiteral("replication"),
                          QStringLiteral("Preflight scan finished on ") + bucketName,
                          report.summary() + QStringLiteral(". ") + counted(report.pagesWalked, "listing page") +
                              QLatin1Char('.'));
    } else {
        // A failure sets the error and leaves the report cleared, as start() left it.
        const QString message = KeyStore::errorText(outcome.error);
        setError(message);
        if (m_log)
            m_log->record(B2LogLevel::warning, QStringLiteral("replication"),
                          QStringLiteral("Preflight scan failed on ") + bucketName, message);
    }
    // After stop(), m_running is already 0, so this clears the flag only for a scan that ran to
    // its end.
    if (m_running == run)
        setRunning(0);
}

bool ReplicationPreflight::isFor(const QString& bucketID, const QString& prefix) const
{
    // With no scope recorded, any bucket and prefix match.
    return !m_scope || *m_scope == std::pair(bucketID, prefix);
}

void ReplicationPreflight::clear()
{
    stop();
    ++m_runs; // a stopped scan's answer is now an older run's, and dropped
    m_scope.reset();
    setProgress(0, 0, 0);
    setError(std::nullopt);
    setReport(std::nullopt);
}

void ReplicationPreflight::stop()
{
    if (m_running == 0)
        return;
    // Clearing running here lets a new start() begin at once. Because m_runs is unchanged, the
    // stopped task's partial report still arrives through finish().
    m_stop.request_stop();
    setRunning(0);
    if (m_log)
        m_log->record(B2LogLevel::notice, QStringLiteral("replication"),
                      QStringLiteral("Stopped the replication preflight scan"),
                      counted(m_pagesWalked, "page") + QStringLiteral(" walked. The counts are partial."));
}
