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

    // A header click costs one sort of every row; alternate two orders so that no memo answers.
    QElapsedTimer sorts;
    sorts.start();
    const int resorts = 4;
    for (int i = 0; i < resorts; ++i) {
        model.setOrder({SortKey{i % 2 ? BrowserColumn::modified : BrowserColumn::size, Qt::DescendingOrder}});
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
    result.extra["pages"] = more + 1;
    return result;
}

} // namespace

void addBrowserTableTasks(std::map<std::string, Task>& tasks)
{
    tasks["browser-table/table"] = table;
}

}  // namespace bench
