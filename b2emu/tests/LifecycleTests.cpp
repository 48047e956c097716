// Lifecycle rules: hiding old uploads, deleting superseded versions, canceling unfinished large files, under each
// rule's prefix only, sparing locked versions, applied when the clock moves or when asked, and never replicated.

#include "EmuFixture.h"

namespace b2emu::test {
namespace {

// 24 × 3600 × 1000 ms.
constexpr int64_t kDayMs = 86'400'000;
// Rounds down to a day boundary and adds half a day: 1,765,800,000,000 % 86,400,000 is 43,200,000,
// so the floor is 1,765,756,800,000 and kStart comes back to 1,765,800,000,000.
constexpr int64_t kStart = 1'765'800'000'000 - 1'765'800'000'000 % kDayMs + kDayMs / 2;  // 12:00 UTC

class EmuLifecycle : public EmuTest {
protected:
    // Every test starts from the same instant, so the day counts in rules line up with
    // advanceDays.
    EmuLifecycle() { emu.setClock(kStart); }

    Reply setLifecycle(const std::string& bucketId, json rules)
    {
        return call("b2_update_bucket",
                    {{"accountId", master.accountID}, {"bucketId", bucketId}, {"lifecycleRules", rules}});
    }

    // Builds a single rule with one day count, e.g. rule("old/", "daysFromHidingToDeleting", 1)
    // gives {"fileNamePrefix": "old/", "daysFromHidingToDeleting": 1}.
    static json rule(const std::string& prefix, const char* member, int days)
    {
        json r = {{"fileNamePrefix", prefix}};
        r[member] = days;
        return r;
    }

    void advanceDays(double days)
    {
        // Fractions are allowed and cut to whole milliseconds: 0.5 days gives 43,200,000.
        emu.advanceClock(static_cast<int64_t>(days * kDayMs));
        // The fixture's default token is replaced, so later calls without a token go on working.
        token = tokenFor(master);  // account tokens last a day
    }

    // The actions of one name's versions, newest first.
    std::vector<std::string> actions(const std::string& bucketId, const std::string& name)
    {
        // A prefix also matches longer names such as "a.txt.bak", so rows are filtered to the
        // exact name below.
        const Reply r = call("b2_list_file_versions", {{"bucketId", bucketId}, {"prefix", name}});
        // EXPECT rather than ASSERT, because gtest's ASSERT macros work only in functions
        // returning void.
        EXPECT_EQ(r.status, 200) << r.raw.body;
        std::vector<std::string> out;
        for (const auto& f : r.body["files"])
            if (f["fileName"] == name)
                out.push_back(f["action"]);
        return out;
    }
};

using Actions = std::vector<std::string>;

TEST_F(EmuLifecycle, RulesHideDeleteAndCancelUnderTheirPrefixAndSpareLockedVersions)
{
    // File lock is enabled so the legal hold and retention calls below are accepted.
    const std::string bucket = makeBucket("lifecycle-bucket", "allPrivate", {{"fileLockEnabled", true}});
    ASSERT_EQ(setLifecycle(bucket, {rule("hide/", "daysFromUploadingToHiding", 2),
                                    rule("old/", "daysFromHidingToDeleting", 1),
                                    rule("big/", "daysFromStartingToCancelingUnfinishedLargeFiles", 1),
                                    rule("lock/", "daysFromHidingToDeleting", 1)})
                  .status,
              200);
    put(bucket, "hide/a.txt");
    put(bucket, "old/v.txt", "v1");
    put(bucket, "old/v.txt", "v2");
    put(bucket, "old/h.txt");
    call("b2_hide_file", {{"bucketId", bucket}, {"fileName", "old/h.txt"}});
    call("b2_start_large_file", {{"bucketId", bucket}, {"fileName", "big/u.bin"}, {"contentType", "b2/x-auto"}});
    const std::string held = put(bucket, "lock/held.txt", "v1");
    put(bucket, "lock/held.txt", "v2");
    // The hold goes on the older version, the one the rule would delete as superseded.
    ASSERT_EQ(call("b2_update_file_legal_hold", {{"fileName", "lock/held.txt"}, {"fileId", held}, {"legalHold", "on"}})
                  .status,
              200);
    const std::string retained = put(bucket, "lock/retained.txt", "v1");
    put(bucket, "lock/retained.txt", "v2");
    // Retention ends at day 3, between the two checks, so the older version survives the first
    // check and is gone by the second.
    ASSERT_EQ(call("b2_update_file_retention",
                   {{"fileName", "lock/retained.txt"},
                    {"fileId", retained},
                    {"fileRetention", {{"mode", "governance"}, {"retainUntilTimestamp", kStart + 3 * kDayMs}}}})
                  .status,
              200);
    put(bucket, "other/x.txt", "v1");
    put(bucket, "other/x.txt", "v2");
    // hide/fresh.txt is uploaded a day later than the rest, so at the day-2 check it is only one
    // day old.
    advanceDays(1);
    put(bucket, "hide/fresh.txt");
    advanceDays(1);

    struct Case {
        std::string name;
        Actions afterTwoDays;
        Actions afterFourDays;
    } cases[] = {
        {"hide/a.txt", {"hide", "upload"}, {"hide", "upload"}},      // hidden two days after its upload
        {"hide/fresh.txt", {"upload"}, {"hide", "upload"}},          // not yet two days old at first
        {"old/v.txt", {"upload"}, {"upload"}},                       // the superseded version went after a day
        {"old/h.txt", {}, {}},                                       // and so did the marker left alone
        {"big/u.bin", {}, {}},                                       // unfinished for a day: canceled
        {"lock/held.txt", {"upload", "upload"}, {"upload", "upload"}},  // a legal hold keeps it
        {"lock/retained.txt", {"upload", "upload"}, {"upload"}},        // retention keeps it until it ends
        {"other/x.txt", {"upload", "upload"}, {"upload", "upload"}},    // no rule here
    };
    for (const auto& c : cases)
        EXPECT_EQ(actions(bucket, c.name), c.afterTwoDays) << c.name;
    // Day 4: hide/fresh.txt is now three days old, and the retention on lock/retained.txt has
    // ended.
    advanceDays(2);
    for (const auto& c : cases)
        EXPECT_EQ(actions(bucket, c.name), c.afterFourDays) << c.name;
}

TEST_F(EmuLifecycle, RunsWhenAskedAndNothingOfItIsReplicated)
{
    const std::string source = makeBucket("lifecycle-source");
    const std::string dest = makeBucket("lifecycle-destination");
    const auto sourceKey = emu.createKey(master.accountID, {"listFiles", "readFiles"}, {source});
    const auto destKey = emu.createKey(master.accountID, {"writeFiles"}, {dest});
    // The destination half maps the source bucket's key onto a key that may write into dest.
    const json destHalf = {{"sourceToDestinationKeyMapping", {{sourceKey.keyID, destKey.keyID}}}};
    ASSERT_EQ(call("b2_update_bucket", {{"accountId", master.accountID},
                                        {"bucketId", dest},
                                        {"replicationConfiguration", {{"asReplicationDestination", destHalf}}}})
                  .status,
              200);
    const json rules = {{{"replicationRuleName", "all"}, {"destinationBucketId", dest}, {"fileNamePrefix", ""},
                         {"includeExistingFiles", true}, {"isEnabled", true}, {"priority", 1}}};
    ASSERT_EQ(call("b2_update_bucket",
                   {{"accountId", master.accountID},
                    {"bucketId", source},
                    {"replicationConfiguration",
                     {{"asReplicationSource", {{"sourceApplicationKeyId", sourceKey.keyID}, {"replicationRules", rules}}}}}})
                  .status,
              200);
    put(source, "a.txt");
    // includeExistingFiles and the empty prefix make a.txt the one file copied.
    ASSERT_EQ(emu.runReplication().processed, 1);

    ASSERT_EQ(setLifecycle(source, {{{"fileNamePrefix", ""},
                                     {"daysFromUploadingToHiding", 1},
                                     {"daysFromHidingToDeleting", 1}}})
                  .status,
              200);
    // One day plus 1 ms after kStart, when a.txt was uploaded, so the hiding rule is due.
    emu.setClock(kStart + kDayMs + 1);  // sets, and so applies them: a.txt is a day old
    token = tokenFor(master);
    EXPECT_EQ(actions(source, "a.txt"), (Actions{"hide", "upload"}));
    // The run control reports zero because moving the clock has already applied everything that
    // was due.
    const HttpAnswer run = http("POST", emu.baseURL() + "/_emu/lifecycle/run", {}, "{}");
    EXPECT_EQ(json::parse(run.body), (json{{"hidden", 0}, {"deleted", 0}, {"canceled", 0}}));

    const Reply marker = call("b2_list_file_versions", {{"bucketId", source}});
    // The lifecycle hide marker carries no replication status, and a replication run finds nothing
    // to copy.
    EXPECT_TRUE(marker.body["files"][0]["replicationStatus"].is_null());
    EXPECT_EQ(emu.runReplication(), (Emulator::ReplicationRun{0, 0}));
    advanceDays(1);  // the superseded upload and then the lone marker go
    EXPECT_EQ(actions(source, "a.txt"), Actions{});
    EXPECT_EQ(emu.sweepReplication(), 0);
    // The lifecycle changes on the source leave the replicated copy in dest untouched.
    EXPECT_EQ(actions(dest, "a.txt"), (Actions{"upload"}));
    EXPECT_EQ(call("b2_list_file_names", {{"bucketId", dest}}).body["files"].size(), 1u);

    // A rule set when it is already due waits for the clock to move, or for the run control.
    ASSERT_EQ(setLifecycle(source, json::array()).status, 200);
    put(source, "late.txt");
    ASSERT_EQ(emu.runReplication().processed, 1);
    // late.txt grows two days old while no rule exists, so nothing happens to it.
    advanceDays(2);
    ASSERT_EQ(setLifecycle(source, {{{"fileNamePrefix", "late"}, {"daysFromUploadingToHiding", 1}}}).status, 200);
    EXPECT_EQ(actions(source, "late.txt"), (Actions{"upload"}));
    // Only the explicit run applies the newly set rule, hiding late.txt as the one due file.
    const HttpAnswer due = http("POST", emu.baseURL() + "/_emu/lifecycle/run", {}, "{}");
    EXPECT_EQ(json::parse(due.body), (json{{"hidden", 1}, {"deleted", 0}, {"canceled", 0}}));
    EXPECT_EQ(actions(source, "late.txt"), (Actions{"hide", "upload"}));
}

}  // namespace
}  // namespace b2emu::test
