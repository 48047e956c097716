#include "ReplicationCopy.h"

#include "KeyStore.h"

#include "Nuvelo/core/B2Error.h"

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
