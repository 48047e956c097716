#include "Ferrowind/TransferQueue.h"

#include "Ferrowind/ActivityLog.h"
#include "Ferrowind/B2Session.h"
#include "Ferrowind/BackgroundTask.h"
#include "Ferrowind/ExistingFilePolicy.h"
#include "Ferrowind/FormattedBytes.h"
#include "Ferrowind/ProgressThrottle.h"
#include "Ferrowind/ResumeStore.h"
#include "Ferrowind/Settings.h"

#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2Error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QPointer>
#include <QTemporaryFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

using nuvelo::B2LogLevel;

namespace {

const QString kCategory = QStringLiteral("transfer");

QByteArray nativePath(const QString& path)
{
    return QFile::encodeName(path);
}

bool pathExists(const QString& path)
{
    struct stat info {};
    return ::lstat(nativePath(path).constData(), &info) == 0;
}

[[noreturn]] void throwFileError(const QString& what, const QString& path, int error)
{
    throw std::runtime_error((what + QStringLiteral(" “") + QFileInfo(path).fileName() + QStringLiteral("”: ") +
                              QString::fromLocal8Bit(std::strerror(error)))
                                 .toStdString());
}

// What a file that is not a regular file is, in words; none for a regular file or a folder.
std::optional<QString> specialKind(mode_t mode)
{
    if (S_ISFIFO(mode))
        return QStringLiteral("a named pipe");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    if (S_ISREG(mode) || S_ISDIR(mode))
        return std::nullopt;
    return QStringLiteral("not a regular file");
}

QString notRegularText(const QString& path, const QString& kind)
{
    return QStringLiteral("“") + QFileInfo(path).fileName() + QStringLiteral("” is ") + kind +
           QStringLiteral(", not a regular file: there is nothing to upload");
}

// The whole of a small file, read from the descriptor that decided its route.
std::string readWhole(int fd, qint64 size, const QString& path)
{
    std::string body;
    body.resize(static_cast<size_t>(size));
    size_t done = 0;
    while (done < body.size()) {
        const ssize_t got = ::read(fd, body.data() + done, body.size() - done);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throwFileError(QStringLiteral("Could not read"), path, errno);
        }
        if (got == 0)
            break; // shrank since it was measured: send what is there
        done += static_cast<size_t>(got);
    }
    body.resize(done);
    return body;
}

nuvelo::B2Instant instantOf(const struct timespec& time)
{
    using namespace std::chrono;
    return nuvelo::B2Instant(duration_cast<nuvelo::B2Instant::duration>(seconds(time.tv_sec) + nanoseconds(time.tv_nsec)));
}

QString kindWord(const Transfer& transfer)
{
    return transfer.kind() == Transfer::Kind::upload ? QStringLiteral("upload") : QStringLiteral("download");
}

const QString kSkippedDetailFolder = QStringLiteral(
    "Checksums were skipped for this folder. Parts are still checked in transit; the stored file cannot be verified "
    "later.");

// Queues `apply` to the record on the GUI thread; a record that a retry has moved on ignores it. The record
// outlives the item: the run's answer, posted after everything its work posted, holds it.
template <class Apply>
void postTo(const std::shared_ptr<TransferQueue::Mailbox>& mailbox, Transfer* transfer, quint64 generation,
            Apply apply)
{
    mailbox->post([transfer, generation, apply = std::move(apply)]() mutable {
        if (transfer->generation() == generation)
            apply(*transfer);
    });
}

} // namespace

TransferQueue::TransferQueue(Settings& settings, ActivityLog& log, int maxConcurrent, qint64 largeFileThreshold,
                             QObject* parent)
    : QObject(parent), m_settings(settings), m_log(log), m_maxConcurrent(maxConcurrent),
      m_largeFileThreshold(largeFileThreshold), m_clock([] { return QDateTime::currentDateTimeUtc(); })
{
    // Downloaded files get the mode a new file of this process would get.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    m_fileMode = 0666 & ~mask;
    m_announce.setSingleShot(true);
    m_announce.setInterval(0);
    connect(&m_announce, &QTimer::timeout, this, &TransferQueue::announceActivity);
}

void TransferQueue::Mailbox::post(std::function<void()> item)
{
    std::lock_guard lock(m_mutex);
    if (!m_queue)
        return;
    m_items.push_back(std::move(item));
    if (m_posted)
        return;
    m_posted = true;
    // Under the lock: close() waits for it, so the queue is still there.
    QMetaObject::invokeMethod(m_queue, &TransferQueue::drainMailbox, Qt::QueuedConnection);
}

void TransferQueue::Mailbox::drain()
{
    {
        std::lock_guard lock(m_mutex);
        m_posted = false; // what arrives from here on comes with an event of its own
        if (m_taken.empty())
            m_taken.swap(m_items);
        else
            std::move(m_items.begin(), m_items.end(), std::back_inserter(m_taken));
        m_items.clear();
    }
    // One at a time from the front: an item that turns the event loop lets a later drain carry on in order, with
    // what this one took first.
    while (!m_taken.empty()) {
        std::function<void()> item = std::move(m_taken.front());
        m_taken.pop_front();
        item();
    }
}

void TransferQueue::Mailbox::close()
{
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_queue = nullptr;
        dropped.swap(m_items);
    }
    m_taken.clear();
}

TransferQueue::~TransferQueue()
{
    for (Task& task : m_tasks)
        task.stop.request_stop();
    // Running work writes into records and files this queue owns: let it notice the stop and return. Work that
    // does not (a source or disk that stopped answering) may not hold quitting up for good: its closures keep
    // what it writes alive, and nothing it posts reaches this queue once it is gone.
    {
        std::unique_lock lock(m_workers->mutex);
        m_workers->idle.wait_for(lock, std::chrono::seconds(5), [this] { return m_workers->count == 0; });
    }
    m_mailbox->close();
}

void TransferQueue::background(std::function<void()> work, std::function<void(std::exception_ptr)> then)
{
    {
        std::lock_guard lock(m_workers->mutex);
        ++m_workers->count;
    }
    auto workers = m_workers;
    blockingPool().start([mailbox = m_mailbox, workers, work = std::move(work), then = std::move(then)]() mutable {
        std::exception_ptr error;
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        mailbox->post([then = std::move(then), error] { then(error); });
        std::lock_guard lock(workers->mutex);
        --workers->count;
        workers->idle.notify_all();
    });
}

void TransferQueue::log(int level, const QString& message, const std::optional<QString>& detail)
{
    m_log.record(static_cast<B2LogLevel>(level), kCategory, message, detail);
}

QString TransferQueue::errorText(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const nuvelo::B2Error& e) {
        return QString::fromStdString(e.description());
    } catch (const std::filesystem::filesystem_error& e) {
        const QString path = QString::fromStdString(e.path1().string());
        return QStringLiteral("“") + QFileInfo(path).fileName() + QStringLiteral("”: ") +
               QString::fromStdString(e.code().message());
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("An unknown error occurred.");
    }
}

// ---- the queue ----

QString TransferQueue::queuedText(const Transfer& transfer, const QString& label)
{
    return QStringLiteral("Queued ") + label + QStringLiteral(" of ") + transfer.displayName();
}

QString TransferQueue::queuedDetail(const Transfer& transfer)
{
    return formattedBytes(transfer.byteCount()) + QStringLiteral(" - ") + transfer.remoteName();
}

void TransferQueue::logQueued(const Transfer& transfer, const QString& label)
{
    log(int(B2LogLevel::info), queuedText(transfer, label), queuedDetail(transfer));
}

void TransferQueue::enqueue(std::shared_ptr<Transfer> transfer, Operation operation)
{
    logQueued(*transfer, kindWord(*transfer));
    append(transfer);
    m_pending.push_back({std::move(transfer), std::move(operation)});
    pump();
}

void TransferQueue::append(std::shared_ptr<Transfer> transfer)
{
    appendAll({std::move(transfer)});
}

void TransferQueue::appendAll(const std::vector<std::shared_ptr<Transfer>>& added)
{
    if (added.empty())
        return;
    for (const auto& transfer : added)
        connect(transfer.get(), &Transfer::activityChanged, this, &TransferQueue::noteActivity);
    const int first = int(m_transfers.size());
    Q_EMIT aboutToAppend(first, first + int(added.size()) - 1);
    // Grown by doubling: thousands of single appends must not copy the list each time.
    const qsizetype needed = m_transfers.size() + qsizetype(added.size());
    if (needed > m_transfers.capacity())
        m_transfers.reserve(std::max(needed, 2 * m_transfers.capacity()));
    for (const auto& transfer : added)
        m_transfers.append(transfer);
    Q_EMIT appended();
    noteActivity();
}

void TransferQueue::noteActivity()
{
    if (m_activityQueued)
        return;
    m_activityQueued = true;
    if (m_draining)
        return; // announced as the workers' answers of this turn have all been applied
    // A timer rather than a posted call: the loop is on this thread, and a post would wake it through the kernel.
    m_announce.start();
}

void TransferQueue::announceActivity()
{
    m_announce.stop();
    if (!std::exchange(m_activityQueued, false))
        return;
    Q_EMIT activeTransfersChanged();
}

void TransferQueue::drainMailbox()
{
    m_draining = true;
    m_mailbox->drain();
    m_draining = false;
    announceActivity();
}

void TransferQueue::appendEnded(std::shared_ptr<Transfer> transfer)
{
    append(std::move(transfer));
}

void TransferQueue::pump()
{
    // An operation may end at once (a skipped download) and call back in here: finish this pass first.
    if (m_pumping) {
        m_pumpAgain = true;
        return;
    }
    m_pumping = true;
    do {
        m_pumpAgain = false;
        for (auto it = m_pending.begin(); it != m_pending.end() && m_running < m_maxConcurrent;) {
            if (it->transfer->state().value != Transfer::State::waiting) {
                it = m_pending.erase(it);
                continue;
            }
            if (m_tasks.contains(it->transfer->id())) {
                ++it; // its earlier run has not returned yet
                continue;
            }
            Pending next = std::move(*it);
            m_pending.erase(it);
            start(std::move(next));
            it = m_pending.begin(); // start() may have queued or dropped entries
        }
    } while (m_pumpAgain);
    m_pumping = false;
}

void TransferQueue::start(Pending pending)
{
    ++m_running;
    const quint64 run = ++m_nextRun;
    const QUuid id = pending.transfer->id();
    Task& task = m_tasks[id];
    task.run = run;
    task.stop = std::stop_source();
    const std::stop_token token = task.stop.get_token();
    QPointer<TransferQueue> self(this);
    auto ended = std::make_shared<bool>(false);
    Done done = [self, id, run, ended, keep = pending.transfer] {
        if (*ended || !self)
            return;
        *ended = true;
        // Only this run's slot and task: a newer run of the same record keeps its own.
        --self->m_running;
        const auto it = self->m_tasks.constFind(id);
        if (it != self->m_tasks.cend() && it->run == run)
            self->m_tasks.erase(it);
        self->pump();
    };
    pending.operation(token, std::move(done));
}

void TransferQueue::cancel(Transfer* transfer)
{
    if (!transfer)
        return;
    const bool active = transfer->isActive();
    if (active)
        log(int(B2LogLevel::notice), QStringLiteral("Cancelled ") + transfer->displayName());
    // The run keeps its task and slot until its operation returns; a retry waits for that.
    const auto it = m_tasks.find(transfer->id());
    if (it != m_tasks.end())
        it->stop.request_stop();
    if (transfer->isActive()) {
        transfer->setState(Transfer::State::cancelled);
        pump();
        if (transfer->kind() == Transfer::Kind::upload)
            Q_EMIT uploadEnded(false, transfer->bucket() ? QString::fromStdString(transfer->bucket()->bucketID) : QString());
    }
}

void TransferQueue::clearFinished()
{
    Q_EMIT aboutToReset();
    QList<std::shared_ptr<Transfer>> kept;
    for (const auto& transfer : std::as_const(m_transfers)) {
        if (transfer->isActive())
            kept.append(transfer);
        else
            disconnect(transfer.get(), &Transfer::activityChanged, this, &TransferQueue::noteActivity);
    }
    m_transfers = kept;
    Q_EMIT reset();
}

QList<Transfer*> TransferQueue::activeTransfers() const
{
    QList<Transfer*> active;
    for (const auto& transfer : m_transfers)
        if (transfer->isActive())
            active.append(transfer.get());
    return active;
}

QSet<QString> TransferQueue::inProgressFileIDs() const
{
    QSet<QString> ids;
    for (const auto& transfer : m_transfers) {
        if (!transfer->isActive())
            continue;
        if (transfer->resumableFileID())
            ids.insert(*transfer->resumableFileID());
        if (const Transfer* child = transfer->activeChild(); child && child->resumableFileID())
            ids.insert(*child->resumableFileID());
    }
    return ids;
}

void TransferQueue::skipChecksumNow(Transfer* transfer)
{
    if (!transfer || !transfer->workingRecord().isHashing())
        return;
    transfer->skipChecksum()->raise();
    transfer->setChecksumSkipped(true);
    Transfer* child = transfer->activeChild();
    if (child)
        child->skipChecksum()->raise();
    const bool folderRun = transfer->fileCount() || transfer->isScanning();
    log(int(B2LogLevel::warning),
        folderRun ? QStringLiteral("Skipped checksums for ") + transfer->displayName() +
                        QStringLiteral(" and everything left in it")
                  : QStringLiteral("Skipped the checksum for ") + transfer->workingRecord().displayName(),
        QStringLiteral("Uploading without a whole-file checksum. Parts are still checked in transit; the stored file "
                       "cannot be verified later."));
}

void TransferQueue::recordResumableFileID(Transfer& transfer, const QString& fileID, const nuvelo::B2Bucket& bucket)
{
    transfer.setResumableFileID(fileID);
    if (transfer.sourceBookmark() && m_resumeStore)
        m_resumeStore->record(fileID, QString::fromStdString(bucket.bucketID), transfer.remoteName(),
                              transfer.byteCount(), *transfer.sourceBookmark());
}

QString TransferQueue::resumableFailureText(const QString& fileID, const QString& errorText)
{
    return errorText + QStringLiteral(" - resumable, large file ") + fileID +
           QStringLiteral(" still holds the parts already sent");
}

// ---- entry points ----

namespace {
// The source's path while a regular file is there: what lets an interrupted upload resume later.
std::optional<QString> bookmarkOf(const QString& path)
{
    struct stat info {};
    if (::stat(nativePath(path).constData(), &info) != 0)
        return std::nullopt;
    return QFileInfo(path).absoluteFilePath();
}
} // namespace

std::shared_ptr<const nuvelo::B2Bucket> TransferQueue::sharedBucket(const nuvelo::B2Bucket& bucket)
{
    if (!m_lastBucket || !(*m_lastBucket == bucket))
        m_lastBucket = std::make_shared<const nuvelo::B2Bucket>(bucket);
    return m_lastBucket;
}

std::shared_ptr<Transfer> TransferQueue::upload(const QString& path, const nuvelo::B2Bucket& bucket,
                                                const QString& prefix, std::shared_ptr<B2Session> session)
{
    struct stat info {};
    const bool readable = ::stat(nativePath(path).constData(), &info) == 0;
    if (readable && S_ISDIR(info.st_mode))
        return uploadFolder(path, bucket, prefix, std::move(session));
    const qint64 size = readable ? qint64(info.st_size) : 0;
    auto transfer = Transfer::make(Transfer::Kind::upload, prefix + QFileInfo(path).fileName(), size);
    transfer->setBucket(sharedBucket(bucket));
    transfer->setSession(session);
    transfer->setLocalURL(path);
    // Opening a pipe would wait for a writer that may never come, holding a slot for good: refused here.
    if (const std::optional<QString> refusal = notUploadableText(path)) {
        transfer->setState(Transfer::State::failure(*refusal));
        log(int(B2LogLevel::error), QStringLiteral("Upload of ") + transfer->displayName() + QStringLiteral(" failed"),
            *refusal);
        appendEnded(transfer);
        return transfer;
    }
    if (readable && S_ISREG(info.st_mode))
        transfer->setSourceBookmark(bookmarkOf(path));
    enqueue(transfer, queuedUploadOperation(transfer, std::move(session), bucket, path));
    return transfer;
}

std::shared_ptr<Transfer> TransferQueue::uploadFolder(const QString& folder, const nuvelo::B2Bucket& bucket,
                                                      const QString& prefix, std::shared_ptr<B2Session> session)
{
    const QString name = QFileInfo(QDir::cleanPath(folder)).fileName();
    const QString remotePrefix = prefix + name + QLatin1Char('/');
    auto run = Transfer::make(Transfer::Kind::upload, remotePrefix, 0);
    run->setBucket(sharedBucket(bucket));
    run->setSession(session);
    run->setScanning(true);
    run->setLocalURL(folder);
    run->setSourceBookmark(bookmarkOf(folder));
    enqueue(run, folderUploadOperation(run, std::move(session), bucket, folder, remotePrefix));
    return run;
}

std::shared_ptr<Transfer> TransferQueue::resume(const ResumableUpload& row, const QString& sourcePath,
                                                const nuvelo::B2Bucket& bucket, std::shared_ptr<B2Session> session)
{
    auto transfer = Transfer::make(Transfer::Kind::upload, row.remoteName, row.byteCount);
    transfer->setBucket(sharedBucket(bucket));
    transfer->setSession(session);
    transfer->setLocalURL(sourcePath);
    transfer->setResumableFileID(row.fileID);
    transfer->setSourceBookmark(row.sourceBookmark);
    enqueue(transfer, queuedUploadOperation(transfer, std::move(session), bucket, sourcePath));
    return transfer;
}

std::shared_ptr<Transfer> TransferQueue::download(const nuvelo::B2Bucket& bucket, const QString& fileName,
                                                  const std::optional<QString>& fileID, qint64 byteCount,
                                                  const QString& folder, std::shared_ptr<B2Session> session)
{
    auto transfer = Transfer::make(Transfer::Kind::download, fileName, byteCount);
    transfer->setBucket(sharedBucket(bucket));
    transfer->setSession(session);
    enqueue(transfer, queuedDownloadOperation(transfer, std::move(session), bucket, folder, fileID));
    return transfer;
}

std::vector<std::shared_ptr<Transfer>> TransferQueue::downloadAll(const nuvelo::B2Bucket& bucket,
                                                                  const std::vector<DownloadRequest>& files,
                                                                  const QString& folder,
                                                                  std::shared_ptr<B2Session> session)
{
    std::vector<std::shared_ptr<Transfer>> queued;
    queued.reserve(files.size());
    QList<ActivityLog::Line> lines;
    lines.reserve(qsizetype(files.size()));
    const std::shared_ptr<const nuvelo::B2Bucket> shared = sharedBucket(bucket);
    const QString label = QStringLiteral("download");
    for (const DownloadRequest& file : files) {
        auto transfer = Transfer::make(Transfer::Kind::download, file.fileName, file.byteCount);
        transfer->setBucket(shared);
        transfer->setSession(session);
        lines.append({queuedText(*transfer, label), queuedDetail(*transfer)});
        queued.push_back(std::move(transfer));
    }
    if (queued.empty())
        return queued;
    m_log.recordAll(B2LogLevel::info, kCategory, lines);
    appendAll(queued);
    for (std::size_t i = 0; i < queued.size(); ++i)
        m_pending.push_back({queued[i], queuedDownloadOperation(queued[i], session, bucket, folder, files[i].fileID)});
    pump();
    return queued;
}

std::shared_ptr<Transfer> TransferQueue::downloadFolder(const nuvelo::B2Bucket& bucket, const QString& prefix,
                                                        const QString& folder, std::shared_ptr<B2Session> session)
{
    auto run = Transfer::make(Transfer::Kind::download, prefix, 0);
    run->setBucket(sharedBucket(bucket));
    run->setSession(session);
    run->setScanning(true);
    enqueue(run, folderDownloadOperation(run, std::move(session), bucket, prefix, folder));
    return run;
}

void TransferQueue::retry(Transfer* transfer)
{
    // A folder run's source is a folder: sent again as one file it would be wrong, so it is not retried.
    if (!transfer || transfer->kind() != Transfer::Kind::upload || !transfer->localURL() || transfer->isActive() ||
        transfer->fileCount() || transfer->isScanning() || !transfer->session() || !transfer->bucket())
        return;
    std::shared_ptr<Transfer> shared;
    for (const auto& candidate : std::as_const(m_transfers))
        if (candidate.get() == transfer)
            shared = candidate;
    if (!shared)
        return;
    // The earlier run, if it has not returned yet, may no longer write the record.
    shared->nextGeneration();
    shared->setState(Transfer::State::waiting);
    logQueued(*shared, kindWord(*shared));
    m_pending.push_back(
        {shared, queuedUploadOperation(shared, shared->session(), *shared->bucket(), *shared->localURL())});
    pump();
}

// ---- operations ----

namespace {
// What an operation keeps of its bucket: nothing when the record holds the same one (it reads the record's when it
// runs), else its own copy. Thousands of records are queued at once, and a bucket is many strings.
std::shared_ptr<const nuvelo::B2Bucket> bucketUnlessTheRecords(const Transfer& transfer,
                                                               const nuvelo::B2Bucket& bucket)
{
    if (transfer.bucket() && *transfer.bucket() == bucket)
        return nullptr;
    return std::make_shared<const nuvelo::B2Bucket>(bucket);
}
} // namespace

TransferQueue::Operation TransferQueue::queuedUploadOperation(std::shared_ptr<Transfer> transfer,
                                                              std::shared_ptr<B2Session> session,
                                                              const nuvelo::B2Bucket& bucket, const QString& source)
{
    QPointer<TransferQueue> self(this);
    return [self, transfer, session, own = bucketUnlessTheRecords(*transfer, bucket), source](std::stop_token stop,
                                                                                                Done done) {
        if (!self)
            return done();
        self->runUpload(transfer, session, own ? *own : *transfer->bucket(), source, stop, std::move(done));
    };
}

TransferQueue::Operation TransferQueue::queuedDownloadOperation(std::shared_ptr<Transfer> transfer,
                                                                std::shared_ptr<B2Session> session,
                                                                const nuvelo::B2Bucket& bucket,
                                                                const QString& folder,
                                                                const std::optional<QString>& fileID)
{
    QPointer<TransferQueue> self(this);
    return [self, transfer, session, own = bucketUnlessTheRecords(*transfer, bucket), folder,
            fileID](std::stop_token stop, Done done) {
        if (!self)
            return done();
        self->runDownload(transfer, session, own ? *own : *transfer->bucket(), folder, fileID, stop, std::move(done));
    };
}

TransferQueue::Operation TransferQueue::folderUploadOperation(std::shared_ptr<Transfer> run,
                                                              std::shared_ptr<B2Session> session,
                                                              const nuvelo::B2Bucket& bucket, const QString& folder,
                                                              const QString& prefix)
{
    QPointer<TransferQueue> self(this);
    return [self, run, session, bucket, folder, prefix](std::stop_token stop, Done done) {
        if (!self)
            return done();
        self->runFolderUpload(run, session, bucket, folder, prefix, stop, std::move(done));
    };
}

TransferQueue::Operation TransferQueue::folderDownloadOperation(std::shared_ptr<Transfer> run,
                                                                std::shared_ptr<B2Session> session,
                                                                const nuvelo::B2Bucket& bucket,
                                                                const QString& prefix, const QString& destination)
{
    QPointer<TransferQueue> self(this);
    return [self, run, session, bucket, prefix, destination](std::stop_token stop, Done done) {
        if (!self)
            return done();
        self->runFolderDownload(run, session, bucket, prefix, destination, stop, std::move(done));
    };
}

std::function<void(std::int64_t, std::int64_t)> TransferQueue::progressReporter(TransferQueue* queue,
                                                                               Transfer* record, quint64 generation)
{
    // Items run only while the queue is there: it closes its mailbox when it goes.
    return makeProgressReporter(
        [queue, mailbox = queue->m_mailbox, record, generation](std::int64_t done, std::int64_t) {
            postTo(mailbox, record, generation, [queue, done](Transfer& t) { t.recordProgress(done, queue->now()); });
        },
        [queue, mailbox = queue->m_mailbox, record, generation](std::int64_t done, std::int64_t total) {
            postTo(mailbox, record, generation, [queue, done, total](Transfer& t) {
                queue->log(int(B2LogLevel::info), t.progressLogMessage(done, total));
            });
        });
}

// ---- single-file upload ----

QString TransferQueue::contentType(const QString& path)
{
    const QString name = QFileInfo(path).fileName();
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || dot == name.size() - 1)
        return QStringLiteral("b2/x-auto");
    static const QMimeDatabase database;
    // Only the last extension counts: "a.tar.gz" is looked up as ".gz".
    const QMimeType type =
        database.mimeTypeForFile(QStringLiteral("x.") + name.mid(dot + 1), QMimeDatabase::MatchExtension);
    if (!type.isValid() || type.isDefault())
        return QStringLiteral("b2/x-auto");
    return type.name();
}

void TransferQueue::endUpload(Transfer& transfer, bool stored)
{
    if (!transfer.parentRun())
        Q_EMIT uploadEnded(stored, transfer.bucket() ? QString::fromStdString(transfer.bucket()->bucketID) : QString());
}

void TransferQueue::failUpload(Transfer& transfer, const std::exception_ptr& error)
{
    transfer.setHashing(false);
    transfer.clearPartsInTrouble();
    if (nuvelo::isCancellation(error)) {
        transfer.setState(Transfer::State::cancelled);
        return;
    }
    const QString message = errorText(error);
    transfer.setState(Transfer::State::failure(message));
    log(int(B2LogLevel::error), QStringLiteral("Upload of ") + transfer.displayName() + QStringLiteral(" failed"),
        transfer.resumableFileID() ? resumableFailureText(*transfer.resumableFileID(), message) : message);
}

void TransferQueue::runUpload(std::shared_ptr<Transfer> transfer, std::shared_ptr<B2Session> session,
                              const nuvelo::B2Bucket& bucket, const QString& source, std::stop_token stop, Done done)
{
    const quint64 generation = transfer->generation();
    transfer->setState(Transfer::State::running);

    const bool turnedOff = m_settings.value(QStringLiteral("recordWholeFileChecksum")).toBool();
    const std::optional<QString> resumeFileID = transfer->resumableFileID();
    const std::shared_ptr<AbandonFlag> skip = transfer->skipChecksum();
    const std::shared_ptr<AbandonFlag> folderSkip = transfer->folderSkipChecksum();
    const QString type = contentType(source);
    const qint64 threshold = m_largeFileThreshold;
    const std::shared_ptr<nuvelo::B2Client> client = session->client();
    const std::string bucketID = bucket.bucketID;
    const std::string fileName = transfer->remoteName().toStdString();
    QPointer<TransferQueue> self(this);
    TransferQueue* const queue = this;
    const std::shared_ptr<Mailbox> mailbox = m_mailbox;
    const qint64 queuedSize = transfer->byteCount();
    Transfer* record = transfer.get();

    auto work = [=] {
        if (stop.stop_requested())
            throw nuvelo::B2CancellationError();
        // Never blocks: a pipe put in the file's place since it was queued is refused below, not waited on.
        const int fd = ::open(nativePath(source).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            throwFileError(QStringLiteral("Could not open"), source, errno);
        struct stat info {};
        if (::fstat(fd, &info) != 0) {
            const int error = errno;
            ::close(fd);
            throwFileError(QStringLiteral("Could not read"), source, error);
        }
        if (!S_ISREG(info.st_mode)) {
            ::close(fd);
            if (S_ISDIR(info.st_mode))
                throwFileError(QStringLiteral("Could not read"), source, EISDIR);
            throw std::runtime_error(
                notRegularText(source, specialKind(info.st_mode).value_or(QString())).toStdString());
        }
        const qint64 size = info.st_size;
        const auto modified = instantOf(info.st_mtim);
        if (size != queuedSize)
            postTo(mailbox, record, generation, [size](Transfer& t) { t.setByteCount(size); });

        // The route follows the file as opened: one queued at 0 bytes or grown since goes by its real size.
        if (size < threshold) {
            std::string body;
            try {
                body = readWhole(fd, size, source);
            } catch (...) {
                ::close(fd);
                throw;
            }
            ::close(fd);
            client->uploadFile(body, bucketID, fileName, type.toStdString(), modified, {}, stop);
            return;
        }
        ::close(fd);

        const bool skipRequested = skip->isRaised() || (folderSkip && folderSkip->isRaised());
        const bool hashing = !resumeFileID && !turnedOff && !skipRequested;
        postTo(mailbox, record, generation, [self, skipRequested, hashing, resuming = bool(resumeFileID), turnedOff](Transfer& t) {
            if (!self)
                return;
            const QString name = t.displayName();
            if (skipRequested)
                self->log(int(B2LogLevel::warning), QStringLiteral("Uploading ") + name +
                                                        QStringLiteral(" without a whole-file checksum"),
                          kSkippedDetailFolder);
            t.setHashing(hashing);
            if (hashing) {
                t.setHashStartedAt(self->now());
                self->log(int(B2LogLevel::info),
                          QStringLiteral("Preparing ") + name + QStringLiteral(", reading it to record a checksum"),
                          formattedBytes(t.byteCount()) + QStringLiteral(" to read before the upload starts.") +
                              QStringLiteral(" Turn the whole-file checksum off in Settings to skip this."));
            }
            if (resuming)
                self->log(int(B2LogLevel::info), QStringLiteral("Skipping the checksum pass for ") + name,
                          QStringLiteral("Resuming, so the whole-file checksum recorded when the upload was first "
                                         "started still stands."));
            else if (turnedOff)
                self->log(int(B2LogLevel::warning),
                          QStringLiteral("Uploading ") + name + QStringLiteral(" without a whole-file checksum"),
                          QStringLiteral("Turned off in Settings. Parts are still checked in transit; the stored file "
                                         "cannot be verified later."));
        });

        auto hashThrottle = std::make_shared<ProgressThrottle>(0.005, 1'000'000, [=](std::int64_t done, std::int64_t) {
            postTo(mailbox, record, generation, [done](Transfer& t) { t.recordHashedBytes(done); });
        });
        auto reporter = progressReporter(queue, record, generation);

        nuvelo::B2LargeUploadOptions options;
        options.bucketID = bucketID;
        options.fileName = fileName;
        options.contentType = type.toStdString();
        options.lastModified = modified;
        options.maxConcurrentParts = 4;
        if (resumeFileID)
            options.resumeFileID = resumeFileID->toStdString();
        options.computeWholeFileSHA1 = !turnedOff;
        options.shouldSkipChecksum = [skip, folderSkip] {
            return skip->isRaised() || (folderSkip && folderSkip->isRaised());
        };
        options.onPartsProgress = [=](int completed, int count) {
            postTo(mailbox, record, generation, [completed, count](Transfer& t) { t.recordParts(completed, count); });
        };
        options.onLargeFileStarted = [=](const std::string& fileID) {
            postTo(mailbox, record, generation, [self, fileID = QString::fromStdString(fileID), bucket](Transfer& t) {
                if (self)
                    self->recordResumableFileID(t, fileID, bucket);
            });
        };
        // The checksum pass is over once bytes go out: said once, not with every report of the send.
        auto hashingEnded = std::make_shared<std::atomic<bool>>(false);
        options.onProgress = [=](std::int64_t done, std::int64_t total) {
            if (!hashingEnded->exchange(true))
                postTo(mailbox, record, generation, [](Transfer& t) { t.endHashing(); });
            reporter(done, total);
        };
        options.onRetryEvent = [=](const nuvelo::B2PartRetryEvent& event) {
            postTo(mailbox, record, generation, [event](Transfer& t) { t.recordPartRetry(event); });
        };
        options.onHashProgress = [hashThrottle](std::int64_t done, std::int64_t total) {
            hashThrottle->report(done, total);
        };
        client->uploadLargeFile(std::filesystem::path(nativePath(source).toStdString()), options, stop);
    };

    background(work, [this, transfer, bucket, generation, done = std::move(done)](std::exception_ptr error) {
        if (transfer->generation() != generation)
            return done(); // a retry took the record over: this run leaves it alone
        if (error) {
            failUpload(*transfer, error);
            endUpload(*transfer, false);
            return done();
        }
        if (transfer->resumableFileID() && m_resumeStore)
            m_resumeStore->forget(*transfer->resumableFileID());
        transfer->setHashing(false);
        transfer->clearPartsInTrouble();
        transfer->setState(Transfer::State::finished);
        log(int(B2LogLevel::notice), QStringLiteral("Uploaded ") + transfer->displayName(),
            QStringLiteral("to ") + QString::fromStdString(bucket.bucketName) + QLatin1Char('/') +
                transfer->remoteName());
        endUpload(*transfer, true);
        done();
    });
}

// ---- single-file download ----

bool TransferQueue::isTaken(const QString& path) const
{
    return m_takenDestinations.contains(path) || pathExists(path);
}

std::optional<QString> TransferQueue::keepBothURL(const QString& folder, const QString& name) const
{
    const QString candidate = folder + QLatin1Char('/') + name;
    if (!isTaken(candidate))
        return candidate;
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    const bool hasExtension = dot > 0 && dot < name.size() - 1;
    const QString base = hasExtension ? name.left(dot) : name;
    const QString ext = hasExtension ? name.mid(dot + 1) : QString();
    for (int n = 2; n <= 999; ++n) {
        const QString numbered = folder + QLatin1Char('/') + base + QLatin1Char(' ') + QString::number(n) +
                                 (ext.isEmpty() ? QString() : QLatin1Char('.') + ext);
        if (!isTaken(numbered))
            return numbered;
    }
    return std::nullopt;
}

TransferQueue::DestinationChoice TransferQueue::destinationChoice(const QString& folder, const QString& name) const
{
    const QString candidate = folder + QLatin1Char('/') + name;
    const bool onDisk = pathExists(candidate);
    if (!onDisk && !m_takenDestinations.contains(candidate))
        return {DestinationChoice::use, candidate};
    switch (ExistingFilePolicy::current(m_settings)) {
    case ExistingFilePolicy::replace:
        return {DestinationChoice::use, candidate};
    case ExistingFilePolicy::skip:
        // Only a file that is there is skipped: one a running download is still writing may never arrive, so
        // this one takes a numbered name as keep-both would.
        if (onDisk)
            return {DestinationChoice::skip, candidate};
        break;
    case ExistingFilePolicy::keepBoth:
        break;
    }
    const std::optional<QString> free = keepBothURL(folder, name);
    return {DestinationChoice::use, free.value_or(QString())};
}

void TransferQueue::failDownload(Transfer& transfer, const std::exception_ptr& error)
{
    if (nuvelo::isCancellation(error)) {
        transfer.setState(Transfer::State::cancelled);
        return;
    }
    const QString message = errorText(error);
    transfer.setState(Transfer::State::failure(message));
    log(int(B2LogLevel::error), QStringLiteral("Download of ") + transfer.displayName() + QStringLiteral(" failed"),
        message);
}

void TransferQueue::finishDownload(Transfer& transfer, const QString& destination,
                                   const std::optional<nuvelo::B2ChecksumOutcome>& checksum)
{
    transfer.setLocalURL(destination);
    transfer.setState(Transfer::State::finished);
    transfer.setChecksum(checksum);
    const QString name = transfer.displayName();
    if (!checksum) {
        log(int(B2LogLevel::notice), QStringLiteral("Downloaded ") + name, destination);
    } else if (const auto reason = checksum->skipReason()) {
        log(int(B2LogLevel::warning), QStringLiteral("Downloaded ") + name + QStringLiteral(" - NOT checksum verified"),
            Transfer::reasonText(*reason) + QStringLiteral(". ") + destination);
    } else {
        log(int(B2LogLevel::notice), QStringLiteral("Downloaded ") + name + QStringLiteral(" - checksum verified"),
            destination);
    }
}

void TransferQueue::runDownload(std::shared_ptr<Transfer> transfer, std::shared_ptr<B2Session> session,
                                const nuvelo::B2Bucket& bucket, const QString& folder,
                                const std::optional<QString>& fileID, std::stop_token stop, Done done)
{
    const quint64 generation = transfer->generation();
    transfer->setState(Transfer::State::running);
    const QString name = transfer->displayName();
    auto fail = [&](const QString& message) {
        failDownload(*transfer, std::make_exception_ptr(std::runtime_error(message.toStdString())));
        done();
    };
    // The local name is the B2 name's last piece; "." or ".." there would write outside the folder.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || name.contains(QChar(0)))
        return fail(QStringLiteral("Its name would write outside the destination folder"));

    const DestinationChoice choice = destinationChoice(folder, name);
    if (choice.value == DestinationChoice::skip) {
        transfer->setLocalURL(choice.url);
        transfer->setState(Transfer::State::skipped);
        log(int(B2LogLevel::notice), QStringLiteral("Skipped ") + name + QStringLiteral(", already in the destination folder"),
            choice.url);
        return done();
    }
    if (choice.url.isEmpty())
        return fail(QStringLiteral("Every name from “%1” to its 999th numbered copy is taken in the destination folder")
                        .arg(name));

    const QString destination = choice.url;
    m_takenDestinations.insert(destination);
    const std::shared_ptr<nuvelo::B2Client> client = session->client();
    const std::string bucketName = bucket.bucketName;
    const std::string fileName = transfer->remoteName().toStdString();
    const unsigned mode = m_fileMode;
    TransferQueue* const queue = this;
    Transfer* record = transfer.get();
    auto checksum = std::make_shared<std::optional<nuvelo::B2ChecksumOutcome>>();
    // Written by the worker before its answer is posted, read on the GUI thread after: the post orders them.
    auto last = std::make_shared<std::optional<std::pair<std::int64_t, std::int64_t>>>();

    auto work = [=] {
        if (fileID) {
            // The report of the whole file waits for the answer and arrives with it: a small file's end wakes the
            // GUI thread once, not twice.
            auto reporter = [inner = progressReporter(queue, record, generation), last](std::int64_t done,
                                                                                       std::int64_t total) {
                if (total >= 1 && done >= total)
                    *last = std::make_pair(done, total);
                else
                    inner(done, total);
            };
            const nuvelo::B2FileMetadata metadata = client->downloadFileByID(
                fileID->toStdString(), std::filesystem::path(nativePath(destination).toStdString()), true, reporter,
                stop);
            *checksum = metadata.checksum;
        } else {
            const nuvelo::B2DownloadedFile file = client->downloadFileByName(bucketName, fileName, std::nullopt, true, stop);
            if (stop.stop_requested())
                throw nuvelo::B2CancellationError();
            // A private file beside the destination, renamed over it: never written through a link there.
            QTemporaryFile temporary(QFileInfo(destination).absolutePath() + QStringLiteral("/.ferrowind-XXXXXX"));
            if (!temporary.open())
                throw std::runtime_error(temporary.errorString().toStdString());
            if (temporary.write(file.data.data(), qint64(file.data.size())) != qint64(file.data.size()) ||
                !temporary.flush())
                throw std::runtime_error(temporary.errorString().toStdString());
            ::fchmod(temporary.handle(), mode);
            if (const auto modified = file.sourceModified()) {
                using namespace std::chrono;
                const auto since = duration_cast<nanoseconds>(modified->time_since_epoch()).count();
                const struct timespec times[2] = {{0, UTIME_OMIT}, {time_t(since / 1'000'000'000), long(since % 1'000'000'000)}};
                ::futimens(temporary.handle(), times);
            }
            if (::rename(nativePath(temporary.fileName()).constData(), nativePath(destination).constData()) != 0)
                throwFileError(QStringLiteral("Could not write"), destination, errno);
            temporary.setAutoRemove(false);
        }
    };

    background(work, [this, transfer, destination, fileID, checksum, last, stop, generation,
                      done = std::move(done)](std::exception_ptr error) {
        m_takenDestinations.remove(destination);
        if (transfer->generation() != generation)
            return done();
        if (const auto& report = *last) {
            transfer->recordProgress(report->first, now());
            log(int(B2LogLevel::info), transfer->progressLogMessage(report->first, report->second));
        }
        if (!error && stop.stop_requested())
            error = std::make_exception_ptr(nuvelo::B2CancellationError());
        if (error) {
            failDownload(*transfer, error);
            return done();
        }
        finishDownload(*transfer, destination, fileID ? *checksum : std::nullopt);
        done();
    });
}

// ---- folder runs ----

std::optional<QString> TransferQueue::notUploadableText(const QString& path)
{
    struct stat info {};
    if (::stat(nativePath(path).constData(), &info) != 0)
        return std::nullopt;
    const std::optional<QString> kind = specialKind(info.st_mode);
    if (!kind)
        return std::nullopt;
    return notRegularText(path, *kind);
}

TransferQueue::FolderScan TransferQueue::scanFolder(const QString& folder)
{
    // One folder at a time, so that a folder that cannot be read is left out and named while the scan goes on
    // (the recursive iterator ends at its first error).
    namespace fs = std::filesystem;
    FolderScan scan;
    const fs::path base(nativePath(QDir::cleanPath(folder)).toStdString());
    auto text = [](const std::string& bytes) { return QFile::decodeName(QByteArray::fromStdString(bytes)); };
    std::error_code error;
    fs::directory_iterator top(base, error);
    if (error) {
        if (pathExists(folder))
            scan.unreadable.append(QFileInfo(QDir::cleanPath(folder)).fileName());
        return scan;
    }
    struct Level {
        fs::directory_iterator it;
        std::string relative; // "" or "sub/dir/"
    };
    std::vector<Level> stack;
    stack.push_back({std::move(top), std::string()});
    while (!stack.empty()) {
        Level& level = stack.back();
        if (level.it == fs::directory_iterator()) {
            stack.pop_back();
            continue;
        }
        const fs::directory_entry entry = *level.it;
        const std::string levelRelative = level.relative;
        level.it.increment(error);
        if (error) {
            // The iterator has ended: the rest of this folder could not be listed.
            scan.unreadable.append(levelRelative.empty() ? QFileInfo(QDir::cleanPath(folder)).fileName()
                                                         : text(levelRelative.substr(0, levelRelative.size() - 1)));
            error.clear();
        }
        const std::string relative = levelRelative + entry.path().filename().string();
        const fs::file_status status = entry.symlink_status(error);
        if (error) {
            scan.unreadable.append(text(relative));
            error.clear();
            continue;
        }
        if (fs::is_symlink(status))
            continue; // links are not followed
        if (fs::is_directory(status)) {
            fs::directory_iterator sub(entry.path(), error);
            if (error) {
                scan.unreadable.append(text(relative));
                error.clear();
                continue;
            }
            stack.push_back({std::move(sub), relative + "/"});
            continue;
        }
        if (!fs::is_regular_file(status)) {
            scan.special.append(text(relative));
            continue;
        }
        std::error_code sizeError;
        const auto size = entry.file_size(sizeError);
        FoundFile file;
        file.url = text(entry.path().string());
        file.relativePath = text(relative);
        file.size = sizeError ? 0 : qint64(size);
        scan.files.push_back(std::move(file));
    }
    return scan;
}

void TransferQueue::recordFileOutcome(Transfer& file, Transfer& run)
{
    run.setBytesFromFinishedFiles(run.bytesFromFinishedFiles() + file.byteCount());
    run.setBytesTransferred(run.bytesFromFinishedFiles());
    switch (file.state().value) {
    case Transfer::State::failed:
        run.setFilesFailed(run.filesFailed() + 1);
        break;
    case Transfer::State::finished:
    case Transfer::State::skipped:
        run.setFilesCompleted(run.filesCompleted() + 1);
        break;
    default:
        break;
    }
}

void TransferQueue::finishFolderRun(Transfer& run, bool stopped, const QString& verb, const QString& place,
                                    int unreadable)
{
    const int count = run.fileCount().value_or(0) + unreadable;
    if (stopped) {
        run.setState(Transfer::State::cancelled);
        log(int(B2LogLevel::notice), QStringLiteral("Stopped after %1 of %2 files").arg(run.filesCompleted()).arg(count),
            run.remoteName());
    } else if (run.filesFailed() < 1 && unreadable < 1) {
        run.setState(Transfer::State::finished);
        log(int(B2LogLevel::notice),
            QStringLiteral("%1 %2 files from %3").arg(verb).arg(run.filesCompleted()).arg(run.displayName()),
            QStringLiteral("to ") + place);
    } else {
        QStringList why;
        if (run.filesFailed() > 0)
            why << QStringLiteral("%1 of %2 files failed").arg(run.filesFailed()).arg(count);
        if (unreadable > 0)
            why << QStringLiteral("%1 could not be read").arg(unreadable);
        run.setState(Transfer::State::failure(why.join(QStringLiteral("; "))));
        QString message =
            QStringLiteral("%1 %2 of %3 files from %4").arg(verb).arg(run.filesCompleted()).arg(count).arg(run.displayName());
        if (unreadable > 0)
            message += QStringLiteral("; %1 could not be read").arg(unreadable);
        log(int(B2LogLevel::error), message,
            run.filesFailed() > 0 ? QStringLiteral("%1 failed - see the entries above for each").arg(run.filesFailed())
                                  : QStringLiteral("See the warnings above for each"));
    }
}

namespace {
// The state of one folder run between its files.
struct FolderRun {
    std::shared_ptr<Transfer> run;
    std::shared_ptr<B2Session> session;
    nuvelo::B2Bucket bucket;
    std::stop_token stop;
    TransferQueue::Done done;
    quint64 generation = 0;
    size_t next = 0;
    bool stepping = false;
    bool again = false;
};

// Runs `once` for the next file, and again while a file ends before `once` returns (one refused or skipped), up
// to a bound per turn of the event loop: a file that ends later, on its worker's answer, calls in here afresh. A
// long run never nests calls, and no event is queued between one file and the next. True when files that ended at
// once are left for the caller to queue.
bool stepFolderRun(FolderRun& state, const std::function<void()>& once)
{
    constexpr int kFilesPerTurn = 64;
    if (state.stepping) {
        state.again = true;
        return false;
    }
    state.stepping = true;
    int taken = 0;
    do {
        state.again = false;
        once();
    } while (state.again && ++taken < kFilesPerTurn);
    state.stepping = false;
    return state.again;
}

// The step of a folder run: `once` through stepFolderRun, the rest of a long streak queued to `context`.
std::shared_ptr<std::function<void()>> folderRunStep(QObject* context, std::shared_ptr<FolderRun> state,
                                                     std::shared_ptr<std::function<void()>> once)
{
    auto step = std::make_shared<std::function<void()>>();
    *step = [context, state, once, weakStep = std::weak_ptr<std::function<void()>>(step)] {
        if (!stepFolderRun(*state, *once))
            return;
        if (auto again = weakStep.lock())
            QMetaObject::invokeMethod(context, [again] { (*again)(); }, Qt::QueuedConnection);
    };
    return step;
}
} // namespace

void TransferQueue::runFolderUpload(std::shared_ptr<Transfer> run, std::shared_ptr<B2Session> session,
                                    const nuvelo::B2Bucket& bucket, const QString& folder, const QString& remotePrefix,
                                    std::stop_token stop, Done done)
{
    run->setState(Transfer::State::running);
    auto state = std::make_shared<FolderRun>(FolderRun{run, std::move(session), bucket, stop, std::move(done),
                                                       run->generation(), 0});
    auto scan = std::make_shared<FolderScan>();
    auto files = std::shared_ptr<std::vector<FoundFile>>(scan, &scan->files);
    const QString folderName = QFileInfo(QDir::cleanPath(folder)).fileName();
    const QString bucketID = QString::fromStdString(bucket.bucketID);

    auto finish = [this, state, bucketID, scan] {
        Transfer& run = *state->run;
        const int unreadable = int(scan->unreadable.size());
        finishFolderRun(run, state->stop.stop_requested(), QStringLiteral("Uploaded"),
                        QString::fromStdString(state->bucket.bucketName), unreadable);
        Q_EMIT uploadEnded(run.filesFailed() == 0 && unreadable == 0, bucketID);
        state->done();
    };
    auto once = std::make_shared<std::function<void()>>();
    auto step = folderRunStep(this, state, once);
    *once = [this, state, files, remotePrefix, finish, weakStep = std::weak_ptr<std::function<void()>>(step)] {
        Transfer& run = *state->run;
        if (state->next >= files->size() || state->stop.stop_requested())
            return finish();
        const FoundFile& found = (*files)[state->next++];
        auto file = Transfer::make(Transfer::Kind::upload, remotePrefix + found.relativePath, found.size);
        file->setParentRun(&run);
        file->setFolderSkipChecksum(run.skipChecksum());
        file->setLocalURL(found.url);
        file->setBucket(sharedBucket(state->bucket));
        run.setActiveChild(file);
        auto again = weakStep.lock();
        runUpload(file, state->session, state->bucket, found.url, state->stop, [this, state, file, again] {
            state->run->setActiveChild(nullptr);
            recordFileOutcome(*file, *state->run);
            (*again)();
        });
    };

    background([scan, folder] { *scan = scanFolder(folder); },
               [this, state, scan, files, folderName, bucketID, step](std::exception_ptr) {
                   Transfer& run = *state->run;
                   if (run.generation() != state->generation)
                       return state->done();
                   qint64 total = 0;
                   for (const FoundFile& file : *files)
                       total += file.size;
                   run.setScanning(false);
                   run.setFileCount(int(files->size()));
                   run.setByteCount(total);
                   log(int(B2LogLevel::info), QStringLiteral("Scanned %1: %2 files").arg(folderName).arg(files->size()),
                       formattedBytes(total));
                   for (const QString& path : std::as_const(scan->special))
                       log(int(B2LogLevel::warning), QStringLiteral("Skipped ") + path + QStringLiteral(", not a regular file"),
                           QStringLiteral("A named pipe, socket or device holds nothing to upload."));
                   for (const QString& path : std::as_const(scan->unreadable))
                       log(int(B2LogLevel::warning), QStringLiteral("Could not read ") + path,
                           QStringLiteral("Left out of the upload of ") + folderName + QLatin1Char('.'));
                   if (files->empty() && scan->unreadable.isEmpty()) {
                       run.setState(Transfer::State::failure(QStringLiteral("Nothing to upload, the folder is empty")));
                       log(int(B2LogLevel::warning),
                           QStringLiteral("Nothing uploaded from ") + folderName + QStringLiteral(", it holds no files"),
                           QStringLiteral("B2 stores name prefixes rather than folders, so an empty folder cannot "
                                          "exist there"));
                       Q_EMIT uploadEnded(false, bucketID);
                       return state->done();
                   }
                   // Each file's end holds the step until it takes the next one; the last end lets it go.
                   (*step)();
               });
}

QString TransferQueue::folderRunRootName(const QString& prefix)
{
    const QStringList pieces = prefix.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const QString name = pieces.isEmpty() ? QString() : pieces.last();
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || name.contains(QChar(0)))
        return QStringLiteral("Download");
    return name;
}

std::optional<QString> TransferQueue::sanitizedRelativePath(const QString& path)
{
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.contains(QChar(0)))
        return std::nullopt;
    for (const QString& piece : path.split(QLatin1Char('/'))) {
        if (piece.isEmpty() || piece == QLatin1String(".") || piece == QLatin1String(".."))
            return std::nullopt;
    }
    return path;
}

std::optional<QString> TransferQueue::makeFolders(const QString& base, const QString& relative)
{
    QString path = base;
    for (const QString& piece : relative.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (piece == QLatin1String(".") || piece == QLatin1String(".."))
            return std::nullopt;
        path += QLatin1Char('/') + piece;
        const QByteArray native = nativePath(path);
        struct stat info {};
        if (::lstat(native.constData(), &info) != 0) {
            if (errno != ENOENT || (::mkdir(native.constData(), 0777) != 0 && errno != EEXIST))
                return std::nullopt;
            if (::lstat(native.constData(), &info) != 0)
                return std::nullopt;
        }
        // A link here could lead anywhere: only a real folder is entered.
        if (!S_ISDIR(info.st_mode))
            return std::nullopt;
    }
    return path;
}

void TransferQueue::runFolderDownload(std::shared_ptr<Transfer> run, std::shared_ptr<B2Session> session,
                                      const nuvelo::B2Bucket& bucket, const QString& prefix,
                                      const QString& destination, std::stop_token stop, Done done)
{
    run->setState(Transfer::State::running);
    auto state = std::make_shared<FolderRun>(FolderRun{run, std::move(session), bucket, stop, std::move(done),
                                                       run->generation(), 0});
    auto files = std::make_shared<std::vector<nuvelo::B2FileVersion>>();
    const std::shared_ptr<nuvelo::B2Client> client = state->session->client();
    const std::string bucketID = bucket.bucketID;
    const std::string prefixText = prefix.toStdString();
    const QString rootName = folderRunRootName(prefix);
    const QString root = destination + QLatin1Char('/') + rootName;

    auto finish = [this, state, root] {
        state->run->setLocalURL(root);
        finishFolderRun(*state->run, state->stop.stop_requested(), QStringLiteral("Downloaded"), root);
        state->done();
    };
    auto once = std::make_shared<std::function<void()>>();
    auto step = folderRunStep(this, state, once);
    *once = [this, state, files, prefix, destination, rootName, finish,
             weakStep = std::weak_ptr<std::function<void()>>(step)] {
        Transfer& run = *state->run;
        auto again = weakStep.lock();
        auto next = [again] { (*again)(); };
        if (state->next >= files->size() || state->stop.stop_requested())
            return finish();
        const nuvelo::B2FileVersion& version = (*files)[state->next++];
        const QString fileName = QString::fromStdString(version.fileName);
        const std::optional<QString> relative = sanitizedRelativePath(fileName.mid(prefix.size()));
        if (!relative) {
            run.setFilesFailed(run.filesFailed() + 1);
            log(int(B2LogLevel::error), QStringLiteral("Refused to download ") + fileName,
                QStringLiteral("Its name would write outside the destination folder"));
            return next();
        }
        const int slash = relative->lastIndexOf(QLatin1Char('/'));
        const std::optional<QString> folder =
            makeFolders(destination, rootName + (slash < 0 ? QString() : QLatin1Char('/') + relative->left(slash)));
        if (!folder) {
            run.setFilesFailed(run.filesFailed() + 1);
            return next();
        }
        auto file = Transfer::make(Transfer::Kind::download, fileName, version.contentLength);
        file->setParentRun(&run);
        file->setBucket(sharedBucket(state->bucket));
        run.setActiveChild(file);
        const std::optional<QString> fileID =
            version.fileID ? std::optional<QString>(QString::fromStdString(*version.fileID)) : std::nullopt;
        runDownload(file, state->session, state->bucket, *folder, fileID, state->stop, [this, state, file, next] {
            state->run->setActiveChild(nullptr);
            recordFileOutcome(*file, *state->run);
            next();
        });
    };

    background(
        [=] {
            std::optional<std::string> start;
            for (;;) {
                nuvelo::B2FileListPage page = client->listFileNames(bucketID, start, 1000, prefixText, std::nullopt, stop);
                for (nuvelo::B2FileVersion& version : page.files)
                    if (!version.isFolder())
                        files->push_back(std::move(version));
                if (!page.nextFileName || stop.stop_requested())
                    break;
                start = page.nextFileName;
            }
        },
        [state, files, step](std::exception_ptr error) {
            Transfer& run = *state->run;
            if (run.generation() != state->generation)
                return state->done();
            run.setScanning(false);
            if (error) {
                // A stop while a page was on its way is the user's stop, not a failure.
                if (nuvelo::isCancellation(error))
                    run.setState(Transfer::State::cancelled);
                else
                    run.setState(Transfer::State::failure(errorText(error)));
                return state->done();
            }
            qint64 total = 0;
            for (const nuvelo::B2FileVersion& version : *files)
                total += version.contentLength;
            run.setFileCount(int(files->size()));
            run.setByteCount(total);
            if (files->empty()) {
                run.setState(Transfer::State::failure(QStringLiteral("Nothing to download, the folder is empty")));
                return state->done();
            }
            (*step)();
        });
}
