/*
 * Checks the client's account authorization, bucket listing, secret handling and upload URL pools
 * against a scripted transport. Each test builds a TestClient, queues or sets default replies for
 * each operation name, and drives the client. It then inspects the recorded requests, the log and
 * any B2Error thrown. The threaded tests hold a reply behind a FakeGate and wait on the
 * transport's request count or the client's waiter count, so several callers are known to be
 * inside one exchange before it completes. A default error reply for any later exchange turns an
 * extra exchange into a visible failure.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Nuvelo/account/B2Bucket.h"
#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/files/B2FileVersion.h"
#include "Nuvelo/testsupport/FakeSleeper.h"
#include "Nuvelo/testsupport/FakeTransport.h"

using namespace nuvelo;
using namespace nuvelo::testsupport;
using nlohmann::json;

namespace {

// Minimal bucket entry for a list reply; the tests vary only the ID and the name.
json bucketJSON(const std::string& id, const std::string& name)
{
    return {{"accountId", "acct0001"}, {"bucketId", id}, {"bucketName", name}, {"bucketType", "allPrivate"}};
}

// Wraps bucket entries in the shape of a list reply.
json bucketsAnswer(const std::vector<json>& buckets)
{
    return {{"buckets", json(buckets)}};
}

} // namespace

// Scripting the reply sends nothing; the exchange waits until something asks for the
// authorization.
TEST(B2ClientAuthorization, FreshClientHasNothingAndSendsNothing)
{
    TestClient t;
    t.authorizes();
    EXPECT_EQ(t.client->currentAuthorization(), std::nullopt);
    EXPECT_EQ(t.transport->count(), 0u);
}

TEST(B2ClientAuthorization, AuthorizeAccountRequestShape)
{
    // The credentials are given explicitly so the Basic header below can be checked against them.
    TestClient t{B2Credentials{"Aladdin", "open sesame"}};
    t.authorizes();
    const B2Authorization a = t.client->authorization();
    EXPECT_EQ(a.authorizationToken, "token-1");
    const auto sent = t.transport->requests("b2_authorize_account");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].request.method, "GET");
    EXPECT_EQ(sent[0].request.url, "https://api.backblazeb2.com/b2api/v4/b2_authorize_account");
    // The expected Basic header for these credentials; any change in how the two values are joined
    // or encoded breaks this check.
    EXPECT_EQ(sent[0].header("Authorization"), std::string("Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="));
    EXPECT_TRUE(sent[0].request.body.empty());
    EXPECT_EQ(sent[0].request.timeoutSeconds, 60.0);
    EXPECT_EQ(t.client->currentAuthorization(), a);
    // Cached from now on; and authorizing logs nothing.
    t.client->authorization();
    EXPECT_EQ(t.transport->count("b2_authorize_account"), 1u);
    EXPECT_TRUE(t.log->events().empty());
}

// An override base URL is accepted over https for any host, and over plain http only when the host
// is exactly a loopback name or address. Any other URL makes create throw B2Error.
TEST(B2ClientAuthorization, OverrideURLMustBeSafe)
{
    auto transport = std::make_shared<FakeTransport>();
    auto make = [&](const std::string& url) {
        return B2Client::create({"k", "s"}, transport, {}, std::make_shared<FakeSleeper>(), fixedJitter(0),
                                std::make_shared<B2NullLogSink>(), url);
    };
    EXPECT_NO_THROW(make("http://127.0.0.1:8080"));
    EXPECT_NO_THROW(make("http://localhost:9"));
    EXPECT_NO_THROW(make("http://[::1]:9"));
    EXPECT_NO_THROW(make("https://b2.example.com"));
    EXPECT_THROW(make("http://b2.example.com"), B2Error);
    // A loopback address that only begins a longer host name is rejected.
    EXPECT_THROW(make("http://127.0.0.1.evil.com"), B2Error);
    EXPECT_THROW(make("ftp://127.0.0.1"), B2Error);

    // With a trailing slash, the base URL is still joined to the API path with a single slash.
    auto client = make("http://127.0.0.1:8080/");
    // setDefault answers every authorize request, not only the next one.
    transport->setDefault("b2_authorize_account", FakeReply::json(200, fakeAuthorizationJSON()));
    client->authorization();
    EXPECT_EQ(transport->requests()[0].request.url, "http://127.0.0.1:8080/b2api/v4/b2_authorize_account");
}

// Eight callers asking at once share one authorize exchange, and all of them get its token.
TEST(B2ClientAuthorization, ConcurrentCallersShareOneExchange)
{
    TestClient t;
    auto gate = std::make_shared<FakeGate>();
    t.transport->enqueue("b2_authorize_account", FakeReply::json(200, fakeAuthorizationJSON()).waitingFor(gate));
    // Any second exchange would receive this 500 and fail its caller, so the token checks below
    // would catch it.
    t.transport->setDefault("b2_authorize_account", FakeReply::b2Error(500, "second_call", "must not happen"));

    constexpr int callers = 8;
    std::vector<std::string> tokens(callers);
    std::vector<std::thread> threads;
    threads.emplace_back([&] { tokens[0] = t.client->authorization().authorizationToken; });
    // The first caller's request has reached the transport and is held at the gate before the
    // other callers start.
    ASSERT_TRUE(t.transport->waitForRequests(1));
    for (int i = 1; i < callers; ++i)
        threads.emplace_back([&, i] { tokens[i] = t.client->authorization().authorizationToken; });
    // Every other caller is held inside the exchange in flight before it is let through.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // authorizationWaiters counts the callers blocked on the exchange in flight; the deadline
    // keeps a broken client from hanging the test.
    while (t.client->authorizationWaiters() < callers - 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(t.client->authorizationWaiters(), callers - 1);
    // Releasing the held reply lets the one exchange finish and every waiter read its result.
    gate->open();
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(t.transport->count("b2_authorize_account"), 1u);
    for (const auto& token : tokens)
        EXPECT_EQ(token, "token-1");
    EXPECT_EQ(t.client->currentAuthorization()->authorizationToken, "token-1");
}

// When the shared exchange fails, its waiters fail with it, and the failure is not kept: a later
// call starts a fresh exchange.
TEST(B2ClientAuthorization, FailedExchangeFailsEveryWaiterAndTheNextCallTriesAgain)
{
    TestClient t;
    auto gate = std::make_shared<FakeGate>();
    // The first exchange fails with 401 while held at the gate; the second queued reply succeeds.
    t.transport->enqueue("b2_authorize_account", FakeReply::b2Error(401, "unauthorized", "bad key").waitingFor(gate));
    t.transport->enqueue("b2_authorize_account", FakeReply::json(200, fakeAuthorizationJSON()));

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Counts only the refusal from the held exchange; any other error is ignored.
    auto attempt = [&] {
        try {
            t.client->authorization();
        } catch (const B2Error& e) {
            if (e.apiError() && e.apiError()->code == "unauthorized")
                ++failures;
        }
    };
    threads.emplace_back(attempt);
    ASSERT_TRUE(t.transport->waitForRequests(1));
    for (int i = 0; i < 3; ++i)
        threads.emplace_back(attempt);
    gate->open();
    for (auto& thread : threads)
        thread.join();
    // Late starters may find the failure already cleared and start the next exchange; none gets a second failure.
    EXPECT_GE(failures.load(), 1);
    // Whether a late starter or this call ran it, the second exchange yields token-1, and no third
    // exchange starts.
    EXPECT_EQ(t.client->authorization().authorizationToken, "token-1");
    EXPECT_EQ(t.transport->count("b2_authorize_account"), 2u);
}

// A reply missing the authorization members throws invalidResponse prefixed with the operation
// name. Nothing is cached, so the next call tries again. A lost connection surfaces as
// B2TransportError.
TEST(B2ClientAuthorization, AnswersThatAreNotAnAuthorization)
{
    TestClient t;
    t.transport->enqueue("b2_authorize_account", FakeReply::json(200, {{"accountId", "a"}}));
    try {
        t.client->authorization();
        FAIL();
    } catch (const B2Error& e) {
        EXPECT_EQ(e.kind(), B2Error::Kind::invalidResponse);
        EXPECT_TRUE(e.text().starts_with("b2_authorize_account: ")) << e.text();
    }
    EXPECT_EQ(t.client->currentAuthorization(), std::nullopt);

    t.transport->enqueue("b2_authorize_account", FakeReply::connectionLost());
    EXPECT_THROW(t.client->authorization(), B2TransportError);
}

// reauthorize empties the bucket's pool but keeps the pool object, then runs a new exchange; the
// next lease then fetches a fresh upload URL.
TEST(B2ClientAuthorization, ReauthorizeEmptiesPoolsAndAuthorizesAgain)
{
    TestClient t;
    t.authorizes();
    t.transport->setDefault("b2_get_upload_url",
                            FakeReply::json(200, {{"bucketId", "b1"}, {"uploadUrl", "https://pod.example.test/up"},
                                                  {"authorizationToken", "upload-token"}}));
    auto pool = t.client->uploadURLPool("b1");
    // uploadURLPool returns the same pool each time for a given bucket ID.
    EXPECT_EQ(pool, t.client->uploadURLPool("b1"));
    auto lease = pool->lease();
    EXPECT_EQ(lease.target.authorizationToken, "upload-token");
    // Giving the lease back keeps its target available for reuse.
    pool->giveBack(lease);
    EXPECT_EQ(pool->availableCount(), 1u);

    t.client->reauthorize();
    // The target that was held is dropped.
    EXPECT_EQ(pool->availableCount(), 0u);
    EXPECT_EQ(pool, t.client->uploadURLPool("b1"));
    EXPECT_EQ(t.transport->count("b2_authorize_account"), 2u);
    pool->lease();
    // The pool is empty, so this lease needs a new b2_get_upload_url request.
    EXPECT_EQ(t.transport->count("b2_get_upload_url"), 2u);
}

// A second reauthorize that arrives while an exchange is held joins that exchange instead of
// starting a third.
TEST(B2ClientAuthorization, ReauthorizeJoinsAnExchangeInProgress)
{
    TestClient t;
    FakeAuthorizationOptions second;
    second.token = "token-2";
    auto gate = std::make_shared<FakeGate>();
    t.transport->enqueue("b2_authorize_account", FakeReply::json(200, fakeAuthorizationJSON()));
    // The second exchange carries token-2 and is held at the gate.
    t.transport->enqueue("b2_authorize_account", FakeReply::json(200, fakeAuthorizationJSON(second)).waitingFor(gate));
    // A third exchange would fail with this reply.
    t.transport->setDefault("b2_authorize_account", FakeReply::b2Error(500, "third_call", ""));
    t.transport->setDefault("b2_get_upload_url",
                            FakeReply::json(200, {{"bucketId", "b1"}, {"uploadUrl", "https://pod.example.test/up"},
                                                  {"authorizationToken", "u1"}}));
    auto pool = t.client->uploadURLPool("b1");
    // The lease triggers authorization first, so the transport has now seen an authorize request
    // and a get_upload_url request.
    const auto lease = pool->lease(); // authorizes with token-1

    std::string first, joined;
    std::thread a([&] { first = t.client->reauthorize().authorizationToken; });
    ASSERT_TRUE(t.transport->waitForRequests(3)); // the second exchange is now held at the gate
    // Putting a target back gives b something to empty, which makes b's progress visible.
    pool->giveBack(lease);
    ASSERT_EQ(pool->availableCount(), 1u);
    std::thread b([&] { joined = t.client->reauthorize().authorizationToken; });
    // Once b has emptied the pool it can only go on to join the exchange that is still held.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Once the pool is empty, b has got past its emptying step.
    while (pool->availableCount() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    gate->open();
    a.join();
    b.join();
    // The caller that started the exchange and the caller that joined it both get its token, from
    // two exchanges in all.
    EXPECT_EQ(first, "token-2");
    EXPECT_EQ(joined, "token-2");
    EXPECT_EQ(t.transport->count("b2_authorize_account"), 2u);
}

// Which b2_list_buckets requests go out depends on the key's bucket restrictions and on the name
// asked for.
TEST(B2ClientBuckets, RequestShapesFollowTheKeysRestrictions)
{
    struct Case {
        // Each restriction is a bucket ID with an optional name.
        std::vector<std::pair<std::string, std::optional<std::string>>> restrictions;
        std::optional<std::string> name;
        std::vector<json> expectedRequests;
    };
    // With no restriction, one request goes out by account, and a given name adds bucketName. A
    // single restricted bucket is asked for by ID. With several restrictions and a name, one
    // request goes out by that name. With several and no name, one request goes out per ID, in
    // restriction order.
    const Case cases[] = {
        {{}, std::nullopt, {{{"accountId", "acct0001"}}}},
        {{}, std::string("photos"), {{{"accountId", "acct0001"}, {"bucketName", "photos"}}}},
        {{{"b1", std::string("one")}}, std::nullopt, {{{"accountId", "acct0001"}, {"bucketId", "b1"}}}},
        {{{"b1", std::string("one")}, {"b2", std::nullopt}},
         std::string("one"),
         {{{"accountId", "acct0001"}, {"bucketName", "one"}}}},
        {{{"b1", std::string("one")}, {"b2", std::nullopt}, {"b3", std::string("three")}},
         std::nullopt,
         {{{"accountId", "acct0001"}, {"bucketId", "b1"}},
          {{"accountId", "acct0001"}, {"bucketId", "b2"}},
          {{"accountId", "acct0001"}, {"bucketId", "b3"}}}},
    };
    for (const auto& c : cases) {
        TestClient t;
        FakeAuthorizationOptions options;
        options.buckets = c.restrictions;
        t.authorizes(options);
        // The handler answers each list request with one bucket named after the requested ID, or
        // after all when no ID was sent.
        t.transport->setHandler([](const RecordedRequest& r) -> std::optional<FakeReply> {
            if (r.operation != "b2_list_buckets")
                return std::nullopt;
            const json body = r.jsonBody();
            const std::string id = body.value("bucketId", std::string("all"));
            return FakeReply::json(200, bucketsAnswer({bucketJSON(id, "name-" + id)}));
        });
        const auto buckets = t.client->listBuckets(c.name);
        const auto sent = t.transport->requests("b2_list_buckets");
        ASSERT_EQ(sent.size(), c.expectedRequests.size());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].jsonBody(), c.expectedRequests[i]);
            EXPECT_EQ(sent[i].request.url, "https://api000.example.test/b2api/v4/b2_list_buckets");
        }
        ASSERT_EQ(buckets.size(), sent.size());
        // The results keep the restriction order.
        if (c.expectedRequests.size() == 3) {
            EXPECT_EQ(buckets[0].bucketID, "b1");
            EXPECT_EQ(buckets[1].bucketID, "b2");
            EXPECT_EQ(buckets[2].bucketID, "b3");
        }
    }
}

// Buckets come back in reply order, not sorted, and one malformed entry fails the whole call with
// invalidResponse. With two restricted buckets, a refusal on the second request fails the call
// rather than returning the first bucket alone.
TEST(B2ClientBuckets, AnswerOrderAndFailures)
{
    TestClient t;
    t.authorizes();
    t.transport->enqueue("b2_list_buckets", FakeReply::json(200, bucketsAnswer({bucketJSON("z", "zeta"), bucketJSON("a", "alpha")})));
    const auto buckets = t.client->listBuckets();
    ASSERT_EQ(buckets.size(), 2u);
    EXPECT_EQ(buckets[0].bucketName, "zeta");
    EXPECT_EQ(buckets[1].bucketName, "alpha");

    // The second entry has a numeric ID and lacks the other members.
    t.transport->enqueue("b2_list_buckets", FakeReply::json(200, bucketsAnswer({bucketJSON("a", "alpha"), json{{"bucketId", 3}}})));
    try {
        t.client->listBuckets();
        FAIL();
    } catch (const B2Error& e) {
        EXPECT_EQ(e.kind(), B2Error::Kind::invalidResponse);
        EXPECT_TRUE(e.text().starts_with("b2_list_buckets: ")) << e.text();
    }

    TestClient restricted;
    FakeAuthorizationOptions options;
    options.buckets = {{"b1", std::nullopt}, {"b2", std::nullopt}};
    restricted.authorizes(options);
    restricted.transport->enqueue("b2_list_buckets", FakeReply::json(200, bucketsAnswer({bucketJSON("b1", "one")})));
    restricted.transport->enqueue("b2_list_buckets", FakeReply::b2Error(401, "unauthorized", ""));
    EXPECT_THROW(restricted.client->listBuckets(), B2Error);
}

// No secret may show in the log text or in any exception text, across failed, refused, retried and
// malformed exchanges.
TEST(B2ClientSecrets, NoSecretReachesALogLineOrAnErrorText)
{
    const std::string applicationKey = "K005appKeySECRETvalue";
    const B2Credentials credentials{"0051keyid", applicationKey};
    // The header value exactly as the client would send it.
    const std::string basic = credentials.basicAuthorization();
    const std::string token = "4_tokenSECRETxyz";
    FakeAuthorizationOptions options;
    options.token = token;

    TestClient t{credentials};
    std::string errorTexts;
    // Collects what() from each thrown exception; a call that succeeds adds nothing.
    auto run = [&](auto&& f) {
        try {
            f();
        } catch (const std::exception& e) {
            errorTexts += std::string(e.what()) + "\n";
        }
    };
    // A truncated answer whose last token is the secret itself.
    t.transport->enqueue("b2_authorize_account", FakeReply::text(200, R"({"authorizationToken": ")" + token));
    run([&] { t.client->authorization(); });
    // This reply parses but lacks required members, so the invalid-response error must not quote
    // the token it carries.
    t.transport->enqueue("b2_authorize_account", FakeReply::text(200, R"({"accountId": "a", "authorizationToken": ")" + token + "\"}"));
    run([&] { t.client->authorization(); });
    t.transport->enqueue("b2_authorize_account", FakeReply::b2Error(401, "unauthorized", "key not valid"));
    run([&] { t.client->authorization(); });
    // From here on, authorization succeeds with the secret token, which later requests carry in
    // their headers.
    t.transport->setDefault("b2_authorize_account", FakeReply::json(200, fakeAuthorizationJSON(options)));
    // These four replies are queued for the single callJSON call below.
    t.transport->enqueue("op", FakeReply::b2Error(401, "expired_auth_token", "expired"));
    t.transport->enqueue("op", FakeReply::b2Error(503, "service_unavailable", "busy").withHeader("Retry-After", "2"));
    t.transport->enqueue("op", FakeReply::connectionLost());
    t.transport->enqueue("op", FakeReply::json(200, json::object()));
    run([&] { t.client->callJSON<json>("op", json::object()); });
    // Truncated text ending in the token, this time for an operation other than authorization.
    t.transport->enqueue("op", FakeReply::text(200, R"({"uploadAuthToken": ")" + token));
    run([&] { t.client->callJSON<json>("op", json::object()); });
    t.transport->setDefault("op", FakeReply::b2Error(400, "bad_request", "no"));
    run([&] { t.client->callJSON<json>("op", json::object()); });
    // Passes the credentials themselves to deleteObjects.
    run([&] { t.client->deleteObjects({{"a", "b"}}, "bucket", credentials); });

    const std::string logged = t.log->allText();
    // basic.substr(6) is the encoded part after the six-character Basic prefix, and it is checked
    // on its own.
    for (const std::string& secret : {applicationKey, token, basic, basic.substr(6)}) {
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
        EXPECT_EQ(errorTexts.find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(credentials.description().find(applicationKey), std::string::npos);
    // Both texts must be non-empty, or the searches above would pass without testing anything.
    EXPECT_FALSE(logged.empty());
    EXPECT_FALSE(errorTexts.empty());
}

// A pool holds the client only weakly. Once the client is destroyed, a target that was given back
// can still be lent, but fetching a new one fails with clientUnavailable.
TEST(B2ClientPools, FetchHoldsTheClientWeakly)
{
    // Outlives the client created in the block below.
    std::shared_ptr<UploadURLPool<B2UploadTarget>> pool;
    {
        TestClient t;
        t.authorizes();
        t.transport->setDefault("b2_get_upload_url",
                                FakeReply::json(200, {{"bucketId", "b1"}, {"uploadUrl", "https://pod.example.test/up"},
                                                      {"authorizationToken", "u1"}}));
        pool = t.client->uploadURLPool("b1");
        pool->giveBack(pool->lease());
        const auto sent = t.transport->requests("b2_get_upload_url");
        ASSERT_EQ(sent.size(), 1u);
        // The fetch body holds only the bucket ID.
        EXPECT_EQ(sent[0].jsonBody(), (json{{"bucketId", "b1"}}));
    }
    // The client is gone: a held young target is still lent, a fetch fails.
    EXPECT_EQ(pool->lease().target.authorizationToken, "u1");
    try {
        pool->lease();
        FAIL();
    } catch (const B2Error& e) {
        EXPECT_EQ(e.kind(), B2Error::Kind::clientUnavailable);
    }
}
