#include "BrowserModel.h"
#include "DetailRouter.h"
#include "ListingCache.h"
#include "RootView.h"

#include "support/ShellTestSupport.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

QString q(const std::string& s)
{
    return QString::fromStdString(s);
}

// One window on the emulator: two buckets with files, the second remembered as the last one opened.
class BrowserWindow : public ::testing::Test {
protected:
    ShellWorld world;
    b2emu::Credentials master = world.emulator.createAccount();
    b2emu::Credentials other = world.emulator.createKey(master.accountID, {"listBuckets", "listFiles"});
    std::string first = world.emulator.createBucket(master.accountID, "alpha-bucket");
    std::string second = world.emulator.createBucket(master.accountID, "beta-bucket");
    StoredKey masterKey;
    StoredKey otherKey;
    std::unique_ptr<RootView> root;

    void SetUp() override
    {
        world.emulator.putFile(second, "photos/2024/a.jpg", "a");
        world.emulator.putFile(second, "top.txt", "t");
        masterKey = world.store(master, QStringLiteral("Master"));
        otherKey = world.store(other, QStringLiteral("Other"));
        world.settings->setValue("lastKeyID", q(master.keyID));
        world.settings->setValue("lastBucket." + q(master.keyID), q(second));
        root = std::make_unique<RootView>(world.rootServices());
        ASSERT_TRUE(waitForSwitch(*root, [&] { root->start(); }));
        // The remembered bucket's first page has arrived (not merely "not loading yet").
        ASSERT_TRUE(keysWaitUntil(
            [&] { return browser().bucket() && !browser().isLoading() && browser().listed().size() == 2; }));
    }

    BrowserModel& browser() { return root->browser(); }
    QStringList listedNames()
    {
        QStringList names;
        for (const auto& row : browser().listed())
            names << q(row.fileName);
        return names;
    }
};

} // namespace

TEST_F(BrowserWindow, OpensTheRememberedBucketAndFollowsItInTheTitle)
{
    EXPECT_EQ(q(browser().bucket()->bucketID), q(second));
    EXPECT_EQ(listedNames(), (QStringList{"photos/", "top.txt"}));
    EXPECT_EQ(root->windowTitleText(), QStringLiteral("beta-bucket"));
    EXPECT_EQ(browser().cache()->size(), 1);

    root->setSelection(SidebarItem::bucket(q(first)));
    ASSERT_TRUE(keysWaitUntil([&] { return browser().bucket()->bucketID == first && !browser().isLoading(); }));
    EXPECT_EQ(root->windowTitleText(), QStringLiteral("alpha-bucket"));
    EXPECT_TRUE(listedNames().isEmpty());
}

TEST_F(BrowserWindow, ARevealOpensTheFolderInTheSelectedOrAnotherBucket)
{
    root->revealFolder(q(second), QStringLiteral("photos/2024/"));
    ASSERT_TRUE(keysWaitUntil([&] { return browser().prefix() == "photos/2024/" && !browser().isLoading(); }));
    EXPECT_EQ(listedNames(), QStringList{"photos/2024/a.jpg"});
    EXPECT_EQ(root->windowTitleText(), QStringLiteral("beta-bucket \u2014 photos/2024"));

    root->setSelection(SidebarItem::bucket(q(first)));
    ASSERT_TRUE(keysWaitUntil([&] { return browser().bucket()->bucketID == first && !browser().isLoading(); }));
    EXPECT_EQ(browser().prefix(), QString());
    root->revealFolder(q(second), QStringLiteral("photos/"));
    ASSERT_TRUE(keysWaitUntil([&] { return browser().bucket()->bucketID == second && !browser().isLoading(); }));
    EXPECT_EQ(browser().prefix(), QStringLiteral("photos/"));
    EXPECT_EQ(listedNames(), QStringList{"photos/2024/"});
}

TEST_F(BrowserWindow, TheCacheIsClearedWhenTheKeyChangesAndGoneBucketsLeaveTheList)
{
    const ListingCache::Key listed{q(second), QString(), QStringLiteral("Current")};
    const auto before = browser().cache()->entry(listed);
    ASSERT_TRUE(before.has_value());
    ASSERT_TRUE(waitForSwitch(*root, [&] { root->switchToKey(otherKey); }));
    // The new key may list the bucket again at once; it must never be served what the old key listed.
    const auto after = browser().cache()->entry(listed);
    EXPECT_TRUE(!after || !after->files.sharesRowsWith(before->files));

    // A Refresh still out when the key changes: its late answer belongs to the key that asked. Here the new key
    // may list buckets but no files; the old listing comes back while the window, already on the new key, waits
    // for its bucket list.
    const b2emu::Credentials bucketsOnly = world.emulator.createKey(master.accountID, {"listBuckets"});
    const StoredKey bucketsOnlyKey = world.store(bucketsOnly, QStringLiteral("Buckets Only"));
    world.settings->setValue("lastBucket." + q(bucketsOnly.keyID), q(second));
    root->setSelection(SidebarItem::bucket(q(second)));
    QCoreApplication::processEvents(); // the selection opens its bucket on the next turn of the loop
    ASSERT_TRUE(keysWaitUntil([&] {
        return browser().bucket()->bucketID == second && browser().session()->key().keyID == q(other.keyID)
            && !browser().isLoading();
    }));
    world.emulator.putFile(second, "secret-a.txt", "s");
    b2emu::Emulator::Fault lateListing;
    lateListing.status = 0;
    lateListing.delayMs = 3000;
    world.emulator.injectFault("b2_list_file_names", lateListing);
    b2emu::Emulator::Fault slowBuckets;
    slowBuckets.status = 0;
    slowBuckets.delayMs = 6000;
    world.emulator.injectFault("b2_list_buckets", slowBuckets);
    const int listingsBefore = world.emulator.requestCount("b2_list_file_names");
    browser().reload();
    ASSERT_TRUE(
        keysWaitUntil([&] { return world.emulator.requestCount("b2_list_file_names") == listingsBefore + 1; }));
    // Counted before the switch: the new key may ask for its listing before the switch reports that it finished.
    const int listingsWhenSwitched = world.emulator.requestCount("b2_list_file_names");
    ASSERT_TRUE(waitForSwitch(*root, [&] { root->switchToKey(bucketsOnlyKey); }));
    // Wait for the new key's own listing to have been asked for and answered.
    ASSERT_TRUE(keysWaitUntil([&] {
        return browser().bucket() && browser().bucket()->bucketID == second && browser().session()
            && browser().session()->key().keyID == q(bucketsOnly.keyID)
            && world.emulator.requestCount("b2_list_file_names") > listingsWhenSwitched && !browser().isLoading();
    }));
    EXPECT_FALSE(listedNames().contains(QStringLiteral("secret-a.txt")));
    EXPECT_FALSE(listedNames().contains(QStringLiteral("top.txt")));
    EXPECT_FALSE(browser().cachedAt().has_value());
    // The new key asked B2 itself, and was refused.
    EXPECT_GT(world.emulator.requestCount("b2_list_file_names"), listingsWhenSwitched);
    EXPECT_TRUE(browser().error().has_value());
    EXPECT_FALSE(browser().cache()->entry(listed).has_value());

    QSignalSpy stale(root.get(), &RootView::auditForgotten);
    browser().bulkDeleteFinished();
    ASSERT_EQ(stale.count(), 1);
    EXPECT_EQ(stale.at(0).at(0).toString(), q(browser().bucket()->bucketID));
}

TEST_F(BrowserWindow, ABucketGoneAtBackblazeLeavesTheSidebar)
{
    world.emulator.putFile(first, "x", "x");
    // Deleted elsewhere: the next listing says so.
    auto client = world.services->makeClient(q(master.keyID), q(master.applicationKey));
    for (const auto& version : client->listFileVersions(second, std::nullopt, std::nullopt, 100).files)
        client->deleteFileVersion(*version.fileID, version.fileName);
    client->deleteBucket(second);
    bool done = false;
    browser().reload([&] { done = true; });
    ASSERT_TRUE(keysWaitUntil([&] { return done; }));
    EXPECT_EQ(browser().error(), QStringLiteral("This bucket no longer exists"));
    // The window drops the bucket once its list is read again, which lands after the listing's answer.
    EXPECT_TRUE(keysWaitUntil([&] { return !(root->selection() && *root->selection() == SidebarItem::bucket(q(second))); }));
    EXPECT_TRUE(keysWaitUntil([&] {
        return keysEntries(*world.log, "beta-bucket no longer exists at Backblaze; removed from the list").size() == 1;
    }));
    EXPECT_EQ(keysEntries(*world.log, "beta-bucket no longer exists at Backblaze; removed from the list").size(), 1);
}
