/*
 * Exercises SearchModel, which searches B2 buckets by listing their file versions page by page on
 * a shared emulator. It filters each version against a query of criteria and keeps the hits,
 * counters, phase and one activity-log line per search. SearchWorld bundles an account, settings,
 * a log and a model. Scope, folder prefix and query are set before start, which takes the buckets
 * and a session; ranScope and ranQuery record what the last search actually used. The tests cover
 * paging, version and prefix options, prefix-limited keys, the hit cap, per-bucket failures, the
 * four-bucket limit, stopping, refused starts, clearing, criterion editing, view texts and
 * encryption.
 */
#include "ActivityLog.h"
#include "FormattedBytes.h"
#include "KeyStore.h"
#include "SearchModel.h"
#include "Settings.h"

#include "support/EmulatorSession.h"

#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// One account on the binary's shared emulator, with a log and a search model.
struct SearchWorld {
    b2emu::Emulator& emulator = sharedEmulator();
    b2emu::Credentials master = emulator.createAccount();
    QTemporaryDir dir;
    Settings settings{dir.filePath(QStringLiteral("settings.ini"))};
    ActivityLog log{settings, QString()};
    std::shared_ptr<B2Session> session = emulatorSession(emulator, master);
    SearchModel model{log};

    // Clearing faults on construction and destruction keeps injected delays from one test away
    // from another on the shared emulator.
    SearchWorld() { emulator.clearFaults(); }
    ~SearchWorld() { emulator.clearFaults(); }

    // Creates the bucket on the emulator and returns the record that start expects, with the
    // account ID filled in.
    nuvelo::B2Bucket bucket(const std::string& name)
    {
        nuvelo::B2Bucket b;
        b.bucketName = name;
        b.bucketID = emulator.createBucket(master.accountID, name);
        b.accountID = master.accountID;
        return b;
    }

    // Writes the text into the first criterion of a default query and installs it, replacing any
    // earlier query, including its versions option.
    void nameContains(const QString& text)
    {
        SearchQuery q;
        q.criteria.front().text = text;
        model.setQuery(q);
    }

    // Tests subtract a baseline from this count because it is not reset between tests on the
    // shared emulator.
    int listings() const { return emulator.requestCount("b2_list_file_versions"); }

    bool searchNow(const std::vector<nuvelo::B2Bucket>& buckets)
    {
        model.start(buckets, session);
        return eventuallyTrue([&] { return !model.isRunning(); });
    }

    std::vector<LogEntry> searchLines() const
    {
        std::vector<LogEntry> out;
        for (const LogEntry& e : log.entries()) {
            if (e.category == QLatin1String("search"))
                out.push_back(e);
        }
        return out;
    }
};

std::vector<QString> names(const std::vector<SearchHit>& hits)
{
    std::vector<QString> out;
    for (const auto& h : hits)
        out.push_back(QString::fromStdString(h.version.fileName));
    return out;
}

} // namespace

TEST(SearchModel, OneBucketScopeListsEveryPageOfThatBucketOnlyAndLogsTheEnd)
{
    SearchWorld world;
    auto photos = world.bucket("photos");
    auto other = world.bucket("others");
    // 2,500 files force three pages of up to 1,000 names each.
    for (int i = 0; i < 2500; ++i)
        world.emulator.putFile(photos.bucketID, "f" + std::to_string(i), "x");
    world.emulator.putFile(other.bucketID, "f1", "x");

    // The scope names photos alone, so others is never listed even though it is passed to start
    // first.
    world.model.setScope(SearchScope::bucket(QString::fromStdString(photos.bucketID)));
    world.nameContains(QStringLiteral("f12"));
    const int before = world.listings();
    ASSERT_TRUE(world.searchNow({other, photos}));

    EXPECT_EQ(world.listings() - before, 3); // 1,000 + 1,000 + 500
    EXPECT_EQ(world.model.phase().kind, SearchPhase::Kind::finished);
    EXPECT_EQ(world.model.bucketsTotal(), 1);
    EXPECT_EQ(world.model.bucketsDone(), 1);
    // examined counts every listed version of photos, whether or not it matched.
    EXPECT_EQ(world.model.examined(), 2500);
    // f12, f120..f129, f1200..f1299
    EXPECT_EQ(world.model.matched(), 111);
    ASSERT_EQ(world.model.hits().size(), 111u);
    for (const auto& hit : world.model.hits()) {
        EXPECT_EQ(hit.bucketName, "photos");
        EXPECT_EQ(hit.kind, SearchRowKind::current);
    }
    // After a finished search, ranScope and ranQuery equal the values that were set.
    EXPECT_EQ(world.model.ranScope(), world.model.scope());
    EXPECT_EQ(world.model.ranQuery(), world.model.query());
    EXPECT_EQ(world.model.progress().statusText(), "111 matches in 2500 files examined.");

    const auto lines = world.searchLines();
    ASSERT_EQ(lines.size(), 1u);
    // The detail gives the versions examined and the elapsed seconds to one decimal place. It is
    // matched by pattern because the time varies.
    EXPECT_EQ(lines[0].level, nuvelo::B2LogLevel::info);
    EXPECT_EQ(lines[0].message, "Searched 1 bucket, 111 matches");
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^2500 file versions examined in \\d+\\.\\d sec$"))
                    .match(lines[0].detail.value_or(QString()))
                    .hasMatch())
        << lines[0].detail.value_or(QString()).toStdString();
}

TEST(SearchModel, VersionsOptionAndFolderPrefixChooseTheRows)
{
    SearchWorld world;
    auto b = world.bucket("docs-bucket");
    // a.txt gets two uploads and then a hide marker, so its newer upload is the hidden current
    // version and the first upload is an older version. b.txt and top.txt each have a single
    // current version.
    world.emulator.putFile(b.bucketID, "docs/a.txt", "old");
    world.emulator.putFile(b.bucketID, "docs/a.txt", "newer");
    world.session->client()->hideFile(b.bucketID, "docs/a.txt");
    world.emulator.putFile(b.bucketID, "docs/b.txt", "1");
    world.emulator.putFile(b.bucketID, "top.txt", "1");
    world.model.setScope(SearchScope::bucket(QString::fromStdString(b.bucketID)));
    world.nameContains(QStringLiteral(".txt"));

    struct Case {
        SearchVersions versions;
        std::optional<QString> prefix;
        std::vector<QString> names;
        std::vector<SearchRowKind> kinds;
    };
    using K = SearchRowKind;
    // currentFiles leaves out a.txt because it is hidden, and hiddenFiles lists only its hidden
    // current version. allVersions with prefix docs/ lists both a.txt versions, newest first, plus
    // b.txt, and drops top.txt, which lies outside the prefix. The hide marker itself is never a
    // row.
    const std::vector<Case> cases = {
        {SearchVersions::currentFiles, std::nullopt, {"docs/b.txt", "top.txt"}, {K::current, K::current}},
        {SearchVersions::hiddenFiles, std::nullopt, {"docs/a.txt"}, {K::hiddenCurrent}},
        {SearchVersions::allVersions,
         QStringLiteral("docs/"),
         {"docs/a.txt", "docs/a.txt", "docs/b.txt"},
         {K::hiddenCurrent, K::olderVersion, K::current}},
    };
    for (const auto& c : cases) {
        // Each case starts from the model's current query, so the .txt name condition carries
        // through and only the versions option changes.
        SearchQuery q = world.model.query();
        q.versions = c.versions;
        world.model.setQuery(q);
        world.model.setFolderPrefix(c.prefix);
        ASSERT_TRUE(world.searchNow({b}));
        EXPECT_EQ(names(world.model.hits()), c.names) << rawValue(c.versions).toStdString();
        std::vector<K> kinds;
        for (const auto& h : world.model.hits())
            kinds.push_back(h.kind);
        EXPECT_EQ(kinds, c.kinds) << rawValue(c.versions).toStdString();
        // examined is expected to equal the row count, so versions ruled out by the options or the
        // prefix are not counted as examined.
        EXPECT_EQ(world.model.examined(), std::int64_t(c.names.size()));
    }
}

// A key limited to a name prefix may list only below it: every walk lists under the narrower of its prefix and
// the folder's, and a folder outside it has nothing to list.
TEST(SearchModel, AKeyLimitedToANamePrefixSearchesBelowIt)
{
    struct Case {
        const char* what;
        std::optional<QString> folder;
        std::vector<QString> found;
    };
    // The key is limited to names under p/. Folder p/q/ narrows the listing further. Folder p,
    // with no slash, contains the key's prefix, so p/ applies. z/ shares nothing with p/, so
    // nothing is listed and nothing fails.
    const std::vector<Case> cases = {
        {"no folder", std::nullopt, {"p/a1.txt", "p/q/a2.txt"}},
        {"a folder inside the key's names", QStringLiteral("p/q/"), {"p/q/a2.txt"}},
        {"a folder holding the key's names", QStringLiteral("p"), {"p/a1.txt", "p/q/a2.txt"}},
        {"a folder outside the key's names", QStringLiteral("z/"), {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh world and a numbered bucket name, so every case has its own
        // bucket on the shared emulator.
        SearchWorld world;
        auto b = world.bucket("prefixed-" + std::to_string(++n));
        for (const char* name : {"p/a1.txt", "p/q/a2.txt", "z/a3.txt", "a4.txt"})
            world.emulator.putFile(b.bucketID, name, "x");
        // The session is swapped for a key with only list rights and the name prefix p/; the
        // master key created the files.
        world.session = emulatorSession(
            world.emulator, world.emulator.createKey(world.master.accountID, {"listBuckets", "listFiles"}, {}, "p/"));
        world.model.setFolderPrefix(c.folder);
        world.nameContains(QStringLiteral("a"));
        ASSERT_TRUE(world.searchNow({b}));
        // Any failures are printed, so a refused listing shows up in the test output.
        EXPECT_TRUE(world.model.failures().isEmpty()) << world.model.failures().join(QLatin1Char('\n')).toStdString();
        // a4.txt and z/a3.txt also contain a but lie outside p/, so their absence shows the walk
        // stayed under the key's prefix.
        EXPECT_EQ(names(world.model.hits()), c.found);
        EXPECT_EQ(world.model.phase().kind, SearchPhase::Kind::finished);
        EXPECT_EQ(world.model.bucketsDone(), 1);
    }
}

TEST(SearchModel, HoldsTheFirstFiveThousandHitsButCountsEveryMatch)
{
    SearchWorld world;
    auto b = world.bucket("many-bucket");
    // Every name is m followed by six digits, so listing order matches numeric order.
    for (int i = 0; i < 6000; ++i)
        world.emulator.putFile(b.bucketID, "m" + std::to_string(100000 + i), "x");
    world.nameContains(QStringLiteral("m"));
    ASSERT_TRUE(world.searchNow({b}));

    EXPECT_EQ(world.model.matched(), 6000);
    // Only the first 5,000 hits are held, m100000 through m104999, while matched still counts all
    // 6,000.
    ASSERT_EQ(world.model.hits().size(), 5000u);
    EXPECT_EQ(world.model.hits().front().version.fileName, "m100000");
    EXPECT_EQ(world.model.hits().back().version.fileName, "m104999");
    EXPECT_EQ(world.model.progress().statusText(),
              "6000 matches in 6000 files examined. The first 5000 are listed; narrow the search to see the rest.");

    QSet<QString> ids;
    // Removes rows 0, 3, …, 27, which is ten hits. Held hits and matched each drop by ten,
    // examined stays at 6,000, and m100001 becomes the first row.
    for (int i = 0; i < 10; ++i)
        ids.insert(world.model.hits()[std::size_t(i) * 3].id());
    world.model.removeHits(ids);
    EXPECT_EQ(world.model.hits().size(), 4990u);
    EXPECT_EQ(world.model.matched(), 5990);
    EXPECT_EQ(world.model.examined(), 6000);
    EXPECT_EQ(world.model.hits()[0].version.fileName, "m100001");
    // An empty set removes nothing.
    world.model.removeHits({});
    EXPECT_EQ(world.model.hits().size(), 4990u);
}

TEST(SearchModel, ABucketThatCannotBeListedGetsOneLineAndTheOthersComplete)
{
    SearchWorld world;
    auto readable = world.bucket("readable");
    auto closed = world.bucket("closed");
    world.emulator.putFile(readable.bucketID, "hit.txt", "x");
    world.emulator.putFile(closed.bucketID, "hit.txt", "x");
    // The restricted key may list files only in readable, so listing closed is refused.
    const auto restricted = world.emulator.createKey(world.master.accountID, {"listFiles", "listBuckets"},
                                                     {readable.bucketID});
    auto session = emulatorSession(world.emulator, restricted);
    world.nameContains(QStringLiteral("hit"));
    // closed is passed first, yet readable is still searched, and the refused bucket counts as
    // done.
    world.model.start({closed, readable}, session);
    ASSERT_TRUE(eventuallyTrue([&] { return !world.model.isRunning(); }));

    EXPECT_EQ(world.model.phase().kind, SearchPhase::Kind::finished);
    EXPECT_EQ(world.model.bucketsDone(), 2);
    ASSERT_EQ(world.model.failures().size(), 1);
    // The client's own text for the refusal, after the bucket's name.
    std::exception_ptr refusal;
    try {
        session->client()->listFileVersions(closed.bucketID, std::nullopt, std::nullopt, 1);
    } catch (...) {
        refusal = std::current_exception();
    }
    ASSERT_TRUE(refusal);
    // Each failure is the bucket name, a colon and a space, then the error text.
    EXPECT_EQ(world.model.failures()[0], "closed: " + KeyStore::errorText(refusal));
    ASSERT_EQ(world.model.hits().size(), 1u);
    EXPECT_EQ(world.model.hits()[0].bucketName, "readable");
    const auto lines = world.searchLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "Searched 2 buckets, 1 match");
}

TEST(SearchModel, NeverWalksMoreThanFourBucketsAtOnce)
{
    SearchWorld world;
    std::vector<nuvelo::B2Bucket> buckets;
    for (int i = 0; i < 6; ++i) {
        buckets.push_back(world.bucket("bucket-" + std::to_string(i)));
        world.emulator.putFile(buckets.back().bucketID, "x.txt", "x");
    }
    // Only the first four listings are delayed 400 ms. That keeps four walks open long enough to
    // see whether a fifth listing starts before any of them ends.
    world.emulator.injectFault("b2_list_file_versions", emulatorDelay(400), 4);
    world.nameContains(QStringLiteral("x"));
    const int before = world.listings();
    world.model.start(buckets, world.session);
    int mostBeforeAnEnd = 0;
    // While no bucket has finished, the largest number of listings seen so far is kept. Reaching
    // exactly 4 shows the limit held.
    ASSERT_TRUE(eventuallyTrue([&] {
        if (world.model.bucketsDone() == 0)
            mostBeforeAnEnd = std::max(mostBeforeAnEnd, world.listings() - before);
        return !world.model.isRunning();
    }));
    EXPECT_EQ(mostBeforeAnEnd, 4);
    EXPECT_EQ(world.listings() - before, 6);
    EXPECT_EQ(world.model.matched(), 6);
    EXPECT_EQ(world.model.bucketsDone(), 6);
}

TEST(SearchModel, StopShowsAtOnceStartsNothingMoreAndStillCountsPagesInFlight)
{
    SearchWorld world;
    std::vector<nuvelo::B2Bucket> buckets;
    for (int i = 0; i < 6; ++i) {
        buckets.push_back(world.bucket("stopped-" + std::to_string(i)));
        world.emulator.putFile(buckets.back().bucketID, "x.txt", "x");
    }
    // Four delayed listings keep four walks open, so the other two buckets would have to wait for
    // a free slot.
    world.emulator.injectFault("b2_list_file_versions", emulatorDelay(300), 4);
    world.nameContains(QStringLiteral("x"));
    const int before = world.listings();
    world.model.start(buckets, world.session);
    ASSERT_TRUE(eventuallyTrue([&] { return world.listings() - before == 4; }));
    // The stop is visible at once: the phase is stopped and isRunning is false before the
    // in-flight pages return.
    world.model.stop();
    EXPECT_EQ(world.model.phase().kind, SearchPhase::Kind::stopped);
    EXPECT_FALSE(world.model.isRunning());

    ASSERT_TRUE(eventuallyTrue([&] { return !world.searchLines().empty(); }));
    EXPECT_EQ(world.model.phase().kind, SearchPhase::Kind::stopped);
    // No fifth listing started after stop, yet the four pages already out were counted: 4 buckets
    // done, 4 files examined, 4 matches. The log line still names all 6 buckets.
    EXPECT_EQ(world.listings() - before, 4);
    EXPECT_EQ(world.model.bucketsDone(), 4);
    EXPECT_EQ(world.model.examined(), 4);
    EXPECT_TRUE(world.model.failures().isEmpty());
    EXPECT_EQ(world.searchLines().back().message, "Searched 6 buckets, 4 matches");
    EXPECT_EQ(world.model.progress().statusText(),
              "Stopped after 4 of 6 buckets. 4 matches in 4 files examined.");
}

TEST(SearchModel, AStoppedSearchsLatePageNeverReachesTheNextOne)
{
    SearchWorld world;
    auto b = world.bucket("late-bucket");
    world.emulator.putFile(b.bucketID, "match.txt", "x");
    // The first listing is held 300 ms and the second 900 ms, so the stopped search's page returns
    // first.
    world.emulator.injectFault("b2_list_file_versions", emulatorDelay(300));
    world.emulator.injectFault("b2_list_file_versions", emulatorDelay(900));
    world.nameContains(QStringLiteral("match"));
    const int before = world.listings();
    world.model.start({b}, world.session);
    ASSERT_TRUE(eventuallyTrue([&] { return world.listings() - before == 1; }));
    world.model.stop();
    world.model.start({b}, world.session);
    EXPECT_TRUE(world.model.isRunning());
    // The stopped search's line is already logged when the new search starts, before its late page
    // returns.
    EXPECT_EQ(world.searchLines().size(), 1u); // the stopped search's line
    ASSERT_TRUE(eventuallyTrue([&] { return !world.model.isRunning(); }));

    // The first answer (held less long) arrived before the second: it was dropped.
    EXPECT_EQ(world.model.phase().kind, SearchPhase::Kind::finished);
    // One match and one examined file; had the stopped search's page been applied, these would
    // read 2.
    EXPECT_EQ(world.model.matched(), 1);
    EXPECT_EQ(world.model.examined(), 1);
    EXPECT_EQ(world.model.hits().size(), 1u);
    EXPECT_EQ(world.model.bucketsDone(), 1);
    const auto lines = world.searchLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].message, "Searched 1 bucket, 1 match");
}

TEST(SearchModel, RefusedStartsChangeNothing)
{
    SearchWorld world;
    auto b = world.bucket("refused");
    world.emulator.putFile(b.bucketID, "a.txt", "x");
    world.nameContains(QStringLiteral("a"));
    ASSERT_TRUE(world.searchNow({b}));
    ASSERT_EQ(world.model.hits().size(), 1u);
    const int before = world.listings();

    world.nameContains(QStringLiteral(" * "));
    world.model.start({b}, world.session); // no effective condition
    world.nameContains(QStringLiteral("zzz"));
    // The scope names a bucket that is not among those passed, so this start is refused too. The
    // earlier search's hit and finished phase remain, and no listing is made.
    world.model.setScope(SearchScope::bucket(QStringLiteral("not-listed")));
    world.model.start({b}, world.session); // the scope covers no given bucket
    EXPECT_FALSE(world.model.isRunning());
    EXPECT_EQ(world.model.hits().size(), 1u);
    EXPECT_EQ(world.model.phase().kind, SearchPhase::Kind::finished);
    EXPECT_EQ(world.listings(), before);

    world.model.setScope(SearchScope::allBuckets());
    // The delay keeps this search running, so the edit and second start below happen mid-search.
    world.emulator.injectFault("b2_list_file_versions", emulatorDelay(200));
    world.model.start({b}, world.session);
    world.nameContains(QStringLiteral("a"));
    world.model.start({b}, world.session); // already running
    ASSERT_TRUE(eventuallyTrue([&] { return !world.model.isRunning(); }));
    EXPECT_EQ(world.model.ranQuery()->criteria.front().text, "zzz"); // edits after the start do not reach it
    EXPECT_EQ(world.model.hits().size(), 0u);
    // Exactly one listing was made: the search that ran with zzz, which matched nothing.
    EXPECT_EQ(world.listings() - before, 1);
}

TEST(SearchModel, ClearAndResetWhenAnotherBucketOpens)
{
    SearchWorld world;
    auto one = world.bucket("bucket-one");
    world.emulator.putFile(one.bucketID, "f/a.txt", "x");
    const QString oneID = QString::fromStdString(one.bucketID);
    world.model.setScope(SearchScope::bucket(oneID));
    // A scope, a folder prefix and a second criterion are set so the test can see which of them
    // clear and reset keep.
    world.model.setFolderPrefix(QStringLiteral("f/"));
    world.nameContains(QStringLiteral("a"));
    world.model.addCriterion();
    ASSERT_TRUE(world.searchNow({one}));
    ASSERT_EQ(world.model.hits().size(), 1u);

    // The ID matches the scope's bucket, so nothing resets.
    world.model.resetIfScopeChanged(oneID);
    EXPECT_EQ(world.model.hits().size(), 1u);
    EXPECT_EQ(world.model.query().criteria.size(), 2u);

    const SearchQuery query = world.model.query();
    // clear drops the results, counters, ran scope and folder prefix, but keeps the query and the
    // scope.
    world.model.clear();
    EXPECT_TRUE(world.model.hits().empty());
    EXPECT_EQ(world.model.phase().kind, SearchPhase::Kind::idle);
    EXPECT_EQ(world.model.matched(), 0);
    EXPECT_EQ(world.model.bucketsTotal(), 0);
    EXPECT_EQ(world.model.ranScope(), std::nullopt);
    EXPECT_EQ(world.model.folderPrefix(), std::nullopt);
    EXPECT_EQ(world.model.query(), query);
    EXPECT_EQ(world.model.scope(), SearchScope::bucket(oneID));
    world.model.resetIfScopeChanged(QStringLiteral("other")); // nothing ran since the clear
    EXPECT_EQ(world.model.query(), query);

    ASSERT_TRUE(world.searchNow({one}));
    // Once a search has run, a different bucket ID resets the results and the query back to one
    // empty name criterion on current files.
    world.model.resetIfScopeChanged(QStringLiteral("other"));
    EXPECT_TRUE(world.model.hits().empty());
    ASSERT_EQ(world.model.query().criteria.size(), 1u);
    EXPECT_EQ(world.model.query().criteria.front().text, "");
    EXPECT_EQ(world.model.query().versions, SearchVersions::currentFiles);
}

TEST(SearchModel, EditingConditions)
{
    SearchWorld world;
    SearchModel& model = world.model;
    ASSERT_EQ(model.query().criteria.size(), 1u);
    const QUuid first = model.query().criteria[0].id;
    model.removeCriterion(first); // the last one stays
    EXPECT_EQ(model.query().criteria.size(), 1u);

    // Each added criterion takes the next field in a fixed round (name, file extension, size,
    // modified, kind, encryption, then name again), each with its own default comparison.
    for (int i = 0; i < 6; ++i)
        model.addCriterion();
    std::vector<std::pair<SearchField, SearchComparison>> got;
    for (const auto& c : model.query().criteria)
        got.emplace_back(c.field, c.comparison);
    using F = SearchField;
    using C = SearchComparison;
    const std::vector<std::pair<SearchField, SearchComparison>> expected = {
        {F::name, C::contains},   {F::fileExtension, C::matches}, {F::size, C::isGreaterThan},
        {F::modified, C::isBefore}, {F::kind, C::contains},        {F::encryption, C::matches},
        {F::name, C::contains}};
    EXPECT_EQ(got, expected);

    // Removing the trailing name criterion and the kind criterion, then adding after first, puts
    // the new criterion at index 1 with field kind.
    model.removeCriterion(model.query().criteria.back().id);
    model.removeCriterion(model.query().criteria[4].id); // kind
    model.addCriterion(first);
    EXPECT_EQ(model.query().criteria[1].field, F::kind);

    SearchCriterion edited = model.criterion(first);
    edited.text = QStringLiteral("report");
    model.setCriterion(first, edited);
    EXPECT_EQ(model.query().criteria[0].text, "report");
    const QUuid unknown = QUuid::createUuid();
    // An unknown ID yields a default criterion with empty text and a different ID. setCriterion
    // with that ID leaves the query untouched.
    EXPECT_EQ(model.criterion(unknown).text, "");
    EXPECT_NE(model.criterion(unknown).id, unknown);
    const SearchQuery before = model.query();
    model.setCriterion(unknown, edited);
    EXPECT_EQ(model.query(), before);
}

TEST(SearchModel, TextsForTheViews)
{
    // The title is the last non-empty path segment; a prefix with no segment falls back to This
    // folder.
    EXPECT_EQ(SearchModel::folderScopeTitle(QStringLiteral("photos/2024/")), "2024");
    EXPECT_EQ(SearchModel::folderScopeTitle(QStringLiteral("//")), "This folder");
    // Zero buckets gets its own sentence. One bucket and many buckets are worded differently, and
    // only the plural wording includes the count.
    EXPECT_EQ(SearchModel::searchPaneDescription(0), "There are no buckets to search.");
    EXPECT_EQ(SearchModel::searchPaneDescription(1),
              "Backblaze cannot search, so Ferrowind walks the listing itself. Searching one bucket reads every file "
              "name in it and costs time rather than money. Results appear as it goes, and Stop takes effect at "
              "once.");
    EXPECT_EQ(SearchModel::searchPaneDescription(12),
              "Backblaze cannot search, so Ferrowind walks the listing itself. Searching all 12 buckets reads every "
              "file name in them and costs time rather than money. Results appear as it goes, and Stop takes effect "
              "at once.");
    EXPECT_EQ(SearchModel::deleteConfirmationTitle(1), "Delete this version?");
    EXPECT_EQ(SearchModel::deleteConfirmationTitle(3), "Delete 3 versions?");

    auto hit = [](const char* bucket, std::int64_t bytes, SearchRowKind kind) {
        SearchHit h;
        h.bucketID = QString::fromLatin1(bucket);
        h.version.fileName = "f";
        h.version.contentLength = bytes;
        h.kind = kind;
        return h;
    };
    using K = SearchRowKind;
    // Two buckets adds across 2 buckets. A lone older version of 1,500 bytes names the space
    // freed. One current row gets the singular warning, and one current row among two gets 1 of
    // them. Two current rows plus a hiddenCurrent row read 2 of them, so hiddenCurrent is not
    // counted as current here.
    const std::vector<std::pair<std::vector<SearchHit>, QString>> cases = {
        {{hit("A", 0, K::current), hit("B", 0, K::current)},
         "This removes the exact versions selected, across 2 buckets, and cannot be undone. Every one of them is the "
         "current version of its file, so those files will be gone unless earlier versions exist."},
        {{hit("A", 1500, K::olderVersion)},
         "This removes the exact version selected and cannot be undone. " + formattedBytes(1500)
             + " stops being stored."},
        {{hit("A", 0, K::current)},
         "This removes the exact version selected and cannot be undone. It is the current version of its file, so "
         "that file will be gone unless an earlier version exists."},
        {{hit("A", 0, K::current), hit("A", 0, K::olderVersion)},
         "This removes the exact versions selected and cannot be undone. 1 of them is the current version of its "
         "file, so that file will be gone unless an earlier version exists."},
        {{hit("A", 0, K::current), hit("A", 0, K::current), hit("A", 0, K::hiddenCurrent)},
         "This removes the exact versions selected and cannot be undone. 2 of them are current versions, so those "
         "files will be gone unless an earlier version exists."},
    };
    for (const auto& [hits, text] : cases)
        EXPECT_EQ(SearchModel::deleteConfirmationMessage(hits), text);
}

TEST(SearchModel, EncryptionConditionsReadTheListedMode)
{
    SearchWorld world;
    auto b = world.bucket("sse-bucket");
    // Three files: one with server-managed encryption, one with a customer key, and one with no
    // encryption mode.
    world.emulator.putFile(b.bucketID, "managed.txt", "x", {}, "text/plain", {"SSE-B2", ""});
    world.emulator.putFile(b.bucketID, "own-key.txt", "x", {}, "text/plain", {"SSE-C", "bWQ1"});
    world.emulator.putFile(b.bucketID, "plain.txt", "x");
    struct Case {
        SearchComparison comparison;
        SearchEncryption encryption;
        std::vector<QString> names;
    };
    using C = SearchComparison;
    using E = SearchEncryption;
    // doesNotMatch selects the complement of matches for the chosen mode, so the complement of
    // none lists both encrypted files.
    const std::vector<Case> cases = {
        {C::matches, E::none, {"plain.txt"}},
        {C::doesNotMatch, E::none, {"managed.txt", "own-key.txt"}},
        {C::matches, E::serverManaged, {"managed.txt"}},
        {C::doesNotMatch, E::yourOwnKey, {"managed.txt", "plain.txt"}},
    };
    for (const auto& c : cases) {
        // Each case builds a fresh query whose only criterion is turned into an encryption
        // condition.
        SearchQuery q;
        q.criteria.front().field = SearchField::encryption;
        q.criteria.front().comparison = c.comparison;
        q.criteria.front().encryption = c.encryption;
        world.model.setQuery(q);
        ASSERT_TRUE(world.searchNow({b}));
        EXPECT_EQ(names(world.model.hits()), c.names) << rawValue(c.encryption).toStdString();
    }
}
