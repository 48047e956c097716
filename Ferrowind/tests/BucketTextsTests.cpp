/*
 * Table-driven tests of the sentences shown for a bucket's findings and lifecycle rules, and of
 * the bucket-name validator. Each case builds fresh state through the small helpers here (audit,
 * rule, withRules), writes to it, and compares the produced text with an exact expected string,
 * tagging any failure with the case name. BucketHealth cases write findings for bucket "b" and
 * read back summary("b"). Lifecycle cases pass a bucket that holds only rules to three text
 * functions. Byte sizes are compared through formattedBytes, so the tests do not fix how sizes are
 * printed.
 */
#include "BucketHealth.h"
#include "BucketLifecycle.h"
#include "FormattedBytes.h"
#include "StorageAudit.h"

#include <QSignalSpy>
#include <QTimeZone>

#include <gtest/gtest.h>

namespace {

using nuvelo::B2Bucket;
using nuvelo::B2LifecycleRule;

// Fills only the reclaimable and abandoned totals and leaves the other StorageAudit fields at
// their defaults, so cases that need abandonedUnknownCount set it on the returned copy.
StorageAudit audit(std::int64_t reclaimableBytes, int reclaimableCount, std::int64_t abandonedBytes = 0,
                   int abandonedCount = 0)
{
    StorageAudit a;
    a.reclaimableBytes = reclaimableBytes;
    a.reclaimableCount = reclaimableCount;
    a.abandonedBytes = abandonedBytes;
    a.abandonedCount = abandonedCount;
    return a;
}

TEST(BucketHealthSummary, SentencesOfTheFindings)
{
    // Built with the same formatter the summary is expected to use, so whole sentences can be
    // compared without depending on the unit or rounding chosen for 2'000'000 and 5'000'000 bytes.
    const QString mb2 = formattedBytes(2'000'000);
    const QString mb5 = formattedBytes(5'000'000);
    struct Case {
        const char* name;
        std::function<void(BucketHealth&)> write;
        std::optional<QString> expected;
    };
    // An expected nullopt means summary gives no sentence at all. In the second case,
    // record(audit(2'000'000, 3, 0, 1), false, "b") gives two clauses: the false flag yields
    // "which nothing will ever remove", and one upload with 0 bytes yields "with no parts stored".
    // A bucket whose audit counts four versions but zero bytes gives no sentence.
    const std::vector<Case> cases = {
        {"no finding", [](BucketHealth&) {}, std::nullopt},
        {"audit without cleanup rule and an empty upload",
         [](BucketHealth& h) { h.record(audit(2'000'000, 3, 0, 1), false, "b"); },
         "3 old or hidden versions holding " + mb2 + ", which nothing will ever remove, and 1 unfinished upload with "
                                                      "no parts stored."},
        {"uploads only, not audited", [](BucketHealth& h) { h.recordAbandoned(2, 5'000'000, "b"); },
         "2 unfinished uploads holding " + mb5
             + ". Old versions have not been counted - scan this bucket in Storage."},
        {"one empty upload, not audited", [](BucketHealth& h) { h.recordAbandoned(1, 0, "b"); },
         QStringLiteral("1 unfinished upload with no parts stored. Old versions have not been counted - scan this "
                        "bucket in Storage.")},
        {"one old version with a cleanup rule", [](BucketHealth& h) { h.record(audit(2'000'000, 1), true, "b"); },
         "1 old or hidden version holding " + mb2 + ", which a lifecycle rule will clear."},
        {"zero reclaimable bytes", [](BucketHealth& h) { h.record(audit(0, 4), false, "b"); }, std::nullopt},
        {"an upload whose parts could not be read",
         [](BucketHealth& h) {
             // One upload, zero bytes, and that same upload unread: the size is reported as
             // unknown rather than "no parts stored".
             StorageAudit unread = audit(0, 0, 0, 1);
             unread.abandonedUnknownCount = 1;
             h.record(unread, false, "b");
         },
         QStringLiteral("1 unfinished upload of unknown size.")},
        {"two uploads, one of them unread",
         [](BucketHealth& h) {
             // Two uploads, one unread: the 5'000'000 bytes cover only the read one, so they are a
             // lower bound and the sentence says "at least".
             StorageAudit unread = audit(0, 0, 5'000'000, 2);
             unread.abandonedUnknownCount = 1;
             h.record(unread, false, "b");
         },
         "2 unfinished uploads holding at least " + mb5 + "."},
        {"a listed upload whose parts the key cannot read", [](BucketHealth& h) { h.recordAbandoned(1, 0, "b", 1); },
         QStringLiteral("1 unfinished upload of unknown size. Old versions have not been counted - scan this bucket "
                        "in Storage.")},
        {"two listed uploads, one of them unread", [](BucketHealth& h) { h.recordAbandoned(2, 5'000'000, "b", 1); },
         "2 unfinished uploads holding at least " + mb5
             + ". Old versions have not been counted - scan this bucket in Storage."},
        {"the unread one of two cancelled from another bucket's list",
         [](BucketHealth& h) {
             // The fourth argument of recordAbandoned is the unread count. A cancel with no size
             // takes away the unread upload, leaving 1 upload and its 5'000'000 bytes, which are
             // now exact, so "at least" disappears.
             h.recordAbandoned(2, 5'000'000, "b", 1);
             h.recordCancelled("b", std::nullopt);
         },
         "1 unfinished upload holding " + mb5 + ". Old versions have not been counted - scan this bucket in Storage."},
        {"the read one of two cancelled from another bucket's list",
         [](BucketHealth& h) {
             // A cancel carrying 5'000'000 bytes takes away the read upload and its bytes, so the
             // single upload left is the unread one of unknown size.
             h.recordAbandoned(2, 5'000'000, "b", 1);
             h.recordCancelled("b", 5'000'000);
         },
         QStringLiteral("1 unfinished upload of unknown size. Old versions have not been counted - scan this bucket "
                        "in Storage.")},
        {"a cancel for a bucket never checked records nothing",
         [](BucketHealth& h) { h.recordCancelled("b", 5'000'000); }, std::nullopt},
        {"uploads after an audit keep its clause",
         [](BucketHealth& h) {
             // An upload report that comes after an audit keeps the audit's clause and joins its
             // own with ", and". The "not been counted" advice is dropped because the bucket has
             // been audited.
             h.record(audit(2'000'000, 3), true, "b");
             h.recordAbandoned(2, 5'000'000, "b");
         },
         "3 old or hidden versions holding " + mb2 + ", which a lifecycle rule will clear, and 2 unfinished uploads "
                                                      "holding " + mb5 + "."},
        {"forgotten",
         [](BucketHealth& h) {
             // forget drops what was recorded for "b", so the summary falls back to no sentence.
             h.record(audit(2'000'000, 3), true, "b");
             h.forget("b");
         },
         std::nullopt},
    };
    // A new BucketHealth for each case, so no case sees another's writes.
    for (const Case& c : cases) {
        BucketHealth health;
        c.write(health);
        EXPECT_EQ(health.summary("b"), c.expected) << c.name;
    }
}

TEST(BucketHealthSummary, EveryWriteIsAnnouncedAndStamped)
{
    BucketHealth health;
    // A fixed clock makes checkedAt comparable with exact equality.
    const QDateTime pinned = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, Qt::UTC);
    health.setClock([&] { return pinned; });
    QSignalSpy changed(&health, &BucketHealth::changed);
    // Three writes give three announcements: a repeated identical recordAbandoned and a forget of
    // a bucket never recorded each still emit changed.
    health.recordAbandoned(0, 0, "b");
    health.recordAbandoned(0, 0, "b");
    health.forget("missing");
    EXPECT_EQ(changed.count(), 3);
    EXPECT_EQ(health.findings().value("b").checkedAt, pinned);
    // recordAbandoned alone leaves reclaimableBytes empty; audit figures come only from record.
    EXPECT_FALSE(health.findings().value("b").reclaimableBytes);
}

// Arguments in field order: path prefix, days until hiding after upload, days until deleting after
// hiding, days until cancelling unfinished uploads. An empty prefix covers the whole bucket.
B2LifecycleRule rule(std::string prefix, std::optional<std::int64_t> hide, std::optional<std::int64_t> del,
                     std::optional<std::int64_t> cancel = std::nullopt)
{
    return B2LifecycleRule{std::move(prefix), hide, del, cancel};
}

// Every field except lifecycleRules keeps its default, so the texts can depend only on the rules.
B2Bucket withRules(std::vector<B2LifecycleRule> rules)
{
    B2Bucket bucket;
    bucket.lifecycleRules = std::move(rules);
    return bucket;
}

TEST(BucketLifecycleTexts, WhatTheRulesDoToHiddenFiles)
{
    struct Case {
        const char* name;
        std::vector<B2LifecycleRule> rules;
        const char* hideAdvice;
        const char* hiddenState;
        const char* summary;
    };
    // hideAdvice and hiddenState quote the soonest whole-bucket delete rule (7 of 30 and 7), while
    // the summary lists every rule's lines in order. A delete rule limited to a prefix gives the
    // hedged "some paths" and "may" wording. Rules that only hide, or that set nothing, count as
    // no deletion at all.
    const std::vector<Case> cases = {
        {"whole bucket, 30 and 7 days",
         {rule("", std::nullopt, 30), rule("", std::nullopt, 7)},
         "Hide this file from the Current listing. A rule deletes it after 7 days",
         "Hidden. A rule deletes it 7 days after hiding; stored and billed until then",
         "everything: deleted 30 days after being hidden\neverything: deleted 7 days after being hidden"},
        {"one day, singular in the texts but not the summary",
         {rule("", std::nullopt, 1)},
         "Hide this file from the Current listing. A rule deletes it after 1 day",
         "Hidden. A rule deletes it 1 day after hiding; stored and billed until then",
         "everything: deleted 1 days after being hidden"},
        {"only a prefix rule deletes",
         {rule("logs/", std::nullopt, 3)},
         "Hide this file from the Current listing. A rule deletes it later on some paths",
         "Hidden. A rule may delete it later; stored and billed until then",
         "logs/: deleted 3 days after being hidden"},
        {"a whole-bucket rule that only hides",
         {rule("", 5, std::nullopt)},
         "This bucket has no rule to delete hidden versions, so hiding would keep the file stored and billed "
         "indefinitely. Use Delete instead",
         "Hidden, not deleted. Still stored and billed",
         "everything: hidden 5 days after upload"},
        {"three lines of one rule",
         {rule("logs/", 1, 2, 3)},
         "Hide this file from the Current listing. A rule deletes it later on some paths",
         "Hidden. A rule may delete it later; stored and billed until then",
         "logs/: hidden 1 days after upload\nlogs/: deleted 2 days after being hidden\nlogs/: unfinished uploads "
         "cancelled after 3 days"},
        {"rules that set nothing",
         {rule("a/", std::nullopt, std::nullopt)},
         "This bucket has no rule to delete hidden versions, so hiding would keep the file stored and billed "
         "indefinitely. Use Delete instead",
         "Hidden, not deleted. Still stored and billed",
         "Lifecycle rules present, but none delete anything."},
        {"no rules",
         {},
         "This bucket has no rule to delete hidden versions, so hiding would keep the file stored and billed "
         "indefinitely. Use Delete instead",
         "Hidden, not deleted. Still stored and billed",
         "No lifecycle rules. Hidden and superseded versions are kept, and billed, forever."},
    };
    for (const Case& c : cases) {
        const B2Bucket bucket = withRules(c.rules);
        EXPECT_EQ(BucketLifecycle::hideAdvice(bucket), QString::fromUtf8(c.hideAdvice)) << c.name;
        EXPECT_EQ(BucketLifecycle::hiddenStateText(bucket), QString::fromUtf8(c.hiddenState)) << c.name;
        EXPECT_EQ(lifecycleSummary(bucket), QString::fromUtf8(c.summary)) << c.name;
    }
}

TEST(BucketLifecycleTexts, TheSoonestWholeBucketRuleIsTheFirstOfEquals)
{
    // hiddenVersionRules counts the three rules that delete after hiding, the "x/" one included,
    // and skips the hide-only rule. Among whole-bucket rules the two that delete after 4 days tie,
    // and the first listed wins; it is told apart by its hide value of 9.
    const B2Bucket bucket = withRules({rule("x/", std::nullopt, 1), rule("", 9, 4), rule("", std::nullopt, 4),
                                       rule("", 2, std::nullopt)});
    EXPECT_EQ(BucketLifecycle::hiddenVersionRules(bucket).size(), 3u);
    EXPECT_EQ(BucketLifecycle::soonestWholeBucketRule(bucket), rule("", 9, 4));
}

} // namespace

#include "BucketSheets.h"

namespace {

TEST(BucketNameRules, TheFirstBrokenRuleAnswers)
{
    // The cases fix the order of checks. Blank or whitespace-only input gives no message, and
    // surrounding whitespace is ignored. Length is judged before the characters ("ab_" reports
    // length). The "b2-" prefix is matched in any case and is reported before the bad underscores
    // of "b2-_x_y". Five e's each followed by a combining accent count as 5, not 10, so length is
    // measured as a person reads it.
    const std::vector<std::pair<QString, std::optional<QString>>> cases = {
        {QString(), std::nullopt},
        {QStringLiteral("  \n\t "), std::nullopt},
        {QStringLiteral("abcde"), QStringLiteral("At least 6 characters.")},
        {QStringLiteral("ab_"), QStringLiteral("At least 6 characters.")},
        {QStringLiteral("abcdef"), std::nullopt},
        {QString(63, u'a'), std::nullopt},
        {QString(64, u'a'), QStringLiteral("At most 63 characters.")},
        {QStringLiteral("  my-backups  "), std::nullopt},
        {QStringLiteral("b2-backups"), QStringLiteral("Cannot start with \u201Cb2-\u201D.")},
        {QStringLiteral("B2-Backups"), QStringLiteral("Cannot start with \u201Cb2-\u201D.")},
        {QStringLiteral("b2-_x_y"), QStringLiteral("Cannot start with \u201Cb2-\u201D.")},
        {QStringLiteral("my_backups"), QStringLiteral("Letters, digits and hyphens only.")},
        {QStringLiteral("my backups"), QStringLiteral("Letters, digits and hyphens only.")},
        {QStringLiteral("MyBackups2026"), std::nullopt},
        // Six characters as a person sees them (twelve bytes), then not a letter of the 37.
        {QStringLiteral("\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9"), QStringLiteral("Letters, digits and hyphens only.")},
        {QStringLiteral("e\u0301e\u0301e\u0301e\u0301e\u0301"), QStringLiteral("At least 6 characters.")},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(validateBucketName(name), expected) << name.toStdString();
}

} // namespace
