/*
 * Tests of BucketsModel against the shared emulator: loading the list, creating, updating and
 * deleting buckets, and the texts the model derives. A test typically builds a BucketsWorld, loads
 * a session, runs an operation through world.run with a Done callback, and then checks the model's
 * names, error, working flags, signals, stored settings and "bucket" log entries. Faults injected
 * on named B2 calls simulate refusals, held-back answers and answers lost after B2 has already
 * applied the change. These show that a late answer after a key switch changes nothing, and that a
 * lost answer still leaves the list matching what B2 holds. setDidChange hooks the step where the
 * window reacts before an operation counts as finished.
 */
#include "B2Session.h"
#include "BucketEditorState.h"
#include "BucketsModel.h"
#include "TableSort.h"

#include "support/BucketsTestSupport.h"
#include "support/QtPrinters.h"

#include "Nuvelo/core/B2Error.h"
#include "Nuvelo/core/B2RetryPolicy.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace {

using nuvelo::B2Bucket;
using nuvelo::B2BucketType;
using nuvelo::B2BucketUpdate;
using nuvelo::B2LogLevel;

QString q(const std::string& s)
{
    return QString::fromStdString(s);
}

// Wraps a B2 API error with the given status, code and message as an exception_ptr, the form the
// static failure-text helpers take.
std::exception_ptr refusal(int status, const std::string& code, const std::string& message = "refused")
{
    return std::make_exception_ptr(nuvelo::B2Error::api({status, code, message}));
}

// Every test here talks to the one emulator that sharedEmulator returns. Names that must be unique
// across it carry the start of the account ID.
b2emu::Emulator& emu()
{
    return sharedEmulator();
}

b2emu::Emulator::Fault refused(const std::string& code, const std::string& message)
{
    // A 400 refusal. The model shows it as "B2 400 <code>: <message>" unless it has its own
    // explanation for that code.
    b2emu::Emulator::Fault fault;
    fault.status = 400;
    fault.code = code;
    fault.message = message;
    return fault;
}

// The normal answer, held back a while, so that something else happens first.
b2emu::Emulator::Fault delayed()
{
    // 300 ms is long enough for the test to start a competing call that finishes first.
    b2emu::Emulator::Fault fault;
    fault.status = 0;
    fault.delayMs = 300;
    return fault;
}

TEST(BucketsModelLoad, ListsInFileManagerOrderAndPrunesTheAccountsStaleBrowserSortKeys)
{
    BucketsWorld world;
    // Names chosen to show that the list is sorted ignoring case and comparing digit runs as
    // numbers: bucket-1, Bucket-2, bucket-10, not bucket-1, bucket-10, Bucket-2.
    const std::string kept = world.bucket("bucket-10");
    world.bucket("Bucket-2");
    world.bucket("bucket-1");
    Settings& settings = *world.settings;
    const QString account = q(world.master.accountID);
    // Four keys to prune or keep: a global browser sort key, one for a listed bucket, one for a
    // bucket this account no longer has, and one belonging to another account.
    settings.setValue(QStringLiteral("table.browser.sort"), QStringLiteral("name:asc"));
    settings.setValue(browserSortKey(account, q(kept)), QStringLiteral("size:desc"));
    settings.setValue(browserSortKey(account, QStringLiteral("4a5b6c-gone")), QStringLiteral("size:desc"));
    settings.setValue(browserSortKey(QStringLiteral("otheraccount"), QStringLiteral("x")), QStringLiteral("name:asc"));

    const auto session = world.session(world.master);
    ASSERT_TRUE(world.load(session));

    EXPECT_EQ(world.names(), (QStringList{"bucket-1", "Bucket-2", "bucket-10"}));
    EXPECT_EQ(world.model->session(), session);
    EXPECT_FALSE(world.model->isLoading());
    EXPECT_FALSE(world.model->error());
    // After the load only the stale keys are gone: the global key and the missing bucket's key.
    // The listed bucket's key and the other account's key remain.
    EXPECT_FALSE(settings.contains(QStringLiteral("table.browser.sort")));
    EXPECT_TRUE(settings.contains(browserSortKey(account, q(kept))));
    EXPECT_FALSE(settings.contains(browserSortKey(account, QStringLiteral("4a5b6c-gone"))));
    EXPECT_TRUE(settings.contains(browserSortKey(QStringLiteral("otheraccount"), QStringLiteral("x"))));
    EXPECT_TRUE(world.entries(QStringLiteral("bucket")).isEmpty()) << "a load logs nothing";
}

TEST(BucketsModelLoad, AnAccountWithoutBucketsRemovesEveryBrowserSortKeyOfIt)
{
    BucketsWorld world;
    const QString account = q(world.master.accountID);
    world.settings->setValue(browserSortKey(account, QStringLiteral("b1")), QStringLiteral("name:asc"));
    ASSERT_TRUE(world.load(world.session(world.master)));
    // With an empty list, every per-bucket sort key of this account counts as stale.
    EXPECT_TRUE(world.model->buckets().empty());
    EXPECT_FALSE(world.settings->contains(browserSortKey(account, QStringLiteral("b1"))));
}

// A key limited to some buckets lists only those: the other buckets are not gone, and keep their sort orders.
TEST(BucketsModelLoad, AKeyLimitedToSomeBucketsKeepsEveryOtherBucketsSortOrder)
{
    BucketsWorld world;
    const std::string x = world.bucket("bucket-x");
    const std::string y = world.bucket("bucket-y");
    const QString account = q(world.master.accountID);
    world.settings->setValue(browserSortKey(account, q(x)), QStringLiteral("size:desc"));
    world.settings->setValue(browserSortKey(account, q(y)), QStringLiteral("modified:asc"));
    const auto limited = emu().createKey(world.master.accountID, {"listBuckets", "listFiles", "readFiles"}, {x});

    // The bucket list is read with a key restricted to x, yet y's sort order survives the load.
    ASSERT_TRUE(world.load(world.session(limited)));
    EXPECT_EQ(world.names(), QStringList{"bucket-x"});
    EXPECT_EQ(world.settings->value(browserSortKey(account, q(x))).toString(), "size:desc");
    EXPECT_EQ(world.settings->value(browserSortKey(account, q(y))).toString(), "modified:asc");
}

TEST(BucketsModelLoad, AFailedLoadKeepsTheOldListAndShowsB2sText)
{
    BucketsWorld world;
    world.bucket("keeps-me");
    const auto session = world.session(world.master);
    ASSERT_TRUE(world.load(session));
    emu().injectFault("b2_list_buckets", refused("bad_request", "nope"));
    // The reload completes, so load still reports success; the old list stays and the refusal text
    // becomes the error.
    ASSERT_TRUE(world.load(session));
    EXPECT_EQ(world.names(), QStringList{"keeps-me"});
    EXPECT_EQ(world.model->error(), QStringLiteral("B2 400 bad_request: nope"));
}

// A load for a key the window has left, answering after the new key's load, changes nothing.
TEST(BucketsModelLoad, ALoadThatAnswersAfterAKeySwitchIsDropped)
{
    BucketsWorld world;
    world.bucket("old-account-bucket");
    const auto oldSession = world.session(world.master);
    const auto other = emu().createAccount();
    emu().createBucket(other.accountID, "new-account-bucket");
    const auto newSession = world.session(other);

    emu().injectFault("b2_list_buckets", delayed());
    bool oldDone = false;
    // The old load is held back 300 ms by the fault, so the new session's load finishes first. The
    // old completion still runs (oldDone), but its list and session are not applied.
    world.model->load(oldSession, [&] { oldDone = true; });
    ASSERT_TRUE(world.load(newSession));
    ASSERT_TRUE(keysWaitUntil([&] { return oldDone; }));

    EXPECT_EQ(world.names(), QStringList{"new-account-bucket"});
    EXPECT_EQ(world.model->session(), newSession);
    EXPECT_FALSE(world.model->isLoading());
}

TEST(BucketsModelChanges, CreatingLogsReloadsAndAwaitsDidChange)
{
    BucketsWorld world;
    world.bucket("zz-existing");
    ASSERT_TRUE(world.load(world.session(world.master)));
    int changes = 0;
    // didChange gets its own Done; the operation is not finished until that Done is called, which
    // is why isWorking is still true inside.
    world.model->setDidChange([&](BucketsModel::Done done) {
        ++changes;
        EXPECT_TRUE(world.model->isWorking()) << "the model works until didChange has returned";
        done();
    });
    const QString name = QStringLiteral("Created-") + q(world.master.accountID).left(8);
    // One reload toggles isLoading on and off, so two signals mean exactly one reload.
    QSignalSpy loading(world.model.get(), &BucketsModel::isLoadingChanged);

    ASSERT_TRUE(world.run([&](BucketsModel::Done done) {
        world.model->create(name, B2BucketType::allPublic, true, std::move(done));
    }));

    EXPECT_EQ(loading.count(), 2) << "one reload";
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(world.model->isWorking());
    EXPECT_FALSE(world.model->error());
    // "Created-..." sorts before "zz-existing" because the comparison ignores case.
    EXPECT_EQ(world.names(), (QStringList{name, "zz-existing"}));
    const auto lines = world.entries(QStringLiteral("bucket"));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0].level, B2LogLevel::notice);
    EXPECT_EQ(lines[0].message, QStringLiteral("Created bucket ") + name);
    EXPECT_EQ(lines[0].detail, QStringLiteral("Public, object lock enabled and cannot be turned off"));
    const B2Bucket& created = world.model->buckets().front();
    ASSERT_TRUE(created.fileLock && created.fileLock->value());
    EXPECT_TRUE(created.fileLock->value()->isFileLockEnabled);
}

TEST(BucketsModelChanges, RefusedCreationsAreExplainedAndLoggedWithB2sText)
{
    BucketsWorld world;
    const std::string taken = "taken-" + world.master.accountID.substr(0, 8);
    // The name is taken by another account, so B2 refuses with duplicate_bucket_name even though
    // this account holds no such bucket.
    emu().createBucket(emu().createAccount().accountID, taken);
    ASSERT_TRUE(world.load(world.session(world.master)));
    int changes = 0;
    world.model->setDidChange([&](BucketsModel::Done done) {
        ++changes;
        done();
    });

    QSignalSpy loading(world.model.get(), &BucketsModel::isLoadingChanged);
    ASSERT_TRUE(world.run([&](BucketsModel::Done done) {
        world.model->create(q(taken), B2BucketType::allPrivate, false, std::move(done));
    }));
    // The error text is the model's explanation, while the log detail keeps B2's raw "B2 400
    // duplicate_bucket_name: ..." text.
    EXPECT_EQ(loading.count(), 0) << "a refusal of the only try made nothing: no reload";
    EXPECT_EQ(world.model->error(),
              QStringLiteral("\u201C") + q(taken)
                  + QStringLiteral("\u201D is taken. B2 bucket names are unique across all of Backblaze, not just your "
                                   "account, so common names are usually gone."));
    auto lines = world.entries(QStringLiteral("bucket"));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0].level, B2LogLevel::error);
    EXPECT_EQ(lines[0].message, QStringLiteral("Could not create bucket ") + q(taken));
    EXPECT_TRUE(lines[0].detail->startsWith(QStringLiteral("B2 400 duplicate_bucket_name: ")));

    // A forced invalid_bucket_name refusal shows that the explanation comes from the code B2 sent,
    // not from checking the name locally, since "fine-name-x" is valid.
    emu().injectFault("b2_create_bucket", refused("invalid_bucket_name", "bad"));
    ASSERT_TRUE(world.run([&](BucketsModel::Done done) {
        world.model->create(QStringLiteral("fine-name-x"), B2BucketType::allPrivate, false, std::move(done));
    }));
    EXPECT_EQ(world.model->error(),
              QStringLiteral("\u201Cfine-name-x\u201D is not a valid name. B2 allows 6\u20136"
                             "3 characters: letters, digits and hyphens only, and it cannot start with \u201Cb2-\u201D."));
    // Neither refusal reached didChange, and nothing was added to the list.
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(world.model->buckets().empty());
    EXPECT_FALSE(world.model->isWorking());
}

TEST(BucketsModelChanges, AnUpdateAfterAnotherChangeIsRefusedAsAConflictAndSavesNothing)
{
    BucketsWorld world;
    world.bucket("edited-twice");
    ASSERT_TRUE(world.load(world.session(world.master)));
    // Kept as loaded so that the second update is sent with the revision from before the first
    // update.
    const B2Bucket loaded = world.model->buckets().front();

    B2BucketUpdate first;
    first.bucketType = B2BucketType::allPrivate;
    first.bucketInfo = std::map<std::string, std::string>{{"owner", "first"}};
    ASSERT_TRUE(world.run([&](BucketsModel::Done done) { world.model->update(loaded, first, std::move(done)); }));
    ASSERT_FALSE(world.model->error());
    EXPECT_EQ(world.model->buckets().front().bucketInfo.at("owner"), "first");

    B2BucketUpdate second = first;
    second.bucketInfo = std::map<std::string, std::string>{{"owner", "second"}};
    // Based on the stale copy, this update collides with the first one's new revision; B2 refuses
    // it, and the model keeps "first" in its list.
    ASSERT_TRUE(world.run([&](BucketsModel::Done done) { world.model->update(loaded, second, std::move(done)); }));
    EXPECT_EQ(world.model->error(),
              QStringLiteral("\u201Cedited-twice\u201D changed while you were editing it - from another window, another "
                             "computer, or the Backblaze console. Nothing was saved. Close and reopen to see the "
                             "current settings."));
    EXPECT_EQ(world.model->buckets().front().bucketInfo.at("owner"), "first");
    const auto lines = world.entries(QStringLiteral("bucket"));
    // One line for the success and one for the refusal, in that order.
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0].message, QStringLiteral("Updated bucket edited-twice"));
    EXPECT_EQ(lines[0].detail, QStringLiteral("bucket info changed"));
    EXPECT_EQ(lines[1].message, QStringLiteral("Could not update bucket edited-twice"));
}

TEST(BucketsModelChanges, SavingFromTheEditorChangesOnlyWhatTheUserChanged)
{
    BucketsWorld world;
    auto session = world.session(world.master);
    B2BucketUpdate held;
    held.bucketInfo = std::map<std::string, std::string>{{"owner", " ops team "}};
    held.lifecycleRules = std::vector<nuvelo::B2LifecycleRule>{{" tmp/", 1, 2, std::nullopt},
                                                               {"logs/", 30, std::nullopt, std::nullopt}};
    nuvelo::B2CORSRule cors;
    cors.corsRuleName = "website-rule";
    cors.allowedOrigins = {"https://example.com"};
    cors.allowedOperations = {nuvelo::B2CORSOperation::b2_download_file_by_name,
                              nuvelo::B2CORSOperation::b2_download_file_by_id};
    cors.maxAgeSeconds = 600;
    held.corsRules = std::vector<nuvelo::B2CORSRule>{cors};

    // A snapshot bucket: B2 lists restricted and shared ones only when asked for them, which the window does not.
    for (const B2BucketType& type : {B2BucketType::snapshot}) {
        const std::string name = "kept-" + type.text();
        // The settings are put on the bucket directly through the client, bypassing the model, so
        // the load below sees them as if made elsewhere.
        session->client()->updateBucket(world.bucket(name, type.text()), held);
        ASSERT_TRUE(world.load(session));
        const auto found = std::ranges::find_if(world.model->buckets(),
                                                [&](const B2Bucket& b) { return b.bucketName == name; });
        ASSERT_NE(found, world.model->buckets().end());
        const B2Bucket loaded = *found;
        ASSERT_EQ(loaded.bucketType, type);
        ASSERT_EQ(loaded.lifecycleRules, *held.lifecycleRules);
        ASSERT_EQ(loaded.corsRules, *held.corsRules);

        // The user changes the second rule's days and nothing else.
        BucketEditorState state(loaded);
        // The second rule changes from 30 to 31 days after upload; every other field comes from
        // the loaded bucket.
        state.rules[1].hideAfter = QStringLiteral("31");
        ASSERT_TRUE(world.run([&](BucketsModel::Done done) {
            world.model->update(loaded, state.saveArguments(), std::move(done));
        }));
        ASSERT_FALSE(world.model->error()) << world.model->error()->toStdString();

        // Read back from B2 rather than from the model. The untouched values survive unchanged: "
        // tmp/" and " ops team " keep their spaces, and the CORS rule and the type are unaltered.
        const B2Bucket saved = session->client()->listBuckets(name).at(0);
        EXPECT_EQ(saved.bucketType, type);
        EXPECT_EQ(saved.bucketInfo, *held.bucketInfo);
        EXPECT_EQ(saved.corsRules, *held.corsRules);
        EXPECT_EQ(saved.lifecycleRules, (std::vector<nuvelo::B2LifecycleRule>{
                                            {" tmp/", 1, 2, std::nullopt}, {"logs/", 31, std::nullopt, std::nullopt}}));
        const auto lines = world.entries(QStringLiteral("bucket"));
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_EQ(lines.last().message, QStringLiteral("Updated bucket ") + QString::fromStdString(name));
        // The detail compares rule counts, so a change of days alone still reads 2 → 2.
        EXPECT_EQ(lines.last().detail, QStringLiteral("lifecycle rules 2 \u2192 2"));
    }
}

TEST(BucketsModelChanges, ABucketHoldingOnlyAHideMarkerIsNotDeletedAndIsExplained)
{
    BucketsWorld world;
    const std::string id = world.bucket("hidden-leftovers");
    const auto session = world.session(world.master);
    auto client = session->client();
    // Upload, hide, then delete the uploaded version: only the hide marker is left, which a normal
    // listing does not show but B2 still counts.
    const auto version = client->uploadFile("x", id, "gone.txt", "text/plain", std::nullopt, {});
    client->hideFile(id, "gone.txt");
    client->deleteFileVersion(version.fileID.value(), "gone.txt");
    ASSERT_TRUE(world.load(session));
    QSignalSpy inFlight(world.model.get(), &BucketsModel::inFlightChanged);

    ASSERT_TRUE(world.run([&](BucketsModel::Done done) {
        world.model->deleteBucket(world.model->buckets().front(), std::move(done));
    }));

    EXPECT_EQ(world.names(), QStringList{"hidden-leftovers"});
    EXPECT_TRUE(world.model->inFlight().isEmpty());
    // The bucket enters inFlight and leaves it again, so two changes, and the list is unchanged
    // after the refusal.
    EXPECT_EQ(inFlight.count(), 2);
    EXPECT_EQ(world.model->error(),
              QStringLiteral("\u201Chidden-leftovers\u201D still holds something. B2 counts every file version, "
                             "including hide markers and unfinished large uploads, none of which show in a normal "
                             "listing. Switch the browser to All Versions and check the abandoned-uploads banner."));
}

TEST(BucketsModelChanges, DeletingAnEmptyBucketRemovesItItsSortKeyAndTellsTheWindow)
{
    BucketsWorld world;
    const std::string id = world.bucket("short-lived");
    world.bucket("stays-here");
    const auto session = world.session(world.master);
    ASSERT_TRUE(world.load(session));
    const QString sortKey = browserSortKey(q(world.master.accountID), q(id));
    world.settings->setValue(sortKey, QStringLiteral("name:desc"));
    int changes = 0;
    world.model->setDidChange([&](BucketsModel::Done done) {
        ++changes;
        // The bucket is still marked in flight while the window reacts in didChange.
        EXPECT_TRUE(world.model->inFlight().contains(q(id))) << "still in flight while the window reacts";
        done();
    });

    ASSERT_TRUE(world.run([&](BucketsModel::Done done) {
        world.model->deleteBucket(*world.model->bucket(q(id)), std::move(done));
    }));

    EXPECT_EQ(world.names(), QStringList{"stays-here"});
    // Deleting the bucket also removes its browser sort key.
    EXPECT_FALSE(world.settings->contains(sortKey));
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(world.model->inFlight().isEmpty());
    const auto lines = world.entries(QStringLiteral("bucket"));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0].level, B2LogLevel::warning);
    EXPECT_EQ(lines[0].message, QStringLiteral("Deleted bucket short-lived"));
    // The detail names the bucket ID, and the log level is a warning because the deletion is
    // permanent.
    EXPECT_EQ(lines[0].detail, q(id) + QStringLiteral(". This cannot be undone."));
}

// B2 carries the change out, then the connection closes halfway through the answer; the library sends it again.
b2emu::Emulator::Fault lostAnswer()
{
    b2emu::Emulator::Fault fault;
    // A 200 status with afterEffect set: B2 applies the change, and only then is the connection
    // dropped.
    fault.status = 200;
    fault.afterEffect = true;
    fault.dropConnection = true;
    return fault;
}

// Asks B2 through the session's client, not the model, so the list can be compared with what B2
// really holds.
QStringList heldByB2(const std::shared_ptr<B2Session>& session)
{
    QStringList names;
    for (const auto& bucket : session->client()->listBuckets())
        names << q(bucket.bucketName);
    return names;
}

TEST(BucketsModelChanges, ACreationWhoseAnswerWasLostShowsTheBucketMade)
{
    BucketsWorld world;
    const auto session = world.session(world.master);
    ASSERT_TRUE(world.load(session));
    const QString name = QStringLiteral("lost-") + q(world.master.accountID).left(8);

    emu().injectFault("b2_create_bucket", lostAnswer());
    // The retried creation completes without error, and the model lists the bucket once with a
    // single notice log line.
    ASSERT_TRUE(world.run([&](BucketsModel::Done done) {
        world.model->create(name, B2BucketType::allPrivate, false, std::move(done));
    }));

    EXPECT_FALSE(world.model->error()) << world.model->error()->toStdString();
    EXPECT_EQ(world.names(), QStringList{name});
    EXPECT_EQ(heldByB2(session), QStringList{name});
    const auto lines = world.entries(QStringLiteral("bucket"));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0].level, B2LogLevel::notice);
    EXPECT_EQ(lines[0].message, QStringLiteral("Created bucket ") + name);
    EXPECT_EQ(lines[0].detail, QStringLiteral("Private"));
}

// B2 makes the public bucket, the answer is lost, and the request sent again is answered busy until the library gives
// up, or refused because the name is taken (by that very bucket). The library could not look at the name before
// asking, so it cannot tell the bucket its own: the creation fails, and the list is read again so that it shows the
// bucket B2 holds, and the explanation says an earlier try may have made it.
TEST(BucketsModelChanges, ACreationWhoseOutcomeStaysUnknownReloadsTheList)
{
    struct Case {
        const char* name;
        bool busy; // otherwise refused as taken
    };
    for (const Case& c : {Case{"busy", true}, Case{"taken", false}}) {
        SCOPED_TRACE(c.name);
        BucketsWorld world;
        const auto session = world.session(world.master);
        ASSERT_TRUE(world.load(session));
        // Each case uses its own name ("b-" or "t-"), so the bucket made by the first case cannot
        // collide with the second.
        const QString name = QStringLiteral("unknown-") + (c.busy ? "b-" : "t-") + q(world.master.accountID).left(8);
        int changes = 0;
        world.model->setDidChange([&](BucketsModel::Done done) {
            ++changes;
            done();
        });

        emu().injectFault("b2_list_buckets", refused("bad_request", "cannot list now")); // the name check before asking
        emu().injectFault("b2_create_bucket", lostAnswer());
        if (c.busy) {
            b2emu::Emulator::Fault busy;
            busy.status = 503;
            busy.code = "service_unavailable";
            busy.message = "busy now";
            // The lost answer uses one attempt, and maxAttempts - 1 busy answers use the rest, so
            // the library gives up with the 503.
            emu().injectFault("b2_create_bucket", busy, nuvelo::B2RetryPolicy::defaults().maxAttempts - 1);
        }
        ASSERT_TRUE(world.run([&](BucketsModel::Done done) {
            world.model->create(name, B2BucketType::allPublic, false, std::move(done));
        }));
        // Cleared before heldByB2 lists buckets, so an unused list_buckets refusal cannot fail
        // that check or reach a later test.
        emu().clearFaults();

        EXPECT_EQ(heldByB2(session), QStringList{name});
        EXPECT_EQ(world.names(), QStringList{name}) << "the list shows what B2 holds";
        const QString unknown = QStringLiteral(
            " An earlier try of the request may have reached Backblaze and made the bucket before its answer was lost. "
            "The bucket list has been read again and shows what Backblaze holds.");
        ASSERT_TRUE(world.model->error());
        if (c.busy) {
            EXPECT_TRUE(world.model->error()->startsWith(QStringLiteral("B2 503 service_unavailable")))
                << world.model->error()->toStdString();
            EXPECT_TRUE(world.model->error()->endsWith(unknown)) << world.model->error()->toStdString();
        } else {
            EXPECT_EQ(world.model->error(),
                      QStringLiteral("\u201C") + name + QStringLiteral("\u201D is taken, perhaps by this request itself.") +
                          unknown);
        }
        EXPECT_FALSE(world.model->isWorking());
        // The list was read again, yet didChange was not called, because the creation itself
        // failed.
        EXPECT_EQ(changes, 0);
        const auto lines = world.entries(QStringLiteral("bucket"));
        ASSERT_EQ(lines.size(), 1);
        EXPECT_EQ(lines[0].level, B2LogLevel::error);
        EXPECT_EQ(lines[0].message, QStringLiteral("Could not create bucket ") + name);
    }
}

TEST(BucketsModelChanges, ADeletionWhoseAnswerWasLostShowsTheBucketGone)
{
    BucketsWorld world;
    world.bucket("lost-delete-" + world.master.accountID.substr(0, 8));
    const auto session = world.session(world.master);
    ASSERT_TRUE(world.load(session));

    // The retry finds the bucket already gone, and the model treats that as the deletion having
    // succeeded.
    emu().injectFault("b2_delete_bucket", lostAnswer());
    ASSERT_TRUE(world.run([&](BucketsModel::Done done) {
        world.model->deleteBucket(world.model->buckets().front(), std::move(done));
    }));

    EXPECT_FALSE(world.model->error()) << world.model->error()->toStdString();
    EXPECT_TRUE(world.names().isEmpty());
    EXPECT_TRUE(heldByB2(session).isEmpty());
    const auto lines = world.entries(QStringLiteral("bucket"));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0].level, B2LogLevel::warning);
    EXPECT_EQ(lines[0].message, QStringLiteral("Deleted bucket lost-delete-") + q(world.master.accountID).left(8));
}

TEST(BucketsModelChanges, AnUpdateWhoseAnswerWasLostShowsTheSettingsSaved)
{
    BucketsWorld world;
    const std::string name = "lost-update-" + world.master.accountID.substr(0, 8);
    world.bucket(name);
    const auto session = world.session(world.master);
    ASSERT_TRUE(world.load(session));
    const B2Bucket loaded = world.model->buckets().front();

    B2BucketUpdate change;
    change.bucketInfo = std::map<std::string, std::string>{{"owner", "ana"}};
    emu().injectFault("b2_update_bucket", lostAnswer());
    ASSERT_TRUE(world.run([&](BucketsModel::Done done) { world.model->update(loaded, change, std::move(done)); }));

    EXPECT_FALSE(world.model->error()) << world.model->error()->toStdString();
    EXPECT_EQ(world.model->buckets().front().bucketInfo, *change.bucketInfo);
    const B2Bucket held = session->client()->listBuckets(name).at(0);
    EXPECT_EQ(held.bucketInfo, *change.bucketInfo);
    // The revision rose by exactly 1: the change was applied once, even though the request was
    // sent twice.
    EXPECT_EQ(held.revision, loaded.revision + 1);
    const auto lines = world.entries(QStringLiteral("bucket"));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0].message, QStringLiteral("Updated bucket ") + q(loaded.bucketName));
    EXPECT_EQ(lines[0].detail, QStringLiteral("bucket info changed"));
}

// A creation that returns after the window switched keys brings back neither the old list nor the old session.
TEST(BucketsModelChanges, AChangeThatReturnsAfterAKeySwitchLeavesTheNewKeysList)
{
    BucketsWorld world;
    const auto oldSession = world.session(world.master);
    ASSERT_TRUE(world.load(oldSession));
    const auto other = emu().createAccount();
    emu().createBucket(other.accountID, "other-account");
    const auto newSession = world.session(other);
    int changes = 0;
    world.model->setDidChange([&](BucketsModel::Done done) {
        ++changes;
        done();
    });

    emu().injectFault("b2_create_bucket", delayed());
    bool created = false;
    // The creation is held back while reset and the new session's load run. Its callback still
    // fires, but it must not restore the old session or list, or call didChange.
    world.model->create(QStringLiteral("late-") + q(world.master.accountID).left(8), B2BucketType::allPrivate, false,
                        [&] { created = true; });
    world.model->reset();
    ASSERT_TRUE(world.load(newSession));
    ASSERT_TRUE(keysWaitUntil([&] { return created; }));

    EXPECT_EQ(world.names(), QStringList{"other-account"});
    EXPECT_EQ(world.model->session(), newSession);
    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(world.model->isWorking());
}

TEST(BucketsModelChanges, WithoutASessionNothingIsSentOrShown)
{
    BucketsWorld world;
    const int before = emu().requestCount("b2_create_bucket");
    // No session has been loaded, so create still completes its Done, but without a request, an
    // error or a log line.
    ASSERT_TRUE(world.run([&](BucketsModel::Done done) {
        world.model->create(QStringLiteral("never-made"), B2BucketType::allPrivate, false, std::move(done));
    }));
    EXPECT_EQ(emu().requestCount("b2_create_bucket"), before);
    EXPECT_FALSE(world.model->error());
    EXPECT_FALSE(world.model->isWorking());
    EXPECT_TRUE(world.log->entries().isEmpty());
}

TEST(BucketsModelChanges, AKeyWithoutWriteBucketsIsNotAllowedAndB2sRefusalIsShown)
{
    BucketsWorld world;
    const auto readOnly = world.key({"listBuckets", "listFiles"});
    ASSERT_TRUE(world.load(world.session(readOnly)));
    // allows reports the key's capabilities, but create does not consult it: the request goes out
    // and the 401 shown comes from B2.
    EXPECT_FALSE(world.model->allows(nuvelo::B2Capability::writeBuckets));
    EXPECT_TRUE(world.model->allows(nuvelo::B2Capability::listBuckets));
    ASSERT_TRUE(world.run([&](BucketsModel::Done done) {
        world.model->create(QStringLiteral("not-allowed-x"), B2BucketType::allPrivate, false, std::move(done));
    }));
    EXPECT_TRUE(world.model->error()->startsWith(QStringLiteral("B2 401 unauthorized")));
}

TEST(BucketsModelFields, EqualWritesAreSilent)
{
    BucketsWorld world;
    QSignalSpy changed(world.model.get(), &BucketsModel::changed);
    // Writes equal to the current value emit nothing: an empty list over an empty list, and
    // clearing an absent error. Setting "x" twice emits once.
    world.model->setBuckets({});
    world.model->clearError();
    EXPECT_EQ(changed.count(), 0);
    world.model->setError(QStringLiteral("x"));
    world.model->setError(QStringLiteral("x"));
    EXPECT_EQ(changed.count(), 1);
}

// Each rule i has prefix "p" + i and hides 1 day after upload, so the count alone varies between
// cases.
B2Bucket bucketWith(const std::string& type, int lifecycleRules = 0)
{
    B2Bucket bucket;
    bucket.bucketID = "b1";
    bucket.bucketName = "photos";
    bucket.bucketType = B2BucketType(type);
    for (int i = 0; i < lifecycleRules; ++i)
        bucket.lifecycleRules.push_back({"p" + std::to_string(i), 1, std::nullopt, std::nullopt});
    return bucket;
}

TEST(BucketsModelTexts, ChangeSummaryAndLevel)
{
    // The "*" origin is what brings "allowing any website" into the detail.
    nuvelo::B2CORSRule anyOrigin{"any-site", {"*"}, {nuvelo::B2CORSOperation::b2_download_file_by_name}, {}, {}, 3600};
    struct Case {
        const char* name;
        B2Bucket bucket;
        B2BucketUpdate changes;
        QString detail;
        B2LogLevel level;
    };
    // Copies the bucket's type, info, lifecycle and CORS rules into an update, so only the fields
    // a case overwrites count as changes.
    auto unchanged = [](const B2Bucket& b) {
        B2BucketUpdate u;
        u.bucketType = b.bucketType;
        u.bucketInfo = b.bucketInfo;
        u.lifecycleRules = b.lifecycleRules;
        u.corsRules = b.corsRules;
        return u;
    };
    std::vector<Case> cases;
    {
        const B2Bucket b = bucketWith("allPublic");
        // A public bucket left as it is gives only "No effective change."; the sentence about
        // public URLs is not added.
        cases.push_back({"nothing changes, public too", b, unchanged(b), "No effective change.", B2LogLevel::notice});
    }
    {
        const B2Bucket b = bucketWith("allPrivate");
        B2BucketUpdate u = unchanged(b);
        u.bucketType = B2BucketType::allPublic;
        u.corsRules = std::vector<nuvelo::B2CORSRule>{anyOrigin};
        // Private to public plus an any-origin rule: "now public", the CORS count 0 → 1, the
        // any-website note, then the public sentence, at warning level.
        cases.push_back({"made public with an any-origin rule", b, u,
                         "now public, CORS rules 0 \u2192 1, allowing any website. Anyone with a file's URL can now "
                         "read it.",
                         B2LogLevel::warning});
    }
    {
        const B2Bucket b = bucketWith("allPublic", 1);
        B2BucketUpdate u = unchanged(b);
        u.lifecycleRules->push_back({"q", 2, std::nullopt, std::nullopt});
        // The public-URL sentence is appended because the bucket stays public, but with the type
        // unchanged the level stays at notice.
        cases.push_back({"public, rules 1 to 2", b, u,
                         "lifecycle rules 1 \u2192 2. Anyone with a file's URL can now read it.", B2LogLevel::notice});
    }
    {
        const B2Bucket b = bucketWith("allPublic");
        B2BucketUpdate u = unchanged(b);
        u.bucketType = B2BucketType::allPrivate;
        u.bucketInfo = std::map<std::string, std::string>{{"a", "b"}};
        cases.push_back({"made private", b, u, "now private, bucket info changed", B2LogLevel::notice});
    }
    {
        const B2Bucket b = bucketWith("allPrivate");
        B2BucketUpdate u = unchanged(b);
        u.fileLockEnabled = true;
        // Enabling Object Lock alone is enough for a warning, as it cannot be undone.
        cases.push_back({"lock alone warns", b, u, "Object Lock enabled, which cannot be undone", B2LogLevel::warning});
    }
    {
        const B2Bucket b = bucketWith("allPrivate");
        B2BucketUpdate u = unchanged(b);
        u.defaultRetention = nuvelo::B2RetentionUpdate(nuvelo::B2DefaultRetention::Mode::compliance, 30,
                                                       nuvelo::B2DefaultRetention::Unit::days);
        u.defaultServerSideEncryption = nuvelo::B2EncryptionUpdate::sseB2;
        // Compliance retention together with SSE-B2 gives a warning, while clearing retention
        // below gives a notice.
        cases.push_back({"compliance and encryption", b, u, "retention set to compliance, SSE-B2 on",
                         B2LogLevel::warning});
    }
    {
        const B2Bucket b = bucketWith("allPrivate");
        B2BucketUpdate u = unchanged(b);
        u.defaultRetention = nuvelo::B2RetentionUpdate::none;
        cases.push_back({"retention cleared", b, u, "retention cleared", B2LogLevel::notice});
    }
    for (const Case& c : cases) {
        const auto summary = BucketsModel::changeSummary(c.bucket, c.changes);
        EXPECT_EQ(summary.detail, c.detail) << c.name;
        EXPECT_EQ(summary.level, c.level) << c.name;
    }
}

TEST(BucketsModelTexts, ErrorExplanationsFallBackToTheErrorsOwnText)
{
    const QString name = QStringLiteral("photos");
    // Known codes are explained per operation. A code with no explanation for that operation falls
    // back to "B2 <status> <code>: <message>", and an exception that is not a B2 error falls back
    // to its own text, here "offline".
    EXPECT_EQ(BucketsModel::bucketCreationFailureText(refusal(400, "too_many_buckets"), name),
              QStringLiteral("This account has reached its bucket limit."));
    EXPECT_TRUE(BucketsModel::bucketUpdateFailureText(refusal(403, "no_payment_history"), name)
                    .startsWith(QStringLiteral("Backblaze needs a payment on this account before a bucket can be "
                                               "made public. It is not about your key's permissions.")));
    // A code that belongs to another operation is not explained here.
    EXPECT_EQ(BucketsModel::bucketDeletionFailureText(refusal(400, "duplicate_bucket_name", "x"), name),
              QStringLiteral("B2 400 duplicate_bucket_name: x"));
    EXPECT_EQ(BucketsModel::bucketCreationFailureText(std::make_exception_ptr(std::runtime_error("offline")), name),
              QStringLiteral("offline"));
}

TEST(BucketsModelTexts, SortIsStableForNamesThatCompareEqual)
{
    std::vector<B2Bucket> buckets(3);
    buckets[0].bucketName = "b";
    buckets[0].bucketID = "first";
    buckets[1].bucketName = "a";
    buckets[2].bucketName = "b";
    buckets[2].bucketID = "second";
    // "a" moves to the front, and the two "b" buckets keep their input order: first, then second.
    BucketsModel::sortByName(buckets);
    EXPECT_EQ(buckets[1].bucketID, "first");
    EXPECT_EQ(buckets[2].bucketID, "second");
}

} // namespace
