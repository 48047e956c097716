#include "AppDelegate.h"
#include "B2Session.h"
#include "ConfirmedWork.h"
#include "ReplicationRunner.h"
#include "StrandedFiles.h"
#include "StrandedRunStore.h"

#include "support/EmulatorSession.h"
#include "support/QtPrinters.h"
#include "support/ReplicationTestSupport.h"

#include "Nuvelo/core/B2Client.h"
#include "b2emu/Emulator.h"

#include <QSignalSpy>
#include <QTimeZone>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace {

using Kind = StrandedCheck::Kind;
using Result = StrandedOutcome::Result;
using PhaseKind = StrandedFilesRunner::Phase::Kind;

ReplicationFailedFile failed(const QString& name, qint64 size = 1, bool ssec = false, bool locked = false)
{
    return failedFile(name, size, ssec, locked);
}

QStringList names(const QList<ReplicationFailedFile>& files)
{
    QStringList out;
    for (const auto& file : files)
        out << file.name;
    return out;
}

TEST(StrandedPlanTest, CopyableSmallestFirstAndEncryptedSkipped)
{
    const StrandedPlan plan{{failed("b", 10), failed("s2", 1, true), failed("z", 3), failed("s1", 5, true), failed("a", 3)},
                            false};
    EXPECT_EQ(names(plan.copyableFiles()), (QStringList{"a", "z", "b"}));
    EXPECT_EQ(names(plan.skippedFiles()), (QStringList{"s2", "s1"}));
}

TEST(StrandedChecksTest, EachCheckByItsFirstRuleThatApplies)
{
    nuvelo::B2ApplicationKey key;
    key.capabilities = {nuvelo::B2Capability::readFiles};
    auto noRead = key;
    noRead.capabilities = {nuvelo::B2Capability::listFiles};
    auto elsewhere = key;
    elsewhere.bucketIDs = {"other"};
    auto here = key;
    here.bucketIDs = {"other", "src"};
    const struct {
        StrandedCheck check;
        Kind kind;
        const char* starts;
    } cases[] = {
        {StrandedDiagnosis::keysCheck(key, false, "src"), Kind::unknown, "Ferrowind could not list this account's keys"},
        {StrandedDiagnosis::keysCheck(std::nullopt, true, "src"), Kind::problem, "The key this rule copies with no longer"},
        {StrandedDiagnosis::keysCheck(noRead, true, "src"), Kind::problem, "The key this rule copies with cannot read files"},
        {StrandedDiagnosis::keysCheck(elsewhere, true, "src"), Kind::problem,
         "The key this rule copies with cannot reach this bucket."},
        {StrandedDiagnosis::keysCheck(here, true, "src"), Kind::clear, "The key the rule copies with can still read here."},
        {StrandedDiagnosis::encryptionCheck({failed("a")}), Kind::clear, "No failed file is encrypted"},
        {StrandedDiagnosis::encryptionCheck({failed("a", 1, true), failed("b", 1, true)}), Kind::problem,
         "2 of these files are encrypted with your own key."},
        {StrandedDiagnosis::unfinishedCheck(0, true), Kind::unknown, "Ferrowind could not check for unfinished"},
        {StrandedDiagnosis::unfinishedCheck(0, false), Kind::clear, "Every file here is finished."},
        {StrandedDiagnosis::unfinishedCheck(1, false), Kind::problem, "1 large upload was left unfinished here."},
        {StrandedDiagnosis::unfinishedCheck(2, false), Kind::problem, "2 large uploads were left unfinished here."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.check.kind, c.kind) << c.starts;
        EXPECT_TRUE(c.check.text.startsWith(c.starts)) << c.check.text.toStdString();
    }

    const QList<ReplicationFailedFile> locked{failed("a", 1, false, true), failed("b")};
    nuvelo::B2Bucket unreadable;
    unreadable.fileLock = nuvelo::B2Readable<nuvelo::B2FileLockConfiguration>::notAuthorized();
    nuvelo::B2Bucket off;
    off.fileLock = nuvelo::B2Readable<nuvelo::B2FileLockConfiguration>::known({});
    nuvelo::B2Bucket on;
    nuvelo::B2FileLockConfiguration enabled;
    enabled.isFileLockEnabled = true;
    on.fileLock = nuvelo::B2Readable<nuvelo::B2FileLockConfiguration>::known(enabled);
    const struct {
        StrandedCheck check;
        Kind kind;
        QString text;
    } locks[] = {
        {StrandedDiagnosis::objectLockCheck({failed("b")}, std::nullopt, "d"), Kind::clear,
         "No failed file is under a hold or a retention lock."},
        {StrandedDiagnosis::objectLockCheck(locked, std::nullopt, "d"), Kind::unknown,
         "1 of these files are locked, and Backblaze needs Object Lock switched on at the destination for those. "
         "Ferrowind has no key for that account, so it cannot check."},
        {StrandedDiagnosis::objectLockCheck(locked, unreadable, "dest"), Kind::unknown,
         "1 of these files are locked. The key for dest cannot read its Object Lock setting, so Ferrowind cannot check."},
        {StrandedDiagnosis::objectLockCheck(locked, on, "dest"), Kind::clear,
         "1 of these files are locked, and dest has Object Lock on."},
        {StrandedDiagnosis::objectLockCheck(locked, off, "dest"), Kind::problem,
         "1 of these files are locked, and dest does not have Object Lock switched on. Backblaze names that as a cause."},
    };
    for (const auto& c : locks)
        EXPECT_EQ(c.check, (StrandedCheck{c.kind, c.text}));

    const StrandedDiagnosis diagnosis{cases[1].check, locks[0].check, cases[6].check, cases[8].check};
    EXPECT_EQ(diagnosis.problems(), (QList<StrandedCheck>{cases[1].check, cases[6].check}));
    EXPECT_EQ(verdictHeadline("photos", 1), "photos: 1 file carries a failed verdict");
    EXPECT_EQ(verdictHeadline("photos", 2), "photos: 2 files carry a failed verdict");
}

TEST(StrandedRunStoreTest, OneRunnerPerJobUntilDiscarded)
{
    StrandedRunStore store;
    QSignalSpy changes(&store, &StrandedRunStore::runsChanged);
    EXPECT_FALSE(store.isWorking("b/r"));
    StrandedFilesRunner& first = store.runner("b/r");
    EXPECT_EQ(&store.runner("b/r"), &first);
    EXPECT_EQ(first.phase().kind, PhaseKind::idle);
    store.discard("b/r");
    EXPECT_FALSE(store.existingRunner("b/r"));
    store.discard("never");
    EXPECT_EQ(changes.count(), 3);
    EXPECT_EQ(store.runner("b/r").phase().kind, PhaseKind::idle);
}

// ---- Runs against the emulator

class StrandedRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto master = emu().createAccount();
        session = emulatorSession(emu(), master);
        static int counter = 0;
        const auto bucket = session->client()->createBucket("stranded-" + std::to_string(++counter),
                                                            nuvelo::B2BucketType::allPrivate, {}, {}, true);
        bucketID = bucket.bucketID;
    }
    void TearDown() override { emu().clearFaults(); }

    static b2emu::Emulator& emu() { return sharedEmulator(); }

    // A version whose replication failed, as B2 marks it.
    std::string put(const std::string& name, const std::string& body = "x", const std::string& encryption = {})
    {
        const std::string id = emu().putFile(bucketID, name, body, {}, "b2/x-auto", {encryption, {}});
        emu().setReplicationStatus(id, "failed");
        return id;
    }
    // The name's newest version as a walk records it when it failed.
    ReplicationFailedFile failedHere(const std::string& name) const
    {
        const auto newest = versions(name).at(0);
        ReplicationFailedFile file = failed(QString::fromStdString(name), newest.contentLength);
        file.uploaded = QDateTime::fromMSecsSinceEpoch(newest.uploadTimestamp, QTimeZone::utc());
        return file;
    }
    std::vector<nuvelo::B2FileVersion> versions(const std::string& name) const
    {
        std::vector<nuvelo::B2FileVersion> out;
        for (auto& v : session->client()->listFileVersions(bucketID, std::nullopt, std::nullopt, 1000).files)
            if (v.fileName == name)
                out.push_back(v);
        return out;
    }
    bool run(const QList<ReplicationFailedFile>& files, bool deletes)
    {
        runner.start(files, deletes, QString::fromStdString(bucketID), session);
        return eventuallyTrue([&] { return !runner.isWorking(); });
    }
    // What B2 holds unfinished in the bucket.
    std::size_t unfinishedLargeFiles() const
    {
        return session->client()->listUnfinishedLargeFiles(bucketID, std::nullopt, std::nullopt, 100).files.size();
    }
    QList<Result> results() const
    {
        QList<Result> out;
        for (const auto& o : runner.outcomes())
            out << o.result;
        return out;
    }

    std::shared_ptr<B2Session> session;
    std::string bucketID;
    StrandedFilesRunner runner;
};

TEST_F(StrandedRun, MakesNewVersionsSmallestFirstAndDeletesOnlyUnlockedOldOnes)
{
    put("big", "123456");
    put("small", "1");
    const std::string heldID = put("held", "123");
    session->client()->updateLegalHold(heldID, "held", true);
    QStringList order;
    QObject::connect(&runner, &StrandedFilesRunner::currentNameChanged, [&] {
        if (runner.currentName())
            order << *runner.currentName();
    });
    ASSERT_TRUE(run({failedHere("big"), failedHere("held"), failedHere("small"), failed("enc", 2, true)}, true));

    EXPECT_EQ(order, (QStringList{"small", "held", "big"}));
    ASSERT_EQ(runner.outcomes().size(), 4);
    EXPECT_EQ(runner.outcomes()[0], (StrandedOutcome{"enc", Result::skipped,
                                                      "Backblaze cannot copy a file encrypted with your own key, and "
                                                      "cannot replicate one either."}));
    EXPECT_EQ(runner.outcomes()[1], (StrandedOutcome{"small", Result::replacedAndOldRemoved, {}}));
    EXPECT_EQ(runner.outcomes()[2],
              (StrandedOutcome{"held", Result::replacedOldKept, "The old version is locked, so it was kept."}));
    EXPECT_EQ(runner.outcomes()[3], (StrandedOutcome{"big", Result::replacedAndOldRemoved, {}}));
    EXPECT_EQ(runner.phase().kind, PhaseKind::finished);
    EXPECT_EQ(runner.completed(), 3);
    EXPECT_EQ(runner.total(), 3);
    EXPECT_EQ(runner.replacedCount(), 3);
    EXPECT_EQ(versions("small").size(), 1u);
    EXPECT_EQ(versions("held").size(), 2u);
    EXPECT_FALSE(runner.currentName());
}

TEST_F(StrandedRun, WithoutDeletionTheOldVersionStays)
{
    put("a");
    ASSERT_TRUE(run({failedHere("a")}, false));
    EXPECT_EQ(results(), QList<Result>{Result::replaced});
    EXPECT_EQ(versions("a").size(), 2u);
}

TEST_F(StrandedRun, TheFirstThreeFailingAbandonTheRun)
{
    QList<ReplicationFailedFile> gone;
    for (int i = 0; i < 10; ++i)
        gone << failed(QStringLiteral("gone%1").arg(i));
    ASSERT_TRUE(run(gone, false));
    EXPECT_EQ(results(), (QList<Result>{Result::failed, Result::failed, Result::failed}));
    EXPECT_EQ(runner.phase(), (StrandedFilesRunner::Phase{PhaseKind::abandoned, "It is no longer in this bucket."}));
    EXPECT_EQ(runner.completed(), 3);
    EXPECT_EQ(runner.total(), 10);

    // A success among the first three: every later failure is only an outcome.
    put("b2", "12");
    ASSERT_TRUE(run({failed("a1", 1), failedHere("b2"), failed("c3", 3), failed("d4", 4), failed("e5", 5)}, false));
    EXPECT_EQ(results(), (QList<Result>{Result::failed, Result::replaced, Result::failed, Result::failed, Result::failed}));
    EXPECT_EQ(runner.phase().kind, PhaseKind::finished);
}

TEST_F(StrandedRun, StopEndsTheRunAndAStartWhileWorkingIsIgnored)
{
    put("a");
    put("b", "12");
    b2emu::Emulator::Fault slow;
    slow.status = 0;
    slow.delayMs = 1500;
    // Held at the look-up of the name, which a stop cuts (a copy in flight it lets finish).
    const auto a = failedHere("a");
    const auto b = failedHere("b");
    emu().injectFault("b2_list_file_versions", slow, 5);
    runner.start({a, b}, false, QString::fromStdString(bucketID), session);
    runner.start({failed("b", 2)}, false, QString::fromStdString(bucketID), session); // ignored
    EXPECT_EQ(runner.total(), 2);
    ASSERT_TRUE(eventuallyTrue([&] { return runner.currentName() == QStringLiteral("a"); }));
    runner.stop();
    EXPECT_EQ(runner.phase().kind, PhaseKind::stopped);
    ASSERT_TRUE(eventuallyTrue([&] { return !runner.outcomes().isEmpty() && !runner.currentName(); }));
    EXPECT_EQ(results(), QList<Result>{Result::stopped});
    EXPECT_EQ(runner.phase().kind, PhaseKind::stopped);

    runner.stop(); // not working: the phase stays
    EXPECT_EQ(runner.phase().kind, PhaseKind::stopped);
}

// Stop while the copy is on its way: the copy still takes effect at B2 (the emulator makes it after the client has
// given up), and the outcome tells what B2 holds once the copy was cut, with the old version left in place.
TEST_F(StrandedRun, StopDuringTheCopyTellsWhatBackblazeMade)
{
    for (const bool deletes : {false, true}) {
        SCOPED_TRACE(deletes);
        const std::string name = deletes ? "cut-deleting" : "cut";
        put(name);
        const int copies = emu().requestCount("b2_copy_file");
        emu().injectFault("b2_copy_file", emulatorDelay(200), 1);
        runner.start({failedHere(name)}, deletes, QString::fromStdString(bucketID), session);
        ASSERT_TRUE(eventuallyTrue([&] { return emu().requestCount("b2_copy_file") == copies + 1; }));
        // The listing after the cut answers once the held copy has been made.
        emu().injectFault("b2_list_file_versions", emulatorDelay(1200), 1);
        runner.stop();
        // The run has ended, not only answered: a Start before its end would take over what it made.
        ASSERT_TRUE(eventuallyTrue(
            [&] { return !runner.outcomes().isEmpty() && !runner.currentName() && !runner.isStopping(); }));

        ASSERT_EQ(versions(name).size(), 2u);
        ASSERT_EQ(runner.outcomes().size(), 1);
        EXPECT_EQ(runner.outcomes()[0].result, deletes ? Result::replacedOldKept : Result::replaced);
        if (deletes) {
            EXPECT_TRUE(runner.outcomes()[0].text.startsWith("The new version was made. The old one could not be removed: "))
                << runner.outcomes()[0].text.toStdString();
        }
        EXPECT_EQ(runner.replacedCount(), 1);
        EXPECT_EQ(runner.phase().kind, PhaseKind::stopped);
        emu().clearFaults();
    }
}

// Stop while the copy request itself is held at B2: the copy is not cut, B2's answer counts it, and the next file is
// never started. Once a new version exists, a stop leaves the old one in place.
TEST_F(StrandedRun, StopWhileTheCopyIsHeldCountsTheVersionBackblazeMakes)
{
    for (const bool deletes : {false, true}) {
        SCOPED_TRACE(deletes);
        const std::string name = deletes ? "held-deleting" : "held";
        const std::string next = name + "-next";
        put(name);
        put(next, "12");
        const int copies = emu().requestCount("b2_copy_file");
        emu().injectFault("b2_copy_file", emulatorDelay(1500), 1);
        runner.start({failedHere(name), failedHere(next)}, deletes, QString::fromStdString(bucketID), session);
        ASSERT_TRUE(eventuallyTrue([&] { return emu().requestCount("b2_copy_file") == copies + 1; }));
        runner.stop();
        // The run has ended, not only answered: a Start before its end would take over what it made.
        ASSERT_TRUE(eventuallyTrue(
            [&] { return !runner.outcomes().isEmpty() && !runner.currentName() && !runner.isStopping(); }));
        ASSERT_TRUE(eventuallyTrue([&] { return emu().servingNow("b2_copy_file") == 0; }));

        EXPECT_EQ(versions(name).size(), 2u);
        EXPECT_EQ(versions(next).size(), 1u);
        EXPECT_EQ(emu().requestCount("b2_copy_file"), copies + 1);
        ASSERT_EQ(runner.outcomes().size(), 1);
        EXPECT_EQ(runner.outcomes()[0].result, deletes ? Result::replacedOldKept : Result::replaced)
            << runner.outcomes()[0].text.toStdString();
        EXPECT_EQ(runner.replacedCount(), 1);
        EXPECT_EQ(runner.phase().kind, PhaseKind::stopped);
        emu().clearFaults();
    }
}

// Stop while the removal of the old version is held at B2: the removal is not cut, and the outcome is B2's answer.
TEST_F(StrandedRun, StopWhileTheOldVersionsRemovalIsHeldCountsWhatBackblazeRemoved)
{
    put("removing");
    put("removing-next", "12");
    emu().injectFault("b2_delete_file_version", emulatorDelay(1500), 1);
    runner.start({failedHere("removing"), failedHere("removing-next")}, true, QString::fromStdString(bucketID),
                 session);
    ASSERT_TRUE(eventuallyTrue([&] { return emu().servingNow("b2_delete_file_version") == 1; }));
    runner.stop();
    ASSERT_TRUE(eventuallyTrue([&] { return !runner.outcomes().isEmpty() && !runner.currentName(); }));
    ASSERT_TRUE(eventuallyTrue([&] { return emu().servingNow("b2_delete_file_version") == 0; }));

    EXPECT_EQ(versions("removing").size(), 1u);
    EXPECT_EQ(versions("removing-next").size(), 1u);
    ASSERT_EQ(runner.outcomes().size(), 1);
    EXPECT_EQ(runner.outcomes()[0], (StrandedOutcome{"removing", Result::replacedAndOldRemoved, {}}));
    EXPECT_EQ(runner.phase().kind, PhaseKind::stopped);
}

// A key limited to a name prefix may list only under it: the look-up of each name stays inside it.
TEST_F(StrandedRun, AKeyLimitedToANamePrefixRepairsTheNamesUnderIt)
{
    const std::string oldID = put("p/a");
    const auto file = failedHere("p/a");
    const auto key = emu().createKey(session->accountID().toStdString(),
                                     {"listBuckets", "listFiles", "readFiles", "writeFiles", "deleteFiles"}, {bucketID},
                                     std::string("p/"));
    const auto everything = std::exchange(session, emulatorSession(emu(), key));
    ASSERT_TRUE(run({file}, true));
    session = everything;
    EXPECT_EQ(results(), QList<Result>{Result::replacedAndOldRemoved});
    ASSERT_EQ(versions("p/a").size(), 1u);
    EXPECT_NE(versions("p/a").at(0).fileID, oldID);
}

// An unfinished upload of the same name lists before the failed version; it neither hides that version nor makes
// the repair think the name changed.
TEST_F(StrandedRun, AnUnfinishedUploadOfTheNameIsPassedOver)
{
    put("big.bin", "old");
    const ReplicationFailedFile recorded = failedHere("big.bin");
    ASSERT_TRUE(eventuallyTrue([&] { return emu().now() > recorded.uploaded.toMSecsSinceEpoch(); }));
    const auto unfinished = session->client()->startLargeFile(bucketID, "big.bin", "b2/x-auto", {});

    ASSERT_TRUE(run({recorded}, true));
    EXPECT_EQ(runner.outcomes(), (QList<StrandedOutcome>{{"big.bin", Result::replacedAndOldRemoved, {}}}));
    int finished = 0;
    bool startLeft = false;
    for (const auto& v : versions("big.bin")) {
        if (v.action.rawValue == "start")
            startLeft = v.fileID == unfinished.fileID;
        else
            ++finished;
    }
    EXPECT_EQ(finished, 1);
    EXPECT_TRUE(startLeft);
}

// The name changed after the walk: a newer version (here one that replicated) is never copied or deleted.
TEST_F(StrandedRun, ANameWhoseNewestVersionChangedIsLeftAlone)
{
    put("a.txt", "old");
    const ReplicationFailedFile recorded = failedHere("a.txt");
    ASSERT_TRUE(eventuallyTrue([&] { return emu().now() > recorded.uploaded.toMSecsSinceEpoch(); }));
    const std::string newer = emu().putFile(bucketID, "a.txt", "new");
    emu().setReplicationStatus(newer, "completed");
    const auto before = versions("a.txt");
    const int copies = emu().requestCount("b2_copy_file");

    ASSERT_TRUE(run({recorded}, true));
    EXPECT_EQ(runner.outcomes(),
              (QList<StrandedOutcome>{{"a.txt", Result::skipped, "Changed since the check; nothing done."}}));
    EXPECT_EQ(runner.replacedCount(), 0);
    EXPECT_EQ(versions("a.txt"), before);
    EXPECT_EQ(emu().requestCount("b2_copy_file"), copies);
    EXPECT_EQ(runner.phase().kind, PhaseKind::finished);
}

// Stored with SSE-B2 in a bucket whose default is none: the new version is encrypted the same way.
TEST_F(StrandedRun, TheNewVersionKeepsServerSideEncryption)
{
    put("secret.txt", "hush", "SSE-B2");
    put("plain.txt", "open");
    ASSERT_TRUE(run({failedHere("secret.txt"), failedHere("plain.txt")}, true));
    ASSERT_EQ(results(), (QList<Result>{Result::replacedAndOldRemoved, Result::replacedAndOldRemoved}));
    const auto secret = versions("secret.txt");
    ASSERT_EQ(secret.size(), 1u);
    EXPECT_EQ(secret[0].isSSEB2(), std::optional<bool>(true));
    const auto plain = versions("plain.txt");
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_NE(plain[0].isSSEB2(), std::optional<bool>(true));
}

// Quitting while a repair works: the file in hand is finished (its old version removed as asked), the rest are not
// started, and the process does not end before that.
TEST_F(StrandedRun, AQuitFinishesTheFileInHandAndStartsNoOther)
{
    put("a");
    put("b", "12");
    emu().injectFault("b2_copy_file", emulatorDelay(300), 1);
    runner.start({failedHere("a"), failedHere("b")}, true, QString::fromStdString(bucketID), session);
    auto& operations = ConfirmedWork::shared();
    EXPECT_EQ(operations.running().repairs, 1);
    ASSERT_TRUE(eventuallyTrue([&] { return runner.currentName() == QStringLiteral("a"); }));
    ASSERT_TRUE(operations.finishBeforeExit(std::chrono::seconds(20)));
    EXPECT_EQ(results(), QList<Result>{Result::replacedAndOldRemoved});
    EXPECT_EQ(runner.phase().kind, PhaseKind::stopped);
    EXPECT_EQ(versions("a").size(), 1u);
    EXPECT_EQ(versions("b").size(), 1u);
    EXPECT_EQ(operations.running(), ConfirmedWork::Counts{});
}

// Stop while a copy in one request is held at B2, then Start again: the new run shows as working but waits for the
// stopped one's file, so that file gets exactly one new version, which B2's answer counts as made; the new run leaves
// it out. A Stop while the new run waits starts nothing at all and says the file was made.
TEST_F(StrandedRun, AStartAfterStopWaitsForTheFileInHand)
{
    auto& operations = ConfirmedWork::shared();
    for (const bool stopsAgain : {false, true}) {
        SCOPED_TRACE(stopsAgain);
        const std::string name = stopsAgain ? "again-stopped" : "again";
        put(name);
        const ReplicationFailedFile file = failedHere(name);
        const int copies = emu().requestCount("b2_copy_file");
        emu().injectFault("b2_copy_file", emulatorDelay(1500), 1);
        runner.start({file}, false, QString::fromStdString(bucketID), session);
        ASSERT_TRUE(eventuallyTrue([&] { return emu().servingNow("b2_copy_file") == 1; }));
        QSignalSpy stopping(&runner, &StrandedFilesRunner::stoppingChanged);
        runner.stop();
        EXPECT_TRUE(runner.isStopping());
        EXPECT_EQ(stopping.count(), 1);

        runner.start({file}, false, QString::fromStdString(bucketID), session);
        EXPECT_EQ(runner.phase().kind, PhaseKind::working);
        EXPECT_TRUE(runner.isStopping());
        EXPECT_FALSE(runner.currentName());
        EXPECT_EQ(runner.total(), 1);
        EXPECT_EQ(runner.completed(), 0);
        if (stopsAgain) {
            runner.stop();
            EXPECT_EQ(runner.phase().kind, PhaseKind::stopped);
        }
        // The copy is still held: B2 holds the failed version only, and nothing is counted.
        EXPECT_EQ(emu().servingNow("b2_copy_file"), 1);
        EXPECT_EQ(versions(name).size(), 1u);
        EXPECT_TRUE(runner.outcomes().isEmpty());
        const int lookUps = emu().requestCount("b2_list_file_versions");
        ASSERT_TRUE(eventuallyTrue([&] { return !runner.isStopping() && !runner.isWorking(); }));
        ASSERT_TRUE(eventuallyTrue([&] { return operations.running().repairs == 0; }));

        // B2 made the new version; the new run neither looked the name up again nor copied it.
        EXPECT_EQ(emu().requestCount("b2_list_file_versions"), lookUps);
        EXPECT_EQ(emu().requestCount("b2_copy_file"), copies + 1);
        EXPECT_EQ(versions(name).size(), 2u);
        EXPECT_EQ(runner.outcomes(), (QList<StrandedOutcome>{{QString::fromStdString(name), Result::replaced, {}}}));
        EXPECT_EQ(runner.replacedCount(), 1);
        EXPECT_EQ(runner.phase().kind, stopsAgain ? PhaseKind::stopped : PhaseKind::finished);
        EXPECT_EQ(StrandedFilesRunner::outcomeSummary(runner.phase(), runner.outcomes()),
                  stopsAgain ? "Stopped after 1 file." : "Made new versions of 1 file.");
        if (!stopsAgain) {
            EXPECT_EQ(runner.completed(), 1);
        }
        EXPECT_FALSE(runner.isStopping());
        emu().clearFaults();
    }
}

// The stopped run had made one new version and holds a second copy at B2 when the new run is asked for: both count in
// the new run, which copies neither again, and are the successes that keep three failures from abandoning it.
TEST_F(StrandedRun, AStartAfterStopKeepsWhatTheStoppedRunMade)
{
    put("made", "1");
    put("in-hand", "12");
    const ReplicationFailedFile made = failedHere("made");
    const ReplicationFailedFile inHand = failedHere("in-hand");
    const int copies = emu().requestCount("b2_copy_file");
    emu().injectFault("b2_copy_file", emulatorDelay(0), 1);
    emu().injectFault("b2_copy_file", emulatorDelay(1500), 1);
    runner.start({made, inHand}, false, QString::fromStdString(bucketID), session);
    ASSERT_TRUE(eventuallyTrue([&] { return emu().servingNow("b2_copy_file") == 1 && runner.outcomes().size() == 1; }));
    ASSERT_EQ(emu().requestCount("b2_copy_file"), copies + 2);
    runner.stop();
    // Gone since the walk: each fails its look-up.
    const QList<ReplicationFailedFile> gone{failed("gone-3", 3), failed("gone-4", 4), failed("gone-5", 5)};
    runner.start(QList<ReplicationFailedFile>{made, inHand} + gone, false, QString::fromStdString(bucketID), session);
    EXPECT_EQ(runner.outcomes(), (QList<StrandedOutcome>{{"made", Result::replaced, {}}}));
    EXPECT_EQ(runner.completed(), 1);
    EXPECT_EQ(runner.total(), 5);
    EXPECT_EQ(emu().servingNow("b2_copy_file"), 1);
    EXPECT_EQ(versions("in-hand").size(), 1u);

    ASSERT_TRUE(eventuallyTrue([&] { return !runner.isStopping() && !runner.isWorking(); }));
    EXPECT_EQ(emu().requestCount("b2_copy_file"), copies + 2);
    EXPECT_EQ(versions("made").size(), 2u);
    EXPECT_EQ(versions("in-hand").size(), 2u);
    EXPECT_EQ(results(), (QList<Result>{Result::replaced, Result::replaced, Result::failed, Result::failed,
                                        Result::failed}));
    EXPECT_EQ(runner.phase().kind, PhaseKind::finished);
    EXPECT_EQ(runner.completed(), 5);
    EXPECT_EQ(StrandedFilesRunner::outcomeSummary(runner.phase(), runner.outcomes()),
              "Made new versions of 2 files. 3 could not be replaced.");
}

// Above the largest single copy a file goes by parts; the new version holds every byte and keeps SSE-B2, and no
// unfinished large file is left behind.
TEST_F(StrandedRun, ALargeFileIsCopiedByParts)
{
    runner.setCopySizes({5'000'000, 5'000'000});
    const std::string body(5'000'001, 'p');
    put("by-parts", body);
    put("by-parts-secret", body, "SSE-B2");
    const int parts = emu().requestCount("b2_copy_part");
    const int singles = emu().requestCount("b2_copy_file");
    ASSERT_TRUE(run({failedHere("by-parts"), failedHere("by-parts-secret")}, true));

    EXPECT_EQ(results(), (QList<Result>{Result::replacedAndOldRemoved, Result::replacedAndOldRemoved}));
    EXPECT_EQ(emu().requestCount("b2_copy_part"), parts + 4);
    EXPECT_EQ(emu().requestCount("b2_copy_file"), singles);
    for (const std::string name : {"by-parts", "by-parts-secret"}) {
        const auto now = versions(name);
        ASSERT_EQ(now.size(), 1u) << name;
        EXPECT_EQ(now[0].contentLength, 5'000'001) << name;
        EXPECT_EQ(now[0].isSSEB2().value_or(false), name == "by-parts-secret") << name;
    }
    EXPECT_EQ(unfinishedLargeFiles(), 0u);
}

// B2 finishes the copy by parts, then the connection closes halfway through its answer: the finish sent again is
// refused, and the copy still counts as made; its large file is not cancelled and the old version is removed.
TEST_F(StrandedRun, ACopyByPartsWhoseFinishAnswerWasLostIsMade)
{
    runner.setCopySizes({5'000'000, 5'000'000});
    const std::string oldID = put("lost-finish", std::string(5'000'001, 'f'));
    const int finishes = emu().requestCount("b2_finish_large_file");
    const int cancels = emu().requestCount("b2_cancel_large_file");
    b2emu::Emulator::Fault lost;
    lost.status = 200;
    lost.afterEffect = true;
    lost.dropConnection = true;
    emu().injectFault("b2_finish_large_file", lost);
    ASSERT_TRUE(run({failedHere("lost-finish")}, true));

    EXPECT_EQ(results(), QList<Result>{Result::replacedAndOldRemoved});
    EXPECT_EQ(emu().requestCount("b2_finish_large_file"), finishes + 2);
    EXPECT_EQ(emu().requestCount("b2_cancel_large_file"), cancels);
    const auto now = versions("lost-finish");
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0].fileID, oldID);
    EXPECT_EQ(now[0].action, nuvelo::B2FileAction::upload);
    EXPECT_EQ(now[0].contentLength, 5'000'001);
    EXPECT_EQ(unfinishedLargeFiles(), 0u);
}

// Quitting while a part of a copy by parts is held at B2: no further part is sent, the large file is cancelled, the
// failed version stays as it was, and the quit question says so.
TEST_F(StrandedRun, AQuitStopsACopyByPartsAndCancelsItsLargeFile)
{
    runner.setCopySizes({5'000'000, 5'000'000});
    const std::string oldID = put("quit-by-parts", std::string(5'000'001, 'q'));
    const int parts = emu().requestCount("b2_copy_part");
    const int finishes = emu().requestCount("b2_finish_large_file");
    emu().injectFault("b2_copy_part", emulatorDelay(1000), 1);
    runner.start({failedHere("quit-by-parts")}, true, QString::fromStdString(bucketID), session);
    ASSERT_TRUE(eventuallyTrue([&] { return emu().servingNow("b2_copy_part") == 1; }));

    AppDelegate delegate;
    QString promised;
    delegate.setQuestion([&](QWidget*, AppDelegate::ActiveWork active) {
        promised = AppDelegate::quitAlertDetail(active).join(QLatin1Char('\n'));
        return true;
    });
    ASSERT_TRUE(delegate.shouldTerminate(nullptr));
    EXPECT_TRUE(promised.contains(QStringLiteral(
        "unless it is a large file being copied in parts: that copy is stopped and its parts are discarded")))
        << promised.toStdString();
    ASSERT_TRUE(ConfirmedWork::shared().finishBeforeExit(std::chrono::seconds(20)));
    ASSERT_TRUE(eventuallyTrue([&] { return emu().servingNow("b2_copy_part") == 0; }));

    EXPECT_EQ(emu().requestCount("b2_copy_part"), parts + 1);
    EXPECT_EQ(emu().requestCount("b2_finish_large_file"), finishes);
    EXPECT_EQ(unfinishedLargeFiles(), 0u);
    const auto now = versions("quit-by-parts");
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].fileID, oldID);
    EXPECT_EQ(runner.outcomes(), (QList<StrandedOutcome>{{"quit-by-parts", Result::stopped, {}}}));
    EXPECT_EQ(runner.phase().kind, PhaseKind::stopped);
}

} // namespace
