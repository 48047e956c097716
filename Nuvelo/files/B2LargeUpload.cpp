// Large uploads by parts: plan, start or resume, parts in flight on a bounded
// set of workers (each with its own retries on fresh part URLs), finish.

#include "Nuvelo/core/B2Client.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "Nuvelo/core/B2Crypto.h"
#include "Nuvelo/files/B2FileTypes.h"

namespace nuvelo {

void ByteTally::record(int partNumber, std::int64_t sent, const B2BytesProgress& onProgress)
{
    std::lock_guard lock(m_mutex);
    m_sentByPart[partNumber] = sent;
    std::int64_t sum = m_baseline;
    for (const auto& [part, count] : m_sentByPart)
        sum += count;
    if (onProgress)
        onProgress(std::min(sum, m_total), m_total);
}

namespace {

constexpr std::size_t wholeFileChunkBytes = 4'000'000;

[[noreturn]] void throwErrno(const char* what, const std::filesystem::path& path)
{
    throw std::filesystem::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// One worker's part buffer, allocated once (not zero-filled) and reused for
// every part the worker sends, so memory stays at the window's parts.
struct PartBuffer {
    std::unique_ptr<char[]> data;
    std::size_t capacity = 0;

    char* reserve(std::size_t size)
    {
        if (size > capacity) {
            data.reset(new char[size]);
            capacity = size;
        }
        return data.get();
    }
};

class ReadHandle {
public:
    explicit ReadHandle(const std::filesystem::path& path) : m_path(path)
    {
        m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_fd < 0)
            throwErrno("Could not open the file", path);
    }
    ~ReadHandle() { ::close(m_fd); }
    ReadHandle(const ReadHandle&) = delete;
    ReadHandle& operator=(const ReadHandle&) = delete;

    // Up to `size` bytes at `offset`; fewer only at the end of the file.
    std::size_t readAt(char* buffer, std::size_t size, std::int64_t offset) const
    {
        std::size_t done = 0;
        while (done < size) {
            ssize_t n = ::pread(m_fd, buffer + done, size - done, static_cast<off_t>(offset + done));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                throwErrno("Could not read the file", m_path);
            }
            if (n == 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        return done;
    }

    // Exactly the range into `buffer`; the file shrinking under us is a short read.
    std::string_view readRange(std::int64_t lower, std::int64_t upper, PartBuffer& buffer) const
    {
        const auto size = static_cast<std::size_t>(upper - lower);
        if (size == 0)
            return {};
        char* out = buffer.reserve(size);
        if (readAt(out, size, lower) != size)
            throw B2Error::invalidResponse(
                fmt::format("Short read at offset {} of {}", lower, m_path.filename().string()));
        return {out, size};
    }

    std::optional<B2Instant> modificationTime() const
    {
        struct stat st {};
        if (::fstat(m_fd, &st) != 0)
            return std::nullopt;
        auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
        return B2Instant(std::chrono::duration_cast<B2Instant::duration>(since));
    }

private:
    std::filesystem::path m_path;
    int m_fd = -1;
};

// The bytes of a part: read into the buffer (file form) or viewed in the
// caller's own buffer (in-memory form). Valid until the buffer's next use.
using PartReader = std::function<std::string_view(const B2ByteRange&, PartBuffer&)>;
using PartPool = UploadURLPool<B2UploadPartTarget>;

// One part with its own retries; every retry goes to a freshly fetched part URL.
std::string uploadPart(B2Client& client, std::string_view bytes, int partNumber, PartPool& pool,
                       const B2ProgressCallback& onTransportProgress,
                       const std::function<void(const B2PartRetryEvent&)>& onEvent, std::stop_token stop)
{
    const std::string sha = hexString(sha1(bytes));
    const int maxAttempts = client.retryPolicy().maxDataAttempts;
    auto lease = pool.lease(stop);
    for (int attempt = 0;; ++attempt) {
        std::exception_ptr failure;
        std::optional<double> serverPause; // a refusal's Retry-After, honoured as the JSON calls honour it
        try {
            B2HTTPRequest request;
            request.method = "POST";
            request.url = lease.target.uploadURL;
            request.timeoutSeconds = 60.0;
            request.setHeader("Authorization", lease.target.authorizationToken);
            request.setHeader("X-Bz-Part-Number", std::to_string(partNumber));
            request.setHeader("Content-Length", std::to_string(bytes.size()));
            request.setHeader("X-Bz-Content-Sha1", sha);
            B2DataResult answer = client.transport().upload(request, bytes, onTransportProgress, stop);
            if (!B2Client::isSuccessStatus(answer.response.status)) {
                if (const auto header = answer.response.header("Retry-After"))
                    serverPause = parseRetryAfter(*header);
                throw B2Error::api(decodeAPIError(answer.body, answer.response.status));
            }
            pool.giveBack(std::move(lease));
            if (attempt > 0) {
                client.log().notice("transfer", fmt::format("Part {} succeeded after {} retr{}", partNumber, attempt,
                                                            attempt == 1 ? "y" : "ies"));
                if (onEvent)
                    onEvent({B2PartRetryEvent::Recovered{partNumber}});
            }
            return sha;
        } catch (const std::exception&) {
            failure = std::current_exception();
        }

        pool.discard(lease);
        const int next = attempt + 1;
        double delay = 0;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            if (next < maxAttempts && isRetryableUploadError(error)) {
                delay = client.retryPolicy().delay(next, serverPause, client.jitter());
                client.log().warning("transfer",
                                     fmt::format("Part {} refused, retry {}/{} in {}", partNumber, next,
                                                 maxAttempts - 1, formatRetryDelay(delay)),
                                     std::string(error.what()));
                if (onEvent)
                    onEvent({B2PartRetryEvent::BackingOff{partNumber, next, maxAttempts, delay, retryReason(error)}});
            } else {
                if (isCancellation(error))
                    client.log().debug("transfer", fmt::format("Part {} stopped", partNumber));
                else
                    client.log().error("transfer", fmt::format("Part {} gave up after {} attempts", partNumber, next),
                                       std::string(error.what()));
                throw;
            }
        }
        client.sleeper().sleep(delay, stop);
        lease = pool.freshLease(stop);
    }
}

std::int64_t choosePartSize(std::int64_t fileSize, const std::optional<std::int64_t>& requested,
                            const B2Authorization& auth)
{
    std::int64_t size = requested.value_or(auth.storage.recommendedPartSize);
    auto byCount = static_cast<std::int64_t>(std::ceil(static_cast<double>(fileSize) / 10000.0));
    size = std::max({size, byCount, auth.storage.absoluteMinimumPartSize});
    size = std::clamp(size, B2LargeFileLimits::minimumPartSize, B2LargeFileLimits::maximumPartSize);
    if (size >= fileSize)
        size = fileSize > 9'999'998 ? (fileSize + 1) / 2 : B2LargeFileLimits::minimumPartSize;
    return size;
}

std::map<int, std::string> collectStoredParts(B2Client& client, const std::string& fileID,
                                              const std::vector<B2ByteRange>& plan, std::stop_token stop)
{
    std::map<int, std::string> stored;
    auto parts = client.allParts(fileID, 1000);
    while (std::optional<B2Part> part = parts.next(stop)) {
        if (part->partNumber < 1 || part->partNumber > static_cast<int>(plan.size()))
            continue;
        if (part->contentLength != plan[static_cast<std::size_t>(part->partNumber - 1)].length() ||
            !part->contentSHA1)
            continue;
        stored[part->partNumber] = std::move(*part->contentSHA1);
    }
    return stored;
}

// What the source says about itself now, for a resume to compare with what the large file recorded.
struct SourceState {
    // Recorded on a new large file; compared on a resume.
    std::optional<B2Instant> modified;
    // Hashes the whole source again; asked only when the large file recorded a whole-file SHA-1.
    std::function<std::string(std::stop_token)> wholeSHA1;
};

bool isAuthorizationFailure(const std::exception& error)
{
    const auto* b2 = dynamic_cast<const B2Error*>(&error);
    return b2 && b2->kind() == B2Error::Kind::api && b2->apiError()->isExpiredAuthToken();
}

// The large file's own record, or nothing when B2 will not show it (B2 does not document its answer for an
// unfinished file, and a key may write files without reading them): the stored-part checks still run.
// Only a stop or a failed authorization ends the resume here.
std::optional<B2FileVersion> recordOfLargeFile(B2Client& client, const std::string& fileID,
                                               const std::string& fileName, std::stop_token stop)
{
    try {
        return client.getFileInfo(fileID, stop);
    } catch (const std::exception& error) {
        if (isCancellation(error) || isAuthorizationFailure(error))
            throw;
        // The authorization itself failing is not a refusal of this one call.
        client.authorization(stop);
        client.log().notice("transfer",
                            fmt::format("Could not read what {} recorded at its start; checking its stored parts only",
                                        fileName),
                            std::string(error.what()));
        return std::nullopt;
    }
}

// Refuses, before anything is sent, to fill a large file from a source that is no longer the one it was
// started from: parts stored from the old bytes would be finished together with new ones. Cheap checks
// first: the recorded time, then every stored part against the local bytes (one local read of what B2
// holds), then the recorded whole-file SHA-1. A stored part that differs is named; otherwise the error
// names no part (0).
void checkResumedSource(B2Client& client, const std::string& fileID, const std::string& fileName,
                        const SourceState& source, const std::map<int, std::string>& stored,
                        const std::vector<B2ByteRange>& plan, const PartReader& readPart, std::stop_token stop)
{
    const std::optional<B2FileVersion> record = recordOfLargeFile(client, fileID, fileName, stop);
    if (record && source.modified) {
        auto it = record->fileInfo.find(sourceModifiedInfoKey);
        if (it != record->fileInfo.end() && it->second != millisText(*source.modified))
            throw B2Error::sourceChangedSinceUpload(0);
    }
    PartBuffer buffer;
    for (const auto& [number, storedSHA] : stored) {
        if (stop.stop_requested())
            throw B2CancellationError();
        std::string_view bytes = readPart(plan[static_cast<std::size_t>(number - 1)], buffer);
        if (hexString(sha1(bytes)) != storedSHA)
            throw B2Error::sourceChangedSinceUpload(number);
    }
    if (record && source.wholeSHA1) {
        auto it = record->fileInfo.find(largeFileSHA1InfoKey);
        if (it != record->fileInfo.end() && it->second != source.wholeSHA1(stop))
            throw B2Error::sourceChangedSinceUpload(0);
    }
}

B2FileVersion uploadLargeParts(B2Client& client, std::int64_t fileSize, const std::optional<std::string>& wholeSHA1,
                               const PartReader& readPart, const B2LargeUploadOptions& options,
                               const SourceState& source, std::stop_token stop)
{
    if (fileSize < B2LargeFileLimits::minimumLargeFileSize)
        throw B2Error::fileTooSmallForLargeUpload(fileSize);

    B2Authorization auth = client.authorization(stop);
    const std::int64_t partSize = choosePartSize(fileSize, options.partSize, auth);
    const std::vector<B2ByteRange> plan = partRanges(fileSize, partSize);
    const int count = static_cast<int>(std::min<std::size_t>(plan.size(), INT32_MAX));
    if (static_cast<std::int64_t>(plan.size()) > B2LargeFileLimits::maximumPartCount)
        throw B2Error::partCountExceeded(static_cast<std::int64_t>(plan.size()), B2LargeFileLimits::maximumPartCount);

    B2FileInfo info = options.fileInfo;
    if (wholeSHA1)
        info[largeFileSHA1InfoKey] = *wholeSHA1;
    if (source.modified)
        info[sourceModifiedInfoKey] = millisText(*source.modified);

    std::map<int, std::string> completed;
    std::string largeFileID;
    if (!options.resumeFileID) {
        B2FileVersion started = client.startLargeFile(options.bucketID, options.fileName, options.contentType, info, stop);
        if (!started.fileID)
            throw B2Error::invalidResponse("b2_start_large_file returned no fileId");
        largeFileID = *started.fileID;
        if (options.onLargeFileStarted)
            options.onLargeFileStarted(largeFileID);
    } else {
        largeFileID = *options.resumeFileID;
        completed = collectStoredParts(client, largeFileID, plan, stop);
        checkResumedSource(client, largeFileID, options.fileName, source, completed, plan, readPart, stop);
    }

    std::weak_ptr<B2Client> weakClient = client.weak_from_this();
    PartPool pool([weakClient, largeFileID](std::stop_token s) {
        auto strong = weakClient.lock();
        if (!strong)
            throw B2Error::clientUnavailable();
        return strong->getUploadPartURL(largeFileID, s);
    });

    std::vector<int> pending;
    for (int n = 1; n <= count; ++n)
        if (!completed.contains(n))
            pending.push_back(n);

    if (options.onPartsProgress)
        options.onPartsProgress(static_cast<int>(completed.size()), count);

    std::int64_t baseline = 0;
    for (const auto& [number, sha] : completed)
        baseline += plan[static_cast<std::size_t>(number - 1)].length();
    ByteTally tally(baseline, fileSize);

    if (!options.resumeFileID)
        client.log().info("transfer", fmt::format("Starting {} as {} parts of {}", options.fileName, count,
                                                  formattedByteCount(partSize)));
    else
        client.log().notice("transfer",
                            fmt::format("Resuming {}: {} of {} parts already on B2", options.fileName,
                                        completed.size(), count),
                            fmt::format("{} of {} bytes will not be sent again", baseline, fileSize));

    if (!pending.empty()) {
        // Workers take the pending parts in ascending order; each holds one
        // part's bytes at a time, so memory stays at the window's parts.
        std::mutex mutex;
        std::size_t nextIndex = 0;
        std::exception_ptr firstError;
        std::stop_source group;
        std::stop_callback forwardStop(stop, [&group] { group.request_stop(); });

        auto worker = [&] {
            std::stop_token partStop = group.get_token();
            PartBuffer buffer;
            while (true) {
                int number;
                {
                    std::lock_guard lock(mutex);
                    if (firstError || partStop.stop_requested() || nextIndex >= pending.size())
                        return;
                    number = pending[nextIndex++];
                }
                try {
                    std::string_view bytes = readPart(plan[static_cast<std::size_t>(number - 1)], buffer);
                    B2ProgressCallback progress = [&tally, &options, number](std::int64_t sent, std::int64_t) {
                        tally.record(number, sent, options.onProgress);
                    };
                    std::string sha = uploadPart(client, bytes, number, pool, progress, options.onRetryEvent, partStop);
                    std::lock_guard lock(mutex);
                    completed[number] = std::move(sha);
                    if (options.onPartsProgress)
                        options.onPartsProgress(static_cast<int>(completed.size()), count);
                } catch (...) {
                    std::lock_guard lock(mutex);
                    if (!firstError)
                        firstError = std::current_exception();
                    group.request_stop();
                    return;
                }
            }
        };

        const std::size_t window =
            std::min<std::size_t>(static_cast<std::size_t>(std::max(1, options.maxConcurrentParts)), pending.size());
        {
            std::vector<std::jthread> workers;
            workers.reserve(window);
            for (std::size_t i = 0; i < window; ++i)
                workers.emplace_back(worker);
        }
        if (firstError)
            std::rethrow_exception(firstError);
        if (stop.stop_requested() && completed.size() < static_cast<std::size_t>(count))
            throw B2CancellationError();
    }

    std::vector<std::string> shas;
    shas.reserve(static_cast<std::size_t>(count));
    for (int n = 1; n <= count; ++n) {
        auto it = completed.find(n);
        if (it == completed.end())
            throw B2Error::missingPart(n);
        shas.push_back(it->second);
    }
    return client.finishLargeFile(largeFileID, shas, stop);
}

} // namespace

std::string readFileRange(const std::filesystem::path& file, std::int64_t lower, std::int64_t upper)
{
    ReadHandle handle(file);
    PartBuffer buffer;
    return std::string(handle.readRange(lower, upper, buffer));
}

B2FileVersion B2Client::uploadLargeFile(const std::filesystem::path& file, const B2LargeUploadOptions& options,
                                        std::stop_token stop)
{
    const auto fileSize = static_cast<std::int64_t>(std::filesystem::file_size(file));
    ReadHandle handle(file);

    // The whole-file pass, before the upload; on a resume only to compare with what the large file recorded.
    auto hashWholeFile = [&](std::stop_token token, bool reportProgress) -> std::optional<std::string> {
        B2SHA1Hasher hasher;
        std::string buffer(wholeFileChunkBytes, '\0');
        std::int64_t readSoFar = 0;
        while (true) {
            if (reportProgress && options.shouldSkipChecksum && options.shouldSkipChecksum())
                return std::nullopt;
            std::size_t n = handle.readAt(buffer.data(), buffer.size(), readSoFar);
            if (n == 0)
                break;
            if (token.stop_requested())
                throw B2CancellationError();
            readSoFar += static_cast<std::int64_t>(n);
            if (reportProgress && options.onHashProgress)
                options.onHashProgress(readSoFar, fileSize);
            hasher.update(std::string_view(buffer.data(), n));
        }
        return hasher.finishHex();
    };
    std::optional<std::string> wholeSHA1;
    if (options.computeWholeFileSHA1 && !options.resumeFileID)
        wholeSHA1 = hashWholeFile(stop, true);

    // The file's own time: recorded on a new large file when the caller gives none, and on a resume always
    // the one compared, since a caller that keeps the time it recorded would never see an edit.
    SourceState source;
    source.modified = options.lastModified && !options.resumeFileID ? options.lastModified : handle.modificationTime();
    source.wholeSHA1 = [&](std::stop_token token) { return *hashWholeFile(token, false); };
    return uploadLargeParts(
        *this, fileSize, wholeSHA1,
        [&handle](const B2ByteRange& r, PartBuffer& buffer) { return handle.readRange(r.lower, r.upper, buffer); },
        options, source, stop);
}

B2FileVersion B2Client::uploadLargeFile(std::string_view data, const B2LargeUploadOptions& options,
                                        std::stop_token stop)
{
    std::optional<std::string> wholeSHA1;
    if (!options.resumeFileID)
        wholeSHA1 = hexString(sha1(data));
    return uploadLargeParts(
        *this, static_cast<std::int64_t>(data.size()), wholeSHA1,
        [data](const B2ByteRange& r, PartBuffer&) {
            return data.substr(static_cast<std::size_t>(r.lower), static_cast<std::size_t>(r.length()));
        },
        options, SourceState{options.lastModified, [data](std::stop_token) { return hexString(sha1(data)); }}, stop);
}

} // namespace nuvelo
