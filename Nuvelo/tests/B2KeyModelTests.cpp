/*
 * Checks how application-key JSON decodes into keys, created keys with their secret, and pages of
 * keys. keyJSON gives a valid baseline answer, and keyWith changes or removes a single member of
 * it. A discarded JSON value serves as the removal marker. The tests cover required members and
 * their types, null and absent defaults, capability sets, bucket restrictions in both answer
 * forms, expiry precision, and redaction of the secret in every printed form.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "Nuvelo/account/B2ApplicationKey.h"

using nlohmann::json;
using namespace nuvelo;

namespace {

// The baseline uses null for every optional member, so the tests below see its defaults.
json keyJSON()
{
    return json::parse(R"({"applicationKeyId": "K001", "keyName": "backup-key", "accountId": "acc1",
                           "capabilities": ["listBuckets", "readFiles"], "expirationTimestamp": null,
                           "bucketIds": null, "namePrefix": null, "options": ["s3"]})");
}

// A discarded value erases the member; any other value replaces or adds it.
json keyWith(const std::string& member, const json& value)
{
    json key = keyJSON();
    if (value.is_discarded())
        key.erase(member);
    else
        key[member] = value;
    return key;
}

// A parsed document never holds a discarded value, so it cannot be confused with a real member
// value.
const json erased = json(json::value_t::discarded);

} // namespace

TEST(B2ApplicationKeyDecoding, MembersAndDefaults)
{
    const auto key = keyJSON().get<B2ApplicationKey>();
    EXPECT_EQ(key.id(), "K001");
    EXPECT_EQ(key.keyName, "backup-key");
    EXPECT_EQ(key.accountID, "acc1");
    EXPECT_EQ(key.capabilities,
              (std::unordered_set<B2Capability>{B2Capability::listBuckets, B2Capability::readFiles}));
    EXPECT_EQ(key.expirationDate(), std::nullopt);
    EXPECT_TRUE(key.bucketIDs.empty());
    EXPECT_FALSE(key.isBucketRestricted());
    EXPECT_FALSE(key.hasSeveralBuckets());
    EXPECT_EQ(key.namePrefix, std::nullopt);
}

// Each case must throw because a required member is absent or null, or because a member has the
// wrong type. For example, a capability list holding the number 3 fails, and so does an expiration
// timestamp written as a string.
TEST(B2ApplicationKeyDecoding, StrictMembers)
{
    struct Case {
        const char* member;
        json value;
    };
    const Case cases[] = {
        {"applicationKeyId", erased}, {"keyName", nullptr},          {"accountId", erased},
        {"capabilities", erased},     {"capabilities", nullptr},     {"capabilities", json::array({"listFiles", 3})},
        {"expirationTimestamp", "1500"}, {"bucketIds", json::array({1})}, {"namePrefix", 5},
    };
    for (const auto& c : cases)
        EXPECT_THROW(keyWith(c.member, c.value).get<B2ApplicationKey>(), nlohmann::json::exception)
            << c.member << " = " << c.value.dump();
}

// Capabilities decode into an unordered set. Duplicates collapse, unknown names are kept as their
// own values, and order affects neither equality nor hash.
TEST(B2ApplicationKeyDecoding, CapabilitiesAreAnOpenSet)
{
    EXPECT_TRUE(keyWith("capabilities", json::array()).get<B2ApplicationKey>().capabilities.empty());
    const auto key =
        keyWith("capabilities", json::array({"readFiles", "teleportFiles", "readFiles"})).get<B2ApplicationKey>();
    EXPECT_EQ(key.capabilities, (std::unordered_set<B2Capability>{B2Capability("teleportFiles"),
                                                                    B2Capability::readFiles}));
    const auto reordered =
        keyWith("capabilities", json::array({"teleportFiles", "readFiles"})).get<B2ApplicationKey>();
    EXPECT_EQ(key, reordered);
    EXPECT_EQ(std::hash<B2ApplicationKey>{}(key), std::hash<B2ApplicationKey>{}(reordered));
    EXPECT_NE(key, keyWith("capabilities", json::array({"readFiles"})).get<B2ApplicationKey>());
}

TEST(B2ApplicationKeyDecoding, BucketRestriction)
{
    // Null, an empty list and an absent member all mean the key is not restricted to any bucket.
    for (const json& none : {json(nullptr), json::array(), erased})
        EXPECT_FALSE(keyWith("bucketIds", none).get<B2ApplicationKey>().isBucketRestricted()) << none.dump();
    const auto one = keyWith("bucketIds", {"b1"}).get<B2ApplicationKey>();
    EXPECT_TRUE(one.isBucketRestricted());
    EXPECT_FALSE(one.hasSeveralBuckets());
    const auto two = keyWith("bucketIds", {"b1", "b2"}).get<B2ApplicationKey>();
    EXPECT_TRUE(two.hasSeveralBuckets());
    EXPECT_EQ(two.bucketIDs, (std::vector<std::string>{"b1", "b2"}));
    // Bucket ID order is kept and counts for equality, unlike capability order.
    EXPECT_NE(two, keyWith("bucketIds", {"b2", "b1"}).get<B2ApplicationKey>());
}

// b2_create_key for one bucket goes through v3, whose answer names the bucket as "bucketId".
TEST(B2ApplicationKeyDecoding, SingleBucketFormOfTheV3Answer)
{
    const auto v3 = keyWith("bucketId", "b1").get<B2ApplicationKey>();
    EXPECT_EQ(v3.bucketIDs, std::vector<std::string>{"b1"});
    EXPECT_TRUE(v3.isBucketRestricted());
    json unrestricted = keyJSON();
    unrestricted.erase("bucketIds");
    unrestricted["bucketId"] = nullptr;
    EXPECT_FALSE(unrestricted.get<B2ApplicationKey>().isBucketRestricted());
    // A bucketId that is not a string fails decoding instead of being ignored.
    EXPECT_THROW(keyWith("bucketId", 7).get<B2ApplicationKey>(), nlohmann::json::exception);
    // The list form wins when both are present.
    json both = keyWith("bucketIds", {"b1", "b2"});
    both["bucketId"] = "b1";
    EXPECT_EQ(both.get<B2ApplicationKey>().bucketIDs, (std::vector<std::string>{"b1", "b2"}));
}

TEST(B2ApplicationKeyDecoding, ExpirationDateKeepsFractionsOfASecond)
{
    const auto key = keyWith("expirationTimestamp", 1500).get<B2ApplicationKey>();
    ASSERT_TRUE(key.expirationDate().has_value());
    // The timestamp is in milliseconds, so 1500 is one and a half seconds after the epoch. It also
    // takes part in equality.
    EXPECT_EQ(key.expirationDate()->time_since_epoch(), std::chrono::milliseconds(1500));
    EXPECT_NE(key, keyJSON().get<B2ApplicationKey>());
}

TEST(B2CreatedApplicationKey, DecodesSideBySideAndNeverShowsTheSecret)
{
    json answer = keyJSON();
    answer["applicationKey"] = "K001secretSECRETsecret";
    // The created key reads the key members and the secret from the same object.
    const auto created = answer.get<B2CreatedApplicationKey>();
    EXPECT_EQ(created.applicationKey, "K001secretSECRETsecret");
    EXPECT_EQ(created.key, keyJSON().get<B2ApplicationKey>());
    EXPECT_EQ(created.id(), "K001");

    const std::string text = created.description();
    EXPECT_EQ(text, "B2CreatedApplicationKey(keyName: backup-key, id: K001, applicationKey: <redacted>)");
    std::ostringstream streamed;
    streamed << created;
    EXPECT_EQ(streamed.str(), text);
    // gtest's printer must not reveal the secret either.
    EXPECT_EQ(::testing::PrintToString(created).find("secret"), std::string::npos);

    // A created key requires the applicationKey member.
    EXPECT_THROW(keyJSON().get<B2CreatedApplicationKey>(), nlohmann::json::exception);
}

TEST(B2KeysPageDecoding, LastPageAndEmptyPages)
{
    const auto last = json::parse(R"({"keys": [], "nextApplicationKeyId": null})").get<B2KeysPage>();
    EXPECT_EQ(last.nextApplicationKeyID, std::nullopt);
    // A null next ID and an absent one decode alike, but the keys list itself is required.
    EXPECT_EQ(json::parse(R"({"keys": []})").get<B2KeysPage>(), last);
    const auto more = json::parse(R"({"keys": [], "nextApplicationKeyId": "K9"})").get<B2KeysPage>();
    EXPECT_TRUE(more.keys.empty());
    EXPECT_EQ(more.nextApplicationKeyID, "K9");
    EXPECT_THROW(json::parse(R"({"nextApplicationKeyId": "K9"})").get<B2KeysPage>(), nlohmann::json::exception);

    json page = {{"keys", json::array({keyJSON(), keyWith("keyName", erased)})}};
    // One undecodable key fails the whole page.
    EXPECT_THROW(page.get<B2KeysPage>(), nlohmann::json::exception);
}
