#pragma once

// Object Lock, default retention and server-side encryption as B2 reports them
// inside a bucket, and the two change values b2_update_bucket carries.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nuvelo {

struct B2DefaultRetention {
    enum class Mode { governance, compliance };
    enum class Unit { days, years };

    struct Period {
        std::int64_t duration;
        std::string unit; // as B2 sent it ("days" or "years"), not checked

        // Written out rather than defaulted over member initialisers: clang cannot tell a nested class with those
        // is default-constructible until the enclosing class is complete, and the JSON decoder needs to know.
        Period() : duration(0) {}
        Period(std::int64_t duration, std::string unit);
        Period(std::int64_t duration, Unit unit);

        // "30 days", "1 year", …
        std::string summary() const;

        bool operator==(const Period&) const = default;
    };

    std::optional<Mode> mode;
    std::optional<Period> period;

    bool operator==(const B2DefaultRetention&) const = default;

    static constexpr std::array<Unit, 2> allUnits{Unit::days, Unit::years};

    static std::string_view text(Mode mode);
    static std::string_view text(Unit unit);
    // Exactly "governance" or "compliance" (case-sensitive); anything else gives no mode.
    static std::optional<Mode> modeFromText(std::string_view text);
    static std::optional<Unit> unitFromText(std::string_view text);
};

struct B2FileLockConfiguration {
    bool isFileLockEnabled = false;
    std::optional<B2DefaultRetention> defaultRetention;

    // The lock is on, but new files get no retention.
    bool isEnabledWithoutDefault() const;

    bool operator==(const B2FileLockConfiguration&) const = default;
};

struct B2ServerSideEncryption {
    std::optional<std::string> mode;      // "SSE-B2", "SSE-C", …
    std::optional<std::string> algorithm; // "AES256", …

    bool isEnabled() const { return mode.has_value(); }

    bool operator==(const B2ServerSideEncryption&) const = default;
};

// The default-retention change of b2_update_bucket. A change without a mode clears the default.
struct B2RetentionUpdate {
    std::optional<std::string> mode;
    std::optional<B2DefaultRetention::Period> period;

    B2RetentionUpdate() = default;
    B2RetentionUpdate(B2DefaultRetention::Mode mode, std::int64_t duration, B2DefaultRetention::Unit unit);

    static const B2RetentionUpdate none;

    bool operator==(const B2RetentionUpdate&) const = default;
};

// The default-encryption change of b2_update_bucket. A change without a mode clears the default.
struct B2EncryptionUpdate {
    std::optional<std::string> mode;
    std::optional<std::string> algorithm;

    static const B2EncryptionUpdate sseB2;
    static const B2EncryptionUpdate none;

    bool operator==(const B2EncryptionUpdate&) const = default;
};

inline const B2RetentionUpdate B2RetentionUpdate::none{};
inline const B2EncryptionUpdate B2EncryptionUpdate::sseB2{"SSE-B2", "AES256"};
inline const B2EncryptionUpdate B2EncryptionUpdate::none{};

// Strict on its own: only "governance" and "compliance" decode.
void from_json(const nlohmann::json& json, B2DefaultRetention::Mode& mode);
void from_json(const nlohmann::json& json, B2DefaultRetention::Unit& unit);
void to_json(nlohmann::json& json, B2DefaultRetention::Unit unit);
void from_json(const nlohmann::json& json, B2DefaultRetention::Period& period);
void to_json(nlohmann::json& json, const B2DefaultRetention::Period& period);
void from_json(const nlohmann::json& json, B2DefaultRetention& retention);
void from_json(const nlohmann::json& json, B2FileLockConfiguration& configuration);
void from_json(const nlohmann::json& json, B2ServerSideEncryption& encryption);
void to_json(nlohmann::json& json, const B2ServerSideEncryption& encryption);
void to_json(nlohmann::json& json, const B2RetentionUpdate& update);
void to_json(nlohmann::json& json, const B2EncryptionUpdate& update);

} // namespace nuvelo

template <>
struct std::hash<nuvelo::B2DefaultRetention::Period> {
    std::size_t operator()(const nuvelo::B2DefaultRetention::Period& period) const;
};
template <>
struct std::hash<nuvelo::B2DefaultRetention> {
    std::size_t operator()(const nuvelo::B2DefaultRetention& retention) const;
};
template <>
struct std::hash<nuvelo::B2FileLockConfiguration> {
    std::size_t operator()(const nuvelo::B2FileLockConfiguration& configuration) const;
};
template <>
struct std::hash<nuvelo::B2ServerSideEncryption> {
    std::size_t operator()(const nuvelo::B2ServerSideEncryption& encryption) const;
};
