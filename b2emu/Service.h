#pragma once

// The emulated B2 account store and every operation on it, independent of HTTP. One mutex guards the state; it is
// never held while a body streams (uploads and downloads take a ticket or a plan, then stream without the lock).

#include "b2emu/Blob.h"
#include "b2emu/Emulator.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace b2emu {

using json = nlohmann::json;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ApiError {
    int status;
    std::string code;
    std::string message;
};

[[noreturn]] void fail(int status, std::string code, std::string message);

struct Key {
    std::string id;
    std::string secret;
    std::string name;
    std::string accountId;
    std::vector<std::string> capabilities;
    std::optional<std::vector<std::string>> bucketIds;
    std::optional<std::string> namePrefix;
    std::optional<int64_t> expires;
    bool master = false;
    bool has(const std::string& capability) const;
};

struct Bucket {
    std::string id;
    std::string name;
    std::string accountId;
    std::string type = "allPrivate";
    json info = json::object();
    json corsRules = json::array();
    json lifecycleRules = json::array();
    json replication;  // null when none
    bool fileLock = false;
    bool s3 = true;  // reachable through the S3-compatible endpoint
    json defaultRetention = json{{"mode", nullptr}};
    json defaultSse = json{{"mode", "none"}};
    int64_t revision = 1;
};

struct Part {
    int number = 0;
    uint64_t length = 0;
    std::string sha1;
    int64_t uploadTimestamp = 0;
    Content content;
};

struct FileVersion {
    std::string fileId;
    std::string fileName;
    std::string bucketId;
    std::string accountId;
    std::string action;  // upload, hide, start
    uint64_t contentLength = 0;
    std::optional<std::string> contentSha1;
    std::optional<std::string> contentType;
    json fileInfo = json::object();
    int64_t uploadTimestamp = 0;
    std::optional<std::string> retentionMode;
    std::optional<int64_t> retainUntil;
    std::optional<std::string> legalHold;
    json sse;  // null when not encrypted
    std::string sseKeyMd5;  // SSE-C: base64 MD5 of the customer's key
    std::optional<std::string> replicationStatus;
    std::string replicationRule;            // while pending: the name of the source rule that sends it
    std::vector<std::string> replicatedTo;  // destination bucket IDs it has reached ("completed")
    Content content;
    std::map<int, Part> parts;  // unfinished large files only
    uint64_t seq = 0;
};

struct Token {
    enum class Kind { account, upload, part, download };
    Kind kind = Kind::account;
    std::string keyId;
    std::string target;  // bucket ID (upload, download) or file ID (part)
    int64_t expires = 0;
    std::string prefix;  // download authorizations
    std::map<std::string, std::string> overrides;
    bool busy = false;
    bool expiredByTest = false;
};

class Service {
public:
    explicit Service(Options options);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    const Options& options() const { return m_options; }
    void setURLs(std::string base, std::string s3);
    std::string baseURL() const;
    std::string s3URL() const;

    // Test controls.
    Credentials createAccount(std::optional<std::string> accountId = {}, std::optional<std::string> secret = {});
    Credentials createKey(const std::string& accountId, const std::string& name, std::vector<std::string> caps,
                          std::optional<std::vector<std::string>> bucketIds, std::optional<std::string> namePrefix,
                          std::optional<int64_t> validSeconds, std::optional<std::string> keyId = {},
                          std::optional<std::string> secret = {});
    std::string createBucket(const std::string& accountId, const std::string& name, const std::string& type);
    // `encryption`: null, or {"mode": "SSE-B2"} or {"mode": "SSE-C", "customerKeyMd5": base64}.
    std::string putFile(const std::string& bucketId, const std::string& name, Content content, json info,
                        const std::string& contentType, const json& encryption = json());
    std::string hideFileDirect(const std::string& bucketId, const std::string& name);
    json loadSeed(const json& seed);
    void injectFault(const std::string& op, const Emulator::Fault& fault, int count);
    void clearFaults();
    void expireTokens(const std::string& keyId);
    void setClock(int64_t ms);
    void advanceClock(int64_t ms);
    int64_t now() const;
    void setReplicationStatus(const std::string& fileId, const std::string& status);
    Emulator::ReplicationRun runReplication(std::optional<int> max);
    void setReplicationPace(double perSecond, int delayMs);
    int sweepReplication();  // returns the versions pending afterwards
    void failReplication(const Emulator::ReplicationFault& fault);
    void setAccountLimits(const std::string& accountId, std::optional<bool> paymentHistory,
                          std::optional<int64_t> storageCapBytes);
    Emulator::LifecycleRun runLifecycle();
    int requestCount(const std::string& op) const;
    int peakConcurrency(const std::string& op) const;
    int servingNow(const std::string& op) const;
    // Ends one request that arrive() counted as being served.
    void served(const std::string& op);
    void setBucketS3(const std::string& bucketId, bool s3);
    json requestCounts() const;

    // Counts the request and hands out the fault queued for it, if any.
    std::optional<Emulator::Fault> arrive(const std::string& op);

    // Native JSON operations (everything but uploads and downloads); `call` answers with the JSON text.
    json authorize(const std::string& authorizationHeader);
    std::string call(const std::string& op, int apiVersion, const std::string& token, const json& request);

    // Uploads: begin checks the token and headers and reserves the token; finish stores the streamed body.
    struct UploadTicket {
        bool part = false;
        std::string token;
        std::string bucketId;
        std::string fileId;  // large file, for parts
        std::string fileName;
        std::string contentType;
        json fileInfo = json::object();
        int partNumber = 0;
        enum class Check { hex, atEnd, none } check = Check::hex;
        std::string expectedSha1;
        uint64_t contentLength = 0;  // bytes of the file itself (without a trailing hash)
        std::optional<std::string> legalHold;
        std::optional<std::string> retentionMode;
        std::optional<int64_t> retainUntil;
        json sse;
        std::string sseKeyMd5;
    };
    UploadTicket beginUpload(bool part, const std::string& pathId, const std::string& token, const HeaderList& headers);
    json finishUpload(const UploadTicket& ticket, Content content, const std::string& sha1Hex);
    void releaseUpload(const UploadTicket& ticket);

    struct DownloadPlan {
        int status = 200;
        HeaderList headers;
        Content content;
        uint64_t offset = 0;
        uint64_t length = 0;
        uint64_t total = 0;
    };
    DownloadPlan planDownload(bool byName, const std::string& bucketName, const std::string& fileName,
                              const std::string& fileId, const std::string& authorization,
                              const std::map<std::string, std::string>& query, const HeaderList& headers);

    // S3 DeleteObjects; answers the S3 error document itself on whole-request failures.
    struct S3Answer {
        int status = 200;
        std::string body;
    };
    // `hostBucket` is the bucket named by a virtual-hosted request's Host ("<bucket>.s3..."), empty for path style.
    S3Answer s3DeleteObjects(const std::string& method, const std::string& rawPath, const std::string& rawQuery,
                             const std::string& hostBucket, const HeaderList& headers, const std::string& body);

private:
    struct Account {
        std::string id;
        std::string masterKeyId;
        bool paymentHistory = true;
        std::optional<int64_t> storageCapBytes;
    };
    struct ReplicationRule {
        std::string name;
        std::string destinationBucketId;
        std::string prefix;
        bool includeExistingFiles = false;
        bool enabled = true;
        int64_t priority = 0;
    };
    struct PendingReplication {
        std::string fileId;
        std::chrono::steady_clock::time_point since;  // when it became pending, for the background pace
    };
    struct InjectedReplicationFault {
        Emulator::ReplicationFault fault;
        int remaining;
    };
    struct Fault {
        std::string op;
        Emulator::Fault fault;
        int remaining;
    };
    struct NameIdLess {
        bool operator()(const std::pair<std::string, std::string>& a,
                        const std::pair<std::string, std::string>& b) const
        {
            return a < b;  // std::string compares as unsigned bytes through char_traits<char>::compare
        }
    };
    using VersionMap = std::map<std::pair<std::string, std::string>, std::shared_ptr<FileVersion>, NameIdLess>;

    // Auth helpers (lock held).
    const Key& keyForToken(const std::string& token, Token::Kind kind, Token** tokenOut = nullptr);
    void requireCapability(const Key& key, const std::string& capability) const;
    void requireBucketAccess(const Key& key, const std::string& bucketId) const;
    void requireNameAccess(const Key& key, const std::string& fileName) const;
    Bucket& bucketById(const std::string& id, const char* code = "bad_bucket_id");
    std::shared_ptr<FileVersion> versionById(const std::string& fileId);
    std::string newFileId(const std::string& bucketId, uint64_t& seqOut);
    std::string newToken(Token token, const char* prefix);
    std::pair<uint64_t, uint64_t> copySourceRange(const json& r, uint64_t sourceLength) const;
    nlohmann::json uploadTarget(const Key& key, Token::Kind kind, const char* idMember, const std::string& target);

    json bucketJson(const Bucket& b, const Key& key) const;
    json fileJson(const FileVersion& f, const Key* key, const char* actionOverride = nullptr) const;
    json keyJson(const Key& k, int apiVersion, bool withSecret) const;

    // Operations (lock held).
    json listBuckets(const Key& key, const json& r);
    json createBucket(const Key& key, const json& r);
    json updateBucket(const Key& key, const json& r);
    json deleteBucket(const Key& key, const json& r);
    // A listing page gathered under the lock: each row's shown fields copied, so that its answer is built after
    // the lock is released and a long page does not hold up the requests behind it.
    struct ListedPage {
        Key key;
        bool versions = false;
        struct Row {
            std::optional<json> folder;
            FileVersion file;  // the fields an answer shows; no content, no parts
        };
        std::vector<Row> rows;
        std::optional<std::string> nextName;
        std::optional<std::string> nextId;
    };
    ListedPage listFiles(const Key& key, const json& r, bool versions);
    std::string listingText(const ListedPage& page) const;  // no lock needed
    json listUnfinished(const Key& key, const json& r);
    json listParts(const Key& key, const json& r);
    json getFileInfo(const Key& key, const json& r);
    json deleteFileVersion(const Key& key, const json& r);
    json hideFile(const Key& key, const json& r);
    json updateLegalHold(const Key& key, const json& r);
    json updateRetention(const Key& key, const json& r);
    json copyFile(const Key& key, const json& r);
    json copyPart(const Key& key, const json& r);
    json getUploadUrl(const Key& key, const json& r, const std::string& keyToken);
    json startLargeFile(const Key& key, const json& r);
    json getUploadPartUrl(const Key& key, const json& r);
    json finishLargeFile(const Key& key, const json& r);
    json cancelLargeFile(const Key& key, const json& r);
    json getDownloadAuthorization(const Key& key, const json& r);
    json createKeyOp(const Key& key, const json& r, int apiVersion);
    json listKeys(const Key& key, const json& r, int apiVersion);
    json deleteKey(const Key& key, const json& r, int apiVersion);

    void validateBucketSettings(const json& r, Bucket& b, const Key& key, bool creating);
    void checkFileName(const std::string& name) const;
    json checkFileInfo(const json& info) const;
    void checkLocked(const FileVersion& f, const Key& key, bool bypass) const;
    std::shared_ptr<FileVersion> addVersion(Bucket& bucket, const std::string& name, const std::string& action);
    void eraseVersion(const FileVersion& f);
    std::string resolveContentType(const std::string& requested, const std::string& name) const;
    void applyBucketDefaults(const Bucket& b, FileVersion& f) const;

    // Replication (lock held).
    void checkReplicationKeys(const json* source, const json* dest, const Bucket& b) const;
    std::vector<ReplicationRule> replicationRules(const Bucket& b) const;
    void noteNewUpload(FileVersion& v);
    void markPending(FileVersion& v, const std::string& ruleName);
    enum class ReplicationOutcome { skipped, completed, failed, retryAtSweep };
    ReplicationOutcome replicateOne(FileVersion& v);
    std::optional<std::string> replicationRefusal(const FileVersion& v, const Bucket& source,
                                                  const ReplicationRule& rule) const;
    bool takeInjectedReplicationFault(const FileVersion& v, bool& transient);
    int processReplicationQueue(std::optional<int> max, bool paced);
    int pendingReplicationCount() const;
    void sweepReplicationLocked();
    uint64_t storedBytes(const std::string& accountId) const;

    // Lifecycle rules (lock held).
    Emulator::LifecycleRun applyLifecycle(int64_t now);

    // The clock's effects: lifecycle rules whenever it is set or moved, and the midnight sweep once per midnight UTC.
    void clockMoved();
    void passMidnights(bool applyLifecycleRules);
    void backgroundLoop();

    Options m_options;
    mutable std::mutex m_mutex;
    std::string m_baseURL;
    std::string m_s3URL;
    static constexpr int64_t kNotFrozen = INT64_MIN;
    std::atomic<int64_t> m_frozenClock{kNotFrozen};
    std::atomic<int64_t> m_clockOffset{0};
    uint64_t m_seq = 0;
    uint64_t m_keyCounter = 0;
    std::map<std::string, Account> m_accounts;
    std::map<std::string, Key> m_keys;                // by key ID (master keys too)
    std::unordered_map<std::string, Token> m_tokens;  // by token text
    std::map<std::string, Bucket> m_buckets;          // by bucket ID
    std::map<std::string, VersionMap> m_files;        // by bucket ID, then (name, file ID)
    std::unordered_map<std::string, std::shared_ptr<FileVersion>> m_byId;
    std::deque<Fault> m_faults;
    std::map<std::string, int> m_counts;
    std::map<std::string, int> m_serving;  // requests of each operation being served now
    std::map<std::string, int> m_peaks;    // the most of them served at once
    uint64_t m_testModeCounter = 0;

    std::list<PendingReplication> m_replicationQueue;  // oldest first
    std::set<std::string> m_retryAtSweep;              // pending after a transient failure, until the next sweep
    std::deque<InjectedReplicationFault> m_replicationFaults;
    double m_pacePerSecond = 0;
    std::chrono::milliseconds m_paceDelay{0};
    std::chrono::steady_clock::time_point m_nextPaceSlot;
    int64_t m_lastDay = 0;  // the UTC day of the emulator's clock when midnights were last looked at
    bool m_stopping = false;
    std::condition_variable m_wake;
    std::thread m_background;  // last: started once everything above exists
};

}  // namespace b2emu
