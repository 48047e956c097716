#include "Ferrowind/KeysModel.h"

#include "Ferrowind/ActivityLog.h"
#include "Ferrowind/B2Session.h"
#include "Ferrowind/ConfirmedWork.h"
#include "Ferrowind/KeyCreation.h"
#include "Ferrowind/KeyStore.h"
#include "Ferrowind/TableSort.h"

#include "Nuvelo/core/B2Client.h"

#include <QPointer>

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

// What the quit question and the warning an end without a question leaves say of a new key's secret, so that
// they agree.
const QString kShownOnce = QStringLiteral("Backblaze shows a new key's secret only once.");
const QString kSecretLost =
    QStringLiteral("the key stays at Backblaze but its secret is lost; delete the key and create it again.");

std::string accountOf(const std::shared_ptr<B2Session>& session)
{
    return session ? session->authorization().accountID : std::string();
}

} // namespace

// ---- the account's key work, process-wide ----

AccountKeyWork& AccountKeyWork::shared()
{
    // Never destroyed: work still answering at the very end finds it there.
    static auto* work = new AccountKeyWork;
    return *work;
}

int AccountKeyWork::running(const QString& accountID) const
{
    const auto found = m_accounts.find(accountID);
    return found == m_accounts.end() ? 0 : found->second.running;
}

QSet<QString> AccountKeyWork::inFlight(const QString& accountID) const
{
    const auto found = m_accounts.find(accountID);
    return found == m_accounts.end() ? QSet<QString>() : found->second.inFlight;
}

bool AccountKeyWork::wasDeleted(const QString& accountID, const std::string& keyID) const
{
    const auto found = m_accounts.find(accountID);
    return found != m_accounts.end() && found->second.deleted.count(keyID) > 0;
}

void AccountKeyWork::beginChange(const QString& accountID)
{
    ++m_accounts[accountID].running;
    Q_EMIT runningChanged(accountID);
}

void AccountKeyWork::endChange(const QString& accountID)
{
    int& running = m_accounts[accountID].running;
    if (running > 0)
        --running;
    Q_EMIT runningChanged(accountID);
}

void AccountKeyWork::setInFlight(const QString& accountID, const QString& keyID, bool inFlight)
{
    QSet<QString>& ids = m_accounts[accountID].inFlight;
    if (inFlight)
        ids.insert(keyID);
    else
        ids.remove(keyID);
    Q_EMIT inFlightChanged(accountID);
}

void AccountKeyWork::deleted(const QString& accountID, const QString& keyID)
{
    m_accounts[accountID].deleted.insert(keyID.toStdString());
    Q_EMIT keyDeleted(accountID, keyID);
}

void AccountKeyWork::created(const QString& accountID, B2CreatedApplicationKey created, KeysModel* origin)
{
    m_unshown.push_back(Unshown{accountID, std::move(created), origin, nullptr});
    ConfirmedWork::shared().began(ConfirmedWork::Kind::unshownKey);
    Q_EMIT keyCreated(accountID, origin);
    scheduleHandOut();
}

void AccountKeyWork::dismissed(const std::string& keyID)
{
    const auto found = std::find_if(m_unshown.begin(), m_unshown.end(),
                                    [&](const Unshown& key) { return key.created.key.applicationKeyID == keyID; });
    if (found == m_unshown.end())
        return;
    m_unshown.erase(found);
    ConfirmedWork::shared().ended(ConfirmedWork::Kind::unshownKey);
    scheduleHandOut();
}

void AccountKeyWork::recordUnsavedSecrets(ActivityLog& log) const
{
    for (const Unshown& key : m_unshown)
        log.record(B2LogLevel::warning, kCategory,
                   QStringLiteral("The secret of Application Key ") + q(key.created.key.keyName)
                       + QStringLiteral(" was not saved"),
                   q(key.created.key.applicationKeyID) + QStringLiteral(". ") + kShownOnce
                       + QStringLiteral(" Ferrowind ended before it was saved, so ") + kSecretLost);
}

void AccountKeyWork::addWindow(QObject* window, std::function<bool(const B2CreatedApplicationKey&)> show)
{
    m_windows.push_back(Window{window, std::move(show)});
    connect(window, &QObject::destroyed, this, [this, window] {
        std::erase_if(m_windows, [window](const Window& w) { return w.window == window; });
        for (Unshown& key : m_unshown)
            if (key.shownBy == window)
                key.shownBy = nullptr;
        scheduleHandOut();
    });
    scheduleHandOut();
}

void AccountKeyWork::addModel(KeysModel* model)
{
    m_models.push_back(model);
}

void AccountKeyWork::removeModel(KeysModel* model)
{
    std::erase(m_models, model);
    for (Unshown& key : m_unshown) {
        if (key.origin == model)
            key.origin = nullptr;
        if (key.shownBy == model)
            key.shownBy = nullptr; // never dismissed: shown again elsewhere
    }
    scheduleHandOut();
}

void AccountKeyWork::scheduleHandOut()
{
    if (std::exchange(m_handOutPosted, true))
        return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_handOutPosted = false;
            handOut();
        },
        Qt::QueuedConnection);
}

void AccountKeyWork::handOut()
{
    for (Unshown& key : m_unshown) {
        if (key.shownBy)
            continue;
        KeysModel* to = nullptr;
        if (key.origin) {
            // The pane where Create was pressed shows its own key, once it has shown what it holds.
            if (key.origin->m_created)
                continue;
            to = key.origin;
        } else {
            bool paneOpen = false;
            for (KeysModel* model : m_models) {
                if (model->accountID() != key.accountID)
                    continue;
                paneOpen = true;
                if (!model->m_created) {
                    to = model;
                    break;
                }
            }
            if (!to && paneOpen)
                continue; // that pane shows it once its sheet is dismissed
        }
        if (to) {
            key.shownBy = to;
            to->presentCreated(key.created);
            continue;
        }
        for (const Window& window : m_windows)
            if (window.show(key.created)) {
                key.shownBy = window.window;
                break;
            }
    }
}

// ---- the model ----

KeysModel::KeysModel(ActivityLog& log, QObject* parent)
    : QObject(parent)
    , m_log(log)
    , m_loads(this, &blockingPool())
{
    AccountKeyWork& work = AccountKeyWork::shared();
    work.addModel(this);
    connect(&work, &AccountKeyWork::runningChanged, this, [this](const QString& accountID) {
        if (accountID == this->accountID())
            updateWorking();
    });
    connect(&work, &AccountKeyWork::inFlightChanged, this, [this](const QString& accountID) {
        if (accountID == this->accountID())
            syncInFlight();
    });
    connect(&work, &AccountKeyWork::keyDeleted, this, [this](const QString& accountID, const QString& keyID) {
        if (accountID == this->accountID())
            removeListed(keyID.toStdString());
    });
    connect(&work, &AccountKeyWork::keyCreated, this, [this](const QString& accountID, const KeysModel* by) {
        // The model that asked lists the keys again as part of its create.
        if (by != this && m_session && accountID == this->accountID())
            load(m_session);
    });
}

KeysModel::~KeysModel()
{
    AccountKeyWork::shared().removeModel(this);
}

QString KeysModel::accountID() const
{
    return q(accountOf(m_session));
}

void KeysModel::presentCreated(const B2CreatedApplicationKey& created)
{
    m_created = created;
    Q_EMIT createdChanged();
}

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
    const std::string keyID = m_created->key.applicationKeyID;
    m_created.reset();
    Q_EMIT createdChanged();
    AccountKeyWork::shared().dismissed(keyID);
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
    const QString account = q(accountOf(session));
    m_loads.run(
        [client](std::stop_token stop) {
            std::vector<B2ApplicationKey> keys = client->allKeys(pageSize).collect(stop);
            sortByName(keys);
            return keys;
        },
        [this, account](TaskOutcome<std::vector<B2ApplicationKey>>& outcome) {
            if (outcome.ok()) {
                // A deletion B2 answered while this listing was out has already taken its key off the list.
                std::erase_if(*outcome.value, [&](const B2ApplicationKey& key) {
                    return AccountKeyWork::shared().wasDeleted(account, key.applicationKeyID);
                });
                setKeys(std::move(*outcome.value));
            } else {
                setError(KeyStore::errorText(outcome.error)); // the keys listed before the failure are dropped
            }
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

QString KeysModel::unshownKeyQuitParagraph()
{
    return kShownOnce + QStringLiteral(" If you quit now, ") + kSecretLost;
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
    auto made = std::make_shared<std::optional<CreatedKey>>();
    auto unanswered = std::make_shared<ExtraKeys>(); // the keys of a creation whose answer never came
    // The create belongs to the process, not to the pane: a pane that goes meanwhile leaves the new key and its
    // secret to a keys pane of the account, or to the window.
    QPointer<KeysModel> self(this);
    ActivityLog* log = &m_log;
    const QString account = q(accountOf(session));
    AccountKeyWork::shared().beginChange(account);
    // From the request on, the quit question warns that the secret would be lost: whatever B2 answers after the
    // window has gone reaches nobody.
    ConfirmedWork::shared().began(ConfirmedWork::Kind::unshownKey);
    ConfirmedWork::shared().start(
        ConfirmedWork::Kind::keyChange,
        [client, made, unanswered, request = KeyRequest{name, capabilities, buckets, prefix}, duration] {
            made->emplace(createKeyOnce(*client, request, duration, *unanswered));
        },
        [self, log, session, account, name, made, unanswered, finished](std::exception_ptr error) {
            AccountKeyWork::shared().endChange(account);
            ConfirmedWork::shared().ended(ConfirmedWork::Kind::unshownKey); // a landed key is counted again below
            const auto done = [self, finished] {
                if (!self)
                    return;
                self->endWork();
                if (finished)
                    finished();
            };
            if (error) {
                for (const KeyLogLine& line : unansweredKeyLogLines(name, *unanswered))
                    log->record(line.level, kCategory, line.message, line.detail);
                for (const B2ApplicationKey& gone : unanswered->deleted)
                    AccountKeyWork::shared().deleted(account, q(gone.applicationKeyID));
                const QString text = KeyStore::errorText(error);
                log->record(B2LogLevel::error, kCategory, QStringLiteral("Could not create key ") + name, text);
                if (self)
                    self->setError(text);
                done();
                return;
            }
            const B2ApplicationKey key = (*made)->created.key;
            // Never the secret: only the name, the ID and what the key may do.
            log->record(B2LogLevel::notice, kCategory, QStringLiteral("Created Application Key ") + q(key.keyName),
                        q(key.applicationKeyID) + QStringLiteral(" - ") + KeyPermissions::shortSummary(key.capabilities)
                            + (key.bucketIDs.empty() ? QStringLiteral(", all buckets")
                                                     : QStringLiteral(", bucket-restricted")));
            for (const KeyLogLine& line :
                 extraKeyLogLines(name, (*made)->extra, q(key.applicationKeyID), QStringLiteral("you created")))
                log->record(line.level, kCategory, line.message, line.detail);
            // A pane that listed the account meanwhile may show an extra: it goes from there too.
            for (const B2ApplicationKey& extra : (*made)->extra.deleted)
                AccountKeyWork::shared().deleted(account, q(extra.applicationKeyID));
            AccountKeyWork::shared().created(account, std::move((*made)->created), self.data());
            if (!self)
                return;
            // After a key switch the list belongs to the newer account; listing the old one would replace it.
            if (self->m_session == session)
                self->load(session, done);
            else
                done();
        });
}

// ---- delete ----

QString KeysModel::changeQuitParagraph()
{
    return QStringLiteral(
        "Ferrowind finishes the key change in hand before it closes and logs what was done; keys it has not reached "
        "yet are left as they are.");
}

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
    // What B2 answers is kept for the account, so every keys pane of it shows the run, also one opened meanwhile.
    QPointer<KeysModel> self(this);
    ActivityLog* log = &m_log;
    ConfirmedWork& work = ConfirmedWork::shared();
    auto lastFailure = std::make_shared<std::optional<QString>>(); // GUI thread only
    std::shared_ptr<nuvelo::B2Client> client = session->client();
    const QString account = q(accountOf(session));
    AccountKeyWork::shared().beginChange(account);
    work.start(
        ConfirmedWork::Kind::keyChange,
        [&work, self, log, client, keys, lastFailure, account] {
            for (const B2ApplicationKey& key : keys) {
                // The process is ending: the key Backblaze answered for was the last one.
                if (work.quitToken().stop_requested())
                    break;
                const QString id = q(key.applicationKeyID);
                work.post([account, id] { AccountKeyWork::shared().setInFlight(account, id, true); });
                std::exception_ptr error;
                try {
                    client->deleteKey(key.applicationKeyID);
                } catch (...) {
                    error = std::current_exception();
                }
                work.post([self, log, key, id, error, lastFailure, account] {
                    if (!error) {
                        log->record(B2LogLevel::warning, kCategory,
                                    QStringLiteral("Deleted Application Key ") + q(key.keyName),
                                    id + QStringLiteral(". Anything still using it will stop working now."));
                        AccountKeyWork::shared().deleted(account, id);
                    } else {
                        const QString text = KeyStore::errorText(error);
                        *lastFailure = text;
                        log->record(B2LogLevel::error, kCategory,
                                    QStringLiteral("Could not delete key ") + q(key.keyName), text);
                        if (self)
                            self->setError(text);
                    }
                    AccountKeyWork::shared().setInFlight(account, id, false);
                });
            }
        },
        [self, lastFailure, finished, account](std::exception_ptr) {
            AccountKeyWork::shared().endChange(account);
            if (!self)
                return;
            if (*lastFailure)
                self->setError(*lastFailure);
            self->endWork();
            if (finished)
                finished();
        });
}

void KeysModel::syncInFlight()
{
    QSet<QString> ids = AccountKeyWork::shared().inFlight(accountID());
    if (ids == m_inFlight)
        return;
    m_inFlight = std::move(ids);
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
    const bool otherAccount = accountOf(session) != accountOf(m_session);
    m_session = std::move(session);
    Q_EMIT sessionChanged();
    if (!otherAccount)
        return;
    // Another account's work shows from now on, and a key of its waiting to be shown may come here.
    syncInFlight();
    updateWorking();
    AccountKeyWork::shared().scheduleHandOut();
}

void KeysModel::beginWork()
{
    ++m_working;
    updateWorking();
}

void KeysModel::endWork()
{
    --m_working;
    updateWorking();
}

void KeysModel::updateWorking()
{
    const bool working = m_working > 0 || (m_session && AccountKeyWork::shared().running(accountID()) > 0);
    if (working == m_isWorking)
        return;
    m_isWorking = working;
    Q_EMIT isWorkingChanged();
}
