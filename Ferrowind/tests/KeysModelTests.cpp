/*
 * Checks KeysModel against an emulated B2 held by KeysEmulatorWorld: listing across pages with
 * file-manager sorting, creating keys (including tries sent again after lost answers and the
 * deletion of the keys those tries left), deleting with a failure part way, switching sessions,
 * and work that outlives its pane through the shared ConfirmedWork counts. The fixture's helpers
 * start one asynchronous call on the model and pump events through keysWaitUntil until that call's
 * completion callback sets a flag. Faults are injected per endpoint on the emulator, in the order
 * the tests expect them to be hit, and are cleared after each wait. Log entries are read back
 * through world.entries. Looping tests make a new account for each case and clear the log and the
 * shown key at its end, so each case sees only its own entries and created key.
 */
#include "AppDelegate.h"
#include "ConfirmedWork.h"
#include "KeysModel.h"

#include "support/KeysEmulatorWorld.h"
#include "support/QtPrinters.h"

#include <QSet>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

using nuvelo::B2ApplicationKey;
using nuvelo::B2Capability;

// Builds a key with only its ID and name set, both to `id`. That is enough to pass to a call that
// takes keys the model never listed, as the test that runs before any load does.
B2ApplicationKey listedKey(const std::string& id)
{
    B2ApplicationKey key;
    key.applicationKeyID = id;
    key.keyName = id;
    return key;
}

// The model's key names in the order the model holds them, so sorting can be checked by position.
QStringList names(const KeysModel& model)
{
    QStringList out;
    for (const auto& key : model.keys())
        out << QString::fromStdString(key.keyName);
    return out;
}

// Every key B2 holds for the client's account, by ID.
std::map<std::string, B2ApplicationKey> keysByID(nuvelo::B2Client& client)
{
    // Keyed by ID so that two snapshots can be compared: an ID in a later map but not in an
    // earlier one is a key made in between. It reads through the client, not the model, so it
    // shows what B2 holds whatever the model believes.
    std::map<std::string, B2ApplicationKey> byID;
    for (auto& key : client.allKeys(100).collect({}))
        byID.emplace(key.applicationKeyID, std::move(key));
    return byID;
}

// Shared fixture: one emulated world and one model whose log is the world's, so every entry the
// model writes can be found through world.entries.
struct KeysModelTest : ::testing::Test {
    KeysEmulatorWorld world;
    // Declared after `world` on purpose: members are built in declaration order, and the model
    // takes a reference to the world's log, which must already exist.
    KeysModel model{*world.log};

    // Starts a load and pumps events until its callback runs. It returns keysWaitUntil's answer,
    // so a callback that never comes makes the calling ASSERT fail instead of letting the test go
    // on with stale state.
    bool loaded(const std::shared_ptr<B2Session>& session)
    {
        bool done = false;
        model.load(session, [&] { done = true; });
        return keysWaitUntil([&] { return done; });
    }
    // Creates with listFiles and readFiles, optionally limited to `buckets`. The two nullopt
    // arguments stay unset in every create made through this helper.
    bool created(const QString& name, const QStringList& buckets = {})
    {
        bool done = false;
        model.create(name, {B2Capability::listFiles, B2Capability::readFiles}, buckets, std::nullopt, std::nullopt,
                     [&] { done = true; });
        return keysWaitUntil([&] { return done; });
    }
    // Deletes `keys` through the model and waits for the single callback that ends the whole run.
    bool deleted(const std::vector<B2ApplicationKey>& keys)
    {
        bool done = false;
        model.deleteKeys(keys, [&] { done = true; });
        return keysWaitUntil([&] { return done; });
    }
    // A new account with a bucket, and the user's own key of `name` limited to it, made before the test asks.
    struct UsersKey {
        std::shared_ptr<B2Session> session;
        std::string bucket;
        std::shared_ptr<nuvelo::B2Client> client;
        std::string users;
    };
    // Each call makes a fresh account with no listed keys, so keys left by an earlier loop case
    // cannot show up as new. The bucket name ends in the account ID, which gives each case its own
    // bucket name.
    UsersKey usersKeyInNewAccount(const std::string& bucketPrefix, const QString& name, const CapabilitySet& capabilities)
    {
        const auto master = world.accountWithKeys({});
        UsersKey made;
        made.session = world.session(master);
        made.bucket = world.emulator().createBucket(master.accountID, bucketPrefix + "-" + master.accountID);
        made.client = world.services->makeClient(QString::fromStdString(master.keyID),
                                                 QString::fromStdString(master.applicationKey));
        // Made before the model loads, so it is in every `before` snapshot and never counts as a
        // key the creation made.
        made.users = made.client->createKey(name.toStdString(), capabilities, {made.bucket}).id();
        return made;
    }
    // Total b2_list_keys requests the emulator has served. Tests take it before an action and
    // compare afterwards, so only the difference matters.
    int listRequests() { return world.emulator().requestCount("b2_list_keys"); }
};

} // namespace

// 3 named keys plus 247 generated ones make 250. At 100 per page that takes three list requests
// (100, 100, 50). The sort is numeric-aware and ignores case: "key1", "Key2", "key10" rather than
// plain string order, which would put "Key2" first and "key10" before "key2". It also puts
// "zz-246" last, where plain order would put "zz-99".
TEST_F(KeysModelTest, ListsEveryPageAndSortsNamesAsAFileManagerDoes)
{
    std::vector<std::string> many = {"key10", "Key2", "key1"};
    for (int i = 0; i < 247; ++i)
        many.push_back("zz-" + std::to_string(i));
    const auto master = world.accountWithKeys(many);
    const auto session = world.session(master);
    // Expected to fire twice, once as loading starts and once as it ends.
    QSignalSpy loading(&model, &KeysModel::isLoadingChanged);
    const int before = listRequests();

    ASSERT_TRUE(loaded(session));

    // 250 keys at 100 per page: two full pages and a third of 50.
    EXPECT_EQ(listRequests() - before, 3); // 100, 100 and 50
    ASSERT_EQ(model.keys().size(), 250u);
    EXPECT_EQ(names(model).mid(0, 3), (QStringList{"key1", "Key2", "key10"}));
    EXPECT_EQ(names(model).at(3), "zz-0");
    EXPECT_EQ(names(model).at(4), "zz-1");
    EXPECT_EQ(names(model).last(), "zz-246");
    EXPECT_FALSE(model.isLoading());
    EXPECT_EQ(loading.count(), 2);
    EXPECT_EQ(model.session(), session);
    EXPECT_FALSE(model.error());

    // The same answer again changes nothing observers see.
    QSignalSpy keys(&model, &KeysModel::keysChanged);
    ASSERT_TRUE(loaded(session));
    EXPECT_EQ(keys.count(), 0);
}

// The session's key has writeKeys and listBuckets but not listKeys. The model skips the list
// request, shows an empty list without an error, and still lets a key be created.
TEST_F(KeysModelTest, AKeyThatCannotListKeysGetsAnEmptyListWithoutARequestButCanStillCreate)
{
    const auto master = world.accountWithKeys({"existing"});
    // A second key on the same account, so "existing" is there to be listed, yet this key may not
    // list it.
    const auto writer = world.emulator().createKey(master.accountID, {"writeKeys", "listBuckets"});
    const auto session = world.session(writer);
    const int before = listRequests();

    ASSERT_TRUE(loaded(session));
    EXPECT_TRUE(model.keys().empty());
    EXPECT_FALSE(model.isLoading());
    EXPECT_FALSE(model.error());
    EXPECT_EQ(model.session(), session);
    EXPECT_EQ(listRequests(), before);

    ASSERT_TRUE(created("made-by-writer"));
    ASSERT_TRUE(model.created());
    EXPECT_EQ(model.created()->key.keyName, "made-by-writer");
    // Without listKeys, the create adds no request for the keys of the name and no list
    // afterwards: the request count stays at `before`, unlike the two a create makes in the next
    // tests.
    EXPECT_TRUE(model.keys().empty());
    EXPECT_EQ(listRequests(), before);
}

// 120 keys take two pages. The first page is let through and the second is refused, so the listing
// fails part way. The list shown before must stay as it was, not be cut to the first page.
TEST_F(KeysModelTest, AListingThatFailsOnItsSecondPageKeepsTheOldList)
{
    std::vector<std::string> many;
    for (int i = 0; i < 120; ++i)
        many.push_back("k" + std::to_string(i));
    const auto session = world.session(world.accountWithKeys(many));
    ASSERT_TRUE(loaded(session));
    const auto before = model.keys();
    ASSERT_EQ(before.size(), 120u);

    // keysPassOne lets one request through untouched, so the fault injected after it lands on the
    // second page.
    world.emulator().injectFault("b2_list_keys", keysPassOne()); // the first page answers normally
    world.emulator().injectFault("b2_list_keys", keysFault(400, "bad_request", "page refused"));
    ASSERT_TRUE(loaded(session));

    EXPECT_EQ(model.keys(), before);
    ASSERT_TRUE(model.error());
    EXPECT_TRUE(model.error()->contains("page refused")) << model.error()->toStdString();
    EXPECT_FALSE(model.isLoading());
    // A failed listing only sets the model's error; unlike a failed create, it writes nothing to
    // the log.
    EXPECT_TRUE(world.entries(QStringLiteral("Could not list keys")).isEmpty()); // a listing is not logged here
}

// Runs one unrestricted create and one bucket-limited create. For each it checks the working
// signal, the log line's wording, that the secret stays out of the log, and the two list requests
// around the create.
TEST_F(KeysModelTest, CreatingLogsTheKeyWithoutItsSecretAndListsAgain)
{
    const auto master = world.accountWithKeys({"first"}, {"listBuckets"});
    const auto session = world.session(master);
    ASSERT_TRUE(loaded(session));
    // Bucket name suffixed with the account ID, as in usersKeyInNewAccount.
    const auto bucket = world.emulator().createBucket(master.accountID, "photos-" + master.accountID);

    struct Case {
        QString name;
        QStringList buckets;
        QString reach;
    };
    // `reach` is the log detail's ending: ", all buckets" when no bucket is given, ",
    // bucket-restricted" when one is.
    for (const Case& c : {Case{"everywhere", {}, ", all buckets"},
                          Case{"one-bucket", {QString::fromStdString(bucket)}, ", bucket-restricted"}}) {
        const int before = listRequests();
        QSignalSpy working(&model, &KeysModel::isWorkingChanged);
        ASSERT_TRUE(created(c.name, c.buckets));
        EXPECT_FALSE(model.isWorking());
        // Two changes: working turns on when the create starts and off when it ends.
        EXPECT_EQ(working.count(), 2);
        ASSERT_TRUE(model.created());
        const B2ApplicationKey& key = model.created()->key;
        EXPECT_EQ(key.keyName, c.name.toStdString());
        const auto logged = world.entries("Created Application Key " + c.name);
        ASSERT_EQ(logged.size(), 1);
        EXPECT_EQ(logged.front().level, nuvelo::B2LogLevel::notice);
        EXPECT_EQ(logged.front().category, "keys");
        // Expected detail for the one-bucket case is "<key ID> - read, bucket-restricted". "read"
        // stands for the listFiles and readFiles pair that the created helper always asks for.
        EXPECT_EQ(logged.front().detail, QString::fromStdString(key.applicationKeyID) + " - read" + c.reach);
        // The log must never hold the secret, so the detail is checked against the created key's
        // applicationKey.
        EXPECT_FALSE(logged.front().detail->contains(QString::fromStdString(model.created()->applicationKey)));
        // The keys of the name before the request, which would tell a second key made for a request sent again,
        // then the list the pane shows; no look-up after an answer without a lost try.
        EXPECT_EQ(listRequests() - before, 2);
        EXPECT_TRUE(names(model).contains(c.name));
        model.clearCreated(); // its sheet was dismissed, as the pane does before the next create
    }
}

// A create that B2 refuses sets the error and logs it, but leaves the previously created key as
// the one shown and does not list again.
TEST_F(KeysModelTest, AFailedCreateKeepsTheCreatedKeyAndDoesNotListAgain)
{
    const auto session = world.session(world.accountWithKeys({"first"}));
    ASSERT_TRUE(loaded(session));
    ASSERT_TRUE(created("kept"));
    const auto kept = model.created();
    const int before = listRequests();

    world.emulator().injectFault("b2_create_key", keysFault(400, "bad_request", "no such bucket"));
    ASSERT_TRUE(created("refused"));

    ASSERT_TRUE(model.error());
    EXPECT_TRUE(model.error()->contains("no such bucket"));
    EXPECT_EQ(model.created(), kept);
    EXPECT_FALSE(model.isWorking());
    // One list request: the look-up of the keys of the name before sending. A refused create is
    // not followed by the pane's list.
    EXPECT_EQ(listRequests(), before + 1) << "only the keys of the name before the request";
    const auto logged = world.entries("Could not create key refused");
    ASSERT_EQ(logged.size(), 1);
    EXPECT_EQ(logged.front().level, nuvelo::B2LogLevel::error);
    // The log detail and the error shown to the user are the same text.
    EXPECT_EQ(logged.front().detail, model.error());
}

// B2 makes the key, the connection drops before its answer arrives, and the request sent again makes a second key:
// the first, whose secret nobody got, is deleted by its ID. The user's own key of that name, made before, stays.
TEST_F(KeysModelTest, ACreateSentAgainAfterALostAnswerLeavesOneKey)
{
    // deleteRefused makes B2 refuse the deletion of the second key, so the test covers both
    // outcomes: a deleted extra, and an extra left and reported.
    struct Case {
        const char* name;
        bool deleteRefused;
    };
    for (const Case& c : {Case{"deleted", false}, Case{"delete-refused", true}}) {
        SCOPED_TRACE(c.name);
        const QString name = QStringLiteral("backup-reader");
        const CapabilitySet capabilities{B2Capability::listFiles, B2Capability::readFiles};
        const UsersKey u = usersKeyInNewAccount("photos", name, capabilities);
        const auto& [session, bucket, client, users] = u;
        // Snapshot of B2's keys through the master client, taken before and after the create.
        const auto keysAtB2 = [&] { return keysByID(*u.client); };
        const auto before = keysAtB2();
        ASSERT_TRUE(loaded(u.session));

        // Makes the emulator carry out the create and then drop the connection without answering,
        // once. B2 then has a key whose secret never reached the model.
        b2emu::Emulator::Fault cut;
        cut.status = 200;
        cut.dropConnection = true;
        cut.afterEffect = true;
        world.emulator().injectFault("b2_create_key", cut, 1);
        if (c.deleteRefused)
            world.emulator().injectFault("b2_delete_key", keysFault(400, "bad_request", "cannot delete now"), 1);
        const int asked = world.emulator().requestCount("b2_create_key");
        bool done = false;
        model.create(name, capabilities, {QString::fromStdString(bucket)}, std::nullopt, std::nullopt,
                     [&] { done = true; });
        ASSERT_TRUE(keysWaitUntil([&] { return done; }));
        // Cleared right after the wait, so an unused fault cannot reach a later request or case.
        world.emulator().clearFaults();
        // Two create requests: the one whose answer was lost, and the one sent again.
        ASSERT_EQ(world.emulator().requestCount("b2_create_key"), asked + 2) << "the lost one was sent again";

        // The user sees the one key B2 answered with, and its secret.
        EXPECT_FALSE(model.error());
        ASSERT_TRUE(model.created());
        const B2ApplicationKey shown = model.created()->key;
        EXPECT_FALSE(model.created()->applicationKey.empty());
        const auto after = keysAtB2();
        ASSERT_TRUE(after.contains(shown.applicationKeyID));
        EXPECT_EQ(after.at(users), before.at(users)) << "the user's own key is untouched";

        // IDs B2 holds now that were neither there before nor the key shown to the user. After a
        // successful clean-up there should be none.
        std::vector<std::string> extra;
        for (const auto& [id, key] : after)
            if (!before.contains(id) && id != shown.applicationKeyID)
                extra.push_back(id);
        const QString deletedText = QStringLiteral("Deleted an extra key ") + name;
        const QString failedText = QStringLiteral("Could not delete an extra key ") + name;
        if (!c.deleteRefused) {
            EXPECT_TRUE(extra.empty()) << "B2 holds the user's key and the one the user was shown";
            const auto said = world.entries(deletedText);
            ASSERT_EQ(said.size(), 1);
            // The log detail starts with the extra key's ID followed by ':'. section(':', 0, 0)
            // takes the text before the first colon, for example "abc:..." gives "abc".
            const QString second = said.front().detail->section(QLatin1Char(':'), 0, 0);
            EXPECT_NE(second, QString::fromStdString(shown.applicationKeyID));
            EXPECT_NE(second, QString::fromStdString(users));
            EXPECT_FALSE(after.contains(second.toStdString()));
            EXPECT_TRUE(world.entries(failedText).isEmpty());
        } else {
            // The extra stays, and the log names it for the user to delete.
            ASSERT_EQ(extra.size(), 1u);
            // The extra left behind carries the same name as the created key.
            EXPECT_EQ(after.at(extra.front()).keyName, name.toStdString());
            const auto said = world.entries(failedText);
            ASSERT_EQ(said.size(), 1);
            EXPECT_EQ(said.front().level, nuvelo::B2LogLevel::warning);
            EXPECT_TRUE(said.front().detail->startsWith(QString::fromStdString(extra.front()) + ":"))
                << said.front().detail->toStdString();
            EXPECT_TRUE(said.front().detail->contains("cannot delete now"));
            EXPECT_TRUE(world.entries(deletedText).isEmpty());
        }
        // Only the key shown to the user is logged as created, even though B2 made two.
        EXPECT_EQ(world.entries("Created Application Key " + name).size(), 1);
        // Sorted IDs of the model's list, against the sorted IDs of `after` (a std::map, already
        // in key order). In the refused case the left extra must appear in the pane too.
        QStringList listed;
        for (const auto& key : model.keys())
            listed << QString::fromStdString(key.applicationKeyID);
        listed.sort();
        QStringList held;
        for (const auto& [id, key] : after)
            held << QString::fromStdString(id);
        EXPECT_EQ(listed, held) << "the pane lists what B2 holds";
        // Per-case reset: a cleared log keeps entry counts to this case, and clearCreated keeps
        // the next case's created() its own.
        world.log->clear();
        model.clearCreated(); // its sheet was dismissed
        keysDrainEvents();
    }
}

// No answer to the create comes: every try's answer is lost after B2 made a key, and the library gives up; or the
// first try's answer is lost after B2 made a key, and B2 answers the tries sent again busy until the library gives
// up, or refuses the next one. The keys those tries made, whose secrets nobody holds, are deleted by their IDs
// before the failure is shown; the user's own key of that name stays. A refusal made nothing, and nothing is looked
// for.
TEST_F(KeysModelTest, ACreateWhoseAnswersWereAllLostLeavesNoKeyBehind)
{
    // everyAnswerLost: every try loses its answer. ...AndADeleteRefused: the same, but one
    // clean-up delete is refused. lostThenBusy and lostThenRefused: the first answer is lost, then
    // B2 answers 503 or 400. refused: a single 400.
    enum class Fault { everyAnswerLost, everyAnswerLostAndADeleteRefused, lostThenBusy, lostThenRefused, refused };
    struct Case {
        const char* name;
        Fault fault;
    };
    for (const Case& c : {Case{"every answer lost", Fault::everyAnswerLost},
                          Case{"a delete refused", Fault::everyAnswerLostAndADeleteRefused},
                          Case{"lost, then busy", Fault::lostThenBusy},
                          Case{"lost, then refused", Fault::lostThenRefused}, Case{"refused", Fault::refused}}) {
        SCOPED_TRACE(c.name);
        const QString name = QStringLiteral("nightly-backup");
        const CapabilitySet capabilities{B2Capability::listFiles, B2Capability::writeFiles};
        const UsersKey u = usersKeyInNewAccount("lost", name, capabilities);
        const auto& [session, bucket, client, users] = u;
        const auto keysAtB2 = [&] { return keysByID(*u.client); };
        const auto before = keysAtB2();
        ASSERT_TRUE(loaded(u.session));

        // Every case but the plain refusal lost at least one answer after B2 had made a key.
        const bool lost = c.fault != Fault::refused;
        const bool everyAnswerLost =
            c.fault == Fault::everyAnswerLost || c.fault == Fault::everyAnswerLostAndADeleteRefused;
        b2emu::Emulator::Fault cut;
        cut.status = 200;
        cut.dropConnection = true;
        cut.afterEffect = true;
        if (everyAnswerLost) {
            // More than the library tries: none of them gets an answer.
            world.emulator().injectFault("b2_create_key", cut, 100);
        } else if (c.fault == Fault::lostThenBusy) {
            world.emulator().injectFault("b2_create_key", cut, 1);
            // After the one lost answer, up to 100 busy replies: the library keeps sending until
            // it gives up, and the last try's error is the one shown.
            world.emulator().injectFault("b2_create_key", keysFault(503, "service_unavailable", "busy now"), 100);
        } else if (c.fault == Fault::lostThenRefused) {
            world.emulator().injectFault("b2_create_key", cut, 1);
            // A 400 after the lost answer, and the test expects no further try after it.
            world.emulator().injectFault("b2_create_key", keysFault(400, "bad_request", "bucket not allowed"), 1);
        } else {
            world.emulator().injectFault("b2_create_key", keysFault(400, "bad_request", "bucket not allowed"));
        }
        if (c.fault == Fault::everyAnswerLostAndADeleteRefused)
            world.emulator().injectFault("b2_delete_key", keysFault(400, "bad_request", "cannot delete now"), 1);
        const int asked = world.emulator().requestCount("b2_create_key");
        const int listed = listRequests();
        bool done = false;
        model.create(name, capabilities, {QString::fromStdString(bucket)}, std::nullopt, std::nullopt,
                     [&] { done = true; });
        ASSERT_TRUE(keysWaitUntil([&] { return done; }));
        world.emulator().clearFaults();
        // Create requests this case sent. It is at least one, and more than one whenever an answer
        // was lost.
        const int tries = world.emulator().requestCount("b2_create_key") - asked;
        if (lost) {
            ASSERT_GT(tries, 1) << "the lost requests were sent again";
        } else {
            ASSERT_EQ(tries, 1);
        }
        // One look-up of the keys of the name before sending, plus a second one afterwards when a
        // try's answer was lost. A failed create does not list the pane again.
        EXPECT_EQ(listRequests(), listed + (lost ? 2 : 1)) << "the keys of the name before, and a look-up if lost";

        // The user sees the creation failed, and no key.
        ASSERT_TRUE(model.error());
        EXPECT_FALSE(model.created());
        const auto failed = world.entries("Could not create key " + name);
        ASSERT_EQ(failed.size(), 1);
        EXPECT_EQ(failed.front().detail, model.error());

        const auto after = keysAtB2();
        ASSERT_TRUE(after.contains(users));
        EXPECT_EQ(after.at(users), before.at(users)) << "the user's own key is untouched";
        std::vector<std::string> left;
        for (const auto& [id, key] : after)
            if (!before.contains(id))
                left.push_back(id);

        const auto deleted = world.entries("Deleted a key made for a request whose answer never came");
        const auto notDeleted = world.entries("Could not delete a key made for a request whose answer never came");
        // Reads the second ", "-separated field of the detail, for example "nightly-backup, <id>,
        // ..." gives "<id>". Missing details give an empty string.
        const auto idIn = [](const LogEntry& entry) {
            return entry.detail.value_or(QString()).section(QStringLiteral(", "), 1, 1).toStdString();
        };
        QSet<QString> named;
        for (const LogEntry& entry : deleted) {
            EXPECT_TRUE(entry.detail->startsWith(name + ", ")) << entry.detail->toStdString();
            const std::string id = idIn(entry);
            EXPECT_FALSE(before.contains(id)) << id;
            EXPECT_FALSE(after.contains(id)) << id;
            named.insert(QString::fromStdString(id));
        }
        // Equal only if no ID was logged twice, because the QSet holds each ID once.
        EXPECT_EQ(named.size(), deleted.size()) << "each key is named once";
        switch (c.fault) {
        case Fault::everyAnswerLost:
            EXPECT_TRUE(left.empty()) << "B2 holds only what it held before";
            // Every try made a key and lost its answer, so there is one deletion per try sent.
            EXPECT_EQ(deleted.size(), tries) << "one key for each try whose answer was lost";
            EXPECT_TRUE(notDeleted.isEmpty());
            break;
        case Fault::lostThenBusy:
        case Fault::lostThenRefused:
            // B2 answered the last try, but the first had made a key.
            EXPECT_TRUE(left.empty()) << "B2 holds only what it held before";
            EXPECT_EQ(deleted.size(), 1) << "the key the first try made";
            EXPECT_TRUE(notDeleted.isEmpty());
            EXPECT_TRUE(model.error()->contains(c.fault == Fault::lostThenBusy ? "busy now" : "bucket not allowed"))
                << model.error()->toStdString();
            break;
        case Fault::everyAnswerLostAndADeleteRefused:
            // The one B2 would not delete stays, and the log names it for the user to delete.
            ASSERT_EQ(left.size(), 1u);
            EXPECT_EQ(after.at(left.front()).keyName, name.toStdString());
            // All but the refused delete succeeded: tries minus one.
            EXPECT_EQ(deleted.size(), tries - 1);
            ASSERT_EQ(notDeleted.size(), 1);
            EXPECT_EQ(notDeleted.front().level, nuvelo::B2LogLevel::warning);
            // The warning names exactly the key that stayed at B2.
            EXPECT_EQ(idIn(notDeleted.front()), left.front());
            EXPECT_TRUE(notDeleted.front().detail->contains("cannot delete now"));
            // Removes the one key the model could not delete, through the master client.
            client->deleteKey(left.front());
            break;
        case Fault::refused:
            EXPECT_TRUE(left.empty());
            EXPECT_TRUE(deleted.isEmpty());
            EXPECT_TRUE(notDeleted.isEmpty());
            EXPECT_TRUE(model.error()->contains("bucket not allowed"));
            break;
        }
        // What became of the keys comes before the failure it belongs to.
        const QList<LogEntry>& all = world.log->entries();
        const auto failure = std::find_if(all.begin(), all.end(), [](const LogEntry& entry) {
            return entry.message.startsWith("Could not create key");
        });
        ASSERT_NE(failure, all.end());
        for (auto entry = failure; entry != all.end(); ++entry)
            EXPECT_FALSE(entry->message.contains("request whose answer never came"));
        world.log->clear();
        keysDrainEvents();
    }
}

// Two panes make keys of one name at once; the first one's answer comes after the second has its key: neither
// look-up takes the other's key for an extra.
TEST_F(KeysModelTest, TwoCreatesOfOneNameAtOnceKeepBothKeys)
{
    const auto master = world.accountWithKeys({});
    const auto session = world.session(master);
    KeysModel other(*world.log);
    ASSERT_TRUE(loaded(session));
    bool otherLoaded = false;
    other.load(session, [&] { otherLoaded = true; });
    ASSERT_TRUE(keysWaitUntil([&] { return otherLoaded; }));

    // Delays one create by 2000 ms, so the first pane's request is still being served while the
    // second pane's create runs to its end.
    b2emu::Emulator::Fault held;
    held.status = 0;
    held.delayMs = 2000; // holds the first pane's request at the server while the second makes its key
    world.emulator().injectFault("b2_create_key", held, 1);
    const QString name = QStringLiteral("twin");
    const CapabilitySet capabilities{B2Capability::listFiles};
    bool firstDone = false;
    model.create(name, capabilities, {}, std::nullopt, std::nullopt, [&] { firstDone = true; });
    // Waits until the first request is actually at the emulator before the second pane starts, so
    // the order is fixed.
    ASSERT_TRUE(keysWaitUntil([&] { return world.emulator().servingNow("b2_create_key") == 1; }));
    bool secondDone = false;
    other.create(name, capabilities, {}, std::nullopt, std::nullopt, [&] { secondDone = true; });
    ASSERT_TRUE(keysWaitUntil([&] { return secondDone; }));
    ASSERT_EQ(world.emulator().servingNow("b2_create_key"), 1) << "the first pane's request is still held";
    ASSERT_TRUE(keysWaitUntil([&] { return firstDone; }));

    const auto createdLines = world.entries("Created Application Key " + name);
    ASSERT_EQ(createdLines.size(), 2);
    QStringList made;
    for (const auto& line : createdLines)
        made << line.detail->section(QLatin1Char(' '), 0, 0);
    made.sort();
    auto client = world.services->makeClient(QString::fromStdString(master.keyID),
                                             QString::fromStdString(master.applicationKey));
    QStringList atB2;
    for (const auto& key : client->allKeys(100).collect({}))
        atB2 << QString::fromStdString(key.applicationKeyID);
    atB2.sort();
    EXPECT_EQ(atB2, made) << "B2 holds both panes' keys";
    EXPECT_TRUE(world.entries("Deleted an extra key " + name).isEmpty());
    EXPECT_FALSE(model.error());
    EXPECT_FALSE(other.error());
    // Cleared twice, with events drained in between. A key waiting its turn can take the shown
    // place after the first clear, as the last test shows, and the shared count of unshown keys
    // should not carry over into later tests.
    model.clearCreated();
    other.clearCreated();
    keysDrainEvents();
    model.clearCreated();
    other.clearCreated();
    keysDrainEvents();
}

// Another program makes a key of the same name, capabilities and bucket while this creation is held at B2. Answered
// at the first try, the creation looks for nothing afterwards and the other key stays. When the first try's answer
// was lost after B2 made a key, two keys besides the one answered are new, and only one try may have made one: which
// is the program's cannot be told, so both stay, each named in the log.
TEST_F(KeysModelTest, AKeyAnotherProgramMakesMeanwhileStays)
{
    struct Case {
        const char* name;
        bool firstAnswerLost;
    };
    for (const Case& c : {Case{"answered at once", false}, Case{"first answer lost", true}}) {
        SCOPED_TRACE(c.name);
        const QString name = QStringLiteral("shared-reader");
        const CapabilitySet capabilities{B2Capability::listFiles, B2Capability::readFiles};
        const UsersKey u = usersKeyInNewAccount(c.firstAnswerLost ? "held-lost" : "held", name, capabilities);
        const auto before = keysByID(*u.client);
        ASSERT_TRUE(loaded(u.session));

        if (c.firstAnswerLost) {
            b2emu::Emulator::Fault cut;
            cut.status = 200;
            cut.dropConnection = true;
            cut.afterEffect = true;
            world.emulator().injectFault("b2_create_key", cut, 1);
        }
        // Holds the try B2 will answer. Injected after the cut, so with a lost first answer it is
        // the second try that gets held.
        b2emu::Emulator::Fault held;
        held.status = 0;
        held.delayMs = 2000; // holds the try B2 answers while the other program makes its key
        world.emulator().injectFault("b2_create_key", held, 1);
        const int asked = world.emulator().requestCount("b2_create_key");
        const int sends = c.firstAnswerLost ? 2 : 1;
        const int listed = listRequests();
        bool done = false;
        model.create(name, capabilities, {QString::fromStdString(u.bucket)}, std::nullopt, std::nullopt,
                     [&] { done = true; });
        // Waits until every expected try has been sent and the last one is being served. Only then
        // does the other program create, so its key lands while the creation is held.
        ASSERT_TRUE(keysWaitUntil([&] {
            return world.emulator().requestCount("b2_create_key") == asked + sends &&
                   world.emulator().servingNow("b2_create_key") == 1;
        }));
        const std::string others = u.client->createKey(name.toStdString(), capabilities, {u.bucket}).id();
        ASSERT_EQ(world.emulator().servingNow("b2_create_key"), 1) << "the creation is still held";
        ASSERT_TRUE(keysWaitUntil([&] { return done; }));
        world.emulator().clearFaults();
        // The extra one in asked + sends + 1 is the other program's createKey, which the same
        // emulator counts.
        ASSERT_EQ(world.emulator().requestCount("b2_create_key"), asked + sends + 1) << "no other try was sent";
        const int lists = listRequests() - listed;

        EXPECT_FALSE(model.error());
        ASSERT_TRUE(model.created());
        const std::string shown = model.created()->key.applicationKeyID;
        const auto after = keysByID(*u.client);
        ASSERT_TRUE(after.contains(others)) << "the other program's key was deleted";
        EXPECT_EQ(after.at(u.users), before.at(u.users));
        EXPECT_TRUE(after.contains(shown));
        EXPECT_TRUE(world.entries("Deleted an extra key " + name).isEmpty());
        // Anything new besides the shown key and the other program's key can only come from the
        // lost first try.
        std::vector<std::string> made; // by the first try, when its answer was lost
        for (const auto& [id, key] : after)
            if (!before.contains(id) && id != shown && id != others)
                made.push_back(id);
        const auto left = world.entries("Left a second key " + name);
        if (!c.firstAnswerLost) {
            EXPECT_TRUE(made.empty());
            EXPECT_TRUE(left.isEmpty());
            // Without a lost answer there are two list requests: the keys of the name before
            // sending, and the pane's list after the create.
            EXPECT_EQ(lists, 2) << "the keys of the name before, and the pane's list; no look-up";
        } else {
            ASSERT_EQ(made.size(), 1u) << "B2 keeps the key the lost try made";
            QStringList named;
            for (const LogEntry& entry : left) {
                EXPECT_EQ(entry.level, nuvelo::B2LogLevel::warning);
                EXPECT_TRUE(entry.detail->contains("cannot tell")) << entry.detail->toStdString();
                // Each warning's detail starts with a key's ID followed by ':'.
                named << entry.detail->section(QLatin1Char(':'), 0, 0);
            }
            named.sort();
            QStringList expected{QString::fromStdString(made.front()), QString::fromStdString(others)};
            expected.sort();
            EXPECT_EQ(named, expected) << "each key that cannot be told apart is named once";
            // A lost answer adds the look-up of the keys of the name after the answer: three list
            // requests in all.
            EXPECT_EQ(lists, 3) << "the keys of the name before and after, and the pane's list";
            u.client->deleteKey(made.front());
        }
        u.client->deleteKey(others);
        world.log->clear();
        model.clearCreated();
        keysDrainEvents();
    }
}

// With no session loaded yet, create and delete do nothing: their callbacks run, but nothing is
// created, nothing is working, and nothing is logged.
TEST_F(KeysModelTest, NothingHappensBeforeTheFirstLoad)
{
    ASSERT_TRUE(created("too-early"));
    ASSERT_TRUE(deleted({listedKey("x")}));
    EXPECT_FALSE(model.created());
    EXPECT_FALSE(model.isWorking());
    EXPECT_TRUE(world.log->entries().isEmpty());
}

// Three deletions where the second is refused. The run goes on to the third, removes a and c from
// the list without listing again, keeps b, and keeps b's error.
TEST_F(KeysModelTest, DeletingKeepsGoingAfterAFailureAndRemembersIt)
{
    const auto session = world.session(world.accountWithKeys({"a", "b", "c"}));
    ASSERT_TRUE(loaded(session));
    ASSERT_EQ(model.keys().size(), 3u);
    const B2ApplicationKey a = model.keys()[0];
    const B2ApplicationKey b = model.keys()[1];
    const B2ApplicationKey c = model.keys()[2];
    const int before = listRequests();
    // Union of every in-flight set seen while the run went on. It reaches all three keys if each
    // was in flight at some point.
    QSet<QString> seenInFlight;
    QObject::connect(&model, &KeysModel::inFlightChanged, [&] { seenInFlight += model.inFlight(); });

    // keysPassOne lets a's delete through, so the refusal injected next lands on b's delete.
    world.emulator().injectFault("b2_delete_key", keysPassOne()); // a goes
    world.emulator().injectFault("b2_delete_key", keysFault(400, "bad_request", "refused b"));
    ASSERT_TRUE(deleted({a, b, c}));

    EXPECT_EQ(names(model), QStringList{"b"});
    ASSERT_TRUE(model.error());
    EXPECT_TRUE(model.error()->contains("refused b"));
    EXPECT_TRUE(model.inFlight().isEmpty());
    // All three keys, a, b and c, were in flight at some point during the run.
    EXPECT_EQ(seenInFlight.size(), 3);
    EXPECT_FALSE(model.isWorking());
    EXPECT_EQ(listRequests(), before);
    const auto gone = world.entries("Deleted Application Key a");
    ASSERT_EQ(gone.size(), 1);
    // A successful delete is logged at warning level, with a detail that says what depends on the
    // key.
    EXPECT_EQ(gone.front().level, nuvelo::B2LogLevel::warning);
    EXPECT_EQ(gone.front().detail,
              QString::fromStdString(a.applicationKeyID) + ". Anything still using it will stop working now.");
    EXPECT_EQ(world.entries("Deleted Application Key c").size(), 1);
    EXPECT_EQ(world.entries("Could not delete key b").size(), 1);
}

// A create and a load on the first account are still out when the second account loads. The second
// load wins the list and the session, the older load's callback still runs, and the create's key
// is still shown.
TEST_F(KeysModelTest, AKeySwitchWinsOverOlderLoadsAndOverACreatesReload)
{
    const auto first = world.session(world.accountWithKeys({"old-1", "old-2"}));
    const auto second = world.session(world.accountWithKeys({"new-1"}));
    ASSERT_TRUE(loaded(first));

    // A create on the first account, then a switch before its answer is in.
    bool createDone = false;
    model.create("late", {B2Capability::listFiles}, {}, std::nullopt, std::nullopt, [&] { createDone = true; });
    bool olderDone = false;
    model.load(first, [&] { olderDone = true; });
    ASSERT_TRUE(loaded(second));
    // The older load's callback has already run once the newer load finishes.
    EXPECT_TRUE(olderDone); // the replaced load's caller is not left waiting
    ASSERT_TRUE(keysWaitUntil([&] { return createDone; }));
    keysDrainEvents();

    EXPECT_EQ(model.session(), second);
    EXPECT_EQ(names(model), QStringList{"new-1"});
    ASSERT_TRUE(model.created());
    EXPECT_EQ(model.created()->key.keyName, "late");
    EXPECT_FALSE(model.isLoading());
    EXPECT_FALSE(model.isWorking());
}

namespace {

// Pumps events until the shared ConfirmedWork reports no key changes running, which is how tests
// without a callback wait for work whose pane is gone.
bool confirmedWorkEnded()
{
    return keysWaitUntil([] { return ConfirmedWork::shared().running().keyChanges == 0; });
}

} // namespace

// The model is destroyed while a three-key deletion is out. The deletions still finish and are
// logged, and the deleted model's callback is never called.
TEST(KeysModelPaneGone, DeletionsFinishAndAreLoggedWhenThePaneGoesMidRun)
{
    KeysEmulatorWorld world;
    const auto master = world.accountWithKeys({"a", "b", "c", "kept"});
    auto model = std::make_unique<KeysModel>(*world.log);
    bool loaded = false;
    model->load(world.session(master), [&] { loaded = true; });
    ASSERT_TRUE(keysWaitUntil([&] { return loaded; }));
    // Sorted, the first three keys are a, b and c, so "kept" is the only key left.
    std::vector<B2ApplicationKey> doomed(model->keys().begin(), model->keys().begin() + 3);
    ASSERT_EQ(doomed.back().keyName, "c");

    // The first deletion is still out at the emulator when the pane (and its model) goes.
    b2emu::Emulator::Fault slow;
    slow.status = 0;
    slow.delayMs = 200;
    world.emulator().injectFault("b2_delete_key", slow);
    bool finished = false;
    model->deleteKeys(doomed, [&] { finished = true; });
    // One for the whole run of three deletions, not one per key.
    EXPECT_EQ(ConfirmedWork::shared().running().keyChanges, 1); // the quit question counts it
    model.reset();
    ASSERT_TRUE(confirmedWorkEnded());
    keysDrainEvents();

    EXPECT_EQ(world.keyNamesAtEmulator(master), QStringList{"kept"});
    for (const char* name : {"a", "b", "c"})
        EXPECT_EQ(world.entries(QStringLiteral("Deleted Application Key ") + name).size(), 1) << name;
    EXPECT_FALSE(finished); // the pane that asked is gone; nothing calls back into it
}

// A create is out at the emulator while quit is asked. The question's wording warns that the
// secret will be lost. The test then checks that unshownKeys counts a landed key once until it is
// cleared, and does not count a refused one.
TEST(KeysModelPaneGone, QuittingWhileAKeyIsBeingCreatedWarnsThatItsSecretWillBeLost)
{
    KeysEmulatorWorld world;
    const auto master = world.accountWithKeys({"existing"});
    KeysModel model(*world.log);
    bool loaded = false;
    model.load(world.session(master), [&] { loaded = true; });
    ASSERT_TRUE(keysWaitUntil([&] { return loaded; }));
    const int unshownBefore = ConfirmedWork::shared().running().unshownKeys;

    // The create is out at the emulator when the user quits: whatever B2 answers, no window is left to show it.
    b2emu::Emulator::Fault slow;
    slow.status = 0;
    slow.delayMs = 2000;
    world.emulator().injectFault("b2_create_key", slow);
    bool done = false;
    model.create("held", {B2Capability::listFiles}, {}, std::nullopt, std::nullopt, [&] { done = true; });
    ASSERT_TRUE(keysWaitUntil([&] { return world.emulator().servingNow("b2_create_key") == 1; }));
    // The question is replaced by a lambda that records what it was shown and answers false, so
    // shouldTerminate returns false instead of quitting.
    AppDelegate delegate;
    std::optional<AppDelegate::ActiveWork> asked;
    delegate.setQuestion([&](QWidget*, AppDelegate::ActiveWork active) {
        asked = active;
        return false;
    });
    EXPECT_FALSE(delegate.shouldTerminate(nullptr));
    ASSERT_TRUE(asked);
    EXPECT_EQ(AppDelegate::quitAlertMessage(*asked), "Quit while application keys are being changed?");
    EXPECT_TRUE(AppDelegate::quitAlertDetail(*asked).join('\n').contains("its secret is lost"))
        << AppDelegate::quitAlertDetail(*asked).join('\n').toStdString();

    // Landed, it waits to be shown, counted once; shown, it is no longer counted.
    ASSERT_TRUE(keysWaitUntil([&] { return done; }));
    ASSERT_TRUE(model.created());
    // The landed key is waiting to be shown, so it raises the shared count by exactly one until
    // clearCreated.
    EXPECT_EQ(ConfirmedWork::shared().running().unshownKeys, unshownBefore + 1);
    model.clearCreated();
    keysDrainEvents();
    EXPECT_EQ(ConfirmedWork::shared().running().unshownKeys, unshownBefore);

    // A create Backblaze refuses leaves nothing to show.
    b2emu::Emulator::Fault refused;
    refused.status = 400;
    refused.code = "bad_request";
    world.emulator().injectFault("b2_create_key", refused);
    done = false;
    model.create("refused", {B2Capability::listFiles}, {}, std::nullopt, std::nullopt, [&] { done = true; });
    ASSERT_TRUE(keysWaitUntil([&] { return done; }));
    keysDrainEvents();
    EXPECT_FALSE(model.created());
    EXPECT_EQ(ConfirmedWork::shared().running().unshownKeys, unshownBefore);
    // Only "held" was added at B2; the refused create made nothing.
    EXPECT_EQ(world.keyNamesAtEmulator(master), (QStringList{"existing", "held"}));
}

// A create finishes after its model is gone. Its key is logged and kept for the account: a pane of
// another account does not get it, the next pane of the same account shows it once, and after that
// it is not shown again.
TEST(KeysModelPaneGone, AKeyCreatedAfterThePaneWentShowsItsSecretOnceToTheNextPaneOfTheAccount)
{
    KeysEmulatorWorld world;
    const auto master = world.accountWithKeys({"existing"});
    const auto other = world.accountWithKeys({"elsewhere"});
    auto model = std::make_unique<KeysModel>(*world.log);
    bool loaded = false;
    model->load(world.session(master), [&] { loaded = true; });
    ASSERT_TRUE(keysWaitUntil([&] { return loaded; }));

    b2emu::Emulator::Fault slow;
    slow.status = 0;
    slow.delayMs = 200;
    world.emulator().injectFault("b2_create_key", slow);
    // No callback is passed; the model is reset before the create lands.
    model->create("orphan", {B2Capability::listFiles}, {}, std::nullopt, std::nullopt);
    model.reset();
    ASSERT_TRUE(confirmedWorkEnded());
    keysDrainEvents();
    EXPECT_EQ(world.keyNamesAtEmulator(master), (QStringList{"existing", "orphan"}));
    EXPECT_EQ(world.entries("Created Application Key orphan").size(), 1);

    // A pane of another account does not get it.
    KeysModel elsewhere(*world.log);
    loaded = false;
    elsewhere.load(world.session(other), [&] { loaded = true; });
    ASSERT_TRUE(keysWaitUntil([&] { return loaded; }));
    EXPECT_FALSE(elsewhere.created());

    // The next keys pane of the account shows it, with a secret that works at the emulator.
    KeysModel back(*world.log);
    QSignalSpy shown(&back, &KeysModel::createdChanged);
    loaded = false;
    back.load(world.session(master), [&] { loaded = true; });
    ASSERT_TRUE(keysWaitUntil([&] { return loaded; }));
    ASSERT_TRUE(back.created());
    EXPECT_EQ(back.created()->key.keyName, "orphan");
    // createdChanged fires once, during the load that hands over the held key.
    EXPECT_EQ(shown.count(), 1);
    b2emu::Credentials made{master.accountID, back.created()->key.applicationKeyID, back.created()->applicationKey};
    // Opening a session with the shown ID and secret proves that the secret kept across panes is
    // the working one.
    EXPECT_NO_THROW(world.session(made));

    // Shown once: cleared, it does not come back to a later pane.
    back.clearCreated();
    KeysModel later(*world.log);
    loaded = false;
    later.load(world.session(master), [&] { loaded = true; });
    ASSERT_TRUE(keysWaitUntil([&] { return loaded; }));
    EXPECT_FALSE(later.created());
}

// A key whose pane is gone is shown to the next pane. That pane's own new key lands meanwhile and
// waits behind it, with the count of unshown keys at two, and appears after the first is cleared.
// Each clear lowers the count by one.
TEST(KeysModelPaneGone, AKeyThatLandsWhileAnotherIsShownWaitsItsTurnAndNoSecretIsLost)
{
    KeysEmulatorWorld world;
    const auto master = world.accountWithKeys({"existing"});
    const int unshownBefore = ConfirmedWork::shared().running().unshownKeys;
    auto gone = std::make_unique<KeysModel>(*world.log);
    bool loaded = false;
    gone->load(world.session(master), [&] { loaded = true; });
    ASSERT_TRUE(keysWaitUntil([&] { return loaded; }));
    b2emu::Emulator::Fault slow;
    slow.status = 0;
    slow.delayMs = 200;
    world.emulator().injectFault("b2_create_key", slow);
    gone->create("held-one", {B2Capability::listFiles}, {}, std::nullopt, std::nullopt);
    gone.reset();
    ASSERT_TRUE(confirmedWorkEnded());
    keysDrainEvents();
    // Its secret is out of B2 and nobody has seen it: the quit question counts it.
    EXPECT_EQ(ConfirmedWork::shared().running().unshownKeys, unshownBefore + 1);

    KeysModel pane(*world.log);
    loaded = false;
    pane.load(world.session(master), [&] { loaded = true; });
    ASSERT_TRUE(keysWaitUntil([&] { return loaded; }));
    ASSERT_TRUE(pane.created());
    EXPECT_EQ(pane.created()->key.keyName, "held-one");

    // The pane's own key lands while the held key is still shown: it waits behind it.
    bool done = false;
    pane.create("new-two", {B2Capability::listFiles}, {}, std::nullopt, std::nullopt, [&] { done = true; });
    ASSERT_TRUE(keysWaitUntil([&] { return done; }));
    keysDrainEvents();
    ASSERT_TRUE(pane.created());
    // The pane's own new key does not replace the held one that is still shown.
    EXPECT_EQ(pane.created()->key.keyName, "held-one");
    EXPECT_EQ(ConfirmedWork::shared().running().unshownKeys, unshownBefore + 2);

    pane.clearCreated();
    // The next waiting key appears after events are processed, not at once, so the test waits for
    // it.
    ASSERT_TRUE(keysWaitUntil([&] { return pane.created().has_value(); }));
    EXPECT_EQ(pane.created()->key.keyName, "new-two");
    b2emu::Credentials made{master.accountID, pane.created()->key.applicationKeyID, pane.created()->applicationKey};
    EXPECT_NO_THROW(world.session(made));
    EXPECT_EQ(ConfirmedWork::shared().running().unshownKeys, unshownBefore + 1);
    pane.clearCreated();
    keysDrainEvents();
    EXPECT_FALSE(pane.created());
    EXPECT_EQ(ConfirmedWork::shared().running().unshownKeys, unshownBefore);
    // Both keys exist at B2, and neither secret was lost: each was shown and then cleared.
    EXPECT_EQ(world.keyNamesAtEmulator(master), (QStringList{"existing", "held-one", "new-two"}));

    KeysModel later(*world.log);
    loaded = false;
    later.load(world.session(master), [&] { loaded = true; });
    ASSERT_TRUE(keysWaitUntil([&] { return loaded; }));
    keysDrainEvents();
    // Nothing is left to hand to a later pane of the account.
    EXPECT_FALSE(later.created());
}
