#pragma once

#include "Nuvelo/core/B2Log.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

// One entry of the activity log.
struct LogEntry {
    QUuid id;
    QDateTime date; // UTC, millisecond precision
    nuvelo::B2LogLevel level = nuvelo::B2LogLevel::info;
    QString category;
    QString message;
    std::optional<QString> detail;

    friend bool operator==(const LogEntry&, const LogEntry&) = default;

    // The furthest date from 1970, either way, that an entry may carry (in the year 2248): the log's table
    // sorts by the date's milliseconds shifted left by 20 bits, which must fit in 64 bits.
    static constexpr qint64 furthestMSecsSinceEpoch = (qint64(1) << 43) - 1;
};

// Where the activity log keeps its files: "Logs" in the application's data folder, or the empty text
// when the platform names no data folder (the log then stays in memory only; it never falls back to a
// shared temporary folder, where another user could read or plant the file).
QString defaultLogFolder();

// The two JSON Lines files of the activity log ("activity.jsonl" and "activity-previous.jsonl") and
// their rotation. Every disk operation runs, in the order requested, on one worker thread of its own,
// so callers never wait on the disk. Failures are absorbed: the log on disk is best effort.
class LogFile {
public:
    static constexpr int loadLimit = 5000;
    // How long appended entries may wait before they are written (a crash loses at most this much of the log).
    static constexpr std::chrono::milliseconds kGathering{100};

    // Creates the folder (0700) on the worker; an empty folder disables the files.
    LogFile(QString folder, qint64 rotateAboveBytes);
    // Finishes the jobs already queued, then stops the worker.
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    const QString& folder() const { return m_folder; }
    QString currentPath() const;
    QString previousPath() const;

    void append(const LogEntry& entry);
    // Appends the entries in order, as one job.
    void append(QList<LogEntry> entries);
    // Deletes both files.
    void clear();
    // Reads the last `limit` lines of both files (oldest first) and hands the decoded entries to `done`
    // on `context`'s thread; nothing arrives once `context` is gone.
    void loadAll(int limit, QObject* context, std::function<void(QList<LogEntry>)> done);
    // Fulfilled once every job queued before this call has run.
    std::future<void> drained();

    // The line an entry is written as, line feed included.
    static QByteArray encodeLine(const LogEntry& entry);
    // One line (without its line feed) read back; nothing when the line is not a valid entry.
    static std::optional<LogEntry> decodeLine(const QByteArray& line);

private:
    void post(std::function<void()> job);
    void run();
    // Queues the gathered entries as one job. Under the lock.
    void takeUnwritten();

    void createFolderNow() const;
    void appendNow(const QList<LogEntry>& entries) const;
    void rotateIfNeededNow() const;
    void clearNow() const;
    QList<LogEntry> loadAllNow(int limit) const;

    QString m_folder;
    qint64 m_rotateAboveBytes;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    QList<LogEntry> m_unwritten; // appended, not yet handed to the worker as a job
    bool m_stopping = false;
    std::thread m_worker;
};
