#include "BucketsView.h"
#include "DetailRouter.h"
#include "MainWindow.h"
#include "ReplicationSheet.h"
#include "ReplicationSourcePage.h"
#include "RootView.h"

#include "support/QtPrinters.h"
#include "support/ShellTestSupport.h"

#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QLabel>
#include <QRadioButton>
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

// The window's two ways into the wizard: the bucket list's Replicate or Migrate on a bucket, and a jobs pane's
// new job, both through the one opening function.
TEST(ReplicationWindow, TheBucketListAndAPaneOpenTheSheet)
{
    ShellWorld world;
    const auto account = world.emulator.createAccount();
    const std::string photosID = world.emulator.createBucket(account.accountID, "photos");
    world.emulator.createBucket(account.accountID, "archive-2019");
    world.store(account, QStringLiteral("Studio"));
    world.settings->setValue("lastKeyID", q(account.keyID));
    MainWindow window(world.appServices());
    window.resize(1100, 800);
    RootView& root = *window.rootView();
    ASSERT_TRUE(waitForSwitch(root, [&] { window.show(); }));
    root.setSelection(SidebarItem::section(SidebarItem::Kind::buckets));
    auto* buckets = qobject_cast<BucketsView*>(root.detail()->currentPage());
    ASSERT_NE(buckets, nullptr);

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

} // namespace
