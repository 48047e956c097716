/*
 * Keeps a small SQLite table of unfinished uploads, one row per file ID, each naming the local
 * source path the upload reads from. The constructor opens or creates the database under a
 * connection name unique to the instance, checks the schema version and creates the table. Every
 * later call goes through that named connection and does nothing if opening failed. record() adds
 * a row only for an unseen ID with a non-empty source path, upload() reads one row back, and
 * forget() deletes it, while ResumableUpload::sourceURL() checks that the recorded path still
 * names a regular file.
 */
#include "Ferrowind/ResumeStore.h"

#include "Ferrowind/ActivityLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QUuid>
#include <QVariant>

#include <sys/stat.h>

namespace {
// Stored in the database's user_version; a file carrying a higher number is refused and left
// unchanged.
constexpr int kSchemaVersion = 1;
}

// Uses stat(), which follows symbolic links, so a link to a regular file counts. A directory, a
// missing path or an empty string gives none: a source later replaced by a folder of the same name
// returns nullopt.
std::optional<QString> ResumableUpload::sourceURL() const
{
    if (sourceBookmark.isEmpty())
        return std::nullopt;
    struct stat info {};
    const QByteArray path = QFile::encodeName(sourceBookmark);
    if (::stat(path.constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return sourceBookmark;
}

QString ResumeStore::defaultFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/ResumableUploads.sqlite");
}

// The UUID suffix gives each store its own Qt connection name, so two stores, even on the same
// file, never share or remove each other's connection.
ResumeStore::ResumeStore(const QString& filePath, ActivityLog* log)
    : m_connection(QStringLiteral("resume-store-") + QUuid::createUuid().toString(QUuid::WithoutBraces))
{
    const QString path = filePath.isEmpty() ? defaultFilePath() : filePath;
    QString problem;
    {
        // The surrounding braces destroy the QSqlDatabase and QSqlQuery handles before
        // removeDatabase() runs below; Qt warns that a connection is still in use when a handle to
        // it outlives its removal.
        QDir().mkpath(QFileInfo(path).absolutePath());
        // Made private before SQLite first writes to it.
        if (!QFileInfo::exists(path)) {
            QFile file(path);
            if (file.open(QIODevice::WriteOnly))
                file.close();
        }
        // Applied on every open, so an existing file is also narrowed to owner read and write.
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
        db.setDatabaseName(path);
        if (!db.open()) {
            problem = db.lastError().text();
        } else {
            QSqlQuery query(db);
            int version = 0;
            // A new, empty database reports 0, the same as a failed query, so both cases go on to
            // create the table.
            if (query.exec(QStringLiteral("PRAGMA user_version")) && query.next())
                version = query.value(0).toInt();
            // For example, a file at version 2 while kSchemaVersion is 1 is left untouched and the
            // store stays closed.
            if (version > kSchemaVersion) {
                problem = QStringLiteral("it was written by a newer version of Ferrowind");
            } else if (!query.exec(QStringLiteral(
                           "CREATE TABLE IF NOT EXISTS resumable_upload (fileID TEXT NOT NULL DEFAULT '', "
                           "bucketID TEXT NOT NULL DEFAULT '', remoteName TEXT NOT NULL DEFAULT '', "
                           "byteCount INTEGER NOT NULL DEFAULT 0, sourceBookmark TEXT NOT NULL DEFAULT '', "
                           "startedAt INTEGER NOT NULL DEFAULT 0)")) ||
                       !query.exec(QStringLiteral("PRAGMA user_version = %1").arg(kSchemaVersion))) {
                // The table creation and the version stamp are chained, so the version is written
                // only once the table exists; either step's error text becomes the logged reason.
                problem = query.lastError().text();
            }
        }
    }
    // From here on m_open alone decides whether any method touches the database.
    m_open = problem.isEmpty();
    if (!m_open) {
        // A failed store drops its connection at once, which is why the destructor removes it only
        // when open.
        QSqlDatabase::removeDatabase(m_connection);
        if (log)
            log->record(nuvelo::B2LogLevel::warning, QStringLiteral("transfer"),
                        QStringLiteral("The store of resumable uploads could not be opened"),
                        path + QStringLiteral(": ") + problem);
    }
}

ResumeStore::~ResumeStore()
{
    if (m_open) {
        QSqlDatabase::database(m_connection, false).close();
        QSqlDatabase::removeDatabase(m_connection);
    }
}

std::optional<ResumableUpload> ResumeStore::upload(const QString& fileID) const
{
    if (!m_open)
        return std::nullopt;
    // database(..., false) fetches the already open connection without reopening it; a query error
    // reads the same as no row.
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    query.prepare(QStringLiteral("SELECT fileID, bucketID, remoteName, byteCount, sourceBookmark, startedAt "
                                 "FROM resumable_upload WHERE fileID = ? LIMIT 1"));
    query.addBindValue(fileID);
    if (!query.exec() || !query.next())
        return std::nullopt;
    ResumableUpload row;
    row.fileID = query.value(0).toString();
    row.bucketID = query.value(1).toString();
    row.remoteName = query.value(2).toString();
    row.byteCount = query.value(3).toLongLong();
    row.sourceBookmark = query.value(4).toString();
    // startedAt is stored as milliseconds since the epoch and read back in UTC.
    row.startedAt = QDateTime::fromMSecsSinceEpoch(query.value(5).toLongLong(), Qt::UTC);
    return row;
}

void ResumeStore::record(const QString& fileID, const QString& bucketID, const QString& remoteName,
                         qint64 byteCount, const QString& sourceBookmark)
{
    // Looking the ID up first is what keeps IDs unique, because the table has no key or constraint
    // of its own; a repeated record() would otherwise add a second row.
    if (!m_open || sourceBookmark.isEmpty() || upload(fileID))
        return;
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    query.prepare(QStringLiteral("INSERT INTO resumable_upload (fileID, bucketID, remoteName, byteCount, "
                                 "sourceBookmark, startedAt) VALUES (?, ?, ?, ?, ?, ?)"));
    query.addBindValue(fileID);
    query.addBindValue(bucketID);
    query.addBindValue(remoteName);
    query.addBindValue(byteCount);
    query.addBindValue(sourceBookmark);
    query.addBindValue(QDateTime::currentMSecsSinceEpoch());
    query.exec(); // a failed save changes nothing the user sees
}

void ResumeStore::forget(const QString& fileID)
{
    if (!m_open)
        return;
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    // Removes every row with this ID; an unknown ID changes nothing.
    query.prepare(QStringLiteral("DELETE FROM resumable_upload WHERE fileID = ?"));
    query.addBindValue(fileID);
    query.exec();
}
