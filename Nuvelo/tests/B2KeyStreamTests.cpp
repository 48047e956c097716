/*
 * Tests allKeys, the stream that walks every page of b2_list_keys. Each test queues page answers
 * on a fake transport, then drains or partly reads the stream and checks the key IDs yielded and
 * the requests sent. Each page's nextApplicationKeyId becomes the next request's
 * startApplicationKeyId, and a page without one ends the walk. Other tests cover a consumer that
 * stops early, a token renewed between pages, and a page that fails after earlier keys were
 * yielded.
 */
#include <string>
#include <vector>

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

json keyJSON(const std::string& id)
{
    return {{"applicationKeyId", id}, {"keyName", "key-" + id}, {"accountId", "acct0001"},
            {"capabilities", {"listFiles"}}};
}

// Builds one page answer. Leaving next unset omits "nextApplicationKeyId", which marks the last
// page.
json page(const std::vector<std::string>& ids, std::optional<std::string> next)
{
    json keys = json::array();
    for (const auto& id : ids)
        keys.push_back(keyJSON(id));
    json answer = {{"keys", keys}};
    if (next)
        answer["nextApplicationKeyId"] = *next;
    return answer;
}

// Reduces keys to their IDs so a whole stream compares as one vector.
std::vector<std::string> idsOf(const std::vector<B2ApplicationKey>& keys)
{
    std::vector<std::string> ids;
    for (const auto& key : keys)
        ids.push_back(key.applicationKeyID);
    return ids;
}

} // namespace

TEST(B2KeyStream, FollowsEveryPageInOrderIncludingEmptyOnes)
{
    TestClient t;
    t.authorizes();
    t.transport->enqueue("b2_list_keys", FakeReply::json(200, page({"K1", "K2"}, "K3")));
    // An empty page that still has a cursor: the stream must ask again and not take zero keys as
    // the end.
    t.transport->enqueue("b2_list_keys", FakeReply::json(200, page({}, "K4")));
    t.transport->enqueue("b2_list_keys", FakeReply::json(200, page({"K4"}, std::nullopt)));

    auto stream = t.client->allKeys(100);
    EXPECT_EQ(idsOf(stream.collect()), (std::vector<std::string>{"K1", "K2", "K4"}));

    const auto sent = t.transport->requests("b2_list_keys");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].jsonBody(), json::parse(R"({"accountId": "acct0001", "maxKeyCount": 100})"));
    EXPECT_EQ(sent[1].jsonBody(),
              json::parse(R"({"accountId": "acct0001", "maxKeyCount": 100, "startApplicationKeyId": "K3"})"));
    // The third request starts at K4, the cursor the empty page carried.
    EXPECT_EQ(sent[2].jsonBody()["startApplicationKeyId"], "K4");
}

TEST(B2KeyStream, LastPageFirstMakesOneRequest)
{
    TestClient t;
    t.authorizes();
    t.transport->enqueue("b2_list_keys", FakeReply::json(200, page({"K1"}, std::nullopt)));
    auto stream = t.client->allKeys(100);
    EXPECT_EQ(idsOf(stream.collect()), std::vector<std::string>{"K1"});
    // The first page has no cursor, so no second request is sent.
    EXPECT_EQ(t.transport->count("b2_list_keys"), 1u);
}

TEST(B2KeyStream, ConsumerThatStopsEndsTheProducerWithoutAnError)
{
    TestClient t;
    t.authorizes();
    std::vector<std::string> hundred;
    for (int i = 0; i < 100; ++i)
        hundred.push_back("K" + std::to_string(i));
    // One full page of 100 keys with a cursor. Every later page request hangs.
    t.transport->enqueue("b2_list_keys", FakeReply::json(200, page(hundred, "K100")));
    t.transport->setDefault("b2_list_keys", FakeReply::hang());
    {
        auto stream = t.client->allKeys(100);
        const auto first = stream.next();
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->applicationKeyID, "K0");
        stream.stop(); // a page request in flight is aborted, not waited out
        // At most the first page plus one page request sent ahead.
        EXPECT_LE(t.transport->count("b2_list_keys"), 2u);
        // What was already fetched stays readable; then the stream simply ends.
        std::size_t rest = 0;
        EXPECT_NO_THROW(while (stream.next()) ++rest);
        // After the stop, the 99 keys that follow K0 on the fetched page are still yielded, then
        // next returns nothing.
        EXPECT_EQ(rest, 99u);
    }
    // Destroying the stream sends no further requests.
    EXPECT_LE(t.transport->count("b2_list_keys"), 2u);
}

TEST(B2KeyStream, ExpiredTokenBetweenPagesIsRenewed)
{
    TestClient t;
    t.authorizes();
    t.transport->enqueue("b2_list_keys", FakeReply::json(200, page({"K1"}, "K2")));
    // An expired_auth_token 401 between pages: the client reauthorizes and asks for the same page
    // again, so K2 is not lost.
    t.transport->enqueue("b2_list_keys", FakeReply::b2Error(401, "expired_auth_token", "expired"));
    t.transport->enqueue("b2_list_keys", FakeReply::json(200, page({"K2"}, std::nullopt)));
    auto stream = t.client->allKeys(1);
    EXPECT_EQ(idsOf(stream.collect()), (std::vector<std::string>{"K1", "K2"}));
    // One authorization from authorizes() and one renewal.
    EXPECT_EQ(t.transport->count("b2_authorize_account"), 2u);
}

TEST(B2KeyStream, FailingPageEndsTheStreamAfterTheKeysBeforeIt)
{
    TestClient t;
    t.authorizes();
    t.transport->enqueue("b2_list_keys", FakeReply::json(200, page({"K1", "K2"}, "K3")));
    // A 401 with a different code is not renewed. It is thrown from next once K1 and K2 have been
    // yielded.
    t.transport->enqueue("b2_list_keys", FakeReply::b2Error(401, "unauthorized", "listKeys needed"));
    auto stream = t.client->allKeys(2);
    EXPECT_EQ(stream.next()->applicationKeyID, "K1");
    EXPECT_EQ(stream.next()->applicationKeyID, "K2");
    try {
        stream.next();
        ADD_FAILURE() << "no error";
    } catch (const B2Error& error) {
        ASSERT_EQ(error.kind(), B2Error::Kind::api);
        EXPECT_EQ(error.apiError()->code, "unauthorized");
    }
}
