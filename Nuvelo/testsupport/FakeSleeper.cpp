/*
 * Implements the test doubles: FakeSleeper records each requested pause and returns at once,
 * RecordingLogSink stores every log event, and TestClient builds a B2Client over a FakeTransport,
 * a FakeSleeper, fixed jitter and a RecordingLogSink. Each double guards its state with its own
 * mutex, and each accessor returns a copy taken under it.
 */
#include "Nuvelo/testsupport/FakeSleeper.h"

#include "Nuvelo/core/B2Error.h"

namespace nuvelo::testsupport {

void FakeSleeper::sleep(double seconds, std::stop_token stop)
{
    std::function<void(double)> onSleep;
    bool cancel = false;
    {
        std::lock_guard lock(m_mutex);
        // The delay is recorded before the cancel decision, so a cancelled sleep still shows in
        // delays().
        m_delays.push_back(seconds);
        // m_cancelOn counts from 1 against the size after the push. With cancelOnSleep(2), the
        // second sleep throws; the default 0 never matches.
        cancel = m_cancelOn == static_cast<int>(m_delays.size());
        onSleep = m_onSleep;
    }
    if (cancel || stop.stop_requested())
        throw B2CancellationError();
    if (onSleep)
        onSleep(seconds);
}

std::vector<double> FakeSleeper::delays() const
{
    std::lock_guard lock(m_mutex);
    return m_delays;
}

void FakeSleeper::cancelOnSleep(int n)
{
    std::lock_guard lock(m_mutex);
    m_cancelOn = n;
}

void FakeSleeper::setOnSleep(std::function<void(double)> onSleep)
{
    std::lock_guard lock(m_mutex);
    m_onSleep = std::move(onSleep);
}

void RecordingLogSink::log(const B2LogEvent& event)
{
    std::lock_guard lock(m_mutex);
    m_events.push_back(event);
}

std::vector<B2LogEvent> RecordingLogSink::events() const
{
    std::lock_guard lock(m_mutex);
    return m_events;
}

std::vector<B2LogEvent> RecordingLogSink::events(B2LogLevel level) const
{
    std::lock_guard lock(m_mutex);
    std::vector<B2LogEvent> out;
    for (const auto& e : m_events)
        if (e.level == level)
            out.push_back(e);
    return out;
}

std::vector<std::string> RecordingLogSink::messages() const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    for (const auto& e : m_events)
        out.push_back(e.message);
    return out;
}

std::string RecordingLogSink::allText() const
{
    std::lock_guard lock(m_mutex);
    std::string out;
    for (const auto& e : m_events) {
        // One line per event ("category message"), with the detail on its own following line when
        // present.
        out += e.category + " " + e.message + "\n";
        if (e.detail)
            out += *e.detail + "\n";
    }
    return out;
}

void RecordingLogSink::clear()
{
    std::lock_guard lock(m_mutex);
    m_events.clear();
}

TestClient::TestClient(B2Credentials credentials, double jitter, B2RetryPolicy policy)
{
    // The member initializers have already built the fakes, so the client and this struct share
    // them.
    client = B2Client::create(std::move(credentials), transport, policy, sleeper, fixedJitter(jitter), log);
}

TestClient& TestClient::authorizes(const FakeAuthorizationOptions& options)
{
    // Returns *this so a test can chain it right after construction.
    transport->setDefault("b2_authorize_account", FakeReply::json(200, fakeAuthorizationJSON(options)));
    return *this;
}

} // namespace nuvelo::testsupport
