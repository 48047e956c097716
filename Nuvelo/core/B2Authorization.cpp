/*
 * Defines the capability names a key may hold and decodes the b2_authorize_account answer. Each
 * named constant is a static B2Capability whose text is its own identifier; allOrdered, all and
 * notForBucketKeys are function-local statics built from plain strings on first call. fromJSON
 * checks every member it reads and throws on the first problem, using the unnamed-namespace
 * helpers to treat null like absence and to reject wrong types. The bucket accessors on StorageAPI
 * read the decoded restriction list.
 */
#include "Nuvelo/core/B2Authorization.h"

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Nuvelo/core/B2URL.h"

namespace nuvelo {

// Stringizes the identifier, so each constant's raw value equals its C++ name, e.g. listFiles
// holds "listFiles".
#define NUVELO_CAPABILITY(name) const B2Capability B2Capability::name{#name};
NUVELO_CAPABILITY(listBuckets)
NUVELO_CAPABILITY(listAllBucketNames)
NUVELO_CAPABILITY(readBuckets)
NUVELO_CAPABILITY(writeBuckets)
NUVELO_CAPABILITY(deleteBuckets)
NUVELO_CAPABILITY(readBucketCors)
NUVELO_CAPABILITY(writeBucketCors)
NUVELO_CAPABILITY(readBucketInfo)
NUVELO_CAPABILITY(writeBucketInfo)
NUVELO_CAPABILITY(readBucketType)
NUVELO_CAPABILITY(writeBucketType)
NUVELO_CAPABILITY(readBucketLifecycleRules)
NUVELO_CAPABILITY(writeBucketLifecycleRules)
NUVELO_CAPABILITY(readBucketNotifications)
NUVELO_CAPABILITY(writeBucketNotifications)
NUVELO_CAPABILITY(readBucketReplications)
NUVELO_CAPABILITY(writeBucketReplications)
NUVELO_CAPABILITY(readBucketLogging)
NUVELO_CAPABILITY(writeBucketLogging)
NUVELO_CAPABILITY(readBucketPolicy)
NUVELO_CAPABILITY(writeBucketPolicy)
NUVELO_CAPABILITY(readBucketEncryption)
NUVELO_CAPABILITY(writeBucketEncryption)
NUVELO_CAPABILITY(readBucketRetentions)
NUVELO_CAPABILITY(writeBucketRetentions)
NUVELO_CAPABILITY(listFiles)
NUVELO_CAPABILITY(readFiles)
NUVELO_CAPABILITY(shareFiles)
NUVELO_CAPABILITY(writeFiles)
NUVELO_CAPABILITY(deleteFiles)
NUVELO_CAPABILITY(readFileRetentions)
NUVELO_CAPABILITY(writeFileRetentions)
NUVELO_CAPABILITY(readFileLegalHolds)
NUVELO_CAPABILITY(writeFileLegalHolds)
NUVELO_CAPABILITY(bypassGovernance)
NUVELO_CAPABILITY(listKeys)
NUVELO_CAPABILITY(writeKeys)
NUVELO_CAPABILITY(deleteKeys)
#undef NUVELO_CAPABILITY

const std::vector<B2Capability>& B2Capability::allOrdered()
{
    // Built from names rather than the constants above, so first use never meets an unconstructed global.
    static const std::vector<B2Capability> ordered = [] {
        // Must list the same names as the constants, in the same order; allOrdered's order is what
        // callers see.
        const char* names[] = {
            "listBuckets", "listAllBucketNames", "readBuckets", "writeBuckets", "deleteBuckets", "readBucketCors",
            "writeBucketCors", "readBucketInfo", "writeBucketInfo", "readBucketType", "writeBucketType",
            "readBucketLifecycleRules", "writeBucketLifecycleRules", "readBucketNotifications",
            "writeBucketNotifications", "readBucketReplications", "writeBucketReplications", "readBucketLogging",
            "writeBucketLogging", "readBucketPolicy", "writeBucketPolicy", "readBucketEncryption",
            "writeBucketEncryption", "readBucketRetentions", "writeBucketRetentions", "listFiles", "readFiles",
            "shareFiles", "writeFiles", "deleteFiles", "readFileRetentions", "writeFileRetentions",
            "readFileLegalHolds", "writeFileLegalHolds", "bypassGovernance", "listKeys", "writeKeys", "deleteKeys"};
        std::vector<B2Capability> out;
        for (const char* name : names)
            out.emplace_back(name);
        return out;
    }();
    return ordered;
}

const std::unordered_set<B2Capability>& B2Capability::all()
{
    // Both iterators come from the same static vector, so the range is valid.
    static const std::unordered_set<B2Capability> set(allOrdered().begin(), allOrdered().end());
    return set;
}

const std::unordered_set<B2Capability>& B2Capability::notForBucketKeys()
{
    // Made from strings for the same reason as allOrdered: it may run before the constants exist.
    static const std::unordered_set<B2Capability> set{B2Capability("listKeys"), B2Capability("writeKeys"),
                                                      B2Capability("deleteKeys"), B2Capability("deleteBuckets")};
    return set;
}

// The input set has no order, so the result is sorted to be stable. Example: {"readFiles", "zeta",
// "alpha"} gives ["alpha", "zeta"].
std::vector<std::string> B2Capability::unknownNames(const std::unordered_set<B2Capability>& capabilities)
{
    std::vector<std::string> names;
    for (const auto& capability : capabilities)
        if (!all().contains(capability))
            names.push_back(capability.rawValue());
    std::sort(names.begin(), names.end());
    return names;
}

void from_json(const nlohmann::json& json, B2Capability& capability)
{
    // Any string is accepted and kept; a non-string JSON value makes get throw.
    capability = B2Capability(json.get<std::string>());
}

// An ID only for exactly one bucket: an empty list (no limit) or several buckets both give
// nullopt.
std::optional<std::string> B2Authorization::StorageAPI::restrictedBucketID() const
{
    if (allowed.buckets.size() != 1)
        return std::nullopt;
    return allowed.buckets.front().id;
}

// Can be nullopt even with one bucket, since the restriction's name is optional.
std::optional<std::string> B2Authorization::StorageAPI::restrictedBucketName() const
{
    if (allowed.buckets.size() != 1)
        return std::nullopt;
    return allowed.buckets.front().name;
}

namespace {

using json = nlohmann::json;

// Treats a missing member and an explicit null alike, returning nullptr for both.
const json* present(const json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

// at throws when the member is missing; a present non-object throws a type_error naming the
// member.
const json& requiredObject(const json& object, const char* key)
{
    const json& value = object.at(key);
    if (!value.is_object())
        throw json::type_error::create(302, std::string("\"") + key + "\" must be an object, but is " + value.type_name(), &value);
    return value;
}

// Accepts only JSON integers, so 5.0 or "5" throw instead of being converted.
std::int64_t integer(const json& value, const char* key)
{
    if (!value.is_number_integer())
        throw json::type_error::create(302, std::string("\"") + key + "\" must be an integer, but is " + value.type_name(), &value);
    return value.get<std::int64_t>();
}

// Keeps the text exactly as given; parseURL only validates it.
std::string requiredURL(const json& object, const char* key)
{
    std::string text = object.at(key).get<std::string>();
    if (!parseURL(text))
        throw std::invalid_argument(std::string("\"") + key + "\" is not a URL");
    return text;
}

} // namespace

// Reads members in a fixed order and throws at the first failure, so a partial B2Authorization is
// never returned.
B2Authorization B2Authorization::fromJSON(const json& root)
{
    if (!root.is_object())
        throw json::type_error::create(302, std::string("answer must be an object, but is ") + root.type_name(), &root);
    B2Authorization a;
    a.accountID = root.at("accountId").get<std::string>();
    a.authorizationToken = root.at("authorizationToken").get<std::string>();
    if (const json* expiry = present(root, "applicationKeyExpirationTimestamp"))
        a.applicationKeyExpirationTimestamp = integer(*expiry, "applicationKeyExpirationTimestamp");
    const json& apiInfo = requiredObject(root, "apiInfo");
    const json& storage = requiredObject(apiInfo, "storageApi");
    a.storage.apiURL = requiredURL(storage, "apiUrl");
    // s3ApiUrl is optional and null counts as absent, but when given it must parse as a URL.
    if (const json* s3 = present(storage, "s3ApiUrl")) {
        std::string text = s3->get<std::string>();
        if (!parseURL(text))
            throw std::invalid_argument("\"s3ApiUrl\" is not a URL");
        a.storage.s3URL = std::move(text);
    }
    a.storage.downloadURL = requiredURL(storage, "downloadUrl");
    // Both part sizes are required and must be integers.
    a.storage.recommendedPartSize = integer(storage.at("recommendedPartSize"), "recommendedPartSize");
    a.storage.absoluteMinimumPartSize = integer(storage.at("absoluteMinimumPartSize"), "absoluteMinimumPartSize");
    const json& allowed = requiredObject(storage, "allowed");
    const json& capabilities = allowed.at("capabilities");
    if (!capabilities.is_array())
        throw json::type_error::create(302, std::string("\"capabilities\" must be an array, but is ") + capabilities.type_name(), &capabilities);
    // Duplicate names collapse into one entry of the set; a non-string element throws.
    for (const json& name : capabilities)
        a.storage.allowed.capabilities.insert(B2Capability(name.get<std::string>()));
    // When buckets is absent or null, the list stays empty, which isBucketRestricted reads as no
    // limit.
    if (const json* buckets = present(allowed, "buckets")) {
        if (!buckets->is_array())
            throw json::type_error::create(302, std::string("\"buckets\" must be an array, but is ") + buckets->type_name(), buckets);
        for (const json& bucket : *buckets) {
            if (!bucket.is_object())
                throw json::type_error::create(302, std::string("a bucket restriction must be an object, but is ") + bucket.type_name(), &bucket);
            StorageAPI::Allowed::BucketRestriction restriction;
            // id is required; a missing or null name leaves it nullopt.
            restriction.id = bucket.at("id").get<std::string>();
            if (const json* name = present(bucket, "name"))
                restriction.name = name->get<std::string>();
            a.storage.allowed.buckets.push_back(std::move(restriction));
        }
    }
    // Absent or null leaves namePrefix as nullopt.
    if (const json* prefix = present(allowed, "namePrefix"))
        a.storage.allowed.namePrefix = prefix->get<std::string>();
    return a;
}

void from_json(const json& json, B2Authorization& authorization)
{
    authorization = B2Authorization::fromJSON(json);
}

} // namespace nuvelo
