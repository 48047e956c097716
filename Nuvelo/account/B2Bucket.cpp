/*
 * Decodes a bucket description from JSON into B2Bucket, encodes lifecycle rules back to JSON,
 * derives the S3 flag and an Object Lock sentence, and hashes buckets and rules. Identity fields
 * and bucketInfo or lifecycleRules are read strictly. The five optional settings go through
 * lenient, so a malformed one takes its empty value instead of failing the whole bucket. The
 * decoder fills a local B2Bucket and moves it into the output only after every step has succeeded.
 * knownKeys lists exactly the twelve JSON keys that from_json(B2Bucket) reads.
 */
#include "Nuvelo/account/B2Bucket.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "Nuvelo/account/B2JsonDecoding.h"

namespace nuvelo {

using namespace accountjson;

namespace {

// A setting that may arrive in a shape the model does not expect: the error is
// dropped and the setting takes its empty value, so the rest of the bucket survives.
template <class T, class Decode>
std::optional<T> lenient(const nlohmann::json& json, std::string_view key, Decode decode)
{
    // Only nlohmann::json exceptions are caught; any other exception thrown by decode still
    // propagates to the caller.
    try {
        if (const auto* value = presentMember(json, key))
            return decode(*value);
    } catch (const nlohmann::json::exception&) {
    }
    // A missing key and a caught error both give nullopt, so callers cannot tell them apart.
    return std::nullopt;
}

} // namespace

B2BucketType::B2BucketType(std::string text)
    : m_text(std::move(text))
{
}

bool B2Bucket::isS3Enabled() const
{
    // The match is exact and case-sensitive: only an option string equal to "s3" counts.
    return std::find(options.begin(), options.end(), "s3") != options.end();
}

std::optional<std::string> B2Bucket::objectLockSummary() const
{
    // No setting at all, whether absent or dropped by lenient, gives no sentence.
    if (!fileLock)
        return std::nullopt;
    // The setting was sent but cannot be read with this key, so the lock state is unknown.
    if (!fileLock->isKnown())
        return "This key cannot read the Object Lock setting, so Ferrowind cannot say whether this bucket is locked.";
    const auto& configuration = *fileLock->value();
    // With locking off there is nothing to report.
    if (!configuration.isFileLockEnabled)
        return std::nullopt;
    // This is the same condition as B2FileLockConfiguration::isEnabledWithoutDefault.
    if (!configuration.defaultRetention || !configuration.defaultRetention->mode)
        return "Object Lock is on, but no default retention is set, so new files are not protected.";
    const auto& retention = *configuration.defaultRetention;
    // Any mode other than compliance is shown as governance.
    const char* mode = *retention.mode == B2DefaultRetention::Mode::compliance ? "compliance" : "governance";
    const std::string period = retention.period ? retention.period->summary() : "an unstated period";
    // With compliance mode and a period of 30 "days", the result is "Object Lock is on. New files
    // are locked in compliance mode for 30 days.".
    return fmt::format("Object Lock is on. New files are locked in {} mode for {}.", mode, period);
}

const std::set<std::string>& B2Bucket::knownKeys()
{
    // The static local is built once, on first call. Each entry matches a key read in
    // from_json(B2Bucket); a key added there must also be added here.
    static const std::set<std::string> keys{
        "accountId",  "bucketId",       "bucketName", "bucketType",
        "bucketInfo", "lifecycleRules", "revision",   "corsRules",
        "fileLockConfiguration",    "defaultServerSideEncryption",
        "replicationConfiguration", "options",
    };
    return keys;
}

void from_json(const nlohmann::json& json, B2BucketType& type)
{
    // Any string is accepted; a type outside the five named constants is kept verbatim.
    type = B2BucketType(stringValue(json, "a bucket type"));
}

void from_json(const nlohmann::json& json, B2LifecycleRule& rule)
{
    B2LifecycleRule decoded;
    decoded.fileNamePrefix = requiredString(json, "fileNamePrefix");
    decoded.daysFromUploadingToHiding = optionalInt64(json, "daysFromUploadingToHiding");
    decoded.daysFromHidingToDeleting = optionalInt64(json, "daysFromHidingToDeleting");
    decoded.daysFromStartingToCancelingUnfinishedLargeFiles =
        optionalInt64(json, "daysFromStartingToCancelingUnfinishedLargeFiles");
    rule = std::move(decoded);
}

// Absent day counts are left out rather than written as null. fileNamePrefix is always written,
// even when it is empty.
void to_json(nlohmann::json& json, const B2LifecycleRule& rule)
{
    json = nlohmann::json::object();
    json["fileNamePrefix"] = rule.fileNamePrefix;
    if (rule.daysFromUploadingToHiding)
        json["daysFromUploadingToHiding"] = *rule.daysFromUploadingToHiding;
    if (rule.daysFromHidingToDeleting)
        json["daysFromHidingToDeleting"] = *rule.daysFromHidingToDeleting;
    if (rule.daysFromStartingToCancelingUnfinishedLargeFiles)
        json["daysFromStartingToCancelingUnfinishedLargeFiles"] = *rule.daysFromStartingToCancelingUnfinishedLargeFiles;
}

void from_json(const nlohmann::json& json, B2Bucket& bucket)
{
    B2Bucket decoded;
    decoded.accountID = requiredString(json, "accountId");
    decoded.bucketID = requiredString(json, "bucketId");
    decoded.bucketName = requiredString(json, "bucketName");
    // This goes straight through requiredString, not through from_json(B2BucketType).
    decoded.bucketType = B2BucketType(requiredString(json, "bucketType"));
    // If the key is absent, bucketInfo stays empty. If it is present but malformed, the whole
    // bucket decode fails, since this step is not lenient.
    if (const auto* info = presentMember(json, "bucketInfo"))
        decoded.bucketInfo = stringMapValue(*info, "\"bucketInfo\"");
    if (const auto* rules = presentMember(json, "lifecycleRules"))
        decoded.lifecycleRules = listValue<B2LifecycleRule>(
            *rules, "\"lifecycleRules\"", [](const nlohmann::json& element) { return element.get<B2LifecycleRule>(); });
    // A missing revision becomes 0.
    decoded.revision = optionalInt64(json, "revision").value_or(0);

    // The settings below may be withheld or shaped unexpectedly: a bad one is dropped, the bucket kept.
    decoded.corsRules = lenient<std::vector<B2CORSRule>>(json, "corsRules", [](const nlohmann::json& value) {
                            return value.get<std::vector<B2CORSRule>>();
                        }).value_or(std::vector<B2CORSRule>{});
    decoded.fileLock = lenient<B2Readable<B2FileLockConfiguration>>(
        json, "fileLockConfiguration",
        [](const nlohmann::json& value) { return value.get<B2Readable<B2FileLockConfiguration>>(); });
    decoded.defaultEncryption = lenient<B2Readable<B2ServerSideEncryption>>(
        json, "defaultServerSideEncryption",
        [](const nlohmann::json& value) { return value.get<B2Readable<B2ServerSideEncryption>>(); });
    // decodeBucketReplication is passed as the decoder; its exceptions fall under lenient's catch
    // only when they are nlohmann::json exceptions.
    decoded.replication = lenient<B2BucketReplication>(json, "replicationConfiguration", decodeBucketReplication);
    decoded.options = lenient<std::vector<std::string>>(json, "options", [](const nlohmann::json& value) {
                          return stringListValue(value, "\"options\"");
                      }).value_or(std::vector<std::string>{});
    bucket = std::move(decoded);
}

} // namespace nuvelo

using nuvelo::accountjson::hashAdd;

// Fields are combined in declaration order, and every field that defaulted operator== compares is
// included, so equal rules hash equally.
std::size_t std::hash<nuvelo::B2LifecycleRule>::operator()(const nuvelo::B2LifecycleRule& rule) const
{
    std::size_t seed = 0;
    hashAdd(seed, rule.fileNamePrefix);
    hashAdd(seed, rule.daysFromUploadingToHiding);
    hashAdd(seed, rule.daysFromHidingToDeleting);
    hashAdd(seed, rule.daysFromStartingToCancelingUnfinishedLargeFiles);
    return seed;
}

// All twelve fields that operator== compares feed the seed, in declaration order.
std::size_t std::hash<nuvelo::B2Bucket>::operator()(const nuvelo::B2Bucket& bucket) const
{
    std::size_t seed = 0;
    hashAdd(seed, bucket.accountID);
    hashAdd(seed, bucket.bucketID);
    hashAdd(seed, bucket.bucketName);
    hashAdd(seed, bucket.bucketType);
    hashAdd(seed, bucket.bucketInfo);
    hashAdd(seed, bucket.lifecycleRules);
    hashAdd(seed, bucket.revision);
    hashAdd(seed, bucket.corsRules);
    hashAdd(seed, bucket.fileLock);
    hashAdd(seed, bucket.defaultEncryption);
    hashAdd(seed, bucket.replication);
    hashAdd(seed, bucket.options);
    return seed;
}
