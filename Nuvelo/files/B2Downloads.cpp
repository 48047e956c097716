// Downloads by name and by ID, into memory or into a file, with SHA-1 checks.

#include "Nuvelo/core/B2Client.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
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

// A local write of the answer's bytes failed (a full disk, a quota): said with the folder's path where it is known.
struct DownloadWriteError : std::filesystem::filesystem_error {
    using std::filesystem::filesystem_error::filesystem_error;
};

// A 0700 folder inside the destination's folder where the download is checked before it takes its place;
// removed with whatever it holds when it goes.
class StagingFolder {
public:
    // `shownAs` is the user's file that a failure is said of: the folder's own name means nothing to them.
    StagingFolder(int parent, const std::string& shownAs) : m_parent(parent)
    {
        for (int attempt = 0;; ++attempt) {
            m_name = ".nuvelo-download-" + randomUUIDString();
            if (::mkdirat(parent, m_name.c_str(), 0700) == 0)
                break;
            if (errno != EEXIST || attempt == 8)
                throwErrno("Could not start the download in its folder", shownAs);
        }
        m_fd = ::openat(parent, m_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (m_fd < 0) {
            const int error = errno;
            (void)::unlinkat(parent, m_name.c_str(), AT_REMOVEDIR);
            errno = error;
            throwErrno("Could not start the download in its folder", shownAs);
        }
    }
    ~StagingFolder()
    {
        // Empty once its file has been placed: one rmdir, not a walk of the folder.
        if (::unlinkat(m_parent, m_name.c_str(), AT_REMOVEDIR) != 0) {
            const int listed = ::dup(m_fd);
            if (DIR* entries = listed >= 0 ? ::fdopendir(listed) : nullptr) {
                while (const dirent* entry = ::readdir(entries)) {
                    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                        (void)::unlinkat(m_fd, entry->d_name, 0);
                }
                ::closedir(entries);
            } else if (listed >= 0) {
                ::close(listed);
            }
            (void)::unlinkat(m_parent, m_name.c_str(), AT_REMOVEDIR);
        }
        ::close(m_fd);
    }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    int fd() const { return m_fd; }
    // A path to the folder the transport can create its file in: through the open descriptor, not the names above.
    std::filesystem::path path() const { return "/proc/self/fd/" + std::to_string(m_fd); }
    const std::string& name() const { return m_name; }

private:
    int m_parent;
    int m_fd = -1;
    std::string m_name;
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

void setModificationTime(int folder, const std::string& name, B2Instant instant)
{
    using namespace std::chrono;
    const auto since = duration_cast<nanoseconds>(instant.time_since_epoch()).count();
    auto seconds = static_cast<time_t>(since / 1'000'000'000);
    long nanos = static_cast<long>(since % 1'000'000'000);
    if (nanos < 0) {
        seconds -= 1;
        nanos += 1'000'000'000;
    }
    const struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
    // A file with today's date is still a good download.
    (void)::utimensat(folder, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Takes `name` in `folder` with an empty file of this process's own, unless the name is taken: false when it is.
// The download then replaces its own reservation; one that cannot is removed again.
bool reserveAndPlace(int from, const std::string& staged, int folder, const std::string& name)
{
    FileDescriptor reservation(
        ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (reservation.get() < 0) {
        if (errno == EEXIST)
            return false;
        throwErrno("Could not place the download", name);
    }
    struct stat reserved {};
    const bool known = ::fstat(reservation.get(), &reserved) == 0;
    if (::renameat(from, staged.c_str(), folder, name.c_str()) == 0)
        return true;
    const int error = errno;
    // Only the empty file made here goes: never one put in its place meanwhile.
    struct stat now {};
    if (known && ::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == reserved.st_dev &&
        now.st_ino == reserved.st_ino)
        (void)::unlinkat(folder, name.c_str(), 0);
    errno = error;
    throwErrno("Could not place the download", name);
}

// Moves `staged` (in `from`) to `name` in `to` unless that name is taken at that moment: false when it is.
bool placeWithoutReplacing(int from, const std::string& staged, int to, const std::string& name)
{
    if (::renameat2(from, staged.c_str(), to, name.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    if (errno != EINVAL && errno != ENOSYS)
        throwErrno("Could not place the download", name);
    // A file system that cannot rename without replacing: a second link fails on a taken name as well.
    if (::linkat(from, staged.c_str(), to, name.c_str(), 0) == 0) {
        (void)::unlinkat(from, staged.c_str(), 0);
        return true;
    }
    if (errno == EEXIST)
        return false;
    // Nor links (some shared-folder and user-space file systems): a file created only where nothing is holds the
    // name for the download.
    return reserveAndPlace(from, staged, to, name);
}

// A destination's name is one piece of a path: with a "/" in it, the file would go wherever a link on the way
// leads. Checked before anything is fetched or written.
void requireOneFileName(const std::string& name)
{
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        throw std::invalid_argument("“" + name + "” is not a file name inside the download's folder, so nothing was "
                                    "downloaded");
}

void requireOneFileName(const B2FileDestination& destination)
{
    requireOneFileName(destination.name);
    if (!destination.numberedFrom.empty())
        requireOneFileName(destination.numberedFrom);
}

// Puts the staged file in its place as `destination` says: the name it took, or none when skipped.
std::optional<std::string> place(int staging, const std::string& staged, const B2FileDestination& destination)
{
    const int folder = destination.folder;
    switch (destination.placement) {
    case B2Placement::replace:
        // One rename replaces the old file: there is never a moment without one.
        if (::renameat(staging, staged.c_str(), folder, destination.name.c_str()) != 0)
            throwErrno("Could not replace the destination", destination.name);
        return destination.name;
    case B2Placement::skip:
        if (placeWithoutReplacing(staging, staged, folder, destination.name))
            return destination.name;
        return std::nullopt;
    case B2Placement::keepBoth:
        break;
    }
    if (placeWithoutReplacing(staging, staged, folder, destination.name))
        return destination.name;
    const std::string& plain = destination.numberedFrom.empty() ? destination.name : destination.numberedFrom;
    for (int number = 2; number <= 999; ++number) {
        const std::string numbered = numberedFileName(plain, number);
        if (numbered != destination.name && placeWithoutReplacing(staging, staged, folder, numbered))
            return numbered;
    }
    throw std::filesystem::filesystem_error("Every numbered copy of the name is taken", destination.name,
                                            std::error_code(EEXIST, std::generic_category()));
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
    std::filesystem::path parent = destination.parent_path();
    if (parent.empty())
        parent = ".";
    FileDescriptor folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0)
        throwErrno("Could not open the destination folder", parent);
    try {
        const B2FileDestination inFolder{folder.get(), destination.filename().string(), B2Placement::replace, {}};
        return downloadFileByID(fileID, inFolder, verify, onProgress, stop).metadata;
    } catch (const DownloadWriteError& error) {
        throw std::filesystem::filesystem_error("Could not write the download into " + parent.string(), destination,
                                                error.code());
    }
}

B2PlacedDownload B2Client::downloadFileByID(const std::string& fileID, const B2FileDestination& destination,
                                            bool verify, const B2ProgressCallback& onProgress, std::stop_token stop)
{
    requireOneFileName(destination);
    // The answer streams straight into a private folder inside the destination's folder: one write, on the
    // destination's own file system, and the whole folder goes on every way out but the final rename.
    StagingFolder staging(destination.folder, destination.name);
    B2DownloadResult answer;
    try {
        answer = sendForFile(
            "b2_download_file_by_id", retryPolicy().maxDataAttempts, &isDownloadSuccessStatus,
            [&](const B2Authorization& auth) {
                B2HTTPRequest request = downloadRequest(downloadByIDURL(auth, fileID), auth, std::nullopt);
                request.downloadFolder = staging.path();
                // The staging folder keeps it private while it is checked; in place it is an ordinary file of the
                // user's, with the mode the umask of this moment gives it.
                request.downloadFileMode = 0666;
                request.hashDownload = verify;
                return request;
            },
            onProgress, stop);
    } catch (const std::filesystem::filesystem_error& error) {
        throw DownloadWriteError("Could not write the download into its folder", destination.name, error.code());
    }
    const std::string staged = answer.file.filename().string();

    struct stat info {};
    std::optional<std::int64_t> byteCount;
    if (::fstatat(staging.fd(), staged.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
        byteCount = static_cast<std::int64_t>(info.st_size);

    B2FileMetadata metadata =
        makeFileMetadata(answer.response.status, answer.response.headers, nullptr, byteCount, verify);

    if (const std::string* expected = metadata.checksum.verifiedSHA1()) {
        std::string actual;
        if (answer.sha1) {
            actual = *answer.sha1;
        } else {
            FileDescriptor in(::openat(staging.fd(), staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (in.get() < 0)
                throwErrno("Could not open the downloaded file", destination.name);
            actual = hashFile(in.get(), destination.name, stop);
        }
        if (actual != *expected)
            throw B2Error::checksumMismatch(*expected, actual);
    }
    // A stop that came while the last bytes arrived still keeps the old file.
    if (stop.stop_requested())
        throw B2CancellationError();

    if (auto modified = metadata.sourceModified())
        setModificationTime(staging.fd(), staged, *modified);
    std::optional<std::string> placed = place(staging.fd(), staged, destination);
    return {std::move(metadata), std::move(placed)};
}

std::string numberedFileName(const std::string& name, int number)
{
    if (number <= 1)
        return name;
    const auto dot = name.rfind('.');
    const bool hasExtension = dot != std::string::npos && dot > 0 && dot + 1 < name.size();
    std::string base = hasExtension ? name.substr(0, dot) : name;
    std::string tail = " " + std::to_string(number) + (hasExtension ? name.substr(dot) : std::string());
    // A name holds at most 255 bytes on the file systems this runs on: a long base is shortened so that the copy
    // can exist, at a character's first byte so that it stays valid UTF-8. An extension too long to leave any of
    // the base is shortened with it.
    constexpr std::size_t maxNameBytes = 255;
    if (base.size() + tail.size() > maxNameBytes) {
        if (tail.size() >= maxNameBytes) {
            base = name;
            tail = " " + std::to_string(number);
        }
        std::size_t cut = maxNameBytes - tail.size();
        while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80)
            --cut;
        base.resize(cut);
    }
    return base + tail;
}

std::optional<std::string> placeNewFile(const B2FileDestination& destination, std::string_view bytes,
                                        std::optional<B2Instant> modified)
{
    requireOneFileName(destination);
    StagingFolder staging(destination.folder, destination.name);
    const std::string staged = "nuvelo-" + randomUUIDString();
    {
        FileDescriptor out(::openat(staging.fd(), staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                    0666));
        if (out.get() < 0)
            throwErrno("Could not create the download file", destination.name);
        std::size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t n = ::write(out.get(), bytes.data() + written, bytes.size() - written);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                throwErrno("Could not write the download file", destination.name);
            }
            written += static_cast<std::size_t>(n);
        }
    }
    if (modified)
        setModificationTime(staging.fd(), staged, *modified);
    return place(staging.fd(), staged, destination);
}

} // namespace nuvelo
