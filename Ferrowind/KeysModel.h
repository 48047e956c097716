#pragma once

#include "Ferrowind/BackgroundTask.h"
#include "Ferrowind/KeyPermissions.h"

#include "Nuvelo/account/B2ApplicationKey.h"

#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class ActivityLog;
class B2Session;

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
    // A create or a delete is running.
    bool isWorking() const { return m_working > 0; }
    // Key IDs whose deletion is under way.
    const QSet<QString>& inFlight() const { return m_inFlight; }
    const std::optional<QString>& error() const { return m_error; }
    // The key just created, with its secret, until the pane clears it. A key whose create finished after its pane
    // went is held for the account and shows here once a model of that account loads.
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
    void setKeys(std::vector<nuvelo::B2ApplicationKey> keys);
    void setLoading(bool loading);
    void setError(const std::optional<QString>& error);
    void setSession(std::shared_ptr<B2Session> session);
    void beginWork();
    void endWork();
    void finishLoadWaiters();
    void setInFlight(const QString& keyID, bool inFlight);
    void removeListed(const std::string& keyID);
    // Shows a key created for this account while no keys pane was there, when none is shown yet.
    bool takeUnshownCreated();

    ActivityLog& m_log;
    std::vector<nuvelo::B2ApplicationKey> m_keys;
    bool m_isLoading = false;
    int m_working = 0;
    QSet<QString> m_inFlight;
    std::optional<QString> m_error;
    std::optional<nuvelo::B2CreatedApplicationKey> m_created;
    std::shared_ptr<B2Session> m_session;
    // Callers waiting for the running load; told when it ends or a newer load replaces it.
    std::vector<std::function<void()>> m_loadWaiters;
    BackgroundTask m_loads;
};
