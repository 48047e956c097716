/*
 * Tests the menu builders in Menus and the WindowMenus bar against a scratch Settings file and
 * AppContext. Most tests fill a bare QMenu from a PaneCommands value (or none), flatten it with
 * describe into strings and compare whole lists, then trigger actions to check that callbacks ran
 * or that the context recorded a request. The key tests load entries into the context before
 * building the menu. The WindowMenus tests attach a Pane through a PaneCommandsHost, rebuild, and
 * check that no enabled shortcut is held by two actions anywhere on the bar.
 */
#include "Ferrowind/AppContext.h"
#include "Ferrowind/Menus.h"
#include "Ferrowind/Settings.h"

#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include <gtest/gtest.h>

// Readable failure messages for Qt strings.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

// Builds a PaneCommand from a title, an enabled flag and an optional callback; the two optional
// members between enabled and run are always left empty.
PaneCommand cmd(const QString& title, bool enabled = true, std::function<void()> run = {})
{
    return PaneCommand{title, enabled, std::nullopt, std::nullopt, std::move(run)};
}

// A menu's items as text: "-" for a separator, "[section]" for a section heading, a title with its shortcut
// after a tab, "(off)" for a disabled item and "(on)" for a checked one.
QStringList describe(QMenu* menu)
{
    QStringList out;
    for (QAction* a : menu->actions()) {
        if (a->isSeparator()) {
            // Separators carrying text are the menus' section headings, and this is the only way
            // describe tells them apart from plain dividers.
            out << (a->text().isEmpty() ? QStringLiteral("-") : QStringLiteral("[") + a->text() + u']');
            continue;
        }
        QString line = a->text();
        if (!a->shortcut().isEmpty())
            line += u'\t' + a->shortcut().toString(QKeySequence::PortableText);
        if (!a->isEnabled())
            line += QStringLiteral(" (off)");
        // Only checkable actions get a mark, so an unchecked toggle and a plain item print alike.
        if (a->isCheckable() && a->isChecked())
            line += QStringLiteral(" (on)");
        out << line;
    }
    return out;
}

// Returns the first top-level action with exactly this text, or nullptr; submenus are not
// searched, and tests dereference the result directly when they expect a match.
QAction* find(QMenu* menu, const QString& text)
{
    for (QAction* a : menu->actions())
        if (a->text() == text)
            return a;
    return nullptr;
}

// Members are built in declaration order: the temporary directory first, so settings can place its
// ini file inside it, then the context that takes those settings; each test gets fresh ones, so
// ticks start over.
struct Fixture : ::testing::Test {
    QTemporaryDir dir;
    Settings settings{dir.filePath("settings.ini")};
    AppContext context{settings};
};

using FileMenu = Fixture;
using AccountMenu = Fixture;
using ViewMenu = Fixture;
using EditAndFind = Fixture;
using WindowMenusTest = Fixture;

} // namespace

// With no pane, every standing item is present but disabled, with its shortcut still shown;
// pane-only items such as New Folder are absent.
TEST_F(FileMenu, WithoutAPaneShowsTheStandingItemsDisabled)
{
    QMenu menu;
    Menus::populateFileCommands(&menu, std::nullopt);
    EXPECT_EQ(describe(&menu), (QStringList{"Preview\tCtrl+Y (off)", "Get Info\tCtrl+I (off)",
                                            "Reveal in Bucket (off)", "-", "Upload…\tCtrl+U (off)",
                                            "Download\tCtrl+D (off)", "Copy Share Link (off)", "-", "Hide (off)",
                                            "Unhide (off)", "-", "Delete… (off)", "-", "Refresh\tCtrl+R (off)"}));
}

TEST_F(FileMenu, ShowsThePanesCommandsWithTheirOwnTitles)
{
    int ran = 0;
    PaneCommands c;
    c.newItem = cmd("New Bucket…");
    c.newFolder = cmd("New Folder…", false);
    c.upload = cmd("Upload Files…", true, [&] { ++ran; });
    c.delete_ = cmd("Delete 3 Files…", false, [&] { ran += 100; });
    c.shareLinks = {cmd("Copy Link", false, [&] { ran += 10; })};
    QMenu menu;
    Menus::populateFileCommands(&menu, c);
    const QStringList lines = describe(&menu);
    // The pane's New takes Ctrl+N and its new-folder command Ctrl+Shift+N, each followed by a
    // divider; the disabled one keeps its shortcut.
    EXPECT_EQ(lines.mid(0, 4), (QStringList{"New Bucket…\tCtrl+N", "-", "New Folder…\tCtrl+Shift+N (off)", "-"}));
    EXPECT_TRUE(lines.contains("Upload Files…\tCtrl+U"));
    EXPECT_TRUE(lines.contains("Copy Link")); // one link: its own title, runnable
    EXPECT_TRUE(lines.contains("Delete 3 Files… (off)"));

    find(&menu, "Upload Files…")->trigger();
    find(&menu, "Copy Link")->trigger();
    // 1 from Upload plus 10 from Copy Link gives 11: the lone link runs even though its command
    // was built disabled, and Delete's 100 was never triggered.
    EXPECT_EQ(ran, 11);
}

TEST_F(FileMenu, SeveralShareLinksBecomeASubmenu)
{
    PaneCommands c;
    c.shareLinks = {cmd("Expires in 1 hour"), cmd("Expires in 24 hours"), cmd("Expires in 7 days")};
    QMenu menu;
    Menus::populateFileCommands(&menu, c);
    // Three links fold into one "Copy Share Link" item whose submenu lists them in the given order
    // under their own titles.
    QAction* share = find(&menu, "Copy Share Link");
    ASSERT_NE(share, nullptr);
    ASSERT_NE(share->menu(), nullptr);
    EXPECT_EQ(describe(share->menu()), (QStringList{"Expires in 1 hour", "Expires in 24 hours", "Expires in 7 days"}));
}

TEST_F(AccountMenu, ListsSectionsRenameAndThePanesObjectSection)
{
    int ran = 0;
    PaneCommands c;
    c.objectMenuTitle = QStringLiteral("Key");
    c.newObject = cmd("New Application Key…", true, [&] { ++ran; });
    c.editObject = cmd("Key Details", false);
    c.deleteObject = cmd("Delete Key…");
    QMenu menu;
    Menus::populateAccountMenu(&menu, c, context);
    EXPECT_EQ(describe(&menu),
              (QStringList{"Key in Use", "-", "Buckets\tCtrl+1", "Storage\tCtrl+2", "Application Keys\tCtrl+3", "-",
                           "Search\tCtrl+Alt+F", "-", "Migrations\tCtrl+4", "Replications\tCtrl+5", "-",
                           "Rename Account…", "-", "[Key]", "New Application Key…\tCtrl+N", "Key Details\tCtrl+I (off)",
                           "Delete Key…"}));
    find(&menu, "New Application Key…")->trigger();
    EXPECT_EQ(ran, 1);

    QSignalSpy renames(&context, &AppContext::accountRenameTickChanged);
    find(&menu, "Rename Account…")->trigger();
    EXPECT_EQ(context.accountRenameTick(), 1);

    // Requesting the same section twice still advances the tick each time, to 2, so a repeat
    // request is distinguishable from none.
    find(&menu, "Storage")->trigger();
    find(&menu, "Storage")->trigger();
    EXPECT_EQ(context.requested(), AccountSurface::storage);
    EXPECT_EQ(context.requestTick(), 2);
}

TEST_F(AccountMenu, NoObjectSectionWithoutATitleAndAHeadingAloneWithoutCommands)
{
    QMenu bare;
    Menus::populateAccountMenu(&bare, std::nullopt, context);
    // With no pane the menu ends at Rename Account; a title with no commands still adds its
    // heading, alone.
    EXPECT_EQ(describe(&bare).last(), "Rename Account…");

    PaneCommands titled;
    titled.objectMenuTitle = QStringLiteral("Bucket");
    QMenu menu;
    Menus::populateAccountMenu(&menu, titled, context);
    EXPECT_EQ(describe(&menu).mid(describe(&menu).size() - 3), (QStringList{"Rename Account…", "-", "[Bucket]"}));
}

TEST_F(AccountMenu, KeySubmenuGroupsByAccountInPlainOrderAndSwitchesKeys)
{
    auto entry = [](const char* id, const char* title, const char* account, bool disabled) {
        AppContext::KeyMenuEntry e;
        e.id = id;
        e.title = title;
        e.account = account;
        e.isDisabled = disabled;
        return e;
    };
    // Groups are ordered alphabetically by account name, "Account not yet known" before "Alpha"
    // before "beta", while entries inside a group keep their given order, so Work stays above Old.
    context.setKeyMenu({entry("k1", "Work", "beta", false), entry("k2", "Home", "Alpha", false),
                        entry("k3", "Old, not at Backblaze", "beta", true),
                        entry("k4", "New", "Account not yet known", false)});
    // The current key is shown checked; the entry marked disabled is shown off.
    context.setCurrentKeyID(QStringLiteral("k1"));
    QStringList chosen;
    int adds = 0;
    context.setSelectKey([&](const QString& id) { chosen << id; });
    context.setAddKey([&] { ++adds; });

    QMenu menu;
    Menus::populateKeyMenu(&menu, context);
    EXPECT_EQ(describe(&menu), (QStringList{"[Account not yet known]", "New", "[Alpha]", "Home", "[beta]", "Work (on)",
                                            "Old, not at Backblaze (off)", "-", "Add Key…"}));
    // Choosing the current key still calls selectKey; events are processed before checking, in
    // case the calls are queued on the event loop.
    find(&menu, "Work")->trigger(); // the key already on is chosen again
    find(&menu, "Add Key…")->trigger();
    QCoreApplication::processEvents();
    EXPECT_EQ(chosen, QStringList{"k1"});
    EXPECT_EQ(adds, 1);
}

TEST_F(AccountMenu, TwoAccountsWithOneNameStayApart)
{
    auto entry = [](const char* id, const char* account, const char* accountID) {
        AppContext::KeyMenuEntry e;
        e.id = id;
        e.title = id;
        e.account = account;
        e.accountID = accountID;
        return e;
    };
    // k1 and k3 share account ID acct-1 and are grouped although k2 sits between them; k2 has the
    // same name but another ID, so it gets its own "[Studio]" heading.
    context.setKeyMenu({entry("k1", "Studio", "acct-1"), entry("k2", "Studio", "acct-2"), entry("k3", "Studio", "acct-1")});
    QMenu menu;
    Menus::populateKeyMenu(&menu, context);
    EXPECT_EQ(describe(&menu), (QStringList{"[Studio]", "k1", "k3", "[Studio]", "k2", "-", "Add Key…"}));
}

// A key's name is shown as it is: an "&" in it is drawn, and gives the item no Alt shortcut.
TEST_F(AccountMenu, AnAmpersandInAKeyNameIsShownAndIsNoShortcut)
{
    AppContext::KeyMenuEntry entry;
    entry.id = QStringLiteral("k1");
    entry.title = QStringLiteral("R&D");
    entry.account = QStringLiteral("Lab");
    context.setKeyMenu({entry});
    QMenu menu;
    Menus::populateKeyMenu(&menu, context);
    // Index 1 skips the "[Lab]" heading at index 0.
    QAction* key = menu.actions().value(1);
    ASSERT_TRUE(key);
    // Qt draws "&&" as "&" and takes "&x" as the shortcut Alt+X.
    EXPECT_EQ(key->text(), QStringLiteral("R&&D"));
    EXPECT_TRUE(QKeySequence::mnemonic(key->text()).isEmpty());
    // iconText drops the escaping and gives back the name as stored.
    EXPECT_EQ(key->iconText(), QStringLiteral("R&D"));
}

TEST_F(AccountMenu, AnEmptyKeyListLeavesOnlyAddKey)
{
    QMenu menu;
    Menus::populateKeyMenu(&menu, context);
    // With no keys there are no headings, only the divider and Add Key.
    EXPECT_EQ(describe(&menu), (QStringList{"-", "Add Key…"}));
}

TEST_F(ViewMenu, AllVersionsFollowsThePaneAndTransfersFollowTheContext)
{
    QMenu none;
    // Without a pane, All Versions is shown disabled, while the transfer and log items come from
    // the context and stay enabled.
    Menus::populateViewCommands(&none, std::nullopt, context, {});
    EXPECT_EQ(describe(&none), (QStringList{"All Versions\tCtrl+Shift+V (off)", "-", "Show Transfers\tCtrl+Shift+T",
                                            "Activity Log\tCtrl+Shift+L", "-"}));

    int flips = 0;
    PaneCommands c;
    c.allVersions = PaneToggle{"All Versions", true, true, [&] { ++flips; }};
    QMenu menu;
    int opened = 0;
    // The last argument is what Activity Log runs; the other calls pass an empty function because
    // they never open the log.
    Menus::populateViewCommands(&menu, c, context, [&] { ++opened; });
    EXPECT_EQ(describe(&menu).first(), "All Versions\tCtrl+Shift+V (on)");
    find(&menu, "All Versions")->trigger();
    EXPECT_EQ(flips, 1);
    find(&menu, "Activity Log")->trigger();
    EXPECT_EQ(opened, 1);

    // Show Transfers flips the context and writes showTransfers to settings; a menu built
    // afterwards reads the new state and offers Hide Transfers, which writes false back.
    find(&menu, "Show Transfers")->trigger();
    EXPECT_TRUE(context.showingTransfers());
    EXPECT_TRUE(settings.value("showTransfers").toBool());
    QMenu again;
    Menus::populateViewCommands(&again, c, context, {});
    find(&again, "Hide Transfers")->trigger();
    EXPECT_FALSE(settings.value("showTransfers").toBool());
}

TEST_F(EditAndFind, MoveHereOnlyWhenOfferedAndFindRunsThePanesSearchEvenDisabled)
{
    QMenu empty;
    Menus::populateEditCommands(&empty, std::nullopt);
    // With no pane, the edit commands add nothing at all.
    EXPECT_TRUE(empty.actions().isEmpty());

    int found = 0;
    PaneCommands c;
    c.moveHere = cmd("Move 2 Items Here", false);
    c.find = cmd("Find", false, [&] { ++found; });
    QMenu menu;
    Menus::populateEditCommands(&menu, c);
    Menus::populateFindCommands(&menu, c, context);
    // Move Here appears, disabled, only because the pane offered it; Find, built disabled, is
    // shown enabled with Ctrl+F and runs the pane's callback.
    EXPECT_EQ(describe(&menu), (QStringList{"Move 2 Items Here\tCtrl+Alt+V (off)", "-", "Find\tCtrl+F"}));
    find(&menu, "Find")->trigger();
    EXPECT_EQ(found, 1);

    QMenu fallback;
    Menus::populateFindCommands(&fallback, std::nullopt, context);
    find(&fallback, "Find")->trigger();
    // Without a pane, Find falls back to requesting the search surface from the context.
    EXPECT_EQ(context.requested(), AccountSurface::search);
}

namespace {
// A minimal commands source: publish stores the new commands before calling paneCommandsChanged,
// so anything reacting reads the new value through paneCommands.
class Pane : public QWidget, public PaneCommandsSource {
public:
    std::optional<PaneCommands> paneCommands() const override { return commands; }
    void publish(PaneCommands c)
    {
        commands = std::move(c);
        paneCommandsChanged();
    }
    std::optional<PaneCommands> commands;
};

// Every enabled shortcut of the bar, with how many enabled actions hold it.
std::map<QString, int> enabledShortcuts(QMenuBar* bar)
{
    std::map<QString, int> out;
    // Keys are PortableText strings; a count above 1 means two enabled actions contend for one
    // shortcut.
    for (QAction* a : Menus::allActions(bar))
        if (a->isEnabled() && !a->shortcut().isEmpty())
            ++out[a->shortcut().toString(QKeySequence::PortableText)];
    return out;
}
} // namespace

TEST_F(WindowMenusTest, FollowsThePaneAndNeverGivesOneShortcutToTwoEnabledItems)
{
    QMainWindow window;
    PaneCommandsHost host;
    WindowMenus menus(window.menuBar(), host, context, {});

    Pane pane;
    PaneCommands keysPane;
    keysPane.objectMenuTitle = QStringLiteral("Key");
    keysPane.newObject = cmd("New Application Key…");
    keysPane.editObject = cmd("Key Details");
    pane.commands = keysPane;
    host.setSource(&pane, &pane);
    // The rebuild is run directly here, while after publish the test runs the event loop before
    // checking.
    menus.rebuildNow();

    auto held = enabledShortcuts(window.menuBar());
    for (const auto& [key, count] : held)
        EXPECT_EQ(count, 1) << key.toStdString();
    EXPECT_EQ(held.count("Ctrl+I"), 1u); // the keys pane's Key Details takes it from the disabled Get Info
    EXPECT_EQ(find(menus.accountMenu(), "Key Details")->shortcut(), QKeySequence("Ctrl+I"));
    // Get Info stays in the File menu but loses its shortcut instead of sharing it.
    EXPECT_TRUE(find(menus.fileMenu(), "Get Info")->shortcut().isEmpty());

    // A browser-like pane: Get Info is its own, and takes Ctrl+I back.
    PaneCommands browser;
    browser.getInfo = cmd("Get Info");
    browser.newItem = cmd("New Folder…");
    pane.publish(browser);
    // publish only signals the change; processing events lets the menus rebuild before the checks.
    QCoreApplication::processEvents();
    EXPECT_EQ(find(menus.fileMenu(), "Get Info")->shortcut(), QKeySequence("Ctrl+I"));
    EXPECT_TRUE(find(menus.fileMenu(), "Get Info")->isEnabled());
    for (const auto& [key, count] : enabledShortcuts(window.menuBar()))
        EXPECT_EQ(count, 1) << key.toStdString();
}

TEST_F(WindowMenusTest, ShortcutsReachTheSectionsOfTheActiveWindow)
{
    QMainWindow window;
    PaneCommandsHost host;
    WindowMenus menus(window.menuBar(), host, context, {});
    window.show();
    window.activateWindow();
    // Key shortcuts reach only the active window, so the test waits for activation before sending
    // keys.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    const std::pair<Qt::Key, AccountSurface> keys[] = {{Qt::Key_1, AccountSurface::buckets},
                                                       {Qt::Key_2, AccountSurface::storage},
                                                       {Qt::Key_3, AccountSurface::keys},
                                                       {Qt::Key_4, AccountSurface::migrations},
                                                       {Qt::Key_5, AccountSurface::replications}};
    int tick = context.requestTick();
    for (const auto& [key, surface] : keys) {
        QTest::keyClick(&window, key, Qt::ControlModifier);
        // Each Ctrl+digit press advances the tick by exactly one and selects the matching surface.
        EXPECT_EQ(context.requestTick(), ++tick);
        EXPECT_EQ(context.requested(), surface);
    }
}

TEST_F(WindowMenusTest, SettingsEndTheEditMenuAndFeedbackIsInHelpWhenOffered)
{
    int settingsOpened = 0;
    int feedbackOpened = 0;
    QMainWindow window;
    PaneCommandsHost host;
    WindowMenus::Hooks hooks;
    hooks.openSettings = [&] { ++settingsOpened; };
    hooks.sendFeedback = [&] { ++feedbackOpened; };
    WindowMenus menus(window.menuBar(), host, context, hooks);
    const QStringList edit = describe(menus.editMenu());
    // Settings ends the Edit menu after a divider, with Ctrl+, as its shortcut.
    EXPECT_EQ(edit.mid(edit.size() - 2), (QStringList{"-", "Settings…\tCtrl+,"}));
    find(menus.editMenu(), "Settings…")->trigger();
    find(menus.helpMenu(), "Send Feedback…")->trigger();
    EXPECT_EQ(settingsOpened, 1);
    EXPECT_EQ(feedbackOpened, 1);

    QMainWindow bare;
    WindowMenus without(bare.menuBar(), host, context, {});
    // With empty hooks, neither item is added at all, rather than being added disabled.
    EXPECT_EQ(find(without.editMenu(), "Settings…"), nullptr);
    EXPECT_EQ(find(without.helpMenu(), "Send Feedback…"), nullptr);
}
