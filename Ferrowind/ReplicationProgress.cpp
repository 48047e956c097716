#include "ReplicationProgress.h"

#include "ReplicationJob.h"
#include "Settings.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>

namespace {

// Reads the members of one stored object; any missing or mistyped required member spoils the whole value.
class Reader {
public:
    explicit Reader(const QJsonObject& object) : m_object(object) {}

    bool ok() const { return m_ok; }

    qint64 integer(const char* name)
    {
        const QJsonValue member = m_object.value(QLatin1String(name));
        if (!isInteger(member)) {
            m_ok = false;
            return 0;
        }
        return member.toInteger();
    }
    std::optional<int> optionalInteger(const char* name)
    {
        const QJsonValue member = m_object.value(QLatin1String(name));
        if (member.isUndefined() || member.isNull())
            return std::nullopt;
        if (!isInteger(member)) {
            m_ok = false;
            return std::nullopt;
        }
        return int(member.toInteger());
    }
    bool flag(const char* name)
    {
        const QJsonValue member = m_object.value(QLatin1String(name));
        m_ok = m_ok && member.isBool();
        return member.toBool();
    }
    QString text(const char* name)
    {
        const QJsonValue member = m_object.value(QLatin1String(name));
        m_ok = m_ok && member.isString();
        return member.toString();
    }
    QDateTime date(const char* name)
    {
        const QJsonValue member = m_object.value(QLatin1String(name));
        if (!member.isDouble() || !std::isfinite(member.toDouble())) {
            m_ok = false;
            return {};
        }
        return dateFromReferenceSeconds(member.toDouble());
    }
    std::optional<QDateTime> optionalDate(const char* name)
    {
        const QJsonValue member = m_object.value(QLatin1String(name));
        if (member.isUndefined() || member.isNull())
            return std::nullopt;
        return date(name);
    }
    QStringList texts(const char* name)
    {
        const QJsonValue member = m_object.value(QLatin1String(name));
        QStringList out;
        if (!member.isArray()) {
            m_ok = false;
            return out;
        }
        for (const QJsonValue& item : member.toArray()) {
            m_ok = m_ok && item.isString();
            out << item.toString();
        }
        return out;
    }
    QJsonArray array(const char* name)
    {
        const QJsonValue member = m_object.value(QLatin1String(name));
        m_ok = m_ok && member.isArray();
        return member.toArray();
    }
    void fail() { m_ok = false; }

private:
    static bool isInteger(const QJsonValue& value)
    {
        if (!value.isDouble())
            return false;
        const double number = value.toDouble();
        return std::isfinite(number) && std::floor(number) == number;
    }

    const QJsonObject& m_object;
    bool m_ok = true;
};

void insertOptional(QJsonObject& object, const char* name, const std::optional<int>& value)
{
    if (value)
        object.insert(QLatin1String(name), *value);
}

void insertOptional(QJsonObject& object, const char* name, const std::optional<QDateTime>& value)
{
    if (value)
        object.insert(QLatin1String(name), secondsSinceReferenceDate(*value));
}

} // namespace

QJsonObject ReplicationFailedFile::toJSON() const
{
    return {
        {QStringLiteral("name"), name},
        {QStringLiteral("currentFailed"), currentFailed},
        {QStringLiteral("supersededFailed"), supersededFailed},
        {QStringLiteral("underHideMarker"), underHideMarker},
        {QStringLiteral("size"), size},
        {QStringLiteral("uploaded"), secondsSinceReferenceDate(uploaded)},
        {QStringLiteral("metadataBytes"), metadataBytes},
        {QStringLiteral("isSSEC"), isSSEC},
        {QStringLiteral("hasLegalHold"), hasLegalHold},
        {QStringLiteral("hasRetention"), hasRetention},
    };
}

std::optional<ReplicationFailedFile> ReplicationFailedFile::fromJSON(const QJsonValue& value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    Reader read(object);
    ReplicationFailedFile file;
    file.name = read.text("name");
    file.currentFailed = read.flag("currentFailed");
    file.supersededFailed = int(read.integer("supersededFailed"));
    file.underHideMarker = read.flag("underHideMarker");
    file.size = read.integer("size");
    file.uploaded = read.date("uploaded");
    file.metadataBytes = int(read.integer("metadataBytes"));
    file.isSSEC = read.flag("isSSEC");
    file.hasLegalHold = read.flag("hasLegalHold");
    file.hasRetention = read.flag("hasRetention");
    if (!read.ok())
        return std::nullopt;
    return file;
}

QJsonObject ReplicationProgressReport::toJSON() const
{
    QJsonArray files;
    for (const auto& file : failedFiles)
        files.append(file.toJSON());
    QJsonObject object{
        {QStringLiteral("pending"), pending},
        {QStringLiteral("completed"), completed},
        {QStringLiteral("failed"), failed},
        {QStringLiteral("notEvaluated"), notEvaluated},
        {QStringLiteral("unrecognised"), unrecognised},
        {QStringLiteral("failedNames"), QJsonArray::fromStringList(failedNames)},
        {QStringLiteral("additionalFailedCount"), additionalFailedCount},
        {QStringLiteral("failedFiles"), files},
        {QStringLiteral("currentFailedCount"), currentFailedCount},
        {QStringLiteral("supersededFailedCount"), supersededFailedCount},
        {QStringLiteral("hiddenFailedCount"), hiddenFailedCount},
        {QStringLiteral("completedUploadedAfterEarliestFailed"), completedUploadedAfterEarliestFailed},
        {QStringLiteral("hideMarkerCount"), hideMarkerCount},
        {QStringLiteral("unrecognisedValues"), QJsonArray::fromStringList(unrecognisedValues)},
        {QStringLiteral("currentBytes"), currentBytes},
        {QStringLiteral("currentFileCount"), currentFileCount},
        {QStringLiteral("pagesWalked"), pagesWalked},
        {QStringLiteral("wasStopped"), wasStopped},
    };
    insertOptional(object, "predatingRule", predatingRule);
    insertOptional(object, "currentCompleted", currentCompleted);
    insertOptional(object, "currentPending", currentPending);
    insertOptional(object, "currentNotEvaluated", currentNotEvaluated);
    insertOptional(object, "earliestFailedUpload", earliestFailedUpload);
    insertOptional(object, "checkedAt", checkedAt);
    return object;
}

std::optional<ReplicationProgressReport> ReplicationProgressReport::fromJSON(const QJsonValue& value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    Reader read(object);
    ReplicationProgressReport report;
    report.pending = int(read.integer("pending"));
    report.completed = int(read.integer("completed"));
    report.failed = int(read.integer("failed"));
    report.notEvaluated = int(read.integer("notEvaluated"));
    report.unrecognised = int(read.integer("unrecognised"));
    report.predatingRule = read.optionalInteger("predatingRule");
    report.failedNames = read.texts("failedNames");
    report.additionalFailedCount = int(read.integer("additionalFailedCount"));
    for (const QJsonValue& item : read.array("failedFiles")) {
        if (const auto file = ReplicationFailedFile::fromJSON(item))
            report.failedFiles << *file;
        else
            read.fail();
    }
    report.currentFailedCount = int(read.integer("currentFailedCount"));
    report.currentCompleted = read.optionalInteger("currentCompleted");
    report.currentPending = read.optionalInteger("currentPending");
    report.currentNotEvaluated = read.optionalInteger("currentNotEvaluated");
    report.supersededFailedCount = int(read.integer("supersededFailedCount"));
    report.hiddenFailedCount = int(read.integer("hiddenFailedCount"));
    report.earliestFailedUpload = read.optionalDate("earliestFailedUpload");
    report.completedUploadedAfterEarliestFailed = int(read.integer("completedUploadedAfterEarliestFailed"));
    report.hideMarkerCount = int(read.integer("hideMarkerCount"));
    report.unrecognisedValues = read.texts("unrecognisedValues");
    report.currentBytes = read.integer("currentBytes");
    report.currentFileCount = int(read.integer("currentFileCount"));
    report.pagesWalked = int(read.integer("pagesWalked"));
    report.wasStopped = read.flag("wasStopped");
    report.checkedAt = read.optionalDate("checkedAt");
    if (!read.ok())
        return std::nullopt;
    return report;
}

QMap<QString, ReplicationProgressReport> ReplicationProgressReport::loadStored(const Settings& settings)
{
    const QVariant stored = settings.value(storeKey);
    if (!stored.isValid())
        return {};
    const auto object = storedObject(stored);
    if (!object)
        return {};
    QMap<QString, ReplicationProgressReport> reports;
    for (auto it = object->constBegin(); it != object->constEnd(); ++it)
        if (const auto report = fromJSON(it.value()))
            reports.insert(it.key(), *report);
    return reports;
}

void ReplicationProgressReport::writeStored(Settings& settings, const QMap<QString, ReplicationProgressReport>& reports)
{
    QJsonObject object;
    for (auto it = reports.constBegin(); it != reports.constEnd(); ++it)
        object.insert(it.key(), it->toJSON());
    settings.setValue(storeKey, QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString ReplicationProgressReport::summary() const
{
    QString text = QStringLiteral("%1 completed, %2 pending, %3 failed").arg(completed).arg(pending).arg(failed);
    if (failed >= 1)
        text += QStringLiteral(" (%1 current, %2 superseded, %3 hidden)")
                    .arg(currentFailedCount)
                    .arg(supersededFailedCount)
                    .arg(hiddenFailedCount);
    text += QStringLiteral(", %1 not yet evaluated").arg(notEvaluated);
    if (hideMarkerCount >= 1)
        text += QStringLiteral(", %1 hide marker(s) not counted").arg(hideMarkerCount);
    if (unrecognised >= 1)
        text += QStringLiteral(", %1 with a status this version does not know (%2)")
                    .arg(QString::number(unrecognised), unrecognisedValues.join(QStringLiteral(", ")));
    text += QStringLiteral(" (%1 page(s))").arg(pagesWalked);
    return text;
}

std::optional<QString> ReplicationProgressReport::failedNamesText() const
{
    if (failed < 1)
        return std::nullopt;
    QString text = failedNames.join(QStringLiteral(", "));
    if (additionalFailedCount >= 1)
        text += QStringLiteral(" and %1 more").arg(additionalFailedCount);
    return text;
}
