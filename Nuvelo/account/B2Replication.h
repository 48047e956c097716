#pragma once

// A bucket's replication setting: its source half (rules and the key that reads
// what they replicate) and its destination half (the source keys it accepts).

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nuvelo {

struct B2ReplicationRule {
    std::string replicationRuleName;
    std::string destinationBucketID;
    std::string fileNamePrefix; // empty: the whole bucket
    std::optional<bool> includeExistingFiles;
    std::optional<bool> isEnabled; // absent counts as enabled
    std::optional<std::int64_t> priority;

    const std::string& id() const { return replicationRuleName; }

    bool operator==(const B2ReplicationRule&) const = default;
};

// The source half: rules that send this bucket's files elsewhere, and the key that reads them.
struct B2ReplicationSource {
    std::vector<B2ReplicationRule> replicationRules;
    std::string sourceApplicationKeyID;

    bool operator==(const B2ReplicationSource&) const = default;
};

// The destination half: the source-side keys this bucket accepts files from.
struct B2ReplicationDestination {
    // Source-side application key ID to destination-side application key ID.
    std::map<std::string, std::string> sourceToDestinationKeyMapping;

    bool operator==(const B2ReplicationDestination&) const = default;
};

struct B2ReplicationConfiguration {
    using Source = B2ReplicationSource;
    using Destination = B2ReplicationDestination;

    std::optional<Source> asReplicationSource;
    std::optional<Destination> asReplicationDestination;

    bool isSource() const { return asReplicationSource.has_value(); }
    bool isDestination() const { return asReplicationDestination.has_value(); }
    std::vector<B2ReplicationRule> sourceRules() const;
    // One line for the bucket list and editor. The caller passes the name of the
    // first rule's destination bucket when it knows it; otherwise its ID is shown.
    std::string summary(const std::optional<std::string>& destinationBucketName = std::nullopt) const;

    bool operator==(const B2ReplicationConfiguration&) const = default;
};

class B2BucketReplication {
public:
    enum class Kind {
        configured,   // readable, and the bucket has a configuration
        unknown,      // the key may not read the setting
        unconfigured, // readable, and the bucket has none
    };

    static B2BucketReplication configured(B2ReplicationConfiguration configuration);
    static B2BucketReplication unknown();
    static B2BucketReplication unconfigured();

    Kind kind() const { return m_kind; }
    const std::optional<B2ReplicationConfiguration>& configuration() const { return m_configuration; }
    bool isReadable() const { return m_kind != Kind::unknown; }
    bool isSource() const { return m_configuration && m_configuration->isSource(); }
    bool isDestination() const { return m_configuration && m_configuration->isDestination(); }

    bool operator==(const B2BucketReplication&) const = default;

private:
    B2BucketReplication(Kind kind, std::optional<B2ReplicationConfiguration> configuration);

    Kind m_kind;
    std::optional<B2ReplicationConfiguration> m_configuration;
};

void from_json(const nlohmann::json& json, B2ReplicationRule& rule);
void to_json(nlohmann::json& json, const B2ReplicationRule& rule);
void from_json(const nlohmann::json& json, B2ReplicationConfiguration::Source& source);
void to_json(nlohmann::json& json, const B2ReplicationConfiguration::Source& source);
void from_json(const nlohmann::json& json, B2ReplicationConfiguration::Destination& destination);
void to_json(nlohmann::json& json, const B2ReplicationConfiguration::Destination& destination);
void from_json(const nlohmann::json& json, B2ReplicationConfiguration& configuration);
// Leaves a missing half out.
void to_json(nlohmann::json& json, const B2ReplicationConfiguration& configuration);

// B2BucketReplication has no default value, so it decodes through this function.
B2BucketReplication decodeBucketReplication(const nlohmann::json& json);

} // namespace nuvelo

template <>
struct std::hash<nuvelo::B2ReplicationRule> {
    std::size_t operator()(const nuvelo::B2ReplicationRule& rule) const;
};
template <>
struct std::hash<nuvelo::B2ReplicationConfiguration::Source> {
    std::size_t operator()(const nuvelo::B2ReplicationConfiguration::Source& source) const;
};
template <>
struct std::hash<nuvelo::B2ReplicationConfiguration::Destination> {
    std::size_t operator()(const nuvelo::B2ReplicationConfiguration::Destination& destination) const;
};
template <>
struct std::hash<nuvelo::B2ReplicationConfiguration> {
    std::size_t operator()(const nuvelo::B2ReplicationConfiguration& configuration) const;
};
template <>
struct std::hash<nuvelo::B2BucketReplication> {
    std::size_t operator()(const nuvelo::B2BucketReplication& replication) const;
};
