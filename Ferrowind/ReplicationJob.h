#pragma once

#include "ReplicationPlan.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QSettings>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

class ActivityLog;
class Settings;

// One replication or migration job this application set up: which rule, which buckets, which keys, and
// whether it minted those keys (only minted keys may be deleted when the job is taken apart). The one store
// under "replicationJobs" holds the records of every account. The functions taking Settings are for the GUI
// thread; set-ups and removals change the records from the pool through ReplicationJobStore.
struct ReplicationJob {
    ReplicationIntent intent = ReplicationIntent::migrate;
    QString sourceAccountID;
    QString sourceBucketID;
    QString sourceBucketName;
    QString destinationAccountID;
    QString destinationBucketID;
    QString destinationBucketName;
    QString sourceKeyID;
    QString destinationKeyID;
    bool mintedSourceKey = true;
    bool mintedDestinationKey = true;
    QString ruleName;
    QString fileNamePrefix;
    QDateTime startedAt;
    // The name of a key the set-up has asked B2 for and not yet heard back about: B2 may hold it without its ID
    // being known here, so a removal finds it by this name. Empty once B2 has answered and no key of that name made
    // since is left to tell apart (a request sent again after a lost answer makes one each time); stored only when
    // set.
    QString askedSourceKeyName;
    QString askedDestinationKeyName;
    // The IDs of the keys of the asked name that B2 held just before the set-up asked: none of them is the job's,
    // so a key found by the name is the job's only when it is not among them. None when the record does not say
    // (written before the list was kept): then no key found by the name can be told the job's. Stored with the name.
    std::optional<QStringList> sourceKeysBeforeAsking;
    std::optional<QStringList> destinationKeysBeforeAsking;
    // How many tries of the asked request may have made a key (their answer lost, or a 5xx in its place): a key found
    // by the name is the job's only while no more are found than this; more cannot be told from another program's.
    // Stored with the name; a record that does not say counts the one request it asked with.
    int askedSourceKeyTries = 1;
    int askedDestinationKeyTries = 1;

    static inline const QString storeKey = QStringLiteral("replicationJobs");
    // Where a stored value that is no JSON object is kept before anything replaces it.
    static inline const QString unreadableStoreKey = QStringLiteral("replicationJobs.unreadable");

    // Source bucket ID, "/", rule name.
    QString id() const { return jobID(sourceBucketID, ruleName); }
    static QString jobID(const QString& sourceBucketID, const QString& ruleName)
    {
        return sourceBucketID + QLatin1Char('/') + ruleName;
    }
    bool crossesAccounts() const { return sourceAccountID != destinationAccountID; }

    // The first midnight UTC after startedAt, when Backblaze re-evaluates the status of existing files.
    QDateTime firstSweep() const;

    QJsonObject toJSON() const;
    // None when a required member is missing or mistyped, or the intent is unknown.
    static std::optional<ReplicationJob> fromJSON(const QJsonValue& value);

    // The records, each under its own id whatever name it was stored under. A record that cannot be read is
    // left out here but kept in the store by writeStored.
    static QMap<QString, ReplicationJob> loadStored(const Settings& settings);
    // Replaces the stored records with `jobs`, keeping unreadable records whose id `jobs` does not hold. On
    // failure warns in `log` and leaves the store as it was; returns whether it wrote.
    static bool writeStored(Settings& settings, const QMap<QString, ReplicationJob>& jobs, ActivityLog* log);
    static bool save(Settings& settings, const ReplicationJob& job, ActivityLog* log);
    static QList<ReplicationJob> storedNewestFirst(const Settings& settings);

    friend bool operator==(const ReplicationJob&, const ReplicationJob&) = default;
};

size_t qHash(const ReplicationJob& job, size_t seed = 0) noexcept;

// The job records as work off the GUI thread reads and changes them: through a QSettings of its own on the
// settings file (QSettings objects of one process share a file's contents, so the GUI thread's settings see a
// change at once), under the lock every writer of the records holds. Any thread.
struct ReplicationJobStore {
    QString fileName;
    QSettings::Format format = QSettings::IniFormat;

    static ReplicationJobStore of(const Settings& settings);
    QMap<QString, ReplicationJob> load() const;
    // Reads the records, lets `change` edit them and writes them back when it returns true, all under the lock.
    // False when a record could not be written (the store is then left as it was).
    bool edit(const std::function<bool(QMap<QString, ReplicationJob>&)>& change) const;

    // When this process last changed the record of `jobID`, on the monotonic clock; none when it has not. A bucket
    // listing asked for before then may not show what the job had made at B2 by then.
    static std::optional<std::chrono::steady_clock::time_point> lastWritten(const QString& jobID);
};

// Points in time stored by the replication feature count seconds since 2001-01-01 00:00:00 UTC.
double secondsSinceReferenceDate(const QDateTime& time);
QDateTime dateFromReferenceSeconds(double seconds);
// The JSON object a stored replication value holds (UTF-8 bytes, or text); none when it holds no object.
std::optional<QJsonObject> storedObject(const QVariant& stored);
// The JSON object stored under `key`; none when nothing is stored there or it holds no object.
std::optional<QJsonObject> storedObject(const Settings& settings, const QString& key);
