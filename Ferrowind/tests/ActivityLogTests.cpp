/*
 * Tests ActivityLog. It keeps the newest entries in memory, drops entries below a minimum level
 * stored in Settings, and passes each kept entry to its LogFile, which writes in the background.
 * load() reads history from disk asynchronously, merges it in front of this run's entries and then
 * signals loaded; clear() empties memory and deletes the files. Entries can also come from any
 * thread through the shared B2LogSink, which delivers them later on the log's own thread, and
 * logLineText renders one entry as plain text.
 */
#include "ActivityLog.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <thread>

using nuvelo::B2LogLevel;

namespace {

// Each test gets its own temporary settings file and log folder, so a stored minimum level or old
// log lines never carry over between tests.
struct LogFixture {
    QTemporaryDir dir;
    Settings settings{dir.filePath(QStringLiteral("settings.ini"))};
    QString folder = dir.filePath(QStringLiteral("Logs"));
};

QStringList messages(const QList<LogEntry>& entries)
{
    QStringList out;
    for (const LogEntry& entry : entries)
        out.append(entry.message);
    return out;
}

// Splits on newlines and drops the empty piece after the final terminator, so the size equals the
// number of lines written.
QList<QByteArray> fileLines(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> lines = file.readAll().split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

void waitForDisk(ActivityLog& log)
{
    // Blocks until the writer has flushed everything appended so far.
    log.file().drained().wait();
}

void loadAndWait(ActivityLog& log)
{
    // The spy exists before load(), so a loaded signal that comes quickly is still caught.
    QSignalSpy loaded(&log, &ActivityLog::loaded);
    log.load();
    ASSERT_TRUE(loaded.wait(5000));
}

} // namespace

TEST(ActivityLog, RecordsAtTheMinimumLevelAndDropsBelowIt)
{
    LogFixture f;
    ActivityLog log(f.settings, f.folder);
    // With notice as the floor, info is dropped before it reaches memory or disk, while notice and
    // error are kept.
    log.setMinimumLevel(B2LogLevel::notice);

    log.record(B2LogLevel::info, QStringLiteral("api"), QStringLiteral("below"));
    log.record(B2LogLevel::notice, QStringLiteral("bucket"), QStringLiteral("at"), QStringLiteral("more"));
    log.record(B2LogLevel::error, QStringLiteral("auth"), QStringLiteral("above"));
    waitForDisk(log);

    ASSERT_EQ(messages(log.entries()), (QStringList{"at", "above"}));
    const LogEntry& first = log.entries().first();
    EXPECT_EQ(first.level, B2LogLevel::notice);
    EXPECT_EQ(first.category, QStringLiteral("bucket"));
    EXPECT_EQ(first.detail, std::optional<QString>(QStringLiteral("more")));
    EXPECT_FALSE(first.id.isNull());
    // Each recorded entry gets its own non-null id.
    EXPECT_NE(first.id, log.entries().last().id);
    // Nothing was written for the dropped event.
    EXPECT_EQ(fileLines(log.currentFilePath()).size(), 2);
}

TEST(ActivityLog, KeepsTheNewest5000EntriesInOneTrim)
{
    LogFixture f;
    ActivityLog log(f.settings, QString()); // memory only
    // Fills the log to exactly maxEntries with no trim. The spy starts only afterwards, so it sees
    // just the trim caused by entry 5000.
    for (int i = 0; i < ActivityLog::maxEntries; ++i)
        log.record(B2LogLevel::info, QStringLiteral("app"), QString::number(i));
    QSignalSpy trimmed(&log, &ActivityLog::frontTrimmed);
    log.record(B2LogLevel::info, QStringLiteral("app"), QStringLiteral("5000"));

    ASSERT_EQ(log.entries().size(), ActivityLog::maxEntries);
    EXPECT_EQ(log.entries().first().message, QStringLiteral("1"));
    EXPECT_EQ(log.entries().last().message, QStringLiteral("5000"));
    ASSERT_EQ(trimmed.size(), 1);
    // One entry over the limit removes one from the front, reported once with the count 1: "0"
    // goes and "1" is now first.
    EXPECT_EQ(trimmed.first().first().toInt(), 1);
}

TEST(ActivityLog, MinimumLevelIsReadFromSettingsAndStored)
{
    struct Case {
        QVariant stored;
        B2LogLevel expected;
    };
    // A missing value, a non-number, or a value outside the level range falls back to info; 0 and
    // 4 map to debug and error.
    const Case cases[] = {
        {QVariant(), B2LogLevel::info},
        {QVariant(0), B2LogLevel::debug},
        {QVariant(4), B2LogLevel::error},
        {QVariant(7), B2LogLevel::info},
        {QVariant(-1), B2LogLevel::info},
        {QVariant(QStringLiteral("loud")), B2LogLevel::info},
    };
    for (const Case& c : cases) {
        LogFixture f;
        if (c.stored.isValid())
            f.settings.setValue(QStringLiteral("activityLog.minimumLevel"), c.stored);
        ActivityLog log(f.settings, QString());
        EXPECT_EQ(log.minimumLevel(), c.expected) << c.stored.toString().toStdString();
    }

    LogFixture f;
    ActivityLog log(f.settings, QString());
    // setMinimumLevel stores the level as its number, and a second log on the same settings starts
    // with it.
    log.setMinimumLevel(B2LogLevel::debug);
    EXPECT_EQ(f.settings.value(QStringLiteral("activityLog.minimumLevel")).toInt(), 0);
    ActivityLog second(f.settings, QString());
    EXPECT_EQ(second.minimumLevel(), B2LogLevel::debug);
}

TEST(ActivityLog, LoadMergesHistoryInFrontWithoutDuplicates)
{
    LogFixture f;
    {
        ActivityLog earlier(f.settings, f.folder);
        earlier.record(B2LogLevel::info, QStringLiteral("app"), QStringLiteral("old 1"));
        earlier.record(B2LogLevel::warning, QStringLiteral("api"), QStringLiteral("old 2"));
    } // the destructor finishes the queued writes

    // A second log on the same folder; after the wait, "new" is both in memory and the last line
    // on disk.
    ActivityLog log(f.settings, f.folder);
    log.record(B2LogLevel::info, QStringLiteral("app"), QStringLiteral("new"));
    waitForDisk(log); // "new" is on disk as well as in memory

    loadAndWait(log);
    // History from disk goes in front of "new", and "new" read back from the file is not added a
    // second time.
    EXPECT_EQ(messages(log.entries()), (QStringList{"old 1", "old 2", "new"}));
    EXPECT_EQ(log.entries().at(1).level, B2LogLevel::warning);

    // A second load changes nothing, because entries already held are not added again.
    loadAndWait(log);
    EXPECT_EQ(messages(log.entries()), (QStringList{"old 1", "old 2", "new"}));
}

TEST(ActivityLog, LoadedHistoryMayExceedTheLimitUntilTheNextRecord)
{
    LogFixture f;
    ActivityLog log(f.settings, f.folder);
    for (int i = 0; i < 100; ++i)
        log.record(B2LogLevel::info, QStringLiteral("app"), QStringLiteral("mine %1").arg(i));
    waitForDisk(log);
    {
        // Another writer on the same folder pushes those lines out of the newest 5000.
        ActivityLog other(f.settings, f.folder);
        for (int i = 0; i < 5000; ++i)
            other.record(B2LogLevel::info, QStringLiteral("app"), QStringLiteral("other %1").arg(i));
    }
    loadAndWait(log);
    // The load brings in other 0 to 4999 ahead of the 100 entries already in memory, 5100 in all:
    // merging does not trim.
    ASSERT_EQ(log.entries().size(), 5100);
    EXPECT_EQ(log.entries().first().message, QStringLiteral("other 0"));
    EXPECT_EQ(log.entries().last().message, QStringLiteral("mine 99"));

    log.record(B2LogLevel::info, QStringLiteral("app"), QStringLiteral("next"));
    ASSERT_EQ(log.entries().size(), 5000);
    // The next record trims once, back to 5000. 5101 entries leave 101 to remove from the front,
    // so other 101 comes first.
    EXPECT_EQ(log.entries().first().message, QStringLiteral("other 101"));
}

TEST(ActivityLog, ClearWaitsForQueuedAppendsThenDeletesBothFiles)
{
    LogFixture f;
    ActivityLog log(f.settings, f.folder);
    for (int i = 0; i < 50; ++i)
        log.record(B2LogLevel::info, QStringLiteral("app"), QStringLiteral("queued %1").arg(i));
    // The previous path is taken up front; the file is written there only after the queued appends
    // have drained.
    QFile previous(log.file().previousPath());
    waitForDisk(log);
    ASSERT_TRUE(previous.open(QIODevice::WriteOnly));
    previous.write("{}\n");
    previous.close();
    log.record(B2LogLevel::info, QStringLiteral("app"), QStringLiteral("just before"));
    // "just before" is still queued when clear() is called; clear runs after it in order, so the
    // line does not survive in the file.
    log.clear();
    log.record(B2LogLevel::info, QStringLiteral("app"), QStringLiteral("after"));
    waitForDisk(log);

    // Only the later entry remains, in memory and as the single line of a new current file, and
    // the hand-written previous file is gone.
    EXPECT_EQ(messages(log.entries()), (QStringList{"after"}));
    EXPECT_FALSE(QFile::exists(log.file().previousPath()));
    const QList<QByteArray> lines = fileLines(log.currentFilePath());
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains("\"message\":\"after\""));
}

TEST(ActivityLog, ABurstOfEntriesReachesTheFileInOrderByTheTimeTheLogIsGone)
{
    LogFixture f;
    QString path;
    QStringList recorded;
    {
        ActivityLog log(f.settings, f.folder);
        path = log.currentFilePath();
        // One at a time and many at once, alternating.
        for (int chunk = 0; chunk < 30; ++chunk) {
            // Even chunks record one entry at a time and then pass recordAll an empty list, which
            // adds nothing; odd chunks add 100 at once, each with a detail. 3000 entries stay
            // under maxEntries, so nothing is trimmed.
            QList<ActivityLog::Line> lines;
            for (int i = 0; i < 100; ++i) {
                recorded.append(QStringLiteral("burst %1").arg(chunk * 100 + i));
                if (chunk % 2 == 0)
                    log.record(B2LogLevel::info, QStringLiteral("transfer"), recorded.last());
                else
                    lines.append({recorded.last(), QStringLiteral("detail")});
            }
            log.recordAll(B2LogLevel::info, QStringLiteral("transfer"), lines);
        }
        EXPECT_EQ(messages(log.entries()), recorded);
    }

    QStringList onDisk;
    for (const QByteArray& line : fileLines(path)) {
        const std::optional<LogEntry> entry = LogFile::decodeLine(line);
        ASSERT_TRUE(entry) << line.constData();
        onDisk.append(entry->message);
    }
    // Leaving the block destroyed the log, and by then every line had been written in recorded
    // order.
    EXPECT_EQ(onDisk, recorded);
}

TEST(ActivityLog, HistoryReadBeforeAClearIsNotMergedAfterIt)
{
    LogFixture f;
    {
        ActivityLog earlier(f.settings, f.folder);
        earlier.record(B2LogLevel::info, QStringLiteral("app"), QStringLiteral("old"));
    }
    ActivityLog log(f.settings, f.folder);
    QSignalSpy loaded(&log, &ActivityLog::loaded);
    // load() is issued before clear(). The history it reads arrives after the clear and must be
    // discarded.
    log.load();
    log.clear();
    ASSERT_TRUE(loaded.wait(5000));
    EXPECT_TRUE(log.entries().isEmpty());
}

TEST(ActivityLogSink, DeliversEventsFromOtherThreadsOnTheLogsThread)
{
    LogFixture f;
    ActivityLog log(f.settings, QString());
    log.setMinimumLevel(B2LogLevel::debug);
    std::shared_ptr<nuvelo::B2LogSink> sink = log.sink();

    QSignalSpy appended(&log, &ActivityLog::entryAppended);
    std::thread worker([sink] {
        // Called on a plain std::thread; the sink only queues the event for delivery to the log's
        // thread.
        sink->log({B2LogLevel::debug, "api", "b2_list_buckets → 200 in 12ms", std::nullopt});
        sink->log({B2LogLevel::warning, "api", "retrying", std::string("attempt 2")});
    });
    worker.join();
    EXPECT_TRUE(log.entries().isEmpty()); // nothing is recorded on the calling thread
    // Each wait runs the event loop until a delivery appends. Two are expected, and the debug
    // event passes because of the debug floor set above.
    while (appended.size() < 2)
        ASSERT_TRUE(appended.wait(5000));

    EXPECT_EQ(messages(log.entries()), (QStringList{QStringLiteral("b2_list_buckets → 200 in 12ms"), "retrying"}));
    EXPECT_EQ(log.entries().last().detail, std::optional<QString>(QStringLiteral("attempt 2")));
}

TEST(ActivityLogSink, EventsAfterTheLogIsGoneAreDropped)
{
    LogFixture f;
    std::shared_ptr<nuvelo::B2LogSink> sink;
    {
        ActivityLog log(f.settings, QString());
        sink = log.sink();
        // This event is only queued; the log is destroyed before the event loop runs, so the event
        // is never delivered.
        sink->log({B2LogLevel::error, "api", "queued while alive", std::nullopt});
    }
    // The shared_ptr keeps the sink alive after its log, and logging to it afterwards must reach
    // nothing.
    sink->log({B2LogLevel::error, "api", "after", std::nullopt});
    // A later log in the same process receives only its own events; the pending deliveries to the destroyed
    // one run nowhere (a delivery to it would also be a use after free).
    ActivityLog next(f.settings, QString());
    QSignalSpy appended(&next, &ActivityLog::entryAppended);
    next.sink()->log({B2LogLevel::error, "api", "marker", std::nullopt});
    ASSERT_TRUE(appended.wait(5000));
    // Runs any other pending deliveries before the check, so a stray event would show up among
    // next's entries.
    QCoreApplication::processEvents();
    EXPECT_EQ(messages(next.entries()), QStringList{QStringLiteral("marker")});
}

TEST(LogLineText, FormatsDateLevelCategoryMessageAndDetail)
{
    LogEntry entry;
    entry.id = QUuid::createUuid();
    // The date is in local time, so the formatted date matches the literal prefix in any time
    // zone.
    entry.date = QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 89), Qt::LocalTime);
    entry.category = QStringLiteral("api");
    entry.message = QStringLiteral("b2_list_buckets → 200 in 12ms");

    struct Case {
        B2LogLevel level;
        std::optional<QString> detail;
        QString expected;
    };
    const QString prefix = QStringLiteral("2026-03-04 05:06:07.089  ");
    // The level name is padded to one width and the category is bracketed and followed by two
    // spaces. An empty detail prints the same as no detail. A detail starts on its own line
    // indented four spaces, and only its first line is indented.
    const Case cases[] = {
        {B2LogLevel::info, std::nullopt, prefix + "INFO     [api]  b2_list_buckets → 200 in 12ms"},
        {B2LogLevel::debug, QString(), prefix + "DEBUG    [api]  b2_list_buckets → 200 in 12ms"},
        {B2LogLevel::notice, std::nullopt, prefix + "NOTICE   [api]  b2_list_buckets → 200 in 12ms"},
        {B2LogLevel::warning, std::nullopt, prefix + "WARNING  [api]  b2_list_buckets → 200 in 12ms"},
        {B2LogLevel::error, QStringLiteral("first\nsecond"),
         prefix + "ERROR    [api]  b2_list_buckets → 200 in 12ms\n    first\nsecond"},
    };
    for (const Case& c : cases) {
        entry.level = c.level;
        entry.detail = c.detail;
        EXPECT_EQ(logLineText(entry), c.expected);
    }
}
