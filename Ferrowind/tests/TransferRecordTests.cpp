/*
 * Unit tests for the progress throttle, the Transfer record's derived texts and estimates, the
 * queue's name and path helpers, and the existing-file setting. Two helpers feed the rest.
 * throttled replays a list of (done, total) reports through one ProgressThrottle and collects what
 * it lets through. at turns a second offset into a fixed UTC instant, so time-based estimates can
 * be checked without a real clock. Most tests are tables whose case name or input is streamed into
 * the failure message, so a failing row names itself.
 */
#include "ExistingFilePolicy.h"
#include "ProgressThrottle.h"
#include "Settings.h"
#include "Transfer.h"
#include "TransferQueue.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <vector>

using nuvelo::B2ChecksumOutcome;
using nuvelo::B2ChecksumSkipReason;

namespace {

using Reports = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Each call builds a fresh throttle, so no state carries from one case to the next. The callback
// appends to out by reference, and out is returned only after every input report has been replayed
// in order.
Reports throttled(double fraction, std::int64_t step, const Reports& input)
{
    Reports out;
    ProgressThrottle throttle(fraction, step, [&](std::int64_t done, std::int64_t total) { out.emplace_back(done, total); });
    for (const auto& [done, total] : input)
        throttle.report(done, total);
    return out;
}

QDateTime at(double seconds)
{
    // Adds the offset in milliseconds to one fixed base, truncating through the qint64 cast, so
    // at(9.9) lies 9900 ms after at(0). The tests compare only instants built here.
    return QDateTime::fromMSecsSinceEpoch(1'700'000'000'000 + qint64(seconds * 1000), Qt::UTC);
}

} // namespace

// The cases fit a gap that is the larger of fraction × total and step. With 0.005 of 1,000,000,000
// that is 5,000,000. With 0.1 of 100,000,000 the 50,000,000 step wins. With 0.005 of 10,000 the
// 1,000,000 step exceeds the total, so only completion passes. Any report with done ≥ total
// passes, even a repeat or an overshoot, while a total of 0 never counts as complete.
TEST(ProgressThrottle, LetsThroughStepsAndEveryCompletion)
{
    struct Case {
        const char* name;
        double fraction;
        std::int64_t step;
        Reports input;
        Reports expected;
    };
    // Backwards trace with step 10: 30 passes, 25 is only 5 below it and is dropped, 20 is a full
    // step back and passes and becomes the new base, and 30 is then a step above 20 and passes.
    // With step 10, 9 is dropped, 10 passes, and 15 is under 20 and is dropped.
    const Case cases[] = {
        {"smaller than the step: only completion", 0.005, 1'000'000, {{5'000, 10'000}, {10'000, 10'000}}, {{10'000, 10'000}}},
        {"total 0 never completes", 0.005, 1'000'000, {{0, 0}, {500, 0}}, {}},
        {"completion fires each time", 0.1, 50, {{100, 100}, {120, 100}}, {{100, 100}, {120, 100}}},
        {"first through is the first at the step", 0.0, 10, {{9, 1000}, {10, 1000}, {15, 1000}}, {{10, 1000}}},
        {"backwards by a step passes and lowers", 0.0, 10, {{30, 1000}, {25, 1000}, {20, 1000}, {30, 1000}},
         {{30, 1000}, {20, 1000}, {30, 1000}}},
        {"fine step of 1 GB is 5 MB", 0.005, 1'000'000, {{4'999'999, 1'000'000'000}, {5'000'000, 1'000'000'000}},
         {{5'000'000, 1'000'000'000}}},
        {"coarse step of 100 MB is the 50 MB minimum", 0.1, 50'000'000,
         {{49'999'999, 100'000'000}, {50'000'000, 100'000'000}}, {{50'000'000, 100'000'000}}},
    };
    // One shared loop over all cases; the name after << labels a mismatch.
    for (const Case& c : cases)
        EXPECT_EQ(throttled(c.fraction, c.step, c.input), c.expected) << c.name;
}

// Both callbacks get the same 401 calls, from 0 to 200,000,000 in 500,000-byte steps. The expected
// results show that done = 0 reaches neither callback. The fine callback fires once per million up
// to and including the total, which is 200 times. The coarse callback fires at every 50,000,000
// bytes, ending on the completion report.
TEST(ProgressThrottle, ReporterFeedsBothThrottles)
{
    Reports fine, coarse;
    auto reporter = makeProgressReporter([&](auto d, auto t) { fine.emplace_back(d, t); },
                                         [&](auto d, auto t) { coarse.emplace_back(d, t); });
    for (std::int64_t done = 0; done <= 200'000'000; done += 500'000)
        reporter(done, 200'000'000);
    EXPECT_EQ(fine.size(), 200u); // every 1,000,000 bytes
    EXPECT_EQ(coarse, (Reports{{50'000'000, 200'000'000}, {100'000'000, 200'000'000}, {150'000'000, 200'000'000},
                               {200'000'000, 200'000'000}}));
}

// The display name is the last non-empty path component, so a trailing slash is ignored
// ("photos/2024/" gives "2024"). An empty string and a string made only of slashes come back
// unchanged.
TEST(TransferRecord, DisplayNames)
{
    const std::pair<const char*, const char*> cases[] = {
        {"photos/2024/", "2024"}, {"a.txt", "a.txt"}, {"", ""}, {"///", "///"}, {"docs/x/report.pdf", "report.pdf"}};
    for (const auto& [remote, display] : cases)
        EXPECT_EQ(Transfer::displayNameOf(QString::fromUtf8(remote)), QString::fromUtf8(display)) << remote;
}

// A new upload already has 0 bytes and the waiting state, so setting those again emits nothing. 5
// bytes is a real change and emits once. The two pointer setters emit even when given the null
// they already hold, which brings the count from 1 to 3.
TEST(TransferRecord, UnchangedValuesAnnounceNothingButParentAndChildAlwaysDo)
{
    auto transfer = Transfer::make(Transfer::Kind::upload, QStringLiteral("a"), 10);
    QSignalSpy changed(transfer.get(), &Transfer::changed);
    transfer->setBytesTransferred(0);
    transfer->setState(Transfer::State::waiting);
    EXPECT_EQ(changed.count(), 0);
    transfer->setBytesTransferred(5);
    EXPECT_EQ(changed.count(), 1);
    transfer->setActiveChild(nullptr);
    transfer->setParentRun(nullptr);
    EXPECT_EQ(changed.count(), 3);
}

// The label appears only once the transfer is finished, and a verified outcome has no explanation.
// The explanation for an unverified outcome is given even after the state goes back to running, so
// it does not depend on the state the way the label does.
TEST(TransferRecord, ChecksumTexts)
{
    auto t = Transfer::make(Transfer::Kind::download, QStringLiteral("a"), 10);
    t->setChecksum(B2ChecksumOutcome::verified("abc"));
    t->setState(Transfer::State::running);
    EXPECT_EQ(t->checksumLabel(), std::nullopt);
    t->setState(Transfer::State::finished);
    EXPECT_EQ(t->checksumLabel(), QStringLiteral("checksum verified"));
    EXPECT_EQ(t->checksumExplanation(), std::nullopt);
    t->setChecksum(B2ChecksumOutcome::notVerified(B2ChecksumSkipReason::noChecksumPublished));
    EXPECT_EQ(t->checksumLabel(), QStringLiteral("not verified"));
    t->setState(Transfer::State::running);
    EXPECT_EQ(t->checksumExplanation(), QStringLiteral("The bytes were not checked: B2 holds no checksum for this file."));
}

// All cases use a 1,000,000,000-byte transfer with both reports stamped at at(0), so elapsed time
// is measured from there to at(c.elapsed). In the third case, 10,000,000 bytes after the first
// report over 10 s is 1,000,000 B/s, and the 950,000,000 bytes left give 950 s. In the last case,
// 990,000,000 in 100 s leaves about 1 s, which is under a minute, so there is no estimate.
TEST(TransferRecord, TimeRemainingNeedsTenSecondsTenMegabytesAndAMinuteLeft)
{
    struct Case {
        const char* name;
        double elapsed;
        qint64 first, now;
        std::optional<double> expected;
    };
    // 1,000,000,000 bytes in all.
    const Case cases[] = {
        {"under ten seconds", 9.9, 0, 50'000'000, std::nullopt},
        {"under ten megabytes since the first report", 20, 40'000'000, 49'999'999, std::nullopt},
        {"counts only bytes after the first report", 10, 40'000'000, 50'000'000, 950.0 / 1.0},
        {"under a minute left", 100, 0, 990'000'000, std::nullopt},
    };
    // A fresh transfer per case makes c.first the first progress report that the estimate counts
    // from.
    for (const Case& c : cases) {
        auto t = Transfer::make(Transfer::Kind::upload, QStringLiteral("a"), 1'000'000'000);
        t->setState(Transfer::State::running);
        t->recordProgress(c.first, at(0));
        t->recordProgress(c.now, at(0));
        const auto left = t->timeRemaining(at(c.elapsed));
        // ASSERT stops the case before *left is read when only one side has a value.
        ASSERT_EQ(left.has_value(), c.expected.has_value()) << c.name;
        if (left) {
            EXPECT_NEAR(*left, *c.expected, 0.01) << c.name;
        }
    }
}

// The 99-byte file starts hashing at at(0). A second recordHashedBytes sets the count rather than
// adding to it: after 2 bytes, 97 remain. At 10 s the rate is 2 / 10 = 0.2 B/s, and 97 / 0.2 gives
// 485 s. At 8 s with the same bytes there is no estimate yet.
TEST(TransferRecord, HashTimeRemaining)
{
    auto t = Transfer::make(Transfer::Kind::upload, QStringLiteral("a"), 99);
    t->setHashing(true);
    t->setHashStartedAt(at(0));
    t->recordHashedBytes(1);
    EXPECT_EQ(t->hashTimeRemaining(at(20)), std::nullopt); // one fiftieth of 99 is 1: more is needed
    t->recordHashedBytes(2);
    EXPECT_EQ(t->hashTimeRemaining(at(8)), std::nullopt);
    ASSERT_TRUE(t->hashTimeRemaining(at(10)));
    EXPECT_NEAR(*t->hashTimeRemaining(at(10)), 97 / 0.2, 0.001);
}

// While scanning, the text stays "Scanning the folder" even after the file count is known.
// Afterwards it names the file in progress: 2 completed shows "3 of 10". With 9 completed and 1
// failed it reads "10 of 10", not 11. The run itself has no parts text.
TEST(TransferRecord, FolderRunTexts)
{
    auto run = Transfer::make(Transfer::Kind::upload, QStringLiteral("docs/Photos/"), 0);
    run->setScanning(true);
    EXPECT_EQ(run->folderProgressText(), QStringLiteral("Scanning the folder"));
    run->setFileCount(10);
    EXPECT_EQ(run->folderProgressText(), QStringLiteral("Scanning the folder"));
    run->setScanning(false);
    run->setFilesCompleted(2);
    EXPECT_EQ(run->folderProgressText(), QStringLiteral("3 of 10 files"));
    EXPECT_EQ(run->fileCountSuffix(), QStringLiteral(" file 3 of 10"));
    run->setFilesCompleted(9);
    run->setFilesFailed(1);
    EXPECT_EQ(run->folderProgressText(), QStringLiteral("10 of 10 files"));
    EXPECT_EQ(run->partsText(), std::nullopt);

    // Once the active child reports work, the run describes that child by its display name, and
    // the run's own folder progress text goes away.
    auto child = Transfer::make(Transfer::Kind::upload, QStringLiteral("docs/Photos/big.mov"), 100);
    run->setActiveChild(child);
    child->setHashing(true);
    EXPECT_EQ(run->activeChildText(), QStringLiteral("big.mov, reading it to record a checksum"));
    EXPECT_EQ(run->folderProgressText(), std::nullopt);
    child->recordHashedBytes(250);
    // The run's fraction follows the hashing child: 250 hashed bytes of a 100-byte file are held
    // at 1.0.
    EXPECT_EQ(run->fraction(), 1.0);
    child->setHashing(false);
    child->recordParts(2, 5);
    EXPECT_EQ(run->activeChildText(), QStringLiteral("big.mov, 2 of 5 parts"));

    // The same scanning state reads "Listing" for a download run instead of "Scanning".
    auto download = Transfer::make(Transfer::Kind::download, QStringLiteral("p/"), 0);
    download->setScanning(true);
    EXPECT_EQ(download->folderProgressText(), QStringLiteral("Listing the folder"));
}

// There is no fraction until parts or bytes are known. Parts give 1/4 = 0.25. A later byte report
// of 2000 on a 1000-byte file then sets the fraction, held at 1.0.
TEST(TransferRecord, PartsTroubleAndFraction)
{
    auto t = Transfer::make(Transfer::Kind::upload, QStringLiteral("big"), 1000);
    EXPECT_EQ(t->fraction(), std::nullopt);
    t->recordParts(1, 4);
    EXPECT_EQ(t->partsText(), QStringLiteral("1 of 4 parts"));
    EXPECT_EQ(t->fraction(), 0.25);
    t->recordProgress(2000, at(0));
    EXPECT_EQ(t->fraction(), 1.0);

    using Event = nuvelo::B2PartRetryEvent;
    // A single retrying part gets a full line. The 3.6 s wait is shown as 4s, and the third
    // field's 20 is shown as "of 19". A second retrying part switches to a count, and once every
    // part has recovered the text is gone.
    t->recordPartRetry(Event{Event::BackingOff{3, 2, 20, 3.6, "busy"}});
    EXPECT_EQ(t->troubleText(), QStringLiteral("Part 3: busy, retrying in 4s (2 of 19)"));
    t->recordPartRetry(Event{Event::BackingOff{4, 1, 20, 0.5, "busy"}});
    EXPECT_EQ(t->troubleText(), QStringLiteral("2 parts retrying"));
    t->recordPartRetry(Event{Event::Recovered{3}});
    t->recordPartRetry(Event{Event::Recovered{4}});
    EXPECT_EQ(t->troubleText(), std::nullopt);
}

// Without a total there is no percentage. 2 of 3 shows 66%, so the share is cut down rather than
// rounded.
TEST(TransferRecord, ProgressLogLines)
{
    auto t = Transfer::make(Transfer::Kind::download, QStringLiteral("x/movie.mov"), 0);
    EXPECT_EQ(t->progressLogMessage(0, 0), QStringLiteral("Downloading movie.mov - 0 bytes of 0 bytes"));
    EXPECT_EQ(t->progressLogMessage(2, 3), QStringLiteral("Downloading movie.mov - 2 bytes of 3 bytes (66%)"));
}

// The run's bytes are its finished-file bytes plus the child's progress: 1000 + 200 = 1200. The
// child's first report also sets the run's start figures, so bytesAtStart is 1200 and the start
// time is at(3).
TEST(TransferRecord, FolderRunProgressFollowsItsFile)
{
    auto run = Transfer::make(Transfer::Kind::upload, QStringLiteral("Photos/"), 0);
    run->setBytesFromFinishedFiles(1000);
    auto file = Transfer::make(Transfer::Kind::upload, QStringLiteral("Photos/a"), 500);
    file->setParentRun(run.get());
    file->recordProgress(200, at(3));
    EXPECT_EQ(run->bytesTransferred(), 1200);
    EXPECT_EQ(run->bytesAtStart(), 1200);
    EXPECT_EQ(run->transferStartedAt(), at(3));
}

// The type is chosen from the last suffix, with case ignored (".JPG" and ".tar.gz" show this). No
// suffix, an unknown one, or a name that is only a dotfile falls back to "b2/x-auto".
TEST(TransferNames, ContentTypes)
{
    const std::pair<const char*, const char*> cases[] = {{"/tmp/a.txt", "text/plain"},
                                                         {"/tmp/photo.JPG", "image/jpeg"},
                                                         {"/tmp/README", "b2/x-auto"},
                                                         {"/tmp/data.zzqq", "b2/x-auto"},
                                                         {"/tmp/.bashrc", "b2/x-auto"},
                                                         {"/tmp/archive.tar.gz", "application/gzip"}};
    for (const auto& [path, type] : cases)
        EXPECT_EQ(TransferQueue::contentType(QString::fromUtf8(path)), QString::fromUtf8(type)) << path;
}

// Rejected: empty paths, absolute paths, any ".." or "." component, empty components from doubled
// slashes, and a trailing slash. A name that only starts with ".." is accepted. folderRunRootName
// uses the last component and falls back to "Download" for the root or a prefix containing "..".
TEST(TransferNames, SanitizedRelativePaths)
{
    const std::pair<const char*, bool> cases[] = {
        {"trip/a.jpg", true}, {"..hidden", true}, {"a.b", true}, {"", false}, {"/etc/x", false},
        {"../../etc/x", false}, {"a//b.txt", false}, {"a/./b", false}, {"a/", false}, {"..", false}};
    for (const auto& [path, safe] : cases)
        EXPECT_EQ(TransferQueue::sanitizedRelativePath(QString::fromUtf8(path)).has_value(), safe) << path;
    EXPECT_EQ(TransferQueue::folderRunRootName(QStringLiteral("photos/2024/")), QStringLiteral("2024"));
    EXPECT_EQ(TransferQueue::folderRunRootName(QStringLiteral("/")), QStringLiteral("Download"));
    EXPECT_EQ(TransferQueue::folderRunRootName(QStringLiteral("a/../")), QStringLiteral("Download"));
}

// With nothing stored the policy is keepBoth. Values match case-sensitively, so "Replace" also
// falls back to keepBoth. Every value round-trips through rawValue and fromRawValue.
TEST(ExistingFilePolicyTest, ReadsTheSettingWithKeepBothAsDefault)
{
    QTemporaryDir dir;
    Settings settings(dir.filePath(QStringLiteral("s.ini")));
    EXPECT_EQ(ExistingFilePolicy::current(settings), ExistingFilePolicy::keepBoth);
    const std::pair<const char*, ExistingFilePolicy::Value> cases[] = {
        {"replace", ExistingFilePolicy::replace}, {"skip", ExistingFilePolicy::skip},
        {"keepBoth", ExistingFilePolicy::keepBoth}, {"Replace", ExistingFilePolicy::keepBoth}};
    for (const auto& [raw, value] : cases) {
        settings.setValue(QStringLiteral("existingFilePolicy"), QString::fromUtf8(raw));
        EXPECT_EQ(ExistingFilePolicy::current(settings), value) << raw;
        EXPECT_EQ(ExistingFilePolicy::fromRawValue(ExistingFilePolicy::rawValue(value)), value);
    }
    EXPECT_EQ(ExistingFilePolicy::label(ExistingFilePolicy::skip), QStringLiteral("Skip the download"));
}
