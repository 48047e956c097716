#pragma once

#include "BackgroundTask.h"

#include "Nuvelo/files/B2FileTypes.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <utility>

class ActivityLog;
class B2Session;

namespace nuvelo {
class B2Bucket;
class B2Client;
}

// What a replication rule would carry from a source bucket, and what it would leave behind.
struct ReplicationPreflightReport {
    int fileCount = 0;  // current files to copy
    qint64 byteCount = 0; // every version to copy, older ones included
    int hideMarkerCount = 0;
    int sseCFileCount = 0;
    // False once a version came without encryption information: the SSE-C count may then be short.
    bool sseCDetectionIsComplete = true;
    int oversizedMetadataCount = 0;
    int unfinishedUploadCount = 0;
    int olderVersionCount = 0;
    int pagesWalked = 0;
    bool wasStopped = false;

    // "3 files, 1.2 KB, 1 hide marker, 0 SSE-C, 0 over the metadata limit, 2 unfinished uploads"
    QString summary() const;

    friend bool operator==(const ReplicationPreflightReport&, const ReplicationPreflightReport&) = default;
};

// B2 does not replicate a version whose name and file info take more than this, percent-encoded.
inline constexpr int replicationMetadataLimit = 2048;

// The length of `text` as B2 percent-encodes names and file info in headers: ASCII letters, digits and
// -._~!$'()*;=:@/ as they are, every other UTF-8 byte as %XX.
int percentEncodedByteCount(const QString& text);
int percentEncodedByteCount(const std::string& utf8);
// The metadata size of a version as the replication limit counts it: its name and every file-info key and value.
int metadataByteCount(const std::string& fileName, const nuvelo::B2FileInfo& fileInfo);
// Whether a version is encrypted with the customer's own key; without encryption information in the listing,
// whether its file info names such a key.
bool isCustomerEncrypted(const nuvelo::B2FileVersion& version);

// Classifies listed versions one at a time into a preflight report. Keeps only the names met, across pages.
class ReplicationPreflightCounter {
public:
    // A name's versions are listed together, newest first: the name before tells a name's newest version.
    void count(const nuvelo::B2FileVersion& version);
    // As a VersionWalk hands the version over, which has told the newest version of its name already.
    void count(const nuvelo::B2FileVersion& version, bool newestOfName);
    ReplicationPreflightReport report;

private:
    std::string m_previousName;
    bool m_hasPrevious = false;
};

// Counts a source bucket before a rule is made: one version listing page of 1,000 at a time under the rule's
// prefix, then the bucket's unfinished large files. Counting runs on the blocking pool; the GUI thread gets one
// update per page. A stopped scan keeps its counts so far, marked partial. GUI thread only.
class ReplicationPreflight : public QObject {
    Q_OBJECT

public:
    explicit ReplicationPreflight(ActivityLog* log, QObject* parent = nullptr);
    ~ReplicationPreflight() override;

    // The last scan that finished or was stopped; cleared when a scan begins, absent after a failed one.
    const std::optional<ReplicationPreflightReport>& report() const { return m_report; }
    int pagesWalked() const { return m_pagesWalked; }
    int filesSoFar() const { return m_filesSoFar; }
    qint64 bytesSoFar() const { return m_bytesSoFar; }
    const std::optional<QString>& error() const { return m_error; }
    bool isRunning() const { return m_running != 0; }

    // Does nothing while a scan runs. `prefix` empty means the whole bucket.
    void start(const nuvelo::B2Bucket& bucket, const std::shared_ptr<B2Session>& session, const QString& prefix);
    void stop();
    // Whether the report, or the scan under way, counts that bucket under that prefix; true when there is neither.
    bool isFor(const QString& bucketID, const QString& prefix) const;
    // Stops a scan under way (its late answer is dropped) and forgets the report, the progress and the error.
    void clear();

    // Versions asked for per listing page: 1,000 unless a test or the bench says otherwise.
    void setPageSize(int size) { m_pageSize = size; }

Q_SIGNALS:
    void reportChanged();
    // pagesWalked, filesSoFar and bytesSoFar, published together once per page.
    void progressChanged();
    void errorChanged();
    void runningChanged();

private:
    struct Outcome;
    void setReport(std::optional<ReplicationPreflightReport> report);
    void setProgress(int pages, int files, qint64 bytes);
    void setError(std::optional<QString> error);
    void setRunning(quint64 running);
    void finish(quint64 run, const QString& bucketName, TaskOutcome<ReplicationPreflightReport>& outcome);

    QPointer<ActivityLog> m_log;
    BackgroundTask m_task;
    std::stop_source m_stop;
    int m_pageSize = 1000;
    quint64 m_runs = 0;    // the newest run; answers of older runs are dropped
    quint64 m_running = 0; // the run under way, 0 when idle
    std::optional<ReplicationPreflightReport> m_report;
    int m_pagesWalked = 0;
    int m_filesSoFar = 0;
    qint64 m_bytesSoFar = 0;
    std::optional<QString> m_error;
    // What the report or the running scan counts: bucket ID and prefix. None when neither exists.
    std::optional<std::pair<QString, QString>> m_scope;
};
