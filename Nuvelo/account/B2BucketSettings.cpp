/*
 * Converts Object Lock retention settings and server-side encryption between text, JSON and the
 * model, and hashes them. modeFromText and unitFromText return nullopt for unrecognised text. The
 * strict Mode and Unit decoders report that through fail, while the retention decoder just leaves
 * the mode empty. A retention period is accepted as an object or as a "number unit" string, and
 * one that fits neither is dropped rather than failing. The two update payloads write an absent
 * mode as JSON null but omit an absent period or algorithm.
 */
#include "Nuvelo/account/B2BucketSettings.h"

#include <charconv>
#include <utility>
#include <vector>

#include "Nuvelo/account/B2JsonDecoding.h"

namespace nuvelo {

using namespace accountjson;

// The unit is free text, so units other than days or years survive decoding.
B2DefaultRetention::Period::Period(std::int64_t duration, std::string unit)
    : duration(duration)
    , unit(std::move(unit))
{
}

B2DefaultRetention::Period::Period(std::int64_t duration, Unit unit)
    : duration(duration)
    , unit(B2DefaultRetention::text(unit))
{
}

// The trailing 's' is stripped, then re-added unless duration is 1: {1,"days"} gives "1 day",
// {30,"year"} gives "30 years", {0,"days"} gives "0 days", and {-1,"days"} gives "-1 days".
std::string B2DefaultRetention::Period::summary() const
{
    std::string unitText = unit;
    if (!unitText.empty() && unitText.back() == 's')
        unitText.pop_back();
    std::string result = std::to_string(duration) + " " + unitText;
    if (duration != 1)
        result += 's';
    return result;
}

std::string_view B2DefaultRetention::text(Mode mode)
{
    switch (mode) {
    case Mode::governance:
        return "governance";
    case Mode::compliance:
        return "compliance";
    }
    // Reached only when mode holds a value outside the enumerators; governance is the fallback.
    return "governance";
}

std::string_view B2DefaultRetention::text(Unit unit)
{
    switch (unit) {
    case Unit::days:
        return "days";
    case Unit::years:
        return "years";
    }
    // Reached only for a value outside the enumerators; days is the fallback.
    return "days";
}

std::optional<B2DefaultRetention::Mode> B2DefaultRetention::modeFromText(std::string_view text)
{
    if (text == "governance")
        return Mode::governance;
    if (text == "compliance")
        return Mode::compliance;
    return std::nullopt;
}

std::optional<B2DefaultRetention::Unit> B2DefaultRetention::unitFromText(std::string_view text)
{
    if (text == "days")
        return Unit::days;
    if (text == "years")
        return Unit::years;
    return std::nullopt;
}

// Also true when a default retention exists but its mode was unknown or missing.
bool B2FileLockConfiguration::isEnabledWithoutDefault() const
{
    return isFileLockEnabled && (!defaultRetention || !defaultRetention->mode);
}

// The mode is stored as its text form, and the period goes through the Unit constructor, so the
// unit text is "days" or "years".
B2RetentionUpdate::B2RetentionUpdate(B2DefaultRetention::Mode mode, std::int64_t duration,
                                     B2DefaultRetention::Unit unit)
    : mode(std::string(B2DefaultRetention::text(mode)))
    , period(B2DefaultRetention::Period(duration, unit))
{
}

void from_json(const nlohmann::json& json, B2DefaultRetention::Mode& mode)
{
    const auto text = stringValue(json, "a retention mode");
    const auto parsed = B2DefaultRetention::modeFromText(text);
    // Unrecognised text is reported through fail and never mapped to a default mode.
    if (!parsed)
        fail("unknown retention mode \"" + text + "\"");
    mode = *parsed;
}

void from_json(const nlohmann::json& json, B2DefaultRetention::Unit& unit)
{
    const auto text = stringValue(json, "a retention unit");
    const auto parsed = B2DefaultRetention::unitFromText(text);
    if (!parsed)
        fail("unknown retention unit \"" + text + "\"");
    unit = *parsed;
}

void to_json(nlohmann::json& json, B2DefaultRetention::Unit unit)
{
    json = std::string(B2DefaultRetention::text(unit));
}

// The unit is taken as any string; it is not checked against Unit.
void from_json(const nlohmann::json& json, B2DefaultRetention::Period& period)
{
    period.duration = requiredInt64(json, "duration");
    period.unit = requiredString(json, "unit");
}

void to_json(nlohmann::json& json, const B2DefaultRetention::Period& period)
{
    json = {{"duration", period.duration}, {"unit", period.unit}};
}

namespace {

// B2 has been seen to send the period as text such as "30 days".
std::optional<B2DefaultRetention::Period> periodFromText(const std::string& text)
{
    // The text is split on single spaces with empty pieces skipped, so "30  days" still gives two
    // pieces. "30days" gives one piece and is rejected. Tabs are not separators.
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto blank = text.find(' ', start);
        const auto end = blank == std::string::npos ? text.size() : blank;
        if (end > start)
            pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (pieces.size() != 2)
        return std::nullopt;

    std::string_view number = pieces[0];
    bool negative = false;
    // An optional sign is allowed: "+30 days" gives 30 and "-5 days" gives -5.
    if (!number.empty() && (number.front() == '+' || number.front() == '-')) {
        negative = number.front() == '-';
        number.remove_prefix(1);
    }
    if (number.empty())
        return std::nullopt;
    // Only digits may follow the sign, so "3.5 days" and "30d days" are rejected.
    for (const char c : number)
        if (c < '0' || c > '9')
            return std::nullopt;

    // Parse with the sign attached so the most negative value stays in range.
    const std::string signedNumber = (negative ? "-" : "") + std::string(number);
    std::int64_t duration = 0;
    const auto [end, error] =
        std::from_chars(signedNumber.data(), signedNumber.data() + signedNumber.size(), duration);
    // An overflow such as "99999999999999999999 days" makes from_chars report result_out_of_range,
    // which gives nullopt.
    if (error != std::errc() || end != signedNumber.data() + signedNumber.size())
        return std::nullopt;
    // The unit piece is kept verbatim, so "30 weeks" is accepted.
    return B2DefaultRetention::Period(duration, pieces[1]);
}

std::optional<B2DefaultRetention::Period> lenientPeriod(const nlohmann::json& retention)
{
    const auto* value = presentMember(retention, "period");
    if (!value)
        return std::nullopt;
    // The object form uses the strict Period decoder; a missing or mistyped field is caught and
    // drops only the period.
    if (value->is_object()) {
        try {
            return value->get<B2DefaultRetention::Period>();
        } catch (const nlohmann::json::exception&) {
            return std::nullopt;
        }
    }
    if (value->is_string())
        return periodFromText(value->get<std::string>());
    // A number, array, bool or null period is dropped.
    return std::nullopt;
}

} // namespace

void from_json(const nlohmann::json& json, B2DefaultRetention& retention)
{
    // The retention is reset first, so no earlier mode or period survives.
    retention = B2DefaultRetention();
    if (const auto mode = optionalString(json, "mode"))
        retention.mode = B2DefaultRetention::modeFromText(*mode);
    retention.period = lenientPeriod(json);
}

void from_json(const nlohmann::json& json, B2FileLockConfiguration& configuration)
{
    configuration = B2FileLockConfiguration();
    // A missing flag counts as off.
    configuration.isFileLockEnabled = optionalBool(json, "isFileLockEnabled").value_or(false);
    if (const auto* retention = presentMember(json, "defaultRetention"))
        configuration.defaultRetention = retention->get<B2DefaultRetention>();
}

void from_json(const nlohmann::json& json, B2ServerSideEncryption& encryption)
{
    encryption.mode = optionalString(json, "mode");
    encryption.algorithm = optionalString(json, "algorithm");
}

void to_json(nlohmann::json& json, const B2ServerSideEncryption& encryption)
{
    json = nlohmann::json::object();
    if (encryption.mode)
        json["mode"] = *encryption.mode;
    if (encryption.algorithm)
        json["algorithm"] = *encryption.algorithm;
}

void to_json(nlohmann::json& json, const B2RetentionUpdate& update)
{
    json = nlohmann::json::object();
    // An absent mode is written explicitly as null, while an absent period below is left out.
    json["mode"] = update.mode ? nlohmann::json(*update.mode) : nlohmann::json(nullptr);
    if (update.period)
        json["period"] = *update.period;
}

void to_json(nlohmann::json& json, const B2EncryptionUpdate& update)
{
    json = nlohmann::json::object();
    // As for retention, a null mode is sent explicitly and an absent algorithm is left out.
    json["mode"] = update.mode ? nlohmann::json(*update.mode) : nlohmann::json(nullptr);
    if (update.algorithm)
        json["algorithm"] = *update.algorithm;
}

} // namespace nuvelo

using nuvelo::accountjson::hashAdd;

// The duration and the unit text are both combined, so {30,"days"} and {30,"day"} hash
// differently.
std::size_t std::hash<nuvelo::B2DefaultRetention::Period>::operator()(
    const nuvelo::B2DefaultRetention::Period& period) const
{
    std::size_t seed = 0;
    hashAdd(seed, period.duration);
    hashAdd(seed, period.unit);
    return seed;
}

// Each optional member is combined whether or not it holds a value.
std::size_t std::hash<nuvelo::B2DefaultRetention>::operator()(const nuvelo::B2DefaultRetention& retention) const
{
    std::size_t seed = 0;
    hashAdd(seed, retention.mode);
    hashAdd(seed, retention.period);
    return seed;
}

std::size_t std::hash<nuvelo::B2FileLockConfiguration>::operator()(
    const nuvelo::B2FileLockConfiguration& configuration) const
{
    std::size_t seed = 0;
    hashAdd(seed, configuration.isFileLockEnabled);
    hashAdd(seed, configuration.defaultRetention);
    return seed;
}

std::size_t std::hash<nuvelo::B2ServerSideEncryption>::operator()(
    const nuvelo::B2ServerSideEncryption& encryption) const
{
    std::size_t seed = 0;
    hashAdd(seed, encryption.mode);
    hashAdd(seed, encryption.algorithm);
    return seed;
}
