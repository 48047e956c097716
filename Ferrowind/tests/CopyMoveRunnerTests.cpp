/*
 * Drives CopyMoveRunner through prepare, start, stop, quit and destruction against two backends: a
 * shared B2 emulator that can delay or refuse single requests, and a scripted fake transport for
 * copies by parts. The PasteRun fixture gives each case a fresh account with a source and a
 * destination bucket, a session, an activity log and a runner. A case builds a clipboard record
 * from files it puts into the source, waits for the ready phase, then starts the runner and waits
 * until it is no longer running. Assertions read the emulator's request and in-flight counts, the
 * versions each bucket lists, the runner's counters and failures, and the log lines.
 */
#include "ActivityLog.h"
#include "AppDelegate.h"
#include "B2Session.h"
#include "BackgroundTask.h"
#include "ConfirmedWork.h"
#include "CopyMoveRunner.h"
#include "Settings.h"

#include "support/EmulatorSession.h"
#include "support/KeysTestSupport.h"
#include "support/QtPrinters.h"

#include "Nuvelo/testsupport/FakeSleeper.h"
#include "Nuvelo/testsupport/FakeTransport.h"

#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using Verb = CopyMovePlan::Verb;
using Phase = CopyMoveRunner::Phase;
using nlohmann::json;

// Turns a std::string into a QString so names and expected log text can be compared with the
// runner's Qt strings.
QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

// Builds a fault that answers one request with this HTTP status, B2 error code and message;
// refusal(400, "bad_request", "kept") reaches the failures as "B2 400 bad_request: kept".
b2emu::Emulator::Fault refusal(int status, const char* code, const char* message)
{
    b2emu::Emulator::Fault fault;
    fault.status = status;
    fault.code = code;
    fault.message = message;
    return fault;
}

// The normal answer, later.
b2emu::Emulator::Fault delay(int ms)
{
    // Status 0 with delayMs holds the request for ms milliseconds and then answers it normally.
    // Queued ahead of a refusal, delay(1) lets the first request through so that the refusal falls
    // on the second.
    b2emu::Emulator::Fault fault;
    fault.status = 0;
    fault.delayMs = ms;
    return fault;
}

// Every case shares this one emulator. That is why each case makes its own account and buckets,
// and why TearDown clears faults and waits out copies in flight.
b2emu::Emulator& emulator()
{
    return sharedEmulator();
}

// An account of its own with a source and a destination bucket, a session, a log and a runner.
class PasteRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Settings go into a temporary directory, so each case starts from its own settings file,
        // and the log is built on those settings.
        ASSERT_TRUE(m_dir.isValid());
        settings = std::make_unique<Settings>(m_dir.filePath(QStringLiteral("settings.ini")));
        log = std::make_unique<ActivityLog>(*settings, QString());
        account = emulator().createAccount();
        // Both bucket names take the first six characters of the account ID, so cases that share
        // the emulator get names of their own.
        source = emulator().createBucket(account.accountID, "source-" + account.accountID.substr(0, 6));
        destination = emulator().createBucket(account.accountID, "dest-" + account.accountID.substr(0, 6));
        session = emulatorSession(emulator(), account);
        // The bucket records come from the session's own bucket list. Any bucket that is not the
        // source is taken as the destination, which depends on the new account holding just these
        // two buckets.
        for (const auto& bucket : session->client()->listBuckets())
            (bucket.bucketID == source ? sourceBucket : destinationBucket) = bucket;
        // The runner keeps a raw pointer to the log. The log member is declared before the runner
        // member, so the runner is destroyed first.
        runner = std::make_unique<CopyMoveRunner>(log.get());
    }

    // A stopped run leaves its copies in flight; they end before the next case so that case counts only its own.
    void TearDown() override
    {
        // A fault a case did not use up would otherwise fall on the next case's requests.
        emulator().clearFaults();
        EXPECT_TRUE(keysWaitUntil([] { return emulator().servingNow("b2_copy_file") == 0; }));
    }

    // Uploads body under name into the source bucket and returns an item for that new version,
    // with its file ID and the body's length as size. Calling it again with the same name adds
    // another version, so the item returned last points at the newest one.
    B2Clipboard::Item item(const std::string& name, const std::string& body = "data")
    {
        const std::string id = emulator().putFile(source, name, body);
        return B2Clipboard::Item{q(name), q(id), false, false, static_cast<std::int64_t>(body.size()), 1, false};
    }

    B2Clipboard record(std::vector<B2Clipboard::Item> items, const QString& prefix = QString(),
                       B2Clipboard::Unit unit = B2Clipboard::Unit::file)
    {
        // The record holds the items in the order B2Clipboard::sortItems leaves them, not in the
        // order the case passed them.
        B2Clipboard::sortItems(items);
        // The record gives the account, the source bucket by ID and by name, the prefix the items
        // were copied under, and whether the items stand for files or for single versions.
        return B2Clipboard{q(account.accountID), q(source), q(sourceBucket.bucketName), prefix, unit, std::move(items)};
    }

    void prepare(Verb verb, const B2Clipboard& clipboard, const QString& prefix = QStringLiteral("in/"))
    {
        // Preparation finishes asynchronously, so this waits for the ready phase. The default
        // prefix "in/" is why the destination names in most cases begin with it.
        runner->prepare(verb, clipboard, session, destinationBucket, prefix);
        ASSERT_TRUE(keysWaitUntil([&] { return runner->phase() == Phase::ready; }));
    }

    // A move of one name that has three versions at the source, prepared and ready to start.
    void prepareMoveOfThreeVersions()
    {
        // The two older versions are put first, so the item made last, which goes on the
        // clipboard, points at the newest of the three.
        item("doc", "1");
        item("doc", "22");
        prepare(Verb::move, record({item("doc", "333")}));
    }

    void run()
    {
        // If the runner cannot start, the case fails with the runner's error text. Otherwise it
        // starts the runner and waits until the run ends, whatever phase it ends in.
        ASSERT_TRUE(runner->canStart()) << runner->error().value_or(QString()).toStdString();
        runner->start();
        ASSERT_TRUE(keysWaitUntil([&] { return !runner->isRunning(); }));
    }

    // Every version in a bucket as "name action", oldest first per name.
    std::vector<std::string> versions(const std::string& bucketID)
    {
        std::vector<std::string> found;
        // One page of up to 1000 entries is enough for the buckets these cases build. action is
        // B2's raw action, such as upload, hide or start.
        const auto page = session->client()->listFileVersions(bucketID, std::nullopt, std::nullopt, 1000);
        for (const auto& v : page.files)
            found.push_back(v.fileName + " " + v.action.rawValue);
        return found;
    }

    QTemporaryDir m_dir;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<ActivityLog> log;
    b2emu::Credentials account;
    std::string source;
    std::string destination;
    // Records taken from the session's bucket list. The destination record is passed to prepare,
    // and both supply the bucket names in the expected log text.
    nuvelo::B2Bucket sourceBucket;
    nuvelo::B2Bucket destinationBucket;
    std::shared_ptr<B2Session> session;
    std::unique_ptr<CopyMoveRunner> runner;
};

} // namespace

TEST_F(PasteRun, CopiesThreeFilesWithoutListingTheSource)
{
    // Files of 2, 3 and 0 bytes. The empty one checks how a zero-byte copy is logged.
    const auto clipboard = record({item("a.txt", "aa"), item("b.txt", "bbb"), item("c.txt", "")});
    // The listing count before prepare is the baseline: counting a copy of whole files takes sizes
    // from the record and does not list the source's versions.
    const int versionListings = emulator().requestCount("b2_list_file_versions");
    prepare(Verb::copy, clipboard);
    EXPECT_EQ(emulator().requestCount("b2_list_file_versions"), versionListings);
    // Count {3, 3, 5, 0, 0}: the third field, 5, is 2 + 3 + 0 bytes.
    EXPECT_EQ(runner->count(), (CopyMoveRunner::Count{3, 3, 5, 0, 0}));
    EXPECT_EQ(runner->expansion().size(), 3);
    EXPECT_EQ(runner->error(), std::nullopt);

    run();
    EXPECT_EQ(runner->phase(), Phase::finished);
    EXPECT_EQ(runner->copied(), 3);
    EXPECT_EQ(runner->namesDone(), 3);
    EXPECT_EQ(runner->current(), std::nullopt);
    // Each name lands under "in/" as a fresh upload, and the source keeps its three versions
    // because a copy removes nothing.
    EXPECT_EQ(versions(destination), (std::vector<std::string>{"in/a.txt upload", "in/b.txt upload", "in/c.txt upload"}));
    EXPECT_EQ(versions(source).size(), 3u);
    // One opening notice names the verb and the number of files. The empty file's own line carries
    // "0 bytes" as its detail.
    const auto opening = keysEntriesStartingWith(*log, QStringLiteral("Copy 3 files: the root of "));
    ASSERT_EQ(opening.size(), 1);
    EXPECT_EQ(opening[0].level, nuvelo::B2LogLevel::notice);
    const auto empty = keysEntries(*log, QStringLiteral("Copied c.txt to in/c.txt in ") + q(destinationBucket.bucketName));
    ASSERT_EQ(empty.size(), 1);
    EXPECT_EQ(empty[0].detail, QStringLiteral("0 bytes"));
}

// Start returns at once: the paste runs while its names are still being made, away from the window. Then it copies
// exactly the names of the plan, each once; stopped before they are made, it copies nothing.
TEST_F(PasteRun, StartLeavesMakingTheNamesToAWorkerAndCopiesEachNameOfThePlanOnce)
{
    struct Case {
        const char* what;
        bool stopAtOnce;
    };
    const Case cases[] = {{"run to its end", false}, {"stopped at once", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each pass gets its own top folder, so the second pass's destination listing and "Copied"
        // lines stay apart from the first pass's, although both share the log and the buckets.
        const std::string top = c.stopAtOnce ? "stopped/" : "whole/";
        item(top + "docs/a.txt", "a");
        item(top + "docs/sub/b.txt", "bb");
        // An item for the folder docs/ with no file ID. Its two files, one of them a level deeper,
        // are found only when the names are made, which gives four names together with c.txt and
        // d.txt.
        const B2Clipboard::Item docs{q(top + "docs/"), std::nullopt, true, false, 0, 0, false};
        CopyMoveRunner paste(log.get());
        // The record's prefix and the destination prefix are both top, so each name keeps its
        // path: top + "c.txt" lands as top + "c.txt".
        paste.prepare(Verb::copy, record({docs, item(top + "c.txt", "ccc"), item(top + "d.txt")}, q(top)), session,
                      destinationBucket, q(top));
        ASSERT_TRUE(keysWaitUntil([&] { return paste.phase() == Phase::ready; }));
        ASSERT_TRUE(paste.canStart());
        const int copiesBefore = emulator().requestCount("b2_copy_file");

        paste.start();
        // Right after start the phase is already running but namesTotal is still 0, which shows
        // the names were not made inside start.
        EXPECT_EQ(paste.phase(), Phase::running);
        EXPECT_TRUE(paste.isRunning());
        EXPECT_EQ(paste.namesTotal(), 0) << "the names were made while Start held the window";
        if (c.stopAtOnce)
            paste.stop();
        ASSERT_TRUE(keysWaitUntil([&] { return !paste.isRunning(); }));
        // Once the run has ended, ConfirmedWork no longer counts a copy or move as running, so the
        // quit question would not mention it.
        EXPECT_EQ(ConfirmedWork::shared().running().copyMoves, 0);
        // A run stopped at once still reports all four names as its total.
        EXPECT_EQ(paste.namesTotal(), 4);
        EXPECT_EQ(paste.total(), 4);

        std::vector<std::string> landed;
        // The listing is limited to top, so only this pass's files are counted.
        for (const auto& v : session->client()->listFileVersions(destination, std::nullopt, std::nullopt, 1000, top).files)
            landed.push_back(v.fileName);
        QStringList copiedLines;
        for (const LogEntry& entry : log->entries())
            if (entry.message.startsWith(q("Copied " + top)))
                copiedLines << entry.message;
        const QString bucketName = q(destinationBucket.bucketName);
        if (c.stopAtOnce) {
            EXPECT_EQ(paste.phase(), Phase::stopped);
            EXPECT_EQ(paste.namesDone(), 0);
            EXPECT_TRUE(landed.empty());
            EXPECT_TRUE(copiedLines.isEmpty());
            EXPECT_EQ(emulator().requestCount("b2_copy_file"), copiesBefore);
        } else {
            EXPECT_EQ(paste.phase(), Phase::finished);
            EXPECT_EQ(paste.namesDone(), 4);
            EXPECT_EQ(paste.copied(), 4);
            EXPECT_EQ(landed, (std::vector<std::string>{top + "c.txt", top + "d.txt", top + "docs/a.txt",
                                                        top + "docs/sub/b.txt"}));
            EXPECT_EQ(emulator().requestCount("b2_copy_file"), copiesBefore + 4);
            // The copies run concurrently, so the log lines are sorted before they are compared.
            copiedLines.sort();
            EXPECT_EQ(copiedLines, (QStringList{q("Copied " + top + "c.txt to " + top + "c.txt in ") + bucketName,
                                                q("Copied " + top + "d.txt to " + top + "d.txt in ") + bucketName,
                                                q("Copied " + top + "docs/a.txt to " + top + "docs/a.txt in ") + bucketName,
                                                q("Copied " + top + "docs/sub/b.txt to " + top + "docs/sub/b.txt in ") +
                                                    bucketName}));
        }
    }
}

TEST_F(PasteRun, MovesTwentyOneFilesAfterOneWalkOfTheSource)
{
    std::vector<B2Clipboard::Item> items;
    for (int i = 0; i < 21; ++i)
        items.push_back(item("f" + std::to_string(100 + i)));
    // f100 gets a newer version, so the 21 names hold 22 versions between them.
    emulator().putFile(source, "f100", "newer"); // a name with two versions
    const int before = emulator().requestCount("b2_list_file_versions");
    prepare(Verb::move, record(items));
    // The move lists the source's versions exactly once while preparing, however many names it
    // holds.
    EXPECT_EQ(emulator().requestCount("b2_list_file_versions"), before + 1);
    EXPECT_EQ(runner->count()->files, 21);
    EXPECT_EQ(runner->count()->versions, 22);

    run();
    EXPECT_EQ(runner->phase(), Phase::finished);
    // All 22 versions are deleted from the source, and each of f100's two removals gets its own
    // log line.
    EXPECT_EQ(runner->deleted(), 22);
    EXPECT_TRUE(versions(source).empty());
    EXPECT_EQ(versions(destination).size(), 22u);
    EXPECT_EQ(keysEntriesStartingWith(*log, QStringLiteral("Permanently deleted a version of f100")).size(), 2);
}

TEST_F(PasteRun, AMoveKeepsEveryVersionOfANameWhoseCopyFailed)
{
    prepareMoveOfThreeVersions();
    ASSERT_EQ(runner->count()->versions, 3);
    // The first copy is answered normally, the second refused.
    emulator().injectFault("b2_copy_file", delay(1));
    emulator().injectFault("b2_copy_file", refusal(400, "bad_request", "refused copy"));
    run();
    EXPECT_EQ(runner->phase(), Phase::failed);
    // All three versions count as done: two were copied and none deleted. With one copy refused,
    // the move keeps every source version, and the name appears twice among the failures, once for
    // the B2 error and once for the kept sources.
    EXPECT_EQ(runner->done(), 3);
    EXPECT_EQ(runner->copied(), 2);
    EXPECT_EQ(runner->deleted(), 0);
    EXPECT_EQ(runner->failures(), (QStringList{QStringLiteral("doc: B2 400 bad_request: refused copy"),
                                               QStringLiteral("doc: not every version could be copied, so nothing was removed")}));
    EXPECT_EQ(versions(source).size(), 3u);
    // Both failure lines belong to one name, so failedNames is 1.
    EXPECT_EQ(runner->failedNames(), 1);
    EXPECT_EQ(keysEntries(*log, QStringLiteral("Failed: copy doc")).size(), 1);
}

TEST_F(PasteRun, AFailedRemovalIsRecordedAndTheOtherRemovalsGoOn)
{
    // doc gets two versions. The injected refusal makes one of the two deletions fail while the
    // other goes through.
    item("doc", "1");
    const auto clipboard = record({item("doc", "22")});
    prepare(Verb::move, clipboard);
    emulator().injectFault("b2_delete_file_version", refusal(400, "bad_request", "kept"));
    run();
    EXPECT_EQ(runner->phase(), Phase::failed);
    EXPECT_EQ(runner->deleted(), 1);
    // The failure text says the copy succeeded and adds the B2 error for the removal.
    EXPECT_EQ(runner->failures(), QStringList{QStringLiteral("doc: copied, but the original could not be removed: B2 400 bad_request: kept")});
    // One version stays at the source while both reached the destination, and the run ends failed.
    EXPECT_EQ(versions(source).size(), 1u);
    EXPECT_EQ(versions(destination).size(), 2u);
    EXPECT_EQ(keysEntries(*log, QStringLiteral("Failed: delete doc after moving it")).size(), 1);
}

TEST_F(PasteRun, MovesAFolderWithAHideMarkerAndLeavesAnUnfinishedUpload)
{
    item("docs/a.txt", "a");
    // Hiding docs/a.txt puts a hide marker on top of its upload.
    session->client()->hideFile(source, "docs/a.txt");
    item("docs/sub/b.txt", "b");
    // An unfinished large file shows only as a start entry, and the move leaves it at the source.
    session->client()->startLargeFile(source, "docs/big.bin", "b2/x-auto", {});
    const B2Clipboard::Item docs{QStringLiteral("docs/"), std::nullopt, true, false, 0, 0, false};
    prepare(Verb::move, record({docs}), QStringLiteral("moved/"));
    // The bytes field is 2, one byte each for a.txt and b.txt. copied() later reads 2 as well,
    // because the hide marker is recreated with a hide and not copied.
    EXPECT_EQ(runner->count(), (CopyMoveRunner::Count{3, 3, 2, 0, 0}));

    run();
    EXPECT_EQ(runner->phase(), Phase::finished) << runner->failures().join('\n').toStdString();
    EXPECT_EQ(runner->copied(), 2);
    EXPECT_EQ(versions(destination), (std::vector<std::string>{"moved/docs/a.txt hide", "moved/docs/a.txt upload",
                                                               "moved/docs/sub/b.txt upload"}));
    // Only the unfinished upload's start entry remains at the source.
    EXPECT_EQ(versions(source), std::vector<std::string>{"docs/big.bin start"});
    const QString bucketName = q(sourceBucket.bucketName);
    // The marker is removed from the source and rebuilt at the destination with a hide, and that
    // log line names the marker it came from.
    EXPECT_EQ(keysEntries(*log, QStringLiteral("Removed the hide marker docs/a.txt from ") + bucketName).size(), 1);
    const auto hid = keysEntries(*log, QStringLiteral("Hid moved/docs/a.txt in ") + q(destinationBucket.bucketName));
    ASSERT_EQ(hid.size(), 1);
    EXPECT_EQ(hid[0].detail, QStringLiteral("recreating the hide marker from docs/a.txt"));
}

TEST_F(PasteRun, AVersionMoveTakesEachVersionFromB2NotFromTheClipboard)
{
    B2Clipboard::Item real = item("v.txt", "real");
    // A bad record: it calls a real version a hide marker, and names a version that is not in this bucket.
    real.isHideMarker = true;
    // A file ID that this bucket does not hold, under the same name as real.
    const B2Clipboard::Item stranger{QStringLiteral("v.txt"), QStringLiteral("4_not_here"), false, false, 3, 2, false};
    // An item with no file ID at all, under a second name.
    const B2Clipboard::Item noID{QStringLiteral("w.txt"), std::nullopt, false, false, 3, 2, false};
    const B2Clipboard::Item companion = item("v.txt", "x"); // keeps the marker from standing alone in the plan
    prepare(Verb::move, record({real, stranger, companion, noID}, QString(), B2Clipboard::Unit::version));
    // The plan accepts the record. The clipboard's claims are tested when the run looks each
    // version up at B2.
    ASSERT_EQ(runner->plan()->refusal, std::nullopt);

    run();
    EXPECT_EQ(runner->phase(), Phase::failed);
    // The real version arrived as a copy (not as a marker); with one version of its name not found, nothing of the
    // name left the source, and nothing was deleted on the clipboard's word alone.
    EXPECT_EQ(versions(destination), (std::vector<std::string>{"in/v.txt upload", "in/v.txt upload"}));
    EXPECT_EQ(runner->deleted(), 0);
    EXPECT_EQ(versions(source).size(), 2u);
    const QString bucketName = q(sourceBucket.bucketName);
    for (const QString& name : {QStringLiteral("v.txt"), QStringLiteral("w.txt")}) {
        EXPECT_TRUE(runner->failures().contains(name + QStringLiteral(": Backblaze no longer lists this version in ")
                                                + bucketName + QStringLiteral(", so it was not moved")));
        EXPECT_TRUE(runner->failures().contains(name + QStringLiteral(": not every version could be copied, so nothing was removed")));
    }
    // Four failures in all: for each of v.txt and w.txt, one line saying the version is not listed
    // and one saying nothing was removed.
    EXPECT_EQ(runner->failures().size(), 4);
    EXPECT_EQ(runner->failedNames(), 2);
}

TEST_F(PasteRun, ACopiedItemWithoutAFileIDIsAFailure)
{
    // A copy needs the source file ID. This item fails on that account and still counts as done.
    const B2Clipboard::Item noID{QStringLiteral("w.txt"), std::nullopt, false, false, 3, 2, false};
    prepare(Verb::copy, record({noID}));
    run();
    EXPECT_EQ(runner->phase(), Phase::failed);
    EXPECT_EQ(runner->failures(),
              QStringList{QStringLiteral("w.txt: the copied item carries no file ID, so it was not copied")});
    EXPECT_EQ(runner->done(), 1);
}

TEST_F(PasteRun, StopStartsNoFurtherNameAndEndsStopped)
{
    std::vector<B2Clipboard::Item> items;
    for (int i = 0; i < 12; ++i)
        items.push_back(item("s" + std::to_string(10 + i)));
    prepare(Verb::copy, record(items));
    // Each of the twelve copies is held 200 ms, so Stop arrives while the first names are still in
    // flight.
    emulator().injectFault("b2_copy_file", delay(200), 12);
    runner->start();
    // Waits until some name is being worked on, so that the stop falls in the middle of the run.
    ASSERT_TRUE(keysWaitUntil([&] { return runner->current().has_value(); }));
    runner->stop();
    ASSERT_TRUE(keysWaitUntil([&] { return !runner->isRunning(); }));
    EXPECT_EQ(runner->phase(), Phase::stopped);
    // At most the names already in flight, four at a time, finish after Stop, and none starts
    // after it.
    EXPECT_LE(runner->done(), 4);
    EXPECT_EQ(runner->current(), std::nullopt);
    // A stop is not a failure, so nothing is recorded.
    EXPECT_TRUE(runner->failures().isEmpty());
}

TEST_F(PasteRun, StopInTheMiddleOfANameCountsTheCopyInFlightAndKeepsTheSources)
{
    prepareMoveOfThreeVersions();
    ASSERT_EQ(runner->count()->versions, 3);
    // The first copy is answered at once; the second is held at the server while Stop is pressed.
    emulator().injectFault("b2_copy_file", delay(1));
    emulator().injectFault("b2_copy_file", delay(1500));
    runner->start();
    // copied() == 1 with one copy being served means the held copy is the second version's.
    ASSERT_TRUE(keysWaitUntil([&] { return runner->copied() == 1 && emulator().servingNow("b2_copy_file") == 1; }));
    runner->stop();
    ASSERT_TRUE(keysWaitUntil([&] { return !runner->isRunning(); }));
    // The held copy still completes at B2 after the stop, so the destination ends with two
    // versions of doc.
    ASSERT_TRUE(keysWaitUntil([] { return emulator().servingNow("b2_copy_file") == 0; }));
    const std::size_t landed = versions(destination).size();
    EXPECT_EQ(landed, 2u);
    EXPECT_EQ(runner->phase(), Phase::stopped);
    // The runner counts and logs the copy that was in flight when Stop came, so its count matches
    // what landed.
    EXPECT_EQ(runner->copied(), static_cast<int>(landed));
    EXPECT_EQ(keysEntries(*log, QStringLiteral("Copied doc to in/doc in ") + q(destinationBucket.bucketName)).size(),
              static_cast<qsizetype>(landed));
    EXPECT_EQ(runner->deleted(), 0);
    // The name was cut between versions, so none of its three source versions is deleted.
    EXPECT_EQ(versions(source).size(), 3u) << "a name stopped half way keeps every source version";
}

// Stop pressed after the last name, while the source is looked at for what arrived there since: every name has
// moved, so the move ends finished; the stop ends only the look.
TEST_F(PasteRun, StopAfterTheLastNameEndsTheLookAndTheMoveFinished)
{
    prepare(Verb::move, record({item("l1"), item("l2"), item("l3")}));
    // The move's own version listing already ran during prepare, so the next listing to be held is
    // the look at the source after the last name.
    emulator().injectFault("b2_list_file_versions", delay(1500));
    runner->start();
    // Once this listing is being served, all three names have moved and their source versions are
    // gone.
    ASSERT_TRUE(keysWaitUntil([] { return emulator().servingNow("b2_list_file_versions") == 1; }));
    EXPECT_TRUE(runner->isRunning());
    EXPECT_TRUE(versions(source).empty());
    EXPECT_EQ(versions(destination).size(), 3u);
    EXPECT_EQ(runner->namesDone(), 3);

    runner->stop();
    ASSERT_TRUE(keysWaitUntil([&] { return !runner->isRunning(); }));
    // A stop during that look leaves the phase finished, not stopped, and all three deletions
    // stand.
    EXPECT_EQ(runner->phase(), Phase::finished);
    EXPECT_EQ(runner->deleted(), 3);
    EXPECT_TRUE(runner->failures().isEmpty());
    // With 3 of 3 names done and nothing left at the source, the summary is the plain
    // moved-and-removed sentence.
    EXPECT_EQ(runner->plan()->resultText(runner->namesDone(), runner->namesTotal(), 0, runner->leftAtSource()),
              QStringLiteral("3 files moved and removed from ") + q(sourceBucket.bucketName) + QLatin1Char('.'));
    EXPECT_EQ(keysEntriesStartingWith(*log, QStringLiteral("Permanently deleted a version of l")).size(), 3);
    // The held listing is left to end so it cannot run into the next case.
    EXPECT_TRUE(keysWaitUntil([] { return emulator().servingNow("b2_list_file_versions") == 0; }));
}

// The sheet holding the runner goes (its pane left, its window closed) while removals are held at B2: its end
// waits for nothing, and the move goes on to its last name, every line logged.
TEST_F(PasteRun, AMoveGoesOnWhenItsRunnerIsDestroyed)
{
    std::vector<B2Clipboard::Item> items;
    for (int i = 0; i < 6; ++i)
        items.push_back(item("m" + std::to_string(i)));
    prepare(Verb::move, record(items));
    // Each of the six deletions is held 600 ms, so the runner is destroyed while one of them is
    // still at B2.
    emulator().injectFault("b2_delete_file_version", delay(600), 6);
    runner->start();
    ASSERT_TRUE(keysWaitUntil([] { return emulator().servingNow("b2_delete_file_version") > 0; }));
    EXPECT_EQ(ConfirmedWork::shared().running().copyMoves, 1); // the quit question counts it

    // Destroying the runner returns at once. The move keeps going and stays counted by
    // ConfirmedWork until its last name is done.
    runner.reset();
    EXPECT_GT(emulator().servingNow("b2_delete_file_version"), 0) << "the removal held at B2 was not waited for";
    EXPECT_EQ(ConfirmedWork::shared().running().copyMoves, 1);
    ASSERT_TRUE(keysWaitUntil([] { return ConfirmedWork::shared().running().copyMoves == 0; }));
    EXPECT_TRUE(versions(source).empty());
    EXPECT_EQ(versions(destination).size(), 6u);
    EXPECT_EQ(keysEntriesStartingWith(*log, QStringLiteral("Copied m")).size(), 6);
    EXPECT_EQ(keysEntriesStartingWith(*log, QStringLiteral("Permanently deleted a version of m")).size(), 6);
}

// At quit the names in hand are finished, a copied file's removal included, and no further name starts.
TEST_F(PasteRun, AtQuitAMoveFinishesTheNamesInHandAndStartsNoOther)
{
    std::vector<B2Clipboard::Item> items;
    for (int i = 0; i < 6; ++i)
        items.push_back(item("q" + std::to_string(i)));
    prepare(Verb::move, record(items));
    // Copies are held 300 ms so that namesInFlight names, the runner's limit, are busy when the
    // quit begins.
    emulator().injectFault("b2_copy_file", delay(300), 6);
    runner->start();
    // Four copies being served at once means four names are in hand, and the other two have not
    // started.
    ASSERT_TRUE(keysWaitUntil([] { return emulator().servingNow("b2_copy_file") == CopyMoveRunner::namesInFlight; }));

    // finishBeforeExit waits, for up to 20 seconds, for the names in hand to end. Of the six
    // names, four finish, removal included, and two stay at the source.
    EXPECT_TRUE(ConfirmedWork::shared().finishBeforeExit(std::chrono::seconds(20)));
    EXPECT_EQ(ConfirmedWork::shared().running().copyMoves, 0);
    EXPECT_EQ(versions(destination).size(), 4u);
    EXPECT_EQ(versions(source).size(), 2u);
    EXPECT_EQ(keysEntriesStartingWith(*log, QStringLiteral("Permanently deleted a version of q")).size(), 4);
    // A run ended by the quit finishes in the stopped phase.
    EXPECT_EQ(runner->phase(), Phase::stopped);
    EXPECT_FALSE(runner->isRunning());
}

// At quit the name in hand is finished whatever version it has reached: every version arrives, oldest first, so the
// destination's current version is the newest, and a move removes the sources only once all of them arrived.
TEST_F(PasteRun, AtQuitEveryVersionOfTheNameInHandArrives)
{
    // A copy of the three versions picked, and a move of the file with its three versions.
    struct Case {
        Verb verb;
        const char* name;
        std::size_t leftAtSource;
    };
    // The copy picks all three versions with the version unit and leaves all three at the source.
    // The move picks the file by its newest version and leaves none.
    const Case cases[] = {{Verb::copy, "copied-doc", 3}, {Verb::move, "moved-doc", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        const std::vector<B2Clipboard::Item> versionsPicked{item(name, "1"), item(name, "22"), item(name, "333")};
        const B2Clipboard clipboard = c.verb == Verb::copy
            ? record(versionsPicked, QString(), B2Clipboard::Unit::version)
            : record({versionsPicked.back()});
        CopyMoveRunner paste(log.get());
        paste.prepare(c.verb, clipboard, session, destinationBucket, QStringLiteral("in/"));
        ASSERT_TRUE(keysWaitUntil([&] { return paste.phase() == Phase::ready; }));
        ASSERT_EQ(paste.count()->versions, 3);
        // The first copy is answered at once; the second is still at B2 when the user quits.
        emulator().injectFault("b2_copy_file", delay(1));
        emulator().injectFault("b2_copy_file", delay(800));
        paste.start();
        ASSERT_TRUE(keysWaitUntil([&] { return paste.copied() == 1 && emulator().servingNow("b2_copy_file") == 1; }));
        const std::string destinationName = "in/" + name;
        // The listing gives the newest version first, so inserting each at the front yields oldest
        // first. The bodies "1", "22" and "333" show as lengths 1, 2 and 3.
        auto lengthsAt = [&](const std::string& bucketID, const std::string& fileName) {
            std::vector<std::int64_t> lengths; // oldest first
            for (const auto& v : session->client()->listFileVersions(bucketID, fileName, std::nullopt, 100, fileName).files)
                lengths.insert(lengths.begin(), v.contentLength);
            return lengths;
        };
        // Before the quit only the oldest version, length 1, has arrived.
        EXPECT_EQ(lengthsAt(destination, destinationName), std::vector<std::int64_t>{1});
        EXPECT_EQ(lengthsAt(source, name).size(), 3u);

        EXPECT_TRUE(ConfirmedWork::shared().finishBeforeExit(std::chrono::seconds(20)));
        EXPECT_EQ(ConfirmedWork::shared().running().copyMoves, 0);
        // After the quit all three have arrived in order, and the name's current version at the
        // destination is the 3-byte one.
        EXPECT_EQ(lengthsAt(destination, destinationName), (std::vector<std::int64_t>{1, 2, 3}));
        const auto current = session->client()->listFileNames(destination, destinationName, 1, destinationName);
        ASSERT_EQ(current.files.size(), 1u);
        EXPECT_EQ(current.files[0].contentLength, 3) << "the destination's current version is the newest";
        EXPECT_EQ(lengthsAt(source, name).size(), c.leftAtSource);
        EXPECT_EQ(paste.phase(), Phase::finished);
        EXPECT_EQ(paste.namesDone(), 1);
        // Every copy is logged, and every removal after the last copy.
        QStringList told;
        // Collects the first word of each log line that names this file, in log order, so a move
        // must log all three copies before any removal.
        for (const LogEntry& entry : log->entries())
            if (entry.message.contains(q(" " + name + " ")))
                told << entry.message.section(QLatin1Char(' '), 0, 0);
        const QStringList expected = c.verb == Verb::move
            ? QStringList{"Copied", "Copied", "Copied", "Permanently", "Permanently", "Permanently"}
            : QStringList{"Copied", "Copied", "Copied"};
        EXPECT_EQ(told, expected);
    }
}

// Stop, unlike the quit, ends a name between its versions: the one being copied finishes, the rest are not copied,
// a move removes nothing of the name, and the log names the file it cut and how far it got.
TEST_F(PasteRun, AStopBetweenVersionsNamesTheFileItCut)
{
    const std::string name = "stopped-doc";
    const std::vector<B2Clipboard::Item> picked{item(name, "1"), item(name, "22"), item(name, "333")};
    CopyMoveRunner paste(log.get());
    // A move of one file with three versions, cut by Stop rather than by the quit.
    paste.prepare(Verb::move, record({picked.back()}), session, destinationBucket, QStringLiteral("in/"));
    ASSERT_TRUE(keysWaitUntil([&] { return paste.phase() == Phase::ready; }));
    ASSERT_EQ(paste.count()->versions, 3);
    // As in the quit case, the second copy is held so that Stop lands between versions.
    emulator().injectFault("b2_copy_file", delay(1));
    emulator().injectFault("b2_copy_file", delay(800));
    paste.start();
    ASSERT_TRUE(keysWaitUntil([&] { return paste.copied() == 1 && emulator().servingNow("b2_copy_file") == 1; }));
    paste.stop();
    ASSERT_TRUE(keysWaitUntil([&] { return paste.phase() == Phase::stopped; }));

    std::vector<std::int64_t> atDestination; // oldest first
    for (const auto& v : session->client()->listFileVersions(destination, "in/" + name, std::nullopt, 100, "in/" + name).files)
        atDestination.insert(atDestination.begin(), v.contentLength);
    EXPECT_EQ(atDestination, (std::vector<std::int64_t>{1, 2})) << "the copy in flight finished; the third never began";
    // The move removed nothing of the cut name, so all three source versions remain.
    EXPECT_EQ(session->client()->listFileVersions(source, name, std::nullopt, 100, name).files.size(), 3u);
    const auto entries = log->entries();
    // The cut is logged under the destination name with how many of the versions arrived, here 2
    // of 3.
    const auto cut = std::find_if(entries.begin(), entries.end(), [](const LogEntry& e) {
        return e.message == QStringLiteral("Stopped in/stopped-doc after 2 of 3 versions");
    });
    ASSERT_NE(cut, entries.end());
    EXPECT_EQ(cut->detail, QStringLiteral("The rest were not copied, and none of its versions were removed from ") +
                               q(sourceBucket.bucketName) + QLatin1Char('.'));
}

// The sheet goes while its count waits on B2: nothing waits for the count, and nothing of it reaches the runner
// that has gone (clean under the address sanitizer).
TEST_F(PasteRun, ARunnerDestroyedWhileCountingWaitsForNothing)
{
    const auto clipboard = record({item("counted.txt")});
    // A move's count is the source version listing. Holding it 600 ms keeps the runner counting
    // when it is destroyed.
    emulator().injectFault("b2_list_file_versions", delay(600));
    runner->prepare(Verb::move, clipboard, session, destinationBucket, QStringLiteral("in/"));
    ASSERT_TRUE(keysWaitUntil([] { return emulator().servingNow("b2_list_file_versions") > 0; }));

    runner.reset();
    // Destroying the runner does not wait for the held listing.
    EXPECT_GT(emulator().servingNow("b2_list_file_versions"), 0) << "the count held at B2 was not waited for";
    ASSERT_TRUE(keysWaitUntil([] { return emulator().servingNow("b2_list_file_versions") == 0; }));
    // The listing ends and the blocking pool empties, and then events are processed, so any late
    // result is delivered while the runner is already gone.
    ASSERT_TRUE(keysWaitUntil([] { return blockingPool().activeThreadCount() == 0; }));
    QCoreApplication::processEvents();
    // Nothing was moved: the source still holds its one version.
    EXPECT_EQ(versions(source).size(), 1u);
}

// The sheet goes while the destination is listed and the paste planned: nothing of it reaches the runner that
// has gone, and the count that would follow is never asked of B2 (clean under the address sanitizer).
TEST_F(PasteRun, ARunnerDestroyedWhilePlanningReceivesNothingAndCountsNothing)
{
    const auto clipboard = record({item("planned.txt")});
    // A file already sits at the destination name. The destination listing, held here for 600 ms,
    // is the planning step.
    emulator().putFile(destination, "in/planned.txt", "there");
    // Baseline for the source version listing that a move's count would make after planning.
    const int counts = emulator().requestCount("b2_list_file_versions");
    emulator().injectFault("b2_list_file_names", delay(600));
    runner->prepare(Verb::move, clipboard, session, destinationBucket, QStringLiteral("in/"));
    ASSERT_TRUE(keysWaitUntil([] { return emulator().servingNow("b2_list_file_names") > 0; }));

    runner.reset();
    ASSERT_TRUE(keysWaitUntil([] { return emulator().servingNow("b2_list_file_names") == 0; }));
    ASSERT_TRUE(keysWaitUntil([] { return blockingPool().activeThreadCount() == 0; }));
    QCoreApplication::processEvents();
    // A second round of events gives anything posted during the first round its turn too.
    QCoreApplication::processEvents();
    // The count that planning would have led to never reached B2.
    EXPECT_EQ(emulator().requestCount("b2_list_file_versions"), counts);
    EXPECT_EQ(versions(source).size(), 1u);
}

// A paste prepared again while the first preparation is still planning: only the newer plan shows, before and
// after the older one's late answer would have come.
TEST_F(PasteRun, APlanOfASupersededPreparationNeverShows)
{
    const auto clipboard = record({item("a.txt")});
    emulator().putFile(destination, "in/a.txt", "there");
    emulator().injectFault("b2_list_file_names", delay(600));
    // The first preparation, aimed at "in/", is held in its destination listing.
    runner->prepare(Verb::copy, clipboard, session, destinationBucket, QStringLiteral("in/"));
    ASSERT_TRUE(keysWaitUntil([] { return emulator().servingNow("b2_list_file_names") > 0; }));

    // Preparing again for "out/" supersedes the first. The fixture's prepare waits for ready,
    // which the newer plan reaches while the older listing is still held.
    prepare(Verb::copy, clipboard, QStringLiteral("out/"));
    auto shown = [&] {
        return runner->plan() ? runner->plan()->steps.at(0).destinationName : QStringLiteral("(none)");
    };
    EXPECT_EQ(shown(), QStringLiteral("out/a.txt"));
    ASSERT_TRUE(keysWaitUntil([] { return emulator().servingNow("b2_list_file_names") == 0; }));
    ASSERT_TRUE(keysWaitUntil([] { return blockingPool().activeThreadCount() == 0; }));
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    // After the older answer has had every chance to arrive, the plan still shows out/ and the
    // runner is still ready.
    EXPECT_EQ(shown(), QStringLiteral("out/a.txt"));
    EXPECT_EQ(runner->plan()->destinationPrefix, QStringLiteral("out/"));
    EXPECT_EQ(runner->phase(), Phase::ready);
}

TEST_F(PasteRun, AtMostFourNamesAreCopiedAtOnce)
{
    std::vector<B2Clipboard::Item> items;
    for (int i = 0; i < 7; ++i)
        items.push_back(item("bound" + std::to_string(i)));
    prepare(Verb::copy, record(items));
    // Seven copies held 60 ms each keep enough names busy that the peak number of copies served at
    // once reaches namesInFlight and never goes over it.
    emulator().injectFault("b2_copy_file", delay(60), 7);
    run();
    EXPECT_EQ(runner->phase(), Phase::finished);
    EXPECT_EQ(emulator().peakConcurrency("b2_copy_file"), CopyMoveRunner::namesInFlight);
}

TEST_F(PasteRun, APlanThatIsRefusedListsNothingAtTheSource)
{
    const auto clipboard = record({item("a.txt")});
    const int before = emulator().requestCount("b2_list_file_versions");
    CopyMoveRunner same(log.get());
    // A paste into the source bucket's root, the folder the item came from, is refused as
    // sameFolder. The refused plan has no count, cannot start and lists no versions.
    same.prepare(Verb::move, clipboard, session, sourceBucket, QString());
    ASSERT_TRUE(keysWaitUntil([&] { return same.phase() == Phase::ready; }));
    EXPECT_EQ(same.plan()->refusal->kind, CopyMovePlan::Refusal::Kind::sameFolder);
    EXPECT_EQ(same.count(), std::nullopt);
    EXPECT_FALSE(same.canStart());
    EXPECT_EQ(emulator().requestCount("b2_list_file_versions"), before);
}

TEST_F(PasteRun, TheSourceBucketIsNamedByItsIDAndAnUnknownIDIsRefused)
{
    // A record that pairs the source bucket's ID with another bucket's name: the versions leave the source, so
    // the sheet and the log name the source.
    B2Clipboard mislabelled = record({item("a.txt")});
    // The bucket name is wrong, but the bucket ID is still the source's.
    mislabelled.bucketName = QStringLiteral("photos");
    prepare(Verb::move, mislabelled);
    ASSERT_FALSE(runner->plan()->refusal.has_value());
    // The description follows the bucket ID, so it gives the source bucket's real name, not
    // photos.
    EXPECT_EQ(runner->plan()->sourceDescription(), q(sourceBucket.bucketName));
    run();
    EXPECT_TRUE(versions(source).empty());
    // The opening log line names the real source as well.
    EXPECT_EQ(keysEntriesStartingWith(*log, QStringLiteral("Move 1 file: the root of ") + q(sourceBucket.bucketName)).size(),
              1);
    EXPECT_TRUE(keysEntriesStartingWith(*log, QStringLiteral("Move 1 file: the root of photos")).isEmpty());

    // A bucket ID this key's bucket list does not hold: nothing to start, and the sheet says why.
    B2Clipboard unknown = record({item("b.txt")});
    // An ID that is not in this key's bucket list.
    unknown.bucketID = QStringLiteral("no-such-bucket");
    const int listings = emulator().requestCount("b2_list_file_versions");
    CopyMoveRunner other(log.get());
    other.prepare(Verb::move, unknown, session, destinationBucket, QStringLiteral("in/"));
    ASSERT_TRUE(keysWaitUntil([&] { return other.phase() == Phase::ready; }));
    ASSERT_TRUE(other.plan()->refusal.has_value());
    EXPECT_EQ(other.plan()->refusal->kind, CopyMovePlan::Refusal::Kind::unknownBucket);
    EXPECT_EQ(other.plan()->refusal->message(),
              QStringLiteral("The bucket these files were copied from is not among this key's buckets, so they cannot "
                             "be pasted. Copy them again from their bucket."));
    EXPECT_FALSE(other.canStart());
    // The unknown bucket is refused before any version is listed.
    EXPECT_EQ(emulator().requestCount("b2_list_file_versions"), listings);
}

TEST_F(PasteRun, KeepBothRebuildsThePlanWhenReady)
{
    // An existing in/a.txt makes the paste collide.
    emulator().putFile(destination, "in/a.txt", "there");
    prepare(Verb::copy, record({item("a.txt")}));
    // With the plan's first answer the step is renamed "in/a 2.txt", the number going before the
    // extension.
    EXPECT_EQ(runner->plan()->steps[0].destinationName, QStringLiteral("in/a 2.txt"));
    // Changing the answer rebuilds the ready plan in place: the step targets in/a.txt and is
    // marked as colliding.
    runner->setKeepBoth(false);
    EXPECT_EQ(runner->plan()->steps[0].destinationName, QStringLiteral("in/a.txt"));
    EXPECT_TRUE(runner->plan()->steps[0].collides);
}

// The choice changed back and forth shows each answer's own plan every time, and what a copy then makes follows
// the last answer.
TEST_F(PasteRun, KeepBothChangedBackAndForthShowsEachAnswersPlan)
{
    emulator().putFile(destination, "in/a.txt", "there");
    prepare(Verb::copy, record({item("a.txt", "new")}));
    // Repeats and reversals, so that a plan left over from an earlier answer would show up under a
    // later one.
    const bool answers[] = {false, true, true, false, true};
    for (const bool keepBoth : answers) {
        runner->setKeepBoth(keepBoth);
        EXPECT_EQ(runner->plan()->steps.at(0).destinationName,
                  keepBoth ? QStringLiteral("in/a 2.txt") : QStringLiteral("in/a.txt"))
            << keepBoth;
        // Whichever answer is given, the plan counts one collision.
        EXPECT_EQ(runner->plan()->collisionCount(), 1) << keepBoth;
    }
    run();
    EXPECT_EQ(runner->phase(), Phase::finished);
    // The last answer keeps both, so the new file lands at "in/a 2.txt" beside the existing
    // in/a.txt.
    EXPECT_EQ(versions(destination), (std::vector<std::string>{"in/a 2.txt upload", "in/a.txt upload"}));
}

TEST_F(PasteRun, ABucketListThatFailsIsReportedAsItselfAfterTheClientsRetries)
{
    struct Case {
        const char* name;
        std::vector<std::string> capabilities; // empty: the account's own key
        int unavailable;                       // b2_list_buckets answered 503 this many times in a row
        bool listed;                           // the bucket list came back in the end
        const char* error;                     // what the sheet shows above the plan
    };
    const Case cases[] = {
        {"one 503, retried", {}, 1, true, nullptr},
        {"503 every time", {}, 5, false, "Could not list this key's buckets: B2 503 service_unavailable: injected"},
        {"a key without listBuckets", {"listFiles", "readFiles", "writeFiles", "deleteFiles"}, 0, false,
         "Could not list this key's buckets: B2 401 unauthorized"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto clipboard = record({item(std::string("listed-") + c.name)});
        // A case with capabilities gets its own key without listBuckets, so its bucket listing is
        // refused with 401.
        auto keySession = c.capabilities.empty()
            ? session
            : emulatorSession(emulator(), emulator().createKey(account.accountID, c.capabilities));
        b2emu::Emulator::Fault busy;
        busy.status = 503;
        busy.code = "service_unavailable";
        busy.message = "injected";
        // The 503 answers are queued for consecutive calls to b2_list_buckets.
        if (c.unavailable > 0)
            emulator().injectFault("b2_list_buckets", busy, c.unavailable);
        const int calls = emulator().requestCount("b2_list_buckets");
        CopyMoveRunner paste(log.get());
        paste.prepare(Verb::copy, clipboard, keySession, destinationBucket, QStringLiteral("in/"));
        ASSERT_TRUE(keysWaitUntil([&] { return paste.phase() == Phase::ready; }));
        // Any unused fault is cleared so it cannot reach the next case.
        emulator().clearFaults();
        if (c.unavailable > 0) {
            // With one 503 the listing is called twice and succeeds. With five, every call is
            // refused and the count stops at five.
            EXPECT_EQ(emulator().requestCount("b2_list_buckets"), calls + (c.listed ? c.unavailable + 1 : c.unavailable))
                << "the client retried the listing";
        }
        if (c.listed) {
            EXPECT_EQ(paste.error(), std::nullopt);
            EXPECT_FALSE(paste.plan()->refusal.has_value());
            EXPECT_TRUE(paste.canStart());
            continue;
        }
        ASSERT_TRUE(paste.error().has_value());
        EXPECT_TRUE(paste.error()->startsWith(QString::fromUtf8(c.error))) << paste.error()->toStdString();
        ASSERT_TRUE(paste.plan()->refusal.has_value());
        const QString refusal = paste.plan()->refusal->message();
        // A bucket list that failed is reported as its own error, in the error and in the refusal,
        // not as an unknown bucket.
        EXPECT_FALSE(refusal.contains(QStringLiteral("not among this key's buckets"))) << refusal.toStdString();
        EXPECT_TRUE(refusal.contains(QStringLiteral("cannot be listed"))) << refusal.toStdString();
        EXPECT_FALSE(paste.canStart());
    }
}

TEST_F(PasteRun, ADestinationThatCannotBeListedStillLetsThePasteStart)
{
    // The destination listing is refused. The error is shown, yet the paste can still start.
    emulator().injectFault("b2_list_file_names", refusal(400, "bad_request", "no listing"));
    prepare(Verb::copy, record({item("a.txt")}));
    EXPECT_EQ(runner->error(), QStringLiteral("Could not list the destination first: B2 400 bad_request: no listing"));
    EXPECT_TRUE(runner->canStart());
}

// A key of its own on a fake B2 whose bucket "films" holds one version of 5,000,000,001 bytes, "big.iso", for a
// copy by parts into "media", and a runner for it. A case adds the answers only it needs.
class PasteByParts : public ::testing::Test {
protected:
    void SetUp() override
    {
        using namespace nuvelo::testsupport;
        // Every B2 call the run makes gets a default reply: an empty destination listing, a bucket
        // list holding only films, the big version's info, a started large file L1, a part and a
        // finished upload.
        t.authorizes();
        t.transport->setDefault("b2_list_file_names",
                                FakeReply::json(200, json{{"files", json::array()}, {"nextFileName", nullptr}}));
        // The source bucket's name comes from the key's bucket list.
        t.transport->setDefault("b2_list_buckets",
                                FakeReply::json(200, json{{"buckets", json::array({json{{"accountId", "acct0001"},
                                                                                          {"bucketId", "src"},
                                                                                          {"bucketName", "films"},
                                                                                          {"bucketType", "allPrivate"}}})}}));
        t.transport->setDefault("b2_get_file_info", FakeReply::json(200, big));
        t.transport->setDefault("b2_start_large_file",
                                FakeReply::json(200, json{{"fileId", "L1"}, {"fileName", "big.iso"}, {"action", "start"}}));
        t.transport->setDefault("b2_copy_part", FakeReply::json(200, part));
        t.transport->setDefault("b2_finish_large_file",
                                FakeReply::json(200, json{{"fileId", "L1"}, {"fileName", "big.iso"}, {"action", "upload"}}));
        // The session is built on the fake client's authorization, for account acct0001, which
        // matches the clipboard's account.
        const auto authorization = t.client->authorization();
        session = std::make_shared<B2Session>(
            StoredKey{QStringLiteral("keyID-test"), QStringLiteral("k"), QStringLiteral("acct0001")}, t.client,
            authorization);
        // The destination is given directly as bucket dst, named media.
        bucket.bucketID = "dst";
        bucket.bucketName = "media";
    }

    nuvelo::testsupport::TestClient t;
    // 5,000,000,001 bytes is one byte over the size that still goes as a single copy.
    const json big{{"fileId", "SRC"}, {"fileName", "big.iso"}, {"action", "upload"}, {"contentLength", 5'000'000'001},
                   {"contentType", "application/x-iso"}, {"fileInfo", json::object()}};
    // Every part copy is answered with this same reply. The tests check how many part copies were
    // made, not what they returned.
    const json part{{"fileId", "L1"}, {"partNumber", 1}, {"contentLength", 1}, {"contentSha1", "sha"}};
    std::shared_ptr<B2Session> session;
    QTemporaryDir dir;
    Settings settings{dir.filePath(QStringLiteral("s.ini"))};
    ActivityLog log{settings, QString()};
    CopyMoveRunner runner{&log};
    nuvelo::B2Bucket bucket;
    // One file item, big.iso, pointing at version SRC in bucket src under the name films.
    const B2Clipboard clipboard{QStringLiteral("acct0001"), QStringLiteral("src"), QStringLiteral("films"), QString(),
                                B2Clipboard::Unit::file,
                                {{QStringLiteral("big.iso"), QStringLiteral("SRC"), false, false, 5'000'000'001, 1, false}}};
};

// A version above 5,000,000,000 bytes goes by parts of 100,000,000 bytes.
TEST_F(PasteByParts, ALargeVersionIsCopiedInParts)
{
    runner.prepare(Verb::copy, clipboard, session, bucket, QString());
    ASSERT_TRUE(keysWaitUntil([&] { return runner.phase() == Phase::ready; }));
    // Unlike the small-file cases, the last two count fields are non-zero here, because this
    // version goes by parts.
    EXPECT_EQ(runner.count(), (CopyMoveRunner::Count{1, 1, 5'000'000'001, 1, 5'000'000'001}));
    runner.start();
    ASSERT_TRUE(keysWaitUntil([&] { return !runner.isRunning(); }));
    EXPECT_EQ(runner.phase(), Phase::finished);
    EXPECT_EQ(t.transport->count("b2_copy_file"), 0u);
    // The version's info is fetched once before the parts begin.
    EXPECT_EQ(t.transport->count("b2_get_file_info"), 1u);
    // 5,000,000,001 bytes in parts of 100,000,000 makes 50 full parts and one part of 1 byte, so
    // 51 part copies and no whole-file copy.
    EXPECT_EQ(t.transport->count("b2_copy_part"), 51u);
    const auto copied = keysEntries(log, QStringLiteral("Copied big.iso to big.iso in media"));
    ASSERT_EQ(copied.size(), 1);
    // The single log line for the file says it went in parts.
    EXPECT_TRUE(copied[0].detail->endsWith(QStringLiteral(", in parts")));
}

// At quit a version going by parts is stopped: Backblaze discards the parts, the file is not made, its newer
// version is not copied and the source keeps both, as the quit question says.
TEST_F(PasteByParts, AtQuitALargeVersionIsStoppedAndStaysWhereItIs)
{
    using namespace nuvelo::testsupport;
    // A 5-byte newer version of big.iso. It is listed before the big one because B2 lists the
    // newest first, so the move counts two versions.
    const json newer{{"fileId", "NEW"}, {"fileName", "big.iso"}, {"action", "upload"}, {"contentLength", 5},
                     {"contentType", "application/x-iso"}, {"fileInfo", json::object()}};
    t.transport->setDefault("b2_list_file_versions",
                            FakeReply::json(200, json{{"files", json::array({newer, big})}, {"nextFileName", nullptr}}));
    // The first part is held at B2 until the user has quit.
    FakeReply held = FakeReply::json(200, part);
    // The gate holds the first part's reply until it is opened.
    held.gate = std::make_shared<FakeGate>();
    t.transport->enqueue("b2_copy_part", held);
    t.transport->setDefault("b2_cancel_large_file", FakeReply::json(200, json{{"fileId", "L1"}, {"fileName", "big.iso"}}));
    runner.prepare(Verb::move, clipboard, session, bucket, QString());
    ASSERT_TRUE(keysWaitUntil([&] { return runner.phase() == Phase::ready; }));
    ASSERT_EQ(runner.count()->versions, 2);
    runner.start();
    // Waits until the held part has been asked for, so the quit begins mid-file.
    ASSERT_TRUE(keysWaitUntil([&] { return t.transport->count("b2_copy_part") == 1u; }));

    AppDelegate delegate;
    QString promised;
    // The quit question always answers yes and keeps its detail text, so the test can check what
    // it promised.
    delegate.setQuestion([&](QWidget*, AppDelegate::ActiveWork active) {
        promised = AppDelegate::quitAlertDetail(active).join(QLatin1Char('\n'));
        return true;
    });
    // If the app agrees to terminate, the question's text must have been produced.
    EXPECT_FALSE(delegate.shouldTerminate(nullptr) && promised.isEmpty());
    // The gate opens from the event loop once finishBeforeExit has begun waiting, so the held part
    // ends during the quit.
    QTimer::singleShot(0, [gate = held.gate] { gate->open(); });
    EXPECT_TRUE(ConfirmedWork::shared().finishBeforeExit(std::chrono::seconds(20)));
    // Only the held part was copied. The large file was cancelled and never finished, the newer
    // small version was not copied, and nothing was deleted.
    EXPECT_EQ(t.transport->count("b2_copy_part"), 1u);
    EXPECT_EQ(t.transport->count("b2_cancel_large_file"), 1u);
    EXPECT_EQ(t.transport->count("b2_finish_large_file"), 0u);
    EXPECT_EQ(t.transport->count("b2_copy_file"), 0u);
    EXPECT_EQ(t.transport->count("b2_delete_file_version"), 0u);
    EXPECT_EQ(runner.phase(), Phase::stopped);
    // The quit detail states the cost that was just checked: the parts are discarded.
    EXPECT_TRUE(promised.contains(QStringLiteral("a large file being copied in parts is stopped and its parts are discarded")))
        << promised.toStdString();
}
