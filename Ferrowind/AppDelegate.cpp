/*
 * Does the launch set-up and guards quitting. At launch it registers the tool-tip delay default
 * and picks an icon theme when none is set. It installs the column and menu monitors, applies the
 * appearance and wraps the resulting style. It also connects the session's end to `sessionEnding`.
 * `activeWork` gathers non-transfer counts from the replication callback, or else from
 * `ConfirmedWork`, and transfer counts from the queue callback. `shouldTerminate` asks only when
 * something is active. `requestQuit`, `sessionEnding` and `endWithoutAsking` mark the quit through
 * `setQuitting`, which also sets the file-wide pointer behind `quitConfirmed`. The static
 * `quitAlert…` functions turn counts into the question's title, message and paragraphs.
 */
#include "Ferrowind/AppDelegate.h"

#include "Ferrowind/ActivityLog.h"
#include "Ferrowind/BrowserModel.h"
#include "Ferrowind/BucketsModel.h"
#include "Ferrowind/Cleanup.h"
#include "Ferrowind/ColumnAutoFit.h"
#include "Ferrowind/ConfirmedWork.h"
#include "Ferrowind/CopyMoveRunner.h"
#include "Ferrowind/KeySyncSwitch.h"
#include "Ferrowind/KeysModel.h"
#include "Ferrowind/ListingBackgroundMenu.h"
#include "Ferrowind/ReplicationRunner.h"
#include "Ferrowind/Settings.h"
#include "Ferrowind/StrandedFiles.h"
#include "Ferrowind/TransferQueue.h"
#include "Ferrowind/WindowStaging.h"

#include <QApplication>
#include <QCoreApplication>
#include <QIcon>
#include <QMessageBox>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QSessionManager>
#include <QStyle>
#include <QWidget>

namespace {

// The delegate whose quit is confirmed, if any. GUI thread.
AppDelegate* g_quitting = nullptr;

} // namespace

AppDelegate::AppDelegate(QObject* parent) : QObject(parent) {}

AppDelegate::~AppDelegate()
{
    // Clears the file-wide pointer so that `quitConfirmed` does not keep answering true through a
    // destroyed delegate.
    setQuitting(false);
}

bool AppDelegate::quitConfirmed()
{
    return g_quitting != nullptr;
}

void AppDelegate::setQuitting(bool quitting)
{
    m_quitting = quitting;
    // Clearing resets the pointer only when this delegate set it, so one delegate cannot withdraw
    // another's confirmed quit.
    if (quitting)
        g_quitting = this;
    else if (g_quitting == this)
        g_quitting = nullptr;
}

namespace {

const QString kToolTipDelayKey = QStringLiteral("NSInitialToolTipDelay");

// The application's style as it was, with its tool tips shown after the "NSInitialToolTipDelay" setting
// (milliseconds; the registered 400 unless the user stored another), read each time one is about to show.
class ToolTipDelayStyle : public QProxyStyle {
public:
    ToolTipDelayStyle(const QString& baseStyle, Settings& settings) : QProxyStyle(baseStyle), m_settings(&settings) {}

    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override
    {
        // The settings are held through a QPointer, so once they are gone the base style's delay
        // is used. A stored value that is not an integer, or is negative, also falls back to the
        // base hint.
        if (hint == SH_ToolTip_WakeUpDelay && m_settings) {
            bool ok = false;
            const int delay = m_settings->value(kToolTipDelayKey).toInt(&ok);
            if (ok && delay >= 0)
                return delay;
        }
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }

private:
    QPointer<Settings> m_settings;
};

} // namespace

void AppDelegate::willFinishLaunching(QApplication& application, Settings& settings, ActivityLog& log,
                                      const LaunchArguments& arguments)
{
    // A stored value wins over the registered one.
    settings.registerDefaults({{kToolTipDelayKey, 400}});
    // An icon theme already chosen by the platform is kept.
    if (QIcon::themeName().isEmpty())
        QIcon::setThemeName(QStringLiteral("Adwaita"));
    installColumnFitMonitor(application, log);
    installBackgroundMenuMonitor(application);
    applyLaunchAppearance(application, arguments);
    // After the appearance, which may choose the style this one wraps; the palette set there stays.
    application.setStyle(new ToolTipDelayStyle(application.style()->name(), settings));
    // A direct connection runs `sessionEnding` inside the signal, while the session manager passed
    // to it can still be asked, released or cancelled.
    connect(&application, &QGuiApplication::commitDataRequest, this, &AppDelegate::sessionEnding,
            Qt::DirectConnection);
}

QString AppDelegate::quitAlertTitle(int uploads, int downloads)
{
    // Two uploads and one download give "3 transfers are in progress". One upload alone gives "1
    // upload is in progress", and four downloads give "4 downloads are in progress".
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
    return TransferQueue::quitParagraphs(uploads, downloads);
}

QString AppDelegate::quitAlertMessage(int uploads, int downloads)
{
    return QStringLiteral("Quit while ") + quitAlertTitle(uploads, downloads) + u'?';
}

namespace {

QString counted(int count, const QString& one, const QString& many)
{
    // `counted(1, "a bucket is", "buckets are")` gives "a bucket is", while a count of 3 gives "3
    // buckets are".
    return count == 1 ? one : QString::number(count) + QLatin1Char(' ') + many;
}

} // namespace

// The first kind in this order with any work names the title, so transfers win over everything
// else. Repairs have no test of their own: active work made up only of repairs reaches the last
// line.
QString AppDelegate::quitAlertTitle(const ActiveWork& active)
{
    if (active.transfers())
        return quitAlertTitle(active.uploads, active.downloads);
    if (active.replicationSetUps >= 1)
        return counted(active.replicationSetUps, QStringLiteral("a replication is"), QStringLiteral("replications are")) +
               QStringLiteral(" being set up");
    if (active.replicationRemovals >= 1)
        return counted(active.replicationRemovals, QStringLiteral("a replication is"),
                       QStringLiteral("replications are")) +
               QStringLiteral(" being removed");
    if (active.bucketDeletions >= 1)
        return counted(active.bucketDeletions, QStringLiteral("a bucket is"), QStringLiteral("buckets are")) +
               QStringLiteral(" being deleted");
    if (active.keyChanges >= 1)
        return QStringLiteral("application keys are being changed");
    if (active.keySyncs >= 1)
        return QStringLiteral("key sync is being switched");
    if (active.fileDeletions >= 1)
        return QStringLiteral("files are being deleted");
    if (active.fileChanges >= 1)
        return QStringLiteral("files are being changed");
    if (active.bucketCreations >= 1)
        return counted(active.bucketCreations, QStringLiteral("a bucket is"), QStringLiteral("buckets are")) +
               QStringLiteral(" being created");
    if (active.bucketChanges >= 1)
        return QStringLiteral("bucket settings are being saved");
    if (active.cleanups >= 1)
        return counted(active.cleanups, QStringLiteral("a bucket is"), QStringLiteral("buckets are")) +
               QStringLiteral(" being cleaned up");
    if (active.copyMoves >= 1)
        return QStringLiteral("files are being copied or moved");
    if (active.unshownKeys >= 1)
        return counted(active.unshownKeys, QStringLiteral("a new application key has"),
                       QStringLiteral("new application keys have")) +
               QStringLiteral(" not been shown");
    return QStringLiteral("new versions of failed files are being made");
}

// Unlike the title, the detail adds a paragraph for every kind under way, in a fixed order after
// the transfer paragraphs.
QStringList AppDelegate::quitAlertDetail(const ActiveWork& active)
{
    // Each kind's paragraph lives beside the stop it describes.
    QStringList paragraphs = quitAlertDetail(active.uploads, active.downloads);
    if (active.replicationSetUps >= 1)
        paragraphs << ReplicationRunner::setUpQuitParagraph();
    if (active.replicationRemovals >= 1)
        paragraphs << ReplicationRunner::removalQuitParagraph();
    if (active.repairs >= 1)
        paragraphs << StrandedFilesRunner::quitParagraph();
    if (active.bucketDeletions >= 1)
        paragraphs << BucketsModel::deletionQuitParagraph();
    if (active.keyChanges >= 1)
        paragraphs << KeysModel::changeQuitParagraph();
    if (active.keySyncs >= 1)
        paragraphs << KeySyncSwitch::quitParagraph();
    // File deletions and file changes share a single paragraph.
    if (active.fileDeletions + active.fileChanges >= 1)
        paragraphs << BrowserModel::fileWorkQuitParagraph();
    if (active.bucketCreations >= 1)
        paragraphs << BucketsModel::creationQuitParagraph();
    if (active.bucketChanges >= 1)
        paragraphs << BucketsModel::changeQuitParagraph();
    if (active.cleanups >= 1)
        paragraphs << CleanupRunner::quitParagraph();
    if (active.copyMoves >= 1)
        paragraphs << CopyMoveRunner::quitParagraph();
    if (active.unshownKeys >= 1)
        paragraphs << KeysModel::unshownKeyQuitParagraph();
    return paragraphs;
}

QString AppDelegate::quitAlertMessage(const ActiveWork& active)
{
    // The title follows "Quit while", so with three bucket deletions the message reads "Quit while
    // 3 buckets are being deleted?".
    return QStringLiteral("Quit while ") + quitAlertTitle(active) + u'?';
}

AppDelegate::ActiveWork AppDelegate::activeWork() const
{
    ActiveWork active;
    // A set replication callback supplies all the non-transfer counts, and `ConfirmedWork` is not
    // read at all.
    if (m_replication) {
        active = m_replication();
    } else {
        const auto running = ConfirmedWork::shared().running();
        active.replicationSetUps = running.setUps;
        active.replicationRemovals = running.removals;
        active.repairs = running.repairs;
        active.keyChanges = running.keyChanges;
        active.keySyncs = running.keySyncs;
        active.bucketDeletions = running.bucketDeletions;
        active.fileDeletions = running.fileDeletions;
        active.fileChanges = running.fileChanges;
        active.bucketChanges = running.bucketChanges;
        active.cleanups = running.cleanups;
        active.copyMoves = running.copyMoves;
        active.unshownKeys = running.unshownKeys;
        active.bucketCreations = running.bucketCreations;
    }
    // Transfers come from the queue alone.
    const ActiveWork transfers = m_queue ? m_queue() : ActiveWork{};
    active.uploads = transfers.uploads;
    active.downloads = transfers.downloads;
    return active;
}

bool AppDelegate::shouldTerminate(QWidget* parent)
{
    const ActiveWork active = activeWork();
    // With nothing active, quitting goes ahead without a question.
    if (!active.transfers() && !active.confirmedWork())
        return true;
    // A question set through `setQuestion` takes the alert's place entirely.
    if (m_question)
        return m_question(parent, active);
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Ferrowind"), quitAlertMessage(active), QMessageBox::NoButton,
                    parent);
    box.setObjectName(QStringLiteral("quitConfirmation"));
    box.setInformativeText(quitAlertDetail(active).join(QStringLiteral("\n\n")));
    QPushButton* quit = box.addButton(QStringLiteral("Quit Anyway"), QMessageBox::DestructiveRole);
    QPushButton* keep = box.addButton(QStringLiteral("Keep Working"), QMessageBox::RejectRole);
    // "Keep Working" is both the default and the escape button, so pressing Return or Escape does
    // not quit.
    box.setDefaultButton(keep);
    box.setEscapeButton(keep);
    box.exec();
    return box.clickedButton() == quit;
}

bool AppDelegate::requestQuit(QWidget* parent)
{
    // A quit already confirmed is not asked about again.
    if (m_quitting)
        return true;
    if (!shouldTerminate(parent))
        return false;
    setQuitting(true);
    // `quit` only asks the event loop to end. Any visible top-level window still open afterwards,
    // popups and tool tips aside, withdraws the confirmation.
    QCoreApplication::quit();
    // A window that stayed open (or no running event loop) means the application goes on: the next quit asks
    // again.
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible() && window->windowType() != Qt::Popup && window->windowType() != Qt::ToolTip) {
            setQuitting(false);
            break;
        }
    return true;
}

void AppDelegate::sessionEnding(QSessionManager& manager)
{
    if (m_quitting)
        return;
    // When the session allows no question, the quit is confirmed and recorded as ended without
    // asking.
    if (!manager.allowsInteraction()) {
        setQuitting(true); // the session ends without a chance to ask
        m_endedWithoutAsking = true;
        return;
    }
    const bool quit = shouldTerminate(nullptr);
    // The manager is released once the question has been answered. On "Keep Working" the cancel
    // asks the session to stop its logout.
    manager.release();
    if (quit)
        setQuitting(true);
    else
        manager.cancel();
}

void AppDelegate::endWithoutAsking()
{
    // A quit the user already confirmed keeps counting as asked, even when a signal ends it.
    if (!m_quitting)
        m_endedWithoutAsking = true;
    setQuitting(true);
    QCoreApplication::quit();
    // Nothing will ask again, and the process must end: a window that still refused to close does not hold it.
    QCoreApplication::exit(0);
}
