#pragma once

// Small strict readers for B2's JSON answers, shared by the account models.
// They fail with B2DecodingError (a nlohmann::json::exception, so callers that
// catch JSON errors see it too), naming the member that was wrong.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace nuvelo {

class B2DecodingError : public nlohmann::json::exception {
public:
    explicit B2DecodingError(const std::string& message)
        : nlohmann::json::exception(0, message.c_str())
    {
    }
};

namespace accountjson {

using Json = nlohmann::json;

[[noreturn]] void fail(const std::string& message);

const char* typeName(const Json& value);

// The member, or nullptr when the key is absent. Throws when `object` is not an object.
const Json* member(const Json& object, std::string_view key);

// The member when present and not null.
const Json* presentMember(const Json& object, std::string_view key);

const Json& requiredMember(const Json& object, std::string_view key);

std::string stringValue(const Json& value, std::string_view what);
std::int64_t int64Value(const Json& value, std::string_view what);
bool boolValue(const Json& value, std::string_view what);
std::vector<std::string> stringListValue(const Json& value, std::string_view what);
std::map<std::string, std::string> stringMapValue(const Json& value, std::string_view what);

std::string requiredString(const Json& object, std::string_view key);
std::optional<std::string> optionalString(const Json& object, std::string_view key);
std::int64_t requiredInt64(const Json& object, std::string_view key);
std::optional<std::int64_t> optionalInt64(const Json& object, std::string_view key);
std::optional<bool> optionalBool(const Json& object, std::string_view key);

template <class T, class Decode>
std::vector<T> listValue(const Json& value, std::string_view what, Decode decode)
{
    if (!value.is_array())
        fail(std::string(what) + " must be an array, but is " + typeName(value));
    std::vector<T> result;
    result.reserve(value.size());
    for (const auto& element : value)
        result.push_back(decode(element));
    return result;
}

// Hash mixing in the style of boost::hash_combine.
inline void hashMix(std::size_t& seed, std::size_t value)
{
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <class T>
void hashAdd(std::size_t& seed, const T& value);
template <class T>
void hashAdd(std::size_t& seed, const std::optional<T>& value);
template <class T>
void hashAdd(std::size_t& seed, const std::vector<T>& values);
template <class K, class V>
void hashAdd(std::size_t& seed, const std::map<K, V>& values);

template <class T>
void hashAdd(std::size_t& seed, const T& value)
{
    hashMix(seed, std::hash<T>{}(value));
}

template <class T>
void hashAdd(std::size_t& seed, const std::optional<T>& value)
{
    hashMix(seed, value ? 1 : 0);
    if (value)
        hashAdd(seed, *value);
}

template <class T>
void hashAdd(std::size_t& seed, const std::vector<T>& values)
{
    hashMix(seed, values.size());
    for (const auto& value : values)
        hashAdd(seed, value);
}

template <class K, class V>
void hashAdd(std::size_t& seed, const std::map<K, V>& values)
{
    // std::map iterates in key order, so equal maps hash alike whatever order they were built in.
    hashMix(seed, values.size());
    for (const auto& [key, value] : values) {
        hashAdd(seed, key);
        hashAdd(seed, value);
    }
}

} // namespace accountjson
} // namespace nuvelo
