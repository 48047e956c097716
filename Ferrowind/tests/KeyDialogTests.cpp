/*
 * Drives the key and account rename and removal dialogs of a running RootView connected to an
 * emulated B2 account. Each test opens a dialog, finds it by object name and clicks its buttons by
 * their text. The fixture stores three keys (the master, a list-only "Laptop" key and an "Old
 * laptop" key with a hand-made ID) and starts the view on the master key through "lastKeyID". Some
 * changes are written to the secret store on a worker, so those assertions poll until the store's
 * key list shows them. The last test checks the dialog texts directly, without a view.
 */
#include "support/ShellTestSupport.h"

#include "KeyDialogs.h"
#include "RootView.h"

#include <QAbstractButton>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest/QTest>

#include <gtest/gtest.h>

namespace {

// Turns the emulator's std::string credentials into the QStrings the keychain and settings take.
QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

// Polls for up to 5000 ms for a visible child of `owner` with this object name and type. If
// several are visible in the same pass, the last one found is returned. On timeout it returns
// nullptr, so callers ASSERT_NE before using the result.
template <class T = QDialog>
T* dialogNamed(QWidget& owner, const char* name)
{
    T* found = nullptr;
    keysWaitUntil([&] {
        for (T* d : owner.findChildren<T*>(QString::fromLatin1(name)))
            if (d->isVisible())
                found = d;
        return found != nullptr;
    }, 5000);
    return found;
}

// Clicks the first button whose text matches exactly. If there is none, it records a non-fatal
// failure naming the button, so the test goes on and reports what was missing.
void press(QWidget* dialog, const QString& title)
{
    for (QAbstractButton* b : dialog->findChildren<QAbstractButton*>())
        if (b->text() == title) {
            b->click();
            return;
        }
    ADD_FAILURE() << "no button " << title.toStdString();
}

// Collects the display labels of the store's current keys, in the store's order.
QStringList labels(KeyStore& store)
{
    QStringList out;
    for (const auto& k : store.keys())
        out << k.label;
    return out;
}

// The fixture's members are built in declaration order: `master` and `other` come from
// `world.emulator`, so `world` must be declared first.
struct KeyDialogTest : ::testing::Test {
    ShellWorld world;
    b2emu::Credentials master = world.emulator.createAccount();
    // A second key in the same account with listing capabilities only; it is not the key in use,
    // which the removal tests rely on.
    b2emu::Credentials other = world.emulator.createKey(master.accountID, {"listBuckets", "listFiles"});
    StoredKey masterKey, otherKey, gone;
    std::unique_ptr<RootView> root;

    void SetUp() override
    {
        world.keychain->saveAccountName(QStringLiteral("Studio"), q(master.accountID));
        masterKey = world.store(master, QStringLiteral("Studio master"));
        otherKey = world.store(other, QStringLiteral("Laptop"));
        // This key's ID and secret are written by hand. The revoked-keys test expects it to be the
        // single key Backblaze no longer has.
        gone = world.store({master.accountID, "0045f0000000000000000009", "secret"}, QStringLiteral("Old laptop"));
        // Naming the master key here makes start() connect with it. The removal test later depends
        // on this setting pointing at the key it removes.
        world.settings->setValue("lastKeyID", q(master.keyID));
        root = std::make_unique<RootView>(world.rootServices());
        root->resize(1100, 700);
        root->show();
        // A fatal failure in SetUp stops the test before its body runs, so no test works on a view
        // that never connected.
        ASSERT_TRUE(waitForSwitch(*root, [&] { root->start(); }));
    }
};

} // namespace

TEST_F(KeyDialogTest, RenamingAKeyStoresTheTypedName)
{
    root->beginKeyRename(otherKey);
    QDialog* dialog = dialogNamed(*root, "keyRenameAlert");
    ASSERT_NE(dialog, nullptr);
    // The title quotes the key label in curly quotation marks (U+201C and U+201D).
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Rename \u201CLaptop\u201D"));
    EXPECT_EQ(dialog->findChild<QLabel*>("message")->text(),
              "The name is stored on the key itself, in this computer's secret store.");
    QLineEdit* field = dialog->findChild<QLineEdit*>("name");
    // Selecting all first makes the typed text replace the old label instead of being added to it.
    field->selectAll();
    QTest::keyClicks(field, "Travel laptop");
    press(dialog, "Rename");
    // The secret store is written on a worker; the list follows once it has reloaded.
    EXPECT_TRUE(QTest::qWaitFor([&] { return labels(root->store()).contains("Travel laptop"); }, 20000));
    EXPECT_FALSE(labels(root->store()).contains("Laptop"));

    // The master key's alert explains who names it; Cancel changes nothing.
    root->beginKeyRename(masterKey);
    QDialog* masterDialog = dialogNamed(*root, "keyRenameAlert");
    ASSERT_NE(masterDialog, nullptr);
    EXPECT_TRUE(masterDialog->findChild<QLabel*>("message")->text().startsWith(
        "This is the account's Master Application Key. Backblaze does not name it"));
    // Cancel leaves the master key's stored label untouched, which the next line checks without
    // waiting.
    press(masterDialog, "Cancel");
    EXPECT_TRUE(labels(root->store()).contains("Studio master"));
}

TEST_F(KeyDialogTest, RemovingAKeyOnlyThisComputerHoldsAsksFirst)
{
    root->beginKeyRemoval(otherKey);
    auto* ask = dialogNamed<QMessageBox>(*root, "keyRemovalAlert");
    ASSERT_NE(ask, nullptr);
    EXPECT_EQ(ask->text(), QStringLiteral("Remove \u201CLaptop\u201D from Ferrowind?"));
    EXPECT_EQ(ask->defaultButton()->text(), "Cancel"); // Return keeps the key
    press(ask, "Cancel");
    EXPECT_TRUE(labels(root->store()).contains("Laptop"));

    root->beginKeyRemoval(otherKey);
    ask = dialogNamed<QMessageBox>(*root, "keyRemovalAlert");
    ASSERT_NE(ask, nullptr);
    press(ask, "Remove");
    // No wait is needed here: the label is gone as soon as the button press returns.
    EXPECT_FALSE(labels(root->store()).contains("Laptop"));
    // Not the key in use: the session and the selection stay.
    EXPECT_EQ(root->store().session()->key().keyID, masterKey.keyID);
}

TEST_F(KeyDialogTest, RemovingTheKeyInUseConnectsTheNextKey)
{
    root->beginKeyRemoval(masterKey);
    auto* ask = dialogNamed<QMessageBox>(*root, "keyRemovalAlert");
    ASSERT_NE(ask, nullptr);
    // Removing the key in use switches the session, so the press is wrapped in waitForSwitch until
    // the view has connected again.
    ASSERT_TRUE(waitForSwitch(*root, [&] { press(ask, "Remove"); }));
    // "lastKeyID" named the removed key, so the first remaining key is tried next.
    ASSERT_TRUE(root->store().lastAttempted().has_value());
    // The key tried next is the first of the keys still in the list.
    EXPECT_EQ(root->store().lastAttempted()->keyID, root->store().keys().front().keyID);
    EXPECT_FALSE(labels(root->store()).contains("Studio master"));
}

TEST_F(KeyDialogTest, RemovingRevokedKeysNamesThemAndRemovesThem)
{
    // Only the hand-made "Old laptop" key counts as revoked, so the question uses the count 1 and
    // the singular.
    root->confirmRevokedRemoval();
    auto* ask = dialogNamed<QMessageBox>(*root, "revokedKeysAlert");
    ASSERT_NE(ask, nullptr);
    EXPECT_EQ(ask->text(), "Remove 1 key Backblaze no longer has?");
    EXPECT_TRUE(ask->informativeText().startsWith("Old laptop. These were revoked at Backblaze"));
    press(ask, "Remove");
    QStringList left = labels(root->store());
    // The order of the remaining keys is not part of the check, so it is sorted first.
    left.sort();
    EXPECT_EQ(left, (QStringList{"Laptop", "Studio master"}));
}

TEST_F(KeyDialogTest, RenamingTheAccountFromTheAccountMenu)
{
    // Raising the context's account-rename tick is what makes the view open the account rename
    // dialog.
    world.context->raiseAccountRenameTick();
    QDialog* dialog = dialogNamed(*root, "accountRenameAlert");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Rename \u201CStudio\u201D"));
    QLineEdit* field = dialog->findChild<QLineEdit*>("name");
    // Clearing the field first makes the typed name replace "Studio".
    field->clear();
    QTest::keyClicks(field, "Agency");
    press(dialog, "Rename");
    // The name is written and the keys read again on a worker; the menu and groups follow when that lands.
    ASSERT_TRUE(keysWaitUntil([&] { return world.context->keyMenu().front().account == "Agency"; }));
    ASSERT_FALSE(root->accountGroups().isEmpty());
    EXPECT_EQ(root->accountGroups().front().name, "Agency");
    EXPECT_EQ(world.context->keyMenu().front().account, "Agency");
}

// Checks each key and account message for wording that claims keys or names reach other computers.
// It also pins the shared-key removal title and the start of its message.
TEST(KeyDialogTexts, NoTextPromisesThatKeysOrNamesLeaveThisComputer)
{
    const QStringList texts{KeyDialogs::renameKeyMessage(false), KeyDialogs::renameKeyMessage(true),
                            KeyDialogs::renameAccountMessage(), KeyDialogs::removeSharedTitle(QStringLiteral("Work")),
                            KeyDialogs::removeSharedMessage()};
    for (const QString& text : texts) {
        for (const char* promise : {"other computers", "every computer", "all your computers", "key sync is on"})
            EXPECT_FALSE(text.contains(QLatin1String(promise))) << text.toStdString();
    }
    EXPECT_EQ(KeyDialogs::removeSharedTitle(QStringLiteral("Work")), QStringLiteral("Remove the shared key \u201CWork\u201D?"));
    EXPECT_TRUE(KeyDialogs::removeSharedMessage().startsWith(
        QStringLiteral("This key is marked as shared in this computer's secret store.")));
}
