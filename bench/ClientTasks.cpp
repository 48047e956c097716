// The scenarios' work through the Nuvelo client, built as the application builds it: one libcurl transport,
// the default retry policy, the system sleeper, a log sink that drops everything.

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2CurlTransport.h"
#include "bench/Tasks.h"

namespace bench {

namespace {

using nuvelo::B2Client;

std::shared_ptr<B2Client> makeClient(const json& context)
{
    auto client = B2Client::create(
        nuvelo::B2Credentials{context.at("keyID").get<std::string>(), context.at("applicationKey").get<std::string>()},
        std::make_shared<nuvelo::B2CurlTransport>(), nuvelo::B2RetryPolicy::defaults(),
        std::make_shared<nuvelo::B2SystemSleeper>(), [] { return 0.5; }, std::make_shared<nuvelo::B2NullLogSink>(),
        context.at("authURL").get<std::string>());
    client->authorization();  // outside the clock: every scenario starts from an authorized client
    return client;
}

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

std::vector<nuvelo::B2ObjectVersion> versionsOf(const json& context)
{
    std::vector<nuvelo::B2ObjectVersion> versions;
    for (const auto& v : context.at("versions"))
        versions.push_back({v.at(0).get<std::string>(), v.at(1).get<std::string>()});
    return versions;
}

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
    for (std::size_t at = 0; at < versions.size(); at += B2Client::deleteObjectsLimit) {
        const std::vector<nuvelo::B2ObjectVersion> batch(
            versions.begin() + static_cast<std::ptrdiff_t>(at),
            versions.begin() + static_cast<std::ptrdiff_t>(std::min(versions.size(), at + B2Client::deleteObjectsLimit)));
        const nuvelo::B2BatchDeleteResult result = client->deleteObjects(batch, bucketName, signing);
        deleted += result.deleted;
        for (const auto& failure : result.failures)
            left.push_back({failure.fileName, failure.fileID});
    }
    RunResult result;
    result.seconds = clock.stop();
    result.peakKiB = peakResidentKiB();
    result.items = static_cast<std::int64_t>(versions.size());
    result.extra["left"] = left;
    if (deleted != static_cast<std::int64_t>(versions.size()))
        fmt::print(stderr, "deleteObjects: {} of {} versions deleted\n", deleted, versions.size());
    return result;
}

}  // namespace

void addClientTasks(std::map<std::string, Task>& tasks)
{
    tasks["delete/objects"] = deleteObjects;
}

}  // namespace bench
