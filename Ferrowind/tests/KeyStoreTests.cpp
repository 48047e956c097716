/*
 * Exercises KeyStore end to end: adding a key (validate, store, switch) and storing one without
 * switching. It also covers connecting, renaming keys and accounts, deleting, reporting keys
 * removed outside the window, moving legacy names out of settings, and grouping keys by account.
 * Store calls that finish on a worker take a callback, and the helpers wait for it by pumping
 * events with keysWaitUntil. Tests outside the anonymous namespace add a KeySyncSwitch, a
 * libsecret-backed store, or PassThroughStore, which holds a worker inside a secret-store call to
 * force an interleaving.
 */
#include "ActivityLog.h"
#include "AppContext.h"
#include "ConfirmedWork.h"
#include "KeyStore.h"
#include "KeySyncSwitch.h"
#include "Keychain.h"
#include "ProcessServices.h"
#include "Settings.h"

#include "support/InMemorySecretStore.h"
#include "support/KeysIsolatedSecretStore.h"
#include "support/KeysTestSupport.h"

#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2CurlTransport.h"
#include "Nuvelo/testsupport/FakeSleeper.h"

#include "b2emu/Emulator.h"

#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>

namespace {

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

// The key store over an in-memory secret store, talking to the in-process emulator.
class KeyStoreOnEmulator : public ::testing::Test {
protected:
    // Same wiring as the second-session fixture; the account made here supplies the master
    // credentials that most tests add or save.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        settings = std::make_unique<Settings>(m_dir.filePath(QStringLiteral("settings.ini")));
        log = std::make_unique<ActivityLog>(*settings, QString());
        keychain = std::make_unique<Keychain>(secrets, *settings, log.get());
        auto services = std::make_shared<ProcessServices>(std::make_shared<nuvelo::B2CurlTransport>(),
                                                          std::make_shared<nuvelo::B2NullLogSink>(), emulator.baseURL(),
                                                          std::make_shared<nuvelo::testsupport::FakeSleeper>());
        store = std::make_unique<KeyStore>(*keychain, *settings, *log, services);
        master = emulator.createAccount();
    }

    struct Added {
        std::shared_ptr<B2Session> session;
        std::exception_ptr error;
    };

    // Runs addKey and waits for its callback. On a timeout the failed expectation is recorded and
    // an empty Added, with neither session nor error, is returned.
    Added add(const QString& keyID, const QString& secret, const QString& label)
    {
        std::optional<Added> result;
        store->addKey(keyID, secret, label, [&](std::shared_ptr<B2Session> s, std::exception_ptr e) {
            result = Added{std::move(s), std::move(e)};
        });
        EXPECT_TRUE(keysWaitUntil([&] { return result.has_value(); }));
        return result.value_or(Added{});
    }

    // Runs storeKey, which keeps a key without switching to it. A timeout returns a null error, so
    // only the failed expectation marks it.
    std::exception_ptr storeOnly(const QString& keyID, const QString& secret, const QString& label)
    {
        std::optional<std::exception_ptr> result;
        store->storeKey(keyID, secret, label, [&](std::exception_ptr e) { result = std::move(e); });
        EXPECT_TRUE(keysWaitUntil([&] { return result.has_value(); }));
        return result.value_or(nullptr);
    }

    // Labels in the order store->keys() gives them, which several tests compare as a whole list.
    QStringList labels() const
    {
        QStringList list;
        for (const StoredKey& key : store->keys())
            list << key.label;
        return list;
    }

    QTemporaryDir m_dir;
    b2emu::Emulator emulator;
    b2emu::Credentials master;
    InMemorySecretStore secrets;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<ActivityLog> log;
    std::unique_ptr<Keychain> keychain;
    std::unique_ptr<KeyStore> store;
};

// The key ID, secret and label arrive with trailing newlines and spaces, and the session key and
// list hold them trimmed. The secret store holds exactly the emulator's applicationKey, so the
// secret is trimmed too. The account ID comes from the authorization and becomes the live names
// account.
TEST_F(KeyStoreOnEmulator, AddingAValidKeyStoresItAndSwitchesToIt)
{
    const Added added = add(q(master.keyID) + QStringLiteral("\n"), q(master.applicationKey) + QStringLiteral(" \n"),
                            QStringLiteral("  Main key "));

    ASSERT_FALSE(added.error) << KeyStore::errorText(added.error).toStdString();
    ASSERT_TRUE(added.session);
    EXPECT_EQ(store->session(), added.session);
    EXPECT_EQ(added.session->key(), (StoredKey{q(master.keyID), QStringLiteral("Main key"), q(master.accountID)}));
    EXPECT_EQ(store->keys(), QList<StoredKey>{added.session->key()});
    EXPECT_EQ(secrets.secretOf(Keychain::keyService, q(master.keyID)), QByteArray::fromStdString(master.applicationKey));
    EXPECT_EQ(store->liveNamesAccountID(), q(master.accountID));

    // One validating line and one accepted line, whose detail starts with Permits and lists
    // listKeys with more capabilities after it.
    EXPECT_EQ(keysEntries(*log, QStringLiteral("Validating key ") + q(master.keyID)).size(), 1);
    const auto accepted = keysEntries(*log, QStringLiteral("Key ") + q(master.keyID) + QStringLiteral(" accepted"));
    ASSERT_EQ(accepted.size(), 1);
    EXPECT_TRUE(accepted.front().detail->startsWith(QStringLiteral("Permits: ")));
    EXPECT_TRUE(accepted.front().detail->contains(QStringLiteral("listKeys, ")));
    // No log message or detail may carry the application key.
    for (const LogEntry& entry : log->entries()) {
        EXPECT_FALSE(entry.message.contains(q(master.applicationKey)));
        EXPECT_FALSE(entry.detail.value_or(QString()).contains(q(master.applicationKey)));
    }
}

// A wrong secret is refused. With false the advice names both keyID and applicationKey, with true
// only the applicationKey. Nothing reaches the secret store and no session is made.
TEST_F(KeyStoreOnEmulator, ARejectedKeyIsRefusedWithTheRightTextAndNothingIsStored)
{
    const Added added = add(q(master.keyID), QStringLiteral("K000wrongSecret"), QStringLiteral("Main"));

    ASSERT_TRUE(added.error);
    EXPECT_FALSE(added.session);
    EXPECT_EQ(KeyStore::addErrorMessage(added.error, false),
              QStringLiteral("Backblaze did not accept this key. Check the keyID and the applicationKey, and try "
                             "again."));
    EXPECT_EQ(KeyStore::addErrorMessage(added.error, true),
              QStringLiteral("Backblaze did not accept this key. Check the applicationKey and try again."));
    EXPECT_TRUE(secrets.entries.empty());
    EXPECT_TRUE(store->keys().isEmpty());
    EXPECT_EQ(store->session(), nullptr);
}

// A key ID already stored is refused, with the existing label in the message. The unchanged
// b2_authorize_account count shows the emulator was never asked.
TEST_F(KeyStoreOnEmulator, AKeyStoredAlreadyIsRefusedBeforeAnyRequest)
{
    ASSERT_FALSE(add(q(master.keyID), q(master.applicationKey), QStringLiteral("Main")).error);
    const int authorizations = emulator.requestCount("b2_authorize_account");

    const Added again = add(q(master.keyID), q(master.applicationKey), QStringLiteral("Other"));

    EXPECT_EQ(KeyStore::addErrorMessage(again.error, false),
              QStringLiteral("This key is already in Ferrowind, as \u201CMain\u201D. Remove it first if you want to "
                             "replace it."));
    EXPECT_EQ(emulator.requestCount("b2_authorize_account"), authorizations);
}

// A label of only spaces counts as none, so the name comes from the key itself, which the emulator
// gives as test-key. This key has listKeys, and the name is written onto the keychain item.
TEST_F(KeyStoreOnEmulator, AKeyAddedWithoutANameTakesItsNameFromB2)
{
    const auto key = emulator.createKey(master.accountID, {"listKeys", "listBuckets", "listFiles"});

    const Added added = add(q(key.keyID), q(key.applicationKey), QStringLiteral("   "));

    ASSERT_FALSE(added.error) << KeyStore::errorText(added.error).toStdString();
    EXPECT_EQ(added.session->key().label, QStringLiteral("test-key"));
    EXPECT_EQ(keychain->keyLabel(q(key.keyID)), QStringLiteral("test-key"));
}

// Without listKeys and without a label, the list shows Unnamed key while the keychain stores no
// label, so the display name is not saved. The log line says the key was stored and not switched
// to.
TEST_F(KeyStoreOnEmulator, AKeyAddedWithoutANameOrTheRightToListKeysStaysUnnamed)
{
    const auto key = emulator.createKey(master.accountID, {"listBuckets"});

    const std::exception_ptr error = storeOnly(q(key.keyID), q(key.applicationKey), QString());

    ASSERT_FALSE(error) << KeyStore::errorText(error).toStdString();
    EXPECT_EQ(labels(), QStringList{QStringLiteral("Unnamed key")});
    EXPECT_EQ(keychain->keyLabel(q(key.keyID)), std::nullopt);
    const auto line = keysEntries(*log, QStringLiteral("Added key ") + q(key.keyID) + QStringLiteral(" to Ferrowind"));
    ASSERT_EQ(line.size(), 1);
    EXPECT_EQ(line.front().detail,
              q(key.keyID) + QStringLiteral(" - permits: listBuckets. Stored in the secret store; not switched to."));
}

// storeKey keeps the current session pointer unchanged and logs no validation line for the new
// key.
TEST_F(KeyStoreOnEmulator, StoringAKeyLeavesTheCurrentSessionAlone)
{
    ASSERT_FALSE(add(q(master.keyID), q(master.applicationKey), QStringLiteral("Main")).error);
    const auto session = store->session();
    const auto other = emulator.createKey(master.accountID, {"listBuckets"});

    ASSERT_FALSE(storeOnly(q(other.keyID), q(other.applicationKey), QStringLiteral("Spare")));

    EXPECT_EQ(store->session(), session);
    EXPECT_EQ(labels().size(), 2);
    EXPECT_TRUE(labels().contains(QStringLiteral("Spare")));
    EXPECT_TRUE(keysEntriesStartingWith(*log, QStringLiteral("Validating key ") + q(other.keyID)).isEmpty());
}

// failStore makes the secret store throw. The add fails with the store's status text, nothing is
// stored and no session starts, even though the key itself is valid.
TEST_F(KeyStoreOnEmulator, WithoutAWorkingSecretStoreAddingFailsAndNothingChanges)
{
    secrets.failStore = KeychainFailure::storeUnavailable;

    const Added added = add(q(master.keyID), q(master.applicationKey), QStringLiteral("Main"));

    ASSERT_TRUE(added.error);
    EXPECT_EQ(KeyStore::addErrorMessage(added.error, false), QStringLiteral("The secret store failed with status -25291"));
    EXPECT_TRUE(secrets.entries.empty());
    EXPECT_EQ(store->session(), nullptr);
}

// The key is saved with no account, and connecting fills in the account ID on both the session and
// the listed key. isConnectingChanged fires twice, once for starting and once for finishing.
TEST_F(KeyStoreOnEmulator, ConnectingWithAStoredKeyMakesTheSession)
{
    keychain->saveKey(q(master.keyID), q(master.applicationKey), QStringLiteral("Main"), std::nullopt);
    ASSERT_TRUE(keysReloaded(*store));
    QSignalSpy connecting(store.get(), &KeyStore::isConnectingChanged);

    store->connect(store->keys().front());
    ASSERT_TRUE(keysWaitUntil([&] { return !store->isConnecting(); }));

    ASSERT_TRUE(store->session());
    EXPECT_EQ(store->session()->key(), (StoredKey{q(master.keyID), QStringLiteral("Main"), q(master.accountID)}));
    EXPECT_EQ(store->session()->authorization().accountID, master.accountID);
    EXPECT_EQ(store->keys().front().accountID, q(master.accountID));
    EXPECT_EQ(connecting.count(), 2);
    EXPECT_EQ(keysEntries(*log, QStringLiteral("Connected with key Main")).size(), 1);
}

TEST_F(KeyStoreOnEmulator, RenamingAKeyRenamesTheSessionKeyToo)
{
    ASSERT_FALSE(add(q(master.keyID), q(master.applicationKey), QStringLiteral("Main")).error);
    QSignalSpy sessionKey(store->session().get(), &B2Session::keyChanged);
    const auto before = log->entries().size();

    // Both the same name and a blank name are ignored before any work, as the unchanged log size
    // shows.
    store->renameKey(q(master.keyID), QStringLiteral("Main"), QStringLiteral("Main"));
    store->renameKey(q(master.keyID), QStringLiteral("Main"), QStringLiteral("   "));
    EXPECT_EQ(log->entries().size(), before) << "renaming to the same name or to blanks does nothing";

    // The new name is trimmed, written to the keychain item and pushed to the live session, whose
    // keyChanged fires exactly once.
    store->renameKey(q(master.keyID), QStringLiteral("Main"), QStringLiteral(" Archive "));
    // The store is changed and read again on a worker.
    ASSERT_TRUE(keysWaitUntil([&] { return sessionKey.count() > 0; }));

    EXPECT_EQ(keychain->keyLabel(q(master.keyID)), QStringLiteral("Archive"));
    EXPECT_EQ(store->session()->key().label, QStringLiteral("Archive"));
    EXPECT_EQ(sessionKey.count(), 1);
    const auto line = keysEntries(*log, QStringLiteral("Renamed a key to Archive"));
    ASSERT_EQ(line.size(), 1);
    EXPECT_EQ(line.front().detail, q(master.keyID)
                                       + QStringLiteral(". Stored on the key itself, in this computer's secret store."));
}

// failUpdate makes every update fail, so both renames fail. The key rename is logged as an error
// with the store's status, the account rename as a warning, and neither name changes.
TEST_F(KeyStoreOnEmulator, ARenameTheStoreRefusesIsLoggedAndChangesNothing)
{
    keychain->saveKey(QStringLiteral("k1"), QStringLiteral("s"), QStringLiteral("Old"), QStringLiteral("acc1"));
    ASSERT_TRUE(keysReloaded(*store));
    secrets.failUpdate = -25293;

    store->renameKey(QStringLiteral("k1"), QStringLiteral("Old"), QStringLiteral("New"));
    store->renameAccount(QStringLiteral("acc1"), QStringLiteral("Studio"));
    ASSERT_TRUE(keysWaitUntil([&] {
        return !keysEntries(*log, QStringLiteral("Could not rename the key")).isEmpty()
            && !keysEntries(*log, QStringLiteral("Could not rename the account")).isEmpty();
    }));

    EXPECT_EQ(labels(), QStringList{QStringLiteral("Old")});
    const auto keyLine = keysEntries(*log, QStringLiteral("Could not rename the key"));
    ASSERT_EQ(keyLine.size(), 1);
    EXPECT_EQ(keyLine.front().level, nuvelo::B2LogLevel::error);
    EXPECT_EQ(keyLine.front().detail, QStringLiteral("The secret store failed with status -25293"));
    EXPECT_EQ(keychain->accountName(QStringLiteral("acc1")), std::nullopt);
    const auto accountLine = keysEntries(*log, QStringLiteral("Could not rename the account"));
    ASSERT_EQ(accountLine.size(), 1);
    EXPECT_EQ(accountLine.front().level, nuvelo::B2LogLevel::warning);
}

TEST_F(KeyStoreOnEmulator, RenamingAnAccount)
{
    keychain->saveKey(QStringLiteral("k1"), QStringLiteral("s"), QStringLiteral("Old"), QStringLiteral("acc1"));
    ASSERT_TRUE(keysReloaded(*store));
    // An account with no saved name shows Account followed by its ID.
    EXPECT_EQ(store->accounts().front().name, QStringLiteral("Account acc1"));

    QSignalSpy keysChanged(store.get(), &KeyStore::keysChanged);
    bool renamed = false;
    // The name is trimmed, keysChanged fires once and the log detail is the account ID. Renaming
    // to the current name still runs the callback but adds no log line.
    store->renameAccount(QStringLiteral("acc1"), QStringLiteral(" Studio "), [&] { renamed = true; });
    ASSERT_TRUE(keysWaitUntil([&] { return renamed; }));

    EXPECT_EQ(store->accounts().front().name, QStringLiteral("Studio"));
    EXPECT_EQ(keysChanged.count(), 1) << "the views showing the account name are told";
    const auto line = keysEntries(*log, QStringLiteral("Renamed this account to Studio"));
    ASSERT_EQ(line.size(), 1);
    EXPECT_EQ(line.front().detail, QStringLiteral("acc1"));
    bool again = false;
    store->renameAccount(QStringLiteral("acc1"), QStringLiteral("Studio"), [&] { again = true; });
    ASSERT_TRUE(keysWaitUntil([&] { return again; }));
    EXPECT_EQ(keysEntries(*log, QStringLiteral("Renamed this account to Studio")).size(), 1);
}

TEST_F(KeyStoreOnEmulator, DeletingKeysEndsTheirSessionAndForgetsTheAccountsSortOrdersWithItsLastKey)
{
    ASSERT_FALSE(add(q(master.keyID), q(master.applicationKey), QStringLiteral("Main")).error);
    const auto spare = emulator.createKey(master.accountID, {"listBuckets"});
    ASSERT_FALSE(storeOnly(q(spare.keyID), q(spare.applicationKey), QStringLiteral("Spare")));
    // Sort orders are kept per account under table.browser.sort.<accountID>.<bucket>. The one for
    // another account checks that only this account's entries go.
    const QString sortKey = QStringLiteral("table.browser.sort.") + q(master.accountID) + QStringLiteral(".bucket1");
    settings->setValue(sortKey, QStringLiteral("name:asc"));
    settings->setValue(QStringLiteral("table.browser.sort.other.bucket1"), QStringLiteral("name:asc"));

    bool deleted = false;
    // Deleting the connected key ends the session. The sort order stays while Spare still belongs
    // to the account, and no removed-elsewhere report is made for a key removed here.
    store->deleteKey(q(master.keyID), q(master.accountID), [&] { deleted = true; });
    ASSERT_TRUE(keysWaitUntil([&] { return deleted; }));

    EXPECT_EQ(store->session(), nullptr);
    EXPECT_EQ(labels(), QStringList{QStringLiteral("Spare")});
    EXPECT_TRUE(settings->contains(sortKey)) << "the account still has a key";
    EXPECT_TRUE(keysEntriesStartingWith(*log, QStringLiteral("1 key removed")).isEmpty());

    deleted = false;
    // Removing the account's last key empties the list and the keychain, and drops only this
    // account's sort order.
    store->deleteKey(q(spare.keyID), q(master.accountID), [&] { deleted = true; });
    ASSERT_TRUE(keysWaitUntil([&] { return deleted; }));

    EXPECT_TRUE(store->keys().isEmpty());
    EXPECT_TRUE(keychain->listKeyItems().empty());
    EXPECT_FALSE(settings->contains(sortKey));
    EXPECT_TRUE(settings->contains(QStringLiteral("table.browser.sort.other.bucket1")));
}

// A wrong secret makes the connection fail, leaving a failure and a last attempted key. Deleting
// that key with no callback clears both, and they are checked at once, so the clearing happens
// before deleteKey returns.
TEST_F(KeyStoreOnEmulator, DeletingTheKeyOfAFailedAttemptForgetsTheAttempt)
{
    keychain->saveKey(QStringLiteral("k1"), QStringLiteral("wrong"), QStringLiteral("Broken"), std::nullopt);
    ASSERT_TRUE(keysReloaded(*store));
    store->connect(store->keys().front());
    ASSERT_TRUE(keysWaitUntil([&] { return !store->isConnecting(); }));
    ASSERT_TRUE(store->connectionFailure().has_value());

    store->deleteKey(QStringLiteral("k1"), std::nullopt);

    EXPECT_FALSE(store->lastAttempted().has_value());
    EXPECT_FALSE(store->connectionFailure().has_value());
}

// ---- Loading ----

TEST_F(KeyStoreOnEmulator, KeysRemovedElsewhereAreReportedOnTheNextReload)
{
    // The first reload only learns the list and reports nothing; later reloads compare with it.
    // Removing k1 directly from the secret store gives one notice naming Photos, and clearing the
    // rest gives one line naming Music and Films in list order.
    keychain->saveKey(QStringLiteral("k1"), QStringLiteral("s"), QStringLiteral("Photos"), std::nullopt);
    keychain->saveKey(QStringLiteral("k2"), QStringLiteral("s"), QStringLiteral("Music"), std::nullopt);
    keychain->saveKey(QStringLiteral("k3"), QStringLiteral("s"), QStringLiteral("Films"), std::nullopt);
    ASSERT_TRUE(keysReloaded(*store));
    EXPECT_TRUE(keysEntriesStartingWith(*log, QStringLiteral("3 keys removed")).isEmpty());
    EXPECT_TRUE(keysEntriesStartingWith(*log, QStringLiteral("0 keys")).isEmpty());

    secrets.remove(SecretStore::Query{Keychain::keyService, QStringLiteral("k1"), SecretStore::Sync::any});
    ASSERT_TRUE(keysReloaded(*store));
    const auto one = keysEntries(*log, QStringLiteral("1 key no longer in the secret store"));
    ASSERT_EQ(one.size(), 1);
    EXPECT_EQ(one.front().level, nuvelo::B2LogLevel::notice);
    EXPECT_EQ(one.front().detail, QStringLiteral("Photos. Removed from this computer's secret store outside this window."));

    secrets.entries.clear();
    ASSERT_TRUE(keysReloaded(*store));
    const auto two = keysEntries(*log, QStringLiteral("2 keys no longer in the secret store"));
    ASSERT_EQ(two.size(), 1);
    EXPECT_TRUE(two.front().detail->startsWith(QStringLiteral("Music and Films."))) << two.front().detail->toStdString();
}

TEST_F(KeyStoreOnEmulator, AFailedReadKeepsTheLastKnownList)
{
    keychain->saveKey(QStringLiteral("k1"), QStringLiteral("s"), std::nullopt, std::nullopt);
    ASSERT_TRUE(keysReloaded(*store));
    ASSERT_EQ(labels(), QStringList{QStringLiteral("Unnamed key")});
    // failFind makes finding items fail. The reload still finishes, keeps Unnamed key listed, and
    // logs the status followed by a note that nothing was removed.
    secrets.failFind = -25308;

    ASSERT_TRUE(keysReloaded(*store));

    EXPECT_EQ(labels(), QStringList{QStringLiteral("Unnamed key")});
    const auto line = keysEntries(*log, QStringLiteral("Could not read the stored keys"));
    ASSERT_EQ(line.size(), 1);
    EXPECT_EQ(line.front().detail,
              QStringLiteral("The secret store failed with status -25308. Showing the last known list; nothing has been removed."));

    // A message of the store's own that ends a sentence gets no second full stop.
    secrets.failMessage = QStringLiteral("The secret store is locked. Unlock it and try again.");
    ASSERT_TRUE(keysReloaded(*store));
    const auto again = keysEntries(*log, QStringLiteral("Could not read the stored keys"));
    ASSERT_EQ(again.size(), 2);
    EXPECT_EQ(again.back().detail, QStringLiteral("The secret store is locked. Unlock it and try again. Showing the "
                                                  "last known list; nothing has been removed."));
}

TEST_F(KeyStoreOnEmulator, LegacyKeyNamesMoveOntoTheItemsOnce)
{
    // k1 and k3 have no name on their items, and k2 has Kept. The legacy map names k1 Photos,
    // which is moved, while k2 keeps its own name. k3's legacy value equals the default Unnamed
    // key, so the log counts one moved name out of three held, and both settings entries are
    // removed.
    keychain->saveKey(QStringLiteral("k1"), QStringLiteral("s"), std::nullopt, std::nullopt);
    keychain->saveKey(QStringLiteral("k2"), QStringLiteral("s"), QStringLiteral("Kept"), std::nullopt);
    keychain->saveKey(QStringLiteral("k3"), QStringLiteral("s"), std::nullopt, std::nullopt);
    // "keyLabels" holds a value that is not text, so the older "accountLabels" map is read instead.
    settings->setValue(KeyStore::labelsKey, QVariantMap{{QStringLiteral("k1"), 7}});
    settings->setValue(KeyStore::legacyLabelsKey,
                       QVariantMap{{QStringLiteral("k1"), QStringLiteral("Photos")},
                                   {QStringLiteral("k2"), QStringLiteral("Ignored")},
                                   {QStringLiteral("k3"), QStringLiteral("Unnamed key")}});

    ASSERT_TRUE(keysReloaded(*store));

    EXPECT_EQ(labels(), (QStringList{QStringLiteral("Photos"), QStringLiteral("Kept"), QStringLiteral("Unnamed key")}));
    EXPECT_FALSE(settings->contains(KeyStore::labelsKey));
    EXPECT_FALSE(settings->contains(KeyStore::legacyLabelsKey));
    const auto line = keysEntries(*log, QStringLiteral("Moved 1 key name into the secret store"));
    ASSERT_EQ(line.size(), 1);
    EXPECT_EQ(line.front().detail, QStringLiteral("3 held locally, 3 keys stored. Names now travel with the key "
                                                  "itself rather than separately."));

    const auto before = log->entries().size();
    // With both entries gone, the second reload has nothing to move and logs nothing.
    ASSERT_TRUE(keysReloaded(*store));
    EXPECT_EQ(log->entries().size(), before) << "the second reload finds nothing to move";
}

TEST_F(KeyStoreOnEmulator, AnEmptyLegacyEntryIsRemovedWithANote)
{
    // A labels entry that is not a map holds no names, so it is removed and a note says so.
    settings->setValue(KeyStore::labelsKey, QStringLiteral("not a map"));

    ASSERT_TRUE(keysReloaded(*store));

    EXPECT_FALSE(settings->contains(KeyStore::labelsKey));
    EXPECT_EQ(keysEntries(*log, QStringLiteral("No key names left to move into the secret store")).size(), 1);
}

TEST_F(KeyStoreOnEmulator, KeysAreGroupedByAccountAndOrderedByName)
{
    // Six keys make three accounts, two of them named Same, plus two keys without an account.
    // Accounts sort by name, so Account acX, the default for an unnamed account, comes before both
    // Same accounts. Keys within an account sort by label, and keys with no account stay out of
    // accounts() and come from unassignedKeys.
    keychain->saveKey(QStringLiteral("k1"), QStringLiteral("s"), QStringLiteral("beta"), QStringLiteral("accZ1111"));
    keychain->saveKey(QStringLiteral("k2"), QStringLiteral("s"), QStringLiteral("Alpha"), QStringLiteral("accZ1111"));
    keychain->saveKey(QStringLiteral("k3"), QStringLiteral("s"), QStringLiteral("one"), QStringLiteral("accY2222"));
    keychain->saveKey(QStringLiteral("k4"), QStringLiteral("s"), QStringLiteral("zed"), std::nullopt);
    keychain->saveKey(QStringLiteral("k5"), QStringLiteral("s"), QStringLiteral("Ant"), std::nullopt);
    keychain->saveKey(QStringLiteral("k6"), QStringLiteral("s"), QStringLiteral("m"), QStringLiteral("acX"));
    // Two accounts with one name keep the order in which their first keys appear.
    keychain->saveAccountName(QStringLiteral("Same"), QStringLiteral("accZ1111"));
    keychain->saveAccountName(QStringLiteral("Same"), QStringLiteral("accY2222"));
    ASSERT_TRUE(keysReloaded(*store));

    const QList<StoredAccount> accounts = store->accounts();
    ASSERT_EQ(accounts.size(), 3);
    EXPECT_EQ(accounts[0].name, QStringLiteral("Account acX"));
    EXPECT_EQ(accounts[1].accountID, QStringLiteral("accZ1111"));
    EXPECT_EQ(accounts[2].accountID, QStringLiteral("accY2222"));
    QStringList first;
    for (const StoredKey& key : accounts[1].keys)
        first << key.label;
    EXPECT_EQ(first, (QStringList{QStringLiteral("Alpha"), QStringLiteral("beta")}));

    QStringList unassigned;
    for (const StoredKey& key : store->unassignedKeys())
        unassigned << key.label;
    EXPECT_EQ(unassigned, (QStringList{QStringLiteral("Ant"), QStringLiteral("zed")}));
}

} // namespace

TEST_F(KeyStoreOnEmulator, AKeyASwitchCouldNotPutBackStaysListedConnectsAndCanBeRemoved)
{
    AppContext context(*settings);
    // Key sync runs through KeySyncSwitch over the same keychain and settings, so its changes to
    // the secret store are what the store later reads.
    KeySyncSwitch keySync(KeySyncSwitch::Services{*keychain, *settings, context, *log, nullptr});
    const b2emu::Credentials other = emulator.createKey(master.accountID, {"listBuckets"});
    // Two keys of this computer only; the store takes the first change and refuses every one after it.
    const QString l1 = q(master.keyID);
    const QString l2 = q(other.keyID);
    secrets.entries.push_back({SecretStore::Item{Keychain::keyService, l1, QStringLiteral("First"), std::nullopt, false},
                               QByteArray::fromStdString(master.applicationKey)});
    secrets.entries.push_back({SecretStore::Item{Keychain::keyService, l2, QStringLiteral("Second"), std::nullopt, false},
                               QByteArray::fromStdString(other.applicationKey)});
    int updates = 0;
    // Counts update calls: the first goes through and each later one throws. So one key moves to
    // the synced scope, and the later changes, including moving it back, fail.
    secrets.onCall = [&](const char* operation, const SecretStore::Query&) {
        if (std::string_view(operation) == "update" && ++updates > 1)
            throw KeychainFailure(-25293, QStringLiteral("Keyring refused the change"));
    };

    keySync.setKeySync(true, false, true);
    // setKeySync runs on a worker tracked by ConfirmedWork. The test waits until no key sync runs,
    // then clears the hook so later calls pass.
    ASSERT_TRUE(keysWaitUntil([] { return ConfirmedWork::shared().running().keySyncs == 0; }));
    secrets.onCall = nullptr;
    ASSERT_TRUE(keySync.syncError());
    EXPECT_FALSE(settings->value(Keychain::syncKeysSetting).toBool());
    const QStringList leftShared = keychain->keyIDs(Keychain::Scope::synced); // putting it back failed too
    ASSERT_EQ(leftShared.size(), 1);
    const QString sharedID = leftShared.front();
    // Which key was moved depends on the order the switch takes them, so the local one is derived
    // from the shared one.
    const QString localID = sharedID == l1 ? l2 : l1;
    EXPECT_EQ(keychain->keyIDs(Keychain::Scope::local), QStringList{localID});
    EXPECT_EQ(keysEntries(*log, QStringLiteral("Could not change key sync")).size(), 1);

    // With sync off the list still shows both keys, marks the shared one, and connects with it.
    bool reloaded = false;
    store->reload([&] { reloaded = true; });
    ASSERT_TRUE(keysWaitUntil([&] { return reloaded; }));
    QStringList listed = labels();
    listed.sort();
    EXPECT_EQ(listed, (QStringList{"First", "Second"}));
    // isShared marks the key left in the synced scope, and connecting with it works although sync
    // is off.
    EXPECT_TRUE(store->isShared(sharedID));
    EXPECT_FALSE(store->isShared(localID));
    for (const StoredKey& key : store->keys())
        if (key.keyID == sharedID)
            store->connect(key);
    ASSERT_TRUE(keysWaitUntil([&] { return !store->isConnecting(); }));
    ASSERT_TRUE(store->session());
    EXPECT_EQ(store->session()->key().keyID, sharedID);

    // Removing it takes its shared item too: it is gone from the list and from the secret store.
    bool removed = false;
    store->deleteKey(sharedID, q(master.accountID), [&] { removed = true; });
    ASSERT_TRUE(keysWaitUntil([&] { return removed; }));
    EXPECT_EQ(labels(), QStringList{sharedID == l1 ? "Second" : "First"});
    // The shared item is gone from the secret store, while the local key's item remains.
    EXPECT_EQ(secrets.countOf(Keychain::keyService, sharedID), 0);
    EXPECT_EQ(secrets.countOf(Keychain::keyService, localID), 1);

    // Once removed it is no longer one a switch left behind: shared again from another computer, it stays unlisted
    // while sync is off.
    secrets.entries.push_back({SecretStore::Item{Keychain::keyService, sharedID, QStringLiteral("Elsewhere"),
                                                 std::nullopt, true},
                               QByteArray("s")});
    // The re-added synced item stays unlisted, as the unchanged single label shows.
    reloaded = false;
    store->reload([&] { reloaded = true; });
    ASSERT_TRUE(keysWaitUntil([&] { return reloaded; }));
    EXPECT_EQ(labels(), QStringList{sharedID == l1 ? "Second" : "First"});
}

// "Start With No Keys" against the real Secret Service that the test command starts (an unlocked gnome-keyring in
// a private D-Bus session), under services of the test's own: from a state with one shared key, the computer
// starts with none, listed or connectable, while the shared item itself stays.
TEST(KeyStoreOnSecretService, StartingWithNoKeysListsNoSharedKeyAndConnectsWithNone)
{
    QTemporaryDir dir;
    Settings settings(dir.filePath(QStringLiteral("settings.ini")));
    ActivityLog log(settings, QString());
    // LibsecretStore talks to the Secret Service, and the keychain reaches it through
    // KeysIsolatedSecretStore. The probe must find the store available or the test stops.
    LibsecretStore service;
    KeysIsolatedSecretStore secrets(service);
    Keychain keychain(secrets, settings, &log);
    keychain.probeStoreOnce();
    ASSERT_TRUE(keychain.storeAvailable()) << "run the tests through the test command, which starts a keyring";
    b2emu::Emulator emulator;
    const b2emu::Credentials master = emulator.createAccount();
    auto services = std::make_shared<ProcessServices>(std::make_shared<nuvelo::B2CurlTransport>(),
                                                      std::make_shared<nuvelo::B2NullLogSink>(), emulator.baseURL(),
                                                      std::make_shared<nuvelo::testsupport::FakeSleeper>());
    KeyStore store(keychain, settings, log, services);
    AppContext context(settings);
    KeySyncSwitch keySync(KeySyncSwitch::Services{keychain, settings, context, log, nullptr});
    // Reloads and waits for the callback, returning whether it came in time.
    const auto reloaded = [&] {
        bool done = false;
        store.reload([&] { done = true; });
        return keysWaitUntil([&] { return done; });
    };

    // With sync on, saveKey writes a synced item, as the assertion on the synced scope confirms,
    // and the store then lists it.
    settings.setValue(Keychain::syncKeysSetting, true);
    keychain.saveKey(q(master.keyID), q(master.applicationKey), QStringLiteral("Shared"), q(master.accountID));
    ASSERT_EQ(keychain.keyIDs(Keychain::Scope::synced), QStringList{q(master.keyID)});
    ASSERT_TRUE(reloaded());
    ASSERT_EQ(store.keys().size(), 1);
    const StoredKey shared = store.keys().front();

    // Turning sync off this way must succeed, leave the setting false and, after a reload, list no
    // key.
    keySync.setKeySync(false, false, true);
    ASSERT_TRUE(keysWaitUntil([] { return ConfirmedWork::shared().running().keySyncs == 0; }));
    ASSERT_FALSE(keySync.syncError()) << keySync.syncError()->toStdString();
    EXPECT_FALSE(settings.value(Keychain::syncKeysSetting).toBool());
    ASSERT_TRUE(reloaded());
    EXPECT_TRUE(store.keys().isEmpty());

    // Connecting with the StoredKey read earlier makes no session, yet the synced item is still in
    // the keyring.
    store.connect(shared);
    ASSERT_TRUE(keysWaitUntil([&] { return !store.isConnecting(); }));
    EXPECT_FALSE(store.session());
    EXPECT_EQ(keychain.keyIDs(Keychain::Scope::synced), QStringList{q(master.keyID)}) << "the shared item stays";
}

namespace {

// Passes every call on to another store; `before` runs first, outside that store's lock, so a test can hold one
// worker there while others go on.
class PassThroughStore final : public SecretStore {
public:
    // Holds a reference to the inner store, which must outlive this object.
    explicit PassThroughStore(SecretStore& inner) : m_inner(inner) {}
    // Called with the operation name and query before each call reaches the inner store; when
    // empty, no hook runs.
    std::function<void(const char* operation, const Query& query)> before;

    // The comma operator runs call before the inner find and returns the inner result.
    std::vector<Item> find(const Query& query) override { return call("find", query), m_inner.find(query); }
    std::optional<QByteArray> readSecret(const Query& query) override
    {
        return call("readSecret", query), m_inner.readSecret(query);
    }
    void store(const Item& item, const QByteArray& secret) override
    {
        // store takes an item, not a query, so the hook gets a query built from the item's service
        // and account with Sync::any.
        call("store", Query{item.service, item.account, Sync::any});
        m_inner.store(item, secret);
    }
    int update(const Query& query, const Changes& changes) override
    {
        return call("update", query), m_inner.update(query, changes);
    }
    int remove(const Query& query) override { return call("remove", query), m_inner.remove(query); }

private:
    void call(const char* operation, const Query& query)
    {
        if (before)
            before(operation, query);
    }
    SecretStore& m_inner;
};

} // namespace

TEST_F(KeyStoreOnEmulator, AKeyRemovedWhileAConnectionListsTheKeysDoesNotComeBack)
{
    // The keychain and store here sit on the gated store, while the test seeds and inspects the
    // in-memory store beneath it.
    PassThroughStore gated(secrets);
    Keychain gatedKeychain(gated, *settings, log.get());
    auto services = std::make_shared<ProcessServices>(std::make_shared<nuvelo::B2CurlTransport>(),
                                                      std::make_shared<nuvelo::B2NullLogSink>(), emulator.baseURL(),
                                                      std::make_shared<nuvelo::testsupport::FakeSleeper>());
    KeyStore keys(gatedKeychain, *settings, *log, services);
    const b2emu::Credentials other = emulator.createKey(master.accountID, {"listBuckets"});
    // The connected key's account is not known yet, so connecting writes it and lists the keys again.
    secrets.entries.push_back({SecretStore::Item{Keychain::keyService, q(master.keyID), QStringLiteral("Main"),
                                                 std::nullopt, false},
                               QByteArray::fromStdString(master.applicationKey)});
    // Other already carries the account ID and Main does not, so only connecting Main writes an
    // account name.
    secrets.entries.push_back({SecretStore::Item{Keychain::keyService, q(other.keyID), QStringLiteral("Other"),
                                                 q(master.accountID), false},
                               QByteArray::fromStdString(other.applicationKey)});
    bool reloaded = false;
    keys.reload([&] { reloaded = true; });
    ASSERT_TRUE(keysWaitUntil([&] { return reloaded; }));
    ASSERT_EQ(keys.keys().size(), 2);

    // The connection's worker has read the key list (both keys) and is held while it reads the account names.
    std::mutex mutex;
    std::condition_variable changed;
    bool savedAccountName = false, held = false, open = false;
    // Hooks only account-service calls. A store marks that the connection has written the account
    // name. The first find after that sets held and blocks until open, so the worker stops between
    // writing the name and reading the names back.
    gated.before = [&](const char* operation, const SecretStore::Query& query) {
        std::unique_lock lock(mutex);
        if (query.service != Keychain::accountService)
            return;
        if (std::string_view(operation) == "store") {
            savedAccountName = true;
        } else if (savedAccountName && !held && std::string_view(operation) == "find") {
            held = true;
            changed.notify_all();
            changed.wait(lock, [&] { return open; });
        }
    };
    // The list order is not assumed, so Main's index is picked by its key ID.
    keys.connect(keys.keys().at(keys.keys().front().keyID == q(master.keyID) ? 0 : 1));
    ASSERT_TRUE(keysWaitUntil([&] {
        std::lock_guard lock(mutex);
        return held;
    }));

    // Meanwhile the other key is removed, to its end.
    bool removed = false;
    // The delete runs to its callback while the connection worker is blocked, and the assertion
    // confirms Other's item is gone from the secret store.
    keys.deleteKey(q(other.keyID), q(master.accountID), [&] { removed = true; });
    ASSERT_TRUE(keysWaitUntil([&] { return removed; }));
    ASSERT_EQ(secrets.countOf(Keychain::keyService, q(other.keyID)), 0);
    {
        std::lock_guard lock(mutex);
        open = true;
    }
    // Releasing the hook lets the connection finish, and keysDrainEvents delivers its queued
    // results before the hook is cleared.
    changed.notify_all();
    ASSERT_TRUE(keysWaitUntil([&] { return !keys.isConnecting(); }));
    keysDrainEvents();
    gated.before = nullptr;

    ASSERT_TRUE(keys.session());
    // The list the connection publishes does not bring back the deleted key, and it shows the
    // account ID the connection wrote.
    ASSERT_EQ(keys.keys().size(), 1);
    EXPECT_EQ(keys.keys().front().keyID, q(master.keyID));
    EXPECT_EQ(keys.keys().front().accountID, q(master.accountID)); // what the connection wrote shows
}

TEST_F(KeyStoreOnEmulator, AStoreGoingAwayDoesNotWaitForAnUnlockPromptLeftOpen)
{
    // Same gating, but here the hook blocks in readSecret, standing for an unlock prompt nobody
    // answers.
    PassThroughStore gated(secrets);
    Keychain gatedKeychain(gated, *settings, log.get());
    auto services = std::make_shared<ProcessServices>(std::make_shared<nuvelo::B2CurlTransport>(),
                                                      std::make_shared<nuvelo::B2NullLogSink>(), emulator.baseURL(),
                                                      std::make_shared<nuvelo::testsupport::FakeSleeper>());
    auto keys = std::make_unique<KeyStore>(gatedKeychain, *settings, *log, services);
    secrets.entries.push_back({SecretStore::Item{Keychain::keyService, q(master.keyID), QStringLiteral("Main"),
                                                 q(master.accountID), false},
                               QByteArray::fromStdString(master.applicationKey)});
    // Reading the secret asks to unlock the keyring, and the person never answers.
    std::mutex mutex;
    std::condition_variable changed;
    bool prompting = false, answered = false, returned = false;
    // Only readSecret waits: it signals prompting, blocks until answered, then records that it
    // returned.
    gated.before = [&](const char* operation, const SecretStore::Query&) {
        if (std::string_view(operation) != "readSecret")
            return;
        std::unique_lock lock(mutex);
        prompting = true;
        changed.notify_all();
        changed.wait(lock, [&] { return answered; });
        returned = true;
    };
    keys->connect(StoredKey{q(master.keyID), QStringLiteral("Main"), q(master.accountID)});
    {
        // Waits until the connection worker is blocked in the hook before the store is destroyed.
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return prompting; });
    }

    keys.reset(); // the window goes with the prompt still open

    {
        std::lock_guard lock(mutex);
        // returned is still false, so destroying the store did not wait for the blocked worker.
        EXPECT_FALSE(returned);
        answered = true;
    }
    changed.notify_all();
    blockingPool().waitForDone(); // the worker ends on its own, touching nothing of the store that went
    keysDrainEvents();
    EXPECT_TRUE(returned);
    // The key stays in the secret store, and no Connected line is logged once the worker's result
    // arrives with the store gone.
    EXPECT_EQ(secrets.countOf(Keychain::keyService, q(master.keyID)), 1);
    EXPECT_TRUE(keysEntries(*log, QStringLiteral("Connected with key Main")).isEmpty()); // its answer was dropped
}
