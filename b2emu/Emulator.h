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
//   /_emu/replication-status {"fileId","replicationStatus"}
//   /_emu/counts    {}                                         -> {"<operation>": n, ...}
//
// Seed document (also the --seed file of the program):
//   {"accounts": [{
//      "accountId": "optional, 12 hex", "applicationKey": "optional master secret",
//      "keys": [{"keyName", "applicationKeyId"?, "applicationKey"?, "capabilities": [...],
//                "bucketNames": [...]?, "namePrefix"?, "validDurationInSeconds"?}],
//      "buckets": [{"bucketName", "bucketType"?, "bucketInfo"?, "fileLockEnabled"?,
//                   "files": [{"fileName", "content"? (UTF-8 text), "contentBase64"?, "size"? (pattern bytes),
//                              "contentType"?, "fileInfo"?, "hidden"? (adds a hide marker after it)}]}]}]}
// Files are added in the order given; several entries with one name make several versions (later = newer).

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

    Credentials createAccount();  // a new account with its master key (key ID = account ID)
    Credentials createKey(const std::string& accountID, std::vector<std::string> capabilities,
                          std::vector<std::string> bucketIDs = {}, std::optional<std::string> namePrefix = {},
                          std::optional<int64_t> validDurationSeconds = {});
    std::string createBucket(const std::string& accountID, const std::string& name,
                             const std::string& type = "allPrivate");  // returns the bucket ID
    // Stores a version directly (no token, no checks beyond the name); returns its file ID.
    std::string putFile(const std::string& bucketID, const std::string& name, std::string_view body,
                        std::map<std::string, std::string> info = {}, std::string contentType = "b2/x-auto");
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
    };
    void injectFault(const std::string& operation, Fault fault, int count = 1);
    void clearFaults();

    void expireTokens(const std::string& keyID);  // every token of that key answers 401 expired_auth_token
    // Freezes "now" (timestamps, expiries, retention, the S3 signature's allowed clock skew) at this instant.
    void setClock(int64_t millisSinceEpoch);
    void advanceClock(int64_t millis);
    int64_t now() const;
    void setReplicationStatus(const std::string& fileID, const std::string& status);

    int requestCount(const std::string& operation) const;  // requests of that operation that arrived ("*" = all)

private:
    std::shared_ptr<Service> m_service;
    std::unique_ptr<HttpFront> m_front;
};

}  // namespace b2emu
