#pragma once

#include <QDateTime>
#include <QMap>
#include <QString>

#include <vector>

class Settings;

// The user default holding the recorded replication and migration jobs: UTF-8 JSON of an object from a job's
// identity to its record.
inline const QString replicationJobsSetting = QStringLiteral("replicationJobs");

// A replication or migration the application set up between two buckets, as recorded. Only what removing a
// bucket needs to know about is read here.
struct ReplicationJob {
    enum class Intent { migrate, replicate };

    Intent intent = Intent::replicate;
    QString sourceAccountID;
    QString sourceBucketID;
    QString sourceBucketName;
    QString destinationAccountID;
    QString destinationBucketID;
    QString destinationBucketName;
    QString sourceKeyID;
    QString destinationKeyID;
    QString ruleName;
    bool mintedSourceKey = false;
    bool mintedDestinationKey = false;
    QDateTime startedAt;

    friend bool operator==(const ReplicationJob&, const ReplicationJob&) = default;

    // The source bucket's ID, "/" and the rule's name.
    QString identity() const;

    // The recorded jobs by identity; empty when nothing is recorded or the record does not decode.
    static QMap<QString, ReplicationJob> loadStored(const Settings& settings);
    // The recorded jobs, the newest first.
    static std::vector<ReplicationJob> storedNewestFirst(const Settings& settings);
    // Writes the jobs back as the record ("startedAt" in seconds since 2001-01-01 UTC).
    static void store(Settings& settings, const QMap<QString, ReplicationJob>& jobs);
    // Drops one job's record; nothing happens when it is not recorded.
    static void removeStored(Settings& settings, const QString& identity);
};
