#include "Cleanup.h"

#include "support/EmulatorSession.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

using Phase = CleanupRunner::Phase;

// One account with a bucket holding every kind of clean-up candidate:
//   a  - three uploads (two superseded)
//   b  - two uploads under a hide marker (hidden)
//   c  - only a hide marker
//   big, sending - unfinished large files; "sending" is one this application is uploading
struct CleanupWorld {
    b2emu::Emulator emulator;
    b2emu::Credentials master = emulator.createAccount();
    std::string bucketID = emulator.createBucket(master.accountID, "photos");
    std::shared_ptr<B2Session> session = emulatorSession(emulator, master);
    nuvelo::B2Bucket bucket;
    std::string sendingID;

    CleanupWorld()
    {
        emulator.putFile(bucketID, "a", "1");
        emulator.putFile(bucketID, "a", "22");
        emulator.putFile(bucketID, "a", "333");
        emulator.putFile(bucketID, "b", "4444");
        emulator.putFile(bucketID, "b", "55555");
        auto& client = *session->client();
        client.hideFile(bucketID, "b");
        emulator.putFile(bucketID, "c", "x");
        client.hideFile(bucketID, "c");
        client.startLargeFile(bucketID, "big", "b2/x-auto", {});
        sendingID = *client.startLargeFile(bucketID, "sending", "b2/x-auto", {}).fileID;
        bucket.bucketID = bucketID;
        bucket.bucketName = "photos";
    }

    // Every version left, as "name:action:size", in listing order.
    std::vector<std::string> remaining()
    {
        std::vector<std::string> out;
        auto page = session->client()->listFileVersions(bucketID, std::nullopt, std::nullopt, 1000);
        for (const auto& v : page.files)
            out.push_back(v.fileName + ":" + v.action.rawValue + ":" + std::to_string(v.contentLength));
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

bool waitForEnd(const CleanupRunner& runner)
{
    return eventuallyTrue([&] { return runner.phase() != Phase::working; });
}

} // namespace

TEST(CleanupRunner, RemovesOldVersionsAndAbandonedUploadsButNeverCurrentFilesMarkersOrUploadsInFlight)
{
    CleanupWorld world;
    CleanupStore store;
    store.setInFlightFileIDs([&] { return QSet<QString>{QString::fromStdString(world.sendingID)}; });
    EXPECT_FALSE(store.isWorking("photos-id"));
    EXPECT_EQ(store.existingRunner("photos-id"), nullptr);

    CleanupRunner* runner = store.runner(QString::fromStdString(world.bucketID));
    EXPECT_EQ(store.runner(QString::fromStdString(world.bucketID)), runner);
    runner->start({CleanupGroup::superseded, CleanupGroup::unfinished}, world.bucket, world.session);
    EXPECT_TRUE(store.isWorking(QString::fromStdString(world.bucketID)));
    ASSERT_TRUE(waitForEnd(*runner));

    EXPECT_EQ(runner->phase(), Phase::finished);
    EXPECT_EQ(runner->deleted(), 3); // a's two older versions and "big"
    EXPECT_EQ(runner->freedBytes(), 3);
    EXPECT_TRUE(runner->failures().isEmpty());
    EXPECT_EQ(runner->currentName(), std::nullopt);
    EXPECT_EQ(world.remaining(), (std::vector<std::string>{"a:upload:3", "b:hide:0", "b:upload:5", "b:upload:4",
                                                           "c:hide:0", "c:upload:1", "sending:start:0"}));
    EXPECT_EQ(world.unfinishedNames(), std::vector<std::string>{"sending"});

    // Hidden files next: every version under a marker goes, the markers stay.
    runner->start({CleanupGroup::hidden, CleanupGroup::hideMarker}, world.bucket, world.session);
    ASSERT_TRUE(waitForEnd(*runner));
    EXPECT_EQ(runner->phase(), Phase::finished);
    EXPECT_EQ(runner->deleted(), 2 + 1); // b's two uploads and c's
    EXPECT_EQ(world.remaining(), (std::vector<std::string>{"a:upload:3", "b:hide:0", "c:hide:0", "sending:start:0"}));
}

TEST(CleanupRunner, AFailedDeletionIsListedAndTheRunGoesOnWhileAFailedListingEndsIt)
{
    CleanupWorld world;
    CleanupRunner runner;
    world.emulator.injectFault("b2_delete_file_version", fault(400, "access_denied", "held by a legal hold"));
    runner.start({CleanupGroup::superseded}, world.bucket, world.session);
    ASSERT_TRUE(waitForEnd(runner));
    EXPECT_EQ(runner.phase(), Phase::finished);
    EXPECT_EQ(runner.deleted(), 1);
    ASSERT_EQ(runner.failures().size(), 1);
    EXPECT_TRUE(runner.failures()[0].startsWith("a: ")) << runner.failures()[0].toStdString();
    EXPECT_TRUE(runner.failures()[0].contains("held by a legal hold")) << runner.failures()[0].toStdString();

    world.emulator.injectFault("b2_list_file_versions", fault(400, "bad_request", "listing refused"));
    runner.start({CleanupGroup::superseded}, world.bucket, world.session);
    EXPECT_EQ(runner.deleted(), 0); // cleared by the new start
    EXPECT_TRUE(runner.failures().isEmpty());
    ASSERT_TRUE(waitForEnd(runner));
    EXPECT_EQ(runner.phase(), Phase::failed);
    EXPECT_TRUE(runner.failureMessage().contains("listing refused")) << runner.failureMessage().toStdString();
}

TEST(CleanupRunner, StopShowsAtOnceAndALateAnswerNeverTouchesTheNextRun)
{
    CleanupWorld world;
    CleanupRunner runner;
    runner.start({}, world.bucket, world.session); // empty plan: nothing happens
    EXPECT_EQ(runner.phase(), Phase::idle);

    nuvelo::B2Bucket empty;
    empty.bucketID = world.emulator.createBucket(world.master.accountID, "nothing-here");
    world.emulator.injectFault("b2_delete_file_version", delay(400));
    runner.start({CleanupGroup::superseded}, world.bucket, world.session);
    ASSERT_TRUE(eventuallyTrue([&] { return runner.currentName().has_value(); }));
    runner.start({CleanupGroup::hidden}, world.bucket, world.session); // ignored while working
    runner.stop();
    EXPECT_EQ(runner.phase(), Phase::stopped);
    EXPECT_EQ(runner.currentName(), std::nullopt);

    // A new run on an empty bucket starts at once; the stopped run's end must not rewrite it.
    runner.start({CleanupGroup::superseded, CleanupGroup::unfinished}, empty, world.session);
    ASSERT_TRUE(waitForEnd(runner));
    blockingPool().waitForDone(10000);
    QTest::qWait(20);
    EXPECT_EQ(runner.phase(), Phase::finished);
    EXPECT_EQ(runner.deleted(), 0);
    EXPECT_EQ(runner.freedBytes(), 0);
}

TEST(CleanupPlan, SelectionSummaryAndExplanations)
{
    EXPECT_EQ(CleanupPlan::selectionSummary(1, 1), "Click the group to include or leave it out.");
    EXPECT_EQ(CleanupPlan::selectionSummary(0, 0), "Click the group to include or leave it out.");
    EXPECT_EQ(CleanupPlan::selectionSummary(2, 3),
              "2 of 3 selected: old versions and unfinished uploads to start with, never hidden files.");
    EXPECT_TRUE(CleanupPlan::selectionSummary(1, 3).startsWith("1 of 3"));
    EXPECT_TRUE(CleanupPlan::selectionSummary(2, 2).startsWith("2 of 2"));
    const CleanupPlan plan;
    EXPECT_FALSE(plan.includesHidden());
    EXPECT_EQ(plan.groups, (std::set<CleanupGroup>{CleanupGroup::superseded, CleanupGroup::unfinished}));
    EXPECT_TRUE(cleanupGroupExplanation(CleanupGroup::hidden).startsWith("Every version of a file that is hidden."));
}
