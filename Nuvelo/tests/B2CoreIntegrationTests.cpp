// The core against the in-process emulator, over the real libcurl transport.

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>
#include <fstream>
#include <regex>
#include <sys/stat.h>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Nuvelo/testsupport/CatchB2Error.h"
#include "Nuvelo/account/B2Bucket.h"
#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2CurlTransport.h"
#include "Nuvelo/core/S3RequestSigner.h"
#include "Nuvelo/testsupport/FakeSleeper.h"
#include "b2emu/Emulator.h"

using namespace nuvelo;
using namespace nuvelo::testsupport;
using nlohmann::json;

namespace {

// One emulator and one transport for the whole file, as the application has one transport per process.
struct Shared {
    // One emulator for every test in the file; each test makes its own account in it.
    b2emu::Emulator emulator;
    std::shared_ptr<RecordingLogSink> transportLog = std::make_shared<RecordingLogSink>();
    // The transport sends its metrics into transportLog as log lines and allows 8 connections per
    // host, which is the value that ConnectionLinesAndUserAgent reads back.
    std::shared_ptr<B2CurlTransport> transport = std::make_shared<B2CurlTransport>(
        B2CurlTransport::Options{8, std::make_shared<B2LogMetricsSink>(transportLog), B2CurlTransport::defaultUserAgent()});
};

Shared& shared()
{
    // Created on first use and never deleted, so the emulator and transport live until the process
    // ends and their destructors never run.
    static Shared* instance = new Shared;
    return *instance;
}

struct Integration : ::testing::Test {
    b2emu::Emulator& emu = shared().emulator;
    // A fresh account for each test. Bucket names below add its id so that they differ between
    // tests that share the emulator.
    b2emu::Credentials account = emu.createAccount();
    std::shared_ptr<FakeSleeper> sleeper = std::make_shared<FakeSleeper>();
    std::shared_ptr<RecordingLogSink> log = std::make_shared<RecordingLogSink>();

    std::shared_ptr<B2Client> clientFor(const b2emu::Credentials& key)
    {
        // Every client shares the one transport. The fake sleeper records retry delays without
        // waiting, and the fixed jitter of 0.25 keeps the delays the same on each run.
        return B2Client::create({key.keyID, key.applicationKey}, shared().transport, B2RetryPolicy{}, sleeper,
                                fixedJitter(0.25), log, emu.baseURL());
    }

    std::vector<json> versionsIn(B2Client& client, const std::string& bucketID)
    {
        // Calls b2_list_file_versions directly and returns the raw "files" array, up to 1000
        // entries, so the tests can count every version left in a bucket.
        const json answer = client.callJSON<json>("b2_list_file_versions",
                                                  json{{"bucketId", bucketID}, {"maxFileCount", 1000}});
        return answer.at("files").get<std::vector<json>>();
    }
};

} // namespace

TEST_F(Integration, AuthorizesAndListsBuckets)
{
    const std::string photos = emu.createBucket(account.accountID, "photos-" + account.accountID);
    const std::string docs = emu.createBucket(account.accountID, "docs-" + account.accountID);
    auto client = clientFor(account);

    const auto buckets = client->listBuckets();
    std::vector<std::string> ids;
    for (const auto& b : buckets)
        ids.push_back(b.bucketID);
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> expected{photos, docs};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids, expected);

    // Filtering by name returns only the matching bucket.
    const auto named = client->listBuckets("docs-" + account.accountID);
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(named[0].bucketID, docs);

    const auto auth = client->currentAuthorization();
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->accountID, account.accountID);
    // The authorization points at the local emulator and includes an S3 endpoint.
    EXPECT_TRUE(auth->storage.apiURL.starts_with("http://127.0.0.1:"));
    EXPECT_TRUE(auth->storage.s3URL.has_value());
    const auto debug = log->events(B2LogLevel::debug);
    // Exactly two debug events are expected in the client log, and the first starts with the call
    // name, an arrow and status 200.
    ASSERT_EQ(debug.size(), 2u);
    EXPECT_TRUE(debug[0].message.starts_with("b2_list_buckets \u2192 200 in ")) << debug[0].message;
}

TEST_F(Integration, KeyRestrictedToTwoBucketsListsEachInTurn)
{
    const std::string a = emu.createBucket(account.accountID, "ra-" + account.accountID);
    const std::string b = emu.createBucket(account.accountID, "rb-" + account.accountID);
    emu.createBucket(account.accountID, "rc-" + account.accountID);
    // The key may list only buckets a and b; the third bucket must not appear.
    const auto key = emu.createKey(account.accountID, {"listBuckets", "listFiles"}, {a, b});
    const auto buckets = clientFor(key)->listBuckets();
    ASSERT_EQ(buckets.size(), 2u);
    // The results come back in the order of the key's buckets.
    EXPECT_EQ(buckets[0].bucketID, a);
    EXPECT_EQ(buckets[1].bucketID, b);
}

TEST_F(Integration, RefusedKey)
{
    auto client = clientFor({account.accountID, account.keyID, "wrong-secret"});
    const B2Error error = catchB2Error([&] { client->listBuckets(); });
    ASSERT_EQ(error.kind(), B2Error::Kind::api);
    EXPECT_EQ(error.apiError()->status, 401);
    // The error's description must not contain the wrong secret.
    EXPECT_EQ(error.description().find("wrong-secret"), std::string::npos);
}

TEST_F(Integration, BusyBurstIsSurvivedWithRetryLines)
{
    auto client = clientFor(account);
    client->authorization();
    b2emu::Emulator::Fault busy;
    busy.status = 503;
    busy.code = "service_unavailable";
    busy.message = "c001 is too busy";
    busy.retryAfter = "3";
    b2emu::Emulator::Fault tooMany;
    tooMany.status = 429;
    tooMany.code = "too_many_requests";
    tooMany.message = "slow down";
    // Two 503 replies carrying Retry-After 3, then one 429 without it, are served before the call
    // goes through.
    emu.injectFault("b2_list_buckets", busy, 2);
    emu.injectFault("b2_list_buckets", tooMany, 1);

    EXPECT_NO_THROW(client->listBuckets());
    // The first two retries use the server's 3 seconds. The 429 has no Retry-After, so the
    // client's own delay of 2.5 seconds is used.
    EXPECT_EQ(sleeper->delays(), (std::vector<double>{3.0, 3.0, 2.5}));
    const auto warnings = log->events(B2LogLevel::warning);
    ASSERT_EQ(warnings.size(), 3u);
    // "retry n/4" counts the retries against a limit of four.
    EXPECT_EQ(warnings[0].message, "b2_list_buckets \u2192 503 service_unavailable, retry 1/4 in 3.0s");
    EXPECT_EQ(warnings[0].detail, std::string("c001 is too busy (server asked for 3.0s)"));
    EXPECT_EQ(warnings[1].message, "b2_list_buckets \u2192 503 service_unavailable, retry 2/4 in 3.0s");
    EXPECT_EQ(warnings[2].message, "b2_list_buckets \u2192 429 too_many_requests, retry 3/4 in 2.5s");
    EXPECT_EQ(warnings[2].detail, std::string("slow down"));
}

TEST_F(Integration, DroppedConnectionIsRetried)
{
    auto client = clientFor(account);
    client->authorization();
    b2emu::Emulator::Fault drop;
    // With dropConnection set, the status is never delivered; the client sees a failed connection
    // and retries it.
    drop.status = 200;
    drop.dropConnection = true;
    emu.injectFault("b2_list_buckets", drop, 1);
    EXPECT_NO_THROW(client->listBuckets());
    const auto warnings = log->events(B2LogLevel::warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, "b2_list_buckets connection failed, retry 1/4 in 1.2s");
}

TEST_F(Integration, ExpiredTokenIsRenewed)
{
    auto client = clientFor(account);
    const std::string first = client->authorization().authorizationToken;
    const int before = emu.requestCount("b2_authorize_account");
    // Expiring the key's tokens makes the next call fail its authorization, so the client
    // authorizes again once.
    emu.expireTokens(account.keyID);

    EXPECT_NO_THROW(client->listBuckets());
    EXPECT_EQ(emu.requestCount("b2_authorize_account"), before + 1);
    EXPECT_NE(client->currentAuthorization()->authorizationToken, first);
    const auto info = log->events(B2LogLevel::info);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].category, "auth");
    EXPECT_EQ(info[0].message, "Authorization token expired, renewing");
    // Renewing the token is not a retry with a back-off, so nothing is slept.
    EXPECT_TRUE(sleeper->delays().empty());
}

TEST_F(Integration, DeleteObjectsSignedByTheLibraryIsAccepted)
{
    const std::string bucketName = "del-" + account.accountID;
    const std::string bucket = emu.createBucket(account.accountID, bucketName);
    // Two versions of one name, and names with &, < and >, so the DeleteObjects XML body must
    // escape them and list each version.
    const std::string a1 = emu.putFile(bucket, "a & b.txt", "one");
    const std::string a2 = emu.putFile(bucket, "a & b.txt", "two");
    const std::string c = emu.putFile(bucket, "dir/c <d>.txt", "three");
    const std::string keep = emu.putFile(bucket, "keep.txt", "kept");
    const auto key = emu.createKey(account.accountID, {"listBuckets", "listFiles", "readFiles", "writeFiles", "deleteFiles"});
    auto client = clientFor(key);
    const int before = emu.requestCount("DeleteObjects");

    // Three versions are deleted in one signed request, as the DeleteObjects count below shows.
    const auto result = client->deleteObjects({{"a & b.txt", a1}, {"a & b.txt", a2}, {"dir/c <d>.txt", c}}, bucketName,
                                              {key.keyID, key.applicationKey});
    EXPECT_EQ(result.deleted, 3);
    EXPECT_TRUE(result.failures.empty());
    const auto left = versionsIn(*client, bucket);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].at("fileId"), keep);
    EXPECT_EQ(emu.requestCount("DeleteObjects"), before + 1);
}

TEST_F(Integration, DeleteObjectsWithAWrongSecretIsRefused)
{
    const std::string bucketName = "tamper-" + account.accountID;
    const std::string bucket = emu.createBucket(account.accountID, bucketName);
    const std::string id = emu.putFile(bucket, "x.txt", "x");
    const auto key = emu.createKey(account.accountID, {"listFiles", "writeFiles", "deleteFiles"});
    auto client = clientFor(key);

    // The secret given for signing is wrong, so the S3 signature cannot match.
    const B2Error error = catchB2Error([&] { client->deleteObjects({{"x.txt", id}}, bucketName, {key.keyID, "not-the-secret"}); });
    ASSERT_EQ(error.kind(), B2Error::Kind::api);
    EXPECT_EQ(error.apiError()->status, 403);
    EXPECT_NE(error.apiError()->message.find("SignatureDoesNotMatch"), std::string::npos);
    // The refused request deleted nothing.
    EXPECT_EQ(versionsIn(*client, bucket).size(), 1u);
}

TEST_F(Integration, TamperedSignedRequestIsRefused)
{
    const std::string bucketName = "tamper2-" + account.accountID;
    const std::string bucket = emu.createBucket(account.accountID, bucketName);
    const std::string id = emu.putFile(bucket, "x.txt", "x");
    const std::string other = emu.putFile(bucket, "y.txt", "y");
    const auto key = emu.createKey(account.accountID, {"listFiles", "writeFiles", "deleteFiles"});
    auto client = clientFor(key);
    const auto auth = client->authorization();
    const S3RequestSigner signer(*auth.storage.s3URL, {key.keyID, key.applicationKey});
    const std::string body = deleteObjectsBody({{"x.txt", id}});
    // A signed DeleteObjects request for x.txt, built by hand so that it can be changed after
    // signing.
    B2HTTPRequest request = signer.sign("POST", bucketName, "", {{"delete", ""}}, body, std::string("application/xml"), {},
                                        std::chrono::system_clock::now());

    // The same request, untouched, would pass; a body swapped after signing must not.
    B2HTTPRequest swapped = request;
    // The body is changed to delete y.txt while the signature still covers the x.txt body.
    swapped.body = deleteObjectsBody({{"y.txt", other}});
    EXPECT_GE(shared().transport->data(swapped, {}).response.status, 400);
    B2HTTPRequest otherBucket = request;
    // Keeps the URL up to the bucket name and replaces the rest with another bucket's path, so the
    // signed path no longer matches.
    otherBucket.url = otherBucket.url.substr(0, otherBucket.url.find(bucketName)) + "tamper-x/?delete=";
    EXPECT_GE(shared().transport->data(otherBucket, {}).response.status, 400);
    // Both changed requests deleted nothing. The unchanged request runs last so that this count
    // still shows two files.
    EXPECT_EQ(versionsIn(*client, bucket).size(), 2u);

    EXPECT_EQ(shared().transport->data(request, {}).response.status, 200);
    EXPECT_EQ(versionsIn(*client, bucket).size(), 1u);
}

TEST_F(Integration, StopAbortsARunningExchangePromptly)
{
    auto client = clientFor(account);
    client->authorization();
    b2emu::Emulator::Fault slow;
    // Status 0 with a 60-second delay holds the exchange open with no reply, so only a stop can
    // end it quickly.
    slow.status = 0;
    slow.delayMs = 60000;
    emu.injectFault("b2_list_buckets", slow, 1);
    std::stop_source stop;
    const int before = emu.requestCount("b2_list_buckets");
    std::thread stopper([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The stopper waits until the emulator has counted the request, so the stop arrives during
        // the exchange and not before it; after 20 seconds it stops anyway.
        while (emu.requestCount("b2_list_buckets") == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        stop.request_stop();
    });
    EXPECT_THROW(client->listBuckets(std::nullopt, stop.get_token()), B2CancellationError);
    stopper.join();
    EXPECT_EQ(log->events().back(), (B2LogEvent{B2LogLevel::debug, "api", "b2_list_buckets stopped", std::nullopt}));
    // Clears any faults left over, since the emulator is shared with later tests.
    emu.clearFaults();
}

TEST_F(Integration, SilenceLongerThanTheIdleTimeOutFails)
{
    auto client = clientFor(account);
    const auto auth = client->authorization();
    b2emu::Emulator::Fault silent;
    silent.status = 0;
    silent.delayMs = 5000;
    emu.injectFault("b2_list_buckets", silent, 1);
    // Sent through the transport directly, so no client retry runs and the one-second limit
    // applies to a single exchange.
    B2HTTPRequest request = B2Client::makeJSONRequest(auth, "v4", "b2_list_buckets", json{{"accountId", auth.accountID}}.dump());
    request.timeoutSeconds = 1;
    try {
        shared().transport->data(request, {});
        FAIL() << "no time-out";
    } catch (const B2TransportError& e) {
        EXPECT_EQ(e.code(), B2TransportError::Code::timedOut) << e.what();
        // The time-out message must not contain the authorization token.
        EXPECT_EQ(std::string(e.what()).find(auth.authorizationToken), std::string::npos);
    }
}

TEST_F(Integration, TransportDownloadsIntoAPrivateTemporaryFileWithProgress)
{
    const std::string bucketName = "dl-" + account.accountID;
    const std::string bucket = emu.createBucket(account.accountID, bucketName);
    const std::string content(300000, 'q');
    emu.putFile(bucket, "big file.bin", content);
    auto client = clientFor(account);
    const auto auth = client->authorization();

    B2HTTPRequest request;
    // The space in the name is percent-encoded before it goes into the URL path.
    request.url = urlByAppendingPath(auth.storage.downloadURL, "file/" + bucketName + "/" + percentEncodedFileName("big file.bin"));
    request.setHeader("Authorization", auth.authorizationToken);
    std::atomic<std::int64_t> lastDone{0}, lastExpected{0};
    const auto result = shared().transport->download(request, [&](std::int64_t done, std::int64_t expected) {
        lastDone = done;
        lastExpected = expected;
    }, {});
    EXPECT_EQ(result.response.status, 200);
    EXPECT_TRUE(result.file.filename().string().starts_with("nuvelo-"));
    struct stat info {};
    ASSERT_EQ(::stat(result.file.c_str(), &info), 0);
    // The temporary file is readable and writable only by its owner.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::ifstream in(result.file, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got, content);
    EXPECT_EQ(lastDone.load(), 300000);
    EXPECT_EQ(lastExpected.load(), 300000);
    EXPECT_TRUE(result.response.header("x-bz-file-id").has_value());
    // The transport leaves the downloaded file in place; the caller removes it.
    std::filesystem::remove(result.file);
}

TEST_F(Integration, StoppedOrFailedDownloadLeavesNoFile)
{
    const std::string bucketName = "dlstop-" + account.accountID;
    const std::string bucket = emu.createBucket(account.accountID, bucketName);
    emu.putFile(bucket, "f.bin", std::string(100000, 'f'));
    auto client = clientFor(account);
    const auto auth = client->authorization();
    B2HTTPRequest request;
    request.url = urlByAppendingPath(auth.storage.downloadURL, "file/" + bucketName + "/f.bin");
    request.setHeader("Authorization", auth.authorizationToken);

    // Downloads land in the temporary folder; point it at a private one for this test.
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("nuvelo-test-" + account.accountID);
    // std::filesystem::temp_directory_path reads TMPDIR on POSIX, so the folder is created under
    // the real temporary path before TMPDIR is pointed at it.
    std::filesystem::create_directory(folder);
    const char* previous = std::getenv("TMPDIR");
    const std::string saved = previous ? previous : "";
    ::setenv("TMPDIR", folder.c_str(), 1);

    b2emu::Emulator::Fault slow;
    slow.status = 0;
    slow.delayMs = 60000;
    emu.injectFault("b2_download_file_by_name", slow, 1);
    std::stop_source stop;
    const int before = emu.requestCount("b2_download_file_by_name");
    std::thread stopper([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (emu.requestCount("b2_download_file_by_name") == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        stop.request_stop();
    });
    EXPECT_THROW(shared().transport->download(request, {}, stop.get_token()), B2CancellationError);
    stopper.join();
    // A stopped download leaves no partial file in the temporary folder.
    EXPECT_TRUE(std::filesystem::is_empty(folder));

    b2emu::Emulator::Fault drop;
    drop.status = 200;
    drop.dropConnection = true;
    emu.injectFault("b2_download_file_by_name", drop, 1);
    // A dropped connection fails with a transport error and also leaves no file.
    EXPECT_THROW(shared().transport->download(request, {}, {}), B2TransportError);
    EXPECT_TRUE(std::filesystem::is_empty(folder));

    // Puts TMPDIR back as it was found: restored if it was set, and removed if it was not.
    if (previous)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    std::filesystem::remove_all(folder);
    emu.clearFaults();
}

TEST_F(Integration, TransportUploadsFromMemoryWithProgress)
{
    const std::string bucket = emu.createBucket(account.accountID, "up-" + account.accountID);
    auto client = clientFor(account);
    const json target = client->callJSON<json>("b2_get_upload_url", json{{"bucketId", bucket}});
    const std::string body(200000, 'u');
    B2HTTPRequest request;
    request.method = "POST";
    request.url = target.at("uploadUrl").get<std::string>();
    request.setHeader("Authorization", target.at("authorizationToken").get<std::string>());
    request.setHeader("X-Bz-File-Name", "u.bin");
    request.setHeader("Content-Type", "application/octet-stream");
    // "do_not_verify" skips the checksum, so the body needs no SHA-1 here.
    request.setHeader("X-Bz-Content-Sha1", "do_not_verify");
    std::vector<std::int64_t> reports;
    const auto result =
        shared().transport->upload(request, body, [&](std::int64_t done, std::int64_t) { reports.push_back(done); }, {});
    EXPECT_EQ(result.response.status, 200) << result.body;
    EXPECT_EQ(json::parse(result.body).at("contentLength"), 200000);
    ASSERT_FALSE(reports.empty());
    EXPECT_GT(reports.front(), 0); // no report before the first byte has gone out
    // The last report equals the full 200,000-byte body.
    EXPECT_EQ(reports.back(), 200000);
}

namespace {

// Records which thread each metrics record runs on and then throws every time, to check that the
// transport survives a sink that throws.
struct ThreadRecordingMetrics : B2MetricsSink {
    std::mutex mutex;
    std::vector<std::thread::id> threads;
    void record(const B2TransactionMetrics&) override
    {
        std::lock_guard lock(mutex);
        threads.push_back(std::this_thread::get_id());
        throw std::runtime_error("a sink that throws");
    }
};

} // namespace

TEST_F(Integration, CallbacksRunOnTheWaitingThreadAndNeverUnwindIntoTheTransport)
{
    const std::string bucket = emu.createBucket(account.accountID, "cb-" + account.accountID);
    const std::string content(300000, 'c');
    const std::string bucketName = "cb-" + account.accountID;
    emu.putFile(bucket, "f.bin", content);
    auto metrics = std::make_shared<ThreadRecordingMetrics>();
    // A transport of its own, so that this throwing sink does not affect the shared transport used
    // by other tests.
    B2CurlTransport transport(B2CurlTransport::Options{8, metrics, B2CurlTransport::defaultUserAgent()});
    auto client = clientFor(account);
    const auto auth = client->authorization();
    B2HTTPRequest request;
    request.url = urlByAppendingPath(auth.storage.downloadURL, "file/" + bucketName + "/f.bin");
    request.setHeader("Authorization", auth.authorizationToken);

    // A callback that throws ends its own exchange with its error; the transport goes on serving.
    EXPECT_THROW(transport.download(request, [](std::int64_t, std::int64_t) { throw std::runtime_error("enough"); }, {}),
                 std::runtime_error);

    std::vector<std::thread::id> progressThreads;
    // This download succeeds even though the metrics sink throws on each record.
    const auto result = transport.download(request, [&](std::int64_t, std::int64_t) {
        progressThreads.push_back(std::this_thread::get_id());
    }, {});
    EXPECT_EQ(result.response.status, 200);
    std::filesystem::remove(result.file);
    ASSERT_FALSE(progressThreads.empty());
    for (const auto& id : progressThreads)
        EXPECT_EQ(id, std::this_thread::get_id());
    // Locks before reading the sink's vector, which record() writes under the same mutex.
    std::lock_guard lock(metrics->mutex);
    ASSERT_FALSE(metrics->threads.empty());
    EXPECT_EQ(metrics->threads.back(), std::this_thread::get_id());
}

TEST_F(Integration, TransportRefusesUnsafeRequestsBeforeSending)
{
    // "*" counts requests of every kind, so an unchanged count shows that neither request below
    // reached the emulator.
    const int before = emu.requestCount("*");
    B2HTTPRequest plain;
    // Plain http to a host other than the emulator is refused with a B2Error.
    plain.url = "http://example.com/b2api/v4/b2_list_buckets";
    EXPECT_THROW(shared().transport->data(plain, {}), B2Error);

    B2HTTPRequest injected;
    injected.url = emu.baseURL() + "/b2api/v4/b2_list_buckets";
    // A header value with CR and LF would add a header line of its own, so the transport refuses
    // it as invalidURL.
    injected.setHeader("X-Bz-Info-note", "a\r\nAuthorization: stolen");
    const B2Error error = catchB2Error([&] { shared().transport->data(injected, {}); });
    EXPECT_EQ(error.kind(), B2Error::Kind::invalidURL);
    // The error's description must not contain the injected text.
    EXPECT_EQ(error.description().find("stolen"), std::string::npos);
    EXPECT_EQ(emu.requestCount("*"), before);
}

TEST_F(Integration, ConnectionLinesAndUserAgent)
{
    EXPECT_TRUE(std::regex_match(B2CurlTransport::defaultUserAgent(), std::regex(R"(Nuvelo/1\.0\+Linux/\d+\.\d+\.\d+)")))
        << B2CurlTransport::defaultUserAgent();
    // The format is name/version+Linux/x.y.z, with the comment in parentheses; an empty comment
    // still gives " ()".
    EXPECT_TRUE(std::regex_match(B2CurlTransport::userAgent("Ferrowind", "1.2", std::string("build 7")),
                                 std::regex(R"(Ferrowind/1\.2\+Linux/\d+\.\d+\.\d+ \(build 7\))")));
    EXPECT_TRUE(B2CurlTransport::userAgent("P", "1", std::string()).ends_with(" ()"));
    EXPECT_EQ(shared().transport->configuredMaxConnectionsPerHost(), 8);

    // The shared transport log already holds lines from earlier tests, so it is cleared before
    // counting.
    shared().transportLog->clear();
    auto client = clientFor(account);
    client->listBuckets();
    client->listBuckets();
    const auto lines = shared().transportLog->events();
    ASSERT_GE(lines.size(), 3u);
    for (const auto& line : lines) {
        EXPECT_EQ(line.category, "api");
        EXPECT_EQ(line.level, B2LogLevel::debug);
        EXPECT_TRUE(line.message.starts_with("127.0.0.1 ")) << line.message;
    }
    // The second listing reuses the pooled connection to the emulator, and the last transport line
    // reports that.
    EXPECT_TRUE(lines.back().message.ends_with("reused connection")) << lines.back().message;
    const std::string all = shared().transportLog->allText();
    EXPECT_EQ(all.find(account.applicationKey), std::string::npos);
}

TEST_F(Integration, NoSecretReachesTheProcessOutput)
{
    const B2Credentials credentials{account.keyID, account.applicationKey};
    const std::filesystem::path capture = std::filesystem::temp_directory_path() / ("nuvelo-test-stderr-" + account.accountID);
    // Flushes before and after the redirection so that buffered C output ends up on the right side
    // of it.
    std::fflush(stderr);
    std::fflush(stdout);
    const int savedErr = ::dup(2);
    const int savedOut = ::dup(1);
    const int fd = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ::dup2(fd, 2);
    ::dup2(fd, 1);
    std::string token;
    {
        auto client = clientFor(account);
        token = client->authorization().authorizationToken;
        client->listBuckets();
        // Forces a renewal, so the captured output also covers the re-authorization path.
        emu.expireTokens(account.keyID);
        client->listBuckets();
    }
    std::fflush(stderr);
    std::fflush(stdout);
    ::dup2(savedErr, 2);
    ::dup2(savedOut, 1);
    ::close(fd);
    ::close(savedErr);
    ::close(savedOut);
    std::ifstream in(capture, std::ios::binary);
    const std::string output((std::istreambuf_iterator<char>(in)), {});
    std::filesystem::remove(capture);
    // The basic authorization value starts with the 6-character "Basic " prefix, so substr(6) is
    // the encoded key pair. The token checked is the first one, from before the renewal.
    for (const std::string& secret : {credentials.applicationKey, credentials.basicAuthorization().substr(6), token})
        EXPECT_EQ(output.find(secret), std::string::npos);
    EXPECT_EQ(log->allText().find(token), std::string::npos);
}

TEST_F(Integration, ManyConcurrentCallsShareOneAuthorization)
{
    auto client = clientFor(account);
    const int before = emu.requestCount("b2_authorize_account");
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    // Twelve threads call listBuckets at once on a client that has not authorized yet.
    for (int i = 0; i < 12; ++i)
        threads.emplace_back([&] {
            client->listBuckets();
            ++ok;
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(ok.load(), 12);
    // All twelve calls share one b2_authorize_account request.
    EXPECT_EQ(emu.requestCount("b2_authorize_account"), before + 1);
}
