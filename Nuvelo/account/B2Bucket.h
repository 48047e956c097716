#pragma once

// One bucket as B2 describes it, with all its settings. Read leniently: the
// settings B2 may withhold or shape unexpectedly never cost the whole bucket.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Nuvelo/account/B2BucketSettings.h"
#include "Nuvelo/account/B2CORSRule.h"
#include "Nuvelo/account/B2Readable.h"
#include "Nuvelo/account/B2Replication.h"

namespace nuvelo {

// An open set: any text B2 sends is held exactly as sent.
class B2BucketType {
public:
    B2BucketType() = default;
    explicit B2BucketType(std::string text);

    const std::string& text() const { return m_text; }
    // Only the exact text "allPublic" is public.
    bool isPublic() const { return m_text == "allPublic"; }

    bool operator==(const B2BucketType&) const = default;

    static const B2BucketType allPublic;
    static const B2BucketType allPrivate;
    static const B2BucketType snapshot;
    static const B2BucketType restricted;
    static const B2BucketType shared;

private:
    std::string m_text;
};

inline const B2BucketType B2BucketType::allPublic{"allPublic"};
inline const B2BucketType B2BucketType::allPrivate{"allPrivate"};
inline const B2BucketType B2BucketType::snapshot{"snapshot"};
inline const B2BucketType B2BucketType::restricted{"restricted"};
inline const B2BucketType B2BucketType::shared{"shared"};

struct B2LifecycleRule {
    std::string fileNamePrefix;
    std::optional<std::int64_t> daysFromUploadingToHiding;
    std::optional<std::int64_t> daysFromHidingToDeleting;
    std::optional<std::int64_t> daysFromStartingToCancelingUnfinishedLargeFiles;

    bool operator==(const B2LifecycleRule&) const = default;
};

class B2Bucket {
public:
    std::string accountID;
    std::string bucketID;
    std::string bucketName;
    B2BucketType bucketType;
    std::map<std::string, std::string> bucketInfo;
    std::vector<B2LifecycleRule> lifecycleRules;
    std::int64_t revision = 0;
    std::vector<B2CORSRule> corsRules;
    std::optional<B2Readable<B2FileLockConfiguration>> fileLock;
    std::optional<B2Readable<B2ServerSideEncryption>> defaultEncryption;
    std::optional<B2BucketReplication> replication;
    std::vector<std::string> options;

    const std::string& id() const { return bucketID; }
    // The bucket answers the S3-compatible API (batch deletes go that way).
    bool isS3Enabled() const;
    // One line on the bucket's Object Lock state, or nothing to say.
    std::optional<std::string> objectLockSummary() const;

    // The JSON keys this model reads.
    static const std::set<std::string>& knownKeys();

    bool operator==(const B2Bucket&) const = default;
};

void from_json(const nlohmann::json& json, B2BucketType& type);
void from_json(const nlohmann::json& json, B2LifecycleRule& rule);
void to_json(nlohmann::json& json, const B2LifecycleRule& rule);
void from_json(const nlohmann::json& json, B2Bucket& bucket);

} // namespace nuvelo

template <>
struct std::hash<nuvelo::B2BucketType> {
    std::size_t operator()(const nuvelo::B2BucketType& type) const
    {
        return std::hash<std::string>{}(type.text());
    }
};
template <>
struct std::hash<nuvelo::B2LifecycleRule> {
    std::size_t operator()(const nuvelo::B2LifecycleRule& rule) const;
};
template <>
struct std::hash<nuvelo::B2Bucket> {
    std::size_t operator()(const nuvelo::B2Bucket& bucket) const;
};
