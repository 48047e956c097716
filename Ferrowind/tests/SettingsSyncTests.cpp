/*
 * Checks how SettingsSync keeps a few application settings in step with a shared JSON file read
 * and written through CloudKeyValueStore. Each fixture test builds a fresh Settings, ActivityLog,
 * AppContext, store and SettingsSync inside a temporary directory. It drives them through
 * setEnabled, pull, push and startIfKeySyncIsOn, then inspects both sides, the "Adopted" lines in
 * the activity log and the context's keys-changed tick. Edits from another computer are simulated
 * by rewriting the file whole, and asynchronous effects are awaited with keysWaitUntil or
 * keysDrainEvents.
 */
#include "ActivityLog.h"
#include "AppContext.h"
#include "CloudKeyValueStore.h"
#include "Keychain.h"
#include "Settings.h"
#include "SettingsSync.h"

#include "support/KeysTestSupport.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Setting keys shared by the tests; the same strings are used in the local settings and in the
// shared file.
const QString price = QStringLiteral("storageRatePerTBMonth");
const QString policy = QStringLiteral("existingFilePolicy");
const QString checksum = QStringLiteral("recordWholeFileChecksum");

// Writes the shared file as another computer's copy of the application would.
void writeFromElsewhere(const QString& path, const QJsonObject& values)
{
    // QSaveFile writes a temporary file and renames it on commit, so the watched file is replaced
    // in one step. A failed ASSERT here only leaves this helper; the calling test is still marked
    // failed.
    QSaveFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(values).toJson());
    ASSERT_TRUE(file.commit());
}

// Yields an empty object when the file is missing or does not parse as a JSON object, so polling
// with contains() simply keeps waiting until the file is written.
QJsonObject fileContents(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

class SettingsSyncTest : public ::testing::Test {
protected:
    // Construction order matters because each object takes references to those built before it;
    // the members are destroyed in reverse, so sync goes first and the temporary directory last.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // The store's file sits in a "shared" subdirectory that the fixture never creates, so
        // writing to it is left to the store.
        cloudPath = m_dir.filePath(QStringLiteral("shared/synced-settings.json"));
        settings = std::make_unique<Settings>(m_dir.filePath(QStringLiteral("settings.ini")));
        log = std::make_unique<ActivityLog>(*settings, QString());
        context = std::make_unique<AppContext>(*settings);
        cloud = std::make_unique<CloudKeyValueStore>(cloudPath);
        sync = std::make_unique<SettingsSync>(*settings, *cloud, *context, *log);
    }

    // Counts only entries beginning with "Adopted ", i.e. the per-pull summaries, not other log
    // activity.
    QList<LogEntry> adoptedLines() const { return keysEntriesStartingWith(*log, QStringLiteral("Adopted ")); }

    // Declared before the pointers so it outlives every object whose files live inside it.
    QTemporaryDir m_dir;
    QString cloudPath;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<ActivityLog> log;
    std::unique_ptr<AppContext> context;
    std::unique_ptr<CloudKeyValueStore> cloud;
    std::unique_ptr<SettingsSync> sync;
};

// Local price 6.0 against shared 7.5: the shared value wins on both sides. The equal policy is not
// counted, so the single summary says 1, in singular, under the "keys" category.
TEST_F(SettingsSyncTest, TurningSyncOnTakesTheSharedPriceWhereTheyDiffer)
{
    settings->setValue(price, 6.0);
    settings->setValue(policy, QStringLiteral("replace"));
    cloud->setObject(7.5, price);
    cloud->setObject(QStringLiteral("replace"), policy);

    sync->setEnabled(true);

    EXPECT_EQ(settings->value(price).toDouble(), 7.5);
    EXPECT_EQ(cloud->object(price).toDouble(), 7.5);
    const auto lines = adoptedLines();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines.front().message, QStringLiteral("Adopted 1 synced setting from the sync store"));
    EXPECT_EQ(lines.front().category, QStringLiteral("keys"));
}

// Nothing in the store, so enabling pushes all three local values and logs no adoption.
TEST_F(SettingsSyncTest, TurningSyncOnWithAnEmptyStoreWritesOurSettingsThere)
{
    settings->setValue(price, 6.0);
    settings->setValue(policy, QStringLiteral("skip"));
    settings->setValue(checksum, true);

    sync->setEnabled(true);

    const QJsonObject shared = fileContents(cloudPath);
    EXPECT_EQ(shared.value(price).toDouble(), 6.0);
    EXPECT_EQ(shared.value(policy).toString(), QStringLiteral("skip"));
    EXPECT_EQ(shared.value(checksum).toBool(), true);
    EXPECT_TRUE(adoptedLines().isEmpty());
}

// A registered default is not a stored value, so the store's "skip" replaces "keepBoth" rather
// than being overwritten by it.
TEST_F(SettingsSyncTest, ASettingNeverStoredHereIsTakenFromTheStoreNotWrittenOverIt)
{
    settings->registerDefaults({{policy, QStringLiteral("keepBoth")}});
    cloud->setObject(QStringLiteral("skip"), policy);

    sync->setEnabled(true);

    EXPECT_EQ(settings->value(policy), QVariant(QStringLiteral("skip")));
    EXPECT_EQ(cloud->object(policy), QVariant(QStringLiteral("skip")));
}

// Maps merge by key: "a" already exists locally and keeps "mine", while "b" and "c" are added.
// That gives a count of 2 and the plural wording. pull works here without enabling sync.
TEST_F(SettingsSyncTest, AMapInTheStoreAddsOnlyTheEntriesMissingHere)
{
    settings->setValue(policy, QVariantMap{{QStringLiteral("a"), QStringLiteral("mine")}});
    cloud->setObject(QVariantMap{{QStringLiteral("a"), QStringLiteral("theirs")},
                                 {QStringLiteral("b"), QStringLiteral("2")},
                                 {QStringLiteral("c"), QStringLiteral("3")}},
                     policy);

    sync->pull();

    EXPECT_EQ(settings->value(policy).toMap(), (QVariantMap{{QStringLiteral("a"), QStringLiteral("mine")},
                                                            {QStringLiteral("b"), QStringLiteral("2")},
                                                            {QStringLiteral("c"), QStringLiteral("3")}}));
    ASSERT_EQ(adoptedLines().size(), 1);
    EXPECT_EQ(adoptedLines().front().message, QStringLiteral("Adopted 2 synced settings from the sync store"));

    // push then writes the merged map back, so the store's "a" changes from "theirs" to "mine".
    sync->push();
    EXPECT_EQ(cloud->object(policy).toMap().value(QStringLiteral("a")), QVariant(QStringLiteral("mine")));
}

// Every external change bumps the tick once, even when no value differs. The "unrelated" key is
// not adopted, and only the second write, 6.0 to 9.0, yields a summary.
TEST_F(SettingsSyncTest, ChangesFromElsewhereAreAdoptedAndAnnouncedWhileSyncIsOn)
{
    settings->setValue(price, 6.0);
    sync->setEnabled(true);
    const int tick = context->keysChangedTick();

    // Equal values: nothing adopted, still announced.
    writeFromElsewhere(cloudPath, QJsonObject{{price, 6.0}, {QStringLiteral("unrelated"), 1}});
    ASSERT_TRUE(keysWaitUntil([&] { return context->keysChangedTick() == tick + 1; }));
    EXPECT_TRUE(adoptedLines().isEmpty());

    writeFromElsewhere(cloudPath, QJsonObject{{price, 9.0}});
    ASSERT_TRUE(keysWaitUntil([&] { return context->keysChangedTick() == tick + 2; }));
    EXPECT_EQ(settings->value(price).toDouble(), 9.0);
    EXPECT_EQ(adoptedLines().size(), 1);
}

// Local changes reach the file asynchronously, so the test polls until the key appears.
TEST_F(SettingsSyncTest, OurChangesAreWrittenToTheStoreWhileSyncIsOn)
{
    sync->setEnabled(true);

    settings->setValue(checksum, false);
    ASSERT_TRUE(keysWaitUntil([&] { return fileContents(cloudPath).contains(checksum); }));
    EXPECT_EQ(fileContents(cloudPath).value(checksum).toBool(), false);
}

// Waiting up to 30 s for changedExternally proves the outside write was noticed. Only then do the
// checks show that neither side changed and the tick stayed put.
TEST_F(SettingsSyncTest, WithSyncOffNothingCrossesEitherWay)
{
    sync->setEnabled(true);
    sync->setEnabled(false);
    EXPECT_FALSE(sync->isObservingCloud());
    EXPECT_FALSE(sync->isObservingLocal());
    const int tick = context->keysChangedTick();
    QSignalSpy external(cloud.get(), &CloudKeyValueStore::changedExternally);

    settings->setValue(price, 5.0);
    writeFromElsewhere(cloudPath, QJsonObject{{policy, QStringLiteral("replace")}});
    ASSERT_TRUE(external.wait(30000));
    keysDrainEvents();

    EXPECT_FALSE(cloud->object(price).isValid());
    EXPECT_FALSE(settings->contains(policy));
    EXPECT_EQ(context->keysChangedTick(), tick);
}

// Enabling twice, re-enabling and calling startIfKeySyncIsOn must not attach a second observer.
// One outside write must raise the tick by exactly one and log one adoption.
TEST_F(SettingsSyncTest, TurningSyncOnAgainFollowsChangesOnce)
{
    sync->setEnabled(true);
    sync->setEnabled(true);
    sync->setEnabled(false);
    sync->setEnabled(true);
    sync->startIfKeySyncIsOn();
    const int tick = context->keysChangedTick();

    writeFromElsewhere(cloudPath, QJsonObject{{policy, QStringLiteral("replace")}});
    ASSERT_TRUE(keysWaitUntil([&] { return context->keysChangedTick() > tick; }));
    keysDrainEvents();

    EXPECT_EQ(context->keysChangedTick(), tick + 1);
    EXPECT_EQ(adoptedLines().size(), 1);
}

// Without Keychain::syncKeysSetting, start-up neither observes nor pulls. Once it is true,
// start-up pulls "skip" and observes both sides, but leaves the local price unpushed.
TEST_F(SettingsSyncTest, StartingUpFollowsChangesOnlyWhenKeySyncIsOn)
{
    cloud->setObject(QStringLiteral("skip"), policy);
    sync->startIfKeySyncIsOn();
    EXPECT_FALSE(sync->isObservingCloud());
    EXPECT_FALSE(settings->contains(policy));

    settings->setValue(Keychain::syncKeysSetting, true);
    settings->setValue(price, 4.0);
    sync->startIfKeySyncIsOn();
    EXPECT_TRUE(sync->isObservingCloud());
    EXPECT_TRUE(sync->isObservingLocal());
    EXPECT_EQ(settings->value(policy), QVariant(QStringLiteral("skip")));
    EXPECT_FALSE(cloud->object(price).isValid()) << "start-up does not push";
}

// The first argument is the store's map and the second the local one. "a" keeps "local", "b" is
// copied over, and added reports 1.
TEST(MergeMissingEntries, AddsOnlyKeysTheLocalMapLacks)
{
    const auto [merged, added] = SettingsSync::mergeMissingEntries(
        {{QStringLiteral("a"), QStringLiteral("1")}, {QStringLiteral("b"), QStringLiteral("2")}},
        {{QStringLiteral("a"), QStringLiteral("local")}});
    EXPECT_EQ(added, 1);
    EXPECT_EQ(merged, (QMap<QString, QString>{{QStringLiteral("a"), QStringLiteral("local")},
                                              {QStringLiteral("b"), QStringLiteral("2")}}));
}

// Assigning an invalid QVariant removes the key, and the store's own writes never raise
// changedExternally. The file must not be readable by group or others.
TEST(CloudKeyValueStoreFile, ValuesSurviveAndOwnWritesAreNotAnnounced)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("synced-settings.json"));
    {
        CloudKeyValueStore store(path);
        QSignalSpy external(&store, &CloudKeyValueStore::changedExternally);
        store.setObject(12.5, price);
        store.setObject(true, checksum);
        store.setObject(QVariant(), checksum);
        keysDrainEvents();
        store.synchronize();
        EXPECT_EQ(external.count(), 0);
        EXPECT_EQ(QFile::permissions(path) & (QFileDevice::ReadOther | QFileDevice::ReadGroup), QFileDevice::Permissions());
    }
    // A new store on the same path reads back 12.5 and finds the removed key absent.
    CloudKeyValueStore reopened(path);
    EXPECT_EQ(reopened.object(price).toDouble(), 12.5);
    EXPECT_FALSE(reopened.object(checksum).isValid());

    QSignalSpy external(&reopened, &CloudKeyValueStore::changedExternally);
    // After an outside rewrite, synchronize emits one signal whose first argument lists the
    // changed keys, here only price.
    writeFromElsewhere(path, QJsonObject{{price, 13.0}});
    reopened.synchronize();
    ASSERT_EQ(external.count(), 1);
    EXPECT_EQ(external.front().front().toStringList(), QStringList{price});
}

} // namespace
