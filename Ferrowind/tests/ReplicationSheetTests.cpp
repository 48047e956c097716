/*
 * Drives the replication sheet against a shared B2 emulator and checks each of its pages: the
 * intent cards, the source-bucket list, the folder picker (one listing call per level), the
 * destination account and bucket, the scan before starting, the key names, the review, and the run
 * itself. The fixture builds settings, an activity log, a keychain over an in-memory secret store
 * and a key store whose services point at the emulator. It then creates one account whose key
 * holds every capability, a session signed in with that key, and one bucket. Tests open the sheet
 * through the fixture and move on either with the primary button, as a person would, or by setting
 * the wizard state directly. They poll with eventuallyTrue for work that finishes asynchronously.
 * Faults injected into the emulator delay or refuse chosen calls to exercise late answers and
 * errors, and TearDown clears them and drains the blocking pool so no background call outlives its
 * test.
 */
#include "ActivityLog.h"
#include "AppContext.h"
#include "BackgroundTask.h"
#include "FormRows.h"
#include "KeyStore.h"
#include "PlainLabel.h"
#include "Keychain.h"
#include "ProcessServices.h"
#include "ReplicationCopy.h"
#include "ReplicationDestinationPage.h"
#include "ReplicationFilesPage.h"
#include "ReplicationFolderPicker.h"
#include "ReplicationIntentPage.h"
#include "ReplicationJob.h"
#include "ReplicationKeysPage.h"
#include "ReplicationLimitationsPage.h"
#include "ReplicationProgress.h"
#include "ReplicationReviewPage.h"
#include "ReplicationRunner.h"
#include "ReplicationSheet.h"
#include "ReplicationSourcePage.h"
#include "Settings.h"

#include "support/EmulatorSession.h"
#include "support/InMemorySecretStore.h"
#include "support/KeysTestSupport.h"
#include "support/QtPrinters.h"

#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2CurlTransport.h"
#include "Nuvelo/testsupport/FakeSleeper.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

using nuvelo::B2Bucket;
using Choice = ReplicationDestinationChoice;
using Step = ReplicationStep;

// Emulator IDs, names and keys come back as std::string; this converts them so they compare
// directly with widget text and wizard values.
QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

// Collects the raw name of each capability in the library's own order, so account() can make a
// standard key holding all of them.
std::vector<std::string> allCapabilities()
{
    std::vector<std::string> names;
    for (const auto& capability : nuvelo::B2Capability::allOrdered())
        names.push_back(capability.rawValue());
    return names;
}

// All tests share one emulator, so accounts and buckets are told apart by fresh account IDs and by
// the counter in bucketIn rather than by a clean server.
b2emu::Emulator& emu()
{
    return sharedEmulator();
}

// As the tests use it with injectFault, this fault carries no error status, only a delay of ms
// milliseconds. That holds the named call open long enough for a test to change its choice before
// the answer comes back.
b2emu::Emulator::Fault delay(int ms)
{
    b2emu::Emulator::Fault fault;
    fault.status = 0;
    fault.delayMs = ms;
    return fault;
}

// Pictures for a look by eye, when FERROWIND_SHOTS names a folder.
void shot(QWidget* widget, const QString& name)
{
    // With the variable unset this returns at once, so pictures cost nothing in a normal run.
    const QString folder = qEnvironmentVariable("FERROWIND_SHOTS");
    if (folder.isEmpty())
        return;
    // mkpath creates the folder and any missing parents, and it does not fail when they already
    // exist.
    QDir().mkpath(folder);
    // The short wait lets pending repaints land before grab, so the picture shows the state the
    // test just set rather than the previous frame.
    QTest::qWait(20);
    widget->grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

bool isRed(const QLabel* label)
{
    // An exact match on the WindowText colour; a label left in the default palette, or in any
    // other shade, reads as not red. The tests use it for error and name-problem labels.
    return label->palette().color(QPalette::WindowText) == QColor(0xd7, 0x00, 0x15);
}

bool isOrange(const QLabel* label)
{
    // Used for warnings and for a stopped, partial scan. The full scan summary is checked as not
    // orange, which separates the two styles.
    return label->palette().color(QPalette::WindowText) == QColor(0xc9, 0x34, 0x00);
}

// Two accounts of the shared emulator, each signed in with a standard key (B2 refuses a master key for
// replication), stored in an in-memory secret store under their account names, with a key store over it.
class Sheet : public ::testing::Test {
protected:
    // Each object built here takes a reference or pointer to one built before it: the log reads
    // settings, the keychain writes through the secret store and logs, and the key store needs
    // keychain, settings, log and services. The order therefore cannot change without
    // dereferencing an empty pointer.
    void SetUp() override
    {
        // The temporary folder holds settings.ini and is removed with the fixture, so stored jobs
        // and keys never leak between tests.
        ASSERT_TRUE(m_dir.isValid());
        settings = std::make_unique<Settings>(m_dir.filePath(QStringLiteral("settings.ini")));
        log = std::make_unique<ActivityLog>(*settings, QString());
        keychain = std::make_unique<Keychain>(secrets, *settings, log.get());
        // The services send real HTTP over curl to the emulator's base URL, discard library
        // logging, and use the library's test-support sleeper.
        auto services = std::make_shared<ProcessServices>(std::make_shared<nuvelo::B2CurlTransport>(),
                                                          std::make_shared<nuvelo::B2NullLogSink>(), emu().baseURL(),
                                                          std::make_shared<nuvelo::testsupport::FakeSleeper>());
        store = std::make_unique<KeyStore>(*keychain, *settings, *log, services);
        context = std::make_unique<AppContext>(*settings);
        // studio's key holds every capability. own is a session signed in with that key and stands
        // for the signed-in account throughout. source is the bucket that openOnSource starts
        // from.
        studio = account("Studio", allCapabilities());
        own = emulatorSession(emu(), studio);
        source = bucketIn(studio, "photos");
    }

    void TearDown() override
    {
        // Faults are cleared first, so a delay or refusal left over from this test cannot slow the
        // closing sheet or the next test.
        emu().clearFaults();
        // sheet is a QPointer, so it reads null when a test has already deleted the sheet, and
        // both close and delete are then skipped; delete on null does nothing.
        if (sheet)
            sheet->close();
        delete sheet;
        // Waits up to ten seconds for background listings and sign-ins still running. qWait(0)
        // then delivers their queued results before the stores they may touch are destroyed.
        blockingPool().waitForDone(10000);
        QTest::qWait(0);
    }

    // A new account named `name`; its key with `capabilities` is stored under that account.
    b2emu::Credentials account(const QString& name, std::vector<std::string> capabilities)
    {
        // Keys belong to an account, so a master account comes first. Only the restricted key it
        // mints is stored, because replication refuses a master key.
        const auto master = emu().createAccount();
        const auto key = emu().createKey(master.accountID, std::move(capabilities));
        // The key is saved with the label "<name> key" and its account ID. The account name is
        // saved separately, and it is what the account picker shows, e.g. "Home".
        keychain->saveKey(q(key.keyID), q(key.applicationKey), name + QStringLiteral(" key"), q(master.accountID));
        keychain->saveAccountName(name, q(master.accountID));
        // Reloading makes the key store see the new key before any sheet opens. EXPECT is used
        // rather than ASSERT because this helper returns a value.
        EXPECT_TRUE(keysReloaded(*store));
        return key;
    }

    // A bucket of that account, named uniquely for this test.
    B2Bucket bucketIn(const b2emu::Credentials& owner, const std::string& stem)
    {
        // The static counter gives every bucket a unique suffix, e.g. stem "photos" becomes
        // "photos-1", and a later "archive" becomes "archive-2". This keeps names from clashing on
        // the shared emulator across all tests of the run.
        const std::string name = stem + "-" + std::to_string(++s_counter);
        B2Bucket bucket;
        bucket.accountID = owner.accountID;
        bucket.bucketID = emu().createBucket(owner.accountID, name);
        bucket.bucketName = name;
        return bucket;
    }

    ReplicationSheet& open(std::shared_ptr<ReplicationWizardState> wizard, std::vector<B2Bucket> buckets = {},
                           std::optional<std::int64_t> knownFileCount = std::nullopt)
    {
        // The sheet is created with new and owned by the test: TearDown or the test deletes it,
        // and the QPointer field notices. The inputs pass the signed-in session, key store,
        // context, the buckets for the first page, and an optional known file count used by the
        // scan page.
        sheet = new ReplicationSheet(ReplicationSheet::Inputs{own, *store, *context, std::move(buckets), knownFileCount},
                                     std::move(wizard));
        sheet->show();
        // Waiting for exposure lets geometry-based clicks, like the one at a row's right end, land
        // on real widgets.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(sheet));
        return *sheet;
    }

    ReplicationSheet& openOnSource(std::optional<std::int64_t> knownFileCount = std::nullopt)
    {
        // Opened on a bucket, the wizard already has its source and starts at the intent step; the
        // empty list means no bucket page is offered.
        return open(ReplicationWizardState::openedOnBucket(source, *settings, log.get()), {}, knownFileCount);
    }

    // Destination buckets load asynchronously after each account change or reload, so this polls
    // until the wizard reports that no load is pending.
    bool loaded() { return eventuallyTrue([&] { return !sheet->wizard().isLoadingDestination(); }); }

    void forward()
    {
        // Clicks the primary button as a person would. A failing assertion prints the blocker
        // label, so a test that stops on a step shows why it was blocked.
        ASSERT_TRUE(sheet->primaryButton()->isEnabled()) << sheet->blockerLabel()->text().toStdString();
        QTest::mouseClick(sheet->primaryButton(), Qt::LeftButton);
    }

    template <class Page>
    Page* page()
    {
        // Yields null when a different page type is shown, which lets tests assert which step they
        // reached.
        return qobject_cast<Page*>(sheet->page());
    }

    static void pick(QComboBox* combo, const QString& text)
    {
        // findText needs the exact item text; a missing entry fails with the text printed and
        // returns from this helper.
        const int index = combo->findText(text);
        ASSERT_GE(index, 0) << text.toStdString();
        combo->setCurrentIndex(index);
        // setCurrentIndex does not emit activated, which Qt sends only for user interaction, so it
        // is emitted here to act like a real pick.
        Q_EMIT combo->activated(index);
    }

    // Inline static, so a single counter lives for the whole test process and numbers keep rising
    // across tests.
    static inline int s_counter = 0;
    QTemporaryDir m_dir;
    // Declared before keychain, so it is destroyed after it; the keychain keeps using it to its
    // end.
    InMemorySecretStore secrets;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<ActivityLog> log;
    std::unique_ptr<Keychain> keychain;
    std::unique_ptr<KeyStore> store;
    std::unique_ptr<AppContext> context;
    b2emu::Credentials studio;
    std::shared_ptr<B2Session> own;
    B2Bucket source;
    // QPointer, so a sheet deleted by a test reads as null in TearDown.
    QPointer<ReplicationSheet> sheet;
};

// Opened on a bucket, the sheet starts at step 1 of 6 with no Back button, Continue enabled, and
// its tooltip naming the next step.
TEST_F(Sheet, OpenedOnABucketItOffersTheIntentCards)
{
    openOnSource();
    EXPECT_EQ(sheet->titleLabel()->text(), QStringLiteral("Replicate or Migrate \u201C") + q(source.bucketName) + "\u201D");
    EXPECT_EQ(sheet->indicator()->accessibleName(), "Step 1 of 6, What to do");
    EXPECT_FALSE(sheet->backButton()->isVisible());
    EXPECT_TRUE(sheet->primaryButton()->isEnabled());
    EXPECT_EQ(sheet->primaryButton()->text(), "Continue");
    EXPECT_EQ(sheet->primaryButton()->toolTip(), "Go on to Which files");
    // With nothing blocking, the blocker label holds a single space rather than an empty string.
    EXPECT_EQ(sheet->blockerLabel()->text(), " ");

    auto* intents = page<ReplicationIntentPage>();
    ASSERT_NE(intents, nullptr);
    ReplicationIntentCard* migrate = intents->card(ReplicationIntent::migrate);
    ReplicationIntentCard* replicate = intents->card(ReplicationIntent::replicate);
    EXPECT_EQ(migrate->accessibleName(), "Migrate. Copy everything that is here to another bucket. Ferrowind tells you "
                                         "when it has all arrived, and you finish the job to stop it copying anything "
                                         "more.");
    EXPECT_EQ(replicate->accessibleName(), "Replicate. Keep copying what arrives here to another bucket.");
    shot(sheet, "wizard-1-what-to-do");

    // migrate is already selected here, so clicking its card again must emit no changed signal.
    QSignalSpy changed(&sheet->wizard(), &ReplicationWizardState::changed);
    QTest::mouseClick(migrate, Qt::LeftButton);
    EXPECT_EQ(changed.count(), 0) << "the selected card changes nothing";
    EXPECT_TRUE(migrate->isChecked());
    EXPECT_FALSE(replicate->isChecked());

    // Each click sets the intent and flips both cards, so exactly one stays checked, and the step
    // never moves.
    QTest::mouseClick(replicate, Qt::LeftButton);
    EXPECT_EQ(sheet->wizard().intent(), ReplicationIntent::replicate);
    EXPECT_TRUE(replicate->isChecked());
    EXPECT_FALSE(migrate->isChecked());
    QTest::mouseClick(migrate, Qt::LeftButton);
    EXPECT_EQ(sheet->wizard().intent(), ReplicationIntent::migrate);
    EXPECT_EQ(sheet->wizard().step(), Step::whatToDo) << "choosing does not move on";
    EXPECT_TRUE(migrate->isChecked());
    EXPECT_FALSE(replicate->isChecked());
}

TEST_F(Sheet, OpenedFromAPaneItAsksForTheBucketFirst)
{
    // This bucket gets two source rules, which the row's note calls Backblaze's limit, so its row
    // is disabled.
    B2Bucket full = bucketIn(studio, "full");
    nuvelo::B2ReplicationConfiguration rules;
    rules.asReplicationSource.emplace();
    rules.asReplicationSource->replicationRules = {{"a", "x", "", true, true, 1}, {"b", "y", "", true, true, 2}};
    full.replication = nuvelo::B2BucketReplication::configured(rules);
    B2Bucket unreadable = bucketIn(studio, "unreadable");
    // unknown means the key could not read the setting; it counts as no rules, so this row stays
    // enabled.
    unreadable.replication = nuvelo::B2BucketReplication::unknown();
    // Opened from a pane, the wizard starts on the bucket list with migrate preset and no source,
    // so Continue waits for a pick.
    open(ReplicationWizardState::openedFromPane(ReplicationIntent::migrate, *settings, log.get()),
         {source, full, unreadable});

    EXPECT_EQ(sheet->titleLabel()->text(), "New Migration");
    EXPECT_FALSE(sheet->backButton()->isVisible());
    EXPECT_FALSE(sheet->primaryButton()->isEnabled());
    EXPECT_EQ(sheet->blockerLabel()->text(), "Choose the bucket to copy from.");
    auto* buckets = page<ReplicationSourcePage>();
    ASSERT_NE(buckets, nullptr);
    EXPECT_EQ(buckets->headerLabel()->text(), "Which bucket would you like to migrate?");
    // Rows and notes follow the order of the buckets passed in; a bucket with nothing to say gets
    // a null note.
    ASSERT_EQ(buckets->rows().size(), 3);
    EXPECT_TRUE(buckets->rows()[0]->isEnabled());
    EXPECT_FALSE(buckets->rows()[1]->isEnabled());
    EXPECT_TRUE(buckets->rows()[2]->isEnabled()) << "a setting the key cannot read counts no rules";
    EXPECT_EQ(buckets->notes()[0], nullptr);
    ASSERT_NE(buckets->notes()[1], nullptr);
    EXPECT_EQ(buckets->notes()[1]->text(), "Already has two rules, which is Backblaze's limit.");
    ASSERT_NE(buckets->footerLabel(), nullptr);
    shot(sheet, "wizard-0-which-bucket");

    // A click on the disabled row reaches nothing, so no source is set.
    QTest::mouseClick(buckets->rows()[1], Qt::LeftButton);
    EXPECT_FALSE(sheet->wizard().sourceBucket()) << "a full bucket cannot be chosen";
    // Choosing a row sets the source but keeps the page; Continue is what moves on.
    buckets->rows()[0]->click();
    EXPECT_EQ(page<ReplicationSourcePage>(), buckets) << "choosing keeps the page";
    ASSERT_TRUE(sheet->wizard().sourceBucket());
    EXPECT_EQ(sheet->wizard().sourceBucket()->bucketID, source.bucketID);
    buckets->rows()[0]->click();
    EXPECT_TRUE(buckets->rows()[0]->isChecked()) << "a second click keeps the mark";
    QRadioButton* last = buckets->rows()[2];
    // The click lands four pixels from the right edge, past the radio's text, so it checks that
    // the whole width of the row takes the click.
    QTest::mouseClick(last, Qt::LeftButton, {}, QPoint(last->width() - 4, last->height() / 2));
    EXPECT_EQ(sheet->wizard().sourceBucket()->bucketID, unreadable.bucketID) << "the row's empty end takes the click";
    EXPECT_FALSE(buckets->rows()[0]->isChecked());
    EXPECT_TRUE(buckets->rows()[2]->isChecked());
    // Once a source is picked, the title names it and the intent instead of "New Migration".
    EXPECT_EQ(sheet->titleLabel()->text(), QStringLiteral("Migrate \u201C") + q(unreadable.bucketName) + "\u201D");
    EXPECT_TRUE(sheet->primaryButton()->isEnabled());

    // A standalone wizard state and page, outside any sheet, show the replicate wording and that
    // an empty list makes neither rows nor a footer.
    ReplicationWizardState replication(Step::whichBucket, *settings, log.get());
    replication.setIntent(ReplicationIntent::replicate);
    ReplicationSourcePage none({}, replication);
    EXPECT_EQ(none.headerLabel()->text(), "Which bucket would you like to replicate from?");
    EXPECT_TRUE(none.rows().isEmpty());
    EXPECT_EQ(none.footerLabel(), nullptr);
}

TEST_F(Sheet, TheFolderPickerBrowsesOneLevelPerCall)
{
    // top.txt has no folder and photos has a subfolder, so the top level lists exactly four
    // folders, in name order.
    for (const char* name : {"2024/a.jpg", "docs/readme.txt", "photos/2024/b.jpg", "photos/x.txt", "q2-2020/c.jpg",
                             "top.txt"})
        emu().putFile(source.bucketID, name, "x");
    openOnSource();
    // With replicate chosen, the files page shows the existing-files toggle, on by default, and
    // the scope starts as everything.
    sheet->wizard().setIntent(ReplicationIntent::replicate);
    forward();
    auto* files = page<ReplicationFilesPage>();
    ASSERT_NE(files, nullptr);
    EXPECT_TRUE(files->everythingButton()->isChecked());
    EXPECT_FALSE(files->folderRow()->isVisible());
    EXPECT_TRUE(files->existingFilesToggle()->isVisible());
    EXPECT_TRUE(files->existingFilesToggle()->isChecked());
    shot(sheet, "wizard-2-which-files");

    // Escape leaves the scope as it was.
    files->folderButton()->click();
    // The folder option only opens the picker; the scope stays everything until a folder is
    // actually chosen.
    ASSERT_TRUE(files->picker());
    EXPECT_TRUE(files->everythingButton()->isChecked()) << "the folder option waits for a folder";
    QTest::keyClick(files->picker(), Qt::Key_Escape);
    EXPECT_TRUE(eventuallyTrue([&] { return !sheet->wizard().showingFolderPicker(); }));
    EXPECT_TRUE(sheet->wizard().scope().isEverything());

    files->folderButton()->click();
    ReplicationFolderPicker* picker = files->picker();
    ASSERT_TRUE(picker);
    // The first level loads asynchronously through one listing call, which the calls label counts.
    EXPECT_TRUE(eventuallyTrue([&] { return !picker->isLoading(); }));
    EXPECT_EQ(picker->titleLabel()->text(), QStringLiteral("Choose a folder in \u201C") + q(source.bucketName) + "\u201D");
    EXPECT_EQ(picker->folders(), (QStringList{"2024", "docs", "photos", "q2-2020"}));
    EXPECT_EQ(picker->callsMade(), 1);
    EXPECT_EQ(picker->callsLabel()->text(), "Each level you open is one listing call. 1 so far.");
    EXPECT_FALSE(picker->chooseButton()->isEnabled());
    EXPECT_EQ(picker->chooseButton()->text(), "Choose a Folder");
    shot(picker, "wizard-folder-picker");

    // The filter shows and hides the rows of the level; it makes none.
    const QList<QPushButton*> madeRows = picker->folderRows();
    // The filter ignores surrounding spaces: " 20 " keeps the names containing "20", that is 2024
    // and q2-2020, and hides docs and photos. Every row shown is a button already made for the
    // level.
    QTest::keyClicks(picker->filterField(), " 20 ");
    QStringList shown;
    for (QPushButton* row : picker->folderRows()) {
        shown << row->text();
        EXPECT_TRUE(madeRows.contains(row));
    }
    EXPECT_EQ(shown, (QStringList{"2024", "q2-2020"}));
    EXPECT_FALSE(picker->messageLabel()->isVisible());
    // keyClicks appends, so the filter is now " 20 zzz", which matches nothing. The level still
    // has folders, so the empty message stays hidden.
    QTest::keyClicks(picker->filterField(), "zzz");
    EXPECT_TRUE(picker->folderRows().isEmpty());
    EXPECT_FALSE(picker->messageLabel()->isVisible()) << "a filter that matches nothing shows no empty message";

    // Opening a level clears the filter at once and starts a new listing for photos/.
    picker->openFolder("photos");
    EXPECT_EQ(picker->filterField()->text(), QString()) << "a new level clears the filter";
    EXPECT_TRUE(eventuallyTrue([&] { return !picker->isLoading(); }));
    EXPECT_EQ(picker->folders(), QStringList{"2024"});
    // The trail holds the top level and photos. The current level's button is disabled, and the
    // top one stays clickable to go back.
    ASSERT_EQ(picker->trailButtons().size(), 2);
    EXPECT_TRUE(picker->trailButtons()[0]->isEnabled());
    EXPECT_FALSE(picker->trailButtons()[1]->isEnabled());
    EXPECT_EQ(picker->chooseButton()->text(), "Choose photos/");
    EXPECT_EQ(picker->chooseButton()->toolTip(), "Copy photos/ and everything beneath it");

    // A listing that ends after the person went elsewhere adds nothing to the level shown.
    const int calls = picker->callsMade();
    // Listings now take 300 ms, so the photos/2024 listing is still out when the person clicks
    // back to the top.
    emu().injectFault("b2_list_file_names", delay(300));
    picker->folderRows()[0]->click(); // photos/2024, answered late
    QTest::mouseClick(picker->trailButtons()[0], Qt::LeftButton);
    EXPECT_TRUE(eventuallyTrue([&] { return !picker->isLoading(); }));
    // Draining the pool lets the late answer arrive and qWait(0) delivers it, so the checks below
    // show it was dropped. The top level is kept with its four folders, and the count rises by
    // one.
    blockingPool().waitForDone(5000);
    QTest::qWait(0);
    EXPECT_TRUE(picker->path().isEmpty());
    EXPECT_EQ(picker->folders(), (QStringList{"2024", "docs", "photos", "q2-2020"}));
    EXPECT_EQ(picker->callsMade(), calls + 1);

    picker->openFolder("photos");
    EXPECT_TRUE(eventuallyTrue([&] { return !picker->isLoading(); }));
    // photos/2024 holds only b.jpg, so the level has no folders and says so. The count then stands
    // three past the saved value: the late call, photos and 2024.
    picker->openFolder("2024");
    EXPECT_TRUE(eventuallyTrue([&] { return !picker->isLoading(); }));
    EXPECT_EQ(picker->messageLabel()->text(), "No folders inside this one.");
    EXPECT_TRUE(picker->messageLabel()->isVisible());
    EXPECT_EQ(picker->callsMade(), calls + 3);
    EXPECT_TRUE(picker->callsLabel()->text().endsWith(QString::number(calls + 3) + " so far."));
    // Return chooses the level shown: the scope becomes photos/2024/ with a trailing slash, the
    // folder option is checked, and the picker closes.
    QTest::keyClick(picker, Qt::Key_Return);
    EXPECT_EQ(sheet->wizard().scope(), ReplicationScope::folder("photos/2024/"));
    EXPECT_TRUE(eventuallyTrue([&] { return !sheet->wizard().showingFolderPicker(); }));
    EXPECT_TRUE(files->folderButton()->isChecked());
    EXPECT_EQ(files->folderLabel()->text(), "photos/2024/");

    // The folder option again does not reopen the picker; "Choose…" does; "Everything" drops the folder.
    files->folderButton()->click();
    // With a folder already chosen, the folder option keeps it and does not reopen the picker;
    // only the Choose button does.
    EXPECT_FALSE(sheet->wizard().showingFolderPicker());
    files->chooseButton()->click();
    EXPECT_TRUE(sheet->wizard().showingFolderPicker());
    // reject dismisses the picker, and the wizard sees it close asynchronously.
    files->picker()->reject();
    EXPECT_TRUE(eventuallyTrue([&] { return !sheet->wizard().showingFolderPicker(); }));
    files->everythingButton()->click();
    EXPECT_TRUE(sheet->wizard().scope().isEverything());
    EXPECT_FALSE(files->folderRow()->isVisible());
    // Turning the toggle off clears includeExistingFiles, so the rule copies only new uploads.
    files->existingFilesToggle()->click();
    EXPECT_FALSE(sheet->wizard().includeExistingFiles());
}

TEST_F(Sheet, ShowMoreBringsTheNextPageOfALevel)
{
    // Fills the top level with exactly one page of plain files and adds one folder, zz, that sorts
    // after them. The first listing therefore finds no folder, and a second page is needed to find
    // it.
    for (int i = 0; i < ReplicationFolderPicker::pageSize; ++i)
        emu().putFile(source.bucketID, QStringLiteral("f%1").arg(i, 4, 10, QLatin1Char('0')).toStdString(), "");
    emu().putFile(source.bucketID, "zz/inside.txt", "x");
    // A picker built on its own, with the source bucket and session, outside the sheet.
    ReplicationFolderPicker picker(source, own, {});
    picker.show();
    EXPECT_TRUE(eventuallyTrue([&] { return !picker.isLoading(); }));
    EXPECT_TRUE(picker.folders().isEmpty());
    EXPECT_EQ(picker.messageLabel()->text(), "No folders at the top level.");
    EXPECT_TRUE(picker.messageLabel()->isVisible());
    // The first page came back full, so more may follow: Show More is offered even though the
    // level so far shows no folders.
    EXPECT_TRUE(picker.showMoreButton()->isVisible());
    picker.showMoreButton()->click();
    EXPECT_TRUE(eventuallyTrue([&] { return !picker.isLoading(); }));
    EXPECT_EQ(picker.folders(), QStringList{"zz"});
    EXPECT_FALSE(picker.showMoreButton()->isVisible());
    // Two calls were made: the full first page and the one that found zz. The second page was
    // short, so Show More hides.
    EXPECT_EQ(picker.callsMade(), 2);
}

TEST_F(Sheet, AFolderNamedLikeMarkupReadsAsItIsInTheChooseButtonsTooltip)
{
    // A folder whose name looks like HTML must read literally wherever it is shown.
    emu().putFile(source.bucketID, "<b>raw</b>/inside.txt", "x");
    ReplicationFolderPicker picker(source, own, {});
    picker.show();
    EXPECT_TRUE(eventuallyTrue([&] { return !picker.isLoading(); }));
    picker.openFolder("<b>raw</b>");
    EXPECT_TRUE(eventuallyTrue([&] { return !picker.isLoading(); }));
    const QString tip = picker.chooseButton()->toolTip();
    // Qt draws a tooltip as rich text when it looks like markup, so the tip is read back the way
    // Qt would show it. The test passes whether the name was escaped or the tip is plain text.
    const QString read = Qt::mightBeRichText(tip) ? QTextDocumentFragment::fromHtml(tip).toPlainText() : tip;
    EXPECT_EQ(read, "Copy <b>raw</b>/ and everything beneath it");
}

// An "&" in a folder's name reads as it is on the picker's buttons, and is no Alt shortcut.
TEST_F(Sheet, AnAmpersandInAFolderNameIsShownOnThePickersButtonsAndIsNoShortcut)
{
    emu().putFile(source.bucketID, "R&D/plans/x.txt", "x");
    ReplicationFolderPicker picker(source, own, {});
    picker.show();
    EXPECT_TRUE(eventuallyTrue([&] { return !picker.isLoading(); }));
    ASSERT_EQ(picker.folderRows().size(), 1);
    QPushButton* row = picker.folderRows()[0];
    // The row must read R&D once its label is shown.
    EXPECT_EQ(shownLabel(row->text()), "R&D");
    // An empty mnemonic means Qt found no Alt shortcut in the text, so the & was escaped by
    // doubling rather than taken as a marker.
    EXPECT_TRUE(QKeySequence::mnemonic(row->text()).isEmpty());

    picker.openFolder("R&D");
    EXPECT_TRUE(eventuallyTrue([&] { return !picker.isLoading(); }));
    picker.openFolder("plans");
    EXPECT_TRUE(eventuallyTrue([&] { return !picker.isLoading(); }));
    struct Shown {
        QPushButton* button;
        QString text;
    };
    const QList<QPushButton*> trail = picker.trailButtons();
    ASSERT_EQ(trail.size(), 3);
    // trail[0] is the top level, which has no &. The two named levels and the Choose button all
    // carry it and must show it plainly.
    for (const Shown& shown : {Shown{trail[1], "R&D"}, Shown{trail[2], "plans"},
                               Shown{picker.chooseButton(), "Choose R&D/plans/"}}) {
        EXPECT_EQ(shownLabel(shown.button->text()), shown.text);
        EXPECT_TRUE(QKeySequence::mnemonic(shown.button->text()).isEmpty()) << shown.text.toStdString();
    }
}

TEST_F(Sheet, WhereToFollowsTheAccountAndTheName)
{
    const B2Bucket other = bucketIn(studio, "archive");
    // Home's key holds only these four capabilities, none for creating buckets, which drives the
    // warning checked after switching to it.
    const auto home = account("Home", {"listBuckets", "listFiles", "writeKeys", "writeBucketReplications"});
    const B2Bucket homeBucket = bucketIn(home, "archive");
    // A key saved with no account ID has never been connected. It is counted in the unknown-keys
    // note and offers no account.
    keychain->saveKey(QStringLiteral("unknown-key"), QStringLiteral("secret"), QStringLiteral("Loose"), std::nullopt);
    ASSERT_TRUE(keysReloaded(*store));

    openOnSource();
    // Two forwards pass What to do and Which files and reach Where to, which starts loading the
    // signed-in account's buckets.
    forward();
    forward();
    ASSERT_TRUE(loaded());
    auto* where = page<ReplicationDestinationPage>();
    ASSERT_NE(where, nullptr);
    ReplicationWizardState& wizard = sheet->wizard();
    EXPECT_EQ(wizard.destinationAccountID(), own->accountID()) << "the signed-in account comes first";
    // The signed-in account reuses the session the sheet was given, so the pointer is the same
    // object.
    EXPECT_EQ(wizard.destinationSession(), own) << "no second session for this account";
    EXPECT_TRUE(where->accountPicker()->isEnabled());
    EXPECT_TRUE(where->accountDescription()->isVisible());
    QStringList options;
    for (int i = 0; i < where->bucketPicker()->count(); ++i)
        options << where->bucketPicker()->itemText(i);
    // The list is a placeholder, then the account's other buckets, then the new-bucket entry; the
    // source bucket itself is left out.
    EXPECT_EQ(options, (QStringList{"Choose a bucket", q(other.bucketName), QStringLiteral("New bucket\u2026")}))
        << "the source bucket is not offered";
    EXPECT_EQ(sheet->blockerLabel()->text(), "Choose a destination bucket.");
    EXPECT_EQ(where->unknownKeysLabel()->text(),
              "1 stored key has not been connected yet, so Ferrowind does not know which account it belongs to. "
              "Connect with one to offer its account here.");
    EXPECT_FALSE(where->warningLabel()->isVisible());

    // New bucket proposes the source name plus "-copy", e.g. photos-1-copy, which is valid, so
    // Continue is enabled at once.
    pick(where->bucketPicker(), QStringLiteral("New bucket\u2026"));
    EXPECT_EQ(wizard.choice(), Choice::makeNew());
    EXPECT_EQ(wizard.newBucketName(), q(source.bucketName) + "-copy");
    EXPECT_TRUE(where->nameField()->isVisible());
    EXPECT_TRUE(sheet->primaryButton()->isEnabled());
    struct Typed {
        QString name;
        QString problem;
    };
    // Each bad name shows its problem in red, both under the field and as the blocker, and
    // disables Continue: fewer than six characters, the reserved b2- prefix in any case, and the
    // name of an existing bucket in any case.
    for (const Typed& t : {Typed{"ab", "At least 6 characters."}, Typed{"B2-abcdef", "Cannot start with \u201Cb2-\u201D."},
                           Typed{q(other.bucketName).toUpper(),
                                 "You already have a bucket called \u201C" + q(other.bucketName).toUpper() + "\u201D."}}) {
        where->nameField()->setText(t.name);
        EXPECT_TRUE(where->nameProblemLabel()->isVisible());
        EXPECT_EQ(where->nameProblemLabel()->text(), t.problem);
        EXPECT_TRUE(isRed(where->nameProblemLabel()));
        EXPECT_EQ(sheet->blockerLabel()->text(), t.problem);
        EXPECT_FALSE(sheet->primaryButton()->isEnabled());
    }
    where->nameField()->setText("   ");
    // A name of spaces alone shows no problem text.
    EXPECT_FALSE(where->nameProblemLabel()->isVisible());
    where->nameField()->setText("kept-name");
    // Switching to an existing bucket and back to New bucket keeps what was typed rather than
    // proposing again.
    pick(where->bucketPicker(), q(other.bucketName));
    pick(where->bucketPicker(), QStringLiteral("New bucket\u2026"));
    EXPECT_EQ(wizard.newBucketName(), "kept-name") << "a typed name stays";
    pick(where->bucketPicker(), q(other.bucketName));
    EXPECT_EQ(wizard.choice(), Choice::existing(q(other.bucketID)));
    shot(sheet, "wizard-3-where-to");

    // Another account empties the choice at once, then loads that account with a second session.
    pick(where->accountPicker(), QStringLiteral("Home"));
    // Another account clears the choice, session and bucket list at once, and disables both
    // pickers until its buckets arrive.
    EXPECT_EQ(wizard.choice(), Choice::unchosen());
    EXPECT_FALSE(wizard.destinationSession());
    EXPECT_TRUE(wizard.destinationBuckets().empty());
    EXPECT_TRUE(wizard.isLoadingDestination());
    EXPECT_EQ(where->bucketDescription()->text(), "Reading that account's buckets.");
    EXPECT_FALSE(where->accountPicker()->isEnabled());
    EXPECT_FALSE(where->bucketPicker()->isEnabled());
    ASSERT_TRUE(loaded());
    ASSERT_TRUE(wizard.destinationSession());
    EXPECT_EQ(wizard.destinationSession()->accountID(), q(home.accountID));
    ASSERT_EQ(wizard.destinationBuckets().size(), 1u);
    EXPECT_EQ(wizard.destinationBuckets()[0].bucketID, homeBucket.bucketID);
    // The description of the signed-in account hides for another account, and the warning explains
    // that Home's key cannot create buckets.
    EXPECT_FALSE(where->accountDescription()->isVisible());
    EXPECT_EQ(where->warningLabel()->text(),
              "The key Ferrowind holds for that account cannot create buckets, so choose one that already exists.");
    EXPECT_TRUE(isOrange(where->warningLabel()));

    // Quick changes: the late load of the account left behind writes nothing.
    emu().injectFault("b2_authorize_account", delay(300));
    // Sign-in and bucket listing now take 300 ms each, so the three switches overlap. Only the
    // last one, back to Studio, may write its result.
    emu().injectFault("b2_list_buckets", delay(300));
    pick(where->accountPicker(), QStringLiteral("Studio"));
    pick(where->accountPicker(), QStringLiteral("Home"));
    pick(where->accountPicker(), QStringLiteral("Studio"));
    ASSERT_TRUE(loaded());
    // Waiting for the key store's workers and the pool, then running events, gives any late Home
    // result the chance to arrive before the checks.
    store->waitForWorkers();
    blockingPool().waitForDone(5000);
    QTest::qWait(0);
    // Studio again reuses the signed-in session. Its two buckets, source included, are listed,
    // though the picker leaves the source out.
    EXPECT_EQ(wizard.destinationAccountID(), own->accountID());
    EXPECT_EQ(wizard.destinationSession(), own);
    ASSERT_EQ(wizard.destinationBuckets().size(), 2u);
    EXPECT_FALSE(wizard.isLoadingDestination());
}

// Typing a new bucket's name redraws what depends on it, not the pickers' lists or the step titles.
TEST_F(Sheet, TypingANameRebuildsNeitherThePickersNorTheStepTitles)
{
    // Extra buckets make the bucket picker's list long, so a rebuild would show up as inserted
    // rows.
    for (const char* stem : {"first-kept", "second-kept", "third-kept"})
        bucketIn(studio, stem);
    openOnSource();
    sheet->wizard().setStep(Step::whereTo);
    ASSERT_TRUE(loaded());
    auto* where = page<ReplicationDestinationPage>();
    ASSERT_NE(where, nullptr);
    pick(where->bucketPicker(), QStringLiteral("New bucket\u2026"));
    // The indicator's label pointers are kept; getting the same pointers back later means no new
    // labels were made.
    const QList<QLabel*> titles = sheet->findChild<ReplicationStepIndicator*>()->titleLabels();
    QSignalSpy bucketRows(where->bucketPicker()->model(), &QAbstractItemModel::rowsInserted);
    QSignalSpy accountRows(where->accountPicker()->model(), &QAbstractItemModel::rowsInserted);
    // editor() gives the line edit inside the form row, so typing goes through it the way a
    // person's keys would.
    auto* field = qobject_cast<QLineEdit*>(where->nameField()->editor());
    // Selecting all lets the typing replace the proposed "-copy" name instead of appending to it.
    field->selectAll();
    QTest::keyClicks(field, QStringLiteral("copy-of-photos"));
    EXPECT_EQ(sheet->wizard().newBucketName(), "copy-of-photos");
    EXPECT_EQ(bucketRows.count(), 0);
    EXPECT_EQ(accountRows.count(), 0);
    EXPECT_EQ(sheet->findChild<ReplicationStepIndicator*>()->titleLabels(), titles);
    EXPECT_EQ(where->bucketPicker()->currentText(), "New bucket\u2026");
}

TEST_F(Sheet, AReloadDropsAChoiceOfTheSourceOrOfABucketNoLongerListed)
{
    const B2Bucket archive = bucketIn(studio, "archive");
    openOnSource();
    ReplicationWizardState& wizard = sheet->wizard();
    ASSERT_TRUE(loaded());
    // Each choice is set and then the destination is reloaded. The source and an ID that is not
    // listed drop to unchosen, while the listed archive stays.
    for (const QString& id : {q(source.bucketID), QStringLiteral("gone-bucket"), q(archive.bucketID)}) {
        wizard.setChoice(Choice::existing(id));
        sheet->loadDestination();
        ASSERT_TRUE(loaded());
        EXPECT_EQ(wizard.choice(), id == q(archive.bucketID) ? Choice::existing(id) : Choice::unchosen())
            << id.toStdString();
    }
    // A new-bucket choice names no existing bucket, so a reload leaves it as it is.
    wizard.setChoice(Choice::makeNew());
    sheet->loadDestination();
    ASSERT_TRUE(loaded());
    EXPECT_EQ(wizard.choice(), Choice::makeNew());
}

TEST_F(Sheet, AnAccountWithoutUsableKeysBlocksWhereTo)
{
    // The stored key's ID and secret were never issued by the emulator, so loading this account
    // fails.
    const auto lost = emu().createAccount();
    keychain->saveKey(QStringLiteral("revoked-key"), QStringLiteral("wrong"), QStringLiteral("Old key"), q(lost.accountID));
    keychain->saveAccountName(QStringLiteral("Lost"), q(lost.accountID));
    ASSERT_TRUE(keysReloaded(*store));
    openOnSource();
    forward();
    forward();
    auto* where = page<ReplicationDestinationPage>();
    pick(where->accountPicker(), QStringLiteral("Lost"));
    ASSERT_TRUE(loaded());
    // The load error is kept in the wizard, no session is set, and the error shows in red on the
    // page and, word for word, as the blocker.
    ASSERT_TRUE(sheet->wizard().destinationError());
    EXPECT_FALSE(sheet->wizard().destinationSession());
    EXPECT_TRUE(where->errorLabel()->isVisible());
    EXPECT_TRUE(isRed(where->errorLabel()));
    EXPECT_EQ(sheet->blockerLabel()->text(), *sheet->wizard().destinationError());
    EXPECT_FALSE(sheet->primaryButton()->isEnabled());
}

// The reason the button is blocked is B2's own message; the button's tooltip shows it as B2 wrote it.
TEST_F(Sheet, TheBlockedButtonsTooltipShowsTheReasonAsPlainText)
{
    // A real account, so the key store offers it; its sign-in is refused only by the fault below.
    const auto other = emu().createAccount();
    keychain->saveKey(QStringLiteral("other-key"), QStringLiteral("secret"), QStringLiteral("Other key"),
                      q(other.accountID));
    keychain->saveAccountName(QStringLiteral("Other"), q(other.accountID));
    ASSERT_TRUE(keysReloaded(*store));
    openOnSource();
    forward();
    forward();
    auto* where = page<ReplicationDestinationPage>();
    // A 401 on sign-in whose message contains tags, to see whether the tooltip renders them.
    b2emu::Emulator::Fault refused;
    refused.status = 401;
    refused.code = "unauthorized";
    refused.message = "<b>not</b> this key";
    emu().injectFault("b2_authorize_account", refused, 1);
    pick(where->accountPicker(), QStringLiteral("Other"));
    ASSERT_TRUE(loaded());
    // Faults are cleared as soon as the load ends, so nothing later is refused.
    emu().clearFaults();
    ASSERT_TRUE(sheet->wizard().destinationError());
    ASSERT_TRUE(sheet->wizard().destinationError()->contains("<b>not</b> this key"))
        << sheet->wizard().destinationError()->toStdString();
    EXPECT_FALSE(sheet->primaryButton()->isEnabled());
    const QString tip = sheet->primaryButton()->toolTip();
    // Qt draws a tooltip as rich text whenever it looks like markup.
    QTextDocument shown;
    if (Qt::mightBeRichText(tip))
        shown.setHtml(tip);
    else
        shown.setPlainText(tip);
    // Whichever way Qt would draw the tip, the text a person reads must equal the error exactly,
    // tags shown as characters.
    EXPECT_EQ(shown.toPlainText(), *sheet->wizard().destinationError());
}

TEST_F(Sheet, TheLimitationsPageScansBySizeAndShowsItsFourStates)
{
    // Two uploads under one name leave one older version, which the scan later counts as copied
    // too.
    emu().putFile(source.bucketID, "a.txt", "hello");
    emu().putFile(source.bucketID, "a.txt", "hello again");
    struct Case {
        std::optional<std::int64_t> known;
        ReplicationIntent intent;
        bool includeExisting;
        bool scansAlone;
        QString note;
    };
    const QString waits = QStringLiteral(" This is more than a day's free listing calls, so the scan waits for you.");
    const QString optional = QStringLiteral(
        " Optional for a replication of new uploads only: nothing already here will be copied. A scan still counts the "
        "unfinished uploads and hide markers the rule would leave.");
    // The threshold case by case: 2,500,000 known files scan by themselves and 2,500,001 wait for
    // either intent. An unknown, zero or negative count scans by itself, while a replicate of new
    // uploads only does not and gets the optional note.
    const Case cases[] = {
        {2500000, ReplicationIntent::migrate, true, true, {}},
        {2500001, ReplicationIntent::migrate, true, false, waits},
        {2500001, ReplicationIntent::replicate, true, false, waits},
        {std::nullopt, ReplicationIntent::migrate, true, true, {}},
        {0, ReplicationIntent::migrate, true, true, {}},
        {-3, ReplicationIntent::migrate, true, true, {}},
        {10, ReplicationIntent::replicate, false, false, optional},
    };
    for (const Case& c : cases) {
        // Each case is labelled by its count, with -1 standing for unknown.
        SCOPED_TRACE(c.known.value_or(-1));
        ReplicationWizardState wizard(Step::beforeYouStart, *settings, log.get());
        wizard.setIntent(c.intent);
        wizard.setIncludeExistingFiles(c.includeExisting);
        wizard.setKnownFileCount(c.known);
        EXPECT_EQ(ReplicationLimitationsPage::autoScans(wizard), c.scansAlone);
        if (!c.scansAlone) {
            // For a case that waits, the status is the listing-call estimate for the count
            // followed by the case's note.
            EXPECT_EQ(ReplicationLimitationsPage::statusText(wizard),
                      ReplicationProgress::listingCallEstimate(c.known) + c.note);
        }
    }

    // Not scanned: too big to scan alone; "Scan Bucket" runs it.
    openOnSource(2500001);
    // At 2,500,001 files the scan page waits, so nothing runs and Continue is blocked until a scan
    // is done.
    sheet->wizard().setStep(Step::beforeYouStart);
    auto* limits = page<ReplicationLimitationsPage>();
    ASSERT_NE(limits, nullptr);
    EXPECT_FALSE(sheet->wizard().preflight().isRunning());
    EXPECT_EQ(limits->scanButton()->text(), "Scan Bucket");
    // 2,500,001 files at 1,000 per call round up to 2,501 calls.
    EXPECT_EQ(limits->statusLabel()->text(), "About 2501 listing calls, at 1,000 files each." + waits);
    EXPECT_EQ(sheet->blockerLabel()->text(), "Scan the bucket first.");
    // The page has eleven rows, and each count is empty until a scan reports.
    EXPECT_EQ(limits->rowTexts().size(), 11);
    EXPECT_EQ(limits->rowCounts(), QStringList(11, QString())) << "no counts before a scan";
    shot(sheet, "wizard-5-before-you-start");

    // Scanning: a slow listing keeps the scan running; Stop keeps the counts, marked partial in orange.
    emu().injectFault("b2_list_file_versions", delay(400));
    // With the version listing delayed by 400 ms, the scan is still running when the button is
    // read, so it shows Stop, a spinner and zero progress.
    limits->scanButton()->click();
    ASSERT_TRUE(sheet->wizard().preflight().isRunning());
    EXPECT_EQ(limits->scanButton()->text(), "Stop");
    EXPECT_TRUE(limits->spinner()->isVisible());
    EXPECT_EQ(limits->statusLabel()->text(), "0 listing pages so far, 0 files, 0 bytes.");
    EXPECT_EQ(sheet->blockerLabel()->text(), "Waiting for the scan to finish.");
    EXPECT_FALSE(sheet->primaryButton()->isEnabled());
    // Clicking again stops the scan. The report is marked stopped, its counts are kept and shown
    // as partial in orange, and Continue is enabled again.
    limits->scanButton()->click();
    ASSERT_TRUE(eventuallyTrue([&] { return sheet->wizard().preflight().report().has_value(); }));
    EXPECT_TRUE(sheet->wizard().preflight().report()->wasStopped);
    EXPECT_TRUE(limits->statusLabel()->text().startsWith("Stopped after "));
    EXPECT_TRUE(isOrange(limits->statusLabel()));
    EXPECT_TRUE(sheet->primaryButton()->isEnabled());

    // Scanned: a whole walk in the secondary style, the counts under their rows.
    blockingPool().waitForDone(5000);
    // A fresh scan is polled until a report exists that was not stopped and nothing is running, so
    // the check cannot match the earlier, partial report.
    limits->scanButton()->click();
    ASSERT_TRUE(eventuallyTrue([&] {
        const auto& report = sheet->wizard().preflight().report();
        return report && !report->wasStopped && !sheet->wizard().preflight().isRunning();
    }));
    EXPECT_EQ(limits->statusLabel()->text(), ReplicationCopy::scanSummary(*sheet->wizard().preflight().report()));
    EXPECT_FALSE(isOrange(limits->statusLabel()));
    // The second upload of a.txt shows as one older version under its row.
    EXPECT_TRUE(limits->rowCounts().contains("1 older version here, copied too."));
    shot(sheet, "wizard-5-scanned");

    // A failed scan shows its message in red.
    b2emu::Emulator::Fault refusal;
    // The version listing now fails with 400, so the next scan ends in error: red text, and the
    // button back to Scan Bucket.
    refusal.status = 400;
    refusal.code = "bad_request";
    refusal.message = "listing refused";
    emu().injectFault("b2_list_file_versions", refusal);
    limits->scanButton()->click();
    ASSERT_TRUE(eventuallyTrue([&] { return !sheet->wizard().preflight().isRunning(); }));
    EXPECT_TRUE(limits->errorLabel()->isVisible());
    EXPECT_TRUE(isRed(limits->errorLabel()));
    EXPECT_EQ(limits->scanButton()->text(), "Scan Bucket");
}

TEST_F(Sheet, AScanStartsByItselfOnlyOnceAndAReplicationOfNewUploadsNeedsNone)
{
    // At 2,500,000 files, reaching the step starts a scan without a click. Leaving and coming back
    // while a report stands neither starts another scan nor changes the report.
    openOnSource(2500000);
    sheet->wizard().setStep(Step::beforeYouStart);
    ASSERT_TRUE(eventuallyTrue([&] { return sheet->wizard().preflight().report().has_value(); }));
    const auto first = *sheet->wizard().preflight().report();
    sheet->wizard().setStep(Step::keys);
    sheet->wizard().setStep(Step::beforeYouStart);
    EXPECT_FALSE(sheet->wizard().preflight().isRunning()) << "a report stands: no second scan";
    EXPECT_EQ(*sheet->wizard().preflight().report(), first);
    // The sheet is deleted here and the QPointer turns null, so a second sheet can open in the
    // same test and TearDown skips the first.
    delete sheet;

    // A replicate of new uploads only, with ten known files, needs no scan, so nothing runs and
    // nothing blocks.
    openOnSource(10);
    sheet->wizard().setIntent(ReplicationIntent::replicate);
    sheet->wizard().setIncludeExistingFiles(false);
    sheet->wizard().setStep(Step::beforeYouStart);
    EXPECT_FALSE(sheet->wizard().preflight().isRunning());
    EXPECT_EQ(sheet->blockerLabel()->text(), " ");
    EXPECT_TRUE(sheet->primaryButton()->isEnabled());
}

// A report counts one bucket under one prefix: another bucket or folder asks again, and the automatic scan runs
// for what is now chosen.
TEST_F(Sheet, AScanCountsOnlyTheBucketAndFolderItWasMadeFor)
{
    const B2Bucket small = bucketIn(studio, "small-source");
    const B2Bucket big = bucketIn(studio, "big-source");
    const B2Bucket archive = bucketIn(studio, "archive");
    emu().putFile(small.bucketID, "one.txt", "1");
    // Seven files in big, two of them under raw/, so the whole bucket counts 7 and raw/ counts 2.
    for (const char* name : {"a", "b", "c", "d", "e", "raw/f", "raw/g"})
        emu().putFile(big.bucketID, name, "x");
    open(ReplicationWizardState::openedFromPane(ReplicationIntent::migrate, *settings, log.get()), {small, big, archive});
    ReplicationWizardState& wizard = sheet->wizard();
    ASSERT_TRUE(loaded());
    // Only a finished report gives a count; -1 while a scan runs or no report exists, so a poll
    // never matches a partial count.
    const auto filesToCopy = [&] {
        const auto& report = wizard.preflight().report();
        return report && !wizard.preflight().isRunning() ? report->fileCount : -1;
    };
    // Moving to review and reading the blocker shows whether the current report still stands for
    // what is chosen.
    const auto review = [&] {
        wizard.setStep(Step::review);
        return sheet->blockerLabel()->text();
    };
    const QString scanFirst = QStringLiteral("Scan the bucket first, so this can say what will not come across.");

    // State is set directly, skipping the pages. With an existing destination chosen, only a
    // missing scan can block review.
    wizard.setSourceBucket(small);
    wizard.setChoice(Choice::existing(q(archive.bucketID)));
    wizard.setStep(Step::beforeYouStart);
    ASSERT_TRUE(eventuallyTrue([&] { return filesToCopy() == 1; }));
    EXPECT_EQ(review(), " ");

    // Back to the first page for another bucket: the count of the first one no longer stands.
    wizard.setStep(Step::whichBucket);
    // A new source bucket discards the old report, so review asks for a scan again and its body
    // leaves out the file count.
    wizard.setSourceBucket(big);
    EXPECT_EQ(review(), scanFirst);
    EXPECT_FALSE(sheet->primaryButton()->isEnabled());
    EXPECT_FALSE(page<ReplicationReviewPage>()->bodyText().contains("Files to copy"));
    wizard.setStep(Step::beforeYouStart);
    ASSERT_TRUE(eventuallyTrue([&] { return filesToCopy() == 7; }));

    // A folder of it: the whole bucket's count does not stand for raw/.
    wizard.setScope(ReplicationScope::folder("raw/"));
    // A folder scope also discards the whole-bucket report; back on the scan page, the automatic
    // scan counts only raw/.
    EXPECT_EQ(review(), scanFirst);
    wizard.setStep(Step::beforeYouStart);
    ASSERT_TRUE(eventuallyTrue([&] { return filesToCopy() == 2; }));
    EXPECT_EQ(review(), " ");

    // A scan still running when the folder changes is stopped, and its late answer is not taken.
    emu().injectFault("b2_list_file_versions", delay(400));
    // The delayed whole-bucket scan starts when the step is reached and is still running when the
    // scope changes to raw/.
    wizard.setStep(Step::whichFiles);
    wizard.setScope(ReplicationScope::everything());
    wizard.setStep(Step::beforeYouStart);
    ASSERT_TRUE(wizard.preflight().isRunning()) << "the automatic scan over the whole bucket";
    wizard.setStep(Step::whichFiles);
    wizard.setScope(ReplicationScope::folder("raw/"));
    // Changing the scope stops that scan and clears the report at once. After the pool drains and
    // events run, its late answer still leaves the report empty.
    EXPECT_FALSE(wizard.preflight().isRunning());
    EXPECT_FALSE(wizard.preflight().report());
    blockingPool().waitForDone(5000);
    QCoreApplication::processEvents();
    EXPECT_FALSE(wizard.preflight().report()) << "the stopped scan of the whole bucket";
}

TEST_F(Sheet, KeysAndReviewSayWhatWillBeMade)
{
    const B2Bucket archive = bucketIn(studio, "archive-bucket");
    openOnSource();
    ReplicationWizardState& wizard = sheet->wizard();
    wizard.setStep(Step::keys);
    ASSERT_TRUE(loaded());
    auto* keys = page<ReplicationKeysPage>();
    ASSERT_NE(keys, nullptr);
    // Key names are "repl-" plus the bucket name. The source key reads files and the destination
    // key writes them, each limited to its own bucket.
    EXPECT_EQ(keys->sourceKeyLabel()->text(), "repl-" + q(source.bucketName));
    EXPECT_EQ(keys->sourceDescription()->text(),
              "Permits listBuckets, listFiles, readFiles, on " + q(source.bucketName) + " only.");
    // With no destination chosen, the label asks for one and the description speaks of the
    // destination bucket in general.
    EXPECT_EQ(keys->destinationKeyLabel()->text(), "Choose a destination bucket first");
    EXPECT_EQ(keys->destinationDescription()->text(), "Permits listBuckets, listFiles, writeFiles, on the destination "
                                                      "bucket only.");
    EXPECT_FALSE(keys->problemLabel()->isVisible());
    wizard.setChoice(Choice::existing(q(archive.bucketID)));
    EXPECT_EQ(keys->destinationKeyLabel()->text(), "repl-" + q(archive.bucketName));
    EXPECT_EQ(keys->destinationDescription()->text(),
              "Permits listBuckets, listFiles, writeFiles, on " + q(archive.bucketName) + " only.");
    // Choosing the source as its own destination shows a problem on the page and repeats it as the
    // blocker.
    wizard.setChoice(Choice::existing(q(source.bucketID)));
    EXPECT_TRUE(keys->problemLabel()->isVisible());
    EXPECT_EQ(keys->problemLabel()->text(), "A bucket cannot replicate to itself. Choose another destination.");
    EXPECT_EQ(sheet->blockerLabel()->text(), keys->problemLabel()->text());
    wizard.setChoice(Choice::makeNew());
    // The new name is trimmed: " fresh-copy \n" gives repl-fresh-copy.
    wizard.setNewBucketName(" fresh-copy \n");
    EXPECT_EQ(keys->destinationKeyLabel()->text(), "repl-fresh-copy");
    shot(sheet, "wizard-4-keys");

    wizard.setStep(Step::review);
    auto* review = page<ReplicationReviewPage>();
    ASSERT_NE(review, nullptr);
    const QString body = review->bodyText();
    // The review names the intent, the new bucket and the account it goes in, the scope, the rule
    // "migrate-" plus the name, the key and its permissions, and the missing scan.
    for (const QString& line : {QStringLiteral("Migrate"), QStringLiteral("fresh-copy"),
                                QStringLiteral("A new private bucket in Studio."), QStringLiteral("In Studio."),
                                QStringLiteral("Everything"), QStringLiteral("migrate-fresh-copy"),
                                QStringLiteral("repl-fresh-copy"), QStringLiteral("Permits listBuckets, listFiles, readFiles."),
                                QStringLiteral("Scan the bucket first.")})
        EXPECT_TRUE(body.contains(line)) << line.toStdString();
    EXPECT_EQ(sheet->primaryButton()->text(), "Start Migration");
    EXPECT_EQ(sheet->blockerLabel()->text(), "Scan the bucket first, so this can say what will not come across.");

    // Settings changed while on review redraw its body. An account ID with no stored name is shown
    // as the raw ID, and the folder scope explains that full names are kept.
    wizard.setIntent(ReplicationIntent::replicate);
    wizard.setIncludeExistingFiles(false);
    wizard.setScope(ReplicationScope::folder("raw/"));
    wizard.setChoice(Choice::unchosen());
    wizard.setDestinationAccountID(QStringLiteral("acct-nobody-knows"));
    const QString replication = review->bodyText();
    for (const QString& line : {QStringLiteral("Replicate"), QStringLiteral("In acct-nobody-knows."),
                                QStringLiteral("raw/ and everything beneath it"),
                                QStringLiteral("Files keep their full names, so they arrive under the same folder there."),
                                QStringLiteral("Not scanned. Nothing already here is copied by this rule.")})
        EXPECT_TRUE(replication.contains(line)) << line.toStdString();
    EXPECT_EQ(replication.count(QStringLiteral("Not chosen")), 3) << "destination, rule and key";
    EXPECT_EQ(sheet->primaryButton()->text(), "Start Replication");
}

// The whole wizard from a bucket, through "Start Migration", into a new bucket of another account.
TEST_F(Sheet, AMigrationIntoANewBucketOfAnotherAccount)
{
    // One file in the source, so the automatic scan has something to count before review.
    emu().putFile(source.bucketID, "a.txt", "hello");
    const auto home = account("Home", allCapabilities());
    const std::string newName = "moved-" + std::to_string(++s_counter);
    openOnSource();
    // Counts requests to show a surface of the app, which the run sends once it saves the job.
    QSignalSpy requested(context.get(), &AppContext::requestTickChanged);

    forward(); // What to do
    forward(); // Which files
    auto* where = page<ReplicationDestinationPage>();
    ASSERT_NE(where, nullptr);
    ASSERT_TRUE(loaded());
    pick(where->accountPicker(), QStringLiteral("Home"));
    ASSERT_TRUE(loaded());
    pick(where->bucketPicker(), QStringLiteral("New bucket\u2026"));
    auto* field = qobject_cast<QLineEdit*>(where->nameField()->editor());
    field->selectAll();
    QTest::keyClicks(field, q(newName));
    EXPECT_EQ(sheet->wizard().newBucketName(), q(newName));
    forward(); // Where to
    ASSERT_NE(page<ReplicationKeysPage>(), nullptr);
    forward(); // Keys
    ASSERT_NE(page<ReplicationLimitationsPage>(), nullptr);
    // The automatic scan must report before review, else Continue stays blocked waiting for it.
    ASSERT_TRUE(eventuallyTrue([&] { return sheet->wizard().preflight().report().has_value(); }));
    forward(); // Before you start
    ASSERT_NE(page<ReplicationReviewPage>(), nullptr);
    EXPECT_TRUE(page<ReplicationReviewPage>()->bodyText().contains("Files to copy"));
    shot(sheet, "wizard-6-review");
    EXPECT_EQ(sheet->primaryButton()->text(), "Start Migration");

    // Records the primary button's text each time the runner's step changes. While a step runs,
    // Back and the primary button must be disabled and Cancel enabled.
    QStringList labels;
    bool backDisabledWhileRunning = true;
    QObject::connect(&sheet->wizard().runner(), &ReplicationRunner::stepChanged, sheet, [&] {
        labels << sheet->primaryButton()->text();
        if (sheet->wizard().runner().step()) {
            backDisabledWhileRunning = backDisabledWhileRunning && !sheet->backButton()->isEnabled()
                && !sheet->primaryButton()->isEnabled() && sheet->cancelButton()->isEnabled();
            // The second label belongs to a step in the middle of the run, which is worth a
            // picture.
            if (labels.size() == 2)
                shot(sheet, "wizard-running");
        }
    });
    // Starts the run. On success the sheet closes, and the poll also accepts a sheet already
    // deleted.
    forward();
    ASSERT_TRUE(eventuallyTrue([&] { return !sheet || !sheet->isVisible(); }));
    // Six steps in order; the label returns to Start Migration once the run is over.
    EXPECT_EQ(labels, (QStringList{"Creating the destination bucket", "Creating the source key",
                                   "Creating the destination key", "Configuring the destination",
                                   "Configuring the source", "Saving", "Start Migration"}));
    EXPECT_TRUE(backDisabledWhileRunning);

    const auto jobs = ReplicationJob::loadStored(*settings);
    ASSERT_EQ(jobs.size(), 1);
    const ReplicationJob job = jobs.first();
    EXPECT_EQ(job.ruleName, "migrate-" + q(newName));
    EXPECT_EQ(job.destinationAccountID, q(home.accountID));
    EXPECT_EQ(job.destinationBucketName, q(newName));
    // One request asks for the migrations surface at this job, whose ID is the source bucket ID, a
    // slash and the rule name.
    EXPECT_EQ(requested.count(), 1);
    EXPECT_EQ(context->requested(), AccountSurface::migrations);
    EXPECT_EQ(context->requestedJobID(), q(source.bucketID) + "/migrate-" + q(newName));

    // Reads the source bucket back from the emulator; its first source rule carries the job's rule
    // name.
    const auto fresh = ReplicationRunner::freshBucket(*own->client(), source.bucketID);
    ASSERT_TRUE(fresh.configuration && fresh.configuration->asReplicationSource);
    EXPECT_EQ(q(fresh.configuration->sourceRules().at(0).replicationRuleName), job.ruleName);
    // A session on Home reads the destination bucket, whose mapping sends the job's source key ID
    // to its destination key ID.
    auto homeSession = emulatorSession(emu(), home);
    const auto there = ReplicationRunner::freshBucket(*homeSession->client(), job.destinationBucketID.toStdString());
    ASSERT_TRUE(there.configuration && there.configuration->asReplicationDestination);
    EXPECT_EQ(q(there.configuration->asReplicationDestination->sourceToDestinationKeyMapping.at(
                  job.sourceKeyID.toStdString())),
              job.destinationKeyID);
    // Both keys were minted by the run rather than reused from the key store.
    EXPECT_TRUE(job.mintedSourceKey);
    EXPECT_TRUE(job.mintedDestinationKey);
}

TEST_F(Sheet, ClosingTheSheetLeavesTheRunGoingAndTheJobIsStillShown)
{
    // An existing destination and new uploads only, so the run can start with no scan and no
    // bucket to create.
    const B2Bucket archive = bucketIn(studio, "archive");
    openOnSource();
    ReplicationWizardState& wizard = sheet->wizard();
    wizard.setIntent(ReplicationIntent::replicate);
    wizard.setIncludeExistingFiles(false);
    ASSERT_TRUE(loaded());
    wizard.setChoice(Choice::existing(q(archive.bucketID)));
    wizard.setStep(Step::review);
    forward();
    // Right after the click the runner has a current step, so Cancel is pressed while the run is
    // going.
    ASSERT_TRUE(wizard.runner().step());
    EXPECT_TRUE(sheet->cancelButton()->isEnabled());
    QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
    delete sheet;
    // Closing the sheet does not stop the run: the job is saved and the app is asked, once, to
    // show it under replications.
    ASSERT_TRUE(eventuallyTrue([&] { return context->requestTick() == 1; }));
    EXPECT_EQ(context->requested(), AccountSurface::replications);
    EXPECT_EQ(context->requestedJobID(), q(source.bucketID) + "/replicate-" + q(archive.bucketName));
    EXPECT_EQ(ReplicationJob::loadStored(*settings).size(), 1);
}

TEST_F(Sheet, ATakenNameReturnsToWhereToWithTheErrorInRed)
{
    // Home can create buckets, so the run gets as far as creation before the name is refused.
    const auto home = account("Home", allCapabilities());
    const auto stranger = emu().createAccount();
    const std::string taken = "taken-" + std::to_string(++s_counter);
    // The name is already held by a bucket of an unrelated account, so creating it in Home fails.
    emu().createBucket(stranger.accountID, taken);
    openOnSource();
    ReplicationWizardState& wizard = sheet->wizard();
    wizard.setIntent(ReplicationIntent::replicate);
    wizard.setIncludeExistingFiles(false);
    wizard.setStep(Step::whereTo);
    ASSERT_TRUE(loaded());
    pick(page<ReplicationDestinationPage>()->accountPicker(), QStringLiteral("Home"));
    ASSERT_TRUE(loaded());
    wizard.setChoice(Choice::makeNew());
    wizard.setNewBucketName(q(taken));
    wizard.setStep(Step::review);
    EXPECT_EQ(sheet->primaryButton()->text(), "Start Replication");
    forward();
    // The failed run returns the wizard to Where to, flags the name conflict, and leaves the sheet
    // open.
    ASSERT_TRUE(eventuallyTrue([&] { return wizard.step() == Step::whereTo; }));
    EXPECT_TRUE(wizard.runner().destinationNameConflict());
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(sheet->runErrorLabel()->isVisible());
    // The run's error shows in red on the sheet; no job is saved and no request reaches the
    // context.
    EXPECT_EQ(sheet->runErrorLabel()->text(), wizard.runner().error().value_or(QString()));
    EXPECT_TRUE(isRed(sheet->runErrorLabel()));
    EXPECT_TRUE(ReplicationJob::loadStored(*settings).isEmpty());
    EXPECT_EQ(context->requestTick(), 0);
    shot(sheet, "wizard-failed-run");
}

} // namespace
