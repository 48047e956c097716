// Whole flows of the account operations against the in-process emulator.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "b2emu/Emulator.h"
#include "Nuvelo/account/B2AccountTypes.h"
#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2CurlTransport.h"
#include "Nuvelo/testsupport/CuttingRelay.h"
#include "Nuvelo/testsupport/FakeSleeper.h"

using namespace nuvelo;
using namespace nuvelo::testsupport;

namespace {

// Each test gets its own emulator, a real curl transport, a recording log and a new master
// account. `m_emulator` is declared first, so it is built before, and destroyed after, the client
// that talks to it.
class B2AccountEmulator : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The account has to exist before the client is made, because the client is built from its
        // key.
        m_master = m_emulator.createAccount();
        m_client = clientFor(m_master.keyID, m_master.applicationKey);
    }

    // Clients talk to this emulator with the default retry policy and zero jitter. Tests that must
    // act between a lost answer and the resend pass their own sleeper and hook its setOnSleep.
    std::shared_ptr<B2Client> clientFor(const std::string& keyID, const std::string& applicationKey,
                                        std::shared_ptr<FakeSleeper> sleeper = std::make_shared<FakeSleeper>())
    {
        return B2Client::create(B2Credentials{keyID, applicationKey}, m_transport, B2RetryPolicy{},
                                std::move(sleeper), fixedJitter(0), m_log, m_emulator.baseURL());
    }

    // A private bucket with no info, no lifecycle rules, and the last argument false.
    B2Bucket newBucket(const std::string& name)
    {
        return m_client->createBucket(name, B2BucketType::allPrivate, {}, {}, false);
    }

    // Returns 0 when the call succeeds, -1 for a B2Error of another kind, and the HTTP status for
    // an API error, filling `code` only in that last case. Exceptions of other types pass straight
    // through.
    static int apiStatus(const std::function<void()>& call, std::string* code = nullptr)
    {
        try {
            call();
        } catch (const B2Error& error) {
            if (error.kind() != B2Error::Kind::api)
                return -1;
            if (code)
                *code = error.apiError()->code;
            return error.apiError()->status;
        }
        return 0;
    }

    // B2 carries the request out, then the connection closes halfway through its answer.
    static b2emu::Emulator::Fault lostAfterB2Acted()
    {
        // Status 200 with afterEffect and dropConnection: the emulator applies the change, then
        // drops the connection, so the client never sees the answer.
        b2emu::Emulator::Fault fault;
        fault.status = 200;
        fault.afterEffect = true;
        fault.dropConnection = true;
        return fault;
    }

    // The connection closes before B2 does anything.
    static b2emu::Emulator::Fault lostBeforeB2Acted()
    {
        // The same fault with afterEffect off: the connection drops and nothing is applied.
        b2emu::Emulator::Fault fault = lostAfterB2Acted();
        fault.afterEffect = false;
        return fault;
    }

    // Every version B2 holds under the name in the bucket, newest first.
    std::vector<B2FileVersion> versionsNamed(const std::string& bucketID, const std::string& name)
    {
        // Reads one listing page of up to 1000 versions across the whole bucket and filters by
        // name, keeping the listing's order.
        std::vector<B2FileVersion> out;
        for (const auto& version : m_client->listFileVersions(bucketID, std::nullopt, std::nullopt, 1000).files)
            if (version.fileName == name)
                out.push_back(version);
        return out;
    }

    // Only error-level events. The tests expect none when a retried change ends well, and exactly
    // one when it is refused.
    std::vector<B2LogEvent> errorLines() const { return m_log->events(B2LogLevel::error); }

    b2emu::Emulator m_emulator;
    std::shared_ptr<B2Transport> m_transport = std::make_shared<B2CurlTransport>();
    std::shared_ptr<RecordingLogSink> m_log = std::make_shared<RecordingLogSink>();
    b2emu::Credentials m_master;
    std::shared_ptr<B2Client> m_client;
};

} // namespace

// Runs one bucket through create, a guarded update, a stale guarded update that must fail, a
// clearing update and delete.
TEST_F(B2AccountEmulator, CreateUpdateWithRevisionGuardAndDelete)
{
    const B2Bucket created = m_client->createBucket(
        "account-flow-1", B2BucketType::allPrivate, {{"owner", "ana"}},
        {B2LifecycleRule{"tmp/", std::nullopt, 1, std::nullopt}}, true);
    EXPECT_EQ(created.bucketName, "account-flow-1");
    EXPECT_EQ(created.accountID, m_master.accountID);
    EXPECT_EQ(created.bucketInfo.at("owner"), "ana");
    ASSERT_EQ(created.lifecycleRules.size(), 1u);
    ASSERT_TRUE(created.fileLock && created.fileLock->isKnown());
    EXPECT_TRUE(created.fileLock->value()->isFileLockEnabled);
    EXPECT_EQ(created.objectLockSummary(),
              "Object Lock is on, but no default retention is set, so new files are not protected.");

    B2BucketUpdate change;
    change.bucketType = B2BucketType::allPublic;
    change.corsRules = std::vector<B2CORSRule>{B2CORSRule{
        "downloads", {"*"}, {B2CORSOperation::b2_download_file_by_name}, std::nullopt, std::nullopt, 3600}};
    change.defaultRetention = B2RetentionUpdate(B2DefaultRetention::Mode::governance, 7, B2DefaultRetention::Unit::days);
    // With ifRevisionIs set, the update is applied only if the bucket still holds that revision.
    change.ifRevisionIs = created.revision;
    const B2Bucket updated = m_client->updateBucket(created.bucketID, change);
    EXPECT_TRUE(updated.bucketType.isPublic());
    EXPECT_EQ(updated.corsRules, *change.corsRules);
    // The accepted update moves the revision on, so `created.revision` is stale from here.
    EXPECT_GT(updated.revision, created.revision);
    EXPECT_EQ(updated.objectLockSummary(), "Object Lock is on. New files are locked in governance mode for 7 days.");

    // The revision read before the change no longer matches.
    B2BucketUpdate stale;
    stale.bucketType = B2BucketType::allPrivate;
    stale.ifRevisionIs = created.revision;
    std::string code;
    // The stale guard still names the revision before the first update, so B2 refuses with 409
    // "conflict" and the bucket stays public.
    EXPECT_EQ(apiStatus([&] { m_client->updateBucket(created.bucketID, stale); }, &code), 409);
    EXPECT_EQ(code, "conflict");

    // Clearing a list with an empty one, and the retention with a null mode.
    B2BucketUpdate clear;
    // An empty vector clears the rules, while an unset field leaves them alone. bucketType is
    // unset here, so the bucket stays public, as checked below.
    clear.corsRules = std::vector<B2CORSRule>{};
    clear.defaultRetention = B2RetentionUpdate::none;
    clear.ifRevisionIs = updated.revision;
    const B2Bucket cleared = m_client->updateBucket(created.bucketID, clear);
    EXPECT_TRUE(cleared.corsRules.empty());
    EXPECT_TRUE(cleared.bucketType.isPublic());
    // Clearing the default retention does not turn Object Lock off; the summary falls back to the
    // unprotected wording.
    EXPECT_EQ(cleared.objectLockSummary(),
              "Object Lock is on, but no default retention is set, so new files are not protected.");

    const B2Bucket deleted = m_client->deleteBucket(created.bucketID);
    EXPECT_EQ(deleted.bucketID, created.bucketID);
    // The bucket just deleted was the only one made for this account, so the listing is empty.
    EXPECT_TRUE(m_client->listBuckets().empty());
}

// The destination bucket first accepts the pair of keys, then the source gets a rule naming the
// destination and its reading key. Clearing the source afterwards leaves neither half set.
TEST_F(B2AccountEmulator, ReplicationHalvesAreSetAndCleared)
{
    const B2Bucket source = newBucket("account-source");
    const B2Bucket destination = newBucket("account-destination");
    // The source key may read the source bucket, and the destination key may write the destination
    // bucket; the two IDs form the pair the destination accepts.
    const auto sourceKey = m_client->createKey(
        "replication-reader", {B2Capability::listBuckets, B2Capability::listFiles, B2Capability::readFiles},
        {source.bucketID});
    const auto destinationKey = m_client->createKey(
        "replication-writer", {B2Capability::listBuckets, B2Capability::writeFiles}, {destination.bucketID});

    // The second argument is the source half (none here), and the third is the destination half.
    const B2Bucket accepting = m_client->updateReplication(
        destination.bucketID, std::nullopt,
        B2ReplicationConfiguration::Destination{
            {{sourceKey.key.applicationKeyID, destinationKey.key.applicationKeyID}}});
    ASSERT_TRUE(accepting.replication.has_value());
    EXPECT_TRUE(accepting.replication->isDestination());
    EXPECT_FALSE(accepting.replication->isSource());

    const B2Bucket configured = m_client->updateReplication(
        source.bucketID,
        B2ReplicationConfiguration::Source{
            {B2ReplicationRule{"to-destination", destination.bucketID, "", true, true, 1}},
            sourceKey.key.applicationKeyID},
        std::nullopt);
    ASSERT_TRUE(configured.replication.has_value());
    EXPECT_TRUE(configured.replication->isSource());
    EXPECT_EQ(configured.replication->configuration()->summary("account-destination"),
              "Source: Everything here is copied to account-destination. Rule “to-destination”.");

    // After clearing, `replication` still has a value; it just reports neither source nor
    // destination.
    const B2Bucket cleared = m_client->clearReplication(source.bucketID);
    ASSERT_TRUE(cleared.replication.has_value());
    EXPECT_FALSE(cleared.replication->isSource());
    EXPECT_FALSE(cleared.replication->isDestination());
}

TEST_F(B2AccountEmulator, KeysLimitedToOneAndToTwoBuckets)
{
    const B2Bucket first = newBucket("account-keys-1");
    const B2Bucket second = newBucket("account-keys-2");
    const std::unordered_set<B2Capability> capabilities{B2Capability::listBuckets, B2Capability::listFiles,
                                                        B2Capability::readFiles};

    // The last two arguments limit the key to names starting with "photos/" and make it expire, so
    // expirationTimestamp is set.
    const auto one = m_client->createKey("one-bucket", capabilities, {first.bucketID}, std::string("photos/"), 3600);
    EXPECT_EQ(one.key.bucketIDs, std::vector<std::string>{first.bucketID});
    EXPECT_EQ(one.key.namePrefix, "photos/");
    EXPECT_TRUE(one.key.expirationTimestamp.has_value());
    EXPECT_EQ(one.key.capabilities, capabilities);
    EXPECT_FALSE(one.applicationKey.empty());

    const auto two = m_client->createKey("two-buckets", capabilities, {first.bucketID, second.bucketID});
    EXPECT_TRUE(two.key.hasSeveralBuckets());
    EXPECT_EQ(std::set<std::string>(two.key.bucketIDs.begin(), two.key.bucketIDs.end()),
              (std::set<std::string>{first.bucketID, second.bucketID}));

    // The created secrets work, and reach only their buckets.
    const auto oneClient = clientFor(one.key.applicationKeyID, one.applicationKey);
    // A client made from the one-bucket key lists only the bucket the key is limited to.
    const auto visible = oneClient->listBuckets();
    ASSERT_EQ(visible.size(), 1u);
    EXPECT_EQ(visible[0].bucketID, first.bucketID);
    const auto twoClient = clientFor(two.key.applicationKeyID, two.applicationKey);
    EXPECT_EQ(twoClient->listBuckets().size(), 2u);

    // The two new application keys are secrets and must not appear anywhere in the logged text.
    EXPECT_EQ(m_log->allText().find(one.applicationKey), std::string::npos);
    EXPECT_EQ(m_log->allText().find(two.applicationKey), std::string::npos);
}

// Pages through the keys two at a time and checks that the stream form yields the same set, then
// deletes one key.
TEST_F(B2AccountEmulator, ListKeysAcrossPagesAndDeleteOne)
{
    std::set<std::string> created;
    for (int i = 0; i < 5; ++i)
        created.insert(m_client->createKey("listed-" + std::to_string(i), {B2Capability::listFiles}, {})
                           .key.applicationKeyID);

    std::set<std::string> listed;
    std::optional<std::string> cursor;
    int pages = 0;
    do {
        const B2KeysPage page = m_client->listKeys(2, cursor);
        // No page may exceed the requested size of 2.
        EXPECT_LE(page.keys.size(), 2u);
        for (const auto& key : page.keys)
            listed.insert(key.applicationKeyID);
        cursor = page.nextApplicationKeyID;
        // Caps the loop at 10 pages, so a cursor that never ends fails the test instead of hanging
        // it.
        ASSERT_LT(++pages, 10);
    } while (cursor);
    // Five keys at two per page need at least three pages.
    EXPECT_GE(pages, 3);
    // std::includes needs both sets sorted, which std::set guarantees. The check asks only that
    // the five new keys are among those listed, not that nothing else is.
    EXPECT_TRUE(std::includes(listed.begin(), listed.end(), created.begin(), created.end()));

    std::set<std::string> streamed;
    // allKeys pages in the background; collect() drains it, so the streamed keys can be compared
    // with the manual paging.
    for (const auto& key : m_client->allKeys(2).collect())
        streamed.insert(key.applicationKeyID);
    EXPECT_EQ(streamed, listed);

    // The victim is whichever created key ID sorts first; any of the five would do.
    const std::string victim = *created.begin();
    const B2ApplicationKey deleted = m_client->deleteKey(victim);
    EXPECT_EQ(deleted.applicationKeyID, victim);
    // rfind with position 0 is a starts-with test on the key name.
    EXPECT_EQ(deleted.keyName.rfind("listed-", 0), 0u);

    const B2KeysPage after = m_client->listKeys(1000);
    EXPECT_EQ(std::count_if(after.keys.begin(), after.keys.end(),
                            [&](const B2ApplicationKey& key) { return key.applicationKeyID == victim; }),
              0);
    // The listing after deletion has exactly one key fewer than the paged listing before it.
    EXPECT_EQ(after.keys.size(), listed.size() - 1);
}

// For each deletion, the first request either acted and lost its answer, or never reached B2 and
// its resend is refused. The call must succeed only when the listing shows the subject gone.
TEST_F(B2AccountEmulator, ADeletionWhoseAnswerWasLostIsDoneOnlyWhenB2NoLongerHoldsIt)
{
    const B2Bucket files = newBucket("lost-deletions");
    auto holdsKey = [&](const std::string& id) {
        const auto keys = m_client->listKeys(1000).keys;
        return std::any_of(keys.begin(), keys.end(), [&](const B2ApplicationKey& k) { return k.applicationKeyID == id; });
    };
    auto holdsVersion = [&](const std::string& id) {
        const auto versions = m_client->listFileVersions(files.bucketID, std::nullopt, std::nullopt, 100).files;
        return std::any_of(versions.begin(), versions.end(), [&](const B2FileVersion& v) { return v.fileID == id; });
    };
    auto holdsBucket = [&](const std::string& id) {
        const auto buckets = m_client->listBuckets();
        return std::any_of(buckets.begin(), buckets.end(), [&](const B2Bucket& b) { return b.bucketID == id; });
    };
    auto makeKey = [&] { return m_client->createKey("doomed", {B2Capability::listFiles}, {}).key.applicationKeyID; };
    auto removeKey = [&](const std::string& id) { return m_client->deleteKey(id).applicationKeyID; };
    // One lost answer after B2 acted: the client resends, and the refused resend must be read
    // against what B2 now holds.
    auto lostOnce = [&](const std::string& operation) { m_emulator.injectFault(operation, lostAfterB2Acted()); };

    struct Case {
        const char* name;
        const char* operation;
        std::function<std::string()> make;
        std::function<void(const std::string& operation)> faults;
        std::function<std::string(const std::string&)> remove; // the ID the answer names
        std::function<bool(const std::string&)> held;
        std::optional<std::string> refusal; // the code the caller gets, or none: done
    };
    const Case cases[] = {
        {"key", "b2_delete_key", makeKey, lostOnce, removeKey, holdsKey, std::nullopt},
        {"file version", "b2_delete_file_version",
         [&] { return m_emulator.putFile(files.bucketID, "a.txt", "hello"); }, lostOnce,
         [&](const std::string& id) { return m_client->deleteFileVersion(id, "a.txt").fileID; }, holdsVersion,
         std::nullopt},
        {"bucket", "b2_delete_bucket", [&] { return newBucket("lost-delete-bucket").bucketID; }, lostOnce,
         [&](const std::string& id) { return m_client->deleteBucket(id).bucketID; }, holdsBucket, std::nullopt},
        // The resend is refused while the key is still there: B2 never acted, and the refusal stands.
        {"key B2 kept", "b2_delete_key", makeKey,
         [&](const std::string& operation) {
             m_emulator.injectFault(operation, lostBeforeB2Acted());
             b2emu::Emulator::Fault refused;
             refused.status = 400;
             refused.code = "bad_request";
             m_emulator.injectFault(operation, refused);
         },
         removeKey, holdsKey, "bad_request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = c.make();
        // Counting from here leaves out requests the case's `make` sent, so only the deletion's
        // tries are counted.
        const int sent = m_emulator.requestCount(c.operation);
        // Clearing the log scopes errorLines() to this call alone.
        m_log->clear();
        c.faults(c.operation);
        std::string code;
        std::string answered;
        const int status = apiStatus([&] { answered = c.remove(id); }, &code);
        // One original request and exactly one resend; more would mean the client retried past the
        // refusal.
        EXPECT_EQ(m_emulator.requestCount(c.operation) - sent, 2) << "sent once, resent once";
        if (c.refusal) {
            EXPECT_EQ(status, 400);
            EXPECT_EQ(code, *c.refusal);
            EXPECT_TRUE(c.held(id));
            // A refusal that reaches the caller is logged once as an error.
            EXPECT_EQ(errorLines().size(), 1u);
        } else {
            EXPECT_EQ(status, 0) << code;
            EXPECT_EQ(answered, id);
            EXPECT_FALSE(c.held(id));
            // The message after << is built only when the expectation fails, so front() is read
            // only when there is a line.
            EXPECT_TRUE(errorLines().empty()) << errorLines().front().message;
        }
        // Faults not used by this case are dropped, so they cannot hit the next case.
        m_emulator.clearFaults();
    }
}

// Like the deletion test, but for cancel and hide; a hook on the sleeper can change things between
// the lost answer and the resend.
TEST_F(B2AccountEmulator, ACancelOrHideWhoseAnswerWasLostIsDoneOnlyWhenB2ShowsTheStateAskedFor)
{
    const B2Bucket files = newBucket("lost-changes");
    auto sleeper = std::make_shared<FakeSleeper>();
    // This client does the calls under test and sleeps on `sleeper`, while `m_client` sets up and
    // inspects without the hook firing.
    const auto client = clientFor(m_master.keyID, m_master.applicationKey, sleeper);
    // Returns the ID in a one-element vector if B2 still lists it as unfinished, otherwise an
    // empty one.
    auto unfinished = [&](const std::string& id) {
        std::vector<std::string> ids;
        for (const auto& upload : m_client->listUnfinishedLargeFiles(files.bucketID, std::nullopt, std::nullopt, 100).files)
            if (upload.fileID == id)
                ids.push_back(id);
        return ids;
    };
    auto markers = [&](const std::string& name) {
        std::vector<std::string> ids;
        for (const auto& version : versionsNamed(files.bucketID, name))
            if (version.isHideMarker())
                ids.push_back(*version.fileID);
        return ids;
    };
    // Takes the first version listed when the listing starts at the name with a count of 1; it
    // throws if there is none.
    auto newestID = [&](const std::string& name) {
        return *m_client->listFileVersions(files.bucketID, name, std::nullopt, 1, name).files.at(0).fileID;
    };
    auto startUpload = [&](const std::string& name) {
        return *m_client->startLargeFile(files.bucketID, name, "b2/x-auto", {}).fileID;
    };
    auto cancel = [&](const std::string& id) { return client->cancelLargeFile(id).fileID; };
    // Captures the client by value, so the returned hider keeps it alive after this call. It also
    // checks that every answer is a hide marker for the name.
    auto hideWith = [&](const std::shared_ptr<B2Client>& hider) {
        return [&, hider](const std::string& name) {
            const B2FileVersion marker = hider->hideFile(files.bucketID, name);
            EXPECT_TRUE(marker.isHideMarker());
            EXPECT_EQ(marker.fileName, name);
            return marker.fileID.value_or("");
        };
    };
    auto hide = hideWith(client);
    // It cannot see what the name held before it asked.
    const auto writer = m_emulator.createKey(m_master.accountID, {"writeFiles"});
    auto hideUnlisted = hideWith(clientFor(writer.keyID, writer.applicationKey));
    auto lostOnce = [&](const std::string& operation) { m_emulator.injectFault(operation, lostAfterB2Acted()); };
    // The request is dropped before B2 acts, so the resend is the one that meets B2.
    auto neverArrived = [&](const std::string& operation) { m_emulator.injectFault(operation, lostBeforeB2Acted()); };
    std::string hiddenBefore;

    struct Case {
        const char* name;
        const char* operation;
        std::function<std::string()> make; // a large file's ID, or the name to hide
        std::function<void(const std::string& operation)> faults;
        std::function<void(const std::string& subject)> meanwhile; // between the lost answer and the resend
        std::function<std::string(const std::string& subject)> act; // the file ID the answer names
        std::function<std::vector<std::string>(const std::string& subject)> held;
        // What B2 holds afterwards, from what the test made and what the answer named.
        std::function<std::vector<std::string>(const std::string& subject, const std::string& answered)> expected;
        std::optional<std::string> refusal; // the code the caller gets, or none: done
    };
    const Case cases[] = {
        {"cancelled by the lost request", "b2_cancel_large_file", [&] { return startUpload("big.bin"); }, lostOnce,
         {}, cancel, unfinished, [](const std::string&, const std::string&) { return std::vector<std::string>{}; },
         std::nullopt},
        // The resend is refused while the upload is still there: B2 never acted, and the refusal stands.
        {"upload B2 kept", "b2_cancel_large_file", [&] { return startUpload("kept.bin"); },
         [&](const std::string& operation) {
             neverArrived(operation);
             b2emu::Emulator::Fault refused;
             refused.status = 400;
             refused.code = "bad_request";
             m_emulator.injectFault(operation, refused);
         },
         {}, cancel, unfinished,
         [](const std::string& id, const std::string&) { return std::vector<std::string>{id}; }, "bad_request"},
        // Someone finished the upload before the resend: it is a file now, not cancelled.
        {"upload finished meanwhile", "b2_cancel_large_file", [&] { return startUpload("finished.bin"); },
         neverArrived,
         [&](const std::string& id) {
             const std::string source = m_emulator.putFile(files.bucketID, "source.bin", "part one");
             const B2Part part = m_client->copyLargeFilePart(id, 1, source, std::nullopt);
             m_client->finishLargeFile(id, {part.contentSHA1.value_or("")});
         },
         cancel,
         [&](const std::string& id) {
             std::vector<std::string> kept;
             // The ID counts as still held only if B2 shows it as a finished upload.
             if (m_client->getFileInfo(id).action.rawValue == "upload")
                 kept.push_back(id);
             return kept;
         },
         [](const std::string& id, const std::string&) { return std::vector<std::string>{id}; }, "bad_request"},
        {"hidden by the lost request", "b2_hide_file",
         [&] {
             m_emulator.putFile(files.bucketID, "h.txt", "hello");
             return std::string("h.txt");
         },
         lostOnce, {}, hide, markers,
         [](const std::string&, const std::string& answered) { return std::vector<std::string>{answered}; },
         std::nullopt},
        {"hidden by the lost request of a key that may not list files", "b2_hide_file",
         [&] {
             m_emulator.putFile(files.bucketID, "unlisted.txt", "hello");
             return std::string("unlisted.txt");
         },
         lostOnce, {}, hideUnlisted, markers,
         [&](const std::string& name, const std::string&) { return std::vector<std::string>{newestID(name)}; },
         "already_hidden"},
        // Hidden already, as asked: the caller gets the marker B2 holds, and nothing is added.
        {"name hidden before we asked", "b2_hide_file",
         [&] {
             m_emulator.putFile(files.bucketID, "old.txt", "hello");
             // This hide runs through m_client before any fault is set, so it makes the marker the
             // case expects back.
             hiddenBefore = *m_client->hideFile(files.bucketID, "old.txt").fileID;
             return std::string("old.txt");
         },
         neverArrived, {}, hide, markers,
         [&](const std::string&, const std::string& answered) {
             EXPECT_EQ(answered, hiddenBefore);
             return std::vector<std::string>{hiddenBefore};
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string subject = c.make();
        const int sent = m_emulator.requestCount(c.operation);
        // Runs the case's `meanwhile` when the client sleeps before its resend. It captures the
        // loop's `c` and `subject` by reference, which stay valid through the call below.
        sleeper->setOnSleep([&](double) {
            if (c.meanwhile)
                c.meanwhile(subject);
        });
        m_log->clear();
        c.faults(c.operation);
        std::string code;
        std::string answered;
        const int status = apiStatus([&] { answered = c.act(subject); }, &code);
        EXPECT_EQ(m_emulator.requestCount(c.operation) - sent, 2) << "sent once, resent once";
        if (c.refusal) {
            EXPECT_EQ(status, 400);
            EXPECT_EQ(code, *c.refusal);
            EXPECT_EQ(errorLines().size(), 1u);
        } else {
            EXPECT_EQ(status, 0) << code;
            EXPECT_FALSE(answered.empty());
            EXPECT_TRUE(errorLines().empty()) << errorLines().front().message;
        }
        // A cancel that succeeds must name the upload it was asked to cancel.
        if (c.operation == std::string("b2_cancel_large_file") && !c.refusal) {
            EXPECT_EQ(answered, subject);
        }
        // Compares what B2 holds for the subject with what the case expects, using the answered ID
        // where the expectation needs it.
        EXPECT_EQ(c.held(subject), c.expected(subject, answered));
        m_emulator.clearFaults();
    }
}

// A finish whose first request acted, never arrived, or raced a cancel; success is allowed only
// when B2 shows the file finished.
TEST_F(B2AccountEmulator, AFinishWhoseAnswerWasLostIsDoneOnlyWhenB2HoldsTheFileFinished)
{
    const B2Bucket files = newBucket("lost-finishes");
    auto sleeper = std::make_shared<FakeSleeper>();
    const auto client = clientFor(m_master.keyID, m_master.applicationKey, sleeper);
    // "part one" is 8 bytes, which is why the finished file's contentLength must be 8.
    const std::string source = m_emulator.putFile(files.bucketID, "source.bin", "part one");
    // Every version B2 holds under the name, as "<action> <file ID>".
    auto held = [&](const std::string& name) {
        std::vector<std::string> out;
        for (const auto& version : versionsNamed(files.bucketID, name))
            out.push_back(version.action.rawValue + " " + version.fileID.value_or(""));
        return out;
    };
    auto lostOnce = [&](const std::string& operation) { m_emulator.injectFault(operation, lostAfterB2Acted()); };
    auto neverArrived = [&](const std::string& operation) { m_emulator.injectFault(operation, lostBeforeB2Acted()); };

    struct Case {
        const char* name;
        std::function<void(const std::string& operation)> faults;
        std::function<void(const std::string& id)> meanwhile; // between the lost answer and the resend
        std::optional<std::string> heldAs; // the action B2 holds the file ID as afterwards, or none: gone
        std::optional<std::string> refusal; // the code the caller gets, or none: done
    };
    const Case cases[] = {
        {"finished by the lost request", lostOnce, {}, "upload", std::nullopt},
        // The resend is refused while the upload is still unfinished: B2 never acted, and the refusal stands.
        {"upload B2 kept unfinished",
         [&](const std::string& operation) {
             neverArrived(operation);
             b2emu::Emulator::Fault refused;
             refused.status = 400;
             refused.code = "bad_request";
             m_emulator.injectFault(operation, refused);
         },
         {}, "start", "bad_request"},
        {"upload cancelled meanwhile", neverArrived, [&](const std::string& id) { m_client->cancelLargeFile(id); },
         std::nullopt, "bad_request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own file name, so `held` sees only that case's versions.
        const std::string name = std::string(c.name) + ".bin";
        const std::string id = *m_client->startLargeFile(files.bucketID, name, "b2/x-auto", {}).fileID;
        const B2Part part = m_client->copyLargeFilePart(id, 1, source, std::nullopt);
        const int sent = m_emulator.requestCount("b2_finish_large_file");
        // Cancels (in the third case) during the client's sleep before the resend; the hook
        // captures loop locals by reference.
        sleeper->setOnSleep([&](double) {
            if (c.meanwhile)
                c.meanwhile(id);
        });
        m_log->clear();
        c.faults("b2_finish_large_file");
        std::string code;
        B2FileVersion answered;
        const int status = apiStatus([&] { answered = client->finishLargeFile(id, {*part.contentSHA1}); }, &code);
        // The hook is removed before `c` and `id` go out of scope, so no later sleep can reach
        // them.
        sleeper->setOnSleep({});
        EXPECT_EQ(m_emulator.requestCount("b2_finish_large_file") - sent, 2) << "sent once, resent once";
        if (c.refusal) {
            EXPECT_EQ(status, 400);
            EXPECT_EQ(code, *c.refusal);
            EXPECT_EQ(errorLines().size(), 1u);
        } else {
            EXPECT_EQ(status, 0) << code;
            EXPECT_TRUE(errorLines().empty()) << errorLines().front().message;
            // The caller gets the file as the lost answer would have given it.
            EXPECT_EQ(answered, m_client->getFileInfo(id));
            EXPECT_EQ(answered.action, B2FileAction::upload);
            EXPECT_EQ(answered.contentLength, 8);
        }
        // The expected listing is "<action> <id>" when the case says the ID stays, or empty when
        // it is gone.
        const std::vector<std::string> expected =
            c.heldAs ? std::vector<std::string>{*c.heldAs + " " + id} : std::vector<std::string>{};
        EXPECT_EQ(held(name), expected);
        m_emulator.clearFaults();
    }
}

// A revision-guarded change whose answer was lost counts as done only if B2 holds exactly the next
// revision with the settings asked for; otherwise the caller gets 409 conflict.
TEST_F(B2AccountEmulator, AGuardedBucketUpdateWhoseAnswerWasLostIsDoneOnlyWhenB2HoldsTheNextRevisionAsAsked)
{
    auto sleeper = std::make_shared<FakeSleeper>();
    const auto client = clientFor(m_master.keyID, m_master.applicationKey, sleeper);
    const auto reader = m_client->createKey("lost-update-reader", {B2Capability::listFiles, B2Capability::readFiles}, {});
    const auto writer = m_client->createKey("lost-update-writer", {B2Capability::writeFiles}, {});
    // The destination half that accepts the reader and writer key pair, for the replication case.
    const B2ReplicationDestination accepted{{{reader.key.applicationKeyID, writer.key.applicationKeyID}}};
    // Finds the bucket by ID through an unfaulted listing, and records a failure rather than
    // throwing if it is missing.
    auto read = [&](const std::string& bucketID) {
        for (const auto& bucket : m_client->listBuckets())
            if (bucket.bucketID == bucketID)
                return bucket;
        ADD_FAILURE() << "no bucket " << bucketID;
        return B2Bucket{};
    };
    // An update that sets only the bucket info to a single owner entry.
    auto owner = [](const std::string& name) {
        B2BucketUpdate change;
        change.bucketInfo = std::map<std::string, std::string>{{"owner", name}};
        return change;
    };
    B2BucketUpdate full = owner("ana");
    full.bucketType = B2BucketType::allPublic;
    full.lifecycleRules = std::vector<B2LifecycleRule>{B2LifecycleRule{"tmp/", std::nullopt, 3, std::nullopt}};
    full.corsRules = std::vector<B2CORSRule>{B2CORSRule{
        "downloads", {"*"}, {B2CORSOperation::b2_download_file_by_name}, std::nullopt, std::nullopt, 3600}};
    full.defaultServerSideEncryption = B2EncryptionUpdate::sseB2;
    // Carries only the lifecycle rules. Applying it moves the revision without changing the owner.
    B2BucketUpdate rules;
    rules.lifecycleRules = *full.lifecycleRules;

    // The guard is taken from the bucket passed at call time, i.e. the revision read before any
    // fault or meanwhile change.
    auto update = [&](const B2BucketUpdate& asked) {
        return [&, asked](const B2Bucket& bucket) {
            B2BucketUpdate guarded = asked;
            guarded.ifRevisionIs = bucket.revision;
            return client->updateBucket(bucket.bucketID, guarded);
        };
    };
    auto accept = [&](const B2Bucket& bucket) {
        return client->updateReplication(bucket.bucketID, std::nullopt, accepted, bucket.revision);
    };
    auto holdsOwner = [](const std::string& name) {
        return [name](const B2Bucket& bucket) {
            return bucket.bucketInfo == std::map<std::string, std::string>{{"owner", name}};
        };
    };
    auto lostOnce = [&](const std::string& operation) { m_emulator.injectFault(operation, lostAfterB2Acted()); };
    auto neverArrived = [&](const std::string& operation) { m_emulator.injectFault(operation, lostBeforeB2Acted()); };

    struct Case {
        const char* name;
        std::function<void(const std::string& operation)> faults;
        std::function<B2Bucket(const B2Bucket& bucket)> act; // guarded by the revision read
        std::vector<B2BucketUpdate> meanwhile; // someone else's, between the lost answer and the resend
        std::function<bool(const B2Bucket& held)> holds; // what B2 holds afterwards
        std::int64_t revisions; // how far B2's revision moved on from the one read
        std::optional<std::string> refusal; // the code the caller gets, or none: done
    };
    const Case cases[] = {
        {"settings changed by the lost request", lostOnce, update(full), {},
         [&](const B2Bucket& held) {
             return held.bucketType.isPublic() && held.bucketInfo == *full.bucketInfo
                 && held.lifecycleRules == *full.lifecycleRules && held.corsRules == *full.corsRules
                 && held.defaultEncryption && held.defaultEncryption->value()
                 && held.defaultEncryption->value()->mode == std::optional<std::string>("SSE-B2");
         },
         1, std::nullopt},
        {"replication accepted by the lost request", lostOnce, accept, {},
         [&](const B2Bucket& held) {
             return held.replication && held.replication->configuration()
                 && held.replication->configuration()->asReplicationDestination == accepted
                 && !held.replication->isSource();
         },
         1, std::nullopt},
        // The revision is the next one, but someone else's settings hold it.
        {"changed otherwise by someone else meanwhile", neverArrived, update(owner("ana")), {owner("bob")}, holdsOwner("bob"),
         1, "conflict"},
        // The settings asked for hold, but the bucket has moved on past the next revision.
        {"changed as asked and again by someone else meanwhile", neverArrived, update(owner("ana")),
         {owner("ana"), rules}, holdsOwner("ana"), 2, "conflict"},
        {"changed back by someone else after the lost request", lostOnce, update(owner("ana")),
         {owner("bob")}, holdsOwner("bob"), 2, "conflict"},
    };
    int made = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const B2Bucket before = newBucket("lost-update-" + std::to_string(++made));
        const int sent = m_emulator.requestCount("b2_update_bucket");
        // The meanwhile changes go through m_client unguarded, so each is applied and moves the
        // revision by one.
        sleeper->setOnSleep([&](double) {
            for (const auto& change : c.meanwhile)
                m_client->updateBucket(before.bucketID, change);
        });
        m_log->clear();
        c.faults("b2_update_bucket");
        std::string code;
        B2Bucket answered;
        const int status = apiStatus([&] { answered = c.act(before); }, &code);
        sleeper->setOnSleep({});
        // The meanwhile updates are the same operation, so they add to the count. For example, two
        // meanwhile changes give 2 + 2 = 4 requests.
        EXPECT_EQ(m_emulator.requestCount("b2_update_bucket") - sent, 2 + static_cast<int>(c.meanwhile.size()))
            << "sent once, resent once";
        const B2Bucket held = read(before.bucketID);
        // For example, with before.revision = 5 and the "changed as asked and again" case, B2 must
        // hold revision 7.
        EXPECT_EQ(held.revision, before.revision + c.revisions);
        EXPECT_TRUE(c.holds(held));
        if (c.refusal) {
            EXPECT_EQ(status, 409);
            EXPECT_EQ(code, *c.refusal);
            EXPECT_EQ(errorLines().size(), 1u);
        } else {
            EXPECT_EQ(status, 0) << code;
            EXPECT_TRUE(errorLines().empty()) << errorLines().front().message;
            // The caller gets the bucket as the lost answer would have given it.
            EXPECT_EQ(answered, held);
        }
        m_emulator.clearFaults();
    }
}

// After a lost creation, the refusal of the resend (duplicate name) is turned into success only
// when the bucket is the one that lost request made.
TEST_F(B2AccountEmulator, ABucketCreationWhoseAnswerWasLostTakesOnlyTheBucketItMade)
{
    const auto other = m_emulator.createAccount();
    auto sleeper = std::make_shared<FakeSleeper>();
    const auto client = clientFor(m_master.keyID, m_master.applicationKey, sleeper);
    auto namedHere = [&](const std::string& name) {
        std::vector<std::string> ids;
        for (const auto& bucket : m_client->listBuckets())
            if (bucket.bucketName == name)
                ids.push_back(bucket.bucketID);
        return ids;
    };

    struct Case {
        const char* name;
        // Returns the ID of a bucket this account already had under the name, or none.
        std::function<std::optional<std::string>(const std::string& name)> before; // a bucket of this account
        bool lostAfterB2Acted;
        std::function<void(const std::string& name)> meanwhile; // between the lost answer and the resend
        bool taken;
        B2BucketType type; // asked for
    };
    const Case cases[] = {
        {"made by the lost request", [](const std::string&) { return std::nullopt; }, true, {}, true,
         B2BucketType::allPrivate},
        {"public, made by the lost request", [](const std::string&) { return std::nullopt; }, true, {}, true,
         B2BucketType::allPublic},
        {"this account's before it asked",
         [&](const std::string& name) { return std::optional(m_emulator.createBucket(m_master.accountID, name)); },
         false, {}, false, B2BucketType::allPrivate},
        {"public, this account's before it asked",
         [&](const std::string& name) {
             return std::optional(m_emulator.createBucket(m_master.accountID, name, "allPublic"));
         },
         false, {}, false, B2BucketType::allPublic},
        {"another account's",
         [&](const std::string& name) {
             // The other account owns the name, so the master's listing shows nothing under it;
             // the case returns none.
             m_emulator.createBucket(other.accountID, name);
             return std::nullopt;
         },
         false, {}, false, B2BucketType::allPrivate},
        {"written to before the resend", [](const std::string&) { return std::nullopt; }, true,
         [&](const std::string& name) { m_emulator.putFile(namedHere(name).at(0), "theirs.txt", "x"); }, false,
         B2BucketType::allPrivate},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "lost-create-" + std::to_string(++n);
        const std::optional<std::string> existing = c.before(name);
        sleeper->setOnSleep([&](double) {
            if (c.meanwhile)
                c.meanwhile(name);
        });
        m_log->clear();
        m_emulator.injectFault("b2_create_bucket", c.lostAfterB2Acted ? lostAfterB2Acted() : lostBeforeB2Acted());
        std::optional<B2Bucket> created;
        std::string code;
        const int status = apiStatus(
            [&] { created = client->createBucket(name, c.type, {}, {}, false); }, &code);
        const std::vector<std::string> ids = namedHere(name);
        if (c.taken) {
            EXPECT_EQ(status, 0) << code;
            ASSERT_TRUE(created);
            EXPECT_EQ(created->bucketName, name);
            EXPECT_EQ(created->bucketType, c.type);
            // Exactly one bucket carries the name, and it is the one returned.
            EXPECT_EQ(ids, std::vector<std::string>{created->bucketID});
            EXPECT_TRUE(errorLines().empty()) << errorLines().front().message;
        } else {
            EXPECT_EQ(status, 400);
            EXPECT_EQ(code, "duplicate_bucket_name");
            EXPECT_EQ(errorLines().size(), 1u);
            if (existing)
                EXPECT_EQ(ids, std::vector<std::string>{*existing}) << "the account's own bucket stays as it was";
            else
                EXPECT_EQ(ids.size(), c.lostAfterB2Acted ? 1u : 0u) << "what B2 made is left where it is";
        }
        m_emulator.clearFaults();
    }
}

// B2 may carry a change out and then answer 5xx: the refusal of the resend is read as after a lost answer.
TEST_F(B2AccountEmulator, AChangeAnswered5xxAfterB2ActedIsDone)
{
    const B2Bucket files = newBucket("acted-then-failed");
    struct Case {
        const char* name;
        const char* operation;
        // Each case makes its subject now and returns the call, which checks its own result
        // against B2's listing.
        std::function<std::function<void()>()> arrange; // makes the subject; the call, checking what B2 holds
    };
    const Case cases[] = {
        {"file-version deletion", "b2_delete_file_version",
         [&]() -> std::function<void()> {
             const std::string id = m_emulator.putFile(files.bucketID, "gone.txt", "hello");
             return [&, id] {
                 EXPECT_EQ(m_client->deleteFileVersion(id, "gone.txt").fileID, id);
                 EXPECT_TRUE(versionsNamed(files.bucketID, "gone.txt").empty());
             };
         }},
        {"bucket creation", "b2_create_bucket",
         [&]() -> std::function<void()> {
             return [&] {
                 const B2Bucket made = newBucket("acted-then-failed-new");
                 const auto found = m_client->listBuckets("acted-then-failed-new");
                 ASSERT_EQ(found.size(), 1u);
                 EXPECT_EQ(found[0].bucketID, made.bucketID);
             };
         }},
        {"hide", "b2_hide_file",
         [&]() -> std::function<void()> {
             m_emulator.putFile(files.bucketID, "hidden.txt", "hello");
             return [&] {
                 const B2FileVersion marker = m_client->hideFile(files.bucketID, "hidden.txt");
                 const auto held = versionsNamed(files.bucketID, "hidden.txt");
                 // Newest first, so held[0] must be the single marker this call made, and the
                 // original version is second.
                 ASSERT_EQ(held.size(), 2u) << "the version and one hide marker";
                 EXPECT_TRUE(held[0].isHideMarker());
                 EXPECT_EQ(held[0].fileID, marker.fileID);
             };
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::function<void()> act = c.arrange();
        const int sent = m_emulator.requestCount(c.operation);
        m_log->clear();
        b2emu::Emulator::Fault failed;
        failed.status = 500;
        failed.code = "internal_error";
        failed.afterEffect = true;
        m_emulator.injectFault(c.operation, failed);
        // The whole call, including its checks of what B2 holds, must end without an exception.
        EXPECT_NO_THROW(act());
        EXPECT_EQ(m_emulator.requestCount(c.operation) - sent, 2) << "answered 500, then resent once";
        EXPECT_TRUE(errorLines().empty()) << errorLines().front().message;
        m_emulator.clearFaults();
    }
}

// When the call fails in the end (busy answers until the tries ran out, another refusal, connection trouble)
// after a try whose answer was lost, a creation still answers with the bucket B2 made for it.
TEST_F(B2AccountEmulator, ABucketCreationThatFailsAfterALostAnswerReturnsTheBucketItMade)
{
    // Injects `count` default faults, which the cases expect to surface as 503
    // service_unavailable.
    auto busy = [&](int count) {
        return [this, count] { m_emulator.injectFault("b2_create_bucket", b2emu::Emulator::Fault{}, count); };
    };
    auto refused = [&] {
        b2emu::Emulator::Fault fault;
        fault.status = 400;
        fault.code = "bad_request";
        m_emulator.injectFault("b2_create_bucket", fault);
    };
    // Four connections drop before B2 acts, so after the lost try each remaining try fails at the
    // transport.
    auto unreachable = [&] { m_emulator.injectFault("b2_create_bucket", lostBeforeB2Acted(), 4); };
    struct Case {
        const char* name;
        bool madeByTheLostTry;
        std::function<void()> then; // the faults after the lost answer
        bool nameHeldBefore = false;
        int cancelOnSleep = 0;
        // "bucket", or how the call ends: an API error's status and code, "connection", "stopped"
        std::string outcome = "bucket";
    };
    const Case cases[] = {
        {"busy until the tries ran out", true, busy(4)},
        {"refused", true, refused},
        {"unreachable until the tries ran out", true, unreachable},
        {"busy, and the lost try made nothing", false, busy(4), false, 0, "503 service_unavailable"},
        {"busy, and the name was this account's before", false, busy(4), true, 0, "503 service_unavailable"},
        {"stopped while waiting to try again", true, busy(4), false, 2, "stopped"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "failed-create-" + std::to_string(++n);
        auto sleeper = std::make_shared<FakeSleeper>();
        if (c.cancelOnSleep)
            sleeper->cancelOnSleep(c.cancelOnSleep);
        const auto client = clientFor(m_master.keyID, m_master.applicationKey, sleeper);
        // Authorization runs here, before the faults are set and before the log is cleared.
        client->authorization();
        std::vector<std::string> before;
        if (c.nameHeldBefore)
            before.push_back(m_emulator.createBucket(m_master.accountID, name));
        m_log->clear();
        m_emulator.injectFault("b2_create_bucket", c.madeByTheLostTry ? lostAfterB2Acted() : lostBeforeB2Acted());
        c.then();
        std::string outcome;
        std::optional<B2Bucket> created;
        int lost = 0;
        try {
            created = client->createBucket(name, B2BucketType::allPrivate, {}, {}, false);
            outcome = "bucket";
        } catch (const B2Error& error) {
            // API errors are reduced to "<status> <code>", for example "503 service_unavailable";
            // other B2Errors to their description.
            outcome = error.apiError() ? std::to_string(error.apiError()->status) + " " + error.apiError()->code
                                       : error.description();
            lost = error.lostTries();
        } catch (const B2TransportError& error) {
            outcome = "connection";
            lost = error.lostTries();
        } catch (const B2CancellationError& error) {
            outcome = "stopped";
            lost = error.lostTries();
        }
        // Some faults are left unused, as in the stopped case, and must not reach the listing
        // below or the next case.
        m_emulator.clearFaults();
        EXPECT_EQ(outcome, c.outcome);
        std::vector<std::string> held;
        for (const auto& bucket : m_client->listBuckets(name))
            held.push_back(bucket.bucketID);
        if (created) {
            EXPECT_EQ(created->bucketName, name);
            EXPECT_EQ(held, std::vector<std::string>{created->bucketID}) << "one bucket, the one B2 made";
        } else {
            // Whatever the error type, it must report at least one earlier try that may have
            // reached B2.
            EXPECT_GE(lost, 1) << "the error says an earlier try may have reached B2";
            // || binds tighter than ?:, so this expects 1 bucket when either flag is set,
            // otherwise 0.
            EXPECT_EQ(held.size(), c.madeByTheLostTry || c.nameHeldBefore ? 1u : 0u);
            if (c.nameHeldBefore) {
                EXPECT_EQ(held, before);
            }
        }
    }
}

// The application learns from a created key, or from the error, that an earlier try may have made a key too.
TEST_F(B2AccountEmulator, AKeyCreationCountsTheTriesWhoseAnswerWasLost)
{
    struct Case {
        const char* name;
        std::function<void()> faults;
        std::optional<int> answeredWith; // the created key's count, or none: the call fails
        int errorCountAtLeast;
        std::size_t keysNamedSo; // what B2 holds afterwards
    };
    auto lost = [&] { m_emulator.injectFault("b2_create_key", lostAfterB2Acted()); };
    const Case cases[] = {
        {"answered at once", [] {}, 0, 0, 1},
        {"first answer lost", lost, 1, 0, 2},
        {"first answer lost, then busy to the end",
         [&] {
             // The lost try made one key, and the busy answers then make nothing until the tries
             // run out; the error reports the lost try.
             lost();
             m_emulator.injectFault("b2_create_key", b2emu::Emulator::Fault{}, 4);
         },
         std::nullopt, 1, 1},
        {"answered 500 after B2 made it",
         [&] {
             b2emu::Emulator::Fault failed;
             failed.status = 500;
             failed.code = "internal_error";
             failed.afterEffect = true;
             m_emulator.injectFault("b2_create_key", failed);
         },
         1, 0, 2},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "counted-" + std::to_string(++n);
        c.faults();
        try {
            const B2CreatedApplicationKey created = m_client->createKey(name, {B2Capability::listFiles}, {});
            // An ASSERT inside the try ends the whole test body, not just this case.
            ASSERT_TRUE(c.answeredWith) << "the call succeeded";
            EXPECT_EQ(created.lostTries, *c.answeredWith);
        } catch (const B2Error& error) {
            EXPECT_FALSE(c.answeredWith) << error.description();
            EXPECT_GE(error.lostTries(), c.errorCountAtLeast);
        }
        m_emulator.clearFaults();
        const auto keys = m_client->listKeys(1000).keys;
        // Counts keys by this case's unique name, to see how many B2 really made.
        EXPECT_EQ(static_cast<std::size_t>(std::count_if(keys.begin(), keys.end(),
                                                         [&](const B2ApplicationKey& k) { return k.keyName == name; })),
                  c.keysNamedSo);
    }
}

// A hide must not be preceded or followed by a listing; "*" counts every operation the emulator
// saw.
TEST_F(B2AccountEmulator, AHideIsOneRequest)
{
    const B2Bucket files = newBucket("one-request-hides");
    for (int i = 0; i < 3; ++i)
        m_emulator.putFile(files.bucketID, "f" + std::to_string(i), "hello");
    const int sent = m_emulator.requestCount("*");
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(m_client->hideFile(files.bucketID, "f" + std::to_string(i)).isHideMarker());
    EXPECT_EQ(m_emulator.requestCount("*") - sent, 3);
    // This total is absolute, because no hide ran earlier against this test's emulator.
    EXPECT_EQ(m_emulator.requestCount("b2_hide_file"), 3);
}

// libcurl sends a request again by itself when a connection taken from its pool dies before the answer's first
// byte. For a change that resend is the pipeline's to make, so that it knows an earlier try may have reached B2.
TEST_F(B2AccountEmulator, AChangeWhoseConnectionDiesAfterB2ActedIsSentAgainOnlyByThePipeline)
{
    // The relay sits between client and emulator. The emulator's public URL now points at it, so
    // URLs handed out after authorization route through it.
    CuttingRelay relay(m_emulator.port());
    m_emulator.setPublicBaseURL(relay.baseURL());
    const std::string direct = "http://127.0.0.1:" + std::to_string(m_emulator.port());
    auto sleeper = std::make_shared<FakeSleeper>();
    // Authorized past the relay, so that only the calls it is asked about use it.
    auto clientOn = [&](std::shared_ptr<B2Transport> transport) {
        // Authorizes directly against the emulator, so the authorization exchange itself is never
        // cut.
        return B2Client::create(B2Credentials{m_master.keyID, m_master.applicationKey}, std::move(transport),
                                B2RetryPolicy{}, sleeper, fixedJitter(0), m_log, direct);
    };
    const auto client = clientOn(m_transport);
    const B2Bucket files = newBucket("cut-answers");
    const std::string source = m_emulator.putFile(files.bucketID, "source.bin", "part one");
    auto bucketsNamed = [&](const std::string& name) {
        std::vector<std::string> ids;
        for (const auto& bucket : m_client->listBuckets())
            if (bucket.bucketName == name)
                ids.push_back(bucket.bucketID);
        return ids;
    };
    auto holdsKey = [&](const std::string& id) {
        const auto keys = m_client->listKeys(1000).keys;
        return std::any_of(keys.begin(), keys.end(), [&](const B2ApplicationKey& k) { return k.applicationKeyID == id; });
    };

    struct Case {
        const char* name;
        const char* operation;
        // Makes what the call acts on, makes the call, and checks what B2 holds afterwards.
        std::function<std::function<void(B2Client& client)>(const std::string& tag)> arrange;
    };
    const Case cases[] = {
        {"bucket creation", "b2_create_bucket",
         [&](const std::string& tag) -> std::function<void(B2Client&)> {
             const std::string name = "cut-create-" + tag;
             return [&, name](B2Client& c) {
                 const B2Bucket made = c.createBucket(name, B2BucketType::allPrivate, {}, {}, false);
                 EXPECT_EQ(bucketsNamed(name), std::vector<std::string>{made.bucketID});
             };
         }},
        {"file-version deletion", "b2_delete_file_version",
         [&](const std::string& tag) -> std::function<void(B2Client&)> {
             const std::string name = "delete-" + tag + ".txt";
             const std::string id = m_emulator.putFile(files.bucketID, name, "hello");
             return [&, name, id](B2Client& c) {
                 EXPECT_EQ(c.deleteFileVersion(id, name).fileID, id);
                 EXPECT_TRUE(versionsNamed(files.bucketID, name).empty());
             };
         }},
        {"large-file finish", "b2_finish_large_file",
         [&](const std::string& tag) -> std::function<void(B2Client&)> {
             const std::string name = "finish-" + tag + ".bin";
             const std::string id = *m_client->startLargeFile(files.bucketID, name, "b2/x-auto", {}).fileID;
             const std::string sha1 = *m_client->copyLargeFilePart(id, 1, source, std::nullopt).contentSHA1;
             return [&, name, id, sha1](B2Client& c) {
                 EXPECT_EQ(c.finishLargeFile(id, {sha1}).fileID, id);
                 const auto held = versionsNamed(files.bucketID, name);
                 ASSERT_EQ(held.size(), 1u);
                 EXPECT_EQ(held[0].fileID, id);
                 EXPECT_EQ(held[0].action, B2FileAction::upload);
             };
         }},
        {"hide", "b2_hide_file",
         [&](const std::string& tag) -> std::function<void(B2Client&)> {
             const std::string name = "hide-" + tag + ".txt";
             m_emulator.putFile(files.bucketID, name, "hello");
             return [&, name](B2Client& c) {
                 const B2FileVersion marker = c.hideFile(files.bucketID, name);
                 const auto held = versionsNamed(files.bucketID, name);
                 ASSERT_EQ(held.size(), 2u) << "the version and one hide marker";
                 EXPECT_TRUE(held[0].isHideMarker());
                 EXPECT_EQ(held[0].fileID, marker.fileID);
             };
         }},
        {"key deletion", "b2_delete_key",
         [&](const std::string& tag) -> std::function<void(B2Client&)> {
             const std::string id = m_client->createKey("cut-" + tag, {B2Capability::listFiles}, {}).key.applicationKeyID;
             return [&, id](B2Client& c) {
                 EXPECT_EQ(c.deleteKey(id).applicationKeyID, id);
                 EXPECT_FALSE(holdsKey(id));
             };
         }},
    };
    // Arranges the subject, cuts the next request to this operation's path once, and runs the
    // call. The emulator must see two requests, the second coming from the pipeline's own retry
    // warning.
    auto run = [&](const Case& c, B2Client& onRelay, CuttingRelay::Connection connection, CuttingRelay::Ending ending,
                   const std::string& tag) {
        const std::function<void(B2Client&)> act = c.arrange(tag);
        const int cutsBefore = relay.cuts();
        const int sent = m_emulator.requestCount(c.operation);
        relay.cutOnce({std::string("/") + c.operation, connection, ending});
        m_log->clear();
        EXPECT_NO_THROW(act(onRelay));
        EXPECT_EQ(relay.cuts() - cutsBefore, 1) << "the answer was lost on the way";
        EXPECT_EQ(m_emulator.requestCount(c.operation) - sent, 2) << "sent once, then once again by the pipeline";
        const auto warnings = m_log->events(B2LogLevel::warning);
        EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const B2LogEvent& e) {
            // The "retry 1/4" warning shows the pipeline sent the second request; a silent libcurl
            // resend would not log it.
            return e.message.starts_with(std::string(c.operation) + " connection failed, retry 1/4");
        })) << "the lost try is the pipeline's";
        EXPECT_TRUE(errorLines().empty()) << errorLines().front().message;
    };

    int n = 0;
    // Every case runs with both endings, the closed and the reset connection; `n` gives each run
    // its own names.
    for (const auto ending : {CuttingRelay::Ending::close, CuttingRelay::Ending::reset}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (ending == CuttingRelay::Ending::close ? ", closed" : ", reset"));
            // A call through the relay first leaves a connection in the pool for the call that is cut.
            client->listBuckets();
            run(c, *client, CuttingRelay::Connection::reused, ending, std::to_string(++n));
        }
    }
    {
        SCOPED_TRACE("a connection of its own");
        // A transport of its own has no pooled connection, so the key deletion's cut lands on a
        // fresh connection.
        const auto fresh = clientOn(std::make_shared<B2CurlTransport>());
        run(cases[4], *fresh, CuttingRelay::Connection::fresh, CuttingRelay::Ending::reset, std::to_string(++n));
    }
}

// A read may be sent again by libcurl as it is.
TEST_F(B2AccountEmulator, ADownloadWhoseConnectionDiesIsSentAgainByLibcurl)
{
    // Here the cut is on a download, which libcurl may send again by itself, so the pipeline logs
    // no warning.
    CuttingRelay relay(m_emulator.port());
    m_emulator.setPublicBaseURL(relay.baseURL());
    const B2Bucket files = newBucket("cut-downloads");
    m_emulator.putFile(files.bucketID, "a.txt", "hello");
    // A call made first leaves a connection in the pool for the download to reuse, as the cut asks
    // for.
    m_client->listBuckets();
    const int sent = m_emulator.requestCount("b2_download_file_by_name");
    relay.cutOnce({"/file/", CuttingRelay::Connection::reused, CuttingRelay::Ending::close});
    m_log->clear();
    EXPECT_EQ(m_client->downloadFileByName("cut-downloads", "a.txt").data, "hello");
    EXPECT_EQ(relay.cuts(), 1);
    // The emulator sees two requests even though the pipeline retried nothing.
    EXPECT_EQ(m_emulator.requestCount("b2_download_file_by_name") - sent, 2);
    EXPECT_TRUE(m_log->events(B2LogLevel::warning).empty()) << m_log->events(B2LogLevel::warning).front().message;
}
