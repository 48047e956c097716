#pragma once

// Immutable stored bytes (in memory or in a file of the data folder) and the content of a version as slices of them.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace b2emu {

class Blob {
public:
    virtual ~Blob() = default;
    virtual uint64_t size() const = 0;
    // The bytes from `offset` that lie contiguously in memory (empty when the blob is not in memory).
    virtual std::string_view view(uint64_t) const { return {}; }
    // Reads exactly `length` bytes at `offset`; false on an I/O failure.
    virtual bool read(uint64_t offset, size_t length, char* out) const = 0;
};

class BlobWriter {
public:
    virtual ~BlobWriter() = default;
    virtual bool write(const char* data, size_t length) = 0;
    virtual std::shared_ptr<const Blob> finish() = 0;

    // In memory when dataDir is empty, else a new file in dataDir (removed when the blob goes).
    static std::unique_ptr<BlobWriter> create(const std::string& dataDir, uint64_t expectedSize);
};

std::shared_ptr<const Blob> makeMemoryBlob(std::string bytes);

struct Slice {
    std::shared_ptr<const Blob> blob;
    uint64_t offset = 0;
    uint64_t length = 0;
};

struct Content {
    std::vector<Slice> slices;
    uint64_t size() const;
    // The bytes [offset, offset + length) as a new content sharing the blobs.
    Content sub(uint64_t offset, uint64_t length) const;
    // Calls `sink` with consecutive pieces of [offset, offset + length); stops early when it returns false.
    // Returns false when the sink stopped or a read failed.
    bool forEach(uint64_t offset, uint64_t length, const std::function<bool(const char*, size_t)>& sink) const;
    std::string toString() const;
};

}  // namespace b2emu
