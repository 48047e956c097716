/*
 * Tests ReplicationJobActions in two settings. FakeHub injects Services whose makeWalk hands out
 * FakeWalk objects seeded from a test-owned map of saved reports, records discarded repairs and
 * reads a clock the test sets. That setting covers progress lookup, check toggling, the cut-off a
 * walk starts with, canFinish and prompt resets, mostly as tables of cases. The emulator fixture
 * first has a ReplicationRunner set up a real migration between two accounts. It then runs finish,
 * remove, pause and resume through the hub and inspects buckets, stored jobs, stored reports and
 * keys.
 */
#include "ActivityLog.h"
#include "B2Session.h"
#include "KeyStore.h"
#include "ReplicationJobActions.h"
#include "ReplicationJobsView.h"
#include "ReplicationRunner.h"
#include "Settings.h"

#include "support/EmulatorSession.h"
#include "support/QtPrinters.h"
#include "support/ReplicationJobsTestSupport.h"

#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <memory>

namespace {

using nuvelo::B2Capability;

// Converts to QString so std::string ids can be compared with and stored in Qt-typed fields.
QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

// Every moment is built on one fixed month in UTC, so cut-off cases compare exact instants; utc(1,
// 23, 0) is the start time every entry's job record gets.
QDateTime utc(int day, int hour, int minute)
{
    return QDateTime(QDate(2026, 3, day), QTime(hour, minute), QTimeZone::utc());
}

// The rule always targets "dest" with the prefix "photos/". A job record is attached only when
// intent has a value, so passing std::nullopt models a rule whose record is gone. includeExisting
// goes to the rule's flag unchanged, with std::nullopt leaving it absent.
ReplicationEntry entry(const std::string& bucketID, const std::string& ruleName,
                       std::optional<ReplicationIntent> intent = ReplicationIntent::migrate,
                       std::optional<bool> includeExisting = std::nullopt)
{
    ReplicationEntry e;
    e.bucket.bucketID = bucketID;
    e.bucket.bucketName = "name-" + bucketID;
    e.rule.replicationRuleName = ruleName;
    e.rule.destinationBucketID = "dest";
    e.rule.fileNamePrefix = "photos/";
    e.rule.includeExistingFiles = includeExisting;
    if (intent) {
        ReplicationJob job;
        job.intent = *intent;
        job.sourceBucketID = q(bucketID);
        job.ruleName = q(ruleName);
        job.startedAt = utc(1, 23, 0);
        e.job = job;
    }
    return e;
}

// failed and currentFailedCount both get the same count, so a case about failures sees it in
// either field.
ReplicationProgressReport report(int pending, int notEvaluated, bool stopped = false, int failed = 0)
{
    ReplicationProgressReport r;
    r.pending = pending;
    r.notEvaluated = notEvaluated;
    r.wasStopped = stopped;
    r.failed = failed;
    r.currentFailedCount = failed;
    return r;
}

// A hub over fake walks, with the saved reports and the clock in the test's hands.
struct FakeHub {
    // Reports keyed by entry id; makeWalk seeds a new walk with the one for its id, standing in
    // for stored progress.
    QMap<QString, ReplicationProgressReport> saved;
    // Non-owning pointers to every walk makeWalk built; the unique_ptr itself goes to the hub, so
    // these stay usable only while the hub keeps the walk.
    QMap<QString, FakeWalk*> made;
    // Ids passed to discardRepair, in call order.
    QStringList forgotten;
    // Returned by services.now; tests change it before the action that reads it.
    QDateTime clock = utc(2, 12, 0);
    std::shared_ptr<ReplicationJobActions> hub;

    FakeHub()
    {
        ReplicationJobActions::Services services;
        // The lambdas capture this, so a FakeHub must stay where it was built; copying or moving
        // it would leave them pointing at the old object.
        services.makeWalk = [this](const QString& id) {
            auto walk = std::make_unique<FakeWalk>();
            if (saved.contains(id))
                walk->seeded = saved.value(id);
            made.insert(id, walk.get());
            return walk;
        };
        services.discardRepair = [this](const QString& id) { forgotten << id; };
        services.now = [this] { return clock; };
        hub = ReplicationJobActions::make(std::move(services));
    }
};

TEST(ReplicationJobActions, ProgressIsSeededWithTheSavedReportAndKeptPerJob)
{
    FakeHub f;
    const auto a = entry("b1", "r1");
    f.saved.insert(a.id(), report(3, 0));
    // The first progress call builds the walk through makeWalk, so the saved report shows up as
    // its report before anything runs. The later calls check that the same entry gets the same
    // walk and another rule gets its own. made ends at 2 because the repeated lookup of r2 builds
    // nothing new.
    ReplicationWalk* first = f.hub->progress(a);
    EXPECT_EQ(first->report(), report(3, 0));
    EXPECT_FALSE(first->isRunning());
    EXPECT_EQ(f.hub->progress(a), first);
    EXPECT_NE(f.hub->progress(entry("b1", "r2")), first);
    EXPECT_FALSE(f.hub->progress(entry("b1", "r2"))->report());
    EXPECT_EQ(f.made.size(), 2);
}

TEST(ReplicationJobActions, CheckTogglesAsATable)
{
    // One row: which walks run before, whether toggleCheckAll or toggleCheck on the first entry is
    // used, which run after, and the expected total starts and stops.
    struct Case {
        const char* name;
        std::vector<bool> runningBefore;
        bool all; // toggleCheckAll, else toggleCheck of the first
        std::vector<bool> runningAfter;
        int starts;
        int stops;
    };
    const Case cases[] = {
        {"one idle starts", {false}, false, {true}, 1, 0},
        {"one running stops", {true}, false, {false}, 0, 1},
        {"all: some idle starts only those", {true, false, false}, true, {true, true, true}, 2, 0},
        {"all: every one running stops all", {true, true, true}, true, {false, false, false}, 0, 3},
        {"all: none running starts all", {false, false}, true, {true, true}, 2, 0},
        {"all: empty list does nothing", {}, true, {}, 0, 0},
    };
    // A fresh FakeHub per case keeps start and stop counts from leaking between rows.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHub f;
        std::vector<ReplicationEntry> entries;
        // Entries share bucket "b" and differ by rule name, so their ids differ; each walk's
        // running flag is forced before the toggle.
        for (std::size_t i = 0; i < c.runningBefore.size(); ++i) {
            entries.push_back(entry("b", "r" + std::to_string(i)));
            static_cast<FakeWalk*>(f.hub->progress(entries.back()))->running = c.runningBefore[i];
        }
        if (c.all)
            f.hub->toggleCheckAll(entries, offlineSession());
        else
            f.hub->toggleCheck(entries.front(), offlineSession());
        // Starts and stops are summed over all walks. In "some idle starts only those", two of
        // three are idle, so starts is 2 and the running one gets no stop; stopping all happens
        // only when every walk was running.
        int starts = 0, stops = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            auto* walk = f.made.value(entries[i].id());
            EXPECT_EQ(walk->running, c.runningAfter[i]) << i;
            starts += walk->starts;
            stops += walk->stops;
        }
        EXPECT_EQ(starts, c.starts);
        EXPECT_EQ(stops, c.stops);
    }
}

TEST(ReplicationJobActions, WithoutASessionNothingStartsOrStops)
{
    FakeHub f;
    const auto a = entry("b", "r");
    // Only starts is checked: with a null session the idle walk must stay unstarted through both
    // toggles.
    auto* walk = static_cast<FakeWalk*>(f.hub->progress(a));
    f.hub->toggleCheck(a, nullptr);
    f.hub->toggleCheckAll({a}, nullptr);
    EXPECT_EQ(walk->starts, 0);
}

TEST(ReplicationJobActions, AWalkStartsOnTheRulesBucketAndPrefix)
{
    FakeHub f;
    const auto a = entry("b7", "r");
    // Toggling an idle entry starts its walk; the FakeWalk records the bucket and prefix it was
    // started on, which must come from the entry's bucket and rule.
    f.hub->toggleCheck(a, offlineSession());
    auto* walk = f.made.value(a.id());
    EXPECT_EQ(walk->bucketID, "b7");
    EXPECT_EQ(walk->startedPrefix, "photos/");
}

TEST(ReplicationJobActions, CutOffOnlyBeforeTheFirstSweepOfARuleCopyingExistingFiles)
{
    struct Case {
        const char* name;
        std::optional<ReplicationIntent> intent;
        std::optional<bool> includeExisting;
        QDateTime now;
        bool expectCutOff;
    };
    // Every job starts at 23:00 UTC on the 1st; its first sweep is 00:00 UTC on the 2nd.
    const Case cases[] = {
        {"23:30 the same day", ReplicationIntent::migrate, true, utc(1, 23, 30), true},
        {"00:30 the next day", ReplicationIntent::migrate, true, utc(2, 0, 30), false},
        {"a replication likewise", ReplicationIntent::replicate, true, utc(1, 23, 30), true},
        {"existing files not copied", ReplicationIntent::migrate, false, utc(1, 23, 30), false},
        {"flag absent", ReplicationIntent::migrate, std::nullopt, utc(1, 23, 30), false},
        {"no job record", std::nullopt, true, utc(1, 23, 30), false},
    };
    // The clock is set before the toggle because the hub reads services.now when it starts the
    // walk. A cut-off equal to the job's start (23:00 on the 1st) is expected only with a job
    // record, includeExistingFiles true and a moment before the first sweep. For example, 23:30 on
    // the 1st gets it, while 00:30 on the 2nd is past the sweep and gets none.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHub f;
        f.clock = c.now;
        const auto a = entry("b", "r", c.intent, c.includeExisting);
        f.hub->toggleCheck(a, offlineSession());
        auto* walk = f.made.value(a.id());
        // ASSERT rather than EXPECT, because the cut-off checks below read the walk a start should
        // have set.
        ASSERT_EQ(walk->starts, 1);
        if (c.expectCutOff)
            EXPECT_EQ(walk->cutOff, utc(1, 23, 0));
        else
            EXPECT_FALSE(walk->cutOff);

        // toggleCheckAll starts with the same cut-off.
        FakeHub g;
        // A second hub is needed: in f the walk already runs after toggleCheck, and toggleCheckAll
        // over walks that all run would stop them rather than start.
        g.clock = c.now;
        g.hub->toggleCheckAll({a}, offlineSession());
        EXPECT_EQ(g.made.value(a.id())->cutOff, walk->cutOff);
    }
}

TEST(ReplicationJobActions, CanFinishAsATable)
{
    struct Case {
        const char* name;
        std::optional<ReplicationIntent> intent;
        std::optional<ReplicationProgressReport> saved;
        bool working;
        bool expected;
    };
    // Only the first two rows expect true. They need a migration with a job record, a saved report
    // that was not stopped, nothing pending or not evaluated, and no action in flight; failed
    // counts do not matter.
    const Case cases[] = {
        {"migration, nothing left", ReplicationIntent::migrate, report(0, 0), false, true},
        {"failures do not block", ReplicationIntent::migrate, report(0, 0, false, 4), false, true},
        {"no report yet", ReplicationIntent::migrate, std::nullopt, false, false},
        {"stopped walk", ReplicationIntent::migrate, report(0, 0, true), false, false},
        {"pending", ReplicationIntent::migrate, report(1, 0), false, false},
        {"not evaluated", ReplicationIntent::migrate, report(0, 2), false, false},
        {"an action runs", ReplicationIntent::migrate, report(0, 0), true, false},
        {"a replication", ReplicationIntent::replicate, report(0, 0), false, false},
        {"no job record", std::nullopt, report(0, 0), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHub f;
        const auto a = entry("b", "r", c.intent);
        // With no saved report, makeWalk seeds nothing and the walk has no report.
        if (c.saved)
            f.saved.insert(a.id(), *c.saved);
        // setWorking(true) models another action in flight, which alone must block finishing.
        f.hub->setWorking(c.working);
        EXPECT_EQ(f.hub->canFinish(a), c.expected);
    }
}

TEST(ReplicationJobActions, ResetPromptsClearsErrorAndBothFlagsAndTellsOnlyOnChange)
{
    FakeHub f;
    // One counter for all three change signals, so the totals below add up their emissions.
    int told = 0;
    for (auto signal : {&ReplicationJobActions::actionErrorChanged, &ReplicationJobActions::confirmingFinishChanged,
                        &ReplicationJobActions::confirmingRemoveChanged})
        QObject::connect(f.hub.get(), signal, [&] { ++told; });
    // Each setter changes its value once and emits once. The repeated setConfirmingRemove(true)
    // changes nothing and emits nothing, so told is 3, not 4.
    f.hub->setActionError(QStringLiteral("boom"));
    f.hub->setConfirmingFinish(true);
    f.hub->setConfirmingRemove(true);
    f.hub->setConfirmingRemove(true);
    EXPECT_EQ(told, 3);
    // resetPrompts changes all three values, adding three emissions for 6. The second call finds
    // them already cleared, so told stays at 6.
    f.hub->resetPrompts();
    EXPECT_EQ(told, 6);
    EXPECT_FALSE(f.hub->actionError());
    EXPECT_FALSE(f.hub->confirmingFinish());
    EXPECT_FALSE(f.hub->confirmingRemove());
    f.hub->resetPrompts();
    EXPECT_EQ(told, 6);
}

// ---- against the emulator: two accounts, jobs set up by the runner ----

struct Account {
    // Credentials of the account's master key; each fixture account also gets a session on a
    // separate key holding every capability.
    b2emu::Credentials master;
    std::shared_ptr<B2Session> session;
    std::string bucketID;
    std::string bucketName;
};

class JobActionsOnEmulator : public ::testing::Test {
protected:
    // One emulator is shared by every test, so each fixture makes its own accounts and buckets.
    static b2emu::Emulator& emu() { return sharedEmulator(); }

    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // Settings live in a temporary directory, so stored jobs and reports start empty in each
        // test.
        settings = std::make_unique<Settings>(m_dir.filePath(QStringLiteral("settings.ini")));
        log = std::make_unique<ActivityLog>(*settings, QString());
        source = makeAccount("s");
        destination = makeAccount("d");

        ReplicationJobActions::Services services;
        services.settings = settings.get();
        services.log = log.get();
        // Every walk starts with a report of nothing pending or unevaluated, which is what lets a
        // finish go ahead.
        services.makeWalk = [](const QString&) {
            auto walk = std::make_unique<FakeWalk>();
            walk->seeded = report(0, 0);
            return walk;
        };
        // Records the capabilities asked for on each call. It answers with the destination's
        // session only for the destination account and while secondSessionFails is false;
        // otherwise it reports a noKeys failure.
        services.secondSession = [this](const QString& accountID, const CapabilitySet& needs, const QString&,
                                        ReplicationJobActions::SessionCallback done) {
            secondSessionNeeds.push_back(needs);
            if (secondSessionFails || accountID != destination.session->accountID())
                done(nullptr, std::make_exception_ptr(KeyStore::SecondSessionFailure::noKeys()));
            else
                done(destination.session, nullptr);
        };
        services.discardRepair = [this](const QString& id) { forgotten << id; };
        hub = ReplicationJobActions::make(std::move(services));
    }

    Account makeAccount(const char* tag)
    {
        // The counter is static, so bucket names stay distinct across every fixture made on the
        // shared emulator.
        static int counter = 0;
        Account account;
        account.master = emu().createAccount();
        account.session = emulatorSession(emu(), emu().createKey(account.master.accountID, allCapabilityNames()));
        account.bucketName = std::string("jobs-") + tag + "-" + std::to_string(++counter);
        account.bucketID = emu().createBucket(account.master.accountID, account.bucketName);
        return account;
    }

    // Sets up a migration from the source bucket to `to`'s bucket and returns its entry as the pane lists it.
    ReplicationEntry setUp(const Account& to)
    {
        // The runner sets the job up for real and is awaited to the end. An empty listing returns
        // a default entry, so callers' ASSERT on the job fails instead of reading past an empty
        // vector.
        ReplicationRunner runner(*settings, log.get());
        ReplicationPlan plan;
        plan.intent = ReplicationIntent::migrate;
        plan.sourceAccountID = source.session->accountID();
        plan.sourceBucketID = q(source.bucketID);
        plan.sourceBucketName = q(source.bucketName);
        plan.destinationAccountID = to.session->accountID();
        plan.destination = ReplicationDestination::existing(q(to.bucketID), q(to.bucketName));
        bool finished = false;
        std::exception_ptr error;
        runner.run(plan, source.session, to.session, [&](std::exception_ptr e) {
            error = e;
            finished = true;
        });
        EXPECT_TRUE(eventuallyTrue([&] { return finished; }));
        EXPECT_FALSE(error);
        const auto rows = listed();
        EXPECT_EQ(rows.size(), 1u);
        return rows.empty() ? ReplicationEntry{} : rows.front();
    }

    std::vector<ReplicationEntry> listed() const
    {
        // Rows are rebuilt the way the pane builds them: the source account's buckets joined with
        // the stored job records.
        return ReplicationEntry::entries(source.session->client()->listBuckets(), ReplicationJob::loadStored(*settings));
    }

    // Runs an action to its end; returns how often the change callback ran.
    int run(const std::function<void(ReplicationJobActions::ChangeCallback)>& start)
    {
        // The change callback given to the action counts its call and runs the continuation at
        // once. The wait for the hub to go idle means a result of 0 shows the action ended without
        // reaching it.
        int changes = 0;
        start([&](std::function<void()> done) {
            ++changes;
            done();
        });
        EXPECT_TRUE(eventuallyTrue([&] { return !hub->isWorking(); }));
        return changes;
    }

    // Declared first so it is destroyed last, after the Settings that keeps its file inside this
    // directory.
    QTemporaryDir m_dir;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<ActivityLog> log;
    Account source, destination;
    std::shared_ptr<ReplicationJobActions> hub;
    std::vector<CapabilitySet> secondSessionNeeds;
    bool secondSessionFails = false;
    QStringList forgotten;
};

TEST_F(JobActionsOnEmulator, FinishingInOneAccountOpensNoSecondSession)
{
    // Reuses the source account's credentials and session with a new bucket, so source and
    // destination share one account.
    const Account sameAccountDestination{source.master, source.session,
                                         emu().createBucket(source.master.accountID, "jobs-same-dest"),
                                         "jobs-same-dest"};
    const ReplicationEntry e = setUp(sameAccountDestination);
    ASSERT_TRUE(e.job);
    // A second job's report is stored too, so the test can check that only this job's report is
    // dropped.
    QMap<QString, ReplicationProgressReport> saved{{e.id(), report(0, 0)}, {QStringLiteral("other/job"), report(1, 0)}};
    ReplicationProgressReport::writeStored(*settings, saved);
    // Creates the walk, so the checks afterward can see the finish removed it.
    hub->progress(e);
    EXPECT_EQ(run([&](auto onChange) { hub->startFinishOrRemove(e, source.session, false, onChange); }), 1);
    EXPECT_FALSE(hub->actionError());
    EXPECT_TRUE(secondSessionNeeds.empty());
    EXPECT_TRUE(listed().empty());
    EXPECT_FALSE(hub->existingWalk(e.id()));
    EXPECT_EQ(forgotten, QStringList{e.id()});
    EXPECT_EQ(ReplicationProgressReport::loadStored(*settings).keys(), QStringList{"other/job"});
}

TEST_F(JobActionsOnEmulator, FinishingAcrossAccountsTakesBothEndsApart)
{
    const ReplicationEntry e = setUp(destination);
    // Across accounts, the hub asks once for a session on the destination account with
    // destinationNeeds, which must include reading bucket replications. The job must then be gone
    // from the listing, the destination bucket and the stored records.
    EXPECT_EQ(run([&](auto onChange) { hub->startFinishOrRemove(e, source.session, false, onChange); }), 1);
    EXPECT_FALSE(hub->actionError());
    ASSERT_EQ(secondSessionNeeds.size(), 1u);
    EXPECT_EQ(secondSessionNeeds.front(), ReplicationJobActions::destinationNeeds());
    EXPECT_TRUE(secondSessionNeeds.front().contains(B2Capability::readBucketReplications));
    EXPECT_TRUE(listed().empty());
    EXPECT_FALSE(ReplicationRunner::freshBucket(*destination.session->client(), destination.bucketID).configuration);
    EXPECT_TRUE(ReplicationJob::loadStored(*settings).isEmpty());
}

TEST_F(JobActionsOnEmulator, AFailedActionKeepsWalkReportAndRule)
{
    const ReplicationEntry e = setUp(destination);
    ReplicationProgressReport::writeStored(*settings, {{e.id(), report(0, 0)}});
    ReplicationWalk* walk = hub->progress(e);
    secondSessionFails = true;
    // The destination session fails, so the change callback never runs. The error shown is that
    // failure's description, and the walk, repair state, stored report and listed rule all stay.
    EXPECT_EQ(run([&](auto onChange) { hub->startFinishOrRemove(e, source.session, true, onChange); }), 0);
    EXPECT_EQ(hub->actionError(), KeyStore::SecondSessionFailure::noKeys().description());
    EXPECT_EQ(hub->existingWalk(e.id()), walk);
    EXPECT_TRUE(forgotten.isEmpty());
    EXPECT_EQ(ReplicationProgressReport::loadStored(*settings).keys(), QStringList{e.id()});
    EXPECT_EQ(listed().size(), 1u);

    // The next action clears the error first.
    secondSessionFails = false;
    // An empty callback is passed; the error must already be cleared as soon as the start call
    // returns, before the action's asynchronous work. The wait afterward lets it settle before
    // teardown.
    hub->startFinishOrRemove(e, source.session, true, {});
    EXPECT_FALSE(hub->actionError());
    EXPECT_TRUE(eventuallyTrue([&] { return !hub->isWorking(); }));
}

TEST_F(JobActionsOnEmulator, ARuleMadeElsewhereIsRemovedWhateverTheButton)
{
    ReplicationEntry e = setUp(destination);
    e.job.reset(); // as the pane lists a rule whose record is gone
    // Stored jobs are emptied to match the entry with no record; the rule still exists on the
    // buckets.
    ASSERT_TRUE(ReplicationJob::writeStored(*settings, {}, log.get()));
    hub->progress(e);
    EXPECT_EQ(run([&](auto onChange) { hub->startFinishOrRemove(e, source.session, false, onChange); }), 1);
    EXPECT_FALSE(hub->actionError());
    EXPECT_TRUE(secondSessionNeeds.empty());
    EXPECT_TRUE(listed().empty());
    EXPECT_FALSE(hub->existingWalk(e.id()));
    EXPECT_EQ(forgotten, QStringList{e.id()});
}

// A removal refused at its second update has taken the rule off while the record, the mapping and both keys stay.
// The job is still listed, as partly removed, and removing it again takes the mapping and the keys away.
TEST_F(JobActionsOnEmulator, AHalfRemovedJobStaysListedAndRemovingItFinishes)
{
    const Account home{source.master, source.session, emu().createBucket(source.master.accountID, "jobs-half-dest"),
                       "jobs-half-dest"};
    const ReplicationEntry e = setUp(home);
    ASSERT_TRUE(e.job && e.job->mintedSourceKey && e.job->mintedDestinationKey);
    // Lists up to 1000 keys of the source account by id, to see whether the job's two minted keys
    // survive.
    const auto keys = [&] {
        QStringList ids;
        for (const auto& key : source.session->client()->listKeys(1000).keys)
            ids << q(key.applicationKeyID);
        return ids;
    };
    b2emu::Emulator::Fault refused;
    refused.status = 400;
    refused.code = "bad_request";
    refused.message = "not now";
    emu().injectFault("b2_update_bucket", emulatorDelay(0), 1); // the source update goes through
    emu().injectFault("b2_update_bucket", refused, 1);          // the destination's is refused
    run([&](auto onChange) { hub->startFinishOrRemove(e, source.session, true, onChange); });
    // Faults are cleared before the second removal, so it is not refused too.
    emu().clearFaults();
    ASSERT_TRUE(hub->actionError());
    EXPECT_FALSE(ReplicationRunner::freshBucket(*source.session->client(), source.bucketID).configuration);
    EXPECT_TRUE(ReplicationRunner::freshBucket(*source.session->client(), home.bucketID).configuration);
    EXPECT_TRUE(keys().contains(e.job->sourceKeyID));
    EXPECT_TRUE(keys().contains(e.job->destinationKeyID));

    // After the refused update, the listing still shows the job with its unchanged record, flagged
    // partlyRemoved. Both the state text and the migration rows count it.
    const auto rows = listed();
    ASSERT_EQ(rows.size(), 1u);
    const ReplicationEntry half = rows.front();
    EXPECT_EQ(half.id(), e.id());
    EXPECT_TRUE(half.partlyRemoved);
    EXPECT_EQ(half.job, e.job);
    EXPECT_EQ(ReplicationJobsTableModel::stateText(half, false, false, false, std::nullopt,
                                                   QDateTime::currentDateTimeUtc()).text,
              "Partly removed");
    EXPECT_EQ(ReplicationJobRows::rows(ReplicationIntent::migrate, source.session->client()->listBuckets(),
                                       ReplicationJob::loadStored(*settings)).size(),
              1u);

    // Removing the partly removed entry completes: the rule on the home bucket, both keys and the
    // record all go.
    EXPECT_EQ(run([&](auto onChange) { hub->startFinishOrRemove(half, source.session, true, onChange); }), 1);
    EXPECT_FALSE(hub->actionError());
    EXPECT_TRUE(listed().empty());
    EXPECT_FALSE(ReplicationRunner::freshBucket(*source.session->client(), home.bucketID).configuration);
    EXPECT_FALSE(keys().contains(e.job->sourceKeyID));
    EXPECT_FALSE(keys().contains(e.job->destinationKeyID));
    EXPECT_TRUE(ReplicationJob::loadStored(*settings).isEmpty());
}

TEST_F(JobActionsOnEmulator, PauseAndResumeFollowTheRulesFlag)
{
    const ReplicationEntry e = setUp(destination);
    EXPECT_EQ(run([&](auto onChange) { hub->startPauseOrResume(e, source.session, onChange); }), 1);
    // The entry is listed again before resuming, so the second call sees the rule as now disabled.
    const ReplicationEntry paused = listed().front();
    EXPECT_EQ(paused.rule.isEnabled, false);
    EXPECT_EQ(run([&](auto onChange) { hub->startPauseOrResume(paused, source.session, onChange); }), 1);
    EXPECT_EQ(listed().front().rule.isEnabled, true);
}

TEST_F(JobActionsOnEmulator, AFailedPauseShowsTheErrorAndCallsNoChange)
{
    const ReplicationEntry e = setUp(destination);
    ReplicationWalk* walk = hub->progress(e);
    // A key without readBucketReplications makes the pause fail. The error names the capability,
    // the change callback never runs, the walk stays and the rule is not disabled.
    auto limited = allCapabilityNames();
    std::erase(limited, "readBucketReplications");
    auto blind = emulatorSession(emu(), emu().createKey(source.master.accountID, limited));
    EXPECT_EQ(run([&](auto onChange) { hub->startPauseOrResume(e, blind, onChange); }), 0);
    ASSERT_TRUE(hub->actionError());
    EXPECT_TRUE(hub->actionError()->contains("readBucketReplications"));
    EXPECT_EQ(hub->existingWalk(e.id()), walk);
    EXPECT_NE(listed().front().rule.isEnabled, false);
}

} // namespace
