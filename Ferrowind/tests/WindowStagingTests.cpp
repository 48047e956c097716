/*
 * Tests the launch arguments that stage windows and pick an appearance. parseFrameArgument turns
 * "x,y,width,height" text into a rectangle or nothing. LaunchArguments reads "-key value" pairs
 * from an argument list. launchAppearance and applyLaunchAppearance turn the appearance word into
 * a palette and install it on the application. stageWindow and placeStagedWindow move a widget to
 * the parsed frame. The tests need a running QApplication, and the placement test waits on the
 * real window system.
 */
#include "WindowStaging.h"

#include <QApplication>
#include <QScreen>
#include <QWidget>
#include <QtTest/QTest>

#include <gtest/gtest.h>

TEST(WindowStaging, ParsesFrameArguments)
{
    struct Case {
        std::optional<QString> text;
        std::optional<QRectF> expected;
    };
    // The first three cases give this same rectangle, so spaces and tabs around commas and
    // exponent notation are accepted.
    const QRectF standard(100, 50, 1200, 800);
    // Rejected inputs include another separator, three or five fields, an empty field, a zero or
    // negative size, nan, a unit suffix and a space inside a number. A negative origin and
    // fractional values are kept as given.
    const Case cases[] = {
        {QStringLiteral("100,50,1200,800"), standard},
        {QStringLiteral("100 , 50 ,\t1200 , 800"), standard},
        {QStringLiteral("1e2,5e1,1.2e3,8e2"), standard},
        {QStringLiteral("-300,-20,800,600"), QRectF(-300, -20, 800, 600)},
        {QStringLiteral("0.5,0,10.25,20"), QRectF(0.5, 0, 10.25, 20)},
        {QStringLiteral("100;50;1200;800"), std::nullopt},
        {QStringLiteral("100,50,1200"), std::nullopt},
        {QStringLiteral("100,50,1200,800,1"), std::nullopt},
        {QStringLiteral("100,,1200,800"), std::nullopt},
        {QStringLiteral("100,50,1200,"), std::nullopt},
        {QStringLiteral("100,50,0,800"), std::nullopt},
        {QStringLiteral("100,50,1200,-1"), std::nullopt},
        {QStringLiteral("100,50,nan,800"), std::nullopt},
        {QStringLiteral("100,50,1200,800px"), std::nullopt},
        {QStringLiteral("100,50,1 200,800"), std::nullopt},
        {QStringLiteral("1,5,12,8"), QRectF(1, 5, 12, 8)},
        {QString(), std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseFrameArgument(c.text), c.expected) << c.text.value_or(QStringLiteral("<none>")).toStdString();
}

TEST(WindowStaging, ReadsDashKeyValuePairs)
{
    const LaunchArguments arguments({"ferrowind", "-windowFrame", "-300,-20,800,600", "-appearance", "dark",
                                     "-appearance", "Light", "-activityLogFrame"});
    // A value that starts with a dash, like "-300,...", is still read as the value of the key
    // before it.
    EXPECT_EQ(arguments.value(QStringLiteral("windowFrame")), std::optional<QString>("-300,-20,800,600"));
    // When a key repeats, the later pair wins, so "Light" replaces "dark".
    EXPECT_EQ(arguments.value(QStringLiteral("appearance")), std::optional<QString>("Light"));
    // A trailing key with no value after it yields nothing.
    EXPECT_EQ(arguments.value(QStringLiteral("activityLogFrame")), std::nullopt);
    // The program name at the front is never read as a key.
    EXPECT_EQ(arguments.value(QStringLiteral("ferrowind")), std::nullopt);
}

TEST(WindowStaging, AppearanceWordsInAnyCase)
{
    struct Case {
        const char* word;
        std::optional<Appearance> expected;
    };
    // Matching ignores case but not surrounding spaces, and unknown words such as "dim" give
    // nothing.
    const Case cases[] = {
        {"dark", Appearance::dark}, {"DARK", Appearance::dark}, {"Dark", Appearance::dark},
        {"light", Appearance::light}, {"LiGhT", Appearance::light}, {"dark ", std::nullopt},
        {" dark", std::nullopt}, {"dim", std::nullopt},
    };
    for (const Case& c : cases) {
        const LaunchArguments arguments({"ferrowind", "-appearance", QString::fromUtf8(c.word)});
        EXPECT_EQ(launchAppearance(arguments), c.expected) << c.word;
    }
    EXPECT_EQ(launchAppearance(LaunchArguments({"ferrowind"})), std::nullopt);
    // QColor lightness runs from 0 to 255, so these bounds require a clearly dark and a clearly
    // light window colour.
    EXPECT_LT(appearancePalette(Appearance::dark).color(QPalette::Window).lightness(), 80);
    EXPECT_GT(appearancePalette(Appearance::light).color(QPalette::Window).lightness(), 180);
}

TEST(WindowStaging, AppliesTheDarkPaletteToTheApplication)
{
    // The application palette is process-wide, so it is saved here and restored at the end to keep
    // later tests unaffected.
    const QPalette before = QApplication::palette();
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    ASSERT_NE(app, nullptr);
    // An unknown word reports false and must leave the palette untouched.
    EXPECT_FALSE(applyLaunchAppearance(*app, LaunchArguments({"ferrowind", "-appearance", "dim"})));
    EXPECT_EQ(QApplication::palette(), before);
    EXPECT_TRUE(applyLaunchAppearance(*app, LaunchArguments({"ferrowind", "-appearance", "Dark"})));
    QWidget later; // a window opened afterwards follows it too
    EXPECT_EQ(later.palette().color(QPalette::Window), appearancePalette(Appearance::dark).color(QPalette::Window));
    QApplication::setPalette(before);
}

TEST(WindowStaging, PlacesTheWindowOnceAfterItIsFirstShown)
{
    // Frame coordinates are checked relative to the primary screen's top-left corner.
    const QPoint origin = QGuiApplication::primaryScreen()->geometry().topLeft();
    QWidget window;
    window.resize(300, 200);
    // The frame is staged before show(), and placement happens once the window is first shown.
    stageWindow(&window, QStringLiteral("windowFrame"),
                LaunchArguments({"ferrowind", "-windowFrame", "100,50,640,480"}));
    window.show();
    // The window system applies geometry asynchronously, so the test polls for up to five seconds.
    // The frame geometry, decorations included, is expected to match 640x480.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.frameGeometry().topLeft() == origin + QPoint(100, 50); }, 5000));
    EXPECT_EQ(window.frameGeometry().size(), QSize(640, 480));

    // Later shows leave a moved window where the person put it.
    window.move(origin + QPoint(10, 10));
    window.hide();
    window.show();
    // Pending events get a chance to run so that any placement reacting to the second show would
    // have happened before the check.
    QCoreApplication::processEvents();
    EXPECT_EQ(window.frameGeometry().topLeft(), origin + QPoint(10, 10));
}

TEST(WindowStaging, AMalformedFrameLeavesTheWindowAlone)
{
    QWidget window;
    window.setGeometry(20, 30, 300, 200);
    const QRect before = window.geometry();
    // placeStagedWindow is called directly without showing the window. A zero width and then a
    // missing argument must both leave the geometry unchanged.
    placeStagedWindow(&window, QStringLiteral("windowFrame"),
                      LaunchArguments({"ferrowind", "-windowFrame", "100,50,0,800"}));
    placeStagedWindow(&window, QStringLiteral("windowFrame"), LaunchArguments({"ferrowind"}));
    EXPECT_EQ(window.geometry(), before);
}
