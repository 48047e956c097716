/*
 * Checks bulk deletion of a whole bucket, a folder or a selection, in two halves. The first half
 * calls the text builders of BulkDeleteScope, BulkDeleteCount, BulkDeleteRoute and
 * BulkDeleteAttachments, and the static texts of BulkDeleteRunner, on values built in memory under
 * a fixed US English locale. The second half drives BulkDeleteRunner against one shared B2
 * emulator. Each of those tests seeds a bucket, calls count before remove, and injects faults or
 * delays into named endpoints. It then compares emulator request counts taken before and after
 * with the runner's phase, totals and ActivityLog entries, and faults are cleared after each test
 * so none reaches the next.
 */
#include "ActivityLog.h"
#include "B2Session.h"
#include "BulkDelete.h"
#include "Keychain.h"
#include "Settings.h"
#include "TableSort.h"

#include "support/EmulatorSession.h"
#include "support/InMemorySecretStore.h"
#include "support/KeysTestSupport.h"
#include "support/QtPrinters.h"

#include <QLocale>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Phase = BulkDeleteRunner::Phase;
using Route = BulkDeleteRoute;

// Turns emulator IDs, names and secrets, which are std::string, into QString so they compare
// directly with what the runner and the log hold.
QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

// Builds a bucket value without touching a server, for the text tests. The options list holds "s3"
// unless s3 is false, and replication is left for the caller to set, as
// WhatGoesAndTheReplicationTies does.
nuvelo::B2Bucket bucketNamed(const std::string& id, const std::string& name, bool s3 = true)
{
    nuvelo::B2Bucket bucket;
    bucket.bucketID = id;
    bucket.bucketName = name;
    if (s3)
        bucket.options = {"s3"};
    return bucket;
}

BulkDeleteScope wholeBucket(const nuvelo::B2Bucket& bucket)
{
    // An empty prefix and no selections: the scope covers the whole bucket, which the texts call
    // "the bucket photos" rather than a folder or files.
    return BulkDeleteScope{bucket, QString(), std::nullopt, std::nullopt, std::nullopt};
}

// Builds a replication job between two accounts with no stored state. Each bucket name is its ID
// plus "-name" and the source key ID is "key-" plus the rule. So job("them", "b7", "me", "b1",
// "in") reads as a Migration from "b7-name" with the key "key-in", the same key the destination
// entry in WhatGoesAndTheReplicationTies names.
ReplicationJob job(const char* sourceAccount, const char* sourceBucket, const char* destinationAccount,
                   const char* destinationBucket, const char* rule)
{
    ReplicationJob made;
    made.sourceAccountID = QString::fromUtf8(sourceAccount);
    made.sourceBucketID = QString::fromUtf8(sourceBucket);
    made.sourceBucketName = QString::fromUtf8(sourceBucket) + QStringLiteral("-name");
    made.destinationAccountID = QString::fromUtf8(destinationAccount);
    made.destinationBucketID = QString::fromUtf8(destinationBucket);
    made.destinationBucketName = QString::fromUtf8(destinationBucket) + QStringLiteral("-name");
    made.ruleName = QString::fromUtf8(rule);
    made.sourceKeyID = QStringLiteral("key-") + made.ruleName;
    return made;
}

class BulkDeleteTexts : public ::testing::Test {
protected:
    // Every text test runs under US English, so counts group as "1,000" and months read "Mar"
    // whatever the machine's locale is.
    void SetUp() override { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
};

// A replication removal that records its calls and fails where told.
class RecordingRemoval : public ReplicationRemoval {
public:
    // Records only that the bucket's current configuration was asked for, and answers with no
    // configuration.
    std::optional<nuvelo::B2ReplicationConfiguration> freshBucket(nuvelo::B2Client&, const QString&,
                                                                  std::stop_token) override
    {
        calls << QStringLiteral("fresh");
        return std::nullopt;
    }
    // Records the rule being removed and which of its keys the job marks as minted. It then throws
    // a 400 API error when the rule is the one named in failOn, so a test can make removal fail
    // partway through a list of jobs.
    void removeJob(const ReplicationJob& job, nuvelo::B2Client&, nuvelo::B2Client&, const QString&, bool,
                   const Report&, std::stop_token) override
    {
        calls << QStringLiteral("remove ") + job.ruleName;
        if (job.mintedSourceKey)
            mintedSource << job.ruleName;
        if (job.mintedDestinationKey)
            mintedDestination << job.ruleName;
        if (job.ruleName == failOn)
            throw nuvelo::B2Error::api({400, "bad_request", "rule kept"});
    }
    // Records the rule whose half in this account was asked to be removed; this call never throws.
    void removeThisAccountsHalf(const ReplicationJob& job, nuvelo::B2Client&, const QString&, const Report&,
                                std::stop_token) override
    {
        calls << QStringLiteral("half ") + job.ruleName;
    }
    // Calls from all three overrides land in one list, in the order the runner made them, so a
    // test can check both which steps ran and their sequence.
    QStringList calls;
    // Rules whose job carried a minted source or destination key at the moment removeJob was
    // called.
    QStringList mintedSource, mintedDestination;
    // Rule name whose removal throws; every other rule is recorded and returns normally.
    QString failOn;
};

} // namespace

// ---- Texts ----

TEST_F(BulkDeleteTexts, TitlesAndButtons)
{
    // Four scopes over one bucket: the whole of it, a folder, one selected file, and a selection
    // of a thousand versions. Their texts are checked together in one table.
    const auto bucket = bucketNamed("b1", "photos");
    const BulkDeleteScope whole = wholeBucket(bucket);
    // A folder's display name is its last segment, so "photos/2024/" is shown as "2024" in titles,
    // while the log phrase keeps the full prefix and the bucket name.
    const BulkDeleteScope folder{bucket, QStringLiteral("photos/2024/"), std::nullopt, std::nullopt, std::nullopt};
    // One selected name under docs/. The title counts selected names, and the log phrase names
    // both the folder and the bucket.
    const BulkDeleteScope files{bucket, QStringLiteral("docs/"), QSet<QString>{QStringLiteral("docs/a")}, std::nullopt, std::nullopt};
    // A thousand distinct entries, so the titles need the grouping separator and print 1,000.
    QSet<QString> thousand;
    for (int i = 0; i < 1000; ++i)
        thousand.insert(QString::number(i));
    // Both names and a thousand versions are given. The titles and the log phrase count the
    // versions, not the single name.
    const BulkDeleteScope versions{bucket, QString(), QSet<QString>{QStringLiteral("x")}, thousand, QSet<QString>{QStringLiteral("x")}};
    struct Case {
        QString text;
        const char* expected;
    };
    // A default count holds nothing, so titleAfterCount keeps the plain question, and three
    // versions turn the folder's title into "not empty". One attached job does the same for the
    // whole bucket even with an empty count, while a files scope keeps its title either way.
    const BulkDeleteCount empty;
    BulkDeleteCount some;
    some.versions = 3;
    BulkDeleteAttachments oneJob;
    oneJob.jobs.push_back(job("a", "b1", "a", "b2", "r"));
    // countingText takes its argument in thousands: 3 prints "3,000 so far" and 1 prints "1,000",
    // while 0 leaves the number out. A selection never shows a running figure. Only the whole
    // bucket's nothingText warns that its name is released.
    const Case cases[] = {
        {whole.title(), "Delete the bucket photos?"},
        {folder.title(), "Delete the folder 2024?"},
        {files.title(), "Delete 1 file?"},
        {versions.title(), "Delete 1,000 versions?"},
        {files.buttonTitle(), "Delete 1 File"},
        {versions.buttonTitle(), "Delete 1,000 Versions"},
        {folder.titleAfterCount(empty, {}), "Delete the folder 2024?"},
        {folder.titleAfterCount(some, {}), "2024 is not empty. Delete it anyway?"},
        {whole.titleAfterCount(empty, oneJob), "photos is not empty. Delete it anyway?"},
        {files.titleAfterCount(some, {}), "Delete 1 file?"},
        {whole.countingText(0), "Counting every version in this bucket\u2026"},
        {whole.countingText(3), "Counting every version in this bucket: 3,000 so far\u2026"},
        {folder.countingText(1), "Counting every version in this folder: 1,000 so far\u2026"},
        {files.countingText(4), "Counting what is selected\u2026"},
        {whole.nothingText(), "This bucket holds nothing. Deleting it releases the name for anyone on Backblaze to take."},
        {folder.nothingText(), "This folder holds nothing."},
        {whole.logPhrase(), "bucket photos"},
        {folder.logPhrase(), "folder photos/2024/ in photos"},
        {files.logPhrase(), "1 files in docs/ in photos"},
        {BulkDeleteScope{bucket, QString(), QSet<QString>{"a", "b", "c"}, std::nullopt, std::nullopt}.logPhrase(), "3 files in photos"},
        {versions.logPhrase(), "1,000 versions in photos"},
        {folder.displayName(), "2024"},
    };
    // Each text is compared with its UTF-8 expectation, which holds the ellipsis as a single
    // character.
    for (const Case& c : cases)
        EXPECT_EQ(c.text, QString::fromUtf8(c.expected));
}

TEST_F(BulkDeleteTexts, ListingPrefixes)
{
    const auto bucket = bucketNamed("b1", "photos");
    QSet<QString> twenty, twentyOne;
    // Names n00 to n19 go into twenty and n20 into twentyOne. Adding twenty to twentyOne then
    // gives 21 names, zero-padded so they sort as text.
    for (int i = 0; i < 21; ++i)
        (i < 20 ? twenty : twentyOne).insert(QStringLiteral("n%1").arg(i, 2, 10, QLatin1Char('0')));
    twentyOne += twenty;
    // Twenty selected names are listed one prefix each. With a twenty-first, the scope lists its
    // folder prefix d/ once instead.
    EXPECT_EQ(BulkDeleteScope({bucket, QStringLiteral("d/"), twenty, std::nullopt, std::nullopt}).listingPrefixes().size(), 20u);
    EXPECT_EQ(BulkDeleteScope({bucket, QStringLiteral("d/"), twentyOne, std::nullopt, std::nullopt}).listingPrefixes(),
              (std::vector<std::optional<QString>>{QStringLiteral("d/")}));
    // The whole bucket lists with no prefix at all, and an empty selection lists nothing. Selected
    // names come back sorted: {b, a} gives a, then b.
    EXPECT_EQ(wholeBucket(bucket).listingPrefixes(), (std::vector<std::optional<QString>>{std::nullopt}));
    EXPECT_TRUE(BulkDeleteScope({bucket, QString(), QSet<QString>{}, std::nullopt, std::nullopt}).listingPrefixes().empty());
    EXPECT_EQ(BulkDeleteScope({bucket, QString(), QSet<QString>{"b", "a"}, std::nullopt, std::nullopt}).listingPrefixes(),
              (std::vector<std::optional<QString>>{QStringLiteral("a"), QStringLiteral("b")}));
}

TEST_F(BulkDeleteTexts, CountsRefusalsAndEstimates)
{
    struct Estimate {
        int versions;
        Route route;
        const char* expected;
    };
    // Boundaries of the estimate. A batch route reads "a few seconds" up to 29,999 versions and
    // "under a minute" at 30,000, whatever its flag. One at a time, 24,000 reads 1 minute and
    // 24,400 reads 2, so part minutes round up. 1,439,600 still reads 60 minutes, while 1,440,000
    // switches to hours with one decimal. Both per-version reasons give the same text.
    const Estimate estimates[] = {
        {1, Route::batch(false), "Expected to take a few seconds."},
        {29'999, Route::batch(true), "Expected to take a few seconds."},
        {30'000, Route::batch(false), "Expected to take under a minute."},
        {24'000, Route::perVersion(Route::Reason::batchRefused), "Expected to take about 1 minute."},
        {24'400, Route::perVersion(Route::Reason::bucketNotS3Capable), "Expected to take about 2 minutes."},
        {1'439'600, Route::perVersion(Route::Reason::batchRefused), "Expected to take about 60 minutes."},
        {1'440'000, Route::perVersion(Route::Reason::batchRefused), "Expected to take about 1.0 hours."},
    };
    for (const Estimate& e : estimates) {
        BulkDeleteCount count;
        count.versions = e.versions;
        // The version count is streamed with a failure so the failing row is named.
        EXPECT_EQ(count.estimateText(e.route), QString::fromUtf8(e.expected)) << e.versions;
    }

    // Two retained versions with an end time and one legal hold give two refusals, retention
    // first. The retention message carries the end time formatted for the locale, and the legal
    // hold message says where to release it.
    BulkDeleteCount count;
    count.retained = 2;
    count.retainedUntil = QDateTime(QDate(2027, 3, 3), QTime(12, 0), Qt::UTC);
    count.legalHolds = 1;
    const auto refusals = count.refusals();
    ASSERT_EQ(refusals.size(), 2u);
    EXPECT_EQ(refusals[0].message(), QStringLiteral("2 versions are under a retention lock, which Backblaze will not let "
                                                    "anyone delete until Mar 3, 2027. Nothing was deleted."));
    EXPECT_EQ(refusals[1].message(), QStringLiteral("1 version is under a legal hold. Release the hold first, in Get "
                                                    "Info, and nothing was deleted."));
    // Without an end time the retention message drops its "until" clause, and one version reads in
    // the singular.
    EXPECT_EQ(BulkDeleteRefusal({BulkDeleteRefusal::Kind::retention, 1, std::nullopt}).message(),
              QStringLiteral("1 version is under a retention lock, which Backblaze will not let anyone delete. Nothing "
                             "was deleted."));
    // A default count has no refusals, so nothing blocks the delete.
    EXPECT_TRUE(BulkDeleteCount().refusals().empty());

    // Progress and stop texts are static and need no runner or run.
    EXPECT_EQ(BulkDeleteRunner::progressText(1, 1, 0), QStringLiteral("Deleted 1 of 1 versions, 0 bytes."));
    // The stop text keeps the singular for one version and tells the user that the rest are still
    // stored.
    EXPECT_EQ(BulkDeleteRunner::stoppedText(1, 0),
              QStringLiteral("Stopped after 1 version, 0 bytes. The rest are still stored. What went cannot be undone."));
    // Only a per-version route explains itself; a batch route has no explanation to show.
    EXPECT_EQ(Route::perVersion(Route::Reason::batchRefused).explanation(),
              QStringLiteral("The S3-compatible surface refused the batch, so the rest go one at a time."));
    EXPECT_EQ(Route::batch(true).explanation(), std::nullopt);
}

TEST_F(BulkDeleteTexts, WhatGoesAndTheReplicationTies)
{
    auto bucket = bucketNamed("b1", "photos");
    nuvelo::B2ReplicationConfiguration configuration;
    // The bucket sends copies by two rules, "mine" to b2 and "foreign" to b9, and receives copies
    // under two keys, "key-in" and "key-stranger".
    configuration.asReplicationSource = nuvelo::B2ReplicationSource{{{"mine", "b2", "", {}, {}, {}}, {"foreign", "b9", "", {}, {}, {}}}, "k"};
    configuration.asReplicationDestination = nuvelo::B2ReplicationDestination{{{"key-in", "k2"}, {"key-stranger", "k3"}}};
    bucket.replication = nuvelo::B2BucketReplication::configured(configuration);
    // Three jobs. local matches the rule "mine" and made both its keys. incoming is a Migration
    // from another account into b1 that uses the key "key-in". The third job touches neither b1
    // nor its rules.
    ReplicationJob local = job("me", "b1", "me", "b2", "mine");
    local.mintedSourceKey = true;
    local.mintedDestinationKey = true;
    ReplicationJob incoming = job("them", "b7", "me", "b1", "in");
    incoming.intent = ReplicationIntent::migrate;
    const std::vector<ReplicationJob> jobs{local, incoming, job("me", "b5", "me", "b6", "unrelated")};
    const BulkDeleteScope whole = wholeBucket(bucket);
    // The test expects gather to file local under jobs and incoming under otherAccountJobs. The
    // rule "foreign", with no job, is counted in foreignRules, and the unmatched destination key
    // sets foreignDestination. There are 2 minted keys, both from local. "them" is given the name
    // Studio, which the texts below use.
    const BulkDeleteAttachments ties = BulkDeleteAttachments::gather(whole, jobs, QStringLiteral("me"),
                                                                     {{QStringLiteral("them"), QStringLiteral("Studio")}});
    EXPECT_EQ(ties.jobs.size(), 1u);
    EXPECT_EQ(ties.otherAccountJobs.size(), 1u);
    EXPECT_EQ(ties.foreignRules, 1);
    EXPECT_TRUE(ties.foreignDestination);
    EXPECT_EQ(ties.mintedKeyCount(), 2);

    // 1,234 versions of one name with no bytes, one hide marker and two unfinished uploads.
    // goingLines lists these first, then one line for each kind of tie, with the bucket itself
    // last.
    BulkDeleteCount count;
    count.versions = 1234;
    count.names = 1;
    count.hideMarkers = 1;
    count.unfinishedUploads = 2;
    EXPECT_EQ(count.goingLines(ties, whole),
              (QStringList{QStringLiteral("1,234 versions of 1 file, 0 bytes"), QStringLiteral("1 hide marker"),
                           QStringLiteral("2 unfinished uploads"),
                           QStringLiteral("1 Migration or Replication set up in Ferrowind, and the 2 keys it made"),
                           QStringLiteral("Its place as the destination of the Migration from b7-name in the account "
                                          "Studio. The rule and key in that account are left as they are"),
                           QStringLiteral("1 replication rule set up elsewhere; the other bucket keeps its half"),
                           QStringLiteral("Its place as a replication destination; the sending bucket keeps its rule"),
                           QStringLiteral("The bucket itself, last. Its name is released for anyone on Backblaze to take")}));
    // Names the other account by the name given to gather, since the incoming Migration comes from
    // Studio.
    EXPECT_EQ(ties.betterFirstText(),
              QStringLiteral("Better first: sign in with a key for Studio, remove the job from Migrations or Replications "
                             "there, and come back. Deleting now leaves rules there pointing at a bucket that no longer "
                             "exists; uploads there are marked failed until they are removed."));
    // The 2 counts local and incoming together.
    EXPECT_EQ(ties.removingStepText(), QStringLiteral("Removing 2 Migrations or Replications\u2026"));
    // One line for the rule in the other account, naming its source bucket and account, and one
    // for the unknown bucket that sends copies here.
    EXPECT_EQ(ties.orphanedLines(QStringLiteral("photos")),
              (QStringList{QStringLiteral("b7-name in Studio: remove the rule in, and the key it uses"),
                           QStringLiteral("A bucket elsewhere was sending to photos: remove that rule")}));
    EXPECT_EQ(BulkDeleteRunner::orphanedListText({QStringLiteral("one")}),
              QStringLiteral("Left pointing at a bucket that no longer exists. Sign in with a key for each account "
                             "and:\n- one"));

    // A folder gets no ties, but hears that the bucket receives copies.
    const BulkDeleteScope folder{bucket, QStringLiteral("d/"), std::nullopt, std::nullopt, std::nullopt};
    // A folder scope gathers no ties from the same jobs and configuration, and its going list for
    // an empty count holds one line.
    EXPECT_TRUE(BulkDeleteAttachments::gather(folder, jobs, QStringLiteral("me"), {}).isEmpty());
    EXPECT_EQ(BulkDeleteCount().goingLines({}, folder).size(), 1);
    // With only an unknown sender and no account name, the text speaks of "the other account" and
    // of the jobs in the plural.
    BulkDeleteAttachments onlyForeign;
    onlyForeign.foreignDestination = true;
    EXPECT_EQ(onlyForeign.betterFirstText(),
              QStringLiteral("Better first: sign in with a key for the other account, remove the jobs from Migrations or "
                             "Replications there, and come back. Deleting now leaves rules there pointing at a bucket "
                             "that no longer exists; uploads there are marked failed until they are removed."));
    // With no jobs to count, the removing step uses a generic text.
    EXPECT_EQ(BulkDeleteAttachments().removingStepText(), QStringLiteral("Removing the replication rules\u2026"));
}

// ---- Count and run on the emulator ----

namespace {

class BulkDeleteRun : public ::testing::Test {
protected:
    // Each test gets its own settings file in a temporary directory, a new account on the shared
    // emulator, and a runner built on those. The fixture runner reports no replication jobs until
    // a test installs its own list.
    void SetUp() override
    {
        // The temporary directory must exist before settings are written into it.
        ASSERT_TRUE(m_dir.isValid());
        settings = std::make_unique<Settings>(m_dir.filePath(QStringLiteral("settings.ini")));
        log = std::make_unique<ActivityLog>(*settings, QString());
        account = emulator().createAccount();
        // A key with these capabilities that is not the account's own credentials. The tests that
        // use it show a batch route only when its secret is supplied through setSecret.
        standard = emulator().createKey(account.accountID, {"listBuckets", "listFiles", "readFiles", "writeFiles",
                                                            "deleteFiles", "deleteBuckets", "writeBuckets", "writeKeys",
                                                            "deleteKeys", "readBucketReplications",
                                                            "writeBucketReplications"});
        runner = std::make_unique<BulkDeleteRunner>(*settings, log.get());
        // An empty jobs list leaves the attachments empty unless a test replaces it.
        runner->setJobs([] { return std::vector<ReplicationJob>(); });
    }

    // The emulator is shared by every test, so faults injected with a large count, or with none,
    // are cleared here.
    void TearDown() override { emulator().clearFaults(); }

    // One emulator for the whole suite; bucket names carry the first six characters of the account
    // ID to stay apart.
    static b2emu::Emulator& emulator() { return sharedEmulator(); }

    // A bucket with two versions of a.txt, a hide marker on it, b.txt and an unfinished upload.
    nuvelo::B2Bucket filledBucket(const std::string& name)
    {
        // The six-character account suffix keeps this name distinct from the buckets of other
        // tests on the shared emulator.
        const std::string id = emulator().createBucket(account.accountID, name + account.accountID.substr(0, 6));
        // The count later sees 5 versions over 3 names and 9 bytes: a.txt twice (3 and 4 bytes),
        // its hide marker, b.txt (2 bytes) and the unfinished c.bin.
        emulator().putFile(id, "a.txt", "one");
        emulator().putFile(id, "a.txt", "two!");
        emulator().putFile(id, "b.txt", "bb");
        auto client = emulatorSession(emulator(), account)->client();
        client->hideFile(id, "a.txt");
        client->startLargeFile(id, "c.bin", "b2/x-auto", {});
        // Returned as the server lists it, so the value carries the server's options and
        // replication and not only the ID.
        return fresh(id);
    }

    // Returns the bucket as the server lists it now. A default bucket with an empty ID means it no
    // longer exists, which later tests use to check a bucket is gone.
    nuvelo::B2Bucket fresh(const std::string& id)
    {
        for (const auto& bucket : emulatorSession(emulator(), account)->client()->listBuckets())
            if (bucket.bucketID == id)
                return bucket;
        return {};
    }

    // A fresh runner (as each sheet has) that has counted the docs/ folder of a new bucket for the batch route, and
    // the user's own key of the name the delete's key takes, made before.
    struct KeyedDelete {
        nuvelo::B2Bucket bucket;
        std::shared_ptr<B2Session> session;
        std::shared_ptr<nuvelo::B2Client> client;
        QString keyName;
        // ID of the user's own key. It shares the delete-only key's name and must survive the
        // delete untouched.
        std::string users;
        BulkDeleteScope scope;

        // Every key at the server by ID, up to 1000. Comparing a map taken before the run with one
        // taken after shows which keys the run added or left.
        std::map<std::string, nuvelo::B2ApplicationKey> keysAtB2() const
        {
            std::map<std::string, nuvelo::B2ApplicationKey> byID;
            for (auto& key : client->listKeys(1000).keys)
                byID.emplace(key.applicationKeyID, std::move(key));
            return byID;
        }
    };
    // Makes a new runner and clears the log, so loops that call this once per case see only their
    // own entries. The user's key is named delete-<bucket>, the name the runner's own delete-only
    // key is logged under, and docs/x is the one version in scope. Counting uses the account's own
    // credentials, which leads to batch(true).
    KeyedDelete countedBesideUsersKey(const std::string& bucketName)
    {
        log->clear();
        runner = std::make_unique<BulkDeleteRunner>(*settings, log.get());
        runner->setJobs([] { return std::vector<ReplicationJob>(); });
        const auto bucket = filledBucket(bucketName);
        emulator().putFile(bucket.bucketID, "docs/x", "1");
        const auto session = emulatorSession(emulator(), account);
        auto client = session->client();
        const QString keyName = QStringLiteral("delete-") + q(bucket.bucketName);
        // Created before the count, so it is among the keys of that name already at the server
        // when the run begins.
        const std::string users =
            client->createKey(keyName.toStdString(), {nuvelo::B2Capability::deleteFiles}, {bucket.bucketID}).id();
        const BulkDeleteScope scope{bucket, QStringLiteral("docs/"), std::nullopt, std::nullopt, std::nullopt};
        count(scope, session);
        return {bucket, session, client, keyName, users, scope};
    }

    // countScope returns at once and counts in the background. The wait ends when the phase leaves
    // counting, whether the count succeeded or failed. A failed wait ends only this helper, and
    // the test goes on.
    void count(const BulkDeleteScope& scope, const std::shared_ptr<B2Session>& session)
    {
        runner->countScope(scope, session);
        ASSERT_TRUE(keysWaitUntil([&] { return runner->phase() != Phase::counting; }));
    }

    // Waits on isRunning rather than on the phase, since a delete that is refused at once leaves
    // the phase at counted.
    void remove(const BulkDeleteScope& scope, const std::shared_ptr<B2Session>& session)
    {
        runner->deleteScope(scope, session);
        ASSERT_TRUE(keysWaitUntil([&] { return !runner->isRunning(); }));
    }

    // One page of up to 1000 entries, enough for every bucket seeded here.
    std::size_t versionCount(const std::string& bucketID)
    {
        return emulatorSession(emulator(), account)
            ->client()
            ->listFileVersions(bucketID, std::nullopt, std::nullopt, 1000)
            .files.size();
    }

    QTemporaryDir m_dir;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<ActivityLog> log;
    b2emu::Credentials account;
    b2emu::Credentials standard;
    std::unique_ptr<BulkDeleteRunner> runner;
};

} // namespace

TEST_F(BulkDeleteRun, EmptiesABucketWithAStandardKeyByBatchesAndDeletesIt)
{
    const auto bucket = filledBucket("std");
    const auto session = emulatorSession(emulator(), standard);
    // Returns the standard key's secret only for its own ID, and nothing for any other key.
    runner->setSecret([&](const QString& keyID) {
        return keyID == q(standard.keyID) ? std::optional<QString>(q(standard.applicationKey)) : std::nullopt;
    });
    // Sort settings for this bucket and for another; deleting the bucket must remove only its own.
    settings->setValue(browserSortKey(q(account.accountID), q(bucket.bucketID)), QStringLiteral("name"));
    settings->setValue(browserSortKey(q(account.accountID), QStringLiteral("other")), QStringLiteral("name"));
    const auto scope = wholeBucket(bucket);
    // With the standard key's secret at hand, the route is a batch without a minted key:
    // batch(false).
    count(scope, session);
    ASSERT_EQ(runner->phase(), Phase::counted);
    EXPECT_EQ(runner->count()->versions, 5);
    EXPECT_EQ(runner->count()->names, 3);
    EXPECT_EQ(runner->count()->hideMarkers, 1);
    EXPECT_EQ(runner->count()->unfinishedUploads, 1);
    EXPECT_EQ(runner->count()->bytes, 9);
    EXPECT_EQ(runner->route(), Route::batch(false));
    EXPECT_TRUE(runner->hasWork());

    // Taken after counting, so only the run's batch requests are compared; all 5 versions must go
    // in exactly one.
    const int batches = emulator().requestCount("DeleteObjects");
    remove(scope, session);
    EXPECT_EQ(runner->phase(), Phase::finished) << runner->error().value_or(QString()).toStdString();
    EXPECT_EQ(runner->deleted(), 5);
    EXPECT_TRUE(runner->bucketDeleted());
    EXPECT_EQ(emulator().requestCount("DeleteObjects"), batches + 1);
    EXPECT_FALSE(settings->contains(browserSortKey(q(account.accountID), q(bucket.bucketID))));
    EXPECT_TRUE(settings->contains(browserSortKey(q(account.accountID), QStringLiteral("other"))));
    const QString name = q(bucket.bucketName);
    EXPECT_EQ(keysEntries(*log, QStringLiteral("Deleting everything in bucket ") + name).size(), 1);
    // The summary is logged once, and as a warning.
    const auto finish = keysEntries(*log, QStringLiteral("Deleted 5 versions from bucket ") + name);
    ASSERT_EQ(finish.size(), 1);
    EXPECT_EQ(finish[0].level, nuvelo::B2LogLevel::warning);
    EXPECT_EQ(keysEntries(*log, QStringLiteral("Deleted bucket ") + name).size(), 1);
    // No log detail may carry the standard key's secret.
    for (const LogEntry& entry : log->entries())
        EXPECT_FALSE(entry.detail.value_or(QString()).contains(q(standard.applicationKey)));
}

TEST_F(BulkDeleteRun, TheMasterKeyMintsADeleteOnlyKeyAndRemovesIt)
{
    const auto bucket = filledBucket("master");
    const auto session = emulatorSession(emulator(), account);
    const auto scope = wholeBucket(bucket);
    count(scope, session);
    // The account's own credentials lead to batch(true). The run then creates one key and deletes
    // one key, both logged under delete-<bucket>.
    EXPECT_EQ(runner->route(), Route::batch(true));
    const int created = emulator().requestCount("b2_create_key");
    const int removed = emulator().requestCount("b2_delete_key");
    remove(scope, session);
    EXPECT_EQ(runner->phase(), Phase::finished);
    EXPECT_TRUE(runner->bucketDeleted());
    EXPECT_EQ(emulator().requestCount("b2_create_key"), created + 1);
    EXPECT_EQ(emulator().requestCount("b2_delete_key"), removed + 1);
    const QString keyName = QStringLiteral("delete-") + q(bucket.bucketName);
    EXPECT_EQ(keysEntries(*log, QStringLiteral("Created key ") + keyName + QStringLiteral(" for the delete")).size(), 1);
    EXPECT_EQ(keysEntries(*log, QStringLiteral("Removed key ") + keyName).size(), 1);
}

// B2 makes the delete-only key, the connection drops before its answer arrives, and the request sent again makes a
// second key: the first, whose secret nobody got, is deleted by its ID. The user's own key of that name stays.
TEST_F(BulkDeleteRun, ADeleteOnlyKeySentAgainAfterALostAnswerLeavesNoSecondKey)
{
    struct Case {
        const char* name;
        bool deleteRefused;
    };
    // Two cases: the extra key is deleted, or its deletion is refused once.
    for (const Case& c : {Case{"deleted", false}, Case{"delete-refused", true}}) {
        SCOPED_TRACE(c.name);
        // Distinct bucket names keep the two cases apart on the shared emulator.
        const KeyedDelete d = countedBesideUsersKey(c.deleteRefused ? "refused" : "extra");
        ASSERT_EQ(runner->route(), Route::batch(true));
        const auto& session = d.session;
        const auto& client = d.client;
        const auto& keyName = d.keyName;
        const auto& users = d.users;
        const auto& scope = d.scope;
        const auto keysAtB2 = [&] { return d.keysAtB2(); };
        const auto before = keysAtB2();

        // The server answers 200 and makes the key, then drops the connection. The key exists, but
        // no answer arrives. Injected once, so the resent request gets its answer.
        b2emu::Emulator::Fault cut;
        cut.status = 200;
        cut.dropConnection = true;
        cut.afterEffect = true;
        emulator().injectFault("b2_create_key", cut, 1);
        if (c.deleteRefused) {
            b2emu::Emulator::Fault refused;
            refused.status = 400;
            refused.code = "bad_request";
            refused.message = "cannot delete now";
            // One refused key deletion; the test expects it to fall on the extra key, which then
            // stays at the server.
            emulator().injectFault("b2_delete_key", refused, 1);
        }
        const int asked = emulator().requestCount("b2_create_key");
        remove(scope, session);
        // Cleared before the checks, so the listings and cleanup deletions below are not affected.
        emulator().clearFaults();
        // Two create requests: the one whose answer was lost, and its resend.
        ASSERT_EQ(emulator().requestCount("b2_create_key"), asked + 2) << "the lost one was sent again";

        // The delete went on by batches with the key B2 answered with, and removed that key at the end.
        EXPECT_EQ(runner->phase(), Phase::finished) << runner->error().value_or(QString()).toStdString();
        EXPECT_EQ(runner->route(), Route::batch(true));
        EXPECT_EQ(runner->deleted(), 1);
        const auto made =
            keysEntries(*log, QStringLiteral("Created key ") + keyName + QStringLiteral(" for the delete"));
        ASSERT_EQ(made.size(), 1);
        // The created key's log detail begins with its ID, up to the first comma. The removal
        // logged later must name that same ID.
        const QString used = made.front().detail->section(QLatin1Char(','), 0, 0);
        const auto removed = keysEntries(*log, QStringLiteral("Removed key ") + keyName);
        ASSERT_EQ(removed.size(), 1);
        EXPECT_EQ(removed.front().detail, used);

        const auto after = keysAtB2();
        // Compares the whole key record, so any change to the user's key fails the test.
        EXPECT_EQ(after.at(users), before.at(users)) << "the user's own key is untouched";
        // IDs at the server after the run that were not there before it.
        std::vector<std::string> extra;
        for (const auto& [id, key] : after)
            if (!before.contains(id))
                extra.push_back(id);
        const QString deletedText = QStringLiteral("Deleted an extra key ") + keyName;
        const QString failedText = QStringLiteral("Could not delete an extra key ") + keyName;
        if (!c.deleteRefused) {
            EXPECT_TRUE(extra.empty()) << "B2 holds only the keys it held before the delete";
            const auto said = keysEntries(*log, deletedText);
            ASSERT_EQ(said.size(), 1);
            // The detail begins with the extra key's ID before a colon. It must differ from both
            // the key the delete used and the user's key.
            const QString second = said.front().detail->section(QLatin1Char(':'), 0, 0);
            EXPECT_FALSE(second.isEmpty());
            EXPECT_NE(second, used);
            EXPECT_NE(second, q(users));
            EXPECT_TRUE(said.front().detail->endsWith(used + QStringLiteral(" is the one the delete uses.")))
                << said.front().detail->toStdString();
            EXPECT_TRUE(keysEntries(*log, failedText).isEmpty());
        } else {
            // The extra stays, and the log names it for the user to delete.
            ASSERT_EQ(extra.size(), 1u);
            EXPECT_NE(q(extra.front()), used);
            const auto said = keysEntries(*log, failedText);
            ASSERT_EQ(said.size(), 1);
            EXPECT_TRUE(said.front().detail->startsWith(q(extra.front()) + QStringLiteral(":")))
                << said.front().detail->toStdString();
            EXPECT_TRUE(said.front().detail->contains(QStringLiteral("cannot delete now")));
            EXPECT_TRUE(keysEntries(*log, deletedText).isEmpty());
            // The extra key that stayed is deleted here so later tests don't meet it.
            client->deleteKey(extra.front());
        }
        // The user's key is deleted in both cases once the checks are done.
        client->deleteKey(users);
    }
}

// No answer to the delete-only key's creation comes: every try's answer is lost after B2 made a key, and the library
// gives up. Those keys, whose secrets nobody holds, are deleted by their IDs and logged; the delete goes on one
// version at a time. The user's own key of that name stays. A refused creation made nothing: nothing is looked for.
TEST_F(BulkDeleteRun, ADeleteOnlyKeyWhoseAnswersWereAllLostLeavesNoKeyBehind)
{
    struct Case {
        const char* name;
        bool lost; // otherwise refused
    };
    // Two cases: every answer is lost, or one creation is refused outright with an answer.
    for (const Case& c : {Case{"every answer lost", true}, Case{"refused", false}}) {
        SCOPED_TRACE(c.name);
        const KeyedDelete d = countedBesideUsersKey(c.lost ? "lost" : "norefused");
        ASSERT_EQ(runner->route(), Route::batch(true));
        const auto& session = d.session;
        const auto& client = d.client;
        const auto& keyName = d.keyName;
        const auto& users = d.users;
        const auto& scope = d.scope;
        const auto keysAtB2 = [&] { return d.keysAtB2(); };
        const auto before = keysAtB2();

        if (c.lost) {
            b2emu::Emulator::Fault cut;
            cut.status = 200;
            cut.dropConnection = true;
            cut.afterEffect = true;
            // More than the library tries: none of them gets an answer.
            emulator().injectFault("b2_create_key", cut, 100);
        } else {
            b2emu::Emulator::Fault refused;
            refused.status = 400;
            refused.code = "bad_request";
            refused.message = "no keys now";
            // Refused once, and the refusal comes with an answer, so no key was made and none is
            // looked for.
            emulator().injectFault("b2_create_key", refused, 1);
        }
        const int asked = emulator().requestCount("b2_create_key");
        const int listed = emulator().requestCount("b2_list_keys");
        remove(scope, session);
        emulator().clearFaults();
        // How many create requests the run sent, resends included.
        const int tries = emulator().requestCount("b2_create_key") - asked;
        if (c.lost) {
            ASSERT_GT(tries, 1) << "the lost requests were sent again";
        } else {
            ASSERT_EQ(tries, 1);
        }
        // One listing of the keys of that name before creating, and, when answers were lost, one
        // more to find what was made.
        EXPECT_EQ(emulator().requestCount("b2_list_keys"), listed + (c.lost ? 2 : 1))
            << "the keys of the name before, and a look-up if lost";

        // The creation failed: the user reads it, and the delete went on one version at a time.
        EXPECT_TRUE(keysEntries(*log, QStringLiteral("Created key ") + keyName + QStringLiteral(" for the delete"))
                        .isEmpty());
        // In both cases the batch route is dropped with one log entry. The run then ends finished
        // one version at a time, deleting the single docs/x.
        const auto refusedRoute =
            keysEntries(*log, QStringLiteral("Could not prepare the batch route, deleting one at a time"));
        ASSERT_EQ(refusedRoute.size(), 1);
        if (!c.lost) {
            // A refused creation passes B2's message on in the log detail.
            EXPECT_TRUE(refusedRoute.front().detail->contains(QStringLiteral("no keys now")));
        }
        EXPECT_EQ(runner->phase(), Phase::finished) << runner->error().value_or(QString()).toStdString();
        EXPECT_EQ(runner->route(), Route::perVersion(Route::Reason::batchRefused));
        EXPECT_EQ(runner->deleted(), 1);

        const auto after = keysAtB2();
        ASSERT_TRUE(after.contains(users));
        EXPECT_EQ(after.at(users), before.at(users)) << "the user's own key is untouched";
        std::vector<std::string> left;
        for (const auto& [id, key] : after)
            if (!before.contains(id))
                left.push_back(id);
        EXPECT_TRUE(left.empty()) << "B2 holds only the keys it held before the delete";

        // One entry per lost try. Each detail gives the key name, then the key's ID after ", ".
        const auto deleted =
            keysEntries(*log, QStringLiteral("Deleted a key made for a request whose answer never came"));
        EXPECT_EQ(deleted.size(), c.lost ? tries : 0) << "one key for each try whose answer was lost";
        QSet<QString> named;
        for (const LogEntry& entry : deleted) {
            EXPECT_TRUE(entry.detail->startsWith(keyName + QStringLiteral(", "))) << entry.detail->toStdString();
            // Each ID must be new since the run began and appear only once across the entries.
            const QString id = entry.detail->section(QStringLiteral(", "), 1, 1);
            EXPECT_FALSE(before.contains(id.toStdString())) << id.toStdString();
            named.insert(id);
        }
        EXPECT_EQ(named.size(), deleted.size()) << "each key is named once";
        // What became of the keys comes before the failure it belongs to.
        const QList<LogEntry>& all = log->entries();
        // The refusal entry was asserted present above, so this search finds it. No entry from it
        // onward may mention a lost key.
        const auto failure = std::find_if(all.begin(), all.end(), [](const LogEntry& entry) {
            return entry.message.startsWith(QStringLiteral("Could not prepare the batch route"));
        });
        for (auto entry = failure; entry != all.end(); ++entry)
            EXPECT_FALSE(entry->message.contains(QStringLiteral("request whose answer never came")));
        // The user's key is deleted once the case is checked.
        client->deleteKey(users);
    }
}

// Another computer makes its own delete-only key for the bucket (the same name, capability and bucket) while this
// delete's key creation is held at B2, answered at the first try: nothing is looked for afterwards, and the other
// key stays while the delete removes only its own.
TEST_F(BulkDeleteRun, ADeleteOnlyKeyAnotherComputerMakesMeanwhileStays)
{
    const KeyedDelete d = countedBesideUsersKey("held");
    ASSERT_EQ(runner->route(), Route::batch(true));
    // Taken before the run, so the other computer's key shows up as added afterwards.
    const auto before = d.keysAtB2();

    emulator().injectFault("b2_create_key", emulatorDelay(2000), 1); // holds the creation at B2
    const int asked = emulator().requestCount("b2_create_key");
    const int listed = emulator().requestCount("b2_list_keys");
    runner->deleteScope(d.scope, d.session);
    // Waits until the run's create request has arrived and is being served, so the other key is
    // made while that request is held.
    ASSERT_TRUE(keysWaitUntil([&] {
        return emulator().requestCount("b2_create_key") == asked + 1 && emulator().servingNow("b2_create_key") == 1;
    }));
    // Same name, capability and bucket as the delete-only key; this request also goes through
    // b2_create_key.
    const std::string others =
        d.client->createKey(d.keyName.toStdString(), {nuvelo::B2Capability::deleteFiles}, {d.bucket.bucketID}).id();
    ASSERT_EQ(emulator().servingNow("b2_create_key"), 1) << "the creation is still held";
    ASSERT_TRUE(keysWaitUntil([&] { return !runner->isRunning(); }));
    // Two create requests: the held one and the test's own. The run sent no resend.
    ASSERT_EQ(emulator().requestCount("b2_create_key"), asked + 2) << "no other try was sent";
    // The run listed keys of that name only before creating. The test's own listings fall before
    // and after this counted window.
    EXPECT_EQ(emulator().requestCount("b2_list_keys"), listed + 1) << "only the keys of the name before the creation";

    EXPECT_EQ(runner->phase(), Phase::finished) << runner->error().value_or(QString()).toStdString();
    EXPECT_EQ(runner->route(), Route::batch(true));
    const auto after = d.keysAtB2();
    EXPECT_TRUE(after.contains(others)) << "the other computer's key was deleted";
    EXPECT_EQ(after.at(d.users), before.at(d.users));
    std::vector<std::string> added;
    for (const auto& [id, key] : after)
        if (!before.contains(id))
            added.push_back(id);
    // Only the other computer's key is new afterwards, so the run deleted its own key and nothing
    // else.
    EXPECT_EQ(added, std::vector<std::string>{others}) << "the delete removed its own key, and only that";
    EXPECT_EQ(keysEntries(*log, QStringLiteral("Removed key ") + d.keyName).size(), 1);
    EXPECT_TRUE(keysEntries(*log, QStringLiteral("Deleted an extra key ") + d.keyName).isEmpty());
    EXPECT_TRUE(keysEntries(*log, QStringLiteral("Left a second key ") + d.keyName).isEmpty());
    // Both keys that stayed are deleted so later tests don't meet them.
    d.client->deleteKey(others);
    d.client->deleteKey(d.users);
}

TEST_F(BulkDeleteRun, ARefusedBatchGoesOnOneAtATime)
{
    const auto bucket = filledBucket("refused");
    const auto session = emulatorSession(emulator(), account);
    const auto scope = wholeBucket(bucket);
    count(scope, session);
    // Batches are refused with a 500 for up to ten requests. The runner drops to one version at a
    // time, still deletes all 5 versions and the bucket, and logs the refusal once.
    b2emu::Emulator::Fault fault;
    fault.status = 500;
    fault.code = "internal_error";
    emulator().injectFault("DeleteObjects", fault, 10);
    remove(scope, session);
    EXPECT_EQ(runner->phase(), Phase::finished);
    EXPECT_EQ(runner->route(), Route::perVersion(Route::Reason::batchRefused));
    EXPECT_EQ(runner->deleted(), 5);
    EXPECT_TRUE(runner->bucketDeleted());
    EXPECT_EQ(keysEntries(*log, QStringLiteral("The batch delete was refused; deleting one at a time")).size(), 1);
}

TEST_F(BulkDeleteRun, AStandardKeyWithoutAStoredSecretGoesOneAtATimeQuietly)
{
    const auto bucket = filledBucket("nosecret");
    const auto session = emulatorSession(emulator(), standard);
    const auto scope = wholeBucket(bucket);
    // No setSecret was given, so there is no secret for the standard key. The route is per
    // version, with no batch request and no "Could not prepare" entry.
    count(scope, session);
    const int batches = emulator().requestCount("DeleteObjects");
    remove(scope, session);
    EXPECT_EQ(runner->phase(), Phase::finished);
    EXPECT_EQ(runner->route(), Route::perVersion(Route::Reason::batchRefused));
    EXPECT_EQ(emulator().requestCount("DeleteObjects"), batches);
    EXPECT_TRUE(keysEntriesStartingWith(*log, QStringLiteral("Could not prepare")).isEmpty());
}

TEST_F(BulkDeleteRun, OverlappingSelectedNamesTryEachVersionOnce)
{
    const auto bucket = filledBucket("overlap");
    const auto session = emulatorSession(emulator(), standard);
    // "a" is a prefix of "a.txt", so listing both prefixes meets a.txt's versions twice. The count
    // must hold each of them once.
    const BulkDeleteScope scope{bucket, QString(), QSet<QString>{QStringLiteral("a"), QStringLiteral("a.txt")},
                                std::nullopt, std::nullopt};
    // Added after the scope is built. Counting reads the bucket when it runs, so the new "a" is
    // counted.
    emulator().putFile(bucket.bucketID, "a", "x");
    count(scope, session);
    EXPECT_EQ(runner->count()->versions, 4); // a, and a.txt's three met under both prefixes once
    b2emu::Emulator::Fault fault;
    fault.status = 400;
    fault.code = "access_denied";
    fault.message = "refused";
    // Injected with no count. The run sends exactly 4 deletion requests, one per counted version,
    // and one of them is refused.
    emulator().injectFault("b2_delete_file_version", fault);
    const int deletions = emulator().requestCount("b2_delete_file_version");
    remove(scope, session);
    EXPECT_EQ(runner->phase(), Phase::finished);
    EXPECT_EQ(emulator().requestCount("b2_delete_file_version"), deletions + 4);
    ASSERT_EQ(runner->failures().size(), 1u);
    EXPECT_EQ(runner->failures()[0].code, "access_denied");
    // The refused version is kept as a failure with B2's code, the other 3 count as deleted, and
    // the phase is still finished.
    EXPECT_EQ(runner->deleted(), 3);
}

TEST_F(BulkDeleteRun, ALegalHoldRefusesTheDelete)
{
    auto client = emulatorSession(emulator(), account)->client();
    const auto locked = client->createBucket("locked" + account.accountID.substr(0, 6), nuvelo::B2BucketType::allPrivate,
                                             {}, {}, true);
    // putFile returns the file ID that the legal hold call needs.
    const std::string id = emulator().putFile(locked.bucketID, "held.txt", "h");
    client->updateLegalHold(id, "held.txt", true);
    // Re-read so the scope's bucket holds the server's state.
    const auto scope = wholeBucket(fresh(locked.bucketID));
    count(scope, emulatorSession(emulator(), account));
    ASSERT_EQ(runner->refusals().size(), 1u);
    EXPECT_EQ(runner->refusals()[0].kind, BulkDeleteRefusal::Kind::legalHold);
    // Called without waiting. With a refusal the runner does not start, so the phase stays counted
    // and nothing runs.
    runner->deleteScope(scope, emulatorSession(emulator(), account));
    EXPECT_EQ(runner->phase(), Phase::counted);
    EXPECT_FALSE(runner->isRunning());
}

TEST_F(BulkDeleteRun, ABucketB2WillNotDeleteIsExplained)
{
    const auto bucket = filledBucket("kept");
    const auto session = emulatorSession(emulator(), account);
    const auto scope = wholeBucket(bucket);
    count(scope, session);
    b2emu::Emulator::Fault fault;
    fault.status = 400;
    fault.code = "cannot_delete_non_empty_bucket";
    fault.message = "not empty";
    // The bucket deletion itself is refused as not empty, after its contents went.
    emulator().injectFault("b2_delete_bucket", fault);
    remove(scope, session);
    EXPECT_EQ(runner->phase(), Phase::failed);
    EXPECT_FALSE(runner->bucketDeleted());
    // The user-facing error explains that the bucket still holds something, while the log detail
    // keeps B2's own message.
    EXPECT_TRUE(runner->error()->contains(QStringLiteral("still holds something")));
    const auto entries = keysEntries(*log, QStringLiteral("Could not delete bucket ") + q(bucket.bucketName));
    ASSERT_EQ(entries.size(), 1);
    EXPECT_TRUE(entries[0].detail->contains(QStringLiteral("not empty")));
}

TEST_F(BulkDeleteRun, AForeignReplicationRuleIsClearedFirst)
{
    const auto bucket = filledBucket("replicated");
    const std::string target = emulator().createBucket(account.accountID, "target" + account.accountID.substr(0, 6));
    auto client = emulatorSession(emulator(), account)->client();
    // target accepts copies sent with the standard key.
    client->updateReplication(target, std::nullopt, nuvelo::B2ReplicationDestination{{{standard.keyID, standard.keyID}}});
    const nuvelo::B2ReplicationRule rule{"foreign-rule", target, "", true, true, 1};
    // A source rule on the filled bucket with no job behind it, so the count files it under
    // foreignRules.
    client->updateReplication(bucket.bucketID, nuvelo::B2ReplicationSource{{rule}, standard.keyID}, std::nullopt);
    // Re-read after the update, so the scope carries the new replication configuration.
    const auto scope = wholeBucket(fresh(bucket.bucketID));
    const auto session = emulatorSession(emulator(), account);
    count(scope, session);
    EXPECT_EQ(runner->attachments().foreignRules, 1);
    remove(scope, session);
    EXPECT_EQ(runner->phase(), Phase::finished) << runner->error().value_or(QString()).toStdString();
    // The configuration is cleared before the bucket goes, and logged once in the replication
    // category.
    const auto cleared = keysEntries(*log, QStringLiteral("Removed the replication configuration from ") + q(bucket.bucketName));
    ASSERT_EQ(cleared.size(), 1);
    EXPECT_EQ(cleared[0].category, QStringLiteral("replication"));
    EXPECT_TRUE(runner->bucketDeleted());
}

// Stop while the bucket's replication setting is being cleared: the change in flight is B2's to answer and is told
// as done, and nothing is deleted after it.
TEST_F(BulkDeleteRun, StopWhileTheReplicationSettingIsClearedTellsWhatBackblazeDid)
{
    const auto bucket = filledBucket("stopped-rule");
    const std::string target = emulator().createBucket(account.accountID, "goal" + account.accountID.substr(0, 6));
    auto client = emulatorSession(emulator(), account)->client();
    client->updateReplication(target, std::nullopt, nuvelo::B2ReplicationDestination{{{standard.keyID, standard.keyID}}});
    const nuvelo::B2ReplicationRule rule{"held-rule", target, "", true, true, 1};
    client->updateReplication(bucket.bucketID, nuvelo::B2ReplicationSource{{rule}, standard.keyID}, std::nullopt);
    const auto scope = wholeBucket(fresh(bucket.bucketID));
    const auto session = emulatorSession(emulator(), account);
    count(scope, session);
    ASSERT_EQ(runner->attachments().foreignRules, 1);

    // Holds the bucket update at the server for 1.5 seconds, long enough to press Stop while it is
    // in flight.
    emulator().injectFault("b2_update_bucket", emulatorDelay(1500));
    runner->deleteScope(scope, session);
    // Stop only once the update is being served.
    ASSERT_TRUE(keysWaitUntil([&] { return emulator().servingNow("b2_update_bucket") == 1; }));
    runner->stop();
    ASSERT_TRUE(keysWaitUntil([&] { return !runner->isRunning(); }));
    // Waits for the server to finish the held update before reading the bucket back.
    ASSERT_TRUE(keysWaitUntil([&] { return emulator().servingNow("b2_update_bucket") == 0; }));

    const auto now = fresh(bucket.bucketID);
    ASSERT_FALSE(now.bucketID.empty());
    // The server applied the change and the log tells it as done, yet the run stopped before
    // deleting any of the 5 versions.
    EXPECT_FALSE(now.replication && now.replication->isSource()) << "B2 kept the rule";
    EXPECT_EQ(keysEntries(*log, QStringLiteral("Removed the replication configuration from ") + q(bucket.bucketName)).size(), 1);
    EXPECT_EQ(runner->phase(), Phase::stopped) << runner->error().value_or(QString()).toStdString();
    EXPECT_EQ(versionCount(bucket.bucketID), 5u);
}

TEST_F(BulkDeleteRun, AJobThatCannotBeRemovedStopsBeforeAnythingIsDeleted)
{
    const auto bucket = filledBucket("jobs");
    const QString me = q(account.accountID);
    const QString id = q(bucket.bucketID);
    std::vector<ReplicationJob> jobs;
    for (const char* rule : {"first", "second", "third"}) {
        // Starts from empty IDs, then fills in this account at both ends and this bucket as the
        // source, so all three jobs tie to the bucket.
        ReplicationJob made = job("", "", "", "elsewhere", rule);
        made.sourceAccountID = made.destinationAccountID = me;
        made.sourceBucketID = id;
        jobs.push_back(made);
    }
    runner->setJobs([jobs] { return jobs; });
    auto removal = std::make_shared<RecordingRemoval>();
    // Removal throws at the second job, so the third must never be tried.
    removal->failOn = QStringLiteral("second");
    runner->setReplication(removal);
    const auto session = emulatorSession(emulator(), account);
    const auto scope = wholeBucket(bucket);
    count(scope, session);
    ASSERT_EQ(runner->attachments().jobs.size(), 3u);
    remove(scope, session);
    EXPECT_EQ(runner->phase(), Phase::failed);
    // freshBucket is never called, because the run stops at the failure.
    EXPECT_EQ(removal->calls, (QStringList{QStringLiteral("remove first"), QStringLiteral("remove second")}));
    // No step text is left showing after the failure.
    EXPECT_EQ(runner->step(), std::nullopt);
    EXPECT_EQ(runner->deleted(), 0);
    EXPECT_EQ(versionCount(bucket.bucketID), 5u);
    const auto stopped = keysEntries(*log, QStringLiteral("Stopped before deleting bucket ") + q(bucket.bucketName)
                                               + QStringLiteral(": a Migration or Replication could not be removed"));
    ASSERT_EQ(stopped.size(), 1);
    EXPECT_TRUE(stopped[0].detail->endsWith(QStringLiteral(" Nothing was deleted.")));
}

TEST_F(BulkDeleteRun, AKeyOneJobMadeGoesWithEveryJobThatSharesIt)
{
    // "first" made the source key that "second" reuses; whichever of them is taken apart last must delete it.
    const auto bucket = filledBucket("shared-key");
    const QString me = q(account.accountID);
    std::vector<ReplicationJob> jobs;
    for (const char* rule : {"first", "second", "other"}) {
        ReplicationJob made = job("", "", "", "elsewhere", rule);
        made.sourceAccountID = made.destinationAccountID = me;
        made.sourceBucketID = q(bucket.bucketID);
        made.destinationKeyID = QStringLiteral("dest-") + made.ruleName;
        made.mintedSourceKey = made.mintedDestinationKey = false;
        jobs.push_back(made);
    }
    // first made both keys and second reuses them, while other has its own keys and made none.
    jobs[0].mintedSourceKey = jobs[0].mintedDestinationKey = true;
    jobs[1].sourceKeyID = jobs[0].sourceKeyID;
    jobs[1].destinationKeyID = jobs[0].destinationKeyID;
    QMap<QString, ReplicationJob> recorded;
    for (ReplicationJob& made : jobs) {
        // Each job is stored under its id() with a start time.
        made.startedAt = QDateTime::currentDateTimeUtc();
        recorded.insert(made.id(), made);
    }
    // The store holds all three before the run, so an empty store afterwards shows that each was
    // taken out.
    ASSERT_TRUE(ReplicationJob::writeStored(*settings, recorded, log.get()));
    runner->setJobs([jobs] { return jobs; });
    auto removal = std::make_shared<RecordingRemoval>();
    runner->setReplication(removal);
    const auto session = emulatorSession(emulator(), account);
    const auto scope = wholeBucket(bucket);
    count(scope, session);
    remove(scope, session);
    // The three removals run in job order, and the bucket's configuration is asked for after all
    // of them.
    EXPECT_EQ(removal->calls, (QStringList{QStringLiteral("remove first"), QStringLiteral("remove second"),
                                           QStringLiteral("remove other"), QStringLiteral("fresh")}));
    // The jobs are taken apart one after the other, each leaving the store before the next begins, so the
    // engine's removal of "second" finds the key "first" handed on (the keys left at Backblaze are checked in the
    // replication runner's tests).
    EXPECT_TRUE(ReplicationJob::loadStored(*settings).isEmpty());
}

TEST_F(BulkDeleteRun, AFolderLeavesTheRestOfTheBucket)
{
    const auto bucket = filledBucket("folder");
    // docs/x is 1 byte and docs/deep/y is 2, so the folder holds 2 versions and 3 bytes, nested
    // ones included.
    emulator().putFile(bucket.bucketID, "docs/x", "1");
    emulator().putFile(bucket.bucketID, "docs/deep/y", "22");
    const auto session = emulatorSession(emulator(), account);
    const BulkDeleteScope scope{bucket, QStringLiteral("docs/"), std::nullopt, std::nullopt, std::nullopt};
    count(scope, session);
    EXPECT_EQ(runner->count()->versions, 2);
    remove(scope, session);
    EXPECT_EQ(runner->phase(), Phase::finished);
    EXPECT_FALSE(runner->bucketDeleted());
    EXPECT_EQ(runner->deletedBytes(), 3);
    // The 5 entries seeded by filledBucket remain, and the bucket stays.
    EXPECT_EQ(versionCount(bucket.bucketID), 5u);
}

TEST_F(BulkDeleteRun, ACountThatCannotListEndsFailed)
{
    const auto bucket = filledBucket("unlisted");
    b2emu::Emulator::Fault fault;
    fault.status = 400;
    fault.code = "bad_request";
    fault.message = "no listing";
    // The listing is refused with a 400 while the count runs.
    emulator().injectFault("b2_list_file_versions", fault);
    count(wholeBucket(bucket), emulatorSession(emulator(), account));
    EXPECT_EQ(runner->phase(), Phase::failed);
    // The error reads "B2 <status> <code>: <message>", and no count is kept.
    EXPECT_EQ(runner->error(), QStringLiteral("B2 400 bad_request: no listing"));
    EXPECT_EQ(runner->count(), std::nullopt);
    // Read right after the call, without waiting: the phase is still failed.
    runner->countScope(wholeBucket(bucket), emulatorSession(emulator(), account));
    EXPECT_EQ(runner->phase(), Phase::failed);
}

TEST_F(BulkDeleteRun, ABucketTheS3EndpointCannotReachGoesOneAtATimeSixteenInFlight)
{
    const std::string id = emulator().createBucket(account.accountID, "plain" + account.accountID.substr(0, 6));
    for (int i = 0; i < 40; ++i)
        emulator().putFile(id, "v" + std::to_string(100 + i), "x");
    // With S3 turned off, the route is per version with the reason bucketNotS3Capable.
    emulator().setBucketS3(id, false);
    const auto scope = wholeBucket(fresh(id));
    EXPECT_FALSE(scope.bucket.isS3Enabled());
    // A transport that allows more connections than the runner's bound, so the bound is what the server sees.
    nuvelo::B2CurlTransport::Options wide;
    wide.maxConnectionsPerHost = 32;
    // Built directly rather than through emulatorSession, with sleeps that don't wait, zero jitter
    // and a log sink that drops output.
    auto client = nuvelo::B2Client::create({account.keyID, account.applicationKey},
                                           std::make_shared<nuvelo::B2CurlTransport>(wide), nuvelo::B2RetryPolicy{},
                                           std::make_shared<nuvelo::testsupport::FakeSleeper>(),
                                           nuvelo::testsupport::fixedJitter(0.0),
                                           std::make_shared<nuvelo::B2NullLogSink>(), emulator().baseURL());
    // Wraps the client in a session for the account's own key, labelled master.
    const auto session = std::make_shared<B2Session>(
        StoredKey{q(account.keyID), QStringLiteral("master"), q(account.accountID)}, client, client->authorization());
    count(scope, session);
    EXPECT_EQ(runner->route(), Route::perVersion(Route::Reason::bucketNotS3Capable));
    b2emu::Emulator::Fault slow;
    slow.status = 0;
    slow.delayMs = 400; // long enough that every deletion the runner allows is in flight at once, even on a busy machine
    // All 40 deletions are slowed, so they pile up to the runner's limit.
    emulator().injectFault("b2_delete_file_version", slow, 40);
    const int batches = emulator().requestCount("DeleteObjects");
    remove(scope, session);
    EXPECT_EQ(runner->phase(), Phase::finished);
    EXPECT_EQ(runner->deleted(), 40);
    EXPECT_TRUE(runner->bucketDeleted());
    EXPECT_EQ(emulator().requestCount("DeleteObjects"), batches);
    // The peak equals deletionsInFlight exactly, and no batch was ever sent.
    EXPECT_EQ(emulator().peakConcurrency("b2_delete_file_version"), BulkDeleteRunner::deletionsInFlight);
}

TEST_F(BulkDeleteRun, ABatchWhoseAnswerIsLostAfterItDeletedThePageStillEmptiesTheBucket)
{
    const auto bucket = filledBucket("lost");
    const auto session = emulatorSession(emulator(), account);
    const auto scope = wholeBucket(bucket);
    count(scope, session);
    b2emu::Emulator::Fault lost;
    lost.status = 500;
    lost.code = "InternalError";
    // The server deletes the page and then answers 500, so the deletion happened but the answer
    // says it failed.
    lost.afterEffect = true;
    emulator().injectFault("DeleteObjects", lost, 10);
    remove(scope, session);
    EXPECT_EQ(runner->phase(), Phase::finished) << runner->error().value_or(QString()).toStdString();
    EXPECT_TRUE(runner->failures().empty());
    // The runner drops to one at a time. Versions already gone are not reported as failures, and
    // the bucket still goes.
    EXPECT_EQ(runner->route(), Route::perVersion(Route::Reason::batchRefused));
    EXPECT_TRUE(runner->bucketDeleted());
}

TEST_F(BulkDeleteRun, TheStoredSecretAndAccountNamesAreReadOffTheGuiThread)
{
    InMemorySecretStore secrets;
    Keychain keychain(secrets, *settings, nullptr);
    // The standard key's secret is stored in memory, and the account "them" is named Studio.
    keychain.saveKey(q(standard.keyID), q(standard.applicationKey), QStringLiteral("Standard"), q(account.accountID));
    keychain.saveAccountName(QStringLiteral("Studio"), QStringLiteral("them"));
    std::mutex mutex;
    std::vector<std::pair<std::string, bool>> calls; // operation, on the GUI thread
    QThread* gui = QThread::currentThread();
    // Records each secret-store operation and whether it ran on the thread running the test, here
    // the GUI thread.
    secrets.onCall = [&](const char* operation, const SecretStore::Query&) {
        std::lock_guard lock(mutex);
        calls.emplace_back(operation, QThread::currentThread() == gui);
    };
    // As the bulk-delete sheet wires the runner to the secret store.
    runner->setSecret([&](const QString& keyID) { return keychain.readSecret(keyID, Keychain::Scope::local); });
    runner->setAccountName([&](const QString& accountID) { return keychain.accountName(accountID); });
    // A job from the account "them" makes the run look up that account's name.
    runner->setJobs([] { return std::vector<ReplicationJob>{job("them", "b7", "them", "b8", "elsewhere")}; });

    const auto bucket = filledBucket("thr");
    const auto session = emulatorSession(emulator(), standard);
    const auto scope = wholeBucket(bucket);
    count(scope, session);
    ASSERT_EQ(runner->route(), Route::batch(false));
    const int batches = emulator().requestCount("DeleteObjects");
    remove(scope, session);
    EXPECT_EQ(runner->phase(), Phase::finished) << runner->error().value_or(QString()).toStdString();
    EXPECT_GT(emulator().requestCount("DeleteObjects"), batches) << "the batch route used the stored secret";
    // No further store call is recorded after this.
    secrets.onCall = nullptr;

    std::lock_guard lock(mutex);
    // Both the secret read and the account look-up must have happened, and none of the recorded
    // calls on the test's thread.
    EXPECT_NE(std::find(calls.begin(), calls.end(), std::pair<std::string, bool>{"readSecret", false}), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), std::pair<std::string, bool>{"find", false}), calls.end());
    for (const auto& [operation, onGui] : calls)
        EXPECT_FALSE(onGui) << operation;
}

// ---- What the user was shown, and what a stop leaves ----

namespace {

// The names of the versions the emulator holds in a bucket.
std::vector<std::string> storedNames(nuvelo::B2Client& client, const std::string& bucketID)
{
    std::vector<std::string> names;
    for (const auto& version : client.listFileVersions(bucketID, std::nullopt, std::nullopt, 1000).files)
        names.push_back(version.fileName);
    return names;
}

} // namespace

TEST_F(BulkDeleteRun, ABucketCountedEmptyIsOnlyAskedToGoAndB2KeepsWhatArrivedSince)
{
    const std::string id = emulator().createBucket(account.accountID, "empty" + account.accountID.substr(0, 6));
    const auto session = emulatorSession(emulator(), account);
    const auto scope = wholeBucket(fresh(id));
    count(scope, session);
    // The count saw an empty bucket.
    ASSERT_EQ(runner->count()->versions, 0);
    // Another writer stores a file after the count.
    emulator().putFile(id, "uploaded-later.txt", "late");
    // Taken after the late upload. The run must send no listing and no deletion, only the bucket
    // deletion, which the server refuses as not empty.
    const int listings = emulator().requestCount("b2_list_file_versions");
    const int deletions = emulator().requestCount("b2_delete_file_version") + emulator().requestCount("DeleteObjects");
    remove(scope, session);
    EXPECT_EQ(runner->phase(), Phase::failed);
    EXPECT_EQ(runner->deleted(), 0);
    EXPECT_FALSE(runner->bucketDeleted());
    EXPECT_TRUE(runner->bucketNotEmpty());
    EXPECT_TRUE(runner->error().value_or(QString()).contains(QStringLiteral("still holds something")));
    EXPECT_EQ(emulator().requestCount("b2_list_file_versions"), listings);
    EXPECT_EQ(emulator().requestCount("b2_delete_file_version") + emulator().requestCount("DeleteObjects"), deletions);
    auto client = session->client();
    // The late file survives, and the bucket with it.
    EXPECT_EQ(storedNames(*client, id), std::vector<std::string>{"uploaded-later.txt"});
    EXPECT_EQ(fresh(id).bucketID, id) << "the bucket is still there";
}

TEST_F(BulkDeleteRun, TheRunDeletesWhatTheCountListedAndLeavesWhatArrivedSince)
{
    struct Case {
        const char* name;
        bool wholeBucket;
        bool batch; // the session key's batch route, else one at a time
    };
    const Case cases[] = {
        {"folder, by batch", false, true},
        {"folder, one at a time", false, false},
        {"whole bucket, by batch", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh runner per case, as each sheet has, so totals don't carry over between cases.
        runner = std::make_unique<BulkDeleteRunner>(*settings, log.get());
        runner->setJobs([] { return std::vector<ReplicationJob>(); });
        if (c.batch)
            runner->setSecret([&](const QString&) { return std::optional<QString>(q(standard.applicationKey)); });
        // The name is built from the scope kind and the route, so each case's bucket stays apart.
        const std::string id = emulator().createBucket(
            account.accountID, std::string(c.wholeBucket ? "whole" : "part") + (c.batch ? "b" : "o") + account.accountID.substr(0, 6));
        emulator().putFile(id, "docs/a.txt", "one");
        emulator().putFile(id, "docs/a.txt", "two");
        emulator().putFile(id, "docs/b.txt", "bb");
        const auto session = emulatorSession(emulator(), standard);
        const BulkDeleteScope scope{fresh(id), c.wholeBucket ? QString() : QStringLiteral("docs/"), std::nullopt,
                                    std::nullopt, std::nullopt};
        count(scope, session);
        // 3 versions: docs/a.txt twice and docs/b.txt, for 3 + 3 + 2 = 8 bytes.
        ASSERT_EQ(runner->count()->versions, 3);
        // Another writer adds a version of a counted name and a new name.
        emulator().putFile(id, "docs/a.txt", "three");
        emulator().putFile(id, "docs/new.txt", "new");
        remove(scope, session);
        // Only the counted 3 go. The new version of docs/a.txt (5 bytes) and docs/new.txt (3
        // bytes) are the 2 that arrived since.
        EXPECT_EQ(runner->deleted(), 3);
        EXPECT_EQ(runner->deletedBytes(), 8);
        EXPECT_EQ(runner->arrivedSinceCount(), 2);
        auto client = session->client();
        std::vector<std::string> left = storedNames(*client, id);
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"docs/a.txt", "docs/new.txt"}));
        std::vector<std::int64_t> sizes;
        for (const auto& version : client->listFileVersions(id, std::nullopt, std::nullopt, 10).files)
            sizes.push_back(version.contentLength);
        std::sort(sizes.begin(), sizes.end());
        EXPECT_EQ(sizes, (std::vector<std::int64_t>{3, 5})) << "what is left is what was stored after the count";
        const auto finish = keysEntriesStartingWith(*log, QStringLiteral("Deleted 3 versions from "));
        ASSERT_FALSE(finish.isEmpty());
        // The summary detail names the versions that were left alone.
        EXPECT_TRUE(finish.last().detail->endsWith(QStringLiteral("2 versions stored after the count were left alone.")));
        // For the whole bucket, the arrivals keep it from being deleted, so the run ends failed.
        if (c.wholeBucket) {
            EXPECT_EQ(runner->phase(), Phase::failed);
            EXPECT_FALSE(runner->bucketDeleted());
            EXPECT_TRUE(runner->bucketNotEmpty());
        } else {
            EXPECT_EQ(runner->phase(), Phase::finished);
        }
    }
}

TEST_F(BulkDeleteRun, StopWaitsForTheBatchInFlightAndCountsWhatB2Deleted)
{
    const std::string id = emulator().createBucket(account.accountID, "stopb" + account.accountID.substr(0, 6));
    for (int i = 0; i < 30; ++i)
        emulator().putFile(id, "v" + std::to_string(100 + i), "x");
    const auto session = emulatorSession(emulator(), standard);
    // Any key ID gets the standard key's secret, giving batch(false).
    runner->setSecret([&](const QString&) { return std::optional<QString>(q(standard.applicationKey)); });
    const auto scope = wholeBucket(fresh(id));
    count(scope, session);
    ASSERT_EQ(runner->route(), Route::batch(false));
    b2emu::Emulator::Fault held;
    held.status = 0;
    held.delayMs = 1500; // holds the batch at the server while Stop is pressed
    emulator().injectFault("DeleteObjects", held);
    runner->deleteScope(scope, session);
    // Stop only once the batch is at the server.
    ASSERT_TRUE(keysWaitUntil([&] { return emulator().servingNow("DeleteObjects") == 1; }));
    runner->stop();
    ASSERT_TRUE(keysWaitUntil([&] { return !runner->isRunning(); }));
    auto client = session->client();
    const int left = static_cast<int>(storedNames(*client, id).size());
    // The held batch still completes at the server after Stop.
    EXPECT_EQ(left, 0) << "B2 carried out the batch";
    EXPECT_EQ(runner->phase(), Phase::stopped);
    // Totals come from what the server deleted: 30 one-byte versions.
    EXPECT_EQ(runner->deleted(), 30 - left);
    EXPECT_EQ(runner->deletedBytes(), 30 - left);
    const auto stopped = keysEntries(*log, QStringLiteral("Stopped deleting bucket ") + q(scope.bucket.bucketName));
    ASSERT_EQ(stopped.size(), 1);
    EXPECT_TRUE(stopped[0].detail->startsWith(QStringLiteral("Stopped after 30 versions, ")));
    // A batch cut short by Stop is not treated as refused.
    EXPECT_TRUE(keysEntries(*log, QStringLiteral("The batch delete was refused; deleting one at a time")).isEmpty());
}

TEST_F(BulkDeleteRun, StopLetsTheDeletionsInFlightFinishAndCountsWhatB2Deleted)
{
    const std::string id = emulator().createBucket(account.accountID, "stopo" + account.accountID.substr(0, 6));
    for (int i = 0; i < 40; ++i)
        emulator().putFile(id, "v" + std::to_string(100 + i), "x");
    emulator().setBucketS3(id, false);
    const auto session = emulatorSession(emulator(), account);
    const auto scope = wholeBucket(fresh(id));
    count(scope, session);
    ASSERT_EQ(runner->route(), Route::perVersion(Route::Reason::bucketNotS3Capable));
    b2emu::Emulator::Fault held;
    held.status = 0;
    held.delayMs = 1500; // holds the deletions at the server while Stop is pressed
    emulator().injectFault("b2_delete_file_version", held, 40);
    runner->deleteScope(scope, session);
    // Stop once at least one deletion is at the server.
    ASSERT_TRUE(keysWaitUntil([&] { return emulator().servingNow("b2_delete_file_version") >= 1; }));
    runner->stop();
    ASSERT_TRUE(keysWaitUntil([&] { return !runner->isRunning(); }));
    auto client = session->client();
    const int gone = 40 - static_cast<int>(storedNames(*client, id).size());
    // Some went and some did not. The exact number depends on timing, so the totals are compared
    // with what is really gone.
    EXPECT_GE(gone, 1);
    EXPECT_LT(gone, 40);
    EXPECT_EQ(runner->phase(), Phase::stopped);
    EXPECT_EQ(runner->deleted(), gone);
    EXPECT_EQ(runner->deletedBytes(), gone);
    const auto stopped = keysEntries(*log, QStringLiteral("Stopped deleting bucket ") + q(scope.bucket.bucketName));
    ASSERT_EQ(stopped.size(), 1);
    // The log detail uses the singular only for one version.
    EXPECT_TRUE(stopped[0].detail->startsWith(QStringLiteral("Stopped after ") + QString::number(gone)
                                              + (gone == 1 ? QStringLiteral(" version, ") : QStringLiteral(" versions, "))))
        << stopped[0].detail->toStdString();
}

TEST_F(BulkDeleteRun, TheRunEndsAfterTheKeyRemovalAndGoesOnWithoutItsRunner)
{
    const auto bucket = filledBucket("gone");
    const auto session = emulatorSession(emulator(), account);
    const auto scope = wholeBucket(bucket);
    count(scope, session);
    ASSERT_EQ(runner->route(), Route::batch(true));
    b2emu::Emulator::Fault held;
    held.status = 0;
    held.delayMs = 2500; // holds the removal of the delete-only key at the server
    emulator().injectFault("b2_delete_key", held);
    // Counts calls to the end callback handed to deleteScope.
    int ended = 0;
    runner->deleteScope(scope, session, [&] { ++ended; });
    ASSERT_TRUE(keysWaitUntil([&] { return emulator().servingNow("b2_delete_key") == 1; }));
    // Processes pending events before checking that the run has not ended while its key is
    // removed.
    QCoreApplication::processEvents();
    EXPECT_EQ(runner->phase(), Phase::deleting) << "the run has not ended while its key is being removed";
    EXPECT_TRUE(runner->isRunning());
    EXPECT_EQ(ended, 0);

    runner.reset(); // the sheet holding it closes
    // Destroying the runner returned while the key removal was still held.
    EXPECT_EQ(emulator().servingNow("b2_delete_key"), 1) << "the runner went without waiting for the run";
    // The end callback still runs once after the runner is gone. The log, owned by the fixture,
    // receives the key removal and the bucket deletion.
    ASSERT_TRUE(keysWaitUntil([&] { return ended == 1; }));
    const QString keyName = QStringLiteral("delete-") + q(bucket.bucketName);
    EXPECT_EQ(keysEntries(*log, QStringLiteral("Removed key ") + keyName).size(), 1);
    EXPECT_EQ(keysEntries(*log, QStringLiteral("Deleted bucket ") + q(bucket.bucketName)).size(), 1);
    for (const auto& key : session->client()->listKeys(1000).keys)
        EXPECT_NE(key.keyName, keyName.toStdString()) << "the delete-only key is gone at B2";
    EXPECT_TRUE(fresh(bucket.bucketID).bucketID.empty()) << "the bucket is gone";
}

TEST_F(BulkDeleteRun, ARunnerThatGoesMidCountDoesNotWaitForIt)
{
    const auto bucket = filledBucket("midcount");
    // The account-name callback blocks on this future until the test releases it.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> asked{false};
    std::atomic<bool> answered{false};
    // A secret store that has not answered yet (locked, asking the user).
    runner->setJobs([] { return std::vector<ReplicationJob>{job("them", "b7", "them", "b8", "elsewhere")}; });
    // released is copied as a shared_future, so the callback keeps its own handle. asked and
    // answered are captured by reference and stay alive because the test waits for answered before
    // it ends.
    runner->setAccountName([&, released](const QString&) {
        asked = true;
        released.wait();
        answered = true;
        return std::optional<QString>();
    });
    runner->countScope(wholeBucket(bucket), emulatorSession(emulator(), account));
    ASSERT_TRUE(keysWaitUntil([&] { return asked.load(); }));
    runner.reset(); // the sheet is closed while it counts
    // Destroying the runner returned while its count was still blocked.
    EXPECT_FALSE(answered.load()) << "the runner went without waiting for its count";
    // Releases the callback, so its background work can finish after the runner is gone.
    release.set_value();
    EXPECT_TRUE(keysWaitUntil([&] { return answered.load(); }));
}
