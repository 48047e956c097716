/*
 * Runs the queue of uploads and downloads behind the window's list. Entry points make Transfer
 * records, append them to the list, and add a Pending operation; pump starts operations until
 * m_maxConcurrent are running. Downloads by file ID that reach the front go into a ready list
 * instead, which pool workers empty. Work runs on background threads and never touches a record
 * directly: it posts closures to the Mailbox, and the GUI thread runs them in order, each dropped
 * if a retry has moved the record's generation on. Destination names are claimed in
 * TakenDestinations so that downloads running side by side never pick the same path. Each run has
 * a Task whose stop source cancel and stopAtQuit trigger.
 */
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
#include <QScopeGuard>
#include <QTemporaryFile>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using nuvelo::B2LogLevel;

namespace {

// The category under which log() records every entry this file makes.
const QString kCategory = QStringLiteral("transfer");
// Added after "Stopped <name>" when a cancellation arrives while the queue is quitting.
const QString kStoppedAtQuit = QStringLiteral(" as Ferrowind quit");
// Said of an unfinished large upload that nothing here can resume.
const QString kBilledUntilCancelled = QStringLiteral(", billed, until the upload is cancelled");

// Encoded as QFile encodes file names, so a name that is not valid UTF-8 comes back the same
// through QFile::decodeName.
QByteArray nativePath(const QString& path)
{
    return QFile::encodeName(path);
}

bool pathExists(const QString& path)
{
    struct stat info {};
    // lstat, not stat: a link counts as present even when it points nowhere, and nothing is
    // followed.
    return ::lstat(nativePath(path).constData(), &info) == 0;
}

[[noreturn]] void throwFileError(const QString& what, const QString& path, int error)
{
    // Only the last piece of the path is named. Example: "Could not open “a.txt”: " followed by
    // the system's text for the error number.
    throw std::runtime_error((what + QStringLiteral(" “") + QFileInfo(path).fileName() + QStringLiteral("”: ") +
                              QString::fromLocal8Bit(std::strerror(error)))
                                 .toStdString());
}

// What a file that is not a regular file is, in words; none for a regular file or a folder.
std::optional<QString> specialKind(mode_t mode)
{
    // The modes come from stat or lstat. Anything that is neither a regular file, a folder, a
    // pipe, a socket nor a device gets the generic text.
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
    // Sized to the measured length first, then cut to what was read. Example: measured 100 bytes,
    // but reads return 60 and then 0, so 60 bytes are sent. A file that grew is read only up to
    // its measured size.
    std::string body;
    body.resize(static_cast<size_t>(size));
    size_t done = 0;
    while (done < body.size()) {
        const ssize_t got = ::read(fd, body.data() + done, body.size() - done);
        if (got < 0) {
            // A read cut short by a signal is simply tried again; any other failure throws with
            // the file's name.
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
    // Seconds and nanoseconds are added and then cast to the instant's own duration, which cuts
    // off any precision finer than that type holds.
    return nuvelo::B2Instant(duration_cast<nuvelo::B2Instant::duration>(seconds(time.tv_sec) + nanoseconds(time.tv_nsec)));
}

QString kindWord(const Transfer& transfer)
{
    return transfer.kind() == Transfer::Kind::upload ? QStringLiteral("upload") : QStringLiteral("download");
}

// The detail logged when a large file of a folder starts without a checksum because a skip was
// asked for.
const QString kSkippedDetailFolder = QStringLiteral(
    "Checksums were skipped for this folder. Parts are still checked in transit; the stored file cannot be verified "
    "later.");

// Queues `apply` to the record on the GUI thread; a record that a retry has moved on ignores it. The record
// outlives the item: the run's answer, posted after everything its work posted, holds it.
template <class Apply>
void postTo(const std::shared_ptr<TransferQueue::Mailbox>& mailbox, Transfer* transfer, quint64 generation,
            Apply apply, bool quietly = false)
{
    // The generation is checked on the GUI thread when the item runs, not when it is posted.
    // Example: captured at 3, a retry in between makes it 4, and the item does nothing.
    auto item = [transfer, generation, apply = std::move(apply)]() mutable {
        if (transfer->generation() == generation)
            apply(*transfer);
    };
    if (quietly)
        mailbox->postQuietly(std::move(item));
    else
        mailbox->post(std::move(item));
}

// What a folder run's worker says of its files: taken by the queue's timer, or with the next report that wakes the
// GUI thread (a large file's progress, the run's answer).
constexpr bool kQuietly = true;

// The local name is the B2 name's last piece; "." or ".." there would write outside the folder.
bool writesOutsideItsFolder(const QString& name)
{
    // An empty name would make the destination the folder itself. A NUL character would cut the
    // native path short at that point.
    return name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || name.contains(QChar(0));
}

const QString kOutsideTheFolder = QStringLiteral("Its name would write outside the destination folder");

// Whether a download goes ahead into its claimed destination: not skipped, and a free name was found.
bool fetches(const TransferQueue::DestinationChoice& choice)
{
    // A use with an empty path means that none of the 999 names were free.
    return choice.value == TransferQueue::DestinationChoice::use && !choice.url.isEmpty();
}

nuvelo::B2Placement placementFor(ExistingFilePolicy::Value policy)
{
    // keepBoth leaves the switch for the final return, which also answers for any value outside
    // the listed cases.
    switch (policy) {
    case ExistingFilePolicy::replace:
        return nuvelo::B2Placement::replace;
    case ExistingFilePolicy::skip:
        return nuvelo::B2Placement::skip;
    case ExistingFilePolicy::keepBoth:
        break;
    }
    return nuvelo::B2Placement::keepBoth;
}

// An open folder, closed when it goes.
class OpenFolder {
public:
    OpenFolder() = default;
    explicit OpenFolder(int fd) : m_fd(fd) {}
    // The moved-from object is left at -1, so only one object ever closes a given descriptor.
    OpenFolder(OpenFolder&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    OpenFolder& operator=(OpenFolder&& other) noexcept
    {
        // Assigning an object to itself must not close its own descriptor.
        if (this != &other) {
            if (m_fd >= 0)
                ::close(m_fd);
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    ~OpenFolder()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
};

// Opens the download folder (itself possibly reached through a link the user chose) and then each folder of
// `pieces` below it without following a link: what the download writes stays inside, whatever was swapped in
// since the folders were made. Throws a sentence for the row when a piece is not a folder any more.
OpenFolder openFolderChain(const QString& base, const QStringList& pieces)
{
    OpenFolder folder(::open(nativePath(base).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.fd() < 0)
        throwFileError(QStringLiteral("Could not open the folder"), base, errno);
    QString below;
    for (const QString& piece : pieces) {
        // The relative path so far, used only for messages. Example: pieces "Photos" and "2" give
        // "Photos" and then "Photos/2".
        below += (below.isEmpty() ? QString() : QStringLiteral("/")) + piece;
        // Each piece is resolved inside the folder already opened, not from the root by path, so a
        // link higher up that appeared later is not walked through.
        OpenFolder next(::openat(folder.fd(), nativePath(piece).constData(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.fd() < 0) {
            const int error = errno;
            // ELOOP is what O_NOFOLLOW gives for a link, and ENOTDIR is what O_DIRECTORY gives for
            // a file: both mean something other than a folder now sits there.
            if (error == ELOOP || error == ENOTDIR)
                throw std::runtime_error((QStringLiteral("“") + below +
                                          QStringLiteral("” is no longer a folder inside the download folder, so "
                                                         "nothing was written there"))
                                             .toStdString());
            throwFileError(QStringLiteral("Could not open the folder"), below, error);
        }
        // The move-assignment closes the parent's descriptor, so only the deepest folder stays
        // open.
        folder = std::move(next);
    }
    return folder;
}

} // namespace

// m_policy is shared with the workers through an atomic, so a change in Settings takes effect for
// downloads that have not yet read it.
TransferQueue::TransferQueue(Settings& settings, ActivityLog& log, int maxConcurrent, qint64 largeFileThreshold,
                             QObject* parent)
    : QObject(parent), m_settings(settings), m_log(log), m_maxConcurrent(maxConcurrent),
      m_largeFileThreshold(largeFileThreshold), m_clock([] { return QDateTime::currentDateTimeUtc(); }),
      m_policy(std::make_shared<std::atomic<ExistingFilePolicy::Value>>(ExistingFilePolicy::current(settings)))
{
    // An empty key is treated as a change that may cover every setting, so the policy is read
    // again then as well.
    connect(&settings, &Settings::changed, this, [this](const QString& key) {
        if (key.isEmpty() || key == QLatin1String("existingFilePolicy"))
            m_policy->store(ExistingFilePolicy::current(m_settings));
    });
    // A zero-interval single-shot timer: every noteActivity call in the same event-loop turn leads
    // to one activeTransfersChanged.
    m_announce.setSingleShot(true);
    m_announce.setInterval(0);
    connect(&m_announce, &QTimer::timeout, this, &TransferQueue::announceActivity);
    // Repeats every 100 ms while a quiet worker is running, taking the items that were posted
    // without waking the loop.
    m_quietReports.setInterval(100);
    connect(&m_quietReports, &QTimer::timeout, this, &TransferQueue::drainMailbox);
}

void TransferQueue::quietWorkerStarted()
{
    // The timer starts with the first quiet worker and keeps running while any remain.
    if (m_quietWorkers++ == 0)
        m_quietReports.start();
}

void TransferQueue::quietWorkerEnded()
{
    // Every started worker must end exactly once, or the timer keeps running or stops too early.
    if (--m_quietWorkers == 0)
        m_quietReports.stop();
}

void TransferQueue::Mailbox::put(std::function<void()> item, Wake wake)
{
    std::lock_guard lock(m_mutex);
    // After close() the queue is gone: an item is dropped without being stored.
    if (!m_queue)
        return;
    m_items.push_back(std::move(item));
    // m_posted means a drain is already on its way and will take this item too. Wake::never leaves
    // the item for the next drain from any source.
    if (m_posted || wake == Wake::never)
        return;
    const auto now = std::chrono::steady_clock::now();
    // With atMostEveryInterval, a wake is skipped if the last one came less than kWakeInterval
    // ago; the repeating timer or a later wake takes the item.
    if (wake == Wake::atMostEveryInterval && now - m_woken < kWakeInterval)
        return;
    // m_woken records when this wake happened, for the interval check of later items.
    m_posted = true;
    m_woken = now;
    // Under the lock: close() waits for it, so the queue is still there.
    QMetaObject::invokeMethod(m_queue, &TransferQueue::drainMailbox, Qt::QueuedConnection);
}

// Run on the GUI thread only: it runs the items, and they write to records.
void TransferQueue::Mailbox::drain()
{
    {
        std::lock_guard lock(m_mutex);
        // Cleared before taking, so an item put from here on starts a drain of its own instead of
        // waiting for this one.
        m_posted = false; // what arrives from here on comes with an event of its own
        // m_taken still holds items when this drain is nested inside an item from an earlier
        // drain. The new items go behind them, keeping the order in which they were posted.
        if (m_taken.empty())
            m_taken.swap(m_items);
        else
            std::move(m_items.begin(), m_items.end(), std::back_inserter(m_taken));
        m_items.clear();
    }
    // One at a time from the front: an item that turns the event loop lets a later drain carry on in order, with
    // what this one took first.
    while (!m_taken.empty()) {
        // Taken off the deque before it runs, so a nested drain never runs the same item a second
        // time.
        std::function<void()> item = std::move(m_taken.front());
        m_taken.pop_front();
        item();
    }
}

void TransferQueue::Mailbox::close()
{
    // Items are destroyed after the lock is released, so whatever they hold is freed without the
    // mutex held.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_queue = nullptr;
        dropped.swap(m_items);
    }
    // Items already taken but not yet run are dropped as well; they are the GUI thread's own and
    // need no lock.
    m_taken.clear();
}

TransferQueue::~TransferQueue()
{
    // Records may outlive the queue in their holders' hands.
    for (const auto& transfer : std::as_const(m_transfers))
        transfer->setListener(nullptr);
    // Each run, whether waiting in the ready list or working, sees its stop token raised.
    for (Task& task : m_tasks)
        task.stop.request_stop();
    // Running work writes into records and files this queue owns: let it notice the stop and return. Work that
    // does not (a source or disk that stopped answering) may not hold quitting up for good: its closures keep
    // what it writes alive, and nothing it posts reaches this queue once it is gone.
    {
        // Waits at most 5 seconds for the worker count to reach zero; work still running after
        // that goes on without the queue.
        std::unique_lock lock(m_workers->mutex);
        m_workers->idle.wait_for(lock, std::chrono::seconds(5), [this] { return m_workers->count == 0; });
    }
    // Anything posted from now on is dropped instead of calling into a queue that is being
    // destroyed.
    m_mailbox->close();
}

void TransferQueue::background(std::function<void()> work, std::function<void(std::exception_ptr)> then)
{
    {
        std::lock_guard lock(m_workers->mutex);
        // Counted before the job is handed to the pool, so the destructor and isStopped see it
        // even before it starts.
        ++m_workers->count;
    }
    auto workers = m_workers;
    // The closure holds the mailbox and the worker counter by shared_ptr, so both outlive the
    // queue for as long as the job needs them.
    blockingPool().start([mailbox = m_mailbox, workers, work = std::move(work), then = std::move(then)]() mutable {
        std::exception_ptr error;
        try {
            work();
        } catch (...) {
            // Any exception, not only standard ones, is caught and handed to `then` on the GUI
            // thread.
            error = std::current_exception();
        }
        // The answer is posted after everything the work itself posted, so `then` runs last for
        // this job.
        mailbox->post([then = std::move(then), error] { then(error); });
        // The count drops only after the answer is in the mailbox. When the destructor sees zero,
        // nothing more will be posted by these jobs.
        std::lock_guard lock(workers->mutex);
        --workers->count;
        workers->idle.notify_all();
    });
}

void TransferQueue::log(int level, const QString& message, const std::optional<QString>& detail)
{
    // The level travels as an int in this class and is cast back to the log's own level type here.
    m_log.record(static_cast<B2LogLevel>(level), kCategory, message, detail);
}

QString TransferQueue::errorText(const std::exception_ptr& error)
{
    // The most specific type comes first: a filesystem_error is also a std::exception, and it is
    // caught earlier so that only the file's last piece is named.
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
    // Example: "Queued upload of a.txt".
    return QStringLiteral("Queued ") + label + QStringLiteral(" of ") + transfer.displayName();
}

QString TransferQueue::queuedDetail(const Transfer& transfer)
{
    // Example: the formatted size, a dash and the full remote name.
    return formattedBytes(transfer.byteCount()) + QStringLiteral(" - ") + transfer.remoteName();
}

void TransferQueue::logQueued(const Transfer& transfer, const QString& label)
{
    log(int(B2LogLevel::info), queuedText(transfer, label), queuedDetail(transfer));
}

void TransferQueue::enqueue(std::shared_ptr<Transfer> transfer, Operation operation)
{
    // Logged and added to the list before pump, which may start it at once.
    logQueued(*transfer, kindWord(*transfer));
    append(transfer);
    m_pending.push_back({std::move(transfer), std::move(operation), nullptr});
    pump();
}

void TransferQueue::append(std::shared_ptr<Transfer> transfer)
{
    appendAll({std::move(transfer)});
}

void TransferQueue::appendAll(const std::vector<std::shared_ptr<Transfer>>& added)
{
    // An empty list sends no signals, so the view never sees a range that ends before it begins.
    if (added.empty())
        return;
    for (const auto& transfer : added)
        transfer->setListener(this);
    const int first = int(m_transfers.size());
    // Example: 5 records and 3 added gives aboutToAppend(5, 7).
    Q_EMIT aboutToAppend(first, first + int(added.size()) - 1);
    // Grown by doubling: thousands of single appends must not copy the list each time.
    const qsizetype needed = m_transfers.size() + qsizetype(added.size());
    // Example: capacity 8 and 9 needed gives room for 16, so the next seven appends need no new
    // storage.
    if (needed > m_transfers.capacity())
        m_transfers.reserve(std::max(needed, 2 * m_transfers.capacity()));
    for (const auto& transfer : added)
        m_transfers.append(transfer);
    Q_EMIT appended();
    // Appending changes the list of active transfers.
    noteActivity();
}

void TransferQueue::noteActivity()
{
    // Several changes in one turn are announced only once.
    if (m_activityQueued)
        return;
    m_activityQueued = true;
    // While the mailbox is draining, drainMailbox calls announceActivity itself when it is done.
    if (m_draining)
        return; // announced as the workers' answers of this turn have all been applied
    // A timer rather than a posted call: the loop is on this thread, and a post would wake it through the kernel.
    m_announce.start();
}

void TransferQueue::announceActivity()
{
    // A timer still pending is stopped, so a call made directly is not followed by a second one
    // from the timer.
    m_announce.stop();
    // Nothing is emitted unless something was noted since the last announcement.
    if (!std::exchange(m_activityQueued, false))
        return;
    Q_EMIT activeTransfersChanged();
}

void TransferQueue::drainMailbox()
{
    // Items that note activity during the drain do not start the timer; the one announcement comes
    // after the last item.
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
    // The quit flag is set by stopAtQuit and never cleared here.
    if (m_quitting)
        return; // the process is ending: nothing more starts
    // An operation may end at once (a skipped download) and call back in here: finish this pass first.
    if (m_pumping) {
        m_pumpAgain = true;
        return;
    }
    m_pumping = true;
    do {
        m_pumpAgain = false;
        // Downloads at the front go to the download workers; the rest start here, in order after them.
        topUpReadyDownloads();
        bool ready = false;
        {
            std::lock_guard lock(m_ready->mutex);
            ready = !m_ready->items.empty();
        }
        // A ready download takes a slot only for a new worker. Another round follows to refill the
        // ready list or start one more. Example: max 3, 2 running, one ready → a worker starts and
        // 3 are running.
        if (ready && m_running < m_maxConcurrent) {
            startDownloadWorker();
            m_pumpAgain = true;
            continue;
        }
        for (auto it = m_pending.begin(); it != m_pending.end() && m_running < m_maxConcurrent;) {
            // A record cancelled while waiting leaves the list here without taking a slot.
            if (it->transfer->state().value != Transfer::State::waiting) {
                it = m_pending.erase(it);
                continue;
            }
            // The same record's previous run, for example before a retry, still holds its task.
            // The entry stays in its place for a later round.
            if (m_tasks.contains(it->transfer->id())) {
                ++it; // its earlier run has not returned yet
                continue;
            }
            Pending next = std::move(*it);
            m_pending.erase(it);
            start(std::move(next));
            // From the front again: start() may have run an operation that ended at once and
            // called pump, changing the list under the iterator.
            it = m_pending.begin(); // start() may have queued or dropped entries
        }
    } while (m_pumpAgain);
    m_pumping = false;
}

void TransferQueue::topUpReadyDownloads()
{
    // Only when the front entry is a download with a file ID; pendingDownload leaves `download`
    // null for the others.
    if (m_pending.empty() || !m_pending.front().download)
        return;
    std::lock_guard lock(m_ready->mutex);
    if (m_ready->items.size() >= kReadyAhead)
        return;
    while (m_ready->items.size() < kReadyAhead && !m_pending.empty()) {
        Pending& front = m_pending.front();
        if (front.transfer->state().value != Transfer::State::waiting) {
            m_pending.pop_front();
            continue;
        }
        // Stops at the first entry that cannot go, so nothing behind it moves ahead of it.
        if (!front.download || m_tasks.contains(front.transfer->id()))
            break;
        Transfer& transfer = *front.transfer;
        // The task is made now, so cancel can stop a download while it waits in the ready list.
        // Its run number tells the answer apart from a later run of the same record.
        Task& task = m_tasks[transfer.id()];
        task.run = ++m_nextRun;
        task.stop = std::stop_source();
        ReadyDownload item;
        item.transfer = front.transfer;
        item.in.queue = this;
        item.in.mailbox = m_mailbox;
        item.in.record = &transfer;
        // The record's generation now: items posted for it are dropped if a retry moves it on.
        item.in.generation = transfer.generation();
        item.in.client = front.download->session->client();
        // An empty bucket name when the record has none.
        item.in.bucketName = transfer.bucket() ? transfer.bucket()->bucketName : std::string();
        item.in.fileName = transfer.remoteName().toStdString();
        item.in.fileID = front.download->fileID;
        item.folder = front.download->folder;
        item.name = transfer.displayName();
        item.stop = task.stop.get_token();
        item.run = task.run;
        m_ready->items.push_back(std::move(item));
        // Taken out of the pending list; the ready list owns it from here, and cancel reaches it
        // only through its task.
        m_pending.pop_front();
    }
}

void TransferQueue::startDownloadWorker()
{
    // One slot for the worker as a whole, however many files it takes from the ready list.
    ++m_running;
    quietWorkerStarted();
    // The worker holds its own copies of the ready list, the claimed names and the policy, so
    // nothing here depends on the queue while it runs.
    background([ready = m_ready, taken = m_taken, policy = SharedPolicy(m_policy)] {
                   runReadyDownloads(ready, taken, policy);
               },
               [this](std::exception_ptr) {
                   // When the worker has returned, its slot is freed and pump may start another.
                   quietWorkerEnded();
                   --m_running;
                   pump();
               });
}

void TransferQueue::runReadyDownloads(const std::shared_ptr<ReadyDownloads>& ready,
                                      const std::shared_ptr<TakenDestinations>& taken, const SharedPolicy& policy)
{
    for (;;) {
        ReadyDownload item;
        {
            std::lock_guard lock(ready->mutex);
            // The worker returns as soon as the list is empty; pump starts a new one when more
            // arrive.
            if (ready->items.empty())
                return;
            item = std::move(ready->items.front());
            ready->items.pop_front();
        }
        // A download stopped while still waiting is not started. Its answer is still posted, so
        // its task is freed.
        const bool started = !item.stop.stop_requested();
        bool badName = false;
        DestinationChoice choice;
        DownloadResult result;
        std::exception_ptr error;
        if (started) {
            postTo(item.in.mailbox, item.in.record, item.in.generation, [](Transfer& t) {
                // A cancel already applied leaves the state at cancelled.
                if (t.state().value == Transfer::State::waiting)
                    t.setState(Transfer::State::running);
            }, kQuietly);
            badName = writesOutsideItsFolder(item.name);
            if (!badName) {
                try {
                    // Only the download folder itself is opened. Its descriptor stays open through
                    // the fetch, which writes relative to it.
                    const OpenFolder folder = openFolderChain(item.folder, {});
                    // The policy is read as this file starts, so a change in Settings affects
                    // every download that has not started yet.
                    const ExistingFilePolicy::Value now = policy->load();
                    choice = taken->claim(item.folder, item.name, now, folder.fd());
                    DownloadInputs in = item.in;
                    in.folderFD = folder.fd();
                    error = fetchClaimed(std::move(in), choice, now, *taken, result, item.stop);
                } catch (...) {
                    // The folder could not be opened: the download fails with the reason, nothing claimed.
                    choice = {DestinationChoice::use, item.folder + QLatin1Char('/') + item.name};
                    error = std::current_exception();
                }
            }
        }
        // A burst of small files wakes the GUI thread at most every few milliseconds, not for each; what waits is
        // taken by the queue's timer. Always delivered while the queue is there: it frees the task and tops the list
        // up.
        TransferQueue* const queue = item.in.queue;
        // The closure holds the record's shared_ptr, keeping it alive until the GUI thread has
        // handled the answer.
        item.in.mailbox->postSoon([queue, transfer = item.transfer, run = item.run, started, badName, choice,
                                      result = std::move(result), error] {
            queue->endReadyDownload(transfer, run, started, badName, choice, result, error);
        });
    }
}

void TransferQueue::endReadyDownload(const std::shared_ptr<Transfer>& transfer, quint64 run, bool started,
                                     bool badName, const DestinationChoice& choice, const DownloadResult& result,
                                     std::exception_ptr error)
{
    Transfer& t = *transfer;
    // A record that never started needs nothing here. A cancel has already set its state, and only
    // its task and the pump remain.
    if (started && badName)
        failDownload(t, std::make_exception_ptr(std::runtime_error(kOutsideTheFolder.toStdString())));
    else if (started)
        endClaimedDownload(t, choice, true, result, std::move(error));
    const auto it = m_tasks.constFind(t.id());
    // Only this run's task is removed: a newer run of the same record may own the entry by now.
    if (it != m_tasks.cend() && it->run == run)
        m_tasks.erase(it);
    pump();
}

void TransferQueue::start(Pending pending)
{
    ++m_running;
    // A run number that is never reused, so a late Done cannot remove a later run's task.
    const quint64 run = ++m_nextRun;
    const QUuid id = pending.transfer->id();
    Task& task = m_tasks[id];
    task.run = run;
    task.stop = std::stop_source();
    const std::stop_token token = task.stop.get_token();
    QPointer<TransferQueue> self(this);
    // Done may be called more than once. The flag makes sure the slot is freed only once.
    auto ended = std::make_shared<bool>(false);
    // Keeping the record alive until the operation reports back means the queue can drop it from
    // the list in the meantime.
    Done done = [self, id, run, ended, keep = pending.transfer] {
        // Once the queue is gone, Done does nothing.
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
    // Read before the stop, for the log line: only a record that was still waiting or running is
    // reported as cancelled.
    const bool active = transfer->isActive();
    if (active)
        log(int(B2LogLevel::notice), QStringLiteral("Cancelled ") + transfer->displayName());
    // The run keeps its task and slot until its operation returns; a retry waits for that.
    const auto it = m_tasks.find(transfer->id());
    // The stop reaches the run's work through its token. The task and slot remain until the
    // operation returns.
    if (it != m_tasks.end())
        it->stop.request_stop();
    // Checked again: the state is set here, on the GUI thread, and not by the work.
    if (transfer->isActive()) {
        transfer->setState(Transfer::State::cancelled);
        // A record cancelled while waiting frees no slot, but pump drops it from the pending list.
        pump();
        // An upload reports its end at once, without waiting for the work to notice the stop.
        if (transfer->kind() == Transfer::Kind::upload)
            Q_EMIT uploadEnded(false, transfer->bucket() ? QString::fromStdString(transfer->bucket()->bucketID) : QString());
    }
}

void TransferQueue::clearFinished()
{
    // A reset, not row removals: the rows left keep their order but move up.
    Q_EMIT aboutToReset();
    QList<std::shared_ptr<Transfer>> kept;
    for (const auto& transfer : std::as_const(m_transfers)) {
        // Records no longer shown stop reporting to the queue; their holders may keep them alive.
        if (transfer->isActive())
            kept.append(transfer);
        else
            transfer->setListener(nullptr);
    }
    m_transfers = kept;
    Q_EMIT reset();
}

void TransferQueue::stopAtQuit()
{
    // Set first, so that answers arriving from here on are logged as stopped at quit and pump
    // starts nothing new.
    m_quitting = true;
    for (Task& task : m_tasks)
        task.stop.request_stop();
}

QStringList TransferQueue::quitParagraphs(int uploads, int downloads)
{
    QStringList paragraphs;
    // Only the paragraphs for kinds that have at least one transfer running are included.
    if (uploads >= 1)
        paragraphs << QStringLiteral(
            "An interrupted upload leaves the parts already sent stored on B2 and billed, in a file that will not "
            "appear in any ordinary listing. Ferrowind shows these under the bucket so they can be cancelled, or "
            "resumed when the file was uploaded on its own rather than in a folder - but only if you come back to "
            "it.");
    if (downloads >= 1)
        paragraphs << QStringLiteral(
            "Ferrowind stops the downloads and removes what had arrived of each file still on its way; a file it "
            "would have replaced stays as it was. Files already downloaded stay in the download folder; a folder "
            "download may leave empty folders for the files it had not reached.");
    return paragraphs;
}

bool TransferQueue::isStopped() const
{
    // Both the slots and the pool jobs must be at zero. A folder run's worker, for example, holds
    // a slot, and its answer still has to arrive.
    std::lock_guard lock(m_workers->mutex);
    return m_running == 0 && m_workers->count == 0;
}

QList<Transfer*> TransferQueue::activeTransfers() const
{
    QList<Transfer*> active;
    // Active means waiting or running.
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
        // A folder run's unfinished large file belongs to its file in progress, so both the run
        // and that file are asked.
        if (transfer->resumableFileID())
            ids.insert(*transfer->resumableFileID());
        if (const Transfer* child = transfer->activeChild(); child && child->resumableFileID())
            ids.insert(*child->resumableFileID());
    }
    return ids;
}

void TransferQueue::skipChecksumNow(Transfer* transfer)
{
    // Only while the record doing the work is hashing; at any other time there is nothing to skip.
    if (!transfer || !transfer->workingRecord().isHashing())
        return;
    // The hashing thread reads these flags through shouldSkipChecksum; raising them is all that
    // reaches it.
    transfer->skipChecksum()->raise();
    transfer->setChecksumSkipped(true);
    Transfer* child = transfer->activeChild();
    // For a folder run, the file in progress gets its own flag raised too, while the run's flag
    // reaches the files that come after it.
    if (child)
        child->skipChecksum()->raise();
    // A folder run is recognised by having a file count or by still scanning.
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
    // Kept for a later resume only when the source's path is known and a store exists; a folder
    // run's files have no path recorded.
    if (transfer.sourceBookmark() && m_resumeStore)
        m_resumeStore->record(fileID, QString::fromStdString(bucket.bucketID), transfer.remoteName(),
                              transfer.byteCount(), *transfer.sourceBookmark());
}

QString TransferQueue::resumableFailureText(const QString& fileID, const QString& errorText)
{
    // Example: "<error> - resumable, large file <id> still holds the parts already sent".
    return errorText + QStringLiteral(" - resumable, large file ") + fileID +
           QStringLiteral(" still holds the parts already sent");
}

// ---- entry points ----

namespace {
// The source's path while a regular file is there: what lets an interrupted upload resume later.
std::optional<QString> bookmarkOf(const QString& path)
{
    struct stat info {};
    // stat follows links, so a link to a file gives the absolute path of the link itself.
    if (::stat(nativePath(path).constData(), &info) != 0)
        return std::nullopt;
    return QFileInfo(path).absoluteFilePath();
}
} // namespace

std::shared_ptr<const nuvelo::B2Bucket> TransferQueue::sharedBucket(const nuvelo::B2Bucket& bucket)
{
    // Consecutive records of the same bucket share one copy. A different bucket replaces the
    // cache.
    if (!m_lastBucket || !(*m_lastBucket == bucket))
        m_lastBucket = std::make_shared<const nuvelo::B2Bucket>(bucket);
    return m_lastBucket;
}

std::shared_ptr<Transfer> TransferQueue::upload(const QString& path, const nuvelo::B2Bucket& bucket,
                                                const QString& prefix, std::shared_ptr<B2Session> session)
{
    struct stat info {};
    // stat follows links: a link to a folder is uploaded as that folder.
    const bool readable = ::stat(nativePath(path).constData(), &info) == 0;
    if (readable && S_ISDIR(info.st_mode))
        return uploadFolder(path, bucket, prefix, std::move(session));
    // A path that cannot be read is queued with size 0, and the worker's open then reports the
    // reason.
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
    // Only a regular file gets a source path for resuming.
    if (readable && S_ISREG(info.st_mode))
        transfer->setSourceBookmark(bookmarkOf(path));
    enqueue(transfer, queuedUploadOperation(transfer, std::move(session), bucket, path));
    return transfer;
}

std::shared_ptr<Transfer> TransferQueue::uploadFolder(const QString& folder, const nuvelo::B2Bucket& bucket,
                                                      const QString& prefix, std::shared_ptr<B2Session> session)
{
    // Example: "/home/x/Photos/" cleans to "/home/x/Photos", giving "Photos". With prefix
    // "backup/", the remote prefix is "backup/Photos/".
    const QString name = QFileInfo(QDir::cleanPath(folder)).fileName();
    const QString remotePrefix = prefix + name + QLatin1Char('/');
    // Size 0 until the scan has added up its files.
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
    // The unfinished large file's ID is set before queueing, so uploadWork hands it on as
    // resumeFileID and the checksum pass is skipped.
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
    logQueued(*transfer, QStringLiteral("download"));
    append(transfer);
    // Built by pendingDownload rather than through enqueue, because a download with an ID also
    // carries what the ready list needs.
    m_pending.push_back(pendingDownload(transfer, session, bucket, folder, fileID));
    pump();
    return transfer;
}

TransferQueue::Pending TransferQueue::pendingDownload(const std::shared_ptr<Transfer>& transfer,
                                                      const std::shared_ptr<B2Session>& session,
                                                      const nuvelo::B2Bucket& bucket, const QString& folder,
                                                      const std::optional<QString>& fileID)
{
    // Only a download with a file ID gets a QueuedDownload, which makes it eligible for the ready
    // list; one by name runs as an operation.
    return {transfer, queuedDownloadOperation(transfer, session, bucket, folder, fileID),
            fileID ? std::make_shared<const QueuedDownload>(QueuedDownload{folder, *fileID, session}) : nullptr};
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
    // Records are made and queued in two ranges. The log lines are collected here and written in
    // one call.
    auto make = [&](std::size_t first, std::size_t end) {
        for (std::size_t i = first; i < end; ++i) {
            const DownloadRequest& file = files[i];
            auto transfer = Transfer::make(Transfer::Kind::download, file.fileName, file.byteCount);
            transfer->setBucket(shared);
            transfer->setSession(session);
            lines.append({queuedText(*transfer, label), queuedDetail(*transfer)});
            queued.push_back(std::move(transfer));
        }
        // Pending entries are added after the range's records exist, so pump sees the whole range
        // together.
        for (std::size_t i = first; i < end; ++i)
            m_pending.push_back(pendingDownload(queued[i], session, bucket, folder, files[i].fileID));
    };
    // The first ones go to the download workers while the rest are made: a long selection does not wait for its
    // last record before anything moves. Nothing here turns the event loop, so the list and the log still show
    // the whole selection, queued, before any of it has started.
    const std::size_t early = std::min(files.size(), kReadyAhead);
    make(0, early);
    // The early records are not yet in the list, but their work posts only to the mailbox, which
    // is drained after this function returns.
    pump();
    make(early, files.size());
    // An empty selection logs and appends nothing.
    if (queued.empty())
        return queued;
    m_log.recordAll(B2LogLevel::info, kCategory, lines);
    // One append for the whole selection, in the order of the request.
    appendAll(queued);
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
    // The queue's shared_ptr is needed, and the list is searched for it by address.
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
        {shared, queuedUploadOperation(shared, shared->session(), *shared->bucket(), *shared->localURL()), nullptr});
    pump();
}

// ---- operations ----

namespace {
// What an operation keeps of its bucket: nothing when the record holds the same one (it reads the record's when it
// runs), else its own copy. Thousands of records are queued at once, and a bucket is many strings.
std::shared_ptr<const nuvelo::B2Bucket> bucketUnlessTheRecords(const Transfer& transfer,
                                                               const nuvelo::B2Bucket& bucket)
{
    // Equal to the record's bucket: nothing is kept, and the operation reads the record's bucket
    // when it runs.
    if (transfer.bucket() && *transfer.bucket() == bucket)
        return nullptr;
    return std::make_shared<const nuvelo::B2Bucket>(bucket);
}
} // namespace

TransferQueue::Operation TransferQueue::queuedUploadOperation(std::shared_ptr<Transfer> transfer,
                                                              std::shared_ptr<B2Session> session,
                                                              const nuvelo::B2Bucket& bucket, const QString& source)
{
    // The operation may run after the queue is gone; the QPointer notices that.
    QPointer<TransferQueue> self(this);
    return [self, transfer, session, own = bucketUnlessTheRecords(*transfer, bucket), source](std::stop_token stop,
                                                                                                Done done) {
        // With the queue gone, Done is still called, though its own QPointer check makes it do
        // nothing.
        if (!self)
            return done();
        // The bucket is read from the record when the operation runs, so it must still hold one
        // then.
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
    // Folder runs copy the bucket outright: there is only one run per folder, so nothing is saved
    // by sharing.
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
                                                                               const std::shared_ptr<Mailbox>& mailbox,
                                                                               Transfer* record, quint64 generation)
{
    // Items run only while the queue is there: it closes its mailbox when it goes.
    return makeProgressReporter(
        [queue, mailbox, record, generation](std::int64_t done, std::int64_t) {
            // Each progress report is applied to the record on the GUI thread at the clock's time
            // of that moment, not when it was posted.
            postTo(mailbox, record, generation, [queue, done](Transfer& t) { t.recordProgress(done, queue->now()); });
        },
        [queue, mailbox, record, generation](std::int64_t done, std::int64_t total) {
            // The second callback writes a progress line to the log.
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
    // No dot, a dot at the start (".bashrc"), or a dot at the end ("notes.") leaves the type to
    // B2's automatic detection.
    if (dot <= 0 || dot == name.size() - 1)
        return QStringLiteral("b2/x-auto");
    // Only the last extension counts: "a.tar.gz" is looked up as ".gz".
    const QString extension = name.mid(dot + 1);
    // The database matches its glob patterns with regular expressions it compiles on every look-up, which costs
    // more than sending a small file: each extension is looked up once (folder runs call this on a worker).
    static std::mutex mutex;
    // Shared by every thread that calls this: the lock guards the lookup and the insert, not the
    // database query in between.
    static QHash<QString, QString> known;
    {
        std::lock_guard lock(mutex);
        if (const auto it = known.constFind(extension); it != known.constEnd())
            return *it;
    }
    // A function-local static, made once even when several threads reach it together.
    static const QMimeDatabase database;
    const QMimeType type = database.mimeTypeForFile(QStringLiteral("x.") + extension, QMimeDatabase::MatchExtension);
    // A type the database does not know, or only knows as its default, is left to B2's automatic
    // detection.
    const QString found = !type.isValid() || type.isDefault() ? QStringLiteral("b2/x-auto") : type.name();
    std::lock_guard lock(mutex);
    // Capped at 4096 extensions; past that, new ones are looked up each time. Two threads asking
    // for the same one both look it up, and the second insert just replaces the first.
    if (known.size() < 4096)
        known.insert(extension, found);
    return found;
}

void TransferQueue::endUpload(Transfer& transfer, bool stored)
{
    // A file inside a folder run reports nothing; the run reports once for all its files.
    if (!transfer.parentRun())
        Q_EMIT uploadEnded(stored, transfer.bucket() ? QString::fromStdString(transfer.bucket()->bucketID) : QString());
}

void TransferQueue::failUpload(Transfer& transfer, const std::exception_ptr& error)
{
    // Hashing and retry texts are cleared first, so a failed row shows neither.
    transfer.setHashing(false);
    transfer.clearPartsInTrouble();
    const std::optional<QString> fileID = transfer.resumableFileID();
    // Resuming needs the record of where the source is; a folder run's files never get one.
    const bool resumable = fileID && m_resumeStore && m_resumeStore->upload(*fileID);
    // A cancellation is no failure: the record becomes cancelled.
    if (nuvelo::isCancellation(error)) {
        // Logged only when quitting; a cancel by the user has already been logged by cancel().
        if (m_quitting && transfer.isActive())
            log(int(B2LogLevel::notice), QStringLiteral("Stopped ") + transfer.displayName() + kStoppedAtQuit,
                fileID ? std::optional<QString>(QStringLiteral("The parts already sent stay at Backblaze as unfinished "
                                                               "upload ") + *fileID +
                                                (resumable ? QStringLiteral("; it can be resumed from the bucket.")
                                                           : kBilledUntilCancelled + QLatin1Char('.')))
                       : std::nullopt);
        transfer.setState(Transfer::State::cancelled);
        return;
    }
    const QString message = errorText(error);
    transfer.setState(Transfer::State::failure(message));
    // The detail names the unfinished large file when there is one, and says whether it can be
    // resumed or goes on being billed.
    log(int(B2LogLevel::error), QStringLiteral("Upload of ") + transfer.displayName() + QStringLiteral(" failed"),
        !fileID     ? message
        : resumable ? resumableFailureText(*fileID, message)
                    : message + QStringLiteral(" - large file ") + *fileID +
                          QStringLiteral(" still holds the parts already sent") + kBilledUntilCancelled);
}

void TransferQueue::uploadWork(const UploadInputs& in, std::stop_token stop)
{
    const std::shared_ptr<Mailbox>& mailbox = in.mailbox;
    Transfer* const record = in.record;
    const quint64 generation = in.generation;
    const QPointer<TransferQueue>& self = in.self;
    const std::shared_ptr<const nuvelo::B2Bucket>& bucket = in.bucket;
    // A stop that came before the file was opened throws the library's cancellation, which
    // failUpload turns into cancelled.
    if (stop.stop_requested())
        throw nuvelo::B2CancellationError();
    // Never blocks: a pipe put in the file's place since it was queued is refused below, not waited on.
    const int fd = ::open(nativePath(in.source).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        throwFileError(QStringLiteral("Could not open"), in.source, errno);
    struct stat info {};
    // errno is saved before close, which may change it.
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        throwFileError(QStringLiteral("Could not read"), in.source, error);
    }
    // fstat is done on the descriptor just opened, so what is refused is what was actually opened,
    // not whatever was at the path when it was queued.
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        if (S_ISDIR(info.st_mode))
            throwFileError(QStringLiteral("Could not read"), in.source, EISDIR);
        // Anything that is not a regular file or a folder gets the sentence specialKind gives for
        // it.
        throw std::runtime_error(
            notRegularText(in.source, specialKind(info.st_mode).value_or(QString())).toStdString());
    }
    const qint64 size = info.st_size;
    const auto modified = instantOf(info.st_mtim);
    // A size that changed since queueing updates the row. Example: queued at 0 bytes, 5,000,000
    // bytes now.
    if (size != in.queuedSize)
        postTo(mailbox, record, generation, [size](Transfer& t) { t.setByteCount(size); });

    // The route follows the file as opened: one queued at 0 bytes or grown since goes by its real size.
    if (size < in.threshold) {
        std::string body;
        try {
            // The descriptor is closed on the error path too, before the error goes on.
            body = readWhole(fd, size, in.source);
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(fd);
        // A small file goes up in one request, from memory.
        in.client->uploadFile(body, in.bucket->bucketID, in.fileName, in.type.toStdString(), modified, {}, stop);
        return;
    }
    ::close(fd);

    // Checked again now: a skip may have been raised while the file waited.
    const bool skipRequested = in.skip->isRaised() || (in.folderSkip && in.folderSkip->isRaised());
    // No checksum pass when resuming (the first start recorded it), when turnedOff is set, or when
    // a skip was asked for.
    const bool hashing = !in.resumeFileID && !in.turnedOff && !skipRequested;
    // The log lines and the hashing state are set on the GUI thread, with the values read here on
    // the worker.
    postTo(mailbox, record, generation, [self, skipRequested, hashing, resuming = bool(in.resumeFileID), turnedOff = in.turnedOff](Transfer& t) {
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

    auto hashThrottle = std::make_shared<ProgressThrottle>(0.005, 1'000'000, [mailbox, record, generation](std::int64_t done, std::int64_t) {
        postTo(mailbox, record, generation, [done](Transfer& t) { t.recordHashedBytes(done); });
    });
    auto reporter = progressReporter(in.queue, mailbox, record, generation);

    nuvelo::B2LargeUploadOptions options;
    options.bucketID = in.bucket->bucketID;
    options.fileName = in.fileName;
    options.contentType = in.type.toStdString();
    options.lastModified = modified;
    // At most four parts of this file are sent at the same time.
    options.maxConcurrentParts = 4;
    if (in.resumeFileID)
        options.resumeFileID = in.resumeFileID->toStdString();
    // When turnedOff is set, the library is told not to compute the whole-file SHA-1.
    options.computeWholeFileSHA1 = !in.turnedOff;
    // Asked by the library during the hash pass, so a skip raised after the start still takes
    // effect.
    options.shouldSkipChecksum = [skip = in.skip, folderSkip = in.folderSkip] {
        return skip->isRaised() || (folderSkip && folderSkip->isRaised());
    };
    options.onPartsProgress = [=](int completed, int count) {
        postTo(mailbox, record, generation, [completed, count](Transfer& t) { t.recordParts(completed, count); });
    };
    // The unfinished large file's ID is recorded as soon as it exists, so an interruption after
    // this point can be resumed.
    options.onLargeFileStarted = [=](const std::string& fileID) {
        postTo(mailbox, record, generation, [self, fileID = QString::fromStdString(fileID), bucket](Transfer& t) {
            if (self)
                self->recordResumableFileID(t, fileID, *bucket);
        });
    };
    // The checksum pass is over once bytes go out: said once, not with every report of the send.
    auto hashingEnded = std::make_shared<std::atomic<bool>>(false);
    // Copies of the mailbox, record and flags travel with each callback; nothing is taken from the
    // queue on this thread.
    options.onProgress = [=](std::int64_t done, std::int64_t total) {
        if (!hashingEnded->exchange(true))
            postTo(mailbox, record, generation, [](Transfer& t) { t.endHashing(); });
        reporter(done, total);
    };
    options.onRetryEvent = [=](const nuvelo::B2PartRetryEvent& event) {
        postTo(mailbox, record, generation, [event](Transfer& t) { t.recordPartRetry(event); });
    };
    // Hash progress is thinned by the throttle before it is posted.
    options.onHashProgress = [hashThrottle](std::int64_t done, std::int64_t total) {
        hashThrottle->report(done, total);
    };
    // The large upload is handed the path, not the descriptor used above.
    in.client->uploadLargeFile(std::filesystem::path(nativePath(in.source).toStdString()), options, stop);
}

void TransferQueue::endFileUpload(Transfer& transfer, const nuvelo::B2Bucket& bucket, const std::exception_ptr& error)
{
    // A failed file also reports its end, as not stored.
    if (error) {
        failUpload(transfer, error);
        endUpload(transfer, false);
        return;
    }
    // After a success, the resume record is no longer needed.
    if (transfer.resumableFileID() && m_resumeStore)
        m_resumeStore->forget(*transfer.resumableFileID());
    transfer.setHashing(false);
    transfer.clearPartsInTrouble();
    // Finished only after hashing and trouble texts are cleared, so the finished row shows
    // neither.
    transfer.setState(Transfer::State::finished);
    log(int(B2LogLevel::notice), QStringLiteral("Uploaded ") + transfer.displayName(),
        QStringLiteral("to ") + QString::fromStdString(bucket.bucketName) + QLatin1Char('/') + transfer.remoteName());
    endUpload(transfer, true);
}

void TransferQueue::runUpload(std::shared_ptr<Transfer> transfer, std::shared_ptr<B2Session> session,
                              const nuvelo::B2Bucket& bucket, const QString& source, std::stop_token stop, Done done)
{
    // The generation now, for the answer: a retry after this makes the answer change nothing.
    const quint64 generation = transfer->generation();
    transfer->setState(Transfer::State::running);
    UploadInputs in;
    in.queue = this;
    in.self = this;
    in.mailbox = m_mailbox;
    in.record = transfer.get();
    in.generation = generation;
    in.source = source;
    // Looked up here on the GUI thread; a folder run's worker calls contentType itself.
    in.type = contentType(source);
    in.threshold = m_largeFileThreshold;
    in.queuedSize = transfer->byteCount();
    in.client = session->client();
    // The bucket passed in may be a reference into the operation's own copy; a shared copy keeps
    // it alive for the answer too.
    in.bucket = std::make_shared<const nuvelo::B2Bucket>(bucket);
    in.fileName = transfer->remoteName().toStdString();
    in.turnedOff = m_settings.value(QStringLiteral("recordWholeFileChecksum")).toBool();
    in.resumeFileID = transfer->resumableFileID();
    in.skip = transfer->skipChecksum();
    in.folderSkip = transfer->folderSkipChecksum();
    const std::shared_ptr<const nuvelo::B2Bucket> own = in.bucket;
    // The work gets a copy of the inputs; the answer applies the outcome only if the generation
    // still matches, and always calls Done.
    background([in = std::move(in), stop] { uploadWork(in, stop); },
               [this, transfer, bucket = own, generation, done = std::move(done)](std::exception_ptr error) {
                   // A retry that took the record over leaves this run's answer unused.
                   if (transfer->generation() == generation)
                       endFileUpload(*transfer, *bucket, error);
                   done();
               });
}

// ---- single-file download ----

namespace {
// Whether something is at the path `folder`/`name`: asked of the open folder when there is one.
struct DiskLookUp {
    // -1 means no open folder; the lookup then goes by path.
    int folderFD = -1;
    bool operator()(const QString& folder, const QString& name) const
    {
        if (folderFD < 0)
            return pathExists(folder + QLatin1Char('/') + name);
        struct stat info {};
        // AT_SYMLINK_NOFOLLOW: a link, even one pointing nowhere, counts as something that is
        // there.
        return ::fstatat(folderFD, nativePath(name).constData(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    }
};

// A free name for `name` in `folder` ("report 2.pdf" ... "report 999.pdf"): not on disk and not being written.
// The numbering is the library's, which places a keep-both download under the next one when its name is taken.
std::optional<QString> freeName(const QSet<QString>& taken, const QString& folder, const QString& name,
                                DiskLookUp onDisk = {})
{
    // n = 1 stands for the name itself; 2 to 999 are the library's numbered names. Example:
    // "report.pdf" taken on disk and "report 2.pdf" claimed by a running download give "report
    // 3.pdf".
    const std::string plain = name.toStdString();
    for (int n = 1; n <= 999; ++n) {
        const QString numbered = n == 1 ? name : QString::fromStdString(nuvelo::numberedFileName(plain, n));
        if (!taken.contains(folder + QLatin1Char('/') + numbered) && !onDisk(folder, numbered))
            return folder + QLatin1Char('/') + numbered;
    }
    return std::nullopt;
}

TransferQueue::DestinationChoice chooseDestination(const QSet<QString>& taken, const QString& folder,
                                                   const QString& name, ExistingFilePolicy::Value policy,
                                                   DiskLookUp lookUp = {})
{
    using Choice = TransferQueue::DestinationChoice;
    const QString candidate = folder + QLatin1Char('/') + name;
    // The disk is asked once, and the answer decides both the first test and the skip case.
    const bool onDisk = lookUp(folder, name);
    // A name free both on disk and among the claims is used whatever the policy.
    if (!onDisk && !taken.contains(candidate))
        return {Choice::use, candidate};
    switch (policy) {
    case ExistingFilePolicy::replace:
        // Replace writes over the existing file under the same name.
        return {Choice::use, candidate};
    case ExistingFilePolicy::skip:
        // Only a file that is there is skipped: one a running download is still writing may never arrive, so
        // this one takes a numbered name as keep-both would.
        if (onDisk)
            return {Choice::skip, candidate};
        break;
    case ExistingFilePolicy::keepBoth:
        break;
    }
    // A use with an empty path means all 999 names were taken; endClaimedDownload reports that.
    return {Choice::use, freeName(taken, folder, name, lookUp).value_or(QString())};
}

// The last piece of a destination's path: the name inside its folder.
QString leafOf(const QString& path)
{
    // Example: "/d/a/x.txt" gives "x.txt".
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

QString folderOf(const QString& path)
{
    // Example: "/d/a/x.txt" gives "/d/a".
    return path.left(path.lastIndexOf(QLatin1Char('/')));
}
} // namespace

TransferQueue::DestinationChoice TransferQueue::TakenDestinations::claim(const QString& folder, const QString& name,
                                                                         ExistingFilePolicy::Value policy, int folderFD)
{
    // Choosing and claiming happen under one lock, so two downloads cannot both pick the same free
    // name.
    std::lock_guard lock(mutex);
    DestinationChoice choice = chooseDestination(paths, folder, name, policy, DiskLookUp{folderFD});
    // Only a path that will be written is claimed; a skip or an empty path claims nothing.
    if (choice.value == DestinationChoice::use && !choice.url.isEmpty())
        paths.insert(choice.url);
    return choice;
}

void TransferQueue::TakenDestinations::release(const QString& path)
{
    std::lock_guard lock(mutex);
    // Called once the fetch has ended, successful or not, so the name is free again.
    paths.remove(path);
}

std::optional<QString> TransferQueue::keepBothURL(const QString& folder, const QString& name) const
{
    std::lock_guard lock(m_taken->mutex);
    // No open folder here, so the disk is asked by path.
    return freeName(m_taken->paths, folder, name);
}

TransferQueue::DestinationChoice TransferQueue::destinationChoice(const QString& folder, const QString& name) const
{
    const ExistingFilePolicy::Value policy = m_policy->load();
    std::lock_guard lock(m_taken->mutex);
    // Asks without claiming: the result may be out of date by the time a download claims.
    return chooseDestination(m_taken->paths, folder, name, policy);
}

void TransferQueue::skipDownload(Transfer& transfer, const QString& destination)
{
    // The path of the file that was already there is recorded as the row's local file.
    transfer.setLocalURL(destination);
    transfer.setState(Transfer::State::skipped);
    log(int(B2LogLevel::notice),
        QStringLiteral("Skipped ") + transfer.displayName() + QStringLiteral(", already in the destination folder"),
        destination);
}

void TransferQueue::failDownload(Transfer& transfer, const std::exception_ptr& error)
{
    // A cancellation ends as cancelled. Only when quitting is it logged, with the note that what
    // had arrived was removed.
    if (nuvelo::isCancellation(error)) {
        if (m_quitting && transfer.isActive())
            log(int(B2LogLevel::notice), QStringLiteral("Stopped ") + transfer.displayName() + kStoppedAtQuit,
                QStringLiteral("What had arrived was removed."));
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
    // No checksum outcome, as with a download by name, gives a plain log line.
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

void TransferQueue::downloadWork(const DownloadInputs& in, DownloadResult& result, std::stop_token stop)
{
    // The destination names the folder by its descriptor, the chosen leaf name, the placement, and
    // the file's plain name.
    const nuvelo::B2FileDestination destination{in.folderFD, nativePath(in.name).toStdString(), in.placement,
                                                nativePath(in.plainName).toStdString()};
    std::optional<std::string> placed;
    if (in.fileID) {
        // The report of the whole file waits for the answer and arrives with it.
        auto reporter = [inner = progressReporter(in.queue, in.mailbox, in.record, in.generation), &result](std::int64_t done,
                                                                                              std::int64_t total) {
            // The last report, with done reaching total, is held back in the result instead of
            // posted. Example: total 500 with done 500 is kept; done 200 is posted at once.
            if (total >= 1 && done >= total)
                result.last = std::make_pair(done, total);
            else
                inner(done, total);
        };
        nuvelo::B2PlacedDownload download =
            in.client->downloadFileByID(in.fileID->toStdString(), destination, true, reporter, stop);
        result.checksum = download.metadata.checksum;
        placed = std::move(download.name);
    } else {
        // By name, the whole file is fetched into memory before anything is written.
        const nuvelo::B2DownloadedFile file =
            in.client->downloadFileByName(in.bucketName, in.fileName, std::nullopt, true, stop);
        // A stop seen after the fetch ends the download before anything is placed.
        if (stop.stop_requested())
            throw nuvelo::B2CancellationError();
        // Staged privately in the folder and placed as a fetch by ID is: never written through a link there.
        placed = nuvelo::placeNewFile(destination, file.data, file.sourceModified());
    }
    // No name back means the file was not placed; endFileDownload takes that as a skip.
    if (placed)
        result.placedName = QFile::decodeName(QByteArray::fromStdString(*placed));
}

void TransferQueue::endFileDownload(Transfer& transfer, const QString& destination, bool byID,
                                    const DownloadResult& result, std::exception_ptr error)
{
    // The held-back final report is applied before the outcome, so the row reaches its full size
    // before it finishes.
    if (const auto& report = result.last) {
        transfer.recordProgress(report->first, now());
        log(int(B2LogLevel::info), transfer.progressLogMessage(report->first, report->second));
    }
    // A stop that came after the file was placed changes nothing: the file is whole in its folder.
    if (error)
        return failDownload(transfer, error);
    // Nothing placed and no error: the name was taken by the time the file was placed.
    if (!result.placedName) {
        // Skip: the name was taken by the time the file was placed, and what is there stays.
        return skipDownload(transfer, destination);
    }
    // The name actually used may differ from the one claimed; the folder of the claim and the
    // placed leaf make the local path.
    finishDownload(transfer, folderOf(destination) + QLatin1Char('/') + *result.placedName,
                   byID ? result.checksum : std::nullopt);
}

std::exception_ptr TransferQueue::fetchClaimed(DownloadInputs in, const DestinationChoice& choice,
                                               ExistingFilePolicy::Value policy, TakenDestinations& taken,
                                               DownloadResult& result, std::stop_token stop)
{
    // A skip, or no free name, fetches nothing and claims nothing.
    if (!fetches(choice))
        return nullptr;
    in.name = leafOf(choice.url);
    // The plain name is the remote name's last piece; when that is empty the chosen name stands in
    // for it.
    in.plainName = Transfer::displayNameOf(QString::fromStdString(in.fileName));
    if (in.plainName.isEmpty())
        in.plainName = in.name;
    // The policy as read when the claim was made goes with the fetch.
    in.placement = placementFor(policy);
    std::exception_ptr error;
    try {
        downloadWork(in, result, stop);
    } catch (...) {
        error = std::current_exception();
    }
    // Released whether the fetch succeeded, failed or was stopped.
    taken.release(choice.url);
    return error;
}

void TransferQueue::endClaimedDownload(Transfer& transfer, const DestinationChoice& choice, bool byID,
                                       const DownloadResult& result, std::exception_ptr error)
{
    const QString name = transfer.displayName();
    // Skip first, then no free name, then the fetch's own outcome.
    if (choice.value == DestinationChoice::skip) {
        skipDownload(transfer, choice.url);
    } else if (choice.url.isEmpty()) {
        failDownload(transfer, std::make_exception_ptr(std::runtime_error(
                                   QStringLiteral("Every name from “%1” to its 999th numbered copy is taken in the "
                                                  "destination folder")
                                       .arg(name)
                                       .toStdString())));
    } else {
        endFileDownload(transfer, choice.url, byID, result, std::move(error));
    }
}

void TransferQueue::runDownload(std::shared_ptr<Transfer> transfer, std::shared_ptr<B2Session> session,
                                const nuvelo::B2Bucket& bucket, const QString& folder,
                                const std::optional<QString>& fileID, std::stop_token stop, Done done)
{
    const quint64 generation = transfer->generation();
    transfer->setState(Transfer::State::running);
    const QString name = transfer->displayName();
    // Checked before anything is opened or claimed; the record fails at once and frees its slot.
    if (writesOutsideItsFolder(name)) {
        failDownload(*transfer, std::make_exception_ptr(std::runtime_error(kOutsideTheFolder.toStdString())));
        return done();
    }
    std::shared_ptr<OpenFolder> open;
    try {
        // Held by shared_ptr so the descriptor stays open inside the work closure until the fetch
        // ends.
        open = std::make_shared<OpenFolder>(openFolderChain(folder, {}));
    } catch (...) {
        failDownload(*transfer, std::current_exception());
        return done();
    }
    const ExistingFilePolicy::Value policy = m_policy->load();
    // Claimed on the GUI thread, before the work starts.
    const DestinationChoice choice = m_taken->claim(folder, name, policy, open->fd());
    // A skip or no free name ends here, without a worker.
    if (!fetches(choice)) {
        endClaimedDownload(*transfer, choice, false, {}, nullptr);
        return done();
    }

    DownloadInputs in;
    in.queue = this;
    in.mailbox = m_mailbox;
    in.record = transfer.get();
    in.generation = generation;
    in.client = session->client();
    in.bucketName = bucket.bucketName;
    in.fileName = transfer->remoteName().toStdString();
    in.fileID = fileID;
    in.folderFD = open->fd();
    // Written by the worker before its answer is posted, read on the GUI thread after: the post orders them.
    auto result = std::make_shared<DownloadResult>();
    auto error = std::make_shared<std::exception_ptr>();
    // The work's own exception slot is unused: fetchClaimed catches everything and hands it back
    // through `error`.
    background([in = std::move(in), choice, policy, taken = m_taken, open, result, error, stop] {
                   *error = fetchClaimed(in, choice, policy, *taken, *result, stop);
               },
               [this, transfer, choice, byID = fileID.has_value(), result, error, generation,
                done = std::move(done)](std::exception_ptr) {
                   // The answer is applied only while the generation matches; Done is called
                   // either way.
                   if (transfer->generation() == generation)
                       endClaimedDownload(*transfer, choice, byID, *result, *error);
                   done();
               });
}

// ---- folder runs ----

std::optional<QString> TransferQueue::notUploadableText(const QString& path)
{
    struct stat info {};
    // A path that cannot be stat'ed is not refused here; opening it later gives the reason.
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
    // The top folder is opened first. If that fails, the scan is empty and the folder is named as
    // unreadable only if it exists.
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
    // A stack of open iterators, one for each folder level; the deepest is worked on first.
    while (!stack.empty()) {
        Level& level = stack.back();
        // A finished level is removed and its parent carries on.
        if (level.it == fs::directory_iterator()) {
            stack.pop_back();
            continue;
        }
        const fs::directory_entry entry = *level.it;
        // Copied before the increment and the push_back below: growing the stack may move its
        // storage, and `level` would then no longer be valid.
        const std::string levelRelative = level.relative;
        // Advanced before the entry is handled, so the next loop takes the following entry.
        level.it.increment(error);
        if (error) {
            // The iterator has ended: the rest of this folder could not be listed.
            scan.unreadable.append(levelRelative.empty() ? QFileInfo(QDir::cleanPath(folder)).fileName()
                                                         : text(levelRelative.substr(0, levelRelative.size() - 1)));
            error.clear();
        }
        const std::string relative = levelRelative + entry.path().filename().string();
        // symlink_status describes the entry itself, so a link is seen as a link and not as what
        // it points to.
        const fs::file_status status = entry.symlink_status(error);
        if (error) {
            scan.unreadable.append(text(relative));
            error.clear();
            continue;
        }
        if (fs::is_symlink(status))
            continue; // links are not followed
        if (fs::is_directory(status)) {
            // A sub-folder that cannot be opened is named and skipped, and the scan goes on.
            fs::directory_iterator sub(entry.path(), error);
            if (error) {
                scan.unreadable.append(text(relative));
                error.clear();
                continue;
            }
            stack.push_back({std::move(sub), relative + "/"});
            continue;
        }
        // Pipes, sockets, devices and the like are listed for the log, not uploaded.
        if (!fs::is_regular_file(status)) {
            scan.special.append(text(relative));
            continue;
        }
        std::error_code sizeError;
        const auto size = entry.file_size(sizeError);
        FoundFile file;
        file.url = text(entry.path().string());
        file.relativePath = text(relative);
        // A size that cannot be read counts as 0; the upload measures the file again when it opens
        // it.
        file.size = sizeError ? 0 : qint64(size);
        scan.files.push_back(std::move(file));
    }
    return scan;
}

bool TransferQueue::folderRunAnswered(Transfer& run, quint64 generation)
{
    // Always balanced with the quietWorkerStarted of the run, even when the answer is stale and
    // discarded.
    quietWorkerEnded();
    if (run.generation() != generation)
        return false;
    // A run that fails before its scan ends still stops showing "scanning".
    run.setScanning(false);
    return true;
}

void TransferQueue::recordFileOutcome(Transfer& file, Transfer& run)
{
    // The file is no longer in progress. Its size is added to the run's finished bytes, and those
    // bytes are shown until the next file reports.
    run.setActiveChild(nullptr);
    run.setBytesFromFinishedFiles(run.bytesFromFinishedFiles() + file.byteCount());
    run.setBytesTransferred(run.bytesFromFinishedFiles());
    // A cancelled file counts as neither completed nor failed.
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

void TransferQueue::finishFolderRun(Transfer& run, bool stopAsked, const QString& verb, const QString& place,
                                    int unreadable)
{
    // Unreadable entries count towards the total. Example: 10 files and 2 unreadable give 12.
    const int count = run.fileCount().value_or(0) + unreadable;
    // The end says what was done, not that a stop was asked for: a stop that came after the last file was placed
    // (or failed) cut nothing off, and the run is as finished as its files. A file the stop cut off counts as
    // neither.
    const bool cutShort =
        stopAsked && run.filesCompleted() + run.filesFailed() < run.fileCount().value_or(0);
    if (cutShort) {
        run.setState(Transfer::State::cancelled);
        log(int(B2LogLevel::notice), QStringLiteral("Stopped after %1 of %2 files").arg(run.filesCompleted()).arg(count),
            run.remoteName());
    } else if (run.filesFailed() < 1 && unreadable < 1) {
        run.setState(Transfer::State::finished);
        log(int(B2LogLevel::notice),
            QStringLiteral("%1 %2 files from %3").arg(verb).arg(run.filesCompleted()).arg(run.displayName()),
            QStringLiteral("to ") + place);
    } else {
        // Example: 1 failed, 2 unreadable, 9 completed of 10 gives "1 of 12 files failed; 2 could
        // not be read".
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

void TransferQueue::runFolderUpload(std::shared_ptr<Transfer> run, std::shared_ptr<B2Session> session,
                                    const nuvelo::B2Bucket& bucket, const QString& folder, const QString& remotePrefix,
                                    std::stop_token stop, Done done)
{
    run->setState(Transfer::State::running);
    // One quiet worker for the run: its per-file posts are taken by the repeating timer.
    quietWorkerStarted();
    const quint64 generation = run->generation();
    const QString folderName = QFileInfo(QDir::cleanPath(folder)).fileName();
    // The files go up one after another on one worker, which never waits for this thread between them: what each
    // file needs from this thread's objects is read here, once, and what happens to it comes back through the
    // mailbox, in order.
    UploadInputs common;
    common.queue = this;
    common.self = this;
    common.mailbox = m_mailbox;
    common.threshold = m_largeFileThreshold;
    common.client = session->client();
    // One bucket copy shared by the run's files.
    common.bucket = sharedBucket(bucket);
    common.turnedOff = m_settings.value(QStringLiteral("recordWholeFileChecksum")).toBool();
    // The run's own skip flag becomes each file's folder flag, so skipChecksumNow on the run
    // reaches every file after it.
    common.folderSkip = run->skipChecksum();
    auto scan = std::make_shared<FolderScan>();
    Transfer* const record = run.get();
    QThread* const home = thread();

    // Everything the work needs is copied in, so nothing of the queue is read on the worker.
    auto work = [common, scan, record, generation, home, folder, folderName, remotePrefix, stop] {
        TransferQueue* const queue = common.queue;
        const std::shared_ptr<Mailbox>& mailbox = common.mailbox;
        *scan = scanFolder(folder);
        qint64 total = 0;
        for (const FoundFile& file : scan->files)
            total += file.size;
        // Count, size and warnings reach the run before its first file is posted.
        postTo(mailbox, record, generation, [queue, scan, folderName, total](Transfer& run) {
            run.setScanning(false);
            run.setFileCount(int(scan->files.size()));
            run.setByteCount(total);
            queue->log(int(B2LogLevel::info), QStringLiteral("Scanned %1: %2 files").arg(folderName).arg(scan->files.size()),
                       formattedBytes(total));
            for (const QString& path : std::as_const(scan->special))
                queue->log(int(B2LogLevel::warning), QStringLiteral("Skipped ") + path + QStringLiteral(", not a regular file"),
                           QStringLiteral("A named pipe, socket or device holds nothing to upload."));
            for (const QString& path : std::as_const(scan->unreadable))
                queue->log(int(B2LogLevel::warning), QStringLiteral("Could not read ") + path,
                           QStringLiteral("Left out of the upload of ") + folderName + QLatin1Char('.'));
        }, kQuietly);
        // A stop ends the loop before the next file; the file underway ends through its own stop
        // token.
        for (const FoundFile& found : scan->files) {
            if (stop.stop_requested())
                break;
            // Made on the worker with the next generation; no object of the GUI thread is touched.
            auto file = Transfer::make(Transfer::Kind::upload, remotePrefix + found.relativePath, found.size);
            // Moved to the GUI thread, so its signals are delivered there and make's deleter can
            // delete it at once.
            file->moveToThread(home);
            UploadInputs in = common;
            in.record = file.get();
            in.generation = file->generation();
            in.source = found.url;
            in.type = contentType(found.url);
            in.queuedSize = found.size;
            in.fileName = file->remoteName().toStdString();
            // The file's own flag; skipChecksumNow raises it for the file in progress.
            in.skip = file->skipChecksum();
            // The file gets its run, bucket and local path on the GUI thread before it is shown as
            // the active child.
            postTo(mailbox, record, generation, [file, url = found.url, bucket = common.bucket](Transfer& run) {
                file->setParentRun(&run);
                file->setFolderSkipChecksum(run.skipChecksum());
                file->setLocalURL(url);
                file->setBucket(bucket);
                file->setState(Transfer::State::running);
                run.setActiveChild(file);
            }, kQuietly);
            // A failure of one file is caught here and reported; the loop goes on with the next
            // file.
            std::exception_ptr error;
            try {
                uploadWork(in, stop);
            } catch (...) {
                error = std::current_exception();
            }
            // The file's outcome and the run's counts are applied together, in order after its
            // setup.
            postTo(mailbox, record, generation, [queue, file, error](Transfer& run) {
                queue->endFileUpload(*file, *file->bucket(), error);
                queue->recordFileOutcome(*file, run);
            }, kQuietly);
        }
    };
    background(std::move(work), [this, run, generation, scan, folderName, stop, done = std::move(done),
                                 bucketID = QString::fromStdString(bucket.bucketID),
                                 place = QString::fromStdString(bucket.bucketName)](std::exception_ptr error) {
        Transfer& run_ = *run;
        // A stale answer only calls Done.
        if (!folderRunAnswered(run_, generation))
            return done();
        // An exception escaping the work, such as one from the scan, fails the whole run.
        if (error) {
            run_.setState(Transfer::State::failure(errorText(error)));
            Q_EMIT uploadEnded(false, bucketID);
            return done();
        }
        // Only when there is neither a file nor an unreadable entry; special files alone also lead
        // here.
        if (scan->files.empty() && scan->unreadable.isEmpty()) {
            run_.setState(Transfer::State::failure(QStringLiteral("Nothing to upload, the folder is empty")));
            log(int(B2LogLevel::warning),
                QStringLiteral("Nothing uploaded from ") + folderName + QStringLiteral(", it holds no files"),
                QStringLiteral("B2 stores name prefixes rather than folders, so an empty folder cannot exist there"));
            Q_EMIT uploadEnded(false, bucketID);
            return done();
        }
        const int unreadable = int(scan->unreadable.size());
        // stop_requested is read on the GUI thread when the answer arrives; finishFolderRun weighs
        // it against what the files reached.
        finishFolderRun(run_, stop.stop_requested(), QStringLiteral("Uploaded"), place, unreadable);
        // Success only with no failed file and nothing left unreadable.
        Q_EMIT uploadEnded(run_.filesFailed() == 0 && unreadable == 0, bucketID);
        done();
    });
}

QString TransferQueue::folderRunRootName(const QString& prefix)
{
    // Example: "backups/photos/" gives "photos"; an empty prefix gives "Download".
    const QStringList pieces = prefix.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const QString name = pieces.isEmpty() ? QString() : pieces.last();
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || name.contains(QChar(0)))
        return QStringLiteral("Download");
    return name;
}

std::optional<QString> TransferQueue::sanitizedRelativePath(const QString& path)
{
    // Refused: empty, absolute, or containing NUL.
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.contains(QChar(0)))
        return std::nullopt;
    // Any empty piece, such as from "a//b" or a trailing slash in "a/", or a "." or ".." piece,
    // refuses the path.
    for (const QString& piece : path.split(QLatin1Char('/'))) {
        if (piece.isEmpty() || piece == QLatin1String(".") || piece == QLatin1String(".."))
            return std::nullopt;
    }
    return path;
}

namespace {
// Why a folder could not be made at `below` (relative to the download folder): what is there instead.
QString inTheWayText(const QString& below, mode_t mode)
{
    // Links are tested first, because lstat shows them as links.
    const QString what = S_ISLNK(mode)   ? QStringLiteral("a link, which is not followed")
                         : S_ISREG(mode) ? QStringLiteral("a file, not a folder")
                                         : specialKind(mode).value_or(QStringLiteral("something else")) +
                                               QStringLiteral(", not a folder");
    return QStringLiteral("“") + below + QStringLiteral("” in the download folder is ") + what +
           QStringLiteral(", so nothing was written there");
}

QString notMadeText(const QString& below, int error)
{
    return QStringLiteral("Could not make the folder “") + below + QStringLiteral("”: ") +
           QString::fromLocal8Bit(std::strerror(error));
}
} // namespace

std::optional<QString> TransferQueue::makeFolders(const QString& base, const QString& relative, QString* obstacle)
{
    // Every refusal gives no path, with the reason written to `obstacle` when the caller passed
    // one.
    const auto refuse = [obstacle](const QString& why) -> std::optional<QString> {
        if (obstacle)
            *obstacle = why;
        return std::nullopt;
    };
    QString path = base;
    QString below;
    for (const QString& piece : relative.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        // "." or ".." would climb out of the base.
        if (piece == QLatin1String(".") || piece == QLatin1String(".."))
            return refuse(QStringLiteral("“") + relative + QStringLiteral("” would lead outside the download folder"));
        path += QLatin1Char('/') + piece;
        below += (below.isEmpty() ? QString() : QStringLiteral("/")) + piece;
        const QByteArray native = nativePath(path);
        struct stat info {};
        // lstat, so a link is seen as itself and refused below rather than walked through.
        if (::lstat(native.constData(), &info) != 0) {
            if (errno != ENOENT)
                return refuse(notMadeText(below, errno));
            // EEXIST is accepted: something made between the lstat and mkdir is checked by the
            // next lstat.
            if (::mkdir(native.constData(), 0777) != 0 && errno != EEXIST)
                return refuse(notMadeText(below, errno));
            // Asked again so that the test below sees what is there now.
            if (::lstat(native.constData(), &info) != 0)
                return refuse(notMadeText(below, errno));
        }
        // A link here could lead anywhere: only a real folder is entered.
        if (!S_ISDIR(info.st_mode))
            return refuse(inTheWayText(below, info.st_mode));
    }
    return path;
}

namespace {
// A file of a folder download as worked out before it is fetched: its name checked and its folder made.
struct PreparedFile {
    // fetch goes ahead; refused means the name is not safe; noFolder means a folder could not be
    // made.
    enum Outcome { fetch, refused, noFolder };
    QString fileName;
    Outcome outcome = fetch;
    QStringList folders; // the folders below the download folder that hold it, the run's own first
    QString obstacle;    // with noFolder: what stood where a folder had to be made
    // One of those folders has the name of a file of the run, which comes down first: made when this file's turn
    // comes, or the file would find a folder in its place and take it for one that was there before.
    bool foldersWhenDue = false;
};

// Prepares the files of a listing in order on a thread of its own, up to kAhead of them ahead of what next() has
// taken. The helper is woken only when half of that is left, not for every file taken, and ends as soon as the
// run is stopped.
class PreparedFiles {
public:
    using Prepare = std::function<PreparedFile(const nuvelo::B2FileVersion&)>;

    // `files` is held by reference, so the listing must outlive this object; the run declares it
    // first.
    PreparedFiles(const std::vector<nuvelo::B2FileVersion>& files, Prepare prepare, std::stop_token runStop)
        : m_helper([this, &files, prepare = std::move(prepare), runStop](std::stop_token quit) {
              // On any exit of the helper, m_finished is set and next() woken, so a waiting next()
              // returns instead of waiting forever.
              const auto finished = qScopeGuard([this] {
                  {
                      std::lock_guard lock(m_mutex);
                      m_finished = true;
                  }
                  m_changed.notify_all();
              });
              for (const nuvelo::B2FileVersion& version : files) {
                  {
                      std::unique_lock lock(m_mutex);
                      // Waits while kAhead files are ready. The wait ends early when the helper is
                      // asked to stop, and the helper then returns.
                      if (!m_changed.wait(lock, quit, [&] { return m_ready.size() < kAhead; }))
                          return;
                  }
                  // The run's stop is checked again, so no more folders are made once the run has
                  // been told to stop.
                  if (runStop.stop_requested())
                      return;
                  // prepare runs outside the lock; only the push onto the ready list is locked.
                  PreparedFile prepared = prepare(version);
                  {
                      std::lock_guard lock(m_mutex);
                      m_ready.push_back(std::move(prepared));
                  }
                  m_changed.notify_all();
              }
          }),
          m_onStop(runStop, [this] { m_helper.request_stop(); })
    {
    }
    ~PreparedFiles() { stop(); }

    // The next file in listing order; none once the helper has ended without it (the run was stopped).
    std::optional<PreparedFile> next()
    {
        std::unique_lock lock(m_mutex);
        // Waits for a ready file, or for the helper to end.
        m_changed.wait(lock, [&] { return !m_ready.empty() || m_finished; });
        if (m_ready.empty())
            return std::nullopt;
        PreparedFile prepared = std::move(m_ready.front());
        m_ready.pop_front();
        // The helper is woken only at half: with kAhead 16, when 8 remain.
        const bool wake = m_ready.size() == kAhead / 2;
        lock.unlock();
        if (wake)
            m_changed.notify_all();
        return prepared;
    }

    void stop()
    {
        // Joined, so the helper has stopped using `files` and `prepare` before they can go.
        if (m_helper.joinable()) {
            m_helper.request_stop();
            m_helper.join();
        }
    }

private:
    static constexpr std::size_t kAhead = 16;
    std::mutex m_mutex;
    std::condition_variable_any m_changed;
    std::deque<PreparedFile> m_ready;
    bool m_finished = false;
    std::jthread m_helper; // after the members it uses: it starts at once
    // Declared after m_helper: a stop_callback whose token is already stopped runs at once, and
    // the helper must exist by then.
    std::stop_callback<std::function<void()>> m_onStop;
};
} // namespace

void TransferQueue::runFolderDownload(std::shared_ptr<Transfer> run, std::shared_ptr<B2Session> session,
                                      const nuvelo::B2Bucket& bucket, const QString& prefix,
                                      const QString& destination, std::stop_token stop, Done done)
{
    run->setState(Transfer::State::running);
    // One quiet worker for the run, ended in folderRunAnswered.
    quietWorkerStarted();
    const quint64 generation = run->generation();
    const QString rootName = folderRunRootName(prefix);
    const QString root = destination + QLatin1Char('/') + rootName;
    // As the upload run: one worker lists the prefix, then fetches the files one after another without waiting
    // for this thread between them. Each file reads the policy for names already there as its fetch starts.
    DownloadInputs common;
    common.queue = this;
    common.mailbox = m_mailbox;
    common.client = session->client();
    common.bucketName = bucket.bucketName;
    const SharedPolicy policy = m_policy;
    const std::shared_ptr<TakenDestinations> taken = m_taken;
    const std::shared_ptr<const nuvelo::B2Bucket> shared = sharedBucket(bucket);
    Transfer* const record = run.get();
    QThread* const home = thread();
    // The number of files listed, written by the work and read in the answer.
    auto listed = std::make_shared<int>(0);

    auto work = [common, policy, taken, shared, record, generation, home, prefix, destination, rootName, listed, stop] {
        TransferQueue* const queue = common.queue;
        const std::shared_ptr<Mailbox>& mailbox = common.mailbox;
        std::vector<nuvelo::B2FileVersion> files;
        std::optional<std::string> start;
        const std::string prefixText = prefix.toStdString();
        for (;;) {
            // Pages of up to 1000 names below the prefix, following nextFileName until no page is
            // left or a stop is asked.
            nuvelo::B2FileListPage page =
                common.client->listFileNames(shared->bucketID, start, 1000, prefixText, std::nullopt, stop);
            // Folder markers in the listing are left out; only files are fetched.
            for (nuvelo::B2FileVersion& version : page.files)
                if (!version.isFolder())
                    files.push_back(std::move(version));
            if (!page.nextFileName || stop.stop_requested())
                break;
            start = page.nextFileName;
        }
        qint64 total = 0;
        for (const nuvelo::B2FileVersion& version : files)
            total += version.contentLength;
        *listed = int(files.size());
        postTo(mailbox, record, generation, [count = int(files.size()), total](Transfer& run) {
            run.setScanning(false);
            run.setFileCount(count);
            run.setByteCount(total);
        }, kQuietly);
        // The names the run's files take below its folder: a folder made ahead must not take one of them.
        QSet<QString> fileNames;
        // Each name is taken below the prefix. Example: prefix "p/" and "p/a/b" give "a/b".
        for (const nuvelo::B2FileVersion& version : files)
            fileNames.insert(QString::fromStdString(version.fileName).mid(prefix.size()));
        // A helper checks each file's name and makes its folders a few files ahead, while the one before it comes
        // down: that asks the disk, and between two files it would hold up the next request. What it finds reaches
        // the run in listing order, on this thread.
        PreparedFiles ahead(files, [&](const nuvelo::B2FileVersion& version) {
            PreparedFile prepared;
            prepared.fileName = QString::fromStdString(version.fileName);
            // The name below the prefix must pass sanitizedRelativePath, or the file is refused.
            const std::optional<QString> relative = sanitizedRelativePath(prepared.fileName.mid(prefix.size()));
            if (!relative) {
                prepared.outcome = PreparedFile::refused;
                return prepared;
            }
            const int slash = relative->lastIndexOf(QLatin1Char('/'));
            // The run's root folder first, then the file's own folders. Example: root "photos" and
            // "a/b.jpg" give "photos/a".
            const QString folders = rootName + (slash < 0 ? QString() : QLatin1Char('/') + relative->left(slash));
            prepared.folders = folders.split(QLatin1Char('/'));
            // Each leading part of the path is checked against the run's file names. Example: a
            // file "a" and "a/b.jpg" mark the second as due.
            for (int at = relative->indexOf(QLatin1Char('/')); at >= 0 && !prepared.foldersWhenDue;
                 at = relative->indexOf(QLatin1Char('/'), at + 1))
                prepared.foldersWhenDue = fileNames.contains(relative->left(at));
            // Folders are made ahead unless the file is due; a failure is kept as the obstacle.
            if (!prepared.foldersWhenDue && !makeFolders(destination, folders, &prepared.obstacle))
                prepared.outcome = PreparedFile::noFolder;
            return prepared;
        }, stop);
        // Walked in listing order, one file per prepared result; next() stops early only if the
        // helper has ended.
        for (const nuvelo::B2FileVersion& version : files) {
            if (stop.stop_requested())
                break;
            std::optional<PreparedFile> prepared = ahead.next();
            if (!prepared)
                break;
            const QString& fileName = prepared->fileName;
            // A refused name counts as failed, with no record of its own.
            if (prepared->outcome == PreparedFile::refused) {
                postTo(mailbox, record, generation, [queue, fileName](Transfer& run) {
                    run.setFilesFailed(run.filesFailed() + 1);
                    queue->log(int(B2LogLevel::error), QStringLiteral("Refused to download ") + fileName,
                               kOutsideTheFolder);
                }, kQuietly);
                continue;
            }
            // The due folders are made only now, once the file that shares a name with them has
            // been handled.
            if (prepared->foldersWhenDue &&
                !makeFolders(destination, prepared->folders.join(QLatin1Char('/')), &prepared->obstacle))
                prepared->outcome = PreparedFile::noFolder;
            // A folder that could not be made also counts as failed, with no record.
            if (prepared->outcome == PreparedFile::noFolder) {
                postTo(mailbox, record, generation, [queue, fileName, obstacle = prepared->obstacle](Transfer& run) {
                    run.setFilesFailed(run.filesFailed() + 1);
                    queue->log(int(B2LogLevel::error),
                               QStringLiteral("Download of ") + fileName + QStringLiteral(" failed"), obstacle);
                }, kQuietly);
                continue;
            }
            // Like the upload run's files: made on the worker, then moved to the GUI thread.
            auto file = Transfer::make(Transfer::Kind::download, fileName, version.contentLength);
            file->moveToThread(home);
            postTo(mailbox, record, generation, [file, shared](Transfer& run) {
                file->setParentRun(&run);
                file->setBucket(shared);
                file->setState(Transfer::State::running);
                run.setActiveChild(file);
            }, kQuietly);
            // The folder the file goes into, below the destination.
            const QString folderPath = destination + QLatin1Char('/') + prepared->folders.join(QLatin1Char('/'));
            const QString name = file->displayName();
            DestinationChoice choice;
            DownloadResult result;
            std::exception_ptr error;
            try {
                // Opened again right before the fetch, refusing links: a folder swapped since it was made is not
                // written through.
                const OpenFolder folder = openFolderChain(destination, prepared->folders);
                const ExistingFilePolicy::Value now = policy->load();
                // Claimed within the folder that was just opened.
                choice = taken->claim(folderPath, name, now, folder.fd());
                DownloadInputs in = common;
                in.record = file.get();
                in.generation = file->generation();
                in.fileName = version.fileName;
                // A file with an ID is fetched by ID; one without is fetched by name.
                if (version.fileID)
                    in.fileID = QString::fromStdString(*version.fileID);
                in.folderFD = folder.fd();
                error = fetchClaimed(std::move(in), choice, now, *taken, result, stop);
            } catch (...) {
                choice = {DestinationChoice::use, folderPath + QLatin1Char('/') + name};
                error = std::current_exception();
            }
            // What the fetch left is the file's outcome, whenever its answer reaches the GUI thread: a file stored
            // before the stop was seen here counts as downloaded.
            postTo(mailbox, record, generation,
                   [queue, file, choice, byID = version.fileID.has_value(), result = std::move(result),
                    error](Transfer& run) {
                       queue->endClaimedDownload(*file, choice, byID, result, error);
                       queue->recordFileOutcome(*file, run);
                   }, kQuietly);
        }
    };
    // Applied on the GUI thread after every item this work posted.
    background(std::move(work), [this, run, generation, root, listed, stop, done = std::move(done)](std::exception_ptr error) {
        Transfer& run_ = *run;
        // A stale answer only calls Done.
        if (!folderRunAnswered(run_, generation))
            return done();
        if (error) {
            // A stop while a page was on its way is the user's stop, not a failure.
            if (nuvelo::isCancellation(error))
                run_.setState(Transfer::State::cancelled);
            else
                run_.setState(Transfer::State::failure(errorText(error)));
            return done();
        }
        // An empty listing fails the run.
        if (*listed == 0) {
            run_.setFileCount(0);
            run_.setState(Transfer::State::failure(QStringLiteral("Nothing to download, the folder is empty")));
            return done();
        }
        // The row's local path is the run's root folder.
        run_.setLocalURL(root);
        finishFolderRun(run_, stop.stop_requested(), QStringLiteral("Downloaded"), root);
        done();
    });
}
