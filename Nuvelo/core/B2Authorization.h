#pragma once

// The answer of b2_authorize_account as the client keeps it, and the capability names of a key.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace nuvelo {

// One capability name as B2 spells it. Any text is accepted and kept: B2 may add names later.
class B2Capability {
public:
    B2Capability() = default;
    explicit B2Capability(std::string rawValue) : m_rawValue(std::move(rawValue)) {}
    const std::string& rawValue() const { return m_rawValue; }

    static const B2Capability listBuckets, listAllBucketNames, readBuckets, writeBuckets, deleteBuckets,
        readBucketCors, writeBucketCors, readBucketInfo, writeBucketInfo, readBucketType, writeBucketType,
        readBucketLifecycleRules, writeBucketLifecycleRules, readBucketNotifications,
        writeBucketNotifications, readBucketReplications, writeBucketReplications, readBucketLogging,
        writeBucketLogging, readBucketPolicy, writeBucketPolicy, readBucketEncryption,
        writeBucketEncryption, readBucketRetentions, writeBucketRetentions, listFiles, readFiles,
        shareFiles, writeFiles, deleteFiles, readFileRetentions, writeFileRetentions, readFileLegalHolds,
        writeFileLegalHolds, bypassGovernance, listKeys, writeKeys, deleteKeys;

    // The 38 names above, in table order.
    static const std::vector<B2Capability>& allOrdered();
    static const std::unordered_set<B2Capability>& all();
    // listKeys, writeKeys, deleteKeys, deleteBuckets: what a key limited to buckets cannot hold.
    static const std::unordered_set<B2Capability>& notForBucketKeys();
    // Names of the members that are not in all(), sorted ascending.
    static std::vector<std::string> unknownNames(const std::unordered_set<B2Capability>& capabilities);

    friend bool operator==(const B2Capability&, const B2Capability&) = default;
    friend auto operator<=>(const B2Capability& a, const B2Capability& b) { return a.m_rawValue <=> b.m_rawValue; }

private:
    std::string m_rawValue;
};

void from_json(const nlohmann::json& json, B2Capability& capability);

} // namespace nuvelo

template <>
struct std::hash<nuvelo::B2Capability> {
    std::size_t operator()(const nuvelo::B2Capability& c) const noexcept { return std::hash<std::string>{}(c.rawValue()); }
};

namespace nuvelo {

struct B2Authorization {
    struct StorageAPI {
        struct Allowed {
            struct BucketRestriction {
                std::string id;
                std::optional<std::string> name;
                friend bool operator==(const BucketRestriction&, const BucketRestriction&) = default;
            };

            std::unordered_set<B2Capability> capabilities;
            std::vector<BucketRestriction> buckets; // answer order; empty when not limited to buckets
            std::optional<std::string> namePrefix;

            friend bool operator==(const Allowed&, const Allowed&) = default;
        };

        std::string apiURL;
        std::string downloadURL;
        std::optional<std::string> s3URL;
        std::int64_t recommendedPartSize = 0;
        std::int64_t absoluteMinimumPartSize = 0;
        Allowed allowed;

        bool isBucketRestricted() const { return !allowed.buckets.empty(); }
        std::optional<std::string> restrictedBucketID() const;
        std::optional<std::string> restrictedBucketName() const;
        bool allows(const B2Capability& capability) const { return allowed.capabilities.contains(capability); }
        const std::optional<std::string>& namePrefix() const { return allowed.namePrefix; }

        friend bool operator==(const StorageAPI&, const StorageAPI&) = default;
    };

    std::string accountID;
    std::string authorizationToken; // a secret: never logged
    std::optional<std::int64_t> applicationKeyExpirationTimestamp;
    StorageAPI storage;

    // Decodes the b2_authorize_account answer; throws nlohmann::json::exception (or a std::exception
    // whose text names the member) on any failure.
    static B2Authorization fromJSON(const nlohmann::json& json);

    friend bool operator==(const B2Authorization&, const B2Authorization&) = default;
};

void from_json(const nlohmann::json& json, B2Authorization& authorization);

} // namespace nuvelo

template <>
struct std::hash<nuvelo::B2Authorization::StorageAPI::Allowed::BucketRestriction> {
    std::size_t operator()(const nuvelo::B2Authorization::StorageAPI::Allowed::BucketRestriction& restriction) const
    {
        std::size_t seed = std::hash<std::string>{}(restriction.id);
        const std::size_t name = restriction.name ? std::hash<std::string>{}(*restriction.name) : 0x51ed27u;
        return seed ^ (name + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
    }
};
