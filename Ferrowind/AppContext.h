#pragma once

#include "Settings.h"

#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

// A section of the account the main window can show.
enum class AccountSurface { buckets, storage, keys, search, migrations, replications };

// Why connecting with a key failed: the kind, and the full text shown to the user.
struct ConnectionFailure {
    enum class Kind { unreachable, keyRejected, keyMissing, other };

    Kind kind = Kind::other;
    QString message;

    friend bool operator==(const ConnectionFailure&, const ConnectionFailure&) = default;
};

// Remembers whether the transfers panel shows.
inline const SettingKey<bool> showTransfersSetting{"showTransfers", false};

// The one application-wide context through which menus, panes, sheets and the settings window reach the main
// window. It only stores values and announces changes; what a value means is for its readers. Made once at
// start-up and handed to whoever needs it. GUI thread only.
class AppContext : public QObject {
    Q_OBJECT

public:
    // One key in the Account menu's list of keys.
    struct KeyMenuEntry {
        QString id; // the key ID
        QString title;
        QString account;   // the name of the account the key is listed under
        QString accountID; // empty while the key's account is not known
        bool isDisabled = false;
        friend bool operator==(const KeyMenuEntry&, const KeyMenuEntry&) = default;
    };

    explicit AppContext(Settings& settings, QObject* parent = nullptr);

    // Asks the main window to show `surface` and, for the job screens, to select `jobID`.
    void request(AccountSurface surface, std::optional<QString> jobID = std::nullopt);

    std::optional<AccountSurface> requested() const { return m_requested; }
    void setRequested(std::optional<AccountSurface> surface);
    int requestTick() const { return m_requestTick; }
    void setRequestTick(int tick);

    const QList<KeyMenuEntry>& keyMenu() const { return m_keyMenu; }
    void setKeyMenu(const QList<KeyMenuEntry>& entries);
    const std::optional<QString>& currentKeyID() const { return m_currentKeyID; }
    void setCurrentKeyID(const std::optional<QString>& keyID);

    // Switches to the given key; does nothing until the main window sets it.
    void selectKey(const QString& keyID) const;
    void setSelectKey(std::function<void(const QString&)> action);
    // Starts adding a key; does nothing until the main window sets it.
    void addKey() const;
    void setAddKey(std::function<void()> action);

    const std::optional<QString>& requestedJobID() const { return m_requestedJobID; }
    void setRequestedJobID(const std::optional<QString>& jobID);

    int accountRenameTick() const { return m_accountRenameTick; }
    void setAccountRenameTick(int tick);
    void raiseAccountRenameTick() { setAccountRenameTick(m_accountRenameTick + 1); }

    bool showingTransfers() const { return m_showingTransfers; }
    void setShowingTransfers(bool showing);

    int keysChangedTick() const { return m_keysChangedTick; }
    void setKeysChangedTick(int tick);
    void raiseKeysChangedTick() { setKeysChangedTick(m_keysChangedTick + 1); }

Q_SIGNALS:
    void requestedChanged();
    void requestTickChanged();
    void keyMenuChanged();
    void currentKeyIDChanged();
    void selectKeyChanged();
    void addKeyChanged();
    void requestedJobIDChanged();
    void accountRenameTickChanged();
    void showingTransfersChanged();
    void keysChangedTickChanged();

private:
    Settings& m_settings;
    std::optional<AccountSurface> m_requested;
    int m_requestTick = 0;
    QList<KeyMenuEntry> m_keyMenu;
    std::optional<QString> m_currentKeyID;
    std::function<void(const QString&)> m_selectKey;
    std::function<void()> m_addKey;
    std::optional<QString> m_requestedJobID;
    int m_accountRenameTick = 0;
    bool m_showingTransfers = false;
    int m_keysChangedTick = 0;
};
