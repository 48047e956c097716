/*
 * Tests for how search conditions match file versions, which conditions take part in a query, the
 * default comparison for each field, how listed versions are labelled and kept, and the texts
 * shown for hits and progress. Small helpers build `B2FileVersion` and `SearchCriterion` values
 * with only the fields a case cares about. Most tests are tables of cases run through one loop
 * with `EXPECT_EQ`, and each failure message names the case. The labeller test feeds two pages
 * through one `SearchRowLabeller`, so the expected labels depend on feed order.
 */
#include "SearchQuery.h"

#include <QTimeZone>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using nuvelo::B2FileVersion;

// Builds a version whose `fileID` is "id-" plus the name, so hit ids can be predicted (for "x" the
// id is "B1/id-x"). `action` defaults to "upload"; the labeller test passes "hide", "start" and
// "folder" to get the other kinds of row.
B2FileVersion version(const std::string& name, std::int64_t length = 0, std::optional<std::string> type = {},
                      std::string action = "upload")
{
    B2FileVersion v;
    v.fileName = name;
    v.fileID = "id-" + name;
    v.contentLength = length;
    v.contentType = std::move(type);
    v.action = nuvelo::B2FileAction{std::move(action)};
    return v;
}

// Always named "secret.bin". A `std::nullopt` mode gives a version that has an encryption member
// but no mode, which the encryption cases must treat as no encryption.
B2FileVersion encrypted(std::optional<std::string> mode)
{
    B2FileVersion v = version("secret.bin");
    v.serverSideEncryption = nuvelo::B2ServerSideEncryption{std::move(mode), std::nullopt};
    return v;
}

// Only `field`, `comparison` and `text` are set. Size, unit, date and encryption keep the defaults
// checked in ComparisonsFollowTheirField, which are 100, mb and yourOwnKey.
SearchCriterion condition(SearchField field, SearchComparison comparison, const QString& text = {})
{
    SearchCriterion c;
    c.field = field;
    c.comparison = comparison;
    c.text = text;
    return c;
}

SearchCriterion sizeCondition(SearchComparison comparison, double size, SearchSizeUnit unit)
{
    SearchCriterion c = condition(SearchField::size, comparison);
    c.size = size;
    c.unit = unit;
    return c;
}

SearchCriterion encryptionCondition(SearchComparison comparison, SearchEncryption encryption)
{
    SearchCriterion c = condition(SearchField::encryption, comparison);
    c.encryption = encryption;
    return c;
}

// `what` is streamed into the failure message, so a failing row can be found by its description.
struct MatchCase {
    const char* what;
    SearchCriterion criterion;
    B2FileVersion version;
    bool expected;
};

using C = SearchComparison;
using F = SearchField;

} // namespace

TEST(SearchQuery, EachConditionTestsItsFieldAsTheUserMeansIt)
{
    // The cut is 1,700,000,000,000 ms in UTC and is shared by `before` and `after`. The first
    // version was uploaded after the cut but carries a source-modified time before it, as a
    // millisecond string in `fileInfo`. That version counts as before and not after, so the source
    // time takes precedence over the upload time. The other two versions are uploaded one
    // millisecond before the cut and exactly at it, which checks that both date comparisons are
    // strict.
    const QDateTime cut = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, QTimeZone::utc());
    SearchCriterion before = condition(F::modified, C::isBefore);
    before.date = cut;
    SearchCriterion after = condition(F::modified, C::isAfter);
    after.date = cut;
    B2FileVersion uploadedLateMadeEarly = version("a.txt");
    uploadedLateMadeEarly.uploadTimestamp = 1'800'000'000'000;
    uploadedLateMadeEarly.fileInfo[nuvelo::sourceModifiedInfoKey] = "1600000000000";
    B2FileVersion uploadedEarly = version("b.txt");
    uploadedEarly.uploadTimestamp = 1'699'999'999'999;
    B2FileVersion uploadedExactly = version("c.txt");
    uploadedExactly.uploadTimestamp = 1'700'000'000'000;

    // Size thresholds use decimal units: 1.5 kb is 1,500 bytes, so 1,501 matches "greater" and
    // 1,500 does not. A threshold of 0.0001 kb is 0.1 bytes, which is cut to 0, so a 1-byte file
    // is greater. 1e7 tb is 1e19 bytes, past the int64 range, and infinite or NaN thresholds also
    // match no file, even for "less than".
    const std::vector<MatchCase> cases = {
        // Names and wildcards
        {"wildcard ignores case", condition(F::name, C::contains, "*.PDF"), version("docs/2023/Report.pdf"), true},
        {"wildcard on a top-level name", condition(F::name, C::contains, "*.PDF"), version("x.pdf"), true},
        {"wildcard is anchored at the end", condition(F::name, C::contains, "*.PDF"), version("x.pdf.bak"), false},
        {"negated wildcard", condition(F::name, C::doesNotContain, "*.pdf"), version("x.pdf.bak"), true},
        {"negated wildcard of a match", condition(F::name, C::doesNotContain, "*.pdf"), version("x.pdf"), false},
        {"? through the last piece", condition(F::name, C::contains, "report?.txt"), version("2024/report1.txt"), true},
        {"? is one character", condition(F::name, C::contains, "report?.txt"), version("2024/report12.txt"), false},
        {"prefix pattern on the last piece", condition(F::name, C::contains, "report*"),
         version("2024/report-q1.pdf"), true},
        {"folder pattern on the whole name", condition(F::name, C::contains, "photos/*"), version("photos/a/b.jpg"),
         true},
        {"pattern trimmed", condition(F::name, C::contains, " \t*.jpg "), version("a.JPG"), true},
        {"begins with takes * literally", condition(F::name, C::beginsWith, "a*"), version("a*b"), true},
        {"begins with takes * literally (no match)", condition(F::name, C::beginsWith, "a*"), version("abc"), false},
        {"contains finds a folder name", condition(F::name, C::contains, "report"), version("reports/2020/a.txt"),
         true},
        {"is ignores case", condition(F::name, C::matches, "Photos/A.jpg"), version("photos/a.JPG"), true},
        {"is is the whole name", condition(F::name, C::matches, "Photos/A.jpg"), version("old/photos/a.jpg"), false},
        {"ends with", condition(F::name, C::endsWith, "TXT"), version("a/b.txt"), true},
        {"trimming keeps line breaks", condition(F::name, C::contains, "a\n"), version("a.txt"), false},
        // Extensions
        {"extension with dot and case", condition(F::fileExtension, C::matches, ".JPG"), version("a.jpg"), true},
        {"extension mixed case", condition(F::fileExtension, C::matches, "jpg"), version("b.Jpg"), true},
        {"extension is the last one", condition(F::fileExtension, C::matches, "jpg"), version("a.jpg.zip"), false},
        {"extension is not, without one", condition(F::fileExtension, C::doesNotMatch, "jpg"), version("README"),
         true},
        {"extension of the last component", condition(F::fileExtension, C::matches, "d"), version("a.d/file"), false},
        {"a leading dot is no extension", condition(F::fileExtension, C::matches, "profile"), version("x/.profile"),
         false},
        {"many leading dots", condition(F::fileExtension, C::matches, "..jpg"), version("a.jpg"), true},
        {"only dots match everything", condition(F::fileExtension, C::doesNotMatch, "..."), version("a.jpg"), true},
        // Sizes
        {"1.5 kb is 1,500 bytes: above", sizeCondition(C::isGreaterThan, 1.5, SearchSizeUnit::kb),
         version("a", 1501), true},
        {"exactly the threshold is not greater", sizeCondition(C::isGreaterThan, 1.5, SearchSizeUnit::kb),
         version("a", 1500), false},
        {"exactly the threshold is not less", sizeCondition(C::isLessThan, 1, SearchSizeUnit::kb),
         version("a", 1000), false},
        {"a kb is 1,000 bytes", sizeCondition(C::isLessThan, 1, SearchSizeUnit::kb), version("a", 999), true},
        {"decimal megabytes", sizeCondition(C::isGreaterThan, 1, SearchSizeUnit::mb), version("a", 1'000'001), true},
        {"cut toward zero", sizeCondition(C::isGreaterThan, 0.0001, SearchSizeUnit::kb), version("a", 1), true},
        {"too large a threshold matches nothing", sizeCondition(C::isLessThan, 1e7, SearchSizeUnit::tb),
         version("a", 1), false},
        {"infinite threshold matches nothing",
         sizeCondition(C::isLessThan, std::numeric_limits<double>::infinity(), SearchSizeUnit::kb), version("a", 1),
         false},
        {"NaN threshold matches nothing",
         sizeCondition(C::isGreaterThan, std::numeric_limits<double>::quiet_NaN(), SearchSizeUnit::kb),
         version("a", 1), false},
        // Dates
        {"source time wins over a later upload", before, uploadedLateMadeEarly, true},
        {"upload time when no source time", before, uploadedEarly, true},
        {"the same instant is not before", before, uploadedExactly, false},
        {"the same instant is not after", after, uploadedExactly, false},
        {"after", after, uploadedLateMadeEarly, false},
        // Kinds
        {"kind wildcard characters are literal", condition(F::kind, C::contains, "image/*"),
         version("a", 0, "image/png"), false},
        {"kind contains", condition(F::kind, C::contains, "image"), version("a", 0, "image/png"), true},
        {"no type: contains never", condition(F::kind, C::contains, "image"), version("a"), false},
        {"no type: does not contain always", condition(F::kind, C::doesNotContain, "image"), version("a"), true},
        {"kind is", condition(F::kind, C::matches, "IMAGE/PNG"), version("a", 0, "image/png"), true},
        // Encryption
        {"SSE-B2 is server managed", encryptionCondition(C::matches, SearchEncryption::serverManaged),
         encrypted("SSE-B2"), true},
        {"SSE-C is your own key", encryptionCondition(C::matches, SearchEncryption::yourOwnKey), encrypted("SSE-C"),
         true},
        {"SSE-C is not server managed", encryptionCondition(C::matches, SearchEncryption::serverManaged),
         encrypted("SSE-C"), false},
        {"a mode-less member is none", encryptionCondition(C::matches, SearchEncryption::none),
         encrypted(std::nullopt), true},
        {"SSE-B2 is not none", encryptionCondition(C::doesNotMatch, SearchEncryption::none), encrypted("SSE-B2"),
         true},
        {"no member means unencrypted: is none", encryptionCondition(C::matches, SearchEncryption::none),
         version("plain"), true},
        {"no member means unencrypted: not none", encryptionCondition(C::doesNotMatch, SearchEncryption::none),
         version("plain"), false},
        {"no member is not your own key", encryptionCondition(C::matches, SearchEncryption::yourOwnKey),
         version("plain"), false},
    };
    // The loop calls only `SearchCriterion::matches` on each row; no query is involved here.
    for (const auto& c : cases)
        EXPECT_EQ(c.criterion.matches(c.version), c.expected) << c.what;
}

// Text conditions made only of whitespace and the wildcards `*` and `?` are left out, because they
// would test nothing. "*a" stays because it contains a literal. Size, date and encryption
// conditions always take part, even with default values.
TEST(SearchQuery, OnlyConditionsWithSomethingToTestTakePart)
{
    struct Case {
        SearchCriterion criterion;
        bool effective;
    };
    const std::vector<Case> cases = {
        {condition(F::name, C::contains, ""), false},
        {condition(F::name, C::contains, "*"), false},
        {condition(F::name, C::contains, " ?* \t"), false},
        {condition(F::name, C::contains, "*a"), true},
        {condition(F::fileExtension, C::matches, "??"), false},
        {condition(F::kind, C::contains, " "), false},
        {condition(F::size, C::isGreaterThan), true},
        {condition(F::modified, C::isBefore), true},
        {condition(F::encryption, C::matches), true},
    };
    // Each criterion is placed alone in a fresh query, so `effectiveCriteria` must return exactly
    // one element or none.
    for (const auto& c : cases) {
        SearchQuery q;
        q.criteria = {c.criterion};
        EXPECT_EQ(q.effectiveCriteria().size(), c.effective ? 1u : 0u) << c.criterion.text.toStdString();
    }

    // Every effective condition must hold; ignored ones do not count.
    SearchQuery q;
    // The lone "*" is ignored, and the other two conditions must both hold. "report.pdf" at 2,000
    // bytes passes. At 10 bytes it fails the size condition. "notes.pdf" fails the name condition.
    q.criteria = {condition(F::name, C::contains, "*"), condition(F::name, C::contains, "report"),
                  sizeCondition(C::isGreaterThan, 1, SearchSizeUnit::kb)};
    EXPECT_TRUE(q.matches(version("report.pdf", 2000)));
    EXPECT_FALSE(q.matches(version("report.pdf", 10)));
    EXPECT_FALSE(q.matches(version("notes.pdf", 2000)));
}

// A default-constructed criterion is a name condition that uses "contains".
TEST(SearchQuery, ComparisonsFollowTheirField)
{
    SearchCriterion c;
    EXPECT_EQ(c.field, F::name);
    EXPECT_EQ(c.comparison, C::contains);
    EXPECT_EQ(c.size, 100);
    EXPECT_EQ(c.unit, SearchSizeUnit::mb);
    EXPECT_EQ(c.encryption, SearchEncryption::yourOwnKey);

    const std::vector<std::pair<SearchField, SearchComparison>> defaults = {
        {F::fileExtension, C::matches}, {F::size, C::isGreaterThan}, {F::modified, C::isBefore},
        {F::kind, C::contains},         {F::encryption, C::matches}, {F::name, C::contains}};
    // `c` is reused across iterations, and each pass sets `endsWith` before normalizing. Only name
    // and kind accept `endsWith`; every other field falls back to its default comparison from the
    // list, for example size becomes `isGreaterThan`.
    for (const auto& [field, comparison] : defaults) {
        c.field = field;
        c.comparison = C::endsWith;
        c.normalizeComparison();
        // The list ends with name, so the last pass checks that a permitted comparison is left
        // unchanged.
        const bool allowed = field == F::name || field == F::kind;
        EXPECT_EQ(c.comparison, allowed ? C::endsWith : comparison) << rawValue(field).toStdString();
    }
    // A file extension offers only the two equality comparisons, labelled "is" and "is not"
    // instead of "matches".
    const auto& ext = comparisonsFor(F::fileExtension);
    EXPECT_EQ(ext, (std::vector<SearchComparison>{C::matches, C::doesNotMatch}));
    EXPECT_EQ(comparisonLabel(C::matches), "is");
    EXPECT_EQ(comparisonLabel(C::doesNotMatch), "is not");
    EXPECT_EQ(comparisonLabel(C::doesNotContain), "does not contain");
    EXPECT_EQ(searchFieldFromRawValue(QStringLiteral("fileExtension")), F::fileExtension);
    // Raw field values are case-sensitive, so "Name" is rejected and gives `std::nullopt`.
    EXPECT_EQ(searchFieldFromRawValue(QStringLiteral("Name")), std::nullopt);
    EXPECT_EQ(searchVersionsFromRawValue(QStringLiteral("hiddenFiles")), SearchVersions::hiddenFiles);
    EXPECT_EQ(rawValue(SearchSizeUnit::tb), "tb");
    // The multiplier is decimal: a gb is 10^9 bytes, not 2^30.
    EXPECT_EQ(unitMultiplier(SearchSizeUnit::gb), 1'000'000'000);
}

TEST(SearchQuery, LabelsAcrossPagesAndKeepsRowsByTheVersionsOption)
{
    using K = SearchRowKind;
    // One listing, cut into two pages in the middle of a history; the labeller carries over.
    const std::vector<B2FileVersion> page1 = {version("a", 1, {}, "hide"), version("a", 2), version("a", 3),
                                              version("b", 4)};
    // The listing is sorted by name with the newest version first, and b's history is split across
    // the page boundary. The "start" and "folder" entries are not finished uploads.
    const std::vector<B2FileVersion> page2 = {version("b", 5, {}, "hide"), version("b", 6),
                                              version("c", 0, {}, "start"), version("c", 7),
                                              version("d/", 0, {}, "folder"), version("e", 8, {}, "hide")};
    // One labeller serves both pages, because it carries state from one version to the next. In
    // "a", a leading hide marker makes the next upload hiddenCurrent and the one after it
    // olderVersion. In "b", the first upload is current, and the hide marker that follows does not
    // hide it.
    SearchRowLabeller labeller;
    std::vector<std::optional<K>> labels;
    // Pages are fed in listing order; feeding them in another order would change the labels.
    for (const auto* page : {&page1, &page2}) {
        for (const auto& v : *page)
            labels.push_back(labeller.label(v));
    }
    const std::vector<std::optional<K>> expected = {
        K::hideMarker, K::hiddenCurrent, K::olderVersion,             // hide marker, newer, older
        K::current,    K::hideMarker,    K::olderVersion,             // newer, hide marker, older
        std::nullopt,  K::current,       std::nullopt, K::hideMarker, // an unfinished upload never is current
    };
    EXPECT_EQ(labels, expected);

    struct Keep {
        SearchVersions versions;
        std::vector<K> kept;
    };
    // Hide markers are kept by no option. "All versions" keeps every other kind, while "current
    // files" and "hidden files" each keep a single kind.
    const std::vector<Keep> keeps = {{SearchVersions::currentFiles, {K::current}},
                                     {SearchVersions::allVersions, {K::current, K::hiddenCurrent, K::olderVersion}},
                                     {SearchVersions::hiddenFiles, {K::hiddenCurrent}}};
    // Every pair of option and kind is checked, so a kind that is kept by mistake fails as surely
    // as one that is dropped.
    for (const auto& keep : keeps) {
        for (K kind : {K::current, K::hiddenCurrent, K::olderVersion, K::hideMarker}) {
            const bool kept = std::find(keep.kept.begin(), keep.kept.end(), kind) != keep.kept.end();
            EXPECT_EQ(versionsKeep(keep.versions, kind), kept) << rawValue(keep.versions).toStdString();
        }
    }
}

TEST(SearchQuery, HitTexts)
{
    struct Case {
        const char* name;
        const char* folder;
        const char* displayName;
    };
    // The folder is the name up to its last separator, and the display name is the part after it.
    // Repeated slashes collapse, so "a//c.txt" is in "a/". A trailing slash marks a folder entry,
    // so "a/b/" shows as "b" in "a/", and "/" alone gives two empty strings.
    const std::vector<Case> cases = {{"a/b/c.txt", "a/b/", "c.txt"},
                                     {"a//c.txt", "a/", "c.txt"},
                                     {"top.txt", "", "top.txt"},
                                     {"a/b/", "a/", "b"},
                                     {"/", "", ""}};
    for (const auto& c : cases) {
        // The first string becomes the prefix of `id()`, joined to the file id by a slash.
        SearchHit hit{QStringLiteral("B1"), QStringLiteral("photos"), version(c.name), SearchRowKind::current};
        EXPECT_EQ(hit.folder(), QString::fromUtf8(c.folder)) << c.name;
        EXPECT_EQ(hit.displayName(), QString::fromUtf8(c.displayName)) << c.name;
    }
    SearchHit withID{QStringLiteral("B1"), QStringLiteral("photos"), version("x"), SearchRowKind::current};
    EXPECT_EQ(withID.id(), "B1/id-x");
    // Without a file id, `id()` falls back to "folder:" followed by the file name.
    withID.version.fileID.reset();
    EXPECT_EQ(withID.id(), "B1/folder:x");
}

TEST(SearchQuery, StatusTexts)
{
    // Builds a progress value with a phase that carries no message, plus the bucket and file
    // counters; the acting fields keep their defaults.
    auto progress = [](SearchPhase::Kind kind, std::int64_t done, std::int64_t total, std::int64_t matched,
                       std::int64_t examined, std::int64_t listed) {
        SearchProgress p;
        p.phase = {kind, {}};
        p.bucketsDone = done;
        p.bucketsTotal = total;
        p.matched = matched;
        p.examined = examined;
        p.listed = listed;
        return p;
    };
    using P = SearchPhase::Kind;
    // The acting case is built on a running phase, yet its expected text mentions no buckets, so
    // an active action takes precedence over the search counts.
    SearchProgress acting = progress(P::running, 0, 1, 0, 0, 0);
    acting.isActing = true;
    acting.actionDone = 3;
    acting.actionTotal = 3;
    acting.actionName = QStringLiteral("photos/a.jpg");
    // With the name removed, the text stops after the counts. An `actionDone` of 1 shows as "2 of
    // 3", while 3 of 3 stays at 3.
    SearchProgress actingNoName = acting;
    actingNoName.actionDone = 1;
    actingNoName.actionName.reset();

    // Singular and plural forms follow the counts, as in "1 bucket" and "1 match". When fewer hits
    // are listed than matched, a finished search adds a note on how many are listed, but a stopped
    // search does not. A failed phase shows only its own message.
    const std::vector<std::pair<SearchProgress, QString>> cases = {
        {progress(P::idle, 0, 0, 0, 0, 0),
         "Type a name, or add a condition, then press Search. In a name, * matches anything and ? one character."},
        {progress(P::running, 0, 1, 0, 0, 0), "Searched 0 of 1 bucket. 0 matches in 0 files examined."},
        {progress(P::running, 2, 5, 3, 12, 3), "Searched 2 of 5 buckets. 3 matches in 12 files examined."},
        {progress(P::finished, 1, 1, 1, 1, 1), "1 match in 1 file examined."},
        {progress(P::finished, 1, 1, 6000, 12000, 5000),
         "6000 matches in 12000 files examined. The first 5000 are listed; narrow the search to see the rest."},
        {progress(P::stopped, 1, 3, 6000, 7000, 5000), "Stopped after 1 of 3 buckets. 6000 matches in 7000 files "
                                                       "examined."},
        {SearchProgress{SearchPhase::failed(QStringLiteral("Broken")), 0, 0, 0, 0, 0, false, 0, 0, std::nullopt},
         "Broken"},
        {acting, "Working on 3 of 3: photos/a.jpg"},
        {actingNoName, "Working on 2 of 3"},
    };
    // Every case is checked only through `statusText`, so the table covers the phase, count and
    // acting rules in one place.
    for (const auto& [p, text] : cases)
        EXPECT_EQ(p.statusText(), text);
}
