#include "ReplicationJob.h"

#include "Settings.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>

#include <algorithm>

namespace {

const QDateTime referenceDate(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);

QJsonObject toObject(const ReplicationJob& job)
{
    QJsonObject object;
    object[QStringLiteral("intent")] =
        job.intent == ReplicationJob::Intent::migrate ? QStringLiteral("migrate") : QStringLiteral("replicate");
    object[QStringLiteral("sourceAccountID")] = job.sourceAccountID;
    object[QStringLiteral("sourceBucketID")] = job.sourceBucketID;
    object[QStringLiteral("sourceBucketName")] = job.sourceBucketName;
    object[QStringLiteral("destinationAccountID")] = job.destinationAccountID;
    object[QStringLiteral("destinationBucketID")] = job.destinationBucketID;
    object[QStringLiteral("destinationBucketName")] = job.destinationBucketName;
    object[QStringLiteral("sourceKeyID")] = job.sourceKeyID;
    object[QStringLiteral("destinationKeyID")] = job.destinationKeyID;
    object[QStringLiteral("ruleName")] = job.ruleName;
    object[QStringLiteral("mintedSourceKey")] = job.mintedSourceKey;
    object[QStringLiteral("mintedDestinationKey")] = job.mintedDestinationKey;
    object[QStringLiteral("startedAt")] = static_cast<double>(referenceDate.msecsTo(job.startedAt)) / 1000.0;
    return object;
}

bool fromObject(const QJsonObject& object, ReplicationJob& job)
{
    static const char* const texts[] = {"intent",         "sourceAccountID",      "sourceBucketID",
                                        "sourceBucketName", "destinationAccountID", "destinationBucketID",
                                        "destinationBucketName", "sourceKeyID",   "ruleName"};
    for (const char* key : texts)
        if (!object.value(QLatin1String(key)).isString())
            return false;
    for (const char* key : {"mintedSourceKey", "mintedDestinationKey"})
        if (!object.value(QLatin1String(key)).isBool())
            return false;
    if (!object.value(QStringLiteral("startedAt")).isDouble())
        return false;
    const QString intent = object.value(QStringLiteral("intent")).toString();
    if (intent == QStringLiteral("migrate"))
        job.intent = ReplicationJob::Intent::migrate;
    else if (intent == QStringLiteral("replicate"))
        job.intent = ReplicationJob::Intent::replicate;
    else
        return false;
    job.sourceAccountID = object.value(QStringLiteral("sourceAccountID")).toString();
    job.sourceBucketID = object.value(QStringLiteral("sourceBucketID")).toString();
    job.sourceBucketName = object.value(QStringLiteral("sourceBucketName")).toString();
    job.destinationAccountID = object.value(QStringLiteral("destinationAccountID")).toString();
    job.destinationBucketID = object.value(QStringLiteral("destinationBucketID")).toString();
    job.destinationBucketName = object.value(QStringLiteral("destinationBucketName")).toString();
    job.sourceKeyID = object.value(QStringLiteral("sourceKeyID")).toString();
    job.destinationKeyID = object.value(QStringLiteral("destinationKeyID")).toString();
    job.ruleName = object.value(QStringLiteral("ruleName")).toString();
    job.mintedSourceKey = object.value(QStringLiteral("mintedSourceKey")).toBool();
    job.mintedDestinationKey = object.value(QStringLiteral("mintedDestinationKey")).toBool();
    job.startedAt = referenceDate.addMSecs(
        static_cast<qint64>(object.value(QStringLiteral("startedAt")).toDouble() * 1000.0));
    return true;
}

} // namespace

QString ReplicationJob::identity() const
{
    return sourceBucketID + QLatin1Char('/') + ruleName;
}

QMap<QString, ReplicationJob> ReplicationJob::loadStored(const Settings& settings)
{
    const QVariant stored = settings.value(replicationJobsSetting);
    const QByteArray text = stored.typeId() == QMetaType::QByteArray ? stored.toByteArray() : stored.toString().toUtf8();
    const QJsonDocument document = QJsonDocument::fromJson(text);
    if (!document.isObject())
        return {};
    QMap<QString, ReplicationJob> jobs;
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        ReplicationJob job;
        if (!it.value().isObject() || !fromObject(it.value().toObject(), job))
            return {};
        jobs.insert(it.key(), job);
    }
    return jobs;
}

std::vector<ReplicationJob> ReplicationJob::storedNewestFirst(const Settings& settings)
{
    const QMap<QString, ReplicationJob> stored = loadStored(settings);
    std::vector<ReplicationJob> jobs(stored.begin(), stored.end());
    std::stable_sort(jobs.begin(), jobs.end(),
                     [](const ReplicationJob& a, const ReplicationJob& b) { return a.startedAt > b.startedAt; });
    return jobs;
}

void ReplicationJob::store(Settings& settings, const QMap<QString, ReplicationJob>& jobs)
{
    QJsonObject object;
    for (auto it = jobs.begin(); it != jobs.end(); ++it)
        object.insert(it.key(), toObject(it.value()));
    settings.setValue(replicationJobsSetting,
                      QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
}

void ReplicationJob::removeStored(Settings& settings, const QString& identity)
{
    QMap<QString, ReplicationJob> jobs = loadStored(settings);
    if (jobs.remove(identity) > 0)
        store(settings, jobs);
}
