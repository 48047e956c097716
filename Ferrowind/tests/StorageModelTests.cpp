/*
 * Drives StorageModel, UnfinishedUploadsModel, their views and VersionWalk against an in-process
 * B2 emulator. StorageWorld holds an emulator account, settings in a temporary directory, an
 * activity log at debug level, bucket health and a session. Faults are injected per API call name
 * to fail, delay or refuse part listings, and requestCount shows which calls went out.
 * Asynchronous work is awaited with eventuallyTrue or blockingPool().waitForDone. Results are then
 * read from model rows and audits, health findings and summaries, and log entries filtered by
 * prefix.
 */
#include "ActivityLog.h"
#include "BackgroundTask.h"
#include "BucketHealth.h"
#include "ConfirmedWork.h"
#include "DurationText.h"
#include "Settings.h"
#include "FormattedBytes.h"
#include "StorageModel.h"
#include "StorageView.h"
#include "UnfinishedUploadsModel.h"
#include "UnfinishedUploadsView.h"
#include "VersionWalk.h"

#include "support/EmulatorSession.h"
#include "support/QtPrinters.h"

#include <QCoreApplication>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Bundles a fault for injectFault. The tests below use status 0, an empty code and a delay to hold
// a request back rather than refuse it.
b2emu::Emulator::Fault fault(int status, std::string code, std::string message = "injected", int delayMs = 0)
{
    b2emu::Emulator::Fault f;
    f.status = status;
    f.code = std::move(code);
    f.message = std::move(message);
    f.delayMs = delayMs;
    return f;
}

// A window's worth of storage state on one emulator account: settings, log, bucket health, both models.
struct StorageWorld {
    b2emu::Emulator emulator;
    // Members are initialised in declaration order, so the emulator exists before this account is
    // created, dir before settings uses its path, and settings before the log.
    b2emu::Credentials master = emulator.createAccount();
    QTemporaryDir dir;
    Settings settings{dir.filePath(QStringLiteral("settings.ini"))};
    ActivityLog log{settings, QString()};
    BucketHealth health;
    std::shared_ptr<B2Session> session = emulatorSession(emulator, master);

    // At debug level every message is kept, so entries() can find all of them.
    StorageWorld() { log.setMinimumLevel(nuvelo::B2LogLevel::debug); }

    nuvelo::B2Bucket bucket(const std::string& name)
    {
        nuvelo::B2Bucket b;
        b.bucketName = name;
        // The bucket is created in the emulator under the master account; the struct only mirrors
        // its name, ID and account.
        b.bucketID = emulator.createBucket(master.accountID, name);
        b.accountID = master.accountID;
        return b;
    }

    // An unfinished large file of two parts (5,000,001 bytes): its finish is refused, so it stays unfinished.
    std::string unfinishedWithParts(const nuvelo::B2Bucket& b, const std::string& name)
    {
        // Injected before the upload so that its finish is refused. The large file is started and
        // both parts are sent, but it is never finished.
        emulator.injectFault("b2_finish_large_file", fault(400, "bad_request", "held back"));
        const std::string data(5'000'001, 'x');
        nuvelo::B2LargeUploadOptions options;
        options.bucketID = b.bucketID;
        options.fileName = name;
        std::string started;
        // Captures the large file's ID as soon as it is started, because the upload itself ends by
        // throwing.
        options.onLargeFileStarted = [&](const std::string& id) { started = id; };
        EXPECT_ANY_THROW(session->client()->uploadLargeFile(std::string_view(data), options));
        // The ID reported by onLargeFileStarted, or an empty string if it was never reported.
        return started;
    }

    std::vector<LogEntry> entries(const QString& prefix) const
    {
        std::vector<LogEntry> out;
        // Entries keep the log's order; only those whose message starts with prefix are returned.
        for (const LogEntry& e : log.entries()) {
            if (e.message.startsWith(prefix))
                out.push_back(e);
        }
        return out;
    }
};

bool scanNow(StorageModel& model, const nuvelo::B2Bucket& b)
{
    bool ended = false;
    // The completion callback only sets a flag; the result says whether it ran within
    // eventuallyTrue's wait.
    model.scan(QString::fromStdString(b.bucketID), [&] { ended = true; });
    return eventuallyTrue([&] { return ended; });
}

} // namespace

TEST(StorageModel, ScanCountsEveryPageAndTheAbandonedPartsThenRecordsAndLogs)
{
    StorageWorld world;
    auto photos = world.bucket("photos");
    // Each name gets a 4-byte version, then a 3-byte one, so 1,250 versions of 3 bytes are current
    // and 1,250 of 4 bytes (5,000 bytes) are reclaimable.
    for (int i = 0; i < 1250; ++i) {
        const std::string name = "f" + std::to_string(i);
        world.emulator.putFile(photos.bucketID, name, "old!");
        world.emulator.putFile(photos.bucketID, name, "new");
    }
    // Two abandoned uploads: big.iso with two parts of 5,000,001 bytes, and empty.iso with none.
    world.unfinishedWithParts(photos, "big.iso");
    world.session->client()->startLargeFile(photos.bucketID, "empty.iso", "b2/x-auto", {});

    StorageModel model(world.log);
    model.setHealth(&world.health);
    model.update({photos}, world.session);
    const int listingsBefore = world.emulator.requestCount("b2_list_file_versions");
    ASSERT_TRUE(scanNow(model, photos));

    // 2,502 entries (2,500 versions and 2 start entries) took three listing calls.
    EXPECT_EQ(world.emulator.requestCount("b2_list_file_versions") - listingsBefore, 3); // 2,500 versions + 2 starts
    const auto* row = model.row(QString::fromStdString(photos.bucketID));
    ASSERT_TRUE(row && row->audit);
    EXPECT_FALSE(row->isScanning);
    EXPECT_EQ(row->error, std::nullopt);
    EXPECT_EQ(row->audit->currentCount, 1250);
    EXPECT_EQ(row->audit->reclaimableCount, 1250);
    EXPECT_EQ(row->audit->reclaimableBytes, 5000);
    EXPECT_EQ(row->audit->abandonedCount, 2);
    EXPECT_EQ(row->audit->abandonedBytes, 5'000'001);
    // Counts file versions only; start entries are not included.
    EXPECT_EQ(model.knownFileCount(QString::fromStdString(photos.bucketID)), 2500);
    EXPECT_EQ(model.scannedCount(), 1);
    // Freeable is 5,000 old bytes plus 5,000,001 abandoned; stored adds the 3,750 current bytes.
    EXPECT_EQ(model.totalFreeable(), ByteTotal(5'005'001, 0));
    EXPECT_EQ(model.totalStored(), ByteTotal(3750 + 5'005'001, 0));

    const auto& finding = world.health.findings().value(QString::fromStdString(photos.bucketID));
    EXPECT_EQ(finding.abandonedCount, 2);
    EXPECT_EQ(finding.reclaimableCount, 1250);

    // The scan writes one line for the bucket. Its size is 5,005,001 bytes as formatted text.
    const auto lines = world.entries(QStringLiteral("photos: "));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "photos: 5 MB could be freed");
    EXPECT_EQ(lines[0].detail,
              "1250 old or hidden versions, 2 abandoned uploads. No lifecycle rule will ever remove these.");

    // The contents changed: the audit and the finding go; a second forget changes nothing.
    model.forget(QString::fromStdString(photos.bucketID));
    EXPECT_EQ(model.knownFileCount(QString::fromStdString(photos.bucketID)), std::nullopt);
    EXPECT_FALSE(world.health.findings().contains(QString::fromStdString(photos.bucketID)));
}

TEST(StorageModel, AKeyThatCannotWriteCountsAbandonedUploadsWithoutReadingParts)
{
    StorageWorld world;
    auto photos = world.bucket("photos");
    world.unfinishedWithParts(photos, "big.iso");
    // This key has no writeFiles, so the scan may count the unfinished upload but not list its
    // parts.
    auto reader = world.emulator.createKey(world.master.accountID, {"listBuckets", "listFiles", "readFiles"});
    StorageModel model(world.log);
    model.update({photos}, emulatorSession(world.emulator, reader));
    const int partListings = world.emulator.requestCount("b2_list_parts");
    ASSERT_TRUE(scanNow(model, photos));
    const auto* row = model.row(QString::fromStdString(photos.bucketID));
    ASSERT_TRUE(row->audit) << row->error.value_or("").toStdString();
    EXPECT_EQ(row->audit->abandonedCount, 1);
    EXPECT_EQ(row->audit->abandonedBytes, 0);
    // No part listing was made, so the bytes stay 0 while the log calls the amount unknown.
    EXPECT_EQ(world.emulator.requestCount("b2_list_parts"), partListings);
    // Its parts could not be read: nothing says they hold nothing.
    EXPECT_EQ(world.entries(QStringLiteral("photos: ")).at(0).message, "photos: an unknown amount could be freed");
}

// Stored parts that could not be read count as unknown, not as nothing: the row's cells, the log and the pane's
// footer say so. Each bucket holds a live file of 3 bytes.
TEST(StorageModel, SizesThatCouldNotBeReadShowAsUnknown)
{
    struct Case {
        const char* what;
        bool canWrite;         // b2_list_parts needs writeFiles
        int refusedPartReads;  // part listings that fail (the upload finished meanwhile)
        int uploads;
        bool oldVersion;       // the live file has an older version of 3 bytes
        QString abandoned;     // the Abandoned cell
        QString couldFree;     // the Could free cell
        QString logged;
        QString footer;        // the storage pane's status line
    };
    // Expected texts are built from the same formatters the code uses, so they follow the locale
    // and the rounding.
    const QString mb5 = formattedBytes(5'000'001);
    const QString mb5Money = storageMoneyText(5'000'001, 6.95) + QStringLiteral("/mo");
    const QString scanned = QStringLiteral("1 of 1 buckets scanned \u00B7 ");
    const QString dot = QStringLiteral(" \u00B7 ");
    // In the third case two uploads are sent and one listing is refused, so one upload's 5,000,001
    // bytes are a lower bound. Stored is the 3-byte live file plus those bytes, 5,000,004. The
    // second case's footer adds its old 3-byte version to the live file: at least 6 bytes.
    const std::vector<Case> cases = {
        {"a key that may not read parts", false, 0, 1, false, "1, size unknown", "1 unfinished upload to cancel",
         "photos: an unknown amount could be freed",
         scanned + "at least 3 bytes stored" + dot + "an unknown amount could be freed"},
        {"a key that may not read parts, and an old version", false, 0, 1, true, "1, size unknown",
         "at least 3 bytes" + dot + storageMoneyText(3, 6.95) + "/mo", "photos: at least 3 bytes could be freed",
         scanned + "at least 6 bytes stored" + dot + storageMoneyText(3, 6.95)
             + "/mo plus an unknown amount could be freed"},
        {"one of two part listings refused", true, 1, 2, false, "at least " + mb5 + " (2)",
         "at least " + mb5 + dot + mb5Money, "photos: at least " + mb5 + " could be freed",
         scanned + "at least " + formattedBytes(5'000'004) + " stored" + dot + mb5Money
             + " plus an unknown amount could be freed"},
        {"every part listing read", true, 0, 1, false, mb5 + " (1)", mb5 + dot + mb5Money,
         "photos: " + mb5 + " could be freed",
         scanned + formattedBytes(5'000'004) + " stored" + dot + mb5Money + " could be freed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StorageWorld world;
        auto photos = world.bucket("photos");
        if (c.oldVersion)
            world.emulator.putFile(photos.bucketID, "a.txt", "old");
        world.emulator.putFile(photos.bucketID, "a.txt", "new");
        for (int i = 0; i < c.uploads; ++i)
            world.unfinishedWithParts(photos, "big" + std::to_string(i) + ".iso");
        std::vector<std::string> capabilities{"listBuckets", "listFiles", "readFiles"};
        if (c.canWrite)
            capabilities.push_back("writeFiles");
        const auto session =
            emulatorSession(world.emulator, world.emulator.createKey(world.master.accountID, capabilities));
        StorageModel model(world.log);
        model.update({photos}, session);
        // Injected after update and before the scan, refusing the given number of part listings.
        if (c.refusedPartReads > 0)
            world.emulator.injectFault("b2_list_parts", fault(400, "bad_request", "file already finished"),
                                       c.refusedPartReads);
        ASSERT_TRUE(scanNow(model, photos));
        const auto* row = model.row(QString::fromStdString(photos.bucketID));
        ASSERT_TRUE(row && row->audit) << (row ? row->error.value_or("").toStdString() : "");
        EXPECT_EQ(StorageTableModel::abandonedText(*row->audit), c.abandoned);
        EXPECT_EQ(couldFreeText(*row->audit, 6.95), c.couldFree);
        const auto lines = world.entries(QStringLiteral("photos: "));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].message, c.logged);

        CleanupStore cleanups;
        // The pane takes the settings, the model, a clean-up store and two no-op callbacks. Its
        // footer is read after setInputs hands it the session and the bucket.
        StorageView pane({world.settings, model, cleanups, [](const QString&) {}, [] {}});
        pane.setInputs(session, {photos});
        EXPECT_EQ(pane.statusText(), c.footer);
    }
}

// The scan agrees with the unfinished-uploads list: an upload whose parts cannot be read (it finished meanwhile)
// keeps an unknown size instead of failing the scan, and an upload this application is sending is not abandoned.
TEST(StorageModel, AnUnreadablePartListingOrAnUploadSentHereNeverSpoilsTheCount)
{
    StorageWorld world;
    auto photos = world.bucket("photos");
    world.unfinishedWithParts(photos, "old.iso");
    world.unfinishedWithParts(photos, "older.iso");
    // Started here and left unfinished with no parts, standing in for an upload this application
    // is sending.
    const std::string sending =
        *world.session->client()->startLargeFile(photos.bucketID, "now.iso", "b2/x-auto", {}).fileID;

    StorageModel model(world.log);
    // The scan asks this callback which file IDs are in flight and leaves them out of the
    // abandoned count.
    model.setInFlightFileIDs([&] { return QSet<QString>{QString::fromStdString(sending)}; });
    model.update({photos}, world.session);
    // One refused part listing: one upload keeps its 5,000,001 bytes and the other gets an unknown
    // size, without failing the scan.
    world.emulator.injectFault("b2_list_parts", fault(400, "bad_request", "file already finished"));
    ASSERT_TRUE(scanNow(model, photos));
    const auto* row = model.row(QString::fromStdString(photos.bucketID));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->error, std::nullopt);
    ASSERT_TRUE(row->audit);
    EXPECT_EQ(row->audit->abandonedCount, 2);
    EXPECT_EQ(row->audit->abandonedBytes, 5'000'001); // one size read, one unknown
    EXPECT_FALSE(row->audit->candidates(CleanupGroup::unfinished).contains(sending));
    EXPECT_EQ(row->audit->candidates(CleanupGroup::unfinished).size(), 2u);
}

TEST(StorageModel, AGoneBucketAFailedAndAStoppedRescanEachKeepTheLastAudit)
{
    StorageWorld world;
    auto photos = world.bucket("photos");
    world.emulator.putFile(photos.bucketID, "a", "1");
    StorageModel model(world.log);
    QStringList gone;
    model.setOnBucketGone([&](const QString& id) { gone.append(id); });
    model.update({photos}, world.session);
    ASSERT_TRUE(scanNow(model, photos));
    const QString id = QString::fromStdString(photos.bucketID);
    // The first successful scan sets scannedAt; the failed rescans below must leave it unchanged.
    const auto firstScan = model.row(id)->scannedAt;
    ASSERT_TRUE(firstScan);

    // Five 500 refusals make the rescan fail. The old audit and scannedAt stay, the error carries
    // the server's message, and the bucket is not reported gone.
    world.emulator.injectFault("b2_list_file_versions", fault(500, "internal_error", "server broke"), 5);
    ASSERT_TRUE(scanNow(model, photos));
    EXPECT_TRUE(model.row(id)->audit);
    EXPECT_EQ(model.row(id)->scannedAt, firstScan);
    EXPECT_TRUE(model.row(id)->error && model.row(id)->error->contains("server broke"))
        << model.row(id)->error.value_or("").toStdString();
    EXPECT_TRUE(gone.isEmpty());

    // Drops any of the five refusals the rescan did not use, so the next listing meets
    // bad_bucket_id.
    world.emulator.clearFaults();
    // bad_bucket_id turns into a fixed error text and calls the bucket-gone callback once.
    world.emulator.injectFault("b2_list_file_versions", fault(400, "bad_bucket_id", "no such bucket"));
    ASSERT_TRUE(scanNow(model, photos));
    EXPECT_EQ(model.row(id)->error, "This bucket no longer exists");
    EXPECT_EQ(gone, QStringList{id});

    // A whole-account scan stopped while this bucket's listing is held: the audit stays, no error shows.
    world.emulator.injectFault("b2_list_file_versions", fault(0, "", "", 2000));
    model.scanAll();
    ASSERT_TRUE(model.row(id)->isScanning);
    EXPECT_EQ(model.row(id)->error, std::nullopt);
    model.stopScanAll();
    EXPECT_FALSE(model.row(id)->isScanning);
    EXPECT_FALSE(model.isScanningAll());
    EXPECT_TRUE(model.row(id)->audit);
    EXPECT_EQ(model.row(id)->error, std::nullopt);
    // The single-bucket scans above write no "Scanned " line; the one found comes from the stopped
    // whole-account scan.
    EXPECT_EQ(world.entries(QStringLiteral("Scanned ")).size(), 1u);
    EXPECT_TRUE(world.entries(QStringLiteral("Scanned ")).at(0).message.startsWith("Scanned 1 bucket in "));
}

TEST(StorageModel, ScanAllKeepsAtMostFourBucketsScanningAndRowsFollowTheBucketList)
{
    StorageWorld world;
    std::vector<nuvelo::B2Bucket> buckets;
    for (int i = 0; i < 6; ++i)
        buckets.push_back(world.bucket("bucket-" + std::to_string(i)));
    StorageModel model(world.log);
    model.update(buckets, world.session);

    int mostAtOnce = 0;
    // Counts the rows that are scanning on each change, keeping the highest count seen.
    QObject::connect(&model, &StorageModel::rowsChanged, [&] {
        int scanning = 0;
        for (const auto& r : model.rows())
            scanning += r.isScanning ? 1 : 0;
        mostAtOnce = std::max(mostAtOnce, scanning);
    });
    // Six listings are each held 100 ms, so more scans are waiting than may run; at most four run
    // at once.
    world.emulator.injectFault("b2_list_file_versions", fault(0, "", "", 100), 6);
    model.scanAll();
    model.scanAll(); // ignored while running
    ASSERT_TRUE(eventuallyTrue([&] { return !model.isScanningAll(); }));
    EXPECT_EQ(mostAtOnce, 4);
    EXPECT_EQ(model.scannedCount(), 6);
    EXPECT_TRUE(world.entries(QStringLiteral("Scanned 6 buckets in ")).size() == 1u);

    // Reordered, one left out, one new: audits follow their buckets.
    auto fresh = world.bucket("fresh-bucket");
    // Rows follow the new list's order. Audits move with their bucket ID, the new bucket has none,
    // and the bucket left out loses its row.
    model.update({buckets[2], fresh, buckets[0]}, world.session);
    ASSERT_EQ(model.rows().size(), 3u);
    EXPECT_EQ(model.rows()[0].bucket.bucketName, "bucket-2");
    EXPECT_TRUE(model.rows()[0].audit);
    EXPECT_FALSE(model.rows()[1].audit);
    EXPECT_TRUE(model.rows()[2].audit);

    StorageModel none(world.log);
    // With no buckets the scan ends at once, and it still logs "Scanned 0 buckets in".
    none.scanAll();
    EXPECT_FALSE(none.isScanningAll());
    EXPECT_EQ(world.entries(QStringLiteral("Scanned 0 buckets in ")).size(), 1u);
}

TEST(UnfinishedUploads, ListsAbandonedUploadsButNotTheOnesSentHereAndRecordsTheirSize)
{
    StorageWorld world;
    auto photos = world.bucket("photos");
    const std::string abandoned = world.unfinishedWithParts(photos, "old.iso");
    // Started here with no parts and reported as in flight below, so load must leave it out.
    const std::string sending =
        *world.session->client()->startLargeFile(photos.bucketID, "now.iso", "b2/x-auto", {}).fileID;

    UnfinishedUploadsModel model(world.log);
    model.setHealth(&world.health);
    model.setInFlightFileIDs([&] { return QSet<QString>{QString::fromStdString(sending)}; });
    bool loaded = false;
    model.load(photos, world.session, [&] { loaded = true; });
    ASSERT_TRUE(eventuallyTrue([&] { return loaded; }));
    ASSERT_EQ(model.items().size(), 1u);
    EXPECT_EQ(model.items()[0].file.fileID, abandoned);
    // 5,000,001 bytes in two parts, read through the part listing.
    EXPECT_EQ(model.items()[0].storedBytes, 5'000'001);
    EXPECT_EQ(model.items()[0].partCount, 2);
    EXPECT_TRUE(model.hasLoaded());
    EXPECT_FALSE(model.isLoading());
    const auto warning = world.entries(QStringLiteral("1 abandoned upload in photos"));
    ASSERT_EQ(warning.size(), 1u);
    EXPECT_EQ(warning[0].message, "1 abandoned upload in photos, 5 MB billed");
    // The warning's detail is the abandoned file's ID.
    EXPECT_EQ(warning[0].detail, QString::fromStdString(abandoned));
    EXPECT_EQ(world.health.findings().value(QString::fromStdString(photos.bucketID)).abandonedBytes, 5'000'001);

    // Cancelling the only one empties the list and tells the bucket health.
    bool cancelled = false;
    // Cancelling removes the item, clears the bucket's abandoned count and logs how many parts and
    // bytes were discarded.
    model.cancel(model.items()[0], [&] { cancelled = true; });
    ASSERT_TRUE(eventuallyTrue([&] { return cancelled; }));
    EXPECT_TRUE(model.items().empty());
    EXPECT_EQ(world.health.findings().value(QString::fromStdString(photos.bucketID)).abandonedCount, 0);
    const auto done = world.entries(QStringLiteral("Cancelled the unfinished upload of old.iso"));
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].detail, "Discarded 2 parts, 5 MB. Large file " + QString::fromStdString(abandoned)
                                  + ". The upload can no longer be resumed.");

    // Now only the upload sent here is left.
    loaded = false;
    model.reload([&] { loaded = true; });
    ASSERT_TRUE(eventuallyTrue([&] { return loaded; }));
    EXPECT_TRUE(model.items().empty());
    const auto none = world.entries(QStringLiteral("No abandoned uploads in photos"));
    ASSERT_EQ(none.size(), 1u);
    // Only the in-flight upload remains; it is mentioned in the detail but not counted.
    EXPECT_EQ(none[0].detail, "1 unfinished large file is being uploaded right now and were not counted.");
}

// The window closes while B2 answers a cancel: the cancel belongs to the process, so its line is still written.
TEST(UnfinishedUploads, ACancelGoesOnWhenTheModelIsDestroyed)
{
    StorageWorld world;
    auto photos = world.bucket("photos");
    world.unfinishedWithParts(photos, "old.iso");
    auto model = std::make_unique<UnfinishedUploadsModel>(world.log);
    bool loaded = false;
    model->load(photos, world.session, [&] { loaded = true; });
    ASSERT_TRUE(eventuallyTrue([&] { return loaded; }));
    ASSERT_EQ(model->items().size(), 1u);
    // The cancel is held 300 ms, so the model can be destroyed while the request is still open.
    world.emulator.injectFault("b2_cancel_large_file", emulatorDelay(300));
    const int before = world.emulator.requestCount("b2_cancel_large_file");
    model->cancel(model->items()[0]);
    ASSERT_TRUE(eventuallyTrue([&] { return world.emulator.requestCount("b2_cancel_large_file") > before; }));
    // While the cancel runs, the process-wide ConfirmedWork counts it as a file deletion.
    EXPECT_EQ(ConfirmedWork::shared().running().fileDeletions, 1); // the quit question counts it

    // Destroying the model does not stop the cancel. It finishes, the counter returns to 0,
    // nothing unfinished is left and the log line is still written.
    model.reset();
    ASSERT_TRUE(eventuallyTrue([] { return ConfirmedWork::shared().running().fileDeletions == 0; }));
    int left = 0;
    auto unfinished = world.session->client()->unfinishedLargeFiles(photos.bucketID, std::nullopt);
    while (unfinished.next())
        ++left;
    EXPECT_EQ(left, 0);
    EXPECT_EQ(world.entries(QStringLiteral("Cancelled the unfinished upload of old.iso")).size(), 1u);
}

TEST(UnfinishedUploads, MissingCapabilityGoneBucketAndFailedCancel)
{
    StorageWorld world;
    auto photos = world.bucket("photos");
    const QString id = QString::fromStdString(photos.bucketID);

    UnfinishedUploadsModel model(world.log);
    QStringList gone;
    model.setOnBucketGone([&](const QString& bucketID) { gone.append(bucketID); });
    bool loaded = false;
    // With nothing loaded, reload calls its callback at once, so no wait is needed.
    model.reload([&] { loaded = true; }); // before any load: nothing
    EXPECT_TRUE(loaded);

    // This key lacks listFiles. Load logs that the bucket cannot be checked, sends no listing
    // request and leaves hasLoaded false.
    auto writer = world.emulator.createKey(world.master.accountID, {"listBuckets", "writeFiles"});
    const int requests = world.emulator.requestCount("b2_list_unfinished_large_files");
    model.load(photos, emulatorSession(world.emulator, writer));
    EXPECT_EQ(world.entries(QStringLiteral("Cannot check photos for abandoned uploads")).size(), 1u);
    EXPECT_FALSE(model.hasLoaded());
    EXPECT_EQ(world.emulator.requestCount("b2_list_unfinished_large_files"), requests);

    // The bucket is reported gone and a fixed error text shown, with no "Could not check" line.
    world.emulator.injectFault("b2_list_unfinished_large_files", fault(400, "bad_bucket_id"));
    loaded = false;
    model.load(photos, world.session, [&] { loaded = true; });
    ASSERT_TRUE(eventuallyTrue([&] { return loaded; }));
    EXPECT_EQ(model.error(), "This bucket no longer exists");
    EXPECT_EQ(gone, QStringList{id});
    EXPECT_TRUE(world.entries(QStringLiteral("Could not check")).empty());

    // A large file with no parts: its stored bytes are 0 and the log says no parts are stored yet.
    world.session->client()->startLargeFile(photos.bucketID, "a.iso", "b2/x-auto", {});
    loaded = false;
    model.load(photos, world.session, [&] { loaded = true; });
    ASSERT_TRUE(eventuallyTrue([&] { return loaded; }));
    ASSERT_EQ(model.items().size(), 1u);
    EXPECT_EQ(model.items()[0].storedBytes, 0);
    EXPECT_EQ(world.entries(QStringLiteral("1 abandoned upload in photos")).at(0).message,
              "1 abandoned upload in photos, no parts stored yet");

    world.emulator.injectFault("b2_cancel_large_file", fault(400, "bad_request", "refused"));
    bool ended = false;
    model.cancel(model.items()[0], [&] { ended = true; });
    // isCancelling is set as soon as cancel is called. When the refusal arrives it is cleared, the
    // item stays, the error carries the server's message and the failure is logged.
    EXPECT_TRUE(model.items()[0].isCancelling);
    ASSERT_TRUE(eventuallyTrue([&] { return ended; }));
    ASSERT_EQ(model.items().size(), 1u);
    EXPECT_FALSE(model.items()[0].isCancelling);
    EXPECT_TRUE(model.error() && model.error()->contains("refused"));
    EXPECT_EQ(world.entries(QStringLiteral("Failed to cancel the unfinished upload of a.iso")).size(), 1u);
}

// A size that could not be read is not "no parts": every text that sums the uploads says it is unknown, or only a
// lower bound.
TEST(UnfinishedUploads, SizesThatCouldNotBeReadAreUnknownInTheLineTheWarningAndTheFooter)
{
    // One world serves both cases; each case has its own bucket, key and model, so their counts do
    // not mix.
    StorageWorld world;
    struct Case {
        const char* bucket;
        std::vector<std::string> capabilities; // none: the master key
        int uploads;                           // of 5,000,001 bytes each
        bool firstPartListingFails;
        QString line;
        QString warning;
        QString footer;
    };
    const QString unscanned = QStringLiteral(" Old versions have not been counted - scan this bucket in Storage.");
    // r1 has no writeFiles, so its only upload's size is unknown. r2 uses the master key with two
    // uploads; the first part listing is refused, so the 5 MB read is only a lower bound.
    const std::vector<Case> cases = {
        {"r1-bucket", {"listBuckets", "listFiles", "readFiles"}, 1, false,
         "1 abandoned upload in r1-bucket, size unknown", "1 unfinished upload of unknown size." + unscanned,
         "Size unknown for 1 unfinished upload"},
        {"r2-bucket", {}, 2, true, "2 abandoned uploads in r2-bucket, at least 5 MB billed",
         "2 unfinished uploads holding at least 5 MB." + unscanned, "at least 5 MB stored across 2 unfinished uploads"},
    };
    for (const Case& c : cases) {
        const nuvelo::B2Bucket b = world.bucket(c.bucket);
        const QString id = QString::fromStdString(b.bucketID);
        for (int i = 0; i < c.uploads; ++i)
            world.unfinishedWithParts(b, "big" + std::to_string(i) + ".iso");
        std::shared_ptr<B2Session> session = c.capabilities.empty()
            ? world.session
            : emulatorSession(world.emulator, world.emulator.createKey(world.master.accountID, c.capabilities));
        UnfinishedUploadsModel model(world.log);
        model.setHealth(&world.health);
        if (c.firstPartListingFails)
            world.emulator.injectFault("b2_list_parts", fault(400, "bad_request", "refused"));
        bool loaded = false;
        model.load(b, session, [&] { loaded = true; });
        ASSERT_TRUE(eventuallyTrue([&] { return loaded; })) << c.bucket;
        ASSERT_EQ(model.items().size(), std::size_t(c.uploads)) << c.bucket;
        // Takes the last matching line, which is the latest load's.
        const auto lines = world.entries(QString::number(c.uploads) + QStringLiteral(" abandoned upload"));
        ASSERT_FALSE(lines.empty()) << c.bucket;
        EXPECT_EQ(lines.back().message, c.line) << c.bucket;
        EXPECT_EQ(world.health.summary(id), c.warning) << c.bucket;

        // The sheet rereads sizes on opening; the one that failed fails again.
        const int before = world.emulator.requestCount("b2_list_parts");
        if (c.firstPartListingFails)
            world.emulator.injectFault("b2_list_parts", fault(400, "bad_request", "refused"));
        // The sheet rereads sizes when opened. For r2 the test waits until one part listing per
        // upload was sent and the pool is idle before reading the footer. r1 sends none, having no
        // permission.
        UnfinishedUploadsView sheet(model, session, {});
        if (c.firstPartListingFails) {
            ASSERT_TRUE(eventuallyTrue(
                [&] { return world.emulator.requestCount("b2_list_parts") - before == c.uploads; }))
                << c.bucket;
            blockingPool().waitForDone(10000);
        }
        EXPECT_TRUE(eventuallyTrue([&] { return sheet.footerText() == c.footer; }))
            << c.bucket << ": " << sheet.footerText().toStdString();
    }
}

// The user cancels an upload and opens another bucket before B2 answers: the answer changes the warning of the
// bucket the upload was in, and leaves the open bucket's alone.
TEST(UnfinishedUploads, ACancelsLateAnswerUpdatesTheBucketItWasSentFor)
{
    StorageWorld world;
    const nuvelo::B2Bucket photos = world.bucket("photos");
    const nuvelo::B2Bucket videos = world.bucket("videos");
    world.unfinishedWithParts(photos, "old.iso");
    // clip.mov is left unfinished with no parts, so videos has its own warning.
    world.session->client()->startLargeFile(videos.bucketID, "clip.mov", "b2/x-auto", {});
    const QString photosID = QString::fromStdString(photos.bucketID);
    const QString videosID = QString::fromStdString(videos.bucketID);

    UnfinishedUploadsModel model(world.log);
    model.setHealth(&world.health);
    bool loaded = false;
    model.load(photos, world.session, [&] { loaded = true; });
    ASSERT_TRUE(eventuallyTrue([&] { return loaded; }));
    ASSERT_EQ(model.items().size(), 1u);
    ASSERT_TRUE(world.health.summary(photosID).has_value());

    // Holds the cancel 400 ms, so videos is loaded before photos' answer arrives.
    world.emulator.injectFault("b2_cancel_large_file", emulatorDelay(400));
    const int before = world.emulator.requestCount("b2_cancel_large_file");
    bool cancelled = false;
    model.cancel(model.items()[0], [&] { cancelled = true; });
    ASSERT_TRUE(eventuallyTrue([&] { return world.emulator.requestCount("b2_cancel_large_file") > before; }));
    loaded = false;
    model.load(videos, world.session, [&] { loaded = true; });
    // Waits for both the videos load and the photos cancel.
    ASSERT_TRUE(eventuallyTrue([&] { return loaded && cancelled; }));

    auto unfinishedIn = [&](const nuvelo::B2Bucket& b) {
        int left = 0;
        auto unfinished = world.session->client()->unfinishedLargeFiles(b.bucketID, std::nullopt);
        while (unfinished.next())
            ++left;
        return left;
    };
    EXPECT_EQ(unfinishedIn(photos), 0);
    EXPECT_EQ(unfinishedIn(videos), 1);
    // The late answer clears photos' warning and findings and leaves the warning for videos as its
    // own load set it.
    EXPECT_EQ(world.health.summary(photosID), std::nullopt);
    EXPECT_EQ(world.health.findings().value(photosID).abandonedCount, 0);
    EXPECT_EQ(world.health.findings().value(photosID).abandonedBytes, 0);
    EXPECT_EQ(world.health.summary(videosID),
              "1 unfinished upload with no parts stored. Old versions have not been counted - scan this bucket in "
              "Storage.");
    ASSERT_EQ(model.items().size(), 1u);
    EXPECT_EQ(model.items()[0].file.fileName, "clip.mov");
}

// A size that could not be read at first is read by Recheck Sizes: the bucket's warning then states what B2
// holds, as the sheet does.
TEST(UnfinishedUploads, RecheckSizesUpdatesTheWarningOfTheBucketItWasSentFor)
{
    StorageWorld world;
    const QString unscanned = QStringLiteral(" Old versions have not been counted - scan this bucket in Storage.");
    const nuvelo::B2Bucket photos = world.bucket("photos");
    const nuvelo::B2Bucket videos = world.bucket("videos");
    const QString photosID = QString::fromStdString(photos.bucketID);
    const QString videosID = QString::fromStdString(videos.bucketID);
    world.unfinishedWithParts(photos, "old.iso");
    world.session->client()->startLargeFile(videos.bucketID, "clip.mov", "b2/x-auto", {});

    UnfinishedUploadsModel model(world.log);
    model.setHealth(&world.health);
    // Each load first queues one part-listing refusal, so the loaded upload's size starts unknown.
    auto loadUnreadable = [&](const nuvelo::B2Bucket& b) {
        world.emulator.injectFault("b2_list_parts", fault(400, "bad_request", "refused"));
        bool loaded = false;
        model.load(b, world.session, [&] { loaded = true; });
        return eventuallyTrue([&] { return loaded; });
    };
    ASSERT_TRUE(loadUnreadable(photos));
    ASSERT_EQ(model.items().size(), 1u);
    ASSERT_EQ(world.health.summary(photosID), "1 unfinished upload of unknown size." + unscanned);

    // The sheet's own reading on opening fails too; then Recheck Sizes, with the listing answering.
    const int before = world.emulator.requestCount("b2_list_parts");
    // The sheet's own reading on opening meets this refusal.
    world.emulator.injectFault("b2_list_parts", fault(400, "bad_request", "refused"));
    {
        UnfinishedUploadsView sheet(model, world.session, {});
        ASSERT_TRUE(eventuallyTrue([&] { return world.emulator.requestCount("b2_list_parts") > before; }));
        blockingPool().waitForDone(10000);
        // Delivers the sheet's queued results before its footer and the warning are read.
        QCoreApplication::processEvents();
        ASSERT_EQ(sheet.footerText(), "Size unknown for 1 unfinished upload");
        ASSERT_EQ(world.health.summary(photosID), "1 unfinished upload of unknown size." + unscanned);

        QPushButton* recheck = nullptr;
        // The button is found by its visible text.
        for (QPushButton* button : sheet.findChildren<QPushButton*>()) {
            if (button->text() == "Recheck Sizes")
                recheck = button;
        }
        ASSERT_NE(recheck, nullptr);
        recheck->click();
        EXPECT_TRUE(eventuallyTrue([&] { return sheet.footerText() == "5 MB stored across 1 unfinished upload"; }))
            << sheet.footerText().toStdString();
        EXPECT_EQ(world.health.summary(photosID), "1 unfinished upload holding 5 MB." + unscanned);
        EXPECT_EQ(world.health.findings().value(photosID).abandonedBytes, 5'000'001);
        // After a successful recheck no upload of unknown size is left in the finding.
        EXPECT_EQ(world.health.findings().value(photosID).abandonedUnknownCount, 0);
    }

    // A recheck whose answer lands after the user opened another bucket: the answer counts for the bucket it was
    // read for, and the open bucket's warning is left to its own listing.
    ASSERT_TRUE(loadUnreadable(photos));
    ASSERT_EQ(world.health.summary(photosID), "1 unfinished upload of unknown size." + unscanned);
    model.recheckSizes();
    // The recheck's read is done here, but its answer waits in the event queue until the videos
    // load runs the event loop.
    blockingPool().waitForDone(10000); // read, its answer not yet delivered
    bool videosLoaded = false;
    model.load(videos, world.session, [&] { videosLoaded = true; });
    ASSERT_TRUE(eventuallyTrue([&] { return videosLoaded; }));
    // The late answer is applied to photos, the bucket it was read for, and not to the open videos
    // bucket.
    EXPECT_EQ(world.health.summary(photosID), "1 unfinished upload holding 5 MB." + unscanned);
    EXPECT_EQ(world.health.findings().value(photosID).abandonedBytes, 5'000'001);
    EXPECT_EQ(world.health.summary(videosID), "1 unfinished upload with no parts stored." + unscanned);
    ASSERT_EQ(model.items().size(), 1u);
    EXPECT_EQ(model.items()[0].file.fileName, "clip.mov");
    EXPECT_EQ(model.items()[0].storedBytes, 0);
}

// ---- the version walk every walker shares

TEST(VersionWalk, PagesInB2OrderEachNameNewestOnceStartAndFolderEntriesSkippedHere)
{
    StorageWorld w;
    const nuvelo::B2Bucket b = w.bucket("walked");
    // Listed as: a (two versions), b (a hide marker over an upload), big (an unfinished upload between its two
    // complete versions), c. Pages of two cut the names' versions apart.
    w.emulator.putFile(b.bucketID, "a", "1");
    w.emulator.putFile(b.bucketID, "a", "22");
    w.emulator.putFile(b.bucketID, "b", "1");
    auto client = w.session->client();
    client->hideFile(b.bucketID, "b");
    w.emulator.putFile(b.bucketID, "big", "1");
    w.emulator.putFile(b.bucketID, "big", "22");
    client->startLargeFile(b.bucketID, "big", "b2/x-auto", {});
    w.emulator.putFile(b.bucketID, "c", "1");

    // Pages of two entries each.
    VersionWalk walk(*client, b.bucketID, std::nullopt, 2);
    // The look sees the same versions as they are decoded, on the listing's thread.
    std::vector<std::string> looked;
    // The look receives the versions the walk passes on; the start entry never reaches it.
    walk.setLook([&](const nuvelo::B2FileVersion& v) { looked.push_back(v.fileName); });
    std::vector<std::pair<std::string, bool>> seen;
    std::vector<int> pageSizes;
    const int listsBefore = w.emulator.requestCount("b2_list_file_versions");
    // The callback receives each version and whether it is the first, meaning newest, of its name,
    // including b's hide marker.
    while (walk.nextPage({}, [&](nuvelo::B2FileVersion& v, bool newest) { seen.emplace_back(v.fileName, newest); }))
        pageSizes.push_back(int(walk.page().size()));
    const std::vector<std::pair<std::string, bool>> expected = {{"a", true},    {"a", false},   {"b", true},
                                                                {"b", false},   {"big", true},  {"big", false},
                                                                {"c", true}};
    // Seven versions reach the callback; big's start entry is counted as skipped.
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(looked, (std::vector<std::string>{"a", "a", "b", "b", "big", "big", "c"}));
    EXPECT_EQ(walk.unfinishedSkipped(), 1);
    EXPECT_EQ(walk.versionsWalked(), 7);
    // page() includes the skipped start entry, so eight entries fill four pages of two.
    EXPECT_EQ(pageSizes, (std::vector<int>{2, 2, 2, 2}));
    EXPECT_EQ(walk.pagesWalked(), 4);
    EXPECT_EQ(w.emulator.requestCount("b2_list_file_versions") - listsBefore, 4);
    EXPECT_FALSE(walk.nextPage({}, [](nuvelo::B2FileVersion&, bool) {}));
}

TEST(VersionWalk, AStopEndsTheWalkWithACancellationAndAFailedPageWithItsError)
{
    StorageWorld w;
    const nuvelo::B2Bucket b = w.bucket("stopped");
    for (const char* name : {"a", "b", "c", "d"})
        w.emulator.putFile(b.bucketID, name, "x");
    std::stop_source stop;
    // Pages of one entry, so a stop lands between pages.
    VersionWalk walk(*w.session->client(), b.bucketID, std::nullopt, 1);
    EXPECT_TRUE(walk.nextPage(stop.get_token(), [](nuvelo::B2FileVersion&, bool) {}));
    stop.request_stop();
    try {
        // After the stop the next page throws an error that isCancellation recognises.
        walk.nextPage(stop.get_token(), [](nuvelo::B2FileVersion&, bool) {});
        FAIL() << "walked on after the stop";
    } catch (const std::exception& error) {
        EXPECT_TRUE(nuvelo::isCancellation(error));
    }

    // The stopped walk's page ahead may still reach the emulator (a dropped stream never waits for it) and take
    // one refusal: two are queued.
    w.emulator.injectFault("b2_list_file_versions", fault(400, "bad_request", "refused"));
    w.emulator.injectFault("b2_list_file_versions", fault(400, "bad_request", "refused"));
    VersionWalk refused(*w.session->client(), b.bucketID);
    try {
        refused.nextPage({}, [](nuvelo::B2FileVersion&, bool) {});
        FAIL() << "a refused page was walked";
    } catch (const nuvelo::B2Error& error) {
        // A refused page surfaces as a B2Error carrying the API's code.
        EXPECT_EQ(error.apiError()->code, "bad_request");
    }
}

TEST(DurationText, SecondsWithOneDecimalRoundedHalfToEven)
{
    // secondsText rounds halves to even: 2,250 ms is 2.25 s and becomes 2.2, while 2,350 ms
    // becomes 2.4.
    const std::vector<std::pair<std::int64_t, QString>> cases = {
        {0, "0.0 sec"}, {49, "0.0 sec"}, {2349, "2.3 sec"}, {2250, "2.2 sec"}, {2350, "2.4 sec"}, {61'000, "61.0 sec"},
    };
    for (const auto& [ms, text] : cases)
        EXPECT_EQ(secondsText(ms), text) << ms;
}
