// Uploads (checksums, names, file info), downloads (headers, ranges), download authorizations, large files.

#include "EmuFixture.h"

#include <atomic>
#include <filesystem>
#include <thread>

namespace b2emu::test {
namespace {

// Exercises the emulator's native upload and download paths end to end through the EmuTest helpers
// upload, download, call, put and http, each test starting with one bucket named transfer-bucket
// that download URLs name directly. Tests cover SHA-1 modes on single uploads, percent-decoding of
// names and info headers, automatic content types and token scopes, download headers and byte
// ranges, download authorizations, large files, copies, concurrent clients, customer-key
// encryption, multi-megabyte bodies and bodies kept in a data folder. Large-file tests follow the
// order the API needs: start the file, get a part upload URL, upload numbered parts, then finish
// with the parts' SHA-1 list or cancel.
class Transfer : public EmuTest {
protected:
    std::string bucket = makeBucket("transfer-bucket");
};

TEST_F(Transfer, UploadChecksModes)
{
    const std::string body = "hello world";
    const std::string sha = sha1Of(body);
    // header is the X-Bz-Content-Sha1 value, sent is the exact request body, and stored is the
    // contentSha1 the reply must report.
    struct Case {
        std::string header;
        std::string sent;
        long status;
        std::string stored;
    } cases[] = {
        {sha, body, 200, sha},
        {"hex_digits_at_end", body + sha, 200, sha},
        {"do_not_verify", body, 200, "unverified:" + sha},
        {sha1Of("other"), body, 400, ""},
        {"hex_digits_at_end", body + sha1Of("other"), 400, ""},
        {"not-a-sha", body, 400, ""},
    };
    // Each row overwrites f.txt, so a download by name returns the latest upload.
    for (const auto& c : cases) {
        Reply r = upload(bucket, "f.txt", c.sent, {"X-Bz-Content-Sha1: " + c.header});
        EXPECT_EQ(r.status, c.status) << c.header << " " << r.raw.body;
        if (c.status == 200) {
            EXPECT_EQ(r.body["contentSha1"], c.stored);
            // With hex_digits_at_end the 40 trailing hex characters are not part of the file, so
            // contentLength is still 11 and the download has no suffix.
            EXPECT_EQ(r.body["contentLength"], body.size());
            EXPECT_EQ(download("/file/transfer-bucket/f.txt").raw.body, body);
        } else {
            EXPECT_EQ(r.code(), "bad_request");
        }
    }
    // A well-formed but wrong SHA-1 gets this exact message.
    EXPECT_EQ(upload(bucket, "f.txt", body, {"X-Bz-Content-Sha1: " + sha1Of("x")}).body["message"],
              "Sha1 did not match data received");
}

TEST_F(Transfer, NamesAndInfoArePercentDecodedAndInfoKeysLowerCased)
{
    // In the name, + decodes to a space and %2B to a plus; info header names are lowercased and
    // their values percent-decoded, "two+words%21" giving "two words!".
    Reply r = upload(bucket, "dir/a+b%2Bc%20%C3%A9.txt", "x",
                     {"X-Bz-Info-Src_Last_Modified_Millis: 1700000000000", "X-Bz-Info-Note: two+words%21",
                      "X-Bz-Info-b2-content-disposition: attachment"});
    ASSERT_EQ(r.status, 200) << r.raw.body;
    EXPECT_EQ(r.body["fileName"], "dir/a b+c \xC3\xA9.txt");
    EXPECT_EQ(r.body["fileInfo"], (json{{"src_last_modified_millis", "1700000000000"},
                                        {"note", "two words!"},
                                        {"b2-content-disposition", "attachment"}}));
    EXPECT_EQ(r.body["contentType"], "text/plain");

    // The download URL spells the space as %20 and the plus as %2B.
    Reply d = download("/file/transfer-bucket/dir/a%20b%2Bc%20%C3%A9.txt");
    ASSERT_EQ(d.status, 200);
    // Response headers carry the name and info values percent-encoded again; the note keeps "!"
    // unencoded.
    EXPECT_EQ(d.raw.header("x-bz-file-name"), "dir/a%20b%2Bc%20%C3%A9.txt");
    EXPECT_EQ(d.raw.header("x-bz-info-note"), "two%20words!");
    // The b2-content-disposition info comes back as a standard Content-Disposition header and not
    // as an x-bz-info header.
    EXPECT_EQ(d.raw.header("content-disposition"), "attachment");
    EXPECT_TRUE(d.raw.headers.find("x-bz-info-b2-content-disposition") == d.raw.headers.end());

    // A bad percent escape, a control character and an unrecognised b2- info key are each expected
    // to be refused with 400.
    struct Bad {
        std::string name;
        std::vector<std::string> headers;
    } bad[] = {{"bad%ZZname", {}}, {"ctl%01", {}}, {"ok", {"X-Bz-Info-b2-secret: x"}}};
    for (const auto& b : bad)
        EXPECT_EQ(upload(bucket, b.name, "x", b.headers).status, 400) << b.name;
}

TEST_F(Transfer, AutoContentTypeAndUploadTokenLimits)
{
    // b2/x-auto chooses the type from the extension, regardless of its case; a name without an
    // extension gets application/octet-stream.
    Reply r = upload(bucket, "photo.JPG", "x", {"Content-Type: b2/x-auto"});
    EXPECT_EQ(r.body["contentType"], "image/jpeg");
    r = upload(bucket, "noext", "x", {"Content-Type: b2/x-auto"});
    EXPECT_EQ(r.body["contentType"], "application/octet-stream");
    // An upload token is not an account token, and the reverse.
    Reply url = call("b2_get_upload_url", {{"bucketId", bucket}});
    // Tokens are not interchangeable: the upload token is refused by an account call, and the
    // account token is refused by the upload URL with 401.
    EXPECT_EQ(call("b2_list_buckets", {{"accountId", master.accountID}}, url.body["authorizationToken"]).code(),
              "bad_auth_token");
    Reply wrong = toReply(http("POST", url.body["uploadUrl"],
                               {"Authorization: " + token, "X-Bz-File-Name: a", "Content-Type: text/plain",
                                "X-Bz-Content-Sha1: " + sha1Of("x")},
                               "x"));
    EXPECT_EQ(wrong.status, 401);
}

TEST_F(Transfer, DownloadHeadersByNameAndById)
{
    Reply up = upload(bucket, "doc.txt", "0123456789", {"X-Bz-Info-author: me"});
    const std::string id = up.body["fileId"];
    // The download by name and the download by id through b2api/v4 must return the same headers.
    for (const std::string& path :
         {std::string("/file/transfer-bucket/doc.txt"), "/b2api/v4/b2_download_file_by_id?fileId=" + id}) {
        Reply d = download(path);
        ASSERT_EQ(d.status, 200) << path;
        EXPECT_EQ(d.raw.body, "0123456789");
        EXPECT_EQ(d.raw.header("content-length"), "10");
        EXPECT_EQ(d.raw.header("content-type"), "text/plain");
        EXPECT_EQ(d.raw.header("x-bz-file-id"), id);
        EXPECT_EQ(d.raw.header("x-bz-content-sha1"), sha1Of("0123456789"));
        EXPECT_EQ(d.raw.header("x-bz-upload-timestamp"), std::to_string(up.body["uploadTimestamp"].get<int64_t>()));
        EXPECT_EQ(d.raw.header("x-bz-info-author"), "me");
        EXPECT_EQ(d.raw.header("accept-ranges"), "bytes");
    }
    // HEAD answers with the same content-length without sending the body.
    Reply head = download("/file/transfer-bucket/doc.txt", {}, true, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.raw.header("content-length"), "10");
    EXPECT_EQ(download("/file/transfer-bucket/missing").status, 404);
    EXPECT_EQ(download("/file/no-such-bucket/doc.txt").status, 404);
    // With false as the third argument no token is sent, and the private bucket refuses the
    // download.
    EXPECT_EQ(download("/file/transfer-bucket/doc.txt", {}, false).status, 401);
}

TEST_F(Transfer, RangesGive206Or416)
{
    put(bucket, "r", "0123456789");
    struct Case {
        std::string range;
        long status;
        std::string body;
        std::string contentRange;
    } cases[] = {
        {"bytes=2-4", 206, "234", "bytes 2-4/10"},   {"bytes=7-", 206, "789", "bytes 7-9/10"},
        {"bytes=-3", 206, "789", "bytes 7-9/10"},    {"bytes=8-100", 206, "89", "bytes 8-9/10"},
        {"bytes=10-12", 416, "", "bytes */10"},      {"bytes=0-1,3-4", 200, "0123456789", ""},
        {"pages=1-2", 200, "0123456789", ""},
    };
    for (const auto& c : cases) {
        Reply d = download("/file/transfer-bucket/r", {"Range: " + c.range});
        EXPECT_EQ(d.status, c.status) << c.range;
        EXPECT_EQ(d.raw.header("content-range"), c.contentRange) << c.range;
        if (c.status == 416)
            EXPECT_EQ(d.code(), "range_not_satisfiable");
        else
            EXPECT_EQ(d.raw.body, c.body) << c.range;
        if (c.status == 206) {  // the whole-file hash even for a part
            EXPECT_EQ(d.raw.header("x-bz-content-sha1"), sha1Of("0123456789"));
        }
    }
}

TEST_F(Transfer, DownloadAuthorizationIsLimitedToPrefixBucketAndLifetime)
{
    put(bucket, "shared/a.txt", "A");
    put(bucket, "private/b.txt", "B");
    const std::string other = makeBucket("other-bucket");
    put(other, "shared/c.txt", "C");
    Reply auth = call("b2_get_download_authorization",
                      {{"bucketId", bucket}, {"fileNamePrefix", "shared/"}, {"validDurationInSeconds", 60}});
    ASSERT_EQ(auth.status, 200) << auth.raw.body;
    const std::string t = auth.body["authorizationToken"];
    // The token is accepted either as an Authorization query parameter or as the header.
    EXPECT_EQ(download("/file/transfer-bucket/shared/a.txt?Authorization=" + t, {}, false).raw.body, "A");
    EXPECT_EQ(download("/file/transfer-bucket/shared/a.txt", {"Authorization: " + t}, false).raw.body, "A");
    EXPECT_EQ(download("/file/transfer-bucket/private/b.txt?Authorization=" + t, {}, false).status, 401);
    EXPECT_EQ(download("/file/other-bucket/shared/c.txt?Authorization=" + t, {}, false).status, 401);
    // 61,000 ms puts the clock one second past the 60-second lifetime.
    emu.advanceClock(61'000);
    EXPECT_EQ(download("/file/transfer-bucket/shared/a.txt?Authorization=" + t, {}, false).code(),
              "expired_auth_token");

    // Zero seconds and 604,801 seconds, one over seven days of 604,800, are both expected to be
    // refused.
    for (int seconds : {0, 604801})
        EXPECT_EQ(call("b2_get_download_authorization",
                       {{"bucketId", bucket}, {"fileNamePrefix", ""}, {"validDurationInSeconds", seconds}})
                      .status,
                  400);
}

TEST_F(Transfer, PublicBucketsNeedNoToken)
{
    const std::string pub = makeBucket("public-bucket", "allPublic");
    const std::string id = put(pub, "open.txt", "hi");
    EXPECT_EQ(download("/file/public-bucket/open.txt", {}, false).raw.body, "hi");
    EXPECT_EQ(download("/b2api/v4/b2_download_file_by_id?fileId=" + id, {}, false).raw.body, "hi");
}

TEST_F(Transfer, LargeFileLifecycle)
{
    Reply start = call("b2_start_large_file", {{"bucketId", bucket},
                                               {"fileName", "big.bin"},
                                               {"contentType", "application/octet-stream"},
                                               {"fileInfo", {{"large_file_sha1", sha1Of("aaaaabbbbbcc")}}}});
    ASSERT_EQ(start.status, 200) << start.raw.body;
    EXPECT_EQ(start.body["action"], "start");
    EXPECT_EQ(start.body["contentSha1"], "none");
    const std::string id = start.body["fileId"];

    Reply unfinished = call("b2_list_unfinished_large_files", {{"bucketId", bucket}});
    ASSERT_EQ(unfinished.body["files"].size(), 1u);
    EXPECT_EQ(unfinished.body["files"][0]["fileId"], id);
    // An unfinished large file does not show in the name listing, but the version listing shows it
    // with action start.
    EXPECT_EQ(call("b2_list_file_names", {{"bucketId", bucket}}).body["files"].size(), 0u);
    EXPECT_EQ(call("b2_list_file_versions", {{"bucketId", bucket}}).body["files"][0]["action"], "start");

    const std::vector<std::string> parts = {"aaaaa", "bbbbb", "cc"};
    for (size_t i = 0; i < parts.size(); ++i) {
        // Every part fetches its own upload URL and uses the token that comes with it; part
        // numbers start at 1.
        Reply url = call("b2_get_upload_part_url", {{"fileId", id}});
        ASSERT_EQ(url.status, 200);
        Reply p = toReply(http("POST", url.body["uploadUrl"],
                               {"Authorization: " + url.body["authorizationToken"].get<std::string>(),
                                "X-Bz-Part-Number: " + std::to_string(i + 1), "X-Bz-Content-Sha1: " + sha1Of(parts[i])},
                               parts[i]));
        ASSERT_EQ(p.status, 200) << p.raw.body;
        EXPECT_EQ(p.body["partNumber"], i + 1);
        EXPECT_EQ(p.body["contentSha1"], sha1Of(parts[i]));
    }
    // Two of three parts gives nextPartNumber 3; starting at part 3 returns the last part and a
    // null nextPartNumber.
    Reply page = call("b2_list_parts", {{"fileId", id}, {"maxPartCount", 2}});
    ASSERT_EQ(page.body["parts"].size(), 2u);
    EXPECT_EQ(page.body["nextPartNumber"], 3);
    page = call("b2_list_parts", {{"fileId", id}, {"startPartNumber", 3}});
    ASSERT_EQ(page.body["parts"].size(), 1u);
    EXPECT_TRUE(page.body["nextPartNumber"].is_null());

    // A wrong SHA-1 for part 2 gives part_sha1_mismatch; a fourth SHA-1 for a part never uploaded
    // gives missing_part.
    EXPECT_EQ(call("b2_finish_large_file", {{"fileId", id}, {"partSha1Array", {sha1Of("aaaaa"), sha1Of("x"), sha1Of("cc")}}})
                  .code(),
              "part_sha1_mismatch");
    EXPECT_EQ(call("b2_finish_large_file",
                   {{"fileId", id}, {"partSha1Array", {sha1Of("aaaaa"), sha1Of("bbbbb"), sha1Of("cc"), sha1Of("d")}}})
                  .code(),
              "missing_part");
    Reply done = call("b2_finish_large_file",
                      {{"fileId", id}, {"partSha1Array", {sha1Of("aaaaa"), sha1Of("bbbbb"), sha1Of("cc")}}});
    ASSERT_EQ(done.status, 200) << done.raw.body;
    EXPECT_EQ(done.body["action"], "upload");
    EXPECT_EQ(done.body["contentSha1"], "none");
    // 5 + 5 + 2 = 12 bytes; a finished large file reports contentSha1 "none" and keeps the
    // whole-file hash only in its info.
    EXPECT_EQ(done.body["contentLength"], 12);
    // Bytes 4 to 6 cross the first part boundary: the last "a" of part 1 and the first two "b"s of
    // part 2.
    Reply d = download("/file/transfer-bucket/big.bin", {"Range: bytes=4-6"});
    EXPECT_EQ(d.raw.body, "abb");
    EXPECT_EQ(d.raw.header("x-bz-content-sha1"), "none");
    EXPECT_EQ(d.raw.header("x-bz-info-large_file_sha1"), sha1Of("aaaaabbbbbcc"));
    // Once finished, the file can no longer be finished, and the unfinished listing is empty.
    EXPECT_EQ(call("b2_finish_large_file", {{"fileId", id}, {"partSha1Array", json::array()}}).status, 400);
    EXPECT_EQ(call("b2_list_unfinished_large_files", {{"bucketId", bucket}}).body["files"].size(), 0u);
}

TEST_F(Transfer, PartsBelowTheMinimumAreRefusedAtFinishAndCancelDiscards)
{
    Reply start = call("b2_start_large_file", {{"bucketId", bucket}, {"fileName", "x"}, {"contentType", "text/plain"}});
    const std::string id = start.body["fileId"];
    // The first part is three bytes, shorter than any non-final part accepted in
    // LargeFileLifecycle, so the test expects finish to refuse the set.
    for (const auto& [n, body] : std::vector<std::pair<int, std::string>>{{1, "abc"}, {2, "defgh"}}) {
        Reply url = call("b2_get_upload_part_url", {{"fileId", id}});
        ASSERT_EQ(toReply(http("POST", url.body["uploadUrl"],
                               {"Authorization: " + url.body["authorizationToken"].get<std::string>(),
                                "X-Bz-Part-Number: " + std::to_string(n), "X-Bz-Content-Sha1: " + sha1Of(body)},
                               body))
                      .status,
                  200);
    }
    Reply r = call("b2_finish_large_file", {{"fileId", id}, {"partSha1Array", {sha1Of("abc"), sha1Of("defgh")}}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.code(), "bad_request");
    Reply cancel = call("b2_cancel_large_file", {{"fileId", id}});
    ASSERT_EQ(cancel.status, 200);
    EXPECT_EQ(cancel.body["fileName"], "x");
    // After a cancel, a second cancel and a new part URL for the file are both refused.
    EXPECT_EQ(call("b2_cancel_large_file", {{"fileId", id}}).status, 400);
    EXPECT_EQ(call("b2_get_upload_part_url", {{"fileId", id}}).status, 400);
}

TEST_F(Transfer, UnfinishedLargeFilesListOldestFirstWithPaging)
{
    std::vector<std::string> ids;
    // Started in the order z, a, m; the listing follows start order, not file names.
    for (const char* n : {"z", "a", "m"})
        ids.push_back(call("b2_start_large_file", {{"bucketId", bucket}, {"fileName", n}, {"contentType", "b2/x-auto"}})
                          .body["fileId"]);
    Reply page = call("b2_list_unfinished_large_files", {{"bucketId", bucket}, {"maxFileCount", 2}});
    ASSERT_EQ(page.body["files"].size(), 2u);
    EXPECT_EQ(page.body["files"][0]["fileId"], ids[0]);
    EXPECT_EQ(page.body["files"][1]["fileId"], ids[1]);
    // nextFileId is the id of the first file not returned, and startFileId includes that file in
    // the next page.
    EXPECT_EQ(page.body["nextFileId"], ids[2]);
    page = call("b2_list_unfinished_large_files", {{"bucketId", bucket}, {"startFileId", ids[2]}});
    EXPECT_EQ(names(page.body["files"]), std::vector<std::string>{"m"});
}

TEST_F(Transfer, CopyFileWholeAndRange)
{
    const std::string src = upload(bucket, "src.txt", "0123456789", {"X-Bz-Info-k: v"}).body["fileId"];
    Reply whole = call("b2_copy_file", {{"sourceFileId", src}, {"fileName", "copy.txt"}});
    ASSERT_EQ(whole.status, 200) << whole.raw.body;
    EXPECT_EQ(whole.body["action"], "copy");
    EXPECT_EQ(whole.body["contentSha1"], sha1Of("0123456789"));
    // A whole copy keeps the source's SHA-1 and file info.
    EXPECT_EQ(whole.body["fileInfo"], (json{{"k", "v"}}));
    // A range copy with REPLACE takes the new content type and starts with empty file info; the
    // SHA-1 is that of the copied bytes.
    Reply part = call("b2_copy_file", {{"sourceFileId", src},
                                       {"fileName", "part.txt"},
                                       {"range", "bytes=2-5"},
                                       {"metadataDirective", "REPLACE"},
                                       {"contentType", "text/csv"}});
    ASSERT_EQ(part.status, 200) << part.raw.body;
    EXPECT_EQ(part.body["contentSha1"], sha1Of("2345"));
    EXPECT_EQ(part.body["fileInfo"], json::object());
    EXPECT_EQ(download("/file/transfer-bucket/part.txt").raw.body, "2345");
    // A content type without REPLACE is expected to be refused, and a range starting at the file
    // size gets 416.
    EXPECT_EQ(call("b2_copy_file", {{"sourceFileId", src}, {"fileName", "y"}, {"contentType", "text/csv"}}).status, 400);
    EXPECT_EQ(call("b2_copy_file", {{"sourceFileId", src}, {"fileName", "y"}, {"range", "bytes=10-12"}}).status, 416);
}

}  // namespace
}  // namespace b2emu::test

namespace b2emu::test {
namespace {

TEST_F(Transfer, ConcurrentClientsSeeEveryUpload)
{
    constexpr int kThreads = 8, kFiles = 10;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int f = 0; f < kFiles; ++f) {
                // Body t*1000 + f makes every file's content unique; thread 7, file 9 gives
                // "7009".
                const std::string body = std::to_string(t * 1000 + f);
                if (upload(bucket, "t" + std::to_string(t) + "/f" + std::to_string(f), body).status != 200)
                    ++failures;
                if (call("b2_list_file_names", {{"bucketId", bucket}, {"prefix", "t" + std::to_string(t) + "/"}}).status !=
                    200)
                    ++failures;
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures, 0);
    // maxFileCount 1000 lets all 80 names fit on one page.
    Reply all = call("b2_list_file_names", {{"bucketId", bucket}, {"maxFileCount", 1000}});
    EXPECT_EQ(all.body["files"].size(), static_cast<size_t>(kThreads * kFiles));
    EXPECT_EQ(download("/file/transfer-bucket/t7/f9").raw.body, "7009");
}

}  // namespace
}  // namespace b2emu::test

namespace b2emu::test {
namespace {

TEST_F(Transfer, CustomerKeyEncryptionNeedsTheKeyToReadOrCopy)
{
    // The customer key is 32 bytes of 'k' in base64, and its check value is the base64 of the raw
    // key's MD5.
    const std::string key = b64(std::string(32, 'k'));
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    const std::string raw(32, 'k');
    EVP_Digest(raw.data(), raw.size(), md, &n, EVP_md5(), nullptr);
    const std::string md5 = b64(std::string(reinterpret_cast<char*>(md), n));
    const std::vector<std::string> keyHeaders = {"X-Bz-Server-Side-Encryption-Customer-Algorithm: AES256",
                                                 "X-Bz-Server-Side-Encryption-Customer-Key: " + key,
                                                 "X-Bz-Server-Side-Encryption-Customer-Key-Md5: " + md5};
    Reply up = upload(bucket, "secret.txt", "hidden", keyHeaders);
    ASSERT_EQ(up.status, 200) << up.raw.body;
    EXPECT_EQ(up.body["serverSideEncryption"], (json{{"mode", "SSE-C"}, {"algorithm", "AES256"}}));
    // Without the key headers the download is expected to be refused with access_denied.
    EXPECT_EQ(download("/file/transfer-bucket/secret.txt").code(), "access_denied");
    Reply d = download("/file/transfer-bucket/secret.txt", keyHeaders);
    EXPECT_EQ(d.raw.body, "hidden");
    EXPECT_EQ(d.raw.header("x-bz-server-side-encryption-customer-key-md5"), md5);

    const std::string id = up.body["fileId"];
    // Copying needs the source key in sourceServerSideEncryption; without it the copy is refused
    // with 403.
    EXPECT_EQ(call("b2_copy_file", {{"sourceFileId", id}, {"fileName", "copy.txt"}}).status, 403);
    const json source = {{"mode", "SSE-C"}, {"algorithm", "AES256"}, {"customerKey", key}, {"customerKeyMd5", md5}};
    Reply copy = call("b2_copy_file", {{"sourceFileId", id}, {"fileName", "copy.txt"}, {"sourceServerSideEncryption", source}});
    EXPECT_EQ(copy.status, 200) << copy.raw.body;
    // No destination encryption was asked for, so the copy reply has no serverSideEncryption
    // field.
    EXPECT_FALSE(copy.body.contains("serverSideEncryption"));
    // An MD5 value of the right length that does not match the key is expected to make the upload
    // fail with 400.
    EXPECT_EQ(upload(bucket, "bad.txt", "x", {keyHeaders[0], keyHeaders[1], "X-Bz-Server-Side-Encryption-Customer-Key-Md5: " + b64("0123456789abcdef")})
                  .status,
              400);
}

}  // namespace
}  // namespace b2emu::test

namespace b2emu::test {
namespace {

// Deterministic bytes that repeat every 251 bytes, so a slice returned from the wrong offset,
// unless off by a multiple of 251, differs from the expected one.
std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131) % 251);
    return s;
}

TEST_F(Transfer, LargeBodiesRoundTripWholeAndInRanges)
{
    // Three million and one bytes, with a range covering the last ten.
    const std::string body = pattern(3'000'001);
    Reply up = upload(bucket, "large.bin", body);
    ASSERT_EQ(up.status, 200) << up.raw.body;
    EXPECT_EQ(download("/file/transfer-bucket/large.bin").raw.body, body);
    EXPECT_EQ(download("/file/transfer-bucket/large.bin", {"Range: bytes=2999990-"}).raw.body, body.substr(2'999'990));
    Reply copy = call("b2_copy_file", {{"sourceFileId", up.body["fileId"]}, {"fileName", "slice.bin"},
                                       {"range", "bytes=1048570-1048585"}});
    ASSERT_EQ(copy.status, 200);
    EXPECT_EQ(download("/file/transfer-bucket/slice.bin").raw.body, body.substr(1'048'570, 16));
}

// Runs without the fixture: its own Emulator stores bodies under a fresh temporary directory, and
// the test counts the entries there.
TEST(DataFolder, BodiesLiveInTheFolderUntilTheirVersionGoes)
{
    char dirTemplate[] = "/tmp/b2emu-data-XXXXXX";
    ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    auto filesIn = [&] {
        int n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir))
            ++n;
        return n;
    };
    {
        Options options;
        options.dataDir = dir;
        // Scoped so the emulator is destroyed before its directory is removed below.
        Emulator emu(options);
        const auto account = emu.createAccount();
        const std::string bucketId = emu.createBucket(account.accountID, "folder-bucket");
        const std::string token =
            toReply(http("GET", emu.baseURL() + "/b2api/v4/b2_authorize_account", {basic(account.keyID, account.applicationKey)}))
                .body["authorizationToken"];
        const Reply url = toReply(http("POST", emu.baseURL() + "/b2api/v4/b2_get_upload_url", {"Authorization: " + token},
                                       json{{"bucketId", bucketId}}.dump()));
        const std::string body = pattern(2'000'000);
        const Reply up = toReply(http("POST", url.body["uploadUrl"],
                                      {"Authorization: " + url.body["authorizationToken"].get<std::string>(),
                                       "X-Bz-File-Name: f.bin", "Content-Type: b2/x-auto",
                                       "X-Bz-Content-Sha1: " + sha1Of(body)},
                                      body));
        ASSERT_EQ(up.status, 200) << up.raw.body;
        // One stored version corresponds to one entry in the data folder.
        EXPECT_EQ(filesIn(), 1);
        EXPECT_EQ(http("GET", emu.baseURL() + "/file/folder-bucket/f.bin", {"Authorization: " + token}).body, body);
        const Reply del = toReply(http("POST", emu.baseURL() + "/b2api/v4/b2_delete_file_version",
                                       {"Authorization: " + token},
                                       json{{"fileName", "f.bin"}, {"fileId", up.body["fileId"]}}.dump()));
        EXPECT_EQ(del.status, 200);
        // Deleting the only version removes its body from the folder.
        EXPECT_EQ(filesIn(), 0);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace b2emu::test
