/*
 * Checks the transport layer's shared behaviour: header lookup that ignores case on requests and
 * responses, the default upload and download a transport gets when it implements only data, how
 * the system sleeper handles zero, negative, NaN, huge and stopped pauses, and how the fake
 * transport names an operation from a URL. DataOnlyTransport records each request it is given. It
 * then either throws a connection-lost error or returns a fixed 206 answer, so the tests can see
 * what the defaults pass to data and what they make of the result.
 */
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "Nuvelo/core/B2Crypto.h"
#include "Nuvelo/core/B2Error.h"
#include "Nuvelo/core/B2Transport.h"

using namespace nuvelo;

namespace {

// Implements only the data operation, so the defaults of the other two are what runs.
class DataOnlyTransport final : public B2Transport {
public:
    // Records the request before deciding whether to fail, so a test can inspect what a default
    // upload sent even when the call throws.
    B2DataResult data(const B2HTTPRequest& request, std::stop_token) override
    {
        sent.push_back(request);
        if (fail)
            throw B2TransportError(B2TransportError::Code::connectionLost, "lost");
        // The 206 status and file ID header let the download test confirm the response survives
        // the default path; the body is 11 bytes, which the progress check relies on.
        return {"answer body", {206, {{"X-Bz-File-Id", "f1"}}}};
    }
    std::vector<B2HTTPRequest> sent;
    // When set, each later call throws instead of answering.
    bool fail = false;
};

} // namespace

TEST(B2Transport, HeadersCompareWithoutCase)
{
    B2HTTPRequest request;
    request.setHeader("Content-Type", "text/plain");
    // A name that differs only in case replaces the earlier value instead of adding a second
    // header, hence one entry holding the later value.
    request.setHeader("content-type", "application/json");
    ASSERT_EQ(request.headers.size(), 1u);
    EXPECT_EQ(request.header("CONTENT-TYPE"), std::string("application/json"));
    EXPECT_EQ(request.header("Authorization"), std::nullopt);
    // A response keeps duplicate headers as given, and lookup returns the first match in order:
    // the lowercase entry with 3.
    B2HTTPResponse response{200, {{"retry-after", "3"}, {"Retry-After", "9"}}};
    EXPECT_EQ(response.header("Retry-After"), std::string("3"));
}

TEST(B2Transport, DefaultUploadSendsTheBodyThroughData)
{
    DataOnlyTransport transport;
    B2HTTPRequest request;
    request.method = "POST";
    request.url = "https://pod.example.test/up";
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    const auto result = transport.upload(request, "12345", [&](std::int64_t a, std::int64_t b) { progress.emplace_back(a, b); }, {});
    ASSERT_EQ(transport.sent.size(), 1u);
    EXPECT_EQ(transport.sent[0].body, "12345");
    EXPECT_EQ(result.body, "answer body");
    // A single report of five bytes out of five.
    EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{5, 5}}));

    transport.fail = true;
    progress.clear();
    EXPECT_THROW(transport.upload(request, "12345", [&](std::int64_t a, std::int64_t b) { progress.emplace_back(a, b); }, {}),
                 B2TransportError);
    // When data throws, no progress is reported at all.
    EXPECT_TRUE(progress.empty());
}

TEST(B2Transport, DefaultDownloadWritesAPrivateTemporaryFile)
{
    DataOnlyTransport transport;
    B2HTTPRequest request;
    request.url = "https://f000.example.test/file/b/x";
    std::int64_t reported = 0;
    const auto first = transport.download(request, [&](std::int64_t done, std::int64_t) { reported = done; }, {});
    request.hashDownload = true;
    const auto second = transport.download(request, {}, {});
    // Each download gets its own temporary file, so two calls on the same URL do not share one.
    EXPECT_NE(first.file, second.file);
    // A SHA-1 of the body is produced only when the request sets hashDownload.
    EXPECT_EQ(first.sha1, std::nullopt);
    EXPECT_EQ(second.sha1, hexString(sha1("answer body")));
    EXPECT_TRUE(first.file.filename().string().starts_with("nuvelo-"));
    EXPECT_EQ(first.file.parent_path(), std::filesystem::temp_directory_path());
    EXPECT_EQ(first.response.status, 206);
    // The last progress report equals the 11-byte body length.
    EXPECT_EQ(reported, 11);
    std::ifstream in(first.file, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "answer body");
    struct stat info {};
    ASSERT_EQ(::stat(first.file.c_str(), &info), 0);
    // Only the owner's read and write bits are set, so the downloaded bytes are private to the
    // user.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The caller owns the returned files, so the test deletes both.
    std::filesystem::remove(first.file);
    std::filesystem::remove(second.file);
}

TEST(B2Transport, SystemSleeperReturnsAtOnceForNoPauseAndWakesOnStop)
{
    B2SystemSleeper sleeper;
    EXPECT_NO_THROW(sleeper.sleep(0, {}));
    EXPECT_NO_THROW(sleeper.sleep(-5, {}));
    // Zero, negative and NaN pauses return without waiting or throwing.
    EXPECT_NO_THROW(sleeper.sleep(std::nan(""), {}));

    std::stop_source stopped;
    stopped.request_stop();
    // A token that is already stopped makes even a one-second pause throw a cancellation error.
    EXPECT_THROW(sleeper.sleep(1, stopped.get_token()), B2CancellationError);

    std::stop_source stop;
    // The stop may land before or during the sleep; in both cases the call must throw rather than
    // wait out the pause.
    std::thread stopper([&] { stop.request_stop(); });
    EXPECT_THROW(sleeper.sleep(1.0e12, stop.get_token()), B2CancellationError); // a huge pause stays defined
    stopper.join();
}

#include "Nuvelo/testsupport/FakeTransport.h"

TEST(FakeTransport, NamesOperationsByURL)
{
    using nuvelo::testsupport::fakeOperationOf;
    // Under the API prefix, the segment after the version names the operation even with more
    // segments or a query after it. Paths under file map to the by-name download, a delete query
    // maps to DeleteObjects, and any other URL maps to its last non-empty segment.
    EXPECT_EQ(fakeOperationOf("https://api.example.test/b2api/v4/b2_list_buckets"), "b2_list_buckets");
    EXPECT_EQ(fakeOperationOf("https://pod.example.test/b2api/v4/b2_upload_file/b1/tok"), "b2_upload_file");
    EXPECT_EQ(fakeOperationOf("https://f.example.test/b2api/v4/b2_download_file_by_id?fileId=x"), "b2_download_file_by_id");
    EXPECT_EQ(fakeOperationOf("https://f.example.test/file/bucket/a/b.txt"), "b2_download_file_by_name");
    EXPECT_EQ(fakeOperationOf("https://s3.r.example.test/bucket/?delete="), "DeleteObjects");
    EXPECT_EQ(fakeOperationOf("https://x.example.test/a/b/"), "b");
}
