#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThreadPool>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

// The application's pool for blocking work (B2 calls, disk I/O). Sized for threads that mostly wait, apart
// from Qt's global pool, which is sized to the cores: on a two-core machine two slow calls would hold every
// other pane's work behind them.
QThreadPool& blockingPool();

// Runs `change` on the GUI thread if `owner` still exists then; callable from any thread. The event goes to the
// application, not to the owner: the owner may be destroyed on the GUI thread at any moment, and an event posted to
// it meanwhile would outlive it. Whether it still exists is asked on the GUI thread, where it is destroyed. Take the
// QPointer on the GUI thread, before the work starts, never on the worker.
template <class T, class Change>
void postToOwner(const QPointer<T>& owner, Change change)
{
    QCoreApplication* application = QCoreApplication::instance();
    if (!application)
        return;
    QMetaObject::invokeMethod(
        application,
        [owner, change = std::move(change)]() mutable {
            if (owner)
                change();
        },
        Qt::QueuedConnection);
}

// What a piece of background work ended with: its value, or the exception it threw (a stop included).
template <class T>
struct TaskOutcome {
    std::optional<T> value;
    std::exception_ptr error;

    bool ok() const { return !error; }
    // The value, or the work's exception rethrown.
    T& get()
    {
        if (error)
            std::rethrow_exception(error);
        return *value;
    }
};

namespace detail {
template <class Work>
using TaskResultOf = std::invoke_result_t<Work&, std::stop_token>;
template <class Work>
using TaskValueOf =
    std::conditional_t<std::is_void_v<TaskResultOf<Work>>, std::monostate, TaskResultOf<Work>>;
} // namespace detail

// One model's background work. `run` starts work that supersedes the previous run (its stop is requested and
// its answer dropped: a late listing of an older generation is never shown); `spawn` starts work beside
// others. Answers come back on the owner's thread by queued invocation, so an owner that is gone receives
// nothing; destroying the task stops everything it started and drops every answer still to come.
class BackgroundTask {
public:
    explicit BackgroundTask(QObject* owner, QThreadPool* pool = nullptr);
    ~BackgroundTask();
    BackgroundTask(const BackgroundTask&) = delete;
    BackgroundTask& operator=(const BackgroundTask&) = delete;

    // `work(std::stop_token)` runs on the pool; `done(TaskOutcome<R>&)` runs on the owner's thread unless a
    // newer run or a cancel came first. Returns the run's generation.
    template <class Work, class Done>
    quint64 run(Work work, Done done)
    {
        const auto [generation, stop] = m_state->beginRun();
        start(std::move(work), std::move(done), generation, stop, /*superseding=*/true);
        return generation;
    }

    // Like `run`, but does not supersede anything: several spawned pieces run side by side. A cancel or the
    // task's end still stops them and drops their answers.
    template <class Work, class Done>
    void spawn(Work work, Done done)
    {
        const auto [epoch, stop] = m_state->spawnToken();
        start(std::move(work), std::move(done), epoch, stop, /*superseding=*/false);
    }

    // Stops the running work and drops every answer still to come.
    void cancel();
    // Blocks until no work started here is still running (answers are not waited for). An owner whose work
    // borrows objects that die with it calls this, after cancel(), before it goes.
    void waitForWork();
    // The newest run's generation; an answer carrying another one is stale.
    quint64 generation() const { return m_state->generation.load(); }
    // True from `run` until its answer has been delivered or dropped.
    bool isRunning() const { return m_state->running.load(); }

private:
    struct State {
        std::mutex mutex;
        std::atomic<quint64> generation{0};
        std::atomic<quint64> epoch{0}; // bumped by cancel: spawned work of an older epoch is dropped
        std::atomic<bool> running{false};
        std::atomic<bool> alive{true};
        std::stop_source runStop;
        std::stop_source spawnStop;
        std::condition_variable idle;
        int inFlight = 0; // under mutex

        std::pair<quint64, std::stop_token> beginRun();
        std::pair<quint64, std::stop_token> spawnToken();
        void stopAll();
    };

    template <class Work, class Done>
    void start(Work work, Done done, quint64 stamp, std::stop_token stop, bool superseding)
    {
        using Value = detail::TaskValueOf<Work>;
        std::shared_ptr<State> state = m_state;
        QPointer<QObject> owner = m_owner;
        {
            std::lock_guard lock(state->mutex);
            ++state->inFlight;
        }
        m_pool->start([state, owner, stamp, stop, superseding, work = std::move(work),
                       done = std::move(done)]() mutable {
            auto outcome = std::make_shared<TaskOutcome<Value>>();
            try {
                if constexpr (std::is_void_v<detail::TaskResultOf<Work>>) {
                    work(stop);
                    outcome->value.emplace();
                } else {
                    outcome->value.emplace(work(stop));
                }
            } catch (...) {
                outcome->error = std::current_exception();
            }
            {
                std::lock_guard lock(state->mutex);
                if (--state->inFlight == 0)
                    state->idle.notify_all();
            }
            if (!state->alive.load())
                return;
            postToOwner(owner, [state, stamp, superseding, outcome, done = std::move(done)]() mutable {
                if (!state->alive.load())
                    return;
                if (superseding) {
                    if (stamp != state->generation.load())
                        return; // superseded by a newer run, or cancelled
                    state->running.store(false);
                } else if (stamp != state->epoch.load()) {
                    return;
                }
                done(*outcome);
            });
        });
    }

    QPointer<QObject> m_owner;
    QThreadPool* m_pool;
    std::shared_ptr<State> m_state;
};
