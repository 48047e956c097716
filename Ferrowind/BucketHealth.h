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
        // Some uploads' stored parts could not be read: abandonedBytes leaves them out.
        bool abandonedSizeUnknown = false;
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
    // Updates only the upload half of the bucket's finding (made when it has none).
    void recordAbandoned(int count, std::int64_t bytes, const QString& bucketID);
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
