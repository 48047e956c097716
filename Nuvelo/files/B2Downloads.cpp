// Downloads by name and by ID, into memory or into a file, with SHA-1 checks.

#include "Nuvelo/core/B2Client.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "Nuvelo/core/B2Crypto.h"
#include "Nuvelo/files/B2FileTypes.h"

namespace nuvelo {

namespace {

constexpr std::size_t hashChunkBytes = 4'000'000;

bool isDownloadSuccessStatus(int status) { return status == 200 || status == 206; }

B2HTTPRequest downloadRequest(std::string url, const B2Authorization& auth,
                              const std::optional<B2InclusiveRange>& range)
{
    B2HTTPRequest request;
    request.method = "GET";
    request.url = std::move(url);
    request.timeoutSeconds = 60.0;
    request.setHeader("Authorization", auth.authorizationToken);
    if (range)
        request.setHeader("Range", byteRangeText(range->first, range->last));
    return request;
}

std::string downloadByIDURL(const B2Authorization& auth, const std::string& fileID)
{
    std::string base = urlByAppendingPath(auth.storage.downloadURL, "b2api/v4/b2_download_file_by_id");
    if (!parseURL(base))
        throw B2Error::invalidURL(base);
    return base + "?fileId=" + percentEncoded(fileID);
}

[[noreturn]] void throwErrno(const char* what, const std::filesystem::path& path)
{
    throw std::filesystem::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

// A 0700 folder beside the destination where the download is checked before
// it replaces anything; removed with whatever it holds when it goes.
class StagingFolder {
public:
    explicit StagingFolder(const std::filesystem::path& destination)
    {
        std::filesystem::path parent = destination.parent_path();
        if (parent.empty())
            parent = ".";
        std::string pattern = (parent / ".nuvelo-download-XXXXXX").string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!::mkdtemp(buffer.data())) // mkdtemp creates it 0700
            throwErrno("Could not create a staging folder", parent);
        m_path = buffer.data();
    }
    ~StagingFolder()
    {
        // Empty once its file was renamed into place: one rmdir, not a walk of the folder.
        if (::rmdir(m_path.c_str()) == 0)
            return;
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// The SHA-1 of `fd` read to its end, for a transport that could not take it while the bytes arrived; checks
// for a stop once per chunk.
std::string hashFile(int fd, const std::filesystem::path& path, std::stop_token stop)
{
    B2SHA1Hasher hasher;
    std::string buffer(hashChunkBytes, '\0');
    while (true) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throwErrno("Could not read the downloaded file", path);
        }
        if (n == 0)
            break;
        if (stop.stop_requested())
            throw B2CancellationError();
        hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    return hasher.finishHex();
}

// The mode a newly created file gets in this process (0666 less the umask),
// read without changing the umask; 0600 when it cannot be read.
mode_t readNewFileMode()
{
    std::FILE* status = std::fopen("/proc/self/status", "re");
    if (!status)
        return 0600;
    mode_t mode = 0600;
    char line[256];
    while (std::fgets(line, sizeof line, status)) {
        unsigned int mask = 0;
        if (std::sscanf(line, "Umask: %o", &mask) == 1) {
            mode = static_cast<mode_t>(0666 & ~mask);
            break;
        }
    }
    std::fclose(status);
    return mode;
}

// Read once: the umask is the one the process started with, and reading it costs more than a small download.
mode_t newFileMode()
{
    static const mode_t mode = readNewFileMode();
    return mode;
}

void setModificationTime(const std::filesystem::path& path, B2Instant instant)
{
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(instant.time_since_epoch()).count();
    struct timeval times[2];
    times[0].tv_sec = static_cast<time_t>(micros / 1'000'000);
    times[0].tv_usec = static_cast<suseconds_t>(micros % 1'000'000);
    if (times[0].tv_usec < 0) {
        times[0].tv_sec -= 1;
        times[0].tv_usec += 1'000'000;
    }
    times[1] = times[0];
    (void)::utimes(path.c_str(), times); // a file with today's date is still a good download
}

} // namespace

B2DownloadedFile B2Client::downloadFileByName(const std::string& bucketName, const std::string& fileName,
                                              const std::optional<B2InclusiveRange>& range, bool verify,
                                              std::stop_token stop)
{
    B2DataResult answer = send(
        "b2_download_file_by_name", retryPolicy().maxAttempts, &isDownloadSuccessStatus,
        [&](const B2Authorization& auth) {
            std::string url = fileDownloadURL(auth.storage.downloadURL, bucketName, fileName);
            if (!parseURL(url))
                throw B2Error::invalidURL(url);
            return downloadRequest(std::move(url), auth, range);
        },
        stop);
    B2FileMetadata metadata =
        makeFileMetadata(answer.response.status, answer.response.headers, &answer.body, std::nullopt, verify);
    return {std::move(answer.body), std::move(metadata)};
}

B2DownloadedFile B2Client::downloadFileDataByID(const std::string& fileID,
                                                const std::optional<B2InclusiveRange>& range, bool verify,
                                                std::stop_token stop)
{
    B2DataResult answer = send(
        "b2_download_file_by_id", retryPolicy().maxAttempts, &isDownloadSuccessStatus,
        [&](const B2Authorization& auth) { return downloadRequest(downloadByIDURL(auth, fileID), auth, range); },
        stop);
    B2FileMetadata metadata =
        makeFileMetadata(answer.response.status, answer.response.headers, &answer.body, std::nullopt, verify);
    return {std::move(answer.body), std::move(metadata)};
}

B2FileMetadata B2Client::downloadFileByID(const std::string& fileID, const std::filesystem::path& destination,
                                          bool verify, const B2ProgressCallback& onProgress, std::stop_token stop)
{
    // The answer streams straight into a private folder beside the destination: one write, on the
    // destination's own file system, and the whole folder goes on every way out but the final rename.
    StagingFolder staging(destination);
    B2DownloadResult answer;
    try {
        answer = sendForFile(
            "b2_download_file_by_id", retryPolicy().maxDataAttempts, &isDownloadSuccessStatus,
            [&](const B2Authorization& auth) {
                B2HTTPRequest request = downloadRequest(downloadByIDURL(auth, fileID), auth, std::nullopt);
                request.downloadFolder = staging.path();
                request.hashDownload = verify;
                return request;
            },
            onProgress, stop);
    } catch (const std::filesystem::filesystem_error& error) {
        throw std::filesystem::filesystem_error("Could not write the download into " + staging.path().parent_path().string(),
                                                destination, error.code());
    }
    const std::filesystem::path& staged = answer.file;

    std::error_code sizeError;
    auto size = std::filesystem::file_size(staged, sizeError);
    std::optional<std::int64_t> byteCount;
    if (!sizeError)
        byteCount = static_cast<std::int64_t>(size);

    B2FileMetadata metadata =
        makeFileMetadata(answer.response.status, answer.response.headers, nullptr, byteCount, verify);

    if (const std::string* expected = metadata.checksum.verifiedSHA1()) {
        std::string actual;
        if (answer.sha1) {
            actual = *answer.sha1;
        } else {
            FileDescriptor in(::open(staged.c_str(), O_RDONLY | O_CLOEXEC));
            if (in.get() < 0)
                throwErrno("Could not open the downloaded file", staged);
            actual = hashFile(in.get(), staged, stop);
        }
        if (actual != *expected)
            throw B2Error::checksumMismatch(*expected, actual);
    }
    // A stop that came while the last bytes arrived still keeps the old file.
    if (stop.stop_requested())
        throw B2CancellationError();

    if (auto modified = metadata.sourceModified())
        setModificationTime(staged, *modified);
    // Private while it was checked; an ordinary file of the user's once it is in place.
    (void)::chmod(staged.c_str(), newFileMode());

    // One rename replaces the old file: there is never a moment without one.
    if (::rename(staged.c_str(), destination.c_str()) != 0)
        throwErrno("Could not replace the destination", destination);
    return metadata;
}

} // namespace nuvelo
