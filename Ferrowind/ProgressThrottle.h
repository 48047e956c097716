#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

class Transfer;

// Lets a progress report through only when it moved at least a step (a fraction of the total, never less than
// a minimum) since the last one let through, or when it says the work is complete. Callable from any thread;
// onUpdate runs on the reporting thread, outside the lock.
class ProgressThrottle {
public:
    using Update = std::function<void(std::int64_t done, std::int64_t total)>;

    ProgressThrottle(double fractionOfTotal, std::int64_t minimumStep, Update onUpdate);

    void report(std::int64_t done, std::int64_t total);

private:
    const double m_fractionOfTotal;
    const std::int64_t m_minimumStep;
    const Update m_onUpdate;
    std::mutex m_lock;
    std::int64_t m_lastReported = 0;
};

// The two throttles of one transfer: the fine one feeds the record's byte progress, the coarse one its lines
// in the activity log. `onFine`/`onCoarse` are called on the reporting thread; they queue their work.
std::function<void(std::int64_t, std::int64_t)> makeProgressReporter(ProgressThrottle::Update onFine,
                                                                    ProgressThrottle::Update onCoarse);
