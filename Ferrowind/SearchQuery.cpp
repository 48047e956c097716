/*
 * Defines how search conditions are named, offered and tested against B2 file versions. Tables
 * pair each enum value with its raw name; generic helpers turn values into raw text, parse raw
 * text back and list every case in table order. A query matches a version when each effective
 * criterion matches it: text comparisons trim spaces and ignore case, and a name condition holding
 * * or ? under contains or doesNotContain becomes a glob. SearchRowLabeller labels versions in
 * listing order as current, older, hidden or hide marker, and versionsKeep filters those labels by
 * the versions setting. SearchProgress builds the status line from the model's counts.
 */
#include "SearchQuery.h"

#include "Counted.h"

#include <QStringList>

#include <chrono>
#include <cmath>

namespace {

// One enum value and the raw text it is stored and parsed as.
template <class E>
struct Named {
    E value;
    const char* raw;
};

// The order here is the order allSearchFields returns, which addCriterion follows when it picks a
// field for a new condition.
const Named<SearchField> fieldNames[] = {{SearchField::name, "name"},
                                         {SearchField::fileExtension, "fileExtension"},
                                         {SearchField::size, "size"},
                                         {SearchField::modified, "modified"},
                                         {SearchField::kind, "kind"},
                                         {SearchField::encryption, "encryption"}};
const Named<SearchComparison> comparisonNames[] = {
    {SearchComparison::contains, "contains"},         {SearchComparison::doesNotContain, "doesNotContain"},
    {SearchComparison::beginsWith, "beginsWith"},     {SearchComparison::endsWith, "endsWith"},
    {SearchComparison::matches, "matches"},           {SearchComparison::doesNotMatch, "doesNotMatch"},
    {SearchComparison::isGreaterThan, "isGreaterThan"}, {SearchComparison::isLessThan, "isLessThan"},
    {SearchComparison::isBefore, "isBefore"},         {SearchComparison::isAfter, "isAfter"}};
const Named<SearchSizeUnit> unitNames[] = {
    {SearchSizeUnit::kb, "kb"}, {SearchSizeUnit::mb, "mb"}, {SearchSizeUnit::gb, "gb"}, {SearchSizeUnit::tb, "tb"}};
const Named<SearchEncryption> encryptionNames[] = {{SearchEncryption::serverManaged, "serverManaged"},
                                                   {SearchEncryption::yourOwnKey, "yourOwnKey"},
                                                   {SearchEncryption::none, "none"}};
const Named<SearchVersions> versionsNames[] = {{SearchVersions::currentFiles, "currentFiles"},
                                               {SearchVersions::allVersions, "allVersions"},
                                               {SearchVersions::hiddenFiles, "hiddenFiles"}};

// A linear scan; a value missing from the table gives empty text.
template <class E, std::size_t N>
QString rawOf(const Named<E> (&names)[N], E value)
{
    for (const auto& n : names) {
        if (n.value == value)
            return QString::fromLatin1(n.raw);
    }
    return {};
}

// Exact, case-sensitive comparison with the raw names; unknown text gives nullopt.
template <class E, std::size_t N>
std::optional<E> fromRaw(const Named<E> (&names)[N], const QString& raw)
{
    for (const auto& n : names) {
        if (raw == QLatin1String(n.raw))
            return n.value;
    }
    return std::nullopt;
}

template <class E, std::size_t N>
std::vector<E> casesOf(const Named<E> (&names)[N])
{
    std::vector<E> out;
    for (const auto& n : names)
        out.push_back(n.value);
    return out;
}

// Tab or a Unicode space separator; newlines are neither, so trimming keeps them.
bool isSpaceLike(QChar c) { return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space; }

// The last non-empty "/" piece, or empty text.
QString lastPiece(const QString& fileName)
{
    // Example: "a/b/" gives "b"; "" and "/" give empty text.
    const QStringList pieces = fileName.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return pieces.isEmpty() ? QString() : pieces.last();
}

// Glob over case-folded text: on a mismatch after a "*", the star absorbs one more character and the rest is
// tried again, so the cost stays within the product of the lengths.
bool globMatches(const QString& pattern, const QString& name)
{
    // starP and starN record the last star and the name position it was tried from. Example:
    // "*.txt" against "a.txt": the star is recorded, '.' fails against 'a', the star absorbs 'a',
    // then ".txt" matches character by character.
    qsizetype p = 0, n = 0, starP = -1, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == QLatin1Char('*')) {
            starP = p++;
            starN = n;
        } else if (p < pattern.size() && (pattern[p] == QLatin1Char('?') || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (starP >= 0) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    // Trailing stars match an empty rest, so "abc*" matches "abc".
    while (p < pattern.size() && pattern[p] == QLatin1Char('*'))
        ++p;
    return p == pattern.size();
}

bool hasWildcard(const QString& text)
{
    return text.contains(QLatin1Char('*')) || text.contains(QLatin1Char('?'));
}

std::int64_t microsSinceEpoch(nuvelo::B2Instant instant)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(instant.time_since_epoch()).count();
}

} // namespace

const std::vector<SearchField>& allSearchFields()
{
    // Built once on first use from the table and shared by every caller.
    static const auto all = casesOf(fieldNames);
    return all;
}
QString rawValue(SearchField value) { return rawOf(fieldNames, value); }
std::optional<SearchField> searchFieldFromRawValue(const QString& raw) { return fromRaw(fieldNames, raw); }
const std::vector<SearchComparison>& allSearchComparisons()
{
    static const auto all = casesOf(comparisonNames);
    return all;
}
QString rawValue(SearchComparison value) { return rawOf(comparisonNames, value); }
std::optional<SearchComparison> searchComparisonFromRawValue(const QString& raw)
{
    return fromRaw(comparisonNames, raw);
}
const std::vector<SearchSizeUnit>& allSearchSizeUnits()
{
    static const auto all = casesOf(unitNames);
    return all;
}
QString rawValue(SearchSizeUnit value) { return rawOf(unitNames, value); }
std::optional<SearchSizeUnit> searchSizeUnitFromRawValue(const QString& raw) { return fromRaw(unitNames, raw); }
const std::vector<SearchEncryption>& allSearchEncryptions()
{
    static const auto all = casesOf(encryptionNames);
    return all;
}
QString rawValue(SearchEncryption value) { return rawOf(encryptionNames, value); }
std::optional<SearchEncryption> searchEncryptionFromRawValue(const QString& raw)
{
    return fromRaw(encryptionNames, raw);
}
const std::vector<SearchVersions>& allSearchVersions()
{
    static const auto all = casesOf(versionsNames);
    return all;
}
QString rawValue(SearchVersions value) { return rawOf(versionsNames, value); }
std::optional<SearchVersions> searchVersionsFromRawValue(const QString& raw) { return fromRaw(versionsNames, raw); }

QString comparisonLabel(SearchComparison comparison)
{
    switch (comparison) {
    case SearchComparison::contains:
        return QStringLiteral("contains");
    case SearchComparison::doesNotContain:
        return QStringLiteral("does not contain");
    case SearchComparison::beginsWith:
        return QStringLiteral("begins with");
    case SearchComparison::endsWith:
        return QStringLiteral("ends with");
    case SearchComparison::matches:
        // The matches comparison is shown to the user as "is".
        return QStringLiteral("is");
    case SearchComparison::doesNotMatch:
        return QStringLiteral("is not");
    case SearchComparison::isGreaterThan:
        return QStringLiteral("is greater than");
    case SearchComparison::isLessThan:
        return QStringLiteral("is less than");
    case SearchComparison::isBefore:
        return QStringLiteral("is before");
    case SearchComparison::isAfter:
        return QStringLiteral("is after");
    }
    return {};
}

// The first entry of each list is the default that normalizeComparison falls back to.
const std::vector<SearchComparison>& comparisonsFor(SearchField field)
{
    using C = SearchComparison;
    static const std::vector<C> text{C::contains, C::doesNotContain, C::beginsWith, C::endsWith, C::matches};
    static const std::vector<C> isOrNot{C::matches, C::doesNotMatch};
    static const std::vector<C> size{C::isGreaterThan, C::isLessThan};
    static const std::vector<C> date{C::isBefore, C::isAfter};
    switch (field) {
    case SearchField::name:
    case SearchField::kind:
        return text;
    case SearchField::fileExtension:
    case SearchField::encryption:
        return isOrNot;
    case SearchField::size:
        return size;
    case SearchField::modified:
        return date;
    }
    return text;
}

// Decimal units: 1.5 with mb gives a threshold of 1,500,000 bytes.
std::int64_t unitMultiplier(SearchSizeUnit unit)
{
    switch (unit) {
    case SearchSizeUnit::kb:
        return 1'000;
    case SearchSizeUnit::mb:
        return 1'000'000;
    case SearchSizeUnit::gb:
        return 1'000'000'000;
    case SearchSizeUnit::tb:
        return 1'000'000'000'000;
    }
    return 1;
}

QString trimmedSpaces(const QString& text)
{
    qsizetype begin = 0, end = text.size();
    while (begin < end && isSpaceLike(text[begin]))
        ++begin;
    while (end > begin && isSpaceLike(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

bool wildcardMatches(const QString& pattern, const QString& fileName)
{
    // Tried on the whole name, then on its last piece. Example: "a?.jpg" fails against
    // "photos/ab.jpg" at 'p', but matches its last piece "ab.jpg".
    const QString folded = trimmedSpaces(pattern).toCaseFolded();
    if (globMatches(folded, fileName.toCaseFolded()))
        return true;
    const QString last = lastPiece(fileName);
    // The second try is skipped when the last piece is empty or is the whole name, since it would
    // repeat the first.
    return !last.isEmpty() && last != fileName && globMatches(folded, last.toCaseFolded());
}

bool textMatches(const QString& value, SearchComparison comparison, const QString& text)
{
    const QString trimmed = trimmedSpaces(text);
    // Empty text, after trimming, matches every value, including under doesNotContain.
    if (trimmed.isEmpty())
        return true;
    switch (comparison) {
    case SearchComparison::contains:
        return value.contains(trimmed, Qt::CaseInsensitive);
    case SearchComparison::doesNotContain:
        return !value.contains(trimmed, Qt::CaseInsensitive);
    case SearchComparison::beginsWith:
        return value.toLower().startsWith(trimmed.toLower());
    case SearchComparison::endsWith:
        return value.toLower().endsWith(trimmed.toLower());
    case SearchComparison::matches:
        return value.compare(trimmed, Qt::CaseInsensitive) == 0;
    case SearchComparison::doesNotMatch:
        return value.compare(trimmed, Qt::CaseInsensitive) != 0;
    // The size and date comparisons never apply to text.
    default:
        return false;
    }
}

QString normalizedExtension(const QString& text)
{
    QString out = trimmedSpaces(text);
    // Strips every leading dot: "..jpg" gives "jpg".
    while (out.startsWith(QLatin1Char('.')))
        out.remove(0, 1);
    return out;
}

QString fileExtension(const QString& fileName)
{
    const QString last = lastPiece(fileName);
    const qsizetype dot = last.lastIndexOf(QLatin1Char('.'));
    // No dot, or a dot only at the start, gives no extension: ".bashrc" gives "", "a.tar.gz" gives
    // "gz", "a." gives "".
    return dot <= 0 ? QString() : last.mid(dot + 1);
}

void SearchCriterion::normalizeComparison()
{
    const auto& allowed = comparisonsFor(field);
    // A comparison the field allows is kept; any other becomes the field's first.
    if (std::find(allowed.begin(), allowed.end(), comparison) == allowed.end())
        comparison = allowed.front();
}

bool SearchCriterion::isEffective() const
{
    switch (field) {
    case SearchField::size:
    case SearchField::modified:
    case SearchField::encryption:
        return true;
    default:
        break;
    }
    const QString trimmed = trimmedSpaces(text);
    return std::any_of(trimmed.begin(), trimmed.end(),
                       [](QChar c) { return c != QLatin1Char('*') && c != QLatin1Char('?'); });
}

bool SearchCriterion::matches(const nuvelo::B2FileVersion& version) const
{
    switch (field) {
    case SearchField::name: {
        const QString name = QString::fromStdString(version.fileName);
        // The glob applies only to contains and doesNotContain; the other text comparisons take *
        // and ? literally.
        if (hasWildcard(text)
            && (comparison == SearchComparison::contains || comparison == SearchComparison::doesNotContain)) {
            const bool hit = wildcardMatches(text, name);
            return comparison == SearchComparison::contains ? hit : !hit;
        }
        return textMatches(name, comparison, text);
    }
    case SearchField::fileExtension:
        return textMatches(fileExtension(QString::fromStdString(version.fileName)), comparison,
                           normalizedExtension(text));
    case SearchField::size: {
        // Example: 1.5 with gb gives 1,500,000,000 bytes.
        const double bytes = size * double(unitMultiplier(unit));
        // A threshold a 64-bit byte count cannot hold matches nothing.
        if (!std::isfinite(bytes) || std::fabs(bytes) >= 9223372036854775808.0)
            return false;
        // Truncated toward zero: 0.0015 kb is 1.5 bytes, so the threshold is 1.
        const auto threshold = static_cast<std::int64_t>(std::trunc(bytes));
        if (comparison == SearchComparison::isGreaterThan)
            return version.contentLength > threshold;
        if (comparison == SearchComparison::isLessThan)
            return version.contentLength < threshold;
        return false;
    }
    case SearchField::modified: {
        // The source-modified time when the version has one, its upload date otherwise.
        const nuvelo::B2Instant when = version.sourceModified().value_or(version.uploadDate());
        const std::int64_t versionMicros = microsSinceEpoch(when);
        // The condition's milliseconds become microseconds so both sides compare in one unit; an
        // equal instant matches neither before nor after.
        const std::int64_t conditionMicros = date.toMSecsSinceEpoch() * 1000;
        if (comparison == SearchComparison::isBefore)
            return versionMicros < conditionMicros;
        if (comparison == SearchComparison::isAfter)
            return versionMicros > conditionMicros;
        return false;
    }
    case SearchField::kind:
        // The content type; a version without one compares as empty text, so contains "x" fails
        // while doesNotContain "x" matches.
        return textMatches(QString::fromStdString(version.contentType.value_or(std::string())), comparison, text);
    case SearchField::encryption: {
        // B2 leaves the encryption member out of an unencrypted file's entry: no member means neither mode.
        const bool sseB2 = version.isSSEB2().value_or(false);
        const bool sseC = version.isSSEC().value_or(false);
        bool is = false;
        switch (encryption) {
        case SearchEncryption::serverManaged:
            is = sseB2;
            break;
        case SearchEncryption::yourOwnKey:
            is = sseC;
            break;
        case SearchEncryption::none:
            is = !sseB2 && !sseC;
            break;
        }
        if (comparison == SearchComparison::matches)
            return is;
        if (comparison == SearchComparison::doesNotMatch)
            return !is;
        return false;
    }
    }
    return false;
}

// start refuses a query for which this list is empty.
std::vector<SearchCriterion> SearchQuery::effectiveCriteria() const
{
    std::vector<SearchCriterion> out;
    for (const auto& c : criteria) {
        if (c.isEffective())
            out.push_back(c);
    }
    return out;
}

bool SearchQuery::matches(const nuvelo::B2FileVersion& version) const
{
    // Ineffective criteria are skipped, so a query with no effective criterion matches every
    // version.
    for (const auto& c : criteria) {
        if (c.isEffective() && !c.matches(version))
            return false;
    }
    return true;
}

// Bucket id and version id joined with '/', the key removeHits compares against.
QString SearchHit::id() const { return bucketID + QLatin1Char('/') + QString::fromStdString(version.id()); }

QString SearchHit::folder() const
{
    // Example: "a/b/c.txt" gives "a/b/"; "c.txt" gives "".
    QStringList pieces = QString::fromStdString(version.fileName).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (pieces.size() < 2)
        return {};
    pieces.removeLast();
    return pieces.join(QLatin1Char('/')) + QLatin1Char('/');
}

QString SearchHit::displayName() const { return lastPiece(QString::fromStdString(version.fileName)); }

std::optional<SearchRowKind> SearchRowLabeller::label(const nuvelo::B2FileVersion& version)
{
    using Verdict = VersionHistoryWalker::Verdict;
    // A skipped version gives nullopt before the name tracking below is touched.
    const Verdict verdict = m_walker.classify(version);
    if (verdict == Verdict::skip)
        return std::nullopt;
    // A new file name resets m_taken, so the labels depend on each name's versions arriving
    // together, as the listing delivers them.
    if (version.fileName != m_name) {
        m_name = version.fileName;
        m_taken = false;
    }
    switch (verdict) {
    case Verdict::live:
        return SearchRowKind::current;
    case Verdict::superseded:
        return SearchRowKind::olderVersion;
    case Verdict::hideMarker:
        return SearchRowKind::hideMarker;
    case Verdict::hidden:
        // Only the first hidden version of a name is its hidden current version; later hidden ones
        // are labelled older.
        if (m_taken)
            return SearchRowKind::olderVersion;
        m_taken = true;
        return SearchRowKind::hiddenCurrent;
    case Verdict::skip:
        break;
    }
    return std::nullopt;
}

bool versionsKeep(SearchVersions versions, SearchRowKind kind)
{
    // Current files keep only current rows; all versions keep every row but hide markers; hidden
    // files keep only hidden current rows.
    switch (versions) {
    case SearchVersions::currentFiles:
        return kind == SearchRowKind::current;
    case SearchVersions::allVersions:
        return kind != SearchRowKind::hideMarker;
    case SearchVersions::hiddenFiles:
        return kind == SearchRowKind::hiddenCurrent;
    }
    return false;
}

QString SearchProgress::matchSummary() const
{
    return counted(matched, "match", "es") + QStringLiteral(" in ") + counted(examined, "file")
        + QStringLiteral(" examined.");
}

QString SearchProgress::capNote() const
{
    // Empty while every match is held. Example: 7,200 matched with 5,000 listed gives " The first
    // 5000 are listed; narrow the search to see the rest."
    if (listed >= matched)
        return {};
    return QStringLiteral(" The first ") + QString::number(listed)
        + QStringLiteral(" are listed; narrow the search to see the rest.");
}

QString SearchProgress::statusText() const
{
    if (isActing) {
        // min keeps the step within the total: 3 done of 3 shows "3 of 3", not "4 of 3".
        QString text = QStringLiteral("Working on ") + QString::number(std::min(actionTotal, actionDone + 1))
            + QStringLiteral(" of ") + QString::number(actionTotal);
        if (actionName)
            text += QStringLiteral(": ") + *actionName;
        return text;
    }
    const QString buckets = QString::number(bucketsDone) + QStringLiteral(" of ") + QString::number(bucketsTotal)
        + (bucketsTotal == 1 ? QStringLiteral(" bucket. ") : QStringLiteral(" buckets. "));
    switch (phase.kind) {
    case SearchPhase::Kind::idle:
        return QStringLiteral("Type a name, or add a condition, then press Search. In a name, * matches anything "
                              "and ? one character.");
    case SearchPhase::Kind::running:
        return QStringLiteral("Searched ") + buckets + matchSummary();
    case SearchPhase::Kind::finished:
        return matchSummary() + capNote();
    case SearchPhase::Kind::stopped:
        return QStringLiteral("Stopped after ") + buckets + matchSummary();
    case SearchPhase::Kind::failed:
        // A failed phase shows its message in place of any counts.
        return phase.message;
    }
    return {};
}
