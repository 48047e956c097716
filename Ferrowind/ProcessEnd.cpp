#include "ProcessEnd.h"

#include "ActivityLog.h"
#include "AppDelegate.h"
#include "BackgroundTask.h"
#include "ConfirmedWork.h"
#include "KeysModel.h"
#include "Settings.h"
#include "TerminationSignals.h"
#include "TransferQueue.h"

#include <QCoreApplication>
#include <QObject>

#include <cstdlib>

namespace {

// Kept back from the deadline for writing the settings and the log's last lines after the wait.
constexpr std::chrono::milliseconds kFlushReserve{1500};

} // namespace

bool endProcess(const ProcessEndParts& parts, std::chrono::steady_clock::time_point deadline, int status)
{
    if (parts.queue)
        parts.queue->stopAtQuit();
    ConfirmedWork& work = ConfirmedWork::shared();
    work.beginQuit();
    const bool ended = work.waitUntilEnded(deadline - kFlushReserve,
                                           [queue = parts.queue] { return !queue || queue->isStopped(); });
    // After the wait, so that a key whose creation B2 answered meanwhile is among them.
    if (parts.withoutQuestion)
        AccountKeyWork::shared().recordUnsavedSecrets(parts.log);
    // Whatever still runs on the pool (a secret-store prompt nobody answers, a request that never ends) would hold
    // the destructors that wait for their work.
    if (ended && blockingPool().activeThreadCount() == 0)
        return true;
    parts.settings.sync();
    // The log's worker gathers lines before writing them: what the work finished meanwhile logged reaches the file.
    parts.log.file().drained().wait_until(deadline);
    std::_Exit(status);
}

int runUntilProcessEnd(AppDelegate& delegate, const ProcessEndParts& parts, std::chrono::steady_clock::duration limit)
{
    TerminationSignals terminations;
    QObject::connect(&terminations, &TerminationSignals::received, &delegate, &AppDelegate::endWithoutAsking);
    const int status = QCoreApplication::exec();
    // Still caught but no longer acted on: a second signal neither kills the process nor breaks off the wait
    // below, which is bounded anyway.
    terminations.blockSignals(true);
    ProcessEndParts ending = parts;
    ending.withoutQuestion = delegate.endedWithoutAsking();
    endProcess(ending, std::chrono::steady_clock::now() + limit, status);
    return status;
}
