#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

class ActivityLog;

// One unfinished large upload this application started: which local file the B2 large file comes from.
struct ResumableUpload {
    QString fileID;
    QString bucketID;
    QString remoteName;
    qint64 byteCount = 0;
    QString sourceBookmark; // the source's absolute path
    QDateTime startedAt;

    // The source file, while a regular file is at the recorded path; none otherwise.
    std::optional<QString> sourceURL() const;
};

// The store of unfinished large uploads: an SQLite file in the application's data folder (mode 0600), read and
// written on the GUI thread. A store that cannot be opened records nothing and finds nothing.
class ResumeStore {
public:
    // `filePath` empty: the default file in the data folder. A failure to open is logged once as a warning.
    explicit ResumeStore(const QString& filePath = {}, ActivityLog* log = nullptr);
    ~ResumeStore();
    ResumeStore(const ResumeStore&) = delete;
    ResumeStore& operator=(const ResumeStore&) = delete;

    static QString defaultFilePath();
    bool isOpen() const { return m_open; }

    // The record with exactly this file ID (letter case counts).
    std::optional<ResumableUpload> upload(const QString& fileID) const;
    // Records a newly started large upload; nothing when the bookmark is empty or the file ID is known.
    void record(const QString& fileID, const QString& bucketID, const QString& remoteName, qint64 byteCount,
                const QString& sourceBookmark);
    // Removes the record of an upload that has been stored.
    void forget(const QString& fileID);

private:
    QString m_connection;
    bool m_open = false;
};
