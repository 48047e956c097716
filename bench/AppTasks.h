#pragma once

// What the tasks that run the application's own models share: turning the event loop until a model is done.

#include <functional>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

namespace bench {

// Turns the event loop until `done` holds, looking every `everyMs` milliseconds.
inline void turnUntil(const std::function<bool()>& done, int everyMs = 1)
{
    if (done())
        return;
    QEventLoop loop;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    timer.start(everyMs);
    loop.exec();
}

inline double secondsOf(const QElapsedTimer& timer) { return static_cast<double>(timer.nsecsElapsed()) / 1e9; }

}  // namespace bench
