// The scenarios' work through the Nuvelo client, built as the application builds it: one libcurl transport,
// the default retry policy, the system sleeper, a log sink that drops everything.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2CurlTransport.h"
#include "Nuvelo/files/B2FileTypes.h"
#include "bench/Tasks.h"

namespace bench {

namespace {

using nuvelo::B2Client;

// With BENCH_LOG set, the client's log lines go to standard error (to see retries while investigating); the
// library's lines never carry secrets.
class StderrLogSink final : public nuvelo::B2LogSink {
public:
    // Prints the seconds since the sink was made, the level's label, the category and the message,
    // then " - " and the detail when there is one.
    void log(const nuvelo::B2LogEvent& event) override
    {
        const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
        fmt::print(stderr, "[{:8.3f}] {} [{}] {}{}\n", elapsed, nuvelo::label(event.level), event.category,
                   event.message, event.detail ? " - " + *event.detail : "");
    }

private:
    // Set when the sink is constructed, so times count from the client's creation in makeClient.
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};

std::shared_ptr<nuvelo::B2LogSink> logSink()
{
    // Only whether BENCH_LOG is set matters; any value, even an empty one, turns the log on.
    if (std::getenv("BENCH_LOG"))
        return std::make_shared<StderrLogSink>();
    return std::make_shared<nuvelo::B2NullLogSink>();
}

// Builds a client from the context's keyID, applicationKey and authURL; at() throws if any of them
// is missing.
std::shared_ptr<B2Client> makeClient(const json& context)
{
    auto client = B2Client::create(
        nuvelo::B2Credentials{context.at("keyID").get<std::string>(), context.at("applicationKey").get<std::string>()},
        std::make_shared<nuvelo::B2CurlTransport>(), nuvelo::B2RetryPolicy::defaults(),
        std::make_shared<nuvelo::B2SystemSleeper>(), [] { return 0.5; }, logSink(),
        context.at("authURL").get<std::string>());
    client->authorization();  // outside the clock: every scenario starts from an authorized client
    return client;
}

// Same contract as the one in Baselines.cpp: every thread is joined before the first failure is
// rethrown, and later failures are dropped.
template <class Work>
void onThreads(int count, Work work)
{
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::exception_ptr failure;
    for (int t = 0; t < count; ++t) {
        threads.emplace_back([&, t] {
            try {
                work(t);
            } catch (...) {
                std::lock_guard lock(mutex);
                if (!failure)
                    failure = std::current_exception();
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    if (failure)
        std::rethrow_exception(failure);
}

// Reads the context's "versions" as [fileName, fileId] pairs, the shape the upload tasks write
// into extra["versions"].
std::vector<nuvelo::B2ObjectVersion> versionsOf(const json& context)
{
    std::vector<nuvelo::B2ObjectVersion> versions;
    for (const auto& v : context.at("versions"))
        versions.push_back({v.at(0).get<std::string>(), v.at(1).get<std::string>()});
    return versions;
}

// Deletes the given versions through the client's deleteObjects, in batches of at most
// deleteObjectsLimit, one batch after another on this thread.
RunResult deleteObjects(const json& context)
{
    auto client = makeClient(context);
    const auto versions = versionsOf(context);
    const std::string bucketName = context.at("deleteBucketName");
    const nuvelo::B2Credentials signing{context.at("keyID").get<std::string>(),
                                        context.at("applicationKey").get<std::string>()};
    json left = json::array();
    std::int64_t deleted = 0;

    Stopwatch clock;
    clock.start();
    // The last batch holds what remains: with a limit of L and 2L + 5 versions, the batches hold
    // L, L and 5.
    for (std::size_t at = 0; at < versions.size(); at += B2Client::deleteObjectsLimit) {
        const std::vector<nuvelo::B2ObjectVersion> batch(
            versions.begin() + static_cast<std::ptrdiff_t>(at),
            versions.begin() + static_cast<std::ptrdiff_t>(std::min(versions.size(), at + B2Client::deleteObjectsLimit)));
        const nuvelo::B2BatchDeleteResult result = client->deleteObjects(batch, bucketName, signing);
        deleted += result.deleted;
        // Each refused version is kept as a [name, id] pair in extra["left"], the same shape
        // versionsOf reads.
        for (const auto& failure : result.failures)
            left.push_back({failure.fileName, failure.fileID});
    }
    RunResult result;
    clock.stop(result);
    result.items = static_cast<std::int64_t>(versions.size());
    result.extra["left"] = left;
    // A shortfall is only reported on standard error, not thrown; items still counts every version
    // asked for.
    if (deleted != static_cast<std::int64_t>(versions.size()))
        fmt::print(stderr, "deleteObjects: {} of {} versions deleted\n", deleted, versions.size());
    return result;
}

// Uploads the source file with the client's large-file routine, using the context's part size,
// concurrency and whole-file SHA-1 choice.
RunResult uploadLarge(const json& context)
{
    auto client = makeClient(context);
    const json& source = context.at("source");
    nuvelo::B2LargeUploadOptions options;
    options.bucketID = context.at("bucketID");
    options.fileName = context.at("fileName");
    options.contentType = "application/octet-stream";
    options.partSize = context.at("partSize").get<std::int64_t>();
    options.maxConcurrentParts = context.at("inFlight");
    options.computeWholeFileSHA1 = context.at("wholeFileSHA1");

    Stopwatch clock;
    clock.start();
    const nuvelo::B2FileVersion version =
        client->uploadLargeFile(std::filesystem::path(source.at("path").get<std::string>()), options);
    RunResult result;
    clock.stop(result);
    result.bytes = source.at("size");
    result.items = 1;
    // A version without an ID is recorded with an empty one.
    result.extra["versions"] = json::array({json::array({version.fileName, version.fileID.value_or("")})});
    // Checked after the clock stops: the finished file's length must equal the source size from
    // the context.
    if (version.contentLength != result.bytes)
        throw std::runtime_error("the finished file has the wrong length");
    return result;
}

// Uses the same names, bodies and threading as uploadSmallCurl, so both upload the same bytes
// under the same names; here the client's uploadFile sends each body.
RunResult uploadSmall(const json& context)
{
    auto client = makeClient(context);
    const int count = context.at("count");
    const std::size_t size = context.at("size");
    const int concurrency = context.at("concurrency");
    const std::string prefix = context.at("prefix");
    const std::string bucketID = context.at("bucketID");
    std::vector<std::string> fileIDs(static_cast<std::size_t>(count));

    Stopwatch clock;
    clock.start();
    std::atomic<int> next{0};
    onThreads(concurrency, [&](int) {
        std::string body(size, '\0');
        // Indexes come from a shared atomic counter, so each file is uploaded once; each thread
        // refills its own body buffer.
        for (int i = next++; i < count; i = next++) {
            fillBody(body, static_cast<std::uint64_t>(i));
            const nuvelo::B2FileVersion version = client->uploadFile(
                body, bucketID, fmt::format("{}{:05}", prefix, i), "application/octet-stream", std::nullopt, {});
            fileIDs[static_cast<std::size_t>(i)] = version.fileID.value_or("");
        }
    });
    RunResult result;
    clock.stop(result);
    result.bytes = static_cast<std::int64_t>(size) * count;
    result.items = count;
    json versions = json::array();
    for (int i = 0; i < count; ++i)
        versions.push_back({fmt::format("{}{:05}", prefix, i), fileIDs[static_cast<std::size_t>(i)]});
    result.extra["versions"] = std::move(versions);
    return result;
}

// Downloads by ID to `destination`. "verify" defaults to true and is passed on to the client.
RunResult download(const json& context)
{
    auto client = makeClient(context);
    const json& file = context.at("largeFile");
    const std::filesystem::path destination = context.at("destination").get<std::string>();

    Stopwatch clock;
    clock.start();
    const bool verify = context.value("verify", true);
    const nuvelo::B2FileMetadata metadata = client->downloadFileByID(file.at("fileID"), destination, verify);
    RunResult result;
    clock.stop(result);
    const auto written = static_cast<std::int64_t>(std::filesystem::file_size(destination));
    // The file is removed before the checks, so a failed run leaves nothing behind.
    std::filesystem::remove(destination);
    // With verify on, a download whose checksum is not marked verified fails the run.
    if (verify && !metadata.checksum.isVerified())
        throw std::runtime_error("the download was not verified");
    if (written != file.at("size").get<std::int64_t>())
        throw std::runtime_error("the download wrote the wrong number of bytes");
    result.bytes = written;
    result.items = 1;
    return result;
}

RunResult list(const json& context)
{
    auto client = makeClient(context);
    const std::string bucketID = context.at("listBucketID");
    const int pageSize = context.at("pageSize");

    Stopwatch clock;
    clock.start();
    std::int64_t count = 0;
    std::int64_t bytes = 0;
    {
        // The stream lives in its own block, so its destruction happens before the clock stops and
        // is timed.
        nuvelo::B2Stream<nuvelo::B2FileVersion> stream =
            client->allFileVersions(bucketID, std::nullopt, std::nullopt, pageSize);
        while (auto version = stream.next()) {
            ++count;
            // storedBytes sums the versions' content lengths, unlike listCurl's bytes, which count
            // the size of the answers.
            bytes += version->contentLength;
        }
    }
    RunResult result;
    clock.stop(result);
    result.items = count;
    result.extra["storedBytes"] = bytes;
    const std::int64_t expected = context.at("listCount");
    // A negative listCount turns the check off.
    if (expected >= 0 && count != expected)
        throw std::runtime_error(fmt::format("listed {} versions, expected {}", count, expected));
    return result;
}

// Deletes every version with its own deleteFileVersion call, 16 at a time, each thread taking the
// next index from a shared counter.
RunResult deleteOneByOne(const json& context)
{
    auto client = makeClient(context);
    const auto versions = versionsOf(context);
    constexpr int inFlight = 16;
    std::mutex leftMutex;
    json left = json::array();

    Stopwatch clock;
    clock.start();
    std::atomic<std::size_t> next{0};
    onThreads(inFlight, [&](int) {
        for (std::size_t i = next++; i < versions.size(); i = next++) {
            // Failures are caught per version, so one refusal neither stops the thread nor reaches
            // onThreads; the version goes to extra["left"] instead.
            try {
                client->deleteFileVersion(versions[i].fileID, versions[i].fileName);
            } catch (const std::exception& error) {
                // The lock is needed because several threads may append to the same json array.
                std::lock_guard lock(leftMutex);
                left.push_back({versions[i].fileName, versions[i].fileID});
            }
        }
    });
    RunResult result;
    clock.stop(result);
    result.items = static_cast<std::int64_t>(versions.size());
    result.extra["left"] = left;
    if (!left.empty())
        fmt::print(stderr, "deleteFileVersion: {} versions refused\n", left.size());
    return result;
}

// A copy by parts, made of the client's large-file calls in the order its own parts route makes them (at 1 GiB
// copyFileVersion would take the single-call route).
RunResult copyLarge(const json& context)
{
    auto client = makeClient(context);
    const json& file = context.at("largeFile");
    const std::string sourceID = file.at("fileID");
    const std::int64_t size = file.at("size");
    const std::int64_t partSize = context.at("partSize");

    Stopwatch clock;
    clock.start();
    const nuvelo::B2FileVersion started =
        client->startLargeFile(context.at("bucketID"), context.at("fileName"), "b2/x-auto", {});
    const std::string largeID = started.fileID.value_or("");
    std::vector<std::string> sha1s;
    int partNumber = 1;
    for (std::int64_t offset = 0; offset < size; offset += partSize, ++partNumber) {
        // Inclusive ranges as in copyLargeCurl: 250 bytes in parts of 100 give 0-99, 100-199 and
        // 200-249, and items of 3.
        const std::int64_t last = std::min(offset + partSize, size) - 1;
        sha1s.push_back(client->copyPartRange(sourceID, largeID, partNumber, offset, last).contentSha1);
    }
    const nuvelo::B2FileVersion finished = client->finishLargeFile(largeID, sha1s);
    RunResult result;
    clock.stop(result);
    result.bytes = size;
    result.items = partNumber - 1;
    result.extra["versions"] = json::array({json::array({finished.fileName, finished.fileID.value_or("")})});
    return result;
}

}  // namespace

// Exposed so the application-model tasks get a client built and authorized the same way as these
// scenarios.
std::shared_ptr<nuvelo::B2Client> benchClient(const json& context) { return makeClient(context); }

// Registers the scenarios under "/nuvelo" keys to pair with the "/curl" baselines, plus the two
// delete variants.
void addClientTasks(std::map<std::string, Task>& tasks)
{
    tasks["upload-large/nuvelo"] = uploadLarge;
    tasks["upload-small/nuvelo"] = uploadSmall;
    tasks["download/nuvelo"] = download;
    tasks["list/nuvelo"] = list;
    tasks["delete/objects"] = deleteObjects;
    tasks["delete/one-by-one"] = deleteOneByOne;
    tasks["copy-large/nuvelo"] = copyLarge;
}

}  // namespace bench
