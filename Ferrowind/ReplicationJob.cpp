/*
 * Stores replication jobs as one compact JSON object under a settings key, mapping each job's id
 * to its fields, and converts single jobs to and from that JSON. Every read-modify-write takes one
 * process-wide recursive mutex, so save can call loadStored and writeStored under the lock it
 * already holds. ReplicationJobStore reopens the same settings file by name and format. Writes
 * carry over stored records that fail to parse, copy an unparsable whole value to a second key,
 * and note per-job change times that lastWritten reports.
 */
#include "ReplicationJob.h"

#include "ActivityLog.h"
#include "Settings.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QTimeZone>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace {

constexpr qint64 referenceDateMSecs = 978'307'200'000; // 2001-01-01 00:00:00 UTC in ms since 1970

} // namespace

// Accepts the value stored either as a string or as bytes. Malformed JSON, or JSON that is not an
// object, gives nullopt.
std::optional<QJsonObject> storedObject(const QVariant& stored)
{
    const QByteArray data = stored.typeId() == QMetaType::QString ? stored.toString().toUtf8() : stored.toByteArray();
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

std::optional<QJsonObject> storedObject(const Settings& settings, const QString& key)
{
    const QVariant stored = settings.value(key);
    if (!stored.isValid())
        return std::nullopt;
    return storedObject(stored);
}

// Fractions of a second keep the milliseconds, and dateFromReferenceSeconds reverses it.
double secondsSinceReferenceDate(const QDateTime& time)
{
    return double(time.toMSecsSinceEpoch() - referenceDateMSecs) / 1000.0;
}

QDateTime dateFromReferenceSeconds(double seconds)
{
    // Rounds to the nearest millisecond, so a time written and read back returns to the same
    // millisecond.
    return QDateTime::fromMSecsSinceEpoch(referenceDateMSecs + qint64(std::llround(seconds * 1000.0)), QTimeZone::utc());
}

// Gives the first UTC midnight after startedAt. For example, a start at 15:30 UTC gives 00:00 of
// the next UTC day, and a start exactly at midnight gives the midnight a full day later. An
// invalid start gives no valid midnight, and startedAt itself is returned.
QDateTime ReplicationJob::firstSweep() const
{
    const QDateTime utc = startedAt.toUTC();
    const QDateTime midnight(utc.date().addDays(1), QTime(0, 0), QTimeZone::utc());
    return midnight.isValid() ? midnight : startedAt;
}

QJsonObject ReplicationJob::toJSON() const
{
    QJsonObject object{
        {QStringLiteral("intent"), intentRawValue(intent)},
        {QStringLiteral("sourceAccountID"), sourceAccountID},
        {QStringLiteral("sourceBucketID"), sourceBucketID},
        {QStringLiteral("sourceBucketName"), sourceBucketName},
        {QStringLiteral("destinationAccountID"), destinationAccountID},
        {QStringLiteral("destinationBucketID"), destinationBucketID},
        {QStringLiteral("destinationBucketName"), destinationBucketName},
        {QStringLiteral("sourceKeyID"), sourceKeyID},
        {QStringLiteral("destinationKeyID"), destinationKeyID},
        {QStringLiteral("mintedSourceKey"), mintedSourceKey},
        {QStringLiteral("mintedDestinationKey"), mintedDestinationKey},
        {QStringLiteral("ruleName"), ruleName},
        {QStringLiteral("fileNamePrefix"), fileNamePrefix},
        {QStringLiteral("startedAt"), secondsSinceReferenceDate(startedAt)},
    };
    // The three "asked" members are written only when a key name was asked for. The list before
    // asking is written only when present, and the try count is always written with the name.
    const auto asked = [&](const char* name, const QString& keyName, const char* beforeName,
                           const std::optional<QStringList>& before, const char* triesName, int tries) {
        if (keyName.isEmpty())
            return;
        object.insert(QLatin1String(name), keyName);
        if (before)
            object.insert(QLatin1String(beforeName), QJsonArray::fromStringList(*before));
        object.insert(QLatin1String(triesName), tries);
    };
    asked("askedSourceKeyName", askedSourceKeyName, "sourceKeysBeforeAsking", sourceKeysBeforeAsking,
          "askedSourceKeyTries", askedSourceKeyTries);
    asked("askedDestinationKeyName", askedDestinationKeyName, "destinationKeysBeforeAsking",
          destinationKeysBeforeAsking, "askedDestinationKeyTries", askedDestinationKeyTries);
    return object;
}

// A missing or non-string required text does not stop reading at once; it clears `ok`, and the job
// is rejected at the end along with a bad startedAt.
std::optional<ReplicationJob> ReplicationJob::fromJSON(const QJsonValue& value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    bool ok = true;
    const auto text = [&](const char* name) {
        const QJsonValue member = object.value(QLatin1String(name));
        ok = ok && member.isString();
        return member.toString();
    };
    const auto flag = [&](const char* name) {
        const QJsonValue member = object.value(QLatin1String(name));
        // A flag missing from the record reads as true; one present but not a boolean rejects the
        // job.
        if (member.isUndefined())
            return true;
        ok = ok && member.isBool();
        return member.toBool();
    };
    ReplicationJob job;
    // The intent is checked first and rejects the record straight away.
    const auto intent = intentFromRawValue(text("intent"));
    if (!intent)
        return std::nullopt;
    job.intent = *intent;
    job.sourceAccountID = text("sourceAccountID");
    job.sourceBucketID = text("sourceBucketID");
    job.sourceBucketName = text("sourceBucketName");
    job.destinationAccountID = text("destinationAccountID");
    job.destinationBucketID = text("destinationBucketID");
    job.destinationBucketName = text("destinationBucketName");
    job.sourceKeyID = text("sourceKeyID");
    job.destinationKeyID = text("destinationKeyID");
    job.mintedSourceKey = flag("mintedSourceKey");
    job.mintedDestinationKey = flag("mintedDestinationKey");
    job.ruleName = text("ruleName");
    // fileNamePrefix may be absent, leaving the job's default, but if present it must be a string.
    const QJsonValue prefix = object.value(QStringLiteral("fileNamePrefix"));
    if (!prefix.isUndefined()) {
        ok = ok && prefix.isString();
        job.fileNamePrefix = prefix.toString();
    }
    // The asked names are not validated: a missing or non-string value reads as an empty name.
    job.askedSourceKeyName = object.value(QStringLiteral("askedSourceKeyName")).toString();
    job.askedDestinationKeyName = object.value(QStringLiteral("askedDestinationKeyName")).toString();
    // A list that cannot be read is as good as none: no key found by the name is then taken for the job's.
    const auto keysBefore = [&](const char* name, const QString& asked) -> std::optional<QStringList> {
        const QJsonValue member = object.value(QLatin1String(name));
        if (asked.isEmpty() || !member.isArray())
            return std::nullopt;
        QStringList ids;
        for (const QJsonValue& id : member.toArray()) {
            if (!id.isString())
                return std::nullopt;
            ids << id.toString();
        }
        return ids;
    };
    job.sourceKeysBeforeAsking = keysBefore("sourceKeysBeforeAsking", job.askedSourceKeyName);
    job.destinationKeysBeforeAsking = keysBefore("destinationKeysBeforeAsking", job.askedDestinationKeyName);
    // A count that cannot be read is as good as none: the one request asked with.
    const auto tries = [&](const char* name, const QString& asked) {
        // toInt(1) gives 1 for a missing or non-numeric count. For example, a stored 0 or -2
        // becomes 1, a stored 3 with an asked name stays 3, and any count without an asked name
        // becomes 1.
        const int stored = object.value(QLatin1String(name)).toInt(1);
        return asked.isEmpty() || stored < 1 ? 1 : stored;
    };
    job.askedSourceKeyTries = tries("askedSourceKeyTries", job.askedSourceKeyName);
    job.askedDestinationKeyTries = tries("askedDestinationKeyTries", job.askedDestinationKeyName);
    const QJsonValue started = object.value(QStringLiteral("startedAt"));
    // startedAt must be a finite number; NaN and infinities are rejected.
    if (!ok || !started.isDouble() || !std::isfinite(started.toDouble()))
        return std::nullopt;
    job.startedAt = dateFromReferenceSeconds(started.toDouble());
    return job;
}

namespace {

// Records that fail fromJSON are skipped. The rest are keyed by job->id() rather than by their
// stored key.
QMap<QString, ReplicationJob> decoded(const QVariant& stored)
{
    if (!stored.isValid())
        return {};
    const auto object = storedObject(stored);
    if (!object)
        return {};
    QMap<QString, ReplicationJob> jobs;
    for (auto it = object->constBegin(); it != object->constEnd(); ++it)
        if (const auto job = ReplicationJob::fromJSON(it.value()))
            jobs.insert(job->id(), *job);
    return jobs;
}

} // namespace

QMap<QString, ReplicationJob> ReplicationJob::loadStored(const Settings& settings)
{
    return decoded(settings.value(storeKey));
}

namespace {

// Held by every writer of the records, on any thread, from its read to its write.
std::recursive_mutex& jobStoreMutex()
{
    // Recursive so that a thread already holding it, as in save calling writeStored, can lock it
    // again.
    static std::recursive_mutex mutex;
    return mutex;
}

// When each record was last changed by this process; read and written under jobStoreMutex.
QHash<QString, std::chrono::steady_clock::time_point>& lastWrites()
{
    static QHash<QString, std::chrono::steady_clock::time_point> writes;
    return writes;
}

// Every job removed, changed or added between `before` and `after` gets the current time;
// unchanged jobs keep their earlier time.
void noteChanges(const QMap<QString, ReplicationJob>& before, const QMap<QString, ReplicationJob>& after)
{
    const auto now = std::chrono::steady_clock::now();
    for (auto it = before.constBegin(); it != before.constEnd(); ++it)
        if (const auto found = after.constFind(it.key()); found == after.constEnd() || *found != *it)
            lastWrites().insert(it.key(), now);
    for (auto it = after.constBegin(); it != after.constEnd(); ++it)
        if (!before.contains(it.key()))
            lastWrites().insert(it.key(), now);
}

// The value to store for `jobs` over `stored`; none when a record cannot be written. Records this version cannot
// read (the only note of the keys they minted) are carried over unchanged; `keepAside` tells that the stored value
// is no JSON object at all and must be kept elsewhere before it is replaced.
std::optional<QByteArray> encoded(const QVariant& stored, const QMap<QString, ReplicationJob>& jobs, bool& keepAside)
{
    QJsonObject object;
    keepAside = false;
    if (stored.isValid()) {
        // A readable record that `jobs` also holds is left out, because the loop below writes the
        // new version under that key.
        if (const auto previous = storedObject(stored)) {
            for (auto it = previous->constBegin(); it != previous->constEnd(); ++it)
                if (!ReplicationJob::fromJSON(it.value()) && !jobs.contains(it.key()))
                    object.insert(it.key(), it.value());
        } else {
            keepAside = true;
        }
    }
    for (auto it = jobs.constBegin(); it != jobs.constEnd(); ++it) {
        // A single job without a valid start time fails the whole write, so no partial value is
        // stored.
        if (!it->startedAt.isValid())
            return std::nullopt;
        object.insert(it.key(), it->toJSON());
    }
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

bool ReplicationJob::writeStored(Settings& settings, const QMap<QString, ReplicationJob>& jobs, ActivityLog* log)
{
    const std::lock_guard lock(jobStoreMutex());
    const QVariant stored = settings.value(storeKey);
    bool keepAside = false;
    // Encoding happens before anything is written, so a failed encode leaves both keys untouched.
    const auto value = encoded(stored, jobs, keepAside);
    if (!value) {
        if (log)
            log->record(nuvelo::B2LogLevel::warning, QStringLiteral("replication"),
                        QStringLiteral("Could not save the replication job record"),
                        QStringLiteral("The rule and the keys are already set up at Backblaze. Finish will not be "
                                       "offered for this job until the record is back."));
        return false;
    }
    // The old value is copied aside before storeKey is overwritten, so it is not lost.
    if (keepAside)
        settings.setValue(unreadableStoreKey, stored);
    // Change times are noted only for a write that goes ahead, comparing against what was stored.
    noteChanges(decoded(stored), jobs);
    settings.setValue(storeKey, *value);
    return true;
}

// Keeps just the file name and format, so each call below opens its own QSettings on the same
// file.
ReplicationJobStore ReplicationJobStore::of(const Settings& settings)
{
    return {settings.fileName(), settings.format()};
}

QMap<QString, ReplicationJob> ReplicationJobStore::load() const
{
    const std::lock_guard lock(jobStoreMutex());
    // A fresh QSettings per call reads the file as it is now.
    return decoded(QSettings(fileName, format).value(ReplicationJob::storeKey));
}

// When `change` returns false, nothing is written and the result is still true; false means only
// that the edited jobs could not be encoded. sync pushes the write to the file before the lock is
// released.
bool ReplicationJobStore::edit(const std::function<bool(QMap<QString, ReplicationJob>&)>& change) const
{
    const std::lock_guard lock(jobStoreMutex());
    QSettings file(fileName, format);
    const QVariant stored = file.value(ReplicationJob::storeKey);
    QMap<QString, ReplicationJob> jobs = decoded(stored);
    const QMap<QString, ReplicationJob> before = jobs;
    if (!change(jobs))
        return true;
    bool keepAside = false;
    const auto value = encoded(stored, jobs, keepAside);
    if (!value)
        return false;
    if (keepAside)
        file.setValue(ReplicationJob::unreadableStoreKey, stored);
    noteChanges(before, jobs);
    file.setValue(ReplicationJob::storeKey, *value);
    file.sync();
    return true;
}

// Knows only about changes made through this process's writes; any other job gives nullopt.
std::optional<std::chrono::steady_clock::time_point> ReplicationJobStore::lastWritten(const QString& jobID)
{
    const std::lock_guard lock(jobStoreMutex());
    const auto found = lastWrites().constFind(jobID);
    if (found == lastWrites().constEnd())
        return std::nullopt;
    return *found;
}

// Inserts or replaces the job by id, under the same lock as the write, so no other writer can slip
// in between.
bool ReplicationJob::save(Settings& settings, const ReplicationJob& job, ActivityLog* log)
{
    const std::lock_guard lock(jobStoreMutex());
    QMap<QString, ReplicationJob> jobs = loadStored(settings);
    jobs.insert(job.id(), job);
    return writeStored(settings, jobs, log);
}

// stable_sort keeps jobs with equal start times in the map's id order.
QList<ReplicationJob> ReplicationJob::storedNewestFirst(const Settings& settings)
{
    QList<ReplicationJob> jobs = loadStored(settings).values();
    std::stable_sort(jobs.begin(), jobs.end(),
                     [](const ReplicationJob& a, const ReplicationJob& b) { return a.startedAt > b.startedAt; });
    return jobs;
}

// Both whether each list is present and its contents are hashed, so an absent list and an empty
// one give different inputs.
size_t qHash(const ReplicationJob& job, size_t seed) noexcept
{
    return qHashMulti(seed, intentRawValue(job.intent), job.sourceAccountID, job.sourceBucketID, job.sourceBucketName,
                      job.destinationAccountID, job.destinationBucketID, job.destinationBucketName, job.sourceKeyID,
                      job.destinationKeyID, job.mintedSourceKey, job.mintedDestinationKey, job.ruleName,
                      job.fileNamePrefix, job.startedAt, job.askedSourceKeyName, job.askedDestinationKeyName,
                      job.sourceKeysBeforeAsking.has_value(), job.sourceKeysBeforeAsking.value_or(QStringList()),
                      job.destinationKeysBeforeAsking.has_value(),
                      job.destinationKeysBeforeAsking.value_or(QStringList()), job.askedSourceKeyTries,
                      job.askedDestinationKeyTries);
}
