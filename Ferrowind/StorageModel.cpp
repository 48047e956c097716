/*
 * Keeps one row per bucket of the current session and fills each row's audit from background
 * census tasks. update rebuilds the rows by bucket ID, and leaveSession drops every row, audit and
 * scan once the session object changes. Both single scans and the whole-account scan go through
 * startScan, which marks the bucket as scanning, spawns takeBucketCensus on a worker and, in the
 * result callback, passes the outcome to scanEnded only if the session that started it is still
 * current. scanAll keeps a queue of pending IDs and starts the next scan from each finished scan's
 * done callback, so at most maxScansAtOnce run together. m_scansInProgress is shared by both
 * paths, so a row reads as scanning while any scan of it runs.
 */
#include "StorageModel.h"

#include "BucketsModel.h"

#include "ActivityLog.h"
#include "B2Session.h"
#include "BucketHealth.h"
#include "BucketLifecycle.h"
#include "Counted.h"
#include "DurationText.h"
#include "FormattedBytes.h"
#include "KeyStore.h"

#include "Nuvelo/core/B2Authorization.h"
#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2Error.h"

#include <utility>

// The default clock reads local time at each call; setClock replaces it. Both BackgroundTasks are
// parented to this object.
StorageModel::StorageModel(ActivityLog& log, QObject* parent)
    : QObject(parent)
    , m_log(log)
    , m_clock([] { return QDateTime::currentDateTime(); })
    , m_scans(this)
    , m_allScans(this)
{
}

StorageModel::~StorageModel() = default;

// Linear search that converts each stored std::string ID for the comparison. The returned pointer
// points into m_rows and is valid only until update or leaveSession replaces that vector.
const StorageModel::Row* StorageModel::row(const QString& bucketID) const
{
    for (const Row& r : m_rows) {
        if (QString::fromStdString(r.bucket.bucketID) == bucketID)
            return &r;
    }
    return nullptr;
}

StorageModel::Row* StorageModel::findRow(const QString& bucketID)
{
    // Reuses the const lookup. The const_cast only strips the const added by std::as_const,
    // because *this is non-const here.
    return const_cast<Row*>(std::as_const(*this).row(bucketID));
}

void StorageModel::update(const std::vector<nuvelo::B2Bucket>& buckets, std::shared_ptr<B2Session> session)
{
    // Audits are kept by bucket ID only while the key stays: another key starts from nothing.
    if (session != m_session)
        leaveSession();
    m_session = std::move(session);
    // The new vector is built separately because row() searches m_rows during the loop. Buckets
    // missing from the new list lose their rows, and the order follows the list given.
    std::vector<Row> rows;
    rows.reserve(buckets.size());
    for (const auto& bucket : buckets) {
        Row fresh;
        // A kept row brings its audit, error, isScanning flag and scannedAt along. Only the bucket
        // data is replaced.
        if (const Row* existing = row(QString::fromStdString(bucket.bucketID)))
            fresh = *existing;
        fresh.bucket = bucket;
        rows.push_back(std::move(fresh));
    }
    m_rows = std::move(rows);
    // Emitted even when nothing changed; StorageTableModel::rowsChanged then tells a redraw from a
    // reset.
    Q_EMIT rowsChanged();
}

void StorageModel::leaveSession()
{
    // The whole-account scan's answers are dropped; a scan asked for alone ends unheard (its caller still hears
    // that it ended).
    m_allScans.cancel();
    // Read before clearing, so scanningAllChanged is emitted only when a run was actually stopped.
    const bool wasScanningAll = m_allRunning;
    m_allRunning = false;
    m_allPending.clear();
    m_allInFlight.clear();
    m_scansInProgress.clear();
    m_session.reset();
    // The rows are moved out rather than cleared, so their IDs can still be read for health after
    // listeners have already seen the empty model.
    const std::vector<Row> rows = std::exchange(m_rows, {});
    if (!rows.empty())
        Q_EMIT rowsChanged();
    if (wasScanningAll)
        Q_EMIT scanningAllChanged();
    if (m_health) {
        for (const Row& r : rows) {
            // Only rows holding an audit were recorded in health, so only those are forgotten.
            if (r.audit)
                m_health->forget(QString::fromStdString(r.bucket.bucketID));
        }
    }
}

void StorageModel::setScanning(const QString& bucketID, int delta)
{
    // A per-bucket counter clamped at zero. For example, two overlapping scans give +1→1 and +1→2,
    // and the row turns scanning once. Then -1→1 keeps it scanning with no signal, and -1→0
    // removes the entry and clears the flag. operator[] creates an entry for an unknown ID, which
    // is removed again at zero.
    int& count = m_scansInProgress[bucketID];
    count = std::max(0, count + delta);
    if (count == 0)
        m_scansInProgress.remove(bucketID);
    if (Row* r = findRow(bucketID)) {
        const bool scanning = m_scansInProgress.contains(bucketID);
        // Starting a scan clears the previous error even when the row already showed scanning, so
        // a retry no longer shows the old failure.
        if (r->isScanning != scanning || (delta > 0 && r->error)) {
            r->isScanning = scanning;
            if (delta > 0)
                r->error.reset();
            Q_EMIT rowsChanged();
        }
    }
}

void StorageModel::scan(const QString& bucketID, std::function<void()> done)
{
    startScan(bucketID, m_scans, std::move(done));
}

void StorageModel::startScan(const QString& bucketID, BackgroundTask& task, std::function<void()> done)
{
    const Row* r = row(bucketID);
    // With no session or an unlisted bucket, done still runs at once. Callers that chain on done
    // (scanBuckets, startNextOfAll) therefore keep advancing instead of stalling.
    if (!m_session || !r) {
        if (done)
            done();
        return;
    }
    const QString bucketName = QString::fromStdString(r->bucket.bucketName);
    const auto& allowed = m_session->authorization();
    // The access rules come from the key's capabilities. Unfinished uploads are counted only with
    // listFiles. The set of uploads in flight is taken now, on the GUI thread, before the worker
    // starts.
    CensusAccess access;
    access.countUnfinished = allowed.storage.allows(nuvelo::B2Capability::listFiles);
    access.readParts = allowed.storage.allows(nuvelo::B2Capability::writeFiles); // b2_list_parts needs writeFiles
    access.namePrefix = prefixParameter(m_session->namePrefix());
    if (m_inFlight)
        access.sending = m_inFlight();
    setScanning(bucketID, +1);

    std::shared_ptr<nuvelo::B2Client> client = m_session->client();
    const std::string id = bucketID.toStdString();
    const std::weak_ptr<B2Session> scannedWith = m_session;
    // The worker captures only copies: the client pointer, the ID string and the access rules. It
    // reads nothing from this object or from m_session.
    task.spawn([client, id, access](std::stop_token stop) { return takeBucketCensus(*client, id, access, stop); },
               [this, bucketID, bucketName, done, scannedWith](TaskOutcome<StorageAudit>& outcome) {
                   // Counted with a key the window has left: nothing of it is shown, recorded or logged.
                   const std::shared_ptr<B2Session> still = scannedWith.lock();
                   // A dead or different session means leaveSession or a new key came in between.
                   // The outcome is then dropped, but done still runs either way.
                   if (still && still == m_session)
                       scanEnded(bucketID, bucketName, outcome);
                   if (done)
                       done();
               });
}

void StorageModel::scanEnded(const QString& bucketID, const QString& bucketName, TaskOutcome<StorageAudit>& outcome)
{
    // On every path below, setScanning(-1) runs exactly once. It looks the row up again by ID,
    // because m_onBucketGone may change the rows and leave r dangling.
    if (!outcome.ok()) {
        // A cancelled scan only lowers the count and records no error.
        if (nuvelo::isCancellation(outcome.error)) {
            setScanning(bucketID, -1);
            return;
        }
        Row* r = findRow(bucketID);
        if (!r) {
            setScanning(bucketID, -1);
            return;
        }
        // A failed scan keeps the row's earlier audit; the error is shown over it. The bucket-gone
        // case also tells the owner through m_onBucketGone, after listeners have seen the error.
        if (isBucketGoneError(outcome.error)) {
            r->error = QStringLiteral("This bucket no longer exists");
            Q_EMIT rowsChanged();
            if (m_onBucketGone)
                m_onBucketGone(bucketID);
        } else {
            r->error = KeyStore::errorText(outcome.error);
            Q_EMIT rowsChanged();
        }
        setScanning(bucketID, -1);
        return;
    }

    Row* r = findRow(bucketID);
    if (!r) {
        setScanning(bucketID, -1);
        return; // the bucket left the list meanwhile: nothing stored, recorded or logged
    }
    const StorageAudit& audit = *outcome.value;
    r->audit = audit;
    r->scannedAt = m_clock();
    // This stamp is what StorageTableModel::cleanupSinceAudit compares with a clean-up's end stamp
    // to decide which of the two is newer.
    m_auditStamps.insert(bucketID, nextStorageStamp());
    const bool hasCleanupRule = !BucketLifecycle::hiddenVersionRules(r->bucket).empty();
    Q_EMIT rowsChanged();
    if (m_health)
        m_health->record(audit, hasCleanupRule, bucketID);

    // Something to free means bytes, or at least one abandoned upload even if its size is zero or
    // unknown. StorageTableModel uses the same test. The key-prefix note is appended with a space
    // only when it is not empty.
    if (audit.freeableBytes() > 0 || audit.abandonedCount >= 1) {
        const QString amount = amountText(audit.freeable());
        const QString limited = keyPrefixNote(m_session->namePrefix(), QStringLiteral("counted"));
        m_log.record(nuvelo::B2LogLevel::notice, QStringLiteral("bucket"),
                     bucketName + QStringLiteral(": ") + amount + QStringLiteral(" could be freed"),
                     counted(audit.reclaimableCount, "old or hidden version") + QStringLiteral(", ")
                         + counted(audit.abandonedCount, "abandoned upload")
                         + (hasCleanupRule ? QStringLiteral(". A lifecycle rule is set to clear hidden versions.")
                                           : QStringLiteral(". No lifecycle rule will ever remove these."))
                         + (limited.isEmpty() ? QString() : QLatin1Char(' ') + limited));
    }
    setScanning(bucketID, -1);
}

void StorageModel::scanAll()
{
    if (m_allRunning)
        return;
    m_allRunning = true;
    m_allTimer.start();
    m_allPending.clear();
    // The queue is a snapshot of the rows at the start. Rows added later are not scanned, and
    // m_allCount keeps the queued total for the final log line.
    for (const Row& r : m_rows)
        m_allPending.push_back(QString::fromStdString(r.bucket.bucketID));
    m_allCount = int(m_allPending.size());
    Q_EMIT scanningAllChanged();
    // Tries maxScansAtOnce starts. With two rows the extra calls return at once, and with no rows
    // nothing starts and the run ends on the next line.
    for (int i = 0; i < maxScansAtOnce; ++i)
        startNextOfAll();
    if (m_allInFlight.isEmpty())
        endScanAll();
}

void StorageModel::startNextOfAll()
{
    if (!m_allRunning || m_allPending.empty())
        return;
    const QString bucketID = m_allPending.front();
    m_allPending.pop_front();
    // Counted per ID, so done can undo exactly what was added. stopScanAll reverses these counts
    // in setScanning.
    m_allInFlight[bucketID] += 1;
    startScan(bucketID, m_allScans, [this, bucketID] {
        if (--m_allInFlight[bucketID] <= 0)
            m_allInFlight.remove(bucketID);
        startNextOfAll();
        // Each ending starts the next pending scan, which keeps the concurrency up. The run ends
        // only when nothing is pending and nothing is in flight. After stopScanAll, m_allRunning
        // is false, so a late callback neither starts nor ends anything.
        if (m_allRunning && m_allInFlight.isEmpty() && m_allPending.empty())
            endScanAll();
    });
}

void StorageModel::stopScanAll()
{
    if (!m_allRunning)
        return;
    m_allScans.cancel(); // their answers are dropped: each scan in progress ends quietly here
    m_allPending.clear();
    // The cancelled scans never reach scanEnded, so their +1 in setScanning is undone here from a
    // copy of the counts. For example, bucket A with one scan in flight gets setScanning(A, -1).
    const auto inFlight = m_allInFlight;
    m_allInFlight.clear();
    for (auto it = inFlight.begin(); it != inFlight.end(); ++it)
        setScanning(it.key(), -it.value());
    endScanAll();
}

void StorageModel::endScanAll()
{
    // Also logged when the run was stopped early. The count is the number queued, not the number
    // finished.
    m_log.record(nuvelo::B2LogLevel::debug, QStringLiteral("bucket"),
                 QStringLiteral("Scanned ") + counted(m_allCount, "bucket") + QStringLiteral(" in ")
                     + secondsText(m_allTimer.elapsed()));
    m_allRunning = false;
    Q_EMIT scanningAllChanged();
}

std::optional<std::int64_t> StorageModel::knownFileCount(const QString& bucketID) const
{
    const Row* r = row(bucketID);
    if (!r || !r->audit)
        return std::nullopt;
    // nullopt both for an unlisted bucket and for one never audited. Otherwise it is the live plus
    // the reclaimable count of the last successful scan.
    return r->audit->currentCount + r->audit->reclaimableCount;
}

void StorageModel::forget(const QString& bucketID)
{
    Row* r = findRow(bucketID);
    // Does nothing when there is no audit. The error and the audit stamp are left as they are;
    // cleanupSinceAudit treats a missing audit as older than any finished clean-up.
    if (!r || !r->audit)
        return;
    r->audit.reset();
    r->scannedAt.reset();
    Q_EMIT rowsChanged();
    if (m_health)
        m_health->forget(bucketID);
}

int StorageModel::scannedCount() const
{
    // Includes rows whose latest scan failed but which still hold an older audit.
    return int(std::count_if(m_rows.begin(), m_rows.end(), [](const Row& r) { return r.audit.has_value(); }));
}

ByteTotal StorageModel::totalStored() const
{
    ByteTotal total;
    for (const Row& r : m_rows) {
        // Only audited rows count. ByteTotal carries sizes that could not be read as unknown
        // instead of dropping them.
        if (r.audit)
            total += r.audit->stored();
    }
    return total;
}

ByteTotal StorageModel::totalFreeable() const
{
    ByteTotal total;
    for (const Row& r : m_rows) {
        if (r.audit)
            total += r.audit->freeable();
    }
    return total;
}
