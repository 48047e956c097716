// The account operations of B2Client: buckets and application keys.

#include <algorithm>
#include <cctype>
#include <cstdint>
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
#include "Nuvelo/account/B2Bucket.h"
#include "Nuvelo/account/B2BucketSettings.h"
#include "Nuvelo/account/B2BucketUpdate.h"
#include "Nuvelo/account/B2Replication.h"
#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2Error.h"

namespace nuvelo {

namespace {

nlohmann::json nullOr(const auto& value)
{
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// A member the request left out is B2's to fill in.
template <class T>
bool holdsAsked(const std::optional<T>& asked, const std::optional<T>& held)
{
    // An empty `asked` matches anything. For example, asked true and held nullopt gives false,
    // while asked nullopt and held false gives true.
    return !asked || asked == held;
}

bool holdsRules(const std::vector<B2ReplicationRule>& asked, const std::vector<B2ReplicationRule>& held)
{
    // The four-iterator form of std::equal needs the same number of rules, in the same order.
    // Name, destination and prefix must match exactly. The three optional members match only as
    // far as the request gave them.
    return std::equal(asked.begin(), asked.end(), held.begin(), held.end(),
                      [](const B2ReplicationRule& a, const B2ReplicationRule& h) {
                          return a.replicationRuleName == h.replicationRuleName
                              && a.destinationBucketID == h.destinationBucketID && a.fileNamePrefix == h.fileNamePrefix
                              && holdsAsked(a.includeExistingFiles, h.includeExistingFiles)
                              && holdsAsked(a.isEnabled, h.isEnabled) && holdsAsked(a.priority, h.priority);
                      });
}

bool holdsReplication(const B2ReplicationConfiguration& asked, const std::optional<B2BucketReplication>& held)
{
    // A bucket whose replication is absent or cannot be read by this key never counts as holding
    // the asked setting.
    if (!held || !held->isReadable())
        return false;
    // A readable bucket with no configuration compares as one with neither half set.
    const B2ReplicationConfiguration holds = held->configuration().value_or(B2ReplicationConfiguration{});
    // A half left out of the request is removed, as one sent as null.
    if (asked.asReplicationSource.has_value() != holds.asReplicationSource.has_value()
        || asked.asReplicationDestination != holds.asReplicationDestination)
        return false;
    // With no source half asked, the destination comparison above has already decided. Otherwise
    // the key ID and every rule must match.
    return !asked.asReplicationSource
        || (asked.asReplicationSource->sourceApplicationKeyID == holds.asReplicationSource->sourceApplicationKeyID
            && holdsRules(asked.asReplicationSource->replicationRules, holds.asReplicationSource->replicationRules));
}

bool holdsRetention(const B2RetentionUpdate& asked, const std::optional<B2DefaultRetention>& held)
{
    // Asking for no mode is held by a bucket with no retention at all or with a retention that has
    // no mode.
    if (!asked.mode)
        return !held || !held->mode;
    // Mode text that modeFromText does not know yields no mode, so the check fails rather than
    // matching.
    const auto mode = B2DefaultRetention::modeFromText(*asked.mode);
    return mode && held && held->mode == mode && held->period == asked.period;
}

bool holdsEncryption(const B2EncryptionUpdate& asked, const B2ServerSideEncryption& held)
{
    // B2 shows a bucket without a default as mode "none" or no mode.
    auto off = [](const std::optional<std::string>& mode) {
        // Compares without regard to case and treats an absent mode as "none". For example,
        // "None", "NONE" and nullopt are all off.
        std::string text = mode.value_or("none");
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
        return text == "none";
    };
    if (off(asked.mode))
        return off(held.mode);
    // An algorithm left out of the request matches whatever algorithm the bucket holds.
    return held.mode == asked.mode && holdsAsked(asked.algorithm, held.algorithm);
}

// Whether every setting the update asks for is what the bucket holds; a setting the key may not read is not.
bool holdsSettings(const B2Bucket& bucket, const B2BucketUpdate& update)
{
    // The pointers are null when a setting is absent or unreadable, so any asked file-lock or
    // encryption setting then fails the check below.
    const B2FileLockConfiguration* lock =
        bucket.fileLock && bucket.fileLock->value() ? &*bucket.fileLock->value() : nullptr;
    const B2ServerSideEncryption* encryption =
        bucket.defaultEncryption && bucket.defaultEncryption->value() ? &*bucket.defaultEncryption->value() : nullptr;
    if (update.bucketType && *update.bucketType != bucket.bucketType)
        return false;
    if (update.bucketInfo && *update.bucketInfo != bucket.bucketInfo)
        return false;
    if (update.lifecycleRules && *update.lifecycleRules != bucket.lifecycleRules)
        return false;
    if (update.corsRules && *update.corsRules != bucket.corsRules)
        return false;
    if (update.fileLockEnabled && (!lock || lock->isFileLockEnabled != *update.fileLockEnabled))
        return false;
    if (update.defaultRetention && (!lock || !holdsRetention(*update.defaultRetention, lock->defaultRetention)))
        return false;
    if (update.defaultServerSideEncryption
        && (!encryption || !holdsEncryption(*update.defaultServerSideEncryption, *encryption)))
        return false;
    if (update.replicationConfiguration && !holdsReplication(*update.replicationConfiguration, bucket.replication))
        return false;
    return true;
}

} // namespace

// ---- Buckets ----

B2Bucket B2Client::createBucket(const std::string& bucketName, const B2BucketType& bucketType,
                                const std::map<std::string, std::string>& bucketInfo,
                                const std::vector<B2LifecycleRule>& lifecycleRules, bool fileLockEnabled,
                                std::stop_token stop)
{
    // The authorization supplies the accountId that every bucket request carries. It also supplies
    // the capabilities checked below.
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
    // Without listBuckets, nameWasFree stays false. A create whose answer was lost is then never
    // taken as made by this call.
    if (auth.storage.allowed.capabilities.contains(B2Capability::listBuckets)) {
        try {
            // The listing is filtered by name, so an empty result means the account had no bucket
            // of that name before the create.
            nameWasFree = listBuckets(bucketName, stop).empty();
        } catch (const std::exception& error) {
            // A stop is passed on. Any other failure of the listing leaves nameWasFree false.
            if (isCancellation(error))
                throw;
        }
    }
    // duplicate_bucket_name is the refusal a resend gets when an earlier try already made the
    // bucket.
    auto isDuplicate = [](const B2APIError& refusal) { return refusal.code == "duplicate_bucket_name"; };
    try {
        return callChange<B2Bucket>(
            "b2_create_bucket", request, isDuplicate,
            [&](const B2APIError&) -> std::optional<B2Bucket> {
                // If the name was taken before, the duplicate may be someone else's bucket, so the
                // refusal stands.
                if (!nameWasFree)
                    return std::nullopt;
                return bucketMadeByLostRequest(auth.accountID, bucketName, bucketType, bucketInfo, lifecycleRules,
                                               fileLockEnabled, stop);
            },
            stop);
    } catch (const std::exception& error) {
        // A try whose answer was lost may have made the bucket although the call ended refused, busy or
        // unreachable: look once. A duplicate name was looked at already; a stop stays a stop.
        const auto* b2Error = dynamic_cast<const B2Error*>(&error);
        // The original failure stands unless the name was free, at least one try lost its answer,
        // and the failure is neither a stop nor a duplicate refusal. A duplicate refusal was
        // already checked through callChange.
        if (!nameWasFree || lostTries(error) == 0 || isCancellation(error)
            || (b2Error && b2Error->apiError() && isDuplicate(*b2Error->apiError())))
            throw;
        // The original failure is kept so it can be thrown again if the look finds no matching
        // bucket.
        const std::exception_ptr failure = std::current_exception();
        std::optional<B2Bucket> made;
        try {
            made = bucketMadeByLostRequest(auth.accountID, bucketName, bucketType, bucketInfo, lifecycleRules,
                                           fileLockEnabled, stop);
        } catch (const std::exception& lookError) {
            if (isCancellation(lookError))
                throw;
            // A failed look is only logged. The original failure, not the look's, is what reaches
            // the caller.
            m_log->warning("api", "b2_create_bucket: could not read what B2 holds after the lost answer",
                           std::string(lookError.what()));
        }
        if (!made)
            std::rethrow_exception(failure);
        m_log->info("api", "b2_create_bucket: the request whose answer was lost had been carried out");
        return *made;
    }
}

std::optional<B2Bucket> B2Client::bucketMadeByLostRequest(const std::string& accountID, const std::string& bucketName,
                                                          const B2BucketType& bucketType,
                                                          const std::map<std::string, std::string>& bucketInfo,
                                                          const std::vector<B2LifecycleRule>& lifecycleRules,
                                                          bool fileLockEnabled, std::stop_token stop)
{
    // Only a single bucket under the name can be judged. None, or more than one, means nothing is
    // claimed.
    const std::vector<B2Bucket> found = listBuckets(bucketName, stop);
    if (found.size() != 1)
        return std::nullopt;
    const B2Bucket& bucket = found.front();
    // A file lock that is absent or unreadable counts as not enabled when compared with
    // fileLockEnabled.
    const bool locked = bucket.fileLock && bucket.fileLock->value() && bucket.fileLock->value()->isFileLockEnabled;
    // Every setting sent on create must match exactly. An empty bucketInfo or rules list matches
    // only a bucket holding none.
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
    // Unlike create, an update sends every member the update sets. Members left unset stay out of
    // the request.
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
    // The revision guard, if given, also decides whether a lost answer can be recognised later.
    return callBucketUpdate(bucketID, request, update, stop);
}

B2Bucket B2Client::callBucketUpdate(const std::string& bucketID, const nlohmann::json& request,
                                    const B2BucketUpdate& update, std::stop_token stop)
{
    // A guarded resend finds the revision the first request moved on, and B2 answers 409 conflict.
    return callChange<B2Bucket>(
        "b2_update_bucket", request,
        [&](const B2APIError& refusal) {
            // A 409 conflict only points to an earlier carried-out try when the request was
            // guarded by ifRevisionIs. Without the guard the refusal stands as it is.
            return update.ifRevisionIs && refusal.status == 409 && refusal.code == "conflict";
        },
        [&](const B2APIError&) { return bucketUpdatedByLostRequest(bucketID, update, stop); }, stop);
}

std::optional<B2Bucket> B2Client::bucketUpdatedByLostRequest(const std::string& bucketID, const B2BucketUpdate& update,
                                                             std::stop_token stop)
{
    // Without a revision guard there is no way to tell this update from anyone else's, so nothing
    // is claimed.
    if (!update.ifRevisionIs)
        return std::nullopt;
    // Anyone else's change in between, even to the same settings, moves the revision further.
    const std::vector<B2Bucket> found = listBucketsCall(authorization(stop), std::nullopt, bucketID, stop);
    if (found.size() != 1)
        return std::nullopt;
    const B2Bucket& bucket = found.front();
    // The bucket must sit exactly one revision past the guard and hold every asked setting. For
    // example, with ifRevisionIs 7 a bucket at revision 8 with the settings is taken as ours. A
    // bucket at revision 9 means another change came in between.
    if (bucket.bucketID != bucketID || bucket.revision != *update.ifRevisionIs + 1 || !holdsSettings(bucket, update))
        return std::nullopt;
    return bucket;
}

B2Bucket B2Client::deleteBucket(const std::string& bucketID, std::stop_token stop)
{
    const B2Authorization auth = authorization(stop);
    const nlohmann::json request = {{"accountId", auth.accountID}, {"bucketId", bucketID}};
    // B2 answers bad_bucket_id for a bucket this account does not hold.
    return callChange<B2Bucket>(
        "b2_delete_bucket", request, [](const B2APIError& refusal) { return refusal.isBadBucketID(); },
        [&](const B2APIError&) -> std::optional<B2Bucket> {
            // When bad_bucket_id follows a lost answer, the bucket is taken as already deleted.
            // The returned bucket carries only the account and bucket IDs.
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
    // Both halves are sent, a missing one as null. The update therefore replaces the whole
    // replication setting rather than one half of it.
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
    // The lost-answer check compares the bucket against this same configuration, with both halves
    // as given, so an absent half must be absent on the bucket too.
    B2BucketUpdate asked;
    asked.replicationConfiguration = B2ReplicationConfiguration{source, destination};
    asked.ifRevisionIs = ifRevisionIs;
    return callBucketUpdate(bucketID, request, asked, stop);
}

B2Bucket B2Client::clearReplication(const std::string& bucketID, std::optional<std::int64_t> ifRevisionIs,
                                    std::stop_token stop)
{
    // Clearing is an update with both halves null, guarded by the same optional revision.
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

    // Sorting makes the capabilities list independent of the unordered_set's iteration order.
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
    // One bucket ID goes as v3's single bucketId. Two or more go as bucketIds under the client's
    // default version. With none, neither member is sent.
    if (bucketIDs.size() == 1) {
        request["bucketId"] = bucketIDs.front();
        version = "v3";
    } else if (bucketIDs.size() > 1) {
        request["bucketIds"] = bucketIDs;
    }
    if (namePrefix)
        request["namePrefix"] = *namePrefix;
    const B2DataResult answer = postJSON("b2_create_key", request, stop, version);
    auto created = decodeAnswer<B2CreatedApplicationKey>("b2_create_key", answer.body);
    // The count of tries whose answers were lost is passed on with the created key.
    created.lostTries = answer.response.lostTries;
    return created;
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
    // The lambda holds the client through shared_from_this, so the client lives as long as the
    // stream needs it.
    return B2Stream<B2ApplicationKey>(
        [client = shared_from_this(), pageSize](std::stop_token stop, B2Stream<B2ApplicationKey>::Sink& sink) {
            std::optional<std::string> cursor;
            // The first page is always fetched. Paging ends when B2 gives no next key ID or a stop
            // is requested.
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
    // The request names only the key, without an accountId.
    const nlohmann::json request = {{"applicationKeyId", applicationKeyID}};
    // B2 answers 400 bad_request for a key it does not hold, as for any other fault of the request, so the
    // key list decides.
    return callChange<B2ApplicationKey>(
        "b2_delete_key", request,
        [](const B2APIError& refusal) { return refusal.status == 400 && refusal.code == "bad_request"; },
        [&](const B2APIError&) -> std::optional<B2ApplicationKey> {
            // Listing one key from this ID: if that same key comes back it still exists and the
            // refusal stands. Otherwise it is taken as deleted by the lost try.
            const B2KeysPage page = listKeys(1, applicationKeyID, stop);
            if (!page.keys.empty() && page.keys.front().applicationKeyID == applicationKeyID)
                return std::nullopt;
            B2ApplicationKey gone;
            gone.applicationKeyID = applicationKeyID;
            // The returned key carries only its ID and the account from a fresh authorization.
            gone.accountID = authorization(stop).accountID;
            return gone;
        },
        stop);
}

} // namespace nuvelo
