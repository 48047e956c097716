/*
 * Drives the key switcher end to end against an emulated Backblaze backend: a fixture stores keys
 * in several states, starts a RootView on the master key, and tests check what KeySwitcherModel
 * derives from them (titles, groups, card, header, badges), the key menu published to the shared
 * context, and the popover's widgets and actions. Key switches go through waitForSwitch, and
 * dialogs that open later are awaited with keysWaitUntil. Standalone popover tests build its
 * content by hand, and a last test checks that names containing markup appear literally wherever
 * the switcher shows them.
 */
#include "support/ShellTestSupport.h"

#include "KeySwitcherHeader.h"
#include "KeySwitcherModel.h"
#include "KeySwitcherPopover.h"
#include "RootView.h"

#include <QDialog>
#include <QMessageBox>
#include <QTextDocument>
#include <QLabel>
#include <QPushButton>
#include <QtTest/QTest>

#include <gtest/gtest.h>

namespace {

// Converts the emulator's std::string IDs to QString for comparison with stored keys and settings.
QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

// What the user reads of a text Qt draws in `format`: markup is laid out, not shown.
QString shown(const QString& text, Qt::TextFormat format = Qt::AutoText)
{
    // Follows the rule QLabel applies: RichText always, AutoText only when Qt::mightBeRichText
    // guesses markup; such text is laid out through a QTextDocument, so tags vanish and only
    // visible characters remain, e.g. "<i>Lab</i>" read as rich text gives "Lab".
    if (format == Qt::RichText || (format == Qt::AutoText && Qt::mightBeRichText(text))) {
        QTextDocument document;
        document.setHtml(text);
        return document.toPlainText();
    }
    return text;
}

// Every label's text as the user reads it, and every tooltip of the widget and its children.
QStringList shownTexts(const QWidget* widget)
{
    QStringList texts;
    // findChildren searches recursively, so labels nested at any depth are included.
    for (const QLabel* label : widget->findChildren<QLabel*>())
        texts << shown(label->text(), label->textFormat());
    // Tooltips are read as AutoText, since no format is passed to shown.
    for (const QWidget* child : widget->findChildren<QWidget*>())
        if (!child->toolTip().isEmpty())
            texts << shown(child->toolTip());
    return texts;
}

// One account with its master key, two keys both named "Work", a stored key Backblaze no longer has, and a
// key whose account is not known yet; connected with the master key.
struct KeySwitcherTest : ::testing::Test {
    // Members initialise in declaration order, so world must precede the credentials that use its
    // emulator, and master must precede the work keys made under its account.
    ShellWorld world;
    b2emu::Credentials master = world.emulator.createAccount();
    // The two work keys differ only in writeFiles, which later decides their header badges.
    b2emu::Credentials work1 = world.emulator.createKey(master.accountID, {"listBuckets", "listFiles", "readFiles"});
    b2emu::Credentials work2 = world.emulator.createKey(master.accountID, {"listBuckets", "listFiles", "readFiles",
                                                                           "writeFiles"});
    StoredKey masterKey, workKey1, workKey2, gone, unknown;
    std::unique_ptr<RootView> root;

    void SetUp() override
    {
        world.keychain->saveAccountName(QStringLiteral("Studio"), q(master.accountID));
        masterKey = world.store(master, QStringLiteral("Studio master"));
        workKey1 = world.store(work1, QStringLiteral("Work"));
        workKey2 = world.store(work2, QStringLiteral("Work"));
        // This key ID is stored locally but never created in the emulator, which makes it a key
        // Backblaze no longer has.
        gone = world.store({master.accountID, "0045f0000000000000000009", "secret"}, QStringLiteral("Old laptop"));
        // An empty account ID and the final false leave this key without a known account, which
        // puts it in a group of its own.
        unknown = world.store({"", "0045f000000000000000000a", "secret"}, QStringLiteral("Fresh"), false);
        // lastKeyID tells start() which stored key to connect with first.
        world.settings->setValue("lastKeyID", q(master.keyID));
        root = std::make_unique<RootView>(world.rootServices());
        // waitForSwitch runs start() and waits for the switch to finish before the session is
        // checked.
        ASSERT_TRUE(waitForSwitch(*root, [&] { root->start(); }));
        ASSERT_TRUE(root->store().session());
        ASSERT_EQ(root->store().liveNamesAccountID(), q(master.accountID));
    }
};

} // namespace

TEST_F(KeySwitcherTest, TitlesTellSameNamedKeysApartAndMarkWhatBackblazeKnows)
{
    const KeySwitcherModel model = root->switcherModel();
    // Both keys titled "Work" get the last six characters of their key ID appended; a unique title
    // stays as it is.
    EXPECT_EQ(model.keyTitle(workKey1), "Work (" + workKey1.keyID.right(6) + ")");
    EXPECT_EQ(model.keyTitle(workKey2), "Work (" + workKey2.keyID.right(6) + ")");
    EXPECT_EQ(model.keyTitle(masterKey), "Studio master");
    // Menu titles add a status after a comma: the master is marked as such, the missing key as not
    // at Backblaze, and the key with an unknown account gets nothing.
    EXPECT_EQ(model.keyMenuTitle(masterKey), "Studio master, Master Application Key");
    EXPECT_EQ(model.keyMenuTitle(gone), "Old laptop, not at Backblaze");
    EXPECT_EQ(model.keyMenuTitle(unknown), "Fresh");
    EXPECT_EQ(model.backblazeName(workKey1).kind, BackblazeName::Kind::named);
    EXPECT_EQ(model.backblazeName(unknown).kind, BackblazeName::Kind::unknown);
    // Only the missing key counts as revoked; the key with an unknown account does not.
    EXPECT_EQ(root->revokedKeys(), QList<StoredKey>{gone});
    EXPECT_TRUE(root->revokedKeysMessage().startsWith(
        "Old laptop. These were revoked at Backblaze, so they cannot sign in again. "));
    EXPECT_TRUE(root->revokedKeysMessage().endsWith(". Nothing at Backblaze changes: they are already gone there."));
}

TEST_F(KeySwitcherTest, TheKeyMenuIsPublishedWithTheKeyInUse)
{
    const auto& entries = world.context->keyMenu();
    QStringList lines;
    for (const auto& e : entries)
        lines << e.account + " | " + e.title + (e.isDisabled ? " (off)" : "");
    // One entry per stored key, five in all; the missing key's entry is disabled, which the line
    // built above shows as "(off)".
    ASSERT_EQ(lines.size(), 5);
    EXPECT_EQ(lines.last(), "Account not yet known | Fresh");
    EXPECT_TRUE(lines.contains("Studio | Old laptop, not at Backblaze (off)"));
    EXPECT_EQ(world.context->currentKeyID(), q(master.keyID));

    // The Account menu's choice switches this window.
    ASSERT_TRUE(waitForSwitch(*root, [&] { world.context->selectKey(workKey2.keyID); }));
    // After the context's selectKey, both the window's session and the context's current key
    // follow workKey2.
    EXPECT_EQ(root->store().session()->key().keyID, workKey2.keyID);
    EXPECT_EQ(world.context->currentKeyID(), workKey2.keyID);
}

TEST_F(KeySwitcherTest, GroupsRowsCardAndHeader)
{
    const KeySwitcherModel model = root->switcherModel();
    // One group for the account and one for the key whose account is unknown; the account group's
    // title joins its name and friendly region.
    const auto groups = model.groups(masterKey);
    ASSERT_EQ(groups.size(), 2);
    EXPECT_EQ(groups[0].title, QStringLiteral("Studio \u00B7 US West"));
    QStringList rows;
    for (const auto& r : groups[0].rows)
        rows << r.title;
    // Keys Backblaze still lists first, then the one it no longer has.
    EXPECT_EQ(rows.last(), "Old laptop");
    // Three rows though the account has four stored keys; groups is given the master key, which
    // the card below shows.
    EXPECT_EQ(rows.size(), 3);
    const KeySwitcherRow missing = groups[0].rows.last();
    EXPECT_TRUE(missing.isMissing);
    // The missing key's subtitle shortens its ID to the first six and last four characters around
    // an ellipsis, and the row offers no info.
    EXPECT_EQ(missing.subtitle, QStringLiteral("0045f0\u20260009"));
    EXPECT_FALSE(missing.canShowInfo);
    const KeySwitcherRow work = groups[0].rows.first();
    // A listed key's subtitle is its reach and its permissions.
    EXPECT_TRUE(work.subtitle.value_or("").startsWith(QStringLiteral("All buckets \u00B7 "))) << work.subtitle->toStdString();
    EXPECT_TRUE(work.canShowInfo);
    EXPECT_EQ(groups[1].id, "unknown");
    EXPECT_EQ(groups[1].title, "Account not yet known");

    const KeySwitcherCard card = model.card(masterKey);
    EXPECT_TRUE(card.isMaster);
    EXPECT_EQ(card.account, "Studio");
    EXPECT_TRUE(card.canShowInfo);
    EXPECT_FALSE(card.notConnected.has_value());

    const auto header = model.headerContent(masterKey);
    EXPECT_EQ(header.account, "Studio");
    EXPECT_EQ(header.keyLabel, "Studio master");
    // The master key gets no badge, while restricted keys do, as the next test shows.
    EXPECT_FALSE(header.badge.has_value());
    EXPECT_EQ(KeySwitcherHeader::accessibleLabel(header), "Studio, key Studio master");
    // With no key the header falls back to placeholder texts.
    const auto none = model.headerContent(std::nullopt);
    EXPECT_EQ(none.account, "Not connected");
    EXPECT_EQ(none.keyLabel, "Choose a key");
}

TEST_F(KeySwitcherTest, ARestrictedSessionGetsABadgeThatSaysWhatTheKeyCanDo)
{
    // work1 can only list and read, so its badge reads "Read-only" with help text; work2 adds
    // writeFiles but no deleteFiles, so its badge reads "No delete".
    ASSERT_TRUE(waitForSwitch(*root, [&] { root->switchToKey(workKey1); }));
    const auto header = root->switcherModel().headerContent(workKey1);
    EXPECT_EQ(header.badge, "Read-only");
    EXPECT_EQ(header.badgeHelp, "This key can browse and download. Actions it cannot perform are disabled.");

    ASSERT_TRUE(waitForSwitch(*root, [&] { root->switchToKey(workKey2); }));
    EXPECT_EQ(root->switcherModel().headerContent(workKey2).badge, "No delete");
}

TEST_F(KeySwitcherTest, ThePopoverShowsTheKeysAndItsActionsCloseItFirst)
{
    root->resize(1100, 700);
    root->show();
    // Opening the switcher also marks the header as open, checked below.
    root->setSwitcherOpen(true);
    KeySwitcherPopover* popover = root->switcherPopover();
    ASSERT_NE(popover, nullptr);
    EXPECT_TRUE(root->isSwitcherOpen());
    EXPECT_TRUE(root->switcherHeader()->isOpen());
    ASSERT_TRUE(popover->content().card.has_value());
    // The count of 1 comes from the single missing key, "Old laptop".
    EXPECT_EQ(popover->content().revokedCount, 1);
    EXPECT_EQ(popover->findChild<QPushButton*>("removeRevoked"), nullptr); // one missing key: removed from its row

    // "Add Key…" closes the popover, then opens the add-key form.
    auto* add = popover->findChild<QPushButton*>("addKey");
    ASSERT_NE(add, nullptr);
    // The click closes the popover at once, but the add-key dialog appears later, so keysWaitUntil
    // polls for it by object name.
    add->click();
    EXPECT_FALSE(root->isSwitcherOpen());
    ASSERT_TRUE(keysWaitUntil([&] { return root->findChild<QDialog*>("addKeySheet") != nullptr; }));
}

TEST(KeySwitcherPopoverView, NoCardNoGroupsAndTheOnlyKeyNote)
{
    // With no content the popover shows a "Choose a key" heading and still offers Add Key.
    KeySwitcherPopover empty({}, {});
    auto* heading = empty.findChild<QLabel*>("listHeading");
    ASSERT_NE(heading, nullptr);
    EXPECT_EQ(heading->text(), "Choose a key");
    EXPECT_NE(empty.findChild<QPushButton*>("addKey"), nullptr);

    KeySwitcherPopover::Content single;
    KeySwitcherCard card;
    card.title = "Only";
    single.card = card;
    // A card with no groups drops the list heading and shows the only-key note instead.
    KeySwitcherPopover only(single, {});
    EXPECT_EQ(only.findChild<QLabel*>("listHeading"), nullptr);
    ASSERT_NE(only.findChild<QLabel*>("onlyKeyNote"), nullptr);

    KeySwitcherPopover::Content revoked;
    revoked.card = card;
    revoked.groups = {KeySwitcherGroup{"a", "A", {KeySwitcherRow{StoredKey{"k", "K", {}}, "K", {}, {}, false, true, false}}}};
    // A revokedCount of 2 brings the bulk removal button back, with the count in its label; one
    // click calls actions.removeRevoked once.
    revoked.revokedCount = 2;
    int removals = 0;
    KeySwitcherActions actions;
    actions.removeRevoked = [&] { ++removals; };
    KeySwitcherPopover two(revoked, actions);
    auto* button = two.findChild<QPushButton*>("removeRevoked");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), "Remove 2 Keys Backblaze No Longer Has…");
    button->click();
    EXPECT_EQ(removals, 1);
}

// Names from outside (the account's, the key's, a name prefix) read exactly as they are wherever the key switcher
// shows them: in its header, the popover's card and rows, their tooltips and the removal question.
TEST(KeySwitcherPlainText, NamesThatLookLikeMarkupShowAsTheyAre)
{
    // Builds its own world instead of using the fixture, so every name, including the key's name
    // prefix, can contain markup.
    ShellWorld world;
    const auto master = world.emulator.createAccount();
    const std::string bucket = world.emulator.createBucket(master.accountID, "lab-bucket");
    // The key is limited to one bucket and to the prefix "<b>bold</b>/", so that prefix appears in
    // its reach text.
    const auto limited = world.emulator.createKey(master.accountID, {"listBuckets", "listFiles", "readFiles"}, {bucket},
                                                 std::string("<b>bold</b>/"));
    world.keychain->saveAccountName(QStringLiteral("<u>Studio</u>"), q(master.accountID));
    const StoredKey masterKey = world.store(master, QStringLiteral("<i>Master</i>"));
    const StoredKey labKey = world.store(limited, QStringLiteral("<i>Lab</i>"));
    world.settings->setValue("lastKeyID", labKey.keyID);
    RootView root(world.rootServices());
    root.resize(1100, 700);
    root.show();
    ASSERT_TRUE(waitForSwitch(root, [&] { root.start(); }));
    ASSERT_TRUE(root.store().session());

    const QStringList header = shownTexts(root.switcherHeader());
    // shownTexts lays out any text Qt would treat as markup, so finding the tags intact means they
    // reached the widgets as literal characters.
    EXPECT_TRUE(header.contains("<u>Studio</u>")) << header.join(" | ").toStdString();
    EXPECT_TRUE(header.contains("<i>Lab</i>")) << header.join(" | ").toStdString();

    root.setSwitcherOpen(true);
    KeySwitcherPopover* popover = root.switcherPopover();
    ASSERT_NE(popover, nullptr);
    const QStringList texts = shownTexts(popover);
    const auto anyContains = [&](const QString& piece) {
        return std::any_of(texts.begin(), texts.end(), [&](const QString& t) { return t.contains(piece); });
    };
    // Each piece must appear in at least one label or tooltip of the open popover.
    for (const QString& piece : {QStringLiteral("<i>Lab</i>"), QStringLiteral("<i>Master</i>"),
                                 QStringLiteral("<u>Studio</u>"), QStringLiteral("<b>bold</b>/")})
        EXPECT_TRUE(anyContains(piece)) << piece.toStdString() << " in " << texts.join(" | ").toStdString();
    root.setSwitcherOpen(false);

    // beginKeyRemoval shows its question later, so the test waits for the message box by object
    // name.
    root.beginKeyRemoval(masterKey);
    QMessageBox* question = nullptr;
    ASSERT_TRUE(keysWaitUntil([&] { return (question = root.findChild<QMessageBox*>("keyRemovalAlert")) != nullptr; }));
    const QStringList asked = shownTexts(question);
    EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [](const QString& t) { return t.contains("<i>Master</i>"); }))
        << asked.join(" | ").toStdString();
    // Rejecting dismisses the question so no dialog is left open after the test.
    question->reject();
}
