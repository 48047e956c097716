// Buckets: names and limits, revisions, lifecycle and CORS rules, Object Lock, encryption, replication.

#include "EmuFixture.h"

namespace b2emu::test {
namespace {

class Buckets : public EmuTest {
protected:
    // Fills accountId and bucketId from the master account and the given id, overriding any such
    // keys the caller put in changes. It then posts b2_update_bucket with the fixture's master
    // token. changes is taken by value, so the caller's JSON is left as it was.
    Reply update(const std::string& bucketId, json changes)
    {
        changes["accountId"] = master.accountID;
        changes["bucketId"] = bucketId;
        return call("b2_update_bucket", changes);
    }
};

// Each case pairs a name with the error code it should get. An empty code means success, because
// Reply::code() returns "" for a body without a code. The rejected names are five characters long,
// 64 characters long, contain an underscore, contain dots, or start with "b2-".
TEST_F(Buckets, NameRulesAndLimits)
{
    struct Case {
        std::string name;
        std::string code;
    } cases[] = {{"short", "bad_request"},      {std::string(64, 'a'), "bad_request"}, {"has_underscore", "bad_request"},
                 {"has.dot.s", "bad_request"},  {"b2-reserved", "bad_request"},         {"Good-Name-1", ""}};
    for (const auto& c : cases) {
        Reply r = call("b2_create_bucket",
                       {{"accountId", master.accountID}, {"bucketName", c.name}, {"bucketType", "allPrivate"}});
        EXPECT_EQ(r.code(), c.code) << c.name;
    }
    // Differs from the accepted "Good-Name-1" only in letter case, yet must be refused as a
    // duplicate.
    EXPECT_EQ(call("b2_create_bucket", {{"accountId", master.accountID}, {"bucketName", "good-name-1"},
                                        {"bucketType", "allPrivate"}})
                  .code(),
              "duplicate_bucket_name");
    // A name that is valid still fails when the bucket type is not one the create call accepts.
    EXPECT_EQ(call("b2_create_bucket", {{"accountId", master.accountID}, {"bucketName", "typed-bucket"},
                                        {"bucketType", "snapshot"}})
                  .code(),
              "bad_request");
    // Creates 99 buckets through the emulator's direct API, with no HTTP involved. Together with
    // "Good-Name-1" the account then holds 100, so the next create over HTTP must answer
    // too_many_buckets.
    for (int i = 1; i < 100; ++i)
        ASSERT_FALSE(emu.createBucket(master.accountID, "many-bucket-" + std::to_string(i)).empty());
    EXPECT_EQ(call("b2_create_bucket", {{"accountId", master.accountID}, {"bucketName", "one-too-many"},
                                        {"bucketType", "allPrivate"}})
                  .code(),
              "too_many_buckets");
}

// Three buckets are made out of name order. The listing must return "Alpha-bucket" first and
// "zeta-bucket" last, and a bucketTypes filter must narrow the result.
TEST_F(Buckets, ListingSortsByNameAndFiltersTypes)
{
    makeBucket("zeta-bucket", "allPublic");
    makeBucket("Alpha-bucket");
    makeBucket("beta-bucket");
    Reply r = call("b2_list_buckets", {{"accountId", master.accountID}});
    EXPECT_EQ(r.body["buckets"].size(), 3u);
    EXPECT_EQ(r.body["buckets"][0]["bucketName"], "Alpha-bucket");
    EXPECT_EQ(r.body["buckets"][2]["bucketName"], "zeta-bucket");
    r = call("b2_list_buckets", {{"accountId", master.accountID}, {"bucketTypes", {"allPublic"}}});
    ASSERT_EQ(r.body["buckets"].size(), 1u);
    // Asking for "all" together with a specific type is refused with 400.
    EXPECT_EQ(call("b2_list_buckets", {{"accountId", master.accountID}, {"bucketTypes", {"all", "allPublic"}}}).status,
              400);
    // A bucketName that matches nothing yields an empty array, not an error.
    EXPECT_EQ(call("b2_list_buckets", {{"accountId", master.accountID}, {"bucketName", "nothing-here"}})
                  .body["buckets"]
                  .size(),
              0u);
}

// A new bucket starts at revision 1, so a guarded update naming 1 succeeds and moves it to 2. A
// second update that still names 1 gets a 409 conflict, and the listing shows its bucketType
// change was not applied.
TEST_F(Buckets, RevisionGuardsUpdates)
{
    const std::string id = makeBucket("revised-bucket");
    Reply r = update(id, {{"bucketInfo", {{"color", "blue"}}}, {"ifRevisionIs", 1}});
    ASSERT_EQ(r.status, 200) << r.raw.body;
    EXPECT_EQ(r.body["revision"], 2);
    EXPECT_EQ(r.body["bucketInfo"], (json{{"color", "blue"}}));
    r = update(id, {{"bucketType", "allPublic"}, {"ifRevisionIs", 1}});
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.code(), "conflict");
    EXPECT_EQ(call("b2_list_buckets", {{"accountId", master.accountID}, {"bucketId", id}}).body["buckets"][0]["bucketType"],
              "allPrivate");
    // An update carrying only the ids changes nothing and is refused as bad_request.
    EXPECT_EQ(update(id, json::object()).code(), "bad_request");
}

TEST_F(Buckets, LifecycleAndCorsRulesAreCheckedAndStored)
{
    const std::string id = makeBucket("rules-bucket");
    const json lifecycle = {{{"fileNamePrefix", "logs/"}, {"daysFromUploadingToHiding", 7}, {"daysFromHidingToDeleting", 1}}};
    Reply r = update(id, {{"lifecycleRules", lifecycle}});
    ASSERT_EQ(r.status, 200) << r.raw.body;
    EXPECT_EQ(r.body["lifecycleRules"][0]["daysFromUploadingToHiding"], 7);
    // One case each: overlapping prefixes "a/" and "a/b/"; a rule with no day counts; a day count
    // of zero.
    const json badLifecycle[] = {
        {{{"fileNamePrefix", "a/"}, {"daysFromHidingToDeleting", 1}}, {{"fileNamePrefix", "a/b/"}, {"daysFromHidingToDeleting", 1}}},
        {{{"fileNamePrefix", ""}}},
        {{{"fileNamePrefix", ""}, {"daysFromHidingToDeleting", 0}}},
    };
    for (const auto& rules : badLifecycle)
        EXPECT_EQ(update(id, {{"lifecycleRules", rules}}).code(), "bad_request") << rules.dump();

    // A valid CORS rule must be stored and echoed back exactly as it was sent.
    const json cors = {{{"corsRuleName", "downloadFromAnyOrigin"},
                        {"allowedOrigins", {"https://example.com"}},
                        {"allowedOperations", {"b2_download_file_by_name"}},
                        {"maxAgeSeconds", 3600}}};
    r = update(id, {{"corsRules", cors}});
    ASSERT_EQ(r.status, 200) << r.raw.body;
    EXPECT_EQ(r.body["corsRules"], cors);
    // Each copy changes one field of the valid rule. The operation is not a download,
    // maxAgeSeconds is 86401 (one second over a day), or the name starts with "b2-".
    json badOp = cors;
    badOp[0]["allowedOperations"] = {"b2_delete_bucket"};
    json badAge = cors;
    badAge[0]["maxAgeSeconds"] = 86401;
    json badName = cors;
    badName[0]["corsRuleName"] = "b2-rule-name";
    for (const auto& rules : {badOp, badAge, badName})
        EXPECT_EQ(update(id, {{"corsRules", rules}}).code(), "bad_request") << rules.dump();
}

TEST_F(Buckets, ObjectLockIsOneWayAndProtectsVersions)
{
    // File lock is enabled at creation. After a default retention is set, turning the lock off is
    // refused with file_lock_conflict.
    const std::string id = makeBucket("locked-bucket", "allPrivate", {{"fileLockEnabled", true}});
    Reply r = update(id, {{"defaultRetention", {{"mode", "governance"}, {"period", {{"duration", 2}, {"unit", "days"}}}}}});
    ASSERT_EQ(r.status, 200) << r.raw.body;
    EXPECT_EQ(r.body["fileLockConfiguration"]["value"]["defaultRetention"]["mode"], "governance");
    EXPECT_EQ(update(id, {{"fileLockEnabled", false}}).code(), "file_lock_conflict");

    // The bucket's default retention applies to new uploads.
    Reply up = upload(id, "kept.txt", "x");
    ASSERT_EQ(up.status, 200);
    const std::string kept = up.body["fileId"];
    EXPECT_EQ(up.body["fileRetention"]["value"]["mode"], "governance");
    const json del = {{"fileName", "kept.txt"}, {"fileId", kept}};
    // Without bypassGovernance, deleting a version under governance retention answers 401 with
    // access_denied. The same request is sent twice to check the status and the code separately.
    EXPECT_EQ(call("b2_delete_file_version", del).status, 401);
    EXPECT_EQ(call("b2_delete_file_version", del).code(), "access_denied");
    json bypass = del;
    bypass["bypassGovernance"] = true;
    // This key has deleteFiles but is given no bypass capability, so setting the bypass flag still
    // yields 401.
    const auto noBypass = emu.createKey(master.accountID, {"deleteFiles"});
    EXPECT_EQ(call("b2_delete_file_version", bypass, tokenFor(noBypass)).status, 401);

    // Legal hold refuses deletes even with the bypass.
    ASSERT_EQ(call("b2_update_file_legal_hold", {{"fileName", "kept.txt"}, {"fileId", kept}, {"legalHold", "on"}}).status,
              200);
    EXPECT_EQ(call("b2_delete_file_version", bypass).code(), "access_denied");
    ASSERT_EQ(call("b2_update_file_legal_hold", {{"fileName", "kept.txt"}, {"fileId", kept}, {"legalHold", "off"}}).status,
              200);
    EXPECT_EQ(call("b2_delete_file_version", bypass).status, 200);

    // Compliance can only be extended (here past the bucket's two-day default); retention ends with time.
    const std::string strict = put(id, "strict.txt");
    // Three days ahead in milliseconds (3 × 86,400,000), one day past the bucket's two-day
    // default.
    const int64_t until = emu.now() + 3 * 86'400'000;
    auto retain = [&](json retention, bool bypassGovernance = false) {
        json body = {{"fileName", "strict.txt"}, {"fileId", strict}, {"fileRetention", retention}};
        if (bypassGovernance)
            body["bypassGovernance"] = true;
        return call("b2_update_file_retention", body);
    };
    ASSERT_EQ(retain({{"mode", "compliance"}, {"retainUntilTimestamp", until}}).status, 200);
    // Shortening compliance retention by one second is refused even with the bypass flag.
    EXPECT_EQ(retain({{"mode", "compliance"}, {"retainUntilTimestamp", until - 1000}}, true).code(), "access_denied");
    // Clearing the mode while compliance retention holds answers 403.
    EXPECT_EQ(retain({{"mode", nullptr}}, true).status, 403);
    // Extending the retention by one second is accepted, so the file is now held until until +
    // 1000.
    EXPECT_EQ(retain({{"mode", "compliance"}, {"retainUntilTimestamp", until + 1000}}).status, 200);
    EXPECT_EQ(call("b2_delete_file_version", {{"fileName", "strict.txt"}, {"fileId", strict}, {"bypassGovernance", true}})
                  .code(),
              "access_denied");
    // Moves the clock 3 days and 10 seconds forward, which is 9 seconds past the extended until +
    // 1000. The retention has then ended and a plain delete succeeds.
    emu.advanceClock(3 * 86'400'000 + 10'000);
    token = tokenFor(master);  // account tokens last a day
    EXPECT_EQ(call("b2_delete_file_version", {{"fileName", "strict.txt"}, {"fileId", strict}}).status, 200);

    // Legal hold needs a bucket created with file lock; on a plain bucket it answers
    // bucket_missing_file_lock.
    const std::string plain = makeBucket("plain-bucket");
    const std::string f = put(plain, "f");
    EXPECT_EQ(call("b2_update_file_legal_hold", {{"fileName", "f"}, {"fileId", f}, {"legalHold", "on"}}).code(),
              "bucket_missing_file_lock");
}

// A key holding only listBuckets sees the encryption, file lock and replication settings replaced
// by isClientAuthorizedToRead false. The master token sees the stored value, and an upload picks
// up the bucket's SSE-B2 default.
TEST_F(Buckets, SettingsAKeyMayNotReadAreWithheld)
{
    const std::string id = makeBucket("secret-bucket", "allPrivate",
                                      {{"defaultServerSideEncryption", {{"mode", "SSE-B2"}, {"algorithm", "AES256"}}}});
    const auto lister = emu.createKey(master.accountID, {"listBuckets"});
    Reply r = call("b2_list_buckets", {{"accountId", master.accountID}}, tokenFor(lister));
    ASSERT_EQ(r.status, 200);
    const json b = r.body["buckets"][0];
    EXPECT_EQ(b["defaultServerSideEncryption"], (json{{"isClientAuthorizedToRead", false}}));
    EXPECT_EQ(b["fileLockConfiguration"]["isClientAuthorizedToRead"], false);
    EXPECT_EQ(b["replicationConfiguration"]["isClientAuthorizedToRead"], false);
    r = call("b2_list_buckets", {{"accountId", master.accountID}});
    EXPECT_EQ(r.body["buckets"][0]["defaultServerSideEncryption"]["value"]["mode"], "SSE-B2");
    EXPECT_EQ(upload(id, "enc.txt", "x").body["serverSideEncryption"]["mode"], "SSE-B2");
}

TEST_F(Buckets, ReplicationNeedsAConfiguredDestination)
{
    const std::string source = makeBucket("source-bucket");
    const std::string dest = makeBucket("destination-bucket");
    // The source key may list and read only the source bucket, and the destination key may write
    // only the destination bucket.
    const auto sourceKey = emu.createKey(master.accountID, {"listFiles", "readFiles"}, {source});
    const auto destKey = emu.createKey(master.accountID, {"writeFiles"}, {dest});
    const json rule = {{"replicationRuleName", "rule-1"},    {"destinationBucketId", dest}, {"fileNamePrefix", ""},
                       {"includeExistingFiles", false}, {"isEnabled", true},           {"priority", 1}};
    const json sourceHalf = {{"sourceApplicationKeyId", sourceKey.keyID}, {"replicationRules", {rule}}};
    // Configuring the source first fails, because no destination yet maps sourceKey to a
    // destination key.
    EXPECT_EQ(update(source, {{"replicationConfiguration", {{"asReplicationSource", sourceHalf},
                                                            {"asReplicationDestination", nullptr}}}})
                  .code(),
              "bad_request");
    // Once the destination maps the source key id to its own key id, the same source update
    // succeeds and is echoed back.
    Reply d = update(dest, {{"replicationConfiguration",
                             {{"asReplicationSource", nullptr},
                              {"asReplicationDestination",
                               {{"sourceToDestinationKeyMapping", {{sourceKey.keyID, destKey.keyID}}}}}}}});
    ASSERT_EQ(d.status, 200) << d.raw.body;
    Reply s = update(source, {{"replicationConfiguration", {{"asReplicationSource", sourceHalf},
                                                            {"asReplicationDestination", nullptr}}}});
    ASSERT_EQ(s.status, 200) << s.raw.body;
    EXPECT_EQ(s.body["replicationConfiguration"]["isClientAuthorizedToRead"], true);
    EXPECT_EQ(s.body["replicationConfiguration"]["value"]["asReplicationSource"], sourceHalf);
    // Turning on file lock in a bucket that is a replication source is refused with
    // source_replication_conflict.
    EXPECT_EQ(update(source, {{"fileLockEnabled", true}}).code(), "source_replication_conflict");

    const std::string fileId = put(source, "r.txt");
    // Sets the status directly, with no replication run. Both b2_get_file_info and the
    // x-bz-replication-status download header must report it.
    emu.setReplicationStatus(fileId, "pending");
    EXPECT_EQ(call("b2_get_file_info", {{"fileId", fileId}}).body["replicationStatus"], "pending");
    EXPECT_EQ(download("/file/source-bucket/r.txt").raw.header("x-bz-replication-status"), "pending");
}

// A bucket holding one version cannot be deleted. Once that version is gone, deletion returns the
// deleted bucket's details, and a second delete no longer finds the id.
TEST_F(Buckets, OnlyEmptyBucketsCanBeDeleted)
{
    const std::string id = makeBucket("doomed-bucket");
    const std::string f = put(id, "f");
    const json del = {{"accountId", master.accountID}, {"bucketId", id}};
    EXPECT_EQ(call("b2_delete_bucket", del).code(), "cannot_delete_non_empty_bucket");
    ASSERT_EQ(call("b2_delete_file_version", {{"fileName", "f"}, {"fileId", f}}).status, 200);
    Reply r = call("b2_delete_bucket", del);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body["bucketName"], "doomed-bucket");
    EXPECT_EQ(call("b2_delete_bucket", del).code(), "bad_bucket_id");
}

}  // namespace
}  // namespace b2emu::test
