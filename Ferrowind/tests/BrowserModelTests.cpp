/*
 * Tests BrowserModel in two tiers. The first tier is pure checks of prefix navigation, placeholder
 * filtering, multi-key sorting, change signals and summary wording, with no B2 involved. The
 * BrowserListing fixture then drives a model against a shared B2 emulator, with its own temporary
 * settings file, activity log, listing cache and master session. Fixture callbacks record each
 * bucket the model reports writing to and each bucket it reports gone, so tests can check those
 * side effects next to the model's own state. Asynchronous calls are waited out with browserAwait
 * or keysWaitUntil. Injected emulator delays, refusals and repeated failures exercise paging,
 * caching, overtaken loads, stopping and failure paths.
 */
#include "BrowserModel.h"
#include "ConfirmedWork.h"
#include "FormattedBytes.h"

#include "support/BrowserTestSupport.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using nuvelo::B2FileVersion;
using Mode = BrowserModel::Mode;

namespace {

// Builds a row for the view tests. Folder rows get no fileID; every other row gets one made from
// its name and upload time, so file("a.txt", 0, 5, "hide") has the ID "id-a.txt-5". Two versions
// of one name therefore differ only when their upload times differ.
B2FileVersion file(const std::string& name, std::int64_t size = 0, std::int64_t uploaded = 0, const std::string& action = "upload")
{
    B2FileVersion version;
    version.fileName = name;
    version.action = nuvelo::B2FileAction{action};
    // Folder rows keep an empty fileID. The in-flight test relies on this: deleteVersion on such a
    // row sends no request.
    if (action != "folder")
        version.fileID = "id-" + name + "-" + std::to_string(uploaded);
    version.contentLength = size;
    version.uploadTimestamp = uploaded;
    return version;
}

template <class Rows>
QStringList names(const Rows& rows)
{
    QStringList out;
    for (const auto& row : rows)
        out << QString::fromStdString(row.fileName);
    return out;
}

} // namespace

// ---- without B2 ----

TEST(BrowserModelNavigation, BreadcrumbsGoUpAndCanGoUp)
{
    // Each case gives a prefix, its expected breadcrumb trail, the prefix goUp should leave, and
    // whether going up is allowed.
    struct Case {
        QString prefix;
        QList<BrowserModel::Breadcrumb> crumbs;
        QString up;
        bool canGoUp;
    };
    // "a/b" has no trailing slash, yet it still yields the crumb "b" at "a/b/" and goes up to
    // "a/". "a//b/" collapses the empty segment in the crumbs, but goUp only drops the last
    // segment, which leaves "a//".
    const Case cases[] = {
        {"", {}, "", false},
        {"a/", {{"a", "a/"}}, "", true},
        {"a/b/c/", {{"a", "a/"}, {"b", "a/b/"}, {"c", "a/b/c/"}}, "a/b/", true},
        {"a/b", {{"a", "a/"}, {"b", "a/b/"}}, "a/", true},
        {"a//b/", {{"a", "a/"}, {"b", "a/b/"}}, "a//", true},
    };
    for (const Case& c : cases) {
        BrowserModel model;
        model.setPrefix(c.prefix);
        EXPECT_EQ(model.breadcrumbs(), c.crumbs) << c.prefix.toStdString();
        EXPECT_EQ(model.canGoUp(), c.canGoUp) << c.prefix.toStdString();
        bool done = false;
        // goUp runs even where canGoUp is false. Its callback must still fire, and the empty
        // prefix stays empty.
        model.goUp([&] { done = true; });
        EXPECT_TRUE(done);
        EXPECT_EQ(model.prefix(), c.up) << c.prefix.toStdString();
    }
}

TEST(BrowserModelViews, ListedLeavesOutPlaceholdersOnlyInCurrentMode)
{
    BrowserModel model;
    QAbstractItemModel* none = nullptr;
    Q_UNUSED(none);
    // Current mode drops ".bzEmpty" at the top and "x/.bzEmpty", but keeps "not.bzEmpty", whose
    // name only ends in that text. Hide and start rows stay; all-versions mode shows all seven
    // rows as given.
    model.setEntries({file(".bzEmpty"), file("docs/", 0, 0, "folder"), file("a.txt"), file("x/.bzEmpty"),
                      file("a.txt", 0, 5, "hide"), file("big.iso", 0, 0, "start"), file("not.bzEmpty")});
    EXPECT_EQ(names(model.listed()), (QStringList{"docs/", "a.txt", "a.txt", "big.iso", "not.bzEmpty"}));
    model.setMode(Mode::allVersions);
    EXPECT_EQ(model.listed().size(), 7);
    EXPECT_EQ(model.listed(), model.entries());
}

TEST(BrowserModelViews, FoldersComeFirstWhateverTheOrder)
{
    BrowserModel model;
    // Names mix case and digits, and the two folders are fed b/ before a/, which shows how ties
    // fall.
    model.setEntries({file("file10", 30, 3), file("b/", 0, 0, "folder"), file("File2", 10, 9), file("a/", 0, 0, "folder"),
                      file("file1", 20, 1)});
    using O = Qt::SortOrder;
    struct Case {
        SortOrder order;
        QStringList expected;
    };
    // The default order is by name, case-insensitive, with digits compared by value: file1, File2,
    // file10. Both folders have size 0 and time 0, so sorting by size or modified keeps them in
    // input order, b/ then a/. A checksum tie falls through to the second key, name, giving a/
    // then b/. Size ascending gives File2 (10), file1 (20), file10 (30).
    const Case cases[] = {
        {{}, {"a/", "b/", "file1", "File2", "file10"}},
        {{{BrowserColumn::name, O::DescendingOrder}}, {"b/", "a/", "file10", "File2", "file1"}},
        {{{BrowserColumn::size, O::AscendingOrder}}, {"b/", "a/", "File2", "file1", "file10"}},
        {{{BrowserColumn::size, O::DescendingOrder}}, {"b/", "a/", "file10", "file1", "File2"}},
        {{{BrowserColumn::modified, O::DescendingOrder}}, {"b/", "a/", "File2", "file10", "file1"}},
        {{{BrowserColumn::checksum, O::AscendingOrder}, {BrowserColumn::name, O::AscendingOrder}},
         {"a/", "b/", "file1", "File2", "file10"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(names(model.sorted(c.order)), c.expected);
}

TEST(BrowserModelViews, PagesAppendedLaterSortAsTheWholeListingWould)
{
    BrowserModel model;
    QList<B2FileVersion> all;
    for (int i = 0; i < 60; ++i)
        all.append(file("n" + std::to_string((i * 37) % 61) + (i % 7 == 0 ? "/" : ""), i % 5, i, i % 7 == 0 ? "folder" : "upload"));
    const SortOrder bySize{{BrowserColumn::size, Qt::DescendingOrder}};
    // Fed as one listing.
    model.setEntries(all);
    const QStringList whole = names(model.sorted(bySize));
    // Fed in three pages through a memo made after each.
    BrowserModel paged;
    paged.setEntries(all.mid(0, 20));
    (void)paged.sortedRows(bySize);
    QList<B2FileVersion> soFar = all.mid(0, 20);
    for (int from : {20, 40}) {
        soFar.append(all.mid(from, 20));
        paged.setEntries(soFar); // a replacement: sorted afresh
        (void)paged.sortedRows(bySize);
    }
    EXPECT_EQ(names(paged.sorted(bySize)), whole);
}

TEST(BrowserModelFields, NotifyOnlyOnRealChangesAndCountEveryAssignment)
{
    BrowserModel model;
    QSignalSpy entries(&model, &BrowserModel::entriesChanged);
    QSignalSpy mode(&model, &BrowserModel::modeChanged);
    QSignalSpy prefix(&model, &BrowserModel::prefixChanged);
    // Assigning an equal listing twice signals only once, but listingVersion counts both
    // assignments.
    model.setEntries({file("a")});
    model.setEntries({file("a")});
    EXPECT_EQ(entries.count(), 1);
    EXPECT_EQ(model.listingVersion(), 2u);
    // Current is the mode a new model already has, so setting it emits nothing.
    model.setMode(Mode::current);
    EXPECT_EQ(mode.count(), 0);
    model.setPrefix(QStringLiteral("x/"));
    model.setPrefix(QStringLiteral("x/"));
    EXPECT_EQ(prefix.count(), 1);
}

TEST(BrowserModelActions, SummariesCountVersionsInSingularAndPlural)
{
    // Zero takes the plural "versions" and one takes the singular.
    EXPECT_EQ(BrowserModel::deletedSummary(0, 0), QStringLiteral("0 versions, ") + formattedBytes(0) + ". This cannot be undone.");
    EXPECT_EQ(BrowserModel::deletedSummary(1, 10), QStringLiteral("1 version, ") + formattedBytes(10) + ". This cannot be undone.");
    EXPECT_EQ(BrowserModel::stoppedSummary(2, 5),
              QStringLiteral("Stopped after 2 versions, ") + formattedBytes(5)
                  + ". The rest are still stored. What went cannot be undone.");
}

// ---- against the emulator ----

namespace {

// Each test shares the emulator world but gets a fresh directory, settings, log, model and cache.
// Members initialise in declaration order, so dir exists before settings uses its path, settings
// before log, and log before the model that takes its address.
class BrowserListing : public ::testing::Test {
protected:
    BrowserWorld& world = BrowserWorld::shared();
    b2emu::Emulator& emu = world.emulator;
    QTemporaryDir dir;
    Settings settings{dir.filePath(QStringLiteral("s.ini"))};
    ActivityLog log{settings, QString()};
    BrowserModel model{&log};
    std::shared_ptr<ListingCache> cache = std::make_shared<ListingCache>();
    std::shared_ptr<B2Session> session = world.masterSession();
    QStringList wrote;
    QStringList gone;

    void SetUp() override
    {
        // The emulator is shared, so faults an earlier test left queued are cleared before each
        // test.
        emu.clearFaults();
        model.setCache(cache);
        model.setDidWrite([this](const QString& id) { wrote << id; });
        // The gone handler calls done at once, so the model's flow that reports the loss can
        // finish.
        model.setOnBucketGone([this](const QString& id, BrowserModel::Done done) {
            gone << id;
            done();
        });
    }

    // A null session falls back to the master session. With no prefix, the model picks the
    // starting folder itself; the key-prefix tests show it starting at the key's prefix.
    bool open(const nuvelo::B2Bucket& bucket, std::optional<QString> prefix = std::nullopt,
              std::shared_ptr<B2Session> with = nullptr)
    {
        return browserAwait([&](auto done) { model.open(bucket, with ? with : session, prefix, done); });
    }
    // Fetches the next page after nextName; the failed-page test checks that a failure leaves
    // nextName as it was.
    bool more() { return browserAwait([&](auto done) { model.loadPage(false, done); }); }
    QString id(const nuvelo::B2Bucket& bucket) { return QString::fromStdString(bucket.bucketID); }
    // Only valid once the log has at least one entry.
    const LogEntry& lastEntry() { return log.entries().back(); }
};

} // namespace

TEST_F(BrowserListing, PagesAFolderCachesItWhenCompleteAndRefreshesOnlyIt)
{
    const auto bucket = world.bucket();
    // 2500 files in pages of 1000 take three list requests: 1000, 1000 and 500.
    for (int i = 0; i < 2500; ++i)
        emu.putFile(bucket.bucketID, "big/f" + std::to_string(i), "x");
    emu.putFile(bucket.bucketID, "top.txt", "t");

    const int before = emu.requestCount("b2_list_file_names");
    const SortOrder bySizeThenName{{BrowserColumn::size, Qt::DescendingOrder}, {BrowserColumn::name, Qt::DescendingOrder}};
    ASSERT_TRUE(open(bucket, QStringLiteral("big/")));
    EXPECT_EQ(model.entries().size(), 1000);
    EXPECT_TRUE(model.hasMore());
    // Nothing is cached while the folder is incomplete.
    EXPECT_EQ(cache->size(), 0);
    (void)model.sortedRows(bySizeThenName);
    ASSERT_TRUE(more());
    (void)model.sortedRows(bySizeThenName);
    ASSERT_TRUE(more());
    // The pages merged into the earlier sorted rows give what sorting the whole listing gives.
    BrowserModel whole;
    whole.setEntries(model.entries());
    EXPECT_EQ(names(model.sorted(bySizeThenName)), names(whole.sorted(bySizeThenName)));
    // Every file is one byte, so the size tie falls to name, descending by digit value: f2499
    // comes before f999.
    EXPECT_EQ(names(model.sorted(bySizeThenName)).first(), QStringLiteral("big/f2499")); // digits by value
    EXPECT_EQ(model.entries().size(), 2500);
    EXPECT_FALSE(model.hasMore());
    // This listing was fetched, not served from the cache.
    EXPECT_FALSE(model.cachedAt());
    ASSERT_TRUE(cache->entry({id(bucket), "big/", "Current"}));
    EXPECT_EQ(cache->entry({id(bucket), "big/", "Current"})->files.size(), 2500);
    EXPECT_EQ(emu.requestCount("b2_list_file_names") - before, 3);

    // Going up from "big/" lands at the bucket's top, where "big/" shows as a folder beside
    // top.txt.
    ASSERT_TRUE(browserAwait([&](auto done) { model.goUp(done); }));
    EXPECT_EQ(model.prefix(), QString());
    EXPECT_EQ(names(model.listed()), (QStringList{"big/", "top.txt"}));

    // Opening the folder again shows the cached listing without a request.
    const int cached = emu.requestCount("b2_list_file_names");
    // The completed folder comes back from the cache with no request, whole, marked cachedAt, and
    // with nothing more to load.
    ASSERT_TRUE(open(bucket, QStringLiteral("big/")));
    EXPECT_EQ(emu.requestCount("b2_list_file_names"), cached);
    EXPECT_EQ(model.entries().size(), 2500);
    EXPECT_TRUE(model.cachedAt());
    EXPECT_FALSE(model.hasMore());

    // Refresh fetches this folder again and keeps the top of the bucket cached.
    ASSERT_TRUE(browserAwait([&](auto done) { model.reload(done); }));
    EXPECT_EQ(emu.requestCount("b2_list_file_names"), cached + 1);
    EXPECT_FALSE(model.cachedAt());
    EXPECT_EQ(model.entries().size(), 1000);
    EXPECT_TRUE(cache->entry({id(bucket), "", "Current"}));
    EXPECT_FALSE(cache->entry({id(bucket), "big/", "Current"}));
}

TEST_F(BrowserListing, AllVersionsShowsHideMarkersUnfinishedUploadsAndPlaceholders)
{
    const auto bucket = world.bucket();
    // a.txt gets two uploads and then a hide marker, so current mode leaves it out.
    emu.putFile(bucket.bucketID, "a.txt", "one");
    emu.putFile(bucket.bucketID, "a.txt", "two");
    world.masterClient()->hideFile(bucket.bucketID, "a.txt");
    emu.putFile(bucket.bucketID, ".bzEmpty", "");
    emu.putFile(bucket.bucketID, "empty/.bzEmpty", "");
    // Starts a large file without finishing it, so the listing holds an unfinished upload.
    world.masterClient()->startLargeFile(bucket.bucketID, "big.iso", "application/octet-stream", {});

    ASSERT_TRUE(open(bucket));
    // Only "empty/" remains: a.txt is hidden and the top-level ".bzEmpty" is a placeholder.
    EXPECT_EQ(names(model.listed()), (QStringList{"empty/"})); // a.txt is hidden; the placeholder is left out
    ASSERT_TRUE(browserAwait([&](auto done) {
        // The handler is connected before setMode, so the load that the mode change starts cannot
        // finish unobserved.
        QObject::connect(&model, &BrowserModel::isLoadingChanged, &model, [this, done] {
            if (!model.isLoading())
                done();
        });
        model.setMode(Mode::allVersions);
    }));
    QStringList actions;
    for (const auto& row : model.listed())
        actions << QString::fromStdString(row.fileName + ":" + row.action.rawValue);
    // All versions shows each row by name, with a.txt's hide marker before its two uploads, the
    // root placeholder kept, and the unfinished upload as "start".
    EXPECT_EQ(actions, (QStringList{".bzEmpty:upload", "a.txt:hide", "a.txt:upload", "a.txt:upload",
                                    "big.iso:start", "empty/:folder"}));
    // Each mode's listing is cached under its own key, so both stay.
    EXPECT_TRUE(cache->entry({id(bucket), "", "All Versions"}));
    EXPECT_TRUE(cache->entry({id(bucket), "", "Current"}));
}

TEST_F(BrowserListing, AKeyLimitedToANamePrefixStartsAndStopsThere)
{
    const auto bucket = world.bucket();
    emu.putFile(bucket.bucketID, "team/sub/x.txt", "x");
    emu.putFile(bucket.bucketID, "team/y.txt", "y");
    // The key may only list names under "team/", so the model must start there and treat it as the
    // top.
    const auto limited = world.session(
        emu.createKey(world.master.accountID, {"listFiles", "readFiles", "listBuckets"}, {bucket.bucketID}, "team/"));
    ASSERT_TRUE(open(bucket, std::nullopt, limited));
    EXPECT_EQ(model.prefix(), QStringLiteral("team/"));
    EXPECT_FALSE(model.canGoUp());
    EXPECT_EQ(names(model.listed()), (QStringList{"team/sub/", "team/y.txt"}));
    // load is called after setPrefix to fetch the new folder.
    model.setPrefix(QStringLiteral("team/sub/"));
    ASSERT_TRUE(browserAwait([&](auto done) { model.load(done); }));
    EXPECT_TRUE(model.canGoUp());
    ASSERT_TRUE(browserAwait([&](auto done) { model.goUp(done); }));
    EXPECT_EQ(model.prefix(), QStringLiteral("team/"));
    EXPECT_FALSE(model.error());
}

// A key's prefix that ends inside a name: up from a folder under it comes back to the prefix, never above it.
TEST_F(BrowserListing, UpFromAFolderUnderAKeyPrefixEndingInsideANameStopsAtThePrefix)
{
    const auto bucket = world.bucket();
    emu.putFile(bucket.bucketID, "team/sub/x.txt", "x");
    emu.putFile(bucket.bucketID, "team/sx.txt", "s");
    emu.putFile(bucket.bucketID, "team/y.txt", "y");
    const auto limited = world.session(
        emu.createKey(world.master.accountID, {"listFiles", "readFiles", "listBuckets"}, {bucket.bucketID}, "team/s"));
    ASSERT_TRUE(open(bucket, std::nullopt, limited));
    EXPECT_EQ(names(model.listed()), (QStringList{"team/sub/", "team/sx.txt"}));
    model.setPrefix(QStringLiteral("team/sub/"));
    ASSERT_TRUE(browserAwait([&](auto done) { model.load(done); }));
    ASSERT_TRUE(model.canGoUp());
    ASSERT_TRUE(browserAwait([&](auto done) { model.goUp(done); }));
    // Plain parent logic would give "team/"; the model stops at the key prefix instead and lists
    // it without error.
    EXPECT_EQ(model.prefix(), QStringLiteral("team/s"));
    EXPECT_FALSE(model.error()) << model.error()->toStdString();
    EXPECT_EQ(names(model.listed()), (QStringList{"team/sub/", "team/sx.txt"}));
    EXPECT_FALSE(model.canGoUp());
}

TEST_F(BrowserListing, ABucketDeletedElsewhereIsReportedGoneOnce)
{
    const auto bucket = world.bucket();
    ASSERT_TRUE(open(bucket));
    // The bucket is deleted behind the model's back, so only the reload discovers it.
    world.masterClient()->deleteBucket(bucket.bucketID);
    ASSERT_TRUE(browserAwait([&](auto done) { model.reload(done); }));
    EXPECT_EQ(model.error(), QStringLiteral("This bucket no longer exists"));
    // The gone callback fires exactly once, with this bucket's ID.
    EXPECT_EQ(gone, QStringList{id(bucket)});
    EXPECT_FALSE(model.isLoading());
}

TEST_F(BrowserListing, AFailedPageKeepsTheEntriesAndLoadMoreRetriesIt)
{
    const auto bucket = world.bucket();
    // 1200 files: one full page plus 200.
    for (int i = 0; i < 1200; ++i)
        emu.putFile(bucket.bucketID, "f" + std::to_string(i), "x");
    ASSERT_TRUE(open(bucket));
    ASSERT_EQ(model.entries().size(), 1000);
    const auto next = model.nextName();
    // Five failures cover each try of the client's retries, so this page fails outright.
    emu.injectFault("b2_list_file_names", {}, 5); // every try of the client's retries
    ASSERT_TRUE(more());
    EXPECT_TRUE(model.error());
    EXPECT_EQ(model.entries().size(), 1000);
    EXPECT_TRUE(model.hasMore());
    // After the failure, entries and the continuation point are unchanged, so the next more()
    // resumes exactly where the page broke off.
    EXPECT_EQ(model.nextName(), next);
    // An incomplete listing is not cached; it is cached only once the retry completes it.
    EXPECT_FALSE(cache->entry({id(bucket), "", "Current"}));
    ASSERT_TRUE(more());
    EXPECT_FALSE(model.error());
    EXPECT_EQ(model.entries().size(), 1200);
    EXPECT_TRUE(cache->entry({id(bucket), "", "Current"}));
}

TEST_F(BrowserListing, ADelayedPageOvertakenByNavigationLandsNowhere)
{
    const auto bucket = world.bucket();
    emu.putFile(bucket.bucketID, "x/old.txt", "o");
    emu.putFile(bucket.bucketID, "y/new.txt", "n");
    // Delays list answers by 400 ms, so the listing for "x/" is still pending when the test
    // navigates away.
    emu.injectFault("b2_list_file_names", browserDelay(400));
    // Started without a callback; the test only checks that loading has begun.
    model.open(bucket, session, QStringLiteral("x/"));
    EXPECT_TRUE(model.isLoading());
    model.setPrefix(QStringLiteral("y/"));
    ASSERT_TRUE(browserAwait([&](auto done) { model.load(done); }));
    EXPECT_EQ(names(model.listed()), QStringList{"y/new.txt"});
    EXPECT_FALSE(model.isLoading());
    // The late answer for "x/" must change neither the rows nor the loading flag, and must not be
    // cached under "x/".
    browserSettle(); // the delayed answer arrives and is dropped
    EXPECT_EQ(names(model.listed()), QStringList{"y/new.txt"});
    EXPECT_FALSE(model.isLoading());
    EXPECT_FALSE(cache->entry({id(bucket), "x/", "Current"}));
    ASSERT_TRUE(cache->entry({id(bucket), "y/", "Current"}));
    EXPECT_EQ(cache->entry({id(bucket), "y/", "Current"})->files.size(), 1);
}

// ---- file actions ----

namespace {

// One file action under test: how to seed and open, the call itself, the emulator operation to
// refuse and count, the expected log label and level, the expected detail for the acted row, and
// the names listed after success.
struct ActionCase {
    const char* what;
    std::function<void()> prepare; // seeds and opens; sets `acted`
    std::function<void(BrowserModel&, BrowserModel::Done)> act;
    const char* operation;
    QString label;
    nuvelo::B2LogLevel level;
    std::function<std::optional<QString>(const B2FileVersion&)> detail;
    QStringList listedAfter;
};

} // namespace

// The cases run in order on one bucket and build on each other. The hide case creates h.txt; the
// unhide case switches to all versions and finds h.txt's marker; make-current sees keep.txt's
// original, its newer upload and the copy, which is three rows; the folder case switches back to
// current.
TEST_F(BrowserListing, EachActionLogsDropsTheCacheTellsTheWindowAndReloadsOrFailsLeavingAllAsItWas)
{
    const auto bucket = world.bucket();
    // Successful log messages end with this suffix naming the bucket.
    const QString in = " in " + QString::fromStdString(bucket.bucketName);
    emu.putFile(bucket.bucketID, "keep.txt", "k");
    emu.putFile(bucket.bucketID, "d/sub.txt", "s");
    // Picks a row by name and action; a missing row fails the test and returns an empty version.
    auto find = [this](const std::string& name, const std::string& action) {
        for (const auto& row : model.entries())
            if (row.fileName == name && row.action.rawValue == action)
                return row;
        ADD_FAILURE() << name;
        return B2FileVersion{};
    };
    B2FileVersion acted;
    const ActionCase cases[] = {
        {"delete one version",
         [&] {
             emu.putFile(bucket.bucketID, "v.txt", "12345");
             ASSERT_TRUE(open(bucket));
             acted = find("v.txt", "upload");
         },
         [&](BrowserModel& m, auto done) { m.deleteVersion(acted, done); }, "b2_delete_file_version",
         "Permanently deleted a version of v.txt", nuvelo::B2LogLevel::warning,
         [](const B2FileVersion& v) {
             // v.txt holds "12345", which is 5 bytes.
             return std::optional<QString>("Version " + QString::fromStdString(*v.fileID) + ", " + formattedBytes(5)
                                           + ". This cannot be undone.");
         },
         {"d/", "keep.txt"}},
        {"hide",
         [&] {
             emu.putFile(bucket.bucketID, "h.txt", "h");
             ASSERT_TRUE(open(bucket));
             acted = find("h.txt", "upload");
         },
         [&](BrowserModel& m, auto done) { m.hide(acted, done); }, "b2_hide_file", "Hid h.txt",
         nuvelo::B2LogLevel::notice,
         [](const B2FileVersion&) {
             return std::optional<QString>(
                 "A hide marker was added. Every earlier version is still stored and still billed.");
         },
         {"d/", "keep.txt"}},
        {"unhide",
         [&] {
             model.setMode(Mode::allVersions);
             ASSERT_TRUE(open(bucket));
             acted = find("h.txt", "hide");
         },
         [&](BrowserModel& m, auto done) { m.deleteVersion(acted, done); }, "b2_delete_file_version", "Unhid h.txt",
         nuvelo::B2LogLevel::notice,
         [](const B2FileVersion& v) {
             return std::optional<QString>("Removed the hide marker " + QString::fromStdString(*v.fileID) + ".");
         },
         {"d/", "h.txt", "keep.txt"}},
        {"make an older version current",
         [&] {
             emu.putFile(bucket.bucketID, "keep.txt", "newer");
             ASSERT_TRUE(open(bucket));
             acted = model.versions("keep.txt").back(); // the older one
         },
         [&](BrowserModel& m, auto done) { m.makeCurrent(acted, done); }, "b2_copy_file", "Restored keep.txt",
         nuvelo::B2LogLevel::notice,
         [](const B2FileVersion& v) {
             return std::optional<QString>("Copied version " + QString::fromStdString(*v.fileID)
                                           + " to the top. Nothing was removed.");
         },
         {"d/", "h.txt", "keep.txt", "keep.txt", "keep.txt"}},
        {"new folder",
         [&] {
             model.setMode(Mode::current);
             ASSERT_TRUE(open(bucket, QStringLiteral("d/")));
         },
         [&](BrowserModel& m, auto done) { m.createFolder(QStringLiteral("  Raw Files \n"), done); }, "b2_upload_file",
         "Created the folder d/Raw Files/", nuvelo::B2LogLevel::notice,
         [](const B2FileVersion&) { return std::optional<QString>(); }, {"d/Raw Files/", "d/sub.txt"}},
    };
    for (const ActionCase& c : cases) {
        SCOPED_TRACE(c.what);
        // First the failure: B2 refuses, nothing changes. (Files were seeded behind the cache's back.)
        cache->clear();
        c.prepare();
        const QStringList listedBefore = names(model.listed());
        // A dummy entry for another folder shows whether the action drops the bucket's whole
        // cache, not just the open folder.
        cache->store({id(bucket), "elsewhere/", "Current"}, {});
        wrote.clear();
        emu.injectFault(c.operation, browserRefusal());
        ASSERT_TRUE(browserAwait([&](auto done) { c.act(model, done); }));
        // A failure is logged as "Failed: " plus the label with its first letter lowercased, for
        // example "Failed: hid h.txt".
        EXPECT_EQ(lastEntry().message, "Failed: " + c.label.left(1).toLower() + c.label.mid(1));
        EXPECT_EQ(lastEntry().level, nuvelo::B2LogLevel::error);
        EXPECT_EQ(lastEntry().detail, model.error());
        EXPECT_TRUE(model.error() && model.error()->contains("refused"));
        EXPECT_TRUE(wrote.isEmpty());
        EXPECT_TRUE(cache->entry({id(bucket), "elsewhere/", "Current"}));
        // On refusal nothing changes: no write is reported, the cache stays, the rows stay, and
        // the model is not left mutating.
        EXPECT_EQ(names(model.listed()), listedBefore);
        EXPECT_FALSE(model.isMutating());

        // Then the success.
        const int requests = emu.requestCount(c.operation);
        ASSERT_TRUE(browserAwait([&](auto done) { c.act(model, done); }));
        // Success costs exactly one more request of the operation.
        EXPECT_EQ(emu.requestCount(c.operation), requests + 1);
        EXPECT_FALSE(model.isMutating());
        EXPECT_TRUE(model.inFlight().isEmpty());
        EXPECT_FALSE(model.error());
        EXPECT_EQ(lastEntry().message, c.label + in);
        EXPECT_EQ(lastEntry().level, c.level);
        EXPECT_EQ(lastEntry().category, QStringLiteral("bucket"));
        EXPECT_EQ(lastEntry().detail, c.detail(acted));
        // The window hears of exactly one write to this bucket, and the whole bucket's cache, the
        // dummy entry included, is gone.
        EXPECT_EQ(wrote, QStringList{id(bucket)});
        EXPECT_FALSE(cache->entry({id(bucket), "elsewhere/", "Current"}));
        EXPECT_EQ(names(model.listed()), c.listedAfter);
    }
}

TEST_F(BrowserListing, AnActionMarksItsRowsInFlightUntilItEnds)
{
    const auto bucket = world.bucket();
    emu.putFile(bucket.bucketID, "a.txt", "a");
    ASSERT_TRUE(open(bucket));
    const B2FileVersion row = model.entries().front();
    bool done = false;
    // Not awaited, so the state while the request is open can be checked.
    model.hide(row, [&] { done = true; });
    EXPECT_TRUE(model.isMutating());
    // Rows are marked in flight by file ID and cleared when the action ends.
    EXPECT_EQ(model.inFlight(), QSet<QString>{QString::fromStdString(*row.fileID)});
    ASSERT_TRUE(keysWaitUntil([&] { return done; }));
    EXPECT_TRUE(model.inFlight().isEmpty());
    // Rows without a file ID are left alone: no request, no entry.
    const auto entries = log.entries().size();
    bool skipped = false;
    // The folder row has no file ID, so done fires at once, with no mutation and no log entry.
    model.deleteVersion(file("d/", 0, 0, "folder"), [&] { skipped = true; });
    EXPECT_TRUE(skipped);
    EXPECT_FALSE(model.isMutating());
    EXPECT_EQ(log.entries().size(), entries);
}

// The window closes (its model goes) while B2 answers the first request: hiding the selection and deleting every
// version of a name belong to the process, so each goes to its end and writes its lines.
TEST_F(BrowserListing, ChangesGoOnWhenTheModelIsDestroyed)
{
    struct Case {
        bool hide;
        const char* operation;
    };
    // The hide case puts three names, a, b and c, in current mode. The delete case puts three
    // versions of "a" in all versions, each one byte, which gives deletedSummary(3, 3).
    for (const Case& c : {Case{true, "b2_hide_file"}, Case{false, "b2_delete_file_version"}}) {
        const auto bucket = world.bucket();
        const QString bucketName = QString::fromStdString(bucket.bucketName);
        for (const char* name : {"a", "b", "c"})
            emu.putFile(bucket.bucketID, c.hide ? name : "a", name);
        auto owned = std::make_unique<BrowserModel>(&log);
        owned->setMode(c.hide ? Mode::current : Mode::allVersions);
        ASSERT_TRUE(browserAwait([&](auto done) { owned->open(bucket, session, std::nullopt, done); }));
        // Three requests are each delayed 300 ms, so the model can be destroyed while the first is
        // still open.
        emu.injectFault(c.operation, browserDelay(300), 3);
        const int before = emu.requestCount(c.operation);
        const auto lines = log.entries().size();
        if (c.hide)
            owned->hideAll(QList<B2FileVersion>(owned->entries().begin(), owned->entries().end()));
        else
            owned->deleteAllVersions(QStringLiteral("a"));
        ASSERT_TRUE(keysWaitUntil([&] { return emu.requestCount(c.operation) > before; })) << c.operation;
        const auto running = [&] {
            // Counts of confirmed work running for the whole process, by kind.
            const ConfirmedWork::Counts counts = ConfirmedWork::shared().running();
            return c.hide ? counts.fileChanges : counts.fileDeletions;
        };
        EXPECT_EQ(running(), 1) << c.operation;

        // The model is destroyed mid-run; the job must still send all three requests and write its
        // log lines.
        owned.reset();
        ASSERT_TRUE(keysWaitUntil([&] { return running() == 0; })) << c.operation;
        EXPECT_EQ(emu.requestCount(c.operation) - before, 3) << c.operation;
        QStringList stored;
        for (const auto& v : world.masterClient()->listFileVersions(bucket.bucketID, std::nullopt, std::nullopt, 20).files)
            stored << QString::fromStdString(v.fileName + " " + v.action.rawValue);
        QStringList written;
        for (auto i = lines; i < log.entries().size(); ++i)
            written << log.entries()[i].message + " | " + log.entries()[i].detail.value_or(QString());
        if (c.hide) {
            // Each name now has a hide marker over its upload, and there is one log line per name.
            EXPECT_EQ(stored, (QStringList{"a hide", "a upload", "b hide", "b upload", "c hide", "c upload"}));
            const QString detail = "A hide marker was added. Every earlier version is still stored and still billed.";
            EXPECT_EQ(written, (QStringList{"Hid a in " + bucketName + " | " + detail, "Hid b in " + bucketName + " | " + detail,
                                            "Hid c in " + bucketName + " | " + detail}));
        } else {
            EXPECT_TRUE(stored.isEmpty());
            // One line covers all three versions of "a": 3 versions, 3 bytes.
            EXPECT_EQ(written,
                      QStringList{"Permanently deleted a in " + bucketName + " | " + BrowserModel::deletedSummary(3, 3)});
        }
    }
}

TEST_F(BrowserListing, DeletingEveryVersionLeavesLongerNamesAndFoldersAlone)
{
    const auto bucket = world.bucket();
    // The versions of "a" are 2 bytes, 3 bytes and a hide marker: 3 versions, 5 bytes. "a1" and
    // "a/b" share the text "a" but are other names.
    emu.putFile(bucket.bucketID, "a", "12");
    emu.putFile(bucket.bucketID, "a", "345");
    world.masterClient()->hideFile(bucket.bucketID, "a");
    emu.putFile(bucket.bucketID, "a1", "x");
    emu.putFile(bucket.bucketID, "a/b", "y");
    model.setMode(Mode::allVersions);
    ASSERT_TRUE(open(bucket));
    bool done = false;
    model.deleteAllVersions(QStringLiteral("a"), [&] { done = true; });
    EXPECT_TRUE(model.isDeleting());
    // All three versions of "a" are marked in flight at once.
    EXPECT_EQ(model.inFlight().size(), 3);
    bool second = false;
    // A second delete-all while one runs fires its callback at once and starts nothing.
    model.deleteAllVersions(QStringLiteral("a"), [&] { second = true; });
    EXPECT_TRUE(second); // returned at once
    ASSERT_TRUE(keysWaitUntil([&] { return done; }));
    EXPECT_FALSE(model.isDeleting());
    EXPECT_EQ(lastEntry().message, "Permanently deleted a in " + QString::fromStdString(bucket.bucketName));
    EXPECT_EQ(lastEntry().level, nuvelo::B2LogLevel::warning);
    EXPECT_EQ(lastEntry().detail, BrowserModel::deletedSummary(3, 5));
    // After the reload only the longer name and the folder remain.
    EXPECT_EQ(names(model.listed()), (QStringList{"a/", "a1"}));
    EXPECT_EQ(wrote, QStringList{id(bucket)});
}

TEST_F(BrowserListing, DeletingEveryVersionStoppedAtOnceDeletesNothing)
{
    const auto bucket = world.bucket();
    emu.putFile(bucket.bucketID, "a", "12");
    ASSERT_TRUE(open(bucket));
    // The version listing is delayed, so the stop lands before any version is found.
    emu.injectFault("b2_list_file_versions", browserDelay(200));
    const int deletes = emu.requestCount("b2_delete_file_version");
    bool done = false;
    model.deleteAllVersions(QStringLiteral("a"), [&] { done = true; });
    // isDeleting clears at once; the original callback still fires once the job winds down.
    model.stopDeleting();
    EXPECT_FALSE(model.isDeleting());
    ASSERT_TRUE(keysWaitUntil([&] { return done; }));
    EXPECT_EQ(emu.requestCount("b2_delete_file_version"), deletes);
    EXPECT_EQ(lastEntry().level, nuvelo::B2LogLevel::warning);
    // Nothing was deleted: a warning with the zero stopped summary, and "a" is still listed.
    EXPECT_EQ(lastEntry().detail, BrowserModel::stoppedSummary(0, 0));
    EXPECT_EQ(names(model.listed()), QStringList{"a"});
}

TEST_F(BrowserListing, DeletingEveryVersionFailingMidwayStillShowsWhatWent)
{
    const auto bucket = world.bucket();
    emu.putFile(bucket.bucketID, "a", "12");
    emu.putFile(bucket.bucketID, "a", "345");
    model.setMode(Mode::allVersions);
    ASSERT_TRUE(open(bucket));
    cache->store({id(bucket), "elsewhere/", "Current"}, {});
    // Per the expected summary, one delete goes through before the refusal. That is the 3-byte
    // version, giving stoppedSummary(1, 3).
    emu.injectFault("b2_delete_file_version", browserDelay(1));
    emu.injectFault("b2_delete_file_version", browserRefusal());
    ASSERT_TRUE(browserAwait([&](auto done) { model.deleteAllVersions(QStringLiteral("a"), done); }));
    EXPECT_EQ(lastEntry().message, QStringLiteral("Failed: permanently deleted a"));
    // The detail joins the error and the stopped summary with a blank line, so the user sees both
    // the cause and what already went.
    EXPECT_EQ(lastEntry().detail, *model.error() + "\n\n" + BrowserModel::stoppedSummary(1, 3));
    EXPECT_EQ(model.listed().size(), 1); // reloaded: one version went
    EXPECT_EQ(wrote, QStringList{id(bucket)});
    // The partial delete still counts as a write: the window is told, and the bucket's cache is
    // dropped.
    EXPECT_FALSE(cache->entry({id(bucket), "elsewhere/", "Current"}));
}

TEST_F(BrowserListing, AFolderWithItsPlaceholderPagedThroughFindsEveryRowByIdentity)
{
    const auto bucket = world.bucket();
    // The placeholder sits beside 1500 files of sizes 0 to 2, so its row falls inside paged,
    // sorted data.
    emu.putFile(bucket.bucketID, "p/.bzEmpty", "");
    for (int i = 0; i < 1500; ++i)
        emu.putFile(bucket.bucketID, "p/f" + std::to_string(i), std::string(static_cast<size_t>(i % 3), 'x'));
    const SortOrder bySize{{BrowserColumn::size, Qt::AscendingOrder}};
    auto check = [&] {
        const auto& rows = model.listed();
        // Exactly one row, the placeholder, is left out of listed.
        EXPECT_EQ(rows.size(), model.entries().size() - 1);
        for (int i = 0; i < rows.size(); ++i) {
            EXPECT_FALSE(isFolderPlaceholder(rows[i]));
            // Positions are looked up by row ID, not name, and must match each row's index in
            // listed.
            EXPECT_EQ(model.listedPosition(QString::fromStdString(rows[i].id())), i);
        }
        BrowserModel whole;
        whole.setEntries(model.entries());
        EXPECT_EQ(names(model.sorted(bySize)), names(whole.sorted(bySize)));
    };
    ASSERT_TRUE(open(bucket, QStringLiteral("p/")));
    ASSERT_TRUE(model.hasMore());
    check();
    ASSERT_TRUE(more());
    EXPECT_FALSE(model.hasMore());
    check();
    // An unknown ID gives -1.
    EXPECT_EQ(model.listedPosition(QStringLiteral("no such id")), -1);
}
