/*
 * Tests for the welcome screen that RootView shows while no key is stored. WelcomeWorld builds a
 * MainWindow from ShellWorld's services, shows it and waits both for startFinished and for the
 * welcome card to have a height. The tests follow the screen as keys are stored and removed and
 * open the add-key sheet from Return and from the connect button. They also check the card's
 * geometry, accessible names, popovers, opened links and scrolling in a short window, saving
 * screenshots along the way.
 */
#include "support/ShellTestSupport.h"
#include "support/Shots.h"

#include "AddKeyView.h"
#include "HelpPages.h"
#include "WelcomeView.h"

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSplitter>
#include <QToolButton>
#include <QtTest/QTest>

#include <gtest/gtest.h>

namespace {

// A main window with no stored key, started.
struct WelcomeWorld {
    // The order matters: the window is built from the world's services, and `root` refers to the
    // window's root view.
    ShellWorld world;
    MainWindow window{world.appServices()};
    RootView& root = *window.rootView();

    explicit WelcomeWorld(QSize size = {1300, 800})
    {
        window.resize(size);
        // The spy exists before show(), so a startFinished emitted once the window is shown is
        // caught. The wait allows up to ten seconds.
        QSignalSpy started(&root, &RootView::startFinished);
        window.show();
        EXPECT_TRUE(started.wait(10000));
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        // A card height above zero means the welcome card has been laid out.
        EXPECT_TRUE(QTest::qWaitFor([&] { return welcome().card()->height() > 0; }, 2000));
    }
    WelcomeView& welcome() { return *root.welcome(); }
};

} // namespace

TEST(WelcomeViewTest, ShownOnlyAfterTheFirstReadAndWhileNoKeyIsStored)
{
    ShellWorld world;
    RootView root(world.rootServices());
    root.resize(1100, 700);
    root.show();
    // Before start() finishes its first read, the welcome screen stays hidden even though no key
    // is stored.
    EXPECT_FALSE(root.showsWelcome());
    EXPECT_FALSE(root.welcome()->isVisible());
    QSignalSpy started(&root, &RootView::startFinished);
    root.start();
    ASSERT_TRUE(started.wait(10000));
    ASSERT_TRUE(root.welcome()->isVisible());
    EXPECT_FALSE(root.splitter()->isVisible());

    // A popover is left open so the test can check that it is closed when the screen later
    // returns.
    root.welcome()->masterInfoButton()->click();
    EXPECT_TRUE(root.welcome()->showingMasterInfo());
    const StoredKey key = world.store(world.emulator.createAccount(), QStringLiteral("First"));
    ASSERT_TRUE(keysReloaded(root.store()));
    EXPECT_FALSE(root.welcome()->isVisible());
    EXPECT_TRUE(root.splitter()->isVisible());

    // The last key removed while running: the screen returns, with both popovers closed.
    world.keychain->remove(key.keyID);
    ASSERT_TRUE(keysReloaded(root.store()));
    EXPECT_TRUE(root.welcome()->isVisible());
    EXPECT_FALSE(root.welcome()->showingMasterInfo());
    EXPECT_FALSE(root.welcome()->showingApplicationInfo());
}

TEST(WelcomeViewTest, ConnectAndReturnOpenTheAddKeySheetWhichLandsInTheConnectedWindow)
{
    WelcomeWorld w;
    ASSERT_TRUE(w.welcome().isVisible());
    saveShot(&w.window, QStringLiteral("welcome-1300x800.png"));

    // Return on the window opens the same add-key sheet as the connect button.
    QTest::keyClick(&w.window, Qt::Key_Return);
    AddKeyView* sheet = shownAddKeySheet(w.root);
    ASSERT_NE(sheet, nullptr);
    // Rejecting the sheet hides it and leaves the welcome screen in place.
    sheet->reject();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet->isVisible(); }, 2000));
    EXPECT_TRUE(w.welcome().isVisible()); // cancelled: the screen stays as it was

    w.welcome().connectButton()->click();
    sheet = shownAddKeySheet(w.root);
    ASSERT_NE(sheet, nullptr);
    const auto account = w.world.emulator.createAccount();
    sheet->labelField()->setText(QStringLiteral("Studio"));
    sheet->keyIDField()->setText(QString::fromStdString(account.keyID));
    sheet->secretField()->setText(QString::fromStdString(account.applicationKey));
    // The click happens inside waitForSwitch, which returns true once the switch is seen.
    ASSERT_TRUE(waitForSwitch(w.root, [&] { sheet->addButton()->click(); }));
    EXPECT_FALSE(w.welcome().isVisible());
    EXPECT_TRUE(w.root.splitter()->isVisible());
    ASSERT_NE(w.root.store().session(), nullptr);
    // A successful add opens a session and stores the key's ID as lastKeyID.
    EXPECT_EQ(w.world.settings->value(QStringLiteral("lastKeyID")).toString(), QString::fromStdString(account.keyID));
}

TEST(WelcomeViewTest, CardsLinksPopoversAndAccessibleNames)
{
    WelcomeWorld w;
    WelcomeView& welcome = w.welcome();
    QList<QUrl> opened;
    welcome.setLinkOpener([&](const QUrl& url) { opened << url; });

    // The card keeps its greatest width, centred; the four step cards are equally tall.
    EXPECT_EQ(welcome.card()->width(), 1120);
    const QPoint cardAt = welcome.card()->mapTo(&welcome, QPoint());
    // The left margin must match the right margin, 1120 plus the left offset subtracted from the
    // width, within 2 points.
    EXPECT_LE(std::abs(cardAt.x() - (welcome.width() - 1120 - cardAt.x())), 2);
    const auto& steps = welcome.stepCards();
    ASSERT_EQ(steps.size(), 4);
    for (QFrame* step : steps)
        EXPECT_EQ(step->height(), steps.front()->height());
    // The accessories of steps 1, 2 and 4 sit at the bottom; step 3's note follows its text.
    const auto accessories = welcome.stepAccessories();
    for (int i : {0, 1, 3}) {
        const QWidget* a = accessories[i];
        // Each of these bottoms lies within 2 points of 17 above its card's bottom. Step 3's note
        // ends more than 40 points above, right after its text.
        EXPECT_NEAR(a->geometry().bottom(), steps[i]->height() - 17, 2) << i + 1;
    }
    EXPECT_LT(accessories[2]->geometry().bottom(), steps[2]->height() - 40);

    QStringList badges;
    for (QFrame* step : steps)
        badges << step->findChild<QLabel*>(QStringLiteral("stepBadge"))->accessibleName();
    EXPECT_EQ(badges, (QStringList{"Step 1", "Step 2", "Step 3", "Step 4"}));
    EXPECT_EQ(welcome.masterInfoButton()->accessibleName(), QStringLiteral("More about Your Master Application Key"));
    EXPECT_EQ(welcome.applicationInfoButton()->accessibleName(), QStringLiteral("More about A new Application Key"));

    // One option's popover leaves the other's alone; pressing its button again keeps it open.
    welcome.applicationInfoButton()->click();
    EXPECT_TRUE(welcome.showingApplicationInfo());
    EXPECT_FALSE(welcome.showingMasterInfo());
    // A second press keeps the popover open instead of toggling it.
    welcome.applicationInfoButton()->click();
    EXPECT_TRUE(welcome.showingApplicationInfo());
    saveShot(welcome.applicationPopover(), QStringLiteral("welcome-info-popover.png"));
    welcome.applicationPopover()->findChild<QPushButton*>()->click();
    // The popover is closed explicitly through setShowingApplicationInfo.
    welcome.setShowingApplicationInfo(false);
    EXPECT_FALSE(welcome.showingApplicationInfo());

    // Links go to the test's opener instead of a browser. The expected order matches the clicks:
    // the popover's button, then this button, then sign-up.
    welcome.appKeysButton()->click();
    welcome.signUpButton()->click();
    EXPECT_EQ(opened, (QList<QUrl>{kWhichKeyHelpURL, AddKeyView::applicationKeysPage(), kSignUpPageURL}));
}

TEST(WelcomeViewTest, AShortWindowScrollsTheCard)
{
    WelcomeWorld w({1000, 560});
    QScrollBar* bar = w.welcome().scrollArea()->verticalScrollBar();
    // The scrollbar gains a range only once the card is taller than the 560-high window.
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar->maximum() > 0; }, 2000));
    bar->setValue(bar->maximum() / 2);
    saveShot(&w.window, QStringLiteral("welcome-short-window-scrolled.png"));
    // The card is narrower than the window by at least 56 points.
    EXPECT_LE(w.welcome().card()->width(), 1000 - 56);
}
