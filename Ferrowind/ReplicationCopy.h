#pragma once

#include "ReplicationPlan.h"

#include "Nuvelo/account/B2Bucket.h"
#include "Nuvelo/account/B2Replication.h"

#include <QString>
#include <QStringList>

#include <exception>

#include <optional>
#include <vector>

// Texts of the replication engine about a bucket's replication.
struct ReplicationCopy {
    // The name of the bucket the first source rule copies to, looked up among `buckets`; none without a source
    // rule or when the destination is not listed.
    static std::optional<QString> destinationBucketName(const nuvelo::B2ReplicationConfiguration& configuration,
                                                        const std::vector<nuvelo::B2Bucket>& buckets);
    // The help of the "Replicate or Migrate" command for a bucket, or for none.
    static QString replicateMenuHelp(const nuvelo::B2Bucket* bucket);
    // B2 allows this many replication rules on one source bucket.
    static constexpr int maxSourceRules = 2;
    // The bucket's configured source rules (none when replication is absent, unreadable or unconfigured).
    static std::size_t sourceRuleCount(const nuvelo::B2Bucket& bucket);

    // Why a new rule with this name to this destination (none: a bucket still to be made) cannot join the bucket's
    // source rules, or none.
    static std::optional<QString> ruleConflict(const std::vector<nuvelo::B2ReplicationRule>& sourceRules,
                                               const std::optional<QString>& destinationBucketID,
                                               const QString& ruleName);
    // The replication sheet's title, for the source bucket's name and the intent an entry point fixed.
    static QString sheetTitle(const std::optional<QString>& bucketName, const std::optional<ReplicationIntent>& intent);
    // "<source>-copy", "-copy2", ...: the first that no existing bucket takes (without regard to case), at most 63
    // characters.
    static QString suggestedBucketName(const QString& sourceName, const QStringList& existingNames);

    // Why a set-up failed: the payment text for "no_payment_history", else the error's own description.
    static QString setupFailure(const std::exception_ptr& error);
};
