#pragma once

// Attempt limits and back-off, plus the small tests that decide what is retried.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace nuvelo {

struct B2RetryPolicy {
    int maxAttempts = 5;       // tries of one request through the pipeline
    int maxDataAttempts = 20;  // tries of one transfer of file data
    double baseDelaySeconds = 1.0;
    double multiplier = 1.5;
    double maxDelaySeconds = 64.0;
    double maxRetryAfterSeconds = 300.0;

    static B2RetryPolicy defaults() { return {}; }

    // Pause before retry `retry` (from 1). A server-requested pause wins (clamped to
    // 0...maxRetryAfterSeconds, NaN counts as 0, no jitter); otherwise base × multiplier^(retry−1),
    // capped at maxDelaySeconds, plus the jitter clamped to 0...1 (NaN counts as 0).
    double delay(int retry, std::optional<double> serverSeconds, double jitter) const;

    friend bool operator==(const B2RetryPolicy&, const B2RetryPolicy&) = default;
};

// "1.0s", "2.2s", "10.0s" below ten seconds; "11s", "64s", "300s" from ten on. Any double gives a text.
std::string formatRetryDelay(double seconds);

// A "Retry-After" value read strictly as a C-locale decimal number, the whole text being the number
// (an optional leading "+" is accepted); leading blanks, empty text and HTTP dates give nothing.
std::optional<double> parseRetryAfter(std::string_view text);

// Every error except a cancellation. (The pipeline lets every B2Error through before asking.)
bool isRetryableTransportError(const std::exception& error);
// B2Error.api with 408, 429, 5xx or an expired/bad token; no other B2Error; any other non-cancellation.
bool isRetryableUploadError(const std::exception& error);
// Short reason for upload retry lines: "B2 storage busy", "B2 503 service_unavailable", a B2Error's
// description, or the error's own text.
std::string retryReason(const std::exception& error);

} // namespace nuvelo
