/*
 * Builds the B2 plumbing the process shares and hands out clients over it. create assembles one
 * libcurl transport and one fan-out sink, the constructor keeps them with the authorization URL
 * and a sleeper, and makeClient wraps them into a new B2Client for each key, so all its clients
 * share one transport, sink and sleeper.
 */
#include "ProcessServices.h"

#include "ActivityLog.h"

#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2CurlTransport.h"

#include <QByteArray>

#include <random>

using namespace nuvelo;

ProcessServices::ProcessServices(std::shared_ptr<B2Transport> transport, std::shared_ptr<B2LogSink> log,
                                 std::string authorizationURL, std::shared_ptr<B2Sleeper> sleeper)
    : m_transport(std::move(transport))
    , m_log(std::move(log))
    , m_authorizationURL(std::move(authorizationURL))
    , m_sleeper(sleeper ? std::move(sleeper) : std::make_shared<B2SystemSleeper>())
{
}

std::shared_ptr<ProcessServices> ProcessServices::create(ActivityLog& log)
{
    // The same sink takes the clients' lines and the transport's metrics, so request metrics
    // appear in both logs beside the client's own messages.
    auto fanOut = std::make_shared<B2FanOutLogSink>(std::vector<std::shared_ptr<B2LogSink>>{
        log.sink(), std::make_shared<B2OSLogSink>("com.plovan.Nuvelo", "b2")});
    B2CurlTransport::Options options;
    options.maxConnectionsPerHost = 8;
    options.metrics = std::make_shared<B2LogMetricsSink>(fanOut);
    options.userAgent = userAgent();
    return std::make_shared<ProcessServices>(std::make_shared<B2CurlTransport>(std::move(options)), fanOut,
                                             authorizationURLFromEnvironment());
}

std::string ProcessServices::userAgent()
{
    return B2CurlTransport::userAgent("Ferrowind", FERROWIND_SHORT_VERSION,
                                      std::string("build ") + FERROWIND_BUILD_NUMBER);
}

std::string ProcessServices::authorizationURLFromEnvironment()
{
    // Trimmed before the test, so a value of only spaces counts as unset and gives B2's endpoint.
    const QByteArray value = qgetenv(authorizationURLVariable).trimmed();
    if (value.isEmpty())
        return std::string(B2Client::defaultAuthorizationURL);
    return value.toStdString();
}

std::shared_ptr<B2Client> ProcessServices::makeClient(const QString& keyID, const QString& applicationKey) const
{
    // 53 random bits scaled into [0, 1): every value is equally likely and 1 is never reached.
    B2Jitter jitter = [] {
        // One engine per thread, seeded once, so clients retrying on different threads draw jitter
        // without sharing or locking a generator.
        thread_local std::mt19937_64 engine{std::random_device{}()};
        return static_cast<double>(engine() >> 11) * 0x1.0p-53;
    };
    return B2Client::create(B2Credentials{keyID.toStdString(), applicationKey.toStdString()}, m_transport,
                            B2RetryPolicy::defaults(), m_sleeper, std::move(jitter), m_log, m_authorizationURL);
}
