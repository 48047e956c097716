#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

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
