#pragma once

#include <chrono>

class ActivityLog;
class AppDelegate;
class Settings;
class TransferQueue;

// What the end of the process settles: the transfers it stops, and where the last lines and settings go.
struct ProcessEndParts {
    Settings& settings;
    ActivityLog& log;
    TransferQueue* queue = nullptr;
    // The application quit without asking (AppDelegate::endedWithoutAsking): what the quit question would have
    // warned of and the end cannot save (a new key's secret) is written to the log instead.
    bool withoutQuestion = false;
};

// The end of the process, once the window has closed and the event loop has stopped. Transfers are stopped (each
// removes its staging folder and records what resumes), confirmed work is asked to stop at its safe point, and
// what they post is delivered until everything has ended or `deadline` has come. Returns when nothing is left
// running, so what is destroyed after it has nothing to wait for; otherwise writes the settings and the log's last
// lines, bounded by the same deadline, and ends the process with `status` without running another destructor.
bool endProcess(const ProcessEndParts& parts, std::chrono::steady_clock::time_point deadline, int status);

// The application's run: the event loop until the application quits, however that comes (Quit, closing the last
// window, the session's end, or SIGTERM, SIGINT and SIGHUP, which quit without asking as the session's end does),
// then the end of the process within `limit` (endProcess). Returns the loop's status once nothing is left running.
int runUntilProcessEnd(AppDelegate& delegate, const ProcessEndParts& parts, std::chrono::steady_clock::duration limit);

// The time the end of the process takes at most after the window has closed.
inline constexpr std::chrono::minutes kProcessEndDeadline{2};
