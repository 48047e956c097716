/*
 * Checks how pane commands turn into menus and toolbars. PaneCommands groups its optional fields
 * into an object menu with keys and separators. PaneCommandsHost follows the commands of the pane
 * in front and emits changed. PaneToolbarLayout orders fixed and optional toolbar slots with
 * labels, symbols and tooltips. PaneToolbar::populate turns all of this into QToolBar actions, a
 * share control and a transfers button. Small helpers flatten menu items, slots and actions into
 * string lists so each expectation is one list comparison.
 */
#include "Ferrowind/PaneCommands.h"
#include "Ferrowind/PaneToolbar.h"

#include <QAction>
#include <QMenu>
#include <QSignalSpy>
#include <QTextDocument>
#include <QToolBar>
#include <QToolButton>
#include <QWidget>

#include <gtest/gtest.h>

// Readable failure messages for Qt strings.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

// Leaves the fourth field unset; the label test fills it to override an item's toolbar symbol, so
// items built here fall back to their default symbol.
PaneCommand cmd(const QString& title, bool enabled = true, std::optional<QString> help = std::nullopt,
                std::function<void()> run = {})
{
    return PaneCommand{title, enabled, std::move(help), std::nullopt, std::move(run)};
}

// "title" for a command, "-" for a separator, "title|key" when the item has a key.
QStringList describe(const std::vector<PaneMenuItem>& items)
{
    QStringList out;
    for (const auto& item : items) {
        if (item.isSeparator())
            out << QStringLiteral("-");
        else
            out << (item.key ? item.command.title + u'|' + *item.key : item.command.title);
    }
    return out;
}

} // namespace

TEST(PaneCommandObjectMenu, BuildsTheSectionInOrderWithOneSeparatorBetweenTheGroups)
{
    struct Case {
        const char* name;
        std::function<void(PaneCommands&)> fill;
        QStringList expected;
    };
    // The expectations show that only New (key n) and Edit (key i) carry keys. A separator appears
    // only when both groups have items. The menu fixes the order: Finish is assigned before
    // Replicate yet listed after it.
    const Case cases[] = {
        {"edit and scan all", [](PaneCommands& c) { c.editObject = cmd("Edit"); c.scanAll = cmd("Scan All"); },
         {"Edit|i", "-", "Scan All"}},
        {"second group only",
         [](PaneCommands& c) { c.checkProgress = cmd("Check"); c.removeJob = cmd("Remove Job"); },
         {"Check", "Remove Job"}},
        {"first group only", [](PaneCommands& c) { c.newObject = cmd("New"); c.deleteObject = cmd("Delete"); },
         {"New|n", "Delete"}},
        {"nothing", [](PaneCommands&) {}, {}},
        {"disabled new stays first",
         [](PaneCommands& c) {
             c.newObject = cmd("New Key…", false);
             c.finishMigration = cmd("Finish");
             c.replicate = cmd("Replicate");
         },
         {"New Key…|n", "-", "Replicate", "Finish"}},
    };
    for (const auto& c : cases) {
        PaneCommands commands;
        c.fill(commands);
        EXPECT_EQ(describe(commands.objectMenuItems()), c.expected) << c.name;
    }
    // A disabled command is still listed, first, and keeps its false flag; the menu does not
    // filter it out.
    PaneCommands disabled;
    disabled.newObject = cmd("New", false);
    EXPECT_FALSE(disabled.objectMenuItems().front().command.isEnabled);
}

namespace {

// Acts both as the QWidget whose lifetime the host watches and as the source it reads. publish
// stores the commands before emitting paneCommandsChanged, so a listener calling paneCommands() in
// response sees the new value.
class FakePane : public QWidget, public PaneCommandsSource {
public:
    std::optional<PaneCommands> paneCommands() const override { return commands; }
    void publish(PaneCommands c)
    {
        commands = std::move(c);
        paneCommandsChanged();
    }
    std::optional<PaneCommands> commands;
};

} // namespace

TEST(PaneCommandsHost, FollowsThePaneInFrontAndForgetsItWhenItGoesAway)
{
    PaneCommandsHost host;
    QSignalSpy spy(&host, &PaneCommandsHost::changed);
    EXPECT_FALSE(host.current().has_value());

    auto* pane = new FakePane;
    PaneCommands first;
    first.refresh = cmd("Refresh");
    pane->commands = first;
    // The widget and the source are passed separately, even though here they are the same object;
    // current() reflects the source at once.
    host.setSource(pane, pane);
    ASSERT_TRUE(host.current().has_value());
    EXPECT_EQ(host.current()->refresh->title, "Refresh");

    // Counts are taken relative to this point because setSource itself may already have emitted
    // changed.
    const int before = spy.count();
    PaneCommands second;
    second.refresh = cmd("Reload", false);
    pane->publish(second);
    EXPECT_EQ(spy.count(), before + 1);
    EXPECT_EQ(host.current()->refresh->title, "Reload");

    // Deleting the widget clears current() and emits changed exactly once more, with no call on
    // the host.
    delete pane;
    EXPECT_FALSE(host.current().has_value());
    EXPECT_EQ(spy.count(), before + 2);
}

TEST(PaneCommandsHost, APaneNoLongerInFrontIsNotHeard)
{
    PaneCommandsHost host;
    FakePane a, b;
    host.setSource(&a, &a);
    host.setSource(&b, &b);
    // The spy starts after both setSource calls, so only the two publishes are counted.
    QSignalSpy spy(&host, &PaneCommandsHost::changed);
    a.publish(PaneCommands{});
    EXPECT_EQ(spy.count(), 0);
    b.publish(PaneCommands{});
    EXPECT_EQ(spy.count(), 1);
}

namespace {
QStringList slots(const std::vector<PaneToolbarLayout::Item>& items)
{
    QStringList out;
    for (const auto& item : items)
        out << PaneToolbarLayout::rawValue(item.slot);
    return out;
}
} // namespace

TEST(PaneToolbarLayout, KeepsFixedPlacesAndLeavesNoGapsForOptionalOnes)
{
    PaneCommands none;
    // With no commands, the fixed slots still appear, disabled and showing their default symbols;
    // the optional slots drop out and leave no gap.
    EXPECT_EQ(slots(PaneToolbarLayout::items(none)), (QStringList{"download", "delete", "quickLook", "getInfo"}));
    EXPECT_EQ(slots(PaneToolbarLayout::trailingItems(none)), (QStringList{"refresh"}));
    for (const auto& item : PaneToolbarLayout::items(none)) {
        EXPECT_FALSE(item.isEnabled());
        EXPECT_EQ(item.symbol(), PaneToolbarLayout::defaultSymbol(item.slot));
    }

    PaneCommands all;
    all.newFolder = cmd("New Folder…");
    all.upload = cmd("Upload…");
    all.hide = cmd("Hide");
    all.unhide = cmd("Unhide");
    all.delete_ = cmd("Delete…");
    all.reveal = cmd("Reveal in Bucket");
    all.cleanUp = cmd("Clean Up…");
    EXPECT_EQ(slots(PaneToolbarLayout::items(all)),
              (QStringList{"newFolder", "upload", "download", "hide", "unhide", "quickLook", "getInfo", "reveal"}));
    EXPECT_EQ(slots(PaneToolbarLayout::trailingItems(all)), (QStringList{"cleanUp", "refresh"}));
}

TEST(PaneToolbarLayout, LabelsSymbolsEnabledStateAndHelp)
{
    PaneCommands c;
    c.upload = PaneCommand{"Upload…", false, QString("This key cannot upload: it lacks writeFiles"), QString("icloud"), {}};
    c.download = cmd("Download Files");
    const auto items = PaneToolbarLayout::items(c);
    const auto& upload = items[0];
    // The label drops exactly one trailing ellipsis: "Upload…" becomes "Upload" and "Delete……"
    // becomes "Delete…". The tooltip is the help text, or empty when there is none.
    EXPECT_EQ(upload.label(), "Upload");
    EXPECT_EQ(upload.symbol(), "icloud");
    EXPECT_FALSE(upload.isEnabled());
    EXPECT_EQ(upload.toolTip(), "This key cannot upload: it lacks writeFiles");
    const auto& download = items[1];
    EXPECT_EQ(download.label(), "Download Files");
    EXPECT_EQ(download.symbol(), "arrow.down");
    EXPECT_TRUE(download.isEnabled());
    EXPECT_EQ(download.toolTip(), "");
    EXPECT_EQ(PaneToolbarLayout::labelText("Delete……"), "Delete…");
}

namespace {
QAction* byName(QToolBar& bar, const QString& name)
{
    // Actions are found by objectName and nullptr marks absence, which is why callers assert
    // non-null before using the result.
    for (QAction* a : bar.actions())
        if (a->objectName() == name)
            return a;
    return nullptr;
}
} // namespace

TEST(PaneToolbar, ShowsTheCommandsTheShareControlAndTheTransfersButton)
{
    QToolBar bar;
    int ran = 0;
    int toggled = 0;
    PaneCommands c;
    // ran grows by 1 for refresh and 10 for the link, so one total shows which callbacks fired: 10
    // after share, 11 after refresh.
    c.refresh = cmd("Refresh", true, std::nullopt, [&] { ++ran; });
    c.shareLinks = {cmd("Copy Link…", false, QString("Copies a link"), [&] { ran += 10; })};
    // The second and third values of the options argument switch the transfers tooltip and symbol
    // between the "Hide" and "Show" pairs checked below; the callback runs on trigger.
    PaneToolbar::populate(&bar, c, {false, true, [&] { ++toggled; }});

    QAction* share = byName(bar, "paneToolbar.share");
    ASSERT_NE(share, nullptr);
    EXPECT_EQ(share->text(), "Copy Link");
    EXPECT_TRUE(share->isEnabled()); // one link: its own flag is not consulted
    EXPECT_EQ(share->toolTip(), "Copies a link");
    share->trigger();
    EXPECT_EQ(ran, 10);

    QAction* refresh = byName(bar, "paneToolbar.refresh");
    ASSERT_NE(refresh, nullptr);
    refresh->trigger();
    EXPECT_EQ(ran, 11);

    QAction* transfers = byName(bar, "paneToolbar.transfers");
    ASSERT_NE(transfers, nullptr);
    EXPECT_EQ(transfers->text(), "Transfers");
    EXPECT_EQ(transfers->toolTip(), "Hide transfers");
    EXPECT_EQ(transfers->data().toString(), "arrow.up.arrow.down");
    transfers->trigger();
    EXPECT_EQ(toggled, 1);

    // The last action is the transfers button; nothing comes after it.
    EXPECT_EQ(bar.actions().last(), transfers);

    // Several links become a pull-down whose entries keep their "…" and are never disabled.
    c.shareLinks = {cmd("Expires in 1 hour…", false), cmd("Expires in 7 days…", false)};
    // The same bar is populated again; this time findChild must find the share control as a
    // QToolButton that carries a menu.
    PaneToolbar::populate(&bar, c, {true, false, {}});
    auto* button = bar.findChild<QToolButton*>("paneToolbar.share");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), "Copy Share Link");
    ASSERT_NE(button->menu(), nullptr);
    const auto entries = button->menu()->actions();
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries[0]->text(), "Expires in 1 hour…");
    EXPECT_TRUE(entries[1]->isEnabled());
    QAction* transfersAgain = byName(bar, "paneToolbar.transfers");
    EXPECT_EQ(transfersAgain->toolTip(), "Show transfers");
    EXPECT_EQ(transfersAgain->data().toString(), "arrow.up.arrow.down.square.fill");
}

TEST(PaneToolbar, WithoutLinksTheShareButtonIsDisabled)
{
    QToolBar bar;
    PaneToolbar::populate(&bar, PaneCommands{}, {});
    QAction* share = byName(bar, "paneToolbar.share");
    ASSERT_NE(share, nullptr);
    EXPECT_EQ(share->text(), "Copy Share Link");
    EXPECT_FALSE(share->isEnabled());
    QStringList labels;
    // Only labelled actions are collected, so any unlabelled entries are skipped. The list then
    // shows the default order: the share control sits between the main items and refresh, and
    // transfers comes last.
    for (QAction* a : bar.actions())
        if (!a->text().isEmpty())
            labels << a->text();
    EXPECT_EQ(labels, (QStringList{"Download", "Delete", "Preview", "Get Info", "Copy Share Link", "Refresh",
                                   "Transfers"}));
}

namespace {
// What a tooltip shows: Qt draws it as rich text whenever it looks like markup.
QString shownToolTip(const QString& tip)
{
    // Copies Qt's choice: markup-like text is parsed as HTML and anything else is shown as plain
    // text.
    QTextDocument document;
    if (Qt::mightBeRichText(tip))
        document.setHtml(tip);
    else
        document.setPlainText(tip);
    return document.toPlainText();
}
} // namespace

TEST(PaneToolbar, HelpNamingAFileShowsTheNameAsItIs)
{
    // Two names look like markup and one does not; each passes only if the rendered tooltip gives
    // back the literal name.
    const QStringList names{QStringLiteral("<b>Q3</b> & <i>draft</i>.txt"), QStringLiteral("<img src=x> plan.pdf"),
                            QStringLiteral("report.pdf")};
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        QToolBar bar;
        PaneCommands c;
        c.download = cmd("Download", true, QStringLiteral("Download ") + name);
        c.shareLinks = {cmd("Copy Link…", true, QStringLiteral("Copy a link to ") + name)};
        PaneToolbar::populate(&bar, c, {false, true, {}});
        QAction* download = byName(bar, "paneToolbar.download");
        ASSERT_NE(download, nullptr);
        EXPECT_EQ(shownToolTip(download->toolTip()), QStringLiteral("Download ") + name);
        EXPECT_EQ(shownToolTip(byName(bar, "paneToolbar.share")->toolTip()), QStringLiteral("Copy a link to ") + name);
    }
}
