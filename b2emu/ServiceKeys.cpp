// Accounts and keys: b2_authorize_account, b2_create_key, b2_list_keys, b2_delete_key.

#include "b2emu/Service.h"

#include "b2emu/Codec.h"
#include "b2emu/ServiceSupport.h"

#include <fmt/format.h>

#include <algorithm>

namespace b2emu {

// Expects a Basic header whose payload is base64 of "keyId:secret". The header is parsed before
// the lock is taken, so a malformed header fails without touching shared state. Example: base64 of
// "abc:xyz" gives keyId "abc" and secret "xyz".
json Service::authorize(const std::string& header)
{
    if (!startsWith(header, "Basic "))
        fail(401, "bad_auth_token", "Authorization header must be Basic");
    // substr(6) skips exactly the six characters of "Basic ".
    const auto decoded = base64Decode(header.substr(6));
    if (!decoded)
        fail(400, "bad_request", "Authorization header is not valid base64");
    // Only the first colon splits the pair, so the secret may itself contain colons.
    const auto colon = decoded->find(':');
    if (colon == std::string::npos)
        fail(400, "bad_request", "Authorization header lacks a key ID and key");
    const std::string keyId = decoded->substr(0, colon), secret = decoded->substr(colon + 1);

    std::lock_guard lock(m_mutex);
    auto it = m_keys.find(keyId);
    // An unknown ID and a wrong secret give the same error, so the response does not reveal which
    // of the two failed.
    if (it == m_keys.end() || it->second.secret != secret)
        fail(401, "unauthorized", "invalid application key ID or application key");
    const Key& key = it->second;
    // Expiry is inclusive: a key whose expires equals now() is already rejected.
    if (key.expires && now() >= *key.expires)
        fail(401, "unauthorized", "application key has expired");

    Token t;
    t.kind = Token::Kind::account;
    t.keyId = key.id;
    // The account token lasts kTokenLifetime from now, whatever the key's own expiry is.
    t.expires = now() + kTokenLifetime;
    const std::string token = newToken(t, "4_004");

    // For an unrestricted key, buckets stays JSON null. For a restricted key, each bucket ID is
    // listed with its name, or with a null name when the ID is no longer in m_buckets.
    json buckets = nullptr;
    if (key.bucketIds) {
        buckets = json::array();
        for (const auto& id : *key.bucketIds) {
            auto b = m_buckets.find(id);
            buckets.push_back({{"id", id}, {"name", b == m_buckets.end() ? json(nullptr) : json(b->second.name)}});
        }
    }
    json allowed = {{"buckets", buckets},
                    {"capabilities", key.capabilities},
                    {"namePrefix", key.namePrefix ? json(*key.namePrefix) : json(nullptr)}};
    json storage = {{"apiUrl", m_baseURL},
                    {"downloadUrl", m_baseURL},
                    {"s3ApiUrl", m_s3URL},
                    {"recommendedPartSize", m_options.recommendedPartSize},
                    {"absoluteMinimumPartSize", m_options.absoluteMinimumPartSize},
                    {"allowed", allowed}};
    return json{{"accountId", key.accountId},
                {"authorizationToken", token},
                {"apiInfo", {{"storageApi", storage}}},
                {"applicationKeyExpirationTimestamp", key.expires ? json(*key.expires) : json(nullptr)}};
}

// From version 4 on, the whole bucketIds list is reported; earlier versions get only the first ID
// as bucketId. The secret appears only when withSecret is set, which createKeyOp does in its
// creation response.
json Service::keyJson(const Key& k, int apiVersion, bool withSecret) const
{
    json out = {{"keyName", k.name},
                {"applicationKeyId", k.id},
                {"capabilities", k.capabilities},
                {"accountId", k.accountId},
                {"expirationTimestamp", k.expires ? json(*k.expires) : json(nullptr)},
                {"namePrefix", k.namePrefix ? json(*k.namePrefix) : json(nullptr)},
                {"options", json::array({"s3"})}};
    if (apiVersion >= 4)
        out["bucketIds"] = k.bucketIds ? json(*k.bucketIds) : json(nullptr);
    else
        out["bucketId"] = k.bucketIds ? json(k.bucketIds->front()) : json(nullptr);
    if (withSecret)
        out["applicationKey"] = k.secret;
    return out;
}

json Service::createKeyOp(const Key& key, const json& r, int apiVersion)
{
    // accountId must be present, but its value is not compared; the new key always takes the
    // calling key's accountId.
    reqString(r, "accountId");
    auto capsJson = optJson(r, "capabilities", json::value_t::array);
    if (!capsJson || capsJson->empty())
        fail(400, "bad_request", "capabilities must name at least one capability");
    auto caps = stringArray(*capsJson, "capabilities");
    for (const auto& c : caps)
        if (!knownCapabilities().count(c))
            fail(400, "bad_request", fmt::format("unknown capability: {}", c));
    const std::string name = reqString(r, "keyName");
    if (name.empty() || name.size() > 100 || !std::all_of(name.begin(), name.end(), isNameChar))
        fail(400, "bad_request", "keyName may hold letters, digits and \"-\" only (at most 100)");
    std::optional<int64_t> valid = optInt(r, "validDurationInSeconds");
    // 86,400,000 seconds is 1000 days. The duration is given in seconds and is turned into
    // milliseconds when the expiry is set.
    if (valid && (*valid < 1 || *valid >= 86'400'000))
        fail(400, "bad_request", "validDurationInSeconds must be positive and less than 1000 days");
    std::optional<std::vector<std::string>> bucketIds;
    // The bucket member changed with version 4; taking the wrong one silently would mint an unrestricted key.
    if (apiVersion >= 4 && member(r, "bucketId"))
        fail(400, "bad_request", "unknown field bucketId: version 4 takes bucketIds");
    if (apiVersion < 4 && member(r, "bucketIds"))
        fail(400, "bad_request", "unknown field bucketIds: use version 4 for several buckets");
    if (apiVersion >= 4) {
        if (auto ids = optJson(r, "bucketIds", json::value_t::array))
            bucketIds = stringArray(*ids, "bucketIds");
    } else if (auto id = optString(r, "bucketId")) {
        bucketIds = std::vector<std::string>{*id};
    }
    // An empty list means no bucket restriction, so a restricted key always names at least one
    // bucket.
    if (bucketIds && bucketIds->empty())
        bucketIds.reset();
    if (bucketIds) {
        for (const auto& id : *bucketIds) {
            auto b = m_buckets.find(id);
            // A bucket owned by another account is reported the same way as one that does not
            // exist.
            if (b == m_buckets.end() || b->second.accountId != key.accountId)
                fail(400, "bad_request", fmt::format("Invalid bucketId: {}", id));
        }
        for (const auto& c : caps)
            if (accountOnlyCapabilities().count(c))
                fail(400, "bad_request", fmt::format("a key restricted to buckets cannot have {}", c));
    }
    if (key.bucketIds) {
        // A bucket-limited key cannot mint keys (it has no writeKeys); kept for clarity of intent.
        fail(401, "unauthorized", "a key restricted to buckets cannot create keys");
    }
    Key k;
    // The ID is "004", then the accountId, then the counter padded to ten digits. For example,
    // account "a1" with counter 7 gives "004a10000000007". The loop skips any ID that is already
    // taken.
    do {
        k.id = fmt::format("004{}{:010d}", key.accountId, ++m_keyCounter);
    } while (m_keys.count(k.id));
    k.secret = "K004" + randomAlnum(27);
    k.name = name;
    k.accountId = key.accountId;
    k.capabilities = caps;
    k.bucketIds = bucketIds;
    k.namePrefix = optString(r, "namePrefix");
    if (valid)
        k.expires = now() + *valid * 1000;
    // Every check above has passed before m_keys is changed, so a failed request leaves no partial
    // key behind.
    m_keys[k.id] = k;
    return keyJson(k, apiVersion, true);
}

// Walks m_keys in key ID order, starting at startApplicationKeyId inclusive. Master keys and keys
// of other accounts are skipped. After max matching keys, the ID of the next match becomes
// nextApplicationKeyId, which the client passes back as the start of the next page.
json Service::listKeys(const Key& key, const json& r, int apiVersion)
{
    reqString(r, "accountId");
    int64_t max = optInt(r, "maxKeyCount").value_or(100);
    if (max < 1 || max > 10000)
        fail(400, "bad_request", "maxKeyCount must be between 1 and 10000");
    // An empty start makes lower_bound begin at the first key.
    const std::string start = optString(r, "startApplicationKeyId").value_or("");
    json keys = json::array();
    json next = nullptr;
    for (auto it = m_keys.lower_bound(start); it != m_keys.end(); ++it) {
        const Key& k = it->second;
        if (k.accountId != key.accountId || k.master)
            continue;
        // The limit is tested before pushing. With max 2 and three matching keys, the third key's
        // ID becomes next; with exactly two matches, next stays null.
        if (static_cast<int64_t>(keys.size()) == max) {
            next = k.id;
            break;
        }
        keys.push_back(keyJson(k, apiVersion, false));
    }
    return json{{"keys", keys}, {"nextApplicationKeyId", next}};
}

json Service::deleteKey(const Key& key, const json& r, int apiVersion)
{
    const std::string id = reqString(r, "applicationKeyId");
    auto it = m_keys.find(id);
    // Master keys and keys of other accounts are reported as invalid IDs, just like missing ones.
    if (it == m_keys.end() || it->second.accountId != key.accountId || it->second.master)
        fail(400, "bad_request", fmt::format("Invalid applicationKeyId: {}", id));
    // The response is built before erase, because erase invalidates the iterator and destroys the
    // key.
    json out = keyJson(it->second, apiVersion, false);
    m_keys.erase(it);
    return out;
}

}  // namespace b2emu
