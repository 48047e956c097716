// The replication progress walk and the preflight scan over a whole bucket, as the application runs them, in a
// child process of its own; the same pages as the "list" baseline.

#include <fmt/format.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>

#include "Ferrowind/ActivityLog.h"
#include "Ferrowind/B2Session.h"
#include "Ferrowind/ReplicationPreflight.h"
#include "Ferrowind/ReplicationProgress.h"
#include "Ferrowind/Settings.h"
#include "Nuvelo/account/B2Bucket.h"
#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2CurlTransport.h"
#include "bench/AppTasks.h"
#include "bench/Tasks.h"

namespace bench {

namespace {

// QCoreApplication keeps a reference to argc and the argv pointers, so they are members declared
// before `app` and live as long as it does.
struct App {
    int argc = 1;
    char name[16] = "ferrowind-bench";
    char* argv[2] = {name, nullptr};
    QCoreApplication app{argc, argv};
};

// A negative listCount turns the check off. Otherwise a mismatch throws, so a run that missed
// versions cannot report a timing.
void expectCount(const json& context, std::int64_t count)
{
    const std::int64_t expected = context.at("listCount");
    if (expected >= 0 && count != expected)
        throw std::runtime_error(fmt::format("counted {} versions, expected {}", count, expected));
}

RunResult walk(const json& context)
{
    App app;
    auto session = benchSession(benchClient(context));
    QTemporaryDir dir;
    Settings settings(dir.filePath(QStringLiteral("settings.ini")));
    ActivityLog log(settings, QString());
    ReplicationProgress progress(settings, &log, QStringLiteral("bench/walk"));
    int pageUpdates = 0;
    // Counts every emission of the progress signal, reported as pageUpdates.
    QObject::connect(&progress, &ReplicationProgress::pagesWalkedChanged, [&] { ++pageUpdates; });

    Stopwatch clock;
    clock.start();
    QEventLoop loop;
    progress.walk(QString::fromStdString(context.at("listBucketID").get<std::string>()), session, {}, std::nullopt,
                  [&] { loop.quit(); });
    loop.exec();
    RunResult result;
    clock.stop(result);
    if (!progress.report())
        throw std::runtime_error(progress.error().value_or(QStringLiteral("no report")).toStdString());
    const ReplicationProgressReport& report = *progress.report();
    // Adds up every state the report distinguishes; for example, 10 pending plus 990 completed
    // gives 1,000 to compare with listCount.
    result.items = std::int64_t(report.pending) + report.completed + report.failed + report.notEvaluated + report.unrecognised;
    result.extra["pages"] = report.pagesWalked;
    result.extra["pageUpdates"] = pageUpdates;
    expectCount(context, result.items);
    return result;
}

RunResult scan(const json& context)
{
    App app;
    auto session = benchSession(benchClient(context));
    QTemporaryDir dir;
    Settings settings(dir.filePath(QStringLiteral("settings.ini")));
    ActivityLog log(settings, QString());
    ReplicationPreflight preflight(&log);
    nuvelo::B2Bucket bucket;
    bucket.bucketID = context.at("listBucketID");
    bucket.bucketName = "bench";

    Stopwatch clock;
    clock.start();
    QEventLoop loop;
    QObject::connect(&preflight, &ReplicationPreflight::runningChanged, &loop, [&] {
        if (!preflight.isRunning())
            loop.quit();
    });
    preflight.start(bucket, session, {});
    // If start has already ended, its running change fired before the loop existed and exec would
    // never be quit, so the loop is skipped.
    if (preflight.isRunning())
        loop.exec();
    RunResult result;
    clock.stop(result);
    if (!preflight.report())
        throw std::runtime_error(preflight.error().value_or(QStringLiteral("no report")).toStdString());
    const ReplicationPreflightReport& report = *preflight.report();
    // Every version falls into one of these counts, so their sum is compared with the same
    // listCount as the walk.
    result.items = std::int64_t(report.fileCount) + report.olderVersionCount + report.hideMarkerCount +
                   report.sseCFileCount + report.oversizedMetadataCount;
    result.extra["pages"] = report.pagesWalked;
    expectCount(context, result.items);
    return result;
}

}  // namespace

// Registers both replication tasks under the names used to select them.
void addReplicationTasks(std::map<std::string, Task>& tasks)
{
    tasks["replication-walk/walk"] = walk;
    tasks["replication-walk/scan"] = scan;
}

}  // namespace bench
