#include "b2emu/Service.h"

#include "b2emu/Codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace b2emu {

void fail(int status, std::string code, std::string message)
{
    throw ApiError{status, std::move(code), std::move(message)};
}

namespace {

constexpr int64_t kDay = 86'400'000;
constexpr int64_t kTokenLifetime = kDay;

// Every capability name B2 knows today, including the newer bucket-setting ones.
const std::set<std::string>& knownCapabilities()
{
    static const std::set<std::string> names = {
        "listKeys", "writeKeys", "deleteKeys", "listBuckets", "listAllBucketNames", "readBuckets", "writeBuckets",
        "deleteBuckets", "readBucketCors", "writeBucketCors", "readBucketInfo", "writeBucketInfo", "readBucketType",
        "writeBucketType", "readBucketLifecycleRules", "writeBucketLifecycleRules", "readBucketNotifications",
        "writeBucketNotifications", "readBucketReplications", "writeBucketReplications", "readBucketLogging",
        "writeBucketLogging", "readBucketPolicy", "writeBucketPolicy", "readBucketEncryption", "writeBucketEncryption",
        "readBucketRetentions", "writeBucketRetentions", "listFiles", "readFiles", "shareFiles", "writeFiles",
        "deleteFiles", "readFileRetentions", "writeFileRetentions", "readFileLegalHolds", "writeFileLegalHolds",
        "bypassGovernance"};
    return names;
}

// Capabilities a key limited to buckets may not hold (account-wide operations).
const std::set<std::string>& accountOnlyCapabilities()
{
    static const std::set<std::string> names = {"listKeys", "writeKeys", "deleteKeys", "deleteBuckets",
                                                "writeBuckets"};
    return names;
}

std::vector<std::string> allCapabilities()
{
    return {knownCapabilities().begin(), knownCapabilities().end()};
}

// Request members: POST bodies carry JSON types; GET query items arrive as strings and are converted here.
const json* member(const json& r, const char* name)
{
    if (!r.is_object())
        return nullptr;
    auto it = r.find(name);
    if (it == r.end() || it->is_null())
        return nullptr;
    return &*it;
}

std::optional<std::string> optString(const json& r, const char* name)
{
    const json* v = member(r, name);
    if (!v)
        return std::nullopt;
    if (!v->is_string())
        fail(400, "bad_request", fmt::format("{} must be a string", name));
    return v->get<std::string>();
}

std::string reqString(const json& r, const char* name)
{
    auto v = optString(r, name);
    if (!v)
        fail(400, "bad_request", fmt::format("required field {} is missing", name));
    return *v;
}

std::optional<int64_t> optInt(const json& r, const char* name)
{
    const json* v = member(r, name);
    if (!v)
        return std::nullopt;
    if (v->is_number_integer())
        return v->get<int64_t>();
    if (v->is_string()) {
        const std::string s = v->get<std::string>();
        try {
            size_t used = 0;
            const long long n = std::stoll(s, &used);
            if (used == s.size())
                return n;
        } catch (const std::exception&) {
        }
    }
    fail(400, "bad_request", fmt::format("{} must be an integer", name));
}

std::optional<bool> optBool(const json& r, const char* name)
{
    const json* v = member(r, name);
    if (!v)
        return std::nullopt;
    if (v->is_boolean())
        return v->get<bool>();
    if (v->is_string() && (*v == "true" || *v == "false"))
        return *v == "true";
    fail(400, "bad_request", fmt::format("{} must be a boolean", name));
}

std::optional<json> optJson(const json& r, const char* name, json::value_t type)
{
    const json* v = member(r, name);
    if (!v)
        return std::nullopt;
    if (v->type() == type)
        return *v;
    if (v->is_string()) {
        json parsed = json::parse(v->get<std::string>(), nullptr, false);
        if (!parsed.is_discarded() && parsed.type() == type)
            return parsed;
    }
    fail(400, "bad_request", fmt::format("{} has the wrong type", name));
}

std::vector<std::string> stringArray(const json& a, const char* name)
{
    std::vector<std::string> out;
    for (const auto& e : a) {
        if (!e.is_string())
            fail(400, "bad_request", fmt::format("{} must hold strings", name));
        out.push_back(e.get<std::string>());
    }
    return out;
}

bool startsWith(std::string_view s, std::string_view prefix)
{
    return s.substr(0, prefix.size()) == prefix;
}

bool isNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// The smallest text greater than every text that starts with `s`.
std::string successor(std::string s)
{
    while (!s.empty() && static_cast<unsigned char>(s.back()) == 0xFF)
        s.pop_back();
    if (!s.empty())
        s.back() = static_cast<char>(static_cast<unsigned char>(s.back()) + 1);
    return s;
}

json retentionValue(const FileVersion& f)
{
    if (!f.retentionMode)
        return json{{"mode", nullptr}, {"retainUntilTimestamp", nullptr}};
    return json{{"mode", *f.retentionMode},
                {"retainUntilTimestamp", f.retainUntil ? json(*f.retainUntil) : json(nullptr)}};
}

const std::map<std::string, std::string>& mimeTypes()
{
    static const std::map<std::string, std::string> types = {
        {"txt", "text/plain"},        {"html", "text/html"},         {"htm", "text/html"},
        {"css", "text/css"},          {"csv", "text/csv"},           {"js", "application/javascript"},
        {"json", "application/json"}, {"xml", "application/xml"},    {"pdf", "application/pdf"},
        {"zip", "application/zip"},   {"gz", "application/gzip"},    {"tar", "application/x-tar"},
        {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},        {"png", "image/png"},
        {"gif", "image/gif"},         {"svg", "image/svg+xml"},      {"webp", "image/webp"},
        {"mp3", "audio/mpeg"},        {"mp4", "video/mp4"},          {"mov", "video/quicktime"},
        {"md", "text/markdown"},      {"heic", "image/heic"},        {"bin", "application/octet-stream"}};
    return types;
}

const std::set<std::string> kCorsOperations = {"b2_download_file_by_name", "b2_download_file_by_id", "b2_upload_file",
                                               "b2_upload_part", "s3_delete", "s3_get", "s3_head", "s3_post",
                                               "s3_put"};

const std::set<std::string> kReservedInfo = {"b2-content-disposition", "b2-content-language", "b2-expires",
                                             "b2-cache-control", "b2-content-encoding"};

struct ParsedRange {
    bool valid = false;
    bool suffix = false;
    uint64_t first = 0;
    std::optional<uint64_t> last;
};

ParsedRange parseRange(const std::string& text)
{
    ParsedRange out;
    if (!startsWith(text, "bytes="))
        return out;
    const std::string range = text.substr(6);
    if (range.find(',') != std::string::npos)
        return out;
    const auto dash = range.find('-');
    if (dash == std::string::npos)
        return out;
    const std::string a = range.substr(0, dash), b = range.substr(dash + 1);
    auto digits = [](const std::string& s) {
        return !s.empty() && s.size() < 19 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (a.empty()) {
        if (!digits(b))
            return out;
        out.suffix = true;
        out.first = std::stoull(b);
    } else {
        if (!digits(a) || (!b.empty() && !digits(b)))
            return out;
        out.first = std::stoull(a);
        if (!b.empty()) {
            out.last = std::stoull(b);
            if (*out.last < out.first)
                return out;
        }
    }
    out.valid = true;
    return out;
}

std::optional<std::string> headerValue(const HeaderList& headers, std::string_view name)
{
    for (const auto& [k, v] : headers)
        if (lowerASCII(k) == lowerASCII(name))
            return v;
    return std::nullopt;
}

constexpr const char* kSseCHeader = "X-Bz-Server-Side-Encryption-Customer-";

// Checks a customer-supplied key (base64 key and base64 MD5 of it); returns the MD5 text.
std::string checkCustomerKey(const std::string& algorithm, const std::string& key, const std::string& md5)
{
    if (algorithm != "AES256")
        fail(400, "bad_request", "SSE-C algorithm must be AES256");
    const auto raw = base64Decode(key);
    if (!raw || raw->size() != 32)
        fail(400, "bad_request", "SSE-C key must be 256 bits in base64");
    if (base64Encode(md5Raw(*raw)) != md5)
        fail(400, "bad_request", "SSE-C key MD5 does not match the key");
    return md5;
}

// The SSE-C key MD5 carried by request headers, if any.
std::optional<std::string> customerKeyFromHeaders(const HeaderList& headers)
{
    std::optional<std::string> algorithm, key, md5;
    const std::string prefix = lowerASCII(kSseCHeader);
    for (const auto& [k, v] : headers) {
        const std::string name = lowerASCII(k);
        if (name == prefix + "algorithm")
            algorithm = v;
        else if (name == prefix + "key")
            key = v;
        else if (name == prefix + "key-md5")
            md5 = v;
    }
    if (!algorithm && !key && !md5)
        return std::nullopt;
    if (!algorithm || !key || !md5)
        fail(400, "bad_request", "SSE-C needs the algorithm, the key and its MD5");
    return checkCustomerKey(*algorithm, *key, *md5);
}

// The SSE-C key MD5 of a JSON encryption setting with mode SSE-C, if it is one.
std::optional<std::string> customerKeyFromJson(const json* sse)
{
    if (!sse || !sse->is_object() || sse->value("mode", "") != "SSE-C")
        return std::nullopt;
    return checkCustomerKey(sse->value("algorithm", ""), sse->value("customerKey", ""), sse->value("customerKeyMd5", ""));
}

json sseC()
{
    return {{"mode", "SSE-C"}, {"algorithm", "AES256"}};
}

}  // namespace

bool Key::has(const std::string& capability) const
{
    return std::find(capabilities.begin(), capabilities.end(), capability) != capabilities.end();
}

Service::Service(Options options) : m_options(std::move(options)) {}

void Service::setURLs(std::string base, std::string s3)
{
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
    if (const int64_t frozen = m_frozenClock.load(); frozen != kNotFrozen)
        return frozen;
    const auto real = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    return real + m_clockOffset;
}

void Service::setClock(int64_t ms)
{
    m_frozenClock = ms;
}

void Service::advanceClock(int64_t ms)
{
    if (m_frozenClock.load() != kNotFrozen)
        m_frozenClock += ms;
    else
        m_clockOffset += ms;
}

Credentials Service::createAccount(std::optional<std::string> accountId, std::optional<std::string> secret)
{
    std::lock_guard lock(m_mutex);
    std::string id = accountId.value_or("");
    while (id.empty() || m_accounts.count(id) || m_keys.count(id))
        id = randomHex(12);
    Key master;
    master.id = id;
    master.secret = secret.value_or("K004" + randomAlnum(27));
    master.name = "Master Application Key";
    master.accountId = id;
    master.capabilities = allCapabilities();
    master.master = true;
    m_keys[id] = master;
    m_accounts[id] = Account{id, id};
    return {id, id, master.secret};
}

Credentials Service::createKey(const std::string& accountId, const std::string& name, std::vector<std::string> caps,
                               std::optional<std::vector<std::string>> bucketIds, std::optional<std::string> namePrefix,
                               std::optional<int64_t> validSeconds, std::optional<std::string> keyId,
                               std::optional<std::string> secret)
{
    std::lock_guard lock(m_mutex);
    if (!m_accounts.count(accountId))
        throw std::invalid_argument("unknown account");
    Key k;
    k.id = keyId.value_or("");
    while (k.id.empty() || m_keys.count(k.id))
        k.id = fmt::format("004{}{:010d}", accountId, ++m_keyCounter);
    k.secret = secret.value_or("K004" + randomAlnum(27));
    k.name = name;
    k.accountId = accountId;
    k.capabilities = std::move(caps);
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
    auto master = [&] {
        std::lock_guard lock(m_mutex);
        auto it = m_accounts.find(accountId);
        if (it == m_accounts.end())
            throw std::invalid_argument("unknown account");
        return m_keys.at(it->second.masterKeyId);
    }();
    std::lock_guard lock(m_mutex);
    json r = {{"accountId", accountId}, {"bucketName", name}, {"bucketType", type}};
    return createBucket(master, r)["bucketId"].get<std::string>();
}

std::string Service::putFile(const std::string& bucketId, const std::string& name, Content content, json info,
                             const std::string& contentType)
{
    std::lock_guard lock(m_mutex);
    Bucket& b = bucketById(bucketId);
    const std::string sha1 = sha1Hex(content.toString());
    auto v = addVersion(b, name, "upload");
    v->contentLength = content.size();
    v->content = std::move(content);
    v->contentSha1 = sha1;
    v->contentType = resolveContentType(contentType, name);
    v->fileInfo = info.is_object() ? std::move(info) : json::object();
    applyBucketDefaults(b, *v);
    return v->fileId;
}

std::string Service::hideFileDirect(const std::string& bucketId, const std::string& name)
{
    std::lock_guard lock(m_mutex);
    Bucket& b = bucketById(bucketId);
    auto v = addVersion(b, name, "hide");
    v->contentType = "application/x-bz-hide-marker";
    return v->fileId;
}

void Service::injectFault(const std::string& op, const Emulator::Fault& fault, int count)
{
    std::lock_guard lock(m_mutex);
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
    if (status.empty())
        it->second->replicationStatus.reset();
    else
        it->second->replicationStatus = status;
}

int Service::requestCount(const std::string& op) const
{
    std::lock_guard lock(m_mutex);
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
    return out;
}

std::optional<Emulator::Fault> Service::arrive(const std::string& op)
{
    std::lock_guard lock(m_mutex);
    ++m_counts[op];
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
    json created = json::array();
    if (!seed.is_object() || !seed.contains("accounts") || !seed["accounts"].is_array())
        throw std::invalid_argument("a seed document holds an \"accounts\" array");
    for (const auto& a : seed["accounts"]) {
        auto optText = [](const json& o, const char* name) -> std::optional<std::string> {
            if (o.contains(name) && o[name].is_string())
                return o[name].get<std::string>();
            return std::nullopt;
        };
        const Credentials acct = createAccount(optText(a, "accountId"), optText(a, "applicationKey"));
        json out = {{"accountId", acct.accountID}, {"applicationKeyId", acct.keyID},
                    {"applicationKey", acct.applicationKey}, {"keys", json::array()}, {"buckets", json::object()}};
        for (const auto& b : a.value("buckets", json::array())) {
            const std::string bucketId =
                createBucket(acct.accountID, b.at("bucketName").get<std::string>(), b.value("bucketType", "allPrivate"));
            out["buckets"][b.at("bucketName").get<std::string>()] = bucketId;
            {
                std::lock_guard lock(m_mutex);
                Bucket& bucket = bucketById(bucketId);
                if (b.contains("bucketInfo") && b["bucketInfo"].is_object())
                    bucket.info = b["bucketInfo"];
                if (b.value("fileLockEnabled", false))
                    bucket.fileLock = true;
            }
            for (const auto& f : b.value("files", json::array())) {
                std::string body;
                if (f.contains("content"))
                    body = f["content"].get<std::string>();
                else if (f.contains("contentBase64"))
                    body = base64Decode(f["contentBase64"].get<std::string>()).value_or("");
                else if (f.contains("size")) {
                    const int64_t n = f["size"].get<int64_t>();
                    body.resize(static_cast<size_t>(n));
                    for (int64_t i = 0; i < n; ++i)
                        body[static_cast<size_t>(i)] = static_cast<char>('a' + i % 26);
                }
                const std::string name = f.at("fileName").get<std::string>();
                Content c;
                c.slices.push_back({makeMemoryBlob(body), 0, body.size()});
                putFile(bucketId, name, std::move(c), f.value("fileInfo", json::object()),
                        f.value("contentType", "b2/x-auto"));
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
    return json{{"accounts", created}};
}

// ---------------------------------------------------------------------------------------------------------------
// Authorization

// The bytes of a copy source that a b2_copy_file or b2_copy_part request names by its optional "range".
std::pair<uint64_t, uint64_t> Service::copySourceRange(const json& r, uint64_t sourceLength) const
{
    uint64_t offset = 0, length = sourceLength;
    if (auto range = optString(r, "range")) {
        const ParsedRange pr = parseRange(*range);
        if (!pr.valid || pr.suffix)
            fail(400, "bad_request", fmt::format("Invalid range: {}", *range));
        if (pr.first >= sourceLength)
            fail(416, "range_not_satisfiable", fmt::format("Range {} is outside the source", *range));
        offset = pr.first;
        length = std::min<uint64_t>(pr.last.value_or(sourceLength - 1), sourceLength - 1) - offset + 1;
    }
    if (length > static_cast<uint64_t>(m_options.maximumFileSize))
        fail(400, "source_too_large", fmt::format("Copy source too big: {}", length));
    return {offset, length};
}

// An upload URL with its own token: for a bucket's small uploads or for one large file's parts.
json Service::uploadTarget(const Key& key, Token::Kind kind, const char* idMember, const std::string& target)
{
    const bool part = kind == Token::Kind::part;
    Token t;
    t.kind = kind;
    t.keyId = key.id;
    t.target = target;
    t.expires = now() + kTokenLifetime;
    const std::string token = newToken(t, part ? "4_004p" : "4_004u");
    return json{{idMember, target},
                {"uploadUrl", fmt::format("{}/b2api/v4/{}/{}/c004_v0001000_t{}", m_baseURL,
                                          part ? "b2_upload_part" : "b2_upload_file", target, randomHex(4))},
                {"authorizationToken", token}};
}

std::string Service::newToken(Token token, const char* prefix)
{
    std::string text;
    do {
        text = std::string(prefix) + randomAlnum(56);
    } while (m_tokens.count(text));
    m_tokens.emplace(text, std::move(token));
    return text;
}

const Key& Service::keyForToken(const std::string& token, Token::Kind kind, Token** tokenOut)
{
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
    if (tokenOut)
        *tokenOut = &t;
    return k->second;
}

void Service::requireCapability(const Key& key, const std::string& capability) const
{
    if (!key.has(capability))
        fail(401, "unauthorized", fmt::format("application key does not have the capability {}", capability));
}

void Service::requireBucketAccess(const Key& key, const std::string& bucketId) const
{
    if (key.bucketIds && std::find(key.bucketIds->begin(), key.bucketIds->end(), bucketId) == key.bucketIds->end())
        fail(401, "unauthorized", "application key is not allowed to access this bucket");
}

void Service::requireNameAccess(const Key& key, const std::string& fileName) const
{
    if (key.namePrefix && !startsWith(fileName, *key.namePrefix))
        fail(401, "unauthorized", "file name is outside the application key's name prefix");
}

json Service::authorize(const std::string& header, int apiVersion)
{
    if (!startsWith(header, "Basic "))
        fail(401, "bad_auth_token", "Authorization header must be Basic");
    const auto decoded = base64Decode(header.substr(6));
    if (!decoded)
        fail(400, "bad_request", "Authorization header is not valid base64");
    const auto colon = decoded->find(':');
    if (colon == std::string::npos)
        fail(400, "bad_request", "Authorization header lacks a key ID and key");
    const std::string keyId = decoded->substr(0, colon), secret = decoded->substr(colon + 1);

    std::lock_guard lock(m_mutex);
    auto it = m_keys.find(keyId);
    if (it == m_keys.end() || it->second.secret != secret)
        fail(401, "unauthorized", "invalid application key ID or application key");
    const Key& key = it->second;
    if (key.expires && now() >= *key.expires)
        fail(401, "unauthorized", "application key has expired");
    if (apiVersion < 4 && key.bucketIds && key.bucketIds->size() > 1)
        fail(401, "unsupported", "multi-bucket keys need API version 4");

    Token t;
    t.kind = Token::Kind::account;
    t.keyId = key.id;
    t.expires = now() + kTokenLifetime;
    const std::string token = newToken(t, "4_004");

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

// ---------------------------------------------------------------------------------------------------------------
// Dispatch

json Service::call(const std::string& op, int apiVersion, const std::string& token, const json& r)
{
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
    static const std::map<std::string, const char*> special = {
        {"b2_list_file_names", "listFiles"}, {"b2_list_file_versions", "listFiles"},
        {"b2_get_upload_url", "writeFiles"}, {"b2_create_key", "writeKeys"},
        {"b2_list_keys", "listKeys"},        {"b2_delete_key", "deleteKeys"}};

    auto entry = table.find(op);
    auto sp = special.find(op);
    if (entry == table.end() && sp == special.end())
        fail(404, "not_found", fmt::format("unknown operation {}", op));
    if (!r.is_object())
        fail(400, "bad_request", "request body must be a JSON object");

    std::lock_guard lock(m_mutex);
    const Key& key = keyForToken(token, Token::Kind::account);
    requireCapability(key, entry != table.end() ? entry->second.capability : sp->second);
    if (auto acct = optString(r, "accountId"); acct && *acct != key.accountId)
        fail(401, "unauthorized", "accountId does not match the authorization");
    if (entry != table.end())
        return (this->*(entry->second.fn))(key, r);
    if (op == "b2_list_file_names")
        return listFiles(key, r, false);
    if (op == "b2_list_file_versions")
        return listFiles(key, r, true);
    if (op == "b2_get_upload_url")
        return getUploadUrl(key, r, token);
    if (op == "b2_create_key")
        return createKeyOp(key, r, apiVersion);
    if (op == "b2_list_keys")
        return listKeys(key, r, apiVersion);
    return deleteKey(key, r, apiVersion);
}

// ---------------------------------------------------------------------------------------------------------------
// Buckets

Bucket& Service::bucketById(const std::string& id, const char* code)
{
    auto it = m_buckets.find(id);
    if (it == m_buckets.end())
        fail(400, code, fmt::format("Invalid bucketId: {}", id));
    return it->second;
}

json Service::bucketJson(const Bucket& b, const Key& key) const
{
    json out = {{"accountId", b.accountId},   {"bucketId", b.id},
                {"bucketName", b.name},       {"bucketType", b.type},
                {"bucketInfo", b.info},       {"corsRules", b.corsRules},
                {"lifecycleRules", b.lifecycleRules}, {"revision", b.revision},
                {"options", json::array({"s3"})}};
    if (key.has("readBucketRetentions")) {
        json retention = b.defaultRetention.value("mode", json()).is_null()
                             ? json{{"mode", nullptr}, {"period", nullptr}}
                             : b.defaultRetention;
        out["fileLockConfiguration"] = {{"isClientAuthorizedToRead", true},
                                        {"value", {{"isFileLockEnabled", b.fileLock}, {"defaultRetention", retention}}}};
    } else {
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
    reqString(r, "accountId");
    const auto bucketId = optString(r, "bucketId");
    const auto bucketName = optString(r, "bucketName");
    std::set<std::string> types = {"allPublic", "allPrivate", "snapshot"};
    if (auto t = optJson(r, "bucketTypes", json::value_t::array)) {
        auto list = stringArray(*t, "bucketTypes");
        if (list.empty())
            fail(400, "bad_request", "bucketTypes must not be empty");
        const bool all = std::find(list.begin(), list.end(), "all") != list.end();
        if (all && list.size() > 1)
            fail(400, "bad_request", "bucketTypes may not mix \"all\" with other types");
        static const std::set<std::string> valid = {"allPublic", "allPrivate", "snapshot", "restricted", "shared"};
        for (const auto& name : list)
            if (name != "all" && !valid.count(name))
                fail(400, "bad_request", fmt::format("unknown bucket type {}", name));
        types = all ? valid : std::set<std::string>(list.begin(), list.end());
    }
    if (key.bucketIds) {
        if (!bucketId && !bucketName)
            fail(401, "unauthorized", "application key is restricted to buckets: name one of them");
        if (bucketId)
            requireBucketAccess(key, *bucketId);
        if (bucketName) {
            bool allowed = false;
            for (const auto& id : *key.bucketIds) {
                auto b = m_buckets.find(id);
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
        if ((bucketId && b.id != *bucketId) || (bucketName && b.name != *bucketName))
            continue;
        found.push_back(&b);
    }
    std::sort(found.begin(), found.end(), [](const Bucket* a, const Bucket* b) { return a->name < b->name; });
    json out = json::array();
    for (const Bucket* b : found)
        out.push_back(bucketJson(*b, key));
    return json{{"buckets", out}};
}

void Service::validateBucketSettings(const json& r, Bucket& b, const Key& key, bool creating)
{
    if (auto info = optJson(r, "bucketInfo", json::value_t::object)) {
        for (const auto& [k, v] : info->items())
            if (!v.is_string())
                fail(400, "bad_request", "bucketInfo values must be strings");
        b.info = *info;
    }
    if (auto rules = optJson(r, "lifecycleRules", json::value_t::array)) {
        if (rules->size() > 100)
            fail(400, "bad_request", "too many lifecycle rules (at most 100)");
        std::vector<std::string> prefixes;
        json stored = json::array();
        for (const auto& rule : *rules) {
            if (!rule.is_object())
                fail(400, "bad_request", "a lifecycle rule must be an object");
            const std::string prefix = reqString(rule, "fileNamePrefix");
            json out = {{"fileNamePrefix", prefix}};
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
            if (name.size() < 6 || name.size() > 50 || !std::all_of(name.begin(), name.end(), isNameChar) ||
                startsWith(lowerASCII(name), "b2-"))
                fail(400, "bad_request", fmt::format("invalid CORS rule name: {}", name));
            if (!names.insert(name).second)
                fail(400, "bad_request", fmt::format("duplicate CORS rule name: {}", name));
            size_t bytes = name.size();
            auto origins = optJson(rule, "allowedOrigins", json::value_t::array);
            if (!origins || origins->empty())
                fail(400, "bad_request", "allowedOrigins is required");
            for (const auto& o : stringArray(*origins, "allowedOrigins")) {
                if (std::count(o.begin(), o.end(), '*') > 1)
                    fail(400, "bad_request", fmt::format("an origin may hold one \"*\" at most: {}", o));
                bytes += o.size();
            }
            auto ops = optJson(rule, "allowedOperations", json::value_t::array);
            if (!ops || ops->empty())
                fail(400, "bad_request", "allowedOperations is required");
            for (const auto& o : stringArray(*ops, "allowedOperations")) {
                if (!kCorsOperations.count(o))
                    fail(400, "bad_request", fmt::format("unknown CORS operation: {}", o));
                bytes += o.size();
            }
            for (const char* listName : {"allowedHeaders", "exposeHeaders"})
                if (auto list = optJson(rule, listName, json::value_t::array))
                    for (const auto& h : stringArray(*list, listName))
                        bytes += h.size();
            auto maxAge = optInt(rule, "maxAgeSeconds");
            if (!maxAge || *maxAge < 0 || *maxAge > 86400)
                fail(400, "bad_request", "maxAgeSeconds must be between 0 and 86400");
            if (bytes >= 1000)
                fail(400, "bad_request", fmt::format("CORS rule {} is too large", name));
            stored.push_back(rule);
        }
        b.corsRules = stored;
    }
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
    if (auto repl = optJson(r, "replicationConfiguration", json::value_t::object)) {
        requireCapability(key, "writeBucketReplications");
        const json* source = member(*repl, "asReplicationSource");
        const json* dest = member(*repl, "asReplicationDestination");
        if (source) {
            const std::string keyId = reqString(*source, "sourceApplicationKeyId");
            auto k = m_keys.find(keyId);
            if (k == m_keys.end() || k->second.accountId != b.accountId)
                fail(400, "bad_request", fmt::format("unknown source application key {}", keyId));
            auto rules = optJson(*source, "replicationRules", json::value_t::array);
            if (!rules || rules->empty())
                fail(400, "bad_request", "replicationRules is required");
            if (rules->size() > 2)
                fail(400, "bad_request", "a bucket may have at most two replication rules");
            std::set<std::string> names;
            for (const auto& rule : *rules) {
                const std::string name = reqString(rule, "replicationRuleName");
                if (name.empty() || name.size() > 64 ||
                    !std::all_of(name.begin(), name.end(), [](char c) { return isNameChar(c) || c == '_'; }))
                    fail(400, "bad_request", fmt::format("invalid replication rule name: {}", name));
                if (!names.insert(name).second)
                    fail(400, "bad_request", fmt::format("duplicate replication rule name: {}", name));
                const std::string destId = reqString(rule, "destinationBucketId");
                auto destBucket = m_buckets.find(destId);
                if (destBucket == m_buckets.end())
                    fail(400, "bad_request", fmt::format("unknown destination bucket {}", destId));
                const json& destRepl = destBucket->second.replication;
                const bool mapped = destRepl.is_object() && destRepl.contains("asReplicationDestination") &&
                                    destRepl["asReplicationDestination"].is_object() &&
                                    destRepl["asReplicationDestination"]
                                        .value("sourceToDestinationKeyMapping", json::object())
                                        .contains(keyId);
                if (!mapped)
                    fail(400, "bad_request",
                         fmt::format("destination bucket {} does not accept replication from key {}", destId, keyId));
                reqString(rule, "fileNamePrefix");
                if (auto p = optInt(rule, "priority"); p && (*p < 1 || *p > 2147483647))
                    fail(400, "bad_request", "priority must be between 1 and 2147483647");
            }
            if (b.fileLock && creating)
                fail(400, "source_replication_conflict", "a replication source cannot use Object Lock");
        }
        if (dest) {
            auto mapping = optJson(*dest, "sourceToDestinationKeyMapping", json::value_t::object);
            if (!mapping)
                fail(400, "bad_request", "sourceToDestinationKeyMapping is required");
            for (const auto& [src, dst] : mapping->items()) {
                if (!dst.is_string())
                    fail(400, "bad_request", "key mapping values must be key IDs");
                auto k = m_keys.find(dst.get<std::string>());
                if (k == m_keys.end() || k->second.accountId != b.accountId)
                    fail(400, "bad_request", fmt::format("unknown destination application key {}", dst.dump()));
            }
        }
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
    if (key.bucketIds)
        fail(401, "unauthorized", "a key restricted to buckets cannot create buckets");
    const std::string name = reqString(r, "bucketName");
    const std::string type = reqString(r, "bucketType");
    if (name.size() < 6 || name.size() > 63 || !std::all_of(name.begin(), name.end(), isNameChar) ||
        startsWith(lowerASCII(name), "b2-"))
        fail(400, "bad_request", fmt::format("Invalid bucket name: {}", name));
    if (type != "allPublic" && type != "allPrivate")
        fail(400, "bad_request", fmt::format("Invalid bucket type: {}", type));
    for (const auto& [id, b] : m_buckets)
        if (lowerASCII(b.name) == lowerASCII(name))
            fail(400, "duplicate_bucket_name", fmt::format("Bucket name is already in use: {}", name));
    const auto count = std::count_if(m_buckets.begin(), m_buckets.end(),
                                     [&](const auto& e) { return e.second.accountId == key.accountId; });
    if (count >= 100)
        fail(400, "too_many_buckets", "Account already has the maximum number of buckets: 100");
    Bucket b;
    do {
        b.id = randomHex(24);
    } while (m_buckets.count(b.id));
    b.name = name;
    b.accountId = key.accountId;
    b.type = type;
    if (auto lock = optBool(r, "fileLockEnabled"); lock && *lock) {
        requireCapability(key, "writeBucketRetentions");
        b.fileLock = true;
    }
    validateBucketSettings(r, b, key, true);
    m_files[b.id];
    auto& stored = m_buckets[b.id] = std::move(b);
    return bucketJson(stored, key);
}

json Service::updateBucket(const Key& key, const json& r)
{
    const std::string id = reqString(r, "bucketId");
    requireBucketAccess(key, id);
    Bucket& current = bucketById(id);
    if (current.accountId != key.accountId)
        fail(400, "bad_bucket_id", fmt::format("Invalid bucketId: {}", id));
    static const std::set<std::string> changeable = {
        "bucketType",           "bucketInfo",       "corsRules", "lifecycleRules", "defaultRetention",
        "defaultServerSideEncryption", "fileLockEnabled", "replicationConfiguration"};
    bool any = false;
    for (const auto& name : changeable)
        any = any || r.contains(name);
    if (!any)
        fail(400, "bad_request", "nothing to update");
    Bucket b = current;
    if (auto type = optString(r, "bucketType")) {
        if (*type != "allPublic" && *type != "allPrivate")
            fail(400, "bad_request", fmt::format("Invalid bucket type: {}", *type));
        b.type = *type;
    }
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
    if (auto retention = optJson(r, "defaultRetention", json::value_t::object)) {
        requireCapability(key, "writeBucketRetentions");
        const json* mode = member(*retention, "mode");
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
            if (!duration || *duration <= 0 || !unit || (*unit != "days" && *unit != "years"))
                fail(400, "bad_request", "retention period must be a positive number of days or years");
            b.defaultRetention = {{"mode", *mode}, {"period", {{"duration", *duration}, {"unit", *unit}}}};
        }
    }
    validateBucketSettings(r, b, key, false);
    if (auto guard = optInt(r, "ifRevisionIs"); guard && *guard != current.revision)
        fail(409, "conflict", fmt::format("revision is {}, not {}", current.revision, *guard));
    b.revision = current.revision + 1;
    current = b;
    return bucketJson(current, key);
}

json Service::deleteBucket(const Key& key, const json& r)
{
    reqString(r, "accountId");
    const std::string id = reqString(r, "bucketId");
    if (key.bucketIds)
        fail(401, "unauthorized", "a key restricted to buckets cannot delete buckets");
    auto it = m_buckets.find(id);
    if (it == m_buckets.end() || it->second.accountId != key.accountId)
        fail(400, "bad_bucket_id", fmt::format("Invalid bucketId: {}", id));
    if (!m_files[id].empty())
        fail(400, "cannot_delete_non_empty_bucket", "Bucket is not empty");
    json out = bucketJson(it->second, key);
    m_buckets.erase(it);
    m_files.erase(id);
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// Files

std::string Service::newFileId(const std::string& bucketId, uint64_t& seqOut)
{
    seqOut = ++m_seq;
    // Decreasing numbers so that (name, fileId) ascending lists the newest version of a name first.
    return fmt::format("4_z{}_f{:016x}_t{:04d}", bucketId, 0x0FFFFFFFFFFFFFFFull - seqOut, seqOut % 10000);
}

std::shared_ptr<FileVersion> Service::addVersion(Bucket& bucket, const std::string& name, const std::string& action)
{
    auto v = std::make_shared<FileVersion>();
    v->fileId = newFileId(bucket.id, v->seq);
    v->fileName = name;
    v->bucketId = bucket.id;
    v->accountId = bucket.accountId;
    v->action = action;
    v->uploadTimestamp = now();
    if (action == "start")
        v->contentSha1 = "none";
    m_files[bucket.id][{name, v->fileId}] = v;
    m_byId[v->fileId] = v;
    return v;
}

void Service::eraseVersion(const FileVersion& f)
{
    const std::string id = f.fileId;
    m_files[f.bucketId].erase({f.fileName, id});
    m_byId.erase(id);
}

std::shared_ptr<FileVersion> Service::versionById(const std::string& fileId)
{
    if (!startsWith(fileId, "4_z"))
        fail(400, "bad_request", fmt::format("Invalid fileId: {}", fileId));
    auto it = m_byId.find(fileId);
    return it == m_byId.end() ? nullptr : it->second;
}

void Service::applyBucketDefaults(const Bucket& b, FileVersion& f) const
{
    if (b.fileLock && !f.retentionMode && !b.defaultRetention.value("mode", json()).is_null()) {
        const auto& period = b.defaultRetention["period"];
        const int64_t n = period.value("duration", int64_t{0});
        const int64_t days = period.value("unit", "days") == "years" ? n * 365 : n;
        f.retentionMode = b.defaultRetention["mode"].get<std::string>();
        f.retainUntil = f.uploadTimestamp + days * kDay;
    }
    if (f.sse.is_null() && b.defaultSse.value("mode", "none") == "SSE-B2")
        f.sse = {{"mode", "SSE-B2"}, {"algorithm", "AES256"}};
}

std::string Service::resolveContentType(const std::string& requested, const std::string& name) const
{
    if (requested != "b2/x-auto")
        return requested;
    const auto dot = name.rfind('.');
    if (dot != std::string::npos && name.find('/', dot) == std::string::npos) {
        auto it = mimeTypes().find(lowerASCII(name.substr(dot + 1)));
        if (it != mimeTypes().end())
            return it->second;
    }
    return "application/octet-stream";
}

void Service::checkFileName(const std::string& name) const
{
    if (name.empty() || name.size() > 1024)
        fail(400, "bad_request", "File names must be 1 to 1024 bytes");
    if (!isValidUtf8(name))
        fail(400, "bad_request", "File names must be valid UTF-8");
    for (unsigned char c : name)
        if (c < 32 || c == 127)
            fail(400, "bad_request", "File names may not contain control characters");
}

json Service::checkFileInfo(const json& info) const
{
    if (!info.is_object())
        fail(400, "bad_request", "fileInfo must be an object");
    if (info.size() > 10)
        fail(400, "bad_request", "too many file info entries (at most 10)");
    json out = json::object();
    size_t bytes = 0;
    for (const auto& [k, v] : info.items()) {
        if (!v.is_string())
            fail(400, "bad_request", "file info values must be strings");
        if (k.empty() || k.size() > 50)
            fail(400, "bad_request", fmt::format("file info name too long: {}", k));
        for (char c : k)
            if (!isNameChar(c) && std::string_view("_.`~!#$%^&*'|+").find(c) == std::string_view::npos)
                fail(400, "bad_request", fmt::format("invalid character in file info name: {}", k));
        const std::string key = lowerASCII(k);
        if (startsWith(key, "b2-") && !kReservedInfo.count(key))
            fail(400, "bad_request", fmt::format("file info name is reserved: {}", k));
        bytes += key.size() + v.get<std::string>().size();
        out[key] = v;
    }
    if (bytes > 7000)
        fail(400, "bad_request", "file info is too large");
    return out;
}

json Service::fileJson(const FileVersion& f, const Key* key, const char* actionOverride) const
{
    const bool readRetention = !key || key->has("readFileRetentions");
    const bool readHold = !key || key->has("readFileLegalHolds");
    json out = {{"accountId", f.accountId},
                {"action", actionOverride ? actionOverride : f.action},
                {"bucketId", f.bucketId},
                {"contentLength", f.contentLength},
                {"contentSha1", f.contentSha1 ? json(*f.contentSha1) : json(nullptr)},
                {"contentMd5", nullptr},
                {"contentType", f.contentType ? json(*f.contentType) : json(nullptr)},
                {"fileId", f.fileId},
                {"fileInfo", f.fileInfo},
                {"fileName", f.fileName},
                {"uploadTimestamp", f.uploadTimestamp},
                {"replicationStatus", f.replicationStatus ? json(*f.replicationStatus) : json(nullptr)}};
    out["fileRetention"] = readRetention ? json{{"isClientAuthorizedToRead", true}, {"value", retentionValue(f)}}
                                         : json{{"isClientAuthorizedToRead", false}, {"value", nullptr}};
    out["legalHold"] = readHold ? json{{"isClientAuthorizedToRead", true},
                                       {"value", f.legalHold ? json(*f.legalHold) : json(nullptr)}}
                                : json{{"isClientAuthorizedToRead", false}, {"value", nullptr}};
    if (!f.sse.is_null())
        out["serverSideEncryption"] = f.sse;
    return out;
}

json Service::listFiles(const Key& key, const json& r, bool versions)
{
    const std::string bucketId = reqString(r, "bucketId");
    requireBucketAccess(key, bucketId);
    auto bucketIt = m_buckets.find(bucketId);
    if (bucketIt == m_buckets.end() || bucketIt->second.accountId != key.accountId)
        fail(400, "invalid_bucket_id", fmt::format("Invalid bucketId: {}", bucketId));
    const std::string prefix = optString(r, "prefix").value_or("");
    if (key.namePrefix && !startsWith(prefix, *key.namePrefix))
        fail(401, "unauthorized", "prefix must lie inside the application key's name prefix");
    const auto delimiter = optString(r, "delimiter");
    if (delimiter && delimiter->size() != 1)
        fail(400, "bad_request", "delimiter must be a single character");
    const std::string startName = optString(r, "startFileName").value_or("");
    const auto startId = versions ? optString(r, "startFileId") : std::nullopt;
    if (startId && !r.contains("startFileName"))
        fail(400, "bad_request", "startFileId needs startFileName");
    int64_t max = optInt(r, "maxFileCount").value_or(100);
    if (max < 0)
        fail(400, "bad_request", "maxFileCount must not be negative");
    if (max > 10000)
        fail(400, "out_of_range", "maxFileCount must be at most 10000");
    if (max == 0)
        max = 100;

    const VersionMap& files = m_files[bucketId];
    struct Row {
        json file;
        std::string cursorName;
        std::optional<std::string> cursorId;
    };
    std::vector<Row> rows;

    auto it = startName < prefix ? files.lower_bound({prefix, ""})
                                 : files.lower_bound({startName, startId.value_or("")});
    // The newest version that counts for a name in b2_list_file_names (unfinished large files do not).
    auto newestOf = [&](VersionMap::const_iterator from) {
        for (auto i = from; i != files.end() && i->first.first == from->first.first; ++i)
            if (i->second->action != "start")
                return i;
        return files.end();
    };
    while (it != files.end() && static_cast<int64_t>(rows.size()) <= max) {
        const std::string& name = it->first.first;
        if (!startsWith(name, prefix))
            break;
        if (delimiter) {
            const auto pos = name.find(*delimiter, prefix.size());
            if (pos != std::string::npos) {
                const std::string folder = name.substr(0, pos + 1);
                const auto end = files.lower_bound({successor(folder), ""});
                bool show = versions;
                for (auto i = it; !show && i != end; ++i) {
                    auto newest = newestOf(i);
                    show = newest != files.end() && newest->second->action == "upload";
                    while (std::next(i) != end && std::next(i)->first.first == i->first.first)
                        ++i;
                }
                if (show) {
                    json row = {{"accountId", key.accountId}, {"action", "folder"}, {"bucketId", bucketId},
                                {"contentLength", 0},         {"contentSha1", nullptr}, {"contentMd5", nullptr},
                                {"contentType", nullptr},     {"fileId", nullptr},      {"fileInfo", json::object()},
                                {"fileName", folder},         {"uploadTimestamp", 0}};
                    rows.push_back({row, folder, std::nullopt});
                }
                it = end;
                continue;
            }
        }
        if (versions) {
            rows.push_back({fileJson(*it->second, &key), name, it->second->fileId});
            ++it;
        } else {
            auto newest = newestOf(it);
            if (newest != files.end() && newest->second->action == "upload")
                rows.push_back({fileJson(*newest->second, &key), name, std::nullopt});
            while (it != files.end() && it->first.first == name)
                ++it;
        }
    }
    json out = json::object();
    json list = json::array();
    std::optional<Row> next;
    if (static_cast<int64_t>(rows.size()) > max) {
        next = rows.back();
        rows.pop_back();
    }
    for (auto& row : rows)
        list.push_back(std::move(row.file));
    out["files"] = list;
    out["nextFileName"] = next ? json(next->cursorName) : json(nullptr);
    if (versions)
        out["nextFileId"] = next && next->cursorId ? json(*next->cursorId) : json(nullptr);
    return out;
}

json Service::listUnfinished(const Key& key, const json& r)
{
    const std::string bucketId = reqString(r, "bucketId");
    requireBucketAccess(key, bucketId);
    auto bucketIt = m_buckets.find(bucketId);
    if (bucketIt == m_buckets.end() || bucketIt->second.accountId != key.accountId)
        fail(400, "bad_bucket_id", fmt::format("Invalid bucketId: {}", bucketId));
    const std::string prefix = optString(r, "namePrefix").value_or("");
    if (key.namePrefix && !startsWith(prefix, *key.namePrefix))
        fail(401, "unauthorized", "namePrefix must lie inside the application key's name prefix");
    int64_t max = optInt(r, "maxFileCount").value_or(100);
    if (max < 0 || max > 100)
        fail(400, "bad_request", "maxFileCount must be between 1 and 100");
    if (max == 0)
        max = 100;
    uint64_t startSeq = 0;
    if (auto start = optString(r, "startFileId")) {
        auto v = versionById(*start);
        if (v)
            startSeq = v->seq;
        else {
            // An ID that no longer exists still marks a place in the order of starting.
            const auto f = start->find("_f");
            if (f == std::string::npos)
                fail(400, "bad_request", fmt::format("Invalid fileId: {}", *start));
            startSeq = 0x0FFFFFFFFFFFFFFFull - std::stoull(start->substr(f + 2, 16), nullptr, 16);
        }
    }
    std::vector<std::shared_ptr<FileVersion>> found;
    for (const auto& [k, v] : m_files[bucketId])
        if (v->action == "start" && v->seq >= startSeq && startsWith(v->fileName, prefix))
            found.push_back(v);
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a->seq < b->seq; });
    json list = json::array();
    json next = nullptr;
    for (const auto& v : found) {
        if (static_cast<int64_t>(list.size()) == max) {
            next = v->fileId;
            break;
        }
        list.push_back(fileJson(*v, &key));
    }
    return json{{"files", list}, {"nextFileId", next}};
}

json Service::listParts(const Key& key, const json& r)
{
    const std::string fileId = reqString(r, "fileId");
    auto v = versionById(fileId);
    if (!v || v->action != "start")
        fail(400, "bad_request", fmt::format("No active upload for: {}", fileId));
    requireBucketAccess(key, v->bucketId);
    requireNameAccess(key, v->fileName);
    const int64_t start = optInt(r, "startPartNumber").value_or(1);
    int64_t max = optInt(r, "maxPartCount").value_or(100);
    if (max < 0 || max > 1000)
        fail(400, "bad_request", "maxPartCount must be between 1 and 1000");
    if (max == 0)
        max = 100;
    json parts = json::array();
    json next = nullptr;
    for (auto it = v->parts.lower_bound(static_cast<int>(std::clamp<int64_t>(start, 0, 100000)));
         it != v->parts.end(); ++it) {
        if (static_cast<int64_t>(parts.size()) == max) {
            next = it->first;
            break;
        }
        const Part& p = it->second;
        json pj = {{"fileId", fileId},           {"partNumber", p.number},   {"contentLength", p.length},
                   {"contentSha1", p.sha1},      {"contentMd5", nullptr},    {"uploadTimestamp", p.uploadTimestamp}};
        if (!v->sse.is_null())
            pj["serverSideEncryption"] = v->sse;
        parts.push_back(pj);
    }
    return json{{"parts", parts}, {"nextPartNumber", next}};
}

json Service::getFileInfo(const Key& key, const json& r)
{
    const std::string fileId = reqString(r, "fileId");
    auto v = versionById(fileId);
    if (!v)
        fail(404, "not_found", fmt::format("File not present: {}", fileId));
    requireBucketAccess(key, v->bucketId);
    requireNameAccess(key, v->fileName);
    return fileJson(*v, &key);
}

void Service::checkLocked(const FileVersion& f, const Key& key, bool bypass) const
{
    const bool held = f.legalHold && *f.legalHold == "on";
    const bool retained = f.retentionMode && f.retainUntil && *f.retainUntil > now();
    const bool governanceBypassed = bypass && key.has("bypassGovernance");
    if (held || (retained && (*f.retentionMode == "compliance" || !governanceBypassed)))
        fail(401, "access_denied", "Access Denied");
}

json Service::deleteFileVersion(const Key& key, const json& r)
{
    const std::string name = reqString(r, "fileName");
    const std::string fileId = reqString(r, "fileId");
    const bool bypass = optBool(r, "bypassGovernance").value_or(false);
    if (bypass)
        requireCapability(key, "bypassGovernance");
    auto v = versionById(fileId);
    if (!v || v->fileName != name)
        fail(400, "file_not_present", fmt::format("File not present: {} {}", name, fileId));
    requireBucketAccess(key, v->bucketId);
    requireNameAccess(key, v->fileName);
    if (v->action == "upload")
        checkLocked(*v, key, bypass);
    eraseVersion(*v);
    return json{{"fileId", fileId}, {"fileName", name}};
}

json Service::hideFile(const Key& key, const json& r)
{
    const std::string bucketId = reqString(r, "bucketId");
    const std::string name = reqString(r, "fileName");
    requireBucketAccess(key, bucketId);
    Bucket& b = bucketById(bucketId);
    if (b.accountId != key.accountId)
        fail(400, "bad_bucket_id", fmt::format("Invalid bucketId: {}", bucketId));
    checkFileName(name);
    requireNameAccess(key, name);
    const VersionMap& files = m_files[bucketId];
    std::shared_ptr<FileVersion> newest;
    for (auto it = files.lower_bound({name, ""}); it != files.end() && it->first.first == name; ++it)
        if (it->second->action != "start") {
            newest = it->second;
            break;
        }
    if (!newest)
        fail(400, "no_such_file", fmt::format("File not present: {}", name));
    if (newest->action == "hide")
        fail(400, "already_hidden", fmt::format("File already hidden: {}", name));
    auto v = addVersion(b, name, "hide");
    v->contentType = "application/x-bz-hide-marker";
    return fileJson(*v, &key);
}

json Service::updateLegalHold(const Key& key, const json& r)
{
    const std::string name = reqString(r, "fileName");
    const std::string fileId = reqString(r, "fileId");
    const std::string hold = reqString(r, "legalHold");
    if (hold != "on" && hold != "off")
        fail(400, "bad_request", "legalHold must be on or off");
    auto v = versionById(fileId);
    if (!v || v->fileName != name)
        fail(400, "file_not_present", fmt::format("File not present: {} {}", name, fileId));
    requireBucketAccess(key, v->bucketId);
    requireNameAccess(key, name);
    if (!bucketById(v->bucketId).fileLock)
        fail(400, "bucket_missing_file_lock", "The bucket is not file lock enabled");
    v->legalHold = hold;
    return json{{"fileId", fileId}, {"fileName", name}, {"legalHold", hold}};
}

json Service::updateRetention(const Key& key, const json& r)
{
    const std::string name = reqString(r, "fileName");
    const std::string fileId = reqString(r, "fileId");
    const bool bypass = optBool(r, "bypassGovernance").value_or(false);
    auto retention = optJson(r, "fileRetention", json::value_t::object);
    if (!retention)
        fail(400, "bad_request", "required field fileRetention is missing");
    const auto mode = optString(*retention, "mode");
    const auto until = optInt(*retention, "retainUntilTimestamp");
    if (mode && *mode != "governance" && *mode != "compliance")
        fail(400, "bad_request", "retention mode must be governance or compliance");
    if (mode && !until)
        fail(400, "bad_request", "retainUntilTimestamp is required with a mode");
    if (mode && *until <= now())
        fail(400, "bad_request", "retainUntilTimestamp must be in the future");
    auto v = versionById(fileId);
    if (!v || v->fileName != name)
        fail(400, "file_not_present", fmt::format("File not present: {} {}", name, fileId));
    requireBucketAccess(key, v->bucketId);
    requireNameAccess(key, name);
    if (!bucketById(v->bucketId).fileLock)
        fail(400, "bucket_missing_file_lock", "The bucket is not file lock enabled");
    const bool active = v->retentionMode && v->retainUntil && *v->retainUntil > now();
    if (active) {
        const bool weakening = !mode || (until && *until < *v->retainUntil);
        const bool mayBypass = bypass && key.has("bypassGovernance");
        if (*v->retentionMode == "compliance" && (weakening || *mode != "compliance"))
            fail(403, "access_denied", "file is under compliance retention");
        if (*v->retentionMode == "governance" && weakening && !mayBypass)
            fail(403, "access_denied", "bypassGovernance is needed to shorten or remove governance retention");
    }
    if (mode) {
        v->retentionMode = mode;
        v->retainUntil = until;
    } else {
        v->retentionMode.reset();
        v->retainUntil.reset();
    }
    return json{{"fileId", fileId}, {"fileName", name}, {"fileRetention", retentionValue(*v)}};
}

json Service::copyFile(const Key& key, const json& r)
{
    const std::string sourceId = reqString(r, "sourceFileId");
    const std::string name = reqString(r, "fileName");
    auto src = versionById(sourceId);
    if (!src || src->action != "upload")
        fail(404, "not_found", fmt::format("File not present: {}", sourceId));
    requireBucketAccess(key, src->bucketId);
    requireNameAccess(key, src->fileName);
    const Bucket& srcBucket = bucketById(src->bucketId);
    if (srcBucket.type != "allPublic")
        requireCapability(key, "readFiles");
    if (!src->sseKeyMd5.empty() &&
        customerKeyFromJson(member(r, "sourceServerSideEncryption")).value_or("") != src->sseKeyMd5)
        fail(403, "access_denied", "Wrong or no SSE-C key provided for the source");
    const std::string destId = optString(r, "destinationBucketId").value_or(src->bucketId);
    requireBucketAccess(key, destId);
    Bucket& dest = bucketById(destId);
    if (dest.accountId != key.accountId)
        fail(400, "bad_request", "the destination bucket belongs to another account");
    checkFileName(name);
    requireNameAccess(key, name);

    const auto [offset, length] = copySourceRange(r, src->contentLength);

    const std::string directive = optString(r, "metadataDirective").value_or("COPY");
    std::string contentType;
    json info;
    if (directive == "COPY") {
        if (member(r, "contentType") || member(r, "fileInfo"))
            fail(400, "bad_request", "contentType and fileInfo go only with metadataDirective REPLACE");
        contentType = src->contentType.value_or("application/octet-stream");
        info = src->fileInfo;
    } else if (directive == "REPLACE") {
        contentType = reqString(r, "contentType");
        info = checkFileInfo(optJson(r, "fileInfo", json::value_t::object).value_or(json::object()));
    } else {
        fail(400, "bad_request", "metadataDirective must be COPY or REPLACE");
    }
    auto v = addVersion(dest, name, "upload");
    v->content = src->content.sub(offset, length);
    v->contentLength = length;
    const bool whole = offset == 0 && length == src->contentLength;
    v->contentSha1 = whole ? src->contentSha1 : std::optional<std::string>(sha1Hex(v->content.toString()));
    v->contentType = resolveContentType(contentType, name);
    v->fileInfo = info;
    if (auto hold = optString(r, "legalHold")) {
        if (!dest.fileLock)
            fail(400, "bucket_missing_file_lock", "The bucket is not file lock enabled");
        v->legalHold = hold;
    }
    if (auto retention = optJson(r, "fileRetention", json::value_t::object); retention && member(*retention, "mode")) {
        v->retentionMode = optString(*retention, "mode");
        v->retainUntil = optInt(*retention, "retainUntilTimestamp");
    }
    if (auto sse = optJson(r, "destinationServerSideEncryption", json::value_t::object)) {
        if (sse->value("mode", "") == "SSE-B2")
            v->sse = {{"mode", "SSE-B2"}, {"algorithm", "AES256"}};
        if (auto md5 = customerKeyFromJson(&*sse)) {
            v->sse = sseC();
            v->sseKeyMd5 = *md5;
        }
    }
    applyBucketDefaults(dest, *v);
    return fileJson(*v, &key, "copy");
}

json Service::copyPart(const Key& key, const json& r)
{
    const std::string sourceId = reqString(r, "sourceFileId");
    const std::string largeId = reqString(r, "largeFileId");
    const int64_t number = optInt(r, "partNumber").value_or(0);
    if (number < 1 || number > 10000)
        fail(400, "bad_request", "Part number must be in range 1 - 10000");
    auto src = versionById(sourceId);
    if (!src || src->action != "upload")
        fail(404, "not_found", fmt::format("File not present: {}", sourceId));
    requireBucketAccess(key, src->bucketId);
    requireNameAccess(key, src->fileName);
    if (bucketById(src->bucketId).type != "allPublic")
        requireCapability(key, "readFiles");
    if (!src->sseKeyMd5.empty() &&
        customerKeyFromJson(member(r, "sourceServerSideEncryption")).value_or("") != src->sseKeyMd5)
        fail(403, "access_denied", "Wrong or no SSE-C key provided for the source");
    auto large = versionById(largeId);
    if (!large || large->action != "start")
        fail(400, "bad_request", fmt::format("No active upload for: {}", largeId));
    requireBucketAccess(key, large->bucketId);
    requireNameAccess(key, large->fileName);
    const auto [offset, length] = copySourceRange(r, src->contentLength);
    Part p;
    p.number = static_cast<int>(number);
    p.content = src->content.sub(offset, length);
    p.length = length;
    p.sha1 = sha1Hex(p.content.toString());
    p.uploadTimestamp = now();
    large->parts[p.number] = p;
    json out = {{"fileId", largeId},   {"partNumber", p.number},  {"contentLength", p.length},
                {"contentSha1", p.sha1}, {"contentMd5", nullptr}, {"uploadTimestamp", p.uploadTimestamp}};
    if (!large->sse.is_null())
        out["serverSideEncryption"] = large->sse;
    return out;
}

json Service::getUploadUrl(const Key& key, const json& r, const std::string&)
{
    const std::string bucketId = reqString(r, "bucketId");
    requireBucketAccess(key, bucketId);
    Bucket& b = bucketById(bucketId);
    if (b.accountId != key.accountId)
        fail(400, "bad_bucket_id", fmt::format("Invalid bucketId: {}", bucketId));
    return uploadTarget(key, Token::Kind::upload, "bucketId", bucketId);
}

json Service::startLargeFile(const Key& key, const json& r)
{
    const std::string bucketId = reqString(r, "bucketId");
    const std::string name = reqString(r, "fileName");
    const std::string contentType = reqString(r, "contentType");
    requireBucketAccess(key, bucketId);
    Bucket& b = bucketById(bucketId);
    if (b.accountId != key.accountId)
        fail(400, "bad_bucket_id", fmt::format("Invalid bucketId: {}", bucketId));
    checkFileName(name);
    requireNameAccess(key, name);
    json info = checkFileInfo(optJson(r, "fileInfo", json::value_t::object).value_or(json::object()));
    if (info.contains("large_file_sha1") && !isHex40(info["large_file_sha1"].get<std::string>()))
        fail(400, "bad_request", "large_file_sha1 must be 40 hexadecimal digits");
    std::optional<std::string> hold = optString(r, "legalHold");
    if (hold && *hold != "on" && *hold != "off")
        fail(400, "bad_request", "legalHold must be on or off");
    auto retention = optJson(r, "fileRetention", json::value_t::object);
    if ((hold || (retention && member(*retention, "mode"))) && !b.fileLock)
        fail(400, "bucket_missing_file_lock", "The bucket is not file lock enabled");
    json sse = nullptr;
    std::string keyMd5;
    if (auto s = optJson(r, "serverSideEncryption", json::value_t::object)) {
        if (s->value("mode", "") == "SSE-B2")
            sse = {{"mode", "SSE-B2"}, {"algorithm", "AES256"}};
        if (auto md5 = customerKeyFromJson(&*s)) {
            sse = sseC();
            keyMd5 = *md5;
        }
    }
    auto v = addVersion(b, name, "start");
    v->contentType = resolveContentType(contentType, name);
    v->fileInfo = info;
    v->legalHold = hold;
    if (retention && member(*retention, "mode")) {
        v->retentionMode = optString(*retention, "mode");
        v->retainUntil = optInt(*retention, "retainUntilTimestamp");
    }
    v->sse = sse;
    v->sseKeyMd5 = keyMd5;
    applyBucketDefaults(b, *v);
    return fileJson(*v, &key);
}

json Service::getUploadPartUrl(const Key& key, const json& r)
{
    const std::string fileId = reqString(r, "fileId");
    auto v = versionById(fileId);
    if (!v || v->action != "start")
        fail(400, "bad_request", fmt::format("No active upload for: {}", fileId));
    requireBucketAccess(key, v->bucketId);
    requireNameAccess(key, v->fileName);
    return uploadTarget(key, Token::Kind::part, "fileId", fileId);
}

json Service::finishLargeFile(const Key& key, const json& r)
{
    const std::string fileId = reqString(r, "fileId");
    auto shas = optJson(r, "partSha1Array", json::value_t::array);
    if (!shas)
        fail(400, "bad_request", "required field partSha1Array is missing");
    const auto list = stringArray(*shas, "partSha1Array");
    auto v = versionById(fileId);
    if (!v || v->action != "start")
        fail(400, "bad_request", fmt::format("No active upload for: {}", fileId));
    requireBucketAccess(key, v->bucketId);
    requireNameAccess(key, v->fileName);
    if (list.empty())
        fail(400, "bad_request", "a large file needs at least one part");
    for (size_t i = 0; i < list.size(); ++i) {
        auto p = v->parts.find(static_cast<int>(i + 1));
        if (p == v->parts.end())
            fail(400, "missing_part", fmt::format("Part number {} has not been uploaded", i + 1));
        if (lowerASCII(list[i]) != p->second.sha1)
            fail(400, "part_sha1_mismatch", fmt::format("Sha1 of part {} does not match", i + 1));
    }
    for (size_t i = 0; i + 1 < list.size(); ++i) {
        if (v->parts[static_cast<int>(i + 1)].length < static_cast<uint64_t>(m_options.absoluteMinimumPartSize))
            fail(400, "bad_request",
                 fmt::format("Part number {} is smaller than the minimum part size {}", i + 1,
                             m_options.absoluteMinimumPartSize));
    }
    if (!v->parts.empty() && v->parts.rbegin()->first > static_cast<int>(list.size()))
        fail(400, "bad_request", fmt::format("Part number {} was uploaded but is not in partSha1Array",
                                             v->parts.rbegin()->first));
    Content content;
    uint64_t total = 0;
    for (const auto& [n, p] : v->parts) {
        for (const auto& s : p.content.slices)
            content.slices.push_back(s);
        total += p.length;
    }
    v->content = std::move(content);
    v->contentLength = total;
    v->parts.clear();
    v->action = "upload";
    v->contentSha1 = "none";
    return fileJson(*v, &key);
}

json Service::cancelLargeFile(const Key& key, const json& r)
{
    const std::string fileId = reqString(r, "fileId");
    auto v = versionById(fileId);
    if (!v || v->action != "start")
        fail(400, "bad_request", fmt::format("No active upload for: {}", fileId));
    requireBucketAccess(key, v->bucketId);
    requireNameAccess(key, v->fileName);
    json out = {{"fileId", fileId}, {"accountId", v->accountId}, {"bucketId", v->bucketId}, {"fileName", v->fileName}};
    eraseVersion(*v);
    return out;
}

json Service::getDownloadAuthorization(const Key& key, const json& r)
{
    const std::string bucketId = reqString(r, "bucketId");
    const std::string prefix = reqString(r, "fileNamePrefix");
    const auto duration = optInt(r, "validDurationInSeconds");
    if (!duration)
        fail(400, "bad_request", "required field validDurationInSeconds is missing");
    if (*duration < 1 || *duration > 604800)
        fail(400, "bad_request", "validDurationInSeconds must be between 1 and 604800");
    requireBucketAccess(key, bucketId);
    Bucket& b = bucketById(bucketId);
    if (b.accountId != key.accountId)
        fail(400, "bad_bucket_id", fmt::format("Invalid bucketId: {}", bucketId));
    if (key.namePrefix && !startsWith(prefix, *key.namePrefix))
        fail(401, "unauthorized", "fileNamePrefix must lie inside the application key's name prefix");
    Token t;
    t.kind = Token::Kind::download;
    t.keyId = key.id;
    t.target = bucketId;
    t.prefix = prefix;
    t.expires = now() + *duration * 1000;
    for (const char* name :
         {"b2ContentDisposition", "b2ContentLanguage", "b2Expires", "b2CacheControl", "b2ContentEncoding", "b2ContentType"})
        if (auto v = optString(r, name))
            t.overrides[name] = *v;
    const std::string token = newToken(t, "3_");
    return json{{"bucketId", bucketId}, {"fileNamePrefix", prefix}, {"authorizationToken", token}};
}

// ---------------------------------------------------------------------------------------------------------------
// Keys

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
    if (bucketIds && bucketIds->empty())
        bucketIds.reset();
    if (bucketIds) {
        for (const auto& id : *bucketIds) {
            auto b = m_buckets.find(id);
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
    m_keys[k.id] = k;
    return keyJson(k, apiVersion, true);
}

json Service::listKeys(const Key& key, const json& r, int apiVersion)
{
    reqString(r, "accountId");
    int64_t max = optInt(r, "maxKeyCount").value_or(100);
    if (max < 1 || max > 10000)
        fail(400, "bad_request", "maxKeyCount must be between 1 and 10000");
    const std::string start = optString(r, "startApplicationKeyId").value_or("");
    json keys = json::array();
    json next = nullptr;
    for (auto it = m_keys.lower_bound(start); it != m_keys.end(); ++it) {
        const Key& k = it->second;
        if (k.accountId != key.accountId || k.master)
            continue;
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
    if (it == m_keys.end() || it->second.accountId != key.accountId || it->second.master)
        fail(400, "bad_request", fmt::format("Invalid applicationKeyId: {}", id));
    json out = keyJson(it->second, apiVersion, false);
    m_keys.erase(it);
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// Uploads


Service::UploadTicket Service::beginUpload(bool part, const std::string& pathId, const std::string& token,
                                           const HeaderList& headers)
{
    std::lock_guard lock(m_mutex);
    Token* t = nullptr;
    const Key& key = keyForToken(token, part ? Token::Kind::part : Token::Kind::upload, &t);
    if (t->target != pathId)
        fail(401, "bad_auth_token", "authorization token does not belong to this upload URL");
    requireCapability(key, "writeFiles");
    if (t->busy)
        fail(400, "auth_token_limit", fmt::format("more than one upload using auth token {}", token));

    UploadTicket ticket;
    ticket.part = part;
    ticket.token = token;
    const auto length = headerValue(headers, "Content-Length");
    if (!length)
        fail(400, "bad_request", "Content-Length is required");
    uint64_t bodyLength = 0;
    try {
        bodyLength = std::stoull(*length);
    } catch (const std::exception&) {
        fail(400, "bad_request", "Content-Length is not a number");
    }
    const auto sha = headerValue(headers, "X-Bz-Content-Sha1");
    if (!sha)
        fail(400, "bad_request", "X-Bz-Content-Sha1 is required");
    if (*sha == "hex_digits_at_end") {
        ticket.check = UploadTicket::Check::atEnd;
        if (bodyLength < 40)
            fail(400, "bad_request", "body too short for hex_digits_at_end");
        ticket.contentLength = bodyLength - 40;
    } else if (*sha == "do_not_verify" || (part && startsWith(*sha, "unverified"))) {
        ticket.check = UploadTicket::Check::none;
        ticket.contentLength = bodyLength;
    } else if (isHex40(*sha)) {
        ticket.expectedSha1 = lowerASCII(*sha);
        ticket.contentLength = bodyLength;
    } else {
        fail(400, "bad_request", "X-Bz-Content-Sha1 must be 40 hexadecimal digits");
    }
    if (ticket.contentLength > static_cast<uint64_t>(m_options.maximumFileSize))
        fail(400, "bad_request", "content is larger than the maximum size");
    if (headerValue(headers, "X-Bz-Test-Mode") == std::optional<std::string>("fail_some_uploads") &&
        ++m_testModeCounter % 3 == 0)
        fail(503, "service_unavailable", "fail_some_uploads test mode");

    if (part) {
        auto v = versionById(pathId);
        if (!v || v->action != "start")
            fail(400, "bad_request", fmt::format("No active upload for: {}", pathId));
        const auto number = headerValue(headers, "X-Bz-Part-Number");
        int n = 0;
        try {
            n = number ? std::stoi(*number) : 0;
        } catch (const std::exception&) {
        }
        if (n < 1 || n > 10000)
            fail(400, "bad_request", "Part number must be in range 1 - 10000");
        ticket.fileId = pathId;
        ticket.partNumber = n;
        ticket.sse = v->sse;
        if (customerKeyFromHeaders(headers).value_or("") != v->sseKeyMd5)
            fail(400, "bad_request", "the part's SSE-C key must be the large file's key");
    } else {
        Bucket& b = bucketById(pathId);
        ticket.bucketId = pathId;
        const auto rawName = headerValue(headers, "X-Bz-File-Name");
        if (!rawName)
            fail(400, "bad_request", "X-Bz-File-Name is required");
        const auto name = percentDecode(*rawName);
        if (!name)
            fail(400, "bad_request", "X-Bz-File-Name is not properly percent-encoded");
        checkFileName(*name);
        requireNameAccess(key, *name);
        ticket.fileName = *name;
        const auto type = headerValue(headers, "Content-Type");
        if (!type || type->empty())
            fail(400, "bad_request", "Content-Type is required");
        ticket.contentType = resolveContentType(*type, *name);
        json info = json::object();
        for (const auto& [k, v] : headers) {
            if (lowerASCII(k).rfind("x-bz-info-", 0) != 0)
                continue;
            const auto value = percentDecode(v);
            if (!value)
                fail(400, "bad_request", fmt::format("{} is not properly percent-encoded", k));
            info[k.substr(10)] = *value;
        }
        ticket.fileInfo = checkFileInfo(info);
        if (auto hold = headerValue(headers, "X-Bz-File-Legal-Hold")) {
            if (*hold != "on" && *hold != "off")
                fail(400, "bad_request", "X-Bz-File-Legal-Hold must be on or off");
            if (!b.fileLock)
                fail(400, "bucket_missing_file_lock", "The bucket is not file lock enabled");
            ticket.legalHold = *hold;
        }
        const auto mode = headerValue(headers, "X-Bz-File-Retention-Mode");
        const auto until = headerValue(headers, "X-Bz-File-Retention-Retain-Until-Timestamp");
        if (mode.has_value() != until.has_value())
            fail(400, "bad_request", "retention mode and retain-until timestamp go together");
        if (mode) {
            if (*mode != "governance" && *mode != "compliance")
                fail(400, "bad_request", "retention mode must be governance or compliance");
            if (!b.fileLock)
                fail(400, "bucket_missing_file_lock", "The bucket is not file lock enabled");
            ticket.retentionMode = *mode;
            try {
                ticket.retainUntil = std::stoll(*until);
            } catch (const std::exception&) {
                fail(400, "bad_request", "retain-until timestamp is not a number");
            }
        }
        if (headerValue(headers, "X-Bz-Server-Side-Encryption") == std::optional<std::string>("AES256"))
            ticket.sse = {{"mode", "SSE-B2"}, {"algorithm", "AES256"}};
        if (auto md5 = customerKeyFromHeaders(headers)) {
            ticket.sse = sseC();
            ticket.sseKeyMd5 = *md5;
        }
        if (headerValue(headers, "X-Bz-Custom-Upload-Timestamp"))
            fail(400, "bad_request", "custom upload timestamps are not enabled for this account");
    }
    t->busy = true;
    return ticket;
}

void Service::releaseUpload(const UploadTicket& ticket)
{
    std::lock_guard lock(m_mutex);
    auto it = m_tokens.find(ticket.token);
    if (it != m_tokens.end())
        it->second.busy = false;
}

json Service::finishUpload(const UploadTicket& ticket, Content content, const std::string& sha1)
{
    std::lock_guard lock(m_mutex);
    if (auto it = m_tokens.find(ticket.token); it != m_tokens.end())
        it->second.busy = false;
    if (ticket.check != UploadTicket::Check::none && ticket.expectedSha1 != sha1)
        fail(400, "bad_request", "Sha1 did not match data received");
    const std::string stored = ticket.check == UploadTicket::Check::none ? "unverified:" + sha1 : sha1;
    if (ticket.part) {
        auto v = versionById(ticket.fileId);
        if (!v || v->action != "start")
            fail(400, "bad_request", fmt::format("No active upload for: {}", ticket.fileId));
        Part p;
        p.number = ticket.partNumber;
        p.length = content.size();
        p.sha1 = stored;
        p.uploadTimestamp = now();
        p.content = std::move(content);
        v->parts[p.number] = p;
        json out = {{"fileId", ticket.fileId}, {"partNumber", p.number}, {"contentLength", p.length},
                    {"contentSha1", p.sha1},    {"contentMd5", nullptr},  {"uploadTimestamp", p.uploadTimestamp}};
        if (!v->sse.is_null())
            out["serverSideEncryption"] = v->sse;
        return out;
    }
    Bucket& b = bucketById(ticket.bucketId);
    auto v = addVersion(b, ticket.fileName, "upload");
    v->contentLength = content.size();
    v->content = std::move(content);
    v->contentSha1 = stored;
    v->contentType = ticket.contentType;
    v->fileInfo = ticket.fileInfo;
    v->legalHold = ticket.legalHold;
    v->retentionMode = ticket.retentionMode;
    v->retainUntil = ticket.retainUntil;
    v->sse = ticket.sse;
    v->sseKeyMd5 = ticket.sseKeyMd5;
    applyBucketDefaults(b, *v);
    const Key* key = nullptr;
    if (auto t = m_tokens.find(ticket.token); t != m_tokens.end())
        if (auto k = m_keys.find(t->second.keyId); k != m_keys.end())
            key = &k->second;
    return fileJson(*v, key);
}

// ---------------------------------------------------------------------------------------------------------------
// Downloads

Service::DownloadPlan Service::planDownload(bool byName, const std::string& bucketName, const std::string& fileName,
                                            const std::string& fileId, const std::string& authorization,
                                            const std::map<std::string, std::string>& query,
                                            const HeaderList& requestHeaders)
{
    const std::string rangeHeader = headerValue(requestHeaders, "Range").value_or("");
    std::lock_guard lock(m_mutex);
    std::shared_ptr<FileVersion> v;
    const Bucket* bucket = nullptr;
    if (byName) {
        for (const auto& [id, b] : m_buckets)
            if (b.name == bucketName)
                bucket = &b;
        if (!bucket)
            fail(404, "not_found", fmt::format("Bucket does not exist: {}", bucketName));
    } else {
        if (fileId.empty())
            fail(400, "bad_request", "fileId is required");
        v = versionById(fileId);
        if (!v || v->action != "upload")
            fail(404, "not_found", fmt::format("File not present: {}", fileId));
        bucket = &m_buckets.at(v->bucketId);
    }

    const Key* reader = nullptr;
    if (!authorization.empty() || bucket->type != "allPublic") {
        auto t = m_tokens.find(authorization);
        if (authorization.empty())
            fail(401, "unauthorized", "this bucket is private: an authorization token is required");
        if (t != m_tokens.end() && t->second.kind == Token::Kind::download) {
            if (!byName)
                fail(401, "unauthorized", "download authorizations are valid for downloads by name only");
            auto k = m_keys.find(t->second.keyId);
            if (k == m_keys.end())
                fail(401, "bad_auth_token", "Invalid authorization token");
            if (t->second.expiredByTest || now() >= t->second.expires)
                fail(401, "expired_auth_token", "Authorization token has expired");
            if (t->second.target != bucket->id || !startsWith(fileName, t->second.prefix))
                fail(401, "unauthorized", "download authorization does not cover this file");
            for (const auto& [name, value] : t->second.overrides) {
                auto q = query.find(name);
                if (q == query.end() || q->second != value)
                    fail(401, "unauthorized", fmt::format("{} must match the download authorization", name));
            }
            reader = &k->second;
        } else {
            const Key& key = keyForToken(authorization, Token::Kind::account);
            if (bucket->type != "allPublic") {
                requireCapability(key, "readFiles");
                requireBucketAccess(key, bucket->id);
            }
            reader = &key;
        }
    }
    if (byName) {
        const VersionMap& files = m_files[bucket->id];
        for (auto it = files.lower_bound({fileName, ""}); it != files.end() && it->first.first == fileName; ++it)
            if (it->second->action != "start") {
                v = it->second;
                break;
            }
        if (!v || v->action != "upload")
            fail(404, "not_found", fmt::format("File not present: {}", fileName));
    }
    if (reader && bucket->type != "allPublic")
        requireNameAccess(*reader, v->fileName);
    if (!v->sseKeyMd5.empty()) {
        std::optional<std::string> given;
        try {
            given = customerKeyFromHeaders(requestHeaders);
        } catch (const ApiError&) {
        }
        if (given.value_or("") != v->sseKeyMd5)
            fail(403, "access_denied", "Wrong or no SSE-C key provided");
    }

    DownloadPlan plan;
    const uint64_t size = v->contentLength;
    plan.total = size;
    plan.content = v->content;
    plan.length = size;
    auto& h = plan.headers;
    auto q = [&](const char* name) -> std::optional<std::string> {
        auto it = query.find(name);
        return it == query.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    h.push_back({"Content-Type", q("b2ContentType").value_or(v->contentType.value_or("application/octet-stream"))});
    h.push_back({"X-Bz-File-Id", v->fileId});
    h.push_back({"X-Bz-File-Name", percentEncodeB2(v->fileName)});
    h.push_back({"X-Bz-Content-Sha1", v->contentSha1.value_or("none")});
    h.push_back({"X-Bz-Upload-Timestamp", std::to_string(v->uploadTimestamp)});
    h.push_back({"Accept-Ranges", "bytes"});
    for (const auto& [k, val] : v->fileInfo.items())
        if (!startsWith(k, "b2-"))
            h.push_back({"X-Bz-Info-" + k, percentEncode(val.get<std::string>(), "-._~!$'()*;=:@/")});
    struct Standard {
        const char* query;
        const char* info;
        const char* header;
    };
    for (const Standard& s : {Standard{"b2ContentDisposition", "b2-content-disposition", "Content-Disposition"},
                              Standard{"b2ContentLanguage", "b2-content-language", "Content-Language"},
                              Standard{"b2Expires", "b2-expires", "Expires"},
                              Standard{"b2ContentEncoding", "b2-content-encoding", "Content-Encoding"},
                              Standard{"b2CacheControl", "b2-cache-control", "Cache-Control"}}) {
        std::optional<std::string> value = q(s.query);
        if (!value && v->fileInfo.contains(s.info))
            value = v->fileInfo[s.info].get<std::string>();
        if (!value && std::string_view(s.header) == "Cache-Control" && bucket->info.contains("Cache-Control"))
            value = bucket->info["Cache-Control"].get<std::string>();
        if (value)
            h.push_back({s.header, *value});
    }
    if (!v->sse.is_null() && v->sse.value("mode", "") == "SSE-B2")
        h.push_back({"X-Bz-Server-Side-Encryption", "AES256"});
    if (!v->sseKeyMd5.empty()) {
        h.push_back({std::string(kSseCHeader) + "Algorithm", "AES256"});
        h.push_back({std::string(kSseCHeader) + "Key-Md5", v->sseKeyMd5});
    }
    if (bucket->fileLock) {
        std::vector<std::string> withheld;
        if (!reader || reader->has("readFileRetentions")) {
            if (v->retentionMode) {
                h.push_back({"X-Bz-File-Retention-Mode", *v->retentionMode});
                h.push_back({"X-Bz-File-Retention-Retain-Until-Timestamp", std::to_string(v->retainUntil.value_or(0))});
            }
        } else {
            withheld.push_back("X-Bz-File-Retention-Mode");
            withheld.push_back("X-Bz-File-Retention-Retain-Until-Timestamp");
        }
        if (!reader || reader->has("readFileLegalHolds")) {
            if (v->legalHold)
                h.push_back({"X-Bz-File-Legal-Hold", *v->legalHold});
        } else {
            withheld.push_back("X-Bz-File-Legal-Hold");
        }
        if (!withheld.empty()) {
            std::string list;
            for (const auto& w : withheld)
                list += (list.empty() ? "" : ",") + w;
            h.push_back({"X-Bz-Client-Unauthorized-To-Read", list});
        }
    }
    if (v->replicationStatus)
        h.push_back({"X-Bz-Replication-Status", *v->replicationStatus});

    if (!rangeHeader.empty()) {
        const ParsedRange pr = parseRange(rangeHeader);
        if (pr.valid) {
            uint64_t first = 0, last = 0;
            bool satisfiable = size > 0;
            if (pr.suffix) {
                satisfiable = satisfiable && pr.first > 0;
                first = pr.first >= size ? 0 : size - pr.first;
                last = size - 1;
            } else {
                satisfiable = satisfiable && pr.first < size;
                first = pr.first;
                last = std::min<uint64_t>(pr.last.value_or(size - 1), size - 1);
            }
            if (!satisfiable) {
                plan.status = 416;
                plan.headers = {{"Content-Range", fmt::format("bytes */{}", size)}};
                plan.length = 0;
                return plan;
            }
            plan.status = 206;
            plan.offset = first;
            plan.length = last - first + 1;
            h.push_back({"Content-Range", fmt::format("bytes {}-{}/{}", first, last, size)});
        }
    }
    return plan;
}

}  // namespace b2emu
