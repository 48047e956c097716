/*
 * Keeps application keys and account names in the desktop's Secret Service through libsecret. Each
 * item is identified by a service, an account and a "synchronizable" attribute, which separates
 * this computer's items from shared ones. LibsecretStore turns the Query, Item and Changes values
 * into libsecret searches, stores, attribute rewrites and deletions, and turns each GError into a
 * KeychainFailure with a message the user can act on. Keychain works above any SecretStore: it
 * picks the scope from the "syncKeys" setting, merges the several items of one key into one listed
 * key, and moves keys between local and shared items all or nothing, putting back what moved when
 * a step fails. A note in the settings file, written on the calling thread before any key moves,
 * keeps keys left shared listed while sync is off.
 */
#include "Keychain.h"

#include "ActivityLog.h"
#include "Settings.h"
#include "TableSort.h"

#include <QMetaObject>
#include <QSettings>
#include <QStringDecoder>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include <libsecret/secret.h>

namespace {

using Sync = SecretStore::Sync;

// Forwards to the activity log under the "keys" category. A null log turns the call into nothing,
// so a Keychain built without a log still works.
void record(ActivityLog* log, nuvelo::B2LogLevel level, const QString& message, const QString& detail)
{
    if (log)
        log->record(level, QStringLiteral("keys"), message, detail);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// KeychainFailure

KeychainFailure::KeychainFailure(int status, QString systemMessage)
    : m_status(status)
    , m_systemMessage(std::move(systemMessage))
    , m_what(description().toStdString())
{
}

// The store's own message is shown as it is. Only without one does the bare status number stand
// in, as in "The secret store failed with status 5".
QString KeychainFailure::description() const
{
    if (!m_systemMessage.isEmpty())
        return m_systemMessage;
    return QStringLiteral("The secret store failed with status %1").arg(m_status);
}

// ---------------------------------------------------------------------------------------------------------
// LibsecretStore

namespace {

// Attribute names written on every item. "synchronizable" is a boolean attribute, so its values
// are the strings "true" and "false", as itemAttributes writes them.
constexpr const char* accountAttribute = "account";
constexpr const char* genericAttribute = "generic";
constexpr const char* syncAttribute = "synchronizable";

const QString unavailableMessage = QStringLiteral(
    "No secret store answered (GNOME Keyring or KWallet). Ferrowind keeps application keys only in the secret "
    "store; start it and try again.");

const QString noDefaultKeyringMessage = QStringLiteral(
    "The secret store has no default keyring, where Ferrowind keeps application keys. Add the key again and "
    "accept the secret store's prompt to create one.");

constexpr int lockedStatus = KeychainFailure::storeLocked;
const QString lockedMessage =
    QStringLiteral("The secret store is locked. Unlock it (GNOME Keyring or KWallet) and try again.");
const QString lockedListingMessage = QStringLiteral(
    "The secret store is locked, so Ferrowind cannot list the keys it holds. Unlock it (GNOME Keyring or "
    "KWallet) and come back to this window.");

// Owns the one GError that a libsecret call fills through out(), and frees it on scope exit, also
// while throwFailure unwinds. throwFailure copies the message into a QString before it throws, so
// freeing the error afterwards loses nothing.
struct GErrorHolder {
    GError* error = nullptr;
    ~GErrorHolder()
    {
        if (error)
            g_error_free(error);
    }
    GError** out() { return &error; }
};

// `action` says what failed, in words; the store's own message follows it.
[[noreturn]] void throwFailure(GError* error, const char* action)
{
    // With no GError the status is -1. The checks go from narrow to broad: a missing default
    // collection also arrives as a D-Bus unknown-method or unknown-object error, so it has to be
    // caught before the wider D-Bus branch reports the whole store as unavailable.
    const int code = error ? error->code : -1;
    QString message = QString::fromLatin1(action);
    if (error && error->message && *error->message)
        message += QStringLiteral(": ") + QString::fromUtf8(error->message);
    // The default keyring's alias leads nowhere (a new account, or its login keyring deleted): the service
    // answers, but there is no collection to write to.
    if (error && error->domain == G_DBUS_ERROR
        && (error->code == G_DBUS_ERROR_UNKNOWN_METHOD || error->code == G_DBUS_ERROR_UNKNOWN_OBJECT)
        && error->message
        && (strstr(error->message, "/collection/") || strstr(error->message, "No such secret collection")))
        throw KeychainFailure(KeychainFailure::noDefaultKeyring, noDefaultKeyringMessage);
    // A bus without the service is not a Keychain error the user can act on by its code: say what is missing.
    if (error
        && (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR
            || g_error_matches(error, SECRET_ERROR, SECRET_ERROR_PROTOCOL)))
        throw KeychainFailure(KeychainFailure::storeUnavailable, unavailableMessage);
    // Any other error keeps its own code and reads as the action followed by the store's message,
    // such as "Could not save to the secret store: …".
    throw KeychainFailure(code, message);
}

// One schema per service; the schema name travels as the "xdg:schema" attribute and separates the services.
class Schema {
public:
    // The UTF-8 name is held in m_name so that the const char* in m_schema stays valid for as long
    // as the Schema lives. The entry with a null name closes the attribute list for libsecret.
    explicit Schema(const QString& service)
        : m_name(service.toUtf8())
    {
        m_schema.name = m_name.constData();
        m_schema.flags = SECRET_SCHEMA_NONE;
        m_schema.attributes[0] = {accountAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
        m_schema.attributes[1] = {genericAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
        m_schema.attributes[2] = {syncAttribute, SECRET_SCHEMA_ATTRIBUTE_BOOLEAN};
        m_schema.attributes[3] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    }
    const SecretSchema* get() const { return &m_schema; }

private:
    QByteArray m_name;
    SecretSchema m_schema{};
};

// Keys and values are g_strdup'd copies that the table frees itself through its g_free
// destructors. The holder drops its reference to the table when it goes out of scope.
struct HashTable {
    GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    ~HashTable() { g_hash_table_unref(table); }
    void insert(const char* key, const QString& value)
    {
        g_hash_table_insert(table, g_strdup(key), g_strdup(value.toUtf8().constData()));
    }
};

// Only the fields that are set become conditions. No account matches every account, and Sync::any
// leaves "synchronizable" out, so local and shared items both match. For example,
// Query{keyService, "k1", Sync::local} finds the items of account "k1" whose synchronizable is
// "false". The generic attribute is never matched.
HashTable matchAttributes(const SecretStore::Query& query)
{
    HashTable attributes;
    if (query.account)
        attributes.insert(accountAttribute, *query.account);
    if (query.sync != Sync::any)
        attributes.insert(syncAttribute, query.sync == Sync::synced ? QStringLiteral("true") : QStringLiteral("false"));
    return attributes;
}

// The full attribute set for writing an item. "synchronizable" is always written; generic is
// written only when present.
HashTable itemAttributes(const SecretStore::Item& item)
{
    HashTable attributes;
    attributes.insert(accountAttribute, item.account);
    if (item.generic)
        attributes.insert(genericAttribute, *item.generic);
    attributes.insert(syncAttribute, item.synchronizable ? QStringLiteral("true") : QStringLiteral("false"));
    return attributes;
}

// A missing attribute gives nullopt, not an empty string, so an item without an account ID stays
// distinguishable from one whose account ID is empty.
std::optional<QString> attribute(GHashTable* attributes, const char* name)
{
    auto* value = static_cast<const char*>(g_hash_table_lookup(attributes, name));
    if (!value)
        return std::nullopt;
    return QString::fromUtf8(value);
}

// secret_item_get_attributes and secret_item_get_label hand out new references, which are released
// here once copied. An item without "synchronizable" counts as local, because only "true" marks an
// item as shared. An empty label stays nullopt.
SecretStore::Item describe(SecretItem* secretItem, const QString& service)
{
    SecretStore::Item item;
    item.service = service;
    GHashTable* attributes = secret_item_get_attributes(secretItem);
    item.account = attribute(attributes, accountAttribute).value_or(QString());
    item.generic = attribute(attributes, genericAttribute);
    item.synchronizable = attribute(attributes, syncAttribute) == QStringLiteral("true");
    g_hash_table_unref(attributes);
    gchar* label = secret_item_get_label(secretItem);
    if (label && *label)
        item.label = QString::fromUtf8(label);
    g_free(label);
    return item;
}

// Owns the list that a search returns and the reference it holds on each SecretItem.
struct ItemList {
    GList* items = nullptr;
    ~ItemList() { g_list_free_full(items, g_object_unref); }
};

} // namespace

// Holds one connection that every call shares, opened on first use.
struct LibsecretStore::Impl {
    std::mutex mutex; // guards `service`; libsecret's calls themselves may run on any thread
    SecretService* service = nullptr;

    // When the connection fails to open, the function throws and `service` stays null, so the next
    // call tries again.
    SecretService* connection()
    {
        std::lock_guard lock(mutex);
        if (service)
            return service;
        GErrorHolder error;
        service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out());
        if (!service)
            throwFailure(error.error, "Could not reach the secret store");
        return service;
    }

    // Writing needs a default keyring. Without one the Secret Service is asked to create it, which it does
    // through its own prompt; dismissing that prompt leaves none.
    void ensureDefaultCollection()
    {
        // An error here means the service itself failed. A null collection without an error means
        // the default alias leads nowhere, and only that case asks the service to create the
        // keyring.
        GErrorHolder error;
        SecretCollection* collection = secret_collection_for_alias_sync(
            connection(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, error.out());
        if (error.error)
            throwFailure(error.error, "Could not find the default keyring");
        if (!collection) {
            GErrorHolder createError;
            collection = secret_collection_create_sync(connection(), "Login", SECRET_COLLECTION_DEFAULT,
                                                       SECRET_COLLECTION_CREATE_NONE, nullptr, createError.out());
            // A refused or dismissed creation prompt and a failed creation give the same
            // noDefaultKeyring failure; the creation error's own text is dropped.
            if (!collection)
                throw KeychainFailure(KeychainFailure::noDefaultKeyring, noDefaultKeyringMessage);
        }
        g_object_unref(collection);
    }

    enum class Unlock { never, ask };

    // A search that asks to unlock only when told to: listing never does, reading or changing an item may.
    ItemList search(const Query& query, bool loadSecrets, Unlock unlock = Unlock::ask)
    {
        Schema schema(query.service);
        HashTable attributes = matchAttributes(query);
        // SECRET_SEARCH_ALL returns every match instead of only the first. update and remove
        // depend on it to reach all the items of a key, for example its local and shared items
        // under Scope::any.
        int flags = SECRET_SEARCH_ALL;
        if (unlock == Unlock::ask)
            flags |= SECRET_SEARCH_UNLOCK;
        if (loadSecrets)
            flags |= SECRET_SEARCH_LOAD_SECRETS;
        GErrorHolder error;
        ItemList list;
        list.items = secret_service_search_sync(connection(), schema.get(), attributes.table,
                                                static_cast<SecretSearchFlags>(flags), nullptr, error.out());
        if (error.error)
            throwFailure(error.error, "Could not search the secret store");
        return list;
    }
};

LibsecretStore::LibsecretStore()
    : m_impl(std::make_unique<Impl>())
{
}

LibsecretStore::~LibsecretStore()
{
    if (m_impl->service)
        g_object_unref(m_impl->service);
}

std::vector<SecretStore::Item> LibsecretStore::find(const Query& query)
{
    // Lists without unlocking, so that listing never raises a prompt.
    ItemList list = m_impl->search(query, false, Impl::Unlock::never);
    std::vector<Item> result;
    int locked = 0;
    for (GList* node = list.items; node; node = node->next) {
        auto* item = SECRET_ITEM(node->data);
        if (secret_item_get_locked(item)) {
            ++locked; // its attributes cannot be trusted until it is unlocked
            continue;
        }
        result.push_back(describe(item, query.service));
    }
    // Throws only when nothing unlocked matched and something locked did. Two locked items and
    // none unlocked raise lockedListingMessage; two locked items and one unlocked return just the
    // unlocked one.
    if (result.empty() && locked > 0)
        throw KeychainFailure(KeychainFailure::storeLocked, lockedListingMessage);
    return result;
}

std::optional<QByteArray> LibsecretStore::readSecret(const Query& query)
{
    // Loads secrets and may prompt to unlock. Only the first match is read, so with several
    // matches, as under Scope::any, the service's order decides which item gives the secret. No
    // match gives nullopt.
    ItemList list = m_impl->search(query, true);
    if (!list.items)
        return std::nullopt;
    auto* item = SECRET_ITEM(list.items->data);
    // An item left locked (the unlock prompt was dismissed) has no secret to give; saying so beats handing an
    // empty key to B2.
    if (secret_item_get_locked(item))
        throw KeychainFailure(lockedStatus, lockedMessage);
    SecretValue* value = secret_item_get_secret(item);
    if (!value)
        return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // The bytes are copied into the QByteArray before the SecretValue is released.
    QByteArray secret(bytes, static_cast<qsizetype>(length));
    secret_value_unref(value);
    return secret;
}

void LibsecretStore::store(const Item& item, const QByteArray& secret)
{
    // Makes sure a default keyring exists first, which can raise the service's creation prompt.
    m_impl->ensureDefaultCollection();
    Schema schema(item.service);
    HashTable attributes = itemAttributes(item);
    SecretValue* value = secret_value_new(secret.constData(), secret.size(), "text/plain");
    const QByteArray label = item.label.value_or(QString()).toUtf8();
    GErrorHolder error;
    // The service replaces an item whose attributes are all equal; the item is then changed in one step.
    const gboolean stored = secret_service_store_sync(m_impl->connection(), schema.get(), attributes.table,
                                                      SECRET_COLLECTION_DEFAULT, label.constData(), value,
                                                      nullptr, error.out());
    // Released whatever the call's outcome; the service holds its own copy of the secret.
    secret_value_unref(value);
    if (!stored)
        throwFailure(error.error, "Could not save to the secret store");

    // Items of the same identity that differ in another attribute (an older account ID) are dropped only now
    // that the new one is safely written.
    ItemList list = m_impl->search(Query{item.service, item.account, item.synchronizable ? Sync::synced : Sync::local},
                                   false);
    // The search matches service, account and sharing, but not generic, so the item just written
    // is among the results. The generic check skips it and deletes only its siblings. For example,
    // storing local k1 with generic "A" next to a local k1 with generic "B" leaves both after the
    // write, since their attributes differ; here the "B" item goes.
    for (GList* node = list.items; node; node = node->next) {
        auto* secretItem = SECRET_ITEM(node->data);
        const Item existing = describe(secretItem, item.service);
        if (existing.generic == item.generic)
            continue;
        GErrorHolder deleteError;
        if (!secret_item_delete_sync(secretItem, nullptr, deleteError.out()))
            throwFailure(deleteError.error, "Could not delete from the secret store");
    }
}

// Returns the number of matching items, even when `changes` sets nothing.
int LibsecretStore::update(const Query& query, const Changes& changes)
{
    ItemList list = m_impl->search(query, false);
    int count = 0;
    for (GList* node = list.items; node; node = node->next) {
        auto* secretItem = SECRET_ITEM(node->data);
        ++count;
        // The label and the attributes are changed in separate calls. A failure in the second
        // leaves the item already renamed.
        if (changes.label) {
            GErrorHolder error;
            if (!secret_item_set_label_sync(secretItem, changes.label->toUtf8().constData(), nullptr, error.out()))
                throwFailure(error.error, "Could not rename an item in the secret store");
        }
        if (changes.generic || changes.synchronizable) {
            // The current attributes are read back and rewritten as a whole, because
            // secret_item_set_attributes replaces the full set. Only the fields that `changes`
            // sets differ.
            Item item = describe(secretItem, query.service);
            if (changes.generic)
                item.generic = changes.generic;
            if (changes.synchronizable)
                item.synchronizable = *changes.synchronizable;
            Schema schema(query.service);
            HashTable attributes = itemAttributes(item);
            GErrorHolder error;
            if (!secret_item_set_attributes_sync(secretItem, schema.get(), attributes.table, nullptr, error.out()))
                throwFailure(error.error, "Could not change an item in the secret store");
        }
    }
    return count;
}

// Deletes the matches one at a time. A failure part-way throws, and the deletions before it stay
// done.
int LibsecretStore::remove(const Query& query)
{
    ItemList list = m_impl->search(query, false);
    int count = 0;
    for (GList* node = list.items; node; node = node->next) {
        GErrorHolder error;
        if (!secret_item_delete_sync(SECRET_ITEM(node->data), nullptr, error.out()))
            throwFailure(error.error, "Could not delete from the secret store");
        ++count;
    }
    return count;
}

// Only the default collection is unlocked, since it is the one that writes go to.
void LibsecretStore::unlock()
{
    SecretService* service = m_impl->connection();
    GErrorHolder error;
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, error.out());
    if (error.error)
        throwFailure(error.error, "Could not find the default keyring");
    if (!collection)
        throw KeychainFailure(KeychainFailure::noDefaultKeyring, noDefaultKeyringMessage);
    GList* objects = g_list_append(nullptr, collection);
    GList* unlocked = nullptr;
    GErrorHolder unlockError;
    // `count` is how many objects the call unlocked. The collection's locked state is read after
    // the call and before the collection is released.
    const gint count = secret_service_unlock_sync(service, objects, nullptr, &unlocked, unlockError.out());
    g_list_free(objects);
    g_list_free_full(unlocked, g_object_unref);
    const bool stillLocked = secret_collection_get_locked(collection);
    g_object_unref(collection);
    if (unlockError.error)
        throwFailure(unlockError.error, "Could not unlock the secret store");
    // No object unlocked while the collection is still locked means the prompt was dismissed. A
    // collection that was already unlocked also gives count 0 but passes.
    if (count == 0 && stillLocked)
        throw KeychainFailure(lockedStatus, lockedMessage);
}

// ---------------------------------------------------------------------------------------------------------
// Keychain

Keychain::Keychain(SecretStore& store, Settings& settings, ActivityLog* log)
    : m_store(store)
    , m_settings(settings)
    , m_log(log)
    , m_settingsFile(settings.fileName())
    , m_settingsFormat(settings.format())
{
}

QStringList Keychain::notedLeftShared() const
{
    // A QSettings of this thread's own on the settings file: QSettings objects of one process share its contents.
    return QSettings(m_settingsFile, m_settingsFormat).value(keysLeftSharedSetting).toStringList();
}

// An empty list removes the setting instead of storing an empty value.
void Keychain::noteLeftShared(const QStringList& keyIDs)
{
    {
        QSettings file(m_settingsFile, m_settingsFormat);
        if (keyIDs.isEmpty())
            file.remove(keysLeftSharedSetting);
        else
            file.setValue(keysLeftSharedSetting, keyIDs);
        file.sync(); // on disk before a key moves, so an end of the process half-way still finds the note
        // Fails with std::runtime_error, not KeychainFailure. In shareLocalKeys this happens
        // before any key moves.
        if (file.status() != QSettings::NoError)
            throw std::runtime_error("Could not note the keys being shared in the settings file.");
    }
    // m_settings belongs to another thread, so the change signal is posted to the Settings
    // object's own thread rather than emitted from this one.
    Settings* settings = &m_settings;
    QMetaObject::invokeMethod(
        settings, [settings] { Q_EMIT settings->changed(keysLeftSharedSetting); }, Qt::QueuedConnection);
}

bool Keychain::syncKeysOn() const
{
    // An unset "syncKeys" reads as off.
    return m_settings.value(syncKeysSetting, false).toBool();
}

// Translates a Keychain scope into the store's sharing filter. followSyncSetting reads the setting
// on each call: with sync on it matches any item, with it off only local ones.
SecretStore::Query Keychain::query(const QString& service, std::optional<QString> account, Scope scope) const
{
    Sync sync = Sync::any;
    switch (scope) {
    case Scope::any:
        sync = Sync::any;
        break;
    case Scope::local:
        sync = Sync::local;
        break;
    case Scope::synced:
        sync = Sync::synced;
        break;
    case Scope::followSyncSetting:
        sync = syncKeysOn() ? Sync::any : Sync::local;
        break;
    }
    return SecretStore::Query{service, std::move(account), sync};
}

std::optional<QString> Keychain::secret(const QString& keyID)
{
    return readSecret(keyID, Scope::followSyncSetting);
}

// The bytes are read as UTF-8. Bytes that do not decode give nullopt, just as a missing secret
// does.
std::optional<QString> Keychain::readSecret(const QString& keyID, Scope scope)
{
    const std::optional<QByteArray> data = m_store.readSecret(query(keyService, keyID, scope));
    if (!data)
        return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(*data);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// With shared keys included any item serves. Otherwise the local item comes first, and a shared
// item is read only for a key that `scope.reachesShared` accepts.
std::optional<QString> Keychain::readListedSecret(const QString& keyID, const ListingScope& scope)
{
    if (scope.includeShared)
        return readSecret(keyID, Scope::any);
    if (std::optional<QString> local = readSecret(keyID, Scope::local))
        return local;
    // A key listed through its shared item (left shared by a switch that could not put it back).
    if (scope.reachesShared(keyID))
        return readSecret(keyID, Scope::synced);
    return std::nullopt;
}

std::vector<Keychain::KeyItem> Keychain::listKeyItems()
{
    // Uses the boolean overload, which notes no left-shared keys. With sync off, only keys that
    // have a local item are listed.
    KeyListing listing = readKeyItems(syncKeysOn());
    recordListing(listing);
    return std::move(listing.items);
}

Keychain::ListingScope Keychain::listingScope() const
{
    // Combines the sync setting with the note of keys left shared, both read from m_settings.
    return ListingScope{syncKeysOn(), m_settings.value(keysLeftSharedSetting).toStringList()};
}

void Keychain::forgetKeysLeftShared(const QStringList& keyIDs)
{
    QStringList noted = m_settings.value(keysLeftSharedSetting).toStringList();
    const qsizetype before = noted.size();
    noted.removeIf([&](const QString& keyID) { return keyIDs.contains(keyID); });
    // Nothing is written when none of the given keys was noted. When the last noted key goes, the
    // setting is removed.
    if (noted.size() == before)
        return;
    if (noted.isEmpty())
        m_settings.remove(keysLeftSharedSetting);
    else
        m_settings.setValue(keysLeftSharedSetting, noted);
}

Keychain::KeyListing Keychain::readKeyItems(bool includeShared)
{
    return readKeyItems(ListingScope{includeShared, {}});
}

Keychain::KeyListing Keychain::readKeyItems(const ListingScope& scope)
{
    const bool includeShared = scope.includeShared;
    std::vector<SecretStore::Item> raw = m_store.find(
        query(keyService, std::nullopt, includeShared || !scope.leftShared.isEmpty() ? Scope::any : Scope::local));
    std::erase_if(raw, [&](const SecretStore::Item& item) {
        return item.synchronizable && !scope.reachesShared(item.account);
    });
    KeyListing listing;
    listing.includesShared = includeShared;
    // rawCount counts the items left after that filter.
    listing.rawCount = raw.size();
    if (raw.empty())
        return listing;

    // One entry per key ID. The map's order makes the listing come out sorted by key ID.
    std::map<QString, KeyItem> merged; // QString's operator< compares by UTF-16 code unit
    for (const SecretStore::Item& item : raw) {
        // Each key with a shared item is noted once, however many items it has.
        if (item.synchronizable && !listing.sharedKeyIDs.contains(item.account))
            listing.sharedKeyIDs << item.account;
        // The first item of a key seeds its entry; later items only fill gaps. An entry with a
        // name keeps it and takes an account ID only when it has none. An entry without a name
        // takes the later item's name, and its account ID when present. For example, {no name,
        // "A"} followed by {"Work", none} gives name "Work" with account "A".
        auto [it, inserted] = merged.try_emplace(item.account, KeyItem{item.account, item.label, item.generic});
        if (inserted)
            continue;
        KeyItem& entry = it->second;
        if (entry.label) {
            if (!entry.accountID)
                entry.accountID = item.generic;
        } else {
            entry.label = item.label;
            if (item.generic)
                entry.accountID = item.generic;
        }
    }

    std::vector<KeyItem>& items = listing.items;
    items.reserve(merged.size());
    for (auto& [keyID, item] : merged)
        items.push_back(std::move(item));
    return listing;
}

void Keychain::recordListing(const KeyListing& listing)
{
    // Logs nothing when the store held no item.
    if (listing.rawCount == 0)
        return;
    const std::vector<KeyItem>& items = listing.items;
    const auto named = std::count_if(items.begin(), items.end(), [](const KeyItem& k) { return k.label.has_value(); });
    QStringList described;
    for (const KeyItem& item : items)
        described << item.keyID.left(8) + QLatin1Char('=') + item.label.value_or(QStringLiteral("<no name>"))
                         + QLatin1Char('@') + item.accountID.value_or(QStringLiteral("<no account>"));
    const auto count = static_cast<qsizetype>(items.size());
    record(m_log, nuvelo::B2LogLevel::debug,
           QStringLiteral("Read %1 key%2 from the secret store").arg(count).arg(count == 1 ? "" : "s"),
           QStringLiteral("store: secret service, scope: %1, %2 named, raw items: %3. %4")
               .arg(listing.includesShared ? QStringLiteral("any") : QStringLiteral("local this computer"))
               .arg(named)
               .arg(listing.rawCount)
               .arg(described.join(QStringLiteral(", "))));
}

void Keychain::saveKey(const QString& keyID, const QString& applicationKey, std::optional<QString> label,
                       std::optional<QString> accountID)
{
    saveKey(keyID, applicationKey, std::move(label), std::move(accountID), syncKeysOn());
}

void Keychain::saveKey(const QString& keyID, const QString& applicationKey, std::optional<QString> label,
                       std::optional<QString> accountID, bool synced)
{
    // A missing name or account ID is taken from an existing item of the key in either scope, so
    // saving the key again keeps both.
    if (!label)
        label = keyLabel(keyID);
    if (!accountID)
        accountID = keyAccountID(keyID);
    // Write the new item first and drop the copy of the other sharing only afterwards, so that a failed write
    // never loses the stored secret.
    m_store.store(SecretStore::Item{keyService, keyID, label, accountID, synced}, applicationKey.toUtf8());
    // Runs only after store succeeded. If this removal throws, the key is left with both a local
    // and a shared item.
    m_store.remove(SecretStore::Query{keyService, keyID, synced ? Sync::local : Sync::synced});
}

void Keychain::rename(const QString& keyID, const QString& label)
{
    SecretStore::Changes changes;
    changes.label = label;
    // Renames every item of the key, local and shared alike, so that the merged listing shows one
    // name.
    m_store.update(query(keyService, keyID, Scope::any), changes);
}

void Keychain::setAccountID(const QString& accountID, const QString& keyID)
{
    SecretStore::Changes changes;
    changes.generic = accountID;
    // Like rename, reaches every item of the key in both scopes.
    m_store.update(query(keyService, keyID, Scope::any), changes);
}

void Keychain::remove(const QString& keyID)
{
    remove(keyID, syncKeysOn());
}

void Keychain::remove(const QString& keyID, bool includeShared)
{
    // With includeShared the key's shared item goes too; otherwise only the local one does.
    m_store.remove(query(keyService, keyID, includeShared ? Scope::any : Scope::local));
}

// Any failure, including a locked store, reads as no item, which keeps the function noexcept.
std::optional<SecretStore::Item> Keychain::firstItem(const QString& service, const QString& account) noexcept
{
    try {
        std::vector<SecretStore::Item> items = m_store.find(query(service, account, Scope::any));
        if (items.empty())
            return std::nullopt;
        return items.front();
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<QString> Keychain::keyLabel(const QString& keyID) noexcept
{
    if (auto item = firstItem(keyService, keyID))
        return item->label;
    return std::nullopt;
}

std::optional<QString> Keychain::keyAccountID(const QString& keyID) noexcept
{
    if (auto item = firstItem(keyService, keyID))
        return item->generic;
    return std::nullopt;
}

std::optional<QString> Keychain::accountName(const QString& accountID) noexcept
{
    if (auto item = firstItem(accountService, accountID))
        return item->label;
    return std::nullopt;
}

void Keychain::saveAccountName(const QString& name, const QString& accountID)
{
    saveAccountName(name, accountID, syncKeysOn());
}

void Keychain::saveAccountName(const QString& name, const QString& accountID, bool shared)
{
    // A blank name is ignored.
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        return;
    SecretStore::Changes changes;
    changes.label = trimmed;
    // Existing items in either scope are renamed. Only when there is none is a new item stored,
    // with an empty secret and the given sharing, so naming an account never adds a second item.
    if (m_store.update(query(accountService, accountID, Scope::any), changes) > 0)
        return;
    m_store.store(SecretStore::Item{accountService, accountID, trimmed, std::nullopt, shared}, QByteArray());
}

// Gives one entry per matching item, so under Scope::any a key with both a local and a shared item
// appears twice.
QStringList Keychain::keyIDs(Scope scope)
{
    QStringList ids;
    for (const SecretStore::Item& item : m_store.find(query(keyService, std::nullopt, scope)))
        ids << item.account;
    return ids;
}

int Keychain::shareLocalKeys(bool add, QStringList* leftShared)
{
    // When the caller declines to add local keys, nothing changes and the count is 0.
    if (!add)
        return 0;
    // Both lists are taken before anything changes, so the loops below see the state from before
    // the move.
    const QStringList local = keyIDs(Scope::local);
    const QStringList shared = keyIDs(Scope::synced);
    if (local.isEmpty())
        return 0;
    // With sync still off the list reads local items only, so a key whose only item is shared would vanish from
    // it while the removal of shared keys offered to delete its only copy. Every key about to lose its local item
    // is noted first, so that an end of the process half-way still lists it; the switch clears the note when it
    // turns sync on.
    const QStringList notedBefore = notedLeftShared();
    QStringList noted = notedBefore;
    for (const QString& keyID : local)
        if (!noted.contains(keyID))
            noted << keyID;
    // If this write throws, the switch fails with no key moved.
    noteLeftShared(noted);
    // All or nothing: the keys are made shared first and put back when one of them fails; the duplicates go only
    // afterwards.
    QStringList moved;
    try {
        for (const QString& keyID : local) {
            // A key that already has a shared item is not moved; its local item is removed after
            // the loop.
            if (shared.contains(keyID))
                continue;
            SecretStore::Changes changes;
            changes.synchronizable = true;
            // Flips the key's local item to shared in place, keeping its secret, name and account
            // ID.
            m_store.update(query(keyService, keyID, Scope::local), changes);
            moved << keyID;
        }
    } catch (...) {
        // Only the keys that moved are turned back. One that cannot be turned back is reported
        // through `leftShared` and stays in the note.
        const std::exception_ptr failure = std::current_exception();
        QStringList stillShared;
        for (const QString& keyID : moved) {
            try {
                SecretStore::Changes back;
                back.synchronizable = false;
                m_store.update(query(keyService, keyID, Scope::synced), back);
            } catch (...) {
                // The first failure is the one reported; this key stays shared and stays noted, so that the list
                // still shows it with sync off.
                stillShared << keyID;
                if (leftShared)
                    leftShared->append(keyID);
            }
        }
        // The note goes back to what it held before this switch, plus the keys still shared.
        QStringList after = notedBefore;
        for (const QString& keyID : stillShared)
            if (!after.contains(keyID))
                after << keyID;
        try {
            noteLeftShared(after);
        } catch (...) {
            // The note keeps every key of this switch: more than needed, never fewer.
        }
        std::rethrow_exception(failure);
    }
    // Runs only once every move has worked. Local duplicates of keys that were already shared are
    // then deleted, and a failure to delete one is ignored.
    for (const QString& keyID : local) {
        if (!shared.contains(keyID))
            continue;
        try {
            m_store.remove(query(keyService, keyID, Scope::local));
        } catch (const KeychainFailure&) {
            // The shared copy is already there; a leftover local copy does no harm.
        }
    }
    // Counts the moved keys only. For example, local [k1, k2] with shared [k2] moves k1, deletes
    // k2's local item and returns 1.
    return static_cast<int>(moved.size());
}

int Keychain::copySharedKeysToThisMac(bool keep)
{
    // When the caller does not keep a copy, nothing changes and the count is 0; shared items are
    // never touched here.
    if (!keep)
        return 0;
    // What each copy replaced, so that a failure half-way leaves this computer's items as they were.
    struct Replaced {
        QString keyID;
        std::optional<SecretStore::Item> item;
        QByteArray secret;
    };
    std::vector<Replaced> done;
    try {
        for (const QString& keyID : keyIDs(Scope::synced)) {
            // Reading the shared secret may prompt to unlock. A key whose secret is missing or is
            // not UTF-8 is skipped and not counted.
            const std::optional<QString> secretText = readSecret(keyID, Scope::synced);
            if (!secretText)
                continue;
            Replaced before{keyID, std::nullopt, {}};
            // The local item and its secret are captured before the copy replaces them, so the
            // rollback can write them back.
            const std::vector<SecretStore::Item> existing = m_store.find(query(keyService, keyID, Scope::local));
            if (!existing.empty()) {
                before.item = existing.front();
                before.secret = m_store.readSecret(query(keyService, keyID, Scope::local)).value_or(QByteArray());
            }
            const std::optional<QString> label = keyLabel(keyID);
            m_store.store(SecretStore::Item{keyService, keyID, label, std::nullopt, false}, secretText->toUtf8());
            done.push_back(std::move(before));
        }
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        // The rollback restores each replaced local item, or deletes a copy that replaced nothing.
        // Its own failures are ignored so that the rollback reaches every key.
        for (const Replaced& copy : done) {
            try {
                if (copy.item)
                    m_store.store(*copy.item, copy.secret);
                else
                    m_store.remove(query(keyService, copy.keyID, Scope::local));
            } catch (...) {
                // The first failure is the one reported.
            }
        }
        std::rethrow_exception(failure);
    }
    // The number of keys copied to this computer.
    return static_cast<int>(done.size());
}

std::vector<Keychain::SharedKey> Keychain::sharedKeys(const QString& service)
{
    // A key a switch left shared, or was moving when the process ended, has its only item here in the shared one:
    // it is listed as this computer's key and never offered for removal as a mere shared copy.
    const QStringList noted = service == keyService ? notedLeftShared() : QStringList();
    // The local list is read only when something is noted, which spares a search in the common
    // case.
    const QStringList local = noted.isEmpty() ? QStringList() : keyIDs(Scope::local);
    std::vector<SharedKey> keys;
    for (const SecretStore::Item& item : m_store.find(query(service, std::nullopt, Scope::synced))) {
        // A noted key without a local item is left out of the list.
        if (noted.contains(item.account) && !local.contains(item.account))
            continue;
        keys.push_back(SharedKey{item.account, item.label});
    }
    // Sorted by name, or by ID when unnamed, through fileNameOrder. Being stable, the sort keeps
    // the store's order for equal names.
    std::stable_sort(keys.begin(), keys.end(), [](const SharedKey& a, const SharedKey& b) {
        return fileNameOrder(a.name.value_or(a.id), b.name.value_or(b.id)) < 0;
    });
    return keys;
}

std::vector<Keychain::SharedKey> Keychain::removeSharedKeys(const QString& service)
{
    // Exactly the ones offered: never the only item of a key this computer was sharing.
    QStringList ids;
    for (const SharedKey& key : sharedKeys(service))
        ids << key.id;
    return removeSharedKeys(service, ids);
}

std::vector<Keychain::SharedKey> Keychain::removeSharedKeys(const QString& service, const QStringList& keyIDs)
{
    // Each key is checked again just before removal. A key with no shared item left is skipped, so
    // the result lists exactly what was removed, each with the name its shared item had.
    std::vector<SharedKey> removed;
    for (const QString& keyID : keyIDs) {
        const std::vector<SecretStore::Item> items = m_store.find(query(service, keyID, Scope::synced));
        if (items.empty())
            continue;
        m_store.remove(query(service, keyID, Scope::synced));
        removed.push_back(SharedKey{keyID, items.front().label});
    }
    return removed;
}

bool Keychain::isShared(const QString& keyID) noexcept
{
    // With sync off this answers false without asking the store. A store error also reads as not
    // shared.
    if (!syncKeysOn())
        return false;
    try {
        return !m_store.find(query(keyService, keyID, Scope::synced)).empty();
    } catch (...) {
        return false;
    }
}

void Keychain::probeStoreOnce() noexcept
{
    // Only the first call, the one that flips m_storeProbed, searches the store.
    if (m_storeProbed.exchange(true))
        return;
    // Writing a probe item would make a keyring without a default collection ask for a new password before any
    // window shows; a search answers whether the store is there without asking anything.
    try {
        m_store.find(query(keyService, probeAccount, Scope::any));
    } catch (const KeychainFailure& failure) {
        // Only an unavailable store, or a failure that is not a KeychainFailure, marks the store
        // unavailable. A locked store or another KeychainFailure status leaves m_storeAvailable as
        // it was.
        if (failure.status() == KeychainFailure::storeUnavailable)
            m_storeAvailable = false;
    } catch (...) {
        m_storeAvailable = false;
    }
}
