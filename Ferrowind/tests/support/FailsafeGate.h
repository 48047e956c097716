#pragma once

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

// Holds work on another thread until the test opens it. Should the code under test wait for that work before the
// test gets to open it, the gate opens itself after a few seconds, so that the test fails instead of hanging.
// A worker waits on a copy of opened(), which stays valid however long the worker outlives the gate.
class FailsafeGate {
public:
    FailsafeGate()
        : m_failsafe([this] {
              if (m_opened.wait_for(std::chrono::seconds(5)) == std::future_status::timeout)
                  open();
          })
    {
    }
    ~FailsafeGate()
    {
        open();
        m_failsafe.join();
    }
    FailsafeGate(const FailsafeGate&) = delete;
    FailsafeGate& operator=(const FailsafeGate&) = delete;

    void open()
    {
        std::call_once(m_once, [this] { m_promise.set_value(); });
    }
    std::shared_future<void> opened() const { return m_opened; }

private:
    std::promise<void> m_promise;
    std::shared_future<void> m_opened = m_promise.get_future().share();
    std::once_flag m_once;
    std::thread m_failsafe; // last: it reads the members above
};
