/*
 * Counts the user-confirmed work that is running and runs it on a background task, so the GUI
 * knows what is still going and the end of the process can wait for it. start() raises a kind's
 * count before the work is spawned and lowers it only after `done` has run, and each change emits
 * runningChanged. post() queues changes onto this object's thread in order. At exit, beginQuit
 * stops the shared quit token, and waitUntilEnded spins a local event loop so that posted changes
 * and completions keep arriving until the counts reach zero or the deadline passes.
 */
#include "ConfirmedWork.h"

#include <QEventLoop>
#include <QTimer>

// The task is parented to this object, which is never destroyed, so spawned work is never torn
// down with a view.
ConfirmedWork::ConfirmedWork() : m_task(this) {}

ConfirmedWork& ConfirmedWork::shared()
{
    // Never destroyed: work still posting at the very end finds it there.
    static auto* operations = new ConfirmedWork;
    return *operations;
}

// Maps a kind to its counter. unshownKey falls through to unshownKeys, which total() leaves out,
// so the quit wait never holds for such work.
int& ConfirmedWork::count(Kind kind)
{
    switch (kind) {
    case Kind::setUp: return m_counts.setUps;
    case Kind::removal: return m_counts.removals;
    case Kind::repair: return m_counts.repairs;
    case Kind::keyChange: return m_counts.keyChanges;
    case Kind::keySync: return m_counts.keySyncs;
    case Kind::bucketDeletion: return m_counts.bucketDeletions;
    case Kind::fileDeletion: return m_counts.fileDeletions;
    case Kind::fileChange: return m_counts.fileChanges;
    case Kind::bucketChange: return m_counts.bucketChanges;
    case Kind::bucketCreation: return m_counts.bucketCreations;
    case Kind::cleanup: return m_counts.cleanups;
    case Kind::copyMove: return m_counts.copyMoves;
    case Kind::unshownKey: break;
    }
    return m_counts.unshownKeys;
}

void ConfirmedWork::began(Kind kind)
{
    // The signal lets a waitUntilEnded loop look again at once rather than at its next timer tick.
    ++count(kind);
    Q_EMIT runningChanged();
}

void ConfirmedWork::ended(Kind kind)
{
    int& n = count(kind);
    // An ended() with no matching began() leaves the count at zero rather than letting it go
    // negative and hide other running work from total().
    if (n > 0)
        --n;
    Q_EMIT runningChanged();
}

void ConfirmedWork::start(std::optional<Kind> kind, std::function<void()> work,
                                  std::function<void(std::exception_ptr)> done)
{
    // Counting before the spawn means total() already includes the work at the moment it may begin
    // posting.
    if (kind)
        began(*kind);
    m_task.spawn([work = std::move(work)](std::stop_token) { work(); },
                 [this, kind, done = std::move(done)](TaskOutcome<std::monostate>& outcome) {
                     // `done` runs before ended(), so anyone reacting to runningChanged sees the
                     // outcome already applied.
                     if (done)
                         done(outcome.error);
                     if (kind)
                         ended(*kind);
                 });
}

void ConfirmedWork::post(std::function<void()> change)
{
    // A queued call to this object runs on the GUI thread, in posting order, whichever thread
    // posts.
    QMetaObject::invokeMethod(this, std::move(change), Qt::QueuedConnection);
}

bool ConfirmedWork::finishBeforeExit(std::chrono::milliseconds limit)
{
    // With nothing running, the quit token is left unstopped and no loop is spun.
    if (m_counts.total() == 0)
        return true;
    beginQuit();
    const bool ended = waitUntilEnded(std::chrono::steady_clock::now() + limit);
    // A process that goes on (a test) starts afresh: work still running keeps the stopped token it took.
    m_quitting = false;
    {
        std::lock_guard lock(m_quitMutex);
        m_quit = std::stop_source();
    }
    return ended;
}

void ConfirmedWork::beginQuit()
{
    if (m_quitting)
        return;
    std::stop_source quit;
    {
        std::lock_guard lock(m_quitMutex);
        // Copying the source shares its stop state, so stopping the copy stops the token that
        // workers hold.
        quit = m_quit;
    }
    // Outside the lock: the stop runs the work's callbacks, which may ask for the token again.
    quit.request_stop();
    m_quitting = true;
}

bool ConfirmedWork::waitUntilEnded(std::chrono::steady_clock::time_point deadline,
                                   const std::function<bool()>& alsoEnded)
{
    // True only when every counted kind is at zero and the extra condition, when one is given,
    // also holds.
    const auto ended = [&] { return m_counts.total() == 0 && (!alsoEnded || alsoEnded()); };
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    // Counts say when confirmed work ends; what `alsoEnded` asks about is looked at a few times a second.
    QTimer look;
    look.setInterval(20);
    const auto check = [&] {
        if (ended())
            loop.quit();
    };
    connect(&look, &QTimer::timeout, &loop, check);
    connect(this, &ConfirmedWork::runningChanged, &loop, check);
    // If the deadline has already passed (left at or below zero) or everything has ended, no loop
    // runs and the result is read at once.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!ended() && left.count() > 0) {
        limit.start(left);
        look.start();
        loop.exec();
    }
    return ended();
}
