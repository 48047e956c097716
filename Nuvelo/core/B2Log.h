#pragma once

// Log and metrics hooks. The library writes nothing itself: every line is a B2LogEvent handed to the
// sink its user gave. One sink serves every client and the transport at once, so sinks are called
// concurrently from many threads and must tolerate it (the library's own sinks hold only immutable
// state).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace nuvelo {

enum class B2LogLevel : int {
    debug = 0,
    info = 1,
    notice = 2,
    warning = 3,
    error = 4,
};

inline constexpr B2LogLevel allB2LogLevels[] = {B2LogLevel::debug, B2LogLevel::info, B2LogLevel::notice,
                                                 B2LogLevel::warning, B2LogLevel::error};

// The level of a raw value 0...4; nothing for any other integer.
std::optional<B2LogLevel> b2LogLevelFromRaw(std::int64_t raw);
inline int rawValue(B2LogLevel level) { return static_cast<int>(level); }
// "Debug", "Info", "Notice", "Warning", "Error".
const char* label(B2LogLevel level);

// JSON form: the bare raw value (3, never "warning"); a number outside 0...4 fails to decode.
void to_json(nlohmann::json& json, const B2LogLevel& level);
void from_json(const nlohmann::json& json, B2LogLevel& level);

struct B2LogEvent {
    B2LogLevel level = B2LogLevel::debug;
    std::string category;
    std::string message;
    std::optional<std::string> detail;

    friend bool operator==(const B2LogEvent&, const B2LogEvent&) = default;
};

class B2LogSink {
public:
    virtual ~B2LogSink() = default;

    // Must return quickly and must not throw.
    virtual void log(const B2LogEvent& event) = 0;

    void debug(std::string category, std::string message, std::optional<std::string> detail = std::nullopt);
    void info(std::string category, std::string message, std::optional<std::string> detail = std::nullopt);
    void notice(std::string category, std::string message, std::optional<std::string> detail = std::nullopt);
    void warning(std::string category, std::string message, std::optional<std::string> detail = std::nullopt);
    void error(std::string category, std::string message, std::optional<std::string> detail = std::nullopt);
};

// Writes to the system log through syslog(3), as "<subsystem>/<category>: [event category] message" (then
// " - detail" when there is one): the subsystem and category name the logger in every entry, the event's own
// category goes into the text. debug, info and notice map to LOG_DEBUG, LOG_INFO and LOG_NOTICE; warning and
// error both to LOG_ERR. Events below `lowest` (by default debug lines, one per request, which would flood the
// journal) and levels masked out by setlogmask(3) are not written.
class B2OSLogSink final : public B2LogSink {
public:
    B2OSLogSink(std::string subsystem, std::string category, B2LogLevel lowest = B2LogLevel::info);
    void log(const B2LogEvent& event) override;

    const std::string& subsystem() const { return m_subsystem; }
    const std::string& category() const { return m_category; }
    B2LogLevel lowest() const { return m_lowest; }

    // Whether an event of this level reaches the system log now.
    bool writes(B2LogLevel level) const;
    // The whole entry as it reaches the system log.
    std::string entry(const B2LogEvent& event) const;

    // The event's part of the entry's text, and the syslog priority for a level.
    static std::string entryText(const B2LogEvent& event);
    static int priority(B2LogLevel level);

private:
    std::string m_subsystem;
    std::string m_category;
    B2LogLevel m_lowest;
};

// Hands each event to every member, in order, on the caller's thread.
class B2FanOutLogSink final : public B2LogSink {
public:
    explicit B2FanOutLogSink(std::vector<std::shared_ptr<B2LogSink>> sinks) : m_sinks(std::move(sinks)) {}
    void log(const B2LogEvent& event) override;
    const std::vector<std::shared_ptr<B2LogSink>>& sinks() const { return m_sinks; }

private:
    std::vector<std::shared_ptr<B2LogSink>> m_sinks;
};

class B2NullLogSink final : public B2LogSink {
public:
    void log(const B2LogEvent&) override {}
};

// One HTTP transaction as the transport measured it.
struct B2TransactionMetrics {
    std::optional<std::string> host;
    std::optional<std::string> networkProtocolName;
    bool isReusedConnection = false;
    std::int64_t bytesSent = 0;
    std::int64_t bytesReceived = 0;
    std::optional<double> responseSeconds;
    std::optional<double> connectSeconds;

    // bytesReceived / responseSeconds, when responseSeconds > 0 and something was received.
    std::optional<double> bytesPerSecond() const;

    friend bool operator==(const B2TransactionMetrics&, const B2TransactionMetrics&) = default;
};

class B2MetricsSink {
public:
    virtual ~B2MetricsSink() = default;
    // Called on the thread that waited for the exchange, outside the transport's locks; an exception is
    // ignored.
    virtual void record(const B2TransactionMetrics& metrics) = 0;
};

// Turns each transaction into one debug line in category "api":
// "<host> <bytes>[ at <rate>/s] <reused|new> connection", detail "h2, handshake 12 ms, sent …, received …".
class B2LogMetricsSink final : public B2MetricsSink {
public:
    explicit B2LogMetricsSink(std::shared_ptr<B2LogSink> log) : m_log(std::move(log)) {}
    void record(const B2TransactionMetrics& metrics) override;

    static B2LogEvent event(const B2TransactionMetrics& metrics);

private:
    std::shared_ptr<B2LogSink> m_log;
};

// Byte count in file style with decimal units: "Zero bytes", "1 byte", "999 bytes", "500 KB",
// "1.5 MB", "2.35 GB". Locale-independent.
std::string formattedByteCount(std::int64_t bytes);

} // namespace nuvelo
