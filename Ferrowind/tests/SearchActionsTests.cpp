/*
 * Checks SearchActionRunner, which hides or permanently deletes the file versions behind selected
 * search hits on a shared B2 emulator and writes one summary line per run to the activity log.
 * ActionWorld gives each test a fresh account, settings file, log and runner. Faults are injected
 * per call name and taken in order, so a test can make one call slow and the next slower, or
 * refuse a chosen call. The tests cover merging of hides per file, skipped and failed deletions,
 * ignored starts, stop, and how a stopped run's late answer is kept apart from the run that
 * follows it.
 */
#include "ActivityLog.h"
#include "KeyStore.h"
#include "SearchActions.h"
#include "Settings.h"

#include "support/EmulatorSession.h"
#include "support/QtPrinters.h"

#include <QSignalSpy>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A 400 bad_request fault; tests inject it to make a chosen B2 call fail.
b2emu::Emulator::Fault refusal()
{
    b2emu::Emulator::Fault f;
    f.status = 400;
    f.code = "bad_request";
    f.message = "refused for the test";
    return f;
}

struct ActionWorld {
    b2emu::Emulator& emulator = sharedEmulator();
    b2emu::Credentials master = emulator.createAccount();
    QTemporaryDir dir;
    Settings settings{dir.filePath(QStringLiteral("settings.ini"))};
    ActivityLog log{settings, QString()};
    std::shared_ptr<B2Session> session = emulatorSession(emulator, master);
    SearchActionRunner runner{log};

    // Faults are cleared both on entry and on exit because every test in the binary uses the same
    // emulator, and a leftover delay or refusal would reach the next test.
    ActionWorld() { emulator.clearFaults(); }
    ~ActionWorld() { emulator.clearFaults(); }

    std::pair<QString, std::string> bucket(const char* name)
    {
        return {QString::fromLatin1(name), emulator.createBucket(master.accountID, name)};
    }

    // Uploads a one-byte file and wraps its new file ID as a search row with the upload action.
    // kind defaults to current but can mark the row as an older version of a name that is uploaded
    // again afterwards.
    SearchHit put(const std::pair<QString, std::string>& bucket, const std::string& name,
                  SearchRowKind kind = SearchRowKind::current)
    {
        SearchHit hit;
        hit.bucketName = bucket.first;
        hit.bucketID = QString::fromStdString(bucket.second);
        hit.version.fileName = name;
        hit.version.fileID = emulator.putFile(bucket.second, name, "x");
        hit.version.action = nuvelo::B2FileAction{"upload"};
        hit.kind = kind;
        return hit;
    }

    // Starts the run and waits until isWorking turns false. It returns false if that never happens
    // within eventuallyTrue's limit, and callers assert on that result.
    bool runToEnd(bool hide, const std::vector<SearchHit>& hits)
    {
        runner.start(hide, hits, session);
        return eventuallyTrue([&] { return !runner.isWorking(); });
    }

    // Keeping only search-category entries stops log lines from elsewhere in the app from shifting
    // the indexes the tests read.
    std::vector<LogEntry> lines() const
    {
        std::vector<LogEntry> out;
        for (const LogEntry& e : log.entries()) {
            if (e.category == QLatin1String("search"))
                out.push_back(e);
        }
        return out;
    }

    // What the client says about the refusal above, as any failure text shows it.
    QString refusalText()
    {
        // The expected failure text comes from the real client meeting the same fault, so tests
        // compare against whatever KeyStore::errorText makes of it instead of hard-coding wording.
        // An empty result means the call did not throw.
        emulator.injectFault("b2_hide_file", refusal());
        try {
            session->client()->hideFile("any", "any");
        } catch (...) {
            return KeyStore::errorText(std::current_exception());
        }
        return {};
    }

    std::vector<std::string> versionsOf(const std::string& bucketID)
    {
        std::vector<std::string> out;
        // Lists up to 100 versions and renders each one as name:action in listing order, so a test
        // can compare a bucket's whole state as one vector.
        for (const auto& v : session->client()->listFileVersions(bucketID, std::nullopt, std::nullopt, 100).files)
            out.push_back(v.fileName + ":" + v.action.rawValue);
        return out;
    }
};

// Collects row IDs into a set, so completedIDs can be compared regardless of order.
QSet<QString> idsOf(const std::vector<SearchHit>& hits)
{
    QSet<QString> out;
    for (const auto& h : hits)
        out.insert(h.id());
    return out;
}

} // namespace

TEST(SearchActions, HidingCallsOncePerFileAndEveryRowOfItLeaves)
{
    ActionWorld world;
    const auto one = world.bucket("hide-one");
    const auto two = world.bucket("hide-two");
    // older and newer are two rows of one name in bucket one; elsewhere has the same name in
    // bucket two.
    const SearchHit older = world.put(one, "a.txt", SearchRowKind::olderVersion);
    const SearchHit newer = world.put(one, "a.txt");
    const SearchHit elsewhere = world.put(two, "a.txt");
    const int before = world.emulator.requestCount("b2_hide_file");
    QSignalSpy completed(&world.runner, &SearchActionRunner::completed);

    // Hides are made per bucket and name, so three rows cost two calls. done counts successful
    // calls (2) while total counts rows (3). Every row of a hidden file lands in completedIDs, and
    // completed fires once per call.
    ASSERT_TRUE(world.runToEnd(true, {newer, older, elsewhere}));

    EXPECT_EQ(world.emulator.requestCount("b2_hide_file") - before, 2); // one per bucket and name
    EXPECT_EQ(world.runner.phase(), SearchActionRunner::Phase::finished);
    EXPECT_EQ(world.runner.done(), 2);
    EXPECT_EQ(world.runner.total(), 3);
    EXPECT_EQ(world.runner.completedIDs(), idsOf({newer, older, elsewhere}));
    EXPECT_EQ(completed.count(), 2);
    EXPECT_EQ(world.runner.currentName(), std::nullopt);
    EXPECT_TRUE(world.runner.failures().isEmpty());
    // Bucket one now holds the hide marker above its two uploads.
    EXPECT_EQ(world.versionsOf(one.second), (std::vector<std::string>{"a.txt:hide", "a.txt:upload", "a.txt:upload"}));
    // A whole run writes a single notice line: the message counts files hidden and the detail
    // counts rows selected.
    const auto lines = world.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, nuvelo::B2LogLevel::notice);
    EXPECT_EQ(lines[0].message, "Hid 2 files from search results");
    EXPECT_EQ(lines[0].detail, "3 selected");
}

TEST(SearchActions, DeletingSkipsRowsWithoutAVersionAndKeepsOneTextPerFailure)
{
    ActionWorld world;
    const auto b = world.bucket("delete-bucket");
    const SearchHit first = world.put(b, "first.txt");
    const SearchHit refused = world.put(b, "refused.txt");
    // folderRow has no file ID, so the runner is expected to skip it without a B2 call, though it
    // still counts toward total.
    SearchHit folderRow;
    folderRow.bucketID = first.bucketID;
    folderRow.bucketName = first.bucketName;
    folderRow.version.fileName = "docs/";
    const SearchHit last = world.put(b, "last.txt");
    const QString text = world.refusalText();
    ASSERT_FALSE(text.isEmpty());
    const int before = world.emulator.requestCount("b2_delete_file_version");

    struct Case {
        const char* what;
        std::vector<SearchHit> hits;
        int failAt; // 1-based delete call that is refused, 0 for none
        int calls;
        int done;
        QStringList failures;
        QString message;
        QString detail;
    };
    // Traced: the first case deletes first (call 1) and is refused on refused (call 2), skipping
    // folderRow, so 2 calls and 1 done. The second case has both its calls refused, so 0 done and
    // two failure lines, each bucket/name followed by the client's text.
    const std::vector<Case> cases = {
        {"one refused, one without a version",
         {first, folderRow, refused},
         2,
         2,
         1,
         {"delete-bucket/refused.txt: " + text},
         "Permanently deleted 1 version from search results",
         "3 selected, 1 failed"},
        {"every call fails",
         {refused, last},
         1,
         2,
         0,
         {"delete-bucket/refused.txt: " + text, "delete-bucket/last.txt: " + text},
         "Permanently deleted 0 versions from search results",
         "2 selected, 2 failed"},
    };
    int calls = 0;
    for (const auto& c : cases) {
        // With failAt 2, a zero-length delay fault takes the first call and the refusal takes the
        // second. Otherwise the refusal is injected with a count of 2, so both calls in the case
        // fail.
        if (c.failAt == 2) {
            world.emulator.injectFault("b2_delete_file_version", emulatorDelay(0));
            world.emulator.injectFault("b2_delete_file_version", refusal());
        } else {
            world.emulator.injectFault("b2_delete_file_version", refusal(), 2);
        }
        ASSERT_TRUE(world.runToEnd(false, c.hits)) << c.what;
        // calls accumulates across cases because before was read once, ahead of the first case.
        calls += c.calls;
        EXPECT_EQ(world.emulator.requestCount("b2_delete_file_version") - before, calls) << c.what;
        EXPECT_EQ(world.runner.phase(), SearchActionRunner::Phase::finished) << c.what;
        EXPECT_EQ(world.runner.done(), c.done) << c.what;
        EXPECT_EQ(world.runner.total(), int(c.hits.size())) << c.what;
        EXPECT_EQ(world.runner.failures(), c.failures) << c.what;
        EXPECT_FALSE(world.runner.completedIDs().contains(folderRow.id())) << c.what;
        // Any failure turns the run's summary line into a warning.
        EXPECT_EQ(world.lines().back().level, nuvelo::B2LogLevel::warning) << c.what;
        EXPECT_EQ(world.lines().back().message, c.message) << c.what;
        EXPECT_EQ(world.lines().back().detail, c.detail) << c.what;
    }
    // Only first.txt was deleted; refused.txt and last.txt kept their uploads through both cases.
    EXPECT_EQ(world.versionsOf(b.second), (std::vector<std::string>{"last.txt:upload", "refused.txt:upload"}));
}

TEST(SearchActions, EmptyAndSecondStartsChangeNothing)
{
    ActionWorld world;
    const auto b = world.bucket("ignored-starts");
    const SearchHit a = world.put(b, "a.txt");
    const SearchHit other = world.put(b, "b.txt");
    // After a finished run, starting with no hits leaves the previous phase and counts untouched.
    ASSERT_TRUE(world.runToEnd(false, {a}));
    world.runner.start(true, {}, world.session);
    EXPECT_EQ(world.runner.phase(), SearchActionRunner::Phase::finished);
    EXPECT_EQ(world.runner.done(), 1);

    // The 200 ms delay keeps the hide in flight, so the second start below lands while the runner
    // is working.
    world.emulator.injectFault("b2_hide_file", emulatorDelay(200));
    world.runner.start(true, {other}, world.session);
    world.runner.start(false, {other}, world.session); // ignored: the hide goes on
    ASSERT_TRUE(eventuallyTrue([&] { return !world.runner.isWorking(); }));
    EXPECT_EQ(world.lines().back().message, "Hid 1 file from search results");
    // The delete start was dropped, so b.txt holds a hide marker over its upload instead of being
    // gone.
    EXPECT_EQ(world.versionsOf(b.second), (std::vector<std::string>{"b.txt:hide", "b.txt:upload"}));
}

TEST(SearchActions, StopShowsAtOnceAndTheCallInFlightStillCounts)
{
    ActionWorld world;
    const auto b = world.bucket("stop-bucket");
    const SearchHit a = world.put(b, "a.txt");
    const SearchHit c = world.put(b, "c.txt");
    // Holding the first deletion for 300 ms lets stop arrive while that deletion is in flight.
    world.emulator.injectFault("b2_delete_file_version", emulatorDelay(300));
    const int before = world.emulator.requestCount("b2_delete_file_version");
    world.runner.start(false, {a, c}, world.session);
    ASSERT_TRUE(eventuallyTrue([&] { return world.emulator.requestCount("b2_delete_file_version") > before; }));
    // The phase becomes stopped at once, before the in-flight answer returns; the log line is
    // written only after it does.
    world.runner.stop();
    EXPECT_EQ(world.runner.phase(), SearchActionRunner::Phase::stopped);
    ASSERT_TRUE(eventuallyTrue([&] { return !world.lines().empty(); }));

    EXPECT_EQ(world.runner.phase(), SearchActionRunner::Phase::stopped);
    // The in-flight deletion completed and counts as done. c.txt never got a call, as the request
    // count of 1 shows, and currentName is cleared.
    EXPECT_EQ(world.runner.done(), 1);
    EXPECT_EQ(world.runner.completedIDs(), idsOf({a}));
    EXPECT_EQ(world.emulator.requestCount("b2_delete_file_version") - before, 1);
    EXPECT_EQ(world.lines().back().message, "Stopped after 1 version from search results");
    EXPECT_EQ(world.lines().back().detail, "2 selected");
    EXPECT_EQ(world.runner.currentName(), std::nullopt);
}

TEST(SearchActions, AStoppedRunsLateAnswerNeverReachesTheNextRun)
{
    ActionWorld world;
    const auto b = world.bucket("restart-bucket");
    const SearchHit slow = world.put(b, "slow.txt");
    const SearchHit next = world.put(b, "next.txt");
    // The stopped run's answer is held less long than the new run's, so it arrives first and must be dropped.
    world.emulator.injectFault("b2_hide_file", emulatorDelay(300));
    world.emulator.injectFault("b2_hide_file", emulatorDelay(900));
    const int before = world.emulator.requestCount("b2_hide_file");
    // slow gets the 300 ms fault, and next, started after stop, gets the 900 ms one.
    world.runner.start(true, {slow}, world.session);
    ASSERT_TRUE(eventuallyTrue([&] { return world.emulator.requestCount("b2_hide_file") > before; }));
    world.runner.stop();
    world.runner.start(true, {next}, world.session);
    // A new start is accepted once the previous run is stopped, even while that run's call is
    // still out.
    EXPECT_TRUE(world.runner.isWorking());
    EXPECT_TRUE(world.lines().empty()); // the stopped run has no answer yet, so nothing to say

    // Both lines arrive, the stopped run's first, because its answer comes back sooner.
    ASSERT_TRUE(eventuallyTrue([&] { return world.lines().size() == 2; }));
    // The stopped run's line counts the hide B2 carried out, with its own counts.
    EXPECT_EQ(world.lines()[0].message, "Stopped after 1 file from search results");
    EXPECT_EQ(world.lines()[0].detail, "1 selected");
    // Phase and counters describe only the second run. Had the late hide leaked in, done would be
    // 2 and completedIDs would hold slow.
    EXPECT_EQ(world.runner.phase(), SearchActionRunner::Phase::finished);
    EXPECT_EQ(world.runner.done(), 1);
    EXPECT_EQ(world.runner.total(), 1);
    EXPECT_EQ(world.runner.completedIDs(), idsOf({next}));
    EXPECT_EQ(world.lines()[1].message, "Hid 1 file from search results");
    EXPECT_EQ(world.versionsOf(b.second),
              (std::vector<std::string>{"next.txt:hide", "next.txt:upload", "slow.txt:hide", "slow.txt:upload"}));
}

TEST(SearchActions, AStoppedDeletionReplacedByAHideCountsTheVersionB2Deleted)
{
    ActionWorld world;
    const auto b = world.bucket("replaced-bucket");
    const SearchHit d1 = world.put(b, "d1.txt");
    const SearchHit d2 = world.put(b, "d2.txt");
    const SearchHit d3 = world.put(b, "d3.txt");
    const SearchHit other = world.put(b, "other.txt");
    // Only the first deletion is delayed. stop and the new hide start while it is still out, so d2
    // and d3 are never requested, as the count of 1 confirms.
    world.emulator.injectFault("b2_delete_file_version", emulatorDelay(800));
    const int before = world.emulator.requestCount("b2_delete_file_version");
    world.runner.start(false, {d1, d2, d3}, world.session);
    ASSERT_TRUE(eventuallyTrue([&] { return world.emulator.requestCount("b2_delete_file_version") > before; }));
    world.runner.stop();
    world.runner.start(true, {other}, world.session);

    ASSERT_TRUE(eventuallyTrue([&] { return world.lines().size() == 2; }));
    EXPECT_EQ(world.emulator.requestCount("b2_delete_file_version") - before, 1);
    EXPECT_EQ(world.versionsOf(b.second), (std::vector<std::string>{"d2.txt:upload", "d3.txt:upload", "other.txt:hide",
                                                                     "other.txt:upload"}));
    QStringList said;
    for (const LogEntry& line : world.lines())
        said << line.message + QStringLiteral(" | ") + line.detail.value_or(QString());
    // Sorting makes the comparison independent of which run logs its line first.
    said.sort();
    EXPECT_EQ(said, (QStringList{"Hid 1 file from search results | 1 selected",
                                 "Stopped after 1 version from search results | 3 selected"}));
    // The late deletion is the stopped run's alone: the hide's run shows only its own work.
    EXPECT_EQ(world.runner.done(), 1);
    EXPECT_EQ(world.runner.completedIDs(), idsOf({other}));
}
