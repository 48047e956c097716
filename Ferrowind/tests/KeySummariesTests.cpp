/*
 * Tests how KeySummary condenses a Backblaze B2 application key or authorization into display data
 * (sorted capability names, resolved bucket names, bucket count, name prefix, expiry and region),
 * and how its static helpers turn that data into permission, reach and expiry phrases. The fixture
 * pins the default locale to US English and the process time zone to UTC around each test, so
 * dates format and day counts come out the same on any machine. Further tests cover naming of
 * region codes, account titles, counting values against an edge, and the settings cache that saves
 * and loads a map of summaries as JSON.
 */
#include "KeySummaries.h"
#include "Settings.h"

#include <QLocale>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ctime>

// Beside KeySummary (global), where GoogleTest's printer finds it: a failure then shows the summary's JSON.
inline void PrintTo(const KeySummary& s, std::ostream* out)
{
    *out << QString::fromUtf8(s.toJSON()).toStdString();
}

namespace {

using nuvelo::B2Capability;

// Dates in these tests are read in UTC and written in US English.
class KeySummaryTest : public ::testing::Test {
protected:
    // Saves the current default locale and TZ before overriding them, so TearDown can put both
    // back and later tests see the machine's own settings.
    void SetUp() override
    {
        m_previousLocale = QLocale();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        m_previousTZ = qgetenv("TZ");
        qputenv("TZ", "UTC");
        // tzset makes the C runtime reread TZ; changing the variable alone does not affect
        // local-time conversions that are already set up.
        tzset();
    }
    void TearDown() override
    {
        QLocale::setDefault(m_previousLocale);
        // qgetenv returns an empty array both when TZ was unset and when it was set to empty, so
        // either case ends with TZ removed.
        if (m_previousTZ.isEmpty())
            qunsetenv("TZ");
        else
            qputenv("TZ", m_previousTZ);
        // Rereads TZ after restoring it, so the restored zone takes effect again.
        tzset();
    }

    // Parses an ISO 8601 string; the trailing Z in every caller's string makes the result UTC,
    // e.g. "2026-12-14T12:00:00Z" is noon UTC.
    static QDateTime utc(const char* iso) { return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODate); }

    QLocale m_previousLocale;
    QByteArray m_previousTZ;
};

// Builds a bucket-name lookup from a fixed map; the map is captured by value, so the lambda stays
// valid after the argument is gone.
KeySummary::BucketNameLookup names(QMap<QString, QString> known)
{
    return [known](const QString& id) -> std::optional<QString> {
        const auto it = known.constFind(id);
        // An id missing from the map yields no name, which lets tests check how summaries treat
        // buckets whose names cannot be found.
        if (it == known.constEnd())
            return std::nullopt;
        return *it;
    };
}

TEST_F(KeySummaryTest, ASummaryOfAListedKey)
{
    nuvelo::B2ApplicationKey key;
    key.applicationKeyID = "k1";
    // The capabilities are given out of order; the expected list below shows that the summary
    // sorts them by name.
    key.capabilities = {B2Capability::listBuckets, B2Capability::listAllBucketNames, B2Capability::readBuckets,
                        B2Capability::readBucketCors};
    // "b-unknown" has no entry in the lookup, so it counts toward bucketCount (2) but is left out
    // of bucketNames.
    key.bucketIDs = {"b1", "b-unknown"};
    key.namePrefix = std::string("docs/");
    // Read as milliseconds since the epoch: 1500 becomes 1.5 seconds after 1970-01-01 UTC, as the
    // check on expires shows.
    key.expirationTimestamp = 1500;

    const KeySummary summary =
        KeySummary::fromKey(key, QStringLiteral("us-west-004"), names({{QStringLiteral("b1"), QStringLiteral("one")}}));

    EXPECT_EQ(summary.capabilities, (QStringList{QStringLiteral("listAllBucketNames"), QStringLiteral("listBuckets"),
                                                 QStringLiteral("readBucketCors"), QStringLiteral("readBuckets")}));
    EXPECT_EQ(summary.bucketNames, QStringList{QStringLiteral("one")});
    EXPECT_EQ(summary.bucketCount, 2);
    EXPECT_EQ(summary.namePrefix, QStringLiteral("docs/"));
    EXPECT_EQ(summary.expires, QDateTime::fromMSecsSinceEpoch(1500, Qt::UTC));
    EXPECT_TRUE(summary.expiryKnown);
    EXPECT_EQ(summary.region, QStringLiteral("us-west-004"));

    // A master summary built without a region still counts its expiry as known, and its expiry
    // text is "Never"; the test pins its capability count at 38.
    const KeySummary master = KeySummary::master(std::nullopt);
    EXPECT_EQ(master.capabilities.size(), 38);
    EXPECT_TRUE(master.expiryKnown);
    EXPECT_EQ(KeySummary::expiryText(master, utc("2026-12-14T12:00:00Z")), QStringLiteral("Never"));
}

TEST_F(KeySummaryTest, ASummaryOfTheConnectedKey)
{
    nuvelo::B2Authorization authorization;
    authorization.accountID = "acc";
    // The region is taken from the S3 endpoint's host: "s3.eu-central-003.backblazeb2.com" yields
    // "eu-central-003".
    authorization.storage.s3URL = std::string("https://s3.eu-central-003.backblazeb2.com");
    authorization.storage.allowed.capabilities = {B2Capability::readFiles, B2Capability::listFiles};
    // b1 carries its own name, b2 is named only by the lookup and b3 by neither; the expected
    // names keep that order and drop b3, while bucketCount stays 3.
    authorization.storage.allowed.buckets = {{"b1", std::string("named")}, {"b2", std::nullopt}, {"b3", std::nullopt}};

    const KeySummary unlisted = KeySummary::fromAuthorization(authorization, false, std::nullopt,
                                                              names({{QStringLiteral("b2"), QStringLiteral("looked-up")}}));
    EXPECT_EQ(unlisted.capabilities, (QStringList{QStringLiteral("listFiles"), QStringLiteral("readFiles")}));
    EXPECT_EQ(unlisted.bucketNames, (QStringList{QStringLiteral("named"), QStringLiteral("looked-up")}));
    EXPECT_EQ(unlisted.bucketCount, 3);
    // With no listed key and the boolean argument false, the expiry is unknown, and expiryText
    // then returns no text at all rather than "Never".
    EXPECT_FALSE(unlisted.expiryKnown);
    EXPECT_EQ(unlisted.region, QStringLiteral("eu-central-003"));
    EXPECT_EQ(KeySummary::expiryText(unlisted, utc("2026-12-14T12:00:00Z")), std::nullopt);

    nuvelo::B2ApplicationKey listed;
    // A listed key supplies the expiry: its millisecond timestamp comes back as the same UTC time.
    listed.expirationTimestamp = utc("2027-01-01T00:00:00Z").toMSecsSinceEpoch();
    const KeySummary known = KeySummary::fromAuthorization(authorization, false, listed, {});
    EXPECT_TRUE(known.expiryKnown);
    EXPECT_EQ(known.expires, utc("2027-01-01T00:00:00Z"));
    // With the boolean argument true, expiry counts as known even without a listed key or a
    // lookup.
    EXPECT_TRUE(KeySummary::fromAuthorization(authorization, true, std::nullopt, {}).expiryKnown);
}

TEST_F(KeySummaryTest, AFreshSummaryIsCompletedFromTheCachedOne)
{
    // fresh knows there are three buckets but names only two, so its reach text falls back to the
    // count.
    KeySummary fresh;
    fresh.bucketCount = 3;
    fresh.bucketNames = {QStringLiteral("a"), QStringLiteral("b")};
    KeySummary cached = fresh;
    cached.bucketNames = {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
    // cached has the same count as fresh, all three names and a known expiry.
    cached.expiryKnown = true;

    EXPECT_EQ(KeySummary::reachText(fresh), QStringLiteral("3 buckets"));
    // Because cached's bucketCount equals fresh's, merging takes its names and its expiryKnown;
    // reach then lists "a, b, and c", and with expiryKnown true and no expires set, expiry reads
    // "Never".
    const KeySummary merged = fresh.merging(cached);
    EXPECT_EQ(merged.bucketNames, cached.bucketNames);
    EXPECT_EQ(KeySummary::reachText(merged), QStringLiteral("a, b, and c"));
    EXPECT_TRUE(merged.expiryKnown);
    EXPECT_EQ(KeySummary::expiryText(merged, utc("2026-12-14T12:00:00Z")), QStringLiteral("Never"));

    KeySummary otherCount = cached;
    // When the cached count differs (4 against 3), merging keeps fresh's two names.
    otherCount.bucketCount = 4;
    EXPECT_EQ(fresh.merging(otherCount).bucketNames, fresh.bucketNames);
    // Merging with no cached summary returns fresh unchanged.
    EXPECT_EQ(fresh.merging(std::nullopt), fresh);
}

TEST_F(KeySummaryTest, PermissionTexts)
{
    // all() plus a capability this code does not recognise still maps to "Everything", so extra
    // capabilities do not lower the preset.
    CapabilitySet allAndMore = B2Capability::all();
    allAndMore.insert(B2Capability("someFutureCapability"));
    const CapabilitySet readOnly{B2Capability::listBuckets, B2Capability::listFiles, B2Capability::readFiles,
                                 B2Capability::shareFiles};
    CapabilitySet keysOnly = readOnly;
    keysOnly.insert(B2Capability::writeKeys);
    CapabilitySet both = keysOnly;
    both.insert(B2Capability::deleteBuckets);

    // Each case pairs a capability set with its expected preset label and permissions sentence;
    // where keys or buckets cannot be managed, the sentence ends with a "Cannot ..." clause naming
    // them.
    const struct {
        CapabilitySet set;
        const char* preset;
        const char* permits;
    } cases[] = {
        {allAndMore, "Everything", "Everything, including managing keys"},
        {readOnly, "Read only", "Browse and download. Cannot upload, delete or change anything"},
        {capabilities(KeyPreset::readWrite), "Read and write", "Read and write files. Cannot manage keys or buckets"},
        {keysOnly, "Read, share, manage keys", "Read, share, manage keys. Cannot manage buckets"},
        {both, "Read, share, manage keys, manage buckets", "Read, share, manage keys, manage buckets"},
        {{B2Capability::writeBuckets}, "Manage buckets", "Manage buckets. Cannot manage keys"},
        {{}, "No file access", "No file access. Cannot manage keys or buckets"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KeySummary::presetLabel(c.set), QString::fromUtf8(c.preset));
        EXPECT_EQ(KeySummary::permitsText(c.set), QString::fromUtf8(c.permits));
    }
}

TEST_F(KeySummaryTest, ReachTexts)
{
    // Builds a summary from a bucket count, known names and an optional prefix that defaults to
    // none.
    const auto summary = [](int count, QStringList bucketNames, std::optional<QString> prefix = std::nullopt) {
        KeySummary s;
        s.bucketCount = count;
        s.bucketNames = std::move(bucketNames);
        s.namePrefix = std::move(prefix);
        return s;
    };
    // A count of 0 means all buckets even with an empty prefix; the short text names a bucket only
    // for a single known name; the long text spells names out only when they cover the whole count
    // (two names for three buckets gives "3 buckets") and number fewer than four, and quotes a
    // prefix in curly quotes.
    const struct {
        KeySummary summary;
        const char* shortText;
        const char* text;
    } cases[] = {
        {summary(0, {}), "All buckets", "All buckets"},
        {summary(0, {}, QString()), "All buckets", "All buckets"},
        {summary(1, {}), "1 bucket", "1 bucket"},
        {summary(1, {QStringLiteral("photos")}, QStringLiteral("2024/")), "photos",
         "photos only, names starting with \u201C2024/\u201D"},
        {summary(2, {QStringLiteral("a"), QStringLiteral("b")}), "2 buckets", "a and b"},
        {summary(3, {QStringLiteral("a"), QStringLiteral("b")}), "3 buckets", "3 buckets"},
        {summary(4, {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d")}), "4 buckets",
         "4 buckets"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KeySummary::reachShort(c.summary), QString::fromUtf8(c.shortText));
        EXPECT_EQ(KeySummary::reachText(c.summary), QString::fromUtf8(c.text));
    }
}

TEST_F(KeySummaryTest, ExpiryFlagsCountWholeDaysFromNow)
{
    // Now is fixed at noon UTC, so each case's expiry lands at a known offset.
    const QDateTime now = utc("2026-12-14T12:00:00Z");
    const auto expiring = [&](qint64 secondsFromNow) {
        KeySummary s;
        s.expiryKnown = true;
        s.expires = now.addSecs(secondsFromNow);
        return s;
    };
    // Days count as whole 24-hour periods, not calendar days: 36 hours after noon on December 14
    // is midnight starting December 16, yet the flag says "tomorrow". The flag stops after 30 days
    // (31 gives none), and an expiry at or before now (0 or -1 seconds) reads "Expired".
    const struct {
        qint64 seconds;
        std::optional<QString> flag;
        QString text;
    } cases[] = {
        {90 * 60, QStringLiteral("Expires today"), QStringLiteral("December 14, 2026. Expires today")},
        {36 * 3600, QStringLiteral("Expires tomorrow"), QStringLiteral("December 16, 2026. Expires tomorrow")},
        {30 * 86400 + 3600, QStringLiteral("Expires in 30 days"), QStringLiteral("January 13, 2027. Expires in 30 days")},
        {31 * 86400, std::nullopt, QStringLiteral("January 14, 2027")},
        {-1, QStringLiteral("Expired"), QStringLiteral("Expired December 14, 2026")},
        {0, QStringLiteral("Expired"), QStringLiteral("Expired December 14, 2026")},
    };
    for (const auto& c : cases) {
        const KeySummary s = expiring(c.seconds);
        // The seconds offset is streamed into the failure message to show which case failed.
        EXPECT_EQ(KeySummary::expiryFlag(s, now), c.flag) << c.seconds;
        EXPECT_EQ(KeySummary::expiryText(s, now), c.text) << c.seconds;
    }
}

TEST(RegionNames, FriendlyFormsOfRegionCodes)
{
    // As these cases show, a code gets a friendly form and a tag only when it has a two-letter
    // area, an optional middle word and a number; "us-west-x4", "usa-west-004" and "west" come
    // back unchanged with no tag, and their display form omits the bracketed code.
    const struct {
        const char* code;
        const char* friendly;
        std::optional<QString> tag;
        const char* display;
    } cases[] = {
        {"us-west-004", "US West", QStringLiteral("US"), "US West (us-west-004)"},
        {"eu-central-003", "EU Central", QStringLiteral("EU"), "EU Central (eu-central-003)"},
        {"ca-east-006", "CA East", QStringLiteral("CA"), "CA East (ca-east-006)"},
        {"us-004", "US", QStringLiteral("US"), "US (us-004)"},
        {"us-west-x4", "us-west-x4", std::nullopt, "us-west-x4"},
        {"usa-west-004", "usa-west-004", std::nullopt, "usa-west-004"},
        {"west", "west", std::nullopt, "west"},
    };
    for (const auto& c : cases) {
        const QString code = QString::fromLatin1(c.code);
        EXPECT_EQ(friendlyRegionName(code), QString::fromLatin1(c.friendly)) << c.code;
        EXPECT_EQ(regionTag(code), c.tag) << c.code;
        EXPECT_EQ(regionDisplayName(code), QString::fromLatin1(c.display)) << c.code;
    }
}

TEST(AccountTitle, TheRegionIsAddedUnlessTheNameHoldsIt)
{
    // With no region the name stands alone; otherwise the friendly region follows a middle dot,
    // unless the name already contains the region code, as in the third call.
    EXPECT_EQ(accountTitle(QStringLiteral("Studio"), std::nullopt), QStringLiteral("Studio"));
    EXPECT_EQ(accountTitle(QStringLiteral("Studio"), QStringLiteral("us-west-004")),
              QStringLiteral("Studio \u00B7 US West"));
    EXPECT_EQ(accountTitle(QStringLiteral("us-west-004 (1a2b)"), QStringLiteral("us-west-004")),
              QStringLiteral("us-west-004 (1a2b)"));
}

TEST(RowsBelowEdge, RowsEndingAtTheEdgeDoNotCount)
{
    // An empty list counts zero; the value 100, which ends exactly at the edge, is not counted,
    // and the whole list yields 2.
    EXPECT_EQ(rowsBelowEdge({}, 100), 0);
    EXPECT_EQ(rowsBelowEdge({50, 100, 101, 101.5, 300}, 100), 2);
}

TEST(KeySummaryCache, RoundTripAndAllOrNothing)
{
    // A temporary directory keeps the settings file apart from the real one and deletes it when
    // the test ends.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    Settings settings(dir.filePath(QStringLiteral("settings.ini")));
    // A settings file with no cache loads as an empty map.
    EXPECT_TRUE(loadKeySummaries(settings).isEmpty());

    KeySummary full = KeySummary::master(QStringLiteral("us-west-004"));
    KeySummary limited;
    limited.capabilities = {QStringLiteral("listFiles")};
    limited.bucketNames = {QStringLiteral("photos")};
    limited.bucketCount = 1;
    limited.namePrefix = QStringLiteral("2024/");
    // 1,800,000,000,250 ms since 1970 is 1,800,000,000.25 s; subtracting the 978,307,200 s between
    // 1970 and 2001 gives the 821692800.25 checked below, so milliseconds survive as a fraction.
    limited.expires = QDateTime::fromMSecsSinceEpoch(1'800'000'000'250, Qt::UTC);
    limited.expiryKnown = true;
    const QMap<QString, KeySummary> summaries{{QStringLiteral("k1"), full}, {QStringLiteral("k2"), limited}};

    saveKeySummaries(settings, summaries);
    // Loading what was saved gives back an equal map, so every field, including the millisecond
    // expiry, round-trips.
    EXPECT_EQ(loadKeySummaries(settings), summaries);
    // Dates count from 2001-01-01 00:00:00 UTC, as in the other platform's cache.
    EXPECT_TRUE(settings.value(keySummariesSetting).toByteArray().contains("\"expires\":821692800.25"));

    // Writes raw JSON in which only k1 has expiryKnown; loading must then reject the whole cache
    // rather than keep k1 alone.
    settings.setValue(keySummariesSetting,
                      QByteArray(R"({"k1":{"capabilities":[],"bucketNames":[],"bucketCount":0,"expiryKnown":true},)"
                                 R"("k2":{"capabilities":[],"bucketNames":[],"bucketCount":0}})"));
    EXPECT_TRUE(loadKeySummaries(settings).isEmpty()) << "one entry without expiryKnown discards the cache";
}

} // namespace
