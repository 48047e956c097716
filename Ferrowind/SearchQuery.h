#pragma once

// The vocabulary of a search: conditions, the query, how each listed version is tested and labelled, the result
// row and the status line. Plain values, nothing persisted.

#include "StorageAudit.h"

#include "Nuvelo/files/B2FileVersion.h"

#include <QDateTime>
#include <QString>
#include <QUuid>

#include <optional>
#include <vector>

enum class SearchField { name, fileExtension, size, modified, kind, encryption };
enum class SearchComparison {
    contains,
    doesNotContain,
    beginsWith,
    endsWith,
    matches,
    doesNotMatch,
    isGreaterThan,
    isLessThan,
    isBefore,
    isAfter
};
enum class SearchSizeUnit { kb, mb, gb, tb };
enum class SearchEncryption { serverManaged, yourOwnKey, none };
enum class SearchVersions { currentFiles, allVersions, hiddenFiles };
// Ordered as the results sort them.
enum class SearchRowKind { current, hiddenCurrent, olderVersion, hideMarker };

// Raw values are the case names; any other text gives nothing. The lists are in the order the form offers them.
const std::vector<SearchField>& allSearchFields();
QString rawValue(SearchField value);
std::optional<SearchField> searchFieldFromRawValue(const QString& raw);
const std::vector<SearchComparison>& allSearchComparisons();
QString rawValue(SearchComparison value);
std::optional<SearchComparison> searchComparisonFromRawValue(const QString& raw);
const std::vector<SearchSizeUnit>& allSearchSizeUnits();
QString rawValue(SearchSizeUnit value);
std::optional<SearchSizeUnit> searchSizeUnitFromRawValue(const QString& raw);
const std::vector<SearchEncryption>& allSearchEncryptions();
QString rawValue(SearchEncryption value);
std::optional<SearchEncryption> searchEncryptionFromRawValue(const QString& raw);
const std::vector<SearchVersions>& allSearchVersions();
QString rawValue(SearchVersions value);
std::optional<SearchVersions> searchVersionsFromRawValue(const QString& raw);

QString comparisonLabel(SearchComparison comparison);
// The comparisons a field allows, its default first.
const std::vector<SearchComparison>& comparisonsFor(SearchField field);
// Decimal: powers of 1,000.
std::int64_t unitMultiplier(SearchSizeUnit unit);

// Removes spaces and tabs from both ends, never line breaks.
QString trimmedSpaces(const QString& text);
// The anchored, case-insensitive glob test: * is any run of characters, ? one character. Tried on the whole name,
// then on its last non-empty "/" piece. Linear in practice, never backtracks exponentially.
bool wildcardMatches(const QString& pattern, const QString& fileName);
bool textMatches(const QString& value, SearchComparison comparison, const QString& text);
// Trimmed, then every leading "." removed.
QString normalizedExtension(const QString& text);
// What follows the last "." of the last path component, unless that dot begins it.
QString fileExtension(const QString& fileName);

struct SearchCriterion {
    QUuid id = QUuid::createUuid();
    SearchField field = SearchField::name;
    SearchComparison comparison = SearchComparison::contains;
    QString text;
    double size = 100;
    SearchSizeUnit unit = SearchSizeUnit::mb;
    QDateTime date = QDateTime::currentDateTime();
    SearchEncryption encryption = SearchEncryption::yourOwnKey;

    // Puts the comparison back to the field's default when the field does not allow it.
    void normalizeComparison();
    // Whether the condition takes part in a search at all.
    bool isEffective() const;
    bool matches(const nuvelo::B2FileVersion& version) const;

    friend bool operator==(const SearchCriterion&, const SearchCriterion&) = default;
};

struct SearchQuery {
    std::vector<SearchCriterion> criteria{SearchCriterion{}};
    SearchVersions versions = SearchVersions::currentFiles;

    std::vector<SearchCriterion> effectiveCriteria() const;
    // Every effective condition holds (true when there is none).
    bool matches(const nuvelo::B2FileVersion& version) const;

    friend bool operator==(const SearchQuery&, const SearchQuery&) = default;
};

// One bucket (by ID) or every bucket.
struct SearchScope {
    std::optional<QString> bucketID;

    static SearchScope allBuckets() { return {}; }
    static SearchScope bucket(const QString& id) { return {id}; }
    bool isAllBuckets() const { return !bucketID; }

    friend bool operator==(const SearchScope&, const SearchScope&) = default;
};

struct SearchPhase {
    enum class Kind { idle, running, finished, stopped, failed };
    Kind kind = Kind::idle;
    QString message; // for failed only

    static SearchPhase failed(const QString& message) { return {Kind::failed, message}; }
    friend bool operator==(const SearchPhase& a, const SearchPhase& b)
    {
        return a.kind == b.kind && (a.kind != Kind::failed || a.message == b.message);
    }
};

struct SearchHit {
    QString bucketID;
    QString bucketName;
    nuvelo::B2FileVersion version;
    SearchRowKind kind = SearchRowKind::current;

    QString id() const;
    // The folders above the file, ending in "/"; empty at the bucket's top level.
    QString folder() const;
    QString displayName() const;

    friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

// Labels one bucket's listing, walked in order, page after page. Built on the storage audit's history walker, so
// unfinished "start" entries and folder rows are skipped the same way; only the first version a hide marker hides
// is its hidden current version.
class SearchRowLabeller {
public:
    // Nothing for an entry that is not a version (folder row, unfinished upload).
    std::optional<SearchRowKind> label(const nuvelo::B2FileVersion& version);

private:
    VersionHistoryWalker m_walker;
    std::string m_name;
    bool m_taken = false;
};

// Whether the versions option keeps a row of that kind (hide markers never).
bool versionsKeep(SearchVersions versions, SearchRowKind kind);

struct SearchProgress {
    SearchPhase phase;
    std::int64_t bucketsDone = 0;
    std::int64_t bucketsTotal = 0;
    std::int64_t matched = 0;
    std::int64_t examined = 0;
    std::int64_t listed = 0;
    bool isActing = false;
    std::int64_t actionDone = 0;
    std::int64_t actionTotal = 0;
    std::optional<QString> actionName;

    QString statusText() const;
    QString matchSummary() const;
    QString capNote() const;

    friend bool operator==(const SearchProgress&, const SearchProgress&) = default;
};
