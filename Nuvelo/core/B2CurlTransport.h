#pragma once

// The transport on libcurl: one multi handle (one connection pool, at most maxConnectionsPerHost
// connections per host) driven by one I/O thread. Build one per process and share it.
//
// Time-outs are idle time-outs (no byte moved for the request's timeoutSeconds), never total ones. A stop
// aborts the exchange within a fraction of a second. TLS verification is always on; plain http is refused
// except to loopback hosts. Requests whose headers carry CR, LF or NUL are refused before anything is sent.
// Verbose output is never turned on, so no header (tokens, Basic credentials) reaches any output.
// A request other than a GET without a body or a HEAD is sent at most once: when a pooled connection dies before
// the answer and libcurl would send the request again on a fresh one, the exchange fails instead with
// B2TransportError::Code::connectionLost (the request may have reached B2), and the caller decides on a resend.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Nuvelo/core/B2Log.h"
#include "Nuvelo/core/B2Transport.h"

namespace nuvelo {

class B2CurlTransport final : public B2Transport {
public:
    static constexpr int defaultMaxConnectionsPerHost = 8;

    struct Options {
        int maxConnectionsPerHost = defaultMaxConnectionsPerHost;
        std::shared_ptr<B2MetricsSink> metrics; // receives one record per finished exchange
        std::string userAgent = defaultUserAgent();
    };

    B2CurlTransport();
    explicit B2CurlTransport(Options options);
    ~B2CurlTransport() override;

    B2DataResult data(const B2HTTPRequest& request, std::stop_token stop) override;
    B2DataResult upload(const B2HTTPRequest& request, std::string_view body, const B2ProgressCallback& onProgress,
                        std::stop_token stop) override;
    B2DownloadResult download(const B2HTTPRequest& request, const B2ProgressCallback& onProgress,
                              std::stop_token stop) override;

    // product "/" version "+Linux/" major.minor.patch of the running kernel, then " (" comment ")" if given.
    static std::string userAgent(std::string_view product, std::string_view version,
                                 const std::optional<std::string>& comment = std::nullopt);
    // userAgent("Nuvelo", "1.0").
    static std::string defaultUserAgent();

    int configuredMaxConnectionsPerHost() const;
    const std::string& configuredUserAgent() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace nuvelo
