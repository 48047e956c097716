#pragma once

#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include <functional>

// Runs the event loop without pauses until `done` holds or `timeout` milliseconds pass: a folder run posts each
// next file, so a wait that sleeps between checks would slow it down file by file.
inline bool transfersRunUntil(const std::function<bool()>& done, int timeout = 20000)
{
    if (done())
        return true;
    QEventLoop loop;
    QTimer check;
    check.setInterval(1);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    QTimer::singleShot(timeout, &loop, &QEventLoop::quit);
    check.start();
    loop.exec();
    return done();
}
