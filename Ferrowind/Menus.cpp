/*
 * Fills one window's menu bar from the pane's current PaneCommands and from the shared AppContext.
 * WindowMenus creates File, Edit, View, Account and Help once, then empties and refills them all
 * on the next event-loop turn after any change to the pane's commands, the key list, the current
 * key or the transfers flag. Each function in Menus fills one menu, copying the pane's run
 * closures into new actions. Caller-owned actions (Quit, Close, Check for Updates) are detached
 * before a reset and added back afterwards. Every rebuild ends with settleShortcuts, which leaves
 * each key sequence on one action only, so duplicates across menus don't clash.
 */
#include "Ferrowind/Menus.h"

#include "Ferrowind/PlainLabel.h"

#include <QAction>
#include <QApplication>
#include <QHash>
#include <QMenu>
#include <QMenuBar>
#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <map>

namespace {

// U+2026, the single-character ellipsis appended to titles such as "Upload…" and "Delete…".
const QChar kEllipsis(0x2026);

// Empties a menu that this code fills: its actions and the submenus made for it.
void resetMenu(QMenu* menu)
{
    // Submenus are collected before clear, because clear drops the actions but not the QMenu
    // children parented to this menu. Deleting them afterwards keeps repeated rebuilds from piling
    // up orphaned submenus.
    const auto children = menu->findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly);
    menu->clear();
    for (QMenu* sub : children)
        delete sub;
}

QAction* addCommand(QMenu* menu, const PaneCommand& command, const QKeySequence& shortcut = {})
{
    QAction* action = menu->addAction(command.title);
    action->setEnabled(command.isEnabled);
    if (!shortcut.isEmpty())
        action->setShortcut(shortcut);
    if (command.run) {
        // The closure is copied into the connection, so the action keeps working after the
        // PaneCommands it came from is gone. A command with no run gives an action that does
        // nothing when triggered.
        auto run = command.run;
        QObject::connect(action, &QAction::triggered, action, [run] { run(); });
    }
    return action;
}

// A File menu item that stays in place when the pane does not offer its command.
QAction* addStanding(QMenu* menu, const std::optional<PaneCommand>& command, const QString& fallback,
                     const QKeySequence& shortcut, const char* name)
{
    QAction* action = nullptr;
    // When the pane lacks the command, a disabled item with the fallback title, the same shortcut
    // and the same object name stands in. The menu's layout and the shortcut listing then stay the
    // same from pane to pane.
    if (command) {
        action = addCommand(menu, *command, shortcut);
    } else {
        action = menu->addAction(fallback);
        action->setEnabled(false);
        if (!shortcut.isEmpty())
            action->setShortcut(shortcut);
    }
    action->setObjectName(QString::fromLatin1(name));
    return action;
}

// For example, ctrl(Qt::Key_N, Qt::ShiftModifier) gives Ctrl+Shift+N.
QKeySequence ctrl(Qt::Key key, Qt::KeyboardModifiers more = {})
{
    return QKeySequence(QKeyCombination(Qt::ControlModifier | more, key));
}

void runSurface(AppContext& context, AccountSurface surface)
{
    context.request(surface, std::nullopt);
}

// Keys group by account ID, so two accounts of one name stay apart; keys whose account is unknown group by
// their heading.
QString groupIdentity(const AppContext::KeyMenuEntry& entry)
{
    // Example: two accounts both named "Work", with IDs a and b, give "id:a" and "id:b"; keys with
    // no ID under "Work" give "name:Work". The prefixes keep an ID from colliding with a name of
    // the same text.
    if (!entry.accountID.isEmpty())
        return QStringLiteral("id:") + entry.accountID;
    return QStringLiteral("name:") + entry.account;
}

} // namespace

namespace Menus {

void populateFileCommands(QMenu* menu, const std::optional<PaneCommands>& commands)
{
    // With no pane commands, every optional is empty: only the standing items, the disabled share
    // item and Refresh's fallback appear.
    const PaneCommands empty;
    const PaneCommands& c = commands ? *commands : empty;

    // New Item and New Folder, with their separators, appear only when the pane offers them.
    if (c.newItem) {
        addCommand(menu, *c.newItem, ctrl(Qt::Key_N))->setObjectName(QStringLiteral("file.newItem"));
        menu->addSeparator();
    }
    if (c.newFolder) {
        addCommand(menu, *c.newFolder, ctrl(Qt::Key_N, Qt::ShiftModifier))
            ->setObjectName(QStringLiteral("file.newFolder"));
        menu->addSeparator();
    }
    addStanding(menu, c.quickLook, QStringLiteral("Preview"), ctrl(Qt::Key_Y), "file.quickLook");
    addStanding(menu, c.getInfo, QStringLiteral("Get Info"), ctrl(Qt::Key_I), "file.getInfo");
    addStanding(menu, c.reveal, QStringLiteral("Reveal in Bucket"), {}, "file.reveal");
    menu->addSeparator();
    addStanding(menu, c.upload, QStringLiteral("Upload") + kEllipsis, ctrl(Qt::Key_U), "file.upload");
    addStanding(menu, c.download, QStringLiteral("Download"), ctrl(Qt::Key_D), "file.download");

    // Share links: a disabled item, the one link, or a submenu of them.
    if (c.shareLinks.empty()) {
        QAction* a = menu->addAction(QStringLiteral("Copy Share Link"));
        a->setEnabled(false);
        a->setObjectName(QStringLiteral("file.share"));
    } else if (c.shareLinks.size() == 1) {
        // A link is always enabled here, whatever its own flag says; the copy leaves the pane's
        // list untouched.
        PaneCommand link = c.shareLinks.front();
        link.isEnabled = true;
        addCommand(menu, link)->setObjectName(QStringLiteral("file.share"));
    } else {
        // Parented to the File menu, so resetMenu deletes it on the next rebuild.
        auto* sub = new QMenu(QStringLiteral("Copy Share Link"), menu);
        for (PaneCommand link : c.shareLinks) {
            link.isEnabled = true;
            addCommand(sub, link);
        }
        menu->addMenu(sub)->setObjectName(QStringLiteral("file.share"));
    }
    menu->addSeparator();
    addStanding(menu, c.hide, QStringLiteral("Hide"), {}, "file.hide");
    addStanding(menu, c.unhide, QStringLiteral("Unhide"), {}, "file.unhide");
    menu->addSeparator();
    addStanding(menu, c.delete_, QStringLiteral("Delete") + kEllipsis, {}, "file.delete");
    menu->addSeparator();
    addStanding(menu, c.refresh, QStringLiteral("Refresh"), ctrl(Qt::Key_R), "file.refresh");
}

void populateKeyMenu(QMenu* menu, AppContext& context)
{
    const auto& entries = context.keyMenu();
    // Groups keep the entries' order; the groups are ordered by their account text (plain, case-sensitive).
    std::vector<QString> order;
    QHash<QString, std::vector<int>> members;
    QHash<QString, QString> titles;
    // One pass records each group's first appearance and the indices of its members, so entries
    // keep their original order within a group.
    for (int i = 0; i < entries.size(); ++i) {
        const QString id = groupIdentity(entries[i]);
        if (!members.contains(id)) {
            order.push_back(id);
            titles.insert(id, entries[i].account);
        }
        members[id].push_back(i);
    }
    // stable_sort keeps groups with equal headings, such as two accounts of one name, in
    // first-seen order.
    std::stable_sort(order.begin(), order.end(), [&](const QString& a, const QString& b) {
        return QString::compare(titles.value(a), titles.value(b), Qt::CaseSensitive) < 0;
    });
    const auto current = context.currentKeyID();
    for (const QString& group : order) {
        // The section heading is the account text of the group's first entry.
        menu->addSection(titles.value(group));
        for (int i : members.value(group)) {
            const auto& entry = entries[i];
            // A key's name as it is: an "&" in it is no shortcut.
            QAction* a = menu->addAction(plainLabel(entry.title));
            a->setCheckable(true);
            // Checked only for the current key; with no current key, nothing is checked.
            a->setChecked(current && *current == entry.id);
            a->setEnabled(!entry.isDisabled);
            a->setData(entry.id);
            const QString keyID = entry.id;
            QObject::connect(a, &QAction::triggered, a, [&context, keyID] {
                // Deferred: switching rebuilds this very menu.
                QTimer::singleShot(0, &context, [&context, keyID] { context.selectKey(keyID); });
            });
        }
    }
    menu->addSeparator();
    QAction* add = menu->addAction(QStringLiteral("Add Key") + kEllipsis);
    add->setObjectName(QStringLiteral("account.addKey"));
    // Deferred like key selection, so the menu holding this action is not rebuilt while its
    // trigger is still being handled.
    QObject::connect(add, &QAction::triggered, add,
                     [&context] { QTimer::singleShot(0, &context, [&context] { context.addKey(); }); });
}

void populateAccountMenu(QMenu* menu, const std::optional<PaneCommands>& commands, AppContext& context)
{
    // Parented to the Account menu, so resetMenu deletes it before each refill.
    auto* keys = new QMenu(QStringLiteral("Key in Use"), menu);
    keys->setObjectName(QStringLiteral("account.keyInUse"));
    populateKeyMenu(keys, context);
    menu->addMenu(keys);
    menu->addSeparator();

    // Each surface item asks the context for its surface; the shortcuts Ctrl+1 to Ctrl+5 and
    // Ctrl+Alt+F are fixed here.
    auto surface = [&](const QString& title, const QKeySequence& key, AccountSurface s, const char* name) {
        QAction* a = menu->addAction(title);
        a->setShortcut(key);
        a->setObjectName(QString::fromLatin1(name));
        QObject::connect(a, &QAction::triggered, a, [&context, s] { runSurface(context, s); });
    };
    surface(QStringLiteral("Buckets"), ctrl(Qt::Key_1), AccountSurface::buckets, "account.buckets");
    surface(QStringLiteral("Storage"), ctrl(Qt::Key_2), AccountSurface::storage, "account.storage");
    surface(QStringLiteral("Application Keys"), ctrl(Qt::Key_3), AccountSurface::keys, "account.keys");
    menu->addSeparator();
    surface(QStringLiteral("Search"), ctrl(Qt::Key_F, Qt::AltModifier), AccountSurface::search, "account.search");
    menu->addSeparator();
    surface(QStringLiteral("Migrations"), ctrl(Qt::Key_4), AccountSurface::migrations, "account.migrations");
    surface(QStringLiteral("Replications"), ctrl(Qt::Key_5), AccountSurface::replications, "account.replications");
    menu->addSeparator();
    QAction* rename = menu->addAction(QStringLiteral("Rename Account") + kEllipsis);
    rename->setObjectName(QStringLiteral("account.rename"));
    // Rename only raises a tick on the context; nothing is opened from this menu.
    QObject::connect(rename, &QAction::triggered, rename, [&context] { context.raiseAccountRenameTick(); });

    // The object section appears only when the pane names one. Its items come from
    // objectMenuItems, and separator entries are kept.
    if (commands && commands->objectMenuTitle) {
        menu->addSeparator();
        menu->addSection(*commands->objectMenuTitle)->setObjectName(QStringLiteral("account.objectSection"));
        for (const auto& item : commands->objectMenuItems()) {
            if (item.isSeparator()) {
                menu->addSeparator();
                continue;
            }
            QKeySequence key;
            if (item.key == QChar(u'n'))
                key = ctrl(Qt::Key_N);
            else if (item.key == QChar(u'i'))
                key = ctrl(Qt::Key_I);
            addCommand(menu, item.command, key);
        }
    }
}

void populateViewCommands(QMenu* menu, const std::optional<PaneCommands>& commands, AppContext& context,
                          const std::function<void()>& openActivityLog)
{
    // With no pane toggle, the All Versions item still shows, unchecked and disabled, and keeps
    // its shortcut.
    const std::optional<PaneToggle> toggle = commands ? commands->allVersions : std::nullopt;
    QAction* versions = menu->addAction(toggle ? toggle->title : QStringLiteral("All Versions"));
    versions->setObjectName(QStringLiteral("view.allVersions"));
    versions->setCheckable(true);
    versions->setChecked(toggle && toggle->isOn);
    versions->setEnabled(toggle && toggle->isEnabled);
    versions->setShortcut(ctrl(Qt::Key_V, Qt::ShiftModifier));
    if (toggle && toggle->toggle) {
        auto flip = toggle->toggle;
        QObject::connect(versions, &QAction::triggered, versions, [flip] { flip(); });
    }
    menu->addSeparator();

    // The label reflects the shared flag at build time; showingTransfersChanged triggers a
    // rebuild, which relabels it.
    QAction* transfers =
        menu->addAction(context.showingTransfers() ? QStringLiteral("Hide Transfers") : QStringLiteral("Show Transfers"));
    transfers->setObjectName(QStringLiteral("view.transfers"));
    transfers->setShortcut(ctrl(Qt::Key_T, Qt::ShiftModifier));
    QObject::connect(transfers, &QAction::triggered, transfers,
                     [&context] { context.setShowingTransfers(!context.showingTransfers()); });

    QAction* log = menu->addAction(QStringLiteral("Activity Log"));
    log->setObjectName(QStringLiteral("view.activityLog"));
    log->setShortcut(ctrl(Qt::Key_L, Qt::ShiftModifier));
    // Without an openActivityLog hook, the item stays enabled but does nothing.
    if (openActivityLog) {
        auto open = openActivityLog;
        QObject::connect(log, &QAction::triggered, log, [open] { open(); });
    }
    menu->addSeparator();
}

void populateEditCommands(QMenu* menu, const std::optional<PaneCommands>& commands)
{
    // Move Here appears only when the pane offers it.
    if (commands && commands->moveHere) {
        addCommand(menu, *commands->moveHere, ctrl(Qt::Key_V, Qt::AltModifier))
            ->setObjectName(QStringLiteral("edit.moveHere"));
    }
}

void populateFindCommands(QMenu* menu, const std::optional<PaneCommands>& commands, AppContext& context)
{
    menu->addSeparator();
    QAction* find = menu->addAction(QStringLiteral("Find"));
    find->setObjectName(QStringLiteral("edit.find"));
    find->setShortcut(ctrl(Qt::Key_F));
    if (commands && commands->find) {
        auto run = commands->find->run; // runs whether or not the pane enables it
        QObject::connect(find, &QAction::triggered, find, [run] {
            if (run)
                run();
        });
    } else {
        // With no find command, Find falls back to the account-wide Search surface.
        QObject::connect(find, &QAction::triggered, find, [&context] { runSurface(context, AccountSurface::search); });
    }
}

QList<QAction*> allActions(QMenuBar* bar)
{
    QList<QAction*> out;
    // Depth-first over every menu reachable from the bar: each action is listed before the actions
    // of its own submenu, in menu order.
    std::function<void(QMenu*)> walk = [&](QMenu* menu) {
        for (QAction* a : menu->actions()) {
            out.push_back(a);
            if (a->menu())
                walk(a->menu());
        }
    };
    for (QAction* top : bar->actions()) {
        if (top->menu())
            walk(top->menu());
    }
    return out;
}

void settleShortcuts(QMenuBar* bar)
{
    // Remember each action's own shortcut, so a later settle can give a shortcut back.
    const auto actions = allActions(bar);
    // Maps each remembered shortcut text to every action that claims it, in menu order.
    std::map<QString, std::vector<QAction*>> holders;
    for (QAction* a : actions) {
        QVariant own = a->property("ferrowind.ownShortcut");
        // The property is set only the first time an action is seen. That matters for actions that
        // survive rebuilds, such as the caller-owned Quit and Close, whose current shortcut an
        // earlier settle may have cleared.
        if (!own.isValid()) {
            own = a->shortcut().toString(QKeySequence::PortableText);
            a->setProperty("ferrowind.ownShortcut", own);
        }
        const QString key = own.toString();
        if (!key.isEmpty())
            holders[key].push_back(a);
    }
    for (auto& [key, list] : holders) {
        // The first enabled holder keeps the shortcut; if all holders are disabled, the first in
        // menu order does. Example: a disabled New Item under File and an enabled object item
        // under Account both claim Ctrl+N, so Ctrl+N goes to the Account item.
        QAction* keeper = nullptr;
        for (QAction* a : list) {
            if (a->isEnabled()) {
                keeper = a;
                break;
            }
        }
        if (!keeper)
            keeper = list.front();
        for (QAction* a : list)
            a->setShortcut(a == keeper ? QKeySequence(key, QKeySequence::PortableText) : QKeySequence());
    }
}

} // namespace Menus

WindowMenus::WindowMenus(QMenuBar* bar, PaneCommandsHost& host, AppContext& context, Hooks hooks, QObject* parent)
    : QObject(parent)
    , m_bar(bar)
    , m_host(host)
    , m_context(context)
    , m_hooks(std::move(hooks))
{
    m_file = bar->addMenu(QStringLiteral("&File"));
    m_edit = bar->addMenu(QStringLiteral("&Edit"));
    m_view = bar->addMenu(QStringLiteral("&View"));
    m_account = bar->addMenu(QStringLiteral("&Account"));
    m_help = bar->addMenu(QStringLiteral("&Help"));
    m_file->setObjectName(QStringLiteral("menu.file"));
    m_edit->setObjectName(QStringLiteral("menu.edit"));
    m_view->setObjectName(QStringLiteral("menu.view"));
    m_account->setObjectName(QStringLiteral("menu.account"));
    m_help->setObjectName(QStringLiteral("menu.help"));
    m_help->setToolTipsVisible(true); // a disabled "Check for Updates…" says why

    // Every source of menu content goes through scheduleRebuild, so a burst of changes costs one
    // rebuild.
    connect(&m_host, &PaneCommandsHost::changed, this, &WindowMenus::scheduleRebuild);
    connect(&m_context, &AppContext::keyMenuChanged, this, &WindowMenus::scheduleRebuild);
    connect(&m_context, &AppContext::currentKeyIDChanged, this, &WindowMenus::scheduleRebuild);
    connect(&m_context, &AppContext::showingTransfersChanged, this, &WindowMenus::scheduleRebuild);
    // The first fill is synchronous, so the bar is complete as soon as this object is constructed.
    rebuildNow();
}

void WindowMenus::scheduleRebuild()
{
    if (m_rebuildPending)
        return;
    // rebuildNow clears the flag first, so a change that arrives during a rebuild queues another
    // one.
    m_rebuildPending = true;
    QMetaObject::invokeMethod(this, [this] { rebuildNow(); }, Qt::QueuedConnection);
}

void WindowMenus::rebuildNow()
{
    m_rebuildPending = false;
    if (!m_bar)
        return;
    // Read once, so every menu in this rebuild reflects the same commands.
    const auto commands = m_host.current();

    // File: the pane's commands, then the window's own items. Caller-owned actions are detached first so the
    // reset does not delete them.
    for (QAction* own : {m_hooks.closeWindow, m_hooks.quit, m_hooks.checkForUpdates}) {
        if (own) {
            m_file->removeAction(own);
            // Also removed from Help, where Check for Updates is added.
            m_help->removeAction(own);
        }
    }
    resetMenu(m_file);
    Menus::populateFileCommands(m_file, commands);
    if (m_hooks.closeWindow || m_hooks.quit)
        m_file->addSeparator();
    if (m_hooks.closeWindow)
        m_file->addAction(m_hooks.closeWindow);
    if (m_hooks.quit)
        m_file->addAction(m_hooks.quit);

    resetMenu(m_edit);
    // Each standard edit item invokes the named slot on whatever widget has focus when it is
    // triggered; if that widget has no such slot, the call does nothing.
    auto forward = [this](const QString& title, const char* slot) {
        QAction* a = m_edit->addAction(title);
        connect(a, &QAction::triggered, this, [slot] {
            if (QWidget* w = QApplication::focusWidget())
                QMetaObject::invokeMethod(w, slot);
        });
    };
    forward(QStringLiteral("Cut"), "cut");
    forward(QStringLiteral("Copy"), "copy");
    forward(QStringLiteral("Paste"), "paste");
    forward(QStringLiteral("Select All"), "selectAll");
    Menus::populateEditCommands(m_edit, commands);
    Menus::populateFindCommands(m_edit, commands, m_context);
    if (m_hooks.openSettings) {
        m_edit->addSeparator();
        QAction* settings = m_edit->addAction(QStringLiteral("Settings") + kEllipsis);
        settings->setObjectName(QStringLiteral("edit.settings"));
        settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
        // NoRole keeps Qt from moving the item into a platform application menu; the About item
        // below does the same.
        settings->setMenuRole(QAction::NoRole);
        auto open = m_hooks.openSettings;
        connect(settings, &QAction::triggered, this, [open] { open(); });
    }

    resetMenu(m_view);
    if (m_hooks.toggleSidebar) {
        // With no visibility hook, the sidebar is assumed visible.
        const bool visible = !m_hooks.sidebarVisible || m_hooks.sidebarVisible();
        QAction* sidebar = m_view->addAction(visible ? QStringLiteral("Hide Sidebar") : QStringLiteral("Show Sidebar"));
        sidebar->setObjectName(QStringLiteral("view.sidebar"));
        auto toggle = m_hooks.toggleSidebar;
        // Rebuilt after toggling, because none of the signals this object listens to reports the
        // sidebar's visibility.
        connect(sidebar, &QAction::triggered, this, [this, toggle] {
            toggle();
            scheduleRebuild();
        });
        m_view->addSeparator();
    }
    Menus::populateViewCommands(m_view, commands, m_context, m_hooks.openActivityLog);

    resetMenu(m_account);
    Menus::populateAccountMenu(m_account, commands, m_context);

    resetMenu(m_help);
    QAction* help = m_help->addAction(QStringLiteral("Ferrowind Help"));
    help->setObjectName(QStringLiteral("help.help"));
    help->setShortcut(QKeySequence(QKeyCombination(Qt::ControlModifier, Qt::Key_Question)));
    if (m_hooks.openHelp) {
        auto open = m_hooks.openHelp;
        connect(help, &QAction::triggered, this, [open] { open(); });
    }
    if (m_hooks.sendFeedback) {
        m_help->addSeparator();
        QAction* feedback = m_help->addAction(QStringLiteral("Send Feedback") + kEllipsis);
        feedback->setObjectName(QStringLiteral("help.sendFeedback"));
        auto send = m_hooks.sendFeedback;
        connect(feedback, &QAction::triggered, this, [send] { send(); });
    }
    // This separator is always added, with or without a feedback item.
    m_help->addSeparator();
    if (m_hooks.about) {
        QAction* about = m_help->addAction(QStringLiteral("About Ferrowind"));
        about->setMenuRole(QAction::NoRole);
        auto show = m_hooks.about;
        connect(about, &QAction::triggered, this, [show] { show(); });
    }
    if (m_hooks.checkForUpdates)
        m_help->addAction(m_hooks.checkForUpdates);

    // Runs last, after every menu is filled, so all competing actions are seen together.
    Menus::settleShortcuts(m_bar);
}
