/*
 * Models a bucket's CORS rules and the operations they allow, checks them the way the bucket
 * editor needs, and converts them to and from B2's JSON. A fixed table pairs each known operation
 * text with a display label; its first four entries are native operations and the rest S3 ones,
 * and the cached operation lists are cut from that table by index. validationMessage runs its
 * checks in a fixed order and returns the first failure, trimming the name with ICU's UTF-8 macros
 * and counting graphemes with an ICU break iterator. Decoding goes through the strict accountjson
 * readers, so a malformed rule throws B2DecodingError instead of yielding a partial rule.
 */
#include "Nuvelo/account/B2CORSRule.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "Nuvelo/account/B2JsonDecoding.h"

namespace nuvelo {

using namespace accountjson;

namespace {

struct NamedOperation {
    std::string_view text;
    std::string_view label;
};

// Order matters: operationsOf slices this table by index, so the native entries must stay first
// and nativeOperationCount must match their number; label() searches it linearly.
constexpr NamedOperation namedOperations[] = {
    {"b2_download_file_by_name", "Download by name"},
    {"b2_download_file_by_id", "Download by file id"},
    {"b2_upload_file", "Upload a file"},
    {"b2_upload_part", "Upload a large-file part"},
    {"s3_get", "Get an object"},
    {"s3_head", "Read object headers"},
    {"s3_put", "Put an object"},
    {"s3_post", "Post an object, as an HTML form does"},
    {"s3_delete", "Delete an object"},
};
// Entries [0, 4) are native and [4, end) are S3; a native entry added without raising this count
// would land in the S3 list.
constexpr std::size_t nativeOperationCount = 4;

// Builds operations for table entries from first up to but not including last, e.g. (4, 9) gives
// the five S3 operations in table order.
std::vector<B2CORSOperation> operationsOf(std::size_t first, std::size_t last)
{
    std::vector<B2CORSOperation> result;
    for (std::size_t i = first; i < last; ++i)
        result.emplace_back(std::string(namedOperations[i].text));
    return result;
}

bool isTrimmed(UChar32 c)
{
    // U8_NEXT and U8_PREV yield a negative value for an ill-formed byte sequence; the c >= 0 test
    // keeps that value away from u_charType and makes trimming stop there.
    return c == 0x09 || (c >= 0 && u_charType(c) == U_SPACE_SEPARATOR);
}

// Removes tab and every space separator (Unicode Zs) from both ends; line breaks stay.
std::string_view trimmed(std::string_view text)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());

    // Advances one code point at a time from the front; e.g. "  ab\t" stops at 'a' with start 2,
    // then the backward loop drops the tab to give "ab".
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        if (!isTrimmed(c))
            break;
        start = next;
    }
    int32_t end = length;
    while (end > start) {
        int32_t previous = end;
        UChar32 c = 0;
        // Steps backward without reading before start, so a string made only of spaces ends with
        // start == end and gives an empty view.
        U8_PREV(bytes, start, previous, c);
        if (!isTrimmed(c))
            break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

// User-perceived characters (extended grapheme clusters), as a person counts them.
std::int64_t characterCount(std::string_view text)
{
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // On failure or a null iterator the count falls back to code points, so an e followed by a
    // combining acute counts 2 instead of 1.
    if (U_FAILURE(status) || !iterator)
        return unicode.countChar32(); // ICU data missing: code points are the closest count
    iterator->setText(unicode);
    std::int64_t count = 0;
    iterator->first();
    // Each boundary after the first ends one cluster, so the number of next() calls before DONE is
    // the cluster count; empty text gives 0.
    while (iterator->next() != icu::BreakIterator::DONE)
        ++count;
    return count;
}

bool isNameCharacter(char c)
{
    // ASCII only: no byte of a multibyte UTF-8 character falls in this set.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

char asciiLower(char c)
{
    // Lowers ASCII letters only, whatever the current locale.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

B2CORSOperation::B2CORSOperation(std::string text)
    : m_text(std::move(text))
{
}

std::string B2CORSOperation::label() const
{
    // A text that is not in the table falls through and is shown unchanged.
    for (const auto& named : namedOperations)
        if (named.text == m_text)
            return std::string(named.label);
    return m_text;
}

bool B2CORSOperation::isS3() const
{
    return m_text.starts_with("s3_");
}

const std::vector<B2CORSOperation>& B2CORSOperation::nativeOperations()
{
    // Built on the first call and kept for the rest of the program; every caller gets a reference
    // to the same vector.
    static const std::vector<B2CORSOperation> operations = operationsOf(0, nativeOperationCount);
    return operations;
}

const std::vector<B2CORSOperation>& B2CORSOperation::s3Operations()
{
    static const std::vector<B2CORSOperation> operations =
        operationsOf(nativeOperationCount, std::size(namedOperations));
    return operations;
}

const std::vector<B2CORSOperation>& B2CORSOperation::all()
{
    static const std::vector<B2CORSOperation> operations = operationsOf(0, std::size(namedOperations));
    return operations;
}

std::optional<std::string> B2CORSRule::validationMessage() const
{
    // All name checks use the trimmed name, so surrounding spaces neither count toward the length
    // nor fail the character check.
    const std::string_view name = trimmed(corsRuleName);
    if (name.empty())
        return std::nullopt;

    // Counts graphemes, but a name that also passes the character check below is all single-byte
    // characters, so its count equals its byte count: 5 characters fail, 6 to 63 pass.
    const auto length = characterCount(name);
    if (length < B2CORSLimits::ruleNameLength.lowerBound || length > B2CORSLimits::ruleNameLength.upperBound)
        return fmt::format("A rule name is between {} and {} characters.", B2CORSLimits::ruleNameLength.lowerBound,
                           B2CORSLimits::ruleNameLength.upperBound);

    // Every byte being an ASCII letter, digit or hyphen is the same as every
    // character being one: any other character has a byte outside that set.
    if (!std::all_of(name.begin(), name.end(), isNameCharacter))
        return "A rule name can only contain letters, numbers and hyphens.";

    // Only the first character is lowered, since '2' and '-' have no case: "B2-rule" and "b2-rule"
    // are both refused, "b2rule1" is not.
    if (name.size() >= 3 && asciiLower(name[0]) == 'b' && name[1] == '2' && name[2] == '-')
        return "A rule name cannot start with “b2-”.";

    if (allowedOrigins.empty())
        return "A rule needs at least one origin.";

    const auto isStar = [](const std::string& entry) { return entry == "*"; };
    // A lone "*" passes; "*" together with any other origin fails.
    if (std::any_of(allowedOrigins.begin(), allowedOrigins.end(), isStar) && allowedOrigins.size() > 1)
        return "“*” must be the only origin if it is used at all.";

    if (std::count(allowedOrigins.begin(), allowedOrigins.end(), "https") > 1)
        return "There can be at most one “https” origin.";

    // An absent header list passes; a present one may hold "*" only on its own.
    if (allowedHeaders && std::any_of(allowedHeaders->begin(), allowedHeaders->end(), isStar) &&
        allowedHeaders->size() >= 2)
        return "“*” must be the only allowed header if it is used at all.";

    if (allowedOperations.empty())
        return "A rule needs at least one operation, or it permits nothing.";

    // Both bounds are inclusive: 0 and 86400 pass, 86401 fails.
    if (maxAgeSeconds < B2CORSLimits::maxAgeRange.lowerBound || maxAgeSeconds > B2CORSLimits::maxAgeRange.upperBound)
        return fmt::format("Cache duration is between {} and {} seconds.", B2CORSLimits::maxAgeRange.lowerBound,
                           B2CORSLimits::maxAgeRange.upperBound);

    return std::nullopt;
}

std::optional<std::string> B2CORSRule::ruleSetMessage(const std::vector<B2CORSRule>& rules)
{
    // More than 100 rules fail; exactly 100 pass.
    if (rules.size() > B2CORSLimits::maxRules)
        return fmt::format("B2 allows at most {} CORS rules on a bucket.", B2CORSLimits::maxRules);

    // The views point into the rules' names and are valid only during this call. Names are
    // compared after trimming and case-sensitively, so "rule-a" and " rule-a" clash, and so do two
    // blank names.
    std::set<std::string_view> names;
    for (const auto& rule : rules)
        if (!names.insert(trimmed(rule.corsRuleName)).second)
            return "Two rules have the same name.";
    return std::nullopt;
}

void from_json(const nlohmann::json& json, B2CORSOperation& operation)
{
    // Accepts any string without checking it against the table, so unknown operations survive a
    // round trip; a non-string throws.
    operation = B2CORSOperation(stringValue(json, "a CORS operation"));
}

void to_json(nlohmann::json& json, const B2CORSOperation& operation)
{
    json = operation.text();
}

void from_json(const nlohmann::json& json, B2CORSRule& rule)
{
    // Fills a local copy and moves it in only at the end, so a missing or mistyped member throws
    // B2DecodingError and leaves rule unchanged.
    B2CORSRule decoded;
    decoded.corsRuleName = requiredString(json, "corsRuleName");
    decoded.allowedOrigins = stringListValue(requiredMember(json, "allowedOrigins"), "\"allowedOrigins\"");
    decoded.allowedOperations = listValue<B2CORSOperation>(
        requiredMember(json, "allowedOperations"), "\"allowedOperations\"",
        [](const nlohmann::json& element) { return element.get<B2CORSOperation>(); });
    // Absent or null header lists stay empty optionals, which keeps them distinct from an empty
    // list.
    if (const auto* headers = presentMember(json, "allowedHeaders"))
        decoded.allowedHeaders = stringListValue(*headers, "\"allowedHeaders\"");
    if (const auto* headers = presentMember(json, "exposeHeaders"))
        decoded.exposeHeaders = stringListValue(*headers, "\"exposeHeaders\"");
    decoded.maxAgeSeconds = requiredInt64(json, "maxAgeSeconds");
    rule = std::move(decoded);
}

void to_json(nlohmann::json& json, const B2CORSRule& rule)
{
    // Header lists are written only when present, so a decoded rule encodes back with the same
    // members; operations go out as their plain text.
    json = nlohmann::json::object();
    json["corsRuleName"] = rule.corsRuleName;
    json["allowedOrigins"] = rule.allowedOrigins;
    json["allowedOperations"] = rule.allowedOperations;
    if (rule.allowedHeaders)
        json["allowedHeaders"] = *rule.allowedHeaders;
    if (rule.exposeHeaders)
        json["exposeHeaders"] = *rule.exposeHeaders;
    json["maxAgeSeconds"] = rule.maxAgeSeconds;
}

} // namespace nuvelo

std::size_t std::hash<nuvelo::B2CORSRule>::operator()(const nuvelo::B2CORSRule& rule) const
{
    using nuvelo::accountjson::hashAdd;
    // Mixes all six fields in declaration order; each optional adds a presence flag first, so an
    // absent list and an empty one hash differently.
    std::size_t seed = 0;
    hashAdd(seed, rule.corsRuleName);
    hashAdd(seed, rule.allowedOrigins);
    hashAdd(seed, rule.allowedOperations);
    hashAdd(seed, rule.allowedHeaders);
    hashAdd(seed, rule.exposeHeaders);
    hashAdd(seed, rule.maxAgeSeconds);
    return seed;
}
