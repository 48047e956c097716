#pragma once

// What a download's answer says about the file, and the SHA-1 check of its bytes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "Nuvelo/core/B2Transport.h"
#include "Nuvelo/files/B2FileVersion.h"

namespace nuvelo {

enum class B2ChecksumSkipReason { disabledByCaller, partialResponse, contentEncoded, noChecksumPublished };

std::string explanation(B2ChecksumSkipReason reason);

struct B2ChecksumOutcome {
    // The SHA-1 text the bytes matched, or why they were not checked.
    std::variant<std::string, B2ChecksumSkipReason> value;

    static B2ChecksumOutcome verified(std::string sha1) { return {std::move(sha1)}; }
    static B2ChecksumOutcome notVerified(B2ChecksumSkipReason r) { return {r}; }
    bool isVerified() const { return value.index() == 0; }
    const std::string* verifiedSHA1() const { return std::get_if<std::string>(&value); }
    std::optional<B2ChecksumSkipReason> skipReason() const
    {
        if (auto r = std::get_if<B2ChecksumSkipReason>(&value))
            return *r;
        return std::nullopt;
    }
    friend bool operator==(const B2ChecksumOutcome&, const B2ChecksumOutcome&) = default;
};

struct B2FileMetadata {
    std::optional<std::string> fileID;
    std::string fileName;
    std::optional<std::string> contentType;
    std::optional<std::string> contentSHA1;
    std::int64_t contentLength = 0;
    std::optional<std::int64_t> storedContentLength;
    std::optional<std::string> contentEncoding;
    std::int64_t uploadTimestamp = 0;
    B2FileInfo fileInfo;
    bool isPartial = false;
    B2ChecksumOutcome checksum = B2ChecksumOutcome::notVerified(B2ChecksumSkipReason::disabledByCaller);

    B2Instant uploadDate() const { return instantFromMillis(static_cast<double>(uploadTimestamp)); }
    std::optional<B2Instant> sourceModified() const { return sourceModifiedFromInfo(fileInfo); }
    std::optional<std::string> largeFileSHA1() const;
    bool isContentEncoded() const { return contentEncoding.has_value(); }
};

struct B2DownloadedFile {
    std::string data;
    B2FileMetadata metadata;

    const std::optional<std::string>& contentSHA1() const { return metadata.contentSHA1; }
    const std::optional<std::int64_t>& storedContentLength() const { return metadata.storedContentLength; }
    const std::optional<std::string>& contentEncoding() const { return metadata.contentEncoding; }
    std::int64_t uploadTimestamp() const { return metadata.uploadTimestamp; }
    const B2FileInfo& fileInfo() const { return metadata.fileInfo; }
    bool isPartial() const { return metadata.isPartial; }
    B2Instant uploadDate() const { return metadata.uploadDate(); }
    std::optional<B2Instant> sourceModified() const { return metadata.sourceModified(); }
    std::optional<std::string> largeFileSHA1() const { return metadata.largeFileSHA1(); }
    bool isContentEncoded() const { return metadata.isContentEncoded(); }
};

// How a downloaded file takes its place in its folder.
enum class B2Placement {
    replace,  // over any file of that name, in one step
    keepBoth, // never over anything: a name taken at that moment gives way to the next free numbered copy
    skip,     // never over anything: a name taken at that moment drops the download
};

// Where a download goes: `name` (one path component) inside `folder`, an open folder the caller keeps open for
// the call. The file is staged and placed through that descriptor, so a link put in place of the folder's path
// meanwhile is never written through.
struct B2FileDestination {
    int folder = -1;
    std::string name;
    B2Placement placement = B2Placement::replace;
    // keepBoth: whose numbered copies ("report 2.pdf" ... "report 999.pdf") a taken `name` gives way to; empty
    // means `name` itself.
    std::string numberedFrom;
};

struct B2PlacedDownload {
    B2FileMetadata metadata;
    // The name the file has in the folder; none when `skip` found the name taken (nothing was written).
    std::optional<std::string> name;
};

// The `number`th copy of a file name: "report 2.pdf", "README 2", "archive.tar 2.gz"; the name itself for 1.
std::string numberedFileName(const std::string& name, int number);

// Writes `bytes` as a new file at `destination`, placed as it says, with `modified` as its modification time when
// given; the name it took, or none when skipped. Throws std::filesystem::filesystem_error on a local failure.
std::optional<std::string> placeNewFile(const B2FileDestination& destination, std::string_view bytes,
                                        std::optional<B2Instant> modified);

struct B2DownloadAuthorization {
    std::string bucketID;
    std::string fileNamePrefix;
    std::string authorizationToken;

    static constexpr std::int64_t maxValidDurationInSeconds = 604800;
    static B2DownloadAuthorization fromJSON(const nlohmann::json& j);
    friend bool operator==(const B2DownloadAuthorization&, const B2DownloadAuthorization&) = default;
};

// downloadURL without its outer "/", "/file/", the bucket name, "/" and the
// percent-encoded file name.
std::string fileDownloadURL(const std::string& downloadURL, const std::string& bucketName, const std::string& fileName);

// 40 lowercase hexadecimal digits of a 20-byte SHA-1 digest.
std::string sha1HexString(const std::array<unsigned char, 20>& digest);

// The value to compare with, from a published SHA-1 text ("none", "" and a bare
// "unverified:" mean none; the "unverified:" prefix is dropped).
std::optional<std::string> expectedSHA1(const std::optional<std::string>& published);

// Trimmed content encoding; absent when empty or "identity".
std::optional<std::string> effectiveContentEncoding(const std::optional<std::string>& header);

// Percent-decodes text; nothing when an escape is broken or the result is not UTF-8.
std::optional<std::string> percentDecoded(std::string_view text);

// A base-10 signed 64-bit integer over the whole text; nothing otherwise.
std::optional<std::int64_t> parseHeaderInt(std::string_view text);

// The metadata and checksum outcome of one accepted download answer. `body` is
// the bytes of a download into memory (hashed here; a mismatch throws
// checksumMismatch); for a download to a file it is null and a `verified`
// outcome still has to be confirmed against the file.
B2FileMetadata makeFileMetadata(int status, const B2HeaderList& headers, const std::string* body,
                                std::optional<std::int64_t> byteCount, bool verify);

} // namespace nuvelo
