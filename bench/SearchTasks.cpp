// The search walk of the application against the client listing the same buckets, in a child process of its own.

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>

#include "Ferrowind/ActivityLog.h"
#include "Ferrowind/B2Session.h"
#include "Ferrowind/SearchModel.h"
#include "Ferrowind/Settings.h"
#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2CurlTransport.h"
#include "bench/AppTasks.h"
#include "bench/Tasks.h"

namespace bench {

namespace {

// Reads the "searchBuckets" array of the context in order, setting only each bucket's ID and name;
// at() throws if the key or either field is missing, and an empty array gives no buckets.
std::vector<nuvelo::B2Bucket> searchBuckets(const json& context)
{
    std::vector<nuvelo::B2Bucket> out;
    for (const auto& b : context.at("searchBuckets")) {
        nuvelo::B2Bucket bucket;
        bucket.bucketID = b.at("id").get<std::string>();
        bucket.bucketName = b.at("name").get<std::string>();
        out.push_back(bucket);
    }
    return out;
}

// Every version of each bucket, one thread per bucket (as many at once as the search walks), pages of 1,000.
RunResult listAll(const json& context)
{
    // counts and firstPage hold one slot per bucket and each thread writes only slot i, so the
    // threads need no lock between them.
    auto client = benchClient(context);
    const auto buckets = searchBuckets(context);
    std::vector<std::int64_t> counts(buckets.size(), 0);
    std::vector<double> firstPage(buckets.size(), 0);
    Stopwatch clock;
    clock.start();
    QElapsedTimer sinceStart;
    sinceStart.start();
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < buckets.size(); ++i) {
        // Everything is captured by reference except i, which is copied because the loop variable
        // moves on before the thread runs.
        threads.emplace_back([&, i] {
            std::optional<std::string> name, id;
            while (true) {
                // name and id start empty, so the first call lists from the bucket's start; each
                // later call resumes from the previous page's next name and ID.
                const auto page = client->listFileVersions(buckets[i].bucketID, name, id, 1000, std::nullopt,
                                                           std::nullopt);
                // name is still empty only on the first pass, so this records when the bucket's
                // first page came back, counted from the shared sinceStart.
                if (!name)
                    firstPage[i] = double(sinceStart.nsecsElapsed()) / 1e9;
                counts[i] += std::int64_t(page.files.size());
                if (page.isLastPage())
                    return;
                name = page.nextFileName;
                id = page.nextFileID;
            }
        });
    }
    // Every thread is joined before the clock stops, so the time covers the slowest bucket.
    for (auto& thread : threads)
        thread.join();
    RunResult result;
    clock.stop(result);
    for (const auto count : counts)
        result.items += count;
    // When the first page of every bucket has ended (the four travel at once).
    result.extra["firstPageSeconds"] = *std::max_element(firstPage.begin(), firstPage.end());
    return result;
}

// The search pane's walk over the same buckets with one name condition.
RunResult searchAll(const json& context)
{
    // argc and argv must outlive the application object; the name sits in a writable array because
    // argv takes char*.
    int argc = 1;
    char name[] = "ferrowind-bench";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    auto client = benchClient(context);
    // The settings file lives in a temporary folder removed when the run returns, so no run sees
    // another's settings.
    QTemporaryDir dir;
    Settings settings(dir.filePath(QStringLiteral("settings.ini")));
    ActivityLog log(settings, QString());
    SearchModel model(log);
    SearchQuery query;
    // Sets the text of the query's first criterion only; any others keep the values a default
    // query has.
    query.criteria.front().text = QString::fromStdString(context.at("searchText").get<std::string>());
    model.setQuery(query);
    auto session = benchSession(client);

    QElapsedTimer sinceStart;
    // -1 marks that no hit has arrived yet; it is reported as -1 when the search matches nothing.
    double firstHit = -1;
    QObject::connect(&model, &SearchModel::hitsAppended, &model, [&] {
        if (firstHit < 0)
            firstHit = double(sinceStart.nsecsElapsed()) / 1e9;
    });
    QEventLoop loop;
    QObject::connect(&model, &SearchModel::changed, &loop, [&] {
        if (!model.isRunning())
            loop.quit();
    });
    Stopwatch clock;
    clock.start();
    // sinceStart starts after all set-up, so firstHitSeconds counts from the start of the walk
    // alone.
    sinceStart.start();
    model.start(searchBuckets(context), session);
    // If start() has already finished, no further changed signal would come and exec() would never
    // return, hence the check.
    if (model.isRunning())
        loop.exec();
    RunResult result;
    clock.stop(result);
    // items counts what the walk examined, not what matched.
    result.items = model.examined();
    result.extra["firstHitSeconds"] = firstHit;
    result.extra["matched"] = model.matched();
    result.extra["failures"] = model.failures().size();
    return result;
}

}  // namespace

// Registers both tasks under the "search/" keys by which the child process finds them.
void addSearchTasks(std::map<std::string, Task>& tasks)
{
    tasks["search/list"] = listAll;
    tasks["search/walk"] = searchAll;
}

}  // namespace bench
