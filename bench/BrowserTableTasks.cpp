// The browser's table over a whole bucket, offscreen, as the application shows it: the first page on screen, each
// further page, and a re-sort by another column, in a child process of its own.

#include <fmt/format.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>

#include "Ferrowind/ActivityLog.h"
#include "Ferrowind/B2Session.h"
#include "Ferrowind/BrowserModel.h"
#include "Ferrowind/BrowserTable.h"
#include "Ferrowind/Settings.h"
#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2CurlTransport.h"
#include "bench/AppTasks.h"
#include "bench/Tasks.h"

namespace bench {

namespace {

struct App {
    // Before the application object: the table is drawn offscreen.
    bool offscreen = qputenv("QT_QPA_PLATFORM", "offscreen");
    int argc = 1;
    char name[16] = "ferrowind-bench";
    char* argv[2] = {name, nullptr};
    QApplication app{argc, argv};
};

// Runs the event loop until `done` has been called, then lets the view lay out what changed.
template <class Start>
void await(Start start)
{
    QEventLoop loop;
    bool finished = false;
    start([&] {
        finished = true;
        loop.quit();
    });
    if (!finished)
        loop.exec();
    QCoreApplication::processEvents();
}

RunResult table(const json& context)
{
    App app;
    auto session = benchSession(benchClient(context));
    QTemporaryDir dir;
    Settings settings(dir.filePath(QStringLiteral("settings.ini")));
    ActivityLog log(settings, QString());
    BrowserModel browser(&log);
    BrowserTableModel model(browser);
    BrowserTable view(&model, {});
    view.resize(1000, 700);
    view.show();
    nuvelo::B2Bucket bucket;
    bucket.bucketID = context.at("listBucketID").get<std::string>();
    bucket.bucketName = "bench";

    Stopwatch clock;
    clock.start();
    QElapsedTimer firstPage;
    firstPage.start();
    const QString prefix = QString::fromStdString(context.value("listPrefix", std::string()));
    await([&](auto done) { browser.open(bucket, session, prefix, done); });
    view.repaint();
    const double firstPageMs = static_cast<double>(firstPage.nsecsElapsed()) / 1e6;

    QElapsedTimer pages;
    pages.start();
    int more = 0;
    while (browser.hasMore()) {
        await([&](auto done) { browser.loadPage(false, done); });
        view.repaint();
        ++more;
    }
    const double perPageMs = more ? static_cast<double>(pages.nsecsElapsed()) / 1e6 / more : 0;

    // A header click costs one sort of every row; alternate two orders so that no memo answers. A long listing is
    // sorted on the pool: each order is waited for until it shows, and the click itself is timed apart.
    QElapsedTimer sorts;
    sorts.start();
    const int resorts = 4;
    double longestClickMs = 0;
    for (int i = 0; i < resorts; ++i) {
        QElapsedTimer click;
        click.start();
        model.setOrder({SortKey{i % 2 ? BrowserColumn::modified : BrowserColumn::size, Qt::DescendingOrder}});
        longestClickMs = std::max(longestClickMs, static_cast<double>(click.nsecsElapsed()) / 1e6);
        while (model.isSorting())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        view.repaint();
    }
    const double perSortMs = static_cast<double>(sorts.nsecsElapsed()) / 1e6 / resorts;

    RunResult result;
    clock.stop(result);
    if (browser.error())
        throw std::runtime_error(browser.error()->toStdString());
    result.items = model.rowCount();
    const std::int64_t expected = context.at("listCount");
    if (expected >= 0 && result.items != expected)
        throw std::runtime_error(fmt::format("the table shows {} rows, expected {}", result.items, expected));
    result.extra["firstPageMs"] = firstPageMs;
    result.extra["loadMoreMs"] = perPageMs;
    result.extra["resortMs"] = perSortMs;
    result.extra["resortClickMs"] = longestClickMs;
    result.extra["pages"] = more + 1;
    return result;
}


// The browser's model listing one folder page by page, in the mode the context names ("current" or
// "allVersions"), with the sorted rows the table asks for after every page: the time to the first sorted rows,
// then each further page.
RunResult browserList(const json& context)
{
    App app;
    auto session = benchSession(benchClient(context));
    QTemporaryDir dir;
    Settings settings(dir.filePath(QStringLiteral("settings.ini")));
    ActivityLog log(settings, QString());
    BrowserModel browser(&log);
    const bool versions = context.at("mode").get<std::string>() == "allVersions";
    browser.setMode(versions ? BrowserModel::Mode::allVersions : BrowserModel::Mode::current);
    nuvelo::B2Bucket bucket;
    bucket.bucketID = context.at("listBucketID").get<std::string>();
    bucket.bucketName = "bench";
    const QString prefix = QString::fromStdString(context.value("listPrefix", std::string()));

    Stopwatch clock;
    clock.start();
    QElapsedTimer first;
    first.start();
    await([&](auto done) { browser.open(bucket, session, prefix, done); });
    std::size_t shown = browser.sortedRows(BrowserModel::defaultOrder()).size();
    const double firstRowsMs = static_cast<double>(first.nsecsElapsed()) / 1e6;
    QElapsedTimer pages;
    pages.start();
    int more = 0;
    while (browser.hasMore()) {
        await([&](auto done) { browser.loadPage(false, done); });
        shown = browser.sortedRows(BrowserModel::defaultOrder()).size();
        ++more;
    }
    const double perPageMs = more ? static_cast<double>(pages.nsecsElapsed()) / 1e6 / more : 0;
    RunResult result;
    clock.stop(result);
    if (browser.error())
        throw std::runtime_error(browser.error()->toStdString());
    result.items = static_cast<std::int64_t>(shown);
    const std::int64_t expected = context.at("listCount");
    if (expected >= 0 && result.items != expected)
        throw std::runtime_error(fmt::format("the model shows {} rows, expected {}", result.items, expected));
    result.extra["firstRowsMs"] = firstRowsMs;
    result.extra["perPageMs"] = perPageMs;
    result.extra["pages"] = more + 1;
    return result;
}

// The baseline: the library's pages of the same folder and mode (1,000 names, "/" as delimiter, as the browser
// asks), every page kept, as a table holding the folder would.
RunResult browserListLibrary(const json& context)
{
    auto client = benchClient(context);
    const bool versions = context.at("mode").get<std::string>() == "allVersions";
    const std::string bucketID = context.at("listBucketID");
    const std::optional<std::string> prefix = context.value("listPrefix", std::string());

    Stopwatch clock;
    clock.start();
    QElapsedTimer first;
    first.start();
    std::vector<nuvelo::B2FileListPage> held;
    std::optional<std::string> startName;
    std::optional<std::string> startID;
    std::size_t listed = 0;
    double firstPageMs = 0;
    do {
        nuvelo::B2FileListPage page =
            versions ? client->listFileVersions(bucketID, startName, startID, 1000, prefix, std::string("/"))
                     : client->listFileNames(bucketID, startName, 1000, prefix, std::string("/"));
        if (held.empty())
            firstPageMs = static_cast<double>(first.nsecsElapsed()) / 1e6;
        listed += page.files.size();
        startName = page.nextFileName;
        startID = page.nextFileID;
        held.push_back(std::move(page));
    } while (startName);
    const double totalMs = static_cast<double>(first.nsecsElapsed()) / 1e6;
    RunResult result;
    clock.stop(result);
    result.items = static_cast<std::int64_t>(listed);
    result.extra["firstRowsMs"] = firstPageMs;
    result.extra["perPageMs"] = held.size() > 1 ? (totalMs - firstPageMs) / static_cast<double>(held.size() - 1) : 0;
    result.extra["pages"] = held.size();
    return result;
}

} // namespace

void addBrowserTableTasks(std::map<std::string, Task>& tasks)
{
    tasks["browser-table/table"] = table;
    tasks["browser-list/model"] = browserList;
    tasks["browser-list/library"] = browserListLibrary;
}

}  // namespace bench
