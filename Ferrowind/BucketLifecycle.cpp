/*
 * Turns a bucket's lifecycle rules into the sentences the application shows about hiding and
 * deleting files. hiddenVersionRules keeps the rules that set a hiding-to-deleting delay, and
 * soonestWholeBucketRule picks the smallest such delay among the rules with no prefix. hideAdvice
 * and hiddenStateText each use those two lookups to choose one of three cases: a whole-bucket rule
 * gives an exact day count, prefixed rules give a vaguer sentence, and no rule gives a warning
 * that the file stays stored and billed. lifecycleSummary instead lists every action of every
 * rule.
 */
#include "BucketLifecycle.h"

#include <QStringList>

namespace {

QString dayPhrase(std::int64_t days)
{
    // Singular only for exactly 1: 1 gives "1 day", while 0 gives "0 days" and 2 gives "2 days".
    return QString::number(days) + (days == 1 ? QStringLiteral(" day") : QStringLiteral(" days"));
}

} // namespace

namespace BucketLifecycle {

std::vector<nuvelo::B2LifecycleRule> hiddenVersionRules(const nuvelo::B2Bucket& bucket)
{
    std::vector<nuvelo::B2LifecycleRule> rules;
    // Keeps the bucket's rule order, so later "first of" choices follow B2's order.
    for (const auto& rule : bucket.lifecycleRules)
        if (rule.daysFromHidingToDeleting)
            rules.push_back(rule);
    return rules;
}

std::optional<nuvelo::B2LifecycleRule> soonestWholeBucketRule(const nuvelo::B2Bucket& bucket)
{
    std::optional<nuvelo::B2LifecycleRule> soonest;
    for (const auto& rule : hiddenVersionRules(bucket)) {
        // A prefixed rule covers only some files, so it cannot promise a delay for every hidden
        // file.
        if (!rule.fileNamePrefix.empty())
            continue;
        // Both dereferences rely on hiddenVersionRules keeping only rules whose hiding-to-deleting
        // days are set. The strict comparison keeps the first of equal delays: with delays of 30,
        // 7 and 7 the first 7-day rule is returned.
        if (!soonest || *rule.daysFromHidingToDeleting < *soonest->daysFromHidingToDeleting)
            soonest = rule;
    }
    return soonest;
}

QString hideAdvice(const nuvelo::B2Bucket& bucket)
{
    if (const auto rule = soonestWholeBucketRule(bucket))
        return QStringLiteral("Hide this file from the Current listing. A rule deletes it after ")
            + dayPhrase(*rule->daysFromHidingToDeleting);
    // Reached when only prefixed rules delete hidden versions, so no single day count holds for
    // the whole bucket.
    if (!hiddenVersionRules(bucket).empty())
        return QStringLiteral("Hide this file from the Current listing. A rule deletes it later on some paths");
    return QStringLiteral("This bucket has no rule to delete hidden versions, so hiding would keep the file stored "
                          "and billed indefinitely. Use Delete instead");
}

QString hiddenStateText(const nuvelo::B2Bucket& bucket)
{
    if (const auto rule = soonestWholeBucketRule(bucket))
        return QStringLiteral("Hidden. A rule deletes it ") + dayPhrase(*rule->daysFromHidingToDeleting)
            + QStringLiteral(" after hiding; stored and billed until then");
    // Same three cases as hideAdvice, in the same order, so the Hide help and the hidden-state
    // text never disagree.
    if (!hiddenVersionRules(bucket).empty())
        return QStringLiteral("Hidden. A rule may delete it later; stored and billed until then");
    return QStringLiteral("Hidden, not deleted. Still stored and billed");
}

} // namespace BucketLifecycle

QString lifecycleSummary(const nuvelo::B2Bucket& bucket)
{
    if (bucket.lifecycleRules.empty())
        return QStringLiteral("No lifecycle rules. Hidden and superseded versions are kept, and billed, forever.");
    QStringList lines;
    for (const auto& rule : bucket.lifecycleRules) {
        // An empty prefix means the rule covers the whole bucket, shown as "everything".
        const QString label =
            rule.fileNamePrefix.empty() ? QStringLiteral("everything") : QString::fromStdString(rule.fileNamePrefix);
        // Always the plural "days", 1 included.
        if (rule.daysFromUploadingToHiding)
            lines << label + QStringLiteral(": hidden %1 days after upload").arg(*rule.daysFromUploadingToHiding);
        // Each of the three delays gives its own line, so one rule can contribute up to three
        // lines.
        if (rule.daysFromHidingToDeleting)
            lines << label + QStringLiteral(": deleted %1 days after being hidden").arg(*rule.daysFromHidingToDeleting);
        if (rule.daysFromStartingToCancelingUnfinishedLargeFiles)
            lines << label
                    + QStringLiteral(": unfinished uploads cancelled after %1 days")
                          .arg(*rule.daysFromStartingToCancelingUnfinishedLargeFiles);
    }
    // Only empty when rules exist but none of them sets any of the three delays.
    if (lines.isEmpty())
        return QStringLiteral("Lifecycle rules present, but none delete anything.");
    return lines.join(u'\n');
}
