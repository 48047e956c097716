#pragma once

// A key ID and its application key. The application key is a secret: no text the library produces
// ever contains it (description() prints "<redacted>" in its place).

#include <ostream>
#include <string>

namespace nuvelo {

struct B2Credentials {
    std::string keyID;
    std::string applicationKey;

    // "B2Credentials(keyID: <id>, applicationKey: <redacted>)"
    std::string description() const;
    // "Basic " + Base64(keyID ":" applicationKey), for b2_authorize_account only.
    std::string basicAuthorization() const;

    friend bool operator==(const B2Credentials&, const B2Credentials&) = default;
    friend std::ostream& operator<<(std::ostream& out, const B2Credentials& credentials)
    {
        return out << credentials.description();
    }
};

} // namespace nuvelo
