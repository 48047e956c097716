/*
 * Tests the detail area's routing. DetailRouting::route turns RouteInputs into a DetailRoute, and
 * DetailRouting::title and browserSubtitle supply the header text. DetailRouter takes a State
 * through update(), builds a pane from its registered factories and exposes currentPage, title and
 * subtitle, with the refreshRequested and pageChanged signals watched by QSignalSpy.
 * ConnectionScreens builds the failure page's wording and buttons. Router tests must call update()
 * in sequence, because pane reuse and refresh counts depend on the previous state.
 */
#include "ConnectionScreens.h"
#include "DetailRouter.h"
#include "PaneCommands.h"
#include "PlaceholderPane.h"

#include <QPushButton>
#include <QSignalSpy>

#include <gtest/gtest.h>

// Lets GoogleTest print a QString as quoted text in failure messages, so a mismatch shows readable
// strings.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

using K = SidebarItem::Kind;

// Builds inputs for a live session with at least one key, so routing skips the key and connection
// checks and is decided by the selection. The listed flag says whether the selected bucket was
// found among the listed buckets.
RouteInputs connected(std::optional<SidebarItem> selection, bool listed = false)
{
    RouteInputs in;
    in.hasSession = true;
    in.keysEmpty = false;
    in.selection = std::move(selection);
    in.selectedBucketListed = listed;
    return in;
}

} // namespace

TEST(DetailRouting, EachStateShowsItsScreen)
{
    struct Case {
        const char* name;
        RouteInputs in;
        DetailRoute expected;
    };
    // A default RouteInputs with only isConnecting set must still route to noKey. The idle case
    // below sets only keysEmpty = false and expects notConnected, so the other defaults describe
    // no session and no failure.
    RouteInputs noKeyWhileConnecting;
    noKeyWhileConnecting.isConnecting = true;
    RouteInputs connecting;
    connecting.keysEmpty = false;
    connecting.isConnecting = true;
    connecting.hasFailure = true;
    RouteInputs failed;
    failed.keysEmpty = false;
    failed.hasFailure = true;
    RouteInputs idle;
    idle.keysEmpty = false;
    // A session with an empty key list still routes by its selection, so the session check comes
    // before the key-list check.
    RouteInputs sessionWithoutKeys = connected(SidebarItem::section(K::keys));
    sessionWithoutKeys.keysEmpty = true;

    // The row order follows the priority the router must keep: no key, then connecting (even with
    // a stale failure), then failure, then not connected, then the selection. A bucket that is not
    // listed, or no selection at all, falls back to selectBucket.
    const Case cases[] = {
        {"no key, even while connecting", noKeyWhileConnecting, DetailRoute::noKey},
        {"connecting wins over an old failure", connecting, DetailRoute::connecting},
        {"failure", failed, DetailRoute::connectionFailure},
        {"not connected", idle, DetailRoute::notConnected},
        {"keys", connected(SidebarItem::section(K::keys)), DetailRoute::keys},
        {"session decides before the key list", sessionWithoutKeys, DetailRoute::keys},
        {"search", connected(SidebarItem::section(K::search)), DetailRoute::search},
        {"storage", connected(SidebarItem::section(K::storage)), DetailRoute::storage},
        {"migrations", connected(SidebarItem::section(K::migrations)), DetailRoute::migrations},
        {"replications", connected(SidebarItem::section(K::replications)), DetailRoute::replications},
        {"buckets", connected(SidebarItem::section(K::buckets)), DetailRoute::buckets},
        {"a listed bucket", connected(SidebarItem::bucket("b1"), true), DetailRoute::browser},
        {"an unlisted bucket ID (or a name)", connected(SidebarItem::bucket("photos"), false), DetailRoute::selectBucket},
        {"no selection", connected(std::nullopt), DetailRoute::selectBucket},
    };
    // Streams the case name so a failure shows which row broke.
    for (const auto& c : cases)
        EXPECT_EQ(DetailRouting::route(c.in), c.expected) << c.name;
}

TEST(DetailRouting, TitlesAndTheBrowserSubtitle)
{
    EXPECT_EQ(DetailRouting::title(DetailRoute::keys, std::nullopt), "Application Keys");
    EXPECT_EQ(DetailRouting::title(DetailRoute::migrations, std::nullopt), "Migrations");
    EXPECT_EQ(DetailRouting::title(DetailRoute::browser, std::nullopt), "Bucket");
    EXPECT_EQ(DetailRouting::title(DetailRoute::browser, QString("photos")), "photos");
    // Some routes have no title at all, and the header shows nothing rather than an empty string.
    EXPECT_FALSE(DetailRouting::title(DetailRoute::search, std::nullopt).has_value());
    EXPECT_FALSE(DetailRouting::title(DetailRoute::notConnected, std::nullopt).has_value());

    // browserSubtitle strips exactly one trailing slash. "a/b//" becomes "a/b/", and "" and
    // "no-slash" pass through unchanged.
    const std::pair<const char*, const char*> subtitles[] = {
        {"", ""}, {"a/", "a"}, {"a/b//", "a/b/"}, {"photos/2024/", "photos/2024"}, {"no-slash", "no-slash"}};
    for (const auto& [prefix, expected] : subtitles)
        EXPECT_EQ(DetailRouting::browserSubtitle(prefix), expected) << prefix;
}

namespace {
// A pane that also exposes an empty PaneCommands, used where a test needs a real factory-built
// page rather than a placeholder.
class CommandPane : public QWidget, public PaneCommandsSource {
public:
    std::optional<PaneCommands> paneCommands() const override { return PaneCommands{}; }
};
} // namespace

TEST(DetailRouterView, KeepsThePaneWhileItsRouteStaysAndRefreshesPerKey)
{
    DetailRouter router;
    int made = 0;
    // Returning nullptr means no factory builds that route, so the router shows a PlaceholderPane
    // labelled with the section.
    router.addPaneFactory([&](DetailRoute route, QWidget*) -> QWidget* {
        ++made;
        if (route == DetailRoute::keys)
            return new CommandPane;
        return nullptr; // not built yet: a placeholder page
    });
    QSignalSpy refreshes(&router, &DetailRouter::refreshRequested);
    QSignalSpy pages(&router, &DetailRouter::pageChanged);

    DetailRouter::State state;
    state.inputs = connected(SidebarItem::bucket("b1"), true);
    state.sessionKeyID = QStringLiteral("key-a");
    state.browserBucketName = QStringLiteral("photos");
    state.browserPrefix = QStringLiteral("2024/");
    // A listed bucket routes to browser. The title comes from browserBucketName, and the prefix
    // "2024/" is shown as "2024".
    router.update(state);
    EXPECT_EQ(router.title(), "photos");
    EXPECT_EQ(router.subtitle(), "2024");
    ASSERT_NE(qobject_cast<PlaceholderPane*>(router.currentPage()), nullptr);
    EXPECT_EQ(qobject_cast<PlaceholderPane*>(router.currentPage())->section(), "Browser");

    // Another bucket keeps the same browser pane.
    QWidget* browser = router.currentPage();
    // Moving from b1 to b2 keeps the browser route, so the same page object must stay while the
    // title follows the new bucket name.
    state.inputs.selection = SidebarItem::bucket("b2");
    state.browserBucketName = QStringLiteral("videos");
    router.update(state);
    EXPECT_EQ(router.currentPage(), browser);
    EXPECT_EQ(router.title(), "videos");
    EXPECT_EQ(refreshes.count(), 0); // the browser gets no refresh task

    state.inputs.selection = SidebarItem::section(K::keys);
    router.update(state);
    // The first time the keys pane is shown, it triggers exactly one refreshRequested.
    EXPECT_NE(dynamic_cast<CommandPane*>(router.currentPage()), nullptr);
    EXPECT_EQ(refreshes.count(), 1);
    // An update with an identical state must not refresh again. A new sessionKeyID under the same
    // pane must refresh, raising the count from 1 to 2.
    router.update(state); // nothing changed
    EXPECT_EQ(refreshes.count(), 1);
    state.sessionKeyID = QStringLiteral("key-b"); // the connected key changed under the pane
    router.update(state);
    EXPECT_EQ(refreshes.count(), 2);

    // Leaving and coming back starts the pane afresh.
    QWidget* first = router.currentPage();
    // Switching to buckets and back to keys must build a new pane. The page changes are browser,
    // keys, buckets and keys, hence at least four pageChanged signals.
    state.inputs.selection = SidebarItem::section(K::buckets);
    router.update(state);
    state.inputs.selection = SidebarItem::section(K::keys);
    router.update(state);
    EXPECT_NE(router.currentPage(), first);
    EXPECT_GE(pages.count(), 4);
}

TEST(ConnectionScreensTest, FailureTitlesExplanationsAndButtons)
{
    using Kind = ConnectionFailure::Kind;
    // Each failure kind maps to a fixed title text and symbol name, and other is the catch-all.
    EXPECT_EQ(ConnectionScreens::failureTitle(Kind::unreachable).text, "Cannot Reach Backblaze");
    EXPECT_EQ(ConnectionScreens::failureTitle(Kind::keyRejected).symbol, "key.slash");
    EXPECT_EQ(ConnectionScreens::failureTitle(Kind::keyMissing).text, "This Key Is Not Stored");
    EXPECT_EQ(ConnectionScreens::failureTitle(Kind::other).text, "Could Not Connect");
    EXPECT_EQ(ConnectionScreens::failureTitle(Kind::other).symbol, "wifi.exclamationmark");

    // The key count picks "key" or "keys". The missing and rejected kinds share the same advice,
    // and unreachable promises to reconnect with the named key. The other kind with no key name
    // gives no explanation at all.
    EXPECT_EQ(ConnectionScreens::failureExplanation(Kind::keyMissing, QString("Work"), 1),
              QStringLiteral("Ferrowind is still holding 1 key. Choose another at the top of the sidebar, or remove "
                             "\u201CWork\u201D."));
    EXPECT_EQ(ConnectionScreens::failureExplanation(Kind::keyRejected, QString("Work"), 3),
              QStringLiteral("Ferrowind is still holding 3 keys. Choose another at the top of the sidebar, or remove "
                             "\u201CWork\u201D."));
    EXPECT_EQ(ConnectionScreens::failureExplanation(Kind::unreachable, QString("Work"), 3),
              QStringLiteral("Your keys are untouched. Ferrowind will reconnect with \u201CWork\u201D."));
    EXPECT_FALSE(ConnectionScreens::failureExplanation(Kind::other, std::nullopt, 2).has_value());

    int tries = 0, adds = 0;
    // The arguments are the failure (kind and server description), the key name being tried, the
    // key count, whether an attempt is running, and the Try Again and Add Key callbacks. The
    // description is shown verbatim.
    std::unique_ptr<QWidget> screen(ConnectionScreens::makeFailureScreen(
        {Kind::other, "Backblaze returned 503. This is usually temporary."}, QString("Work"), 2, false,
        [&] { ++tries; }, [&] { ++adds; }));
    auto* view = qobject_cast<ContentUnavailableView*>(screen.get());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->title(), "Could Not Connect");
    EXPECT_EQ(view->description(), "Backblaze returned 503. This is usually temporary.");
    EXPECT_EQ(view->buttonTitles(), (QStringList{"Try Again", "Add Key…"}));
    // Clicking each button must run its own callback exactly once.
    view->button("Try Again")->click();
    view->button("Add Key…")->click();
    EXPECT_EQ(tries, 1);
    EXPECT_EQ(adds, 1);

    // A rejected key offers no Try Again; while an attempt runs Try Again is disabled.
    std::unique_ptr<QWidget> rejected(ConnectionScreens::makeFailureScreen({Kind::keyRejected, "Gone"}, QString("Work"),
                                                                           1, false, {}, {}));
    // A rejected key offers only Add Key, since retrying the same key cannot help.
    EXPECT_EQ(qobject_cast<ContentUnavailableView*>(rejected.get())->buttonTitles(), QStringList{"Add Key…"});
    std::unique_ptr<QWidget> busy(ConnectionScreens::makeFailureScreen({Kind::unreachable, "Offline"}, QString("Work"),
                                                                       1, true, {}, {}));
    // While an attempt is running, Try Again is still shown but disabled.
    EXPECT_FALSE(qobject_cast<ContentUnavailableView*>(busy.get())->button("Try Again")->isEnabled());
    // Without a key name there is nothing to retry, so only Add Key is offered and the explanation
    // is empty.
    std::unique_ptr<QWidget> noAttempt(
        ConnectionScreens::makeFailureScreen({Kind::unreachable, "Offline"}, std::nullopt, 1, false, {}, {}));
    EXPECT_EQ(qobject_cast<ContentUnavailableView*>(noAttempt.get())->buttonTitles(), QStringList{"Add Key…"});
    EXPECT_EQ(qobject_cast<ContentUnavailableView*>(noAttempt.get())->explanation(), "");
}

TEST(DetailRouterView, EverySectionsFactoryMakesItsOwnPane)
{
    DetailRouter router;
    // Each factory answers only its own route. A factory returning nullptr lets a later one build
    // the pane, and a route no factory builds, such as search, gets a placeholder.
    router.addPaneFactory([](DetailRoute route, QWidget*) -> QWidget* {
        return route == DetailRoute::keys ? new CommandPane : nullptr;
    });
    router.addPaneFactory([](DetailRoute route, QWidget*) -> QWidget* {
        if (route != DetailRoute::storage)
            return nullptr;
        auto* pane = new CommandPane;
        pane->setObjectName(QStringLiteral("storage"));
        return pane;
    });
    DetailRouter::State state;
    state.inputs = connected(SidebarItem::section(SidebarItem::Kind::keys), true);
    router.update(state);
    ASSERT_NE(dynamic_cast<CommandPane*>(router.currentPage()), nullptr);
    state.inputs.selection = SidebarItem::section(SidebarItem::Kind::storage);
    router.update(state);
    EXPECT_EQ(router.currentPage()->objectName(), "storage");
    state.inputs.selection = SidebarItem::section(SidebarItem::Kind::search);
    router.update(state);
    EXPECT_NE(qobject_cast<PlaceholderPane*>(router.currentPage()), nullptr);
}
