/*
 * Sets up a fresh Emulator for each test, with tiny part sizes, one account from emu.createAccount
 * and that account's token from b2_authorize_account. Helpers send native API requests as plain
 * HTTP through http() and turn each HttpAnswer into a Reply whose body is parsed JSON. call,
 * upload and download use the fixture token unless another is passed. put and emu.* calls skip
 * HTTP entirely. SHA-1 and Base64 come from OpenSSL's EVP functions.
 */
#pragma once

// Test fixture: an emulator with one account, its master token, and plain-HTTP helpers for the native API.

#include "HttpTestClient.h"
#include "b2emu/Emulator.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace b2emu {

// Lets gtest show a ReplicationRun in failure messages as its processed and pending counts.
inline void PrintTo(const Emulator::ReplicationRun& run, std::ostream* os)
{
    *os << "{processed " << run.processed << ", pending " << run.pending << "}";
}

}  // namespace b2emu

namespace b2emu::test {

using json = nlohmann::json;

inline std::string sha1Of(const std::string& bytes)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // For SHA-1, n comes back as 20. Each byte becomes two lowercase hex digits, high nibble
    // first, so byte 0xA3 becomes "a3".
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha1(), nullptr);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        out.push_back(digits[md[i] >> 4]);
        out.push_back(digits[md[i] & 15]);
    }
    return out;
}

inline std::string b64(const std::string& raw)
{
    // Base64 gives 4 characters per 3 input bytes, rounded up, plus one byte for the NUL that
    // EVP_EncodeBlock writes. For 5 bytes that is 4 × 2 + 1 = 9. The resize to the returned length
    // drops the NUL.
    std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
    out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                   reinterpret_cast<const unsigned char*>(raw.data()),
                                                   static_cast<int>(raw.size()))));
    return out;
}

inline std::string basic(const std::string& keyId, const std::string& key)
{
    return "Authorization: Basic " + b64(keyId + ":" + key);
}

struct Reply {
    long status = 0;
    json body;
    HttpAnswer raw;
    // Returns "" when the body is not a JSON object, which includes a body that failed to parse.
    std::string code() const { return body.is_object() ? body.value("code", "") : ""; }
};

inline Reply toReply(HttpAnswer a)
{
    Reply r;
    r.status = a.status;
    // With exceptions off, a non-JSON body such as downloaded file bytes becomes a discarded value
    // instead of throwing. raw keeps the original text.
    r.body = json::parse(a.body, nullptr, false);
    r.raw = std::move(a);
    return r;
}

class EmuTest : public ::testing::Test {
protected:
    // emu is built from options before the body runs. If authorization fails, token ends up empty
    // instead of throwing.
    explicit EmuTest(Options options = smallParts()) : emu(options)
    {
        master = emu.createAccount();
        token = authorize(master.keyID, master.applicationKey).body.value("authorizationToken", "");
    }

    // Parts as small as 5 bytes, with 10 recommended, so multipart paths can run on tiny bodies.
    static Options smallParts()
    {
        Options o;
        o.absoluteMinimumPartSize = 5;
        o.recommendedPartSize = 10;
        return o;
    }

    Reply authorize(const std::string& keyId, const std::string& key, const std::string& version = "v4")
    {
        return toReply(http("GET", emu.baseURL() + "/b2api/" + version + "/b2_authorize_account", {basic(keyId, key)}));
    }

    std::string tokenFor(const Credentials& c) { return authorize(c.keyID, c.applicationKey).body["authorizationToken"]; }

    // An empty withToken means the fixture's master token is used.
    Reply call(const std::string& op, const json& body, const std::string& withToken = {},
               const std::string& version = "v4")
    {
        return toReply(http("POST", emu.baseURL() + "/b2api/" + version + "/" + op,
                            {"Authorization: " + (withToken.empty() ? token : withToken),
                             "Content-Type: application/json"},
                            body.dump()));
    }

    // extra is merged over the defaults, so it can override name or type. A failed create records
    // a non-fatal expectation and returns "".
    std::string makeBucket(const std::string& name, const std::string& type = "allPrivate", json extra = json::object())
    {
        json body = {{"accountId", master.accountID}, {"bucketName", name}, {"bucketType", type}};
        body.update(extra);
        Reply r = call("b2_create_bucket", body);
        EXPECT_EQ(r.status, 200) << r.raw.body;
        return r.body.value("bucketId", "");
    }

    // Uploads through b2_get_upload_url + b2_upload_file; extra headers are appended as given.
    Reply upload(const std::string& bucketId, const std::string& encodedName, const std::string& body,
                 std::vector<std::string> headers = {}, const std::string& withToken = {})
    {
        Reply url = call("b2_get_upload_url", {{"bucketId", bucketId}}, withToken);
        // If the upload URL cannot be fetched, that reply is returned as is.
        if (url.status != 200)
            return url;
        bool hasSha = false, hasType = false;
        for (const auto& h : headers) {
            // rfind(prefix, 0) == 0 is a starts-with test. A caller-supplied SHA-1 or Content-Type
            // header suppresses the default, but only when written with this exact case.
            hasSha = hasSha || h.rfind("X-Bz-Content-Sha1:", 0) == 0;
            hasType = hasType || h.rfind("Content-Type:", 0) == 0;
        }
        headers.push_back("Authorization: " + url.body["authorizationToken"].get<std::string>());
        headers.push_back("X-Bz-File-Name: " + encodedName);
        if (!hasType)
            headers.push_back("Content-Type: text/plain");
        if (!hasSha)
            headers.push_back("X-Bz-Content-Sha1: " + sha1Of(body));
        return toReply(http("POST", url.body["uploadUrl"], headers, body));
    }

    std::string put(const std::string& bucketId, const std::string& name, const std::string& body = "x")
    {
        // Stores the file through the emulator directly, with no HTTP and no token, and returns
        // the file id.
        return emu.putFile(bucketId, name, body, {}, "text/plain");
    }

    Reply download(const std::string& path, std::vector<std::string> headers = {}, bool withToken = true,
                   const std::string& method = "GET")
    {
        // withToken false sends the request with no Authorization header at all.
        if (withToken)
            headers.push_back("Authorization: " + token);
        return toReply(http(method, emu.baseURL() + path, headers));
    }

    static std::vector<std::string> names(const json& files)
    {
        std::vector<std::string> out;
        for (const auto& f : files)
            out.push_back(f["fileName"].get<std::string>());
        return out;
    }

    Emulator emu;
    Credentials master;
    std::string token;
};

}  // namespace b2emu::test
