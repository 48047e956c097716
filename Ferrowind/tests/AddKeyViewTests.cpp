/*
 * Tests the sheet for adding a storage key, both alone over a KeyStore and through a started
 * RootView that talks to the ShellWorld emulator. The fixture stores one master key and records it
 * as lastKeyID before starting the root, so tests that call start() begin connected to that key.
 * Each test fills the key ID and secret fields and then calls add() or presses Return. It then
 * checks the failed and added signals, the error text, the button labels and how many authorize
 * requests the emulator saw. The cancel cases check two things: rejecting the sheet during a check
 * still applies a good key in full, and it leaves the window untouched when the key fails.
 */
#include "support/ShellTestSupport.h"

#include "AddKeyView.h"
#include "BucketsModel.h"
#include "RootView.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QtTest/QTest>

#include <gtest/gtest.h>

namespace {

// Emulator credentials are std::string; the Qt fields, the settings and the expected texts all
// need QString.
QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

AddKeyView* openSheet(RootView& root)
{
    // Opens the sheet through the root window's own command and returns the sheet it now shows;
    // callers assert it is non-null before using it.
    root.openAddKey();
    return shownAddKeySheet(root);
}

struct AddKeyViewTest : ::testing::Test {
    ShellWorld world;
    // Created when the fixture is built, so every test has an account and its master credentials
    // even if it never calls start().
    b2emu::Credentials master = world.emulator.createAccount();
    StoredKey masterKey;
    std::unique_ptr<RootView> root;

    // Must run before root is touched. It names the account, stores the master key under a label
    // and marks it as lastKeyID, and only then builds the root, so the root's start() reconnects
    // to that key.
    void start()
    {
        world.keychain->saveAccountName(QStringLiteral("Studio"), q(master.accountID));
        masterKey = world.store(master, QStringLiteral("Studio master"));
        world.settings->setValue("lastKeyID", q(master.keyID));
        root = std::make_unique<RootView>(world.rootServices());
        root->resize(1100, 700);
        root->show();
        // waitForSwitch runs root->start() and waits for the window to switch onto a key; on
        // failure the assertion returns from start() only.
        ASSERT_TRUE(waitForSwitch(*root, [&] { root->start(); }));
    }
    // Counts the emulator's b2_authorize_account requests, so a test can show that a rejection
    // happened without contacting it.
    int authorizations() { return world.emulator.requestCount("b2_authorize_account"); }
};

} // namespace

TEST_F(AddKeyViewTest, AddIsEnabledByKeyIDAndSecretOnlyAndTheTitleFollowsTheStore)
{
    KeyStore store(*world.keychain, *world.settings, *world.log, world.services);
    // No key is stored yet because start() is not called, so the title is the first-connection
    // wording.
    AddKeyView sheet(store, std::nullopt, true, {});
    EXPECT_EQ(sheet.title(), "Connect to Backblaze B2");
    struct Case {
        QString keyID;
        QString secret;
        bool enabled;
    };
    // Every case checks canAdd() and the button's enabled state together, so the button must
    // follow the fields as they change.
    const Case cases[] = {
        {"", "", false},         {" \t", "secret", false}, {"id", "\t  ", false},
        {"id", "secret", true},  {" id ", " s ", true},     {"\n", "\n", true}, // only spaces and tabs count as blank
    };
    for (const Case& c : cases) {
        sheet.keyIDField()->setText(c.keyID);
        sheet.secretField()->setText(c.secret);
        EXPECT_EQ(sheet.canAdd(), c.enabled) << c.keyID.toStdString() << "/" << c.secret.toStdString();
        EXPECT_EQ(sheet.addButton()->isEnabled(), c.enabled);
    }

    // A key is stored behind the sheet's back; once the store reloads, the title changes, showing
    // it follows the store's key list rather than being fixed at construction.
    world.store(master, QStringLiteral("Studio master"));
    ASSERT_TRUE(keysReloaded(store));
    EXPECT_EQ(sheet.title(), "Add a Key");

    // The reveal button flips the mask and keeps the text.
    sheet.secretField()->setText("typed");
    EXPECT_EQ(sheet.secretField()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(sheet.revealButton()->toolTip(), "Show the key");
    sheet.revealButton()->click();
    EXPECT_EQ(sheet.secretField()->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(sheet.revealButton()->toolTip(), "Hide the key");
    EXPECT_EQ(sheet.secretField()->text(), "typed");
}

TEST_F(AddKeyViewTest, ErrorTextsBlameOnlyWhatTheUserTyped)
{
    start();
    // A second real key of the same account, paired below with a wrong secret so that only the
    // secret is at fault.
    const auto listed = world.emulator.createKey(master.accountID, {"listBuckets", "listFiles"});
    struct Case {
        bool known;
        QString keyID;
        QString text;
    };
    const Case cases[] = {
        // A typed key ID may itself be the mistake.
        {false, q(listed.keyID), "Backblaze did not accept this key. Check the keyID and the applicationKey, and try again."},
        {false, "0045f0000000000000000077", "Backblaze did not accept this key. Check the keyID and the applicationKey, "
                                            "and try again."},
        // A key ID from Backblaze's own list is right; only the secret can be wrong.
        {true, q(listed.keyID), "Backblaze did not accept this key. Check the applicationKey and try again."},
    };
    for (const Case& c : cases) {
        // When the key is known, its ID comes through Known and the third constructor argument is
        // false, so the key ID field is disabled.
        std::optional<AddKeyView::Known> known;
        if (c.known)
            known = AddKeyView::Known{c.keyID, "listed"};
        // Parented to the root window, like the sheet the root opens itself.
        AddKeyView sheet(root->store(), known, !c.known, {}, root.get());
        sheet.show();
        if (!c.known)
            sheet.keyIDField()->setText(c.keyID);
        EXPECT_EQ(sheet.keyIDField()->isEnabled(), !c.known);
        sheet.secretField()->setText("wrong-secret");
        bool failed = false;
        // Connected before add() so that no emission of failed can be missed.
        QObject::connect(&sheet, &AddKeyView::failed, [&] { failed = true; });
        sheet.add();
        // Straight after add() the button shows the checking label, because the answer only
        // arrives later through the event loop.
        EXPECT_EQ(sheet.addButton()->text(), QStringLiteral("Checking…"));
        ASSERT_TRUE(keysWaitUntil([&] { return failed; }));
        // The text is checked through the accessor and again on the label named "error", so the
        // user sees the same wording.
        EXPECT_EQ(sheet.errorText(), c.text);
        EXPECT_EQ(sheet.findChild<QLabel*>("error")->text(), c.text);
        EXPECT_EQ(sheet.addButton()->text(), "Add Key");
        EXPECT_EQ(sheet.secretField()->text(), "wrong-secret"); // every field keeps its text
        // The sheet grows for the error's lines: no field is squeezed below its height.
        EXPECT_TRUE(keysWaitUntil([&] {
            return sheet.keyIDField()->height() >= sheet.keyIDField()->sizeHint().height()
                   && sheet.secretField()->height() >= sheet.secretField()->sizeHint().height();
        })) << sheet.secretField()->height() << " < " << sheet.secretField()->sizeHint().height();
    }
    // None of the failed attempts moved the window: its session is still on the master key.
    EXPECT_EQ(root->store().session()->key().keyID, masterKey.keyID);
}

TEST_F(AddKeyViewTest, AKeyAlreadyStoredFailsBeforeAnyRequest)
{
    start();
    const int before = authorizations();
    AddKeyView* sheet = openSheet(*root);
    ASSERT_NE(sheet, nullptr);
    // Leading space and trailing newline are trimmed before the ID is compared with the stored
    // keys, so this still matches the master key.
    sheet->keyIDField()->setText(" " + q(master.keyID) + "\n");
    sheet->secretField()->setText(q(master.applicationKey));
    bool failed = false;
    QObject::connect(sheet, &AddKeyView::failed, [&] { failed = true; });
    sheet->add();
    ASSERT_TRUE(keysWaitUntil([&] { return failed; }));
    EXPECT_EQ(sheet->errorText(), QStringLiteral("This key is already in Ferrowind, as \u201CStudio master\u201D. Remove it "
                                                 "first if you want to replace it."));
    // The duplicate is refused from the stored keys alone, with no authorize request sent.
    EXPECT_EQ(authorizations(), before);
}

TEST_F(AddKeyViewTest, AddingConnectsWithTheTrimmedKey)
{
    start();
    const auto added = world.emulator.createKey(master.accountID, {"listBuckets", "listFiles", "readFiles"});
    AddKeyView* sheet = openSheet(*root);
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->title(), "Add a Key");
    QString finishedWith;
    QObject::connect(sheet, &AddKeyView::added, [&](const QString& id) { finishedWith = id; });
    // Typed key by key as a user would, with spaces around the ID and after the secret; the
    // connection below only succeeds if both are trimmed.
    QTest::keyClicks(sheet->keyIDField(), "  " + q(added.keyID) + " ");
    QTest::keyClicks(sheet->secretField(), q(added.applicationKey) + " ");
    QTest::keyClicks(sheet->labelField(), "Reviewer");
    // Return in the secret field submits the sheet; waitForSwitch waits until the root has moved
    // onto the new key.
    ASSERT_TRUE(waitForSwitch(*root, [&] { QTest::keyClick(sheet->secretField(), Qt::Key_Return); }));
    EXPECT_EQ(finishedWith, q(added.keyID));
    ASSERT_TRUE(root->store().session());
    EXPECT_EQ(root->store().session()->key().keyID, q(added.keyID));
    EXPECT_EQ(root->store().session()->key().label, "Reviewer");
    // The new key becomes lastKeyID, so the next launch opens on it.
    EXPECT_EQ(world.settings->value("lastKeyID").toString(), q(added.keyID));
}

TEST_F(AddKeyViewTest, CancelWhileCheckingStillLeavesTheWindowFullyOnTheNewKey)
{
    start();
    // A separate account with one bucket of its own, so a finished switch shows up as a different
    // bucket list.
    const auto other = world.emulator.createAccount();
    world.emulator.createBucket(other.accountID, "other-photos");
    AddKeyView* sheet = openSheet(*root);
    ASSERT_NE(sheet, nullptr);
    sheet->keyIDField()->setText(q(other.keyID));
    sheet->secretField()->setText(q(other.applicationKey));
    // QPointer turns null once the sheet is deleted, which lets the test see the sheet disappear
    // after it is rejected.
    QPointer<AddKeyView> guard(sheet);
    ASSERT_TRUE(waitForSwitch(*root, [&] {
        sheet->add();
        sheet->reject(); // Cancel while the key is being checked
        EXPECT_FALSE(sheet->isVisible());
    }));
    // The window is on the new key, with its buckets and the key remembered: nothing half-way.
    ASSERT_TRUE(root->store().session());
    EXPECT_EQ(root->store().session()->key().keyID, q(other.keyID));
    EXPECT_EQ(world.settings->value("lastKeyID").toString(), q(other.keyID));
    // Exactly one bucket, the other account's, proves the bucket list was reloaded for the new
    // key.
    ASSERT_EQ(root->buckets().buckets().size(), 1u);
    EXPECT_EQ(root->buckets().buckets().front().bucketName, "other-photos");
    ASSERT_TRUE(keysWaitUntil([&] { return guard.isNull(); })); // the hidden sheet went once it was done
}

TEST_F(AddKeyViewTest, CancelWhileCheckingAKeyThatFailsLeavesTheWindowAsItWas)
{
    start();
    const auto bucketsBefore = root->buckets().buckets();
    AddKeyView* sheet = openSheet(*root);
    ASSERT_NE(sheet, nullptr);
    // A literal key ID the emulator never created in this test, with a secret that cannot match
    // it.
    sheet->keyIDField()->setText("0045f0000000000000000088");
    sheet->secretField()->setText("nope");
    QPointer<AddKeyView> guard(sheet);
    sheet->add();
    sheet->reject();
    // Waiting for the sheet's deletion also waits for its failing check to finish, so the checks
    // below see the final state.
    ASSERT_TRUE(keysWaitUntil([&] { return guard.isNull(); }));
    EXPECT_EQ(root->store().session()->key().keyID, masterKey.keyID);
    EXPECT_EQ(world.settings->value("lastKeyID").toString(), masterKey.keyID);
    EXPECT_EQ(root->buckets().buckets(), bucketsBefore);
    // Only the master key is stored; the rejected key was never added.
    EXPECT_EQ(root->store().keys().size(), 1);
}
