#include "support/ShellTestSupport.h"

#include "BackgroundTask.h"
#include "DetailRouter.h"
#include "KeySummaries.h"
#include "KeySwitcherHeader.h"
#include "KeySwitcherPopover.h"
#include "RootView.h"
#include "Sidebar.h"
#include "WelcomeView.h"

#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSplitter>
#include <QThread>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string_view>

namespace {

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

struct StartupTest : ::testing::Test {
    ShellWorld world;
    b2emu::Credentials a = world.emulator.createAccount();
    b2emu::Credentials b = world.emulator.createAccount();
    std::unique_ptr<RootView> root;

    void makeRoot() { root = std::make_unique<RootView>(world.rootServices()); }

    // The secret store refuses to list what it holds, as a locked keyring does.
    void lockStore()
    {
        world.secrets.failFind = KeychainFailure::storeLocked;
        world.secrets.failMessage =
            QStringLiteral("The secret store is locked, so Ferrowind cannot list the keys it holds.");
    }

    // A shown window that has read the stored keys once; false if the first reading never ended.
    bool startShown()
    {
        makeRoot();
        root->resize(1000, 600);
        root->show();
        QSignalSpy started(root.get(), &RootView::startFinished);
        root->start();
        return started.wait(10000);
    }
};

} // namespace

TEST_F(StartupTest, WithoutKeysTheWelcomeScreenCoversTheWindowAfterTheFirstRead)
{
    makeRoot();
    root->resize(1000, 600);
    root->show();
    EXPECT_FALSE(root->showsWelcome()); // not before the stored keys were read
    QSignalSpy started(root.get(), &RootView::startFinished);
    root->start();
    ASSERT_TRUE(started.wait(10000));
    EXPECT_TRUE(root->showsWelcome());
    EXPECT_TRUE(root->welcome()->isVisible());
    EXPECT_FALSE(root->splitter()->isVisible());
    EXPECT_EQ(root->detail()->currentRoute(), DetailRoute::noKey);
    EXPECT_FALSE(world.settings->contains("lastKeyID"));

    // The start line names the version and the system.
    const auto lines = keysEntriesStartingWith(*world.log, "Ferrowind ");
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.front().message.endsWith(" starting"));
    EXPECT_EQ(lines.front().category, "app");
    ASSERT_TRUE(lines.front().detail.has_value());
    EXPECT_TRUE(lines.front().detail->startsWith("Linux "));

    // A stored key takes the welcome screen away without a restart.
    world.store(a, "First");
    ASSERT_TRUE(keysReloaded(root->store()));
    EXPECT_FALSE(root->showsWelcome());
    EXPECT_TRUE(root->splitter()->isVisible());
}

TEST_F(StartupTest, ConnectsTheRememberedKeyElseTheFirstAndRemembersIt)
{
    world.emulator.createBucket(b.accountID, "beta-bucket");
    const StoredKey first = world.store(a, "A");
    const StoredKey second = world.store(b, "B");
    world.settings->setValue("lastKeyID", QStringLiteral("no-such-key"));
    makeRoot();
    ASSERT_TRUE(waitForSwitch(*root, [&] { root->start(); }));
    const QString expected = root->store().keys().front().keyID;
    EXPECT_EQ(root->store().session()->key().keyID, expected);
    EXPECT_EQ(world.settings->value("lastKeyID").toString(), expected);

    world.settings->setValue("lastKeyID", second.keyID);
    EXPECT_EQ(root->keyToConnect()->keyID, second.keyID);
    EXPECT_EQ(RootView::preferredKey({}, second.keyID), std::nullopt);
    Q_UNUSED(first);
}

TEST_F(StartupTest, AFailedConnectionEmptiesTheListAndKeepsTheRememberedKey)
{
    world.emulator.createBucket(a.accountID, "alpha-bucket");
    const StoredKey good = world.store(a, "Good");
    const StoredKey bad = world.store({a.accountID, "0045f000000000000000000b", "not-the-secret"}, "Bad");
    world.settings->setValue("lastKeyID", good.keyID);
    makeRoot();
    ASSERT_TRUE(waitForSwitch(*root, [&] { root->start(); }));
    ASSERT_TRUE(root->selection().has_value());

    ASSERT_TRUE(waitForSwitch(*root, [&] { root->switchToKey(bad); }));
    EXPECT_FALSE(root->store().session());
    EXPECT_TRUE(root->buckets().buckets().empty());
    EXPECT_FALSE(root->selection().has_value());
    EXPECT_EQ(world.settings->value("lastKeyID").toString(), good.keyID);
    EXPECT_EQ(root->detail()->currentRoute(), DetailRoute::connectionFailure);
    EXPECT_TRUE(root->sidebar()->list()->rowTexts().isEmpty());
}

TEST_F(StartupTest, ASupersededSwitchNeverLandsUnderTheNewerKey)
{
    world.emulator.createBucket(a.accountID, "alpha-only");
    const std::string betaID = world.emulator.createBucket(b.accountID, "beta-only");
    const StoredKey keyA = world.store(a, "A");
    const StoredKey keyB = world.store(b, "B");
    makeRoot();
    ASSERT_TRUE(waitForSwitch(*root, [&] { root->start(); }));
    // A connects, but its bucket list is held back; B is chosen meanwhile and finishes first.
    b2emu::Emulator::Fault late;
    late.status = 0;
    late.delayMs = 400;
    world.emulator.injectFault("b2_list_buckets", late);
    root->switchToKey(keyA);
    ASSERT_TRUE(keysWaitUntil([&] {
        return root->store().session() && root->store().session()->key().keyID == keyA.keyID
            && root->buckets().isLoading();
    }));
    ASSERT_TRUE(waitForSwitch(*root, [&] { root->switchToKey(keyB); }));
    // Now A's answer arrives, and must land nowhere.
    blockingPool().waitForDone();
    keysDrainEvents();
    ASSERT_TRUE(root->store().session());
    EXPECT_EQ(root->store().session()->key().keyID, keyB.keyID);
    ASSERT_EQ(root->buckets().buckets().size(), 1u);
    EXPECT_EQ(root->buckets().buckets().front().bucketName, "beta-only");
    EXPECT_EQ(root->selection(), SidebarItem::bucket(q(betaID)));
    EXPECT_EQ(world.settings->value("lastKeyID").toString(), keyB.keyID);
}

TEST_F(StartupTest, EachKeyRemembersItsOwnBucketAndAGoneBucketLeavesTheSelection)
{
    world.emulator.createBucket(a.accountID, "aaa-bucket");
    const std::string secondID = world.emulator.createBucket(a.accountID, "zzz-bucket");
    const StoredKey keyA = world.store(a, "A");
    world.settings->setValue(QStringLiteral("lastBucket.") + keyA.keyID, q(secondID));
    makeRoot();
    ASSERT_TRUE(waitForSwitch(*root, [&] { root->start(); }));
    EXPECT_EQ(root->selection(), SidebarItem::bucket(q(secondID))); // remembered, though not first

    // The bucket vanishes at Backblaze; a model reports it gone.
    auto client = root->store().session()->client();
    client->deleteBucket(secondID);
    bool reloaded = false;
    root->bucketGone(q(secondID));
    reloaded = keysWaitUntil([&] { return !keysEntriesStartingWith(*world.log, "zzz-bucket no longer exists").isEmpty(); });
    ASSERT_TRUE(reloaded);
    EXPECT_FALSE(root->selection().has_value());
    const auto notice = keysEntries(*world.log, "zzz-bucket no longer exists at Backblaze; removed from the list");
    ASSERT_EQ(notice.size(), 1);
    EXPECT_EQ(notice.front().category, "bucket");
    EXPECT_EQ(notice.front().level, nuvelo::B2LogLevel::notice);

    // A gone bucket the list no longer holds is named by its ID.
    root->bucketGone(QStringLiteral("4a5b6c"));
    ASSERT_TRUE(keysWaitUntil(
        [&] { return !keysEntries(*world.log, "4a5b6c no longer exists at Backblaze; removed from the list").isEmpty(); }));
}

TEST_F(StartupTest, SectionRequestsSelectEvenWhenRepeated)
{
    world.emulator.createBucket(a.accountID, "alpha-bucket");
    world.store(a, "A");
    makeRoot();
    ASSERT_TRUE(waitForSwitch(*root, [&] { root->start(); }));
    world.context->request(AccountSurface::storage);
    EXPECT_EQ(root->selection(), SidebarItem::section(SidebarItem::Kind::storage));
    root->setSelection(SidebarItem::section(SidebarItem::Kind::keys));
    world.context->request(AccountSurface::storage);
    EXPECT_EQ(root->selection(), SidebarItem::section(SidebarItem::Kind::storage));
    // A reload with a selection in place never moves it.
    bool done = false;
    root->reloadBuckets([&] { done = true; });
    ASSERT_TRUE(keysWaitUntil([&] { return done; }));
    EXPECT_EQ(root->selection(), SidebarItem::section(SidebarItem::Kind::storage));
}

TEST_F(StartupTest, ABucketReportedGoneTwiceIsNoticedOnce)
{
    const std::string id = world.emulator.createBucket(a.accountID, "gone-bucket");
    world.store(a, "A");
    makeRoot();
    ASSERT_TRUE(waitForSwitch(*root, [&] { root->start(); }));
    root->store().session()->client()->deleteBucket(id);
    int ended = 0;
    root->bucketGone(q(id), [&] { ++ended; });
    root->bucketGone(q(id), [&] { ++ended; }); // a second model finds the same bucket gone
    ASSERT_TRUE(keysWaitUntil([&] { return ended == 2; }));
    EXPECT_EQ(keysEntriesStartingWith(*world.log, "gone-bucket no longer exists").size(), 1);
    EXPECT_TRUE(keysEntriesStartingWith(*world.log, q(id)).isEmpty());
}

TEST_F(StartupTest, AFirstConnectionNamesTheAccountInTheHeader)
{
    // A key stored before its account was known: the connection learns the account and names it.
    world.store(a, "Early", /*withAccount=*/false);
    makeRoot();
    ASSERT_TRUE(waitForSwitch(*root, [&] { root->start(); }));
    ASSERT_TRUE(root->store().session());
    const QString name = root->store().currentAccountName().value_or(QString());
    ASSERT_TRUE(name.endsWith(QStringLiteral(" (") + q(a.accountID).right(4) + u')')) << name.toStdString();
    EXPECT_EQ(root->switcherHeader()->accountText(), name);
    // The name carries the region, so no separate region chip repeats it.
    EXPECT_FALSE(root->switcherHeader()->content().regionTag.has_value());
}

TEST_F(StartupTest, TheKeySummaryCacheDropsRemovedKeysAndIsWrittenOnlyWhenItChanges)
{
    world.emulator.createBucket(a.accountID, "alpha-bucket");
    const StoredKey key = world.store(a, "A");
    const QString removed = QStringLiteral("0045f00000000000000000099");
    saveKeySummaries(*world.settings, {{removed, KeySummary::master(QStringLiteral("us-west-004"))}});
    makeRoot();
    ASSERT_TRUE(waitForSwitch(*root, [&] { root->start(); }));

    const QMap<QString, KeySummary> cached = loadKeySummaries(*world.settings);
    EXPECT_FALSE(cached.contains(removed)) << "a key no longer stored leaves the cache";
    ASSERT_TRUE(cached.contains(key.keyID));
    EXPECT_TRUE(cached.value(key.keyID).capabilitySet().contains(nuvelo::B2Capability::listBuckets));

    // Connecting the same key again learns nothing new, so the cache is not written again.
    QSignalSpy changes(world.settings.get(), &Settings::changed);
    ASSERT_TRUE(waitForSwitch(*root, [&] { root->switchToKey(key); }));
    for (const QList<QVariant>& change : changes)
        EXPECT_NE(change.at(0).toString(), keySummariesSetting);
}

TEST_F(StartupTest, TheStoreIsProbedAndListedOffTheGuiThreadAndReadOnlyThere)
{
    world.emulator.createBucket(a.accountID, "alpha-bucket");
    world.emulator.createBucket(b.accountID, "beta-bucket");
    // Stored before their names and accounts were kept on the items: one name still waits in the old user
    // default, and connecting with the other learns its account, names the account and reads the key's name.
    const QString legacyID = q(a.keyID);
    const QString bareID = q(b.keyID);
    world.keychain->saveKey(legacyID, q(a.applicationKey), std::nullopt, std::nullopt);
    world.keychain->saveKey(bareID, q(b.applicationKey), std::nullopt, std::nullopt);
    world.settings->setValue(KeyStore::labelsKey, QVariantMap{{legacyID, QStringLiteral("Legacy")}});
    world.settings->setValue("lastKeyID", bareID);
    std::mutex mutex;
    std::vector<std::pair<std::string, bool>> calls; // operation, on the GUI thread
    QThread* gui = QThread::currentThread();
    world.secrets.onCall = [&](const char* operation, const SecretStore::Query&) {
        std::lock_guard lock(mutex);
        calls.emplace_back(operation, QThread::currentThread() == gui);
    };
    makeRoot();
    ASSERT_TRUE(waitForSwitch(*root, [&] { root->start(); }));
    ASSERT_TRUE(root->store().session());
    EXPECT_EQ(root->store().session()->key().keyID, bareID);
    EXPECT_TRUE(root->store().currentAccountName().has_value());
    EXPECT_FALSE(world.settings->contains(KeyStore::labelsKey));

    // Connecting with the key whose name came from the old user default.
    std::optional<StoredKey> legacy;
    for (const StoredKey& key : root->store().keys())
        if (key.keyID == legacyID)
            legacy = key;
    ASSERT_TRUE(legacy.has_value());
    EXPECT_EQ(legacy->label, QStringLiteral("Legacy"));
    ASSERT_TRUE(waitForSwitch(*root, [&] { root->switchToKey(*legacy); }));
    EXPECT_EQ(root->store().session()->key().keyID, legacyID);

    // Adding a key through the connect sheet's call validates it, saves it and lists the keys again. With key sync
    // on it is stored shared.
    world.settings->setValue(Keychain::syncKeysSetting, true);
    const b2emu::Credentials c = world.emulator.createAccount();
    bool added = false;
    root->store().addKey(q(c.keyID), q(c.applicationKey), QStringLiteral("Third"),
                         [&](std::shared_ptr<B2Session> session, std::exception_ptr error) {
                             EXPECT_TRUE(session);
                             EXPECT_FALSE(error);
                             added = true;
                         });
    ASSERT_TRUE(keysWaitUntil([&] { return added; }));
    EXPECT_EQ(root->store().keys().size(), 3);

    // Opening the key switcher reads the keys again; its card marks the shared key it shows.
    root->setSwitcherOpen(true);
    ASSERT_TRUE(keysWaitUntil([&] {
        const auto* popover = root->switcherPopover();
        return popover && popover->content().card && popover->content().card->isShared;
    }));
    root->setSwitcherOpen(false);

    // The window coming to the front reads them again.
    Q_EMIT qApp->applicationStateChanged(Qt::ApplicationInactive);
    Q_EMIT qApp->applicationStateChanged(Qt::ApplicationActive);

    // Removing the shared key asks as for a shared one.
    const StoredKey third = root->store().session()->key();
    root->beginKeyRemoval(third);
    auto* alert = root->findChild<QWidget*>(QStringLiteral("sharedRemovalAlert"));
    ASSERT_TRUE(alert);
    alert->close();

    // Renaming the account through its dialog shows the new name in the header.
    root->beginAccountRename();
    auto* rename = root->findChild<QDialog*>(QStringLiteral("accountRenameAlert"));
    ASSERT_TRUE(rename);
    rename->findChild<QLineEdit*>(QStringLiteral("name"))->setText(QStringLiteral("Studio"));
    for (QPushButton* button : rename->findChildren<QPushButton*>())
        if (button->text() == QStringLiteral("Rename"))
            button->click();
    ASSERT_TRUE(keysWaitUntil([&] { return root->switcherHeader()->accountText() == QStringLiteral("Studio"); }));

    // Forgetting a key takes it from the list.
    root->forgetKey(*legacy);
    ASSERT_TRUE(keysWaitUntil([&] {
        const QList<StoredKey> keys = root->store().keys();
        return keys.size() == 2
            && std::none_of(keys.begin(), keys.end(), [&](const StoredKey& key) { return key.keyID == legacyID; });
    }));
    root->store().waitForWorkers();
    QCoreApplication::processEvents();
    world.secrets.onCall = nullptr;
    EXPECT_FALSE(world.keychain->keyLabel(legacyID).has_value()) << "the forgotten key's item is gone";

    std::lock_guard lock(mutex);
    QStringList onGui;
    for (const auto& [operation, onGuiThread] : calls)
        if (onGuiThread)
            onGui << QString::fromStdString(operation);
    EXPECT_TRUE(onGui.isEmpty()) << onGui.join(QStringLiteral(", ")).toStdString();
    for (const char* operation : {"find", "readSecret", "update", "store"})
        EXPECT_NE(std::find(calls.begin(), calls.end(), std::pair<std::string, bool>{operation, false}), calls.end())
            << operation;
}

TEST_F(StartupTest, ALockedStoreListsNoKeysAndTheWelcomeScreenSaysWhy)
{
    world.store(a, "A");
    lockStore();
    ASSERT_TRUE(startShown());
    EXPECT_TRUE(root->store().keys().isEmpty());
    EXPECT_FALSE(root->store().session());
    EXPECT_TRUE(root->showsWelcome());
    EXPECT_EQ(root->welcome()->note(), world.secrets.failMessage);
    EXPECT_TRUE(root->welcome()->findChild<QLabel*>(QStringLiteral("welcomeNote"))->isVisible());

    // Unlocked meanwhile: the next reading (the window coming back to the front) lists the key, and the note goes.
    world.secrets.failFind.reset();
    ASSERT_TRUE(keysReloaded(root->store()));
    EXPECT_EQ(root->store().keys().size(), 1);
    EXPECT_FALSE(root->store().lockedNote().has_value());
    EXPECT_TRUE(root->welcome()->note().isEmpty());
    // ... and the key connects as at a normal start.
    ASSERT_TRUE(keysWaitUntil([&] { return root->store().session() != nullptr; }));
    EXPECT_EQ(root->store().session()->key().keyID, q(a.keyID));
    EXPECT_FALSE(root->showsWelcome());
}

// While the store's unlock prompt is open, Unlock cannot ask again; it can once the request has ended.
TEST_F(StartupTest, UnlockWaitsForTheRequestItStarted)
{
    world.store(a, "A");
    lockStore();
    ASSERT_TRUE(startShown());
    QPushButton* unlock = root->welcome()->unlockButton();
    ASSERT_TRUE(unlock->isVisible());

    // The prompt stays open until the test answers it.
    std::mutex mutex;
    std::condition_variable answered;
    bool open = false;
    bool answer = false;
    world.secrets.onCall = [&](const char* operation, const SecretStore::Query&) {
        if (std::string_view(operation) != "unlock")
            return;
        std::unique_lock lock(mutex);
        open = true;
        answered.wait(lock, [&] { return answer; });
    };
    world.secrets.failUnlock = KeychainFailure::storeLocked; // the person dismisses it
    unlock->click();
    ASSERT_TRUE(keysWaitUntil([&] {
        std::lock_guard lock(mutex);
        return open;
    }));
    EXPECT_FALSE(unlock->isEnabled());
    unlock->click();
    QCoreApplication::processEvents();
    {
        std::lock_guard lock(mutex);
        answer = true;
    }
    answered.notify_all();
    ASSERT_TRUE(keysWaitUntil([&] { return unlock->isEnabled(); }));
    world.secrets.onCall = nullptr;
    EXPECT_EQ(world.secrets.unlockRequests, 1);
    EXPECT_TRUE(unlock->isVisible());
    EXPECT_EQ(keysEntries(*world.log, "Could not unlock the secret store").size(), 1);
}

TEST_F(StartupTest, ALockedStoreOffersUnlockAndTheRememberedKeyConnectsOnceItIs)
{
    world.store(a, "A");
    const StoredKey remembered = world.store(b, "B");
    world.settings->setValue("lastKeyID", remembered.keyID);
    lockStore();
    ASSERT_TRUE(startShown());
    QPushButton* unlock = root->welcome()->unlockButton();
    ASSERT_TRUE(unlock->isVisible());
    EXPECT_EQ(unlock->text(), QStringLiteral("Unlock…"));

    // The keyring's prompt is dismissed: still locked, still offered, and the failure is logged.
    world.secrets.failUnlock = KeychainFailure::storeLocked;
    unlock->click();
    ASSERT_TRUE(keysWaitUntil([&] { return !keysEntries(*world.log, "Could not unlock the secret store").isEmpty(); }));
    ASSERT_TRUE(keysReloaded(root->store()));
    EXPECT_TRUE(root->showsWelcome());
    EXPECT_TRUE(unlock->isVisible());
    EXPECT_FALSE(root->store().session());

    // Unlocked through the prompt: the keys are listed and the remembered key connects.
    world.secrets.failUnlock.reset();
    unlock->click();
    ASSERT_TRUE(keysWaitUntil([&] { return root->store().session() != nullptr; }));
    EXPECT_EQ(world.secrets.unlockRequests, 2);
    EXPECT_EQ(root->store().session()->key().keyID, remembered.keyID);
    EXPECT_EQ(root->store().keys().size(), 2);
    EXPECT_FALSE(root->showsWelcome());
    EXPECT_FALSE(unlock->isVisible());
}
