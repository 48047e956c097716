#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include "BackgroundTask.h"

#include "Nuvelo/files/B2FileTypes.h"

#include <QHash>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

class ActivityLog;
class B2Session;
class Settings;

// One file that failed to replicate, made from the first (newest) failed version met under its name.
struct ReplicationFailedFile {
    QString name;
    bool currentFailed = false;
    int supersededFailed = 0;
    bool underHideMarker = false;
    qint64 size = 0;
    QDateTime uploaded;
    int metadataBytes = 0;
    bool isSSEC = false;
    bool hasLegalHold = false;
    bool hasRetention = false;

    QJsonObject toJSON() const;
    // None when one of the ten members is missing or mistyped.
    static std::optional<ReplicationFailedFile> fromJSON(const QJsonValue& value);

    friend bool operator==(const ReplicationFailedFile&, const ReplicationFailedFile&) = default;
};

// What a progress walk counted of one rule's file versions, by replication status.
struct ReplicationProgressReport {
    static constexpr int maxFailedNames = 500;
    static constexpr int maxFailedFiles = 500;
    static constexpr int maxUnrecognisedValues = 5;

    int pending = 0;
    int completed = 0;
    int failed = 0;
    int notEvaluated = 0;
    int unrecognised = 0;
    std::optional<int> predatingRule;
    QStringList failedNames;
    int additionalFailedCount = 0;
    QList<ReplicationFailedFile> failedFiles;
    int currentFailedCount = 0;
    std::optional<int> currentCompleted;
    std::optional<int> currentPending;
    std::optional<int> currentNotEvaluated;
    int supersededFailedCount = 0;
    int hiddenFailedCount = 0;
    std::optional<QDateTime> earliestFailedUpload;
    int completedUploadedAfterEarliestFailed = 0;
    int hideMarkerCount = 0;
    QStringList unrecognisedValues;
    qint64 currentBytes = 0;
    int currentFileCount = 0;
    int pagesWalked = 0;
    bool wasStopped = false;
    std::optional<QDateTime> checkedAt;

    static inline const QString storeKey = QStringLiteral("replicationReports");

    QJsonObject toJSON() const;
    // None when a required member is missing or mistyped (in the report or one of its failed files).
    static std::optional<ReplicationProgressReport> fromJSON(const QJsonValue& value);

    // The last report of every job, by job id. A report that cannot be read is left out; the others stay.
    static QMap<QString, ReplicationProgressReport> loadStored(const Settings& settings);
    static void writeStored(Settings& settings, const QMap<QString, ReplicationProgressReport>& reports);

    // "5 completed, 0 pending, 2 failed (1 current, 1 superseded, 0 hidden), 0 not yet evaluated (1 page(s))"
    QString summary() const;
    // The failed names joined with ", " and " and N more"; none without a failure.
    std::optional<QString> failedNamesText() const;

    friend bool operator==(const ReplicationProgressReport&, const ReplicationProgressReport&) = default;
};

// Counts listed versions one at a time into a progress report. Versions of one name come together, newest first,
// so a name's place is kept across pages by a cursor; memory stays flat (the lists are capped).
class ReplicationProgressCounter {
public:
    // Versions uploaded before `cutOff` predate the job: counted not yet evaluated, their status not looked at.
    explicit ReplicationProgressCounter(std::optional<QDateTime> cutOff = std::nullopt);
    void count(const nuvelo::B2FileVersion& version);
    ReplicationProgressReport report;

private:
    void countFailure(const nuvelo::B2FileVersion& version, qint64 uploadedMillis);

    std::optional<qint64> m_cutOffMillis;
    std::optional<qint64> m_earliestFailedMillis;
    std::string m_name;
    bool m_hasName = false;
    int m_position = 0;
    bool m_newestIsHideMarker = false;
    QHash<QString, qsizetype> m_recordOf; // failed-file record by name
};

// A wait that keeps counting while the computer sleeps. `done` runs on the GUI thread unless cancelled first.
class RepeatWait {
public:
    virtual ~RepeatWait() = default;
    virtual void start(int seconds, std::function<void()> done) = 0;
    virtual void cancel() = 0;
};

// The real one: a timerfd on CLOCK_BOOTTIME watched by a socket notifier.
std::unique_ptr<RepeatWait> makeBootClockWait();

// One job's progress walk: every version under the rule's prefix, 1,000 a page, counted by replication status off
// the GUI thread, with one GUI update per page. The last report is saved under the job's id. While
// repeatsWhileOpen is on and something is still pending or not yet evaluated, the walk repeats every 900 s.
// Each walk has a generation: a stopped walk that ends late never touches a newer walk's state or saved report.
// GUI thread only.
class ReplicationProgress : public QObject {
    Q_OBJECT

public:
    static constexpr int repeatSeconds = 900;

    ReplicationProgress(Settings& settings, ActivityLog* log, std::optional<QString> jobID = std::nullopt,
                        QObject* parent = nullptr);
    ~ReplicationProgress() override;

    const std::optional<ReplicationProgressReport>& report() const { return m_report; }
    // The maker seeds it with the job's saved report.
    void setReport(std::optional<ReplicationProgressReport> report);
    const std::optional<QString>& jobID() const { return m_jobID; }
    int pagesWalked() const { return m_pagesWalked; }
    const std::optional<QString>& error() const { return m_error; }
    const std::optional<QDateTime>& nextCheckAt() const { return m_nextCheckAt; }
    bool repeatsWhileOpen() const { return m_repeatsWhileOpen; }
    void setRepeatsWhileOpen(bool repeats);
    // True from start() until the loop ends or stop().
    bool isRunning() const { return m_running != 0; }
    // True while a walk is under way (in the loop or called directly).
    bool isWalking() const { return m_walking; }

    static std::optional<ReplicationProgressReport> storedReport(const Settings& settings, const QString& jobID);

    // Starts the walk loop unless one runs. No cut-off counts every version by its status. A pass of the loop
    // that begins at or after `cutOffEnds` walks with no cut-off.
    void start(const QString& bucketID, std::shared_ptr<B2Session> session, const QString& prefix,
               std::optional<QDateTime> cutOff, std::optional<QDateTime> cutOffEnds = std::nullopt);
    // Stops the loop (a walk under way saves its partial report) and logs that the counts are partial.
    void stop();
    // One walk; `done` runs on the GUI thread when it has finished, failed or been stopped. Never throws.
    void walk(const QString& bucketID, std::shared_ptr<B2Session> session, const QString& prefix,
              std::optional<QDateTime> cutOff, std::function<void()> done = {});

    // "About 3 listing calls, at 1,000 files each."
    static QString listingCallEstimate(const std::optional<qint64>& fileCount);

    // What writes the reports' store to the settings file; it runs on a worker thread. The default, fileWriter,
    // writes through a QSettings of its own; tests wrap it.
    using StoreWriter = std::function<void(const QByteArray& value)>;
    static StoreWriter fileWriter(const Settings& settings);
    void setStoreWriter(StoreWriter write) { m_writeStore = std::move(write); }

    // For tests and the bench: the clock, the 900 s wait and the page size.
    void setClock(std::function<QDateTime()> now, std::function<std::unique_ptr<RepeatWait>()> makeWait);
    void setPageSize(int size) { m_pageSize = size; }

Q_SIGNALS:
    void reportChanged();
    void pagesWalkedChanged();
    void errorChanged();
    void nextCheckAtChanged();
    void repeatsWhileOpenChanged();
    void runningChanged();
    void walkingChanged();

private:
    struct Target {
        QString bucketID;
        std::shared_ptr<B2Session> session;
        QString prefix;
        std::optional<QDateTime> cutOff;
        std::optional<QDateTime> cutOffEnds;
    };
    void setPagesWalked(int pages);
    void setError(std::optional<QString> error);
    void setNextCheckAt(std::optional<QDateTime> at);
    void setRunning(quint64 running);
    void setWalking(bool walking);
    void loopPass(quint64 loop, const Target& target);
    void afterWalk(quint64 loop, const Target& target);
    void endLoop(quint64 loop);
    // Stores the report under the job id, then runs `saved` (at once without a job id).
    void save(const ReplicationProgressReport& report, std::function<void()> saved);
    static QByteArray mergedStore(const QVariant& stored, const QString& jobID, const ReplicationProgressReport& report);
    void logReport(const ReplicationProgressReport& report);

    Settings& m_settings;
    QPointer<ActivityLog> m_log;
    const std::optional<QString> m_jobID;
    BackgroundTask m_task;
    BackgroundTask m_saveTask;
    StoreWriter m_writeStore;
    std::stop_source m_stop;
    std::function<QDateTime()> m_now;
    std::function<std::unique_ptr<RepeatWait>()> m_makeWait;
    std::unique_ptr<RepeatWait> m_wait;
    int m_pageSize = 1000;
    quint64 m_walks = 0;   // the newest walk; answers of older ones are dropped
    quint64 m_loops = 0;
    quint64 m_running = 0; // the loop under way, 0 when idle
    bool m_walking = false;
    std::optional<ReplicationProgressReport> m_report;
    int m_pagesWalked = 0;
    std::optional<QString> m_error;
    std::optional<QDateTime> m_nextCheckAt;
    bool m_repeatsWhileOpen = false;
};
