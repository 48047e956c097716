// Listing file names and versions: page requests, and streams over every page.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2CurlTransport.h"
#include "Nuvelo/testsupport/FakeSleeper.h"
#include "Nuvelo/testsupport/FakeTransport.h"
#include "b2emu/Emulator.h"

using namespace nuvelo;
using namespace nuvelo::testsupport;
using nlohmann::json;

namespace {

json fileJSON(const std::string& name, const std::string& id)
{
    return {{"fileId", id}, {"fileName", name}, {"action", "upload"}, {"contentLength", 1}};
}

json pageJSON(std::vector<std::string> names, std::optional<std::string> next, std::optional<std::string> nextID = {})
{
    json files = json::array();
    for (const auto& n : names)
        files.push_back(fileJSON(n, "id-" + n));
    json page = {{"files", files}, {"nextFileName", nullptr}, {"nextFileId", nullptr}};
    if (next)
        page["nextFileName"] = *next;
    if (nextID)
        page["nextFileId"] = *nextID;
    return page;
}

std::vector<std::string> names(const std::vector<B2FileVersion>& versions)
{
    std::vector<std::string> out;
    for (const auto& v : versions)
        out.push_back(v.fileName);
    return out;
}

} // namespace

TEST(ListRequests, PageRequestsCarryOnlyTheGivenMembers)
{
    TestClient t;
    t.authorizes();
    t.transport->setDefault("b2_list_file_names", FakeReply::json(200, pageJSON({}, std::nullopt)));
    t.transport->setDefault("b2_list_file_versions", FakeReply::json(200, pageJSON({}, std::nullopt)));

    t.client->listFileNames("b1", std::nullopt, 1000);
    t.client->listFileNames("b1", std::string("a b"), 5, std::string("p/"), std::string("/"));
    t.client->listFileVersions("b1", std::string(""), std::string("id9"), 7);

    auto names = t.transport->requests("b2_list_file_names");
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].jsonBody(), (json{{"bucketId", "b1"}, {"maxFileCount", 1000}}));
    EXPECT_EQ(names[0].path, "/b2api/v4/b2_list_file_names");
    EXPECT_EQ(names[1].jsonBody(), (json{{"bucketId", "b1"},
                                         {"maxFileCount", 5},
                                         {"startFileName", "a b"},
                                         {"prefix", "p/"},
                                         {"delimiter", "/"}}));
    EXPECT_EQ(t.transport->requests("b2_list_file_versions")[0].jsonBody(),
              (json{{"bucketId", "b1"}, {"maxFileCount", 7}, {"startFileName", ""}, {"startFileId", "id9"}}));
}

TEST(ListRequests, UndecodablePageNamesTheOperation)
{
    TestClient t;
    t.authorizes();
    t.transport->enqueue("b2_list_file_names", FakeReply::json(200, json{{"files", json::array({json{{"action", "upload"}}})}}));
    try {
        t.client->listFileNames("b1", std::nullopt, 10);
        FAIL() << "decoded";
    } catch (const B2Error& e) {
        EXPECT_EQ(e.kind(), B2Error::Kind::invalidResponse);
        EXPECT_EQ(e.text().rfind("b2_list_file_names: ", 0), 0u) << e.text();
    }
}

TEST(ListStreams, WalksEveryPageInOrderCarryingTheCursor)
{
    TestClient t;
    t.authorizes();
    t.transport->enqueue("b2_list_file_versions", FakeReply::json(200, pageJSON({"a", "b"}, "c", "id-c")));
    t.transport->enqueue("b2_list_file_versions", FakeReply::json(200, pageJSON({}, "d"))); // empty page, still more
    t.transport->enqueue("b2_list_file_versions", FakeReply::json(200, pageJSON({"d"}, std::nullopt)));

    auto stream = t.client->allFileVersions("b1", std::string("p"), std::nullopt, 2);
    EXPECT_EQ(names(stream.collect()), (std::vector<std::string>{"a", "b", "d"}));

    auto requests = t.transport->requests("b2_list_file_versions");
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_FALSE(requests[0].jsonBody().contains("startFileName"));
    EXPECT_EQ(requests[1].jsonBody()["startFileName"], "c");
    EXPECT_EQ(requests[1].jsonBody()["startFileId"], "id-c");
    EXPECT_EQ(requests[2].jsonBody()["startFileName"], "d");
    EXPECT_FALSE(requests[2].jsonBody().contains("startFileId")); // the page had a name but no ID
    EXPECT_EQ(requests[2].jsonBody()["maxFileCount"], 2);
    EXPECT_EQ(requests[2].jsonBody()["prefix"], "p");
}

TEST(ListStreams, AFailingPageEndsTheStreamAfterTheEarlierVersions)
{
    TestClient t;
    t.authorizes();
    t.transport->enqueue("b2_list_file_names", FakeReply::json(200, pageJSON({"a", "b"}, "c")));
    t.transport->enqueue("b2_list_file_names", FakeReply::b2Error(400, "bad_request", "nope"));

    auto stream = t.client->allFileNames("b1", std::nullopt, std::nullopt, 2);
    EXPECT_EQ(stream.next()->fileName, "a");
    EXPECT_EQ(stream.next()->fileName, "b");
    try {
        stream.next();
        FAIL() << "no error";
    } catch (const B2Error& e) {
        EXPECT_EQ(e.apiError()->code, "bad_request");
    }
}

TEST(ListStreams, StoppingTheConsumerStopsThePageInFlight)
{
    TestClient t;
    t.authorizes();
    t.transport->enqueue("b2_list_file_names", FakeReply::json(200, pageJSON({"a"}, "b")));
    t.transport->enqueue("b2_list_file_names", FakeReply::hang());
    {
        auto stream = t.client->allFileNames("b1", std::nullopt, std::nullopt, 1);
        EXPECT_EQ(stream.next()->fileName, "a");
        ASSERT_TRUE(t.transport->waitForRequests(3)); // authorize + two pages
    } // destroying the stream stops the hanging request and joins the producer
    EXPECT_EQ(t.transport->count("b2_list_file_names"), 2u);
}

TEST(ListStreams, DroppingAStreamNeverWaitsForItsProducer)
{
    // The producer is held by the shared authorization exchange, which no single caller's stop ends.
    TestClient t;
    auto gate = std::make_shared<FakeGate>();
    t.transport->enqueue("b2_authorize_account", FakeReply::json(200, fakeAuthorizationJSON()).waitingFor(gate));
    t.transport->setDefault("b2_list_file_names", FakeReply::json(200, pageJSON({"a"}, std::nullopt)));
    auto stream = t.client->allFileNames("b1", std::nullopt, std::nullopt, 10);
    ASSERT_TRUE(t.transport->waitForRequests(1));

    std::promise<void> dropped;
    std::thread owner([&] {
        { auto gone = std::move(stream); }
        dropped.set_value();
    });
    // A bound only so that a regression fails instead of hanging; the drop itself waits for nothing.
    const bool returned = dropped.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    gate->open();
    owner.join();
    EXPECT_TRUE(returned) << "dropping the stream waited for the authorization";
}

TEST(ListStreams, AnEmptyBucketTakesOneRequest)
{
    TestClient t;
    t.authorizes();
    t.transport->enqueue("b2_list_file_names", FakeReply::json(200, pageJSON({}, std::nullopt)));
    auto stream = t.client->allFileNames("b1", std::nullopt, std::nullopt, 100);
    EXPECT_FALSE(stream.next());
    EXPECT_EQ(t.transport->count("b2_list_file_names"), 1u);
}

TEST(ListStreams, UnfinishedLargeFilesPageAtAHundred)
{
    TestClient t;
    t.authorizes();
    json first = {{"files", json::array({json{{"fileId", "L1"}, {"fileName", "x"}, {"action", "start"}}})},
                  {"nextFileId", "L2"}};
    json second = {{"files", json::array({json{{"fileId", "L2"}, {"fileName", "y"}, {"action", "start"}}})},
                   {"nextFileId", nullptr}};
    t.transport->enqueue("b2_list_unfinished_large_files", FakeReply::json(200, first));
    t.transport->enqueue("b2_list_unfinished_large_files", FakeReply::json(200, second));
    auto all = t.client->unfinishedLargeFiles("b1", std::nullopt).collect();
    EXPECT_EQ(names(all), (std::vector<std::string>{"x", "y"}));
    auto requests = t.transport->requests("b2_list_unfinished_large_files");
    EXPECT_EQ(requests[0].jsonBody(), (json{{"bucketId", "b1"}, {"maxFileCount", 100}}));
    EXPECT_EQ(requests[1].jsonBody()["startFileId"], "L2");

    t.transport->setDefault("b2_list_unfinished_large_files", FakeReply::json(200, second));
    t.client->listUnfinishedLargeFiles("b1", std::string("p"), std::nullopt, 500);
    EXPECT_EQ(t.transport->requests("b2_list_unfinished_large_files").back().jsonBody()["maxFileCount"], 100);
    t.client->listUnfinishedLargeFiles("b1", std::nullopt, std::nullopt, 50);
    EXPECT_EQ(t.transport->requests("b2_list_unfinished_large_files").back().jsonBody()["maxFileCount"], 50);
}

// ---- against the emulator

namespace {

struct EmulatorClient {
    b2emu::Emulator emu;
    b2emu::Credentials account = emu.createAccount();
    std::string bucketID = emu.createBucket(account.accountID, "list-bucket");
    std::shared_ptr<RecordingLogSink> log = std::make_shared<RecordingLogSink>();
    std::shared_ptr<B2Client> client =
        B2Client::create({account.keyID, account.applicationKey}, std::make_shared<B2CurlTransport>(), {},
                         std::make_shared<FakeSleeper>(), fixedJitter(0.0), log, emu.baseURL());
};

} // namespace

TEST(ListAgainstEmulator, PagesFoldersAndVersions)
{
    EmulatorClient e;
    for (const char* name : {"a.txt", "docs/one.txt", "docs/two.txt", "docs/sub/three.txt", "z.txt"})
        e.emu.putFile(e.bucketID, name, "x");
    e.emu.putFile(e.bucketID, "a.txt", "newer");

    auto page = e.client->listFileNames(e.bucketID, std::nullopt, 2);
    EXPECT_EQ(page.files.size(), 2u);
    EXPECT_FALSE(page.isLastPage());

    auto all = e.client->allFileNames(e.bucketID, std::nullopt, std::nullopt, 2).collect();
    EXPECT_EQ(names(all), (std::vector<std::string>{"a.txt", "docs/one.txt", "docs/sub/three.txt", "docs/two.txt",
                                                    "z.txt"}));
    EXPECT_EQ(e.emu.requestCount("b2_list_file_names"), 1 + 3);

    auto folders = e.client->allFileNames(e.bucketID, std::string("docs/"), std::string("/"), 100).collect();
    EXPECT_EQ(names(folders), (std::vector<std::string>{"docs/one.txt", "docs/sub/", "docs/two.txt"}));
    EXPECT_TRUE(folders[1].isFolder());
    EXPECT_EQ(folders[1].id(), "folder:docs/sub/");

    auto versions = e.client->allFileVersions(e.bucketID, std::string("a"), std::nullopt, 1).collect();
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_EQ(versions[0].contentLength, 5); // newest first
    EXPECT_EQ(versions[1].contentLength, 1);
}

TEST(ListStreams, AConsumerStopEndsTheWaitWithACancellation)
{
    TestClient t;
    t.authorizes();
    t.transport->enqueue("b2_list_file_names", FakeReply::hang());
    auto stream = t.client->allFileNames("b1", std::nullopt, std::nullopt, 10);
    std::stop_source consumer;
    consumer.request_stop();
    try {
        stream.next(consumer.get_token());
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_TRUE(isCancellation(e));
    }
    EXPECT_FALSE(stream.next()); // the producer was stopped; nothing more comes
}
