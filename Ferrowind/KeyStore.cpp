/*
 * Keeps the list of keys held in the secret store, the names of their accounts and the current B2
 * session, and runs every secret-store and network call on a worker. spawnWorker and
 * runInBackground run the work away from the store; the answer comes back through a done callback,
 * which changes the store's fields and emits their change signals. Listings go readListing, then
 * finishListing, applyListing and applyItems. Connecting goes readSecretAndAuthorize and
 * learnAfterConnect on the worker, then finishConnect and refreshLiveNamesInBackground. The
 * counters m_listingGeneration and m_connectGeneration let the newest request win, so that a late
 * answer to an older one is dropped.
 */
#include "KeyStore.h"

#include "ActivityLog.h"
#include "Keychain.h"
#include "ProcessServices.h"
#include "Settings.h"

#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2Error.h"

#include <QCollator>
#include <QLocale>
#include <QMetaObject>
#include <QVariantMap>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

using nuvelo::B2ApplicationKey;
using nuvelo::B2Authorization;
using nuvelo::B2Capability;
using nuvelo::B2Client;
using nuvelo::B2Error;
using nuvelo::B2LogLevel;

namespace {

// The page size walkKeys asks allKeys for, so a long key list is fetched 100 keys per request.
constexpr int keyPageSize = 100;

// Gives the suffix for a count in log messages: 1 gives "key", while 0 and 2 give "keys".
QString plural(qsizetype count)
{
    return count == 1 ? QString() : QStringLiteral("s");
}

// The raw capability names, sorted in plain character order.
QStringList capabilityNames(const CapabilitySet& capabilities)
{
    // Sorting makes the joined text the same for the same set, whatever order the set iterates in,
    // so log details and shortfall reasons read alike each time.
    QStringList names;
    for (const B2Capability& capability : capabilities)
        names << QString::fromStdString(capability.rawValue());
    names.sort(Qt::CaseSensitive);
    return names;
}

// The comma-joined capability names an authorization allows, used in the "permits:" details of the
// log.
QString permits(const B2Authorization& authorization)
{
    return capabilityNames(authorization.storage.allowed.capabilities).join(QStringLiteral(", "));
}

// `text` followed by `next` (which starts with ". "), without doubling the full stop of a text that has one.
QString sentences(const QString& text, const QString& next)
{
    // For example, "Timed out." with ". Trying the next key" gives "Timed out. Trying the next
    // key", and "Timed out" with the same gives the same text. `next` must start with the full
    // stop, because mid(1) drops only its first character.
    if (text.endsWith(QLatin1Char('.')))
        return text + next.mid(1);
    return text + next;
}

QString tail(const QString& accountID)
{
    // For example, an account ID ending "…a3456" gives "3456". An ID of four characters or fewer
    // is returned whole.
    return accountID.size() <= 4 ? accountID : accountID.right(4);
}

// Walks every key of the client's account, 100 a page, until `visit` returns false; leaving the walk stops the
// listing.
void walkKeys(B2Client& client, std::stop_token stop, const std::function<bool(const B2ApplicationKey&)>& visit)
{
    // The stream fetches pages as next() is called. Passing `stop` to next() lets a stop request
    // end the walk, and an error from a page request propagates to the caller; each caller wraps
    // the walk in try.
    nuvelo::B2Stream<B2ApplicationKey> keys = client.allKeys(keyPageSize);
    while (std::optional<B2ApplicationKey> key = keys.next(stop))
        if (!visit(*key))
            return;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Results of the work done on worker threads

struct KeyStore::Authorized {
    // Made before authorizing; finishConnect resets it when anything failed, and a session takes
    // it over otherwise.
    std::shared_ptr<B2Client> client;
    // Set only when reauthorize returned, so callers dereference it only after checking `error`.
    std::optional<B2Authorization> authorization;
    std::exception_ptr error; // the authorization failed
    // The key's keyName at B2, when it was asked for and found (an empty name counts as none).
    std::optional<QString> backblazeName;
    std::exception_ptr nameError; // reading the name failed; never fails the whole
    // Reading the secret before authorizing: it failed, or there was none.
    std::exception_ptr secretError;
    // Set when readListedSecret found no secret for the key. It then is the only failure field
    // set.
    bool secretMissing = false;
    // Saving the added key failed (the authorization itself succeeded).
    std::exception_ptr saveError;
    // Connecting: the key had no stored name, so its name at B2 was asked for.
    bool askedForName = false;
    // Connecting: the key's item had no account; it has now.
    bool accountLearnt = false;
    // Connecting: the account had no stored name, so this one was made (from its region when `fromRegion`);
    // `accountNameSaved` when writing it worked.
    std::optional<QString> madeAccountName;
    // True when regionOfAuthorization gave a region, so the log can say where the name came from.
    bool fromRegion = false;
    bool accountNameSaved = false;
    // The keys as listed after the worker changed or saved an item, and the listing generation when the worker
    // started: a listing asked for since (a key removed meanwhile) makes this one stale.
    std::shared_ptr<const Listing> listing;
    // Copied in on the store's side from the generation captured when the request was made;
    // applyWorkerListing compares it.
    quint64 listingGeneration = 0;
};

// The items read from the secret store, with the stored name of each account they name. When
// `error` is set, readListing returned before reading names, so both are empty.
struct KeyStore::Listing {
    Keychain::KeyListing keys;
    QHash<QString, QString> accountNames;
    std::exception_ptr error;
};

// `listing` is read before any rename and is recorded by finishLegacyMove. `moved` counts the
// renames before the first failure, which stops the move and is kept in `renameError`.
struct KeyStore::LegacyMove {
    Keychain::KeyListing listing;
    bool listed = false; // false: the items could not be listed, so nothing moved (tried again later)
    int moved = 0;
    std::exception_ptr renameError;
};

// Keys are held by applicationKeyID in a std::map, so two listings compare equal in setLiveNames
// whatever order B2 returned them in.
struct KeyStore::LiveKeys {
    bool listed = false; // false: the key may not list keys, or the listing failed
    std::map<QString, B2ApplicationKey> keys;
    QString accountID;
};

// The state of one search, shared through a shared_ptr by each step of trySecondSession and by the
// worker it starts, so it lives until the last step ends.
struct KeyStore::SecondSessionSearch {
    QString accountID;
    CapabilitySet needs;
    std::optional<QString> bucketID;
    QString namePrefix;
    // A copy of the store's keys of that account, taken when the search starts; later changes to
    // the store do not reach it.
    QList<StoredKey> candidates;
    // The index of the next candidate to try; it only grows, one per attempt.
    qsizetype next = 0;
    // One "label (reason)" entry per key that authorized but lacked something; keys that failed to
    // authorize are not added.
    QStringList tried;
    // The error from the most recent key that failed to authorize; it is reported when no key got
    // as far as authorizing.
    std::exception_ptr lastError;
    SessionCallback done;
    // What the search uses, none of it the store's own: the keychain and the log live as long as the process.
    Keychain* keychain = nullptr;
    std::shared_ptr<ProcessServices> services;
    QPointer<ActivityLog> log;
};

// Runs on a worker and touches no store field, which is why it takes the keychain and services as
// arguments. Each failure returns at once with just one field set, so callers check secretMissing,
// secretError and error in that order.
KeyStore::Authorized KeyStore::readSecretAndAuthorize(Keychain& keychain,
                                                     const std::shared_ptr<ProcessServices>& services,
                                                     const QString& keyID, const Keychain::ListingScope& scope,
                                                     bool readName, std::stop_token stop)
{
    Authorized result;
    std::optional<QString> secret;
    try {
        // A shared key that the list does not show is not this computer's to connect with.
        secret = keychain.readListedSecret(keyID, scope);
    } catch (...) {
        result.secretError = std::current_exception();
        return result;
    }
    if (!secret) {
        result.secretMissing = true;
        return result;
    }
    try {
        // A client the services refuse to make is reported in `error`, as a failed authorization
        // would be.
        result.client = services->makeClient(keyID, *secret);
    } catch (...) {
        result.error = std::current_exception();
        return result;
    }
    authorize(result, keyID, readName, stop);
    return result;
}

// Returns at once when `error` is already set, which is how startAdd's failed makeClient skips the
// network. A failure to read the name lands in nameError and never in `error`, so the
// authorization still counts.
void KeyStore::authorize(Authorized& result, const QString& keyID, bool readName, std::stop_token stop)
{
    if (result.error)
        return;
    try {
        result.authorization = result.client->reauthorize(stop);
    } catch (...) {
        result.error = std::current_exception();
        return;
    }
    // The name is looked up only when asked for and when the key may list keys; without listKeys,
    // backblazeName stays empty and nameError stays null.
    if (!readName || !result.authorization->storage.allows(B2Capability::listKeys))
        return;
    try {
        const std::string wanted = keyID.toStdString();
        // Returning true keeps paging; the first key with the wanted ID ends the walk with false,
        // whether or not it has a name.
        walkKeys(*result.client, stop, [&](const B2ApplicationKey& key) {
            if (key.applicationKeyID != wanted)
                return true;
            if (!key.keyName.empty())
                result.backblazeName = QString::fromStdString(key.keyName);
            return false;
        });
    } catch (...) {
        result.nameError = std::current_exception();
    }
    return;
}


// ---------------------------------------------------------------------------------------------------------
// Failures

KeyStore::AddFailure::AddFailure(QString storedLabel)
    : std::runtime_error("This key is already in Ferrowind.")
    , m_storedLabel(std::move(storedLabel))
{
}

// Gives the label the key is already stored under, which the what() text leaves out.
QString KeyStore::AddFailure::description() const
{
    return QStringLiteral("This key is already in Ferrowind, as \u201C") + m_storedLabel + QStringLiteral("\u201D. ")
        + QStringLiteral("Remove it first if you want to replace it.");
}

// The three factories below fill only the fields their kind uses; description() reads just those.
KeyStore::SecondSessionFailure::SecondSessionFailure(Kind kind, QString label, QStringList needed, QStringList tried)
    : std::runtime_error("No session for the other account")
    , m_kind(kind)
    , m_label(std::move(label))
    , m_needed(std::move(needed))
    , m_tried(std::move(tried))
{
}

KeyStore::SecondSessionFailure KeyStore::SecondSessionFailure::noStoredSecret(const QString& label)
{
    return SecondSessionFailure(Kind::noStoredSecret, label, {}, {});
}

KeyStore::SecondSessionFailure KeyStore::SecondSessionFailure::noCapableKey(QStringList needed, QStringList tried)
{
    return SecondSessionFailure(Kind::noCapableKey, {}, std::move(needed), std::move(tried));
}

KeyStore::SecondSessionFailure KeyStore::SecondSessionFailure::noKeys()
{
    return SecondSessionFailure(Kind::noKeys, {}, {}, {});
}

// For noCapableKey, `needed` is joined with commas and `tried` with semicolons, because each tried
// entry may hold commas of its own.
QString KeyStore::SecondSessionFailure::description() const
{
    switch (m_kind) {
    case Kind::noStoredSecret:
        return QStringLiteral("Ferrowind has no stored secret for \u201C") + m_label + QStringLiteral("\u201D. ")
            + QStringLiteral("Remove that key and add it again.");
    case Kind::noCapableKey:
        return QStringLiteral("None of Ferrowind's keys for that account can do this. It needs ")
            + m_needed.join(QStringLiteral(", ")) + QStringLiteral(". Tried: ") + m_tried.join(QStringLiteral("; "))
            + QStringLiteral(". Add that account's Master Application Key, or one with those permissions.");
    case Kind::noKeys:
        return QStringLiteral("Ferrowind holds no key for that account.");
    }
    // Reached only for a value outside the three kinds, which gives an empty message.
    return {};
}

// A null pointer gives an empty string. Rethrowing lets each exception type supply its own text;
// AddFailure and SecondSessionFailure derive from std::runtime_error, so they are caught before
// std::exception, which would give only their shorter what().
QString KeyStore::errorText(const std::exception_ptr& error)
{
    if (!error)
        return {};
    try {
        std::rethrow_exception(error);
    } catch (const B2Error& e) {
        return QString::fromStdString(e.description());
    } catch (const KeychainFailure& e) {
        return e.description();
    } catch (const AddFailure& e) {
        return e.description();
    } catch (const SecondSessionFailure& e) {
        return e.description();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("An unknown error occurred.");
    }
}

// `error` must not be null, since rethrowing a null exception_ptr is undefined. A 401 means the
// key itself was rejected, unless B2 reports an expired or bad auth token; for example, 401 with
// "bad_auth_token" falls through to Kind::other.
ConnectionFailure KeyStore::connectionFailureFor(const std::exception_ptr& error)
{
    using Kind = ConnectionFailure::Kind;
    try {
        std::rethrow_exception(error);
    } catch (const B2Error& e) {
        if (const auto& api = e.apiError()) {
            if (api->status == 401 && api->code != "expired_auth_token" && api->code != "bad_auth_token") {
                if (api->message.empty())
                    return {Kind::keyRejected,
                            QStringLiteral("Backblaze rejected this key. It has been deleted, or it reached the "
                                           "lifetime it was created with.")};
                return {Kind::keyRejected, QString::fromStdString(api->message)};
            }
            // Timeouts, rate limits and server errors count as unreachable; for example, status
            // 503 gives "Backblaze returned 503. This is usually temporary."
            if (api->status == 408 || api->status == 429 || api->status >= 500)
                return {Kind::unreachable,
                        QStringLiteral("Backblaze returned %1. This is usually temporary.").arg(api->status)};
        }
        return {Kind::other, QString::fromStdString(e.description())};
    } catch (const nuvelo::B2TransportError& e) {
        // A failure to reach the service at all is also unreachable, with the transport's own
        // text.
        return {Kind::unreachable, QString::fromUtf8(e.what())};
    } catch (...) {
        return {Kind::other, errorText(std::current_exception())};
    }
}

// Like connectionFailureFor, it needs a non-null error. When the key ID came from a stored key and
// only the secret was typed, a 401 asks to check just the applicationKey.
QString KeyStore::addErrorMessage(const std::exception_ptr& error, bool keyIDKnown)
{
    try {
        std::rethrow_exception(error);
    } catch (const B2Error& e) {
        if (const auto& api = e.apiError()) {
            if (api->status == 401)
                return keyIDKnown
                    ? QStringLiteral("Backblaze did not accept this key. Check the applicationKey and try again.")
                    : QStringLiteral("Backblaze did not accept this key. Check the keyID and the applicationKey, "
                                     "and try again.");
            if (api->status == 408 || api->status == 429 || api->status >= 500)
                return QStringLiteral("Backblaze returned %1. This is usually temporary, ").arg(api->status)
                    + QStringLiteral("so try again in a moment.");
        }
        return QString::fromStdString(e.description());
    } catch (const nuvelo::B2TransportError& e) {
        return QStringLiteral("Ferrowind could not reach Backblaze. ") + QString::fromUtf8(e.what());
    } catch (...) {
        return errorText(std::current_exception());
    }
}

// IDs of up to 12 characters are shown whole. A 25-character ID gives its first 6, an ellipsis and
// its last 4: 11 characters.
QString KeyStore::shortKeyID(const QString& keyID)
{
    if (keyID.size() <= 12)
        return keyID;
    return keyID.left(6) + QStringLiteral("\u2026") + keyID.right(4);
}

// ---------------------------------------------------------------------------------------------------------
// The store

// How many workers of one store are still running; shared with them, so that it outlives the store.
struct KeyStore::Workers {
    std::mutex mutex;
    std::condition_variable idle;
    // The count of spawned workers not yet ended; guarded by `mutex`.
    int running = 0;

    // Called before the task is spawned, so the count already covers work that is queued but not
    // yet started.
    void begin()
    {
        std::lock_guard lock(mutex);
        ++running;
    }
    void end()
    {
        std::lock_guard lock(mutex);
        // Only the last worker to end wakes the waiters; the predicate in waitFor guards against
        // spurious wakeups.
        if (--running == 0)
            idle.notify_all();
    }
    bool waitFor(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(mutex);
        // Returns true once no worker runs, or false when `limit` passes first.
        return idle.wait_for(lock, limit, [this] { return running == 0; });
    }
};

// m_workers is shared so that workers still running after the store is destroyed can decrement a
// count that still exists.
KeyStore::KeyStore(Keychain& keychain, Settings& settings, ActivityLog& log, std::shared_ptr<ProcessServices> services,
                   QObject* parent)
    : QObject(parent)
    , m_keychain(keychain)
    , m_settings(settings)
    , m_log(log)
    , m_services(std::move(services))
    , m_workers(std::make_shared<Workers>())
{
}

// Stops a running connection and the live-name walks first, then cancels the tasks, so their
// answers no longer reach the store. The wait is bounded by workerWaitLimit.
KeyStore::~KeyStore()
{
    m_connectStop.request_stop();
    m_lifetime.request_stop();
    m_tasks.cancel();
    // Work on the secret store borrows the keychain. A worker still waiting after a few seconds (an unlock
    // prompt left open) is left to finish on its own: it touches nothing of this store, and the keychain it
    // borrows lives as long as the process; its answer is dropped.
    m_workers->waitFor(workerWaitLimit);
}

// Every worker goes through here so that m_workers counts it; `done` is handed to m_tasks
// unchanged.
template <class Work, class Done>
void KeyStore::spawnWorker(Work work, Done done)
{
    std::shared_ptr<Workers> workers = m_workers;
    workers->begin();
    m_tasks.spawn(
        [workers, work = std::move(work)](std::stop_token stop) mutable {
            // The destructor decrements the count whether `work` returns or throws, so waitFor is
            // never left waiting on a worker that failed.
            struct Ended {
                std::shared_ptr<Workers> workers;
                ~Ended() { workers->end(); }
            } ended{workers};
            return work(stop);
        },
        std::move(done));
}

// Returns nullptr and fills `error` when the services refuse; authorize then returns at once
// because `error` is set.
std::shared_ptr<B2Client> KeyStore::makeClient(const QString& keyID, const QString& applicationKey,
                                              std::exception_ptr& error) const
{
    // A client cannot be made for an authorization URL the library refuses (FERROWIND_AUTH_URL set to a plain
    // http address that is not loopback, for one); that is reported like a failed authorization.
    try {
        return m_services->makeClient(keyID, applicationKey);
    } catch (...) {
        error = std::current_exception();
        return nullptr;
    }
}

// Blocks until the blocking pool has no work left, which includes each key attempt
// trySecondSession starts there.
void KeyStore::waitForWorkers()
{
    blockingPool().waitForDone();
}

// The worker's own token is ignored in favour of the caller's `stop`, so a connection stops
// through m_connectStop and the live-name walk through m_lifetime.
template <class Result>
void KeyStore::runInBackground(std::stop_token stop, std::function<Result(std::stop_token)> work,
                               std::function<void(Result)> then)
{
    // The work never touches the store; its answer reaches `then` only while the store exists.
    spawnWorker([stop = std::move(stop), work = std::move(work)](std::stop_token) { return work(stop); },
                  [then = std::move(then)](TaskOutcome<Result>& outcome) { then(std::move(outcome.get())); });
}

// `level` is passed on as a B2LogLevel; the callers here use plain integers for it.
void KeyStore::record(int level, const QString& category, const QString& message, const std::optional<QString>& detail)
{
    m_log.record(static_cast<B2LogLevel>(level), category, message, detail);
}

// For example, an account ID ending "3456" gives "Account 3456".
QString KeyStore::defaultAccountName(const QString& accountID)
{
    return QStringLiteral("Account ") + tail(accountID);
}

// ---- Observed fields ----

void KeyStore::setKeys(const QList<StoredKey>& keys)
{
    // Emits only when the list differs, so listings that change nothing do not redraw the keys.
    if (m_keys == keys)
        return;
    m_keys = keys;
    Q_EMIT keysChanged();
}

// Emits even when the same session is set again, unlike the setters below.
void KeyStore::setSession(std::shared_ptr<B2Session> session)
{
    m_session = std::move(session);
    Q_EMIT sessionChanged();
}

void KeyStore::setStarted(bool started)
{
    if (m_isStarted == started)
        return;
    m_isStarted = started;
    Q_EMIT isStartedChanged();
}

void KeyStore::setIsConnecting(bool connecting)
{
    if (m_isConnecting == connecting)
        return;
    m_isConnecting = connecting;
    Q_EMIT isConnectingChanged();
}

// Like the other setters here, it changes nothing and emits nothing when the value is equal, so a
// repeated clear costs no signal.
void KeyStore::setConnectionFailure(const std::optional<ConnectionFailure>& failure)
{
    if (m_connectionFailure == failure)
        return;
    m_connectionFailure = failure;
    Q_EMIT connectionFailureChanged();
}

void KeyStore::setLastAttempted(const std::optional<StoredKey>& key)
{
    if (m_lastAttempted == key)
        return;
    m_lastAttempted = key;
    Q_EMIT lastAttemptedChanged();
}

void KeyStore::setLiveNames(QHash<QString, QString> names, std::map<QString, B2ApplicationKey> keys,
                            std::optional<QString> accountID)
{
    // Emits only when the names, the keys or the account they belong to changed.
    if (m_liveKeyNames == names && m_liveKeys == keys && m_liveNamesAccountID == accountID)
        return;
    m_liveKeyNames = std::move(names);
    m_liveKeys = std::move(keys);
    m_liveNamesAccountID = std::move(accountID);
    Q_EMIT liveNamesChanged();
}

// An unlisted result clears all three, including the account ID, so accounts() marks no key as
// missing on a listing that never happened.
void KeyStore::applyLiveKeys(const LiveKeys& live)
{
    if (!live.listed) {
        setLiveNames({}, {}, std::nullopt);
        return;
    }
    QHash<QString, QString> names;
    for (const auto& [id, key] : live.keys)
        names.insert(id, QString::fromStdString(key.keyName));
    setLiveNames(std::move(names), live.keys, live.accountID);
}

// ---- Loading ----

void KeyStore::reload(std::function<void()> done)
{
    // Every waiter runs once a listing of the current generation has been applied, so several
    // reloads in a row share one answer.
    if (done)
        m_listingWaiters.push_back(std::move(done));
    // The settings are read and written here; the items are renamed and listed on the worker.
    std::optional<QMap<QString, QString>> legacy;
    // Only one legacy move runs at a time; a reload asked for meanwhile lists without moving, and
    // the flag is cleared in the done callback.
    if (!m_legacyMoveRunning) {
        legacy = legacyNamesToMove();
        m_legacyMoveRunning = legacy.has_value();
    }
    Keychain& keychain = m_keychain;
    const Keychain::ListingScope scope = m_keychain.listingScope();
    // Incremented before the worker starts, so a reload asked for later makes this one's answer
    // stale in finishListing.
    const quint64 generation = ++m_listingGeneration;
    using Loaded = std::pair<std::optional<LegacyMove>, Listing>;
    spawnWorker(
        [&keychain, legacy, scope](std::stop_token) {
            Loaded loaded;
            // The names are moved before the listing is read, so the listing already shows them as
            // labels.
            if (legacy)
                loaded.first = moveLegacyNames(keychain, *legacy, scope.includeShared);
            keychain.probeStoreOnce();
            loaded.second = readListing(keychain, scope);
            return loaded;
        },
        [this, legacy, generation](TaskOutcome<Loaded>& outcome) {
            // The legacy flag is cleared even when the worker threw, so the next reload can try
            // the move again.
            if (legacy) {
                m_legacyMoveRunning = false;
                if (!outcome.error && outcome.value->first)
                    finishLegacyMove(*legacy, *outcome.value->first);
            }
            // A thrown worker becomes a listing carrying that error, so applyListing reports it
            // and keeps the last known keys.
            Listing failed;
            if (outcome.error)
                failed.error = outcome.error;
            finishListing(generation, outcome.error ? failed : outcome.value->second);
        });
}

// The key list is read again after the attempt, whether or not it unlocked; `done` gets the unlock
// error after that listing has landed.
void KeyStore::unlockStore(std::function<void(std::exception_ptr)> done)
{
    Keychain& keychain = m_keychain;
    spawnWorker([&keychain](std::stop_token) { keychain.unlockStore(); },
                [this, done](TaskOutcome<std::monostate>& outcome) {
                    const std::exception_ptr error = outcome.error;
                    if (error)
                        record(4, QStringLiteral("keys"), QStringLiteral("Could not unlock the secret store"),
                               errorText(error));
                    reload([done, error] {
                        if (done)
                            done(error);
                    });
                });
}

// `seen` is the generation when the worker's request was made. When it is still current, the
// generation is bumped before applying, so a listing already in flight, which also carries `seen`,
// is dropped instead of overwriting the worker's newer one.
void KeyStore::applyWorkerListing(quint64 seen, const Listing& listing)
{
    // A listing asked for since the worker started may have removed a key this one still holds; the list is
    // read afresh instead, so that the newest request wins and what the worker saved shows too.
    if (seen != m_listingGeneration) {
        reload();
        return;
    }
    finishListing(++m_listingGeneration, listing);
}

// A stale listing is ignored whole, including its waiters, which stay queued for the newer
// reading.
void KeyStore::finishListing(quint64 generation, const Listing& listing)
{
    if (generation != m_listingGeneration)
        return; // a newer reading is on its way and brings the waiters their keys
    applyListing(listing);
    for (const std::function<void()>& done : std::exchange(m_listingWaiters, {}))
        done();
}

bool KeyStore::isShared(const QString& keyID) const
{
    return m_sharedKeyIDs.contains(keyID);
}

// Static and run on workers, so it uses only the keychain it is handed. Account names are read
// only after the items were read.
KeyStore::Listing KeyStore::readListing(Keychain& keychain, const Keychain::ListingScope& scope)
{
    Listing listing;
    try {
        // With sync off, shared keys are listed only when a failure left them shared: they must not drop out of
        // the list, where nothing could reach them any more, while "Start With No Keys" starts with none.
        listing.keys = keychain.readKeyItems(scope);
    } catch (...) {
        listing.error = std::current_exception();
        return listing;
    }
    listing.accountNames = readAccountNames(keychain, listing.keys.items);
    return listing;
}

// recordListing runs only for a listing that succeeded. othersChanged is worked out before the
// fields are overwritten, for applyItems to use.
void KeyStore::applyListing(const Listing& listing)
{
    if (listing.error) {
        listingFailed(listing.error);
        return;
    }
    m_keychain.recordListing(listing.keys);
    const QSet<QString> shared(listing.keys.sharedKeyIDs.begin(), listing.keys.sharedKeyIDs.end());
    const bool othersChanged = m_accountNames != listing.accountNames || m_sharedKeyIDs != shared;
    m_accountNames = listing.accountNames;
    m_sharedKeyIDs = shared;
    applyItems(listing.keys.items, othersChanged);
}

// Asks the keychain once per distinct account ID; an account without a stored name is left out,
// and accounts() then falls back to defaultAccountName.
QHash<QString, QString> KeyStore::readAccountNames(Keychain& keychain, const std::vector<Keychain::KeyItem>& items)
{
    QHash<QString, QString> names;
    for (const Keychain::KeyItem& item : items)
        if (item.accountID && !names.contains(*item.accountID))
            if (const std::optional<QString> name = keychain.accountName(*item.accountID))
                names.insert(*item.accountID, *name);
    return names;
}

void KeyStore::loadInBackground(std::function<void()> done)
{
    reload(std::move(done));
}

// Only a locked store sets the note; any other failure clears it. The key list itself is left as
// it was.
void KeyStore::listingFailed(const std::exception_ptr& error)
{
    std::optional<QString> note;
    try {
        std::rethrow_exception(error);
    } catch (const KeychainFailure& failure) {
        if (failure.status() == KeychainFailure::storeLocked)
            note = failure.description();
    } catch (...) {
    }
    setLockedNote(note);
    record(4, QStringLiteral("keys"), QStringLiteral("Could not read the stored keys"),
           sentences(errorText(error), QStringLiteral(". Showing the last known list; nothing has been removed.")));
}

void KeyStore::setLockedNote(const std::optional<QString>& note)
{
    if (m_lockedNote == note)
        return;
    m_lockedNote = note;
    Q_EMIT lockedNoteChanged();
}

// A successful listing clears any locked note. Items without a label get unnamedKeyLabel.
void KeyStore::applyItems(const std::vector<Keychain::KeyItem>& items, bool othersChanged)
{
    setLockedNote(std::nullopt);
    const QList<StoredKey> old = m_keys;
    QList<StoredKey> fresh;
    QSet<QString> freshIDs;
    for (const Keychain::KeyItem& item : items) {
        fresh << StoredKey{item.keyID, item.label.value_or(unnamedKeyLabel), item.accountID};
        freshIDs.insert(item.keyID);
    }
    // setKeys would not emit when the keys are equal, so a change in only account names or shared
    // marks emits here instead.
    if (othersChanged && m_keys == fresh)
        Q_EMIT keysChanged(); // the account names or shared marks shown with the keys changed
    setKeys(fresh);

    const auto find = [&](const QString& keyID) -> std::optional<StoredKey> {
        for (const StoredKey& key : m_keys)
            if (key.keyID == keyID)
                return key;
        return std::nullopt;
    };
    // The session and the last attempted key get the freshly listed StoredKey, so a rename done
    // elsewhere shows on them too; a key no longer listed leaves them as they were.
    if (m_session)
        if (auto key = find(m_session->key().keyID))
            m_session->setKey(*key);
    if (m_lastAttempted)
        if (auto key = find(m_lastAttempted->keyID))
            setLastAttempted(*key);

    // Keys that vanished without deleteKey removing them were removed outside this window. Keys
    // deleteKey removed are left out, and that set is emptied on each successful listing.
    QStringList removedLabels;
    for (const StoredKey& key : old)
        if (!freshIDs.contains(key.keyID) && !m_deletedKeyIDs.contains(key.keyID))
            removedLabels << key.label;
    m_deletedKeyIDs.clear();
    // The first listing, with no keys before it, never logs removals.
    if (!old.isEmpty() && !removedLabels.isEmpty())
        record(2, QStringLiteral("keys"),
               QStringLiteral("%1 key%2 no longer in the secret store").arg(removedLabels.size()).arg(plural(removedLabels.size())),
               conjunctionList(removedLabels)
                   + QStringLiteral(". Removed from this computer's secret store outside this window."));
}

// The current settings key is read before the legacy one. When neither holds a non-empty map but
// either is present, both are removed once and the move ends.
std::optional<QMap<QString, QString>> KeyStore::legacyNamesToMove()
{
    const auto readMap = [&](const QString& key) { return stringMapValue(m_settings.value(key)); };

    std::optional<QMap<QString, QString>> names = readMap(labelsKey);
    if (!names)
        names = readMap(legacyLabelsKey);
    if (!names || names->isEmpty()) {
        if (m_settings.contains(labelsKey) || m_settings.contains(legacyLabelsKey)) {
            record(1, QStringLiteral("keys"), QStringLiteral("No key names left to move into the secret store"));
            m_settings.remove(labelsKey);
            m_settings.remove(legacyLabelsKey);
        }
        return std::nullopt;
    }
    return names;
}

// Runs on a worker. Only items with no label of their own are renamed, and a stored name equal to
// unnamedKeyLabel is skipped. The first rename that fails ends the loop.
KeyStore::LegacyMove KeyStore::moveLegacyNames(Keychain& keychain, const QMap<QString, QString>& names,
                                               bool includeShared)
{
    LegacyMove move;
    try {
        move.listing = keychain.readKeyItems(includeShared);
    } catch (...) {
        return move; // tried again at the next reload
    }
    move.listed = true;
    for (const Keychain::KeyItem& item : move.listing.items) {
        if (item.label)
            continue;
        const auto name = names.constFind(item.keyID);
        if (name == names.constEnd() || *name == unnamedKeyLabel)
            continue;
        try {
            keychain.rename(item.keyID, *name);
        } catch (...) {
            move.renameError = std::current_exception();
            return move;
        }
        ++move.moved;
    }
    return move;
}

// Nothing is done when the items could not be listed, so the settings stay and the next reload
// tries again. A rename failure also keeps the settings, so the names are not lost.
void KeyStore::finishLegacyMove(const QMap<QString, QString>& names, const LegacyMove& move)
{
    if (!move.listed)
        return;
    m_keychain.recordListing(move.listing);
    if (move.renameError) {
        record(3, QStringLiteral("keys"), QStringLiteral("Could not move a key name into the secret store"),
               errorText(move.renameError));
        return;
    }
    m_settings.remove(labelsKey);
    m_settings.remove(legacyLabelsKey);
    const int moved = move.moved;
    const QString message = moved == 0
        ? QStringLiteral("Key names were already on their secret-store items")
        : QStringLiteral("Moved %1 key name%2 into the secret store").arg(moved).arg(plural(moved));
    // For example, 3 names held locally and 5 stored items give "3 held locally, 5 keys stored."
    const auto itemCount = static_cast<qsizetype>(move.listing.items.size());
    record(1, QStringLiteral("keys"), message,
           QStringLiteral("%1 held locally, %2 key%3 stored. Names now travel with the key itself rather than "
                          "separately.")
               .arg(names.size())
               .arg(itemCount)
               .arg(plural(itemCount)));
}

// ---- Accounts and order ----

namespace {

// The collator is built once on first use and compares case-insensitively, so "beta" sorts before
// "Gamma".
bool localeLess(const QString& a, const QString& b)
{
    static const QCollator collator = [] {
        QCollator c;
        c.setCaseSensitivity(Qt::CaseInsensitive);
        return c;
    }();
    return collator.compare(a, b) < 0;
}

// Keys B2 no longer lists go last, the master key leads, the rest follow by name.
bool threeLevelLess(bool aFirst, bool bFirst, bool aSecond, bool bSecond, const QString& aName, const QString& bName)
{
    if (aFirst != bFirst)
        return !aFirst;
    if (aSecond != bSecond)
        return aSecond;
    return localeLess(aName, bName);
}

} // namespace

// Both flags are false for accounts, so only the names decide.
bool KeyStore::accountDisplayOrder(const StoredAccount& a, const StoredAccount& b)
{
    return threeLevelLess(false, false, false, false, a.name, b.name);
}

bool KeyStore::storedKeyDisplayOrder(const StoredKey& a, const StoredKey& b)
{
    return threeLevelLess(false, false, false, false, a.label, b.label);
}

// Keys without an account are left out here; unassignedKeys gives them. Accounts start in the
// order first seen, and the stable sort by name keeps that order for equal names.
QList<StoredAccount> KeyStore::accounts() const
{
    QStringList order;
    QHash<QString, QList<StoredKey>> byAccount;
    for (const StoredKey& key : m_keys) {
        if (!key.accountID)
            continue;
        if (!byAccount.contains(*key.accountID))
            order << *key.accountID;
        byAccount[*key.accountID] << key;
    }

    // A key is the master key when it has a non-empty account ID equal to its own key ID.
    const auto isMaster = [](const StoredKey& key) { return key.accountID && !key.accountID->isEmpty() && *key.accountID == key.keyID; };
    // A key counts as missing only when the live names were listed for that same account and do
    // not hold its ID; the master key never counts as missing.
    const auto isMissing = [&](const StoredKey& key) {
        return key.accountID && !isMaster(key) && m_liveNamesAccountID && *m_liveNamesAccountID == *key.accountID
            && !m_liveKeyNames.contains(key.keyID);
    };

    QList<StoredAccount> result;
    for (const QString& accountID : order) {
        QList<StoredKey> keys = byAccount.value(accountID);
        std::stable_sort(keys.begin(), keys.end(), [&](const StoredKey& a, const StoredKey& b) {
            return threeLevelLess(isMissing(a), isMissing(b), isMaster(a), isMaster(b), a.label, b.label);
        });
        // An account without a stored name is shown as "Account " and the last four characters of
        // its ID.
        const QString name = m_accountNames.value(accountID, defaultAccountName(accountID));
        result << StoredAccount{accountID, name, keys};
    }
    std::stable_sort(result.begin(), result.end(), &KeyStore::accountDisplayOrder);
    return result;
}

// Keys with no account, sorted by label alone.
QList<StoredKey> KeyStore::unassignedKeys() const
{
    QList<StoredKey> keys;
    for (const StoredKey& key : m_keys)
        if (!key.accountID)
            keys << key;
    std::stable_sort(keys.begin(), keys.end(), &KeyStore::storedKeyDisplayOrder);
    return keys;
}

std::optional<QString> KeyStore::currentAccountName() const
{
    // No session gives no name, even when names are stored.
    if (!m_session)
        return std::nullopt;
    const QString accountID = m_session->accountID();
    return m_accountNames.value(accountID, defaultAccountName(accountID));
}

// Each repeated string appears once in the result; for example, "a", "b", "a", "a" gives just "a".
QSet<QString> KeyStore::duplicatedStrings(const QStringList& strings)
{
    QSet<QString> seen;
    QSet<QString> duplicates;
    for (const QString& s : strings) {
        if (seen.contains(s))
            duplicates.insert(s);
        else
            seen.insert(s);
    }
    return duplicates;
}

// ---- Connecting ----

void KeyStore::connect(const StoredKey& key)
{
    // The newest request wins: a connection still running is stopped and its late answer dropped.
    const quint64 generation = ++m_connectGeneration;
    // The old source gets the stop request before being replaced; the token that connection's
    // worker holds still sees it.
    m_connectStop.request_stop();
    m_connectStop = std::stop_source();

    setIsConnecting(true);
    setConnectionFailure(std::nullopt);
    setLastAttempted(key);

    // The secret store is asked only on the worker: reading the secret may ask to unlock it, and any call may
    // be slow.
    const Keychain::ListingScope scope = m_keychain.listingScope();
    Keychain& keychain = m_keychain;
    const std::shared_ptr<ProcessServices> services = m_services;
    const QString keyID = key.keyID;
    runInBackground<Authorized>(
        m_connectStop.get_token(),
        [&keychain, services, keyID, scope](std::stop_token stop) {
            // The name is asked of B2 only when the secret store holds no label for this key.
            const bool askForName = !keychain.keyLabel(keyID).has_value();
            Authorized authorized = readSecretAndAuthorize(keychain, services, keyID, scope, askForName, stop);
            authorized.askedForName = askForName;
            // A stopped connection does not write account IDs or names into the secret store.
            if (!stop.stop_requested())
                learnAfterConnect(keychain, authorized, keyID, scope);
            return authorized;
        },
        [this, generation, key, listingSeen = m_listingGeneration](Authorized authorized) {
            if (generation != m_connectGeneration)
                return;
            authorized.listingGeneration = listingSeen;
            finishConnect(generation, key, std::move(authorized));
        });
}

// Runs on a worker, and only after a successful authorization. Failures to write are swallowed,
// because the session works without them.
void KeyStore::learnAfterConnect(Keychain& keychain, Authorized& authorized, const QString& keyID,
                                 const Keychain::ListingScope& scope)
{
    const bool includeShared = scope.includeShared;
    if (authorized.secretMissing || authorized.secretError || authorized.error || !authorized.authorization)
        return;
    const B2Authorization& authorization = *authorized.authorization;
    const QString accountID = QString::fromStdString(authorization.accountID);
    bool itemChanged = false;
    if (!keychain.keyAccountID(keyID)) {
        try {
            keychain.setAccountID(accountID, keyID);
        } catch (...) {
        }
        authorized.accountLearnt = true;
        itemChanged = true;
    }
    // The account gets a name only when it has none stored; for example, a region R and an ID
    // ending "3456" give "R (3456)".
    if (!keychain.accountName(accountID)) {
        const std::optional<QString> region = regionOfAuthorization(authorization);
        const QString name = region ? *region + QStringLiteral(" (") + tail(accountID) + QStringLiteral(")")
                                    : defaultAccountName(accountID);
        authorized.madeAccountName = name;
        authorized.fromRegion = region.has_value();
        try {
            keychain.saveAccountName(name, accountID, includeShared);
            authorized.accountNameSaved = true;
        } catch (...) {
        }
    }
    if (authorized.askedForName && !authorized.nameError && authorized.backblazeName) {
        try {
            keychain.rename(keyID, *authorized.backblazeName);
        } catch (...) {
        }
        itemChanged = true;
    }
    // A new listing is read only when the key's own item changed; a new account name alone is put
    // into m_accountNames by finishConnect.
    if (itemChanged)
        authorized.listing = std::make_shared<const Listing>(readListing(keychain, scope));
}

// A missing secret reports keyMissing and leaves the current session as it was. Any other failure
// clears the session.
void KeyStore::finishConnect(quint64 generation, const StoredKey& key, Authorized authorized)
{
    if (authorized.secretMissing) {
        setConnectionFailure(ConnectionFailure{
            ConnectionFailure::Kind::keyMissing,
            QStringLiteral("Ferrowind has no stored secret for ") + shortKeyID(key.keyID) + QStringLiteral(". ")
                + QStringLiteral("Remove this key and add it again.")});
        setIsConnecting(false);
        return;
    }
    // A failure to read the secret is reported like a failed authorization.
    if (authorized.secretError)
        authorized.error = authorized.secretError;
    if (authorized.error) {
        authorized.client.reset();
        const ConnectionFailure failure = connectionFailureFor(authorized.error);
        setSession(nullptr);
        setConnectionFailure(failure);
        record(4, QStringLiteral("auth"), QStringLiteral("Could not connect with key ") + key.label, failure.message);
        setIsConnecting(false);
        return;
    }

    const B2Authorization& authorization = *authorized.authorization;
    const QString accountID = QString::fromStdString(authorization.accountID);

    // What the worker learnt and wrote to the secret store.
    std::optional<QString> sessionAccountID = key.accountID;
    // A newly learnt account ID comes from the authorization, since the key given to connect still
    // has none.
    if (authorized.accountLearnt)
        sessionAccountID = accountID;
    if (authorized.listing)
        applyWorkerListing(authorized.listingGeneration, *authorized.listing);

    // The name is kept in m_accountNames only when it was saved, but the log records the made name
    // either way.
    if (const std::optional<QString>& name = authorized.madeAccountName) {
        if (authorized.accountNameSaved)
            m_accountNames.insert(accountID, *name);
        record(1, QStringLiteral("keys"), QStringLiteral("Named this account ") + *name,
               accountID
                   + (authorized.fromRegion ? QStringLiteral(". Taken from the region it is in. ")
                                            : QStringLiteral(". Made from the end of the account ID. "))
                   + QStringLiteral("Rename it to whatever you call it."));
    }

    QString label = key.label;
    if (authorized.askedForName) {
        if (authorized.nameError) {
            record(1, QStringLiteral("auth"), QStringLiteral("Could not read the key's name from Backblaze"),
                   errorText(authorized.nameError));
        } else if (authorized.backblazeName) {
            const QString name = *authorized.backblazeName;
            record(1, QStringLiteral("keys"), QStringLiteral("Named this key ") + name + QStringLiteral(" from Backblaze"),
                   QStringLiteral("It had no name stored. Names come from the key's keyName in B2."));
            label = name;
        }
    }

    auto session = std::make_shared<B2Session>(StoredKey{key.keyID, label, sessionAccountID}, authorized.client,
                                               authorization);
    setSession(session);
    setConnectionFailure(std::nullopt);

    // isConnecting stays true until the live names are in, and is cleared only when no newer
    // connect started meanwhile.
    refreshLiveNamesInBackground(session, [this, generation, session] {
        if (generation != m_connectGeneration)
            return;
        record(1, QStringLiteral("auth"), QStringLiteral("Connected with key ") + session->key().label,
               session->key().keyID + QStringLiteral(" - permits: ") + permits(session->authorization()));
        setIsConnecting(false);
    });
}

// Uses the store's lifetime token, so destroying the store stops the walk. `then` runs whether or
// not the live names were applied.
void KeyStore::refreshLiveNamesInBackground(std::shared_ptr<B2Session> session, std::function<void()> then)
{
    const std::shared_ptr<B2Client> client = session->client();
    const B2Authorization authorization = session->authorization();
    const std::stop_token stop = m_lifetime.get_token();
    runInBackground<LiveKeys>(
        stop,
        [client, authorization](std::stop_token stop) {
            LiveKeys live;
            // A key that may not list keys returns an unlisted result, which clears the live
            // names.
            if (!authorization.storage.allows(B2Capability::listKeys))
                return live;
            try {
                walkKeys(*client, stop, [&](const B2ApplicationKey& key) {
                    live.keys.emplace(QString::fromStdString(key.applicationKeyID), key);
                    return true;
                });
                live.listed = true;
                live.accountID = QString::fromStdString(authorization.accountID);
            } catch (...) {
                live = LiveKeys{}; // a failed listing shows nothing rather than half a list
            }
            return live;
        },
        [this, session, then](LiveKeys live) {
            // Live names belong to the current session; a session replaced meanwhile keeps the newer names.
            if (m_session == session)
                applyLiveKeys(live);
            if (then)
                then();
        });
}

// ---- Adding, renaming, removing ----

void KeyStore::addKey(const QString& keyID, const QString& applicationKey, const QString& label, SessionCallback done)
{
    // Adds the key and makes it the current session.
    startAdd(keyID, applicationKey, label, true, std::move(done));
}

// Stores the key without switching to it; the callback gets only the error.
void KeyStore::storeKey(const QString& keyID, const QString& applicationKey, const QString& label, DoneCallback done)
{
    startAdd(keyID, applicationKey, label, false, [done](std::shared_ptr<B2Session>, std::exception_ptr error) {
        if (done)
            done(error);
    });
}

// All three inputs are trimmed, so pasted text with spaces around it works. The first worker
// checks whether the key is stored already; only when it is not, a second one authorizes, saves
// and lists.
void KeyStore::startAdd(const QString& keyID, const QString& applicationKey, const QString& label, bool switchTo,
                        SessionCallback done)
{
    const QString id = keyID.trimmed();
    const QString secret = applicationKey.trimmed();
    const QString trimmedLabel = label.trimmed();
    // Every secret-store call runs on a worker: whether the key is stored already, then (after B2 accepted it)
    // saving it, which may ask to create or unlock the default collection, and listing the keys again.
    Keychain& keychain = m_keychain;
    const Keychain::ListingScope scope = m_keychain.listingScope();
    const bool shared = scope.includeShared;
    spawnWorker(
        [&keychain, id, scope](std::stop_token) -> std::exception_ptr {
            try {
                for (const Keychain::KeyItem& item : keychain.readKeyItems(scope).items)
                    if (item.keyID == id)
                        return std::make_exception_ptr(AddFailure(item.label.value_or(unnamedKeyLabel)));
            } catch (...) {
                // An unreadable list refuses nothing; saving says whether the store works.
            }
            return nullptr;
        },
        [this, id, secret, trimmedLabel, switchTo, shared, scope, done](TaskOutcome<std::exception_ptr>& outcome) {
            // A failed check and a found duplicate both end the add here, with no network call.
            if (const std::exception_ptr stored = outcome.error ? outcome.error : *outcome.value) {
                if (done)
                    done(nullptr, stored);
                return;
            }
            Authorized start;
            // A client the services refuse leaves start.error set, so the worker's authorize and
            // saveAdded do nothing.
            start.client = makeClient(id, secret, start.error);
            if (switchTo)
                record(1, QStringLiteral("auth"), QStringLiteral("Validating key ") + id);
            // B2's name is asked for only when no label was typed.
            const bool askForName = trimmedLabel.isEmpty();
            Keychain& keychain = m_keychain;
            runInBackground<Authorized>(
                m_lifetime.get_token(),
                [start, id, secret, trimmedLabel, askForName, shared, scope, &keychain](std::stop_token stop) mutable {
                    authorize(start, id, askForName, stop);
                    saveAdded(keychain, start, id, secret, trimmedLabel, shared);
                    // A listing is read only when the key was accepted and saved.
                    if (!start.error && !start.saveError)
                        start.listing = std::make_shared<const Listing>(readListing(keychain, scope));
                    return start;
                },
                [this, id, secret, trimmedLabel, switchTo, done, listingSeen = m_listingGeneration](Authorized authorized) {
                    authorized.listingGeneration = listingSeen;
                    finishAdd(id, secret, trimmedLabel, switchTo, std::move(authorized), done);
                });
        });
}

// A typed label wins. Otherwise B2's name is used, unless reading it failed; when it is empty or
// missing, there is no name.
std::optional<QString> KeyStore::addedKeyName(const QString& label, const Authorized& authorized)
{
    if (!label.isEmpty())
        return label;
    if (authorized.nameError)
        return std::nullopt;
    return authorized.backblazeName;
}

// Runs on a worker; skipped when authorization failed, and a failure to save lands in saveError.
void KeyStore::saveAdded(Keychain& keychain, Authorized& authorized, const QString& keyID,
                         const QString& applicationKey, const QString& label, bool shared)
{
    if (authorized.error)
        return;
    try {
        keychain.saveKey(keyID, applicationKey, addedKeyName(label, authorized),
                         QString::fromStdString(authorized.authorization->accountID), shared);
    } catch (...) {
        authorized.saveError = std::current_exception();
    }
}

// The order is: authorization error, the accepted log, the name error, save error, listing, then
// either a plain store or a switch.
void KeyStore::finishAdd(const QString& keyID, const QString& applicationKey, const QString& label, bool switchTo,
                         Authorized authorized, SessionCallback done)
{
    Q_UNUSED(applicationKey); // saved on the worker already
    const auto finish = [done](std::shared_ptr<B2Session> session, std::exception_ptr error) {
        if (done)
            done(std::move(session), std::move(error));
    };
    if (authorized.error) {
        finish(nullptr, authorized.error);
        return;
    }
    const B2Authorization& authorization = *authorized.authorization;
    const QString accountID = QString::fromStdString(authorization.accountID);
    if (switchTo)
        record(2, QStringLiteral("auth"), QStringLiteral("Key ") + keyID + QStringLiteral(" accepted"),
               QStringLiteral("Permits: ") + permits(authorization));

    const std::optional<QString> name = addedKeyName(label, authorized);
    if (label.isEmpty() && authorized.nameError)
        record(1, QStringLiteral("auth"), QStringLiteral("Could not read the key's name from Backblaze"),
               errorText(authorized.nameError));

    if (authorized.saveError) {
        finish(nullptr, authorized.saveError);
        return;
    }
    if (authorized.listing)
        applyWorkerListing(authorized.listingGeneration, *authorized.listing);

    // A key only stored finishes at once, without touching the session.
    if (!switchTo) {
        record(2, QStringLiteral("auth"),
               QStringLiteral("Added key ") + name.value_or(keyID) + QStringLiteral(" to Ferrowind"),
               keyID + QStringLiteral(" - permits: ") + permits(authorization)
                   + QStringLiteral(". Stored in the secret store; not switched to."));
        finish(nullptr, nullptr);
        return;
    }

    // The added key becomes the current session, so a connection still running loses to it.
    if (m_isConnecting) {
        ++m_connectGeneration;
        m_connectStop.request_stop();
        setIsConnecting(false);
    }
    auto session = std::make_shared<B2Session>(StoredKey{keyID, name.value_or(unnamedKeyLabel), accountID},
                                               authorized.client, authorization);
    setSession(session);
    setConnectionFailure(std::nullopt);
    // `done` gets the session only after the live names were refreshed.
    refreshLiveNamesInBackground(session, [finish, session] { finish(session, nullptr); });
}

// A blank name or one equal to the current label does nothing. After a successful rename the list
// is read again.
void KeyStore::renameKey(const QString& keyID, const QString& currentLabel, const QString& name)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty() || trimmed == currentLabel)
        return;
    // The secret store may be slow or ask to unlock: the change and the listing after it run on a worker.
    Keychain& keychain = m_keychain;
    spawnWorker([&keychain, keyID, trimmed](std::stop_token) { keychain.rename(keyID, trimmed); },
                  [this, keyID, trimmed](TaskOutcome<std::monostate>& outcome) {
                      if (!outcome.ok()) {
                          record(4, QStringLiteral("keys"), QStringLiteral("Could not rename the key"),
                                 errorText(outcome.error));
                          return;
                      }
                      record(2, QStringLiteral("keys"), QStringLiteral("Renamed a key to ") + trimmed,
                             keyID + QStringLiteral(". Stored on the key itself, in this computer's secret store."));
                      loadInBackground(nullptr);
                  });
}

// A blank name calls `done` at once. The generation is taken before the worker starts, so a later
// reload wins over this listing.
void KeyStore::renameAccount(const QString& accountID, const QString& name, std::function<void()> done)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty()) {
        if (done)
            done();
        return;
    }
    // The name is compared, written and the keys listed again on a worker.
    struct Renamed {
        bool unchanged = false;
        std::exception_ptr error;
        Listing listing;
    };
    Keychain& keychain = m_keychain;
    const Keychain::ListingScope scope = m_keychain.listingScope();
    const bool shared = scope.includeShared;
    const quint64 generation = ++m_listingGeneration;
    spawnWorker(
        [&keychain, accountID, trimmed, shared, scope](std::stop_token) {
            Renamed renamed;
            // Comparing on the worker avoids a write and a log entry when the name is unchanged.
            renamed.unchanged = keychain.accountName(accountID) == trimmed;
            if (!renamed.unchanged) {
                try {
                    keychain.saveAccountName(trimmed, accountID, shared);
                } catch (...) {
                    renamed.error = std::current_exception();
                }
            }
            // The list is read even after a failed write, so the shown names match what is stored.
            renamed.listing = readListing(keychain, scope);
            return renamed;
        },
        [this, accountID, trimmed, generation, done](TaskOutcome<Renamed>& outcome) {
            Listing failed;
            failed.error = outcome.error;
            finishListing(generation, outcome.error ? failed : outcome.value->listing);
            if (outcome.error || outcome.value->error)
                record(3, QStringLiteral("keys"), QStringLiteral("Could not rename the account"),
                       errorText(outcome.error ? outcome.error : outcome.value->error));
            else if (!outcome.value->unchanged)
                record(2, QStringLiteral("keys"), QStringLiteral("Renamed this account to ") + trimmed, accountID);
            if (done)
                done();
        });
}

// The key leaves the list and the session at once. A running connection with this key is stopped
// so that it cannot bring the key back.
void KeyStore::deleteKey(const QString& keyID, const std::optional<QString>& accountID, std::function<void()> done)
{
    if (m_lastAttempted && m_lastAttempted->keyID == keyID) {
        // A connection still running with this key must not bring it back as the session.
        if (m_isConnecting) {
            ++m_connectGeneration;
            m_connectStop.request_stop();
            setIsConnecting(false);
        }
        setLastAttempted(std::nullopt);
        setConnectionFailure(std::nullopt);
    }
    if (m_session && m_session->key().keyID == keyID)
        setSession(nullptr);
    // The key goes from the list at once; the listing after the removal, read on a worker, says what is stored.
    QList<StoredKey> remaining = m_keys;
    remaining.removeIf([&](const StoredKey& key) { return key.keyID == keyID; });
    setKeys(remaining);
    // Marks the key as deleted here, so applyItems does not log it as removed from outside.
    m_deletedKeyIDs.insert(keyID);

    Keychain& keychain = m_keychain;
    const Keychain::ListingScope scope = m_keychain.listingScope();
    const quint64 generation = ++m_listingGeneration;
    // Shared with the done callback, so it knows whether the removal itself worked.
    auto removed = std::make_shared<bool>(false);
    spawnWorker(
        [&keychain, keyID, scope, removed](std::stop_token) {
            try {
                // Its shared item too when the list shows it (also a key a failure left shared with sync off);
                // a shared item this computer no longer uses is not its to remove.
                keychain.remove(keyID, scope.reachesShared(keyID));
                *removed = true;
            } catch (...) {
                // The listing after it shows the key still stored.
            }
            return readListing(keychain, scope);
        },
        [this, keyID, accountID, generation, done, removed](TaskOutcome<Listing>& outcome) {
            // Gone, it is no longer a key a switch left shared: shared again from elsewhere, sync decides.
            if (*removed)
                m_keychain.forgetKeysLeftShared({keyID});
            Listing failed;
            failed.error = outcome.error;
            finishListing(generation, outcome.error ? failed : *outcome.value);
            // When no key of the account is left, its "table.browser.sort.<accountID>." settings
            // are removed.
            if (accountID && std::none_of(m_keys.begin(), m_keys.end(),
                                          [&](const StoredKey& key) { return key.accountID == accountID; })) {
                const QString prefix = QStringLiteral("table.browser.sort.") + *accountID + QLatin1Char('.');
                for (const QString& settingKey : m_settings.keys())
                    if (settingKey.startsWith(prefix))
                        m_settings.remove(settingKey);
            }
            if (done)
                done();
        });
}

// ---- Second sessions ----

std::optional<QString> KeyStore::capabilityShortfall(const B2Session& session, const CapabilitySet& needs,
                                                     const std::optional<QString>& bucketID,
                                                     const QString& namePrefix)
{
    const auto& storage = session.authorization().storage;
    CapabilitySet missing;
    for (const B2Capability& capability : needs)
        if (!storage.allows(capability))
            missing.insert(capability);
    // For example, needing two capabilities the key lacks gives "lacks " and both names, sorted
    // and joined with commas.
    if (!missing.empty())
        return QStringLiteral("lacks ") + capabilityNames(missing).join(QStringLiteral(", "));
    if (!bucketID)
        return std::nullopt;
    if (storage.isBucketRestricted()) {
        const std::string wanted = bucketID->toStdString();
        const bool reaches = std::any_of(storage.allowed.buckets.begin(), storage.allowed.buckets.end(),
                                         [&](const auto& restriction) { return restriction.id == wanted; });
        if (!reaches)
            return QStringLiteral("is restricted to another bucket");
    }
    // A key limited to a name prefix reaches only the files under it; work on more of the bucket would fail
    // midway.
    if (const auto& keyPrefix = storage.namePrefix(); keyPrefix && !keyPrefix->empty()) {
        const QString limit = QString::fromStdString(*keyPrefix);
        if (!namePrefix.startsWith(limit))
            return QStringLiteral("is restricted to files starting with \u201C") + limit + QStringLiteral("\u201D");
    }
    return std::nullopt;
}

// Candidates are the store's keys of the account, in the store's order, copied now; the search
// does not need the store afterwards.
void KeyStore::secondSession(const QString& accountID, const CapabilitySet& needs,
                             const std::optional<QString>& bucketID, const QString& namePrefix, SessionCallback done)
{
    auto search = std::make_shared<SecondSessionSearch>();
    search->accountID = accountID;
    search->needs = needs;
    search->bucketID = bucketID;
    search->namePrefix = namePrefix;
    search->done = std::move(done);
    search->keychain = &m_keychain;
    search->services = m_services;
    search->log = &m_log;
    for (const StoredKey& key : m_keys)
        if (key.accountID == accountID)
            search->candidates << key;
    // Answer on a later turn of the event loop in every case, so callers see one behaviour.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [search] { trySecondSession(search); }, Qt::QueuedConnection);
}

// Tries one candidate per call and calls itself again on failure or shortfall. Without candidates,
// it reports noKeys.
void KeyStore::trySecondSession(std::shared_ptr<SecondSessionSearch> search)
{
    const auto finish = [search](std::shared_ptr<B2Session> session, std::exception_ptr error) {
        if (search->done)
            search->done(std::move(session), std::move(error));
    };
    if (search->candidates.isEmpty()) {
        finish(nullptr, std::make_exception_ptr(SecondSessionFailure::noKeys()));
        return;
    }
    // When no candidate was tried for capabilities, every key failed to authorize, and the last
    // error is reported; otherwise noCapableKey lists each key tried and why.
    if (search->next >= search->candidates.size()) {
        if (search->tried.isEmpty()) {
            finish(nullptr, search->lastError ? search->lastError
                                              : std::make_exception_ptr(SecondSessionFailure::noKeys()));
            return;
        }
        finish(nullptr, std::make_exception_ptr(SecondSessionFailure::noCapableKey(capabilityNames(search->needs),
                                                                                   search->tried)));
        return;
    }

    // `next` is advanced before the attempt, so each candidate is tried once.
    const StoredKey candidate = search->candidates.at(search->next++);
    const bool more = search->next < search->candidates.size();
    const QString goingOn = more ? QStringLiteral(". Trying the next key for this account.")
                                 : QStringLiteral(". No other key of this account is left to try.");
    // Logs through the QPointer, so a log that is gone is skipped.
    const auto record = [search](const QString& message, const QString& detail) {
        if (search->log)
            search->log->record(B2LogLevel::info, QStringLiteral("auth"), message, detail);
    };
    const auto failed = [search, candidate, goingOn, record](std::exception_ptr error) {
        record(QStringLiteral("Could not authorize with key ") + candidate.label, sentences(errorText(error), goingOn));
        search->lastError = error;
        trySecondSession(search);
    };
    const auto answered = [search, candidate, goingOn, failed, finish, record](const Authorized& authorized) {
        if (authorized.secretMissing) {
            failed(std::make_exception_ptr(SecondSessionFailure::noStoredSecret(candidate.label)));
            return;
        }
        if (authorized.secretError) {
            failed(authorized.secretError);
            return;
        }
        if (authorized.error) {
            failed(authorized.error);
            return;
        }
        // A session is built before checking, because capabilityShortfall reads its authorization.
        auto session = std::make_shared<B2Session>(candidate, authorized.client, *authorized.authorization);
        const std::optional<QString> reason =
            capabilityShortfall(*session, search->needs, search->bucketID, search->namePrefix);
        if (!reason) {
            finish(session, nullptr);
            return;
        }
        search->tried << candidate.label + QStringLiteral(" (") + *reason + QStringLiteral(")");
        record(QStringLiteral("Key ") + candidate.label + QStringLiteral(" cannot do this"), sentences(*reason, goingOn));
        trySecondSession(search);
    };

    // On the blocking pool, answered to the application: a store (or window) that goes meanwhile drops nothing.
    const Keychain::ListingScope scope = search->keychain->listingScope();
    // Runs on the blocking pool with no stop token, so an attempt always finishes; its answer is
    // posted back to the application object.
    blockingPool().start([keychain = search->keychain, services = search->services, keyID = candidate.keyID, scope,
                          answered]() mutable {
        auto authorized = std::make_shared<Authorized>(
            readSecretAndAuthorize(*keychain, services, keyID, scope, false, std::stop_token()));
        // Handed over whole, so that what the search holds is let go of on the GUI thread.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [answered = std::move(answered), authorized] { answered(*authorized); }, Qt::QueuedConnection);
    });
}
