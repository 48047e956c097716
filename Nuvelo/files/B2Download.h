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
