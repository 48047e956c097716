#include <QApplication>
#include <QStandardPaths>

#include <gtest/gtest.h>

// Application tests need a QApplication for widgets, clipboards and queued invocations; test mode keeps
// QStandardPaths (and so settings, logs and stores) away from a person's real folders.
int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    QApplication::setOrganizationName("Ferrowind Tests");
    QApplication::setApplicationName("Ferrowind Tests");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
