#pragma once

// Small strict readers for the JSON answers of the file operations. Each throws
// B2DecodingError (shared with the account models) with a short text naming the member, which the operations put
// after "<operation>: " in their invalid-response error.

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "Nuvelo/account/B2JsonDecoding.h"

namespace nuvelo {
namespace filejson {

using json = nlohmann::json;

[[noreturn]] inline void missing(const char* key)
{
    throw B2DecodingError(std::string("missing member \"") + key + "\"");
}

[[noreturn]] inline void wrongType(const char* key, const char* expected)
{
    throw B2DecodingError(std::string("member \"") + key + "\" is not " + expected);
}

inline void requireObject(const json& j, const char* what)
{
    if (!j.is_object())
        throw B2DecodingError(std::string(what) + " is not a JSON object");
}

// A member that is absent or null.
inline const json* member(const json& j, const char* key)
{
    auto it = j.find(key);
    if (it == j.end() || it->is_null())
        return nullptr;
    return &*it;
}

inline std::optional<std::string> optString(const json& j, const char* key)
{
    const json* m = member(j, key);
    if (!m)
        return std::nullopt;
    if (!m->is_string())
        wrongType(key, "a string");
    return m->get<std::string>();
}

inline std::string reqString(const json& j, const char* key)
{
    auto v = optString(j, key);
    if (!v)
        missing(key);
    return *v;
}

inline std::optional<std::int64_t> optInt(const json& j, const char* key)
{
    const json* m = member(j, key);
    if (!m)
        return std::nullopt;
    if (m->is_number_integer())
        return m->get<std::int64_t>();
    // Whole numbers written as floating point ("5.0") are still integers to B2.
    // Only inside the signed 64-bit range may the double be converted at all (2^63 itself is outside).
    if (m->is_number_float()) {
        double d = m->get<double>();
        if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 && d == std::trunc(d))
            return static_cast<std::int64_t>(d);
    }
    wrongType(key, "an integer");
}

inline std::int64_t reqInt(const json& j, const char* key)
{
    auto v = optInt(j, key);
    if (!v)
        missing(key);
    return *v;
}

inline std::optional<bool> optBool(const json& j, const char* key)
{
    const json* m = member(j, key);
    if (!m)
        return std::nullopt;
    if (!m->is_boolean())
        wrongType(key, "a boolean");
    return m->get<bool>();
}

inline std::map<std::string, std::string> stringMap(const json& j, const char* key)
{
    std::map<std::string, std::string> out;
    const json* m = member(j, key);
    if (!m)
        return out;
    if (!m->is_object())
        wrongType(key, "an object");
    for (auto it = m->begin(); it != m->end(); ++it) {
        if (!it.value().is_string())
            throw B2DecodingError(std::string("member \"") + key + "\" holds a value that is not a string");
        out.emplace(it.key(), it.value().get<std::string>());
    }
    return out;
}

inline const json& reqArray(const json& j, const char* key)
{
    const json* m = member(j, key);
    if (!m)
        missing(key);
    if (!m->is_array())
        wrongType(key, "an array");
    return *m;
}

} // namespace filejson
} // namespace nuvelo
