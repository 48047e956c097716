#pragma once

#include "Ferrowind/AppContext.h"
#include "Ferrowind/PaneCommands.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <optional>

class QAction;
class QMenu;
class QMenuBar;

// The menus of one main window. They read only the focused pane's command set (the window's
// PaneCommandsHost) and the application-wide AppContext, and rebuild when either changes.
namespace Menus {

// The File menu's pane part: new item and new folder (when offered), then the standing items.
void populateFileCommands(QMenu* menu, const std::optional<PaneCommands>& commands);
// The "Account" menu: key submenu, sections, rename, and the pane's object section.
void populateAccountMenu(QMenu* menu, const std::optional<PaneCommands>& commands, AppContext& context);
// The "Key in Use" submenu.
void populateKeyMenu(QMenu* menu, AppContext& context);
// The View menu's items: All Versions, Show/Hide Transfers, Activity Log.
void populateViewCommands(QMenu* menu, const std::optional<PaneCommands>& commands, AppContext& context,
                          const std::function<void()>& openActivityLog);
// The Edit menu's pane item (Move Here) and the Find item.
void populateEditCommands(QMenu* menu, const std::optional<PaneCommands>& commands);
void populateFindCommands(QMenu* menu, const std::optional<PaneCommands>& commands, AppContext& context);

// Keeps each shortcut on one action of the bar: the first enabled holder in menu-bar order keeps it (or the
// first holder when none is enabled); the others lose it, so a key press always has one receiver.
void settleShortcuts(QMenuBar* bar);

// Every action of the bar, submenus included, in menu order.
QList<QAction*> allActions(QMenuBar* bar);

} // namespace Menus

// Builds and keeps up to date the menu bar of one main window.
class WindowMenus : public QObject {
    Q_OBJECT
public:
    struct Hooks {
        std::function<void()> openActivityLog;
        std::function<void()> openHelp;
        std::function<void()> sendFeedback; // absent: no "Send Feedback…" item
        std::function<void()> openSettings; // absent: no "Settings…" item
        std::function<void()> about;
        std::function<void()> toggleSidebar;
        std::function<bool()> sidebarVisible;
        QAction* checkForUpdates = nullptr; // owned by the caller
        QAction* quit = nullptr;            // owned by the caller
        QAction* closeWindow = nullptr;     // owned by the caller
    };

    WindowMenus(QMenuBar* bar, PaneCommandsHost& host, AppContext& context, Hooks hooks, QObject* parent = nullptr);

    QMenu* fileMenu() const { return m_file; }
    QMenu* editMenu() const { return m_edit; }
    QMenu* viewMenu() const { return m_view; }
    QMenu* accountMenu() const { return m_account; }
    QMenu* helpMenu() const { return m_help; }

    // Rebuilds at once (normally a change schedules one rebuild on the next turn of the event loop, so an
    // action is never deleted while it is being triggered).
    void rebuildNow();

private:
    void scheduleRebuild();

    QPointer<QMenuBar> m_bar;
    PaneCommandsHost& m_host;
    AppContext& m_context;
    Hooks m_hooks;
    QMenu* m_file = nullptr;
    QMenu* m_edit = nullptr;
    QMenu* m_view = nullptr;
    QMenu* m_account = nullptr;
    QMenu* m_help = nullptr;
    bool m_rebuildPending = false;
};
