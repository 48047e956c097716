/*
 * Exercises the bucket list pane end to end under Qt Test and GoogleTest: a real MainWindow is
 * opened against an emulated B2 account, and the tests drive it through its widgets. PaneWorld
 * seeds the account and stores the key the window starts with. showPane then selects the Buckets
 * section and returns the page the detail router shows. The tests read the table model, open the
 * new-bucket, editor and delete sheets, and check what reached the emulator or the log. Injected
 * emulator faults hold requests open, so a test can close the sheet, the window or the pane while
 * B2 still works. ConfirmedWork::shared() is process-wide and counts that running work.
 */
#include "support/ShellTestSupport.h"

#include "BucketHealth.h"
#include "BucketSheets.h"
#include "BucketsView.h"
#include "ConfirmedWork.h"
#include "DetailRouter.h"
#include "MainWindow.h"
#include "RootView.h"
#include "Sidebar.h"
#include "WorkingIcon.h"

#include "Nuvelo/core/B2Client.h"

#include <QAbstractItemModelTester>
#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTableView>
#include <QTextDocument>
#include <QToolBar>
#include <QtTest/QTest>

#include <gtest/gtest.h>

namespace {

using nuvelo::B2Bucket;

// Emulator IDs and names come back as std::string, while the widgets hold QString, so every
// comparison against the UI goes through this.
QString q(const std::string& s)
{
    return QString::fromStdString(s);
}

// Lets posted work (rebuilt sections, answers of the blocking pool) run.
void settle()
{
    // One processEvents pass only runs what is already queued. Repeating it also runs events
    // posted while those were handled, up to three levels deep. Work that takes real time, such as
    // network answers, is waited for with keysWaitUntil instead.
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

// Matches the exact text and skips buttons hidden inside root, so a collapsed section's duplicate
// is not returned. The first match in findChildren order wins. Callers that call ->click()
// directly assume the button exists and crash otherwise.
QPushButton* buttonIn(QWidget* root, const QString& text)
{
    for (QPushButton* button : root->findChildren<QPushButton*>())
        if (button->text() == text && button->isVisibleTo(root))
            return button;
    return nullptr;
}

// Only writes an image when FERROWIND_SHOTS names a directory, so ordinary runs leave no files.
// The directory is created on demand, and a failed save is ignored.
void saveShot(QWidget* widget, const QString& name)
{
    const QString shots = qEnvironmentVariable("FERROWIND_SHOTS");
    if (shots.isEmpty())
        return;
    QDir().mkpath(shots);
    widget->grab().save(QDir(shots).filePath(name));
}

// Collects the non-empty texts of labels visible within root. Tests use it to check which warnings
// and hints a sheet is currently showing.
QStringList visibleTexts(QWidget* root)
{
    QStringList out;
    for (QLabel* label : root->findChildren<QLabel*>())
        if (label->isVisibleTo(root) && !label->text().isEmpty())
            out << label->text();
    return out;
}

// Covers the static text helpers that feed the table cells, the status line and the stored sort
// order, without opening a window.
TEST(BucketsTableTexts, LabelsSortValuesAndStatusLine)
{
    B2Bucket bucket;
    // A default-constructed bucket carries no lock or replication information, and both columns
    // show the placeholder.
    EXPECT_EQ(BucketsTable::objectLockLabel(bucket), "--");
    EXPECT_EQ(BucketsTable::replicationLabel(bucket), "--");
    bucket.fileLock = nuvelo::B2Readable<nuvelo::B2FileLockConfiguration>::notAuthorized();
    EXPECT_EQ(BucketsTable::objectLockLabel(bucket), "Cannot read");
    nuvelo::B2FileLockConfiguration lock;
    bucket.fileLock = nuvelo::B2Readable<nuvelo::B2FileLockConfiguration>::known(lock);
    EXPECT_EQ(BucketsTable::objectLockLabel(bucket), "Off");
    lock.isFileLockEnabled = true;
    bucket.fileLock = nuvelo::B2Readable<nuvelo::B2FileLockConfiguration>::known(lock);
    // Lock enabled without a default retention reads as "No retention"; adding a mode below makes
    // the mode the label.
    EXPECT_EQ(BucketsTable::objectLockLabel(bucket), "No retention");
    lock.defaultRetention = nuvelo::B2DefaultRetention{nuvelo::B2DefaultRetention::Mode::compliance, std::nullopt};
    bucket.fileLock = nuvelo::B2Readable<nuvelo::B2FileLockConfiguration>::known(lock);
    EXPECT_EQ(BucketsTable::objectLockLabel(bucket), "Compliance");

    bucket.replication = nuvelo::B2BucketReplication::unknown();
    EXPECT_EQ(BucketsTable::replicationLabel(bucket), "Not authorized");
    bucket.replication = nuvelo::B2BucketReplication::unconfigured();
    EXPECT_EQ(BucketsTable::replicationLabel(bucket), "None");
    nuvelo::B2ReplicationConfiguration destination;
    destination.asReplicationDestination = nuvelo::B2ReplicationDestination{{{"k1", "k2"}}};
    bucket.replication = nuvelo::B2BucketReplication::configured(destination);
    EXPECT_EQ(BucketsTable::replicationLabel(bucket), "Destination");
    // A configured replication with neither source nor destination set is shown like an
    // unconfigured one.
    bucket.replication = nuvelo::B2BucketReplication::configured({});
    EXPECT_EQ(BucketsTable::replicationLabel(bucket), "None");

    bucket.bucketInfo = {{"b", "1"}, {"a", "2"}, {"C", "3"}};
    // The keys are sorted by character code, so the capital "C" comes before "a" and "b".
    EXPECT_EQ(BucketsTable::bucketInfoKeys(bucket), "C, a, b");
    bucket.bucketType = nuvelo::B2BucketType::allPublic;
    EXPECT_EQ(BucketsTable::accessRank(bucket), 0);

    // Each tuple is error, selected, total and expected text. Totals of 0 and 14 are plural and 1
    // is singular. A non-zero selection switches to "x of y selected", and any error replaces the
    // whole line.
    const std::vector<std::tuple<std::optional<QString>, int, int, const char*>> lines = {
        {std::nullopt, 0, 1, "1 bucket"}, {std::nullopt, 0, 14, "14 buckets"}, {std::nullopt, 0, 0, "0 buckets"},
        {std::nullopt, 2, 14, "2 of 14 selected"}, {QStringLiteral("Broken."), 2, 14, "Broken."}};
    for (const auto& [error, selected, total, expected] : lines)
        EXPECT_EQ(BucketsTable::statusLine(error, selected, total), QString::fromUtf8(expected));

    // The stored sort text: unknown or broken parts are skipped; nothing usable sorts by name.
    const auto& columns = BucketsTable::sortColumns();
    // An empty stored string falls back to name ascending.
    EXPECT_EQ(TableSort::decode(QString(), columns), (SortOrder{{BucketsTable::name, Qt::AscendingOrder}}));
    // Of the three parts only lock:desc survives decoding; the unknown part and the size part are
    // dropped.
    EXPECT_EQ(TableSort::decode(QStringLiteral("bogus,lock:desc,size:asc"), columns),
              (SortOrder{{BucketsTable::lock, Qt::DescendingOrder}}));
    // Encoding writes the columns in priority order as column:direction pairs joined by commas.
    EXPECT_EQ(TableSort::encode({{BucketsTable::lock, Qt::DescendingOrder}, {BucketsTable::name, Qt::AscendingOrder}},
                                columns),
              QStringLiteral("lock:desc,name:asc"));
}

// A window connected to an account with a public, a locked, a replicating and a plain bucket.
struct PaneWorld {
    // Holds the emulator, settings, log and services that the window and the tests share.
    ShellWorld world;
    // The owner credentials, used for seeding and for reading back what the window changed.
    b2emu::Credentials account;
    // Owned through a pointer so a test can destroy the window in the middle of running work.
    std::unique_ptr<MainWindow> window;
    // IDs kept for the buckets that tests select, replicate or delete by ID.
    std::string archiveID;
    std::string photosID;

    // With no capabilities the stored key is the account's own credentials. Otherwise a restricted
    // key with just those capabilities is stored, so the window sees only what that key allows.
    // The buckets are created before the window exists, so the first listing already holds all
    // four.
    explicit PaneWorld(std::vector<std::string> capabilities = {})
    {
        account = world.emulator.createAccount();
        world.emulator.createBucket(account.accountID, "website", "allPublic");
        archiveID = world.emulator.createBucket(account.accountID, "archive-2019");
        photosID = world.emulator.createBucket(account.accountID, "photos");
        world.emulator.createBucket(account.accountID, "Raw-footage");
        b2emu::Credentials key = account;
        if (!capabilities.empty())
            key = world.emulator.createKey(account.accountID, capabilities);
        world.store(key, QStringLiteral("Studio"));
        // lastKeyID makes the window open with the key just stored instead of asking for one.
        world.settings->setValue("lastKeyID", q(key.keyID));
        window = std::make_unique<MainWindow>(world.appServices());
        window->resize(1300, 760);
    }

    RootView& root() { return *window->rootView(); }

    // Returns nullptr when waitForSwitch reports failure or when the detail page is not a
    // BucketsView, so every caller asserts on it first. Selecting the section goes through the
    // root view as a sidebar click would.
    BucketsView* showPane()
    {
        if (!waitForSwitch(root(), [&] { window->show(); }))
            return nullptr;
        root().setSelection(SidebarItem::section(SidebarItem::Kind::buckets));
        settle();
        return qobject_cast<BucketsView*>(root().detail()->currentPage());
    }

    // A fresh client on the owner key, separate from the window's possibly restricted key. Tests
    // use it to seed state and to check what the window saved.
    std::shared_ptr<nuvelo::B2Client> client()
    {
        return world.services->makeClient(q(account.keyID), q(account.applicationKey));
    }

    // listBuckets filtered by name; at(0) throws when no bucket has that name.
    B2Bucket fetch(const std::string& name)
    {
        return client()->listBuckets(name).at(0);
    }

    // Reads the view's own model row by row, so the names come back in displayed sort order.
    QStringList tableNames(BucketsView& pane)
    {
        QStringList out;
        auto* model = pane.table()->model();
        for (int row = 0; row < model->rowCount(); ++row)
            out << model->index(row, BucketsTable::name).data().toString();
        return out;
    }
};

// Seeds lock and replication state, then checks cell texts, tooltips, the live sort setting and
// the multi-selection commands.
TEST(BucketsPane, ShowsTheAccountsBucketsWithTheirStateAndSortsAsStored)
{
    PaneWorld pane;
    auto client = pane.client();
    // A locked bucket with a governance default, and archive-2019 replicating into photos.
    client->createBucket("vault-" + pane.account.accountID.substr(0, 6), nuvelo::B2BucketType::allPrivate, {}, {}, true);
    nuvelo::B2BucketUpdate retention;
    const B2Bucket vault = client->listBuckets("vault-" + pane.account.accountID.substr(0, 6)).at(0);
    retention.defaultRetention = nuvelo::B2RetentionUpdate(nuvelo::B2DefaultRetention::Mode::governance, 30,
                                                           nuvelo::B2DefaultRetention::Unit::days);
    client->updateBucket(vault.bucketID, retention);
    // A reader and a writer key for photos to accept replication with; archive's source rule uses
    // the reader.
    const auto reader = pane.world.emulator.createKey(pane.account.accountID, {"listBuckets", "listFiles", "readFiles"});
    const auto writer = pane.world.emulator.createKey(pane.account.accountID, {"listBuckets", "writeFiles"});
    client->updateReplication(pane.photosID, std::nullopt,
                              nuvelo::B2ReplicationDestination{{{reader.keyID, writer.keyID}}});
    nuvelo::B2ReplicationSource source;
    source.sourceApplicationKeyID = reader.keyID;
    source.replicationRules.push_back({"to-photos", pane.photosID, "", std::nullopt, true, 1});
    client->updateReplication(pane.archiveID, source, std::nullopt);

    BucketsView* view = pane.showPane();
    ASSERT_NE(view, nullptr);
    // Warning mode reports model inconsistencies as warnings instead of failing the test
    // immediately.
    QAbstractItemModelTester tester(view->table()->model(), QAbstractItemModelTester::FailureReportingMode::Warning);
    // Recording abandoned work against photos gives it a health summary, which row 2's name
    // tooltip must repeat.
    pane.root().health().recordAbandoned(2, 5'000'000, q(pane.photosID));
    settle();
    EXPECT_EQ(view->content()->currentWidget(), view->table());
    const QString vaultName = q(vault.bucketName);
    // By character code: capitals first.
    EXPECT_EQ(pane.tableNames(*view), (QStringList{"Raw-footage", "archive-2019", "photos", vaultName, "website"}));
    EXPECT_EQ(view->statusLabel()->text(), QStringLiteral("5 buckets"));

    auto* model = view->table()->model();
    auto cell = [&](int row, int column, int role = Qt::DisplayRole) { return model->index(row, column).data(role); };
    // Rows follow the default name order: 0 Raw-footage, 1 archive-2019, 2 photos, 3 vault, 4
    // website.
    EXPECT_EQ(cell(4, BucketsTable::access).toString(), "Public");
    EXPECT_EQ(cell(3, BucketsTable::lock).toString(), "Governance");
    EXPECT_EQ(cell(3, BucketsTable::lock, Qt::ToolTipRole).toString(),
              "Object Lock is on. New files are locked in governance mode for 30 days.");
    EXPECT_EQ(cell(1, BucketsTable::replication).toString(), "Source");
    EXPECT_EQ(cell(1, BucketsTable::replication, Qt::ToolTipRole).toString(),
              QStringLiteral("Source: Everything here is copied to photos. Rule \u201Cto-photos\u201D."));
    EXPECT_EQ(cell(2, BucketsTable::replication).toString(), "Destination");
    EXPECT_EQ(cell(2, BucketsTable::name, Qt::ToolTipRole).toString(),
              pane.root().health().summary(q(pane.photosID)).value());
    saveShot(pane.window.get(), QStringLiteral("buckets-pane.png"));

    // The table follows the stored setting without a reload. Access ascending puts public website
    // first (rank 0), and the rest then run by name descending, lowercase before the capital R.
    pane.world.settings->setValue(QStringLiteral("table.buckets.sort"), QStringLiteral("access:asc,name:desc"));
    settle();
    EXPECT_EQ(pane.tableNames(*view), (QStringList{"website", vaultName, "photos", "archive-2019", "Raw-footage"}));

    view->setSelection({q(pane.photosID), q(pane.archiveID)});
    EXPECT_EQ(view->statusLabel()->text(), QStringLiteral("2 of 5 selected"));
    // Edit and replicate are expected off with two buckets selected, and the delete title turns
    // plural.
    const auto commands = view->paneCommands();
    EXPECT_EQ(commands->deleteObject->title, QStringLiteral("Delete Buckets\u2026"));
    EXPECT_FALSE(commands->editObject->isEnabled);
    EXPECT_FALSE(commands->replicate->isEnabled);
    EXPECT_EQ(view->deleteConfirmationTitle(), QStringLiteral("Delete 2 buckets?"));
}

// Checks that the sheet validates names as typed, keeps a duplicate-name error open, and creates a
// new bucket from a name with surrounding spaces.
TEST(BucketsPane, NewBucketSheetKeepsADuplicateNameOpenAndCreatesAFreshOne)
{
    PaneWorld pane;
    const std::string taken = "taken-" + pane.account.accountID.substr(0, 8);
    // The name is taken by a second account, so the clash comes from B2's global bucket names
    // rather than the pane's own list.
    pane.world.emulator.createBucket(pane.world.emulator.createAccount().accountID, taken);
    BucketsView* view = pane.showPane();
    ASSERT_NE(view, nullptr);
    view->showNew();
    auto* sheet = qobject_cast<NewBucketView*>(view->openSheet().data());
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    // An empty name leaves Create disabled.
    EXPECT_FALSE(sheet->createButton()->isEnabled());

    // "ab_" is too short, and the footer reports the length rule first.
    QTest::keyClicks(sheet->nameField(), QStringLiteral("ab_"));
    EXPECT_EQ(sheet->footer()->text(), QStringLiteral("At least 6 characters."));
    sheet->nameField()->clear();
    QTest::keyClicks(sheet->nameField(), q(taken));
    EXPECT_TRUE(sheet->createButton()->isEnabled());
    QTest::keyClick(sheet->nameField(), Qt::Key_Return);
    // Return submits. The test waits until the bucket model stops working so the error has
    // arrived.
    ASSERT_TRUE(keysWaitUntil([&] { return !pane.root().buckets().isWorking(); }));
    settle();
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(sheet->errorLabel()->text().contains(QStringLiteral("is taken. B2 bucket names are unique")));
    saveShot(sheet, QStringLiteral("new-bucket-duplicate.png"));

    // The sheet may be deleted when it closes, and QPointer turns that into null instead of a
    // dangling pointer.
    QPointer<NewBucketView> guard(sheet);
    // The spaces around the name are trimmed before creating; the table check below looks for the
    // name without them.
    sheet->nameField()->setText(QStringLiteral("  Fresh-") + q(pane.account.accountID).left(8) + QStringLiteral("  "));
    // Choosing public shows the warning even before saving.
    sheet->publicChoice()->setChecked(true);
    EXPECT_TRUE(sheet->publicWarning()->isVisibleTo(sheet));
    QTest::keyClick(sheet->nameField(), Qt::Key_Return);
    ASSERT_TRUE(keysWaitUntil([&] { return !guard || !guard->isVisible(); }));
    EXPECT_TRUE(pane.tableNames(*view).contains(QStringLiteral("Fresh-") + q(pane.account.accountID).left(8)));
}

// Walks the editor through every section as a user would, saves once, and reads back each setting
// through a fresh client.
TEST(BucketsPane, EditorSavesEverySectionAsAUserSetsThem)
{
    PaneWorld pane;
    BucketsView* view = pane.showPane();
    ASSERT_NE(view, nullptr);
    view->setSelection({q(pane.photosID)});
    // With writeBuckets, Return on a selected row opens the editor; a key without it browses
    // instead.
    QTest::keyClick(view->table(), Qt::Key_Return);
    auto* editor = qobject_cast<EditBucketView*>(view->openSheet().data());
    ASSERT_NE(editor, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(editor));

    // Access: public, with the warning.
    for (QRadioButton* radio : editor->findChildren<QRadioButton*>())
        if (radio->text().startsWith(QStringLiteral("Public")))
            radio->click();
    EXPECT_TRUE(visibleTexts(editor).contains(QStringLiteral(
        "Making this bucket public exposes every file already in it, immediately, to anyone who learns the URL.")));

    // Bucket info: one row.
    buttonIn(editor, QStringLiteral("Add Entry"))->click();
    settle();
    auto infoFields = editor->findChildren<QLineEdit*>();
    QLineEdit* key = nullptr;
    QLineEdit* value = nullptr;
    // Finds the info row's fields by placeholder; if several rows existed, the last match would
    // win.
    for (QLineEdit* field : infoFields) {
        if (field->placeholderText() == QStringLiteral("name"))
            key = field;
        if (field->placeholderText() == QStringLiteral("value"))
            value = field;
    }
    ASSERT_TRUE(key && value);
    QTest::keyClicks(key, QStringLiteral("owner"));
    QTest::keyClicks(value, QStringLiteral("studio"));
    QTest::keyClick(value, Qt::Key_Return); // Done is the default button while the rows are edited
    settle();
    // Return in the value field finished row editing, so editingInfo is off again.
    EXPECT_FALSE(editor->state().editingInfo);

    // A lifecycle rule through Never/After.
    buttonIn(editor, QStringLiteral("Add Rule"))->click();
    settle();
    auto* hideRow = editor->findChild<QWidget*>(QStringLiteral("dayRow:Hide after"));
    ASSERT_NE(hideRow, nullptr);
    auto* picker = hideRow->findChild<QComboBox*>();
    // setCurrentIndex alone does not emit activated, so the signal is sent by hand to run the
    // handler a user's choice would. Index 1 is the choice that opens a day field, which the
    // rebuilt row below now holds.
    picker->setCurrentIndex(1);
    Q_EMIT picker->activated(1);
    settle();
    // The row is looked up again after settling, since the section was rebuilt and the old pointer
    // may be stale.
    hideRow = editor->findChild<QWidget*>(QStringLiteral("dayRow:Hide after"));
    QLineEdit* days = hideRow->findChild<QLineEdit*>();
    ASSERT_NE(days, nullptr);
    // Done stays off while the chosen After has no day count.
    EXPECT_FALSE(buttonIn(editor, QStringLiteral("Done"))->isEnabled());
    QTest::keyClicks(days, QStringLiteral("30"));
    ASSERT_TRUE(buttonIn(editor, QStringLiteral("Done"))->isEnabled());
    buttonIn(editor, QStringLiteral("Done"))->click();
    settle();

    // A CORS rule.
    buttonIn(editor, QStringLiteral("Add CORS Rule"))->click();
    settle();
    auto* corsEditor = editor->findChild<QWidget*>(QStringLiteral("corsRuleEditor"));
    ASSERT_NE(corsEditor, nullptr);
    for (QLineEdit* field : corsEditor->findChildren<QLineEdit*>())
        if (field->placeholderText() == QStringLiteral("uploads-from-site"))
            QTest::keyClicks(field, QStringLiteral("site-downloads"));
    auto* origins = corsEditor->findChild<QWidget*>(QStringLiteral("choiceRow:Origins"))->findChild<QPlainTextEdit*>();
    ASSERT_NE(origins, nullptr);
    QTest::keyClicks(origins, QStringLiteral("https://app.example.com"));
    for (QCheckBox* box : corsEditor->findChildren<QCheckBox*>())
        if (box->text() == QStringLiteral("Download by name"))
            box->click();
    settle();
    // Scrolls the rule's end into view only so the screenshot shows the edited rule.
    editor->findChild<QScrollArea*>()->ensureWidgetVisible(buttonIn(corsEditor, QStringLiteral("Remove Rule")));
    saveShot(editor, QStringLiteral("editor-cors-rule.png"));
    ASSERT_TRUE(buttonIn(editor, QStringLiteral("Done"))->isEnabled());
    buttonIn(editor, QStringLiteral("Done"))->click();
    settle();

    // Object Lock through its alert, then governance for 30 days.
    buttonIn(editor, QStringLiteral("Enable Object Lock\u2026"))->click();
    auto* alert = editor->findChild<QMessageBox*>(QStringLiteral("objectLockConfirmation"));
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text(), QStringLiteral("Enable Object Lock on \u201Cphotos\u201D?"));
    buttonIn(alert, QStringLiteral("Enable Object Lock"))->click();
    settle();
    // The lock is only marked pending; it is sent with the rest on save.
    EXPECT_TRUE(visibleTexts(editor).contains(QStringLiteral("On when you save")));
    auto* mode = editor->findChild<QComboBox*>(QStringLiteral("retentionMode"));
    ASSERT_NE(mode, nullptr);
    // Index 1 selects governance, which the read-back below confirms.
    mode->setCurrentIndex(1);
    Q_EMIT mode->activated(1);
    settle();
    auto* duration = editor->findChild<QLineEdit*>(QStringLiteral("retentionDuration"));
    ASSERT_NE(duration, nullptr);
    // A retention mode without a period blocks saving and shows why.
    EXPECT_FALSE(editor->saveButton()->isEnabled());
    EXPECT_TRUE(visibleTexts(editor).contains(QStringLiteral("A retention mode needs a period.")));
    QTest::keyClicks(duration, QStringLiteral("30"));
    buttonIn(editor, QStringLiteral("Turn On SSE-B2"))->click();
    settle();
    editor->findChild<QScrollArea*>()->ensureWidgetVisible(editor->findChild<QLineEdit*>(QStringLiteral("retentionDuration")));
    saveShot(editor, QStringLiteral("editor-object-lock.png"));

    ASSERT_TRUE(editor->saveButton()->isEnabled());
    QPointer<EditBucketView> guard(editor);
    editor->saveButton()->click();
    ASSERT_TRUE(keysWaitUntil([&] { return !guard || !guard->isVisible(); }));

    // Every section arrived in a single save: access, info, lifecycle, CORS, lock with retention,
    // and encryption.
    const B2Bucket saved = pane.fetch("photos");
    EXPECT_TRUE(saved.bucketType.isPublic());
    EXPECT_EQ(saved.bucketInfo, (std::map<std::string, std::string>{{"owner", "studio"}}));
    // The rule has an empty prefix and hides files 30 days after upload, with no deletion days.
    EXPECT_EQ(saved.lifecycleRules, (std::vector<nuvelo::B2LifecycleRule>{{"", 30, std::nullopt, std::nullopt}}));
    ASSERT_EQ(saved.corsRules.size(), 1u);
    EXPECT_EQ(saved.corsRules[0].corsRuleName, "site-downloads");
    EXPECT_EQ(saved.corsRules[0].allowedOrigins, std::vector<std::string>{"https://app.example.com"});
    ASSERT_TRUE(saved.fileLock && saved.fileLock->value());
    EXPECT_TRUE(saved.fileLock->value()->isFileLockEnabled);
    EXPECT_EQ(saved.fileLock->value()->defaultRetention->mode, nuvelo::B2DefaultRetention::Mode::governance);
    EXPECT_EQ(saved.fileLock->value()->defaultRetention->period->duration, 30);
    ASSERT_TRUE(saved.defaultEncryption && saved.defaultEncryption->value());
    EXPECT_EQ(saved.defaultEncryption->value()->mode, "SSE-B2");
    const auto lines = pane.world.log->entries();
    // The update is logged at warning level.
    EXPECT_TRUE(std::ranges::any_of(lines, [](const LogEntry& e) {
        return e.message == QStringLiteral("Updated bucket photos") && e.level == nuvelo::B2LogLevel::warning;
    }));
}

// Save pressed, then the sheet or the whole window closes while B2 holds the update: the save still reaches B2 and
// its log line is written; a window that is still there lists the bucket as saved.
TEST(BucketsPane, ASavedEditorFinishesWhenTheSheetOrTheWindowClosesMeanwhile)
{
    enum class Closing { sheet, window };
    for (const Closing closing : {Closing::sheet, Closing::window}) {
        SCOPED_TRACE(closing == Closing::sheet ? "sheet" : "window");
        PaneWorld pane;
        b2emu::Emulator& emulator = pane.world.emulator;
        BucketsView* view = pane.showPane();
        ASSERT_NE(view, nullptr);
        view->setSelection({q(pane.photosID)});
        view->editSelected();
        auto* editor = qobject_cast<EditBucketView*>(view->openSheet().data());
        ASSERT_NE(editor, nullptr);
        for (QRadioButton* radio : editor->findChildren<QRadioButton*>())
            if (radio->text().startsWith(QStringLiteral("Public")))
                radio->click();
        ASSERT_TRUE(editor->saveButton()->isEnabled());
        // Delays b2_update_bucket by 400 ms, so the close lands while the request is still out.
        b2emu::Emulator::Fault held;
        held.status = 0;
        held.delayMs = 400;
        emulator.injectFault("b2_update_bucket", held);
        const int before = emulator.requestCount("b2_update_bucket");
        editor->saveButton()->click();
        // Waits until the emulator has received the update before closing anything.
        ASSERT_TRUE(keysWaitUntil([&] { return emulator.requestCount("b2_update_bucket") > before; }));
        EXPECT_EQ(ConfirmedWork::shared().running().bucketChanges, 1); // the quit question counts it

        QPointer<EditBucketView> guard(editor);
        if (closing == Closing::sheet)
            QTest::keyClick(editor, Qt::Key_Escape);
        else
            pane.window.reset();
        EXPECT_TRUE(!guard || !guard->isVisible());

        const auto saved = [&] {
            return std::ranges::any_of(pane.world.log->entries(), [](const LogEntry& e) {
                return e.message == QStringLiteral("Updated bucket photos");
            });
        };
        // Up to 10 s, since the held request must run out and be answered first.
        ASSERT_TRUE(keysWaitUntil(saved, 10000));
        EXPECT_TRUE(pane.fetch("photos").bucketType.isPublic());
        // The quit-question count drops back to zero once the answer is in.
        EXPECT_EQ(ConfirmedWork::shared().running().bucketChanges, 0);
        // Only when the window survives can its model be checked; the listing shows photos as
        // public.
        if (closing == Closing::sheet) {
            ASSERT_TRUE(keysWaitUntil([&] { return !pane.root().buckets().isWorking(); }));
            const B2Bucket* listed = pane.root().buckets().bucket(q(pane.photosID));
            ASSERT_NE(listed, nullptr);
            EXPECT_TRUE(listed->bucketType.isPublic());
        }
    }
}

// Checks that Escape discards unsaved edits without a request, and that the replication button
// hands the bucket to the opener without saving.
TEST(BucketsPane, CancelSendsNothingAndTheEditorHandsReplicationOver)
{
    PaneWorld pane;
    BucketsView* view = pane.showPane();
    ASSERT_NE(view, nullptr);
    std::optional<std::string> replicated;
    // Stubbed so no real replication sheet opens: it records the bucket ID and returns an empty
    // dialog parented to the pane.
    view->setReplicationOpener([&](const B2Bucket& bucket, std::shared_ptr<B2Session>, std::optional<std::int64_t>,
                                   QWidget* parent) -> QDialog* {
        replicated = bucket.bucketID;
        return new QDialog(parent);
    });
    view->setSelection({q(pane.archiveID)});
    view->editSelected();
    auto* editor = qobject_cast<EditBucketView*>(view->openSheet().data());
    ASSERT_NE(editor, nullptr);
    // Adding a rule makes the editor dirty, so this checks that Escape throws that away rather
    // than saving it.
    buttonIn(editor, QStringLiteral("Add Rule"))->click();
    settle();
    const int updates = pane.world.emulator.requestCount("b2_update_bucket");
    QPointer<EditBucketView> guard(editor);
    QTest::keyClick(editor, Qt::Key_Escape);
    settle();
    EXPECT_TRUE(!guard || !guard->isVisible());
    EXPECT_EQ(pane.world.emulator.requestCount("b2_update_bucket"), updates);

    view->editSelected();
    editor = qobject_cast<EditBucketView*>(view->openSheet().data());
    ASSERT_NE(editor, nullptr);
    buttonIn(editor, QStringLiteral("Replicate or Migrate\u2026"))->click();
    ASSERT_TRUE(keysWaitUntil([&] { return replicated.has_value(); }));
    EXPECT_EQ(*replicated, pane.archiveID);
    // Handing off to replication sent no update either.
    EXPECT_EQ(pane.world.emulator.requestCount("b2_update_bucket"), updates);
}

// Covers the single-bucket path to the bulk-delete sheet and the several-bucket path through a
// confirmation and a failure report.
TEST(BucketsPane, DeleteGoesToTheBulkSheetForOneBucketAndReportsEveryFailureForSeveral)
{
    PaneWorld pane;
    auto client = pane.client();
    // archive-2019 holds a file, so B2 refuses to delete it below.
    client->uploadFile("x", pane.archiveID, "keep.txt", "text/plain", std::nullopt, {});
    BucketsView* view = pane.showPane();
    ASSERT_NE(view, nullptr);
    std::optional<std::string> bulk;
    // Replaced by a stub that records which bucket would be emptied and deleted.
    view->setBulkDeleteOpener([&](const B2Bucket& bucket, std::shared_ptr<B2Session>, std::function<void()>,
                                  QWidget* parent) -> QDialog* {
        bulk = bucket.bucketID;
        return new QDialog(parent);
    });
    // The unlisted ID is ignored, leaving one listed bucket, so the bulk-delete sheet is used.
    view->setSelection({q(pane.photosID), QStringLiteral("no-longer-listed")});
    view->requestDelete();
    EXPECT_EQ(bulk, pane.photosID) << "one listed bucket always goes through the bulk-delete sheet";
    view->openSheet()->reject();
    settle();

    // Created behind the window's back, so the list is refreshed and loading waited out before
    // selecting it.
    const std::string emptyID = pane.world.emulator.createBucket(pane.account.accountID, "zz-empty");
    view->refresh();
    ASSERT_TRUE(keysWaitUntil([&] { return !pane.root().buckets().isLoading(); }));
    view->setSelection({q(pane.archiveID), q(emptyID)});
    view->requestDelete();
    auto* confirm = qobject_cast<QMessageBox*>(view->openSheet().data());
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(confirm->text(), QStringLiteral("Delete 2 buckets?"));
    buttonIn(confirm, QStringLiteral("Delete Buckets"))->click();
    ASSERT_TRUE(keysWaitUntil([&] {
        auto* failure = qobject_cast<QMessageBox*>(view->openSheet().data());
        return failure && failure->objectName() == QStringLiteral("deleteFailure");
    }));
    auto* failure = qobject_cast<QMessageBox*>(view->openSheet().data());
    // The refusal for archive-2019 is reported, while zz-empty was deleted.
    EXPECT_TRUE(failure->informativeText().startsWith(QStringLiteral("\u201Carchive-2019\u201D still holds something.")));
    EXPECT_EQ(view->selection(), (QSet<QString>{q(pane.archiveID), q(emptyID)}))
        << "the selection stays while a bucket could not go";
    EXPECT_TRUE(pane.tableNames(*view).contains(QStringLiteral("archive-2019")));
    EXPECT_FALSE(pane.tableNames(*view).contains(QStringLiteral("zz-empty")));
}

// Several buckets confirmed, then the user opens Keys while B2 answers the first: the deletion belongs to the
// process, so every bucket is asked for, each answer is logged and a refusal still shows over the window.
TEST(BucketsPane, DeletingSeveralBucketsGoesOnWhenThePaneIsLeft)
{
    PaneWorld pane;
    b2emu::Emulator& emulator = pane.world.emulator;
    const std::string a = emulator.createBucket(pane.account.accountID, "empty-a");
    const std::string b = emulator.createBucket(pane.account.accountID, "empty-b");
    const std::string c = emulator.createBucket(pane.account.accountID, "empty-c");
    BucketsView* view = pane.showPane();
    ASSERT_NE(view, nullptr);
    // archive-2019 holds a file: B2 refuses it, the first of the four by name.
    pane.client()->uploadFile("x", pane.archiveID, "keep.txt", "text/plain", std::nullopt, {});
    view->setSelection({q(a), q(b), q(c), q(pane.archiveID)});
    // Clears earlier faults so only the 400 ms hold on b2_delete_bucket applies.
    emulator.clearFaults();
    b2emu::Emulator::Fault held;
    held.status = 0;
    held.delayMs = 400;
    emulator.injectFault("b2_delete_bucket", held);
    const int before = emulator.requestCount("b2_delete_bucket");
    view->requestDelete();
    auto* confirm = qobject_cast<QMessageBox*>(view->openSheet().data());
    ASSERT_NE(confirm, nullptr);
    buttonIn(confirm, QStringLiteral("Delete Buckets"))->click();
    ASSERT_TRUE(keysWaitUntil([&] { return emulator.requestCount("b2_delete_bucket") > before; }));
    EXPECT_EQ(ConfirmedWork::shared().running().bucketDeletions, 4); // the quit question counts every bucket

    // Switching to Keys replaces the detail page, and the deletion must go on without the pane.
    pane.root().setSelection(SidebarItem::section(SidebarItem::Kind::keys));
    settle();
    EXPECT_EQ(qobject_cast<BucketsView*>(pane.root().detail()->currentPage()), nullptr);
    ASSERT_TRUE(keysWaitUntil([&] { return ConfirmedWork::shared().running().bucketDeletions == 0; }));

    // Exactly one request per bucket, with nothing retried or skipped.
    EXPECT_EQ(emulator.requestCount("b2_delete_bucket") - before, 4);
    QStringList left;
    for (const B2Bucket& bucket : pane.client()->listBuckets())
        left << q(bucket.bucketName);
    EXPECT_FALSE(left.contains(QStringLiteral("empty-a")));
    EXPECT_FALSE(left.contains(QStringLiteral("empty-b")));
    EXPECT_FALSE(left.contains(QStringLiteral("empty-c")));
    EXPECT_TRUE(left.contains(QStringLiteral("archive-2019")));
    QStringList lines;
    for (const LogEntry& entry : pane.world.log->entries())
        if (entry.message.contains(QStringLiteral("delete bucket")) || entry.message.startsWith(QStringLiteral("Deleted")))
            lines << entry.message;
    // archive-2019 sorts before the empty buckets by character code, so its refusal is logged
    // first and the deletions follow in name order.
    EXPECT_EQ(lines, (QStringList{QStringLiteral("Could not delete bucket archive-2019"),
                                  QStringLiteral("Deleted bucket empty-a"), QStringLiteral("Deleted bucket empty-b"),
                                  QStringLiteral("Deleted bucket empty-c")}));
    // The failure box hangs off the window rather than the closed pane, so it is still shown.
    QMessageBox* failure = pane.window->findChild<QMessageBox*>(QStringLiteral("deleteFailure"));
    ASSERT_NE(failure, nullptr);
    EXPECT_TRUE(failure->isVisible());
    EXPECT_TRUE(failure->informativeText().startsWith(QStringLiteral("\u201Carchive-2019\u201D still holds something.")));
}

// A key without writeBuckets must lose the editing commands, disable New Bucket, and make Return
// browse.
TEST(BucketsPane, RowMenuAndCommandsFollowTheKeysCapabilities)
{
    PaneWorld pane({"listBuckets", "listFiles", "readFiles"});
    BucketsView* view = pane.showPane();
    ASSERT_NE(view, nullptr);
    std::unique_ptr<QMenu> menu(view->rowMenu(q(pane.photosID)));
    QStringList titles;
    for (QAction* action : menu->actions())
        if (!action->isSeparator())
            titles << action->text();
    // The menu offers no edit or delete for this key.
    EXPECT_EQ(titles, (QStringList{"Browse Bucket", QStringLiteral("Replicate or Migrate\u2026"), "Copy Bucket Name",
                                   "Copy Bucket ID"}));
    EXPECT_FALSE(view->canCreate());
    // The first toolbar action is New Bucket; its tooltip names the missing capability.
    QAction* newBucket = view->toolbar()->actions().front();
    EXPECT_FALSE(newBucket->isEnabled());
    EXPECT_EQ(newBucket->toolTip(), QStringLiteral("This key cannot create buckets: it lacks writeBuckets"));
    // Without writeBuckets Return browses instead of editing.
    view->setSelection({q(pane.photosID)});
    // Return selects the bucket's own sidebar item instead of opening the editor.
    QTest::keyClick(view->table(), Qt::Key_Return);
    settle();
    ASSERT_TRUE(pane.root().selection().has_value());
    EXPECT_EQ(*pane.root().selection(), SidebarItem::bucket(q(pane.photosID)));
}

} // namespace

namespace {

// Two keys: one cannot read retention settings, the other can read them but not change them.
TEST(BucketsPane, SettingsTheKeyCannotReadOrChangeOfferNoControl)
{
    PaneWorld noRead({"listBuckets", "listFiles", "writeBuckets", "readBucketEncryption"});
    BucketsView* view = noRead.showPane();
    ASSERT_NE(view, nullptr);
    auto* model = view->table()->model();
    // Row 0 is Raw-footage. The lock cell says it cannot read, and its tooltip names
    // readBucketRetentions.
    EXPECT_EQ(model->index(0, BucketsTable::lock).data().toString(), QStringLiteral("Cannot read"));
    EXPECT_EQ(model->index(0, BucketsTable::lock).data(Qt::ToolTipRole).toString(),
              QStringLiteral("This key cannot read Object Lock settings: it lacks readBucketRetentions"));
    EXPECT_EQ(model->index(0, BucketsTable::replication).data().toString(), QStringLiteral("Not authorized"));
    view->setSelection({q(noRead.photosID)});
    view->editSelected();
    auto* editor = qobject_cast<EditBucketView*>(view->openSheet().data());
    ASSERT_NE(editor, nullptr);
    EXPECT_TRUE(visibleTexts(editor).contains(QStringLiteral(
        "This key cannot read the Object Lock setting, so Ferrowind cannot say whether this bucket is locked, or "
        "change it.")));
    // Without read access no enable button is offered at all, and encryption is disabled with its
    // reason.
    EXPECT_EQ(buttonIn(editor, QStringLiteral("Enable Object Lock\u2026")), nullptr);
    EXPECT_FALSE(buttonIn(editor, QStringLiteral("Turn On SSE-B2"))->isEnabled())
        << "the key lacks writeBucketEncryption";
    EXPECT_TRUE(visibleTexts(editor).contains(
        QStringLiteral("This key cannot change encryption: it lacks writeBucketEncryption.")));
    // The save arguments leave the lock and retention unset, so a save cannot touch settings the
    // key cannot see.
    const auto update = editor->state().saveArguments();
    EXPECT_FALSE(update.fileLockEnabled);
    EXPECT_FALSE(update.defaultRetention);
    // Rejecting the editor closes it before the second world opens its own window.
    editor->reject();
    settle();

    PaneWorld noWrite({"listBuckets", "listFiles", "writeBuckets", "readBucketRetentions"});
    view = noWrite.showPane();
    ASSERT_NE(view, nullptr);
    view->setSelection({q(noWrite.photosID)});
    view->editSelected();
    editor = qobject_cast<EditBucketView*>(view->openSheet().data());
    ASSERT_NE(editor, nullptr);
    // With read access the button is present but disabled, with the missing write capability
    // shown.
    QPushButton* enable = buttonIn(editor, QStringLiteral("Enable Object Lock\u2026"));
    ASSERT_NE(enable, nullptr);
    EXPECT_FALSE(enable->isEnabled());
    EXPECT_TRUE(visibleTexts(editor).contains(
        QStringLiteral("This key cannot change Object Lock: it lacks writeBucketRetentions.")));
}

} // namespace

namespace {

// Checks the accessible name and description of table cells that a screen reader announces.
TEST(BucketsPane, AScreenReaderHearsEachRowsTypeWarningAndHelp)
{
    PaneWorld pane;
    const std::string vaultName = "vault-" + pane.account.accountID.substr(0, 6);
    pane.client()->createBucket(vaultName, nuvelo::B2BucketType::allPrivate, {}, {}, true);
    BucketsView* view = pane.showPane();
    ASSERT_NE(view, nullptr);
    pane.root().health().recordAbandoned(2, 5'000'000, q(pane.photosID));
    settle();
    ASSERT_EQ(pane.tableNames(*view),
              (QStringList{"Raw-footage", "archive-2019", "photos", q(vaultName), "website"}));
    // The health summary recorded for photos, which starts the description of photos' name cell.
    const QString warning = pane.root().health().summary(q(pane.photosID)).value();

    QAccessibleInterface* table = QAccessible::queryAccessibleInterface(view->table());
    ASSERT_NE(table, nullptr);
    ASSERT_NE(table->tableInterface(), nullptr);
    auto help = [&](int row, int column) {
        return view->table()->model()->index(row, column).data(Qt::ToolTipRole).toString();
    };
    struct Case {
        int row;
        int column;
        QString name;
        QString description;
    };
    // The name joins the cell text, the access type on name cells, and "warning" where there is
    // something to warn about. The description is the tooltip, or empty where the cell has none.
    const Case cases[] = {
        {2, BucketsTable::name, "photos, private bucket, warning",
         warning + " Private: every read needs an authorized key."},
        {4, BucketsTable::name, "website, public bucket",
         "Public: anyone with a file's URL can read it without a key."},
        {0, BucketsTable::name, "Raw-footage, private bucket", "Private: every read needs an authorized key."},
        {3, BucketsTable::lock, "No retention, warning", help(3, BucketsTable::lock)},
        {1, BucketsTable::replication, "None", "No replication is set up."},
        {1, BucketsTable::access, "Private", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        QAccessibleInterface* cell = table->tableInterface()->cellAt(c.row, c.column);
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(cell->text(QAccessible::Name), c.name);
        EXPECT_EQ(cell->text(QAccessible::Description), c.description);
    }
    // Guards against the lock case passing by comparing two empty strings.
    EXPECT_FALSE(help(3, BucketsTable::lock).isEmpty());
}

// A prefix that looks like markup must show literally in the lifecycle tooltip.
TEST(BucketsPane, ALifecycleRulesPrefixShowsInItsHelpAsItIs)
{
    PaneWorld pane;
    const std::string name = "tags-" + pane.account.accountID.substr(0, 6);
    pane.client()->createBucket(name, nuvelo::B2BucketType::allPrivate, {},
                                {{"<b>logs</b>/", 7, std::nullopt, std::nullopt}}, false);
    BucketsView* view = pane.showPane();
    ASSERT_NE(view, nullptr);
    settle();
    const int row = int(pane.tableNames(*view).indexOf(q(name)));
    ASSERT_GE(row, 0);
    const QString tip = view->table()->model()->index(row, BucketsTable::lifecycle).data(Qt::ToolTipRole).toString();
    // Qt draws a tooltip as rich text whenever it looks like markup.
    QTextDocument shown;
    if (Qt::mightBeRichText(tip))
        shown.setHtml(tip);
    else
        shown.setPlainText(tip);
    // The tags survive as text whichever way Qt renders the tooltip, so the prefix was not taken
    // as markup.
    EXPECT_EQ(shown.toPlainText(), QStringLiteral("<b>logs</b>/: hidden 7 days after upload"));
}

// Deletes through the model directly and checks that the row is flagged, shows a working icon, and
// blocks other deletes until the answer arrives.
TEST(BucketsPane, ARowBeingDeletedIsDimmedBehindAWorkingIcon)
{
    PaneWorld pane;
    BucketsView* view = pane.showPane();
    ASSERT_NE(view, nullptr);
    const B2Bucket photos = *pane.root().buckets().bucket(q(pane.photosID));
    view->setSelection({q(pane.archiveID)});
    EXPECT_TRUE(view->canDelete());
    bool done = false;
    // The callback only sets a flag the test waits on.
    pane.root().buckets().deleteBucket(photos, [&] { done = true; });
    auto* model = view->table()->model();
    int row = 0;
    while (model->index(row, BucketsTable::name).data().toString() != QStringLiteral("photos"))
        ++row;
    const QModelIndex name = model->index(row, BucketsTable::name);
    // The in-flight flag is set on more than one column of the row.
    EXPECT_TRUE(name.data(BucketsTable::inFlightRole).toBool());
    EXPECT_TRUE(model->index(row, BucketsTable::id).data(BucketsTable::inFlightRole).toBool());
    // The working icon lives in an index widget placed over the name cell.
    auto* icon = view->table()->indexWidget(name) ? view->table()->indexWidget(name)->findChild<WorkingIcon*>() : nullptr;
    ASSERT_NE(icon, nullptr);
    EXPECT_TRUE(icon->isWorking());
    EXPECT_FALSE(view->canDelete()) << "nothing else starts while the model works";
    ASSERT_TRUE(keysWaitUntil([&] { return done; }));
    EXPECT_FALSE(pane.tableNames(*view).contains(QStringLiteral("photos")));
    // Once the deletion finishes, no row keeps an index widget behind.
    for (int r = 0; r < model->rowCount(); ++r)
        EXPECT_EQ(view->table()->indexWidget(model->index(r, BucketsTable::name)), nullptr);
}

// The table must hold keyboard focus when the pane first appears and again after returning from
// another section.
TEST(BucketsPane, TheTableTakesTheKeyboardEachTimeItAppears)
{
    PaneWorld pane;
    BucketsView* view = pane.showPane();
    ASSERT_NE(view, nullptr);
    // The keys the window receives go to the table: the arrows and Return work at once.
    ASSERT_TRUE(keysWaitUntil([&] { return pane.window->focusWidget() == view->table(); }));

    // Another section takes the keyboard; coming back, the table has it again.
    pane.root().setSelection(SidebarItem::section(SidebarItem::Kind::keys));
    settle();
    ASSERT_EQ(qobject_cast<BucketsView*>(pane.root().detail()->currentPage()), nullptr);
    // Focus is moved to the sidebar explicitly, so that getting it back is really tested.
    pane.root().sidebar()->list()->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(keysWaitUntil([&] { return pane.window->focusWidget() != view->table(); }));
    pane.root().setSelection(SidebarItem::section(SidebarItem::Kind::buckets));
    settle();
    auto* again = qobject_cast<BucketsView*>(pane.root().detail()->currentPage());
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(keysWaitUntil([&] { return pane.window->focusWidget() == again->table(); }));
}

} // namespace
