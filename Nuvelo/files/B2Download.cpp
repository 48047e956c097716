/*
 * Turns the headers of a download answer into a B2FileMetadata: the custom info entries, file ID,
 * name, type, lengths, upload timestamp and a checksum outcome. Small helpers normalize the
 * published SHA-1 text, the content encoding, percent-escapes and integers, and makeFileMetadata
 * calls each of them. When the answer's body is in memory, it is hashed and compared here.
 * Otherwise a verified outcome only names the expected SHA-1, and the caller has to compare it
 * with the written file.
 */
#include "Nuvelo/files/B2Download.h"

#include <cctype>
#include <stdexcept>


#include "Nuvelo/core/B2Crypto.h"
#include "Nuvelo/core/B2Error.h"
#include "Nuvelo/files/B2FileDecoding.h"

namespace nuvelo {

// Gives a readable reason for a skipped check; a value outside the four cases yields an empty
// string.
std::string explanation(B2ChecksumSkipReason reason)
{
    switch (reason) {
    case B2ChecksumSkipReason::disabledByCaller: return "verification was turned off";
    case B2ChecksumSkipReason::partialResponse: return "a partial download cannot match a whole-file checksum";
    case B2ChecksumSkipReason::contentEncoded: return "the bytes were decompressed in transit";
    case B2ChecksumSkipReason::noChecksumPublished: return "B2 holds no checksum for this file";
    }
    return {};
}

std::optional<std::string> B2FileMetadata::largeFileSHA1() const
{
    // The raw info value is returned, so "none" or an "unverified:" prefix come back unchanged;
    // expectedSHA1 is not applied here.
    auto it = fileInfo.find(largeFileSHA1InfoKey);
    if (it == fileInfo.end())
        return std::nullopt;
    return it->second;
}

B2DownloadAuthorization B2DownloadAuthorization::fromJSON(const nlohmann::json& j)
{
    using namespace filejson;
    requireObject(j, "download authorization");
    return {reqString(j, "bucketId"), reqString(j, "fileNamePrefix"), reqString(j, "authorizationToken")};
}

std::string sha1HexString(const std::array<unsigned char, 20>& digest)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(40);
    // Each byte becomes two digits, high nibble first: 0xa5 gives "a5", so 20 bytes give 40
    // characters.
    for (unsigned char b : digest) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

std::optional<std::string> expectedSHA1(const std::optional<std::string>& published)
{
    // Examples: "none" or "" give none, "unverified:ab12" gives "ab12", a bare "unverified:" gives
    // none, and "ab12" is returned as is. The match on "none" is case-sensitive.
    if (!published || published->empty() || *published == "none")
        return std::nullopt;
    static const std::string prefix = "unverified:";
    if (published->compare(0, prefix.size(), prefix) == 0) {
        std::string rest = published->substr(prefix.size());
        if (rest.empty())
            return std::nullopt;
        return rest;
    }
    return published;
}

std::optional<std::string> effectiveContentEncoding(const std::optional<std::string>& header)
{
    if (!header)
        return std::nullopt;
    const std::string& s = *header;
    // Only spaces and tabs are trimmed. " GZIP " gives "GZIP" with its case kept, while "
    // Identity\t" gives none because the identity test ignores case.
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t'))
        --e;
    std::string trimmed = s.substr(b, e - b);
    if (trimmed.empty())
        return std::nullopt;
    std::string lower = trimmed;
    for (auto& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "identity")
        return std::nullopt;
    return trimmed;
}

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Checks only each lead byte's bit pattern and that the right number of 10xxxxxx continuation
// bytes follow it.
bool isValidUTF8(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t extra;
        if (c < 0x80)
            extra = 0;
        else if ((c >> 5) == 0x6)
            extra = 1;
        else if ((c >> 4) == 0xe)
            extra = 2;
        else if ((c >> 3) == 0x1e)
            extra = 3;
        else
            return false;
        // The last continuation byte sits at i + extra, which must be inside the string. For
        // example, "\xE2\x82" (size 2, extra 2) fails here.
        if (i + extra >= s.size() && extra > 0)
            return false;
        for (std::size_t k = 1; k <= extra; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2)
                return false;
        i += extra + 1;
    }
    return true;
}

} // namespace

std::optional<std::string> percentDecoded(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // An escape needs two more characters: "%4" at the end gives none, while "%41" decodes to
        // 'A'.
        if (i + 2 >= text.size())
            return std::nullopt;
        int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    // Escapes decode byte by byte, so "%C3%A9" builds two bytes that together pass as one UTF-8
    // character.
    if (!isValidUTF8(out))
        return std::nullopt;
    return out;
}

std::optional<std::int64_t> parseHeaderInt(std::string_view text)
{
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size())
        return std::nullopt;
    // Accumulate negatively so INT64_MIN is representable.
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9')
            return std::nullopt;
        int d = c - '0';
        // Multiplying by 10 and subtracting d must not go below INT64_MIN. Thus
        // "-9223372036854775808" is accepted, and the positive form is rejected below.
        if (value < (INT64_MIN + d) / 10)
            return std::nullopt;
        value = value * 10 - d;
    }
    if (!negative) {
        if (value == INT64_MIN)
            return std::nullopt;
        // "+42" and "42" accumulate -42 and are negated to 42; "", "+" and "4a" give none.
        return -value;
    }
    return value;
}

B2FileMetadata makeFileMetadata(int status, const B2HeaderList& headers, const std::string* body,
                                std::optional<std::int64_t> byteCount, bool verify)
{
    B2FileMetadata m;
    for (const auto& [name, value] : headers) {
        // The name must be longer than the 10-byte prefix so the info key is not empty. The prefix
        // matches in any case, and the key keeps its original case.
        if (name.size() <= 10)
            continue;
        std::string lower = name.substr(0, 10);
        for (auto& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower != "x-bz-info-")
            continue;
        // A value that fails percent-decoding is stored as the raw header text.
        m.fileInfo[name.substr(10)] = percentDecoded(value).value_or(value);
    }
    m.contentSHA1 = expectedSHA1(findHeader(headers, "X-Bz-Content-Sha1"));
    std::optional<std::string> expected = m.contentSHA1;
    // Without a usable X-Bz-Content-Sha1, the large-file SHA-1 from the info entries is the one
    // checked, though contentSHA1 stays none.
    if (!expected) {
        auto it = m.fileInfo.find(largeFileSHA1InfoKey);
        if (it != m.fileInfo.end())
            expected = expectedSHA1(it->second);
    }
    m.contentEncoding = effectiveContentEncoding(findHeader(headers, "Content-Encoding"));

    // The first matching reason wins: a 206 answer that also has a Content-Encoding reports
    // partialResponse.
    if (!verify)
        m.checksum = B2ChecksumOutcome::notVerified(B2ChecksumSkipReason::disabledByCaller);
    else if (status == 206)
        m.checksum = B2ChecksumOutcome::notVerified(B2ChecksumSkipReason::partialResponse);
    else if (m.contentEncoding)
        m.checksum = B2ChecksumOutcome::notVerified(B2ChecksumSkipReason::contentEncoded);
    else if (!expected)
        m.checksum = B2ChecksumOutcome::notVerified(B2ChecksumSkipReason::noChecksumPublished);
    else if (body) {
        std::string actual = hexString(sha1(*body));
        if (actual != *expected)
            throw B2Error::checksumMismatch(*expected, actual);
        m.checksum = B2ChecksumOutcome::verified(*expected);
    } else {
        m.checksum = B2ChecksumOutcome::verified(*expected);
    }

    // The byte count comes from the caller's count, else from the body's size, else 0.
    std::int64_t count = byteCount ? *byteCount : (body ? static_cast<std::int64_t>(body->size()) : 0);
    if (auto cl = findHeader(headers, "Content-Length"))
        m.storedContentLength = parseHeaderInt(*cl);
    // A stored length is used only when no encoding applies. An encoded answer, or one whose
    // Content-Length does not parse, takes the byte count instead.
    m.contentLength = (m.storedContentLength && !m.contentEncoding) ? *m.storedContentLength : count;

    m.fileID = findHeader(headers, "X-Bz-File-Id");
    if (auto name = findHeader(headers, "X-Bz-File-Name"))
        m.fileName = percentDecoded(*name).value_or(*name);
    m.contentType = findHeader(headers, "Content-Type");
    if (auto ts = findHeader(headers, "X-Bz-Upload-Timestamp"))
        m.uploadTimestamp = parseHeaderInt(*ts).value_or(0);
    m.isPartial = status == 206;
    return m;
}

} // namespace nuvelo
