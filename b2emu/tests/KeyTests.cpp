// Application keys: capabilities, bucket and name-prefix restrictions, lifetimes, tokens, several accounts.

#include "EmuFixture.h"

#include <fstream>
#include <sstream>

namespace b2emu::test {
namespace {

// gtest builds a fresh fixture for each test, so every test starts with its own three buckets.
class Keys : public EmuTest {
protected:
    // Members initialize in declaration order, so alpha is made first; the names "alpha-bucket"
    // and the rest reappear in download paths and duplicate-name checks.
    std::string alpha = makeBucket("alpha-bucket");
    std::string beta = makeBucket("beta-bucket");
    std::string gamma = makeBucket("gamma-bucket");

    // Fills in the account and a default keyName, so tests state only the members they are
    // probing; version lets a test reach the v3 form of b2_create_key.
    Reply createKey(json body, const std::string& version = "v4")
    {
        body["accountId"] = master.accountID;
        if (!body.contains("keyName"))
            body["keyName"] = "test-key";
        return call("b2_create_key", body, {}, version);
    }
};

TEST_F(Keys, EachOperationNeedsItsCapability)
{
    put(alpha, "f.txt");
    const std::string fileId = put(alpha, "g.txt");
    // Each operation is paired with the one capability it should need, and its body is valid
    // enough to succeed once that capability is present.
    struct Case {
        std::string op;
        json body;
        std::string capability;
    } cases[] = {
        {"b2_list_buckets", {{"accountId", master.accountID}}, "listBuckets"},
        {"b2_list_file_names", {{"bucketId", alpha}}, "listFiles"},
        {"b2_list_file_versions", {{"bucketId", alpha}}, "listFiles"},
        {"b2_get_file_info", {{"fileId", fileId}}, "readFiles"},
        {"b2_get_upload_url", {{"bucketId", alpha}}, "writeFiles"},
        {"b2_hide_file", {{"bucketId", alpha}, {"fileName", "f.txt"}}, "writeFiles"},
        {"b2_get_download_authorization",
         {{"bucketId", alpha}, {"fileNamePrefix", ""}, {"validDurationInSeconds", 10}},
         "shareFiles"},
        {"b2_list_keys", {{"accountId", master.accountID}}, "listKeys"},
        {"b2_delete_file_version", {{"fileName", "g.txt"}, {"fileId", fileId}}, "deleteFiles"},
    };
    // b2_delete_file_version comes last because it removes g.txt, whose id b2_get_file_info needs.
    // Each permitted call runs only once, so hiding f.txt never meets already_hidden.
    for (const auto& c : cases) {
        // A key with only readBuckets lacks every capability in the table, so each operation must
        // be refused with 401 before it is retried with a matching key.
        const auto without = emu.createKey(master.accountID, {"readBuckets"});
        Reply refused = call(c.op, c.body, tokenFor(without));
        EXPECT_EQ(refused.status, 401) << c.op;
        EXPECT_EQ(refused.code(), "unauthorized") << c.op;
        const auto with = emu.createKey(master.accountID, {c.capability});
        EXPECT_EQ(call(c.op, c.body, tokenFor(with)).status, 200) << c.op;
    }
}

TEST_F(Keys, BucketRestrictedKeysSeeOnlyTheirBuckets)
{
    // The key is restricted to two of the three buckets, so gamma stands for a bucket outside its
    // reach.
    const auto two = emu.createKey(master.accountID, {"listBuckets", "listFiles", "writeFiles"}, {alpha, beta});
    Reply auth = authorize(two.keyID, two.applicationKey);
    ASSERT_EQ(auth.status, 200);
    const json allowed = auth.body["apiInfo"]["storageApi"]["allowed"];
    // The v4 authorize reply lists each allowed bucket as an id and name pair, first alpha as made
    // in the fixture.
    ASSERT_EQ(allowed["buckets"].size(), 2u);
    EXPECT_EQ(allowed["buckets"][0], (json{{"id", alpha}, {"name", "alpha-bucket"}}));
    const std::string t = auth.body["authorizationToken"];

    // With a bucket restriction, listing every bucket is refused; naming one allowed bucket by id
    // or by name passes.
    EXPECT_EQ(call("b2_list_buckets", {{"accountId", master.accountID}}, t).code(), "unauthorized");
    Reply one = call("b2_list_buckets", {{"accountId", master.accountID}, {"bucketId", beta}}, t);
    ASSERT_EQ(one.status, 200);
    EXPECT_EQ(one.body["buckets"][0]["bucketName"], "beta-bucket");
    EXPECT_EQ(call("b2_list_buckets", {{"accountId", master.accountID}, {"bucketName", "alpha-bucket"}}, t).status,
              200);
    // Naming a bucket outside the restriction is refused for listing, for file listing and for
    // getting an upload URL.
    EXPECT_EQ(call("b2_list_buckets", {{"accountId", master.accountID}, {"bucketId", gamma}}, t).status, 401);
    EXPECT_EQ(call("b2_list_file_names", {{"bucketId", gamma}}, t).status, 401);
    EXPECT_EQ(call("b2_list_file_names", {{"bucketId", alpha}}, t).status, 200);
    EXPECT_EQ(upload(gamma, "x", "x", {}, t).status, 401);
    // Only version 4 of b2_authorize_account is served, so an older client never meets a shape it cannot read.
    const Reply v3 = authorize(two.keyID, two.applicationKey, "v3");
    // A request for the v3 path fails as an unknown operation rather than as an auth error.
    EXPECT_EQ(v3.status, 404);
    EXPECT_EQ(v3.code(), "not_found");
}

TEST_F(Keys, NamePrefixLimitsListingsReadsAndWrites)
{
    // The name prefix comes on top of the single-bucket restriction, and the key holds all four
    // file capabilities, so only the prefix can cause a refusal.
    const auto key = emu.createKey(master.accountID, {"listFiles", "readFiles", "writeFiles", "deleteFiles"}, {alpha},
                                   std::string("team/"));
    const std::string t = tokenFor(key);
    const std::string inside = put(alpha, "team/a.txt", "in");
    const std::string outside = put(alpha, "other/b.txt", "out");
    // Every listing must carry a prefix that starts with "team/"; "te" is refused because names
    // such as "test" match it but fall outside the key's reach.
    EXPECT_EQ(call("b2_list_file_names", {{"bucketId", alpha}}, t).status, 401);
    EXPECT_EQ(call("b2_list_file_names", {{"bucketId", alpha}, {"prefix", "te"}}, t).status, 401);
    EXPECT_EQ(call("b2_list_file_names", {{"bucketId", alpha}, {"prefix", "team/"}}, t).status, 200);
    EXPECT_EQ(call("b2_get_file_info", {{"fileId", outside}}, t).status, 401);
    EXPECT_EQ(call("b2_get_file_info", {{"fileId", inside}}, t).status, 200);
    EXPECT_EQ(upload(alpha, "other/c.txt", "x", {}, t).status, 401);
    EXPECT_EQ(upload(alpha, "team/c.txt", "x", {}, t).status, 200);
    // Downloads by name check the same prefix, using the key's token in the Authorization header.
    EXPECT_EQ(download("/file/alpha-bucket/other/b.txt", {"Authorization: " + t}, false).status, 401);
    EXPECT_EQ(download("/file/alpha-bucket/team/a.txt", {"Authorization: " + t}, false).raw.body, "in");
}

TEST_F(Keys, CreateListAndDeleteKeys)
{
    // Fixing the clock makes the expiration exact: 1,700,000,000,000 ms plus 3600 s × 1000 gives
    // 1,700,003,600,000.
    emu.setClock(1'700'000'000'000);
    Reply created = createKey({{"capabilities", {"listFiles", "readFiles"}},
                               {"bucketIds", {alpha}},
                               {"namePrefix", "p/"},
                               {"validDurationInSeconds", 3600}});
    ASSERT_EQ(created.status, 200) << created.raw.body;
    EXPECT_EQ(created.body["bucketIds"], (json{alpha}));
    EXPECT_EQ(created.body["namePrefix"], "p/");
    EXPECT_EQ(created.body["expirationTimestamp"], 1'700'003'600'000);
    ASSERT_TRUE(created.body["applicationKey"].is_string());
    const std::string id = created.body["applicationKeyId"];

    // The v3 form takes a single bucketId and echoes it back in the same shape.
    Reply v3 = createKey({{"capabilities", {"listFiles"}}, {"bucketId", beta}}, "v3");
    ASSERT_EQ(v3.status, 200) << v3.raw.body;
    EXPECT_EQ(v3.body["bucketId"], beta);

    // With maxKeyCount 1 the first page holds only the key made above, and nextApplicationKeyId is
    // the cursor passed as startApplicationKeyId for the next page.
    Reply page = call("b2_list_keys", {{"accountId", master.accountID}, {"maxKeyCount", 1}});
    ASSERT_EQ(page.body["keys"].size(), 1u);
    EXPECT_EQ(page.body["keys"][0]["applicationKeyId"], id);
    EXPECT_FALSE(page.body["keys"][0].contains("applicationKey"));  // the secret comes only once
    ASSERT_TRUE(page.body["nextApplicationKeyId"].is_string());
    page = call("b2_list_keys", {{"accountId", master.accountID}, {"startApplicationKeyId", page.body["nextApplicationKeyId"]}});
    EXPECT_EQ(page.body["keys"].size(), 1u);

    // The token is taken before deletion, to show that deleting a key voids tokens already issued
    // and not just later logins.
    const std::string keyToken = authorize(id, created.body["applicationKey"]).body["authorizationToken"];
    ASSERT_EQ(call("b2_delete_key", {{"applicationKeyId", id}}).status, 200);
    // A deleted key's token counts as unknown, not as expired.
    EXPECT_EQ(call("b2_list_file_names", {{"bucketId", alpha}, {"prefix", "p/"}}, keyToken).code(), "bad_auth_token");
    EXPECT_EQ(authorize(id, created.body["applicationKey"]).code(), "unauthorized");

    // Each body breaks one rule: no capabilities, an unknown capability, a name with a space,
    // listKeys on a bucket-restricted key, or a lifetime of 86,400,000 s, which is 1000 days.
    struct Bad {
        json body;
    } bad[] = {{{{"capabilities", json::array()}}},
               {{{"capabilities", {"noSuchCapability"}}}},
               {{{"capabilities", {"listFiles"}}, {"keyName", "bad name"}}},
               {{{"capabilities", {"listKeys"}}, {"bucketIds", {alpha}}}},
               {{{"capabilities", {"listFiles"}}, {"validDurationInSeconds", 86'400'000}}}};
    for (const auto& b : bad)
        EXPECT_EQ(createKey(b.body).code(), "bad_request") << b.body.dump();
    // Each API version accepts only its own bucket member: v4 rejects the single bucketId and v3
    // rejects the bucketIds array.
    EXPECT_EQ(createKey({{"capabilities", {"listFiles"}}, {"bucketId", alpha}}).code(), "bad_request");
    EXPECT_EQ(createKey({{"capabilities", {"listFiles"}}, {"bucketIds", {alpha}}}, "v3").code(), "bad_request");
}

TEST_F(Keys, TokensExpireWithTheKeyTheClockOrTheTestHook)
{
    // The fifth argument gives the key a 60-second lifetime.
    const auto shortLived = emu.createKey(master.accountID, {"listBuckets"}, {}, {}, 60);
    const std::string t = tokenFor(shortLived);
    const json list = {{"accountId", master.accountID}};
    EXPECT_EQ(call("b2_list_buckets", list, t).status, 200);
    // 61,000 ms passes the 60,000 ms lifetime, so both the token and the key itself stop working.
    emu.advanceClock(61'000);
    EXPECT_EQ(call("b2_list_buckets", list, t).code(), "expired_auth_token");
    EXPECT_EQ(authorize(shortLived.keyID, shortLived.applicationKey).code(), "unauthorized");

    // This expires the fixture's own token, the one call uses when no token is given, while the
    // key stays valid so a new token can be taken.
    emu.expireTokens(master.keyID);
    EXPECT_EQ(call("b2_list_buckets", list).code(), "expired_auth_token");
    const std::string fresh = tokenFor(master);
    EXPECT_EQ(call("b2_list_buckets", list, fresh).status, 200);
    // 24 × 3600 × 1000 = 86,400,000 ms, a full day, which ends even a fresh account token.
    emu.advanceClock(24 * 3600 * 1000);
    EXPECT_EQ(call("b2_list_buckets", list, fresh).code(), "expired_auth_token");
    // An unknown token gives bad_auth_token, which keeps it apart from expired_auth_token.
    EXPECT_EQ(call("b2_list_buckets", list, "made-up-token").code(), "bad_auth_token");
}

TEST_F(Keys, AccountsAreSeparate)
{
    // A second account with its own master key shares nothing with the fixture's account but the
    // bucket namespace.
    const auto other = emu.createAccount();
    const std::string t = tokenFor(other);
    Reply r = call("b2_list_buckets", {{"accountId", other.accountID}}, t);
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(r.body["buckets"].empty());
    // alpha belongs to the other account, so its id is rejected as a bad request here, while
    // naming the other account outright gives 401.
    EXPECT_EQ(call("b2_list_file_names", {{"bucketId", alpha}}, t).status, 400);
    EXPECT_EQ(call("b2_list_buckets", {{"accountId", master.accountID}}, t).status, 401);
    // Bucket names are global.
    Reply dup = call("b2_create_bucket", {{"accountId", other.accountID}, {"bucketName", "ALPHA-bucket"},
                                          {"bucketType", "allPrivate"}},
                     t);
    // Names are compared without regard to case: "ALPHA-bucket" collides with "alpha-bucket".
    EXPECT_EQ(dup.code(), "duplicate_bucket_name");
}

TEST_F(Keys, SeedDocumentMakesAccountsKeysBucketsAndFiles)
{
    // The second a.txt is seeded as hidden, and b.bin gives only a size, so it is stored with
    // length 1000 and no stated content.
    emu.loadSeed(R"({"accounts": [{"accountId": "aaaaaaaaaaaa", "applicationKey": "K004seededmastersecret",
        "buckets": [{"bucketName": "seeded-bucket", "files": [
            {"fileName": "a.txt", "content": "hello"}, {"fileName": "a.txt", "content": "hello again", "hidden": true},
            {"fileName": "b.bin", "size": 1000}]}],
        "keys": [{"keyName": "reader", "applicationKeyId": "004aaaaaaaaaaaa0000000099",
                  "applicationKey": "K004seededreader", "capabilities": ["listFiles", "readFiles", "listBuckets"],
                  "bucketNames": ["seeded-bucket"]}]}]})");
    Reply auth = authorize("004aaaaaaaaaaaa0000000099", "K004seededreader");
    ASSERT_EQ(auth.status, 200) << auth.raw.body;
    const std::string bucketId = auth.body["apiInfo"]["storageApi"]["allowed"]["buckets"][0]["id"];
    const std::string t = auth.body["authorizationToken"];
    Reply files = call("b2_list_file_versions", {{"bucketId", bucketId}}, t);
    ASSERT_EQ(files.status, 200);
    // A hidden seeded file yields an upload plus a hide marker, so a.txt has three rows, newest
    // first, with the marker on top.
    EXPECT_EQ(names(files.body["files"]), (std::vector<std::string>{"a.txt", "a.txt", "a.txt", "b.bin"}));
    EXPECT_EQ(files.body["files"][0]["action"], "hide");
    EXPECT_EQ(files.body["files"][3]["contentLength"], 1000);
    // A seeded account's master key is authorized with the account id as its key id.
    EXPECT_EQ(authorize("aaaaaaaaaaaa", "K004seededmastersecret").status, 200);
}

TEST_F(Keys, SeedDocumentSetsHoldsRetentionsLifecycleRulesAndUnfinishedUploads)
{
    // The seed sets a lifecycle rule, a legal hold, a compliance retention, and an unfinished
    // large file built from partSizes.
    emu.loadSeed(R"({"accounts": [{"accountId": "bbbbbbbbbbbb", "applicationKey": "K004seededlocksecret",
        "buckets": [{"bucketName": "seeded-lock", "fileLockEnabled": true,
            "lifecycleRules": [{"fileNamePrefix": "", "daysFromHidingToDeleting": 30, "daysFromUploadingToHiding": null}],
            "files": [
                {"fileName": "held.txt", "content": "held", "legalHold": "on"},
                {"fileName": "kept.txt", "content": "kept",
                 "fileRetention": {"mode": "compliance", "retainUntilTimestamp": 4102444800000}},
                {"fileName": "big.mov", "partSizes": [5000000, 1234], "contentType": "video/quicktime"}]}]}]})");
    // Same account-id-as-key-id form as the master login in the test above.
    const std::string t = tokenFor({"bbbbbbbbbbbb", "bbbbbbbbbbbb", "K004seededlocksecret"});
    Reply buckets = call("b2_list_buckets", {{"accountId", "bbbbbbbbbbbb"}}, t);
    ASSERT_EQ(buckets.status, 200) << buckets.raw.body;
    const json bucket = buckets.body["buckets"][0];
    EXPECT_EQ(bucket["lifecycleRules"][0]["daysFromHidingToDeleting"], 30);
    const std::string bucketId = bucket["bucketId"];

    Reply files = call("b2_list_file_names", {{"bucketId", bucketId}}, t);
    ASSERT_EQ(files.status, 200);
    // big.mov is never finished, so only the two plain files appear by name; it turns up below
    // among the unfinished large files.
    EXPECT_EQ(names(files.body["files"]), (std::vector<std::string>{"held.txt", "kept.txt"}));
    EXPECT_EQ(files.body["files"][0]["legalHold"]["value"], "on");
    EXPECT_EQ(files.body["files"][1]["fileRetention"]["value"]["mode"], "compliance");
    EXPECT_EQ(files.body["files"][1]["fileRetention"]["value"]["retainUntilTimestamp"], 4102444800000);

    Reply unfinished = call("b2_list_unfinished_large_files", {{"bucketId", bucketId}}, t);
    ASSERT_EQ(unfinished.status, 200);
    ASSERT_EQ(unfinished.body["files"].size(), 1u);
    EXPECT_EQ(unfinished.body["files"][0]["fileName"], "big.mov");
    EXPECT_EQ(unfinished.body["files"][0]["contentType"], "video/quicktime");
    Reply parts = call("b2_list_parts", {{"fileId", unfinished.body["files"][0]["fileId"]}}, t);
    ASSERT_EQ(parts.status, 200) << parts.raw.body;
    // Each entry in partSizes becomes one part whose contentLength is that number.
    ASSERT_EQ(parts.body["parts"].size(), 2u);
    EXPECT_EQ(parts.body["parts"][0]["contentLength"], 5000000);
    EXPECT_EQ(parts.body["parts"][1]["contentLength"], 1234);

    // A hold needs a bucket with Object Lock.
    EXPECT_THROW(emu.loadSeed(R"({"accounts": [{"buckets": [{"bucketName": "seeded-unlocked",
        "files": [{"fileName": "x", "content": "x", "legalHold": "on"}]}]}]})"), std::exception);
}

TEST_F(Keys, TheTrialSeedLoads)
{
    // B2EMU_DEMO_SEED is a path given at build time; asserting on the stream first makes a missing
    // file fail with that path rather than as a parse error.
    std::ifstream in(B2EMU_DEMO_SEED);
    ASSERT_TRUE(in) << B2EMU_DEMO_SEED;
    std::stringstream text;
    text << in.rdbuf();
    emu.loadSeed(text.str());
    // The bundled seed is expected to hold this account, its master key, and at least three
    // buckets.
    const std::string t = tokenFor({"demo00000001", "demo00000001", "K004demoMasterKeyNotASecret0001"});
    Reply buckets = call("b2_list_buckets", {{"accountId", "demo00000001"}}, t);
    ASSERT_EQ(buckets.status, 200);
    EXPECT_GE(buckets.body["buckets"].size(), 3u);
}

}  // namespace
}  // namespace b2emu::test
