/*
 * Exercises the table side of the replication jobs pane without showing any widgets. It covers the
 * state, started, files and symbol texts ReplicationJobsTableModel computes for one entry, and the
 * tooltips it gives. It covers how ReplicationJobRows picks and orders rows from listed buckets
 * and saved job records, and how it keeps a selection across requests and reloads. It also covers
 * how a stored sort string becomes a proxy order, and when ReplicationStoredState reads settings
 * again. Small helpers fill in buckets, rules and job records, so each case spells out only what
 * differs. Table cases run under SCOPED_TRACE, so a failure names its case.
 */
#include "ReplicationJobsView.h"
#include "Settings.h"

#include "support/QtPrinters.h"
#include "support/ReplicationJobsTestSupport.h"

#include <QAbstractItemModelTester>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextDocumentFragment>
#include <QTimeZone>

#include <gtest/gtest.h>

namespace {

using nuvelo::B2Bucket;
using nuvelo::B2BucketReplication;
using nuvelo::B2ReplicationConfiguration;
using nuvelo::B2ReplicationRule;
using T = ReplicationTone;

// Thin wrapper over utcTime that keeps the case tables narrow; the state cases only compare these
// times with each other.
QDateTime utc(int day, int hour)
{
    return utcTime(day, hour);
}

// The defaults give destination d1 and no prefix, and leave enabled and include-existing unset, so
// a case names only the flags it is about.
B2ReplicationRule rule(const std::string& name, const std::string& destination = "d1", const std::string& prefix = "",
                       std::optional<bool> enabled = std::nullopt, std::optional<bool> existing = std::nullopt)
{
    return testRule(name, destination, prefix, enabled, existing);
}

// The record always points at destination ID d1 and carries the saved name "saved-dest", which the
// destination cell shows only while the rule still sends to that ID.
ReplicationJob job(const B2Bucket& b, const std::string& ruleName, ReplicationIntent intent, QDateTime started)
{
    ReplicationJob j;
    j.intent = intent;
    j.sourceBucketID = QString::fromStdString(b.bucketID);
    j.sourceBucketName = QString::fromStdString(b.bucketName);
    j.ruleName = QString::fromStdString(ruleName);
    j.destinationBucketID = QStringLiteral("d1");
    j.destinationBucketName = QStringLiteral("saved-dest");
    j.startedAt = started;
    return j;
}

// Builds one bucket "b" with rule "r", with a record only when an intent is given. The record
// starts at utc(1, 23), the same time as beforeSweep in the state test, so the "Awaiting sweep"
// cases compare the clock with the job's own start.
ReplicationEntry entry(std::optional<ReplicationIntent> intent, std::optional<bool> enabled = std::nullopt,
                       std::optional<bool> existing = std::nullopt)
{
    const B2Bucket b = testBucket("b", "photos", {});
    ReplicationEntry e{b, rule("r", "d1", "", enabled, existing), std::nullopt};
    if (intent)
        e.job = job(b, "r", *intent, utc(1, 23));
    return e;
}

TEST(ReplicationJobsTable, StateTextRulesInOrder)
{
    const auto M = ReplicationIntent::migrate;
    const auto R = ReplicationIntent::replicate;
    const QDateTime beforeSweep = utc(1, 23);
    const QDateTime after = utc(5, 12);
    struct Case {
        const char* name;
        ReplicationEntry entry;
        bool repairing, checking, ready;
        std::optional<ReplicationProgressReport> saved;
        QDateTime now;
        ReplicationJobState expected;
    };
    // Read top to bottom, the cases give the precedence stateText keeps: a repair, then a running
    // walk, then awaiting the first sweep, then ready, then current failures, then complete, and
    // last paused or running. Awaiting the sweep needs both enabled and include-existing set true
    // and a clock still at the start. For example, "two files failed" has 4 pending but shows only
    // its 2 failures, in red.
    const Case cases[] = {
        {"repair beats a walk", entry(M), true, true, true, progressReport(0, 0), after, {"Making new versions", T::secondary}},
        {"a walk runs", entry(M), false, true, true, progressReport(0, 0, 2), after, {"Checking\u2026", T::secondary}},
        {"migration before its first sweep", entry(M, true, true), false, false, true, progressReport(0, 0), beforeSweep,
         {"Awaiting sweep", T::orange}},
        {"replication before its first sweep", entry(R, true, true), false, false, false, std::nullopt, beforeSweep,
         {"Awaiting sweep", T::orange}},
        {"after the sweep no longer", entry(M, true, true), false, false, false, std::nullopt, after,
         {"Running", T::primary}},
        {"existing files absent never waits", entry(M, true, std::nullopt), false, false, false, std::nullopt,
         beforeSweep, {"Running", T::primary}},
        {"ready beats failures", entry(M), false, false, true, progressReport(0, 0, 3), after, {"Ready to finish", T::green}},
        {"one file failed", entry(R), false, false, false, progressReport(0, 0, 1), after, {"1 file failed", T::red}},
        {"two files failed", entry(R), false, false, false, progressReport(4, 0, 2), after, {"2 files failed", T::red}},
        {"older versions alone do not show", entry(R), false, false, false, progressReport(0, 0, 0), after,
         {"Running", T::primary}},
        {"migration complete", entry(M), false, false, false, progressReport(0, 0), after, {"Complete", T::green}},
        {"a stopped walk is not complete", entry(M), false, false, false, progressReport(0, 0, 0, true), after,
         {"Running", T::primary}},
        {"a replication is never complete", entry(R), false, false, false, progressReport(0, 0), after,
         {"Running", T::primary}},
        {"pending is not complete", entry(M), false, false, false, progressReport(1, 0), after, {"Running", T::primary}},
        {"paused", entry(R, false), false, false, false, std::nullopt, after, {"Paused", T::orange}},
        {"no record, enabled", entry(std::nullopt, true), false, false, false, std::nullopt, after,
         {"Running", T::primary}},
        {"no record, paused", entry(std::nullopt, false), false, false, false, std::nullopt, after,
         {"Paused", T::orange}},
    };
    // All cases share one EXPECT, so the trace is the only thing that tells a failing case apart.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReplicationJobsTableModel::stateText(c.entry, c.repairing, c.checking, c.ready, c.saved, c.now),
                  c.expected);
    }
}

TEST(ReplicationJobsTable, CellTexts)
{
    // With no record there is no start time, and an empty prefix reads as the whole bucket.
    const auto e = entry(std::nullopt);
    EXPECT_EQ(ReplicationJobsTableModel::startedText(e), "Not started here");
    EXPECT_EQ(ReplicationJobsTableModel::filesText(e), "Everything");
    auto withPrefix = e;
    withPrefix.rule.fileNamePrefix = "raw/";
    EXPECT_EQ(ReplicationJobsTableModel::filesText(withPrefix), "raw/");
    // An entry without a record gets the replication symbol, the same as an explicit replicate
    // intent.
    EXPECT_EQ(ReplicationJobsTableModel::sourceSymbol(e), "arrow.triangle.2.circlepath.circle");
    EXPECT_EQ(ReplicationJobsTableModel::sourceSymbol(entry(ReplicationIntent::migrate)), "arrow.right.circle");
    EXPECT_EQ(ReplicationJobsTableModel::sourceSymbol(entry(ReplicationIntent::replicate)),
              "arrow.triangle.2.circlepath.circle");
    // The C locale fixes the month wording, so the check does not depend on the machine running
    // the test.
    const QString started = ReplicationJobsTableModel::startedText(entry(ReplicationIntent::migrate), QLocale::c());
    EXPECT_TRUE(started.contains("Mar 2026")) << started.toStdString();
    EXPECT_FALSE(started.contains(QRegularExpression(":\\d\\d:\\d\\d"))) << started.toStdString(); // no seconds
}

// Rule names, prefixes and bucket names come from B2: a tooltip reads as the cell does, however they look.
TEST(ReplicationJobsTable, TooltipsReadAsTheCellsDo)
{
    // Rule name, prefix and destination name all look like HTML on purpose, to catch any cell or
    // tooltip that renders them as markup.
    const std::vector<B2Bucket> buckets{testBucket("b1", "photos", {rule("<i>nightly</i>", "d9", "<b>raw</b>/")}),
                                        testBucket("d9", "<u>dest</u>", {})};
    QMap<QString, ReplicationJob> jobs;
    jobs.insert("b1/<i>nightly</i>", job(buckets[0], "<i>nightly</i>", ReplicationIntent::replicate, utc(3, 10)));
    // The record is pointed at d9, the rule's own destination, so the cell shows the saved name
    // "<u>dest</u>" rather than a listed one.
    jobs["b1/<i>nightly</i>"].destinationBucketID = QStringLiteral("d9");
    jobs["b1/<i>nightly</i>"].destinationBucketName = QStringLiteral("<u>dest</u>");
    ReplicationJobsTableModel model{ReplicationJobsTableModel::Context{}};
    model.setRows(ReplicationJobRows::rows(ReplicationIntent::replicate, buckets, jobs), buckets);
    ASSERT_EQ(model.rowCount(), 1);
    for (int column : {ReplicationJobsTableModel::destination, ReplicationJobsTableModel::files,
                       ReplicationJobsTableModel::rule}) {
        const QModelIndex index = model.index(0, column);
        const QString tip = index.data(Qt::ToolTipRole).toString();
        // Qt may treat a tooltip as rich text. Converting it back to plain text must give the
        // cell's text exactly, and the surviving '<' proves that no tag in the name was
        // interpreted.
        const QString read = Qt::mightBeRichText(tip) ? QTextDocumentFragment::fromHtml(tip).toPlainText() : tip;
        EXPECT_EQ(read, index.data().toString()) << "column " << column;
        EXPECT_TRUE(read.contains(QLatin1Char('<'))) << read.toStdString();
    }
}

// Three rows the sort tests order: names, destinations, prefixes and states chosen so each column sorts apart.
struct SortFixture {
    // b1 sends paused to zz-dest under raw/, b2 sends to an ID no listed bucket has, and b3 sends
    // enabled to mm-dest under logs/. aa-dest and zz-dest have no rules and are listed only so
    // that destination IDs can resolve to names.
    std::vector<B2Bucket> buckets{
        testBucket("b1", "beta", {rule("r-b", "zz-dest", "raw/", false)}),
        testBucket("b2", "Alpha", {rule("r-a", "unlisted", "")}),
        testBucket("b3", "gamma", {rule("r-c", "mm-dest", "logs/", true)}),
        testBucket("aa-dest", "zebra", {}),
        testBucket("zz-dest", "apple", {}),
    };
    QMap<QString, ReplicationJob> jobs;
    ReplicationJobsTableModel model{ReplicationJobsTableModel::Context{}};
    MultiColumnSortProxy proxy;
    // The tester checks the model's signals and indexes as setRows fills it, and stops the test at
    // the first inconsistency.
    QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::Fatal};

    SortFixture()
    {
        // Only b1 and b3 get records. b1's record keeps destination d1, which no longer matches
        // its rule's zz-dest.
        jobs.insert("b1/r-b", job(buckets[0], "r-b", ReplicationIntent::replicate, utc(3, 10)));
        jobs.insert("b3/r-c", job(buckets[2], "r-c", ReplicationIntent::replicate, utc(3, 10)));
        // This ID now matches b3's rule, so b3's row shows the saved name.
        jobs["b3/r-c"].destinationBucketID = QStringLiteral("mm-dest");
        model.setRows(ReplicationJobRows::rows(ReplicationIntent::replicate, buckets, jobs), buckets);
        proxy.setSourceModel(&model);
        proxy.setSortRole(ReplicationJobsTableModel::SortRole);
        // Plain text order compares code points, so "Alpha" sorts before "beta" because of the
        // case of their first letters.
        proxy.setPlainTextOrder(true);
    }

    // Decodes a stored sort string against the known columns and returns the source names in the
    // order the proxy shows them.
    QStringList sourcesIn(const QString& sortText)
    {
        proxy.setSortOrder(TableSort::decode(sortText, ReplicationJobsTableModel::sortColumns()));
        QStringList names;
        for (int row = 0; row < proxy.rowCount(); ++row)
            names << proxy.index(row, ReplicationJobsTableModel::source).data().toString();
        return names;
    }
};

TEST(ReplicationJobsTable, StoredSortTextOrdersTheRows)
{
    SortFixture f;
    struct Case {
        const char* text;
        QStringList expected;
    };
    // Sort keys compare stored values, not shown text. For destination, the IDs mm-dest < unlisted
    // < zz-dest put gamma, Alpha, beta. For state, Alpha and gamma are running and beta is paused,
    // and source:desc breaks the tie as gamma then Alpha. Parts that fail to parse are dropped,
    // and "source" with no direction sorts ascending.
    const Case cases[] = {
        {"", {"Alpha", "beta", "gamma"}},                 // default: source ascending, plain (case-sensitive) order
        {"nonsense,:asc,source", {"Alpha", "beta", "gamma"}},
        {"source:desc", {"gamma", "beta", "Alpha"}},
        {"destination:asc", {"gamma", "Alpha", "beta"}}, // by bucket ID, not by the name shown
        {"files:asc", {"Alpha", "gamma", "beta"}},       // the empty prefix first
        {"state:asc,source:desc", {"gamma", "Alpha", "beta"}}, // running before paused
        {"started:asc,source:asc", {"Alpha", "beta", "gamma"}}, // no record first
        {"started:desc,source:desc", {"gamma", "beta", "Alpha"}},
        {"rule:sideways", {"Alpha", "beta", "gamma"}}, // any other word sorts ascending
        {"bogus:desc,rule:desc", {"gamma", "beta", "Alpha"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(f.sourcesIn(QString::fromLatin1(c.text)), c.expected);
    }
    // Destination cells: the saved name while the job still sends there, else the listed name, else the ID.
    EXPECT_EQ(f.model.index(0, ReplicationJobsTableModel::destination).data().toString(), "apple");
    // Rows here are in model order, which is bucket order. b2 has no record and no listed bucket
    // for its destination ID, so the raw ID shows.
    EXPECT_EQ(f.model.index(1, ReplicationJobsTableModel::destination).data().toString(), "unlisted");
    // b3's record points at the same ID as its rule, so its saved name wins over any listed one.
    EXPECT_EQ(f.model.index(2, ReplicationJobsTableModel::destination).data().toString(), "saved-dest");
}

TEST(ReplicationJobsTable, SortEncodingKeepsKnownColumnsInOrder)
{
    const auto& columns = ReplicationJobsTableModel::sortColumns();
    // Column 99 is not a sort column.
    const SortOrder order{{ReplicationJobsTableModel::started, Qt::DescendingOrder},
                          {ReplicationJobsTableModel::source, Qt::AscendingOrder},
                          {99, Qt::AscendingOrder}};
    // Encoding drops the unknown column and keeps the others in their order, so decoding gives
    // back only the first two pairs.
    EXPECT_EQ(TableSort::encode(order, columns), "started:desc,source:asc");
    EXPECT_EQ(TableSort::decode("started:desc,source:asc", columns), SortOrder(order.begin(), order.end() - 1));
}

TEST(ReplicationJobsTable, RowsOfEachKindInBucketThenRuleOrder)
{
    std::vector<B2Bucket> buckets{
        testBucket("b1", "one", {rule("foreign-migrate-x"), rule("m1")}),
        testBucket("b2", "two", {rule("m2"), rule("r2")}),
    };
    // This bucket's replication setting cannot be read, so the record b3/m3 below it yields no row
    // in either list.
    B2Bucket unreadable;
    unreadable.bucketID = "b3";
    unreadable.replication = B2BucketReplication::unknown();
    buckets.push_back(unreadable);
    QMap<QString, ReplicationJob> jobs;
    jobs.insert("b1/m1", job(buckets[0], "m1", ReplicationIntent::migrate, utc(1, 10)));
    jobs.insert("b2/m2", job(buckets[1], "m2", ReplicationIntent::migrate, utc(2, 10))); // newer, yet second
    jobs.insert("b2/r2", job(buckets[1], "r2", ReplicationIntent::replicate, utc(3, 10)));
    jobs.insert("b3/m3", job(buckets[2], "m3", ReplicationIntent::migrate, utc(3, 10)));

    const auto ids = [](const std::vector<ReplicationEntry>& rows) {
        QStringList out;
        for (const auto& e : rows)
            out << e.id();
        return out;
    };
    // Rows follow bucket order and then rule order, not start time. b1's rule with no record is
    // left out of migrations.
    EXPECT_EQ(ids(ReplicationJobRows::rows(ReplicationIntent::migrate, buckets, jobs)), (QStringList{"b1/m1", "b2/m2"}));
    // A rule without a record counts as a replication, whatever its name says.
    EXPECT_EQ(ids(ReplicationJobRows::rows(ReplicationIntent::replicate, buckets, jobs)),
              (QStringList{"b1/foreign-migrate-x", "b2/r2"}));
    // With no buckets listed, no record makes a row.
    EXPECT_TRUE(ReplicationJobRows::rows(ReplicationIntent::migrate, {}, jobs).empty());
}

TEST(ReplicationJobsTable, SelectionRules)
{
    const std::vector<ReplicationEntry> rows{
        {testBucket("b1", "x", {}), rule("a"), std::nullopt},
        {testBucket("b1", "x", {}), rule("b"), std::nullopt},
    };
    using Opt = std::optional<QString>;
    struct Case {
        const char* name;
        bool reconcile; // else the request task
        std::vector<ReplicationEntry> rows;
        Opt requested, selected, expected;
        bool cleared;
    };
    // requestedSelection takes a request only when its row is listed, and then reports it cleared.
    // An unlisted request leaves both the selection and the request in place. reconciledSelection
    // applies the same rules when new rows arrive. It also falls back to the first row when the
    // selected row is gone, and to nothing when there are no rows.
    const Case cases[] = {
        {"request for a listed row", false, rows, "b1/b", "b1/a", "b1/b", true},
        {"request not listed yet keeps selection", false, rows, "b9/z", "b1/b", "b1/b", false},
        {"nothing selected takes the first", false, rows, std::nullopt, std::nullopt, "b1/a", false},
        {"no rows, nothing", false, {}, std::nullopt, std::nullopt, std::nullopt, false},
        {"request arrives with the rows", true, rows, "b1/b", "b1/a", "b1/b", true},
        {"selected rule gone: first", true, rows, std::nullopt, "b1/gone", "b1/a", false},
        {"selected stays", true, rows, "b9/z", "b1/b", "b1/b", false},
        {"every row gone", true, {}, std::nullopt, "b1/a", std::nullopt, false},
        {"none selected: first", true, rows, std::nullopt, std::nullopt, "b1/a", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool cleared = false;
        const Opt got = c.reconcile ? ReplicationJobRows::reconciledSelection(c.rows, c.requested, c.selected, &cleared)
                                    : ReplicationJobRows::requestedSelection(c.rows, c.requested, c.selected, &cleared);
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(cleared, c.cleared);
    }
}

TEST(ReplicationJobsTable, StoredStateIsReadAgainOnlyAfterItsKeyChanges)
{
    QTemporaryDir dir;
    Settings settings(dir.filePath("s.ini"));
    int reportLoads = 0;
    // The loader counts its calls and puts that count into pending, so a second load shows up as
    // pending 2.
    ReplicationStoredState stored(settings, [&](const Settings&) {
        ++reportLoads;
        QMap<QString, ReplicationProgressReport> reports;
        reports.insert("b/r", progressReport(reportLoads, 0));
        return reports;
    });
    EXPECT_TRUE(stored.jobs().isEmpty());
    const auto j = job(testBucket("b", "x", {}), "r", ReplicationIntent::migrate, utc(1, 1));
    // The record is written to settings, and jobs() sees it at once, with no call on the stored
    // state.
    ASSERT_TRUE(ReplicationJob::save(settings, j, nullptr));
    EXPECT_EQ(stored.jobs().keys(), QStringList{"b/r"});

    // Two reads in a row load the reports once.
    EXPECT_EQ(stored.report("b/r")->pending, 1);
    EXPECT_EQ(stored.report("b/r")->pending, 1);
    EXPECT_FALSE(stored.report("b/other"));
    // Writing an unrelated key leaves the cached reports alone.
    settings.setValue("somethingElse", 1);
    EXPECT_EQ(reportLoads, 1);
    // Writing the reports key makes the next read load them again.
    settings.setValue("replicationReports", QByteArray("{}"));
    EXPECT_EQ(stored.report("b/r")->pending, 2);
}

} // namespace
