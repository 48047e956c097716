/*
 * Checks the logging layer of the B2 client: the five ordered levels and their raw, label and JSON
 * forms, how the syslog sink formats entries, picks priorities and decides whether to write a
 * level, fan-out to several sinks, the helpers that build events per level, the byte-count text,
 * and the debug event built from a transaction's metrics. Events are plain values compared field
 * by field, so each test builds or records them and then checks level, category, message and
 * detail.
 */
#include <syslog.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Nuvelo/core/B2Log.h"
#include "Nuvelo/testsupport/FakeSleeper.h"

using namespace nuvelo;
using nuvelo::testsupport::RecordingLogSink;

TEST(B2Log, LevelsRawValuesLabelsAndJSON)
{
    const char* labels[] = {"Debug", "Info", "Notice", "Warning", "Error"};
    int raw = 0;
    // The loop relies on allB2LogLevels listing the levels in raw order from 0, so raw also
    // indexes labels; Debug is 0 and Error is 4.
    for (B2LogLevel level : allB2LogLevels) {
        EXPECT_EQ(rawValue(level), raw);
        EXPECT_STREQ(label(level), labels[raw]);
        EXPECT_EQ(b2LogLevelFromRaw(raw), level);
        ++raw;
    }
    // 5 is one past Error's raw value 4 and -1 is below Debug, so both give no level rather than
    // being clamped.
    EXPECT_EQ(b2LogLevelFromRaw(5), std::nullopt);
    EXPECT_EQ(b2LogLevelFromRaw(-1), std::nullopt);
    EXPECT_LT(B2LogLevel::debug, B2LogLevel::error);
    // JSON carries a level as its raw integer: warning encodes as 3 and 2 decodes to notice, while
    // an out-of-range integer or a name string throws instead of decoding.
    EXPECT_EQ(nlohmann::json(B2LogLevel::warning).dump(), "3");
    EXPECT_EQ(nlohmann::json::parse("2").get<B2LogLevel>(), B2LogLevel::notice);
    EXPECT_THROW(nlohmann::json::parse("5").get<B2LogLevel>(), nlohmann::json::exception);
    EXPECT_THROW(nlohmann::json::parse("\"warning\"").get<B2LogLevel>(), nlohmann::json::exception);
}

TEST(B2Log, SystemLogEntryTextAndPriority)
{
    // entryText writes the category in brackets and then the message; with no detail nothing
    // follows.
    EXPECT_EQ(B2OSLogSink::entryText({B2LogLevel::info, "api", "b2_list_buckets → 200 in 5ms", std::nullopt}),
              "[api] b2_list_buckets → 200 in 5ms");
    // A detail that is present but empty still adds the " - " separator, so it is the detail's
    // presence, not its content, that decides.
    EXPECT_EQ(B2OSLogSink::entryText({B2LogLevel::info, "auth", "m", std::string()}), "[auth] m - ");
    EXPECT_EQ(B2OSLogSink::entryText({B2LogLevel::info, "api", "m", std::string("d")}), "[api] m - d");
    EXPECT_EQ(B2OSLogSink::priority(B2LogLevel::debug), LOG_DEBUG);
    EXPECT_EQ(B2OSLogSink::priority(B2LogLevel::info), LOG_INFO);
    EXPECT_EQ(B2OSLogSink::priority(B2LogLevel::notice), LOG_NOTICE);
    // Warning shares LOG_ERR with error rather than having a priority of its own.
    EXPECT_EQ(B2OSLogSink::priority(B2LogLevel::warning), LOG_ERR);
    EXPECT_EQ(B2OSLogSink::priority(B2LogLevel::error), LOG_ERR);
}

TEST(B2Log, SystemLogNamesItsLoggerAndGatesByLevel)
{
    // entry puts the two constructor strings, joined by a slash, and a colon in front of
    // entryText; a sink built without a level argument is the one that leaves out debug below.
    const B2OSLogSink sink("com.plovan.Nuvelo", "b2");
    EXPECT_EQ(sink.entry({B2LogLevel::warning, "api", "m", std::string("d")}), "com.plovan.Nuvelo/b2: [api] m - d");

    // Debug lines stay out of the journal unless asked for; a level masked out by setlogmask is not written.
    const B2OSLogSink verbose("com.plovan.Nuvelo", "b2", B2LogLevel::debug);
    // setlogmask(0) only reads the process-wide mask, which is kept so it can be put back at the
    // end and later tests see the mask they started with.
    const int savedMask = setlogmask(0);
    setlogmask(LOG_UPTO(LOG_DEBUG));
    // The mask allows every priority, yet the default sink still drops debug while verbose writes
    // it, so writes checks the sink's own minimum level as well as the mask.
    EXPECT_FALSE(sink.writes(B2LogLevel::debug));
    EXPECT_TRUE(sink.writes(B2LogLevel::info));
    EXPECT_TRUE(sink.writes(B2LogLevel::error));
    EXPECT_TRUE(verbose.writes(B2LogLevel::debug));
    // LOG_UPTO(LOG_NOTICE) masks out LOG_INFO and LOG_DEBUG, so info and even the verbose sink's
    // debug are refused while notice passes.
    setlogmask(LOG_UPTO(LOG_NOTICE));
    EXPECT_FALSE(sink.writes(B2LogLevel::info));
    EXPECT_TRUE(sink.writes(B2LogLevel::notice));
    EXPECT_FALSE(verbose.writes(B2LogLevel::debug));
    setlogmask(savedMask);
}

// Members are called in construction order; the null sink in the middle records nothing, so only
// the tagged sinks show up.
TEST(B2Log, FanOutCallsMembersInOrder)
{
    std::vector<std::string> order;
    struct Tagged : B2LogSink {
        std::vector<std::string>* order;
        std::string tag;
        Tagged(std::vector<std::string>* o, std::string t) : order(o), tag(std::move(t)) {}
        // Prefixing the tag makes the order of calls visible in the shared vector.
        void log(const B2LogEvent& e) override { order->push_back(tag + ":" + e.message); }
    };
    B2FanOutLogSink fan({std::make_shared<Tagged>(&order, "first"), std::make_shared<B2NullLogSink>(),
                         std::make_shared<Tagged>(&order, "second")});
    fan.warning("api", "hello");
    EXPECT_EQ(order, (std::vector<std::string>{"first:hello", "second:hello"}));
    // A fan-out with no members accepts events and does nothing with them.
    B2FanOutLogSink empty({});
    empty.error("api", "dropped"); // nothing to see, nothing to crash
}

TEST(B2Log, LevelHelpersBuildEvents)
{
    RecordingLogSink sink;
    sink.debug("api", "a");
    // The optional third argument becomes the detail; when it is left out, as in the debug call,
    // the detail is nullopt and not an empty string.
    sink.info("auth", "b", "d");
    sink.notice("x", "c");
    sink.warning("x", "w");
    sink.error("x", "e");
    const auto events = sink.events();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[1], (B2LogEvent{B2LogLevel::info, "auth", "b", std::string("d")}));
    EXPECT_EQ(events[0].detail, std::nullopt);
    EXPECT_EQ(events[2].level, B2LogLevel::notice);
    EXPECT_EQ(events[3].level, B2LogLevel::warning);
    EXPECT_EQ(events[4].level, B2LogLevel::error);
}

TEST(B2Log, ByteCountText)
{
    struct Case {
        std::int64_t bytes;
        const char* text;
    };
    // Units are decimal, 1000 bytes to a KB, with up to two decimals and no trailing zeros: 999499
    // is 999.499 KB and rounds to 999 KB, 999999 would round to 1000 KB and is shown as 1 MB, and
    // 2345678901 is 2.3457 GB, shown as 2.35 GB. Zero and one byte get their own wording.
    const Case cases[] = {{0, "Zero bytes"},       {1, "1 byte"},          {999, "999 bytes"},  {1000, "1 KB"},
                          {500000, "500 KB"},      {999499, "999 KB"},     {999999, "1 MB"},    {1500000, "1.5 MB"},
                          {2345678901, "2.35 GB"}, {1000000000000, "1 TB"}};
    for (const auto& c : cases)
        EXPECT_EQ(formattedByteCount(c.bytes), c.text) << c.bytes;
}

TEST(B2Log, ConnectionLines)
{
    // Only the reuse flag is set: no host gives "unknown host", no bytes give "Zero bytes" and no
    // rate, and the detail is an empty string rather than nullopt.
    B2TransactionMetrics bare;
    bare.isReusedConnection = true;
    const B2LogEvent a = B2LogMetricsSink::event(bare);
    EXPECT_EQ(a.level, B2LogLevel::debug);
    EXPECT_EQ(a.category, "api");
    EXPECT_EQ(a.message, "unknown host Zero bytes reused connection");
    EXPECT_EQ(a.detail, std::string());

    // 1000000 bytes received over 2.0 seconds is 500000 bytes per second, written as 500 KB/s;
    // connectSeconds 0.0123 becomes a 12 ms handshake, and the detail lists protocol, handshake,
    // bytes sent and bytes received.
    B2TransactionMetrics full;
    full.host = "api004.backblazeb2.com";
    full.networkProtocolName = "h2";
    full.bytesSent = 120;
    full.bytesReceived = 1000000;
    full.responseSeconds = 2.0;
    full.connectSeconds = 0.0123;
    const B2LogEvent b = B2LogMetricsSink::event(full);
    EXPECT_EQ(b.message, "api004.backblazeb2.com 1 MB at 500 KB/s new connection");
    EXPECT_EQ(b.detail, std::string("h2, handshake 12 ms, sent 120 bytes, received 1 MB"));

    // Nothing is received and the response time is zero, so the size shows 2 KB and no rate
    // appears, since bytesPerSecond is empty.
    B2TransactionMetrics sentOnly;
    sentOnly.host = "h";
    sentOnly.bytesSent = 2000;
    sentOnly.responseSeconds = 0;
    EXPECT_EQ(B2LogMetricsSink::event(sentOnly).message, "h 2 KB new connection");

    RecordingLogSink sink;
    // The no-op deleter lets the shared_ptr point at the stack sink without deleting it when
    // metrics goes away.
    B2LogMetricsSink metrics(std::shared_ptr<B2LogSink>(&sink, [](B2LogSink*) {}));
    // record logs exactly the event that event() builds for the same metrics.
    metrics.record(full);
    ASSERT_EQ(sink.events().size(), 1u);
    EXPECT_EQ(sink.events()[0], b);
}

TEST(B2Log, BytesPerSecond)
{
    B2TransactionMetrics m;
    m.bytesReceived = 10;
    // bytesPerSecond divides bytesReceived by responseSeconds and is empty when the time is unset,
    // zero or negative, or when nothing was received; 10 bytes over 2 seconds gives 5.
    EXPECT_EQ(m.bytesPerSecond(), std::nullopt);
    m.responseSeconds = 0;
    EXPECT_EQ(m.bytesPerSecond(), std::nullopt);
    m.responseSeconds = -1;
    EXPECT_EQ(m.bytesPerSecond(), std::nullopt);
    m.responseSeconds = 2;
    EXPECT_EQ(m.bytesPerSecond(), 5.0);
    m.bytesReceived = 0;
    EXPECT_EQ(m.bytesPerSecond(), std::nullopt);
}
