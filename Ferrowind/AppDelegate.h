#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class ActivityLog;
class LaunchArguments;
class QApplication;
class QWidget;
class Settings;

// Launch-time set-up before the first window opens, and the question before quitting while transfers wait or
// run.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    // The transfers still waiting or running: uploads and downloads.
    struct ActiveTransfers {
        int uploads = 0;
        int downloads = 0;
    };
    using TransferCount = std::function<ActiveTransfers()>;

    explicit AppDelegate(QObject* parent = nullptr);

    // Registers the launch defaults, installs the application-wide helpers and applies "appearance".
    void willFinishLaunching(QApplication& application, Settings& settings, ActivityLog& log,
                             const LaunchArguments& arguments);

    // Set by the first main window; none until then.
    void setQueue(TransferCount count) { m_queue = std::move(count); }
    bool hasQueue() const { return static_cast<bool>(m_queue); }

    // True when quitting may go ahead: no queue, nothing active, or the user chose "Quit Anyway".
    bool shouldTerminate(QWidget* parent);

    static QString quitAlertTitle(int uploads, int downloads);
    static QStringList quitAlertDetail(int uploads, int downloads);
    static QString quitAlertMessage(int uploads, int downloads);

private:
    TransferCount m_queue;
};
