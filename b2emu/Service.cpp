// The emulator's state, its test controls, tokens and the dispatch of native operations. Each API area's operations
// live in a file of their own: ServiceKeys, ServiceBuckets, ServiceFiles, ServiceUploads, ServiceDownloads (and S3).

#include "b2emu/Service.h"

#include "b2emu/Codec.h"
#include "b2emu/ServiceSupport.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

namespace b2emu {

// Throws an ApiError carrying the HTTP status, error code and message. The header declares it
// [[noreturn]], so every check that calls it ends the operation there, and a caller holding a
// lock_guard or unique_lock releases the mutex as the exception unwinds.
void fail(int status, std::string code, std::string message)
{
    throw ApiError{status, std::move(code), std::move(message)};
}

bool Key::has(const std::string& capability) const
{
    // Exact, case-sensitive match against the key's list by linear search; a duplicated capability
    // changes nothing.
    return std::find(capabilities.begin(), capabilities.end(), capability) != capabilities.end();
}

namespace {

int64_t utcDay(int64_t ms)
{
    // Floor division, so times before the epoch round toward minus infinity: with D for kDay, ms =
    // -1 gives -((1 + D - 1) / D) = -1, where plain division would give 0; ms = 0 gives day 0.
    return ms >= 0 ? ms / kDay : -((-ms + kDay - 1) / kDay);
}

}  // namespace

Service::Service(Options options) : m_options(std::move(options))
{
    // Set before the background thread starts, so the first midnight check compares against the
    // day of construction and does not sweep at once.
    m_lastDay = utcDay(now());
    // Started last because the loop uses the other members through `this`; the destructor stops
    // and joins it before any of them are destroyed.
    m_background = std::thread([this] { backgroundLoop(); });
}

Service::~Service()
{
    {
        // m_stopping is written under the mutex so the loop, which waits on m_wake with that
        // mutex, cannot miss the flag between its check and its wait.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    // Joined before the members go away, since the thread still references them.
    m_background.join();
}

void Service::setURLs(std::string base, std::string s3)
{
    // Both URLs are written under the mutex that their getters read under, so each getter returns
    // a whole string, never one being assigned.
    std::lock_guard lock(m_mutex);
    m_baseURL = std::move(base);
    m_s3URL = std::move(s3);
}

std::string Service::baseURL() const
{
    std::lock_guard lock(m_mutex);
    return m_baseURL;
}

std::string Service::s3URL() const
{
    std::lock_guard lock(m_mutex);
    return m_s3URL;
}

// ---------------------------------------------------------------------------------------------------------------
// Test controls

int64_t Service::now() const
{
    // kNotFrozen (INT64_MIN) means the clock follows wall time. While the clock is frozen,
    // m_clockOffset is ignored entirely.
    if (const int64_t frozen = m_frozenClock.load(); frozen != kNotFrozen)
        return frozen;
    const auto real = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    // Wall-clock milliseconds since the epoch, moved by whatever advanceClock added while
    // unfrozen.
    return real + m_clockOffset;
}

void Service::setClock(int64_t ms)
{
    // Freezes the clock at ms; any offset gathered earlier stays stored but has no effect while
    // frozen.
    m_frozenClock = ms;
    clockMoved();
}

void Service::advanceClock(int64_t ms)
{
    // Moves whichever clock is in use: frozen at 1000, advancing 500 gives 1500; unfrozen with
    // offset 0, the offset becomes 500 and now() runs 500 ms ahead of wall time. A negative ms
    // moves the clock back.
    if (m_frozenClock.load() != kNotFrozen)
        m_frozenClock += ms;
    else
        m_clockOffset += ms;
    clockMoved();
}

void Service::clockMoved()
{
    // Takes the lock because applyLifecycle and passMidnights require it to be held.
    std::lock_guard lock(m_mutex);
    // Lifecycle rules run on every set or move, even a backwards one, so passMidnights is told not
    // to run them again.
    applyLifecycle(now());
    passMidnights(false);
    // Wakes the background loop so it re-reads the moved clock instead of sleeping on a deadline
    // computed from the old time.
    m_wake.notify_all();
}

// Sweeps when the clock has passed midnight UTC since it was last looked at. Sweeps in a row with nothing processed
// between them change nothing more than one does, so one sweep stands for every midnight passed.
void Service::passMidnights(bool applyLifecycleRules)
{
    // Also called with the lock held; reads the clock afresh rather than taking a time from the
    // caller.
    const int64_t day = utcDay(now());
    // Only a forward crossing sweeps. Moving back still lowers m_lastDay, so with m_lastDay 10, a
    // move to day 9 sets it to 9 without a sweep, and a later move to day 10 sweeps again.
    if (day > m_lastDay) {
        if (applyLifecycleRules)
            applyLifecycle(now());
        // One sweep stands for any number of midnights passed, as the comment above explains.
        sweepReplicationLocked();
    }
    m_lastDay = day;
}

Credentials Service::createAccount(std::optional<std::string> accountId, std::optional<std::string> secret)
{
    std::lock_guard lock(m_mutex);
    std::string id = accountId.value_or("");
    // The master key's ID is the account ID, so a candidate must be free as an account and as a
    // key. An empty or taken ID that was asked for is silently replaced by 12 random hex digits,
    // rerolled until free.
    while (id.empty() || m_accounts.count(id) || m_keys.count(id))
        id = randomHex(12);
    Key master;
    master.id = id;
    // A default secret is "K004" followed by 27 random alphanumerics.
    master.secret = secret.value_or("K004" + randomAlnum(27));
    master.name = "Master Application Key";
    master.accountId = id;
    master.capabilities = allCapabilities();
    master.master = true;
    m_keys[id] = master;
    // The account records its master key by the same ID; the returned credentials use it as both
    // account ID and key ID.
    m_accounts[id] = Account{id, id, true, std::nullopt};
    return {id, id, master.secret};
}

Credentials Service::createKey(const std::string& accountId, const std::string& name, std::vector<std::string> caps,
                               std::optional<std::vector<std::string>> bucketIds, std::optional<std::string> namePrefix,
                               std::optional<int64_t> validSeconds, std::optional<std::string> keyId,
                               std::optional<std::string> secret)
{
    std::lock_guard lock(m_mutex);
    // A test-control error, so it throws invalid_argument rather than an ApiError.
    if (!m_accounts.count(accountId))
        throw std::invalid_argument("unknown account");
    Key k;
    k.id = keyId.value_or("");
    // A requested ID is kept only if non-empty and unused. Otherwise IDs are built as "004", the
    // account ID, then a 10-digit zero-padded counter: account "abc" with the counter reaching 7
    // gives "004abc0000000007". The counter only grows, so the loop steps past any ID already
    // taken.
    while (k.id.empty() || m_keys.count(k.id))
        k.id = fmt::format("004{}{:010d}", accountId, ++m_keyCounter);
    k.secret = secret.value_or("K004" + randomAlnum(27));
    k.name = name;
    k.accountId = accountId;
    k.capabilities = std::move(caps);
    // An empty list is stored as no restriction, so requireBucketAccess then lets the key reach
    // every bucket.
    if (bucketIds && !bucketIds->empty())
        k.bucketIds = std::move(bucketIds);
    k.namePrefix = std::move(namePrefix);
    if (validSeconds)
        k.expires = now() + *validSeconds * 1000;
    m_keys[k.id] = k;
    return {accountId, k.id, k.secret};
}

std::string Service::createBucket(const std::string& accountId, const std::string& name, const std::string& type)
{
    // std::mutex is not recursive, so the master key is copied out under a first lock that is
    // released before the second lock is taken. The native createBucket then works on this copy.
    auto master = [&] {
        std::lock_guard lock(m_mutex);
        auto it = m_accounts.find(accountId);
        if (it == m_accounts.end())
            throw std::invalid_argument("unknown account");
        return m_keys.at(it->second.masterKeyId);
    }();
    std::lock_guard lock(m_mutex);
    // B2 makes snapshot, restricted and shared buckets itself (b2_create_bucket takes only the two "all" types):
    // such a bucket is made private and then given its type, so that tests can hold one.
    static const std::set<std::string> madeByB2 = {"snapshot", "restricted", "shared"};
    // Special types pass the native creation as allPrivate. The stored bucket's type is
    // overwritten afterwards under the same lock, so no request sees it in between.
    const bool special = madeByB2.count(type) != 0;
    json r = {{"accountId", accountId}, {"bucketName", name}, {"bucketType", special ? "allPrivate" : type}};
    // The member-function overload that handles b2_create_bucket; the new ID is read from its JSON
    // answer.
    const std::string id = createBucket(master, r)["bucketId"].get<std::string>();
    if (special)
        bucketById(id).type = type;
    return id;
}

std::string Service::putFile(const std::string& bucketId, const std::string& name, Content content, json info,
                             const std::string& contentType, const json& encryption)
{
    std::lock_guard lock(m_mutex);
    Bucket& b = bucketById(bucketId);
    const std::string mode = encryption.is_object() ? encryption.value("mode", "") : std::string();
    // Checked before addVersion, so a bad mode leaves no version behind. A null or non-object
    // encryption, or one without a mode, means no encryption.
    if (!mode.empty() && mode != "SSE-B2" && mode != "SSE-C")
        fail(400, "bad_request", "serverSideEncryption mode must be SSE-B2 or SSE-C");
    // Hashed from the whole content before it is moved into the version below.
    const std::string sha1 = sha1Hex(content.toString());
    // The version is filled in after it is added, but under the same lock, so no request sees it
    // half-made.
    auto v = addVersion(b, name, "upload");
    v->contentLength = content.size();
    v->content = std::move(content);
    v->contentSha1 = sha1;
    v->contentType = resolveContentType(contentType, name);
    // Anything but an object becomes empty file info.
    v->fileInfo = info.is_object() ? std::move(info) : json::object();
    if (mode == "SSE-B2") {
        v->sse = {{"mode", "SSE-B2"}, {"algorithm", "AES256"}};
    } else if (mode == "SSE-C") {
        v->sse = sseC();
        // The MD5 is taken from the caller as given, empty when the member is absent.
        v->sseKeyMd5 = encryption.value("customerKeyMd5", "");
    }
    // Bucket defaults come after the explicit encryption. noteNewUpload comes last, so replication
    // sees the finished version.
    applyBucketDefaults(b, *v);
    noteNewUpload(*v);
    return v->fileId;
}

std::string Service::hideFileDirect(const std::string& bucketId, const std::string& name)
{
    std::lock_guard lock(m_mutex);
    Bucket& b = bucketById(bucketId);
    // Adds a "hide" version with no token, capability or name checks; an unknown bucket still
    // fails through bucketById.
    return addVersion(b, name, "hide")->fileId;
}

void Service::injectFault(const std::string& op, const Emulator::Fault& fault, int count)
{
    std::lock_guard lock(m_mutex);
    // A count of zero or less is ignored. Faults queue in order and arrive() hands out the first
    // match.
    if (count > 0)
        m_faults.push_back({op, fault, count});
}

void Service::clearFaults()
{
    std::lock_guard lock(m_mutex);
    m_faults.clear();
}

void Service::expireTokens(const std::string& keyId)
{
    std::lock_guard lock(m_mutex);
    // Marks every token of that key, whatever its kind; keyForToken then answers
    // expired_auth_token for them. An unknown key ID changes nothing.
    for (auto& [text, t] : m_tokens)
        if (t.keyId == keyId)
            t.expiredByTest = true;
}

void Service::setReplicationStatus(const std::string& fileId, const std::string& status)
{
    std::lock_guard lock(m_mutex);
    auto it = m_byId.find(fileId);
    if (it == m_byId.end())
        throw std::invalid_argument("unknown file ID");
    // An empty status clears the field instead of storing "".
    if (status.empty())
        it->second->replicationStatus.reset();
    else
        it->second->replicationStatus = status;
}

int Service::requestCount(const std::string& op) const
{
    std::lock_guard lock(m_mutex);
    // "*" sums the counts of every operation.
    if (op == "*") {
        int total = 0;
        for (const auto& [name, n] : m_counts)
            total += n;
        return total;
    }
    auto it = m_counts.find(op);
    return it == m_counts.end() ? 0 : it->second;
}

json Service::requestCounts() const
{
    std::lock_guard lock(m_mutex);
    json out = json::object();
    for (const auto& [name, n] : m_counts)
        out[name] = n;
    // Nests the per-operation peaks as an object under "peakConcurrency" next to the plain counts.
    out["peakConcurrency"] = m_peaks;
    return out;
}

int Service::peakConcurrency(const std::string& op) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_peaks.find(op);
    return it == m_peaks.end() ? 0 : it->second;
}

int Service::servingNow(const std::string& op) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_serving.find(op);
    return it == m_serving.end() ? 0 : it->second;
}

void Service::served(const std::string& op)
{
    std::lock_guard lock(m_mutex);
    // Must pair with each arrive(); a request that never reaches served() leaves servingNow raised
    // for good.
    --m_serving[op];
}

void Service::setBucketS3(const std::string& bucketId, bool s3)
{
    std::lock_guard lock(m_mutex);
    bucketById(bucketId).s3 = s3;
}

std::optional<Emulator::Fault> Service::arrive(const std::string& op)
{
    std::lock_guard lock(m_mutex);
    // The count and the serving level rise before any fault is chosen, so a faulted request is
    // still counted and still needs its served().
    ++m_counts[op];
    // The peak compares against the raised level: serving 2 becomes 3, and a peak of 2 becomes 3.
    m_peaks[op] = std::max(m_peaks[op], ++m_serving[op]);
    // Takes the first queued fault whose op matches exactly or is "*". A fault queued with count 2
    // is returned by two arrivals and erased on the second; the return follows the erase, so the
    // invalidated iterator is not used again.
    for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
        if (it->op == op || it->op == "*") {
            Emulator::Fault f = it->fault;
            if (--it->remaining <= 0)
                m_faults.erase(it);
            return f;
        }
    }
    return std::nullopt;
}

json Service::loadSeed(const json& seed)
{
    // The seed is applied in many short locked steps, not one transaction. createAccount,
    // createBucket, putFile and hideFileDirect lock for themselves and are called unlocked, and an
    // exception partway through leaves the accounts made so far in place.
    json created = json::array();
    struct SeededReplication {
        std::string accountId;
        std::string bucketId;
        json configuration;
    };
    // Replication settings are only gathered here and applied at the end, once every bucket and
    // key of the seed exists.
    std::vector<SeededReplication> replication;
    if (!seed.is_object() || !seed.contains("accounts") || !seed["accounts"].is_array())
        throw std::invalid_argument("a seed document holds an \"accounts\" array");
    for (const auto& a : seed["accounts"]) {
        // Only string members count; a non-string accountId, for example, is treated as absent.
        auto optText = [](const json& o, const char* name) -> std::optional<std::string> {
            if (o.contains(name) && o[name].is_string())
                return o[name].get<std::string>();
            return std::nullopt;
        };
        const Credentials acct = createAccount(optText(a, "accountId"), optText(a, "applicationKey"));
        setAccountLimits(acct.accountID, a.contains("paymentHistory") ? std::optional(a["paymentHistory"].get<bool>()) : std::nullopt,
                         a.contains("storageCapBytes") ? std::optional(a["storageCapBytes"].get<int64_t>()) : std::nullopt);
        json out = {{"accountId", acct.accountID}, {"applicationKeyId", acct.keyID},
                    {"applicationKey", acct.applicationKey}, {"keys", json::array()}, {"buckets", json::object()}};
        for (const auto& b : a.value("buckets", json::array())) {
            std::string bucketId =
                createBucket(acct.accountID, b.at("bucketName").get<std::string>(), b.value("bucketType", "allPrivate"));
            {
                std::lock_guard lock(m_mutex);
                // A seed may fix the bucket's ID, so that replication settings and trial scripts can name it.
                if (auto wanted = optText(b, "bucketId"); wanted && *wanted != bucketId) {
                    if (wanted->size() != 24 ||
                        wanted->find_first_not_of("0123456789abcdef") != std::string::npos || m_buckets.count(*wanted))
                        throw std::invalid_argument("a seeded bucketId must be 24 hex digits and unused: " + *wanted);
                    auto node = m_buckets.extract(bucketId);
                    node.key() = *wanted;
                    node.mapped().id = *wanted;
                    m_buckets.insert(std::move(node));
                    m_files.erase(bucketId);
                    m_files[*wanted];
                    bucketId = *wanted;
                }
                // Recorded with the final bucket ID, so the later updateBucket calls find it.
                if (b.contains("replicationConfiguration"))
                    replication.push_back({acct.accountID, bucketId, b["replicationConfiguration"]});
                Bucket& bucket = bucketById(bucketId);
                if (b.contains("bucketInfo") && b["bucketInfo"].is_object())
                    bucket.info = b["bucketInfo"];
                // Only switches file lock on; false or absent leaves the default.
                if (b.value("fileLockEnabled", false))
                    bucket.fileLock = true;
                if (b.contains("s3") && b["s3"].is_boolean())
                    bucket.s3 = b["s3"].get<bool>();
            }
            out["buckets"][b.at("bucketName").get<std::string>()] = bucketId;
            if (b.contains("lifecycleRules")) {
                // Through b2_update_bucket, so seeded rules meet the same checks as ones set by a client.
                std::lock_guard lock(m_mutex);
                // The master key is copied while the lock is held, and updateBucket runs under
                // that same lock.
                const Key master = m_keys.at(m_accounts.at(acct.accountID).masterKeyId);
                updateBucket(master, json{{"bucketId", bucketId}, {"lifecycleRules", b["lifecycleRules"]}});
            }
            // Pattern bytes ("abc...z" repeated) for files and parts given by size.
            auto pattern = [](int64_t n) {
                // Negative sizes give an empty body; n = 28 gives "abcdefghijklmnopqrstuvwxyzab".
                std::string body(static_cast<size_t>(std::max<int64_t>(n, 0)), '\0');
                for (size_t i = 0; i < body.size(); ++i)
                    body[i] = static_cast<char>('a' + i % 26);
                return body;
            };
            for (const auto& f : b.value("files", json::array())) {
                const std::string name = f.at("fileName").get<std::string>();
                std::shared_ptr<FileVersion> v;
                if (f.contains("partSizes")) {
                    // An unfinished large file with these parts uploaded, in order.
                    std::lock_guard lock(m_mutex);
                    // A "start" version with parts numbered from 1 in the order given. Each part's
                    // pattern starts again at 'a', and each part takes the file's upload
                    // timestamp.
                    v = addVersion(bucketById(bucketId), name, "start");
                    v->contentType = resolveContentType(f.value("contentType", "b2/x-auto"), name);
                    v->fileInfo = f.value("fileInfo", json::object());
                    int number = 0;
                    for (const auto& size : f["partSizes"]) {
                        const std::string bytes = pattern(size.get<int64_t>());
                        Part p;
                        p.number = ++number;
                        p.length = bytes.size();
                        p.sha1 = sha1Hex(bytes);
                        p.uploadTimestamp = v->uploadTimestamp;
                        p.content.slices.push_back({makeMemoryBlob(bytes), 0, bytes.size()});
                        v->parts[p.number] = std::move(p);
                    }
                } else {
                    std::string body;
                    // Precedence is content, then contentBase64, then size. Base64 that fails to
                    // decode gives an empty body, and none of the three gives an empty file.
                    if (f.contains("content"))
                        body = f["content"].get<std::string>();
                    else if (f.contains("contentBase64"))
                        body = base64Decode(f["contentBase64"].get<std::string>()).value_or("");
                    else if (f.contains("size"))
                        body = pattern(f["size"].get<int64_t>());
                    Content c;
                    c.slices.push_back({makeMemoryBlob(body), 0, body.size()});
                    // putFile takes the lock itself, so the lock is taken only afterwards to fetch
                    // the new version by its ID.
                    const std::string id = putFile(bucketId, name, std::move(c), f.value("fileInfo", json::object()),
                                                   f.value("contentType", "b2/x-auto"),
                                                   f.value("serverSideEncryption", json()));
                    std::lock_guard lock(m_mutex);
                    v = versionById(id);
                }
                if (f.contains("legalHold") || f.contains("fileRetention")) {
                    std::lock_guard lock(m_mutex);
                    // Legal hold and retention are written straight onto the version, but only in
                    // a bucket seeded with fileLockEnabled.
                    if (!bucketById(bucketId).fileLock)
                        throw std::invalid_argument("a seeded legal hold or retention needs a bucket with fileLockEnabled");
                    if (f.contains("legalHold")) {
                        const std::string hold = f["legalHold"].get<std::string>();
                        if (hold != "on" && hold != "off")
                            throw std::invalid_argument("a seeded legalHold is \"on\" or \"off\"");
                        v->legalHold = hold;
                    }
                    if (f.contains("fileRetention")) {
                        const json& retention = f["fileRetention"];
                        const std::string mode = retention.at("mode").get<std::string>();
                        if (mode != "governance" && mode != "compliance")
                            throw std::invalid_argument("a seeded retention mode is governance or compliance");
                        v->retentionMode = mode;
                        if (retention.contains("retainUntilTimestamp"))
                            v->retainUntil = retention["retainUntilTimestamp"].get<int64_t>();
                    }
                }
                // Hiding adds a later hide version, so the seeded version stays listed among the
                // versions under that name.
                if (f.value("hidden", false))
                    hideFileDirect(bucketId, name);
            }
        }
        for (const auto& k : a.value("keys", json::array())) {
            std::optional<std::vector<std::string>> bucketIds;
            if (k.contains("bucketNames")) {
                bucketIds.emplace();
                for (const auto& n : k["bucketNames"])
                    bucketIds->push_back(out["buckets"].at(n.get<std::string>()).get<std::string>());
            }
            std::optional<int64_t> valid;
            if (k.contains("validDurationInSeconds"))
                valid = k["validDurationInSeconds"].get<int64_t>();
            const Credentials key =
                createKey(acct.accountID, k.value("keyName", "seeded-key"),
                          k.at("capabilities").get<std::vector<std::string>>(), bucketIds, optText(k, "namePrefix"),
                          valid, optText(k, "applicationKeyId"), optText(k, "applicationKey"));
            out["keys"].push_back({{"keyName", k.value("keyName", "seeded-key")},
                                   {"applicationKeyId", key.keyID},
                                   {"applicationKey", key.applicationKey}});
        }
        created.push_back(out);
    }
    // Replication settings last: they name keys and buckets of any account of the seed. Destinations accept first,
    // as a source rule needs its destination's mapping. Files seeded above are existing files to the rules.
    for (const bool sourcePass : {false, true}) {
        for (const auto& [accountId, bucketId, configuration] : replication) {
            json applied = configuration;
            if (!sourcePass)
                applied.erase("asReplicationSource");
            else if (!configuration.contains("asReplicationSource"))
                continue;
            // A configuration left with neither part has nothing to apply.
            if (!applied.contains("asReplicationDestination") && !applied.contains("asReplicationSource"))
                continue;
            std::lock_guard lock(m_mutex);
            const Key master = m_keys.at(m_accounts.at(accountId).masterKeyId);
            updateBucket(master, json{{"bucketId", bucketId}, {"replicationConfiguration", applied}});
        }
    }
    return json{{"accounts", created}};
}

// ---------------------------------------------------------------------------------------------------------------
// Tokens and the checks every operation makes

std::string Service::newToken(Token token, const char* prefix)
{
    std::string text;
    do {
        // Prefix plus 56 random alphanumerics, redrawn on collision. The caller holds the lock, as
        // for the other helpers.
        text = std::string(prefix) + randomAlnum(56);
    } while (m_tokens.count(text));
    m_tokens.emplace(text, std::move(token));
    return text;
}

const Key& Service::keyForToken(const std::string& token, Token::Kind kind, Token** tokenOut)
{
    // Checks run in order: missing token, unknown token or wrong kind, deleted key, then expiry. A
    // test's expiry flag, the token's own deadline and the key's deadline are all compared with
    // >=, so a token is refused at the exact millisecond it expires.
    if (token.empty())
        fail(401, "bad_auth_token", "Missing authorization token");
    auto it = m_tokens.find(token);
    if (it == m_tokens.end() || it->second.kind != kind)
        fail(401, "bad_auth_token", "Invalid authorization token");
    Token& t = it->second;
    auto k = m_keys.find(t.keyId);
    if (k == m_keys.end())
        fail(401, "bad_auth_token", "Invalid authorization token");
    if (t.expiredByTest || now() >= t.expires || (k->second.expires && now() >= *k->second.expires))
        fail(401, "expired_auth_token", "Authorization token has expired");
    // Lets a caller reach the token itself, such as the upload paths that reserve it.
    if (tokenOut)
        *tokenOut = &t;
    // A reference into m_keys, valid only while the lock stays held and the key is not erased.
    return k->second;
}

void Service::requireCapability(const Key& key, const std::string& capability) const
{
    if (!key.has(capability))
        fail(401, "unauthorized", fmt::format("application key does not have the capability {}", capability));
}

void Service::requireBucketAccess(const Key& key, const std::string& bucketId) const
{
    // No bucket list means any bucket.
    if (key.bucketIds && std::find(key.bucketIds->begin(), key.bucketIds->end(), bucketId) == key.bucketIds->end())
        fail(401, "unauthorized", "application key is not allowed to access this bucket");
}

void Service::requireNameAccess(const Key& key, const std::string& fileName) const
{
    // No prefix means any name; an empty prefix also matches every name.
    if (key.namePrefix && !startsWith(fileName, *key.namePrefix))
        fail(401, "unauthorized", "file name is outside the application key's name prefix");
}


// ---------------------------------------------------------------------------------------------------------------
// Dispatch

std::string Service::call(const std::string& op, int apiVersion, const std::string& token, const json& r)
{
    // Operations whose handlers share the (Key, request) signature go in one table with their
    // required capability. The member pointer's type selects the native createBucket overload.
    struct Entry {
        const char* capability;
        json (Service::*fn)(const Key&, const json&);
    };
    static const std::map<std::string, Entry> table = {
        {"b2_list_buckets", {"listBuckets", &Service::listBuckets}},
        {"b2_create_bucket", {"writeBuckets", &Service::createBucket}},
        {"b2_update_bucket", {"writeBuckets", &Service::updateBucket}},
        {"b2_delete_bucket", {"deleteBuckets", &Service::deleteBucket}},
        {"b2_list_unfinished_large_files", {"listFiles", &Service::listUnfinished}},
        {"b2_list_parts", {"writeFiles", &Service::listParts}},
        {"b2_get_file_info", {"readFiles", &Service::getFileInfo}},
        {"b2_delete_file_version", {"deleteFiles", &Service::deleteFileVersion}},
        {"b2_hide_file", {"writeFiles", &Service::hideFile}},
        {"b2_update_file_legal_hold", {"writeFileLegalHolds", &Service::updateLegalHold}},
        {"b2_update_file_retention", {"writeFileRetentions", &Service::updateRetention}},
        {"b2_copy_file", {"writeFiles", &Service::copyFile}},
        {"b2_copy_part", {"writeFiles", &Service::copyPart}},
        {"b2_start_large_file", {"writeFiles", &Service::startLargeFile}},
        {"b2_get_upload_part_url", {"writeFiles", &Service::getUploadPartUrl}},
        {"b2_finish_large_file", {"writeFiles", &Service::finishLargeFile}},
        {"b2_cancel_large_file", {"writeFiles", &Service::cancelLargeFile}},
        {"b2_get_download_authorization", {"shareFiles", &Service::getDownloadAuthorization}},
    };
    // These need the token or API version, or render their answer after unlocking, so they are
    // handled by name below.
    static const std::map<std::string, const char*> special = {
        {"b2_list_file_names", "listFiles"}, {"b2_list_file_versions", "listFiles"},
        {"b2_get_upload_url", "writeFiles"}, {"b2_create_key", "writeKeys"},
        {"b2_list_keys", "listKeys"},        {"b2_delete_key", "deleteKeys"}};

    auto entry = table.find(op);
    auto sp = special.find(op);
    // An unknown operation is answered before the body or token is looked at, so it gets 404 even
    // without authorization.
    if (entry == table.end() && sp == special.end())
        fail(404, "not_found", fmt::format("unknown operation {}", op));
    if (!r.is_object())
        fail(400, "bad_request", "request body must be a JSON object");

    // A unique_lock, so the listing can unlock early; any ApiError thrown while locked releases it
    // too.
    std::unique_lock lock(m_mutex);
    const Key& key = keyForToken(token, Token::Kind::account);
    requireCapability(key, entry != table.end() ? entry->second.capability : sp->second);
    // An accountId in the request is optional, but when present it must be the key's own account.
    if (auto acct = optString(r, "accountId"); acct && *acct != key.accountId)
        fail(401, "unauthorized", "accountId does not match the authorization");
    if (entry != table.end())
        return (this->*(entry->second.fn))(key, r).dump();
    if (op == "b2_list_file_names" || op == "b2_list_file_versions") {
        // listFiles copies each row's shown fields, so the lock can be dropped before the possibly
        // long answer text is built.
        const ListedPage page = listFiles(key, r, op == "b2_list_file_versions");
        lock.unlock();
        return listingText(page);
    }
    if (op == "b2_get_upload_url")
        return getUploadUrl(key, r, token).dump();
    if (op == "b2_create_key")
        return createKeyOp(key, r, apiVersion).dump();
    if (op == "b2_list_keys")
        return listKeys(key, r, apiVersion).dump();
    // The one special operation left is b2_delete_key.
    return deleteKey(key, r, apiVersion).dump();
}

}  // namespace b2emu
