#pragma once

#include <QByteArray>
#include <QSettings>
#include <QString>
#include <QStringList>

#include <atomic>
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
    // The collection holding the items is locked (or its unlock prompt was dismissed).
    static constexpr int storeLocked = -25308;
    // The store answers but has no default keyring to write to, and none was created.
    static constexpr int noDefaultKeyring = -25307;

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

    // Every matching item, in the store's order. No match is an empty list. Never asks the person to create or
    // unlock a collection: items in a locked one are left out, and when only such items match it throws
    // KeychainFailure with storeLocked. Throws KeychainFailure.
    virtual std::vector<Item> find(const Query& query) = 0;
    // The secret of the first matching item; none when nothing matches. May ask to unlock the collection (call
    // it off the GUI thread). Throws KeychainFailure.
    virtual std::optional<QByteArray> readSecret(const Query& query) = 0;
    // Writes the item. An item with the same service, account and sharing is replaced in the same step, so
    // a failed write leaves the old item (and its secret) in place. May ask to create or unlock the default
    // collection (call it off the GUI thread). Throws KeychainFailure.
    virtual void store(const Item& item, const QByteArray& secret) = 0;
    // Changes every matching item; returns how many matched. Throws KeychainFailure.
    virtual int update(const Query& query, const Changes& changes) = 0;
    // Deletes every matching item; returns how many went. Throws KeychainFailure.
    virtual int remove(const Query& query) = 0;
    // Asks to unlock the default keyring with the store's own prompt (call it off the GUI thread). Throws
    // KeychainFailure, storeLocked when it stays locked (the prompt was dismissed).
    virtual void unlock() {}
};

// The Secret Service (GNOME Keyring, KWallet) through libsecret. Items of each service live under a schema of
// the service's name, with the attributes "account", "generic" and "synchronizable". Callable from any thread.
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
    void unlock() override;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Every read and write of stored application keys and account names. Synchronous. Listing and looking items up
// never prompts; reading and saving secrets may, so they run off the GUI thread. The members marked "any
// thread" read no settings and record nothing; the rest belong to the GUI thread.
class Keychain {
public:
    static inline const QString keyService = QStringLiteral("com.plovan.ferrowind");
    static inline const QString accountService = QStringLiteral("com.plovan.ferrowind.account");
    static inline const QString probeAccount = QStringLiteral("__store_probe__");
    // The user default that shares keys with the user's other computers.
    static inline const QString syncKeysSetting = QStringLiteral("syncKeys");
    // The keys a switch to shared keys is moving, or that a failed one left shared while sync stayed off: with
    // sync off, their shared items are still listed, so neither a failure nor an end of the process half-way hides
    // a key. Noted before the keys move and cleared when sync turns on; a key whose shared item is removed is
    // forgotten (forgetKeysLeftShared).
    static inline const QString keysLeftSharedSetting = QStringLiteral("keysLeftShared");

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

    // One reading of the stored key items, before it is recorded.
    struct KeyListing {
        std::vector<KeyItem> items;
        std::size_t rawCount = 0;
        bool includesShared = false;
        // The keys with a shared item among those listed (only when shared ones were).
        QStringList sharedKeyIDs;
    };

    // The log may be null (nothing is recorded then).
    Keychain(SecretStore& store, Settings& settings, ActivityLog* log);

    // Which key items a listing shows: every one while key sync is on; otherwise this computer's own, and the
    // shared items of the keys a failed switch left shared.
    struct ListingScope {
        bool includeShared = false;
        QStringList leftShared;
        // Whether the shared item of this key belongs to the listing.
        bool reachesShared(const QString& keyID) const { return includeShared || leftShared.contains(keyID); }
    };
    // The scope the settings say now (GUI thread).
    ListingScope listingScope() const;
    // Keys whose shared item is gone are no longer ones a switch left shared (GUI thread).
    void forgetKeysLeftShared(const QStringList& keyIDs);

    // Any thread: the key items, shared ones too when `includeShared` (key sync on). Throws KeychainFailure.
    KeyListing readKeyItems(bool includeShared);
    // Any thread: the key items of the scope. Throws KeychainFailure.
    KeyListing readKeyItems(const ListingScope& scope);
    // Any thread: the secret of a key where a listing of the scope finds it: this computer's item first, else
    // its shared item when the scope lists that. Throws KeychainFailure.
    std::optional<QString> readListedSecret(const QString& keyID, const ListingScope& scope);
    // Records the listing's debug line.
    void recordListing(const KeyListing& listing);
    // Any thread: writes the key with the given sharing (see saveKey).
    void saveKey(const QString& keyID, const QString& applicationKey, std::optional<QString> label,
                 std::optional<QString> accountID, bool shared);

    std::optional<QString> secret(const QString& keyID);
    std::vector<KeyItem> listKeyItems();
    void saveKey(const QString& keyID, const QString& applicationKey, std::optional<QString> label,
                 std::optional<QString> accountID);
    void rename(const QString& keyID, const QString& label);
    void setAccountID(const QString& accountID, const QString& keyID);
    void remove(const QString& keyID);
    // Any thread: the same, shared items too when `includeShared` (key sync on).
    void remove(const QString& keyID, bool includeShared);

    std::optional<QString> keyLabel(const QString& keyID) noexcept;
    std::optional<QString> keyAccountID(const QString& keyID) noexcept;
    std::optional<QString> accountName(const QString& accountID) noexcept;
    void saveAccountName(const QString& name, const QString& accountID);
    // Any thread: the same, a new item shared as given.
    void saveAccountName(const QString& name, const QString& accountID, bool shared);

    QStringList keyIDs(Scope scope);
    std::optional<QString> readSecret(const QString& keyID, Scope scope);
    // Any thread: marks this computer's keys as shared. Notes every key about to lose its local item in the
    // settings (keysLeftSharedSetting) before moving any, so that an end of the process half-way leaves them
    // listed; the caller clears the note when it turns sync on. `leftShared`, when given, receives the keys a
    // failure left shared because putting them back failed too (they stay noted).
    int shareLocalKeys(bool add, QStringList* leftShared = nullptr);
    int copySharedKeysToThisMac(bool keep);
    // Any thread: the shared items offered for removal, without those of keys noted as left shared whose only
    // item is the shared one.
    std::vector<SharedKey> sharedKeys(const QString& service);
    // Any thread: deletes the shared items sharedKeys offers.
    std::vector<SharedKey> removeSharedKeys(const QString& service);
    // Deletes the shared items of exactly these key IDs, never another shared item of the service, and returns
    // the ones that were there (in the order of `keyIDs`). Throws KeychainFailure.
    std::vector<SharedKey> removeSharedKeys(const QString& service, const QStringList& keyIDs);
    bool isShared(const QString& keyID) noexcept;

    // Any thread: asks once per Keychain whether a secret store answers, by a search that writes nothing and
    // never prompts (a missing or locked collection is no failure). Never throws; remembers the answer.
    void probeStoreOnce() noexcept;
    bool storeProbed() const { return m_storeProbed.load(); }
    // False when the probe found no working secret store; true before the probe has run.
    bool storeAvailable() const { return m_storeAvailable.load(); }

    bool syncKeysOn() const;

    // Any thread: asks the store to unlock its default keyring, with its own prompt. Throws KeychainFailure.
    void unlockStore() { m_store.unlock(); }

private:
    SecretStore::Query query(const QString& service, std::optional<QString> account, Scope scope) const;
    std::optional<SecretStore::Item> firstItem(const QString& service, const QString& account) noexcept;

    // Any thread: the note of keys left shared, read and written through a QSettings of the caller's own.
    QStringList notedLeftShared() const;
    void noteLeftShared(const QStringList& keyIDs);

    SecretStore& m_store;
    Settings& m_settings;
    ActivityLog* m_log;
    const QString m_settingsFile;
    const QSettings::Format m_settingsFormat;
    std::atomic<bool> m_storeProbed{false};
    std::atomic<bool> m_storeAvailable{true};
};
