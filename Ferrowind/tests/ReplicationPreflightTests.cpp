#include "ActivityLog.h"
#include "B2Session.h"
#include "FormattedBytes.h"
#include "ReplicationPreflight.h"
#include "Settings.h"

#include "support/EmulatorSession.h"
#include "support/QtPrinters.h"
#include "support/ReplicationTestSupport.h"

#include "Nuvelo/account/B2Bucket.h"
#include "Nuvelo/core/B2Client.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

using Counts = std::function<void(ReplicationPreflightReport&)>;

ReplicationPreflightReport counted(const std::vector<ListedVersion>& versions)
{
    return countedBy(ReplicationPreflightCounter(), versions);
}

ReplicationPreflightReport expected(const Counts& set)
{
    return reportWith(set);
}

TEST(ReplicationPreflightCounting, ClassifiesEachVersionByWhatARuleWouldDoWithIt)
{
    const std::string longName(2048, 'a');
    const nuvelo::B2FileInfo bigInfo{{"k", std::string(3000, 'x')}};
    struct Case {
        const char* what;
        std::vector<ListedVersion> versions;
        Counts counts;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, [](auto&) {}},
        {"hide marker over two versions",
         {listed("a").action("hide"), listed("a").size(5), listed("a").size(7)},
         [](auto& r) {
             r.byteCount = 12;
             r.hideMarkerCount = 1;
             r.olderVersionCount = 2;
         }},
        {"SSE-C newest over a plain older version",
         {listed("s").size(4).sse("sse-c"), listed("s").size(6)},
         [](auto& r) {
             r.byteCount = 6;
             r.sseCFileCount = 1;
             r.olderVersionCount = 1;
         }},
        {"SSE-C with too much metadata counts twice",
         {listed("s").sse("SSE-C").info(bigInfo)},
         [](auto& r) {
             r.sseCFileCount = 1;
             r.oversizedMetadataCount = 1;
         }},
        {"2,048 bytes of metadata is copied",
         {listed(longName).size(1)},
         [](auto& r) {
             r.fileCount = 1;
             r.byteCount = 1;
         }},
        {"2,049 bytes is not", {listed(longName + "b").size(1)}, [](auto& r) { r.oversizedMetadataCount = 1; }},
        {"a space costs three bytes",
         {listed(longName.substr(2) + " ").size(1)},
         [](auto& r) { r.oversizedMetadataCount = 1; }},
        {"no encryption information but an SSE-C key in the info",
         {listed("e").noSSE().info({{"sse_c_key_id", "k"}})},
         [](auto& r) {
             r.sseCFileCount = 1;
             r.sseCDetectionIsComplete = false;
         }},
        {"no encryption information, copied by size",
         {listed("e").size(3).noSSE()},
         [](auto& r) {
             r.fileCount = 1;
             r.byteCount = 3;
             r.sseCDetectionIsComplete = false;
         }},
        {"folder rows and unfinished large files take no place",
         {listed("d/").action("folder"), listed("u").action("start").size(50), listed("u").size(2)},
         [](auto& r) {
             r.fileCount = 1;
             r.byteCount = 2;
         }},
    };
    for (const auto& c : cases)
        EXPECT_EQ(counted(c.versions), expected(c.counts)) << c.what;
}

TEST(ReplicationPreflightCounting, NamesLastAcrossPages)
{
    ReplicationPreflightCounter counter;
    counter.count(listed("a").size(1));
    // The next page starts with the same name: an older version, not a new current file.
    counter.count(listed("a").size(2));
    EXPECT_EQ(counter.report.fileCount, 1);
    EXPECT_EQ(counter.report.olderVersionCount, 1);
}

// As B2 encodes names and file info in headers: letters, digits and -._~!$'()*;=:@/ as they are, every other
// UTF-8 byte as %XX.
TEST(ReplicationPreflightCounting, MetadataBytesCountAsHeadersEncodeThem)
{
    struct Case {
        QString text;
        int bytes;
    };
    const std::vector<Case> cases = {
        {QStringLiteral("abc123"), 6},
        {QStringLiteral("a b"), 5},
        {QStringLiteral("\u00e9"), 6},      // a letter outside ASCII: two bytes, each percent-encoded
        {QStringLiteral("\u20ac"), 9},      // three bytes
        {QStringLiteral("\U0001F600"), 12}, // four bytes
        {QStringLiteral("a/b.txt"), 7},
        {QStringLiteral("-._~!$'()*;=:@/"), 15},
        {QStringLiteral("+%#&,?[]\"<>"), 33},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percentEncodedByteCount(c.text), c.bytes) << c.text.toStdString();
        EXPECT_EQ(percentEncodedByteCount(c.text.toStdString()), c.bytes) << c.text.toStdString();
    }
    EXPECT_EQ(metadataByteCount("n", {{"k", "v"}, {"x y", "1"}}), 1 + 2 + 6);
}

TEST(ReplicationPreflightCounting, SummaryWordsEveryFigure)
{
    const ReplicationPreflightReport one = expected([](auto& r) {
        r.fileCount = 1;
        r.hideMarkerCount = 1;
        r.sseCFileCount = 1;
        r.oversizedMetadataCount = 1;
        r.unfinishedUploadCount = 1;
    });
    EXPECT_EQ(one.summary(), QStringLiteral("1 file, ") + formattedBytes(0) +
                                 QStringLiteral(", 1 hide marker, 1 SSE-C, 1 over the metadata limit, 1 unfinished upload"));
    const ReplicationPreflightReport none;
    EXPECT_EQ(none.summary(), QStringLiteral("0 files, ") + formattedBytes(0) +
                                  QStringLiteral(", 0 hide markers, 0 SSE-C, 0 over the metadata limit, 0 unfinished uploads"));
}

b2emu::Emulator::Fault delayOnly(int ms)
{
    b2emu::Emulator::Fault fault;
    fault.status = 0;
    fault.delayMs = ms;
    return fault;
}

// The scan against the emulator: one account, one bucket per test.
class PreflightScan : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        settings = std::make_unique<Settings>(m_dir.filePath(QStringLiteral("settings.ini")));
        log = std::make_unique<ActivityLog>(*settings, QString());
        log->setMinimumLevel(nuvelo::B2LogLevel::debug);
        preflight = std::make_unique<ReplicationPreflight>(log.get());
        static int counter = 0;
        bucket.bucketName = "scan-" + std::to_string(++counter);
        const auto master = emu().createAccount();
        bucket.bucketID = emu().createBucket(master.accountID, bucket.bucketName);
        session = emulatorSession(emu(), master);
    }
    void TearDown() override { emu().clearFaults(); }

    static b2emu::Emulator& emu() { return sharedEmulator(); }

    bool scan(const QString& prefix = {})
    {
        preflight->start(bucket, session, prefix);
        return eventuallyTrue([&] { return !preflight->isRunning(); });
    }

    QStringList lines() const
    {
        QStringList out;
        for (const auto& entry : log->entries())
            if (entry.category == QLatin1String("replication"))
                out << entry.message + QStringLiteral(" | ") + entry.detail.value_or(QString());
        return out;
    }

    QTemporaryDir m_dir;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<ActivityLog> log;
    std::unique_ptr<ReplicationPreflight> preflight;
    nuvelo::B2Bucket bucket;
    std::shared_ptr<B2Session> session;
};

TEST_F(PreflightScan, CountsPagesUnderThePrefixAndUnfinishedUploadsOfTheWholeBucket)
{
    preflight->setPageSize(2);
    emu().putFile(bucket.bucketID, "in/a", "1234");
    emu().putFile(bucket.bucketID, "in/a", "12");
    emu().putFile(bucket.bucketID, "in/b", "123");
    emu().putFile(bucket.bucketID, "out/c", "1");
    session->client()->startLargeFile(bucket.bucketID, "out/big", "b2/x-auto", {});
    int progressUpdates = 0;
    QObject::connect(preflight.get(), &ReplicationPreflight::progressChanged, [&] { ++progressUpdates; });

    ASSERT_TRUE(scan(QStringLiteral("in/")));

    ASSERT_TRUE(preflight->report());
    EXPECT_EQ(*preflight->report(), expected([](auto& r) {
        r.fileCount = 2;
        r.byteCount = 9;
        r.unfinishedUploadCount = 1;
        r.olderVersionCount = 1;
        r.pagesWalked = 2;
        r.sseCDetectionIsComplete = false; // the emulator lists no encryption for plain files
    }));
    EXPECT_EQ(progressUpdates, 2); // one per page
    EXPECT_EQ(preflight->filesSoFar(), 2);
    EXPECT_EQ(preflight->bytesSoFar(), 9);
    EXPECT_EQ(lines(), (QStringList{
                           QStringLiteral("Preflight scan started on %1 | Counts what a replication rule would carry, "
                                          "and what it would skip.")
                               .arg(QString::fromStdString(bucket.bucketName)),
                           QStringLiteral("Preflight scan finished on %1 | %2. 2 listing pages.")
                               .arg(QString::fromStdString(bucket.bucketName), preflight->report()->summary()),
                       }));
}

TEST_F(PreflightScan, AKeyLimitedToANamePrefixCountsTheUnfinishedUploadsItSees)
{
    emu().putFile(bucket.bucketID, "p/a", "1234");
    session->client()->startLargeFile(bucket.bucketID, "p/big", "b2/x-auto", {});
    session->client()->startLargeFile(bucket.bucketID, "q/big", "b2/x-auto", {});
    const auto key = emu().createKey(session->accountID().toStdString(), {"listBuckets", "listFiles", "readFiles"},
                                     {bucket.bucketID}, std::string("p/"));
    session = emulatorSession(emu(), key);

    ASSERT_TRUE(scan(QStringLiteral("p/")));

    ASSERT_FALSE(preflight->error()) << preflight->error()->toStdString();
    ASSERT_TRUE(preflight->report());
    EXPECT_EQ(preflight->report()->fileCount, 1);
    EXPECT_EQ(preflight->report()->unfinishedUploadCount, 1);
}

TEST_F(PreflightScan, AListingRefusedFailsVisiblyWithoutAReport)
{
    const auto master = emu().createAccount();
    const auto key = emu().createKey(master.accountID, {"listBuckets"});
    const int before = emu().requestCount("b2_list_unfinished_large_files");
    session = emulatorSession(emu(), key);
    ASSERT_TRUE(scan());
    EXPECT_EQ(emu().requestCount("b2_list_unfinished_large_files"), before);
    EXPECT_FALSE(preflight->report());
    ASSERT_TRUE(preflight->error());
    EXPECT_TRUE(lines().last().startsWith(QStringLiteral("Preflight scan failed on ")));
}

TEST_F(PreflightScan, StopKeepsTheCountsOfFullPagesMarkedPartial)
{
    preflight->setPageSize(1);
    emu().putFile(bucket.bucketID, "a", "12");
    emu().putFile(bucket.bucketID, "b", "34");
    emu().putFile(bucket.bucketID, "c", "56");
    // The first page answers at once; the listings after it hang until the stop cuts them short.
    emu().injectFault("b2_list_file_versions", delayOnly(0), 1);
    emu().injectFault("b2_list_file_versions", delayOnly(1500), 10);
    preflight->start(bucket, session, {});
    ASSERT_TRUE(eventuallyTrue([&] { return preflight->pagesWalked() == 1; }));
    preflight->stop();
    EXPECT_FALSE(preflight->isRunning());
    ASSERT_TRUE(eventuallyTrue([&] { return preflight->report().has_value(); }));
    ReplicationPreflightReport partial;
    partial.fileCount = 1;
    partial.byteCount = 2;
    partial.sseCDetectionIsComplete = false;
    partial.pagesWalked = 1;
    partial.wasStopped = true;
    EXPECT_EQ(*preflight->report(), partial);
    EXPECT_EQ(lines().last(),
              QStringLiteral("Stopped the replication preflight scan | 1 page walked. The counts are partial."));
}

TEST_F(PreflightScan, AStoppedScanEndingLateLeavesANewerScanAlone)
{
    emu().putFile(bucket.bucketID, "a", "12");
    emu().injectFault("b2_list_file_versions", delayOnly(400), 1);
    preflight->start(bucket, session, {});
    preflight->stop();
    preflight->start(bucket, session, {});
    preflight->start(bucket, session, {}); // ignored: a scan runs
    ASSERT_TRUE(eventuallyTrue([&] { return !preflight->isRunning(); }));
    ASSERT_TRUE(preflight->report());
    EXPECT_FALSE(preflight->report()->wasStopped);
    EXPECT_EQ(preflight->report()->fileCount, 1);
    EXPECT_EQ(lines().count(QStringLiteral("Stopped the replication preflight scan | 0 pages walked. The counts are partial.")), 1);
}

TEST_F(PreflightScan, StopWhileIdleLogsNothing)
{
    preflight->stop();
    EXPECT_TRUE(lines().isEmpty());
}

} // namespace
