#pragma once

#include "Ferrowind/BackgroundTask.h"
#include "Ferrowind/ConfirmedWork.h"

#include "Nuvelo/account/B2Bucket.h"
#include "Nuvelo/account/B2BucketUpdate.h"
#include "Nuvelo/core/B2Authorization.h"
#include "Nuvelo/core/B2Log.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class ActivityLog;
class B2Session;
class Settings;

// The account's bucket list and the one place where buckets are created, changed and deleted; every change is
// logged under "bucket". GUI thread only: the B2 calls run on the blocking pool and their answers come back
// here. Writes that leave a field as it was are silent.
class BucketsModel : public QObject {
    Q_OBJECT

public:
    using Done = std::function<void()>;
    // Asynchronous work without arguments: it calls its `Done` when it has finished.
    using ChangeCallback = std::function<void(Done)>;

    BucketsModel(Settings& settings, ActivityLog& log, QObject* parent = nullptr);
    ~BucketsModel() override;

    // ---- fields ----
    const std::vector<nuvelo::B2Bucket>& buckets() const { return m_buckets; }
    void setBuckets(std::vector<nuvelo::B2Bucket> buckets);
    // When the listing shown was asked for, on the monotonic clock; none before the first load.
    std::optional<std::chrono::steady_clock::time_point> listedAt() const { return m_listedAt; }
    bool isLoading() const { return m_isLoading; }
    bool isWorking() const { return m_isWorking; }
    // Buckets whose deletion is under way.
    const QSet<QString>& inFlight() const { return m_inFlight; }
    const std::optional<QString>& error() const { return m_error; }
    void setError(const std::optional<QString>& error);
    void clearError() { setError(std::nullopt); }
    // The session of the last load.
    const std::shared_ptr<B2Session>& session() const { return m_session; }
    // Awaited after every successful create, update and delete.
    void setDidChange(ChangeCallback didChange);
    // Whether the last load's key holds the capability; without a session, no.
    bool allows(const nuvelo::B2Capability& capability) const;
    const nuvelo::B2Bucket* bucket(const QString& bucketID) const;

    // Empties the list, clears the error and forgets the session; a load still running is dropped.
    void reset();

    // ---- operations; each calls `done` when it has returned ----
    void load(std::shared_ptr<B2Session> session, Done done = {});
    // `name` is already trimmed by the caller.
    // What the quit question says of a bucket being made, and of saved settings on their way: the end of the
    // process waits for Backblaze's answer.
    static QString creationQuitParagraph();
    static QString changeQuitParagraph();
    void create(const QString& name, const nuvelo::B2BucketType& type, bool objectLock, Done done = {});
    // b2_update_bucket with the members `changes` gives, guarded by the revision of `bucket` as it was loaded.
    void update(const nuvelo::B2Bucket& bucket, nuvelo::B2BucketUpdate changes, Done done = {});
    void deleteBucket(const nuvelo::B2Bucket& bucket, Done done = {});
    // Deletes the buckets one after another as confirmed work (ConfirmedWork): leaving the pane or closing the
    // window neither stops it nor loses a log line; at quit it stops before the next bucket. `done` gets the text
    // of each failure, on the GUI thread, whether or not this model still exists.
    // What the quit question says of buckets being deleted.
    static QString deletionQuitParagraph();
    void deleteBuckets(std::vector<nuvelo::B2Bucket> buckets, std::function<void(QStringList failures)> done = {});

    // ---- B2's bucket errors in the user's words ----
    static QString bucketCreationFailureText(const std::exception_ptr& error, const QString& bucketName);
    static QString bucketUpdateFailureText(const std::exception_ptr& error, const QString& bucketName);
    static QString bucketDeletionFailureText(const std::exception_ptr& error, const QString& bucketName);

    // ---- pieces, public for their tests ----
    struct ChangeSummary {
        QString detail;
        nuvelo::B2LogLevel level = nuvelo::B2LogLevel::notice;
    };
    // What an update changes compared with the bucket as loaded, and the level of its log line.
    static ChangeSummary changeSummary(const nuvelo::B2Bucket& bucket, const nuvelo::B2BucketUpdate& changes);
    // Stable, in the order a file manager lists names.
    static void sortByName(std::vector<nuvelo::B2Bucket>& buckets);
    // Removes "table.browser.sort" and every browser sort key of the account whose bucket is not listed.
    static void pruneBrowserSortKeys(Settings& settings, const QString& accountID, const QSet<QString>& bucketIDs);

Q_SIGNALS:
    void bucketsChanged();
    void isLoadingChanged();
    void isWorkingChanged();
    void inFlightChanged();
    void errorChanged();
    void sessionChanged();
    // After any of the above.
    void changed();

private:
    void setLoading(bool loading);
    void setWorking(bool working);
    void setSession(std::shared_ptr<B2Session> session);
    void setInFlight(QSet<QString> inFlight);
    // `done` learns whether the answer was taken (not dropped for a newer load, a reset or another key).
    void loadThen(std::shared_ptr<B2Session> session, std::function<void(bool applied)> done);
    // After a successful change: reload with the session the change began with (unless the model moved on to
    // another key meanwhile), then run didChange, then `done`.
    void finishChange(const std::shared_ptr<B2Session>& session, bool reload, Done done);
    struct LogLine {
        nuvelo::B2LogLevel level;
        QString message;
        QString detail;
    };
    // Sends a create or an update as work of the process (ConfirmedWork), counted as `kind`; its answer is logged
    // whatever becomes of this model, and is followed by finishChange, and `done`, while the model exists. With
    // `reloadWhenLost`, a failure after a try that may have reached B2 (its answer lost) reloads the list before
    // `done`, so that it shows what B2 holds.
    void change(ConfirmedWork::Kind kind, std::function<nuvelo::B2Bucket()> request,
                std::function<QString(const std::exception_ptr&)> failureText,
                QString failureLine, std::function<LogLine(const nuvelo::B2Bucket&)> successLine,
                std::shared_ptr<B2Session> session, Done done, bool reloadWhenLost = false);

    Settings& m_settings;
    ActivityLog& m_log;
    std::vector<nuvelo::B2Bucket> m_buckets;
    std::optional<std::chrono::steady_clock::time_point> m_listedAt;
    bool m_isLoading = false;
    bool m_isWorking = false;
    QSet<QString> m_inFlight;
    std::optional<QString> m_error;
    std::shared_ptr<B2Session> m_session;
    ChangeCallback m_didChange;
    quint64 m_loadGeneration = 0;
    BackgroundTask m_loads;
};

// B2 answers a request about a bucket that is gone 400 "bad_bucket_id" (a listing also "invalid_bucket_id").
bool isBucketGoneError(const std::exception_ptr& error);
