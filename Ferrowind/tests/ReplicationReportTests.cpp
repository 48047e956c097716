/*
 * Tests how replication progress reports are stored and shown. Reports are kept in Settings under
 * a single key, as a compact JSON object mapping a bucket/rule string to each report. They are
 * read back with any malformed entry dropped and the rest kept, and the summary and failed-names
 * texts are checked. The fixture gives each test its own settings file in a temporary directory.
 * Its helpers read and write the raw JSON under the store key so tests can inspect or spoil it.
 */
#include "ReplicationProgress.h"
#include "Settings.h"

#include "support/QtPrinters.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Sets the optional fields and many others to non-default values, so a round trip shows up any
// field that the writer or reader skips.
ReplicationProgressReport fullReport()
{
    ReplicationProgressReport report;
    report.pending = 1;
    report.completed = 5;
    report.failed = 2;
    report.notEvaluated = 3;
    report.unrecognised = 1;
    report.predatingRule = 2;
    report.failedNames = {"a", "b/c"};
    report.additionalFailedCount = 0;
    ReplicationFailedFile file;
    file.name = "a";
    file.currentFailed = true;
    file.supersededFailed = 1;
    // Above 2^32, so a size cut to 32 bits would fail the comparison.
    file.size = 5'000'000'000;
    // The quarter second checks that milliseconds survive the store.
    file.uploaded = QDateTime::fromString("2026-03-01T10:00:00.25Z", Qt::ISODateWithMs);
    file.metadataBytes = 40;
    file.hasRetention = true;
    report.failedFiles = {file};
    report.currentFailedCount = 1;
    report.currentCompleted = 4;
    report.currentPending = 1;
    report.currentNotEvaluated = 2;
    report.supersededFailedCount = 1;
    report.earliestFailedUpload = file.uploaded;
    report.completedUploadedAfterEarliestFailed = 1;
    report.hideMarkerCount = 2;
    report.unrecognisedValues = {"weird"};
    report.currentBytes = 123;
    report.currentFileCount = 7;
    report.pagesWalked = 1;
    report.checkedAt = QDateTime::fromString("2026-03-02T00:00:00Z", Qt::ISODate);
    return report;
}

class ReplicationReportStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An assertion in SetUp ends the test before any body runs against a missing directory.
        ASSERT_TRUE(m_dir.isValid());
        settings = std::make_unique<Settings>(m_dir.filePath(QStringLiteral("settings.ini")));
    }
    QJsonObject stored() const
    {
        // A missing or unparsable value gives a null document, whose object() is empty, so callers
        // see no keys rather than an error.
        return QJsonDocument::fromJson(settings->value(ReplicationProgressReport::storeKey).toByteArray()).object();
    }
    void store(const QJsonObject& object)
    {
        settings->setValue(ReplicationProgressReport::storeKey, QJsonDocument(object).toJson(QJsonDocument::Compact));
    }

    QTemporaryDir m_dir;
    std::unique_ptr<Settings> settings;
};

TEST_F(ReplicationReportStore, RoundTripsWithDatesFrom2001AndAbsentOptionalsLeftOut)
{
    EXPECT_TRUE(ReplicationProgressReport::loadStored(*settings).isEmpty());
    const ReplicationProgressReport full = fullReport();
    const ReplicationProgressReport fresh;
    ReplicationProgressReport::writeStored(*settings, {{"b1/r", full}, {"b2/r", fresh}});

    const auto reports = ReplicationProgressReport::loadStored(*settings);
    EXPECT_EQ(reports.value("b1/r"), full);
    EXPECT_EQ(reports.value("b2/r"), fresh);
    // A default report leaves its optionals unset, and they must load back unset rather than as
    // zero.
    EXPECT_FALSE(reports.value("b2/r").predatingRule.has_value());

    const QJsonObject written = stored();
    const QJsonObject freshJSON = written.value("b2/r").toObject();
    for (const char* optional : {"predatingRule", "currentCompleted", "currentPending", "currentNotEvaluated",
                                 "earliestFailedUpload", "checkedAt"})
        EXPECT_FALSE(freshJSON.contains(QLatin1String(optional))) << optional;
    const QJsonObject fullJSON = written.value("b1/r").toObject();
    // Dates are stored as seconds since 2001-01-01 UTC: 9191 days to 2026-03-02 times 86400 gives
    // 794102400.
    EXPECT_DOUBLE_EQ(fullJSON.value("checkedAt").toDouble(), 794102400.0);
    // 9190 days times 86400 is 794016000, plus ten hours (36000 seconds) and the quarter second.
    EXPECT_DOUBLE_EQ(fullJSON.value("failedFiles").toArray().at(0).toObject().value("uploaded").toDouble(), 794052000.25);
}

TEST_F(ReplicationReportStore, ABadReportIsDroppedAndTheOthersStay)
{
    const QJsonObject good = fullReport().toJSON();
    struct Case {
        const char* what;
        std::function<void(QJsonObject&)> spoil;
    };
    const std::vector<Case> cases = {
        {"no wasStopped", [](QJsonObject& r) { r.remove("wasStopped"); }},
        {"a count as text", [](QJsonObject& r) { r.insert("pending", "1"); }},
        {"a fractional count", [](QJsonObject& r) { r.insert("failed", 1.5); }},
        {"a failed file without hasRetention",
         [](QJsonObject& r) {
             QJsonArray files = r.value("failedFiles").toArray();
             QJsonObject file = files.at(0).toObject();
             file.remove("hasRetention");
             files[0] = file;
             r.insert("failedFiles", files);
         }},
        {"a name that is no text", [](QJsonObject& r) { r.insert("failedNames", QJsonArray{1}); }},
        {"no report at all", [](QJsonObject& r) { r = QJsonObject(); }},
    };
    for (const auto& c : cases) {
        QJsonObject bad = good;
        c.spoil(bad);
        // The good report sits beside each spoiled one, so one bad entry must not cost the whole
        // store.
        store({{"good/r", good}, {"bad/r", bad}});
        const auto reports = ReplicationProgressReport::loadStored(*settings);
        EXPECT_EQ(reports.keys(), QStringList{"good/r"}) << c.what;
    }
    // A top level that is an array, not an object, yields no reports at all.
    settings->setValue(ReplicationProgressReport::storeKey, QByteArray("[1,2]"));
    EXPECT_TRUE(ReplicationProgressReport::loadStored(*settings).isEmpty());
}

TEST(ReplicationReportTexts, SummaryAndFailedNames)
{
    ReplicationProgressReport plain;
    plain.completed = 5;
    plain.pagesWalked = 1;
    // With nothing failed, the summary has only the four counts and the page count, and there is
    // no failed-names text.
    EXPECT_EQ(plain.summary(), "5 completed, 0 pending, 0 failed, 0 not yet evaluated (1 page(s))");
    EXPECT_FALSE(plain.failedNamesText());

    ReplicationProgressReport failing = plain;
    failing.failed = 2;
    failing.currentFailedCount = 1;
    failing.supersededFailedCount = 1;
    failing.hideMarkerCount = 3;
    failing.unrecognised = 2;
    failing.unrecognisedValues = {"x", "y%1"};
    failing.failedNames = {"a", "b"};
    EXPECT_EQ(failing.summary(), "5 completed, 0 pending, 2 failed (1 current, 1 superseded, 0 hidden), 0 not yet "
                                 "evaluated, 3 hide marker(s) not counted, 2 with a status this version does not "
                                 "know (x, y%1) (1 page(s))");
    EXPECT_EQ(failing.failedNamesText(), "a, b");

    // With 500 listed names and 100 more counted, the text ends with names followed by the extra
    // count as given.
    failing.failedNames = QStringList(500, "n");
    failing.additionalFailedCount = 100;
    EXPECT_TRUE(failing.failedNamesText()->endsWith("n, n and 100 more"));
    // No text comes once failed is zero, even though failedNames still holds names.
    failing.failed = 0;
    EXPECT_FALSE(failing.failedNamesText());
}

} // namespace
