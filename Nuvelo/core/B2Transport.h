#pragma once

// The seams to the network and to the clock.
//
// B2Transport performs HTTP exchanges; it never retries, logs or judges the status: a 503 comes back
// like a 200. Every operation blocks the calling thread and is safe to call from many threads at
// once. A stop requested on the token aborts the exchange promptly and throws B2CancellationError;
// connection trouble throws B2TransportError.
//
// B2Sleeper waits between retries; a stop ends the wait with B2CancellationError.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvelo {

using B2HeaderList = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive look-up in a header list; the first match wins.
std::optional<std::string> findHeader(const B2HeaderList& headers, std::string_view name);

struct B2HTTPRequest {
    std::string method = "GET";
    std::string url;
    B2HeaderList headers;
    std::string body;
    // An idle time-out: the exchange fails when no byte moves for this long (not a total limit).
    double timeoutSeconds = 60.0;
    // download() only: the folder its file is created in (empty: the system's temporary folder). A caller
    // that moves the file into place afterwards names a folder on the destination's file system.
    std::filesystem::path downloadFolder;
    // download() only: also take the SHA-1 of the body while it arrives, so a check costs no second pass.
    bool hashDownload = false;
    // download() only: the mode its file is created with, less the process's umask at that moment.
    unsigned downloadFileMode = 0600;

    // Replaces any header of that name (compared without regard to case).
    void setHeader(std::string name, std::string value);
    std::optional<std::string> header(std::string_view name) const { return findHeader(headers, name); }
};

struct B2HTTPResponse {
    int status = 0;
    B2HeaderList headers; // as received, in order
    // Set by the client's request pipeline: earlier tries of the call that may have reached B2 and been carried
    // out although their answer never came (see B2LostTries).
    int lostTries = 0;
    std::optional<std::string> header(std::string_view name) const { return findHeader(headers, name); }
};

struct B2DataResult {
    std::string body;
    B2HTTPResponse response;
};

struct B2DownloadResult {
    std::filesystem::path file; // owned by the caller once returned
    B2HTTPResponse response;
    // Lower-case hex SHA-1 of exactly the file's bytes, when the request asked for it (absent when the
    // transport could not take it: the caller then hashes the file itself).
    std::optional<std::string> sha1;
};

// Bytes moved so far and bytes expected in all (negative when the size is unknown). Called from the
// transport's own thread, so it must be thread-safe and quick.
using B2ProgressCallback = std::function<void(std::int64_t done, std::int64_t expected)>;

class B2Transport {
public:
    virtual ~B2Transport() = default;

    // Sends the request and collects the answer in memory.
    virtual B2DataResult data(const B2HTTPRequest& request, std::stop_token stop) = 0;

    // Sends `body` (which replaces request.body) with upload progress. The default sends through
    // data() and reports (size, size) once on success.
    virtual B2DataResult upload(const B2HTTPRequest& request, std::string_view body,
                                const B2ProgressCallback& onProgress, std::stop_token stop);

    // Streams the answer's body into a new file "nuvelo-<UUID>" (request.downloadFileMode) in request.downloadFolder,
    // with download progress (and its SHA-1 when request.hashDownload is set, each attempt from its own
    // first byte). The default goes through data() and writes the body out. A local write
    // failure (a full disk, a quota, a read-only file system) throws std::filesystem::filesystem_error and
    // leaves no file; it is not connection trouble.
    virtual B2DownloadResult download(const B2HTTPRequest& request, const B2ProgressCallback& onProgress,
                                      std::stop_token stop);
};

// A fresh path "nuvelo-<UUID>" in `folder` (empty: the system's temporary folder).
std::filesystem::path newTemporaryDownloadPath(const std::filesystem::path& folder = {});

class B2Sleeper {
public:
    virtual ~B2Sleeper() = default;
    // Waits `seconds` (negative or NaN: no wait); throws B2CancellationError when stopped.
    virtual void sleep(double seconds, std::stop_token stop) = 0;
};

// Waits on the monotonic clock; a stop wakes it at once.
class B2SystemSleeper final : public B2Sleeper {
public:
    void sleep(double seconds, std::stop_token stop) override;
};

} // namespace nuvelo
