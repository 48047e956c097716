/*
 * Drives the real MainWindow through its jobs pane, on an emulator with two stored accounts and a
 * migration or replication set up between them by ReplicationRunner. Tests click Check, Finish,
 * Fix These Files, Stop and Remove Job, and wait for asynchronous work with eventuallyTrue. They
 * then check the pane's texts, the table's state column, bucket replication configurations, stored
 * jobs and reports, file version counts and the log. The metadata-limit test drives
 * ReplicationProgress and ReplicationPreflight directly. shot saves screenshots only when an
 * environment variable names a folder.
 */
#include "support/ShellTestSupport.h"

#include "ConfirmedWork.h"
#include "ConnectionScreens.h"
#include "DetailRouter.h"
#include "MainWindow.h"
#include "ReplicationJobDetailView.h"
#include "ReplicationJobsView.h"
#include "ReplicationRunner.h"
#include "RootView.h"
#include "Sidebar.h"
#include "ReplicationCopy.h"
#include "ReplicationPreflight.h"
#include "ReplicationProgress.h"
#include "StrandedFilesSheet.h"
#include "StrandedRunStore.h"

#include "support/EmulatorSession.h"
#include "support/ReplicationJobsTestSupport.h"

#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTableView>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using nuvelo::B2Capability;

// Converts emulator ids and names to QString for settings and plans.
QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

// Two accounts on the emulator with their keys stored, a migration set up between them, and the main window
// connected to the source account.
struct JobsWorld {
    // Emulator, settings, log and key store the window is built from.
    ShellWorld world;
    b2emu::Credentials source;
    b2emu::Credentials destination;
    std::string sourceBucket;
    std::string destinationBucket;
    QString jobID;
    std::unique_ptr<MainWindow> window;

    // Each account gets a key with every capability. The source holds "photos" and "website" and
    // the destination holds "photos-archive". Both keys are stored under a label, and lastKeyID
    // makes the window open on the source account.
    JobsWorld()
    {
        auto& emu = world.emulator;
        const auto sourceAccount = emu.createAccount();
        const auto destinationAccount = emu.createAccount();
        source = emu.createKey(sourceAccount.accountID, allCapabilityNames());
        destination = emu.createKey(destinationAccount.accountID, allCapabilityNames());
        sourceBucket = emu.createBucket(source.accountID, "photos");
        emu.createBucket(source.accountID, "website");
        destinationBucket = emu.createBucket(destination.accountID, "photos-archive");
        world.store(source, QStringLiteral("Studio"));
        world.store(destination, QStringLiteral("Archive"));
        world.settings->setValue("lastKeyID", q(source.keyID));
    }

    void setUpMigration() { setUp(ReplicationIntent::migrate); }

    // Runs the runner to its end without copying existing files and keeps the job's id for later
    // lookups. A fatal failure here returns from setUp only, not from the calling test.
    void setUp(ReplicationIntent intent)
    {
        ReplicationRunner runner(*world.settings, world.log.get());
        ReplicationPlan plan;
        plan.intent = intent;
        plan.sourceAccountID = q(source.accountID);
        plan.sourceBucketID = q(sourceBucket);
        plan.sourceBucketName = QStringLiteral("photos");
        plan.destinationAccountID = q(destination.accountID);
        plan.destination = ReplicationDestination::existing(q(destinationBucket), QStringLiteral("photos-archive"));
        plan.includeExistingFiles = false;
        bool finished = false;
        runner.run(plan, emulatorSession(world.emulator, source), emulatorSession(world.emulator, destination),
                   [&](std::exception_ptr error) {
                       EXPECT_FALSE(error);
                       finished = true;
                   });
        ASSERT_TRUE(eventuallyTrue([&] { return finished; }));
        ASSERT_TRUE(runner.job());
        jobID = runner.job()->id();
    }

    // Opens the window on the Migrations (or Replications) section.
    ReplicationJobsView* openMigrations(SidebarItem::Kind section = SidebarItem::Kind::migrations)
    {
        // The window is shown inside waitForSwitch, and the section is then selected. The detail's
        // current page must be the jobs pane; a null return makes the EXPECT fail and callers
        // ASSERT on it.
        window = std::make_unique<MainWindow>(world.appServices());
        window->resize(1300, 860);
        RootView& root = *window->rootView();
        EXPECT_TRUE(waitForSwitch(root, [&] { window->show(); }));
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        root.setSelection(SidebarItem::section(section));
        auto* pane = qobject_cast<ReplicationJobsView*>(root.detail()->currentPage());
        EXPECT_TRUE(pane);
        return pane;
    }

    void shot(QWidget* widget, const QString& name)
    {
        // With the variable unset nothing is saved, so screenshots never affect a test's result.
        const QString shots = qEnvironmentVariable("FERROWIND_SHOTS");
        if (shots.isEmpty())
            return;
        QDir().mkpath(shots);
        // Lets pending paint events run so the grab shows the current state.
        QTest::qWait(0);
        EXPECT_TRUE(widget->grab().save(QDir(shots).filePath(name)));
    }
};

bool walkEnded(ReplicationJobsView* pane)
{
    // No selection counts as not ended. Otherwise the walk must have stopped and produced a
    // report, so a walk never started does not pass.
    const auto entry = pane->selectedEntry();
    if (!entry)
        return false;
    ReplicationWalk* walk = pane->actions().progress(*entry);
    return !walk->isRunning() && walk->report().has_value();
}

// The selected job counted with its Check button, to the end of the count.
void countSelected(ReplicationJobsView* pane)
{
    // The detail is built asynchronously, so its Check button is clicked only once it exists.
    ASSERT_TRUE(eventuallyTrue([&] { return pane->detail() != nullptr; }));
    QTest::mouseClick(pane->detail()->checkButton(), Qt::LeftButton);
    ASSERT_TRUE(eventuallyTrue([&] { return walkEnded(pane); }));
}

// How many versions of this name the bucket holds.
int versionsNamed(nuvelo::B2Client& client, const std::string& bucketID, const std::string& name)
{
    // Counts versions of one name among up to 100 listed. A repair copies a failed file to a new
    // version of the same name, so the count goes from 1 to 2.
    int count = 0;
    for (const auto& v : client.listFileVersions(bucketID, std::nullopt, std::nullopt, 100).files)
        count += v.fileName == name ? 1 : 0;
    return count;
}

QString stateOf(ReplicationJobsView* pane, int row)
{
    // Text the jobs table shows in its state column for the given row.
    return pane->table()->model()->index(row, ReplicationJobsTableModel::state).data().toString();
}

TEST(ReplicationJobScreens, AMigrationIsCountedAndFinished)
{
    JobsWorld w;
    w.setUpMigration();
    // A file whose replication has completed, so the count finds everything arrived.
    const std::string fileID = w.world.emulator.putFile(w.sourceBucket, "a.txt", "hello");
    w.world.emulator.setReplicationStatus(fileID, "completed");

    ReplicationJobsView* pane = w.openMigrations();
    ASSERT_TRUE(pane);
    ASSERT_TRUE(eventuallyTrue([&] { return pane->rows().size() == 1u; }));
    EXPECT_EQ(pane->selectedID(), w.jobID);

    ASSERT_NO_FATAL_FAILURE(countSelected(pane));
    // Lets the pane take in the finished walk before the table state is read.
    QCoreApplication::processEvents();
    const auto report = pane->actions().progress(*pane->selectedEntry())->report();
    EXPECT_EQ(report->currentCompleted, 1);
    EXPECT_EQ(report->pending, 0);
    EXPECT_EQ(stateOf(pane, 0), "Ready to finish");
    ASSERT_TRUE(eventuallyTrue([&] { return pane->detail()->finishButton() && pane->detail()->finishButton()->isEnabled(); }));
    w.shot(w.window.get(), QStringLiteral("jobs-migration-counted.png"));

    QTest::mouseClick(pane->detail()->finishButton(), Qt::LeftButton);
    ASSERT_TRUE(eventuallyTrue([&] { return pane->detail()->confirmation() != nullptr; }));
    QMessageBox* box = pane->detail()->confirmation();
    EXPECT_EQ(box->text(), QStringLiteral("Finish the migration of \u201Cphotos\u201D?"));
    w.shot(box, QStringLiteral("jobs-finish-confirmation.png"));
    QTest::keyClick(box, Qt::Key_Return); // Return is Finish Migration

    // After confirming, the job must be gone from the pane, the source bucket's configuration, the
    // stored jobs and the stored reports, with the empty state shown.
    ASSERT_TRUE(eventuallyTrue([&] { return pane->rows().empty() && !pane->actions().isWorking(); }));
    EXPECT_FALSE(pane->actions().actionError());
    EXPECT_EQ(pane->shownContent(), pane->emptyState());
    EXPECT_FALSE(ReplicationRunner::freshBucket(*emulatorClient(w.world.emulator, w.source), w.sourceBucket).configuration);
    EXPECT_TRUE(ReplicationJob::loadStored(*w.world.settings).isEmpty());
    EXPECT_TRUE(ReplicationProgressReport::loadStored(*w.world.settings).isEmpty());
    w.shot(w.window.get(), QStringLiteral("jobs-empty.png"));
}

// At launch the window walks an unfinished migration again with a key of its source account from the key store,
// also when the window itself is connected to another account, and saves what it counted.
TEST(ReplicationJobScreens, TheWindowRechecksAnUnfinishedMigrationWithTheSourceAccountsKey)
{
    JobsWorld w;
    w.setUpMigration();
    const std::string fileID = w.world.emulator.putFile(w.sourceBucket, "a.txt", "hello");
    w.world.emulator.setReplicationStatus(fileID, "completed");
    ReplicationProgressReport stillPending;
    stillPending.pending = 1;
    // A stored report with something pending marks the migration unfinished.
    ReplicationProgressReport::writeStored(*w.world.settings, {{w.jobID, stillPending}});
    // The window now opens on the destination account, so the recheck has to find a source key in
    // the key store.
    w.world.settings->setValue("lastKeyID", q(w.destination.keyID));
    const int listingsBefore = w.world.emulator.requestCount("b2_list_file_versions");

    w.openMigrations();
    ASSERT_TRUE(eventuallyTrue([&] {
        const auto saved = ReplicationProgress::storedReport(*w.world.settings, w.jobID);
        return saved && saved->checkedAt.has_value();
    }));
    const auto saved = *ReplicationProgress::storedReport(*w.world.settings, w.jobID);
    EXPECT_EQ(saved.pending, 0);
    EXPECT_EQ(saved.completed, 1);
    EXPECT_FALSE(saved.wasStopped);
    // More file-version listings than before show that a new walk ran rather than the old report
    // being reused.
    EXPECT_GT(w.world.emulator.requestCount("b2_list_file_versions"), listingsBefore);
}

// B2 measures the replication metadata limit on the name and file info as it encodes them in headers, where
// letters, digits and -._~!$'()*;=:@/ stay literal: one version at exactly 2,048 bytes replicates, one a byte over
// fails, and the walk and the scan say the same.
TEST(ReplicationJobScreens, TheMetadataLimitIsMeasuredAsBackblazeEncodesHeaders)
{
    JobsWorld w;
    w.setUpMigration();
    auto& emu = w.world.emulator;
    QString literal;
    // 203 repetitions of a ten-character run of literal characters give 2,030 bytes, plus nine
    // letters for 2,039. "over.txt" has the same eight-character name, and one more value byte
    // gives it 2,049.
    for (int i = 0; i < 203; ++i)
        literal += QStringLiteral("!$'()*;=:@");
    // "fits.txt" (8) + "k" (1) + 2,039 = 2,048.
    const std::string value = (literal + QStringLiteral("abcdefghi")).toStdString();
    emu.putFile(w.sourceBucket, "fits.txt", "x", {{"k", value}});
    emu.putFile(w.sourceBucket, "over.txt", "x", {{"k", value + "j"}});
    EXPECT_EQ(metadataByteCount("fits.txt", {{"k", value}}), 2048);
    // Lets the emulator settle each file's replication status against the limit before anything
    // counts.
    emu.runReplication();

    const auto session = emulatorSession(emu, w.source);
    ReplicationProgress progress(*w.world.settings, w.world.log.get());
    bool walked = false;
    progress.walk(q(w.sourceBucket), session, {}, std::nullopt, [&] { walked = true; });
    ASSERT_TRUE(eventuallyTrue([&] { return walked; }));
    ASSERT_TRUE(progress.report());
    EXPECT_EQ(progress.report()->completed, 1);
    ASSERT_EQ(progress.report()->failedFiles.size(), 1);
    EXPECT_EQ(progress.report()->failedFiles[0].name, "over.txt");
    // The walk counts the fitting file as completed and the other as failed, with the 2,049 bytes
    // it measured.
    EXPECT_EQ(progress.report()->failedFiles[0].metadataBytes, 2049);

    ReplicationPreflight scan(w.world.log.get());
    nuvelo::B2Bucket bucket;
    bucket.bucketID = w.sourceBucket;
    bucket.bucketName = "photos";
    scan.start(bucket, session, {});
    ASSERT_TRUE(eventuallyTrue([&] { return !scan.isRunning(); }));
    ASSERT_TRUE(scan.report());
    // The preflight scan must flag the same single version as oversized.
    EXPECT_EQ(scan.report()->oversizedMetadataCount, 1);
    EXPECT_EQ(scan.report()->fileCount, 1);
}

TEST(ReplicationJobScreens, FailuresShowTheirCountsAndLikelyCause)
{
    JobsWorld w;
    w.setUpMigration();
    for (const char* name : {"raw/one.cr3", "raw/two.cr3", "raw/three.cr3"})
        w.world.emulator.setReplicationStatus(w.world.emulator.putFile(w.sourceBucket, name, "x"), "failed");

    ReplicationJobsView* pane = w.openMigrations();
    ASSERT_TRUE(pane);
    ASSERT_NO_FATAL_FAILURE(countSelected(pane));
    QCoreApplication::processEvents();
    // Two passes let the pane apply the finished walk and then redraw its detail.
    QCoreApplication::processEvents();
    // Failures do not stop a migration from being finished; the state says so rather than counting them.
    EXPECT_EQ(stateOf(pane, 0), "Ready to finish");
    const QStringList texts = pane->detail()->shownTexts();
    EXPECT_TRUE(texts.contains("3 file versions in scope, 3 of them failed.")) << texts.join('|').toStdString();
    EXPECT_TRUE(texts.contains("Backblaze does not say why files fail."));
    EXPECT_FALSE(std::any_of(texts.begin(), texts.end(), [](const QString& t) { return t.startsWith("Everything has arrived"); }));
    w.shot(w.window.get(), QStringLiteral("jobs-failures.png"));

    // "Fix These Files…" opens the repair sheet on the failed files.
    auto* fix = pane->detail()->findChild<QPushButton*>("fixFiles");
    ASSERT_TRUE(fix);
    EXPECT_TRUE(fix->isEnabled());
    QTest::mouseClick(fix, Qt::LeftButton);
    ASSERT_TRUE(qobject_cast<StrandedFilesSheet*>(pane->detail()->repairSheet()));
    pane->detail()->repairSheet()->close();
    ASSERT_TRUE(eventuallyTrue([&] { return !pane->detail()->repairSheet(); }));

    // The repair area follows the runner, which outlives the sheet; once it has made new versions the counts are
    // taken again by themselves, once.
    RootView& root = *w.window->rootView();
    const auto entry = *pane->selectedEntry();
    ReplicationWalk* walk = pane->actions().progress(entry);
    // The first count's time, so a later count can be told apart from it.
    const QDateTime firstCount = *walk->report()->checkedAt;
    StrandedFilesRunner& runner = root.strandedRuns().runner(w.jobID);
    // The repair goes through the shared runner for this job id, with the walk's failed files and
    // the part of the job id before the first slash.
    runner.start(walk->report()->failedFiles, false, w.jobID.section('/', 0, 0), root.store().session());
    ASSERT_TRUE(eventuallyTrue([&] { return runner.phase().kind == StrandedFilesRunner::Phase::Kind::finished; }));
    // The new count is awaited without any click, which shows the recount follows the repair on
    // its own.
    ASSERT_TRUE(eventuallyTrue([&] { return walk->report() && walk->report()->checkedAt != firstCount && !walk->isRunning(); }));
    ASSERT_TRUE(eventuallyTrue([&] { return pane->detail()->findChild<QPushButton*>("recheck") != nullptr; }));
    EXPECT_EQ(runner.replacedCount(), 3);
    EXPECT_TRUE(pane->detail()->recounted().contains(w.jobID));
    // After the repair the Fix These Files button is gone and a note about the three new versions
    // is shown instead.
    EXPECT_FALSE(pane->detail()->findChild<QPushButton*>("fixFiles"));
    EXPECT_TRUE(pane->detail()->shownTexts().contains(ReplicationCopy::newVersionsNote(3)));
    w.shot(w.window.get(), QStringLiteral("jobs-repaired.png"));
}

// A repair under way moves its counter on in place: the Stop button the person focused stays, and so does the place
// they scrolled to.
TEST(ReplicationJobScreens, ARepairUnderWayKeepsTheScrollPositionAndFocus)
{
    JobsWorld w;
    w.setUpMigration();
    for (int i = 0; i < 4; ++i)
        w.world.emulator.setReplicationStatus(
            w.world.emulator.putFile(w.sourceBucket, "raw/f" + std::to_string(i) + ".cr3", "x"), "failed");
    ReplicationJobsView* pane = w.openMigrations();
    ASSERT_TRUE(pane);
    // A smaller window makes the detail scroll, so a scroll position can be set and checked.
    w.window->resize(1100, 620);
    ASSERT_NO_FATAL_FAILURE(countSelected(pane));
    w.window->activateWindow();
    // The window must be active for setFocus on the Stop button to make it the focus widget.
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.window.get()));

    // Each copy is held back, so the run can be watched file by file.
    w.world.emulator.injectFault("b2_copy_file", emulatorDelay(250), 4);
    RootView& root = *w.window->rootView();
    ReplicationWalk* walk = pane->actions().progress(*pane->selectedEntry());
    StrandedFilesRunner& runner = root.strandedRuns().runner(w.jobID);
    // Four copies, each held 250 ms, keep the run going long enough to see the counter change.
    runner.start(walk->report()->failedFiles, false, w.jobID.section('/', 0, 0), root.store().session());
    QPushButton* stop = nullptr;
    ASSERT_TRUE(eventuallyTrue([&] { return (stop = pane->detail()->findChild<QPushButton*>("stopRepair")) != nullptr; }));
    stop->setFocus();
    QScrollBar* bar = pane->detail()->findChild<QScrollArea*>("jobDetailScroll")->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 40);
    bar->setValue(40);

    // Waits until at least two files are done and the detail shows the matching "N of 4", so the
    // checks happen after the counter has moved while the run still works.
    const auto counterShown = [&] {
        return runner.isWorking() && runner.completed() >= 2
            && pane->detail()->shownTexts().contains(QStringLiteral("%1 of 4").arg(runner.completed()));
    };
    ASSERT_TRUE(eventuallyTrue(counterShown));
    // The same button object must still be there: the detail updates in place rather than
    // rebuilding the widgets that hold focus and scroll.
    EXPECT_EQ(pane->detail()->findChild<QPushButton*>("stopRepair"), stop);
    EXPECT_EQ(QApplication::focusWidget(), stop);
    EXPECT_EQ(pane->detail()->findChild<QScrollArea*>("jobDetailScroll")->verticalScrollBar()->value(), 40);
    ASSERT_TRUE(eventuallyTrue([&] { return runner.phase().kind == StrandedFilesRunner::Phase::Kind::finished; }));
    EXPECT_EQ(runner.replacedCount(), 4);
}

// Stop while the one-request copy is held at B2: the copy is not cut, so the pane and the jobs table say the repair
// is stopping until B2 has answered, and only then what the stopped run made.
TEST(ReplicationJobScreens, AStoppedRepairReadsStoppingUntilBackblazeAnswersTheCopyInHand)
{
    JobsWorld w;
    w.setUpMigration();
    const std::string name = "raw/held.cr3";
    w.world.emulator.setReplicationStatus(w.world.emulator.putFile(w.sourceBucket, name, "x"), "failed");
    ReplicationJobsView* pane = w.openMigrations();
    ASSERT_TRUE(pane);
    ASSERT_NO_FATAL_FAILURE(countSelected(pane));

    const auto client = emulatorClient(w.world.emulator, w.source);
    const auto versionsHeld = [&] { return versionsNamed(*client, w.sourceBucket, name); };
    const auto shows = [&](const QString& text) { return pane->detail()->shownTexts().contains(text); };
    const auto showsSummary = [&] {
        const QStringList texts = pane->detail()->shownTexts();
        return std::any_of(texts.begin(), texts.end(), [](const QString& t) { return t.startsWith("Stopped after"); });
    };
    const QString stopping = QStringLiteral("Stopping: the repair you stopped is finishing the file in hand.");

    // One copy held 1.5 s, long enough to click Stop while B2 still works on it.
    w.world.emulator.injectFault("b2_copy_file", emulatorDelay(1500), 1);
    RootView& root = *w.window->rootView();
    ReplicationWalk* walk = pane->actions().progress(*pane->selectedEntry());
    StrandedFilesRunner& runner = root.strandedRuns().runner(w.jobID);
    runner.start(walk->report()->failedFiles, false, w.jobID.section('/', 0, 0), root.store().session());
    // Stop is clicked only once the emulator is serving the copy, so it lands mid-request.
    ASSERT_TRUE(eventuallyTrue([&] { return w.world.emulator.servingNow("b2_copy_file") == 1; }));
    QPushButton* stop = nullptr;
    ASSERT_TRUE(eventuallyTrue([&] { return (stop = pane->detail()->findChild<QPushButton*>("stopRepair")) != nullptr; }));
    QTest::mouseClick(stop, Qt::LeftButton);

    // The copy is still held: nothing is counted yet, and nothing says the run has stopped.
    ASSERT_TRUE(eventuallyTrue([&] { return shows(stopping); }));
    EXPECT_TRUE(shows(q(name)));
    EXPECT_EQ(stateOf(pane, 0), QStringLiteral("Stopping\u2026"));
    EXPECT_FALSE(showsSummary());
    EXPECT_FALSE(pane->detail()->findChild<QPushButton*>("stopRepair"));
    // One version means the held copy has not made its new version yet.
    EXPECT_EQ(versionsHeld(), 1);
    EXPECT_EQ(w.world.emulator.servingNow("b2_copy_file"), 1);

    // B2 answers: the new version it made is what the stopped run did.
    ASSERT_TRUE(eventuallyTrue([&] { return showsSummary(); }));
    EXPECT_EQ(w.world.emulator.servingNow("b2_copy_file"), 0);
    // The held copy finished after Stop and made the second version, which the summary counts as
    // one file.
    EXPECT_EQ(versionsHeld(), 2);
    EXPECT_TRUE(shows(QStringLiteral("Stopped after 1 file."))) << pane->detail()->shownTexts().join('|').toStdString();
    EXPECT_TRUE(shows(ReplicationCopy::newVersionsNote(1)));
    EXPECT_FALSE(shows(stopping));
    EXPECT_NE(stateOf(pane, 0), QStringLiteral("Stopping\u2026"));
    // With the one failed file replaced, the pane offers no further repair.
    EXPECT_FALSE(pane->detail()->findChild<QPushButton*>("fixFiles"));
    w.world.emulator.clearFaults();
}

// A repair started while a stopped one still copies its file in hand shows as working, and says what it waits for.
// Once B2 has answered, the new version the stopped run made is what the pane counts, whether the new run went on
// or was stopped too, and the counts are taken again by themselves.
TEST(ReplicationJobScreens, ARepairStartedWhileAStoppedOneFinishesSaysItWaits)
{
    // Runs the same story twice: the second run goes on, or is stopped too.
    for (const bool stopsAgain : {false, true}) {
        SCOPED_TRACE(stopsAgain);
        JobsWorld w;
        w.setUpMigration();
        const std::string name = "raw/again.cr3";
        w.world.emulator.setReplicationStatus(w.world.emulator.putFile(w.sourceBucket, name, "x"), "failed");
        ReplicationJobsView* pane = w.openMigrations();
        ASSERT_TRUE(pane);
        ASSERT_NO_FATAL_FAILURE(countSelected(pane));
        const QString waits = QStringLiteral("Stopping: the repair you stopped is finishing the file in hand. A new "
                                             "repair starts once it has.");
        const auto shows = [&](const QString& text) { return pane->detail()->shownTexts().contains(text); };
        const auto client = emulatorClient(w.world.emulator, w.source);
        const auto versionsHeld = [&] { return versionsNamed(*client, w.sourceBucket, name); };

        w.world.emulator.injectFault("b2_copy_file", emulatorDelay(1500), 1);
        RootView& root = *w.window->rootView();
        ReplicationWalk* walk = pane->actions().progress(*pane->selectedEntry());
        const QDateTime firstCount = *walk->report()->checkedAt;
        const QList<ReplicationFailedFile> files = walk->report()->failedFiles;
        StrandedFilesRunner& runner = root.strandedRuns().runner(w.jobID);
        runner.start(files, false, w.jobID.section('/', 0, 0), root.store().session());
        ASSERT_TRUE(eventuallyTrue([&] { return w.world.emulator.servingNow("b2_copy_file") == 1; }));
        // Stop and a new start right after it, while the first run's copy is still held.
        runner.stop();
        runner.start(files, false, w.jobID.section('/', 0, 0), root.store().session());

        ASSERT_TRUE(eventuallyTrue([&] { return shows(waits); }));
        EXPECT_TRUE(shows(QStringLiteral("0 of 1")));
        // The new run shows as working with none of its one file done, and says it waits for the
        // stopped one.
        EXPECT_EQ(stateOf(pane, 0), QStringLiteral("Making new versions"));
        QPushButton* stop = pane->detail()->findChild<QPushButton*>("stopRepair");
        ASSERT_TRUE(stop);
        if (stopsAgain) {
            // Stopping the waiting run must take effect at once, while the held copy still runs.
            QTest::mouseClick(stop, Qt::LeftButton);
            EXPECT_EQ(runner.phase().kind, StrandedFilesRunner::Phase::Kind::stopped);
        }
        // Still held: B2 has the failed version only.
        EXPECT_EQ(w.world.emulator.servingNow("b2_copy_file"), 1);
        EXPECT_EQ(versionsHeld(), 1);

        // B2 answers: its new version is what the pane counts, and the counts are taken again.
        const QString summary = stopsAgain ? QStringLiteral("Stopped after 1 file.")
                                           : QStringLiteral("Made new versions of 1 file.");
        ASSERT_TRUE(eventuallyTrue([&] { return shows(summary); })) << pane->detail()->shownTexts().join('|').toStdString();
        EXPECT_EQ(versionsHeld(), 2);
        // Only one copy request reached the emulator, so the held copy is the only work done on
        // the file in both rounds, with one file replaced.
        EXPECT_EQ(w.world.emulator.requestCount("b2_copy_file"), 1);
        EXPECT_EQ(runner.replacedCount(), 1);
        EXPECT_TRUE(shows(ReplicationCopy::newVersionsNote(1)));
        EXPECT_FALSE(shows(waits));
        EXPECT_FALSE(pane->detail()->findChild<QPushButton*>("fixFiles"));
        // The counts are taken again after the repair, with no click.
        ASSERT_TRUE(eventuallyTrue([&] { return walk->report() && walk->report()->checkedAt != firstCount && !walk->isRunning(); }));
        EXPECT_TRUE(pane->detail()->recounted().contains(w.jobID));
        w.world.emulator.clearFaults();
    }
}

TEST(ReplicationJobScreens, AReplicationReachesCompletedAndIsRemovedFromItsRowMenu)
{
    JobsWorld w;
    w.setUp(ReplicationIntent::replicate);
    ReplicationJobsView* pane = w.openMigrations(SidebarItem::Kind::replications);
    ASSERT_TRUE(pane);
    EXPECT_EQ(pane->kind(), ReplicationIntent::replicate);
    ASSERT_TRUE(eventuallyTrue([&] { return pane->rows().size() == 1u && pane->detail(); }));

    // An upload is pending until Backblaze copies it; each check reads its status again.
    auto session = emulatorSession(w.world.emulator, w.source);
    session->client()->uploadFile("%PDF-1.4", w.sourceBucket, "report.pdf", "application/pdf", std::nullopt, {});
    // Each call starts a new check and waits for it to end, then compares the completed count. A
    // failed wait returns false, so eventuallyTrue can retry with a fresh check.
    const auto counted = [&](int completed) {
        pane->actions().toggleCheck(*pane->selectedEntry(), w.window->rootView()->store().session());
        if (!eventuallyTrue([&] { return walkEnded(pane) && !pane->actions().progress(*pane->selectedEntry())->isRunning(); }))
            return false;
        return pane->actions().progress(*pane->selectedEntry())->report()->currentCompleted.value_or(0) == completed;
    };
    EXPECT_TRUE(counted(0));
    w.world.emulator.runReplication();
    // Retried for up to 5 s; each attempt toggles a new check after the emulator has replicated
    // the upload.
    EXPECT_TRUE(eventuallyTrue([&] { return counted(1); }, 5000));
    EXPECT_EQ(stateOf(pane, 0), "Running");

    std::unique_ptr<QMenu> menu(pane->rowMenu({w.jobID}, nullptr));
    // The row menu has four actions and the fourth removes the job; a migration's menu also offers
    // Finish Migration.
    ASSERT_EQ(menu->actions().size(), 4); // no Finish Migration for a replication
    menu->actions().at(3)->trigger();
    ASSERT_TRUE(eventuallyTrue([&] { return pane->detail()->confirmation() != nullptr; }));
    QMessageBox* box = pane->detail()->confirmation();
    EXPECT_TRUE(box->informativeText().startsWith("Copying stops. The rule, its mapping on photos-archive"));
    QAbstractButton* remove = nullptr;
    // The button is found by its text, since the box's default button is not the one wanted.
    for (QAbstractButton* button : box->buttons())
        if (button->text() == "Remove Job")
            remove = button;
    ASSERT_TRUE(remove);
    remove->click();
    ASSERT_TRUE(eventuallyTrue([&] { return pane->rows().empty() && !pane->actions().isWorking(); }));
    EXPECT_FALSE(pane->actions().actionError());
    // Removal takes the replication configuration off both the source and the destination bucket.
    EXPECT_FALSE(ReplicationRunner::freshBucket(*emulatorClient(w.world.emulator, w.source), w.sourceBucket).configuration);
    EXPECT_FALSE(ReplicationRunner::freshBucket(*emulatorClient(w.world.emulator, w.destination), w.destinationBucket)
                     .configuration);
}

// Remove Job confirmed, then the window closes while the destination account's key is still being authorized: the
// removal is counted from the confirmation and goes on without the window, taking the rule and the mapping apart
// and logging it.
TEST(ReplicationJobScreens, ARemovalConfirmedBeforeTheOtherAccountAnswersOutlivesTheWindow)
{
    JobsWorld w;
    w.setUp(ReplicationIntent::replicate);
    ReplicationJobsView* pane = w.openMigrations(SidebarItem::Kind::replications);
    ASSERT_TRUE(pane);
    ASSERT_TRUE(eventuallyTrue([&] { return pane->rows().size() == 1u && pane->detail(); }));
    std::unique_ptr<QMenu> menu(pane->rowMenu({w.jobID}, nullptr));
    menu->actions().at(3)->trigger();
    ASSERT_TRUE(eventuallyTrue([&] { return pane->detail()->confirmation() != nullptr; }));
    QAbstractButton* remove = nullptr;
    for (QAbstractButton* button : pane->detail()->confirmation()->buttons())
        if (button->text() == "Remove Job")
            remove = button;
    ASSERT_TRUE(remove);

    b2emu::Emulator& emulator = w.world.emulator;
    // Holds authorization of the other account's key for 500 ms, so the window can close
    // mid-removal.
    b2emu::Emulator::Fault held;
    held.status = 0;
    held.delayMs = 500;
    emulator.injectFault("b2_authorize_account", held);
    const int before = emulator.requestCount("b2_authorize_account");
    remove->click();
    // Waits for the authorization request to reach the emulator, so the removal is under way when
    // the window goes.
    ASSERT_TRUE(eventuallyTrue([&] { return emulator.requestCount("b2_authorize_account") > before; }));
    EXPECT_EQ(ConfirmedWork::shared().running().removals, 1); // the quit question names it
    // The menu is released before the window, then the window is destroyed while the removal still
    // waits for authorization.
    menu.reset();
    w.window.reset();

    // Up to 10 s for the removal to finish with no window, after which both buckets, the stored
    // jobs and the log must show it done.
    ASSERT_TRUE(eventuallyTrue([&] { return ConfirmedWork::shared().running().removals == 0; }, 10000));
    EXPECT_FALSE(ReplicationRunner::freshBucket(*emulatorClient(emulator, w.source), w.sourceBucket).configuration);
    EXPECT_FALSE(
        ReplicationRunner::freshBucket(*emulatorClient(emulator, w.destination), w.destinationBucket).configuration);
    EXPECT_TRUE(ReplicationJob::loadStored(*w.world.settings).isEmpty());
    EXPECT_TRUE(std::ranges::any_of(w.world.log->entries(), [](const LogEntry& e) {
        return e.message == QStringLiteral("Removed the rule from photos");
    }));
}

} // namespace
