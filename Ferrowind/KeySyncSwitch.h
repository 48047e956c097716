#pragma once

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
// store, and writes "syncKeys" only when that worked. Runs synchronously on the GUI thread; nothing is ever
// removed from Backblaze, and turning sync off never deletes a shared item.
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

    // The user switched the toggle on. With no local key the switch runs at once; otherwise `contributing`
    // lists them and the caller asks what to do with them.
    void beginTurningOn();
    const QStringList& contributing() const { return m_contributing; }
    void clearContributing();

    // The procedure itself; false when the secret store failed (`syncError` says why, nothing else changed).
    bool setKeySync(bool on, bool keepCopy, bool addLocal);
    void refreshSharedKeys();

    const std::optional<QString>& syncError() const { return m_syncError; }
    const std::vector<Keychain::SharedKey>& sharedKeys() const { return m_sharedKeys; }

    static QString addDialogTitle(int count);

Q_SIGNALS:
    void changed();

private:
    Services m_services;
    QStringList m_contributing;
    std::optional<QString> m_syncError;
    std::vector<Keychain::SharedKey> m_sharedKeys;
};
