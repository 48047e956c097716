#pragma once

// Application keys as B2 lists them, the answer of b2_create_key (the only
// answer that carries a key's secret) and one page of a key listing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "Nuvelo/core/B2Authorization.h"

namespace nuvelo {

struct B2ApplicationKey {
    std::string applicationKeyID;
    std::string keyName;
    std::string accountID;
    std::unordered_set<B2Capability> capabilities;
    std::optional<std::int64_t> expirationTimestamp; // milliseconds since 1970-01-01 UTC
    std::vector<std::string> bucketIDs;               // B2's order; empty: every bucket
    std::optional<std::string> namePrefix;

    const std::string& id() const { return applicationKeyID; }
    bool isBucketRestricted() const { return !bucketIDs.empty(); }
    bool hasSeveralBuckets() const { return bucketIDs.size() > 1; }
    std::optional<std::chrono::system_clock::time_point> expirationDate() const;

    bool operator==(const B2ApplicationKey&) const = default;
};

class B2CreatedApplicationKey {
public:
    std::string applicationKey; // the secret; B2 shows it only once
    B2ApplicationKey key;
    // Tries of the creation before the one B2 answered that may have made a key too (see B2LostTries); not
    // part of B2's answer.
    int lostTries = 0;

    const std::string& id() const { return key.applicationKeyID; }

    // Names the key and its ID; never the secret.
    std::string description() const;
    friend std::ostream& operator<<(std::ostream& out, const B2CreatedApplicationKey& created)
    {
        return out << created.description();
    }

    bool operator==(const B2CreatedApplicationKey&) const = default;
};

struct B2KeysPage {
    std::vector<B2ApplicationKey> keys;
    std::optional<std::string> nextApplicationKeyID; // none on the last page

    bool operator==(const B2KeysPage&) const = default;
};

void from_json(const nlohmann::json& json, B2ApplicationKey& key);
void from_json(const nlohmann::json& json, B2CreatedApplicationKey& created);
void from_json(const nlohmann::json& json, B2KeysPage& page);

} // namespace nuvelo

template <>
struct std::hash<nuvelo::B2ApplicationKey> {
    std::size_t operator()(const nuvelo::B2ApplicationKey& key) const;
};
