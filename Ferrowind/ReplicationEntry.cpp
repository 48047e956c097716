#include "ReplicationEntry.h"

#include <algorithm>

namespace {

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

} // namespace

QString ReplicationEntry::id() const
{
    return ReplicationJob::jobID(q(bucket.bucketID), q(rule.replicationRuleName));
}

std::vector<ReplicationEntry> ReplicationEntry::entries(const std::vector<nuvelo::B2Bucket>& buckets,
                                                        const QMap<QString, ReplicationJob>& jobs)
{
    std::vector<ReplicationEntry> result;
    for (const auto& bucket : buckets) {
        if (!bucket.replication || bucket.replication->kind() != nuvelo::B2BucketReplication::Kind::configured)
            continue;
        for (const auto& rule : bucket.replication->configuration()->sourceRules()) {
            ReplicationEntry entry{bucket, rule, std::nullopt};
            const auto found = jobs.constFind(entry.id());
            if (found != jobs.constEnd())
                entry.job = *found;
            result.push_back(std::move(entry));
        }
    }
    std::stable_sort(result.begin(), result.end(), [](const ReplicationEntry& a, const ReplicationEntry& b) {
        if (!a.job || !b.job)
            return a.job.has_value() && !b.job.has_value();
        return a.job->startedAt > b.job->startedAt;
    });
    return result;
}

QString ReplicationEntry::destinationName(const std::vector<nuvelo::B2Bucket>& buckets) const
{
    const QString destinationID = q(rule.destinationBucketID);
    if (job && job->destinationBucketID == destinationID)
        return job->destinationBucketName;
    for (const auto& listed : buckets)
        if (listed.bucketID == rule.destinationBucketID)
            return q(listed.bucketName);
    return destinationID;
}
