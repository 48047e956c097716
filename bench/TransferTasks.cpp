// The transfer queue's runs against the client one file at a time, in a child process of its own.

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include "Ferrowind/ActivityLog.h"
#include "Ferrowind/B2Session.h"
#include "Ferrowind/Settings.h"
#include "Ferrowind/TransferQueue.h"
#include "Ferrowind/TransfersModel.h"
#include "Ferrowind/TransfersView.h"
#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2CurlTransport.h"
#include "bench/AppTasks.h"
#include "bench/Tasks.h"

namespace bench {

namespace {

// Turns the event loop until `done` holds, looking each time `sender` sends `signal`: as the application waits on
// its records. A timer looking every millisecond would wake the GUI thread a thousand times a second, a cost of the
// measurement and not of the queue.
template <class Sender, class Signal>
void turnUntilSignalled(const Sender* sender, Signal signal, const std::function<bool()>& done)
{
    if (done())
        return;
    QEventLoop loop;
    QObject::connect(sender, signal, &loop, [&] {
        if (done())
            loop.quit();
    });
    loop.exec();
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

// A file's bytes read as the queue's small upload reads them: one descriptor, its size from fstat, plain read()
// calls into a buffer of that size.
void readAsTheQueueDoes(const std::string& path, std::string& body)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot stat " + path);
    }
    body.resize(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (done < body.size()) {
        const ssize_t got = ::read(fd, body.data() + done, body.size() - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    ::close(fd);
    body.resize(done);
}

RunResult oneByOne(const json& context)
{
    auto client = benchClient(context);
    const std::string folder = preparedFolder(context);
    const int count = context.at("count");
    const std::size_t size = context.at("size");
    const std::string prefix = context.at("prefix");
    Stopwatch clock;
    clock.start();
    std::string body;
    for (int i = 0; i < count; ++i) {
        const std::string path = fmt::format("{}/{:05}.bin", folder, i);
        readAsTheQueueDoes(path, body);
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
    auto client = benchClient(context);
    const std::string folder = preparedFolder(context);
    const int count = context.at("count");
    const std::size_t size = context.at("size");
    QTemporaryDir dir;
    Settings settings(dir.filePath(QStringLiteral("settings.ini")));
    ActivityLog log(settings, QString());
    TransferQueue queue(settings, log);
    auto session = benchSession(client);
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

// The seeded files of a download scenario: (name, file ID) pairs.
std::vector<std::pair<std::string, std::string>> seededVersions(const json& context)
{
    std::vector<std::pair<std::string, std::string>> versions;
    for (const auto& v : context.at("versions"))
        versions.emplace_back(v.at(0).get<std::string>(), v.at(1).get<std::string>());
    return versions;
}

nuvelo::B2Bucket benchBucket(const json& context)
{
    nuvelo::B2Bucket bucket;
    bucket.bucketID = context.at("bucketID");
    bucket.bucketName = context.at("bucketName");
    return bucket;
}

// Where a download run writes: a fresh folder in memory when the machine has one. On an ext4 without a journal
// (as the bench machines' disks are) every new file's inode is found by stepping over each inode freed in the last
// five minutes, so on disk each run of a download scenario pays for the files the runs before it wrote and removed,
// and whichever variant runs later looks slower. BENCH_DOWNLOADS_ON_DISK=1 keeps them in the work folder.
QString downloadFolderTemplate(const json& context)
{
    const QString shared = QStringLiteral("/dev/shm");
    if (qEnvironmentVariableIntValue("BENCH_DOWNLOADS_ON_DISK") == 0 && QFileInfo(shared).isDir() &&
        QFileInfo(shared).isWritable())
        return shared + QStringLiteral("/ferrowind-bench-down-XXXXXX");
    return QString::fromStdString(context.at("workDir").get<std::string>()) + QStringLiteral("/down-XXXXXX");
}

// downloadFileByID (checksum checked) for each seeded file in turn: the baseline of the queue's downloads.
RunResult downloadOneByOne(const json& context)
{
    auto client = benchClient(context);
    const auto versions = seededVersions(context);
    const std::int64_t size = context.at("size");
    QTemporaryDir folder(downloadFolderTemplate(context));
    Stopwatch clock;
    clock.start();
    for (const auto& [name, fileID] : versions) {
        const std::string leaf = name.substr(name.rfind('/') + 1);
        client->downloadFileByID(fileID, std::filesystem::path(folder.path().toStdString()) / leaf, true);
    }
    RunResult result;
    clock.stop(result);
    result.bytes = size * static_cast<std::int64_t>(versions.size());
    result.items = static_cast<std::int64_t>(versions.size());
    return result;
}

RunResult folderDownloadRun(const json& context)
{
    int argc = 1;
    char name[] = "ferrowind-bench";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    auto client = benchClient(context);
    const std::int64_t count = context.at("count");
    const std::int64_t size = context.at("size");
    QTemporaryDir dir;
    Settings settings(dir.filePath(QStringLiteral("settings.ini")));
    ActivityLog log(settings, QString());
    TransferQueue queue(settings, log);
    QTemporaryDir folder(downloadFolderTemplate(context));

    Stopwatch clock;
    clock.start();
    auto run = queue.downloadFolder(benchBucket(context), QString::fromStdString(context.at("prefix")), folder.path(),
                                    benchSession(client));
    std::int64_t rssAt200 = 0;
    turnUntilSignalled(run.get(), &Transfer::changed, [&] {
        if (rssAt200 == 0 && run->filesCompleted() >= 200)
            rssAt200 = residentKiB();
        return !run->isActive();
    });
    RunResult result;
    clock.stop(result);
    if (run->filesCompleted() != count)
        throw std::runtime_error(fmt::format("the folder run downloaded {} of {} files ({})", run->filesCompleted(),
                                             count, run->state().message.toStdString()));
    result.bytes = size * count;
    result.items = count;
    result.extra["rssAt200KiB"] = rssAt200;
    result.extra["rssAtEndKiB"] = residentKiB();
    return result;
}

// One large file through the queue, counting what the transfers panel would repaint.
RunResult largeUploadRun(const json& context)
{
    int argc = 1;
    char name[] = "ferrowind-bench";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    auto client = benchClient(context);
    const json& source = context.at("source");
    const std::string prefix = context.at("prefix");
    QTemporaryDir dir;
    Settings settings(dir.filePath(QStringLiteral("settings.ini")));
    ActivityLog log(settings, QString());
    TransferQueue queue(settings, log);
    TransfersModel model(queue);
    std::int64_t rowUpdates = 0;
    QObject::connect(&model, &QAbstractItemModel::dataChanged, [&] { ++rowUpdates; });

    Stopwatch clock;
    clock.start();
    auto run = queue.upload(QString::fromStdString(source.at("path").get<std::string>()), benchBucket(context),
                            QString::fromStdString(prefix), benchSession(client));
    std::int64_t recordChanges = 0;
    QObject::connect(run.get(), &Transfer::changed, [&] { ++recordChanges; });
    turnUntilSignalled(run.get(), &Transfer::changed, [&] { return !run->isActive(); });
    RunResult result;
    clock.stop(result);
    if (run->state().value != Transfer::State::finished)
        throw std::runtime_error("the upload did not finish: " + run->state().message.toStdString());
    result.bytes = source.at("size");
    result.items = 1;
    result.extra["rowUpdates"] = rowUpdates;
    result.extra["recordChanges"] = recordChanges;
    const std::string fileName = prefix + std::filesystem::path(source.at("path").get<std::string>()).filename().string();
    json versions = json::array();
    for (const auto& version : client->listFileVersions(context.at("bucketID"), fileName, std::nullopt, 10).files)
        if (version.fileName == fileName)
            versions.push_back({version.fileName, version.fileID.value_or("")});
    result.extra["versions"] = versions;
    return result;
}

// Thousands of single downloads queued at once with the panel open, as the browser queues a selection: the time
// to queue them, the panel's first paint, the memory each row costs, then the queue working through the first
// `measured` of them with all the others still listed (the rest are left to the queue's clean-up when the process
// ends).
RunResult manyQueued(const json& context)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int argc = 1;
    char name[] = "ferrowind-bench";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    auto client = benchClient(context);
    const auto versions = seededVersions(context);
    const std::int64_t size = context.at("size");
    const auto count = static_cast<std::int64_t>(versions.size());
    QTemporaryDir dir;
    Settings settings(dir.filePath(QStringLiteral("settings.ini")));
    ActivityLog log(settings, QString());
    TransferQueue queue(settings, log);
    TransfersView panel(queue, [](Transfer*) {});
    panel.resize(900, 600);
    panel.show();
    QCoreApplication::processEvents();
    const nuvelo::B2Bucket bucket = benchBucket(context);
    const auto session = benchSession(client);
    QTemporaryDir folder(downloadFolderTemplate(context));

    Stopwatch clock;
    clock.start();
    const std::int64_t rssBefore = residentKiB();
    QElapsedTimer timer;
    timer.start();
    std::vector<TransferQueue::DownloadRequest> requests;
    requests.reserve(versions.size());
    for (const auto& [fileName, fileID] : versions)
        requests.push_back({QString::fromStdString(fileName), QString::fromStdString(fileID), size});
    const std::vector<std::shared_ptr<Transfer>> queued = queue.downloadAll(bucket, requests, folder.path(), session);
    const double enqueueSeconds = secondsOf(timer);
    timer.restart();
    QCoreApplication::processEvents(); // the rows' announcements
    const QPixmap painted = panel.grab();
    const double firstPaintSeconds = secondsOf(timer);
    const std::int64_t rssQueued = residentKiB();
    const std::size_t measured = std::min<std::size_t>(context.at("measured").get<std::size_t>(), queued.size());
    std::size_t next = 0;
    turnUntilSignalled(&queue, &TransferQueue::activeTransfersChanged, [&] {
        while (next < measured && !queued[next]->isActive())
            ++next;
        return next == measured;
    });
    RunResult result;
    clock.stop(result);
    for (std::size_t i = 0; i < measured; ++i)
        if (queued[i]->state().value != Transfer::State::finished)
            throw std::runtime_error(fmt::format("download {} ended {}", i, queued[i]->state().message.toStdString()));
    for (const auto& transfer : queued)
        if (transfer->isActive())
            queue.cancel(transfer.get());
    result.bytes = size * static_cast<std::int64_t>(measured);
    result.items = static_cast<std::int64_t>(measured);
    result.extra["queued"] = count;
    result.extra["enqueueSeconds"] = enqueueSeconds;
    result.extra["firstPaintSeconds"] = firstPaintSeconds;
    result.extra["bytesPerRow"] = static_cast<double>(rssQueued - rssBefore) * 1024 / static_cast<double>(count);
    result.extra["painted"] = !painted.isNull();
    return result;
}

}  // namespace

void addTransferTasks(std::map<std::string, Task>& tasks)
{
    tasks["transfers-folder-up/one-by-one"] = oneByOne;
    tasks["transfers-folder-up/queue"] = folderRun;
    tasks["transfers-folder-down/one-by-one"] = downloadOneByOne;
    tasks["transfers-folder-down/queue"] = folderDownloadRun;
    tasks["transfers-large/queue"] = largeUploadRun;
    tasks["transfers-5000-queued/queue"] = manyQueued;
    addModelTasks(tasks);
}

}  // namespace bench
