#pragma once

#include "Ferrowind/Settings.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

class QAction;
class QNetworkAccessManager;
class QWidget;

// Where the version feed lives (an https address). Empty means no feed: checking is then unavailable, and updates
// come from wherever the application was installed. Nothing in the application sets it; the project publishes no
// feed, so it is for someone who runs their own.
inline const SettingKey<QString> kUpdateFeedURL{"updateFeedURL", QString()};

// Our stand-in for a software-update framework: reads a small JSON version feed over HTTPS and, when a newer
// version exists, offers its release page. It never downloads or runs code.
//
// The feed: {"version": "1.2.0", "releasePage": "https://…"}.
class Updater : public QObject {
    Q_OBJECT
public:
    struct Outcome {
        enum class Kind { upToDate, newerAvailable, failed };
        Kind kind = Kind::failed;
        QString latestVersion;
        QUrl releasePage;
        QString message; // for failed
    };

    // Fetches a feed; calls `done` once on the GUI thread with the body or an error text.
    using Fetch = std::function<void(const QUrl&, std::function<void(const QByteArray& body, const QString& error)>)>;

    // `start` false while tests are hosted: the updater then never offers a check.
    Updater(Settings& settings, QString currentVersion, bool start, Fetch fetch = {}, QObject* parent = nullptr);
    ~Updater() override;

    // Whether a user-started check may begin now: started, a usable feed is set, and no check runs.
    bool canCheckForUpdates() const { return m_canCheck; }
    bool isStarted() const { return m_started; }
    void checkForUpdates();
    // The help text of the menu item: where updates come from without a feed, else which feed is asked.
    QString helpText() const;

    // Pure parts, for the check and for tests.
    static std::optional<QUrl> feedURL(const QString& text);
    static Outcome evaluateFeed(const QByteArray& body, const QString& currentVersion);

Q_SIGNALS:
    void canCheckForUpdatesChanged(bool canCheck);
    void checkFinished(const Updater::Outcome& outcome);
    void helpTextChanged();

private:
    void updateCanCheck();
    Fetch defaultFetch();

    Settings& m_settings;
    QString m_currentVersion;
    bool m_started;
    bool m_checking = false;
    bool m_canCheck = false;
    Fetch m_fetch;
    QNetworkAccessManager* m_network = nullptr;
};

// Mirrors the updater's can-check state, from the current value on.
class CheckForUpdatesModel : public QObject {
    Q_OBJECT
public:
    explicit CheckForUpdatesModel(Updater& updater, QObject* parent = nullptr);
    bool canCheckForUpdates() const { return m_canCheck; }

Q_SIGNALS:
    void canCheckForUpdatesChanged(bool canCheck);

private:
    void assign(bool value);
    bool m_canCheck = false;
};

// The "Check for Updates…" menu item, enabled by the model alone. Results are shown in message boxes over
// `dialogParent`.
QAction* makeCheckForUpdatesAction(Updater& updater, QWidget* dialogParent, QObject* parent);
