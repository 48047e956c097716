#pragma once

#include "Ferrowind/BackgroundTask.h"
#include "Ferrowind/Keychain.h"

#include <QObject>
#include <QString>
#include <QStringList>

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

    // The stored "syncKeys": what the toggle shows.
    bool syncKeys() const;

    // The user switched the toggle on. The local keys are listed off the GUI thread; with none the switch runs at
    // once, otherwise `contributing` lists them (`contributingReady`) and the caller asks what to do with them.
    void beginTurningOn();
    const QStringList& contributing() const { return m_contributing; }
    void clearContributing();

    // The procedure itself; `switched` tells whether it worked. When the secret store failed, `syncError` says
    // why and nothing else changed.
    void setKeySync(bool on, bool keepCopy, bool addLocal);
    void refreshSharedKeys();
    // True while the local keys are listed for a switch or the switch itself runs.
    bool switching() const { return m_listing.isRunning() || m_switch.isRunning(); }
    // True while a listing or a switch is still out.
    bool busy() const { return m_listing.isRunning() || m_switch.isRunning() || m_shared.isRunning(); }

    const std::optional<QString>& syncError() const { return m_syncError; }
    const std::vector<Keychain::SharedKey>& sharedKeys() const { return m_sharedKeys; }

    static QString addDialogTitle(int count);

Q_SIGNALS:
    void changed();
    void contributingReady();
    void switched(bool ok);

private:
    void finishSwitch(bool on, bool keepCopy, TaskOutcome<int>& outcome);

    Services m_services;
    QStringList m_contributing;
    std::optional<QString> m_syncError;
    std::vector<Keychain::SharedKey> m_sharedKeys;
    BackgroundTask m_listing{this};
    BackgroundTask m_switch{this};
    BackgroundTask m_shared{this};
};
