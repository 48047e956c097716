// Fault injection, request counts and the HTTP control endpoints.

#include "EmuFixture.h"

namespace b2emu::test {
namespace {

class Faults : public EmuTest {
protected:
    // Initialised after EmuTest's constructor has set master and token, so makeBucket can already
    // make its call.
    std::string bucket = makeBucket("fault-bucket");
    json listBuckets = {{"accountId", master.accountID}};
};

TEST_F(Faults, InjectedAnswersCarryStatusCodeAndRetryAfterThenStop)
{
    struct Case {
        Emulator::Fault fault;
    } cases[] = {
        {{503, "service_unavailable", "busy", std::string("7")}},
        {{429, "too_many_requests", "slow down", std::string("1")}},
        {{401, "expired_auth_token", "expired", std::nullopt}},
        {{500, "internal_error", "oops", std::nullopt}},
        {{408, "request_timeout", "late", std::nullopt}},
    };
    for (const auto& c : cases) {
        // Queues the fault for two requests. Both get its status, code, message and Retry-After
        // (empty when it has none), and the third call succeeds because the count is used up.
        emu.injectFault("b2_list_buckets", c.fault, 2);
        for (int i = 0; i < 2; ++i) {
            Reply r = call("b2_list_buckets", listBuckets);
            EXPECT_EQ(r.status, c.fault.status);
            EXPECT_EQ(r.code(), c.fault.code);
            EXPECT_EQ(r.body["message"], c.fault.message);
            EXPECT_EQ(r.raw.header("retry-after"), c.fault.retryAfter.value_or(""));
        }
        EXPECT_EQ(call("b2_list_buckets", listBuckets).status, 200);
    }
}

TEST_F(Faults, FaultsHitOnlyTheirOperationUnlessStarred)
{
    // A default Fault answers 503, and only b2_upload_file is hit. The b2_get_upload_url call
    // inside upload() passes through.
    emu.injectFault("b2_upload_file", {}, 1);
    EXPECT_EQ(call("b2_list_buckets", listBuckets).status, 200);
    EXPECT_EQ(upload(bucket, "a", "body").status, 503);
    EXPECT_EQ(upload(bucket, "a", "body").status, 200);
    // "*" matches whatever operation arrives next.
    emu.injectFault("*", {}, 1);
    EXPECT_EQ(call("b2_list_file_names", {{"bucketId", bucket}}).status, 503);
    emu.injectFault("b2_list_buckets", {}, 5);
    // Removes the five queued list faults, so the next list succeeds.
    emu.clearFaults();
    EXPECT_EQ(call("b2_list_buckets", listBuckets).status, 200);
}

TEST_F(Faults, DroppedConnectionsFailTheTransfer)
{
    put(bucket, "f.txt", std::string(100'000, 'x'));
    Emulator::Fault drop;
    drop.dropConnection = true;
    emu.injectFault("b2_download_file_by_name", drop, 1);
    // Headers and a 200 status arrive, but the connection drops after 50,000 of the 100,000 bytes,
    // so curl reports an error.
    Reply d = download("/file/fault-bucket/f.txt");
    EXPECT_NE(d.raw.curlCode, 0);
    EXPECT_EQ(d.status, 200);
    EXPECT_FALSE(d.raw.header("x-bz-file-id").empty());
    EXPECT_EQ(d.raw.body.size(), 50'000u);
    EXPECT_EQ(download("/file/fault-bucket/f.txt").raw.body.size(), 100'000u);

    emu.injectFault("b2_upload_part", drop, 1);
    emu.injectFault("b2_upload_file", drop, 1);
    // upload() sends the 300,000 bytes in one b2_upload_file request, so only that fault fires.
    // The retry then succeeds and no b2_upload_part request ever arrives.
    Reply up = upload(bucket, "big.bin", std::string(300'000, 'y'));
    EXPECT_NE(up.raw.curlCode, 0);
    Reply again = upload(bucket, "big.bin", std::string(300'000, 'y'));
    EXPECT_EQ(again.status, 200) << again.raw.body;
    // The part fault is still queued: it was for another operation.
    EXPECT_EQ(emu.requestCount("b2_upload_part"), 0);
}

TEST_F(Faults, DelayOnlyFaultAnswersNormally)
{
    Emulator::Fault delay;
    // Status 0 means the fault only delays; the request is then answered normally.
    delay.status = 0;
    delay.delayMs = 1;
    emu.injectFault("b2_list_buckets", delay, 1);
    EXPECT_EQ(call("b2_list_buckets", listBuckets).status, 200);
}

TEST_F(Faults, RequestCountsTellWhatArrived)
{
    // The constructor already authorised once, so the count is compared with its earlier value.
    // Operations never called count 0.
    const int before = emu.requestCount("b2_authorize_account");
    tokenFor(master);
    call("b2_list_buckets", listBuckets);
    call("b2_list_buckets", listBuckets);
    EXPECT_EQ(emu.requestCount("b2_authorize_account"), before + 1);
    EXPECT_EQ(emu.requestCount("b2_list_buckets"), 2);
    EXPECT_EQ(emu.requestCount("b2_copy_file"), 0);
}

TEST_F(Faults, ControlEndpointsDriveTheSameControls)
{
    // Control endpoints live under /_emu/ and are called without an Authorization header.
    auto control = [&](const std::string& what, const json& body) {
        return toReply(http("POST", emu.baseURL() + "/_emu/" + what, {"Content-Type: application/json"}, body.dump()));
    };
    Reply account = control("account", json::object());
    ASSERT_EQ(account.status, 200);
    const std::string t = authorize(account.body["applicationKeyId"], account.body["applicationKey"]).body["authorizationToken"];
    const json list = {{"accountId", account.body["accountId"]}};
    EXPECT_EQ(call("b2_list_buckets", list, t).status, 200);

    ASSERT_EQ(control("fault", {{"operation", "b2_list_buckets"}, {"status", 429}, {"code", "too_many_requests"},
                                {"retryAfter", 3}})
                  .status,
              200);
    Reply r = call("b2_list_buckets", list, t);
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.raw.header("retry-after"), "3");

    ASSERT_EQ(control("expire", {{"applicationKeyId", account.body["applicationKeyId"]}}).status, 200);
    EXPECT_EQ(call("b2_list_buckets", list, t).code(), "expired_auth_token");

    Reply clock = control("clock", {{"now", 1'700'000'000'000}});
    EXPECT_EQ(clock.body["now"], 1'700'000'000'000);
    EXPECT_EQ(emu.now(), 1'700'000'000'000);

    Reply seeded = control("seed", {{"accounts", {{{"buckets", {{{"bucketName", "seeded-over-http"}}}}}}}});
    ASSERT_EQ(seeded.status, 200) << seeded.raw.body;
    EXPECT_TRUE(seeded.body["accounts"][0]["buckets"].contains("seeded-over-http"));
    // Three list calls were made: one succeeded, one got the injected 429, and one got
    // expired_auth_token. An unknown control name answers 404.
    EXPECT_EQ(control("counts", json::object()).body["b2_list_buckets"], 3);
    EXPECT_EQ(control("nonsense", json::object()).status, 404);
}

}  // namespace
}  // namespace b2emu::test
