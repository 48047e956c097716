/*
 * Unit tests, run with GoogleTest, for the replication plan and for the stored replication job
 * records. The ReplicationPlan tests build plans through planTo and capability checks through
 * holding. They then check the first problem reported, the rule name and the rule built, the next
 * free priority and the JSON form of a scope. ReplicationJobStoreTest gives each test a fresh
 * Settings file and an ActivityLog over it, and drives save, loadStored, storedNewestFirst and
 * writeStored against the raw JSON under ReplicationJob::storeKey, read back with stored() or
 * planted with store(). The last test checks when a job's first sweep falls.
 */
#include "ActivityLog.h"
#include "ReplicationJob.h"
#include "ReplicationPlan.h"
#include "Settings.h"

#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>

namespace {

using nuvelo::B2Capability;

// Builds a plan from account acct-a and bucket bucket-src named photos, to account acct-b; only
// the destination and intent vary between callers. The source ID bucket-src matters: a destination
// naming it is the self-replication case in ProblemsComeInOrder.
ReplicationPlan planTo(ReplicationDestination destination, ReplicationIntent intent = ReplicationIntent::migrate)
{
    ReplicationPlan plan;
    plan.intent = intent;
    plan.sourceAccountID = QStringLiteral("acct-a");
    plan.sourceBucketID = QStringLiteral("bucket-src");
    plan.sourceBucketName = QStringLiteral("photos");
    plan.destinationAccountID = QStringLiteral("acct-b");
    plan.destination = std::move(destination);
    return plan;
}

// Turns a set of raw capability names into the predicate ReplicationPlan takes, answering true
// only for capabilities whose rawValue is in the set; an empty set grants nothing.
ReplicationPlan::CapabilityTest holding(std::set<std::string> names)
{
    return [names](const B2Capability& c) { return names.contains(c.rawValue()); };
}

// The five capabilities that leave problem() nothing to report on either side in the cases below;
// giving one side everyNeed isolates what the other side lacks.
const std::set<std::string> everyNeed{"writeKeys", "writeBucketReplications", "readBucketReplications", "listBuckets",
                                      "writeBuckets"};

// Each case lacks one more thing than the case after it, so the expected message is the first
// check problem() makes that fails. The list pins the order: self-replication (even with no
// capabilities at all), empty name, source writeKeys, destination writeKeys, then the
// destination's change, read and list of replication, the same three on the source, and last
// destination writeBuckets, needed for a new bucket only.
TEST(ReplicationPlanTest, ProblemsComeInOrder)
{
    struct Case {
        const char* what;
        ReplicationDestination destination;
        // destination_ holds the destination key's capabilities, while destination is the target
        // bucket.
        std::set<std::string> source, destination_;
        std::optional<QString> expected;
    };
    const Case cases[] = {
        {"to itself", ReplicationDestination::existing("bucket-src", "photos"), {}, {},
         "A bucket cannot replicate to itself. Choose another destination."},
        {"empty name before keys", ReplicationDestination::makeNew(""), {}, everyNeed, "Give the destination bucket a name."},
        {"source cannot mint", ReplicationDestination::makeNew("archive-2024"), {}, everyNeed,
         "The key this account is signed in with cannot create Application Keys, so Ferrowind cannot mint the source "
         "key this needs."},
        {"destination cannot mint", ReplicationDestination::makeNew("archive-2024"), everyNeed, {},
         "The key the destination account is signed in with cannot create Application Keys, so Ferrowind cannot mint "
         "the destination key this needs."},
        {"destination replication before create", ReplicationDestination::makeNew("archive-2024"), everyNeed,
         {"writeKeys"}, "The destination key cannot change replication settings on its buckets."},
        {"destination reads replication", ReplicationDestination::existing("bucket-dst", "archive"), everyNeed,
         {"writeKeys", "writeBucketReplications"},
         "The destination key cannot read replication settings on its buckets."},
        {"destination lists buckets", ReplicationDestination::makeNew("archive-2024"), everyNeed,
         {"writeKeys", "writeBucketReplications", "readBucketReplications", "writeBuckets"},
         "The destination key cannot list buckets, so Ferrowind cannot read their replication settings."},
        {"destination lists buckets, existing bucket", ReplicationDestination::existing("bucket-dst", "archive"),
         everyNeed, {"writeKeys", "writeBucketReplications", "readBucketReplications"},
         "The destination key cannot list buckets, so Ferrowind cannot read their replication settings."},
        {"source replication", ReplicationDestination::makeNew("archive-2024"), {"writeKeys"}, everyNeed,
         "This key cannot change replication settings on this bucket."},
        {"source reads replication", ReplicationDestination::existing("bucket-dst", "archive"),
         {"writeKeys", "writeBucketReplications"}, everyNeed,
         "This key cannot read replication settings on this bucket."},
        {"source lists buckets", ReplicationDestination::makeNew("archive-2024"),
         {"writeKeys", "writeBucketReplications", "readBucketReplications", "writeBuckets"}, everyNeed,
         "This key cannot list buckets, so Ferrowind cannot read this bucket's replication settings."},
        {"new bucket needs create", ReplicationDestination::makeNew("archive-2024"), everyNeed,
         {"writeKeys", "writeBucketReplications", "readBucketReplications", "listBuckets"},
         "The destination key cannot create buckets. Choose a bucket that already exists."},
        {"existing needs no create", ReplicationDestination::existing("bucket-dst", "archive"), everyNeed,
         {"writeKeys", "writeBucketReplications", "readBucketReplications", "listBuckets"}, std::nullopt},
        {"all there", ReplicationDestination::makeNew("archive-2024"), everyNeed, everyNeed, std::nullopt},
    };
    // Each case calls problem() with the source test, the plan and the destination test; a nullopt
    // expectation means no problem is found.
    for (const auto& c : cases)
        EXPECT_EQ(ReplicationPlan::problem(holding(c.source), planTo(c.destination), holding(c.destination_)), c.expected)
            << c.what;
}

// A rule name is the intent word, a hyphen and the destination name, cut to 64 characters in
// total, with the destination giving way before the suffix.
TEST(ReplicationPlanTest, RuleNames)
{
    // Long enough to force a cut: "replicate-" is 10 characters, so 54 of the 70 fit in 64; with
    // the two-character suffix "-2" only 52 fit.
    const QString seventy = QString(70, QLatin1Char('n'));
    struct Case {
        ReplicationIntent intent;
        QString destination;
        std::optional<QString> suffix;
        QString expected;
    };
    // In the fourth case the 70-character suffix alone fills the limit, so the intent and
    // destination drop out and 64 s's remain. In the fifth, "migrate-" is 8 characters, so 56 é's
    // fill 64, and the other four é's and both composed characters are cut.
    const Case cases[] = {
        {ReplicationIntent::migrate, "archive-2024", std::nullopt, "migrate-archive-2024"},
        {ReplicationIntent::replicate, seventy, std::nullopt, "replicate-" + seventy.left(54)},
        {ReplicationIntent::replicate, seventy, QStringLiteral("-2"), "replicate-" + seventy.left(52) + "-2"},
        {ReplicationIntent::migrate, "x", QString(70, QLatin1Char('s')), QString(64, QLatin1Char('s'))},
        // A character built of two code points counts once.
        {ReplicationIntent::migrate, QString(60, QChar(0x00E9)) + QStringLiteral("e\u0301e\u0301"),
         std::nullopt, "migrate-" + QString(56, QChar(0x00E9))},
    };
    // ruleNameSuffix is set after planTo, which leaves it untouched.
    for (const auto& c : cases) {
        ReplicationPlan plan = planTo(ReplicationDestination::makeNew(c.destination), c.intent);
        plan.ruleNameSuffix = c.suffix;
        EXPECT_EQ(plan.ruleName(), c.expected);
    }
}

// rule() carries the plan's scope prefix, existing-files flag and rule name into an enabled rule
// aimed at the bucket ID and priority passed in.
TEST(ReplicationPlanTest, RuleAndPriority)
{
    ReplicationPlan plan = planTo(ReplicationDestination::existing("bucket-dst", "archive"));
    plan.scope = ReplicationScope::folder(QStringLiteral("raw/2024/"));
    plan.includeExistingFiles = false;
    // The destination bucket ID in the rule comes from the argument; a later call passes "d",
    // which appears nowhere in the plan.
    const auto rule = plan.rule(QStringLiteral("bucket-dst"), 4);
    EXPECT_EQ(rule.replicationRuleName, "migrate-archive");
    EXPECT_EQ(rule.destinationBucketID, "bucket-dst");
    EXPECT_EQ(rule.fileNamePrefix, "raw/2024/");
    EXPECT_EQ(rule.includeExistingFiles, false);
    EXPECT_EQ(rule.isEnabled, true);
    EXPECT_EQ(rule.priority, 4);
    // The everything scope yields an empty prefix, which matches every file name.
    plan.scope = ReplicationScope::everything();
    EXPECT_EQ(plan.rule("d", 1).fileNamePrefix, "");

    // none keeps its default priority, and the results show such a rule does not raise the answer:
    // priorities 1 and 3 give 4, while a list with no set priority, or with no rules, gives 1.
    nuvelo::B2ReplicationRule one, three, none;
    one.priority = 1;
    three.priority = 3;
    EXPECT_EQ(ReplicationPlan::nextPriority({one, none, three}), 4);
    EXPECT_EQ(ReplicationPlan::nextPriority({none}), 1);
    EXPECT_EQ(ReplicationPlan::nextPriority({}), 1);
}

TEST(ReplicationPlanTest, ScopeJSONAndCapabilityList)
{
    // A scope encodes as an object with one key naming its case and any payload under "_0", as in
    // {"folder":{"_0":"a/"}}.
    EXPECT_EQ(QJsonDocument(ReplicationScope::everything().toJSON()).toJson(QJsonDocument::Compact), R"({"everything":{}})");
    const auto folder = ReplicationScope::folder("a/");
    EXPECT_EQ(QJsonDocument(folder.toJSON()).toJson(QJsonDocument::Compact), R"({"folder":{"_0":"a/"}})");
    EXPECT_EQ(ReplicationScope::fromJSON(folder.toJSON()), folder);
    // fromJSON must throw when the object names two cases at once; reaching ADD_FAILURE means it
    // accepted them.
    try {
        ReplicationScope::fromJSON(QJsonObject{{"everything", QJsonObject()}, {"folder", QJsonObject{{"_0", "a"}}}});
        ADD_FAILURE() << "two cases accepted";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "Invalid number of keys found, expected one.");
    }
    // capabilityList joins raw names with ", ". The source key reads files and the destination key
    // writes them, and both list buckets and files.
    EXPECT_EQ(capabilityList(ReplicationPlan::sourceKeyCapabilities()), "listBuckets, listFiles, readFiles");
    EXPECT_EQ(capabilityList(ReplicationPlan::destinationKeyCapabilities()), "listBuckets, listFiles, writeFiles");
}

// Each test gets a new temporary directory, so no settings file carries over from another test.
class ReplicationJobStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_settings = std::make_unique<Settings>(m_dir.filePath("settings.ini"));
        // The log is handed the same Settings object; AFailedWriteWarnsAndKeepsTheStore reads its
        // entries.
        m_log = std::make_unique<ActivityLog>(*m_settings, QString());
    }

    // The jobs made here differ only in source bucket ID, rule name and start time. The first two
    // form the record's ID as "bucket/rule".
    static ReplicationJob job(const QString& bucket, const QString& rule, const QString& startedUTC)
    {
        ReplicationJob j;
        j.intent = ReplicationIntent::replicate;
        j.sourceAccountID = "acct-a";
        j.sourceBucketID = bucket;
        j.sourceBucketName = "photos";
        j.destinationAccountID = "acct-b";
        j.destinationBucketID = "bucket-dst";
        j.destinationBucketName = "archive";
        j.sourceKeyID = "key-src";
        j.destinationKeyID = "key-dst";
        j.mintedSourceKey = false;
        j.ruleName = rule;
        j.fileNamePrefix = "raw/";
        // An empty or malformed string gives an invalid QDateTime, which
        // AFailedWriteWarnsAndKeepsTheStore uses to make save fail.
        j.startedAt = QDateTime::fromString(startedUTC, Qt::ISODate);
        return j;
    }

    // Writes raw bytes under the store key without going through save, to plant records that save
    // would never write.
    void store(const QByteArray& json) { m_settings->setValue(ReplicationJob::storeKey, json); }
    // Parses the raw store into its object of records keyed by ID; bytes that do not parse give an
    // empty object.
    QJsonObject stored() const
    {
        return QJsonDocument::fromJson(m_settings->value(ReplicationJob::storeKey).toByteArray()).object();
    }

    QTemporaryDir m_dir;
    std::unique_ptr<Settings> m_settings;
    std::unique_ptr<ActivityLog> m_log;
};

TEST_F(ReplicationJobStoreTest, RoundTripsAndReplacesByID)
{
    // With nothing stored, both readers return empty collections.
    EXPECT_TRUE(ReplicationJob::loadStored(*m_settings).isEmpty());
    EXPECT_TRUE(ReplicationJob::storedNewestFirst(*m_settings).isEmpty());

    // The half second in older's start time has to survive the round trip, as the stored startedAt
    // checked below shows.
    const auto older = job("b1", "replicate-archive", "2026-03-01T10:00:00.5Z");
    const auto newer = job("b2", "migrate-x", "2026-03-02T10:00:00Z");
    ASSERT_TRUE(ReplicationJob::save(*m_settings, older, m_log.get()));
    ASSERT_TRUE(ReplicationJob::save(*m_settings, newer, m_log.get()));
    // storedNewestFirst orders by startedAt with the latest first; newer starts a day after older.
    EXPECT_EQ(ReplicationJob::storedNewestFirst(*m_settings), (QList<ReplicationJob>{newer, older}));

    auto replaced = older;
    replaced.destinationKeyID = "key-other";
    replaced.askedDestinationKeyName = "repl-archive";
    // Saving a job whose ID already exists replaces that record instead of adding one, so the
    // count stays at 2.
    ASSERT_TRUE(ReplicationJob::save(*m_settings, replaced, m_log.get()));
    const auto jobs = ReplicationJob::loadStored(*m_settings);
    EXPECT_EQ(jobs.size(), 2);
    EXPECT_EQ(jobs.value("b1/replicate-archive"), replaced);
    EXPECT_EQ(jobs.value("b2/migrate-x"), newer);
    // The name of a key asked for is written only while it is set.
    EXPECT_EQ(stored().value("b1/replicate-archive").toObject().value("askedDestinationKeyName"), "repl-archive");
    EXPECT_FALSE(stored().value("b2/migrate-x").toObject().contains("askedDestinationKeyName"));
    EXPECT_FALSE(stored().value("b2/migrate-x").toObject().contains("askedSourceKeyName"));
    // 2026-03-01T10:00:00.5Z counted from 2001-01-01, not from 1970.
    EXPECT_DOUBLE_EQ(stored().value("b1/replicate-archive").toObject().value("startedAt").toDouble(), 794052000.5);
}

// The keys of the asked name there were before asking go with the name: an empty list (no such key then, so any
// found is the job's) reads back apart from none (the record does not say, so none found can be told the job's).
TEST_F(ReplicationJobStoreTest, TheKeysThereBeforeAskingGoWithTheAskedName)
{
    struct Case {
        const char* what;
        QString asked;
        std::optional<QStringList> before;
        std::optional<QStringList> readBack;
    };
    const Case cases[] = {
        {"none there", "repl-photos", QStringList{}, QStringList{}},
        {"two there", "repl-photos", QStringList{"k1", "k2"}, QStringList{"k1", "k2"}},
        {"not said", "repl-photos", std::nullopt, std::nullopt},
        {"no name asked", "", QStringList{"k1"}, std::nullopt},
    };
    // Every pass saves a record with the same ID, so each case overwrites the one before and is
    // read back alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto record = job("b1", "replicate-archive", "2026-03-01T10:00:00Z");
        // Source and destination get the same name and list, so one expectation covers both sides.
        record.askedSourceKeyName = c.asked;
        record.sourceKeysBeforeAsking = c.before;
        record.askedDestinationKeyName = c.asked;
        record.destinationKeysBeforeAsking = c.before;
        ASSERT_TRUE(ReplicationJob::save(*m_settings, record, m_log.get()));
        const auto read = ReplicationJob::loadStored(*m_settings).value(record.id());
        EXPECT_EQ(read.sourceKeysBeforeAsking, c.readBack);
        EXPECT_EQ(read.destinationKeysBeforeAsking, c.readBack);
        // The raw record holds the list key exactly when it reads back as set, so an empty list is
        // written rather than left out.
        EXPECT_EQ(stored().value(record.id()).toObject().contains("sourceKeysBeforeAsking"), c.readBack.has_value());
    }
}

// The count of tries that may have made the asked key goes with the name; a record that does not say it (written
// while the request was out, or before the count was kept) or says something unreadable counts the one request.
TEST_F(ReplicationJobStoreTest, TheTriesThatMayHaveMadeTheAskedKeyGoWithTheName)
{
    auto record = job("b1", "replicate-archive", "2026-03-01T10:00:00Z");
    record.askedSourceKeyName = "repl-photos";
    record.sourceKeysBeforeAsking = QStringList{};
    record.askedSourceKeyTries = 5;
    // Tries are kept only together with an asked name; the destination has none here, so the 3 is
    // dropped on save and reads back as 1.
    record.askedDestinationKeyTries = 3; // no destination key name asked for
    ASSERT_TRUE(ReplicationJob::save(*m_settings, record, m_log.get()));
    const auto read = ReplicationJob::loadStored(*m_settings).value(record.id());
    EXPECT_EQ(read.askedSourceKeyTries, 5);
    EXPECT_EQ(read.askedDestinationKeyTries, 1);
    EXPECT_EQ(stored().value(record.id()).toObject().value("askedSourceKeyTries"), 5);
    EXPECT_FALSE(stored().value(record.id()).toObject().contains("askedDestinationKeyTries"));

    struct Case {
        const char* what;
        std::optional<QJsonValue> said;
    };
    // Each case starts from the saved record's JSON and rewrites only askedSourceKeyTries. A zero
    // counts like text, so all three cases read back 1 while the asked name survives.
    for (const Case& c : {Case{"not said", std::nullopt}, Case{"none", QJsonValue(0)}, Case{"text", QJsonValue("five")}}) {
        SCOPED_TRACE(c.what);
        QJsonObject object = record.toJSON();
        if (c.said)
            object.insert("askedSourceKeyTries", *c.said);
        else
            object.remove("askedSourceKeyTries");
        // Planted under the record's own ID with store, because save would write a valid count.
        store(QJsonDocument(QJsonObject{{record.id(), object}}).toJson(QJsonDocument::Compact));
        const auto old = ReplicationJob::loadStored(*m_settings).value(record.id());
        EXPECT_EQ(old.askedSourceKeyName, "repl-photos");
        EXPECT_EQ(old.askedSourceKeyTries, 1);
    }
}

TEST_F(ReplicationJobStoreTest, DecodesOldAndMisfiledRecords)
{
    // The record sits under a key that is not its ID, lacks mintedSourceKey, mintedDestinationKey
    // and fileNamePrefix, and carries an unknown "extra" field.
    store(R"({"elsewhere":{"intent":"migrate","sourceAccountID":"a","sourceBucketID":"b9","sourceBucketName":"n",)"
          R"("destinationAccountID":"a","destinationBucketID":"d","destinationBucketName":"dn","sourceKeyID":"k1",)"
          R"("destinationKeyID":"k2","ruleName":"migrate-dn","startedAt":0,"extra":1}})");
    const auto jobs = ReplicationJob::loadStored(*m_settings);
    // loadStored files the record under the ID built from its own sourceBucketID and ruleName, not
    // under "elsewhere".
    ASSERT_TRUE(jobs.contains("b9/migrate-dn"));
    const auto j = jobs.value("b9/migrate-dn");
    // Missing minted flags read as true and a missing prefix reads as empty. A startedAt of 0 is
    // the 2001 epoch the store counts from.
    EXPECT_TRUE(j.mintedSourceKey);
    EXPECT_TRUE(j.mintedDestinationKey);
    EXPECT_EQ(j.fileNamePrefix, "");
    EXPECT_EQ(j.startedAt, QDateTime::fromString("2001-01-01T00:00:00Z", Qt::ISODate));
    // writeStored writes the filled-in defaults out, so the rewritten record no longer relies on
    // them.
    ASSERT_TRUE(ReplicationJob::writeStored(*m_settings, jobs, m_log.get()));
    const auto record = stored().value("b9/migrate-dn").toObject();
    EXPECT_EQ(record.value("mintedSourceKey"), true);
    EXPECT_EQ(record.value("mintedDestinationKey"), true);
    EXPECT_EQ(record.value("fileNamePrefix"), "");
}

TEST_F(ReplicationJobStoreTest, ABadRecordHidesNothingAndIsKept)
{
    const auto good = job("b1", "replicate-archive", "2026-03-01T10:00:00Z");
    ASSERT_TRUE(ReplicationJob::save(*m_settings, good, m_log.get()));
    QJsonObject withBad = stored();
    // "mirror" is not a ReplicationIntent the tests use, and the record under it is expected not
    // to decode.
    QJsonObject bad = good.toJSON();
    bad.insert("intent", "mirror");
    withBad.insert("b3/mirror-x", bad);
    store(QJsonDocument(withBad).toJson(QJsonDocument::Compact));

    const auto jobs = ReplicationJob::loadStored(*m_settings);
    // loadStored skips the record it cannot decode and still returns the good one beside it.
    EXPECT_EQ(jobs.keys(), QStringList{"b1/replicate-archive"});
    // A later save rewrites the store but keeps the bad record's raw JSON unchanged under its key.
    // The store then reads as two jobs, with the bad one still hidden.
    ASSERT_TRUE(ReplicationJob::save(*m_settings, job("b2", "migrate-y", "2026-03-03T00:00:00Z"), m_log.get()));
    EXPECT_EQ(stored().value("b3/mirror-x").toObject(), bad);
    EXPECT_EQ(ReplicationJob::loadStored(*m_settings).size(), 2);
}

TEST_F(ReplicationJobStoreTest, AValueThatIsNoObjectIsSetAsideBeforeReplaced)
{
    // Bytes that are not a JSON object read as no jobs at all.
    store("not json");
    EXPECT_TRUE(ReplicationJob::loadStored(*m_settings).isEmpty());
    ASSERT_TRUE(ReplicationJob::save(*m_settings, job("b1", "r", "2026-03-01T10:00:00Z"), m_log.get()));
    // Before the first save overwrites the store, the old bytes are copied under
    // unreadableStoreKey, so they are kept.
    EXPECT_EQ(m_settings->value(ReplicationJob::unreadableStoreKey).toByteArray(), "not json");
    EXPECT_EQ(ReplicationJob::loadStored(*m_settings).size(), 1);
}

TEST_F(ReplicationJobStoreTest, AFailedWriteWarnsAndKeepsTheStore)
{
    const auto good = job("b1", "r", "2026-03-01T10:00:00Z");
    ASSERT_TRUE(ReplicationJob::save(*m_settings, good, m_log.get()));
    const QByteArray before = m_settings->value(ReplicationJob::storeKey).toByteArray();
    // An empty start time gives an invalid QDateTime, which save refuses.
    auto broken = job("b2", "r", "");
    EXPECT_FALSE(ReplicationJob::save(*m_settings, broken, m_log.get()));
    // The failed save leaves the stored bytes as the earlier good save left them, and it adds a
    // warning as the log's last entry.
    EXPECT_EQ(m_settings->value(ReplicationJob::storeKey).toByteArray(), before);
    ASSERT_FALSE(m_log->entries().isEmpty());
    EXPECT_EQ(m_log->entries().last().message, "Could not save the replication job record");
}

// firstSweep is the first UTC midnight strictly after startedAt.
TEST(ReplicationJobTest, FirstSweepIsTheNextMidnightUTC)
{
    const struct {
        const char* started;
        const char* sweep;
    } cases[] = {
        {"2026-03-01T23:59:00Z", "2026-03-02T00:00:00Z"},
        {"2026-03-01T00:00:00Z", "2026-03-02T00:00:00Z"},
        {"2026-03-01T20:00:00-05:00", "2026-03-03T00:00:00Z"},
    };
    // A start exactly at midnight sweeps a full day later. A start at 20:00 at UTC-5 is 01:00 UTC
    // the next day, so its sweep is the midnight after that.
    for (const auto& c : cases) {
        ReplicationJob j;
        j.startedAt = QDateTime::fromString(c.started, Qt::ISODate);
        EXPECT_EQ(j.firstSweep(), QDateTime::fromString(c.sweep, Qt::ISODate)) << c.started;
    }
}

} // namespace
