#include "ReplicationCopy.h"

#include "KeyStore.h"

#include "Nuvelo/core/B2Error.h"

#include <QSet>

std::optional<QString> ReplicationCopy::destinationBucketName(const nuvelo::B2ReplicationConfiguration& configuration,
                                                              const std::vector<nuvelo::B2Bucket>& buckets)
{
    const auto rules = configuration.sourceRules();
    if (rules.empty())
        return std::nullopt;
    for (const auto& bucket : buckets)
        if (bucket.bucketID == rules.front().destinationBucketID)
            return QString::fromStdString(bucket.bucketName);
    return std::nullopt;
}

std::size_t ReplicationCopy::sourceRuleCount(const nuvelo::B2Bucket& bucket)
{
    if (!bucket.replication || !bucket.replication->configuration())
        return 0;
    return bucket.replication->configuration()->sourceRules().size();
}

QString ReplicationCopy::replicateMenuHelp(const nuvelo::B2Bucket* bucket)
{
    if (!bucket)
        return QStringLiteral("Copy a bucket to another bucket, in this account or another one");
    if (sourceRuleCount(*bucket) >= static_cast<std::size_t>(maxSourceRules))
        return QStringLiteral("Backblaze allows %1 replication rules per bucket, and this one has both").arg(maxSourceRules);
    return QStringLiteral("Copy this bucket to another bucket, in this account or another one");
}

std::optional<QString> ReplicationCopy::ruleConflict(const std::vector<nuvelo::B2ReplicationRule>& sourceRules,
                                                     const std::optional<QString>& destinationBucketID,
                                                     const QString& ruleName)
{
    if (sourceRules.size() >= static_cast<std::size_t>(maxSourceRules))
        return QStringLiteral("This bucket already has %1 replication rules, which is Backblaze's limit. "
                              "Remove one in Migrations or Replications first.")
            .arg(maxSourceRules);
    if (sourceRules.empty())
        return std::nullopt;
    const auto& rule = sourceRules.front();
    if (destinationBucketID && QString::fromStdString(rule.destinationBucketID) == *destinationBucketID)
        return QStringLiteral("A rule on this bucket already sends to that destination. Choose another, or manage the "
                              "existing job in Migrations or Replications.");
    const QString existing = QString::fromStdString(rule.replicationRuleName);
    if (existing.normalized(QString::NormalizationForm_C) == ruleName.normalized(QString::NormalizationForm_C))
        return QStringLiteral("A rule named ") + ruleName + QStringLiteral(" already exists on this bucket.");
    return std::nullopt;
}

QString ReplicationCopy::sheetTitle(const std::optional<QString>& bucketName,
                                    const std::optional<ReplicationIntent>& intent)
{
    if (bucketName) {
        const QString quoted = QStringLiteral("\u201C") + *bucketName + QStringLiteral("\u201D");
        if (!intent)
            return QStringLiteral("Replicate or Migrate ") + quoted;
        return (*intent == ReplicationIntent::replicate ? QStringLiteral("Replicate ") : QStringLiteral("Migrate "))
            + quoted;
    }
    if (!intent)
        return QStringLiteral("New Job");
    return *intent == ReplicationIntent::replicate ? QStringLiteral("New Replication") : QStringLiteral("New Migration");
}

QString ReplicationCopy::suggestedBucketName(const QString& sourceName, const QStringList& existingNames)
{
    QSet<QString> taken;
    for (const QString& name : existingNames)
        taken.insert(name.toLower());
    for (int n = 1;; ++n) {
        const QString suffix = n == 1 ? QStringLiteral("-copy") : QStringLiteral("-copy") + QString::number(n);
        const QString candidate = graphemeLeft(sourceName, 63 - static_cast<int>(suffix.size())) + suffix;
        if (!taken.contains(candidate.toLower()))
            return candidate;
    }
}

QString ReplicationCopy::setupFailure(const std::exception_ptr& error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const nuvelo::B2Error& e) {
        if (e.apiError() && e.apiError()->code == "no_payment_history")
            return QStringLiteral(
                "Backblaze does not allow replication on an account that has never paid. Sign in to the Backblaze web "
                "console and open Cloud Replication, under B2 Cloud Storage. Dismiss any errors that page shows on the "
                "way in. It then offers a one time fee of one dollar plus tax, credited back to your account, and "
                "paying it is what Backblaze counts as a payment history. Then start this again. Nothing was left "
                "behind here.");
    } catch (...) {
    }
    return KeyStore::errorText(error);
}
