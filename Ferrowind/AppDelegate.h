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
// run, or replication work (a set-up, a removal, a repair) is under way.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    // What quitting would interrupt: the transfers still waiting or running (uploads and downloads), and the
    // replication work that records what it made only once it reaches its end.
    struct ActiveWork {
        int uploads = 0;
        int downloads = 0;
        int replicationSetUps = 0;
        int replicationRemovals = 0;
        int repairs = 0;
        int keyChanges = 0;      // application keys being deleted or created
        int keySyncs = 0;        // key sync being switched on or off
        int bucketDeletions = 0; // buckets being emptied and deleted
        int fileDeletions = 0;   // files or versions being deleted (a folder, a selection, search results)
        int fileChanges = 0;     // files being hidden or unhidden, or a legal hold changed
        int bucketChanges = 0;   // a bucket's settings being saved
        int cleanups = 0;
        int copyMoves = 0;
        int unshownKeys = 0; // keys being created, or created, whose secret has not been shown
        int bucketCreations = 0; // buckets being made

        bool transfers() const { return uploads + downloads > 0; }
        bool replication() const { return replicationSetUps + replicationRemovals + repairs > 0; }
        bool confirmedWork() const
        {
            return replication() ||
                   keyChanges + keySyncs + bucketDeletions + fileDeletions + fileChanges + bucketChanges + cleanups +
                           copyMoves + unshownKeys + bucketCreations >
                       0;
        }
    };
    using ActiveTransfers = ActiveWork;
    using TransferCount = std::function<ActiveTransfers()>;
    using ReplicationCount = std::function<ActiveWork()>;
    // The question itself: true for "Quit Anyway". The default shows the warning alert.
    using Question = std::function<bool(QWidget* parent, ActiveWork active)>;

    explicit AppDelegate(QObject* parent = nullptr);
    ~AppDelegate() override;

    // Registers the launch defaults, installs the application-wide helpers and applies "appearance".
    void willFinishLaunching(QApplication& application, Settings& settings, ActivityLog& log,
                             const LaunchArguments& arguments);

    // Set by the first main window; none until then.
    void setQueue(TransferCount count) { m_queue = std::move(count); }
    bool hasQueue() const { return static_cast<bool>(m_queue); }
    // The replication work under way (its set-up, removal and repair counts); by default what
    // ConfirmedWork::shared() counts.
    void setReplication(ReplicationCount count) { m_replication = std::move(count); }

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
    // SIGTERM, SIGINT or SIGHUP came: quits without asking, as a session end that allows no question does, and
    // the event loop ends even if a window would not close.
    void endWithoutAsking();
    // True once the application quits without having asked (a signal, a session end that allows no question):
    // nothing told the user what the end loses, so the end of the process says it in the activity log.
    bool endedWithoutAsking() const { return m_endedWithoutAsking; }
    // True from a confirmed quit (Quit Anyway, the session's end, a signal) on, for as long as the delegate that
    // confirmed it lives. A sheet that refuses to close while its work runs lets the quit close it then: that work
    // belongs to the process, which settles it as it ends.
    static bool quitConfirmed();

    void setQuestion(Question question) { m_question = std::move(question); }

    static QString quitAlertTitle(int uploads, int downloads);
    static QStringList quitAlertDetail(int uploads, int downloads);
    static QString quitAlertMessage(int uploads, int downloads);
    // The same with replication work: the title names the transfers when there are any, else the replication
    // work; the paragraphs cover every kind that is under way.
    static QString quitAlertTitle(const ActiveWork& active);
    static QStringList quitAlertDetail(const ActiveWork& active);
    static QString quitAlertMessage(const ActiveWork& active);

private:
    ActiveWork activeWork() const;
    void setQuitting(bool quitting);

    TransferCount m_queue;
    ReplicationCount m_replication;
    Question m_question;
    bool m_quitting = false;
    bool m_endedWithoutAsking = false;
};
