#pragma once

#include "Nuvelo/account/B2Bucket.h"
#include "Nuvelo/account/B2Replication.h"

#include <QString>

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

    // Why a set-up failed: the payment text for "no_payment_history", else the error's own description.
    static QString setupFailure(const std::exception_ptr& error);
};
