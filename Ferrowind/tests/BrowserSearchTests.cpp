/*
 * Tests the search driver that sits between a browser model and a search model. Each test builds a
 * SearchWorld holding fresh settings, log, models and driver over the shared emulated world,
 * uploads three files and opens the browser at a prefix. A test sets text on the driver, runs it
 * with a session and waits until the search phase leaves running. Only then does it read hits,
 * scope, field text and whether the driver is shown. Revealing a folder hands it back to the
 * browser and ends the search.
 */
#include "ActivityLog.h"
#include "BrowserModel.h"
#include "BrowserSearch.h"
#include "SearchModel.h"
#include "Settings.h"

#include "support/BrowserTestSupport.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QToolButton>
#include <QtTest/QTest>

namespace {

// Members are initialised in declaration order, so the temporary directory must come before the
// settings, the settings before the log, and both models before the driver that refers to them.
struct SearchWorld {
    BrowserWorld& world = BrowserWorld::shared();
    QTemporaryDir dir;
    Settings settings{dir.filePath(QStringLiteral("s.ini"))};
    ActivityLog log{settings, QString()};
    BrowserModel browser{&log};
    SearchModel search{log};
    BrowserSearch driver{search, browser};
    // Tests may replace this with a narrower key before open(), and every later run then uses that
    // key.
    std::shared_ptr<B2Session> session = world.masterSession();
    nuvelo::B2Bucket bucket = world.bucket();

    // ASSERT_TRUE in a void helper only returns from the helper, so callers wrap open() in
    // ASSERT_NO_FATAL_FAILURE. Two of the three names contain "report", and two of them lie under
    // a/b/.
    void open(const QString& prefix)
    {
        for (const char* name : {"report.txt", "a/b/report-2.txt", "a/b/other.txt"})
            world.emulator.putFile(bucket.bucketID, name, "x");
        ASSERT_TRUE(browserAwait([&](auto done) { browser.open(bucket, session, prefix, done); }));
    }
    // Returns what keysWaitUntil reports for the phase leaving running, so a hang shows up as a
    // failed ASSERT_TRUE.
    bool finished()
    {
        return keysWaitUntil([&] { return search.phase().kind != SearchPhase::Kind::running; });
    }
};

} // namespace

TEST(BrowserSearch, RunsTrimmedNameSearchesKeepingTheScopeOfTheLastOne)
{
    SearchWorld w;
    ASSERT_NO_FATAL_FAILURE(w.open(QStringLiteral("a/b/")));
    // The first callback forwards the bar's scope choice to run(); passing nullopt keeps the scope
    // of the previous search.
    BrowserSearchBar bar(w.driver, [&](std::optional<bool> scoped) { w.driver.run(scoped, w.session); }, {});

    w.driver.setText(QStringLiteral("  report \t"));
    w.driver.run(std::nullopt, w.session);
    ASSERT_TRUE(w.finished());
    EXPECT_EQ(w.driver.text(), "report"); // the field reads the query
    EXPECT_EQ(w.search.folderPrefix(), std::nullopt); // the first search covers the bucket
    EXPECT_EQ(w.search.query().versions, SearchVersions::currentFiles);
    // The two hits are report.txt and a/b/report-2.txt.
    EXPECT_EQ(w.search.hits().size(), 2u);
    EXPECT_TRUE(w.driver.isShown());
    bar.refresh();
    EXPECT_TRUE(bar.bucketScope()->isChecked());
    // The folder button shows only the last segment of the open prefix "a/b/", which is "b".
    EXPECT_EQ(bar.folderScope()->text(), "b");

    bar.folderScope()->click();
    ASSERT_TRUE(w.finished());
    EXPECT_EQ(w.search.folderPrefix(), QStringLiteral("a/b/"));
    // Under a/b/ only report-2.txt matches, since other.txt lacks the word.
    EXPECT_EQ(w.search.hits().size(), 1u);
    // Return keeps the folder.
    w.driver.run(std::nullopt, w.session);
    ASSERT_TRUE(w.finished());
    EXPECT_EQ(w.search.folderPrefix(), QStringLiteral("a/b/"));

    // Blank text leaves the results as they are; an empty field ends the search.
    w.driver.setText(QStringLiteral("   "));
    w.driver.run(std::nullopt, w.session);
    EXPECT_TRUE(w.driver.isShown());
    w.driver.setText(QString());
    EXPECT_FALSE(w.driver.isShown());
}

TEST(BrowserSearch, TheBarShowsTheBucketAsTextAtTheRootAndRevealOpensTheFolder)
{
    SearchWorld w;
    ASSERT_NO_FATAL_FAILURE(w.open(QString()));
    QString handedOver = QStringLiteral("unset");
    // The second callback receives the text the bar hands over; "unset" marks whether it was
    // called at all.
    BrowserSearchBar bar(w.driver, {}, [&](const QString& text) { handedOver = text; });
    EXPECT_FALSE(bar.plainScope()->isHidden());
    EXPECT_EQ(bar.plainScope()->text(), QString::fromStdString(w.bucket.bucketName));
    bar.everything()->click();
    EXPECT_EQ(handedOver, QString());

    w.driver.setText(QStringLiteral("other"));
    w.driver.run(std::nullopt, w.session);
    ASSERT_TRUE(w.finished());
    w.driver.reveal(QStringLiteral("a/b/"));
    EXPECT_FALSE(w.driver.isShown());
    EXPECT_EQ(w.driver.text(), QString());
    ASSERT_TRUE(keysWaitUntil([&] { return w.browser.prefix() == "a/b/" && !w.browser.isLoading(); }));
    // a/b/ holds other.txt and report-2.txt.
    EXPECT_EQ(w.browser.listed().size(), 2);
}

// A key limited to a prefix without a final "/" ("a" takes in both "a/..." and "ab..."): a file found at the top of
// what the key reaches is revealed at the key's prefix, not at the bucket's top, which the key may not list.
TEST(BrowserSearch, RevealStaysWhereAKeyLimitedToAPrefixMayList)
{
    SearchWorld w;
    w.world.emulator.putFile(w.bucket.bucketID, "ab-report.txt", "x");
    // The key reaches only this bucket and names starting with "a", so report.txt at the top lies
    // outside it.
    w.session = w.world.session(w.world.emulator.createKey(w.world.master.accountID,
                                                           {"listBuckets", "listFiles", "readFiles"},
                                                           {w.bucket.bucketID}, "a"));
    ASSERT_NO_FATAL_FAILURE(w.open(QStringLiteral("a/b/")));
    w.driver.setText(QStringLiteral("report"));
    w.driver.run(std::nullopt, w.session);
    ASSERT_TRUE(w.finished());
    // The hits are a/b/report-2.txt and ab-report.txt.
    ASSERT_EQ(w.search.hits().size(), 2u);

    w.driver.reveal(QString()); // the folder of ab-report.txt
    ASSERT_TRUE(keysWaitUntil([&] { return !w.browser.isLoading() && w.browser.prefix() != "a/b/"; }));
    EXPECT_EQ(w.browser.prefix(), "a");
    // The streamed message is built only when the expectation fails, which is when error() holds a
    // value.
    EXPECT_FALSE(w.browser.error()) << w.browser.error()->toStdString();
    QStringList listed;
    for (const auto& row : w.browser.listed())
        listed << QString::fromStdString(row.fileName);
    // "a/" is the folder row for a/b/, and ab-report.txt is the file at the key's top.
    EXPECT_EQ(listed, (QStringList{"a/", "ab-report.txt"}));
}
