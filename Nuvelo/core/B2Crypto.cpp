/*
 * Wraps OpenSSL for one-shot digests, HMAC-SHA256, hex and Base64 text, random UUIDs, and a SHA-1
 * hasher fed in pieces. One-shot functions return raw digest bytes in a std::string and throw
 * std::runtime_error when OpenSSL reports a failure. B2SHA1Hasher hides its OpenSSL context behind
 * a private State, so callers call update() any number of times and then finish() once.
 */
#include "Nuvelo/core/B2Crypto.h"

#include <array>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace nuvelo {

namespace {

std::string digest(const EVP_MD* type, std::string_view data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), out, &length, type, nullptr) != 1)
        throw std::runtime_error("digest failed");
    // length is the digest's real size (20 bytes for SHA-1, 32 for SHA-256, 16 for MD5), not the
    // buffer's EVP_MAX_MD_SIZE.
    return std::string(reinterpret_cast<const char*>(out), length);
}

} // namespace

std::string sha1(std::string_view data) { return digest(EVP_sha1(), data); }
std::string sha256(std::string_view data) { return digest(EVP_sha256(), data); }
std::string md5(std::string_view data) { return digest(EVP_md5(), data); }

std::string hmacSHA256(std::string_view key, std::string_view data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // HMAC returns null on failure; on success it writes the 32-byte SHA-256 tag and sets length.
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
              data.size(), out, &length))
        throw std::runtime_error("HMAC failed");
    return std::string(reinterpret_cast<const char*>(out), length);
}

std::string hexString(std::string_view bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        // High nibble first, then low: the byte 0xA5 becomes "a5".
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0x0F]);
    }
    return out;
}

std::string base64Encoded(std::string_view bytes)
{
    // Base64 needs 4 characters for every 3 input bytes, rounded up: 5 bytes give 4*((5+2)/3) = 8
    // characters, the last one padded with "=".
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<int>(bytes.size()));
    // written is the number of characters produced, so the string ends exactly where the encoding
    // ends.
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::string randomUUIDString()
{
    std::array<unsigned char, 16> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
        throw std::runtime_error("no random bytes available");
    // Setting the top nibble of byte 6 to 4 marks the version, and setting the top two bits of
    // byte 8 to binary 10 marks the variant.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits, 36 characters in
        // all.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out.push_back('-');
        out.push_back(digits[b[i] >> 4]);
        out.push_back(digits[b[i] & 0x0F]);
    }
    return out;
}

// finished blocks any update or finish after the digest has been taken from the context.
struct B2SHA1Hasher::State {
    EVP_MD_CTX* context = nullptr;
    bool finished = false;
};

B2SHA1Hasher::B2SHA1Hasher() : m_state(std::make_unique<State>())
{
    m_state->context = EVP_MD_CTX_new();
    // A null context or a failed init throws, so a hasher that was constructed holds a SHA-1
    // context ready for update().
    if (!m_state->context || EVP_DigestInit_ex(m_state->context, EVP_sha1(), nullptr) != 1)
        throw std::runtime_error("SHA-1 unavailable");
}

B2SHA1Hasher::~B2SHA1Hasher()
{
    EVP_MD_CTX_free(m_state->context);
}

void B2SHA1Hasher::update(std::string_view data)
{
    if (m_state->finished)
        throw std::logic_error("SHA-1 hasher already finished");
    if (EVP_DigestUpdate(m_state->context, data.data(), data.size()) != 1)
        throw std::runtime_error("SHA-1 update failed");
}

std::string B2SHA1Hasher::finish()
{
    if (m_state->finished)
        throw std::logic_error("SHA-1 hasher already finished");
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(m_state->context, out, &length) != 1)
        throw std::runtime_error("SHA-1 final failed");
    // Set only after the final step succeeds; from then on update() and finish() throw
    // std::logic_error.
    m_state->finished = true;
    return std::string(reinterpret_cast<const char*>(out), length);
}

} // namespace nuvelo
