#include "ReplicationRunner.h"

#include "Nuvelo/core/B2Client.h"

#include <QDateTime>
#include <QStringList>

using nuvelo::B2BucketReplication;
using nuvelo::B2ReplicationConfiguration;
using nuvelo::B2ReplicationDestination;
using nuvelo::B2ReplicationRule;
using nuvelo::B2ReplicationSource;

namespace {

QString intentText(const ReplicationJob& job)
{
    return job.intent == ReplicationIntent::migrate ? QStringLiteral("migrate") : QStringLiteral("replicate");
}

QString plural(qint64 n)
{
    return n == 1 ? QString() : QStringLiteral("s");
}

std::vector<B2ReplicationRule> rulesWithout(const std::optional<B2ReplicationConfiguration>& configuration,
                                            const QString& ruleName)
{
    std::vector<B2ReplicationRule> rules;
    if (configuration && configuration->asReplicationSource)
        for (const B2ReplicationRule& rule : configuration->asReplicationSource->replicationRules)
            if (QString::fromStdString(rule.replicationRuleName) != ruleName)
                rules.push_back(rule);
    return rules;
}

// Sends the source bucket's rules without the job's; returns the rules that remain.
std::vector<B2ReplicationRule> removeRule(nuvelo::B2Client& client, const ReplicationJob& job,
                                          const std::optional<B2ReplicationConfiguration>& configuration,
                                          std::stop_token stop)
{
    std::vector<B2ReplicationRule> remaining = rulesWithout(configuration, job.ruleName);
    std::optional<B2ReplicationSource> source;
    if (!remaining.empty())
        source = B2ReplicationSource{remaining, configuration->asReplicationSource->sourceApplicationKeyID};
    client.updateReplication(job.sourceBucketID.toStdString(), source,
                             configuration ? configuration->asReplicationDestination : std::nullopt, std::nullopt, stop);
    return remaining;
}

} // namespace

std::optional<B2ReplicationConfiguration> ReplicationRunner::freshBucket(nuvelo::B2Client& client,
                                                                         const QString& bucketID, std::stop_token stop)
{
    for (const nuvelo::B2Bucket& bucket : client.listBuckets(std::nullopt, stop)) {
        if (QString::fromStdString(bucket.bucketID) != bucketID)
            continue;
        if (!bucket.replication)
            return std::nullopt;
        if (bucket.replication->kind() == B2BucketReplication::Kind::unknown)
            throw nuvelo::B2Error::api({403, "unauthorized",
                                        "This key may not read the replication settings of " + bucket.bucketName
                                            + ", so they could not be removed first."});
        return bucket.replication->configuration();
    }
    return std::nullopt;
}

void ReplicationRunner::removeJob(const ReplicationJob& job, nuvelo::B2Client& source, nuvelo::B2Client& destination,
                                  const QString& thisAccountID, bool removing, const Report& report,
                                  std::stop_token stop)
{
    Q_UNUSED(thisAccountID);
    report(2,
           (removing ? QStringLiteral("Removing ") : QStringLiteral("Finishing ")) + intentText(job)
               + QStringLiteral(" from ") + job.sourceBucketName + QStringLiteral(" to ") + job.destinationBucketName,
           QStringLiteral("No progress counts were taken."));
    const auto sourceConfiguration = freshBucket(source, job.sourceBucketID, stop);
    const std::vector<B2ReplicationRule> remaining = removeRule(source, job, sourceConfiguration, stop);
    QString detail = QStringLiteral("Rule ") + job.ruleName + QStringLiteral(". Nothing already copied is affected.");
    if (!remaining.empty())
        detail += QLatin1Char(' ') + QString::number(remaining.size()) + QStringLiteral(" other rule")
            + plural(static_cast<qint64>(remaining.size())) + QStringLiteral(" stay.");
    report(2, QStringLiteral("Removed the rule from ") + job.sourceBucketName, detail);

    bool mappingTakenOff = false;
    const bool stillNeeded = std::any_of(remaining.begin(), remaining.end(), [&](const B2ReplicationRule& rule) {
        return QString::fromStdString(rule.destinationBucketID) == job.destinationBucketID;
    });
    if (!stillNeeded) {
        const auto destinationConfiguration = freshBucket(destination, job.destinationBucketID, stop);
        std::map<std::string, std::string> mapping;
        if (destinationConfiguration && destinationConfiguration->asReplicationDestination)
            mapping = destinationConfiguration->asReplicationDestination->sourceToDestinationKeyMapping;
        if (mapping.erase(job.sourceKeyID.toStdString()) > 0) {
            std::optional<B2ReplicationDestination> part;
            if (!mapping.empty())
                part = B2ReplicationDestination{mapping};
            destination.updateReplication(job.destinationBucketID.toStdString(),
                                          destinationConfiguration->asReplicationSource, part, std::nullopt, stop);
            report(2, QStringLiteral("Removed the mapping from ") + job.destinationBucketName,
                   mapping.empty() ? QStringLiteral("It accepts no replicated files now.")
                                   : QString::number(mapping.size()) + QStringLiteral(" other source key")
                           + plural(static_cast<qint64>(mapping.size())) + QStringLiteral(" remain."));
            mappingTakenOff = true;
        }
    }

    QStringList deleted, kept, failed;
    if (job.mintedSourceKey) {
        if (remaining.empty()) {
            try {
                source.deleteKey(job.sourceKeyID.toStdString(), stop);
                deleted << job.sourceKeyID + QStringLiteral(" on the source");
            } catch (const std::exception&) {
                failed << job.sourceKeyID + QStringLiteral(" on ") + job.sourceBucketName;
            }
        } else {
            kept << job.sourceKeyID + QStringLiteral(", still used by the other rule on ") + job.sourceBucketName;
        }
    }
    if (job.mintedDestinationKey) {
        if (mappingTakenOff) {
            try {
                destination.deleteKey(job.destinationKeyID.toStdString(), stop);
                deleted << job.destinationKeyID + QStringLiteral(" on the destination");
            } catch (const std::exception&) {
                failed << job.destinationKeyID + QStringLiteral(" on ") + job.destinationBucketName;
            }
        } else {
            kept << job.destinationKeyID + QStringLiteral(", still mapped on ") + job.destinationBucketName;
        }
    }
    if (!deleted.isEmpty())
        report(2, QStringLiteral("Deleted the key") + plural(deleted.size()) + QStringLiteral(" this job used"),
               deleted.join(QStringLiteral(", ")) + QStringLiteral("."));
    if (!kept.isEmpty())
        report(2, QStringLiteral("Kept a key another job still needs"), kept.join(QStringLiteral("; ")) + QStringLiteral("."));
    if (!failed.isEmpty())
        report(3, QStringLiteral("Could not delete every key this job used"),
               QStringLiteral("Still there: ") + failed.join(QStringLiteral(", "))
                   + QStringLiteral(". Remove them in Application Keys, or at Backblaze."));
    const qint64 ran = job.startedAt.isValid() ? job.startedAt.secsTo(QDateTime::currentDateTimeUtc()) : 0;
    report(2,
           (removing ? QStringLiteral("Removed ") : QStringLiteral("Finished ")) + intentText(job) + QStringLiteral(" of ")
               + job.sourceBucketName,
           QStringLiteral("Ran for ") + runningTime(ran) + QStringLiteral(". The copies at ") + job.destinationBucketName
               + QStringLiteral(" stay where they are."));
}

void ReplicationRunner::removeThisAccountsHalf(const ReplicationJob& job, nuvelo::B2Client& client,
                                               const QString& thisAccountID, const Report& report,
                                               std::stop_token stop)
{
    const bool isSource = job.sourceAccountID == thisAccountID;
    report(2,
           QStringLiteral("Removing this account's half of the ") + intentText(job) + QStringLiteral(" from ")
               + job.sourceBucketName + QStringLiteral(" to ") + job.destinationBucketName,
           QStringLiteral("The other end is in another account and is not touched."));
    const QString bucketID = isSource ? job.sourceBucketID : job.destinationBucketID;
    const auto configuration = freshBucket(client, bucketID, stop);
    // The key deletion of this end may fail quietly; an update that fails stops the removal.
    auto deleteKeyQuietly = [&](const QString& keyID) {
        try {
            client.deleteKey(keyID.toStdString(), stop);
        } catch (const std::exception&) {
        }
    };
    if (isSource) {
        const auto remaining = removeRule(client, job, configuration, stop);
        if (job.mintedSourceKey && remaining.empty())
            deleteKeyQuietly(job.sourceKeyID);
    } else {
        std::map<std::string, std::string> mapping;
        if (configuration && configuration->asReplicationDestination)
            mapping = configuration->asReplicationDestination->sourceToDestinationKeyMapping;
        mapping.erase(job.sourceKeyID.toStdString());
        std::optional<B2ReplicationDestination> part;
        if (!mapping.empty())
            part = B2ReplicationDestination{mapping};
        client.updateReplication(bucketID.toStdString(), configuration ? configuration->asReplicationSource : std::nullopt,
                                 part, std::nullopt, stop);
        if (job.mintedDestinationKey)
            deleteKeyQuietly(job.destinationKeyID);
    }
    report(2, QStringLiteral("Removed this account's half from ") + (isSource ? job.sourceBucketName : job.destinationBucketName),
           QStringLiteral("The record of the job is gone from this computer."));
}

QString ReplicationRunner::runningTime(qint64 seconds)
{
    const qint64 minutes = std::max<qint64>(0, seconds) / 60;
    const qint64 parts[] = {minutes / (24 * 60), (minutes / 60) % 24, minutes % 60};
    const char* const units[] = {"d", "h", "m"};
    QStringList shown;
    for (int i = 0; i < 3 && shown.size() < 2; ++i)
        if (parts[i] > 0)
            shown << QString::number(parts[i]) + QLatin1String(units[i]);
    return shown.isEmpty() ? QStringLiteral("0m") : shown.join(QLatin1Char(' '));
}
