/*
 * Builds the wording the replication screens show, as static functions that take plain values or
 * reports and return text. Some pick a fact first, such as the bucket a configuration's first
 * source rule copies to, whether a planned rule clashes with the bucket's existing rules, or a
 * free bucket name. Others turn preflight and progress reports into sentences. Count phrases go
 * through counted and times through dateText, so the texts put them the same way. Nothing is
 * stored between calls.
 */
#include "ReplicationCopy.h"

#include "FormattedBytes.h"
#include "KeyStore.h"
#include "ReplicationJob.h"
#include "ReplicationPreflight.h"
#include "ReplicationProgress.h"

#include "Nuvelo/core/B2Error.h"

#include <QLocale>
#include <functional>
#include <QRegularExpression>
#include <QSet>
#include <QTextBoundaryFinder>

std::optional<QString> ReplicationCopy::destinationBucketName(const nuvelo::B2ReplicationConfiguration& configuration,
                                                              const std::vector<nuvelo::B2Bucket>& buckets)
{
    // Same lookup with no job record, so only the listed buckets can supply the name.
    return destinationBucketName(configuration, nullptr, buckets);
}

std::optional<QString> ReplicationCopy::destinationBucketName(const nuvelo::B2ReplicationConfiguration& configuration,
                                                              const ReplicationJob* job,
                                                              const std::vector<nuvelo::B2Bucket>& buckets)
{
    // Only the first source rule is looked at. Any later rule never decides the name.
    const auto rules = configuration.sourceRules();
    if (rules.empty())
        return std::nullopt;
    // The job's recorded name wins only when the job points at the same bucket ID as that first
    // rule. A job for another destination falls through to the bucket list.
    if (job && job->destinationBucketID == QString::fromStdString(rules.front().destinationBucketID))
        return job->destinationBucketName;
    for (const auto& bucket : buckets)
        if (bucket.bucketID == rules.front().destinationBucketID)
            return QString::fromStdString(bucket.bucketName);
    return std::nullopt;
}

std::size_t ReplicationCopy::sourceRuleCount(const nuvelo::B2Bucket& bucket)
{
    // A bucket with no replication, or with replication but no readable configuration, counts as
    // zero rules rather than failing.
    if (!bucket.replication || !bucket.replication->configuration())
        return 0;
    return bucket.replication->configuration()->sourceRules().size();
}

QString ReplicationCopy::replicateMenuHelp(const nuvelo::B2Bucket* bucket)
{
    if (!bucket)
        return QStringLiteral("Copy a bucket to another bucket, in this account or another one");
    // Reaching the limit (2 rules with maxSourceRules at 2) swaps the help for the reason the
    // command cannot add another rule.
    if (sourceRuleCount(*bucket) >= static_cast<std::size_t>(maxSourceRules))
        return QStringLiteral("Backblaze allows %1 replication rules per bucket, and this one has both").arg(maxSourceRules);
    return QStringLiteral("Copy this bucket to another bucket, in this account or another one");
}

QString ReplicationCopy::setupFailure(const std::exception_ptr& error)
{
    // The exception is rethrown only to test its type. A null pointer skips the rethrow and goes
    // straight to the general text.
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const nuvelo::B2Error& e) {
        // Only this API error code gets the payment explanation. Other B2Error codes, and any
        // other exception type caught below, fall through to KeyStore::errorText.
        if (e.apiError() && e.apiError()->code == "no_payment_history")
            return QStringLiteral(
                "Backblaze does not allow replication on an account that has never paid. Sign in to the Backblaze web "
                "console and open Cloud Replication, under B2 Cloud Storage. Dismiss any errors that page shows on the "
                "way in. It then offers a one time fee of one dollar plus tax, credited back to your account, and "
                "paying it is what Backblaze counts as a payment history. Then start this again. Nothing was left "
                "behind here.");
    } catch (...) {
    }
    return KeyStore::errorText(error);
}

QString ReplicationCopy::counted(qint64 count, const QString& noun)
{
    return QString::number(count) + QLatin1Char(' ') + noun + (count == 1 ? QString() : QStringLiteral("s"));
}

std::optional<QString> ReplicationCopy::ruleConflict(const std::vector<nuvelo::B2ReplicationRule>& sourceRules,
                                                     const std::optional<QString>& destinationBucketID,
                                                     const QString& ruleName)
{
    // The limit is checked before anything else, so a full bucket reports the limit even when the
    // name or destination would also clash.
    if (sourceRules.size() >= static_cast<std::size_t>(maxSourceRules))
        return QStringLiteral("This bucket already has %1 replication rules, which is Backblaze's limit. Remove one in "
                              "Migrations or Replications first.")
            .arg(maxSourceRules);
    if (sourceRules.empty())
        return std::nullopt;
    // With maxSourceRules at 2, a non-empty list that passed the check above holds exactly one
    // rule, so checking the front covers them all.
    const auto& rule = sourceRules.front();
    // With no destination ID (a bucket still to be created), this check is skipped and only the
    // name can clash.
    if (destinationBucketID && *destinationBucketID == QString::fromStdString(rule.destinationBucketID))
        return QStringLiteral("A rule on this bucket already sends to that destination. Choose another, or manage the "
                              "existing job in Migrations or Replications.");
    // The name comparison is exact and case-sensitive.
    if (QString::fromStdString(rule.replicationRuleName) == ruleName)
        return QStringLiteral("A rule named ") + ruleName + QStringLiteral(" already exists on this bucket.");
    return std::nullopt;
}

QString ReplicationCopy::sheetTitle(const std::optional<QString>& sourceBucketName,
                                    const std::optional<ReplicationIntent>& fixedIntent)
{
    if (sourceBucketName) {
        // The bucket name is wrapped in curly quotes, e.g. "Replicate “photos”" with a replicate
        // intent, or "Replicate or Migrate “photos”" when the intent is open.
        const QString quoted = QStringLiteral("\u201C") + *sourceBucketName + QStringLiteral("\u201D");
        if (!fixedIntent)
            return QStringLiteral("Replicate or Migrate ") + quoted;
        return (*fixedIntent == ReplicationIntent::replicate ? QStringLiteral("Replicate ") : QStringLiteral("Migrate ")) +
               quoted;
    }
    if (!fixedIntent)
        return QStringLiteral("New Job");
    return *fixedIntent == ReplicationIntent::replicate ? QStringLiteral("New Replication")
                                                        : QStringLiteral("New Migration");
}

QList<ReplicationCopy::Limitation> ReplicationCopy::limitations(const std::optional<ReplicationPreflightReport>& report)
{
    // Runs a row's figure only when a scan report exists. Without one, every row's count is empty,
    // but all the rows are still returned.
    const auto figure = [&](const std::function<QString(const ReplicationPreflightReport&)>& form) {
        return report ? std::optional(form(*report)) : std::nullopt;
    };
    return {
        {QStringLiteral("deleted"),
         QStringLiteral("Deleted files are not replicated. What is already gone here never arrives there."), std::nullopt},
        {QStringLiteral("hidden"),
         QStringLiteral("Hide markers are not replicated, so a file hidden here is visible there."),
         figure([](const auto& r) { return counted(r.hideMarkerCount, QStringLiteral("hide marker")) + QStringLiteral(" here."); })},
        {QStringLiteral("metadata"),
         QStringLiteral("Metadata changed after the first copy never propagates. The copy keeps whatever it arrived with."),
         std::nullopt},
        {QStringLiteral("oversized"),
         QStringLiteral("Files carrying more than 2,048 bytes of metadata are skipped entirely."),
         figure([](const auto& r) { return QString::number(r.oversizedMetadataCount) + QStringLiteral(" over that limit."); })},
        {QStringLiteral("ssec"), QStringLiteral("Files encrypted with SSE-C are skipped entirely."),
         figure([](const auto& r) {
             // When the scan could not see every SSE-C file, the figure adds that the number is
             // only a lower bound.
             return QString::number(r.sseCFileCount) + QStringLiteral(" found") +
                    (r.sseCDetectionIsComplete
                         ? QStringLiteral(".")
                         : QStringLiteral(", and that is a minimum: a listing does not name every SSE-C file."));
         })},
        {QStringLiteral("unfinished"),
         QStringLiteral("Large uploads that were started and never finished are not files yet, so nothing copies them."),
         figure([](const auto& r) { return QString::number(r.unfinishedUploadCount) + QStringLiteral(" unfinished here."); })},
        {QStringLiteral("versions"),
         QStringLiteral("Every version of each name is copied, older versions included, so the destination is billed "
                        "for the history as well as the files."),
         figure([](const auto& r) {
             return counted(r.olderVersionCount, QStringLiteral("older version")) + QStringLiteral(" here, copied too.");
         })},
        {QStringLiteral("cap"),
         QStringLiteral("The destination account must be allowed to hold everything this copies. A copy made after that "
                        "account passes its storage cap is marked failed for good, and Backblaze gives no reason. Check "
                        "Caps & Alerts in the Backblaze console before starting."),
         figure([](const auto& r) { return formattedBytes(r.byteCount) + QStringLiteral(" to copy."); })},
        {QStringLiteral("subfolder"),
         QStringLiteral("A folder rule always includes everything beneath the folder. Nothing beneath it can be left out."),
         std::nullopt},
        {QStringLiteral("type"),
         QStringLiteral("Nothing selects files by type, size or date. A rule carries a whole bucket or a whole folder."),
         std::nullopt},
        {QStringLiteral("rename"),
         QStringLiteral("A bucket cannot be renamed, and bucket names are unique across all of Backblaze, so a new "
                        "destination keeps the name it is created with. To end up with this bucket's own name, migrate "
                        "again into a bucket with that name after deleting this one."),
         std::nullopt},
    };
}

QString ReplicationCopy::scanSummary(const ReplicationPreflightReport& report)
{
    // The opening word shows whether the walk was cut short. E.g. a full walk gives "Walked 3
    // listing pages. 2500 files will be copied, …", with no digit grouping, because counted uses
    // QString::number.
    QString text = report.wasStopped ? QStringLiteral("Stopped after ") : QStringLiteral("Walked ");
    text += counted(report.pagesWalked, QStringLiteral("listing page")) + QStringLiteral(". ");
    text += counted(report.fileCount, QStringLiteral("file")) + QStringLiteral(" will be copied, ");
    text += formattedBytes(report.byteCount) + QStringLiteral(" in total.");
    if (report.wasStopped)
        text += QStringLiteral(" These counts are partial.");
    return text;
}

QString ReplicationCopy::suggestedBucketName(const QString& sourceName, const QStringList& existingNames)
{
    // Existing names are lowered once so that each candidate can be tested without regard to case.
    QSet<QString> taken;
    for (const QString& name : existingNames)
        taken.insert(name.toLower());
    // Where each user-perceived character ends, so a cut never splits one.
    QList<qsizetype> ends;
    // The finder starts at position 0. Each call gives the offset just past the next grapheme, and
    // the loop stops on the -1 the finder returns once the text is used up.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, sourceName);
    for (qsizetype at = finder.toNextBoundary(); at > 0; at = finder.toNextBoundary())
        ends << at;
    // The loop has no other exit than a free name. Since the set of taken names is finite, some n
    // is always free.
    for (int n = 1;; ++n) {
        // The first try has no number ("-copy"). Later tries start at 2 ("-copy2", "-copy3").
        const QString suffix = n == 1 ? QStringLiteral("-copy") : QStringLiteral("-copy") + QString::number(n);
        // Room is measured in graphemes for the head plus the suffix's own length. With "-copy", a
        // 70-grapheme name keeps its first 58 graphemes, and 58 + 5 = 63. With "-copy2", it keeps
        // 57.
        const qsizetype room = 63 - suffix.size();
        // ends.at(room - 1) is the offset just past the room-th grapheme, so the cut falls on a
        // boundary. Names that fit are kept whole.
        const QString head = ends.size() > room ? sourceName.left(ends.at(room - 1)) : sourceName;
        const QString candidate = head + suffix;
        if (!taken.contains(candidate.toLower()))
            return candidate;
    }
}

QString ReplicationCopy::dateText(const QDateTime& time)
{
    const QLocale locale;
    // Starts from the locale's long date format and strips the parts the texts leave out. E.g.
    // "dddd, MMMM d, yyyy" loses "dddd, " and then ", yyyy", leaving "MMMM d".
    QString dateFormat = locale.dateFormat(QLocale::LongFormat);
    // The pattern matches a three- or four-letter day token and any separator after it, up to the
    // next day, month or year field.
    static const QRegularExpression weekday(QStringLiteral("d{3,4}[^dMy]*"));
    // The pattern matches the year field together with the separators on both sides, so no stray
    // comma is left next to the day or month.
    static const QRegularExpression year(QStringLiteral("[^dM]*y+[^dM]*"));
    dateFormat.remove(weekday);
    dateFormat.remove(year);
    QString timeFormat = locale.timeFormat(QLocale::ShortFormat);
    // Removes seconds together with the colon or dot before them, e.g. "h:mm:ss" becomes "h:mm".
    static const QRegularExpression seconds(QStringLiteral("[:.]ss?"));
    timeFormat.remove(seconds);
    // The time is converted to local time before formatting, so the text follows the user's time
    // zone. trimmed drops any space left at the ends after the removals.
    return locale.toString(time.toLocalTime(), dateFormat.trimmed() + QStringLiteral(", ") + timeFormat);
}

QString ReplicationCopy::countsPredateJob(const QDateTime& firstSweep)
{
    return QStringLiteral("These counts are not this job's answer yet. A status stays on a file until Backblaze looks at "
                          "it again, so a file that was already here still carries the verdict of whatever rule came "
                          "before. Backblaze re-evaluates them once a day, at midnight UTC, so the first count that "
                          "belongs to this job is after ") +
           dateText(firstSweep) + QLatin1Char('.');
}

QString ReplicationCopy::predatingStatusNote(qint64 count, const QDateTime& firstSweep)
{
    // Builds the verb from a shared stem: 1 gives "1 of these carries", and any other count gives
    // "… carry".
    return QString::number(count) + QStringLiteral(" of these carr") +
           (count == 1 ? QStringLiteral("ies") : QStringLiteral("y")) +
           QStringLiteral(" a status set before this job existed, so it is not counted as this job's. Backblaze "
                          "re-evaluates them at midnight UTC, after ") +
           dateText(firstSweep) + QLatin1Char('.');
}

QString ReplicationCopy::fileCount(qint64 count, qint64 bytes)
{
    QString text = counted(count, QStringLiteral("file"));
    // A byte total below 1 adds nothing, so 0 bytes reads just "0 files".
    if (bytes >= 1)
        text += QStringLiteral(", ") + formattedBytes(bytes);
    return text;
}

QString ReplicationCopy::failedSummary(const ReplicationProgressReport& report)
{
    // Widening the first term makes the whole sum 64-bit, so adding large counts does not overflow
    // a narrower type.
    const qint64 total = qint64(report.pending) + report.completed + report.failed + report.notEvaluated;
    const QString scope = counted(total, QStringLiteral("file version"));
    if (report.failed < 1)
        return scope + QStringLiteral(" in scope, none failed.");
    return scope + QStringLiteral(" in scope, ") + QString::number(report.failed) + QStringLiteral(" of them failed.");
}

QString ReplicationCopy::olderVersionsNote(const ReplicationProgressReport& report)
{
    QString text = QStringLiteral("The counts above are current files: what you would see in the bucket today. Backblaze "
                                  "replicates each version separately, so a bucket also holds older versions with their "
                                  "own status.");
    // Only a positive count adds the sentence about failed older versions. Its verb agrees with
    // the count ("is an older version" or "are older versions").
    const int count = report.supersededFailedCount;
    if (count >= 1)
        text += QLatin1Char(' ') + QString::number(count) + QStringLiteral(" of the failures here ") +
                (count == 1 ? QStringLiteral("is an older version") : QStringLiteral("are older versions")) +
                QStringLiteral(" under a name whose current version is fine, so nothing you can see is missing. They "
                               "cannot be retried and can only be removed.");
    return text;
}

QString ReplicationCopy::supersededFailuresNote(qint64 count)
{
    // The noun "name" is pluralised along with "older version", e.g. "2 older versions failed
    // under names …".
    return counted(count, QStringLiteral("older version")) + QStringLiteral(" failed under name") +
           (count == 1 ? QString() : QStringLiteral("s")) + QStringLiteral(" whose current version is fine.");
}

QString ReplicationCopy::newVersionsNote(qint64 count)
{
    // "1 file has" for one, and "3 files have" for any other count.
    return QString::number(count) + QStringLiteral(" file") + (count == 1 ? QStringLiteral(" has") : QStringLiteral("s have")) +
           QStringLiteral(" a new version now, so the counts above are being taken again. Backblaze copies a new "
                          "version within minutes rather than waiting for the overnight sweep, so check again shortly "
                          "if they are still moving.");
}

QString ReplicationCopy::repeatCheckCost(const std::optional<qint64>& fileCount)
{
    QString text = QStringLiteral("A check every 15 minutes is 96 checks a day");
    if (fileCount) {
        // One listing call per 1000 files, rounded up, and at least 1. 2500 files gives 3 pages,
        // so 288 calls a day. 0 files gives 96.
        const qint64 pages = *fileCount < 1 ? 1 : (*fileCount + 999) / 1000;
        text += QStringLiteral(", about ") + QString::number(96 * pages) + QStringLiteral(" listing calls");
    }
    return text + QLatin1Char('.');
}
