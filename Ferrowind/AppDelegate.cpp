#include "Ferrowind/AppDelegate.h"

#include "Ferrowind/ActivityLog.h"
#include "Ferrowind/ColumnAutoFit.h"
#include "Ferrowind/ListingBackgroundMenu.h"
#include "Ferrowind/Settings.h"
#include "Ferrowind/WindowStaging.h"

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QPushButton>
#include <QSessionManager>

AppDelegate::AppDelegate(QObject* parent) : QObject(parent) {}

void AppDelegate::willFinishLaunching(QApplication& application, Settings& settings, ActivityLog& log,
                                      const LaunchArguments& arguments)
{
    // Kept registered so the value is there for a platform that reads it; a stored value wins.
    settings.registerDefaults({{QStringLiteral("NSInitialToolTipDelay"), 400}});
    if (QIcon::themeName().isEmpty())
        QIcon::setThemeName(QStringLiteral("Adwaita"));
    installColumnFitMonitor(application, log);
    installBackgroundMenuMonitor(application);
    applyLaunchAppearance(application, arguments);
    connect(&application, &QGuiApplication::commitDataRequest, this, &AppDelegate::sessionEnding,
            Qt::DirectConnection);
}

QString AppDelegate::quitAlertTitle(int uploads, int downloads)
{
    if (uploads >= 1 && downloads >= 1)
        return QString::number(uploads + downloads) + QStringLiteral(" transfers are in progress");
    if (uploads >= 1)
        return QString::number(uploads) + QStringLiteral(" upload")
            + (uploads == 1 ? QStringLiteral(" is") : QStringLiteral("s are")) + QStringLiteral(" in progress");
    return QString::number(downloads) + QStringLiteral(" download")
        + (downloads == 1 ? QStringLiteral(" is") : QStringLiteral("s are")) + QStringLiteral(" in progress");
}

QStringList AppDelegate::quitAlertDetail(int uploads, int downloads)
{
    QStringList paragraphs;
    if (uploads >= 1)
        paragraphs << QStringLiteral(
            "An interrupted upload leaves the parts already sent stored on B2 and billed, in a file that will not "
            "appear in any ordinary listing. Ferrowind shows these under the bucket so they can be resumed or "
            "cancelled - but only if you come back to it.");
    if (downloads >= 1)
        paragraphs << QStringLiteral("Interrupted downloads leave incomplete files behind.");
    return paragraphs;
}

QString AppDelegate::quitAlertMessage(int uploads, int downloads)
{
    return QStringLiteral("Quit while ") + quitAlertTitle(uploads, downloads) + u'?';
}

bool AppDelegate::shouldTerminate(QWidget* parent)
{
    if (!m_queue)
        return true;
    const ActiveTransfers active = m_queue();
    if (active.uploads + active.downloads == 0)
        return true;
    if (m_question)
        return m_question(parent, active);
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Ferrowind"),
                    quitAlertMessage(active.uploads, active.downloads), QMessageBox::NoButton, parent);
    box.setObjectName(QStringLiteral("quitConfirmation"));
    box.setInformativeText(quitAlertDetail(active.uploads, active.downloads).join(QStringLiteral("\n\n")));
    QPushButton* quit = box.addButton(QStringLiteral("Quit Anyway"), QMessageBox::DestructiveRole);
    QPushButton* keep = box.addButton(QStringLiteral("Keep Working"), QMessageBox::RejectRole);
    box.setDefaultButton(keep);
    box.setEscapeButton(keep);
    box.exec();
    return box.clickedButton() == quit;
}

bool AppDelegate::requestQuit(QWidget* parent)
{
    if (m_quitting)
        return true;
    if (!shouldTerminate(parent))
        return false;
    m_quitting = true;
    QCoreApplication::quit();
    // A window that stayed open (or no running event loop) means the application goes on: the next quit asks
    // again.
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible() && window->windowType() != Qt::Popup && window->windowType() != Qt::ToolTip) {
            m_quitting = false;
            break;
        }
    return true;
}

void AppDelegate::sessionEnding(QSessionManager& manager)
{
    if (m_quitting)
        return;
    if (!manager.allowsInteraction()) {
        m_quitting = true; // the session ends without a chance to ask
        return;
    }
    const bool quit = shouldTerminate(nullptr);
    manager.release();
    if (quit)
        m_quitting = true;
    else
        manager.cancel();
}
