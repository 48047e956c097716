#include "BackgroundTask.h"

namespace {

// Blocking calls mostly wait on the network, so the pool is sized for waiting, not for the cores.
constexpr int blockingThreads = 32;

struct BlockingPool : QThreadPool {
    BlockingPool() { setMaxThreadCount(blockingThreads); }
};

} // namespace

QThreadPool& blockingPool()
{
    // Never destroyed: a static's destructor would wait, without a bound, for work still running as the process
    // ends (an unlock prompt nobody answers, a request that never returns). The end of the process bounds that wait.
    static auto* pool = new BlockingPool;
    return *pool;
}

BackgroundTask::BackgroundTask(QObject* owner, QThreadPool* pool)
    : m_owner(owner)
    , m_pool(pool ? pool : &blockingPool())
    , m_state(std::make_shared<State>())
{
}

BackgroundTask::~BackgroundTask()
{
    m_state->alive.store(false);
    m_state->stopAll();
}

void BackgroundTask::waitForWork()
{
    std::unique_lock lock(m_state->mutex);
    m_state->idle.wait(lock, [&] { return m_state->inFlight == 0; });
}

void BackgroundTask::cancel()
{
    m_state->generation.fetch_add(1);
    m_state->epoch.fetch_add(1);
    m_state->running.store(false);
    m_state->stopAll();
}

std::pair<quint64, std::stop_token> BackgroundTask::State::beginRun()
{
    std::lock_guard lock(mutex);
    runStop.request_stop();
    runStop = std::stop_source();
    running.store(true);
    return {generation.fetch_add(1) + 1, runStop.get_token()};
}

std::pair<quint64, std::stop_token> BackgroundTask::State::spawnToken()
{
    std::lock_guard lock(mutex);
    return {epoch.load(), spawnStop.get_token()};
}

void BackgroundTask::State::stopAll()
{
    std::lock_guard lock(mutex);
    runStop.request_stop();
    spawnStop.request_stop();
    runStop = std::stop_source();
    spawnStop = std::stop_source();
}
