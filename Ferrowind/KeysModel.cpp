#include "Ferrowind/KeysModel.h"

#include "Ferrowind/ActivityLog.h"
#include "Ferrowind/B2Session.h"
#include "Ferrowind/ConfirmedWork.h"
#include "Ferrowind/KeyStore.h"
#include "Ferrowind/TableSort.h"

#include "Nuvelo/core/B2Client.h"

#include <QPointer>

#include <algorithm>
#include <deque>
#include <map>
#include <utility>

using nuvelo::B2ApplicationKey;
using nuvelo::B2Capability;
using nuvelo::B2CreatedApplicationKey;
using nuvelo::B2LogLevel;

namespace {

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

const QString kCategory = QStringLiteral("keys");

} // namespace

KeysModel::KeysModel(ActivityLog& log, QObject* parent)
    : QObject(parent)
    , m_log(log)
    , m_loads(this, &blockingPool())
{
}

KeysModel::~KeysModel() = default;

void KeysModel::sortByName(std::vector<B2ApplicationKey>& keys)
{
    // One sort key per name, so that sorting many keys collates none of them; equal names keep B2's order.
    std::vector<std::pair<QString, B2ApplicationKey>> named;
    named.reserve(keys.size());
    for (auto& key : keys)
        named.emplace_back(fileNameSortKey(q(key.keyName)), std::move(key));
    std::stable_sort(named.begin(), named.end(), [](const auto& a, const auto& b) {
        return QString::compare(a.first, b.first, Qt::CaseSensitive) < 0;
    });
    keys.clear();
    for (auto& [name, key] : named)
        keys.push_back(std::move(key));
}

bool KeysModel::sessionAllows(const B2Capability& capability) const
{
    return m_session && m_session->authorization().storage.allows(capability);
}

const B2ApplicationKey* KeysModel::key(const QString& keyID) const
{
    const std::string id = keyID.toStdString();
    for (const auto& key : m_keys)
        if (key.applicationKeyID == id)
            return &key;
    return nullptr;
}

void KeysModel::clearCreated()
{
    if (!m_created)
        return;
    m_created.reset();
    Q_EMIT createdChanged();
    takeUnshownCreated();
}

// ---- load ----

void KeysModel::load(std::shared_ptr<B2Session> session, std::function<void()> finished)
{
    setSession(session);
    setError(std::nullopt);
    takeUnshownCreated();
    // Whatever load still runs is replaced by this one: its answer will be dropped, so its waiters are done.
    finishLoadWaiters();
    if (!session || !session->authorization().storage.allows(B2Capability::listKeys)) {
        m_loads.cancel();
        setLoading(false);
        setKeys({});
        if (finished)
            finished();
        return;
    }
    if (finished)
        m_loadWaiters.push_back(std::move(finished));
    setLoading(true);
    std::shared_ptr<nuvelo::B2Client> client = session->client();
    m_loads.run(
        [client](std::stop_token stop) {
            std::vector<B2ApplicationKey> keys = client->allKeys(pageSize).collect(stop);
            sortByName(keys);
            return keys;
        },
        [this](TaskOutcome<std::vector<B2ApplicationKey>>& outcome) {
            if (outcome.ok())
                setKeys(std::move(*outcome.value));
            else
                setError(KeyStore::errorText(outcome.error)); // the keys listed before the failure are dropped
            setLoading(false);
            finishLoadWaiters();
        });
}

void KeysModel::finishLoadWaiters()
{
    std::vector<std::function<void()>> waiters = std::exchange(m_loadWaiters, {});
    for (auto& waiter : waiters)
        waiter();
}

// ---- create ----

namespace {

// Keys created while no keys pane of their account was there to show them, oldest first, by account ID, until a
// keys pane of that account loads: a key exists at B2 whose secret nobody has seen yet. GUI thread.
std::map<std::string, std::deque<B2CreatedApplicationKey>>& unshownCreatedKeys()
{
    static std::map<std::string, std::deque<B2CreatedApplicationKey>> keys;
    return keys;
}

std::string accountOf(const std::shared_ptr<B2Session>& session)
{
    return session ? session->authorization().accountID : std::string();
}

} // namespace

bool KeysModel::takeUnshownCreated()
{
    if (m_created || !m_session)
        return false;
    auto& held = unshownCreatedKeys();
    const auto found = held.find(accountOf(m_session));
    if (found == held.end())
        return false;
    m_created = std::move(found->second.front());
    found->second.pop_front();
    if (found->second.empty())
        held.erase(found);
    Q_EMIT createdChanged();
    return true;
}

void KeysModel::create(const QString& name, const CapabilitySet& capabilities, const QStringList& bucketIDs,
                       const std::optional<QString>& namePrefix, std::optional<qint64> validDurationInSeconds,
                       std::function<void()> finished)
{
    const std::shared_ptr<B2Session> session = m_session;
    if (!session) {
        if (finished)
            finished();
        return;
    }
    beginWork();
    setError(std::nullopt);
    std::vector<std::string> buckets;
    for (const QString& id : bucketIDs)
        buckets.push_back(id.toStdString());
    std::optional<std::string> prefix;
    if (namePrefix)
        prefix = namePrefix->toStdString();
    std::optional<std::int64_t> duration;
    if (validDurationInSeconds)
        duration = *validDurationInSeconds;
    std::shared_ptr<nuvelo::B2Client> client = session->client();
    auto made = std::make_shared<std::optional<B2CreatedApplicationKey>>();
    // The create belongs to the process, not to the pane: a pane that goes meanwhile leaves the new key and its
    // secret to the next keys pane of the account.
    QPointer<KeysModel> self(this);
    ActivityLog* log = &m_log;
    ConfirmedWork::shared().start(
        ConfirmedWork::Kind::keyChange,
        [client, made, keyName = name.toStdString(), capabilities, buckets, prefix, duration] {
            made->emplace(client->createKey(keyName, capabilities, buckets, prefix, duration));
        },
        [self, log, session, name, made, finished](std::exception_ptr error) {
            const auto done = [self, finished] {
                if (!self)
                    return;
                self->endWork();
                if (finished)
                    finished();
            };
            if (error) {
                const QString text = KeyStore::errorText(error);
                log->record(B2LogLevel::error, kCategory, QStringLiteral("Could not create key ") + name, text);
                if (self)
                    self->setError(text);
                done();
                return;
            }
            const B2ApplicationKey key = (*made)->key;
            // Never the secret: only the name, the ID and what the key may do.
            log->record(B2LogLevel::notice, kCategory, QStringLiteral("Created Application Key ") + q(key.keyName),
                        q(key.applicationKeyID) + QStringLiteral(" - ") + KeyPermissions::shortSummary(key.capabilities)
                            + (key.bucketIDs.empty() ? QStringLiteral(", all buckets")
                                                     : QStringLiteral(", bucket-restricted")));
            if (!self) {
                unshownCreatedKeys()[accountOf(session)].push_back(std::move(**made));
                return;
            }
            self->m_created = std::move(**made);
            Q_EMIT self->createdChanged();
            // After a key switch the list belongs to the newer account; listing the old one would replace it.
            if (self->m_session == session)
                self->load(session, done);
            else
                done();
        });
}

// ---- delete ----

void KeysModel::deleteKeys(const std::vector<B2ApplicationKey>& keys, std::function<void()> finished)
{
    const std::shared_ptr<B2Session> session = m_session;
    if (!session || keys.empty()) {
        if (finished)
            finished();
        return;
    }
    beginWork();
    // Cleared once for the whole batch, so a later success does not hide an earlier failure.
    setError(std::nullopt);
    // One key after the other on a worker, each outcome logged on the GUI thread in order. The batch belongs to
    // the process: a pane that goes meanwhile stops nothing, and every deletion still gets its log line.
    QPointer<KeysModel> self(this);
    ActivityLog* log = &m_log;
    ConfirmedWork& work = ConfirmedWork::shared();
    auto lastFailure = std::make_shared<std::optional<QString>>(); // GUI thread only
    std::shared_ptr<nuvelo::B2Client> client = session->client();
    work.start(
        ConfirmedWork::Kind::keyChange,
        [&work, self, log, client, keys, lastFailure] {
            for (const B2ApplicationKey& key : keys) {
                // The process is ending: the key Backblaze answered for was the last one.
                if (work.quitToken().stop_requested())
                    break;
                const QString id = q(key.applicationKeyID);
                work.post([self, id] {
                    if (self)
                        self->setInFlight(id, true);
                });
                std::exception_ptr error;
                try {
                    client->deleteKey(key.applicationKeyID);
                } catch (...) {
                    error = std::current_exception();
                }
                work.post([self, log, key, id, error, lastFailure] {
                    if (!error) {
                        log->record(B2LogLevel::warning, kCategory,
                                    QStringLiteral("Deleted Application Key ") + q(key.keyName),
                                    id + QStringLiteral(". Anything still using it will stop working now."));
                        if (self)
                            self->removeListed(key.applicationKeyID);
                    } else {
                        const QString text = KeyStore::errorText(error);
                        *lastFailure = text;
                        log->record(B2LogLevel::error, kCategory,
                                    QStringLiteral("Could not delete key ") + q(key.keyName), text);
                        if (self)
                            self->setError(text);
                    }
                    if (self)
                        self->setInFlight(id, false);
                });
            }
        },
        [self, lastFailure, finished](std::exception_ptr) {
            if (!self)
                return;
            if (*lastFailure)
                self->setError(*lastFailure);
            self->endWork();
            if (finished)
                finished();
        });
}

void KeysModel::setInFlight(const QString& keyID, bool inFlight)
{
    if (inFlight)
        m_inFlight.insert(keyID);
    else
        m_inFlight.remove(keyID);
    Q_EMIT inFlightChanged();
}

void KeysModel::removeListed(const std::string& keyID)
{
    std::vector<B2ApplicationKey> kept;
    kept.reserve(m_keys.size());
    for (const auto& listed : m_keys)
        if (listed.applicationKeyID != keyID)
            kept.push_back(listed);
    setKeys(std::move(kept));
}

// ---- setters: each tells observers only of a real change ----

void KeysModel::setKeys(std::vector<B2ApplicationKey> keys)
{
    if (keys == m_keys)
        return;
    m_keys = std::move(keys);
    Q_EMIT keysChanged();
}

void KeysModel::setLoading(bool loading)
{
    if (loading == m_isLoading)
        return;
    m_isLoading = loading;
    Q_EMIT isLoadingChanged();
}

void KeysModel::setError(const std::optional<QString>& error)
{
    if (error == m_error)
        return;
    m_error = error;
    Q_EMIT errorChanged();
}

void KeysModel::setSession(std::shared_ptr<B2Session> session)
{
    if (session == m_session)
        return;
    m_session = std::move(session);
    Q_EMIT sessionChanged();
}

void KeysModel::beginWork()
{
    if (m_working++ == 0)
        Q_EMIT isWorkingChanged();
}

void KeysModel::endWork()
{
    if (--m_working == 0)
        Q_EMIT isWorkingChanged();
}
