#include "BulkDeleteSheet.h"
#include "CleanupBanner.h"
#include "ConnectionScreens.h"
#include "CopyMoveRunner.h"
#include "CopyMoveSheet.h"
#include "DetailRouter.h"
#include "DownloadDestination.h"
#include "FileInspector.h"
#include "PreviewSheet.h"
#include "ObjectBrowserView.h"
#include "SearchResultsView.h"
#include "ResumeStore.h"
#include "SearchModel.h"
#include "TransferQueue.h"
#include "UnfinishedUploadsView.h"

#include "support/FailsafeGate.h"
#include "support/ShellTestSupport.h"
#include "support/TransfersTestSupport.h"

#include <QAbstractButton>
#include <QBuffer>
#include <QCheckBox>
#include <QImage>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QContextMenuEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMenu>
#include <QMouseEvent>
#include <QMimeData>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QSignalSpy>
#include <QToolBar>
#include <QTimer>
#include <QToolButton>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>

namespace {

QString q(const std::string& s)
{
    return QString::fromStdString(s);
}

// One window on the emulator for the whole binary; each test opens a bucket of its own in it.
struct PaneWorld {
    ShellWorld shell;
    b2emu::Credentials master = shell.emulator.createAccount();
    QTemporaryDir downloads;
    ResumeStore resume{shell.dir.filePath(QStringLiteral("resume.sqlite"))};
    TransferQueue queue{*shell.settings, *shell.log};
    DownloadDestination destination{*shell.settings};
    int folderAsks = 0;
    std::unique_ptr<MainWindow> window;

    PaneWorld()
    {
        queue.setResumeStore(&resume);
        destination.setFolderPanel([this](QWidget*) {
            ++folderAsks;
            return std::optional<QString>(downloads.path());
        });
        shell.store(master, QStringLiteral("Master"));
        shell.settings->setValue("lastKeyID", q(master.keyID));
        AppServices services = shell.appServices();
        services.queue = &queue;
        services.destination = &destination;
        services.resumeStore = &resume;
        window = std::make_unique<MainWindow>(services);
        window->resize(1200, 720);
    }

    static PaneWorld& shared()
    {
        struct Holder : ::testing::Environment {
            std::unique_ptr<PaneWorld> world;
            void TearDown() override { world.reset(); }
        };
        static Holder* holder = [] {
            auto* made = new Holder;
            ::testing::AddGlobalTestEnvironment(made);
            return made;
        }();
        if (!holder->world) {
            holder->world = std::make_unique<PaneWorld>();
            RootView& root = *holder->world->window->rootView();
            EXPECT_TRUE(waitForSwitch(root, [&] { holder->world->window->show(); }));
        }
        return *holder->world;
    }
};

// A copy made on a worker, held until the test lets it go (or a few seconds pass).
struct HeldCopy {
    FailsafeGate gate;
    void open() { gate.open(); }
    void start(B2Clipboard record)
    {
        auto items = std::move(record.items);
        record.items.clear();
        B2Clipboard::write(QApplication::clipboard(), record, [opened = gate.opened(), items = std::move(items)] {
            opened.wait();
            return items;
        });
    }
};

class BrowserPane : public ::testing::Test {
protected:
    PaneWorld& world = PaneWorld::shared();
    RootView& root = *world.window->rootView();
    std::string bucketID;

    void TearDown() override
    {
        // Whatever a test left open goes, so that the next one starts with a plain window.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<QDialog*>(w) && w->isVisible())
                w->close();
        world.shell.context->setShowingTransfers(false);
    }

    BrowserModel& browser() { return root.browser(); }
    std::shared_ptr<nuvelo::B2Client> masterClient()
    {
        return world.shell.services->makeClient(q(world.master.keyID), q(world.master.applicationKey));
    }
    ObjectBrowserView* pane() { return qobject_cast<ObjectBrowserView*>(root.detail()->currentPage()); }
    BrowserTable* table() { return pane()->table(); }

    // A new bucket with these files, opened in the window.
    void openBucket(const std::vector<std::string>& names, const std::string& type = "allPrivate",
                    std::map<std::string, std::string> bodies = {}, bool fileLock = false)
    {
        static std::atomic<int> next{0};
        const std::string name = "pane-" + std::to_string(++next);
        bucketID = world.shell.emulator.createBucket(world.master.accountID, name, type);
        if (fileLock) {
            nuvelo::B2BucketUpdate update;
            update.fileLockEnabled = true;
            masterClient()->updateBucket(bucketID, update);
        }
        for (const auto& file : names)
            world.shell.emulator.putFile(bucketID, file, bodies.contains(file) ? bodies[file] : "body of " + file);
        bool listed = false;
        root.reloadBuckets([&] { listed = true; });
        ASSERT_TRUE(keysWaitUntil([&] { return listed; }));
        root.setSelection(SidebarItem::bucket(q(bucketID)));
        ASSERT_TRUE(keysWaitUntil([&] {
            return pane() && browser().bucket() && browser().bucket()->bucketID == bucketID && !browser().isLoading();
        }));
        QApplication::clipboard()->clear();
    }

    bool settled()
    {
        return keysWaitUntil([&] { return !browser().isLoading() && !browser().isMutating(); });
    }

    // This copy begun on a worker that `held` holds, then Paste asked in sub/: the Paste waits for the copy.
    void pasteInSubWhileHeld(HeldCopy& held, const B2Clipboard& copied)
    {
        held.start(copied);
        pane()->openPrefix("sub/");
        ASSERT_TRUE(settled());
        pane()->paste(CopyMovePlan::Verb::copy);
    }

    QStringList shownNames()
    {
        QStringList names;
        auto* model = table()->model();
        for (int row = 0; row < model->rowCount(); ++row)
            names << model->index(row, 0).data().toString();
        return names;
    }

    int rowOf(const QString& shown)
    {
        return static_cast<int>(shownNames().indexOf(shown));
    }

    QPoint rowPoint(const QString& shown)
    {
        return table()->visualRect(table()->model()->index(rowOf(shown), 0)).center();
    }

    void doubleClick(const QString& shown)
    {
        const QPoint at = rowPoint(shown);
        QTest::mouseClick(table()->viewport(), Qt::LeftButton, {}, at);
        QMouseEvent second(QEvent::MouseButtonDblClick, QPointF(at), table()->viewport()->mapToGlobal(QPointF(at)),
                           Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(table()->viewport(), &second);
    }

    void select(const QStringList& shown)
    {
        table()->clearSelection();
        for (const QString& name : shown)
            QTest::mouseClick(table()->viewport(), Qt::LeftButton, Qt::ControlModifier, rowPoint(name));
    }

    // These rows selected and copied with Ctrl+C: the record the clipboard then holds, if any.
    std::optional<B2Clipboard> copyRows(const QStringList& shown)
    {
        select(shown);
        table()->setFocus();
        QTest::keyClick(table(), Qt::Key_C, Qt::ControlModifier);
        return B2Clipboard::read(QApplication::clipboard()->mimeData());
    }

    // The names of the rows highlighted in the table, sorted.
    QStringList highlighted()
    {
        QStringList shown;
        for (const QModelIndex& index : table()->selectionModel()->selectedRows())
            shown << index.data().toString();
        shown.sort();
        return shown;
    }

    // A file action on a row: its Delete All Versions from its own menu, confirmed, and the row gone.
    void deleteFromRowMenu(const QString& name)
    {
        const QPoint at = rowPoint(name);
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, table()->viewport()->mapToGlobal(at));
        QApplication::sendEvent(table()->viewport(), &event);
        QMenu* menu = table()->findChild<QMenu*>(QStringLiteral("browserRowMenu"));
        ASSERT_TRUE(menu);
        for (QAction* action : menu->actions())
            if (action->text() == QStringLiteral("Delete All Versions\u2026"))
                action->trigger();
        menu->close();
        QMessageBox* box = pane()->deleteConfirmation();
        ASSERT_TRUE(box);
        box->findChild<QPushButton*>(QStringLiteral("confirmDelete"))->click();
        ASSERT_TRUE(keysWaitUntil([&] { return !browser().isMutating() && rowOf(name) < 0; }));
    }

    QAction* toolbarAction(const QString& slot)
    {
        // The bar's current actions: an earlier build's may still wait for deletion.
        for (QAction* action : world.window->paneToolbar()->actions())
            if (action->objectName() == QStringLiteral("paneToolbar.") + slot)
                return action;
        return nullptr;
    }

    template <class T>
    T* openDialog()
    {
        T* found = nullptr;
        keysWaitUntil([&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* d = qobject_cast<T*>(w); d && d->isVisible())
                    found = d;
            return found != nullptr;
        });
        return found;
    }

    void save(QWidget* widget, const QString& name)
    {
        const QString shots = qEnvironmentVariable("FERROWIND_SHOTS");
        if (shots.isEmpty())
            return;
        QDir().mkpath(shots);
        QTest::qWait(0);
        EXPECT_TRUE(widget->grab().save(QDir(shots).filePath(name)));
    }
};

} // namespace

TEST_F(BrowserPane, ListsOpensFoldersGoesUpAndBackToRoot)
{
    ASSERT_NO_FATAL_FAILURE(openBucket({"photos/2024/a.jpg", "photos/b.txt", "top.txt"}));
    EXPECT_EQ(shownNames(), (QStringList{"photos", "top.txt"}));
    EXPECT_EQ(pane()->statusRow()->countLabel()->text(), "2 items");
    EXPECT_EQ(pane()->statusRow()->pathTexts(), QStringList{"Root"});
    EXPECT_FALSE(pane()->statusRow()->upButton()->isEnabled());
    EXPECT_FALSE(pane()->loadMoreRow()->isVisible());
    save(world.window.get(), "browser-current.png");

    doubleClick("photos");
    ASSERT_TRUE(keysWaitUntil([&] { return browser().prefix() == "photos/" && !browser().isLoading(); }));
    EXPECT_EQ(shownNames(), (QStringList{"2024", "b.txt"}));
    EXPECT_EQ(pane()->statusRow()->pathTexts(), (QStringList{"[Root]", "/", "photos"}));

    select({"2024"});
    QTest::keyClick(table(), Qt::Key_Return);
    ASSERT_TRUE(keysWaitUntil([&] { return browser().prefix() == "photos/2024/" && !browser().isLoading(); }));
    EXPECT_EQ(pane()->statusRow()->pathTexts(), (QStringList{"[Root]", "/", "[photos]", "/", "2024"}));
    EXPECT_EQ(world.window->windowTitle(), q(browser().bucket()->bucketName) + QStringLiteral(" \u2014 photos/2024"));

    pane()->statusRow()->upButton()->click();
    ASSERT_TRUE(keysWaitUntil([&] { return browser().prefix() == "photos/" && !browser().isLoading(); }));
    ASSERT_TRUE(pane()->statusRow()->pressLink("Root"));
    ASSERT_TRUE(keysWaitUntil([&] { return browser().prefix().isEmpty() && !browser().isLoading(); }));
    EXPECT_EQ(shownNames(), (QStringList{"photos", "top.txt"}));
}

TEST_F(BrowserPane, LoadsTheNextThousandNamesOnRequest)
{
    std::vector<std::string> names;
    for (int i = 0; i < 1001; ++i)
        names.push_back(fmt::format("file-{:04}.txt", i));
    ASSERT_NO_FATAL_FAILURE(openBucket(names));
    EXPECT_EQ(pane()->statusRow()->countLabel()->text(), "1000 items so far");
    ASSERT_TRUE(pane()->loadMoreButton()->isVisible());
    pane()->loadMoreButton()->click();
    ASSERT_TRUE(settled());
    EXPECT_EQ(pane()->statusRow()->countLabel()->text(), "1001 items");
    EXPECT_FALSE(pane()->loadMoreRow()->isVisible());
    EXPECT_EQ(table()->model()->rowCount(), 1001);
}

TEST_F(BrowserPane, AllVersionsShowsHideMarkersAndSortsByHeaderPerBucket)
{
    ASSERT_NO_FATAL_FAILURE(openBucket({"a.txt", "a.txt", "b.txt"}));
    auto client = world.shell.services->makeClient(q(world.master.keyID), q(world.master.applicationKey));
    client->hideFile(bucketID, "b.txt");
    // A new look at B2 shows the hide: Refresh from the toolbar.
    toolbarAction("refresh")->trigger();
    ASSERT_TRUE(settled());
    EXPECT_EQ(shownNames(), QStringList{"a.txt"});

    auto* allVersions = pane()->modePicker()->findChildren<QToolButton*>().at(1);
    ASSERT_EQ(allVersions->text(), "All Versions");
    allVersions->click();
    ASSERT_TRUE(keysWaitUntil([&] { return browser().mode() == BrowserModel::Mode::allVersions && !browser().isLoading(); }));
    EXPECT_EQ(shownNames(), (QStringList{"a.txt", "a.txt", "b.txt", "b.txt"}));
    QStringList states;
    for (int row = 0; row < 4; ++row)
        states << table()->model()->index(row, BrowserColumn::state).data().toString();
    EXPECT_TRUE(states.contains("Hidden"));
    EXPECT_TRUE(table()->isColumnHidden(BrowserColumn::replication));
    save(world.window.get(), "browser-all-versions.png");

    // Sorting by State puts the hide marker last; the order is kept for this bucket only.
    QHeaderView* header = table()->horizontalHeader();
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(BrowserColumn::state) + 10, header->height() / 2));
    EXPECT_EQ(table()->model()->index(3, BrowserColumn::state).data().toString(), "Hidden");
    const QString key = browserSortKey(q(world.master.accountID), q(bucketID));
    EXPECT_TRUE(keysWaitUntil([&] { return world.shell.settings->value(key).toString() == "state:asc,name:asc"; }))
        << world.shell.settings->value(key).toString().toStdString();
    browser().setMode(BrowserModel::Mode::current);
    ASSERT_TRUE(settled());
}

// A clicked order is written to the settings file and is the bucket's order the next time it is opened.
TEST_F(BrowserPane, AClickedOrderIsStoredAndComesBackWhenTheBucketIsOpenedAgain)
{
    ASSERT_NO_FATAL_FAILURE(openBucket({"a.txt", "b.txt", "c.txt"}, "allPrivate",
                                       {{"a.txt", "xxx"}, {"b.txt", "x"}, {"c.txt", "xx"}}));
    const std::string sortedBucket = bucketID;
    const QString key = browserSortKey(q(world.master.accountID), q(sortedBucket));
    QSignalSpy stored(world.shell.settings.get(), &Settings::changed);
    const auto header = [&] { return table()->horizontalHeader(); };
    const auto clickSize = [&] {
        QTest::mouseClick(header()->viewport(), Qt::LeftButton, {},
                          QPoint(header()->sectionViewportPosition(BrowserColumn::size) + 10, header()->height() / 2));
    };
    clickSize();
    clickSize();
    EXPECT_EQ(shownNames(), (QStringList{"a.txt", "c.txt", "b.txt"}));
    ASSERT_TRUE(keysWaitUntil([&] { return stored.contains(QVariantList{key}); }));
    EXPECT_EQ(world.shell.settings->value(key).toString(), "size:desc,name:asc");
    // On disk as well: what another run of the program reads.
    ASSERT_TRUE(keysWaitUntil([&] {
        QFile file(world.shell.settings->fileName());
        return file.open(QIODevice::ReadOnly) && file.readAll().contains("size:desc,name:asc");
    }));

    ASSERT_NO_FATAL_FAILURE(openBucket({"z.txt"}));
    EXPECT_EQ(header()->sortIndicatorSection(), int(BrowserColumn::name));
    root.setSelection(SidebarItem::bucket(q(sortedBucket)));
    ASSERT_TRUE(keysWaitUntil([&] {
        return browser().bucket() && browser().bucket()->bucketID == sortedBucket && !browser().isLoading();
    }));
    EXPECT_EQ(shownNames(), (QStringList{"a.txt", "c.txt", "b.txt"}));
    EXPECT_EQ(header()->sortIndicatorSection(), int(BrowserColumn::size));
    EXPECT_EQ(header()->sortIndicatorOrder(), Qt::DescendingOrder);
}

TEST_F(BrowserPane, TheCurrentRowStaysOnItsFileAcrossPagesAndOrders)
{
    std::vector<std::string> names;
    for (int i = 0; i < 1005; ++i)
        names.push_back(fmt::format("f{:04}.txt", i));
    ASSERT_NO_FATAL_FAILURE(openBucket(names));
    ASSERT_TRUE(browser().hasMore());
    QTest::mouseClick(table()->viewport(), Qt::LeftButton, {}, rowPoint("f0010.txt"));
    ASSERT_EQ(table()->currentIndex().data().toString(), "f0010.txt");
    // The next page arrives (as scrolling to the end asks for it): Down goes on from the clicked row.
    browser().loadPage(false);
    ASSERT_TRUE(keysWaitUntil([&] { return !browser().isLoading() && table()->model()->rowCount() == 1005; }));
    QTest::keyClick(table()->viewport(), Qt::Key_Down);
    EXPECT_EQ(table()->currentIndex().data().toString(), "f0011.txt");
    EXPECT_EQ(pane()->selection().size(), 1);
    EXPECT_EQ(BrowserSelection::selectedFiles(browser(), pane()->selection()).value(0).fileName, "f0011.txt");

    // Names descending: the same file stays current, and Down goes to the one before it by name.
    QHeaderView* header = table()->horizontalHeader();
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(BrowserColumn::name) + 10, header->height() / 2));
    ASSERT_EQ(table()->model()->index(0, 0).data().toString(), "f1004.txt");
    EXPECT_EQ(table()->currentIndex().data().toString(), "f0011.txt");
    QTest::keyClick(table()->viewport(), Qt::Key_Down);
    EXPECT_EQ(table()->currentIndex().data().toString(), "f0010.txt");
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(BrowserColumn::name) + 10, header->height() / 2));
}

// The next page goes in among the rows shown, by name after them, by size among them: the selected files, the
// current row and the start of a Shift range all stay on their files, and the table is never emptied on the way.
TEST_F(BrowserPane, APageArrivingKeepsTheSelectionAndTheShiftRangeOnTheirFiles)
{
    std::vector<std::string> names;
    std::map<std::string, std::string> bodies;
    for (int i = 0; i < 1005; ++i) {
        names.push_back(fmt::format("f{:04}.txt", i));
        bodies[names.back()] = std::string(static_cast<size_t>(i % 7 + 1), 'x');
    }
    ASSERT_NO_FATAL_FAILURE(openBucket(names, "allPrivate", bodies));
    QHeaderView* header = table()->horizontalHeader();
    for (const int column : {int(BrowserColumn::name), int(BrowserColumn::size)}) {
        SCOPED_TRACE(column);
        if (column == BrowserColumn::size) {
            QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                              QPoint(header->sectionViewportPosition(BrowserColumn::size) + 10, header->height() / 2));
            toolbarAction("refresh")->trigger();
            ASSERT_TRUE(settled());
        }
        ASSERT_EQ(table()->model()->rowCount(), 1000);
        // Three rows from the 150th, then the page: by size one of its files sorts before them.
        table()->scrollTo(table()->model()->index(150, 0));
        const QStringList before = shownNames();
        QTest::mouseClick(table()->viewport(), Qt::LeftButton, {}, rowPoint(before[150]));
        QTest::keyClick(table()->viewport(), Qt::Key_Down, Qt::ShiftModifier);
        QTest::keyClick(table()->viewport(), Qt::Key_Down, Qt::ShiftModifier);
        ASSERT_EQ(pane()->selection().size(), 3);
        QSignalSpy emptied(table()->model(), &QAbstractItemModel::modelReset);

        browser().loadPage(false);
        ASSERT_TRUE(keysWaitUntil([&] { return !browser().isLoading() && table()->model()->rowCount() == 1005; }));
        EXPECT_EQ(emptied.count(), 0);
        const QStringList after = shownNames();
        EXPECT_EQ(after.indexOf("f1001.txt") < after.indexOf(before[150]), column == BrowserColumn::size);
        QStringList selected;
        for (const auto& row : BrowserSelection::selectedRows(browser(), pane()->selection()))
            selected << q(row.fileName);
        EXPECT_EQ(selected, (QStringList{before[150], before[151], before[152]}));
        EXPECT_EQ(table()->currentIndex().data().toString(), before[152]);

        // Shift+click goes from the first clicked file: the rows between it and the clicked one, in today's order.
        const int start = static_cast<int>(after.indexOf(before[150]));
        QTest::mouseClick(table()->viewport(), Qt::LeftButton, Qt::ShiftModifier, rowPoint(after[start + 4]));
        selected.clear();
        for (const QModelIndex& index : table()->selectionModel()->selectedRows())
            selected << index.data().toString();
        selected.sort();
        QStringList expected = after.mid(start, 5);
        expected.sort();
        EXPECT_EQ(selected, expected);
    }
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(BrowserColumn::name) + 10, header->height() / 2));
}

TEST_F(BrowserPane, ARightPressOnAnUnselectedRowLeavesTheSelectionAlone)
{
    ASSERT_NO_FATAL_FAILURE(openBucket({"a.txt", "b.txt", "c.txt"}));
    select({"a.txt", "b.txt"});
    const QSet<QString> chosen = pane()->selection();
    ASSERT_EQ(chosen.size(), 2);
    const QPoint onC = rowPoint("c.txt");
    QTest::mouseClick(table()->viewport(), Qt::RightButton, {}, onC);
    EXPECT_EQ(pane()->selection(), chosen);
    // The menu there concerns the pressed row alone.
    const BrowserSelection::RowSet menuRows = table()->menuRows(onC);
    ASSERT_EQ(menuRows.size(browser()), 1);
    EXPECT_EQ(BrowserSelection::selectedFiles(browser(), menuRows).value(0).fileName, "c.txt");
    // On a selected row it concerns the whole selection.
    EXPECT_EQ(table()->menuRows(rowPoint("a.txt")).ids(browser()), chosen);
}

TEST_F(BrowserPane, DeletesOneFileAfterConfirmingAndSendsTwoToTheBulkSheet)
{
    ASSERT_NO_FATAL_FAILURE(openBucket({"<b>keep.txt", "one.txt", "two.txt"}));
    select({"<b>keep.txt"});
    toolbarAction("delete")->trigger();
    QMessageBox* box = pane()->deleteConfirmation();
    ASSERT_TRUE(box);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
    EXPECT_EQ(box->text(), "Delete every version?");
    // The name is shown as it is, never read as markup.
    EXPECT_TRUE(box->informativeText().startsWith("Permanently deletes every version of <b>keep.txt,"));
    for (auto* label : box->findChildren<QLabel*>())
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
    save(box, "browser-delete-confirmation.png");
    for (auto* button : box->buttons())
        if (button->text() == "Cancel")
            button->click();
    ASSERT_TRUE(keysWaitUntil([&] { return !pane()->deleteConfirmation(); }));
    EXPECT_EQ(shownNames(), (QStringList{"<b>keep.txt", "one.txt", "two.txt"}));

    select({"one.txt"});
    toolbarAction("delete")->trigger();
    box = pane()->deleteConfirmation();
    ASSERT_TRUE(box);
    QAbstractButton* confirm = box->findChild<QPushButton*>(QStringLiteral("confirmDelete"));
    ASSERT_TRUE(confirm);
    EXPECT_EQ(confirm->text(), "Delete All Versions");
    confirm->click();
    ASSERT_TRUE(keysWaitUntil([&] { return shownNames() == QStringList{"<b>keep.txt", "two.txt"}; }));

    select({"<b>keep.txt", "two.txt"});
    toolbarAction("delete")->trigger();
    auto* sheet = qobject_cast<BulkDeleteSheet*>(pane()->sheet());
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->scope().names, (QSet<QString>{"<b>keep.txt", "two.txt"}));
    sheet->reject();
}

TEST_F(BrowserPane, ADropOfTwoFilesAndAFolderQueuesThreeUploadsAsCopies)
{
    ASSERT_NO_FATAL_FAILURE(openBucket({"old.txt"}));
    QTemporaryDir local;
    for (const char* name : {"a.txt", "b.txt", "dir/c.txt"}) {
        QDir(local.path()).mkpath(QFileInfo(local.filePath(name)).path());
        QFile file(local.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(name);
    }
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(local.filePath("a.txt")), QUrl::fromLocalFile(local.filePath("b.txt")),
                  QUrl::fromLocalFile(local.filePath("dir"))});
    const QPoint at = pane()->rect().center();
    // The file manager offers a move; only a copy is taken, so it never deletes what was dropped.
    QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, {});
    enter.setDropAction(Qt::MoveAction);
    QApplication::sendEvent(pane(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_EQ(enter.dropAction(), Qt::CopyAction);
    ASSERT_TRUE(pane()->dropInvitation()->isVisible());
    EXPECT_EQ(pane()->dropInvitation()->findChild<QLabel*>("dropLabel")->text(), "Drop to upload to the bucket root");
    save(world.window.get(), "browser-drop-invitation.png");

    const int before = world.queue.transfers().size();
    QDropEvent drop(QPointF(at), Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, {});
    drop.setDropAction(Qt::MoveAction);
    QApplication::sendEvent(pane(), &drop);
    EXPECT_TRUE(drop.isAccepted());
    EXPECT_EQ(drop.dropAction(), Qt::CopyAction);
    EXPECT_FALSE(pane()->dropInvitation()->isVisible());
    ASSERT_EQ(world.queue.transfers().size(), before + 3);
    EXPECT_TRUE(world.shell.context->showingTransfers());
    ASSERT_TRUE(transfersRunUntil([&] { return world.queue.activeTransfers().isEmpty(); }));
    save(world.window.get(), "browser-after-drop.png");
    // The window reloads the listing when the uploads end.
    ASSERT_TRUE(keysWaitUntil([&] { return shownNames() == QStringList{"dir", "a.txt", "b.txt", "old.txt"}; }));
}

TEST_F(BrowserPane, TheUploadPickerSaysUploadWhileAFolderIsSelected)
{
    ASSERT_NO_FATAL_FAILURE(openBucket({"old.txt"}));
    QTemporaryDir local;
    ASSERT_TRUE(QDir(local.path()).mkpath(QStringLiteral("photos")));
    QStringList seen;
    bool found = false;
    QTimer::singleShot(0, pane(), [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        found = true;
        QPushButton* accept = dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Open);
        dialog->setDirectory(local.path());
        seen << accept->text();
        dialog->selectFile(local.filePath(QStringLiteral("photos")));
        seen << accept->text();
        dialog->reject();
    });
    pane()->chooseUploads();
    ASSERT_TRUE(found);
    EXPECT_EQ(seen, (QStringList{"Upload", "Upload"}));
}

TEST_F(BrowserPane, DownloadAsksForAFolderOnce)
{
    ASSERT_NO_FATAL_FAILURE(openBucket({"one.txt", "two.txt"}));
    const int asks = world.folderAsks;
    select({"one.txt"});
    EXPECT_EQ(toolbarAction("download")->toolTip(), "Download one.txt");
    toolbarAction("download")->trigger();
    select({"two.txt"});
    toolbarAction("download")->trigger();
    EXPECT_EQ(world.folderAsks, asks + (asks == 0 ? 1 : 0));
    ASSERT_TRUE(transfersRunUntil([&] { return world.queue.activeTransfers().isEmpty(); }));
    EXPECT_TRUE(QFile::exists(QDir(world.downloads.path()).filePath("one.txt")));
    EXPECT_TRUE(QFile::exists(QDir(world.downloads.path()).filePath("two.txt")));
}

// The clipboard's items are made after Ctrl+C returns: they are still the rows selected then, whatever the pane
// shows by the time they are read.
TEST_F(BrowserPane, CopyHoldsTheRowsSelectedThenAfterThePaneMovesOn)
{
    ASSERT_NO_FATAL_FAILURE(
        openBucket({"a.txt", "b.txt", "c.txt", "sub/x.txt"}, "allPrivate", {{"a.txt", "1"}, {"c.txt", "333"}}));
    select({"c.txt", "a.txt"});
    table()->setFocus();
    QTest::keyClick(table(), Qt::Key_C, Qt::ControlModifier);
    pane()->openPrefix("sub/");
    ASSERT_TRUE(settled());
    select({"sub/x.txt"});

    const QMimeData* data = QApplication::clipboard()->mimeData();
    EXPECT_EQ(data->text(), "a.txt\nc.txt");
    const auto copied = B2Clipboard::read(data);
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->prefix, QString());
    EXPECT_EQ(B2Clipboard::fromJSON(data->data(B2Clipboard::mimeType)), copied);
    QStringList names;
    std::vector<std::int64_t> lengths;
    for (const auto& item : copied->items) {
        names << item.fileName;
        lengths.push_back(item.contentLength);
        EXPECT_TRUE(item.fileID.has_value());
    }
    EXPECT_EQ(names, (QStringList{"a.txt", "c.txt"}));
    EXPECT_EQ(lengths, (std::vector<std::int64_t>{1, 3}));
}

TEST_F(BrowserPane, CopyThenPasteElsewhereOpensThePasteSheet)
{
    ASSERT_NO_FATAL_FAILURE(openBucket({"a.txt", "b.txt", "sub/x.txt"}));
    const auto copied = copyRows({"a.txt", "b.txt"});
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->items.size(), 2u);
    EXPECT_EQ(QApplication::clipboard()->text(), "a.txt\nb.txt");
    EXPECT_EQ(keysEntries(*world.shell.log, "Copied 2 items from " + q(browser().bucket()->bucketName) +
                                                " to the clipboard").size(), 1);

    pane()->openPrefix("sub/");
    ASSERT_TRUE(settled());
    ASSERT_TRUE(toolbarAction("refresh"));
    table()->setFocus();
    QTest::keyClick(table(), Qt::Key_V, Qt::ControlModifier);
    auto* sheet = qobject_cast<CopyMoveSheet*>(pane()->sheet());
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->request().prefix, "sub/");
    EXPECT_EQ(sheet->request().verb, CopyMovePlan::Verb::copy);
    sheet->reject();
}

// A copy whose items are still being made is not on the clipboard yet: Paste waits for it without holding the
// window, then pastes exactly the rows copied. Many rows are made on a worker the same way.
TEST_F(BrowserPane, PasteWaitsForACopyStillBeingMadeWithoutHoldingTheWindow)
{
    std::vector<std::string> names;
    for (int i = 0; i < 1005; ++i)
        names.push_back(fmt::format("f{:04}.txt", i));
    names.push_back("sub/x.txt");
    ASSERT_NO_FATAL_FAILURE(openBucket(names));
    const auto copied = copyRows({"f0001.txt", "f0002.txt"});
    ASSERT_TRUE(copied);
    ASSERT_EQ(copied->items.size(), 2u);

    // The same rows again, made on a worker held by the test (let go after a while should Paste wait for it).
    QApplication::clipboard()->setText(QStringLiteral("before"));
    HeldCopy held;
    ASSERT_NO_FATAL_FAILURE(pasteInSubWhileHeld(held, *copied));
    EXPECT_EQ(pane()->sheet(), nullptr);
    EXPECT_EQ(QApplication::clipboard()->text(), "before");
    held.open();
    ASSERT_TRUE(keysWaitUntil([&] { return qobject_cast<CopyMoveSheet*>(pane()->sheet()) != nullptr; }));
    auto* sheet = qobject_cast<CopyMoveSheet*>(pane()->sheet());
    EXPECT_EQ(sheet->request().clipboard, *copied);
    EXPECT_EQ(sheet->request().prefix, "sub/");
    sheet->reject();
    ASSERT_TRUE(keysWaitUntil([&] { return pane()->sheet() == nullptr; }));

    // Every row of the folder: copied on a worker, and a paste right after it gets all of them, in order.
    pane()->openPrefix(QString());
    ASSERT_TRUE(settled());
    while (browser().hasMore()) {
        browser().loadPage(false);
        ASSERT_TRUE(settled());
    }
    table()->setFocus();
    QTest::keyClick(table(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(table(), Qt::Key_C, Qt::ControlModifier);
    pane()->openPrefix("sub/");
    ASSERT_TRUE(settled());
    pane()->paste(CopyMovePlan::Verb::copy);
    ASSERT_TRUE(keysWaitUntil([&] { return qobject_cast<CopyMoveSheet*>(pane()->sheet()) != nullptr; }));
    sheet = qobject_cast<CopyMoveSheet*>(pane()->sheet());
    QStringList pasted;
    for (const auto& item : sheet->request().clipboard.items)
        pasted << item.fileName;
    QStringList expected;
    for (int i = 0; i < 1005; ++i)
        expected << q(fmt::format("f{:04}.txt", i));
    expected << "sub/";
    EXPECT_EQ(pasted, expected);
    EXPECT_EQ(QApplication::clipboard()->text(), expected.join('\n'));
    sheet->reject();
}

// A Paste waiting for a copy opens its sheet on a turn of the event loop after the one in which the copy lands: a
// large copy takes that turn to land and the sheet another to plan, and together they would hold the window.
TEST_F(BrowserPane, APasteWaitingForACopyOpensItsSheetOnATurnAfterTheCopyLands)
{
    ASSERT_NO_FATAL_FAILURE(openBucket({"a.txt", "b.txt", "sub/x.txt"}));
    const auto copied = copyRows({"a.txt", "b.txt"});
    ASSERT_TRUE(copied);
    HeldCopy held;
    ASSERT_NO_FATAL_FAILURE(pasteInSubWhileHeld(held, *copied));
    ASSERT_EQ(pane()->sheet(), nullptr);

    // Whether a sheet is open once the turn in which the copy landed is over.
    std::optional<bool> sheetAfterTheLandingTurn;
    QObject watch;
    QObject::connect(QApplication::clipboard(), &QClipboard::dataChanged, &watch, [&] {
        if (sheetAfterTheLandingTurn || B2Clipboard::read(QApplication::clipboard()->mimeData()) != copied)
            return;
        QMetaObject::invokeMethod(
            &watch, [&] { sheetAfterTheLandingTurn = pane()->sheet() != nullptr; }, Qt::QueuedConnection);
    });
    held.open();
    ASSERT_TRUE(keysWaitUntil([&] { return qobject_cast<CopyMoveSheet*>(pane()->sheet()) != nullptr; }));
    ASSERT_TRUE(sheetAfterTheLandingTurn.has_value());
    EXPECT_FALSE(*sheetAfterTheLandingTurn);
    auto* sheet = qobject_cast<CopyMoveSheet*>(pane()->sheet());
    EXPECT_EQ(sheet->request().clipboard, *copied);
    EXPECT_EQ(sheet->request().prefix, "sub/");
    sheet->reject();
}

// While a copy is still being made, the newest Paste is the one the user is waiting for: asked again in another
// folder, with the other verb, it goes there and does that.
TEST_F(BrowserPane, APasteAskedAgainWhileACopyIsBeingMadeGoesWhereItWasLastAsked)
{
    ASSERT_NO_FATAL_FAILURE(openBucket({"a.txt", "sub/x.txt", "two/y.txt"}));
    const auto first = copyRows({"a.txt"});
    ASSERT_TRUE(first);
    {
        HeldCopy held;
        ASSERT_NO_FATAL_FAILURE(pasteInSubWhileHeld(held, *first));
        pane()->openPrefix("two/");
        ASSERT_TRUE(settled());
        pane()->paste(CopyMovePlan::Verb::move);
        EXPECT_EQ(pane()->sheet(), nullptr);
        held.open();
        ASSERT_TRUE(keysWaitUntil([&] { return qobject_cast<CopyMoveSheet*>(pane()->sheet()) != nullptr; }));
        auto* sheet = qobject_cast<CopyMoveSheet*>(pane()->sheet());
        EXPECT_EQ(sheet->request().prefix, "two/");
        EXPECT_EQ(sheet->request().verb, CopyMovePlan::Verb::move);
        EXPECT_EQ(sheet->request().clipboard, *first);
        sheet->reject();
    }
}

// A Paste waiting for a copy pastes into the folder it was asked in, though the pane has moved on to another folder
// or another bucket by the time the copy is there.
TEST_F(BrowserPane, APasteWaitingForACopyPastesWhereItWasAskedAfterThePaneMovedOn)
{
    struct Case {
        const char* what;
        bool otherBucket;
    };
    const Case cases[] = {{"another folder", false}, {"another bucket", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(openBucket({"a.txt", "sub/x.txt", "two/y.txt"}));
        const std::string asked = bucketID;
        std::string other;
        if (c.otherBucket) {
            other = world.shell.emulator.createBucket(world.master.accountID, "pane-other-" + asked, "allPrivate");
            bool listed = false;
            root.reloadBuckets([&] { listed = true; });
            ASSERT_TRUE(keysWaitUntil([&] { return listed; }));
        }
        const auto copied = copyRows({"a.txt"});
        ASSERT_TRUE(copied);
        HeldCopy held;
        ASSERT_NO_FATAL_FAILURE(pasteInSubWhileHeld(held, *copied));
        ASSERT_EQ(pane()->sheet(), nullptr);
        if (c.otherBucket) {
            root.setSelection(SidebarItem::bucket(q(other)));
            ASSERT_TRUE(keysWaitUntil([&] {
                return browser().bucket() && browser().bucket()->bucketID == other && !browser().isLoading();
            }));
        } else {
            pane()->openPrefix("two/");
            ASSERT_TRUE(settled());
        }
        held.open();
        ASSERT_TRUE(keysWaitUntil([&] { return qobject_cast<CopyMoveSheet*>(pane()->sheet()) != nullptr; }, 5000));
        auto* sheet = qobject_cast<CopyMoveSheet*>(pane()->sheet());
        EXPECT_EQ(sheet->request().bucket.bucketID, asked);
        EXPECT_EQ(sheet->request().prefix, "sub/");
        EXPECT_EQ(sheet->request().clipboard, *copied);
        ASSERT_TRUE(keysWaitUntil([&] { return sheet->startButton() && sheet->startButton()->isEnabled(); }));
        sheet->startButton()->click();
        auto namesInSub = [&] {
            QStringList names;
            for (const auto& file : masterClient()->listFileNames(asked, std::nullopt, 100, "sub/", std::nullopt).files)
                names << q(file.fileName);
            return names;
        };
        ASSERT_TRUE(keysWaitUntil([&] { return sheet->runner().phase() == CopyMoveRunner::Phase::finished; }));
        EXPECT_EQ(namesInSub(), (QStringList{"sub/a.txt", "sub/x.txt"}));
        sheet->doneButton()->click();
        ASSERT_TRUE(keysWaitUntil([&] { return pane()->sheet() == nullptr; }));

        // Back in the folder it landed in, the pane shows the paste: the listing it had cached went with it.
        if (c.otherBucket) {
            root.setSelection(SidebarItem::bucket(q(asked)));
            ASSERT_TRUE(keysWaitUntil([&] {
                return browser().bucket() && browser().bucket()->bucketID == asked && !browser().isLoading();
            }));
        }
        pane()->openPrefix("sub/");
        ASSERT_TRUE(settled());
        EXPECT_EQ(shownNames(), (QStringList{"a.txt", "x.txt"}));
    }
}

// A move into another bucket: back in the folder it took the files from, the pane no longer shows them.
TEST_F(BrowserPane, AMoveLeavesNoStaleListingOfTheFolderItTookFrom)
{
    ASSERT_NO_FATAL_FAILURE(openBucket({"a.txt", "b.txt"}));
    const std::string from = bucketID;
    const std::string to = world.shell.emulator.createBucket(world.master.accountID, "pane-to-" + from, "allPrivate");
    bool listed = false;
    root.reloadBuckets([&] { listed = true; });
    ASSERT_TRUE(keysWaitUntil([&] { return listed; }));
    ASSERT_TRUE(copyRows({"a.txt"}));

    root.setSelection(SidebarItem::bucket(q(to)));
    ASSERT_TRUE(keysWaitUntil([&] { return browser().bucket() && browser().bucket()->bucketID == to && !browser().isLoading(); }));
    pane()->paste(CopyMovePlan::Verb::move);
    auto* sheet = qobject_cast<CopyMoveSheet*>(pane()->sheet());
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(keysWaitUntil([&] { return sheet->startButton() && sheet->startButton()->isEnabled(); }));
    sheet->startButton()->click();
    ASSERT_TRUE(keysWaitUntil([&] { return sheet->runner().phase() == CopyMoveRunner::Phase::finished; }));
    sheet->doneButton()->click();
    ASSERT_TRUE(keysWaitUntil([&] { return pane()->sheet() == nullptr && !browser().isLoading(); }));
    EXPECT_EQ(shownNames(), QStringList{"a.txt"});

    root.setSelection(SidebarItem::bucket(q(from)));
    ASSERT_TRUE(keysWaitUntil([&] { return browser().bucket() && browser().bucket()->bucketID == from && !browser().isLoading(); }));
    EXPECT_EQ(shownNames(), QStringList{"b.txt"});
}

// A Paste waiting for a copy, when its pane goes (another section of the window): the user had not confirmed
// anything yet, so no sheet opens anywhere once the copy lands, nothing is pasted, and the log says so.
TEST_F(BrowserPane, APasteWaitingForACopyWhosePaneGoesSaysItWasNotMade)
{
    const SidebarItem::Kind sections[] = {SidebarItem::Kind::storage, SidebarItem::Kind::search};
    for (const SidebarItem::Kind section : sections) {
        SCOPED_TRACE(static_cast<int>(section));
        ASSERT_NO_FATAL_FAILURE(openBucket({"a.txt", "sub/x.txt"}));
        const std::string asked = bucketID;
        const QString line = "Could not paste into sub/ in " + q(browser().bucket()->bucketName) +
                             ": the browser was closed before the copied items were ready";
        const auto copied = copyRows({"a.txt"});
        ASSERT_TRUE(copied);
        HeldCopy held;
        ASSERT_NO_FATAL_FAILURE(pasteInSubWhileHeld(held, *copied));
        ASSERT_EQ(pane()->sheet(), nullptr);

        const QPointer<ObjectBrowserView> waiting = pane();
        root.setSelection(SidebarItem::section(section));
        ASSERT_TRUE(keysWaitUntil([&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // the pane replaced goes later
            return waiting.isNull();
        }));
        const auto entries = keysEntries(*world.shell.log, line);
        ASSERT_EQ(entries.size(), 1);
        EXPECT_EQ(entries.front().level, nuvelo::B2LogLevel::error);
        EXPECT_EQ(entries.front().category, "bucket");

        held.open();
        ASSERT_TRUE(keysWaitUntil([&] { return B2Clipboard::read(QApplication::clipboard()->mimeData()) == copied; }));
        keysDrainEvents();
        for (QWidget* w : QApplication::topLevelWidgets())
            EXPECT_FALSE(qobject_cast<CopyMoveSheet*>(w) && w->isVisible());
        EXPECT_EQ(keysEntries(*world.shell.log, line).size(), 1);
        QStringList inSub;
        for (const auto& file : masterClient()->listFileNames(asked, std::nullopt, 100, "sub/", std::nullopt).files)
            inSub << q(file.fileName);
        EXPECT_EQ(inSub, QStringList{"sub/x.txt"});
    }
}

// A Paste waiting for a copy that cannot be made once the copy is there says so, in the log.
TEST_F(BrowserPane, APasteWaitingForACopyThatCannotBeMadeSaysSo)
{
    struct Case {
        const char* what;
        std::function<void()> meanwhile;
        QString why;
    };
    const Case cases[] = {
        {"another sheet open",
         [&] { pane()->inspect(table()->browserModel()->entry(rowOf("x.txt"))); },
         "another sheet was open when the copied items were ready"},
        {"something else copied meanwhile", [] { QApplication::clipboard()->setText("copied meanwhile"); },
         "the clipboard no longer holds copied items"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(openBucket({"a.txt", "sub/x.txt"}));
        const auto copied = copyRows({"a.txt"});
        ASSERT_TRUE(copied);
        HeldCopy held;
        ASSERT_NO_FATAL_FAILURE(pasteInSubWhileHeld(held, *copied));
        ASSERT_EQ(pane()->sheet(), nullptr);
        c.meanwhile();
        QDialog* before = pane()->sheet();
        held.open();
        const QString line = "Could not paste into sub/ in " + q(browser().bucket()->bucketName) + ": " + c.why;
        ASSERT_TRUE(keysWaitUntil([&] { return !keysEntries(*world.shell.log, line).isEmpty(); }, 5000));
        const auto entries = keysEntries(*world.shell.log, line);
        ASSERT_EQ(entries.size(), 1);
        EXPECT_EQ(entries.front().level, nuvelo::B2LogLevel::error);
        EXPECT_EQ(entries.front().category, "bucket");
        EXPECT_EQ(pane()->sheet(), before);
        EXPECT_EQ(qobject_cast<CopyMoveSheet*>(pane()->sheet()), nullptr);
        if (before)
            before->reject();
        ASSERT_TRUE(keysWaitUntil([&] { return !pane()->sheet() || !pane()->sheet()->isVisible(); }));
    }
}

// Paste asked again once the copy has landed is made at once; the Paste that was waiting is that same one, and
// neither opens a second sheet nor says it could not be made.
TEST_F(BrowserPane, APasteAskedAgainOnceTheCopyHasLandedIsMadeOnce)
{
    ASSERT_NO_FATAL_FAILURE(openBucket({"a.txt", "sub/x.txt"}));
    const auto copied = copyRows({"a.txt"});
    ASSERT_TRUE(copied);
    HeldCopy held;
    ASSERT_NO_FATAL_FAILURE(pasteInSubWhileHeld(held, *copied));
    QObject watch;
    bool askedAgain = false;
    QObject::connect(QApplication::clipboard(), &QClipboard::dataChanged, &watch, [&] {
        if (askedAgain || B2Clipboard::read(QApplication::clipboard()->mimeData()) != copied)
            return;
        askedAgain = true;
        // On the turn after the landing, before the waiting Paste hears of it.
        QMetaObject::invokeMethod(
            &watch, [&] { pane()->paste(CopyMovePlan::Verb::move); }, Qt::QueuedConnection);
    });
    const auto refusedBefore = keysEntriesStartingWith(*world.shell.log, "Could not paste").size();
    held.open();
    ASSERT_TRUE(keysWaitUntil([&] { return qobject_cast<CopyMoveSheet*>(pane()->sheet()) != nullptr; }));
    auto* sheet = qobject_cast<CopyMoveSheet*>(pane()->sheet());
    keysDrainEvents();
    EXPECT_EQ(pane()->sheet(), sheet);
    EXPECT_EQ(sheet->request().verb, CopyMovePlan::Verb::move);
    EXPECT_EQ(keysEntriesStartingWith(*world.shell.log, "Could not paste").size(), refusedBefore);
    int sheets = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        sheets += qobject_cast<CopyMoveSheet*>(w) && w->isVisible();
    EXPECT_EQ(sheets, 1);
    sheet->reject();
}

// A newer copy begun once the one a Paste waits for has landed, before the Paste has heard of it: the Paste waits
// for the newer copy and pastes it.
TEST_F(BrowserPane, APasteWaitingForACopyWaitsForANewerCopyBegunAsItLands)
{
    ASSERT_NO_FATAL_FAILURE(openBucket({"a.txt", "b.txt", "sub/x.txt"}));
    const auto first = copyRows({"a.txt"});
    ASSERT_TRUE(first);
    const auto second = copyRows({"b.txt"});
    ASSERT_TRUE(second);
    HeldCopy held;
    HeldCopy newer;
    ASSERT_NO_FATAL_FAILURE(pasteInSubWhileHeld(held, *first));
    QObject watch;
    bool begun = false;
    QObject::connect(QApplication::clipboard(), &QClipboard::dataChanged, &watch, [&] {
        if (begun || B2Clipboard::read(QApplication::clipboard()->mimeData()) != first)
            return;
        begun = true;
        QMetaObject::invokeMethod(&watch, [&] { newer.start(*second); }, Qt::QueuedConnection);
    });
    held.open();
    ASSERT_TRUE(keysWaitUntil([&] { return begun && B2Clipboard::isPending(QApplication::clipboard()); }));
    keysDrainEvents();
    EXPECT_EQ(pane()->sheet(), nullptr);
    newer.open();
    ASSERT_TRUE(keysWaitUntil([&] { return qobject_cast<CopyMoveSheet*>(pane()->sheet()) != nullptr; }));
    auto* sheet = qobject_cast<CopyMoveSheet*>(pane()->sheet());
    EXPECT_EQ(sheet->request().clipboard, *second);
    EXPECT_EQ(sheet->request().prefix, "sub/");
    sheet->reject();
}

// A Paste waiting for a copy still being made, when a newer copy lands first: the newer copy is pasted.
TEST_F(BrowserPane, APasteWaitingForACopyPastesTheNewerCopyThatLandedFirst)
{
    ASSERT_NO_FATAL_FAILURE(openBucket({"a.txt", "b.txt"}));
    const auto first = copyRows({"a.txt"});
    ASSERT_TRUE(first);
    {
        HeldCopy held;
        held.start(*first);
        pane()->paste(CopyMovePlan::Verb::copy);
        EXPECT_EQ(pane()->sheet(), nullptr);
        const auto second = copyRows({"b.txt"});
        ASSERT_TRUE(second);
        ASSERT_EQ(second->items.size(), 1u);
        EXPECT_EQ(second->items.front().fileName, "b.txt");
        ASSERT_TRUE(keysWaitUntil([&] { return qobject_cast<CopyMoveSheet*>(pane()->sheet()) != nullptr; }));
        auto* sheet = qobject_cast<CopyMoveSheet*>(pane()->sheet());
        EXPECT_EQ(sheet->request().clipboard, *second);
        sheet->reject();
    }
}

TEST_F(BrowserPane, CopyLinkGivesALinkThatDownloadsTheFile)
{
    ASSERT_NO_FATAL_FAILURE(openBucket({"shared.txt"}));
    select({"shared.txt"});
    const auto commands = pane()->commands();
    ASSERT_EQ(commands.shareLinks.size(), 3u);
    commands.shareLinks.front().run();
    ASSERT_TRUE(keysWaitUntil([] { return QApplication::clipboard()->text().startsWith("http"); }));
    QNetworkAccessManager network;
    QNetworkReply* reply = network.get(QNetworkRequest(QUrl(QApplication::clipboard()->text())));
    ASSERT_TRUE(keysWaitUntil([&] { return reply->isFinished(); }));
    EXPECT_EQ(reply->readAll(), QByteArray("body of shared.txt"));
    reply->deleteLater();
}

TEST_F(BrowserPane, BannerNamesUnfinishedUploadsAndReviewOpensThem)
{
    ASSERT_NO_FATAL_FAILURE(openBucket({"a.txt"}));
    auto client = world.shell.services->makeClient(q(world.master.keyID), q(world.master.applicationKey));
    client->startLargeFile(bucketID, "big.iso", "b2/x-auto", {});
    bool loaded = false;
    root.unfinished().load(*browser().bucket(), root.store().session(), [&] { loaded = true; });
    ASSERT_TRUE(keysWaitUntil([&] { return loaded; }));
    EXPECT_EQ(pane()->banner()->shownText(), "This bucket is storing more than it shows: 1 unfinished upload.");
    ASSERT_TRUE(pane()->banner()->reviewButton()->isVisible());
    save(world.window.get(), "browser-banner.png");
    pane()->banner()->reviewButton()->click();
    EXPECT_TRUE(qobject_cast<UnfinishedUploadsView*>(pane()->sheet()));
}

TEST_F(BrowserPane, RightClicksOfferTheRowMenuOrTheEmptyAreaMenu)
{
    ASSERT_NO_FATAL_FAILURE(openBucket({"a.txt", "b.txt"}));
    select({"a.txt"});
    // A right click on an unselected row acts on that row and leaves the selection alone.
    EXPECT_EQ(table()->menuRows(rowPoint("b.txt")).ids(browser()), QSet<QString>{table()->browserModel()->idAt(rowOf("b.txt"))});
    QMenu* menu = table()->makeRowMenu(table()->menuRows(rowPoint("b.txt")));
    QStringList titles;
    for (QAction* a : menu->actions())
        if (!a->isSeparator())
            titles << a->text();
    EXPECT_EQ(titles, (QStringList{"Preview", "Get Info", "Download", "Copy Share Link", "Copy", "Paste",
                                   "Move Items Here", "Delete All Versions\u2026"}));
    menu->popup(table()->viewport()->mapToGlobal(rowPoint("b.txt")));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
    save(menu, "browser-row-menu.png");
    menu->close();
    EXPECT_EQ(table()->selectedIDs().size(), 1);

    const QPoint empty(40, table()->viewport()->height() - 10);
    QContextMenuEvent event(QContextMenuEvent::Mouse, empty, table()->viewport()->mapToGlobal(empty));
    QApplication::sendEvent(table()->viewport(), &event);
    QMenu* background = table()->viewport()->findChild<QMenu*>();
    ASSERT_TRUE(background);
    QStringList items;
    for (QAction* a : background->actions())
        items << (a->isSeparator() ? QStringLiteral("-") : a->text());
    EXPECT_EQ(items, (QStringList{"New Folder", "Paste", "Move Items Here", "-", "Refresh"}));
    background->close();
}

TEST_F(BrowserPane, SpacePreviewsTextAndAnImage)
{
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(QColor(40, 120, 200));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    ASSERT_NO_FATAL_FAILURE(openBucket({"notes.txt", "pic.png", "raw/x"}, "allPrivate",
                                       {{"notes.txt", "first line"}, {"pic.png", png.toStdString()}}));
    struct Case {
        QString row;
        QString content;
    };
    for (const Case& c : {Case{"notes.txt", "text"}, Case{"pic.png", "image"}}) {
        SCOPED_TRACE(c.row.toStdString());
        select({c.row});
        table()->setFocus();
        QTest::keyClick(table(), Qt::Key_Space);
        auto* sheet = qobject_cast<PreviewSheet*>(pane()->sheet());
        ASSERT_TRUE(sheet);
        ASSERT_TRUE(keysWaitUntil([&] { return sheet->content() && sheet->content()->objectName() == c.content; }));
        if (c.content == "image")
            save(sheet, "browser-preview-image.png");
        sheet->doneButton()->click();
        ASSERT_TRUE(keysWaitUntil([&] { return !pane()->sheet(); }));
    }
    // A folder row is handed over and ignored: nothing opens, yet the key counts as handled.
    select({"raw"});
    QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    QApplication::sendEvent(table(), &space);
    EXPECT_TRUE(space.isAccepted());
    EXPECT_FALSE(pane()->sheet());
}

TEST_F(BrowserPane, GetInfoSetsALegalHoldThatSpringsBackOnAFailure)
{
    ASSERT_NO_FATAL_FAILURE(openBucket({"held.pdf"}, "allPrivate", {}, true));
    select({"held.pdf"});
    toolbarAction("getInfo")->trigger();
    auto* inspector = qobject_cast<FileInspector*>(pane()->sheet());
    ASSERT_TRUE(inspector);
    ASSERT_TRUE(inspector->holdToggle());
    inspector->holdToggle()->click();
    ASSERT_TRUE(keysWaitUntil([&] { return !inspector->model()->isSaving(); }));
    EXPECT_TRUE(inspector->model()->holdIsOn());
    save(inspector, "browser-inspector-held.png");

    b2emu::Emulator::Fault refusal;
    refusal.status = 403;
    refusal.code = "access_denied";
    world.shell.emulator.injectFault("b2_update_file_legal_hold", refusal, 1);
    inspector->holdToggle()->click();
    ASSERT_TRUE(keysWaitUntil([&] { return !inspector->model()->isSaving(); }));
    EXPECT_TRUE(inspector->model()->holdIsOn());
    EXPECT_TRUE(inspector->holdToggle()->isChecked());
    EXPECT_TRUE(inspector->model()->holdError().has_value());
    inspector->doneButton()->click();
}

TEST_F(BrowserPane, AFinishedMoveClearsOnlyTheRecordItUsed)
{
    struct Case {
        const char* what;
        bool copiedElsewhereMeanwhile;
        bool stopOnceMoved; // Stop pressed while the source is looked at after the file has moved
        bool clipboardHoldsItems;
        QString text;
    };
    const Case cases[] = {
        {"the clipboard still holds the moved items", false, false, false, QString()},
        {"something else was copied during the move", true, false, false, "copied meanwhile"},
        {"Stop pressed after the last file moved", false, true, false, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(openBucket({"a.txt", "sub/keep.txt"}));
        select({"a.txt"});
        table()->setFocus();
        QTest::keyClick(table(), Qt::Key_C, Qt::ControlModifier);
        pane()->openPrefix("sub/");
        ASSERT_TRUE(settled());
        pane()->paste(CopyMovePlan::Verb::move);
        auto* sheet = qobject_cast<CopyMoveSheet*>(pane()->sheet());
        ASSERT_TRUE(sheet);
        ASSERT_TRUE(keysWaitUntil([&] { return sheet->startButton() && sheet->startButton()->isEnabled(); }));
        if (c.copiedElsewhereMeanwhile)
            QApplication::clipboard()->setText("copied meanwhile");
        b2emu::Emulator& emulator = world.shell.emulator;
        if (c.stopOnceMoved) {
            b2emu::Emulator::Fault held;
            held.status = 0;
            held.delayMs = 1500;
            emulator.injectFault("b2_list_file_versions", held);
        }
        sheet->startButton()->click();
        if (c.stopOnceMoved) {
            ASSERT_TRUE(keysWaitUntil([&] { return emulator.servingNow("b2_list_file_versions") == 1; }));
            EXPECT_EQ(sheet->runner().namesDone(), 1);
            sheet->stopButton()->click();
        }
        ASSERT_TRUE(keysWaitUntil([&] { return shownNames() == QStringList{"a.txt", "keep.txt"}; }));
        const QMimeData* data = QApplication::clipboard()->mimeData();
        EXPECT_EQ(data && B2Clipboard::isAvailable(data), c.clipboardHoldsItems);
        EXPECT_EQ(QApplication::clipboard()->text(), c.text);
        sheet->reject();
        EXPECT_TRUE(keysWaitUntil([&] { return emulator.servingNow("b2_list_file_versions") == 0; }));
    }
}

TEST_F(BrowserPane, TheSearchFieldSearchesTheBucketAndAnEmptiedFieldBringsTheListingBack)
{
    ASSERT_NO_FATAL_FAILURE(openBucket({"report.txt", "notes.txt", "a/report-2.txt"}));
    SearchModel& search = root.browserSearchModel();
    QLineEdit* field = pane()->searchField();
    ASSERT_TRUE(field->isEnabled());
    field->setFocus();
    QTest::keyClicks(field, QStringLiteral(" report "));
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(keysWaitUntil([&] { return search.phase().kind == SearchPhase::Kind::finished; }));
    EXPECT_TRUE(pane()->showsSearch());
    EXPECT_EQ(search.hits().size(), 2u);
    EXPECT_TRUE(pane()->searchBar()->isVisible());
    EXPECT_FALSE(pane()->table()->isVisible());

    // The hits show in the search pane's results table, without the Bucket column: every hit is in this bucket.
    auto* results = pane()->findChild<SearchResultsView*>();
    ASSERT_NE(results, nullptr);
    ASSERT_TRUE(results->isVisible());
    ASSERT_TRUE(keysWaitUntil([&] { return results->table()->model()->rowCount() == 2; }));
    EXPECT_EQ(results->table()->horizontalHeader()->sectionSize(SearchResultsTableModel::bucket), 0);
    save(pane(), QStringLiteral("browser-search.png"));
    // While results show, the pane publishes theirs.
    EXPECT_TRUE(pane()->paneCommands().has_value());

    // "Search Everything" hands the text over to the search pane, which searches every bucket for it.
    pane()->searchBar()->everything()->click();
    ASSERT_TRUE(keysWaitUntil([&] { return root.detail()->currentRoute() == DetailRoute::search; }));
    EXPECT_EQ(root.searchModel().scope(), SearchScope::allBuckets());
    ASSERT_EQ(root.searchModel().query().criteria.size(), 1u);
    EXPECT_EQ(root.searchModel().query().criteria.front().text, QStringLiteral("report"));
    ASSERT_TRUE(keysWaitUntil([&] { return !root.searchModel().isRunning() && root.searchModel().ranQuery(); }));

    root.setSelection(SidebarItem::bucket(q(bucketID)));
    ASSERT_TRUE(keysWaitUntil([&] { return pane() && !browser().isLoading(); }));
    field = pane()->searchField();
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    EXPECT_FALSE(pane()->showsSearch());
    EXPECT_TRUE(pane()->table()->isVisible());
    EXPECT_TRUE(pane()->paneCommands().has_value());
}

namespace {

// The text a button or menu item draws for `label`: Qt takes "&x" as the shortcut Alt+X and draws it as "x",
// and draws "&&" as "&".
QString drawnLabel(const QString& label)
{
    QString out;
    for (qsizetype i = 0; i < label.size(); ++i) {
        if (label[i] == u'&' && i + 1 < label.size())
            ++i;
        out += label[i];
    }
    return out;
}

} // namespace

// Whatever reads the listing again, the rows highlighted afterwards are the ones the commands, the keys and the
// confirmation act on: a selected file comes back highlighted with its row, and until its row is back nothing
// acts on it.
TEST_F(BrowserPane, TheHighlightedRowsAreWhatIsActedOnAfterEveryReload)
{
    std::vector<std::string> names{"a.txt", "b.txt", "c.txt"};
    for (int i = 0; i < 1100; ++i)
        names.push_back(fmt::format("f{:04}.txt", i));
    ASSERT_NO_FATAL_FAILURE(openBucket(names));
    auto clickRow = [&](const QString& name) {
        table()->scrollTo(table()->model()->index(rowOf(name), 0));
        QTest::mouseClick(table()->viewport(), Qt::LeftButton, {}, rowPoint(name));
    };
    auto loadSecondPage = [&] {
        ASSERT_TRUE(pane()->loadMoreButton()->isVisible());
        pane()->loadMoreButton()->click();
        ASSERT_TRUE(settled());
        ASSERT_EQ(table()->model()->rowCount(), static_cast<int>(browser().listed().size()));
    };
    // What Delete asks about, or "nothing" when it is not offered.
    auto deleteNames = [&]() -> QString {
        QAction* remove = toolbarAction("delete");
        if (!remove || !remove->isEnabled())
            return QStringLiteral("nothing");
        remove->trigger();
        QMessageBox* box = pane()->deleteConfirmation();
        if (!box)
            return QStringLiteral("no confirmation");
        const QString text = box->informativeText();
        for (auto* button : box->buttons())
            if (button->text() == "Cancel")
                button->click();
        keysWaitUntil([&] { return !pane()->deleteConfirmation(); });
        return text.section(QLatin1Char(','), 0, 0).section(QLatin1Char(' '), -1);
    };
    // What Return, or Download in the toolbar, queues for download, or "nothing".
    auto queued = [&](const std::function<void()>& press) -> QString {
        const auto before = world.queue.transfers().size();
        press();
        if (world.queue.transfers().size() == before)
            return QStringLiteral("nothing");
        return world.queue.transfers().last()->remoteName();
    };
    auto returnQueues = [&] {
        return queued([&] {
            table()->setFocus();
            QTest::keyClick(table(), Qt::Key_Return);
        });
    };
    auto downloadQueues = [&] {
        return queued([&] {
            if (QAction* download = toolbarAction("download"); download && download->isEnabled())
                download->trigger();
        });
    };

    struct Case {
        const char* what;
        QString row;
        std::function<void()> reload;
        bool onSecondPage = false;
    };
    const Case cases[] = {
        {"Refresh in the toolbar", "b.txt", [&] { toolbarAction("refresh")->trigger(); }},
        {"a file action on another row", "b.txt", [&] { deleteFromRowMenu("c.txt"); }},
        {"Refresh with the row on the second page", "f1050.txt", [&] { toolbarAction("refresh")->trigger(); }, true},
        // Complete by now, the folder comes back from the cache: the very rows shown, set again.
        {"the folder opened again", "b.txt", [&] { pane()->openPrefix(browser().prefix()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.onSecondPage) {
            ASSERT_NO_FATAL_FAILURE(loadSecondPage());
        }
        clickRow(c.row);
        ASSERT_EQ(highlighted(), QStringList{c.row});
        c.reload();
        ASSERT_TRUE(settled());
        if (c.onSecondPage) {
            // Until its page is back the row is neither shown, nor highlighted, nor acted on.
            ASSERT_LT(rowOf(c.row), 0);
            EXPECT_EQ(highlighted(), QStringList());
            EXPECT_EQ(deleteNames(), "nothing");
            EXPECT_EQ(returnQueues(), "nothing");
            EXPECT_EQ(downloadQueues(), "nothing");
            ASSERT_NO_FATAL_FAILURE(loadSecondPage());
        }
        EXPECT_EQ(highlighted(), QStringList{c.row});
        EXPECT_EQ(downloadQueues(), c.row);
        EXPECT_EQ(deleteNames(), c.row);
        EXPECT_EQ(returnQueues(), c.row);
    }
    // A new click replaces what was kept from before the reload.
    clickRow("a.txt");
    toolbarAction("refresh")->trigger();
    ASSERT_TRUE(settled());
    EXPECT_EQ(highlighted(), QStringList{"a.txt"});
    EXPECT_EQ(pane()->selection(), QSet<QString>{table()->browserModel()->idAt(rowOf("a.txt"))});
    ASSERT_TRUE(transfersRunUntil([&] { return world.queue.activeTransfers().isEmpty(); }));
}

// The keyboard goes on after a reload from where it was: Down from the current row, Shift from the start of the
// range, as if nothing had been reloaded.
TEST_F(BrowserPane, TheCurrentRowAndTheShiftAnchorComeBackAfterAReload)
{
    ASSERT_NO_FATAL_FAILURE(openBucket({"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "f.txt"}));
    auto key = [&](Qt::Key key, Qt::KeyboardModifiers modifiers = {}) {
        QTest::keyClick(table()->viewport(), key, modifiers);
    };
    auto refresh = [&] { toolbarAction("refresh")->trigger(); };
    struct Case {
        const char* what;
        QString clicked;
        std::function<void()> before;
        std::function<void()> reload;
        std::function<void()> after;
        QStringList selected;
        QString current;
    };
    const Case cases[] = {
        {"Down after Refresh", "c.txt", [] {}, refresh, [&] { key(Qt::Key_Down); }, {"d.txt"}, "d.txt"},
        {"Shift+Down after Refresh", "b.txt", [] {}, refresh, [&] { key(Qt::Key_Down, Qt::ShiftModifier); },
         {"b.txt", "c.txt"}, "c.txt"},
        {"a Shift range grown after Refresh", "b.txt", [&] { key(Qt::Key_Down, Qt::ShiftModifier); }, refresh,
         [&] { key(Qt::Key_Down, Qt::ShiftModifier); }, {"b.txt", "c.txt", "d.txt"}, "d.txt"},
        {"a Shift range turned back after Refresh", "c.txt",
         [&] {
             key(Qt::Key_Down, Qt::ShiftModifier);
             key(Qt::Key_Down, Qt::ShiftModifier);
         },
         refresh,
         [&] {
             for (int i = 0; i < 3; ++i)
                 key(Qt::Key_Up, Qt::ShiftModifier);
         },
         {"b.txt", "c.txt"}, "b.txt"},
        {"a Shift range grown after a file action on another row", "b.txt",
         [&] { key(Qt::Key_Down, Qt::ShiftModifier); }, [&] { deleteFromRowMenu("f.txt"); },
         [&] { key(Qt::Key_Down, Qt::ShiftModifier); }, {"b.txt", "c.txt", "d.txt"}, "d.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        table()->setFocus();
        QTest::mouseClick(table()->viewport(), Qt::LeftButton, {}, rowPoint(c.clicked));
        c.before();
        c.reload();
        ASSERT_TRUE(settled());
        c.after();
        EXPECT_EQ(highlighted(), c.selected);
        EXPECT_EQ(table()->currentIndex().data().toString(), c.current);
        QStringList acted;
        for (const auto& row : BrowserSelection::selectedRows(browser(), pane()->selection()))
            acted << q(row.fileName);
        acted.sort();
        EXPECT_EQ(acted, c.selected);
    }
}

// When the current row's file goes (deleted here, or elsewhere and then reloaded), the keyboard goes on from the
// row now in its place: the next one, or the last when it was the last; Shift from the start of the range.
TEST_F(BrowserPane, TheKeyboardGoesOnFromTheRowInPlaceOfAFileThatWent)
{
    const std::vector<std::string> six{"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "f.txt"};
    const std::vector<std::string> four{"a.txt", "b.txt", "c.txt", "d.txt"};
    enum class Gone { here, elsewhere };
    struct Case {
        const char* what;
        std::vector<std::string> files;
        QString clicked;
        int shiftDowns; // after the click, before the file goes
        QString gone;
        Gone how;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        QStringList selected;
        QString current;
        // The listing is the first the table shows after an empty one, as a new pane's first listing is.
        bool afterEmpty = false;
    };
    const Case cases[] = {
        {"Down after deleting the highlighted file", six, "c.txt", 0, "c.txt", Gone::here, Qt::Key_Down, {},
         {"e.txt"}, "e.txt"},
        {"Down after deleting the highlighted file, in the first listing after an empty one", six, "c.txt", 0,
         "c.txt", Gone::here, Qt::Key_Down, {}, {"e.txt"}, "e.txt", true},
        {"Down after another client deleted the highlighted file, in the first listing after an empty one", six,
         "c.txt", 0, "c.txt", Gone::elsewhere, Qt::Key_Down, {}, {"e.txt"}, "e.txt", true},
        {"Up after deleting the highlighted last file", six, "f.txt", 0, "f.txt", Gone::here, Qt::Key_Up, {},
         {"d.txt"}, "d.txt"},
        {"Down after another client deleted the highlighted file", six, "c.txt", 0, "c.txt", Gone::elsewhere,
         Qt::Key_Down, {}, {"e.txt"}, "e.txt"},
        {"Shift+Down after another client deleted the end of the range", six, "c.txt", 1, "d.txt", Gone::elsewhere,
         Qt::Key_Down, Qt::ShiftModifier, {"c.txt", "e.txt", "f.txt"}, "f.txt"},
        {"Shift+Down after another client deleted the end of the range, the last file", four, "c.txt", 1, "d.txt",
         Gone::elsewhere, Qt::Key_Down, Qt::ShiftModifier, {"c.txt"}, "c.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.afterEmpty) {
            ASSERT_NO_FATAL_FAILURE(openBucket({}));
            ASSERT_EQ(table()->model()->rowCount(), 0);
        }
        ASSERT_NO_FATAL_FAILURE(openBucket(c.files));
        table()->setFocus();
        QTest::mouseClick(table()->viewport(), Qt::LeftButton, {}, rowPoint(c.clicked));
        for (int i = 0; i < c.shiftDowns; ++i)
            QTest::keyClick(table()->viewport(), Qt::Key_Down, Qt::ShiftModifier);
        ASSERT_EQ(table()->currentIndex().data().toString(), c.gone);
        if (c.how == Gone::here) {
            ASSERT_NO_FATAL_FAILURE(deleteFromRowMenu(c.gone));
        } else {
            const auto& gone = table()->browserModel()->entry(rowOf(c.gone));
            ASSERT_TRUE(gone.fileID);
            masterClient()->deleteFileVersion(*gone.fileID, gone.fileName);
            toolbarAction("refresh")->trigger();
        }
        ASSERT_TRUE(settled());
        ASSERT_LT(rowOf(c.gone), 0);
        QTest::keyClick(table()->viewport(), c.key, c.modifiers);
        EXPECT_EQ(highlighted(), c.selected);
        EXPECT_EQ(table()->currentIndex().data().toString(), c.current);
        QStringList acted;
        for (const auto& row : BrowserSelection::selectedRows(browser(), pane()->selection()))
            acted << q(row.fileName);
        acted.sort();
        EXPECT_EQ(acted, c.selected);
    }
}

// In a folder of 2,500 files (three pages), a reload brings the current row's place back only with its page: until
// that row is listed (or the listing is whole) no row stands in for the file, the keys go on from the top, and a
// file still there is current again once its page arrives.
TEST_F(BrowserPane, TheCurrentRowWaitsForThePageThatHoldsItsPlace)
{
    std::vector<std::string> names;
    for (int i = 0; i < 2500; ++i)
        names.push_back(fmt::format("f{:05}.txt", i));
    // One folder for every case: the files a case deletes are not those of the later cases.
    ASSERT_NO_FATAL_FAILURE(openBucket(names));
    auto loadNextPage = [&] {
        ASSERT_TRUE(pane()->loadMoreButton()->isVisible());
        pane()->loadMoreButton()->click();
        ASSERT_TRUE(settled());
        ASSERT_EQ(table()->model()->rowCount(), static_cast<int>(browser().listed().size()));
    };
    auto current = [&] { return table()->currentIndex().data().toString(); };
    enum class Then { key, pagesArrive };
    struct Case {
        const char* what;
        QString clicked;
        bool deleted; // from the row menu; else Refresh with the file still there
        Then then;
        Qt::Key key;
        QString landed;       // for pagesArrive: the current row once the last page is in
        QStringList selected; // after the key (once the last page is in, for pagesArrive)
    };
    const Case cases[] = {
        {"Down after Refresh", "f02200.txt", false, Then::key, Qt::Key_Down, {}, {"f00000.txt"}},
        {"PageDown after Refresh", "f02200.txt", false, Then::key, Qt::Key_PageDown, {}, {"f00000.txt"}},
        {"the pages arriving after Refresh", "f02200.txt", false, Then::pagesArrive, Qt::Key_Down, "f02200.txt",
         {"f02201.txt"}},
        {"Down after deleting the file", "f02200.txt", true, Then::key, Qt::Key_Down, {}, {"f00000.txt"}},
        {"the pages arriving after deleting the file", "f02300.txt", true, Then::pagesArrive, Qt::Key_Down,
         "f02301.txt", {"f02302.txt"}},
        {"the pages arriving after deleting the last file", "f02499.txt", true, Then::pagesArrive, Qt::Key_Up,
         "f02498.txt", {"f02497.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        while (browser().hasMore())
            ASSERT_NO_FATAL_FAILURE(loadNextPage());
        table()->setFocus();
        table()->scrollTo(table()->model()->index(rowOf(c.clicked), 0));
        QTest::mouseClick(table()->viewport(), Qt::LeftButton, {}, rowPoint(c.clicked));
        ASSERT_EQ(current(), c.clicked);
        if (c.deleted) {
            ASSERT_NO_FATAL_FAILURE(deleteFromRowMenu(c.clicked));
        } else {
            toolbarAction("refresh")->trigger();
        }
        ASSERT_TRUE(settled());
        ASSERT_EQ(table()->model()->rowCount(), 1000);
        // Its place is on the third page: no row of the first two is current.
        EXPECT_EQ(current(), QString());
        if (c.then == Then::pagesArrive) {
            ASSERT_NO_FATAL_FAILURE(loadNextPage());
            EXPECT_EQ(current(), QString());
            ASSERT_NO_FATAL_FAILURE(loadNextPage());
            ASSERT_FALSE(browser().hasMore());
            EXPECT_EQ(current(), c.landed);
            // A file still there is highlighted again with its row; a row standing in is only the current one.
            EXPECT_EQ(highlighted(), c.deleted ? QStringList() : QStringList{c.clicked});
        }
        QTest::keyClick(table()->viewport(), c.key);
        EXPECT_EQ(highlighted(), c.selected);
        EXPECT_EQ(current(), c.selected.value(0));
        QStringList acted;
        for (const auto& row : BrowserSelection::selectedRows(browser(), pane()->selection()))
            acted << q(row.fileName);
        EXPECT_EQ(acted, c.selected);
    }
}

// The Menu key sends the table a context menu event whose place Qt takes from the current row: the menu is the
// current row's (the selection's when that row is in it), shown at that row.
TEST_F(BrowserPane, TheMenuKeyOpensTheMenuOfTheCurrentRowAtThatRow)
{
    ASSERT_NO_FATAL_FAILURE(openBucket({"a.txt", "b.txt", "c.txt", "d.txt"}));
    struct Case {
        const char* what;
        QStringList clicked; // Ctrl+clicks in this order; the last is the current row
        QStringList copied;
    };
    const Case cases[] = {
        {"the first row", {"a.txt"}, {"a.txt"}},
        {"a row further down", {"d.txt"}, {"d.txt"}},
        {"two rows selected", {"b.txt", "d.txt"}, {"b.txt", "d.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        select(c.clicked);
        table()->setFocus();
        // As Qt builds it for the Menu key (QWidgetWindow): the focus widget's cursor rectangle, mapped from it.
        const QPoint at = table()->inputMethodQuery(Qt::ImCursorRectangle).toRect().center();
        QContextMenuEvent event(QContextMenuEvent::Keyboard, at, table()->mapToGlobal(at));
        QApplication::sendEvent(table(), &event);
        QMenu* menu = nullptr;
        for (QMenu* open : table()->findChildren<QMenu*>())
            if (open->isVisible())
                menu = open;
        ASSERT_TRUE(menu);
        const QRect current = table()->visualRect(table()->currentIndex());
        const int top = table()->viewport()->mapFromGlobal(menu->pos()).y();
        EXPECT_GE(top, current.top());
        EXPECT_LE(top, current.bottom() + 1);
        QAction* copy = nullptr;
        for (QAction* action : menu->actions())
            if (action->text().startsWith(QStringLiteral("Copy")) && !action->menu())
                copy = action;
        ASSERT_TRUE(copy);
        copy->trigger();
        menu->close();
        const auto copied = B2Clipboard::read(QApplication::clipboard()->mimeData());
        ASSERT_TRUE(copied);
        QStringList names;
        for (const auto& item : copied->items)
            names << item.fileName;
        EXPECT_EQ(names, c.copied);
    }
}

// A confirmation acts on the file it names, whatever the selection or the listing does while it is open.
TEST_F(BrowserPane, AConfirmationActsOnTheFileItNamedWhateverChangesUnderIt)
{
    ASSERT_NO_FATAL_FAILURE(openBucket({"a.txt", "b.txt", "c.txt"}));
    select({"b.txt"});
    toolbarAction("delete")->trigger();
    QMessageBox* box = pane()->deleteConfirmation();
    ASSERT_TRUE(box);
    EXPECT_TRUE(box->informativeText().startsWith("Permanently deletes every version of b.txt,"));
    // Underneath: another row is chosen and the listing is read again.
    select({"c.txt"});
    toolbarAction("refresh")->trigger();
    ASSERT_TRUE(settled());
    ASSERT_EQ(pane()->deleteConfirmation(), box);
    box->findChild<QPushButton*>(QStringLiteral("confirmDelete"))->click();
    ASSERT_TRUE(keysWaitUntil([&] { return !browser().isMutating() && rowOf("b.txt") < 0; }));
    QStringList stored;
    for (const auto& file : masterClient()->listFileVersions(bucketID, std::nullopt, std::nullopt, 100).files)
        stored << q(file.fileName);
    EXPECT_EQ(stored, (QStringList{"a.txt", "c.txt"}));
    EXPECT_EQ(shownNames(), (QStringList{"a.txt", "c.txt"}));
}

// In the browser's results, Search Again runs the search once more, and the Bucket commands stay in the menus.
TEST_F(BrowserPane, SearchAgainRunsTheBrowserSearchAgainAndTheBucketCommandsStay)
{
    ASSERT_NO_FATAL_FAILURE(openBucket({"report.txt", "notes.txt"}));
    SearchModel& search = root.browserSearchModel();
    QLineEdit* field = pane()->searchField();
    // Typed into, as a person types: the window active, the field focused.
    world.window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(world.window.get()));
    field->setFocus();
    ASSERT_TRUE(field->hasFocus());
    QTest::keyClicks(field, QStringLiteral("  report  "));
    QTest::keyClick(field, Qt::Key_Return);
    // The field shows what was searched for.
    EXPECT_EQ(field->text(), QStringLiteral("report"));
    ASSERT_TRUE(keysWaitUntil([&] { return search.phase().kind == SearchPhase::Kind::finished; }));
    ASSERT_EQ(search.hits().size(), 1u);

    const std::optional<PaneCommands> commands = pane()->paneCommands();
    ASSERT_TRUE(commands);
    EXPECT_EQ(commands->objectMenuTitle, QStringLiteral("Bucket"));
    ASSERT_TRUE(commands->cleanUp);
    EXPECT_TRUE(commands->cleanUp->isEnabled);
    ASSERT_TRUE(commands->find);
    EXPECT_TRUE(commands->find->isEnabled);

    world.shell.emulator.putFile(bucketID, "report-2.txt", "later");
    QAction* again = toolbarAction("refresh");
    ASSERT_TRUE(again);
    ASSERT_EQ(again->text(), QStringLiteral("Search Again"));
    ASSERT_TRUE(again->isEnabled());
    again->trigger();
    ASSERT_TRUE(keysWaitUntil([&] { return search.hits().size() == 2u && !search.isRunning(); }));
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    EXPECT_FALSE(pane()->showsSearch());
}

// An "&" in a folder's name is shown as it is on the path's links and the search scope, and is no Alt shortcut.
TEST_F(BrowserPane, AnAmpersandInAFolderNameIsShownAndIsNoShortcut)
{
    ASSERT_NO_FATAL_FAILURE(openBucket({"R&D/plans/x.txt", "top.txt"}));
    pane()->openPrefix(QStringLiteral("R&D/plans/"));
    ASSERT_TRUE(settled());
    QPushButton* link = nullptr;
    for (auto* button : pane()->statusRow()->findChildren<QPushButton*>())
        if (drawnLabel(button->text()).contains(u'D'))
            link = button;
    ASSERT_TRUE(link);
    EXPECT_EQ(drawnLabel(link->text()), QStringLiteral("R&D"));
    EXPECT_TRUE(QKeySequence::mnemonic(link->text()).isEmpty());
    // Alt+D in the window goes nowhere.
    QTest::keyClick(world.window.get(), Qt::Key_D, Qt::AltModifier);
    QCoreApplication::processEvents();
    EXPECT_EQ(browser().prefix(), QStringLiteral("R&D/plans/"));

    pane()->openPrefix(QStringLiteral("R&D/"));
    ASSERT_TRUE(settled());
    QLineEdit* field = pane()->searchField();
    field->setFocus();
    QTest::keyClicks(field, QStringLiteral("plans"));
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(keysWaitUntil([&] { return !root.browserSearchModel().isRunning() && pane()->showsSearch(); }));
    QToolButton* folder = pane()->searchBar()->folderScope();
    EXPECT_EQ(drawnLabel(folder->text()), QStringLiteral("R&D"));
    EXPECT_TRUE(QKeySequence::mnemonic(folder->text()).isEmpty());
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    EXPECT_FALSE(pane()->showsSearch());
}
