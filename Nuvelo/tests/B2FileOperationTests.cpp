// Single-file operations, large-file primitives and share links: what each sends and what comes back.

#include <gtest/gtest.h>

#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2CurlTransport.h"
#include "Nuvelo/testsupport/FakeSleeper.h"
#include "Nuvelo/testsupport/FakeTransport.h"
#include "b2emu/Emulator.h"

using namespace nuvelo;
using namespace nuvelo::testsupport;
using nlohmann::json;

// Each case calls one client method and checks that the latest request for that operation sent
// exactly the expected JSON members. Every request must be a POST carrying the account token,
// which the test expects to be token-1.
TEST(FileOperationRequests, BodiesCarryExactlyTheirMembers)
{
    TestClient t;
    t.authorizes();
    // Default replies answer every call to an operation, so the cases that call the same operation
    // twice each get a decodable answer.
    t.transport->setDefault("b2_delete_file_version", FakeReply::json(200, json{{"fileId", "F"}, {"fileName", "n"}}));
    t.transport->setDefault("b2_update_file_legal_hold",
                            FakeReply::json(200, json{{"fileId", "F"}, {"fileName", "n"}, {"legalHold", "on"}}));
    t.transport->setDefault("b2_start_large_file", FakeReply::json(200, json{{"fileId", "L"}, {"fileName", "n"},
                                                                            {"action", "start"}}));
    t.transport->setDefault("b2_finish_large_file", FakeReply::json(200, json{{"fileId", "L"}, {"fileName", "n"},
                                                                             {"action", "upload"}}));
    t.transport->setDefault("b2_list_parts", FakeReply::json(200, json{{"parts", json::array()}}));
    t.transport->setDefault("b2_copy_part", FakeReply::json(200, json{{"fileId", "L"}, {"partNumber", 2}}));

    // Each case pairs an operation name with a call and the complete body that call must send.
    struct Case {
        const char* operation;
        std::function<void()> call;
        json expected;
    };
    // An absent optional argument leaves its member out of the body instead of sending null. For
    // example, bypassGovernance false omits the member, and listParts with no start sends only
    // fileId and maxPartCount. The inclusive range 5,000,000 to 9,999,999 becomes the string
    // bytes=5000000-9999999, with both ends kept.
    const Case cases[] = {
        {"b2_delete_file_version", [&] { t.client->deleteFileVersion("F", "n", false); },
         json{{"fileId", "F"}, {"fileName", "n"}}},
        {"b2_delete_file_version", [&] { t.client->deleteFileVersion("F", "n", true); },
         json{{"fileId", "F"}, {"fileName", "n"}, {"bypassGovernance", true}}},
        {"b2_update_file_legal_hold", [&] { EXPECT_TRUE(t.client->updateLegalHold("F", "n", true).isOn()); },
         json{{"fileId", "F"}, {"fileName", "n"}, {"legalHold", "on"}}},
        {"b2_update_file_legal_hold", [&] { t.client->updateLegalHold("F", "n", false); },
         json{{"fileId", "F"}, {"fileName", "n"}, {"legalHold", "off"}}},
        {"b2_start_large_file", [&] { t.client->startLargeFile("B", "n", "text/plain", {}); },
         json{{"bucketId", "B"}, {"fileName", "n"}, {"contentType", "text/plain"}, {"fileInfo", json::object()}}},
        {"b2_finish_large_file", [&] { t.client->finishLargeFile("L", {}); },
         json{{"fileId", "L"}, {"partSha1Array", json::array()}}},
        {"b2_list_parts", [&] { t.client->listParts("L", std::nullopt, 1000); },
         json{{"fileId", "L"}, {"maxPartCount", 1000}}},
        {"b2_copy_part", [&] { t.client->copyLargeFilePart("L", 2, "S", std::nullopt); },
         json{{"sourceFileId", "S"}, {"largeFileId", "L"}, {"partNumber", 2}}},
        {"b2_copy_part", [&] { t.client->copyLargeFilePart("L", 2, "S", B2InclusiveRange{5'000'000, 9'999'999}); },
         json{{"sourceFileId", "S"}, {"largeFileId", "L"}, {"partNumber", 2}, {"range", "bytes=5000000-9999999"}}},
    };
    for (const auto& c : cases) {
        c.call();
        // requests returns every request sent so far for the operation; back() picks the one this
        // case just made, because cases share one client.
        auto sent = t.transport->requests(c.operation);
        ASSERT_FALSE(sent.empty()) << c.operation;
        // The whole JSON objects are compared, so an extra member fails the case just as a missing
        // one does.
        EXPECT_EQ(sent.back().jsonBody(), c.expected) << c.operation;
        EXPECT_EQ(sent.back().request.method, "POST");
        EXPECT_EQ(sent.back().header("Authorization"), "token-1");
    }
}

// Each reply is well-formed JSON but lacks a member the decoder requires. The resulting
// invalidResponse error text must begin with the operation name and a colon.
TEST(FileOperationRequests, UndecodableAnswersNameTheOperation)
{
    TestClient t;
    t.authorizes();
    t.transport->enqueue("b2_hide_file", FakeReply::json(200, json{{"fileName", "n"}})); // no "action"
    // The legal hold answer has no legalHold member.
    t.transport->enqueue("b2_update_file_legal_hold", FakeReply::json(200, json{{"fileId", "F"}, {"fileName", "n"}}));
    // The upload part URL answer has only fileId and authorizationToken.
    t.transport->enqueue("b2_get_upload_part_url", FakeReply::json(200, json{{"fileId", "L"}, {"authorizationToken", "t"}}));
    struct Case {
        const char* prefix;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"b2_hide_file: ", [&] { t.client->hideFile("B", "n"); }},
        {"b2_update_file_legal_hold: ", [&] { t.client->updateLegalHold("F", "n", true); }},
        {"b2_get_upload_part_url: ", [&] { t.client->getUploadPartURL("L"); }},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            // Reached only if the call returned instead of throwing.
            ADD_FAILURE() << c.prefix;
        } catch (const B2Error& e) {
            EXPECT_EQ(e.kind(), B2Error::Kind::invalidResponse);
            // rfind with position 0 only matches at the start, so this checks that the text begins
            // with the prefix.
            EXPECT_EQ(e.text().rfind(c.prefix, 0), 0u) << e.text();
        }
    }
}

// Requested durations are clamped into the range 1 to 604800 seconds before sending. For example,
// 0 and -5 are sent as 1, and 604801 is sent as 604800. The returned token goes into a share link
// that the client builds from the authorized download URL.
TEST(ShareLinks, DurationIsClampedAndTheLinkCarriesTheToken)
{
    FakeAuthorizationOptions auth;
    // The trailing slash must not double up: the expected links read example.test/file/ with a
    // single slash.
    auth.downloadURL = "https://f000.example.test/";
    TestClient t;
    t.authorizes(auth);
    t.transport->setDefault("b2_get_download_authorization",
                            FakeReply::json(200, json{{"bucketId", "B"}, {"fileNamePrefix", "p"},
                                                      {"authorizationToken", "tok/en+="}}));
    const std::pair<std::int64_t, std::int64_t> durations[] = {
        {0, 1}, {-5, 1}, {3600, 3600}, {604800, 604800}, {604801, 604800}};
    for (auto [given, sent] : durations) {
        // The file name prefix goes into the JSON body as given, with no percent-encoding of the
        // space.
        t.client->getDownloadAuthorization("B", "docs/a b.pdf", given);
        EXPECT_EQ(t.transport->requests("b2_get_download_authorization").back().jsonBody(),
                  (json{{"bucketId", "B"}, {"fileNamePrefix", "docs/a b.pdf"}, {"validDurationInSeconds", sent}}));
    }
    // The path keeps its slash but percent-encodes the space and each UTF-8 byte of é. With no
    // token, the link has no query at all.
    EXPECT_EQ(t.client->authorizedDownloadURL("bucket", "docs/a b\xC3\xA9.pdf", std::nullopt),
              "https://f000.example.test/file/bucket/docs/a%20b%C3%A9.pdf");
    // Every reserved character of the token is encoded in the query, including slash, plus and
    // equals.
    EXPECT_EQ(t.client->authorizedDownloadURL("bucket", "x", std::string("tok/en+=")),
              "https://f000.example.test/file/bucket/x?Authorization=tok%2Fen%2B%3D");
    // An empty token still adds the Authorization query, unlike nullopt.
    EXPECT_EQ(t.client->authorizedDownloadURL("bucket", "x", std::string("")),
              "https://f000.example.test/file/bucket/x?Authorization=");
    // The token must never reach the log, even though it was received and placed in a link.
    EXPECT_EQ(t.log->allText().find("tok/en"), std::string::npos);

    // This queued reply lacks authorizationToken, so decoding the grant must throw.
    t.transport->enqueue("b2_get_download_authorization",
                         FakeReply::json(200, json{{"bucketId", "B"}, {"fileNamePrefix", "p"}}));
    EXPECT_THROW(t.client->getDownloadAuthorization("B", "p", 60), B2Error);
}

// ---- against the emulator

namespace {

// Members initialize in declaration order, so the emulator exists before the account is created in
// it, and both exist before the client is pointed at the emulator's URL. The real curl transport
// talks to the emulator, while the fake sleeper and zero jitter keep retries from waiting.
struct EmulatorClient {
    b2emu::Emulator emu;
    b2emu::Credentials account = emu.createAccount();
    std::shared_ptr<B2Client> client =
        B2Client::create({account.keyID, account.applicationKey}, std::make_shared<B2CurlTransport>(), {},
                         std::make_shared<FakeSleeper>(), fixedJitter(0), std::make_shared<RecordingLogSink>(),
                         emu.baseURL());
};

} // namespace

// One file goes through info, a share link fetched without the account, hiding, and deleting its
// original version.
TEST(FileOperationsAgainstEmulator, InfoHideDeleteAndShareLink)
{
    EmulatorClient e;
    auto bucket = e.emu.createBucket(e.account.accountID, "ops-bucket");
    auto stored = e.client->uploadFile("shared words", bucket, "docs/share me.txt", "text/plain", std::nullopt, {});

    auto info = e.client->getFileInfo(*stored.fileID);
    EXPECT_EQ(info.fileName, "docs/share me.txt");
    // shared words is 12 bytes.
    EXPECT_EQ(info.contentLength, 12);

    auto grant = e.client->getDownloadAuthorization(bucket, "docs/share me.txt", 3600);
    auto link = e.client->authorizedDownloadURL("ops-bucket", "docs/share me.txt", grant.authorizationToken);
    // The link must start with the emulator base URL, then /file/, the bucket name, and the
    // encoded file name.
    EXPECT_EQ(link.rfind(e.emu.baseURL() + "/file/ops-bucket/docs/share%20me.txt?Authorization=", 0), 0u) << link;
    // Anyone holding the link can fetch the file: no account token is sent.
    B2CurlTransport plain;
    B2HTTPRequest anonymous;
    anonymous.url = link;
    // The request goes through a separate transport with no client, so only the token inside the
    // link authorizes it.
    auto fetched = plain.data(anonymous, {});
    EXPECT_EQ(fetched.response.status, 200);
    EXPECT_EQ(fetched.body, "shared words");

    auto marker = e.client->hideFile(bucket, "docs/share me.txt");
    EXPECT_TRUE(marker.isHideMarker());
    // Once hidden, the name no longer appears among current file names.
    EXPECT_TRUE(e.client->listFileNames(bucket, std::nullopt, 10).files.empty());

    auto deleted = e.client->deleteFileVersion(*stored.fileID, "docs/share me.txt");
    EXPECT_EQ(deleted.fileID, *stored.fileID);
    // Deleting the uploaded version leaves the hide marker as the only version of the name.
    auto remaining = e.client->listFileVersions(bucket, std::nullopt, std::nullopt, 10).files;
    ASSERT_EQ(remaining.size(), 1u);
    EXPECT_TRUE(remaining[0].isHideMarker());
}

// The seed creates a fixed account with a bucket that has file lock enabled. The test then checks
// that a legal hold blocks deletion until it is released.
TEST(FileOperationsAgainstEmulator, LegalHold)
{
    b2emu::Emulator emu;
    const std::string accountID = "0a1b2c3d4e5f";
    const std::string secret = "K0a1b2c3d4e5fSecretForTests";
    emu.loadSeed(json{{"accounts", json::array({json{{"accountId", accountID},
                                                      {"applicationKey", secret},
                                                      {"buckets", json::array({json{{"bucketName", "locked-bucket"},
                                                                                    {"fileLockEnabled", true}}})}}})}}
                     .dump());
    auto client = B2Client::create({accountID, secret}, std::make_shared<B2CurlTransport>(), {},
                                   std::make_shared<FakeSleeper>(), fixedJitter(0), std::make_shared<RecordingLogSink>(),
                                   emu.baseURL());
    // The seed does not fix the bucket ID, so it is looked up by name through a raw API call.
    auto answer = client->callJSON<json>("b2_list_buckets", json{{"accountId", accountID}, {"bucketName", "locked-bucket"}});
    ASSERT_EQ(answer["buckets"].size(), 1u);
    const std::string bucketID = answer["buckets"][0]["bucketId"];

    auto stored = client->uploadFile("held", bucketID, "held.txt", "text/plain", std::nullopt, {});
    EXPECT_TRUE(client->updateLegalHold(*stored.fileID, "held.txt", true).isOn());
    EXPECT_EQ(client->getFileInfo(*stored.fileID).legalHold, B2LegalHold::on);
    // Deletion is refused while the hold is on.
    EXPECT_THROW(client->deleteFileVersion(*stored.fileID, "held.txt"), B2Error);
    EXPECT_FALSE(client->updateLegalHold(*stored.fileID, "held.txt", false).isOn());
    EXPECT_EQ(client->getFileInfo(*stored.fileID).legalHold, B2LegalHold::off);
    // Once the hold is off, the same deletion succeeds.
    EXPECT_NO_THROW(client->deleteFileVersion(*stored.fileID, "held.txt"));
}

// A resend B2 answers file_not_present means the first request did the deletion only if that request may have
// reached B2: a connection that never opened carried nothing, so the refusal stands.
TEST(FileOperationRequests, ADeletionResentAfterAFailedAttemptIsDoneOnlyIfTheFirstMayHaveArrived)
{
    using Code = B2TransportError::Code;
    // done says whether the resend's file_not_present answer must be taken as the deletion having
    // already happened.
    struct Case {
        Code failure;
        bool done;
    };
    // Timeouts, lost connections and other failures may have delivered the first request. Failures
    // to connect or to complete TLS cannot have delivered it.
    const Case cases[] = {
        {Code::timedOut, true}, {Code::connectionLost, true}, {Code::other, true},
        {Code::cannotConnect, false}, {Code::tls, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.failure));
        TestClient t;
        t.authorizes();
        // The first attempt fails in transport, and the resend is answered file_not_present.
        t.transport->enqueue("b2_delete_file_version", FakeReply::failure(B2TransportError(c.failure, "failed")));
        t.transport->enqueue("b2_delete_file_version",
                             FakeReply::b2Error(400, "file_not_present", "File not present: n F"));
        if (c.done) {
            // When the first attempt may have arrived, the call reports the requested version as
            // deleted and logs no error.
            EXPECT_EQ(t.client->deleteFileVersion("F", "n"), (B2DeletedFileVersion{"F", "n"}));
            EXPECT_TRUE(t.log->events(B2LogLevel::error).empty());
        } else {
            try {
                t.client->deleteFileVersion("F", "n");
                ADD_FAILURE() << "no error";
            } catch (const B2Error& error) {
                ASSERT_EQ(error.kind(), B2Error::Kind::api);
                EXPECT_EQ(error.apiError()->code, "file_not_present");
            }
            // When the refusal stands, it is logged once as an error.
            EXPECT_EQ(t.log->events(B2LogLevel::error).size(), 1u);
        }
        // Every case makes exactly one resend after the failed attempt.
        EXPECT_EQ(t.transport->count("b2_delete_file_version"), 2u);
    }
}
