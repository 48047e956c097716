/*
 * Holds stored bytes either in a std::string or behind a file descriptor, which is a named file in
 * the data folder or an anonymous memfd. Writers collect an upload's bytes and turn them into an
 * immutable blob at finish. Content describes a version as slices over shared blobs. Content::sub
 * narrows those slices, and forEach streams them, passing memory-backed bytes straight through and
 * copying file-backed bytes through one reused 1 MiB buffer. A FileWriter hands its descriptor and
 * path to the FileBlob it creates, and that blob closes and unlinks the file when it is destroyed.
 */
#include "b2emu/Blob.h"

#include "b2emu/Codec.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace b2emu {

namespace {

// This is 1 MiB (1048576 bytes). With no data folder, a body expected to be at least this size
// goes to an anonymous in-memory file instead of a std::string.
constexpr uint64_t kLargeBody = 1u << 20;

class MemoryBlob final : public Blob {
public:
    explicit MemoryBlob(std::string bytes) : m_bytes(std::move(bytes)) {}
    uint64_t size() const override { return m_bytes.size(); }
    std::string_view view(uint64_t offset) const override
    {
        // std::string_view::substr throws std::out_of_range when offset is past the end. An offset
        // equal to the size gives an empty view.
        return std::string_view(m_bytes).substr(static_cast<size_t>(offset));
    }
    bool read(uint64_t offset, size_t length, char* out) const override
    {
        // A range that runs past the end returns false before anything is copied, so `out` is
        // either filled completely or left untouched.
        if (offset + length > m_bytes.size())
            return false;
        std::copy_n(m_bytes.data() + offset, length, out);
        return true;
    }

private:
    std::string m_bytes;
};

class FileBlob final : public Blob {
public:
    FileBlob(std::string path, int fd, uint64_t size) : m_path(std::move(path)), m_fd(fd), m_size(size) {}
    // The blob owns the descriptor and, for a named file, the file itself, so the stored body
    // lasts as long as the last shared_ptr to this blob.
    ~FileBlob() override
    {
        ::close(m_fd);
        if (!m_path.empty())
            ::unlink(m_path.c_str());
    }
    uint64_t size() const override { return m_size; }
    bool read(uint64_t offset, size_t length, char* out) const override
    {
        // pread may return fewer bytes than asked, so the loop advances and retries. A return of 0
        // (end of file reached early) or -1 both count as failure.
        while (length > 0) {
            const ssize_t n = ::pread(m_fd, out, length, static_cast<off_t>(offset));
            if (n <= 0)
                return false;
            out += n;
            offset += static_cast<uint64_t>(n);
            length -= static_cast<size_t>(n);
        }
        return true;
    }

private:
    std::string m_path;
    int m_fd;
    uint64_t m_size;
};

class MemoryWriter final : public BlobWriter {
public:
    // Reserving the expected size avoids reallocating while the body is appended piece by piece.
    explicit MemoryWriter(uint64_t expected) { m_bytes.reserve(static_cast<size_t>(expected)); }
    bool write(const char* data, size_t length) override
    {
        m_bytes.append(data, length);
        return true;
    }
    std::shared_ptr<const Blob> finish() override { return std::make_shared<MemoryBlob>(std::move(m_bytes)); }

private:
    std::string m_bytes;
};

class FileWriter final : public BlobWriter {
public:
    // A file in `dir`, or an anonymous in-memory file when `dir` is empty.
    explicit FileWriter(const std::string& dir)
    {
        if (dir.empty()) {
            // The anonymous file has no path, so m_path stays empty and nothing is unlinked later.
            // MFD_CLOEXEC keeps the descriptor out of child processes.
            m_fd = ::memfd_create("b2emu-body", MFD_CLOEXEC);
            if (m_fd < 0)
                throw std::runtime_error("cannot create an in-memory file");
            return;
        }
        // The name ends in 24 random hex digits. O_EXCL makes open fail instead of reusing a file
        // that already has that name, and mode 0600 limits access to the owner.
        m_path = dir + "/body-" + randomHex(24);
        m_fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (m_fd < 0)
            throw std::runtime_error("cannot create a file in the data folder");
    }
    ~FileWriter() override
    {
        // m_fd is -1 once finish has handed the file to a blob. Only a writer that was never
        // finished closes and deletes its own file here.
        if (m_fd >= 0) {
            ::close(m_fd);
            if (!m_path.empty())
                ::unlink(m_path.c_str());
        }
    }
    // Short writes are retried from where they stopped. m_size counts only the bytes actually
    // written, and it becomes the blob's size.
    bool write(const char* data, size_t length) override
    {
        while (length > 0) {
            const ssize_t n = ::write(m_fd, data, length);
            if (n <= 0)
                return false;
            data += n;
            length -= static_cast<size_t>(n);
            m_size += static_cast<uint64_t>(n);
        }
        return true;
    }
    std::shared_ptr<const Blob> finish() override
    {
        auto blob = std::make_shared<FileBlob>(m_path, m_fd, m_size);
        // Clearing the descriptor transfers ownership, so the writer's destructor leaves the file
        // alone. The file offset now sits at the end, which does not matter because FileBlob reads
        // with pread at explicit offsets.
        m_fd = -1;
        return blob;
    }

private:
    std::string m_path;
    int m_fd = -1;
    uint64_t m_size = 0;
};

}  // namespace

// An empty dataDir with an expected size of 4096 gives a MemoryWriter, and an empty dataDir with 2
// MiB gives a memfd-backed FileWriter. Any non-empty dataDir always gives a file in that folder,
// whatever the size.
std::unique_ptr<BlobWriter> BlobWriter::create(const std::string& dataDir, uint64_t expectedSize)
{
    // Large bodies kept in memory go to an anonymous in-memory file: the kernel fills its pages far faster than a
    // process touches fresh memory of its own (by a factor of several on virtual machines).
    if (dataDir.empty() && expectedSize < kLargeBody)
        return std::make_unique<MemoryWriter>(expectedSize);
    return std::make_unique<FileWriter>(dataDir);
}

std::shared_ptr<const Blob> makeMemoryBlob(std::string bytes)
{
    return std::make_shared<MemoryBlob>(std::move(bytes));
}

uint64_t Content::size() const
{
    // The total is the sum of the slice lengths, not of the blob sizes, because slices may cover
    // only part of a blob.
    uint64_t total = 0;
    for (const auto& s : slices)
        total += s.length;
    return total;
}

Content Content::sub(uint64_t offset, uint64_t length) const
{
    Content out;
    // Whole slices before `offset` are skipped by subtracting their lengths. The first overlapping
    // slice starts partway in, and later slices start at 0. Example: slices of 10 and 20 bytes
    // with sub(15, 10) skip the first slice, leaving offset 5, then take min(10, 15) = 10 bytes
    // from the second slice at its offset + 5. A range past the end simply yields fewer bytes.
    for (const auto& s : slices) {
        if (length == 0)
            break;
        if (offset >= s.length) {
            offset -= s.length;
            continue;
        }
        const uint64_t take = std::min(length, s.length - offset);
        out.slices.push_back({s.blob, s.offset + offset, take});
        length -= take;
        offset = 0;
    }
    return out;
}

bool Content::forEach(uint64_t offset, uint64_t length, const std::function<bool(const char*, size_t)>& sink) const
{
    constexpr size_t chunk = 1 << 20;
    std::string buffer;
    for (const auto& piece : sub(offset, length).slices) {
        // A non-empty view means the blob is in memory, so the sink gets pointers into the blob
        // itself, at most 1 MiB at a time. n == 0 means the view ended before the slice did, and
        // that is reported as failure.
        if (!piece.blob->view(piece.offset).empty()) {
            for (uint64_t done = 0; done < piece.length;) {
                const std::string_view v = piece.blob->view(piece.offset + done);
                const size_t n = static_cast<size_t>(std::min<uint64_t>({chunk, piece.length - done, v.size()}));
                if (n == 0 || !sink(v.data(), n))
                    return false;
                done += n;
            }
        } else {
            // The copy buffer is sized once, on the first piece not held in memory, and is reused
            // for every later read.
            buffer.resize(chunk);
            for (uint64_t done = 0; done < piece.length;) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk, piece.length - done));
                if (!piece.blob->read(piece.offset + done, n, buffer.data()) || !sink(buffer.data(), n))
                    return false;
                done += n;
            }
        }
    }
    return true;
}

std::string Content::toString() const
{
    std::string out;
    // Reserving the full size first means the pieces from forEach are appended without any
    // reallocation.
    out.reserve(static_cast<size_t>(size()));
    forEach(0, size(), [&](const char* p, size_t n) {
        out.append(p, n);
        return true;
    });
    return out;
}

}  // namespace b2emu
