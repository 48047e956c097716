#pragma once

// What the tasks that run the application's own models share: turning the event loop until a model is done.

#include <functional>
#include <memory>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include "Ferrowind/B2Session.h"
#include "Nuvelo/core/B2Client.h"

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

// A window's session over an authorized bench client, as the application's models take it.
inline std::shared_ptr<B2Session> benchSession(const std::shared_ptr<nuvelo::B2Client>& client)
{
    return std::make_shared<B2Session>(StoredKey{QStringLiteral("bench"), QStringLiteral("bench"), std::nullopt}, client,
                                       client->authorization());
}

inline double secondsOf(const QElapsedTimer& timer) { return static_cast<double>(timer.nsecsElapsed()) / 1e9; }

}  // namespace bench
