#pragma once

// Test doubles for the clock, the randomness and the log of a client.
//
// Keeping a test cheap here (the whole suite runs with sanitizers, possibly on two cores): script B2 with a
// FakeTransport, or share one emulator per test program; let the FakeSleeper take every pause a retry asks
// for and assert on delays() instead of waiting; wait for a condition (a FakeGate, a future), never for a fixed
// time; add a test to the area's existing *Tests.cpp rather than a new program.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2Log.h"
#include "Nuvelo/core/B2Transport.h"
#include "Nuvelo/testsupport/FakeTransport.h"

namespace nuvelo::testsupport {

// Records every requested pause and returns at once (B2CancellationError when already stopped, or on the
// sleep chosen with cancelOnSleep).
class FakeSleeper final : public B2Sleeper {
public:
    void sleep(double seconds, std::stop_token stop) override;

    std::vector<double> delays() const;
    // Makes sleep number n (from 1) throw B2CancellationError.
    void cancelOnSleep(int n);
    // Runs before each sleep returns (for example to script the next reply).
    void setOnSleep(std::function<void(double)> onSleep);

private:
    mutable std::mutex m_mutex;
    std::vector<double> m_delays;
    int m_cancelOn = 0;
    std::function<void(double)> m_onSleep;
};

inline B2Jitter fixedJitter(double value)
{
    return [value] { return value; };
}

// Keeps every event, thread-safely.
class RecordingLogSink final : public B2LogSink {
public:
    void log(const B2LogEvent& event) override;

    std::vector<B2LogEvent> events() const;
    std::vector<B2LogEvent> events(B2LogLevel level) const;
    std::vector<std::string> messages() const;
    // Every message and detail, for checking that a secret never appears.
    std::string allText() const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::vector<B2LogEvent> m_events;
};

// A client over the given fakes with fixed jitter; defaults for what is not given.
struct TestClient {
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    std::shared_ptr<FakeSleeper> sleeper = std::make_shared<FakeSleeper>();
    std::shared_ptr<RecordingLogSink> log = std::make_shared<RecordingLogSink>();
    std::shared_ptr<B2Client> client;

    explicit TestClient(B2Credentials credentials = {"keyID-test", "appKey-SECRET"}, double jitter = 0.0,
                        B2RetryPolicy policy = {});
    // Scripts a default b2_authorize_account answer.
    TestClient& authorizes(const FakeAuthorizationOptions& options = {});
};

} // namespace nuvelo::testsupport
