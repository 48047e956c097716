// S3 DeleteObjects: Signature Version 4 checks, Content-MD5, limits and per-version results.

#include "EmuFixture.h"

#include <openssl/hmac.h>

#include <ctime>

namespace b2emu::test {
namespace {

// Tests the emulator's S3 DeleteObjects endpoint by building each signed request by hand. bodyFor
// writes the Delete XML, and send hashes that body, adds its Content-MD5, builds the canonical
// request and the string to sign, derives the signing key through chained HMAC-SHA256 steps and
// posts the result. Signing holds per-case overrides; send fills any left at their defaults with
// the fixture's deleting key, the emulator clock and the real body, so each table row changes one
// input. errorCode and count read the XML reply by plain substring search, and the fixture pins
// the emulator clock so signed timestamps match the server's time.
std::string hex(const unsigned char* p, size_t n)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        // High nibble first, so the byte 0xA5 becomes "a5"; two characters per byte, lowercase as
        // Signature Version 4 requires.
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

// One-shot digest returning the raw bytes, not hex; n receives the length, 32 for SHA-256 and 16
// for MD5.
std::string digest(const std::string& bytes, const EVP_MD* md)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &n, md, nullptr);
    return std::string(reinterpret_cast<char*>(out), n);
}

// HMAC-SHA256 over raw byte strings, returning the 32 raw bytes so each result can key the next
// step of the key derivation in send.
std::string hmac(const std::string& key, const std::string& data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out, &n);
    return std::string(reinterpret_cast<char*>(out), n);
}

// Escapes only &, < and >, which is enough for element text since no attributes are written; "a &
// <b>.txt" becomes "a &amp; &lt;b&gt;.txt".
std::string xmlEscape(const std::string& s)
{
    std::string out;
    for (char c : s)
        out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
    return out;
}

// Overrides for one call to send; fields left empty or zero are filled there with the fixture's
// deleting key, the current emulator time, the body's MD5 and the body actually sent.
struct Signing {
    std::string keyId{};
    std::string secret{};
    std::string region = "us-west-004";
    // Milliseconds; zero means emu.now() at the moment send runs.
    int64_t atMillis = 0;
    // When false, the canonical request signs the host without its port, while the explicit Host
    // header that is sent still carries host and port.
    bool hostWithPort = true;
    // An empty string, as opposed to nullopt, drops the Content-MD5 header and removes it from the
    // signed headers.
    std::optional<std::string> contentMd5{};  // default: the body's
    // When non-empty, the payload hash is taken from this text while the real body is still sent,
    // so the two disagree.
    std::string signedBody{};                 // default: the body sent
    std::string bucketName = "s3-bucket";
    bool virtualHosted = false;  // "<bucket>.s3.<region>.<host>/?delete" instead of "s3.<region>.<host>/<bucket>/?delete"
};

// Fixture with one bucket named s3-bucket, matching Signing's default bucketName, and a key
// limited to deleteFiles, writeFiles and listFiles that send signs with unless a case names
// another key.
class S3Delete : public EmuTest {
protected:
    std::string bucket = makeBucket("s3-bucket");
    Credentials deleter = emu.createKey(master.accountID, {"deleteFiles", "writeFiles", "listFiles"});

    // The clock is in milliseconds, as send divides it by 1000 for x-amz-date; fixing it keeps the
    // signed time and the server's skew check in agreement.
    S3Delete() { emu.setClock(1'765'000'000'000); }

    // A nullopt version leaves out VersionId, so the server is asked to hide the name rather than
    // delete one version; keys and versions are escaped so names containing & or < stay
    // well-formed.
    std::string bodyFor(const std::vector<std::pair<std::string, std::optional<std::string>>>& objects,
                        bool quiet = false)
    {
        std::string body = std::string("<Delete><Quiet>") + (quiet ? "true" : "false") + "</Quiet>";
        for (const auto& [key, version] : objects) {
            body += "<Object><Key>" + xmlEscape(key) + "</Key>";
            if (version)
                body += "<VersionId>" + xmlEscape(*version) + "</VersionId>";
            body += "</Object>";
        }
        return body + "</Delete>";
    }

    HttpAnswer send(const std::string& body, Signing s, std::vector<std::string> extra = {}, bool sign = true)
    {
        // A case that sets keyId must also set secret, since only an empty keyId brings in the
        // fixture key and its secret together.
        if (s.keyId.empty()) {
            s.keyId = deleter.keyID;
            s.secret = deleter.applicationKey;
        }
        if (s.atMillis == 0)
            s.atMillis = emu.now();
        // The canonical URI depends on addressing: virtual-hosted requests carry the bucket in the
        // host and sign "/", path-style requests sign "/<bucket>/".
        const std::string path = s.virtualHosted ? "/" : "/" + s.bucketName + "/";
        const std::string url =
            (s.virtualHosted ? "http://" + s.bucketName + "." + emu.s3URL().substr(7) : emu.s3URL()) + path + "?delete=";
        const std::string hostPort = url.substr(7, url.find('/', 7) - 7);
        // rfind(':') cuts off the port; with no colon, rfind gives npos and the whole host is
        // kept.
        const std::string host = s.hostWithPort ? hostPort : hostPort.substr(0, hostPort.rfind(':'));
        const std::time_t seconds = static_cast<std::time_t>(s.atMillis / 1000);
        std::tm tm{};
        gmtime_r(&seconds, &tm);
        char stamp[32];
        // ISO basic UTC form yyyymmddThhmmssZ; its first eight characters are the date used in the
        // credential scope and the first key step.
        std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
        const std::string date = std::string(stamp).substr(0, 8);
        const std::string signedBody = s.signedBody.empty() ? body : s.signedBody;
        // Lowercase hex of the SHA-256, 64 characters, sent as x-amz-content-sha256 and repeated
        // as the last line of the canonical request.
        const std::string payload = hex(reinterpret_cast<const unsigned char*>(digest(signedBody, EVP_sha256()).data()), 32);
        // Base64 of the raw 16-byte MD5 of the body actually sent, not of signedBody, unless the
        // case overrides it.
        const std::string md5 = s.contentMd5.value_or(b64(digest(body, EVP_md5())));
        // Canonical headers are lowercase, sorted by name and each ended by a newline; content-md5
        // sorts first, so it is put in front only when present.
        std::string canonicalHeaders = (md5.empty() ? "" : "content-md5:" + md5 + "\n") +
                                       "content-type:application/xml\nhost:" + host + "\nx-amz-content-sha256:" + payload +
                                       "\nx-amz-date:" + stamp + "\n";
        const std::string signedHeaders =
            std::string(md5.empty() ? "" : "content-md5;") + "content-type;host;x-amz-content-sha256;x-amz-date";
        // Method, URI, query, the header block, an empty line ending that block, the signed header
        // list and the payload hash; any change in order or spacing changes the signature.
        const std::string canonical =
            "POST\n" + path + "\ndelete=\n" + canonicalHeaders + "\n" + signedHeaders + "\n" + payload;
        const std::string scope = date + "/" + s.region + "/s3/aws4_request";
        const std::string toSign = std::string("AWS4-HMAC-SHA256\n") + stamp + "\n" + scope + "\n" +
                                   hex(reinterpret_cast<const unsigned char*>(digest(canonical, EVP_sha256()).data()), 32);
        // Key derivation: "AWS4" plus the secret keys an HMAC of the date, then each result keys
        // the region, "s3" and "aws4_request" in turn, so the wrong-region row changes both scope
        // and key.
        std::string k = hmac("AWS4" + s.secret, date);
        k = hmac(k, s.region);
        k = hmac(k, "s3");
        k = hmac(k, "aws4_request");
        const std::string signature = hex(reinterpret_cast<const unsigned char*>(hmac(k, toSign).data()), 32);
        std::vector<std::string> headers = {"Content-Type: application/xml", "x-amz-content-sha256: " + payload,
                                            std::string("x-amz-date: ") + stamp};
        if (!md5.empty())
            headers.push_back("Content-MD5: " + md5);
        // With sign false no Authorization header is sent at all, which the tests expect to be
        // answered with AccessDenied.
        if (sign)
            headers.push_back("Authorization: AWS4-HMAC-SHA256 Credential=" + s.keyId + "/" + scope +
                              ", SignedHeaders=" + signedHeaders + ", Signature=" + signature);
        // The Host header sent keeps the port even though the signed host dropped it.
        if (!s.hostWithPort)
            headers.push_back("Host: " + hostPort);
        // Extra headers go in after signing and are not in SignedHeaders, so they reach the server
        // unsigned.
        for (auto& e : extra)
            headers.push_back(e);
        return http("POST", url, headers, body);
    }

    // Returns the text of the first <Code> element, or an empty string when none is present; in a
    // reply with several errors that is the first one listed.
    static std::string errorCode(const HttpAnswer& a)
    {
        const auto start = a.body.find("<Code>");
        const auto end = a.body.find("</Code>");
        return start == std::string::npos ? "" : a.body.substr(start + 6, end - start - 6);
    }

    static int count(const std::string& text, const std::string& what)
    {
        int n = 0;
        // Each search restarts one character past the last match, so overlapping matches would be
        // counted too; the tags searched for cannot overlap.
        for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
            ++n;
        return n;
    }
};

// Five entries: two existing versions, a key with no version, a well-formed version id that does
// not exist and a malformed one; only the malformed id is expected to fail, so there are four
// Deleted entries, one of them a delete marker.
TEST_F(S3Delete, DeletesVersionsAndAddsMarkersForKeysWithoutVersion)
{
    const std::string a = put(bucket, "a & <b>.txt");
    const std::string b = put(bucket, "b.txt");
    put(bucket, "c.txt");
    const std::string marker = emu.putFile(bucket, "d.txt", "x");
    HttpAnswer r = send(bodyFor({{"a & <b>.txt", a}, {"b.txt", b}, {"c.txt", std::nullopt}, {"gone.txt", "4_zmissing"},
                                 {"bad.txt", "not-a-version"}}),
                        {});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(count(r.body, "<Deleted>"), 4);
    EXPECT_EQ(count(r.body, "<Error>"), 1);
    EXPECT_EQ(errorCode(r), "NoSuchVersion");
    // The reply escapes the key the same way as the request did.
    EXPECT_NE(r.body.find("<Key>a &amp; &lt;b&gt;.txt</Key>"), std::string::npos);
    EXPECT_NE(r.body.find("<DeleteMarker>true</DeleteMarker>"), std::string::npos);
    Reply versions = call("b2_list_file_versions", {{"bucketId", bucket}});
    // a.txt and b.txt are gone; c.txt now lists its upload plus the new hide entry, listed first
    // as the next check shows, and d.txt is untouched.
    EXPECT_EQ(names(versions.body["files"]), (std::vector<std::string>{"c.txt", "c.txt", "d.txt"}));
    EXPECT_EQ(versions.body["files"][0]["action"], "hide");
    (void)marker;

    // Quiet mode: the deletion of d.txt's version still happens, but successful entries are left
    // out of the reply.
    HttpAnswer quiet = send(bodyFor({{"d.txt", marker}}, true), {});
    ASSERT_EQ(quiet.status, 200);
    EXPECT_EQ(count(quiet.body, "<Deleted>"), 0);
}

TEST_F(S3Delete, ServesPathStyleAndVirtualHostedAddressing)
{
    const std::string other = makeBucket("s3-other-bucket");
    struct Case {
        std::string name;
        Signing signing;
        long status;
        std::string code;
    } cases[] = {
        {"path style", {}, 200, ""},
        {"virtual-hosted", Signing{.virtualHosted = true}, 200, ""},
        {"virtual-hosted, other bucket", Signing{.bucketName = "s3-other-bucket", .virtualHosted = true}, 200, ""},
        {"virtual-hosted, host signed without the port", Signing{.hostWithPort = false, .virtualHosted = true}, 200,
         ""},
        {"virtual-hosted, unknown bucket", Signing{.bucketName = "no-such-bucket", .virtualHosted = true}, 404,
         "NoSuchBucket"},
    };
    // Each row uploads v.txt to both buckets again, hides it by name through the addressed bucket,
    // checks which bucket's name listing lost it, then deletes every version in both buckets so
    // the next row starts empty.
    for (const auto& c : cases) {
        put(bucket, "v.txt");
        put(other, "v.txt");
        // Without a VersionId the name gets a hide marker in the bucket the request addresses, and only there.
        HttpAnswer r = send(bodyFor({{"v.txt", std::nullopt}}), c.signing);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        EXPECT_EQ(errorCode(r), c.code) << c.name;
        // Only rows addressing the second bucket should hide its file; for the unknown-bucket row
        // the status is 404 and both buckets still list one file.
        const bool hitsOther = c.signing.bucketName == "s3-other-bucket";
        EXPECT_EQ(call("b2_list_file_names", {{"bucketId", bucket}}).body["files"].size(),
                  c.status == 200 && !hitsOther ? 0u : 1u)
            << c.name;
        EXPECT_EQ(call("b2_list_file_names", {{"bucketId", other}}).body["files"].size(), hitsOther ? 0u : 1u)
            << c.name;
        for (const std::string& b : {bucket, other}) {
            const Reply versions = call("b2_list_file_versions", {{"bucketId", b}});
            for (const auto& f : versions.body["files"])
                call("b2_delete_file_version", {{"fileName", f["fileName"]}, {"fileId", f["fileId"]}});
        }
    }
}

TEST_F(S3Delete, SignatureChecks)
{
    const std::string body = bodyFor({{"x.txt", std::nullopt}});
    // A key limited to another bucket and without listFiles; it is expected to be refused with
    // AccessDenied on s3-bucket.
    const auto restricted = emu.createKey(master.accountID, {"deleteFiles", "writeFiles"}, {makeBucket("elsewhere-1")});
    // Each row changes one input of an otherwise good request; a successful row only adds a hide
    // marker for x.txt, so the rows do not disturb each other's results.
    struct Case {
        std::string name;
        Signing signing;
        long status;
        std::string code;
        bool sign = true;
    } cases[] = {
        {"as sent", {}, 200, ""},
        {"host without port, as signers for B2 send it", Signing{.hostWithPort = false}, 200, ""},
        {"wrong secret", Signing{.keyId = deleter.keyID, .secret = "wrong"}, 403, "SignatureDoesNotMatch"},
        {"unknown key", Signing{.keyId = "004nosuchkey", .secret = "x"}, 403, "InvalidAccessKeyId"},
        {"master key", Signing{.keyId = master.keyID, .secret = master.applicationKey}, 403, "InvalidAccessKeyId"},
        {"wrong region", Signing{.region = "eu-central-003"}, 400, "AuthorizationHeaderMalformed"},
        {"skewed clock", Signing{.atMillis = emu.now() - 20 * 60 * 1000}, 403, "RequestTimeTooSkewed"},
        {"body changed after signing", Signing{.signedBody = bodyFor({{"y.txt", std::nullopt}})}, 400,
         "XAmzContentSHA256Mismatch"},
        {"wrong Content-MD5", Signing{.contentMd5 = b64(digest("other", EVP_md5()))}, 400, "BadDigest"},
        {"no Content-MD5", Signing{.contentMd5 = std::string()}, 400, "InvalidRequest"},
        {"not signed", {}, 403, "AccessDenied", false},
        {"key for another bucket", Signing{.keyId = restricted.keyID, .secret = restricted.applicationKey}, 403,
         "AccessDenied"},
    };
    for (const auto& c : cases) {
        HttpAnswer r = send(body, c.signing, {}, c.sign);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        EXPECT_EQ(errorCode(r), c.code) << c.name;
    }
    // An extra x-amz-checksum-crc32 header, unsigned on an otherwise valid request, is expected to
    // be refused with InvalidArgument.
    EXPECT_EQ(errorCode(send(body, {}, {"x-amz-checksum-crc32: AAAAAA=="})), "InvalidArgument");
}

TEST_F(S3Delete, AtMostAThousandObjects)
{
    std::vector<std::pair<std::string, std::optional<std::string>>> objects;
    // 1000 entries with version ids that do not exist; each is still reported as Deleted.
    for (int i = 0; i < 1000; ++i)
        objects.emplace_back("k" + std::to_string(i), "4_zmissing" + std::to_string(i));
    HttpAnswer ok = send(bodyFor(objects), {});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(count(ok.body, "<Deleted>"), 1000);
    // The 1001st entry makes the whole request MalformedXML rather than a per-entry error.
    objects.emplace_back("one-more", std::nullopt);
    HttpAnswer tooMany = send(bodyFor(objects), {});
    EXPECT_EQ(tooMany.status, 400);
    EXPECT_EQ(errorCode(tooMany), "MalformedXML");
    // The truncated body is signed with a correct hash and MD5, so only its XML can cause the
    // refusal.
    EXPECT_EQ(errorCode(send("<Delete><Object>", {})), "MalformedXML");
}

TEST_F(S3Delete, ObjectLockRefusesLikeTheNativeCall)
{
    // Object Lock has to be enabled on the bucket before legal holds and retention can be set on
    // its files.
    const std::string locked = makeBucket("s3-locked-bucket", "allPrivate", {{"fileLockEnabled", true}});
    const std::string held = put(locked, "held.txt");
    ASSERT_EQ(call("b2_update_file_legal_hold", {{"fileName", "held.txt"}, {"fileId", held}, {"legalHold", "on"}}).status,
              200);
    const std::string governed = put(locked, "governed.txt");
    // Governance retention until one day ahead: 86,400,000 ms is 24 hours.
    ASSERT_EQ(call("b2_update_file_retention",
                   {{"fileName", "governed.txt"},
                    {"fileId", governed},
                    {"fileRetention", {{"mode", "governance"}, {"retainUntilTimestamp", emu.now() + 86'400'000}}}})
                  .status,
              200);
    const std::string body = bodyFor({{"held.txt", held}, {"governed.txt", governed}});
    HttpAnswer r = send(body, Signing{.bucketName = "s3-locked-bucket"});
    ASSERT_EQ(r.status, 200) << r.body;
    // Locked versions fail per entry while the request as a whole still answers 200.
    EXPECT_EQ(count(r.body, "<Error>"), 2);
    EXPECT_EQ(errorCode(r), "AccessDenied");

    // A key with bypassGovernance but without listFiles; the bypass also needs the
    // x-amz-bypass-governance-retention header, sent below as an extra, unsigned header.
    const auto bypasser = emu.createKey(master.accountID, {"deleteFiles", "writeFiles", "bypassGovernance"});
    r = send(body, Signing{.keyId = bypasser.keyID, .secret = bypasser.applicationKey, .bucketName = "s3-locked-bucket"},
             {"x-amz-bypass-governance-retention: true"});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(count(r.body, "<Error>"), 1);  // the legal hold still holds
    EXPECT_EQ(count(r.body, "<Deleted>"), 1);
    // Each error entry lists Key, then VersionId, then Code, with nothing between them.
    EXPECT_NE(r.body.find("<Key>held.txt</Key><VersionId>" + held + "</VersionId><Code>AccessDenied"), std::string::npos);
    // The governed version was deleted through the bypass, while the legal-hold version remains.
    EXPECT_EQ(call("b2_get_file_info", {{"fileId", governed}}).status, 404);
    EXPECT_EQ(call("b2_get_file_info", {{"fileId", held}}).status, 200);
}

}  // namespace
}  // namespace b2emu::test
