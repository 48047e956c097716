#pragma once

#include "ActivityLog.h"
#include "KeyStore.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <functional>

// Runs the event loop until `done` holds, or gives up after a generous bound (the bound only keeps a broken
// test from hanging; nothing is timed). Results of worker threads arrive as posted events, so they are handled
// while waiting.
inline bool keysWaitUntil(const std::function<bool()>& done, int boundMs = 30000)
{
    const QDeadlineTimer deadline(boundMs);
    QTimer wake; // wakes the loop now and then to look at `done` again
    wake.start(20);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents, 50);
    }
    return true;
}

// Reads the stored keys again and waits until the reading has landed.
inline bool keysReloaded(KeyStore& store)
{
    bool done = false;
    store.reload([&] { done = true; });
    return keysWaitUntil([&] { return done; });
}

// Lets every event already posted be handled (late answers that should be dropped, for example).
inline void keysDrainEvents()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// The entries of the log whose message is `message`.
inline QList<LogEntry> keysEntries(const ActivityLog& log, const QString& message)
{
    QList<LogEntry> found;
    for (const LogEntry& entry : log.entries())
        if (entry.message == message)
            found << entry;
    return found;
}

inline QList<LogEntry> keysEntriesStartingWith(const ActivityLog& log, const QString& prefix)
{
    QList<LogEntry> found;
    for (const LogEntry& entry : log.entries())
        if (entry.message.startsWith(prefix))
            found << entry;
    return found;
}
