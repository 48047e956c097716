#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class QApplication;
class QContextMenuEvent;
class QWidget;

// The context menu of a listing's empty background (below its last row, or a table with no rows); a
// right click on a row is left to the table's own menu. One listing per window supplies the items: the
// one that registered last.
namespace ListingBackgroundMenu {

struct Item {
    QString title;
    bool isEnabled = true;
    std::function<void()> action; // runs on the GUI thread when picked
};
// Called at each qualifying click; an absent entry is a separator.
using ItemsProvider = std::function<QList<std::optional<Item>>()>;

// Registers `anchor` (the listing, usually its item view) as its window's listing, replacing any earlier
// one; re-registers whenever the anchor is shown again or moves to another window. Clicks count only
// inside the anchor.
void registerListing(QWidget* anchor, ItemsProvider items);

// The monitor's decision for one context-menu event aimed at `receiver`: pops the menu up and returns
// true when the click fell on the empty background of its window's registered listing.
bool popUp(QWidget* receiver, QContextMenuEvent* event);

} // namespace ListingBackgroundMenu

// Watches right clicks application-wide and hands them to ListingBackgroundMenu::popUp; installed once at
// start-up (a second call does nothing).
void installBackgroundMenuMonitor(QApplication& application);
