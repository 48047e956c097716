#pragma once

// Hashes and encodings (OpenSSL EVP underneath). Digests are raw bytes in std::string.

#include <memory>
#include <string>
#include <string_view>

namespace nuvelo {

std::string sha1(std::string_view data);
std::string sha256(std::string_view data);
std::string md5(std::string_view data);
std::string hmacSHA256(std::string_view key, std::string_view data);

// Lower-case, two digits per byte.
std::string hexString(std::string_view bytes);
// Standard alphabet with "=" padding, no line breaks.
std::string base64Encoded(std::string_view bytes);

// A random (version 4) UUID in its upper-case text form.
std::string randomUUIDString();

// SHA-1 over data fed in pieces (for files hashed while they stream).
class B2SHA1Hasher {
public:
    B2SHA1Hasher();
    ~B2SHA1Hasher();
    B2SHA1Hasher(const B2SHA1Hasher&) = delete;
    B2SHA1Hasher& operator=(const B2SHA1Hasher&) = delete;

    void update(std::string_view data);
    // The 20-byte digest; the hasher cannot be fed afterwards.
    std::string finish();
    std::string finishHex() { return hexString(finish()); }

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace nuvelo
