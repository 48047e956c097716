#include "Ferrowind/ActivityLog.h"
#include "Ferrowind/ActivityLogFiles.h"
#include "Ferrowind/ActivityLogView.h"
#include "Ferrowind/AppContext.h"
#include "Ferrowind/AppDelegate.h"
#include "Ferrowind/ApplicationIcon.h"
#include "Ferrowind/CloudKeyValueStore.h"
#include "Ferrowind/DownloadDestination.h"
#include "Ferrowind/FeedbackModel.h"
#include "Ferrowind/HelpPages.h"
#include "Ferrowind/Keychain.h"
#include "Ferrowind/MainWindow.h"
#include "Ferrowind/ProcessEnd.h"
#include "Ferrowind/ProcessServices.h"
#include "Ferrowind/ResumeStore.h"
#include "Ferrowind/Cleanup.h"
#include "Ferrowind/Settings.h"
#include "Ferrowind/SettingsSync.h"
#include "Ferrowind/SettingsView.h"
#include "Ferrowind/StrandedRunStore.h"
#include "Ferrowind/TransferQueue.h"
#include "Ferrowind/TransfersView.h"
#include "Ferrowind/Updater.h"
#include "Ferrowind/WindowStaging.h"

#include <QAction>
#include <QApplication>
#include <QPointer>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Ferrowind"));
    QApplication::setApplicationVersion(QStringLiteral(FERROWIND_VERSION));
    QApplication::setOrganizationDomain(QStringLiteral("plovan.com"));
    QApplication::setWindowIcon(applicationIcon());

    // Process-wide objects, made once and handed to whoever needs them.
    Settings settings;
    const LaunchArguments arguments(QCoreApplication::arguments());
    AppDelegate delegate;
    ActivityLog log(settings, defaultLogFolder());
    delegate.willFinishLaunching(app, settings, log, arguments);
    AppContext context(settings);
    // The secret store and its keychain are never freed: a key store's worker still waiting on an unlock prompt
    // when the window goes keeps using them, and so may a key-sync switch still running at the very end.
    auto* secretStore = new LibsecretStore;
    Keychain& keychain = *new Keychain(*secretStore, settings, &log);
    auto services = ProcessServices::create(log);
    Updater updater(settings, QStringLiteral(FERROWIND_VERSION), true);
    ResumeStore resumeStore(ResumeStore::defaultFilePath(), &log);
    TransferQueue queue(settings, log);
    // Clean-ups outlive the sheets and windows that start them; none cancels an upload the queue is sending.
    CleanupStore cleanups;
    StrandedRunStore strandedRuns; // repairs outlive their sheets and windows, not the process
    cleanups.setInFlightFileIDs([&queue] { return queue.inProgressFileIDs(); });
    cleanups.setLog(&log);
    DownloadDestination destination(settings);
    destination.setFolderPanel(chooseDownloadFolder);
    delegate.setQueue([&queue] {
        AppDelegate::ActiveTransfers active;
        for (const Transfer* transfer : queue.activeTransfers())
            ++(transfer->kind() == Transfer::Kind::upload ? active.uploads : active.downloads);
        return active;
    });

    QPointer<QWidget> logWindow;
    auto openActivityLog = [&] {
        // One Activity Log window: opened once, brought forward after that.
        if (!logWindow) {
            auto* view = new ActivityLogView(log, settings);
            view->setAttribute(Qt::WA_DeleteOnClose);
            view->setWindowTitle(QStringLiteral("Activity Log"));
            view->setObjectName(QStringLiteral("activity-log"));
            view->resize(900, 520);
            auto* shortcut = new QAction(view);
            shortcut->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_L));
            QObject::connect(shortcut, &QAction::triggered, view, [view] { view->raise(); view->activateWindow(); });
            view->addAction(shortcut);
            stageWindow(view, QStringLiteral("activityLogFrame"), arguments);
            logWindow = view;
        }
        logWindow->show();
        logWindow->raise();
        logWindow->activateWindow();
    };

    CloudKeyValueStore cloud(CloudKeyValueStore::defaultFilePath());
    SettingsSync sync(settings, cloud, context, log);
    QPointer<QWidget> settingsWindow;
    auto openSettings = [&] {
        // One Settings window: opened once, brought forward after that.
        if (!settingsWindow) {
            auto* view = new SettingsView({settings, destination, keychain, context, log, &sync});
            view->setAttribute(Qt::WA_DeleteOnClose);
            settingsWindow = view;
        }
        settingsWindow->show();
        settingsWindow->raise();
        settingsWindow->activateWindow();
    };

    // The feedback prompt waits two weeks from the first start.
    FeedbackModel::recordFirstUse(settings, QDateTime::currentDateTimeUtc());
    FeedbackModel feedback(settings, log, ReviewClient(std::make_shared<NetworkReviewTransport>(), kFeedbackEndpointURL));
    feedback.load();

    AppServices shared{settings, context, log, keychain, services, &delegate, &updater, openActivityLog, {}, &sync,
                       &queue, &destination, &resumeStore, &cleanups, openSettings, &feedback};
    shared.quit = [&] { delegate.requestQuit(QApplication::activeWindow()); };
    shared.strandedRuns = &strandedRuns;
    MainWindow window(shared);
    stageWindow(&window, QStringLiteral("windowFrame"), arguments);
    window.show();
    // Once the windows are gone (Quit, the last window, the session's end, or a signal), transfers stop, confirmed
    // work reaches the safe point the quit question named and records what it did at Backblaze, all within one
    // deadline; past it the process ends with its last lines written and nothing else waited for.
    const int status = runUntilProcessEnd(delegate, {settings, log, &queue}, kProcessEndDeadline);
    delete logWindow;
    delete settingsWindow;
    return status;
}
