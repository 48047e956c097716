#pragma once

#include "Ferrowind/PaneCommands.h"

#include <QIcon>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

class QToolBar;

// Pure layout of the shared pane toolbar: which slots show, in which order, with which command.
namespace PaneToolbarLayout {

enum class Slot { newFolder, upload, download, hide, unhide, delete_, share, quickLook, getInfo, reveal, cleanUp, refresh };

QString rawValue(Slot slot);
QString defaultTitle(Slot slot);
QString defaultSymbol(Slot slot);
const std::vector<Slot>& allSlots();

struct Item {
    Slot slot;
    std::optional<PaneCommand> command;
    std::vector<PaneCommand> menu; // always empty here: share links go to the share control

    QString label() const;  // title or default, less one final "…"
    QString symbol() const; // the command's symbol or the slot's default
    bool isEnabled() const;
    QString toolTip() const;
};

std::vector<Item> items(const PaneCommands& commands);
std::vector<Item> trailingItems(const PaneCommands& commands);

// Drops one final "…" from a title.
QString labelText(const QString& title);

} // namespace PaneToolbarLayout

// An icon for a symbol name used by the panes (named after the system symbols), from the desktop icon theme.
QIcon symbolIcon(const QString& symbol);
// The same symbol drawn as a silhouette in one colour (an orange warning, say).
QIcon tintedSymbolIcon(const QString& symbol, const QColor& color);

// Fills a window's toolbar with the pane toolbar: leading group, spacer, share control, spacer, trailing group
// and the transfers button; a pane's own principal widget sits centred between the leading group and the share
// control, its trailing widget at the very end.
class PaneToolbar {
public:
    struct Transfers {
        bool active = false;  // some transfer waits or runs
        bool showing = false; // the transfers panel shows
        std::function<void()> toggle;
    };

    static void populate(QToolBar* bar, const PaneCommands& commands, const Transfers& transfers,
                         const PaneToolbarWidgets& widgets = {});
};
