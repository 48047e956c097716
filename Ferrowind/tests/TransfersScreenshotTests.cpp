/*
 * GUI tests that run the transfer queue against the B2 emulator inside real main windows. The
 * helpers are shared by both tests. runUntil waits on transfersRunUntil with a 20-second default.
 * delay builds an emulator fault that holds a call and can carry a status and code. writeFile
 * creates a local file of a given size, either sparse or filled with a letter pattern. The first
 * test stages transfers in several states and saves screenshots. The second checks that one queue
 * reports an upload's end to each window sharing it, and that retrying from a window runs the
 * upload again.
 */
#include "support/ShellTestSupport.h"
#include "support/TransfersTestSupport.h"

#include "DownloadDestination.h"
#include "ResumeStore.h"
#include "TransferQueue.h"
#include "TransfersView.h"

#include "Nuvelo/core/B2Client.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTreeView>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

bool runUntil(const std::function<bool()>& done, int timeout = 20000)
{
    return transfersRunUntil(done, timeout);
}

b2emu::Emulator::Fault delay(int ms, int status = 0, const std::string& code = {})
{
    // Status and code default to 0 and empty. The tests pass 400 with "bad_request" where a call
    // is to be refused after the wait.
    b2emu::Emulator::Fault f;
    f.status = status;
    f.code = code;
    f.delayMs = ms;
    return f;
}

QString writeFile(const QString& path, qint64 size, bool sparse = false)
{
    // Creates missing parent folders first, so nested paths such as "Shoot/IMG_4001.jpg" can be
    // written directly.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void, and this one returns the path.
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    if (sparse) {
        // A sparse file gets its size without any bytes being written, which keeps the
        // 4,000,000,000-byte checksum case cheap.
        EXPECT_TRUE(file.resize(size));
    } else {
        std::string bytes(size_t(size), 'x');
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = char('a' + (i * 13 + i / 4096) % 26);
        file.write(bytes.data(), qint64(bytes.size()));
    }
    return path;
}

} // namespace

// The transfers panel in the main window on the emulator, in the states a person meets. Runs only with
// FERROWIND_SHOTS set to a folder, where it saves the pictures for a look by eye.
TEST(TransfersScreens, PanelInEachState)
{
    // Without a folder to save into, the test is skipped rather than failed.
    const QString shots = qEnvironmentVariable("FERROWIND_SHOTS");
    if (shots.isEmpty())
        GTEST_SKIP() << "FERROWIND_SHOTS is not set";
    QDir().mkpath(shots);

    b2emu::Options small;
    small.recommendedPartSize = 5'000'000; // large uploads with several parts, without gigabytes of test data
    ShellWorld world(small);
    const auto account = world.emulator.createAccount();
    const std::string bucketID = world.emulator.createBucket(account.accountID, "photos");
    world.keychain->saveAccountName(QStringLiteral("Studio"), QString::fromStdString(account.accountID));
    world.store(account, QStringLiteral("Studio master"));
    world.settings->setValue("lastKeyID", QString::fromStdString(account.keyID));
    world.context->setShowingTransfers(true);

    ResumeStore store(world.dir.filePath(QStringLiteral("resume.sqlite")));
    TransferQueue queue(*world.settings, *world.log, 2, 5'000'001);
    QDateTime clock = QDateTime::fromMSecsSinceEpoch(1'765'000'000'000, Qt::UTC);
    // The lambda captures clock by reference, so moving clock forward later changes the time the
    // queue sees without any real waiting.
    queue.setClock([&] { return clock; });
    DownloadDestination destination(*world.settings);
    AppServices services = world.appServices();
    services.queue = &queue;
    services.destination = &destination;
    services.resumeStore = &store;

    MainWindow window(services);
    window.resize(1300, 800);
    RootView& root = *window.rootView();
    ASSERT_TRUE(waitForSwitch(root, [&] { window.show(); }));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The short wait lets queued events run, so the grab shows the latest state.
    auto save = [&](const QString& name) {
        QTest::qWait(50);
        EXPECT_TRUE(window.grab().save(QDir(shots).filePath(name)));
    };
    save(QStringLiteral("transfers-empty.png"));

    auto session = root.store().session();
    ASSERT_TRUE(session);
    nuvelo::B2Bucket bucket;
    bucket.bucketID = bucketID;
    bucket.bucketName = "photos";
    auto& emu = world.emulator;
    const QString local = world.dir.filePath(QStringLiteral("local"));

    // A verified download.
    const std::string fileID = emu.putFile(bucketID, "reports/q3-summary.pdf", std::string(240'000, 'r'));
    const QString downloads = world.dir.filePath(QStringLiteral("Downloads"));
    QDir().mkpath(downloads);
    auto download = queue.download(bucket, QStringLiteral("reports/q3-summary.pdf"), QString::fromStdString(fileID),
                                   240'000, downloads, session);
    ASSERT_TRUE(runUntil([&] { return !download->isActive(); }));

    // A large upload whose second part is refused after the first is stored.
    emu.injectFault("b2_upload_part", delay(0), 1);
    emu.injectFault("b2_upload_part", delay(400, 400, "bad_request"), 2);
    world.settings->setValue(QStringLiteral("recordWholeFileChecksum"), true);
    // At 11,000,000 bytes the file is larger than the 5,000,000-byte recommended part size set for
    // this emulator.
    auto failed = queue.upload(writeFile(local + "/render-final.mov", 11'000'000), bucket, QString(), session);
    ASSERT_TRUE(runUntil([&] { return !failed->isActive() && queue.running() == 0; }, 60000));

    // A cancelled upload.
    emu.injectFault("b2_upload_file", delay(5000), 1);
    // Counting requests first lets the wait below end only once the delayed upload call has
    // reached the emulator, so the cancel happens while that call is being held.
    int sent = emu.requestCount("b2_upload_file");
    auto cancelled = queue.upload(writeFile(local + "/contract.docx", 80'000), bucket, QString(), session);
    ASSERT_TRUE(runUntil([&] { return emu.requestCount("b2_upload_file") > sent; }));
    queue.cancel(cancelled.get());
    ASSERT_TRUE(runUntil([&] { return queue.running() == 0; }));

    // Checksumming a big file, with its Skip button.
    world.settings->setValue(QStringLiteral("recordWholeFileChecksum"), false);
    // A sparse 4,000,000,000-byte file keeps the checksum step busy long enough to be
    // photographed.
    auto hashing = queue.upload(writeFile(local + "/disk-image.iso", 4'000'000'000, true), bucket, QString(), session);
    ASSERT_TRUE(runUntil([&] { return hashing->isHashing() && hashing->hashedBytes() > 0; }));
    // Twelve seconds on the test clock gives the checksum row an elapsed time before the shot.
    clock = clock.addSecs(12);
    save(QStringLiteral("transfers-checksumming.png"));
    queue.cancel(hashing.get());
    ASSERT_TRUE(runUntil([&] { return queue.running() == 0; }, 30000));
    // Every row has ended by now, so clearing leaves the queue empty, which the next line checks
    // before the rows are rebuilt.
    queue.clearFinished();
    // Keep the rows worth showing: run them again in the same order.
    ASSERT_TRUE(queue.transfers().isEmpty());
    download = queue.download(bucket, QStringLiteral("reports/q3-summary.pdf"), QString::fromStdString(fileID), 240'000,
                              downloads, session);
    ASSERT_TRUE(runUntil([&] { return !download->isActive(); }));
    emu.injectFault("b2_upload_part", delay(0), 1);
    emu.injectFault("b2_upload_part", delay(400, 400, "bad_request"), 2);
    world.settings->setValue(QStringLiteral("recordWholeFileChecksum"), true);
    // Reuses the file written earlier, under the "v2/" prefix.
    failed = queue.upload(local + "/render-final.mov", bucket, QStringLiteral("v2/"), session);
    ASSERT_TRUE(runUntil([&] { return !failed->isActive() && queue.running() == 0; }, 60000));
    emu.injectFault("b2_upload_file", delay(5000), 1);
    sent = emu.requestCount("b2_upload_file");
    cancelled = queue.upload(local + "/contract.docx", bucket, QString(), session);
    ASSERT_TRUE(runUntil([&] { return emu.requestCount("b2_upload_file") > sent; }));
    queue.cancel(cancelled.get());
    ASSERT_TRUE(runUntil([&] { return queue.running() == 0; }));

    // A large upload in parts: four go through, the next four wait long at B2.
    emu.clearFaults();
    // Four parts pass at once and the next four are held for 25 s, which leaves the upload paused
    // partway through.
    emu.injectFault("b2_upload_part", delay(0), 4);
    emu.injectFault("b2_upload_part", delay(25000), 4);
    auto large = queue.upload(writeFile(local + "/footage-raw.mxf", 60'000'000), bucket, QString(), session);
    // partsCompleted is empty until parts are known, so value_or(0) keeps the wait false until
    // then.
    ASSERT_TRUE(runUntil([&] { return large->partsCompleted().value_or(0) >= 4; }));

    // A folder run on its third of ten files.
    for (int i = 1; i <= 10; ++i)
        writeFile(local + QStringLiteral("/Shoot/IMG_%1.jpg").arg(4000 + i), 300'000 + i * 1000);
    // Two uploads pass and the third is held, which keeps the run on file 3 of 10 for the shot.
    emu.injectFault("b2_upload_file", delay(0), 2);
    emu.injectFault("b2_upload_file", delay(25000), 1);
    auto run = queue.upload(local + "/Shoot", bucket, QStringLiteral("2025/"), session);
    ASSERT_TRUE(runUntil([&] { return run->filesCompleted() == 2 && run->activeChild(); }));
    // Ten minutes on the test clock before the final shot.
    clock = clock.addSecs(600);
    QTest::qWait(100);
    window.rootView()->transfersPanel()->update();
    save(QStringLiteral("transfers-states.png"));

    EXPECT_EQ(download->checksumLabel(), QStringLiteral("checksum verified"));
    EXPECT_EQ(TransfersView::failedPartsText(*failed), QStringLiteral("1 part already uploaded"));
    EXPECT_EQ(cancelled->state().value, Transfer::State::cancelled);
    EXPECT_EQ(run->folderProgressText(), QStringLiteral("3 of 10 files"));
    // Cancelling the run and the large upload, which are still held by the 25-second delays, lets
    // the test end without waiting those delays out.
    queue.cancel(large.get());
    queue.cancel(run.get());
    ASSERT_TRUE(runUntil([&] { return queue.running() == 0; }, 30000));
}

// One queue serves every window: each hears an upload end, with the bucket it went to.
TEST(TransfersWindows, EveryWindowHearsAnUploadEnd)
{
    ShellWorld world;
    const auto account = world.emulator.createAccount();
    const std::string bucketID = world.emulator.createBucket(account.accountID, "shared");
    world.store(account, QStringLiteral("Master"));
    world.settings->setValue("lastKeyID", QString::fromStdString(account.keyID));
    ResumeStore store(world.dir.filePath(QStringLiteral("resume.sqlite")));
    TransferQueue queue(*world.settings, *world.log);
    AppServices services = world.appServices();
    services.queue = &queue;
    services.resumeStore = &store;
    MainWindow first(services);
    MainWindow second(services);
    ASSERT_TRUE(waitForSwitch(*first.rootView(), [&] { first.show(); }));
    ASSERT_TRUE(waitForSwitch(*second.rootView(), [&] { second.show(); }));
    // Building the windows from these services left the queue holding this same resume store.
    EXPECT_EQ(queue.resumeStore(), &store);
    // The first window shows the bucket, still empty.
    first.rootView()->openBucket(QString::fromStdString(bucketID));
    BrowserModel& browser = first.rootView()->browser();
    ASSERT_TRUE(runUntil([&] { return browser.bucket() && !browser.isLoading(); }));
    EXPECT_TRUE(browser.entries().isEmpty());
    QSignalSpy heardFirst(first.rootView(), &RootView::uploadEnded);
    QSignalSpy heardSecond(second.rootView(), &RootView::uploadEnded);

    nuvelo::B2Bucket bucket;
    bucket.bucketID = bucketID;
    bucket.bucketName = "shared";
    const QString path = writeFile(world.dir.filePath(QStringLiteral("a.txt")), 10);
    // The upload starts with the first window's session.
    auto t = queue.upload(path, bucket, QString(), first.rootView()->store().session());
    ASSERT_TRUE(runUntil([&] { return !t->isActive(); }));
    ASSERT_EQ(heardFirst.count(), 1);
    ASSERT_EQ(heardSecond.count(), 1);
    // The signal's first argument is true and its second is the bucket ID, as heard by the window
    // that did not start the upload.
    EXPECT_TRUE(heardSecond.first().at(0).toBool());
    EXPECT_EQ(heardSecond.first().at(1).toString(), QString::fromStdString(bucketID));
    // The window showing that bucket lists it again, without its cached listing.
    ASSERT_TRUE(runUntil([&] { return !browser.entries().isEmpty() && !browser.isLoading(); }));
    EXPECT_EQ(browser.entries().front().fileName, "a.txt");

    // The retry action of a window runs a failed upload again with that window's session.
    t->setState(Transfer::State::failure(QStringLiteral("x")));
    second.rootView()->retryTransfer(t.get());
    ASSERT_TRUE(runUntil([&] { return t->state().value == Transfer::State::finished; }));
    // The retried upload's end also reaches the first window, so it now has two announcements.
    EXPECT_EQ(heardFirst.count(), 2);
}
