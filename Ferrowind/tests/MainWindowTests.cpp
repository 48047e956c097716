/*
 * Drives MainWindow and its RootView against a ShellWorld holding the emulator, settings, log and
 * stored keys. The tests check the title and menus, ending the event loop on quit, connecting with
 * the stored key, keyboard section switching, the pane toolbar and its rebuilds, quit questions,
 * retry after a key switch, sidebar rows updated in place, and created-key sheets. Tests that run
 * QCoreApplication::exec start a single-shot guard timer that exits with 42, so a stalled quit
 * fails instead of hanging. Local pane classes offer commands through PaneCommandsSource, and
 * QuitWorld wires an AppDelegate to a fixed transfer count and a scripted answer.
 */
#include "support/ShellTestSupport.h"

#include "AppDelegate.h"
#include "ConfirmedWork.h"
#include "CreatedKeyView.h"
#include "DetailRouter.h"
#include "KeySwitcherHeader.h"
#include "KeysView.h"
#include "MainWindow.h"
#include "Menus.h"
#include "NewKeyView.h"
#include "PaneCommands.h"
#include "RootView.h"
#include "Sidebar.h"
#include "StorageModel.h"
#include "Transfer.h"
#include "TransferQueue.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QToolBar>
#include <QTimer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

namespace {

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

// Each test gets its own ShellWorld, so accounts, settings and stored keys do not carry over
// between tests.
struct MainWindowTest : ::testing::Test {
    ShellWorld world;

    // Shows the window as the active one, once it has connected with the stored key.
    void showConnected(MainWindow& window)
    {
        // waitForSwitch runs the lambda and waits for the root view's key switch; showing the
        // window is what starts the connection.
        ASSERT_TRUE(waitForSwitch(*window.rootView(), [&] {
            window.show();
            window.activateWindow();
        }));
        // Tests go on to send Ctrl-number shortcuts, so the window must also be active.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    }
};

} // namespace

TEST_F(MainWindowTest, ShowsTitledWindowWithFileQuit)
{
    MainWindow window(world.appServices());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Ferrowind"));

    const auto menus = window.menuBar()->actions();
    ASSERT_FALSE(menus.isEmpty());
    // The '&' mnemonic marker is removed before the menu title is compared.
    EXPECT_EQ(menus.first()->text().remove(QLatin1Char('&')), QStringLiteral("File"));
    EXPECT_EQ(window.quitAction()->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));
}

TEST_F(MainWindowTest, QuitEndsTheEventLoop)
{
    MainWindow window(world.appServices());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    // If Quit did nothing, the guard would end the loop with a distinct code.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(42); });
    guard.start(10000);

    // The trigger is queued with a zero delay so it runs only after exec below has started the
    // loop it is meant to end.
    QTimer::singleShot(0, &window, [&window] { window.quitAction()->trigger(); });
    // 0 means Quit ended the loop; 42 would mean the guard fired.
    EXPECT_EQ(QCoreApplication::exec(), 0);
}

TEST_F(MainWindowTest, ConnectsWithTheStoredKeyListsBucketsAndSwitchesSectionsFromTheKeyboard)
{
    const auto master = world.emulator.createAccount();
    const std::string photosID = world.emulator.createBucket(master.accountID, "photos");
    // Made after "photos" but sorts before it, which is why it is the bucket selected below.
    world.emulator.createBucket(master.accountID, "archive", "allPublic");
    world.store(master, QStringLiteral("Studio key"));

    MainWindow window(world.appServices());
    RootView& root = *window.rootView();
    ASSERT_NO_FATAL_FAILURE(showConnected(window));

    ASSERT_TRUE(root.store().session());
    // Connecting saves the key it used as lastKeyID.
    EXPECT_EQ(world.settings->value("lastKeyID").toString(), q(master.keyID));
    const QStringList rows = root.sidebar()->list()->rowTexts();
    // The fixed section rows come first, then "Browse", then buckets ordered by name, not by
    // creation order.
    EXPECT_EQ(rows, (QStringList{"Search", "Buckets", "Storage", "Application Keys", "Migrations", "Replications",
                                 "Browse", "archive", "photos"}));
    // The first bucket by name is selected and shown.
    ASSERT_TRUE(root.selection().has_value());
    EXPECT_EQ(root.detail()->currentRoute(), DetailRoute::browser);
    EXPECT_EQ(window.windowTitle(), "archive");
    EXPECT_EQ(root.switcherHeader()->keyText(), "Studio key");

    // Ctrl+1 to Ctrl+5 map in order to the five section routes.
    const std::pair<Qt::Key, DetailRoute> sections[] = {{Qt::Key_1, DetailRoute::buckets},
                                                        {Qt::Key_2, DetailRoute::storage},
                                                        {Qt::Key_3, DetailRoute::keys},
                                                        {Qt::Key_4, DetailRoute::migrations},
                                                        {Qt::Key_5, DetailRoute::replications}};
    for (const auto& [key, route] : sections) {
        QTest::keyClick(&window, key, Qt::ControlModifier);
        EXPECT_EQ(root.detail()->currentRoute(), route) << int(key);
    }
    // The title follows the last section chosen.
    EXPECT_EQ(window.windowTitle(), "Replications");

    // Choosing a bucket row remembers it for this key.
    QListWidgetItem* photos = root.sidebar()->list()->rowFor(SidebarItem::bucket(q(photosID)));
    ASSERT_NE(photos, nullptr);
    root.sidebar()->list()->setCurrentItem(photos);
    EXPECT_EQ(root.detail()->currentRoute(), DetailRoute::browser);
    // The remembered bucket is stored under "lastBucket." plus the key ID and is polled for
    // instead of checked at once.
    ASSERT_TRUE(keysWaitUntil(
        [&] { return world.settings->value("lastBucket." + q(master.keyID)).toString() == q(photosID); }));
}

namespace {
// Hands the window whatever is in `commands` at the time it is asked, always asks for the toolbar,
// and always reports transfers as active.
class FilePane : public QWidget, public PaneCommandsSource {
public:
    std::optional<PaneCommands> paneCommands() const override { return commands; }
    bool showsPaneToolbar() const override { return true; }
    bool transfersActive() const override { return true; }
    using PaneCommandsSource::paneCommandsChanged;
    PaneCommands commands;
};

// Counts the actions added to a bar: each rebuild adds all of them again.
struct AddedActions : QObject {
    int count = 0;
    // Returns false so every event still reaches the toolbar; only ActionAdded events are counted.
    bool eventFilter(QObject*, QEvent* event) override
    {
        count += event->type() == QEvent::ActionAdded ? 1 : 0;
        return false;
    }
};
} // namespace

TEST_F(MainWindowTest, APaneThatAsksForTheToolbarGetsItAndTheMenusFollowIt)
{
    MainWindow window(world.appServices());
    EXPECT_FALSE(window.paneToolbar()->isVisibleTo(&window));

    FilePane pane;
    int uploads = 0;
    // A disabled upload whose tooltip gives the reason; the run lambda counts any call that
    // reaches it.
    pane.commands.upload =
        PaneCommand{"Upload…", false, QString("This key cannot upload: it lacks writeFiles"), std::nullopt, [&] { ++uploads; }};
    window.rootView()->commandsHost().setSource(&pane, &pane);
    EXPECT_TRUE(window.paneToolbar()->isVisibleTo(&window));
    QAction* upload = nullptr;
    for (QAction* a : window.paneToolbar()->actions())
        if (a->objectName() == "paneToolbar.upload")
            upload = a;
    ASSERT_NE(upload, nullptr);
    // The toolbar shows the title without its trailing ellipsis, while the File menu below keeps
    // "Upload…".
    EXPECT_EQ(upload->text(), "Upload");
    EXPECT_FALSE(upload->isEnabled());
    EXPECT_EQ(upload->toolTip(), "This key cannot upload: it lacks writeFiles");

    // Forces the menus to rebuild at once so the File menu can be checked here.
    window.menus()->rebuildNow();
    QAction* fileUpload = window.menus()->fileMenu()->findChild<QAction*>("file.upload");
    ASSERT_NE(fileUpload, nullptr);
    EXPECT_EQ(fileUpload->text(), "Upload…");
    EXPECT_FALSE(fileUpload->isEnabled());

    window.rootView()->commandsHost().clearSource();
    // With no source the toolbar is hidden again.
    EXPECT_FALSE(window.paneToolbar()->isVisibleTo(&window));
}

TEST_F(MainWindowTest, ManyChangesInOneTurnRebuildTheToolbarOnceWithTheLastCommands)
{
    MainWindow window(world.appServices());
    FilePane pane;
    pane.commands.upload = PaneCommand{"Upload 0", true, std::nullopt, std::nullopt, [] {}};
    window.rootView()->commandsHost().setSource(&pane, &pane);
    QToolBar* bar = window.paneToolbar();
    // perBuild is the action count of one build; it is the expected number of ActionAdded events
    // if exactly one rebuild follows.
    const int perBuild = int(bar->actions().size());
    ASSERT_GT(perBuild, 0);
    AddedActions added;
    // Installed after the first build, so only later additions are counted.
    bar->installEventFilter(&added);
    for (int i = 1; i <= 100; ++i) {
        pane.commands.upload->title = QStringLiteral("Upload %1").arg(i);
        // 100 notifications in one turn of the event loop, each with a new title.
        pane.paneCommandsChanged();
    }
    // The rebuild is deferred to the event loop; this lets it run once for all 100 changes.
    QCoreApplication::processEvents();
    EXPECT_EQ(added.count, perBuild);
    QAction* upload = nullptr;
    for (QAction* a : bar->actions())
        if (a->objectName() == "paneToolbar.upload")
            upload = a;
    ASSERT_NE(upload, nullptr);
    // The single rebuild used the last title, "Upload 100", not an earlier one.
    EXPECT_EQ(upload->text(), "Upload 100");
    bar->removeEventFilter(&added);
}

namespace {
// A pane that tells its window of every change of one transfer, and shows the transfers button lit while it is
// active.
class TransferPane : public FilePane {
public:
    explicit TransferPane(std::shared_ptr<Transfer> transfer) : m_transfer(std::move(transfer))
    {
        // Every change to the transfer, progress included, becomes a pane change notification that
        // the window has to weigh.
        QObject::connect(m_transfer.get(), &Transfer::changed, this, [this] { paneCommandsChanged(); });
    }
    // Overrides FilePane's fixed true so the lit state follows the transfer.
    bool transfersActive() const override { return m_transfer->isActive(); }

private:
    std::shared_ptr<Transfer> m_transfer;
};

// Returns the first toolbar action with that object name, or nullptr if there is none.
QAction* toolbarAction(QToolBar* bar, const QString& name)
{
    for (QAction* a : bar->actions())
        if (a->objectName() == name)
            return a;
    return nullptr;
}
} // namespace

TEST_F(MainWindowTest, TheToolbarIsRebuiltOnlyWhenWhatItShowsChangesAndRunsThePanesCurrentCommands)
{
    MainWindow window(world.appServices());
    auto transfer = Transfer::make(Transfer::Kind::download, QStringLiteral("big.bin"), 1'000'000);
    TransferPane pane(transfer);
    QStringList ran;
    pane.commands.upload = PaneCommand{"Upload…", true, std::nullopt, std::nullopt, [&] { ran << "first"; }};
    window.rootView()->commandsHost().setSource(&pane, &pane);
    QToolBar* bar = window.paneToolbar();
    // QPointer goes null if the action is deleted, so later checks can tell a rebuilt toolbar from
    // a kept one.
    const QPointer<QAction> lit = toolbarAction(bar, "paneToolbar.transfers");
    const QPointer<QAction> upload = toolbarAction(bar, "paneToolbar.upload");
    ASSERT_NE(lit, nullptr);
    ASSERT_NE(upload, nullptr);
    // The transfers action keeps its symbol name in data(); the ".fill" form is the lit one.
    EXPECT_EQ(lit->data().toString(), "arrow.up.arrow.down.square.fill");

    // The transfer starts and makes progress, and the pane's command is made afresh with the same look: the
    // toolbar shows the same, so its actions stay as they are, and they run the command the pane offers now.
    transfer->setState(Transfer::State::running);
    // Twenty progress updates, from 10,000 up to 200,000 bytes, each reaching the pane's change
    // connection.
    for (int i = 1; i <= 20; ++i)
        transfer->setBytesTransferred(i * 10'000);
    // Only the run lambda changes, so the toolbar looks the same as before.
    pane.commands.upload->run = [&] { ran << "second"; };
    pane.paneCommandsChanged();
    QCoreApplication::processEvents();
    // Both original actions are still in place, so no rebuild happened despite all those
    // notifications.
    EXPECT_TRUE(window.paneToolbar()->actions().contains(lit.data()));
    EXPECT_TRUE(window.paneToolbar()->actions().contains(upload.data()));
    ASSERT_TRUE(upload);
    upload->trigger();
    // Only "second" ran, so the kept action calls the pane's current command, not the one it was
    // built with.
    EXPECT_EQ(ran, QStringList{"second"});

    // It ends: the transfers button is no longer lit, so the toolbar is built again.
    transfer->setState(Transfer::State::finished);
    QCoreApplication::processEvents();
    QAction* unlit = toolbarAction(window.paneToolbar(), "paneToolbar.transfers");
    ASSERT_NE(unlit, nullptr);
    EXPECT_EQ(unlit->data().toString(), "arrow.up.arrow.down");
    // The old lit action was replaced, showing that a change in what the toolbar shows does
    // rebuild it.
    EXPECT_FALSE(window.paneToolbar()->actions().contains(lit.data()));
}

namespace {

// A stand-in for the transfer queue (one upload running) and for the person answering the quit question.
struct QuitWorld {
    AppDelegate delegate;
    int asked = 0;
    bool answer = true; // "Quit Anyway"

    explicit QuitWorld(AppServices& services)
    {
        // Reports one active upload, which the question below checks.
        delegate.setQueue([] { return AppDelegate::ActiveTransfers{1, 0}; });
        // Counts how often quitting asks, and answers with `answer`.
        delegate.setQuestion([this](QWidget*, AppDelegate::ActiveTransfers active) {
            ++asked;
            EXPECT_EQ(active.uploads, 1);
            return answer;
        });
        // The services keep a pointer to this delegate, so each QuitWorld is declared before the
        // window that uses it and is destroyed after it.
        services.delegate = &delegate;
        // Quit requests go through the delegate for the active window, so both starts below reach
        // the same question.
        services.quit = [this] { delegate.requestQuit(QApplication::activeWindow()); }; // as the application does
    }
};

} // namespace

TEST_F(MainWindowTest, QuittingWithATransferAsksOnceAndClosesTheActivityLogToo)
{
    // The same quit flow is checked when started from the menu and from closing the window.
    const std::pair<const char*, std::function<void(MainWindow&)>> starts[] = {
        {"File > Quit", [](MainWindow& window) { window.quitAction()->trigger(); }},
        {"closing the main window", [](MainWindow& window) { window.close(); }},
    };
    for (const auto& [how, start] : starts) {
        // Fresh services, delegate and window for each start, so `asked` counts from zero.
        AppServices services = world.appServices();
        QuitWorld quit(services);
        MainWindow window(services);
        window.show();
        QWidget activityLog; // stands for the Activity Log window
        activityLog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

        QTimer guard; // if the quit stalled, the guard ends the loop with a distinct code
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(42); });
        guard.start(10000);
        // The init-capture copies the std::function into the queued lambda, so it runs once exec
        // has started the loop.
        QTimer::singleShot(0, &window, [&window, start = start] { start(window); });
        EXPECT_EQ(QCoreApplication::exec(), 0) << how;
        // Exactly one question even when closing the window, so the close and the quit that
        // follows do not both ask.
        EXPECT_EQ(quit.asked, 1) << how;
        EXPECT_FALSE(window.isVisible()) << how;
        // Quitting also closed the other top-level window.
        EXPECT_FALSE(activityLog.isVisible()) << how;
    }
}

TEST_F(MainWindowTest, KeepWorkingLeavesEveryWindowOpenAndTheNextQuitAsksAgain)
{
    AppServices services = world.appServices();
    QuitWorld quit(services);
    quit.answer = false; // "Keep Working"
    MainWindow window(services);
    window.show();
    QWidget activityLog;
    activityLog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    window.close();
    // The test polls for the question, then drains events so that anything the answer queued has
    // run before visibility is checked.
    ASSERT_TRUE(keysWaitUntil([&] { return quit.asked == 1; }));
    keysDrainEvents();
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(activityLog.isVisible());
    // After Keep Working the delegate is not left quitting, so the next quit starts over.
    EXPECT_FALSE(quit.delegate.isQuitting());

    window.quitAction()->trigger();
    // The second attempt asks again instead of reusing the first answer.
    ASSERT_TRUE(keysWaitUntil([&] { return quit.asked == 2; }));
    EXPECT_TRUE(window.isVisible());
}

TEST_F(MainWindowTest, RetryAfterAKeySwitchRunsUnderTheKeyTheUploadWasQueuedWith)
{
    const auto first = world.emulator.createAccount();
    nuvelo::B2Bucket bucket;
    bucket.bucketName = "retried";
    // The bucket belongs to the first account, which is what lets the retry below show which key
    // it used.
    bucket.bucketID = world.emulator.createBucket(first.accountID, bucket.bucketName);
    const auto second = world.emulator.createAccount();
    world.store(first, QStringLiteral("First"));
    const StoredKey secondKey = world.store(second, QStringLiteral("Second"));
    // Makes the first key the one root.start connects with.
    world.settings->setValue("lastKeyID", q(first.keyID));
    TransferQueue queue(*world.settings, *world.log);
    RootView::Services services = world.rootServices();
    services.queue = &queue;
    RootView root(services);
    ASSERT_TRUE(waitForSwitch(root, [&] { root.start(); }));
    ASSERT_TRUE(root.store().session());
    ASSERT_EQ(root.store().session()->accountID(), q(first.accountID));

    QFile source(world.dir.filePath(QStringLiteral("notes.txt")));
    ASSERT_TRUE(source.open(QIODevice::WriteOnly));
    source.write("hello");
    source.close();
    b2emu::Emulator::Fault refused;
    refused.status = 400;
    refused.code = "bad_request";
    // Uploads are answered with a 400 bad_request fault, so the queued upload fails.
    world.emulator.injectFault("b2_upload_file", refused);
    // The upload is queued with the first key's session.
    auto upload = queue.upload(source.fileName(), bucket, QString(), root.store().session());
    // Waits until the upload has ended and the queue has nothing running.
    ASSERT_TRUE(keysWaitUntil([&] { return !upload->isActive() && queue.running() == 0; }));
    ASSERT_EQ(upload->state().value, Transfer::State::failed);

    ASSERT_TRUE(waitForSwitch(root, [&] { root.switchToKey(secondKey); }));
    ASSERT_EQ(root.store().session()->accountID(), q(second.accountID));
    // The root view is now on the second key; the retry of the failed upload is checked to finish
    // after this switch.
    root.retryTransfer(upload.get());
    ASSERT_TRUE(keysWaitUntil([&] { return !upload->isActive() && queue.running() == 0; }));
    EXPECT_EQ(upload->state().value, Transfer::State::finished) << upload->state().message.toStdString();
}

// A storage scan records what it finds bucket by bucket; the sidebar changes those rows where they are, so the
// list scrolled down stays where it is and the row under the pointer stays the same bucket.
TEST_F(MainWindowTest, ABucketWarningChangesItsSidebarRowInPlace)
{
    const auto master = world.emulator.createAccount();
    std::string stale;
    // 40 buckets, bucket-100 to bucket-139, make the sidebar taller than its view; index 36
    // (bucket-136) is the one given old versions.
    for (int i = 0; i < 40; ++i) {
        const std::string id = world.emulator.createBucket(master.accountID, "bucket-" + std::to_string(100 + i));
        if (i == 36)
            stale = id;
    }
    world.emulator.putFile(stale, "report.txt", "first draft");
    // A second upload of the same name leaves one older version, which is what the scan reports
    // below.
    world.emulator.putFile(stale, "report.txt", "second");
    world.store(master, QStringLiteral("Studio key"));
    QWidget window; // closing it while the panes are still there, as the main window does
    // Parented to the window, so the view is deleted along with it.
    auto* view = new RootView(world.rootServices(), &window);
    RootView& root = *view;
    window.resize(1000, 600);
    view->resize(1000, 600);
    window.show();
    ASSERT_TRUE(waitForSwitch(root, [&] { root.start(); }));
    // The storage section is selected so its pane can scan.
    root.setSelection(SidebarItem::section(SidebarItem::Kind::storage));
    // The storage pane lists the buckets again as it opens.
    ASSERT_TRUE(keysWaitUntil([&] { return !root.buckets().isLoading() && root.storage().rows().size() == 40; }));

    SidebarList* list = root.sidebar()->list();
    QScrollBar* scroll = list->verticalScrollBar();
    // Without a scrollable list the scroll-position checks below would prove nothing.
    ASSERT_GT(scroll->maximum(), 0) << "the list must be taller than the sidebar";
    const QPoint pointer = list->viewport()->rect().center();
    // The list lays its rows out on a later turn of the event loop.
    ASSERT_TRUE(keysWaitUntil([&] {
        // The scroll is set again on each poll because the maximum is only final once the rows are
        // laid out.
        scroll->setValue(scroll->maximum());
        return list->itemAt(pointer) != nullptr;
    }));
    const int scrolled = scroll->value();
    QListWidgetItem* underPointer = list->itemAt(pointer);
    ASSERT_NE(underPointer, nullptr);
    const QString bucketUnderPointer = underPointer->text();
    QListWidgetItem* staleRow = list->rowFor(SidebarItem::bucket(q(stale)));
    ASSERT_NE(staleRow, nullptr);
    // Before the scan the row's tooltip shows the bucket's privacy.
    EXPECT_TRUE(staleRow->toolTip().startsWith("Private: ")) << staleRow->toolTip().toStdString();

    root.storage().scanAll();
    ASSERT_TRUE(keysWaitUntil([&] { return !root.storage().isScanningAll(); }));
    // All 40 buckets were scanned, so every bucket row may have been updated.
    ASSERT_EQ(root.storage().scannedCount(), 40);

    EXPECT_EQ(scroll->value(), scrolled);
    ASSERT_NE(list->itemAt(pointer), nullptr);
    EXPECT_EQ(list->itemAt(pointer)->text(), bucketUnderPointer);
    // The same item pointer means the row was changed in place, not removed and added again.
    EXPECT_EQ(list->itemAt(pointer), underPointer) << "the row was made again";
    staleRow = list->rowFor(SidebarItem::bucket(q(stale)));
    ASSERT_NE(staleRow, nullptr);
    EXPECT_TRUE(staleRow->toolTip().startsWith("1 old or hidden version holding ")) << staleRow->toolTip().toStdString();
    // The scan left the storage section selected.
    EXPECT_EQ(root.selection(), SidebarItem::section(SidebarItem::Kind::storage));
}

namespace {

// The created-key sheets on screen anywhere in the window, waiting up to `boundMs` for at least one.
QList<CreatedKeyView*> shownCreatedSheets(RootView& root, int boundMs)
{
    QList<CreatedKeyView*> found;
    // The list is rebuilt on each poll; on timeout it returns whatever was last found, possibly
    // empty, which is how callers with 300 ms check that none appears.
    keysWaitUntil([&] {
        found.clear();
        for (CreatedKeyView* sheet : root.findChildren<CreatedKeyView*>())
            if (sheet->isVisible())
                found << sheet;
        return !found.isEmpty();
    }, boundMs);
    return found;
}

void dismissCreatedSheet(CreatedKeyView* sheet)
{
    // The new key is not added to the app, and the acknowledgement box is ticked before Done is
    // clicked.
    sheet->addToFerrowind()->setChecked(false);
    sheet->acknowledgement()->setChecked(true);
    // Guarded because the sheet may be deleted once Done is clicked.
    QPointer<CreatedKeyView> guard(sheet);
    sheet->doneButton()->click();
    keysWaitUntil([&] { return guard.isNull() || !guard->isVisible(); });
}

} // namespace

TEST_F(MainWindowTest, TheWindowShowsAKeyCreatedAfterItsPaneWentAndTheQuitQuestionNamesItUntilDismissed)
{
    const auto master = world.emulator.createAccount();
    world.store(master, QStringLiteral("Studio key"));
    MainWindow window(world.appServices());
    RootView& root = *window.rootView();
    ASSERT_NO_FATAL_FAILURE(showConnected(window));
    // ConfirmedWork::shared() is shared by the whole process, so counts are compared with this
    // baseline, not with zero.
    const int unshownBefore = ConfirmedWork::shared().running().unshownKeys;
    AppDelegate delegate;
    QStringList asked;
    // Records each quit message and always answers "don't quit".
    delegate.setQuestion([&](QWidget*, AppDelegate::ActiveWork active) {
        asked << AppDelegate::quitAlertMessage(active);
        return false;
    });

    // Ctrl+3 opens the keys section.
    QTest::keyClick(&window, Qt::Key_3, Qt::ControlModifier);
    auto* pane = qobject_cast<KeysView*>(root.detail()->currentPage());
    ASSERT_NE(pane, nullptr);
    ASSERT_TRUE(keysWaitUntil([&] { return pane->newAction()->isEnabled(); }));
    // Runs the pane's new-object command, which opens the new-key form inside the pane.
    pane->paneCommands()->newObject->run();
    auto* form = pane->findChild<NewKeyView*>();
    ASSERT_NE(form, nullptr);
    form->setName("laptop");
    b2emu::Emulator::Fault slow;
    slow.status = 0;
    slow.delayMs = 1500;
    // The 1500 ms delay on b2_create_key gives time to cancel and leave the section before the
    // emulator answers.
    world.emulator.injectFault("b2_create_key", slow);
    form->pressCreate();
    form->reject(); // Cancel: the create goes on
    QPointer<KeysView> paneGuard(pane);
    // Ctrl+1 switches to buckets, and the keys pane is then destroyed.
    QTest::keyClick(&window, Qt::Key_1, Qt::ControlModifier);
    ASSERT_TRUE(keysWaitUntil([&] { return paneGuard.isNull(); })); // the keys pane is gone

    // No keys pane is open: the window shows the secret itself as soon as B2 answers.
    const QList<CreatedKeyView*> sheets = shownCreatedSheets(root, 10000);
    // The window itself shows exactly one sheet for the new key.
    ASSERT_EQ(sheets.size(), 1);
    EXPECT_TRUE(sheets.front()->allText().startsWith("keyName: laptop\n"));
    EXPECT_EQ(root.detail()->currentRoute(), DetailRoute::buckets);
    // While that sheet is open the key counts as unshown.
    EXPECT_EQ(ConfirmedWork::shared().running().unshownKeys, unshownBefore + 1);
    EXPECT_FALSE(delegate.shouldTerminate(nullptr));
    // The quit question names the unshown key, and the "don't quit" answer makes shouldTerminate
    // return false.
    EXPECT_EQ(asked, QStringList{"Quit while a new application key has not been shown?"});

    dismissCreatedSheet(sheets.front());
    // Dismissing the sheet brings the count back to the baseline.
    EXPECT_EQ(ConfirmedWork::shared().running().unshownKeys, unshownBefore);
    EXPECT_TRUE(delegate.shouldTerminate(nullptr)); // nothing left to ask about
    // With nothing unshown, shouldTerminate returns true without asking again.
    EXPECT_EQ(asked.size(), 1);

    // Back in the keys section it is listed, and not shown again; a key made there shows in the pane alone.
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(&window, Qt::Key_3, Qt::ControlModifier);
    ASSERT_EQ(root.detail()->currentRoute(), DetailRoute::keys);
    pane = qobject_cast<KeysView*>(root.detail()->currentPage());
    ASSERT_NE(pane, nullptr);
    // Waits until the pane is ready and its table holds one row.
    ASSERT_TRUE(keysWaitUntil([&] { return pane->newAction()->isEnabled() && pane->tableModel()->rowCount() == 1; }));
    // The key already dismissed is not shown a second time.
    EXPECT_TRUE(shownCreatedSheets(root, 300).isEmpty());
    pane->paneCommands()->newObject->run();
    form = pane->findChild<NewKeyView*>();
    ASSERT_NE(form, nullptr);
    form->setName("desk");
    form->pressCreate();
    const QList<CreatedKeyView*> inPane = shownCreatedSheets(root, 10000);
    ASSERT_EQ(inPane.size(), 1);
    // With the keys pane open, the sheet belongs to the pane and not to the window.
    EXPECT_EQ(inPane.front()->parent(), pane);
    EXPECT_TRUE(inPane.front()->allText().startsWith("keyName: desk\n"));
    dismissCreatedSheet(inPane.front());
    keysDrainEvents();
    EXPECT_TRUE(shownCreatedSheets(root, 300).isEmpty());
    // After both sheets are dismissed the unshown count is back at the baseline.
    EXPECT_EQ(ConfirmedWork::shared().running().unshownKeys, unshownBefore);
}
