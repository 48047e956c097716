/*
 * Drives the transfer queue end to end against an in-process B2 emulator: small and large uploads,
 * checksum passes, retries and resumes, downloads under each existing-file policy, folder runs in
 * both directions, and quitting with transfers under way. One World holds the emulator, an
 * account, a client and a session for the whole binary. Each test builds a QueueWorld with its own
 * temporary folder, settings, activity log, resume store, queue and fresh bucket. Tests steer
 * timing with injected faults that delay, refuse or drop requests, turn the event loop until the
 * queue is idle, then check states, log lines, disk and the emulator. Two tests start this same
 * binary as a child with a gtest filter and pass it the emulator and account in environment
 * variables.
 */
#include "ActivityLog.h"
#include "ActivityLogFiles.h"
#include "B2Session.h"
#include "BackgroundTask.h"
#include "FormattedBytes.h"
#include "ProcessEnd.h"
#include "ResumeStore.h"
#include "Settings.h"
#include "TransferQueue.h"
#include "TransfersView.h"

#include "support/ChildLog.h"
#include "support/TransfersTestSupport.h"

#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2CurlTransport.h"
#include "Nuvelo/testsupport/FakeSleeper.h"
#include "b2emu/Emulator.h"

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QTimer>
#include <QTreeView>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <sys/stat.h>
#include <thread>

using nuvelo::B2LogLevel;

namespace {

// A 6,000,000-byte file is above this threshold and goes large. The part counts these tests expect
// (2 for 6 MB, 4 for 16 MB, 24 for 120 MB) fit parts of 5,000,000 bytes with a shorter last one.
constexpr qint64 kThreshold = 5'000'001; // the large route from here, so parts stay small

// One emulator and one connected account for the whole binary.
struct World {
    // Both part-size limits of the emulator are lowered to 1,000,000 bytes, so it accepts the
    // parts of the few-megabyte files these tests upload.
    b2emu::Emulator emu{[] {
        b2emu::Options options;
        options.recommendedPartSize = 1'000'000;
        options.absoluteMinimumPartSize = 1'000'000;
        return options;
    }()};
    // One account for the whole binary; its key ID and application key are also passed to child
    // processes through the environment.
    b2emu::Credentials account = emu.createAccount();
    // The client talks to the emulator's base URL over the curl transport. It is built with the
    // test-support sleeper and a fixed jitter of 0.0, so its retry timing is not left to chance.
    std::shared_ptr<nuvelo::B2Client> client = nuvelo::B2Client::create(
        {account.keyID, account.applicationKey}, std::make_shared<nuvelo::B2CurlTransport>(), {},
        std::make_shared<nuvelo::testsupport::FakeSleeper>(), nuvelo::testsupport::fixedJitter(0.0),
        std::make_shared<nuvelo::B2NullLogSink>(), emu.baseURL());
    // The session handed to every test's queue, built from the client and its current
    // authorization.
    std::shared_ptr<B2Session> session = std::make_shared<B2Session>(
        StoredKey{QString::fromStdString(account.keyID), QStringLiteral("Test"), std::nullopt}, client,
        client->authorization());
    // Counts buckets made so far, so names run transfers-1, transfers-2 and so on, and no two
    // tests or cases share a bucket.
    int buckets = 0;

    nuvelo::B2Bucket newBucket()
    {
        nuvelo::B2Bucket bucket;
        bucket.bucketName = "transfers-" + std::to_string(++buckets);
        bucket.bucketID = emu.createBucket(account.accountID, bucket.bucketName);
        return bucket;
    }
};

// Made on first call and never deleted. The helper and child tests below build their own client
// from the environment and never call this, so a child process starts no emulator of its own.
World& world()
{
    static World* shared = new World; // lives to the end of the process, beyond every test's queue
    return *shared;
}

// Status 0 with an empty code is used below as a slot that lets a request through, after delayMs
// if given. A later fault then hits a chosen request, such as the third part of an upload.
b2emu::Emulator::Fault fault(int status, const std::string& code, int delayMs = 0)
{
    b2emu::Emulator::Fault f;
    f.status = status;
    f.code = code;
    f.delayMs = delayMs;
    return f;
}

// Deterministic bytes: each one is seed plus (7i + i/1000) mod 23, so values stay within
// seed..seed+22. The i/1000 term shifts the cycle every thousand bytes, so parts differ from one
// another. For example, i = 1 gives seed+7 and i = 1000 gives seed+9, since 7001 mod 23 is 9.
std::string pattern(qint64 size, char seed = 'a')
{
    std::string bytes(static_cast<size_t>(size), '\0');
    for (qint64 i = 0; i < size; ++i)
        bytes[size_t(i)] = char(seed + (i * 7 + i / 1000) % 23);
    return bytes;
}

// Per-test state, built in declaration order: dir exists before settings, log and store take paths
// inside it, and each instance takes a fresh bucket from world().
struct QueueWorld {
    QTemporaryDir dir;
    Settings settings{dir.filePath(QStringLiteral("settings.ini"))};
    ActivityLog log{settings, QString()};
    ResumeStore store{dir.filePath(QStringLiteral("resume.sqlite"))};
    TransferQueue queue;
    nuvelo::B2Bucket bucket = world().newBucket();

    // Two slots and the given large-file threshold. Faults left by an earlier test are cleared
    // before any request, and the resume store is attached so large uploads can keep records.
    explicit QueueWorld(qint64 threshold = kThreshold) : queue(settings, log, 2, threshold)
    {
        world().emu.clearFaults();
        queue.setResumeStore(&store);
    }

    // Writes or overwrites a file below dir, making parent folders first; overwriting is how the
    // route test grows a file that is already queued.
    QString file(const QString& name, const std::string& bytes)
    {
        const QString path = dir.filePath(name);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes.data(), qint64(bytes.size()));
        return path;
    }
    // Waits until the transfer is inactive and no slot is taken. A cancelled transfer changes
    // state before its operation returns, so checking the state alone could end the wait while
    // work still runs.
    bool ended(const Transfer& t, int timeout = 20000)
    {
        return runUntil([&] { return !t.isActive() && queue.running() == 0; }, timeout);
    }
    // Waits until the queue lists no active transfer and no slot is taken, for tests that start
    // several transfers at once.
    bool idle(int timeout = 30000)
    {
        return runUntil([&] { return queue.activeTransfers().isEmpty() && queue.running() == 0; }, timeout);
    }
    // Static so the helper and child processes can turn the event loop without building a
    // QueueWorld and its bucket.
    static bool runUntil(const std::function<bool()>& done, int timeout) { return transfersRunUntil(done, timeout); }
    // Level and message of each log entry in log order, for tests that filter out one transfer's
    // lines.
    std::vector<std::pair<B2LogLevel, QString>> lines() const
    {
        std::vector<std::pair<B2LogLevel, QString>> out;
        for (const LogEntry& e : log.entries())
            out.emplace_back(e.level, e.message);
        return out;
    }
    bool logged(const QString& message) const
    {
        for (const LogEntry& e : log.entries())
            if (e.message == message)
                return true;
        return false;
    }
    // First entry with exactly this message, or nullptr when none matches.
    const LogEntry* entry(const QString& message) const
    {
        for (const LogEntry& e : log.entries())
            if (e.message == message)
                return &e;
        return nullptr;
    }
    // Returns the first version listed from this name on, asking for a page of one; an empty page
    // fails the test and gives a default version.
    nuvelo::B2FileVersion stored(const std::string& name)
    {
        auto page = world().client->listFileNames(bucket.bucketID, name, 1);
        EXPECT_FALSE(page.files.empty());
        return page.files.empty() ? nuvelo::B2FileVersion{} : page.files.front();
    }
};

} // namespace

TEST(TransferUploads, SmallFileGoesUpInOneRequestWithItsTypeAndDate)
{
    QueueWorld w;
    const QString path = w.file(QStringLiteral("notes.txt"), "hello");
    QSignalSpy ended(&w.queue, &TransferQueue::uploadEnded);
    // The docs/ prefix plus the file name gives the stored name docs/notes.txt, and five bytes is
    // far below the threshold, so it goes up in one request.
    auto t = w.queue.upload(path, w.bucket, QStringLiteral("docs/"), world().session);
    ASSERT_TRUE(w.ended(*t));
    EXPECT_EQ(t->state().value, Transfer::State::finished) << t->state().message.toStdString();
    const auto version = w.stored("docs/notes.txt");
    EXPECT_EQ(version.contentType, "text/plain");
    // src_last_modified_millis is the file-info key that carries the local modification time.
    EXPECT_TRUE(version.fileInfo.contains("src_last_modified_millis"));
    const LogEntry* uploaded = w.entry(QStringLiteral("Uploaded notes.txt"));
    ASSERT_NE(uploaded, nullptr);
    EXPECT_EQ(uploaded->detail, "to " + QString::fromStdString(w.bucket.bucketName) + "/docs/notes.txt");
    // uploadEnded fires once per upload, carrying success first and the bucket ID second.
    ASSERT_EQ(ended.count(), 1);
    EXPECT_TRUE(ended.first().at(0).toBool());
    EXPECT_EQ(ended.first().at(1).toString(), QString::fromStdString(w.bucket.bucketID));
}

TEST(TransferUploads, RouteFollowsTheFileAsOpened)
{
    // Queued while empty, grown before it starts: it goes by its real size and arrives whole.
    QueueWorld w(100);
    // The file starts empty, so its size at queue time is 0.
    const QString path = w.file(QStringLiteral("grew.bin"), "");
    // Two placeholder operations take both slots and hold them until their Done is called, so the
    // upload stays queued while the file grows.
    auto blocker = Transfer::make(Transfer::Kind::upload, QStringLiteral("x"), 0);
    TransferQueue::Done release;
    w.queue.enqueue(blocker, [&](std::stop_token, TransferQueue::Done done) { release = std::move(done); });
    auto blocker2 = Transfer::make(Transfer::Kind::upload, QStringLiteral("y"), 0);
    TransferQueue::Done release2;
    w.queue.enqueue(blocker2, [&](std::stop_token, TransferQueue::Done done) { release2 = std::move(done); });
    auto t = w.queue.upload(path, w.bucket, QString(), world().session);
    // The size shown is the one read when the upload was queued.
    EXPECT_EQ(t->byteCount(), 0);
    // 99 bytes is below this queue's threshold of 100, so once the upload starts from the file as
    // opened it takes the single-request route.
    w.file(QStringLiteral("grew.bin"), std::string(99, 'z'));
    // Releasing both slots lets the upload start.
    release();
    release2();
    ASSERT_TRUE(w.ended(*t));
    EXPECT_EQ(t->state().value, Transfer::State::finished) << t->state().message.toStdString();
    // All 99 bytes reach B2, not the 0 seen at queue time.
    EXPECT_EQ(w.stored("grew.bin").contentLength, 99);
}

TEST(TransferUploads, ChecksumDecisionsAndTheirLines)
{
    struct Case {
        const char* name;
        bool turnedOff;
        bool skipFirst;
        std::vector<QString> lines; // in order, among the transfer's own lines
        bool sha1;
    };
    const QString n = QStringLiteral("big.bin");
    // Each case sets the checksum setting and whether the transfer's skip flag is raised before it
    // runs, then lists the transfer's own lines in order. When skipping and turning off combine,
    // the no-checksum line appears twice.
    const Case cases[] = {
        {"checksum on", false, false, {"Preparing big.bin, reading it to record a checksum", "Uploaded big.bin"}, true},
        {"turned off", true, false, {"Uploading big.bin without a whole-file checksum", "Uploaded big.bin"}, false},
        {"skipped before", false, true, {"Uploading big.bin without a whole-file checksum", "Uploaded big.bin"}, false},
        {"skipped and turned off", true, true,
         {"Uploading big.bin without a whole-file checksum", "Uploading big.bin without a whole-file checksum",
          "Uploaded big.bin"},
         false},
    };
    // 6,000,000 bytes: above the threshold, so a large upload with a checksum pass whenever one is
    // made.
    const std::string bytes = pattern(6'000'000);
    for (const Case& c : cases) {
        QueueWorld w;
        w.settings.setValue(QStringLiteral("recordWholeFileChecksum"), c.turnedOff);
        const QString path = w.file(n, bytes);
        bool sawHashing = false;
        // Built by hand rather than through upload(), so the skip flag can be raised before the
        // queue sees the transfer.
        auto t = Transfer::make(Transfer::Kind::upload, n, qint64(bytes.size()));
        t->setBucket(w.bucket);
        t->setLocalURL(path);
        t->setSourceBookmark(path);
        if (c.skipFirst)
            t->skipChecksum()->raise();
        // Notes whether isHashing was true at any change, which is how a checksum pass is seen to
        // have run.
        QObject::connect(t.get(), &Transfer::changed, [&] { sawHashing = sawHashing || t->isHashing(); });
        w.queue.enqueue(t, w.queue.queuedUploadOperation(t, world().session, w.bucket, path));
        ASSERT_TRUE(w.ended(*t)) << c.name;
        EXPECT_EQ(t->state().value, Transfer::State::finished) << c.name << t->state().message.toStdString();
        std::vector<QString> own;
        // Keeps lines that name big.bin, except the queued line and the progress lines starting
        // "Uploading big.bin - ", so only decision and result lines are compared.
        for (const auto& [level, message] : w.lines())
            if (message.contains(n) && !message.startsWith(QLatin1String("Queued")) &&
                !message.startsWith(QLatin1String("Uploading big.bin - ")))
                own.push_back(message);
        EXPECT_EQ(own, c.lines) << c.name;
        EXPECT_EQ(sawHashing, !c.turnedOff && !c.skipFirst) << c.name;
        // large_file_sha1 is present only in the case whose pass ran to the end.
        EXPECT_EQ(w.stored("big.bin").fileInfo.contains("large_file_sha1"), c.sha1) << c.name;
        EXPECT_EQ(t->partCount(), 2) << c.name; // parts of at least 5 MB
        EXPECT_FALSE(t->isHashing());
        // A finished upload leaves no resume record behind for its file ID.
        EXPECT_EQ(w.store.upload(*t->resumableFileID()), std::nullopt) << c.name; // forgotten once stored
    }
}

TEST(TransferUploads, SkipPressedDuringTheChecksumPassSendsNoWholeFileChecksum)
{
    QueueWorld w;
    const std::string bytes = pattern(24'000'000, 's'); // six chunks of the checksum pass
    const QString path = w.file(QStringLiteral("skipped.bin"), bytes);
    // Goes through upload(), so the queue decides the route and the pass itself.
    auto t = w.queue.upload(path, w.bucket, QString(), world().session);
    // Pressed once the pass has reported its first chunk, as a person would on seeing it.
    bool pressed = false;
    // The handler runs on every change; pressed keeps it to a single skip.
    QObject::connect(t.get(), &Transfer::changed, [&] {
        if (!pressed && t->isHashing() && t->hashedBytes() > 0) {
            pressed = true;
            w.queue.skipChecksumNow(t.get());
        }
    });
    ASSERT_TRUE(w.ended(*t, 60000));
    EXPECT_TRUE(pressed);
    EXPECT_EQ(t->state().value, Transfer::State::finished) << t->state().message.toStdString();
    // The pass stopped short of the whole file.
    EXPECT_LT(t->hashedBytes(), qint64(bytes.size()));
    EXPECT_TRUE(t->showsChecksumSkipped());
    EXPECT_TRUE(w.logged(QStringLiteral("Skipped the checksum for skipped.bin")));
    EXPECT_FALSE(w.stored("skipped.bin").fileInfo.contains("large_file_sha1"));
    // The bytes still arrive whole: skipping drops only the whole-file checksum, not any data.
    EXPECT_EQ(world().client->downloadFileByName(w.bucket.bucketName, "skipped.bin").data, bytes);
}

TEST(TransferUploads, FailureAfterTheFileIDKeepsARecordAndRetrySendsOnlyMissingParts)
{
    QueueWorld w;
    const std::string bytes = pattern(16'000'000, 'k'); // four parts
    const QString path = w.file(QStringLiteral("resumable.bin"), bytes);
    auto& emu = world().emu;
    // Part requests are counted from here, since the emulator's counters span the whole binary.
    const int partsBefore = emu.requestCount("b2_upload_part");
    // The third part is refused for good, late enough that the parts before it are stored at B2 by then.
    emu.injectFault("b2_upload_part", fault(0, {}), 2);
    emu.injectFault("b2_upload_part", fault(400, "bad_request", 1000), 1);
    QSignalSpy ended(&w.queue, &TransferQueue::uploadEnded);
    auto t = w.queue.upload(path, w.bucket, QString(), world().session);
    ASSERT_TRUE(w.ended(*t));
    ASSERT_EQ(t->state().value, Transfer::State::failed);
    // A failure after the large file was started leaves its file ID on the transfer, and that ID
    // keys the resume record.
    ASSERT_TRUE(t->resumableFileID());
    const QString fileID = *t->resumableFileID();
    const LogEntry* failed = w.entry(QStringLiteral("Upload of resumable.bin failed"));
    ASSERT_NE(failed, nullptr);
    // The failure line's detail is built from the file ID and the state message by
    // resumableFailureText.
    EXPECT_EQ(failed->detail, TransferQueue::resumableFailureText(fileID, t->state().message));
    const auto row = w.store.upload(fileID);
    ASSERT_TRUE(row);
    // The record keeps the absolute source path and the full byte count.
    EXPECT_EQ(row->sourceURL(), QFileInfo(path).absoluteFilePath());
    EXPECT_EQ(row->byteCount, 16'000'000);
    ASSERT_GE(ended.count(), 1);
    EXPECT_FALSE(ended.last().at(0).toBool());
    std::size_t kept = 0;
    // Waits until B2 lists at least one stored part and keeps that count in kept; those parts are
    // the ones the retry must not send again.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (kept = world().client->listParts(fileID.toStdString(), std::nullopt, 100).parts.size()) >= 1; },
        10000));
    // Part requests of the first run, the refused one included.
    const int sentFirst = emu.requestCount("b2_upload_part") - partsBefore;

    // Retry reuses the same transfer, which first goes back to waiting.
    w.queue.retry(t.get());
    ASSERT_TRUE(QTest::qWaitFor([&] { return t->state().value != Transfer::State::waiting; }, 5000));
    ASSERT_TRUE(w.ended(*t));
    EXPECT_EQ(t->state().value, Transfer::State::finished) << t->state().message.toStdString();
    EXPECT_EQ(w.queue.transfers().size(), 1);
    // Only the parts B2 does not hold go up again: at least the refused one, and none of those B2 held when the first
    // run ended (a part still on the wire then may land afterwards, and is then not sent again either).
    const int sentAgain = emu.requestCount("b2_upload_part") - partsBefore - sentFirst;
    // With kept = 2, at most 2 of the 4 parts may go up again, and at least the refused one must.
    EXPECT_GE(sentAgain, 1);
    EXPECT_LE(sentAgain, int(4 - kept));
    EXPECT_TRUE(w.logged(QStringLiteral("Skipping the checksum pass for resumable.bin")));
    // Once the upload is finished, the record is removed from the store.
    EXPECT_EQ(w.store.upload(fileID), std::nullopt);
    EXPECT_EQ(world().client->downloadFileByName(w.bucket.bucketName, "resumable.bin").data, bytes);
}

TEST(TransferUploads, ACancelledRunIsRetriedOnlyAfterItReturnedAndWritesNothingAfter)
{
    QueueWorld w;
    const QString path = w.file(QStringLiteral("slow.bin"), pattern(6'000'000, 'c'));
    auto& emu = world().emu;
    // Parts are slow to answer, so the cancel lands while one is in flight.
    emu.injectFault("b2_upload_part", fault(0, {}, 300), 2);
    w.settings.setValue(QStringLiteral("recordWholeFileChecksum"), true);
    auto t = w.queue.upload(path, w.bucket, QString(), world().session);
    // A file ID appears once the large file is started, so the cancel lands mid-upload.
    ASSERT_TRUE(QTest::qWaitFor([&] { return t->resumableFileID().has_value(); }, 10000));
    w.queue.cancel(t.get());
    // Cancel changes the state at once, before the operation has returned.
    EXPECT_EQ(t->state().value, Transfer::State::cancelled);
    EXPECT_EQ(w.queue.running(), 1); // its slot is kept until the operation returns
    // Retry while the old run is still returning puts the transfer back to waiting without taking
    // a second slot.
    w.queue.retry(t.get());
    EXPECT_EQ(t->state().value, Transfer::State::waiting);
    EXPECT_EQ(w.queue.running(), 1); // not started beside the run still returning
    // The new run starts only once the old one has given its slot back.
    ASSERT_TRUE(QTest::qWaitFor([&] { return t->state().value == Transfer::State::running; }, 10000));
    // The new run can still be cancelled: the old run's end left its task alone.
    ASSERT_TRUE(w.ended(*t));
    EXPECT_EQ(t->state().value, Transfer::State::finished) << t->state().message.toStdString();
    EXPECT_EQ(w.queue.running(), 0);
    EXPECT_EQ(emu.requestCount("b2_finish_large_file") >= 1, true);
    // A single file version exists in the bucket after the cancel and the retry.
    EXPECT_EQ(world().client->listFileVersions(w.bucket.bucketID, std::nullopt, std::nullopt, 10).files.size(), 1u);
}

// B2 finishes the large file, then the connection closes halfway through its answer; the library sends the finish
// again, which B2 refuses as the file is no longer unfinished.
TEST(TransferUploads, ALargeUploadWhoseFinishAnswerWasLostIsUploaded)
{
    QueueWorld w;
    const std::string bytes = pattern(6'000'000, 'f');
    const QString path = w.file(QStringLiteral("lost-finish.bin"), bytes);
    auto& emu = world().emu;
    const int finishes = emu.requestCount("b2_finish_large_file");
    const int cancels = emu.requestCount("b2_cancel_large_file");
    // A 200 status with afterEffect lets the emulator carry out the finish, and dropConnection
    // cuts the connection before the answer arrives.
    b2emu::Emulator::Fault lost;
    lost.status = 200;
    lost.afterEffect = true;
    lost.dropConnection = true;
    emu.injectFault("b2_finish_large_file", lost);
    QSignalSpy ended(&w.queue, &TransferQueue::uploadEnded);
    auto t = w.queue.upload(path, w.bucket, QString(), world().session);
    ASSERT_TRUE(w.ended(*t));

    EXPECT_EQ(t->state().value, Transfer::State::finished) << t->state().message.toStdString();
    EXPECT_TRUE(w.logged(QStringLiteral("Uploaded lost-finish.bin")));
    EXPECT_FALSE(w.logged(QStringLiteral("Upload of lost-finish.bin failed")));
    ASSERT_EQ(ended.count(), 1);
    EXPECT_TRUE(ended.first().at(0).toBool());
    // Two finish requests: the first, which took effect, and the resend, which B2 refuses.
    EXPECT_EQ(emu.requestCount("b2_finish_large_file") - finishes, 2);
    // No cancel is sent, so the finished file stays.
    EXPECT_EQ(emu.requestCount("b2_cancel_large_file"), cancels);
    // One finished version at B2, holding the file, and no unfinished upload or resume record left.
    const auto versions = world().client->listFileVersions(w.bucket.bucketID, std::nullopt, std::nullopt, 10).files;
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(versions[0].action, nuvelo::B2FileAction::upload);
    EXPECT_EQ(versions[0].contentLength, qint64(bytes.size()));
    EXPECT_TRUE(world().client->listUnfinishedLargeFiles(w.bucket.bucketID, std::nullopt, std::nullopt, 10).files.empty());
    ASSERT_TRUE(t->resumableFileID());
    // The stored version is the large file this upload started.
    EXPECT_EQ(QString::fromStdString(*versions[0].fileID), *t->resumableFileID());
    EXPECT_EQ(w.store.upload(*t->resumableFileID()), std::nullopt);
    EXPECT_EQ(world().client->downloadFileByName(w.bucket.bucketName, "lost-finish.bin").data, bytes);
}

TEST(TransferUploads, APipeIsRefusedWhenQueuedAndOneInAFilesPlaceIsNotWaitedOn)
{
    QueueWorld w;
    const QString pipe = w.dir.filePath(QStringLiteral("pipe"));
    // mkfifo makes a named pipe in the test's folder.
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    QSignalSpy ended(&w.queue, &TransferQueue::uploadEnded);
    auto refused = w.queue.upload(pipe, w.bucket, QString(), world().session);
    // upload() checks the path when queuing: the pipe fails at once and uses no slot, yet it still
    // gets a row and a log line.
    EXPECT_EQ(refused->state(), Transfer::State::failure(QStringLiteral(
                                    "“pipe” is a named pipe, not a regular file: there is nothing to upload")));
    EXPECT_EQ(w.queue.running(), 0);
    EXPECT_EQ(w.queue.transfers().size(), 1);
    EXPECT_TRUE(w.logged(QStringLiteral("Upload of pipe failed")));

    // A pipe that took a queued file's place is opened without waiting for a writer, and refused.
    const QString swapped = w.dir.filePath(QStringLiteral("swapped"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(swapped).constData(), 0600), 0);
    // Queued directly through queuedUploadOperation with a made-up size, so the check at queue
    // time is bypassed and the operation meets the pipe when it opens the path.
    auto later = Transfer::make(Transfer::Kind::upload, QStringLiteral("swapped"), 10);
    w.queue.enqueue(later, w.queue.queuedUploadOperation(later, world().session, w.bucket, swapped));
    // Ending within ten seconds shows the open did not wait for a writer on the pipe.
    ASSERT_TRUE(w.ended(*later, 10000));
    EXPECT_EQ(later->state(), Transfer::State::failure(QStringLiteral(
                                  "“swapped” is a named pipe, not a regular file: there is nothing to upload")));
    EXPECT_EQ(w.queue.running(), 0);
}

TEST(TransferDownloads, UnderSkipANameOnlyARunningDownloadHoldsIsNotSkipped)
{
    QueueWorld w;
    auto& emu = world().emu;
    emu.putFile(w.bucket.bucketID, "b/report.pdf", "BBB");
    const QString folder = w.dir.filePath(QStringLiteral("dl"));
    QDir().mkpath(folder);
    // Under skip, a download whose name already exists in the folder is not fetched.
    w.settings.setValue(QStringLiteral("existingFilePolicy"), QStringLiteral("skip"));
    // The first is not at B2 (404) and ends failed after the second has chosen its name: the request that reaches
    // B2 first is answered late, so on a busy machine too the first cannot end before the second's name is chosen.
    emu.injectFault("b2_download_file_by_name", fault(0, "", 500), 1);
    // Both map to report.pdf in the folder. The first holds that name while it runs, so the
    // second, finding the name taken by a running download and no file there, numbers its copy
    // instead of skipping.
    auto missing = w.queue.download(w.bucket, QStringLiteral("a/report.pdf"), std::nullopt, 3, folder, world().session);
    auto present = w.queue.download(w.bucket, QStringLiteral("b/report.pdf"), std::nullopt, 3, folder, world().session);
    ASSERT_TRUE(w.idle());
    EXPECT_EQ(missing->state().value, Transfer::State::failed);
    EXPECT_EQ(present->state().value, Transfer::State::finished) << present->state().message.toStdString();
    EXPECT_EQ(present->localURL(), folder + QStringLiteral("/report 2.pdf"));
    // The failed download left nothing on disk.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files), QStringList{QStringLiteral("report 2.pdf")});

    // A file that is there is still skipped.
    ASSERT_TRUE(QFile::rename(folder + QStringLiteral("/report 2.pdf"), folder + QStringLiteral("/report.pdf")));
    auto again = w.queue.download(w.bucket, QStringLiteral("b/report.pdf"), std::nullopt, 3, folder, world().session);
    ASSERT_TRUE(w.ended(*again));
    EXPECT_EQ(again->state().value, Transfer::State::skipped);
}

TEST(TransferDownloads, ManyQueuedInOneCallAppearInOrderAreLoggedEachAndAllArrive)
{
    QueueWorld w;
    // A TransfersView over the queue; the model tester checks each row insertion and change
    // against the item-model rules, failing fatally.
    TransfersView panel{w.queue, [](Transfer*) {}};
    QAbstractItemModel* rows = panel.list()->model();
    QAbstractItemModelTester tester{rows, QAbstractItemModelTester::FailureReportingMode::Fatal};
    auto& emu = world().emu;
    const QString folder = w.dir.filePath(QStringLiteral("dl"));
    QDir().mkpath(folder);
    // What the window's panes hear: how many transfers were active each time they were told.
    std::vector<qsizetype> activeWhenTold;
    // Records, at each notice, how many transfers were still active.
    QObject::connect(&w.queue, &TransferQueue::activeTransfersChanged,
                     [&] { activeWhenTold.push_back(w.queue.activeTransfers().size()); });
    // A download of a name B2 does not hold; it takes row 0 and later fails.
    auto earlier = w.queue.download(w.bucket, QStringLiteral("missing.txt"), std::nullopt, 1, folder, world().session);

    constexpr int count = 60;
    std::vector<TransferQueue::DownloadRequest> requests;
    for (int i = 0; i < count; ++i) {
        // Zero-padded, so file-00 to file-59 read in the order they were queued.
        const QString name = QStringLiteral("batch/file-%1.txt").arg(i, 2, 10, QLatin1Char('0'));
        const std::string body = "body of " + name.toStdString();
        const std::string fileID = emu.putFile(w.bucket.bucketID, name.toStdString(), body);
        // Each request carries the remote name, the file ID and the size.
        requests.push_back({name, QString::fromStdString(fileID), qint64(body.size())});
    }
    // One call queues all 60; rows and queued lines exist as soon as it returns.
    const auto queued = w.queue.downloadAll(w.bucket, requests, folder, world().session);
    ASSERT_EQ(queued.size(), size_t(count));

    // The panel lists them after the earlier row, in the order given; the log names each with its size.
    ASSERT_EQ(rows->rowCount(), count + 1);
    EXPECT_EQ(rows->index(0, 0).data().toString(), QStringLiteral("missing.txt"));
    QStringList queuedLines;
    for (const LogEntry& e : w.log.entries())
        if (e.message.startsWith(QStringLiteral("Queued download of file-")))
            queuedLines.append(e.message + QStringLiteral(" | ") + e.detail.value_or(QString()));
    ASSERT_EQ(queuedLines.size(), count);
    for (int i = 0; i < count; ++i) {
        const QString file = QStringLiteral("file-%1.txt").arg(i, 2, 10, QLatin1Char('0'));
        EXPECT_EQ(rows->index(i + 1, 0).data().toString(), file);
        EXPECT_EQ(queuedLines[i], QStringLiteral("Queued download of ") + file + QStringLiteral(" | ") +
                                      formattedBytes(requests[size_t(i)].byteCount) + QStringLiteral(" - batch/") + file);
    }

    ASSERT_TRUE(w.idle());
    EXPECT_EQ(earlier->state().value, Transfer::State::failed);
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(queued[size_t(i)]->state().value, Transfer::State::finished)
            << queued[size_t(i)]->state().message.toStdString();
        QFile got(folder + QLatin1Char('/') + queued[size_t(i)]->displayName());
        ASSERT_TRUE(got.open(QIODevice::ReadOnly));
        EXPECT_EQ(got.readAll().toStdString(), "body of " + requests[size_t(i)].fileName.toStdString());
        // Each shows all its bytes, and its log says so before it says the file arrived.
        const Transfer& t = *queued[size_t(i)];
        EXPECT_EQ(t.bytesTransferred(), t.byteCount());
        const auto& entries = w.log.entries();
        // Finds the progress line for a complete transfer (byteCount of byteCount) and its arrival
        // line; the progress line must come first in the log.
        const auto progress = std::ranges::find(entries, t.progressLogMessage(t.byteCount(), t.byteCount()), &LogEntry::message);
        const auto arrived = std::ranges::find(entries, QStringLiteral("Downloaded ") + t.displayName() +
                                                            QStringLiteral(" - checksum verified"), &LogEntry::message);
        ASSERT_NE(progress, entries.end()) << t.displayName().toStdString();
        ASSERT_NE(arrived, entries.end()) << t.displayName().toStdString();
        EXPECT_LT(progress - entries.begin(), arrived - entries.begin()) << t.displayName().toStdString();
    }
    EXPECT_EQ(rows->rowCount(), count + 1);
    // Told far fewer times than transfers changed state, and last when none was left.
    ASSERT_FALSE(activeWhenTold.empty());
    EXPECT_LT(activeWhenTold.size(), size_t(2 * count));
    EXPECT_EQ(activeWhenTold.back(), 0);
}

TEST(TransferDownloads, CancelledWhileWaitingNeverAskedForAndAnUploadAfterThemStillRuns)
{
    QueueWorld w;
    auto& emu = world().emu;
    const QString folder = w.dir.filePath(QStringLiteral("dl"));
    QDir().mkpath(folder);
    // Puts count one-byte files named held/NN.txt at B2 and builds a download request for each.
    auto requests = [&](int first, int count) {
        std::vector<TransferQueue::DownloadRequest> made;
        for (int i = first; i < first + count; ++i) {
            const QString name = QStringLiteral("held/%1.txt").arg(i, 2, 10, QLatin1Char('0'));
            made.push_back({name, QString::fromStdString(emu.putFile(w.bucket.bucketID, name.toStdString(), "z")), 1});
        }
        return made;
    };
    // Both slots' first downloads are held, so the rest wait while some of them are cancelled.
    emu.injectFault("b2_download_file_by_id", fault(0, "", 800), 2);
    const int asked = emu.requestCount("b2_download_file_by_id");
    // 20 downloads, then an upload, then 5 more, all queued while both slots' first requests are
    // held.
    auto before = w.queue.downloadAll(w.bucket, requests(0, 20), folder, world().session);
    const QString source = w.file(QStringLiteral("between.txt"), "u");
    auto upload = w.queue.upload(source, w.bucket, QString(), world().session);
    auto after = w.queue.downloadAll(w.bucket, requests(20, 5), folder, world().session);
    // Indices 5 to 9 are cancelled while they still wait for a slot.
    for (std::size_t i = 5; i < 10; ++i)
        w.queue.cancel(before[i].get());
    ASSERT_TRUE(w.idle(60000));

    for (std::size_t i = 0; i < before.size(); ++i) {
        const bool cancelled = i >= 5 && i < 10;
        EXPECT_EQ(before[i]->state().value, cancelled ? Transfer::State::cancelled : Transfer::State::finished) << i;
        EXPECT_EQ(QFileInfo::exists(folder + QLatin1Char('/') + before[i]->displayName()), !cancelled) << i;
    }
    for (const auto& t : after)
        EXPECT_EQ(t->state().value, Transfer::State::finished) << t->displayName().toStdString();
    EXPECT_EQ(upload->state().value, Transfer::State::finished) << upload->state().message.toStdString();
    // 25 downloads minus the 5 cancelled: the cancelled waiting ones never send a request.
    EXPECT_EQ(emu.requestCount("b2_download_file_by_id") - asked, 20);
    EXPECT_EQ(w.queue.running(), 0);
}

TEST(TransferDownloads, ByIDPerPolicyAndByName)
{
    QueueWorld w;
    auto& emu = world().emu;
    const std::string fileID = emu.putFile(w.bucket.bucketID, "docs/report.pdf", "REPORT");
    const QString folder = w.dir.filePath(QStringLiteral("dl"));
    QDir().mkpath(folder);
    // Queues a by-ID download of docs/report.pdf into the folder and waits for it to end.
    auto get = [&] {
        auto t = w.queue.download(w.bucket, QStringLiteral("docs/report.pdf"), QString::fromStdString(fileID), 6,
                                  folder, world().session);
        EXPECT_TRUE(w.ended(*t));
        return t;
    };
    auto first = get();
    EXPECT_EQ(first->state().value, Transfer::State::finished);
    EXPECT_EQ(first->localURL(), folder + QStringLiteral("/report.pdf"));
    EXPECT_EQ(first->checksumLabel(), QStringLiteral("checksum verified"));
    EXPECT_EQ(w.entry(QStringLiteral("Downloaded report.pdf - checksum verified"))->detail, folder + "/report.pdf");

    auto second = get();
    // With no policy set, the second copy gets a numbered name instead of replacing the first.
    EXPECT_EQ(second->localURL(), folder + QStringLiteral("/report 2.pdf"));

    w.settings.setValue(QStringLiteral("existingFilePolicy"), QStringLiteral("skip"));
    const int before = emu.requestCount("b2_download_file_by_id");
    auto skipped = get();
    EXPECT_EQ(skipped->state().value, Transfer::State::skipped);
    EXPECT_EQ(skipped->localURL(), folder + QStringLiteral("/report.pdf"));
    // Under skip, no download request is made at all.
    EXPECT_EQ(emu.requestCount("b2_download_file_by_id"), before);
    EXPECT_TRUE(w.logged(QStringLiteral("Skipped report.pdf, already in the destination folder")));

    w.settings.setValue(QStringLiteral("existingFilePolicy"), QStringLiteral("replace"));
    QFile::remove(folder + QStringLiteral("/report.pdf"));
    // report.pdf becomes a link to elsewhere.txt, which does not exist; writing through the link
    // would create that file.
    ASSERT_EQ(::symlink(QFile::encodeName(w.dir.filePath("elsewhere.txt")).constData(),
                        QFile::encodeName(folder + "/report.pdf").constData()),
              0);
    auto replaced = get();
    EXPECT_EQ(replaced->state().value, Transfer::State::finished);
    // Replace puts a regular file where the link was.
    EXPECT_FALSE(QFileInfo(folder + QStringLiteral("/report.pdf")).isSymLink());
    EXPECT_FALSE(QFileInfo::exists(w.dir.filePath("elsewhere.txt"))); // not written through the link

    // Without a file ID the download goes by name, and no checksum is recorded for it.
    auto byName = w.queue.download(w.bucket, QStringLiteral("docs/report.pdf"), std::nullopt, 6, folder, world().session);
    ASSERT_TRUE(w.ended(*byName));
    EXPECT_EQ(byName->state().value, Transfer::State::finished);
    EXPECT_EQ(byName->checksum(), std::nullopt);
    // The by-name download replaced report.pdf too, under the same replace policy.
    QFile result(folder + QStringLiteral("/report.pdf"));
    ASSERT_TRUE(result.open(QIODevice::ReadOnly));
    EXPECT_EQ(result.readAll(), QByteArray("REPORT"));
    // Nothing staged is left behind.
    EXPECT_TRUE(QDir(folder)
                    .entryList(QStringList{QStringLiteral(".*")},
                               QDir::Hidden | QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot)
                    .isEmpty());
}

TEST(TransferDownloads, UnderReplaceAFailedOrCancelledDownloadKeepsTheFileThere)
{
    QueueWorld w;
    auto& emu = world().emu;
    const std::string fileID = emu.putFile(w.bucket.bucketID, "report.pdf", "NEW CONTENT");
    const QString folder = w.dir.filePath(QStringLiteral("dl"));
    QDir().mkpath(folder);
    // The old file is at the destination before any download.
    w.file(QStringLiteral("dl/report.pdf"), "OLD");
    w.settings.setValue(QStringLiteral("existingFilePolicy"), QStringLiteral("replace"));
    auto contents = [&] {
        QFile file(folder + QStringLiteral("/report.pdf"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
    };

    // One by-ID request answered 404.
    emu.injectFault("b2_download_file_by_id", fault(404, "not_found"), 1);
    auto failed = w.queue.download(w.bucket, QStringLiteral("report.pdf"), QString::fromStdString(fileID), 11, folder,
                                   world().session);
    ASSERT_TRUE(w.ended(*failed));
    EXPECT_EQ(failed->state().value, Transfer::State::failed);
    EXPECT_EQ(contents(), QByteArray("OLD"));

    for (const char* route : {"b2_download_file_by_id", "b2_download_file_by_name"}) {
        emu.injectFault(route, fault(0, {}, 3000), 1); // the answer held back: the cancel lands first
        const bool byID = std::string(route) == "b2_download_file_by_id";
        const int asked = emu.requestCount(route);
        auto cancelled = w.queue.download(w.bucket, QStringLiteral("report.pdf"),
                                          byID ? std::optional(QString::fromStdString(fileID)) : std::nullopt, 11,
                                          folder, world().session);
        // The cancel is sent only once the request has reached the emulator, so it lands while the
        // answer is held.
        ASSERT_TRUE(QTest::qWaitFor([&] { return emu.requestCount(route) > asked; }, 5000)) << route;
        w.queue.cancel(cancelled.get());
        ASSERT_TRUE(w.ended(*cancelled, 20000)) << route;
        EXPECT_EQ(cancelled->state().value, Transfer::State::cancelled) << route;
        EXPECT_EQ(contents(), QByteArray("OLD")) << route;
    }
    // Only report.pdf, hidden entries included: neither cancelled route left a staged file.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("report.pdf")});
}

TEST(TransferDownloads, RefusedNamesAndTwoDownloadsOfOneName)
{
    QueueWorld w;
    auto& emu = world().emu;
    // The name "a/.." would resolve outside the destination folder.
    const std::string dots = emu.putFile(w.bucket.bucketID, "a/..", "x");
    const std::string same = emu.putFile(w.bucket.bucketID, "same.txt", "same");
    const QString folder = w.dir.filePath(QStringLiteral("dl"));
    QDir().mkpath(folder);
    auto refused = w.queue.download(w.bucket, QStringLiteral("a/.."), QString::fromStdString(dots), 1, folder,
                                    world().session);
    auto one = w.queue.download(w.bucket, QStringLiteral("same.txt"), QString::fromStdString(same), 4, folder,
                                world().session);
    // Two downloads of the same file at once, both by ID, with the default policy.
    auto two = w.queue.download(w.bucket, QStringLiteral("same.txt"), QString::fromStdString(same), 4, folder,
                                world().session);
    ASSERT_TRUE(w.idle());
    EXPECT_EQ(refused->state(), Transfer::State::failure(QStringLiteral("Its name would write outside the destination folder")));
    EXPECT_EQ(one->state().value, Transfer::State::finished);
    EXPECT_EQ(two->state().value, Transfer::State::finished);
    EXPECT_NE(one->localURL(), two->localURL());
    // The second copy is "same 2.txt"; the listing is sorted by name.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files), (QStringList{"same 2.txt", "same.txt"}));
}

TEST(TransferFolders, UploadRunNestedHiddenLinkAndEmpty)
{
    QueueWorld w;
    const QString root = w.dir.filePath(QStringLiteral("Photos"));
    w.file(QStringLiteral("Photos/2024/a.jpg"), "a");
    // Hidden files are uploaded like any other.
    w.file(QStringLiteral("Photos/.hidden"), "h");
    // A link to a file outside the folder; it is not uploaded.
    ASSERT_EQ(::symlink("/etc/hostname", QFile::encodeName(root + "/link").constData()), 0);
    // Empty holds only an empty subfolder, so it has no files.
    QDir().mkpath(w.dir.filePath(QStringLiteral("Empty/inner")));
    QSignalSpy ended(&w.queue, &TransferQueue::uploadEnded);
    auto run = w.queue.upload(root, w.bucket, QStringLiteral("docs/"), world().session);
    auto empty = w.queue.upload(w.dir.filePath(QStringLiteral("Empty")), w.bucket, QString(), world().session);
    EXPECT_EQ(w.queue.transfers().size(), 2);
    // The run's remote name is the prefix plus the folder name with a trailing slash.
    EXPECT_EQ(run->remoteName(), QStringLiteral("docs/Photos/"));
    ASSERT_TRUE(w.idle());
    EXPECT_EQ(run->state().value, Transfer::State::finished) << run->state().message.toStdString();
    // Two files and two bytes: the link counts for neither.
    EXPECT_EQ(run->fileCount(), 2);
    EXPECT_EQ(run->filesCompleted(), 2);
    EXPECT_EQ(run->bytesTransferred(), 2);
    auto names = world().client->listFileNames(w.bucket.bucketID, std::nullopt, 10).files;
    std::vector<std::string> stored;
    for (const auto& f : names)
        stored.push_back(f.fileName);
    // Listed in byte order, where '.' comes before '2'.
    EXPECT_EQ(stored, (std::vector<std::string>{"docs/Photos/.hidden", "docs/Photos/2024/a.jpg"}));
    EXPECT_TRUE(w.logged(QStringLiteral("Scanned Photos: 2 files")));
    EXPECT_EQ(w.entry(QStringLiteral("Uploaded 2 files from Photos"))->detail, "to " + QString::fromStdString(w.bucket.bucketName));
    // An empty folder fails with its own message and logs a zero-file scan.
    EXPECT_EQ(empty->state(), Transfer::State::failure(QStringLiteral("Nothing to upload, the folder is empty")));
    EXPECT_EQ(w.entry(QStringLiteral("Scanned Empty: 0 files"))->detail, QStringLiteral("0 bytes"));
    EXPECT_TRUE(w.logged(QStringLiteral("Nothing uploaded from Empty, it holds no files")));
    EXPECT_EQ(ended.count(), 2); // once per run, never per file
}

TEST(TransferFolders, AnUploadRunSkipsPipesAndNamesWhatItCouldNotRead)
{
    QueueWorld w;
    const QString root = w.dir.filePath(QStringLiteral("Photos"));
    w.file(QStringLiteral("Photos/a.txt"), "a");
    w.file(QStringLiteral("Photos/sub/b.txt"), "b");
    w.file(QStringLiteral("Photos/zz/c.txt"), "c");
    // A pipe in a subfolder; it is skipped with a warning and left out of the counts.
    ASSERT_EQ(::mkfifo(QFile::encodeName(root + QStringLiteral("/sub/pipe")).constData(), 0600), 0);
    const TooDeepFolder deep(root, QStringLiteral("deep"));
    QSignalSpy ended(&w.queue, &TransferQueue::uploadEnded);
    auto run = w.queue.upload(root, w.bucket, QString(), world().session);
    ASSERT_TRUE(w.idle());
    // The run fails on the unreadable entry even though every regular file went up.
    EXPECT_EQ(run->state(), Transfer::State::failure(QStringLiteral("1 could not be read")));
    EXPECT_EQ(run->filesCompleted(), 3);
    std::vector<std::string> stored;
    for (const auto& f : world().client->listFileNames(w.bucket.bucketID, std::nullopt, 10).files)
        stored.push_back(f.fileName);
    EXPECT_EQ(stored, (std::vector<std::string>{"Photos/a.txt", "Photos/sub/b.txt", "Photos/zz/c.txt"}));
    const LogEntry* pipe = w.entry(QStringLiteral("Skipped sub/pipe, not a regular file"));
    ASSERT_NE(pipe, nullptr);
    EXPECT_EQ(pipe->level, B2LogLevel::warning);
    const auto unreadable = std::ranges::find_if(w.log.entries(), [](const LogEntry& e) {
        return e.message.startsWith(QStringLiteral("Could not read deep/"));
    });
    ASSERT_NE(unreadable, w.log.entries().end());
    EXPECT_EQ(unreadable->level, B2LogLevel::warning);
    // 4 = 3 uploaded + 1 unreadable; the skipped pipe is not counted.
    const LogEntry* last = w.entry(QStringLiteral("Uploaded 3 of 4 files from Photos; 1 could not be read"));
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->level, B2LogLevel::error);
    EXPECT_FALSE(w.logged(QStringLiteral("Uploaded 3 files from Photos")));
    ASSERT_EQ(ended.count(), 1);
    EXPECT_FALSE(ended.first().at(0).toBool());
}

TEST(TransferFolders, SkipAllReachesTheRunsLaterFiles)
{
    QueueWorld w;
    const QString root = w.dir.filePath(QStringLiteral("Big"));
    for (const char* name : {"1.bin", "2.bin", "3.bin"})
        w.file(QStringLiteral("Big/") + QLatin1String(name), pattern(6'000'000, name[0]));
    auto run = w.queue.upload(root, w.bucket, QString(), world().session);
    bool pressed = false;
    QString hashed; // the file being read when Skip all was pressed
    // Presses Skip all on the run the first time its current file is hashing, and remembers that
    // file's name.
    QObject::connect(run.get(), &Transfer::changed, [&] {
        if (!pressed && run->workingRecord().isHashing()) {
            pressed = true;
            hashed = run->workingRecord().displayName();
            w.queue.skipChecksumNow(run.get());
        }
    });
    ASSERT_TRUE(w.ended(*run, 60000));
    EXPECT_TRUE(pressed);
    EXPECT_EQ(run->state().value, Transfer::State::finished) << run->state().message.toStdString();
    EXPECT_TRUE(w.logged(QStringLiteral("Skipped checksums for Big and everything left in it")));
    // The files after the one being read start without a pass, and none is stored with a checksum.
    for (const char* name : {"1.bin", "2.bin", "3.bin"}) {
        // The file being hashed when Skip all was pressed may log either line, so it is left out
        // of the check.
        if (hashed == QLatin1String(name))
            continue;
        EXPECT_TRUE(w.logged(QStringLiteral("Uploading ") + QLatin1String(name) +
                             QStringLiteral(" without a whole-file checksum")))
            << name;
    }
    for (const char* name : {"Big/1.bin", "Big/2.bin", "Big/3.bin"})
        EXPECT_FALSE(w.stored(name).fileInfo.contains("large_file_sha1")) << name;
}

TEST(TransferFolders, ARunStoppedDuringAFileSaysHowFarItGotAndStartsNoOtherBothWays)
{
    QueueWorld w;
    auto& emu = world().emu;
    // One-byte files: three local ones to upload and three at B2 to download.
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
        w.file(QStringLiteral("Up/") + QLatin1String(name), "x");
        emu.putFile(w.bucket.bucketID, std::string("down/") + name, "y");
    }
    const QString folder = w.dir.filePath(QStringLiteral("dl"));
    QDir().mkpath(folder);
    // The first file of each direction goes through; the second is held long enough to be stopped on its way.
    for (const char* op : {"b2_upload_file", "b2_download_file_by_id"}) {
        // For each operation, the first request passes and the second is held 1.5 s; a third
        // request would find no fault left.
        emu.injectFault(op, fault(0, "", 0));
        emu.injectFault(op, fault(0, "", 1500));
    }
    const int uploadsBefore = emu.requestCount("b2_upload_file");
    const int downloadsBefore = emu.requestCount("b2_download_file_by_id");
    // An upload run and a download run start side by side, one per slot.
    const std::shared_ptr<Transfer> runs[] = {
        w.queue.upload(w.dir.filePath(QStringLiteral("Up")), w.bucket, QString(), world().session),
        w.queue.downloadFolder(w.bucket, QStringLiteral("down/"), folder, world().session),
    };
    // The handler captures the raw pointer: a shared_ptr copy inside a connection to the run's own
    // signal would keep the run alive for as long as the connection exists.
    for (const auto& run : runs) {
        // Stopped once the first file has ended, with the second one under way.
        QObject::connect(run.get(), &Transfer::changed, [&w, raw = run.get()] {
            // Cancels when the first file has completed, while the second is under way.
            if (raw->isActive() && raw->filesCompleted() == 1)
                w.queue.cancel(raw);
        });
    }
    for (const auto& run : runs)
        ASSERT_TRUE(w.ended(*run));
    // Detail expected on each run's stop line: the folder or prefix it worked on.
    const QString details[] = {QStringLiteral("Up/"), QStringLiteral("down/")};
    for (int i = 0; i < 2; ++i) {
        const Transfer& run = *runs[i];
        EXPECT_EQ(run.state().value, Transfer::State::cancelled) << i;
        EXPECT_EQ(run.filesCompleted(), 1) << i;
        EXPECT_EQ(run.filesFailed(), 0) << i;
        const auto stopped = std::ranges::find_if(w.log.entries(), [&](const LogEntry& e) {
            return e.message == QStringLiteral("Stopped after 1 of 3 files") && e.detail == details[i];
        });
        EXPECT_NE(stopped, w.log.entries().end()) << i;
    }
    // The stop landed before the held second file ended (or before it started): the third was never asked for,
    // the stopped download left nothing behind, and only the first file of the scan is stored.
    EXPECT_LE(emu.requestCount("b2_upload_file") - uploadsBefore, 2);
    // At most two download requests were sent, the first and the held second.
    EXPECT_LE(emu.requestCount("b2_download_file_by_id") - downloadsBefore, 2);
    EXPECT_EQ(QDir(folder + QStringLiteral("/down")).entryList(QDir::Files | QDir::Hidden | QDir::AllDirs | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("a.txt")});
    // Only one object under Up/ is stored.
    EXPECT_EQ(world().client->listFileNames(w.bucket.bucketID, std::string("Up/"), 10, std::string("Up/")).files.size(), 1u);
    // The names the download run had set aside for the stopped file and the one it never reached are free again.
    for (const QString& name : {QStringLiteral("b.txt"), QStringLiteral("c.txt")})
        EXPECT_EQ(w.queue.keepBothURL(folder + QStringLiteral("/down"), name).value_or(QString()).toStdString(),
                  (folder + QStringLiteral("/down/") + name).toStdString());
    // The held requests end before the next case counts the emulator's work.
    EXPECT_TRUE(QTest::qWaitFor([&] {
        // Waits for both held requests to finish being served.
        return emu.servingNow("b2_upload_file") == 0 && emu.servingNow("b2_download_file_by_id") == 0;
    }, 10000));
}

TEST(TransferFolders, AnUploadRunWithAFailingFileSaysSo)
{
    QueueWorld w;
    const QString root = w.dir.filePath(QStringLiteral("Docs"));
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
        w.file(QStringLiteral("Docs/") + QLatin1String(name), "x");
    // The first simple upload request is refused once with 400.
    world().emu.injectFault("b2_upload_file", fault(400, "bad_request"), 1);
    QSignalSpy ended(&w.queue, &TransferQueue::uploadEnded);
    auto run = w.queue.upload(root, w.bucket, QString(), world().session);
    ASSERT_TRUE(w.ended(*run));
    EXPECT_EQ(run->state(), Transfer::State::failure(QStringLiteral("1 of 3 files failed")));
    EXPECT_EQ(run->filesCompleted(), 2);
    EXPECT_EQ(run->filesFailed(), 1);
    const LogEntry* last = w.entry(QStringLiteral("Uploaded 2 of 3 files from Docs"));
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->level, B2LogLevel::error);
    // The summary's detail points at the per-file entries above it.
    EXPECT_EQ(last->detail, QStringLiteral("1 failed - see the entries above for each"));
    EXPECT_EQ(world().client->listFileNames(w.bucket.bucketID, std::nullopt, 10).files.size(), 2u);
    ASSERT_EQ(ended.count(), 1);
    EXPECT_FALSE(ended.first().at(0).toBool());
}

TEST(TransferFolders, DownloadRunPagesRefusesEscapesAndNeverWritesThroughALink)
{
    QueueWorld w;
    auto& emu = world().emu;
    // Over a thousand names, so the listing takes two pages; most are refused at once, which keeps this quick.
    for (int i = 0; i < 1000; ++i)
        emu.putFile(w.bucket.bucketID, "photos/2024/bad//" + std::to_string(10000 + i), "");
    // With the thousand names holding an empty path segment, the listing holds 1004 names.
    emu.putFile(w.bucket.bucketID, "photos/2024/trip/a.jpg", "A");
    emu.putFile(w.bucket.bucketID, "photos/2024/z.txt", "Z");
    // This name resolves two levels above the prefix, outside the destination.
    emu.putFile(w.bucket.bucketID, "photos/2024/../../escape.txt", "E");
    emu.putFile(w.bucket.bucketID, "photos/2024/linked/b.txt", "B");
    const QString folder = w.dir.filePath(QStringLiteral("dl"));
    QTemporaryDir outside;
    QDir().mkpath(folder + QStringLiteral("/2024"));
    // 2024/linked is made a link to a folder outside before the run starts.
    ASSERT_EQ(::symlink(QFile::encodeName(outside.path()).constData(), QFile::encodeName(folder + "/2024/linked").constData()), 0);

    const int pages = emu.requestCount("b2_list_file_names");
    auto run = w.queue.downloadFolder(w.bucket, QStringLiteral("photos/2024/"), folder, world().session);
    ASSERT_TRUE(w.idle(60000));
    // Two list requests: the names exceed one page.
    EXPECT_EQ(emu.requestCount("b2_list_file_names") - pages, 2);
    // 1004 = 1000 empty-segment names + a.jpg + z.txt + escape.txt + linked/b.txt; 2 completed and
    // 1002 failed.
    EXPECT_EQ(run->fileCount(), 1004);
    EXPECT_EQ(run->filesCompleted(), 2);
    EXPECT_EQ(run->filesFailed(), 1002);
    EXPECT_EQ(run->state(), Transfer::State::failure(QStringLiteral("1002 of 1004 files failed")));
    // The run's local folder is named after the prefix's last segment, 2024.
    EXPECT_EQ(run->localURL(), folder + QStringLiteral("/2024"));
    QFile a(folder + QStringLiteral("/2024/trip/a.jpg"));
    ASSERT_TRUE(a.open(QIODevice::ReadOnly));
    EXPECT_EQ(a.readAll(), QByteArray("A"));
    EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("/2024/z.txt")));
    EXPECT_TRUE(w.logged(QStringLiteral("Refused to download photos/2024/../../escape.txt")));
    EXPECT_TRUE(w.logged(QStringLiteral("Refused to download photos/2024/bad//10000")));
    // Nothing was written through the link.
    EXPECT_TRUE(QDir(outside.path()).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(w.dir.filePath(QStringLiteral("escape.txt"))));
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/escape.txt")));
    EXPECT_TRUE(w.logged(QStringLiteral("Downloaded 2 of 1004 files from 2024")));
}

TEST(TransferFolders, AStopWhileListingEndsCancelledAndAnEmptyPrefixFails)
{
    QueueWorld w;
    auto& emu = world().emu;
    emu.putFile(w.bucket.bucketID, "p/x.txt", "x");
    // The first listing is held half a second, so the cancel lands while the run is still listing.
    emu.injectFault("b2_list_file_names", fault(0, {}, 500), 1);
    const QString folder = w.dir.path();
    auto run = w.queue.downloadFolder(w.bucket, QStringLiteral("p/"), folder, world().session);
    ASSERT_TRUE(QTest::qWaitFor([&] { return run->state().value == Transfer::State::running; }, 2000));
    w.queue.cancel(run.get());
    ASSERT_TRUE(w.idle());
    EXPECT_EQ(run->state().value, Transfer::State::cancelled);
    // Cancelled during the listing, the run made no local folder.
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/p")));

    // A prefix with no files fails without making a folder.
    auto empty = w.queue.downloadFolder(w.bucket, QStringLiteral("nothing/"), folder, world().session);
    ASSERT_TRUE(w.idle());
    EXPECT_EQ(empty->state(), Transfer::State::failure(QStringLiteral("Nothing to download, the folder is empty")));
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/nothing")));
}

// ---- an upload killed midway, resumed by another process ----

// The helper process: uploads one file through a queue with the store it is given and runs until killed.
TEST(TransferResumeHelper, UploadsUntilKilled)
{
    const QByteArray url = qgetenv("FERROWIND_RESUME_HELPER");
    // Set only by the resume test, to the emulator's URL, so a normal run skips this test.
    if (url.isEmpty())
        GTEST_SKIP() << "run by TransferResume only";
    auto client = nuvelo::B2Client::create(
        {qgetenv("HELPER_KEY_ID").toStdString(), qgetenv("HELPER_KEY").toStdString()},
        std::make_shared<nuvelo::B2CurlTransport>(), {}, std::make_shared<nuvelo::testsupport::FakeSleeper>(),
        nuvelo::testsupport::fixedJitter(0.0), std::make_shared<nuvelo::B2NullLogSink>(), url.toStdString());
    auto session = std::make_shared<B2Session>(StoredKey{QStringLiteral("k"), QStringLiteral("k"), std::nullopt},
                                               client, client->authorization());
    QTemporaryDir dir;
    Settings settings(dir.filePath(QStringLiteral("settings.ini")));
    ActivityLog log(settings, QString());
    ResumeStore store(qEnvironmentVariable("HELPER_STORE"));
    TransferQueue queue(settings, log); // the real large-file threshold
    queue.setResumeStore(&store);
    nuvelo::B2Bucket bucket;
    bucket.bucketID = qgetenv("HELPER_BUCKET_ID").toStdString();
    bucket.bucketName = qgetenv("HELPER_BUCKET").toStdString();
    auto t = queue.upload(qEnvironmentVariable("HELPER_FILE"), bucket, QString(), session);
    // Turns the event loop until the upload ends; the parent is expected to kill the process
    // first.
    QueueWorld::runUntil([&] { return !t->isActive(); }, 300000);
    // Reaching this line means the kill never came.
    FAIL() << "the helper should have been killed, but the upload ended: " << t->state().message.toStdString();
}

TEST(TransferResume, AnUploadKilledMidwayResumesFromTheStoreSendingOnlyMissingParts)
{
    QueueWorld w;
    auto& emu = world().emu;
    // 120,000,000 bytes, which the count checked below treats as 24 parts.
    const std::string bytes = pattern(120'000'000, 'r');
    const QString path = w.file(QStringLiteral("big-capture.mov"), bytes);
    const QString storePath = w.dir.filePath(QStringLiteral("shared-resume.sqlite"));
    // Six parts go through at once; the rest hang long enough for the kill.
    emu.injectFault("b2_upload_part", fault(0, {}), 6);
    // 40 part requests held 30 s each, long past the kill.
    emu.injectFault("b2_upload_part", fault(0, {}, 30000), 40);

    QProcess helper;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The helper finds the emulator, account, bucket, file and store through these variables; the
    // store path is shared so this process can read the helper's record.
    env.insert(QStringLiteral("FERROWIND_RESUME_HELPER"), QString::fromStdString(emu.baseURL()));
    env.insert(QStringLiteral("HELPER_KEY_ID"), QString::fromStdString(world().account.keyID));
    env.insert(QStringLiteral("HELPER_KEY"), QString::fromStdString(world().account.applicationKey));
    env.insert(QStringLiteral("HELPER_BUCKET_ID"), QString::fromStdString(w.bucket.bucketID));
    env.insert(QStringLiteral("HELPER_BUCKET"), QString::fromStdString(w.bucket.bucketName));
    env.insert(QStringLiteral("HELPER_FILE"), path);
    env.insert(QStringLiteral("HELPER_STORE"), storePath);
    env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    helper.setProcessEnvironment(env);
    helper.setProcessChannelMode(QProcess::ForwardedChannels);
    // Starts this binary again, running only the helper test.
    helper.start(QCoreApplication::applicationFilePath(),
                 {QStringLiteral("--gtest_filter=TransferResumeHelper.UploadsUntilKilled")});
    ASSERT_TRUE(helper.waitForStarted());

    std::string fileID;
    ResumeStore store(storePath);
    // Counts the parts B2 lists for the file ID.
    auto kept = [&] { return world().client->listParts(fileID, std::nullopt, 1000).parts.size(); };
    // Polls the unfinished-files list until a file ID appears, then waits until the helper's
    // record is in the shared store and at least six parts are stored.
    const bool midway = QueueWorld::runUntil(
        [&] {
            if (fileID.empty()) {
                auto page = world().client->listUnfinishedLargeFiles(w.bucket.bucketID, std::nullopt, std::nullopt, 10);
                if (!page.files.empty() && page.files.front().fileID)
                    fileID = *page.files.front().fileID;
            }
            return !fileID.empty() && store.upload(QString::fromStdString(fileID)) && kept() >= 6;
        },
        120000);
    ::kill(pid_t(helper.processId()), SIGKILL);
    // SIGKILL ends the helper without any cleanup; waiting reaps the process.
    helper.waitForFinished();
    ASSERT_TRUE(midway);
    // Removes the held faults still queued, so resumed parts are answered at once.
    emu.clearFaults();

    const auto row = store.upload(QString::fromStdString(fileID));
    ASSERT_TRUE(row);
    const auto source = row->sourceURL();
    ASSERT_EQ(source, QFileInfo(path).absoluteFilePath());
    const size_t partsKept = kept();
    const int partsBefore = emu.requestCount("b2_upload_part");
    w.queue.setResumeStore(&store);
    // Resumes in this process from the record the killed helper left.
    auto resumed = w.queue.resume(*row, *source, w.bucket, world().session);
    ASSERT_TRUE(w.ended(*resumed, 120000));
    ASSERT_EQ(resumed->state().value, Transfer::State::finished) << resumed->state().message.toStdString();
    // For example, 8 parts kept leaves 16 to send.
    EXPECT_EQ(emu.requestCount("b2_upload_part") - partsBefore, int(24 - partsKept));
    EXPECT_EQ(store.upload(QString::fromStdString(fileID)), std::nullopt);

    const QByteArray localSHA1 =
        QCryptographicHash::hash(QByteArray::fromRawData(bytes.data(), qsizetype(bytes.size())), QCryptographicHash::Sha1).toHex();
    const auto version = world().client->getFileInfo(fileID);
    // B2's large_file_sha1 equals the SHA-1 of the local bytes after the resume.
    EXPECT_EQ(QByteArray::fromStdString(version.fileInfo.at("large_file_sha1")), localSHA1);
    const auto downloaded = world().client->downloadFileByName(w.bucket.bucketName, "big-capture.mov");
    EXPECT_EQ(QCryptographicHash::hash(QByteArray::fromStdString(downloaded.data), QCryptographicHash::Sha1).toHex(),
              localSHA1);
}

// ---- what another program does on the disk while a download is on its way ----

namespace {

// Gives "(missing)" for a file that cannot be read, so a failed comparison shows that instead of
// empty bytes.
QByteArray contentsOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

// Truncate replaces whatever is there; an ASSERT in a void helper returns only from the helper.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Turns the event loop until `count` requests of `operation` have reached the emulator.
bool asked(const char* operation, int count)
{
    // Turns the event loop for up to 20 seconds while waiting.
    return QTest::qWaitFor([&] { return world().emu.requestCount(operation) >= count; }, 20000);
}

QStringList entriesOf(const QString& folder)
{
    // Hidden and system entries are included, so staged leftovers show; entries are sorted by
    // name.
    return QDir(folder).entryList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                  QDir::Name);
}

} // namespace

TEST(TransferDownloads, AFileAnotherProgramWritesWhileTheAnswerIsOnItsWayIsNeverOverwritten)
{
    // folderRun downloads the lk/ prefix, which creates lk under dl.
    enum Route { byID, byName, folderRun };
    struct Case {
        const char* policy;
        Route route;
        QStringList entries; // what the folder holds afterwards
        QByteArray downloaded; // where B2's bytes are
        Transfer::State::Case state; // of the single download or of the folder run's second file
    };
    // Each row gives the policy, the route, the folder's entries afterwards, the name holding B2's
    // bytes (empty when skipped) and the expected state.
    const Case cases[] = {
        {"keepBoth", byID, {"b 2.txt", "b.txt"}, "b 2.txt", Transfer::State::finished},
        {"skip", byID, {"b.txt"}, {}, Transfer::State::skipped},
        {"keepBoth", byName, {"b 2.txt", "b.txt"}, "b 2.txt", Transfer::State::finished},
        {"skip", byName, {"b.txt"}, {}, Transfer::State::skipped},
        {"keepBoth", folderRun, {"a.txt", "b 2.txt", "b.txt"}, "b 2.txt", Transfer::State::finished},
        {"skip", folderRun, {"a.txt", "b.txt"}, {}, Transfer::State::skipped},
        {"replace", byID, {"b.txt"}, "b.txt", Transfer::State::finished},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.policy) + " route " + std::to_string(int(c.route)));
        QueueWorld w;
        auto& emu = world().emu;
        emu.putFile(w.bucket.bucketID, "lk/a.txt", "A");
        const std::string fileID = emu.putFile(w.bucket.bucketID, "lk/b.txt", "FROM B2");
        w.settings.setValue(QStringLiteral("existingFilePolicy"), QString::fromUtf8(c.policy));
        const QString dl = w.dir.filePath(QStringLiteral("dl"));
        QDir().mkpath(dl);
        const QString folder = c.route == folderRun ? dl + QStringLiteral("/lk") : dl;
        // Folder runs download by ID, like byID.
        const char* operation = c.route == byName ? "b2_download_file_by_name" : "b2_download_file_by_id";
        // The request for b.txt is held at the emulator: for a folder run the second one, after a.txt.
        const int held = emu.requestCount(operation) + (c.route == folderRun ? 2 : 1);
        // For a folder run, a pass-through slot lets a.txt's request go first, so the delay falls
        // on b.txt.
        if (c.route == folderRun)
            emu.injectFault(operation, fault(0, {}, 0), 1);
        emu.injectFault(operation, fault(0, {}, 2000), 1);
        std::shared_ptr<Transfer> transfer;
        Transfer* file = nullptr;
        if (c.route == folderRun) {
            transfer = w.queue.downloadFolder(w.bucket, QStringLiteral("lk/"), dl, world().session);
        } else {
            transfer = w.queue.download(w.bucket, QStringLiteral("lk/b.txt"),
                                        c.route == byID ? std::optional(QString::fromStdString(fileID)) : std::nullopt,
                                        7, folder, world().session);
            file = transfer.get();
        }
        // Once b.txt's request is held, another program writes b.txt, after the download already
        // chose its name.
        ASSERT_TRUE(asked(operation, held));
        writeFile(folder + QStringLiteral("/b.txt"), "USER DATA");
        ASSERT_TRUE(w.idle());
        EXPECT_EQ(entriesOf(folder).join(QLatin1Char('|')).toStdString(),
                  c.entries.join(QLatin1Char('|')).toStdString());
        if (!c.downloaded.isEmpty()) {
            EXPECT_EQ(contentsOf(folder + QLatin1Char('/') + QString::fromUtf8(c.downloaded)), QByteArray("FROM B2"));
        }
        // Except under replace, the other program's bytes must be untouched.
        if (std::string(c.policy) != "replace") {
            EXPECT_EQ(contentsOf(folder + QStringLiteral("/b.txt")), QByteArray("USER DATA"));
        }
        if (c.route == folderRun) {
            EXPECT_EQ(transfer->state().value, Transfer::State::finished) << transfer->state().message.toStdString();
            EXPECT_EQ(transfer->filesCompleted(), 2);
        } else {
            ASSERT_NE(file, nullptr);
            EXPECT_EQ(file->state().value, c.state) << file->state().message.toStdString();
            const QString where = c.downloaded.isEmpty() ? QStringLiteral("b.txt") : QString::fromUtf8(c.downloaded);
            EXPECT_EQ(file->localURL(), folder + QLatin1Char('/') + where);
        }
        // The skip line appears exactly in the skipped cases.
        EXPECT_EQ(w.logged(QStringLiteral("Skipped b.txt, already in the destination folder")),
                  c.state == Transfer::State::skipped);
    }
}

TEST(TransferDownloads, APolicyChosenWhileDownloadsWaitDecidesForThem)
{
    for (const bool folderRun : {false, true}) {
        SCOPED_TRACE(folderRun ? "folder run" : "single downloads");
        QueueWorld w;
        auto& emu = world().emu;
        const std::string first = emu.putFile(w.bucket.bucketID, "pr/h1.txt", "H1");
        const std::string second = emu.putFile(w.bucket.bucketID, "pr/h2.txt", "H2");
        const std::string last = emu.putFile(w.bucket.bucketID, "pr/r.txt", "NEW");
        const QString dl = w.dir.filePath(QStringLiteral("dl"));
        const QString folder = folderRun ? dl + QStringLiteral("/pr") : dl;
        QDir().mkpath(folder);
        writeFile(folder + QStringLiteral("/r.txt"), "OLD");
        w.settings.setValue(QStringLiteral("existingFilePolicy"), QStringLiteral("replace"));
        // By-ID requests are counted from here.
        const int before = emu.requestCount("b2_download_file_by_id");
        // The two downloads in front of r.txt are held at the emulator while the user changes the policy.
        emu.injectFault("b2_download_file_by_id", fault(0, {}, 2000), folderRun ? 1 : 2);
        if (folderRun) {
            w.queue.downloadFolder(w.bucket, QStringLiteral("pr/"), dl, world().session);
        } else {
            // Three by-ID downloads; with two slots, h1 and h2 take both and r.txt waits for one
            // of them.
            for (const auto& [name, id] : {std::pair{"pr/h1.txt", first}, {"pr/h2.txt", second}, {"pr/r.txt", last}})
                w.queue.download(w.bucket, QString::fromUtf8(name), QString::fromStdString(id), 3, folder,
                                 world().session);
        }
        ASSERT_TRUE(asked("b2_download_file_by_id", before + (folderRun ? 1 : 2)));
        // The policy changes while r.txt waits, so r.txt must follow keepBoth.
        w.settings.setValue(QStringLiteral("existingFilePolicy"), QStringLiteral("keepBoth"));
        ASSERT_TRUE(w.idle());
        EXPECT_EQ(contentsOf(folder + QStringLiteral("/r.txt")), QByteArray("OLD"));
        EXPECT_EQ(contentsOf(folder + QStringLiteral("/r 2.txt")), QByteArray("NEW"));
    }
}

TEST(TransferFolders, AFolderSwappedForALinkAfterItWasMadeIsNotWrittenThrough)
{
    QueueWorld w;
    auto& emu = world().emu;
    emu.putFile(w.bucket.bucketID, "sw/a.txt", "A");
    emu.putFile(w.bucket.bucketID, "sw/sub/b.txt", "B");
    const QString dl = w.dir.filePath(QStringLiteral("dl"));
    QDir().mkpath(dl);
    QTemporaryDir outside;
    const int before = emu.requestCount("b2_download_file_by_id");
    // a.txt's request is held 2 s.
    emu.injectFault("b2_download_file_by_id", fault(0, {}, 2000), 1);
    auto run = w.queue.downloadFolder(w.bucket, QStringLiteral("sw/"), dl, world().session);
    // a.txt is held at the emulator while sub, made ahead for b.txt, is swapped for a link to a folder outside.
    const QString sub = dl + QStringLiteral("/sw/sub");
    // Waits until a.txt's request is held and the run has made sub ahead of b.txt.
    ASSERT_TRUE(asked("b2_download_file_by_id", before + 1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo(sub).isDir(); }, 10000));
    // rmdir then symlink: sub becomes a link to the outside folder.
    ASSERT_TRUE(QDir().rmdir(sub));
    ASSERT_EQ(::symlink(QFile::encodeName(outside.path()).constData(), QFile::encodeName(sub).constData()), 0);
    ASSERT_TRUE(w.idle());
    EXPECT_TRUE(QDir(outside.path()).isEmpty());
    EXPECT_EQ(contentsOf(dl + QStringLiteral("/sw/a.txt")), QByteArray("A"));
    EXPECT_EQ(run->filesCompleted(), 1);
    EXPECT_EQ(run->state(), Transfer::State::failure(QStringLiteral("1 of 2 files failed")));
    const LogEntry* failed = w.entry(QStringLiteral("Download of b.txt failed"));
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->detail,
              QStringLiteral("“sw/sub” is no longer a folder inside the download folder, so nothing was written there"));
}

TEST(TransferFolders, FilesStoredBeforeTheStopWasSeenAreCountedAndLoggedAsDownloaded)
{
    QueueWorld w;
    auto& emu = world().emu;
    for (int i = 0; i < 10; ++i)
        emu.putFile(w.bucket.bucketID, "st/f" + std::to_string(i) + ".txt", "F");
    const QString dl = w.dir.filePath(QStringLiteral("dl"));
    QDir().mkpath(dl);
    const int before = emu.requestCount("b2_download_file_by_id");
    // Six files come down at once; the seventh is held at the emulator, in flight when Stop is pressed.
    emu.injectFault("b2_download_file_by_id", fault(0, {}, 0), 6);
    // After six pass-through slots, the seventh request is held 3 s.
    emu.injectFault("b2_download_file_by_id", fault(0, {}, 3000), 1);
    auto run = w.queue.downloadFolder(w.bucket, QStringLiteral("st/"), dl, world().session);
    // Without turning the event loop: the answers of the six stored files still wait for the GUI thread when the
    // stop comes, as they do when the GUI thread is busy.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Sleeps in 2 ms steps, processing no events, until seven requests have arrived or 20 s have
    // passed.
    while (emu.requestCount("b2_download_file_by_id") < before + 7 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(emu.requestCount("b2_download_file_by_id"), before + 7);
    w.queue.cancel(run.get());
    ASSERT_TRUE(w.ended(*run));
    const QStringList onDisk = entriesOf(dl + QStringLiteral("/st"));
    EXPECT_EQ(onDisk.size(), 6) << onDisk.join(QLatin1Char(' ')).toStdString();
    int logged = 0;
    for (const LogEntry& e : w.log.entries())
        if (e.message.startsWith(QStringLiteral("Downloaded f")) &&
            e.message.endsWith(QStringLiteral(" - checksum verified")))
            ++logged;
    // Every file on disk is logged and counted, although their results reached the GUI thread only
    // after the stop.
    EXPECT_EQ(logged, int(onDisk.size()));
    EXPECT_EQ(run->filesCompleted(), int(onDisk.size()));
    EXPECT_EQ(run->state().value, Transfer::State::cancelled);
    EXPECT_TRUE(w.logged(QStringLiteral("Stopped after 6 of 10 files")));
    EXPECT_TRUE(QTest::qWaitFor([&] { return emu.servingNow("b2_download_file_by_id") == 0; }, 10000));
}

// Stop pressed once the run's last file is placed, while what the worker did still waits for the GUI thread (as it
// does when that thread is busy): nothing was cut off, so the run ends finished with the text of a whole run.
TEST(TransferFolders, AStopAfterTheLastFileWasPlacedLeavesTheRunFinishedBothWays)
{
    QueueWorld w;
    auto& emu = world().emu;
    w.file(QStringLiteral("Up/a.txt"), "x");
    emu.putFile(w.bucket.bucketID, "down/a.txt", "y");
    const QString folder = w.dir.filePath(QStringLiteral("dl"));
    QDir().mkpath(folder);
    // Each case starts a one-file run and says how to see that its file is placed.
    struct Case {
        const char* what;
        std::function<std::shared_ptr<Transfer>()> start;
        std::function<bool()> placed; // what B2 or the disk holds
        QString logged;
    };
    const Case cases[] = {
        {"upload",
         [&] { return w.queue.upload(w.dir.filePath(QStringLiteral("Up")), w.bucket, QString(), world().session); },
         [&] {
             const std::string prefix = "Up/";
             return world().client->listFileNames(w.bucket.bucketID, prefix, 10, prefix).files.size() == 1;
         },
         QStringLiteral("Uploaded 1 files from Up")},
        {"download",
         [&] { return w.queue.downloadFolder(w.bucket, QStringLiteral("down/"), folder, world().session); },
         [&] { return entriesOf(folder + QStringLiteral("/down")) == QStringList{QStringLiteral("a.txt")}; },
         QStringLiteral("Downloaded 1 files from down")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto run = c.start();
        // Without turning the event loop: the worker places the file and returns; its answers wait.
        ASSERT_TRUE(blockingPool().waitForDone(20000));
        // The pool is idle here while the run's results wait for the event loop: the file is
        // placed but the run is still active.
        ASSERT_TRUE(c.placed());
        EXPECT_TRUE(run->isActive());
        w.queue.cancel(run.get());
        ASSERT_TRUE(w.ended(*run));
        // Finished rather than cancelled, since the stop came after the only file was placed.
        EXPECT_EQ(run->state().value, Transfer::State::finished);
        EXPECT_EQ(run->filesCompleted(), 1);
        EXPECT_EQ(run->filesFailed(), 0);
        EXPECT_TRUE(w.logged(c.logged));
        for (const LogEntry& e : w.log.entries())
            EXPECT_FALSE(e.message.startsWith(QStringLiteral("Stopped after"))) << e.message.toStdString();
    }
}

TEST(TransferFolders, AFileWhoseNameIsAlsoAFolderOfTheRunComesDownFirstAndIsNeverTakenForAnOldOne)
{
    // B2 holds fa/a and fa/a/b.txt: the file a comes first in the listing and gets the name; b.txt then has no
    // folder to go into. Whatever the policy, nothing of this run counts as already there.
    for (const char* policy : {"keepBoth", "skip", "replace"}) {
        SCOPED_TRACE(policy);
        QueueWorld w;
        auto& emu = world().emu;
        emu.putFile(w.bucket.bucketID, "fa/a", "FILE A");
        emu.putFile(w.bucket.bucketID, "fa/a/b.txt", "B");
        w.settings.setValue(QStringLiteral("existingFilePolicy"), QString::fromUtf8(policy));
        const QString dl = w.dir.filePath(QStringLiteral("dl"));
        QDir().mkpath(dl);
        auto run = w.queue.downloadFolder(w.bucket, QStringLiteral("fa/"), dl, world().session);
        ASSERT_TRUE(w.idle());
        // Only the file a exists, with no folder a beside it.
        EXPECT_EQ(entriesOf(dl + QStringLiteral("/fa")), QStringList{QStringLiteral("a")});
        EXPECT_TRUE(QFileInfo(dl + QStringLiteral("/fa/a")).isFile());
        EXPECT_EQ(contentsOf(dl + QStringLiteral("/fa/a")), QByteArray("FILE A"));
        EXPECT_FALSE(w.logged(QStringLiteral("Skipped a, already in the destination folder")));
        EXPECT_TRUE(w.logged(QStringLiteral("Downloaded a - checksum verified")));
        EXPECT_EQ(run->filesCompleted(), 1);
        EXPECT_EQ(run->state(), Transfer::State::failure(QStringLiteral("1 of 2 files failed")));
        EXPECT_TRUE(w.logged(QStringLiteral("Downloaded 1 of 2 files from fa")));
    }
}

TEST(TransferDownloads, UnderKeepBothATakenLongNameGetsANumberedCopyThatFits)
{
    // A file name holds at most 255 bytes: the numbered copy of a long one is shortened, never at the middle of a
    // character ("é" is two bytes).
    QString accents;
    // 125 × 'é', two UTF-8 bytes each, is 250 bytes: with ".txt" the name is 254 bytes, and 255
    // with a leading "a".
    for (int i = 0; i < 125; ++i)
        accents += QChar(0xE9);
    struct Case {
        QString name;
        QString copy;
    };
    // Each copy drops one 'é' (2 bytes) to make room for " 2" (2 bytes): 248 + 6 = 254 bytes, or
    // 255 with the "a", within the 255-byte limit.
    const Case cases[] = {
        {accents + QStringLiteral(".txt"), accents.left(124) + QStringLiteral(" 2.txt")},                  // 254 bytes
        {QStringLiteral("a") + accents + QStringLiteral(".txt"), QStringLiteral("a") + accents.left(124) + QStringLiteral(" 2.txt")}, // 255
    };
    for (const bool byID : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.name.toUtf8().size()) + (byID ? " bytes, by ID" : " bytes, by name"));
            QueueWorld w;
            const std::string remote = "long/" + c.name.toStdString();
            const std::string fileID = world().emu.putFile(w.bucket.bucketID, remote, "FROM B2");
            const QString folder = w.dir.filePath(QStringLiteral("dl"));
            QDir().mkpath(folder);
            // The destination name is taken before the download starts, so keepBoth must number
            // the copy.
            writeFile(folder + QLatin1Char('/') + c.name, "USER DATA");
            auto t = w.queue.download(w.bucket, QString::fromStdString(remote),
                                      byID ? std::optional(QString::fromStdString(fileID)) : std::nullopt, 7, folder,
                                      world().session);
            ASSERT_TRUE(w.ended(*t));
            EXPECT_EQ(t->state().value, Transfer::State::finished) << t->state().message.toStdString();
            EXPECT_EQ(t->localURL().value_or(QString()).toStdString(), (folder + QLatin1Char('/') + c.copy).toStdString());
            QStringList onDisk = entriesOf(folder);
            QStringList expected{c.name, c.copy};
            onDisk.sort();
            expected.sort();
            EXPECT_EQ(onDisk.join(QLatin1Char('|')).toStdString(), expected.join(QLatin1Char('|')).toStdString());
            EXPECT_EQ(contentsOf(folder + QLatin1Char('/') + c.copy), QByteArray("FROM B2"));
            EXPECT_EQ(contentsOf(folder + QLatin1Char('/') + c.name), QByteArray("USER DATA"));
        }
    }
}

TEST(TransferUploads, AFolderRunsLargeFileThatFailsPromisesNoResume)
{
    QueueWorld w;
    w.file(QStringLiteral("Shoot/notes.txt"), "n");
    // 16 MB inside a folder run: a large upload of four parts.
    w.file(QStringLiteral("Shoot/big.bin"), pattern(16'000'000, 'f'));
    auto& emu = world().emu;
    // The third part is refused for good, once the parts before it are stored at B2.
    emu.injectFault("b2_upload_part", fault(0, {}), 2);
    // After two pass-through parts, the third is refused with a 400 after one second.
    emu.injectFault("b2_upload_part", fault(400, "bad_request", 1000), 1);
    auto run = w.queue.upload(w.dir.filePath(QStringLiteral("Shoot")), w.bucket, QString(), world().session);
    ASSERT_TRUE(w.ended(*run));
    const auto unfinished = world().client->listUnfinishedLargeFiles(w.bucket.bucketID, std::nullopt, std::nullopt, 10).files;
    ASSERT_EQ(unfinished.size(), 1u);
    const QString fileID = QString::fromStdString(*unfinished.front().fileID);
    // No resume record exists for a file of a folder run, though the large file stays unfinished
    // at B2.
    EXPECT_EQ(w.store.upload(fileID), std::nullopt);
    const LogEntry* failed = w.entry(QStringLiteral("Upload of big.bin failed"));
    ASSERT_NE(failed, nullptr);
    EXPECT_TRUE(failed->detail.value_or(QString()).endsWith(QStringLiteral(" - large file ") + fileID +
                                                            QStringLiteral(" still holds the parts already sent, billed, "
                                                                           "until the upload is cancelled")))
        << failed->detail.value_or(QString()).toStdString();
    EXPECT_EQ(run->filesFailed(), 1);
    EXPECT_EQ(run->filesCompleted(), 1);
}

TEST(TransferFolders, AFileWhoseFolderCannotBeMadeIsNamedWithWhatWasInTheWay)
{
    enum class InTheWay { file, link, fileOfTheRun };
    struct Case {
        const char* name;
        InTheWay inTheWay;
        const char* failedFile;
        const char* detail;
    };
    // Three things can sit at nf/trip: a user's file, a link to an outside folder, or a file the
    // run itself downloads.
    const Case cases[] = {
        {"a file of the user's", InTheWay::file, "nf/trip/a.jpg",
         "“nf/trip” in the download folder is a file, not a folder, so nothing was written there"},
        {"a link to a folder elsewhere", InTheWay::link, "nf/trip/a.jpg",
         "“nf/trip” in the download folder is a link, which is not followed, so nothing was written there"},
        {"a file the run brought down", InTheWay::fileOfTheRun, "nf/trip/a.jpg",
         "“nf/trip” in the download folder is a file, not a folder, so nothing was written there"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QueueWorld w;
        auto& emu = world().emu;
        emu.putFile(w.bucket.bucketID, "nf/trip/a.jpg", "A");
        emu.putFile(w.bucket.bucketID, "nf/z.txt", "Z");
        // B2 lists nf/trip before nf/trip/a.jpg, so the run brings that file down first.
        if (c.inTheWay == InTheWay::fileOfTheRun)
            emu.putFile(w.bucket.bucketID, "nf/trip", "TRIP");
        const QString dl = w.dir.filePath(QStringLiteral("dl"));
        QDir().mkpath(dl + QStringLiteral("/nf"));
        QTemporaryDir outside;
        if (c.inTheWay == InTheWay::file)
            writeFile(dl + QStringLiteral("/nf/trip"), "USER DATA");
        if (c.inTheWay == InTheWay::link) {
            ASSERT_EQ(::symlink(QFile::encodeName(outside.path()).constData(),
                                QFile::encodeName(dl + QStringLiteral("/nf/trip")).constData()),
                      0);
        }
        auto run = w.queue.downloadFolder(w.bucket, QStringLiteral("nf/"), dl, world().session);
        ASSERT_TRUE(w.idle());
        // The file the run brings down adds a third file to the count.
        const int files = c.inTheWay == InTheWay::fileOfTheRun ? 3 : 2;
        EXPECT_EQ(run->filesFailed(), 1);
        EXPECT_EQ(run->filesCompleted(), files - 1);
        const LogEntry* failed = w.entry(QStringLiteral("Download of ") + QLatin1String(c.failedFile) +
                                         QStringLiteral(" failed"));
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(failed->level, B2LogLevel::error);
        EXPECT_EQ(failed->detail.value_or(QString()).toStdString(), c.detail);
        const LogEntry* last =
            w.entry(QStringLiteral("Downloaded %1 of %2 files from nf").arg(files - 1).arg(files));
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->detail, QStringLiteral("1 failed - see the entries above for each"));
        // What was in the way is untouched, and the rest came down.
        EXPECT_EQ(contentsOf(dl + QStringLiteral("/nf/z.txt")), QByteArray("Z"));
        if (c.inTheWay == InTheWay::file) {
            EXPECT_EQ(contentsOf(dl + QStringLiteral("/nf/trip")), QByteArray("USER DATA"));
        }
        if (c.inTheWay == InTheWay::fileOfTheRun) {
            EXPECT_EQ(contentsOf(dl + QStringLiteral("/nf/trip")), QByteArray("TRIP"));
        }
        EXPECT_TRUE(QDir(outside.path()).isEmpty());
    }
}

// ---- the end of the process with transfers under way ----

// The child: queues the transfers its scenario names, waits for the parent's word that the request it is about is
// held at the emulator, then ends the process as main does. While it waits for downloads its GUI thread is busy:
// what their workers finished meanwhile reaches it only after the stop.
TEST(TransferQuitChild, EndsWithTransfersUnderWay)
{
    // Empty unless started by TransferQuit, which picks the scenario.
    const QString scenario = qEnvironmentVariable("QUIT_SCENARIO");
    if (scenario.isEmpty())
        GTEST_SKIP() << "run by TransferQuit only";
    const QDir dir(qEnvironmentVariable("QUIT_DIR"));
    auto client = nuvelo::B2Client::create(
        {qgetenv("QUIT_KEY_ID").toStdString(), qgetenv("QUIT_KEY").toStdString()},
        std::make_shared<nuvelo::B2CurlTransport>(), {}, std::make_shared<nuvelo::testsupport::FakeSleeper>(),
        nuvelo::testsupport::fixedJitter(0.0), std::make_shared<nuvelo::B2NullLogSink>(), qgetenv("QUIT_URL").toStdString());
    auto session = std::make_shared<B2Session>(StoredKey{QStringLiteral("k"), QStringLiteral("k"), std::nullopt},
                                               client, client->authorization());
    nuvelo::B2Bucket bucket;
    bucket.bucketID = qgetenv("QUIT_BUCKET_ID").toStdString();
    bucket.bucketName = qgetenv("QUIT_BUCKET").toStdString();
    Settings settings(dir.filePath(QStringLiteral("settings.ini")));
    ActivityLog log(settings, dir.filePath(QStringLiteral("log")));
    ResumeStore resumes(dir.filePath(QStringLiteral("resume.sqlite")));
    TransferQueue queue(settings, log, qEnvironmentVariableIntValue("QUIT_SLOTS"), kThreshold);
    queue.setResumeStore(&resumes);
    const QString downloads = dir.filePath(QStringLiteral("downloads"));
    const std::optional<QString> done = qEnvironmentVariable("QUIT_DONE_ID");
    const std::optional<QString> movie = qEnvironmentVariable("QUIT_MOVIE_ID");
    // Download scenarios keep the GUI thread blocked while waiting; upload ones turn the event
    // loop.
    bool busy = true;
    if (scenario == QStringLiteral("folder upload")) {
        queue.upload(dir.filePath(QStringLiteral("Shoot")), bucket, QString(), session);
        busy = false;
    } else if (scenario == QStringLiteral("single upload")) {
        queue.upload(dir.filePath(QStringLiteral("Shoot/big.bin")), bucket, QString(), session);
        busy = false;
    } else if (scenario == QStringLiteral("single")) {
        queue.download(bucket, QStringLiteral("dl/done.bin"), done, 4, downloads, session);
        queue.download(bucket, QStringLiteral("dl/movie.bin"), movie, 300'000, downloads, session);
    } else if (scenario == QStringLiteral("single by name")) {
        queue.download(bucket, QStringLiteral("dl/done.bin"), std::nullopt, 4, downloads, session);
        queue.download(bucket, QStringLiteral("dl/movie.bin"), movie, 300'000, downloads, session);
    } else if (scenario == QStringLiteral("selection")) {
        queue.downloadAll(bucket, {{QStringLiteral("dl/done.bin"), done, 4}, {QStringLiteral("dl/movie.bin"), movie, 300'000}},
                          downloads, session);
    } else if (scenario == QStringLiteral("folder")) {
        queue.downloadFolder(bucket, QStringLiteral("dl/"), downloads, session);
    }
    // The parent creates go in the shared folder once the request it waits on is held.
    const auto go = [&] { return dir.exists(QStringLiteral("go")); };
    if (busy) {
        // Sleeping without processing events leaves finished workers' results queued for the GUI
        // thread until after the stop.
        while (!go())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else {
        ASSERT_TRUE(QueueWorld::runUntil(go, 120000));
    }
    // Ends the process as the application does, with a 12-second deadline; exit code 5 tells the
    // parent that endProcess returned false.
    if (!endProcess({settings, log, &queue}, std::chrono::steady_clock::now() + std::chrono::seconds(12), 3))
        std::exit(5);
}

namespace {

class TransferQuit : public ::testing::Test {
protected:
    // Kills a child still running and clears faults, so a failing case leaves no work for the next
    // one.
    void TearDown() override { endChild(); }

    void endChild()
    {
        if (m_child.state() != QProcess::NotRunning) {
            m_child.kill();
            m_child.waitForFinished();
        }
        world().emu.clearFaults();
    }
    // The next case starts with a fresh bucket and folder, and no fault left by the one before.
    void nextCase()
    {
        endChild();
        m_bucket = world().newBucket();
        QTemporaryDir fresh;
        // Swapping with a fresh QTemporaryDir gives a new folder; the old one is removed when
        // fresh goes out of scope.
        m_dir.swap(fresh);
    }

    // Runs the child on `scenario` and lets it quit once `held` holds; true when it ended by itself in time.
    bool quitWhile(const QString& scenario, const std::function<bool()>& held,
                   const QProcessEnvironment& extra = QProcessEnvironment())
    {
        // Copies the parent's environment and adds what the child reads.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QUIT_SCENARIO"), scenario);
        env.insert(QStringLiteral("QUIT_DIR"), m_dir.path());
        env.insert(QStringLiteral("QUIT_URL"), QString::fromStdString(world().emu.baseURL()));
        env.insert(QStringLiteral("QUIT_KEY_ID"), QString::fromStdString(world().account.keyID));
        env.insert(QStringLiteral("QUIT_KEY"), QString::fromStdString(world().account.applicationKey));
        env.insert(QStringLiteral("QUIT_BUCKET_ID"), QString::fromStdString(m_bucket.bucketID));
        env.insert(QStringLiteral("QUIT_BUCKET"), QString::fromStdString(m_bucket.bucketName));
        env.insert(QStringLiteral("QUIT_SLOTS"), QStringLiteral("2"));
        // Extra values are inserted after the defaults and override them, as QUIT_SLOTS does.
        for (const QString& key : extra.keys())
            env.insert(key, extra.value(key));
        env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        m_child.setProcessEnvironment(env);
        m_child.setProcessChannelMode(QProcess::ForwardedChannels);
        m_child.start(QCoreApplication::applicationFilePath(),
                      {QStringLiteral("--gtest_filter=TransferQuitChild.EndsWithTransfersUnderWay")});
        // While the child runs, the parent turns its event loop until held is true; a child that
        // cannot start, or a wait past two minutes, returns false.
        if (!m_child.waitForStarted() || !QueueWorld::runUntil(held, 120000))
            return false;
        // Creating go is the child's signal to end.
        QFile go(QDir(m_dir.path()).filePath(QStringLiteral("go")));
        if (!go.open(QIODevice::WriteOnly))
            return false;
        go.close();
        // True only for a normal exit with code 0 within a minute.
        return m_child.waitForFinished(60000) && m_child.exitStatus() == QProcess::NormalExit &&
               m_child.exitCode() == 0;
    }

    // The child's log entries, from its files.
    std::vector<LogEntry> logEntries() const { return childLogEntries(m_dir.path()); }
    // Reads the child's log files on each call and returns the first entry with exactly this
    // message.
    std::optional<LogEntry> logged(const QString& message) const
    {
        for (const LogEntry& e : logEntries())
            if (e.message == message)
                return e;
        return std::nullopt;
    }
    // Every child entry as message and detail, one per line, for failure output.
    QString logText() const
    {
        QString text;
        for (const LogEntry& e : logEntries())
            text += e.message + QStringLiteral(" | ") + e.detail.value_or(QString()) + QLatin1Char('\n');
        return text;
    }

    QTemporaryDir m_dir;
    QProcess m_child;
    nuvelo::B2Bucket m_bucket;
};

} // namespace

// Quit while a large file's parts are held: the line promises a resume only when a record of the upload exists.
TEST_F(TransferQuit, AStoppedLargeUploadPromisesAResumeOnlyWithARecord)
{
    for (const bool inAFolder : {true, false}) {
        SCOPED_TRACE(inAFolder ? "in a folder" : "on its own");
        nextCase();
        const QDir shoot(m_dir.filePath(QStringLiteral("Shoot")));
        QDir().mkpath(shoot.path());
        // Forty one-byte files beside big.bin in the folder case; in the single case Shoot holds
        // big.bin alone.
        for (int i = 0; i < (inAFolder ? 40 : 0); ++i) {
            QFile small(shoot.filePath(QStringLiteral("small-%1.txt").arg(i)));
            ASSERT_TRUE(small.open(QIODevice::WriteOnly));
            small.write("s");
        }
        {
            QFile big(shoot.filePath(QStringLiteral("big.bin")));
            ASSERT_TRUE(big.open(QIODevice::WriteOnly));
            // 13,000,000 bytes, above the threshold, so a large upload.
            const std::string bytes = pattern(13'000'000, 'b');
            big.write(bytes.data(), qint64(bytes.size()));
        }
        auto& emu = world().emu;
        // Every part is held at the emulator: Ferrowind quits once the first has arrived.
        emu.injectFault("b2_upload_part", fault(0, {}, 4000), 20);
        // Part requests are counted from here.
        const int parts = emu.requestCount("b2_upload_part");
        // Quits as soon as the first part request arrives.
        ASSERT_TRUE(quitWhile(inAFolder ? QStringLiteral("folder upload") : QStringLiteral("single upload"),
                              [&] { return emu.requestCount("b2_upload_part") > parts; }));

        const auto unfinished =
            world().client->listUnfinishedLargeFiles(m_bucket.bucketID, std::nullopt, std::nullopt, 10).files;
        // The upload is left unfinished at B2.
        ASSERT_EQ(unfinished.size(), 1u);
        const QString fileID = QString::fromStdString(*unfinished.front().fileID);
        ResumeStore store(m_dir.filePath(QStringLiteral("resume.sqlite")));
        // A record exists only for an upload on its own, not for one inside a folder run.
        EXPECT_EQ(store.upload(fileID).has_value(), !inAFolder);
        const auto stopped = logged(QStringLiteral("Stopped big.bin as Ferrowind quit"));
        ASSERT_TRUE(stopped) << logText().toStdString();
        EXPECT_EQ(stopped->detail.value_or(QString()).toStdString(),
                  (QStringLiteral("The parts already sent stay at Backblaze as unfinished upload ") + fileID +
                   (inAFolder ? QStringLiteral(", billed, until the upload is cancelled.")
                              : QStringLiteral("; it can be resumed from the bucket.")))
                      .toStdString());
    }
}

// A download whose file was placed before the stop reached the GUI thread is logged as downloaded, on every route;
// the one held at Backblaze when Ferrowind quit is stopped and leaves nothing.
TEST_F(TransferQuit, ADownloadPlacedBeforeTheStopIsLoggedAsDownloaded)
{
    struct Case {
        const char* route;
        int slots;
        const char* doneFolder; // below the download folder
        const char* doneLine;
        const char* runLine; // the folder run's count
    };
    // Rows give the route, the slot count, where done.bin lands below downloads, its logged line
    // and the folder run's stop line.
    const Case cases[] = {
        {"single", 1, "", "Downloaded done.bin - checksum verified", nullptr},
        {"single by name", 2, "", "Downloaded done.bin", nullptr},
        {"selection", 1, "", "Downloaded done.bin - checksum verified", nullptr},
        {"folder", 1, "/dl", "Downloaded done.bin - checksum verified", "Stopped after 1 of 2 files"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.route);
        nextCase();
        const QString downloads = m_dir.filePath(QStringLiteral("downloads"));
        QDir().mkpath(downloads);
        auto& emu = world().emu;
        const std::string done = emu.putFile(m_bucket.bucketID, "dl/done.bin", "DONE");
        const std::string movie = emu.putFile(m_bucket.bucketID, "dl/movie.bin", std::string(300'000, 'm'));
        // done.bin comes through; movie.bin is held at the emulator when Ferrowind quits.
        const bool byName = std::string(c.route) == "single by name";
        // By name, done.bin takes the by-name route, so only movie.bin's request goes by ID.
        if (!byName)
            emu.injectFault("b2_download_file_by_id", fault(0, {}, 0), 1);
        emu.injectFault("b2_download_file_by_id", fault(0, {}, 4000), 1);
        QProcessEnvironment extra;
        extra.insert(QStringLiteral("QUIT_SLOTS"), QString::number(c.slots));
        extra.insert(QStringLiteral("QUIT_DONE_ID"), QString::fromStdString(done));
        extra.insert(QStringLiteral("QUIT_MOVIE_ID"), QString::fromStdString(movie));
        const QString folder = downloads + QLatin1String(c.doneFolder);
        // Ferrowind quits once done.bin is in its folder and movie.bin's request has arrived, to be held.
        const int asked = emu.requestCount("b2_download_file_by_id") + (byName ? 1 : 2);
        // Quits once movie.bin's request is held and done.bin is on disk.
        ASSERT_TRUE(quitWhile(QString::fromUtf8(c.route), [&] {
            return emu.requestCount("b2_download_file_by_id") == asked &&
                   QFileInfo::exists(folder + QStringLiteral("/done.bin"));
        }, extra));

        // Only done.bin remains; the stopped movie.bin left nothing.
        EXPECT_EQ(entriesOf(folder), QStringList{QStringLiteral("done.bin")});
        EXPECT_EQ(contentsOf(folder + QStringLiteral("/done.bin")), QByteArray("DONE"));
        const auto downloaded = logged(QString::fromUtf8(c.doneLine));
        EXPECT_TRUE(downloaded) << logText().toStdString();
        if (downloaded) {
            EXPECT_EQ(downloaded->detail, folder + QStringLiteral("/done.bin"));
        }
        // done.bin is not reported as stopped.
        EXPECT_FALSE(logged(QStringLiteral("Stopped done.bin as Ferrowind quit"))) << logText().toStdString();
        const auto stopped = logged(QStringLiteral("Stopped movie.bin as Ferrowind quit"));
        EXPECT_TRUE(stopped) << logText().toStdString();
        if (stopped) {
            EXPECT_EQ(stopped->detail, QStringLiteral("What had arrived was removed."));
        }
        if (c.runLine) {
            EXPECT_TRUE(logged(QString::fromUtf8(c.runLine))) << logText().toStdString();
        }
    }
}
