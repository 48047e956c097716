// Server-side replication: what becomes pending, what arrives where, what fails and why, the midnight sweep of
// existing files, and the controls that move it (run, sweep, fail, pace, account limits).

#include "EmuFixture.h"

#include <chrono>
#include <functional>
#include <vector>

namespace b2emu::test {
namespace {

// Exercises replication from a source bucket in the test's account to a destination bucket in a
// second account. The fixture builds each Route in a fixed order: buckets first, then the source
// key and the mapped key, then the destination's key mapping. A test then installs rules with
// setRules, uploads files and drives the queue through runReplication, sweepReplication or the
// /_emu/ controls. It reads results back with statusOf and listVersions. Status goes from none to
// pending, then to completed or failed, and the sweep fires at UTC midnight of the emulator's
// settable clock.
constexpr int64_t kDayMs = 86'400'000;
// The base value rounds down to 1,765,756,800,000 (a whole number of days), and adding 43,200,000
// gives back 1,765,800,000,000, since the base's remainder is exactly half a day.
constexpr int64_t kNoon = 1'765'800'000'000 - 1'765'800'000'000 % kDayMs + kDayMs / 2;  // 12:00 UTC

// Used to build header values of an exact byte length, e.g. 204 copies of a 10-character string
// give 2,040 bytes.
std::string repeat(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// Returns the raw binary digest from OpenSSL's EVP interface (16 bytes for MD5), not hex; callers
// base64 it for the SSE-C key checksum header.
std::string md5(const std::string& bytes)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<char*>(md), n);
}

// Describes how one route differs from the default; the failure cases each change one member
// through with().
struct RouteOptions {
    // Merged over the default create-bucket body, so a member here overrides a default such as
    // bucketType.
    json sourceExtra = json::object();  // b2_create_bucket members of the source
    json destExtra = json::object();    // and of the destination
    // The default source key can list and read the source bucket, which a copy out of it needs.
    std::vector<std::string> sourceCaps = {"listFiles", "readFiles"};
    // The default mapped key can only write, which is all a copy into the destination needs.
    std::vector<std::string> destCaps = {"writeFiles"};
    bool sourceKeyElsewhere = false;  // the source key is restricted to another bucket
    bool destKeyElsewhere = false;    // the mapped key is restricted to another bucket
    // Points at a Credentials that must outlive the route() call; a null pointer selects the
    // fixture's `other` account.
    const Credentials* destAccount = nullptr;  // default: the other account
};

// Starts from default options and applies one change, so a case list entry can state only what it
// changes.
RouteOptions with(const std::function<void(RouteOptions&)>& change)
{
    RouteOptions o;
    change(o);
    return o;
}

// A source bucket in the test's account and a destination bucket in another account, with a source key, a mapped
// destination key and the destination's mapping set; the source has no rules yet.
struct Route {
    // source and destination hold bucket IDs; sourceName and destinationName hold the names used
    // in download paths.
    std::string source;
    std::string sourceName;
    std::string destination;
    std::string destinationName;
    Credentials sourceKey;
    Credentials destKey;
    Credentials destAccount;
    // Authorization token for destAccount, needed for every call on the destination side.
    std::string destToken;
};

class EmuReplication : public EmuTest {
protected:
    // Each test gets a fresh second account, which is the default destination for routes.
    Credentials other = emu.createAccount();

    Reply updateBucket(const std::string& bucketId, const std::string& withToken, json changes)
    {
        // Written last, so a bucketId inside `changes` is replaced by the argument.
        changes["bucketId"] = bucketId;
        return call("b2_update_bucket", changes, withToken);
    }

    std::string makeBucketIn(const Credentials& account, const std::string& withToken, const std::string& name,
                             json extra = json::object())
    {
        json body = {{"accountId", account.accountID}, {"bucketName", name}, {"bucketType", "allPrivate"}};
        body.update(extra);
        Reply r = call("b2_create_bucket", body, withToken);
        EXPECT_EQ(r.status, 200) << r.raw.body;
        // Yields "" when creation fails, after recording the failure.
        return r.body.value("bucketId", "");
    }

    // `tag` makes every bucket name unique, so the failure test can build one route per case in
    // the same account pair.
    Route route(const std::string& tag, const RouteOptions& o = {})
    {
        Route r;
        r.destAccount = o.destAccount ? *o.destAccount : other;
        r.destToken = tokenFor(r.destAccount);
        r.sourceName = "src-" + tag;
        r.destinationName = "dst-" + tag;
        r.source = makeBucket(r.sourceName, "allPrivate", o.sourceExtra);
        r.destination = makeBucketIn(r.destAccount, r.destToken, r.destinationName, o.destExtra);
        // With sourceKeyElsewhere, an extra bucket in the test's account receives the key's bucket
        // restriction, so the key cannot reach the source.
        const std::string sourceKeyBucket = o.sourceKeyElsewhere ? makeBucket("elsewhere-" + tag) : r.source;
        const std::string destKeyBucket = o.destKeyElsewhere
                                              ? makeBucketIn(r.destAccount, r.destToken, "elsewhere-dst-" + tag)
                                              : r.destination;
        // Both keys must exist before mapOn, because the mapping pairs their IDs.
        r.sourceKey = emu.createKey(master.accountID, o.sourceCaps, {sourceKeyBucket});
        r.destKey = emu.createKey(r.destAccount.accountID, o.destCaps, {destKeyBucket});
        // The source key's ID is mapped to the destination key; the source still has no rules
        // until setRules is called.
        mapOn(r, r.destination, r.destKey.keyID);
        return r;
    }

    // Lets `bucket` (of the route's destination account) accept copies from the route's source key.
    void mapOn(const Route& r, const std::string& bucket, const std::string& destKeyId)
    {
        // The body carries only one mapping pair, from the route's source key to `destKeyId`, in
        // the destination role.
        Reply d = updateBucket(bucket, r.destToken,
                               {{"replicationConfiguration",
                                 {{"asReplicationDestination",
                                   {{"sourceToDestinationKeyMapping", {{r.sourceKey.keyID, destKeyId}}}}}}}});
        ASSERT_EQ(d.status, 200) << d.raw.body;
    }

    // A second destination for the route's source key, in the route's destination account.
    std::string addDestination(const Route& r, const std::string& name)
    {
        // The bucket gets its own write-only key, which is mapped from the route's source key, so
        // one source key feeds two destinations.
        const std::string bucket = makeBucketIn(r.destAccount, r.destToken, name);
        const auto key = emu.createKey(r.destAccount.accountID, {"writeFiles"}, {bucket});
        mapOn(r, bucket, key.keyID);
        return bucket;
    }

    // The defaults give a match-all rule (empty prefix) that is enabled, leaves existing files
    // out, and has priority 1.
    static json rule(const std::string& name, const std::string& destination, const std::string& prefix = "",
                     bool includeExisting = false, bool enabled = true, int priority = 1)
    {
        return {{"replicationRuleName", name}, {"destinationBucketId", destination}, {"fileNamePrefix", prefix},
                {"includeExistingFiles", includeExisting}, {"isEnabled", enabled}, {"priority", priority}};
    }

    // A vector, not a json: "{rule(...)}" into a json parameter is the rule itself with clang, an array with GCC.
    Reply setRules(const Route& r, const std::vector<json>& rules)
    {
        // Sent with the test's own token, because the source bucket belongs to the master account;
        // each call sends the whole rule list, and the paused and renamed cases rely on that list
        // replacing the previous one.
        return updateBucket(r.source, token,
                            {{"replicationConfiguration",
                              {{"asReplicationSource",
                                {{"sourceApplicationKeyId", r.sourceKey.keyID}, {"replicationRules", rules}}}}}});
    }

    // The replication status as listed ("" for none).
    std::string statusOf(const std::string& fileId)
    {
        const Reply r = call("b2_get_file_info", {{"fileId", fileId}});
        EXPECT_EQ(r.status, 200) << r.raw.body;
        const json& s = r.body["replicationStatus"];
        // A null or non-string status, as for a file never made pending, maps to "".
        return s.is_string() ? s.get<std::string>() : "";
    }

    json listVersions(const std::string& bucketId, const std::string& withToken)
    {
        return call("b2_list_file_versions", {{"bucketId", bucketId}}, withToken).body["files"];
    }

    json control(const std::string& what, const json& body = json::object())
    {
        // Posts to the emulator's test-control endpoints under /_emu/, outside the B2 API.
        const HttpAnswer a = http("POST", emu.baseURL() + "/_emu/" + what, {"Content-Type: application/json"}, body.dump());
        EXPECT_EQ(a.status, 200) << what << ": " << a.body;
        // Parsing with exceptions off yields a discarded value on a malformed body instead of
        // throwing.
        return json::parse(a.body, nullptr, false);
    }

    // Starts a large file and uploads `part` as its only part, number 1, with the part's SHA-1;
    // the returned fileId is still unfinished.
    std::string startLarge(const std::string& bucket, const std::string& name, const std::string& part)
    {
        const Reply start = call("b2_start_large_file", {{"bucketId", bucket}, {"fileName", name},
                                                         {"contentType", "application/octet-stream"}});
        EXPECT_EQ(start.status, 200) << start.raw.body;
        const std::string id = start.body.value("fileId", "");
        const Reply url = call("b2_get_upload_part_url", {{"fileId", id}});
        const Reply p = toReply(http("POST", url.body["uploadUrl"],
                                     {"Authorization: " + url.body["authorizationToken"].get<std::string>(),
                                      "X-Bz-Part-Number: 1", "X-Bz-Content-Sha1: " + sha1Of(part)},
                                     part));
        EXPECT_EQ(p.status, 200) << p.raw.body;
        return id;
    }

    Reply finishLarge(const std::string& id, const std::string& part)
    {
        // The SHA-1 array has one entry, matching the single part that startLarge uploaded.
        return call("b2_finish_large_file", {{"fileId", id}, {"partSha1Array", {sha1Of(part)}}});
    }
};

TEST_F(EmuReplication, NewVersionsGoPendingThenArriveAsReplicasInTheOtherAccount)
{
    const Route r = route("fresh");
    // The rule is set before `seed` is stored, so the seed file is itself pending and counts in
    // the runs below.
    ASSERT_EQ(setRules(r, {rule("to-other", r.destination)}).status, 200);
    const std::string seed = put(r.source, "seed.txt", "copied from");

    struct Case {
        std::string name;
        std::string body;
        std::function<Reply()> make;
    } cases[] = {
        {"upload.txt", "uploaded bytes",
         [&] { return upload(r.source, "upload.txt", "uploaded bytes", {"X-Bz-Info-Author: emu", "Content-Type: text/csv"}); }},
        {"large.bin", "large bytes",
         [&] { return finishLarge(startLarge(r.source, "large.bin", "large bytes"), "large bytes"); }},
        {"copy.txt", "copied from",
         [&] { return call("b2_copy_file", {{"sourceFileId", seed}, {"fileName", "copy.txt"}}); }},
    };
    std::map<std::string, std::string> sourceIds;
    for (const auto& c : cases) {
        const Reply made = c.make();
        ASSERT_EQ(made.status, 200) << c.name << ": " << made.raw.body;
        // Every kind of new version (upload, finished large file, server-side copy) is pending at
        // once in its creation reply.
        EXPECT_EQ(made.body["replicationStatus"], "pending") << c.name;
        sourceIds[c.name] = made.body["fileId"];
    }
    // An unfinished large file is not a file yet: no status until it is finished.
    const std::string unfinished = startLarge(r.source, "later.bin", "later");
    EXPECT_EQ(statusOf(unfinished), "");

    // The queue runs in creation order, so max 2 takes seed and upload and leaves large.bin and
    // copy.txt.
    EXPECT_EQ(control("replication/run", {{"max", 2}}), (json{{"processed", 2}, {"pending", 2}}));  // seed, upload
    EXPECT_EQ(statusOf(seed), "completed");
    EXPECT_EQ(statusOf(sourceIds["large.bin"]), "pending");
    EXPECT_EQ(control("replication/run"), (json{{"processed", 2}, {"pending", 0}}));

    const json replicas = listVersions(r.destination, r.destToken);
    // The listing is sorted by name, which is why index 3 below is upload.txt.
    ASSERT_EQ(names(replicas), (std::vector<std::string>{"copy.txt", "large.bin", "seed.txt", "upload.txt"}));
    for (const auto& c : cases) {
        EXPECT_EQ(statusOf(sourceIds[c.name]), "completed") << c.name;
        const json source = call("b2_get_file_info", {{"fileId", sourceIds[c.name]}}).body;
        const auto replica = std::find_if(replicas.begin(), replicas.end(),
                                          [&](const json& f) { return f["fileName"] == c.name; });
        EXPECT_EQ((*replica)["replicationStatus"], "replica") << c.name;
        EXPECT_EQ((*replica)["accountId"], other.accountID) << c.name;
        // A replica is a separate version in the other account with its own fileId, but carries
        // the same info, type and SHA-1.
        EXPECT_NE((*replica)["fileId"], source["fileId"]) << c.name;
        EXPECT_EQ((*replica)["fileInfo"], source["fileInfo"]) << c.name;
        EXPECT_EQ((*replica)["contentType"], source["contentType"]) << c.name;
        EXPECT_EQ((*replica)["contentSha1"], source["contentSha1"]) << c.name;
        // Downloaded with the destination account's token; the body must match the source bytes
        // and be marked as a replica.
        const Reply bytes = download("/file/" + r.destinationName + "/" + c.name, {"Authorization: " + r.destToken}, false);
        EXPECT_EQ(bytes.raw.body, c.body) << c.name;
        EXPECT_EQ(bytes.raw.header("x-bz-replication-status"), "replica") << c.name;
    }
    EXPECT_EQ(replicas[3]["fileInfo"], (json{{"author", "emu"}}));

    // Finishing the large file makes it a new version, so it becomes pending only now and is the
    // one version the next run processes.
    ASSERT_EQ(finishLarge(unfinished, "later").body["replicationStatus"], "pending");
    EXPECT_EQ(emu.runReplication().processed, 1);
}

TEST_F(EmuReplication, HideMarkersDeletionsAndReplicasAreNotReplicated)
{
    const Route r = route("chain");
    ASSERT_EQ(setRules(r, {rule("to-other", r.destination)}).status, 200);
    // The destination replicates onwards too: a replica must not travel further.
    const std::string onward = makeBucketIn(other, r.destToken, "dst-onward");
    const auto onwardSource = emu.createKey(other.accountID, {"listFiles", "readFiles"}, {r.destination});
    const auto onwardDest = emu.createKey(other.accountID, {"writeFiles"}, {onward});
    ASSERT_EQ(updateBucket(onward, r.destToken,
                           {{"replicationConfiguration",
                             {{"asReplicationDestination",
                               {{"sourceToDestinationKeyMapping", {{onwardSource.keyID, onwardDest.keyID}}}}}}}})
                  .status,
              200);
    // The destination role is sent again next to the new source role, so the route's mapping stays
    // in place in the same update.
    Reply onwardRule = updateBucket(
        r.destination, r.destToken,
        {{"replicationConfiguration",
          {{"asReplicationSource",
            {{"sourceApplicationKeyId", onwardSource.keyID}, {"replicationRules", {rule("onward", onward)}}}},
           {"asReplicationDestination", {{"sourceToDestinationKeyMapping", {{r.sourceKey.keyID, r.destKey.keyID}}}}}}}});
    ASSERT_EQ(onwardRule.status, 200) << onwardRule.raw.body;

    const std::string kept = upload(r.source, "kept.txt", "kept").body["fileId"];
    const std::string gone = upload(r.source, "gone.txt", "gone").body["fileId"];
    EXPECT_EQ(emu.runReplication().processed, 2);
    const json replicas = listVersions(r.destination, r.destToken);
    ASSERT_EQ(replicas.size(), 2u);
    for (const auto& f : replicas)
        EXPECT_EQ(f["replicationStatus"], "replica");
    // The two replicas did not become pending in `dst-onward`'s queue, so nothing further is
    // processed.
    EXPECT_EQ(emu.runReplication().processed, 0);
    EXPECT_TRUE(listVersions(onward, r.destToken).empty());

    const Reply hidden = call("b2_hide_file", {{"bucketId", r.source}, {"fileName", "kept.txt"}});
    ASSERT_EQ(hidden.status, 200);
    // A hide marker gets no replication status, and neither it nor the deletion below becomes
    // pending or sweepable.
    EXPECT_TRUE(hidden.body["replicationStatus"].is_null());
    ASSERT_EQ(call("b2_delete_file_version", {{"fileName", "gone.txt"}, {"fileId", gone}}).status, 200);
    EXPECT_EQ((emu.runReplication()).processed, 0);
    EXPECT_EQ(emu.sweepReplication(), 0);

    const json visible = call("b2_list_file_names", {{"bucketId", r.destination}}, r.destToken).body["files"];
    // Both names stay visible in the destination: the hide and the deletion did not travel.
    EXPECT_EQ(names(visible), (std::vector<std::string>{"gone.txt", "kept.txt"}));
    EXPECT_EQ(statusOf(kept), "completed");
}

TEST_F(EmuReplication, APausedRuleKeepsItsPendingVersionsAndNewUploadsGetNoStatus)
{
    const Route r = route("paused");
    ASSERT_EQ(setRules(r, {rule("switch", r.destination)}).status, 200);
    const std::string before = upload(r.source, "before.txt", "x").body["fileId"];
    ASSERT_EQ(setRules(r, {rule("switch", r.destination, "", false, false)}).status, 200);
    const std::string during = upload(r.source, "during.txt", "x").body["fileId"];
    EXPECT_EQ(emu.runReplication(), (Emulator::ReplicationRun{0, 1}));
    EXPECT_EQ(statusOf(before), "pending");
    EXPECT_EQ(statusOf(during), "");

    ASSERT_EQ(setRules(r, {rule("switch", r.destination)}).status, 200);
    EXPECT_EQ(emu.runReplication().processed, 1);
    EXPECT_EQ(statusOf(before), "completed");
    EXPECT_EQ(statusOf(during), "");

    // A pending version whose rule is gone stays pending.
    const std::string orphan = upload(r.source, "orphan.txt", "x").body["fileId"];
    ASSERT_EQ(setRules(r, {rule("renamed", r.destination)}).status, 200);
    EXPECT_EQ(emu.runReplication(), (Emulator::ReplicationRun{0, 1}));
    EXPECT_EQ(statusOf(orphan), "pending");
}

TEST_F(EmuReplication, ExistingFilesWaitForTheMidnightSweepAndKeepEarlierVerdictsUntilThen)
{
    // Noon leaves exactly half a day before the next UTC midnight sweep.
    emu.setClock(kNoon);
    token = tokenFor(master);
    const Route r = route("existing");
    const std::string second = addDestination(r, "dst-existing-2");
    const std::string untouched = put(r.source, "old/untouched.txt", "u");
    const std::string failed = put(r.source, "old/failed.txt", "f");
    // Forced directly, so this existing version has a failed verdict before any rule exists.
    emu.setReplicationStatus(failed, "failed");
    ASSERT_EQ(setRules(r, {rule("first", r.destination)}).status, 200);
    const std::string done = upload(r.source, "old/done.txt", "d").body["fileId"];
    // Only `done` is uploaded after a rule exists; the two files stored earlier stay without a
    // status.
    ASSERT_EQ(emu.runReplication().processed, 1);

    // Replaces "first" with "second", a rule that takes existing files under "old/" into the
    // second destination.
    ASSERT_EQ(setRules(r, {rule("second", second, "old/", true)}).status, 200);
    const std::string fresh = upload(r.source, "old/fresh.txt", "n").body["fileId"];
    struct Expect {
        std::string fileId;
        std::string beforeSweep;
        std::string afterSweep;
    } expect[] = {{untouched, "", "pending"}, {failed, "failed", "failed"}, {done, "completed", "pending"},
                  {fresh, "pending", "pending"}};
    for (const auto& e : expect)
        EXPECT_EQ(statusOf(e.fileId), e.beforeSweep) << e.fileId;
    // From noon, 43,199,999 ms later is one millisecond short of midnight, so nothing may change
    // yet.
    emu.advanceClock(kDayMs / 2 - 1);  // 23:59:59.999
    for (const auto& e : expect)
        EXPECT_EQ(statusOf(e.fileId), e.beforeSweep) << e.fileId;
    emu.advanceClock(1);  // midnight UTC
    for (const auto& e : expect)
        EXPECT_EQ(statusOf(e.fileId), e.afterSweep) << e.fileId;

    // done, fresh and untouched all go to the second destination; the failed version is not among
    // them.
    EXPECT_EQ(emu.runReplication(), (Emulator::ReplicationRun{3, 0}));
    EXPECT_EQ(names(listVersions(second, r.destToken)),
              (std::vector<std::string>{"old/done.txt", "old/fresh.txt", "old/untouched.txt"}));
    // A version that reached every destination, and the replicas themselves, stay as they are at the next sweep.
    EXPECT_EQ(control("replication/sweep"), (json{{"pending", 0}}));
    EXPECT_EQ(listVersions(r.destination, r.destToken)[0]["replicationStatus"], "replica");
}

TEST_F(EmuReplication, FailureCausesMarkVersionsFailedForGood)
{
    const Credentials capped = emu.createAccount();
    const Credentials roomy = emu.createAccount();
    // Both accounts get a 10-byte storage cap, `capped` through the emulator object and `roomy`
    // through the account/limits control.
    emu.setAccountLimits(capped.accountID, std::nullopt, 10);
    control("account/limits", {{"accountId", roomy.accountID}, {"storageCapBytes", 10}});
    // 32 bytes is the AES-256 key size; the headers carry the key and its MD5, both
    // base64-encoded.
    const std::string customerKey(32, 'k');
    const std::vector<std::string> sseC = {"X-Bz-Server-Side-Encryption-Customer-Algorithm: AES256",
                                           "X-Bz-Server-Side-Encryption-Customer-Key: " + b64(customerKey),
                                           "X-Bz-Server-Side-Encryption-Customer-Key-Md5: " + b64(md5(customerKey))};

    struct Case {
        std::string tag;
        RouteOptions options;
        std::function<void(Route&)> prepare;
        std::string body;
        std::vector<std::string> headers;
        std::string expected;
    } cases[] = {
        // The name "f.txt" (5 bytes) and the info key "k" (1) leave 2,042 bytes for the value.
        {"meta-2048", {}, {}, "x", {"X-Bz-Info-k: " + std::string(2042, 'a')}, "completed"},
        {"meta-2049", {}, {}, "x", {"X-Bz-Info-k: " + std::string(2043, 'a')}, "failed"},
        // B2 leaves -._~!$'()*;=:@/ literal in headers: each counts one byte, as a letter does.
        {"meta-literal-2048", {}, {}, "x", {"X-Bz-Info-k: " + repeat("!$'()*;=:@", 204) + "aa"}, "completed"},
        {"meta-literal-2049", {}, {}, "x", {"X-Bz-Info-k: " + repeat("!$'()*;=:@", 204) + "aaa"}, "failed"},
        // 681 spaces are 2,043 bytes percent-encoded.
        {"meta-encoded", {}, {}, "x", {"X-Bz-Info-k: " + repeat("%20", 681)}, "failed"},
        {"sse-c", {}, {}, "x", sseC, "failed"},
        {"hold-unlocked", with([](RouteOptions& o) { o.sourceExtra = {{"fileLockEnabled", true}}; }), {}, "x", {"X-Bz-File-Legal-Hold: on"}, "failed"},
        {"hold-locked",
         with([](RouteOptions& o) {
             o.sourceExtra = {{"fileLockEnabled", true}};
             o.destExtra = {{"fileLockEnabled", true}};
         }),
         {},
         "x",
         {"X-Bz-File-Legal-Hold: on"},
         "completed"},
        {"over-cap", with([&](RouteOptions& o) { o.destAccount = &capped; }), {}, "eleven byte", {}, "failed"},
        {"at-cap", with([&](RouteOptions& o) { o.destAccount = &roomy; }), {}, "ten bytes!", {}, "completed"},
        {"source-key-deleted", {},
         [&](Route& r) { call("b2_delete_key", {{"applicationKeyId", r.sourceKey.keyID}}); }, "x", {}, "failed"},
        {"source-key-no-read", with([](RouteOptions& o) { o.sourceCaps = {"listFiles"}; }), {}, "x", {}, "failed"},
        {"source-key-elsewhere", with([](RouteOptions& o) { o.sourceKeyElsewhere = true; }), {}, "x", {}, "failed"},
        {"unmapped",
         {},
         [&](Route& r) {
             // The mapping is replaced by one from an unrelated key, so the route's source key no
             // longer has a mapping.
             const auto stranger = emu.createKey(master.accountID, {"readFiles"});
             Reply d = updateBucket(r.destination, r.destToken,
                                    {{"replicationConfiguration",
                                      {{"asReplicationDestination",
                                        {{"sourceToDestinationKeyMapping", {{stranger.keyID, r.destKey.keyID}}}}}}}});
             ASSERT_EQ(d.status, 200) << d.raw.body;
         },
         "x",
         {},
         "failed"},
        {"mapped-key-deleted", {},
         [&](Route& r) { call("b2_delete_key", {{"applicationKeyId", r.destKey.keyID}}, r.destToken); }, "x", {},
         "failed"},
        {"mapped-key-no-write", with([](RouteOptions& o) { o.destCaps = {"listFiles"}; }), {}, "x", {}, "failed"},
        {"mapped-key-elsewhere", with([](RouteOptions& o) { o.destKeyElsewhere = true; }), {}, "x", {}, "failed"},
        {"injected", {}, [&](Route&) {
             Emulator::ReplicationFault f;
             // The fault matches by name prefix, which is why the loop uploads this case under
             // "injected/".
             f.namePrefix = "injected/";
             emu.failReplication(f);
         }, "x", {}, "failed"},
    };
    for (auto& c : cases) {
        // Each case builds its own route and rule; because of the unique tag, earlier cases'
        // buckets never mix with this one's.
        Route r = route(c.tag, c.options);
        ASSERT_EQ(setRules(r, {rule("rule", r.destination)}).status, 200) << c.tag;
        if (c.prepare)
            c.prepare(r);
        const std::string name = c.tag == "injected" ? "injected/f.txt" : "f.txt";
        const Reply up = upload(r.source, name, c.body, c.headers);
        ASSERT_EQ(up.status, 200) << c.tag << ": " << up.raw.body;
        // Each case's upload is the only pending version, and the run settles it with none left
        // pending.
        EXPECT_EQ(emu.runReplication(), (Emulator::ReplicationRun{1, 0})) << c.tag;
        EXPECT_EQ(statusOf(up.body["fileId"]), c.expected) << c.tag;
        // Only a completed case may leave a replica in the destination.
        EXPECT_EQ(listVersions(r.destination, r.destToken).size(), c.expected == "completed" ? 1u : 0u) << c.tag;
        // Failed is for good: neither a later run nor a sweep takes it up again.
        EXPECT_EQ(emu.sweepReplication(), 0) << c.tag;
    }
}

TEST_F(EmuReplication, ATransientFailureStaysPendingUntilTheSweepRetriesIt)
{
    const Route r = route("transient");
    ASSERT_EQ(setRules(r, {rule("rule", r.destination)}).status, 200);
    const std::string id = upload(r.source, "t.txt", "t").body["fileId"];
    // A transient fault keeps the version pending after its attempt instead of failing it.
    control("replication/fail", {{"fileId", id}, {"transient", true}});
    EXPECT_EQ(control("replication/run"), (json{{"processed", 1}, {"pending", 1}}));
    EXPECT_EQ(statusOf(id), "pending");
    // The failed attempt is not queued again by a plain run: it processes nothing while the
    // version stays pending.
    EXPECT_EQ(control("replication/run"), (json{{"processed", 0}, {"pending", 1}}));
    // The sweep queues the version again, and the next run completes it.
    EXPECT_EQ(control("replication/sweep"), (json{{"pending", 1}}));
    EXPECT_EQ(control("replication/run"), (json{{"processed", 1}, {"pending", 0}}));
    EXPECT_EQ(statusOf(id), "completed");
}

TEST_F(EmuReplication, TheHigherPriorityWinsAndTiesGoByListOrder)
{
    struct Case {
        std::string tag;
        int firstPriority;
        int secondPriority;
        bool firstWins;
    } cases[] = {{"first-higher", 9, 2, true}, {"second-higher", 2, 9, false}, {"tie", 5, 5, true}};
    for (const auto& c : cases) {
        const Route r = route(c.tag);
        const std::string second = addDestination(r, "dst-" + c.tag + "-2");
        ASSERT_EQ(setRules(r, {rule("first", r.destination, "", false, true, c.firstPriority),
                               rule("second", second, "", false, true, c.secondPriority)})
                      .status,
                  200);
        upload(r.source, "p.txt", "p");
        emu.runReplication();
        EXPECT_EQ(listVersions(r.destination, r.destToken).size(), c.firstWins ? 1u : 0u) << c.tag;
        EXPECT_EQ(listVersions(second, r.destToken).size(), c.firstWins ? 0u : 1u) << c.tag;
    }
}

TEST_F(EmuReplication, RefusesRulesWithoutPaymentHistoryAndMasterKeys)
{
    const Route r = route("refused");
    // Without payment history, setting rules is refused with 401; restoring the history lets the
    // same rules through.
    control("account/limits", {{"accountId", master.accountID}, {"paymentHistory", false}});
    const Reply unpaid = setRules(r, {rule("rule", r.destination)});
    EXPECT_EQ(unpaid.status, 401);
    EXPECT_EQ(unpaid.code(), "no_payment_history");
    control("account/limits", {{"accountId", master.accountID}, {"paymentHistory", true}});
    EXPECT_EQ(setRules(r, {rule("rule", r.destination)}).status, 200);

    // The source role names the account's master key, which is refused with 400.
    const Reply masterSource = updateBucket(
        r.source, token,
        {{"replicationConfiguration",
          {{"asReplicationSource",
            {{"sourceApplicationKeyId", master.keyID}, {"replicationRules", {rule("rule", r.destination)}}}}}}});
    EXPECT_EQ(masterSource.status, 400);
    EXPECT_EQ(masterSource.code(), "bad_request");
    // other.keyID is the other account's master key from createAccount, which is refused as a
    // mapped key.
    const Reply masterMapped = updateBucket(
        r.destination, r.destToken,
        {{"replicationConfiguration",
          {{"asReplicationDestination", {{"sourceToDestinationKeyMapping", {{r.sourceKey.keyID, other.keyID}}}}}}}});
    EXPECT_EQ(masterMapped.status, 400);
    EXPECT_EQ(masterMapped.code(), "bad_request");
}

TEST_F(EmuReplication, ASeedSetsUpReplicationAcrossItsAccounts)
{
    const json seed = json::parse(R"({"accounts": [
        {"accountId": "5eed00000001", "storageCapBytes": 100,
         "buckets": [{"bucketName": "seeded-source", "bucketId": "5eed00000000000000000001",
                      "files": [{"fileName": "existing.txt", "content": "old"}],
                      "replicationConfiguration": {"asReplicationSource": {
                          "sourceApplicationKeyId": "5eedsourcekey",
                          "replicationRules": [{"replicationRuleName": "seeded", "fileNamePrefix": "",
                                                "destinationBucketId": "5eed00000000000000000002",
                                                "includeExistingFiles": true, "isEnabled": true, "priority": 1}]}}}],
         "keys": [{"keyName": "source", "applicationKeyId": "5eedsourcekey", "capabilities": ["readFiles"],
                   "bucketNames": ["seeded-source"]}]},
        {"accountId": "5eed00000002", "applicationKey": "K004seededSecondAccount",
         "buckets": [{"bucketName": "seeded-destination", "bucketId": "5eed00000000000000000002",
                      "replicationConfiguration": {"asReplicationDestination": {
                          "sourceToDestinationKeyMapping": {"5eedsourcekey": "5eeddestkey"}}}}],
         "keys": [{"keyName": "destination", "applicationKeyId": "5eeddestkey", "capabilities": ["writeFiles"],
                   "bucketNames": ["seeded-destination"]}]}]})");
    // The reply maps each bucket name to its ID per account; the first account gives no
    // applicationKey in the seed, so its key is read from the reply.
    const json created = control("seed", seed);
    ASSERT_EQ(created["accounts"][0]["buckets"]["seeded-source"], "5eed00000000000000000001") << created.dump();
    // In seeded accounts the master key ID equals the account ID.
    const Credentials first{"5eed00000001", "5eed00000001", created["accounts"][0]["applicationKey"]};
    const std::string firstToken = tokenFor(first);
    const std::string destToken = tokenFor({"5eed00000002", "5eed00000002", "K004seededSecondAccount"});

    const json existing = listVersions("5eed00000000000000000001", firstToken);
    ASSERT_EQ(existing.size(), 1u);
    EXPECT_TRUE(existing[0]["replicationStatus"].is_null());  // seeded files are existing files
    const Reply up = upload("5eed00000000000000000001", "new.txt", "new", {}, firstToken);
    EXPECT_EQ(up.body["replicationStatus"], "pending");
    // includeExistingFiles makes the sweep queue the seeded file next to the already pending
    // upload, 2 in all.
    EXPECT_EQ(emu.sweepReplication(), 2);
    EXPECT_EQ(emu.runReplication(), (Emulator::ReplicationRun{2, 0}));
    EXPECT_EQ(names(listVersions("5eed00000000000000000002", destToken)),
              (std::vector<std::string>{"existing.txt", "new.txt"}));
}

TEST_F(EmuReplication, TheBackgroundPaceCompletesPendingVersionsThroughHttp)
{
    const Route r = route("paced");
    ASSERT_EQ(setRules(r, {rule("rule", r.destination)}).status, 200);
    const Reply up = upload(r.source, "paced.txt", "p");
    ASSERT_EQ(up.body["replicationStatus"], "pending");
    // The pace lets the emulator replicate in the background, so the test only polls over HTTP.
    control("replication/pace", {{"perSecond", 500}, {"delayMs", 20}});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string status;
    // The loop polls until completed or until the 10-second steady-clock deadline passes,
    // whichever comes first.
    while (status != "completed" && std::chrono::steady_clock::now() < deadline)
        status = statusOf(up.body["fileId"]);
    EXPECT_EQ(status, "completed");
    // The pace is returned to zeros before the destination listing is checked.
    control("replication/pace", {{"perSecond", 0}, {"delayMs", 0}});
    EXPECT_EQ(listVersions(r.destination, r.destToken).size(), 1u);
}

}  // namespace
}  // namespace b2emu::test
