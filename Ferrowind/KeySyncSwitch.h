#pragma once

#include "Ferrowind/BackgroundTask.h"
#include "Ferrowind/Keychain.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <exception>
#include <optional>
#include <vector>

class ActivityLog;
class AppContext;
class Settings;
class SettingsSync;

// Moves the application keys between items of this computer only and items marked as shared in the secret
// store, and writes "syncKeys" only when that worked. Lives on the GUI thread; every secret-store call runs on
// a worker, one step after another. Nothing is ever removed from Backblaze, turning sync off never deletes a
// shared item, and a move that fails part-way is put back.
class KeySyncSwitch : public QObject {
    Q_OBJECT
public:
    struct Services {
        Keychain& keychain;
        Settings& settings;
        AppContext& context;
        ActivityLog& log;
        SettingsSync* sync = nullptr; // none: settings are not mirrored
    };

    explicit KeySyncSwitch(Services services, QObject* parent = nullptr);
    ~KeySyncSwitch() override;

    // The stored "syncKeys": what the toggle shows.
    bool syncKeys() const;

    // The user switched the toggle on. The local keys are listed off the GUI thread; with none the switch runs at
    // once, otherwise `contributing` lists them (`contributingReady`) and the caller asks what to do with them.
    void beginTurningOn();
    const QStringList& contributing() const { return m_contributing; }
    void clearContributing();

    // The procedure itself, run as confirmed work: it reaches its end (the setting and a log line, or every key
    // put back and the failure logged) also when this object goes first. `switched` tells whether it worked.
    // When the secret store failed, `syncError` says why and nothing else changed.
    // What the quit question says of a switch under way.
    static QString quitParagraph();
    void setKeySync(bool on, bool keepCopy, bool addLocal);
    void refreshSharedKeys();
    // True while the local keys are listed for a switch or a switch runs (this one's, or one started from a
    // window closed since).
    bool switching() const;
    // True while a listing or a switch is still out.
    bool busy() const;

    const std::optional<QString>& syncError() const { return m_syncError; }
    const std::vector<Keychain::SharedKey>& sharedKeys() const { return m_sharedKeys; }

    static QString addDialogTitle(int count);

Q_SIGNALS:
    void changed();
    void contributingReady();
    void switched(bool ok);

private:
    // What a switch does once its secret-store step is over, whether or not a window is there: the setting and
    // the log line, or the failure logged. Returns the failure's text.
    static std::optional<QString> finishSwitch(const Services& services, bool on, bool keepCopy, int count,
                                               std::exception_ptr error);
    void switchEnded(std::optional<QString> failure);
    // Keeps the record of keys a failed switch left shared, which the key list shows while sync is off; a switch
    // that turned sync on makes it moot.
    static void noteKeysLeftShared(Settings& settings, bool on, const QStringList& leftShared, bool failed);

    Services m_services;
    QStringList m_contributing;
    std::optional<QString> m_syncError;
    std::vector<Keychain::SharedKey> m_sharedKeys;
    BackgroundTask m_listing{this};
    int m_ownSwitches = 0;
    bool m_othersSeen = false;
    BackgroundTask m_shared{this};
};
