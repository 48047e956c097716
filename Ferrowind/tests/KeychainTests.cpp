/*
 * Tests the Keychain layer and KeySyncSwitch against three stores: a live Secret Service reached
 * through KeysIsolatedSecretStore, InMemorySecretStore or FailingOnceStore, which throw
 * KeychainFailure at a chosen call, and a freshly started gnome-keyring. Each fixture builds
 * Settings in a temporary directory and a Keychain over a store and those settings. The sync
 * setting written through Settings decides, on each later call, whether Keychain sees
 * synchronizable items or only this computer's. Failure cases count store calls by operation name,
 * throw at the Nth, then check that items and settings are as before. OwnKeyring cases skip unless
 * inOwnKeyring() holds; a KeychainOwnKeyring test runs each one in a keyring of its own.
 */
#include "ActivityLog.h"
#include "AppContext.h"
#include "KeySyncSwitch.h"
#include "Keychain.h"
#include "Settings.h"

#include "support/InMemorySecretStore.h"
#include "support/QtPrinters.h"
#include "support/KeysIsolatedSecretStore.h"
#include "support/OwnKeyring.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <libsecret/secret.h>

// Readable failure output for the layer's value types.
inline void PrintTo(const Keychain::SharedKey& key, std::ostream* out)
{
    *out << key.id.toStdString() << "=" << key.name.value_or(QStringLiteral("<none>")).toStdString();
}
inline void PrintTo(const Keychain::KeyItem& item, std::ostream* out)
{
    *out << item.keyID.toStdString() << "=" << item.label.value_or(QStringLiteral("<none>")).toStdString() << "@"
         << item.accountID.value_or(QStringLiteral("<none>")).toStdString();
}

namespace {

using KeyItem = Keychain::KeyItem;
using SharedKey = Keychain::SharedKey;
using Sync = SecretStore::Sync;

// Gives std::nullopt the concrete type std::optional<QString>, so one call fits brace-initialised
// KeyItem and SharedKey lists, saveKey arguments and EXPECT_EQ against optional results alike.
std::optional<QString> none()
{
    return std::nullopt;
}

// The Keychain layer against the real Secret Service that the test command starts (an unlocked gnome-keyring
// in a private D-Bus session). Every item lives under services of the test's own.
class KeychainOnSecretService : public ::testing::Test {
protected:
    // Order matters: the log takes the settings, the Keychain takes the store, settings and log,
    // and storeAvailable is only meaningful once probeStoreOnce has run. A fatal ASSERT here stops
    // SetUp, so the test body never runs without a working service.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        settings = std::make_unique<Settings>(m_dir.filePath(QStringLiteral("settings.ini")));
        log = std::make_unique<ActivityLog>(*settings, QString());
        // Debug level is needed for ListingRecordsOneDebugLineWithoutSecrets, which expects the
        // debug entry that listing writes.
        log->setMinimumLevel(nuvelo::B2LogLevel::debug);
        // Keychain and rawItems both go through this wrapper, so tests inspect exactly the items
        // Keychain wrote.
        store = std::make_unique<KeysIsolatedSecretStore>(m_service);
        // The log is passed by pointer; other tests pass nullptr, so a Keychain without a log is
        // also expected to work.
        keychain = std::make_unique<Keychain>(*store, *settings, log.get());
        keychain->probeStoreOnce();
        ASSERT_TRUE(keychain->storeAvailable())
            << "No Secret Service answered. Run the tests through scripts/test.sh, or under dbus-run-session with "
               "an unlocked gnome-keyring-daemon --components=secrets.";
    }

    // Keychain is not rebuilt after this, so the value takes effect on its next call, as
    // KeySyncDecidesWhichItemsAreSeen shows when it flips the setting between saves.
    void setSync(bool on) { settings->setValue(Keychain::syncKeysSetting, on); }

    // Queries with Sync::any, so synchronizable and local items both come back whatever the sync
    // setting is. Tests use it to count the raw copies that Keychain itself merges or hides.
    std::vector<SecretStore::Item> rawItems(const QString& service, std::optional<QString> account = std::nullopt)
    {
        return store->find(SecretStore::Query{service, std::move(account), Sync::any});
    }

    // Members are built in declaration order and destroyed in reverse: the keychain goes before
    // the store, log and settings it refers to, the store wraps m_service declared above it, and
    // m_dir holding settings.ini outlives the settings.
    QTemporaryDir m_dir;
    LibsecretStore m_service;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<ActivityLog> log;
    std::unique_ptr<KeysIsolatedSecretStore> store;
    std::unique_ptr<Keychain> keychain;
};

// The keys are saved in the order b, a, c but the expected list reads 0042a, 0042b, 0042c, and a
// key saved with no label or no account lists with nullopt in that field.
TEST_F(KeychainOnSecretService, SavesListsReadsAndDeletesKeys)
{
    // Argument order is key ID, secret, label, account ID, as the keyLabel and keyAccountID reads
    // below confirm for 0042c.
    keychain->saveKey(QStringLiteral("0042b"), QStringLiteral("K0042bSecret"), QStringLiteral("Backups"), none());
    keychain->saveKey(QStringLiteral("0042a"), QStringLiteral("K0042aSecret"), none(), QStringLiteral("acc1"));
    keychain->saveKey(QStringLiteral("0042c"), QStringLiteral("K0042cSecret"), QStringLiteral("Photos"),
                      QStringLiteral("acc1"));

    const std::vector<KeyItem> expected{
        {QStringLiteral("0042a"), none(), QStringLiteral("acc1")},
        {QStringLiteral("0042b"), QStringLiteral("Backups"), none()},
        {QStringLiteral("0042c"), QStringLiteral("Photos"), QStringLiteral("acc1")},
    };
    EXPECT_EQ(keychain->listKeyItems(), expected);
    EXPECT_EQ(keychain->secret(QStringLiteral("0042b")), QStringLiteral("K0042bSecret"));
    EXPECT_EQ(keychain->keyLabel(QStringLiteral("0042c")), QStringLiteral("Photos"));
    EXPECT_EQ(keychain->keyAccountID(QStringLiteral("0042c")), QStringLiteral("acc1"));

    // Removing one key leaves the other two, and both its secret and its label read back as
    // nothing.
    keychain->remove(QStringLiteral("0042b"));
    EXPECT_EQ(keychain->listKeyItems().size(), 2u);
    EXPECT_EQ(keychain->secret(QStringLiteral("0042b")), none());
    EXPECT_EQ(keychain->keyLabel(QStringLiteral("0042b")), none());
}

// A missing ID must neither throw nor create anything: the listing stays empty after rename,
// setAccountID and remove have all been tried on it.
TEST_F(KeychainOnSecretService, AMissingKeyReadsAsNothingAndItsChangesSucceedWithoutEffect)
{
    EXPECT_EQ(keychain->secret(QStringLiteral("nope")), none());
    EXPECT_NO_THROW(keychain->rename(QStringLiteral("nope"), QStringLiteral("Name")));
    // setAccountID takes the account ID first and the key ID second, the reverse of saveKey.
    EXPECT_NO_THROW(keychain->setAccountID(QStringLiteral("acc"), QStringLiteral("nope")));
    EXPECT_NO_THROW(keychain->remove(QStringLiteral("nope")));
    EXPECT_TRUE(keychain->listKeyItems().empty());
}

// A save with nullopt label and account keeps the stored ones (Work, acc1) instead of clearing
// them, and only the secret changes.
TEST_F(KeychainOnSecretService, SavingAgainReplacesTheSecretInPlaceAndKeepsNameAndAccount)
{
    keychain->saveKey(QStringLiteral("k1"), QStringLiteral("first"), QStringLiteral("Work"), QStringLiteral("acc1"));
    keychain->saveKey(QStringLiteral("k1"), QStringLiteral("second"), none(), none());

    EXPECT_EQ(keychain->secret(QStringLiteral("k1")), QStringLiteral("second"));
    EXPECT_EQ(keychain->keyLabel(QStringLiteral("k1")), QStringLiteral("Work"));
    EXPECT_EQ(keychain->keyAccountID(QStringLiteral("k1")), QStringLiteral("acc1"));
    EXPECT_EQ(rawItems(Keychain::keyService, QStringLiteral("k1")).size(), 1u);

    // A new account ID changes an attribute the store matches on: still one item, with the newest secret.
    keychain->saveKey(QStringLiteral("k1"), QStringLiteral("third"), none(), QStringLiteral("acc2"));
    // The item's generic attribute carries the account ID, so after the third save it reads acc2
    // on the single remaining item.
    const auto items = rawItems(Keychain::keyService, QStringLiteral("k1"));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items.front().generic, QStringLiteral("acc2"));
    EXPECT_EQ(keychain->secret(QStringLiteral("k1")), QStringLiteral("third"));
}

// Two items for one key ID, one synchronizable and one local; rename and setAccountID are expected
// to change the label and account on both.
TEST_F(KeychainOnSecretService, RenameAndAccountIDReachBothCopiesOfAKey)
{
    setSync(true);
    keychain->saveKey(QStringLiteral("k1"), QStringLiteral("s"), none(), none()); // synced copy
    // Item fields in order: service, key ID (the account the store matches on), label, account ID
    // (stored as generic), synchronizable.
    store->store(SecretStore::Item{Keychain::keyService, QStringLiteral("k1"), std::nullopt, std::nullopt, false},
                 "s"); // and one on this computer only

    keychain->rename(QStringLiteral("k1"), QStringLiteral("Renamed"));
    keychain->setAccountID(QStringLiteral("acc9"), QStringLiteral("k1"));

    const auto items = rawItems(Keychain::keyService, QStringLiteral("k1"));
    ASSERT_EQ(items.size(), 2u);
    for (const auto& item : items) {
        EXPECT_EQ(item.label, QStringLiteral("Renamed"));
        EXPECT_EQ(item.generic, QStringLiteral("acc9"));
    }
}

// With sync on, saveKey writes a synchronizable item; with it off, a local one. With sync off the
// shared item stays in the store but Keychain neither lists, reads, reports as shared nor deletes
// it; turning sync back on shows both keys again.
TEST_F(KeychainOnSecretService, KeySyncDecidesWhichItemsAreSeen)
{
    setSync(true);
    keychain->saveKey(QStringLiteral("shared"), QStringLiteral("s1"), QStringLiteral("Shared"), none());
    EXPECT_TRUE(rawItems(Keychain::keyService, QStringLiteral("shared")).front().synchronizable);
    EXPECT_TRUE(keychain->isShared(QStringLiteral("shared")));

    setSync(false);
    keychain->saveKey(QStringLiteral("local"), QStringLiteral("s2"), QStringLiteral("Local"), none());
    EXPECT_FALSE(rawItems(Keychain::keyService, QStringLiteral("local")).front().synchronizable);
    EXPECT_FALSE(keychain->isShared(QStringLiteral("shared")));

    // Off: only this computer's items count, and deleting leaves the shared copy alone.
    const std::vector<KeyItem> localOnly{{QStringLiteral("local"), QStringLiteral("Local"), none()}};
    EXPECT_EQ(keychain->listKeyItems(), localOnly);
    EXPECT_EQ(keychain->secret(QStringLiteral("shared")), none());
    keychain->remove(QStringLiteral("shared"));
    EXPECT_EQ(rawItems(Keychain::keyService, QStringLiteral("shared")).size(), 1u);

    setSync(true);
    EXPECT_EQ(keychain->listKeyItems().size(), 2u);
    EXPECT_EQ(keychain->secret(QStringLiteral("shared")), QStringLiteral("s1"));
}

// The local item brings the account ID and the synchronizable one the label; the listing merges
// them into one entry carrying Named and acc1.
TEST_F(KeychainOnSecretService, AKeyWithTwoItemsIsListedOnceWithTheNamedItemsLabel)
{
    setSync(true);
    store->store(SecretStore::Item{Keychain::keyService, QStringLiteral("k1"), std::nullopt, QStringLiteral("acc1"), false},
                 "s");
    store->store(SecretStore::Item{Keychain::keyService, QStringLiteral("k1"), QStringLiteral("Named"), std::nullopt, true},
                 "s");

    const auto items = keychain->listKeyItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items.front().label, QStringLiteral("Named"));
    EXPECT_EQ(items.front().accountID, QStringLiteral("acc1"));
}

// A stored secret whose bytes are not valid UTF-8 reads as nullopt instead of as garbled text.
TEST_F(KeychainOnSecretService, SecretThatIsNotUTF8ReadsAsNothing)
{
    store->store(SecretStore::Item{Keychain::keyService, QStringLiteral("bin"), std::nullopt, std::nullopt, false},
                 QByteArray("\xff\xfe\x80", 3));
    EXPECT_EQ(keychain->secret(QStringLiteral("bin")), none());
}

// A whitespace-only name writes no item at all. "  Studio \n" is stored as Studio. Renaming later
// with sync on keeps the item local, since it was made with sync off.
TEST_F(KeychainOnSecretService, AccountNamesAreTrimmedAndBlankNamesWriteNothing)
{
    keychain->saveAccountName(QStringLiteral("   "), QStringLiteral("acc1"));
    EXPECT_TRUE(rawItems(Keychain::accountService).empty());

    keychain->saveAccountName(QStringLiteral("  Studio \n"), QStringLiteral("acc1"));
    EXPECT_EQ(keychain->accountName(QStringLiteral("acc1")), QStringLiteral("Studio"));

    setSync(true);
    keychain->saveAccountName(QStringLiteral("Studio B"), QStringLiteral("acc1"));
    const auto items = rawItems(Keychain::accountService, QStringLiteral("acc1"));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items.front().label, QStringLiteral("Studio B"));
    EXPECT_FALSE(items.front().synchronizable) << "an account item keeps the sharing it was made with";
}

// Starts with a local "a", and "b" as both a local and a shared copy. shareLocalKeys(false)
// returns 0 and leaves "a" local, since the next call with true still moves it and counts 1. "b"'s
// local copy is deleted uncounted. copySharedKeysToThisMac(true) then makes local copies of both.
TEST_F(KeychainOnSecretService, SharingLocalKeysAndCopyingSharedOnesBack)
{
    store->store(SecretStore::Item{Keychain::keyService, QStringLiteral("a"), QStringLiteral("A"), QStringLiteral("acc"), false},
                 "sa");
    store->store(SecretStore::Item{Keychain::keyService, QStringLiteral("b"), QStringLiteral("B"), std::nullopt, false},
                 "sb");
    store->store(SecretStore::Item{Keychain::keyService, QStringLiteral("b"), QStringLiteral("B"), std::nullopt, true},
                 "sb");

    EXPECT_EQ(keychain->shareLocalKeys(false), 0);
    EXPECT_EQ(keychain->shareLocalKeys(true), 1) << "b was shared already: its local copy goes, uncounted";
    EXPECT_TRUE(keychain->keyIDs(Keychain::Scope::local).isEmpty());
    QStringList synced = keychain->keyIDs(Keychain::Scope::synced);
    synced.sort();
    EXPECT_EQ(synced, (QStringList{QStringLiteral("a"), QStringLiteral("b")}));

    EXPECT_EQ(keychain->copySharedKeysToThisMac(false), 0);
    EXPECT_EQ(keychain->copySharedKeysToThisMac(true), 2);
    // The local copy keeps the label A but drops the account ID acc, while both shared items
    // remain.
    const auto localA = store->find(SecretStore::Query{Keychain::keyService, QStringLiteral("a"), Sync::local});
    ASSERT_EQ(localA.size(), 1u);
    EXPECT_EQ(localA.front().label, QStringLiteral("A"));
    EXPECT_EQ(localA.front().generic, none()) << "a local copy carries no account ID";
    EXPECT_EQ(keychain->readSecret(QStringLiteral("a"), Keychain::Scope::local), QStringLiteral("sa"));
    EXPECT_EQ(keychain->keyIDs(Keychain::Scope::synced).size(), 2) << "the shared items stay";
}

// Passes every call to the real store, and fails the chosen call of one kind (counting from 1) as the store
// would: the item stays as it was and the caller gets the store's status.
class FailingOnceStore final : public SecretStore {
public:
    // Holds a reference only, so the inner store must outlive this wrapper.
    explicit FailingOnceStore(SecretStore& inner) : m_inner(inner) {}

    // Compared with the operation name in failIfDue; any value other than "update" or "store"
    // never fails.
    std::string failing; // "update" or "store"
    // One-based index of the call to fail. Zero never matches, since the first counted call
    // already makes the count 1.
    int failAt = 0;

    // find, readSecret and remove pass straight through and are never counted or failed.
    std::vector<Item> find(const Query& query) override { return m_inner.find(query); }
    std::optional<QByteArray> readSecret(const Query& query) override { return m_inner.readSecret(query); }
    void store(const Item& item, const QByteArray& secret) override
    {
        failIfDue("store");
        m_inner.store(item, secret);
    }
    int update(const Query& query, const Changes& changes) override
    {
        failIfDue("update");
        return m_inner.update(query, changes);
    }
    int remove(const Query& query) override { return m_inner.remove(query); }

private:
    // The && short-circuits, so only calls of the chosen kind are counted. With failing "update"
    // and failAt 2, the first update counts 1 and passes, the second counts 2 and throws before
    // the inner store is called. Later ones count 3, 4 and pass, so an instance fails at most
    // once.
    void failIfDue(const std::string& operation)
    {
        if (operation == failing && ++m_count == failAt)
            throw KeychainFailure(-25293, QStringLiteral("Keyring refused the change"));
    }

    SecretStore& m_inner;
    // Never reset, so each case of a test needs a fresh FailingOnceStore.
    int m_count = 0;
};

// Each case fails the second call of the kind its direction makes: update when sharing local keys,
// store when copying shared keys back. The first key has then already moved and the switch must
// undo it.
TEST_F(KeychainOnSecretService, ASyncSwitchThatFailsHalfWayPutsEveryKeyBackWhereItWas)
{
    struct Case {
        const char* what;
        bool on;
        const char* failing;
    };
    const Case cases[] = {
        {"sharing the second local key fails", true, "update"},
        {"copying the second shared key fails", false, "store"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh isolated store per case; plain reads it directly without the failure wrapper, to
        // inspect what the switch left.
        KeysIsolatedSecretStore isolated(m_service);
        Keychain plain(isolated, *settings, nullptr);
        // Turning sync on starts from local keys and turning it off starts from shared ones, so
        // the starting sharing is the opposite of the target.
        const bool sharedBefore = !c.on;
        for (const char* id : {"k1", "k2"})
            isolated.store(SecretStore::Item{Keychain::keyService, QString::fromLatin1(id),
                                             QStringLiteral("Key ") + QString::fromLatin1(id), QStringLiteral("acc"),
                                             sharedBefore},
                           QByteArray("secret-") + id);
        // Puts the setting at the starting state, so the switch has a real change to make.
        setSync(!c.on);

        FailingOnceStore failing(isolated);
        failing.failing = c.failing;
        // 2 lets the first key move before the failure, so the rollback has something to put back.
        failing.failAt = 2;
        Keychain switching(failing, *settings, nullptr);
        AppContext context(*settings);
        KeySyncSwitch keySync(KeySyncSwitch::Services{switching, *settings, context, *log, nullptr});
        // setKeySync finishes later, so the spy records the switched signal and wait() below runs
        // the event loop for up to ten seconds until it arrives.
        QSignalSpy switched(&keySync, &KeySyncSwitch::switched);
        keySync.setKeySync(c.on, /*keepCopy=*/true, /*addLocal=*/true);
        ASSERT_TRUE(switched.wait(10000));
        // The first argument of the first emission is the success flag, false here.
        EXPECT_FALSE(switched.front().front().toBool());
        ASSERT_TRUE(keySync.syncError().has_value());
        // The store's error text must reach syncError, here the message FailingOnceStore throws.
        EXPECT_TRUE(keySync.syncError()->contains(QStringLiteral("Keyring refused the change")));
        EXPECT_EQ(settings->value(Keychain::syncKeysSetting).toBool(), !c.on) << "the setting keeps its value";

        // Every key is where it was, with its secret: nothing vanished from the list and nothing is offered for
        // removal that is not also stored here.
        QStringList local = plain.keyIDs(Keychain::Scope::local);
        // Every key must be in exactly one scope, the one it started in; one copy left in each
        // would show up below.
        QStringList shared = plain.keyIDs(Keychain::Scope::synced);
        local.sort();
        shared.sort();
        const QStringList both{QStringLiteral("k1"), QStringLiteral("k2")};
        EXPECT_EQ(local, sharedBefore ? QStringList() : both);
        EXPECT_EQ(shared, sharedBefore ? both : QStringList());
        EXPECT_EQ(plain.listKeyItems().size(), 2u);
        // When the keys started local, no shared copy may be left over for sharedKeys to offer for
        // removal.
        if (!sharedBefore) {
            EXPECT_TRUE(plain.sharedKeys(Keychain::keyService).empty());
        }
        // Scope::any finds each key wherever it ended up, and its secret must be intact.
        for (const char* id : {"k1", "k2"})
            EXPECT_EQ(plain.readSecret(QString::fromLatin1(id), Keychain::Scope::any),
                      QStringLiteral("secret-") + QString::fromLatin1(id));
    }
}

// Shared keys k3, k1, k2 plus one local item. The expected order k2, Key 9, key 10 differs from
// the save order, and removeSharedKeys returns the same list it deleted, leaving only the local
// item.
TEST_F(KeychainOnSecretService, SharedKeysAreListedInFileBrowserOrderAndRemoved)
{
    // Stores a synchronizable item with the given name, no account ID and secret "s".
    const auto shared = [&](const char* id, std::optional<QString> name) {
        store->store(SecretStore::Item{Keychain::keyService, QString::fromLatin1(id), name, std::nullopt, true}, "s");
    };
    shared("k3", QStringLiteral("key 10"));
    shared("k1", QStringLiteral("Key 9"));
    shared("k2", std::nullopt);
    store->store(SecretStore::Item{Keychain::keyService, QStringLiteral("local"), std::nullopt, std::nullopt, false}, "s");

    const std::vector<SharedKey> expected{
        {QStringLiteral("k2"), none()},
        {QStringLiteral("k1"), QStringLiteral("Key 9")},
        {QStringLiteral("k3"), QStringLiteral("key 10")},
    };
    EXPECT_EQ(keychain->sharedKeys(Keychain::keyService), expected);
    EXPECT_EQ(keychain->removeSharedKeys(Keychain::keyService), expected);
    EXPECT_TRUE(keychain->sharedKeys(Keychain::keyService).empty());
    EXPECT_EQ(keychain->keyIDs(Keychain::Scope::local), QStringList{QStringLiteral("local")});
}

// Listing three keys must add exactly one debug entry in the keys category. Its detail gives
// counts, the first eight characters of each ID (000aaaaaaaaa1 shows as 000aaaaa), name@account
// with <no name>/<no account> placeholders, and never a secret.
TEST_F(KeychainOnSecretService, ListingRecordsOneDebugLineWithoutSecrets)
{
    setSync(true);
    keychain->saveKey(QStringLiteral("000aaaaaaaaa1"), QStringLiteral("TopSecret1"), QStringLiteral("One"),
                      QStringLiteral("acc1"));
    keychain->saveKey(QStringLiteral("000bbbbbbbbb2"), QStringLiteral("TopSecret2"), QStringLiteral("Two"), none());
    keychain->saveKey(QStringLiteral("000ccccccccc3"), QStringLiteral("TopSecret3"), none(), none());
    // Taken after the saves, so the count compares only what the listing itself adds.
    const auto before = log->entries().size();

    keychain->listKeyItems();

    ASSERT_EQ(log->entries().size(), before + 1);
    const LogEntry& entry = log->entries().last();
    EXPECT_EQ(entry.level, nuvelo::B2LogLevel::debug);
    EXPECT_EQ(entry.category, QStringLiteral("keys"));
    EXPECT_EQ(entry.message, QStringLiteral("Read 3 keys from the secret store"));
    EXPECT_EQ(entry.detail, QStringLiteral("store: secret service, scope: any, 2 named, raw items: 3. "
                                           "000aaaaa=One@acc1, 000bbbbb=Two@<no account>, "
                                           "000ccccc=<no name>@<no account>"));
    EXPECT_FALSE(entry.detail->contains(QStringLiteral("TopSecret")));
}

// SetUp already probed: the probe is recorded as done and no item remains under probeAccount. A
// probe item stored by hand then survives a second probeStoreOnce, so that call does nothing.
TEST_F(KeychainOnSecretService, TheProbeLeavesNothingBehindAndRunsOnce)
{
    EXPECT_TRUE(keychain->storeProbed());
    EXPECT_TRUE(rawItems(Keychain::keyService, Keychain::probeAccount).empty());
    store->store(SecretStore::Item{Keychain::keyService, Keychain::probeAccount, std::nullopt, std::nullopt, false},
                 "left");
    keychain->probeStoreOnce();
    EXPECT_EQ(rawItems(Keychain::keyService, Keychain::probeAccount).size(), 1u) << "a second probe does nothing";
}

// ---- Failures, with a store that can be made to fail ----

// The process ends while a switch to shared keys is moving them: one key is already shared, the next not yet.
// What the secret store and the settings file hold at that moment is what the next start finds, with sync still
// off: every key of this computer is listed, and none is offered for removal as a mere shared copy.
TEST(KeySyncCut, ASwitchCutHalfWayLeavesItsKeysListedAndNotOfferedForRemoval)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString settingsPath = dir.filePath(QStringLiteral("settings.ini"));
    Settings settings(settingsPath);
    ActivityLog log(settings, QString());
    InMemorySecretStore secrets;
    // Each entry has account ID acc and secret "secret-" plus its ID, so a read can be matched to
    // its key.
    const auto item = [](const char* id, const char* name, bool shared) {
        return InMemorySecretStore::Entry{SecretStore::Item{Keychain::keyService, QString::fromLatin1(id),
                                                            QString::fromLatin1(name), QStringLiteral("acc"), shared},
                                          QByteArray("secret-") + id};
    };
    // Two keys of this computer (l1, l2) and s3, which arrives already shared from elsewhere.
    secrets.entries = {item("l1", "Laptop", false), item("l2", "Desktop", false), item("s3", "Elsewhere", true)};
    Keychain keychain(secrets, settings, &log);

    // The worker is held at the second key's move; what it left so far is taken as the process ends there.
    std::vector<InMemorySecretStore::Entry> storeAtCut;
    QByteArray settingsAtCut;
    int updates = 0;
    // Runs on each store call. On the second update it snapshots the entries and the raw settings
    // file, then returns so the switch carries on. The later expectations (l1 shared, l2 still
    // local) show the hook runs before that update takes effect.
    secrets.onCall = [&](const char* operation, const SecretStore::Query&) {
        if (std::string_view(operation) != "update" || ++updates != 2)
            return;
        storeAtCut = secrets.entries;
        // Read from disk rather than through Settings, because the next start sees only what the
        // file held.
        QFile file(settingsPath);
        if (file.open(QIODevice::ReadOnly))
            settingsAtCut = file.readAll();
    };
    AppContext context(settings);
    KeySyncSwitch keySync(KeySyncSwitch::Services{keychain, settings, context, log, nullptr});
    QSignalSpy switched(&keySync, &KeySyncSwitch::switched);
    keySync.setKeySync(true, /*keepCopy=*/false, /*addLocal=*/true);
    ASSERT_TRUE(switched.wait(10000));
    // Later store calls in this test are not recorded.
    secrets.onCall = nullptr;

    // The switch went through: sync on, the note gone, every key shared.
    EXPECT_TRUE(switched.front().front().toBool());
    EXPECT_TRUE(settings.value(Keychain::syncKeysSetting).toBool());
    // The note (keysLeftSharedSetting) is gone once the switch completes.
    EXPECT_FALSE(settings.contains(Keychain::keysLeftSharedSetting));
    EXPECT_TRUE(keychain.keyIDs(Keychain::Scope::local).isEmpty());

    // The next start from the moment of the cut: l1 held only by its shared item, l2 still local, sync off.
    ASSERT_EQ(storeAtCut.size(), 3u);
    // A second Keychain over the snapshot store and a copy of the settings file at the cut,
    // standing in for the next start.
    InMemorySecretStore nextStore;
    nextStore.entries = storeAtCut;
    const QString nextPath = dir.filePath(QStringLiteral("at-cut.ini"));
    {
        QFile file(nextPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(settingsAtCut);
    }
    Settings nextSettings(nextPath);
    Keychain next(nextStore, nextSettings, nullptr);
    EXPECT_FALSE(nextSettings.value(Keychain::syncKeysSetting).toBool());
    EXPECT_EQ(next.keyIDs(Keychain::Scope::synced), (QStringList{"l1", "s3"}));
    EXPECT_EQ(next.keyIDs(Keychain::Scope::local), QStringList{"l2"});

    // With sync off, the listing still includes l1 although its only item is shared, and leaves
    // out s3. The same scope then reads l1's secret from that shared item.
    const Keychain::ListingScope scope = next.listingScope();
    QStringList listed;
    for (const KeyItem& key : next.readKeyItems(scope).items)
        listed << key.keyID;
    listed.sort();
    EXPECT_EQ(listed, (QStringList{"l1", "l2"}));
    EXPECT_EQ(next.readListedSecret(QStringLiteral("l1"), scope), QStringLiteral("secret-l1"));

    // Only the key shared from elsewhere is offered, and removing the shared keys leaves l1's only item.
    const std::vector<SharedKey> offered{{QStringLiteral("s3"), QStringLiteral("Elsewhere")}};
    // Only s3 is offered and removed; l1's single shared item survives the removal.
    EXPECT_EQ(next.sharedKeys(Keychain::keyService), offered);
    EXPECT_EQ(next.removeSharedKeys(Keychain::keyService), offered);
    EXPECT_EQ(nextStore.countOf(Keychain::keyService, QStringLiteral("l1")), 1);
    EXPECT_EQ(nextStore.countOf(Keychain::keyService, QStringLiteral("s3")), 0);
}

// A switch that fails and puts every key back leaves no note behind: the keys are this computer's again.
TEST(KeySyncCut, AFailedSwitchThatPutEveryKeyBackLeavesNoNote)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    Settings settings(dir.filePath(QStringLiteral("settings.ini")));
    InMemorySecretStore secrets;
    for (const char* id : {"l1", "l2"})
        secrets.entries.push_back({SecretStore::Item{Keychain::keyService, QString::fromLatin1(id), std::nullopt,
                                                     std::nullopt, false},
                                   QByteArray("s")});
    Keychain keychain(secrets, settings, nullptr);
    int updates = 0;
    // Throws on the second update, so l1 has moved when l2's move fails.
    secrets.onCall = [&](const char* operation, const SecretStore::Query&) {
        if (std::string_view(operation) == "update" && ++updates == 2)
            throw KeychainFailure(-25293, QStringLiteral("Keyring refused the change"));
    };
    QStringList leftShared;
    // shareLocalKeys rethrows the failure. Its QStringList out-parameter names keys left shared,
    // and it stays empty because l1 was put back.
    EXPECT_THROW(keychain.shareLocalKeys(true, &leftShared), KeychainFailure);
    secrets.onCall = nullptr;
    EXPECT_TRUE(leftShared.isEmpty());
    EXPECT_EQ(keychain.keyIDs(Keychain::Scope::local), (QStringList{"l1", "l2"}));
    EXPECT_FALSE(settings.contains(Keychain::keysLeftSharedSetting));
}

// Runs Keychain over InMemorySecretStore, whose fail fields make its calls throw KeychainFailure
// with a chosen status.
class KeychainFailures : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        settings = std::make_unique<Settings>(m_dir.filePath(QStringLiteral("settings.ini")));
        keychain = std::make_unique<Keychain>(store, *settings, nullptr);
    }

    QTemporaryDir m_dir;
    InMemorySecretStore store;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<Keychain> keychain;
};

TEST_F(KeychainFailures, AFailedSaveKeepsTheStoredSecret)
{
    keychain->saveKey(QStringLiteral("k1"), QStringLiteral("old"), QStringLiteral("Work"), QStringLiteral("acc"));
    // From here every store call throws, so the second save cannot write.
    store.failStore = -25293;

    // The failed save throws, and the old secret and label Work must both survive it.
    EXPECT_THROW(keychain->saveKey(QStringLiteral("k1"), QStringLiteral("new"), none(), none()), KeychainFailure);

    EXPECT_EQ(keychain->secret(QStringLiteral("k1")), QStringLiteral("old"));
    EXPECT_EQ(keychain->keyLabel(QStringLiteral("k1")), QStringLiteral("Work"));
}

// k1 is saved locally, then saved again with sync on. One item must remain: synchronizable, with
// the new secret and the old label Work. The local copy is removed only after the shared one
// exists, so a failure between the steps cannot lose the key.
TEST_F(KeychainFailures, SavingWithSyncOnReplacesTheLocalCopyOnlyAfterTheSharedOneIsWritten)
{
    keychain->saveKey(QStringLiteral("k1"), QStringLiteral("old"), QStringLiteral("Work"), none());
    settings->setValue(Keychain::syncKeysSetting, true);

    keychain->saveKey(QStringLiteral("k1"), QStringLiteral("new"), none(), none());

    ASSERT_EQ(store.countOf(Keychain::keyService, QStringLiteral("k1")), 1);
    EXPECT_TRUE(store.entries.front().item.synchronizable);
    EXPECT_EQ(store.entries.front().item.label, QStringLiteral("Work"));
    EXPECT_EQ(keychain->secret(QStringLiteral("k1")), QStringLiteral("new"));
}

// Failing finds and reads: listKeyItems and secret throw KeychainFailure carrying the status, and
// the description names it. keyLabel, accountName and isShared turn the failure into nullopt or
// false.
TEST_F(KeychainFailures, FailuresCarryTheirStatusAndQuietReadsTurnThemIntoNothing)
{
    keychain->saveKey(QStringLiteral("k1"), QStringLiteral("s"), QStringLiteral("Work"), none());
    store.failFind = -25308;
    store.failRead = -25308;

    try {
        keychain->listKeyItems();
        FAIL() << "listing should throw";
    } catch (const KeychainFailure& failure) {
        EXPECT_EQ(failure.status(), -25308);
        EXPECT_EQ(failure.description(), QStringLiteral("The secret store failed with status -25308"));
    }
    EXPECT_THROW(keychain->secret(QStringLiteral("k1")), KeychainFailure);
    EXPECT_EQ(keychain->keyLabel(QStringLiteral("k1")), none());
    EXPECT_EQ(keychain->accountName(QStringLiteral("acc")), none());
    EXPECT_FALSE(keychain->isShared(QStringLiteral("k1")));
}

// Find succeeding, or failing with storeLocked, still counts as an available store;
// storeUnavailable does not. Either way the probe issues a single find, and a second probe issues
// nothing.
TEST_F(KeychainFailures, TheProbeWritesNothingAndRemembersOnlyAMissingStore)
{
    struct Case {
        std::optional<int> failFind;
        bool available;
    };
    for (const Case& c : {Case{std::nullopt, true}, Case{KeychainFailure::storeLocked, true},
                          Case{KeychainFailure::storeUnavailable, false}}) {
        InMemorySecretStore secrets;
        secrets.failFind = c.failFind;
        std::vector<std::string> calls;
        secrets.onCall = [&](const char* operation, const SecretStore::Query&) { calls.emplace_back(operation); };
        // A fresh Keychain per case over that case's store, so each probe starts unprobed.
        Keychain probing(secrets, *settings, nullptr);
        probing.probeStoreOnce();
        EXPECT_TRUE(probing.storeProbed());
        EXPECT_EQ(probing.storeAvailable(), c.available);
        // Only a search: nothing that could ask to create or unlock a collection.
        EXPECT_EQ(calls, std::vector<std::string>{"find"});
        probing.probeStoreOnce();
        EXPECT_EQ(calls.size(), 1u) << "a second probe does nothing";
    }
}

// The keychain on the session's own Secret Service. Its cases run only inside a keyring of their own, which the
// KeychainOwnKeyring cases start for them.
class OwnKeyring : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The skip comes before the Settings and Keychain are built, so a normal run touches no
        // session keyring; the KeychainOwnKeyring tests run these cases in a keyring of their own.
        if (!inOwnKeyring())
            GTEST_SKIP() << "runs inside a keyring of its own";
        settings.emplace(dir.filePath(QStringLiteral("settings.ini")));
        keychain.emplace(service, *settings, nullptr);
    }

    QTemporaryDir dir;
    std::optional<Settings> settings;
    // Declared before keychain, which is built over it and destroyed first.
    LibsecretStore service;
    std::optional<Keychain> keychain;
};

} // namespace

// ---- A keyring of the test's own ----

// gnome-keyring as a new account has it: running, with no keyring made yet, so no default collection.
TEST_F(OwnKeyring, WithoutADefaultKeyringSavingSaysSoAndStoresNothing)
{
    // With no default keyring, the probe still reports the store available.
    keychain->probeStoreOnce();
    EXPECT_TRUE(keychain->storeAvailable()); // the store answers; only the keyring is missing

    // Nobody can answer the prompt that would create the keyring here, so it is dismissed.
    try {
        // The save must throw noDefaultKeyring with a message naming the missing keyring, not the
        // no-store one. Afterwards no key exists and K1 reads as nothing.
        keychain->saveKey(QStringLiteral("K1"), QStringLiteral("secret"), QStringLiteral("Main"), std::nullopt, false);
        ADD_FAILURE() << "saved without a keyring";
    } catch (const KeychainFailure& failure) {
        EXPECT_EQ(failure.status(), KeychainFailure::noDefaultKeyring);
        EXPECT_TRUE(failure.description().contains(QStringLiteral("no default keyring")))
            << failure.description().toStdString();
        EXPECT_FALSE(failure.description().contains(QStringLiteral("No secret store answered")));
    }
    EXPECT_TRUE(keychain->keyIDs(Keychain::Scope::any).isEmpty());
    EXPECT_FALSE(keychain->secret(QStringLiteral("K1")));
}

// Outside a keyring of its own, this runs the OwnKeyring case above with a daemon that is started
// but never given a keyring.
TEST(KeychainOwnKeyring, AMissingDefaultKeyringIsNamedAsSuch)
{
    if (inOwnKeyring())
        GTEST_SKIP();
    const OwnKeyringRun run = runInOwnKeyring(QStringLiteral("OwnKeyring.WithoutADefaultKeyringSavingSaysSoAndStoresNothing"),
                                              QStringLiteral("gnome-keyring-daemon --start --components=secrets"));
    EXPECT_OWN_KEYRING_PASSED(run);
}

namespace {

// The password the locked-keyring run feeds to gnome-keyring-daemon --unlock, sent again by
// unlockDefaultCollectionWithPassword.
const char* ownKeyringPassword = "own-keyring-password";

// The default collection of the session's Secret Service, with a reference the caller drops.
SecretCollection* defaultCollection()
{
    GError* error = nullptr;
    // SECRET_SERVICE_OPEN_SESSION opens the transfer session with the proxy. The caller's
    // reference is dropped below, and lockDefaultCollection later reaches the service through the
    // collection instead.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    EXPECT_TRUE(service) << (error ? error->message : "");
    // Resolves the default alias without loading the collection's items.
    SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, nullptr, &error);
    EXPECT_TRUE(collection) << (error ? error->message : "no default collection");
    // Frees the error when one was set; with none set it does nothing.
    g_clear_error(&error);
    g_object_unref(service);
    return collection;
}

// Locks the default collection through the Secret Service, as a screen lock would, and expects
// exactly one object locked.
void lockDefaultCollection()
{
    SecretCollection* collection = defaultCollection();
    SecretService* service = secret_collection_get_service(collection);
    GList* objects = g_list_append(nullptr, collection);
    GError* error = nullptr;
    EXPECT_EQ(secret_service_lock_sync(service, objects, nullptr, nullptr, &error), 1) << (error ? error->message : "");
    g_clear_error(&error);
    // Frees only the list; the collection it held is released by the unref that follows.
    g_list_free(objects);
    g_object_unref(collection);
}

// What the person does in the keyring's own window: gnome-keyring's own interface takes the password without
// a prompt.
void unlockDefaultCollectionWithPassword()
{
    SecretCollection* collection = defaultCollection();
    GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(secret_collection_get_service(collection)));
    GError* error = nullptr;
    // Opens a "plain" session with empty input, so the password travels unencrypted; the reply
    // carries the session's object path.
    GVariant* opened = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
        g_variant_new("(sv)", "plain", g_variant_new_string("")), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    ASSERT_TRUE(opened) << (error ? error->message : "");
    const gchar* session = nullptr;
    GVariant* output = nullptr;
    // &o borrows the path from opened, so opened must stay alive until the secret has been built,
    // and is freed last.
    g_variant_get(opened, "(v&o)", &output, &session);
    // A Secret struct: the session path, empty parameters, the password bytes and a content type.
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, ownKeyringPassword, strlen(ownKeyringPassword), 1),
        "text/plain");
    // Passes the collection's object path and the secret to gnome-keyring's own
    // UnlockWithMasterPassword method, which unlocks without a prompt.
    GVariant* answer = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
        g_variant_new("(o@(oayays))", g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection)), secret), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    EXPECT_TRUE(answer) << (error ? error->message : "");
    g_clear_error(&error);
    if (answer)
        g_variant_unref(answer);
    // The floating secret was taken over by g_variant_new above, so only output, opened and the
    // collection need releasing.
    g_variant_unref(output);
    g_variant_unref(opened);
    g_object_unref(collection);
}

} // namespace

// A login keyring that gets locked: listing says so, unlocking with nobody to answer the prompt leaves it locked,
// and once the person unlocks it the keys list and read again.
TEST_F(OwnKeyring, ALockedKeyringIsReportedAndListsAgainOnceUnlocked)
{
    keychain->saveKey(QStringLiteral("K1"), QStringLiteral("secret-1"), QStringLiteral("Main"), std::nullopt, false);
    ASSERT_EQ(keychain->keyIDs(Keychain::Scope::any), QStringList{"K1"});

    lockDefaultCollection();
    // Returns the status of a thrown KeychainFailure, or 0 when the call succeeds.
    const auto lockedStatusOf = [&](const std::function<void()>& call) {
        try {
            call();
        } catch (const KeychainFailure& failure) {
            return failure.status();
        }
        return 0;
    };
    // Listing, unlockStore with nobody to answer the prompt, and listing again all report
    // storeLocked.
    EXPECT_EQ(lockedStatusOf([&] { keychain->keyIDs(Keychain::Scope::any); }), KeychainFailure::storeLocked);
    EXPECT_EQ(lockedStatusOf([&] { keychain->unlockStore(); }), KeychainFailure::storeLocked);
    EXPECT_EQ(lockedStatusOf([&] { keychain->keyIDs(Keychain::Scope::any); }), KeychainFailure::storeLocked);

    // After the unlock, the same Keychain lists and reads K1 with no restart.
    unlockDefaultCollectionWithPassword();
    EXPECT_EQ(keychain->keyIDs(Keychain::Scope::any), QStringList{"K1"});
    EXPECT_EQ(keychain->readSecret(QStringLiteral("K1"), Keychain::Scope::any), QStringLiteral("secret-1"));
    EXPECT_NO_THROW(keychain->unlockStore()); // nothing left to unlock
}

// Runs the locked-keyring case with a daemon unlocked by piping ownKeyringPassword to --unlock,
// the same password unlockDefaultCollectionWithPassword later sends.
TEST(KeychainOwnKeyring, ALockedKeyringIsReportedAndUnlocksAgain)
{
    if (inOwnKeyring())
        GTEST_SKIP();
    const OwnKeyringRun run = runInOwnKeyring(
        QStringLiteral("OwnKeyring.ALockedKeyringIsReportedAndListsAgainOnceUnlocked"),
        QStringLiteral("printf %s ") + QString::fromLatin1(ownKeyringPassword)
            + QStringLiteral(" | gnome-keyring-daemon --unlock --components=secrets"));
    EXPECT_OWN_KEYRING_PASSED(run);
}
