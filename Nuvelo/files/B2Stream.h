#pragma once

// A stream of items fetched page by page in the background.
//
// A producer thread runs the fetch body, which pushes items into a queue and
// returns when the listing is done (or throws: the first error ends the stream
// after the items already delivered). The queue is unbounded unless the stream
// is given a capacity: then a push waits while the queue holds that many items
// or more, so a consumer slower than the network holds about two pages, never
// the whole listing. The consumer pulls with
// next(). Stopping or destroying the stream requests a stop on the producer's
// token, which aborts the page request in flight. stop() then waits for the
// producer; destroying the stream (or assigning over it, or a consumer's stop in
// next()) never does: the producer may be held by something that does not heed a
// stop (a shared authorization exchange), owns what it uses and ends on its own. The one
// thing a release waits for is a callback of the owner's that the producer runs through
// Sink::call at that moment (unless the release comes from that callback); none starts after the stop.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "Nuvelo/core/B2Error.h"

namespace nuvelo {

template <class T>
class B2Stream {
    struct State {
        std::mutex mutex;
        std::condition_variable_any ready;
        std::condition_variable_any room;
        std::size_t capacity = 0; // 0: unbounded
        std::deque<T> items;
        bool finished = false;
        std::exception_ptr error;
        // Held while the producer runs a caller's callback (Sink::call), so that release() can wait for it.
        std::mutex calls;
        // The thread running that callback: a release from inside it has nothing to wait for.
        std::atomic<std::thread::id> caller{};
    };

public:
    // What the fetch body hands its items to.
    class Sink {
    public:
        void push(T item)
        {
            {
                std::unique_lock lock(m_state->mutex);
                if (!waitForRoom(lock))
                    return;
                m_state->items.push_back(std::move(item));
            }
            m_state->ready.notify_all();
        }
        void push(std::vector<T> items)
        {
            if (items.empty())
                return;
            {
                std::unique_lock lock(m_state->mutex);
                if (!waitForRoom(lock))
                    return;
                for (auto& item : items)
                    m_state->items.push_back(std::move(item));
            }
            m_state->ready.notify_all();
        }
        // Runs `callback` (the stream owner's own code, such as a look at each version) unless the stream's stop
        // was requested: the owner may free what the callback touches as soon as the stream is released, and
        // release() waits for a call already running.
        template <class F>
        void call(F&& callback)
        {
            std::lock_guard lock(m_state->calls);
            if (m_stop.stop_requested())
                return;
            m_state->caller = std::this_thread::get_id();
            struct Done {
                State& state;
                ~Done() { state.caller = std::thread::id(); }
            } done{*m_state};
            std::forward<F>(callback)();
        }

    private:
        friend class B2Stream;
        Sink(std::shared_ptr<State> state, std::stop_token stop) : m_state(std::move(state)), m_stop(std::move(stop)) {}
        // False when the stream was stopped while waiting: the items are dropped, nobody reads them.
        bool waitForRoom(std::unique_lock<std::mutex>& lock)
        {
            if (m_state->capacity == 0)
                return true;
            return m_state->room.wait(lock, m_stop, [&] { return m_state->items.size() < m_state->capacity; });
        }
        std::shared_ptr<State> m_state;
        std::stop_token m_stop;
    };

    using Body = std::function<void(std::stop_token, Sink&)>;

    // Starts the producer at once. `capacity` bounds the queue (0: unbounded).
    explicit B2Stream(Body body, std::size_t capacity = 0) : m_state(std::make_shared<State>())
    {
        m_state->capacity = capacity;
        m_producer = std::jthread([state = m_state, body = std::move(body)](std::stop_token stop) {
            Sink sink(state, stop);
            std::exception_ptr error;
            try {
                body(stop, sink);
            } catch (...) {
                // A page stopped by the consumer's own stop is not an error anyone reads.
                if (!stop.stop_requested())
                    error = std::current_exception();
            }
            {
                std::lock_guard lock(state->mutex);
                state->finished = true;
                state->error = error;
            }
            state->ready.notify_all();
        });
    }

    B2Stream(B2Stream&&) noexcept = default;
    B2Stream& operator=(B2Stream&& other) noexcept
    {
        if (this != &other) {
            release();
            m_state = std::move(other.m_state);
            m_producer = std::move(other.m_producer);
        }
        return *this;
    }
    B2Stream(const B2Stream&) = delete;
    B2Stream& operator=(const B2Stream&) = delete;

    ~B2Stream() { release(); }

    // The next item; nothing when the stream has ended normally. Rethrows the
    // error that ended it once the items before it are taken. A stop of
    // `consumerStop` throws B2CancellationError (and stops the producer).
    std::optional<T> next(std::stop_token consumerStop = {})
    {
        if (!m_state)
            return std::nullopt;
        std::unique_lock lock(m_state->mutex);
        bool ok = m_state->ready.wait(lock, consumerStop,
                                      [&] { return !m_state->items.empty() || m_state->finished; });
        if (!ok) {
            lock.unlock();
            release();
            throw B2CancellationError();
        }
        if (!m_state->items.empty()) {
            T item = std::move(m_state->items.front());
            m_state->items.pop_front();
            if (m_state->capacity != 0 && m_state->items.size() + 1 == m_state->capacity) {
                lock.unlock();
                m_state->room.notify_all();
            }
            return item;
        }
        if (m_state->error) {
            auto error = std::exchange(m_state->error, nullptr);
            std::rethrow_exception(error);
        }
        return std::nullopt;
    }

    // Every remaining item (throws the ending error).
    std::vector<T> collect(std::stop_token consumerStop = {})
    {
        std::vector<T> all;
        while (auto item = next(consumerStop))
            all.push_back(std::move(*item));
        return all;
    }

    // Stops the producer and waits for it; items already queued stay readable.
    void stop()
    {
        if (m_producer.joinable()) {
            m_producer.request_stop();
            m_producer.join();
        }
    }

    // Items waiting in the queue (for tests and diagnostics).
    std::size_t bufferedCount() const
    {
        if (!m_state)
            return 0;
        std::lock_guard lock(m_state->mutex);
        return m_state->items.size();
    }

private:
    // Asks the producer to stop and lets it finish by itself; only a callback it runs at that moment is waited
    // for (no later one starts, see Sink::call), unless that callback is the one releasing the stream.
    void release()
    {
        if (m_producer.joinable()) {
            m_producer.request_stop();
            if (m_state->caller.load() != std::this_thread::get_id()) {
                std::lock_guard wait(m_state->calls);
            }
            m_producer.detach();
        }
    }

    std::shared_ptr<State> m_state;
    std::jthread m_producer;
};

} // namespace nuvelo
