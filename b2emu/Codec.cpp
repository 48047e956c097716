/*
 * Provides the encoding, hashing and text helpers used by the rest of the emulator: hex, base64
 * and random strings built on OpenSSL, a Digest wrapper for SHA-1, SHA-256 and MD5, HMAC-SHA256,
 * percent coding, UTF-8 validation, XML escaping and HTTP dates. The functions are independent of
 * each other and share no state. Digest keeps its EVP context behind the Ctx struct, which frees
 * it on destruction.
 */
#include "b2emu/Codec.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace b2emu {

// Each byte becomes two lowercase digits, high nibble first, so 0xA7 becomes "a7".
std::string toHex(std::string_view bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string base64Encode(std::string_view bytes)
{
    // EVP_EncodeBlock emits 4 characters for each 3-byte group, padding the last group with '='.
    // For example, 5 bytes give 8 characters, and the string is cut to the count the call returns.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::optional<std::string> base64Decode(std::string_view text)
{
    // Only complete 4-character groups are accepted. EVP_DecodeBlock counts 3 bytes for every
    // group, including the bytes that stand for padding, so each trailing '=' removes one byte.
    // Example: "TWE=" decodes to 3 bytes, and the single '=' cuts that to 2 bytes, "Ma".
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out(3 * text.size() / 4, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0)
        return std::nullopt;
    size_t len = static_cast<size_t>(n);
    if (!text.empty() && text.back() == '=')
        --len;
    if (text.size() >= 2 && text[text.size() - 2] == '=')
        --len;
    out.resize(len);
    return out;
}

static std::string randomBytes(size_t n)
{
    std::string out(n, '\0');
    // Throws instead of returning fewer or predictable bytes when OpenSSL cannot supply them.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        throw std::runtime_error("no random bytes");
    return out;
}

std::string randomHex(size_t digits)
{
    // The helper draws half as many bytes, rounded up, then trims the hex. For 5 digits it draws 3
    // bytes, gets 6 hex digits and keeps the first 5.
    return toHex(randomBytes((digits + 1) / 2)).substr(0, digits);
}

std::string randomAlnum(size_t length)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    // Twice as many bytes as needed are drawn. When rejections still leave `out` short, the
    // recursion below draws again for the remainder only.
    for (unsigned char c : randomBytes(length * 2)) {
        if (c < 248)  // 248 = 4 * 62: keeps the draw uniform
            out.push_back(alphabet[c % 62]);
        if (out.size() == length)
            break;
    }
    while (out.size() < length)
        out += randomAlnum(length - out.size());
    return out;
}

struct Digest::Ctx {
    EVP_MD_CTX* ctx = nullptr;
    ~Ctx() { EVP_MD_CTX_free(ctx); }
};

Digest::Digest(Kind kind) : m_ctx(std::make_unique<Ctx>())
{
    m_ctx->ctx = EVP_MD_CTX_new();
    // Any Kind other than sha1 or sha256 selects MD5.
    const EVP_MD* md = kind == Kind::sha1 ? EVP_sha1() : kind == Kind::sha256 ? EVP_sha256() : EVP_md5();
    EVP_DigestInit_ex(m_ctx->ctx, md, nullptr);
}

Digest::~Digest() = default;

void Digest::update(const void* data, size_t length)
{
    EVP_DigestUpdate(m_ctx->ctx, data, length);
}

// Returns the raw digest bytes: 20 for SHA-1, 32 for SHA-256 and 16 for MD5.
std::string Digest::finishRaw()
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(m_ctx->ctx, out, &n);
    return std::string(reinterpret_cast<char*>(out), n);
}

std::string sha1Hex(std::string_view bytes)
{
    Digest d(Digest::Kind::sha1);
    d.update(bytes);
    return d.finishHex();
}

std::string sha256Hex(std::string_view bytes)
{
    Digest d(Digest::Kind::sha256);
    d.update(bytes);
    return d.finishHex();
}

std::string md5Raw(std::string_view bytes)
{
    Digest d(Digest::Kind::md5);
    d.update(bytes);
    return d.finishRaw();
}

std::string hmacSha256(std::string_view key, std::string_view data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // A one-shot HMAC over the whole input, returning the raw 32-byte SHA-256 MAC rather than hex.
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out, &n);
    return std::string(reinterpret_cast<char*>(out), n);
}

// Returns -1 for any character that is not a hex digit, and accepts either case.
static int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // A '%' needs two more characters after it. For "a%4" (size 3, i = 1), 1 + 2 >= 3, so
            // the decode fails instead of reading past the end. The decoded bytes are not checked
            // for UTF-8 here.
            if (i + 2 >= text.size())
                return std::nullopt;
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0)
                return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string percentEncode(std::string_view text, std::string_view keep)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        // ASCII letters and digits are always kept, and characters listed in `keep` are kept too.
        // Everything else becomes %XX with uppercase hex, and a NUL byte is always encoded even if
        // `keep` contains one.
        if (alnum || (c != 0 && keep.find(static_cast<char>(c)) != std::string_view::npos)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

std::string percentEncodeB2(std::string_view text)
{
    // Keeps the unreserved marks and '/', so "a b/c.txt" becomes "a%20b/c.txt".
    return percentEncode(text, "-._~/");
}

bool isValidUtf8(std::string_view text)
{
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t extra = 0;
        uint32_t cp = 0;
        // The lead byte sets how many continuation bytes follow (1 to 3) and supplies the top bits
        // of the code point. Lead bytes 0x80–0xBF and 0xF8–0xFF are rejected.
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The continuation bytes sit at i+1 through i+extra, so i + extra must be below the size.
        // A 2-byte lead as the final byte fails here.
        if (i + extra >= text.size())
            return false;
        for (size_t k = 1; k <= extra; ++k) {
            const unsigned char cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, UTF-16 surrogates and values above U+10FFFF are rejected. For example,
        // C0 80 decodes to 0, which is below 0x80 and so fails as overlong.
        if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

// Escapes all five XML special characters, so the result is usable both in element text and inside
// quoted attributes.
std::string xmlEscape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

std::string lowerASCII(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// True only for exactly 40 hex digits in either case, which is the length of a SHA-1 written in
// hex.
bool isHex40(std::string_view text)
{
    if (text.size() != 40)
        return false;
    for (char c : text)
        if (hexValue(c) < 0)
            return false;
    return true;
}

std::string httpDate(int64_t millisSinceEpoch)
{
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Milliseconds are truncated toward zero, and gmtime_r gives UTC. Example: 0 gives "Thu, 01
    // Jan 1970 00:00:00 GMT".
    const std::time_t seconds = static_cast<std::time_t>(millisSinceEpoch / 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char out[40];
    std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return out;
}

}  // namespace b2emu
