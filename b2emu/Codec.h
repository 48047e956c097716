#pragma once

// Small encoding and hashing helpers of the emulator (OpenSSL EVP underneath).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace b2emu {

std::string toHex(std::string_view bytes);
std::string base64Encode(std::string_view bytes);
std::optional<std::string> base64Decode(std::string_view text);

// Random bytes from OpenSSL, as lower-case hex or as letters and digits.
std::string randomHex(size_t digits);
std::string randomAlnum(size_t length);

// Incremental digest: SHA-1, SHA-256 or MD5.
class Digest {
public:
    enum class Kind { sha1, sha256, md5 };
    explicit Digest(Kind kind);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    void update(const void* data, size_t length);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    std::string finishRaw();
    std::string finishHex() { return toHex(finishRaw()); }

private:
    struct Ctx;
    std::unique_ptr<Ctx> m_ctx;
};

std::string sha1Hex(std::string_view bytes);
std::string sha256Hex(std::string_view bytes);
std::string md5Raw(std::string_view bytes);
std::string hmacSha256(std::string_view key, std::string_view data);

// B2's percent-decoding: %XX sequences, and '+' read as a space. Nothing when a sequence is malformed.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace = true);
// Encodes every byte outside `keep` (letters and digits always stay).
std::string percentEncode(std::string_view text, std::string_view keep);
// The form B2 uses in download headers and URLs: unreserved characters and "/" stay literal.
std::string percentEncodeB2(std::string_view text);

bool isValidUtf8(std::string_view text);
std::string xmlEscape(std::string_view text);
std::string lowerASCII(std::string_view text);
// An HTTP date (RFC 9110 IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT"), whatever the process locale.
std::string httpDate(int64_t millisSinceEpoch);
bool isHex40(std::string_view text);

}  // namespace b2emu
