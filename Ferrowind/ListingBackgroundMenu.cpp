/*
 * Shows a menu of registered items when the mouse right-clicks empty space in a listing table.
 * registerListing records an anchor widget with its item provider. The AnchorWatcher on that
 * anchor records them again whenever the anchor is shown or moved to another parent, so each
 * window keeps one Provider naming the anchor that last registered or showed.
 * installBackgroundMenuMonitor adds an application-wide filter that passes every mouse
 * context-menu event to popUp, which checks the click against the window's Provider before it
 * builds the menu. Until the monitor is installed, registrations are kept but no menu appears.
 */
#include "ListingBackgroundMenu.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>

namespace {

// The window's provider lives as a child of the window, so that it goes away with the window.
class Provider final : public QObject {
public:
    Provider(QWidget* window, QWidget* anchor, ListingBackgroundMenu::ItemsProvider items)
        : QObject(window)
        , anchor(anchor)
        , items(std::move(items))
    {
        setObjectName(QStringLiteral("ListingBackgroundMenuProvider"));
    }

    QPointer<QWidget> anchor;
    ListingBackgroundMenu::ItemsProvider items;
};

Provider* providerOf(QWidget* window)
{
    return window ? window->findChild<Provider*>(QStringLiteral("ListingBackgroundMenuProvider"),
                                                 Qt::FindDirectChildrenOnly)
                  : nullptr;
}

void registerNow(QWidget* anchor, const ListingBackgroundMenu::ItemsProvider& items)
{
    QWidget* window = anchor->window();
    if (!window)
        return;
    // The old provider is deleted first, so a window never holds more than one and the latest
    // anchor to register or show wins; providerOf searches direct children by object name.
    delete providerOf(window);
    new Provider(window, anchor, items);
}

// Re-registers the anchor when it is shown or lands in another window.
class AnchorWatcher final : public QObject {
public:
    AnchorWatcher(QWidget* anchor, ListingBackgroundMenu::ItemsProvider items)
        : QObject(anchor)
        , m_items(std::move(items))
    {
        setObjectName(QStringLiteral("ListingBackgroundMenuAnchor"));
        anchor->installEventFilter(this);
    }

    const ListingBackgroundMenu::ItemsProvider& items() const { return m_items; }
    void setItems(ListingBackgroundMenu::ItemsProvider items) { m_items = std::move(items); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // ParentChange covers the anchor landing in another window; returning false lets the
        // anchor still receive the event.
        if (event->type() == QEvent::Show || event->type() == QEvent::ParentChange)
            registerNow(static_cast<QWidget*>(watched), m_items);
        return false;
    }

private:
    ListingBackgroundMenu::ItemsProvider m_items;
};

class BackgroundMenuMonitor final : public QObject {
public:
    explicit BackgroundMenuMonitor(QObject* parent)
        : QObject(parent)
    {
        setObjectName(QStringLiteral("BackgroundMenuMonitor"));
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Only mouse-triggered context menus are handled; keyboard-triggered ones pass through
        // untouched.
        if (event->type() != QEvent::ContextMenu || !watched->isWidgetType())
            return false;
        auto* contextEvent = static_cast<QContextMenuEvent*>(event);
        if (contextEvent->reason() != QContextMenuEvent::Mouse)
            return false;
        // A true result stops the event before the widget's own handler, so the widget's own
        // context menu does not also open.
        return ListingBackgroundMenu::popUp(static_cast<QWidget*>(watched), contextEvent);
    }
};

} // namespace

namespace ListingBackgroundMenu {

void registerListing(QWidget* anchor, ItemsProvider items)
{
    if (!anchor)
        return;
    auto* watcher = anchor->findChild<AnchorWatcher*>(QStringLiteral("ListingBackgroundMenuAnchor"),
                                                      Qt::FindDirectChildrenOnly);
    // Registering the same anchor again only swaps its items instead of adding a second watcher.
    if (watcher)
        watcher->setItems(items);
    else
        new AnchorWatcher(anchor, items);
    registerNow(anchor, items);
}

bool popUp(QWidget* receiver, QContextMenuEvent* event)
{
    QWidget* window = receiver->window();
    Provider* provider = providerOf(window);
    // A provider whose anchor is gone, sits in another window or is hidden is ignored, and the
    // event continues normally.
    if (!provider || !provider->anchor || provider->anchor->window() != window || !provider->anchor->isVisible())
        return false;

    QWidget* anchor = provider->anchor;
    const QPoint inAnchor = anchor->mapFromGlobal(event->globalPos());
    if (!anchor->rect().contains(inAnchor))
        return false;

    // Only the table's own background counts: its viewport (or the view itself), never a header or an
    // editor inside it.
    QAbstractItemView* table = qobject_cast<QAbstractItemView*>(receiver);
    if (!table) {
        table = qobject_cast<QAbstractItemView*>(receiver->parentWidget());
        if (table && table->viewport() != receiver)
            table = nullptr;
    }
    // The view found must not sit inside another item view, which rules out headers.
    if (!table || qobject_cast<QAbstractItemView*>(table->parentWidget()))
        return false; // headers are item views inside item views
    if (!anchor->isAncestorOf(table) && anchor != table)
        return false;
    const QPoint inViewport = table->viewport()->mapFromGlobal(event->globalPos());
    // A click on an actual row is left to the table's own item menu.
    if (table->indexAt(inViewport).isValid())
        return false;

    auto* menu = new QMenu(receiver);
    // The menu is parented to the receiver and deletes itself once closed.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (const std::optional<Item>& item : provider->items()) {
        if (!item) {
            menu->addSeparator();
            continue;
        }
        QAction* action = menu->addAction(item->title);
        action->setEnabled(item->isEnabled);
        // The callable is captured by value, and an entry with an empty callable does nothing when
        // triggered.
        QObject::connect(action, &QAction::triggered, menu, [run = item->action] {
            if (run)
                run();
        });
    }
    menu->popup(event->globalPos());
    event->accept();
    return true;
}

} // namespace ListingBackgroundMenu

void installBackgroundMenuMonitor(QApplication& application)
{
    // A second call does nothing, because the monitor already installed is found by name among the
    // application's direct children.
    if (application.findChild<BackgroundMenuMonitor*>(QStringLiteral("BackgroundMenuMonitor"),
                                                       Qt::FindDirectChildrenOnly))
        return;
    application.installEventFilter(new BackgroundMenuMonitor(&application));
}
