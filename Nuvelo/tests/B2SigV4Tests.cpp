#include <gtest/gtest.h>

#include "Nuvelo/core/B2Crypto.h"
#include "Nuvelo/core/B2Error.h"
#include "Nuvelo/core/S3RequestSigner.h"

using namespace nuvelo;

namespace {

const auto may24 = std::chrono::system_clock::time_point(std::chrono::seconds(1369353600)); // 2013-05-24T00:00:00Z
const std::string exampleSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
const std::string emptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string awsSignature(const std::string& canonicalRequest)
{
    const std::string toSign =
        S3RequestSigner::stringToSign("20130524T000000Z", "20130524/us-east-1/s3/aws4_request", canonicalRequest);
    return S3RequestSigner::signature(S3RequestSigner::signingKey(exampleSecret, "20130524", "us-east-1", "s3"), toSign);
}

} // namespace

// AWS's published example of deriving a signing key.
TEST(B2SigV4, SigningKeyMatchesThePublishedExample)
{
    EXPECT_EQ(hexString(S3RequestSigner::signingKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215", "us-east-1", "iam")),
              "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

// AWS's published S3 example "GET Object" (canonical request, string to sign and signature).
TEST(B2SigV4, StringToSignAndSignatureMatchThePublishedGetObjectExample)
{
    const std::string canonical = "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
                                  "x-amz-content-sha256:" + emptyHash + "\nx-amz-date:20130524T000000Z\n\n"
                                  "host;range;x-amz-content-sha256;x-amz-date\n" + emptyHash;
    EXPECT_EQ(S3RequestSigner::stringToSign("20130524T000000Z", "20130524/us-east-1/s3/aws4_request", canonical),
              "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
              "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
    EXPECT_EQ(awsSignature(canonical), "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

// AWS's published examples "GET Bucket Lifecycle" and "Get Bucket (List Objects)": requests on the endpoint
// itself, whose canonical requests our signer builds exactly (the region does not enter the canonical request).
TEST(B2SigV4, CanonicalRequestsMatchThePublishedBucketExamples)
{
    const S3RequestSigner signer("https://examplebucket.s3.amazonaws.com", {"AKIAIOSFODNN7EXAMPLE", exampleSecret});
    const auto lifecycle = signer.signDetailed("GET", "", "", {{"lifecycle", ""}}, "", std::nullopt, {}, may24);
    EXPECT_EQ(lifecycle.canonicalRequest, "GET\n/\nlifecycle=\nhost:examplebucket.s3.amazonaws.com\n"
                                          "x-amz-content-sha256:" + emptyHash + "\nx-amz-date:20130524T000000Z\n\n"
                                          "host;x-amz-content-sha256;x-amz-date\n" + emptyHash);
    EXPECT_EQ(awsSignature(lifecycle.canonicalRequest), "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543");

    const auto list = signer.signDetailed("GET", "", "", {{"prefix", "J"}, {"max-keys", "2"}}, "", std::nullopt, {}, may24);
    EXPECT_EQ(list.request.url, "https://examplebucket.s3.amazonaws.com/?max-keys=2&prefix=J");
    EXPECT_EQ(awsSignature(list.canonicalRequest), "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");
}

TEST(B2SigV4, DeleteObjectsRequestIsSignedAsSent)
{
    const S3RequestSigner signer("https://s3.us-west-004.backblazeb2.com", {"0041keyid", "K004secret"});
    EXPECT_EQ(signer.region(), "us-west-004");
    const std::string body = "<Delete><Quiet>false</Quiet></Delete>";
    const auto s = signer.signDetailed("POST", "my-bucket", "", {{"delete", ""}}, body, std::string("application/xml"), {}, may24);

    EXPECT_EQ(s.request.method, "POST");
    EXPECT_EQ(s.request.url, "https://s3.us-west-004.backblazeb2.com/my-bucket/?delete=");
    EXPECT_EQ(s.request.body, body);
    EXPECT_EQ(s.request.timeoutSeconds, 60.0);
    const std::string md5Text = base64Encoded(md5(body));
    const std::string payload = hexString(sha256(body));
    EXPECT_EQ(s.request.header("content-md5"), md5Text);
    EXPECT_EQ(s.request.header("content-type"), std::string("application/xml"));
    EXPECT_EQ(s.request.header("x-amz-content-sha256"), payload);
    EXPECT_EQ(s.request.header("x-amz-date"), std::string("20130524T000000Z"));
    EXPECT_EQ(s.request.header("host"), std::nullopt); // left to the transport, which sends the URL's host
    EXPECT_EQ(s.canonicalRequest, "POST\n/my-bucket/\ndelete=\ncontent-md5:" + md5Text +
                                      "\ncontent-type:application/xml\nhost:s3.us-west-004.backblazeb2.com\n"
                                      "x-amz-content-sha256:" + payload + "\nx-amz-date:20130524T000000Z\n\n"
                                      "content-md5;content-type;host;x-amz-content-sha256;x-amz-date\n" + payload);
    EXPECT_EQ(s.stringToSign, S3RequestSigner::stringToSign("20130524T000000Z", "20130524/us-west-004/s3/aws4_request",
                                                            s.canonicalRequest));
    EXPECT_EQ(s.request.header("Authorization"),
              "AWS4-HMAC-SHA256 Credential=0041keyid/20130524/us-west-004/s3/aws4_request, "
              "SignedHeaders=content-md5;content-type;host;x-amz-content-sha256;x-amz-date, Signature=" + s.signature);
    EXPECT_EQ(s.request.header("Authorization")->find("K004secret"), std::string::npos);

    // Same inputs, same request.
    const auto again = signer.signDetailed("POST", "my-bucket", "", {{"delete", ""}}, body, std::string("application/xml"), {}, may24);
    EXPECT_EQ(again.request.headers, s.request.headers);
    EXPECT_EQ(again.request.url, s.request.url);
}

TEST(B2SigV4, HostHeaderCarriesANonDefaultPort)
{
    const S3RequestSigner local("http://s3.us-east-005.localhost:8123", {"k", "s"});
    EXPECT_EQ(local.region(), "us-east-005");
    const auto s = local.signDetailed("POST", "b", "", {{"delete", ""}}, "x", std::nullopt, {}, may24);
    EXPECT_EQ(s.request.url, "http://s3.us-east-005.localhost:8123/b/?delete=");
    EXPECT_NE(s.canonicalRequest.find("\nhost:s3.us-east-005.localhost:8123\n"), std::string::npos);

    const S3RequestSigner explicitDefault("https://s3.eu-central-003.backblazeb2.com:443", {"k", "s"});
    const auto d = explicitDefault.signDetailed("GET", "", "", {}, "", std::nullopt, {}, may24);
    EXPECT_NE(d.canonicalRequest.find("\nhost:s3.eu-central-003.backblazeb2.com\n"), std::string::npos);
}

TEST(B2SigV4, RegionFallsBackForShortHosts)
{
    EXPECT_EQ(S3RequestSigner("https://localhost", {"k", "s"}).region(), "us-east-1");
    EXPECT_EQ(S3RequestSigner("https://.s3.", {"k", "s"}).region(), "us-east-1");
    EXPECT_EQ(S3RequestSigner("not a url", {"k", "s"}).region(), "us-east-1");
}

TEST(B2SigV4, PathAndQueryEncoding)
{
    const S3RequestSigner signer("https://s3.r.example.com", {"k", "s"});
    const auto key = signer.signDetailed("GET", "bkt", "a b/c\xC3\xA9", {}, "", std::nullopt, {}, may24);
    EXPECT_EQ(key.request.url, "https://s3.r.example.com/bkt/a%20b/c%C3%A9");
    EXPECT_TRUE(key.canonicalRequest.starts_with("GET\n/bkt/a%20b/c%C3%A9\n\n"));

    const auto noBucket = signer.signDetailed("GET", "", "ignored/key", {}, "", std::nullopt, {}, may24);
    EXPECT_EQ(noBucket.request.url, "https://s3.r.example.com/");

    const auto query = signer.signDetailed("GET", "bkt", "", {{"z", "2"}, {"a b/c", "x y/z"}, {"z", "1"}}, "", std::nullopt,
                                           {}, may24);
    EXPECT_EQ(query.request.url, "https://s3.r.example.com/bkt/?a%20b%2Fc=x%20y%2Fz&z=1&z=2");
    EXPECT_NE(query.canonicalRequest.find("\na%20b%2Fc=x%20y%2Fz&z=1&z=2\n"), std::string::npos);
}

TEST(B2SigV4, EmptyBodyAndExtraHeaders)
{
    const S3RequestSigner signer("https://s3.r.example.com", {"k", "s"});
    const auto s = signer.signDetailed("GET", "bkt", "", {}, "", std::nullopt,
                                       {{"X-Amz-Bypass-Governance-Retention", "true"}}, may24);
    EXPECT_TRUE(s.request.body.empty());
    EXPECT_EQ(s.request.header("content-md5"), std::nullopt);
    EXPECT_EQ(s.request.header("x-amz-content-sha256"), emptyHash);
    EXPECT_EQ(s.request.headers.front().first.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
    EXPECT_NE(s.canonicalRequest.find("x-amz-bypass-governance-retention:true\n"), std::string::npos);
    EXPECT_NE(s.request.header("Authorization")->find("SignedHeaders=host;x-amz-bypass-governance-retention;x-amz-content-sha256;x-amz-date"),
              std::string::npos);
}

TEST(B2SigV4, RefusesWhatCannotStandInAURL)
{
    EXPECT_THROW(S3RequestSigner("not a url", {"k", "s"}).sign("GET", "b", "", {}, "", std::nullopt, {}, may24), B2Error);
    EXPECT_THROW(S3RequestSigner("https://s3.r.example.com", {"k", "s"}).sign("GET", "b/../x", "", {}, "", std::nullopt, {}, may24),
                 B2Error);
}

TEST(B2SigV4, LongStamp)
{
    EXPECT_EQ(S3RequestSigner::longStamp(may24 + std::chrono::hours(13) + std::chrono::minutes(5) + std::chrono::seconds(9)),
              "20130524T130509Z");
}
