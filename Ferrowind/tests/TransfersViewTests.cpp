/*
 * Widget and model tests for the transfers panel. PanelFixture builds the pieces in dependency
 * order (temporary folder, settings, log, queue, view, then a model tester on the view's list
 * model). It records retry and reveal callbacks in lists and fixes the queue's clock. Its add
 * method enqueues a transfer whose operation does nothing and never calls Done, so each test sets
 * states by hand. controlsOf reduces TransfersView::controls to bare Control values so tables can
 * compare them. The tests cover per-state symbols, texts and buttons, row heights, folder runs,
 * mouse, keyboard and menu actions, accessible text, and the model's update pacing.
 */
#include "ActivityLog.h"
#include "Settings.h"
#include "TransferQueue.h"
#include "TransfersModel.h"
#include "TransfersView.h"

#include <QAbstractItemModelTester>
#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <QSignalSpy>
#include <QTreeView>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

using Control = TransfersView::Control;

// Members are initialised in declaration order, and each one uses those above it: settings uses
// dir, log uses settings, and so on down to the tester, which reads the view's model. Reordering
// them would hand a member an object that has not been built yet.
struct PanelFixture {
    QTemporaryDir dir;
    Settings settings{dir.filePath(QStringLiteral("settings.ini"))};
    ActivityLog log{settings, QString()};
    TransferQueue queue{settings, log, 10};
    QList<Transfer*> retried;
    QStringList revealed;
    // The retry callback only records the transfer it was given, which lets tests check which row
    // a button or key acted on.
    TransfersView view{queue, [this](Transfer* t) { retried.append(t); }};
    // Fatal mode makes the tester abort on any breach of the item-model contract while the panel
    // updates.
    QAbstractItemModelTester tester{view.list()->model(), QAbstractItemModelTester::FailureReportingMode::Fatal};

    PanelFixture()
    {
        view.setReveal([this](const QString& path) { revealed.append(path); });
        // A fixed instant keeps time-based texts the same on every run.
        queue.setClock([] { return QDateTime::fromMSecsSinceEpoch(1'700'000'100'000, Qt::UTC); });
    }

    // A transfer whose operation never returns: the test sets its state.
    std::shared_ptr<Transfer> add(Transfer::Kind kind, const QString& name, qint64 size)
    {
        auto t = Transfer::make(kind, name, size);
        queue.enqueue(t, [](std::stop_token, TransferQueue::Done) {});
        return t;
    }
};

// Keeps only the control of each button, in the order the view lists them.
QList<Control> controlsOf(const Transfer& t)
{
    QList<Control> out;
    for (const auto& button : TransfersView::controls(t))
        out.append(button.control);
    return out;
}

} // namespace

TEST(TransfersPanel, EmptyStateAndClearFinished)
{
    PanelFixture f;
    EXPECT_TRUE(f.view.showsEmptyState());
    EXPECT_FALSE(f.view.clearButton()->isEnabled());
    // A waiting transfer fills the list, but there is nothing finished yet to clear.
    auto a = f.add(Transfer::Kind::upload, QStringLiteral("a.txt"), 1000);
    EXPECT_FALSE(f.view.showsEmptyState());
    EXPECT_FALSE(f.view.clearButton()->isEnabled());
    a->setState(Transfer::State::failure(QStringLiteral("B2 500 internal_error: boom")));
    // The button is enabled through the view's update, so the test waits for it instead of
    // checking at once.
    EXPECT_TRUE(QTest::qWaitFor([&] { return f.view.clearButton()->isEnabled(); }, 2000));
    f.view.clearButton()->click();
    EXPECT_TRUE(f.queue.transfers().isEmpty());
    EXPECT_TRUE(f.view.showsEmptyState());
}

TEST(TransfersPanel, RowsPerStateWithTheirSymbolsTextsAndButtons)
{
    PanelFixture f;
    using K = Transfer::Kind;
    using S = Transfer::State;
    struct Case {
        const char* name;
        K kind;
        qint64 size;
        std::function<void(Transfer&)> set;
        QString symbol;
        QString detail;
        QList<Control> controls;
    };
    // The separator between the pieces of a detail line.
    const QString dot = QStringLiteral(" \u00B7 ");
    const QDateTime now = f.queue.now();
    // Sizes use decimal units: 2000 gives "2 KB" and 5,000,000 gives "5 MB". Buttons follow the
    // state. Skip appears only while the checksum can still be skipped. Show needs a local path on
    // a finished or skipped download, and Resume needs one on a cancelled upload. A finished
    // upload and a failed download offer nothing.
    const std::vector<Case> cases = {
        {"waiting", K::upload, 2000, [](Transfer&) {}, "arrow.up.circle", "2 KB" + dot + "Waiting", {Control::remove}},
        {"download before bytes", K::download, 5'000'000, [](Transfer& t) { t.setState(S::running); },
         "arrow.down.circle", "5 MB" + dot + "Downloading", {Control::cancel}},
        {"download with bytes", K::download, 5'000'000,
         [&](Transfer& t) {
             t.setState(S::running);
             t.recordProgress(1'000'000, now);
         },
         "arrow.down.circle", "1 MB of 5 MB" + dot + "Downloading", {Control::cancel}},
        {"checksumming", K::upload, 200'000'000,
         [](Transfer& t) {
             t.setState(S::running);
             t.setHashing(true);
             t.recordHashedBytes(50'000'000);
         },
         "number.circle", "Checksumming - 50 MB of 200 MB", {Control::skip, Control::cancel}},
        {"checksum skipped", K::upload, 200'000'000,
         [](Transfer& t) {
             t.setState(S::running);
             t.setHashing(true);
             t.setChecksumSkipped(true);
         },
         "number.circle", "Checksumming - 0 bytes of 200 MB", {Control::cancel}},
        {"in parts", K::upload, 200'000'000,
         [](Transfer& t) {
             t.setState(S::running);
             t.recordParts(1, 2);
         },
         "arrow.up.circle", "200 MB" + dot + "1 of 2 parts", {Control::cancel}},
        {"verified download", K::download, 10,
         [](Transfer& t) {
             t.setChecksum(nuvelo::B2ChecksumOutcome::verified("x"));
             t.setLocalURL(QStringLiteral("/tmp/dl/v.bin"));
             t.setState(S::finished);
         },
         "checkmark.circle.fill", "10 bytes" + dot + "Done" + dot + "checksum verified", {Control::show}},
        {"finished upload", K::upload, 10, [](Transfer& t) { t.setState(S::finished); }, "checkmark.circle.fill",
         "10 bytes" + dot + "Done", {}},
        {"skipped", K::download, 10,
         [](Transfer& t) {
             t.setLocalURL(QStringLiteral("/tmp/dl/s.bin"));
             t.setState(S::skipped);
         },
         "minus.circle", "10 bytes" + dot + "Skipped, already there", {Control::show}},
        {"cancelled upload", K::upload, 10,
         [](Transfer& t) {
             t.setLocalURL(QStringLiteral("/tmp/u.bin"));
             t.setState(S::cancelled);
         },
         "slash.circle", "10 bytes" + dot + "Cancelled", {Control::resume}},
        {"failed upload with a part", K::upload, 10,
         [](Transfer& t) {
             t.setLocalURL(QStringLiteral("/tmp/u.bin"));
             t.recordParts(1, 3);
             t.setState(S::failure(QStringLiteral("B2 503 service_unavailable: busy")));
         },
         "exclamationmark.triangle.fill",
         "10 bytes" + dot + "B2 503 service_unavailable: busy\n1 part already uploaded", {Control::retry}},
        {"failed download offers nothing", K::download, 10,
         [](Transfer& t) { t.setState(S::failure(QStringLiteral("gone"))); }, "exclamationmark.triangle.fill",
         "10 bytes" + dot + "gone", {}},
    };
    for (const Case& c : cases) {
        // All cases share one fixture, so rows accumulate: row 0 is the waiting upload and row 1
        // is the running download, which the height check below relies on.
        auto t = f.add(c.kind, QStringLiteral("dir/") + QString::fromUtf8(c.name), c.size);
        c.set(*t);
        EXPECT_EQ(TransfersView::statusSymbol(*t), c.symbol) << c.name;
        EXPECT_EQ(TransfersView::detailText(*t), c.detail) << c.name;
        EXPECT_EQ(controlsOf(*t), c.controls) << c.name;
    }
    // Every row paints at its own height: three lines while running, two otherwise.
    QTest::qWait(0);
    f.view.resize(380, 900);
    f.view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f.view));
    QTreeView* list = f.view.list();
    const int waiting = list->visualRect(list->model()->index(0, 0)).height();
    const int running = list->visualRect(list->model()->index(1, 0)).height();
    EXPECT_GT(running, waiting);
}

TEST(TransfersPanel, ARowGrowsAndShrinksWithItsStateAndTheRowsBelowFollow)
{
    PanelFixture f;
    auto first = f.add(Transfer::Kind::upload, QStringLiteral("a.bin"), 10);
    auto second = f.add(Transfer::Kind::upload, QStringLiteral("b.bin"), 10);
    auto third = f.add(Transfer::Kind::upload, QStringLiteral("c.bin"), 10);
    f.view.resize(900, 600);
    f.view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f.view));
    QTreeView* list = f.view.list();
    auto rect = [&](int row) { return list->visualRect(list->model()->index(row, 0)); };
    // Waits until the third row has a layout before measuring any row.
    ASSERT_TRUE(QTest::qWaitFor([&] { return rect(2).isValid(); }, 2000));
    const int plain = rect(0).height();
    // QRect::bottom is top + height − 1, so a row that starts at the previous bottom + 1 touches
    // it with no gap and no overlap.
    auto stacked = [&] { return rect(1).top() == rect(0).bottom() + 1 && rect(2).top() == rect(1).bottom() + 1; };

    second->setState(Transfer::State::running); // a progress line below the detail line
    ASSERT_TRUE(QTest::qWaitFor([&] { return rect(1).height() > plain; }, 2000));
    EXPECT_TRUE(stacked());
    // Only the changed row grows; the rows beside it keep their height.
    EXPECT_EQ(rect(0).height(), plain);
    EXPECT_EQ(rect(2).height(), plain);

    second->setState(Transfer::State::finished);
    ASSERT_TRUE(QTest::qWaitFor([&] { return rect(1).height() == plain; }, 2000));
    EXPECT_TRUE(stacked());

    // A long failure wraps onto a second line once the panel is narrow, and back when it is wide again.
    third->setState(Transfer::State::failure(
        QStringLiteral("B2 503 service_unavailable: the service is busy now; the upload was tried five times")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return rect(2).height() > plain; }, 2000));
    const int wide = rect(2).height();
    f.view.resize(380, 600);
    // Narrowing the panel makes the failure text wrap onto more lines, so the row grows beyond its
    // wide height.
    EXPECT_TRUE(QTest::qWaitFor([&] { return rect(2).height() > wide; }, 2000));
    f.view.resize(900, 600);
    EXPECT_TRUE(QTest::qWaitFor([&] { return rect(2).height() == wide; }, 2000));
    EXPECT_TRUE(stacked());
    // The first row was never changed and is still waiting.
    EXPECT_EQ(first->state().value, Transfer::State::waiting);
}

TEST(TransfersPanel, FolderRunRows)
{
    PanelFixture f;
    auto run = f.add(Transfer::Kind::upload, QStringLiteral("docs/Photos/"), 0);
    run->setState(Transfer::State::running);
    run->setScanning(true);
    EXPECT_EQ(TransfersView::statusSymbol(*run), QStringLiteral("folder.badge.questionmark"));
    EXPECT_EQ(TransfersView::detailText(*run), QStringLiteral("Scanning the folder"));
    run->setScanning(false);
    run->setFileCount(10);
    run->setByteCount(10'000'000);
    run->setFilesCompleted(2);
    // After scanning, the run shows the file in progress and its total byte size.
    EXPECT_EQ(TransfersView::detailText(*run), QStringLiteral("3 of 10 files \u00B7 10 MB"));
    auto child = Transfer::make(Transfer::Kind::upload, QStringLiteral("docs/Photos/c.mov"), 4'000'000);
    child->setHashing(true);
    child->recordHashedBytes(1'000'000);
    run->setActiveChild(child);
    // While a child is checksumming, the run shows that child's hashed bytes against its own size,
    // and offers skipAll instead of skip.
    EXPECT_EQ(TransfersView::detailText(*run), QStringLiteral("Checksumming file 3 of 10 - 1 MB of 4 MB"));
    EXPECT_EQ(controlsOf(*run), (QList<Control>{Control::skipAll, Control::cancel}));
    run->setActiveChild(nullptr);
    run->setFilesCompleted(10);
    run->setState(Transfer::State::finished);
    EXPECT_EQ(TransfersView::statusText(*run), QStringLiteral("Done \u00B7 10 files"));
    run->setState(Transfer::State::failure(QStringLiteral("1 of 10 files failed")));
    EXPECT_TRUE(controlsOf(*run).isEmpty()); // a folder run is not sent again as one file
}

TEST(TransfersPanel, ButtonsCallTheQueueAndTheActions)
{
    PanelFixture f;
    auto waiting = f.add(Transfer::Kind::upload, QStringLiteral("w"), 1);
    // Remove on a waiting row cancels it, and Resume on that cancelled row then goes through the
    // retry callback with the same transfer.
    f.view.trigger(waiting.get(), Control::remove);
    EXPECT_EQ(waiting->state().value, Transfer::State::cancelled);
    f.view.trigger(waiting.get(), Control::resume);
    EXPECT_EQ(f.retried, QList<Transfer*>{waiting.get()});
    auto done = f.add(Transfer::Kind::download, QStringLiteral("d"), 1);
    done->setLocalURL(QStringLiteral("/tmp/d"));
    done->setState(Transfer::State::finished);
    // Show reveals the transfer's local path through the reveal callback.
    f.view.trigger(done.get(), Control::show);
    EXPECT_EQ(f.revealed, QStringList{QStringLiteral("/tmp/d")});

    // A click on the row's remove symbol cancels it.
    auto clicked = f.add(Transfer::Kind::upload, QStringLiteral("c"), 1);
    f.view.resize(380, 400);
    f.view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f.view));
    // Lets the list lay out the new row before its rectangle is read.
    QTest::qWait(0);
    QTreeView* list = f.view.list();
    const QRect row = list->visualRect(list->model()->index(2, 0));
    // Row 2 is the third transfer added. The click point, 16 px in from the right and 12 px down,
    // is where the test expects the row's remove symbol.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(row.right() - 16, row.top() + 12));
    EXPECT_EQ(clicked->state().value, Transfer::State::cancelled);
}

TEST(TransfersPanel, TimeLeftTexts)
{
    // Minutes are shown beside hours and dropped when zero, and seconds are not shown: 125 s gives
    // "2m".
    EXPECT_EQ(timeLeftText(3900), QStringLiteral("1h 5m left"));
    EXPECT_EQ(timeLeftText(3600), QStringLiteral("1h left"));
    EXPECT_EQ(timeLeftText(125), QStringLiteral("2m left"));
}

TEST(TransfersPanel, RowsTakeTheKeyboardAndReadersGetEachRowsText)
{
    PanelFixture f;
    auto running = f.add(Transfer::Kind::upload, QStringLiteral("docs/running.bin"), 2000);
    running->setState(Transfer::State::running);
    auto done = f.add(Transfer::Kind::download, QStringLiteral("docs/report.pdf"), 6);
    done->setLocalURL(QStringLiteral("/tmp/report.pdf"));
    done->setState(Transfer::State::finished);
    auto failed = f.add(Transfer::Kind::upload, QStringLiteral("docs/failed.bin"), 10);
    failed->setLocalURL(QStringLiteral("/tmp/failed.bin"));
    failed->setState(Transfer::State::failure(QStringLiteral("B2 503 service_unavailable: busy")));
    f.view.resize(380, 400);
    f.view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f.view));
    QTreeView* list = f.view.list();
    // Once shown, the list sets a current row by itself; the test waits for that before using the
    // keys.
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->currentIndex().isValid(); }, 2000));

    // What a screen reader reads: the name, the state and the detail line the row paints.
    const QAbstractItemModel* model = list->model();
    const QString dot = QStringLiteral(" \u00B7 ");
    // The accessible text is the name, a state word and the size, followed by the same detail text
    // the row paints.
    EXPECT_EQ(model->index(1, 0).data(Qt::AccessibleTextRole).toString(),
              QStringLiteral("report.pdf, done, 6 bytes") + dot + QStringLiteral("Done"));
    EXPECT_EQ(model->index(2, 0).data(Qt::AccessibleTextRole).toString(),
              QStringLiteral("failed.bin, failed, 10 bytes") + dot + QStringLiteral("B2 503 service_unavailable: busy"));
    QString joined;
    for (const auto& piece : TransfersView::detailPieces(*failed))
        joined += piece.text;
    // Joining the painted pieces gives back detailText exactly, so the painting and the text
    // cannot drift apart.
    EXPECT_EQ(joined, TransfersView::detailText(*failed));

    list->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->hasFocus(); }, 2000));
    EXPECT_EQ(list->currentIndex().row(), 0);
    QTest::keyClick(list, Qt::Key_Down);
    EXPECT_EQ(list->currentIndex().row(), 1);
    // Return on the finished download reveals its file, and Delete on the running upload in row 0
    // cancels it.
    QTest::keyClick(list, Qt::Key_Return);
    EXPECT_EQ(f.revealed, QStringList{QStringLiteral("/tmp/report.pdf")});
    QTest::keyClick(list, Qt::Key_Up);
    QTest::keyClick(list, Qt::Key_Delete);
    EXPECT_EQ(running->state().value, Transfer::State::cancelled);

    // The context menu holds the row's buttons.
    auto titles = [&](Transfer* t) {
        // The menu is built with no parent and owned here, so the unique_ptr deletes it.
        std::unique_ptr<QMenu> menu(f.view.rowMenu(t, nullptr));
        QStringList out;
        for (QAction* a : menu->actions())
            out << a->text();
        return out;
    };
    EXPECT_EQ(titles(failed.get()), QStringList{QStringLiteral("Retry")});
    auto waiting = f.add(Transfer::Kind::upload, QStringLiteral("w.bin"), 1);
    EXPECT_EQ(titles(waiting.get()), QStringList{QStringLiteral("Remove from Queue")});
    std::unique_ptr<QMenu> menu(f.view.rowMenu(failed.get(), nullptr));
    // Triggering the menu's Retry reaches the same retry callback as the button.
    menu->actions().front()->trigger();
    EXPECT_EQ(f.retried, QList<Transfer*>{failed.get()});
}

TEST(TransfersModelUpdates, ProgressAtMostFourTimesASecondStatesAtOnceAndRelayoutOnlyWhenARowChangesHeight)
{
    QTemporaryDir dir;
    Settings settings{dir.filePath(QStringLiteral("settings.ini"))};
    ActivityLog log{settings, QString()};
    TransferQueue queue{settings, log, 10};
    TransfersModel model(queue);
    qint64 now = 1000;
    // The model reads time from the local now, so the test steps time forward in 10 ms ticks.
    model.setClock([&now] { return now; });
    auto t = Transfer::make(Transfer::Kind::download, QStringLiteral("big.bin"), 1'000'000);
    queue.enqueue(t, [](std::stop_token, TransferQueue::Done) {});
    QSignalSpy rows(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy states(&model, &TransfersModel::statesChanged);
    QSignalSpy heights(&model, &TransfersModel::heightsChanged);
    auto turn = [] { QCoreApplication::processEvents(); };

    // A running row gains a progress line, so this one state change brings a data change, a state
    // signal and a height signal.
    t->setState(Transfer::State::running); // a new height class: a progress line
    turn();
    EXPECT_EQ(rows.count(), 1);
    EXPECT_EQ(states.count(), 1);
    EXPECT_EQ(heights.count(), 1);

    // Progress every 10 ms for one second: the row is announced four times, never re-laid out.
    for (int i = 1; i <= 100; ++i) {
        now += 10;
        t->setBytesTransferred(i * 1000);
        turn();
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return rows.count() >= 5; }, 1000));
    // 5 data changes: 1 from the state change and 4 from a second of progress. Neither the states
    // nor the heights count moved.
    EXPECT_EQ(rows.count(), 5);
    EXPECT_EQ(states.count(), 1);
    EXPECT_EQ(heights.count(), 1);

    // The newest figures reach the row once its interval is over.
    now += 10;
    t->setBytesTransferred(200'000);
    turn();
    // An update inside the interval is held back rather than announced.
    EXPECT_EQ(rows.count(), 5);
    now += TransfersModel::kRowInterval;
    // Once the clock passes the interval, the held figures arrive as one more change.
    ASSERT_TRUE(QTest::qWaitFor([&] { return rows.count() == 6; }, 1000));

    // A state change is announced at once, however recent the last one was.
    now += 1;
    t->setState(Transfer::State::finished);
    turn();
    // A state change is announced at once. Finishing also removes the progress line, so heights
    // rises to 2 as well.
    EXPECT_EQ(rows.count(), 7);
    EXPECT_EQ(states.count(), 2);
    EXPECT_EQ(heights.count(), 2);
    EXPECT_TRUE(model.anyEnded());
}

TEST(TransfersPanel, AClickActsOnTheRowItWasPressedOnThoughTheRowsAboveChangeHeightMeanwhile)
{
    // The row above changes height between press and release, which moves the pressed row away from the pointer.
    const std::pair<Transfer::State::Case, Transfer::State::Case> aboves[] = {
        {Transfer::State::waiting, Transfer::State::running}, // grows by a progress line
        {Transfer::State::running, Transfer::State::finished}, // shrinks
    };
    for (const auto& [from, to] : aboves) {
        // Labels any failure with the target state of the case.
        SCOPED_TRACE(int(to));
        // A fresh fixture per case, so every case starts from the same three rows.
        PanelFixture f;
        auto above = f.add(Transfer::Kind::upload, QStringLiteral("above.bin"), 10);
        auto pressed = f.add(Transfer::Kind::upload, QStringLiteral("pressed.bin"), 10);
        auto below = f.add(Transfer::Kind::upload, QStringLiteral("below.bin"), 10);
        above->setState(from);
        f.view.resize(380, 400);
        f.view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&f.view));
        QTreeView* list = f.view.list();
        auto rect = [&](int row) { return list->visualRect(list->model()->index(row, 0)); };
        ASSERT_TRUE(QTest::qWaitFor([&] { return rect(2).isValid(); }, 2000));
        const QRect row = rect(1);
        // The remove symbol of row 1, where the press and the release both land, at the same point
        // on screen.
        const QPoint removeSymbol(row.right() - 16, row.top() + 12);
        QTest::mousePress(list->viewport(), Qt::LeftButton, {}, removeSymbol);
        above->setState(to);
        // Waits until row 1 has really moved away from the pressed point before releasing.
        ASSERT_TRUE(QTest::qWaitFor([&] { return rect(1).top() != row.top(); }, 2000));
        QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, removeSymbol);
        // The release still acts on the pressed row: it is cancelled, while the row now under the
        // pointer, and the other rows, keep their states.
        EXPECT_EQ(pressed->state().value, Transfer::State::cancelled);
        EXPECT_EQ(above->state().value, to);
        EXPECT_EQ(below->state().value, Transfer::State::waiting);
    }
}
