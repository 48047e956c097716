/*
 * Provides header look-up and replacement, the default upload and download of B2Transport built on
 * its data() call, and the system sleeper. upload copies the body into the request and reports
 * progress once, after data() returns. download keeps the whole answer in memory, writes it to a
 * new file under a random name and hashes it on request. The sleeper waits on a stop_token, so a
 * stop ends a pause at once with B2CancellationError.
 */
#include "Nuvelo/core/B2Transport.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <system_error>
#include <unistd.h>

#include "Nuvelo/core/B2Crypto.h"
#include "Nuvelo/core/B2Error.h"

namespace nuvelo {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The cast to unsigned char keeps std::tolower defined for bytes above 127.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

std::optional<std::string> findHeader(const B2HeaderList& headers, std::string_view name)
{
    // Returns the first case-insensitive match, so any later duplicate of a header is not seen.
    for (const auto& [key, value] : headers)
        if (equalsIgnoringCase(key, name))
            return value;
    return std::nullopt;
}

void B2HTTPRequest::setHeader(std::string name, std::string value)
{
    // Every existing header of that name, in any casing, is removed before appending, so at most
    // one remains, placed last and spelled as given.
    std::erase_if(headers, [&](const auto& header) { return equalsIgnoringCase(header.first, name); });
    headers.emplace_back(std::move(name), std::move(value));
}

B2DataResult B2Transport::upload(const B2HTTPRequest& request, std::string_view body,
                                 const B2ProgressCallback& onProgress, std::stop_token stop)
{
    B2HTTPRequest copy = request;
    copy.body = std::string(body);
    // Progress is reported only after data() returns, and only as complete, so a failed request
    // reports none.
    B2DataResult result = data(copy, stop);
    if (onProgress)
        onProgress(static_cast<std::int64_t>(body.size()), static_cast<std::int64_t>(body.size()));
    return result;
}

std::filesystem::path newTemporaryDownloadPath(const std::filesystem::path& folder)
{
    // An empty downloadFolder means the system temporary directory. The random UUID makes a name
    // clash unlikely, and O_EXCL turns a clash into an error rather than an overwrite.
    return (folder.empty() ? std::filesystem::temp_directory_path() : folder) / ("nuvelo-" + randomUUIDString());
}

namespace {

void writeNewDownloadFile(const std::filesystem::path& path, std::string_view bytes, unsigned mode)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0)
        throw std::filesystem::filesystem_error("cannot create download file", path,
                                                std::error_code(errno, std::generic_category()));
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        // An interrupted write is retried. Any other failure removes the partly written file, so
        // no truncated download is left behind.
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            ::close(fd);
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
            throw std::filesystem::filesystem_error("cannot write download file", path,
                                                    std::error_code(error, std::generic_category()));
        }
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

} // namespace

B2DownloadResult B2Transport::download(const B2HTTPRequest& request, const B2ProgressCallback& onProgress,
                                       std::stop_token stop)
{
    B2DataResult result = data(request, stop);
    const auto path = newTemporaryDownloadPath(request.downloadFolder);
    // If writing fails, the received body is dropped and the filesystem_error reaches the caller.
    writeNewDownloadFile(path, result.body, request.downloadFileMode);
    if (onProgress)
        onProgress(static_cast<std::int64_t>(result.body.size()), static_cast<std::int64_t>(result.body.size()));
    B2DownloadResult answer{path, std::move(result.response), std::nullopt};
    if (request.hashDownload)
        answer.sha1 = hexString(sha1(result.body));
    return answer;
}

void B2SystemSleeper::sleep(double seconds, std::stop_token stop)
{
    // A stop that has already fired wins even for a zero pause.
    if (stop.stop_requested())
        throw B2CancellationError();
    // The negated test also returns at once for NaN and negative pauses.
    if (!(seconds > 0))
        return;
    // Far beyond any pause the library asks for; keeps the duration arithmetic defined.
    const double capped = std::min(seconds, 1.0e7);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(capped));
    // A local mutex and condition variable are enough because only the stop_token or the deadline
    // should end the wait. The always-false predicate sends spurious wake-ups back to waiting.
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_until(lock, stop, deadline, [] { return false; });
    // wait_until returns both at the deadline and on a stop; only a stop throws.
    if (stop.stop_requested())
        throw B2CancellationError();
}

} // namespace nuvelo
