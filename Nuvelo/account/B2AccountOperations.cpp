// The account operations of B2Client: buckets and application keys.

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Nuvelo/account/B2AccountTypes.h"
#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2Error.h"

namespace nuvelo {

namespace {

nlohmann::json nullOr(const auto& value)
{
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

} // namespace

// ---- Buckets ----

B2Bucket B2Client::createBucket(const std::string& bucketName, const B2BucketType& bucketType,
                                const std::map<std::string, std::string>& bucketInfo,
                                const std::vector<B2LifecycleRule>& lifecycleRules, bool fileLockEnabled,
                                std::stop_token stop)
{
    const B2Authorization auth = authorization(stop);
    nlohmann::json request = {
        {"accountId", auth.accountID}, {"bucketName", bucketName}, {"bucketType", bucketType.text()}};
    // B2 treats an empty member like an absent one on create, so keep the request minimal.
    if (!bucketInfo.empty())
        request["bucketInfo"] = bucketInfo;
    if (!lifecycleRules.empty())
        request["lifecycleRules"] = lifecycleRules;
    if (fileLockEnabled)
        request["fileLockEnabled"] = true;

    // A bucket found under the name after a lost answer is ours only if the name was not this account's before.
    // Unknown (a key that may not list buckets, a failed listing): none found later is taken.
    bool nameWasFree = false;
    if (auth.storage.allowed.capabilities.contains(B2Capability::listBuckets)) {
        try {
            nameWasFree = listBuckets(bucketName, stop).empty();
        } catch (const std::exception& error) {
            if (isCancellation(error))
                throw;
        }
    }
    return callChange<B2Bucket>(
        "b2_create_bucket", request, [](const B2APIError& refusal) { return refusal.code == "duplicate_bucket_name"; },
        [&](const B2APIError&) -> std::optional<B2Bucket> {
            if (!nameWasFree)
                return std::nullopt;
            return bucketMadeByLostRequest(auth.accountID, bucketName, bucketType, bucketInfo, lifecycleRules,
                                           fileLockEnabled, stop);
        },
        stop);
}

std::optional<B2Bucket> B2Client::bucketMadeByLostRequest(const std::string& accountID, const std::string& bucketName,
                                                          const B2BucketType& bucketType,
                                                          const std::map<std::string, std::string>& bucketInfo,
                                                          const std::vector<B2LifecycleRule>& lifecycleRules,
                                                          bool fileLockEnabled, std::stop_token stop)
{
    if (bucketType != B2BucketType::allPrivate)
        return std::nullopt;
    const std::vector<B2Bucket> found = listBuckets(bucketName, stop);
    if (found.size() != 1)
        return std::nullopt;
    const B2Bucket& bucket = found.front();
    const bool locked = bucket.fileLock && bucket.fileLock->value() && bucket.fileLock->value()->isFileLockEnabled;
    if (bucket.accountID != accountID || bucket.bucketName != bucketName || bucket.bucketType != bucketType
        || bucket.bucketInfo != bucketInfo || bucket.lifecycleRules != lifecycleRules || locked != fileLockEnabled)
        return std::nullopt;
    // Anything in it (a version, a hide marker, an unfinished upload) was put there by someone else.
    if (!listFileVersions(bucket.bucketID, std::nullopt, std::nullopt, 1, std::nullopt, std::nullopt, stop).files.empty())
        return std::nullopt;
    return bucket;
}

B2Bucket B2Client::updateBucket(const std::string& bucketID, const B2BucketUpdate& update, std::stop_token stop)
{
    const B2Authorization auth = authorization(stop);
    nlohmann::json request = {{"accountId", auth.accountID}, {"bucketId", bucketID}};
    // Every given member is sent, empty ones included: an empty list clears the setting.
    if (update.bucketType)
        request["bucketType"] = update.bucketType->text();
    if (update.bucketInfo)
        request["bucketInfo"] = *update.bucketInfo;
    if (update.lifecycleRules)
        request["lifecycleRules"] = *update.lifecycleRules;
    if (update.corsRules)
        request["corsRules"] = *update.corsRules;
    if (update.fileLockEnabled)
        request["fileLockEnabled"] = *update.fileLockEnabled;
    if (update.defaultRetention)
        request["defaultRetention"] = *update.defaultRetention;
    if (update.defaultServerSideEncryption)
        request["defaultServerSideEncryption"] = *update.defaultServerSideEncryption;
    if (update.replicationConfiguration)
        request["replicationConfiguration"] = *update.replicationConfiguration;
    if (update.ifRevisionIs)
        request["ifRevisionIs"] = *update.ifRevisionIs;
    return callJSON<B2Bucket>("b2_update_bucket", request, stop);
}

B2Bucket B2Client::deleteBucket(const std::string& bucketID, std::stop_token stop)
{
    const B2Authorization auth = authorization(stop);
    const nlohmann::json request = {{"accountId", auth.accountID}, {"bucketId", bucketID}};
    // B2 answers bad_bucket_id for a bucket this account does not hold.
    return callChange<B2Bucket>(
        "b2_delete_bucket", request, [](const B2APIError& refusal) { return refusal.isBadBucketID(); },
        [&](const B2APIError&) -> std::optional<B2Bucket> {
            B2Bucket gone;
            gone.accountID = auth.accountID;
            gone.bucketID = bucketID;
            return gone;
        },
        stop);
}

B2Bucket B2Client::updateReplication(const std::string& bucketID,
                                     const std::optional<B2ReplicationConfiguration::Source>& source,
                                     const std::optional<B2ReplicationConfiguration::Destination>& destination,
                                     std::optional<std::int64_t> ifRevisionIs, std::stop_token stop)
{
    const B2Authorization auth = authorization(stop);
    // Both halves always travel, a missing one as null, so the request states the whole setting.
    nlohmann::json request = {
        {"accountId", auth.accountID},
        {"bucketId", bucketID},
        {"replicationConfiguration",
         {{"asReplicationSource", nullOr(source)}, {"asReplicationDestination", nullOr(destination)}}},
    };
    if (ifRevisionIs)
        request["ifRevisionIs"] = *ifRevisionIs;
    return callJSON<B2Bucket>("b2_update_bucket", request, stop);
}

B2Bucket B2Client::clearReplication(const std::string& bucketID, std::optional<std::int64_t> ifRevisionIs,
                                    std::stop_token stop)
{
    return updateReplication(bucketID, std::nullopt, std::nullopt, ifRevisionIs, stop);
}

// ---- Application keys ----

B2CreatedApplicationKey B2Client::createKey(const std::string& keyName,
                                            const std::unordered_set<B2Capability>& capabilities,
                                            const std::vector<std::string>& bucketIDs,
                                            const std::optional<std::string>& namePrefix,
                                            std::optional<std::int64_t> validDurationInSeconds, std::stop_token stop)
{
    const B2Authorization auth = authorization(stop);

    std::vector<std::string> names;
    names.reserve(capabilities.size());
    for (const auto& capability : capabilities)
        names.push_back(capability.rawValue());
    std::sort(names.begin(), names.end());

    nlohmann::json request = {{"accountId", auth.accountID}, {"capabilities", names}, {"keyName", keyName}};
    if (validDurationInSeconds)
        request["validDurationInSeconds"] = *validDurationInSeconds;
    // B2 takes a key for one bucket through the v3 form, and for several through v4's list.
    std::string_view version = apiVersion;
    if (bucketIDs.size() == 1) {
        request["bucketId"] = bucketIDs.front();
        version = "v3";
    } else if (bucketIDs.size() > 1) {
        request["bucketIds"] = bucketIDs;
    }
    if (namePrefix)
        request["namePrefix"] = *namePrefix;
    return callJSON<B2CreatedApplicationKey>("b2_create_key", request, stop, version);
}

B2KeysPage B2Client::listKeys(std::int64_t maxKeyCount, const std::optional<std::string>& startApplicationKeyID,
                              std::stop_token stop)
{
    const B2Authorization auth = authorization(stop);
    nlohmann::json request = {{"accountId", auth.accountID}, {"maxKeyCount", maxKeyCount}};
    if (startApplicationKeyID)
        request["startApplicationKeyId"] = *startApplicationKeyID;
    return callJSON<B2KeysPage>("b2_list_keys", request, stop);
}

B2Stream<B2ApplicationKey> B2Client::allKeys(std::int64_t pageSize)
{
    return B2Stream<B2ApplicationKey>(
        [client = shared_from_this(), pageSize](std::stop_token stop, B2Stream<B2ApplicationKey>::Sink& sink) {
            std::optional<std::string> cursor;
            do {
                // listKeys asks for the authorization afresh for every page.
                B2KeysPage page = client->listKeys(pageSize, cursor, stop);
                sink.push(std::move(page.keys));
                cursor = std::move(page.nextApplicationKeyID);
            } while (cursor && !stop.stop_requested());
        });
}

B2ApplicationKey B2Client::deleteKey(const std::string& applicationKeyID, std::stop_token stop)
{
    const nlohmann::json request = {{"applicationKeyId", applicationKeyID}};
    // B2 answers 400 bad_request for a key it does not hold, as for any other fault of the request, so the
    // key list decides.
    return callChange<B2ApplicationKey>(
        "b2_delete_key", request,
        [](const B2APIError& refusal) { return refusal.status == 400 && refusal.code == "bad_request"; },
        [&](const B2APIError&) -> std::optional<B2ApplicationKey> {
            const B2KeysPage page = listKeys(1, applicationKeyID, stop);
            if (!page.keys.empty() && page.keys.front().applicationKeyID == applicationKeyID)
                return std::nullopt;
            B2ApplicationKey gone;
            gone.applicationKeyID = applicationKeyID;
            gone.accountID = authorization(stop).accountID;
            return gone;
        },
        stop);
}

} // namespace nuvelo
