// Buckets: b2_list_buckets, b2_create_bucket, b2_update_bucket, b2_delete_bucket and their settings.

#include "b2emu/Service.h"

#include "b2emu/Codec.h"
#include "b2emu/ServiceSupport.h"

#include <fmt/format.h>

#include <algorithm>

namespace b2emu {

// Returns a reference into m_buckets, so callers such as updateBucket can overwrite the stored
// bucket through it. An unknown id goes to fail with status 400 and the caller's error code; the
// next line dereferences the iterator, so fail is relied on not to return.
Bucket& Service::bucketById(const std::string& id, const char* code)
{
    auto it = m_buckets.find(id);
    if (it == m_buckets.end())
        fail(400, code, fmt::format("Invalid bucketId: {}", id));
    return it->second;
}

// Builds the API view of one bucket. The file lock, encryption and replication sections each
// depend on a capability of the requesting key; without it the section says
// isClientAuthorizedToRead false and the stored value is not shown.
json Service::bucketJson(const Bucket& b, const Key& key) const
{
    json out = {{"accountId", b.accountId},   {"bucketId", b.id},
                {"bucketName", b.name},       {"bucketType", b.type},
                {"bucketInfo", b.info},       {"corsRules", b.corsRules},
                {"lifecycleRules", b.lifecycleRules}, {"revision", b.revision},
                {"options", b.s3 ? json::array({"s3"}) : json::array()}};
    if (key.has("readBucketRetentions")) {
        // A stored retention whose mode is missing or null is reported with both mode and period
        // null; updateBucket stores {"mode": null} when clearing, so this fills in the absent
        // period.
        json retention = b.defaultRetention.value("mode", json()).is_null()
                             ? json{{"mode", nullptr}, {"period", nullptr}}
                             : b.defaultRetention;
        out["fileLockConfiguration"] = {{"isClientAuthorizedToRead", true},
                                        {"value", {{"isFileLockEnabled", b.fileLock}, {"defaultRetention", retention}}}};
    } else {
        // The two sections below drop "value" entirely when unauthorized, but this one keeps
        // "value" as an explicit null.
        out["fileLockConfiguration"] = {{"isClientAuthorizedToRead", false}, {"value", nullptr}};
    }
    if (key.has("readBucketEncryption"))
        out["defaultServerSideEncryption"] = {{"isClientAuthorizedToRead", true}, {"value", b.defaultSse}};
    else
        out["defaultServerSideEncryption"] = {{"isClientAuthorizedToRead", false}};
    if (key.has("readBucketReplications"))
        out["replicationConfiguration"] = {{"isClientAuthorizedToRead", true}, {"value", b.replication}};
    else
        out["replicationConfiguration"] = {{"isClientAuthorizedToRead", false}};
    return out;
}

json Service::listBuckets(const Key& key, const json& r)
{
    // accountId must be present as a string, but its value is never compared; buckets are filtered
    // by the key's own accountId below.
    reqString(r, "accountId");
    const auto bucketId = optString(r, "bucketId");
    const auto bucketName = optString(r, "bucketName");
    // By default restricted and shared buckets are left out; they are listed only when named in
    // bucketTypes or through "all".
    std::set<std::string> types = {"allPublic", "allPrivate", "snapshot"};
    if (auto t = optJson(r, "bucketTypes", json::value_t::array)) {
        auto list = stringArray(*t, "bucketTypes");
        if (list.empty())
            fail(400, "bad_request", "bucketTypes must not be empty");
        // "all" must be the only entry and expands to all five valid types: ["all"] lists every
        // type, ["allPublic","snapshot"] lists just those two, and ["all","snapshot"] is rejected.
        const bool all = std::find(list.begin(), list.end(), "all") != list.end();
        if (all && list.size() > 1)
            fail(400, "bad_request", "bucketTypes may not mix \"all\" with other types");
        static const std::set<std::string> valid = {"allPublic", "allPrivate", "snapshot", "restricted", "shared"};
        for (const auto& name : list)
            if (name != "all" && !valid.count(name))
                fail(400, "bad_request", fmt::format("unknown bucket type {}", name));
        types = all ? valid : std::set<std::string>(list.begin(), list.end());
    }
    // A key limited to some buckets must name one. A bucketId is checked by requireBucketAccess,
    // and a bucketName must match the name of one of the key's buckets; when both are given both
    // checks apply.
    if (key.bucketIds) {
        if (!bucketId && !bucketName)
            fail(401, "unauthorized", "application key is restricted to buckets: name one of them");
        if (bucketId)
            requireBucketAccess(key, *bucketId);
        if (bucketName) {
            bool allowed = false;
            for (const auto& id : *key.bucketIds) {
                auto b = m_buckets.find(id);
                // The loop does not stop at the first match; ids in the key that are no longer in
                // m_buckets are skipped.
                allowed = allowed || (b != m_buckets.end() && b->second.name == *bucketName);
            }
            if (!allowed)
                fail(401, "unauthorized", "application key is not allowed to access this bucket");
        }
    }
    std::vector<const Bucket*> found;
    for (const auto& [id, b] : m_buckets) {
        if (b.accountId != key.accountId || !types.count(b.type))
            continue;
        // When both bucketId and bucketName are given they must describe the same bucket,
        // otherwise the result is an empty list rather than an error.
        if ((bucketId && b.id != *bucketId) || (bucketName && b.name != *bucketName))
            continue;
        found.push_back(&b);
    }
    // Sorting by name makes the output order independent of how m_buckets, which is keyed by id,
    // iterates.
    std::sort(found.begin(), found.end(), [](const Bucket* a, const Bucket* b) { return a->name < b->name; });
    json out = json::array();
    for (const Bucket* b : found)
        out.push_back(bucketJson(*b, key));
    return json{{"buckets", out}};
}

// Applies the optional settings of a create or update request to b, which both callers pass as a
// bucket not yet stored: a new one, or a copy of the stored one. A fail partway through therefore
// leaves m_buckets unchanged. Each setting present in r replaces its whole field, and absent ones
// keep their previous value.
void Service::validateBucketSettings(const json& r, Bucket& b, const Key& key, bool creating)
{
    if (auto info = optJson(r, "bucketInfo", json::value_t::object)) {
        // Every bucketInfo value must be a string; planDownload reads the Cache-Control entry with
        // get<std::string>.
        for (const auto& [k, v] : info->items())
            if (!v.is_string())
                fail(400, "bad_request", "bucketInfo values must be strings");
        b.info = *info;
    }
    if (auto rules = optJson(r, "lifecycleRules", json::value_t::array)) {
        if (rules->size() > 100)
            fail(400, "bad_request", "too many lifecycle rules (at most 100)");
        // Prefixes seen so far, for the overlap test. Two rules overlap when either prefix starts
        // with the other, so "logs/" and "logs/old/" are rejected together while "logs/" and
        // "tmp/" are accepted.
        std::vector<std::string> prefixes;
        json stored = json::array();
        for (const auto& rule : *rules) {
            if (!rule.is_object())
                fail(400, "bad_request", "a lifecycle rule must be an object");
            const std::string prefix = reqString(rule, "fileNamePrefix");
            json out = {{"fileNamePrefix", prefix}};
            // Each rule needs at least one of the three day counts, and each given count must be
            // at least 1. Counts left out are stored as explicit nulls, so every stored rule
            // carries all three keys.
            bool any = false;
            for (const char* name : {"daysFromUploadingToHiding", "daysFromHidingToDeleting",
                                     "daysFromStartingToCancelingUnfinishedLargeFiles"}) {
                auto days = optInt(rule, name);
                if (days && *days <= 0)
                    fail(400, "bad_request", fmt::format("{} must be a positive number of days", name));
                any = any || days.has_value();
                out[name] = days ? json(*days) : json(nullptr);
            }
            if (!any)
                fail(400, "bad_request", "a lifecycle rule needs at least one number of days");
            for (const auto& p : prefixes)
                if (startsWith(p, prefix) || startsWith(prefix, p))
                    fail(400, "bad_request",
                         fmt::format("lifecycle rules for \"{}\" and \"{}\" overlap", p, prefix));
            prefixes.push_back(prefix);
            stored.push_back(out);
        }
        b.lifecycleRules = stored;
    }
    if (auto rules = optJson(r, "corsRules", json::value_t::array)) {
        if (rules->size() > 100)
            fail(400, "bad_request", "too many CORS rules (at most 100)");
        std::set<std::string> names;
        json stored = json::array();
        for (const auto& rule : *rules) {
            if (!rule.is_object())
                fail(400, "bad_request", "a CORS rule must be an object");
            const std::string name = reqString(rule, "corsRuleName");
            // Rule names are 6 to 50 characters that pass isNameChar and must not begin with "b2-"
            // in any letter case; a repeated name is rejected through the set below.
            if (name.size() < 6 || name.size() > 50 || !std::all_of(name.begin(), name.end(), isNameChar) ||
                startsWith(lowerASCII(name), "b2-"))
                fail(400, "bad_request", fmt::format("invalid CORS rule name: {}", name));
            if (!names.insert(name).second)
                fail(400, "bad_request", fmt::format("duplicate CORS rule name: {}", name));
            // Running total of the lengths of the rule's name, origins, operations and header
            // strings; a rule reaching 1000 is rejected, so a total of 999 passes and 1000 fails.
            size_t bytes = name.size();
            auto origins = optJson(rule, "allowedOrigins", json::value_t::array);
            if (!origins || origins->empty())
                fail(400, "bad_request", "allowedOrigins is required");
            for (const auto& o : stringArray(*origins, "allowedOrigins")) {
                // An origin may contain at most one "*" wildcard.
                if (std::count(o.begin(), o.end(), '*') > 1)
                    fail(400, "bad_request", fmt::format("an origin may hold one \"*\" at most: {}", o));
                bytes += o.size();
            }
            auto ops = optJson(rule, "allowedOperations", json::value_t::array);
            if (!ops || ops->empty())
                fail(400, "bad_request", "allowedOperations is required");
            // Each operation must appear in kCorsOperations.
            for (const auto& o : stringArray(*ops, "allowedOperations")) {
                if (!kCorsOperations.count(o))
                    fail(400, "bad_request", fmt::format("unknown CORS operation: {}", o));
                bytes += o.size();
            }
            for (const char* listName : {"allowedHeaders", "exposeHeaders"})
                if (auto list = optJson(rule, listName, json::value_t::array))
                    for (const auto& h : stringArray(*list, listName))
                        bytes += h.size();
            // maxAgeSeconds is required and must lie within 0 to 86400 inclusive.
            auto maxAge = optInt(rule, "maxAgeSeconds");
            if (!maxAge || *maxAge < 0 || *maxAge > 86400)
                fail(400, "bad_request", "maxAgeSeconds must be between 0 and 86400");
            if (bytes >= 1000)
                fail(400, "bad_request", fmt::format("CORS rule {} is too large", name));
            // The rule is stored exactly as submitted, including any fields not checked above.
            stored.push_back(rule);
        }
        b.corsRules = stored;
    }
    // Setting encryption needs writeBucketEncryption only when the field is sent. A missing mode
    // means none, and SSE-B2 stores the given algorithm or AES256 when none is given; any other
    // mode is rejected.
    if (auto sse = optJson(r, "defaultServerSideEncryption", json::value_t::object)) {
        requireCapability(key, "writeBucketEncryption");
        const json* mode = member(*sse, "mode");
        if (!mode || *mode == "none")
            b.defaultSse = {{"mode", "none"}};
        else if (*mode == "SSE-B2")
            b.defaultSse = {{"mode", "SSE-B2"}, {"algorithm", sse->value("algorithm", "AES256")}};
        else
            fail(400, "bad_request", "default encryption must be SSE-B2 or none");
    }
    // Changing replication needs writeBucketReplications; the whole configuration is rebuilt from
    // the request below.
    if (auto repl = optJson(r, "replicationConfiguration", json::value_t::object)) {
        requireCapability(key, "writeBucketReplications");
        const json* source = member(*repl, "asReplicationSource");
        const json* dest = member(*repl, "asReplicationDestination");
        checkReplicationKeys(source, dest, b);
        if (source) {
            // The source application key must exist and belong to the same account as the bucket.
            const std::string keyId = reqString(*source, "sourceApplicationKeyId");
            auto k = m_keys.find(keyId);
            if (k == m_keys.end() || k->second.accountId != b.accountId)
                fail(400, "bad_request", fmt::format("unknown source application key {}", keyId));
            // One or two replication rules are required.
            auto rules = optJson(*source, "replicationRules", json::value_t::array);
            if (!rules || rules->empty())
                fail(400, "bad_request", "replicationRules is required");
            if (rules->size() > 2)
                fail(400, "bad_request", "a bucket may have at most two replication rules");
            std::set<std::string> names;
            for (const auto& rule : *rules) {
                const std::string name = reqString(rule, "replicationRuleName");
                // Replication rule names are 1 to 64 characters, each passing isNameChar or being
                // an underscore, and unique within the request.
                if (name.empty() || name.size() > 64 ||
                    !std::all_of(name.begin(), name.end(), [](char c) { return isNameChar(c) || c == '_'; }))
                    fail(400, "bad_request", fmt::format("invalid replication rule name: {}", name));
                if (!names.insert(name).second)
                    fail(400, "bad_request", fmt::format("duplicate replication rule name: {}", name));
                const std::string destId = reqString(rule, "destinationBucketId");
                auto destBucket = m_buckets.find(destId);
                if (destBucket == m_buckets.end())
                    fail(400, "bad_request", fmt::format("unknown destination bucket {}", destId));
                // The destination bucket must already be stored as a replication destination whose
                // sourceToDestinationKeyMapping lists this source key id. The destination side
                // therefore has to be set up before the source side.
                const json& destRepl = destBucket->second.replication;
                const bool mapped = destRepl.is_object() && destRepl.contains("asReplicationDestination") &&
                                    destRepl["asReplicationDestination"].is_object() &&
                                    destRepl["asReplicationDestination"]
                                        .value("sourceToDestinationKeyMapping", json::object())
                                        .contains(keyId);
                if (!mapped)
                    fail(400, "bad_request",
                         fmt::format("destination bucket {} does not accept replication from key {}", destId, keyId));
                // fileNamePrefix must be present as a string; its value is not otherwise checked
                // or used here.
                reqString(rule, "fileNamePrefix");
                // priority is optional; when given it must be a positive value that fits in a
                // signed 32-bit integer.
                if (auto p = optInt(rule, "priority"); p && (*p < 1 || *p > 2147483647))
                    fail(400, "bad_request", "priority must be between 1 and 2147483647");
            }
            // Checked only on creation, where b.fileLock already holds the request's
            // fileLockEnabled; updateBucket handles the other order, refusing to turn Object Lock
            // on for a bucket that is already a source.
            if (b.fileLock && creating)
                fail(400, "source_replication_conflict", "a replication source cannot use Object Lock");
        }
        if (dest) {
            auto mapping = optJson(*dest, "sourceToDestinationKeyMapping", json::value_t::object);
            if (!mapping)
                fail(400, "bad_request", "sourceToDestinationKeyMapping is required");
            // Only the mapping's values are checked, each against the keys of the bucket's
            // account; the source key ids used as map keys are not looked up.
            for (const auto& [src, dst] : mapping->items()) {
                if (!dst.is_string())
                    fail(400, "bad_request", "key mapping values must be key IDs");
                auto k = m_keys.find(dst.get<std::string>());
                if (k == m_keys.end() || k->second.accountId != b.accountId)
                    fail(400, "bad_request", fmt::format("unknown destination application key {}", dst.dump()));
            }
        }
        // An object naming neither side clears replication to null; otherwise both sides are
        // stored as submitted, with an absent side stored as null.
        if (!source && !dest)
            b.replication = nullptr;
        else
            b.replication = {{"asReplicationSource", source ? *source : json(nullptr)},
                             {"asReplicationDestination", dest ? *dest : json(nullptr)}};
    }
}

json Service::createBucket(const Key& key, const json& r)
{
    reqString(r, "accountId");
    // Keys restricted to buckets may not create buckets.
    if (key.bucketIds)
        fail(401, "unauthorized", "a key restricted to buckets cannot create buckets");
    const std::string name = reqString(r, "bucketName");
    const std::string type = reqString(r, "bucketType");
    // Bucket names are 6 to 63 characters that pass isNameChar and may not begin with "b2-" in any
    // case. Only allPublic and allPrivate can be created, though listBuckets accepts further
    // types.
    if (name.size() < 6 || name.size() > 63 || !std::all_of(name.begin(), name.end(), isNameChar) ||
        startsWith(lowerASCII(name), "b2-"))
        fail(400, "bad_request", fmt::format("Invalid bucket name: {}", name));
    if (type != "allPublic" && type != "allPrivate")
        fail(400, "bad_request", fmt::format("Invalid bucket type: {}", type));
    // Names are unique across every account and compared case-insensitively, so "MyBucket01" is
    // refused while "mybucket01" exists.
    for (const auto& [id, b] : m_buckets)
        if (lowerASCII(b.name) == lowerASCII(name))
            fail(400, "duplicate_bucket_name", fmt::format("Bucket name is already in use: {}", name));
    // With 100 buckets already in the account the next create is refused; creating the 100th is
    // still allowed.
    const auto count = std::count_if(m_buckets.begin(), m_buckets.end(),
                                     [&](const auto& e) { return e.second.accountId == key.accountId; });
    if (count >= 100)
        fail(400, "too_many_buckets", "Account already has the maximum number of buckets: 100");
    Bucket b;
    // A random 24-hex-digit id is drawn again until it is unused.
    do {
        b.id = randomHex(24);
    } while (m_buckets.count(b.id));
    b.name = name;
    b.accountId = key.accountId;
    b.type = type;
    // Object Lock is set before validateBucketSettings so its replication check sees it; false or
    // missing leaves it off and needs no capability.
    if (auto lock = optBool(r, "fileLockEnabled"); lock && *lock) {
        requireCapability(key, "writeBucketRetentions");
        b.fileLock = true;
    }
    validateBucketSettings(r, b, key, true);
    // Every check is done before anything is stored, so a failed create leaves nothing behind.
    // This line creates the bucket's empty version map alongside the bucket itself.
    m_files[b.id];
    // The bucket is moved into m_buckets, and the response is built from the stored copy.
    auto& stored = m_buckets[b.id] = std::move(b);
    return bucketJson(stored, key);
}

json Service::updateBucket(const Key& key, const json& r)
{
    const std::string id = reqString(r, "bucketId");
    // requireBucketAccess runs before the lookup, so when it rejects the key, that error is
    // reported even for an unknown id.
    requireBucketAccess(key, id);
    Bucket& current = bucketById(id);
    if (current.accountId != key.accountId)
        fail(400, "bad_bucket_id", fmt::format("Invalid bucketId: {}", id));
    // The request must contain at least one of these fields; a request carrying only ifRevisionIs
    // is refused as nothing to update.
    static const std::set<std::string> changeable = {
        "bucketType",           "bucketInfo",       "corsRules", "lifecycleRules", "defaultRetention",
        "defaultServerSideEncryption", "fileLockEnabled", "replicationConfiguration"};
    bool any = false;
    for (const auto& name : changeable)
        any = any || r.contains(name);
    if (!any)
        fail(400, "bad_request", "nothing to update");
    // Changes go into a copy; the stored bucket is overwritten only after every check, including
    // the revision guard, has passed.
    Bucket b = current;
    if (auto type = optString(r, "bucketType")) {
        if (*type != "allPublic" && *type != "allPrivate")
            fail(400, "bad_request", fmt::format("Invalid bucket type: {}", *type));
        b.type = *type;
    }
    // Object Lock can be switched on but never off; sending true for an already locked bucket
    // changes nothing but still needs writeBucketRetentions.
    if (auto lock = optBool(r, "fileLockEnabled")) {
        requireCapability(key, "writeBucketRetentions");
        if (!*lock && b.fileLock)
            fail(400, "file_lock_conflict", "Object Lock cannot be disabled once enabled");
        if (*lock && !b.fileLock) {
            if (b.replication.is_object() && b.replication.value("asReplicationSource", json()).is_object())
                fail(400, "source_replication_conflict", "Object Lock cannot be enabled on a replication source");
            b.fileLock = true;
        }
    }
    // Handled after fileLockEnabled, so a request that enables Object Lock may set a default
    // retention in the same call.
    if (auto retention = optJson(r, "defaultRetention", json::value_t::object)) {
        requireCapability(key, "writeBucketRetentions");
        const json* mode = member(*retention, "mode");
        // A retention without a mode is cleared to {"mode": null}, which bucketJson reports with a
        // null period.
        if (!mode) {
            b.defaultRetention = {{"mode", nullptr}};
        } else {
            if (!b.fileLock)
                fail(400, "bad_request", "default retention needs a bucket with Object Lock enabled");
            if (*mode != "governance" && *mode != "compliance")
                fail(400, "bad_request", "retention mode must be governance or compliance");
            const json* period = member(*retention, "period");
            if (!period || !period->is_object())
                fail(400, "bad_request", "a default retention needs a period");
            auto duration = optInt(*period, "duration");
            const auto unit = optString(*period, "unit");
            // A valid period is, for example, {"duration": 30, "unit": "days"}; zero or negative
            // durations and any other unit are refused.
            if (!duration || *duration <= 0 || !unit || (*unit != "days" && *unit != "years"))
                fail(400, "bad_request", "retention period must be a positive number of days or years");
            b.defaultRetention = {{"mode", *mode}, {"period", {{"duration", *duration}, {"unit", *unit}}}};
        }
    }
    validateBucketSettings(r, b, key, false);
    // The revision guard is tested after validation, so an invalid request fails with its
    // validation error even when the revision is stale. With revision 3 and ifRevisionIs 2 the
    // result is 409 "revision is 3, not 2", and a successful update moves the revision to 4.
    if (auto guard = optInt(r, "ifRevisionIs"); guard && *guard != current.revision)
        fail(409, "conflict", fmt::format("revision is {}, not {}", current.revision, *guard));
    b.revision = current.revision + 1;
    // Replaces the stored bucket wholesale with the checked copy.
    current = b;
    return bucketJson(current, key);
}

json Service::deleteBucket(const Key& key, const json& r)
{
    reqString(r, "accountId");
    const std::string id = reqString(r, "bucketId");
    // Keys restricted to buckets may not delete buckets, and a bucket of another account is
    // reported like an unknown id.
    if (key.bucketIds)
        fail(401, "unauthorized", "a key restricted to buckets cannot delete buckets");
    auto it = m_buckets.find(id);
    if (it == m_buckets.end() || it->second.accountId != key.accountId)
        fail(400, "bad_bucket_id", fmt::format("Invalid bucketId: {}", id));
    // Any entry in the bucket's version map blocks deletion.
    if (!m_files[id].empty())
        fail(400, "cannot_delete_non_empty_bucket", "Bucket is not empty");
    // The response is built before the erase because it reads the bucket being removed.
    json out = bucketJson(it->second, key);
    m_buckets.erase(it);
    m_files.erase(id);
    return out;
}

}  // namespace b2emu
