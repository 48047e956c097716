#pragma once

// The plain-libcurl side of the benchmarks: the smallest code that moves the same bytes through the same B2
// calls, with none of the library's pipeline, decoding or hashing. It serves as the baseline of every scenario
// and as the set-up and clean-up tool (which must never depend on the library being measured).

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

typedef void CURL;

namespace bench {

using json = nlohmann::json;

struct HttpAnswer {
    long status = 0;
    std::string body;
};

// One libcurl easy handle, kept across requests so its connection is reused (one per thread).
class CurlHandle {
public:
    CurlHandle();
    ~CurlHandle();
    CurlHandle(const CurlHandle&) = delete;
    CurlHandle& operator=(const CurlHandle&) = delete;

    // POST of `body` straight from the caller's memory (no copy).
    HttpAnswer post(const std::string& url, const std::vector<std::string>& headers, std::string_view body);
    HttpAnswer get(const std::string& url, const std::vector<std::string>& headers);
    // GET whose body goes to `file`; the answer's body stays empty on success.
    HttpAnswer getToFile(const std::string& url, const std::vector<std::string>& headers, std::FILE* file);

private:
    HttpAnswer perform(const std::string& url, const std::vector<std::string>& headers);
    CURL* m_curl;
};

struct RawAuthorization {
    std::string accountID;
    std::string token;
    std::string apiURL;
    std::string downloadURL;
    std::string s3URL;
    std::int64_t recommendedPartSize = 100'000'000;
};

// A B2 account reached through plain libcurl. Not thread-safe: give each thread its own copy (copies share
// the authorization, not the connection).
class RawB2 {
public:
    RawB2(std::string authURL, std::string keyID, std::string applicationKey);
    RawB2(const RawB2& other);

    const RawAuthorization& authorization() const { return m_auth; }
    CurlHandle& handle() { return *m_handle; }

    // POST apiURL/b2api/v4/<operation>; throws with B2's answer when it is not 2xx.
    json call(const std::string& operation, const json& request);
    // The same, without decoding the answer (for the listing baseline).
    HttpAnswer callRaw(const std::string& operation, std::string_view requestBody);

    std::string bucketID(const std::string& bucketName);
    // Uploads `body` in one request; `sha1Hex` may be "do_not_verify". Returns the file ID.
    std::string uploadFile(const json& uploadTarget, const std::string& fileName, std::string_view body,
                           const std::string& sha1Hex);
    void deleteVersion(const std::string& fileName, const std::string& fileID);

private:
    std::string m_authURL;
    std::string m_keyID;
    std::string m_applicationKey;
    RawAuthorization m_auth;
    std::unique_ptr<CurlHandle> m_handle;
};

std::string hexSHA1(std::string_view data);

// Deletes the given versions with `threads` workers (clean-up after a run).
void deleteVersions(const RawB2& account, const std::vector<std::pair<std::string, std::string>>& versions,
                    int threads);

}  // namespace bench
