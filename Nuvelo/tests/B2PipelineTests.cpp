/*
 * Drives B2Client's request pipeline against a scripted transport, a recording sleeper and a
 * recording log, and checks what each sequence of replies leads to. Replies are queued per
 * operation name with enqueue, or set as a fallback with setDefault. The client then authorizes,
 * sends, retries with back-off, renews an expired token or gives up, and the tests read back the
 * requests sent, the pauses asked of the sleeper and the log events. Other tests cover
 * download-to-file handling, the URL and percent-encoding helpers, stopping through
 * std::stop_token and the sleeper, and the count of tries that may have reached B2.
 */
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Nuvelo/testsupport/CatchB2Error.h"
#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/testsupport/FakeSleeper.h"
#include "Nuvelo/testsupport/FakeTransport.h"

using namespace nuvelo;
using namespace nuvelo::testsupport;
using nlohmann::json;

namespace {

// A minimal accepted body; tests compare the decoded result with it.
const json okBody = {{"ok", true}};

struct Pipeline : ::testing::Test {
    // Each test starts from one TestClient whose client, transport, sleeper and log are shared
    // with the test; tests that need a fresh state build their own local TestClient.
    TestClient t{B2Credentials{"keyID-test", "appKey-SECRET"}, 0.5};

    // Authorization is arranged up front so tests only queue replies for the call under test; the
    // authorization request itself still shows up in transport counts.
    Pipeline() { t.authorizes(); }

    json call(std::stop_token stop = {})
    {
        // callJSON authorizes if needed, sends the body and decodes the accepted answer; a default
        // stop token can never be stopped.
        return t.client->callJSON<json>("b2_get_file_info", json{{"fileId", "f1"}}, stop);
    }

    std::vector<B2LogEvent> apiEvents() const
    {
        // Keeps only the api and auth categories, so events from other categories do not shift the
        // indexes the tests check.
        std::vector<B2LogEvent> out;
        for (const auto& e : t.log->events())
            if (e.category == "api" || e.category == "auth")
                out.push_back(e);
        return out;
    }
};

} // namespace

TEST_F(Pipeline, AcceptedAnswerWritesOneDebugLineAndBuildsTheRequest)
{
    // One 200 reply: the call succeeds on its first try, logs one debug line and never sleeps.
    t.transport->enqueue("b2_get_file_info", FakeReply::json(200, okBody));
    EXPECT_EQ(call(), okBody);

    const auto events = apiEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, B2LogLevel::debug);
    EXPECT_EQ(events[0].category, "api");
    // The message is the operation, an arrow, the status and the elapsed time; the time varies, so
    // only the two ends of the message are checked.
    EXPECT_TRUE(events[0].message.starts_with("b2_get_file_info \u2192 200 in ")) << events[0].message;
    EXPECT_TRUE(events[0].message.ends_with("ms"));
    EXPECT_EQ(events[0].detail, std::nullopt);

    // requests returns, in order, each request sent for the operation.
    const auto sent = t.transport->requests("b2_get_file_info");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].request.method, "POST");
    // The URL is the authorization's API URL plus /b2api/v4/ and the operation; the token goes
    // into Authorization with no prefix.
    EXPECT_EQ(sent[0].request.url, "https://api000.example.test/b2api/v4/b2_get_file_info");
    EXPECT_EQ(sent[0].header("Authorization"), std::string("token-1"));
    EXPECT_EQ(sent[0].header("Content-Type"), std::string("application/json"));
    // Calls get a 60-second request timeout.
    EXPECT_EQ(sent[0].request.timeoutSeconds, 60.0);
    EXPECT_EQ(sent[0].jsonBody(), (json{{"fileId", "f1"}}));
    EXPECT_TRUE(t.sleeper->delays().empty());
}

TEST_F(Pipeline, BusyAnswerIsRetriedWithBackOff)
{
    // A 503 can be retried: one pause, then the queued 200.
    t.transport->enqueue("b2_get_file_info", FakeReply::b2Error(503, "service_unavailable", "c001 busy"));
    t.transport->enqueue("b2_get_file_info", FakeReply::json(200, okBody));
    call();

    // The first retry's pause is 1.5 seconds in this setup.
    EXPECT_EQ(t.sleeper->delays(), (std::vector<double>{1.5}));
    const auto events = apiEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].level, B2LogLevel::warning);
    // A retry warning names the status and code, the retry number out of four and the pause; the
    // error's message goes into the detail.
    EXPECT_EQ(events[0].message, "b2_get_file_info \u2192 503 service_unavailable, retry 1/4 in 1.5s");
    EXPECT_EQ(events[0].detail, std::string("c001 busy"));
    EXPECT_EQ(events[1].level, B2LogLevel::debug);
}

TEST_F(Pipeline, ServerRequestedPauseWinsAndIsClamped)
{
    struct Case {
        std::string retryAfter;
        double pause;
        std::string pauseText;
        std::string detail;
    };
    // retry-after replaces the computed 1.5 s pause and is clamped to between 0 and 300 seconds:
    // 1000 and the infinite 1e999 become 300, and -2 becomes 0. An HTTP-date value is not read as
    // a number, so the usual 1.5 s pause is used and the detail names no server request. Small
    // pauses keep one decimal, while 300 and 1000 are printed without one.
    const Case cases[] = {
        {"7", 7.0, "7.0s", "slow down (server asked for 7.0s)"},
        {"1000", 300.0, "300s", "slow down (server asked for 1000s)"},
        {"1.5", 1.5, "1.5s", "slow down (server asked for 1.5s)"},
        {"-2", 0.0, "0.0s", "slow down (server asked for -2.0s)"},
        {"1e999", 300.0, "300s", "slow down (server asked for infs)"},
        {"Wed, 21 Oct 2015 07:28:00 GMT", 1.5, "1.5s", "slow down"},
    };
    for (const auto& c : cases) {
        // A fresh client per case keeps sleeper delays and log events from piling up across cases.
        TestClient local{B2Credentials{"k", "s"}, 0.5};
        local.authorizes();
        local.transport->enqueue("b2_get_file_info",
                                 FakeReply::b2Error(429, "too_many_requests", "slow down").withHeader("retry-after", c.retryAfter));
        local.transport->enqueue("b2_get_file_info", FakeReply::json(200, okBody));
        local.client->callJSON<json>("b2_get_file_info", json::object());
        EXPECT_EQ(local.sleeper->delays(), (std::vector<double>{c.pause})) << c.retryAfter;
        const auto warnings = local.log->events(B2LogLevel::warning);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].message, "b2_get_file_info \u2192 429 too_many_requests, retry 1/4 in " + c.pauseText);
        EXPECT_EQ(warnings[0].detail, c.detail);
    }
}

TEST_F(Pipeline, GivesUpAfterTheAttemptLimit)
{
    // setDefault answers every try with 500, so the call uses all five attempts: one first try
    // plus four retries.
    t.transport->setDefault("b2_get_file_info", FakeReply::b2Error(500, "internal_error", "oops"));
    const B2Error error = catchB2Error([&] { call(); });
    ASSERT_EQ(error.kind(), B2Error::Kind::api);
    EXPECT_EQ(error.apiError()->status, 500);
    EXPECT_EQ(t.transport->count("b2_get_file_info"), 5u);
    // Each pause is 0.5 seconds more than 1.5 raised to the retry number minus one, giving 1.5,
    // 2.0, 2.75 and 3.875.
    EXPECT_EQ(t.sleeper->delays(), (std::vector<double>{1.5, 2.0, 2.75, 3.875}));

    const auto events = apiEvents();
    ASSERT_EQ(events.size(), 5u);
    // The first four events are the retry warnings, numbered 1/4 to 4/4.
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(events[i].message.find(fmt::format("retry {}/4", i + 1)) != std::string::npos) << events[i].message;
    // The final failure is logged once at error level with status and code, and the call throws
    // the API error.
    EXPECT_EQ(events[4].level, B2LogLevel::error);
    EXPECT_EQ(events[4].message, "b2_get_file_info failed: 500 internal_error");
    EXPECT_EQ(events[4].detail, std::string("oops"));
}

TEST_F(Pipeline, AttemptLimitOfOneOrLessNeverRetries)
{
    // send takes the attempt limit directly; a limit of one, of zero and a negative one all give a
    // single try and no pause.
    for (int limit : {1, 0, -3}) {
        TestClient local;
        local.authorizes();
        local.transport->setDefault("op", FakeReply::b2Error(503, "service_unavailable", ""));
        // isSuccessStatus decides which statuses are accepted, and the lambda rebuilds the request
        // from the current authorization on each try.
        EXPECT_THROW(local.client->send("op", limit, &B2Client::isSuccessStatus,
                                        [](const B2Authorization& a) { return B2Client::makeJSONRequest(a, "v4", "op", "{}"); }),
                     B2Error);
        EXPECT_EQ(local.transport->count("op"), 1u) << limit;
        EXPECT_TRUE(local.sleeper->delays().empty());
    }
}

TEST_F(Pipeline, ExpiredTokenIsRenewedOnceWithoutSleeping)
{
    FakeAuthorizationOptions second;
    second.token = "token-2";
    // The queued authorization replies are used in order: the first for the initial authorization,
    // the second for the renewal, which returns token-2.
    t.transport->enqueue("b2_authorize_account", FakeReply::json(200, fakeAuthorizationJSON()));
    t.transport->enqueue("b2_authorize_account", FakeReply::json(200, fakeAuthorizationJSON(second)));
    // expired_auth_token triggers one renewal and an immediate resend with the new token, with no
    // sleep.
    t.transport->enqueue("b2_get_file_info", FakeReply::b2Error(401, "expired_auth_token", "expired"));
    t.transport->enqueue("b2_get_file_info", FakeReply::json(200, okBody));
    call();

    EXPECT_EQ(t.transport->count("b2_authorize_account"), 2u);
    const auto sent = t.transport->requests("b2_get_file_info");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].header("Authorization"), std::string("token-2"));
    EXPECT_TRUE(t.sleeper->delays().empty());
    const auto events = apiEvents();
    ASSERT_EQ(events.size(), 2u);
    // The renewal is announced at info level under auth; the second event is the debug line for
    // the accepted answer.
    EXPECT_EQ(events[0], (B2LogEvent{B2LogLevel::info, "auth", "Authorization token expired, renewing", std::nullopt}));
    EXPECT_EQ(t.client->currentAuthorization()->authorizationToken, "token-2");
}

TEST_F(Pipeline, TokenIsRenewedOnlyOncePerCall)
{
    // Both token codes renew, but a second 401 after the renewal ends the call: two tries, two
    // authorizations and one error line.
    for (const char* code : {"expired_auth_token", "bad_auth_token"}) {
        TestClient local;
        local.authorizes();
        local.transport->setDefault("b2_get_file_info", FakeReply::b2Error(401, code, "nope"));
        const B2Error error = catchB2Error([&] { local.client->callJSON<json>("b2_get_file_info", json::object()); });
        EXPECT_EQ(error.apiError()->code, code);
        EXPECT_EQ(local.transport->count("b2_get_file_info"), 2u);
        EXPECT_EQ(local.transport->count("b2_authorize_account"), 2u);
        const auto errors = local.log->events(B2LogLevel::error);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].message, std::string("b2_get_file_info failed: 401 ") + code);
    }
}

TEST_F(Pipeline, UnauthorizedAndClientErrorsFailAtOnce)
{
    // A 401 with code unauthorized is not renewed, and 400, 403 and 404 are not retried: each
    // fails after one try with one error line.
    for (const auto& [status, code] : std::vector<std::pair<int, std::string>>{
             {401, "unauthorized"}, {400, "bad_request"}, {403, "transaction_cap_exceeded"}, {404, "not_found"}}) {
        TestClient local;
        local.authorizes();
        local.transport->setDefault("b2_get_file_info", FakeReply::b2Error(status, code, ""));
        const B2Error error = catchB2Error([&] { local.client->callJSON<json>("b2_get_file_info", json::object()); });
        EXPECT_EQ(error.apiError()->status, status);
        EXPECT_EQ(local.transport->count("b2_get_file_info"), 1u) << code;
        EXPECT_EQ(local.transport->count("b2_authorize_account"), 1u) << code;
        EXPECT_EQ(local.log->events(B2LogLevel::error).size(), 1u);
    }
}

TEST_F(Pipeline, RenewalDoesNotUseAnAttempt)
{
    // The renewal after the 401 takes no retry number, so the two 503s that follow are still retry
    // 1/4 and 2/4.
    t.transport->enqueue("b2_get_file_info", FakeReply::b2Error(401, "expired_auth_token", ""));
    t.transport->enqueue("b2_get_file_info", FakeReply::b2Error(503, "service_unavailable", ""));
    t.transport->enqueue("b2_get_file_info", FakeReply::b2Error(503, "service_unavailable", ""));
    t.transport->enqueue("b2_get_file_info", FakeReply::json(200, okBody));
    call();
    const auto warnings = t.log->events(B2LogLevel::warning);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].message.find("retry 1/4"), std::string::npos);
    EXPECT_NE(warnings[1].message.find("retry 2/4"), std::string::npos);
}

TEST_F(Pipeline, StatusStatedInTheBodyWins)
{
    // The HTTP status is 503, but the body's status of 400 is the one used, so the call fails at
    // once as a bad request.
    t.transport->enqueue("b2_get_file_info",
                         FakeReply::json(503, {{"status", 400}, {"code", "bad_request"}, {"message", "bad"}}));
    const B2Error error = catchB2Error([&] { call(); });
    EXPECT_EQ(error.apiError()->status, 400);
    EXPECT_EQ(t.transport->count("b2_get_file_info"), 1u);
    EXPECT_EQ(t.log->events(B2LogLevel::error)[0].message, "b2_get_file_info failed: 400 bad_request");
}

TEST_F(Pipeline, ConnectionTroubleIsRetried)
{
    // Three lost connections and then a 200: each failure is a warning, and only the success
    // writes a debug line.
    for (int i = 0; i < 3; ++i)
        t.transport->enqueue("b2_get_file_info", FakeReply::connectionLost());
    t.transport->enqueue("b2_get_file_info", FakeReply::json(200, okBody));
    call();
    const auto warnings = t.log->events(B2LogLevel::warning);
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_EQ(warnings[0].message, "b2_get_file_info connection failed, retry 1/4 in 1.5s");
    EXPECT_EQ(warnings[1].message, "b2_get_file_info connection failed, retry 2/4 in 2.0s");
    // The 2.75 s pause is printed to one decimal as 2.8s.
    EXPECT_EQ(warnings[2].message, "b2_get_file_info connection failed, retry 3/4 in 2.8s");
    // The detail holds the transport error's text.
    EXPECT_EQ(warnings[0].detail, std::string("Failure when receiving data from the peer"));
    EXPECT_EQ(t.log->events(B2LogLevel::debug).size(), 1u);
}

TEST_F(Pipeline, ConnectionTroubleOnEveryTryGivesUp)
{
    // When every try loses the connection, the call throws the transport error itself, not a
    // B2Error, after five tries and four warnings.
    t.transport->setDefault("b2_get_file_info", FakeReply::connectionLost());
    EXPECT_THROW(call(), B2TransportError);
    EXPECT_EQ(t.transport->count("b2_get_file_info"), 5u);
    EXPECT_EQ(t.log->events(B2LogLevel::warning).size(), 4u);
    const auto errors = t.log->events(B2LogLevel::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "b2_get_file_info gave up after 5 attempts");
    EXPECT_EQ(errors[0].detail, std::string("Failure when receiving data from the peer"));
}

TEST_F(Pipeline, StatusAndConnectionRetriesShareOneCounter)
{
    // Lost connections and 503s draw from one attempt budget, so five failures of either kind end
    // the call.
    t.transport->enqueue("b2_get_file_info", FakeReply::connectionLost());
    t.transport->enqueue("b2_get_file_info", FakeReply::b2Error(503, "service_unavailable", ""));
    t.transport->enqueue("b2_get_file_info", FakeReply::connectionLost());
    t.transport->enqueue("b2_get_file_info", FakeReply::b2Error(503, "service_unavailable", ""));
    t.transport->enqueue("b2_get_file_info", FakeReply::b2Error(503, "service_unavailable", ""));
    EXPECT_THROW(call(), B2Error);
    EXPECT_EQ(t.transport->count("b2_get_file_info"), 5u);
}

TEST_F(Pipeline, StopDuringTheSendEndsTheCall)
{
    // hang keeps the reply pending until the call's stop token is triggered.
    t.transport->enqueue("b2_get_file_info", FakeReply::hang());
    std::stop_source stop;
    std::thread stopper([&] {
        // Waiting for two requests makes sure the stop arrives while the call is in flight, not
        // before it was sent.
        t.transport->waitForRequests(2); // authorization + the hanging call
        stop.request_stop();
    });
    EXPECT_THROW(call(stop.get_token()), B2CancellationError);
    stopper.join();
    const auto events = apiEvents();
    ASSERT_EQ(events.size(), 1u);
    // A stop is logged only as a debug line and raised as B2CancellationError, with no warning or
    // error line.
    EXPECT_EQ(events[0], (B2LogEvent{B2LogLevel::debug, "api", "b2_get_file_info stopped", std::nullopt}));
}

TEST_F(Pipeline, StopDuringTheSleepEndsTheCallWithoutAnotherLine)
{
    t.transport->setDefault("b2_get_file_info", FakeReply::b2Error(503, "service_unavailable", ""));
    // The sleeper cancels on its second pause: the first pause passes, and the second try is
    // followed by its warning and then the cancellation, with no further line.
    t.sleeper->cancelOnSleep(2);
    EXPECT_THROW(call(), B2CancellationError);
    EXPECT_EQ(t.transport->count("b2_get_file_info"), 2u);
    EXPECT_EQ(t.log->events(B2LogLevel::warning).size(), 2u);
    EXPECT_TRUE(t.log->events(B2LogLevel::error).empty());
    EXPECT_EQ(t.log->events(B2LogLevel::debug).size(), 0u);
}

TEST_F(Pipeline, NonJSONErrorBody)
{
    // A body that is not JSON still gives an API error: the code becomes unknown and the message
    // is the raw body.
    t.transport->enqueue("b2_get_file_info", FakeReply::text(403, "<html>Forbidden</html>"));
    const B2Error error = catchB2Error([&] { call(); });
    EXPECT_EQ(*error.apiError(), (B2APIError{403, "unknown", "<html>Forbidden</html>"}));
    EXPECT_EQ(t.log->events(B2LogLevel::error)[0].message, "b2_get_file_info failed: 403 unknown");
}

TEST_F(Pipeline, AnswerThatDoesNotDecode)
{
    // fromJSON reads a required name with at, which throws on the reply below because that reply
    // only has other.
    struct Answer {
        std::string name;
        static Answer fromJSON(const json& j) { return {j.at("name").get<std::string>()}; }
    };
    t.transport->enqueue("b2_get_file_info", FakeReply::json(200, {{"other", 1}}));
    const B2Error error = catchB2Error([&] { t.client->callJSON<Answer>("b2_get_file_info", json::object()); });
    // A decoding failure is reported as invalidResponse, with the operation name in front of the
    // text.
    EXPECT_EQ(error.kind(), B2Error::Kind::invalidResponse);
    EXPECT_TRUE(error.text().starts_with("b2_get_file_info: ")) << error.text();
    // The 200 was logged as accepted before decoding failed, and the failure adds no line.
    EXPECT_EQ(t.log->events().size(), 1u); // the accepted line only
}

TEST_F(Pipeline, RefusedAuthorizationEndsTheCallWithoutALine)
{
    // This client has no authorization arranged, so b2_authorize_account gets the default 401.
    TestClient local;
    local.transport->setDefault("b2_authorize_account", FakeReply::b2Error(401, "unauthorized", "bad key"));
    const B2Error error = catchB2Error([&] { local.client->callJSON<json>("b2_get_file_info", json::object()); });
    EXPECT_EQ(*error.apiError(), (B2APIError{401, "unauthorized", "bad key"}));
    // A refused authorization sends no call and writes no log line; the authorization's API error
    // is thrown unchanged.
    EXPECT_EQ(local.transport->count("b2_get_file_info"), 0u);
    EXPECT_TRUE(local.log->events().empty());
}

TEST_F(Pipeline, SendForFileDeletesRefusedFilesAndHandsOverTheAccepted)
{
    // The 503 reply is written to a file as well; that file is read for the warning detail and
    // removed before the retry.
    t.transport->enqueue("b2_download_file_by_id", FakeReply::b2Error(503, "service_unavailable", "later"));
    t.transport->enqueue("b2_download_file_by_id", FakeReply::text(200, "file body"));
    std::vector<std::int64_t> progress;
    // Both full and partial content count as accepted.
    const auto accepts = [](int s) { return s == 200 || s == 206; };
    const B2DownloadResult result = t.client->sendForFile(
        "b2_download_file_by_id", t.client->retryPolicy().maxDataAttempts, accepts,
        [](const B2Authorization& a) {
            B2HTTPRequest r;
            r.url = a.storage.downloadURL + "/b2api/v4/b2_download_file_by_id?fileId=f1";
            r.setHeader("Authorization", a.authorizationToken);
            return r;
        },
        [&](std::int64_t done, std::int64_t) { progress.push_back(done); });
    std::ifstream in(result.file);
    std::string body((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(body, "file body");
    EXPECT_EQ(result.response.status, 200);
    EXPECT_EQ(progress.back(), 9);
    EXPECT_EQ(t.log->events(B2LogLevel::warning)[0].detail, std::string("later"));
    // Only the accepted file is left behind.
    std::size_t mine = 0;
    // The accepted file outlives the call and belongs to the caller, which removes it at the end
    // of the test.
    for (const auto& entry : std::filesystem::directory_iterator(result.file.parent_path()))
        if (entry.path() == result.file)
            ++mine;
    EXPECT_EQ(mine, 1u);
    std::filesystem::remove(result.file);
}

TEST_F(Pipeline, SendForFileRemovesTheFileOfEveryRefusal)
{
    // With a limit of 3 every try writes a download file; downloadedFiles lists all three, and
    // none may still exist after the throw.
    t.transport->setDefault("b2_download_file_by_id", FakeReply::b2Error(500, "internal_error", "gone"));
    EXPECT_THROW(t.client->sendForFile("b2_download_file_by_id", 3, &B2Client::isSuccessStatus,
                                       [](const B2Authorization& a) {
                                           B2HTTPRequest r;
                                           r.url = a.storage.downloadURL + "/b2api/v4/b2_download_file_by_id?fileId=x";
                                           return r;
                                       }),
                 B2Error);
    const auto files = t.transport->downloadedFiles();
    ASSERT_EQ(files.size(), 3u);
    for (const auto& file : files)
        EXPECT_FALSE(std::filesystem::exists(file)) << file;
    // The detail comes from the last refused file's contents, so it is read before that file is
    // removed.
    EXPECT_EQ(t.log->events(B2LogLevel::error)[0].detail, std::string("gone")); // read from the file before it went
}

TEST(B2PipelineHelpers, PercentEncodedFileNames)
{
    // percentEncodedFileName keeps unreserved characters and the slash and encodes each UTF-8 byte
    // of é on its own; the percent sign itself becomes %25.
    EXPECT_EQ(percentEncodedFileName("a b/\xC3\xA9.txt"), "a%20b/%C3%A9.txt");
    EXPECT_EQ(percentEncodedFileName("Az09-._~/"), "Az09-._~/");
    EXPECT_EQ(percentEncodedFileName("100%+&?#"), "100%25%2B%26%3F%23");
    // percentEncoded also encodes the slash, as %2F.
    EXPECT_EQ(percentEncoded("a/b c"), "a%2Fb%20c");
}

TEST(B2PipelineHelpers, JSONRequestJoinsThePath)
{
    B2Authorization a;
    a.authorizationToken = "tok";
    // An API URL with or without a trailing slash gives a single slash before /b2api.
    for (const char* base : {"https://api004.backblazeb2.com", "https://api004.backblazeb2.com/"}) {
        a.storage.apiURL = base;
        const B2HTTPRequest r = B2Client::makeJSONRequest(a, "v4", "b2_list_buckets", "{}");
        EXPECT_EQ(r.url, "https://api004.backblazeb2.com/b2api/v4/b2_list_buckets");
        EXPECT_EQ(r.method, "POST");
        // The token is set as the authorization header with no prefix.
        EXPECT_EQ(r.header("authorization"), std::string("tok"));
        EXPECT_EQ(r.body, "{}");
    }
}

TEST_F(Pipeline, ABusyAuthorizationDuringARenewalIsRetried)
{
    struct Case {
        FakeReply authorizationAnswer;
        bool retried;
    };
    // The renewal's own authorization reply decides the outcome: 503, 429 and a lost connection
    // are retried after one 1.5 s pause counted as retry 1/4, while a 401 unauthorized ends the
    // call after two authorizations without sleeping.
    const Case cases[] = {
        {FakeReply::b2Error(503, "service_unavailable", "busy"), true},
        {FakeReply::b2Error(429, "too_many_requests", "slow down"), true},
        {FakeReply::connectionLost(), true},
        {FakeReply::b2Error(401, "unauthorized", "key refused"), false},
    };
    for (const auto& c : cases) {
        TestClient local{B2Credentials{"k", "s"}, 0.5};
        FakeAuthorizationOptions second;
        second.token = "token-2";
        // The three authorization replies serve, in order, the initial authorization, the
        // renewal's first try and its retry, which returns token-2.
        local.transport->enqueue("b2_authorize_account", FakeReply::json(200, fakeAuthorizationJSON()));
        local.transport->enqueue("b2_authorize_account", c.authorizationAnswer);
        local.transport->enqueue("b2_authorize_account", FakeReply::json(200, fakeAuthorizationJSON(second)));
        local.transport->enqueue("b2_get_file_info", FakeReply::b2Error(401, "expired_auth_token", "expired"));
        local.transport->enqueue("b2_get_file_info", FakeReply::json(200, okBody));
        if (!c.retried) {
            const B2Error error = catchB2Error([&] { local.client->callJSON<json>("b2_get_file_info", json::object()); });
            EXPECT_EQ(error.apiError()->code, "unauthorized");
            EXPECT_EQ(local.transport->count("b2_authorize_account"), 2u);
            EXPECT_TRUE(local.sleeper->delays().empty());
            continue;
        }
        local.client->callJSON<json>("b2_get_file_info", json::object());
        EXPECT_EQ(local.transport->count("b2_authorize_account"), 3u);
        EXPECT_EQ(local.transport->requests("b2_get_file_info").back().header("Authorization"), std::string("token-2"));
        EXPECT_EQ(local.sleeper->delays(), (std::vector<double>{1.5}));
        const auto warnings = local.log->events(B2LogLevel::warning);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].message.find("retry 1/4 in 1.5s"), std::string::npos) << warnings[0].message;
    }
}

TEST_F(Pipeline, ABusyAuthorizationCountsAgainstTheAttemptLimit)
{
    TestClient local;
    // Authorization failures use the same five-attempt budget, so the call never sends
    // b2_get_file_info.
    local.transport->setDefault("b2_authorize_account", FakeReply::b2Error(503, "service_unavailable", "busy"));
    const B2Error error = catchB2Error([&] { local.client->callJSON<json>("b2_get_file_info", json::object()); });
    EXPECT_EQ(error.apiError()->status, 503);
    EXPECT_EQ(local.transport->count("b2_authorize_account"), 5u);
    EXPECT_EQ(local.transport->count("b2_get_file_info"), 0u);
    auto warnings = local.log->events(B2LogLevel::warning);
    ASSERT_EQ(warnings.size(), 4u);
    EXPECT_EQ(warnings[0].message.rfind("b2_authorize_account \u2192 503 service_unavailable, retry 1/4 in ", 0), 0u)
        << warnings[0].message;
    // A warning for an authorization retry names the call it was made for in the detail.
    EXPECT_EQ(warnings[0].detail, std::string("busy (for b2_get_file_info)"));
}

// A try that may have reached B2 without an answer coming back (connection trouble after sending, a 5xx answer,
// a stop while in flight) is counted, on the answer finally accepted and on the error the call ends with.
TEST(B2PipelineLostTries, CountsTheTriesThatMayHaveReachedB2)
{
    const FakeReply ok = FakeReply::json(200, okBody);
    const FakeReply lost = FakeReply::connectionLost();
    // A timeout counts as a try that may have reached B2, while a refused connection and a TLS
    // failure count as never sent.
    const FakeReply timedOut = FakeReply::failure(B2TransportError(B2TransportError::Code::timedOut, "timed out"));
    const FakeReply unreachable =
        FakeReply::failure(B2TransportError(B2TransportError::Code::cannotConnect, "connection refused"));
    const FakeReply tls = FakeReply::failure(B2TransportError(B2TransportError::Code::tls, "handshake failed"));
    const FakeReply busy = FakeReply::b2Error(503, "service_unavailable", "busy");
    const FakeReply failed = FakeReply::b2Error(500, "internal_error", "oops");
    const FakeReply tooMany = FakeReply::b2Error(429, "too_many_requests", "slow down");
    const FakeReply expired = FakeReply::b2Error(401, "expired_auth_token", "renew");
    const FakeReply refused = FakeReply::b2Error(400, "bad_request", "no");
    // This reply throws B2CancellationError from the transport, as a stop during the send would.
    const FakeReply stopped = FakeReply::failure(B2CancellationError());

    struct Case {
        const char* name;
        std::vector<FakeReply> replies;
        int lostTries;
        const char* ending; // "answer" or the error the call ends with
        int cancelOnSleep = 0;
    };
    // Only lost connections, timeouts, 5xx answers and stops in flight add to the count: lost then
    // stopped gives 2, a 503 stopped during its pause gives 1, and 429, 401, 400, refused
    // connections and TLS failures add nothing.
    const Case cases[] = {
        {"answered at once", {ok}, 0, "answer"},
        {"connection lost, then answered", {lost, ok}, 1, "answer"},
        {"timed out, then answered", {timedOut, ok}, 1, "answer"},
        {"never connected, then answered", {unreachable, tls, ok}, 0, "answer"},
        {"answered 5xx twice, then answered", {busy, failed, ok}, 2, "answer"},
        {"slowed down and renewed, then answered", {tooMany, expired, ok}, 0, "answer"},
        {"connection lost, then refused", {lost, refused}, 1, "B2Error"},
        {"busy on every try", {busy, busy, busy, busy, busy}, 5, "B2Error"},
        {"connection lost on every try", {lost, lost, lost, lost, lost}, 5, "B2TransportError"},
        {"connection lost, then never connected", {lost, unreachable, unreachable, unreachable, unreachable}, 1,
         "B2TransportError"},
        {"stopped in flight after a lost try", {lost, stopped}, 2, "B2CancellationError"},
        {"stopped while waiting after a 5xx", {busy}, 1, "B2CancellationError", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestClient t;
        t.authorizes();
        for (const auto& reply : c.replies)
            t.transport->enqueue("b2_get_file_info", reply);
        if (c.cancelOnSleep)
            t.sleeper->cancelOnSleep(c.cancelOnSleep);
        std::string ending;
        // -1 marks a count never read, so a path that sets no count fails the comparison.
        int counted = -1;
        try {
            // postJSON returns the response, whose lostTries holds the count when the call
            // succeeds.
            counted = t.client->postJSON("b2_get_file_info", json{{"fileId", "f1"}}).response.lostTries;
            ending = "answer";
        } catch (const B2Error& error) {
            ending = "B2Error";
            counted = error.lostTries();
        } catch (const B2TransportError& error) {
            ending = "B2TransportError";
            counted = error.lostTries();
        } catch (const B2CancellationError& error) {
            ending = "B2CancellationError";
            // The cancellation's count is read through the lostTries helper that takes an
            // exception_ptr.
            counted = lostTries(std::make_exception_ptr(error));
        }
        EXPECT_EQ(ending, c.ending);
        EXPECT_EQ(counted, c.lostTries);
        // Every queued reply must be used, so each case ends exactly where its list ends.
        EXPECT_EQ(t.transport->count("b2_get_file_info"), c.replies.size());
    }
}

// One failed authorization reaches every call that waited for it; each call's count stays its own.
TEST(B2PipelineLostTries, CallsSharingAFailedAuthorizationCarryTheirOwnCounts)
{
    TestClient t;
    t.authorizes();
    // Running the initial authorization now uses the arranged reply, so the renewal gets the gated
    // reply queued below.
    t.client->authorization();
    // The first call's try is answered 5xx, then its token has expired; the renewal is refused.
    t.transport->enqueue("b2_get_file_info", FakeReply::b2Error(503, "service_unavailable", "busy"));
    t.transport->enqueue("b2_get_file_info", FakeReply::b2Error(401, "expired_auth_token", "renew"));
    auto gate = std::make_shared<FakeGate>();
    // waitingFor holds this reply until the gate opens, which keeps the renewal pending while the
    // second call arrives.
    t.transport->enqueue("b2_authorize_account",
                         FakeReply::b2Error(401, "unauthorized", "key deleted").waitingFor(gate));
    // Returns the exception the call ended with; a success counts as a test failure.
    auto call = [&](const char* fileID) {
        try {
            t.client->postJSON("b2_get_file_info", json{{"fileId", fileID}});
        } catch (...) {
            return std::current_exception();
        }
        ADD_FAILURE() << "the call succeeded";
        return std::exception_ptr();
    };
    std::exception_ptr first;
    std::thread renewing([&] { first = call("f1"); });
    // The authorization plus the first call's two tries and its renewal have arrived.
    ASSERT_TRUE(t.transport->waitForRequests(4));
    // The second call waits for the same renewal.
    std::exception_ptr second;
    std::thread waiting([&] { second = call("f2"); });
    // Spins until the client reports a call waiting on the pending authorization, so the second
    // call shares that renewal instead of starting its own.
    while (t.client->authorizationWaiters() < 1)
        std::this_thread::yield();
    // Opening the gate delivers the 401 to the renewal and to each call waiting on it.
    gate->open();
    renewing.join();
    waiting.join();
    EXPECT_EQ(catchB2Error([&] { std::rethrow_exception(first); }).apiError()->code, "unauthorized");
    EXPECT_EQ(catchB2Error([&] { std::rethrow_exception(second); }).apiError()->code, "unauthorized");
    // The first call's 503 try may have reached B2, so it counts 1; the second call sent nothing
    // before failing, so it counts 0.
    EXPECT_EQ(lostTries(first), 1);
    EXPECT_EQ(lostTries(second), 0);
}
