/*
 * Checks the requests the client sends to create, update and delete a bucket, and how it decodes
 * the bucket each reply carries. Each check builds a TestClient with a scripted authorization and
 * queues one reply for the operation under test. It then runs the call and compares the recorded
 * request's URL and parsed body with an expected JSON text. sendOne holds these shared steps, so
 * each table row only states the call and the body it must produce. The later tests cover a reply
 * missing a bucket member, an API refusal passed through as an error, and a refused authorization
 * that stops the call before anything is sent.
 */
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

namespace {

// Builds a reply body shaped as a bucket. The revision argument lets a test tell replies apart, as
// the delete test does with 9. Its accountId is the same one the authorization puts into requests.
json bucketAnswer(std::int64_t revision = 1)
{
    return {{"accountId", "acct0001"}, {"bucketId", "bkt1"},     {"bucketName", "photos"},
            {"bucketType", "allPrivate"}, {"revision", revision}, {"options", {"s3"}}};
}

// URL and parsed JSON body of the single request that one operation sent.
struct Sent {
    std::string url;
    json body;
};

// Runs one operation against a fake that answers with a bucket, and returns what went out.
Sent sendOne(const std::string& operation, const std::function<B2Bucket(B2Client&)>& call)
{
    // A fresh client for each call keeps requests recorded for earlier rows out of the count
    // below.
    TestClient t;
    // This only scripts the authorization reply; the exchange happens when the call first needs a
    // token.
    t.authorizes();
    t.transport->enqueue(operation, FakeReply::json(200, bucketAnswer()));
    const B2Bucket bucket = call(*t.client);
    // The reply's bucketId is bkt1, so this confirms the reply was decoded into the returned
    // bucket.
    EXPECT_EQ(bucket.bucketID, "bkt1");
    const auto sent = t.transport->requests(operation);
    EXPECT_EQ(sent.size(), 1u);
    // Returning an empty Sent avoids indexing an empty vector; the caller's URL and body checks
    // then fail on their own.
    if (sent.empty())
        return {};
    EXPECT_EQ(sent[0].request.method, "POST");
    // The token from the scripted authorization is sent as it is, with no scheme prefix.
    EXPECT_EQ(sent[0].header("Authorization"), std::string("token-1"));
    return {sent[0].request.url, sent[0].jsonBody()};
}

// A CORS rule with one unset optional member and one empty list. The expected update body shows
// that the unset member is left out and the empty list is sent as [].
B2CORSRule corsRule()
{
    return B2CORSRule{"downloads", {"*"}, {B2CORSOperation::s3_get}, std::nullopt, std::vector<std::string>{}, 60};
}

} // namespace

// createBucket leaves out an empty info map, an empty rule list and a false lock flag, and sends
// only members with content.
TEST(B2BucketOperations, CreateLeavesEmptyMembersOut)
{
    struct Case {
        const char* name;
        std::function<B2Bucket(B2Client&)> call;
        const char* body;
    };
    // Each row holds a name, the createBucket call (name, type, info, lifecycle rules, lock flag)
    // and the exact body expected. A B2BucketType built from plain text is sent as that text.
    // accountId is never passed in, so it comes from the authorization.
    const Case cases[] = {
        {"bare", [](B2Client& c) { return c.createBucket("photos", B2BucketType::allPrivate, {}, {}, false); },
         R"({"accountId": "acct0001", "bucketName": "photos", "bucketType": "allPrivate"})"},
        {"locked, future type",
         [](B2Client& c) { return c.createBucket("photos", B2BucketType("snapshotPlus"), {}, {}, true); },
         R"({"accountId": "acct0001", "bucketName": "photos", "bucketType": "snapshotPlus", "fileLockEnabled": true})"},
        {"with info and rules",
         [](B2Client& c) {
             // The third member of B2LifecycleRule is daysFromHidingToDeleting. The two unset
             // members are left out, so only 1 is sent for the tmp/ prefix.
             return c.createBucket("photos", B2BucketType::allPublic, {{"owner", "ana"}},
                                   {B2LifecycleRule{"tmp/", std::nullopt, 1, std::nullopt}}, false);
         },
         R"({"accountId": "acct0001", "bucketName": "photos", "bucketType": "allPublic",
             "bucketInfo": {"owner": "ana"},
             "lifecycleRules": [{"fileNamePrefix": "tmp/", "daysFromHidingToDeleting": 1}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Bodies are compared as parsed JSON, so member order and spacing in the expected text do
        // not matter.
        const Sent sent = sendOne("b2_create_bucket", c.call);
        EXPECT_EQ(sent.url, "https://api000.example.test/b2api/v4/b2_create_bucket");
        EXPECT_EQ(sent.body, json::parse(c.body));
    }
}

// Unlike create, update sends every member that is set, even when it is empty, false or zero; only
// unset optionals are left out.
TEST(B2BucketOperations, UpdateSendsEveryGivenMemberEvenEmpty)
{
    struct Case {
        const char* name;
        B2BucketUpdate update;
        const char* body;
    };
    // One update with every member set, checked against the full body in the last row.
    B2BucketUpdate everything;
    everything.bucketType = B2BucketType::allPublic;
    everything.bucketInfo = std::map<std::string, std::string>{{"a", "b"}};
    everything.lifecycleRules = std::vector<B2LifecycleRule>{{"logs/", 30, std::nullopt, std::nullopt}};
    everything.corsRules = std::vector<B2CORSRule>{corsRule()};
    everything.fileLockEnabled = true;
    everything.defaultRetention =
        B2RetentionUpdate(B2DefaultRetention::Mode::governance, 7, B2DefaultRetention::Unit::days);
    // sseB2 encodes to both a mode and the AES256 algorithm, as the last row's body shows.
    everything.defaultServerSideEncryption = B2EncryptionUpdate::sseB2;
    // The source side is unset and the destination has one key mapping, so only
    // asReplicationDestination appears in the body.
    everything.replicationConfiguration = B2ReplicationConfiguration{
        std::nullopt, B2ReplicationConfiguration::Destination{{{"src", "dst"}}}};
    everything.ifRevisionIs = 12;

    // Members in B2BucketUpdate braces run in this order: type, info, lifecycle rules, CORS rules,
    // lock flag, retention, encryption, replication and revision guard. An ifRevisionIs of 0 is
    // still sent, so 0 counts as a value and not as unset. Clearing with none writes a null mode.
    const Case cases[] = {
        {"only the bucket ID", {}, R"({"accountId": "acct0001", "bucketId": "bkt1"})"},
        {"empty lists and map, false lock, guard 0",
         B2BucketUpdate{std::nullopt, std::map<std::string, std::string>{}, std::vector<B2LifecycleRule>{},
                        std::vector<B2CORSRule>{}, false, std::nullopt, std::nullopt, std::nullopt, 0},
         R"({"accountId": "acct0001", "bucketId": "bkt1", "bucketInfo": {}, "lifecycleRules": [],
             "corsRules": [], "fileLockEnabled": false, "ifRevisionIs": 0})"},
        {"clearing retention and encryption",
         B2BucketUpdate{std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, B2RetentionUpdate::none,
                        B2EncryptionUpdate::none, std::nullopt, std::nullopt},
         R"({"accountId": "acct0001", "bucketId": "bkt1", "defaultRetention": {"mode": null},
             "defaultServerSideEncryption": {"mode": null}})"},
        {"everything", everything,
         R"({"accountId": "acct0001", "bucketId": "bkt1", "bucketType": "allPublic", "bucketInfo": {"a": "b"},
             "lifecycleRules": [{"fileNamePrefix": "logs/", "daysFromUploadingToHiding": 30}],
             "corsRules": [{"corsRuleName": "downloads", "allowedOrigins": ["*"], "allowedOperations": ["s3_get"],
                            "exposeHeaders": [], "maxAgeSeconds": 60}],
             "fileLockEnabled": true,
             "defaultRetention": {"mode": "governance", "period": {"duration": 7, "unit": "days"}},
             "defaultServerSideEncryption": {"mode": "SSE-B2", "algorithm": "AES256"},
             "replicationConfiguration": {"asReplicationDestination": {"sourceToDestinationKeyMapping": {"src": "dst"}}},
             "ifRevisionIs": 12})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The lambda captures the row by reference. That holds because it runs inside sendOne,
        // before the row goes out of scope.
        const Sent sent = sendOne("b2_update_bucket", [&](B2Client& client) { return client.updateBucket("bkt1", c.update); });
        EXPECT_EQ(sent.url, "https://api000.example.test/b2api/v4/b2_update_bucket");
        EXPECT_EQ(sent.body, json::parse(c.body));
    }
}

// deleteBucket returns the decoded reply, so members that only the server sent back, such as
// bucketInfo, reach the caller.
TEST(B2BucketOperations, DeleteReturnsTheBucketAsSentBack)
{
    TestClient t;
    t.authorizes();
    json answer = bucketAnswer(9);
    answer["bucketInfo"] = {{"owner", "ana"}};
    t.transport->enqueue("b2_delete_bucket", FakeReply::json(200, answer));
    const B2Bucket deleted = t.client->deleteBucket("bkt1");
    // Comparing with the same reply decoded on its own shows that nothing is rebuilt from the
    // call's arguments.
    EXPECT_EQ(deleted, answer.get<B2Bucket>());
    // Delete sends only the account ID and the bucket ID.
    EXPECT_EQ(t.transport->requests("b2_delete_bucket").at(0).jsonBody(),
              json::parse(R"({"accountId": "acct0001", "bucketId": "bkt1"})"));
}

// For each bucket operation, a reply without bucketName makes the call throw invalidResponse
// instead of returning a partial bucket.
TEST(B2BucketOperations, AnswerThatIsNotABucketIsAnInvalidResponse)
{
    // clearReplication has no operation of its own; it is expected to go out as b2_update_bucket.
    const std::pair<std::string, std::function<B2Bucket(B2Client&)>> operations[] = {
        {"b2_create_bucket", [](B2Client& c) { return c.createBucket("photos", B2BucketType::allPrivate, {}, {}, false); }},
        {"b2_update_bucket", [](B2Client& c) { return c.updateBucket("bkt1", {}); }},
        {"b2_delete_bucket", [](B2Client& c) { return c.deleteBucket("bkt1"); }},
        {"b2_update_bucket", [](B2Client& c) { return c.clearReplication("bkt1"); }},
    };
    for (const auto& [operation, call] : operations) {
        SCOPED_TRACE(operation);
        TestClient t;
        t.authorizes();
        json answer = bucketAnswer();
        // One required member is removed, and the error text must name it.
        answer.erase("bucketName");
        t.transport->enqueue(operation, FakeReply::json(200, answer));
        try {
            call(*t.client);
            // Reached only when the call returned normally.
            ADD_FAILURE() << "no error";
        } catch (const B2Error& error) {
            EXPECT_EQ(error.kind(), B2Error::Kind::invalidResponse);
            // The text starts with the operation name and a colon, so a reader can tell which call
            // failed.
            EXPECT_TRUE(error.text().starts_with(operation + ": ")) << error.text();
            EXPECT_NE(error.text().find("bucketName"), std::string::npos) << error.text();
        }
    }
}

// An API refusal reaches the caller as a B2Error of kind api, with the status and code kept.
TEST(B2BucketOperations, RefusalsPassThroughAndAFailedAuthorizationSendsNothing)
{
    TestClient t;
    t.authorizes();
    // A 409 reply carrying a B2 error body.
    t.transport->enqueue("b2_update_bucket", FakeReply::b2Error(409, "conflict", "revision mismatch"));
    B2BucketUpdate update;
    update.ifRevisionIs = 3;
    try {
        t.client->updateBucket("bkt1", update);
        ADD_FAILURE() << "no error";
    } catch (const B2Error& error) {
        // ASSERT stops here when the kind differs, so apiError() is dereferenced only for api
        // errors.
        ASSERT_EQ(error.kind(), B2Error::Kind::api);
        EXPECT_EQ(error.apiError()->status, 409);
        EXPECT_EQ(error.apiError()->code, "conflict");
    }

    // A separate client whose authorization is refused; deleteBucket must fail before its own
    // request goes out.
    TestClient refused;
    refused.transport->enqueue("b2_authorize_account", FakeReply::b2Error(401, "unauthorized", "bad key"));
    EXPECT_THROW(refused.client->deleteBucket("bkt1"), B2Error);
    // The refused authorization stops the call before any delete request is sent.
    EXPECT_EQ(refused.transport->count("b2_delete_bucket"), 0u);
}
