#include "Ferrowind/KeysModel.h"

#include "Ferrowind/ActivityLog.h"
#include "Ferrowind/B2Session.h"
#include "Ferrowind/KeyStore.h"
#include "Ferrowind/TableSort.h"

#include "Nuvelo/core/B2Client.h"

#include <algorithm>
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
    , m_operations(this, &blockingPool())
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
}

// ---- load ----

void KeysModel::load(std::shared_ptr<B2Session> session, std::function<void()> finished)
{
    setSession(session);
    setError(std::nullopt);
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
    m_operations.spawn(
        [client, keyName = name.toStdString(), capabilities, buckets, prefix, duration](std::stop_token stop) {
            return client->createKey(keyName, capabilities, buckets, prefix, duration, stop);
        },
        [this, session, name, finished](TaskOutcome<B2CreatedApplicationKey>& outcome) {
            const auto done = [this, finished] {
                endWork();
                if (finished)
                    finished();
            };
            if (!outcome.ok()) {
                const QString text = KeyStore::errorText(outcome.error);
                setError(text);
                m_log.record(B2LogLevel::error, kCategory, QStringLiteral("Could not create key ") + name, text);
                done();
                return;
            }
            m_created = std::move(*outcome.value);
            Q_EMIT createdChanged();
            const B2ApplicationKey& key = m_created->key;
            // Never the secret: only the name, the ID and what the key may do.
            m_log.record(B2LogLevel::notice, kCategory, QStringLiteral("Created Application Key ") + q(key.keyName),
                         q(key.applicationKeyID) + QStringLiteral(" - ") + KeyPermissions::shortSummary(key.capabilities)
                             + (key.bucketIDs.empty() ? QStringLiteral(", all buckets")
                                                      : QStringLiteral(", bucket-restricted")));
            // After a key switch the list belongs to the newer account; listing the old one would replace it.
            if (m_session == session)
                load(session, done);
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
    deleteNext(session, keys, std::nullopt, std::move(finished));
}

void KeysModel::deleteNext(std::shared_ptr<B2Session> session, std::vector<B2ApplicationKey> rest,
                           std::optional<QString> lastFailure, std::function<void()> finished)
{
    if (rest.empty()) {
        if (lastFailure)
            setError(lastFailure);
        endWork();
        if (finished)
            finished();
        return;
    }
    const B2ApplicationKey key = rest.front();
    rest.erase(rest.begin());
    const QString id = q(key.applicationKeyID);
    m_inFlight.insert(id);
    Q_EMIT inFlightChanged();
    std::shared_ptr<nuvelo::B2Client> client = session->client();
    m_operations.spawn(
        [client, keyID = key.applicationKeyID](std::stop_token stop) { return client->deleteKey(keyID, stop); },
        [this, session, key, id, rest = std::move(rest), lastFailure,
         finished = std::move(finished)](TaskOutcome<B2ApplicationKey>& outcome) mutable {
            if (outcome.ok()) {
                std::vector<B2ApplicationKey> kept;
                kept.reserve(m_keys.size());
                for (const auto& listed : m_keys)
                    if (listed.applicationKeyID != key.applicationKeyID)
                        kept.push_back(listed);
                setKeys(std::move(kept));
                m_log.record(B2LogLevel::warning, kCategory, QStringLiteral("Deleted Application Key ") + q(key.keyName),
                             id + QStringLiteral(". Anything still using it will stop working now."));
            } else {
                const QString text = KeyStore::errorText(outcome.error);
                lastFailure = text;
                setError(text);
                m_log.record(B2LogLevel::error, kCategory, QStringLiteral("Could not delete key ") + q(key.keyName),
                             text);
            }
            m_inFlight.remove(id);
            Q_EMIT inFlightChanged();
            deleteNext(std::move(session), std::move(rest), std::move(lastFailure), std::move(finished));
        });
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
