/*
 * Keeps the activity log's entries in memory on the GUI thread and passes every accepted entry on
 * to LogFile for the disk. Entries come in through record() and recordAll(), or through the sink,
 * which queues record(event) onto this object. All of them go through appendEntries(), which emits
 * paired signals around the append and around trimming the oldest entries down to maxEntries, then
 * hands the same batch to the file worker. load() puts history read on the worker in front of the
 * in-memory entries. clear() raises m_clearGeneration so that a load started before it throws its
 * result away.
 */
#include "ActivityLog.h"

#include <QHash>
#include <QSet>

ActivityLog::ActivityLog(Settings& settings, const QString& logFolder, QObject* parent)
    : QObject(parent)
    , m_settings(settings)
    , m_file(logFolder, rotateAboveBytes)
    , m_sink(std::make_shared<ActivityLogSink>())
{
    // The sink is shared with the client libraries and can outlive this object; the destructor's
    // detach() clears this pointer again.
    m_sink->m_log = this;

    const QVariant stored = m_settings.value(QString::fromUtf8(kActivityLogMinimumLevel.name));
    bool isInteger = false;
    // A missing or non-integer stored value keeps the default info level, and so does an integer
    // that b2LogLevelFromRaw maps to no level.
    const int raw = stored.isValid() ? stored.toInt(&isInteger) : 0;
    if (isInteger) {
        // setMinimumLevel also writes the value back to the settings.
        if (const auto level = nuvelo::b2LogLevelFromRaw(raw))
            setMinimumLevel(*level);
    }
}

ActivityLog::~ActivityLog()
{
    // Once the pointer is cleared under the sink's mutex, log() calls from worker threads drop
    // their events instead of queuing calls to a destroyed object.
    m_sink->detach();
}

void ActivityLog::record(const nuvelo::B2LogEvent& event)
{
    // Events from the sink are filtered here, before their strings are converted, so discarded
    // debug traffic costs no QString copies.
    if (nuvelo::rawValue(event.level) < nuvelo::rawValue(m_minimumLevel))
        return;
    record(event.level, QString::fromStdString(event.category), QString::fromStdString(event.message),
           event.detail ? std::optional<QString>(QString::fromStdString(*event.detail)) : std::nullopt);
}

void ActivityLog::recordAll(nuvelo::B2LogLevel level, const QString& category, const QList<Line>& lines)
{
    if (lines.isEmpty() || nuvelo::rawValue(level) < nuvelo::rawValue(m_minimumLevel))
        return;
    // One timestamp for the whole batch; the model's sort value then orders these same-millisecond
    // entries by their position in the list.
    const QDateTime date = QDateTime::currentDateTimeUtc();
    QList<LogEntry> added;
    added.reserve(lines.size());
    for (const Line& line : lines) {
        LogEntry entry;
        entry.id = QUuid::createUuid();
        entry.date = date;
        entry.level = level;
        entry.category = category;
        entry.message = line.message;
        entry.detail = line.detail;
        added.append(std::move(entry));
    }
    appendEntries(std::move(added));
}

void ActivityLog::appendEntries(QList<LogEntry> added)
{
    // count is at least 1 from both callers: recordAll() returns on an empty list, and record()
    // passes one entry.
    const int count = int(added.size());
    Q_EMIT entryAboutToBeAppended(count);
    m_entries.append(added);
    Q_EMIT entryAppended(count);

    // Example: 4,998 entries plus a batch of 5 gives 5,003, so excess is 3 and the three oldest
    // entries at the front are removed; the new rows are announced before the trim.
    if (m_entries.size() > maxEntries) {
        const int excess = int(m_entries.size() - maxEntries);
        Q_EMIT frontAboutToBeTrimmed(excess);
        m_entries.remove(0, excess);
        Q_EMIT frontTrimmed(excess);
    }

    // The file gets the whole batch, including any entries already trimmed from memory by an
    // oversized batch.
    m_file.append(std::move(added));
}

void ActivityLog::record(nuvelo::B2LogLevel level, const QString& category, const QString& message,
                         const std::optional<QString>& detail)
{
    if (nuvelo::rawValue(level) < nuvelo::rawValue(m_minimumLevel))
        return;
    LogEntry entry;
    entry.id = QUuid::createUuid();
    entry.date = QDateTime::currentDateTimeUtc();
    entry.level = level;
    entry.category = category;
    entry.message = message;
    entry.detail = detail;
    appendEntries({std::move(entry)});
}

void ActivityLog::load()
{
    // Captured so the callback, which runs later on this thread, can tell whether clear() ran
    // while the worker was reading.
    const quint64 generation = m_clearGeneration;
    m_file.loadAll(LogFile::loadLimit, this, [this, generation](QList<LogEntry> loaded) {
        // A clear happened meanwhile, so the history read before it is dropped; loaded() is still
        // emitted so anyone waiting finishes.
        if (generation != m_clearGeneration) {
            Q_EMIT this->loaded();
            return;
        }
        // An entry recorded after the window opened can already be on disk when the worker reads,
        // so it would arrive twice; ids tell the copies apart.
        QSet<QUuid> inMemory;
        inMemory.reserve(m_entries.size());
        for (const LogEntry& entry : std::as_const(m_entries))
            inMemory.insert(entry.id);
        QList<LogEntry> merged;
        merged.reserve(loaded.size() + m_entries.size());
        for (LogEntry& entry : loaded) {
            if (!inMemory.contains(entry.id))
                merged.append(std::move(entry));
        }
        // When nothing new was read, no reset is emitted and views keep their rows and selection.
        if (!merged.isEmpty()) {
            Q_EMIT aboutToBeReset();
            // Older history first, then the in-memory entries, so the list stays oldest first; the
            // merge does not trim, and the next append's trim brings the size back to maxEntries.
            merged.append(m_entries);
            m_entries = std::move(merged);
            Q_EMIT reset();
        }
        Q_EMIT this->loaded();
    });
}

void ActivityLog::clear()
{
    // Raised first, so a load callback still queued on this thread sees the new generation.
    ++m_clearGeneration;
    Q_EMIT aboutToBeReset();
    m_entries.clear();
    Q_EMIT reset();
    // Posted as a job behind any entries already queued, so those are written and then deleted
    // with the files.
    m_file.clear();
}

void ActivityLog::setMinimumLevel(nuvelo::B2LogLevel level)
{
    const bool changed = level != m_minimumLevel;
    m_minimumLevel = level;
    m_settings.setValue(QString::fromUtf8(kActivityLogMinimumLevel.name), nuvelo::rawValue(level));
    if (changed)
        Q_EMIT minimumLevelChanged(level);
}

void ActivityLogSink::log(const nuvelo::B2LogEvent& event)
{
    // Held across the invocation, so detach() in the destructor waits until a post in progress has
    // finished.
    std::lock_guard lock(m_mutex);
    if (!m_log)
        return;
    ActivityLog* log = m_log;
    // The event is captured by value, because the caller's reference does not live until the
    // queued call runs.
    QMetaObject::invokeMethod(log, [log, event] { log->record(event); }, Qt::QueuedConnection);
}

void ActivityLogSink::detach()
{
    std::lock_guard lock(m_mutex);
    m_log = nullptr;
}

QString levelLabel(nuvelo::B2LogLevel level)
{
    return QString::fromLatin1(nuvelo::label(level));
}

QString logLineText(const LogEntry& entry)
{
    // A fixed pattern in local time, the same whatever the locale, so copied and exported lines
    // read alike everywhere.
    static const QString pattern = QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz");
    QString text = entry.date.toLocalTime().toString(pattern);
    text += QLatin1String("  ");
    // Padded to 7 characters, the length of "WARNING", so the categories line up; "INFO" becomes
    // "INFO" followed by three spaces.
    text += levelLabel(entry.level).toUpper().leftJustified(7, QLatin1Char(' '));
    text += QLatin1String("  [");
    text += entry.category;
    text += QLatin1String("]  ");
    text += entry.message;
    // An empty detail is treated like none, so no blank continuation line is added.
    if (entry.detail && !entry.detail->isEmpty()) {
        text += QLatin1String("\n    ");
        text += *entry.detail;
    }
    return text;
}
