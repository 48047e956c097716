#pragma once

#include "Ferrowind/AppContext.h"
#include "Ferrowind/B2Session.h"
#include "Ferrowind/KeyStore.h"

#include "Nuvelo/account/B2ApplicationKey.h"
#include "Nuvelo/account/B2Bucket.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

// What the key switcher's header shows.
struct KeySwitcherHeaderContent {
    std::optional<QString> account;
    std::optional<QString> regionTag;
    QString keyLabel;
    std::optional<QString> badge;
    std::optional<QString> badgeHelp;
    bool notConnected = false;
    bool isConnecting = false;
    friend bool operator==(const KeySwitcherHeaderContent&, const KeySwitcherHeaderContent&) = default;
};

// The key in use, as the popover's card shows it.
struct KeySwitcherCard {
    StoredKey key;
    QString title;
    bool isMaster = false;
    std::optional<QString> account;
    std::optional<QString> region;
    std::optional<QString> permits;
    std::optional<QString> reaches;
    std::optional<QString> expires;
    bool expiresSoon = false;
    bool isShared = false;
    std::optional<QString> notConnected;
    bool canRetry = false;
    bool canShowInfo = false;
};

struct KeySwitcherRow {
    StoredKey key;
    QString title;
    std::optional<QString> subtitle;
    std::optional<QString> expiryFlag;
    bool isMaster = false;
    bool isMissing = false;
    bool canShowInfo = false;
};

struct KeySwitcherGroup {
    QString id;
    QString title;
    QList<KeySwitcherRow> rows;
};

struct KeySwitcherActions {
    std::function<void(const StoredKey&)> switchTo;
    std::function<void(const StoredKey&)> info;
    std::function<void(const StoredKey&)> rename;
    std::function<void(const StoredKey&)> remove;
    std::function<void()> removeRevoked;
    std::function<void()> addKey;
    std::function<void()> retry;
};

// What Backblaze calls a stored key.
struct BackblazeName {
    enum class Kind { master, notListed, unknown, named };
    Kind kind = Kind::unknown;
    QString name; // for named
};

// The facts about one stored key the window summarises for the switcher and the menus.
struct KeyFacts {
    std::optional<QString> region;
    std::optional<QString> permits;      // the card's "Permits"
    std::optional<QString> reaches;      // the card's "Reaches"
    std::optional<QString> reachShort;   // a row's reach
    std::optional<QString> presetLabel;  // a row's permission label
    std::optional<QString> expiryText;
    std::optional<QString> expiryFlag;
};

// The main window's side of the key switcher: turns the key store's state, the window's account groups and
// bucket list and the cached key summaries into the values the header, the popover and the Account menu show.
class KeySwitcherModel {
public:
    // Facts of a key from its summary (live, else cached), at `now`; none without a summary.
    using FactsLookup = std::function<std::optional<KeyFacts>(const StoredKey& key, const QDateTime& now)>;

    KeySwitcherModel(const KeyStore& store, const QList<StoredAccount>& accountGroups,
                     const std::vector<nuvelo::B2Bucket>& buckets, std::optional<QString> sharedKeyID,
                     FactsLookup facts = {});

    static bool isMaster(const StoredKey& key);
    static QString shortKeyID(const QString& keyID);

    QString keyTitle(const StoredKey& key) const;
    QString keyMenuTitle(const StoredKey& key) const;
    BackblazeName backblazeName(const StoredKey& key) const;
    std::optional<nuvelo::B2ApplicationKey> listedKey(const QString& keyID, const std::optional<QString>& accountID) const;
    std::optional<QString> accountName(const std::optional<QString>& accountID) const;
    std::optional<QString> bucketName(const QString& bucketID) const;
    static QString capabilitySentence(const B2Session& session);

    KeySwitcherHeaderContent headerContent(const std::optional<StoredKey>& key) const;
    KeySwitcherCard card(const StoredKey& key, const QDateTime& now = QDateTime::currentDateTimeUtc()) const;
    QList<KeySwitcherGroup> groups(const std::optional<StoredKey>& shown) const;
    KeySwitcherRow row(const StoredKey& key, const QDateTime& now = QDateTime::currentDateTimeUtc()) const;

    QList<StoredKey> revokedKeys() const;
    QList<AppContext::KeyMenuEntry> keyMenu() const;

private:
    std::optional<KeyFacts> facts(const StoredKey& key, const QDateTime& now) const;

    const KeyStore& m_store;
    const QList<StoredAccount>& m_accountGroups;
    const std::vector<nuvelo::B2Bucket>& m_buckets;
    std::optional<QString> m_sharedKeyID;
    FactsLookup m_facts;
};
