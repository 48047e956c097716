// Server-side replication as B2 does it: new versions under an enabled source rule become "pending"; processing
// copies each to the rule's destination bucket (any account) as a "replica" and marks the source "completed", or
// "failed" for good; the midnight sweep brings existing files in and retries transient failures.

#include "b2emu/Service.h"

#include "b2emu/Codec.h"
#include "b2emu/ServiceSupport.h"

#include <fmt/format.h>

#include <algorithm>

namespace b2emu {

namespace {

// These are the values stored in FileVersion::replicationStatus. A version with no status has
// never been picked up. The sweep still treats a "completed" version as open to destinations it
// has not yet reached.
constexpr const char* kPending = "pending";
constexpr const char* kCompleted = "completed";
constexpr const char* kFailed = "failed";
constexpr const char* kReplica = "replica";
// metadataBytes is compared with this limit using a strict greater-than, so metadata of exactly
// 2048 bytes still replicates.
constexpr size_t kReplicationMetadataLimit = 2048;

// The size B2 measures against its replication metadata limit: the name and every file info key and value,
// percent-encoded as in upload headers.
size_t metadataBytes(const FileVersion& v)
{
    // These characters stay literal when sizing. Every other byte is counted in its
    // percent-encoded form, so characters outside this set can count for more than one byte.
    static constexpr std::string_view keep = "-._~!$'()*;=:@/";
    size_t n = percentEncode(v.fileName, keep).size();
    for (const auto& [k, value] : v.fileInfo.items())
        n += percentEncode(k, keep).size() + percentEncode(value.is_string() ? value.get<std::string>() : value.dump(), keep).size();
    return n;
}

// Returns the destination bucket's key mapping. If any level is missing or is not an object, it
// returns a shared empty object, so the caller's find simply misses. Returning a reference to a
// static avoids copying the mapping on each refusal check.
const json& destinationMapping(const Bucket& b)
{
    static const json none = json::object();
    if (!b.replication.is_object())
        return none;
    const auto dest = b.replication.find("asReplicationDestination");
    if (dest == b.replication.end() || !dest->is_object())
        return none;
    const auto mapping = dest->find("sourceToDestinationKeyMapping");
    return mapping != dest->end() && mapping->is_object() ? *mapping : none;
}

// Returns an empty string when the bucket has no object-valued asReplicationSource section or that
// section has no key id.
std::string sourceKeyId(const Bucket& b)
{
    if (!b.replication.is_object())
        return {};
    const auto source = b.replication.find("asReplicationSource");
    if (source == b.replication.end() || !source->is_object())
        return {};
    return source->value("sourceApplicationKeyId", "");
}

// A key with no bucketIds list reaches every bucket. Otherwise the bucket must be listed.
bool reaches(const Key& key, const std::string& bucketId)
{
    return !key.bucketIds || std::find(key.bucketIds->begin(), key.bucketIds->end(), bucketId) != key.bucketIds->end();
}

}  // namespace

// Refusals B2 makes when the configuration is set (the rest of its checks are in validateBucketSettings).
void Service::checkReplicationKeys(const json* source, const json* dest, const Bucket& b) const
{
    // A key id missing from m_keys counts as not master, so this check lets unknown ids through.
    auto isMaster = [&](const std::string& keyId) {
        auto k = m_keys.find(keyId);
        return k != m_keys.end() && k->second.master;
    };
    if (source) {
        const auto rules = source->find("replicationRules");
        // Payment history is demanded only when at least one rule is present, so an empty rule
        // list can be saved without it. m_accounts.at throws if the bucket's account is absent.
        if (rules != source->end() && rules->is_array() && !rules->empty() && !m_accounts.at(b.accountId).paymentHistory)
            fail(401, "no_payment_history", "Replication requires an account with a payment history");
        if (isMaster(source->value("sourceApplicationKeyId", "")))
            fail(400, "bad_request", "The master application key cannot be a replication source key");
    }
    if (dest) {
        const auto mapping = dest->find("sourceToDestinationKeyMapping");
        // Both sides of each mapping pair are checked. A non-string destination value is skipped
        // on that side only.
        if (mapping != dest->end() && mapping->is_object())
            for (const auto& [from, to] : mapping->items())
                if (isMaster(from) || (to.is_string() && isMaster(to.get<std::string>())))
                    fail(400, "bad_request", "The master application key cannot be mapped for replication");
    }
}

// The rules are re-read from the bucket's JSON on every call, so an edit to the configuration
// affects the next upload, sweep or processing step. Missing fields default to enabled, priority
// 0, no prefix and no existing files.
std::vector<Service::ReplicationRule> Service::replicationRules(const Bucket& b) const
{
    std::vector<ReplicationRule> out;
    if (!b.replication.is_object())
        return out;
    const auto source = b.replication.find("asReplicationSource");
    if (source == b.replication.end() || !source->is_object())
        return out;
    for (const auto& r : source->value("replicationRules", json::array())) {
        ReplicationRule rule;
        rule.name = r.value("replicationRuleName", "");
        rule.destinationBucketId = r.value("destinationBucketId", "");
        rule.prefix = r.value("fileNamePrefix", "");
        rule.includeExistingFiles = r.value("includeExistingFiles", false);
        rule.enabled = r.value("isEnabled", true);
        rule.priority = r.value("priority", int64_t{0});
        out.push_back(rule);
    }
    // Higher priority first; equal priorities keep their order in the list [inference].
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& c) { return a.priority > c.priority; });
    return out;
}

// The queue entry is stamped with the current time, which paced processing compares with
// m_paceDelay. The notify wakes backgroundLoop from its timed wait so a paced pass can pick the
// entry up.
void Service::markPending(FileVersion& v, const std::string& ruleName)
{
    v.replicationStatus = kPending;
    v.replicationRule = ruleName;
    m_replicationQueue.push_back({v.fileId, std::chrono::steady_clock::now()});
    m_wake.notify_all();
}

// A new upload version (upload, finished large file, copy): "pending" under the enabled rule that wins, else nothing.
void Service::noteNewUpload(FileVersion& v)
{
    // A version whose bucket is unknown is left without a status.
    auto b = m_buckets.find(v.bucketId);
    if (b == m_buckets.end())
        return;
    // The rules arrive highest priority first, so the first enabled match wins. For example, with
    // rule A (priority 1, prefix "") and rule B (priority 5, prefix "logs/"), "logs/x" goes under
    // B and "img/y" under A. A disabled rule is passed over rather than ending the search.
    for (const auto& rule : replicationRules(b->second)) {
        if (rule.enabled && startsWith(v.fileName, rule.prefix)) {
            markPending(v, rule.name);
            return;
        }
    }
}

// This is the sum of contentLength and every part length over all versions, of any action, in
// every bucket of the account. The storage cap check runs this full walk once per candidate
// version.
uint64_t Service::storedBytes(const std::string& accountId) const
{
    uint64_t total = 0;
    for (const auto& [id, bucket] : m_buckets) {
        if (bucket.accountId != accountId)
            continue;
        if (auto files = m_files.find(id); files != m_files.end())
            for (const auto& [nameId, v] : files->second) {
                total += v->contentLength;
                for (const auto& [n, p] : v->parts)
                    total += p.length;
            }
    }
    return total;
}

// Why B2 would mark this version "failed" for good, if it would.
std::optional<std::string> Service::replicationRefusal(const FileVersion& v, const Bucket& source,
                                                       const ReplicationRule& rule) const
{
    // SSE-C is recognised either by a stored customer key MD5 or by an sse object whose mode is
    // "SSE-C".
    if (!v.sseKeyMd5.empty() || (v.sse.is_object() && v.sse.value("mode", "") == "SSE-C"))
        return "encrypted with SSE-C";
    if (metadataBytes(v) > kReplicationMetadataLimit)
        return "more than 2,048 bytes of metadata";
    // The source key is checked when the version is processed, not when it became pending.
    // Deleting the key or narrowing its buckets therefore turns versions that are still queued
    // into failures.
    const std::string sourceKey = sourceKeyId(source);
    auto sk = m_keys.find(sourceKey);
    if (sk == m_keys.end() || !sk->second.has("readFiles") || !reaches(sk->second, source.id))
        return "the source key is deleted, lacks readFiles or does not reach the bucket";
    auto dest = m_buckets.find(rule.destinationBucketId);
    if (dest == m_buckets.end())
        return "the destination bucket is gone";
    // The destination's mapping is keyed by the source bucket's key id. Its value names the key
    // that writes the replica.
    const json& mapping = destinationMapping(dest->second);
    const auto mapped = mapping.find(sourceKey);
    if (mapped == mapping.end() || !mapped->is_string())
        return "the destination does not map the source key";
    auto dk = m_keys.find(mapped->get<std::string>());
    if (dk == m_keys.end() || !dk->second.has("writeFiles") || !reaches(dk->second, dest->first))
        return "the mapped key is deleted, lacks writeFiles or does not reach the destination";
    // A version under legal hold or with a retention mode can only go to a bucket with fileLock
    // set.
    if ((v.legalHold == "on" || v.retentionMode) && !dest->second.fileLock)
        return "locked, and the destination has no Object Lock";
    const auto& account = m_accounts.at(dest->second.accountId);
    // Only the new version's contentLength is added to the account's current total. With a cap of
    // 100, a stored total of 90 and a 20-byte version, 110 exceeds 100 and the version is refused.
    if (account.storageCapBytes && storedBytes(account.id) + v.contentLength > static_cast<uint64_t>(*account.storageCapBytes))
        return "the destination account's storage cap";
    return std::nullopt;
}

// Consumes the first registered fault whose filters match; an unset fileID or namePrefix matches
// any version. Its remaining count drops by one and the entry is removed at zero. transient is
// written only when this returns true.
bool Service::takeInjectedReplicationFault(const FileVersion& v, bool& transient)
{
    for (auto it = m_replicationFaults.begin(); it != m_replicationFaults.end(); ++it) {
        const auto& f = it->fault;
        if ((f.fileID && *f.fileID != v.fileId) || (f.namePrefix && !startsWith(v.fileName, *f.namePrefix)))
            continue;
        transient = f.transient;
        if (--it->remaining <= 0)
            m_replicationFaults.erase(it);
        return true;
    }
    return false;
}

Service::ReplicationOutcome Service::replicateOne(FileVersion& v)
{
    auto sb = m_buckets.find(v.bucketId);
    if (sb == m_buckets.end())
        return ReplicationOutcome::skipped;
    // The rule is found by the name recorded at markPending, not re-chosen, so a later
    // higher-priority rule does not redirect a pending version.
    const auto rules = replicationRules(sb->second);
    const auto rule = std::find_if(rules.begin(), rules.end(), [&](const auto& r) { return r.name == v.replicationRule; });
    // A paused rule keeps its versions pending; so does a rule that is gone [inference].
    if (rule == rules.end() || !rule->enabled)
        return ReplicationOutcome::skipped;
    bool transient = false;
    // A refusal is checked first and short-circuits, so a permanently refused version never
    // consumes an injected fault. A non-transient fault fails the version just as a refusal does.
    if (replicationRefusal(v, sb->second, *rule) || (takeInjectedReplicationFault(v, transient) && !transient)) {
        v.replicationStatus = kFailed;
        v.replicationRule.clear();
        return ReplicationOutcome::failed;
    }
    // A transient fault leaves the status "pending" and the rule name set. The caller moves the id
    // to m_retryAtSweep so the next sweep requeues it.
    if (transient)
        return ReplicationOutcome::retryAtSweep;

    // The replica shares the stored bytes; nothing is copied.
    Bucket& dest = m_buckets.at(rule->destinationBucketId);
    // The destination bucket is known to exist because replicationRefusal returned no reason. The
    // replica is not passed to noteNewUpload, and its "replica" status keeps the sweep away, so
    // replication never chains onward from a destination.
    auto r = addVersion(dest, v.fileName, "upload");
    r->contentLength = v.contentLength;
    r->content = v.content;
    r->contentSha1 = v.contentSha1;
    r->contentType = v.contentType;
    r->fileInfo = v.fileInfo;
    r->sse = v.sse;
    r->legalHold = v.legalHold;
    r->retentionMode = v.retentionMode;
    r->retainUntil = v.retainUntil;
    r->replicationStatus = kReplica;
    v.replicationStatus = kCompleted;
    // Recording the destination stops the sweep from sending this version there again under an
    // include-existing-files rule.
    v.replicatedTo.push_back(dest.id);
    v.replicationRule.clear();
    return ReplicationOutcome::completed;
}

// Processes pending versions oldest first; `paced` takes only versions pending for the pace's delay, one at a time.
int Service::processReplicationQueue(std::optional<int> max, bool paced)
{
    int processed = 0;
    const auto now = std::chrono::steady_clock::now();
    // Without max, the whole queue is walked. Skipped entries stay in place and do not count
    // toward max.
    for (auto it = m_replicationQueue.begin(); it != m_replicationQueue.end() && (!max || processed < *max);) {
        auto v = m_byId.find(it->fileId);
        // A stale entry is dropped without counting as processed.
        if (v == m_byId.end() || v->second->replicationStatus != kPending || v->second->replicationRule.empty()) {
            it = m_replicationQueue.erase(it);  // deleted, or set by hand since
            continue;
        }
        if (paced && now - it->since < m_paceDelay)
            break;  // the queue is in the order versions became pending
        // Completed, failed and transient entries all leave the queue and count as processed. Only
        // skipped entries remain queued for a later pass.
        switch (replicateOne(*v->second)) {
        case ReplicationOutcome::skipped:
            ++it;
            continue;
        case ReplicationOutcome::retryAtSweep:
            m_retryAtSweep.insert(it->fileId);
            break;
        case ReplicationOutcome::completed:
        case ReplicationOutcome::failed:
            break;
        }
        it = m_replicationQueue.erase(it);
        ++processed;
    }
    return processed;
}

// Queue entries and the retry set are counted separately. A version in the retry set has already
// left the queue, and entries whose version is gone or no longer pending are ignored.
int Service::pendingReplicationCount() const
{
    int n = 0;
    for (const auto& p : m_replicationQueue)
        if (auto v = m_byId.find(p.fileId); v != m_byId.end() && v->second->replicationStatus == kPending)
            ++n;
    for (const auto& id : m_retryAtSweep)
        if (auto v = m_byId.find(id); v != m_byId.end() && v->second->replicationStatus == kPending)
            ++n;
    return n;
}

// B2's daily pass: versions that failed transiently go back in the queue, and rules that include existing files
// take every upload version they cover that has no status, or "completed" only for other destinations.
void Service::sweepReplicationLocked()
{
    // Requeued retries are stamped with the sweep time, so paced processing waits the full delay
    // again before trying them.
    const auto now = std::chrono::steady_clock::now();
    for (const auto& id : m_retryAtSweep)
        if (auto v = m_byId.find(id); v != m_byId.end() && v->second->replicationStatus == kPending)
            m_replicationQueue.push_back({id, now});
    m_retryAtSweep.clear();
    for (const auto& [bucketId, bucket] : m_buckets) {
        auto rules = replicationRules(bucket);
        // Only enabled rules that include existing files take part. A bucket with none is skipped
        // without touching m_files.
        std::erase_if(rules, [](const auto& r) { return !r.enabled || !r.includeExistingFiles; });
        if (rules.empty())
            continue;
        // operator[] inserts an empty version map for a bucket with no files. Hide markers and
        // unfinished large files are never queued.
        for (const auto& [nameId, v] : m_files[bucketId]) {
            if (v->action != "upload")
                continue;
            const auto& status = v->replicationStatus;
            if (status && *status != kCompleted)
                continue;  // pending, failed and replica stay as they are
            // Rules are tried in priority order, and each version takes at most one rule per
            // sweep. For example, a version completed to D1 under rules R1→D1 and R2→D1 then D2
            // skips R1, since it already reached D1, and goes pending under R2. A third
            // destination would wait for a later sweep.
            for (const auto& rule : rules) {
                const bool reached = std::find(v->replicatedTo.begin(), v->replicatedTo.end(),
                                               rule.destinationBucketId) != v->replicatedTo.end();
                if (startsWith(v->fileName, rule.prefix) && !reached) {
                    markPending(*v, rule.name);
                    break;
                }
            }
        }
    }
}

// Processes immediately and ignores the pace delay. It returns how many versions were handled and
// how many are still pending, including transient retries.
Emulator::ReplicationRun Service::runReplication(std::optional<int> max)
{
    std::lock_guard lock(m_mutex);
    const int processed = processReplicationQueue(max, false);
    return {processed, pendingReplicationCount()};
}

void Service::setReplicationPace(double perSecond, int delayMs)
{
    std::lock_guard lock(m_mutex);
    // Negative values clamp to zero. A rate of zero stops backgroundLoop from processing anything,
    // leaving only runReplication.
    m_pacePerSecond = std::max(0.0, perSecond);
    m_paceDelay = std::chrono::milliseconds(std::max(0, delayMs));
    // Restarting the slot at now lets the new rate take effect at once, instead of after a slot
    // scheduled under the old rate.
    m_nextPaceSlot = std::chrono::steady_clock::now();
    m_wake.notify_all();
}

int Service::sweepReplication()
{
    std::lock_guard lock(m_mutex);
    sweepReplicationLocked();
    return pendingReplicationCount();
}

void Service::failReplication(const Emulator::ReplicationFault& fault)
{
    std::lock_guard lock(m_mutex);
    // A fault with a count of zero or less is never registered, so it can never match.
    if (fault.count > 0)
        m_replicationFaults.push_back({fault, fault.count});
}

void Service::setAccountLimits(const std::string& accountId, std::optional<bool> paymentHistory,
                               std::optional<int64_t> storageCapBytes)
{
    std::lock_guard lock(m_mutex);
    auto it = m_accounts.find(accountId);
    if (it == m_accounts.end())
        throw std::invalid_argument("unknown account");
    if (paymentHistory)
        it->second.paymentHistory = *paymentHistory;
    if (storageCapBytes)
        it->second.storageCapBytes = *storageCapBytes >= 0 ? storageCapBytes : std::nullopt;
}

// Background processing at the pace set, and the midnight of a running clock. Stops with the emulator.
void Service::backgroundLoop()
{
    // The mutex is held throughout except inside wait_until, so each pass sees a consistent state.
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        passMidnights(true);  // a running clock reaching midnight
        // The loop wakes at least once a second, even with nothing to do.
        auto wake = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        if (m_pacePerSecond > 0) {
            const auto now = std::chrono::steady_clock::now();
            // This is the spacing between paced items; 4 per second gives 250 ms.
            const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(1.0 / m_pacePerSecond));
            if (m_nextPaceSlot < now - std::chrono::seconds(1))
                m_nextPaceSlot = now;  // no burst after an idle spell
            // Each due slot processes at most one version. The loop stops as soon as nothing ready
            // is found, leaving the slot due so the next pass retries it.
            while (m_nextPaceSlot <= now && processReplicationQueue(1, true) == 1)
                m_nextPaceSlot += interval;
            // The 20 ms floor keeps a due but idle slot from spinning the loop; the queue is
            // polled at that interval instead.
            wake = std::min(wake, std::max(m_nextPaceSlot, now + std::chrono::milliseconds(20)));
        }
        if (m_frozenClock.load() == kNotFrozen) {
            // This is the time in milliseconds on the emulator's clock until the next day
            // boundary. It is clamped to at least 1 ms so a boundary that has just passed does not
            // produce a zero wait.
            const int64_t untilMidnight = (m_lastDay + 1) * kDay - now();
            wake = std::min(wake, std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<int64_t>(untilMidnight, 1)));
        }
        // The wait releases the mutex. markPending and setReplicationPace notify m_wake to cut the
        // wait short.
        m_wake.wait_until(lock, wake);
    }
}

}  // namespace b2emu
