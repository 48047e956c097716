#pragma once

// A setting B2 may withhold from a key: either its value (`known`) or
// `notAuthorized`. Distinct from the setting being absent altogether.

#include <cstddef>
#include <functional>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "Nuvelo/account/B2JsonDecoding.h"

namespace nuvelo {

template <class T>
class B2Readable {
public:
    B2Readable() = default; // notAuthorized

    static B2Readable known(T value)
    {
        B2Readable readable;
        readable.m_value = std::move(value);
        return readable;
    }
    static B2Readable notAuthorized() { return B2Readable(); }

    bool isKnown() const { return m_value.has_value(); }
    bool isNotAuthorized() const { return !m_value.has_value(); }
    // The value when known, absent when not authorized.
    const std::optional<T>& value() const { return m_value; }

    bool operator==(const B2Readable&) const = default;

private:
    std::optional<T> m_value;
};

// Decodes with an explicit decoder for T, so callers can apply their own strictness.
template <class T, class Decode>
B2Readable<T> decodeReadable(const nlohmann::json& json, Decode decodeValue)
{
    const auto authorized = accountjson::optionalBool(json, "isClientAuthorizedToRead");
    if (authorized == false)
        return B2Readable<T>::notAuthorized();
    if (const auto* value = accountjson::presentMember(json, "value"))
        return B2Readable<T>::known(decodeValue(*value));
    return B2Readable<T>::notAuthorized();
}

template <class T>
void from_json(const nlohmann::json& json, B2Readable<T>& readable)
{
    readable = decodeReadable<T>(json, [](const nlohmann::json& value) { return value.get<T>(); });
}

template <class T>
void to_json(nlohmann::json& json, const B2Readable<T>& readable)
{
    json = nlohmann::json::object();
    if (readable.isKnown()) {
        json["isClientAuthorizedToRead"] = true;
        json["value"] = *readable.value();
    } else {
        json["isClientAuthorizedToRead"] = false;
    }
}

} // namespace nuvelo

template <class T>
struct std::hash<nuvelo::B2Readable<T>> {
    std::size_t operator()(const nuvelo::B2Readable<T>& readable) const
    {
        std::size_t seed = 0;
        nuvelo::accountjson::hashMix(seed, readable.isKnown() ? 0 : 1);
        if (readable.isKnown())
            nuvelo::accountjson::hashAdd(seed, *readable.value());
        return seed;
    }
};
