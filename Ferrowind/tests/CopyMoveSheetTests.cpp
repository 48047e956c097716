// The paste sheet and the bulk-delete sheet, driven as a user would, against the emulator.

#include "ActivityLog.h"
#include "BulkDeleteSheet.h"
#include "ConfirmedWork.h"
#include "KeySyncSwitch.h"
#include "CopyMoveSheet.h"
#include "Settings.h"

#include "support/EmulatorSession.h"
#include "support/ShellTestSupport.h"

#include "BucketsView.h"
#include "DetailRouter.h"
#include "MainWindow.h"
#include "RootView.h"

#include <QTableView>
#include "support/KeysTestSupport.h"
#include "support/QtPrinters.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>

#include <gtest/gtest.h>

namespace {

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

b2emu::Emulator& emulator()
{
    return sharedEmulator();
}

// Keeps a picture of the sheet when FERROWIND_SHOTS names a folder.
void shoot(QWidget& widget, const QString& name)
{
    // Pictures are taken only when this variable is set, so an ordinary run writes no files.
    const QString folder = qEnvironmentVariable("FERROWIND_SHOTS");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    // Three passes of the event loop let queued layout and repaint events run before the grab, so
    // the picture shows the sheet as it now stands.
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
    // The file is named after the given name with a .png suffix in that folder, so a later shot
    // with the same name replaces it.
    widget.grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

// The count weighs no replication jobs.
void withoutJobs(BulkDeleteRunner& runner)
{
    // Each bulk-delete sheet in these tests takes this as its last constructor argument, so the
    // runner gets a job source that yields an empty list.
    runner.setJobs([] { return std::vector<ReplicationJob>(); });
}

// An empty prefix and three unset options make the scope the whole bucket; the tests that use it
// expect the bucket itself to be removed once its versions are gone.
BulkDeleteScope wholeBucket(const nuvelo::B2Bucket& bucket)
{
    return BulkDeleteScope{bucket, QString(), std::nullopt, std::nullopt, std::nullopt};
}

// Waits until the sheet has counted what it would delete.
bool counted(BulkDeleteSheet& sheet)
{
    // keysWaitUntil returns false when the wait runs out, so callers wrap this in ASSERT_TRUE and
    // a sheet that never finishes counting fails the test instead of letting it run on.
    return keysWaitUntil([&] { return sheet.runner().phase() == BulkDeleteRunner::Phase::counted; });
}

// Each test gets a fresh settings file in a temporary directory, an activity log over those
// settings, a new emulator account holding a source and a destination bucket, and a session signed
// in to that account.
class Sheets : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fixed English locale keeps the numbers and plural wording that the tests compare, such
        // as "1 byte" or "2 files", the same on every machine.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        // ASSERT in SetUp ends the test at once if the temporary directory could not be made,
        // before anything is written to it.
        ASSERT_TRUE(m_dir.isValid());
        settings = std::make_unique<Settings>(m_dir.filePath(QStringLiteral("settings.ini")));
        log = std::make_unique<ActivityLog>(*settings, QString());
        account = emulator().createAccount();
        // The first six characters of the new account's ID go into each bucket name, so buckets
        // made by different tests on the shared emulator get different names.
        const std::string tag = account.accountID.substr(0, 6);
        source = emulator().createBucket(account.accountID, "photos-" + tag);
        destination = emulator().createBucket(account.accountID, "archive-" + tag);
        // The session is shared: every paste request and most sheets below are handed this same
        // pointer.
        session = emulatorSession(emulator(), account);
    }

    // Faults injected with a count may not all be used, for example when a test fails early, so
    // they are cleared after each test and cannot reach the next one.
    void TearDown() override { emulator().clearFaults(); }

    // Looks the bucket up through the session's client, matching on ID; when the bucket no longer
    // exists it returns a default B2Bucket, and the tests check its empty bucketID to see that a
    // bucket is gone.
    nuvelo::B2Bucket bucket(const std::string& id)
    {
        for (const auto& listed : session->client()->listBuckets())
            if (listed.bucketID == id)
                return listed;
        return {};
    }

    // Builds a paste of freshly uploaded source files into the destination folder "2024/"; each
    // call uploads a new version of every name, so calling it twice with the same names leaves two
    // versions of each at the source.
    PasteRequest request(CopyMovePlan::Verb verb, std::vector<std::string> names)
    {
        B2Clipboard clipboard{q(account.accountID), q(source), q(bucket(source).bucketName), QString(),
                              B2Clipboard::Unit::file, {}};
        for (const std::string& name : names) {
            // Every file holds the ten bytes of "some bytes", which is why the item below records
            // a size of 10.
            const std::string id = emulator().putFile(source, name, "some bytes");
            clipboard.items.push_back({q(name), q(id), false, false, 10, 1, false});
        }
        // A new UUID for each request, with the destination bucket re-read through the session and
        // the folder set to "2024/".
        return PasteRequest{QUuid::createUuid(), verb, clipboard, session, bucket(destination), QStringLiteral("2024/")};
    }

    // Counts the progress bars a sheet shows while `runner` works: one that is built once and changed in place
    // counts once. Told after the sheet has taken each change.
    struct BarWatch {
        // The last bar counted; QPointer turns null if that bar is deleted, so a replacement bar
        // built later counts as a new one even if it reuses the address.
        QPointer<QProgressBar> shown;
        // How many different visible, determinate bars have appeared; a sheet that keeps one bar
        // and changes it in place leaves this at 1.
        int bars = 0;
        // How many changed signals reached the handler, used to show that the bar count was taken
        // over many updates.
        int changes = 0;
    };
    template <class Runner>
    void watchBars(QWidget& sheet, Runner& runner, BarWatch& watch)
    {
        // The sheet is the connection's context, so the connection ends when the sheet is
        // destroyed; the watch is captured by reference and must outlive the sheet.
        QObject::connect(&runner, &Runner::changed, &sheet, [&sheet, &watch] {
            ++watch.changes;
            for (QProgressBar* bar : sheet.findChildren<QProgressBar*>())
                if (bar->maximum() > 0 && bar->isVisibleTo(&sheet) && bar != watch.shown) {
                    watch.shown = bar;
                    ++watch.bars;
                }
        });
    }

    QTemporaryDir m_dir;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<ActivityLog> log;
    b2emu::Credentials account;
    std::string source;
    std::string destination;
    std::shared_ptr<B2Session> session;
};

} // namespace

TEST_F(Sheets, APasteOffersTheCollisionChoiceAndCopiesOnReturn)
{
    // The destination already holds "2024/report.pdf", so one of the two pasted names collides and
    // the sheet must offer a choice.
    emulator().putFile(destination, "2024/report.pdf", "there");
    std::optional<bool> finished;
    // The callback records the flag it is given; a copy reports false, as checked after the run.
    CopyMoveSheet sheet(request(CopyMovePlan::Verb::copy, {"report.pdf", "notes.txt"}), log.get(),
                        [&](bool moved) { finished = moved; });
    sheet.show();
    // While the plan is still being made the sheet shows only a plain title and Cancel, with no
    // Start button.
    EXPECT_EQ(sheet.titleLabel()->text(), QStringLiteral("Paste"));
    EXPECT_TRUE(sheet.cancelButton()->isVisible());
    EXPECT_FALSE(sheet.startButton()->isVisible());
    ASSERT_TRUE(keysWaitUntil([&] { return sheet.runner().phase() == CopyMoveRunner::Phase::ready; }));
    // The runner's phase changes before the sheet's labels catch up, so pending events are
    // processed before the title is read.
    QCoreApplication::processEvents();

    // Keeping both names is chosen by default, and with it the colliding file arrives under the
    // next free name, "report 2.pdf".
    EXPECT_EQ(sheet.titleLabel()->text(), QStringLiteral("Copy 2 files to 2024?"));
    ASSERT_NE(sheet.keepBothButton(), nullptr);
    EXPECT_TRUE(sheet.keepBothButton()->isChecked());
    EXPECT_TRUE(sheet.bodyText().contains(QStringLiteral("1 name is already there; it arrives as report 2.pdf.")));
    EXPECT_TRUE(sheet.startButton()->isDefault());
    shoot(sheet, QStringLiteral("paste-ready-collision"));

    // Choosing a new version turns keepBoth off in the runner, and the first step of the plan then
    // targets the existing name "2024/report.pdf".
    sheet.newVersionButton()->click();
    ASSERT_TRUE(keysWaitUntil([&] { return !sheet.runner().keepBoth(); }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(sheet.bodyText().contains(QStringLiteral("1 name is already there. Nothing is overwritten")));
    EXPECT_EQ(sheet.runner().plan()->steps[0].destinationName, QStringLiteral("2024/report.pdf"));

    // Start is the default button for a copy, so Return starts it; a move is handled differently
    // in a later test.
    QTest::keyClick(&sheet, Qt::Key_Return);
    ASSERT_TRUE(keysWaitUntil([&] { return finished.has_value(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(finished, false);
    EXPECT_EQ(sheet.runner().phase(), CopyMoveRunner::Phase::finished);
    EXPECT_EQ(sheet.titleLabel()->text(), QStringLiteral("Copied 2 files to 2024"));
    EXPECT_TRUE(sheet.bodyText().contains(QStringLiteral("2 files copied.")));
    EXPECT_TRUE(sheet.doneButton()->isVisible());
    // After the copy finishes, Escape closes the sheet.
    QTest::keyClick(&sheet, Qt::Key_Escape);
    EXPECT_FALSE(sheet.isVisible());
}

TEST_F(Sheets, ProgressChangesOneBarInPlace)
{
    // A move of 60 files, and a delete of 200 versions one at a time (the bucket has no S3 endpoint).
    std::vector<std::string> names;
    // Sixty names, m100.txt to m159.txt, each uploaded by request().
    for (int i = 0; i < 60; ++i)
        names.push_back("m" + std::to_string(100 + i) + ".txt");
    std::optional<bool> moved;
    CopyMoveSheet paste(request(CopyMovePlan::Verb::move, names), log.get(), [&](bool m) { moved = m; });
    BarWatch pasteBars;
    watchBars(paste, paste.runner(), pasteBars);
    paste.show();
    // canStart is awaited instead of a phase, so Start is only clicked once the runner will accept
    // it.
    ASSERT_TRUE(keysWaitUntil([&] { return paste.runner().canStart(); }));
    paste.startButton()->click();
    ASSERT_TRUE(keysWaitUntil([&] { return moved.has_value(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(paste.runner().phase(), CopyMoveRunner::Phase::finished);
    EXPECT_EQ(pasteBars.bars, 1);
    // Over ten changes show that the single bar was seen across many updates, not just once or
    // twice.
    EXPECT_GT(pasteBars.changes, 10); // many changes reached the sheet

    const std::string folder = emulator().createBucket(account.accountID, "one-by-one-" + account.accountID.substr(0, 6));
    // With S3 off for this bucket, the delete cannot use batches and removes the 200 versions one
    // by one.
    emulator().setBucketS3(folder, false);
    for (int i = 0; i < 200; ++i)
        emulator().putFile(folder, "old/v" + std::to_string(i), "x");
    int finished = 0;
    // The scope is the "old/" prefix of that bucket, holding all 200 files.
    BulkDeleteSheet remove(BulkDeleteScope{bucket(folder), QStringLiteral("old/"), std::nullopt, std::nullopt, std::nullopt},
                           session, *settings, log.get(), [&] { ++finished; }, withoutJobs);
    BarWatch deleteBars;
    watchBars(remove, remove.runner(), deleteBars);
    remove.show();
    ASSERT_TRUE(counted(remove));
    ASSERT_NE(remove.nameField(), nullptr);
    // The name to type is the folder's last segment, "old", with no slash.
    QTest::keyClicks(remove.nameField(), QStringLiteral("old"));
    remove.deleteButton()->click();
    ASSERT_TRUE(keysWaitUntil([&] { return finished == 1; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(remove.runner().deleted(), 200);
    EXPECT_TRUE(remove.bodyText().contains(QStringLiteral("Deleted 200 versions")));
    EXPECT_EQ(deleteBars.bars, 1);
    EXPECT_GT(deleteBars.changes, 10);
}

TEST_F(Sheets, AMoveIsNotStartedByReturnAndTheSheetStaysWhileItRuns)
{
    std::optional<bool> finished;
    CopyMoveSheet sheet(request(CopyMovePlan::Verb::move, {"a.txt", "b.txt"}), log.get(),
                        [&](bool moved) { finished = moved; });
    sheet.show();
    ASSERT_TRUE(keysWaitUntil([&] { return sheet.runner().canStart(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(sheet.startButton()->text(), QStringLiteral("Move"));
    // A move is not started by the default button, so Return leaves the runner ready and the sheet
    // open.
    EXPECT_FALSE(sheet.startButton()->isDefault());
    QTest::keyClick(&sheet, Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_EQ(sheet.runner().phase(), CopyMoveRunner::Phase::ready);
    EXPECT_TRUE(sheet.isVisible());

    // A fault with status 0 and a delay slows the call without failing it; the count of 2 applies
    // it to the two copies of this move, so the run lasts long enough to try closing the sheet.
    b2emu::Emulator::Fault slow;
    slow.status = 0;
    slow.delayMs = 150;
    emulator().injectFault("b2_copy_file", slow, 2);
    sheet.startButton()->click();
    // Clicking Start moves the runner to running at once, before any event is processed.
    ASSERT_EQ(sheet.runner().phase(), CopyMoveRunner::Phase::running);
    QCoreApplication::processEvents();
    EXPECT_TRUE(sheet.stopButton()->isVisible());
    EXPECT_FALSE(sheet.cancelButton()->isVisible());
    // Escape, reject and close are each tried while the move runs, and none of them hides the
    // sheet.
    QTest::keyClick(&sheet, Qt::Key_Escape);
    sheet.reject();
    sheet.close();
    EXPECT_TRUE(sheet.isVisible());

    ASSERT_TRUE(keysWaitUntil([&] { return finished.has_value(); }));
    // A finished move reports true to the callback, and the sheet stays up to show Done.
    EXPECT_EQ(finished, true);
    EXPECT_TRUE(sheet.isVisible());
    QCoreApplication::processEvents();
    EXPECT_TRUE(sheet.doneButton()->isVisible());
    EXPECT_TRUE(sheet.bodyText().contains(QStringLiteral("2 files moved and removed from ")));
}

// Stop pressed once every file has moved, while the source is looked at for what arrived there since: the sheet
// says the move finished, and the browser is told so (it then clears the clipboard of the files moved).
TEST_F(Sheets, StopAfterTheLastFileMovedShowsTheMoveFinished)
{
    std::optional<bool> finished;
    CopyMoveSheet sheet(request(CopyMovePlan::Verb::move, {"s1.txt", "s2.txt", "s3.txt"}), log.get(),
                        [&](bool moved) { finished = moved; });
    sheet.show();
    ASSERT_TRUE(keysWaitUntil([&] { return sheet.runner().canStart(); }));
    // Each source listing is held at the server for 1.5 seconds, which keeps the move in its last
    // check of the source.
    b2emu::Emulator::Fault held;
    held.status = 0;
    held.delayMs = 1500;
    emulator().injectFault("b2_list_file_versions", held);
    sheet.startButton()->click();
    // One listing being served means the sheet is checking the source after every file was copied.
    ASSERT_TRUE(keysWaitUntil([] { return emulator().servingNow("b2_list_file_versions") == 1; }));
    QCoreApplication::processEvents();
    // The source already holds no versions, so all three files have moved before Stop is pressed.
    EXPECT_TRUE(session->client()->listFileVersions(source, std::nullopt, std::nullopt, 100).files.empty());
    ASSERT_TRUE(sheet.stopButton()->isVisible());

    // Stop arrives while that last listing is still held.
    sheet.stopButton()->click();
    ASSERT_TRUE(keysWaitUntil([&] { return finished.has_value(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(finished, true);
    EXPECT_EQ(sheet.titleLabel()->text(), QStringLiteral("Moved 3 files to 2024"));
    const QString body = sheet.bodyText();
    EXPECT_TRUE(body.contains(QStringLiteral("3 files moved and removed from ") + q(bucket(source).bucketName)
                              + QLatin1Char('.')))
        << body.toStdString();
    EXPECT_FALSE(body.contains(QStringLiteral("Stopped"))) << body.toStdString();
    EXPECT_TRUE(sheet.doneButton()->isVisible());
    // Waiting for the held listing to end keeps it from overlapping the next test on the shared
    // emulator.
    EXPECT_TRUE(keysWaitUntil([] { return emulator().servingNow("b2_list_file_versions") == 0; }));
}

TEST(BulkDeleteConfirmation, TheTypedNameIsTrimmedAndComposed)
{
    // Each case pairs what the user typed with the name the sheet asks for, and whether the two
    // should match.
    struct Case {
        const char* typed;
        const char* name;
        bool confirms;
    };
    // Surrounding spaces, tabs and newlines are trimmed but inner spaces are not; case counts; an
    // "é" typed as one code point or as "e" plus a combining accent matches either form; an empty
    // entry never matches.
    const Case cases[] = {
        {"2024", "2024", true},
        {"  2024 \n", "2024", true},
        {"2024\t", "2024", true},
        {"20 24", "2024", false},
        {"Photos", "photos", false},
        {"cafe\u0301", "caf\u00e9", true},
        {"caf\u00e9", "cafe\u0301", true},
        {"", "2024", false},
        {"my bucket", "my bucket", true},
    };
    // The typed text is streamed after a failure so the failing case can be told apart.
    for (const Case& c : cases)
        EXPECT_EQ(BulkDeleteSheet::confirms(QString::fromUtf8(c.typed), QString::fromUtf8(c.name)), c.confirms)
            << c.typed;
}

TEST_F(Sheets, AFolderIsDeletedOnceItsNameIsTypedAndTwentyFiveRefusalsAreListed)
{
    // Twenty-five files, f10 to f34, under "old/2024/".
    for (int i = 0; i < 25; ++i)
        emulator().putFile(source, "old/2024/f" + std::to_string(10 + i), "x");
    // A key with only listing and delete rights, used by the sheet's session below.
    const auto key = emulator().createKey(account.accountID, {"listBuckets", "listFiles", "deleteFiles"});
    const BulkDeleteScope scope{bucket(source), QStringLiteral("old/2024/"), std::nullopt, std::nullopt, std::nullopt};
    int finished = 0;
    BulkDeleteSheet sheet(scope, emulatorSession(emulator(), key), *settings, log.get(), [&] { ++finished; },
                          withoutJobs);
    sheet.show();
    ASSERT_TRUE(counted(sheet));
    QCoreApplication::processEvents();
    // The title and the placeholder name the folder by its last segment, "2024".
    EXPECT_EQ(sheet.titleLabel()->text(), QStringLiteral("2024 is not empty. Delete it anyway?"));
    ASSERT_NE(sheet.nameField(), nullptr);
    EXPECT_EQ(sheet.nameField()->placeholderText(), QStringLiteral("2024"));
    EXPECT_EQ(sheet.deleteButton()->text(), QStringLiteral("Delete Folder"));
    EXPECT_FALSE(sheet.deleteButton()->isEnabled());
    // A trailing space still enables Delete, since the typed name is trimmed before it is
    // compared.
    QTest::keyClicks(sheet.nameField(), QStringLiteral("2024 "));
    EXPECT_TRUE(sheet.deleteButton()->isEnabled());
    // Return in the name field does not start the delete; the runner stays counted.
    QTest::keyClick(sheet.nameField(), Qt::Key_Return);
    EXPECT_EQ(sheet.runner().phase(), BulkDeleteRunner::Phase::counted);

    b2emu::Emulator::Fault refused;
    refused.status = 400;
    refused.code = "access_denied";
    refused.message = "no";
    // Twenty-five refusals, one for each version, so every delete is turned down.
    emulator().injectFault("b2_delete_file_version", refused, 25);
    sheet.deleteButton()->click();
    ASSERT_TRUE(keysWaitUntil([&] { return finished == 1; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(sheet.runner().phase(), BulkDeleteRunner::Phase::finished);
    const QString body = sheet.bodyText();
    EXPECT_TRUE(body.contains(QStringLiteral("Deleted 0 versions, 0 bytes. 25 could not be deleted, in Backblaze's words below.")));
    // The sheet lists twenty refusals in Backblaze's words and points to the log for the other
    // five.
    EXPECT_EQ(body.count(QStringLiteral(": access_denied")), 20);
    EXPECT_TRUE(body.contains(QStringLiteral("and 5 more, in the Activity Log")));
    shoot(sheet, QStringLiteral("folder-delete-refused"));
    // The finish line keeps five; the full list is in the log beside it.
    const auto listed = keysEntriesStartingWith(*log, QStringLiteral("Backblaze refused to delete 25 versions"));
    ASSERT_EQ(listed.size(), 1);
    EXPECT_EQ(listed[0].detail->count(QStringLiteral(": access_denied")), 25);
    // Return after the end closes the sheet.
    QTest::keyClick(&sheet, Qt::Key_Return);
    EXPECT_FALSE(sheet.isVisible());
}

TEST_F(Sheets, ADeletedBucketListsTheRulesLeftPointingAtItAndCopiesThem)
{
    const std::string doomed = emulator().createBucket(account.accountID, "doomed-" + account.accountID.substr(0, 6));
    emulator().putFile(doomed, "kept.txt", "k");
    const auto sender = emulator().createKey(account.accountID, {"readFiles"});
    // This makes the doomed bucket a replication destination, so deleting it leaves a rule in
    // another bucket pointing at a bucket that no longer exists.
    session->client()->updateReplication(doomed, std::nullopt, nuvelo::B2ReplicationDestination{{{sender.keyID, sender.keyID}}});
    const auto target = bucket(doomed);
    int finished = 0;
    BulkDeleteSheet sheet(wholeBucket(target), session, *settings, log.get(), [&] { ++finished; }, withoutJobs);
    sheet.show();
    ASSERT_TRUE(counted(sheet));
    QCoreApplication::processEvents();
    // The count already warns that the destination role goes away while the sending rule stays.
    EXPECT_TRUE(sheet.bodyText().contains(QStringLiteral("Its place as a replication destination; the sending bucket keeps its rule")));
    QTest::keyClicks(sheet.nameField(), q(target.bucketName));
    shoot(sheet, QStringLiteral("bucket-delete-counted"));
    ASSERT_TRUE(sheet.deleteButton()->isEnabled());
    sheet.deleteButton()->click();
    ASSERT_TRUE(keysWaitUntil([&] { return finished == 1; }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(sheet.runner().bucketDeleted());
    // The one file "k" is 1 byte, hence the singular wording.
    EXPECT_TRUE(sheet.bodyText().contains(QStringLiteral("Deleted 1 version, 1 byte. The bucket is gone.")))
        << sheet.bodyText().toStdString();
    ASSERT_NE(sheet.copyListButton(), nullptr);
    shoot(sheet, QStringLiteral("bucket-delete-ended"));
    // Copy List puts on the clipboard the rules that still point at the deleted bucket, with what
    // to do about each.
    sheet.copyListButton()->click();
    EXPECT_EQ(QApplication::clipboard()->text(),
              QStringLiteral("Left pointing at a bucket that no longer exists. Sign in with a key for each account "
                             "and:\n- A bucket elsewhere was sending to ")
                  + q(target.bucketName) + QStringLiteral(": remove that rule"));
}

TEST_F(Sheets, ABucketCountedEmptyKeepsWhatArrivedSinceAndOffersToCountAgain)
{
    const std::string id = emulator().createBucket(account.accountID, "empty-" + account.accountID.substr(0, 6));
    const auto target = bucket(id);
    int finished = 0;
    BulkDeleteSheet sheet(wholeBucket(target), session, *settings, log.get(), [&] { ++finished; }, withoutJobs);
    sheet.show();
    ASSERT_TRUE(counted(sheet));
    QCoreApplication::processEvents();
    // An empty bucket asks for no typed name, so Delete is enabled as soon as counting ends.
    EXPECT_EQ(sheet.nameField(), nullptr);
    ASSERT_TRUE(sheet.deleteButton()->isEnabled());
    // Another writer stores a file while the sheet shows an empty bucket.
    emulator().putFile(id, "uploaded-later.txt", "late");
    sheet.deleteButton()->click();
    ASSERT_TRUE(keysWaitUntil([&] { return finished == 1; }));
    QCoreApplication::processEvents();
    // The bucket delete fails and the late file stays: the sheet deletes only what it counted.
    EXPECT_EQ(sheet.runner().phase(), BulkDeleteRunner::Phase::failed);
    EXPECT_TRUE(sheet.bodyText().contains(QStringLiteral("still holds something"))) << sheet.bodyText().toStdString();
    EXPECT_EQ(session->client()->listFileVersions(id, std::nullopt, std::nullopt, 10).files.size(), 1u);
    EXPECT_EQ(bucket(id).bucketID, id) << "the bucket is still there";

    ASSERT_NE(sheet.countAgainButton(), nullptr);
    shoot(sheet, QStringLiteral("bucket-delete-kept"));
    // Counting again finds the late file, 1 version of 4 bytes ("late"), so the name is now asked
    // for before Delete is enabled.
    sheet.countAgainButton()->click();
    ASSERT_TRUE(counted(sheet));
    QCoreApplication::processEvents();
    EXPECT_EQ(sheet.titleLabel()->text(), q(target.bucketName) + QStringLiteral(" is not empty. Delete it anyway?"));
    ASSERT_NE(sheet.nameField(), nullptr);
    EXPECT_FALSE(sheet.deleteButton()->isEnabled()) << "the name is asked for now";
    EXPECT_TRUE(sheet.bodyText().contains(QStringLiteral("1 version of 1 file, 4 bytes"))) << sheet.bodyText().toStdString();
}

TEST_F(Sheets, ClosingTheSheetWhileTheKeyIsRemovedNeitherWaitsNorLosesTheEnd)
{
    const std::string id = emulator().createBucket(account.accountID, "keyed-" + account.accountID.substr(0, 6));
    emulator().putFile(id, "a.txt", "a");
    const auto target = bucket(id);
    b2emu::Emulator::Fault held;
    held.status = 0;
    held.delayMs = 2500; // holds the removal of the delete-only key at the server
    // No count is given, so the hold applies to the delete-key call made by this run.
    emulator().injectFault("b2_delete_key", held);
    int finished = 0;
    auto sheet = std::make_unique<BulkDeleteSheet>(wholeBucket(target), session, *settings, log.get(),
                                                   [&] { ++finished; }, withoutJobs);
    sheet->show();
    ASSERT_TRUE(counted(*sheet));
    // The rest of this test expects the counted route to be batch(true).
    ASSERT_EQ(sheet->runner().route(), BulkDeleteRoute::batch(true));
    QTest::keyClicks(sheet->nameField(), q(target.bucketName));
    sheet->deleteButton()->click();
    ASSERT_TRUE(keysWaitUntil([&] { return emulator().servingNow("b2_delete_key") == 1; }));
    QCoreApplication::processEvents();
    // isVisibleTo checks the buttons against the sheet itself: Done stays hidden and Stop shown
    // while the key removal is held.
    EXPECT_FALSE(sheet->doneButton()->isVisibleTo(sheet.get())) << "Done only once the key is removed";
    EXPECT_TRUE(sheet->stopButton()->isVisibleTo(sheet.get()));

    // Destroying the sheet while the key removal is still held must return at once.
    sheet.reset(); // the window holding the sheet goes
    EXPECT_EQ(emulator().servingNow("b2_delete_key"), 1) << "closing did not wait for the key's removal";
    // The finish callback still runs after the sheet is gone, so the end of the delete is not
    // lost.
    ASSERT_TRUE(keysWaitUntil([&] { return finished == 1; }));
    const QString keyName = QStringLiteral("delete-") + q(target.bucketName);
    // One log entry for the key's removal; the key is named after the bucket.
    EXPECT_EQ(keysEntries(*log, QStringLiteral("Removed key ") + keyName).size(), 1);
    for (const auto& key : session->client()->listKeys(1000).keys)
        EXPECT_NE(key.keyName, keyName.toStdString()) << "the delete-only key is gone at B2";
    // bucket() returns an empty ID when the bucket is no longer listed.
    EXPECT_TRUE(bucket(id).bucketID.empty()) << "the bucket is gone";
}

// A key the list shows through its shared item while key sync is off (a switch failed and could not put it back)
// deletes by batch like any other: the sheet reads the key's secret where the list found the key.
TEST(BucketDeleteInTheWindow, AKeyListedThroughItsSharedItemDeletesByBatch)
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    ShellWorld world;
    const auto account = world.emulator.createAccount();
    // Both keys get the same rights, including bucket and file deletion.
    const std::vector<std::string> capabilities{"listBuckets", "listFiles",   "readFiles",  "writeFiles",
                                                "deleteFiles", "deleteBuckets", "writeBuckets"};
    const auto standard = world.emulator.createKey(account.accountID, capabilities);
    const auto second = world.emulator.createKey(account.accountID, capabilities);
    const std::string doomed = world.emulator.createBucket(account.accountID, "old-photos");
    world.emulator.putFile(doomed, "2019/a.jpg", "jpeg");
    world.store(standard, QStringLiteral("Standard"));
    world.store(second, QStringLiteral("Second"));
    // Turning sync on: the store takes the first change and refuses every one after it, putting back included.
    KeySyncSwitch keySync(KeySyncSwitch::Services{*world.keychain, *world.settings, *world.context, *world.log, nullptr});
    int updates = 0;
    // The hook lets the first update through and throws on every later one, so the switch fails
    // partway and cannot put the keys back.
    world.secrets.onCall = [&](const char* operation, const SecretStore::Query&) {
        if (std::string_view(operation) == "update" && ++updates > 1)
            throw KeychainFailure(-25293, QStringLiteral("Keyring refused the change"));
    };
    keySync.setKeySync(true, false, true);
    // The switch works in the background, so its shared count of key syncs is awaited before its
    // result is checked.
    ASSERT_TRUE(keysWaitUntil([] { return ConfirmedWork::shared().running().keySyncs == 0; }));
    world.secrets.onCall = nullptr;
    // Sync is left off in settings, while the standard key alone sits in the synced scope: the
    // state the test's opening comment describes.
    ASSERT_FALSE(world.settings->value(Keychain::syncKeysSetting).toBool());
    ASSERT_EQ(world.keychain->keyIDs(Keychain::Scope::synced), QStringList{q(standard.keyID)});

    // The last key setting makes the window open signed in with the standard key.
    world.settings->setValue(QStringLiteral("lastKeyID"), q(standard.keyID));
    MainWindow window(world.appServices());
    window.resize(1100, 640);
    RootView& root = *window.rootView();
    ASSERT_TRUE(waitForSwitch(root, [&] { window.show(); }));
    ASSERT_TRUE(root.store().session());
    ASSERT_EQ(root.store().session()->key().keyID, q(standard.keyID));
    root.setSelection(SidebarItem::section(SidebarItem::Kind::buckets));
    QCoreApplication::processEvents();
    // Selecting the Buckets section makes a BucketsView the current detail page.
    auto* pane = qobject_cast<BucketsView*>(root.detail()->currentPage());
    ASSERT_NE(pane, nullptr);
    ASSERT_TRUE(keysWaitUntil([&] { return !root.buckets().isLoading(); }));
    pane->setSelection({q(doomed)});
    pane->requestDelete();
    // Asking to delete the selected bucket opens a bulk-delete sheet, reached through the pane's
    // open-sheet pointer.
    auto* sheet = qobject_cast<BulkDeleteSheet*>(pane->openSheet().data());
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(counted(*sheet));
    // The count of DeleteObjects requests before the delete, so a rise after it shows batches were
    // used.
    const int batches = world.emulator.requestCount("DeleteObjects");
    QTest::keyClicks(sheet->nameField(), QStringLiteral("old-photos"));
    sheet->deleteButton()->click();
    ASSERT_TRUE(keysWaitUntil([&] { return sheet->runner().phase() == BulkDeleteRunner::Phase::finished; }));
    // The route is batch(false) for this key, and the batch requests rose.
    EXPECT_EQ(sheet->runner().route(), BulkDeleteRoute::batch(false));
    EXPECT_GT(world.emulator.requestCount("DeleteObjects"), batches);
    EXPECT_TRUE(sheet->runner().bucketDeleted());
}

TEST(BucketDeleteInTheWindow, TheBucketsPaneOpensTheSheetAndTheBucketIsGoneAfterwards)
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    ShellWorld world;
    const auto account = world.emulator.createAccount();
    const std::string doomed = world.emulator.createBucket(account.accountID, "old-photos");
    world.emulator.createBucket(account.accountID, "photos");
    world.emulator.putFile(doomed, "2019/a.jpg", "jpeg");
    world.store(account, QStringLiteral("Studio"));
    world.settings->setValue(QStringLiteral("lastKeyID"), q(account.keyID));
    MainWindow window(world.appServices());
    window.resize(1100, 640);
    RootView& root = *window.rootView();
    ASSERT_TRUE(waitForSwitch(root, [&] { window.show(); }));
    root.setSelection(SidebarItem::section(SidebarItem::Kind::buckets));
    QCoreApplication::processEvents();
    auto* pane = qobject_cast<BucketsView*>(root.detail()->currentPage());
    ASSERT_NE(pane, nullptr);
    ASSERT_TRUE(keysWaitUntil([&] { return !root.buckets().isLoading(); }));
    // Reads the names shown in the pane's table from column 0 of each row of its model.
    auto names = [&] {
        QStringList out;
        auto* model = pane->table()->model();
        for (int row = 0; row < model->rowCount(); ++row)
            out << model->index(row, 0).data().toString();
        return out;
    };
    ASSERT_TRUE(names().contains(QStringLiteral("old-photos")));

    pane->setSelection({q(doomed)});
    pane->requestDelete();
    auto* sheet = qobject_cast<BulkDeleteSheet*>(pane->openSheet().data());
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(counted(*sheet));
    QCoreApplication::processEvents();
    QTest::keyClicks(sheet->nameField(), QStringLiteral("old-photos"));
    sheet->deleteButton()->click();
    ASSERT_TRUE(keysWaitUntil([&] { return sheet->runner().phase() == BulkDeleteRunner::Phase::finished; }));
    ASSERT_TRUE(sheet->runner().bucketDeleted());
    QCoreApplication::processEvents();
    // After Done, the list must drop the deleted bucket and finish reloading.
    sheet->doneButton()->click();
    ASSERT_TRUE(keysWaitUntil([&] { return !names().contains(QStringLiteral("old-photos")) && !root.buckets().isLoading(); }));
    // "photos" is still listed: only the selected bucket was removed.
    EXPECT_TRUE(names().contains(QStringLiteral("photos")));
    shoot(window, QStringLiteral("buckets-pane-after-delete"));
}

TEST_F(Sheets, AVersionMoveWhoseNameStayedAtTheSourceCountsNoneMoved)
{
    B2Clipboard clipboard{q(account.accountID), q(source), q(bucket(source).bucketName), QString(),
                          B2Clipboard::Unit::version, {}};
    // Three versions of the one name "doc", 1, 2 and 3 bytes long.
    for (const char* body : {"1", "22", "333"}) {
        const std::string id = emulator().putFile(source, "doc", body);
        // The recorded size is the body's length in bytes, taken with strlen.
        clipboard.items.push_back({QStringLiteral("doc"), q(id), false, false,
                                   static_cast<std::int64_t>(std::strlen(body)), 1, false});
    }
    B2Clipboard::sortItems(clipboard.items);
    std::optional<bool> finished;
    CopyMoveSheet sheet(PasteRequest{QUuid::createUuid(), CopyMovePlan::Verb::move, clipboard, session,
                                     bucket(destination), QStringLiteral("2024/")},
                        log.get(), [&](bool moved) { finished = moved; });
    sheet.show();
    ASSERT_TRUE(keysWaitUntil([&] { return sheet.runner().canStart(); }));
    // Two versions are copied, the third refused: the name's sources all stay, so nothing was moved.
    b2emu::Emulator::Fault later;
    later.status = 0;
    later.delayMs = 1;
    b2emu::Emulator::Fault refused;
    refused.status = 400;
    refused.code = "bad_request";
    refused.message = "refused copy";
    // Injected in this order, the faults let the first two copies succeed after a 1 ms delay and
    // refuse the third.
    emulator().injectFault("b2_copy_file", later, 2);
    emulator().injectFault("b2_copy_file", refused);
    sheet.startButton()->click();
    ASSERT_TRUE(keysWaitUntil([&] { return finished.has_value(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(sheet.runner().phase(), CopyMoveRunner::Phase::failed);
    // No source version was deleted, since one of the name's versions was not copied.
    EXPECT_EQ(sheet.runner().deleted(), 0);
    const QString body = sheet.bodyText();
    EXPECT_TRUE(body.contains(QStringLiteral("0 of 3 versions moved; 3 failed."))) << body.toStdString();
}

// Files uploaded to the source after a move was counted are not part of it: they stay there, and the result says
// so. A destination name taken meanwhile by another client gets the moved file on top of what it holds.
TEST_F(Sheets, AMoveSaysWhatArrivedAtTheSourceSinceItWasCountedAndLeftThere)
{
    // Read once, since every case's expected message names the source bucket.
    const std::string sourceName = bucket(source).bucketName;
    struct Case {
        const char* what;
        std::vector<std::string> files;
        std::vector<std::string> folders;
        // Run after counting and before Start; returns the IDs of versions it uploaded to the
        // source.
        std::function<std::vector<std::string>()> meanwhile; // the IDs uploaded to the source
        QString result;
    };
    const Case cases[] = {
        {"nothing arrived", {"a1.txt", "b1.txt"}, {}, [] { return std::vector<std::string>(); },
         QStringLiteral("2 files moved and removed from ") + q(sourceName) + QStringLiteral(".")},
        {"a new version of a moved file, whose destination name was taken too", {"a2.txt", "b2.txt"}, {},
         [&] {
             emulator().putFile(destination, "2024/a2.txt", "taken");
             return std::vector<std::string>{emulator().putFile(source, "a2.txt", "newer")};
         },
         QStringLiteral("2 files moved and removed from ") + q(sourceName) + QStringLiteral(". 1 file that arrived in ")
             + q(sourceName) + QStringLiteral(" after the move was counted is still there: a move takes only what "
                                              "it counted.")},
        {"a new version of one of twenty-one moved files",
         {"m00", "m01", "m02", "m03", "m04", "m05", "m06", "m07", "m08", "m09", "m10", "m11", "m12", "m13", "m14",
          "m15", "m16", "m17", "m18", "m19", "m20"},
         {}, [&] { return std::vector<std::string>{emulator().putFile(source, "m07", "newer")}; },
         QStringLiteral("21 files moved and removed from ") + q(sourceName) + QStringLiteral(". 1 file that arrived in ")
             + q(sourceName) + QStringLiteral(" after the move was counted is still there: a move takes only what "
                                              "it counted.")},
        {"two files in a moved folder", {}, {"docs3/"},
         [&] {
             return std::vector<std::string>{emulator().putFile(source, "docs3/new.txt", "new"),
                                             emulator().putFile(source, "docs3/sub/new.txt", "new")};
         },
         QStringLiteral("1 file moved and removed from ") + q(sourceName) + QStringLiteral(". 2 files that arrived in ")
             + q(sourceName) + QStringLiteral(" after the move was counted are still there: a move takes only what "
                                              "it counted.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case uploads its own files through request(), so names are kept distinct between
        // cases.
        PasteRequest paste = request(CopyMovePlan::Verb::move, c.files);
        for (const std::string& folder : c.folders) {
            // Each folder gets one file before counting, so the move counts one file for it.
            emulator().putFile(source, folder + "old.txt", "old");
            // A folder item has no file ID; the true flag marks it as a folder.
            paste.clipboard.items.push_back({q(folder), std::nullopt, true, false, 0, 0, false});
        }
        std::optional<bool> finished;
        CopyMoveSheet sheet(paste, log.get(), [&](bool moved) { finished = moved; });
        sheet.show();
        ASSERT_TRUE(keysWaitUntil([&] { return sheet.runner().canStart(); }));
        // The count is done by now, so whatever this uploads was not counted.
        std::vector<std::string> arrived = c.meanwhile();
        sheet.startButton()->click();
        ASSERT_TRUE(keysWaitUntil([&] { return finished.has_value(); }));
        QCoreApplication::processEvents();
        EXPECT_EQ(sheet.runner().phase(), CopyMoveRunner::Phase::finished);
        EXPECT_TRUE(sheet.bodyText().contains(c.result)) << sheet.bodyText().toStdString();
        // What is left at the source is exactly what arrived there meanwhile.
        std::vector<std::string> left;
        // Keeps the source versions that belong to the moved names or sit under a moved folder;
        // after the move, only the ones uploaded meanwhile should remain.
        for (const auto& version : session->client()->listFileVersions(source, std::nullopt, std::nullopt, 1000).files) {
            const bool moved = std::find(c.files.begin(), c.files.end(), version.fileName) != c.files.end()
                || std::any_of(c.folders.begin(), c.folders.end(),
                               [&](const std::string& folder) { return version.fileName.rfind(folder, 0) == 0; });
            if (moved)
                left.push_back(*version.fileID);
        }
        std::sort(left.begin(), left.end());
        std::sort(arrived.begin(), arrived.end());
        // What remains at the source must be exactly the arrivals, compared as sorted lists of
        // IDs.
        EXPECT_EQ(left, arrived);
        // Closed before the next case; the sheet is also destroyed at the end of each pass.
        sheet.close();
    }
    // The taken name holds the other client's file and, on top of it, the moved one.
    const auto current = session->client()->listFileNames(destination, std::string("2024/a2.txt"), 1,
                                                          std::string("2024/a2.txt"));
    ASSERT_EQ(current.files.size(), 1u);
    // 10 bytes is the moved "some bytes", not the other client's 5-byte "taken", so the moved file
    // is now on top.
    EXPECT_EQ(current.files[0].contentLength, 10);
    const auto all = session->client()->listFileVersions(destination, std::string("2024/a2.txt"), std::nullopt, 10,
                                                         std::string("2024/a2.txt"));
    // Both the other client's file and the moved one are kept as versions of that name.
    EXPECT_EQ(all.files.size(), 2u);
}

// A folder moved into a folder of its own: the copies the move makes land under the folder it took, and are not
// files that arrived there after it was counted.
TEST_F(Sheets, AFolderMovedIntoItsOwnSubfolderSaysNothingArrivedAtItsSource)
{
    const std::string sourceName = bucket(source).bucketName;
    emulator().putFile(source, "docs/a.txt", "a");
    emulator().putFile(source, "docs/sub/b.txt", "b");
    B2Clipboard clipboard{q(account.accountID), q(source), q(sourceName), QString(), B2Clipboard::Unit::file, {}};
    clipboard.items.push_back({QStringLiteral("docs/"), std::nullopt, true, false, 0, 0, false});
    // Source and destination are the same bucket, and the destination folder is a subfolder of the
    // folder being moved.
    PasteRequest paste{QUuid::createUuid(), CopyMovePlan::Verb::move, clipboard, session, bucket(source),
                       QStringLiteral("docs/sub/")};
    std::optional<bool> finished;
    CopyMoveSheet sheet(paste, log.get(), [&](bool moved) { finished = moved; });
    sheet.show();
    ASSERT_TRUE(keysWaitUntil([&] { return sheet.runner().canStart(); }));
    sheet.startButton()->click();
    ASSERT_TRUE(keysWaitUntil([&] { return finished.has_value(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(sheet.runner().phase(), CopyMoveRunner::Phase::finished);
    const QString body = sheet.bodyText();
    EXPECT_TRUE(body.contains(QStringLiteral("2 files moved and removed from ") + q(sourceName) + QLatin1Char('.')))
        << body.toStdString();
    // The copies land under "docs/" while the move runs, yet none is reported as arriving after
    // the count.
    EXPECT_FALSE(body.contains(QStringLiteral("arrived"))) << body.toStdString();
    QStringList names;
    for (const auto& version : session->client()->listFileVersions(source, std::nullopt, std::nullopt, 1000).files)
        names.push_back(q(version.fileName));
    // Only the two copies remain, in listing order: both originals were removed, and
    // "docs/sub/b.txt" arrives as "docs/sub/docs/sub/b.txt".
    EXPECT_EQ(names, (QStringList{QStringLiteral("docs/sub/docs/a.txt"), QStringLiteral("docs/sub/docs/sub/b.txt")}));
}
