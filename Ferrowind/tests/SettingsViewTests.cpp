/*
 * Tests of the settings window, driven through its widgets against a real settings file in a
 * temporary folder, an in-memory secret store and a local cloud key-value file. SettingsWorld
 * builds the service graph in member order, so each service can take references to the ones
 * declared above it. view() then opens a window and waits for its first background key listing.
 * Each test clicks widgets or emits their signals, then checks the widgets and also what reached
 * the settings, the keychain, the activity log and the keys-changed tick. Key sync switches run
 * off the GUI thread, so each step that starts one is followed by settle() before the next
 * assertion or dialog press.
 */
#include "ActivityLog.h"
#include "AppContext.h"
#include "ConfirmedWork.h"
#include "CloudKeyValueStore.h"
#include "DownloadDestination.h"
#include "ExistingFilePolicy.h"
#include "Keychain.h"
#include "RemoveSharedKeysSheet.h"
#include "Settings.h"
#include "SettingsSync.h"
#include "SettingsView.h"
#include "StorageAudit.h"

#include "support/InMemorySecretStore.h"
#include "support/KeysTestSupport.h"
#include "support/QtPrinters.h"
#include "support/Shots.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>

namespace {

// The four settings keys the window writes; the fresh-install test checks that none is present
// after the window was opened and visited.
const QStringList fourKeys{QStringLiteral("recordWholeFileChecksum"), QStringLiteral("storageRatePerTBMonth"),
                           QStringLiteral("existingFilePolicy"), QStringLiteral("syncKeys")};

// Members initialize in declaration order: dir first, because the settings and cloud files live in
// it, then settings, because every later service is built on *settings. Destruction runs in
// reverse, so the services go before the settings they refer to.
struct SettingsWorld {
    QTemporaryDir dir;
    // The file sits in a fresh temporary folder, so each world starts with no stored values.
    std::unique_ptr<Settings> settings = std::make_unique<Settings>(dir.filePath(QStringLiteral("settings.ini")));
    ActivityLog log{*settings, QString()};
    AppContext context{*settings};
    InMemorySecretStore secrets;
    Keychain keychain{secrets, *settings, nullptr};
    CloudKeyValueStore cloud{dir.filePath(QStringLiteral("synced.json"))};
    SettingsSync sync{*settings, cloud, context, log};
    DownloadDestination destination{*settings};

    // The caller owns the window; resetting the returned pointer deletes it, which the
    // closing-while-switching test relies on. Waiting in settle() means the first assertions see
    // the listed keys, not a window still loading.
    std::unique_ptr<SettingsView> view()
    {
        auto v = std::make_unique<SettingsView>(
            SettingsView::Services{*settings, destination, keychain, context, log, &sync});
        v->show();
        settle(*v);
        return v;
    }

    // The secret store is worked off the GUI thread: waits until every listing and switch has answered.
    static void settle(SettingsView& v)
    {
        // EXPECT rather than ASSERT, so a wait that reports false marks the test failed without
        // ending it.
        EXPECT_TRUE(keysWaitUntil([&] { return !v.keySync().busy(); }));
    }

    void addItem(const QString& keyID, bool shared)
    {
        // Adds a key-service item whose label is the id plus " name" and whose secret is "secret-"
        // plus the id; the flag puts it among shared or local keys. For example addItem("L1",
        // false) gives a local item "L1 name" holding "secret-L1".
        secrets.entries.push_back({SecretStore::Item{Keychain::keyService, keyID, keyID + QStringLiteral(" name"),
                                                     std::nullopt, shared},
                                   "secret-" + keyID.toUtf8()});
    }

    QStringList ids(Keychain::Scope scope)
    {
        QStringList out = keychain.keyIDs(scope);
        // Sorted so comparisons against the expected lists do not depend on the order the store
        // returns.
        out.sort();
        return out;
    }

    // Only the message text, in log order; detail and level are dropped, and the failure test
    // reads them from the entries directly.
    QStringList messages() const
    {
        QStringList out;
        for (const LogEntry& entry : log.entries())
            out << entry.message;
        return out;
    }
};

// Texts in the order the box returns its buttons; SwitchingOnAndOff compares them against a fixed
// order.
QStringList buttonTexts(QMessageBox* box)
{
    QStringList out;
    for (QAbstractButton* button : box->buttons())
        out << button->text();
    return out;
}

// Clicks the first button whose text matches exactly. If none does, it records a failure and
// returns without clicking, so the later expectations show what was left undone.
void press(QMessageBox* box, const QString& text)
{
    for (QAbstractButton* button : box->buttons())
        if (button->text() == text) {
            button->click();
            return;
        }
    ADD_FAILURE() << "no button " << text.toStdString();
}

} // namespace

TEST(SettingsViewTest, AFreshInstallShowsTheDefaultsAndWritesNothing)
{
    SettingsWorld world;
    auto view = world.view();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    EXPECT_EQ(view->windowTitle(), QStringLiteral("Settings"));
    EXPECT_TRUE(view->checksumToggle()->isChecked());
    EXPECT_TRUE(view->costNote()->isVisible());
    EXPECT_FALSE(view->checksumWarning()->isVisible());
    // Compared through rateText with the current locale, so the check holds under any default
    // locale; 6.95 is the rate shown when nothing is stored.
    EXPECT_EQ(view->rateField()->text(), SettingsView::rateText(6.95, QLocale()));
    EXPECT_EQ(view->policyPicker()->currentText(), QStringLiteral("Keep both"));
    EXPECT_FALSE(view->syncToggle()->isChecked());
    EXPECT_FALSE(view->syncErrorLabel()->isVisible());
    EXPECT_FALSE(view->remainingRow()->isVisible());
    EXPECT_EQ(view->folderLabel()->text(), QStringLiteral("Not chosen yet"));
    // The placeholder role marks that no folder is chosen; a chosen folder switches to WindowText.
    EXPECT_EQ(view->folderLabel()->foregroundRole(), QPalette::PlaceholderText);
    saveShot(view.get(), QStringLiteral("settings-fresh.png"));

    // Visiting the rate field and leaving it unchanged writes nothing either.
    view->rateField()->setFocus();
    // Emitting the signal directly stands in for leaving the field; the text is unchanged, so
    // nothing must be stored.
    Q_EMIT view->rateField()->editingFinished();
    // contains() rather than value(), so even writing the default value would fail here.
    for (const QString& key : fourKeys)
        EXPECT_FALSE(world.settings->contains(key)) << key.toStdString();
}

TEST(SettingsViewTest, TheChecksumToggleStoresTheInverse)
{
    SettingsWorld world;
    auto view = world.view();
    // The toggle shows the negation of recordWholeFileChecksum: the first click unchecks it,
    // stores true, hides the cost note and shows the warning.
    view->checksumToggle()->click();
    EXPECT_EQ(world.settings->value(QStringLiteral("recordWholeFileChecksum")), QVariant(true));
    EXPECT_FALSE(view->checksumToggle()->isChecked());
    EXPECT_FALSE(view->costNote()->isVisible());
    EXPECT_TRUE(view->checksumWarning()->isVisible());
    saveShot(view.get(), QStringLiteral("settings-checksum-off.png"));
    view->checksumToggle()->click();
    EXPECT_EQ(world.settings->value(QStringLiteral("recordWholeFileChecksum")), QVariant(false));
    EXPECT_TRUE(view->costNote()->isVisible());

    // A value adopted from elsewhere shows at once.
    world.settings->setValue(QStringLiteral("recordWholeFileChecksum"), true);
    EXPECT_FALSE(view->checksumToggle()->isChecked());
}

TEST(SettingsViewTest, ThePolicyPickerAndCurrentPolicyReadOnlyTheExactNames)
{
    SettingsWorld world;
    auto view = world.view();
    // Only the exact names "keepBoth", "replace" and "skip" are read; "Replace", "keep" and an
    // empty string all fall back to "Keep both".
    const std::pair<const char*, const char*> cases[] = {
        {"Replace", "Keep both"}, {"keep", "Keep both"},   {"", "Keep both"},
        {"keepBoth", "Keep both"}, {"replace", "Replace it"}, {"skip", "Skip the download"},
    };
    for (const auto& [stored, shown] : cases) {
        world.settings->setValue(QStringLiteral("existingFilePolicy"), QString::fromUtf8(stored));
        EXPECT_EQ(view->policyPicker()->currentText(), QString::fromUtf8(shown)) << stored;
        EXPECT_EQ(ExistingFilePolicy::label(ExistingFilePolicy::current(*world.settings)), QString::fromUtf8(shown));
        // Not rewritten until the user picks.
        EXPECT_EQ(world.settings->value(QStringLiteral("existingFilePolicy")).toString(), QString::fromUtf8(stored));
    }
    // Index 2 is the third entry, which stores "skip"; only this pick rewrites the stored value.
    Q_EMIT view->policyPicker()->activated(2);
    EXPECT_EQ(world.settings->value(QStringLiteral("existingFilePolicy")).toString(), QStringLiteral("skip"));
}

TEST(SettingsViewTest, TheRateFollowsTheLocale)
{
    const QLocale before;
    // The default locale is process-wide, so it is restored at the end; the inner block destroys
    // the world and view before that.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    {
        SettingsWorld world;
        auto view = world.view();
        EXPECT_EQ(view->rateField()->text(), QStringLiteral("6,95"));
        view->rateField()->setFocus();
        view->rateField()->selectAll();
        // "5,5" is read with the German decimal comma as 5.5, then shown again with two decimals
        // as "5,50".
        QTest::keyClicks(view->rateField(), QStringLiteral("5,5"));
        Q_EMIT view->rateField()->editingFinished();
        EXPECT_DOUBLE_EQ(world.settings->get(kStorageRatePerTBMonth), 5.5);
        EXPECT_EQ(view->rateField()->text(), QStringLiteral("5,50"));
        // The validator refuses a negative rate.
        view->rateField()->selectAll();
        QTest::keyClicks(view->rateField(), QStringLiteral("-3"));
        // Only the first character is checked: the validator drops the minus sign, whatever else
        // of "-3" it keeps.
        EXPECT_FALSE(view->rateField()->text().startsWith(QLatin1Char('-')));
    }
    QLocale::setDefault(before);
}

TEST(SettingsViewTest, TheFolderRowFollowsTheChoice)
{
    SettingsWorld world;
    std::optional<QString> answer;
    // The panel is replaced by a lambda returning answer; an empty answer acts as a cancelled
    // panel.
    world.destination.setFolderPanel([&](QWidget*) { return answer; });
    auto view = world.view();
    view->changeFolderButton()->click();
    EXPECT_EQ(view->folderLabel()->text(), QStringLiteral("Not chosen yet"));
    const QString folder = world.dir.filePath(QStringLiteral("downloads"));
    // The folder is created first, so the choice points at a directory that exists.
    ASSERT_TRUE(QDir().mkpath(folder));
    answer = folder;
    view->changeFolderButton()->click();
    EXPECT_EQ(view->folderLabel()->toolTip(), folder);
    EXPECT_TRUE(view->folderLabel()->text().endsWith(QStringLiteral("downloads")));
    EXPECT_EQ(view->folderLabel()->foregroundRole(), QPalette::WindowText);
    // Cancelling after a choice keeps the earlier folder, so the tooltip still shows the full
    // path.
    answer.reset();
    view->changeFolderButton()->click();
    EXPECT_EQ(view->folderLabel()->toolTip(), folder);
}

TEST(KeySyncTest, SwitchingOnAndOff)
{
    enum class Answer { none, first, second, cancel };
    // dialogTitle empty means no question is expected; answer picks the button by position;
    // syncKeys, the after-lists and log give the expected end state.
    struct Case {
        const char* what;
        bool startOn;
        QStringList local, shared;
        std::optional<QString> dialogTitle;
        Answer answer;
        bool syncKeys;
        QStringList localAfter, sharedAfter;
        QStringList log;
    };
    // For example "on, two local keys, one already shared": L1 and S1 are local and S1 is already
    // shared, so the question counts 2 keys, and answering with the first button leaves both
    // shared and none local. The log says 1 key added, because S1 was already in the store.
    const Case cases[] = {
        {"on, no local keys", false, {}, {"S1"}, std::nullopt, Answer::none, true, {}, {"S1"},
         {"Now using shared keys, 0 keys added to the secret store"}},
        {"on, one local key, not added", false, {"L1"}, {}, "Add this computer's key to the shared keys?",
         Answer::second, true, {"L1"}, {}, {"Now using shared keys, 0 keys added to the secret store"}},
        {"on, two local keys, one already shared", false, {"L1", "S1"}, {"S1"},
         "Add this computer's 2 keys to the shared keys?", Answer::first, true, {}, {"L1", "S1"},
         {"Now using shared keys, 1 key added to the secret store"}},
        {"on, cancelled", false, {"L1"}, {}, "Add this computer's key to the shared keys?", Answer::cancel, false,
         {"L1"}, {}, {}},
        {"off, keeping a copy", true, {}, {"S1", "S2", "S3"}, "Stop using the shared keys on this computer?",
         Answer::first, false, {"S1", "S2", "S3"}, {"S1", "S2", "S3"}, {"Stopped using shared keys, 3 copied to this computer"}},
        {"off, none kept", true, {}, {"S1"}, "Stop using the shared keys on this computer?", Answer::second, false,
         {}, {"S1"}, {"Stopped using shared keys, none kept on this computer"}},
        {"off, cancelled", true, {}, {"S1"}, "Stop using the shared keys on this computer?", Answer::cancel, true,
         {}, {"S1"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SettingsWorld world;
        if (c.startOn)
            world.settings->setValue(QStringLiteral("syncKeys"), true);
        for (const QString& id : c.local)
            world.addItem(id, false);
        for (const QString& id : c.shared)
            world.addItem(id, true);
        auto view = world.view();
        // Read after the window has opened, so its first listing does not count toward the
        // expected bump.
        const int tick = world.context.keysChangedTick();
        view->syncToggle()->click();
        // The toggle keeps showing the stored state until a switch has worked.
        EXPECT_EQ(view->syncToggle()->isChecked(), c.startOn);
        SettingsWorld::settle(*view);
        // Cases without a question have already finished switching on, so the toggle is checked;
        // while a question is open, it still shows the starting state.
        EXPECT_EQ(view->syncToggle()->isChecked(), c.dialogTitle ? c.startOn : true);
        QMessageBox* box = c.startOn ? view->stopDialog() : view->addDialog();
        if (c.dialogTitle) {
            ASSERT_NE(box, nullptr);
            EXPECT_EQ(box->text(), *c.dialogTitle);
            const QStringList expected = c.startOn
                ? QStringList{"Keep a Copy on This Computer", "Start With No Keys", "Cancel"}
                : QStringList{"Add Them and Start Syncing", "Start Syncing Without Adding Them", "Cancel"};
            EXPECT_EQ(buttonTexts(box), expected);
            // Answer::none never reaches here, because those cases expect no dialog.
            const int index = c.answer == Answer::first ? 0 : c.answer == Answer::second ? 1 : 2;
            press(box, expected[index]);
            SettingsWorld::settle(*view);
        } else {
            EXPECT_EQ(box, nullptr);
        }
        EXPECT_EQ(world.settings->value(QStringLiteral("syncKeys")).toBool(), c.syncKeys);
        EXPECT_EQ(view->syncToggle()->isChecked(), c.syncKeys);
        // The cloud is observed only when sync ends up on after a completed switch; "on,
        // cancelled" leaves it off.
        EXPECT_EQ(world.sync.isObservingCloud(), c.syncKeys && !c.log.isEmpty());
        EXPECT_EQ(world.ids(Keychain::Scope::local), c.localAfter);
        EXPECT_EQ(world.ids(Keychain::Scope::synced), c.sharedAfter);
        EXPECT_EQ(world.messages(), c.log);
        // Each completed switch bumps the tick exactly once; a cancelled one leaves it unchanged.
        EXPECT_EQ(world.context.keysChangedTick(), tick + (c.log.isEmpty() ? 0 : 1));
        EXPECT_TRUE(view->keySync().contributing().isEmpty());
        // Keys still shared while sync is off are offered for removal; never while it is on.
        const bool offersRemoval = !c.syncKeys && !c.sharedAfter.isEmpty();
        EXPECT_EQ(view->remainingRow()->isVisible(), offersRemoval);
        if (offersRemoval) {
            EXPECT_EQ(view->remainingLabel()->text(),
                      RemoveSharedKeysSheet::sharedKeysRemainingText(static_cast<int>(c.sharedAfter.size())));
        }
    }
}

TEST(KeySyncTest, AStoreFailureShowsInRedAndChangesNothing)
{
    SettingsWorld world;
    world.addItem(QStringLiteral("L1"), false);
    // Makes the store's update calls fail with this code and message, so the switch fails after
    // the question is answered.
    world.secrets.failUpdate = -25293;
    world.secrets.failMessage = QStringLiteral("Keyring refused the change");
    auto view = world.view();
    const int tick = world.context.keysChangedTick();
    view->syncToggle()->click();
    SettingsWorld::settle(*view);
    press(view->addDialog(), QStringLiteral("Add Them and Start Syncing"));
    SettingsWorld::settle(*view);
    // A failed switch leaves the toggle off, no syncKeys entry at all, no cloud observation and
    // the same tick.
    EXPECT_FALSE(view->syncToggle()->isChecked());
    EXPECT_FALSE(world.settings->contains(QStringLiteral("syncKeys")));
    EXPECT_FALSE(world.sync.isObservingCloud());
    EXPECT_EQ(world.context.keysChangedTick(), tick);
    ASSERT_TRUE(view->syncErrorLabel()->isVisible());
    const QString shown = view->syncErrorLabel()->text();
    EXPECT_TRUE(shown.contains(QStringLiteral("Keyring refused the change"))) << shown.toStdString();
    ASSERT_EQ(world.log.entries().size(), 1);
    EXPECT_EQ(world.log.entries().front().message, QStringLiteral("Could not change key sync"));
    // The log detail carries the same text as the red label.
    EXPECT_EQ(world.log.entries().front().detail, shown);
    EXPECT_EQ(world.log.entries().front().level, nuvelo::B2LogLevel::error);

    // The next attempt starts by clearing the message.
    world.secrets.failUpdate.reset();
    view->syncToggle()->click();
    SettingsWorld::settle(*view);
    press(view->addDialog(), QStringLiteral("Add Them and Start Syncing"));
    // Checked right after the press and before settle(), so the message is cleared when the
    // attempt starts, not when it ends.
    EXPECT_FALSE(view->syncErrorLabel()->isVisible());
    SettingsWorld::settle(*view);
    EXPECT_TRUE(view->syncToggle()->isChecked());
}

TEST(KeySyncTest, RemovingTheSharedKeysHidesTheRow)
{
    SettingsWorld world;
    world.addItem(QStringLiteral("S1"), true);
    auto view = world.view();
    // With sync off and S1 still shared, the removal row shows as soon as the window opens.
    ASSERT_TRUE(view->remainingRow()->isVisible());
    EXPECT_EQ(view->remainingLabel()->text(), RemoveSharedKeysSheet::sharedKeysRemainingText(1));
    saveShot(view.get(), QStringLiteral("settings-sync-off-keys-still-shared.png"));
    view->removeSharedButton()->click();
    RemoveSharedKeysSheet* sheet = view->removeSheet();
    ASSERT_NE(sheet, nullptr);
    // The sheet takes the typed word "remove" as its confirmation.
    sheet->confirmationField()->setText(QStringLiteral("remove"));
    sheet->removeButton()->click();
    // Removal runs in the background, so the test waits for the row to hide instead of checking at
    // once.
    ASSERT_TRUE(keysWaitUntil([&] { return !view->remainingRow()->isVisible(); }));
    EXPECT_TRUE(world.ids(Keychain::Scope::synced).isEmpty());
}

TEST(KeySyncTest, TheSecretStoreIsNeverCalledOnTheGuiThread)
{
    SettingsWorld world;
    world.addItem(QStringLiteral("L1"), false);
    world.addItem(QStringLiteral("S1"), true);
    std::mutex mutex;
    int calls = 0;
    QStringList onGui;
    QThread* gui = QThread::currentThread();
    // Store calls come from worker threads, so the counter and list are guarded by the mutex that
    // the final checks also take.
    world.secrets.onCall = [&](const char* operation, const SecretStore::Query&) {
        std::lock_guard lock(mutex);
        ++calls;
        if (QThread::currentThread() == gui)
            onGui << QString::fromLatin1(operation);
    };
    // The window lists the shared keys when it shows, then sync goes on (adding the local key) and off again
    // (keeping a copy), and the remaining shared key is removed.
    auto view = world.view();
    ASSERT_TRUE(view->remainingRow()->isVisible());
    view->syncToggle()->click();
    SettingsWorld::settle(*view);
    ASSERT_NE(view->addDialog(), nullptr);
    press(view->addDialog(), QStringLiteral("Add Them and Start Syncing"));
    SettingsWorld::settle(*view);
    ASSERT_TRUE(view->syncToggle()->isChecked());
    view->syncToggle()->click();
    ASSERT_NE(view->stopDialog(), nullptr);
    press(view->stopDialog(), QStringLiteral("Keep a Copy on This Computer"));
    SettingsWorld::settle(*view);
    ASSERT_FALSE(view->syncToggle()->isChecked());
    view->removeSharedButton()->click();
    ASSERT_NE(view->removeSheet(), nullptr);
    view->removeSheet()->confirmationField()->setText(QStringLiteral("remove"));
    view->removeSheet()->removeButton()->click();
    ASSERT_TRUE(keysWaitUntil([&] { return !view->remainingRow()->isVisible(); }));
    // Cleared before the locals it captures are destroyed; world is declared first and destroyed
    // last, so a later store call would otherwise reach freed locals.
    world.secrets.onCall = nullptr;

    std::lock_guard lock(mutex);
    // More than five calls shows that the sequence really reached the store, so an empty onGui is
    // not empty by default.
    EXPECT_GT(calls, 5);
    EXPECT_TRUE(onGui.isEmpty()) << onGui.join(QStringLiteral(", ")).toStdString();
}

TEST(KeySyncTest, ClosingTheWindowWhileTheSwitchRunsStillEndsIt)
{
    SettingsWorld world;
    world.addItem(QStringLiteral("L1"), false);
    // The secret store holds the first change until the window has gone.
    std::mutex mutex;
    std::condition_variable opened;
    bool gateOpen = false;
    bool changeArrived = false;
    // Only the update call blocks: it announces that it has arrived, then waits on the gate the
    // test opens after the window is gone.
    world.secrets.onCall = [&](const char* operation, const SecretStore::Query&) {
        if (std::string_view(operation) != "update")
            return;
        std::unique_lock lock(mutex);
        changeArrived = true;
        opened.notify_all();
        opened.wait(lock, [&] { return gateOpen; });
    };
    auto view = world.view();
    const int tick = world.context.keysChangedTick();
    view->syncToggle()->click();
    SettingsWorld::settle(*view);
    press(view->addDialog(), QStringLiteral("Add Them and Start Syncing"));
    {
        std::unique_lock lock(mutex);
        // The test waits until the worker is inside the update, so the switch is surely in flight
        // when the window is destroyed.
        opened.wait(lock, [&] { return changeArrived; });
    }
    EXPECT_EQ(ConfirmedWork::shared().running().keySyncs, 1); // the quit question counts it
    // The window is deleted while the worker is still blocked inside the store.
    view.reset();
    {
        std::lock_guard lock(mutex);
        gateOpen = true;
    }
    opened.notify_all();
    // The running count returns to zero only once the switch has finished without its window.
    ASSERT_TRUE(keysWaitUntil([] { return ConfirmedWork::shared().running().keySyncs == 0; }));
    world.secrets.onCall = nullptr;

    // The outcome matches a switch completed with the window open: setting stored, L1 moved to
    // shared, one log line, one tick, cloud observed.
    EXPECT_TRUE(world.settings->value(QStringLiteral("syncKeys")).toBool());
    EXPECT_TRUE(world.ids(Keychain::Scope::local).isEmpty());
    EXPECT_EQ(world.ids(Keychain::Scope::synced), QStringList{"L1"});
    EXPECT_EQ(world.messages(), QStringList{"Now using shared keys, 1 key added to the secret store"});
    EXPECT_EQ(world.context.keysChangedTick(), tick + 1);
    EXPECT_TRUE(world.sync.isObservingCloud());

    // Settings opened again shows sync on and offers no removal of the key that is now shared.
    auto again = world.view();
    EXPECT_TRUE(again->syncToggle()->isChecked());
    EXPECT_FALSE(again->remainingRow()->isVisible());
}

// While the keys move to shared items they stay listed through the note of keys being shared; a switch that
// worked writes "syncKeys" before it clears that note, so the keys never drop out of the list, on disk either.
TEST(KeySyncTest, TurningOnWritesTheSettingBeforeClearingTheNoteOfKeysBeingShared)
{
    SettingsWorld world;
    world.addItem(QStringLiteral("L1"), false);
    world.addItem(QStringLiteral("L2"), false);
    auto view = world.view();
    std::optional<QVariant> storedSyncKeys;
    QStringList listed;
    // The view is the connection context, so the handler is dropped with the window. It acts only
    // on the change that removes the note, not on the one that writes it.
    QObject::connect(world.settings.get(), &Settings::changed, view.get(), [&](const QString& key) {
        if (key != Keychain::keysLeftSharedSetting || world.settings->contains(Keychain::keysLeftSharedSetting))
            return;
        // What a start of the application would read from disk now, and the key list it would show.
        storedSyncKeys = QSettings(world.settings->fileName(), world.settings->format()).value(Keychain::syncKeysSetting);
        for (const Keychain::KeyItem& item : world.keychain.listKeyItems())
            listed << item.keyID;
        listed.sort();
    });
    view->syncToggle()->click();
    SettingsWorld::settle(*view);
    press(view->addDialog(), QStringLiteral("Add Them and Start Syncing"));
    SettingsWorld::settle(*view);
    ASSERT_EQ(world.ids(Keychain::Scope::synced), (QStringList{"L1", "L2"}));
    // has_value shows that the handler ran, so the two checks below are not vacuous.
    ASSERT_TRUE(storedSyncKeys.has_value()) << "the note of keys being shared was never cleared";
    EXPECT_TRUE(storedSyncKeys->toBool());
    EXPECT_EQ(listed, (QStringList{"L1", "L2"}));
}
