// The transfer queue's folder run against the client one file at a time, in a child process of its own.

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include "Ferrowind/ActivityLog.h"
#include "Ferrowind/B2Session.h"
#include "Ferrowind/Settings.h"
#include "Ferrowind/TransferQueue.h"
#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2CurlTransport.h"
#include "bench/Tasks.h"

namespace bench {

namespace {

std::shared_ptr<nuvelo::B2Client> clientFor(const json& context)
{
    auto client = nuvelo::B2Client::create(
        nuvelo::B2Credentials{context.at("keyID").get<std::string>(), context.at("applicationKey").get<std::string>()},
        std::make_shared<nuvelo::B2CurlTransport>(), nuvelo::B2RetryPolicy::defaults(),
        std::make_shared<nuvelo::B2SystemSleeper>(), [] { return 0.5; }, std::make_shared<nuvelo::B2NullLogSink>(),
        context.at("authURL").get<std::string>());
    client->authorization(); // outside the clock
    return client;
}

// The folder of `count` files of `size` bytes, written once and reused by every run.
std::string preparedFolder(const json& context)
{
    const int count = context.at("count");
    const std::size_t size = context.at("size");
    const std::string folder = fmt::format("{}/transfers-folder-{}-{}", context.at("workDir").get<std::string>(), count, size);
    if (std::filesystem::exists(folder + ".done"))
        return folder;
    std::filesystem::create_directories(folder);
    std::string body(size, '\0');
    for (int i = 0; i < count; ++i) {
        fillBody(body, static_cast<std::uint64_t>(i));
        std::ofstream(fmt::format("{}/{:05}.bin", folder, i), std::ios::binary).write(body.data(), std::streamsize(size));
    }
    std::ofstream(folder + ".done"); // beside the folder: the marker is not one of its files
    return folder;
}

RunResult oneByOne(const json& context)
{
    auto client = clientFor(context);
    const std::string folder = preparedFolder(context);
    const int count = context.at("count");
    const std::size_t size = context.at("size");
    const std::string prefix = context.at("prefix");
    Stopwatch clock;
    clock.start();
    std::string body;
    for (int i = 0; i < count; ++i) {
        const std::string path = fmt::format("{}/{:05}.bin", folder, i);
        std::ifstream in(path, std::ios::binary);
        body.assign(std::istreambuf_iterator<char>(in), {});
        client->uploadFile(body, context.at("bucketID"), fmt::format("{}{:05}.bin", prefix, i), "b2/x-auto",
                           std::nullopt, {});
    }
    RunResult result;
    clock.stop(result);
    result.bytes = static_cast<std::int64_t>(size) * count;
    result.items = count;
    return result;
}

RunResult folderRun(const json& context)
{
    int argc = 1;
    char name[] = "ferrowind-bench";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    auto client = clientFor(context);
    const std::string folder = preparedFolder(context);
    const int count = context.at("count");
    const std::size_t size = context.at("size");
    QTemporaryDir dir;
    Settings settings(dir.filePath(QStringLiteral("settings.ini")));
    ActivityLog log(settings, QString());
    TransferQueue queue(settings, log);
    auto session = std::make_shared<B2Session>(StoredKey{QStringLiteral("bench"), QStringLiteral("bench"), std::nullopt},
                                               client, client->authorization());
    nuvelo::B2Bucket bucket;
    bucket.bucketID = context.at("bucketID");
    bucket.bucketName = context.at("bucketName");

    Stopwatch clock;
    clock.start();
    auto run = queue.upload(QString::fromStdString(folder), bucket, QString::fromStdString(context.at("prefix")), session);
    std::int64_t rssAt200 = 0;
    QEventLoop loop;
    QObject::connect(run.get(), &Transfer::changed, &loop, [&] {
        if (rssAt200 == 0 && run->filesCompleted() >= 200)
            rssAt200 = residentKiB();
        if (!run->isActive())
            loop.quit();
    });
    if (run->isActive())
        loop.exec();
    RunResult result;
    clock.stop(result);
    result.bytes = static_cast<std::int64_t>(size) * count;
    result.items = run->filesCompleted();
    result.extra["rssAt200KiB"] = rssAt200;
    result.extra["rssAtEndKiB"] = residentKiB();
    return result;
}

}  // namespace

void addTransferTasks(std::map<std::string, Task>& tasks)
{
    tasks["transfers-folder-up/one-by-one"] = oneByOne;
    tasks["transfers-folder-up/queue"] = folderRun;
}

}  // namespace bench
