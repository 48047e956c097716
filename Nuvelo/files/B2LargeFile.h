#pragma once

// Large-file limits, part planning and the answers of the large-file calls.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Nuvelo/files/B2FileVersion.h"

namespace nuvelo {

namespace B2LargeFileLimits {
inline constexpr std::int64_t minimumPartSize = 5'000'000;
inline constexpr std::int64_t maximumPartSize = 5'000'000'000;
inline constexpr std::int64_t maximumPartCount = 10'000;
inline constexpr std::int64_t minimumLargeFileSize = 5'000'001;
} // namespace B2LargeFileLimits

// Half-open byte range [lower, upper).
struct B2ByteRange {
    std::int64_t lower = 0;
    std::int64_t upper = 0;
    std::int64_t length() const { return upper - lower; }
    friend bool operator==(const B2ByteRange&, const B2ByteRange&) = default;
};

// A byte range with both ends inclusive, as B2's "Range" texts carry it.
struct B2InclusiveRange {
    std::int64_t first = 0;
    std::int64_t last = 0;
    friend bool operator==(const B2InclusiveRange&, const B2InclusiveRange&) = default;
};

// Cuts `total` bytes into consecutive ranges of `partSize` (the last holds the rest).
std::vector<B2ByteRange> partRanges(std::int64_t total, std::int64_t partSize);

// Number of parts partRanges would give, without building the list.
std::int64_t partCount(std::int64_t total, std::int64_t partSize);

// "bytes=<first>-<last>" with both ends inclusive.
std::string byteRangeText(std::int64_t first, std::int64_t last);

struct B2UploadPartTarget {
    std::string fileID;
    std::string uploadURL;
    std::string authorizationToken;

    static B2UploadPartTarget fromJSON(const nlohmann::json& j);
    friend bool operator==(const B2UploadPartTarget&, const B2UploadPartTarget&) = default;
};

struct B2Part {
    std::string fileID;
    int partNumber = 0;
    std::int64_t contentLength = 0;
    std::optional<std::string> contentSHA1; // normalised: "none", "" and a bare "unverified:" are absent
    std::int64_t uploadTimestamp = 0;

    static B2Part fromJSON(const nlohmann::json& j);
    friend bool operator==(const B2Part&, const B2Part&) = default;
};

struct B2PartsPage {
    std::vector<B2Part> parts;
    std::optional<int> nextPartNumber;
    static B2PartsPage fromJSON(const nlohmann::json& j);
};

struct B2UnfinishedLargeFilesPage {
    std::vector<B2FileVersion> files;
    std::optional<std::string> nextFileID;
    static B2UnfinishedLargeFilesPage fromJSON(const nlohmann::json& j);
    // The same page (and the same errors) read straight from the answer's text, without a JSON tree.
    static B2UnfinishedLargeFilesPage fromJSONText(std::string_view text);
};

struct B2CancelledLargeFile {
    std::string fileID;
    std::string accountID;
    std::string bucketID;
    std::string fileName;
    static B2CancelledLargeFile fromJSON(const nlohmann::json& j);
    friend bool operator==(const B2CancelledLargeFile&, const B2CancelledLargeFile&) = default;
};

// The answer of b2_copy_part as the server-side copy of a listed version reads it.
struct B2CopiedPart {
    std::string fileId;
    int partNumber = 0;
    std::int64_t contentLength = 0;
    std::string contentSha1;
    static B2CopiedPart fromJSON(const nlohmann::json& j);
    friend bool operator==(const B2CopiedPart&, const B2CopiedPart&) = default;
};

// How a server-side copy went: one b2_copy_file call, or a large file of n copied parts.
struct B2CopyRoute {
    enum class Kind { single, parts };
    Kind kind = Kind::single;
    int partCount = 0;

    static B2CopyRoute single() { return {Kind::single, 0}; }
    static B2CopyRoute parts(int n) { return {Kind::parts, n}; }
    friend bool operator==(const B2CopyRoute& a, const B2CopyRoute& b)
    {
        return a.kind == b.kind && (a.kind == Kind::single || a.partCount == b.partCount);
    }
};

struct B2CopyResult {
    B2FileVersion version;
    B2CopyRoute route;
};

} // namespace nuvelo

template <>
struct std::hash<nuvelo::B2Part> {
    std::size_t operator()(const nuvelo::B2Part& part) const;
};
