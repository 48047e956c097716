/*
 * Computes back-off pauses, reads and prints Retry-After values, and sorts exceptions into retried
 * and final. The result of parseRetryAfter feeds delay as serverSeconds, and delay also absorbs
 * the infinities and NaN the parser can return. formatRetryDelay prints any double delay produces.
 * Both retry tests defer to isCancellation, so a user's stop is never retried.
 */
#include "Nuvelo/core/B2RetryPolicy.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "Nuvelo/core/B2Error.h"

namespace nuvelo {

double B2RetryPolicy::delay(int retry, std::optional<double> serverSeconds, double jitter) const
{
    if (serverSeconds) {
        const double requested = *serverSeconds;
        // A NaN or negative server value gives no pause; an infinite one is cut to
        // maxRetryAfterSeconds by the min below.
        if (std::isnan(requested) || requested < 0)
            return 0.0;
        return std::min(requested, maxRetryAfterSeconds);
    }
    // Retry 0 and retry 1 both give exponent 0. With the defaults, retry 3 gives 1.0 × 1.5² = 2.25
    // s, and a jitter of 0.4 makes it 2.65 s. A huge retry overflows pow to infinity, which is
    // capped at 64, so the result can reach maxDelaySeconds + 1.
    const double exponent = std::max(0, retry - 1);
    double pause = baseDelaySeconds * std::pow(multiplier, exponent);
    if (std::isnan(pause))
        pause = maxDelaySeconds;
    pause = std::min(pause, maxDelaySeconds);
    const double extra = std::isnan(jitter) ? 0.0 : std::clamp(jitter, 0.0, 1.0);
    return pause + extra;
}

std::string formatRetryDelay(double seconds)
{
    if (!std::isfinite(seconds))
        return fmt::format("{}s", seconds); // "infs", "nans": a server may send anything
    // The one-decimal rounding happens after this check, so 9.96 prints as "10.0s".
    if (seconds < 10.0)
        return fmt::format("{:.1f}s", seconds);
    // llround is only defined while the result fits; beyond that print the double's own digits.
    if (seconds < 9.2e18)
        return fmt::format("{}s", std::llround(seconds));
    return fmt::format("{:.0f}s", seconds);
}

std::optional<double> parseRetryAfter(std::string_view text)
{
    // std::from_chars accepts no leading '+', so it is stripped here; a lone "+" then counts as
    // empty.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    double value = 0;
    const char* end = text.data() + text.size();
    // from_chars also accepts "inf" and "nan", which pass through to delay.
    const auto result = std::from_chars(text.data(), end, value, std::chars_format::general);
    if (result.ptr != end)
        return std::nullopt;
    // On out_of_range, from_chars leaves value untouched, so the result is rebuilt from the text:
    // "1e-400" gives 0.0 and "-1e400" gives -HUGE_VAL.
    if (result.ec == std::errc::result_out_of_range) {
        // Still a number, just not representable: keep its sign and whether it is huge or tiny.
        const bool negative = text.front() == '-';
        const bool tiny = text.find("e-") != std::string_view::npos || text.find("E-") != std::string_view::npos;
        if (tiny)
            return negative ? -0.0 : 0.0;
        return negative ? -HUGE_VAL : HUGE_VAL;
    }
    if (result.ec != std::errc())
        return std::nullopt;
    return value;
}

bool isRetryableTransportError(const std::exception& error)
{
    return !isCancellation(error);
}

bool isRetryableUploadError(const std::exception& error)
{
    if (const auto* b2 = dynamic_cast<const B2Error*>(&error)) {
        // Only B2 error answers are retried; the library's own kinds, such as checksumMismatch or
        // missingPart, are final.
        if (b2->kind() != B2Error::Kind::api)
            return false;
        const B2APIError& api = *b2->apiError();
        return api.isRetryable() || api.isExpiredAuthToken();
    }
    return !isCancellation(error);
}

std::string retryReason(const std::exception& error)
{
    if (const auto* b2 = dynamic_cast<const B2Error*>(&error)) {
        if (b2->kind() != B2Error::Kind::api)
            return b2->description();
        const B2APIError& api = *b2->apiError();
        // A service_unavailable answer whose message contains "tome" gets the short text; any
        // other answer shows its status and code.
        if (api.code == "service_unavailable" && api.message.find("tome") != std::string::npos)
            return "B2 storage busy";
        return fmt::format("B2 {} {}", api.status, api.code);
    }
    return error.what();
}

} // namespace nuvelo
