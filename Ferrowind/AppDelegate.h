#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class ActivityLog;
class LaunchArguments;
class QApplication;
class QSessionManager;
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
    // The question itself: true for "Quit Anyway". The default shows the warning alert.
    using Question = std::function<bool(QWidget* parent, ActiveTransfers active)>;

    explicit AppDelegate(QObject* parent = nullptr);

    // Registers the launch defaults, installs the application-wide helpers and applies "appearance".
    void willFinishLaunching(QApplication& application, Settings& settings, ActivityLog& log,
                             const LaunchArguments& arguments);

    // Set by the first main window; none until then.
    void setQueue(TransferCount count) { m_queue = std::move(count); }
    bool hasQueue() const { return static_cast<bool>(m_queue); }

    // True when quitting may go ahead: no queue, nothing active, or the user chose "Quit Anyway".
    bool shouldTerminate(QWidget* parent);

    // The one way to quit, however it starts (menu, shortcut, closing the last main window): asks at most once,
    // then ends the application, closing every window (the Activity Log too) without asking again. Returns
    // whether the quit went ahead.
    bool requestQuit(QWidget* parent);
    // True while a confirmed quit closes the windows; a main window closing then asks nothing.
    bool isQuitting() const { return m_quitting; }
    // The session is ending: asks when the session manager allows it, and cancels the logout on "Keep Working".
    void sessionEnding(QSessionManager& manager);

    void setQuestion(Question question) { m_question = std::move(question); }

    static QString quitAlertTitle(int uploads, int downloads);
    static QStringList quitAlertDetail(int uploads, int downloads);
    static QString quitAlertMessage(int uploads, int downloads);

private:
    TransferCount m_queue;
    Question m_question;
    bool m_quitting = false;
};
