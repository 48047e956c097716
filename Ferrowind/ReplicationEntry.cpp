/*
 * Builds the rows of a replication listing: each configured source rule joined with its saved job
 * record through a shared id text, plus recorded jobs whose rule the listing no longer holds, then
 * ordered by job start. `entries` calls `id` to match rules against the records. `destinationName`
 * later picks the text for an entry's target from the record, the listing, or the raw bucket ID.
 */
#include "ReplicationEntry.h"

#include "ReplicationRunner.h"

#include <algorithm>

namespace {

// Turns the library's std::string fields into QString, reading them as UTF-8 as
// QString::fromStdString does.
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
                                                        const QMap<QString, ReplicationJob>& jobs,
                                                        std::optional<std::chrono::steady_clock::time_point> listedAt)
{
    std::vector<ReplicationEntry> result;
    for (const auto& bucket : buckets) {
        // A bucket with no replication setting, or with one that is not configured, adds no rules
        // in this pass.
        if (!bucket.replication || bucket.replication->kind() != nuvelo::B2BucketReplication::Kind::configured)
            continue;
        for (const auto& rule : bucket.replication->configuration()->sourceRules()) {
            ReplicationEntry entry{bucket, rule, std::nullopt};
            // The job map is keyed by the same id text, so a rule finds its record in one lookup;
            // a rule without a record keeps an empty job.
            const auto found = jobs.constFind(entry.id());
            if (found != jobs.constEnd())
                entry.job = *found;
            result.push_back(std::move(entry));
        }
    }
    for (const ReplicationJob& job : jobs) {
        const auto listed = std::find_if(buckets.begin(), buckets.end(), [&](const nuvelo::B2Bucket& bucket) {
            return q(bucket.bucketID) == job.sourceBucketID;
        });
        // Skipped when the source bucket is not in this listing, or its setting is absent or
        // unreadable, because then a missing rule proves nothing.
        if (listed == buckets.end() || !listed->replication ||
            listed->replication->kind() == nuvelo::B2BucketReplication::Kind::unknown)
            continue;
        // A record already joined to a listed rule is not partly removed.
        const bool ruled = std::any_of(result.begin(), result.end(), [&](const ReplicationEntry& entry) {
            return entry.job && entry.job->id() == job.id();
        });
        if (ruled || ReplicationRunner::isSettingUp(job.id()))
            continue;
        // A listing asked for before the record's last change may predate the rule the set-up has made since.
        const auto written = ReplicationJobStore::lastWritten(job.id());
        // Example: a listing asked for at t=10 and a record last written at t=12 gives 12 >= 10,
        // so the record is skipped; a record written at t=8 is judged.
        if (listedAt && written && *written >= *listedAt)
            continue;
        // The rule is rebuilt from the record's fields so the entry can be shown and removed like
        // a listed one.
        nuvelo::B2ReplicationRule rule;
        rule.replicationRuleName = job.ruleName.toStdString();
        rule.destinationBucketID = job.destinationBucketID.toStdString();
        rule.fileNamePrefix = job.fileNamePrefix.toStdString();
        result.push_back(ReplicationEntry{*listed, rule, job, true});
    }
    // Entries with a job come first, later startedAt first; stable_sort keeps bucket and rule
    // order for equal start times and among entries without a job.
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
    // The saved name counts only while the record's destination still matches the rule's; once the
    // rule points elsewhere, the listing is asked instead.
    if (job && job->destinationBucketID == destinationID)
        return job->destinationBucketName;
    for (const auto& listed : buckets)
        if (listed.bucketID == rule.destinationBucketID)
            return q(listed.bucketName);
    return destinationID;
}
