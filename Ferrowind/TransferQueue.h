#pragma once

#include "Ferrowind/ExistingFilePolicy.h"
#include "Ferrowind/Transfer.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUuid>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace nuvelo {
class B2Client;
}

class ActivityLog;
class B2Session;
class ResumeStore;
class Settings;
struct ResumableUpload;

// The application's one queue of uploads and downloads. It starts operations in arrival order, at most
// `maxConcurrent` at once, keeps the list the transfers panel shows, cancels, retries and clears. GUI thread
// only; blocking B2 calls run on the blocking pool, each run with its own stop source.
class TransferQueue : public QObject, private Transfer::Listener {
    Q_OBJECT
public:
    static constexpr qint64 kLargeFileThreshold = 100'000'000;

    // Called once when an operation has returned: its worker is done and the record may be run again.
    using Done = std::function<void()>;
    // Runs one transfer on the GUI thread and records its outcome in its record; never throws. `stop` is the
    // run's: Cancel requests it.
    using Operation = std::function<void(std::stop_token stop, Done done)>;

    // One file found by a folder scan.
    struct FoundFile {
        QString url; // absolute path
        QString relativePath;
        qint64 size = 0;
    };
    // What a folder scan found: the regular files to send, and what it left out and says so.
    struct FolderScan {
        std::vector<FoundFile> files;
        QStringList special;    // relative paths of pipes, devices and sockets: nothing to send
        QStringList unreadable; // relative paths of entries that could not be read, folders included
    };

    // Where a single download goes: into `url`, or nowhere because a file is there and the policy says skip.
    struct DestinationChoice {
        enum Case { use, skip };
        Case value = use;
        QString url;
        friend bool operator==(const DestinationChoice&, const DestinationChoice&) = default;
    };

    TransferQueue(Settings& settings, ActivityLog& log, int maxConcurrent = 2,
                  qint64 largeFileThreshold = kLargeFileThreshold, QObject* parent = nullptr);
    ~TransferQueue() override;

    const QList<std::shared_ptr<Transfer>>& transfers() const { return m_transfers; }
    int maxConcurrent() const { return m_maxConcurrent; }
    int running() const { return m_running; }
    ResumeStore* resumeStore() const { return m_resumeStore; }
    void setResumeStore(ResumeStore* store) { m_resumeStore = store; }
    // The clock of the time estimates and of the records' start times.
    QDateTime now() const { return m_clock(); }
    void setClock(TransferClock clock) { m_clock = std::move(clock); }
    qint64 largeFileThreshold() const { return m_largeFileThreshold; }

    // ---- entry points ----
    // One local file or, for a folder, a folder run, into `bucket` under `prefix` (used as given).
    std::shared_ptr<Transfer> upload(const QString& path, const nuvelo::B2Bucket& bucket, const QString& prefix,
                                     std::shared_ptr<B2Session> session);
    std::shared_ptr<Transfer> uploadFolder(const QString& folder, const nuvelo::B2Bucket& bucket,
                                           const QString& prefix, std::shared_ptr<B2Session> session);
    // Continues an unfinished large upload from its stored record and the source file's path.
    std::shared_ptr<Transfer> resume(const ResumableUpload& row, const QString& sourcePath,
                                     const nuvelo::B2Bucket& bucket, std::shared_ptr<B2Session> session);
    // One B2 file into `folder`: by its fileID when given (checksum checked), else by name.
    std::shared_ptr<Transfer> download(const nuvelo::B2Bucket& bucket, const QString& fileName,
                                       const std::optional<QString>& fileID, qint64 byteCount,
                                       const QString& folder, std::shared_ptr<B2Session> session);
    // One B2 file of downloadAll().
    struct DownloadRequest {
        QString fileName;
        std::optional<QString> fileID;
        qint64 byteCount = 0;
    };
    // Many single files into `folder`, each as download() queues it, in the order given: the list grows by one
    // insertion, the log by one insertion of the same lines, and the panes hear of it once.
    std::vector<std::shared_ptr<Transfer>> downloadAll(const nuvelo::B2Bucket& bucket,
                                                       const std::vector<DownloadRequest>& files,
                                                       const QString& folder, std::shared_ptr<B2Session> session);
    // Every file under `prefix` (ending in "/") into a folder of the prefix's last name inside `folder`.
    std::shared_ptr<Transfer> downloadFolder(const nuvelo::B2Bucket& bucket, const QString& prefix,
                                             const QString& folder, std::shared_ptr<B2Session> session);
    // Runs an ended single-file upload again under the same record, with the bucket and session it was queued
    // with (not whichever key the window shows now); nothing for downloads and folder runs.
    void retry(Transfer* transfer);
    void enqueue(std::shared_ptr<Transfer> transfer, Operation operation);

    void cancel(Transfer* transfer);
    void clearFinished();
    void skipChecksumNow(Transfer* transfer);

    QList<Transfer*> activeTransfers() const;
    // The process is ending: every run is stopped (a download removes its staging folder, a large upload keeps
    // the parts it sent and its resume record, when it has one) and nothing waiting starts any more.
    void stopAtQuit();
    // What the quit question says that stop does to `uploads` and `downloads` still waiting or running.
    static QStringList quitParagraphs(int uploads, int downloads);
    // After stopAtQuit: whether every run has returned and what it reported has been applied.
    bool isStopped() const;
    QSet<QString> inProgressFileIDs() const;
    void recordResumableFileID(Transfer& transfer, const QString& fileID, const nuvelo::B2Bucket& bucket);
    static QString resumableFailureText(const QString& fileID, const QString& errorText);

    // ---- operations ----
    Operation queuedUploadOperation(std::shared_ptr<Transfer> transfer, std::shared_ptr<B2Session> session,
                                    const nuvelo::B2Bucket& bucket, const QString& source);
    Operation queuedDownloadOperation(std::shared_ptr<Transfer> transfer, std::shared_ptr<B2Session> session,
                                      const nuvelo::B2Bucket& bucket, const QString& folder,
                                      const std::optional<QString>& fileID);
    Operation folderUploadOperation(std::shared_ptr<Transfer> run, std::shared_ptr<B2Session> session,
                                    const nuvelo::B2Bucket& bucket, const QString& folder, const QString& prefix);
    Operation folderDownloadOperation(std::shared_ptr<Transfer> run, std::shared_ptr<B2Session> session,
                                      const nuvelo::B2Bucket& bucket, const QString& prefix,
                                      const QString& destination);

    void runUpload(std::shared_ptr<Transfer> transfer, std::shared_ptr<B2Session> session,
                   const nuvelo::B2Bucket& bucket, const QString& source, std::stop_token stop, Done done);
    void runDownload(std::shared_ptr<Transfer> transfer, std::shared_ptr<B2Session> session,
                     const nuvelo::B2Bucket& bucket, const QString& folder, const std::optional<QString>& fileID,
                     std::stop_token stop, Done done);
    void runFolderUpload(std::shared_ptr<Transfer> run, std::shared_ptr<B2Session> session,
                         const nuvelo::B2Bucket& bucket, const QString& folder, const QString& remotePrefix,
                         std::stop_token stop, Done done);
    void runFolderDownload(std::shared_ptr<Transfer> run, std::shared_ptr<B2Session> session,
                           const nuvelo::B2Bucket& bucket, const QString& prefix, const QString& destination,
                           std::stop_token stop, Done done);

    // A folder run's file has ended: no longer the run's file in progress, and counted by its state.
    void recordFileOutcome(Transfer& file, Transfer& run);
    // `stopAsked`: a Stop reached the run's work; `unreadable`: entries of an upload's folder that could not be
    // read, counted among its files.
    void finishFolderRun(Transfer& run, bool stopAsked, const QString& verb, const QString& place,
                         int unreadable = 0);

    // ---- pieces with no state ----
    static FolderScan scanFolder(const QString& folder);
    // Why a path cannot be uploaded as a file: none for a regular file, or for one that is not there (the run
    // says so when it opens it).
    static std::optional<QString> notUploadableText(const QString& path);
    // The relative path when it is safe to join below a folder: not empty, not absolute, no empty, "." or ".."
    // piece, no NUL.
    static std::optional<QString> sanitizedRelativePath(const QString& path);
    // The folder a folder run writes into: the prefix's last name, or "Download".
    static QString folderRunRootName(const QString& prefix);
    // The content type sent for a file: its last extension's MIME type, else "b2/x-auto".
    static QString contentType(const QString& path);
    // A free name for `name` in `folder` ("report 2.pdf" ... "report 999.pdf"); none when all are taken.
    // Names running downloads are writing count as taken.
    std::optional<QString> keepBothURL(const QString& folder, const QString& name) const;
    DestinationChoice destinationChoice(const QString& folder, const QString& name) const;
    // Makes `relative` below `base` one folder at a time, refusing links and anything that is not a folder; when
    // it cannot, `obstacle` (when given) says what was in the way.
    static std::optional<QString> makeFolders(const QString& base, const QString& relative,
                                              QString* obstacle = nullptr);
    static QString errorText(const std::exception_ptr& error);

Q_SIGNALS:
    // An upload ended: stored, or not (failed, cancelled, or a folder run with failures).
    void uploadEnded(bool stored, const QString& bucketID);
    // Which transfers wait or run, or which unfinished large files they write, changed: once per turn of the
    // event loop however many did. What the window's panes follow, never a record's every change.
    void activeTransfersChanged();
    // A listed record changed (any of its fields, or its folder run's file): for the panel's rows.
    void recordChanged(Transfer* transfer);
    // Rows `first` to `last` are about to be appended.
    void aboutToAppend(int first, int last);
    void appended();
    void aboutToReset();
    void reset();

private:
    // A single download by file ID, which a download worker may take on its own (see ReadyDownloads).
    struct QueuedDownload {
        QString folder;
        QString fileID;
        std::shared_ptr<B2Session> session;
    };
    struct Pending {
        std::shared_ptr<Transfer> transfer;
        Operation operation;
        std::shared_ptr<const QueuedDownload> download; // none for every other operation
    };
    Pending pendingDownload(const std::shared_ptr<Transfer>& transfer, const std::shared_ptr<B2Session>& session,
                            const nuvelo::B2Bucket& bucket, const QString& folder,
                            const std::optional<QString>& fileID);
    struct Task {
        quint64 run = 0;
        std::stop_source stop;
    };
public:
    // What workers hand to the GUI thread, in order: one queued event wakes the GUI thread for everything posted
    // until it runs, not one event per report, per record or per transfer that ends.
    class Mailbox {
    public:
        explicit Mailbox(TransferQueue* queue) : m_queue(queue) {}
        // Callable from any thread; `item` runs on the queue's thread, after every item posted before it.
        void post(std::function<void()> item) { put(std::move(item), Wake::now); }
        // The same without waking the queue's thread: `item` runs with the next item posted, before it, or when the
        // queue's timer takes what waits. Only for an item that is always followed by another or by a timer.
        void postQuietly(std::function<void()> item) { put(std::move(item), Wake::never); }
        // Wakes the queue's thread only if it has not been woken for `kWakeInterval`; else as postQuietly.
        void postSoon(std::function<void()> item) { put(std::move(item), Wake::atMostEveryInterval); }
        static constexpr std::chrono::milliseconds kWakeInterval{10};
        // Runs what was there when called (more arrive meanwhile through another event). GUI thread.
        void drain();
        // Drops what is left; what is posted afterwards is dropped too. Called as the queue goes.
        void close();

    private:
        enum class Wake { now, atMostEveryInterval, never };
        void put(std::function<void()> item, Wake wake);

        std::mutex m_mutex;
        std::deque<std::function<void()>> m_items;
        std::deque<std::function<void()>> m_taken; // GUI thread only: taken from m_items, not run yet
        TransferQueue* m_queue; // none once the queue is going
        bool m_posted = false;
        std::chrono::steady_clock::time_point m_woken;
    };

private:
    // Blocking work on the pool; `then` runs on the GUI thread with what the work threw, if anything.
    void background(std::function<void()> work, std::function<void(std::exception_ptr)> then);
    void pump();
    void start(Pending pending);
    // Adds a record that ended before it started (its source refused when queueing) to the list.
    void appendEnded(std::shared_ptr<Transfer> transfer);
    void append(std::shared_ptr<Transfer> transfer);
    void appendAll(const std::vector<std::shared_ptr<Transfer>>& added);
    void noteActivity();
    void announceActivity();
    void transferChanged(Transfer& transfer) override { Q_EMIT recordChanged(&transfer); }
    void transferActivityChanged(Transfer&) override { noteActivity(); }
    // Applies what the workers posted, then says once if which transfers are active changed.
    void drainMailbox();
    // The record's two throttles (callable from any thread), whose reports reach the record through the mailbox.
    static std::function<void(std::int64_t, std::int64_t)> progressReporter(TransferQueue* queue,
                                                                            const std::shared_ptr<Mailbox>& mailbox,
                                                                            Transfer* record, quint64 generation);
    void logQueued(const Transfer& transfer, const QString& label);
    static QString queuedText(const Transfer& transfer, const QString& label);
    static QString queuedDetail(const Transfer& transfer);
    void log(int level, const QString& message, const std::optional<QString>& detail = std::nullopt);

    // What one file's upload needs on a worker, read from the GUI thread's objects beforehand.
    struct UploadInputs {
        TransferQueue* queue = nullptr; // for what the work posts; touched only on the GUI thread
        QPointer<TransferQueue> self;   // made on the GUI thread
        std::shared_ptr<Mailbox> mailbox;
        Transfer* record = nullptr;
        quint64 generation = 0;
        QString source;
        QString type;
        qint64 threshold = 0;
        qint64 queuedSize = 0;
        std::shared_ptr<nuvelo::B2Client> client;
        std::shared_ptr<const nuvelo::B2Bucket> bucket;
        std::string fileName;
        bool turnedOff = false;
        std::optional<QString> resumeFileID;
        std::shared_ptr<AbandonFlag> skip;
        std::shared_ptr<AbandonFlag> folderSkip;
    };
    // Sends one file (any thread; throws what failed); its reports reach the record through the mailbox.
    static void uploadWork(const UploadInputs& in, std::stop_token stop);
    // One file's upload has returned: its state, its log line, the window told. GUI thread.
    void endFileUpload(Transfer& transfer, const nuvelo::B2Bucket& bucket, const std::exception_ptr& error);

    struct DownloadInputs {
        TransferQueue* queue = nullptr; // for what the work posts; touched only on the GUI thread
        std::shared_ptr<Mailbox> mailbox;
        Transfer* record = nullptr;
        quint64 generation = 0;
        std::shared_ptr<nuvelo::B2Client> client;
        std::string bucketName;
        std::string fileName;
        std::optional<QString> fileID;
        // Where it goes: `name` in the folder open as `folderFD` (the caller's, open for the fetch); placed as the
        // policy of the moment the fetch started says.
        int folderFD = -1;
        QString name;
        QString plainName;
        nuvelo::B2Placement placement = nuvelo::B2Placement::keepBoth;
    };
    // What a download's work leaves for the GUI thread: the checksum outcome, and the report of the whole file,
    // held back to arrive with the answer (a small file's end then wakes the GUI thread once, not twice).
    struct DownloadResult {
        std::optional<nuvelo::B2ChecksumOutcome> checksum;
        std::optional<std::pair<std::int64_t, std::int64_t>> last;
        // The name the file took in its folder; none when a skip found its name taken as it was placed.
        std::optional<QString> placedName;
    };
    static void downloadWork(const DownloadInputs& in, DownloadResult& result, std::stop_token stop);
    // A file placed in its folder ends downloaded whatever stop came meanwhile; every route ends here.
    void endFileDownload(Transfer& transfer, const QString& destination, bool byID, const DownloadResult& result,
                         std::exception_ptr error);

    // Names that running downloads write, shared with the workers of folder runs and downloads.
    struct TakenDestinations {
        std::mutex mutex;
        QSet<QString> paths;
        // Where `name` goes in `folder` under `policy`; a name it uses is taken until released. Any thread. With
        // `folderFD`, what is on disk is looked up in that open folder rather than by path.
        DestinationChoice claim(const QString& folder, const QString& name, ExistingFilePolicy::Value policy,
                                int folderFD = -1);
        void release(const QString& path);
    };

    // Fetches into the claimed destination when the choice goes ahead, placed as `policy` says, then frees the
    // name (any thread); what failed, if anything. `in` names the open folder.
    static std::exception_ptr fetchClaimed(DownloadInputs in, const DestinationChoice& choice,
                                           ExistingFilePolicy::Value policy, TakenDestinations& taken,
                                           DownloadResult& result, std::stop_token stop);
    // How a download ends once its destination was claimed: skipped, refused for want of a free name, or as its
    // fetch ended. GUI thread.
    void endClaimedDownload(Transfer& transfer, const DestinationChoice& choice, bool byID, const DownloadResult& result,
                            std::exception_ptr error);

    // Queued single downloads handed to download workers ahead of time, in arrival order: a worker that ends one
    // takes the next at once instead of waiting for the GUI thread to start it, which tops the list up as their
    // ends arrive. Each keeps its task (Cancel stops it) and shows as waiting until its worker says it has started.
    struct ReadyDownload {
        std::shared_ptr<Transfer> transfer;
        DownloadInputs in; // the destination is claimed by the worker
        QString folder;
        QString name;
        std::stop_token stop;
        quint64 run = 0;
    };
    struct ReadyDownloads {
        std::mutex mutex;
        std::deque<ReadyDownload> items;
    };
    // Enough for the workers to go on between two takings of their reports (ten a second) with small files.
    static constexpr std::size_t kReadyAhead = 256;
    void topUpReadyDownloads();
    void startDownloadWorker();
    using SharedPolicy = std::shared_ptr<const std::atomic<ExistingFilePolicy::Value>>;
    static void runReadyDownloads(const std::shared_ptr<ReadyDownloads>& ready,
                                  const std::shared_ptr<TakenDestinations>& taken, const SharedPolicy& policy);
    void endReadyDownload(const std::shared_ptr<Transfer>& transfer, quint64 run, bool started, bool badName,
                          const DestinationChoice& choice, const DownloadResult& result, std::exception_ptr error);

    void endUpload(Transfer& transfer, bool stored);
    void failUpload(Transfer& transfer, const std::exception_ptr& error);
    void failDownload(Transfer& transfer, const std::exception_ptr& error);
    // What is at `destination` stays there and the download ends skipped.
    void skipDownload(Transfer& transfer, const QString& destination);
    void finishDownload(Transfer& transfer, const QString& destination,
                        const std::optional<nuvelo::B2ChecksumOutcome>& checksum);
    // The bucket as records hold it: the one copy made for the last bucket queued to, while it is the same.
    std::shared_ptr<const nuvelo::B2Bucket> sharedBucket(const nuvelo::B2Bucket& bucket);

    Settings& m_settings;
    ActivityLog& m_log;
    const int m_maxConcurrent;
    const qint64 m_largeFileThreshold;
    TransferClock m_clock;
    ResumeStore* m_resumeStore = nullptr;
    QList<std::shared_ptr<Transfer>> m_transfers;
    std::deque<Pending> m_pending;
    QHash<QUuid, Task> m_tasks;
    int m_running = 0;
    bool m_quitting = false; // set once by stopAtQuit
    quint64 m_nextRun = 0;
    bool m_pumping = false;
    bool m_pumpAgain = false;
    bool m_activityQueued = false;
    QTimer m_announce; // zero-interval: announceActivity on the next turn of the event loop
    // While folder runs or download workers work, what they post quietly is taken ten times a second: a folder of
    // small files would otherwise wake the GUI thread for every file.
    QTimer m_quietReports;
    int m_quietWorkers = 0;
    void quietWorkerStarted();
    void quietWorkerEnded();
    // A folder run's worker has answered: false when the record has moved on to another run since.
    bool folderRunAnswered(Transfer& run, quint64 generation);
    bool m_draining = false;
    const std::shared_ptr<TakenDestinations> m_taken = std::make_shared<TakenDestinations>();
    const std::shared_ptr<ReadyDownloads> m_ready = std::make_shared<ReadyDownloads>();
    std::shared_ptr<const nuvelo::B2Bucket> m_lastBucket;
    // The existing-file policy as the settings hold it, kept up to date as they change: each download reads it
    // when its fetch starts, on whichever thread that is.
    const std::shared_ptr<std::atomic<ExistingFilePolicy::Value>> m_policy;

    struct Workers {
        std::mutex mutex;
        std::condition_variable idle;
        int count = 0;
    };
    std::shared_ptr<Workers> m_workers = std::make_shared<Workers>();
    const std::shared_ptr<Mailbox> m_mailbox = std::make_shared<Mailbox>(this);
};
