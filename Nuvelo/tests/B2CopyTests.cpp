// Server-side copies: one call, or a large file of copied parts that is cleaned up when it fails.

#include <gtest/gtest.h>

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

// One byte more than the 5,000,000,000-byte source that the next test still copies in a single
// call, so copies of this size must go through parts; at 100,000,000 bytes per part that gives 50
// full parts plus a 51st part of one byte.
constexpr std::int64_t overSingleLimit = 5'000'000'001;

// Builds the smallest file-version reply the client accepts here; action defaults to "upload", and
// the start reply passes "start".
json versionJSON(const std::string& id, const std::string& name, const std::string& action = "upload")
{
    return {{"fileId", id}, {"fileName", name}, {"action", action}};
}

// A copy source whose fileInfo carries large_file_sha1, so the tests can check that a large copy
// passes the source's info on to the start request; no content type is set.
B2FileVersion sourceVersion(std::int64_t length)
{
    B2FileVersion v;
    v.fileID = "SRC";
    v.fileName = "big.iso";
    v.action = B2FileAction::upload;
    v.contentLength = length;
    v.fileInfo = {{"large_file_sha1", "abc"}};
    return v;
}

// Scripts a large copy: start answers L1, every part answers with a checksum, finish answers.
void scriptLargeCopy(FakeTransport& fake)
{
    // setDefault replies answer each call of that name that has nothing enqueued. Tests that
    // enqueue their own replies see them served first, in order, before these defaults take over.
    fake.setDefault("b2_start_large_file", FakeReply::json(200, versionJSON("L1", "copy.iso", "start")));
    fake.setDefault("b2_copy_part", FakeReply::json(200, json{{"fileId", "L1"}, {"partNumber", 1},
                                                              {"contentLength", 1}, {"contentSha1", "sha"}}));
    fake.setDefault("b2_finish_large_file", FakeReply::json(200, versionJSON("L1", "copy.iso")));
    fake.setDefault("b2_cancel_large_file", FakeReply::json(200, json{{"fileId", "L1"}, {"accountId", "a"},
                                                                      {"bucketId", "b"}, {"fileName", "copy.iso"}}));
}

} // namespace

TEST(CopyRequests, CopyFileMembers)
{
    TestClient t;
    t.authorizes();
    t.transport->setDefault("b2_copy_file", FakeReply::json(200, versionJSON("N", "new")));
    // With no destination bucket, no range and COPY metadata, the body must contain only the three
    // keys below, with no empty or null placeholders.
    t.client->copyFile("S", "new", std::nullopt, std::nullopt, B2CopyMetadata::copyFromSource());
    // The inclusive range {0, 99} becomes "bytes=0-99", and a REPLACE with an empty info map still
    // sends fileInfo as an empty object.
    t.client->copyFile("S", "new", std::string("B2"), B2InclusiveRange{0, 99}, B2CopyMetadata::replace("text/x", {}));
    auto sent = t.transport->requests("b2_copy_file");
    EXPECT_EQ(sent[0].jsonBody(), (json{{"sourceFileId", "S"}, {"fileName", "new"}, {"metadataDirective", "COPY"}}));
    EXPECT_EQ(sent[1].jsonBody(), (json{{"sourceFileId", "S"},
                                        {"fileName", "new"},
                                        {"destinationBucketId", "B2"},
                                        {"range", "bytes=0-99"},
                                        {"metadataDirective", "REPLACE"},
                                        {"contentType", "text/x"},
                                        {"fileInfo", json::object()}}));
}

TEST(CopyFileVersion, RouteFollowsTheSize)
{
    TestClient t;
    t.authorizes();
    scriptLargeCopy(*t.transport);
    t.transport->setDefault("b2_copy_file", FakeReply::json(200, versionJSON("N", "copy.iso")));

    // Exactly 5,000,000,000 bytes still takes the single b2_copy_file route, and the destination
    // bucket is passed through.
    auto single = t.client->copyFileVersion(sourceVersion(5'000'000'000), "copy.iso", "DEST", 100'000'000);
    EXPECT_EQ(single.route, B2CopyRoute::single());
    EXPECT_EQ(t.transport->requests("b2_copy_file")[0].jsonBody()["destinationBucketId"], "DEST");

    auto parts = t.client->copyFileVersion(sourceVersion(overSingleLimit), "copy.iso", "DEST", 100'000'000);
    EXPECT_EQ(parts.route, B2CopyRoute::parts(51));
    auto copied = t.transport->requests("b2_copy_part");
    ASSERT_EQ(copied.size(), 51u);
    // The first part covers bytes 0 to 99,999,999, which is 100,000,000 bytes in an inclusive
    // range. The part number starts at 1.
    EXPECT_EQ(copied[0].jsonBody(), (json{{"sourceFileId", "SRC"}, {"largeFileId", "L1"}, {"partNumber", 1},
                                          {"range", "bytes=0-99999999"}}));
    EXPECT_EQ(copied[50].jsonBody()["range"], "bytes=5000000000-5000000000");
    auto start = t.transport->requests("b2_start_large_file")[0].jsonBody();
    // No content type on the source leads to "b2/x-auto" on the start request, while the source's
    // fileInfo is passed on unchanged.
    EXPECT_EQ(start["contentType"], "b2/x-auto");
    EXPECT_EQ(start["fileInfo"], (json{{"large_file_sha1", "abc"}}));
    // The finish call lists one checksum for each of the 51 copied parts.
    EXPECT_EQ(t.transport->requests("b2_finish_large_file")[0].jsonBody()["partSha1Array"].size(), 51u);

    B2FileVersion folder;
    folder.fileName = "dir/";
    folder.action = B2FileAction::folder;
    // A folder entry is refused with a B2Error, even with a part size of 0.
    EXPECT_THROW(t.client->copyFileVersion(folder, "x", "DEST", 0), B2Error);
}

TEST(CopyFileVersion, PartsAreSizedSoTheCountFits)
{
    TestClient t;
    t.authorizes();
    scriptLargeCopy(*t.transport);
    // One good part and then a refusal, so the 2 TB copy stops after its second part instead of
    // running through all 10,000.
    t.transport->enqueue("b2_copy_part", FakeReply::json(200, json{{"fileId", "L1"}, {"partNumber", 1},
                                                                   {"contentLength", 1}, {"contentSha1", "s"}}));
    t.transport->enqueue("b2_copy_part", FakeReply::b2Error(400, "bad_request", "stop here"));
    // 2 TB at a requested 5 MB would need 400,000 parts: each part carries a ten-thousandth instead.
    EXPECT_THROW(t.client->copyFileVersion(sourceVersion(2'000'000'000'000), "copy.iso", "DEST", 5'000'000), B2Error);
    // 2,000,000,000,000 bytes / 10,000 parts = 200,000,000 bytes per part, so the first range ends
    // at 199,999,999 instead of 4,999,999.
    EXPECT_EQ(t.transport->requests("b2_copy_part")[0].jsonBody()["range"], "bytes=0-199999999");

    // Beyond 10,000 parts of the largest size nothing is started at all.
    try {
        t.client->copyFileVersion(sourceVersion(60'000'000'000'000), "copy.iso", "DEST", 100'000'000);
        FAIL();
    } catch (const B2Error& e) {
        EXPECT_EQ(e.kind(), B2Error::Kind::partCountExceeded);
        // The number reports the count at the largest part size: 60,000,000,000,000 /
        // 5,000,000,000 = 12,000 parts, which is above the 10,000-part limit.
        EXPECT_EQ(e.number(), 12'000);
    }
    // The count is still the single start from the 2 TB copy above, so the oversized copy fails
    // before any request.
    EXPECT_EQ(t.transport->count("b2_start_large_file"), 1u);
}

TEST(CopyFileVersion, AFailedPartCancelsTheLargeFile)
{
    TestClient t;
    t.authorizes();
    scriptLargeCopy(*t.transport);
    for (int i = 0; i < 2; ++i)
        t.transport->enqueue("b2_copy_part", FakeReply::json(200, json{{"fileId", "L1"}, {"partNumber", i + 1},
                                                                       {"contentLength", 1}, {"contentSha1", "s"}}));
    // 10,000,000,000 bytes at 1,000,000,000 per part plans 10 parts; parts 1 and 2 succeed, and
    // part 3 is refused.
    t.transport->enqueue("b2_copy_part", FakeReply::b2Error(400, "bad_request", "part 3 refused"));
    // The cancel itself fails with a 500. The check below shows that the part's error, not the
    // cancel's, reaches the caller.
    t.transport->enqueue("b2_cancel_large_file", FakeReply::b2Error(500, "internal_error", "and this too"));
    try {
        t.client->copyFileVersion(sourceVersion(10'000'000'000), "copy.iso", "DEST", 1'000'000'000);
        FAIL();
    } catch (const B2Error& e) {
        EXPECT_EQ(e.apiError()->message, "part 3 refused");
    }
    EXPECT_EQ(t.transport->count("b2_copy_part"), 3u);
    EXPECT_EQ(t.transport->count("b2_finish_large_file"), 0u);
    // At least one cancel is required, and the client may retry after the 500.
    EXPECT_GE(t.transport->count("b2_cancel_large_file"), 1u);
    // The cancel request carries only the large file's id.
    EXPECT_EQ(t.transport->requests("b2_cancel_large_file")[0].jsonBody(), (json{{"fileId", "L1"}}));
}

TEST(CopyFileVersion, AStopMidwayStillCancelsTheLargeFile)
{
    TestClient t;
    t.authorizes();
    scriptLargeCopy(*t.transport);
    std::stop_source stopper;
    t.transport->enqueue("b2_copy_part", FakeReply::json(200, json{{"fileId", "L1"}, {"partNumber", 1},
                                                                   {"contentLength", 1}, {"contentSha1", "s"}}));
    auto hanging = FakeReply::hang();
    // The stop is requested at the moment the second part's exchange is served, so the copy is
    // stopped while a part is in flight.
    hanging.onServe = [&] { stopper.request_stop(); };
    t.transport->enqueue("b2_copy_part", std::move(hanging));
    try {
        t.client->copyFileVersion(sourceVersion(overSingleLimit), "copy.iso", "DEST", 100'000'000,
                                  stopper.get_token());
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_TRUE(isCancellation(e)) << e.what();
    }
    // The clean-up ran with a token of its own and reached B2.
    auto cancels = t.transport->requests("b2_cancel_large_file");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].jsonBody()["fileId"], "L1");
}

TEST(CopyLargeFile, PlansFromTheAuthorizationAndReportsProgress)
{
    TestClient t;
    t.authorizes();
    scriptLargeCopy(*t.transport);
    // Collects (done, count) pairs; with 51 parts the callback runs once per part, from (1, 51) to
    // (51, 51).
    std::vector<std::pair<int, int>> progress;
    t.client->copyLargeFile("SRC", overSingleLimit, "DEST", "copy.iso", std::nullopt, {},
                            [&](int done, int count) { progress.emplace_back(done, count); });
    EXPECT_EQ(progress.size(), 51u);
    EXPECT_EQ(progress.front(), std::make_pair(1, 51));
    EXPECT_EQ(progress.back(), std::make_pair(51, 51));
    // copyLargeFile sends exactly the fileInfo it is given, here an empty object, and does not
    // take any info from the source.
    EXPECT_EQ(t.transport->requests("b2_start_large_file")[0].jsonBody()["fileInfo"], json::object());
    // No part size is passed here, yet the last range is the one-byte tail seen with
    // 100,000,000-byte parts above.
    EXPECT_EQ(t.transport->requests("b2_copy_part")[50].jsonBody()["range"], "bytes=5000000000-5000000000");

    try {
        t.client->copyLargeFile("SRC", 60'000'000'000'000, "DEST", "x", std::nullopt, {});
        FAIL();
    } catch (const B2Error& e) {
        EXPECT_EQ(e.kind(), B2Error::Kind::partCountExceeded);
        EXPECT_EQ(e.number(), 12'000);
        // maximum() reports the 10,000-part limit that the 12,000 needed parts exceed.
        EXPECT_EQ(e.maximum(), 10'000);
    }
}

TEST(CopyLargeFile, EveryFailureAfterTheStartCancelsQuietly)
{
    struct Case {
        const char* what;
        std::function<void(FakeTransport&)> script;
    };
    const Case cases[] = {
        {"part without checksum",
         [](FakeTransport& f) {
             // This part reply has no contentLength and a contentSha1 of "none", and the client
             // must treat it as a failure after the start.
             f.enqueue("b2_copy_part", FakeReply::json(200, json{{"fileId", "L1"}, {"partNumber", 1},
                                                                 {"contentSha1", "none"}}));
         }},
        {"refused part", [](FakeTransport& f) { f.enqueue("b2_copy_part", FakeReply::b2Error(400, "bad_request", "x")); }},
        {"refused finish",
         [](FakeTransport& f) { f.enqueue("b2_finish_large_file", FakeReply::b2Error(400, "bad_request", "x")); }},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh client and transport, so enqueued replies and request counts do
        // not carry over between cases.
        TestClient t;
        t.authorizes();
        scriptLargeCopy(*t.transport);
        c.script(*t.transport);
        EXPECT_THROW(t.client->copyLargeFile("SRC", overSingleLimit, "DEST", "copy.iso", std::nullopt, {}), B2Error)
            << c.what;
        // Each failure after the start ends in exactly one cancel, whichever step failed.
        EXPECT_EQ(t.transport->count("b2_cancel_large_file"), 1u) << c.what;
    }
}

TEST(CopyAgainstEmulator, SmallCopiesKeepTheSourceMetadata)
{
    b2emu::Emulator emu;
    auto account = emu.createAccount();
    auto source = emu.createBucket(account.accountID, "copy-source");
    auto target = emu.createBucket(account.accountID, "copy-target");
    auto client = B2Client::create({account.keyID, account.applicationKey}, std::make_shared<B2CurlTransport>(), {},
                                   std::make_shared<FakeSleeper>(), fixedJitter(0), std::make_shared<RecordingLogSink>(),
                                   emu.baseURL());
    // A 14-byte source with the custom info k=v. The copies below check that this info and the
    // bytes arrive.
    auto original = client->uploadFile("copy me please", source, "a.txt", "text/plain", std::nullopt, {{"k", "v"}});

    auto result = client->copyFileVersion(original, "b.txt", target, 100'000'000);
    EXPECT_EQ(result.route, B2CopyRoute::single());
    EXPECT_EQ(result.version.fileInfo.at("k"), "v");
    EXPECT_EQ(client->downloadFileByName("copy-target", "b.txt").data, "copy me please");

    // No destination bucket is given, so the copy lands in the source bucket. The inclusive range
    // 0 to 3 keeps the first four bytes, "copy".
    auto ranged = client->copyFile(*original.fileID, "c.txt", std::nullopt, B2InclusiveRange{0, 3},
                                   B2CopyMetadata::replace("text/x-copy", {{"new", "1"}}));
    EXPECT_EQ(ranged.contentType, "text/x-copy");
    EXPECT_EQ(client->downloadFileByName("copy-source", "c.txt").data, "copy");

    // Even through copyLargeFile, a 14-byte source is copied with b2_copy_file, which is why the
    // emulator counts three such calls.
    auto viaLarge = client->copyLargeFile(*original.fileID, original.contentLength, target, "d.txt", std::nullopt, {});
    EXPECT_EQ(client->downloadFileByName("copy-target", "d.txt").data, "copy me please");
    EXPECT_EQ(emu.requestCount("b2_copy_file"), 3);
}

TEST(CopyAgainstEmulator, ALargeFileAssembledFromCopiedParts)
{
    b2emu::Emulator emu;
    auto account = emu.createAccount();
    auto bucket = emu.createBucket(account.accountID, "parts-bucket");
    auto client = B2Client::create({account.keyID, account.applicationKey}, std::make_shared<B2CurlTransport>(), {},
                                   std::make_shared<FakeSleeper>(), fixedJitter(0), std::make_shared<RecordingLogSink>(),
                                   emu.baseURL());
    // 5,000,000 bytes of 'a' followed by 1,000,000 bytes of 'b', so a part copied from the wrong
    // range would fail its checksum.
    std::string bytes(6'000'000, 'a');
    bytes.replace(5'000'000, 1'000'000, std::string(1'000'000, 'b'));
    auto source = client->uploadFile(bytes, bucket, "source.bin", "application/octet-stream", std::nullopt, {});

    auto started = client->startLargeFile(bucket, "assembled.bin", "application/octet-stream", {{"origin", "copy"}});
    ASSERT_TRUE(started.fileID);
    // copyPartRange takes inclusive byte bounds: 0 to 4,999,999 is exactly the 5,000,000 'a'
    // bytes.
    auto first = client->copyPartRange(*source.fileID, *started.fileID, 1, 0, 4'999'999);
    // copyLargeFilePart returns a different result type, whose checksum field is contentSHA1 and
    // optional, hence the dereference at finish.
    auto second = client->copyLargeFilePart(*started.fileID, 2, *source.fileID, B2InclusiveRange{5'000'000, 5'999'999});
    EXPECT_EQ(first.contentLength, 5'000'000);
    EXPECT_EQ(first.contentSha1, hexString(sha1(bytes.substr(0, 5'000'000))));
    EXPECT_EQ(second.contentSHA1, hexString(sha1(bytes.substr(5'000'000))));
    EXPECT_EQ(client->listParts(*started.fileID, std::nullopt, 1000).parts.size(), 2u);

    // The checksums are passed in part order, and the finished length is the sum of both parts.
    auto finished = client->finishLargeFile(*started.fileID, {first.contentSha1, *second.contentSHA1});
    EXPECT_EQ(finished.contentLength, 6'000'000);
    EXPECT_EQ(client->downloadFileByName("parts-bucket", "assembled.bin", std::nullopt, false).data, bytes);

    auto abandoned = client->startLargeFile(bucket, "abandoned.bin", "b2/x-auto", {});
    // An unfinished large file shows up in the listing until it is cancelled.
    EXPECT_EQ(client->unfinishedLargeFiles(bucket, std::nullopt).collect().size(), 1u);
    client->cancelLargeFile(*abandoned.fileID);
    EXPECT_TRUE(client->unfinishedLargeFiles(bucket, std::nullopt).collect().empty());
}
