#pragma once

// Lends upload targets (URL + token) to one upload at a time: reuses a target after a success,
// forgets it after a failure, and never lends one that is `maximumAge` old or older.
//
// How borrowers use it: lease() for the first attempt; giveBack() after a success; discard() after any
// failure, and freshLease() (never lease()) for the next attempt.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

namespace nuvelo {

// What the client needs of every pool, whatever its target type.
class B2UploadURLPoolBase {
public:
    virtual ~B2UploadURLPoolBase() = default;
    virtual std::size_t availableCount() const = 0;
    virtual void removeAll() = 0;
};

template <class Target>
class UploadURLPool final : public B2UploadURLPoolBase {
public:
    using Clock = std::chrono::system_clock;
    using Fetch = std::function<Target(std::stop_token)>;
    using Now = std::function<Clock::time_point()>;

    static constexpr double defaultMaximumAge = 82800.0; // 23 hours

    struct Lease {
        Target target;
        Clock::time_point issuedAt;
        friend bool operator==(const Lease&, const Lease&) = default;
    };

    explicit UploadURLPool(Fetch fetch, double maximumAge = defaultMaximumAge, Now now = &Clock::now)
        : m_fetch(std::move(fetch)), m_maximumAge(maximumAge), m_now(std::move(now))
    {
    }

    std::size_t availableCount() const override
    {
        std::lock_guard lock(m_mutex);
        return m_available.size();
    }

    // The most recently given-back young target, else a fetched one. Throws what fetch throws.
    Lease lease(std::stop_token stop = {})
    {
        {
            std::lock_guard lock(m_mutex);
            while (!m_available.empty()) {
                Lease candidate = std::move(m_available.back());
                m_available.pop_back();
                if (isYoung(candidate))
                    return candidate;
            }
        }
        return freshLease(stop);
    }

    // Always a newly fetched target; the list is untouched. Fetch runs outside the lock.
    Lease freshLease(std::stop_token stop = {})
    {
        Target target = m_fetch(stop);
        return Lease{std::move(target), m_now()};
    }

    void giveBack(Lease lease)
    {
        std::lock_guard lock(m_mutex);
        if (isYoung(lease))
            m_available.push_back(std::move(lease));
    }

    // Forgets every available lease with the same target.
    void discard(const Lease& lease)
    {
        std::lock_guard lock(m_mutex);
        std::erase_if(m_available, [&](const Lease& l) { return l.target == lease.target; });
    }

    void removeAll() override
    {
        std::lock_guard lock(m_mutex);
        m_available.clear();
    }

private:
    bool isYoung(const Lease& lease) const
    {
        const std::chrono::duration<double> age = m_now() - lease.issuedAt;
        return age.count() < m_maximumAge;
    }

    mutable std::mutex m_mutex;
    std::vector<Lease> m_available;
    Fetch m_fetch;
    double m_maximumAge;
    Now m_now;
};

} // namespace nuvelo
