#pragma once

#include "AppContext.h"
#include "BackgroundTask.h"
#include "B2Session.h"
#include "KeyPermissions.h"
#include "Keychain.h"

#include "Nuvelo/account/B2ApplicationKey.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <vector>

class ActivityLog;
class ProcessServices;
class Settings;

// One B2 account with the stored keys that belong to it.
struct StoredAccount {
    QString accountID;
    QString name; // the stored account name, else "Account " and the last 4 characters of the ID
    QList<StoredKey> keys; // in display order

    friend bool operator==(const StoredAccount&, const StoredAccount&) = default;
};

// The application's model of the keys kept in the secret store: it lists them by account, connects with one
// into the current session, adds, renames and removes keys, and opens second sessions for other accounts.
// Lives on the GUI thread. Network work runs on worker threads; its results come back to the GUI thread and
// are dropped when a newer request superseded them or the store is gone.
class KeyStore : public QObject {
    Q_OBJECT

public:
    static inline const QString unnamedKeyLabel = QStringLiteral("Unnamed key");
    // The legacy user-default maps of key names that reload() moves onto the stored items.
    static inline const QString labelsKey = QStringLiteral("keyLabels");
    static inline const QString legacyLabelsKey = QStringLiteral("accountLabels");

    // Adding a key whose ID is stored already.
    class AddFailure : public std::runtime_error {
    public:
        explicit AddFailure(QString storedLabel);
        const QString& storedLabel() const { return m_storedLabel; }
        QString description() const;

    private:
        QString m_storedLabel;
    };

    // Why no second session could be opened for another account.
    class SecondSessionFailure : public std::runtime_error {
    public:
        enum class Kind { noStoredSecret, noCapableKey, noKeys };
        static SecondSessionFailure noStoredSecret(const QString& label);
        static SecondSessionFailure noCapableKey(QStringList needed, QStringList tried);
        static SecondSessionFailure noKeys();

        Kind kind() const { return m_kind; }
        const QString& label() const { return m_label; }
        const QStringList& needed() const { return m_needed; }
        const QStringList& tried() const { return m_tried; }
        QString description() const;

        friend bool operator==(const SecondSessionFailure& a, const SecondSessionFailure& b)
        {
            return a.m_kind == b.m_kind && a.m_label == b.m_label && a.m_needed == b.m_needed
                && a.m_tried == b.m_tried;
        }

    private:
        SecondSessionFailure(Kind kind, QString label, QStringList needed, QStringList tried);
        Kind m_kind;
        QString m_label;
        QStringList m_needed;
        QStringList m_tried;
    };

    using SessionCallback = std::function<void(std::shared_ptr<B2Session> session, std::exception_ptr error)>;
    using DoneCallback = std::function<void(std::exception_ptr error)>;

    KeyStore(Keychain& keychain, Settings& settings, ActivityLog& log, std::shared_ptr<ProcessServices> services,
             QObject* parent = nullptr);
    // Waits at most this long for workers still out (the keychain they borrow must outlive them).
    static constexpr std::chrono::milliseconds workerWaitLimit{3000};
    ~KeyStore() override;

    // ---- Stored keys ----
    const QList<StoredKey>& keys() const { return m_keys; }
    // Reads the stored keys afresh (after moving legacy key names onto their items) on a worker, never asking to
    // create or unlock a collection; keys() changes when the reading lands. A newer reading supersedes one still
    // running, whose late answer is dropped. `done` runs on the GUI thread once the keys shown are at least as
    // fresh as this reading.
    void reload(std::function<void()> done = {});
    // Asks the secret store to unlock its default keyring (its own prompt, on a worker), then reads the keys
    // again. `done` gets the failure, if any, once the keys have been read.
    void unlockStore(std::function<void(std::exception_ptr)> done = {});
    // The window's first reading: the same, probing the secret store first.
    void loadInBackground(std::function<void()> done);
    // While the last listing found the keys in a locked collection (they list as none until it is unlocked): the
    // store's words for it.
    const std::optional<QString>& lockedNote() const { return m_lockedNote; }
    // Stored keys with a known account, grouped by account and sorted by name.
    QList<StoredAccount> accounts() const;
    // Stored keys whose account is not known yet, sorted by label.
    QList<StoredKey> unassignedKeys() const;
    // The current session's account name; none without a session.
    std::optional<QString> currentAccountName() const;
    // Whether the key has an item shared with the user's other computers, as last listed (with sync off, only a
    // key a failed switch left shared is listed through its shared item; removing it takes that item with it).
    bool isShared(const QString& keyID) const;

    static QSet<QString> duplicatedStrings(const QStringList& strings);
    static bool accountDisplayOrder(const StoredAccount& a, const StoredAccount& b);
    static bool storedKeyDisplayOrder(const StoredKey& a, const StoredKey& b);

    bool isStarted() const { return m_isStarted; }
    void setStarted(bool started);

    // ---- Live key list of the connected account ----
    const QHash<QString, QString>& liveKeyNames() const { return m_liveKeyNames; }
    const std::map<QString, nuvelo::B2ApplicationKey>& liveKeys() const { return m_liveKeys; }
    const std::optional<QString>& liveNamesAccountID() const { return m_liveNamesAccountID; }

    // ---- Connecting ----
    const std::shared_ptr<B2Session>& session() const { return m_session; }
    bool isConnecting() const { return m_isConnecting; }
    const std::optional<ConnectionFailure>& connectionFailure() const { return m_connectionFailure; }
    const std::optional<StoredKey>& lastAttempted() const { return m_lastAttempted; }

    // Connects with a stored key; the outcome shows in session(), connectionFailure(), isConnecting() and the
    // activity log. A newer connect() supersedes one still running: only the newest request's outcome stays.
    void connect(const StoredKey& key);

    static ConnectionFailure connectionFailureFor(const std::exception_ptr& error);
    // The key ID itself up to 12 characters, else its first 6, "…" and its last 4.
    static QString shortKeyID(const QString& keyID);

    // ---- Adding, renaming, removing ----
    // Validates the key with B2, stores it and makes it the current session. `done` runs on the GUI thread.
    void addKey(const QString& keyID, const QString& applicationKey, const QString& label, SessionCallback done = {});
    // Validates and stores the key without touching the current session.
    void storeKey(const QString& keyID, const QString& applicationKey, const QString& label, DoneCallback done = {});
    static QString addErrorMessage(const std::exception_ptr& error, bool keyIDKnown);

    void renameKey(const QString& keyID, const QString& currentLabel, const QString& name);
    // The store is changed and listed again on a worker; `done` runs on the GUI thread after the listing landed.
    void renameAccount(const QString& accountID, const QString& name, std::function<void()> done = {});
    // The key leaves keys() at once; its item is removed and the keys listed again on a worker, then `done` runs.
    void deleteKey(const QString& keyID, const std::optional<QString>& accountID, std::function<void()> done = {});

    // ---- Second sessions ----
    // A session for another account whose key holds `needs`, reaches `bucketID` when given, and reaches every
    // file under `namePrefix` there (empty: the whole bucket). Tries the account's stored keys in turn. The search
    // belongs to the process, not to this store: `done` is answered, on the GUI thread, also when the window that
    // asked has gone meanwhile, since work the user confirmed may be waiting on it.
    void secondSession(const QString& accountID, const CapabilitySet& needs, const std::optional<QString>& bucketID,
                       const QString& namePrefix, SessionCallback done);
    // None when the session's key can do the job, else the reason in words.
    static std::optional<QString> capabilityShortfall(const B2Session& session, const CapabilitySet& needs,
                                                      const std::optional<QString>& bucketID,
                                                      const QString& namePrefix = {});

    // Blocks until no blocking work of the application runs any more (results are then posted, not yet
    // handled). For tests.
    void waitForWorkers();

    // The error text of a log detail: B2's description for a client error, else the error's own text.
    static QString errorText(const std::exception_ptr& error);

Q_SIGNALS:
    void keysChanged();
    void sessionChanged();
    void isStartedChanged();
    void liveNamesChanged();
    void isConnectingChanged();
    void connectionFailureChanged();
    void lastAttemptedChanged();
    void lockedNoteChanged();

private:
    struct Authorized;
    struct LiveKeys;
    struct Listing;
    struct LegacyMove;

    // GUI thread: the legacy names still to move; none when there is nothing to move (an empty entry is removed
    // with a note).
    std::optional<QMap<QString, QString>> legacyNamesToMove();
    // Any thread: names the unnamed items after the legacy map.
    static LegacyMove moveLegacyNames(Keychain& keychain, const QMap<QString, QString>& names, bool includeShared);
    // GUI thread: records the move and, when it went through, removes the legacy entries.
    void finishLegacyMove(const QMap<QString, QString>& names, const LegacyMove& move);
    // Any thread: the stored keys of the scope (Keychain::listingScope, read on the GUI thread) and their
    // accounts' names; a failure is kept in the listing.
    static Listing readListing(Keychain& keychain, const Keychain::ListingScope& scope);
    // GUI thread: shows a listing read on a worker.
    void applyListing(const Listing& listing);
    // GUI thread: shows the listing of request `generation` unless a newer one was asked for since, then tells
    // the waiters.
    void finishListing(quint64 generation, const Listing& listing);
    // GUI thread: shows a listing that connecting or adding read on a worker which started at listing generation
    // `seen`; a listing asked for since then wins.
    void applyWorkerListing(quint64 seen, const Listing& listing);
    void applyItems(const std::vector<Keychain::KeyItem>& items, bool othersChanged);
    // Any thread: the stored names of the accounts the items belong to.
    static QHash<QString, QString> readAccountNames(Keychain& keychain, const std::vector<Keychain::KeyItem>& items);
    void listingFailed(const std::exception_ptr& error);
    void setLockedNote(const std::optional<QString>& note);
    void setKeys(const QList<StoredKey>& keys);
    void setSession(std::shared_ptr<B2Session> session);
    void setIsConnecting(bool connecting);
    void setConnectionFailure(const std::optional<ConnectionFailure>& failure);
    void setLastAttempted(const std::optional<StoredKey>& key);
    void setLiveNames(QHash<QString, QString> names, std::map<QString, nuvelo::B2ApplicationKey> keys,
                      std::optional<QString> accountID);
    void applyLiveKeys(const LiveKeys& live);

    struct SecondSessionSearch;

    std::shared_ptr<nuvelo::B2Client> makeClient(const QString& keyID, const QString& applicationKey,
                                                 std::exception_ptr& error) const;
    static std::optional<QString> addedKeyName(const QString& label, const Authorized& authorized);
    // Worker thread: saves an authorized key with its name and account; a failure goes into `saveError`.
    static void saveAdded(Keychain& keychain, Authorized& authorized, const QString& keyID,
                          const QString& applicationKey, const QString& label, bool shared);
    // Worker thread: after connecting with a key, writes what was learnt to its item and its account's item (the
    // account, a made-up account name, the key's name at B2) and lists the keys again when an item changed.
    static void learnAfterConnect(Keychain& keychain, Authorized& authorized, const QString& keyID,
                                  const Keychain::ListingScope& scope);
    // Worker thread: reads the key's secret where the listing finds the key (which may ask to unlock the store),
    // makes a client and authorizes.
    static Authorized readSecretAndAuthorize(Keychain& keychain, const std::shared_ptr<ProcessServices>& services,
                                             const QString& keyID, const Keychain::ListingScope& scope,
                                             bool readName, std::stop_token stop);
    // Authorizes afresh and, when asked, reads the key's name at B2. Runs on a worker thread.
    static void authorize(Authorized& result, const QString& keyID, bool readName, std::stop_token stop);

    void finishConnect(quint64 generation, const StoredKey& key, Authorized authorized);
    void startAdd(const QString& keyID, const QString& applicationKey, const QString& label, bool switchTo,
                  SessionCallback done);
    void finishAdd(const QString& keyID, const QString& applicationKey, const QString& label, bool switchTo,
                   Authorized authorized, SessionCallback done);
    static void trySecondSession(std::shared_ptr<SecondSessionSearch> search);
    void refreshLiveNamesInBackground(std::shared_ptr<B2Session> session, std::function<void()> then);

    // Runs `work` on a worker thread and `then` with its result on the GUI thread, unless the store is gone.
    template <class Result>
    void runInBackground(std::stop_token stop, std::function<Result(std::stop_token)> work,
                         std::function<void(Result)> then);

    void record(int level, const QString& category, const QString& message,
                const std::optional<QString>& detail = std::nullopt);
    static QString defaultAccountName(const QString& accountID);

    Keychain& m_keychain;
    Settings& m_settings;
    ActivityLog& m_log;
    std::shared_ptr<ProcessServices> m_services;

    QList<StoredKey> m_keys;
    // The stored names of the accounts of `m_keys`, read with them (off the GUI thread when loaded in the
    // background), so that showing them asks the secret store nothing.
    QHash<QString, QString> m_accountNames;
    std::shared_ptr<B2Session> m_session;
    bool m_isStarted = false;
    QHash<QString, QString> m_liveKeyNames;
    std::map<QString, nuvelo::B2ApplicationKey> m_liveKeys;
    std::optional<QString> m_liveNamesAccountID;
    bool m_isConnecting = false;
    std::optional<ConnectionFailure> m_connectionFailure;
    std::optional<StoredKey> m_lastAttempted;
    std::optional<QString> m_lockedNote;

    // Which stored keys have a shared item, read with them.
    QSet<QString> m_sharedKeyIDs;
    // Raised by every request that lists the keys (reload, renameAccount, deleteKey); an older answer is dropped.
    quint64 m_listingGeneration = 0;
    // The `done` callbacks of readings whose keys have not landed yet.
    std::vector<std::function<void()>> m_listingWaiters;
    // A worker is moving the legacy key names; a reading meanwhile leaves them to it.
    bool m_legacyMoveRunning = false;

    // Keys deleteKey() removed here, so that the next reload does not report them as removed elsewhere.
    QSet<QString> m_deletedKeyIDs;

    // Raised by every connect(); a result of an older generation is dropped.
    quint64 m_connectGeneration = 0;
    std::stop_source m_connectStop;
    // Stopped when the store goes, so that no worker keeps waiting on the network for it.
    std::stop_source m_lifetime;
    // The store's blocking work on the application's blocking pool; answers for a store that is gone are dropped.
    BackgroundTask m_tasks{this};
    struct Workers;
    std::shared_ptr<Workers> m_workers;
    // Runs `work` on a worker counted in m_workers, whose end the destructor waits for a while.
    template <class Work, class Done>
    void spawnWorker(Work work, Done done);
};
