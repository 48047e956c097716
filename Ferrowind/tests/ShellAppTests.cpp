/*
 * Tests for the application delegate's quit confirmation, plus three smaller areas: the toolbar
 * label setting, the tool tip delay set at launch, and the sidebar's bucket rows. The wording
 * tests call the static quitAlertMessage and quitAlertDetail on counts of active work. The
 * behaviour tests give an AppDelegate a queue, a replication source or a question callback, then
 * call shouldTerminate or requestQuit. Emulator faults that delay a B2 call keep work in flight,
 * so the delegate sees it as running. ConfirmedWork::shared() is one registry for the whole
 * process, so every began must be matched by an ended.
 */
#include "ActivityLog.h"
#include "AppDelegate.h"
#include "BulkDeleteSheet.h"
#include "ConfirmedWork.h"
#include "CopyMoveSheet.h"
#include "CreatedKeyView.h"
#include "FeedbackModel.h"
#include "HelpPages.h"
#include "ReviewSheet.h"
#include "WindowStaging.h"

#include "support/BucketsTestSupport.h"

#include <QApplication>
#include "MainWindow.h"
#include "Sidebar.h"
#include "Settings.h"
#include "SheetKit.h"

#include "support/EmulatorSession.h"
#include "support/FeedbackTestSupport.h"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUuid>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

// Google Test looks for a PrintTo overload when it prints a value in a failure message; this one
// shows a QString as quoted UTF-8 text instead of raw bytes.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

TEST(QuitConfirmation, TitleCountsBothKindsOnlyWhenBothAreActive)
{
    // One row per case: the upload and download counts, the expected title, and how many detail
    // paragraphs should follow.
    struct Case {
        int uploads, downloads;
        const char* message;
        int paragraphs;
    };
    // With both kinds active the title adds them up, so 3 uploads and 1 download read as 4
    // transfers with two paragraphs. With one kind the title names it, singular or plural, and
    // there is one paragraph.
    const Case cases[] = {
        {3, 1, "Quit while 4 transfers are in progress?", 2},
        {0, 1, "Quit while 1 download is in progress?", 1},
        {0, 2, "Quit while 2 downloads are in progress?", 1},
        {1, 0, "Quit while 1 upload is in progress?", 1},
        {5, 0, "Quit while 5 uploads are in progress?", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AppDelegate::quitAlertMessage(c.uploads, c.downloads), c.message);
        EXPECT_EQ(AppDelegate::quitAlertDetail(c.uploads, c.downloads).size(), c.paragraphs);
    }
    // The upload paragraph comes first and the download paragraph second; the checks below rely on
    // that order.
    const QStringList both = AppDelegate::quitAlertDetail(3, 1);
    EXPECT_TRUE(both[0].startsWith("An interrupted upload leaves the parts already sent"));
    EXPECT_EQ(both[1], "Ferrowind stops the downloads and removes what had arrived of each file still on its way; a "
                       "file it would have replaced stays as it was. Files already downloaded stay in the download "
                       "folder; a folder download may leave empty folders for the files it had not reached.");
    // Resuming needs the upload's record, which a folder's files never get.
    EXPECT_TRUE(both[0].contains("resumed when the file was uploaded on its own rather than in a folder"));
}

// Quit while Backblaze holds a new bucket's creation: the question names a bucket being created, in its own words,
// and the bucket is made and logged once B2 answers.
TEST(QuitConfirmation, ABucketBeingCreatedIsAskedAboutInItsOwnWords)
{
    BucketsWorld world;
    b2emu::Emulator& emulator = BucketsWorld::emulator();
    ASSERT_TRUE(world.load(world.session(world.master)));
    const QString name = QStringLiteral("quit-made-") + QString::fromStdString(world.master.accountID).left(8);
    // Status 0 with a 400 ms delay holds b2_create_bucket in flight without failing it; the bucket
    // is still created once the delay ends.
    b2emu::Emulator::Fault held;
    held.status = 0;
    held.delayMs = 400;
    emulator.injectFault("b2_create_bucket", held);
    bool created = false;
    world.model->create(name, nuvelo::B2BucketType::allPrivate, false, [&] { created = true; });
    // Asking only once the emulator is serving exactly one create call makes sure the creation is
    // in flight when shouldTerminate runs.
    ASSERT_TRUE(keysWaitUntil([&] { return emulator.servingNow("b2_create_bucket") == 1; }));

    AppDelegate delegate;
    std::optional<AppDelegate::ActiveWork> asked;
    // The callback records the work it was shown and answers false, which stands for not quitting;
    // so shouldTerminate must return false.
    delegate.setQuestion([&](QWidget*, AppDelegate::ActiveWork active) {
        asked = active;
        return false;
    });
    EXPECT_FALSE(delegate.shouldTerminate(nullptr));
    ASSERT_TRUE(asked);
    // A bucket being created is counted apart from bucket settings changes, and it gets its own
    // title and paragraph.
    EXPECT_EQ(asked->bucketChanges, 0);
    EXPECT_EQ(AppDelegate::quitAlertMessage(*asked), "Quit while a bucket is being created?");
    EXPECT_EQ(AppDelegate::quitAlertDetail(*asked),
              QStringList{"Ferrowind waits for Backblaze to answer the new bucket it has asked for before it closes, "
                          "and logs whether it was created."});

    // After the held answer arrives, the bucket must exist at B2 and the log must hold a "Created
    // bucket" entry for it.
    ASSERT_TRUE(keysWaitUntil([&] { return created; }));
    bool atB2 = false;
    for (const auto& bucket : world.session(world.master)->client()->listBuckets())
        atB2 = atB2 || bucket.bucketName == name.toStdString();
    EXPECT_TRUE(atB2);
    EXPECT_TRUE(std::ranges::any_of(world.log->entries(), [&](const LogEntry& e) {
        return e.message == QStringLiteral("Created bucket ") + name;
    }));
    // With nothing left in flight, shouldTerminate returns true and never calls the question, so
    // asked stays empty.
    asked.reset();
    EXPECT_TRUE(delegate.shouldTerminate(nullptr));
    EXPECT_FALSE(asked);
}

TEST(QuitConfirmation, NothingActiveOrNoQueueQuitsWithoutAsking)
{
    // A delegate with no queue set, and one whose queue reports zero transfers, both quit without
    // asking.
    AppDelegate delegate;
    EXPECT_TRUE(delegate.shouldTerminate(nullptr));
    delegate.setQueue([] { return AppDelegate::ActiveTransfers{0, 0}; });
    EXPECT_TRUE(delegate.shouldTerminate(nullptr));
}

TEST(QuitConfirmation, ReplicationWorkUnderWayJoinsTheQuestion)
{
    using Work = AppDelegate::ActiveWork;
    struct Case {
        Work active;
        const char* message;
        QStringList paragraphStarts;
    };
    // Work fields are positional, and any left out are zero. When several kinds are active, one
    // kind wins the title by a fixed precedence: 2 file deletes, 1 file change and 2 unshown keys
    // read as "files are being deleted". Deletes and changes share a single paragraph, so that
    // case has two. Titles about replications and created buckets say "a" for one and the number
    // for more; the file cases give no count.
    const Case cases[] = {
        {Work{0, 0, 1, 0, 0}, "Quit while a replication is being set up?", {"A replication being set up has made"}},
        {Work{0, 0, 2, 0, 0}, "Quit while 2 replications are being set up?", {"A replication being set up has made"}},
        {Work{0, 0, 0, 1, 0}, "Quit while a replication is being removed?", {"Ferrowind finishes taking the replication"}},
        {Work{0, 0, 0, 0, 1}, "Quit while new versions of failed files are being made?",
         {"Ferrowind finishes the file in hand"}},
        {Work{0, 0, 0, 0, 0, 0, 0, 2}, "Quit while 2 buckets are being deleted?",
         {"Ferrowind stops once Backblaze has answered for what it is deleting now"}},
        {Work{0, 0, 0, 0, 0, 0, 0, 0, 1}, "Quit while files are being deleted?",
         {"Ferrowind stops after the files Backblaze is answering for"}},
        {Work{0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "Quit while files are being changed?",
         {"Ferrowind stops after the files Backblaze is answering for"}},
        {Work{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "Quit while bucket settings are being saved?",
         {"Ferrowind waits for Backblaze to answer the change"}},
        {Work{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, "Quit while 2 buckets are being created?",
         {"Ferrowind waits for Backblaze to answer the new bucket"}},
        {Work{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1}, "Quit while a bucket is being created?",
         {"Ferrowind waits for Backblaze to answer the new bucket", "Ferrowind waits for Backblaze to answer the change"}},
        {Work{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, "Quit while 2 buckets are being cleaned up?",
         {"Ferrowind stops the clean-up"}},
        {Work{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "Quit while files are being copied or moved?",
         {"Ferrowind finishes the files in hand and logs"}},
        {Work{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "Quit while a new application key has not been shown?",
         {"Backblaze shows a new key's secret only once."}},
        {Work{0, 0, 0, 0, 0, 0, 0, 0, 2, 1, 0, 0, 0, 2}, "Quit while files are being deleted?",
         {"Ferrowind stops after the files Backblaze is answering for", "Backblaze shows a new key's secret"}},
        {Work{0, 0, 0, 0, 0, 1, 0, 0}, "Quit while application keys are being changed?",
         {"Ferrowind finishes the key change"}},
        {Work{0, 0, 0, 0, 0, 0, 1, 0}, "Quit while key sync is being switched?", {"Ferrowind finishes switching"}},
        {Work{1, 0, 1, 0, 1}, "Quit while 1 upload is in progress?",
         {"An interrupted upload", "A replication being set up has made", "Ferrowind finishes the file in hand"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AppDelegate::quitAlertMessage(c.active), c.message);
        const QStringList paragraphs = AppDelegate::quitAlertDetail(c.active);
        // ASSERT ends the test here when the count is wrong, before the loop below reads past the
        // end of c.paragraphStarts.
        ASSERT_EQ(paragraphs.size(), c.paragraphStarts.size()) << c.message;
        for (qsizetype i = 0; i < paragraphs.size(); ++i)
            EXPECT_TRUE(paragraphs[i].startsWith(c.paragraphStarts[i])) << paragraphs[i].toStdString();
    }

    // With no transfer at all, the replication work the process runs is what asks.
    AppDelegate delegate;
    std::optional<Work> asked;
    delegate.setQuestion([&](QWidget*, Work active) {
        asked = active;
        return false;
    });
    // No queue is set, so at first only ConfirmedWork can make the delegate ask.
    EXPECT_TRUE(delegate.shouldTerminate(nullptr));
    EXPECT_FALSE(asked);
    auto& operations = ConfirmedWork::shared();
    // While a set-up is registered, shouldTerminate asks and is refused. Ending it before checking
    // shows that the callback ran during that call.
    operations.began(ConfirmedWork::Kind::setUp);
    EXPECT_FALSE(delegate.shouldTerminate(nullptr));
    operations.ended(ConfirmedWork::Kind::setUp);
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->replicationSetUps, 1);
    EXPECT_EQ(asked->uploads + asked->downloads, 0);
    EXPECT_TRUE(delegate.shouldTerminate(nullptr));

    // Confirmed work of every kind asks the same way.
    asked.reset();
    // A key change registered the same way is reported through keyChanges, which shows that other
    // ConfirmedWork kinds feed the question too.
    operations.began(ConfirmedWork::Kind::keyChange);
    EXPECT_FALSE(delegate.shouldTerminate(nullptr));
    operations.ended(ConfirmedWork::Kind::keyChange);
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->keyChanges, 1);
    EXPECT_TRUE(delegate.shouldTerminate(nullptr));
}

namespace {

// What the sheets of the confirmed-quit test work with: settings and a log, the feedback service, and an account
// at the emulator with a folder to delete and a file to paste.
struct SheetWorld {
    // Members are built in declaration order: settings uses dir, log uses settings, feedback uses
    // settings, log and transport, and bucketID and session use account. Moving a member above one
    // it uses would read it before it is built.
    QTemporaryDir dir;
    Settings settings{dir.filePath(QStringLiteral("settings.ini"))};
    ActivityLog log{settings, QString()};
    std::shared_ptr<FakeReviewTransport> transport = std::make_shared<FakeReviewTransport>();
    FeedbackModel feedback{settings, log, ReviewClient(transport, kFeedbackEndpointURL)};
    b2emu::Credentials account = sharedEmulator().createAccount();
    std::string bucketID = sharedEmulator().createBucket(account.accountID, "sheets-" + account.accountID.substr(0, 6));
    std::shared_ptr<B2Session> session = emulatorSession(sharedEmulator(), account);

    // Finds this world's bucket by ID in the session's bucket list; if the list lacks it, a
    // default-constructed bucket comes back.
    nuvelo::B2Bucket bucket()
    {
        for (const auto& listed : session->client()->listBuckets())
            if (listed.bucketID == bucketID)
                return listed;
        return {};
    }
};

// A sheet, up over `window` in the state where it refuses to close, or none when it could not get there.
using OpenRefusingSheet = std::function<QDialog*(SheetWorld&, QWidget& window)>;

} // namespace

// Quit Anyway with a sheet up that will not close as it stands (a created key not copied yet, a review being sent,
// a delete or a paste running): the window and the sheet close and the application ends.
TEST(ConfirmedQuit, ASheetThatRefusesToCloseDoesNotKeepTheApplicationRunning)
{
    SheetWorld world;
    // Each case opens a sheet and drives it into a state where close() is refused, or returns null
    // if that state never comes.
    const std::pair<const char*, OpenRefusingSheet> cases[] = {
        {"created key not copied",
         [](SheetWorld&, QWidget& window) -> QDialog* {
             nuvelo::B2CreatedApplicationKey created;
             created.key.keyName = "laptop";
             created.key.applicationKeyID = "0045fresh";
             created.applicationKey = "K005secret";
             // The key's secret has not been copied, so this view refuses to close.
             auto* sheet = new CreatedKeyView(created, nullptr, {}, &window);
             sheet->setAttribute(Qt::WA_DeleteOnClose);
             sheet->open();
             return sheet;
         }},
        {"review being sent",
         [](SheetWorld& w, QWidget& window) -> QDialog* {
             // holdAnswer keeps the fake transport from answering, so the sheet stays in its
             // sending state. The case waits up to 10 s for the send to be held.
             w.transport->holdAnswer = true;
             ReviewSheet* sheet = ReviewSheet::present(w.feedback, &window);
             sheet->nameField()->setText(QStringLiteral("Ann"));
             sheet->wordsField()->setPlainText(QStringLiteral("The storage pane found 40 GB of old versions."));
             sheet->sendButton()->click();
             return QTest::qWaitFor([&] { return bool(w.transport->held); }, 10000) ? sheet : nullptr;
         }},
        {"folder being deleted",
         [](SheetWorld& w, QWidget& window) -> QDialog* {
             // Three files under old/, and a 1.5 s delay on every file-version delete, keep the
             // delete running while the quit happens.
             for (int i = 0; i < 3; ++i)
                 sharedEmulator().putFile(w.bucketID, "old/f" + std::to_string(i), "x");
             const auto key = sharedEmulator().createKey(w.account.accountID, {"listBuckets", "listFiles", "deleteFiles"});
             sharedEmulator().injectFault("b2_delete_file_version", emulatorDelay(1500));
             // The runner is given an empty replication job list. The confirmation name "old" is
             // typed only after the count finishes, because the delete button acts only from the
             // counted phase.
             auto* sheet = new BulkDeleteSheet(
                 BulkDeleteScope{w.bucket(), QStringLiteral("old/"), std::nullopt, std::nullopt, std::nullopt},
                 emulatorSession(sharedEmulator(), key), w.settings, &w.log, {},
                 [](BulkDeleteRunner& runner) { runner.setJobs([] { return std::vector<ReplicationJob>(); }); },
                 &window);
             sheet->setAttribute(Qt::WA_DeleteOnClose);
             sheet->open();
             if (!eventuallyTrue([&] { return sheet->runner().phase() == BulkDeleteRunner::Phase::counted; }))
                 return nullptr;
             QTest::keyClicks(sheet->nameField(), QStringLiteral("old"));
             sheet->deleteButton()->click();
             // The sheet is returned only once the emulator is serving one delete, so it is caught
             // in the middle of the run.
             return eventuallyTrue([] { return sharedEmulator().servingNow("b2_delete_file_version") == 1; }) ? sheet
                                                                                                             : nullptr;
         }},
        {"paste running",
         [](SheetWorld& w, QWidget& window) -> QDialog* {
             const nuvelo::B2Bucket bucket = w.bucket();
             const std::string fileID = sharedEmulator().putFile(w.bucketID, "report.pdf", "some bytes");
             // A clipboard holding the single report.pdf entry. The 1.5 s delay on b2_copy_file
             // keeps the paste in flight once it starts.
             B2Clipboard clipboard{QString::fromStdString(w.account.accountID), QString::fromStdString(w.bucketID),
                                   QString::fromStdString(bucket.bucketName), QString(), B2Clipboard::Unit::file,
                                   {{QStringLiteral("report.pdf"), QString::fromStdString(fileID), false, false, 10, 1,
                                     false}}};
             sharedEmulator().injectFault("b2_copy_file", emulatorDelay(1500));
             auto* sheet = new CopyMoveSheet(PasteRequest{QUuid::createUuid(), CopyMovePlan::Verb::copy, clipboard,
                                                          w.session, bucket, QStringLiteral("2024/")},
                                             &w.log, {}, &window);
             sheet->setAttribute(Qt::WA_DeleteOnClose);
             sheet->open();
             if (!eventuallyTrue([&] { return sheet->runner().canStart(); }))
                 return nullptr;
             sheet->startButton()->click();
             return eventuallyTrue([] { return sharedEmulator().servingNow("b2_copy_file") == 1; }) ? sheet : nullptr;
         }},
    };
    for (const auto& [what, open] : cases) {
        SCOPED_TRACE(what);
        // Each case gets a fresh shown window, and the sheet opens as its child.
        QWidget window;
        window.resize(700, 500);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        // QPointer turns null if WA_DeleteOnClose deletes the sheet; the later check accepts
        // either a deleted or a hidden sheet.
        const QPointer<QDialog> sheet = open(world, window);
        ASSERT_TRUE(sheet);
        // The sheet must still be visible after close(), which confirms it is in its refusing
        // state before the quit is tried.
        sheet->close();
        ASSERT_TRUE(sheet->isVisible()) << "the sheet closes without a quit";

        AppDelegate delegate;
        int asked = 0;
        // The replication source reports one unshown key, so the delegate has work and asks
        // exactly once.
        delegate.setReplication([] {
            AppDelegate::ActiveWork active;
            active.unshownKeys = 1;
            return active;
        });
        delegate.setQuestion([&](QWidget*, AppDelegate::ActiveWork) {
            ++asked;
            return true; // "Quit Anyway"
        });
        // If the quit stalls, the guard ends the event loop after 10 s with code 42. That fails
        // the exec check below instead of hanging the test.
        QTimer guard; // if the quit stalled, the guard ends the loop with a distinct code
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(42); });
        guard.start(10000);
        // A zero-delay timer runs requestQuit inside exec's event loop; exec returns 0 only if the
        // quit itself ends that loop.
        QTimer::singleShot(0, &window, [&] { delegate.requestQuit(&window); });
        EXPECT_EQ(QCoreApplication::exec(), 0) << "the application kept running";
        EXPECT_EQ(asked, 1);
        EXPECT_FALSE(window.isVisible());
        EXPECT_FALSE(sheet && sheet->isVisible());
        // The work the sheet showed goes on without it; let it end before the next case.
        sharedEmulator().clearFaults();
        EXPECT_TRUE(eventuallyTrue([] { return ConfirmedWork::shared().running().total() == 0; }));
    }
}

TEST(ToolbarLabels, StoredTextMapsToAStyleAndBack)
{
    // Only the exact strings "titleAndIcon" and "titleOnly" choose text styles. Any other text,
    // including empty or differently cased, gives icons only, and the reverse mapping gives back
    // the stored strings.
    EXPECT_EQ(toolbarLabelStyle("titleAndIcon"), Qt::ToolButtonTextUnderIcon);
    EXPECT_EQ(toolbarLabelStyle("titleOnly"), Qt::ToolButtonTextOnly);
    for (const char* other : {"iconOnly", "", "TitleOnly", "titleonly"})
        EXPECT_EQ(toolbarLabelStyle(other), Qt::ToolButtonIconOnly) << other;
    EXPECT_EQ(toolbarLabelSetting(Qt::ToolButtonIconOnly), "iconOnly");
    EXPECT_EQ(toolbarLabelSetting(Qt::ToolButtonTextUnderIcon), "titleAndIcon");
    EXPECT_EQ(toolbarLabelSetting(Qt::ToolButtonTextOnly), "titleOnly");
}

TEST(LaunchDefaults, RegisteredTooltipDelayYieldsToAStoredValue)
{
    QTemporaryDir dir;
    Settings settings(dir.filePath("settings.ini"));
    ActivityLog log(settings, QString());
    AppDelegate delegate;
    // willFinishLaunching registers a default of 400 ms for the delay; a value stored afterwards
    // takes precedence over it.
    delegate.willFinishLaunching(*qApp, settings, log, LaunchArguments{});
    EXPECT_EQ(settings.value("NSInitialToolTipDelay").toInt(), 400);
    settings.setValue("NSInitialToolTipDelay", 900);
    EXPECT_EQ(settings.value("NSInitialToolTipDelay").toInt(), 900);
}

TEST(LaunchDefaults, ToolTipsWaitForTheDelaySetting)
{
    // What the application asks before it shows a tool tip over a widget: the style's wake-up delay.
    struct Case {
        const char* what;
        QStringList arguments;
        QVariant stored; // none: the registered default
        int delay;
    };
    // An invalid QVariant means nothing is stored, so the registered 400 applies. A stored 0 means
    // no delay at all.
    const Case cases[] = {
        {"registered", {"ferrowind"}, QVariant(), 400},
        {"stored by the user", {"ferrowind"}, 1500, 1500},
        {"none at all", {"ferrowind"}, 0, 0},
        {"with a launch appearance", {"ferrowind", "-appearance", "dark"}, 250, 250},
    };
    // qApp is shared across tests, so the palette is saved and put back after the dark-appearance
    // case.
    const QPalette before = qApp->palette();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        Settings settings(dir.filePath("settings.ini"));
        if (c.stored.isValid())
            settings.setValue("NSInitialToolTipDelay", c.stored);
        ActivityLog log(settings, QString());
        AppDelegate delegate;
        delegate.willFinishLaunching(*qApp, settings, log, LaunchArguments(c.arguments));
        QLabel label(QStringLiteral("hover"));
        // The style reads the setting each time it is asked, so changing it to 650 after launch
        // shows up on the very next query.
        EXPECT_EQ(qApp->style()->styleHint(QStyle::SH_ToolTip_WakeUpDelay, nullptr, &label), c.delay);
        // A change the user makes later applies from the next tool tip on.
        settings.setValue("NSInitialToolTipDelay", 650);
        EXPECT_EQ(qApp->style()->styleHint(QStyle::SH_ToolTip_WakeUpDelay, nullptr, &label), 650);
        if (c.arguments.contains("dark")) {
            // The appearance chosen at launch survives the style that carries the delay.
            EXPECT_EQ(qApp->palette().color(QPalette::Window),
                      appearancePalette(Appearance::dark).color(QPalette::Window));
            qApp->setPalette(before);
        }
    }
}

namespace {

// How many pixels of the icon are close to the view kit's orange.
int orangePixels(const QIcon& icon)
{
    // The icon is rendered at 18×18 in ARGB32. A pixel counts when its alpha is above 128 and each
    // channel is within 40 of the kit's orange.
    const QImage image = icon.pixmap(18, 18).toImage().convertToFormat(QImage::Format_ARGB32);
    const QColor orange = SheetKit::orange();
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() > 128 && std::abs(c.red() - orange.red()) < 40 && std::abs(c.green() - orange.green()) < 40
                && std::abs(c.blue() - orange.blue()) < 40)
                ++count;
        }
    return count;
}

} // namespace

TEST(SidebarRows, APublicBucketOrAWarningHasAnOrangeIconAndAPlainName)
{
    // Three buckets: b1 public, b2 private, and b3 private but given a health warning by the
    // callback, which returns text only for b3.
    SidebarList list;
    SidebarList::Content content;
    content.hasSession = true;
    for (const auto& [id, name, type] : {std::tuple{"b1", "open", "allPublic"}, std::tuple{"b2", "closed", "allPrivate"},
                                         std::tuple{"b3", "warned", "allPrivate"}}) {
        nuvelo::B2Bucket bucket;
        bucket.bucketID = id;
        bucket.bucketName = name;
        bucket.bucketType = nuvelo::B2BucketType(type);
        content.buckets.push_back(bucket);
    }
    content.healthWarning = [](const QString& id) {
        return id == QLatin1String("b3") ? std::optional<QString>(QStringLiteral("2 old versions")) : std::nullopt;
    };
    list.setContent(content);
    const QColor text = list.palette().color(QPalette::Text);
    struct Case {
        const char* id;
        bool orange;
        const char* help;
    };
    for (const Case& c : {Case{"b1", true, "Public: anyone with a file's URL can read it without a key"},
                          Case{"b2", false, "Private: every read needs an authorized key"},
                          Case{"b3", true, "2 old versions"}}) {
        QListWidgetItem* row = list.rowFor(SidebarItem::bucket(QString::fromLatin1(c.id)));
        ASSERT_NE(row, nullptr) << c.id;
        EXPECT_EQ(orangePixels(row->icon()) > 0, c.orange) << c.id;
        const QBrush foreground = row->foreground();
        // The name keeps the normal text colour: either no foreground brush is set, or it equals
        // the palette's Text colour.
        EXPECT_TRUE(foreground.style() == Qt::NoBrush || foreground.color() == text) << c.id;
        // The tool tip starts with the bucket type's description, or with the warning text when
        // there is one.
        EXPECT_TRUE(row->toolTip().startsWith(QString::fromLatin1(c.help))) << c.id;
    }
}
