/*
 * Writes the activity log as JSON Lines into two files and reads it back, with all disk work on
 * one worker thread per LogFile. append() only gathers entries in m_unwritten under the mutex.
 * post() first turns the gathered entries into a job, then queues its own, so jobs run in the
 * order callers asked for them. run() waits up to kGathering for more entries, then runs the
 * queued jobs outside the lock. Each append job moves the current file over the previous one once
 * it has grown past the threshold, then extends it. loadAll() decodes both files and posts the
 * result back to the caller's thread.
 */
#include "ActivityLogFiles.h"

#include "BackgroundTask.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringDecoder>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Dates on disk count seconds from 2001-01-01 00:00:00 UTC.
constexpr qint64 referenceDateMSecsSinceEpoch = 978'307'200'000;

const QString currentFileName = QStringLiteral("activity.jsonl");
const QString previousFileName = QStringLiteral("activity-previous.jsonl");

void appendJSONString(QByteArray& out, const QString& text)
{
    static constexpr char hex[] = "0123456789abcdef";
    out.append('"');
    for (const char c : text.toUtf8()) {
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '/': out.append("\\/"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        default:
            if (byte < 0x20) {
                out.append("\\u00");
                out.append(hex[byte >> 4]);
                out.append(hex[byte & 0xF]);
            } else {
                out.append(c);
            }
        }
    }
    out.append('"');
}

// A missing or unreadable file, or one that is not valid UTF-8, yields no lines. The decoded text
// only checks validity, while splitting happens on the raw bytes. Empty lines, including the one
// after the final line feed, are dropped.
QList<QByteArray> readLines(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString text = utf8(bytes);
    if (utf8.hasError())
        return {};
    QList<QByteArray> lines;
    for (const QByteArray& line : bytes.split('\n')) {
        if (!line.isEmpty())
            lines.append(line);
    }
    return lines;
}

} // namespace

// Empty when Qt reports no writable application data location; LogFile then writes nothing.
QString defaultLogFolder()
{
    const QString data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (data.isEmpty())
        return {};
    return QDir(data).filePath(QStringLiteral("Logs"));
}

LogFile::LogFile(QString folder, qint64 rotateAboveBytes)
    : m_folder(std::move(folder))
    , m_rotateAboveBytes(rotateAboveBytes)
{
    // Started in the body, after every member is constructed, because run() uses the mutex, the
    // queue and the flags from the first instant.
    m_worker = std::thread([this] { run(); });
    // Folder creation is the first job, so it runs before any append job.
    post([this] { createFolderNow(); });
}

LogFile::~LogFile()
{
    {
        std::lock_guard lock(m_mutex);
        // Set under the lock so run()'s wait predicate cannot miss it; run() still drains every
        // queued job and gathered entry before returning.
        m_stopping = true;
    }
    m_wake.notify_one();
    // Blocks until the worker has done all pending disk work.
    m_worker.join();
}

QString LogFile::currentPath() const
{
    // An empty path means there are no files; the view's reveal action then does nothing.
    return m_folder.isEmpty() ? QString() : QDir(m_folder).filePath(currentFileName);
}

QString LogFile::previousPath() const
{
    return m_folder.isEmpty() ? QString() : QDir(m_folder).filePath(previousFileName);
}

void LogFile::append(const LogEntry& entry)
{
    append(QList<LogEntry>{entry});
}

void LogFile::append(QList<LogEntry> entries)
{
    // Without a folder there is nothing to write: handing the entries over would only wake the worker to free them.
    if (m_folder.isEmpty() || entries.isEmpty())
        return;
    // The worker is woken only by the first entries while nothing is pending; later appends join
    // that batch during the gathering wait.
    bool wake = false;
    {
        std::lock_guard lock(m_mutex);
        // Entries gather for a moment before they are written: a busy log wakes the worker a few times a second,
        // not once per line.
        wake = m_unwritten.isEmpty() && m_jobs.empty();
        m_unwritten.append(std::move(entries));
    }
    if (wake)
        m_wake.notify_one();
}

void LogFile::clear()
{
    post([this] { clearNow(); });
}

void LogFile::loadAll(int limit, QObject* context, std::function<void(QList<LogEntry>)> done)
{
    QPointer<QObject> receiver(context);
    post([this, limit, receiver, done = std::move(done)] {
        QList<LogEntry> loaded = loadAllNow(limit);
        // loadAllNow runs on the worker, and postToOwner hands the entries back on the context's
        // thread.
        postToOwner(receiver, [done, loaded = std::move(loaded)] { done(loaded); });
    });
}

std::future<void> LogFile::drained()
{
    // Shared, because std::function needs a copyable callable and std::promise can only be moved.
    auto promise = std::make_shared<std::promise<void>>();
    std::future<void> future = promise->get_future();
    // An empty job: it runs only after every earlier job, including entries gathered before this
    // call, which post() queues first.
    post([promise] { promise->set_value(); });
    return future;
}

void LogFile::takeUnwritten()
{
    if (m_unwritten.isEmpty())
        return;
    // std::exchange leaves m_unwritten empty, so the next append() sees an empty gathering and
    // wakes the worker again.
    m_jobs.push_back([this, entries = std::exchange(m_unwritten, {})] { appendNow(entries); });
}

void LogFile::post(std::function<void()> job)
{
    {
        std::lock_guard lock(m_mutex);
        // Entries appended before this job are written before it runs.
        takeUnwritten();
        m_jobs.push_back(std::move(job));
    }
    // Jobs other than entries are rare (create, clear, load, drain): each wakes the worker, also out of its
    // gathering of entries.
    m_wake.notify_one();
}

void LogFile::run()
{
    std::deque<std::function<void()>> batch;
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            // Wakes for a stop, for a posted job, or for the first gathered entries.
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty() || !m_unwritten.isEmpty(); });
            // Only entries are pending, so it waits up to 100 ms for more; a posted job or a stop
            // cuts the wait short, and the gathered entries are still written.
            if (m_jobs.empty() && !m_unwritten.isEmpty() && !m_stopping)
                m_wake.wait_for(lock, kGathering, [this] { return m_stopping || !m_jobs.empty(); });
            takeUnwritten();
            // Reached only when stopping: without a stop, the wait returns only with jobs or
            // entries, and takeUnwritten() turns entries into a job.
            if (m_jobs.empty())
                return;
            // Swapped out so the jobs run without the lock, and appends from other threads never
            // wait on the disk.
            batch.swap(m_jobs);
        }
        for (std::function<void()>& job : batch)
            job();
        batch.clear();
    }
}

void LogFile::createFolderNow() const
{
    if (m_folder.isEmpty())
        return;
    // mkpath creates the missing parent folders with default permissions; the log folder itself is
    // made with mkdir at 0700 (less the umask), and a folder that already exists is set to 0700.
    QDir().mkpath(QFileInfo(m_folder).absolutePath());
    const QByteArray path = QFile::encodeName(m_folder);
    if (::mkdir(path.constData(), 0700) != 0 && errno == EEXIST)
        ::chmod(path.constData(), 0700);
}

void LogFile::appendNow(const QList<LogEntry>& entries) const
{
    if (m_folder.isEmpty() || entries.isEmpty())
        return;
    // Every entry of the job goes into one buffer, written through a single open.
    QByteArray line;
    for (const LogEntry& entry : entries)
        line += encodeLine(entry);
    // Checked once per job, before writing, so the current file can pass the threshold by up to
    // one batch.
    rotateIfNeededNow();
    // O_APPEND without O_TRUNC: an existing file is only ever extended, never replaced.
    const QByteArray path = QFile::encodeName(currentPath());
    // New files get 0600, and O_NOFOLLOW refuses a symbolic link as the file; when the open fails,
    // this job's entries are not written.
    const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    qsizetype written = 0;
    // Short writes are continued and EINTR is retried; any other error, or a write of zero bytes,
    // gives up on the rest of the buffer.
    while (written < line.size()) {
        const ssize_t n = ::write(fd, line.constData() + written, size_t(line.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += n;
    }
    ::close(fd);
}

void LogFile::rotateIfNeededNow() const
{
    const QFileInfo current(currentPath());
    const qint64 size = current.exists() ? current.size() : 0;
    // Example with 5,000,000: a file of exactly 5,000,000 bytes stays, and one of 5,000,001 is
    // rotated. The old previous file is removed first because QFile::rename does not replace an
    // existing file.
    if (size <= m_rotateAboveBytes)
        return;
    QFile::remove(previousPath());
    QFile::rename(currentPath(), previousPath());
}

void LogFile::clearNow() const
{
    if (m_folder.isEmpty())
        return;
    QFile::remove(currentPath());
    QFile::remove(previousPath());
}

QList<LogEntry> LogFile::loadAllNow(int limit) const
{
    if (m_folder.isEmpty() || limit <= 0)
        return {};
    // Previous file first, then current, so the lines run oldest first.
    QList<QByteArray> lines = readLines(previousPath());
    lines.append(readLines(currentPath()));
    // Keeps the newest lines: 3,000 previous plus 4,000 current with a limit of 5,000 drops the
    // first 2,000. Lines that later fail to decode still count against the limit.
    if (lines.size() > limit)
        lines.remove(0, lines.size() - limit);
    QList<LogEntry> entries;
    entries.reserve(lines.size());
    for (const QByteArray& line : lines) {
        if (auto entry = decodeLine(line))
            entries.append(std::move(*entry));
    }
    return entries;
}

QByteArray LogFile::encodeLine(const LogEntry& entry)
{
    // Seconds since the reference date, as a double with the milliseconds as a fraction;
    // 2001-01-01 00:00:01.500 UTC gives 1.5.
    const double seconds =
        double(entry.date.toMSecsSinceEpoch() - referenceDateMSecsSinceEpoch) / 1000.0;
    QByteArray out;
    out.reserve(128 + entry.message.size() + (entry.detail ? entry.detail->size() : 0));
    out.append("{\"id\":\"");
    // Uppercase without braces, always 36 characters, which is the only form decodeLine accepts.
    out.append(entry.id.toString(QUuid::WithoutBraces).toUpper().toLatin1());
    out.append("\",\"date\":");
    // nlohmann's dump prints the double in a form that reads back to the same value.
    out.append(nlohmann::json(seconds).dump());
    out.append(",\"level\":");
    out.append(QByteArray::number(nuvelo::rawValue(entry.level)));
    out.append(",\"category\":");
    appendJSONString(out, entry.category);
    out.append(",\"message\":");
    appendJSONString(out, entry.message);
    // A missing detail leaves out the key; an empty detail is written as "" and stays an empty
    // detail when read back.
    if (entry.detail) {
        out.append(",\"detail\":");
        appendJSONString(out, *entry.detail);
    }
    out.append("}\n");
    return out;
}

std::optional<LogEntry> LogFile::decodeLine(const QByteArray& line)
{
    // The non-throwing parse returns a discarded value on malformed input, and that fails the
    // object check below.
    const nlohmann::json json =
        nlohmann::json::parse(line.constBegin(), line.constEnd(), nullptr, /*allow_exceptions=*/false);
    if (!json.is_object())
        return std::nullopt;

    const auto id = json.find("id");
    const auto date = json.find("date");
    const auto level = json.find("level");
    const auto category = json.find("category");
    const auto message = json.find("message");
    const auto detail = json.find("detail");
    if (id == json.end() || !id->is_string() || date == json.end() || !date->is_number()
        || level == json.end() || !level->is_number_integer() || category == json.end()
        || !category->is_string() || message == json.end() || !message->is_string())
        return std::nullopt;
    // The detail may be missing, null or a string; any other type rejects the whole line.
    if (detail != json.end() && !detail->is_null() && !detail->is_string())
        return std::nullopt;

    const QString idText = QString::fromStdString(id->get<std::string>());
    const QUuid uuid = QUuid::fromString(idText);
    // The length check requires the form without braces; a null UUID is rejected too.
    if (idText.size() != 36 || uuid.isNull())
        return std::nullopt;
    // Unsigned values above 4 are rejected before being read as int64, where a huge one such as
    // 2^64−1 would wrap to −1.
    const auto parsedLevel = level->is_number_unsigned()
        ? (level->get<std::uint64_t>() <= 4 ? nuvelo::b2LogLevelFromRaw(level->get<std::int64_t>())
                                            : std::nullopt)
        : nuvelo::b2LogLevelFromRaw(level->get<std::int64_t>());
    if (!parsedLevel)
        return std::nullopt;
    const double seconds = date->get<double>();
    // Bounding the magnitude at 1e13 seconds keeps seconds × 1000 well within llround's range; the
    // clamp below then bounds the milliseconds.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e13)
        return std::nullopt;

    LogEntry entry;
    entry.id = uuid;
    // A file may carry any date; one past what the log can order is held at its last moment.
    entry.date = QDateTime::fromMSecsSinceEpoch(std::clamp(referenceDateMSecsSinceEpoch + std::llround(seconds * 1000.0),
                                                           -LogEntry::furthestMSecsSinceEpoch,
                                                           LogEntry::furthestMSecsSinceEpoch),
                                                Qt::UTC);
    entry.level = *parsedLevel;
    // fromStdString reads the bytes as UTF-8, the encoding the parser accepted.
    entry.category = QString::fromStdString(category->get<std::string>());
    entry.message = QString::fromStdString(message->get<std::string>());
    if (detail != json.end() && detail->is_string())
        entry.detail = QString::fromStdString(detail->get<std::string>());
    return entry;
}
