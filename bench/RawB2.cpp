/*
 * A minimal B2 client over libcurl easy handles. CurlHandle wraps one easy handle, resets it
 * before each request and collects the body into a string or a file. RawB2 authorizes in its
 * constructor with Basic credentials, keeps the token and URLs, and sends JSON POSTs through its
 * own handle. Copies reuse the authorization but open a new handle, which is how deleteVersions
 * gives each worker thread its own connection.
 */
#include "bench/RawB2.h"

#include <atomic>
#include <stdexcept>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace bench {

namespace {

// Write callback for libcurl. Returning size * count tells libcurl that every byte was taken.
std::size_t appendToString(char* data, std::size_t size, std::size_t count, void* target)
{
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

std::size_t writeToFile(char* data, std::size_t size, std::size_t count, void* file)
{
    // fwrite counts whole items, and multiplying by size gives bytes. A short write returns less
    // than libcurl handed over, and libcurl then aborts the transfer.
    return std::fwrite(data, size, count, static_cast<std::FILE*>(file)) * size;
}

// Owns the header list for the length of one request; libcurl keeps only the pointer, so the list
// must outlive curl_easy_perform.
struct HeaderList {
    curl_slist* list = nullptr;
    explicit HeaderList(const std::vector<std::string>& headers)
    {
        for (const auto& h : headers)
            list = curl_slist_append(list, h.c_str());
        // libcurl would otherwise wait for a 100-continue before every large body.
        list = curl_slist_append(list, "Expect:");
    }
    ~HeaderList() { curl_slist_free_all(list); }
};

std::string base64(std::string_view bytes)
{
    // Four output characters for each three-byte group, rounded up; for example, 5 input bytes
    // give 8 characters, padding included.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace

std::string hexSHA1(std::string_view data)
{
    unsigned char digest[SHA_DIGEST_LENGTH];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha1(), nullptr);
    static const char* digits = "0123456789abcdef";
    std::string hex;
    // Two lowercase digits per byte, high nibble first, so byte 0xa5 becomes "a5". A SHA-1 digest
    // has 20 bytes and gives 40 characters.
    for (unsigned i = 0; i < length; ++i) {
        hex.push_back(digits[digest[i] >> 4]);
        hex.push_back(digits[digest[i] & 15]);
    }
    return hex;
}

CurlHandle::CurlHandle() : m_curl(curl_easy_init())
{
    // Throwing here means every constructed CurlHandle holds a usable handle.
    if (!m_curl)
        throw std::runtime_error("curl_easy_init failed");
}

CurlHandle::~CurlHandle() { curl_easy_cleanup(m_curl); }

// Shared tail of post, get and getToFile, which reset the handle and set the method and write
// target first. Only a transport failure throws; an HTTP error status returns normally, and
// callers check it.
HttpAnswer CurlHandle::perform(const std::string& url, const std::vector<std::string>& headers)
{
    HttpAnswer answer;
    HeaderList list(headers);
    curl_easy_setopt(m_curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, list.list);
    // Stops libcurl from using signals, which matters because handles run on several threads at
    // once.
    curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
    const CURLcode code = curl_easy_perform(m_curl);
    if (code != CURLE_OK)
        throw std::runtime_error(fmt::format("{}: {}", url, curl_easy_strerror(code)));
    curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

HttpAnswer CurlHandle::post(const std::string& url, const std::vector<std::string>& headers, std::string_view body)
{
    std::string received;
    // Clears options left over from the previous request on this reused handle, such as a
    // POSTFIELDS pointer to an old body, while keeping its connection.
    curl_easy_reset(m_curl);
    curl_easy_setopt(m_curl, CURLOPT_POST, 1L);
    // libcurl reads the caller's memory in place, and the call is synchronous, so `body` only has
    // to live until perform returns. The explicit size below lets the body contain zero bytes and
    // need no terminator.
    curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &appendToString);
    curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, &received);
    HttpAnswer answer = perform(url, headers);
    answer.body = std::move(received);
    return answer;
}

HttpAnswer CurlHandle::get(const std::string& url, const std::vector<std::string>& headers)
{
    std::string received;
    curl_easy_reset(m_curl);
    curl_easy_setopt(m_curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &appendToString);
    curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, &received);
    HttpAnswer answer = perform(url, headers);
    answer.body = std::move(received);
    return answer;
}

HttpAnswer CurlHandle::getToFile(const std::string& url, const std::vector<std::string>& headers, std::FILE* file)
{
    curl_easy_reset(m_curl);
    curl_easy_setopt(m_curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &writeToFile);
    curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, file);
    // The body is never kept in memory, so the answer's body stays empty.
    return perform(url, headers);
}

RawB2::RawB2(std::string authURL, std::string keyID, std::string applicationKey)
    : m_authURL(std::move(authURL)),
      m_keyID(std::move(keyID)),
      m_applicationKey(std::move(applicationKey)),
      m_handle(std::make_unique<CurlHandle>())
{
    std::string base = m_authURL;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    const HttpAnswer answer = m_handle->get(base + "/b2api/v4/b2_authorize_account",
                                            {"Authorization: Basic " + base64(m_keyID + ":" + m_applicationKey)});
    if (answer.status != 200)
        throw std::runtime_error(fmt::format("b2_authorize_account answered {}", answer.status));
    const json j = json::parse(answer.body);
    const json& storage = j.at("apiInfo").at("storageApi");
    m_auth.accountID = j.at("accountId").get<std::string>();
    m_auth.token = j.at("authorizationToken").get<std::string>();
    m_auth.apiURL = storage.at("apiUrl").get<std::string>();
    m_auth.downloadURL = storage.at("downloadUrl").get<std::string>();
    // Both fields are optional in the answer: the S3 URL falls back to empty and the part size to
    // 100,000,000.
    m_auth.s3URL = storage.value("s3ApiUrl", "");
    m_auth.recommendedPartSize = storage.value("recommendedPartSize", std::int64_t{100'000'000});
}

// Makes no network call; it copies the token and URLs and opens only a new handle.
RawB2::RawB2(const RawB2& other)
    : m_authURL(other.m_authURL),
      m_keyID(other.m_keyID),
      m_applicationKey(other.m_applicationKey),
      m_auth(other.m_auth),
      m_handle(std::make_unique<CurlHandle>())
{
}

HttpAnswer RawB2::callRaw(const std::string& operation, std::string_view requestBody)
{
    return m_handle->post(m_auth.apiURL + "/b2api/v4/" + operation,
                          {"Authorization: " + m_auth.token, "Content-Type: application/json"}, requestBody);
}

json RawB2::call(const std::string& operation, const json& request)
{
    // Any status outside 200–299 throws with B2's body. A body that is not JSON makes json::parse
    // throw.
    const HttpAnswer answer = callRaw(operation, request.dump());
    if (answer.status < 200 || answer.status > 299)
        throw std::runtime_error(fmt::format("{} answered {}: {}", operation, answer.status, answer.body));
    return json::parse(answer.body);
}

std::string RawB2::bucketID(const std::string& bucketName)
{
    const json answer = call("b2_list_buckets", {{"accountId", m_auth.accountID}, {"bucketName", bucketName}});
    // The name is checked again on each returned bucket before its ID is taken.
    for (const auto& bucket : answer.at("buckets"))
        if (bucket.at("bucketName") == bucketName)
            return bucket.at("bucketId").get<std::string>();
    throw std::runtime_error("no bucket named " + bucketName);
}

std::string RawB2::uploadFile(const json& uploadTarget, const std::string& fileName, std::string_view body,
                              const std::string& sha1Hex)
{
    // The upload goes to the target's own URL with the target's token, not the account token, and
    // only status 200 counts as success.
    const HttpAnswer answer =
        m_handle->post(uploadTarget.at("uploadUrl").get<std::string>(),
                       {"Authorization: " + uploadTarget.at("authorizationToken").get<std::string>(),
                        "X-Bz-File-Name: " + fileName, "Content-Type: application/octet-stream",
                        "X-Bz-Content-Sha1: " + sha1Hex},
                       body);
    if (answer.status != 200)
        throw std::runtime_error(fmt::format("b2_upload_file answered {}: {}", answer.status, answer.body));
    return json::parse(answer.body).at("fileId").get<std::string>();
}

void RawB2::deleteVersion(const std::string& fileName, const std::string& fileID)
{
    call("b2_delete_file_version", {{"fileName", fileName}, {"fileId", fileID}});
}

void deleteVersions(const RawB2& account, const std::vector<std::pair<std::string, std::string>>& versions,
                    int threads)
{
    // Workers claim indices through the atomic counter, so each version is attempted exactly once.
    // With threads at zero or below, nothing is deleted and nothing is printed.
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    std::atomic<int> failures{0};
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            // Each worker builds its own copy, and with it a separate connection.
            RawB2 own(account);
            // For example, with 3 versions and 2 threads, indices 0 to 2 are each handed out once,
            // and the fetches of 3 and 4 end both loops.
            for (std::size_t i = next++; i < versions.size(); i = next++) {
                try {
                    own.deleteVersion(versions[i].first, versions[i].second);
                } catch (const std::exception&) {
                    // A failed delete is only counted, so one bad version does not stop the rest
                    // of the clean-up.
                    ++failures;
                }
            }
        });
    }
    for (auto& w : workers)
        w.join();
    if (failures > 0)
        fmt::print(stderr, "clean-up: {} versions could not be deleted\n", failures.load());
}

}  // namespace bench
