#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "Nuvelo/account/B2Bucket.h"

using nlohmann::json;
using namespace nuvelo;

namespace {

json minimalBucket()
{
    return {{"accountId", "acc1"}, {"bucketId", "bkt1"}, {"bucketName", "photos"}, {"bucketType", "allPrivate"}};
}

json withMember(const std::string& key, const json& value)
{
    json bucket = minimalBucket();
    bucket[key] = value;
    return bucket;
}

B2Bucket decode(const json& value)
{
    return value.get<B2Bucket>();
}

} // namespace

TEST(B2BucketDecoding, MinimalBucketHasEmptySettings)
{
    const B2Bucket bucket = decode(minimalBucket());
    EXPECT_EQ(bucket.accountID, "acc1");
    EXPECT_EQ(bucket.bucketID, "bkt1");
    EXPECT_EQ(bucket.id(), "bkt1");
    EXPECT_EQ(bucket.bucketName, "photos");
    EXPECT_EQ(bucket.bucketType, B2BucketType::allPrivate);
    EXPECT_TRUE(bucket.bucketInfo.empty());
    EXPECT_TRUE(bucket.lifecycleRules.empty());
    EXPECT_EQ(bucket.revision, 0);
    EXPECT_TRUE(bucket.corsRules.empty());
    EXPECT_FALSE(bucket.fileLock.has_value());
    EXPECT_FALSE(bucket.defaultEncryption.has_value());
    EXPECT_FALSE(bucket.replication.has_value());
    EXPECT_TRUE(bucket.options.empty());
    EXPECT_FALSE(bucket.objectLockSummary().has_value());
}

TEST(B2BucketDecoding, FullBucketDecodesEverySetting)
{
    const json full = json::parse(R"({
        "accountId": "acc1", "bucketId": "bkt1", "bucketName": "photos", "bucketType": "allPublic",
        "bucketInfo": {"owner": "ana", "team": "ops"},
        "lifecycleRules": [{"fileNamePrefix": "logs/", "daysFromHidingToDeleting": 7, "daysFromUploadingToHiding": null}],
        "revision": 42,
        "corsRules": [{"corsRuleName": "downloadFromAnyOrigin", "allowedOrigins": ["*"],
                       "allowedOperations": ["b2_download_file_by_name", "s3_copy"], "maxAgeSeconds": 3600}],
        "fileLockConfiguration": {"isClientAuthorizedToRead": true,
            "value": {"isFileLockEnabled": true, "defaultRetention": {"mode": "compliance",
                      "period": {"duration": 2, "unit": "years"}}}},
        "defaultServerSideEncryption": {"isClientAuthorizedToRead": true,
            "value": {"mode": "SSE-B2", "algorithm": "AES256"}},
        "replicationConfiguration": {"isClientAuthorizedToRead": false},
        "options": ["s3"],
        "somethingNew": {"ignored": true}
    })");
    const B2Bucket bucket = decode(full);
    EXPECT_TRUE(bucket.bucketType.isPublic());
    EXPECT_EQ(bucket.bucketInfo, (std::map<std::string, std::string>{{"owner", "ana"}, {"team", "ops"}}));
    ASSERT_EQ(bucket.lifecycleRules.size(), 1u);
    EXPECT_EQ(bucket.lifecycleRules[0], (B2LifecycleRule{"logs/", std::nullopt, 7, std::nullopt}));
    EXPECT_EQ(bucket.revision, 42);
    ASSERT_EQ(bucket.corsRules.size(), 1u);
    EXPECT_EQ(bucket.corsRules[0].allowedOperations[1].text(), "s3_copy");
    ASSERT_TRUE(bucket.fileLock && bucket.fileLock->isKnown());
    EXPECT_EQ(bucket.fileLock->value()->defaultRetention->mode, B2DefaultRetention::Mode::compliance);
    ASSERT_TRUE(bucket.defaultEncryption && bucket.defaultEncryption->isKnown());
    EXPECT_EQ(*bucket.defaultEncryption->value(), (B2ServerSideEncryption{"SSE-B2", "AES256"}));
    ASSERT_TRUE(bucket.replication.has_value());
    EXPECT_EQ(bucket.replication->kind(), B2BucketReplication::Kind::unknown);
    EXPECT_TRUE(bucket.isS3Enabled());
    EXPECT_EQ(bucket.objectLockSummary(), "Object Lock is on. New files are locked in compliance mode for 2 years.");
}

// Required members: their absence or a malformed value fails the whole bucket.
TEST(B2BucketDecoding, StrictMembersFailTheBucket)
{
    struct Case {
        const char* name;
        std::function<json()> make;
    };
    const Case cases[] = {
        {"no bucketName", [] { json b = minimalBucket(); b.erase("bucketName"); return b; }},
        {"null accountId", [] { return withMember("accountId", nullptr); }},
        {"bucketId a number", [] { return withMember("bucketId", 7); }},
        {"no bucketType", [] { json b = minimalBucket(); b.erase("bucketType"); return b; }},
        {"lifecycleRules a text", [] { return withMember("lifecycleRules", "soon"); }},
        {"lifecycle rule without prefix", [] { return withMember("lifecycleRules", json::array({{{"daysFromHidingToDeleting", 1}}})); }},
        {"bucketInfo value a number", [] { return withMember("bucketInfo", {{"size", 3}}); }},
        {"revision a text", [] { return withMember("revision", "3"); }},
        {"not an object", [] { return json::array(); }},
    };
    for (const auto& c : cases)
        EXPECT_THROW(decode(c.make()), nlohmann::json::exception) << c.name;
}

TEST(B2BucketDecoding, OneBadBucketFailsTheList)
{
    json list = json::array({minimalBucket(), minimalBucket()});
    list[1].erase("bucketName");
    EXPECT_THROW(list.get<std::vector<B2Bucket>>(), nlohmann::json::exception);
}

// Settings B2 may shape unexpectedly: dropped, and the bucket still decodes.
TEST(B2BucketDecoding, LenientSettingsFallBackWithoutFailingTheBucket)
{
    struct Case {
        const char* key;
        json value;
    };
    const Case cases[] = {
        {"corsRules", "everything"},
        {"corsRules", json::parse(R"([{"corsRuleName": "good-rule", "allowedOrigins": ["*"],
                                       "allowedOperations": ["s3_get"], "maxAgeSeconds": 1},
                                      {"corsRuleName": "no-max-age", "allowedOrigins": ["*"],
                                       "allowedOperations": ["s3_get"]}])")},
        {"fileLockConfiguration", {{"isClientAuthorizedToRead", "yes"}, {"value", {{"isFileLockEnabled", true}}}}},
        {"fileLockConfiguration", {{"value", {{"isFileLockEnabled", "true"}}}}},
        {"fileLockConfiguration", {{"value", {{"defaultRetention", {{"mode", 3}}}}}}},
        {"defaultServerSideEncryption", {{"value", {{"mode", 256}}}}},
        {"defaultServerSideEncryption", "SSE-B2"},
        {"replicationConfiguration", {{"value", {{"asReplicationSource", {{"replicationRules", json::array()}}}}}}},
        {"replicationConfiguration", {{"value", {{"asReplicationDestination", json::object()}}}}},
        {"options", json::array({"s3", 1})},
        {"options", "s3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
        B2Bucket bucket;
        ASSERT_NO_THROW(bucket = decode(withMember(c.key, c.value)));
        EXPECT_EQ(bucket.bucketName, "photos");
        EXPECT_TRUE(bucket.corsRules.empty());
        EXPECT_FALSE(bucket.fileLock.has_value());
        EXPECT_FALSE(bucket.defaultEncryption.has_value());
        EXPECT_FALSE(bucket.replication.has_value());
        EXPECT_TRUE(bucket.options.empty());
    }
}

TEST(B2BucketDecoding, ReadableSettingsByAuthorizationFlag)
{
    struct Case {
        json value;
        bool present;
        bool known;
    };
    const Case cases[] = {
        {{{"isClientAuthorizedToRead", false}, {"value", {{"isFileLockEnabled", true}}}}, true, false},
        {{{"isClientAuthorizedToRead", false}, {"value", "not even an object"}}, true, false},
        {{{"isClientAuthorizedToRead", true}, {"value", nullptr}}, true, false},
        {{{"isClientAuthorizedToRead", true}}, true, false},
        {{{"value", {{"isFileLockEnabled", true}}}}, true, true},
        {{{"isClientAuthorizedToRead", nullptr}, {"value", {{"isFileLockEnabled", false}}}}, true, true},
        {nullptr, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        const B2Bucket bucket = decode(withMember("fileLockConfiguration", c.value));
        ASSERT_EQ(bucket.fileLock.has_value(), c.present);
        if (c.present) {
            EXPECT_EQ(bucket.fileLock->isKnown(), c.known);
        }
    }
}

TEST(B2Readable, EncodesKnownWithValueAndNotAuthorizedWithoutOne)
{
    const json known = B2Readable<B2ServerSideEncryption>::known({"SSE-B2", std::nullopt});
    EXPECT_EQ(known, json::parse(R"({"isClientAuthorizedToRead": true, "value": {"mode": "SSE-B2"}})"));
    const json withheld = B2Readable<B2ServerSideEncryption>::notAuthorized();
    EXPECT_EQ(withheld, json::parse(R"({"isClientAuthorizedToRead": false})"));

    // A value of the wrong shape fails the wrapper on its own.
    EXPECT_THROW((json::parse(R"({"value": {"mode": 1}})").get<B2Readable<B2ServerSideEncryption>>()),
                 nlohmann::json::exception);
    EXPECT_EQ(B2Readable<int>::notAuthorized(), B2Readable<int>::notAuthorized());
    EXPECT_NE(B2Readable<int>::known(0), B2Readable<int>::notAuthorized());
    EXPECT_NE(std::hash<B2Readable<int>>{}(B2Readable<int>::known(0)),
              std::hash<B2Readable<int>>{}(B2Readable<int>::notAuthorized()));
}

TEST(B2BucketType, OpenSetAndPublicOnlyForExactText)
{
    const B2Bucket future = decode(withMember("bucketType", "allPublicButNewer"));
    EXPECT_EQ(future.bucketType.text(), "allPublicButNewer");
    EXPECT_FALSE(future.bucketType.isPublic());
    EXPECT_FALSE(B2BucketType("AllPublic").isPublic());
    EXPECT_TRUE(B2BucketType("allPublic").isPublic());
    EXPECT_FALSE(B2BucketType::snapshot.isPublic());
}

TEST(B2Bucket, S3OptionIsCaseSensitive)
{
    EXPECT_FALSE(decode(withMember("options", {"S3"})).isS3Enabled());
    EXPECT_TRUE(decode(withMember("options", {"versioning", "s3"})).isS3Enabled());
}

TEST(B2Bucket, ObjectLockSummary)
{
    const auto summaryOf = [](const json& fileLock) {
        return decode(withMember("fileLockConfiguration", fileLock)).objectLockSummary();
    };
    const auto enabledWith = [](const json& retention) {
        return json{{"isClientAuthorizedToRead", true},
                    {"value", {{"isFileLockEnabled", true}, {"defaultRetention", retention}}}};
    };
    EXPECT_EQ(summaryOf({{"isClientAuthorizedToRead", false}}),
              "This key cannot read the Object Lock setting, so Ferrowind cannot say whether this bucket is locked.");
    EXPECT_EQ(summaryOf(enabledWith({{"mode", "governance"}})),
              "Object Lock is on. New files are locked in governance mode for an unstated period.");
    EXPECT_EQ(summaryOf(enabledWith({{"period", {{"duration", 30}, {"unit", "days"}}}})),
              "Object Lock is on, but no default retention is set, so new files are not protected.");
    EXPECT_EQ(summaryOf(enabledWith(nullptr)),
              "Object Lock is on, but no default retention is set, so new files are not protected.");
    EXPECT_EQ(summaryOf(enabledWith({{"mode", "governance"}, {"period", {{"duration", 1}, {"unit", "years"}}}})),
              "Object Lock is on. New files are locked in governance mode for 1 year.");
    EXPECT_EQ(summaryOf({{"value", {{"isFileLockEnabled", false},
                                    {"defaultRetention", {{"mode", "compliance"}, {"period", "5 days"}}}}}}),
              std::nullopt);
}

TEST(B2Bucket, PeriodSummary)
{
    struct Case {
        std::int64_t duration;
        const char* unit;
        const char* text;
    };
    const Case cases[] = {
        {30, "days", "30 days"}, {1, "years", "1 year"}, {0, "days", "0 days"},
        {1, "day", "1 day"},     {2, "week", "2 weeks"}, {1234567, "days", "1234567 days"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(B2DefaultRetention::Period(c.duration, c.unit).summary(), c.text);
}

TEST(B2Bucket, EqualityAndHashing)
{
    const B2Bucket a = decode(withMember("bucketInfo", json::parse(R"({"a": "1", "b": "2"})")));
    const B2Bucket b = decode(json::parse(R"({"bucketInfo": {"b": "2", "a": "1"}, "accountId": "acc1",
        "bucketId": "bkt1", "bucketName": "photos", "bucketType": "allPrivate"})"));
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<B2Bucket>{}(a), std::hash<B2Bucket>{}(b));

    B2Bucket newer = a;
    newer.revision = 1;
    EXPECT_NE(a, newer);
}

TEST(B2LifecycleRule, EncodesOnlyPresentDayCounts)
{
    EXPECT_EQ(json(B2LifecycleRule{"logs/", std::nullopt, std::nullopt, std::nullopt}),
              json::parse(R"({"fileNamePrefix": "logs/"})"));
    EXPECT_EQ(json(B2LifecycleRule{"", 0, std::nullopt, 3}),
              json::parse(R"({"fileNamePrefix": "", "daysFromUploadingToHiding": 0,
                              "daysFromStartingToCancelingUnfinishedLargeFiles": 3})"));
    EXPECT_NE((B2LifecycleRule{"", 0, std::nullopt, std::nullopt}),
              (B2LifecycleRule{"", std::nullopt, std::nullopt, std::nullopt}));
}

TEST(B2Bucket, KnownKeysAreTheTwelveMembers)
{
    EXPECT_EQ(B2Bucket::knownKeys().size(), 12u);
    EXPECT_TRUE(B2Bucket::knownKeys().contains("defaultServerSideEncryption"));
}
