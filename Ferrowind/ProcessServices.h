#pragma once

#include <QString>

#include <memory>
#include <string>

class ActivityLog;

namespace nuvelo {
class B2Client;
class B2LogSink;
class B2Sleeper;
class B2Transport;
} // namespace nuvelo

// What every B2Client of the process shares: one transport (one connection pool, 8 connections per host, the
// application's user agent), one fan-out log sink (the activity log, then the system log) and the authorization
// URL. Made once at start-up and handed to the key store; tests make their own.
class ProcessServices {
public:
    // The environment variable that points the application at another authorization URL (the emulator).
    static constexpr const char* authorizationURLVariable = "FERROWIND_AUTH_URL";

    ProcessServices(std::shared_ptr<nuvelo::B2Transport> transport, std::shared_ptr<nuvelo::B2LogSink> log,
                    std::string authorizationURL, std::shared_ptr<nuvelo::B2Sleeper> sleeper = {});

    // The application's services: the libcurl transport whose metrics go to the fan-out sink, the activity
    // log's sink and the system log (subsystem "com.plovan.Nuvelo", category "b2"), and the authorization URL
    // from FERROWIND_AUTH_URL when it is set.
    static std::shared_ptr<ProcessServices> create(ActivityLog& log);

    // "Ferrowind/<short version>+Linux/<kernel release> (build <build number>)".
    static std::string userAgent();
    // FERROWIND_AUTH_URL when set and not empty, else B2's own endpoint.
    static std::string authorizationURLFromEnvironment();

    // A new client for the key, with the shared transport and log, the default retry policy, the system
    // sleeper and a uniform jitter in [0, 1). No network activity.
    std::shared_ptr<nuvelo::B2Client> makeClient(const QString& keyID, const QString& applicationKey) const;

    const std::shared_ptr<nuvelo::B2Transport>& transport() const { return m_transport; }
    const std::shared_ptr<nuvelo::B2LogSink>& log() const { return m_log; }
    const std::string& authorizationURL() const { return m_authorizationURL; }

private:
    std::shared_ptr<nuvelo::B2Transport> m_transport;
    std::shared_ptr<nuvelo::B2LogSink> m_log;
    std::string m_authorizationURL;
    std::shared_ptr<nuvelo::B2Sleeper> m_sleeper;
};
