/*
 * Tests AppContext, the shared object through which the window publishes requested surfaces, the
 * key menu, the transfers toggle, key actions and change counters. Each test gets a fresh Settings
 * file in its own temporary directory, so values written by one test never reach another, and
 * signals are counted with QSignalSpy.
 */
#include "AppContext.h"
#include "Settings.h"

#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

class AppContextTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // QTemporaryDir can fail to create the directory; the test stops here rather than writing
        // settings somewhere unknown.
        ASSERT_TRUE(m_dir.isValid());
        settings = std::make_unique<Settings>(m_dir.filePath(QStringLiteral("settings.ini")));
        context = std::make_unique<AppContext>(*settings);
    }

    QTemporaryDir m_dir;
    std::unique_ptr<Settings> settings;
    // Declared after settings, so it is destroyed first and never outlives the Settings it was
    // built over.
    std::unique_ptr<AppContext> context;
};

TEST_F(AppContextTest, EveryRequestIsSeenEvenWhenItRepeatsTheLastOne)
{
    QSignalSpy requested(context.get(), &AppContext::requestedChanged);
    QSignalSpy ticks(context.get(), &AppContext::requestTickChanged);

    // A repeated request leaves requested() unchanged, so requestedChanged fires once, but
    // requestTick rises on each call to 2, so a listener can still react to the repeat.
    context->request(AccountSurface::storage);
    context->request(AccountSurface::storage);

    EXPECT_EQ(context->requested(), AccountSurface::storage);
    EXPECT_EQ(requested.count(), 1);
    EXPECT_EQ(context->requestTick(), 2);
    EXPECT_EQ(ticks.count(), 2);
}

TEST_F(AppContextTest, ARequestWithoutAJobClearsTheJobOfTheOneBefore)
{
    context->request(AccountSurface::replications, QStringLiteral("bucket1/rule1"));
    EXPECT_EQ(context->requestedJobID(), QStringLiteral("bucket1/rule1"));

    // A request with no job ID resets requestedJobID to nullopt instead of keeping bucket1/rule1.
    context->request(AccountSurface::buckets);

    EXPECT_EQ(context->requested(), AccountSurface::buckets);
    EXPECT_EQ(context->requestedJobID(), std::nullopt);
}

TEST_F(AppContextTest, AnEqualKeyMenuIsNotAnnounced)
{
    const QList<AppContext::KeyMenuEntry> menu{
        {QStringLiteral("k1"), QStringLiteral("Main"), QStringLiteral("Studio"), QStringLiteral("acc1"), false},
        {QStringLiteral("k2"), QStringLiteral("Spare"), QStringLiteral("Studio"), QStringLiteral("acc1"), true},
    };
    QSignalSpy changed(context.get(), &AppContext::keyMenuChanged);

    context->setKeyMenu(menu);
    // setKeyMenu compares with the menu it holds, so an identical list emits nothing the second
    // time.
    context->setKeyMenu(menu);
    EXPECT_EQ(changed.count(), 1);

    QList<AppContext::KeyMenuEntry> other = menu;
    // A change to one flag of one entry is enough to count as a new menu.
    other[1].isDisabled = false;
    context->setKeyMenu(other);
    EXPECT_EQ(changed.count(), 2);
}

TEST_F(AppContextTest, TheTransfersPanelRemembersWhetherItShows)
{
    EXPECT_FALSE(context->showingTransfers());

    context->setShowingTransfers(true);

    EXPECT_EQ(settings->value(QStringLiteral("showTransfers")), QVariant(true));
    // A second AppContext over the same Settings reads the stored flag when it is built.
    AppContext nextLaunch(*settings);
    EXPECT_TRUE(nextLaunch.showingTransfers());
}

TEST_F(AppContextTest, KeyActionsDoNothingUntilTheWindowSetsThem)
{
    // No handler is set yet, so these calls do nothing: nothing is recorded and no signal is spied
    // on yet.
    context->selectKey(QStringLiteral("k1"));
    context->addKey();

    QStringList selected;
    int adds = 0;
    QSignalSpy selectChanged(context.get(), &AppContext::selectKeyChanged);
    context->setSelectKey([&](const QString& keyID) { selected << keyID; });
    context->setAddKey([&] { ++adds; });
    context->selectKey(QStringLiteral("k1"));
    context->addKey();

    EXPECT_EQ(selected, QStringList{QStringLiteral("k1")});
    EXPECT_EQ(adds, 1);
    EXPECT_EQ(selectChanged.count(), 1);
}

TEST_F(AppContextTest, CountersAnnounceEveryRaise)
{
    QSignalSpy keys(context.get(), &AppContext::keysChangedTickChanged);
    QSignalSpy rename(context.get(), &AppContext::accountRenameTickChanged);

    // Each raise increments its own counter and emits its own signal, even when nothing else
    // changed.
    context->raiseKeysChangedTick();
    context->raiseKeysChangedTick();
    context->raiseAccountRenameTick();

    EXPECT_EQ(context->keysChangedTick(), 2);
    EXPECT_EQ(keys.count(), 2);
    EXPECT_EQ(context->accountRenameTick(), 1);
    EXPECT_EQ(rename.count(), 1);
}

} // namespace
