/*
 * Tests the failed-file list widget, the row tooltips, the outcome summaries and the three-step
 * sheet that diagnoses stranded files and starts their repair. The pure tests feed hand-made
 * `ReplicationFailedFile` values straight into the static helpers and widgets. The `StrandedSheet`
 * fixture builds, in the shared emulator, an account with a source and a destination bucket,
 * several keys and a replication entry whose rule names one of those keys. The sheet tests click
 * through `StrandedWizard`'s steps and check that the `StrandedFilesRunner` starts only once the
 * review is accepted, and that after a stop a new run waits for the file still in hand.
 * Screenshots are saved only when the `FERROWIND_SHOTS` environment variable names a directory.
 */
#include "B2Session.h"
#include "FormattedBytes.h"
#include "ReplicationFailedFileList.h"
#include "StrandedFilesPages.h"
#include "StrandedFilesSheet.h"
#include "StrandedWizard.h"

#include "support/EmulatorSession.h"
#include "support/QtPrinters.h"
#include "support/ReplicationTestSupport.h"

#include "Nuvelo/core/B2Client.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QLabel>
#include <QLayout>
#include <QListView>
#include <QPushButton>
#include <QScrollArea>
#include <QTextDocumentFragment>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Kind = StrandedCheck::Kind;
using Result = StrandedOutcome::Result;
using Phase = StrandedFilesRunner::Phase;

// Forwards to the shared `failedFile` helper, so by default a file is one byte long, not `ssec`
// and not locked.
ReplicationFailedFile failed(const QString& name, qint64 size = 1, bool ssec = false, bool locked = false)
{
    return failedFile(name, size, ssec, locked);
}

// Collects the text of each non-empty label that would be visible if `root` were shown. A page can
// then be searched for a headline even while it is not on screen.
QStringList labelTexts(QWidget* root)
{
    QStringList out;
    for (QLabel* label : root->findChildren<QLabel*>())
        if (label->isVisibleTo(root) && !label->text().isEmpty())
            out << label->text();
    return out;
}

// Does nothing unless `FERROWIND_SHOTS` is set. Otherwise it creates that directory if needed and
// saves the widget's current look as `<name>.png` inside it.
void shoot(QWidget* widget, const QString& name)
{
    const QString shots = qEnvironmentVariable("FERROWIND_SHOTS");
    if (shots.isEmpty())
        return;
    QDir().mkpath(shots);
    QApplication::processEvents(); // let the layouts settle on what the last change showed
    widget->grab().save(QDir(shots).filePath(name + QStringLiteral(".png")));
}

// ---- The failed-file list

// What the list's rows show, read from its view's model.
struct FailedRows {
    // Folder heading rows land here only. File rows fill `files`, `indents` and `tooltips` one
    // entry each, so those three stay the same length, while `sizes` can be shorter.
    QStringList folders;
    QStringList files;
    QStringList sizes;
    QStringList tooltips;
    QList<int> indents; // of the files
};

// Reads column 0 of the view's model row by row. A row flagged by `FolderRole` counts as a heading
// and contributes only its text.
FailedRows failedRows(const ReplicationFailedFileList& list)
{
    FailedRows out;
    QAbstractItemModel* model = list.rows()->model();
    for (int row = 0; row < model->rowCount(); ++row) {
        const QModelIndex index = model->index(row, 0);
        const QString text = index.data().toString();
        if (index.data(ReplicationFailedFileList::FolderRole).toBool()) {
            out.folders << text;
            continue;
        }
        out.files << text;
        out.indents << index.data(ReplicationFailedFileList::IndentRole).toInt();
        out.tooltips << index.data(Qt::ToolTipRole).toString();
        // Only a non-empty `SizeRole` is kept, so a zero-byte file adds no entry and `sizes` no
        // longer lines up with `files` by index.
        if (const QString size = index.data(ReplicationFailedFileList::SizeRole).toString(); !size.isEmpty())
            out.sizes << size;
    }
    return out;
}

// Groups break at every change of folder rather than merging, so `a/` appears twice around `a/b/`,
// and a name with no slash falls in the empty folder. `leafName` of a name ending in a slash is
// empty.
TEST(FailedFileListTest, GroupsRunsOfOneFolderInListOrder)
{
    QStringList folders;
    for (const auto& group : ReplicationFailedFileList::groups({failed("a/x"), failed("a/b/y"), failed("a/z"), failed("n")}))
        folders << group.folder;
    EXPECT_EQ(folders, (QStringList{"a/", "a/b/", "a/", ""}));
    EXPECT_EQ(ReplicationFailedFileList::leafName("a/b/c.txt"), "c.txt");
    EXPECT_EQ(ReplicationFailedFileList::leafName("notes.txt"), "notes.txt");
    EXPECT_EQ(ReplicationFailedFileList::leafName("logs/"), "");
    EXPECT_EQ(ReplicationFailedFileList::copiedText({failed("a/x"), failed("b")}), "a/x\nb");
    EXPECT_EQ(ReplicationFailedFileList::copiedText({}), "");
}

TEST(FailedFileListTest, ShowsTheSummaryRowsAndCopiesEveryName)
{
    // An empty list still builds and reports "0 files".
    ReplicationFailedFileList empty({}, 10);
    EXPECT_EQ(empty.summary(), "0 files");
    EXPECT_EQ(empty.scrollHeightLimit(), 260);

    // The zero-byte `notes.txt` has no folder heading above it; `a/b/c.txt` sits under the single
    // `a/b/` heading.
    ReplicationFailedFileList list({failed("notes.txt", 0), failed("a/b/c.txt", 1500)}, 6);
    EXPECT_EQ(list.summary(), "2 files, " + formattedBytes(1500));
    const FailedRows shown = failedRows(list);
    EXPECT_EQ(shown.folders, QStringList{"a/b/"});
    ASSERT_EQ(shown.sizes.size(), 1); // no size for an empty file
    EXPECT_EQ(shown.sizes[0], formattedBytes(1500));
    ASSERT_EQ(shown.files.size(), 2);
    // The file under a folder heading is indented twice as far as the one at the top level: 12
    // against 24.
    EXPECT_EQ(shown.indents, (QList<int>{12, 24}));

    // The copy button puts every name, in list order and joined by newlines, on the system
    // clipboard.
    list.copyButton()->click();
    EXPECT_EQ(QApplication::clipboard()->text(), "notes.txt\na/b/c.txt");
}

TEST(FailedFileListTest, NamesAndFoldersAreShownAsTheyAreNotAsMarkup)
{
    // Both the folder and the leaf names look like HTML tags, to prove they are never rendered as
    // markup.
    ReplicationFailedFileList list({failed("<b>raw</b>/<u>report.txt"), failed("<i>notes")}, 6);
    // The rows are painted by the list's delegate, which draws a text as it is; no label reads it as markup.
    for (QLabel* label : list.findChildren<QLabel*>())
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    const FailedRows shown = failedRows(list);
    EXPECT_EQ(shown.folders, QStringList{"<b>raw</b>/"});
    EXPECT_EQ(shown.files, (QStringList{"<u>report.txt", "<i>notes"}));
    ASSERT_EQ(shown.tooltips.size(), 2);
    // The tooltip, which Qt reads as markup when it looks like it, shows the name itself.
    EXPECT_EQ(QTextDocumentFragment::fromHtml(shown.tooltips[0]).toPlainText(), "<u>report.txt");
    EXPECT_EQ(QTextDocumentFragment::fromHtml(shown.tooltips[1]).toPlainText(), "<i>notes");
}

TEST(StrandedRowsTest, AShortenedNamesTooltipReadsAsTheNameItself)
{
    // The name has more than 300 characters, so the row shortens it. The tooltip must still parse
    // back, as HTML, to the full name with its tags intact.
    const QString name = QStringLiteral("<b>raw</b>/") + QString(300, QLatin1Char('x')) + QStringLiteral(".txt");
    std::unique_ptr<QWidget> row(StrandedView::symbolRow(QStringLiteral("doc"), std::nullopt, name, std::nullopt, true,
                                                         QFont(), nullptr));
    QStringList tips;
    for (QLabel* label : row->findChildren<QLabel*>())
        if (!label->toolTip().isEmpty())
            tips << label->toolTip();
    ASSERT_EQ(tips.size(), 1);
    EXPECT_EQ(QTextDocumentFragment::fromHtml(tips[0]).toPlainText(), name);
}

// ---- The outcome list's texts

TEST(StrandedOutcomeTexts, SummaryByPhase)
{
    // `made` is a plain replacement, `kept` a replacement whose old version stayed, and `broke` a
    // failure.
    const StrandedOutcome made{"a", Result::replaced, {}};
    const StrandedOutcome kept{"b", Result::replacedOldKept, "why"};
    const StrandedOutcome broke{"c", Result::failed, "no"};
    const struct {
        Phase phase;
        QList<StrandedOutcome> outcomes;
        const char* summary;
        // Whether `showsClosingNote` is expected. In this table that holds only for a finished run
        // with a `replacedOldKept` outcome.
        bool note;
    } cases[] = {
        {{Phase::Kind::stopped, {}}, {made, kept}, "Stopped after 2 files.", false},
        {{Phase::Kind::stopped, {}}, {made}, "Stopped after 1 file.", false},
        {{Phase::Kind::finished, {}}, {made, made, made, kept, kept, broke, broke},
         "Made new versions of 5 files. 2 could not be replaced.", true},
        {{Phase::Kind::finished, {}}, {broke}, "Made new versions of 0 files. 1 could not be replaced.", false},
        {{Phase::Kind::finished, {}}, {kept}, "Made new versions of 1 file.", true},
        {{Phase::Kind::working, {}}, {made}, "Made new versions of 1 file.", false},
        {{Phase::Kind::abandoned, "It is no longer in this bucket."}, {broke, broke, broke},
         "Stopped after 3 failures with nothing succeeding, so the cause looks like something other than these files: "
         "It is no longer in this bucket.",
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StrandedFilesRunner::outcomeSummary(c.phase, c.outcomes), c.summary);
        EXPECT_EQ(StrandedFilesRunner::showsClosingNote(c.phase, c.outcomes), c.note) << c.summary;
    }
}

// ---- Against the emulator: the diagnosis and the sheet

class StrandedSheet : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto master = emu().createAccount();
        session = emulatorSession(emu(), master);
        // The counter is static, so each test gets bucket names of its own in the emulator that
        // all tests share.
        static int counter = 0;
        const std::string tag = std::to_string(++counter);
        source = session->client()->createBucket("strsrc-" + tag, nuvelo::B2BucketType::allPrivate, {}, {}, false);
        destination = session->client()->createBucket("strdst-" + tag, nuvelo::B2BucketType::allPrivate, {}, {}, false);
        // Three extra read-and-list keys, so the account holds more than one key and the rule's
        // key has others listed before it.
        for (int i = 0; i < 3; ++i)
            emu().createKey(master.accountID, {"readFiles", "listFiles"});
        // The rule's key is the last one listed, so that a one-key page finds it only on its last page.
        const auto keys = session->client()->listKeys(1000).keys;
        ruleKeyID = keys.back().applicationKeyID;

        // One rule, `migrate-dst`, copies from the source bucket to the destination using the
        // rule's key. `entry` carries the configured bucket, that rule and a job record linking
        // both buckets within the same account.
        nuvelo::B2ReplicationConfiguration configuration;
        nuvelo::B2ReplicationSource part;
        nuvelo::B2ReplicationRule rule;
        rule.replicationRuleName = "migrate-dst";
        rule.destinationBucketID = destination.bucketID;
        part.replicationRules = {rule};
        part.sourceApplicationKeyID = ruleKeyID;
        configuration.asReplicationSource = part;
        entry.bucket = source;
        entry.bucket.replication = nuvelo::B2BucketReplication::configured(configuration);
        entry.rule = rule;
        ReplicationJob job;
        job.sourceAccountID = session->accountID();
        job.sourceBucketID = QString::fromStdString(source.bucketID);
        job.destinationAccountID = session->accountID();
        job.destinationBucketID = QString::fromStdString(destination.bucketID);
        job.destinationBucketName = QString::fromStdString(destination.bucketName);
        job.ruleName = "migrate-dst";
        entry.job = job;
    }

    static b2emu::Emulator& emu() { return sharedEmulator(); }

    std::shared_ptr<B2Session> session;
    nuvelo::B2Bucket source, destination;
    std::string ruleKeyID;
    ReplicationEntry entry;
    StrandedFilesRunner runner;
};

TEST_F(StrandedSheet, DiagnosisReadsTheKeyOnAnyPageTheDestinationAndUnfinishedUploads)
{
    // An unfinished large upload in the source, for the unfinished check to count.
    session->client()->startLargeFile(source.bucketID, "big", "b2/x-auto", {});
    StrandedWizard wizard({failed("a", 1, false, true), failed("b", 2, true)});
    // With one key per page, the wizard must follow every page to reach the rule's key, which is
    // listed last.
    wizard.setKeyPageSize(1);
    wizard.diagnose(entry, session, {});
    ASSERT_TRUE(eventuallyTrue([&] { return !wizard.checking(); }));
    ASSERT_TRUE(wizard.diagnosis());
    const StrandedDiagnosis& d = *wizard.diagnosis();
    EXPECT_EQ(d.keys.kind, Kind::clear) << d.keys.text.toStdString();
    // The destination was created without Object Lock, so the check built for the locked file
    // reports a problem.
    EXPECT_EQ(d.objectLock, StrandedDiagnosis::objectLockCheck(wizard.plan().files, destination,
                                                               QString::fromStdString(destination.bucketName)));
    EXPECT_EQ(d.objectLock.kind, Kind::problem);
    EXPECT_EQ(d.encryption.kind, Kind::problem);
    EXPECT_EQ(d.unfinished.text, "1 large upload was left unfinished here. Backblaze replicates a large file only once it "
                                 "is finished.");
}

// A key limited to a name prefix counts the unfinished uploads under its prefix.
TEST_F(StrandedSheet, AKeyLimitedToANamePrefixCountsTheUnfinishedUploadsItSees)
{
    // Only `p/big` lies under the key's prefix, so the expected count is 1 rather than 2.
    session->client()->startLargeFile(source.bucketID, "p/big", "b2/x-auto", {});
    session->client()->startLargeFile(source.bucketID, "q/big", "b2/x-auto", {});
    const auto key = emu().createKey(session->accountID().toStdString(), {"listBuckets", "listFiles", "readFiles"},
                                     {source.bucketID}, std::string("p/"));
    StrandedWizard wizard({failed("p/a", 1)});
    wizard.diagnose(entry, emulatorSession(emu(), key), {});
    ASSERT_TRUE(eventuallyTrue([&] { return !wizard.checking(); }));
    ASSERT_TRUE(wizard.diagnosis());
    EXPECT_EQ(wizard.diagnosis()->unfinished.text, "1 large upload was left unfinished here. Backblaze replicates a "
                                                   "large file only once it is finished.");
}

TEST_F(StrandedSheet, WithoutARecordOrAReadableSettingNothingIsAskedOfThoseChecks)
{
    // With no job record and an unreadable replication setting, there is no rule key to look for
    // and no destination to read.
    entry.job.reset();
    entry.bucket.replication = nuvelo::B2BucketReplication::unknown();
    const int keyLists = emu().requestCount("b2_list_keys");
    const int bucketLists = emu().requestCount("b2_list_buckets");
    StrandedWizard wizard({failed("a", 1, false, true)});
    wizard.diagnose(entry, session, {});
    ASSERT_TRUE(eventuallyTrue([&] { return !wizard.checking(); }));
    // Neither keys nor buckets are listed, so both checks stay unknown, while the unfinished check
    // still runs and comes out clear.
    EXPECT_EQ(emu().requestCount("b2_list_keys"), keyLists);
    EXPECT_EQ(emu().requestCount("b2_list_buckets"), bucketLists);
    EXPECT_EQ(wizard.diagnosis()->keys.kind, Kind::unknown);
    EXPECT_EQ(wizard.diagnosis()->objectLock.kind, Kind::unknown);
    EXPECT_EQ(wizard.diagnosis()->unfinished.kind, Kind::clear);
}

TEST_F(StrandedSheet, WalksThreeStepsAndStartsTheRepairOnlyWhenAccepted)
{
    // Two versions whose replication failed, recorded as the walk found them (the repair touches only those).
    const auto failedHere = [&](const std::string& name, const std::string& body) {
        // Each version is marked failed, and its upload time is read back so the run sees the same
        // version the walk recorded.
        emu().setReplicationStatus(emu().putFile(source.bucketID, name, body), "failed");
        const auto newest = session->client()->listFileVersions(source.bucketID, name, std::nullopt, 1).files.at(0);
        ReplicationFailedFile file = failed(QString::fromStdString(name), qint64(body.size()));
        file.uploaded = QDateTime::fromMSecsSinceEpoch(newest.uploadTimestamp, QTimeZone::utc());
        return file;
    };
    const ReplicationFailedFile a = failedHere("docs/a.txt", "12");
    const ReplicationFailedFile b = failedHere("docs/b.txt", "1234");
    // `b` is passed before `a`, and the encrypted file is one the runner will skip itself.
    StrandedFilesSheet sheet(entry, session, StrandedWizard::SecondSession{}, runner, {b, a, failed("secret", 9, true)});
    sheet.show();
    StrandedWizard& wizard = sheet.wizard();
    EXPECT_TRUE(sheet.primaryButton()->isEnabled()); // before the diagnosis arrives
    EXPECT_TRUE(sheet.findChild<QWidget*>("strandedPage.checking"));
    shoot(&sheet, "stranded-1-checking");
    ASSERT_TRUE(eventuallyTrue([&] { return !wizard.checking(); }));
    QApplication::processEvents();
    auto* firstPage = sheet.findChild<QWidget*>("strandedPage.whatHappened");
    EXPECT_TRUE(labelTexts(firstPage).contains(verdictHeadline(QString::fromStdString(source.bucketName), 3)));
    // One cause widget for each of the diagnosis's four checks.
    EXPECT_EQ(firstPage->findChildren<QWidget*>("strandedPage.cause").size(), 4);
    EXPECT_TRUE(sheet.findChild<QWidget*>("strandedPage.caps"));
    EXPECT_FALSE(sheet.backButton()->isVisible());
    shoot(&sheet, "stranded-1-what-happened");

    sheet.primaryButton()->click();
    EXPECT_EQ(wizard.step(), StrandedStep::whatToDo);
    // 2 + 4 bytes from the two copyable files give 6; the encrypted file is counted apart as
    // skipped.
    EXPECT_EQ(sheet.findChild<QLabel*>("strandedPage.files")->text(), "2, " + formattedBytes(6));
    EXPECT_EQ(sheet.findChild<QLabel*>("strandedPage.skipped")->text(), "1, encrypted with your own key");
    sheet.findChild<QCheckBox*>("strandedPage.delete")->click();
    EXPECT_TRUE(wizard.plan().deletesOldVersions);
    EXPECT_TRUE(sheet.findChild<QLabel*>("strandedPage.deleteNote")->text().startsWith("The failed version of each file"));
    shoot(&sheet, "stranded-2-what-to-do");

    sheet.primaryButton()->click();
    EXPECT_EQ(wizard.step(), StrandedStep::review);
    const QString bucket = QString::fromStdString(source.bucketName);
    EXPECT_EQ(sheet.findChild<QLabel*>("strandedPage.reviewTitle")->text(),
              bucket + ": replace 2 files and delete the old versions?");
    EXPECT_EQ(sheet.primaryButton()->text(), "Make New Versions and Delete 2 Old");
    // The start button stays disabled until the accept box is ticked.
    EXPECT_FALSE(sheet.primaryButton()->isEnabled());
    EXPECT_TRUE(sheet.findChild<QWidget*>("strandedPage.deleteWarning")->isVisible());
    auto* accept = sheet.findChild<QCheckBox*>("strandedPage.accept");
    accept->click();
    EXPECT_TRUE(sheet.primaryButton()->isEnabled());
    shoot(&sheet, "stranded-3-review");

    // Back keeps the tick and the switch; turning deletion off changes the title and the button.
    sheet.backButton()->click();
    sheet.findChild<QCheckBox*>("strandedPage.delete")->click();
    // Because the tick survived going back, this click from the second step lands on the review
    // already accepted.
    sheet.primaryButton()->click();
    EXPECT_TRUE(wizard.accepted());
    EXPECT_EQ(sheet.primaryButton()->text(), "Make New Versions");
    EXPECT_EQ(sheet.findChild<QLabel*>("strandedPage.reviewTitle")->text(), bucket + ": make a new version of 2 files?");

    // The last click closes the sheet as accepted and starts the runner.
    sheet.primaryButton()->click();
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
    ASSERT_TRUE(eventuallyTrue([&] { return runner.phase().kind == Phase::Kind::finished; }));
    EXPECT_EQ(runner.outcomes().size(), 3); // the encrypted one skipped by the runner itself
    EXPECT_EQ(runner.replacedCount(), 2);

    // The outcome list reads the runner directly: one row per outcome, skipped one included.
    StrandedOutcomeList outcomes(runner);
    outcomes.resize(560, 200);
    outcomes.show();
    QApplication::processEvents();
    EXPECT_EQ(outcomes.findChild<QLabel*>("strandedOutcomes.summary")->text(), "Made new versions of 2 files.");
    EXPECT_EQ(outcomes.rows()->model()->rowCount(), 3);
    EXPECT_TRUE(outcomes.findChild<QLabel*>("strandedOutcomes.note"));
    shoot(&outcomes, "stranded-outcomes");
}

TEST_F(StrandedSheet, CancelStartsNothingAndEncryptedFilesAloneCannotGoOn)
{
    // Every file is encrypted with the customer's own key, so nothing can be copied and the wizard
    // cannot move on.
    StrandedFilesSheet sheet(entry, session, StrandedWizard::SecondSession{}, runner, {failed("s", 1, true)});
    sheet.show();
    EXPECT_FALSE(sheet.primaryButton()->isEnabled());
    EXPECT_EQ(sheet.primaryButton()->toolTip(),
              "Every one of these files is encrypted with your own key, which Backblaze cannot copy.");
    sheet.cancelButton()->click();
    EXPECT_EQ(sheet.result(), QDialog::Rejected);
    EXPECT_EQ(runner.phase().kind, Phase::Kind::idle);
}

// Stop while the repair's copy in one request is held at B2, then go through the sheet again: it says the stopped
// repair is still finishing its file, and the run it starts waits for that, so the file gets one new version only,
// which the run counts as made.
TEST_F(StrandedSheet, AfterStopTheSheetSaysTheRepairIsStoppingAndTheNewRunWaits)
{
    const std::string name = "docs/held.txt";
    emu().setReplicationStatus(emu().putFile(source.bucketID, name, "12"), "failed");
    // Keeps only the exact name, since a listing that starts at a name can also return the names
    // that follow it.
    const auto versions = [&] {
        std::vector<nuvelo::B2FileVersion> out;
        for (auto& v : session->client()->listFileVersions(source.bucketID, name, std::nullopt, 100).files)
            if (v.fileName == name)
                out.push_back(v);
        return out;
    };
    ReplicationFailedFile file = failed(QString::fromStdString(name), 2);
    file.uploaded = QDateTime::fromMSecsSinceEpoch(versions().at(0).uploadTimestamp, QTimeZone::utc());
    const QString bucketID = QString::fromStdString(source.bucketID);
    const int copies = emu().requestCount("b2_copy_file");
    // The copy is held 1000 ms in the emulator; the stop below arrives once that request has
    // reached it.
    emu().injectFault("b2_copy_file", emulatorDelay(1000), 1);
    runner.start({file}, false, bucketID, session);
    ASSERT_TRUE(eventuallyTrue([&] { return emu().requestCount("b2_copy_file") == copies + 1; }));
    runner.stop();

    StrandedFilesSheet sheet(entry, session, StrandedWizard::SecondSession{}, runner, {file});
    sheet.show();
    // A sheet opened while the runner is still stopping shows the note.
    ASSERT_TRUE(sheet.stoppingNote()->isVisible());
    EXPECT_EQ(sheet.stoppingNote()->text(), "Stopping: the repair you stopped is finishing the file in hand. A new "
                                            "repair starts once it has.");
    shoot(&sheet, "stranded-stopping");
    // These clicks move from the first step to the second and then to the review; after the tick,
    // the last one starts the run.
    sheet.primaryButton()->click();
    sheet.primaryButton()->click();
    sheet.findChild<QCheckBox*>("strandedPage.accept")->click();
    sheet.primaryButton()->click();
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
    // The new run already counts as working, yet the copy count has not moved: it waits instead of
    // copying again.
    EXPECT_EQ(runner.phase().kind, Phase::Kind::working);
    EXPECT_EQ(emu().requestCount("b2_copy_file"), copies + 1);

    ASSERT_TRUE(eventuallyTrue([&] { return !runner.isWorking(); }));
    ASSERT_TRUE(eventuallyTrue([&] { return emu().servingNow("b2_copy_file") == 0; }));
    EXPECT_EQ(runner.phase().kind, Phase::Kind::finished);
    EXPECT_EQ(emu().requestCount("b2_copy_file"), copies + 1);
    // The failed version plus the one new version made by the held copy.
    EXPECT_EQ(versions().size(), 2u);
    EXPECT_EQ(runner.outcomes(), (QList<StrandedOutcome>{{QString::fromStdString(name), Result::replaced, {}}}));
    // Once nothing is in hand, the sheet says nothing of it.
    StrandedFilesSheet later(entry, session, StrandedWizard::SecondSession{}, runner, {file});
    later.show();
    EXPECT_FALSE(later.stoppingNote()->isVisible());
    // Removes any faults still injected, so they cannot affect later tests on the shared emulator.
    emu().clearFaults();
}

} // namespace
