/*
 * Applies the throttle's step test under its lock and pairs a fine and a coarse throttle so one
 * progress callback feeds both.
 */
#include "Ferrowind/ProgressThrottle.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

ProgressThrottle::ProgressThrottle(double fractionOfTotal, std::int64_t minimumStep, Update onUpdate)
    : m_fractionOfTotal(fractionOfTotal), m_minimumStep(minimumStep), m_onUpdate(std::move(onUpdate))
{
}

void ProgressThrottle::report(std::int64_t done, std::int64_t total)
{
    // For a total of 1 GB the fine step is max(5 MB, 1 MB) = 5 MB; a total of 0 leaves only the
    // minimum step.
    const auto step = std::max(static_cast<std::int64_t>(m_fractionOfTotal * double(total)), m_minimumStep);
    {
        std::lock_guard lock(m_lock);
        // A completion report passes whatever its distance; the absolute distance also lets a
        // large step backwards, such as a restart from 0, through.
        if (!(total >= 1 && done >= total)) {
            const std::int64_t distance = done >= m_lastReported ? done - m_lastReported : m_lastReported - done;
            if (distance < step)
                return;
        }
        m_lastReported = done;
    }
    if (m_onUpdate)
        m_onUpdate(done, total);
}

std::function<void(std::int64_t, std::int64_t)> makeProgressReporter(ProgressThrottle::Update onFine,
                                                                    ProgressThrottle::Update onCoarse)
{
    auto fine = std::make_shared<ProgressThrottle>(0.005, 1'000'000, std::move(onFine));
    auto coarse = std::make_shared<ProgressThrottle>(0.1, 50'000'000, std::move(onCoarse));
    return [fine, coarse](std::int64_t done, std::int64_t total) {
        fine->report(done, total);
        coarse->report(done, total);
    };
}
