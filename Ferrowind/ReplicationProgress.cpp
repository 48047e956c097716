/*
 * Counts the replication status of every version under a bucket prefix, stores the latest count
 * per job in the settings, and can repeat on a timer that keeps running through sleep. walk() runs
 * ReplicationProgressCounter over a VersionWalk on a background task, saves the result and only
 * then publishes it. start() begins a loop whose passes call walk(). afterWalk() schedules the
 * next pass through a RepeatWait while anything is still pending or not evaluated. Walks and loops
 * each carry a generation number, so results from older generations are not published.
 */
#include "ReplicationProgress.h"
#include "VersionWalk.h"

#include "ActivityLog.h"
#include "B2Session.h"
#include "KeyStore.h"
#include "ReplicationCopy.h"
#include "ReplicationFailureDiagnosis.h"
#include "ReplicationJob.h"
#include "ReplicationPreflight.h"
#include "Settings.h"

#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2Error.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QSocketNotifier>
#include <QTimeZone>
#include <QTimer>

#include <cmath>
#include <mutex>

#include <sys/timerfd.h>
#include <unistd.h>

using nuvelo::B2LogLevel;
using nuvelo::B2ReplicationStatus;

namespace {

// Reads the members of one stored object; any missing or mistyped required member spoils the whole value.
class Reader {
public:
    // Holds a reference to the object, so the reader must not outlive it. Each accessor clears ok
    // on a bad member but still returns a default, so callers read every member and check ok()
    // once at the end.
    explicit Reader(const QJsonObject& object) : m_object(object) {}

    bool ok() const { return m_ok; }

    // A missing member fails too, because an undefined value is not a double.
    qint64 integer(const char* name)
    {
        const QJsonValue member = m_object.value(QLatin1String(name));
        if (!isInteger(member)) {
            m_ok = false;
            return 0;
        }
        return member.toInteger();
    }
    // Absent or null gives none without failing; only a present non-integer spoils the value. The
    // result is truncated to int.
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
        // Dates are stored as seconds since the reference date. NaN and infinity fail rather than
        // becoming a meaningless date.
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
        // Goes through date(), which reads the member again and repeats the type checks.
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
        // A single non-string item fails the whole list, although its text is still appended.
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
        // Accepts whole-number doubles only: 3.0 passes, while 3.5 and NaN fail.
        return std::isfinite(number) && std::floor(number) == number;
    }

    const QJsonObject& m_object;
    bool m_ok = true;
};

// An empty optional leaves no member behind, and fromJSON reads that absence back as none.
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
    // The upload date is written as seconds since the reference date, the form Reader::date
    // expects.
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
    // A non-object, or any bad member, makes this one record unreadable.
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
    // Optional counts and dates are added after the literal, so absent ones leave no member at
    // all.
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
    // One unreadable failed-file entry makes the whole report unreadable, not just that entry.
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
    // An unreadable store gives an empty map. Unreadable reports inside a readable store are
    // skipped, and the rest are kept.
    const auto object = storedObject(settings, storeKey);
    if (!object)
        return {};
    QMap<QString, ReplicationProgressReport> reports;
    for (auto it = object->constBegin(); it != object->constEnd(); ++it)
        if (const auto report = fromJSON(it.value()))
            reports.insert(it.key(), *report);
    return reports;
}

namespace {

// Held by whoever writes the reports' store, on any thread: a walk's save compares what is stored with what it
// merged into and writes under it, so no other write slips in between.
std::mutex& reportStoreMutex()
{
    static std::mutex mutex;
    return mutex;
}

} // namespace

void ReplicationProgressReport::writeStored(Settings& settings, const QMap<QString, ReplicationProgressReport>& reports)
{
    QJsonObject object;
    for (auto it = reports.constBegin(); it != reports.constEnd(); ++it)
        object.insert(it.key(), it->toJSON());
    // The JSON is built before the lock is taken, so only the write itself is serialised with
    // walks saving on the pool.
    const std::lock_guard lock(reportStoreMutex());
    settings.setValue(storeKey, QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString ReplicationProgressReport::summary() const
{
    QString text = QStringLiteral("%1 completed, %2 pending, %3 failed").arg(completed).arg(pending).arg(failed);
    // The breakdown into current, superseded and hidden appears only when something failed.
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
    // None when nothing failed. Otherwise the kept names follow, plus the overflow, as in "a, b
    // and 3 more".
    if (failed < 1)
        return std::nullopt;
    QString text = failedNames.join(QStringLiteral(", "));
    if (additionalFailedCount >= 1)
        text += QStringLiteral(" and %1 more").arg(additionalFailedCount);
    return text;
}

// ---- Counting

namespace {

void addOne(std::optional<int>& counter)
{
    // An absent counter becomes 1, so an optional count exists only once something has been
    // counted.
    counter = counter.value_or(0) + 1;
}

QString statusText(const std::optional<B2ReplicationStatus>& status)
{
    if (!status)
        return QStringLiteral("absent");
    switch (status->kind) {
    case B2ReplicationStatus::Kind::pending: return QStringLiteral("pending");
    case B2ReplicationStatus::Kind::completed: return QStringLiteral("completed");
    case B2ReplicationStatus::Kind::failed: return QStringLiteral("failed");
    case B2ReplicationStatus::Kind::replica: return QStringLiteral("replica");
    case B2ReplicationStatus::Kind::unknown: break;
    }
    // An unknown status shows its raw text in quotes in the debug line.
    return QStringLiteral("unknown(\"") + QString::fromStdString(status->unknownText) + QStringLiteral("\")");
}

// The detail of a page's debug line: its first five versions.
QString pageSample(const std::vector<nuvelo::B2FileVersion>& files)
{
    QStringList entries;
    // At most five entries, which keeps a long page's log line short.
    for (std::size_t i = 0; i < files.size() && i < 5; ++i)
        entries << QString::fromStdString(files[i].fileName) + QStringLiteral(" action=") +
                       QString::fromStdString(files[i].action.rawValue) + QStringLiteral(" status=") +
                       statusText(files[i].replicationStatus);
    return entries.join(QStringLiteral("; "));
}

QDateTime fromMillis(qint64 millis)
{
    return QDateTime::fromMSecsSinceEpoch(millis, QTimeZone::utc());
}

} // namespace

ReplicationProgressCounter::ReplicationProgressCounter(std::optional<QDateTime> cutOff)
{
    // Without a cut-off, no version is treated as predating the rule.
    if (cutOff)
        m_cutOffMillis = cutOff->toMSecsSinceEpoch();
}

void ReplicationProgressCounter::count(const nuvelo::B2FileVersion& version)
{
    // Folder rows are no versions, and an unfinished large file is no file yet: B2 never evaluates it, so it
    // would stay "not yet evaluated" for ever. Neither takes a place among its name's versions.
    if (version.isFolder() || version.action.rawValue == "start")
        return;
    // A new name resets the position. Versions of one name arrive adjacent and newest first, so
    // position 0 is the newest, and the flag remembers whether that newest is a hide marker.
    if (!m_hasName || m_name != version.fileName) {
        m_name = version.fileName;
        m_hasName = true;
        m_position = 0;
        m_newestIsHideMarker = version.isHideMarker();
    }
    // A hide marker still takes a position, so a file under one is never current: for [hide, v2,
    // v1], v2 sits at position 1.
    if (version.isHideMarker()) {
        ++report.hideMarkerCount;
        ++m_position;
        return;
    }
    const bool newest = m_position == 0;
    // Current files and bytes are counted before any status check, so they include files that
    // predate the rule and files still pending.
    if (newest) {
        ++report.currentFileCount;
        report.currentBytes += version.contentLength;
    }
    const qint64 uploadedMillis = version.uploadTimestamp;
    // A version uploaded before the cut-off counts as not evaluated whatever status the listing
    // gives it, and it also counts as predating the rule.
    if (m_cutOffMillis && uploadedMillis < *m_cutOffMillis) {
        ++report.notEvaluated;
        if (newest)
            addOne(report.currentNotEvaluated);
        addOne(report.predatingRule);
        ++m_position;
        return;
    }
    const auto& status = version.replicationStatus;
    // A missing status means B2 has not looked at the version yet.
    if (!status) {
        ++report.notEvaluated;
        if (newest)
            addOne(report.currentNotEvaluated);
    } else {
        switch (status->kind) {
        case B2ReplicationStatus::Kind::pending:
            ++report.pending;
            if (newest)
                addOne(report.currentPending);
            break;
        case B2ReplicationStatus::Kind::completed:
            ++report.completed;
            if (newest)
                addOne(report.currentCompleted);
            // Compares with the earliest current failure met so far in the walk, so completed
            // versions listed before that failure are not counted.
            if (m_earliestFailedMillis && uploadedMillis > *m_earliestFailedMillis)
                ++report.completedUploadedAfterEarliestFailed;
            break;
        // A replica counts as completed, the same as a finished copy.
        case B2ReplicationStatus::Kind::replica:
            ++report.completed;
            if (newest)
                addOne(report.currentCompleted);
            break;
        case B2ReplicationStatus::Kind::unknown: {
            ++report.unrecognised;
            const QString raw = QString::fromStdString(status->unknownText);
            // Distinct raw values are kept up to the cap, while every unknown version is still
            // counted in unrecognised.
            if (!report.unrecognisedValues.contains(raw) &&
                report.unrecognisedValues.size() < ReplicationProgressReport::maxUnrecognisedValues)
                report.unrecognisedValues << raw;
            break;
        }
        case B2ReplicationStatus::Kind::failed:
            countFailure(version, uploadedMillis);
            break;
        }
    }
    ++m_position;
}

void ReplicationProgressCounter::countFailure(const nuvelo::B2FileVersion& version, qint64 uploadedMillis)
{
    ++report.failed;
    bool underHide = false;
    // Position 1 under a newest hide marker is the hidden file, any later position is an older
    // version, and position 0 is the current file. For [hide, v2 failed, v1 failed], v2 counts as
    // hidden and v1 as superseded.
    if (m_newestIsHideMarker && m_position == 1) {
        ++report.hiddenFailedCount;
        underHide = true;
    } else if (m_position >= 1) {
        ++report.supersededFailedCount;
    } else {
        ++report.currentFailedCount;
        // Only current failures can move the earliest failure time.
        if (!m_earliestFailedMillis || *m_earliestFailedMillis > uploadedMillis) {
            m_earliestFailedMillis = uploadedMillis;
            report.earliestFailedUpload = fromMillis(uploadedMillis);
        }
    }
    const QString name = QString::fromStdString(version.fileName);
    const auto found = m_recordOf.constFind(name);
    // A name already recorded only raises that record's superseded count, and only for versions
    // after the newest.
    if (found != m_recordOf.constEnd()) {
        if (m_position >= 1)
            ++report.failedFiles[*found].supersededFailed;
    } else if (report.failedFiles.size() < ReplicationProgressReport::maxFailedFiles) {
        ReplicationFailedFile file;
        file.name = name;
        file.currentFailed = m_position == 0;
        file.supersededFailed = m_position == 0 ? 0 : 1;
        file.underHideMarker = underHide;
        file.size = version.contentLength;
        file.uploaded = fromMillis(uploadedMillis);
        file.metadataBytes = metadataByteCount(version.fileName, version.fileInfo);
        file.isSSEC = isCustomerEncrypted(version);
        file.hasLegalHold = version.legalHold == nuvelo::B2LegalHold::on;
        // Retention counts only when a retention value is present and has a mode set.
        file.hasRetention = version.fileRetention && version.fileRetention->value() && version.fileRetention->value()->mode;
        // The index is taken before appending, so it equals the record's place in failedFiles.
        m_recordOf.insert(name, report.failedFiles.size());
        report.failedFiles << file;
    }
    // Every failure takes a name slot until the cap, including further versions of the same name,
    // so a name can appear more than once.
    if (report.failedNames.size() < ReplicationProgressReport::maxFailedNames)
        report.failedNames << name;
    else
        ++report.additionalFailedCount;
}

// ---- The wait that counts while the computer sleeps

namespace {

// A one-shot wait on the boot-time clock, which keeps counting while the computer is suspended, so
// a repeat interval includes time spent asleep.
class BootClockWait final : public RepeatWait {
public:
    ~BootClockWait() override { cancel(); }

    void start(int seconds, std::function<void()> done) override
    {
        // Starting again first drops any earlier wait together with its callback.
        cancel();
        m_done = std::move(done);
        // Non-blocking and close-on-exec; if creation fails, the code falls back to a QTimer.
        m_fd = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
        if (m_fd < 0) {
            // No boot-time clock here: a monotonic timer, which pauses while the computer sleeps.
            m_timer = std::make_unique<QTimer>();
            m_timer->setSingleShot(true);
            QObject::connect(m_timer.get(), &QTimer::timeout, [this] { fire(); });
            m_timer->start(seconds * 1000);
            return;
        }
        // it_interval stays zero, so the timer fires once after the given number of seconds.
        itimerspec due{};
        due.it_value.tv_sec = seconds;
        ::timerfd_settime(m_fd, 0, &due, nullptr);
        m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] {
            quint64 expirations = 0;
            // Reading the expiration count clears the descriptor's readiness, and the notifier is
            // then disabled so it cannot fire again.
            [[maybe_unused]] const auto read = ::read(m_fd, &expirations, sizeof expirations);
            m_notifier->setEnabled(false);
            fire();
        });
    }

    void cancel() override
    {
        m_done = {};
        // The notifier is torn down before the descriptor it watches is closed.
        m_notifier.reset();
        m_timer.reset();
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

private:
    void fire()
    {
        // Queued, so that whatever `done` starts may replace this wait safely.
        if (auto done = std::exchange(m_done, {}))
            QTimer::singleShot(0, QCoreApplication::instance(), std::move(done));
    }

    int m_fd = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::unique_ptr<QTimer> m_timer;
    std::function<void()> m_done;
};

} // namespace

std::unique_ptr<RepeatWait> makeBootClockWait()
{
    return std::make_unique<BootClockWait>();
}

// ---- The walk and its loop

ReplicationProgress::ReplicationProgress(Settings& settings, ActivityLog* log, std::optional<QString> jobID,
                                         QObject* parent)
    : QObject(parent), m_settings(settings), m_log(log), m_jobID(std::move(jobID)), m_task(this), m_saveTask(this),
      m_writeStore(fileWriter(settings)), m_now([] { return QDateTime::currentDateTimeUtc(); }),
      m_makeWait(makeBootClockWait)
{
}

ReplicationProgress::StoreWriter ReplicationProgress::fileWriter(const Settings& settings)
{
    // Writes through a fresh QSettings on the same file and format, then syncs, so it can run on
    // the pool without touching the shared Settings object.
    return [fileName = settings.fileName(),
            format = settings.format()](const QByteArray& value) {
        QSettings file(fileName, format);
        file.setValue(ReplicationProgressReport::storeKey, value);
        file.sync();
    };
}

ReplicationProgress::~ReplicationProgress()
{
    // Stops a walk still under way; its task sees the stop through the callback linked in walk().
    m_stop.request_stop();
}

void ReplicationProgress::setClock(std::function<QDateTime()> now, std::function<std::unique_ptr<RepeatWait>()> makeWait)
{
    // Replaces the clock and the wait factory; later passes and repeats use the new ones.
    m_now = std::move(now);
    m_makeWait = std::move(makeWait);
}

void ReplicationProgress::setReport(std::optional<ReplicationProgressReport> report)
{
    // Each setter emits its signal only on a real change.
    if (m_report == report)
        return;
    m_report = std::move(report);
    Q_EMIT reportChanged();
}

void ReplicationProgress::setPagesWalked(int pages)
{
    if (m_pagesWalked == pages)
        return;
    m_pagesWalked = pages;
    Q_EMIT pagesWalkedChanged();
}

void ReplicationProgress::setError(std::optional<QString> error)
{
    if (m_error == error)
        return;
    m_error = std::move(error);
    Q_EMIT errorChanged();
}

void ReplicationProgress::setNextCheckAt(std::optional<QDateTime> at)
{
    if (m_nextCheckAt == at)
        return;
    m_nextCheckAt = std::move(at);
    Q_EMIT nextCheckAtChanged();
}

void ReplicationProgress::setRepeatsWhileOpen(bool repeats)
{
    if (m_repeatsWhileOpen == repeats)
        return;
    m_repeatsWhileOpen = repeats;
    Q_EMIT repeatsWhileOpenChanged();
}

void ReplicationProgress::setRunning(quint64 running)
{
    if (m_running == running)
        return;
    m_running = running;
    Q_EMIT runningChanged();
}

void ReplicationProgress::setWalking(bool walking)
{
    if (m_walking == walking)
        return;
    m_walking = walking;
    Q_EMIT walkingChanged();
}

std::optional<ReplicationProgressReport> ReplicationProgress::storedReport(const Settings& settings, const QString& jobID)
{
    // Decodes the whole store just to find one job's report.
    const auto reports = ReplicationProgressReport::loadStored(settings);
    const auto found = reports.constFind(jobID);
    if (found == reports.constEnd())
        return std::nullopt;
    return *found;
}

QByteArray ReplicationProgress::mergedStore(const QVariant& stored, const QString& jobID,
                                            const ReplicationProgressReport& report)
{
    // An unreadable store is replaced by one that holds the new report alone.
    QJsonObject object = stored.isValid() ? storedObject(stored).value_or(QJsonObject()) : QJsonObject();
    // Replaces this job's entry only and keeps every other job's.
    object.insert(jobID, report.toJSON());
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

void ReplicationProgress::save(const ReplicationProgressReport& report, std::function<void()> saved)
{
    // Without a job ID nothing is stored, and the callback runs at once.
    if (!m_jobID) {
        saved();
        return;
    }
    // Every job's report lives in one value, up to 500 failed files each: it is decoded, merged, encoded and
    // written to the settings file on the pool. Only the news that it changed is given here.
    const QVariant stored = m_settings.value(ReplicationProgressReport::storeKey);
    m_saveTask.spawn(
        [stored, jobID = *m_jobID, report, write = m_writeStore, fileName = m_settings.fileName(),
         format = m_settings.format()](std::stop_token) {
            // Merged before the lock is taken; the comparison under the lock decides whether this
            // merge still rests on what is stored.
            const QByteArray merged = mergedStore(stored, jobID, report);
            const std::lock_guard lock(reportStoreMutex());
            if (QSettings(fileName, format).value(ReplicationProgressReport::storeKey) != stored)
                return false; // another write came first: merge into that
            write(merged);
            return true;
        },
        [this, report, saved](TaskOutcome<bool>& outcome) {
            // A lost race runs the whole save again from a fresh read. When the task itself fails,
            // no signal is sent, but the callback still runs.
            if (outcome.ok() && !*outcome.value) {
                save(report, saved);
                return;
            }
            // Sent only after a write, so listeners reload the store only when it changed.
            if (outcome.ok())
                Q_EMIT m_settings.changed(ReplicationProgressReport::storeKey);
            saved();
        });
}

void ReplicationProgress::walk(const QString& bucketID, std::shared_ptr<B2Session> session, const QString& prefix,
                               std::optional<QDateTime> cutOff, std::function<void()> done)
{
    // Each walk gets a number, and only the newest may publish progress or a report.
    const quint64 walkID = ++m_walks;
    setError(std::nullopt);
    setPagesWalked(0);
    setWalking(true);
    if (m_log)
        m_log->record(B2LogLevel::notice, QStringLiteral("replication"), QStringLiteral("Checking replication progress"),
                      QStringLiteral("Counts the status of every version in the bucket. There is no summary call to ask "
                                     "instead."));

    m_stop.request_stop(); // a walk still under way belongs to an older generation now
    m_stop = std::stop_source();
    std::stop_source stopSource = m_stop;
    // A null session is accepted here; the task then fails with an error instead of walking.
    std::shared_ptr<nuvelo::B2Client> client = session ? session->client() : nullptr;
    const std::string bucket = bucketID.toStdString();
    // An empty prefix lists the whole bucket.
    const std::optional<std::string> listedPrefix =
        prefix.isEmpty() ? std::nullopt : std::optional(prefix.toStdString());
    const int pageSize = m_pageSize;
    QPointer<ReplicationProgress> self(this);
    QPointer<ActivityLog> log = m_log;

    m_task.run(
        [=](std::stop_token taskStop) mutable {
            std::stop_callback linked(taskStop, [stopSource]() mutable { stopSource.request_stop(); });
            const std::stop_token stop = stopSource.get_token();
            if (!client)
                throw std::runtime_error("No session to walk with.");
            ReplicationProgressCounter counter(cutOff);
            try {
                if (stop.stop_requested())
                    throw nuvelo::B2CancellationError();
                VersionWalk walk(*client, bucket, listedPrefix, pageSize);
                // The newest-of-name flag is ignored because this counter tracks positions itself.
                while (walk.nextPage(stop, [&](const nuvelo::B2FileVersion& version, bool) { counter.count(version); })) {
                    const auto& page = walk.page();
                    const int n = ++counter.report.pagesWalked;
                    QMetaObject::invokeMethod(
                        QCoreApplication::instance(),
                        [self, log, walkID, n, versions = page.size(), sample = pageSample(page)] {
                            if (!self || self->m_walks != walkID)
                                return;
                            if (log)
                                log->record(B2LogLevel::debug, QStringLiteral("replication"),
                                            QStringLiteral("Progress page %1: %2 version(s)").arg(n).arg(versions), sample);
                            self->setPagesWalked(n);
                        },
                        Qt::QueuedConnection);
                }
            } catch (const std::exception& error) {
                if (!nuvelo::isCancellation(error))
                    throw;
                counter.report.wasStopped = true;
            }
            return counter.report;
        },
        [this, walkID, done = std::move(done)](TaskOutcome<ReplicationProgressReport>& outcome) {
            // A stale walk's result is neither saved nor published, but done still runs, so the
            // loop can go on or end.
            if (walkID == m_walks && outcome.ok()) {
                ReplicationProgressReport report = *outcome.value;
                // checkedAt comes from the injected clock when the walk completes.
                report.checkedAt = m_now();
                // Published once saved, so whoever sees the new report finds it stored too.
                save(report, [this, walkID, report, done] {
                    if (walkID == m_walks) {
                        setWalking(false);
                        setReport(report);
                        logReport(report);
                    }
                    if (done)
                        done();
                });
                return;
            }
            // A failure sets the error and keeps whatever report was published before.
            if (walkID == m_walks) {
                setWalking(false);
                const QString message = KeyStore::errorText(outcome.error);
                setError(message);
                if (m_log)
                    m_log->record(B2LogLevel::warning, QStringLiteral("replication"),
                                  QStringLiteral("Could not check replication progress"), message);
            }
            if (done)
                done();
        });
}

void ReplicationProgress::logReport(const ReplicationProgressReport& report)
{
    if (report.wasStopped || !m_log)
        return; // stop() writes its own line
    std::optional<QString> detail;
    if (report.failed >= 1) {
        QStringList pieces{QStringLiteral(
            "Ferrowind cannot tell you why these files failed. Backblaze does not give a reason anywhere: not to this "
            "app, not through its API, and not in its web console. What it does do is send an email when an account "
            "passes a cap. Check your email from Backblaze, and check Caps & Alerts in the Backblaze web console for "
            "both the source and the destination account. Backblaze never retries a failed file, and making a new "
            "rule does not change that. Once the cause is resolved, upload those files again: a new version is the "
            "only thing that gets looked at again.")};
        // The diagnosed causes follow the fixed explanation, and the failed names come last.
        for (const auto& cause : ReplicationFailureDiagnosis::diagnose(report, std::nullopt))
            pieces << cause.explanation();
        QString text = pieces.join(QLatin1Char(' '));
        if (const auto names = report.failedNamesText())
            text += QStringLiteral(" Failed: ") + *names + QLatin1Char('.');
        detail = text;
    } else if (report.notEvaluated > 0) {
        detail = QStringLiteral("Files already in the bucket when the rule was made are copied once a day, at midnight "
                                "UTC.");
    }
    // Logged as a warning only when something failed.
    m_log->record(report.failed >= 1 ? B2LogLevel::warning : B2LogLevel::notice, QStringLiteral("replication"),
                  QStringLiteral("Replication progress: ") + report.summary(), detail);
}

void ReplicationProgress::start(const QString& bucketID, std::shared_ptr<B2Session> session, const QString& prefix,
                                std::optional<QDateTime> cutOff, std::optional<QDateTime> cutOffEnds)
{
    // A loop already running is left alone; stop() must come first to change the target.
    if (m_running != 0)
        return;
    // The loop number held in m_running lets every later pass and callback check that it still
    // belongs to this loop.
    const quint64 loop = ++m_loops;
    setRunning(loop);
    loopPass(loop, Target{bucketID, std::move(session), prefix, std::move(cutOff), std::move(cutOffEnds)});
}

void ReplicationProgress::loopPass(quint64 loop, const Target& target)
{
    if (m_running != loop)
        return;
    // Decided afresh on every pass: once the first sweep has passed, a version from before the job has been looked
    // at by B2 and counts by its status.
    const bool swept = target.cutOffEnds && m_now() >= *target.cutOffEnds;
    // Without cutOffEnds, the cut-off stays in force on every pass. done is this loop's afterWalk,
    // called whether the walk succeeded, failed or went stale.
    walk(target.bucketID, target.session, target.prefix, swept ? std::nullopt : target.cutOff,
         [this, loop, target] { afterWalk(loop, target); });
}

void ReplicationProgress::afterWalk(quint64 loop, const Target& target)
{
    if (m_running != loop)
        return;
    // Uses the last published report. After a failed walk that is the earlier one, and with no
    // report at all the loop ends.
    const bool somethingLeft = m_report && (m_report->pending > 0 || m_report->notEvaluated > 0);
    // With repeats off, or with nothing pending or unevaluated, the loop ends after this pass.
    if (!m_repeatsWhileOpen || !somethingLeft) {
        endLoop(loop);
        return;
    }
    setNextCheckAt(m_now().addSecs(repeatSeconds));
    // A fresh wait each pass replaces the previous one, and destroying that one cancels it.
    m_wait = m_makeWait();
    // loopPass rechecks the loop number, so a wait left over from an ended loop does nothing.
    m_wait->start(repeatSeconds, [self = QPointer(this), loop, target] {
        if (self)
            self->loopPass(loop, target);
    });
}

void ReplicationProgress::endLoop(quint64 loop)
{
    if (m_running != loop)
        return;
    m_wait.reset();
    setNextCheckAt(std::nullopt);
    setRunning(0);
}

void ReplicationProgress::stop()
{
    if (m_running == 0)
        return;
    // Stops the walk and the wait. m_walks is unchanged, so the stopped walk's partial report is
    // still saved and published, and afterWalk then sees another loop number and returns.
    m_stop.request_stop();
    m_wait.reset();
    setRunning(0);
    setNextCheckAt(std::nullopt);
    if (m_log)
        m_log->record(B2LogLevel::notice, QStringLiteral("replication"),
                      QStringLiteral("Stopped checking replication progress"),
                      ReplicationCopy::counted(m_pagesWalked, QStringLiteral("page")) +
                          QStringLiteral(" walked. The counts are partial."));
}

QString ReplicationProgress::listingCallEstimate(const std::optional<qint64>& fileCount)
{
    if (!fileCount)
        return QStringLiteral("Ferrowind has not counted this bucket yet, so it cannot say how many listing calls a "
                              "check will take.");
    // Rounds up per 1,000 versions and never goes below one: 2,500 gives 3 and 0 gives 1.
    const qint64 calls = *fileCount < 1 ? 1 : (*fileCount + 999) / 1000;
    return QStringLiteral("About ") + ReplicationCopy::counted(calls, QStringLiteral("listing call")) +
           QStringLiteral(", at 1,000 files each.");
}
