/*
 * Checks how KeyStore::secondSession picks a stored key for an account other than the current one,
 * against an in-process emulator. The fixture wires settings in a temporary directory, a log, a
 * Keychain over an in-memory secret store and a KeyStore whose services point at the emulator. It
 * then creates the other account and two of its buckets. Tests store keys with hold or
 * holdWithoutSecret, call ask and sort errors with failureOf. The last test calls the static
 * capabilityShortfall on a hand-built authorization.
 */
#include "ActivityLog.h"
#include "KeyStore.h"
#include "Keychain.h"
#include "ProcessServices.h"
#include "Settings.h"

#include "support/InMemorySecretStore.h"
#include "support/KeysTestSupport.h"

#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2CurlTransport.h"
#include "Nuvelo/core/B2Error.h"
#include "Nuvelo/testsupport/FakeSleeper.h"

#include "b2emu/Emulator.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

using nuvelo::B2Capability;
using Failure = KeyStore::SecondSessionFailure;

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

// Second sessions for another account, from keys held in an in-memory secret store, against the emulator.
class SecondSessions : public ::testing::Test {
protected:
    // Construction follows dependency: the log reads settings, and the keychain takes the secret
    // store, settings and log. The store takes all three plus the services.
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
        other = emulator.createAccount();
        bucketA = emulator.createBucket(other.accountID, "bucket-a");
        bucketB = emulator.createBucket(other.accountID, "bucket-b");
    }

    // Stores a key of the other account, named and with its account.
    void hold(const b2emu::Credentials& credentials, const QString& label)
    {
        // The store only sees the new key after reading the keychain again, so the helper reloads
        // and asserts that the reload finished.
        keychain->saveKey(q(credentials.keyID), q(credentials.applicationKey), label, q(other.accountID));
        ASSERT_TRUE(keysReloaded(*store));
    }

    // A stored key of the other account whose secret cannot be read.
    void holdWithoutSecret(const QString& keyID, const QString& label)
    {
        // Writes straight into the secret store under the keychain's key service, skipping
        // Keychain::saveKey. The item carries the other account's ID, while its stored bytes are
        // the two given here.
        secrets.store(SecretStore::Item{Keychain::keyService, keyID, label, q(other.accountID), false},
                      QByteArray("\xff\xfe", 2));
        ASSERT_TRUE(keysReloaded(*store));
    }

    // Every key made here belongs to the other account; buckets and prefix, when given, restrict
    // it on the emulator.
    b2emu::Credentials key(std::vector<std::string> capabilities, std::vector<std::string> buckets = {},
                           std::optional<std::string> prefix = std::nullopt)
    {
        return emulator.createKey(other.accountID, std::move(capabilities), std::move(buckets), std::move(prefix));
    }

    struct Outcome {
        std::shared_ptr<B2Session> session;
        std::exception_ptr error;
    };

    // Starts the request and pumps events until its callback fills outcome. On a timeout the
    // failed expectation is recorded and an empty Outcome comes back, so later assertions fail
    // instead of reading an empty optional.
    Outcome ask(const CapabilitySet& needs, const std::optional<std::string>& bucketID = std::nullopt,
                const QString& prefix = {})
    {
        std::optional<Outcome> outcome;
        store->secondSession(q(other.accountID), needs,
                             bucketID ? std::optional<QString>(q(*bucketID)) : std::nullopt, prefix,
                             [&](std::shared_ptr<B2Session> s, std::exception_ptr e) { outcome = Outcome{s, e}; });
        EXPECT_TRUE(keysWaitUntil([&] { return outcome.has_value(); }));
        return outcome.value_or(Outcome{});
    }

    // Only KeyStore::SecondSessionFailure comes back as a value. Any other exception, such as the
    // client's B2Error, yields nullopt, which lets a test tell the store's summary from a key's
    // own error.
    static std::optional<Failure> failureOf(const std::exception_ptr& error)
    {
        try {
            std::rethrow_exception(error);
        } catch (const Failure& failure) {
            return failure;
        } catch (...) {
            return std::nullopt;
        }
    }

    // Members are destroyed in reverse order, so the store goes before the keychain, log and
    // settings it refers to. The temporary directory outlives the settings file inside it.
    QTemporaryDir m_dir;
    b2emu::Emulator emulator;
    b2emu::Credentials other;
    std::string bucketA;
    std::string bucketB;
    InMemorySecretStore secrets;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<ActivityLog> log;
    std::unique_ptr<Keychain> keychain;
    std::unique_ptr<KeyStore> store;
};

// A function, not a global: the capability constants live in another translation unit.
CapabilitySet writeAndDelete()
{
    return {B2Capability::writeFiles, B2Capability::deleteFiles};
}

// The unreadable key comes first yet does not end the search: it is logged under auth with advice,
// and the capable key wins. A second session leaves the current session and the last attempted key
// untouched.
TEST_F(SecondSessions, AKeyWithoutASecretIsPassedOverForACapableOne)
{
    holdWithoutSecret(QStringLiteral("!first"), QStringLiteral("Lost"));
    const auto capable = key({"listBuckets", "listFiles", "writeFiles", "deleteFiles"});
    hold(capable, QStringLiteral("Writer"));

    const Outcome outcome = ask(writeAndDelete());

    ASSERT_TRUE(outcome.session) << KeyStore::errorText(outcome.error).toStdString();
    EXPECT_EQ(outcome.session->key(), (StoredKey{q(capable.keyID), QStringLiteral("Writer"), q(other.accountID)}));
    const auto line = keysEntries(*log, QStringLiteral("Could not authorize with key Lost"));
    ASSERT_EQ(line.size(), 1);
    EXPECT_EQ(line.front().category, QStringLiteral("auth"));
    EXPECT_EQ(line.front().detail, QStringLiteral("Ferrowind has no stored secret for \u201CLost\u201D. Remove that key "
                                                  "and add it again. Trying the next key for this account."));
    EXPECT_EQ(store->session(), nullptr) << "a second session is not the current one";
    EXPECT_FALSE(store->lastAttempted().has_value());
}

// A key that authorizes but lacks write and delete gives a noCapableKey failure. It names the
// sorted missing capabilities and one tried entry per key, and one log line says the key cannot do
// this.
TEST_F(SecondSessions, AKeyLackingCapabilitiesIsNamedWithWhatItLacks)
{
    hold(key({"listBuckets", "listFiles", "readFiles"}), QStringLiteral("Reader"));

    const Outcome outcome = ask(writeAndDelete());

    const auto failure = failureOf(outcome.error);
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, Failure::noCapableKey({QStringLiteral("deleteFiles"), QStringLiteral("writeFiles")},
                                              {QStringLiteral("Reader (lacks deleteFiles, writeFiles)")}));
    EXPECT_EQ(failure->description(),
              QStringLiteral("None of Ferrowind's keys for that account can do this. It needs deleteFiles, writeFiles. "
                             "Tried: Reader (lacks deleteFiles, writeFiles). Add that account's Master Application "
                             "Key, or one with those permissions."));
    EXPECT_EQ(keysEntries(*log, QStringLiteral("Key Reader cannot do this")).size(), 1);
}

// The key is limited to bucket A. Asking for bucket B rejects it, while asking for bucket A or for
// no bucket at all accepts it.
TEST_F(SecondSessions, ABucketLimitCountsOnlyWhenABucketIsNamed)
{
    hold(key({"listBuckets", "listFiles", "writeFiles", "deleteFiles"}, {bucketA}), QStringLiteral("Bucket A"));

    const auto elsewhere = failureOf(ask(writeAndDelete(), bucketB).error);
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(elsewhere->tried(), QStringList{QStringLiteral("Bucket A (is restricted to another bucket)")});

    EXPECT_TRUE(ask(writeAndDelete(), bucketA).session);
    EXPECT_TRUE(ask(writeAndDelete()).session);
}

// The prefix limit rejects work on the whole bucket, which is the empty prefix. A requested prefix
// passes when it starts with the key's prefix, as photos/2024/ does; phot is shorter and could
// reach names outside photos/, so it fails.
TEST_F(SecondSessions, ANamePrefixLimitCountsAgainstWorkOnTheWholeBucket)
{
    hold(key({"listBuckets", "listFiles", "writeFiles", "deleteFiles"}, {bucketA}, "photos/"),
         QStringLiteral("Photos"));

    const auto whole = failureOf(ask(writeAndDelete(), bucketA).error);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->tried(),
              QStringList{QStringLiteral("Photos (is restricted to files starting with \u201Cphotos/\u201D)")});

    EXPECT_TRUE(ask(writeAndDelete(), bucketA, QStringLiteral("photos/2024/")).session);
    EXPECT_FALSE(ask(writeAndDelete(), bucketA, QStringLiteral("phot")).session);
}

TEST_F(SecondSessions, WhenNoKeyAuthorizesTheLastKeysErrorIsThrown)
{
    holdWithoutSecret(QStringLiteral("!first"), QStringLiteral("Lost"));
    const auto deleted = key({"listBuckets"});
    keychain->saveKey(q(deleted.keyID), QStringLiteral("K000wrong"), QStringLiteral("Wrong"), q(other.accountID));
    ASSERT_TRUE(keysReloaded(*store));

    const Outcome outcome = ask(writeAndDelete());

    // The second key uses a real key ID with a wrong secret, so the emulator refuses it with
    // status 401. When every key fails, that last key's own error is passed on unwrapped, and its
    // log line says no key is left.
    ASSERT_TRUE(outcome.error);
    EXPECT_FALSE(failureOf(outcome.error)) << "the second key's own error, not a summary";
    try {
        std::rethrow_exception(outcome.error);
    } catch (const nuvelo::B2Error& error) {
        ASSERT_TRUE(error.apiError());
        EXPECT_EQ(error.apiError()->status, 401);
    } catch (...) {
        ADD_FAILURE() << "expected the client's error";
    }
    const auto last = keysEntries(*log, QStringLiteral("Could not authorize with key Wrong"));
    ASSERT_EQ(last.size(), 1);
    EXPECT_TRUE(last.front().detail->endsWith(QStringLiteral("No other key of this account is left to try.")));
}

TEST_F(SecondSessions, AnAccountWithoutKeys)
{
    const auto failure = failureOf(ask(writeAndDelete()).error);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->description(), QStringLiteral("Ferrowind holds no key for that account."));
}

TEST(CapabilityShortfall, ReasonsInOrder)
{
    nuvelo::B2Authorization authorization;
    authorization.accountID = "acc";
    authorization.storage.allowed.capabilities = {B2Capability::listFiles, B2Capability::writeFiles};
    authorization.storage.allowed.buckets = {{"b1", std::string("one")}};
    authorization.storage.allowed.namePrefix = std::string("docs/");
    const B2Session session(StoredKey{QStringLiteral("k"), QStringLiteral("K"), QStringLiteral("acc")}, nullptr,
                            authorization);

    // Each case gives the needs, the bucket and prefix asked for, and the expected reason, with
    // nullopt for none. The first case breaks all three limits but reports only capabilities, so
    // capabilities are checked first. The second shows that bucket and prefix limits do not count
    // without a bucket.
    const struct {
        CapabilitySet needs;
        std::optional<QString> bucket;
        QString prefix;
        std::optional<QString> reason;
    } cases[] = {
        {{B2Capability::writeFiles, B2Capability::readFiles, B2Capability::deleteFiles},
         QStringLiteral("b1"),
         {},
         QStringLiteral("lacks deleteFiles, readFiles")},
        {{B2Capability::writeFiles}, std::nullopt, {}, std::nullopt},
        {{B2Capability::writeFiles}, QStringLiteral("b2"), {}, QStringLiteral("is restricted to another bucket")},
        {{B2Capability::writeFiles},
         QStringLiteral("b1"),
         {},
         QStringLiteral("is restricted to files starting with \u201Cdocs/\u201D")},
        {{B2Capability::writeFiles}, QStringLiteral("b1"), QStringLiteral("docs/"), std::nullopt},
        {{}, QStringLiteral("b1"), QStringLiteral("docs/2024/"), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KeyStore::capabilityShortfall(session, c.needs, c.bucket, c.prefix), c.reason)
            << c.reason.value_or(QStringLiteral("none")).toStdString();
}

} // namespace
