// The application's long-running models, each driven as its window drives it, in a child process of its own:
// the bulk delete runner, the paste runner moving files, the storage pane's scan; and the plain-libcurl move
// the paste is set against.

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include "Ferrowind/ActivityLog.h"
#include "Ferrowind/B2Session.h"
#include "Ferrowind/BulkDelete.h"
#include "Ferrowind/CopyMoveRunner.h"
#include "Ferrowind/Settings.h"
#include "Ferrowind/StorageModel.h"
#include "Nuvelo/core/B2Client.h"
#include "bench/AppTasks.h"
#include "bench/RawB2.h"
#include "bench/Tasks.h"

namespace bench {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// What every model task needs: the Qt application its models post to, a settings file and a log.
struct AppFrame {
    int argc = 1;
    char name[16] = "ferrowind-bench";
    char* argv[2] = {name, nullptr};
    QCoreApplication app{argc, argv};
    QTemporaryDir dir;
    Settings settings{dir.filePath(QStringLiteral("settings.ini"))};
    ActivityLog log{settings, QString()};
};

std::shared_ptr<B2Session> sessionFor(const std::shared_ptr<nuvelo::B2Client>& client, const json& context)
{
    return std::make_shared<B2Session>(
        StoredKey{q(context.at("keyID")), QStringLiteral("bench"), q(context.at("accountID"))}, client,
        client->authorization());
}

// The bucket as B2 lists it (the models read its type and settings).
nuvelo::B2Bucket listedBucket(nuvelo::B2Client& client, const std::string& bucketID)
{
    for (const auto& bucket : client.listBuckets())
        if (bucket.bucketID == bucketID)
            return bucket;
    throw std::runtime_error("no bucket " + bucketID);
}

// Counts, then deletes, everything under a folder of a bucket. The figure is the delete; the count a user
// waits for first is reported beside it, and the peak memory covers both.
RunResult bulkDelete(const json& context)
{
    AppFrame frame;
    auto client = benchClient(context);
    const std::string keyID = context.at("keyID");
    const std::string secret = context.at("applicationKey");
    BulkDeleteRunner runner(frame.settings, &frame.log);
    runner.setJobs([] { return std::vector<ReplicationJob>(); });
    runner.setSecret([&](const QString& id) {
        return id == q(keyID) ? std::optional<QString>(q(secret)) : std::nullopt;
    });
    BulkDeleteScope scope;
    scope.bucket = listedBucket(*client, context.at("deleteBucketID"));
    scope.prefix = q(context.at("prefix"));
    const auto session = sessionFor(client, context);
    const std::int64_t expected = context.at("count");

    Stopwatch clock;
    clock.start();
    QElapsedTimer timer;
    timer.start();
    runner.countScope(scope, session);
    turnUntil([&] { return runner.phase() != BulkDeleteRunner::Phase::counting; });
    const double countSeconds = secondsOf(timer);
    // The count's own peak: the pages it read and the IDs it keeps for the run.
    const std::int64_t countPeakKiB = peakResidentKiB();
    if (runner.phase() != BulkDeleteRunner::Phase::counted || !runner.count())
        throw std::runtime_error("the count failed: " + runner.error().value_or(QString()).toStdString());
    timer.restart();
    runner.deleteScope(scope, session);
    turnUntil([&] { return !runner.isRunning(); });
    const double deleteSeconds = secondsOf(timer);
    RunResult result;
    clock.stop(result);
    if (runner.phase() != BulkDeleteRunner::Phase::finished || runner.deleted() != expected)
        throw std::runtime_error(fmt::format("deleted {} of {} versions: {}", runner.deleted(), expected,
                                             runner.error().value_or(QString()).toStdString()));
    result.seconds = deleteSeconds;
    result.items = runner.deleted();
    result.extra["countSeconds"] = countSeconds;
    result.extra["countPeakKiB"] = countPeakKiB;
    result.extra["batch"] = runner.route() && runner.route()->kind == BulkDeleteRoute::Kind::batch;
    return result;
}

struct MoveItem {
    std::string name;
    std::string fileID;
    std::int64_t size = 0;
};

std::vector<MoveItem> moveItems(const json& context)
{
    std::vector<MoveItem> items;
    for (const auto& item : context.at("items"))
        items.push_back({item.at(0).get<std::string>(), item.at(1).get<std::string>(), item.at(2).get<std::int64_t>()});
    return items;
}

// Pastes the copied files into another folder of the same bucket as a move: the preparation (destination
// listing, one walk of the source) and the run, timed together as the user waits for both.
RunResult movePaste(const json& context)
{
    AppFrame frame;
    auto client = benchClient(context);
    const auto items = moveItems(context);
    const nuvelo::B2Bucket bucket = listedBucket(*client, context.at("bucketID"));
    B2Clipboard clipboard{q(context.at("accountID")), q(bucket.bucketID), q(bucket.bucketName),
                          q(context.at("sourcePrefix")), B2Clipboard::Unit::file, {}};
    for (const MoveItem& item : items)
        clipboard.items.push_back(B2Clipboard::Item{q(item.name), q(item.fileID), false, false, item.size, 1, false});
    B2Clipboard::sortItems(clipboard.items);
    CopyMoveRunner runner(&frame.log);
    const auto session = sessionFor(client, context);

    Stopwatch clock;
    clock.start();
    QElapsedTimer timer;
    timer.start();
    runner.prepare(CopyMovePlan::Verb::move, clipboard, session, bucket, q(context.at("destinationPrefix")));
    turnUntil([&] { return runner.phase() == CopyMoveRunner::Phase::ready; });
    const double prepareSeconds = secondsOf(timer);
    if (!runner.canStart())
        throw std::runtime_error("the paste cannot start: " + runner.error().value_or(QString()).toStdString());
    runner.start();
    turnUntil([&] { return !runner.isRunning(); });
    RunResult result;
    clock.stop(result);
    if (runner.phase() != CopyMoveRunner::Phase::finished || runner.failedNames() != 0)
        throw std::runtime_error(fmt::format("the move ended with {} names failed: {}", runner.failedNames(),
                                             runner.failures().join(QStringLiteral("; ")).toStdString()));
    result.items = static_cast<std::int64_t>(items.size());
    result.extra["prepareSeconds"] = prepareSeconds;
    return result;
}

// The same move with plain libcurl: b2_copy_file then b2_delete_file_version for each file, 4 files in flight.
RunResult moveCurl(const json& context)
{
    RawB2 b2(context.at("authURL").get<std::string>(), context.at("keyID").get<std::string>(),
             context.at("applicationKey").get<std::string>());
    const auto items = moveItems(context);
    const std::string sourcePrefix = context.at("sourcePrefix");
    const std::string destinationPrefix = context.at("destinationPrefix");
    constexpr int inFlight = 4;
    std::vector<RawB2> workers;
    for (int i = 0; i < inFlight; ++i)
        workers.emplace_back(b2);

    Stopwatch clock;
    clock.start();
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::exception_ptr failure;
    std::vector<std::thread> threads;
    for (int t = 0; t < inFlight; ++t) {
        threads.emplace_back([&, t] {
            try {
                RawB2& own = workers[static_cast<std::size_t>(t)];
                for (std::size_t i = next++; i < items.size(); i = next++) {
                    const MoveItem& item = items[i];
                    own.call("b2_copy_file", {{"sourceFileId", item.fileID},
                                              {"fileName", destinationPrefix + item.name.substr(sourcePrefix.size())}});
                    own.call("b2_delete_file_version", {{"fileName", item.name}, {"fileId", item.fileID}});
                }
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
    RunResult result;
    clock.stop(result);
    result.items = static_cast<std::int64_t>(items.size());
    return result;
}

// The storage pane scanning one bucket: every version page by page, then its unfinished uploads.
RunResult storageScan(const json& context)
{
    AppFrame frame;
    auto client = benchClient(context);
    const nuvelo::B2Bucket bucket = listedBucket(*client, context.at("listBucketID"));
    StorageModel model(frame.log);
    model.update({bucket}, sessionFor(client, context));
    const QString bucketID = q(bucket.bucketID);

    Stopwatch clock;
    clock.start();
    bool ended = false;
    model.scan(bucketID, [&] { ended = true; });
    turnUntil([&] { return ended; });
    RunResult result;
    clock.stop(result);
    const StorageModel::Row* row = model.row(bucketID);
    if (!row || !row->audit)
        throw std::runtime_error("the scan failed: " + (row ? row->error.value_or(QString()) : QString()).toStdString());
    result.items = model.knownFileCount(bucketID).value_or(0);
    result.extra["currentCount"] = row->audit->currentCount;
    result.extra["reclaimableCount"] = row->audit->reclaimableCount;
    result.extra["abandonedCount"] = row->audit->abandonedCount;
    const std::int64_t expected = context.at("scanCount");
    if (result.items != expected)
        throw std::runtime_error(fmt::format("the scan counted {} versions, expected {}", result.items, expected));
    return result;
}

}  // namespace

void addModelTasks(std::map<std::string, Task>& tasks)
{
    tasks["bulk-delete-run/runner"] = bulkDelete;
    tasks["move-many/runner"] = movePaste;
    tasks["move-many/curl"] = moveCurl;
    tasks["storage-scan/model"] = storageScan;
}

}  // namespace bench
