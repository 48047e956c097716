/*
 * Builds AWS Signature Version 4 requests for an S3-compatible endpoint. The constructor fixes the
 * region once from the endpoint's host. signDetailed lays out a path-style URL, a sorted canonical
 * query and a sorted list of lower-cased headers. It then chains the canonical request through
 * stringToSign, signingKey and signature, and attaches the Authorization header. The date is taken
 * as an argument rather than read from the clock, so equal inputs give an equal signature, and the
 * static steps can be called on their own.
 */
#include "Nuvelo/core/S3RequestSigner.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "Nuvelo/core/B2Crypto.h"
#include "Nuvelo/core/B2Error.h"
#include "Nuvelo/core/B2URL.h"

namespace nuvelo {

namespace {

std::string deriveRegion(std::string_view endpoint)
{
    const auto parts = parseURL(endpoint);
    const std::string host = parts ? parts->host : std::string();
    std::vector<std::string_view> labels;
    std::string_view rest = host;
    while (!rest.empty()) {
        const auto dot = rest.find('.');
        const auto label = rest.substr(0, dot);
        if (!label.empty())
            labels.push_back(label);
        if (dot == std::string_view::npos)
            break;
        rest.remove_prefix(dot + 1);
    }
    if (labels.size() >= 2)
        return std::string(labels[1]);
    return std::string(S3RequestSigner::defaultRegion);
}

std::string lowered(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

} // namespace

S3RequestSigner::S3RequestSigner(std::string endpoint, B2Credentials credentials)
    : m_endpoint(std::move(endpoint)), m_credentials(std::move(credentials)), m_region(deriveRegion(m_endpoint))
{
}

std::string S3RequestSigner::longStamp(std::chrono::system_clock::time_point date)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(date);
    std::tm utc{};
    // gmtime_r writes into the local std::tm rather than into shared storage; to_time_t drops
    // fractions of a second.
    gmtime_r(&seconds, &utc);
    // tm_year counts from 1900 and tm_mon from zero, hence the adjustments; the result is 16
    // characters, and its first 8 are the short stamp.
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                       utc.tm_min, utc.tm_sec);
}

std::string S3RequestSigner::stringToSign(std::string_view stamp, std::string_view credentialScope,
                                          std::string_view canonicalRequest)
{
    // Four lines with no trailing newline: the algorithm, the long stamp, the scope and the hex
    // SHA-256 of the canonical request.
    return fmt::format("{}\n{}\n{}\n{}", algorithm, stamp, credentialScope, hexString(sha256(canonicalRequest)));
}

std::string S3RequestSigner::signingKey(std::string_view secretKey, std::string_view shortStamp, std::string_view region,
                                        std::string_view service)
{
    // Each HMAC result is used directly as the key of the next, and only signature() hex-encodes
    // the final result.
    const std::string dateKey = hmacSHA256("AWS4" + std::string(secretKey), shortStamp);
    const std::string regionKey = hmacSHA256(dateKey, region);
    const std::string serviceKey = hmacSHA256(regionKey, service);
    return hmacSHA256(serviceKey, "aws4_request");
}

std::string S3RequestSigner::signature(std::string_view key, std::string_view toSign)
{
    return hexString(hmacSHA256(key, toSign));
}

S3RequestSigner::Signed S3RequestSigner::signDetailed(std::string_view method, std::string_view bucket,
                                                      std::string_view key,
                                                      const std::vector<std::pair<std::string, std::string>>& query,
                                                      std::string_view body,
                                                      const std::optional<std::string>& contentType,
                                                      const std::map<std::string, std::string>& headers,
                                                      std::chrono::system_clock::time_point date) const
{
    const auto endpoint = parseURL(m_endpoint);
    if (!endpoint)
        throw B2Error::invalidURL("the S3 endpoint is not an absolute URL");
    // Every byte of the bucket name must be unreserved, because the name goes into the path
    // unencoded: "my.bucket" passes and "my bucket" throws.
    for (char c : bucket)
        if (unreservedCharacters.find(c) == std::string_view::npos)
            throw B2Error::invalidURL("the bucket name cannot stand in a URL path: " + std::string(bucket));

    // Bucket "bk" with key "a b/c.txt" gives "/bk/a%20b/c.txt", an empty key gives "/bk/", and an
    // empty bucket gives "/".
    const std::string path = bucket.empty() ? "/" : "/" + std::string(bucket) + "/" + percentEncoded(key, "/");

    std::vector<std::pair<std::string, std::string>> encodedQuery;
    // Names and values are encoded with no extra allowed characters and then sorted by their
    // encoded form, so the URL and the canonical request carry the same string; an empty value
    // gives "name=".
    for (const auto& [name, value] : query)
        encodedQuery.emplace_back(percentEncoded(name), percentEncoded(value));
    std::sort(encodedQuery.begin(), encodedQuery.end());
    std::string canonicalQuery;
    for (const auto& [name, value] : encodedQuery) {
        if (!canonicalQuery.empty())
            canonicalQuery += "&";
        canonicalQuery += name + "=" + value;
    }

    Signed out;
    B2HTTPRequest& request = out.request;
    request.method = std::string(method);
    request.url = endpoint->origin() + path + (canonicalQuery.empty() ? "" : "?" + canonicalQuery);
    request.timeoutSeconds = 60;
    request.body = std::string(body);

    // The SHA-256 is taken even of an empty body, and the same hash is both sent and signed.
    const std::string payloadHash = hexString(sha256(body));
    const std::string stamp = longStamp(date);
    const std::string shortStamp = stamp.substr(0, 8);

    std::vector<std::pair<std::string, std::string>> list;
    list.emplace_back("host", endpoint->hostHeader());
    list.emplace_back("x-amz-content-sha256", payloadHash);
    list.emplace_back("x-amz-date", stamp);
    // Content-MD5 is the base64 of the raw MD5 digest, and it is added only when there is a body.
    if (!body.empty())
        list.emplace_back("content-md5", base64Encoded(md5(body)));
    if (contentType)
        list.emplace_back("content-type", *contentType);
    // Caller header names are lower-cased so that they sort and sign like the ones built in here;
    // their values are used unchanged.
    for (const auto& [name, value] : headers)
        list.emplace_back(lowered(name), value);
    // The sort compares names only, and stable_sort keeps the insertion order among entries that
    // share a name.
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    std::string signedHeaders;
    std::string canonicalHeaders;
    for (const auto& [name, value] : list) {
        // "host" is signed but not put in request.headers, so the Host header actually sent must
        // equal endpoint->hostHeader() for the signature to hold.
        if (name != "host")
            request.headers.emplace_back(name, value);
        if (!signedHeaders.empty())
            signedHeaders += ";";
        signedHeaders += name;
        // Each line ends in "\n", so canonicalHeaders ends with a newline, and the format's
        // separator after it gives the blank line that the canonical request contains.
        canonicalHeaders += name + ":" + value + "\n";
    }

    // The path is signed exactly as it stands in the URL, already percent-encoded once.
    out.canonicalRequest = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", method, path, canonicalQuery, canonicalHeaders,
                                       signedHeaders, payloadHash);
    // The scope is "<short stamp>/<region>/s3/aws4_request", and it must match the Credential
    // field below.
    const std::string scope = shortStamp + "/" + m_region + "/s3/aws4_request";
    out.stringToSign = stringToSign(stamp, scope, out.canonicalRequest);
    // applicationKey serves as the secret key, and keyID appears as the access key in the
    // Credential field.
    out.signature = signature(signingKey(m_credentials.applicationKey, shortStamp, m_region, "s3"), out.stringToSign);
    // Authorization is appended after signing, so it is never among the signed headers.
    request.headers.emplace_back("Authorization", fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", algorithm,
                                                              m_credentials.keyID, scope, signedHeaders, out.signature));
    return out;
}

} // namespace nuvelo
