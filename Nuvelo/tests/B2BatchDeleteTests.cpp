#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Nuvelo/testsupport/CatchB2Error.h"
#include "Nuvelo/core/B2BatchDelete.h"
#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2Crypto.h"
#include "Nuvelo/testsupport/FakeSleeper.h"

using namespace nuvelo;
using namespace nuvelo::testsupport;

namespace {

const B2Credentials signing{"0041keyid", "K004secret"};

} // namespace

TEST(B2BatchDelete, BodyListsVersionsInOrderEscaped)
{
    EXPECT_EQ(deleteObjectsBody({{"a.txt", "4_z1"}, {"dir/b & <c> \"q\" 'a'", "4_z2"}, {"x&amp;", "id"}}),
              "<Delete><Quiet>false</Quiet>"
              "<Object><Key>a.txt</Key><VersionId>4_z1</VersionId></Object>"
              "<Object><Key>dir/b &amp; &lt;c&gt; \"q\" 'a'</Key><VersionId>4_z2</VersionId></Object>"
              "<Object><Key>x&amp;amp;</Key><VersionId>id</VersionId></Object>"
              "</Delete>");
}

TEST(B2BatchDelete, ParsesTheAnswer)
{
    const auto result = parseDeleteObjectsAnswer(
        R"(<?xml version="1.0" encoding="UTF-8"?><DeleteResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)"
        "<Deleted><Key>a</Key><VersionId>1</VersionId></Deleted>"
        "<Deleted><DeleteMarker>true</DeleteMarker><Key>b</Key></Deleted>"
        "<Error><Key>c &amp; d</Key><VersionId>3</VersionId><Message>Access Denied</Message></Error>"
        "<Deleted><Key>e</Key></Deleted>"
        "<Error/>"
        "<Error><Key> </Key><Code>AccessDenied</Code></Error>"
        "</DeleteResult>");
    EXPECT_EQ(result.deleted, 3);
    ASSERT_EQ(result.failures.size(), 3u);
    EXPECT_EQ(result.failures[0], (B2BatchDeleteFailure{"c & d", "3", "unknown", "Access Denied"}));
    EXPECT_EQ(result.failures[1], (B2BatchDeleteFailure{"", "", "unknown", ""}));
    EXPECT_EQ(result.failures[2], (B2BatchDeleteFailure{" ", "", "AccessDenied", ""}));

    EXPECT_EQ(parseDeleteObjectsAnswer("<Anything><Deleted/><Deleted><Key>x</Key></Deleted></Anything>").deleted, 2);
    EXPECT_EQ(parseDeleteObjectsAnswer("<DeleteResult/>"), B2BatchDeleteResult{});
}

TEST(B2BatchDelete, UnreadableAnswer)
{
    for (const char* xml : {"<DeleteResult><Deleted></DeleteResult>", "", "not xml at all <"}) {
        const B2Error error = catchB2Error([&] { parseDeleteObjectsAnswer(xml); });
        EXPECT_EQ(error.kind(), B2Error::Kind::invalidResponse);
        EXPECT_TRUE(error.text().starts_with("DeleteObjects: ")) << error.text();
    }
}

TEST(B2BatchDelete, NoVersionsSendsNothing)
{
    TestClient t;
    EXPECT_EQ(t.client->deleteObjects({}, "bucket", signing), B2BatchDeleteResult{});
    EXPECT_EQ(t.transport->count(), 0u);
}

TEST(B2BatchDelete, MoreThanTheLimitIsRefusedBeforeSending)
{
    TestClient t;
    t.authorizes();
    std::vector<B2ObjectVersion> versions(1001, B2ObjectVersion{"f", "id"});
    EXPECT_THROW(t.client->deleteObjects(versions, "bucket", signing), std::invalid_argument);
    EXPECT_EQ(t.transport->count(), 0u);
}

TEST(B2BatchDelete, SignedRequestThroughThePipeline)
{
    TestClient t;
    t.authorizes();
    t.transport->enqueue("POST /my-bucket/", FakeReply::text(503, "<Error><Code>SlowDown</Code></Error>"));
    t.transport->enqueue("POST /my-bucket/", FakeReply::text(200, "<DeleteResult><Deleted/><Deleted/></DeleteResult>"));
    std::vector<B2ObjectVersion> versions;
    for (int i = 0; i < 1000; ++i)
        versions.push_back({"f" + std::to_string(i), "id" + std::to_string(i)});

    const auto result = t.client->deleteObjects(versions, "my-bucket", signing);
    EXPECT_EQ(result.deleted, 2);

    const auto sent = t.transport->requests();
    ASSERT_EQ(sent.size(), 3u); // authorization, the refused try, the accepted one
    for (std::size_t i = 1; i < 3; ++i) {
        const auto& r = sent[i].request;
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.url, "https://s3.us-west-004.example.test/my-bucket/?delete=");
        EXPECT_EQ(r.body, deleteObjectsBody(versions));
        EXPECT_EQ(r.header("content-type"), std::string("application/xml"));
        EXPECT_EQ(r.header("content-md5"), base64Encoded(md5(r.body)));
        EXPECT_TRUE(r.header("Authorization")->starts_with("AWS4-HMAC-SHA256 Credential=0041keyid/"));
        EXPECT_NE(r.header("Authorization")->find("/us-west-004/s3/aws4_request, SignedHeaders="), std::string::npos);
    }
    const auto warnings = t.log->events(B2LogLevel::warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, "DeleteObjects \u2192 503 unknown, retry 1/4 in 1.0s");
}

TEST(B2BatchDelete, EndpointErrorsAndMissingEndpoint)
{
    TestClient t;
    t.authorizes();
    t.transport->enqueue("POST /b/", FakeReply::text(403, "<Error><Code>SignatureDoesNotMatch</Code></Error>"));
    const B2Error refused = catchB2Error([&] { t.client->deleteObjects({{"f", "1"}}, "b", signing); });
    EXPECT_EQ(*refused.apiError(), (B2APIError{403, "unknown", "<Error><Code>SignatureDoesNotMatch</Code></Error>"}));

    // A 401 from the endpoint is not the account token: no renewal.
    t.transport->enqueue("POST /b/", FakeReply::text(401, "<Error/>"));
    EXPECT_THROW(t.client->deleteObjects({{"f", "1"}}, "b", signing), B2Error);
    EXPECT_EQ(t.transport->count("b2_authorize_account"), 1u);

    TestClient noS3;
    FakeAuthorizationOptions options;
    options.s3URL = std::nullopt;
    noS3.authorizes(options);
    const B2Error missing = catchB2Error([&] { noS3.client->deleteObjects({{"f", "1"}}, "b", signing); });
    EXPECT_EQ(missing.description(), "Could not form a valid URL: the authorization carries no s3ApiUrl");
    EXPECT_EQ(noS3.transport->count(), 1u); // the authorization only
    EXPECT_TRUE(noS3.log->events().empty());
}
