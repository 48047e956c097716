#pragma once

#include "BackgroundTask.h"

#include <QObject>

#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

// Work the user confirmed that must reach a safe point whatever the views do: replication set-ups, removals and
// repairs, deleting or creating application keys, switching key sync, deleting a bucket, deleting, hiding or
// unhiding files (a folder, a selection, search results), legal holds, making a bucket or saving its settings,
// clean-ups, copies and moves. Its B2 calls run on the blocking pool; what it records (records, log lines, state) reaches the
// GUI thread through this process-wide object, in the order posted, so a pane, sheet or window that has gone loses
// nothing and a view that comes back finds the outcome where the work left it. The quit question counts what is
// running here. GUI thread, but `post` and `quitToken` may be called from any thread.
class ConfirmedWork : public QObject {
    Q_OBJECT

public:
    enum class Kind {
        setUp,
        removal,
        repair,
        keyChange,
        keySync,
        bucketDeletion,
        fileDeletion, // files or versions being deleted: a folder, a selection, search results
        fileChange,   // files being hidden, unhidden or put under or out of a legal hold
        bucketChange, // a bucket's settings being saved
        cleanup,
        copyMove,
        unshownKey, // a key being created, or created with its secret not shown yet: nothing to wait for, lost at quit
        bucketCreation, // a bucket being made
    };
    struct Counts {
        int setUps = 0;
        int removals = 0;
        int repairs = 0;
        int keyChanges = 0;
        int keySyncs = 0;
        int bucketDeletions = 0;
        int fileDeletions = 0;
        int fileChanges = 0;
        int bucketChanges = 0;
        int cleanups = 0;
        int copyMoves = 0;
        int unshownKeys = 0;
        int bucketCreations = 0; // buckets being made

        int replication() const { return setUps + removals + repairs; }
        // Work still running; the end of the process waits for it.
        int total() const
        {
            return replication() + keyChanges + keySyncs + bucketDeletions + fileDeletions + fileChanges +
                   bucketChanges + cleanups + copyMoves + bucketCreations;
        }
        friend bool operator==(const Counts&, const Counts&) = default;
    };

    // Made on first use, which is on the GUI thread; lives as long as the process.
    static ConfirmedWork& shared();

    Counts running() const { return m_counts; }
    void began(Kind kind);
    void ended(Kind kind);

    // Runs `work` on the pool beside any other; `done` gets its error (none on success) on the GUI thread, after
    // everything the work posted. Nothing stops the work once started but its own look at quitToken(). Work of no
    // kind (a pause, a resume) is not counted.
    void start(std::optional<Kind> kind, std::function<void()> work, std::function<void(std::exception_ptr)> done);
    // Runs `change` on the GUI thread behind everything posted before it.
    void post(std::function<void()> change);

    // For the end of the process, once the event loop has stopped: stops `quitToken()`, then delivers what the
    // running work posts until every operation has ended or `limit` has passed. Returns whether everything ended.
    bool finishBeforeExit(std::chrono::milliseconds limit);
    // The process begins to end: stops `quitToken()`. Once; never undone.
    void beginQuit();
    // Delivers what the running work posts until every operation has ended and `alsoEnded` (when given) holds,
    // or until `deadline`. Returns whether everything ended. GUI thread, with no event loop of its own running.
    bool waitUntilEnded(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& alsoEnded = {});
    bool isQuitting() const { return m_quitting; }
    // Stopped once when the process begins to end (beginQuit). Work that stops between requests at quit checks it
    // between items; any thread. Only finishBeforeExit, for a process that goes on (a test), makes a fresh one.
    std::stop_token quitToken() const
    {
        std::lock_guard lock(m_quitMutex);
        return m_quit.get_token();
    }

Q_SIGNALS:
    void runningChanged();

private:
    ConfirmedWork();
    int& count(Kind kind);

    BackgroundTask m_task;
    Counts m_counts;
    bool m_quitting = false;
    mutable std::mutex m_quitMutex; // workers read the token while a test's finishBeforeExit may renew it
    std::stop_source m_quit;
};
