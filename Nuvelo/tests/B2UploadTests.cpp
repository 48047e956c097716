// Small uploads and large uploads by parts, with retries and resume.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <stop_token>
#include <thread>

#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2Crypto.h"
#include "Nuvelo/core/B2CurlTransport.h"
#include "Nuvelo/testsupport/FakeSleeper.h"
#include "Nuvelo/testsupport/FakeTransport.h"
#include "b2emu/Emulator.h"

using namespace nuvelo;
using namespace nuvelo::testsupport;
using nlohmann::json;

namespace {

// An upload target as a get-upload-URL call returns it. The token embeds the URL, so a test can
// tell which target authorised a request.
json uploadTargetJSON(const std::string& url)
{
    return {{"bucketId", "b1"}, {"uploadUrl", url}, {"authorizationToken", "upload-token-" + url}};
}

// A minimal stored-file record with a fixed ID and a length of 3; the name is echoed back so the
// client's parsing of it can be checked.
json storedVersionJSON(const std::string& name)
{
    return {{"fileId", "F1"}, {"fileName", name}, {"action", "upload"}, {"contentLength", 3}};
}

// Fills a buffer with a repeatable byte sequence derived from the seed. Large files therefore vary
// from byte to byte, and the same size and seed always give the same content, which lets the
// resume tests rebuild or compare sources.
std::string patternBytes(std::size_t size, unsigned seed = 7)
{
    std::string s(size, '\0');
    unsigned x = seed;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        // Keeps the state's bits from 16 up; the cast to char keeps the lowest eight of those.
        c = static_cast<char>(x >> 16);
    }
    return s;
}

} // namespace

TEST(SmallUpload, SendsTheHeadersB2Expects)
{
    TestClient t;
    t.authorizes();
    t.transport->enqueue("b2_get_upload_url", FakeReply::json(200, uploadTargetJSON("https://pod1.example.test/up")));
    t.transport->setDefault("POST /up", FakeReply::json(200, storedVersionJSON("a b/c")));

    const std::string body = "abc";
    // 250 ms after the epoch; the header check below shows this argument overrides the 999 given
    // in the file info map.
    auto quarterSecond = B2Instant(std::chrono::milliseconds(250));
    auto version = t.client->uploadFile(body, "b1", "a b/c", "text/plain", quarterSecond,
                                        {{"note", "a b/c"}, {"src_last_modified_millis", "999"}});
    EXPECT_EQ(version.fileName, "a b/c");

    auto sent = t.transport->requests("up");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].request.body, body);
    EXPECT_EQ(sent[0].header("Authorization"), "upload-token-https://pod1.example.test/up");
    // The name is percent-encoded with its slashes left as separators, while the file info value
    // below encodes the slash as %2F.
    EXPECT_EQ(sent[0].header("X-Bz-File-Name"), "a%20b/c");
    EXPECT_EQ(sent[0].header("Content-Type"), "text/plain");
    EXPECT_EQ(sent[0].header("X-Bz-Content-Sha1"), hexString(sha1(body)));
    EXPECT_EQ(sent[0].header("X-Bz-Info-note"), "a%20b%2Fc");
    EXPECT_EQ(sent[0].header("X-Bz-Info-src_last_modified_millis"), "250");

    // The target went back to the bucket's pool: the next upload asks for no URL.
    t.client->uploadFile("", "b1", "empty", "text/plain", std::nullopt, {});
    // Both uploads needed only one get-upload-URL call, because the target went back to the pool
    // after the first success and the empty upload reused it.
    EXPECT_EQ(t.transport->count("b2_get_upload_url"), 1u);
    EXPECT_EQ(t.transport->requests("up").back().header("X-Bz-Content-Sha1"),
              "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(SmallUpload, RetriesABusyURLOnAFreshOne)
{
    // The 0.4 passed here shows up in the delay below: the single retry waits 1.4 seconds.
    TestClient t(B2Credentials{"k", "s"}, 0.4);
    t.authorizes();
    t.transport->enqueue("b2_get_upload_url", FakeReply::json(200, uploadTargetJSON("https://pod1.example.test/one")));
    t.transport->enqueue("b2_get_upload_url", FakeReply::json(200, uploadTargetJSON("https://pod2.example.test/two")));
    // The first target answers 503, so the client drops it, fetches the second URL and retries the
    // same bytes there.
    t.transport->enqueue("one", FakeReply::b2Error(503, "service_unavailable", "busy"));
    t.transport->enqueue("two", FakeReply::json(200, storedVersionJSON("f")));

    t.client->uploadFile("abc", "b1", "f", "text/plain", std::nullopt, {});
    EXPECT_EQ(t.sleeper->delays(), (std::vector<double>{1.4}));
    auto warnings = t.log->events(B2LogLevel::warning);
    ASSERT_EQ(warnings.size(), 1u);
    // The warning counts the retry against the 19 allowed and shows the delay with one decimal.
    EXPECT_EQ(warnings[0].message, "Upload of f refused, retry 1/19 in 1.4s");
    EXPECT_EQ(warnings[0].category, "transfer");
    // Only the target that succeeded returns to the pool; the busy one is discarded, leaving
    // exactly one.
    EXPECT_EQ(t.client->uploadURLPool("b1")->availableCount(), 1u);
}

TEST(SmallUpload, RefusalsThatAreNotRetryableEndAtOnce)
{
    TestClient t;
    t.authorizes();
    t.transport->enqueue("b2_get_upload_url", FakeReply::json(200, uploadTargetJSON("https://pod1.example.test/up")));
    // 400 bad_request is not retried: one send, one error line, and the target is not returned to
    // the pool.
    t.transport->enqueue("up", FakeReply::b2Error(400, "bad_request", "no"));
    EXPECT_THROW(t.client->uploadFile("abc", "b1", "f", "text/plain", std::nullopt, {}), B2Error);
    auto errors = t.log->events(B2LogLevel::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "Upload of f failed after 1 attempts");
    EXPECT_EQ(t.transport->count("up"), 1u);
    EXPECT_EQ(t.client->uploadURLPool("b1")->availableCount(), 0u);
}

TEST(SmallUpload, RefusesBadInputBeforeSendingAnything)
{
    TestClient t;
    t.authorizes();
    const std::string small = "x";
    std::string_view tooLarge(small.data(), 5'000'000'001); // never read: the size check comes first
    try {
        t.client->uploadFile(tooLarge, "b1", "f", "text/plain", std::nullopt, {});
        FAIL();
    } catch (const B2Error& e) {
        EXPECT_EQ(e.kind(), B2Error::Kind::fileTooLargeForSingleUpload);
    }
    struct Case {
        std::string contentType;
        B2FileInfo info;
    };
    // Each case breaks one input rule: a space in a key, CR/LF in a key, an empty key, CR/LF or an
    // embedded NUL in the content type, and a 51-character key.
    const Case cases[] = {
        {"text/plain", {{"bad key", "v"}}},
        {"text/plain", {{"k\r\nX-Injected", "v"}}},
        {"text/plain", {{"", "v"}}},
        {"text/plain\r\nX-Injected: 1", {}},
        {std::string("text/plain\0x", 12), {}},
        {"text/plain", {{std::string(51, 'k'), "v"}}},
    };
    for (const auto& c : cases) {
        // The small upload and the start of a large file go through the same validation, so each
        // case runs through both.
        for (const auto& call : std::vector<std::function<void()>>{
                 [&] { t.client->uploadFile("abc", "b1", "f", c.contentType, std::nullopt, c.info); },
                 [&] { t.client->startLargeFile("b1", "f", c.contentType, c.info); }}) {
            try {
                call();
                ADD_FAILURE() << "accepted";
            } catch (const B2Error& e) {
                // Bad input is reported as a locally built 400 bad_request API error with a
                // message, the same shape a server refusal has.
                EXPECT_EQ(e.apiError()->status, 400);
                EXPECT_EQ(e.apiError()->code, "bad_request");
                EXPECT_FALSE(e.apiError()->message.empty());
            }
        }
    }
    // No request of any kind reached the transport across all these rejected calls.
    EXPECT_EQ(t.transport->count(), 0u);

    // Line breaks in the name and the values go out percent-encoded, never raw.
    t.transport->enqueue("b2_get_upload_url", FakeReply::json(200, uploadTargetJSON("https://pod1.example.test/up")));
    t.transport->enqueue("up", FakeReply::json(200, storedVersionJSON("f")));
    t.client->uploadFile("abc", "b1", "two\nlines", "text/plain", std::nullopt, {{"k", "a\r\nb"}});
    auto sent = t.transport->requests("up").back();
    EXPECT_EQ(sent.header("X-Bz-File-Name"), "two%0Alines");
    EXPECT_EQ(sent.header("X-Bz-Info-k"), "a%0D%0Ab");
    // Keys may hold many punctuation characters; what the cases above reject is spaces, control
    // characters, emptiness and length.
    EXPECT_TRUE(isValidFileInfoKey("b2-content-disposition"));
    EXPECT_TRUE(isValidFileInfoKey("a.b_c~!#$%^&*'|+`"));
}

TEST(SmallUpload, AnAnswerThatIsNotJSONIsReportedWithoutItsBytes)
{
    TestClient t;
    t.authorizes();
    t.transport->enqueue("b2_get_upload_url", FakeReply::json(200, uploadTargetJSON("https://pod1.example.test/up")));
    // The body starts like JSON but breaks at byte 12; the error must give only that position, not
    // the text that holds the token.
    t.transport->enqueue("up", FakeReply::text(200, "{\"fileId\": secret-token-text"));
    try {
        t.client->uploadFile("abc", "b1", "f", "text/plain", std::nullopt, {});
        FAIL();
    } catch (const B2Error& e) {
        EXPECT_EQ(e.text(), "b2_upload_file: the answer is not valid JSON (syntax error at byte 12)");
    }
}

TEST(UploadRetries, HonourTheServersRetryAfter)
{
    // Small uploads and parts alike wait what the server asked for, as the JSON calls do.
    for (bool large : {false, true}) {
        SCOPED_TRACE(large ? "part" : "small");
        TestClient t(B2Credentials{"k", "s"}, 0.4);
        t.authorizes();
        // Queued replies are consumed first, in order; the default answers once the queue for that
        // operation runs out.
        t.transport->setDefault("b2_get_upload_url", FakeReply::json(200, uploadTargetJSON("https://pod1.example.test/up")));
        t.transport->enqueue("b2_start_large_file",
                             FakeReply::json(200, json{{"fileId", "L1"}, {"fileName", "f"}, {"action", "start"}}));
        t.transport->setDefault("b2_get_upload_part_url",
                                FakeReply::json(200, json{{"fileId", "L1"}, {"uploadUrl", "https://pod.example.test/part"},
                                                          {"authorizationToken", "pt"}}));
        const std::string target = large ? "part" : "up";
        // The two refusals carry Retry-After in different letter case. Both are honoured, and the
        // waits are exactly 3 and 2 seconds with nothing added.
        t.transport->enqueue(target, FakeReply::b2Error(503, "service_unavailable", "busy").withHeader("Retry-After", "3"));
        t.transport->enqueue(target, FakeReply::b2Error(429, "too_many_requests", "slow").withHeader("retry-after", "2"));
        t.transport->setDefault("part", FakeReply::json(200, json::object()));
        t.transport->setDefault("up", FakeReply::json(200, storedVersionJSON("f")));
        t.transport->setDefault("b2_finish_large_file", FakeReply::json(200, storedVersionJSON("f")));
        if (large) {
            B2LargeUploadOptions options;
            options.bucketID = "b1";
            options.fileName = "f";
            // Parts go one at a time, so both refusals land on part 1.
            options.maxConcurrentParts = 1;
            std::vector<B2PartRetryEvent> events;
            options.onRetryEvent = [&](const B2PartRetryEvent& event) { events.push_back(event); };
            // One byte over 5,000,000 so the data qualifies for a large upload; exactly 5,000,000
            // is refused further down.
            std::string data(5'000'001, 'x');
            t.client->uploadLargeFile(std::string_view(data), options);
            // Two back-off events followed by one recovery event.
            ASSERT_EQ(events.size(), 3u);
            EXPECT_EQ(std::get<B2PartRetryEvent::BackingOff>(events[0].value).delaySeconds, 3.0);
            EXPECT_EQ(std::get<B2PartRetryEvent::BackingOff>(events[1].value).delaySeconds, 2.0);
        } else {
            t.client->uploadFile("abc", "b1", "f", "text/plain", std::nullopt, {});
        }
        EXPECT_EQ(t.sleeper->delays(), (std::vector<double>{3.0, 2.0}));
        auto warnings = t.log->events(B2LogLevel::warning);
        ASSERT_EQ(warnings.size(), 2u);
        // The first warning reports the server's 3 seconds, formatted with one decimal.
        EXPECT_NE(warnings[0].message.find("retry 1/19 in 3.0s"), std::string::npos) << warnings[0].message;
    }
}

namespace {

// A client scripted for uploads of both kinds: one upload URL, one large file "L1", finished at once.
TestClient uploadingClient(B2RetryPolicy policy = {})
{
    // Passes 0.0 where other tests pass 0.4, together with the caller's retry policy, so each case
    // starts from the same scripted replies.
    TestClient t(B2Credentials{"k", "s"}, 0.0, policy);
    t.authorizes();
    t.transport->setDefault("b2_get_upload_url", FakeReply::json(200, uploadTargetJSON("https://pod1.example.test/up")));
    t.transport->setDefault("b2_start_large_file",
                            FakeReply::json(200, json{{"fileId", "L1"}, {"fileName", "f"}, {"action", "start"}}));
    t.transport->setDefault("b2_get_upload_part_url",
                            FakeReply::json(200, json{{"fileId", "L1"}, {"uploadUrl", "https://pod.example.test/part"},
                                                      {"authorizationToken", "pt"}}));
    t.transport->setDefault("b2_finish_large_file", FakeReply::json(200, storedVersionJSON("f")));
    return t;
}

// One part at a time, so the part number in each log line is always 1 for the first failure.
B2LargeUploadOptions largeOptions()
{
    B2LargeUploadOptions options;
    options.bucketID = "b1";
    options.fileName = "f";
    options.maxConcurrentParts = 1;
    return options;
}

} // namespace

TEST(UploadLogLines, WhatEachOutcomeWrites)
{
    const std::string large(5'000'001, 'x');
    struct Case {
        const char* name;
        bool isLarge;
        std::vector<FakeReply> answers; // then accepted
        bool stop;                      // the first answer hangs until the upload is stopped
        B2LogLevel level;
        std::string line;
    };
    std::vector<Case> cases;
    // A stopped small upload logs at info; a stopped part logs only at debug, since the upload as
    // a whole reports the stop.
    cases.push_back({"small stopped", false, {FakeReply::hang()}, true, B2LogLevel::info, "Upload of f stopped"});
    cases.push_back({"part stopped", true, {FakeReply::hang()}, true, B2LogLevel::debug, "Part 1 stopped"});
    cases.push_back({"part refused", true, {FakeReply::b2Error(400, "bad_request", "no")}, false, B2LogLevel::error,
                     "Part 1 gave up after 1 attempts"});
    cases.push_back({"part recovered", true, {FakeReply::b2Error(500, "internal_error", "")}, false, B2LogLevel::notice,
                     "Part 1 succeeded after 1 retry"});
    // With nothing queued every send succeeds; 5,000,001 bytes are announced as 2 parts of 5 MB.
    cases.push_back({"large started", true, {}, false, B2LogLevel::info, "Starting f as 2 parts of 5 MB"});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestClient t = uploadingClient();
        const std::string target = c.isLarge ? "part" : "up";
        for (auto& answer : c.answers)
            t.transport->enqueue(target, std::move(answer));
        t.transport->setDefault("part", FakeReply::json(200, json::object()));
        t.transport->setDefault("up", FakeReply::json(200, storedVersionJSON("f")));
        std::stop_source stopper;
        std::thread stopping;
        if (c.stop)
            stopping = std::thread([&] {
                if (t.transport->waitForRequests(c.isLarge ? 4 : 3)) // authorize, URL (start), the hanging send
                    stopper.request_stop();
            });
        // Stopped and refused cases throw; only the log lines matter here, so any exception is
        // swallowed.
        try {
            if (c.isLarge)
                t.client->uploadLargeFile(std::string_view(large), largeOptions(), stopper.get_token());
            else
                t.client->uploadFile("abc", "b1", "f", "text/plain", std::nullopt, {}, stopper.get_token());
        } catch (const std::exception&) {
        }
        // Joins only when a stopper thread was started.
        if (stopping.joinable())
            stopping.join();
        std::vector<std::string> lines;
        // Only transfer-category lines at the case's level are compared.
        for (const auto& event : t.log->events(c.level))
            if (event.category == "transfer")
                lines.push_back(event.message);
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << ::testing::PrintToString(lines);
    }
}

TEST(UploadLogLines, AnUploadGivesUpAfterEveryAttempt)
{
    B2RetryPolicy policy;
    // Four attempts in all: three retries, each preceded by a sleep and a warning.
    policy.maxDataAttempts = 4;
    for (bool isLarge : {false, true}) {
        SCOPED_TRACE(isLarge ? "part" : "small");
        TestClient t = uploadingClient(policy);
        t.transport->setDefault(isLarge ? "part" : "up", FakeReply::b2Error(503, "service_unavailable", "busy"));
        const std::string large(5'000'001, 'x');
        try {
            if (isLarge)
                t.client->uploadLargeFile(std::string_view(large), largeOptions());
            else
                t.client->uploadFile("abc", "b1", "f", "text/plain", std::nullopt, {});
            ADD_FAILURE() << "accepted";
        } catch (const B2Error& e) {
            EXPECT_EQ(e.apiError()->status, 503);
        }
        // Four sends and three sleeps, one between each pair of attempts.
        EXPECT_EQ(t.transport->count(isLarge ? "part" : "up"), 4u);
        EXPECT_EQ(t.sleeper->delays().size(), 3u);
        auto errors = t.log->events(B2LogLevel::error);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].message, isLarge ? "Part 1 gave up after 4 attempts" : "Upload of f failed after 4 attempts");
        EXPECT_EQ(t.log->events(B2LogLevel::warning).size(), 3u);
        // A part that gives up ends the large upload without finishing the large file.
        EXPECT_EQ(t.transport->count("b2_finish_large_file"), 0u);
    }
}

TEST(LargeUploadPlan, PartSizesAndCounts)
{
    struct Case {
        std::int64_t size;
        std::int64_t recommended;
        std::optional<std::int64_t> partSize;
        std::int64_t firstLength, lastLength, count;
    };
    // A file larger than the recommended size is cut into parts of that size: 9,000,000 at
    // 6,000,000 gives 6,000,000 then 3,000,000. A file not larger is halved, so 12,000,000 at
    // 20,000,000 gives two of 6,000,000. No part but the last falls below 5,000,000: 5,000,001
    // becomes 5,000,000 and 1, 9,999,998 becomes 5,000,000 and 4,999,998, and a requested 1,000 is
    // raised to 5,000,000, giving three parts.
    const Case cases[] = {
        {5'000'001, 100'000'000, std::nullopt, 5'000'000, 1, 2},
        {9'000'000, 6'000'000, std::nullopt, 6'000'000, 3'000'000, 2},
        {12'000'000, 20'000'000, std::nullopt, 6'000'000, 6'000'000, 2}, // not above the part size: halves
        {9'999'999, 100'000'000, std::nullopt, 5'000'000, 4'999'999, 2},
        {9'999'998, 100'000'000, std::nullopt, 5'000'000, 4'999'998, 2},
        {12'000'000, 100'000'000, 1'000, 5'000'000, 2'000'000, 3},
    };
    for (const auto& c : cases) {
        FakeAuthorizationOptions auth;
        auth.recommendedPartSize = c.recommended;
        TestClient t;
        t.authorizes(auth);
        t.transport->enqueue("b2_start_large_file", FakeReply::json(200, json{{"fileId", "L1"}, {"fileName", "f"},
                                                                            {"action", "start"}}));
        t.transport->setDefault("b2_get_upload_part_url",
                                FakeReply::json(200, json{{"fileId", "L1"}, {"uploadUrl", "https://pod.example.test/part"},
                                                          {"authorizationToken", "pt"}}));
        t.transport->setDefault("part", FakeReply::json(200, json::object()));
        t.transport->setDefault("b2_finish_large_file", FakeReply::json(200, storedVersionJSON("f")));
        B2LargeUploadOptions options;
        options.bucketID = "b1";
        options.fileName = "f";
        options.partSize = c.partSize;
        options.maxConcurrentParts = 0; // counts as 1: parts go up in order
        std::string data(static_cast<std::size_t>(c.size), 'x');
        t.client->uploadLargeFile(std::string_view(data), options);
        auto parts = t.transport->requests("part");
        ASSERT_EQ(static_cast<std::int64_t>(parts.size()), c.count) << c.size;
        EXPECT_EQ(static_cast<std::int64_t>(parts.front().request.body.size()), c.firstLength) << c.size;
        EXPECT_EQ(static_cast<std::int64_t>(parts.back().request.body.size()), c.lastLength) << c.size;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            // Part numbers start at 1 and follow the order the parts were sent in.
            EXPECT_EQ(parts[i].header("X-Bz-Part-Number"), std::to_string(i + 1));
            EXPECT_EQ(parts[i].header("Content-Length"), std::to_string(parts[i].request.body.size()));
            // Each part carries its exact length and the SHA-1 of its own bytes.
            EXPECT_EQ(parts[i].header("X-Bz-Content-Sha1"), hexString(sha1(parts[i].request.body)));
        }
        auto finish = t.transport->requests("b2_finish_large_file")[0].jsonBody();
        // The finish call lists one SHA-1 per part, in part order.
        EXPECT_EQ(finish["partSha1Array"].size(), parts.size());
        EXPECT_EQ(finish["partSha1Array"][0], hexString(sha1(parts[0].request.body)));
        // The SHA-1 of the whole data is recorded at the start under large_file_sha1.
        EXPECT_EQ(t.transport->requests("b2_start_large_file")[0].jsonBody()["fileInfo"]["large_file_sha1"],
                  hexString(sha1(data)));
    }
}

TEST(LargeUploadPlan, AFailedPartStopsTheOthersAndKeepsTheLargeFile)
{
    TestClient t;
    t.authorizes();
    t.transport->enqueue("b2_start_large_file", FakeReply::json(200, json{{"fileId", "L1"}, {"fileName", "f"},
                                                                        {"action", "start"}}));
    t.transport->setDefault("b2_get_upload_part_url",
                            FakeReply::json(200, json{{"fileId", "L1"}, {"uploadUrl", "https://pod.example.test/part"},
                                                      {"authorizationToken", "pt"}}));
    // Part 2 is refused at once while every other part hangs, so only the refusal can end the
    // upload; the test shows it stops the hanging sends.
    t.transport->setHandler([](const RecordedRequest& r) -> std::optional<FakeReply> {
        if (r.operation != "part")
            return std::nullopt;
        if (r.header("X-Bz-Part-Number") == "2")
            return FakeReply::b2Error(400, "bad_request", "part two refused");
        return FakeReply::hang(); // the others are in flight until stopped
    });
    B2LargeUploadOptions options;
    options.bucketID = "b1";
    options.fileName = "f";
    // Three parts run at once; 15,000,001 bytes at 5,000,000 per part make four parts, so part 4
    // waits for a free slot.
    options.maxConcurrentParts = 3;
    std::string data(15'000'001, 'x');
    options.partSize = 5'000'000;
    try {
        t.client->uploadLargeFile(std::string_view(data), options);
        FAIL();
    } catch (const B2Error& e) {
        // The error thrown is part 2's refusal, not a cancellation of the parts that were stopped.
        EXPECT_EQ(e.apiError()->message, "part two refused");
    }
    // Neither finished nor cancelled, so the stored parts remain available for a resume.
    EXPECT_EQ(t.transport->count("b2_finish_large_file"), 0u);
    EXPECT_EQ(t.transport->count("b2_cancel_large_file"), 0u); // the parts on B2 stay for a resume
    for (const auto& part : t.transport->requests("part"))
        EXPECT_NE(part.header("X-Bz-Part-Number"), "4"); // no new part after the failure
}

TEST(LargeUploadPlan, TooSmallFailsBeforeAnyRequest)
{
    TestClient t;
    t.authorizes();
    std::string data(5'000'000, 'x');
    B2LargeUploadOptions options;
    options.bucketID = "b1";
    options.fileName = "f";
    try {
        t.client->uploadLargeFile(std::string_view(data), options);
        FAIL();
    } catch (const B2Error& e) {
        // Exactly 5,000,000 bytes is too small, and the error carries that size as its number.
        EXPECT_EQ(e.kind(), B2Error::Kind::fileTooSmallForLargeUpload);
        EXPECT_EQ(e.number(), 5'000'000);
    }
    // The size check runs before authorisation or any other request.
    EXPECT_EQ(t.transport->count(), 0u);
}

// ---- against the emulator

namespace {

// An emulator account and bucket with a client that goes through the curl transport, a recording
// log and a fake sleeper, so retries record their delays instead of waiting.
struct EmulatorClient {
    b2emu::Emulator emu;
    // Members initialise in declaration order: the emulator must exist before the account and
    // bucket, and the account before the client that uses its keys.
    b2emu::Credentials account = emu.createAccount();
    std::string bucketID = emu.createBucket(account.accountID, "upload-bucket");
    std::shared_ptr<RecordingLogSink> log = std::make_shared<RecordingLogSink>();
    std::shared_ptr<FakeSleeper> sleeper = std::make_shared<FakeSleeper>();
    std::shared_ptr<B2Client> client =
        B2Client::create({account.keyID, account.applicationKey}, std::make_shared<B2CurlTransport>(), {}, sleeper,
                         fixedJitter(0.4), log, emu.baseURL());

    // Parts of 5,000,000 bytes sent one at a time, so 15,000,001 bytes make four parts and a stop
    // lands after a known count.
    B2LargeUploadOptions options(const std::string& name) const
    {
        B2LargeUploadOptions o;
        o.bucketID = bucketID;
        o.fileName = name;
        o.contentType = "application/octet-stream";
        o.partSize = 5'000'000;
        o.maxConcurrentParts = 1;
        return o;
    }
};

// A uniquely named temporary file, removed on destruction. It can be edited in place and its
// modification time read or set, which the resume tests use to build a changed source.
struct TempFile {
    std::filesystem::path path;
    explicit TempFile(const std::string& bytes)
    {
        path = std::filesystem::temp_directory_path() / ("nuvelo-upload-test-" + randomUUIDString());
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    ~TempFile() { std::filesystem::remove(path); }
    void overwrite(std::int64_t offset, const std::string& bytes) const
    {
        // Opened for both input and output, so the write replaces bytes at the offset without
        // truncating the file.
        std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(offset);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    B2Instant modified() const
    {
        auto t = std::filesystem::last_write_time(path);
        // Converts from the file clock to the system clock and cuts to B2Instant's precision, so a
        // value read here can be written back by setModified and compared exactly.
        return std::chrono::time_point_cast<B2Instant::duration>(std::chrono::file_clock::to_sys(t));
    }
    void setModified(B2Instant instant) const
    {
        std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(instant));
    }
};

} // namespace

TEST(UploadAgainstEmulator, SmallThenLargeInMemory)
{
    EmulatorClient e;
    auto small = e.client->uploadFile("hello", e.bucketID, "dir/hello.txt", "text/plain", std::nullopt, {{"k", "v"}});
    EXPECT_EQ(small.contentSHA1, hexString(sha1("hello")));
    EXPECT_EQ(small.fileInfo.at("k"), "v");

    const std::string data = patternBytes(11'000'000);
    std::vector<std::pair<int, int>> progress;
    auto options = e.options("big.bin");
    // Three parts run at once; the progress and byte checks below must still come out whole.
    options.maxConcurrentParts = 3;
    options.onPartsProgress = [&](int done, int count) { progress.emplace_back(done, count); };
    std::optional<std::string> startedID;
    options.onLargeFileStarted = [&](const std::string& id) { startedID = id; };
    std::int64_t lastBytes = 0;
    options.onProgress = [&](std::int64_t done, std::int64_t total) {
        EXPECT_EQ(total, 11'000'000);
        lastBytes = done;
    };
    auto large = e.client->uploadLargeFile(std::string_view(data), options);
    EXPECT_EQ(large.contentLength, 11'000'000);
    EXPECT_EQ(large.fileInfo.at("large_file_sha1"), hexString(sha1(data)));
    EXPECT_EQ(large.fileID, startedID);
    // Parts progress opens with (0, 3) before any part and ends with (3, 3): 11,000,000 bytes at
    // 5,000,000 per part make three parts.
    EXPECT_EQ(progress.front(), std::make_pair(0, 3));
    EXPECT_EQ(progress.back(), std::make_pair(3, 3));
    EXPECT_EQ(lastBytes, 11'000'000);
    EXPECT_EQ(e.emu.requestCount("b2_upload_part"), 3);
    // Downloading by name returns exactly the bytes uploaded, so the parts were joined in order.
    EXPECT_EQ(e.client->downloadFileByName("upload-bucket", "big.bin").data, data);
}

TEST(UploadAgainstEmulator, ResumeSendsOnlyTheMissingParts)
{
    EmulatorClient e;
    TempFile file(patternBytes(15'000'001));
    const auto mtime = file.modified();

    std::stop_source stopper;
    std::string largeID;
    auto options = e.options("resumed.bin");
    options.lastModified = mtime;
    options.computeWholeFileSHA1 = true;
    options.onLargeFileStarted = [&](const std::string& id) { largeID = id; };
    // Stops once the second part is stored; parts 3 and 4 of the four are never sent.
    options.onPartsProgress = [&](int done, int) {
        if (done == 2)
            stopper.request_stop();
    };
    try {
        e.client->uploadLargeFile(file.path, options, stopper.get_token());
        FAIL() << "not stopped";
    } catch (const std::exception& error) {
        // A stop can surface as more than one exception type, so isCancellation decides.
        EXPECT_TRUE(isCancellation(error)) << error.what();
    }
    ASSERT_FALSE(largeID.empty());
    EXPECT_EQ(e.emu.requestCount("b2_upload_part"), 2);

    auto resume = e.options("resumed.bin");
    resume.lastModified = mtime;
    resume.resumeFileID = largeID;
    std::vector<std::pair<int, int>> progress;
    resume.onPartsProgress = [&](int done, int count) { progress.emplace_back(done, count); };
    auto finished = e.client->uploadLargeFile(file.path, resume);
    // The resume sent only parts 3 and 4, bringing the total to four.
    EXPECT_EQ(e.emu.requestCount("b2_upload_part"), 4); // parts 3 and 4 only
    // The resume's first progress report counts the two stored parts as done out of four.
    EXPECT_EQ(progress.front(), std::make_pair(2, 4));
    EXPECT_EQ(finished.contentLength, 15'000'001);
    EXPECT_TRUE(finished.fileInfo.contains("large_file_sha1"));
    auto notices = e.log->events(B2LogLevel::notice);
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.back().message, "Resuming resumed.bin: 2 of 4 parts already on B2");
    // Two stored parts of 5,000,000 bytes each: 10,000,000 bytes that will not be sent again.
    EXPECT_EQ(notices.back().detail, "10000000 of 15000001 bytes will not be sent again");
    // The whole-file SHA-1 computed at the start lets a download of the finished file verify its
    // checksum.
    EXPECT_EQ(e.client->downloadFileByName("upload-bucket", "resumed.bin").metadata.checksum.isVerified(), true);
}

namespace {

// Starts a four-part upload of `file` and stops it once two parts are stored; the large file's ID.
std::string uploadTwoOfFourParts(EmulatorClient& e, const TempFile& file, const std::string& name,
                                 std::optional<B2Instant> lastModified, bool wholeSHA1)
{
    std::stop_source stopper;
    std::string largeID;
    auto options = e.options(name);
    options.lastModified = lastModified;
    options.computeWholeFileSHA1 = wholeSHA1;
    options.onLargeFileStarted = [&](const std::string& id) { largeID = id; };
    options.onPartsProgress = [&](int done, int) {
        if (done == 2)
            stopper.request_stop();
    };
    // Any exception is accepted; the ID comes from onLargeFileStarted, which fires before the
    // stop.
    EXPECT_ANY_THROW(e.client->uploadLargeFile(file.path, options, stopper.get_token()));
    return largeID;
}

} // namespace

TEST(UploadAgainstEmulator, AResumeRefusesASourceThatChanged)
{
    // Parts 1-2 (bytes 0-10,000,000) are stored when the source changes; parts 3-4 are not sent yet.
    struct Case {
        const char* name;
        bool callerGivesTime;  // the caller passes the time it recorded, at the start and again on the resume
        bool wholeSHA1;
        std::int64_t editAt;   // -1: bytes appended instead
        bool restoreTime;      // the edit puts the old modification time back
        std::int64_t changedPart; // what the error names (0: the file as a whole)
    };
    // Part 0 means the whole file. A later modification time or a size change refuses the resume
    // as a whole. With the old time put back, an edit in stored part 2 is caught by comparing that
    // part and is named 2, and an edit in an unsent part is caught only through the whole-file
    // SHA-1.
    const Case cases[] = {
        {"kept-time-later-stored-part", true, false, 7'000'000, false, 0},
        {"no-time-given-unsent-part", false, false, 12'000'000, false, 0},
        {"kept-time-size-changed", true, false, -1, false, 0},
        {"restored-time-later-stored-part", true, false, 7'000'000, true, 2},
        {"restored-time-unsent-part-whole-sha1", true, true, 12'000'000, true, 0},
    };
    EmulatorClient e;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile file(patternBytes(15'000'001));
        const auto mtime = file.modified();
        const std::optional<B2Instant> given = c.callerGivesTime ? std::optional(mtime) : std::nullopt;
        // The emulator is shared across cases, so part counts are measured from this baseline.
        const int partsBefore = e.emu.requestCount("b2_upload_part");
        std::string largeID = uploadTwoOfFourParts(e, file, c.name, given, c.wholeSHA1);
        ASSERT_FALSE(largeID.empty());

        if (c.editAt < 0) {
            // Appending changes the size as well as the modification time.
            std::ofstream(file.path, std::ios::binary | std::ios::app) << "more";
            file.setModified(mtime + std::chrono::seconds(5));
        } else {
            file.overwrite(c.editAt, "changed");
            file.setModified(c.restoreTime ? mtime : mtime + std::chrono::seconds(5));
        }
        auto resume = e.options(c.name);
        resume.lastModified = given;
        resume.resumeFileID = largeID;
        try {
            e.client->uploadLargeFile(file.path, resume);
            ADD_FAILURE() << "resumed a changed source";
        } catch (const B2Error& error) {
            EXPECT_EQ(error.kind(), B2Error::Kind::sourceChangedSinceUpload) << error.what();
            EXPECT_EQ(error.number(), c.changedPart);
        }
        EXPECT_EQ(e.emu.requestCount("b2_upload_part") - partsBefore, 2) << "nothing sent on the resume";
    }
    // No case ever reached the finish call.
    EXPECT_EQ(e.emu.requestCount("b2_finish_large_file"), 0);
}

TEST(UploadAgainstEmulator, AResumeOfAnEditInAnUnsentPartStoresTheNewBytes)
{
    // Neither a recorded time nor a whole-file SHA-1 can see this edit, and none is needed: the stored parts
    // still match, so the finished file is the file as it is now, never a mix.
    EmulatorClient e;
    TempFile file(patternBytes(15'000'001));
    const auto mtime = file.modified();
    std::string largeID = uploadTwoOfFourParts(e, file, "unsent.bin", mtime, false);
    // Byte 12,000,000 lies in part 3, which spans bytes 10,000,000 up to 15,000,000 and has not
    // been sent yet.
    file.overwrite(12'000'000, "changed");
    file.setModified(mtime);
    auto resume = e.options("unsent.bin");
    // No recorded time and no whole-file SHA-1 are given, so the resume cannot see the edit and
    // simply sends parts 3 and 4.
    resume.resumeFileID = largeID;
    e.client->uploadLargeFile(file.path, resume);
    std::ifstream in(file.path, std::ios::binary);
    const std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(e.client->downloadFileByName("upload-bucket", "unsent.bin").data, now);
}

TEST(UploadAgainstEmulator, AResumeGoesOnWhenTheLargeFileRecordCannotBeRead)
{
    struct Case {
        int status;
        const char* code;
    };
    // Bad request, not found and unauthorized on reading the large file's record are all
    // tolerated.
    const Case cases[] = {{400, "bad_request"}, {404, "not_found"}, {401, "unauthorized"}};
    EmulatorClient e;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const std::string name = std::string("record-") + c.code;
        TempFile file(patternBytes(15'000'001));
        std::string largeID = uploadTwoOfFourParts(e, file, name, std::nullopt, true);
        b2emu::Emulator::Fault fault;
        fault.status = c.status;
        fault.code = c.code;
        // The fault hits the call that reads the record written when the large file started.
        e.emu.injectFault("b2_get_file_info", fault);
        auto resume = e.options(name);
        resume.resumeFileID = largeID;
        auto finished = e.client->uploadLargeFile(file.path, resume);
        EXPECT_EQ(finished.contentLength, 15'000'001);
        auto notices = e.log->events(B2LogLevel::notice);
        ASSERT_GE(notices.size(), 2u);
        // The notice about the missing record comes just before the resume notice.
        EXPECT_EQ(notices[notices.size() - 2].message,
                  "Could not read what " + name + " recorded at its start; checking its stored parts only");
        EXPECT_EQ(notices.back().message, "Resuming " + name + ": 2 of 4 parts already on B2");
    }

    // The stored-part check still runs without the record.
    TempFile file(patternBytes(15'000'001));
    std::string largeID = uploadTwoOfFourParts(e, file, "record-edited", std::nullopt, false);
    // 7,000,000 lies in stored part 2, so comparing the stored parts finds the edit without the
    // record.
    file.overwrite(7'000'000, "changed");
    b2emu::Emulator::Fault refused;
    refused.status = 400;
    refused.code = "bad_request";
    e.emu.injectFault("b2_get_file_info", refused);
    auto resume = e.options("record-edited");
    resume.resumeFileID = largeID;
    try {
        e.client->uploadLargeFile(file.path, resume);
        ADD_FAILURE();
    } catch (const B2Error& error) {
        EXPECT_EQ(error.number(), 2);
    }
}

TEST(UploadAgainstEmulator, AChangedFirstPartIsRefused)
{
    EmulatorClient e;
    // 10,000,001 bytes make three parts; the stop comes after part 1 is stored.
    const std::string data = patternBytes(10'000'001);
    std::stop_source stopper;
    std::string largeID;
    auto options = e.options("spot.bin");
    options.onLargeFileStarted = [&](const std::string& id) { largeID = id; };
    options.onPartsProgress = [&](int done, int) {
        if (done == 1)
            stopper.request_stop();
    };
    EXPECT_ANY_THROW(e.client->uploadLargeFile(std::string_view(data), options, stopper.get_token()));
    std::string changed = data;
    // Changes byte 10, inside stored part 1, so the refusal names part 1.
    changed[10] = static_cast<char>(changed[10] + 1);
    auto resume = e.options("spot.bin");
    resume.resumeFileID = largeID;
    try {
        e.client->uploadLargeFile(std::string_view(changed), resume);
        FAIL();
    } catch (const B2Error& error) {
        EXPECT_EQ(error.kind(), B2Error::Kind::sourceChangedSinceUpload);
        EXPECT_EQ(error.number(), 1);
    }
}

TEST(UploadAgainstEmulator, BusyPartsAreRetriedWithEvents)
{
    EmulatorClient e;
    e.emu.injectFault("b2_upload_part", {}, 2); // 503 service_unavailable twice
    std::vector<B2PartRetryEvent> events;
    auto options = e.options("busy.bin");
    options.onRetryEvent = [&](const B2PartRetryEvent& event) { events.push_back(event); };
    const std::string data = patternBytes(10'000'001);
    auto version = e.client->uploadLargeFile(std::string_view(data), options);
    EXPECT_EQ(version.contentLength, 10'000'001);

    using BackingOff = B2PartRetryEvent::BackingOff;
    ASSERT_EQ(events.size(), 3u);
    // Part 1 fails twice; the back-off events carry retry numbers 1 and 2, and their delays of 1.4
    // and 1.9 seconds match the sleeper's record below.
    EXPECT_EQ(events[0], (B2PartRetryEvent{BackingOff{1, 1, 20, 1.4, "B2 503 service_unavailable"}}));
    EXPECT_EQ(events[1], (B2PartRetryEvent{BackingOff{1, 2, 20, 1.9, "B2 503 service_unavailable"}}));
    // The third event marks part 1's recovery.
    EXPECT_EQ(events[2], (B2PartRetryEvent{B2PartRetryEvent::Recovered{1}}));
    EXPECT_EQ(e.sleeper->delays(), (std::vector<double>{1.4, 1.9}));
    auto notices = e.log->events(B2LogLevel::notice);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].message, "Part 1 succeeded after 2 retries");
    EXPECT_EQ(e.log->events(B2LogLevel::warning)[0].message, "Part 1 refused, retry 1/19 in 1.4s");
    // Each retry fetched a fresh part URL; parts 2 and 3 reused the one that worked.
    EXPECT_EQ(e.emu.requestCount("b2_get_upload_part_url"), 3);
    // Three parts sent once each, plus the two refused sends of part 1.
    EXPECT_EQ(e.emu.requestCount("b2_upload_part"), 3 + 2);
}

TEST(ByteTally, LatestCountPerPartPlusTheBaselineCappedAtTheTotal)
{
    // A baseline of 10,000,000 bytes already counted, out of a total of 20,000,000.
    ByteTally tally(10'000'000, 20'000'000);
    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    auto record = [&](std::int64_t done, std::int64_t total) { reports.emplace_back(done, total); };
    // 10,000,000 + 3,000,000 = 13,000,000. Part 3's next report of 5,000,000 replaces this one
    // instead of adding to it, giving 15,000,000; part 4 brings it to 19,000,000.
    tally.record(3, 3'000'000, record);
    tally.record(3, 5'000'000, record);
    tally.record(4, 4'000'000, record);
    // 19,000,000 - 0 + 9,000,000 would be 28,000,000, but the report is capped at the 20,000,000
    // total.
    tally.record(5, 9'000'000, record);
    EXPECT_EQ(reports, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                           {13'000'000, 20'000'000}, {15'000'000, 20'000'000}, {19'000'000, 20'000'000},
                           {20'000'000, 20'000'000}}));
}

TEST(ReadFileRange, ExactBytesOrAShortRead)
{
    const auto path = std::filesystem::temp_directory_path() / ("nuvelo-range-" + randomUUIDString());
    std::ofstream(path, std::ios::binary) << "0123456789";
    // Reads the half-open range from 2 up to 5: three bytes.
    EXPECT_EQ(readFileRange(path, 2, 5), "234");
    // An empty range reads nothing and returns an empty string.
    EXPECT_EQ(readFileRange(path, 4, 4), "");
    try {
        // Asks for bytes 8 to 12 of a ten-byte file; only two exist, so it throws a short-read
        // error naming the offset and the file name.
        readFileRange(path, 8, 12);
        ADD_FAILURE();
    } catch (const B2Error& e) {
        EXPECT_EQ(e.text(), "Short read at offset 8 of " + path.filename().string());
    }
    std::filesystem::remove(path);
    // A missing file raises a filesystem error, not a B2Error.
    EXPECT_THROW(readFileRange(path, 0, 1), std::filesystem::filesystem_error);
}
