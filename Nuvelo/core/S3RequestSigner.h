#pragma once

// AWS Signature Version 4 for the account's S3-compatible endpoint (service "s3").

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Nuvelo/core/B2Credentials.h"
#include "Nuvelo/core/B2Transport.h"

namespace nuvelo {

class S3RequestSigner {
public:
    static constexpr std::string_view algorithm = "AWS4-HMAC-SHA256";
    static constexpr std::string_view defaultRegion = "us-east-1";

    // The region is the endpoint host's second label ("s3.us-west-004.backblazeb2.com" gives
    // "us-west-004"), or "us-east-1" when the host has fewer than two labels.
    S3RequestSigner(std::string endpoint, B2Credentials credentials);

    const std::string& endpoint() const { return m_endpoint; }
    const std::string& region() const { return m_region; }

    // The pieces of one signature, exposed so they can be checked against published vectors.
    struct Signed {
        B2HTTPRequest request;
        std::string canonicalRequest;
        std::string stringToSign;
        std::string signature;
    };

    // Throws B2Error::invalidURL when the endpoint is not an absolute URL or the bucket name cannot
    // stand unencoded in a path. The host header is signed exactly as it is sent: host, plus ":port"
    // when the endpoint names a non-default port.
    Signed signDetailed(std::string_view method, std::string_view bucket, std::string_view key,
                        const std::vector<std::pair<std::string, std::string>>& query, std::string_view body,
                        const std::optional<std::string>& contentType,
                        const std::map<std::string, std::string>& headers,
                        std::chrono::system_clock::time_point date) const;

    B2HTTPRequest sign(std::string_view method, std::string_view bucket, std::string_view key,
                       const std::vector<std::pair<std::string, std::string>>& query, std::string_view body,
                       const std::optional<std::string>& contentType,
                       const std::map<std::string, std::string>& headers,
                       std::chrono::system_clock::time_point date) const
    {
        return signDetailed(method, bucket, key, query, body, contentType, headers, date).request;
    }

    // "yyyyMMdd'T'HHmmss'Z'" in UTC.
    static std::string longStamp(std::chrono::system_clock::time_point date);

    // The steps of the published scheme, for checking against its example vectors.
    static std::string stringToSign(std::string_view longStamp, std::string_view credentialScope,
                                    std::string_view canonicalRequest);
    static std::string signingKey(std::string_view secretKey, std::string_view shortStamp, std::string_view region,
                                  std::string_view service);
    // Lower-case hex HMAC-SHA256 of the string to sign under the signing key.
    static std::string signature(std::string_view signingKey, std::string_view stringToSign);

private:
    std::string m_endpoint;
    B2Credentials m_credentials;
    std::string m_region;
};

} // namespace nuvelo
