// What every answer shares: the Date header, and the API versions served.

#include "EmuFixture.h"

namespace b2emu::test {
namespace {

// Checks two rules that hold across the emulator's HTTP surface. Every answer carries a Date
// header taken from the emulator's settable clock, whatever the route or outcome. Only version 4
// of the B2 API is served, plus version 3 of b2_create_key. The fixture gives each test a bucket
// with a fixed name, which the download cases address by that name. Both tests run a table of
// cases through the fixture's call, download, upload and raw http helpers, and label each failure
// with its case.
class Protocol : public EmuTest {
protected:
    std::string bucket = makeBucket("protocol-bucket");
};

TEST_F(Protocol, EveryAnswerCarriesTheEmulatorsDate)
{
    // a.txt exists so that its download succeeds, while missing.txt gives the download error case.
    put(bucket, "a.txt", "hello");
    // The clock is in milliseconds, and the expected header below is this instant to the second.
    emu.setClock(784'111'777'000);  // the instant RFC 9110 uses as its example
    struct Case {
        std::string name;
        HttpAnswer answer;
    } cases[] = {
        {"JSON answer", call("b2_list_buckets", {{"accountId", master.accountID}}).raw},
        {"JSON error", call("b2_list_buckets", {{"accountId", master.accountID}}, "bad-token").raw},
        {"download", download("/file/protocol-bucket/a.txt").raw},
        {"download error", download("/file/protocol-bucket/missing.txt").raw},
        {"upload", upload(bucket, "b.txt", "x").raw},
        {"unknown path", http("GET", emu.baseURL() + "/nothing-here")},
        {"test control", http("POST", emu.baseURL() + "/_emu/counts", {}, "{}")},
        {"S3 error", http("POST", emu.s3URL() + "/protocol-bucket/?delete", {}, "<Delete/>")},
    };
    for (const auto& c : cases) {
        EXPECT_NE(c.answer.status, 0) << c.name;
        // Successes, B2 errors, S3 errors, unknown paths and test controls must all carry the same
        // clock value.
        EXPECT_EQ(c.answer.header("date"), "Sun, 06 Nov 1994 08:49:37 GMT") << c.name;
    }
}

TEST_F(Protocol, ServesVersionFourAndVersionThreeCreateKeyOnly)
{
    struct Case {
        std::string version;
        std::string op;
        long status;
    } cases[] = {
        {"v4", "b2_list_buckets", 200},   {"v3", "b2_list_buckets", 404}, {"v2", "b2_list_buckets", 404},
        {"v1", "b2_list_buckets", 404},   {"v3", "b2_create_key", 200},   {"v2", "b2_create_key", 404},
        {"v3", "b2_list_keys", 404},      {"v5", "b2_list_buckets", 404},
    };
    for (const auto& c : cases) {
        json body = {{"accountId", master.accountID}};
        // b2_create_key needs a name and capabilities, so a served version answers 200 rather than
        // failing on the body.
        if (c.op == "b2_create_key")
            body.update({{"keyName", "versioned"}, {"capabilities", {"listFiles"}}});
        const Reply r = call(c.op, body, {}, c.version);
        EXPECT_EQ(r.status, c.status) << c.version << " " << c.op << ": " << r.raw.body;
        if (c.status == 404) {
            EXPECT_EQ(r.code(), "not_found") << c.version << " " << c.op;
            // The not_found message names the /b2api/v4/ path as the one that is served.
            EXPECT_NE(r.body.value("message", "").find("/b2api/v4/"), std::string::npos);
        }
    }
    // b2_authorize_account is likewise served under v4 alone.
    for (const std::string version : {"v1", "v2", "v3"})
        EXPECT_EQ(authorize(master.keyID, master.applicationKey, version).status, 404) << version;
    EXPECT_EQ(authorize(master.keyID, master.applicationKey, "v4").status, 200);
}

}  // namespace
}  // namespace b2emu::test
