#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "Nuvelo/account/B2Bucket.h"
#include "Nuvelo/account/B2Replication.h"

using nlohmann::json;
using namespace nuvelo;
using Kind = B2BucketReplication::Kind;

namespace {

B2ReplicationRule rule(std::string name, std::string prefix = "", std::optional<bool> enabled = std::nullopt)
{
    return B2ReplicationRule{std::move(name), "dest-bucket-id", std::move(prefix), std::nullopt, enabled,
                             std::nullopt};
}

B2ReplicationConfiguration sourceWith(std::vector<B2ReplicationRule> rules)
{
    return B2ReplicationConfiguration{B2ReplicationConfiguration::Source{std::move(rules), "source-key"},
                                      std::nullopt};
}

} // namespace

TEST(B2BucketReplicationDecoding, EnvelopeGivesKind)
{
    struct Case {
        const char* json;
        Kind kind;
    };
    const Case cases[] = {
        {R"({"isClientAuthorizedToRead": false})", Kind::unknown},
        {R"({"isClientAuthorizedToRead": false, "value": {"asReplicationSource": 3}})", Kind::unknown},
        {R"({"isClientAuthorizedToRead": true, "value": null})", Kind::unconfigured},
        {R"({"isClientAuthorizedToRead": true})", Kind::unconfigured},
        {R"({"value": {}})", Kind::configured},
        {R"({"isClientAuthorizedToRead": true, "value": {"asReplicationDestination":
            {"sourceToDestinationKeyMapping": {"k1": "k2"}}}})", Kind::configured},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto replication = decodeBucketReplication(json::parse(c.json));
        EXPECT_EQ(replication.kind(), c.kind);
        EXPECT_EQ(replication.isReadable(), c.kind != Kind::unknown);
        EXPECT_EQ(replication.configuration().has_value(), c.kind == Kind::configured);
    }
}

TEST(B2BucketReplicationDecoding, MalformedObjectFailsAloneButNotInsideABucket)
{
    const char* malformed[] = {
        R"({"isClientAuthorizedToRead": "true"})",
        R"({"value": {"asReplicationSource": {"replicationRules": []}}})",
        R"({"value": {"asReplicationDestination": {}}})",
        R"({"value": {"asReplicationSource": {"sourceApplicationKeyId": "k",
            "replicationRules": [{"replicationRuleName": "r1"}]}}})",
        R"({"value": {"asReplicationSource": {"sourceApplicationKeyId": "k",
            "replicationRules": [{"replicationRuleName": "r1", "destinationBucketId": "d", "isEnabled": "no"}]}}})",
    };
    for (const char* text : malformed) {
        SCOPED_TRACE(text);
        EXPECT_THROW(decodeBucketReplication(json::parse(text)), nlohmann::json::exception);
        const json bucket = {{"accountId", "a"},       {"bucketId", "b"},
                             {"bucketName", "n"},      {"bucketType", "allPrivate"},
                             {"revision", 4},          {"replicationConfiguration", json::parse(text)}};
        const auto decoded = bucket.get<B2Bucket>();
        EXPECT_FALSE(decoded.replication.has_value());
        EXPECT_EQ(decoded.revision, 4);
    }
}

TEST(B2ReplicationRuleCoding, PrefixAlwaysWrittenOptionalsOnlyWhenPresent)
{
    const auto decoded = json::parse(R"({"replicationRuleName": "r1", "destinationBucketId": "d",
                                         "fileNamePrefix": null, "unknownMember": 1})")
                             .get<B2ReplicationRule>();
    EXPECT_EQ(decoded.fileNamePrefix, "");
    EXPECT_EQ(json(decoded), json::parse(R"({"replicationRuleName": "r1", "destinationBucketId": "d",
                                             "fileNamePrefix": ""})"));

    const B2ReplicationRule full{"r2", "d", "logs/", true, false, 7};
    EXPECT_EQ(json(full), json::parse(R"({"replicationRuleName": "r2", "destinationBucketId": "d",
        "fileNamePrefix": "logs/", "includeExistingFiles": true, "isEnabled": false, "priority": 7})"));
    EXPECT_EQ(json(full).get<B2ReplicationRule>(), full);
    EXPECT_EQ(full.id(), "r2");
}

TEST(B2ReplicationConfigurationCoding, MissingHalfIsLeftOut)
{
    const B2ReplicationConfiguration destinationOnly{
        std::nullopt, B2ReplicationConfiguration::Destination{{{"src-key", "dst-key"}}}};
    EXPECT_EQ(json(destinationOnly), json::parse(R"({"asReplicationDestination":
        {"sourceToDestinationKeyMapping": {"src-key": "dst-key"}}})"));
    EXPECT_EQ(json(B2ReplicationConfiguration{}), json::object());
    EXPECT_EQ(json(sourceWith({})), json::parse(R"({"asReplicationSource":
        {"replicationRules": [], "sourceApplicationKeyId": "source-key"}})"));
}

TEST(B2ReplicationConfigurationQueries, SourceDestinationAndRules)
{
    const auto configured = B2BucketReplication::configured(sourceWith({rule("r1")}));
    EXPECT_TRUE(configured.isSource());
    EXPECT_FALSE(configured.isDestination());
    EXPECT_FALSE(B2BucketReplication::unknown().isSource());
    EXPECT_TRUE(B2BucketReplication::unconfigured().isReadable());
    EXPECT_TRUE(B2ReplicationConfiguration{}.sourceRules().empty());
    EXPECT_NE(B2BucketReplication::unknown(), B2BucketReplication::unconfigured());
    EXPECT_EQ(std::hash<B2BucketReplication>{}(configured),
              std::hash<B2BucketReplication>{}(B2BucketReplication::configured(sourceWith({rule("r1")}))));
}

TEST(B2ReplicationConfigurationSummary, Lines)
{
    auto both = sourceWith({rule("r1", "", false)});
    both.asReplicationDestination = B2ReplicationConfiguration::Destination{{{"a", "b"}, {"c", "d"}}};

    struct Case {
        const char* name;
        B2ReplicationConfiguration configuration;
        std::optional<std::string> destinationName;
        const char* summary;
    };
    const Case cases[] = {
        {"three rules, named destination", sourceWith({rule("r1", "logs/"), rule("r2"), rule("r3")}), "backup",
         "Source: Everything under logs/ is copied to backup. Rule “r1”. 2 more rules on this bucket."},
        {"two rules, destination by ID", sourceWith({rule("r1", "", true), rule("r2")}), std::nullopt,
         "Source: Everything here is copied to dest-bucket-id. Rule “r1”. 1 more rule on this bucket."},
        {"empty rule list", sourceWith({}), std::nullopt, "No replication is set up."},
        {"nothing at all", B2ReplicationConfiguration{}, std::nullopt, "No replication is set up."},
        {"destination with one key",
         B2ReplicationConfiguration{std::nullopt, B2ReplicationConfiguration::Destination{{{"a", "b"}}}},
         std::nullopt, "Destination: it accepts files from 1 source key."},
        {"destination with no keys",
         B2ReplicationConfiguration{std::nullopt, B2ReplicationConfiguration::Destination{}}, std::nullopt,
         "No replication is set up."},
        {"both halves, rule turned off", both, "mirror",
         "Source: Everything here is copied to mirror. Rule “r1”, currently turned off. "
         "Destination: it accepts files from 2 source keys."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.configuration.summary(c.destinationName), c.summary) << c.name;
}
