/*
 * Decodes B2 application-key JSON into B2ApplicationKey, B2CreatedApplicationKey and B2KeysPage,
 * turns a key's millisecond expiry into a system_clock time point, and hashes keys. Each decoder
 * builds a local value and moves it into the output only at the end, so if any step throws, the
 * caller's object is left as it was. The created-key decoder reads the secret and then runs the
 * plain key decoder over the same JSON object. A keys page decodes every element of "keys" the
 * same way.
 */
#include "Nuvelo/account/B2ApplicationKey.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "Nuvelo/account/B2JsonDecoding.h"

namespace nuvelo {

using namespace accountjson;

std::optional<std::chrono::system_clock::time_point> B2ApplicationKey::expirationDate() const
{
    using Clock = std::chrono::system_clock;
    if (!expirationTimestamp)
        return std::nullopt;
    // Milliseconds convert exactly; a timestamp beyond what the clock can hold is clamped, not wrapped.
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max()).count();
    // Where the clock ticks in 64-bit nanoseconds, limit is about 9.22e12 ms, so a timestamp of
    // INT64_MAX ms becomes that limit instead of overflowing in the conversion below.
    const auto milliseconds = std::clamp<std::int64_t>(*expirationTimestamp, -limit, limit);
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(milliseconds)));
}

std::string B2CreatedApplicationKey::description() const
{
    return "B2CreatedApplicationKey(keyName: " + key.keyName + ", id: " + key.applicationKeyID +
           ", applicationKey: <redacted>)";
}

void from_json(const nlohmann::json& json, B2ApplicationKey& key)
{
    B2ApplicationKey decoded;
    decoded.applicationKeyID = requiredString(json, "applicationKeyId");
    decoded.keyName = requiredString(json, "keyName");
    decoded.accountID = requiredString(json, "accountId");
    // Capabilities land in a set, so a capability listed twice is kept once.
    for (auto& name : stringListValue(requiredMember(json, "capabilities"), "\"capabilities\""))
        decoded.capabilities.insert(B2Capability(std::move(name)));
    decoded.expirationTimestamp = optionalInt64(json, "expirationTimestamp");
    // "bucketIds" wins when both forms are present; with neither, bucketIDs stays empty, which
    // means every bucket.
    if (const auto* bucketIDs = presentMember(json, "bucketIds"))
        decoded.bucketIDs = stringListValue(*bucketIDs, "\"bucketIds\"");
    else if (auto bucketID = optionalString(json, "bucketId"))
        // The v3 answer (b2_create_key for one bucket) names its bucket in the single form; reading
        // only "bucketIds" would make a one-bucket key look like a key for every bucket.
        decoded.bucketIDs.push_back(std::move(*bucketID));
    decoded.namePrefix = optionalString(json, "namePrefix");
    key = std::move(decoded);
}

void from_json(const nlohmann::json& json, B2CreatedApplicationKey& created)
{
    B2CreatedApplicationKey decoded;
    decoded.applicationKey = requiredString(json, "applicationKey");
    // The secret and the key's fields come from one JSON object; the key decoder ignores
    // "applicationKey".
    decoded.key = json.get<B2ApplicationKey>();
    created = std::move(decoded);
}

void from_json(const nlohmann::json& json, B2KeysPage& page)
{
    B2KeysPage decoded;
    decoded.keys = listValue<B2ApplicationKey>(requiredMember(json, "keys"), "\"keys\"",
                                               [](const nlohmann::json& element) { return element.get<B2ApplicationKey>(); });
    decoded.nextApplicationKeyID = optionalString(json, "nextApplicationKeyId");
    page = std::move(decoded);
}

} // namespace nuvelo

using nuvelo::accountjson::hashAdd;
using nuvelo::accountjson::hashMix;

std::size_t std::hash<nuvelo::B2ApplicationKey>::operator()(const nuvelo::B2ApplicationKey& key) const
{
    std::size_t seed = 0;
    hashAdd(seed, key.applicationKeyID);
    hashAdd(seed, key.keyName);
    hashAdd(seed, key.accountID);
    // A set hashes the same in any order: combine its members' hashes by addition.
    std::size_t capabilities = 0;
    for (const auto& capability : key.capabilities)
        capabilities += std::hash<nuvelo::B2Capability>{}(capability);
    // Both the count and the order-free sum go into the seed, so two sets whose hashes add to the
    // same sum still differ when their sizes differ.
    hashMix(seed, key.capabilities.size());
    hashMix(seed, capabilities);
    // The remaining fields are combined in a fixed order; bucketIDs keeps B2's order, so the same
    // IDs in another order hash differently, as they also compare unequal.
    hashAdd(seed, key.expirationTimestamp);
    hashAdd(seed, key.bucketIDs);
    hashAdd(seed, key.namePrefix);
    return seed;
}
