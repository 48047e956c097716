/*
 * Maps a pane's command set to toolbar slots, turns symbol names into icons, and rebuilds a
 * QToolBar from them. PaneToolbarLayout keeps a slot table indexed by the Slot value, giving each
 * slot its raw name, default title and default symbol; items() and trailingItems() choose which
 * slots appear and attach the pane's commands. symbolIcon caches the icons from makeSymbolIcon for
 * the current application style. PaneToolbar::populate first clears the bar and deletes what an
 * earlier build made. It then lays out leading items, the borrowed principal widget, the share
 * control, trailing items, the transfers button and the trailing widget, in that order.
 */
#include "Ferrowind/PaneToolbar.h"

#include "Ferrowind/SheetKit.h"
#include "Ferrowind/PlainToolTip.h"

#include <QAction>
#include <QApplication>
#include <QHash>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>
#include <QWidget>
#include <QWidgetAction>

namespace PaneToolbarLayout {

namespace {
// One row of the slot table: raw is the name used in action object names, and title and symbol are
// the defaults when the pane gives none.
struct SlotInfo {
    Slot slot;
    const char* raw;
    const char* title;
    const char* symbol;
};

// Rows must follow the order of Slot's values, because info() indexes this array by the enum's
// integer value.
const SlotInfo kSlots[] = {
    {Slot::newFolder, "newFolder", "New Folder", "folder.badge.plus"},
    {Slot::upload, "upload", "Upload", "arrow.up"},
    {Slot::download, "download", "Download", "arrow.down"},
    {Slot::hide, "hide", "Hide", "square.dashed"},
    {Slot::unhide, "unhide", "Unhide", "square"},
    {Slot::delete_, "delete", "Delete", "trash"},
    {Slot::share, "share", "Copy Share Link", "link"},
    {Slot::quickLook, "quickLook", "Preview", "eye"},
    {Slot::getInfo, "getInfo", "Get Info", "info"},
    {Slot::reveal, "reveal", "Reveal in Bucket", "folder"},
    {Slot::cleanUp, "cleanUp", "Clean Up", "square.stack.3d.up.slash"},
    {Slot::refresh, "refresh", "Refresh", "arrow.clockwise"},
};

const SlotInfo& info(Slot slot)
{
    // Precondition: the slot's integer value is between 0 and 11, one of the table's twelve rows.
    return kSlots[static_cast<int>(slot)];
}
} // namespace

QString rawValue(Slot slot)
{
    return QString::fromLatin1(info(slot).raw);
}

QString defaultTitle(Slot slot)
{
    return QString::fromUtf8(info(slot).title);
}

QString defaultSymbol(Slot slot)
{
    return QString::fromLatin1(info(slot).symbol);
}

const std::vector<Slot>& allSlots()
{
    // Built once on first call, so callers get the slots in kSlots order.
    static const std::vector<Slot> all = [] {
        std::vector<Slot> v;
        for (const auto& s : kSlots)
            v.push_back(s.slot);
        return v;
    }();
    return all;
}

QString labelText(const QString& title)
{
    // Only one trailing horizontal ellipsis is removed, so "Upload…" becomes "Upload".
    if (title.endsWith(QChar(0x2026)))
        return title.chopped(1);
    return title;
}

QString Item::label() const
{
    // A slot without a command still shows a label, using the default title.
    return labelText(command ? command->title : defaultTitle(slot));
}

QString Item::symbol() const
{
    if (command && command->symbol)
        return *command->symbol;
    return defaultSymbol(slot);
}

bool Item::isEnabled() const
{
    // A slot without a command shows as disabled rather than being left out.
    return command && command->isEnabled;
}

QString Item::toolTip() const
{
    if (command && command->help)
        return *command->help;
    return {};
}

// New folder, upload, hide and reveal appear only when offered, while download, preview and get
// info always appear, disabled when absent. Unhide and delete share one position: a pane offering
// unhide shows it in place of delete, even when delete is also offered.
std::vector<Item> items(const PaneCommands& c)
{
    std::vector<Item> out;
    if (c.newFolder)
        out.push_back({Slot::newFolder, c.newFolder, {}});
    if (c.upload)
        out.push_back({Slot::upload, c.upload, {}});
    out.push_back({Slot::download, c.download, {}});
    if (c.hide)
        out.push_back({Slot::hide, c.hide, {}});
    if (c.unhide)
        out.push_back({Slot::unhide, c.unhide, {}});
    else
        out.push_back({Slot::delete_, c.delete_, {}});
    out.push_back({Slot::quickLook, c.quickLook, {}});
    out.push_back({Slot::getInfo, c.getInfo, {}});
    if (c.reveal)
        out.push_back({Slot::reveal, c.reveal, {}});
    return out;
}

std::vector<Item> trailingItems(const PaneCommands& c)
{
    std::vector<Item> out;
    if (c.cleanUp)
        out.push_back({Slot::cleanUp, c.cleanUp, {}});
    // Refresh always appears; clean up appears only when offered.
    out.push_back({Slot::refresh, c.refresh, {}});
    return out;
}

} // namespace PaneToolbarLayout

namespace {

// The theme is tried first, then a drawn tinted icon for one symbol, then a style icon chosen by
// exact name or prefix, and finally a generic file icon.
QIcon makeSymbolIcon(const QString& symbol)
{
    // Desktop icon theme names for the symbols the panes use; a standard style icon where the theme has none.
    static const QHash<QString, QString> themeNames = {
        {"folder.badge.plus", "folder-new"},
        {"arrow.up", "go-up"},
        {"arrow.down", "go-down"},
        {"square.dashed", "edit-delete"},
        {"square", "document-open"},
        {"trash", "user-trash"},
        {"link", "insert-link"},
        {"eye", "system-search"},
        {"info", "dialog-information"},
        {"info.circle", "dialog-information"},
        {"folder", "folder"},
        {"square.stack.3d.up.slash", "user-trash"},
        {"arrow.clockwise", "view-refresh"},
        {"arrow.up.arrow.down", "network-transmit-receive"},
        {"arrow.up.arrow.down.square.fill", "emblem-synchronizing"},
        {"magnifyingglass", "edit-find"},
        {"archivebox", "network-server"},
        {"archivebox.fill", "folder"},
        {"chart.pie", "x-office-spreadsheet"},
        {"key", "dialog-password"},
        {"key.horizontal", "dialog-password"},
        {"key.horizontal.fill", "dialog-password"},
        {"key.slash", "dialog-password"},
        {"arrow.right.doc.on.clipboard", "mail-send-receive"},
        {"arrow.trianglehead.branch", "media-playlist-shuffle"},
        {"globe", "web-browser"},
        {"exclamationmark.triangle", "dialog-warning"},
        {"exclamationmark.triangle.fill", "dialog-warning"},
        {"wifi.exclamationmark", "network-error"},
        {"plus", "list-add"},
        {"hourglass", "appointment-soon"},
        {"pencil", "x-office-document"},
        {"clock", "appointment-soon"},
        {"chevron.down", "go-down"},
        {"chevron.up.chevron.down", "go-down"},
        {"gauge.with.dots.needle.bottom.50percent", "utilities-system-monitor"},
        {"checklist", "view-list-details"},
        {"stop.fill", "process-stop"},
        {"checkmark.circle", "emblem-default"},
        {"arrow.triangle.2.circlepath", "view-refresh"},
    };
    // Without a desktop session no theme is named; the freedesktop default theme is used then.
    static const bool themed = [] {
        // Runs once per process and sets the theme for the whole application; hicolor is the
        // freedesktop fallback theme, so it counts as no theme here.
        if (QIcon::themeName().isEmpty() || QIcon::themeName() == QLatin1String("hicolor"))
            QIcon::setThemeName(QStringLiteral("Adwaita"));
        return true;
    }();
    Q_UNUSED(themed);
    // Symbols missing from the table give an empty name and skip the theme lookup.
    const QString name = themeNames.value(symbol);
    if (!name.isEmpty()) {
        QIcon icon = QIcon::fromTheme(name);
        // A name the installed theme lacks gives a null icon, which falls through to the style
        // icons.
        if (!icon.isNull())
            return icon;
    }
    // No theme has a plain picture for it; drawn here.
    if (symbol == u"eye.slash")
        return SheetKit::tintedIcon(symbol, QApplication::palette().color(QPalette::PlaceholderText));
    QStyle* style = QApplication::style();
    if (!style)
        return {};
    // Prefix tests run before exact ones: "wifi.exclamationmark" and "info.circle" are caught
    // here.
    if (symbol.startsWith(u"exclamationmark") || symbol.startsWith(u"wifi"))
        return style->standardIcon(QStyle::SP_MessageBoxWarning);
    if (symbol.startsWith(u"info"))
        return style->standardIcon(QStyle::SP_MessageBoxInformation);
    if (symbol == u"trash")
        return style->standardIcon(QStyle::SP_TrashIcon);
    if (symbol == u"arrow.clockwise")
        return style->standardIcon(QStyle::SP_BrowserReload);
    if (symbol.startsWith(u"folder") || symbol.startsWith(u"archivebox"))
        return style->standardIcon(QStyle::SP_DirIcon);
    if (symbol == u"arrow.up")
        return style->standardIcon(QStyle::SP_ArrowUp);
    if (symbol == u"arrow.down" || symbol == u"chevron.down")
        return style->standardIcon(QStyle::SP_ArrowDown);
    // Any symbol left unmatched gets the generic file icon.
    return style->standardIcon(QStyle::SP_FileIcon);
}

// The icons made so far, for the application's style of the time; they go with the application.
struct SymbolIcons : QObject {
    using QObject::QObject;
    // Keyed by symbol name.
    QHash<QString, QIcon> icons;
    // The style the cache was filled for; it reads null if that style is deleted, which also
    // forces a refill.
    QPointer<QStyle> style;
};

} // namespace

QIcon symbolIcon(const QString& symbol)
{
    // Made once per symbol: a style's standard icon reads its pictures from files each time it is asked for, and a
    // toolbar asks for all of its icons again whenever a command is enabled or disabled. A tinted icon follows the
    // palette and is made afresh.
    if (!qApp || symbol == u"eye.slash")
        return makeSymbolIcon(symbol);
    // The cache is parented to qApp, so it dies with the application and this pointer then reads
    // null; a later application gets a fresh cache.
    static QPointer<SymbolIcons> made;
    if (!made)
        made = new SymbolIcons(qApp);
    // When the application style changes, every cached icon is dropped and remade on demand,
    // because the fallback icons come from the style.
    if (made->style != QApplication::style()) {
        made->icons.clear();
        made->style = QApplication::style();
    }
    auto found = made->icons.constFind(symbol);
    if (found == made->icons.constEnd())
        found = made->icons.insert(symbol, makeSymbolIcon(symbol));
    return *found;
}

namespace {
// Puts a pane's widget into the bar without taking it: removing the action hands the widget back unparented and
// hidden instead of deleting it.
class BorrowedWidgetAction : public QWidgetAction {
public:
    BorrowedWidgetAction(QWidget* widget, QObject* parent) : QWidgetAction(parent), m_widget(widget) {}

protected:
    QWidget* createWidget(QWidget* parent) override
    {
        // Returns no widget when the pane's widget is gone or already has a parent, so one widget
        // is never placed in two bars at once.
        if (!m_widget || m_widget->parentWidget())
            return nullptr;
        m_widget->setParent(parent);
        return m_widget;
    }
    void deleteWidget(QWidget* widget) override
    {
        // The pane owns the widget, so it is handed back hidden and unparented instead of deleted.
        widget->hide();
        widget->setParent(nullptr);
    }

private:
    QPointer<QWidget> m_widget;
};

void addBorrowed(QToolBar* bar, QWidget* widget)
{
    if (!widget)
        return;
    // Parented to the bar, so the next populate deletes the action. The action sets no default
    // widget, so that cleanup never deletes the pane's widget.
    bar->addAction(new BorrowedWidgetAction(widget, bar));
    // Shown again because an earlier removal through deleteWidget left it hidden.
    widget->show();
}

void addStretch(QToolBar* bar)
{
    // addWidget wraps the stretch in a bar-owned action with it as the default widget, so the next
    // rebuild deletes both.
    auto* stretch = new QWidget(bar);
    stretch->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    bar->addWidget(stretch);
}

QAction* addItem(QToolBar* bar, const PaneToolbarLayout::Item& item)
{
    QAction* action = bar->addAction(symbolIcon(item.symbol()), item.label());
    // The object name is "paneToolbar." plus the raw slot name, e.g. "paneToolbar.download".
    action->setObjectName(QStringLiteral("paneToolbar.") + PaneToolbarLayout::rawValue(item.slot));
    action->setEnabled(item.isEnabled());
    action->setToolTip(plainToolTip(item.toolTip()));
    if (item.command && item.command->run) {
        // The function is copied into the lambda so it does not depend on the commands passed in.
        // With the action as context, the connection ends when the action is deleted.
        auto run = item.command->run;
        QObject::connect(action, &QAction::triggered, action, [run] { run(); });
    }
    return action;
}

void addSpacer(QToolBar* bar)
{
    auto* spacer = new QWidget(bar);
    // A fixed 12-pixel gap between groups.
    spacer->setFixedWidth(12);
    bar->addWidget(spacer);
}
} // namespace

void PaneToolbar::populate(QToolBar* bar, const PaneCommands& commands, const Transfers& transfers,
                           const PaneToolbarWidgets& widgets)
{
    using namespace PaneToolbarLayout;
    // A borrowed field being typed in keeps the focus across the rebuild.
    QPointer<QWidget> focused = QApplication::focusWidget();
    // Refocus applies only when the focus is on the principal or trailing widget itself or inside
    // it.
    const bool refocus = focused && ((widgets.principal && (focused == widgets.principal || widgets.principal->isAncestorOf(focused)))
                                     || (widgets.trailing && (focused == widgets.trailing || widgets.trailing->isAncestorOf(focused))));
    // clear() only detaches; what an earlier build made for this bar is deleted here.
    const auto old = bar->actions();
    bar->clear();
    // deleteLater defers deletion to the event loop, so an action whose trigger led to this
    // rebuild is not deleted while its signal is still being delivered. Only actions parented to
    // the bar are deleted.
    for (QAction* a : old) {
        if (auto* wa = qobject_cast<QWidgetAction*>(a); wa && wa->defaultWidget())
            wa->defaultWidget()->deleteLater();
        if (a->parent() == bar)
            a->deleteLater();
    }
    for (const auto& item : items(commands))
        addItem(bar, item);
    addSpacer(bar);
    // A stretch on each side centres the principal widget in the free space.
    if (widgets.principal) {
        addStretch(bar);
        addBorrowed(bar, widgets.principal);
        addStretch(bar);
    }

    // Share control: a button for none or one link, a pull-down for several.
    const auto& links = commands.shareLinks;
    // With no links, the action uses the default title and is disabled; with one link, it uses
    // that link's title and help.
    if (links.size() <= 1) {
        const QString title = links.empty() ? defaultTitle(Slot::share) : labelText(links.front().title);
        QAction* share = bar->addAction(symbolIcon(QStringLiteral("link")), title);
        share->setObjectName(QStringLiteral("paneToolbar.share"));
        share->setEnabled(!links.empty());
        share->setToolTip(links.empty() ? QString() : plainToolTip(links.front().help.value_or(QString())));
        if (!links.empty() && links.front().run) {
            auto run = links.front().run;
            QObject::connect(share, &QAction::triggered, share, [run] { run(); });
        }
    } else {
        // With two or more links, a drop-down button lists every link, and the first link's help
        // serves as the tooltip.
        auto* button = new QToolButton(bar);
        button->setObjectName(QStringLiteral("paneToolbar.share"));
        button->setIcon(symbolIcon(QStringLiteral("link")));
        button->setText(defaultTitle(Slot::share));
        button->setAccessibleName(defaultTitle(Slot::share));
        button->setToolTip(plainToolTip(links.front().help.value_or(QString())));
        button->setPopupMode(QToolButton::InstantPopup);
        // Copied once, because the bar does not style a widget it did not make for an action.
        button->setToolButtonStyle(bar->toolButtonStyle());
        auto* menu = new QMenu(button);
        for (const auto& link : links) {
            // Menu entries keep their full titles, including any ellipsis that labelText would
            // remove.
            QAction* a = menu->addAction(link.title);
            if (link.run) {
                auto run = link.run;
                QObject::connect(a, &QAction::triggered, a, [run] { run(); });
            }
        }
        button->setMenu(menu);
        bar->addWidget(button);
    }
    addSpacer(bar);

    for (const auto& item : trailingItems(commands))
        addItem(bar, item);
    // The transfers button is always present; transfers.active picks the filled symbol.
    QAction* transfersAction = bar->addAction(
        symbolIcon(transfers.active ? QStringLiteral("arrow.up.arrow.down.square.fill")
                                    : QStringLiteral("arrow.up.arrow.down")),
        QStringLiteral("Transfers"));
    transfersAction->setObjectName(QStringLiteral("paneToolbar.transfers"));
    transfersAction->setToolTip(transfers.showing ? QStringLiteral("Hide transfers") : QStringLiteral("Show transfers"));
    // Remembers the active state so tests and accessibility can tell the two symbols apart.
    transfersAction->setData(transfers.active ? QStringLiteral("arrow.up.arrow.down.square.fill")
                                              : QStringLiteral("arrow.up.arrow.down"));
    if (transfers.toggle) {
        auto toggle = transfers.toggle;
        QObject::connect(transfersAction, &QAction::triggered, transfersAction, [toggle] { toggle(); });
    }
    // The trailing widget sits at the far end, after a gap.
    if (widgets.trailing) {
        addSpacer(bar);
        addBorrowed(bar, widgets.trailing);
    }
    // focused reads null if the widget was deleted during the rebuild.
    if (refocus && focused)
        focused->setFocus();
}

// Renders the icon at six sizes and fills each pixmap in SourceIn mode, which keeps the shape's
// alpha but replaces its colour. Sizes that give a null pixmap are skipped, so an unknown icon
// yields an empty one.
QIcon tintedSymbolIcon(const QString& symbol, const QColor& color)
{
    const QIcon plain = symbolIcon(symbol);
    QIcon tinted;
    for (const int side : {16, 18, 24, 32, 36, 48}) {
        QPixmap pixmap = plain.pixmap(side, side);
        if (pixmap.isNull())
            continue;
        QPainter painter(&pixmap);
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(pixmap.rect(), color);
        painter.end();
        tinted.addPixmap(pixmap);
    }
    return tinted;
}
