/*
 * Builds an emulator world with two accounts: one with five buckets and a read-only key, and one
 * empty. Three keys are stored and the window opens on the remembered one. The test checks the
 * header, the sidebar's bucket rows and the key switcher's card and groups, then switches to the
 * other account from the popover. When FERROWIND_SHOTS is set, the window, the popover and the
 * whole screen are saved as PNG files.
 */
#include "support/ShellTestSupport.h"

#include "KeySwitcherHeader.h"
#include "KeySwitcherPopover.h"
#include "MainWindow.h"
#include "RootView.h"
#include "Sidebar.h"

#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QtTest/QTest>

#include <gtest/gtest.h>

// Opens the main window on the emulator with two accounts and opens the key switcher, checking what a person
// sees. With FERROWIND_SHOTS set to a folder it also saves pictures of both for a look by eye.
TEST(ShellScreens, ConnectedWindowAndOpenKeySwitcher)
{
    ShellWorld world;
    const auto studio = world.emulator.createAccount();
    for (const char* name : {"archive-2019", "client-deliveries", "photos", "raw-footage", "website"})
        world.emulator.createBucket(studio.accountID, name, std::string(name) == "website" ? "allPublic" : "allPrivate");
    const auto readOnly = world.emulator.createKey(studio.accountID, {"listBuckets", "listFiles", "readFiles", "shareFiles"});
    const auto home = world.emulator.createAccount();
    world.keychain->saveAccountName(QStringLiteral("Studio"), QString::fromStdString(studio.accountID));
    world.keychain->saveAccountName(QStringLiteral("Home"), QString::fromStdString(home.accountID));
    world.store(studio, QStringLiteral("Studio master"));
    world.store(readOnly, QStringLiteral("Reviewer"));
    world.store(home, QStringLiteral("Home master"));
    // Remembering the Studio master key's ID makes startup connect that key.
    world.settings->setValue("lastKeyID", QString::fromStdString(studio.keyID));

    MainWindow window(world.appServices());
    window.resize(1300, 800);
    RootView& root = *window.rootView();
    // waitForSwitch runs the show and returns once the first key switch has finished.
    ASSERT_TRUE(waitForSwitch(root, [&] { window.show(); }));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(root.switcherHeader()->accountText(), "Studio");
    EXPECT_EQ(root.switcherHeader()->keyText(), "Studio master");
    // The first seven rows come before the bucket rows, which are listed by name.
    EXPECT_EQ(root.sidebar()->list()->rowTexts().mid(7),
              (QStringList{"archive-2019", "client-deliveries", "photos", "raw-footage", "website"}));

    const QString shots = qEnvironmentVariable("FERROWIND_SHOTS");
    // Does nothing when FERROWIND_SHOTS is unset, so normal runs write no files.
    auto save = [&](QWidget* widget, const QString& name) {
        if (shots.isEmpty())
            return;
        QDir().mkpath(shots);
        EXPECT_TRUE(widget->grab().save(QDir(shots).filePath(name)));
    };
    // A zero wait processes pending events, so the grab shows the window as laid out.
    QTest::qWait(0);
    save(&window, QStringLiteral("main-window-connected.png"));

    root.setSwitcherOpen(true);
    KeySwitcherPopover* popover = root.switcherPopover();
    ASSERT_NE(popover, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(popover));
    ASSERT_TRUE(popover->content().card.has_value());
    EXPECT_EQ(popover->content().card->title, "Studio master");
    EXPECT_TRUE(popover->content().card->isMaster);
    // Home's group comes first, then Studio with its region. The Reviewer key is listed under
    // Studio, and the card describes the connected Studio master key.
    ASSERT_EQ(popover->content().groups.size(), 2);
    EXPECT_EQ(popover->content().groups[0].title, "Home");
    EXPECT_EQ(popover->content().groups[1].title, QStringLiteral("Studio \u00B7 US West"));
    EXPECT_EQ(popover->content().card->region, QStringLiteral("US West (us-west-004)"));
    EXPECT_EQ(popover->content().card->permits, "Everything, including managing keys");
    EXPECT_EQ(root.switcherHeader()->content().regionTag, "US");
    EXPECT_EQ(popover->content().groups[1].rows.front().title, "Reviewer");
    save(popover, QStringLiteral("key-switcher-open.png"));
    if (!shots.isEmpty()) {
        // The whole screen, so the popover is seen where it hangs from the header.
        if (QScreen* screen = QGuiApplication::primaryScreen())
            screen->grabWindow(0).save(QDir(shots).filePath(QStringLiteral("key-switcher-screen.png")));
    }

    // Switching from the popover connects the other account's key and lists its (empty) bucket list.
    ASSERT_TRUE(waitForSwitch(root, [&] {
        // The first row of the Home group is the Home master key. The popover is closed before
        // switching to it.
        const auto& row = popover->content().groups[0].rows.front();
        root.setSwitcherOpen(false);
        root.switchToKey(row.key);
    }));
    EXPECT_EQ(root.switcherHeader()->keyText(), "Home master");
    // The Home account has no buckets, so the sidebar's last row is Browse.
    EXPECT_EQ(root.sidebar()->list()->rowTexts().last(), "Browse");
}
