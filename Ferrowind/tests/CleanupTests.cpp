/*
 * Tests the bucket clean-up against an in-process B2 emulator: CleanupRunner deleting old
 * versions, hidden files and unfinished large uploads, CleanupStore handing out one runner per
 * bucket ID, and CleanupSheet turning a shown census into a plan and a start. CleanupWorld seeds
 * one fixed bucket with every kind of candidate. ShownWorld steps the emulator clock before each
 * write, so writes made after the census are told apart from those it saw, and it logs into a real
 * ActivityLog. Each test takes a census, starts a run directly or through the sheet, waits for the
 * runner to leave the working phase, then checks phases, counters, the versions left and the log
 * lines. Injected faults either fail a call or delay it, holding a delete in flight so stop and
 * restart can be timed against it.
 */
#include "ActivityLog.h"
#include "Cleanup.h"
#include "CleanupSheet.h"
#include "Counted.h"
#include "Settings.h"

#include "support/EmulatorSession.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using Phase = CleanupRunner::Phase;

// One account with a bucket holding every kind of clean-up candidate:
//   a  - three uploads (two superseded)
//   b  - two uploads under a hide marker (hidden)
//   c  - only a hide marker
//   big, sending - unfinished large files; "sending" is one this application is uploading
struct CleanupWorld {
    // Members are initialized in declaration order, so the emulator must stay first: master,
    // bucketID and session are each built from the ones above them.
    b2emu::Emulator emulator;
    b2emu::Credentials master = emulator.createAccount();
    std::string bucketID = emulator.createBucket(master.accountID, "photos");
    std::shared_ptr<B2Session> session = emulatorSession(emulator, master);
    nuvelo::B2Bucket bucket;
    // File ID of the "sending" upload; the first test reports it as in flight, so the runner must
    // leave it although it is unfinished.
    std::string sendingID;

    CleanupWorld()
    {
        // Each putFile adds a version under the same name, and listings put the newest first. For
        // a, the sizes list as 3, 2, 1, so the two older versions (1 + 2 = 3 bytes) are the
        // superseded candidates.
        emulator.putFile(bucketID, "a", "1");
        emulator.putFile(bucketID, "a", "22");
        emulator.putFile(bucketID, "a", "333");
        emulator.putFile(bucketID, "b", "4444");
        emulator.putFile(bucketID, "b", "55555");
        auto& client = *session->client();
        // The marker on b puts both of b's uploads under a hide, which makes them the hidden
        // candidates.
        client.hideFile(bucketID, "b");
        emulator.putFile(bucketID, "c", "x");
        client.hideFile(bucketID, "c");
        // "big" is started and never finished, and nothing claims it, so it is the abandoned
        // upload a run may cancel; it has no parts, so it frees 0 bytes.
        client.startLargeFile(bucketID, "big", "b2/x-auto", {});
        sendingID = *client.startLargeFile(bucketID, "sending", "b2/x-auto", {}).fileID;
        bucket.bucketID = bucketID;
        bucket.bucketName = "photos";
    }

    // Every version left, as "name:action:size", in listing order.
    std::vector<std::string> remaining()
    {
        std::vector<std::string> out;
        // One page of up to 1000 versions holds every version these fixtures create, so no further
        // pages are requested.
        auto page = session->client()->listFileVersions(bucketID, std::nullopt, std::nullopt, 1000);
        for (const auto& v : page.files)
            out.push_back(v.fileName + ":" + v.action.rawValue + ":" + std::to_string(v.contentLength));
        return out;
    }
    StorageAudit census() { return takeBucketCensus(*session->client(), bucketID, {}, {}); }
    std::vector<std::string> unfinishedNames()
    {
        std::vector<std::string> out;
        for (const auto& f : session->client()->unfinishedLargeFiles(bucketID, std::nullopt).collect())
            out.push_back(f.fileName);
        return out;
    }
};

b2emu::Emulator::Fault fault(int status, std::string code, std::string message)
{
    b2emu::Emulator::Fault f;
    f.status = status;
    f.code = std::move(code);
    f.message = std::move(message);
    return f;
}

b2emu::Emulator::Fault delay(int ms)
{
    b2emu::Emulator::Fault f;
    f.status = 0;
    f.delayMs = ms;
    return f;
}

// Polls until the phase is anything but working; idle, finished, stopped and failed all count as
// ended. It returns false if eventuallyTrue gives up, which the callers assert on.
bool waitForEnd(const CleanupRunner& runner)
{
    return eventuallyTrue([&] { return runner.phase() != Phase::working; });
}

} // namespace

TEST(CleanupRunner, RemovesOldVersionsAndAbandonedUploadsButNeverCurrentFilesMarkersOrUploadsInFlight)
{
    CleanupWorld world;
    CleanupStore store;
    // The store asks this callback which file IDs are uploading; returning sending's ID is what
    // keeps that upload out of the unfinished deletions.
    store.setInFlightFileIDs([&] { return QSet<QString>{QString::fromStdString(world.sendingID)}; });
    // No runner was ever made for this ID, and existingRunner only looks one up, unlike runner(),
    // which creates one on first use.
    EXPECT_FALSE(store.isWorking("photos-id"));
    EXPECT_EQ(store.existingRunner("photos-id"), nullptr);

    CleanupRunner* runner = store.runner(QString::fromStdString(world.bucketID));
    // A second call with the same bucket ID hands back the same runner, not a new one.
    EXPECT_EQ(store.runner(QString::fromStdString(world.bucketID)), runner);
    // The census is taken once and reused by both starts below, so the second run is judged
    // against the first run's count.
    const StorageAudit shown = world.census();
    runner->start({CleanupGroup::superseded, CleanupGroup::unfinished}, shown, world.bucket, world.session);
    EXPECT_TRUE(store.isWorking(QString::fromStdString(world.bucketID)));
    ASSERT_TRUE(waitForEnd(*runner));

    EXPECT_EQ(runner->phase(), Phase::finished);
    // Freed bytes: a's old versions hold 1 and 2 bytes and "big" holds none, so 1 + 2 + 0 = 3.
    EXPECT_EQ(runner->deleted(), 3); // a's two older versions and "big"
    EXPECT_EQ(runner->freedBytes(), 3);
    EXPECT_TRUE(runner->failures().isEmpty());
    EXPECT_EQ(runner->currentName(), std::nullopt);
    EXPECT_EQ(world.remaining(), (std::vector<std::string>{"a:upload:3", "b:hide:0", "b:upload:5", "b:upload:4",
                                                           "c:hide:0", "c:upload:1", "sending:start:0"}));
    EXPECT_EQ(world.unfinishedNames(), std::vector<std::string>{"sending"});

    // Hidden files next: every version under a marker goes, the markers stay.
    runner->start({CleanupGroup::hidden, CleanupGroup::hideMarker}, shown, world.bucket, world.session);
    // The same runner is started again after it finished; its counters start from zero, so deleted
    // counts only this run's 3, not 6.
    ASSERT_TRUE(waitForEnd(*runner));
    EXPECT_EQ(runner->phase(), Phase::finished);
    EXPECT_EQ(runner->deleted(), 2 + 1); // b's two uploads and c's
    EXPECT_EQ(world.remaining(), (std::vector<std::string>{"a:upload:3", "b:hide:0", "c:hide:0", "sending:start:0"}));
}

TEST(CleanupRunner, AFailedDeletionIsListedAndTheRunGoesOnWhileAFailedListingEndsIt)
{
    CleanupWorld world;
    CleanupRunner runner;
    const StorageAudit shown = world.census();
    // The counts below show this fault failing one delete: one of a's two old versions stays and
    // is listed, and the other is removed.
    world.emulator.injectFault("b2_delete_file_version", fault(400, "access_denied", "held by a legal hold"));
    runner.start({CleanupGroup::superseded}, shown, world.bucket, world.session);
    ASSERT_TRUE(waitForEnd(runner));
    EXPECT_EQ(runner.phase(), Phase::finished);
    EXPECT_EQ(runner.deleted(), 1);
    ASSERT_EQ(runner.failures().size(), 1);
    // Each failure reads "name: reason", here with the message from the injected fault.
    EXPECT_TRUE(runner.failures()[0].startsWith("a: ")) << runner.failures()[0].toStdString();
    EXPECT_TRUE(runner.failures()[0].contains("held by a legal hold")) << runner.failures()[0].toStdString();

    // A failed listing ends the whole run, unlike a failed delete.
    world.emulator.injectFault("b2_list_file_versions", fault(400, "bad_request", "listing refused"));
    runner.start({CleanupGroup::superseded}, shown, world.bucket, world.session);
    // start clears the counters and failures before the run itself ends, which is why they read as
    // empty right after the call.
    EXPECT_EQ(runner.deleted(), 0); // cleared by the new start
    EXPECT_TRUE(runner.failures().isEmpty());
    ASSERT_TRUE(waitForEnd(runner));
    // The phase is failed rather than finished, and failureMessage carries the service's message.
    EXPECT_EQ(runner.phase(), Phase::failed);
    EXPECT_TRUE(runner.failureMessage().contains("listing refused")) << runner.failureMessage().toStdString();
}

TEST(CleanupRunner, StopShowsAtOnceAndALateAnswerNeverTouchesTheNextRun)
{
    CleanupWorld world;
    CleanupRunner runner;
    const StorageAudit shown = world.census();
    // An empty set of groups does not start anything, so the phase stays idle instead of going to
    // working.
    runner.start({}, shown, world.bucket, world.session); // empty plan: nothing happens
    EXPECT_EQ(runner.phase(), Phase::idle);

    // A second, empty bucket on the same account, for a run that cannot meet the first one's
    // files.
    nuvelo::B2Bucket empty;
    empty.bucketID = world.emulator.createBucket(world.master.accountID, "nothing-here");
    // Slows each delete so one is still under way when stop is called.
    world.emulator.injectFault("b2_delete_file_version", delay(400));
    runner.start({CleanupGroup::superseded}, shown, world.bucket, world.session);
    // currentName has a value once a delete is under way.
    ASSERT_TRUE(eventuallyTrue([&] { return runner.currentName().has_value(); }));
    runner.start({CleanupGroup::hidden}, shown, world.bucket, world.session); // ignored while working
    // stop takes effect at once: the phase is stopped and the current name cleared without waiting
    // for the delayed delete.
    runner.stop();
    EXPECT_EQ(runner.phase(), Phase::stopped);
    EXPECT_EQ(runner.currentName(), std::nullopt);

    // A new run on an empty bucket starts at once; the stopped run's end must not rewrite it.
    StorageAudit emptyShown;
    emptyShown.byGroup[CleanupGroup::superseded] = {1, 1}; // what a sheet showed earlier: the bucket is empty now
    // Started on the same runner while the stopped run's delete may still be pending; that late
    // answer must not change this run's phase or counters.
    runner.start({CleanupGroup::superseded, CleanupGroup::unfinished}, emptyShown, empty, world.session);
    ASSERT_TRUE(waitForEnd(runner));
    // Waiting for the blocking pool to drain and then pumping events for a moment lets the stopped
    // run's late answer and queued signals arrive before the checks.
    blockingPool().waitForDone(10000);
    QTest::qWait(20);
    EXPECT_EQ(runner.phase(), Phase::finished);
    // The shown tally claimed one old version, but the empty bucket has nothing, so nothing is
    // deleted and 0 bytes are freed.
    EXPECT_EQ(runner.deleted(), 0);
    EXPECT_EQ(runner.freedBytes(), 0);
}

TEST(CleanupPlan, SelectionSummaryAndExplanations)
{
    // With one group, or none, the summary is the click hint rather than a count.
    EXPECT_EQ(CleanupPlan::selectionSummary(1, 1), "Click the group to include or leave it out.");
    EXPECT_EQ(CleanupPlan::selectionSummary(0, 0), "Click the group to include or leave it out.");
    EXPECT_EQ(CleanupPlan::selectionSummary(2, 3),
              "2 of 3 selected: old versions and unfinished uploads to start with, never hidden files.");
    EXPECT_TRUE(CleanupPlan::selectionSummary(1, 3).startsWith("1 of 3"));
    EXPECT_TRUE(CleanupPlan::selectionSummary(2, 2).startsWith("2 of 2"));
    // A default plan holds old versions and unfinished uploads but not hidden files.
    const CleanupPlan plan;
    EXPECT_FALSE(plan.includesHidden());
    EXPECT_EQ(plan.groups, (std::set<CleanupGroup>{CleanupGroup::superseded, CleanupGroup::unfinished}));
    EXPECT_TRUE(cleanupGroupExplanation(CleanupGroup::hidden).startsWith("Every version of a file that is hidden."));
}

namespace {

// A bucket on an emulator whose clock only moves when told, so "after the count was taken" is exact; the
// clean-up sheet is given the census the user would see, and started as a user would.
struct ShownWorld {
    b2emu::Emulator emulator;
    b2emu::Credentials master = emulator.createAccount();
    std::string bucketID = emulator.createBucket(master.accountID, "probe-bucket");
    std::shared_ptr<B2Session> session = emulatorSession(emulator, master);
    // Each world has its own temporary directory for the settings file, removed when the world
    // goes out of scope.
    QTemporaryDir dir;
    Settings settings{dir.filePath(QStringLiteral("settings.ini"))};
    ActivityLog log{settings, QString()};
    CleanupStore store;
    nuvelo::B2Bucket bucket;

    ShownWorld()
    {
        // Pins the emulator clock; after this it moves only through later().
        emulator.setClock(1'765'000'000'000);
        bucket.bucketID = bucketID;
        bucket.bucketName = "probe-bucket";
        // The store writes run outcomes to this log, which the tests read back through
        // log.entries().
        store.setLog(&log);
    }
    // Each write below calls this first, so no two writes share an instant and the census can tell
    // what came after it.
    void later() { emulator.advanceClock(1000); }
    void put(const std::string& name, std::string_view body)
    {
        later();
        emulator.putFile(bucketID, name, body);
    }
    std::string startUpload(const std::string& name)
    {
        later();
        return *session->client()->startLargeFile(bucketID, name, "b2/x-auto", {}).fileID;
    }
    StorageAudit census() { return takeBucketCensus(*session->client(), bucketID, {}, {}); }

    // Opens the sheet on `shown`, includes `toggled` as a click would, accepts and presses the start button.
    CleanupRunner* startFromSheet(const StorageAudit& shown, QString* title = nullptr,
                                  std::vector<CleanupGroup> toggled = {})
    {
        // The sheet lives only for this call; the runner it starts is held by the store and
        // outlives it.
        CleanupSheet sheet(bucket, session, shown, store);
        for (CleanupGroup group : toggled)
            sheet.toggle(group);
        // Both the accept box and the typed bucket name are set before the button's title is read
        // and the button is clicked.
        sheet.acceptBox()->setChecked(true);
        sheet.nameField()->setText(QString::fromStdString(bucket.bucketName));
        if (title)
            *title = sheet.startButton()->text();
        sheet.startButton()->click();
        // Null if the click started no run for this bucket; callers assert on it.
        return store.existingRunner(QString::fromStdString(bucketID));
    }

    std::vector<std::string> versions(const std::string& name)
    {
        std::vector<std::string> out;
        // The listing starts at name and may run on into later names, so only versions of name
        // itself are kept.
        for (const auto& v : session->client()->listFileVersions(bucketID, name, std::nullopt, 1000).files) {
            if (v.fileName == name)
                out.push_back(v.action.rawValue + ":" + std::to_string(v.contentLength));
        }
        return out;
    }
    std::vector<std::string> unfinishedNames()
    {
        std::vector<std::string> out;
        for (const auto& f : session->client()->unfinishedLargeFiles(bucketID, std::nullopt).collect())
            out.push_back(f.fileName);
        return out;
    }
};

} // namespace

// The sheet's default plan holds old versions and unfinished uploads even when the count shown had only one of
// them: the run must not act on the other, whatever it finds by then.
TEST(CleanupSheetRun, ARunRemovesOnlyGroupsTheSheetShowed)
{
    { // shown: one unfinished upload; meanwhile another client writes a new version of a.txt
        ShownWorld world;
        // At the census a.txt has one version and big.iso is unfinished, so only the unfinished
        // group has anything in it.
        world.put("a.txt", "old");
        world.startUpload("big.iso");
        const StorageAudit shown = world.census();
        // This makes "old" superseded only after the count, in a group the sheet never showed.
        world.put("a.txt", "newer");
        QString title;
        CleanupRunner* runner = world.startFromSheet(shown, &title);
        // 1 item and 0 bytes: only big.iso, which has no parts.
        EXPECT_EQ(title, "Delete 1 item (0 bytes)");
        ASSERT_TRUE(runner);
        ASSERT_TRUE(waitForEnd(*runner));
        EXPECT_EQ(runner->phase(), Phase::finished);
        EXPECT_EQ(runner->deleted(), 1);
        // Superseded was not shown, so the run itself never lists versions; the one listing is the
        // census.
        EXPECT_EQ(world.emulator.requestCount("b2_list_file_versions"), 1) << "only the census lists versions";
        // "old" (3 bytes) survives under the newer 5-byte version.
        EXPECT_EQ(world.versions("a.txt"), (std::vector<std::string>{"upload:5", "upload:3"}));
        EXPECT_TRUE(world.unfinishedNames().empty());
    }
    { // shown: one old version; meanwhile another program starts a large upload
        ShownWorld world;
        world.put("a.txt", "old");
        world.put("a.txt", "newer");
        const StorageAudit shown = world.census();
        // Started after the count, in the unfinished group, which this census showed empty.
        world.startUpload("huge.iso");
        QString title;
        CleanupRunner* runner = world.startFromSheet(shown, &title);
        // 3 bytes is the "old" version, the only candidate the count saw.
        EXPECT_EQ(title, "Delete 1 item (3 bytes)");
        ASSERT_TRUE(runner);
        ASSERT_TRUE(waitForEnd(*runner));
        EXPECT_EQ(runner->phase(), Phase::finished);
        EXPECT_EQ(runner->deleted(), 1);
        EXPECT_EQ(world.versions("a.txt"), (std::vector<std::string>{"upload:5"}));
        EXPECT_EQ(world.unfinishedNames(), std::vector<std::string>{"huge.iso"});
        // The run sends no cancel at all, so huge.iso stays unfinished.
        EXPECT_EQ(world.emulator.requestCount("b2_cancel_large_file"), 0);
    }
}

// Within the groups shown, what became a candidate after the count is left alone, and the run says so.
TEST(CleanupSheetRun, WhatTheRunFindsAfreshIsLeftAloneAndSaidSo)
{
    ShownWorld world;
    world.put("a.txt", "1");
    world.put("a.txt", "22");
    world.put("b.txt", "333");
    world.put("c.txt", "4444");
    // d's 6-byte version is hidden before the count, so with hidden included the title is 1 (a) +
    // 6 (d) + 0 (big.iso) = 7 bytes.
    world.put("d.txt", "666666");
    world.later();
    world.session->client()->hideFile(world.bucketID, "d.txt");
    world.startUpload("big.iso");
    const StorageAudit shown = world.census();
    world.put("b.txt", "55555"); // b's first version is old only from now
    world.later();
    world.session->client()->hideFile(world.bucketID, "c.txt"); // c is hidden only from now
    // A third candidate that appears only after the count.
    world.startUpload("late.iso");

    QString title;
    CleanupRunner* runner = world.startFromSheet(shown, &title, {CleanupGroup::hidden});
    EXPECT_EQ(title, "Delete 3 items (7 bytes)"); // a's old version, d's hidden one and big.iso
    ASSERT_TRUE(runner);
    ASSERT_TRUE(waitForEnd(*runner));
    EXPECT_EQ(runner->phase(), Phase::finished);
    EXPECT_EQ(runner->deleted(), 3);
    EXPECT_EQ(runner->leftAlone(), 3); // b's old version, c's hidden one and late.iso
    EXPECT_EQ(world.versions("a.txt"), (std::vector<std::string>{"upload:2"}));
    EXPECT_EQ(world.versions("b.txt"), (std::vector<std::string>{"upload:5", "upload:3"}));
    EXPECT_EQ(world.versions("c.txt"), (std::vector<std::string>{"hide:0", "upload:4"}));
    EXPECT_EQ(world.versions("d.txt"), (std::vector<std::string>{"hide:0"}));
    EXPECT_EQ(world.unfinishedNames(), std::vector<std::string>{"late.iso"});
    // The left-alone number reaches the log in exactly one entry.
    const auto& entries = world.log.entries();
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [](const LogEntry& e) { return e.message == "probe-bucket: the clean-up left 3 items alone"; }),
              1);
}

// Whatever the plan holds, the runner is handed only groups that had a row on the sheet and were left included.
TEST(CleanupSheetRun, TheRunnerNeverReceivesAGroupTheSheetDidNotShow)
{
    using G = CleanupGroup;
    struct Case {
        const char* what;
        std::map<CleanupGroup, StorageAudit::GroupTally> shown;
        std::vector<CleanupGroup> toggled;
        std::set<CleanupGroup> expected;
    };
    // Each case gives the tallies a sheet would show, the groups clicked, and the groups the
    // runner must receive; a shown row with a count of 0, like unfinished in the second case, is
    // not passed on.
    const std::vector<Case> cases = {
        {"only unfinished shown", {{G::unfinished, {1, 0}}}, {}, {G::unfinished}},
        {"only old versions shown", {{G::superseded, {1, 3}}, {G::unfinished, {0, 0}}}, {}, {G::superseded}},
        {"hidden shown, left out", {{G::superseded, {1, 3}}, {G::hidden, {2, 4}}}, {}, {G::superseded}},
        {"hidden shown, included; unfinished not shown",
         {{G::hidden, {2, 4}}, {G::hideMarker, {1, 0}}},
         {G::hidden},
         {G::hidden}},
    };
    for (const Case& c : cases) {
        ShownWorld world;
        StorageAudit shown;
        shown.byGroup = c.shown;
        // Keeps abandonedCount in step with the unfinished tally, as a census would.
        for (const auto& [group, tally] : c.shown) {
            if (group == G::unfinished)
                shown.abandonedCount += tally.count;
        }
        CleanupSheet sheet(world.bucket, world.session, shown, world.store);
        for (CleanupGroup group : c.toggled)
            sheet.toggle(group);
        sheet.acceptBox()->setChecked(true);
        sheet.nameField()->setText("probe-bucket");
        sheet.startButton()->click();
        CleanupRunner* runner = world.store.existingRunner(QString::fromStdString(world.bucketID));
        ASSERT_TRUE(runner) << c.what;
        EXPECT_EQ(runner->groups(), c.expected) << c.what;
        ASSERT_TRUE(waitForEnd(*runner)) << c.what;
        // The run lists versions only when old versions or hidden files are in its groups, and
        // lists unfinished uploads only for the unfinished group, as the last two checks require.
        const bool versionsListed = world.emulator.requestCount("b2_list_file_versions") > 0;
        const bool uploadsListed = world.emulator.requestCount("b2_list_unfinished_large_files") > 0;
        EXPECT_EQ(versionsListed, c.expected.contains(G::superseded) || c.expected.contains(G::hidden)) << c.what;
        EXPECT_EQ(uploadsListed, c.expected.contains(G::unfinished)) << c.what;
    }
}

// Stop is seen before the next item: the delete in flight completes at B2 and is counted.
TEST(CleanupRunner, StopLetsTheDeleteInFlightFinishAndCountsIt)
{
    CleanupWorld world;
    CleanupStore store;
    CleanupRunner* runner = store.runner(QString::fromStdString(world.bucketID));
    const StorageAudit shown = world.census();
    // Holds each delete long enough for stop to land while the first one is in flight.
    world.emulator.injectFault("b2_delete_file_version", delay(400));
    runner->start({CleanupGroup::superseded}, shown, world.bucket, world.session);
    ASSERT_TRUE(eventuallyTrue([&] { return runner->currentName().has_value(); }));
    runner->stop();
    EXPECT_EQ(runner->phase(), Phase::stopped);
    // The in-flight delete succeeds after stop and is still counted; up to 5000 is passed to
    // eventuallyTrue for that late answer.
    ASSERT_TRUE(eventuallyTrue([&] { return runner->deleted() == 1; }, 5000)) << "the delete in flight is counted";
    blockingPool().waitForDone(10000);
    QTest::qWait(20);
    EXPECT_EQ(runner->deleted(), 1);
    // 2 bytes is a's "22" version, the newest of a's two old versions, which the run reaches
    // first.
    EXPECT_EQ(runner->freedBytes(), 2);
    // The late answer adds to the counts but does not move the phase back from stopped.
    EXPECT_EQ(runner->phase(), Phase::stopped);
    EXPECT_TRUE(runner->failures().isEmpty());
    // a's newest old version went, and nothing after it.
    EXPECT_EQ(world.remaining(), (std::vector<std::string>{"a:upload:3", "a:upload:1", "b:hide:0", "b:upload:5",
                                                           "b:upload:4", "big:start:0", "c:hide:0", "c:upload:1",
                                                           "sending:start:0"}));
}

// The sheet is built once: a click on a group changes its row in place.
TEST(CleanupSheetRun, AClickChangesTheGroupRowInPlace)
{
    ShownWorld world;
    StorageAudit shown;
    shown.byGroup[CleanupGroup::superseded] = {2, 20};
    shown.byGroup[CleanupGroup::hidden] = {1, 10};
    CleanupSheet sheet(world.bucket, world.session, shown, world.store);
    // QPointer goes null if its widget is deleted, so the checks after the click show whether the
    // row and mark were replaced or changed in place.
    QPointer<QFrame> hidden = sheet.findChild<QFrame*>("hidden");
    ASSERT_TRUE(hidden);
    QPointer<QLabel> mark = hidden->findChild<QLabel*>("includedMark");
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->toolTip(), "Left out. Click to include.");
    QTest::mouseClick(hidden, Qt::LeftButton);
    QCoreApplication::processEvents();
    // Runs pending deleteLater calls, so a row scheduled for deletion would be gone before the
    // pointers are checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(hidden) << "the row was rebuilt";
    ASSERT_TRUE(mark) << "the mark was rebuilt";
    EXPECT_EQ(sheet.findChild<QFrame*>("hidden"), hidden.data());
    EXPECT_EQ(mark->toolTip(), "Included. Click to leave out.");
    // Including hidden makes both shown groups selected, and the body text says so.
    EXPECT_TRUE(sheet.bodyText().startsWith("2 of 2 selected"));
}

// A clean-up of many versions reports to its views at most about ten times a second, the last numbers last.
TEST(CleanupRunner, ProgressReachesObserversAtMostTenTimesASecond)
{
    ShownWorld world;
    // 150 files with two versions each give 150 old versions, enough deletes for progress to be
    // throttled.
    for (int i = 0; i < 150; ++i) {
        world.emulator.putFile(world.bucketID, "f" + std::to_string(i), "old");
        world.emulator.putFile(world.bucketID, "f" + std::to_string(i), "new");
    }
    world.later();
    const StorageAudit shown = world.census();
    CleanupRunner* runner = world.store.runner(QString::fromStdString(world.bucketID));
    // Counts every changed signal the runner emits during the run.
    QSignalSpy changes(runner, &CleanupRunner::changed);
    QElapsedTimer clock;
    clock.start();
    runner->start({CleanupGroup::superseded}, shown, world.bucket, world.session);
    ASSERT_TRUE(waitForEnd(*runner));
    // Elapsed time bounds the signals: if progressIntervalMs were 100 and the run took 1000 ms, at
    // most 3 + 10 + 1 = 14 changes would be allowed.
    const qint64 elapsed = clock.elapsed();
    EXPECT_EQ(runner->deleted(), 150);
    // The start, the end, and one a tenth of a second in between (plus the first of a quiet spell).
    EXPECT_LE(changes.count(), 3 + elapsed / CleanupRunner::progressIntervalMs + 1)
        << changes.count() << " changes in " << elapsed << " ms";
}

namespace {

// Keeps only "bucket" entries, in log order, which is where run outcomes are written.
std::vector<std::string> bucketMessages(const ActivityLog& log)
{
    std::vector<std::string> out;
    for (const LogEntry& e : log.entries()) {
        if (e.category == "bucket")
            out.push_back(e.message.toStdString());
    }
    return out;
}

} // namespace

// Another client acts between the count and the run. A version goes only when the count placed its file ID in a
// group the user left included and the fresh listing still puts it there; the rest is left alone and said so.
TEST(CleanupSheetRun, WhatChangedSinceTheCountIsLeftAloneVersionByVersion)
{
    using Seed = std::function<void(ShownWorld&, std::map<std::string, std::string>& ids)>;
    using Meddle = std::function<void(nuvelo::B2Client& other, const ShownWorld&,
                                      const std::map<std::string, std::string>& ids)>;
    // Each case seeds the bucket, takes the census, lets a second client meddle, then checks the
    // title, the versions per name, and the deleted and left-alone counts.
    struct Case {
        const char* what;
        Seed seed;
        Meddle meddle;
        std::vector<CleanupGroup> toggled;
        QString title;
        std::map<std::string, std::vector<std::string>> after;
        std::int64_t deleted;
        std::int64_t leftAlone;
    };
    const Seed oldAndNewA = [](ShownWorld& w, auto&) {
        w.put("a.txt", "1");
        w.put("a.txt", "22");
    };
    // The hide's file ID is kept so the meddling client can delete the marker, which unhides
    // c.txt; c's two uploads, 4 + 5 bytes, are hidden candidates at the count.
    const Seed oldBAndHiddenC = [](ShownWorld& w, auto& ids) {
        w.put("b.txt", "1");
        w.put("b.txt", "333");
        w.put("c.txt", "4444");
        w.put("c.txt", "55555");
        w.later();
        ids["c hide"] = *w.session->client()->hideFile(w.bucketID, "c.txt").fileID;
    };
    const Meddle unhideC = [](nuvelo::B2Client& other, const ShownWorld&, const auto& ids) {
        other.deleteFileVersion(ids.at("c hide"), "c.txt");
    };
    const std::vector<Case> cases = {
        {"a large upload started before the count finishes after it",
         [](ShownWorld& w, auto& ids) {
             w.put("a.txt", "1");
             w.put("a.txt", "333");
             // Started before the count, so the count shows it as unfinished; the meddling client
             // then finishes it under the same file ID.
             ids["large"] = w.startUpload("a.txt");
         },
         [](nuvelo::B2Client& other, const ShownWorld& w, const auto& ids) {
             nuvelo::B2LargeUploadOptions options;
             options.bucketID = w.bucketID;
             options.fileName = "a.txt";
             options.resumeFileID = ids.at("large");
             const std::string body(5'000'001, 'x'); // B2's smallest large file
             // Once finished, the upload is a current version, not unfinished, so it is left alone
             // and a's "1" is the only delete: 1 removed, 1 left alone.
             other.uploadLargeFile(std::string_view(body), options);
         },
         {},
         "Delete 2 items (1 byte)", // a's old version and the unfinished upload
         {{"a.txt", {"upload:5000001", "upload:3"}}},
         1,
         1},
        {"c.txt unhidden, hidden files left out", oldBAndHiddenC, unhideC, {}, "Delete 1 item (1 byte)",
         {{"b.txt", {"upload:3"}}, {"c.txt", {"upload:5", "upload:4"}}}, 1, 1},
        {"c.txt unhidden, hidden files included", oldBAndHiddenC, unhideC, {CleanupGroup::hidden},
         "Delete 3 items (10 bytes)", {{"b.txt", {"upload:3"}}, {"c.txt", {"upload:5", "upload:4"}}}, 1, 2},
        {"the current version deleted elsewhere",
         [](ShownWorld& w, auto& ids) {
             w.put("b.txt", "1");
             w.put("b.txt", "22");
             w.later();
             ids["b current"] = *w.session->client()->uploadFile("333", w.bucketID, "b.txt", "b2/x-auto", {}, {}).fileID;
         },
         [](nuvelo::B2Client& other, const ShownWorld&, const auto& ids) {
             // Deleting "333" makes "22" current, so the run removes "1" and leaves "22": 1
             // removed, 1 left alone.
             other.deleteFileVersion(ids.at("b current"), "b.txt");
         },
         {}, "Delete 2 items (3 bytes)", {{"b.txt", {"upload:2"}}}, 1, 1},
        {"an old version deleted elsewhere",
         [](ShownWorld& w, auto& ids) {
             w.later();
             ids["b oldest"] = *w.session->client()->uploadFile("1", w.bucketID, "b.txt", "b2/x-auto", {}, {}).fileID;
             w.put("b.txt", "22");
             w.put("b.txt", "333");
         },
         [](nuvelo::B2Client& other, const ShownWorld&, const auto& ids) {
             // The version the count saw as old is already gone; it is neither removed nor left
             // alone, so only "22" goes: 1 and 0.
             other.deleteFileVersion(ids.at("b oldest"), "b.txt");
         },
         {}, "Delete 2 items (3 bytes)", {{"b.txt", {"upload:3"}}}, 1, 0},
        {"a new upload", oldAndNewA,
         [](nuvelo::B2Client& other, const ShownWorld& w, const auto&) {
             // "22" becomes old only now, outside what the count showed, so it is left alone while
             // "1" goes.
             other.uploadFile("333", w.bucketID, "a.txt", "b2/x-auto", {}, {});
         },
         {}, "Delete 1 item (1 byte)", {{"a.txt", {"upload:3", "upload:2"}}}, 1, 1},
        {"a new hide, hidden files included",
         [](ShownWorld& w, auto& ids) {
             w.put("a.txt", "1");
             w.put("a.txt", "22");
             w.put("e.txt", "4444");
             w.later();
             // With hidden included, the count shows a's "1" as old (1 byte) and e's upload as
             // hidden (4 bytes), 5 in all.
             ids["e hide"] = *w.session->client()->hideFile(w.bucketID, "e.txt").fileID;
         },
         [](nuvelo::B2Client& other, const ShownWorld& w, const auto&) { other.hideFile(w.bucketID, "a.txt"); },
         {CleanupGroup::hidden}, "Delete 2 items (5 bytes)",
         {{"a.txt", {"hide:0", "upload:2", "upload:1"}}, {"e.txt", {"hide:0"}}}, 1, 2},
    };
    // With a's new hide, the listing puts a's "1" in the hidden group rather than old, so it is
    // left alone, as is "22"; only e's upload goes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ShownWorld world;
        std::map<std::string, std::string> ids;
        c.seed(world, ids);
        const StorageAudit shown = world.census();
        // Steps the clock so the meddling comes after the count.
        world.later();
        // A second session on the same account plays the other client.
        auto other = emulatorSession(world.emulator, world.master);
        c.meddle(*other->client(), world, ids);

        QString title;
        CleanupRunner* runner = world.startFromSheet(shown, &title, c.toggled);
        EXPECT_EQ(title, c.title);
        ASSERT_TRUE(runner);
        ASSERT_TRUE(waitForEnd(*runner));
        EXPECT_EQ(runner->phase(), Phase::finished);
        EXPECT_TRUE(runner->failures().isEmpty());
        for (const auto& [name, versions] : c.after)
            EXPECT_EQ(world.versions(name), versions) << name;
        EXPECT_EQ(runner->deleted(), c.deleted);
        EXPECT_EQ(runner->leftAlone(), c.leftAlone);
        // The log must hold exactly these lines in this order: the removed count, then a
        // left-alone line only when something was left alone.
        std::vector<std::string> said = {"probe-bucket: the clean-up removed " + counted(c.deleted, "item").toStdString()};
        if (c.leftAlone > 0)
            said.push_back("probe-bucket: the clean-up left " + counted(c.leftAlone, "item").toStdString() + " alone");
        EXPECT_EQ(bucketMessages(world.log), said);
    }
}

// A clean-up that cannot remove what it was asked to, or cannot list the bucket, says so in the activity log with
// the count and the first reason; what B2 holds is untouched.
TEST(CleanupRunner, ARunThatFailsOrIsRefusedSaysSoInTheActivityLog)
{
    using Level = nuvelo::B2LogLevel;
    // capabilities, when not empty, give the run a restricted key; legalHold and listingFails pick
    // how the run is refused; the remaining fields give the phase and log entry expected.
    struct Case {
        const char* what;
        std::vector<std::string> capabilities; // empty: the master key
        bool legalHold;
        bool listingFails;
        Phase phase;
        Level level;
        QString message;
        QString detailStart;
        QString detailHas;
    };
    const std::vector<Case> cases = {
        {"a legal hold on the old versions", {}, true, false, Phase::finished, Level::warning,
         "probe-bucket: the clean-up could not remove 2 items", "The first: a.txt: ", "Removed 0 items."},
        {"a key without deleteFiles", {"listBuckets", "listFiles", "readFiles", "writeFiles"}, false, false,
         Phase::finished, Level::warning, "probe-bucket: the clean-up could not remove 2 items", "The first: a.txt: ",
         "unauthorized"},
        {"a listing that fails", {}, false, true, Phase::failed, Level::error,
         "probe-bucket: the clean-up failed after removing 0 items", "", "listing refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ShownWorld world;
        auto& client = *world.session->client();
        // A fresh bucket replaces the fixture's; the bucket record keeps the name probe-bucket,
        // which is why the expected messages use that name.
        world.bucketID = client.createBucket("probe-locked", nuvelo::B2BucketType("allPrivate"), {}, {}, true).bucketID;
        world.bucket.bucketID = world.bucketID;
        std::vector<std::string> old;
        // Two old versions of 1 and 2 bytes; their IDs are kept for the legal holds below.
        for (const char* body : {"1", "22"}) {
            world.later();
            old.push_back(*client.uploadFile(body, world.bucketID, "a.txt", "b2/x-auto", {}, {}).fileID);
        }
        world.put("a.txt", "333");
        if (c.legalHold) {
            for (const std::string& id : old)
                client.updateLegalHold(id, "a.txt", true);
        }
        const StorageAudit shown = world.census();
        // The session is swapped only after the census, so the count uses the master key and the
        // run the restricted one.
        if (!c.capabilities.empty())
            world.session = emulatorSession(world.emulator, world.emulator.createKey(world.master.accountID,
                                                                                      c.capabilities));
        if (c.listingFails)
            world.emulator.injectFault("b2_list_file_versions", fault(400, "bad_request", "listing refused"));
        // The default plan includes old versions, the group both old versions fall in.
        CleanupRunner* runner = world.startFromSheet(shown);
        ASSERT_TRUE(runner);
        ASSERT_TRUE(waitForEnd(*runner));
        EXPECT_EQ(runner->phase(), c.phase);
        EXPECT_EQ(runner->deleted(), 0);
        // In every case all three versions remain.
        EXPECT_EQ(world.versions("a.txt"), (std::vector<std::string>{"upload:3", "upload:2", "upload:1"}));
        const auto& entries = world.log.entries();
        // Each refused or failed run writes exactly one entry, with the first failure in its
        // detail.
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].level, c.level);
        EXPECT_EQ(entries[0].category, "bucket");
        EXPECT_EQ(entries[0].message, c.message);
        const QString detail = entries[0].detail.value_or(QString());
        EXPECT_TRUE(detail.startsWith(c.detailStart)) << detail.toStdString();
        EXPECT_TRUE(detail.contains(c.detailHas)) << detail.toStdString();
    }
}

// A run stopped by the user, and followed at once by another, still says what it removed and what it left alone.
TEST(CleanupRunner, AStoppedRunLogsWhatItDidAndLeftAlone)
{
    ShownWorld world;
    world.put("a.txt", "1");
    world.put("a.txt", "22");
    world.put("b.txt", "4444");
    world.put("b.txt", "55555");
    const StorageAudit shown = world.census();
    world.put("a.txt", "333"); // a's "22" is old only from now: left alone, before b's old version is reached
    // Delays each delete so the run can be stopped while a.txt's "1" is being removed.
    world.emulator.injectFault("b2_delete_file_version", delay(300));
    CleanupRunner* runner = world.startFromSheet(shown);
    ASSERT_TRUE(runner);
    // Listings go newest first, so "22" is met and left alone before "1", the version under way
    // when stop is called.
    ASSERT_TRUE(eventuallyTrue([&] { return runner->currentName() == QStringLiteral("a.txt"); }));
    runner->stop();
    // Started again at once (on an empty bucket, so the runs do not meet): the stopped run's end must still be
    // told, in its own numbers.
    nuvelo::B2Bucket empty;
    empty.bucketName = "nothing-here";
    empty.bucketID = world.emulator.createBucket(world.master.accountID, empty.bucketName);
    StorageAudit nothing;
    nothing.byGroup[CleanupGroup::superseded] = {1, 1};
    // Restarted on the same runner while the stopped run's delete is still delayed; the stopped
    // run must still log in its own numbers.
    runner->start({CleanupGroup::superseded}, nothing, empty, world.session);
    ASSERT_TRUE(waitForEnd(*runner));
    // Waits until both runs have logged: the empty bucket's line and the stopped run's two.
    ASSERT_TRUE(eventuallyTrue([&] { return bucketMessages(world.log).size() >= 3; }));
    blockingPool().waitForDone(10000);
    QTest::qWait(20);
    // The two runs end in either order.
    auto said = bucketMessages(world.log);
    // Sorted because the two runs may log in either order.
    std::sort(said.begin(), said.end());
    EXPECT_EQ(said, (std::vector<std::string>{"nothing-here: the clean-up removed 0 items",
                                              "probe-bucket: the clean-up left 1 item alone",
                                              "probe-bucket: the clean-up was stopped after removing 1 item"}));
    EXPECT_EQ(world.versions("a.txt"), (std::vector<std::string>{"upload:3", "upload:2"}));
    // Stopped before b's old version was reached, so both of b's versions remain.
    EXPECT_EQ(world.versions("b.txt"), (std::vector<std::string>{"upload:5", "upload:4"}));
}
