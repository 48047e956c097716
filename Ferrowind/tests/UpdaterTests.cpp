/*
 * Tests for the updater. FakeFeed stands in for the network: it records each requested URL and
 * holds the completion callback, so a test decides when a check finishes and with what body. Each
 * test gets a settings file in a fresh temporary directory, so no feed URL is stored until the
 * test sets one. The tests cover when a check may start, which feed URLs are accepted, how the
 * menu item follows the updater's state and help text, how the outcome box is shown, and how a
 * feed body is judged against the installed version.
 */
#include "Ferrowind/Settings.h"
#include "Ferrowind/Updater.h"

#include <QAction>
#include <QApplication>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// Readable failure messages for Qt strings.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

// Only one callback is kept; a second fetch before the first is answered would replace it. The
// returned fetcher captures `this`, so the FakeFeed must outlive any Updater built with it.
struct FakeFeed {
    QList<QUrl> asked;
    std::function<void(const QByteArray&, const QString&)> pending;
    Updater::Fetch fetch()
    {
        // Nothing answers here: the request stays open until the test calls `pending` with a body
        // and an error string.
        return [this](const QUrl& url, std::function<void(const QByteArray&, const QString&)> done) {
            asked << url;
            pending = std::move(done);
        };
    }
};

// Members are built in order, so `dir` exists before `settings` takes a path inside it.
struct UpdaterTest : ::testing::Test {
    QTemporaryDir dir;
    Settings settings{dir.filePath("settings.ini")};
    FakeFeed feed;
};

} // namespace

TEST_F(UpdaterTest, WithoutAFeedOrWhileTestsAreHostedNoCheckCanStart)
{
    // No kUpdateFeedURL is stored yet, so there is nothing to check against.
    Updater noFeed(settings, "1.0.0", true, feed.fetch());
    EXPECT_FALSE(noFeed.canCheckForUpdates());

    settings.set(kUpdateFeedURL, QStringLiteral("https://updates.example.com/feed.json"));
    // With false as the third argument, even a valid https feed leaves the updater unstarted, and
    // checkForUpdates sends no request.
    Updater hosted(settings, "1.0.0", false, feed.fetch());
    EXPECT_FALSE(hosted.isStarted());
    EXPECT_FALSE(hosted.canCheckForUpdates());
    hosted.checkForUpdates();
    EXPECT_TRUE(feed.asked.isEmpty());
}

TEST_F(UpdaterTest, OnlyHttpsFeedsCount)
{
    // Rejected here: the http scheme, the file scheme and text that is not a URL. The accepted
    // case shows that surrounding spaces are trimmed.
    EXPECT_FALSE(Updater::feedURL("http://updates.example.com/feed.json"));
    EXPECT_FALSE(Updater::feedURL("file:///etc/passwd"));
    EXPECT_FALSE(Updater::feedURL("not a url"));
    EXPECT_TRUE(Updater::feedURL(" https://updates.example.com/feed.json "));
}

TEST_F(UpdaterTest, TheMenuItemFollowsTheCanCheckStateWithoutReopening)
{
    Updater updater(settings, "1.0.0", true, feed.fetch());
    QObject owner;
    // The item starts disabled because no feed is set. Changing the setting afterwards enables it
    // on the same action, without building it again.
    QAction* item = makeCheckForUpdatesAction(updater, nullptr, &owner);
    EXPECT_EQ(item->text(), "Check for Updates…");
    EXPECT_FALSE(item->isEnabled());

    settings.set(kUpdateFeedURL, QStringLiteral("https://updates.example.com/feed.json"));
    EXPECT_TRUE(item->isEnabled());

    // While a check runs, no second one can start.
    updater.checkForUpdates();
    // Exactly one request goes out, to the stored URL. The item stays disabled until that request
    // is answered.
    ASSERT_EQ(feed.asked.size(), 1);
    EXPECT_EQ(feed.asked.front(), QUrl("https://updates.example.com/feed.json"));
    EXPECT_FALSE(item->isEnabled());
    // The spy is made before the answer is given, so it records checkFinished when it is emitted
    // from inside `pending`.
    QSignalSpy finished(&updater, &Updater::checkFinished);
    // A version equal to the installed "1.0.0" with an empty error string counts as up to date,
    // and the item is enabled again.
    feed.pending(R"({"version":"1.0.0"})", {});
    EXPECT_TRUE(item->isEnabled());
    ASSERT_EQ(finished.count(), 1);

    // The outcome is shown without blocking, and can be dismissed.
    QMessageBox* shown = nullptr;
    // The box is found by object name among visible top-level windows, because it is shown rather
    // than run modally. Closing it keeps it from reaching later tests.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "updateOutcome" && w->isVisible())
            shown = qobject_cast<QMessageBox*>(w);
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->text(), "Ferrowind is up to date.");
    shown->close();
}

TEST_F(UpdaterTest, EvaluatesTheFeed)
{
    struct Case {
        const char* body;
        Updater::Outcome::Kind kind;
        const char* page;
    };
    // A newer version with an https page gives newerAvailable and keeps the page. An equal or
    // older version gives upToDate with an empty page, even if one was sent. An http page fails
    // even for the newer 1.10.0. A two-part version, a missing version and non-JSON all fail.
    const Case cases[] = {
        {R"({"version":"1.2.0","releasePage":"https://example.com/r/1.2.0"})", Updater::Outcome::Kind::newerAvailable,
         "https://example.com/r/1.2.0"},
        {R"({"version":"1.0.0","releasePage":"https://example.com/r"})", Updater::Outcome::Kind::upToDate, ""},
        {R"({"version":"0.9.9"})", Updater::Outcome::Kind::upToDate, ""},
        {R"({"version":"1.10.0","releasePage":"http://example.com/r"})", Updater::Outcome::Kind::failed, ""},
        {R"({"version":"2.0"})", Updater::Outcome::Kind::failed, ""},
        {R"({"releasePage":"https://example.com/r"})", Updater::Outcome::Kind::failed, ""},
        {"<html>", Updater::Outcome::Kind::failed, ""},
    };
    for (const auto& c : cases) {
        const auto outcome = Updater::evaluateFeed(c.body, "1.0.0");
        EXPECT_EQ(outcome.kind, c.kind) << c.body;
        // QUrl("") is empty, so the page must be empty for every kind except newerAvailable.
        EXPECT_EQ(outcome.releasePage, QUrl(c.page)) << c.body;
        if (c.kind == Updater::Outcome::Kind::failed) {
            EXPECT_FALSE(outcome.message.isEmpty()) << c.body;
        }
    }
}

TEST_F(UpdaterTest, TheItemSaysWhereUpdatesComeFromUntilAFeedIsSet)
{
    Updater updater(settings, "1.0.0", true, feed.fetch());
    QObject owner;
    QAction* item = makeCheckForUpdatesAction(updater, nullptr, &owner);
    struct Case {
        const char* feed;
        bool enabled;
        QString help;
    };
    const QString installed = QStringLiteral("Updates to Ferrowind come from where you installed it.");
    // The cases run in order on one action. The http feed is treated like no feed. Each https feed
    // names its own host in the help, and clearing the feed brings back the install text. The
    // tooltip and the status tip always match.
    const Case cases[] = {
        {"", false, installed},
        {"http://updates.example.com/feed.json", false, installed}, // not a feed it would use
        {"https://updates.example.com/feed.json", true,
         QStringLiteral("Asks updates.example.com whether a newer version of Ferrowind exists.")},
        {"https://mirror.example.org/f.json", true,
         QStringLiteral("Asks mirror.example.org whether a newer version of Ferrowind exists.")},
        {"", false, installed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.feed);
        // An empty string clears the stored feed.
        settings.set(kUpdateFeedURL, QString::fromUtf8(c.feed));
        EXPECT_EQ(item->isEnabled(), c.enabled);
        EXPECT_EQ(item->toolTip(), c.help);
        EXPECT_EQ(item->statusTip(), c.help);
    }
}
