#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class ActivityLog;
class Settings;

// A failure of the secret store: a status code and, when the store gave one, its own message.
class KeychainFailure : public std::exception {
public:
    // The status of "no such item"; the store layer turns it into empty results, so callers rarely see it.
    static constexpr int itemNotFound = -25300;
    // No Secret Service answered on the session bus.
    static constexpr int storeUnavailable = -25291;

    explicit KeychainFailure(int status, QString systemMessage = {});

    int status() const { return m_status; }
    // What failed with the store's own message, else the status in words.
    QString description() const;
    const char* what() const noexcept override { return m_what.c_str(); }

private:
    int m_status;
    QString m_systemMessage;
    std::string m_what;
};

// The seam under the Keychain layer: a store of secret items, each identified by a service, an account and
// whether it is shared with the user's other computers. The libsecret store is the one the application uses;
// tests above the Keychain layer use an in-memory one.
class SecretStore {
public:
    enum class Sync { any, local, synced };

    struct Query {
        QString service;
        std::optional<QString> account; // none matches every account of the service
        Sync sync = Sync::any;
    };

    struct Item {
        QString service;
        QString account;
        std::optional<QString> label;   // absent while the item has no name
        std::optional<QString> generic; // the account ID of a key item; absent until learnt
        bool synchronizable = false;
    };

    // What an update changes: each present member replaces that attribute of every matched item.
    struct Changes {
        std::optional<QString> label;
        std::optional<QString> generic;
        std::optional<bool> synchronizable;
    };

    virtual ~SecretStore() = default;

    // Every matching item, in the store's order. No match is an empty list. Throws KeychainFailure.
    virtual std::vector<Item> find(const Query& query) = 0;
    // The secret of the first matching item; none when nothing matches. Throws KeychainFailure.
    virtual std::optional<QByteArray> readSecret(const Query& query) = 0;
    // Writes the item. An item with the same service, account and sharing is replaced in the same step, so
    // a failed write leaves the old item (and its secret) in place. Throws KeychainFailure.
    virtual void store(const Item& item, const QByteArray& secret) = 0;
    // Changes every matching item; returns how many matched. Throws KeychainFailure.
    virtual int update(const Query& query, const Changes& changes) = 0;
    // Deletes every matching item; returns how many went. Throws KeychainFailure.
    virtual int remove(const Query& query) = 0;
};

// The Secret Service (GNOME Keyring, KWallet) through libsecret. Items of each service live under a schema of
// the service's name, with the attributes "account", "generic" and "synchronizable".
class LibsecretStore final : public SecretStore {
public:
    LibsecretStore();
    ~LibsecretStore() override;
    LibsecretStore(const LibsecretStore&) = delete;
    LibsecretStore& operator=(const LibsecretStore&) = delete;

    std::vector<Item> find(const Query& query) override;
    std::optional<QByteArray> readSecret(const Query& query) override;
    void store(const Item& item, const QByteArray& secret) override;
    int update(const Query& query, const Changes& changes) override;
    int remove(const Query& query) override;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Every read and write of stored application keys and account names. Synchronous; runs on the GUI thread.
class Keychain {
public:
    static inline const QString keyService = QStringLiteral("com.plovan.ferrowind");
    static inline const QString accountService = QStringLiteral("com.plovan.ferrowind.account");
    static inline const QString probeAccount = QStringLiteral("__store_probe__");
    // The user default that shares keys with the user's other computers.
    static inline const QString syncKeysSetting = QStringLiteral("syncKeys");

    enum class Scope { any, local, synced, followSyncSetting };

    struct KeyItem {
        QString keyID;
        std::optional<QString> label;
        std::optional<QString> accountID;
        bool operator==(const KeyItem&) const = default;
    };

    struct SharedKey {
        QString id;
        std::optional<QString> name;
        bool operator==(const SharedKey&) const = default;
    };

    // The log may be null (nothing is recorded then).
    Keychain(SecretStore& store, Settings& settings, ActivityLog* log);

    std::optional<QString> secret(const QString& keyID);
    std::vector<KeyItem> listKeyItems();
    void saveKey(const QString& keyID, const QString& applicationKey, std::optional<QString> label,
                 std::optional<QString> accountID);
    void rename(const QString& keyID, const QString& label);
    void setAccountID(const QString& accountID, const QString& keyID);
    void remove(const QString& keyID);

    std::optional<QString> keyLabel(const QString& keyID) noexcept;
    std::optional<QString> keyAccountID(const QString& keyID) noexcept;
    std::optional<QString> accountName(const QString& accountID) noexcept;
    void saveAccountName(const QString& name, const QString& accountID);

    QStringList keyIDs(Scope scope);
    std::optional<QString> readSecret(const QString& keyID, Scope scope);
    int shareLocalKeys(bool add);
    int copySharedKeysToThisMac(bool keep);
    std::vector<SharedKey> sharedKeys(const QString& service);
    std::vector<SharedKey> removeSharedKeys(const QString& service);
    // Deletes the shared items of exactly these key IDs, never another shared item of the service, and returns
    // the ones that were there (in the order of `keyIDs`). Throws KeychainFailure.
    std::vector<SharedKey> removeSharedKeys(const QString& service, const QStringList& keyIDs);
    bool isShared(const QString& keyID) noexcept;

    // Writes and removes a probe item once per Keychain, so the first real read does not meet a locked or
    // missing store unannounced. Never throws; remembers whether the store answered.
    void probeStoreOnce() noexcept;
    bool storeProbed() const { return m_storeProbed; }
    // False when the probe found no working secret store; true before the probe has run.
    bool storeAvailable() const { return m_storeAvailable; }

    bool syncKeysOn() const;

private:
    SecretStore::Query query(const QString& service, std::optional<QString> account, Scope scope) const;
    std::optional<SecretStore::Item> firstItem(const QString& service, const QString& account) noexcept;

    SecretStore& m_store;
    Settings& m_settings;
    ActivityLog* m_log;
    bool m_storeProbed = false;
    bool m_storeAvailable = true;
};
