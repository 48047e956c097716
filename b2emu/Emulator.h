#pragma once

// In-process Backblaze B2 emulator for tests, benchmarks and local trials.
//
// Serves the B2 native API (v4; b2_create_key also at v3) and S3 DeleteObjects on 127.0.0.1. Every URL family
// (API, download, upload, S3) points back at this one server; the S3 endpoint is told apart by its Host header:
// "s3.<region>.localhost:<port>" (path style) or "<bucket>.s3.<region>.localhost:<port>" (virtual-hosted), both of
// which libcurl resolves to loopback. Other API versions (/b2api/v1 to v3 but v3 b2_create_key) answer 404
// "not_found" rather than a v4 shape an older client cannot read. Every answer carries a Date header taken from the
// emulator's clock (below), as B2's comes from its own.
//
// Test-only controls exist both as methods here and as HTTP endpoints outside /b2api/ (all POST with a JSON body,
// answered with JSON):
//   /_emu/account   {}                                         -> {"accountId","applicationKeyId","applicationKey"}
//   /_emu/key       {"accountId","capabilities",["bucketIds"],["namePrefix"],["validDurationInSeconds"]}
//                                                              -> {"applicationKeyId","applicationKey"}
//   /_emu/fault     {"operation","status","code","message",["retryAfter"],["delayMs"],["dropConnection"],["count"]}
//   /_emu/clear-faults {}
//   /_emu/expire    {"applicationKeyId"}
//   /_emu/clock     {"now": ms} or {"advance": ms}             -> {"now": ms}
//   /_emu/seed      <seed document, below>                     -> {"accounts": [...credentials...]}
//   /_emu/replication-status {"fileId","replicationStatus"}      sets any value by hand ("" clears it)
//   /_emu/counts    {}                                         -> {"<operation>": n, ..., "peakConcurrency": {"<operation>": n}}
//   /_emu/bucket-s3 {"bucketId", "s3": bool}
//   /_emu/replication/run   {"max"?}                           -> {"processed","pending"}
//   /_emu/replication/pace  {"perSecond","delayMs"}            background processing; perSecond 0 stops it
//   /_emu/replication/sweep {}                                 -> {"pending"}: the midnight sweep, now
//   /_emu/replication/fail  {"fileId"? | "namePrefix"?, "transient"?, "count"?}
//   /_emu/account/limits    {"accountId","paymentHistory"?,"storageCapBytes"? (null: no cap)}
//   /_emu/lifecycle/run     {}                                 -> {"hidden","deleted","canceled"}
//
// Replication, as B2 does it. A new upload version (upload, finished large file, b2_copy_file, large file of copied
// parts) in a bucket with an enabled source rule whose fileNamePrefix matches gets replicationStatus "pending"; of
// two such rules the higher priority wins, equal priorities by list order [inference]. Processing a pending version
// (oldest first) adds a version of the same name to the rule's destination bucket, in any account: the same stored
// bytes (shared, not copied), content type, file info, encryption mode, legal hold and retention, a new file ID and
// upload time, status "replica"; the source becomes "completed". It becomes "failed", for good, when its name and
// file info take more than 2,048 bytes percent-encoded; it is SSE-C; it has a legal hold or a retention mode and the
// destination has no Object Lock; the destination account's storage cap would be passed; the source key is deleted,
// lacks readFiles or does not reach the bucket; the destination maps no key for the source key, or the mapped key
// is deleted, lacks writeFiles or does not reach the destination; or an injected failure matches (a transient one
// leaves it pending until the next sweep instead). Never replicated, no status: hide markers, deletions (nothing
// happens at the destination), unfinished large files (until finished), replicas (no chaining). A paused rule
// (isEnabled false) keeps its pending versions pending and gives uploads no status; a pending version whose rule
// is gone stays pending [inference]. Existing files: rules with includeExistingFiles leave them as they are until
// the midnight (UTC, emulator clock) sweep, which makes every upload version they cover that has no status, or is
// "completed" only for other destinations, "pending"; "failed" and "replica" stay. Moving the clock across midnight
// sweeps (one sweep stands for several midnights passed: nothing is processed between them); a running clock sweeps
// at midnight. In-process nothing moves until asked (runReplication, setReplicationPace); the b2emu program starts
// at a visible pace (20 versions a second, each at least 3 s after it became pending). The pace and its delay run
// on the real (monotonic) clock, so a frozen emulator clock does not stop them.
// b2_update_bucket refuses source rules in an account without a payment history (401 "no_payment_history") and a
// master key as source key or mapped key (400 bad_request). Accounts start with a payment history and no cap.
//
// Lifecycle rules run whenever the clock is set or moved (with the new time), at midnight on a running clock, and on
// runLifecycle: under each rule's prefix, daysFromUploadingToHiding adds a hide marker to a name whose newest version
// is an upload that old; daysFromHidingToDeleting deletes a version that many days after a newer version or hide
// marker superseded it, and a hide marker that old left with nothing under it [inference];
// daysFromStartingToCancelingUnfinishedLargeFiles cancels unfinished large files. A legal hold or an unexpired
// retention keeps a version. None of it is replicated.
//
// Seed document (also the --seed file of the program):
//   {"accounts": [{
//      "accountId": "optional, 12 hex", "applicationKey": "optional master secret",
//      "paymentHistory"? (default true), "storageCapBytes"? (default none),
//      "keys": [{"keyName", "applicationKeyId"?, "applicationKey"?, "capabilities": [...],
//                "bucketNames": [...]?, "namePrefix"?, "validDurationInSeconds"?}],
//      "buckets": [{"bucketName", "bucketId"? (24 hex), "bucketType"? (also "snapshot", "restricted" or "shared",
//                   which only B2 itself makes), "bucketInfo"?, "fileLockEnabled"?,
//                   "replicationConfiguration"? (as b2_update_bucket takes it; set once every account, bucket and
//                   key of the seed exists, so it may name them by the IDs the seed gives them),
//                   "lifecycleRules"? (as b2_update_bucket takes them),
//                   "files": [{"fileName", "content"? (UTF-8 text), "contentBase64"?, "size"? (pattern bytes),
//                              "partSizes"? (instead of a body: an unfinished large file with parts of these sizes,
//                              pattern bytes, in order), "contentType"?, "fileInfo"?,
//                              "serverSideEncryption"? ({"mode": "SSE-B2"} or {"mode": "SSE-C",
//                              "customerKeyMd5": base64}),
//                              "legalHold"? ("on"/"off") and "fileRetention"? ({"mode", "retainUntilTimestamp"?})
//                              (both only in a fileLockEnabled bucket), "hidden"? (adds a hide marker after it)}]}]}]}
// Files are added in the order given; several entries with one name make several versions (later = newer). Seeded
// files are existing files to the seed's replication rules.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace b2emu {

struct Options {
    int port = 0;             // 0 = any free port
    std::string dataDir;      // empty = file bodies in memory
    std::string seedFile;     // JSON seed document, loaded at start
    int64_t recommendedPartSize = 100'000'000;
    int64_t absoluteMinimumPartSize = 5'000'000;
    int64_t maximumFileSize = 5'000'000'000;  // single upload and single part
    std::string region = "us-west-004";
};

struct Credentials {
    std::string accountID;
    std::string keyID;
    std::string applicationKey;
};

class Service;
class HttpFront;

class Emulator {
public:
    explicit Emulator(Options options = {});  // listening at once on 127.0.0.1
    ~Emulator();
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    int port() const;
    std::string baseURL() const;  // "http://127.0.0.1:<port>": the authorization URL to give a client
    std::string s3URL() const;    // "http://s3.<region>.localhost:<port>"
    // Gives out `url` in place of "http://127.0.0.1:<port>" from then on: from baseURL() and in its answers (apiUrl,
    // downloadUrl, upload URLs), for a test that puts something between the client and this server. The S3 URL
    // stays.
    void setPublicBaseURL(const std::string& url);

    Credentials createAccount();  // a new account with its master key (key ID = account ID)
    Credentials createKey(const std::string& accountID, std::vector<std::string> capabilities,
                          std::vector<std::string> bucketIDs = {}, std::optional<std::string> namePrefix = {},
                          std::optional<int64_t> validDurationSeconds = {});
    std::string createBucket(const std::string& accountID, const std::string& name,
                             const std::string& type = "allPrivate");  // returns the bucket ID
    // Server-side encryption of a version stored directly: mode "" (none: the bucket's default applies), "SSE-B2", or
    // "SSE-C" with the base64 MD5 of the customer's key (downloads must send that key).
    struct Encryption {
        std::string mode;
        std::string customerKeyMd5;
    };
    // Stores a version directly (no token, no checks beyond the name); returns its file ID.
    std::string putFile(const std::string& bucketID, const std::string& name, std::string_view body,
                        std::map<std::string, std::string> info = {}, std::string contentType = "b2/x-auto",
                        Encryption encryption = {});
    void loadSeed(const std::string& jsonText);  // seed document above

    // The next `count` answers of `operation` ("b2_upload_part", "b2_download_file_by_name", "DeleteObjects", ...,
    // or "*" for any) get the fault instead of their normal answer. Faults queue in the order injected.
    struct Fault {
        int status = 503;
        std::string code = "service_unavailable";
        std::string message = "injected";
        std::optional<std::string> retryAfter;
        int delayMs = 0;              // wait before answering (with status 0: a delay only, then the normal answer)
        // The connection closes in the middle of the answer's body. Downloads send the file's real headers and half of
        // its bytes; other operations send this fault's answer cut in half (uploads first read part of the request).
        bool dropConnection = false;
        // The operation takes effect first; only then is its answer replaced by this fault (b2_* and DeleteObjects).
        bool afterEffect = false;
    };
    void injectFault(const std::string& operation, Fault fault, int count = 1);
    void clearFaults();

    void expireTokens(const std::string& keyID);  // every token of that key answers 401 expired_auth_token
    // Freezes "now" (timestamps, expiries, retention, the S3 signature's allowed clock skew) at this instant.
    void setClock(int64_t millisSinceEpoch);
    void advanceClock(int64_t millis);
    int64_t now() const;
    void setReplicationStatus(const std::string& fileID, const std::string& status);

    // Replication (see the top of this file). Nothing moves until asked: runReplication processes pending versions
    // now, oldest first; setReplicationPace starts (or, with 0, stops) background processing.
    struct ReplicationRun {
        int processed = 0;
        int pending = 0;
        bool operator==(const ReplicationRun&) const = default;
    };
    ReplicationRun runReplication(std::optional<int> max = {});
    void setReplicationPace(double perSecond, int delayMs);
    int sweepReplication();  // the midnight sweep now; returns the versions pending afterwards
    struct ReplicationFault {
        std::optional<std::string> fileID;      // this version only
        std::optional<std::string> namePrefix;  // or versions under this prefix (neither: any version)
        bool transient = false;                 // stays pending until the next sweep instead of failing for good
        int count = 1;
    };
    void failReplication(ReplicationFault fault);
    // Default: a payment history, no storage cap.
    void setAccountLimits(const std::string& accountID, std::optional<bool> paymentHistory,
                          std::optional<int64_t> storageCapBytes);

    // Lifecycle rules with the current time now (they also run whenever the clock is set or moved, and at midnight).
    struct LifecycleRun {
        int hidden = 0;
        int deleted = 0;
        int canceled = 0;
    };
    LifecycleRun runLifecycle();

    int requestCount(const std::string& operation) const;  // requests of that operation that arrived ("*" = all)
    // The most requests of that operation served at the same time so far.
    int peakConcurrency(const std::string& operation) const;
    // Requests of that operation being served now.
    int servingNow(const std::string& operation) const;
    // Whether the bucket can be reached through the S3-compatible endpoint ("s3" in its options; on by default).
    void setBucketS3(const std::string& bucketID, bool s3);

private:
    std::shared_ptr<Service> m_service;
    std::unique_ptr<HttpFront> m_front;
};

}  // namespace b2emu
