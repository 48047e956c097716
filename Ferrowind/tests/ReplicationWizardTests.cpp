/*
 * Unit tests for the replication wizard's state, its step indicator, the sheet's destination-name
 * checks and the gating that decides when the primary button may go on. The Wizard fixture gives
 * each test fresh settings in a temporary directory and an activity log, and opens wizard states
 * the way the bucket list does. Gating adds a source session that holds every capability, and a
 * helper that loads a destination account and its bucket list into the wizard. Each test drives
 * the state's setters, then reads static ReplicationSheet or ReplicationReviewPage functions and
 * compares them with expected text or empty optionals.
 */
#include "ActivityLog.h"
#include "B2Session.h"
#include "ReplicationReviewPage.h"
#include "ReplicationSheet.h"
#include "ReplicationWizard.h"
#include "Settings.h"

#include "support/QtPrinters.h"

#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

using nuvelo::B2Bucket;
using nuvelo::B2Capability;
using Choice = ReplicationDestinationChoice;
using Step = ReplicationStep;

// Builds a bucket with the given ID and name, and with `sourceRules` replication rules when that
// count is positive; rule i is named "rule-i", points at "dest-i", and its last value counts up
// from 1.
B2Bucket bucket(const std::string& id, const std::string& name, int sourceRules = 0)
{
    B2Bucket made;
    made.bucketID = id;
    made.bucketName = name;
    // Zero or a negative count leaves `replication` as default-constructed, so the bucket reads as
    // having no rules at all.
    if (sourceRules > 0) {
        nuvelo::B2ReplicationConfiguration configuration;
        // The source side is an optional that must exist before rules can be pushed into it; a
        // configuration without it would carry no rules.
        configuration.asReplicationSource.emplace();
        for (int i = 0; i < sourceRules; ++i)
            configuration.asReplicationSource->replicationRules.push_back(
                {"rule-" + std::to_string(i), "dest-" + std::to_string(i), "", true, true, i + 1});
        made.replication = nuvelo::B2BucketReplication::configured(configuration);
    }
    return made;
}

// A session whose key holds exactly these capabilities; it never talks to B2.
std::shared_ptr<B2Session> session(const std::string& accountID, std::vector<B2Capability> capabilities)
{
    nuvelo::B2Authorization authorization;
    authorization.accountID = accountID;
    // Only these capabilities are granted, so each gating case can remove exactly the one it wants
    // to see refused.
    for (const auto& capability : capabilities)
        authorization.storage.allowed.capabilities.insert(capability);
    return std::make_shared<B2Session>(StoredKey{"key-" + QString::fromStdString(accountID), "Key",
                                                 QString::fromStdString(accountID)},
                                       nullptr, authorization);
}

// The five capabilities the gating tests treat as a complete key; the Keys cases take one away at
// a time to reach each problem.
std::vector<B2Capability> everything()
{
    return {B2Capability::listBuckets, B2Capability::writeKeys, B2Capability::writeBucketReplications,
            B2Capability::readBucketReplications, B2Capability::writeBuckets};
}

// Fixture giving every test its own settings file and activity log, so no saved value leaks from
// one test into the next.
class Wizard : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here makes gtest skip the test body, so no test runs against a settings
        // file in a directory that does not exist.
        ASSERT_TRUE(m_dir.isValid());
        settings = std::make_unique<Settings>(m_dir.filePath(QStringLiteral("settings.ini")));
        // The log is built from `*settings`, so settings must exist first; members are destroyed
        // in reverse order of declaration, so the log also goes before the settings.
        log = std::make_unique<ActivityLog>(*settings, QString());
    }

    // Opens a state as the bucket list does, by default on "photos" with ID "src"; the log pointer
    // stays valid because the fixture outlives the state.
    std::shared_ptr<ReplicationWizardState> onBucket(const B2Bucket& b = bucket("src", "photos"))
    {
        return ReplicationWizardState::openedOnBucket(b, *settings, log.get());
    }

    // Removed with its settings file when the fixture is destroyed.
    QTemporaryDir m_dir;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<ActivityLog> log;
};

// The step lists the two entry points are expected to use: both hold six steps and differ only in
// the first, where the bucket list asks what to do and a pane asks which bucket.
const QList<Step> fromBucket{Step::whatToDo, Step::whichFiles, Step::whereTo, Step::keys, Step::beforeYouStart, Step::review};
const QList<Step> fromPane{Step::whichBucket, Step::whichFiles, Step::whereTo, Step::keys, Step::beforeYouStart, Step::review};

// Raw values from -1 to 7 probe one step past each end; only 0 to 6 map to a step, and each raw
// value is also the index of that step's title, which fixes the order from whichBucket to review.
TEST_F(Wizard, StepsHaveTheirTitlesAndRawValues)
{
    const QStringList titles{"Which bucket", "What to do", "Which files", "Where to", "Keys", "Before you start", "Review"};
    for (int raw = -1; raw <= 7; ++raw) {
        const auto step = replicationStepFromRaw(raw);
        ASSERT_EQ(step.has_value(), raw >= 0 && raw <= 6) << raw;
        if (step) {
            EXPECT_EQ(static_cast<int>(*step), raw);
            EXPECT_EQ(replicationStepTitle(*step), titles[raw]);
        }
    }
}

// A state built directly, even on the keys step, defaults to the bucket-list step list and to
// migrate, with nothing chosen, loaded or run yet.
TEST_F(Wizard, ANewStateHoldsTheInitialValues)
{
    ReplicationWizardState state(Step::keys, *settings, log.get());
    EXPECT_EQ(state.step(), Step::keys);
    EXPECT_EQ(state.intent(), ReplicationIntent::migrate);
    EXPECT_FALSE(state.sourceBucket());
    EXPECT_FALSE(state.intentIsLocked());
    EXPECT_EQ(state.steps(), fromBucket);
    EXPECT_TRUE(state.includeExistingFiles());
    EXPECT_EQ(state.scope(), ReplicationScope::everything());
    EXPECT_FALSE(state.showingFolderPicker());
    EXPECT_TRUE(state.accounts().isEmpty());
    EXPECT_EQ(state.unknownAccountKeys(), 0);
    EXPECT_FALSE(state.destinationAccountID());
    EXPECT_FALSE(state.destinationSession());
    EXPECT_TRUE(state.destinationBuckets().empty());
    EXPECT_FALSE(state.isLoadingDestination());
    EXPECT_FALSE(state.destinationError());
    EXPECT_EQ(state.choice(), Choice::unchosen());
    EXPECT_EQ(state.newBucketName(), QString());
    EXPECT_FALSE(state.knownFileCount());
    // True here because the default intent is migrate, which copies existing files whatever
    // includeExistingFiles says.
    EXPECT_TRUE(state.copiesExistingFiles());
    EXPECT_FALSE(state.runner().step());
    EXPECT_FALSE(state.runner().error());
    EXPECT_FALSE(state.runner().job());
    EXPECT_FALSE(state.runner().destinationNameConflict());
    EXPECT_TRUE(state.runner().undo().isEmpty());
}

// Each entry point is checked for its source bucket, its intent, whether the intent is locked, and
// its step list; only the pane openings lock the intent.
TEST_F(Wizard, BothEntryPointsOpenTheirOwnPageList)
{
    struct Case {
        const char* name;
        std::shared_ptr<ReplicationWizardState> state;
        bool hasBucket;
        ReplicationIntent intent;
        bool locked;
        QList<Step> steps;
    };
    const Case cases[] = {
        {"bucket list", onBucket(), true, ReplicationIntent::migrate, false, fromBucket},
        {"new migration", ReplicationWizardState::openedFromPane(ReplicationIntent::migrate, *settings, log.get()), false,
         ReplicationIntent::migrate, true, fromPane},
        {"new replication", ReplicationWizardState::openedFromPane(ReplicationIntent::replicate, *settings, log.get()),
         false, ReplicationIntent::replicate, true, fromPane},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.state->sourceBucket().has_value(), c.hasBucket);
        EXPECT_EQ(c.state->intent(), c.intent);
        EXPECT_EQ(c.state->intentIsLocked(), c.locked);
        EXPECT_EQ(c.state->steps(), c.steps);
        // Every opening starts on the first step of its own list, so there is no earlier step to
        // go back to.
        EXPECT_EQ(c.state->step(), c.steps.front());
        EXPECT_FALSE(c.state->previousStep());
    }
    // Choosing a source bucket afterwards leaves the list as it was.
    auto pane = ReplicationWizardState::openedFromPane(ReplicationIntent::migrate, *settings, log.get());
    pane->setSourceBucket(bucket("b", "photos"));
    EXPECT_EQ(pane->steps(), fromPane);
}

// All four pairings of intent and the include flag: a migration always copies existing files, and
// a replication copies them only when they are included.
TEST_F(Wizard, CopiesExistingFilesFollowsTheIntent)
{
    struct Case {
        ReplicationIntent intent;
        bool include;
        bool copies;
    };
    for (const Case c : {Case{ReplicationIntent::migrate, true, true}, Case{ReplicationIntent::migrate, false, true},
                         Case{ReplicationIntent::replicate, true, true}, Case{ReplicationIntent::replicate, false, false}}) {
        ReplicationWizardState state(Step::whatToDo, *settings, log.get());
        state.setIntent(c.intent);
        state.setIncludeExistingFiles(c.include);
        EXPECT_EQ(state.copiesExistingFiles(), c.copies) << static_cast<int>(c.intent) << c.include;
    }
}

// The previous and next steps come from the step's position in the current list; the first step
// has no previous and the last has no next.
TEST_F(Wizard, PreviousAndNextStepWalkTheList)
{
    struct Case {
        QList<Step> steps;
        Step step;
        std::optional<Step> previous;
        std::optional<Step> next;
    };
    const Case cases[] = {
        {fromPane, Step::whichBucket, std::nullopt, Step::whichFiles},
        {fromPane, Step::review, Step::beforeYouStart, std::nullopt},
        {fromPane, Step::whereTo, Step::whichFiles, Step::keys},
        // A step missing from the list counts as the first place.
        {fromPane, Step::whatToDo, std::nullopt, Step::whichFiles},
        {fromBucket, Step::whatToDo, std::nullopt, Step::whichFiles},
    };
    for (const Case& c : cases) {
        ReplicationWizardState state(c.step, *settings, log.get());
        state.setSteps(c.steps);
        state.setStep(c.step);
        EXPECT_EQ(state.previousStep(), c.previous) << replicationStepTitle(c.step).toStdString();
        EXPECT_EQ(state.nextStep(), c.next) << replicationStepTitle(c.step).toStdString();
    }
}

// A setter given the value a field already holds emits nothing, while setting the destination
// session emits every time, even with the same null.
TEST_F(Wizard, AFieldAnnouncesOnlyARealChangeButTheSessionAlways)
{
    auto state = onBucket();
    QSignalSpy changed(state.get(), &ReplicationWizardState::changed);
    QSignalSpy intent(state.get(), &ReplicationWizardState::intentChanged);
    QSignalSpy choice(state.get(), &ReplicationWizardState::choiceChanged);
    QSignalSpy sessionSpy(state.get(), &ReplicationWizardState::destinationSessionChanged);

    // Each of these values matches what onBucket opened with (migrate, unchosen, everything, the
    // same bucket), so `changed` stays at 0.
    state->setIntent(ReplicationIntent::migrate);
    state->setChoice(Choice::unchosen());
    state->setScope(ReplicationScope::everything());
    state->setSourceBucket(bucket("src", "photos"));
    EXPECT_EQ(changed.count(), 0);

    state->setIntent(ReplicationIntent::replicate);
    state->setChoice(Choice::existing("b1"));
    state->setChoice(Choice::existing("b1"));
    state->setChoice(Choice::existing("b2"));
    // Intent changes once, and choice twice, because the repeated "b1" is no change; with the two
    // session calls below, `changed` counts 1 + 2 + 2 = 5.
    EXPECT_EQ(intent.count(), 1);
    EXPECT_EQ(choice.count(), 2);

    state->setDestinationSession(nullptr);
    state->setDestinationSession(nullptr);
    EXPECT_EQ(sessionSpy.count(), 2);
    EXPECT_EQ(changed.count(), 5);
}

TEST_F(Wizard, TheIndicatorNamesTheStepAndMarksTheTitles)
{
    // The spoken name is "Step N of M" with N counted from 1. whatToDo is not in the pane list,
    // yet it reads as Step 1, like any step missing from a list.
    EXPECT_EQ(replicationStepIndicatorName(fromPane, Step::whatToDo), "Step 1 of 6, What to do");
    EXPECT_EQ(replicationStepIndicatorName(fromPane, Step::review), "Step 6 of 6, Review");

    ReplicationStepIndicator indicator;
    // whereTo is the third entry of fromBucket, so the indicator reads "Step 3 of 6"; only the
    // current title is bold, and every title up to and including it is primary.
    indicator.setSteps(fromBucket, Step::whereTo);
    EXPECT_EQ(indicator.accessibleName(), "Step 3 of 6, Where to");
    QStringList texts, bold, primary;
    for (const QLabel* title : indicator.titleLabels()) {
        texts << title->text();
        if (ReplicationStepIndicator::isBold(title))
            bold << title->text();
        if (ReplicationStepIndicator::isPrimary(title))
            primary << title->text();
    }
    EXPECT_EQ(texts, (QStringList{"What to do", "Which files", "Where to", "Keys", "Before you start", "Review"}));
    EXPECT_EQ(bold, QStringList{"Where to"});
    EXPECT_EQ(primary, (QStringList{"What to do", "Which files", "Where to"}));

    // Shown again for another step, it keeps its titles and restyles them.
    const QList<QLabel*> titles = indicator.titleLabels();
    indicator.setSteps(fromBucket, Step::review);
    EXPECT_EQ(indicator.titleLabels(), titles);
    EXPECT_EQ(indicator.accessibleName(), "Step 6 of 6, Review");
    bold.clear();
    primary.clear();
    for (const QLabel* title : indicator.titleLabels()) {
        if (ReplicationStepIndicator::isBold(title))
            bold << title->text();
        if (ReplicationStepIndicator::isPrimary(title))
            primary << title->text();
    }
    EXPECT_EQ(bold, QStringList{"Review"});
    // On review, the last step, all six titles count as primary.
    EXPECT_EQ(primary.size(), 6);
    // A different list of the same length reuses the six labels and only changes their texts, so
    // the first now reads "Which bucket".
    indicator.setSteps(fromPane, Step::whatToDo);
    EXPECT_EQ(indicator.titleLabels().size(), 6);
    EXPECT_EQ(indicator.titleLabels().front()->text(), "Which bucket");
}

// Names are trimmed first, then checked for blankness, length from 6 to 63, a "b2-" prefix in any
// case, and then letters, digits and hyphens only. "b2-x" reports its length, so length is checked
// before the prefix.
TEST(DestinationNames, NewBucketNameChecks)
{
    struct Case {
        QString name;
        std::optional<QString> problem;
    };
    const QString limit = QStringLiteral("Letters, digits and hyphens only.");
    const Case cases[] = {
        {"", "Give the destination bucket a name."},
        {"   ", "Give the destination bucket a name."},
        {"  archive-2024 \n", std::nullopt},
        {"abcde", "At least 6 characters."},
        {"abcdef", std::nullopt},
        {QString(63, 'a'), std::nullopt},
        {QString(64, 'a'), "At most 63 characters."},
        {"b2-x", "At least 6 characters."},
        {"b2-archive", "Cannot start with \u201Cb2-\u201D."},
        {"B2-archive", "Cannot start with \u201Cb2-\u201D."},
        {"arch_1", limit},
        {"arc h1", limit},
        {"arch.1", limit},
        {"archiv\u00E9", limit},
        {"ARCHIVE2024", std::nullopt},
        // Length counts what a person sees: an accented letter made of two code points is one character.
        {"abcdef\u0301", limit},
        {"abcde\u0301", "At least 6 characters."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReplicationSheet::newBucketNameProblem(c.name), c.problem) << c.name.toStdString();
}

// The duplicate check ignores case and surrounding spaces, and its message quotes the trimmed name
// as typed, so "PHOTOS-2019" is quoted in capitals. A blank name or an empty list reports nothing,
// leaving blank names to the other check.
TEST(DestinationNames, DuplicatesQuoteTheTypedName)
{
    const std::vector<B2Bucket> buckets{bucket("1", "photos-2019"), bucket("2", "Archive-Bucket")};
    struct Case {
        QString name;
        std::vector<B2Bucket> buckets;
        std::optional<QString> problem;
    };
    const Case cases[] = {
        {" archive-bucket ", buckets, "You already have a bucket called \u201Carchive-bucket\u201D."},
        {"PHOTOS-2019", buckets, "You already have a bucket called \u201CPHOTOS-2019\u201D."},
        {"photos-2020", buckets, std::nullopt},
        {"photos-2019", {}, std::nullopt},
        {"  ", buckets, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReplicationSheet::duplicateBucketProblem(c.name, c.buckets), c.problem) << c.name.toStdString();
}

// Unchosen gives no name; a new bucket gives the trimmed typed text, or nothing when that is
// blank; an existing choice gives the listed name of that bucket ID, ignores the typed text, and
// gives nothing when the ID is not listed.
TEST(DestinationNames, TheChosenDestinationsName)
{
    const std::vector<B2Bucket> buckets{bucket("1", "archive-bucket"), bucket("2", "photos")};
    struct Case {
        Choice choice;
        QString typed;
        std::optional<QString> name;
    };
    const Case cases[] = {
        {Choice::unchosen(), "typed-name", std::nullopt},
        {Choice::makeNew(), " \n new-bucket \t", "new-bucket"},
        {Choice::makeNew(), "   ", std::nullopt},
        {Choice::makeNew(), "", std::nullopt},
        {Choice::existing("2"), "typed-name", "photos"},
        {Choice::existing("3"), "typed-name", std::nullopt},
        {Choice::existing("1"), "", "archive-bucket"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReplicationSheet::destinationName(c.choice, c.typed, buckets), c.name) << c.typed.toStdString();
}

// The sort ignores case and compares numbers by value, so "Archive" comes first and "photos-9"
// precedes "photos-10"; buckets with equal names keep the order they came in, in either direction,
// and lists of one or none come back unchanged.
TEST(DestinationNames, SortIsTheFileManagersAndStable)
{
    auto names = [](const std::vector<B2Bucket>& buckets) {
        QStringList out;
        for (const auto& b : buckets)
            out << QString::fromStdString(b.bucketID);
        return out;
    };
    std::vector<B2Bucket> buckets{bucket("a", "photos-10"), bucket("b", "Archive"), bucket("c", "photos-9"),
                                  bucket("d", "same"), bucket("e", "same")};
    ReplicationSheet::sortBucketsByName(buckets);
    EXPECT_EQ(names(buckets), (QStringList{"b", "c", "a", "d", "e"}));
    std::vector<B2Bucket> reversed{bucket("e", "same"), bucket("d", "same")};
    ReplicationSheet::sortBucketsByName(reversed);
    EXPECT_EQ(names(reversed), (QStringList{"e", "d"}));
    std::vector<B2Bucket> one{bucket("x", "only")}, none;
    ReplicationSheet::sortBucketsByName(one);
    ReplicationSheet::sortBucketsByName(none);
    EXPECT_EQ(names(one), QStringList{"x"});
    EXPECT_TRUE(none.empty());
}

// ---- The sheet's gating, read from the wizard ----

class Gating : public Wizard {
protected:
    // `own` plays the source account, acct-A, with a key that may do everything.
    void SetUp() override
    {
        Wizard::SetUp();
        own = session("acct-A", everything());
    }

    // A wizard on "photos" with a destination in `account`, loaded with these buckets.
    std::shared_ptr<ReplicationWizardState> loaded(std::shared_ptr<B2Session> destination,
                                                   std::vector<B2Bucket> buckets = {bucket("d1", "archive")})
    {
        // The destination's account ID is read from the session itself, so the wizard's account
        // and session always agree unless a case changes one of them.
        auto state = onBucket(bucket("src", "photos"));
        state->setDestinationAccountID(QString::fromStdString(destination->authorization().accountID));
        state->setDestinationSession(destination);
        state->setDestinationBuckets(buckets);
        return state;
    }

    std::shared_ptr<B2Session> own;
};

TEST_F(Gating, WhereToBlocksUntilADestinationIsSound)
{
    auto state = loaded(own);
    struct Case {
        const char* name;
        std::function<void(ReplicationWizardState&)> set;
        std::optional<QString> blocker;
    };
    const Case cases[] = {
        {"loading", [](auto& s) { s.setIsLoadingDestination(true); }, "Still reading that account's buckets."},
        {"load failed", [](auto& s) { s.setDestinationError(QStringLiteral("No key of that account.")); },
         "No key of that account."},
        {"no session", [](auto& s) { s.setDestinationSession(nullptr); }, "Choose the account the copies go to."},
        {"unchosen", [](auto&) {}, "Choose a destination bucket."},
        {"short name", [](auto& s) { s.setChoice(Choice::makeNew()); s.setNewBucketName("abc"); },
         "At least 6 characters."},
        {"blank name", [](auto& s) { s.setChoice(Choice::makeNew()); }, "Give the destination bucket a name."},
        {"taken name", [](auto& s) { s.setChoice(Choice::makeNew()); s.setNewBucketName("ARCHIVE"); },
         "You already have a bucket called \u201CARCHIVE\u201D."},
        {"gone bucket", [](auto& s) { s.setChoice(Choice::existing("gone")); }, "Choose the bucket the copies go to."},
        {"no account", [](auto& s) { s.setChoice(Choice::existing("d1")); s.setDestinationAccountID(std::nullopt); },
         "Choose the bucket the copies go to."},
        {"existing", [](auto& s) { s.setChoice(Choice::existing("d1")); }, std::nullopt},
        {"new", [](auto& s) { s.setChoice(Choice::makeNew()); s.setNewBucketName(" photos-copy "); }, std::nullopt},
    };
    // Each case starts from a freshly loaded state, so one case's setter never shapes the next; on
    // the whereTo step the continue blocker is exactly the destination blocker.
    for (const Case& c : cases) {
        auto s = loaded(own);
        s->setStep(Step::whereTo);
        c.set(*s);
        EXPECT_EQ(ReplicationSheet::destinationBlocker(*s, *own), c.blocker) << c.name;
        EXPECT_EQ(ReplicationSheet::continueBlocker(*s, *own), c.blocker) << c.name;
    }
}

// Sessions for two accounts, source acct-A and destination acct-B, each with its own capabilities,
// so each case shows the one problem its plan hits.
TEST_F(Gating, KeysBlockOnThePlansProblem)
{
    struct Case {
        const char* name;
        std::vector<B2Capability> source;
        std::vector<B2Capability> destination;
        B2Bucket sourceBucket;
        Choice choice;
        std::optional<QString> problem;
    };
    const Case cases[] = {
        {"sound", everything(), everything(), bucket("src", "photos"), Choice::existing("d1"), std::nullopt},
        {"itself", everything(), everything(), bucket("src", "photos"), Choice::existing("src"),
         "A bucket cannot replicate to itself. Choose another destination."},
        {"no writeKeys here", {B2Capability::writeBucketReplications}, everything(), bucket("src", "photos"),
         Choice::existing("d1"),
         "The key this account is signed in with cannot create Application Keys, so Ferrowind cannot mint the source "
         "key this needs."},
        {"no writeBuckets there", everything(),
         {B2Capability::writeKeys, B2Capability::writeBucketReplications, B2Capability::readBucketReplications,
          B2Capability::listBuckets},
         bucket("src", "photos"), Choice::makeNew(),
         "The destination key cannot create buckets. Choose a bucket that already exists."},
        {"no listBuckets there, into a new bucket", everything(),
         {B2Capability::writeKeys, B2Capability::writeBucketReplications, B2Capability::readBucketReplications,
          B2Capability::writeBuckets},
         bucket("src", "photos"), Choice::makeNew(),
         "The destination key cannot list buckets, so Ferrowind cannot read their replication settings."},
        {"two rules", everything(), everything(), bucket("src", "photos", 2), Choice::existing("d1"),
         "This bucket already has 2 replication rules, which is Backblaze's limit. Remove one in Migrations or "
         "Replications first."},
    };
    for (const Case& c : cases) {
        auto source = session("acct-A", c.source);
        auto destination = session("acct-B", c.destination);
        // The destination list also holds "src", so the "itself" case picks a bucket that exists
        // there and reaches the self check instead of failing as an unknown bucket.
        auto state = loaded(destination, {bucket("d1", "archive"), bucket("src", "photos")});
        state->setSourceBucket(c.sourceBucket);
        state->setChoice(c.choice);
        // A valid new name is set in every case, so the makeNew cases fail only on the destination
        // key's capabilities.
        state->setNewBucketName("photos-copy");
        state->setStep(Step::keys);
        EXPECT_EQ(ReplicationSheet::planProblem(*state, *source), c.problem) << c.name;
        EXPECT_EQ(ReplicationSheet::continueBlocker(*state, *source), c.problem) << c.name;
    }
    // Without a destination session there is no plan to check.
    auto state = loaded(own);
    state->setChoice(Choice::existing("d1"));
    state->setDestinationSession(nullptr);
    EXPECT_FALSE(ReplicationSheet::planProblem(*state, *own));
}

// The plan carries the wizard's choices: the source account comes from the signed-in session, the
// destination account from the wizard, and a new bucket's name is trimmed.
TEST_F(Gating, ThePlanCarriesTheWizardsChoices)
{
    auto destination = session("acct-B", everything());
    auto state = loaded(destination);
    state->setIntent(ReplicationIntent::replicate);
    state->setIncludeExistingFiles(false);
    state->setScope(ReplicationScope::folder("raw/"));
    state->setChoice(Choice::makeNew());
    state->setNewBucketName("  photos-copy ");
    const auto plan = ReplicationSheet::plan(*state, *own);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->intent, ReplicationIntent::replicate);
    EXPECT_EQ(plan->sourceAccountID, "acct-A");
    EXPECT_EQ(plan->sourceBucketID, "src");
    EXPECT_EQ(plan->sourceBucketName, "photos");
    EXPECT_EQ(plan->destinationAccountID, "acct-B");
    EXPECT_EQ(plan->destination, ReplicationDestination::makeNew("photos-copy"));
    EXPECT_FALSE(plan->includeExistingFiles);
    EXPECT_EQ(plan->scope, ReplicationScope::folder("raw/"));
    EXPECT_FALSE(plan->ruleNameSuffix);
    state->setIntent(ReplicationIntent::migrate);
    // Switching to migrate turns includeExistingFiles on in the plan even though the wizard's flag
    // stays false, matching copiesExistingFiles.
    EXPECT_TRUE(ReplicationSheet::plan(*state, *own)->includeExistingFiles);
}

// A fresh wizard has no known file count, so every case lacks a scan. Only plans that copy
// existing files are held back, with a short reason on beforeYouStart and a longer one on review.
TEST_F(Gating, BeforeYouStartWaitsForAScanOnlyWhenExistingFilesAreCopied)
{
    struct Case {
        ReplicationIntent intent;
        bool includeExisting;
        std::optional<QString> beforeYouStart;
    };
    for (const Case& c : {Case{ReplicationIntent::migrate, false, "Scan the bucket first."},
                          Case{ReplicationIntent::replicate, true, "Scan the bucket first."},
                          Case{ReplicationIntent::replicate, false, std::nullopt}}) {
        auto state = loaded(own);
        state->setChoice(Choice::existing("d1"));
        state->setIntent(c.intent);
        state->setIncludeExistingFiles(c.includeExisting);
        state->setStep(Step::beforeYouStart);
        EXPECT_EQ(ReplicationSheet::continueBlocker(*state, *own), c.beforeYouStart);
        state->setStep(Step::review);
        EXPECT_EQ(ReplicationSheet::continueBlocker(*state, *own),
                  c.beforeYouStart ? std::optional<QString>("Scan the bucket first, so this can say what will not come "
                                                            "across.")
                                   : std::nullopt);
    }
}

// An account's name comes from the stored accounts and falls back to its raw ID. The rule name is
// "Not chosen" until a destination is picked.
TEST_F(Gating, ReviewNamesTheRuleAndTheAccounts)
{
    auto state = loaded(own);
    state->setAccounts({StoredAccount{"acct-A", "Studio", {}}});
    EXPECT_EQ(ReplicationReviewPage::accountName(*state, "acct-A"), "Studio");
    EXPECT_EQ(ReplicationReviewPage::accountName(*state, "acct-Z"), "acct-Z");
    EXPECT_EQ(ReplicationReviewPage::ruleName(*state), "Not chosen");
    const QString sixty(60, 'n');
    state->setChoice(Choice::makeNew());
    state->setNewBucketName(" " + sixty + " ");
    // The rule name is the intent prefix plus the trimmed name, cut so the whole is 64 characters:
    // "migrate-" is 8 plus 56, and "replicate-" is 10 plus 54.
    EXPECT_EQ(ReplicationReviewPage::ruleName(*state), "migrate-" + sixty.left(56));
    state->setIntent(ReplicationIntent::replicate);
    EXPECT_EQ(ReplicationReviewPage::ruleName(*state), "replicate-" + sixty.left(54));
}

TEST_F(Gating, EarlyStepsAndLabels)
{
    // From a pane the first step stays blocked until a source bucket is chosen; the help text
    // names the next step in the list.
    auto pane = ReplicationWizardState::openedFromPane(ReplicationIntent::replicate, *settings, log.get());
    EXPECT_EQ(ReplicationSheet::continueBlocker(*pane, *own), "Choose the bucket to copy from.");
    EXPECT_EQ(ReplicationSheet::primaryLabel(*pane), "Continue");
    EXPECT_EQ(ReplicationSheet::continueHelp(*pane), "Go on to Which files");
    pane->setSourceBucket(bucket("src", "photos"));
    EXPECT_FALSE(ReplicationSheet::continueBlocker(*pane, *own));

    // Opened on a bucket, the first two steps need nothing more before going on.
    auto state = onBucket();
    for (const Step step : {Step::whatToDo, Step::whichFiles}) {
        state->setStep(step);
        EXPECT_FALSE(ReplicationSheet::continueBlocker(*state, *own));
        EXPECT_EQ(ReplicationSheet::primaryLabel(*state), "Continue");
    }
    state->setStep(Step::review);
    // The review label follows the intent, which is migrate by default for a bucket opening.
    EXPECT_EQ(ReplicationSheet::primaryLabel(*state), "Start Migration");
    EXPECT_EQ(ReplicationSheet::continueHelp(*state), "Set up both buckets and start copying");
    state->setIntent(ReplicationIntent::replicate);
    EXPECT_EQ(ReplicationSheet::primaryLabel(*state), "Start Replication");
}

} // namespace
