/*
 * Implements the log-level conversions, the sink shortcuts, the syslog and fan-out sinks, the
 * bridge from transaction metrics to a log line, and the byte-count formatter that bridge uses.
 * Each B2LogSink shortcut packs its arguments into a B2LogEvent and hands it to the virtual log().
 * B2OSLogSink filters by its lowest level and by the process's syslog mask before writing, and
 * B2FanOutLogSink forwards each event to its members. B2LogMetricsSink::event builds one debug
 * line from B2TransactionMetrics with bytesPerSecond, wholeNumber and formattedByteCount, and
 * record passes that line to the wrapped sink. None of these functions keeps mutable state.
 */
#include "Nuvelo/core/B2Log.h"

#include <cmath>
#include <limits>
#include <syslog.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace nuvelo {

std::optional<B2LogLevel> b2LogLevelFromRaw(std::int64_t raw)
{
    // The accepted range 0...4 matches the enumerators debug through error, so the cast below only
    // ever yields a named level; from_json relies on this to reject other numbers.
    if (raw < 0 || raw > 4)
        return std::nullopt;
    return static_cast<B2LogLevel>(raw);
}

const char* label(B2LogLevel level)
{
    switch (level) {
    case B2LogLevel::debug: return "Debug";
    case B2LogLevel::info: return "Info";
    case B2LogLevel::notice: return "Notice";
    case B2LogLevel::warning: return "Warning";
    case B2LogLevel::error: return "Error";
    }
    // Reached only for a value outside the five enumerators, which is labelled like the lowest
    // level.
    return "Debug";
}

void to_json(nlohmann::json& json, const B2LogLevel& level)
{
    json = rawValue(level);
}

void from_json(const nlohmann::json& json, B2LogLevel& level)
{
    // Floats and other JSON types are refused before get<std::int64_t>, so 3.7 fails instead of
    // being truncated to warning.
    if (!json.is_number_integer())
        throw nlohmann::json::type_error::create(302, std::string("log level must be an integer, but is ") + json.type_name(), &json);
    const auto decoded = b2LogLevelFromRaw(json.get<std::int64_t>());
    if (!decoded)
        throw nlohmann::json::out_of_range::create(406, "log level must lie in 0...4", &json);
    level = *decoded;
}

// Every shortcut moves its by-value arguments into the event, so the sink sees only the assembled
// B2LogEvent.
void B2LogSink::debug(std::string category, std::string message, std::optional<std::string> detail)
{
    log({B2LogLevel::debug, std::move(category), std::move(message), std::move(detail)});
}

void B2LogSink::info(std::string category, std::string message, std::optional<std::string> detail)
{
    log({B2LogLevel::info, std::move(category), std::move(message), std::move(detail)});
}

void B2LogSink::notice(std::string category, std::string message, std::optional<std::string> detail)
{
    log({B2LogLevel::notice, std::move(category), std::move(message), std::move(detail)});
}

void B2LogSink::warning(std::string category, std::string message, std::optional<std::string> detail)
{
    log({B2LogLevel::warning, std::move(category), std::move(message), std::move(detail)});
}

void B2LogSink::error(std::string category, std::string message, std::optional<std::string> detail)
{
    log({B2LogLevel::error, std::move(category), std::move(message), std::move(detail)});
}

B2OSLogSink::B2OSLogSink(std::string subsystem, std::string category, B2LogLevel lowest)
    : m_subsystem(std::move(subsystem)), m_category(std::move(category)), m_lowest(lowest)
{
}

bool B2OSLogSink::writes(B2LogLevel level) const
{
    // setlogmask(0) reads the mask without changing it.
    return level >= m_lowest && (setlogmask(0) & LOG_MASK(priority(level))) != 0;
}

std::string B2OSLogSink::entry(const B2LogEvent& event) const
{
    return m_subsystem + "/" + m_category + ": " + entryText(event);
}

std::string B2OSLogSink::entryText(const B2LogEvent& event)
{
    std::string text = "[" + event.category + "] " + event.message;
    if (event.detail)
        text += " - " + *event.detail;
    return text;
}

int B2OSLogSink::priority(B2LogLevel level)
{
    switch (level) {
    case B2LogLevel::debug: return LOG_DEBUG;
    case B2LogLevel::info: return LOG_INFO;
    case B2LogLevel::notice: return LOG_NOTICE;
    case B2LogLevel::warning:
    // Warning and error share LOG_ERR, so the syslog mask lets both through or neither.
    case B2LogLevel::error: return LOG_ERR;
    }
    // Fallback for a value outside the enumerators.
    return LOG_DEBUG;
}

void B2OSLogSink::log(const B2LogEvent& event)
{
    if (!writes(event.level))
        return;
    const std::string text = entry(event);
    // The "%s" format keeps a '%' inside the message from being read as a conversion by syslog.
    syslog(LOG_USER | priority(event.level), "%s", text.c_str());
}

void B2FanOutLogSink::log(const B2LogEvent& event)
{
    // Null members are skipped. Nothing is caught here, so a member that throws stops delivery to
    // the members after it.
    for (const auto& sink : m_sinks)
        if (sink)
            sink->log(event);
}

std::optional<double> B2TransactionMetrics::bytesPerSecond() const
{
    // The negated comparison also rejects a NaN duration, as well as a zero or negative one, so
    // the division below never divides by zero.
    if (!responseSeconds || !(*responseSeconds > 0) || bytesReceived < 1)
        return std::nullopt;
    return static_cast<double>(bytesReceived) / *responseSeconds;
}

namespace {

// A whole number of a measured quantity, or nothing when it does not fit.
std::optional<std::int64_t> wholeNumber(double value)
{
    // 9.2e18 lies just under the int64 maximum, which keeps the cast defined. NaN, infinities and
    // huge values give nothing, and the caller then drops the rate or the handshake part.
    if (!std::isfinite(value) || value >= 9.2e18 || value <= -9.2e18)
        return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(value));
}

} // namespace

B2LogEvent B2LogMetricsSink::event(const B2TransactionMetrics& metrics)
{
    std::string message = metrics.host ? *metrics.host : std::string("unknown host");
    // The headline figure is the bytes received, or the bytes sent when nothing was received.
    message += " " + formattedByteCount(metrics.bytesReceived >= 1 ? metrics.bytesReceived : metrics.bytesSent);
    // Example: 2,000,000 bytes received in 0.5 s gives a rate of 4e6, printed as "2 MB at 4 MB/s".
    if (const auto rate = metrics.bytesPerSecond())
        if (const auto whole = wholeNumber(*rate))
            message += " at " + formattedByteCount(*whole) + "/s";
    message += metrics.isReusedConnection ? " reused connection" : " new connection";

    std::string detail;
    auto add = [&detail](const std::string& element) {
        if (!detail.empty())
            detail += ", ";
        detail += element;
    };
    if (metrics.networkProtocolName)
        add(*metrics.networkProtocolName);
    if (metrics.connectSeconds)
        if (const auto ms = wholeNumber(*metrics.connectSeconds * 1000.0))
            add(fmt::format("handshake {} ms", *ms));
    if (metrics.bytesSent >= 1)
        add("sent " + formattedByteCount(metrics.bytesSent));
    if (metrics.bytesReceived >= 1)
        add("received " + formattedByteCount(metrics.bytesReceived));
    // The detail is always present, as an empty string when no element applied, so a sink that
    // appends " - detail" does so even then.
    return {B2LogLevel::debug, "api", std::move(message), std::move(detail)};
}

void B2LogMetricsSink::record(const B2TransactionMetrics& metrics)
{
    // Without a log sink the metrics are dropped.
    if (m_log)
        m_log->log(event(metrics));
}

std::string formattedByteCount(std::int64_t bytes)
{
    if (bytes == 0)
        return "Zero bytes";
    const bool negative = bytes < 0;
    const std::string sign = negative ? "-" : "";
    // Negating in double avoids the overflow that negating INT64_MIN would cause in integer
    // arithmetic.
    const double magnitude = negative ? -static_cast<double>(bytes) : static_cast<double>(bytes);
    if (magnitude < 1000)
        return fmt::format("{}{} {}", sign, static_cast<std::int64_t>(magnitude), magnitude == 1 ? "byte" : "bytes");
    // Decimal places per unit: whole kilobytes, one place for megabytes, two from gigabytes on.
    static constexpr const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    static constexpr int decimals[] = {0, 1, 2, 2, 2, 2};
    double value = magnitude / 1000.0;
    std::size_t unit = 0;
    while (true) {
        const double scale = std::pow(10.0, decimals[unit]);
        // The value is rounded before the unit check so that one rounding up to 1000 moves on.
        // Example: 999,500 bytes is 999.5 KB, which rounds to 1000; it becomes 0.9995 MB, rounds
        // to 1.0 and prints "1 MB" rather than "1000 KB".
        const double rounded = std::round(value * scale) / scale;
        // The last unit, EB, takes any larger value as it is.
        if (rounded >= 1000.0 && unit + 1 < std::size(units)) {
            value /= 1000.0;
            ++unit;
            continue;
        }
        std::string number = fmt::format("{:.{}f}", rounded, decimals[unit]);
        // Trailing zeros are trimmed only after a decimal point, so "500" KB keeps its zeros while
        // "1.50" becomes "1.5" and "1.0" becomes "1".
        if (number.find('.') != std::string::npos) {
            while (number.back() == '0')
                number.pop_back();
            if (number.back() == '.')
                number.pop_back();
        }
        return sign + number + " " + units[unit];
    }
}

} // namespace nuvelo
