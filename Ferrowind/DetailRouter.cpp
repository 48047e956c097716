/*
 * Picks one detail screen from the session state and the sidebar selection, and keeps it on screen
 * until what it shows changes. update() works out the route and an identity string, and builds a
 * new page only when that identity differs. Connection screens come from ConnectionScreens;
 * session panes come from the registered factories in order, or a placeholder when none makes one.
 * Each update can emit pageChanged, refreshRequested and titleChanged, and each of these fires
 * only when its part actually changed.
 */
#include "Ferrowind/DetailRouter.h"

#include "Ferrowind/ConnectionScreens.h"
#include "Ferrowind/PlaceholderPane.h"

#include <QStackedLayout>

namespace DetailRouting {

DetailRoute route(const RouteInputs& in)
{
    // With no session the checks run in order: no stored keys, then connecting, then failure. So a
    // connection attempt with keys present shows connecting even if an earlier failure is still
    // recorded.
    if (!in.hasSession) {
        if (in.keysEmpty)
            return DetailRoute::noKey;
        if (in.isConnecting)
            return DetailRoute::connecting;
        if (in.hasFailure)
            return DetailRoute::connectionFailure;
        return DetailRoute::notConnected;
    }
    if (in.selection) {
        switch (in.selection->kind) {
        case SidebarItem::Kind::keys:
            return DetailRoute::keys;
        case SidebarItem::Kind::search:
            return DetailRoute::search;
        case SidebarItem::Kind::storage:
            return DetailRoute::storage;
        case SidebarItem::Kind::migrations:
            return DetailRoute::migrations;
        case SidebarItem::Kind::replications:
            return DetailRoute::replications;
        case SidebarItem::Kind::buckets:
            return DetailRoute::buckets;
        case SidebarItem::Kind::bucket:
            if (in.selectedBucketListed)
                return DetailRoute::browser;
            // A selected bucket that the list does not hold falls through to selectBucket, as does
            // having no selection at all.
            break;
        }
    }
    return DetailRoute::selectBucket;
}

std::optional<QString> title(DetailRoute route, const std::optional<QString>& browserBucketName)
{
    switch (route) {
    case DetailRoute::keys:
        return QStringLiteral("Application Keys");
    case DetailRoute::storage:
        return QStringLiteral("Storage");
    case DetailRoute::migrations:
        return QStringLiteral("Migrations");
    case DetailRoute::replications:
        return QStringLiteral("Replications");
    case DetailRoute::buckets:
        return QStringLiteral("Buckets");
    case DetailRoute::browser:
        return browserBucketName.value_or(QStringLiteral("Bucket"));
    default:
        return std::nullopt;
    }
}

QString browserSubtitle(const QString& prefix)
{
    // Only one slash goes: "photos/raw/" gives "photos/raw", and "a//" gives "a/".
    if (prefix.endsWith(u'/'))
        return prefix.chopped(1);
    return prefix;
}

bool hasRefreshTask(DetailRoute route)
{
    return route == DetailRoute::keys || route == DetailRoute::search || route == DetailRoute::storage
        || route == DetailRoute::migrations || route == DetailRoute::replications;
}

QString sectionName(DetailRoute route)
{
    switch (route) {
    case DetailRoute::keys:
        return QStringLiteral("Application Keys");
    case DetailRoute::search:
        return QStringLiteral("Search");
    case DetailRoute::storage:
        return QStringLiteral("Storage");
    case DetailRoute::migrations:
        return QStringLiteral("Migrations");
    case DetailRoute::replications:
        return QStringLiteral("Replications");
    case DetailRoute::buckets:
        return QStringLiteral("Buckets");
    case DetailRoute::browser:
        return QStringLiteral("Browser");
    default:
        return {};
    }
}

} // namespace DetailRouting

DetailRouter::DetailRouter(QWidget* parent) : QWidget(parent), m_stack(new QStackedLayout(this))
{
    setObjectName(QStringLiteral("detailRouter"));
    m_stack->setContentsMargins(0, 0, 0, 0);
    setMinimumWidth(480);
}

void DetailRouter::setActions(std::function<void()> addKey, std::function<void()> tryAgain)
{
    m_addKey = std::move(addKey);
    m_tryAgain = std::move(tryAgain);
}

QString DetailRouter::pageIdentity(const State& state, DetailRoute route) const
{
    // For most routes the identity is just the route number, so a pane survives any state change
    // within its route, including a browser moving between buckets. The failure screen also folds
    // in everything it shows. A control character stands in for a missing label, so a missing
    // label and an empty label give different identities.
    QString id = QString::number(static_cast<int>(route));
    if (route == DetailRoute::connectionFailure && state.failure) {
        // The screen is rebuilt whenever anything it shows changes.
        id += u'|' + QString::number(static_cast<int>(state.failure->kind)) + u'|' + state.failure->message + u'|'
            + state.lastAttemptedLabel.value_or(QStringLiteral("\u0001")) + u'|' + QString::number(state.storedKeyCount)
            + u'|' + QString::number(state.inputs.isConnecting);
    }
    return id;
}

QWidget* DetailRouter::makePage(const State& state, DetailRoute route)
{
    auto addKey = [this] {
        if (m_addKey)
            m_addKey();
    };
    switch (route) {
    case DetailRoute::noKey:
        return ConnectionScreens::makeNoKeyScreen(addKey);
    case DetailRoute::connecting:
        return ConnectionScreens::makeConnectingScreen();
    case DetailRoute::connectionFailure:
        return ConnectionScreens::makeFailureScreen(state.failure.value_or(ConnectionFailure{}), state.lastAttemptedLabel,
                                                    state.storedKeyCount, state.inputs.isConnecting,
                                                    [this] {
                                                        if (m_tryAgain)
                                                            m_tryAgain();
                                                    },
                                                    addKey);
    case DetailRoute::notConnected:
        return ConnectionScreens::makeNotConnectedScreen(addKey);
    case DetailRoute::selectBucket:
        return ConnectionScreens::makeSelectBucketScreen();
    default:
        break;
    }
    // Factories are asked in the order they were added, and the first non-null pane wins.
    for (const PaneFactory& factory : m_factories) {
        if (QWidget* pane = factory(route, this))
            return pane;
    }
    return new PlaceholderPane(DetailRouting::sectionName(route));
}

void DetailRouter::update(const State& state)
{
    const DetailRoute route = DetailRouting::route(state.inputs);
    const QString identity = pageIdentity(state, route);
    const bool replaced = !m_page || identity != m_identity;
    if (replaced) {
        QWidget* page = makePage(state, route);
        // The new page becomes current before the old one leaves the stack, so the stack never
        // switches to some other page in between. The old page is deleted through the event loop
        // rather than at once.
        m_stack->addWidget(page);
        m_stack->setCurrentWidget(page);
        if (m_page) {
            m_stack->removeWidget(m_page);
            m_page->deleteLater();
        }
        m_page = page;
        m_identity = identity;
        m_route = route;
        Q_EMIT pageChanged(page);
    }

    // The per-key refresh: once when such a pane comes on screen, again when the connected key changes.
    if (DetailRouting::hasRefreshTask(route)) {
        // This refreshes when the pane was just built, on the first update after leaving a
        // refreshing route, or when the key changes. For example, keys under key A then keys under
        // key B refreshes twice, while a second update under A does nothing.
        if (replaced || !m_refreshArmed || m_refreshKeyID != state.sessionKeyID) {
            m_refreshArmed = true;
            m_refreshKeyID = state.sessionKeyID;
            Q_EMIT refreshRequested();
        }
    } else {
        // Leaving a refreshing route disarms it, so coming back later refreshes again.
        m_refreshArmed = false;
        m_refreshKeyID.reset();
    }

    const auto title = DetailRouting::title(route, state.browserBucketName);
    const QString subtitle = route == DetailRoute::browser ? DetailRouting::browserSubtitle(state.browserPrefix) : QString();
    // titleChanged fires only when the title or subtitle differs from the last one sent.
    if (title != m_title || subtitle != m_subtitle) {
        m_title = title;
        m_subtitle = subtitle;
        Q_EMIT titleChanged();
    }
}
