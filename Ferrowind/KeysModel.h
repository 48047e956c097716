#pragma once

#include "Ferrowind/BackgroundTask.h"
#include "Ferrowind/KeyPermissions.h"

#include "Nuvelo/account/B2ApplicationKey.h"

#include <QObject>
#include <QSet>
#include <QString>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

class ActivityLog;
class B2Session;
class KeysModel;

// What happens to an account's keys belongs to the process, not to the keys model that asked: the creates and
// deletes still out at B2, the keys being deleted, the keys B2 has deleted, and the created keys whose secret
// nobody has seen yet. Every keys model of an account reads it, so a pane opened mid-run shows the run. Created
// keys wait in one queue, oldest first, and each is shown once: by the model that created it, else by a keys
// model of its account, else, when none is open, by a window; it leaves the queue only when its sheet is
// dismissed, and the quit question counts it until then. GUI thread.
class AccountKeyWork : public QObject {
    Q_OBJECT

public:
    static AccountKeyWork& shared();

    // Creates and deletes of the account still out at B2.
    int running(const QString& accountID) const;
    // Key IDs of the account whose deletion B2 is answering.
    QSet<QString> inFlight(const QString& accountID) const;
    // B2 deleted the key in this process: a listing answered before the deletion never brings it back.
    bool wasDeleted(const QString& accountID, const std::string& keyID) const;

    // A window shows a created key itself when no keys model of the key's account is there; `show` answers false
    // while it shows another. Registered for the window's lifetime.
    void addWindow(QObject* window, std::function<bool(const nuvelo::B2CreatedApplicationKey&)> show);
    // The key's sheet was dismissed: the key leaves the queue. A sheet that goes with its pane or window is not
    // dismissed: its key is shown again elsewhere.
    void dismissed(const std::string& keyID);
    // The process ends without having asked: one warning for each created key still waiting or on its sheet,
    // naming it and saying what to do, as the quit question would have. Never the secret.
    void recordUnsavedSecrets(ActivityLog& log) const;

Q_SIGNALS:
    void runningChanged(const QString& accountID);
    void inFlightChanged(const QString& accountID);
    void keyDeleted(const QString& accountID, const QString& keyID);
    // A create of the account landed; `by` is the model that asked (it lists the keys again itself).
    void keyCreated(const QString& accountID, const KeysModel* by);

private:
    friend class KeysModel;
    AccountKeyWork() = default;

    struct Account {
        int running = 0;
        QSet<QString> inFlight;
        std::set<std::string> deleted;
    };
    struct Unshown {
        QString accountID;
        nuvelo::B2CreatedApplicationKey created;
        KeysModel* origin = nullptr; // the model that created it, while it exists
        const QObject* shownBy = nullptr;
    };
    struct Window {
        QObject* window;
        std::function<bool(const nuvelo::B2CreatedApplicationKey&)> show;
    };

    void beginChange(const QString& accountID);
    void endChange(const QString& accountID);
    void setInFlight(const QString& accountID, const QString& keyID, bool inFlight);
    void deleted(const QString& accountID, const QString& keyID);
    void created(const QString& accountID, nuvelo::B2CreatedApplicationKey created, KeysModel* origin);
    void addModel(KeysModel* model);
    void removeModel(KeysModel* model);
    // Hands each waiting key to the place that shows it, after the events already posted.
    void scheduleHandOut();
    void handOut();

    std::map<QString, Account> m_accounts;
    std::deque<Unshown> m_unshown;
    std::vector<KeysModel*> m_models;
    std::vector<Window> m_windows;
    bool m_handOutPosted = false;
};

// The account's application keys as B2 lists them, with listing, creating and deleting. Lives on the GUI
// thread; the B2 calls run on the blocking pool. Loads carry a generation: only the newest writes the list, so
// after a key switch an older account's answer never shows.
class KeysModel : public QObject {
    Q_OBJECT

public:
    static constexpr int pageSize = 100;

    explicit KeysModel(ActivityLog& log, QObject* parent = nullptr);
    ~KeysModel() override;

    // Sorted by key name as a file manager sorts names; B2 never lists the master key.
    const std::vector<nuvelo::B2ApplicationKey>& keys() const { return m_keys; }
    bool isLoading() const { return m_isLoading; }
    // A create or a delete is running: this model's own, or any of its account's.
    bool isWorking() const { return m_isWorking; }
    // Key IDs of the account whose deletion is under way, whichever model started it.
    const QSet<QString>& inFlight() const { return m_inFlight; }
    const std::optional<QString>& error() const { return m_error; }
    // The created key this model shows, with its secret, until the pane clears it once its sheet is dismissed;
    // then the next waiting key of the account, if any (see AccountKeyWork).
    const std::optional<nuvelo::B2CreatedApplicationKey>& created() const { return m_created; }
    void clearCreated();
    // The session the last load ran with; create and delete use it.
    const std::shared_ptr<B2Session>& session() const { return m_session; }
    // Whether the last load's session holds the capability.
    bool sessionAllows(const nuvelo::B2Capability& capability) const;
    const nuvelo::B2ApplicationKey* key(const QString& keyID) const;

    // Replaces the list with the account's keys. `finished` runs once this load is over: written, failed, or
    // superseded by a newer load (whose answer is then the one that counts).
    void load(std::shared_ptr<B2Session> session, std::function<void()> finished = {});
    // Creates the key, keeps it in created() and lists the keys again. `finished` runs when all of it is over,
    // if the model is still there. Creates and deletes run to their end as confirmed work whatever happens to
    // the model, and are logged all the same.
    void create(const QString& name, const CapabilitySet& capabilities, const QStringList& bucketIDs,
                const std::optional<QString>& namePrefix, std::optional<qint64> validDurationInSeconds,
                std::function<void()> finished = {});
    // Deletes the keys one after the other; a failure does not stop the rest, and error() keeps the last
    // failure's text. No listing follows.
    // What the quit question says of keys being deleted or created, and of a new key whose secret has not been
    // shown yet.
    static QString changeQuitParagraph();
    static QString unshownKeyQuitParagraph();
    void deleteKeys(const std::vector<nuvelo::B2ApplicationKey>& keys, std::function<void()> finished = {});

    // The order the list is kept in: names as a file manager lists them (case ignored, digit runs by value).
    static void sortByName(std::vector<nuvelo::B2ApplicationKey>& keys);

Q_SIGNALS:
    void keysChanged();
    void isLoadingChanged();
    void isWorkingChanged();
    void inFlightChanged();
    void errorChanged();
    void createdChanged();
    void sessionChanged();

private:
    friend class AccountKeyWork;
    void setKeys(std::vector<nuvelo::B2ApplicationKey> keys);
    void setLoading(bool loading);
    void setError(const std::optional<QString>& error);
    void setSession(std::shared_ptr<B2Session> session);
    void beginWork();
    void endWork();
    void finishLoadWaiters();
    void updateWorking();
    void syncInFlight();
    void removeListed(const std::string& keyID);
    QString accountID() const;
    void presentCreated(const nuvelo::B2CreatedApplicationKey& created);

    ActivityLog& m_log;
    std::vector<nuvelo::B2ApplicationKey> m_keys;
    bool m_isLoading = false;
    int m_working = 0;
    bool m_isWorking = false;
    QSet<QString> m_inFlight;
    std::optional<QString> m_error;
    std::optional<nuvelo::B2CreatedApplicationKey> m_created;
    std::shared_ptr<B2Session> m_session;
    // Callers waiting for the running load; told when it ends or a newer load replaces it.
    std::vector<std::function<void()>> m_loadWaiters;
    BackgroundTask m_loads;
};
