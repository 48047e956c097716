// Whole flows of the account operations against the in-process emulator.

#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "b2emu/Emulator.h"
#include "Nuvelo/account/B2AccountTypes.h"
#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2CurlTransport.h"
#include "Nuvelo/testsupport/FakeSleeper.h"

using namespace nuvelo;
using namespace nuvelo::testsupport;

namespace {

class B2AccountEmulator : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_master = m_emulator.createAccount();
        m_client = clientFor(m_master.keyID, m_master.applicationKey);
    }

    std::shared_ptr<B2Client> clientFor(const std::string& keyID, const std::string& applicationKey)
    {
        return B2Client::create(B2Credentials{keyID, applicationKey}, m_transport, B2RetryPolicy{},
                                std::make_shared<FakeSleeper>(), fixedJitter(0), m_log, m_emulator.baseURL());
    }

    B2Bucket newBucket(const std::string& name)
    {
        return m_client->createBucket(name, B2BucketType::allPrivate, {}, {}, false);
    }

    static int apiStatus(const std::function<void()>& call, std::string* code = nullptr)
    {
        try {
            call();
        } catch (const B2Error& error) {
            if (error.kind() != B2Error::Kind::api)
                return -1;
            if (code)
                *code = error.apiError()->code;
            return error.apiError()->status;
        }
        return 0;
    }

    b2emu::Emulator m_emulator;
    std::shared_ptr<B2Transport> m_transport = std::make_shared<B2CurlTransport>();
    std::shared_ptr<RecordingLogSink> m_log = std::make_shared<RecordingLogSink>();
    b2emu::Credentials m_master;
    std::shared_ptr<B2Client> m_client;
};

} // namespace

TEST_F(B2AccountEmulator, CreateUpdateWithRevisionGuardAndDelete)
{
    const B2Bucket created = m_client->createBucket(
        "account-flow-1", B2BucketType::allPrivate, {{"owner", "ana"}},
        {B2LifecycleRule{"tmp/", std::nullopt, 1, std::nullopt}}, true);
    EXPECT_EQ(created.bucketName, "account-flow-1");
    EXPECT_EQ(created.accountID, m_master.accountID);
    EXPECT_EQ(created.bucketInfo.at("owner"), "ana");
    ASSERT_EQ(created.lifecycleRules.size(), 1u);
    ASSERT_TRUE(created.fileLock && created.fileLock->isKnown());
    EXPECT_TRUE(created.fileLock->value()->isFileLockEnabled);
    EXPECT_EQ(created.objectLockSummary(),
              "Object Lock is on, but no default retention is set, so new files are not protected.");

    B2BucketUpdate change;
    change.bucketType = B2BucketType::allPublic;
    change.corsRules = std::vector<B2CORSRule>{B2CORSRule{
        "downloads", {"*"}, {B2CORSOperation::b2_download_file_by_name}, std::nullopt, std::nullopt, 3600}};
    change.defaultRetention = B2RetentionUpdate(B2DefaultRetention::Mode::governance, 7, B2DefaultRetention::Unit::days);
    change.ifRevisionIs = created.revision;
    const B2Bucket updated = m_client->updateBucket(created.bucketID, change);
    EXPECT_TRUE(updated.bucketType.isPublic());
    EXPECT_EQ(updated.corsRules, *change.corsRules);
    EXPECT_GT(updated.revision, created.revision);
    EXPECT_EQ(updated.objectLockSummary(), "Object Lock is on. New files are locked in governance mode for 7 days.");

    // The revision read before the change no longer matches.
    B2BucketUpdate stale;
    stale.bucketType = B2BucketType::allPrivate;
    stale.ifRevisionIs = created.revision;
    std::string code;
    EXPECT_EQ(apiStatus([&] { m_client->updateBucket(created.bucketID, stale); }, &code), 409);
    EXPECT_EQ(code, "conflict");

    // Clearing a list with an empty one, and the retention with a null mode.
    B2BucketUpdate clear;
    clear.corsRules = std::vector<B2CORSRule>{};
    clear.defaultRetention = B2RetentionUpdate::none;
    clear.ifRevisionIs = updated.revision;
    const B2Bucket cleared = m_client->updateBucket(created.bucketID, clear);
    EXPECT_TRUE(cleared.corsRules.empty());
    EXPECT_TRUE(cleared.bucketType.isPublic());
    EXPECT_EQ(cleared.objectLockSummary(),
              "Object Lock is on, but no default retention is set, so new files are not protected.");

    const B2Bucket deleted = m_client->deleteBucket(created.bucketID);
    EXPECT_EQ(deleted.bucketID, created.bucketID);
    EXPECT_TRUE(m_client->listBuckets().empty());
}

TEST_F(B2AccountEmulator, ReplicationHalvesAreSetAndCleared)
{
    const B2Bucket source = newBucket("account-source");
    const B2Bucket destination = newBucket("account-destination");
    const auto sourceKey = m_client->createKey(
        "replication-reader", {B2Capability::listBuckets, B2Capability::listFiles, B2Capability::readFiles},
        {source.bucketID});
    const auto destinationKey = m_client->createKey(
        "replication-writer", {B2Capability::listBuckets, B2Capability::writeFiles}, {destination.bucketID});

    const B2Bucket accepting = m_client->updateReplication(
        destination.bucketID, std::nullopt,
        B2ReplicationConfiguration::Destination{
            {{sourceKey.key.applicationKeyID, destinationKey.key.applicationKeyID}}});
    ASSERT_TRUE(accepting.replication.has_value());
    EXPECT_TRUE(accepting.replication->isDestination());
    EXPECT_FALSE(accepting.replication->isSource());

    const B2Bucket configured = m_client->updateReplication(
        source.bucketID,
        B2ReplicationConfiguration::Source{
            {B2ReplicationRule{"to-destination", destination.bucketID, "", true, true, 1}},
            sourceKey.key.applicationKeyID},
        std::nullopt);
    ASSERT_TRUE(configured.replication.has_value());
    EXPECT_TRUE(configured.replication->isSource());
    EXPECT_EQ(configured.replication->configuration()->summary("account-destination"),
              "Source: Everything here is copied to account-destination. Rule “to-destination”.");

    const B2Bucket cleared = m_client->clearReplication(source.bucketID);
    ASSERT_TRUE(cleared.replication.has_value());
    EXPECT_FALSE(cleared.replication->isSource());
    EXPECT_FALSE(cleared.replication->isDestination());
}

TEST_F(B2AccountEmulator, KeysLimitedToOneAndToTwoBuckets)
{
    const B2Bucket first = newBucket("account-keys-1");
    const B2Bucket second = newBucket("account-keys-2");
    const std::unordered_set<B2Capability> capabilities{B2Capability::listBuckets, B2Capability::listFiles,
                                                        B2Capability::readFiles};

    const auto one = m_client->createKey("one-bucket", capabilities, {first.bucketID}, std::string("photos/"), 3600);
    EXPECT_EQ(one.key.bucketIDs, std::vector<std::string>{first.bucketID});
    EXPECT_EQ(one.key.namePrefix, "photos/");
    EXPECT_TRUE(one.key.expirationTimestamp.has_value());
    EXPECT_EQ(one.key.capabilities, capabilities);
    EXPECT_FALSE(one.applicationKey.empty());

    const auto two = m_client->createKey("two-buckets", capabilities, {first.bucketID, second.bucketID});
    EXPECT_TRUE(two.key.hasSeveralBuckets());
    EXPECT_EQ(std::set<std::string>(two.key.bucketIDs.begin(), two.key.bucketIDs.end()),
              (std::set<std::string>{first.bucketID, second.bucketID}));

    // The created secrets work, and reach only their buckets.
    const auto oneClient = clientFor(one.key.applicationKeyID, one.applicationKey);
    const auto visible = oneClient->listBuckets();
    ASSERT_EQ(visible.size(), 1u);
    EXPECT_EQ(visible[0].bucketID, first.bucketID);
    const auto twoClient = clientFor(two.key.applicationKeyID, two.applicationKey);
    EXPECT_EQ(twoClient->listBuckets().size(), 2u);

    EXPECT_EQ(m_log->allText().find(one.applicationKey), std::string::npos);
    EXPECT_EQ(m_log->allText().find(two.applicationKey), std::string::npos);
}

TEST_F(B2AccountEmulator, ListKeysAcrossPagesAndDeleteOne)
{
    std::set<std::string> created;
    for (int i = 0; i < 5; ++i)
        created.insert(m_client->createKey("listed-" + std::to_string(i), {B2Capability::listFiles}, {})
                           .key.applicationKeyID);

    std::set<std::string> listed;
    std::optional<std::string> cursor;
    int pages = 0;
    do {
        const B2KeysPage page = m_client->listKeys(2, cursor);
        EXPECT_LE(page.keys.size(), 2u);
        for (const auto& key : page.keys)
            listed.insert(key.applicationKeyID);
        cursor = page.nextApplicationKeyID;
        ASSERT_LT(++pages, 10);
    } while (cursor);
    EXPECT_GE(pages, 3);
    EXPECT_TRUE(std::includes(listed.begin(), listed.end(), created.begin(), created.end()));

    std::set<std::string> streamed;
    for (const auto& key : m_client->allKeys(2).collect())
        streamed.insert(key.applicationKeyID);
    EXPECT_EQ(streamed, listed);

    const std::string victim = *created.begin();
    const B2ApplicationKey deleted = m_client->deleteKey(victim);
    EXPECT_EQ(deleted.applicationKeyID, victim);
    EXPECT_EQ(deleted.keyName.rfind("listed-", 0), 0u);

    const B2KeysPage after = m_client->listKeys(1000);
    EXPECT_EQ(std::count_if(after.keys.begin(), after.keys.end(),
                            [&](const B2ApplicationKey& key) { return key.applicationKeyID == victim; }),
              0);
    EXPECT_EQ(after.keys.size(), listed.size() - 1);
}
