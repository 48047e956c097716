// Listing file names and versions: page requests, and streams over every page.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2CurlTransport.h"
#include "Nuvelo/testsupport/FakeSleeper.h"
#include "Nuvelo/testsupport/FakeTransport.h"
#include "b2emu/Emulator.h"

using namespace nuvelo;
using namespace nuvelo::testsupport;
using nlohmann::json;

namespace {

// A minimal file version: name, ID, the "upload" action and a content length of 1.
json fileJSON(const std::string& name, const std::string& id)
{
    return {{"fileId", id}, {"fileName", name}, {"action", "upload"}, {"contentLength", 1}};
}

// Builds a page answer whose file IDs are "id-" plus the name. nextFileName and nextFileId are
// present as null unless given, so decoding must treat null the same as a missing member.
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

// Reduces versions to their names so a whole walk compares as one vector.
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
    // Every request gets the same empty last page, so the calls below need no queueing of their
    // own.
    t.transport->setDefault("b2_list_file_names", FakeReply::json(200, pageJSON({}, std::nullopt)));
    t.transport->setDefault("b2_list_file_versions", FakeReply::json(200, pageJSON({}, std::nullopt)));

    // No start name and a page size of 1000 give a body of only bucketId and maxFileCount.
    t.client->listFileNames("b1", std::nullopt, 1000);
    t.client->listFileNames("b1", std::string("a b"), 5, std::string("p/"), std::string("/"));
    // An empty start name is still sent, which keeps it apart from std::nullopt.
    t.client->listFileVersions("b1", std::string(""), std::string("id9"), 7);

    auto names = t.transport->requests("b2_list_file_names");
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].jsonBody(), (json{{"bucketId", "b1"}, {"maxFileCount", 1000}}));
    // The path is checked on its own, without the host part of the URL.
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
    // A version without fileName cannot be decoded.
    t.transport->enqueue("b2_list_file_names", FakeReply::json(200, json{{"files", json::array({json{{"action", "upload"}}})}}));
    try {
        t.client->listFileNames("b1", std::nullopt, 10);
        FAIL() << "decoded";
    } catch (const B2Error& e) {
        EXPECT_EQ(e.kind(), B2Error::Kind::invalidResponse);
        // rfind at position 0 returning 0 is a starts-with check on the operation prefix.
        EXPECT_EQ(e.text().rfind("b2_list_file_names: ", 0), 0u) << e.text();
    }
}

TEST(ListStreams, WalksEveryPageInOrderCarryingTheCursor)
{
    TestClient t;
    t.authorizes();
    // The first page's cursor carries both a name, c, and an ID, id-c.
    t.transport->enqueue("b2_list_file_versions", FakeReply::json(200, pageJSON({"a", "b"}, "c", "id-c")));
    t.transport->enqueue("b2_list_file_versions", FakeReply::json(200, pageJSON({}, "d"))); // empty page, still more
    t.transport->enqueue("b2_list_file_versions", FakeReply::json(200, pageJSON({"d"}, std::nullopt)));

    // The prefix "p" and the page size 2 must be carried into every page request, not just the
    // first.
    auto stream = t.client->allFileVersions("b1", std::string("p"), std::nullopt, 2);
    EXPECT_EQ(names(stream.collect()), (std::vector<std::string>{"a", "b", "d"}));

    auto requests = t.transport->requests("b2_list_file_versions");
    ASSERT_EQ(requests.size(), 3u);
    // The first request starts at the beginning, so it has no start members.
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
    // A page with the cursor c, then an error answer for the next page.
    t.transport->enqueue("b2_list_file_names", FakeReply::json(200, pageJSON({"a", "b"}, "c")));
    t.transport->enqueue("b2_list_file_names", FakeReply::b2Error(400, "bad_request", "nope"));

    auto stream = t.client->allFileNames("b1", std::nullopt, std::nullopt, 2);
    EXPECT_EQ(stream.next()->fileName, "a");
    EXPECT_EQ(stream.next()->fileName, "b");
    try {
        stream.next();
        FAIL() << "no error";
    } catch (const B2Error& e) {
        // The next page's error is rethrown from next only after a and b were yielded.
        EXPECT_EQ(e.apiError()->code, "bad_request");
    }
}

TEST(ListStreams, StoppingTheConsumerStopsThePageInFlight)
{
    TestClient t;
    t.authorizes();
    // A page size of 1 with the cursor b, so a second page is requested at once.
    t.transport->enqueue("b2_list_file_names", FakeReply::json(200, pageJSON({"a"}, "b")));
    // The second page request hangs until it is stopped.
    t.transport->enqueue("b2_list_file_names", FakeReply::hang());
    {
        auto stream = t.client->allFileNames("b1", std::nullopt, std::nullopt, 1);
        EXPECT_EQ(stream.next()->fileName, "a");
        ASSERT_TRUE(t.transport->waitForRequests(3)); // authorize + two pages
    } // destroying the stream stops the hanging request and joins the producer
    // The stopped request is not retried: exactly two page requests in all.
    EXPECT_EQ(t.transport->count("b2_list_file_names"), 2u);
}

TEST(ListStreams, DroppingAStreamNeverWaitsForItsProducer)
{
    // The producer is held by the shared authorization exchange, which no single caller's stop ends.
    TestClient t;
    // The gate holds back the authorization answer until opened, so the producer is still inside
    // authorization when the stream is dropped.
    auto gate = std::make_shared<FakeGate>();
    // No authorizes() call here: the stream's producer starts the authorization itself.
    t.transport->enqueue("b2_authorize_account", FakeReply::json(200, fakeAuthorizationJSON()).waitingFor(gate));
    t.transport->setDefault("b2_list_file_names", FakeReply::json(200, pageJSON({"a"}, std::nullopt)));
    auto stream = t.client->allFileNames("b1", std::nullopt, std::nullopt, 10);
    // Waits until the authorization request has reached the transport.
    ASSERT_TRUE(t.transport->waitForRequests(1));

    std::promise<void> dropped;
    std::thread owner([&] {
        { auto gone = std::move(stream); }
        dropped.set_value();
    });
    // A bound only so that a regression fails instead of hanging; the drop itself waits for nothing.
    const bool returned = dropped.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // The gate opens only after the wait, so the drop was timed while authorization was still
    // pending. Opening it lets the held producer finish and the owner thread be joined.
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
    // An empty last page yields nothing and ends after one request.
    EXPECT_FALSE(stream.next());
    EXPECT_EQ(t.transport->count("b2_list_file_names"), 1u);
}

TEST(ListStreams, UnfinishedLargeFilesPageAtAHundred)
{
    TestClient t;
    t.authorizes();
    // Unfinished large-file pages are walked by nextFileId alone, and their versions carry the
    // action "start".
    json first = {{"files", json::array({json{{"fileId", "L1"}, {"fileName", "x"}, {"action", "start"}}})},
                  {"nextFileId", "L2"}};
    json second = {{"files", json::array({json{{"fileId", "L2"}, {"fileName", "y"}, {"action", "start"}}})},
                   {"nextFileId", nullptr}};
    t.transport->enqueue("b2_list_unfinished_large_files", FakeReply::json(200, first));
    t.transport->enqueue("b2_list_unfinished_large_files", FakeReply::json(200, second));
    // unfinishedLargeFiles takes no page size; its requests ask for 100.
    auto all = t.client->unfinishedLargeFiles("b1", std::nullopt).collect();
    EXPECT_EQ(names(all), (std::vector<std::string>{"x", "y"}));
    auto requests = t.transport->requests("b2_list_unfinished_large_files");
    EXPECT_EQ(requests[0].jsonBody(), (json{{"bucketId", "b1"}, {"maxFileCount", 100}}));
    // The second request starts at L2, the cursor from the first page.
    EXPECT_EQ(requests[1].jsonBody()["startFileId"], "L2");

    t.transport->setDefault("b2_list_unfinished_large_files", FakeReply::json(200, second));
    // A requested 500 is sent as 100, the cap. The 50 below is under the cap and sent as it is.
    t.client->listUnfinishedLargeFiles("b1", std::string("p"), std::nullopt, 500);
    EXPECT_EQ(t.transport->requests("b2_list_unfinished_large_files").back().jsonBody()["maxFileCount"], 100);
    t.client->listUnfinishedLargeFiles("b1", std::nullopt, std::nullopt, 50);
    EXPECT_EQ(t.transport->requests("b2_list_unfinished_large_files").back().jsonBody()["maxFileCount"], 50);
}

// ---- against the emulator

namespace {

// A real client over the curl transport, talking to an in-process emulator. Members are built in
// declaration order: the emulator, then the account, the bucket and the client that uses them. The
// client gets a fake sleeper and a fixed jitter of 0.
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
    // Five names, and a.txt is then uploaded again, so it has two versions.
    for (const char* name : {"a.txt", "docs/one.txt", "docs/two.txt", "docs/sub/three.txt", "z.txt"})
        e.emu.putFile(e.bucketID, name, "x");
    e.emu.putFile(e.bucketID, "a.txt", "newer");

    // A page of 2 out of 5 names cannot be the last.
    auto page = e.client->listFileNames(e.bucketID, std::nullopt, 2);
    EXPECT_EQ(page.files.size(), 2u);
    EXPECT_FALSE(page.isLastPage());

    // A names listing gives each name once, sorted by name. "docs/sub/three.txt" comes before
    // "docs/two.txt" because 's' sorts before 't'.
    auto all = e.client->allFileNames(e.bucketID, std::nullopt, std::nullopt, 2).collect();
    EXPECT_EQ(names(all), (std::vector<std::string>{"a.txt", "docs/one.txt", "docs/sub/three.txt", "docs/two.txt",
                                                    "z.txt"}));
    // One request from the single page above plus three for the walk: 5 names in pages of 2 are 2,
    // 2 and 1.
    EXPECT_EQ(e.emu.requestCount("b2_list_file_names"), 1 + 3);

    // With the prefix "docs/" and the delimiter "/", everything under "docs/sub/" folds into one
    // folder entry.
    auto folders = e.client->allFileNames(e.bucketID, std::string("docs/"), std::string("/"), 100).collect();
    EXPECT_EQ(names(folders), (std::vector<std::string>{"docs/one.txt", "docs/sub/", "docs/two.txt"}));
    EXPECT_TRUE(folders[1].isFolder());
    // A folder entry's ID is "folder:" followed by its name.
    EXPECT_EQ(folders[1].id(), "folder:docs/sub/");

    // The prefix "a" matches only a.txt. Its two versions come newest first: length 5 from
    // "newer", then length 1 from "x".
    auto versions = e.client->allFileVersions(e.bucketID, std::string("a"), std::nullopt, 1).collect();
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_EQ(versions[0].contentLength, 5); // newest first
    EXPECT_EQ(versions[1].contentLength, 1);
}

TEST(ListStreams, AConsumerStopEndsTheWaitWithACancellation)
{
    TestClient t;
    t.authorizes();
    // The first page request hangs.
    t.transport->enqueue("b2_list_file_names", FakeReply::hang());
    auto stream = t.client->allFileNames("b1", std::nullopt, std::nullopt, 10);
    std::stop_source consumer;
    // The token is stopped before next is called, so next gives up waiting and throws a
    // cancellation.
    consumer.request_stop();
    try {
        stream.next(consumer.get_token());
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_TRUE(isCancellation(e));
    }
    // After that cancellation the stream yields nothing more.
    EXPECT_FALSE(stream.next()); // the producer was stopped; nothing more comes
}

// ---- pages read straight from the text, against the tree they were read from before

namespace {

// What the tree decoder says of `text`: nothing when it decodes, else the invalid-response text.
std::optional<std::string> treeError(const std::string& text)
{
    try {
        // Decodes through the parsed tree. The error text is built with the same operation prefix
        // that decodeAnswer uses.
        B2FileListPage::fromJSON(json::parse(text));
        return std::nullopt;
    } catch (const std::exception& error) {
        return "b2_list_file_versions: " + B2Client::decodingErrorText(error);
    }
}

// Decodes straight from the text. Any error must carry the invalid-response kind, and its text is
// returned for comparison.
std::optional<std::string> textError(const std::string& text)
{
    try {
        B2Client::decodeAnswer<B2FileListPage>("b2_list_file_versions", text);
        return std::nullopt;
    } catch (const B2Error& error) {
        EXPECT_EQ(error.kind(), B2Error::Kind::invalidResponse);
        return error.text();
    }
}

} // namespace

TEST(ListDecoding, EveryMalformedPageFailsAsTheTreeDecoderDid)
{
    // The two members every version needs, spliced into the cases that test optional members.
    const std::string ok = R"("fileName":"a","action":"upload")";
    struct Case {
        std::string text;
        std::string expected; // after "b2_list_file_versions: "
    };
    // The cases fix what is reported: a syntax error anywhere beats a shape error earlier in the
    // text, and an overflowing number gets its own error. A repeated member counts by its last
    // value, and null counts as missing for required members. Inside a version the members are
    // checked in a fixed order, not text order (fileId before fileName). An error in an earlier
    // version wins over later ones, "files" is checked before the cursors, and nextFileName before
    // nextFileId.
    const std::vector<Case> cases = {
        {"", "the answer is not valid JSON (syntax error at byte 1)"},
        {R"({"files":[1])", "the answer is not valid JSON (syntax error at byte 13)"}, // the syntax error wins
        {R"({"files":[]} x)", "the answer is not valid JSON (syntax error at byte 14)"},
        {R"({"files":[],"x":1e999})", "[json.exception.out_of_range.406] number overflow parsing '1e999'"},
        {"[]", "listing page is not a JSON object"},
        {R"("page")", "listing page is not a JSON object"},
        {"{}", "missing member \"files\""},
        {R"({"files":null})", "missing member \"files\""},
        {R"({"files":{}})", "member \"files\" is not an array"},
        {R"({"files":[],"files":7})", "member \"files\" is not an array"}, // the last one counts
        {R"({"files":[1]})", "file version is not a JSON object"},
        {R"({"files":[[]]})", "file version is not a JSON object"},
        {R"({"files":[{"fileName":"a"}]})", "missing member \"action\""},
        {R"({"files":[{"action":"upload","fileName":null}]})", "missing member \"fileName\""},
        {R"({"files":[{"action":"upload","fileName":"a","fileName":null}]})", "missing member \"fileName\""},
        {R"({"files":[{"fileName":{"x":1},"action":"upload"}]})", "member \"fileName\" is not a string"},
        {R"({"files":[{"fileName":"a","action":5}]})", "member \"action\" is not a string"},
        {R"({"files":[{"action":"upload","fileId":5}]})", "member \"fileId\" is not a string"}, // before fileName
        {R"({"files":[{)" + ok + R"(,"contentLength":1.5}]})", "member \"contentLength\" is not an integer"},
        {R"({"files":[{)" + ok + R"(,"contentLength":"5"}]})", "member \"contentLength\" is not an integer"},
        {R"({"files":[{)" + ok + R"(,"contentLength":1e19}]})", "member \"contentLength\" is not an integer"},
        {R"({"files":[{)" + ok + R"(,"contentType":1}]})", "member \"contentType\" is not a string"},
        {R"({"files":[{)" + ok + R"(,"contentSha1":[]}]})", "member \"contentSha1\" is not a string"},
        {R"({"files":[{)" + ok + R"(,"fileInfo":[]}]})", "member \"fileInfo\" is not an object"},
        {R"({"files":[{)" + ok + R"(,"fileInfo":{"k":1}}]})", "member \"fileInfo\" holds a value that is not a string"},
        {R"({"files":[{)" + ok + R"(,"fileInfo":{"k":null}}]})",
         "member \"fileInfo\" holds a value that is not a string"},
        {R"({"files":[{)" + ok + R"(,"fileInfo":{"k":"v","k":{}}}]})",
         "member \"fileInfo\" holds a value that is not a string"},
        {R"({"files":[{)" + ok + R"(,"uploadTimestamp":true}]})", "member \"uploadTimestamp\" is not an integer"},
        {R"({"files":[{)" + ok + R"(,"uploadTimestamp":1,"contentType":2}]})", "member \"contentType\" is not a string"},
        {R"({"files":[{)" + ok + R"(,"contentType":2},{"fileName":"b"}]})", "member \"contentType\" is not a string"},
        {R"({"files":[{)" + ok + R"(},{"fileName":"b"},1]})", "missing member \"action\""},
        {R"({"nextFileName":5,"files":[1]})", "file version is not a JSON object"},
        {R"({"files":[],"nextFileName":5})", "member \"nextFileName\" is not a string"},
        {R"({"files":[],"nextFileId":{},"nextFileName":5})", "member \"nextFileName\" is not a string"},
        {R"({"files":[],"nextFileId":[1]})", "member \"nextFileId\" is not a string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string expected = "b2_list_file_versions: " + c.expected;
        EXPECT_EQ(treeError(c.text), expected);
        // Both decoders must give exactly the same text for every case.
        EXPECT_EQ(textError(c.text), expected);
    }
}

TEST(ListDecoding, EveryMemberReadsAsTheTreeDecoderReadIt)
{
    // Lenient members in each of their shapes, members given twice, numbers written every way B2 might.
    const std::string text = R"({"nextFileId":"id-9","files":[
      {"accountId":"acc","action":"upload","bucketId":"b","contentLength":18446744073709551615,"contentMd5":null,
       "contentSha1":"abc","contentType":"text/plain","fileId":"id-1","fileInfo":{"b":"2","a":"1","a":"3"},
       "fileName":"one","uploadTimestamp":5.0,"replicationStatus":"completed",
       "fileRetention":{"isClientAuthorizedToRead":true,"value":{"mode":"governance","retainUntilTimestamp":7}},
       "legalHold":{"isClientAuthorizedToRead":true,"value":"on"},
       "serverSideEncryption":{"mode":"SSE-B2","algorithm":"AES256"}},
      {"action":"hide","fileName":"two","fileId":null,"contentLength":null,"fileInfo":null,"replicationStatus":5,
       "fileRetention":{"isClientAuthorizedToRead":false,"value":{"mode":"compliance"}},
       "legalHold":{"isClientAuthorizedToRead":false,"value":"on"},"serverSideEncryption":{"mode":7}},
      {"action":"upload","fileName":"three","fileRetention":{"value":null},"legalHold":{"isClientAuthorizedToRead":1},
       "serverSideEncryption":"SSE-B2","replicationStatus":"Replica","contentType":"x","contentType":null},
      {"action":"upload","fileName":"four","fileRetention":{"value":{"mode":1}},"legalHold":[],"serverSideEncryption":{},
       "fileRetention":{"isClientAuthorizedToRead":true,"value":{"mode":"compliance","retainUntilTimestamp":2.5}},
       "legalHold":{"value":"off","extra":{"deep":[1,{"x":2}]}}},
      {"action":"upload","fileName":"five","fileRetention":{"isClientAuthorizedToRead":"yes"},
       "legalHold":{"value":{}},"fileName":"five","uploadTimestamp":-3,
       "fileRetention":{"value":{"mode":"governance","retainUntilTimestamp":null}},"folder":[[]]}
    ],"nextFileName":"six"})";
    const B2FileListPage tree = B2FileListPage::fromJSON(json::parse(text));
    const B2FileListPage read = B2FileListPage::fromJSONText(text);
    ASSERT_EQ(read.files.size(), 5u);
    // The same text is decoded both ways, and every version must compare equal.
    EXPECT_EQ(read.files, tree.files);
    EXPECT_EQ(read.nextFileName, "six");
    EXPECT_EQ(read.nextFileID, "id-9");
    // The repeated "a" keeps its last value, 3.
    EXPECT_EQ(read.files[0].fileInfo, (B2FileInfo{{"a", "3"}, {"b", "2"}}));
    EXPECT_EQ(read.files[0].legalHold, B2LegalHold::on);
    // The value "on" is read as on only when isClientAuthorizedToRead is true; with false it is
    // unknown.
    EXPECT_EQ(read.files[1].legalHold, B2LegalHold::unknown);

    const std::string unfinished = R"({"files":[{"fileId":"L1","fileName":"x","action":"start"}],"nextFileName":5,
      "nextFileId":"L2"})";
    // Unlike the listing page cases, a non-string nextFileName does not fail this page type's
    // decoding.
    const auto treePage = B2UnfinishedLargeFilesPage::fromJSON(json::parse(unfinished));
    const auto readPage = B2UnfinishedLargeFilesPage::fromJSONText(unfinished);
    EXPECT_EQ(readPage.files, treePage.files);
    EXPECT_EQ(readPage.nextFileID, "L2");
    // A non-object answer still fails.
    EXPECT_THROW(B2UnfinishedLargeFilesPage::fromJSONText("[]"), std::exception);
}

TEST(ListStreams, AConsumerThatReadsNothingHoldsOnePageQueuedAndOneAhead)
{
    TestClient t;
    t.authorizes();
    // Twelve one-version pages, f00 to f11. Each carries the next page's name as both cursor name
    // and cursor ID.
    constexpr int pages = 12;
    auto script = [&](FakeTransport& transport) {
        for (int i = 0; i < pages; ++i) {
            const std::string name = fmt::format("f{:02}", i);
            std::optional<std::string> next;
            if (i + 1 < pages)
                next = fmt::format("f{:02}", i + 1);
            // Passing next twice makes the cursor ID equal the cursor name.
            transport.enqueue("b2_list_file_versions", FakeReply::json(200, pageJSON({name}, next, next)));
        }
    };
    script(*t.transport);
    {
        // This stream is never read.
        auto idle = t.client->allFileVersions("b1", std::nullopt, std::nullopt, 1);
        // The third page is asked for once the second has arrived, while the first waits unread.
        ASSERT_TRUE(t.transport->waitForRequests(1 + 3));
        idle.stop();
        EXPECT_EQ(idle.bufferedCount(), 1u); // the page after it was never queued
        // At most three page requests: the queued page, the page after it, and the request ahead.
        EXPECT_LE(t.transport->count("b2_list_file_versions"), 3u);
    }

    TestClient u;
    u.authorizes();
    script(*u.transport);
    // A second client reads all twelve pages one version at a time.
    auto stream = u.client->allFileVersions("b1", std::nullopt, std::nullopt, 1);
    for (int taken = 0; taken < pages; ++taken) {
        auto version = stream.next();
        ASSERT_TRUE(version);
        EXPECT_EQ(version->fileName, fmt::format("f{:02}", taken));
    }
    EXPECT_FALSE(stream.next());
    auto requests = u.transport->requests("b2_list_file_versions");
    ASSERT_EQ(requests.size(), std::size_t(pages));
    for (int i = 1; i < pages; ++i)
        EXPECT_EQ(requests[std::size_t(i)].jsonBody()["startFileId"], fmt::format("f{:02}", i));
}

TEST(ListStreams, AStopWhileAPageIsAheadCancelsItsRequest)
{
    TestClient t;
    t.authorizes();
    t.transport->enqueue("b2_list_file_versions", FakeReply::json(200, pageJSON({"a", "b"}, "c", "id-c")));
    t.transport->enqueue("b2_list_file_versions", FakeReply::hang()); // ends only when its request is stopped
    auto stream = t.client->allFileVersions("b1", std::nullopt, std::nullopt, 2);
    ASSERT_TRUE(t.transport->waitForRequests(3)); // authorize, the first page, the page ahead
    stream.stop();                                // returns only once the page ahead has been stopped
    // After the stop, collect yields only what the first page held.
    EXPECT_EQ(names(stream.collect()), (std::vector<std::string>{"a", "b"}));
    // The stopped request is not retried.
    EXPECT_EQ(t.transport->count("b2_list_file_versions"), 2u);
}

TEST(ListStreams, ACursorTheDecodedPageDisagreesWithIsNotFollowed)
{
    // The file ID comes before the files, out of sight of a reader of the answer's end: the page decides.
    TestClient t;
    t.authorizes();
    const std::string misleading =
        R"({"nextFileId":"id-b","files":[{"fileName":"a","action":"upload"}],"nextFileName":"c"})";
    t.transport->enqueue("b2_list_file_versions", FakeReply::text(200, misleading));
    t.transport->setDefault("b2_list_file_versions", FakeReply::json(200, pageJSON({"c"}, std::nullopt)));
    auto stream = t.client->allFileVersions("b1", std::nullopt, std::nullopt, 1);
    // The stream follows the decoded page's cursor: the name c with the ID id-b.
    EXPECT_EQ(names(stream.collect()), (std::vector<std::string>{"a", "c"}));
    const auto requests = t.transport->requests("b2_list_file_versions");
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().jsonBody()["startFileName"], "c");
    EXPECT_EQ(requests.back().jsonBody()["startFileId"], "id-b");
}

namespace {

// `count` versions named file-000000.txt ... in `prefix`, in the order B2 lists them.
std::vector<std::string> seedFiles(EmulatorClient& e, const std::string& prefix, int count)
{
    std::vector<std::string> seeded;
    for (int i = 0; i < count; ++i) {
        // Zero-padded numbers make name order match creation order, e.g. "n/file-000999.txt"
        // before "n/file-001000.txt".
        seeded.push_back(fmt::format("{}file-{:06}.txt", prefix, i));
        e.emu.putFile(e.bucketID, seeded.back(), "x");
    }
    return seeded;
}

} // namespace

TEST(ListAgainstEmulator, PipelinedWalksListEveryVersionOnceInOrder)
{
    EmulatorClient e;
    // 1,001 files: the prefix "n/file-000" holds exactly 1,000 of them, "n/" all 1,001.
    const std::vector<std::string> seeded = seedFiles(e, "n/", 1001);
    struct Case {
        std::string prefix;
        std::size_t count;
        int pages; // requests of a page size of 1,000
    };
    // 1,000 versions fit one page of 1,000; 1,001 need a second page holding one.
    for (const Case& c : {Case{"n/file-000", 1000, 1}, Case{"n/", 1001, 2}}) {
        SCOPED_TRACE(c.prefix);
        // The expected walk is the first count names seeded, in seeded order.
        const std::vector<std::string> expected(seeded.begin(), seeded.begin() + std::ptrdiff_t(c.count));
        const int before = e.emu.requestCount("b2_list_file_versions");
        EXPECT_EQ(names(e.client->allFileVersions(e.bucketID, c.prefix, std::nullopt, 1000).collect()), expected);
        // Counted as a difference because the emulator's count runs across both cases.
        EXPECT_EQ(e.emu.requestCount("b2_list_file_versions") - before, c.pages);
        const int namesBefore = e.emu.requestCount("b2_list_file_names");
        EXPECT_EQ(names(e.client->allFileNames(e.bucketID, c.prefix, std::nullopt, 1000).collect()), expected);
        EXPECT_EQ(e.emu.requestCount("b2_list_file_names") - namesBefore, c.pages);
    }
}

TEST(ListAgainstEmulator, APageThatFailsAndIsRetriedLosesAndRepeatsNothing)
{
    EmulatorClient e;
    const std::vector<std::string> seeded = seedFiles(e, "", 1001);
    b2emu::Emulator::Fault passes; // a fault of no status and no delay: the first page's normal answer
    passes.status = 0;
    // A default fault, labelled "503" in the trace below.
    b2emu::Emulator::Fault busy;
    b2emu::Emulator::Fault dropped;
    dropped.dropConnection = true;
    for (const auto& fault : {busy, dropped}) {
        SCOPED_TRACE(fault.dropConnection ? "dropped connection" : "503");
        e.emu.clearFaults();
        // Faults are used in order for this operation: the first request passes, the second gets
        // the fault.
        e.emu.injectFault("b2_list_file_versions", passes);
        e.emu.injectFault("b2_list_file_versions", fault); // the second page's first answer
        const int before = e.emu.requestCount("b2_list_file_versions");
        // 1,001 versions in pages of 400 are 400, 400 and 201, so three pages plus the one retried
        // request.
        EXPECT_EQ(names(e.client->allFileVersions(e.bucketID, std::nullopt, std::nullopt, 400).collect()), seeded);
        EXPECT_EQ(e.emu.requestCount("b2_list_file_versions") - before, 3 + 1); // three pages, one retried
    }
}

// ---- parts of an unfinished large file

TEST(ListStreams, APartsListingAsksForTheNextPageBeforeThisOneIsRead)
{
    TestClient t;
    t.authorizes();
    // Builds one page holding one part whose contentLength equals its number, with nextPartNumber
    // as the cursor.
    auto partsPage = [](int number, std::optional<int> next) {
        json page = {{"parts", json::array({{{"fileId", "L"}, {"partNumber", number}, {"contentLength", number}}})},
                     {"nextPartNumber", nullptr}};
        if (next)
            page["nextPartNumber"] = *next;
        return page;
    };
    // Three one-part pages; the last has no cursor.
    for (int number = 1; number <= 3; ++number)
        t.transport->enqueue("b2_list_parts",
                             FakeReply::json(200, partsPage(number, number < 3 ? std::optional(number + 1) : std::nullopt)));
    // A page size of 1, so each page holds one part.
    auto parts = t.client->allParts("L", 1);
    // The second page is asked for while the first waits unread.
    ASSERT_TRUE(t.transport->waitForRequests(1 + 2));
    std::vector<int> numbers;
    while (auto part = parts.next())
        numbers.push_back(part->partNumber);
    EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3}));
    const auto requests = t.transport->requests("b2_list_parts");
    ASSERT_EQ(requests.size(), 3u);
    // The first request starts at the beginning.
    EXPECT_FALSE(requests[0].jsonBody().contains("startPartNumber"));
    EXPECT_EQ(requests[1].jsonBody()["startPartNumber"], 2);
    EXPECT_EQ(requests[2].jsonBody()["startPartNumber"], 3);
    // The page size is carried into every request.
    EXPECT_EQ(requests[2].jsonBody()["maxPartCount"], 1);
}

TEST(ListAgainstEmulator, APartsListingPagesInOrderLosingAndRepeatingNothing)
{
    // 1,001 parts, each as long as its number: pages of 1,000 end one part short of the last.
    b2emu::Emulator emu;
    const std::string accountID = "0a1b2c3d4e5f";
    const std::string secret = "K0a1b2c3d4e5fSecretForParts";
    json partSizes = json::array();
    for (int number = 1; number <= 1001; ++number)
        partSizes.push_back(number);
    // Seeds one bucket holding one unfinished large file with 1,001 parts sized 1 to 1001.
    emu.loadSeed(json{{"accounts", json::array({json{{"accountId", accountID},
                                                      {"applicationKey", secret},
                                                      {"buckets", json::array({json{{"bucketName", "parts-bucket"},
                                                                                    {"files", json::array({json{
                                                                                                  {"fileName", "big.bin"},
                                                                                                  {"partSizes", partSizes}}})}}})}}})}}
                     .dump());
    auto client = B2Client::create({accountID, secret}, std::make_shared<B2CurlTransport>(), {},
                                   std::make_shared<FakeSleeper>(), fixedJitter(0), std::make_shared<RecordingLogSink>(),
                                   emu.baseURL());
    // The bucket's ID is looked up by its name.
    const std::string bucketID = client->listBuckets("parts-bucket").at(0).bucketID;
    const auto unfinished = client->unfinishedLargeFiles(bucketID, std::nullopt).collect();
    ASSERT_EQ(unfinished.size(), 1u);
    const std::string fileID = unfinished[0].fileID.value();

    b2emu::Emulator::Fault passes; // a fault of no status and no delay: the first page's normal answer
    passes.status = 0;
    b2emu::Emulator::Fault busy;
    b2emu::Emulator::Fault dropped;
    dropped.dropConnection = true;
    struct Case {
        const char* what;
        int pageSize;
        std::optional<b2emu::Emulator::Fault> secondPageFault;
        int requests;
    };
    // Pages of 1,000 take 1,000 + 1, so two requests. Pages of 400 take 400, 400 and 201, plus one
    // retried request.
    for (const Case& c : {Case{"pages of 1,000", 1000, std::nullopt, 2}, Case{"a 503 retried", 400, busy, 3 + 1},
                          Case{"a dropped connection retried", 400, dropped, 3 + 1}}) {
        SCOPED_TRACE(c.what);
        emu.clearFaults();
        if (c.secondPageFault) {
            emu.injectFault("b2_list_parts", passes);
            emu.injectFault("b2_list_parts", *c.secondPageFault);
        }
        const int before = emu.requestCount("b2_list_parts");
        std::vector<int> numbers;
        bool lengthsMatch = true;
        for (const B2Part& part : client->allParts(fileID, c.pageSize).collect()) {
            numbers.push_back(part.partNumber);
            // Each part's length must equal its number, and every part must belong to the file.
            lengthsMatch = lengthsMatch && part.contentLength == part.partNumber && part.fileID == fileID;
        }
        std::vector<int> expected(1001);
        for (int i = 0; i < 1001; ++i)
            expected[std::size_t(i)] = i + 1;
        EXPECT_EQ(numbers, expected);
        EXPECT_TRUE(lengthsMatch);
        EXPECT_EQ(emu.requestCount("b2_list_parts") - before, c.requests);
    }
}

TEST(ListStreams, ALookSeesEachVersionAsItIsReadBeforeItsPageIsHandedOver)
{
    // The second page breaks after two versions: the look has seen them, the walker never gets that page.
    TestClient t;
    t.authorizes();
    t.transport->enqueue("b2_list_file_versions", FakeReply::json(200, pageJSON({"a", "b"}, "c", "id-c")));
    // The second page decodes c and d, then fails on a version whose fileId is a number.
    t.transport->enqueue("b2_list_file_versions",
                         FakeReply::text(200, R"({"files":[{"fileId":"id-c","fileName":"c","action":"upload"},)"
                                              R"({"fileId":"id-d","fileName":"d","action":"upload"},)"
                                              R"({"fileId":7,"fileName":"e","action":"upload"}],"nextFileName":null})"));
    std::vector<std::string> looked;
    // The look is called for each version as it is decoded, before its page is handed to the
    // walker.
    auto pages = t.client->fileVersionPages("b1", std::nullopt, std::nullopt, 2,
                                            [&](const B2FileVersion& version) { looked.push_back(version.fileName); });
    auto first = pages.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(names(first->files), (std::vector<std::string>{"a", "b"}));
    // The broken page surfaces as a B2Error from next, and its versions are never yielded.
    EXPECT_THROW(pages.next(), B2Error);
    // The look saw c and d before decoding failed on the third version.
    EXPECT_EQ(looked, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(ListStreams, ALookIsNeverCalledOnceItsStreamIsGone)
{
    // The owner ends the stream as soon as the look has seen the first version of a long page; the look then
    // counts every call that starts after the owner's way out has returned (where a look capturing the owner's
    // locals by reference would touch freed memory).
    enum class End { dropped, consumerStop, assignedOver };
    for (End end : {End::dropped, End::consumerStop, End::assignedOver}) {
        SCOPED_TRACE(static_cast<int>(end));
        TestClient t;
        t.authorizes();
        std::vector<std::string> many;
        // 5,000 versions in one page, so the look is still running when the owner ends the stream.
        for (int i = 0; i < 5000; ++i)
            many.push_back(fmt::format("f{:05}", i));
        t.transport->enqueue("b2_list_file_versions", FakeReply::json(200, pageJSON(many, std::nullopt)));
        // Any later request gets an empty last page.
        t.transport->setDefault("b2_list_file_versions", FakeReply::json(200, pageJSON({}, std::nullopt)));

        // The counters live in a shared_ptr the look captures by value, so the look never touches
        // the test's locals. The shared_ptr's use_count shows when the producer has let go of the
        // look.
        struct Looks {
            std::atomic<bool> gone{false};
            std::atomic<int> calls{0};
            std::atomic<int> afterGone{0};
            std::promise<void> first;
        };
        auto looks = std::make_shared<Looks>();
        std::optional<B2Stream<B2FileListPage>> pages(
            t.client->fileVersionPages("b1", std::nullopt, std::nullopt, 5000, [looks](const B2FileVersion&) {
                if (looks->gone)
                    ++looks->afterGone;
                // The first call tells the owner that the look has started.
                if (looks->calls++ == 0)
                    looks->first.set_value();
            }));
        looks->first.get_future().wait();
        switch (end) {
        case End::dropped:
            pages.reset();
            break;
        case End::consumerStop: {
            std::stop_source consumer;
            consumer.request_stop();
            // next with a stopped token throws B2CancellationError. After it returns, the look
            // must not be called again.
            EXPECT_THROW(pages->next(consumer.get_token()), B2CancellationError);
            break;
        }
        case End::assignedOver:
            *pages = t.client->fileVersionPages("b2", std::nullopt, std::nullopt, 10);
            break;
        }
        // From here on, any call to the look counts as a call after the stream ended.
        looks->gone = true;

        // The producer holds the look until it ends; wait for that before counting (a bound only so that a
        // regression fails instead of hanging).
        for (int i = 0; i < 20000 && looks.use_count() > 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Only the test's own copy is left once the producer has released the look.
        ASSERT_EQ(looks.use_count(), 1) << "the producer never ended";
        EXPECT_GE(looks->calls.load(), 1);
        // No call may start after the stream's ending has returned.
        EXPECT_EQ(looks->afterGone.load(), 0) << looks->calls.load() << " calls in all";
    }
}

TEST(ListStreams, ALookThatEndsItsOwnStreamReturns)
{
    // The look is the owner's code on the producer's thread; dropping or assigning over the stream from there must
    // not wait for that same look to end.
    enum class End { dropped, assignedOver };
    for (End end : {End::dropped, End::assignedOver}) {
        SCOPED_TRACE(static_cast<int>(end));
        TestClient t;
        t.authorizes();
        // One page of three versions with no cursor.
        t.transport->enqueue("b2_list_file_versions", FakeReply::json(200, pageJSON({"a", "b", "c"}, std::nullopt)));
        t.transport->setDefault("b2_list_file_versions", FakeReply::json(200, pageJSON({}, std::nullopt)));

        // State the look reaches through a weak_ptr, so the look does not keep the stream alive.
        struct Shared {
            std::optional<B2Stream<B2FileListPage>> pages;
            std::promise<void> held;   // the stream is in `pages`
            std::promise<void> ended;  // the look has ended the stream and goes on
            std::shared_ptr<B2Client> client;
            std::atomic<int> calls{0};
        };
        auto shared = std::make_shared<Shared>();
        shared->client = t.client;
        // The look waits on this until the stream has been stored in pages, so it never ends a
        // stream that is not yet held.
        std::shared_future<void> held = shared->held.get_future().share();
        std::future<void> ended = shared->ended.get_future();
        std::weak_ptr<Shared> weak = shared;
        shared->pages.emplace(t.client->fileVersionPages("b1", std::nullopt, std::nullopt, 3,
                                                         [weak, held, end](const B2FileVersion&) {
            auto own = weak.lock();
            // Only the first call does anything, and none does once the state is gone.
            if (!own || own->calls++ > 0)
                return;
            held.wait();
            // On the producer's own thread, the look drops or replaces the stream that is running
            // it.
            if (end == End::dropped)
                own->pages.reset();
            else
                own->pages = own->client->fileVersionPages("b2", std::nullopt, std::nullopt, 10);
            // Reached only if ending the stream from inside its own look returned.
            own->ended.set_value();
        }));
        // Released only once emplace has stored the stream.
        shared->held.set_value();
        // Bounded only so that a look stuck in its own stream's end fails here instead of hanging the program.
        ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the look never returned";
        // Only the first call ran; no version was looked at after the stream was gone.
        EXPECT_EQ(shared->calls.load(), 1); // nothing is looked at once the stream is gone
    }
}
