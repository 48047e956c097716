/*
 * Keeps one Finding per bucket identifier and builds the bucket's warning sentence from it. record
 * replaces a finding from a storage audit, while recordAbandoned and recordCancelled adjust only
 * its unfinished-upload counts. forget drops the finding. Each write stamps checkedAt from the
 * clock where it keeps the finding, then emits changed, except when recordCancelled returns early.
 * summary joins a clause about reclaimable versions with one about unfinished uploads.
 */
#include "BucketHealth.h"

#include "FormattedBytes.h"
#include "StorageAudit.h"

#include <QStringList>

#include <algorithm>

// The default clock reads the current UTC time; setClock replaces it.
BucketHealth::BucketHealth(QObject* parent) : QObject(parent), m_clock([] { return QDateTime::currentDateTimeUtc(); })
{
}

void BucketHealth::record(const StorageAudit& audit, bool hasCleanupRule, const QString& bucketID)
{
    Finding finding;
    // The audit's counts are narrowed to int.
    finding.abandonedCount = static_cast<int>(audit.abandonedCount);
    finding.abandonedBytes = audit.abandonedBytes;
    finding.abandonedUnknownCount = static_cast<int>(audit.abandonedUnknownCount);
    finding.reclaimableBytes = audit.reclaimableBytes;
    finding.reclaimableCount = static_cast<int>(audit.reclaimableCount);
    finding.hasCleanupRule = hasCleanupRule;
    finding.checkedAt = m_clock();
    m_findings.insert(bucketID, finding);
    Q_EMIT changed();
}

void BucketHealth::recordAbandoned(int count, std::int64_t bytes, const QString& bucketID, int unknownCount)
{
    // An absent bucket yields a default Finding, so its reclaimable fields stay empty and the
    // bucket still reads as unaudited.
    Finding finding = m_findings.value(bucketID);
    finding.abandonedCount = count;
    finding.abandonedBytes = bytes;
    finding.abandonedUnknownCount = unknownCount;
    finding.checkedAt = m_clock();
    m_findings.insert(bucketID, finding);
    Q_EMIT changed();
}

void BucketHealth::recordCancelled(const QString& bucketID, std::optional<std::int64_t> bytes)
{
    const auto found = m_findings.find(bucketID);
    // A bucket with no finding or no uploads is left alone, and no signal is emitted.
    if (found == m_findings.end() || found->abandonedCount < 1)
        return;
    Finding& finding = *found;
    finding.abandonedCount -= 1;
    if (bytes)
        finding.abandonedBytes = std::max<std::int64_t>(0, finding.abandonedBytes - *bytes);
    else
        finding.abandonedUnknownCount = std::max(0, finding.abandonedUnknownCount - 1);
    // A finding never counts more unread uploads than uploads.
    finding.abandonedUnknownCount = std::min(finding.abandonedUnknownCount, finding.abandonedCount);
    finding.checkedAt = m_clock();
    Q_EMIT changed();
}

void BucketHealth::forget(const QString& bucketID)
{
    m_findings.remove(bucketID);
    Q_EMIT changed();
}

std::optional<QString> BucketHealth::summary(const QString& bucketID) const
{
    const auto found = m_findings.constFind(bucketID);
    if (found == m_findings.constEnd())
        return std::nullopt;
    const Finding& f = *found;
    // The reclaimable clause needs both audit fields set and at least one byte, so an audit that
    // found nothing adds no clause.
    const bool hasReclaimable = f.reclaimableBytes && f.reclaimableCount && *f.reclaimableBytes >= 1;
    if (f.abandonedCount < 1 && !hasReclaimable)
        return std::nullopt;
    QStringList clauses;
    if (hasReclaimable) {
        const int count = *f.reclaimableCount;
        clauses << QString::number(count) + QStringLiteral(" old or hidden version") + (count == 1 ? "" : "s")
                + QStringLiteral(" holding ") + formattedBytes(*f.reclaimableBytes)
                + (f.hasCleanupRule ? QStringLiteral(", which a lifecycle rule will clear")
                                    : QStringLiteral(", which nothing will ever remove"));
    }
    if (f.abandonedCount >= 1) {
        clauses << QString::number(f.abandonedCount) + QStringLiteral(" unfinished upload")
                + (f.abandonedCount == 1 ? "" : "s")
                + (f.abandonedBytes >= 1
                       ? QStringLiteral(" holding ") + boundedBytesText(f.abandonedBytes, f.abandonedUnknownCount > 0)
                       : f.abandonedUnknownCount > 0 ? QStringLiteral(" of unknown size")
                                                     : QStringLiteral(" with no parts stored"));
    }
    QString text = clauses.join(QStringLiteral(", and ")) + u'.';
    // Example: 2 uploads of unknown size on an unaudited bucket read "2 unfinished uploads of
    // unknown size." followed by the scan hint.
    if (f.abandonedCount >= 1 && !f.reclaimableBytes)
        text += QStringLiteral(" Old versions have not been counted - scan this bucket in Storage.");
    return text;
}
