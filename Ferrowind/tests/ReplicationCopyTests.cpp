/*
 * Tests the text helpers of ReplicationCopy by calling its functions directly with built reports,
 * rules and buckets: counted wording at 0, 1 and 2, progress and scan summaries, the limitation
 * rows with and without a scan, the cost of a repeated check, conflicts with existing replication
 * rules, sheet titles, destination bucket names and suggested bucket names. The fixture fixes the
 * locale and time zone once for the whole suite, so dates and numbers read the same on every
 * machine. The `rule` helper builds the bare rules that the conflict and naming tests need.
 */
#include "FormattedBytes.h"
#include "ReplicationCopy.h"
#include "ReplicationJob.h"
#include "ReplicationPreflight.h"
#include "ReplicationProgress.h"

#include "support/QtPrinters.h"

#include <QLocale>

#include <gtest/gtest.h>

#include <ctime>

namespace {

class ReplicationCopyTest : public ::testing::Test {
protected:
    // Runs once before the suite's tests. An English (US) default locale and TZ set to UTC make
    // dateText show midnight UTC on March 2 as "March 2, 12:00 AM" whatever the machine's own
    // settings are.
    static void SetUpTestSuite()
    {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        qputenv("TZ", "UTC");
        // tzset makes the C library read the TZ just put in the environment. Without it, a process
        // that has already read its zone keeps the local one.
        tzset();
    }
};

// Sets only the rule's name and destination bucket, the only fields these tests give a rule.
nuvelo::B2ReplicationRule rule(const char* name, const char* destination)
{
    nuvelo::B2ReplicationRule r;
    r.replicationRuleName = name;
    r.destinationBucketID = destination;
    return r;
}

TEST_F(ReplicationCopyTest, CountedTextsAtZeroOneAndTwo)
{
    const QDateTime sweep = QDateTime::fromString("2026-03-02T00:00:00Z", Qt::ISODate);
    // Day, month name, hour and minutes; no year, weekday or seconds (spacing before AM is the locale's).
    EXPECT_EQ(ReplicationCopy::dateText(sweep).remove(QChar(0x202F)).remove(' '), QStringLiteral("March2,12:00AM"));

    struct Case {
        qint64 n;
        QString fileCount, superseded, newVersions, predating;
    };
    const QString sweepText = ReplicationCopy::dateText(sweep);
    // 0 takes the plural wording just as 2 does. Only 1 takes the singular ("1 file", "carries",
    // "name").
    const Case cases[] = {
        {0, "0 files", "0 older versions failed under names whose current version is fine.",
         "0 files have a new version now", "0 of these carry a status"},
        {1, "1 file", "1 older version failed under name whose current version is fine.", "1 file has a new version now",
         "1 of these carries a status"},
        {2, "2 files", "2 older versions failed under names whose current version is fine.",
         "2 files have a new version now", "2 of these carry a status"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReplicationCopy::fileCount(c.n, 0), c.fileCount);
        EXPECT_EQ(ReplicationCopy::supersededFailuresNote(c.n), c.superseded);
        // Only the start of newVersionsNote is pinned. The predating note is checked at both ends,
        // and its ending carries the sweep's own dateText.
        EXPECT_TRUE(ReplicationCopy::newVersionsNote(c.n).startsWith(c.newVersions)) << c.n;
        const QString predating = ReplicationCopy::predatingStatusNote(c.n, sweep);
        EXPECT_TRUE(predating.startsWith(c.predating)) << predating.toStdString();
        EXPECT_TRUE(predating.endsWith(QStringLiteral("midnight UTC, after ") + sweepText + ".")) << predating.toStdString();
    }
    // A nonzero byte count follows the file count after a comma, in formattedBytes' form. With 0
    // bytes, as in the rows above, only the count shows.
    EXPECT_EQ(ReplicationCopy::fileCount(2, 1500), QStringLiteral("2 files, ") + formattedBytes(1500));
    EXPECT_TRUE(ReplicationCopy::countsPredateJob(sweep).endsWith("the first count that belongs to this job is after " +
                                                                  sweepText + "."));
}

TEST_F(ReplicationCopyTest, FailedSummaryAndOlderVersionsNote)
{
    ReplicationProgressReport report;
    report.completed = 1;
    EXPECT_EQ(ReplicationCopy::failedSummary(report), "1 file version in scope, none failed.");
    report.failed = 1;
    // Unrecognised versions stay out of the total: 1 completed plus 1 failed gives "2 file
    // versions", and the 9 unrecognised add nothing.
    report.unrecognised = 9; // not in scope
    EXPECT_EQ(ReplicationCopy::failedSummary(report), "2 file versions in scope, 1 of them failed.");

    // With supersededFailedCount at 0 the note ends at the status sentence. From 1 up a sentence
    // on superseded failures is added, singular at 1 and plural at 2.
    EXPECT_TRUE(ReplicationCopy::olderVersionsNote(report).endsWith("with their own status."));
    report.supersededFailedCount = 1;
    EXPECT_TRUE(ReplicationCopy::olderVersionsNote(report).endsWith(
        "status. 1 of the failures here is an older version under a name whose current version is fine, so nothing you "
        "can see is missing. They cannot be retried and can only be removed."));
    report.supersededFailedCount = 2;
    EXPECT_TRUE(ReplicationCopy::olderVersionsNote(report).contains("2 of the failures here are older versions under"));
}

TEST_F(ReplicationCopyTest, LimitationsWithAndWithoutAScan)
{
    // Without a scan no row has a count, and the eleven ids come in this fixed order.
    const auto bare = ReplicationCopy::limitations(std::nullopt);
    QStringList ids;
    for (const auto& row : bare) {
        ids << row.id;
        EXPECT_FALSE(row.count) << row.id.toStdString();
    }
    EXPECT_EQ(ids, (QStringList{"deleted", "hidden", "metadata", "oversized", "ssec", "unfinished", "versions", "cap",
                                "subfolder", "type", "rename"}));

    // A default report gives its zeros in words, while "deleted" has no count even with a scan.
    ReplicationPreflightReport zero;
    QMap<QString, std::optional<QString>> counts;
    for (const auto& row : ReplicationCopy::limitations(zero))
        counts.insert(row.id, row.count);
    EXPECT_EQ(counts.value("hidden"), "0 hide markers here.");
    EXPECT_EQ(counts.value("oversized"), "0 over that limit.");
    EXPECT_EQ(counts.value("ssec"), "0 found.");
    EXPECT_EQ(counts.value("unfinished"), "0 unfinished here.");
    EXPECT_EQ(counts.value("versions"), "0 older versions here, copied too.");
    EXPECT_EQ(counts.value("cap"), formattedBytes(0) + " to copy.");
    EXPECT_FALSE(counts.value("deleted"));

    ReplicationPreflightReport one;
    one.hideMarkerCount = 1;
    one.olderVersionCount = 1;
    // Incomplete SSE-C detection turns the count into a stated minimum.
    one.sseCDetectionIsComplete = false;
    counts.clear();
    for (const auto& row : ReplicationCopy::limitations(one))
        counts.insert(row.id, row.count);
    EXPECT_EQ(counts.value("hidden"), "1 hide marker here.");
    EXPECT_EQ(counts.value("versions"), "1 older version here, copied too.");
    EXPECT_EQ(counts.value("ssec"), "0 found, and that is a minimum: a listing does not name every SSE-C file.");
}

TEST_F(ReplicationCopyTest, ScanSummaryAndRepeatCost)
{
    ReplicationPreflightReport report;
    report.pagesWalked = 1;
    report.fileCount = 1;
    report.byteCount = 10;
    EXPECT_EQ(ReplicationCopy::scanSummary(report),
              "Walked 1 listing page. 1 file will be copied, " + formattedBytes(10) + " in total.");
    report.pagesWalked = 2;
    report.fileCount = 0;
    report.wasStopped = true;
    EXPECT_EQ(ReplicationCopy::scanSummary(report), "Stopped after 2 listing pages. 0 files will be copied, " +
                                                        formattedBytes(10) + " in total. These counts are partial.");

    // Without a file count only the checks are given: 24 hours at one check per 15 minutes is 96.
    // With files, 0 and 1000 files give 96 listing calls and 1001 give 192, one call per check for
    // each started thousand, with at least one.
    EXPECT_EQ(ReplicationCopy::repeatCheckCost(std::nullopt), "A check every 15 minutes is 96 checks a day.");
    const struct {
        qint64 files;
        const char* calls;
    } costs[] = {{0, "96"}, {1000, "96"}, {1001, "192"}};
    for (const auto& c : costs)
        EXPECT_EQ(ReplicationCopy::repeatCheckCost(c.files),
                  QStringLiteral("A check every 15 minutes is 96 checks a day, about %1 listing calls.").arg(c.calls));
}

TEST_F(ReplicationCopyTest, RuleConflictsTitlesAndDestinationNames)
{
    // Two existing rules already meet the limit, so the new rule conflicts whatever its
    // destination.
    const auto two = std::vector{rule("a", "d1"), rule("b", "d2")};
    const auto one = std::vector{rule("migrate-x", "d1")};
    EXPECT_EQ(ReplicationCopy::ruleConflict(two, QString("new"), "new-rule"),
              "This bucket already has 2 replication rules, which is Backblaze's limit. Remove one in Migrations or "
              "Replications first.");
    EXPECT_FALSE(ReplicationCopy::ruleConflict({}, QString("d1"), "migrate-x"));
    // The same destination d1 gives the destination message even though the name also matches.
    // With no destination only the name is checked, and d9 with a new name gives no conflict.
    EXPECT_TRUE(ReplicationCopy::ruleConflict(one, QString("d1"), "migrate-x")->startsWith("A rule on this bucket"));
    EXPECT_EQ(ReplicationCopy::ruleConflict(one, std::nullopt, "migrate-x"),
              "A rule named migrate-x already exists on this bucket.");
    EXPECT_FALSE(ReplicationCopy::ruleConflict(one, QString("d9"), "other"));

    EXPECT_EQ(ReplicationCopy::sheetTitle(QString("b"), ReplicationIntent::replicate), "Replicate \u201Cb\u201D");
    EXPECT_EQ(ReplicationCopy::sheetTitle(QString("b"), ReplicationIntent::migrate), "Migrate \u201Cb\u201D");
    EXPECT_EQ(ReplicationCopy::sheetTitle(QString("b"), std::nullopt), "Replicate or Migrate \u201Cb\u201D");
    EXPECT_EQ(ReplicationCopy::sheetTitle(std::nullopt, std::nullopt), "New Job");
    EXPECT_EQ(ReplicationCopy::sheetTitle(std::nullopt, ReplicationIntent::replicate), "New Replication");
    EXPECT_EQ(ReplicationCopy::sheetTitle(std::nullopt, ReplicationIntent::migrate), "New Migration");

    nuvelo::B2ReplicationConfiguration configuration;
    nuvelo::B2ReplicationSource source;
    source.replicationRules = {rule("r", "d1"), rule("s", "d2")};
    configuration.asReplicationSource = source;
    nuvelo::B2Bucket listed;
    listed.bucketID = "d1";
    listed.bucketName = "listed-name";
    ReplicationJob job;
    job.destinationBucketID = "d1";
    job.destinationBucketName = "recorded-name";
    // When the job's destination is d1, its recorded name is used. With no job, or a job for d2,
    // the name comes from the listed bucket d1.
    EXPECT_EQ(ReplicationCopy::destinationBucketName(configuration, &job, {listed}), "recorded-name");
    EXPECT_EQ(ReplicationCopy::destinationBucketName(configuration, nullptr, {listed}), "listed-name");
    job.destinationBucketID = "d2";
    EXPECT_EQ(ReplicationCopy::destinationBucketName(configuration, &job, {listed}), "listed-name");
}

TEST_F(ReplicationCopyTest, SuggestedBucketNames)
{
    // Taken names are compared ignoring case, so "photos-COPY" blocks "Photos-copy". The number
    // after -copy then rises from 2 until a name is free.
    EXPECT_EQ(ReplicationCopy::suggestedBucketName("Photos", {}), "Photos-copy");
    EXPECT_EQ(ReplicationCopy::suggestedBucketName("Photos", {"photos-COPY"}), "Photos-copy2");
    EXPECT_EQ(ReplicationCopy::suggestedBucketName("Photos", {"photos-copy", "photos-copy2"}), "Photos-copy3");
    // The suggestion stays within 63 characters. 58 characters plus "-copy" fits as is, a
    // 63-character name is cut to 58, and it is cut to 57 when the suffix grows to "-copy2".
    const QString fiftyEight(58, 'a');
    EXPECT_EQ(ReplicationCopy::suggestedBucketName(fiftyEight, {}), fiftyEight + "-copy");
    const QString sixtyThree(63, 'b');
    EXPECT_EQ(ReplicationCopy::suggestedBucketName(sixtyThree, {}), QString(58, 'b') + "-copy");
    EXPECT_EQ(ReplicationCopy::suggestedBucketName(sixtyThree, {QString(58, 'b') + "-copy"}), QString(57, 'b') + "-copy2");
    // A character made of two code units is never split.
    const QString emoji = QString(57, 'c') + QStringLiteral("\U0001F600") + "dd";
    EXPECT_EQ(ReplicationCopy::suggestedBucketName(emoji, {}), QString(57, 'c') + QStringLiteral("\U0001F600") + "-copy");
}

} // namespace
