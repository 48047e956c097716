/*
 * Tests for the storage pane, the clean-up sheet, the clean-up banner and the unfinished-uploads
 * view, each run against an in-process B2 emulator. PaneWorld builds the shared setting: an
 * emulator account with three seeded buckets, settings in a temporary folder, an activity log, a
 * clean-up store, a storage model, and a StorageView whose callbacks record opened buckets and
 * refreshes. A test usually hands the view a session and buckets, scans through the model, then
 * reads cells by bucket ID, because the table's sort can move rows. Faults injected into the
 * emulator make chosen requests fail or run slowly, so tests can check failure texts and
 * in-progress states. eventuallyTrue polls until background work is done.
 */
#include "ActivityLog.h"
#include "BrowserCommands.h"
#include "BrowserModel.h"
#include "CleanupBanner.h"
#include "CleanupSheet.h"
#include "ConnectionScreens.h"
#include "FormattedBytes.h"
#include "Settings.h"
#include "SheetKit.h"
#include "StorageView.h"
#include "UnfinishedUploadsView.h"

#include "support/EmulatorSession.h"

#include <QAbstractItemModelTester>
#include <QCheckBox>
#include <QLabel>
#include <QDir>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QTextDocumentFragment>

#include <gtest/gtest.h>

namespace {

// A fixed instant that every clock in these tests is built from, so texts such as "just now" or "2
// hours ago" come out the same on every run.
const QDateTime now = QDateTime::fromString(QStringLiteral("2026-12-14T12:00:00Z"), Qt::ISODate);

// Builds one file version for a StorageAudit. The file ID comes from a counter shared by every
// call in the process, so IDs stay distinct across tests ("v1", "v2", and so on) even though their
// numbers depend on which tests ran first.
nuvelo::B2FileVersion version(const std::string& name, const nuvelo::B2FileAction& action, std::int64_t bytes)
{
    static int counter = 0;
    nuvelo::B2FileVersion v;
    v.fileName = name;
    v.action = action;
    v.contentLength = bytes;
    v.fileID = "v" + std::to_string(++counter);
    return v;
}

// Pictures for a look by eye, when FERROWIND_SHOTS names a folder.
void shoot(QWidget& widget, const QString& name)
{
    // With the variable unset or empty, nothing is grabbed. Otherwise mkpath creates any missing
    // parent folders before the picture is saved as <folder>/<name>.png.
    const QString folder = qEnvironmentVariable("FERROWIND_SHOTS");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    widget.grab().save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
}

// The storage pane on an emulator account with three buckets: one with old versions and hidden files, one
// holding only two unfinished uploads without parts, one empty.
struct PaneWorld {
    // Members are built in the order they are declared, and each depends on the ones above it:
    // master needs emulator, settings needs dir, log needs settings, model needs log, and session
    // needs emulator and master. Reordering them would hand a member an object that is not built
    // yet.
    b2emu::Emulator emulator;
    b2emu::Credentials master = emulator.createAccount();
    QTemporaryDir dir;
    // The settings file lives in the temporary folder, so each PaneWorld starts from empty
    // settings and leaves nothing behind.
    Settings settings{dir.filePath(QStringLiteral("settings.ini"))};
    ActivityLog log{settings, QString()};
    CleanupStore cleanups;
    StorageModel model{log};
    // This session uses the master credentials, so it has every capability; tests that need a
    // narrower key build their own session.
    std::shared_ptr<B2Session> session = emulatorSession(emulator, master);
    std::vector<nuvelo::B2Bucket> buckets;
    // Bucket IDs handed to the view's open callback, one entry per open, in order.
    QStringList opened;
    int refreshes = 0;
    // The view is declared last, so it is destroyed first, before the model, store and settings it
    // refers to.
    std::unique_ptr<StorageView> view;

    PaneWorld()
    {
        // The order matters: id(0), id(1) and id(2) and every buckets[i] in the tests index into
        // this list.
        for (const char* name : {"alpha-photos", "beta-backups", "gamma-empty"}) {
            nuvelo::B2Bucket b;
            b.bucketName = name;
            b.bucketID = emulator.createBucket(master.accountID, name);
            buckets.push_back(b);
        }
        auto& client = *session->client();
        // Two uploads of a.jpg: the later 1000-byte one is live, and the earlier 2000-byte one
        // becomes an old version.
        emulator.putFile(buckets[0].bucketID, "a.jpg", std::string(2000, 'a'));
        emulator.putFile(buckets[0].bucketID, "a.jpg", std::string(1000, 'b'));
        // h.jpg is uploaded and then hidden, so both its 500-byte upload and its zero-byte hide
        // marker count as stored but not shown.
        emulator.putFile(buckets[0].bucketID, "h.jpg", std::string(500, 'c'));
        client.hideFile(buckets[0].bucketID, "h.jpg");
        // Large files are started but get no parts, which gives bucket 1 two unfinished uploads
        // with nothing stored.
        client.startLargeFile(buckets[1].bucketID, "one.iso", "b2/x-auto", {});
        client.startLargeFile(buckets[1].bucketID, "two.iso", "b2/x-auto", {});
        // Scans are stamped 30 seconds before the view's clock, so a fresh scan's age reads "just
        // now" (under the 44-second case checked in RowTextsAndWarnings).
        model.setClock([] { return now.addSecs(-30); });
        // The open callback appends each bucket ID to opened; the refresh callback only counts
        // calls; the view's clock is fixed at now.
        view = std::make_unique<StorageView>(
            StorageView::Inputs{settings, model, cleanups, [this](const QString& id) { opened.append(id); },
                                [this] { ++refreshes; }, [] { return now; }});
        view->resize(1000, 500);
    }

    // Bucket ID at index i as a QString. The index is not checked, so it must be 0, 1 or 2.
    QString id(int i) const { return QString::fromStdString(buckets[std::size_t(i)].bucketID); }
    // Finds the row by BucketIDRole rather than by row number, because sort settings can reorder
    // the table. It returns an empty string when the bucket has no row.
    QString cell(int bucket, int column) const
    {
        QAbstractItemModel* m = view->table()->model();
        for (int r = 0; r < m->rowCount(); ++r) {
            if (m->index(r, 0).data(StorageTableModel::BucketIDRole).toString() == id(bucket))
                return m->index(r, column).data().toString();
        }
        return {};
    }
    // Scans every bucket and waits until the model reports that no full scan is running. A failing
    // ASSERT here only leaves this helper; the calling test goes on.
    void scanEverything()
    {
        model.scanAll();
        ASSERT_TRUE(eventuallyTrue([&] { return !model.isScanningAll(); }));
    }
    // Cleans the first bucket's old versions up to its end, with `operation` answered by the status, code and
    // message given (none: every answer as B2 gives it).
    CleanupRunner* cleanUpFirstBucket(const char* operation = nullptr, int status = 0, const std::string& code = {},
                                      const std::string& message = {})
    {
        // With an operation named, that B2 call is answered by the given status, code and message
        // from now on. Without one, no fault is injected.
        if (operation) {
            b2emu::Emulator::Fault refused;
            refused.status = status;
            refused.code = code;
            refused.message = message;
            emulator.injectFault(operation, refused);
        }
        CleanupRunner* runner = cleanups.runner(id(0));
        // Dereferences bucket 0's audit, so a scan of bucket 0 must have finished before this is
        // called. Only the superseded group is cleaned.
        runner->start({CleanupGroup::superseded}, *model.row(id(0))->audit, buckets[0], session);
        // A non-zero end stamp means the run has ended. If that never happens within
        // eventuallyTrue's wait, the helper returns nullptr, which callers assert against.
        return eventuallyTrue([&] { return runner->endStamp() != 0; }) ? runner : nullptr;
    }
};

} // namespace

TEST(StorageView, ContentToolbarAndStatusFollowSessionRowsAndSelection)
{
    PaneWorld world;
    // The tester watches the table's model for the rest of the test and fails on any inconsistent
    // change signal or index.
    QAbstractItemModelTester tester(world.view->table()->model());
    // Before any session is given, the pane shows a placeholder instead of the table.
    EXPECT_EQ(qobject_cast<ContentUnavailableView*>(world.view->content())->title(), "Not Connected");
    EXPECT_EQ(world.view->statusText(), "Select buckets and scan them. Double-click one to browse it.");

    // A session with an empty bucket list still shows a placeholder, and scanning everything is
    // disabled because there is nothing to scan.
    world.view->setInputs(world.session, {});
    EXPECT_EQ(qobject_cast<ContentUnavailableView*>(world.view->content())->title(), "No Buckets");
    EXPECT_FALSE(world.view->scanAllAction()->isEnabled());

    // Once there are buckets, the table itself becomes the content.
    world.view->setInputs(world.session, world.buckets);
    EXPECT_EQ(world.view->content(), world.view->table());
    // Nothing selected.
    EXPECT_EQ(world.view->scanAction()->text(), "Scan Bucket");
    EXPECT_FALSE(world.view->scanAction()->isEnabled());
    EXPECT_EQ(world.view->scanAction()->toolTip(), "Select one or more buckets first");
    EXPECT_FALSE(world.view->cleanUpAction()->isEnabled());
    EXPECT_EQ(world.view->cleanUpAction()->toolTip(), "Select one bucket.");
    auto commands = world.view->paneCommands();
    ASSERT_TRUE(commands);
    EXPECT_EQ(commands->objectMenuTitle, "Bucket");
    EXPECT_FALSE(commands->scanBucket->isEnabled);
    EXPECT_TRUE(commands->scanAll->isEnabled);
    EXPECT_EQ(commands->scanAll->title, "Scan All Buckets");
    // Bucket 1 has not been scanned yet, so its cells show placeholders rather than figures.
    EXPECT_EQ(world.cell(1, StorageTableModel::free), "not scanned");
    EXPECT_EQ(world.cell(1, StorageTableModel::scanned), "never");
    EXPECT_EQ(world.cell(1, StorageTableModel::live), "--");

    // Three selected.
    world.view->selectBucketIDs({world.id(0), world.id(1), world.id(2)});
    // With three buckets selected, the action's title carries the count, and clean-up stays
    // disabled because it needs exactly one bucket.
    EXPECT_EQ(world.view->scanAction()->text(), "Scan 3 Buckets");
    EXPECT_FALSE(world.view->cleanUpAction()->isEnabled());
    EXPECT_EQ(world.view->statusText(), "3 of 3 selected");
    EXPECT_EQ(world.view->paneCommands()->scanBucket->title, "Scan 3 Buckets");

    // One selected: clean-up is offered; Return opens it; two selected open nothing.
    world.view->selectBucketIDs({world.id(1)});
    // Exactly one bucket selected enables clean-up, and Return opens that bucket through the open
    // callback.
    EXPECT_TRUE(world.view->cleanUpAction()->isEnabled());
    EXPECT_EQ(world.view->paneCommands()->cleanUp->title, "Clean Up\u2026");
    QTest::keyClick(world.view->table(), Qt::Key_Return);
    EXPECT_EQ(world.opened, QStringList{world.id(1)});
    // With two buckets selected, Return opens nothing, so opened still holds only the earlier ID.
    world.view->selectBucketIDs({world.id(0), world.id(1)});
    QTest::keyClick(world.view->table(), Qt::Key_Return);
    EXPECT_EQ(world.opened.size(), 1);

    // The refresh action goes straight to the refresh callback, exactly once.
    world.view->refreshAction()->trigger();
    EXPECT_EQ(world.refreshes, 1);
}

TEST(StorageView, CellsAfterAScanAndTheFooterTotals)
{
    PaneWorld world;
    world.view->setInputs(world.session, world.buckets);
    world.scanEverything();
    // Live size is the current 1000-byte a.jpg. Old holds 2000 + 500 + 0 bytes across three
    // versions, shown as "3 KB (3)".
    EXPECT_EQ(world.cell(0, StorageTableModel::live), "1 KB");
    EXPECT_EQ(world.cell(0, StorageTableModel::old), "3 KB (3)"); // the old version, the hidden file, its marker
    EXPECT_EQ(world.cell(0, StorageTableModel::abandoned), "none");
    // Bucket 1's two started uploads have no parts, so its abandoned cell gives a count but no
    // size.
    EXPECT_EQ(world.cell(1, StorageTableModel::abandoned), "2, no parts stored");
    EXPECT_EQ(world.cell(1, StorageTableModel::free), "2 unfinished uploads to cancel");
    // The empty bucket has nothing to free; its scan is 30 seconds old by the view's clock, shown
    // as "just now".
    EXPECT_EQ(world.cell(2, StorageTableModel::free), "nothing");
    EXPECT_EQ(world.cell(2, StorageTableModel::scanned), "just now");
    // Stored total is the three uploads, 2000 + 1000 + 500 = 3500 bytes, shown as 4 KB.
    EXPECT_EQ(world.view->statusText(),
              "3 of 3 buckets scanned \u00B7 4 KB stored \u00B7 under $0.01/mo could be freed");

    QAbstractItemModel* table = world.view->table()->model();
    // Every bucket that has something to free (buckets 0 and 1) has an orange Could-free cell; the
    // empty bucket does not.
    for (int r = 0; r < table->rowCount(); ++r) {
        const QModelIndex free = table->index(r, StorageTableModel::free);
        const bool orange = free.data(Qt::ForegroundRole).value<QColor>() == QColor(0xE0, 0x7B, 0x00);
        EXPECT_EQ(orange, free.data(StorageTableModel::BucketIDRole).toString() != world.id(2));
    }

    // Sorted by last scan ascending, a bucket never scanned comes first.
    auto fresh = world.buckets;
    // A fourth bucket is created in the emulator but never scanned, to test where unscanned rows
    // sort.
    nuvelo::B2Bucket added;
    added.bucketName = "delta-new";
    added.bucketID = world.emulator.createBucket(world.master.accountID, "delta-new");
    fresh.push_back(added);
    world.view->setInputs(world.session, fresh);
    // Writing the sort setting reorders the table right away. Ascending by last scan puts the
    // never-scanned bucket first.
    world.settings.setValue(QStringLiteral("table.storage.sort"), QStringLiteral("scanned:asc"));
    EXPECT_EQ(table->index(0, 0).data().toString(), "delta-new");
    // An unreadable sort value falls back to an order that puts alpha-photos first.
    world.settings.setValue(QStringLiteral("table.storage.sort"), QStringLiteral("nonsense"));
    EXPECT_EQ(table->index(0, 0).data().toString(), "alpha-photos");
    shoot(*world.view, QStringLiteral("storage-pane"));
}

TEST(StorageView, RowTextsAndWarnings)
{
    PaneWorld world;
    // Builds a table model directly, so row texts can be checked without a view.
    StorageTableModel texts(world.model, world.cleanups, world.settings, [] { return now; });
    StorageModel::Row row;
    row.bucket.bucketID = "b1";
    StorageAudit audit;
    // Space that could be reclaimed, with no lifecycle rules, calls for the warning.
    audit.reclaimableBytes = 5'000;
    audit.reclaimableCount = 2;
    row.audit = audit;
    EXPECT_TRUE(StorageTableModel::needsLifecycleWarning(row));
    // With a lifecycle rule present, no warning is given.
    row.bucket.lifecycleRules.push_back({"", std::nullopt, 30, std::nullopt});
    EXPECT_FALSE(StorageTableModel::needsLifecycleWarning(row));
    // No warning is given while the row is scanning, even without lifecycle rules.
    row.isScanning = true;
    row.bucket.lifecycleRules.clear();
    EXPECT_FALSE(StorageTableModel::needsLifecycleWarning(row));

    EXPECT_EQ(StorageTableModel::oldVersionsText(audit), "5 KB (2)");
    // 2,000,000 bytes in one abandoned upload reads "2 MB (1)".
    audit.addAbandoned(2'000'000, 1);
    EXPECT_EQ(StorageTableModel::abandonedText(audit), "2 MB (1)");
    row.isScanning = false;
    // A row's error replaces the Could-free figures with the error text itself.
    row.error = QStringLiteral("Backblaze is busy");
    EXPECT_EQ(texts.couldFreeCellText(row), "Backblaze is busy");

    // 44 seconds is still "just now"; 7200 seconds is "2 hours ago".
    EXPECT_EQ(scanAgeText(now.addSecs(-44), now), "just now");
    EXPECT_EQ(scanAgeText(now.addSecs(-7200), now), "2 hours ago");
}

TEST(CleanupSheet, GroupsConfirmationAndStartRules)
{
    nuvelo::B2Bucket bucket;
    bucket.bucketName = "photos";
    CleanupChoice choice(bucket);
    // With no audit yet, the start title counts zero items.
    EXPECT_EQ(choice.startTitle(), "Delete 0 items (0 bytes)");
    choice.accepted = true;
    // Ticking acceptance is not enough while there is no audit to show.
    EXPECT_FALSE(choice.canStart(false)) << "nothing may start before the user has seen what goes";

    using nuvelo::B2FileAction;
    // Versions are listed newest first for each name. For a, the 1-byte version is current and the
    // 100-byte one is superseded. For b, the hide marker hides the 7-byte upload.
    choice.setAudit(StorageAudit({version("a", B2FileAction::upload, 1), version("a", B2FileAction::upload, 100),
                                  version("b", B2FileAction::hide, 0), version("b", B2FileAction::upload, 7)}));
    // All three groups are present, but hide markers are never offered for deletion.
    EXPECT_EQ(choice.presentGroups(),
              (std::vector<CleanupGroup>{CleanupGroup::superseded, CleanupGroup::hidden, CleanupGroup::hideMarker}));
    EXPECT_EQ(choice.offeredGroups(), (std::vector<CleanupGroup>{CleanupGroup::superseded, CleanupGroup::hidden}));
    // Only offered groups count: the default plan's "unfinished" is not among them here.
    EXPECT_TRUE(choice.summary().startsWith("1 of 2 selected")) << choice.summary().toStdString();
    EXPECT_EQ(choice.startTitle(), "Delete 1 item (100 bytes)");
    EXPECT_TRUE(choice.canStart(false));
    // Passing true, meaning a clean-up is already working, blocks the start even when everything
    // else allows it.
    EXPECT_FALSE(choice.canStart(true)) << "a clean-up already working";

    // Toggling a group that is not offered leaves the plan unchanged.
    choice.toggle(CleanupGroup::hideMarker); // never offered
    EXPECT_FALSE(choice.plan().groups.contains(CleanupGroup::hideMarker));
    // Adding the hidden group also adds the warning that those files can no longer be unhidden.
    choice.toggle(CleanupGroup::hidden);
    EXPECT_TRUE(choice.summary().startsWith("2 of 2 selected"));
    EXPECT_EQ(choice.hiddenWarning(), "1 hidden file will be removed for good and can no longer be unhidden.");
    // Once hidden files are in the plan, the acceptance checkbox no longer suffices: the bucket
    // name must be typed.
    EXPECT_FALSE(choice.canStart(false)) << "hidden files need the typed name, not the checkbox";
    // The typed name must match exactly: a different case, a trailing space or an empty field are
    // all refused.
    for (const char* typed : {"Photos", "photos ", ""}) {
        choice.typedName = QString::fromUtf8(typed);
        EXPECT_FALSE(choice.canStart(false)) << typed;
    }
    choice.typedName = QStringLiteral("photos");
    EXPECT_TRUE(choice.canStart(false));

    // Superseded and hidden are switched off; unfinished is not offered here, so toggling it
    // changes nothing and the plan ends up empty.
    choice.toggle(CleanupGroup::superseded);
    choice.toggle(CleanupGroup::hidden);
    choice.toggle(CleanupGroup::unfinished);
    EXPECT_TRUE(choice.plan().groups.empty());
    // An empty plan shows the plain title and cannot start.
    EXPECT_EQ(choice.startTitle(), "Clean Up");
    EXPECT_FALSE(choice.canStart(false));
}

TEST(CleanupSheet, CountsTheBucketWhenGivenNoAuditThenStartsTheRunnerAndCloses)
{
    PaneWorld world;
    const auto& photos = world.buckets[0];
    // With no audit passed in, the sheet counts the bucket itself, and start stays disabled until
    // that count arrives.
    CleanupSheet sheet(photos, world.session, std::nullopt, world.cleanups);
    EXPECT_EQ(sheet.bodyText(), "Counting what this bucket stores.");
    EXPECT_FALSE(sheet.startButton()->isEnabled());
    ASSERT_TRUE(eventuallyTrue([&] { return sheet.choice().audit().has_value(); }));
    EXPECT_TRUE(sheet.bodyText().contains("Old versions"));
    EXPECT_TRUE(sheet.bodyText().contains("Hide markers"));
    // Hide markers are listed as present but not offered.
    EXPECT_TRUE(sheet.bodyText().contains("Not offered"));
    EXPECT_TRUE(sheet.acceptBox()->isVisibleTo(&sheet));

    // Including hidden files swaps the acceptance checkbox for the name field.
    sheet.toggle(CleanupGroup::hidden);
    EXPECT_FALSE(sheet.acceptBox()->isVisibleTo(&sheet));
    EXPECT_TRUE(sheet.nameField()->isVisibleTo(&sheet));
    QTest::keyClicks(sheet.nameField(), "alpha-photos");
    EXPECT_TRUE(sheet.startButton()->isEnabled());
    // The old 2000-byte a.jpg and the hidden 500-byte h.jpg are two items, 2500 bytes, shown as 3
    // KB.
    EXPECT_EQ(sheet.startButton()->text(), "Delete 2 items (3 KB)");
    shoot(sheet, QStringLiteral("cleanup-sheet"));

    // Starting the run accepts and closes the dialog.
    QSignalSpy accepted(&sheet, &QDialog::accepted);
    sheet.startButton()->click();
    EXPECT_EQ(accepted.count(), 1);
    // The sheet starts the runner that the store holds for this bucket, so it can be looked up
    // afterwards by bucket ID.
    CleanupRunner* runner = world.cleanups.existingRunner(QString::fromStdString(photos.bucketID));
    ASSERT_TRUE(runner);
    // Waits only for the run to leave the working phase, so both a finished run and a failed one
    // end the wait; the next line tells them apart.
    ASSERT_TRUE(eventuallyTrue([&] { return runner->phase() != CleanupRunner::Phase::working; }));
    EXPECT_EQ(runner->phase(), CleanupRunner::Phase::finished);
    EXPECT_EQ(runner->deleted(), 2);
}

TEST(CleanupSheet, ACensusFailureShowsWhyAndNothingCanStart)
{
    PaneWorld world;
    // Every version listing is refused, so the sheet's own count fails.
    b2emu::Emulator::Fault refused;
    refused.status = 401;
    refused.code = "unauthorized";
    refused.message = "no listing for you";
    world.emulator.injectFault("b2_list_file_versions", refused);
    CleanupSheet sheet(world.buckets[0], world.session, std::nullopt, world.cleanups);
    ASSERT_TRUE(eventuallyTrue([&] { return sheet.scanError().has_value(); }));
    // The failure is shown at the top of the body.
    EXPECT_TRUE(sheet.bodyText().startsWith("Could not look\n"));
    // Even with acceptance ticked, nothing can start without a count.
    sheet.acceptBox()->setChecked(true);
    EXPECT_FALSE(sheet.startButton()->isEnabled());
}

TEST(CleanupBanner, SummarySentences)
{
    StorageAudit audit;
    // Each entry is a count followed by a byte size.
    audit.byGroup[CleanupGroup::superseded] = {3, 30};
    audit.byGroup[CleanupGroup::hidden] = {1, 10};
    // A scan time 10 seconds old adds the sentence "Counted just now.". Two kinds are joined with
    // "and".
    EXPECT_EQ(CleanupBanner::summaryText(audit, now.addSecs(-10), 0, now),
              "This bucket is storing more than it shows: 3 old versions and 1 hidden file. Counted just now.");
    // With no scan time, the "Counted" sentence is left out. Unfinished uploads join the list,
    // with the last item after "and".
    EXPECT_EQ(CleanupBanner::summaryText(audit, std::nullopt, 2, now),
              "This bucket is storing more than it shows: 3 old versions, 1 hidden file and 2 unfinished uploads.");
    // Without an audit, the unfinished uploads alone fill the sentence.
    EXPECT_EQ(CleanupBanner::summaryText(std::nullopt, now, 1, now),
              "This bucket is storing more than it shows: 1 unfinished upload.");
    StorageAudit markersOnly;
    markersOnly.byGroup[CleanupGroup::hideMarker] = {4, 0};
    // Hide markers alone give no sentence at all, so there is no banner.
    EXPECT_EQ(CleanupBanner::summaryText(markersOnly, now, 0, now), std::nullopt);
}

TEST(CleanupBanner, ShowsProgressAndReportsAWatchedRunOnceWhenItEnds)
{
    PaneWorld world;
    int cleaned = 0;
    // Only the third callback is set; it counts how often the banner reports that a run it watched
    // has ended.
    CleanupBanner banner(world.cleanups, {{}, {}, [&] { ++cleaned; }});
    banner.setClock([] { return now; });
    StorageAudit audit;
    audit.byGroup[CleanupGroup::superseded] = {1, 2000};
    const QString id = world.id(0);
    banner.setBucket(id, audit, now, 0);
    // Before any run, the banner shows the summary sentence. Review is hidden while there are no
    // unfinished uploads.
    EXPECT_TRUE(banner.shownText().startsWith("This bucket is storing more"));
    EXPECT_FALSE(banner.reviewButton()->isVisibleTo(&banner));

    // Slows the version listing only, so the run is still working when the banner is checked.
    b2emu::Emulator::Fault slow;
    slow.status = 0;
    slow.delayMs = 300;
    world.emulator.injectFault("b2_list_file_versions", slow);
    world.cleanups.runner(id)->start({CleanupGroup::superseded}, audit, world.buckets[0], world.session);
    EXPECT_EQ(banner.shownText(), "Cleaning up.");
    // Stopping ends the run at once, and the banner reports it a single time.
    banner.stopButton()->click();
    EXPECT_EQ(cleaned, 1);
    EXPECT_TRUE(banner.shownText().startsWith("This bucket is storing more"));
    // Setting the bucket again does not report the same run a second time. One unfinished upload
    // makes Review visible.
    banner.setBucket(id, audit, now, 1);
    EXPECT_EQ(cleaned, 1);
    EXPECT_TRUE(banner.reviewButton()->isVisibleTo(&banner));
}

TEST(UnfinishedUploadsView, RowsFollowTheKeyAndTheModel)
{
    PaneWorld world;
    const auto& backups = world.buckets[1];
    // A model of its own, loaded directly from bucket 1 with its two unfinished uploads.
    UnfinishedUploadsModel model(world.log);
    bool loaded = false;
    model.load(backups, world.session, [&] { loaded = true; });
    ASSERT_TRUE(eventuallyTrue([&] { return loaded; }));

    // A key that can list but not write: rows then offer Cancel only, and it is disabled with the
    // reason as its tooltip.
    auto reader = world.emulator.createKey(world.master.accountID, {"listBuckets", "listFiles"});
    UnfinishedUploadsView readOnly(model, emulatorSession(world.emulator, reader),
                                   {[](const QString&) { return true; }, {}});
    ASSERT_EQ(readOnly.rows().size(), 2);
    for (QWidget* row : readOnly.rows()) {
        const auto buttons = row->findChildren<QPushButton*>();
        ASSERT_EQ(buttons.size(), 1) << "no Resume without writeFiles";
        EXPECT_EQ(buttons[0]->text(), "Cancel Upload");
        EXPECT_FALSE(buttons[0]->isEnabled());
        EXPECT_EQ(buttons[0]->toolTip(), "This key cannot cancel uploads: it lacks writeFiles");
    }

    QString resumed;
    // The first input allows Resume only for the first item's file ID; the second records which ID
    // was resumed.
    UnfinishedUploadsView sheet(model, world.session,
                                {[&](const QString& id) { return id == QString::fromStdString(
                                                                           *model.items()[0].file.fileID); },
                                 [&](const QString& id) { resumed = id; }});
    sheet.setClock([] { return now; });
    // Part sizes arrive in the background; this waits until the second row's size is known.
    ASSERT_TRUE(eventuallyTrue([&] { return model.items()[1].storedBytes.has_value(); }));
    EXPECT_TRUE(sheet.contentText().contains("no completed parts yet \u00B7 started "));
    // Both uploads have no parts, so there is no stored total to put in the footer.
    EXPECT_EQ(sheet.footerText(), QString()); // nothing stored
    // Only the first row allows Resume, so it has two buttons, and Resume comes first.
    auto first = sheet.rows()[0]->findChildren<QPushButton*>();
    ASSERT_EQ(first.size(), 2);
    first[0]->click();
    EXPECT_EQ(resumed, QString::fromStdString(*model.items()[0].file.fileID));
    shoot(sheet, QStringLiteral("unfinished-uploads"));

    // Each cancel removes the front item, so cancelling item 0 twice empties the list.
    for (int i = 0; i < 2; ++i) {
        const auto item = model.items()[0];
        bool done = false;
        model.cancel(item, [&] { done = true; });
        ASSERT_TRUE(eventuallyTrue([&] { return done; }));
    }
    EXPECT_TRUE(sheet.contentText().startsWith("Nothing Abandoned"));

    // Start time is three hours before now. With a size and a part count both parts show; each
    // missing one drops out, and an unknown size reads "size unknown".
    UnfinishedUploadsModel::Item item;
    item.file.uploadTimestamp = now.addSecs(-3 * 3600).toMSecsSinceEpoch();
    item.storedBytes = 2'000'000;
    item.partCount = 1;
    EXPECT_EQ(UnfinishedUploadsView::detailsText(item, now), "2 MB \u00B7 1 part stored \u00B7 started 3 hours ago");
    item.partCount.reset();
    EXPECT_EQ(UnfinishedUploadsView::detailsText(item, now), "2 MB \u00B7 started 3 hours ago");
    item.storedBytes.reset();
    EXPECT_EQ(UnfinishedUploadsView::detailsText(item, now), "size unknown \u00B7 started 3 hours ago");
}

// While a bucket's clean-up works, its Could-free cell holds the removed count and a Stop that ends it.
TEST(StorageView, TheCouldFreeCellOfACleanUpInProgressOffersStop)
{
    PaneWorld world;
    world.view->setInputs(world.session, world.buckets);
    world.scanEverything();
    world.view->show();
    const QString id = world.id(0);
    // Slows the version listing so the run stays working long enough to see its cell.
    b2emu::Emulator::Fault slow;
    slow.status = 0;
    slow.delayMs = 300;
    world.emulator.injectFault("b2_list_file_versions", slow);
    world.cleanups.runner(id)->start({CleanupGroup::superseded}, *world.model.row(id)->audit, world.buckets[0],
                                     world.session);

    // The in-progress cell is an index widget placed over the Could-free column of bucket 0's row,
    // found by bucket ID. It returns null once no widget is set.
    auto cellWidget = [&]() -> QWidget* {
        QAbstractItemModel* m = world.view->table()->model();
        for (int r = 0; r < m->rowCount(); ++r) {
            const QModelIndex index = m->index(r, StorageTableModel::free);
            if (index.data(StorageTableModel::BucketIDRole).toString() == id)
                return world.view->table()->indexWidget(index);
        }
        return nullptr;
    };
    QWidget* cell = cellWidget();
    ASSERT_TRUE(cell);
    const auto labels = cell->findChildren<QLabel*>();
    ASSERT_EQ(labels.size(), 1);
    // No version has been removed yet while the slowed listing is still running.
    EXPECT_EQ(labels[0]->text(), "0 removed");
    QPushButton* stop = cell->findChild<QPushButton*>();
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->text(), "Stop");
    shoot(*world.view, QStringLiteral("storage-cleanup-running"));
    // A click stops the runner at once. The widget goes away later, once the row is redrawn with
    // its outcome.
    QTest::mouseClick(stop, Qt::LeftButton);
    EXPECT_EQ(world.cleanups.runner(id)->phase(), CleanupRunner::Phase::stopped);
    EXPECT_TRUE(eventuallyTrue([&] { return cellWidget() == nullptr; }));
    EXPECT_NE(world.cell(0, StorageTableModel::free), "0 removed");
}

// Once a bucket's clean-up has ended, its Could-free cell says how it went, until the bucket is scanned again: the
// figures of the audit from before the run are no longer true.
TEST(StorageView, TheCouldFreeCellShowsHowTheLastCleanUpWentUntilTheNextScan)
{
    struct Case {
        const char* what;
        const char* operation; // the request that fails, or none
        QString text;
        QColor colour;
        QString helpHas;
        std::vector<std::string> aJpg; // what B2 holds afterwards
    };
    // Each case runs in a fresh PaneWorld, so the faults of one case never reach the next.
    const QColor orange(0xE0, 0x7B, 0x00);
    // The colour of a run that succeeded is the palette's placeholder colour, whatever theme the
    // tests run under.
    const QColor secondary = QPalette().color(QPalette::PlaceholderText);
    const std::vector<Case> cases = {
        {"all removed", nullptr, "Cleaned up: 1 removed", secondary, "Scan again to count what is left.",
         {"upload:1000"}},
        {"a version held", "b2_delete_file_version", "Cleaned up: 0 removed, 1 failed", orange,
         "a.jpg: ", {"upload:1000", "upload:2000"}},
        {"the listing refused", "b2_list_file_versions", "Clean-up failed: B2 400 bad_request: refused", SheetKit::red(),
         "refused", {"upload:1000", "upload:2000"}},
    };
    // Case by case: no failure, a refused deletion, then a refused listing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PaneWorld world;
        world.view->setInputs(world.session, world.buckets);
        world.scanEverything();
        // Could-free text before the run, compared with the one after a rescan further down.
        const QString couldFree = world.cell(0, StorageTableModel::free);
        // Status, code and message only take effect when the case names an operation.
        CleanupRunner* runner = world.cleanUpFirstBucket(c.operation, 400, "bad_request", "refused");
        ASSERT_NE(runner, nullptr);
        EXPECT_EQ(world.cell(0, StorageTableModel::free), c.text);
        QAbstractItemModel* m = world.view->table()->model();
        QModelIndex cell;
        for (int r = 0; r < m->rowCount(); ++r) {
            if (m->index(r, 0).data(StorageTableModel::BucketIDRole).toString() == world.id(0))
                cell = m->index(r, StorageTableModel::free);
        }
        EXPECT_EQ(cell.data(Qt::ForegroundRole).value<QColor>(), c.colour);
        EXPECT_TRUE(cell.data(Qt::ToolTipRole).toString().contains(c.helpHas))
            << cell.data(Qt::ToolTipRole).toString().toStdString();
        std::vector<std::string> held;
        // The listing starts at a.jpg but runs on to later names such as h.jpg, so only versions
        // named a.jpg are kept.
        for (const auto& v : world.session->client()->listFileVersions(world.buckets[0].bucketID, "a.jpg",
                                                                       std::nullopt, 10).files) {
            if (v.fileName == "a.jpg")
                held.push_back(v.action.rawValue + ":" + std::to_string(v.contentLength));
        }
        EXPECT_EQ(held, c.aJpg);
        // Another bucket's row is not touched; a new scan of this one brings its figures back.
        EXPECT_EQ(world.cell(1, StorageTableModel::free), "2 unfinished uploads to cancel");
        // A new scan of bucket 0 replaces the outcome with fresh figures.
        bool scanned = false;
        world.model.scan(world.id(0), [&] { scanned = true; });
        ASSERT_TRUE(eventuallyTrue([&] { return scanned; }));
        const QString after = world.cell(0, StorageTableModel::free);
        // After the rescan the cell is again built from the new audit by couldFreeText.
        EXPECT_EQ(after, couldFreeText(*world.model.row(world.id(0))->audit, 6.95));
        // The text matches the one before the run exactly when the run failed: then a.jpg kept
        // both versions, while a successful run removed the old one.
        EXPECT_EQ(after == couldFree, c.operation != nullptr) << after.toStdString();
    }
}

// A key limited to a name prefix is refused every listing outside it: the scan counts the names it may list, the
// pane says that only those are counted, and buckets with nothing of it under the prefix have nothing to free.
TEST(StorageView, AKeyLimitedToANamePrefixCountsOnlyItsNamesAndSaysSo)
{
    // Files under p/ are added to bucket 0, and the key below may only see names starting with p/.
    PaneWorld world;
    const std::string& alpha = world.buckets[0].bucketID;
    // 300 then 100 bytes: 100 is live, 300 is old, and the a.jpg and h.jpg figures outside p/ are
    // not counted.
    world.emulator.putFile(alpha, "p/r.txt", std::string(300, 'a'));
    world.emulator.putFile(alpha, "p/r.txt", std::string(100, 'b'));
    // One unfinished upload under p/, with no parts.
    world.session->client()->startLargeFile(alpha, "p/big.iso", "b2/x-auto", {});
    // Full capabilities, but only for names starting with p/.
    const auto limited = world.emulator.createKey(
        world.master.accountID, {"listBuckets", "listFiles", "readFiles", "writeFiles", "deleteFiles"}, {}, "p/");
    world.view->setInputs(emulatorSession(world.emulator, limited), world.buckets);
    world.scanEverything();

    EXPECT_EQ(world.cell(0, StorageTableModel::live), formattedBytes(100));
    EXPECT_EQ(world.cell(0, StorageTableModel::old), formattedBytes(300) + " (1)");
    EXPECT_EQ(world.cell(0, StorageTableModel::abandoned), "1, no parts stored");
    // Bucket 1's uploads lie outside p/, so that bucket has nothing to free.
    EXPECT_EQ(world.cell(1, StorageTableModel::free), "nothing"); // its two uploads lie outside p/
    EXPECT_EQ(world.cell(2, StorageTableModel::free), "nothing");
    // The note is found by its text, not by an object name, among all labels in the pane.
    QString note;
    for (QLabel* label : world.view->findChildren<QLabel*>())
        if (label->text().contains(QStringLiteral("Sizes are counted from B2")))
            note = label->text();
    EXPECT_TRUE(note.startsWith(QStringLiteral("Only names starting with \u201Cp/\u201D are counted. Sizes are "
                                               "counted from B2, exactly.")))
        << note.toStdString();
}

// The clean-up sheet of such a key counts the bucket below the prefix and says so, and the run removes only what
// lies there: everything outside is as it was.
TEST(CleanupSheet, AKeyLimitedToANamePrefixCleansUpOnlyItsNames)
{
    PaneWorld world;
    const nuvelo::B2Bucket& alpha = world.buckets[0];
    world.emulator.putFile(alpha.bucketID, "p/r.txt", std::string(300, 'a'));
    world.emulator.putFile(alpha.bucketID, "p/r.txt", std::string(100, 'b'));
    world.session->client()->startLargeFile(alpha.bucketID, "p/big.iso", "b2/x-auto", {});
    // A second unfinished upload outside the prefix must survive the run.
    world.session->client()->startLargeFile(alpha.bucketID, "q/big.iso", "b2/x-auto", {});
    const auto limited = world.emulator.createKey(
        world.master.accountID, {"listBuckets", "listFiles", "readFiles", "writeFiles", "deleteFiles"}, {}, "p/");

    // The sheet counts with the limited key's session, so its count covers p/ only.
    CleanupSheet sheet(alpha, emulatorSession(world.emulator, limited), std::nullopt, world.cleanups);
    ASSERT_TRUE(eventuallyTrue([&] { return sheet.choice().audit() || sheet.scanError(); }));
    ASSERT_FALSE(sheet.scanError()) << sheet.scanError()->toStdString();
    QString subtitle;
    for (QLabel* label : sheet.findChildren<QLabel*>())
        if (label->text().startsWith(QStringLiteral("Choose what to delete.")))
            subtitle = label->text();
    EXPECT_EQ(subtitle, QStringLiteral("Choose what to delete. Current versions are never touched. Only names "
                                       "starting with \u201Cp/\u201D are counted."));
    sheet.acceptBox()->setChecked(true);
    // The old 300-byte p/r.txt and the 0-byte p/big.iso make two items, 300 bytes.
    EXPECT_EQ(sheet.startButton()->text(), "Delete 2 items (" + formattedBytes(300) + ")");
    sheet.startButton()->click();
    CleanupRunner* runner = world.cleanups.existingRunner(QString::fromStdString(alpha.bucketID));
    ASSERT_TRUE(runner);
    ASSERT_TRUE(eventuallyTrue([&] { return runner->phase() != CleanupRunner::Phase::working; }));
    EXPECT_EQ(runner->phase(), CleanupRunner::Phase::finished) << runner->failureMessage().toStdString();
    EXPECT_EQ(runner->deleted(), 2);

    std::vector<std::string> held;
    // Listed with the master session, which sees every name, to show that nothing outside p/
    // changed.
    for (const auto& v : world.session->client()->listFileVersions(alpha.bucketID, std::nullopt, std::nullopt, 100).files)
        held.push_back(v.fileName + ":" + v.action.rawValue + ":" + std::to_string(v.contentLength));
    EXPECT_EQ(held, (std::vector<std::string>{"a.jpg:upload:1000", "a.jpg:upload:2000", "h.jpg:hide:0",
                                              "h.jpg:upload:500", "p/r.txt:upload:100", "q/big.iso:start:0"}));
    // Only the upload outside the prefix is still unfinished.
    std::vector<std::string> unfinished;
    for (const auto& f : world.session->client()->unfinishedLargeFiles(alpha.bucketID, std::nullopt).collect())
        unfinished.push_back(f.fileName);
    EXPECT_EQ(unfinished, std::vector<std::string>{"q/big.iso"});
}

// A clean-up's outcome belongs to the key that ran it, as the scans do: under the next key the row shows
// nothing of it.
TEST(StorageView, TheLastCleanUpShowsOnlyUnderTheKeyThatRanIt)
{
    PaneWorld world;
    world.view->setInputs(world.session, world.buckets);
    world.scanEverything();
    // A 403 on deletion leaves a.jpg's old version in place, so the outcome reads one failed.
    ASSERT_NE(world.cleanUpFirstBucket("b2_delete_file_version", 403, "access_denied", "held by a legal hold"),
              nullptr);
    ASSERT_EQ(world.cell(0, StorageTableModel::free), "Cleaned up: 0 removed, 1 failed");

    // A key limited to another prefix and unable to delete.
    const auto limited =
        world.emulator.createKey(world.master.accountID, {"listBuckets", "listFiles", "readFiles"}, {}, "public/");
    // Under the new key, every row is unscanned and none carries the earlier outcome.
    world.view->setInputs(emulatorSession(world.emulator, limited), world.buckets);
    QAbstractItemModel* m = world.view->table()->model();
    for (int r = 0; r < m->rowCount(); ++r) {
        const QModelIndex cell = m->index(r, StorageTableModel::free);
        EXPECT_EQ(cell.data().toString(), "not scanned");
        EXPECT_FALSE(cell.data(Qt::ToolTipRole).toString().contains("a.jpg"));
    }
}

// The help of a clean-up that failed shows B2's message exactly as it came, also one that looks like markup.
TEST(StorageView, TheCleanUpOutcomeHelpShowsB2sMessageAsItIs)
{
    // A failure whose message looks like markup is used to check how the tooltip shows it.
    PaneWorld world;
    world.view->setInputs(world.session, world.buckets);
    world.scanEverything();
    // The listing is refused, so the run ends before anything is deleted.
    ASSERT_NE(world.cleanUpFirstBucket("b2_list_file_versions", 400, "bad_request", "<b>refused</b>"), nullptr);
    QAbstractItemModel* m = world.view->table()->model();
    QString tip;
    for (int r = 0; r < m->rowCount(); ++r) {
        if (m->index(r, 0).data(StorageTableModel::BucketIDRole).toString() == world.id(0))
            tip = m->index(r, StorageTableModel::free).data(Qt::ToolTipRole).toString();
    }
    // What the tooltip shows: Qt draws text that looks like markup as rich text.
    const QString shown = Qt::mightBeRichText(tip) ? QTextDocumentFragment::fromHtml(tip).toPlainText() : tip;
    // The literal tags must appear in the shown text, so the tooltip shows them as text rather
    // than as formatting.
    EXPECT_TRUE(shown.startsWith(QStringLiteral("B2 400 bad_request: <b>refused</b>\n"))) << shown.toStdString();
    // Both a.jpg versions are still there because the run never got past the listing.
    std::size_t held = 0;
    for (const auto& v : world.session->client()->listFileVersions(world.buckets[0].bucketID, "a.jpg", std::nullopt,
                                                                   10).files)
        held += v.fileName == "a.jpg" ? 1 : 0;
    EXPECT_EQ(held, 2u);
}

// A key that cannot list or delete versions is not offered a clean-up, and is told why, by the pane, the
// browser's banner and its Bucket menu alike. A key that can delete but not cancel uploads is offered the
// versions: the sheet shows its unfinished uploads without offering them.
TEST(StorageView, CleanUpIsRefusedToAKeyThatCannotRemove)
{
    PaneWorld world;
    // Each case lists a key's capabilities and the refusal text it should get, or none if clean-up
    // is allowed.
    struct Case {
        std::vector<std::string> capabilities;
        std::optional<QString> refusal;
    };
    const std::vector<Case> cases = {
        {{"listBuckets", "listFiles", "readFiles", "writeFiles"}, "This key cannot clean up: it lacks deleteFiles"},
        {{"listBuckets", "readFiles", "writeFiles", "deleteFiles"}, "This key cannot clean up: it lacks listFiles"},
        {{"listBuckets", "readFiles"}, "This key cannot clean up: it lacks listFiles and deleteFiles"},
        {{"listBuckets", "listFiles", "deleteFiles"}, std::nullopt},
        {{"listBuckets", "listFiles", "deleteFiles", "writeFiles"}, std::nullopt},
    };
    // The cases share one PaneWorld, so each case must replace the model's session and close its
    // sheet before the next.
    for (const Case& c : cases) {
        // The trace names the refusal, or "allowed", together with the capability count.
        const std::string what = c.refusal.value_or("allowed").toStdString() + " / "
            + std::to_string(c.capabilities.size()) + " capabilities";
        SCOPED_TRACE(what);
        auto key = world.emulator.createKey(world.master.accountID, c.capabilities);
        auto session = emulatorSession(world.emulator, key);
        // Updating the model with the new session makes earlier scans belong to the previous key.
        world.model.update(world.buckets, session);
        world.view->setInputs(world.model.session(), world.buckets);
        bool scanned = false;
        // Bucket 1 is scanned because its unfinished uploads are what the sheet's unfinished group
        // shows.
        world.model.scan(world.id(1), [&] { scanned = true; });
        ASSERT_TRUE(eventuallyTrue([&] { return scanned; }));
        world.view->selectBucketIDs({world.id(1)});
        EXPECT_EQ(world.view->cleanUpAction()->isEnabled(), !c.refusal);
        if (c.refusal) {
            EXPECT_EQ(world.view->cleanUpAction()->toolTip(), *c.refusal);
        }
        EXPECT_EQ(world.view->paneCommands()->cleanUp->isEnabled, !c.refusal);
        // The context menu is returned to the caller, who owns it and deletes it here.
        std::unique_ptr<QMenu> menu(world.view->contextMenu({world.id(1)}));
        const auto actions = menu->actions();
        const auto clean = std::find_if(actions.begin(), actions.end(),
                                        [](QAction* a) { return a->text() == "Clean Up\u2026"; });
        ASSERT_NE(clean, actions.end());
        EXPECT_EQ((*clean)->isEnabled(), !c.refusal);
        // Asking to begin a clean-up opens a sheet only when the key is allowed.
        world.view->beginCleanup(world.id(1));
        EXPECT_EQ(world.view->cleanupSheet() != nullptr, !c.refusal);
        // The browser's banner and its Bucket › Clean Up… say the same.
        CleanupBanner banner(world.cleanups, {});
        // The banner takes its refusal from the same cleanupRefusal function the other checks
        // depend on.
        banner.setRefusal(cleanupRefusal(*session));
        EXPECT_EQ(banner.cleanButton()->isEnabled(), !c.refusal);
        BrowserModel browser;
        browser.open(world.buckets[1], session);
        // The browser's Bucket menu commands, built for this bucket and session.
        const PaneCommands commands = BrowserCommands::baseCommands({browser, {}, session}, BrowserActions{});
        ASSERT_TRUE(commands.cleanUp);
        EXPECT_EQ(commands.cleanUp->isEnabled, !c.refusal);
        if (c.refusal) {
            EXPECT_EQ(banner.cleanButton()->toolTip(), *c.refusal);
            EXPECT_EQ(commands.cleanUp->help, c.refusal);
            // A refused key has no sheet, so the sheet checks below are skipped.
            continue;
        }
        // Allowed: the two unfinished uploads are shown; offered only to a key that can cancel them.
        CleanupSheet* sheet = world.view->cleanupSheet();
        // The sheet opened by beginCleanup above.
        ASSERT_TRUE(sheet);
        // Cancelling uploads needs writeFiles; without it, the group is shown but not offered.
        const bool canCancel = std::find(c.capabilities.begin(), c.capabilities.end(), "writeFiles")
            != c.capabilities.end();
        QFrame* unfinished = sheet->findChild<QFrame*>("unfinished");
        ASSERT_TRUE(unfinished);
        EXPECT_EQ(unfinished->toolTip(), canCancel ? QStringLiteral("Click to include or leave out")
                                                   : QStringLiteral("This key cannot cancel uploads: it lacks "
                                                                    "writeFiles"));
        // Toggling twice returns an offered group to how it started. For a key without writeFiles,
        // both toggles are ignored.
        sheet->toggle(CleanupGroup::unfinished);
        sheet->toggle(CleanupGroup::unfinished);
        sheet->acceptBox()->setChecked(true);
        // Only a key that can cancel has the two part-less uploads in its plan, as 2 items of 0
        // bytes.
        EXPECT_EQ(sheet->startButton()->text(), canCancel ? "Delete 2 items (0 bytes)" : "Delete 0 items (0 bytes)");
        // Closes the sheet so the next case opens a fresh one.
        sheet->close();
    }
}

// Sizes arriving while the user looks at a long list change the rows in place: the row under the pointer stays
// the same upload, and the sheet's own opening recheck stops when the sheet closes.
TEST(UnfinishedUploadsView, RowsStayPutWhileSizesArriveAndTheOpeningRecheckEndsWithTheSheet)
{
    PaneWorld world;
    nuvelo::B2Bucket uploads;
    uploads.bucketName = "uploads";
    uploads.bucketID = world.emulator.createBucket(world.master.accountID, "uploads");
    // Forty uploads, u100 to u139, make a list long enough to scroll.
    for (int i = 100; i < 140; ++i)
        world.session->client()->startLargeFile(uploads.bucketID, "u" + std::to_string(i) + ".iso", "b2/x-auto", {});
    // Loaded once and shared by both sheets below.
    UnfinishedUploadsModel model(world.log);
    bool loaded = false;
    model.load(uploads, world.session, [&] { loaded = true; });
    ASSERT_TRUE(eventuallyTrue([&] { return loaded; }));
    ASSERT_EQ(model.items().size(), 40u);

    // Walks up from the widget under the point to its row, then returns the row's file name label.
    // It returns empty when nothing there is a row.
    auto nameAt = [](QScrollArea* scroll, QPoint at) -> QString {
        QWidget* hit = scroll->viewport()->childAt(at);
        while (hit && hit->objectName() != "unfinishedRow")
            hit = hit->parentWidget();
        if (!hit)
            return {};
        for (QLabel* label : hit->findChildren<QLabel*>()) {
            if (label->text().endsWith(".iso"))
                return label->text();
        }
        return {};
    };

    {
        const int before = world.emulator.requestCount("b2_list_parts");
        // Each part listing is slowed, so sizes keep arriving after the user has scrolled.
        world.emulator.injectFault("b2_list_parts", emulatorDelay(40), 40);
        UnfinishedUploadsView sheet(model, world.session, {});
        sheet.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
        auto* scroll = sheet.findChild<QScrollArea*>();
        ASSERT_TRUE(scroll);
        ASSERT_TRUE(eventuallyTrue([&] { return scroll->verticalScrollBar()->maximum() > 0; }));
        // The user drags the scroll bar to the end and rests the pointer on a row.
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        // Halfway down the viewport, after scrolling to the end, the row under the pointer is not
        // the first upload.
        const QPoint pointer(100, scroll->viewport()->height() / 2);
        const QString under = nameAt(scroll, pointer);
        ASSERT_FALSE(under.isEmpty());
        EXPECT_NE(under, "u100.iso");
        // Waits until all 40 part listings made since the sheet opened have been counted.
        ASSERT_TRUE(eventuallyTrue([&] { return world.emulator.requestCount("b2_list_parts") - before == 40; }));
        // Lets the pool's workers finish, then gives queued results a moment to reach the sheet.
        blockingPool().waitForDone(10000);
        QTest::qWait(20);
        // Looks up the scroll area again in case it was rebuilt, and checks that the same upload
        // is under the pointer.
        scroll = sheet.findChild<QScrollArea*>();
        EXPECT_EQ(nameAt(scroll, pointer), under);
        // Removes the delay so the next block sets its own.
        world.emulator.clearFaults();
    }
    {
        const int before = world.emulator.requestCount("b2_list_parts");
        // Each listing takes half a second, so however long showing the sheet takes on a busy machine, the close
        // comes before a third could start.
        world.emulator.injectFault("b2_list_parts", emulatorDelay(500), 40);
        UnfinishedUploadsView sheet(model, world.session, {});
        sheet.show();
        // Rejecting closes the sheet as Escape would.
        sheet.reject(); // Escape
        blockingPool().waitForDone(10000);
        // At most two listings were made since the close, so the recheck ended with the sheet.
        EXPECT_LE(world.emulator.requestCount("b2_list_parts") - before, 2);
        world.emulator.clearFaults();
    }
}
