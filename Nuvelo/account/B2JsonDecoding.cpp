/*
 * Implements the strict JSON readers. member locates a key in an object, presentMember and
 * requiredMember decide how absent and null values are treated, and the typed readers check the
 * JSON type before converting. The required and optional helpers pair a lookup with a typed read
 * and put the key in quotes in any error. Every failure goes through fail, which throws
 * B2DecodingError, so a caller gets either a fully checked value or an exception.
 */
#include "Nuvelo/account/B2JsonDecoding.h"

#include <limits>

namespace nuvelo::accountjson {

namespace {

std::string inQuotes(std::string_view key)
{
    // Wraps a key in double quotes for messages, e.g. maxAgeSeconds becomes "maxAgeSeconds".
    return "\"" + std::string(key) + "\"";
}

} // namespace

void fail(const std::string& message)
{
    throw B2DecodingError(message);
}

const char* typeName(const Json& value)
{
    return value.type_name();
}

const Json* member(const Json& object, std::string_view key)
{
    // Looking up a key in a non-object is a decoding error, not an absent member.
    if (!object.is_object())
        fail(std::string("expected an object, but found ") + typeName(object));
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const Json* presentMember(const Json& object, std::string_view key)
{
    const Json* value = member(object, key);
    // A null member reads as absent, so the optional readers give nothing for it.
    return value && !value->is_null() ? value : nullptr;
}

const Json& requiredMember(const Json& object, std::string_view key)
{
    const Json* value = member(object, key);
    if (!value)
        fail("member " + inQuotes(key) + " is missing");
    // Missing and null get separate messages, though both fail.
    if (value->is_null())
        fail("member " + inQuotes(key) + " is null");
    return *value;
}

std::string stringValue(const Json& value, std::string_view what)
{
    if (!value.is_string())
        fail(std::string(what) + " must be a string, but is " + typeName(value));
    return value.get<std::string>();
}

std::int64_t int64Value(const Json& value, std::string_view what)
{
    // Large non-negative numbers are stored as unsigned; this branch rejects values above the
    // int64 maximum, e.g. 9223372036854775808, before the signed branch could convert them.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            fail(std::string(what) + " is out of range");
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    // Floating-point numbers such as 30.0 land here, as does any non-number; fail never returns,
    // so no return value is needed.
    fail(std::string(what) + " must be an integer, but is " + typeName(value));
}

bool boolValue(const Json& value, std::string_view what)
{
    if (!value.is_boolean())
        fail(std::string(what) + " must be a boolean, but is " + typeName(value));
    return value.get<bool>();
}

std::vector<std::string> stringListValue(const Json& value, std::string_view what)
{
    return listValue<std::string>(value, what, [&](const Json& element) {
        // Element errors name the list, e.g. an element of "allowedOrigins" must be a string, but
        // is number.
        return stringValue(element, std::string("an element of ") + std::string(what));
    });
}

std::map<std::string, std::string> stringMapValue(const Json& value, std::string_view what)
{
    if (!value.is_object())
        fail(std::string(what) + " must be an object, but is " + typeName(value));
    std::map<std::string, std::string> result;
    for (const auto& [key, element] : value.items())
        result.emplace(key, stringValue(element, std::string(what) + " member " + inQuotes(key)));
    return result;
}

std::string requiredString(const Json& object, std::string_view key)
{
    return stringValue(requiredMember(object, key), inQuotes(key));
}

std::optional<std::string> optionalString(const Json& object, std::string_view key)
{
    // Absent or null gives nothing, but a present value of the wrong type still throws.
    if (const Json* value = presentMember(object, key))
        return stringValue(*value, inQuotes(key));
    return std::nullopt;
}

std::int64_t requiredInt64(const Json& object, std::string_view key)
{
    return int64Value(requiredMember(object, key), inQuotes(key));
}

std::optional<std::int64_t> optionalInt64(const Json& object, std::string_view key)
{
    if (const Json* value = presentMember(object, key))
        return int64Value(*value, inQuotes(key));
    return std::nullopt;
}

std::optional<bool> optionalBool(const Json& object, std::string_view key)
{
    if (const Json* value = presentMember(object, key))
        return boolValue(*value, inQuotes(key));
    return std::nullopt;
}

} // namespace nuvelo::accountjson
