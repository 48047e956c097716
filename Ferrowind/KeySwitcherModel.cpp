/*
 * Builds the plain values that the key switcher's header, popover card, grouped rows and Account
 * menu show. Each call derives them fresh from a key store, the account groups, a bucket list, an
 * optional shared key ID and a facts lookup. Every public method is const and recomputes from
 * those sources, so each result reflects the store at the moment of the call. Whether Backblaze
 * lists a key rests on backblazeName and listedKey, which use the store's live names only when
 * they were fetched for that key's own account. The store, groups and buckets are held by
 * reference, so they must outlive the model.
 */
#include "Ferrowind/KeySwitcherModel.h"

#include "Ferrowind/KeySummaries.h"

#include <QLocale>

namespace {

// QString::fromStdString reads the bytes as UTF-8; bucketName uses this both to compare IDs and to
// return names.
QString q(const std::string& s)
{
    return QString::fromStdString(s);
}

// "a", "a and b", "a, b and c" in the user's words.
QString conjunction(const QStringList& words)
{
    // An empty list gives an empty string; capabilitySentence never passes one, since it
    // substitutes "nothing" before calling.
    if (words.isEmpty())
        return {};
    // The untranslated "C" locale has no word for "and"; English stands in for it.
    const QLocale locale = QLocale().language() == QLocale::C ? QLocale(QLocale::English) : QLocale();
    return locale.createSeparatedList(words);
}

} // namespace

// The store, groups and buckets are bound by reference, not copied, so later changes to them show
// in the next call; the shared key ID and lookup are moved in.
KeySwitcherModel::KeySwitcherModel(const KeyStore& store, const QList<StoredAccount>& accountGroups,
                                   const std::vector<nuvelo::B2Bucket>& buckets, std::optional<QString> sharedKeyID,
                                   FactsLookup facts)
    : m_store(store)
    , m_accountGroups(accountGroups)
    , m_buckets(buckets)
    , m_sharedKeyID(std::move(sharedKeyID))
    , m_facts(std::move(facts))
{
}

bool KeySwitcherModel::isMaster(const StoredKey& key)
{
    // A key is master only when its account ID is known, non-empty and equal to its own key ID; a
    // missing or empty account ID never counts.
    return key.accountID && !key.accountID->isEmpty() && *key.accountID == key.keyID;
}

QString KeySwitcherModel::shortKeyID(const QString& keyID)
{
    // IDs of up to 12 characters show whole; longer ones keep the first 6 and last 4 around an
    // ellipsis, so a 25-character ID becomes 11 characters.
    if (keyID.size() <= 12)
        return keyID;
    return keyID.left(6) + QChar(0x2026) + keyID.right(4);
}

QString KeySwitcherModel::keyTitle(const StoredKey& key) const
{
    // Counts every stored key with this label, the key itself included. Only when two or more
    // share it does the title gain the last 6 characters of the key ID, e.g. two keys labelled
    // "Work" become "Work (a1b2c3)" and "Work (d4e5f6)".
    int uses = 0;
    for (const auto& other : m_store.keys())
        if (other.label == key.label)
            ++uses;
    if (uses > 1)
        return key.label + QStringLiteral(" (") + key.keyID.right(6) + u')';
    return key.label;
}

QString KeySwitcherModel::keyMenuTitle(const StoredKey& key) const
{
    const QString title = keyTitle(key);
    // Only master and unlisted keys gain a suffix; named and unknown keys keep the plain title.
    switch (backblazeName(key).kind) {
    case BackblazeName::Kind::master:
        return title + QStringLiteral(", Master Application Key");
    case BackblazeName::Kind::notListed:
        return title + QStringLiteral(", not at Backblaze");
    default:
        return title;
    }
}

BackblazeName KeySwitcherModel::backblazeName(const StoredKey& key) const
{
    // With no account ID the key's standing is unknown. Master is decided from the IDs alone,
    // before the live list is consulted, so a master key is never reported as not listed.
    if (!key.accountID)
        return {};
    if (!key.accountID->isEmpty() && *key.accountID == key.keyID)
        return {BackblazeName::Kind::master, {}};
    // The live key names cover one account only; for a key of any other account, or when none were
    // fetched, the answer stays unknown rather than calling the key missing.
    const auto& liveAccount = m_store.liveNamesAccountID();
    if (!liveAccount || *liveAccount != *key.accountID)
        return {};
    const auto it = m_store.liveKeyNames().constFind(key.keyID);
    if (it != m_store.liveKeyNames().constEnd())
        return {BackblazeName::Kind::named, *it};
    // The live list covers this key's account but lacks its ID. row() marks such keys missing, and
    // keyMenu disables them.
    return {BackblazeName::Kind::notListed, {}};
}

std::optional<nuvelo::B2ApplicationKey> KeySwitcherModel::listedKey(const QString& keyID,
                                                                   const std::optional<QString>& accountID) const
{
    // Compares the optionals directly: an absent live account never equals a present accountID, so
    // a record is returned only when the live keys belong to exactly this account.
    if (!accountID || m_store.liveNamesAccountID() != accountID)
        return std::nullopt;
    const auto it = m_store.liveKeys().find(keyID);
    if (it == m_store.liveKeys().end())
        return std::nullopt;
    return it->second;
}

std::optional<QString> KeySwitcherModel::accountName(const std::optional<QString>& accountID) const
{
    if (!accountID)
        return std::nullopt;
    // Linear search; the first group with a matching ID wins, and an ID found in no group gives
    // nothing.
    for (const auto& account : m_accountGroups)
        if (account.accountID == *accountID)
            return account.name;
    return std::nullopt;
}

std::optional<QString> KeySwitcherModel::bucketName(const QString& bucketID) const
{
    // Each bucket's ID is converted before comparison; the first match wins, and an unknown ID
    // gives nothing.
    for (const auto& bucket : m_buckets)
        if (q(bucket.bucketID) == bucketID)
            return q(bucket.bucketName);
    return std::nullopt;
}

// Checks four storage capabilities in a fixed order, so the sentence lists browse, download,
// upload and hide, delete in that order. With none allowed, the list part reads "nothing".
QString KeySwitcherModel::capabilitySentence(const B2Session& session)
{
    const auto& storage = session.authorization().storage;
    QStringList words;
    if (storage.allows(nuvelo::B2Capability::listFiles))
        words << QStringLiteral("browse");
    if (storage.allows(nuvelo::B2Capability::readFiles))
        words << QStringLiteral("download");
    if (storage.allows(nuvelo::B2Capability::writeFiles))
        words << QStringLiteral("upload and hide");
    if (storage.allows(nuvelo::B2Capability::deleteFiles))
        words << QStringLiteral("delete");
    const QString list = words.isEmpty() ? QStringLiteral("nothing") : conjunction(words);
    return QStringLiteral("This key can ") + list + QStringLiteral(". Actions it cannot perform are disabled.");
}

std::optional<KeyFacts> KeySwitcherModel::facts(const StoredKey& key, const QDateTime& now) const
{
    // An empty lookup, which is the constructor's default, yields no facts, and callers then leave
    // every fact-derived field empty.
    if (!m_facts)
        return std::nullopt;
    return m_facts(key, now);
}

KeySwitcherHeaderContent KeySwitcherModel::headerContent(const std::optional<StoredKey>& key) const
{
    KeySwitcherHeaderContent content;
    // Set before the early return, so even the no-key header carries the connecting state.
    content.isConnecting = m_store.isConnecting();
    if (!key) {
        content.account = QStringLiteral("Not connected");
        content.keyLabel = QStringLiteral("Choose a key");
        return content;
    }
    // Facts are taken at the current UTC time here, while card and row accept a caller-given
    // `now`.
    const auto f = facts(*key, QDateTime::currentDateTimeUtc());
    const std::optional<QString> region = f ? f->region : std::nullopt;
    content.account = accountName(key->accountID);
    // The tag is skipped when the account name already contains the region text, e.g. account
    // "Acme us-west" with region "us-west". With no account name, the tag appears whenever a
    // region is known.
    if (region && !(content.account && content.account->contains(*region)))
        content.regionTag = regionTag(*region);
    content.keyLabel = keyTitle(*key);
    const auto& session = m_store.session();
    // Flagged only when there is no session and a failure is recorded, so a key still connecting
    // without a failure is not flagged.
    content.notConnected = !session && m_store.connectionFailure().has_value();
    if (session) {
        const auto& storage = session->authorization().storage;
        // Writing is checked before deleting. A key that can neither write nor delete reads
        // "Read-only", one that writes but cannot delete reads "No delete", and a full key gets no
        // badge and no help text.
        if (!storage.allows(nuvelo::B2Capability::writeFiles))
            content.badge = QStringLiteral("Read-only");
        else if (!storage.allows(nuvelo::B2Capability::deleteFiles))
            content.badge = QStringLiteral("No delete");
        if (content.badge)
            content.badgeHelp = capabilitySentence(*session);
    }
    return content;
}

KeySwitcherCard KeySwitcherModel::card(const StoredKey& key, const QDateTime& now) const
{
    KeySwitcherCard card;
    card.key = key;
    card.title = keyTitle(key);
    card.isMaster = isMaster(key);
    card.account = accountName(key.accountID);
    if (const auto f = facts(key, now)) {
        // Only the region is turned into a display name; the other facts are copied as given.
        // expiresSoon is true whenever the lookup produced an expiry flag.
        card.region = f->region ? std::optional<QString>(regionDisplayName(*f->region)) : std::nullopt;
        card.permits = f->permits;
        card.reaches = f->reaches;
        card.expires = f->expiryText;
        card.expiresSoon = f->expiryFlag.has_value();
    }
    // True only when a shared key ID was given and it equals this key's ID.
    card.isShared = m_sharedKeyID && *m_sharedKeyID == key.keyID;
    // A live session allows Key Info; otherwise the recorded failure picks the warning. Retry is
    // offered only for unreachable and other failures, and not while an attempt is running. With
    // neither a session nor a failure, the card has no warning.
    if (m_store.session()) {
        card.canShowInfo = true;
    } else if (const auto& failure = m_store.connectionFailure()) {
        using Kind = ConnectionFailure::Kind;
        switch (failure->kind) {
        case Kind::unreachable:
            card.notConnected = QStringLiteral("Cannot Reach Backblaze");
            card.canRetry = !m_store.isConnecting();
            break;
        case Kind::keyRejected:
            card.notConnected = QStringLiteral("This Key No Longer Works");
            break;
        case Kind::keyMissing:
            card.notConnected = QStringLiteral("This Key Is Not Stored");
            break;
        case Kind::other:
            card.notConnected = QStringLiteral("Could Not Connect");
            card.canRetry = !m_store.isConnecting();
            break;
        }
    }
    return card;
}

KeySwitcherRow KeySwitcherModel::row(const StoredKey& key, const QDateTime& now) const
{
    KeySwitcherRow row;
    row.key = key;
    // A key Backblaze no longer lists gets no facts, so its subtitle falls back to the short key
    // ID and it carries no expiry flag.
    row.isMissing = backblazeName(key).kind == BackblazeName::Kind::notListed;
    const std::optional<KeyFacts> f = row.isMissing ? std::nullopt : facts(key, now);
    row.title = keyTitle(key);
    // Needs both a reach and a preset label, joined by a middle dot, e.g. "All buckets · Read and
    // write"; lacking either, the shortened key ID is used.
    if (f && f->reachShort && f->presetLabel)
        row.subtitle = *f->reachShort + QStringLiteral(" \u00B7 ") + *f->presetLabel;
    else
        row.subtitle = shortKeyID(key.keyID);
    row.expiryFlag = f ? f->expiryFlag : std::nullopt;
    row.isMaster = isMaster(key);
    // Key Info depends only on the key being in the live list for its account, not on whether
    // facts exist.
    row.canShowInfo = listedKey(key.keyID, key.accountID).has_value();
    return row;
}

QList<KeySwitcherGroup> KeySwitcherModel::groups(const std::optional<StoredKey>& shown) const
{
    QList<KeySwitcherGroup> out;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Groups keep the order of m_accountGroups, and the key shown on the card is left out of the
    // rows. An account whose only key is the shown one yields no group.
    for (const auto& account : m_accountGroups) {
        QList<KeySwitcherRow> rows;
        for (const auto& key : account.keys)
            if (!shown || key.keyID != shown->keyID)
                rows << row(key, now);
        if (rows.isEmpty())
            continue;
        std::optional<QString> region;
        // The group's region comes from the first of the account's keys with a known region; the
        // scan includes the shown key.
        for (const auto& key : account.keys) {
            if (const auto f = facts(key, now); f && f->region) {
                region = f->region;
                break;
            }
        }
        const QString title = accountTitle(account.name, region);
        out << KeySwitcherGroup{account.accountID, title, rows};
    }
    QList<KeySwitcherRow> unknown;
    // Keys with no known account come last, in a group with the fixed ID "unknown", again without
    // the shown key.
    for (const auto& key : m_store.unassignedKeys())
        if (!shown || key.keyID != shown->keyID)
            unknown << row(key, now);
    if (!unknown.isEmpty())
        out << KeySwitcherGroup{QStringLiteral("unknown"), QStringLiteral("Account not yet known"), unknown};
    return out;
}

// Applies backblazeName's not-listed test: non-master keys of the account whose live names are
// loaded and that are absent from those names. Keys of other accounts are never counted.
QList<StoredKey> KeySwitcherModel::revokedKeys() const
{
    QList<StoredKey> out;
    const auto& liveAccount = m_store.liveNamesAccountID();
    for (const auto& key : m_store.keys()) {
        if (!key.accountID || isMaster(key))
            continue;
        if (!liveAccount || *liveAccount != *key.accountID)
            continue;
        if (!m_store.liveKeyNames().contains(key.keyID))
            out << key;
    }
    return out;
}

QList<AppContext::KeyMenuEntry> KeySwitcherModel::keyMenu() const
{
    QList<AppContext::KeyMenuEntry> entries;
    // Builds one entry per key; the menu title comes from keyMenuTitle, so master and unlisted
    // keys carry their suffix.
    auto add = [&](const StoredKey& key, const QString& account, const QString& accountID, bool disabled) {
        AppContext::KeyMenuEntry entry;
        entry.id = key.keyID;
        entry.title = keyMenuTitle(key);
        entry.account = account;
        entry.isDisabled = disabled;
        entry.accountID = accountID;
        entries << entry;
    };
    // Account-group keys come first in group order, disabled when Backblaze no longer lists them.
    // Unassigned keys follow with an empty account ID and are never disabled. Unlike groups(), no
    // key is left out.
    for (const auto& account : m_accountGroups)
        for (const auto& key : account.keys)
            add(key, account.name, account.accountID, backblazeName(key).kind == BackblazeName::Kind::notListed);
    for (const auto& key : m_store.unassignedKeys())
        add(key, QStringLiteral("Account not yet known"), QString(), false);
    return entries;
}
