// How long the window stops answering while it works: the application's own views, offscreen, each driven as a
// user drives it against the emulator, while a 2 ms timer on the GUI thread records how late it fires. The
// longest lateness is the longest stall a user would feel; the 99th percentile says whether stalls are rare.
// Each piece of work runs in a child process of its own, so its peak memory is its own.

#include <algorithm>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QItemSelectionModel>
#include <QTableView>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest/QTest>

#include "Ferrowind/ActivityLog.h"
#include "Ferrowind/AppContext.h"
#include "Ferrowind/B2Session.h"
#include "Ferrowind/BackgroundTask.h"
#include "Ferrowind/BrowserModel.h"
#include "Ferrowind/BrowserTable.h"
#include "Ferrowind/BulkDeleteSheet.h"
#include "Ferrowind/CopyMovePlan.h"
#include "Ferrowind/CopyMoveRunner.h"
#include "Ferrowind/CopyMoveSheet.h"
#include "Ferrowind/DetailRouter.h"
#include "Ferrowind/DownloadDestination.h"
#include "Ferrowind/Keychain.h"
#include "Ferrowind/MainWindow.h"
#include "Ferrowind/ObjectBrowserView.h"
#include "Ferrowind/PreviewModel.h"
#include "Ferrowind/PreviewSheet.h"
#include "Ferrowind/ProcessServices.h"
#include "Ferrowind/ReplicationJobActions.h"
#include "Ferrowind/ReplicationJobDetailView.h"
#include "Ferrowind/ResumeStore.h"
#include "Ferrowind/RootView.h"
#include "Ferrowind/SearchView.h"
#include "Ferrowind/Settings.h"
#include "Ferrowind/Sidebar.h"
#include "Ferrowind/StorageView.h"
#include "Ferrowind/StrandedRunStore.h"
#include "Ferrowind/TransferQueue.h"
#include "Ferrowind/tests/support/InMemorySecretStore.h"
#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2CurlTransport.h"
#include "Nuvelo/core/B2Log.h"
#include "bench/AppTasks.h"
#include "bench/Tasks.h"

namespace bench {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// Records how late a 2 ms timer on the GUI thread fires while it runs.
class StallMeter {
public:
    StallMeter()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(intervalMs);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            m_late.push_back(std::max<qint64>(0, now - m_last - intervalMs * 1'000'000LL));
            m_last = now;
        });
    }

    // Starts timing the work and recording the GUI thread's lateness.
    void start()
    {
        m_work.start();
        m_late.clear();
        m_clock.start();
        m_last = 0;
        m_timer.start();
    }
    // Stops, counting the time since the last tick as the last lateness (a stall still going at the end), and
    // returns the work's time with the stalls.
    RunResult finish()
    {
        const qint64 now = m_clock.nsecsElapsed();
        m_late.push_back(std::max<qint64>(0, now - m_last - intervalMs * 1'000'000LL));
        m_timer.stop();
        RunResult result;
        m_work.stop(result);
        report(result);
        return result;
    }

private:
    void report(RunResult& result) const
    {
        std::vector<qint64> sorted = m_late;
        std::sort(sorted.begin(), sorted.end());
        const double longest = sorted.empty() ? 0 : static_cast<double>(sorted.back()) / 1e6;
        const double p99 = sorted.empty()
            ? 0
            : static_cast<double>(sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)]) / 1e6;
        result.extra["longestStallMs"] = longest;
        result.extra["p99StallMs"] = p99;
        result.extra["ticks"] = sorted.size();
        result.extra["over16ms"] = std::count_if(sorted.begin(), sorted.end(), [](qint64 l) { return l > 16'000'000; });
    }

    static constexpr int intervalMs = 2;
    Stopwatch m_work;
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    std::vector<qint64> m_late;
};

// One application window over the emulator's account, as a user who stored the bench key sees it.
struct Window {
    bool offscreen = qputenv("QT_QPA_PLATFORM", "offscreen");
    int argc = 1;
    char name[16] = "ferrowind-bench";
    char* argv[2] = {name, nullptr};
    QApplication app{argc, argv};
    QTemporaryDir dir;
    Settings settings{dir.filePath(QStringLiteral("settings.ini"))};
    ActivityLog log{settings, QString()};
    InMemorySecretStore secrets;
    Keychain keychain{secrets, settings, &log};
    AppContext appContext{settings};
    std::shared_ptr<ProcessServices> services;
    ResumeStore resume{dir.filePath(QStringLiteral("resume.sqlite"))};
    TransferQueue queue{settings, log};
    DownloadDestination destination{settings};
    std::unique_ptr<MainWindow> window;

    explicit Window(const json& context, const std::optional<std::string>& openBucketID = std::nullopt)
    {
        services = std::make_shared<ProcessServices>(std::make_shared<nuvelo::B2CurlTransport>(),
                                                     std::make_shared<nuvelo::B2NullLogSink>(),
                                                     context.at("authURL").get<std::string>());
        queue.setResumeStore(&resume);
        const QString keyID = q(context.at("keyID"));
        keychain.saveKey(keyID, q(context.at("applicationKey")), QStringLiteral("Bench"), q(context.at("accountID")));
        settings.setValue("lastKeyID", keyID);
        if (openBucketID)
            settings.setValue("lastBucket." + keyID, q(*openBucketID));
        AppServices app{settings, appContext, log, keychain, services, nullptr, nullptr, {}, {}, nullptr};
        app.queue = &queue;
        app.destination = &destination;
        app.resumeStore = &resume;
        window = std::make_unique<MainWindow>(app);
        window->resize(1200, 760);
        bool switched = false;
        QObject::connect(root(), &RootView::switchFinished, [&] { switched = true; });
        window->show();
        turnUntil([&] { return switched; });
    }
    RootView* root() const { return window->rootView(); }
    BrowserModel& browser() const { return root()->browser(); }
    std::shared_ptr<B2Session> session() const { return browser().session(); }
    ObjectBrowserView* pane() const { return qobject_cast<ObjectBrowserView*>(root()->detail()->currentPage()); }
};

void settle()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

// The 100,000 names of one folder paged through as the table asks for them, then a click on a row, 50 x Down
// and Ctrl+C.
RunResult browser(const json& context)
{
    const std::string bucketID = context.at("listBucketID");
    Window w(context, bucketID);
    turnUntil([&] { return w.pane() && w.browser().bucket() && !w.browser().isLoading(); });
    StallMeter meter;
    meter.start();
    QElapsedTimer phase;
    phase.start();
    w.root()->revealFolder(q(bucketID), q(context.value("listPrefix", std::string())));
    turnUntil([&] { return w.browser().prefix() == q(context.value("listPrefix", std::string())) && !w.browser().isLoading(); });
    while (w.browser().hasMore()) {
        w.browser().loadPage(false);
        turnUntil([&] { return !w.browser().isLoading(); });
    }
    settle();
    const double pagingSeconds = secondsOf(phase);
    BrowserTable* table = w.pane()->table();
    QWidget* viewport = table->viewport();
    phase.restart();
    QTest::mouseClick(viewport, Qt::LeftButton, {}, table->visualRect(table->model()->index(3, 0)).center());
    settle();
    const double clickMs = secondsOf(phase) * 1000;
    phase.restart();
    for (int i = 0; i < 50; ++i) {
        QTest::keyClick(viewport, Qt::Key_Down);
        QCoreApplication::processEvents();
    }
    settle();
    const double downMs = secondsOf(phase) * 1000 / 50;
    phase.restart();
    QApplication::clipboard()->clear();
    QTest::keyClick(viewport, Qt::Key_C, Qt::ControlModifier);
    settle();
    const double copyMs = secondsOf(phase) * 1000;
    RunResult result = meter.finish();
    result.items = table->model()->rowCount();
    const std::int64_t expected = context.at("listCount");
    if (result.items != expected)
        throw std::runtime_error(fmt::format("the table shows {} rows, expected {}", result.items, expected));
    result.extra["pagingSeconds"] = pagingSeconds;
    result.extra["clickMs"] = clickMs;
    result.extra["downMs"] = downMs;
    result.extra["copyMs"] = copyMs;
    result.extra["selected"] = w.pane()->selection().size();
    result.extra["copied"] = QApplication::clipboard()->mimeData() && !QApplication::clipboard()->mimeData()->formats().isEmpty();
    return result;
}

// The bench folder open with every page loaded, and a click on its fourth row: where a select-all starts.
BrowserTable* openWholeFolderAndClick(Window& w, const json& context)
{
    const std::string bucketID = context.at("listBucketID");
    turnUntil([&] { return w.pane() && w.browser().bucket() && !w.browser().isLoading(); });
    const QString prefix = q(context.value("listPrefix", std::string()));
    w.root()->revealFolder(q(bucketID), prefix);
    turnUntil([&] { return w.browser().prefix() == prefix && !w.browser().isLoading(); });
    while (w.browser().hasMore()) {
        w.browser().loadPage(false);
        turnUntil([&] { return !w.browser().isLoading(); });
    }
    settle();
    BrowserTable* table = w.pane()->table();
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(table->model()->index(3, 0)).center());
    settle();
    return table;
}

// The 100,000 names of one folder paged through, then a click on a row, Ctrl+A and Ctrl+C: the window's commands
// follow a selection of every row, and the copy puts every row on the clipboard.
RunResult selectAllThenCopy(const json& context)
{
    Window w(context, context.at("listBucketID").get<std::string>());
    BrowserTable* table = openWholeFolderAndClick(w, context);
    QWidget* viewport = table->viewport();
    QClipboard* board = QApplication::clipboard();
    board->clear();
    settle();
    // As a clipboard manager does: every format read as soon as the clipboard changes, and once right after the
    // copy; the record is what a paste reads.
    const std::int64_t expected = context.at("listCount");
    std::optional<B2Clipboard> copied;
    double longestReadMs = 0;
    auto readAll = [&] {
        QElapsedTimer reading;
        reading.start();
        const auto done = qScopeGuard([&] { longestReadMs = std::max(longestReadMs, secondsOf(reading) * 1000); });
        const QMimeData* data = board->mimeData();
        if (!data)
            return;
        for (const QString& format : data->formats())
            static_cast<void>(data->data(format));
        if (auto record = B2Clipboard::read(data))
            copied = std::move(record);
    };
    const QMetaObject::Connection reader = QObject::connect(board, &QClipboard::dataChanged, readAll);

    StallMeter meter;
    meter.start();
    QElapsedTimer phase;
    phase.start();
    QTest::keyClick(viewport, Qt::Key_A, Qt::ControlModifier);
    settle();
    const double selectAllMs = secondsOf(phase) * 1000;
    phase.restart();
    QTest::keyClick(viewport, Qt::Key_C, Qt::ControlModifier);
    readAll();
    settle();
    const double copyMs = secondsOf(phase) * 1000;
    turnUntil([&] { return copied && static_cast<std::int64_t>(copied->items.size()) == expected; });
    const double onClipboardMs = secondsOf(phase) * 1000;
    RunResult result = meter.finish();
    QObject::disconnect(reader);

    result.items = table->selectionModel()->selectedRows().size();
    if (result.items != expected)
        throw std::runtime_error(fmt::format("{} rows selected, expected {}", result.items, expected));
    if (!copied || static_cast<std::int64_t>(copied->items.size()) != expected)
        throw std::runtime_error(fmt::format("{} rows copied, expected {}", copied ? copied->items.size() : 0, expected));
    result.extra["selectAllMs"] = selectAllMs;
    result.extra["copyMs"] = copyMs;
    result.extra["onClipboardMs"] = onClipboardMs;
    result.extra["readMs"] = longestReadMs;
    return result;
}

// The 100,000 names of one folder paged through, then a click on a row, Ctrl+A, Ctrl+C and at once Ctrl+V: the
// Paste waits for the copy still being made, then opens its sheet with every row. The stalls are those until the
// sheet is open; the sheet's own preparation that follows is measured apart.
RunResult selectAllCopyPaste(const json& context)
{
    Window w(context, context.at("listBucketID").get<std::string>());
    QWidget* viewport = openWholeFolderAndClick(w, context)->viewport();
    QApplication::clipboard()->clear();
    settle();
    const std::int64_t expected = context.at("listCount");

    StallMeter meter;
    meter.start();
    QElapsedTimer phase;
    phase.start();
    // Each key in a turn of its own, as a user's keys come; Ctrl+V long before the copy is on the clipboard.
    QTest::keyClick(viewport, Qt::Key_A, Qt::ControlModifier);
    settle();
    QTest::keyClick(viewport, Qt::Key_C, Qt::ControlModifier);
    settle();
    if (!B2Clipboard::isPending(QApplication::clipboard()))
        throw std::runtime_error("the copy was on the clipboard before Ctrl+V: the paste did not wait for it");
    // The paste's own share, from Ctrl+V (the stalls of Ctrl+A and Ctrl+C are the browser's selection).
    StallMeter pasting;
    pasting.start();
    QTest::keyClick(viewport, Qt::Key_V, Qt::ControlModifier);
    auto* sheet = [&]() -> CopyMoveSheet* {
        CopyMoveSheet* found = nullptr;
        turnUntil([&] { return (found = qobject_cast<CopyMoveSheet*>(w.pane()->sheet())) != nullptr; });
        return found;
    }();
    const double sheetMs = secondsOf(phase) * 1000;
    settle();
    const RunResult pasted = pasting.finish();
    RunResult result = meter.finish();

    // Then the sheet prepares the paste (lists the destination, counts the sources), measured on its own.
    StallMeter preparing;
    preparing.start();
    turnUntil([&] {
        const CopyMoveRunner::Phase now = sheet->runner().phase();
        return now != CopyMoveRunner::Phase::idle && now != CopyMoveRunner::Phase::preparing;
    });
    settle();
    const double preparedMs = secondsOf(phase) * 1000;
    const RunResult prepared = preparing.finish();

    result.items = static_cast<std::int64_t>(sheet->request().clipboard.items.size());
    if (result.items != expected)
        throw std::runtime_error(fmt::format("{} rows pasted, expected {}", result.items, expected));
    result.extra["sheetMs"] = sheetMs;
    result.extra["preparedMs"] = preparedMs;
    result.extra["preparingLongestStallMs"] = prepared.extra.value("longestStallMs", 0.0);
    result.extra["preparingP99StallMs"] = prepared.extra.value("p99StallMs", 0.0);
    result.extra["pasteLongestStallMs"] = pasted.extra.value("longestStallMs", 0.0);
    result.extra["pasteP99StallMs"] = pasted.extra.value("p99StallMs", 0.0);

    // The sheet closed, and what its preparation made let go of.
    StallMeter closing;
    closing.start();
    sheet->reject();
    settle();
    const RunResult closed = closing.finish();
    result.extra["closeLongestStallMs"] = closed.extra.value("longestStallMs", 0.0);
    std::fprintf(stderr,
                 "    from Ctrl+V until the sheet is open: longest stall %.0f ms, p99 %.1f ms; the preparation: longest "
                 "stall %.0f ms, p99 %.1f ms, prepared after %.0f ms; the sheet closed: longest stall %.0f ms\n",
                 pasted.extra.value("longestStallMs", 0.0), pasted.extra.value("p99StallMs", 0.0),
                 prepared.extra.value("longestStallMs", 0.0), prepared.extra.value("p99StallMs", 0.0), preparedMs,
                 closed.extra.value("longestStallMs", 0.0));
    return result;
}

// A picture of 8000 x 8000 pixels (noise enough to make a JPEG of a few megabytes).
QByteArray bigJpeg()
{
    QImage image(8000, 8000, QImage::Format_RGB32);
    quint32 seed = 12345;
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            seed = seed * 1664525u + 1013904223u;
            line[x] = 0xff000000u | ((x * 255 / 8000) << 16) | ((y * 255 / 8000) << 8) | ((seed >> 24) & 0x3f);
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 85);
    return bytes;
}

// One file previewed in the window's preview sheet, from the bucket open in the window as a user previews it:
// fetched, then shown.
RunResult preview(const json& context)
{
    const std::string bucketID = context.at("bucketID");
    Window w(context, bucketID);
    turnUntil([&] { return w.pane() && w.browser().bucket() && !w.browser().isLoading(); });
    if (!w.session())
        throw std::runtime_error("the window has no session to preview with");
    auto client = benchClient(context);
    const std::string kind = context.at("preview");
    std::string body;
    std::string fileName;
    if (kind == "text") {
        // One line of 2 MiB, as minified JSON or base64 is.
        body.assign(2 * 1024 * 1024, 'x');
        for (std::size_t i = 0; i < body.size(); i += 7)
            body[i] = static_cast<char>('a' + (i / 7) % 26);
        fileName = "gui-stall/one-line.txt";
    } else if (kind == "short-lines" || kind == "cr-lines") {
        // 2 MiB of one-byte lines: the most lines the byte bound lets through; ended by a line feed, or by a
        // carriage return alone as old Mac text is.
        const char end = kind == "short-lines" ? '\n' : '\r';
        body.reserve(2 * 1024 * 1024);
        for (std::size_t i = 0; body.size() < 2 * 1024 * 1024; ++i) {
            body += static_cast<char>('a' + i % 26);
            body += end;
        }
        fileName = "gui-stall/" + kind + ".txt";
    } else if (kind == "ls-lines") {
        // 2 MiB of 79-byte lines, each ended by U+2028 (three bytes in UTF-8), as some exported text is.
        const std::string separator = "\xE2\x80\xA8";
        body.reserve(2 * 1024 * 1024 + 79);
        for (std::size_t i = 0; body.size() < 2 * 1024 * 1024; ++i) {
            body.append(79 - separator.size(), static_cast<char>('a' + i % 26));
            body += separator;
        }
        fileName = "gui-stall/ls-lines.txt";
    } else {
        const QByteArray jpeg = bigJpeg();
        body.assign(jpeg.constData(), static_cast<std::size_t>(jpeg.size()));
        fileName = "gui-stall/big.jpg";
    }
    const nuvelo::B2FileVersion entry = client->uploadFile(
        body, bucketID, fileName, kind == "picture" ? "image/jpeg" : "text/plain", std::nullopt, {});
    QTemporaryDir previews;
    PreviewModel model(previews.path(), PreviewModel::cacheLimitBytes);
    // What the window started on opening the bucket ends before the measure starts.
    blockingPool().waitForDone(30'000);
    settle();

    StallMeter meter;
    meter.start();
    PreviewSheet* sheet = openPreview(w.window.get(), model, entry, w.session(), {});
    if (!sheet)
        throw std::runtime_error("no preview sheet");
    // Shown: the text or the picture (each prepared away from the GUI thread, so it comes after its place), or
    // the icon that says why not.
    auto shown = [&] {
        QWidget* content = sheet->content();
        if (!content)
            return false;
        const QString name = content->objectName();
        if (name == QLatin1String("image")) {
            auto* label = qobject_cast<QLabel*>(content);
            return label && !label->pixmap().isNull();
        }
        if (name == QLatin1String("text")) {
            auto* editor = content->findChild<QPlainTextEdit*>();
            return editor && !editor->document()->isEmpty();
        }
        return name == QLatin1String("other") || name == QLatin1String("failed");
    };
    turnUntil(shown);
    settle();
    sheet->repaint();
    // The text view lays its lines out again at each new width: the sheet made wider and narrower in steps.
    const int resizes = context.value("resizes", 0);
    for (int i = 0; i < resizes; ++i) {
        sheet->resize(sheet->width() + (i % 2 == 0 ? 120 : -120), sheet->height());
        settle();
        sheet->repaint();
    }
    RunResult result = meter.finish();
    result.items = 1;
    result.bytes = static_cast<std::int64_t>(body.size());
    result.extra["shown"] = sheet->content()->objectName().toStdString();
    sheet->close();
    return result;
}

// The bulk-delete sheet over a folder of the bucket open in the window, with the window's session, as a user
// opens it from the browser: counted, the name typed, Delete pressed, until done.
RunResult bulkDelete(const json& context)
{
    const std::string bucketID = context.at("deleteBucketID");
    // The window has a session only once a bucket is open in it.
    Window w(context, bucketID);
    turnUntil([&] { return w.pane() && w.browser().bucket() && !w.browser().isLoading(); });
    if (!w.session())
        throw std::runtime_error("the window has no session to delete with");
    // The sheet is opened once the window has settled, as a user opens it after looking at the folder: a window
    // that has just opened still stores its column layout (400 ms after the table is laid out).
    QElapsedTimer opened;
    opened.start();
    turnUntil([&] { return opened.elapsed() > 600; });
    auto client = benchClient(context);
    BulkDeleteScope scope;
    for (const auto& bucket : client->listBuckets())
        if (bucket.bucketID == bucketID)
            scope.bucket = bucket;
    scope.prefix = q(context.at("prefix"));
    const std::string keyID = context.at("keyID");
    const std::string secret = context.at("applicationKey");
    const std::int64_t expected = context.at("count");

    StallMeter meter;
    meter.start();
    auto* sheet = new BulkDeleteSheet(
        scope, w.session(), w.settings, &w.log, [] {},
        [&](BulkDeleteRunner& runner) {
            runner.setJobs([] { return std::vector<ReplicationJob>(); });
            runner.setSecret([=](const QString& id) {
                return id == q(keyID) ? std::optional<QString>(q(secret)) : std::nullopt;
            });
        },
        w.window.get());
    sheet->open();
    turnUntil([&] { return sheet->runner().phase() != BulkDeleteRunner::Phase::counting
                           && sheet->runner().phase() != BulkDeleteRunner::Phase::idle; });
    if (sheet->nameField())
        QTest::keyClicks(sheet->nameField(), scope.displayName());
    settle();
    if (!sheet->deleteButton()->isEnabled())
        throw std::runtime_error("Delete is not enabled: " + sheet->bodyText().toStdString());
    QTest::mouseClick(sheet->deleteButton(), Qt::LeftButton);
    turnUntil([&] { return !sheet->runner().isRunning() && sheet->runner().phase() == BulkDeleteRunner::Phase::finished; });
    settle();
    RunResult result = meter.finish();
    result.items = sheet->runner().deleted();
    if (result.items != expected)
        throw std::runtime_error(fmt::format("deleted {} of {}", result.items, expected));
    result.extra["batch"] = sheet->runner().route() && sheet->runner().route()->kind == BulkDeleteRoute::Kind::batch;
    delete sheet;
    return result;
}

// The copy/move sheet moving the copied files into another folder: prepared, Move pressed, until done.
RunResult copyMove(const json& context)
{
    // The window has a session only once a bucket is open in it.
    Window w(context, context.at("bucketID").get<std::string>());
    turnUntil([&] { return w.pane() && w.browser().bucket() && !w.browser().isLoading(); });
    if (!w.session())
        throw std::runtime_error("the window has no session to move with");
    auto client = benchClient(context);
    nuvelo::B2Bucket bucket;
    for (const auto& listed : client->listBuckets())
        if (listed.bucketID == context.at("bucketID").get<std::string>())
            bucket = listed;
    B2Clipboard clipboard{q(context.at("accountID")), q(bucket.bucketID), q(bucket.bucketName),
                          q(context.at("sourcePrefix")), B2Clipboard::Unit::file, {}};
    for (const auto& item : context.at("items"))
        clipboard.items.push_back(B2Clipboard::Item{q(item.at(0)), q(item.at(1)), false, false,
                                                    item.at(2).get<std::int64_t>(), 1, false});
    B2Clipboard::sortItems(clipboard.items);

    StallMeter meter;
    meter.start();
    PasteRequest request{QUuid::createUuid(), CopyMovePlan::Verb::move, clipboard, w.session(), bucket,
                         q(context.at("destinationPrefix"))};
    auto* sheet = new CopyMoveSheet(request, &w.log, [](bool) {}, w.window.get());
    sheet->open();
    turnUntil([&] { return sheet->runner().phase() == CopyMoveRunner::Phase::ready
                           || sheet->runner().phase() == CopyMoveRunner::Phase::finished; });
    settle();
    if (!sheet->startButton()->isEnabled())
        throw std::runtime_error("the move cannot start: " + sheet->bodyText().toStdString());
    QTest::mouseClick(sheet->startButton(), Qt::LeftButton);
    turnUntil([&] { return !sheet->runner().isRunning() && sheet->runner().phase() == CopyMoveRunner::Phase::finished; });
    settle();
    RunResult result = meter.finish();
    result.items = static_cast<std::int64_t>(clipboard.items.size());
    if (sheet->runner().failedNames() != 0)
        throw std::runtime_error(fmt::format("{} names failed", sheet->runner().failedNames()));
    delete sheet;
    return result;
}

// The copy/move sheet over a paste of 100,000 files, prepared: Start pressed, then a few seconds of the paste
// running, four names at a time. The stalls are those of Start and of the running, not of the preparation.
RunResult pasteStart(const json& context)
{
    Window w(context, context.at("bucketID").get<std::string>());
    turnUntil([&] { return w.pane() && w.browser().bucket() && !w.browser().isLoading(); });
    if (!w.session())
        throw std::runtime_error("the window has no session to paste with");
    auto client = benchClient(context);
    nuvelo::B2Bucket bucket;
    for (const auto& listed : client->listBuckets())
        if (listed.bucketID == context.at("pasteBucketID").get<std::string>())
            bucket = listed;
    B2Clipboard clipboard{q(context.at("accountID")), q(bucket.bucketID), q(bucket.bucketName),
                          q(context.at("sourcePrefix")), B2Clipboard::Unit::file, {}};
    std::vector<B2Clipboard::Item> items;
    for (const auto& item : context.at("items"))
        items.push_back(B2Clipboard::Item{q(item.at(0)), q(item.at(1)), false, false, item.at(2).get<std::int64_t>(),
                                          1, false});
    B2Clipboard::sortItems(items);
    clipboard.items = std::move(items);
    const bool move = context.at("verb") == "move";
    const int runningMs = context.at("runningMs");

    PasteRequest request{QUuid::createUuid(), move ? CopyMovePlan::Verb::move : CopyMovePlan::Verb::copy,
                         clipboard, w.session(), bucket, q(context.at("destinationPrefix"))};
    auto* sheet = new CopyMoveSheet(std::move(request), &w.log, [](bool) {}, w.window.get());
    sheet->open();
    turnUntil([&] { return sheet->runner().phase() == CopyMoveRunner::Phase::ready; }, 5);
    settle();
    if (!sheet->startButton()->isEnabled())
        throw std::runtime_error("the paste cannot start: " + sheet->bodyText().toStdString());

    StallMeter meter;
    meter.start();
    QElapsedTimer phase;
    phase.start();
    QTest::mouseClick(sheet->startButton(), Qt::LeftButton);
    const double startMs = secondsOf(phase) * 1000;
    turnUntil([&] { return secondsOf(phase) * 1000 >= runningMs; });
    RunResult result = meter.finish();
    const int namesDone = sheet->runner().namesDone();
    const int namesTotal = sheet->runner().namesTotal();

    // Then Stop, until the paste has ended and let go of its names, measured apart.
    StallMeter stopping;
    stopping.start();
    sheet->runner().stop();
    turnUntil([&] { return !sheet->runner().isRunning(); });
    settle();
    const RunResult stopped = stopping.finish();
    std::fprintf(stderr, "    Start held the window %.0f ms; Stop until the paste ended: longest stall %.0f ms\n", startMs,
                 stopped.extra.value("longestStallMs", 0.0));
    if (sheet->runner().failedNames() != 0)
        throw std::runtime_error(fmt::format("{} names failed", sheet->runner().failedNames()));
    if (namesTotal != static_cast<int>(clipboard.items.size()))
        throw std::runtime_error(fmt::format("{} names to paste, expected {}", namesTotal, clipboard.items.size()));
    if (namesDone == 0)
        throw std::runtime_error("no name was pasted while it ran");
    result.items = namesDone;
    result.extra["startMs"] = startMs;
    result.extra["namesPerSecond"] = namesDone * 1000.0 / runningMs;
    result.extra["stopLongestStallMs"] = stopped.extra.value("longestStallMs", 0.0);
    delete sheet;
    return result;
}

// The replication job pane of a migration whose bucket holds failed files: Check Progress walked twice (the second
// time with the failure block showing), the failed files repaired one by one, then the recount the pane starts by
// itself.
RunResult replicationDetail(const json& context)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int argc = 1;
    char name[16] = "ferrowind-bench";
    char* argv[2] = {name, nullptr};
    QApplication app(argc, argv);
    QTemporaryDir dir;
    Settings settings(dir.filePath(QStringLiteral("settings.ini")));
    ActivityLog log(settings, QString());
    auto session = benchSession(benchClient(context));
    StrandedRunStore repairs;
    const std::string bucketID = context.at("replicationBucketID");
    const std::int64_t expectedFailed = context.at("failedCount");

    ReplicationEntry entry;
    entry.bucket.bucketID = bucketID;
    entry.bucket.bucketName = "bench-stall-replication";
    entry.rule.replicationRuleName = "bench-migration";
    entry.rule.destinationBucketID = "bench-destination";
    entry.rule.isEnabled = true;
    entry.rule.includeExistingFiles = false;
    ReplicationJob job;
    job.intent = ReplicationIntent::migrate;
    job.sourceAccountID = q(context.at("accountID"));
    job.sourceBucketID = q(bucketID);
    job.sourceBucketName = q(entry.bucket.bucketName);
    job.destinationAccountID = job.sourceAccountID;
    job.destinationBucketID = QStringLiteral("bench-destination");
    job.destinationBucketName = QStringLiteral("bench-archive");
    job.ruleName = q(entry.rule.replicationRuleName);
    job.startedAt = QDateTime::currentDateTimeUtc().addDays(-3);
    entry.job = job;

    auto actions = ReplicationJobActions::make(ReplicationJobActions::Services{&settings, &log, {}, {}, {}, {}});
    ReplicationJobDetailView::Inputs inputs;
    inputs.entry = entry;
    inputs.session = session;
    inputs.buckets = {entry.bucket};
    inputs.actions = actions;
    inputs.onChange = [](std::function<void()> done) { done(); };
    inputs.repairs = &repairs;
    auto view = std::make_unique<ReplicationJobDetailView>(inputs);
    view->resize(900, 760);
    view->show();
    settle();
    ReplicationWalk* walk = actions->progress(entry);

    StallMeter meter;
    meter.start();
    QElapsedTimer phase;
    phase.start();
    std::vector<double> walkSeconds;
    // Waits for the walk to end with a report newer than `before`.
    auto walked = [&](const std::optional<QDateTime>& before) {
        turnUntil([&] {
            return !walk->isRunning() && walk->report() && walk->report()->checkedAt != before;
        });
        settle();
    };
    for (int i = 0; i < 2; ++i) {
        phase.restart();
        const auto before = walk->report() ? walk->report()->checkedAt : std::nullopt;
        QTest::mouseClick(view->checkButton(), Qt::LeftButton);
        turnUntil([&] { return walk->isRunning(); });
        walked(before);
        walkSeconds.push_back(secondsOf(phase));
    }
    const ReplicationProgressReport counted = *walk->report();
    if (counted.currentFailedCount != expectedFailed)
        throw std::runtime_error(fmt::format("the walk counted {} failed files, expected {}",
                                             counted.currentFailedCount, expectedFailed));
    // The repair, as the sheet starts it; the pane counts again by itself once it has ended.
    phase.restart();
    const auto before = counted.checkedAt;
    StrandedFilesRunner& runner = repairs.runner(entry.id());
    runner.start(counted.failedFiles, false, q(bucketID), session);
    turnUntil([&] { return !runner.isWorking(); });
    const double repairSeconds = secondsOf(phase);
    phase.restart();
    walked(before);
    const double recountSeconds = secondsOf(phase);
    view->repaint();
    RunResult result = meter.finish();
    result.items = counted.pagesWalked;
    result.extra["pages"] = counted.pagesWalked;
    result.extra["failed"] = counted.currentFailedCount;
    result.extra["replaced"] = runner.replacedCount();
    result.extra["walkSeconds"] = walkSeconds;
    result.extra["repairSeconds"] = repairSeconds;
    result.extra["recountSeconds"] = recountSeconds;
    if (runner.replacedCount() != expectedFailed)
        throw std::runtime_error(fmt::format("{} of {} files repaired", runner.replacedCount(), expectedFailed));
    return result;
}

// Puts a section of the window in front, as a click in the sidebar does, and returns its pane.
template <class Pane>
Pane* sectionInFront(Window& w, SidebarItem::Kind kind, const char* what)
{
    w.root()->setSelection(SidebarItem::section(kind));
    settle();
    auto* pane = qobject_cast<Pane*>(w.root()->detail()->currentPage());
    if (!pane)
        throw std::runtime_error(fmt::format("the {} pane is not in front", what));
    return pane;
}

// The storage pane in front with a bucket of old versions scanned and selected, its clean-up sheet opened from the
// pane, accepted and started, until the clean-up has removed every old version.
RunResult cleanup(const json& context)
{
    Window w(context);
    const QString bucketID = q(context.at("cleanupBucketID"));
    const std::int64_t expected = context.at("count");
    auto* pane = sectionInFront<StorageView>(w, SidebarItem::Kind::storage, "storage");
    turnUntil([&] { return w.root()->storage().row(bucketID) != nullptr; });
    QTest::qWait(500); // what the window does after it connects is not this work

    StallMeter meter;
    meter.start();
    QElapsedTimer phase;
    phase.start();
    pane->selectBucketIDs({bucketID});
    QTest::mouseClick(pane->table()->viewport(), Qt::LeftButton, {},
                      pane->table()->visualRect(pane->table()->selectionModel()->selectedRows().value(0)).center());
    pane->scanAction()->trigger();
    turnUntil([&] {
        const StorageModel::Row* row = w.root()->storage().row(bucketID);
        return row && !row->isScanning && row->audit;
    });
    settle();
    const double scanSeconds = secondsOf(phase);
    phase.restart();
    pane->cleanUpAction()->trigger();
    CleanupSheet* sheet = pane->cleanupSheet();
    if (!sheet)
        throw std::runtime_error("no clean-up sheet");
    sheet->acceptBox()->click();
    settle();
    if (!sheet->startButton()->isEnabled())
        throw std::runtime_error("the clean-up cannot start: " + sheet->bodyText().toStdString());
    QTest::mouseClick(sheet->startButton(), Qt::LeftButton);
    CleanupRunner* runner = w.root()->cleanups().runner(bucketID);
    turnUntil([&] { return runner->phase() != CleanupRunner::Phase::working; });
    settle();
    const double cleanupSeconds = secondsOf(phase);
    pane->repaint();
    RunResult result = meter.finish();
    result.items = runner->deleted();
    result.extra["scanSeconds"] = scanSeconds;
    result.extra["cleanupSeconds"] = cleanupSeconds;
    if (runner->phase() != CleanupRunner::Phase::finished || result.items != expected)
        throw std::runtime_error(fmt::format("the clean-up removed {} of {} ({})", result.items, expected,
                                             runner->failureMessage().toStdString()));
    return result;
}

// The search pane scoped to one bucket, the text typed into its condition, Search pressed, until the walk ends
// with every hit listed.
RunResult search(const json& context)
{
    Window w(context);
    const QString bucketID = q(context.at("searchBucketID"));
    const std::int64_t expected = context.at("hits");
    auto* pane = sectionInFront<SearchView>(w, SidebarItem::Kind::search, "search");
    turnUntil([&] { return pane->scopePicker()->findData(bucketID) >= 0; });
    QTest::qWait(500); // what the window does after it connects is not this work

    StallMeter meter;
    meter.start();
    pane->scopePicker()->setCurrentIndex(pane->scopePicker()->findData(bucketID));
    QTest::keyClicks(pane->rows().front()->textField(), q(context.at("searchText")));
    settle();
    if (!pane->searchButton()->isEnabled())
        throw std::runtime_error("Search is not enabled");
    QTest::mouseClick(pane->searchButton(), Qt::LeftButton);
    SearchModel& model = w.root()->searchModel();
    turnUntil([&] { return model.isRunning(); });
    turnUntil([&] { return !model.isRunning(); });
    settle();
    pane->repaint();
    RunResult result = meter.finish();
    result.items = static_cast<std::int64_t>(model.hits().size());
    result.extra["examined"] = model.examined();
    result.extra["matched"] = model.matched();
    if (result.items != expected)
        throw std::runtime_error(fmt::format("the search lists {} hits, expected {}", result.items, expected));
    return result;
}

// 2,000 single downloads queued in one call in a window that shows the browser and the transfers panel; once the first
// few have finished, every one still waiting or running is cancelled, from the last queued to the first.
RunResult downloadsQueuedThenCancelled(const json& context)
{
    Window w(context, context.at("bucketID").get<std::string>());
    turnUntil([&] { return w.pane() && w.browser().bucket() && !w.browser().isLoading(); });
    w.appContext.setShowingTransfers(true);
    settle();
    const nuvelo::B2Bucket bucket = *w.browser().bucket();
    const std::int64_t size = context.at("size");
    const std::size_t finishFirst = context.at("finishFirst");
    QTemporaryDir folder(q(context.at("workDir").get<std::string>()) + QStringLiteral("/stall-down-XXXXXX"));
    std::vector<std::pair<QString, QString>> versions;
    for (const auto& v : context.at("versions"))
        versions.emplace_back(q(v.at(0).get<std::string>()), q(v.at(1).get<std::string>()));

    StallMeter meter;
    meter.start();
    QElapsedTimer phase;
    phase.start();
    // As the browser's Download command queues a selection: all at once.
    std::vector<TransferQueue::DownloadRequest> requests;
    requests.reserve(versions.size());
    for (const auto& [name, fileID] : versions)
        requests.push_back({name, fileID, size});
    const std::vector<std::shared_ptr<Transfer>> queued =
        w.queue.downloadAll(bucket, requests, folder.path(), w.session());
    const double queueMs = secondsOf(phase) * 1000;
    std::size_t next = 0;
    turnUntil([&] {
        while (next < finishFirst && !queued[next]->isActive())
            ++next;
        return next == finishFirst;
    });
    phase.restart();
    for (auto it = queued.rbegin(); it != queued.rend(); ++it)
        if ((*it)->isActive())
            w.queue.cancel(it->get());
    const double cancelMs = secondsOf(phase) * 1000;
    turnUntil([&] { return w.queue.running() == 0; });
    settle();
    RunResult result = meter.finish();
    result.items = static_cast<std::int64_t>(queued.size());
    result.extra["queueMs"] = queueMs;
    result.extra["cancelMs"] = cancelMs;
    result.extra["finished"] = std::count_if(queued.begin(), queued.end(), [](const auto& t) {
        return t->state().value == Transfer::State::finished;
    });
    result.extra["cancelled"] = std::count_if(queued.begin(), queued.end(), [](const auto& t) {
        return t->state().value == Transfer::State::cancelled;
    });
    if (result.extra["finished"].get<std::int64_t>() + result.extra["cancelled"].get<std::int64_t>() != result.items)
        throw std::runtime_error("some downloads neither finished nor were cancelled");
    return result;
}

} // namespace

void addGuiStallTasks(std::map<std::string, Task>& tasks)
{
    tasks["gui-stall/browser"] = browser;
    tasks["gui-stall/select-all"] = selectAllThenCopy;
    tasks["gui-stall/paste"] = selectAllCopyPaste;
    tasks["gui-stall/preview"] = preview;
    tasks["gui-stall/bulk-delete"] = bulkDelete;
    tasks["gui-stall/copy-move"] = copyMove;
    tasks["gui-stall/paste-start"] = pasteStart;
    tasks["gui-stall/downloads"] = downloadsQueuedThenCancelled;
    tasks["gui-stall/replication-detail"] = replicationDetail;
    tasks["gui-stall/cleanup"] = cleanup;
    tasks["gui-stall/search"] = search;
}

}  // namespace bench
