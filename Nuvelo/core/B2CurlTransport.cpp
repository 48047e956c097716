/*
 * Runs HTTP(S) requests through libcurl's multi interface on one background I/O thread shared by
 * all requests, while each calling thread blocks until its own exchange ends. data(), upload() and
 * download() have Impl::prepare check the request and build a Transfer around a configured easy
 * handle. Impl::perform then queues it in incoming, wakes the I/O thread and waits on the
 * Transfer's condition variable. The I/O thread admits queued transfers, drives them and marks
 * each one done under the shared mutex. Its callbacks only record headers, body bytes, progress
 * and write counts, so progress callbacks, metrics recording and download hashing run on the
 * waiting caller's thread. perform turns the outcome into a cancellation, transport, file-system
 * or callback error, and the public method builds the result from the status, headers and body or
 * downloaded file.
 */
#include "Nuvelo/core/B2CurlTransport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "Nuvelo/core/B2Crypto.h"
#include "Nuvelo/core/B2Error.h"
#include "Nuvelo/core/B2URL.h"

namespace nuvelo {

namespace {

// call_once lets several transports be constructed at the same time while curl_global_init still
// runs only once.
void initialiseCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Reads the leading numeric parts of uname's release string and stops at the first part that is
// not digits: "6.8.0-45-generic" gives "6.8.0", "5.15" gives "5.15.0", and a failing uname gives
// "0.0.0".
std::string kernelVersion()
{
    struct utsname name {};
    int parts[3] = {0, 0, 0};
    if (uname(&name) == 0) {
        const char* p = name.release;
        for (int i = 0; i < 3; ++i) {
            if (*p < '0' || *p > '9')
                break;
            long value = 0;
            // The cap keeps the value inside int range; digits left unread then end the parse,
            // because the next character is not '.'.
            while (*p >= '0' && *p <= '9' && value < 1000000)
                value = value * 10 + (*p++ - '0');
            parts[i] = static_cast<int>(value);
            if (*p != '.')
                break;
            ++p;
        }
    }
    return fmt::format("{}.{}.{}", parts[0], parts[1], parts[2]);
}

bool hasForbiddenCharacter(std::string_view text)
{
    // The explicit length 3 keeps the NUL in the set, since a plain literal would end there; CR,
    // LF or NUL in a URL or header could split it into extra header lines.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Maps libcurl result codes to the transport's error categories; any code not listed becomes
// other.
B2TransportError::Code classify(CURLcode code)
{
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return B2TransportError::Code::timedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
        return B2TransportError::Code::cannotConnect;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return B2TransportError::Code::connectionLost;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
        return B2TransportError::Code::tls;
    default:
        return B2TransportError::Code::other;
    }
}

// data keeps the answer in memory, upload sends a body owned by the caller and reports upload
// progress, and download writes the answer to a file and reports download progress.
enum class Kind { data, upload, download };

// How many newly written bytes the I/O thread gathers before it tells a hashing caller; each hashing step
// reads at most hashStepBytes, so progress between steps is never held up for long.
constexpr std::int64_t hashNoticeBytes = 1 << 20;
constexpr std::size_t hashStepBytes = 1 << 20;
// Read back in pieces small enough to stay in the core's own cache between the copy and the hash.
constexpr std::size_t hashReadBytes = 128 << 10;

} // namespace

// One exchange, shared between the calling thread (which waits) and the I/O thread (which runs it).
struct Transfer {
    Kind kind = Kind::data;
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    std::string ownedBody;   // data(): the request's body
    // For uploads this views the caller's buffer in place; for the other kinds it views ownedBody.
    std::string_view body;   // what is sent
    B2ProgressCallback onProgress;
    // The last byte count handed out as progress; it starts at -1 so the first positive count is
    // always reported.
    std::int64_t lastReported = -1;

    std::string responseBody;
    B2HeaderList responseHeaders;
    std::filesystem::path file;
    // Stays -1 except for downloads; the destructor closes it only while it is still open.
    int fd = -1;
    // Records a failed write() and its errno, so perform() can report a file error instead of
    // libcurl's generic write error.
    bool writeFailed = false;
    int writeErrno = 0;

    // A download's SHA-1 is taken by the waiting caller, beside the I/O thread, from the bytes already in the
    // file (still in the page cache), so the one thread every transfer shares never hashes and the file is
    // never read a second time after the transfer.
    std::int64_t bytesWritten = 0;        // I/O thread; read by the caller once `done`
    std::int64_t writtenNoticed = 0;      // set by the I/O thread under the transport's mutex
    std::unique_ptr<B2SHA1Hasher> hasher; // caller only, like the two below
    std::int64_t bytesHashed = 0;
    bool hashFailed = false;
    // Sized to hashReadBytes on first use and reused for every pread.
    std::string hashBuffer;

    // libcurl writes its detailed message here; perform() appends it to the error text when it is
    // not empty.
    char errorBuffer[CURL_ERROR_SIZE] = {};

    // Idle time-out, kept by the I/O thread: the clock starts when curl first runs the transfer (not while it
    // waits for a free connection) and restarts whenever a byte moves either way.
    std::chrono::steady_clock::duration idleLimit{};
    std::chrono::steady_clock::time_point lastActivity{};
    bool started = false;
    curl_off_t lastUploaded = -1;
    curl_off_t lastDownloaded = -1;
    bool idleTimedOut = false;
    // Atomic because the caller sets it while the I/O thread's callbacks read it without the lock.
    std::atomic<bool> cancelled{false};

    // libcurl sends a request again on a fresh connection, unasked, when a pooled one dies before the answer's
    // first byte. A request that may change something on B2 goes out once: a second send is refused, and the
    // caller learns the connection was lost after sending, so that its own retry knows B2 may have acted.
    bool sendOnce = false;
    int sends = 0;             // I/O thread
    bool resendRefused = false; // I/O thread; read by the caller once `done`

    // Written by the I/O thread under the transport's mutex, read by the waiting caller, which alone calls
    // the caller's callbacks: a slow or throwing callback must never hold up the thread every transfer shares.
    std::mutex* transportMutex = nullptr;
    bool progressPending = false;
    std::int64_t progressDone = 0;
    std::int64_t progressExpected = -1;
    std::optional<B2TransactionMetrics> metrics;
    bool done = false;
    CURLcode result = CURLE_OK;
    bool abandoned = false; // cancelled or the transport shut down
    // perform() waits on it under the transport's mutex; it is notified on completion, on new
    // progress and on written-byte notices.
    std::condition_variable finished;

    // The easy handle is only freed here, after the transfer was either never added to the multi
    // handle or was removed by finishLocked before done was set.
    ~Transfer()
    {
        if (easy)
            curl_easy_cleanup(easy);
        if (headerList)
            curl_slist_free_all(headerList);
        if (fd >= 0)
            ::close(fd);
    }
};

// Owns the multi handle and the I/O thread. mutex guards incoming, cancelRequests, stopping and
// the Transfer fields marked as shared.
struct B2CurlTransport::Impl {
    Options options;
    CURLM* multi = nullptr;
    std::thread io;

    std::mutex mutex;
    std::deque<std::shared_ptr<Transfer>> incoming;
    std::vector<std::shared_ptr<Transfer>> cancelRequests;
    bool stopping = false;

    // Touched by the I/O thread only.
    std::unordered_set<std::shared_ptr<Transfer>> active;

    explicit Impl(Options o) : options(std::move(o))
    {
        initialiseCurlOnce();
        multi = curl_multi_init();
        // At least one connection per host, even when the option is zero or negative; extra
        // transfers to the same host wait in libcurl's queue, which is why the idle clock starts
        // only once a transfer runs.
        curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(std::max(1, options.maxConnectionsPerHost)));
        // Keep idle connections to several hosts (API, download, upload pods, S3) for reuse between bursts.
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(std::max(32, 4 * options.maxConnectionsPerHost)));
        // The thread starts last, after multi exists, because run() uses it straight away.
        io = std::thread([this] { run(); });
    }

    ~Impl()
    {
        {
            std::lock_guard lock(mutex);
            // stopping makes run() return on its next pass and makes perform() refuse new work.
            stopping = true;
        }
        // Wakes curl_multi_poll so the thread sees stopping without waiting for the rest of its
        // one-second timeout.
        curl_multi_wakeup(multi);
        io.join();
        std::lock_guard lock(mutex);
        // Each transfer still running or queued is ended as abandoned, so its waiting caller wakes
        // and throws B2CancellationError.
        for (auto& transfer : active)
            finishLocked(*transfer, CURLE_ABORTED_BY_CALLBACK, true, /*remove*/ true);
        active.clear();
        for (auto& transfer : incoming)
            finishLocked(*transfer, CURLE_ABORTED_BY_CALLBACK, true, false);
        incoming.clear();
        // The multi handle is cleaned up only after every handle has been removed from it.
        curl_multi_cleanup(multi);
    }

    // The caller must hold mutex. remove is true only for transfers that were added to the multi
    // handle, and notify_all wakes the caller waiting in perform().
    void finishLocked(Transfer& transfer, CURLcode code, bool abandoned, bool remove)
    {
        if (remove && transfer.easy)
            curl_multi_remove_handle(multi, transfer.easy);
        transfer.result = code;
        transfer.abandoned = abandoned;
        transfer.done = true;
        transfer.finished.notify_all();
    }

    // The numbers of a finished exchange, read on the I/O thread; the waiting caller hands them to the sink.
    static B2TransactionMetrics collectMetrics(Transfer& transfer)
    {
        B2TransactionMetrics m;
        char* url = nullptr;
        // host stays unset when the effective URL cannot be read or parsed.
        if (curl_easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url)
            if (auto parts = parseURL(url))
                m.host = parts->host;
        long version = 0;
        if (curl_easy_getinfo(transfer.easy, CURLINFO_HTTP_VERSION, &version) == CURLE_OK) {
            // Any other version leaves networkProtocolName unset.
            switch (version) {
            case CURL_HTTP_VERSION_1_0: m.networkProtocolName = "http/1.0"; break;
            case CURL_HTTP_VERSION_1_1: m.networkProtocolName = "http/1.1"; break;
            case CURL_HTTP_VERSION_2_0: m.networkProtocolName = "h2"; break;
            case CURL_HTTP_VERSION_3: m.networkProtocolName = "h3"; break;
            default: break;
            }
        }
        long connects = 0;
        curl_easy_getinfo(transfer.easy, CURLINFO_NUM_CONNECTS, &connects);
        // CURLINFO_NUM_CONNECTS counts the new connections this transfer made, so zero means it
        // reused a pooled connection.
        m.isReusedConnection = connects == 0;
        curl_off_t sent = 0, received = 0;
        curl_easy_getinfo(transfer.easy, CURLINFO_SIZE_UPLOAD_T, &sent);
        curl_easy_getinfo(transfer.easy, CURLINFO_SIZE_DOWNLOAD_T, &received);
        m.bytesSent = sent;
        m.bytesReceived = received;
        // The *_TIME_T values are microseconds from the start, hence the division by 1e6.
        curl_off_t total = 0, firstByte = 0, lookup = 0, connect = 0, tlsDone = 0;
        curl_easy_getinfo(transfer.easy, CURLINFO_TOTAL_TIME_T, &total);
        curl_easy_getinfo(transfer.easy, CURLINFO_STARTTRANSFER_TIME_T, &firstByte);
        // Time from the first response byte to the end: a total of 250000 and a firstByte of
        // 200000 give 0.05 seconds.
        if (firstByte > 0 && total >= firstByte)
            m.responseSeconds = static_cast<double>(total - firstByte) / 1e6;
        // Setup time is measured only for a fresh connection, from the end of name lookup to TLS
        // done, or to TCP connect when there is no TLS: lookup 10000, connect 30000 and tlsDone
        // 80000 give 0.07 seconds.
        if (!m.isReusedConnection) {
            curl_easy_getinfo(transfer.easy, CURLINFO_NAMELOOKUP_TIME_T, &lookup);
            curl_easy_getinfo(transfer.easy, CURLINFO_CONNECT_TIME_T, &connect);
            curl_easy_getinfo(transfer.easy, CURLINFO_APPCONNECT_TIME_T, &tlsDone);
            const curl_off_t end = tlsDone > 0 ? tlsDone : connect;
            if (end > 0 && end >= lookup)
                m.connectSeconds = static_cast<double>(end - lookup) / 1e6;
        }
        return m;
    }

    // Loops until stopping. Under the lock it admits queued transfers and handles cancellations;
    // without the lock it drives libcurl, finishes completed transfers and then sleeps in
    // curl_multi_poll.
    void run()
    {
        while (true) {
            {
                std::lock_guard lock(mutex);
                if (stopping)
                    return;
                while (!incoming.empty()) {
                    auto transfer = std::move(incoming.front());
                    incoming.pop_front();
                    // A transfer cancelled before it was admitted is never added, so finishLocked
                    // is told not to remove it.
                    if (transfer->cancelled.load()) {
                        finishLocked(*transfer, CURLE_ABORTED_BY_CALLBACK, true, false);
                        continue;
                    }
                    if (curl_multi_add_handle(multi, transfer->easy) != CURLM_OK) {
                        // A failed add ends the transfer as a plain failure, not as a
                        // cancellation.
                        finishLocked(*transfer, CURLE_FAILED_INIT, false, false);
                        continue;
                    }
                    active.insert(std::move(transfer));
                }
                for (auto& transfer : cancelRequests) {
                    // Any cancelled transfer still in incoming was finished by the loop above, so
                    // erase returns 0 only for one that has already finished, and nothing more is
                    // done for it.
                    if (active.erase(transfer) > 0)
                        finishLocked(*transfer, CURLE_ABORTED_BY_CALLBACK, true, true);
                }
                cancelRequests.clear();
            }
            int running = 0;
            // The callbacks of every active transfer run inside this call, on this thread.
            curl_multi_perform(multi, &running);
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                if (message->msg != CURLMSG_DONE)
                    continue;
                Transfer* raw = nullptr;
                // CURLOPT_PRIVATE holds the raw Transfer pointer set in prepare(); the matching
                // shared_ptr is looked up in active so the transfer stays alive while it is
                // finished.
                curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &raw);
                const CURLcode code = message->data.result;
                std::shared_ptr<Transfer> transfer;
                for (const auto& t : active)
                    if (t.get() == raw) {
                        transfer = t;
                        break;
                    }
                // No match means the transfer is no longer active, so the message is skipped.
                if (!transfer)
                    continue;
                std::optional<B2TransactionMetrics> metrics;
                // Metrics are gathered before the lock is taken, and any failure just drops them.
                if (options.metrics) {
                    try {
                        metrics = collectMetrics(*transfer);
                    } catch (...) {
                    }
                }
                std::lock_guard lock(mutex);
                transfer->metrics = std::move(metrics);
                active.erase(transfer);
                // abandoned follows the cancelled flag, so a cancel that raced with completion
                // still ends as a cancellation.
                finishLocked(*transfer, code, transfer->cancelled.load(), true);
            }
            // Sleeps up to 1000 ms unless a wakeup or socket activity comes first; the timeout
            // keeps curl_multi_perform, and with it the idle check in onProgress, running even
            // when no socket is ready.
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
    }

    // Nothing may unwind into libcurl: each callback below turns any exception into a failed transfer.
    static std::size_t onHeader(char* buffer, std::size_t size, std::size_t count, void* user) noexcept
    {
        try {
            return collectHeader(buffer, size, count, static_cast<Transfer*>(user));
        } catch (...) {
            return 0;
        }
    }

    static std::size_t collectHeader(char* buffer, std::size_t size, std::size_t count, Transfer* transfer)
    {
        // Every header line counts as activity for the idle clock.
        transfer->lastActivity = std::chrono::steady_clock::now();
        std::string_view line(buffer, size * count);
        // Trailing CR/LF is stripped, so the blank line that ends the headers has no colon and is
        // ignored.
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.remove_suffix(1);
        if (line.starts_with("HTTP/")) {
            transfer->responseHeaders.clear(); // a new answer (after 1xx) starts afresh
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            // Spaces and tabs are trimmed from both ends of the value: "Content-Length:  12 \r\n"
            // gives the name "Content-Length" and the value "12".
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                value.remove_suffix(1);
            transfer->responseHeaders.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        }
        // Returning the full size accepts the line; any other count, such as the 0 onHeader
        // returns after an exception, fails the transfer.
        return size * count;
    }

    static std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* user) noexcept
    {
        try {
            return storeBody(data, size, count, static_cast<Transfer*>(user));
        } catch (...) {
            return 0;
        }
    }

    static std::size_t storeBody(char* data, std::size_t size, std::size_t count, Transfer* transfer)
    {
        const std::size_t bytes = size * count;
        // Returning 0 instead of bytes makes libcurl stop with CURLE_WRITE_ERROR, which perform()
        // reports as a cancellation because cancelled is set.
        if (transfer->cancelled.load())
            return 0;
        transfer->lastActivity = std::chrono::steady_clock::now();
        if (transfer->kind != Kind::download) {
            // Room for the whole answer at once: a listing page grown by doubling is copied about twice over,
            // each time into fresh pages.
            curl_off_t length = -1;
            // Reserves once, on the first chunk, and only when Content-Length is known, capped at
            // 64 MiB: an announced 3 MB body reserves 3 MB.
            if (transfer->responseBody.empty()
                && curl_easy_getinfo(transfer->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK
                && length > 0)
                transfer->responseBody.reserve(static_cast<std::size_t>(std::min<curl_off_t>(length, 64 << 20)));
            transfer->responseBody.append(data, bytes);
            return bytes;
        }
        std::size_t written = 0;
        // write() may accept fewer bytes than asked, so it loops; EINTR retries, and any other
        // error records errno and fails the transfer with a write error.
        while (written < bytes) {
            const ssize_t n = ::write(transfer->fd, data + written, bytes - written);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                transfer->writeFailed = true;
                transfer->writeErrno = errno;
                return 0;
            }
            written += static_cast<std::size_t>(n);
        }
        transfer->bytesWritten += static_cast<std::int64_t>(bytes);
        // Only this thread changes writtenNoticed, so it may read it without the lock.
        if (transfer->hasher && transfer->bytesWritten - transfer->writtenNoticed >= hashNoticeBytes) {
            {
                // writtenNoticed is shared with the waiting caller, so it changes under the mutex;
                // with 0 noticed, writes totalling 1,100,000 bytes pass the 1 MiB threshold and
                // writtenNoticed becomes 1,100,000.
                std::lock_guard lock(*transfer->transportMutex);
                transfer->writtenNoticed = transfer->bytesWritten;
            }
            // Notified after the lock is released, so the woken caller does not block on it at
            // once.
            transfer->finished.notify_all();
        }
        return bytes;
    }

    // Hashes the file's bytes from where the hash stands up to `end` (at most `limit` bytes); caller's thread.
    // A read that fails leaves the transfer alone: the caller gets no hash and reads the file itself.
    static void hashWritten(Transfer& transfer, std::int64_t end, std::size_t limit)
    {
        // After a read has failed, later calls do nothing and no hash is reported.
        if (transfer.hashFailed)
            return;
        // end is capped at limit bytes past the hashed point: with bytesHashed 0, end 5 MiB and
        // limit 1 MiB, only the first MiB is hashed.
        end = std::min(end, transfer.bytesHashed + static_cast<std::int64_t>(limit));
        if (transfer.hashBuffer.empty())
            transfer.hashBuffer.resize(hashReadBytes);
        while (transfer.bytesHashed < end) {
            const auto want = static_cast<std::size_t>(
                std::min<std::int64_t>(end - transfer.bytesHashed, static_cast<std::int64_t>(transfer.hashBuffer.size())));
            // pread reads at an offset without moving the descriptor's position, which the I/O
            // thread's write() calls keep using.
            const ssize_t n = ::pread(transfer.fd, transfer.hashBuffer.data(), want, transfer.bytesHashed);
            if (n < 0 && errno == EINTR)
                continue;
            // 0 means the file is shorter than expected; that and any error other than EINTR stop
            // hashing for good.
            if (n <= 0) {
                transfer.hashFailed = true;
                return;
            }
            transfer.hasher->update(std::string_view(transfer.hashBuffer.data(), static_cast<std::size_t>(n)));
            transfer.bytesHashed += n;
        }
    }

    // libcurl calls this just before each send, including a resend on a new connection. For a
    // sendOnce request a second send returns CURL_PREREQFUNC_ABORT, and perform() then reports
    // connectionLost because resendRefused is set.
    static int onPrerequest(void* user, char*, char*, int, int) noexcept
    {
        auto* transfer = static_cast<Transfer*>(user);
        if (++transfer->sends > 1 && transfer->sendOnce) {
            transfer->resendRefused = true;
            return CURL_PREREQFUNC_ABORT;
        }
        return CURL_PREREQFUNC_OK;
    }

    // Returning 1 aborts the transfer with CURLE_ABORTED_BY_CALLBACK; downloadTotal goes unused
    // because the download size is read from Content-Length.
    static int onProgress(void* user, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t uploadTotal,
                          curl_off_t uploaded) noexcept
    {
        (void)downloadTotal;
        auto* self = static_cast<Transfer*>(user);
        try {
            return noteProgress(self, downloaded, uploadTotal, uploaded);
        } catch (...) {
            return 1;
        }
    }

    // Keeps the idle clock and copies the numbers out for the waiting caller.
    static int noteProgress(Transfer* transfer, curl_off_t downloaded, curl_off_t uploadTotal, curl_off_t uploaded)
    {
        if (transfer->cancelled.load())
            return 1;
        const auto now = std::chrono::steady_clock::now();
        // The first call, or any change in either byte count, restarts the idle clock; otherwise a
        // gap longer than idleLimit aborts: with a 60 s limit, counts unchanged for 61 s set
        // idleTimedOut.
        if (!transfer->started || downloaded != transfer->lastDownloaded || uploaded != transfer->lastUploaded) {
            transfer->started = true;
            transfer->lastDownloaded = downloaded;
            transfer->lastUploaded = uploaded;
            transfer->lastActivity = now;
        } else if (now - transfer->lastActivity > transfer->idleLimit) {
            transfer->idleTimedOut = true;
            return 1;
        }
        if (!transfer->onProgress)
            return 0;
        std::int64_t done = 0;
        std::int64_t expected = -1;
        if (transfer->kind == Kind::upload) {
            // Nothing before the first byte has gone out.
            if (uploaded == transfer->lastReported || uploaded <= 0 || uploadTotal <= 0)
                return 0;
            done = uploaded;
            expected = uploadTotal;
        } else if (transfer->kind == Kind::download) {
            // expected is the announced Content-Length, or -1 when libcurl has none.
            if (downloaded == transfer->lastReported || downloaded <= 0)
                return 0;
            done = downloaded;
            curl_off_t length = -1;
            curl_easy_getinfo(transfer->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            expected = length;
        } else {
            return 0;
        }
        // Keeps an unchanged count from being reported again on libcurl's next call.
        transfer->lastReported = done;
        {
            // Only the latest numbers are kept; if the caller has not taken the previous ones yet,
            // they are overwritten.
            std::lock_guard lock(*transfer->transportMutex);
            transfer->progressDone = done;
            transfer->progressExpected = expected;
            transfer->progressPending = true;
        }
        transfer->finished.notify_all();
        return 0;
    }

    // Checks the URL and headers, then builds the easy handle and its options; every failure
    // throws before anything is queued.
    std::shared_ptr<Transfer> prepare(const B2HTTPRequest& request, Kind kind, std::string_view uploadBody,
                                      const B2ProgressCallback& progress)
    {
        const auto parts = parseURL(request.url);
        if (!parts)
            throw B2Error::invalidURL("not an absolute http(s) URL");
        // Plain http is accepted only for a host that isLoopbackHost accepts.
        if (parts->scheme != "https" && !isLoopbackHost(parts->host))
            throw B2Error::invalidURL("plain http is only allowed to this computer: " + parts->origin());
        if (hasForbiddenCharacter(request.url))
            throw B2Error::invalidURL("the URL holds a line break or NUL");
        // Header names must be non-empty and free of colons, and names and values free of CR, LF
        // and NUL; a name holding such a character is shown as "?" in the message.
        for (const auto& [name, value] : request.headers)
            if (hasForbiddenCharacter(name) || hasForbiddenCharacter(value) || name.find(':') != std::string::npos ||
                name.empty())
                throw B2Error::invalidURL("the request header \"" + (hasForbiddenCharacter(name) ? std::string("?") : name) +
                                          "\" holds a line break, NUL or colon");

        auto transfer = std::make_shared<Transfer>();
        transfer->kind = kind;
        transfer->transportMutex = &mutex;
        transfer->onProgress = progress;
        // Upload bodies are used in place; other bodies are copied into ownedBody so the view
        // stays valid after request is gone.
        if (kind == Kind::upload) {
            transfer->body = uploadBody;
        } else {
            transfer->ownedBody = request.body;
            transfer->body = transfer->ownedBody;
        }
        CURL* easy = curl_easy_init();
        if (!easy)
            throw B2TransportError(B2TransportError::Code::other, "could not create a connection handle");
        transfer->easy = easy;
        // Lets run() map a finished easy handle back to its Transfer.
        curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
        curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
        // Only http and https are allowed, and redirects are not followed.
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        // The handle runs off the main thread, so libcurl must not use signals for its DNS
        // time-outs.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->errorBuffer);
        curl_easy_setopt(easy, CURLOPT_USERAGENT, options.userAgent.c_str());
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);

        // A time-out that is not finite becomes 60 s; any other is clamped to between 1 s and one
        // day: 0.2 gives 1, and 2.5 gives a 2.5 s idle limit and a 3 s connect time-out.
        const double timeout = std::isfinite(request.timeoutSeconds) ? std::clamp(request.timeoutSeconds, 1.0, 86400.0) : 60.0;
        const long seconds = static_cast<long>(std::ceil(timeout));
        transfer->idleLimit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeout));
        // No overall time limit is set: the connect time-out and the idle limit in noteProgress
        // end a stalled transfer, while a slow one that keeps moving may take as long as it needs.
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, seconds);

        const std::string& method = request.method;
        bool hasContentType = false;
        for (const auto& [name, value] : request.headers) {
            // An empty value is written as "Name;", which libcurl sends as a header with no value;
            // "Name:" would drop the header instead.
            const std::string line = value.empty() ? name + ";" : name + ": " + value;
            transfer->headerList = curl_slist_append(transfer->headerList, line.c_str());
            std::string lower = name;
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (lower == "content-type")
                hasContentType = true;
        }
        // An empty Expect: stops libcurl adding "Expect: 100-continue" to bodies, which saves a
        // round trip.
        transfer->headerList = curl_slist_append(transfer->headerList, "Expect:");
        // Only a GET with no body is a plain GET; a GET with a body falls through to the POST
        // branch and goes out with CUSTOMREQUEST "GET".
        if (method == "GET" && transfer->body.empty()) {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else if (method == "HEAD") {
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else {
            if (!hasContentType)
                transfer->headerList = curl_slist_append(transfer->headerList, "Content-Type:");
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
            // The explicit size lets the body hold NUL bytes; POSTFIELDS uses body's bytes where
            // they are, so they must stay alive until the transfer ends.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->body.size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->body.data());
            if (method != "POST")
                curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        // Reads may go out again as libcurl sees fit; everything else goes out once.
        transfer->sendOnce = !((method == "GET" && transfer->body.empty()) || method == "HEAD");
        curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Impl::onPrerequest);
        curl_easy_setopt(easy, CURLOPT_PREREQDATA, transfer.get());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headerList);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::onWrite);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Impl::onProgress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, transfer.get());
        // libcurl's progress callbacks are off by default; turning them on drives the idle check,
        // the cancellation check and progress reports.
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);

        if (kind == Kind::download) {
            transfer->file = newTemporaryDownloadPath(request.downloadFolder);
            // Readable too: the hash is taken from what was written.
            transfer->fd = ::open(transfer->file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                                  static_cast<mode_t>(request.downloadFileMode));
            // O_EXCL makes an existing path fail instead of being overwritten; the errno is thrown
            // as filesystem_error.
            if (transfer->fd < 0)
                throw std::filesystem::filesystem_error("cannot create download file", transfer->file,
                                                        std::error_code(errno, std::generic_category()));
            // The hasher exists only when hashing was asked for, and its presence turns on
            // written-byte notices and hashing on the caller's side.
            if (request.hashDownload)
                transfer->hasher = std::make_unique<B2SHA1Hasher>();
        }
        return transfer;
    }

    // May be called from any thread: the flag makes the callbacks abort, and the queued request
    // makes the I/O thread remove the handle and wake the waiting caller.
    void cancel(const std::shared_ptr<Transfer>& transfer)
    {
        transfer->cancelled.store(true);
        {
            std::lock_guard lock(mutex);
            cancelRequests.push_back(transfer);
        }
        curl_multi_wakeup(multi);
    }

    // Runs a prepared transfer on the I/O thread and waits for it.
    void perform(const std::shared_ptr<Transfer>& transfer, std::stop_token stop)
    {
        {
            // Once shutdown has begun nothing is queued, and the call throws a cancellation.
            std::lock_guard lock(mutex);
            if (stopping)
                throw B2CancellationError();
            incoming.push_back(transfer);
        }
        curl_multi_wakeup(multi);
        // A stop request on the caller's token cancels the transfer from whichever thread asks for
        // it; the callback is deregistered when perform returns.
        std::stop_callback onStop(stop, [this, transfer] { cancel(transfer); });
        // Progress and metrics reach the caller here, on its own thread and outside every lock of the transport.
        std::exception_ptr callbackFailure;
        // Takes the pending numbers under the lock, then calls the callback with the lock
        // released; after the first throw, later progress is dropped and the exception is kept for
        // when the transfer ends.
        auto deliverProgress = [&](std::unique_lock<std::mutex>& held) {
            const std::int64_t done = transfer->progressDone;
            const std::int64_t expected = transfer->progressExpected;
            transfer->progressPending = false;
            if (!transfer->onProgress || callbackFailure)
                return;
            held.unlock();
            try {
                transfer->onProgress(done, expected);
            } catch (...) {
                // The exchange ends as if stopped; its error is the callback's.
                callbackFailure = std::current_exception();
                cancel(transfer);
            }
            held.lock();
        };
        // True while bytes the I/O thread has noticed are still unhashed, so the caller hashes
        // while the download goes on.
        auto hashBehind = [&] {
            return transfer->hasher && !transfer->hashFailed && transfer->writtenNoticed > transfer->bytesHashed;
        };
        std::unique_lock lock(mutex);
        while (true) {
            // Progress comes first, then completion; hashing happens only when neither is pending,
            // one step of at most hashStepBytes at a time.
            transfer->finished.wait(lock, [&] { return transfer->done || transfer->progressPending || hashBehind(); });
            if (transfer->progressPending) {
                deliverProgress(lock);
            } else if (transfer->done) {
                break;
            } else {
                // writtenNoticed is copied while the lock is still held; releasing the lock then
                // lets the I/O thread post further notices during the hash.
                const std::int64_t end = transfer->writtenNoticed;
                lock.unlock();
                hashWritten(*transfer, end, hashStepBytes);
                lock.lock();
            }
        }
        // The outcome is copied under the lock, which is then released, so recording metrics and
        // throwing happen without it.
        const bool abandoned = transfer->abandoned;
        const CURLcode code = transfer->result;
        std::optional<B2TransactionMetrics> metrics = std::move(transfer->metrics);
        lock.unlock();

        if (metrics && options.metrics) {
            try {
                // A metrics sink that throws is ignored and does not fail the exchange.
                options.metrics->record(*metrics);
            } catch (...) {
            }
        }
        // A progress callback's exception takes priority over the cancellation it caused.
        if (callbackFailure)
            std::rethrow_exception(callbackFailure);

        // Order matters: cancellation first, then a refused resend, the idle time-out, a file
        // write failure and finally libcurl's own code.
        if (abandoned || (code != CURLE_OK && transfer->cancelled.load()))
            throw B2CancellationError();
        // A refused resend means the request may already have reached B2, so it is reported as a
        // connection lost after sending.
        if (code != CURLE_OK && transfer->resendRefused)
            throw B2TransportError(B2TransportError::Code::connectionLost,
                                   "The connection closed after the request was sent, before B2 answered");
        // An idle abort also ends with CURLE_ABORTED_BY_CALLBACK, and idleTimedOut tells it apart;
        // the message counts whole seconds, so a 2.5 s limit reads "2 seconds".
        if (code == CURLE_ABORTED_BY_CALLBACK && transfer->idleTimedOut)
            throw B2TransportError(B2TransportError::Code::timedOut,
                                   fmt::format("No data moved for {} seconds", std::chrono::duration_cast<std::chrono::seconds>(transfer->idleLimit).count()));
        // Only a write error caused by the file becomes filesystem_error; a write error caused by
        // cancellation was dealt with above.
        if (code == CURLE_WRITE_ERROR && transfer->writeFailed)
            throw std::filesystem::filesystem_error("cannot write download file", transfer->file,
                                                    std::error_code(transfer->writeErrno, std::generic_category()));
        if (code != CURLE_OK) {
            std::string text = curl_easy_strerror(code);
            if (transfer->errorBuffer[0] != '\0')
                text += std::string(": ") + transfer->errorBuffer;
            throw B2TransportError(classify(code), text);
        }
    }

    // The headers are moved out; because collectHeader clears them at each status line, they hold
    // only the final answer's headers.
    B2HTTPResponse response(Transfer& transfer)
    {
        B2HTTPResponse response;
        long status = 0;
        curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
        response.status = static_cast<int>(status);
        response.headers = std::move(transfer.responseHeaders);
        return response;
    }
};

B2CurlTransport::B2CurlTransport() : B2CurlTransport(Options{}) {}

B2CurlTransport::B2CurlTransport(Options options) : m_impl(std::make_unique<Impl>(std::move(options))) {}

// Destroying Impl stops the I/O thread and ends every exchange still queued or running as a
// cancellation.
B2CurlTransport::~B2CurlTransport() = default;

B2DataResult B2CurlTransport::data(const B2HTTPRequest& request, std::stop_token stop)
{
    // Checked first, so a caller that has already been stopped never builds a handle.
    if (stop.stop_requested())
        throw B2CancellationError();
    auto transfer = m_impl->prepare(request, Kind::data, {}, {});
    m_impl->perform(transfer, stop);
    B2DataResult result;
    result.response = m_impl->response(*transfer);
    result.body = std::move(transfer->responseBody);
    return result;
}

// body is used in place; this is enough because the call blocks until the transfer ends.
B2DataResult B2CurlTransport::upload(const B2HTTPRequest& request, std::string_view body,
                                     const B2ProgressCallback& onProgress, std::stop_token stop)
{
    if (stop.stop_requested())
        throw B2CancellationError();
    auto transfer = m_impl->prepare(request, Kind::upload, body, onProgress);
    m_impl->perform(transfer, stop);
    B2DataResult result;
    result.response = m_impl->response(*transfer);
    result.body = std::move(transfer->responseBody);
    return result;
}

B2DownloadResult B2CurlTransport::download(const B2HTTPRequest& request, const B2ProgressCallback& onProgress,
                                           std::stop_token stop)
{
    if (stop.stop_requested())
        throw B2CancellationError();
    auto transfer = m_impl->prepare(request, Kind::download, {}, onProgress);
    try {
        m_impl->perform(transfer, stop);
        // The bytes since the last notice (the I/O thread is done with the transfer).
        if (transfer->hasher) {
            // Hashes the tail in steps and checks the stop token between them: if 9.5 MiB of a
            // 10.5 MiB file were hashed during the transfer, one 1 MiB step remains.
            while (!transfer->hashFailed && transfer->bytesHashed < transfer->bytesWritten) {
                if (stop.stop_requested())
                    throw B2CancellationError();
                Impl::hashWritten(*transfer, transfer->bytesWritten, hashStepBytes);
            }
        }
    } catch (...) {
        ::close(transfer->fd);
        transfer->fd = -1;
        std::error_code ignored;
        // On any failure the partial file is closed and removed before the error goes on; a failed
        // removal is ignored.
        std::filesystem::remove(transfer->file, ignored);
        throw;
    }
    const int fd = transfer->fd;
    // fd is cleared before close, so the Transfer destructor does not close it a second time.
    transfer->fd = -1;
    // close() can report a write error held back until then, so a failing close also removes the
    // file and throws.
    if (::close(fd) != 0) {
        const int error = errno;
        std::error_code ignored;
        std::filesystem::remove(transfer->file, ignored);
        throw std::filesystem::filesystem_error("cannot write download file", transfer->file,
                                                std::error_code(error, std::generic_category()));
    }
    B2DownloadResult result;
    result.response = m_impl->response(*transfer);
    result.file = transfer->file;
    // No sha1 is set when hashing was not asked for or a read failed.
    if (transfer->hasher && !transfer->hashFailed)
        result.sha1 = transfer->hasher->finishHex();
    return result;
}

// Builds "product/version+Linux/kernel", plus " (comment)" when one is given: ("Nuvelo", "1.0") on
// kernel 6.8.0 gives "Nuvelo/1.0+Linux/6.8.0".
std::string B2CurlTransport::userAgent(std::string_view product, std::string_view version,
                                       const std::optional<std::string>& comment)
{
    std::string text = fmt::format("{}/{}+Linux/{}", product, version, kernelVersion());
    if (comment)
        text += " (" + *comment + ")";
    return text;
}

std::string B2CurlTransport::defaultUserAgent()
{
    return userAgent("Nuvelo", "1.0");
}

int B2CurlTransport::configuredMaxConnectionsPerHost() const
{
    // Returns the option as given, before the floor of 1 applied to the multi handle.
    return m_impl->options.maxConnectionsPerHost;
}

const std::string& B2CurlTransport::configuredUserAgent() const
{
    return m_impl->options.userAgent;
}

} // namespace nuvelo
