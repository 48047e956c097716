#pragma once

#include "ActivityLogFiles.h"
#include "Settings.h"

#include "Nuvelo/core/B2Log.h"

#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>

class ActivityLogSink;

// "activityLog.minimumLevel": the lowest level recorded, 0 (debug) to 4 (error); info by default.
inline const SettingKey<int> kActivityLogMinimumLevel{"activityLog.minimumLevel", 1};

// The application's account of what it did: every user-visible outcome, every API call, retry and
// failure of the client library. One instance lives for the whole process and is handed to whoever
// records. It lives on the GUI thread; the library's events reach it through `sink()`.
class ActivityLog : public QObject {
    Q_OBJECT

public:
    static constexpr int maxEntries = 5000;
    static constexpr qint64 rotateAboveBytes = 5'000'000;

    // `logFolder` holds the files (see defaultLogFolder()); an empty folder keeps the log in memory only.
    ActivityLog(Settings& settings, const QString& logFolder, QObject* parent = nullptr);
    ~ActivityLog() override;

    // Drops the event when it is below minimumLevel(); otherwise keeps it in memory (the newest
    // maxEntries) and queues its line for the file. Never waits on the disk.
    void record(const nuvelo::B2LogEvent& event);
    void record(nuvelo::B2LogLevel level, const QString& category, const QString& message,
                const std::optional<QString>& detail = std::nullopt);
    // Records many events of one level and category at once, in the order given, as one insertion.
    struct Line {
        QString message;
        std::optional<QString> detail;
    };
    void recordAll(nuvelo::B2LogLevel level, const QString& category, const QList<Line>& lines);

    // Reads the recent history from disk and puts the entries not already in memory in front of them;
    // emits loaded() when done.
    void load();
    // Empties memory and deletes both files (after the writes queued before it).
    void clear();

    const QList<LogEntry>& entries() const { return m_entries; }

    nuvelo::B2LogLevel minimumLevel() const { return m_minimumLevel; }
    // Stores the level, also when it does not change it; affects only later events.
    void setMinimumLevel(nuvelo::B2LogLevel level);

    // The sink to put into every client's fan-out sink; callable from any thread.
    std::shared_ptr<ActivityLogSink> sink() const { return m_sink; }

    LogFile& file() { return m_file; }
    QString currentFilePath() const { return m_file.currentPath(); }

Q_SIGNALS:
    // Pairs around each change of entries(), as item models announce theirs.
    // `count` entries, newest last.
    void entryAboutToBeAppended(int count);
    void entryAppended(int count);
    void frontAboutToBeTrimmed(int count);
    void frontTrimmed(int count);
    void aboutToBeReset();
    void reset();

    void minimumLevelChanged(nuvelo::B2LogLevel level);
    void loaded();

private:
    Settings& m_settings;
    LogFile m_file;
    QList<LogEntry> m_entries;
    nuvelo::B2LogLevel m_minimumLevel = nuvelo::B2LogLevel::info;
    void appendEntries(QList<LogEntry> added);
    // Raised by clear(), so that history read before a clear is not merged back after it.
    quint64 m_clearGeneration = 0;
    std::shared_ptr<ActivityLogSink> m_sink;
};

// Hands the client library's events to the activity log on the GUI thread. Library events arrive on
// worker threads; each is delivered by queued invocation, so log() returns at once. Events that arrive
// after the log is gone are dropped.
class ActivityLogSink final : public nuvelo::B2LogSink {
public:
    void log(const nuvelo::B2LogEvent& event) override;

private:
    friend class ActivityLog;
    void detach();

    std::mutex m_mutex;
    ActivityLog* m_log = nullptr;
};

// One entry as one line of text (continued by its detail, when there is one), as copied and exported:
// "2026-03-04 05:06:07.089  INFO     [api]  message".
QString logLineText(const LogEntry& entry);

// The level's label: "Debug", "Info", "Notice", "Warning", "Error".
QString levelLabel(nuvelo::B2LogLevel level);
