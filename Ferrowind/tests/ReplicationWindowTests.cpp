#include "BucketsView.h"
#include "ConfirmedWork.h"
#include "DetailRouter.h"
#include "MainWindow.h"
#include "ReplicationJobsView.h"
#include "ReplicationRunner.h"
#include "ReplicationSheet.h"
#include "ReplicationSourcePage.h"
#include "RootView.h"

#include "support/QtPrinters.h"
#include "support/ShellTestSupport.h"

#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QLabel>
#include <QAction>
#include <QPushButton>
#include <QRadioButton>
#include <QTableView>
#include <QtTest/QTest>

#include <gtest/gtest.h>

namespace {

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

// The whole screen, so the sheet is seen over its window.
void shot(const QString& name)
{
    const QString folder = qEnvironmentVariable("FERROWIND_SHOTS");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    QTest::qWait(20);
    if (QScreen* screen = QGuiApplication::primaryScreen())
        screen->grabWindow(0).save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

// A window connected to one account that holds "photos" and a second bucket, showing `section`.
struct StudioWindow {
    explicit StudioWindow(const std::string& otherBucket)
        : account(world.emulator.createAccount())
        , photosID(world.emulator.createBucket(account.accountID, "photos"))
        , otherID(world.emulator.createBucket(account.accountID, otherBucket))
    {
        world.store(account, QStringLiteral("Studio"));
        world.settings->setValue("lastKeyID", q(account.keyID));
        window = std::make_unique<MainWindow>(world.appServices());
        window->resize(1100, 800);
    }

    RootView& root() { return *window->rootView(); }
    // The window shown and connected, then the section's page, of type `Page`.
    template <class Page>
    Page* show(SidebarItem::Kind section)
    {
        if (!waitForSwitch(root(), [&] { window->show(); }))
            return nullptr;
        root().setSelection(SidebarItem::section(section));
        return qobject_cast<Page*>(root().detail()->currentPage());
    }

    ShellWorld world;
    decltype(world.emulator.createAccount()) account;
    std::string photosID;
    std::string otherID;
    std::unique_ptr<MainWindow> window;
};

// The window's two ways into the wizard: the bucket list's Replicate or Migrate on a bucket, and a jobs pane's
// new job, both through the one opening function.
TEST(ReplicationWindow, TheBucketListAndAPaneOpenTheSheet)
{
    StudioWindow studio("archive-2019");
    auto* buckets = studio.show<BucketsView>(SidebarItem::Kind::buckets);
    ASSERT_NE(buckets, nullptr);
    RootView& root = studio.root();
    MainWindow& window = *studio.window;
    const std::string& photosID = studio.photosID;

    buckets->setSelection({q(photosID)});
    ASSERT_TRUE(buckets->canReplicate());
    buckets->replicateSelected();
    auto* onBucket = qobject_cast<ReplicationSheet*>(buckets->openSheet().data());
    ASSERT_NE(onBucket, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(onBucket));
    EXPECT_EQ(onBucket->titleLabel()->text(), QStringLiteral("Replicate or Migrate \u201Cphotos\u201D"));
    EXPECT_EQ(onBucket->wizard().step(), ReplicationStep::whatToDo);
    EXPECT_EQ(onBucket->wizard().sourceBucket()->bucketID, photosID);
    EXPECT_EQ(onBucket->wizard().knownFileCount(), root.storage().knownFileCount(q(photosID)));
    EXPECT_TRUE(onBucket->isModal());
    shot("wizard-opened-on-a-bucket");
    onBucket->reject();
    QTest::qWait(0);

    QDialog* fromPane = openReplicationSheet(root, ReplicationSheetOpening::fromPane(ReplicationIntent::replicate), &window);
    auto* sheet = qobject_cast<ReplicationSheet*>(fromPane);
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    EXPECT_EQ(sheet->titleLabel()->text(), "New Replication");
    auto* source = qobject_cast<ReplicationSourcePage*>(sheet->page());
    ASSERT_NE(source, nullptr);
    QStringList names;
    for (const QRadioButton* row : source->rows())
        names << row->text();
    EXPECT_EQ(names, (QStringList{"archive-2019", "photos"}));
    shot("wizard-opened-from-a-pane");
    sheet->reject();
}

// A set-up left to run after its sheet was cancelled: the bucket list the window read meanwhile has no rule yet, and
// the job that ends after it is never shown as partly removed on it. The end of the set-up reads the list again.
TEST(ReplicationWindow, ASetUpEndingAfterTheListWasReadIsNeverShownPartlyRemoved)
{
    StudioWindow studio("archive");
    auto* pane = studio.show<ReplicationJobsView>(SidebarItem::Kind::replications);
    ShellWorld& world = studio.world;
    RootView& root = studio.root();
    const std::string& photosID = studio.photosID;
    const std::string& archiveID = studio.otherID;
    ASSERT_NE(pane, nullptr);
    const QString jobID = q(photosID) + QStringLiteral("/replicate-archive");
    // Every state the job's row shows, as the table is told of it.
    QStringList shown;
    QAbstractItemModel* rows = pane->table()->model();
    const auto look = [&] {
        for (int row = 0; row < rows->rowCount(); ++row)
            if (rows->index(row, 0).data(ReplicationJobsTableModel::JobIDRole).toString() == jobID) {
                const QString state = rows->index(row, ReplicationJobsTableModel::state).data().toString();
                if (shown.isEmpty() || shown.last() != state)
                    shown << state;
            }
    };
    QObject::connect(rows, &QAbstractItemModel::modelReset, look);
    QObject::connect(rows, &QAbstractItemModel::dataChanged, look);
    QObject::connect(rows, &QAbstractItemModel::layoutChanged, look);

    pane->toolbarAction(QStringLiteral("newJob"))->trigger();
    ReplicationSheet* sheet = pane->findChild<ReplicationSheet*>();
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    ReplicationWizardState& wizard = sheet->wizard();
    for (const auto& bucket : root.buckets().buckets())
        if (bucket.bucketID == photosID)
            wizard.setSourceBucket(bucket);
    wizard.setIncludeExistingFiles(false);
    sheet->loadDestination();
    ASSERT_TRUE(keysWaitUntil([&] { return !wizard.isLoadingDestination() && wizard.destinationSession(); }));
    wizard.setChoice(ReplicationDestinationChoice::existing(q(archiveID)));
    wizard.setStep(ReplicationStep::review);
    ASSERT_TRUE(sheet->primaryButton()->isEnabled());

    // The destination's update answers at once; the source's, which adds the rule, is held.
    const int updates = world.emulator.requestCount("b2_update_bucket");
    b2emu::Emulator::Fault held;
    held.status = 0;
    world.emulator.injectFault("b2_update_bucket", held, 1);
    held.delayMs = 1500;
    world.emulator.injectFault("b2_update_bucket", held, 1);
    QTest::mouseClick(sheet->primaryButton(), Qt::LeftButton);
    ASSERT_TRUE(keysWaitUntil([&] { return world.emulator.requestCount("b2_update_bucket") == updates + 2; }));
    const int listings = world.emulator.requestCount("b2_list_buckets");
    QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
    // Closing the sheet reads the list again, while the rule is still on its way.
    ASSERT_TRUE(keysWaitUntil([&] {
        return world.emulator.requestCount("b2_list_buckets") > listings && !root.buckets().isLoading();
    }));
    ASSERT_EQ(world.emulator.servingNow("b2_update_bucket"), 1) << "the list was read after the rule was made";

    ASSERT_TRUE(keysWaitUntil([&] { return ConfirmedWork::shared().running().setUps == 0; }));
    const auto rule = ReplicationRunner::freshBucket(*root.store().session()->client(), photosID).configuration;
    ASSERT_TRUE(rule && rule->asReplicationSource);
    EXPECT_EQ(q(rule->sourceRules().at(0).replicationRuleName), QStringLiteral("replicate-archive"));
    EXPECT_TRUE(keysWaitUntil([&] { return !shown.isEmpty() && shown.last() == QStringLiteral("Running"); }, 5000))
        << shown.join(QStringLiteral(", ")).toStdString();
    EXPECT_FALSE(shown.contains(QStringLiteral("Partly removed"))) << shown.join(QStringLiteral(", ")).toStdString();
}

} // namespace
