#include <gtest/gtest.h>

#include <unordered_set>
#include <nlohmann/json.hpp>

#include "Nuvelo/core/B2Authorization.h"
#include "Nuvelo/core/B2Credentials.h"
#include "Nuvelo/testsupport/FakeTransport.h"

using namespace nuvelo;
using nlohmann::json;
using nuvelo::testsupport::fakeAuthorizationJSON;

TEST(B2Authorization, DecodesTheAnswer)
{
    testsupport::FakeAuthorizationOptions options;
    options.buckets = {{"b1", std::string("photos")}};
    options.capabilities = std::vector<std::string>{"listFiles", "readFiles", "listFiles"};
    options.namePrefix = "docs/";
    json answer = fakeAuthorizationJSON(options);
    answer["applicationKeyExpirationTimestamp"] = 1700000000000;
    answer["apiInfo"]["groupsApi"] = {{"x", 1}};

    const B2Authorization a = B2Authorization::fromJSON(answer);
    EXPECT_EQ(a.accountID, "acct0001");
    EXPECT_EQ(a.authorizationToken, "token-1");
    EXPECT_EQ(a.applicationKeyExpirationTimestamp, 1700000000000);
    EXPECT_EQ(a.storage.apiURL, "https://api000.example.test");
    EXPECT_EQ(a.storage.s3URL, std::string("https://s3.us-west-004.example.test"));
    EXPECT_EQ(a.storage.recommendedPartSize, 100000000);
    EXPECT_EQ(a.storage.absoluteMinimumPartSize, 5000000);
    EXPECT_EQ(a.storage.allowed.capabilities.size(), 2u);
    EXPECT_TRUE(a.storage.allows(B2Capability::listFiles));
    EXPECT_FALSE(a.storage.allows(B2Capability::writeFiles));
    EXPECT_TRUE(a.storage.isBucketRestricted());
    EXPECT_EQ(a.storage.restrictedBucketID(), std::string("b1"));
    EXPECT_EQ(a.storage.restrictedBucketName(), std::string("photos"));
    EXPECT_EQ(a.storage.namePrefix(), std::string("docs/"));
}

TEST(B2Authorization, OptionalMembers)
{
    json answer = fakeAuthorizationJSON();
    answer["apiInfo"]["storageApi"].erase("s3ApiUrl");
    EXPECT_EQ(B2Authorization::fromJSON(answer).storage.s3URL, std::nullopt);
    answer["apiInfo"]["storageApi"]["s3ApiUrl"] = nullptr;
    EXPECT_EQ(B2Authorization::fromJSON(answer).storage.s3URL, std::nullopt);

    for (const json& buckets : {json(), json::array()}) {
        answer["apiInfo"]["storageApi"]["allowed"]["buckets"] = buckets;
        const auto storage = B2Authorization::fromJSON(answer).storage;
        EXPECT_FALSE(storage.isBucketRestricted());
        EXPECT_EQ(storage.restrictedBucketID(), std::nullopt);
        EXPECT_EQ(storage.restrictedBucketName(), std::nullopt);
    }
    answer["apiInfo"]["storageApi"]["allowed"].erase("buckets");
    EXPECT_FALSE(B2Authorization::fromJSON(answer).storage.isBucketRestricted());

    answer["apiInfo"]["storageApi"]["allowed"]["buckets"] = json::array({{{"id", "b1"}, {"name", nullptr}}});
    auto one = B2Authorization::fromJSON(answer).storage;
    EXPECT_EQ(one.restrictedBucketID(), std::string("b1"));
    EXPECT_EQ(one.restrictedBucketName(), std::nullopt);

    answer["apiInfo"]["storageApi"]["allowed"]["buckets"] =
        json::array({{{"id", "b1"}, {"name", "a"}}, {{"id", "b2"}, {"name", "b"}}});
    auto two = B2Authorization::fromJSON(answer).storage;
    EXPECT_TRUE(two.isBucketRestricted());
    EXPECT_EQ(two.restrictedBucketID(), std::nullopt);
    EXPECT_EQ(two.restrictedBucketName(), std::nullopt);
}

TEST(B2Authorization, RequiredMembersFailTheDecoding)
{
    const std::vector<std::vector<std::string>> paths = {
        {"accountId"}, {"authorizationToken"}, {"apiInfo"}, {"apiInfo", "storageApi"},
        {"apiInfo", "storageApi", "apiUrl"}, {"apiInfo", "storageApi", "downloadUrl"},
        {"apiInfo", "storageApi", "recommendedPartSize"}, {"apiInfo", "storageApi", "absoluteMinimumPartSize"},
        {"apiInfo", "storageApi", "allowed"}, {"apiInfo", "storageApi", "allowed", "capabilities"}};
    for (const auto& path : paths) {
        for (bool asNull : {false, true}) {
            json answer = fakeAuthorizationJSON();
            json* parent = &answer;
            for (std::size_t i = 0; i + 1 < path.size(); ++i)
                parent = &(*parent)[path[i]];
            if (asNull)
                (*parent)[path.back()] = nullptr;
            else
                parent->erase(path.back());
            EXPECT_ANY_THROW(B2Authorization::fromJSON(answer)) << path.back() << (asNull ? " null" : " missing");
        }
    }
    json wrongCase = fakeAuthorizationJSON();
    wrongCase["AccountId"] = wrongCase["accountId"];
    wrongCase.erase("accountId");
    EXPECT_ANY_THROW(B2Authorization::fromJSON(wrongCase));

    for (const json& wrong : {json(true), json("100"), json(1.5)}) {
        json answer = fakeAuthorizationJSON();
        answer["apiInfo"]["storageApi"]["recommendedPartSize"] = wrong;
        EXPECT_ANY_THROW(B2Authorization::fromJSON(answer)) << wrong.dump();
    }

    json notURL = fakeAuthorizationJSON();
    notURL["apiInfo"]["storageApi"]["apiUrl"] = "not a url";
    EXPECT_ANY_THROW(B2Authorization::fromJSON(notURL));
}

TEST(B2Capability, KnownSetsAndUnknownNames)
{
    EXPECT_EQ(B2Capability::all().size(), 38u);
    EXPECT_EQ(B2Capability::allOrdered().front(), B2Capability::listBuckets);
    EXPECT_EQ(B2Capability::allOrdered().back(), B2Capability::deleteKeys);
    EXPECT_EQ(B2Capability::listBuckets.rawValue(), "listBuckets");
    EXPECT_EQ(B2Capability::notForBucketKeys(),
              (std::unordered_set<B2Capability>{B2Capability::listKeys, B2Capability::writeKeys, B2Capability::deleteKeys,
                                                B2Capability::deleteBuckets}));
    EXPECT_TRUE(B2Capability::unknownNames({B2Capability::listFiles, B2Capability::readFiles}).empty());
    EXPECT_EQ(B2Capability::unknownNames({B2Capability("zeta"), B2Capability::listFiles, B2Capability("alpha")}),
              (std::vector<std::string>{"alpha", "zeta"}));

    testsupport::FakeAuthorizationOptions options;
    options.capabilities = std::vector<std::string>{"readFiles", "futureThing"};
    const auto storage = B2Authorization::fromJSON(fakeAuthorizationJSON(options)).storage;
    EXPECT_TRUE(storage.allows(B2Capability("futureThing")));
    EXPECT_FALSE(storage.allows(B2Capability("ReadFiles")));
    EXPECT_EQ(B2Capability::unknownNames(storage.allowed.capabilities), (std::vector<std::string>{"futureThing"}));
}

TEST(B2Credentials, DescriptionRedactsAndBasicValueEncodes)
{
    const B2Credentials credentials{"abc", "K005SECRETVALUE"};
    EXPECT_EQ(credentials.description(), "B2Credentials(keyID: abc, applicationKey: <redacted>)");
    std::ostringstream out;
    out << credentials;
    EXPECT_EQ(out.str(), credentials.description());
    // RFC 7617's example pair.
    EXPECT_EQ((B2Credentials{"Aladdin", "open sesame"}.basicAuthorization()), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_EQ((B2Credentials{"", ""}.basicAuthorization()), "Basic Og==");
    EXPECT_EQ((B2Credentials{"é", "k"}.basicAuthorization()), "Basic w6k6aw==");
    EXPECT_EQ((B2Credentials{"a", "b"}), (B2Credentials{"a", "b"}));
    EXPECT_NE((B2Credentials{"a", "b"}), (B2Credentials{"a", "c"}));
}

TEST(B2Authorization, BucketRestrictionsHashByValue)
{
    using Restriction = B2Authorization::StorageAPI::Allowed::BucketRestriction;
    const Restriction named{"b1", std::string("photos")};
    const Restriction unnamed{"b1", std::nullopt};
    EXPECT_EQ(std::hash<Restriction>{}(named), std::hash<Restriction>{}(Restriction{"b1", std::string("photos")}));
    EXPECT_EQ((std::unordered_set<Restriction>{named, unnamed, named, Restriction{"b2", std::nullopt}}.size()), 3u);
}
