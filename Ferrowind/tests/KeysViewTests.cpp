/*
 * Tests the keys pane against an emulated B2 service: each test builds an account and its keys in
 * the emulator, opens a pane on a session, and checks table rows, notices, menus, summary text,
 * deletion alerts and created-key sheets. The fixture wires an in-memory secret store into a
 * keychain and that keychain into a key store, which the pane reads for its holding column.
 * Helpers open panes, wait for listing and background work to end, and find rows by key name.
 * Several tests reset the pane in the middle of a create or delete and reopen it, relying on the
 * process-wide ConfirmedWork and AccountKeyWork trackers to carry that work into the next pane.
 * Tests dismiss whatever such work they leave pending, so later tests start from the same counts.
 */
#include "ConnectionScreens.h"
#include "AddKeyView.h"
#include "ConfirmedWork.h"
#include "CreatedKeyView.h"
#include "KeyStore.h"
#include "KeysModel.h"
#include "Keychain.h"
#include "KeysView.h"
#include "NewKeyView.h"

#include "support/EmulatorSession.h"
#include "support/InMemorySecretStore.h"
#include "support/KeysEmulatorWorld.h"

#include <QAbstractItemModelTester>
#include <QAction>
#include <QCheckBox>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QTableView>
#include <QThread>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace {

using nuvelo::B2ApplicationKey;
using nuvelo::B2Capability;

// Converts emulator strings (IDs, names, secrets) so they can be compared with the QString data
// the models return.
QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

// Lets a key list, create and delete keys and see buckets; tests give it to the session's own key
// so the pane shows a full table.
const std::vector<std::string> kManager = {"listKeys", "writeKeys", "deleteKeys", "listBuckets"};

// Members are built in declaration order and destroyed in reverse: the keychain binds to the
// secret store and settings, and the store binds to the keychain, so those declarations must stay
// in this order. The model tester goes before the pane, and the pane before the store it points
// at. Each test gets its own emulated world, but ConfirmedWork and AccountKeyWork are shared
// across tests.
struct KeysViewTest : ::testing::Test {
    KeysEmulatorWorld world;
    InMemorySecretStore secrets;
    Keychain keychain{secrets, *world.settings, world.log.get()};
    KeyStore store{keychain, *world.settings, *world.log, world.services};
    // Replaced by each open; tests reset it to stand for the user leaving the keys section while
    // work is still running.
    std::unique_ptr<KeysView> pane;
    // Reports breaches of the item-model contract as warnings rather than failures, so a contract
    // breach shows in the output without ending the test.
    std::unique_ptr<QAbstractItemModelTester> tester;

    // Waits for both the listing and any account work, so callers read a settled table; openListed
    // is for tests that need the pane while work is still out.
    void open(const std::shared_ptr<B2Session>& session, bool withStore = true)
    {
        openListed(session, withStore);
        waitIdle();
    }
    // Opens the pane and waits for its listing only: work of the account may still be running.
    void openListed(const std::shared_ptr<B2Session>& session, bool withStore = true)
    {
        // Passing no store gives a pane without holding information; the test of row texts expects
        // an empty held column and no add item then.
        pane = std::make_unique<KeysView>(KeysView::Inputs{*world.settings, *world.log, withStore ? &store : nullptr});
        // Attached before the session is set, so the tester also watches the rows the first
        // listing inserts.
        tester = std::make_unique<QAbstractItemModelTester>(pane->tableModel(),
                                                            QAbstractItemModelTester::FailureReportingMode::Warning);
        pane->setSession(session);
        // Shown at a fixed size: notice and sheet checks test visibility, and the sort test clicks
        // the header at a section's position.
        pane->resize(1100, 600);
        pane->show();
        // keysWaitUntil polls the condition with a time limit, so a listing that never ends fails
        // here instead of hanging.
        ASSERT_TRUE(keysWaitUntil([&] { return !pane->model().isLoading(); }));
    }
    // The created-key sheet on screen in the pane, waiting for it up to `boundMs`; none when none comes.
    CreatedKeyView* shownCreatedSheet(int boundMs = 10000)
    {
        // Every poll scans all sheets under the pane and keeps only a visible one, so a sheet
        // already hidden after Done but not yet deleted is not counted; with several visible, the
        // last one found is returned.
        CreatedKeyView* found = nullptr;
        keysWaitUntil([&] {
            for (CreatedKeyView* sheet : pane->findChildren<CreatedKeyView*>())
                if (sheet->isVisible())
                    found = sheet;
            return found != nullptr;
        }, boundMs);
        // Null when the limit passes; tests give a short limit, such as 300 ms, to check that no
        // further sheet comes.
        return found;
    }
    // The key name the sheet shows, and Done pressed on it once its safekeeping is confirmed.
    QString dismiss(CreatedKeyView* sheet)
    {
        // The sheet's text starts with a line of the form "keyName: laptop", as the clipboard test
        // shows, so taking the first line and dropping the prefix gives "laptop".
        const QString name = sheet->allText().section(u'\n', 0, 0).remove(QStringLiteral("keyName: "));
        // Unticked so that dismissing here stores nothing in the keychain and leaves the store
        // unchanged for later checks.
        sheet->addToFerrowind()->setChecked(false);
        sheet->acknowledgement()->setChecked(true);
        // The sheet may delete itself on Done; the guard turns null then, so the wait accepts
        // either its deletion or its hiding.
        QPointer<CreatedKeyView> guard(sheet);
        sheet->doneButton()->click();
        keysWaitUntil([&] { return guard.isNull() || !guard->isVisible(); });
        return name;
    }
    // Creates the key through the new-key form, as a person would.
    void createInForm(const QString& name)
    {
        // Runs the same command the menu's New item runs, which opens the form as a child of the
        // pane.
        pane->paneCommands()->newObject->run();
        auto* form = pane->findChild<NewKeyView*>();
        ASSERT_NE(form, nullptr);
        form->setName(name);
        // The create goes out without blocking; callers wait for the created-key sheet afterwards.
        form->pressCreate();
    }
    // The selected keys deleted as a person would: Delete, then Delete Keys in the confirmation.
    void deleteSelection()
    {
        // The alert is found by object name; its default button is Cancel, so the delete button is
        // pressed explicitly.
        pane->confirmDeletion();
        auto* alert = pane->findChild<QMessageBox*>("deleteKeysAlert");
        ASSERT_NE(alert, nullptr);
        // Only a button whose text is exactly "Delete Keys" is pressed; with any other text
        // nothing is clicked and no key is deleted.
        for (QAbstractButton* button : alert->buttons())
            if (button->text() == "Delete Keys")
                button->click();
    }
    void waitIdle()
    {
        // Used after actions whose result arrives later, such as deletes and creates, before
        // reading the table.
        ASSERT_TRUE(keysWaitUntil([&] { return !pane->model().isLoading() && !pane->model().isWorking(); }));
    }
    // Row texts of one column in the order shown.
    QStringList column(int column)
    {
        QStringList out;
        // Reads through the view's model, which gives the order shown on screen; sourceIndex reads
        // the table model itself instead.
        const QAbstractItemModel* model = pane->table()->model();
        for (int row = 0; row < model->rowCount(); ++row)
            out << model->index(row, column).data().toString();
        return out;
    }
    QModelIndex sourceIndex(const QString& name, int column = KeysTableModel::name)
    {
        KeysTableModel* model = pane->tableModel();
        // The first row whose key name matches wins; with no match the index is invalid, its data
        // is an empty QVariant, and comparisons fail instead of crashing.
        for (int row = 0; row < model->rowCount(); ++row)
            if (q(model->keyAt(row).keyName) == name)
                return model->index(row, column);
        return {};
    }
    // Gives an empty string when no row has the name.
    QString idOf(const QString& name) { return sourceIndex(name).data(KeysTableModel::KeyIDRole).toString(); }
    QStringList menuItems(const QSet<QString>& ids)
    {
        std::unique_ptr<QMenu> menu(pane->keyMenu(ids, nullptr));
        if (!menu)
            return {QStringLiteral("<none>")};
        QStringList items;
        for (QAction* action : menu->actions())
            items << (action->isSeparator() ? QStringLiteral("-") : action->text());
        return items;
    }
    void storeKey(const b2emu::Credentials& credentials, const QString& label)
    {
        // Writes straight to the keychain, then waits for the store to reload, so the held column
        // and menus reflect the saved key; KeyStore::unnamedKeyLabel as the label marks the key as
        // not named.
        keychain.saveKey(q(credentials.keyID), q(credentials.applicationKey), label, q(credentials.accountID));
        ASSERT_TRUE(keysReloaded(store));
    }
    // The emulator counts across the whole test, so callers compare the count before and after an
    // action.
    int listRequests() { return world.emulator().requestCount("b2_list_keys"); }
};

// Creates the key through a client authorised with the given master key, so it goes the same API
// way as in the app; duration is in seconds, for example 86400 for one day.
b2emu::Credentials keyNamed(KeysEmulatorWorld& world, const b2emu::Credentials& master, const std::string& name,
                            std::vector<std::string> capabilities, std::vector<std::string> buckets = {},
                            std::optional<std::string> prefix = std::nullopt, std::optional<int64_t> duration = {})
{
    auto client = world.services->makeClient(q(master.keyID), q(master.applicationKey));
    std::unordered_set<B2Capability> set;
    // Duplicate capability names collapse in the set.
    for (const auto& c : capabilities)
        set.insert(B2Capability(c));
    const auto created = client->createKey(name, set, buckets, prefix, duration);
    // Returns the new key's credentials, including the secret that the create call returns.
    return {master.accountID, created.key.applicationKeyID, created.applicationKey};
}

} // namespace

// Checks the notice, the enabled actions and the number of list requests for each kind of session
// that leaves no table.
TEST_F(KeysViewTest, EachNoticeSaysWhyThereIsNoTable)
{
    enum class Who { nobody, key, master };
    struct Case {
        Who who;
        std::vector<std::string> capabilities;
        QString title;
        QString description;
        bool newEnabled;
        bool toolbarRefresh;
        bool listed;
    };
    // The cases map to the outcomes: no session gives "Not Connected"; writeKeys without listKeys
    // hides existing keys but keeps New; no key capability blocks everything; only the master key
    // lists, and lists nothing.
    const Case cases[] = {
        {Who::nobody, {}, "Not Connected", "Connect with a key to manage the account's keys.", false, false, false},
        {Who::key, {"writeKeys", "listBuckets"}, "Existing Keys Are Hidden",
         QStringLiteral("\u201CUploader\u201D can create keys but not list them, so the account's existing keys cannot "
                        "be shown. New Key still works."),
         true, false, false},
        {Who::key, {"listBuckets"}, "This Key Cannot Manage Keys",
         QStringLiteral("\u201CUploader\u201D does not have the listKeys permission, and key management needs it."),
         false, false, false},
        // B2 never lists the master key, so an account with no other key lists nothing.
        {Who::master, {}, "No Application Keys", "Only the Master Application Key exists on this account.", true, true,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title.toStdString());
        // Taken per case, because the request count grows over the whole loop.
        const int before = listRequests();
        // A fresh account per case, so keys of one case never appear in another.
        const auto account = world.emulator().createAccount();
        std::shared_ptr<B2Session> session;
        // Who::nobody leaves the session null, which opens an unconnected pane.
        if (c.who == Who::key)
            session = world.session(world.emulator().createKey(account.accountID, c.capabilities), "Uploader");
        else if (c.who == Who::master)
            session = world.session(account, "Uploader");
        open(session);
        EXPECT_EQ(pane->noticeTitle(), c.title);
        EXPECT_EQ(pane->noticeDescription(), c.description);
        auto* notice = pane->findChild<ContentUnavailableView*>("keysNotice");
        ASSERT_NE(notice, nullptr);
        EXPECT_TRUE(notice->isVisible());
        EXPECT_EQ(notice->title(), c.title);
        EXPECT_EQ(pane->newAction()->isEnabled(), c.newEnabled);
        EXPECT_FALSE(pane->deleteAction()->isEnabled());
        EXPECT_EQ(pane->refreshAction()->isEnabled(), c.toolbarRefresh);
        const auto commands = pane->paneCommands();
        ASSERT_TRUE(commands);
        EXPECT_EQ(commands->objectMenuTitle, QStringLiteral("Key"));
        EXPECT_EQ(commands->newObject->isEnabled, c.newEnabled);
        EXPECT_TRUE(commands->refresh->isEnabled); // the menu's Refresh does not test listKeys
        // Only the master case sends a list request; the restricted keys are expected to get their
        // notice from their capabilities alone, with no request.
        EXPECT_EQ(listRequests() - before, c.listed ? 1 : 0);
        EXPECT_TRUE(pane->summaryLabel()->text() == (c.listed ? "0 keys" : ""));
    }
}

// Checks the default name order, orders read back from the stored setting, and the setting written
// by a header click.
TEST_F(KeysViewTest, TheTableSortsPlainlyAndKeepsTheStoredOrder)
{
    const auto master = world.emulator().createAccount();
    const auto bucket = world.emulator().createBucket(master.accountID, "photos-" + master.accountID);
    keyNamed(world, master, "key10", {"listFiles"}, {}, std::string("logs/"));
    keyNamed(world, master, "Key2", {"listFiles"}, {bucket}, std::nullopt, 86400);
    keyNamed(world, master, "key1", {"listFiles"}, {}, std::nullopt, 3600);
    open(world.session(master));
    // The default order compares names plainly: "Key2" comes first because an uppercase K orders
    // before a lowercase k, and "key1" comes before "key10" because it is a prefix of it.
    ASSERT_EQ(column(KeysTableModel::name), (QStringList{"Key2", "key1", "key10"}));

    struct Case {
        QString stored;
        QStringList order;
    };
    const Case cases[] = {
        {"expires:asc", {"key1", "Key2", "key10"}},       // keys without expiry come last
        {"nonsense:asc,:desc,name", {"Key2", "key1", "key10"}}, // nothing usable: by name
        {"nonsense:asc,name:desc", {"key10", "key1", "Key2"}},  // the usable part alone
    };
    for (const Case& c : cases) {
        // Only the setting changes here; the test expects the table to follow the stored value at
        // once.
        world.settings->setValue("table.keys.sort", c.stored);
        EXPECT_EQ(column(KeysTableModel::name), c.order) << c.stored.toStdString();
    }
    // All buckets and no prefix: an empty sort key, so first.
    world.settings->setValue("table.keys.sort", QStringLiteral("reach:asc"));
    EXPECT_EQ(column(KeysTableModel::name).front(), "key1");

    // A header click stores the new order under the same identifiers.
    world.settings->setValue("table.keys.sort", QString());
    // Clicks 10 pixels into the id section, near the top of the header.
    QTest::mouseClick(pane->table()->horizontalHeader()->viewport(), Qt::LeftButton, {},
                      QPoint(pane->table()->horizontalHeader()->sectionViewportPosition(KeysTableModel::id) + 10, 5));
    EXPECT_TRUE(world.settings->value("table.keys.sort").toString().startsWith("id:"))
        << world.settings->value("table.keys.sort").toString().toStdString();
}

// Checks the reach text, the held column, the second line, selectability and the context menu for
// keys held in different ways.
TEST_F(KeysViewTest, RowsTellReachHoldingAndUse)
{
    const auto master = world.emulator().createAccount();
    const auto listed = world.emulator().createBucket(master.accountID, "listed-" + master.accountID);
    const auto other = world.emulator().createBucket(master.accountID, "other-" + master.accountID);
    const auto manager = keyNamed(world, master, "manager", kManager);
    const auto two = keyNamed(world, master, "two", {"listFiles"}, {listed, other});
    const auto one = keyNamed(world, master, "one", {"listFiles"}, {listed});
    const auto prefixed = keyNamed(world, master, "prefixed", {"listFiles", "deleteFiles"}, {}, std::string("pre/"));
    storeKey(manager, "manager");
    // Stored under the unnamed label, so its row gets the second line and the rename item.
    storeKey(one, KeyStore::unnamedKeyLabel);
    storeKey(two, "two");
    open(world.session(manager, "manager"));
    // Only the first bucket is known to the window.
    std::vector<nuvelo::B2Bucket> buckets(1);
    buckets[0].bucketID = listed;
    buckets[0].bucketName = "Listed";
    pane->setBuckets(buckets);

    EXPECT_EQ(sourceIndex("two", KeysTableModel::reach).data().toString(), "Listed, " + q(other));
    EXPECT_TRUE(sourceIndex("two").data(KeysTableModel::SeveralBucketsRole).toBool());
    EXPECT_EQ(sourceIndex("one", KeysTableModel::reach).data().toString(), "Listed");
    EXPECT_FALSE(sourceIndex("one").data(KeysTableModel::SeveralBucketsRole).toBool());
    // A key with no bucket restriction shows "All buckets" followed by its name prefix.
    EXPECT_EQ(sourceIndex("prefixed", KeysTableModel::reach).data().toString(), QStringLiteral("All buckets · pre/"));

    struct Case {
        QString name;
        QString held;
        QString secondLine;
        bool selectable;
        QStringList menu;
    };
    // manager is the session's own key: "In use", not selectable and without a delete item;
    // prefixed was never stored, so it offers "Add…".
    const Case cases[] = {
        {"manager", "In use", "", false, {"Key Details", "-", "Copy Key Name", "Copy Key ID"}},
        {"two", "Yes", "", true, {"Key Details", "-", "Copy Key Name", "Copy Key ID", "-", "Delete Key…"}},
        {"one", "Yes", "not named in Ferrowind", true,
         {"Key Details", "-", "Copy Key Name", "Copy Key ID", "-", "Use This Name in Ferrowind", "-", "Delete Key…"}},
        {"prefixed", "Add…", "", true,
         {"Key Details", "-", "Copy Key Name", "Copy Key ID", "-", "Add to Ferrowind…", "-", "Delete Key…"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        EXPECT_EQ(sourceIndex(c.name, KeysTableModel::held).data().toString(), c.held);
        EXPECT_EQ(sourceIndex(c.name).data(KeysTableModel::SecondLineRole).toString(), c.secondLine);
        EXPECT_EQ(bool(sourceIndex(c.name).flags() & Qt::ItemIsSelectable), c.selectable);
        EXPECT_EQ(menuItems({idOf(c.name)}), c.menu);
    }
    EXPECT_TRUE(sourceIndex("manager").data(KeysTableModel::IsCurrentRole).toBool());
    EXPECT_TRUE(sourceIndex("prefixed").data(KeysTableModel::CanDeleteSomethingRole).toBool());
    // A selection of two keys gets no context menu.
    EXPECT_EQ(menuItems({idOf("one"), idOf("two")}), QStringList{"<none>"});

    // "Use This Name in Ferrowind" renames the stored label; the second line and the item go.
    pane->useKeyNameInStore(*pane->model().key(idOf("one")));
    ASSERT_TRUE(keysWaitUntil([&] { return sourceIndex("one").data(KeysTableModel::SecondLineRole).toString().isEmpty(); }));
    EXPECT_FALSE(menuItems({idOf("one")}).contains("Use This Name in Ferrowind"));

    // Without a store the table still lists the keys, without the holding information.
    open(world.session(manager, "manager"), false);
    EXPECT_EQ(sourceIndex("prefixed", KeysTableModel::held).data().toString(), "");
    EXPECT_FALSE(menuItems({idOf("prefixed")}).contains("Add to Ferrowind…"));
}

// Records every secret-store call that happens on the GUI thread while the pane shows, shows again
// and renames a key, and expects none.
TEST_F(KeysViewTest, TheSecretStoreIsCalledOffTheGuiThreadWhenThePaneShowsAndRenames)
{
    const auto master = world.emulator().createAccount();
    const auto manager = keyNamed(world, master, "manager", kManager);
    const auto one = keyNamed(world, master, "one", {"listFiles"});
    storeKey(manager, "manager");
    storeKey(one, KeyStore::unnamedKeyLabel);
    // The hook runs on worker threads, so the count and the list are guarded.
    std::mutex mutex;
    QStringList onGui;
    int calls = 0;
    // Taken on the test's thread, which is the GUI thread.
    QThread* gui = QThread::currentThread();
    secrets.onCall = [&](const char* operation, const SecretStore::Query&) {
        std::lock_guard lock(mutex);
        ++calls;
        if (QThread::currentThread() == gui)
            onGui << QString::fromLatin1(operation);
    };
    // Showing the pane reads the stored keys; "Use This Name in Ferrowind" renames one and reads them again.
    open(world.session(manager, "manager"));
    // Hiding and showing again should trigger another read of the stored keys.
    pane->hide();
    pane->show();
    pane->useKeyNameInStore(*pane->model().key(idOf("one")));
    ASSERT_TRUE(keysWaitUntil([&] { return sourceIndex("one").data(KeysTableModel::SecondLineRole).toString().isEmpty(); }));
    // Unset before the checks, so later calls from workers no longer touch these locals.
    secrets.onCall = nullptr;
    // The stored label now matches the key's B2 name, "one".
    EXPECT_EQ(keychain.keyLabel(q(one.keyID)), QStringLiteral("one"));

    // Held while reading, so a worker cannot be adding to the list at the same time.
    std::lock_guard lock(mutex);
    // At least the reads on showing plus the rename; more calls are allowed.
    EXPECT_GE(calls, 3);
    EXPECT_TRUE(onGui.isEmpty()) << onGui.join(QStringLiteral(", ")).toStdString();
}

// Checks the confirmation wording for one key and for several, and that the session's own key
// stays out of any selection.
TEST_F(KeysViewTest, DeletingAsksWithTheRightWordsAndSparesTheKeyInUse)
{
    const auto master = world.emulator().createAccount();
    const auto manager = keyNamed(world, master, "manager", kManager);
    for (const char* name : {"alpha", "backup", "gamma"})
        keyNamed(world, master, name, {"listFiles"});
    open(world.session(manager, "manager"));

    pane->setSelection({idOf("manager")});
    // The session's own key is filtered out of the selection, leaving it empty.
    EXPECT_TRUE(pane->selection().isEmpty()); // the key in use cannot be selected
    pane->setSelection({idOf("backup")});
    EXPECT_TRUE(pane->deleteAction()->isEnabled());
    EXPECT_EQ(pane->paneCommands()->deleteObject->title, QStringLiteral("Delete Key…"));
    EXPECT_TRUE(pane->paneCommands()->editObject->isEnabled);
    // One key is named in curly quotes: "Delete “backup”?".
    EXPECT_EQ(KeysView::deleteConfirmationTitle(pane->deletableKeys()), QStringLiteral("Delete \u201Cbackup\u201D?"));

    pane->setSelection({idOf("alpha"), idOf("gamma")});
    // The account has four keys here: manager, alpha, backup and gamma.
    EXPECT_EQ(pane->summaryLabel()->text(), "2 of 4 selected");
    EXPECT_FALSE(pane->paneCommands()->editObject->isEnabled);
    EXPECT_EQ(pane->paneCommands()->deleteObject->title, QStringLiteral("Delete Keys…"));
    pane->confirmDeletion();
    auto* alert = pane->findChild<QMessageBox*>("deleteKeysAlert");
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text(), "Delete 2 keys?");
    EXPECT_EQ(alert->informativeText(),
              "This takes effect immediately. Anything still authenticating with these keys (scripts, backups, another "
              "computer) stops working at once, and they cannot be restored.");
    // Cancel is the default button, so pressing Enter in the alert deletes nothing.
    EXPECT_EQ(alert->defaultButton()->text(), "Cancel");
    for (QAbstractButton* button : alert->buttons())
        if (button->text() == "Delete Keys")
            button->click();
    waitIdle();
    EXPECT_EQ(column(KeysTableModel::name), (QStringList{"backup", "manager"}));
    EXPECT_TRUE(pane->selection().isEmpty());
    EXPECT_EQ(pane->summaryLabel()->text(), "2 keys");
    // The message has a singular form for a count of one.
    EXPECT_EQ(KeysView::deleteConfirmationMessage(1),
              "This takes effect immediately. Anything still authenticating with this key (scripts, backups, another "
              "computer) stops working at once, and the key cannot be restored.");
}

// Three deletes in one run, where only the second fails: the other two go, and the failure's text
// stays in the summary.
TEST_F(KeysViewTest, OfThreeDeletesTheSecondsFailureStaysVisible)
{
    const auto master = world.emulator().createAccount();
    const auto manager = keyNamed(world, master, "manager", kManager);
    for (const char* name : {"a", "b", "c"})
        keyNamed(world, master, name, {"listFiles"});
    open(world.session(manager, "manager"));
    pane->setSelection({idOf("a"), idOf("b"), idOf("c")});
    // Faults apply in the order given: the first delete passes, the second gets a 400 with the
    // message "b stays", and the third has none; the expected result assumes the deletes go out as
    // a, b, c.
    world.emulator().injectFault("b2_delete_key", keysPassOne());
    world.emulator().injectFault("b2_delete_key", keysFault(400, "bad_request", "b stays"));
    ASSERT_NO_FATAL_FAILURE(deleteSelection());
    waitIdle();
    EXPECT_EQ(column(KeysTableModel::name), (QStringList{"b", "manager"}));
    EXPECT_TRUE(pane->summaryLabel()->text().contains("b stays"));
    // The selection clears even though one key was not deleted.
    EXPECT_TRUE(pane->selection().isEmpty());
}

TEST_F(KeysViewTest, SummaryCountsKeysAndSelection)
{
    const auto master = world.emulator().createAccount();
    const auto manager = keyNamed(world, master, "manager", kManager);
    open(world.session(manager, "manager"));
    // Only the session's key, since B2 never lists the master key.
    EXPECT_EQ(pane->selectionSummary(), "1 key");
    for (int i = 0; i < 11; ++i)
        keyNamed(world, master, "k" + std::to_string(i), {"listFiles"});
    // The eleven new keys appear only after a refresh, giving 12 keys in all.
    pane->refresh();
    waitIdle();
    pane->setSelection({idOf("k1"), idOf("k2"), idOf("k3")});
    EXPECT_EQ(pane->selectionSummary(), "3 of 12 selected");
    EXPECT_EQ(pane->summaryLabel()->text(), "3 of 12 selected");
}

// Checks that the "Added" mark moves to the latest key, and that an earlier key's timer does not
// clear it.
TEST_F(KeysViewTest, TheAddedMarkMovesToTheLatestKeyAndGoesAfterItsDelay)
{
    const auto master = world.emulator().createAccount();
    const auto manager = keyNamed(world, master, "manager", kManager);
    const auto a = keyNamed(world, master, "a", {"listFiles"});
    const auto b = keyNamed(world, master, "b", {"listFiles"});
    open(world.session(manager, "manager"));
    storeKey(a, "a");
    storeKey(b, "b");

    pane->setAddedMarkDelay(0);
    // With a delay of 0, the task clearing a's mark is due at the next turn of the event loop.
    pane->keyAdded(q(a.keyID)); // its mark would go at the next turn of the event loop
    pane->setAddedMarkDelay(3600 * 1000);
    // b's one-hour delay keeps its mark for the rest of the test; adding it also selects it.
    pane->keyAdded(q(b.keyID));
    EXPECT_EQ(pane->selection(), QSet<QString>{q(b.keyID)});
    // Runs a's pending task; if that task cleared the current mark, b would lose it here.
    keysDrainEvents();
    EXPECT_EQ(pane->justAdded(), q(b.keyID)); // a's task did not clear b's mark
    EXPECT_EQ(sourceIndex("b", KeysTableModel::held).data().toString(), "Added");
    EXPECT_EQ(sourceIndex("a", KeysTableModel::held).data().toString(), "Yes");

    pane->setAddedMarkDelay(0);
    pane->keyAdded(q(a.keyID));
    // Marking a again with no delay: the mark goes by itself, and a's held column returns to
    // "Yes".
    ASSERT_TRUE(keysWaitUntil([&] { return !pane->justAdded(); }));
    EXPECT_EQ(sourceIndex("a", KeysTableModel::held).data().toString(), "Yes");
}

// Creates a key through the form and checks the one-time sheet, the clipboard contents, and
// storing the key without switching the window's key.
TEST_F(KeysViewTest, ACreatedKeyIsShownOnceCopiedAndStoredWithoutSwitching)
{
    const auto master = world.emulator().createAccount();
    const auto bucket = world.emulator().createBucket(master.accountID, "only-" + master.accountID);
    // Stored first, so the master key counts as held.
    storeKey(master, "master");
    const auto session = world.session(master, "master");
    open(session);
    std::vector<nuvelo::B2Bucket> buckets(1);
    buckets[0].bucketID = bucket;
    buckets[0].bucketName = "only";
    pane->setBuckets(buckets);

    pane->paneCommands()->newObject->run();
    auto* form = pane->findChild<NewKeyView*>();
    ASSERT_NE(form, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form));
    // With only one bucket known, the chooser selects it at once.
    EXPECT_EQ(form->bucketChooserLabel(), "only"); // the one bucket is chosen at once
    // Padded with spaces; the created key is named "laptop", as the clipboard text shows.
    form->setName("  laptop  ");
    QPointer<NewKeyView> formGuard(form);
    form->pressCreate();
    CreatedKeyView* sheet = nullptr;
    ASSERT_TRUE(keysWaitUntil([&] { return (sheet = pane->findChild<CreatedKeyView*>()) != nullptr; }));
    waitIdle();
    // The form closes itself once the create succeeds.
    ASSERT_TRUE(keysWaitUntil([&] { return formGuard.isNull(); })); // the form closed itself
    const QString createdID = q(pane->model().created()->key.applicationKeyID);
    const QString secret = q(pane->model().created()->applicationKey);
    EXPECT_EQ(pane->model().created()->key.bucketIDs, std::vector<std::string>{bucket});

    // Done stays disabled until the secret has been copied.
    EXPECT_FALSE(sheet->doneButton()->isEnabled());
    sheet->copyAll();
    // Three lines, "keyName: ", "keyID: " and "applicationKey: ", each followed by its value.
    EXPECT_EQ(QApplication::clipboard()->text(), "keyName: laptop\nkeyID: " + createdID + "\napplicationKey: " + secret);
    // The extra MIME entry marks the copied text as a secret for clipboard managers that honour
    // that hint.
    EXPECT_EQ(QApplication::clipboard()->mimeData()->data("x-kde-passwordManagerHint"), QByteArray("secret"));
    EXPECT_TRUE(sheet->doneButton()->isEnabled());
    // Adding the key to the app's store is the default.
    EXPECT_TRUE(sheet->addToFerrowind()->isChecked());
    QPointer<CreatedKeyView> guard(sheet);
    sheet->doneButton()->click();
    ASSERT_TRUE(keysWaitUntil([&] { return guard.isNull(); }));
    EXPECT_FALSE(pane->model().created());
    EXPECT_EQ(sourceIndex("laptop", KeysTableModel::held).data().toString(), "Yes");
    // Storing the key did not switch the window's key: the store has no session, and the pane
    // keeps its own.
    EXPECT_EQ(store.session(), nullptr); // the window's key did not change
    EXPECT_EQ(pane->model().session(), session);
    // The clipboard is still checked after pending events run, so nothing clears it later.
    keysDrainEvents();
    // The secret B2 showed once stays where the user put it.
    EXPECT_EQ(QApplication::clipboard()->text(), "keyName: laptop\nkeyID: " + createdID + "\napplicationKey: " + secret);
}

// Done with "Add this key" pressed, then the sheet closed before the secret store answered, as an end of the
// process without a question closes it: the end's log warns of the key only when its secret was not stored.
TEST_F(KeysViewTest, ASheetClosedWhileItsKeyIsStoredWarnsAtTheEndOnlyWhenTheStoreFailed)
{
    // Set from a worker thread, hence atomic.
    std::atomic<bool> storeCalled = false;
    secrets.onCall = [&](const char* operation, const SecretStore::Query&) {
        if (std::string_view(operation) == "store")
            storeCalled = true;
    };
    struct Case {
        const char* name;
        bool storeFails;
        bool warned;
    };
    // Two cases: a stored secret gives no warning at the end; a failed store gives exactly one.
    for (const Case& c : {Case{"kept-key", false, false}, Case{"lost-key", true, true}}) {
        SCOPED_TRACE(c.name);
        // Dropped first, so the previous case's pane is gone before the new one opens.
        pane.reset();
        const auto master = world.emulator().createAccount(); // its own account: no other key of it waits
        open(world.session(master, "master"));
        createInForm(c.name);
        CreatedKeyView* sheet = shownCreatedSheet();
        ASSERT_NE(sheet, nullptr);
        const QString keyID = q(pane->model().created()->key.applicationKeyID);
        // A failing status makes the store call fail; resetting it lets the store succeed.
        if (c.storeFails)
            secrets.failStore = -25293;
        else
            secrets.failStore.reset();
        // Cleared so the wait below sees only this case's store call.
        storeCalled = false;
        sheet->acknowledgement()->setChecked(true);
        sheet->addToFerrowind()->setChecked(true);
        sheet->doneButton()->click();
        // Deleted right after Done and before the store answers, as the end of the process deletes
        // it.
        delete sheet; // before the secret store answers

        // The secret store was asked, and its answer has reached the GUI thread.
        ASSERT_TRUE(keysWaitUntil([&] { return storeCalled.load(); }));
        store.waitForWorkers();
        keysDrainEvents();
        const auto& held = store.keys();
        // The key is held only when its secret was stored.
        EXPECT_EQ(std::any_of(held.begin(), held.end(), [&](const StoredKey& key) { return key.keyID == keyID; }),
                  !c.storeFails);

        // A fresh log, standing for the one written at the end of the process.
        ActivityLog endLog(*world.settings, QString());
        AccountKeyWork::shared().recordUnsavedSecrets(endLog);
        const QString warning = QStringLiteral("The secret of Application Key ") + c.name + QStringLiteral(" was not saved");
        EXPECT_EQ(keysEntries(endLog, warning).size(), c.warned ? 1 : 0);
        // The tracker is shared by the whole process; dismissing the key keeps later tests from
        // seeing it as waiting.
        AccountKeyWork::shared().dismissed(keyID.toStdString()); // leaves no waiting key to the tests after
    }
    secrets.failStore.reset();
    secrets.onCall = {};
}

// Fills a pane with varied keys and checks its held column; only when FERROWIND_SHOTS names a
// folder does it save images of the pane, its sheets and each notice there.
TEST_F(KeysViewTest, ShotsOfThePaneForALookByEye)
{
    const QString shots = qEnvironmentVariable("FERROWIND_SHOTS");
    const auto master = world.emulator().createAccount();
    const auto photos = world.emulator().createBucket(master.accountID, "photos-" + master.accountID);
    const auto site = world.emulator().createBucket(master.accountID, "website-" + master.accountID);
    const auto manager = keyNamed(world, master, "key-admin", kManager);
    const auto reviewer = keyNamed(world, master, "reviewer", {"listBuckets", "listFiles", "readFiles"}, {photos});
    keyNamed(world, master, "two-buckets", {"listFiles", "readFiles", "writeFiles"}, {photos, site});
    keyNamed(world, master, "nightly-backup", {"listFiles", "readFiles", "writeFiles", "deleteFiles"}, {},
             std::string("backups/"), 7 * 86400);
    storeKey(manager, "key-admin");
    storeKey(reviewer, "Reviewer laptop");
    open(world.session(manager, "key-admin"));
    std::vector<nuvelo::B2Bucket> buckets(2);
    buckets[0].bucketID = photos;
    buckets[0].bucketName = "photos";
    buckets[1].bucketID = site;
    buckets[1].bucketName = "website";
    pane->setBuckets(buckets);
    pane->setAddedMarkDelay(3600 * 1000);
    pane->keyAdded(q(reviewer.keyID));
    // Rows show in name order (key-admin, nightly-backup, reviewer, two-buckets): the session's
    // key, an unstored key, the key just marked added, and another unstored key.
    EXPECT_EQ(column(KeysTableModel::held), (QStringList{"In use", "Add…", "Added", "Add…"}));
    if (shots.isEmpty())
        return;
    QDir().mkpath(shots);
    // Lets pending events run so the pane is laid out and painted before it is grabbed.
    QTest::qWait(0);
    EXPECT_TRUE(pane->grab().save(QDir(shots).filePath("keys-pane.png")));

    // The sheets: the new-key form with its bucket popover and the restriction note, details of a two-bucket key,
    // the add-key sheet with an error, the created-key sheet.
    pane->showNewKey();
    auto* form = pane->findChild<NewKeyView*>();
    ASSERT_NE(form, nullptr);
    form->setName("site-deploy");
    form->setPreset(KeyPreset::fullControl);
    form->setBucketChosen(q(site), true);
    // Opened so that the popover can be grabbed as well.
    form->openBucketChooser();
    QTest::qWait(0);
    EXPECT_TRUE(form->grab().save(QDir(shots).filePath("new-key-form.png")));
    EXPECT_TRUE(form->bucketPopover()->grab().save(QDir(shots).filePath("new-key-bucket-popover.png")));
    form->bucketPopover()->close();
    form->reject();
    pane->inspect(*pane->model().key(idOf("two-buckets")));
    auto* details = pane->findChild<QDialog*>("keyDetailsSheet");
    ASSERT_NE(details, nullptr);
    QTest::qWait(0);
    EXPECT_TRUE(details->grab().save(QDir(shots).filePath("key-details-two-buckets.png")));
    details->reject();
    pane->beginAdding(*pane->model().key(idOf("nightly-backup")));
    auto* adding = pane->findChild<QDialog*>("addKeySheet");
    ASSERT_NE(adding, nullptr);
    // A wrong secret, so adding the key fails and the sheet shows its error.
    adding->findChild<QLineEdit*>("applicationKey")->setText("not-the-secret");
    bool failed = false;
    QObject::connect(static_cast<AddKeyView*>(adding), &AddKeyView::failed, [&] { failed = true; });
    static_cast<AddKeyView*>(adding)->add();
    // The failed signal arrives only after the check answers.
    ASSERT_TRUE(keysWaitUntil([&] { return failed; }));
    QTest::qWait(0);
    EXPECT_TRUE(adding->grab().save(QDir(shots).filePath("add-key-error.png")));
    adding->reject();
    bool made = false;
    // Created straight through the model, with a 30-day duration, to reach the created-key sheet
    // without the form.
    pane->model().create("laptop", {B2Capability::listFiles, B2Capability::readFiles}, {q(photos)}, std::nullopt, 30 * 86400,
                         [&] { made = true; });
    ASSERT_TRUE(keysWaitUntil([&] { return made && pane->findChild<CreatedKeyView*>(); }));
    QTest::qWait(0);
    EXPECT_TRUE(pane->findChild<CreatedKeyView*>()->grab().save(QDir(shots).filePath("created-key.png")));

    // Each notice.
    for (auto [caps, file] : {std::pair<std::vector<std::string>, const char*>{{"writeKeys"}, "notice-hidden.png"},
                              {{"listBuckets"}, "notice-cannot-manage.png"}}) {
        const auto account = world.emulator().createAccount();
        open(world.session(world.emulator().createKey(account.accountID, caps), "Uploader"));
        EXPECT_TRUE(pane->grab().save(QDir(shots).filePath(file)));
    }
    // A null session gives the not-connected notice.
    open(nullptr);
    EXPECT_TRUE(pane->grab().save(QDir(shots).filePath("notice-not-connected.png")));
    // A master key on an empty account gives the no-keys notice.
    open(world.session(world.emulator().createAccount(), "Studio master"));
    EXPECT_TRUE(pane->grab().save(QDir(shots).filePath("notice-no-keys.png")));
}

// A create still running when its pane goes must show its secret in the next pane, once.
TEST_F(KeysViewTest, AKeyCreatedWhileThePaneWentShowsItsSecretWhenTheKeysSectionIsOpenedAgain)
{
    const auto master = world.emulator().createAccount();
    const auto session = world.session(master, "master");
    open(session);
    pane->paneCommands()->newObject->run();
    auto* form = pane->findChild<NewKeyView*>();
    ASSERT_NE(form, nullptr);
    form->setName("late-laptop");
    // Status 0 adds only the 200 ms delay; the test expects the create to succeed after it.
    b2emu::Emulator::Fault slow;
    slow.status = 0;
    slow.delayMs = 200;
    world.emulator().injectFault("b2_create_key", slow);
    form->pressCreate();
    // The pane goes while the create is still out at B2.
    pane.reset(); // another section is chosen while B2 is still creating the key
    // Waits until the shared tracker shows no key change running, meaning the create ended with no
    // pane to show it.
    ASSERT_TRUE(keysWaitUntil([] { return ConfirmedWork::shared().running().keyChanges == 0; }));
    keysDrainEvents();

    // The new pane shows the key that was waiting, and lists the key from the emulator as well.
    open(session); // back to the keys section
    CreatedKeyView* sheet = nullptr;
    ASSERT_TRUE(keysWaitUntil([&] { return (sheet = pane->findChild<CreatedKeyView*>()) != nullptr; }));
    ASSERT_TRUE(pane->model().created());
    const auto& created = *pane->model().created();
    EXPECT_EQ(created.key.keyName, "late-laptop");
    EXPECT_FALSE(column(KeysTableModel::name).filter("late-laptop").isEmpty()); // listed from the emulator
    sheet->copyAll();
    EXPECT_TRUE(QApplication::clipboard()->text().endsWith("applicationKey: " + q(created.applicationKey)));
    // The secret shown is the one B2 accepts for the key.
    EXPECT_NO_THROW(world.session({master.accountID, created.key.applicationKeyID, created.applicationKey}));
    // One log entry, even though two panes took part.
    EXPECT_EQ(world.entries("Created Application Key late-laptop").size(), 1);
    QPointer<CreatedKeyView> guard(sheet);
    // Dismissed, so no waiting key is left for later tests.
    sheet->doneButton()->click();
    ASSERT_TRUE(keysWaitUntil([&] { return guard.isNull(); }));
    keysDrainEvents();
}

// A key whose create is still out when its pane goes shows in the next pane first; that pane's own
// create later gets its own sheet, and each is shown only once.
TEST_F(KeysViewTest, AKeyHeldWhileItsPaneWentShowsInTheNextPaneBeforeThatPanesOwnKey)
{
    const auto master = world.emulator().createAccount();
    const auto session = world.session(master, "master");
    // The counter is process-wide, so the test compares with its value here.
    const int unshownBefore = ConfirmedWork::shared().running().unshownKeys;
    open(session);
    // The 1500 ms delay keeps the create out while the pane is replaced.
    world.emulator().injectFault("b2_create_key", emulatorDelay(1500));
    createInForm("held-one");
    pane.reset(); // another section is chosen while B2 holds the create

    // openListed, because open would also wait for the account work, which here is the create
    // still held at B2.
    openListed(session); // and the keys section again, the create still out
    ASSERT_TRUE(world.keyNamesAtEmulator(master).isEmpty());
    // New stays disabled while a create is out, even in a pane that did not start it.
    EXPECT_FALSE(pane->newAction()->isEnabled()); // as in the pane that started it
    EXPECT_FALSE(pane->paneCommands()->newObject->isEnabled);

    // The held key shows here as soon as B2 answers, and counts for the quit question until dismissed.
    CreatedKeyView* sheet = shownCreatedSheet();
    ASSERT_NE(sheet, nullptr);
    // One more key counts for the quit question while its sheet waits for dismissal.
    EXPECT_EQ(ConfirmedWork::shared().running().unshownKeys, unshownBefore + 1);
    EXPECT_EQ(dismiss(sheet), "held-one");
    EXPECT_EQ(ConfirmedWork::shared().running().unshownKeys, unshownBefore);
    waitIdle();
    EXPECT_EQ(column(KeysTableModel::name), QStringList{"held-one"});

    createInForm("new-two");
    sheet = shownCreatedSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(dismiss(sheet), "new-two");
    waitIdle();
    // Waits 300 ms to check that no key is shown a second time.
    EXPECT_EQ(shownCreatedSheet(300), nullptr); // each shown once
    EXPECT_EQ(ConfirmedWork::shared().running().unshownKeys, unshownBefore);

    // A fresh pane lists both keys and shows no sheet.
    pane.reset();
    open(session);
    EXPECT_EQ(shownCreatedSheet(300), nullptr);
    EXPECT_EQ(column(KeysTableModel::name), (QStringList{"held-one", "new-two"}));
    EXPECT_EQ(world.keyNamesAtEmulator(master), (QStringList{"held-one", "new-two"}));
}

// Two creates out when the pane goes must each show once in the next pane.
TEST_F(KeysViewTest, KeysWhosePaneWentAreEachShownOnceInTheNextPane)
{
    const auto master = world.emulator().createAccount();
    const auto session = world.session(master, "master");
    const int unshownBefore = ConfirmedWork::shared().running().unshownKeys;
    open(session);
    // Delays the next two creates by 200 ms each.
    world.emulator().injectFault("b2_create_key", emulatorDelay(200), 2);
    pane->model().create("held-one", {B2Capability::listFiles}, {}, std::nullopt, std::nullopt);
    pane->model().create("held-two", {B2Capability::listFiles}, {}, std::nullopt, std::nullopt);
    // The pane goes before either create answers.
    pane.reset();
    ASSERT_TRUE(keysWaitUntil([] { return ConfirmedWork::shared().running().keyChanges == 0; }));
    keysDrainEvents();
    EXPECT_EQ(world.keyNamesAtEmulator(master), (QStringList{"held-one", "held-two"}));
    // Both keys exist at B2 and count as unshown.
    EXPECT_EQ(ConfirmedWork::shared().running().unshownKeys, unshownBefore + 2);

    open(session);
    QStringList shown;
    // Sheets come one after another in no fixed order, so the names are sorted before comparing.
    for (int i = 0; i < 2; ++i) {
        CreatedKeyView* sheet = shownCreatedSheet(5000);
        ASSERT_NE(sheet, nullptr) << "after " << shown.join(", ").toStdString();
        shown << dismiss(sheet);
    }
    shown.sort();
    EXPECT_EQ(shown, (QStringList{"held-one", "held-two"}));
    EXPECT_EQ(shownCreatedSheet(300), nullptr);
    EXPECT_EQ(ConfirmedWork::shared().running().unshownKeys, unshownBefore);

    pane.reset();
    open(session);
    EXPECT_EQ(shownCreatedSheet(300), nullptr);
}

// A run of three deletes still going when its pane goes must show in the next pane, with keys
// dropped as each delete answers.
TEST_F(KeysViewTest, APaneOpenedWhileKeysAreBeingDeletedShowsTheRunAndDropsEachKeyAsBackblazeAnswers)
{
    const auto master = world.emulator().createAccount();
    const auto session = world.session(master, "master");
    for (const char* name : {"a", "b", "c", "kept"})
        keyNamed(world, master, name, {"listFiles"});
    open(session);
    pane->setSelection({idOf("a"), idOf("b"), idOf("c")});
    // Each of the three deletes is held for 700 ms.
    world.emulator().injectFault("b2_delete_key", emulatorDelay(700), 3);
    ASSERT_NO_FATAL_FAILURE(deleteSelection());
    // Waits until the first delete is out before dropping the pane.
    ASSERT_TRUE(keysWaitUntil([&] { return !pane->model().inFlight().isEmpty(); })); // the first request is out
    pane.reset();

    // openListed, because open would wait for the whole run to finish.
    openListed(session);
    // The run shows here: a key being deleted is marked, and nothing can be started meanwhile.
    ASSERT_TRUE(keysWaitUntil([&] { return !pane->model().inFlight().isEmpty(); }, 3000));
    const QStringList listed = column(KeysTableModel::name);
    const QString deleting = *pane->model().inFlight().begin();
    // Deletes only remove keys, so B2's list read after the pane's listing can only be the same or
    // smaller.
    const QStringList atB2 = world.keyNamesAtEmulator(master); // read after: B2 holds at most what was listed
    // More than one key still at B2: "kept" and at least one waiting delete.
    ASSERT_GT(atB2.size(), 1); // still running
    for (const QString& name : atB2)
        EXPECT_TRUE(listed.contains(name)) << name.toStdString();
    // A listed key that B2 no longer holds is only the one whose answer is on its way.
    for (const QString& name : listed)
        EXPECT_TRUE(atB2.contains(name) || idOf(name) == deleting) << name.toStdString();
    const int row = pane->tableModel()->rowOf(deleting);
    ASSERT_GE(row, 0);
    EXPECT_TRUE(pane->tableModel()->index(row, 0).data(KeysTableModel::IsDeletingRole).toBool());
    EXPECT_FALSE(sourceIndex("kept").data(KeysTableModel::IsDeletingRole).toBool());
    EXPECT_FALSE(pane->newAction()->isEnabled());
    EXPECT_FALSE(pane->paneCommands()->newObject->isEnabled);
    // Selecting a key that is being deleted does not enable delete.
    pane->setSelection({deleting});
    EXPECT_FALSE(pane->deleteAction()->isEnabled());
    EXPECT_FALSE(pane->paneCommands()->deleteObject->isEnabled);

    // After the run, only "kept" is left, both at B2 and in the table, and nothing is in flight.
    ASSERT_TRUE(keysWaitUntil([] { return ConfirmedWork::shared().running().keyChanges == 0; }));
    keysDrainEvents();
    EXPECT_EQ(world.keyNamesAtEmulator(master), QStringList{"kept"});
    EXPECT_EQ(column(KeysTableModel::name), QStringList{"kept"});
    EXPECT_TRUE(pane->model().inFlight().isEmpty());
    EXPECT_TRUE(pane->newAction()->isEnabled());
    // One log entry per deleted key, even though the run outlived its pane.
    for (const char* name : {"a", "b", "c"})
        EXPECT_EQ(world.entries(QStringLiteral("Deleted Application Key ") + name).size(), 1) << name;
}
