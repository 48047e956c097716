#pragma once

// The changes one b2_update_bucket asks for. A member left empty leaves that
// setting of the bucket as it is; a given member is sent even when empty.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Nuvelo/account/B2Bucket.h"

namespace nuvelo {

struct B2BucketUpdate {
    std::optional<B2BucketType> bucketType;
    std::optional<std::map<std::string, std::string>> bucketInfo;
    std::optional<std::vector<B2LifecycleRule>> lifecycleRules;
    std::optional<std::vector<B2CORSRule>> corsRules;
    std::optional<bool> fileLockEnabled;
    std::optional<B2RetentionUpdate> defaultRetention;
    std::optional<B2EncryptionUpdate> defaultServerSideEncryption;
    // Sent in its own encoding, which leaves a missing half out.
    std::optional<B2ReplicationConfiguration> replicationConfiguration;
    // The revision last read; B2 refuses the change with "conflict" when the bucket has moved on.
    std::optional<std::int64_t> ifRevisionIs;
};

} // namespace nuvelo
