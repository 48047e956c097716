#pragma once

#include "BackgroundTask.h"
#include "StorageAudit.h"

#include "Nuvelo/account/B2Bucket.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class ActivityLog;
class B2Session;
class BucketHealth;

// The storage pane's model: one row per bucket with its latest audit. Scans one bucket on request, or every
// bucket with at most four at a time; records each audit in the window's bucket health and logs what could be
// freed. GUI thread only; the listing runs on workers.
class StorageModel : public QObject {
    Q_OBJECT

public:
    struct Row {
        nuvelo::B2Bucket bucket;
        std::optional<StorageAudit> audit;
        bool isScanning = false;
        std::optional<QString> error;
        std::optional<QDateTime> scannedAt;
    };

    static constexpr int maxScansAtOnce = 4;

    explicit StorageModel(ActivityLog& log, QObject* parent = nullptr);
    ~StorageModel() override;

    const std::vector<Row>& rows() const { return m_rows; }
    const Row* row(const QString& bucketID) const;
    const std::shared_ptr<B2Session>& session() const { return m_session; }

    void setHealth(BucketHealth* health) { m_health = health; }
    void setOnBucketGone(std::function<void(const QString& bucketID)> onGone) { m_onBucketGone = std::move(onGone); }
    // The large uploads this application is sending: a scan does not count them as abandoned.
    void setInFlightFileIDs(std::function<QSet<QString>()> inFlight) { m_inFlight = std::move(inFlight); }
    // The clock that stamps `scannedAt` (tests pin it).
    void setClock(std::function<QDateTime()> clock) { m_clock = std::move(clock); }

    // Rebuilds the rows in the order given, keeping the audits of buckets already listed under the same session.
    void update(const std::vector<nuvelo::B2Bucket>& buckets, std::shared_ptr<B2Session> session);
    // The key changed: every row, audit and scan of the old session goes (scans in progress end unheard).
    void leaveSession();
    // Scans one bucket with the current session; `done` runs when this scan has ended, whichever way.
    void scan(const QString& bucketID, std::function<void()> done = {});
    // Scans every row, four at a time; does nothing while such a scan runs.
    void scanAll();
    bool isScanningAll() const { return m_allRunning; }
    // Stops the whole-account scan: its scans in progress end quietly, no further one starts.
    void stopScanAll();

    // Every version entry the last scan counted (live, older and hide markers); none before a scan.
    std::optional<std::int64_t> knownFileCount(const QString& bucketID) const;
    // The bucket's contents changed: its audit is no longer true.
    void forget(const QString& bucketID);
    // When the bucket's audit was stored (nextStorageStamp()); 0 when it never was.
    std::uint64_t auditStamp(const QString& bucketID) const { return m_auditStamps.value(bucketID); }

    int scannedCount() const;
    // Over the scanned rows; sizes that could not be read are carried as unknown.
    ByteTotal totalStored() const;
    ByteTotal totalFreeable() const;

Q_SIGNALS:
    void rowsChanged();
    void scanningAllChanged();

private:
    Row* findRow(const QString& bucketID);
    void setScanning(const QString& bucketID, int delta);
    void startScan(const QString& bucketID, BackgroundTask& task, std::function<void()> done);
    void scanEnded(const QString& bucketID, const QString& bucketName, TaskOutcome<StorageAudit>& outcome);
    void startNextOfAll();
    void endScanAll();

    ActivityLog& m_log;
    std::vector<Row> m_rows;
    std::shared_ptr<B2Session> m_session;
    BucketHealth* m_health = nullptr;
    std::function<void(const QString&)> m_onBucketGone;
    std::function<QDateTime()> m_clock;
    std::function<QSet<QString>()> m_inFlight;
    QHash<QString, int> m_scansInProgress; // a bucket may be scanned twice at once
    QHash<QString, std::uint64_t> m_auditStamps;

    BackgroundTask m_scans;   // scans asked for one by one
    BackgroundTask m_allScans; // the whole-account scan's
    bool m_allRunning = false;
    std::deque<QString> m_allPending;
    QHash<QString, int> m_allInFlight;
    int m_allCount = 0;
    QElapsedTimer m_allTimer;
};
