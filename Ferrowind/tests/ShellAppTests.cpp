#include "ActivityLog.h"
#include "AppDelegate.h"
#include "WindowStaging.h"

#include <QApplication>
#include "MainWindow.h"
#include "Settings.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

TEST(QuitConfirmation, TitleCountsBothKindsOnlyWhenBothAreActive)
{
    struct Case {
        int uploads, downloads;
        const char* message;
        int paragraphs;
    };
    const Case cases[] = {
        {3, 1, "Quit while 4 transfers are in progress?", 2},
        {0, 1, "Quit while 1 download is in progress?", 1},
        {0, 2, "Quit while 2 downloads are in progress?", 1},
        {1, 0, "Quit while 1 upload is in progress?", 1},
        {5, 0, "Quit while 5 uploads are in progress?", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AppDelegate::quitAlertMessage(c.uploads, c.downloads), c.message);
        EXPECT_EQ(AppDelegate::quitAlertDetail(c.uploads, c.downloads).size(), c.paragraphs);
    }
    const QStringList both = AppDelegate::quitAlertDetail(3, 1);
    EXPECT_TRUE(both[0].startsWith("An interrupted upload leaves the parts already sent"));
    EXPECT_EQ(both[1], "Interrupted downloads leave incomplete files behind.");
}

TEST(QuitConfirmation, NothingActiveOrNoQueueQuitsWithoutAsking)
{
    AppDelegate delegate;
    EXPECT_TRUE(delegate.shouldTerminate(nullptr));
    delegate.setQueue([] { return AppDelegate::ActiveTransfers{0, 0}; });
    EXPECT_TRUE(delegate.shouldTerminate(nullptr));
}

TEST(ToolbarLabels, StoredTextMapsToAStyleAndBack)
{
    EXPECT_EQ(toolbarLabelStyle("titleAndIcon"), Qt::ToolButtonTextUnderIcon);
    EXPECT_EQ(toolbarLabelStyle("titleOnly"), Qt::ToolButtonTextOnly);
    for (const char* other : {"iconOnly", "", "TitleOnly", "titleonly"})
        EXPECT_EQ(toolbarLabelStyle(other), Qt::ToolButtonIconOnly) << other;
    EXPECT_EQ(toolbarLabelSetting(Qt::ToolButtonIconOnly), "iconOnly");
    EXPECT_EQ(toolbarLabelSetting(Qt::ToolButtonTextUnderIcon), "titleAndIcon");
    EXPECT_EQ(toolbarLabelSetting(Qt::ToolButtonTextOnly), "titleOnly");
}

TEST(LaunchDefaults, RegisteredTooltipDelayYieldsToAStoredValue)
{
    QTemporaryDir dir;
    Settings settings(dir.filePath("settings.ini"));
    ActivityLog log(settings, QString());
    AppDelegate delegate;
    delegate.willFinishLaunching(*qApp, settings, log, LaunchArguments{});
    EXPECT_EQ(settings.value("NSInitialToolTipDelay").toInt(), 400);
    settings.setValue("NSInitialToolTipDelay", 900);
    EXPECT_EQ(settings.value("NSInitialToolTipDelay").toInt(), 900);
}
