#include "ActivityLog.h"
#include "B2Session.h"
#include "BulkDelete.h"
#include "ReplicationJob.h"
#include "ReplicationRecheck.h"
#include "ReplicationRunner.h"
#include "StrandedFiles.h"
#include "Settings.h"

#include "support/EmulatorSession.h"
#include "support/KeysTestSupport.h"
#include "support/QtPrinters.h"

#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2RetryPolicy.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

using nuvelo::B2Capability;
using Step = ReplicationRunner::Step;

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

std::vector<std::string> allCapabilities()
{
    std::vector<std::string> names;
    for (const auto& capability : B2Capability::allOrdered())
        names.push_back(capability.rawValue());
    return names;
}

struct Account {
    b2emu::Credentials master;
    std::shared_ptr<B2Session> session;
    std::string bucketID;
};

// Two accounts on one emulator, each signed in with a standard key that holds every capability (B2 refuses a
// master key in a replication configuration), each with one bucket.
class ReplicationRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        settings = std::make_unique<Settings>(m_dir.filePath(QStringLiteral("settings.ini")));
        log = std::make_unique<ActivityLog>(*settings, QString());
        runner = std::make_unique<ReplicationRunner>(*settings, log.get());
        source = makeAccount("src");
        destination = makeAccount("dst");
    }

    Account makeAccount(const char* tag)
    {
        Account account;
        account.master = emu().createAccount();
        const auto key = emu().createKey(account.master.accountID, allCapabilities());
        account.session = emulatorSession(emu(), key);
        account.bucketID = emu().createBucket(account.master.accountID, bucketName(tag));
        return account;
    }

    // Bucket names are unique across the emulator, which every test of this program shares: each test has its own.
    std::string bucketName(const char* tag) const { return std::string("repl-") + tag + "-" + std::to_string(m_test); }

    static b2emu::Emulator& emu() { return sharedEmulator(); }

    ReplicationPlan plan(ReplicationDestination to) const
    {
        ReplicationPlan p;
        p.intent = ReplicationIntent::migrate;
        p.sourceAccountID = source.session->accountID();
        p.sourceBucketID = q(source.bucketID);
        p.sourceBucketName = q(bucketName("src"));
        p.destinationAccountID = destination.session->accountID();
        p.destination = std::move(to);
        return p;
    }

    // Runs to the end; the error it ended with, or none.
    std::exception_ptr runPlan(const ReplicationPlan& p, std::shared_ptr<B2Session> into = nullptr)
    {
        bool finished = false;
        std::exception_ptr error;
        runner->run(p, source.session, into ? into : destination.session, [&](std::exception_ptr e) {
            error = e;
            finished = true;
        });
        EXPECT_TRUE(eventuallyTrue([&] { return finished; }));
        return error;
    }

    template <class Start>
    std::exception_ptr await(Start start)
    {
        bool finished = false;
        std::exception_ptr error;
        start([&](std::exception_ptr e) {
            error = e;
            finished = true;
        });
        EXPECT_TRUE(eventuallyTrue([&] { return finished; }));
        return error;
    }

    QStringList messages() const
    {
        QStringList out;
        for (const auto& entry : log->entries())
            if (entry.category == QLatin1String("replication"))
                out << entry.message;
        return out;
    }

    static std::optional<nuvelo::B2ReplicationConfiguration> configuration(const Account& account, const std::string& id)
    {
        return ReplicationRunner::freshBucket(*account.session->client(), id).configuration;
    }

    static bool hasKey(const Account& account, const QString& keyID)
    {
        const auto ids = keyIDs(account);
        return std::find(ids.begin(), ids.end(), keyID.toStdString()) != ids.end();
    }

    ReplicationDestination existingDestination() const
    {
        return ReplicationDestination::existing(q(destination.bucketID), q(bucketName("dst")));
    }

    static std::vector<std::string> keyIDs(const Account& account)
    {
        std::vector<std::string> ids;
        for (const auto& key : account.session->client()->listKeys(1000).keys)
            ids.push_back(key.applicationKeyID);
        return ids;
    }

    // A plan inside the source account, into a bucket of its own made here.
    ReplicationPlan planHome(const char* tag, ReplicationIntent intent = ReplicationIntent::migrate)
    {
        auto p = plan(ReplicationDestination::existing(
            q(emu().createBucket(source.master.accountID, bucketName(tag))), q(bucketName(tag))));
        p.intent = intent;
        p.destinationAccountID = source.session->accountID();
        return p;
    }

    // A job that makes its own keys, then one on a folder of the same bucket that reuses them.
    void runTwoJobsSharingKeys(ReplicationJob& minter, ReplicationJob& reuser)
    {
        ASSERT_FALSE(runPlan(plan(existingDestination())));
        minter = *runner->job();
        auto reusing = plan(existingDestination());
        reusing.intent = ReplicationIntent::replicate;
        reusing.scope = ReplicationScope::folder("Raw/");
        ASSERT_FALSE(runPlan(reusing));
        reuser = *runner->job();
    }

    // Another client maps `sourceKeyID` on a bucket, with a writer key of its own.
    static void mapSourceKey(const Account& account, const std::string& bucketID, const std::string& sourceKeyID)
    {
        const std::string writer =
            emu().createKey(account.master.accountID, {"writeFiles", "listFiles", "listBuckets"}, {bucketID}).keyID;
        const auto read = configuration(account, bucketID);
        auto mapping = read && read->asReplicationDestination ? read->asReplicationDestination->sourceToDestinationKeyMapping
                                                              : std::map<std::string, std::string>{};
        mapping[sourceKeyID] = writer;
        account.session->client()->updateReplication(bucketID, read ? read->asReplicationSource : std::nullopt,
                                                     nuvelo::B2ReplicationDestination{mapping});
    }

    // Another client adds the rule "theirs" to the source bucket, into a bucket of its own, and names `sourceKeyID`
    // as the bucket's source key.
    void addTheirRule(const std::string& sourceKeyID)
    {
        nuvelo::B2ReplicationRule theirs;
        theirs.replicationRuleName = "theirs";
        theirs.destinationBucketID = emu().createBucket(source.master.accountID, bucketName("theirs"));
        theirs.isEnabled = true;
        theirs.priority = 2;
        mapSourceKey(source, theirs.destinationBucketID, sourceKeyID);
        auto rules = configuration(source, source.bucketID)->sourceRules();
        rules.push_back(theirs);
        source.session->client()->updateReplication(source.bucketID, nuvelo::B2ReplicationSource{rules, sourceKeyID},
                                                    std::nullopt);
    }

    // A plan from a second bucket of the source account, made here, into the existing destination.
    ReplicationPlan planFromAnotherSourceBucket()
    {
        const std::string name = bucketName("src2");
        auto p = plan(existingDestination());
        p.sourceBucketID = q(emu().createBucket(source.master.accountID, name));
        p.sourceBucketName = q(name);
        return p;
    }

    // The connection closes before the answer arrives; B2 has acted on the request first when `acted`.
    static b2emu::Emulator::Fault cutAnswer(bool acted)
    {
        b2emu::Emulator::Fault cut;
        cut.status = 200;
        cut.dropConnection = true;
        cut.afterEffect = acted;
        return cut;
    }

    // No answer ever comes, however often the request is sent: B2 acts on those attempts that are `acted`, in
    // order, and on none after them.
    static void cutEveryAnswer(const std::string& operation, std::vector<bool> acted)
    {
        acted.resize(std::size_t(nuvelo::B2RetryPolicy::defaults().maxAttempts), false);
        for (const bool effect : acted)
            emu().injectFault(operation, cutAnswer(effect), 1);
    }

    // The bucket read that comes after `reads` others is refused: the undo of a set-up cannot look for a key.
    static void refuseTheRead(int reads)
    {
        if (reads > 0)
            emu().injectFault("b2_list_buckets", emulatorDelay(0), reads);
        b2emu::Emulator::Fault refused;
        refused.status = 400;
        refused.code = "bad_request";
        refused.message = "cannot read now";
        emu().injectFault("b2_list_buckets", refused, 1);
    }

    // A key the user made themselves, of the name, bucket and capabilities a set-up gives the key it makes there.
    static std::string usersOwnKey(const Account& account, const std::string& bucketID, const std::string& bucketName,
                                   const std::unordered_set<B2Capability>& capabilities)
    {
        return account.session->client()
            ->createKey("repl-" + bucketName, capabilities, {bucketID}, std::nullopt, std::nullopt)
            .id();
    }

    // Clears what one case of a table left, whatever the code under test did with it.
    static void deleteKeyIfThere(const Account& account, const std::string& keyID)
    {
        if (hasKey(account, q(keyID)))
            account.session->client()->deleteKey(keyID);
    }

    // A set-up into the existing destination whose source key is made, while B2 makes its destination key but no
    // answer comes back and the undo cannot look for it: its record keeps only the destination key's name.
    std::exception_ptr runPlanLosingTheDestinationKeysAnswer()
    {
        emu().injectFault("b2_create_key", emulatorDelay(0), 1);
        cutEveryAnswer("b2_create_key", {false, false, false, false, true});
        // Read before: the source bucket twice, the destination once.
        refuseTheRead(3);
        const std::exception_ptr error = runPlan(plan(existingDestination()));
        emu().clearFaults();
        return error;
    }

    // The records as the settings file holds them.
    QMap<QString, ReplicationJob> onDisk() const
    {
        return ReplicationJob::loadStored(Settings(m_dir.filePath(QStringLiteral("settings.ini"))));
    }

    static inline int s_tests = 0;
    const int m_test = ++s_tests;
    QTemporaryDir m_dir;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<ActivityLog> log;
    std::unique_ptr<ReplicationRunner> runner;
    Account source, destination;
};

TEST_F(ReplicationRun, CrossAccountJobIntoANewBucketReplicatesAndIsTakenApart)
{
    QList<QString> steps;
    QObject::connect(runner.get(), &ReplicationRunner::stepChanged, [&] {
        steps << (runner->step() ? ReplicationRunner::stepRawValue(*runner->step()) : QStringLiteral("-"));
    });
    const auto keysBefore = keyIDs(destination);
    const QString newName = q(bucketName("new"));
    ASSERT_FALSE(runPlan(plan(ReplicationDestination::makeNew(newName))));
    EXPECT_EQ(steps, (QList<QString>{"creatingBucket", "mintingSourceKey", "mintingDestinationKey",
                                     "configuringDestination", "configuringSource", "saving", "-"}));
    ASSERT_TRUE(runner->job());
    const ReplicationJob job = *runner->job();
    EXPECT_TRUE(job.mintedSourceKey);
    EXPECT_TRUE(job.mintedDestinationKey);
    EXPECT_EQ(job.ruleName, "migrate-" + newName);
    EXPECT_EQ(ReplicationJob::loadStored(*settings).value(job.id()), job);
    EXPECT_EQ(runner->undo().size(), 4);

    const auto sourceConfig = configuration(source, source.bucketID);
    ASSERT_TRUE(sourceConfig && sourceConfig->asReplicationSource);
    EXPECT_EQ(q(sourceConfig->asReplicationSource->sourceApplicationKeyID), job.sourceKeyID);
    EXPECT_EQ(sourceConfig->sourceRules().at(0).priority, 1);
    const auto destinationConfig = configuration(destination, job.destinationBucketID.toStdString());
    ASSERT_TRUE(destinationConfig && destinationConfig->asReplicationDestination);
    EXPECT_EQ(q(destinationConfig->asReplicationDestination->sourceToDestinationKeyMapping.at(
                  job.sourceKeyID.toStdString())),
              job.destinationKeyID);

    // B2 copies an upload across with the keys the set-up made.
    emu().putFile(source.bucketID, "a.txt", "hello");
    emu().runReplication();
    const auto copies =
        destination.session->client()->listFileNames(job.destinationBucketID.toStdString(), std::nullopt, 10);
    ASSERT_EQ(copies.files.size(), 1u);
    EXPECT_EQ(copies.files[0].fileName, "a.txt");

    ASSERT_FALSE(await([&](auto done) {
        runner->removeJob(job, source.session, destination.session, std::nullopt, false, done);
    }));
    EXPECT_FALSE(configuration(source, source.bucketID).has_value());
    EXPECT_FALSE(configuration(destination, job.destinationBucketID.toStdString()).has_value());
    EXPECT_EQ(keyIDs(destination), keysBefore);
    EXPECT_TRUE(ReplicationJob::loadStored(*settings).isEmpty());
    EXPECT_FALSE(runner->job());
    const QStringList lines = messages();
    EXPECT_TRUE(lines.contains("Finishing migrate from " + q(bucketName("src")) + " to " + newName));
    EXPECT_TRUE(lines.contains("Removed the mapping from " + newName));
    EXPECT_TRUE(lines.contains("Deleted the keys this job used"));
    EXPECT_TRUE(lines.contains("Finished migrate of " + q(bucketName("src"))));
}

TEST_F(ReplicationRun, ASecondRuleReusesBothKeysAndKeepsTheFirst)
{
    ASSERT_FALSE(runPlan(plan(ReplicationDestination::existing(q(destination.bucketID), "dst"))));
    const ReplicationJob first = *runner->job();
    auto second = plan(ReplicationDestination::existing(q(destination.bucketID), "dst"));
    second.intent = ReplicationIntent::replicate;
    second.scope = ReplicationScope::folder("Raw/");
    QList<QString> steps;
    QObject::connect(runner.get(), &ReplicationRunner::stepChanged, [&] {
        steps << (runner->step() ? ReplicationRunner::stepRawValue(*runner->step()) : QStringLiteral("-"));
    });
    ASSERT_FALSE(runPlan(second));
    EXPECT_FALSE(steps.contains("configuringDestination"));
    const ReplicationJob job = *runner->job();
    EXPECT_FALSE(job.mintedSourceKey);
    EXPECT_FALSE(job.mintedDestinationKey);
    EXPECT_EQ(job.sourceKeyID, first.sourceKeyID);
    EXPECT_EQ(job.destinationKeyID, first.destinationKeyID);
    const auto rules = configuration(source, source.bucketID)->sourceRules();
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(q(rules[1].replicationRuleName), job.ruleName);
    EXPECT_EQ(rules[1].priority, 2);
    EXPECT_EQ(rules[1].fileNamePrefix, "Raw/");
    EXPECT_TRUE(log->entries().last().detail->contains("raw/ and everything beneath it"));

    // Removing the first keeps the mapping and both keys for the second.
    ASSERT_FALSE(await([&](auto done) {
        runner->removeJob(first, source.session, destination.session, std::nullopt, true, done);
    }));
    EXPECT_TRUE(configuration(destination, destination.bucketID)->isDestination());
    EXPECT_TRUE(messages().contains("Kept a key another job still needs"));
    EXPECT_EQ(ReplicationJob::loadStored(*settings).keys(), QStringList{job.id()});
}

TEST_F(ReplicationRun, AFailureInTheLastStepUndoesEverythingNewestFirst)
{
    const auto sourceKeys = keyIDs(source);
    const auto destinationKeys = keyIDs(destination);
    emu().setAccountLimits(source.master.accountID, false, std::nullopt);
    const QString newName = q(bucketName("undo"));
    const auto error = runPlan(plan(ReplicationDestination::makeNew(newName)));
    emu().setAccountLimits(source.master.accountID, true, std::nullopt);
    ASSERT_TRUE(error);
    EXPECT_FALSE(runner->step());
    EXPECT_TRUE(runner->undo().isEmpty());
    EXPECT_FALSE(runner->destinationNameConflict());
    EXPECT_TRUE(runner->error()->startsWith("Backblaze does not allow replication on an account that has never paid."));
    EXPECT_TRUE(ReplicationJob::loadStored(*settings).isEmpty());

    QStringList undoLines;
    for (const auto& line : messages())
        if (line.startsWith("Undo: "))
            undoLines << line;
    EXPECT_EQ(undoLines, (QStringList{"Undo: remove the destination mapping on " + newName,
                                      "Undo: delete the destination key repl-" + newName,
                                      "Undo: delete the source key repl-" + q(bucketName("src")),
                                      "Undo: delete the bucket it created, " + newName}));
    EXPECT_TRUE(messages().contains("Replication setup failed, undoing what it created"));
    // The emulator as found.
    EXPECT_EQ(keyIDs(source), sourceKeys);
    EXPECT_EQ(keyIDs(destination), destinationKeys);
    EXPECT_EQ(destination.session->client()->listBuckets().size(), 1u);
    EXPECT_FALSE(configuration(source, source.bucketID).has_value());
}

TEST_F(ReplicationRun, ATakenNameIsAConflictAndASecondRunIsRefused)
{
    const auto error = runPlan(plan(ReplicationDestination::makeNew(q(bucketName("src")))));
    ASSERT_TRUE(error);
    EXPECT_TRUE(runner->destinationNameConflict());
    EXPECT_TRUE(runner->error()->endsWith("” is taken. B2 bucket names are unique across all of Backblaze, not just your "
                                          "account, so common names are usually gone."));
    EXPECT_FALSE(messages().contains("Replication setup failed, undoing what it created"));

    bool refused = false;
    runner->run(plan(ReplicationDestination::existing(q(destination.bucketID), "dst")), source.session,
                destination.session, [](std::exception_ptr) {});
    runner->run(plan(ReplicationDestination::existing(q(destination.bucketID), "dst")), source.session,
                destination.session, [&](std::exception_ptr e) {
                    try {
                        std::rethrow_exception(e);
                    } catch (const std::exception& failure) {
                        refused = QString::fromUtf8(failure.what()) == "This job is already being set up.";
                    }
                });
    EXPECT_TRUE(eventuallyTrue([&] { return refused && !runner->step(); }));
}

// B2 makes the destination bucket, then the connection closes halfway through the answer: the resend is refused
// on the name, and the set-up goes on with the bucket it made instead of calling the name taken.
TEST_F(ReplicationRun, ADestinationBucketWhoseAnswerWasLostIsTheJobsOwn)
{
    const QString newName = q(bucketName("new"));
    b2emu::Emulator::Fault lost;
    lost.status = 200;
    lost.afterEffect = true;
    lost.dropConnection = true;
    emu().injectFault("b2_create_bucket", lost, 1);

    const auto error = runPlan(plan(ReplicationDestination::makeNew(newName)));

    ASSERT_FALSE(error) << runner->error().value_or(QString()).toStdString();
    EXPECT_FALSE(runner->destinationNameConflict());
    ASSERT_TRUE(runner->job());
    const ReplicationJob job = *runner->job();
    std::vector<std::string> named;
    for (const auto& bucket : destination.session->client()->listBuckets())
        if (q(bucket.bucketName) == newName)
            named.push_back(bucket.bucketID);
    EXPECT_EQ(named, std::vector<std::string>{job.destinationBucketID.toStdString()});
    EXPECT_EQ(onDisk().value(job.id()), job);
    EXPECT_TRUE(messages().contains("Created destination bucket " + newName));
}

TEST_F(ReplicationRun, ASettingTheKeyCannotReadIsNeverOverwritten)
{
    auto limited = allCapabilities();
    std::erase(limited, "readBucketReplications");
    auto blind = emulatorSession(emu(), emu().createKey(source.master.accountID, limited));
    nuvelo::B2Bucket bucket;
    bucket.bucketID = source.bucketID;
    bucket.bucketName = bucketName("src");
    const int updatesBefore = emu().requestCount("b2_update_bucket");
    const auto error = await([&](auto done) { runner->setRuleEnabled(false, "r", bucket, blind, done); });
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const ReplicationSettingUnreadable& e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).contains("readBucketReplications"));
    }
    EXPECT_EQ(emu().requestCount("b2_update_bucket"), updatesBefore);
}

TEST_F(ReplicationRun, AnUndoThatFailsIsLoggedAsNotUndoneAndTheRestGoesOn)
{
    emu().setAccountLimits(source.master.accountID, false, std::nullopt);
    b2emu::Emulator::Fault refused;
    refused.status = 400;
    refused.code = "bad_request";
    refused.message = "not now";
    emu().injectFault("b2_delete_key", refused, 1);
    const QString newName = q(bucketName("undo2"));
    const auto error = runPlan(plan(ReplicationDestination::makeNew(newName)));
    emu().setAccountLimits(source.master.accountID, true, std::nullopt);
    emu().clearFaults();
    ASSERT_TRUE(error);
    QStringList undoLines;
    for (const auto& entry : log->entries())
        if (entry.message.startsWith("Undo: ") || entry.message.startsWith("Could not undo: "))
            undoLines << QString::number(int(entry.level)) + " " + entry.message;
    EXPECT_EQ(undoLines, (QStringList{"2 Undo: remove the destination mapping on " + newName,
                                      "3 Could not undo: delete the destination key repl-" + newName,
                                      "2 Undo: delete the source key repl-" + q(bucketName("src")),
                                      "2 Undo: delete the bucket it created, " + newName}));
}

TEST_F(ReplicationRun, PauseAndResumeSwitchTheRuleAndKeepEverythingElse)
{
    ASSERT_FALSE(runPlan(plan(ReplicationDestination::existing(q(destination.bucketID), q(bucketName("dst"))))));
    const ReplicationJob job = *runner->job();
    const auto bucketNow = [&] {
        for (const auto& b : source.session->client()->listBuckets())
            if (b.bucketID == source.bucketID)
                return b;
        return nuvelo::B2Bucket();
    };
    for (const bool enabled : {false, true}) {
        ASSERT_FALSE(await([&](auto done) { runner->setRuleEnabled(enabled, job.ruleName, bucketNow(), source.session, done); }));
        const auto rules = configuration(source, source.bucketID)->sourceRules();
        ASSERT_EQ(rules.size(), 1u);
        EXPECT_EQ(rules[0].isEnabled.value_or(true), enabled);
        EXPECT_EQ(q(rules[0].replicationRuleName), job.ruleName);
    }
    EXPECT_EQ(ReplicationJob::loadStored(*settings).value(job.id()), job);
}

TEST_F(ReplicationRun, AnUpdateRacedByAnotherChangeIsBuiltAgainOnceOnWhatIsThereNow)
{
    auto& client = *source.session->client();
    const std::string mine = emu().createKey(source.master.accountID, {"writeFiles"}).keyID;
    const std::string theirs = emu().createKey(source.master.accountID, {"writeFiles"}).keyID;
    // Every build races: another change lands between the read and the update.
    const auto racing = [&](int racesLeft, int& builds) {
        return [&, racesLeft](const ReplicationRunner::FreshBucket& fresh) mutable -> std::optional<ReplicationRunner::Halves> {
            ++builds;
            auto mapping = fresh.configuration && fresh.configuration->asReplicationDestination
                               ? fresh.configuration->asReplicationDestination->sourceToDestinationKeyMapping
                               : std::map<std::string, std::string>{};
            if (racesLeft-- > 0) {
                auto raced = mapping;
                raced["their-source-" + std::to_string(builds)] = theirs;
                client.updateReplication(source.bucketID, std::nullopt, nuvelo::B2ReplicationDestination{raced});
            }
            mapping["my-source"] = mine;
            return ReplicationRunner::Halves{std::nullopt, nuvelo::B2ReplicationDestination{mapping}};
        };
    };
    int builds = 0;
    ReplicationRunner::updateFresh(client, source.bucketID, racing(1, builds));
    EXPECT_EQ(builds, 2);
    const auto mapping = configuration(source, source.bucketID)->asReplicationDestination->sourceToDestinationKeyMapping;
    EXPECT_EQ(mapping, (std::map<std::string, std::string>{{"my-source", mine}, {"their-source-1", theirs}}));

    // A second conflict fails like any error; the other change stays as it was made.
    builds = 0;
    EXPECT_THROW(ReplicationRunner::updateFresh(client, source.bucketID, racing(2, builds)), nuvelo::B2Error);
    EXPECT_EQ(builds, 2);
    EXPECT_TRUE(configuration(source, source.bucketID)->asReplicationDestination->sourceToDestinationKeyMapping.contains(
        "their-source-2"));
}

TEST_F(ReplicationRun, AMigrationIsCountedRepairedRecheckedAndFinished)
{
    ASSERT_FALSE(runPlan(plan(ReplicationDestination::existing(q(destination.bucketID), q(bucketName("dst"))))));
    const ReplicationJob job = *runner->job();
    const auto walk = [&](ReplicationProgress& progress) {
        bool ended = false;
        progress.walk(job.sourceBucketID, source.session, job.fileNamePrefix, std::nullopt, [&] { ended = true; });
        EXPECT_TRUE(eventuallyTrue([&] { return ended; }));
        return *progress.report();
    };

    // An upload reaches "completed"; two that B2 refuses stay failed.
    emu().putFile(source.bucketID, "a.txt", "hello");
    emu().putFile(source.bucketID, "b.txt", "world");
    emu().putFile(source.bucketID, "bb.txt", "again");
    for (const char* name : {"b.txt", "bb.txt"}) {
        b2emu::Emulator::ReplicationFault refuse;
        refuse.namePrefix = name;
        emu().failReplication(refuse);
    }
    emu().runReplication();
    ReplicationProgress progress(*settings, log.get(), job.id());
    ReplicationProgressReport report = walk(progress);
    EXPECT_EQ(report.completed, 1);
    EXPECT_EQ(report.failed, 2);
    ASSERT_EQ(report.failedFiles.size(), 2);

    // Someone uploads bb.txt again after the check: its newest entry is no longer the failed version, so the repair
    // leaves that name alone. A new version of b.txt is judged afresh and replicates.
    const std::string newerBB = emu().putFile(source.bucketID, "bb.txt", "newer");
    emu().runReplication();
    StrandedFilesRunner repair;
    repair.start(report.failedFiles, true, job.sourceBucketID, source.session);
    ASSERT_TRUE(eventuallyTrue([&] { return !repair.isWorking(); }));
    EXPECT_EQ(repair.replacedCount(), 1);
    ASSERT_EQ(repair.outcomes().size(), 2);
    for (const StrandedOutcome& outcome : repair.outcomes()) {
        if (outcome.name != "bb.txt")
            continue;
        EXPECT_FALSE(outcome.madeNewVersion());
        EXPECT_TRUE(outcome.text.contains("changed since the check; nothing done", Qt::CaseInsensitive))
            << outcome.text.toStdString();
    }
    const auto bbVersions = source.session->client()->listFileVersions(source.bucketID, std::nullopt, std::nullopt, 10,
                                                                        "bb.txt");
    ASSERT_EQ(bbVersions.files.size(), 2u) << "nothing made, nothing deleted";
    EXPECT_EQ(bbVersions.files[0].fileID, newerBB);
    emu().runReplication();
    report = walk(progress);
    EXPECT_EQ(report.completed, 3);
    EXPECT_EQ(report.pending, 0);
    EXPECT_EQ(report.currentFailedCount, 0);
    EXPECT_EQ(report.supersededFailedCount, 1) << "the failed bb.txt under its newer version";

    // A walk cut short saves what it counted, marked partial: the late upload it met is pending, so the start-up
    // re-check walks the migration again, although the last complete count had nothing left.
    emu().putFile(source.bucketID, "0-late.txt", "late");
    {
        b2emu::Emulator::Fault slow;
        slow.status = 0;
        slow.delayMs = 1000;
        b2emu::Emulator::Fault onTime = slow;
        onTime.delayMs = 0;
        emu().injectFault("b2_list_file_versions", onTime, 1); // the first page comes at once, the second late
        emu().injectFault("b2_list_file_versions", slow, 1);
        ReplicationProgress quitting(*settings, log.get(), job.id());
        quitting.setPageSize(1);
        quitting.start(job.sourceBucketID, source.session, job.fileNamePrefix, std::nullopt);
        ASSERT_TRUE(eventuallyTrue([&] { return quitting.pagesWalked() == 1; }));
        quitting.stop();
        ASSERT_TRUE(eventuallyTrue([&] { return !quitting.isWalking(); }));
    }
    const auto partial = ReplicationProgress::storedReport(*settings, job.id());
    ASSERT_TRUE(partial);
    EXPECT_TRUE(partial->wasStopped);
    EXPECT_EQ(partial->pending, 1);
    emu().clearFaults();
    emu().runReplication();
    MigrationRecheck recheck(*settings, log.get(), [&](const ReplicationJob&, auto give) { give(source.session); });
    recheck.start();
    ASSERT_TRUE(eventuallyTrue([&] { return recheck.isFinished(); }));
    report = *ReplicationProgress::storedReport(*settings, job.id());
    EXPECT_FALSE(report.wasStopped);
    EXPECT_EQ(report.pending, 0);
    EXPECT_EQ(report.completed, 4);

    // Finishing takes the rule, the mapping, the minted keys and the record away.
    ASSERT_FALSE(await([&](auto done) {
        runner->removeJob(job, source.session, destination.session, report, false, done);
    }));
    EXPECT_FALSE(configuration(source, source.bucketID).has_value());
    EXPECT_FALSE(configuration(destination, destination.bucketID).has_value());
    const auto sourceKeys = keyIDs(source);
    EXPECT_EQ(std::count(sourceKeys.begin(), sourceKeys.end(), job.sourceKeyID.toStdString()), 0);
    const auto destinationKeys = keyIDs(destination);
    EXPECT_EQ(std::count(destinationKeys.begin(), destinationKeys.end(), job.destinationKeyID.toStdString()), 0);
    EXPECT_TRUE(ReplicationJob::loadStored(*settings).isEmpty());
}

TEST_F(ReplicationRun, ASameNamedRuleFoundAtRunTimeIsRefusedNotReplaced)
{
    ASSERT_FALSE(runPlan(plan(existingDestination())));
    const ReplicationJob first = *runner->job();
    const auto rulesBefore = configuration(source, source.bucketID)->sourceRules();

    // The wizard checked its own older listing, from before the first set-up made the rule.
    ASSERT_TRUE(runPlan(plan(existingDestination())));
    EXPECT_EQ(runner->error(), "A rule named " + first.ruleName + " already exists on this bucket.");
    EXPECT_EQ(configuration(source, source.bucketID)->sourceRules(), rulesBefore);
    EXPECT_EQ(ReplicationJob::loadStored(*settings).value(first.id()), first);
    EXPECT_TRUE(hasKey(source, first.sourceKeyID));
    EXPECT_TRUE(hasKey(destination, first.destinationKeyID));
}

// Two jobs share the keys the first one made: they go with whichever job is removed last.
TEST_F(ReplicationRun, MintedKeysGoWithTheLastJobThatUsesThemInEitherOrder)
{
    for (const bool minterFirst : {true, false}) {
        SCOPED_TRACE(minterFirst ? "the job that made the keys goes first" : "the job that reused them goes first");
        const auto sourceKeys = keyIDs(source);
        const auto destinationKeys = keyIDs(destination);
        ReplicationJob minter, reuser;
        ASSERT_NO_FATAL_FAILURE(runTwoJobsSharingKeys(minter, reuser));
        ASSERT_TRUE(minter.mintedSourceKey && minter.mintedDestinationKey);
        ASSERT_FALSE(reuser.mintedSourceKey || reuser.mintedDestinationKey);

        // Each removal gets the record as stored, as the job screens pass it.
        for (const QString& id : minterFirst ? QStringList{minter.id(), reuser.id()} : QStringList{reuser.id(), minter.id()}) {
            const auto stored = ReplicationJob::loadStored(*settings);
            ASSERT_TRUE(stored.contains(id));
            ASSERT_FALSE(await([&](auto done) {
                runner->removeJob(stored.value(id), source.session, destination.session, std::nullopt, true, done);
            }));
        }
        EXPECT_EQ(keyIDs(source), sourceKeys);
        EXPECT_EQ(keyIDs(destination), destinationKeys);
        EXPECT_FALSE(configuration(source, source.bucketID).has_value());
        EXPECT_FALSE(configuration(destination, destination.bucketID).has_value());
        EXPECT_TRUE(ReplicationJob::loadStored(*settings).isEmpty());
    }
}

TEST_F(ReplicationRun, EachAccountTakesApartOnlyItsOwnHalf)
{
    ASSERT_FALSE(runPlan(plan(existingDestination())));
    const ReplicationJob job = *runner->job();
    ASSERT_TRUE(job.crossesAccounts());

    ASSERT_FALSE(await([&](auto done) { runner->removeThisAccountsHalf(job, source.session, done); }));
    EXPECT_FALSE(configuration(source, source.bucketID).has_value());
    EXPECT_FALSE(hasKey(source, job.sourceKeyID));
    const auto kept = configuration(destination, destination.bucketID);
    ASSERT_TRUE(kept && kept->asReplicationDestination);
    EXPECT_EQ(q(kept->asReplicationDestination->sourceToDestinationKeyMapping.at(job.sourceKeyID.toStdString())),
              job.destinationKeyID);
    EXPECT_TRUE(hasKey(destination, job.destinationKeyID));
    EXPECT_TRUE(ReplicationJob::loadStored(*settings).isEmpty());
    EXPECT_FALSE(runner->job());
    EXPECT_TRUE(messages().contains("Removed this account's half from " + q(bucketName("src"))));

    // The destination account, signed in on a computer that holds the record too.
    ReplicationJob::save(*settings, job, log.get());
    ASSERT_FALSE(await([&](auto done) { runner->removeThisAccountsHalf(job, destination.session, done); }));
    EXPECT_FALSE(configuration(destination, destination.bucketID).has_value());
    EXPECT_FALSE(hasKey(destination, job.destinationKeyID));
    EXPECT_TRUE(ReplicationJob::loadStored(*settings).isEmpty());
    EXPECT_TRUE(messages().contains("Removed this account's half from " + q(bucketName("dst"))));
}

// The user quits while the set-up is in the middle of its B2 calls: the window and its runner go, the event loop
// has ended, and the process still waits for the set-up to save the record of what it made.
TEST_F(ReplicationRun, AQuitDuringASetUpStillSavesTheJobRecord)
{
    auto& operations = ConfirmedWork::shared();
    emu().injectFault("b2_update_bucket", emulatorDelay(300), 2);
    runner->run(plan(existingDestination()), source.session, destination.session);
    EXPECT_EQ(operations.running().setUps, 1);
    runner.reset();
    ASSERT_TRUE(operations.finishBeforeExit(std::chrono::seconds(20)));
    emu().clearFaults();
    EXPECT_EQ(operations.running(), ConfirmedWork::Counts{});

    const auto stored = ReplicationJob::loadStored(*settings);
    ASSERT_EQ(stored.size(), 1);
    const ReplicationJob job = stored.first();
    EXPECT_TRUE(job.mintedSourceKey && job.mintedDestinationKey);
    const auto sourceConfig = configuration(source, source.bucketID);
    ASSERT_TRUE(sourceConfig && sourceConfig->asReplicationSource);
    EXPECT_EQ(q(sourceConfig->asReplicationSource->sourceApplicationKeyID), job.sourceKeyID);
    ASSERT_EQ(sourceConfig->sourceRules().size(), 1u);
    EXPECT_EQ(q(sourceConfig->sourceRules()[0].replicationRuleName), job.ruleName);
    const auto destinationConfig = configuration(destination, destination.bucketID);
    ASSERT_TRUE(destinationConfig && destinationConfig->asReplicationDestination);
    EXPECT_EQ(q(destinationConfig->asReplicationDestination->sourceToDestinationKeyMapping.at(job.sourceKeyID.toStdString())),
              job.destinationKeyID);
    EXPECT_TRUE(messages().contains("Configured " + q(bucketName("src")) + " to send to " + q(bucketName("dst"))));
}

// The process ends while the set-up is still at work: past the deadline nothing delivers posted work any more, yet
// every key and the rule it made at Backblaze are on record in the settings file.
TEST_F(ReplicationRun, AQuitPastItsDeadlineLeavesWhatTheSetUpMadeOnRecord)
{
    auto& operations = ConfirmedWork::shared();
    emu().injectFault("b2_update_bucket", emulatorDelay(400), 2);
    runner->run(plan(existingDestination()), source.session, destination.session);
    runner.reset();
    EXPECT_FALSE(operations.finishBeforeExit(std::chrono::milliseconds(50)));

    // No event loop from here on, as after main() has returned.
    const auto waitWithoutEvents = [](const std::function<bool()>& done) {
        for (int i = 0; i < 3000 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    };
    ASSERT_TRUE(waitWithoutEvents([&] {
        const auto config = configuration(source, source.bucketID);
        return config && config->asReplicationSource;
    }));
    const auto sourceConfig = configuration(source, source.bucketID);
    const auto destinationConfig = configuration(destination, destination.bucketID);
    ASSERT_TRUE(destinationConfig && destinationConfig->asReplicationDestination);
    ASSERT_TRUE(waitWithoutEvents([&] { return onDisk().size() == 1; }));
    const ReplicationJob job = onDisk().first();
    EXPECT_EQ(job.ruleName, q(sourceConfig->sourceRules().at(0).replicationRuleName));
    EXPECT_EQ(job.sourceKeyID, q(sourceConfig->asReplicationSource->sourceApplicationKeyID));
    EXPECT_EQ(q(destinationConfig->asReplicationDestination->sourceToDestinationKeyMapping.at(job.sourceKeyID.toStdString())),
              job.destinationKeyID);
    EXPECT_TRUE(job.mintedSourceKey && job.mintedDestinationKey);
    EXPECT_TRUE(hasKey(source, job.sourceKeyID));
    EXPECT_TRUE(hasKey(destination, job.destinationKeyID));

    ASSERT_TRUE(eventuallyTrue([&] { return operations.running() == ConfirmedWork::Counts{}; }));
    emu().clearFaults();
}

// A set-up that fails and undoes everything it made leaves no record behind; one whose undo could not delete a key
// leaves the record of that key, so that removing the job finishes the undo.
TEST_F(ReplicationRun, AFailedSetUpKeepsOnRecordOnlyWhatItCouldNotUndo)
{
    emu().setAccountLimits(source.master.accountID, false, std::nullopt);
    ASSERT_TRUE(runPlan(plan(existingDestination())));
    EXPECT_TRUE(onDisk().isEmpty());

    b2emu::Emulator::Fault refused;
    refused.status = 400;
    refused.code = "bad_request";
    refused.message = "not now";
    emu().injectFault("b2_delete_key", refused, 1); // the destination key, deleted first
    ASSERT_TRUE(runPlan(plan(existingDestination())));
    emu().setAccountLimits(source.master.accountID, true, std::nullopt);
    emu().clearFaults();
    const auto left = onDisk();
    ASSERT_EQ(left.size(), 1);
    const ReplicationJob record = left.first();
    EXPECT_FALSE(record.mintedSourceKey);
    EXPECT_TRUE(record.mintedDestinationKey);
    EXPECT_TRUE(hasKey(destination, record.destinationKeyID));
    EXPECT_FALSE(hasKey(source, record.sourceKeyID));

    ASSERT_FALSE(await([&](auto done) {
        runner->removeJob(record, source.session, destination.session, std::nullopt, true, done);
    }));
    EXPECT_FALSE(hasKey(destination, record.destinationKeyID));
    EXPECT_TRUE(onDisk().isEmpty());
}

// B2 makes the source key each time it is asked, but every answer is lost: no key ID is ever known here. The record
// names the key and the keys of that name there were before asking, so the failed set-up's undo finds the keys made
// since by that name; when the undo cannot look, the record keeps the name and removing the job finds and deletes
// them. The user's own key of that name, bucket and capabilities is never taken.
TEST_F(ReplicationRun, AKeyWhoseAnswerWasLostIsFoundByItsName)
{
    const QString keyName = "repl-" + q(bucketName("src"));
    const std::string users =
        usersOwnKey(source, source.bucketID, bucketName("src"), ReplicationPlan::sourceKeyCapabilities());
    const auto sourceKeys = keyIDs(source);
    const int attempts = nuvelo::B2RetryPolicy::defaults().maxAttempts;

    const int made = emu().requestCount("b2_create_key");
    cutEveryAnswer("b2_create_key", std::vector<bool>(std::size_t(attempts), true));
    ASSERT_TRUE(runPlan(plan(existingDestination())));
    emu().clearFaults();
    ASSERT_EQ(emu().requestCount("b2_create_key"), made + attempts);
    EXPECT_EQ(keyIDs(source), sourceKeys) << "every key B2 made is gone, the user's stays";
    EXPECT_TRUE(hasKey(source, q(users)));
    EXPECT_TRUE(onDisk().isEmpty());
    EXPECT_TRUE(messages().contains("Undo: delete the source key " + keyName));

    // Read before the undo's: the source bucket twice.
    cutEveryAnswer("b2_create_key", {false, true});
    refuseTheRead(2);
    ASSERT_TRUE(runPlan(plan(existingDestination())));
    emu().clearFaults();
    ASSERT_EQ(keyIDs(source).size(), sourceKeys.size() + 1) << "B2 made the key";
    ASSERT_EQ(onDisk().size(), 1);
    const ReplicationJob record = onDisk().first();
    EXPECT_EQ(record.askedSourceKeyName, keyName);
    EXPECT_TRUE(record.sourceKeyID.isEmpty());
    EXPECT_TRUE(messages().contains("Could not undo: delete the source key " + keyName));

    ASSERT_FALSE(await([&](auto done) {
        runner->removeJob(record, source.session, destination.session, std::nullopt, true, done);
    }));
    EXPECT_EQ(keyIDs(source), sourceKeys);
    EXPECT_TRUE(hasKey(source, q(users)));
    EXPECT_TRUE(onDisk().isEmpty());
    EXPECT_TRUE(messages().contains("Deleted the key this job used"));
}

// B2 makes the source key, the answer is lost, and B2 answers the request sent again busy until the library gives up,
// or refuses it: B2 answered the last try, but the first made a key. The failed set-up's undo finds it by its name
// and deletes it; when the undo cannot look, the record keeps the name and the count of tries that may have made a
// key, and removing the job deletes it. The user's own key of that name, bucket and capabilities is never taken.
TEST_F(ReplicationRun, AKeyMadeBeforeABusyOrRefusedAnswerIsFoundByItsName)
{
    const int attempts = nuvelo::B2RetryPolicy::defaults().maxAttempts;
    struct Case {
        const char* name;
        bool busy; // otherwise refused
    };
    for (const Case& c : {Case{"busy", true}, Case{"refused", false}}) {
        SCOPED_TRACE(c.name);
        log->clear();
        const QString keyName = "repl-" + q(bucketName("src"));
        const std::string users =
            usersOwnKey(source, source.bucketID, bucketName("src"), ReplicationPlan::sourceKeyCapabilities());
        const auto sourceKeys = keyIDs(source);
        const auto loseThenAnswer = [&] {
            emu().injectFault("b2_create_key", cutAnswer(true), 1);
            b2emu::Emulator::Fault answer;
            answer.status = c.busy ? 503 : 400;
            answer.code = c.busy ? "service_unavailable" : "bad_request";
            answer.message = c.busy ? "busy now" : "refused";
            emu().injectFault("b2_create_key", answer, c.busy ? attempts - 1 : 1);
        };

        loseThenAnswer();
        ASSERT_TRUE(runPlan(plan(existingDestination())));
        emu().clearFaults();
        EXPECT_EQ(keyIDs(source), sourceKeys) << "the key B2 made is gone, the user's stays";
        EXPECT_TRUE(onDisk().isEmpty());
        EXPECT_TRUE(messages().contains("Undo: delete the source key " + keyName));

        // Read before the undo's: the source bucket twice.
        loseThenAnswer();
        refuseTheRead(2);
        ASSERT_TRUE(runPlan(plan(existingDestination())));
        emu().clearFaults();
        ASSERT_EQ(keyIDs(source).size(), sourceKeys.size() + 1) << "B2 made the key";
        ASSERT_EQ(onDisk().size(), 1);
        const ReplicationJob record = onDisk().first();
        EXPECT_EQ(record.askedSourceKeyName, keyName);
        EXPECT_EQ(record.askedSourceKeyTries, c.busy ? attempts : 1) << "a busy answer may come after B2 acted";
        EXPECT_TRUE(record.sourceKeyID.isEmpty());
        EXPECT_TRUE(messages().contains("Could not undo: delete the source key " + keyName));

        ASSERT_FALSE(await([&](auto done) {
            runner->removeJob(record, source.session, destination.session, std::nullopt, true, done);
        }));
        EXPECT_EQ(keyIDs(source), sourceKeys);
        EXPECT_TRUE(hasKey(source, q(users)));
        EXPECT_TRUE(onDisk().isEmpty());
        EXPECT_TRUE(messages().contains("Deleted the key this job used"));
        deleteKeyIfThere(source, users);
    }
}

// Another program makes a key of the set-up's source key name, capabilities and bucket while the set-up's creation is
// held at B2. Answered at the first try, the set-up looks for nothing afterwards and the other key stays. When the
// first try's answer was lost after B2 made a key, two keys besides the one answered are new and only one try may
// have made one: both stay, each named in the log. Removing the job leaves them.
TEST_F(ReplicationRun, AKeyAnotherProgramMakesWhileTheSetUpsIsHeldStays)
{
    struct Case {
        const char* name;
        bool firstAnswerLost;
    };
    for (const Case& c : {Case{"answered at once", false}, Case{"first answer lost", true}}) {
        SCOPED_TRACE(c.name);
        log->clear();
        const auto sourceKeys = keyIDs(source);
        if (c.firstAnswerLost)
            emu().injectFault("b2_create_key", cutAnswer(true), 1);
        emu().injectFault("b2_create_key", emulatorDelay(2000), 1); // holds the try B2 answers
        const int asked = emu().requestCount("b2_create_key");
        const int sends = c.firstAnswerLost ? 2 : 1;
        bool finished = false;
        std::exception_ptr error;
        runner->run(plan(existingDestination()), source.session, destination.session, [&](std::exception_ptr e) {
            error = e;
            finished = true;
        });
        ASSERT_TRUE(eventuallyTrue([&] {
            return emu().requestCount("b2_create_key") == asked + sends && emu().servingNow("b2_create_key") == 1;
        }));
        const std::string others =
            usersOwnKey(source, source.bucketID, bucketName("src"), ReplicationPlan::sourceKeyCapabilities());
        ASSERT_EQ(emu().servingNow("b2_create_key"), 1) << "the creation is still held";
        ASSERT_TRUE(eventuallyTrue([&] { return finished; }));
        emu().clearFaults();
        ASSERT_FALSE(error) << runner->error().value_or(QString()).toStdString();
        // The source key, the other program's, then the destination key.
        ASSERT_EQ(emu().requestCount("b2_create_key"), asked + sends + 2) << "no other try was sent";

        const ReplicationJob job = *runner->job();
        EXPECT_TRUE(hasKey(source, q(others))) << "the other program's key was deleted";
        EXPECT_FALSE(messages().contains("Deleted an extra key repl-" + q(bucketName("src"))));
        std::vector<std::string> made; // by the first try, when its answer was lost
        for (const auto& id : keyIDs(source))
            if (std::find(sourceKeys.begin(), sourceKeys.end(), id) == sourceKeys.end() && q(id) != job.sourceKeyID &&
                id != others)
                made.push_back(id);
        QStringList named;
        for (const auto& entry : log->entries())
            if (entry.message == "Left a key this job may not have made") {
                EXPECT_TRUE(entry.detail->contains("another program made one meanwhile")) << entry.detail->toStdString();
                named << entry.detail->section(QStringLiteral(", "), 1, 1);
            }
        named.sort();
        if (!c.firstAnswerLost) {
            EXPECT_TRUE(made.empty());
            EXPECT_TRUE(named.isEmpty());
        } else {
            ASSERT_EQ(made.size(), 1u) << "B2 keeps the key the lost try made";
            QStringList expected{q(made.front()), q(others)};
            expected.sort();
            EXPECT_EQ(named, expected) << "each key that cannot be told apart is named once";
        }
        EXPECT_TRUE(job.askedSourceKeyName.isEmpty());
        EXPECT_EQ(onDisk().value(job.id()), job);

        ASSERT_FALSE(await([&](auto done) {
            runner->removeJob(job, source.session, destination.session, std::nullopt, true, done);
        }));
        EXPECT_FALSE(hasKey(source, job.sourceKeyID));
        EXPECT_TRUE(hasKey(source, q(others)));
        for (const auto& id : made)
            EXPECT_TRUE(hasKey(source, q(id)));
        // The next case starts from the keys this one found.
        deleteKeyIfThere(source, others);
        for (const auto& id : made)
            deleteKeyIfThere(source, id);
    }
}

// B2 refuses to make a key (it answered: nothing was made), while the user holds a key of the name, bucket and
// capabilities the set-up asks for: the undo takes back what the set-up made by its IDs and looks for nothing by
// name, so the user's key stays at either end.
TEST_F(ReplicationRun, ARefusedKeyLeavesTheUsersKeyOfItsName)
{
    struct Case {
        const char* end;
        bool atSource;
    };
    for (const Case& c : {Case{"source", true}, Case{"destination", false}}) {
        SCOPED_TRACE(c.end);
        log->clear();
        const std::string users =
            c.atSource ? usersOwnKey(source, source.bucketID, bucketName("src"), ReplicationPlan::sourceKeyCapabilities())
                       : usersOwnKey(destination, destination.bucketID, bucketName("dst"),
                                     ReplicationPlan::destinationKeyCapabilities());
        const auto sourceKeys = keyIDs(source);
        const auto destinationKeys = keyIDs(destination);
        if (!c.atSource)
            emu().injectFault("b2_create_key", emulatorDelay(0), 1); // the source key is made
        b2emu::Emulator::Fault refused;
        refused.status = 400;
        refused.code = "bad_request";
        refused.message = "refused";
        emu().injectFault("b2_create_key", refused, 1);
        ASSERT_TRUE(runPlan(plan(existingDestination())));
        emu().clearFaults();

        EXPECT_EQ(keyIDs(source), sourceKeys);
        EXPECT_EQ(keyIDs(destination), destinationKeys);
        EXPECT_TRUE(hasKey(c.atSource ? source : destination, q(users)));
        EXPECT_TRUE(onDisk().isEmpty());
        const QString asked = c.atSource ? "Undo: delete the source key repl-" + q(bucketName("src"))
                                         : "Undo: delete the destination key repl-" + q(bucketName("dst"));
        EXPECT_FALSE(messages().contains(asked));
        EXPECT_EQ(messages().contains("Undo: delete the source key repl-" + q(bucketName("src"))), !c.atSource)
            << "the source key made before the refusal is deleted by its ID";
        // The next case meets no key of this one's.
        deleteKeyIfThere(c.atSource ? source : destination, users);
    }
}

// A key creation whose first answer is lost is sent again, and B2 makes a second key: the set-up keeps the one it
// was told of, deletes the other and says so. The user's key of that name stays, and removing the job leaves each
// account's keys as they were.
TEST_F(ReplicationRun, AKeyCreationSentAgainLeavesNoSecondKey)
{
    struct Case {
        const char* end;
        bool atSource;
    };
    for (const Case& c : {Case{"source", true}, Case{"destination", false}}) {
        SCOPED_TRACE(c.end);
        log->clear();
        Account& end = c.atSource ? source : destination;
        const auto initial = keyIDs(end);
        const std::string users =
            c.atSource ? usersOwnKey(source, source.bucketID, bucketName("src"), ReplicationPlan::sourceKeyCapabilities())
                       : usersOwnKey(destination, destination.bucketID, bucketName("dst"),
                                     ReplicationPlan::destinationKeyCapabilities());
        const auto sourceKeys = keyIDs(source);
        const auto destinationKeys = keyIDs(destination);
        if (!c.atSource)
            emu().injectFault("b2_create_key", emulatorDelay(0), 1);
        const int asked = emu().requestCount("b2_create_key");
        emu().injectFault("b2_create_key", cutAnswer(true), 1);
        ASSERT_FALSE(runPlan(plan(existingDestination()))) << runner->error().value_or(QString()).toStdString();
        emu().clearFaults();
        ASSERT_EQ(emu().requestCount("b2_create_key"), asked + 3) << "the lost one was sent again";
        const ReplicationJob job = *runner->job();
        const QString keyID = c.atSource ? job.sourceKeyID : job.destinationKeyID;

        auto expected = c.atSource ? sourceKeys : destinationKeys;
        expected.push_back(keyID.toStdString());
        auto now = keyIDs(end);
        std::sort(expected.begin(), expected.end());
        std::sort(now.begin(), now.end());
        EXPECT_EQ(now, expected) << "only the key the set-up was told of is left beside the user's";
        EXPECT_TRUE(hasKey(end, q(users)));
        std::optional<QString> said;
        for (const auto& entry : log->entries())
            if (entry.message == "Deleted an extra key repl-" + q(bucketName(c.atSource ? "src" : "dst")))
                said = entry.detail;
        EXPECT_TRUE(said);
        if (said) {
            // "<the deleted key's ID>: ...": a key B2 no longer holds, not the one the job uses.
            const QString second = said->section(QLatin1Char(':'), 0, 0);
            EXPECT_FALSE(second.isEmpty());
            EXPECT_NE(second, keyID);
            EXPECT_FALSE(hasKey(end, second));
            EXPECT_TRUE(said->endsWith(keyID + " is the one this job uses.")) << said->toStdString();
        }
        EXPECT_EQ(onDisk().value(job.id()), job);
        EXPECT_TRUE(job.askedSourceKeyName.isEmpty() && job.askedDestinationKeyName.isEmpty());

        ASSERT_FALSE(await([&](auto done) {
            runner->removeJob(job, source.session, destination.session, std::nullopt, true, done);
        }));
        EXPECT_EQ(keyIDs(source), sourceKeys);
        EXPECT_EQ(keyIDs(destination), destinationKeys);
        // The next case starts from the keys this one found.
        for (const auto& id : keyIDs(end))
            if (std::find(initial.begin(), initial.end(), id) == initial.end())
                deleteKeyIfThere(end, id);
    }
}

// A key that may make keys but not list them (nothing in the plan's checks asks for listKeys): the set-up cannot note
// the keys of the name there before, and still makes both keys and the job; removing it deletes them by their IDs.
TEST_F(ReplicationRun, ASetUpWhoseKeyCannotListKeysStillMakesTheJob)
{
    auto withoutListing = allCapabilities();
    std::erase(withoutListing, "listKeys");
    const auto sourceKeys = keyIDs(source);
    const auto destinationKeys = keyIDs(destination);
    const auto sourceSession = emulatorSession(emu(), emu().createKey(source.master.accountID, withoutListing));
    const auto destinationSession =
        emulatorSession(emu(), emu().createKey(destination.master.accountID, withoutListing));

    ASSERT_FALSE(await([&](auto done) {
        runner->run(plan(existingDestination()), sourceSession, destinationSession, done);
    })) << runner->error().value_or(QString()).toStdString();
    const ReplicationJob job = *runner->job();
    EXPECT_TRUE(job.mintedSourceKey && job.mintedDestinationKey);
    EXPECT_TRUE(hasKey(source, job.sourceKeyID));
    EXPECT_TRUE(hasKey(destination, job.destinationKeyID));
    EXPECT_EQ(keyIDs(source).size(), sourceKeys.size() + 2) << "the signed-in key, and the job's";
    EXPECT_EQ(keyIDs(destination).size(), destinationKeys.size() + 2);
    EXPECT_EQ(onDisk().value(job.id()), job);

    ASSERT_FALSE(await([&](auto done) {
        runner->removeJob(job, sourceSession, destinationSession, std::nullopt, true, done);
    }));
    EXPECT_FALSE(hasKey(source, job.sourceKeyID));
    EXPECT_FALSE(hasKey(destination, job.destinationKeyID));
    EXPECT_TRUE(onDisk().isEmpty());
}

// A record that names a key asked for but not the keys of that name there were before: which of them is the job's
// cannot be told, so removing the job leaves them and names each, with what it can reach.
TEST_F(ReplicationRun, AKeyThatCannotBeToldTheJobsIsLeftAndNamed)
{
    const std::string found =
        usersOwnKey(source, source.bucketID, bucketName("src"), ReplicationPlan::sourceKeyCapabilities());
    ReplicationJob record;
    record.intent = ReplicationIntent::migrate;
    record.sourceAccountID = source.session->accountID();
    record.sourceBucketID = q(source.bucketID);
    record.sourceBucketName = q(bucketName("src"));
    record.destinationAccountID = destination.session->accountID();
    record.destinationBucketID = q(destination.bucketID);
    record.destinationBucketName = q(bucketName("dst"));
    record.mintedSourceKey = false;
    record.mintedDestinationKey = false;
    record.ruleName = "migrate-" + q(bucketName("dst"));
    record.startedAt = QDateTime::currentDateTimeUtc();
    record.askedSourceKeyName = "repl-" + q(bucketName("src"));
    ASSERT_TRUE(ReplicationJob::save(*settings, record, log.get()));

    ASSERT_FALSE(await([&](auto done) {
        runner->removeJob(record, source.session, destination.session, std::nullopt, true, done);
    }));
    EXPECT_TRUE(hasKey(source, q(found)));
    EXPECT_TRUE(onDisk().isEmpty());
    std::optional<QString> named;
    for (const auto& entry : log->entries())
        if (entry.message == "Left a key this job may not have made")
            named = entry.detail;
    ASSERT_TRUE(named);
    EXPECT_EQ(*named, "repl-" + q(bucketName("src")) + ", " + q(found) + ", permits listBuckets, listFiles, readFiles, "
                      "restricted to " + q(bucketName("src")) + ". Ferrowind cannot tell whether it made this key: "
                      "remove it in Application Keys if nothing uses it.");
    EXPECT_FALSE(messages().contains("Deleted the key this job used"));
}

// Another source key's entry on the destination maps to the destination key the job made: removing the job (or this
// account's half of it at the destination) takes off only its own entry and keeps that key, and says why.
TEST_F(ReplicationRun, ADestinationKeyAnotherEntryStillMapsIsKept)
{
    struct Case {
        const char* how;
        bool half;
    };
    for (const Case& c : {Case{"whole job", false}, Case{"destination half", true}}) {
        SCOPED_TRACE(c.how);
        log->clear();
        ASSERT_FALSE(runPlan(plan(existingDestination())));
        const ReplicationJob job = *runner->job();
        ASSERT_TRUE(job.mintedDestinationKey);
        const std::string otherSource =
            emu().createKey(source.master.accountID, {"readFiles", "listFiles", "listBuckets"}, {source.bucketID}).keyID;
        auto mapping = configuration(destination, destination.bucketID)->asReplicationDestination->sourceToDestinationKeyMapping;
        mapping[otherSource] = job.destinationKeyID.toStdString();
        destination.session->client()->updateReplication(destination.bucketID, std::nullopt,
                                                         nuvelo::B2ReplicationDestination{mapping});

        ASSERT_FALSE(await([&](auto done) {
            if (c.half)
                runner->removeThisAccountsHalf(job, destination.session, done);
            else
                runner->removeJob(job, source.session, destination.session, std::nullopt, true, done);
        }));
        const auto left = configuration(destination, destination.bucketID);
        ASSERT_TRUE(left && left->asReplicationDestination);
        EXPECT_EQ(left->asReplicationDestination->sourceToDestinationKeyMapping,
                  (std::map<std::string, std::string>{{otherSource, job.destinationKeyID.toStdString()}}));
        EXPECT_TRUE(hasKey(destination, job.destinationKeyID)) << "a key still mapped was deleted";
        EXPECT_TRUE(onDisk().isEmpty());
        std::optional<QString> stays;
        for (const auto& entry : log->entries())
            if (entry.message == "A key this job made stays at Backblaze")
                stays = entry.detail;
        EXPECT_EQ(stays, job.destinationKeyID + " is still mapped on " + q(bucketName("dst")) +
                             ". Remove it in Application Keys once nothing there maps to it.");

        // The next case starts from a destination without a setting, and a source bucket without its rule.
        destination.session->client()->updateReplication(destination.bucketID, std::nullopt, std::nullopt);
        deleteKeyIfThere(destination, job.destinationKeyID.toStdString());
        if (c.half)
            source.session->client()->updateReplication(source.bucketID, std::nullopt, std::nullopt);
    }
}

// Taking a destination bucket apart hands the source key its job made to the job that still uses it, and that job's
// removal later deletes it.
TEST_F(ReplicationRun, ABucketDeletionHandsAMadeKeyToTheJobThatStillUsesIt)
{
    const auto sourceKeysBefore = keyIDs(source);
    const ReplicationPlan first = planHome("d1");
    ASSERT_FALSE(runPlan(first, source.session));
    const ReplicationJob minter = *runner->job();
    ASSERT_FALSE(runPlan(planHome("d2", ReplicationIntent::replicate), source.session));
    const ReplicationJob reuser = *runner->job();
    ASSERT_TRUE(minter.mintedSourceKey);
    ASSERT_FALSE(reuser.mintedSourceKey);
    ASSERT_EQ(reuser.sourceKeyID, minter.sourceKeyID);

    BulkDeleteRunner bulk(*settings, log.get());
    nuvelo::B2Bucket d1;
    for (const auto& bucket : source.session->client()->listBuckets())
        if (q(bucket.bucketID) == minter.destinationBucketID)
            d1 = bucket;
    const BulkDeleteScope whole{d1, QString(), std::nullopt, std::nullopt, std::nullopt};
    bulk.countScope(whole, source.session);
    ASSERT_TRUE(eventuallyTrue([&] { return bulk.phase() == BulkDeleteRunner::Phase::counted; }));
    ASSERT_EQ(bulk.attachments().jobs.size(), 1u);
    bulk.deleteScope(whole, source.session);
    ASSERT_TRUE(eventuallyTrue([&] { return !bulk.isRunning(); }));
    ASSERT_EQ(bulk.phase(), BulkDeleteRunner::Phase::finished);
    EXPECT_TRUE(hasKey(source, minter.sourceKeyID)) << "the other rule still copies with it";
    EXPECT_EQ(onDisk().keys(), QStringList{reuser.id()});
    EXPECT_TRUE(onDisk().value(reuser.id()).mintedSourceKey);

    ASSERT_FALSE(await([&](auto done) {
        runner->removeJob(ReplicationJob::loadStored(*settings).value(reuser.id()), source.session, source.session,
                          std::nullopt, true, done);
    }));
    EXPECT_FALSE(configuration(source, source.bucketID).has_value());
    EXPECT_EQ(keyIDs(source), sourceKeysBefore);
    EXPECT_TRUE(onDisk().isEmpty());
}

// A destination bucket counted for deletion while its job is being set up: the count holds the record of intent, which
// names no key yet. The deletion takes the job apart from the record as the set-up left it, keys and all.
TEST_F(ReplicationRun, ABucketCountedWhileItsJobIsSetUpTakesTheKeysTheSetUpMade)
{
    const auto sourceKeysBefore = keyIDs(source);
    const ReplicationPlan p = planHome("d1");
    emu().injectFault("b2_create_key", emulatorDelay(1000), 1);
    bool setUp = false;
    std::exception_ptr setUpError;
    runner->run(p, source.session, source.session, [&](std::exception_ptr e) {
        setUpError = e;
        setUp = true;
    });
    ASSERT_TRUE(eventuallyTrue([&] { return emu().servingNow("b2_create_key") == 1; }));
    ASSERT_EQ(onDisk().size(), 1);
    EXPECT_TRUE(onDisk().first().sourceKeyID.isEmpty());
    EXPECT_EQ(keyIDs(source), sourceKeysBefore);

    BulkDeleteRunner bulk(*settings, log.get());
    nuvelo::B2Bucket d1;
    for (const auto& bucket : source.session->client()->listBuckets())
        if (q(bucket.bucketID) == p.destination.existingBucketID())
            d1 = bucket;
    const BulkDeleteScope whole{d1, QString(), std::nullopt, std::nullopt, std::nullopt};
    bulk.countScope(whole, source.session);
    ASSERT_TRUE(eventuallyTrue([&] { return bulk.phase() == BulkDeleteRunner::Phase::counted; }));
    ASSERT_EQ(bulk.attachments().jobs.size(), 1u);
    ASSERT_TRUE(bulk.attachments().jobs[0].sourceKeyID.isEmpty()) << "counted after the key was made";

    ASSERT_TRUE(eventuallyTrue([&] { return setUp; }));
    ASSERT_FALSE(setUpError);
    const ReplicationJob job = *runner->job();
    EXPECT_EQ(onDisk().value(job.id()), job);
    EXPECT_TRUE(hasKey(source, job.sourceKeyID));
    EXPECT_TRUE(hasKey(source, job.destinationKeyID));

    bulk.deleteScope(whole, source.session);
    ASSERT_TRUE(eventuallyTrue([&] { return !bulk.isRunning(); }));
    EXPECT_EQ(bulk.phase(), BulkDeleteRunner::Phase::finished);
    EXPECT_FALSE(configuration(source, source.bucketID).has_value());
    EXPECT_TRUE(onDisk().isEmpty());
    EXPECT_EQ(keyIDs(source), sourceKeysBefore);
    EXPECT_FALSE(messages().contains("Could not delete every key this job used"));
}

// Another client adds a rule and makes its own key the bucket's source key: no rule copies with the key this job made
// any more, so removing the job deletes it, with the mapping only that key used.
TEST_F(ReplicationRun, AMadeSourceKeyTheBucketNoLongerNamesIsDeleted)
{
    const auto sourceKeys = keyIDs(source);
    const auto destinationKeys = keyIDs(destination);
    ASSERT_FALSE(runPlan(plan(existingDestination())));
    const ReplicationJob job = *runner->job();
    ASSERT_TRUE(job.mintedSourceKey && job.mintedDestinationKey);
    EXPECT_EQ(onDisk().value(job.id()), job);
    EXPECT_EQ(q(configuration(source, source.bucketID)->asReplicationSource->sourceApplicationKeyID), job.sourceKeyID);

    // B2 takes the new source key only once every destination of the bucket's rules maps it.
    const std::string theirKey =
        emu().createKey(source.master.accountID, {"readFiles", "listFiles", "listBuckets"}, {source.bucketID}).keyID;
    mapSourceKey(destination, destination.bucketID, theirKey);
    addTheirRule(theirKey);

    ASSERT_FALSE(await([&](auto done) {
        runner->removeJob(onDisk().value(job.id()), source.session, destination.session, std::nullopt, true, done);
    }));
    const auto left = configuration(source, source.bucketID);
    ASSERT_TRUE(left && left->asReplicationSource);
    ASSERT_EQ(left->sourceRules().size(), 1u);
    EXPECT_EQ(left->sourceRules()[0].replicationRuleName, "theirs");
    EXPECT_EQ(left->asReplicationSource->sourceApplicationKeyID, theirKey);
    EXPECT_FALSE(hasKey(source, job.sourceKeyID));
    EXPECT_TRUE(hasKey(source, q(theirKey)));
    EXPECT_EQ(keyIDs(source).size(), sourceKeys.size() + 2) << "theirs, and their writer";
    const auto mapped = configuration(destination, destination.bucketID);
    ASSERT_TRUE(mapped && mapped->asReplicationDestination);
    EXPECT_EQ(mapped->asReplicationDestination->sourceToDestinationKeyMapping.size(), 1u);
    EXPECT_TRUE(mapped->asReplicationDestination->sourceToDestinationKeyMapping.contains(theirKey));
    EXPECT_FALSE(hasKey(destination, job.destinationKeyID));
    EXPECT_EQ(keyIDs(destination).size(), destinationKeys.size() + 1) << "their writer";
    EXPECT_TRUE(onDisk().isEmpty());
    EXPECT_FALSE(messages().contains("Kept a key another job still needs"));
    EXPECT_FALSE(messages().contains("A key this job made stays at Backblaze"));
}

// A rule made elsewhere that copies with the key this job made keeps it; the log says which rule still uses it.
TEST_F(ReplicationRun, AMadeSourceKeyAForeignRuleStillUsesIsKeptAndNamed)
{
    ASSERT_FALSE(runPlan(plan(existingDestination())));
    const ReplicationJob job = *runner->job();
    addTheirRule(job.sourceKeyID.toStdString());

    ASSERT_FALSE(await([&](auto done) {
        runner->removeJob(onDisk().value(job.id()), source.session, destination.session, std::nullopt, true, done);
    }));
    EXPECT_TRUE(hasKey(source, job.sourceKeyID));
    EXPECT_EQ(q(configuration(source, source.bucketID)->asReplicationSource->sourceApplicationKeyID), job.sourceKeyID);
    EXPECT_TRUE(onDisk().isEmpty());
    std::optional<QString> stays;
    for (const auto& entry : log->entries())
        if (entry.message == "A key this job made stays at Backblaze")
            stays = entry.detail;
    EXPECT_EQ(stays, job.sourceKeyID + " is still the source key of " + q(bucketName("src")) +
                         ", which the rule theirs copies with. Remove it in Application Keys once that rule is gone.");
}

// Two removals on one source bucket at once (a second Remove while the first is held at B2): the second waits for
// the first, decides on what B2 and the store hold then, and the keys both jobs shared are gone in the end.
TEST_F(ReplicationRun, OverlappingRemovalsOnOneBucketLeaveNoKeyBehind)
{
    const auto sourceKeys = keyIDs(source);
    const auto destinationKeys = keyIDs(destination);
    ReplicationJob minter, reuser;
    ASSERT_NO_FATAL_FAILURE(runTwoJobsSharingKeys(minter, reuser));
    ASSERT_TRUE(minter.mintedSourceKey && !reuser.mintedSourceKey);

    // The removal of the job that reused the keys is held at its first read; meanwhile the other is asked for.
    const auto stored = ReplicationJob::loadStored(*settings);
    const int reads = emu().requestCount("b2_list_buckets");
    emu().injectFault("b2_list_buckets", emulatorDelay(500), 1);
    int ended = 0;
    std::exception_ptr firstError, secondError;
    runner->removeJob(stored.value(reuser.id()), source.session, destination.session, std::nullopt, true,
                      [&](std::exception_ptr e) {
                          firstError = e;
                          ++ended;
                      });
    ASSERT_TRUE(eventuallyTrue([&] { return emu().requestCount("b2_list_buckets") > reads; }));
    ReplicationRunner second(*settings, log.get());
    second.removeJob(stored.value(minter.id()), source.session, destination.session, std::nullopt, true,
                     [&](std::exception_ptr e) {
                         secondError = e;
                         ++ended;
                     });
    ASSERT_TRUE(eventuallyTrue([&] { return ended == 2; }));
    EXPECT_FALSE(firstError);
    EXPECT_FALSE(secondError);

    EXPECT_FALSE(configuration(source, source.bucketID).has_value());
    EXPECT_FALSE(configuration(destination, destination.bucketID).has_value());
    EXPECT_EQ(keyIDs(source), sourceKeys);
    EXPECT_EQ(keyIDs(destination), destinationKeys);
    EXPECT_TRUE(onDisk().isEmpty());
    EXPECT_FALSE(messages().contains("The kept key now goes with the job that still uses it") &&
                 !messages().contains("Deleted the keys this job used"))
        << "no promise of a deletion that never comes";
}

TEST_F(ReplicationRun, ASetUpBesideARemovalOnItsSourceBucketNeverNamesADeletedKey)
{
    const auto sourceKeys = keyIDs(source);
    const auto destinationKeys = keyIDs(destination);
    ASSERT_FALSE(runPlan(plan(existingDestination())));
    const ReplicationJob first = *runner->job();
    ASSERT_TRUE(first.mintedSourceKey);
    const std::string otherName = bucketName("other");
    const auto second = plan(ReplicationDestination::existing(
        q(emu().createBucket(destination.master.accountID, otherName)), q(otherName)));

    // The removal of the job that made the source key is held as it takes its rule off; the set-up of a second job
    // on that bucket starts meanwhile, while the rule and its key are still there. The set-up's key and the
    // removal's key deletion are held too, so that a set-up going ahead would write its rule with the old key just
    // before the removal deletes it.
    const int updates = emu().requestCount("b2_update_bucket");
    emu().injectFault("b2_update_bucket", emulatorDelay(300), 1);
    emu().injectFault("b2_create_key", emulatorDelay(300), 1);
    emu().injectFault("b2_delete_key", emulatorDelay(600), 1);
    int ended = 0;
    std::exception_ptr removalError, setUpError;
    runner->removeJob(ReplicationJob::loadStored(*settings).value(first.id()), source.session, destination.session,
                      std::nullopt, true, [&](std::exception_ptr e) {
                          removalError = e;
                          ++ended;
                      });
    ASSERT_TRUE(eventuallyTrue([&] { return emu().requestCount("b2_update_bucket") > updates; }));
    ReplicationRunner setter(*settings, log.get());
    setter.run(second, source.session, destination.session, [&](std::exception_ptr e) {
        setUpError = e;
        ++ended;
    });
    ASSERT_TRUE(eventuallyTrue([&] { return ended == 2; }));
    EXPECT_FALSE(removalError);

    const auto sourceConfiguration = configuration(source, source.bucketID);
    const auto recorded = ReplicationJob::loadStored(*settings);
    if (setUpError) {
        // Refused: nothing of the second job is left anywhere.
        EXPECT_FALSE(sourceConfiguration.has_value());
        EXPECT_TRUE(recorded.isEmpty());
        EXPECT_EQ(keyIDs(source), sourceKeys);
        EXPECT_EQ(keyIDs(destination), destinationKeys);
        return;
    }
    ASSERT_TRUE(sourceConfiguration && sourceConfiguration->asReplicationSource);
    ASSERT_EQ(sourceConfiguration->sourceRules().size(), 1u);
    EXPECT_EQ(q(sourceConfiguration->sourceRules()[0].replicationRuleName), second.ruleName());
    const QString keyID = q(sourceConfiguration->asReplicationSource->sourceApplicationKeyID);
    EXPECT_TRUE(hasKey(source, keyID)) << "the rule names a key B2 no longer holds";
    ASSERT_EQ(recorded.size(), 1);
    EXPECT_EQ(recorded.first().sourceKeyID, keyID);

    // The key is the second job's to delete: removing it leaves no key behind.
    ASSERT_FALSE(await([&](auto done) {
        runner->removeJob(recorded.first(), source.session, destination.session, std::nullopt, true, done);
    }));
    EXPECT_EQ(keyIDs(source), sourceKeys);
    EXPECT_EQ(keyIDs(destination), destinationKeys);
}

// A key looked for by its name is only the job's own: the destination key a set-up from another bucket has just
// made, not mapped yet, is left to that set-up while a job that asked for a key of the same name is removed.
TEST_F(ReplicationRun, ARemovalByKeyNameLeavesTheKeyASetUpBesideItJustMade)
{
    const auto destinationKeys = keyIDs(destination);
    // The set-up's source key is made; the answer for its destination key is lost and its undo cannot look.
    ASSERT_TRUE(runPlanLosingTheDestinationKeysAnswer());
    ASSERT_EQ(onDisk().size(), 1);
    const ReplicationJob asked = onDisk().first();
    ASSERT_EQ(asked.askedDestinationKeyName, "repl-" + q(bucketName("dst")));
    ASSERT_EQ(keyIDs(destination).size(), destinationKeys.size() + 1) << "B2 made the key";

    // Another bucket of the source account is set up into the same destination, held as it maps its new key there;
    // the removal runs meanwhile.
    const auto beside = planFromAnotherSourceBucket();
    const int updates = emu().requestCount("b2_update_bucket");
    emu().injectFault("b2_update_bucket", emulatorDelay(1500), 1);
    int ended = 0;
    std::exception_ptr setUpError, removalError;
    runner->run(beside, source.session, destination.session, [&](std::exception_ptr e) {
        setUpError = e;
        ++ended;
    });
    ASSERT_TRUE(eventuallyTrue([&] { return emu().requestCount("b2_update_bucket") > updates; }));
    ReplicationRunner remover(*settings, log.get());
    bool removedWhileHeld = false;
    remover.removeJob(asked, source.session, destination.session, std::nullopt, true, [&](std::exception_ptr e) {
        removalError = e;
        removedWhileHeld = emu().servingNow("b2_update_bucket") == 1;
        ++ended;
    });
    ASSERT_TRUE(eventuallyTrue([&] { return ended == 2; }));
    ASSERT_TRUE(removedWhileHeld) << "the removal ended after the set-up's hold";
    EXPECT_FALSE(removalError);
    ASSERT_FALSE(setUpError) << messages().join(" | ").toStdString();

    const auto recorded = onDisk();
    ASSERT_EQ(recorded.size(), 1);
    const ReplicationJob made = recorded.first();
    EXPECT_TRUE(made.mintedDestinationKey);
    EXPECT_TRUE(hasKey(destination, made.destinationKeyID)) << "the new job's key was deleted";
    auto expected = destinationKeys;
    expected.push_back(made.destinationKeyID.toStdString());
    auto now = keyIDs(destination);
    std::sort(expected.begin(), expected.end());
    std::sort(now.begin(), now.end());
    EXPECT_EQ(now, expected) << "the key asked for by the removed job is gone, the new job's stays";
}

// A key another job's record names stays that job's: a removal looking for a key by its name leaves it, and that
// job's own removal deletes it later.
TEST_F(ReplicationRun, ARemovalByKeyNameLeavesAKeyAnotherRecordNames)
{
    const auto destinationKeys = keyIDs(destination);
    b2emu::Emulator::Fault refused;
    refused.status = 400;
    refused.code = "bad_request";
    refused.message = "refused";
    // One job's set-up fails as it maps its new destination key, and its undo cannot delete that key: the record
    // keeps it.
    const auto other = planFromAnotherSourceBucket();
    emu().injectFault("b2_update_bucket", refused, 1);
    emu().injectFault("b2_delete_key", refused, 1);
    ASSERT_TRUE(runPlan(other));
    emu().clearFaults();
    ASSERT_EQ(onDisk().size(), 1);
    const ReplicationJob kept = onDisk().first();
    ASSERT_TRUE(kept.mintedDestinationKey);
    ASSERT_TRUE(hasKey(destination, kept.destinationKeyID));

    // Another job's set-up into the same destination loses the answer for its key, of the same name.
    ASSERT_TRUE(runPlanLosingTheDestinationKeysAnswer());
    const auto recorded = onDisk();
    ASSERT_EQ(recorded.size(), 2);
    ReplicationJob asked;
    for (const auto& job : recorded)
        if (job.id() != kept.id())
            asked = job;
    ASSERT_EQ(asked.askedDestinationKeyName, "repl-" + q(bucketName("dst")));
    ASSERT_EQ(keyIDs(destination).size(), destinationKeys.size() + 2);

    ASSERT_FALSE(await([&](auto done) {
        runner->removeJob(asked, source.session, destination.session, std::nullopt, true, done);
    }));
    EXPECT_TRUE(hasKey(destination, kept.destinationKeyID)) << "the other job's key was deleted";
    EXPECT_EQ(keyIDs(destination).size(), destinationKeys.size() + 1);

    ASSERT_FALSE(await([&](auto done) {
        runner->removeJob(kept, source.session, destination.session, std::nullopt, true, done);
    }));
    EXPECT_EQ(keyIDs(destination), destinationKeys);
    EXPECT_TRUE(onDisk().isEmpty());
    EXPECT_FALSE(messages().contains("Could not delete every key this job used"));
}

TEST(ReplicationRunningTime, TwoLargestUnits)
{
    EXPECT_EQ(ReplicationRunner::runningTime(2 * 86400 + 5 * 3600 + 10 * 60), "2d 5h");
    EXPECT_EQ(ReplicationRunner::runningTime(3600 + 60), "1h 1m");
    EXPECT_EQ(ReplicationRunner::runningTime(86400 + 60), "1d 1m");
    EXPECT_EQ(ReplicationRunner::runningTime(20), "0m");
}

} // namespace
