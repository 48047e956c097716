#include "ReplicationCopy.h"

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
