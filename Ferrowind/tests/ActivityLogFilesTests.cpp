/*
 * Exercises LogFile, which keeps the activity log as one JSON object per line in a current file
 * plus one rotated previous file, and the static encodeLine and decodeLine pair that turns a
 * LogEntry into such a line and back. Appends go to a background writer, so a test that inspects
 * the disk first waits on drained() or lets the LogFile be destroyed, which the tests show also
 * writes what was still queued. Reading goes through loadAll, which hands its result to a callback
 * later; the helpers below turn that into a plain return value.
 */
#include "ActivityLogFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <sys/stat.h>

using nuvelo::B2LogLevel;

namespace {

// Builds an info entry in category app with a fresh id. The file's date 0 lies at 978'307'200'000
// ms since 1970 (the decode test maps 12.5 to 978'307'212'500), so this entry is written with date
// 787654321.123.
LogEntry entry(const QString& message, std::optional<QString> detail = std::nullopt)
{
    LogEntry e;
    e.id = QUuid::createUuid();
    e.date = QDateTime::fromMSecsSinceEpoch(978'307'200'000 + 787'654'321'123, Qt::UTC);
    e.level = B2LogLevel::info;
    e.category = QStringLiteral("app");
    e.message = message;
    e.detail = std::move(detail);
    return e;
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Turns the asynchronous loadAll into a return value. The callback is bound to a local QObject,
// and qWaitFor runs the event loop for up to five seconds until it fires. A timeout fails the test
// and yields an empty list.
QList<LogEntry> loadAll(LogFile& file, int limit)
{
    QObject context;
    std::optional<QList<LogEntry>> result;
    file.loadAll(limit, &context, [&result](QList<LogEntry> loaded) { result = std::move(loaded); });
    EXPECT_TRUE(QTest::qWaitFor([&result] { return result.has_value(); }, 5000));
    return result.value_or(QList<LogEntry>());
}

QByteArray lines(const QStringList& messages)
{
    QByteArray out;
    for (const QString& message : messages)
        out += LogFile::encodeLine(entry(message));
    return out;
}

QStringList messages(const QList<LogEntry>& entries)
{
    QStringList out;
    for (const LogEntry& e : entries)
        out.append(e.message);
    return out;
}

// Reads the mode bits with stat and returns 0 when stat fails, so a missing path fails the 0700
// and 0600 checks instead of passing.
mode_t permissions(const QString& path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    return info.st_mode & 0777;
}

} // namespace

TEST(LogFileFormat, WritesOneCompactLineInTheFixedMemberOrder)
{
    // An empty detail is kept as an empty member, unlike a missing one. The message holds a slash,
    // quotes, a newline and a non-ASCII letter, to show which characters get escaped and that
    // non-ASCII text stays raw UTF-8.
    LogEntry e = entry(QStringLiteral("Uploaded a/b \"c\"\n é"), QString());
    e.id = QUuid(QStringLiteral("{6f1c2b3a-0d4e-4f50-9a8b-7c6d5e4f3a2b}"));
    e.level = B2LogLevel::warning;
    e.category = QStringLiteral("transfer");
    // The uuid is written in uppercase without braces, the members follow the order id, date,
    // level, category, message, detail, and warning is written as level 3.
    EXPECT_EQ(LogFile::encodeLine(e),
              QByteArray("{\"id\":\"6F1C2B3A-0D4E-4F50-9A8B-7C6D5E4F3A2B\",\"date\":787654321.123,\"level\":3,"
                         "\"category\":\"transfer\",\"message\":\"Uploaded a\\/b \\\"c\\\"\\n \xc3\xa9\","
                         "\"detail\":\"\"}\n"));

    // With no detail the member is left out entirely, and escaping leaves exactly one real
    // newline, the terminator.
    e.detail.reset();
    const QByteArray withoutDetail = LogFile::encodeLine(e);
    EXPECT_FALSE(withoutDetail.contains("detail"));
    EXPECT_EQ(withoutDetail.count('\n'), 1);

    // decodeLine takes a line without its newline, hence chopped(1); both forms survive a round
    // trip unchanged.
    EXPECT_EQ(LogFile::decodeLine(withoutDetail.chopped(1)), std::optional<LogEntry>(e));
    e.detail = QStringLiteral("line one\nline two");
    EXPECT_EQ(LogFile::decodeLine(LogFile::encodeLine(e).chopped(1)), std::optional<LogEntry>(e));
}

TEST(LogFileFormat, ReadsMembersInAnyOrderAndRejectsInvalidLines)
{
    // Member order is free, unknown members are ignored, a null detail reads as no detail, and
    // level 0 is debug.
    const QByteArray reordered = "{\"message\":\"m\",\"extra\":[1],\"detail\":null,\"level\":0,"
                                 "\"category\":\"api\",\"date\":12.5,\"id\":\"6f1c2b3a-0d4e-4f50-9a8b-7c6d5e4f3a2b\"}";
    const auto decoded = LogFile::decodeLine(reordered);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->level, B2LogLevel::debug);
    EXPECT_EQ(decoded->date.toMSecsSinceEpoch(), 978'307'212'500);
    EXPECT_FALSE(decoded->detail.has_value());

    // Each line breaks one rule: it is not an object, or has a bad uuid, a string date, level 7 or
    // -1, no category, or a message or detail that is not a string.
    const char* rejected[] = {
        "plain text",
        "[1,2]",
        "{\"id\":\"not-a-uuid\",\"date\":1,\"level\":1,\"category\":\"a\",\"message\":\"m\"}",
        "{\"id\":\"6F1C2B3A-0D4E-4F50-9A8B-7C6D5E4F3A2B\",\"date\":\"1\",\"level\":1,\"category\":\"a\",\"message\":\"m\"}",
        "{\"id\":\"6F1C2B3A-0D4E-4F50-9A8B-7C6D5E4F3A2B\",\"date\":1,\"level\":7,\"category\":\"a\",\"message\":\"m\"}",
        "{\"id\":\"6F1C2B3A-0D4E-4F50-9A8B-7C6D5E4F3A2B\",\"date\":1,\"level\":-1,\"category\":\"a\",\"message\":\"m\"}",
        "{\"id\":\"6F1C2B3A-0D4E-4F50-9A8B-7C6D5E4F3A2B\",\"date\":1,\"level\":1,\"message\":\"m\"}",
        "{\"id\":\"6F1C2B3A-0D4E-4F50-9A8B-7C6D5E4F3A2B\",\"date\":1,\"level\":1,\"category\":\"a\",\"message\":2}",
        "{\"id\":\"6F1C2B3A-0D4E-4F50-9A8B-7C6D5E4F3A2B\",\"date\":1,\"level\":1,\"category\":\"a\",\"message\":\"m\",\"detail\":3}",
    };
    for (const char* line : rejected)
        EXPECT_FALSE(LogFile::decodeLine(QByteArray(line)).has_value()) << line;
}

TEST(LogFile, FirstAppendCreatesAPrivateFileWithOneLine)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("data/Logs"));
    // 5'000'000 is the size in bytes above which the file rotates, as the rotation test shows.
    LogFile file(folder, 5'000'000);
    const LogEntry e = entry(QStringLiteral("first"));
    file.append(e);
    file.drained().wait();

    EXPECT_EQ(file.currentPath(), QDir(folder).filePath(QStringLiteral("activity.jsonl")));
    EXPECT_EQ(readAll(file.currentPath()), LogFile::encodeLine(e));
    // The folder is created on the first append, together with its missing parent data, and it is
    // owner-only while the file is owner read-write.
    EXPECT_EQ(permissions(folder), 0700u);
    EXPECT_EQ(permissions(file.currentPath()), 0600u);
}

TEST(LogFile, EntriesAreWrittenInOrderWithoutBeingAskedAndWhenTheFileCloses)
{
    QTemporaryDir dir;
    QByteArray expected;
    QString path;
    {
        LogFile file(dir.path(), 5'000'000);
        path = file.currentPath();
        for (int i = 0; i < 3; ++i) {
            const LogEntry e = entry(QStringLiteral("line %1").arg(i));
            expected += LogFile::encodeLine(e);
            file.append(e);
        }
        // Nobody drains: the worker writes what gathered on its own.
        EXPECT_TRUE(QTest::qWaitFor([&] { return readAll(path) == expected; }, 5000));
        // This line is appended just before the LogFile is destroyed; the check after the block
        // shows that destruction writes it.
        const LogEntry last = entry(QStringLiteral("appended just before the application quits"));
        expected += LogFile::encodeLine(last);
        file.append(last);
    }
    EXPECT_EQ(readAll(path), expected);
}

TEST(LogFile, RotatesOnlyAboveTheThreshold)
{
    QTemporaryDir dir;
    LogFile file(dir.path(), 5'000'000);
    // Waits until the writer is idle before the test writes both files behind its back.
    file.drained().wait();
    writeFile(file.previousPath(), "stale previous\n");
    // The current file is exactly at the threshold, so the next append still goes into it:
    // rotation needs a size above the threshold.
    const QByteArray exactly(5'000'000, 'x');
    writeFile(file.currentPath(), exactly);

    const LogEntry kept = entry(QStringLiteral("appended to the full file"));
    file.append(kept);
    file.drained().wait();
    EXPECT_EQ(readAll(file.previousPath()), QByteArray("stale previous\n"));
    EXPECT_EQ(readAll(file.currentPath()), exactly + LogFile::encodeLine(kept));

    // The file is now above 5'000'000 bytes, so this append first moves it over the previous file,
    // replacing the stale one, and then starts a new current file.
    const LogEntry next = entry(QStringLiteral("starts the new file"));
    file.append(next);
    file.drained().wait();
    EXPECT_EQ(readAll(file.previousPath()), exactly + LogFile::encodeLine(kept));
    EXPECT_EQ(readAll(file.currentPath()), LogFile::encodeLine(next));
}

TEST(LogFile, LoadsTheLastLinesOfBothFilesSkippingBadOnes)
{
    QTemporaryDir dir;
    LogFile file(dir.path(), 5'000'000);
    file.drained().wait();
    writeFile(file.previousPath(), lines({"p1", "p2", "p3"}));
    writeFile(file.currentPath(), lines({"c1", "c2", "c3", "c4"}));
    // The limit counts lines across both files, with the newest last: the last 5 of p1..p3
    // followed by c1..c4 are p3 and c1..c4.
    EXPECT_EQ(messages(loadAll(file, 5)), (QStringList{"p3", "c1", "c2", "c3", "c4"}));

    // Bad lines count against the limit before they are skipped.
    writeFile(file.currentPath(),
              lines({"c1"}) + "plain text\n\n" + lines({"c2"}).replace("\"level\":1", "\"level\":7") + lines({"c3"}));
    // Blank lines are not counted. The last 4 non-blank lines are c1, the plain text, c2 with
    // level 7, and c3, which leaves c1 and c3. With a limit of 100 the previous file fills in
    // ahead of them.
    EXPECT_EQ(messages(loadAll(file, 4)), (QStringList{"c1", "c3"}));
    EXPECT_EQ(messages(loadAll(file, 100)), (QStringList{"p1", "p2", "p3", "c1", "c3"}));
}

TEST(LogFile, AFileThatIsNotUtf8ContributesNothing)
{
    QTemporaryDir dir;
    LogFile file(dir.path(), 5'000'000);
    file.drained().wait();
    writeFile(file.previousPath(), lines({"p1"}));
    // One invalid byte sequence throws away the whole current file, its valid c1 line included,
    // while the previous file still loads.
    writeFile(file.currentPath(), lines({"c1"}) + QByteArray("\xff\xfe broken\n"));
    EXPECT_EQ(messages(loadAll(file, 5000)), (QStringList{"p1"}));
}

TEST(LogFile, ClearDeletesBothFilesAndTheNextAppendStartsAfresh)
{
    QTemporaryDir dir;
    LogFile file(dir.path(), 5'000'000);
    // Clearing when neither file exists yet is allowed.
    file.clear(); // nothing there yet
    file.append(entry(QStringLiteral("one")));
    file.drained().wait();
    writeFile(file.previousPath(), lines({"old"}));

    file.clear();
    file.drained().wait();
    EXPECT_FALSE(QFile::exists(file.currentPath()));
    EXPECT_FALSE(QFile::exists(file.previousPath()));
    // Only the files are deleted; the folder stays for the next append.
    EXPECT_TRUE(QFileInfo(dir.path()).isDir());

    file.append(entry(QStringLiteral("two")));
    file.drained().wait();
    // A later load finds neither the first entry nor the hand-written previous line.
    EXPECT_EQ(messages(loadAll(file, 5000)), (QStringList{"two"}));
}

TEST(LogFile, WithoutAFolderNothingIsWritten)
{
    // An empty folder makes the log memory-only: there is no path and nothing goes to disk, and
    // loadAll still calls back, with an empty list.
    LogFile file(QString(), 5'000'000);
    file.append(entry(QStringLiteral("memory only")));
    EXPECT_TRUE(file.currentPath().isEmpty());
    EXPECT_TRUE(loadAll(file, 5000).isEmpty());
}
