/*
 * Models a bucket's replication setting and moves it to and from JSON through nlohmann's
 * from_json/to_json hooks, built on the accountjson helpers. B2ReplicationConfiguration holds an
 * optional source half (rules plus a reading key) and an optional destination half (a key
 * mapping), and turns them into a one-line summary. decodeBucketReplication wraps a decoded
 * configuration in B2BucketReplication, which also records whether the setting could be read at
 * all. The std::hash specializations at the end feed the same members that the defaulted
 * operator== compares, so equal values hash alike.
 */
#include "Nuvelo/account/B2Replication.h"

#include <utility>

#include <fmt/format.h>

#include "Nuvelo/account/B2JsonDecoding.h"

namespace nuvelo {

using namespace accountjson;

std::vector<B2ReplicationRule> B2ReplicationConfiguration::sourceRules() const
{
    // Returns a copy of the rules, or an empty vector when there is no source half, so callers
    // never check the optional themselves.
    return asReplicationSource ? asReplicationSource->replicationRules : std::vector<B2ReplicationRule>{};
}

// Builds up to three sentences and joins them. Example: rules "r1" (prefix "logs/", isEnabled
// false) and "r2", name "backup", one mapped key gives "Source: Everything under logs/ is copied
// to backup. Rule “r1”, currently turned off. 1 more rule on this bucket. Destination: it accepts
// files from 1 source key."
std::string B2ReplicationConfiguration::summary(const std::optional<std::string>& destinationBucketName) const
{
    std::vector<std::string> sentences;
    // Kept as a local copy, so the reference taken as target below stays valid for the whole call.
    const auto rules = sourceRules();
    if (!rules.empty()) {
        // Only the first rule is described in full; the others are only counted.
        const auto& rule = rules.front();
        const std::string scope =
            rule.fileNamePrefix.empty() ? "Everything here" : "Everything under " + rule.fileNamePrefix;
        const std::string& target = destinationBucketName ? *destinationBucketName : rule.destinationBucketID;
        // Only an explicit false prints "turned off": a nullopt isEnabled compares unequal to
        // false, so an absent flag reads as enabled.
        sentences.push_back(fmt::format("Source: {} is copied to {}. Rule “{}”{}.", scope, target,
                                        rule.replicationRuleName,
                                        rule.isEnabled == false ? ", currently turned off" : ""));
    }
    if (rules.size() >= 2) {
        const auto more = rules.size() - 1;
        sentences.push_back(fmt::format("{} more rule{} on this bucket.", more, more == 1 ? "" : "s"));
    }
    // A destination half with an empty mapping adds nothing, as does a source half with no rules;
    // both can end in "No replication is set up."
    if (asReplicationDestination && !asReplicationDestination->sourceToDestinationKeyMapping.empty()) {
        const auto keys = asReplicationDestination->sourceToDestinationKeyMapping.size();
        sentences.push_back(fmt::format("Destination: it accepts files from {} source key{}.", keys,
                                        keys == 1 ? "" : "s"));
    }
    if (sentences.empty())
        return "No replication is set up.";
    return fmt::format("{}", fmt::join(sentences, " "));
}

// Private: the factories pair configured with a value and the other two kinds with nullopt.
B2BucketReplication::B2BucketReplication(Kind kind, std::optional<B2ReplicationConfiguration> configuration)
    : m_kind(kind)
    , m_configuration(std::move(configuration))
{
}

B2BucketReplication B2BucketReplication::configured(B2ReplicationConfiguration configuration)
{
    return B2BucketReplication(Kind::configured, std::move(configuration));
}

B2BucketReplication B2BucketReplication::unknown()
{
    return B2BucketReplication(Kind::unknown, std::nullopt);
}

B2BucketReplication B2BucketReplication::unconfigured()
{
    return B2BucketReplication(Kind::unconfigured, std::nullopt);
}

// Decodes into a local and assigns at the end, so a missing required member throws before rule is
// touched. An absent fileNamePrefix becomes "", meaning the whole bucket.
void from_json(const nlohmann::json& json, B2ReplicationRule& rule)
{
    B2ReplicationRule decoded;
    decoded.replicationRuleName = requiredString(json, "replicationRuleName");
    decoded.destinationBucketID = requiredString(json, "destinationBucketId");
    decoded.fileNamePrefix = optionalString(json, "fileNamePrefix").value_or("");
    decoded.includeExistingFiles = optionalBool(json, "includeExistingFiles");
    decoded.isEnabled = optionalBool(json, "isEnabled");
    decoded.priority = optionalInt64(json, "priority");
    rule = std::move(decoded);
}

// fileNamePrefix is always written, even when empty; the optional members are written only when
// set, so absent and false survive a round trip.
void to_json(nlohmann::json& json, const B2ReplicationRule& rule)
{
    json = nlohmann::json::object();
    json["replicationRuleName"] = rule.replicationRuleName;
    json["destinationBucketId"] = rule.destinationBucketID;
    json["fileNamePrefix"] = rule.fileNamePrefix;
    if (rule.includeExistingFiles)
        json["includeExistingFiles"] = *rule.includeExistingFiles;
    if (rule.isEnabled)
        json["isEnabled"] = *rule.isEnabled;
    if (rule.priority)
        json["priority"] = *rule.priority;
}

void from_json(const nlohmann::json& json, B2ReplicationConfiguration::Source& source)
{
    B2ReplicationConfiguration::Source decoded;
    // replicationRules must be present; each element goes through the rule from_json above.
    decoded.replicationRules = listValue<B2ReplicationRule>(
        requiredMember(json, "replicationRules"), "\"replicationRules\"",
        [](const nlohmann::json& element) { return element.get<B2ReplicationRule>(); });
    decoded.sourceApplicationKeyID = requiredString(json, "sourceApplicationKeyId");
    source = std::move(decoded);
}

void to_json(nlohmann::json& json, const B2ReplicationConfiguration::Source& source)
{
    json = nlohmann::json::object();
    json["replicationRules"] = source.replicationRules;
    json["sourceApplicationKeyId"] = source.sourceApplicationKeyID;
}

void from_json(const nlohmann::json& json, B2ReplicationConfiguration::Destination& destination)
{
    destination.sourceToDestinationKeyMapping =
        stringMapValue(requiredMember(json, "sourceToDestinationKeyMapping"), "\"sourceToDestinationKeyMapping\"");
}

void to_json(nlohmann::json& json, const B2ReplicationConfiguration::Destination& destination)
{
    json = nlohmann::json::object();
    json["sourceToDestinationKeyMapping"] = destination.sourceToDestinationKeyMapping;
}

void from_json(const nlohmann::json& json, B2ReplicationConfiguration& configuration)
{
    B2ReplicationConfiguration decoded;
    // A half is decoded only when presentMember finds it; otherwise it stays nullopt.
    if (const auto* source = presentMember(json, "asReplicationSource"))
        decoded.asReplicationSource = source->get<B2ReplicationConfiguration::Source>();
    if (const auto* destination = presentMember(json, "asReplicationDestination"))
        decoded.asReplicationDestination = destination->get<B2ReplicationConfiguration::Destination>();
    configuration = std::move(decoded);
}

void to_json(nlohmann::json& json, const B2ReplicationConfiguration& configuration)
{
    json = nlohmann::json::object();
    if (configuration.asReplicationSource)
        json["asReplicationSource"] = *configuration.asReplicationSource;
    if (configuration.asReplicationDestination)
        json["asReplicationDestination"] = *configuration.asReplicationDestination;
}

// Three outcomes: an explicit isClientAuthorizedToRead false gives unknown even if "value" is
// there; otherwise a present "value" gives configured; else unconfigured. An absent flag counts as
// readable.
B2BucketReplication decodeBucketReplication(const nlohmann::json& json)
{
    if (optionalBool(json, "isClientAuthorizedToRead") == false)
        return B2BucketReplication::unknown();
    if (const auto* value = presentMember(json, "value"))
        return B2BucketReplication::configured(value->get<B2ReplicationConfiguration>());
    return B2BucketReplication::unconfigured();
}

} // namespace nuvelo

using nuvelo::accountjson::hashAdd;
using nuvelo::accountjson::hashMix;

// Each field is added in declaration order; the order matters to the seed, so changing it changes
// every hash.
std::size_t std::hash<nuvelo::B2ReplicationRule>::operator()(const nuvelo::B2ReplicationRule& rule) const
{
    std::size_t seed = 0;
    hashAdd(seed, rule.replicationRuleName);
    hashAdd(seed, rule.destinationBucketID);
    hashAdd(seed, rule.fileNamePrefix);
    hashAdd(seed, rule.includeExistingFiles);
    hashAdd(seed, rule.isEnabled);
    hashAdd(seed, rule.priority);
    return seed;
}

std::size_t std::hash<nuvelo::B2ReplicationConfiguration::Source>::operator()(
    const nuvelo::B2ReplicationConfiguration::Source& source) const
{
    std::size_t seed = 0;
    hashAdd(seed, source.replicationRules);
    hashAdd(seed, source.sourceApplicationKeyID);
    return seed;
}

std::size_t std::hash<nuvelo::B2ReplicationConfiguration::Destination>::operator()(
    const nuvelo::B2ReplicationConfiguration::Destination& destination) const
{
    std::size_t seed = 0;
    hashAdd(seed, destination.sourceToDestinationKeyMapping);
    return seed;
}

std::size_t std::hash<nuvelo::B2ReplicationConfiguration>::operator()(
    const nuvelo::B2ReplicationConfiguration& configuration) const
{
    std::size_t seed = 0;
    hashAdd(seed, configuration.asReplicationSource);
    hashAdd(seed, configuration.asReplicationDestination);
    return seed;
}

std::size_t std::hash<nuvelo::B2BucketReplication>::operator()(const nuvelo::B2BucketReplication& replication) const
{
    std::size_t seed = 0;
    // The kind is mixed in first, so unknown and unconfigured, both with a nullopt configuration,
    // still hash differently.
    hashMix(seed, static_cast<std::size_t>(replication.kind()));
    hashAdd(seed, replication.configuration());
    return seed;
}
