#include "MainWindow.h"

#include <QAction>
#include <QApplication>
#include <QMenuBar>
#include <QTimer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

TEST(MainWindow, ShowsTitledWindowWithFileQuit)
{
    MainWindow window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Ferrowind"));

    const auto menus = window.menuBar()->actions();
    ASSERT_FALSE(menus.isEmpty());
    EXPECT_EQ(menus.first()->text().remove(QLatin1Char('&')), QStringLiteral("File"));
    EXPECT_EQ(window.quitAction()->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));
}

TEST(MainWindow, QuitEndsTheEventLoop)
{
    MainWindow window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    // If Quit did nothing, the guard would end the loop with a distinct code.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(42); });
    guard.start(10000);

    QTimer::singleShot(0, &window, [&window] { window.quitAction()->trigger(); });
    EXPECT_EQ(QCoreApplication::exec(), 0);
}
