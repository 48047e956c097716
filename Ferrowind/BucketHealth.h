#pragma once

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

struct StorageAudit;

// What the storage audit and the unfinished-uploads list found in each bucket that the ordinary listing does
// not show, and the one warning sentence the bucket list and the sidebar show for it. GUI thread only; lives as
// long as its window and persists nothing.
class BucketHealth : public QObject {
    Q_OBJECT

public:
    struct Finding {
        int abandonedCount = 0;
        std::int64_t abandonedBytes = 0;
        // Uploads whose stored parts could not be read: counted, but abandonedBytes leaves them out.
        int abandonedUnknownCount = 0;
        // Both set by an audit, both none while the bucket has not been audited.
        std::optional<std::int64_t> reclaimableBytes;
        std::optional<int> reclaimableCount;
        bool hasCleanupRule = false;
        QDateTime checkedAt;

        friend bool operator==(const Finding&, const Finding&) = default;
    };

    explicit BucketHealth(QObject* parent = nullptr);

    // The clock that stamps `checkedAt` (tests pin it).
    void setClock(std::function<QDateTime()> clock) { m_clock = std::move(clock); }

    const QHash<QString, Finding>& findings() const { return m_findings; }

    // Replaces the bucket's finding with the audit's counts.
    void record(const StorageAudit& audit, bool hasCleanupRule, const QString& bucketID);
    // Updates only the upload half of the bucket's finding (made when it has none). `unknownCount` of the `count`
    // uploads have sizes that could not be read and are not in `bytes`.
    void recordAbandoned(int count, std::int64_t bytes, const QString& bucketID, int unknownCount = 0);
    // One upload of the bucket was cancelled while another bucket's uploads were listed: takes it out of the
    // finding, its bytes when they were known (`bytes`), else out of the unknown count. Nothing for a bucket
    // without a finding.
    void recordCancelled(const QString& bucketID, std::optional<std::int64_t> bytes);
    void forget(const QString& bucketID);

    // The warning sentence, or none when there is nothing to warn about.
    std::optional<QString> summary(const QString& bucketID) const;

Q_SIGNALS:
    // Every write, whether or not it changed anything.
    void changed();

private:
    QHash<QString, Finding> m_findings;
    std::function<QDateTime()> m_clock;
};
