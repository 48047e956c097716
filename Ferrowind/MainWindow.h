#pragma once

#include "Ferrowind/PaneCommands.h"

#include <QMainWindow>
#include <QStringList>

#include <functional>
#include <memory>

class ActivityLog;
class AppContext;
class AppDelegate;
class Keychain;
class ProcessServices;
class QAction;
class QToolBar;
class RootView;
class DownloadDestination;
class FeedbackModel;
class ResumeStore;
class Settings;
class SettingsSync;
class TransferQueue;
class Updater;
class WindowMenus;

// The toolbar label style under "toolbar.labels": "iconOnly" (the default), "titleAndIcon" or "titleOnly".
Qt::ToolButtonStyle toolbarLabelStyle(const QString& stored);
QString toolbarLabelSetting(Qt::ToolButtonStyle style);

// What every main window shares: made once by the application and handed to each window.
class CleanupStore;
class StrandedRunStore;

struct AppServices {
    Settings& settings;
    AppContext& context;
    ActivityLog& log;
    Keychain& keychain;
    std::shared_ptr<ProcessServices> processServices;
    AppDelegate* delegate = nullptr;
    Updater* updater = nullptr;
    std::function<void()> openActivityLog;
    std::function<void()> quit; // asks the delegate, then ends the application
    SettingsSync* sync = nullptr;
    TransferQueue* queue = nullptr;             // the one queue of uploads and downloads
    DownloadDestination* destination = nullptr; // the one download folder
    ResumeStore* resumeStore = nullptr;         // the one store of resumable uploads
    CleanupStore* cleanups = nullptr;           // the one store of clean-up runners
    std::function<void()> openSettings = {};    // brings the one Settings window forward
    FeedbackModel* feedback = nullptr;          // the one feedback prompt and sender
    StrandedRunStore* strandedRuns = nullptr;   // the one table of stranded-file repairs
};

// One main window: its root view, its own menu bar acting on it, and the pane toolbar.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(AppServices services, QWidget* parent = nullptr);
    ~MainWindow() override;

    QAction* quitAction() const { return m_quitAction; }
    RootView* rootView() const { return m_root; }
    WindowMenus* menus() const { return m_menus; }
    // The pane's toolbar as it is now: a rebuild still queued is done first.
    QToolBar* paneToolbar();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void updateTitle();
    // Asks for a rebuild on the next turn of the event loop: however many changes came, one rebuild.
    void updateToolbarSoon();
    // Builds the toolbar again when what it would show differs from what it shows; otherwise only its actions'
    // commands are brought up to date.
    void updateToolbar();

    AppServices m_services;
    RootView* m_root = nullptr;
    WindowMenus* m_menus = nullptr;
    QToolBar* m_toolbar = nullptr;
    QAction* m_quitAction = nullptr;
    QAction* m_closeAction = nullptr;
    bool m_started = false;
    bool m_toolbarQueued = false;
    // What the toolbar shows (titles, symbols, states, help, the transfers button, the borrowed widgets), as
    // last built; and the pane's commands as last read, which the toolbar's actions run.
    QStringList m_toolbarLook;
    PaneCommands m_toolbarCommands;
};
