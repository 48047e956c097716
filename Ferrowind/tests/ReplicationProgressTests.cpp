/*
 * Checks how listed file versions are tallied into a replication progress report, how the failures
 * in that report become ordered causes with worded explanations, and how a walk pages a bucket's
 * versions against a shared emulator, then saves and logs its report. The counting cases feed
 * built versions straight into a counter and compare the result with a report that a lambda fills
 * in. The walk cases inject a fixed clock and a FakeWait, so a repeat starts only when a test
 * calls fire(). The emulator is shared, so each test makes its own bucket and TearDown clears
 * injected faults. The last groups check the boot-clock timer through the kernel's timerfd records
 * and the start-up re-check over saved jobs.
 */
#include "ActivityLog.h"
#include "B2Session.h"
#include "ReplicationFailureDiagnosis.h"
#include "ReplicationJobActions.h"
#include "ReplicationProgress.h"
#include "ReplicationRecheck.h"
#include "Settings.h"

#include "support/EmulatorSession.h"
#include "support/QtPrinters.h"
#include "support/ReplicationTestSupport.h"

#include "Nuvelo/core/B2Client.h"

#include <QFile>
#include <QRegularExpression>
#include <QLocale>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimeZone>

#include <QThread>

#include <atomic>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <vector>

namespace {

using Counts = std::function<void(ReplicationProgressReport&)>;

// Cases shift it by a few milliseconds to set which version was uploaded first, and the cut-off
// test uses it as the cut-off itself.
constexpr qint64 t0 = 1'700'000'000'000; // upload times in ms

// Runs the versions, in the given order, through one fresh counter. With no cut-off, no version is
// treated as predating the rule.
ReplicationProgressReport counted(const std::vector<ListedVersion>& versions,
                                  std::optional<QDateTime> cutOff = std::nullopt)
{
    return countedBy(ReplicationProgressCounter(cutOff), versions);
}

// Each case's lambda sets only the fields it expects to differ from the report that reportWith
// starts from.
ReplicationProgressReport expected(const Counts& set)
{
    return reportWith(set);
}

// Builds the failed-file entry a case expects. Here, superseded counts the failed versions of the
// name that are not its current one, and size and millis come from the newest failed version.
ReplicationFailedFile record(const char* name, bool current, int superseded, bool underHide, qint64 size, qint64 millis)
{
    ReplicationFailedFile file;
    file.name = name;
    file.currentFailed = current;
    file.supersededFailed = superseded;
    file.underHideMarker = underHide;
    file.size = size;
    file.uploaded = QDateTime::fromMSecsSinceEpoch(millis, QTimeZone::utc());
    file.metadataBytes = int(std::strlen(name)); // letters, digits and "/" go into headers as they are
    return file;
}

TEST(ReplicationProgressCounting, CountsEachVersionByItsPlaceAndStatus)
{
    // One listing per case. As in a B2 version listing, each name's versions come newest first, so
    // the first row of a name is its current state.
    struct Case {
        const char* what;
        std::vector<ListedVersion> versions;
        Counts counts;
    };
    const std::vector<Case> cases = {
        {"an empty page", {}, [](auto&) {}},
        {"statuses of current files",
         {listed("a").size(2).status("pending"), listed("b").size(3).status("completed"),
          listed("c").size(4).status("replica"), listed("d").size(5)},
         [](auto& r) {
             // Both "completed" and "replica" count as completed, and a version with no status is
             // not yet evaluated. currentBytes sums all four sizes: 2 + 3 + 4 + 5 = 14.
             r.pending = 1;
             r.completed = 2;
             r.notEvaluated = 1;
             r.currentPending = 1;
             r.currentCompleted = 2;
             r.currentNotEvaluated = 1;
             r.currentBytes = 14;
             r.currentFileCount = 4;
         }},
        {"a hide marker over a failed version over a failed version",
         {listed("h").action("hide"), listed("h").size(7).status("failed").uploaded(t0),
          listed("h").size(8).status("failed").uploaded(t0 - 5)},
         [](auto& r) {
             // The marker is newest, so h has no current file and adds nothing to currentFileCount
             // or currentBytes. The failed version right under the marker counts as hidden and the
             // older one as superseded, while h's single record takes size 7 and time t0 from the
             // newer failed version and counts both as non-current.
             r.failed = 2;
             r.hideMarkerCount = 1;
             r.hiddenFailedCount = 1;
             r.supersededFailedCount = 1;
             r.failedNames = {"h", "h"};
             r.failedFiles = {record("h", false, 2, true, 7, t0)};
         }},
        {"three failed versions of one name, the newest among them",
         {listed("f").size(1).status("failed").uploaded(t0), listed("f").status("failed"), listed("f").status("failed")},
         [](auto& r) {
             // The first row is current and failed, so it sets earliestFailedUpload to t0. The two
             // rows below it, which have no upload time, are superseded. Only the current row adds
             // its size to currentBytes.
             r.failed = 3;
             r.currentFailedCount = 1;
             r.supersededFailedCount = 2;
             r.failedNames = {"f", "f", "f"};
             r.failedFiles = {record("f", true, 2, false, 1, t0)};
             r.earliestFailedUpload = QDateTime::fromMSecsSinceEpoch(t0, QTimeZone::utc());
             r.currentBytes = 1;
             r.currentFileCount = 1;
         }},
        {"only an older version failed",
         {listed("o").size(1).status("completed"), listed("o").size(2).status("failed").uploaded(t0 - 1)},
         [](auto& r) {
             // The current version completed, so the older failure is superseded only.
             // earliestFailedUpload stays unset, because in these cases only a current failure
             // sets it.
             r.completed = 1;
             r.failed = 1;
             r.currentCompleted = 1;
             r.supersededFailedCount = 1;
             r.failedNames = {"o"};
             r.failedFiles = {record("o", false, 1, false, 2, t0 - 1)};
             r.currentBytes = 1;
             r.currentFileCount = 1;
         }},
        {"completed after the earliest current failure, and before it in the listing",
         {listed("a").status("completed").uploaded(t0 + 9), listed("b").status("failed").uploaded(t0),
          listed("c").status("completed").uploaded(t0 + 1), listed("d").status("replica").uploaded(t0 + 1)},
         [](auto& r) {
             // Only c counts as completed after the failure. a's later upload was met in the
             // listing before b's failure was, and d, though it counts among completed as a
             // replica, is not counted here. No sizes were given, so currentBytes stays 0.
             r.completed = 3;
             r.failed = 1;
             r.currentFailedCount = 1;
             r.currentCompleted = 3;
             r.completedUploadedAfterEarliestFailed = 1;
             r.failedNames = {"b"};
             r.failedFiles = {record("b", true, 0, false, 0, t0)};
             r.earliestFailedUpload = QDateTime::fromMSecsSinceEpoch(t0, QTimeZone::utc());
             r.currentFileCount = 4;
         }},
        {"folder rows and unfinished large files are skipped",
         {listed("d/").action("folder"), listed("u").action("start").size(9), listed("u").size(2).status("pending")},
         [](auto& r) {
             // The folder row and the "start" row of u add nothing. Only u's pending upload, of
             // size 2, is counted as its current file.
             r.pending = 1;
             r.currentPending = 1;
             r.currentBytes = 2;
             r.currentFileCount = 1;
         }},
        {"unrecognised values: listed once each, five at most",
         {listed("1").status("x1"), listed("2").status("x1"), listed("3").status("x2"), listed("4").status("x3"),
          listed("5").status("x4"), listed("6").status("x5"), listed("7").status("x6")},
         [](auto& r) {
             // All seven versions count as unrecognised and as current files. The list of values
             // keeps each distinct value once, in first-seen order, and stops at five, so the
             // second x1 and x6 are left out.
             r.unrecognised = 7;
             r.unrecognisedValues = {"x1", "x2", "x3", "x4", "x5"};
             r.currentFileCount = 7;
         }},
    };
    // The case's text is printed with any mismatch, to name the failing case.
    for (const auto& c : cases)
        EXPECT_EQ(counted(c.versions), expected(c.counts)) << c.what;
}

// The counter is fed one version per call here, as if each were its own page, so it must carry the
// last name seen from one call to the next.
TEST(ReplicationProgressCounting, ANameSplitAcrossPagesKeepsItsPlaces)
{
    ReplicationProgressCounter counter;
    counter.count(listed("a").status("completed"));
    // The next page begins with the same name: its entry is the one under the newest, not a new current file.
    counter.count(listed("a").status("failed"));
    // b's failure under a's completed entry makes a superseded failure, not a second current file.
    EXPECT_EQ(counter.report.currentFileCount, 1);
    EXPECT_EQ(counter.report.supersededFailedCount, 1);
    EXPECT_EQ(counter.report.currentFailedCount, 0);
}

TEST(ReplicationProgressCounting, CutOffCountsEarlierVersionsAsPredating)
{
    const QDateTime cutOff = QDateTime::fromMSecsSinceEpoch(t0, QTimeZone::utc());
    // The cut-off equals a's upload time, and both of b's versions were uploaded before it.
    const auto report = counted({listed("a").status("failed").uploaded(t0), listed("b").status("failed").uploaded(t0 - 1),
                                 listed("b").status("completed").uploaded(t0 - 2)},
                                cutOff);
    EXPECT_EQ(report.failed, 1); // exactly at the cut-off: its status counts
    // Both of b's versions predate the cut-off, so their statuses, failed and completed, are
    // ignored. Each counts as not evaluated and as predating, and only b's newest adds to
    // currentNotEvaluated.
    EXPECT_EQ(report.notEvaluated, 2);
    EXPECT_EQ(report.predatingRule, 2);
    EXPECT_EQ(report.currentNotEvaluated, 1);
    EXPECT_EQ(report.currentFileCount, 2);
    EXPECT_EQ(report.completed, 0);
}

TEST(ReplicationProgressCounting, ListsAreCappedAndCountersGoOn)
{
    ReplicationProgressCounter counter;
    // 600 distinct names, each with one failed version, so each is a current failure with its own
    // record.
    for (int i = 0; i < 600; ++i)
        counter.count(listed("f" + std::to_string(1000 + i)).status("failed"));
    EXPECT_EQ(counter.report.failed, 600);
    EXPECT_EQ(counter.report.failedFiles.size(), 500);
    EXPECT_EQ(counter.report.failedNames.size(), 500);
    // The counters keep the full 600, while the lists stop at 500. The 100 left out are counted
    // here and reported as the tail of failedNamesText.
    EXPECT_EQ(counter.report.additionalFailedCount, 100);
    EXPECT_TRUE(counter.report.failedNamesText()->endsWith(" and 100 more"));
}

TEST(ReplicationProgressEstimate, ListingCalls)
{
    const struct {
        std::optional<qint64> files;
        const char* text;
    } cases[] = {
        {std::nullopt,
         "Ferrowind has not counted this bucket yet, so it cannot say how many listing calls a check will take."},
        {0, "About 1 listing call, at 1,000 files each."},
        {1000, "About 1 listing call, at 1,000 files each."},
        {1001, "About 2 listing calls, at 1,000 files each."},
    };
    // One call per 1,000 files, rounded up, and at least one: 0 gives 1, 1,000 gives 1, and 1,001
    // gives 2. With no count yet, the text says it cannot estimate.
    for (const auto& c : cases)
        EXPECT_EQ(ReplicationProgress::listingCallEstimate(c.files), c.text);
}

// ---- Diagnosis

class ReplicationDiagnosisTest : public ::testing::Test {
protected:
    // The explanations format numbers and times by locale and time zone. Fixing US English and UTC
    // keeps "2,048" and "March 1, 3:05 PM" stable. tzset makes the C time functions re-read TZ.
    static void SetUpTestSuite()
    {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        qputenv("TZ", "UTC");
        tzset();
    }

    // A current failed record whose metadata size, customer-key encryption and legal hold each can
    // point to a cause.
    static ReplicationFailedFile current(int metadata = 10, bool ssec = false, bool locked = false)
    {
        ReplicationFailedFile file;
        file.name = "x";
        file.currentFailed = true;
        file.metadataBytes = metadata;
        file.isSSEC = ssec;
        file.hasLegalHold = locked;
        return file;
    }
    // Keeps only the kinds, in the order diagnose returns them. lock says whether the destination
    // has Object Lock, and nullopt means that is unknown.
    static QList<ReplicationFailureDiagnosis::Kind> kinds(const ReplicationProgressReport& report,
                                                          std::optional<bool> lock = std::nullopt)
    {
        QList<ReplicationFailureDiagnosis::Kind> out;
        for (const auto& d : ReplicationFailureDiagnosis::diagnose(report, lock))
            out << d.kind;
        return out;
    }
};

TEST_F(ReplicationDiagnosisTest, CausesInOrder)
{
    using K = ReplicationFailureDiagnosis::Kind;
    ReplicationProgressReport report;
    report.supersededFailedCount = 3;
    report.hiddenFailedCount = 1;
    // Superseded and hidden counts alone give no cause while failed is 0.
    EXPECT_TRUE(kinds(report).isEmpty()); // nothing failed

    report.failed = 6;
    report.currentFailedCount = 2;
    report.earliestFailedUpload = QDateTime::fromString("2026-03-01T10:05:00Z", Qt::ISODate);
    report.failedFiles = {current(2048), current(2049, true), current(10, false, true)};
    // The expected list follows a fixed order of kinds, not the order of the records in
    // failedFiles.
    EXPECT_EQ(kinds(report), (QList<K>{K::metadataOverLimit, K::clientEncrypted, K::lockWithoutObjectLock,
                                       K::supersededOnly, K::hidden}));
    // Object Lock on: the locked record is unexplained; two current failures beyond the explained one.
    report.currentFailedCount = 3;
    EXPECT_EQ(kinds(report, true), (QList<K>{K::destinationRefusing, K::metadataOverLimit, K::clientEncrypted,
                                             K::supersededOnly, K::hidden}));
    // One completion after the earliest failure changes the outcome: the last cause is now
    // unexplained, counting the two current failures that no record accounts for.
    report.completedUploadedAfterEarliestFailed = 1;
    const auto causes = ReplicationFailureDiagnosis::diagnose(report, true);
    EXPECT_EQ(causes.last().kind, K::unexplained);
    EXPECT_EQ(causes.last().count, 2);

    // 700 current failures, but only 500 records, none of which shows a cause.
    ReplicationProgressReport many;
    many.failed = 700;
    many.currentFailedCount = 700;
    many.earliestFailedUpload = report.earliestFailedUpload;
    many.completedUploadedAfterEarliestFailed = 1;
    many.failedFiles = QList<ReplicationFailedFile>(500, current());
    // The unexplained count comes from currentFailedCount, 700, not from the 500 records the list
    // was capped at.
    EXPECT_EQ(ReplicationFailureDiagnosis::diagnose(many, false).last().count, 700);
}

TEST_F(ReplicationDiagnosisTest, ExplanationsAtZeroOneAndTwo)
{
    using K = ReplicationFailureDiagnosis::Kind;
    // Builds a diagnosis directly. since is 15:05 UTC, which the fixed locale and time zone print
    // as "March 1, 3:05 PM".
    const auto text = [](K kind, int n, bool known = false) {
        ReplicationFailureDiagnosis d;
        d.kind = kind;
        d.count = n;
        d.destinationKnown = known;
        d.since = QDateTime::fromString("2026-03-01T15:05:00Z", Qt::ISODate);
        return d.explanation();
    };
    const struct {
        K kind;
        const char* one;
        const char* two;
    } cases[] = {
        {K::metadataOverLimit, "1 carries more than 2,048", "2 carry more than 2,048"},
        {K::clientEncrypted, "1 is encrypted with a key of yours", "2 are encrypted with a key of yours"},
        {K::lockWithoutObjectLock, "1 has a legal hold", "2 have a legal hold"},
        {K::supersededOnly, "1 older version failed while", "2 older versions failed while"},
        {K::hidden, "1 failed version sits under", "2 failed versions sit under"},
        {K::unexplained, "1 current file shows nothing", "2 current files show nothing"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(text(c.kind, 1).startsWith(c.one)) << text(c.kind, 1).toStdString();
        EXPECT_TRUE(text(c.kind, 2).startsWith(c.two)) << text(c.kind, 2).toStdString();
        // At zero the plural form is expected: the "2" that opens the two-item text becomes "0".
        EXPECT_TRUE(text(c.kind, 0).startsWith(QString(c.two).replace(0, 1, "0"))) << text(c.kind, 0).toStdString();
    }
    // destinationKnown picks the ending: a known destination without Object Lock, or one whose
    // setting cannot be read.
    EXPECT_TRUE(text(K::lockWithoutObjectLock, 1, true).endsWith("destination, and that bucket does not have it."));
    EXPECT_TRUE(text(K::lockWithoutObjectLock, 1, false).endsWith(". Ferrowind cannot read that destination's setting."));
    const QString refusing = text(K::destinationRefusing, 1);
    // The refusing text opens with the since time and counts current files in the singular or
    // plural.
    EXPECT_TRUE(refusing.startsWith("Every file uploaded since March 1, 3:05")) << refusing.toStdString();
    EXPECT_TRUE(refusing.contains("PM has failed to copy, 1 current file, whatever")) << refusing.toStdString();
    EXPECT_TRUE(text(K::destinationRefusing, 2).contains(", 2 current files, whatever"));
}

// ---- The walk against the emulator

class FakeWait : public RepeatWait {
public:
    // Each wait adds itself to the fixture's list and removes itself when destroyed. A test can
    // then see both a pending wait and its absence once its loop is gone.
    explicit FakeWait(std::vector<FakeWait*>& all) : m_all(all) { m_all.push_back(this); }
    ~FakeWait() override { std::erase(m_all, this); }
    // Only records the delay and the callback. Nothing runs until fire().
    void start(int s, std::function<void()> d) override
    {
        seconds = s;
        done = std::move(d);
    }
    void cancel() override { done = {}; }
    // exchange empties done before the call, so one fire runs the callback at most once, and after
    // cancel() it runs nothing.
    void fire()
    {
        if (auto d = std::exchange(done, {}))
            d();
    }
    int seconds = 0;
    std::function<void()> done;

private:
    std::vector<FakeWait*>& m_all;
};

class ProgressWalk : public ::testing::Test {
protected:
    // Settings live in a per-test temporary directory. The static counter gives each bucket a new
    // name, because the emulator outlives a single test. setClock makes now and FakeWait the
    // walk's only clock and wait.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        settings = std::make_unique<Settings>(m_dir.filePath(QStringLiteral("settings.ini")));
        log = std::make_unique<ActivityLog>(*settings, QString());
        log->setMinimumLevel(nuvelo::B2LogLevel::debug);
        const auto master = emu().createAccount();
        static int counter = 0;
        bucketID = emu().createBucket(master.accountID, "walk-" + std::to_string(++counter));
        session = emulatorSession(emu(), master);
        progress = std::make_unique<ReplicationProgress>(*settings, log.get(), QStringLiteral("job/1"));
        progress->setClock([this] { return now; }, [this] { return std::make_unique<FakeWait>(waits); });
    }
    // Injected faults would otherwise stay on the shared emulator and reach the next test.
    void TearDown() override { emu().clearFaults(); }

    static b2emu::Emulator& emu() { return sharedEmulator(); }

    // Uploads a body and sets a replication status only when one is given. The file ID is
    // returned, so a test can change the status later.
    std::string put(const std::string& name, const std::string& status = {})
    {
        const std::string id = emu().putFile(bucketID, name, "body");
        if (!status.empty())
            emu().setReplicationStatus(id, status);
        return id;
    }

    // Runs one walk under the prefix with no cut-off, and returns what eventuallyTrue reports for
    // the end callback having run.
    bool walkOnce(const QString& prefix = {})
    {
        bool ended = false;
        progress->walk(QString::fromStdString(bucketID), session, prefix, std::nullopt, [&] { ended = true; });
        return eventuallyTrue([&] { return ended; });
    }

    // Joins message and detail with " | ", the form the expected log lines below are written in.
    // Only the replication category at or above the given level is kept.
    QStringList lines(nuvelo::B2LogLevel atLeast = nuvelo::B2LogLevel::debug) const
    {
        QStringList out;
        for (const auto& entry : log->entries())
            if (entry.category == QLatin1String("replication") && entry.level >= atLeast)
                out << entry.message + QStringLiteral(" | ") + entry.detail.value_or(QString());
        return out;
    }

    // Status 0 with a delay: the tests below use it to slow one listing call without refusing it.
    static b2emu::Emulator::Fault delayOnly(int ms)
    {
        b2emu::Emulator::Fault fault;
        fault.status = 0;
        fault.delayMs = ms;
        return fault;
    }

    QTemporaryDir m_dir;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<ActivityLog> log;
    std::string bucketID;
    std::shared_ptr<B2Session> session;
    std::unique_ptr<ReplicationProgress> progress;
    QDateTime now = QDateTime::fromString("2026-03-01T12:00:00Z", Qt::ISODate);
    std::vector<FakeWait*> waits;
};

TEST_F(ProgressWalk, CountsPageByPageSavesTheReportAndLogsIt)
{
    // Page size 2 with three versions under "in/" gives two pages, 2 and then 1. out/d is outside
    // the prefix and is never counted.
    progress->setPageSize(2);
    put("in/a", "completed");
    put("in/b", "failed");
    put("in/c", "pending");
    put("out/d", "failed");
    QSignalSpy pages(progress.get(), &ReplicationProgress::pagesWalkedChanged);
    QSignalSpy reports(progress.get(), &ReplicationProgress::reportChanged);

    ASSERT_TRUE(walkOnce(QStringLiteral("in/")));

    ASSERT_TRUE(progress->report());
    const ReplicationProgressReport& report = *progress->report();
    EXPECT_EQ(report.completed, 1);
    EXPECT_EQ(report.failed, 1);
    EXPECT_EQ(report.pending, 1);
    EXPECT_EQ(report.pagesWalked, 2);
    EXPECT_EQ(report.failedNames, QStringList{"in/b"});
    // checkedAt comes from the injected clock, not the wall clock.
    EXPECT_EQ(report.checkedAt, now);
    EXPECT_EQ(pages.count(), 2);   // one update per page
    EXPECT_EQ(reports.count(), 1); // the report once per walk
    EXPECT_EQ(ReplicationProgress::storedReport(*settings, "job/1"), report);

    const QStringList logged = lines();
    ASSERT_EQ(logged.size(), 4);
    EXPECT_EQ(logged[0], "Checking replication progress | Counts the status of every version in the bucket. There is "
                         "no summary call to ask instead.");
    EXPECT_EQ(logged[1], "Progress page 1: 2 version(s) | in/a action=upload status=completed; in/b action=upload "
                         "status=failed");
    EXPECT_TRUE(logged[2].startsWith("Progress page 2: 1 version(s) | in/c action=upload status=pending"));
    EXPECT_TRUE(logged[3].startsWith("Replication progress: 1 completed, 1 pending, 1 failed (1 current, 0 superseded, "
                                     "0 hidden), 0 not yet evaluated (2 page(s)) | Ferrowind cannot tell you why"));
    EXPECT_TRUE(logged[3].endsWith(" current file shows nothing in the listing that Backblaze documents as a cause. "
                                   "Failed: in/b."));
    // A failure in the report makes the summary a warning.
    EXPECT_EQ(log->entries().last().level, nuvelo::B2LogLevel::warning);
}

// The store holds every job's report, up to 500 failed files each: the settings file is written on a worker, never
// on the GUI thread, and those who follow the store hear of it once it is written.
TEST_F(ProgressWalk, TheReportIsWrittenOffTheGUIThread)
{
    put("raw/a", "failed");
    put("raw/b", "completed");
    QThread* gui = QThread::currentThread();
    std::atomic<int> writes{0};
    std::atomic<int> writesOnGUI{0};
    // Wraps the real file writer to count the writes, and the writes on the GUI thread, before
    // passing each value on.
    progress->setStoreWriter([&, write = ReplicationProgress::fileWriter(*settings)](const QByteArray& value) {
        ++writes;
        if (QThread::currentThread() == gui)
            ++writesOnGUI;
        write(value);
    });
    QStringList announced;
    // The store's change must be announced on the GUI thread, after the write made on the worker.
    QObject::connect(settings.get(), &Settings::changed, [&](const QString& key) {
        EXPECT_EQ(QThread::currentThread(), gui);
        announced << key;
    });

    ASSERT_TRUE(walkOnce());
    ASSERT_TRUE(progress->report());
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(writesOnGUI, 0);
    EXPECT_EQ(announced, QStringList{ReplicationProgressReport::storeKey});
    EXPECT_EQ(ReplicationProgress::storedReport(*settings, "job/1"), progress->report());
    // A new Settings reads the file from disk, so this shows the write reached the file.
    const Settings reread(m_dir.filePath(QStringLiteral("settings.ini")));
    EXPECT_EQ(ReplicationProgress::storedReport(reread, "job/1"), progress->report());
}

TEST_F(ProgressWalk, AFailedWalkKeepsTheLastReportAndSaysWhy)
{
    put("a", "completed");
    ASSERT_TRUE(walkOnce());
    const auto before = progress->report();
    b2emu::Emulator::Fault refused;
    refused.status = 400;
    refused.code = "bad_request";
    refused.message = "no listing today";
    // The count of 1 makes only the next listing call fail.
    emu().injectFault("b2_list_file_versions", refused, 1);
    put("b", "pending");
    // The walk still ends, and so calls back, when its listing is refused.
    ASSERT_TRUE(walkOnce());
    EXPECT_EQ(progress->report(), before);
    EXPECT_EQ(ReplicationProgress::storedReport(*settings, "job/1"), before);
    ASSERT_TRUE(progress->error());
    EXPECT_TRUE(lines().last().startsWith("Could not check replication progress | "));
    EXPECT_EQ(log->entries().last().level, nuvelo::B2LogLevel::warning);
}

TEST_F(ProgressWalk, StopSavesThePartialReportAndAStaleWalkLeavesANewerOneAlone)
{
    progress->setPageSize(1);
    put("a", "completed");
    put("b", "completed");
    // The first listing call goes through at once, and the second is held for 1,500 ms, leaving
    // time to stop between the pages.
    emu().injectFault("b2_list_file_versions", delayOnly(0), 1);
    emu().injectFault("b2_list_file_versions", delayOnly(1500), 1);
    progress->start(QString::fromStdString(bucketID), session, {}, std::nullopt);
    EXPECT_TRUE(progress->isRunning());
    ASSERT_TRUE(eventuallyTrue([&] { return progress->pagesWalked() == 1; }));
    progress->stop();
    EXPECT_FALSE(progress->isRunning());
    EXPECT_EQ(lines().last(), "Stopped checking replication progress | 1 page walked. The counts are partial.");
    // stop() returns before the partial report is in, so the test waits for it.
    ASSERT_TRUE(eventuallyTrue([&] { return progress->report().has_value(); }));
    EXPECT_TRUE(progress->report()->wasStopped);
    EXPECT_EQ(progress->report()->completed, 1);
    EXPECT_EQ(ReplicationProgress::storedReport(*settings, "job/1"), progress->report());
    EXPECT_FALSE(progress->error());

    // Stopped and started again at once: the stopped walk's late end must not overwrite the new one's.
    emu().injectFault("b2_list_file_versions", delayOnly(300), 1);
    // With one page of 1,000, the new walk can count both files in a single call.
    progress->setPageSize(1000);
    // This walk's call meets the 300 ms delay, so it is still out when stop() and the second
    // start() run.
    progress->start(QString::fromStdString(bucketID), session, {}, std::nullopt);
    progress->stop();
    progress->start(QString::fromStdString(bucketID), session, {}, std::nullopt);
    ASSERT_TRUE(eventuallyTrue([&] { return !progress->isRunning(); }));
    EXPECT_FALSE(progress->report()->wasStopped);
    EXPECT_EQ(progress->report()->completed, 2);
    EXPECT_FALSE(ReplicationProgress::storedReport(*settings, "job/1")->wasStopped);
}

TEST_F(ProgressWalk, RepeatsEvery900SecondsWhileSomethingIsLeft)
{
    const std::string pending = put("a", "pending");
    progress->setRepeatsWhileOpen(true);
    progress->start(QString::fromStdString(bucketID), session, {}, std::nullopt);
    // A wait whose callback is still set means the loop is waiting for its next pass.
    ASSERT_TRUE(eventuallyTrue([&] { return !waits.empty() && waits.back()->done; }));
    EXPECT_EQ(waits.back()->seconds, 900);
    EXPECT_EQ(progress->nextCheckAt(), now.addSecs(900));
    EXPECT_TRUE(progress->isRunning());

    // The wait ends; a failed walk keeps the earlier report, which still has a pending version: wait again.
    b2emu::Emulator::Fault refused;
    refused.status = 400;
    refused.code = "bad_request";
    emu().injectFault("b2_list_file_versions", refused, 1);
    // The clock moves first, so the next check time is measured from the new now.
    now = now.addSecs(900);
    waits.back()->fire();
    // The refused listing sets error() and leaves the older report, with its pending version, so
    // the loop waits again.
    ASSERT_TRUE(eventuallyTrue([&] { return progress->error().has_value() && waits.back()->done; }));
    EXPECT_EQ(progress->nextCheckAt(), now.addSecs(900));

    // Once nothing is left the loop ends by itself.
    emu().setReplicationStatus(pending, "completed");
    now = now.addSecs(900);
    waits.back()->fire();
    ASSERT_TRUE(eventuallyTrue([&] { return !progress->isRunning(); }));
    EXPECT_FALSE(progress->nextCheckAt());
    EXPECT_EQ(progress->report()->completed, 1);
    // Three walks ran, the first and one after each wait, and each logged its start at notice
    // level or above.
    EXPECT_EQ(lines(nuvelo::B2LogLevel::notice).count("Checking replication progress | Counts the status of every "
                                                      "version in the bucket. There is no summary call to ask instead."),
              3);
}

TEST_F(ProgressWalk, WithoutRepeatOrWithStopTheLoopEnds)
{
    put("a", "pending");
    progress->start(QString::fromStdString(bucketID), session, {}, std::nullopt);
    progress->start(QString::fromStdString(bucketID), session, {}, std::nullopt); // ignored while running
    ASSERT_TRUE(eventuallyTrue([&] { return !progress->isRunning(); }));
    // Without repeat, no wait is ever made.
    EXPECT_TRUE(waits.empty());
    // Shows the emulator was really asked for a listing.
    EXPECT_EQ(emu().requestCount("b2_list_file_versions") > 0, true);

    progress->stop(); // idle: nothing logged
    EXPECT_FALSE(lines().last().startsWith("Stopped"));

    progress->setRepeatsWhileOpen(true);
    progress->start(QString::fromStdString(bucketID), session, {}, std::nullopt);
    ASSERT_TRUE(eventuallyTrue([&] { return !waits.empty() && waits.back()->done; }));
    progress->stop();
    EXPECT_TRUE(waits.empty()); // the wait is gone with its loop
    EXPECT_FALSE(progress->nextCheckAt());
    EXPECT_EQ(lines().last(), "Stopped checking replication progress | 1 page walked. The counts are partial.");
    EXPECT_FALSE(progress->report()->wasStopped); // the complete report of the last walk
}

// The job screens' repeat of a migration that copies existing files, started at 23:00 UTC: at 23:30 a version
// from before the job has no status of this job's yet; once midnight has passed B2 has swept it, so the next pass
// counts it by its status, and the loop ends with nothing left and Finish offered.
TEST_F(ProgressWalk, TheRepeatDropsTheCutOffOnceTheFirstSweepHasPassed)
{
    put("old.txt", "completed"); // uploaded now, before the job below starts
    // Tomorrow's date puts the job's start after old.txt's upload time, whatever the time of day
    // the test runs.
    const QDate day = QDateTime::currentDateTimeUtc().date().addDays(1);
    ReplicationJob job;
    job.intent = ReplicationIntent::migrate;
    job.sourceBucketID = QString::fromStdString(bucketID);
    job.ruleName = QStringLiteral("migrate-late");
    job.startedAt = QDateTime(day, QTime(23, 0), QTimeZone::utc());
    nuvelo::B2Bucket bucket;
    bucket.bucketID = bucketID;
    nuvelo::B2ReplicationRule rule;
    rule.replicationRuleName = "migrate-late";
    rule.includeExistingFiles = true;
    const ReplicationEntry entry{bucket, rule, job};

    // 23:30 on the start day is before the midnight named above, so the cut-off still applies.
    now = QDateTime(day, QTime(23, 30), QTimeZone::utc());
    ReplicationJobActions::Services services;
    services.settings = settings.get();
    services.log = log.get();
    services.now = [this] { return now; };
    // The hub makes its own walks, and this hook gives each one the test's clock and FakeWait.
    services.makeWalk = ReplicationJobActions::engineWalks(*settings, log.get(), [this](ReplicationProgress& made) {
        made.setClock([this] { return now; }, [this] { return std::make_unique<FakeWait>(waits); });
    });
    const auto hub = ReplicationJobActions::make(std::move(services));
    ReplicationWalk* walk = hub->progress(entry);
    walk->setRepeatsWhileOpen(true);
    hub->toggleCheck(entry, session);
    ASSERT_TRUE(eventuallyTrue([&] { return !waits.empty() && waits.back()->done; }));
    EXPECT_EQ(walk->report()->notEvaluated, 1);
    EXPECT_EQ(walk->report()->predatingRule, 1);
    EXPECT_EQ(walk->report()->completed, 0);
    // Finish is not offered while a version remains not yet evaluated.
    EXPECT_FALSE(hub->canFinish(entry));

    // 00:30 the next day is past midnight, so the next pass counts old.txt by its status.
    now = QDateTime(day.addDays(1), QTime(0, 30), QTimeZone::utc());
    waits.back()->fire();
    ASSERT_TRUE(eventuallyTrue([&] { return !walk->isRunning(); })) << "the loop waits again";
    EXPECT_EQ(walk->report()->completed, 1);
    EXPECT_EQ(walk->report()->notEvaluated, 0);
    EXPECT_FALSE(walk->report()->predatingRule);
    EXPECT_TRUE(hub->canFinish(entry));
}

// The timers of this process that count on CLOCK_BOOTTIME (which goes on while the computer sleeps), as the
// kernel describes each open timerfd.
int bootClockTimers()
{
    // A timerfd's symlink reads "anon_inode:[timerfd]", and its fdinfo has a "clockid:" line.
    // Entries that fail to read or open are skipped, and if the directory cannot be opened the
    // result is 0.
    int count = 0;
    const QRegularExpression clockID(QStringLiteral("^clockid:\\s*(\\d+)$"), QRegularExpression::MultilineOption);
    std::error_code failed;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", failed)) {
        if (std::filesystem::read_symlink(fd.path(), failed).string() != "anon_inode:[timerfd]")
            continue;
        QFile info(QStringLiteral("/proc/self/fdinfo/") + QString::fromStdString(fd.path().filename().string()));
        if (!info.open(QIODevice::ReadOnly))
            continue;
        const auto match = clockID.match(QString::fromLatin1(info.readAll()));
        if (match.hasMatch() && match.captured(1).toInt() == CLOCK_BOOTTIME)
            ++count;
    }
    return count;
}

TEST(BootClockWaitTest, TheWaitIsATimerOnTheBootClock)
{
    // Counting before and after means other timers in the process do not affect the result.
    const int before = bootClockTimers();
    auto wait = makeBootClockWait();
    wait->start(900, [] {});
    EXPECT_EQ(bootClockTimers(), before + 1);
    wait->cancel();
    EXPECT_EQ(bootClockTimers(), before);
}

TEST(BootClockWaitTest, FiresOnceUnlessCancelled)
{
    int cancelledFired = 0;
    int fired = 0;
    auto cancelled = makeBootClockWait();
    cancelled->start(1, [&] { ++cancelledFired; });
    cancelled->cancel();
    auto wait = makeBootClockWait();
    wait->start(1, [&] { ++fired; });
    // Bounded, not timed: the one-second wait ends well within the bound.
    ASSERT_TRUE(eventuallyTrue([&] { return fired > 0; }, 10000));
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(cancelledFired, 0); // it was due no later than the one that fired
}

// ---- The start-up re-check

class Recheck : public ProgressWalk {
protected:
    // Builds a job whose source and destination are both this account, and saves it, so the
    // re-check can find it in settings.
    ReplicationJob job(const char* rule, ReplicationIntent intent, const QString& prefix = {})
    {
        ReplicationJob j;
        j.intent = intent;
        j.sourceAccountID = session->accountID();
        j.sourceBucketID = QString::fromStdString(bucketID);
        j.sourceBucketName = "walk";
        j.destinationAccountID = j.sourceAccountID;
        j.destinationBucketID = "elsewhere";
        j.destinationBucketName = "elsewhere";
        j.sourceKeyID = "k1";
        j.destinationKeyID = "k2";
        j.ruleName = rule;
        j.fileNamePrefix = prefix;
        j.startedAt = QDateTime::fromString("2026-03-01T00:00:00Z", Qt::ISODate);
        EXPECT_TRUE(ReplicationJob::save(*settings, j, log.get()));
        return j;
    }
    // Merges into the stored map, so the reports of other jobs stay.
    void saveReport(const ReplicationJob& j, const ReplicationProgressReport& report)
    {
        auto reports = ReplicationProgressReport::loadStored(*settings);
        reports.insert(j.id(), report);
        ReplicationProgressReport::writeStored(*settings, reports);
    }
};

TEST_F(Recheck, WalksUnfinishedMigrationsOnceEachAndSkipsTheRest)
{
    put("in/a", "completed");
    put("out/b", "pending");
    const auto replicate = job("replicate-r", ReplicationIntent::replicate);
    const auto fresh = job("migrate-fresh", ReplicationIntent::migrate, "in/");
    const auto pending = job("migrate-pending", ReplicationIntent::migrate);
    const auto done = job("migrate-done", ReplicationIntent::migrate);
    const auto noKey = job("migrate-nokey", ReplicationIntent::migrate);
    // A stored report with pending versions, so this migration is walked again.
    ReplicationProgressReport stillPending;
    stillPending.pending = 3;
    saveReport(pending, stillPending);
    // A report with failures and nothing pending, so this job is skipped and its stored report
    // stays as it was.
    ReplicationProgressReport finishedWithFailures;
    finishedWithFailures.failed = 2;
    finishedWithFailures.wasStopped = true;
    saveReport(done, finishedWithFailures);

    QStringList asked;
    // The provider gets each job and a callback for the session. nullptr means no session, so that
    // job gets no report.
    MigrationRecheck recheck(*settings, log.get(), [&](const ReplicationJob& j, auto give) {
        asked << j.ruleName;
        give(j.ruleName == "migrate-nokey" ? nullptr : session);
    });
    recheck.start();
    ASSERT_TRUE(eventuallyTrue([&] { return recheck.isFinished(); }));

    asked.sort();
    // The replicate job and the finished migration are never asked for a session.
    EXPECT_EQ(asked, (QStringList{"migrate-fresh", "migrate-nokey", "migrate-pending"}));
    const auto reports = ReplicationProgressReport::loadStored(*settings);
    EXPECT_FALSE(reports.contains(replicate.id()));
    EXPECT_FALSE(reports.contains(noKey.id()));
    EXPECT_EQ(reports.value(done.id()), finishedWithFailures);
    // Under its prefix only, and with no cut-off: the version from before the job counts by its status.
    EXPECT_EQ(reports.value(fresh.id()).completed, 1);
    EXPECT_EQ(reports.value(fresh.id()).pending, 0);
    EXPECT_EQ(reports.value(pending.id()).pending, 1);
    EXPECT_EQ(reports.value(pending.id()).completed, 1);
}

} // namespace
