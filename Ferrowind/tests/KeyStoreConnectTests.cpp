/*
 * Tests the key store's connect path against a fake B2 service whose authorization answers can be
 * held back and released, plus table checks of the static text and parsing helpers. The fixture
 * builds settings in a temporary directory, an activity log, a keychain over an in-memory secret
 * store, and a KeyStore whose ProcessServices talk to the fake transport. Connect tests seed a key
 * in both the fake and the keychain, call connect, wait until isConnecting turns false, then
 * inspect the session, the recorded failure, what the keychain learned and the log lines. Race
 * tests release held answers out of order to show that superseded connections change nothing.
 */
#include "ActivityLog.h"
#include "KeyStore.h"
#include "Keychain.h"
#include "ProcessServices.h"
#include "Settings.h"

#include "support/InMemorySecretStore.h"
#include "support/KeysFakeB2.h"
#include "support/KeysTestSupport.h"

#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2Error.h"
#include "Nuvelo/testsupport/FakeSleeper.h"

#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

using Kind = ConnectionFailure::Kind;

// The connect tests expect the last four characters, "1234", to show up in derived account names
// such as "us-west-004 (1234)" and "Account 1234".
const std::string accountA = "acct00001234";

// The default capabilities lack listKeys, so a key built with them connects without fetching key
// names from B2.
KeysFakeKey keyWith(std::string id, std::vector<std::string> capabilities = {"listBuckets", "listFiles"})
{
    KeysFakeKey key;
    key.keyID = std::move(id);
    // The secret is built from key.keyID, not id, because id has just been moved from; the
    // "secret-" + keyID pattern is what the tests save in the keychain so both sides agree.
    key.secret = "secret-" + key.keyID;
    key.accountID = accountA;
    key.capabilities = std::move(capabilities);
    return key;
}

// The key store on a fake B2 whose answers the test holds back and lets go at will.
class KeyStoreConnecting : public ::testing::Test {
protected:
    // Construction order follows the dependencies: the log needs the settings, the keychain needs
    // the secrets, settings and log, and the store needs all of them.
    void SetUp() override
    {
        // Stops the test at once if no temporary directory could be made, since the settings file
        // lives there.
        ASSERT_TRUE(m_dir.isValid());
        settings = std::make_unique<Settings>(m_dir.filePath(QStringLiteral("settings.ini")));
        log = std::make_unique<ActivityLog>(*settings, QString());
        keychain = std::make_unique<Keychain>(secrets, *settings, log.get());
        // The authorization URL uses https because a plain http URL is refused before any request
        // is sent (see the plain-HTTP test below).
        auto services = std::make_shared<ProcessServices>(fake.transport, std::make_shared<nuvelo::B2NullLogSink>(),
                                                          "https://auth.fake.example",
                                                          std::make_shared<nuvelo::testsupport::FakeSleeper>());
        store = std::make_unique<KeyStore>(*keychain, *settings, *log, services);
    }

    // Stores the key as if it had been added and named before, so connecting writes nothing back.
    StoredKey stored(const KeysFakeKey& key, const QString& label)
    {
        fake.add(key);
        keychain->saveKey(QString::fromStdString(key.keyID), QString::fromStdString(key.secret), label,
                          QString::fromStdString(key.accountID));
        keychain->saveAccountName(QStringLiteral("Studio"), QString::fromStdString(key.accountID));
        // EXPECT is used rather than ASSERT because gtest's fatal assertions only compile in
        // functions returning void, and this one returns a StoredKey.
        EXPECT_TRUE(keysReloaded(*store));
        return StoredKey{QString::fromStdString(key.keyID), label, QString::fromStdString(key.accountID)};
    }

    // Callers wrap this in ASSERT_TRUE so a connect that never finishes fails the test instead of
    // letting it check a half-done state.
    bool connected() { return keysWaitUntil([&] { return !store->isConnecting(); }); }

    // Declaration order sets destruction order: the store goes first and the temporary directory
    // last, so every object that holds a reference to an earlier member is gone before that member
    // is.
    QTemporaryDir m_dir;
    KeysFakeB2 fake;
    InMemorySecretStore secrets;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<ActivityLog> log;
    std::unique_ptr<Keychain> keychain;
    std::unique_ptr<KeyStore> store;
};

TEST_F(KeyStoreConnecting, QuickSwitchEndsOnTheNewestKeyWhenOlderConnectionsFinishLast)
{
    const StoredKey a = stored(keyWith("keyA"), QStringLiteral("Alpha"));
    const StoredKey b = stored(keyWith("keyB"), QStringLiteral("Beta"));
    // Each hold is tied to the next request for that key ID, so firstA catches the first connect
    // to keyA and secondA the third.
    const auto firstA = fake.holdNextAuthorization("keyA");
    const auto onlyB = fake.holdNextAuthorization("keyB");
    const auto secondA = fake.holdNextAuthorization("keyA");
    QSignalSpy sessions(store.get(), &KeyStore::sessionChanged);

    store->connect(a);
    // Waiting for each request before the next connect keeps all three authorizations in flight at
    // once and in a known order.
    ASSERT_TRUE(fake.transport->waitForRequests(1));
    store->connect(b);
    ASSERT_TRUE(fake.transport->waitForRequests(2));
    store->connect(a);
    ASSERT_TRUE(fake.transport->waitForRequests(3));

    // Only the newest attempt is let go first, so the session must come from it alone.
    secondA->release();
    ASSERT_TRUE(connected());
    ASSERT_TRUE(store->session());
    // The client pointer is kept because the stale keyA answer is for the same key; only the
    // pointer shows whether it replaced the session.
    const auto newestClient = store->session()->client();

    // The superseded answers arrive only now, after the newest one, and must change nothing.
    onlyB->release();
    firstA->release();
    // Workers are joined and then queued events drained so any late result has been delivered
    // before the checks run.
    store->waitForWorkers();
    keysDrainEvents();

    ASSERT_TRUE(store->session());
    EXPECT_EQ(store->session()->key(), a);
    EXPECT_EQ(store->session()->client(), newestClient);
    EXPECT_EQ(store->lastAttempted(), a);
    EXPECT_FALSE(store->connectionFailure().has_value());
    EXPECT_FALSE(store->isConnecting());
    // One sessionChanged signal and one "Connected" line prove that neither late answer was
    // applied.
    EXPECT_EQ(sessions.count(), 1);
    EXPECT_EQ(keysEntriesStartingWith(*log, QStringLiteral("Connected with key ")).size(), 1);
}

TEST_F(KeyStoreConnecting, SwitchingToAnotherKeyIsNotUndoneByTheSlowerFirstConnection)
{
    const StoredKey a = stored(keyWith("keyA"), QStringLiteral("Alpha"));
    const StoredKey b = stored(keyWith("keyB"), QStringLiteral("Beta"));
    const auto slowA = fake.holdNextAuthorization("keyA");

    store->connect(a);
    ASSERT_TRUE(fake.transport->waitForRequests(1));
    store->connect(b);
    // The keyB attempt is not held, so connecting ends with keyA's request still pending.
    ASSERT_TRUE(connected());
    slowA->release();
    store->waitForWorkers();
    keysDrainEvents();

    ASSERT_TRUE(store->session());
    EXPECT_EQ(store->session()->key(), b);
    EXPECT_EQ(keysEntries(*log, QStringLiteral("Connected with key Beta")).size(), 1);
    EXPECT_TRUE(keysEntries(*log, QStringLiteral("Connected with key Alpha")).isEmpty());
}

TEST_F(KeyStoreConnecting, AFirstConnectionNamesTheAccountAndTheKeyAndLearnsTheAccountID)
{
    KeysFakeKey key = keyWith("keyN", {"listKeys", "listBuckets"});
    key.keyName = "backups-key";
    fake.add(key);
    // Saved with neither label nor account ID, which is why the store lists it as "Unnamed key"
    // until it connects.
    keychain->saveKey(QStringLiteral("keyN"), QString::fromStdString(key.secret), std::nullopt, std::nullopt);
    ASSERT_TRUE(keysReloaded(*store));
    ASSERT_EQ(store->keys().size(), 1);
    EXPECT_EQ(store->keys().front().label, QStringLiteral("Unnamed key"));

    // With listKeys the connection can fetch the B2 key name "backups-key" and write it, with the
    // account ID and an account name, back to the keychain.
    store->connect(store->keys().front());
    ASSERT_TRUE(connected());

    ASSERT_TRUE(store->session());
    EXPECT_EQ(store->session()->key(),
              (StoredKey{QStringLiteral("keyN"), QStringLiteral("backups-key"), QString::fromStdString(accountA)}));
    EXPECT_EQ(keychain->keyAccountID(QStringLiteral("keyN")), QString::fromStdString(accountA));
    EXPECT_EQ(keychain->keyLabel(QStringLiteral("keyN")), QStringLiteral("backups-key"));
    // The account name joins the region taken from the storage URL with the last four characters
    // of the account ID.
    EXPECT_EQ(keychain->accountName(QString::fromStdString(accountA)), QStringLiteral("us-west-004 (1234)"));
    EXPECT_EQ(store->keys().front().label, QStringLiteral("backups-key"));

    const auto named = keysEntries(*log, QStringLiteral("Named this account us-west-004 (1234)"));
    ASSERT_EQ(named.size(), 1);
    EXPECT_EQ(named.front().detail, QString::fromStdString(accountA)
                                        + QStringLiteral(". Taken from the region it is in. Rename it to whatever you "
                                                         "call it."));
    EXPECT_EQ(keysEntries(*log, QStringLiteral("Named this key backups-key from Backblaze")).size(), 1);
    const auto connectedLine = keysEntries(*log, QStringLiteral("Connected with key backups-key"));
    ASSERT_EQ(connectedLine.size(), 1);
    // The capabilities were given as listKeys, listBuckets and appear sorted as "listBuckets,
    // listKeys" after the key ID.
    EXPECT_EQ(connectedLine.front().detail, QStringLiteral("keyN - permits: listBuckets, listKeys"));

    EXPECT_EQ(store->liveNamesAccountID(), QString::fromStdString(accountA));
    EXPECT_EQ(store->liveKeyNames().value(QStringLiteral("keyN")), QStringLiteral("backups-key"));
}

TEST_F(KeyStoreConnecting, WithoutARegionTheAccountIsNamedFromItsID)
{
    KeysFakeKey key = keyWith("keyR");
    // The host's first label is "storage", not "s3", so no region can be read and the name falls
    // back to the account ID alone.
    key.s3URL = std::string("https://storage.example.com");
    fake.add(key);
    keychain->saveKey(QStringLiteral("keyR"), QString::fromStdString(key.secret), QStringLiteral("R"), std::nullopt);
    ASSERT_TRUE(keysReloaded(*store));

    store->connect(store->keys().front());
    ASSERT_TRUE(connected());

    EXPECT_EQ(keychain->accountName(QString::fromStdString(accountA)), QStringLiteral("Account 1234"));
    EXPECT_EQ(store->currentAccountName(), QStringLiteral("Account 1234"));
}

TEST_F(KeyStoreConnecting, AKeyThatCannotListKeysConnectsWithoutNamesAndKeepsNoLiveList)
{
    fake.add(keyWith("keyQ", {"listBuckets"}));
    // Without listKeys nothing is fetched, so the label stays unset and no live name list is kept,
    // as the b2_list_keys count of zero confirms.
    keychain->saveKey(QStringLiteral("keyQ"), QStringLiteral("secret-keyQ"), std::nullopt, std::nullopt);
    ASSERT_TRUE(keysReloaded(*store));

    store->connect(store->keys().front());
    ASSERT_TRUE(connected());

    ASSERT_TRUE(store->session());
    EXPECT_EQ(store->session()->key().label, QStringLiteral("Unnamed key"));
    EXPECT_EQ(keychain->keyLabel(QStringLiteral("keyQ")), std::nullopt);
    EXPECT_TRUE(store->liveKeyNames().isEmpty());
    EXPECT_FALSE(store->liveNamesAccountID().has_value());
    EXPECT_EQ(fake.transport->count("b2_list_keys"), 0u);
}

TEST_F(KeyStoreConnecting, AMissingSecretKeepsTheSessionAndSaysWhatToDo)
{
    const StoredKey a = stored(keyWith("keyA"), QStringLiteral("Alpha"));
    store->connect(a);
    ASSERT_TRUE(connected());
    const auto session = store->session();
    ASSERT_TRUE(session);
    const auto linesBefore = log->entries().size();

    // This key ID has no secret in the keychain, so the attempt fails before any network request.
    const StoredKey ghost{QStringLiteral("0123456789abcdef"), QStringLiteral("Ghost"), std::nullopt};
    store->connect(ghost);
    ASSERT_TRUE(keysWaitUntil([&] { return !store->isConnecting(); }));
    EXPECT_EQ(store->session(), session);
    EXPECT_EQ(store->lastAttempted(), ghost);
    EXPECT_EQ(store->connectionFailure(),
              (ConnectionFailure{Kind::keyMissing, QStringLiteral("Ferrowind has no stored secret for 012345\u2026cdef. "
                                                                  "Remove this key and add it again.")}));
    // A missing secret leaves the earlier session in place and writes no log line, unlike the
    // failures below.
    EXPECT_EQ(log->entries().size(), linesBefore);
}

TEST_F(KeyStoreConnecting, ARejectedKeyEndsTheSessionAndIsLogged)
{
    const StoredKey a = stored(keyWith("keyA"), QStringLiteral("Alpha"));
    store->connect(a);
    ASSERT_TRUE(connected());
    KeysFakeKey wrong = keyWith("keyW");
    // The keychain holds a different secret from the fake's "secret-keyW", so the fake rejects the
    // authorization.
    keychain->saveKey(QStringLiteral("keyW"), QStringLiteral("not-the-secret"), QStringLiteral("Wrong"),
                      QString::fromStdString(accountA));
    fake.add(wrong);
    ASSERT_TRUE(keysReloaded(*store));

    store->connect(StoredKey{QStringLiteral("keyW"), QStringLiteral("Wrong"), QString::fromStdString(accountA)});
    ASSERT_TRUE(connected());

    // A rejection clears the session that keyA had set up.
    EXPECT_EQ(store->session(), nullptr);
    const QString rejected = QStringLiteral("Backblaze rejected this key. It has been deleted, or it reached the "
                                            "lifetime it was created with.");
    EXPECT_EQ(store->connectionFailure(), (ConnectionFailure{Kind::keyRejected, rejected}));
    const auto lines = keysEntries(*log, QStringLiteral("Could not connect with key Wrong"));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines.front().level, nuvelo::B2LogLevel::error);
    EXPECT_EQ(lines.front().category, QStringLiteral("auth"));
    EXPECT_EQ(lines.front().detail, rejected);
    // No log detail may contain the wrong secret text that was sent.
    for (const LogEntry& entry : log->entries())
        EXPECT_FALSE(entry.detail.value_or(QString()).contains(QStringLiteral("not-the-secret")));
}

TEST_F(KeyStoreConnecting, ASecretStoreFailureIsReportedInItsOwnWords)
{
    const StoredKey a = stored(keyWith("keyA"), QStringLiteral("Alpha"));
    // Makes keychain reads fail with this status, which must come through unchanged in the failure
    // message.
    secrets.failRead = -25308;

    store->connect(a);
    ASSERT_TRUE(keysWaitUntil([&] { return !store->isConnecting(); }));
    EXPECT_EQ(store->session(), nullptr);
    EXPECT_EQ(store->connectionFailure(), (ConnectionFailure{Kind::other, QStringLiteral("The secret store failed with status -25308")}));
    // Unlike a missing secret, a failing secret store is logged as a connection failure.
    EXPECT_EQ(keysEntries(*log, QStringLiteral("Could not connect with key Alpha")).size(), 1);
}

TEST_F(KeyStoreConnecting, KeysNoLongerListedByB2SortAfterTheMasterKey)
{
    const StoredKey master = stored(keyWith(accountA, {"listKeys", "listBuckets"}), QStringLiteral("Zulu master"));
    stored(keyWith("keyB"), QStringLiteral("Bravo"));
    stored(keyWith("keyC"), QStringLiteral("Charlie"));
    // keyGone is saved only in the keychain, never added to the fake, so B2 does not list it.
    keychain->saveKey(QStringLiteral("keyGone"), QStringLiteral("x"), QStringLiteral("Alpha gone"),
                      QString::fromStdString(accountA));
    ASSERT_TRUE(keysReloaded(*store));

    store->connect(master);
    ASSERT_TRUE(connected());

    const QList<StoredAccount> accounts = store->accounts();
    ASSERT_EQ(accounts.size(), 1);
    EXPECT_EQ(accounts.front().name, QStringLiteral("Studio"));
    QStringList order;
    for (const StoredKey& key : accounts.front().keys)
        order << key.label;
    // The master key comes first despite its label, the listed keys follow by label, and the
    // unlisted key comes last even though "Alpha gone" sorts first alphabetically.
    EXPECT_EQ(order, (QStringList{QStringLiteral("Zulu master"), QStringLiteral("Bravo"), QStringLiteral("Charlie"),
                                  QStringLiteral("Alpha gone")}));
}

TEST_F(KeyStoreConnecting, AnAuthorizationURLTheLibraryRefusesFailsTheConnectionInWords)
{
    const StoredKey a = stored(keyWith("keyA"), QStringLiteral("Alpha"));
    // A second store sharing the fixture's keychain, settings and log, but with a plain http
    // authorization URL.
    auto refused = std::make_shared<ProcessServices>(fake.transport, std::make_shared<nuvelo::B2NullLogSink>(),
                                                     "http://example.com");
    KeyStore plainHTTP(*keychain, *settings, *log, refused);

    plainHTTP.connect(a);
    ASSERT_TRUE(keysWaitUntil([&] { return !plainHTTP.isConnecting(); }));

    ASSERT_TRUE(plainHTTP.connectionFailure().has_value());
    EXPECT_EQ(plainHTTP.connectionFailure()->kind, Kind::other);
    EXPECT_TRUE(plainHTTP.connectionFailure()->message.contains(QStringLiteral("https")));
    // The refusal happens before any request reaches the transport.
    EXPECT_EQ(fake.transport->count(), 0u);
}

// ---- Texts ----

std::exception_ptr apiError(int status, const char* code, const char* message)
{
    // Wraps an API error as an exception_ptr, the form connectionFailureFor and addErrorMessage
    // take.
    return std::make_exception_ptr(nuvelo::B2Error::api(nuvelo::B2APIError{status, code, message}));
}

TEST(ConnectionFailureText, EachErrorMapsToItsKindAndText)
{
    // Kept as a value so the expected text can be built from its own description.
    const auto badToken = nuvelo::B2Error::api(nuvelo::B2APIError{401, "bad_auth_token", "Invalid token"});
    // A 401 counts as a rejection only for the "unauthorized" code; an empty API message gives the
    // default text, otherwise the message is used. bad_auth_token falls to other, 429 and 503 are
    // reported as temporary, and transport and secret store errors keep their own text.
    const struct {
        std::exception_ptr error;
        ConnectionFailure expected;
    } cases[] = {
        {apiError(401, "unauthorized", ""),
         {Kind::keyRejected, QStringLiteral("Backblaze rejected this key. It has been deleted, or it reached the "
                                            "lifetime it was created with.")}},
        {apiError(401, "unauthorized", "The key was deleted"), {Kind::keyRejected, QStringLiteral("The key was deleted")}},
        {std::make_exception_ptr(badToken), {Kind::other, QString::fromStdString(badToken.description())}},
        {apiError(503, "service_unavailable", "busy"),
         {Kind::unreachable, QStringLiteral("Backblaze returned 503. This is usually temporary.")}},
        {apiError(429, "too_many_requests", "slow down"),
         {Kind::unreachable, QStringLiteral("Backblaze returned 429. This is usually temporary.")}},
        {std::make_exception_ptr(nuvelo::B2TransportError(nuvelo::B2TransportError::Code::cannotConnect,
                                                          "Could not connect to the server.")),
         {Kind::unreachable, QStringLiteral("Could not connect to the server.")}},
        {std::make_exception_ptr(KeychainFailure(-25293)), {Kind::other, QStringLiteral("The secret store failed with status -25293")}},
    };
    // Streaming the expected message names the failing row in gtest's output.
    for (const auto& c : cases)
        EXPECT_EQ(KeyStore::connectionFailureFor(c.error), c.expected) << c.expected.message.toStdString();
}

TEST(AddErrorText, RejectionsAndOutagesAreToldApart)
{
    // Passing false asks to check both the keyID and the applicationKey; true, as for a key whose
    // ID is already known, mentions only the applicationKey.
    const QString typed = QStringLiteral("Backblaze did not accept this key. Check the keyID and the applicationKey, "
                                         "and try again.");
    const QString known = QStringLiteral("Backblaze did not accept this key. Check the applicationKey and try again.");
    EXPECT_EQ(KeyStore::addErrorMessage(apiError(401, "bad_auth_token", "x"), false), typed);
    EXPECT_EQ(KeyStore::addErrorMessage(apiError(401, "unauthorized", ""), true), known);
    EXPECT_EQ(KeyStore::addErrorMessage(apiError(500, "internal_error", "x"), false),
              QStringLiteral("Backblaze returned 500. This is usually temporary, so try again in a moment."));
    EXPECT_EQ(KeyStore::addErrorMessage(std::make_exception_ptr(nuvelo::B2TransportError(
                                            nuvelo::B2TransportError::Code::timedOut, "The request timed out.")),
                                        false),
              QStringLiteral("Ferrowind could not reach Backblaze. The request timed out."));
    // AddFailure carries the label of the existing copy, shown in curly quotes.
    EXPECT_EQ(KeyStore::addErrorMessage(std::make_exception_ptr(KeyStore::AddFailure(QStringLiteral("Work"))), false),
              QStringLiteral("This key is already in Ferrowind, as \u201CWork\u201D. Remove it first if you want to "
                             "replace it."));
    // A secret store that is unavailable has its own message passed through unchanged.
    EXPECT_EQ(KeyStore::addErrorMessage(std::make_exception_ptr(KeychainFailure(
                                            KeychainFailure::storeUnavailable, QStringLiteral("No secret store."))),
                                        false),
              QStringLiteral("No secret store."));
}

TEST(ShortKeyID, LongIDsAreShortenedAroundAnEllipsis)
{
    // Twelve characters stay whole; thirteen are cut to the first 6 and last 4, "123456…0123".
    EXPECT_EQ(KeyStore::shortKeyID(QStringLiteral("123456789012")), QStringLiteral("123456789012"));
    EXPECT_EQ(KeyStore::shortKeyID(QStringLiteral("1234567890123")), QStringLiteral("123456\u20260123"));
}

// The region is the second dot-separated host label, taken only when the first is "s3"; scheme and
// port do not matter, and a host with no second label or no URL gives nothing.
TEST(RegionOfAuthorization, TheSecondLabelOfAnS3Host)
{
    const struct {
        std::optional<std::string> s3URL;
        std::optional<QString> region;
    } cases[] = {
        {std::string("https://s3.us-west-004.backblazeb2.com"), QStringLiteral("us-west-004")},
        {std::string("http://s3.eu-central-003.localhost:8080"), QStringLiteral("eu-central-003")},
        {std::string("https://storage.us-west-004.backblazeb2.com"), std::nullopt},
        {std::string("https://s3"), std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh authorization each pass so only s3URL differs between rows.
        nuvelo::B2Authorization authorization;
        authorization.storage.s3URL = c.s3URL;
        EXPECT_EQ(regionOfAuthorization(authorization), c.region) << c.s3URL.value_or("none");
    }
}

TEST(ProcessServicesTest, ClientsShareTheTransportLogAndAuthorizationURL)
{
    // The variable is process-wide, so its prior value is saved and restored afterwards.
    const QByteArray previous = qgetenv(ProcessServices::authorizationURLVariable);
    qputenv(ProcessServices::authorizationURLVariable, " http://127.0.0.1:4321 ");
    // Surrounding spaces are trimmed from the variable's value; with it unset the public B2 API
    // URL is used.
    EXPECT_EQ(ProcessServices::authorizationURLFromEnvironment(), "http://127.0.0.1:4321");
    qunsetenv(ProcessServices::authorizationURLVariable);
    EXPECT_EQ(ProcessServices::authorizationURLFromEnvironment(), "https://api.backblazeb2.com");
    // isNull tells an unset variable from one set to an empty value, so only a variable that
    // existed is put back.
    if (!previous.isNull())
        qputenv(ProcessServices::authorizationURLVariable, previous);

    const std::string agent = ProcessServices::userAgent();
    // rfind with position 0 is a starts-with check; the version and build macros must be string
    // literals to join the adjacent literals.
    EXPECT_EQ(agent.rfind("Ferrowind/" FERROWIND_SHORT_VERSION "+Linux/", 0), 0u) << agent;
    EXPECT_TRUE(agent.ends_with(" (build " FERROWIND_BUILD_NUMBER ")")) << agent;

    auto transport = std::make_shared<nuvelo::testsupport::FakeTransport>();
    auto log = std::make_shared<nuvelo::B2NullLogSink>();
    const ProcessServices services(transport, log, "http://127.0.0.1:4321");
    const auto first = services.makeClient(QStringLiteral("k1"), QStringLiteral("s1"));
    const auto second = services.makeClient(QStringLiteral("k2"), QStringLiteral("s2"));
    // Each makeClient call gives a distinct client, yet all share the transport and log sink
    // passed to the services.
    EXPECT_NE(first, second);
    EXPECT_EQ(first->transportPointer(), second->transportPointer());
    EXPECT_EQ(first->logPointer(), second->logPointer());
    EXPECT_EQ(first->authorizationURL(), "http://127.0.0.1:4321");
    EXPECT_EQ(first->credentials().keyID, "k1");
    // Sampled 100 times to check jitter stays within [0, 1).
    for (int i = 0; i < 100; ++i) {
        const double jitter = first->jitter();
        EXPECT_GE(jitter, 0.0);
        EXPECT_LT(jitter, 1.0);
    }
}

TEST(DuplicatedStrings, OnlyRepeatedOnesCount)
{
    // Each string appearing more than once is returned once: "a" occurs three times and yields
    // {"a"}, while "b" and "c" are left out; empty input gives an empty set.
    EXPECT_EQ(KeyStore::duplicatedStrings({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("a"),
                                           QStringLiteral("c"), QStringLiteral("a")}),
              QSet<QString>{QStringLiteral("a")});
    EXPECT_TRUE(KeyStore::duplicatedStrings({}).isEmpty());
}

} // namespace
