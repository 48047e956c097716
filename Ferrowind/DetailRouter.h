#pragma once

#include "Ferrowind/AppContext.h"
#include "Ferrowind/Sidebar.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QStackedLayout;

// Which one screen the detail column shows.
enum class DetailRoute {
    noKey,
    connecting,
    connectionFailure,
    notConnected,
    keys,
    search,
    storage,
    migrations,
    replications,
    buckets,
    browser,
    selectBucket,
};

struct RouteInputs {
    bool hasSession = false;
    bool keysEmpty = true;
    bool isConnecting = false;
    bool hasFailure = false;
    std::optional<SidebarItem> selection;
    bool selectedBucketListed = false; // the selection is a bucket that the bucket list holds
};

namespace DetailRouting {

DetailRoute route(const RouteInputs& in);
// The title the router sets for a route; none where it sets none.
std::optional<QString> title(DetailRoute route, const std::optional<QString>& browserBucketName);
// The browser's subtitle: the prefix without one final slash.
QString browserSubtitle(const QString& prefix);
// The panes that get the per-key bucket-list refresh while they show.
bool hasRefreshTask(DetailRoute route);
QString sectionName(DetailRoute route);

} // namespace DetailRouting

// The detail column: shows the screen the route names, made by the window's page factory, keeps a pane while
// its route stays (the browser across buckets too), and starts a pane's state afresh when it comes back.
class DetailRouter : public QWidget {
    Q_OBJECT
public:
    struct State {
        RouteInputs inputs;
        std::optional<ConnectionFailure> failure;
        std::optional<QString> lastAttemptedLabel;
        int storedKeyCount = 0;
        std::optional<QString> sessionKeyID;
        std::optional<QString> browserBucketName;
        QString browserPrefix;
    };
    // Makes the pane of a session route (keys, search, storage, jobs, buckets, browser).
    using PaneFactory = std::function<QWidget*(DetailRoute route, QWidget* parent)>;

    explicit DetailRouter(QWidget* parent = nullptr);

    // Each section registers its own factory; the first that makes a pane for a route wins, and a route none
    // makes shows its placeholder.
    void addPaneFactory(PaneFactory factory) { m_factories.push_back(std::move(factory)); }
    void setActions(std::function<void()> addKey, std::function<void()> tryAgain);

    void update(const State& state);

    DetailRoute currentRoute() const { return m_route; }
    QWidget* currentPage() const { return m_page; }
    const std::optional<QString>& title() const { return m_title; }
    const QString& subtitle() const { return m_subtitle; }

Q_SIGNALS:
    // A new page is in front (the window reads its commands from it).
    void pageChanged(QWidget* page);
    void titleChanged();
    // A keys, search, storage or jobs pane came on screen, or the connected key changed under it.
    void refreshRequested();

private:
    QString pageIdentity(const State& state, DetailRoute route) const;
    QWidget* makePage(const State& state, DetailRoute route);

    QStackedLayout* m_stack;
    std::vector<PaneFactory> m_factories;
    std::function<void()> m_addKey;
    std::function<void()> m_tryAgain;
    DetailRoute m_route = DetailRoute::noKey;
    QString m_identity;
    QPointer<QWidget> m_page;
    std::optional<QString> m_refreshKeyID;
    bool m_refreshArmed = false;
    std::optional<QString> m_title;
    QString m_subtitle;
};
