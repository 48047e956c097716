#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Nuvelo/account/B2AccountTypes.h"
#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/testsupport/FakeSleeper.h"
#include "Nuvelo/testsupport/FakeTransport.h"

using namespace nuvelo;
using namespace nuvelo::testsupport;
using nlohmann::json;

TEST(B2ReplicationUpdate, BothHalvesAlwaysTravelAMissingOneAsNull)
{
    const B2ReplicationConfiguration::Source source{
        {B2ReplicationRule{"paused-rule", "dst-bucket", "", std::nullopt, false, std::nullopt},
         B2ReplicationRule{"ranked", "dst-bucket", "logs/", true, std::nullopt, 3}},
        "src-key"};
    const B2ReplicationConfiguration::Destination destination{{{"src-key", "dst-key"}}};

    struct Case {
        const char* name;
        std::function<B2Bucket(B2Client&)> call;
        const char* body;
    };
    const Case cases[] = {
        {"source only, no guard", [&](B2Client& c) { return c.updateReplication("bkt1", source, std::nullopt); },
         R"({"accountId": "acct0001", "bucketId": "bkt1", "replicationConfiguration": {
               "asReplicationSource": {"sourceApplicationKeyId": "src-key", "replicationRules": [
                 {"replicationRuleName": "paused-rule", "destinationBucketId": "dst-bucket", "fileNamePrefix": "",
                  "isEnabled": false},
                 {"replicationRuleName": "ranked", "destinationBucketId": "dst-bucket", "fileNamePrefix": "logs/",
                  "includeExistingFiles": true, "priority": 3}]},
               "asReplicationDestination": null}})"},
        {"destination only", [&](B2Client& c) { return c.updateReplication("bkt1", std::nullopt, destination); },
         R"({"accountId": "acct0001", "bucketId": "bkt1", "replicationConfiguration": {
               "asReplicationSource": null,
               "asReplicationDestination": {"sourceToDestinationKeyMapping": {"src-key": "dst-key"}}}})"},
        {"source with no rules is not null",
         [&](B2Client& c) {
             return c.updateReplication("bkt1", B2ReplicationConfiguration::Source{{}, "src-key"}, destination, 5);
         },
         R"({"accountId": "acct0001", "bucketId": "bkt1", "ifRevisionIs": 5, "replicationConfiguration": {
               "asReplicationSource": {"replicationRules": [], "sourceApplicationKeyId": "src-key"},
               "asReplicationDestination": {"sourceToDestinationKeyMapping": {"src-key": "dst-key"}}}})"},
        {"neither half", [](B2Client& c) { return c.updateReplication("bkt1", std::nullopt, std::nullopt); },
         R"({"accountId": "acct0001", "bucketId": "bkt1", "replicationConfiguration": {
               "asReplicationSource": null, "asReplicationDestination": null}})"},
        {"clear with guard 0", [](B2Client& c) { return c.clearReplication("bkt1", 0); },
         R"({"accountId": "acct0001", "bucketId": "bkt1", "ifRevisionIs": 0, "replicationConfiguration": {
               "asReplicationSource": null, "asReplicationDestination": null}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestClient t;
        t.authorizes();
        t.transport->enqueue("b2_update_bucket",
                             FakeReply::json(200, {{"accountId", "acct0001"}, {"bucketId", "bkt1"},
                                                   {"bucketName", "photos"}, {"bucketType", "allPrivate"}}));
        EXPECT_EQ(c.call(*t.client).bucketName, "photos");
        const auto sent = t.transport->requests("b2_update_bucket");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].request.url, "https://api000.example.test/b2api/v4/b2_update_bucket");
        EXPECT_EQ(sent[0].jsonBody(), json::parse(c.body));
    }
}
