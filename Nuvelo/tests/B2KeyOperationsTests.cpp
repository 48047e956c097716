/*
 * Tests the client's application-key operations (create, list one page and delete) against a fake
 * transport. Each test authorizes a TestClient and queues canned JSON answers under an operation
 * name. It then calls the client and checks two things: the decoded result, and the request the
 * transport recorded (its URL and its JSON body). The create cases also check which API version
 * the URL uses and whether the body carries "bucketId" or "bucketIds". Other checks keep a created
 * key's secret out of the log and the description, and expect malformed or error answers to come
 * back as a B2Error of the expected kind.
 */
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

// Builds one key the way the server answers it, with the name derived from the ID ("K1" gives
// "key-K1"). It has no "applicationKey" member, so on its own it is not a valid create answer.
json keyJSON(const std::string& id)
{
    return {{"applicationKeyId", id}, {"keyName", "key-" + id}, {"accountId", "acct0001"},
            {"capabilities", {"listFiles"}}};
}

// A create answer is a key plus its secret. The second half of CreatedSecretNeverReachesTheLog
// relies on a create answer without "applicationKey" being rejected.
json createdJSON()
{
    json key = keyJSON("K1");
    key["applicationKey"] = "K1-SECRET-value";
    return key;
}

} // namespace

TEST(B2KeyOperations, CreateChoosesVersionAndBucketMember)
{
    // Named capabilities mixed with free-form ones built from strings, one of which starts with an
    // upper-case letter, so the sort order of the sent names can be checked.
    const std::unordered_set<B2Capability> capabilities{
        B2Capability::readBuckets, B2Capability::listBuckets, B2Capability::listAllBucketNames,
        B2Capability::readBucketCors, B2Capability("zeta-new"), B2Capability("Upper")};
    // One create call: its inputs, the API version expected in the URL, and the exact JSON body
    // expected.
    struct Case {
        const char* name;
        std::unordered_set<B2Capability> capabilities;
        std::vector<std::string> bucketIDs;
        std::optional<std::string> namePrefix;
        std::optional<std::int64_t> validDuration;
        const char* version;
        const char* body;
    };
    // No bucket or one bucket decides the member: none gives v4 with no bucket member, one gives
    // v3 with a single "bucketId", two give v4 with "bucketIds" in the caller's order.
    // Capabilities are sent sorted, and "Upper" sorts before the lower-case names. An empty
    // namePrefix is still sent, and std::nullopt members are left out.
    const Case cases[] = {
        {"no capabilities, no buckets", {}, {}, std::nullopt, std::nullopt, "v4",
         R"({"accountId": "acct0001", "capabilities": [], "keyName": "my key"})"},
        {"sorted names, one bucket", capabilities, {"b1"}, std::nullopt, std::nullopt, "v3",
         R"({"accountId": "acct0001", "keyName": "my key", "bucketId": "b1",
             "capabilities": ["Upper", "listAllBucketNames", "listBuckets", "readBucketCors", "readBuckets", "zeta-new"]})"},
        {"two buckets in the caller's order", {B2Capability::listFiles}, {"b9", "b1"}, "", 3600, "v4",
         R"({"accountId": "acct0001", "keyName": "my key", "capabilities": ["listFiles"], "bucketIds": ["b9", "b1"],
             "namePrefix": "", "validDurationInSeconds": 3600})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh client for each case, so each transport records only that case's create request.
        TestClient t;
        t.authorizes();
        t.transport->enqueue("b2_create_key", FakeReply::json(200, createdJSON()));
        const auto created = t.client->createKey("my key", c.capabilities, c.bucketIDs, c.namePrefix, c.validDuration);
        EXPECT_EQ(created.applicationKey, "K1-SECRET-value");
        EXPECT_EQ(created.key.applicationKeyID, "K1");
        const auto sent = t.transport->requests("b2_create_key");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].request.url, std::string("https://api000.example.test/b2api/") + c.version + "/b2_create_key");
        // Compared as parsed JSON, so the order of members in the sent body does not matter.
        EXPECT_EQ(sent[0].jsonBody(), json::parse(c.body));
    }
}

TEST(B2KeyOperations, CreatedSecretNeverReachesTheLog)
{
    TestClient t;
    t.authorizes();
    t.transport->enqueue("b2_create_key", FakeReply::json(200, createdJSON()));
    const auto created = t.client->createKey("my key", {B2Capability::listFiles}, {});
    // The log must hold events, so the absence check below cannot pass just because nothing was
    // logged.
    EXPECT_FALSE(t.log->events().empty());
    EXPECT_EQ(t.log->allText().find("K1-SECRET-value"), std::string::npos);
    // The description is text a caller may print, so it must not carry the secret either.
    EXPECT_EQ(created.description().find("K1-SECRET-value"), std::string::npos);

    // An answer without the secret is not a created key.
    t.transport->enqueue("b2_create_key", FakeReply::json(200, keyJSON("K2")));
    try {
        // The same client gets keyJSON("K2"), which has no applicationKey.
        t.client->createKey("my key", {}, {});
        ADD_FAILURE() << "no error";
    } catch (const B2Error& error) {
        EXPECT_EQ(error.kind(), B2Error::Kind::invalidResponse);
        // The error text starts with the operation name, which tells which call failed.
        EXPECT_TRUE(error.text().starts_with("b2_create_key: ")) << error.text();
    }
}

TEST(B2KeyOperations, ListOnePage)
{
    TestClient t;
    t.authorizes();
    // The first page names K3 as the next key ID. The second answer has no nextApplicationKeyId at
    // all.
    t.transport->enqueue("b2_list_keys",
                         FakeReply::json(200, {{"keys", {keyJSON("K1"), keyJSON("K2")}}, {"nextApplicationKeyId", "K3"}}));
    t.transport->enqueue("b2_list_keys", FakeReply::json(200, {{"keys", json::array()}}));

    const B2KeysPage first = t.client->listKeys(1000);
    ASSERT_EQ(first.keys.size(), 2u);
    EXPECT_EQ(first.keys[1].applicationKeyID, "K2");
    EXPECT_EQ(first.nextApplicationKeyID, "K3");
    // Resumes at K3 with a page size of 2, and both must appear in the body.
    const B2KeysPage second = t.client->listKeys(2, std::string("K3"));
    EXPECT_TRUE(second.keys.empty());
    // An answer without the cursor decodes to std::nullopt, which marks the last page.
    EXPECT_EQ(second.nextApplicationKeyID, std::nullopt);

    const auto sent = t.transport->requests("b2_list_keys");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].request.url, "https://api000.example.test/b2api/v4/b2_list_keys");
    // Without a start ID the body has no startApplicationKeyId. accountId comes from the
    // authorization.
    EXPECT_EQ(sent[0].jsonBody(), json::parse(R"({"accountId": "acct0001", "maxKeyCount": 1000})"));
    EXPECT_EQ(sent[1].jsonBody(),
              json::parse(R"({"accountId": "acct0001", "maxKeyCount": 2, "startApplicationKeyId": "K3"})"));
}

TEST(B2KeyOperations, ListAnswerWithoutKeysIsAnInvalidResponse)
{
    TestClient t;
    t.authorizes();
    // A null cursor alone: the missing "keys" member is the error, and its exact text is checked.
    t.transport->enqueue("b2_list_keys", FakeReply::json(200, {{"nextApplicationKeyId", nullptr}}));
    try {
        t.client->listKeys(1000);
        ADD_FAILURE() << "no error";
    } catch (const B2Error& error) {
        EXPECT_EQ(error.kind(), B2Error::Kind::invalidResponse);
        EXPECT_EQ(error.text(), "b2_list_keys: member \"keys\" is missing");
    }
}

TEST(B2KeyOperations, DeleteSendsOnlyTheKeyID)
{
    TestClient t;
    t.authorizes();
    t.transport->enqueue("b2_delete_key", FakeReply::json(200, keyJSON("K7")));
    const B2ApplicationKey deleted = t.client->deleteKey("K7");
    // The client's result must equal a direct decode of the same JSON.
    EXPECT_EQ(deleted, keyJSON("K7").get<B2ApplicationKey>());
    const auto sent = t.transport->requests("b2_delete_key");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].request.url, "https://api000.example.test/b2api/v4/b2_delete_key");
    // Unlike create and list, delete sends no accountId.
    EXPECT_EQ(sent[0].jsonBody(), json::parse(R"({"applicationKeyId": "K7"})"));

    // An error answer with a 400 status, a code and a message. It surfaces as Kind::api, with the
    // code kept in apiError().
    t.transport->enqueue("b2_delete_key", FakeReply::b2Error(400, "bad_request", "no such key"));
    try {
        t.client->deleteKey("K8");
        ADD_FAILURE() << "no error";
    } catch (const B2Error& error) {
        // ASSERT stops the test before apiError() is dereferenced if the kind differs.
        ASSERT_EQ(error.kind(), B2Error::Kind::api);
        EXPECT_EQ(error.apiError()->code, "bad_request");
    }
}
