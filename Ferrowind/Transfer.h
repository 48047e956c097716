#pragma once

#include "Nuvelo/account/B2Bucket.h"
#include "Nuvelo/files/B2Download.h"
#include "Nuvelo/files/B2LargeUpload.h"

#include <QDateTime>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class B2Session;

// A switch that can only be raised: the skip-the-checksum flag that the hashing thread reads while the GUI
// thread may raise it.
class AbandonFlag {
public:
    void raise()
    {
        std::lock_guard lock(m_lock);
        m_raised = true;
    }
    bool isRaised() const
    {
        std::lock_guard lock(m_lock);
        return m_raised;
    }

private:
    mutable std::mutex m_lock;
    bool m_raised = false;
};

// The clock the time estimates read; tests hand in their own.
using TransferClock = std::function<QDateTime()>;

class Transfer;

// Told of every change of a record, besides its signals' receivers: the queue that lists it, or the folder run whose
// file it is. One pointer, where a connection per record would cost each of thousands of records allocations.
class TransferListener {
public:
    virtual void transferChanged(Transfer& transfer) = 0;
    virtual void transferActivityChanged(Transfer& transfer) = 0;

protected:
    ~TransferListener() = default;
};

// The record of one upload, one download or one folder run. GUI thread only: work elsewhere reaches it through
// updates queued to this object. Every observed field announces a real change through changed(); `parentRun`
// and `activeChild` announce every assignment.
class Transfer : public QObject, private TransferListener {
    Q_OBJECT
public:
    enum class Kind { download, upload };

    using Listener = TransferListener;
    void setListener(Listener* listener) { m_listener = listener; }

    struct State {
        enum Case { failed, waiting, running, finished, skipped, cancelled };
        Case value = waiting;
        QString message; // the failure shown to the user

        static State failure(const QString& message) { return {failed, message}; }
        bool isActive() const { return value == waiting || value == running; }
        friend bool operator==(const State&, const State&) = default;
    };

    Transfer(Kind kind, const QString& remoteName, qint64 byteCount, QObject* parent = nullptr);
    ~Transfer() override;

    // A record shared between the queue, its running work and the panel; it is deleted on its own thread.
    static std::shared_ptr<Transfer> make(Kind kind, const QString& remoteName, qint64 byteCount);

    const QUuid& id() const { return m_id; }
    Kind kind() const { return m_kind; }
    const QString& remoteName() const { return m_remoteName; }
    const QString& displayName() const { return m_displayName; }
    static QString displayNameOf(const QString& remoteName);

    qint64 byteCount() const { return m_byteCount; }
    void setByteCount(qint64 value) { assign(m_byteCount, value); }
    const State& state() const { return m_state; }
    void setState(const State& value) { assignActivity(m_state, value); }
    void setState(State::Case value) { assignActivity(m_state, State{value, {}}); }
    bool isActive() const { return m_state.isActive(); }
    const std::optional<QString>& localURL() const { return m_localURL; } // a local path
    void setLocalURL(const std::optional<QString>& value) { assign(m_localURL, value); }
    const std::optional<nuvelo::B2ChecksumOutcome>& checksum() const { return m_checksum; }
    void setChecksum(const std::optional<nuvelo::B2ChecksumOutcome>& value) { assign(m_checksum, value); }
    std::optional<int> partsCompleted() const { return m_partsCompleted; }
    std::optional<int> partCount() const { return m_partCount; }
    qint64 hashedBytes() const { return m_hashedBytes; }
    qint64 bytesTransferred() const { return m_bytesTransferred; }
    void setBytesTransferred(qint64 value) { assign(m_bytesTransferred, value); }
    const std::shared_ptr<AbandonFlag>& skipChecksum() const { return m_skipChecksum; }
    const std::shared_ptr<AbandonFlag>& folderSkipChecksum() const { return m_folderSkipChecksum; }
    void setFolderSkipChecksum(std::shared_ptr<AbandonFlag> flag) { m_folderSkipChecksum = std::move(flag); }
    const std::optional<QDateTime>& transferStartedAt() const { return m_transferStartedAt; }
    qint64 bytesAtStart() const { return m_bytesAtStart; }
    const std::optional<QDateTime>& hashStartedAt() const { return m_hashStartedAt; }
    void setHashStartedAt(const std::optional<QDateTime>& value) { assign(m_hashStartedAt, value); }
    bool checksumSkipped() const { return m_checksumSkipped; }
    void setChecksumSkipped(bool value) { assign(m_checksumSkipped, value); }
    bool isHashing() const { return m_isHashing; }
    void setHashing(bool value) { assign(m_isHashing, value); }
    const QMap<int, QString>& partsInTrouble() const { return m_partsInTrouble; }
    void clearPartsInTrouble() { assign(m_partsInTrouble, QMap<int, QString>()); }
    const std::optional<QString>& resumableFileID() const { return m_resumableFileID; }
    void setResumableFileID(const std::optional<QString>& value) { assignActivity(m_resumableFileID, value); }
    // The source's absolute path, kept while a regular file is there: what lets an interrupted upload resume.
    const std::optional<QString>& sourceBookmark() const { return m_sourceBookmark; }
    void setSourceBookmark(const std::optional<QString>& value) { assign(m_sourceBookmark, value); }
    // The session the transfer was queued with: a retry or resume runs under it, whatever key is shown now.
    const std::shared_ptr<B2Session>& session() const { return m_session; }
    void setSession(std::shared_ptr<B2Session> session) { m_session = std::move(session); }
    // The bucket it goes to or comes from; none when not known. Shared: the thousands of records of one choice
    // hold one copy.
    const nuvelo::B2Bucket* bucket() const { return m_bucket.get(); }
    const std::shared_ptr<const nuvelo::B2Bucket>& sharedBucket() const { return m_bucket; }
    void setBucket(const std::optional<nuvelo::B2Bucket>& value)
    {
        setBucket(value ? std::make_shared<const nuvelo::B2Bucket>(*value) : nullptr);
    }
    void setBucket(std::shared_ptr<const nuvelo::B2Bucket> value)
    {
        if (m_bucket == value || (m_bucket && value && *m_bucket == *value))
            return;
        m_bucket = std::move(value);
        announce();
    }
    std::optional<int> fileCount() const { return m_fileCount; }
    void setFileCount(std::optional<int> value) { assign(m_fileCount, value); }
    int filesCompleted() const { return m_filesCompleted; }
    void setFilesCompleted(int value) { assign(m_filesCompleted, value); }
    int filesFailed() const { return m_filesFailed; }
    void setFilesFailed(int value) { assign(m_filesFailed, value); }
    bool isScanning() const { return m_isScanning; }
    void setScanning(bool value) { assign(m_isScanning, value); }
    // The folder run this file belongs to (held weakly); none for a transfer of its own.
    Transfer* parentRun() const { return m_parentRun.data(); }
    void setParentRun(Transfer* run);
    qint64 bytesFromFinishedFiles() const { return m_bytesFromFinishedFiles; }
    void setBytesFromFinishedFiles(qint64 value) { assign(m_bytesFromFinishedFiles, value); }
    Transfer* activeChild() const { return m_activeChild.get(); }
    const std::shared_ptr<Transfer>& activeChildRecord() const { return m_activeChild; }
    void setActiveChild(std::shared_ptr<Transfer> child);

    // The record doing the work: the folder run's file in progress, else the transfer itself.
    const Transfer& workingRecord() const { return m_activeChild ? *m_activeChild : *this; }

    // Which run of this record may still write it: a retry moves it on, so the earlier run's late answers
    // change nothing.
    quint64 generation() const { return m_generation; }
    void nextGeneration() { ++m_generation; }

    // ---- status texts and figures ----
    std::optional<QString> checksumLabel() const;
    std::optional<QString> checksumExplanation() const;
    bool checksumSkipRequested() const;
    bool showsChecksumSkipped() const;
    std::optional<double> timeRemaining(const QDateTime& now) const;
    std::optional<double> hashTimeRemaining(const QDateTime& now) const;
    std::optional<QString> folderProgressText() const;
    QString fileCountSuffix() const;
    std::optional<QString> partsText() const;
    std::optional<QString> activeChildText() const;
    std::optional<QString> troubleText() const;
    std::optional<double> fraction() const;
    static QString reasonText(nuvelo::B2ChecksumSkipReason reason);
    static QString partRetryText(const nuvelo::B2PartRetryEvent::BackingOff& event);

    // ---- updates from running work (applied on the GUI thread) ----
    void recordProgress(qint64 done, const QDateTime& now);
    void recordHashedBytes(qint64 hashed) { assign(m_hashedBytes, hashed); }
    void recordParts(int completed, int total);
    void recordPartRetry(const nuvelo::B2PartRetryEvent& event);
    void endHashing() { setHashing(false); }
    QString progressLogMessage(qint64 done, qint64 total) const;

Q_SIGNALS:
    void changed();
    // The state or the unfinished large file changed (also a folder run's file in progress): what the window's
    // panes show of the queue. Always followed by changed().
    void activityChanged();

private:
    // Its file in progress, for a folder run: the run's row shows the file's figures, so a change of the file is a
    // change of the run.
    void transferChanged(Transfer&) override { announce(); }
    void transferActivityChanged(Transfer&) override;
    void announce()
    {
        Q_EMIT changed();
        if (m_listener)
            m_listener->transferChanged(*this);
    }
    void announceActivity()
    {
        Q_EMIT activityChanged();
        if (m_listener)
            m_listener->transferActivityChanged(*this);
        announce();
    }
    template <class T>
    void assign(T& field, const T& value)
    {
        if (field == value)
            return;
        field = value;
        announce();
    }
    template <class T>
    void assignActivity(T& field, const T& value)
    {
        if (field == value)
            return;
        field = value;
        announceActivity();
    }
    bool isFolderRun() const { return m_fileCount.has_value() || m_isScanning; }
    static QUuid newID();
    int position() const;

    const QUuid m_id = newID();
    const Kind m_kind;
    const QString m_remoteName;
    const QString m_displayName;
    qint64 m_byteCount;
    State m_state;
    std::optional<QString> m_localURL;
    std::optional<nuvelo::B2ChecksumOutcome> m_checksum;
    std::optional<int> m_partsCompleted;
    std::optional<int> m_partCount;
    qint64 m_hashedBytes = 0;
    qint64 m_bytesTransferred = 0;
    const std::shared_ptr<AbandonFlag> m_skipChecksum = std::make_shared<AbandonFlag>();
    std::shared_ptr<AbandonFlag> m_folderSkipChecksum;
    std::optional<QDateTime> m_transferStartedAt;
    qint64 m_bytesAtStart = 0;
    std::optional<QDateTime> m_hashStartedAt;
    bool m_checksumSkipped = false;
    bool m_isHashing = false;
    QMap<int, QString> m_partsInTrouble;
    std::optional<QString> m_resumableFileID;
    std::optional<QString> m_sourceBookmark;
    std::shared_ptr<const nuvelo::B2Bucket> m_bucket;
    std::shared_ptr<B2Session> m_session;
    std::optional<int> m_fileCount;
    int m_filesCompleted = 0;
    int m_filesFailed = 0;
    bool m_isScanning = false;
    QPointer<Transfer> m_parentRun;
    qint64 m_bytesFromFinishedFiles = 0;
    std::shared_ptr<Transfer> m_activeChild;
    quint64 m_generation = 0;
    Listener* m_listener = nullptr;
};
