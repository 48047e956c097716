/*
 * Turns a key ID and application key into a redacted description and an HTTP Basic authorization
 * value.
 */
#include "Nuvelo/core/B2Credentials.h"

#include "Nuvelo/core/B2Crypto.h"

namespace nuvelo {

std::string B2Credentials::description() const
{
    return "B2Credentials(keyID: " + keyID + ", applicationKey: <redacted>)";
}

std::string B2Credentials::basicAuthorization() const
{
    return "Basic " + base64Encoded(keyID + ":" + applicationKey);
}

} // namespace nuvelo
