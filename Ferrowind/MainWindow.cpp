/*
 * Builds one main window around a RootView: it sets up the Quit and Close actions, hands a set of
 * hooks to WindowMenus for the menu bar, and keeps a pane toolbar in step with the pane's current
 * commands. Changes to the pane or to the transfers flag only queue a toolbar rebuild.
 * updateToolbar then compares a text description of what would be shown with the last one, and
 * repopulates only when the two differ. The toolbar's actions never hold the pane's closures; when
 * clicked, they look up the command with the same field or index in m_toolbarCommands, so a
 * refresh that skips the rebuild still runs current commands. The root view starts once, on the
 * first show, and closing the last visible main window becomes a quit request.
 */
#include "Ferrowind/MainWindow.h"

#include "Ferrowind/AppContext.h"
#include "Ferrowind/AppDelegate.h"
#include "Ferrowind/DetailRouter.h"
#include "Ferrowind/HelpPages.h"
#include "Ferrowind/Menus.h"
#include "Ferrowind/PaneToolbar.h"
#include "Ferrowind/ReviewSheet.h"
#include "Ferrowind/RootView.h"
#include "Ferrowind/Settings.h"
#include "Ferrowind/Sidebar.h"
#include "Ferrowind/Updater.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QSplitter>
#include <QTimer>
#include <QToolBar>
#include <QUrl>

#include <utility>

namespace {
// Settings key for the toolbar label style: read at construction and whenever Settings reports
// that key changed, and written from the toolbar's context menu.
const QString kToolbarLabels = QStringLiteral("toolbar.labels");

// Every single command of a pane's set: the toolbar's actions run them through the window.
constexpr std::optional<PaneCommand> PaneCommands::*kCommandFields[] = {
    &PaneCommands::newItem,     &PaneCommands::newFolder,    &PaneCommands::copyItems,     &PaneCommands::paste,
    &PaneCommands::moveHere,    &PaneCommands::upload,       &PaneCommands::download,      &PaneCommands::quickLook,
    &PaneCommands::getInfo,     &PaneCommands::hide,         &PaneCommands::unhide,        &PaneCommands::delete_,
    &PaneCommands::refresh,     &PaneCommands::reveal,       &PaneCommands::newObject,     &PaneCommands::editObject,
    &PaneCommands::deleteObject, &PaneCommands::replicate,   &PaneCommands::scanBucket,    &PaneCommands::cleanUp,
    &PaneCommands::scanAll,     &PaneCommands::checkProgress, &PaneCommands::checkAll,     &PaneCommands::pauseResume,
    &PaneCommands::removeJob,   &PaneCommands::finishMigration, &PaneCommands::find};

QString flag(bool value)
{
    return value ? QStringLiteral("1") : QStringLiteral("0");
}

// What PaneToolbar::populate shows for these inputs, one line per thing shown.
QStringList toolbarLook(const PaneCommands& commands, const PaneToolbar::Transfers& transfers,
                        const PaneToolbarWidgets& widgets)
{
    using namespace PaneToolbarLayout;
    QStringList look;
    // Each item becomes one tab-separated line: slot, label, symbol, enabled flag, tool tip, and
    // whether it has a runnable command. Comparing these lists is how updateToolbar tells whether
    // anything visible changed.
    auto addItems = [&look](const std::vector<Item>& items) {
        for (const Item& item : items)
            look << rawValue(item.slot) + QLatin1Char('\t') + item.label() + QLatin1Char('\t') + item.symbol() +
                        QLatin1Char('\t') + flag(item.isEnabled()) + QLatin1Char('\t') + item.toolTip() +
                        QLatin1Char('\t') + flag(item.command && item.command->run);
    };
    addItems(items(commands));
    // The "share" marker separates the share-link lines from the item lines before and after them.
    look << QStringLiteral("share");
    for (const PaneCommand& link : commands.shareLinks)
        look << link.title + QLatin1Char('\t') + link.help.value_or(QString()) + QLatin1Char('\t') + flag(bool(link.run));
    addItems(trailingItems(commands));
    // The two flags are joined with no tab between them; for example, active and not showing gives
    // "transfers\t10".
    look << QStringLiteral("transfers\t") + flag(transfers.active) + flag(transfers.showing);
    // The borrowed widgets are compared by address, so handing over different widget objects
    // forces a rebuild even when the commands are the same.
    look << QStringLiteral("widgets\t") + QString::number(quintptr(widgets.principal)) + QLatin1Char('\t') +
                QString::number(quintptr(widgets.trailing));
    return look;
}
} // namespace

// Any unknown or empty stored value falls back to icon only.
Qt::ToolButtonStyle toolbarLabelStyle(const QString& stored)
{
    if (stored == QLatin1String("titleAndIcon"))
        return Qt::ToolButtonTextUnderIcon;
    if (stored == QLatin1String("titleOnly"))
        return Qt::ToolButtonTextOnly;
    return Qt::ToolButtonIconOnly;
}

// Inverse of toolbarLabelStyle, except that TextBesideIcon is also saved as "titleAndIcon" and so
// comes back as TextUnderIcon. Any other style, such as following the system style, is saved as
// "iconOnly".
QString toolbarLabelSetting(Qt::ToolButtonStyle style)
{
    switch (style) {
    case Qt::ToolButtonTextUnderIcon:
    case Qt::ToolButtonTextBesideIcon:
        return QStringLiteral("titleAndIcon");
    case Qt::ToolButtonTextOnly:
        return QStringLiteral("titleOnly");
    default:
        return QStringLiteral("iconOnly");
    }
}

MainWindow::MainWindow(AppServices services, QWidget* parent) : QMainWindow(parent), m_services(std::move(services))
{
    setWindowTitle(QStringLiteral("Ferrowind"));
    resize(1300, 800);

    // The root view is given a subset of the shared services; the window keeps the whole set in
    // m_services for its menus, quit and settings.
    RootView::Services rootServices{m_services.settings, m_services.context, m_services.log, m_services.keychain,
                                    m_services.processServices, m_services.sync,
                                    m_services.queue, m_services.destination, m_services.resumeStore,
                                    m_services.cleanups, m_services.strandedRuns};
    m_root = new RootView(rootServices, this);
    setCentralWidget(m_root);
    connect(m_root, &RootView::titleChanged, this, &MainWindow::updateTitle);

    m_quitAction = new QAction(QStringLiteral("&Quit"), this);
    m_quitAction->setObjectName(QStringLiteral("file.quit"));
    m_quitAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    // Application-wide context, so Ctrl+Q works while any window of the application is active, not
    // only this one.
    m_quitAction->setShortcutContext(Qt::ApplicationShortcut);
    m_quitAction->setMenuRole(QAction::QuitRole);
    // Queued, so the quit starts after the menu or shortcut handling that triggered it has
    // returned. It prefers the injected quit function, then the delegate's request, and only as a
    // last resort ends the event loop directly.
    connect(
        m_quitAction, &QAction::triggered, this,
        [this] {
            if (m_services.quit)
                m_services.quit();
            else if (m_services.delegate)
                m_services.delegate->requestQuit(this);
            else
                QCoreApplication::quit();
        },
        Qt::QueuedConnection);
    m_closeAction = new QAction(QStringLiteral("Close Window"), this);
    m_closeAction->setObjectName(QStringLiteral("file.close"));
    m_closeAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
    connect(m_closeAction, &QAction::triggered, this, &QWidget::close);

    WindowMenus::Hooks hooks;
    hooks.openActivityLog = m_services.openActivityLog;
    hooks.openSettings = m_services.openSettings;
    hooks.openHelp = [] { QDesktopServices::openUrl(kHelpPageURL); };
    // The feedback hook and the review prompt exist only when a feedback model was supplied;
    // without one, the Help menu gets no Send Feedback item.
    if (m_services.feedback) {
        hooks.sendFeedback = [this] { ReviewSheet::present(*m_services.feedback, this); };
        ReviewPrompt::attach(*m_services.feedback, m_root->splitter(), m_root->detail());
    }
    hooks.about = [this] {
        QMessageBox::about(this, QStringLiteral("About Ferrowind"),
                           QStringLiteral("Ferrowind ") + QCoreApplication::applicationVersion()
                               + QStringLiteral("\nA Backblaze B2 account, from one window."));
    };
    hooks.toggleSidebar = [this] {
        QWidget* sidebar = m_root->sidebar();
        sidebar->setVisible(!sidebar->isVisible());
    };
    // Uses isHidden rather than isVisible, so the View menu's label is right even before the
    // window itself is shown.
    hooks.sidebarVisible = [this] { return !m_root->sidebar()->isHidden(); };
    if (m_services.updater)
        hooks.checkForUpdates = makeCheckForUpdatesAction(*m_services.updater, this, this);
    // Quit and Close belong to this window and are passed in; WindowMenus detaches them before
    // each rebuild so that its menu resets don't delete them.
    hooks.quit = m_quitAction;
    hooks.closeWindow = m_closeAction;
    m_menus = new WindowMenus(menuBar(), m_root->commandsHost(), m_services.context, hooks, this);

    m_toolbar = addToolBar(QStringLiteral("Toolbar"));
    m_toolbar->setObjectName(QStringLiteral("paneToolbar"));
    m_toolbar->setMovable(false);
    m_toolbar->setToolButtonStyle(toolbarLabelStyle(m_services.settings.value(kToolbarLabels).toString()));
    m_toolbar->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_toolbar, &QToolBar::customContextMenuRequested, this, [this](const QPoint& at) {
        // The label style chosen here is written back to "toolbar.labels".
        QMenu menu;
        const std::pair<const char*, Qt::ToolButtonStyle> choices[] = {
            {"Icon Only", Qt::ToolButtonIconOnly},
            {"Icon and Text", Qt::ToolButtonTextUnderIcon},
            {"Text Only", Qt::ToolButtonTextOnly}};
        for (const auto& [title, style] : choices) {
            QAction* a = menu.addAction(QString::fromLatin1(title));
            a->setCheckable(true);
            a->setChecked(m_toolbar->toolButtonStyle() == style);
            connect(a, &QAction::triggered, this, [this, style = style] {
                m_toolbar->setToolButtonStyle(style);
                m_services.settings.setValue(kToolbarLabels, toolbarLabelSetting(style));
            });
        }
        // exec runs a nested event loop; the menu lives on the stack, so its actions are gone once
        // this lambda returns.
        menu.exec(m_toolbar->mapToGlobal(at));
    });
    // The settings object is shared, so a style chosen in one window reaches every window's
    // toolbar this way.
    connect(&m_services.settings, &Settings::changed, this, [this](const QString& key) {
        if (key == kToolbarLabels)
            m_toolbar->setToolButtonStyle(toolbarLabelStyle(m_services.settings.value(kToolbarLabels).toString()));
    });
    connect(&m_root->commandsHost(), &PaneCommandsHost::changed, this, &MainWindow::updateToolbarSoon);
    connect(&m_services.context, &AppContext::showingTransfersChanged, this, &MainWindow::updateToolbarSoon);
    // One synchronous build, so the toolbar shows its first state before any queued rebuild runs.
    updateToolbar();
}

QToolBar* MainWindow::paneToolbar()
{
    // A reader gets any pending rebuild done now. Clearing the flag first makes the call already
    // posted return without building a second time.
    if (m_toolbarQueued) {
        m_toolbarQueued = false;
        updateToolbar();
    }
    return m_toolbar;
}

void MainWindow::updateToolbarSoon()
{
    // A rebuild already posted will read the latest state, so further requests add nothing.
    if (m_toolbarQueued)
        return;
    m_toolbarQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!std::exchange(m_toolbarQueued, false))
                return; // already done for a reader
            updateToolbar();
        },
        Qt::QueuedConnection);
}

MainWindow::~MainWindow() = default;

void MainWindow::updateTitle()
{
    setWindowTitle(m_root->windowTitleText());
}

void MainWindow::updateToolbar()
{
    const auto& host = m_root->commandsHost();
    // When hidden, the toolbar's contents, look and commands are dropped. The next showing then
    // always rebuilds, because a built look always has its share, transfers and widgets lines and
    // so never equals the empty one.
    const bool shows = host.showsPaneToolbar();
    m_toolbar->setVisible(shows);
    if (!shows) {
        m_toolbar->clear();
        m_toolbarLook.clear();
        m_toolbarCommands = PaneCommands{};
        return;
    }
    // A pane with no commands is treated as an empty set.
    m_toolbarCommands = host.current().value_or(PaneCommands{});
    PaneToolbar::Transfers transfers;
    transfers.active = host.transfersActive();
    transfers.showing = m_services.context.showingTransfers();
    AppContext* context = &m_services.context;
    transfers.toggle = [context] { context->setShowingTransfers(!context->showingTransfers()); };
    const PaneToolbarWidgets widgets = host.toolbarWidgets();
    QStringList look = toolbarLook(m_toolbarCommands, transfers, widgets);
    // Most changes of a pane (a transfer's progress, a new selection with the same commands) leave the toolbar
    // as it is: its actions run the commands read just now, so nothing needs building.
    if (look == m_toolbarLook)
        return;
    m_toolbarLook = std::move(look);
    // The shown copy keeps the titles and states, but every runnable command gets a trampoline
    // that reads the field from m_toolbarCommands when clicked. An unchanged look then only needs
    // m_toolbarCommands replaced, as above.
    PaneCommands shown = m_toolbarCommands;
    for (const auto field : kCommandFields)
        if (auto& command = shown.*field; command && command->run)
            command->run = [this, field] {
                // A copy: the run may lead to the commands being read afresh.
                if (const auto& current = m_toolbarCommands.*field; current && current->run)
                    std::function<void()>(current->run)();
            };
    // Share links are looked up by index; if a later read has fewer links, a stale index runs
    // nothing.
    for (std::size_t i = 0; i < shown.shareLinks.size(); ++i)
        if (shown.shareLinks[i].run)
            shown.shareLinks[i].run = [this, i] {
                if (i < m_toolbarCommands.shareLinks.size() && m_toolbarCommands.shareLinks[i].run)
                    std::function<void()>(m_toolbarCommands.shareLinks[i].run)();
            };
    PaneToolbar::populate(m_toolbar, shown, transfers, widgets);
}

void MainWindow::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    // The root view starts only once, on the first show; the zero-delay timer runs start after
    // this show event has been handled.
    if (m_started)
        return;
    m_started = true;
    QTimer::singleShot(0, m_root, &RootView::start);
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    AppDelegate* delegate = m_services.delegate;
    // Counts only other visible main windows; hidden ones don't keep this close from becoming a
    // quit.
    int others = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w != this && qobject_cast<MainWindow*>(w) && w->isVisible())
            ++others;
    // A plain close when other windows remain, when there is no delegate to ask, or when a quit is
    // already under way.
    if (others > 0 || !delegate || delegate->isQuitting()) {
        QMainWindow::closeEvent(event);
        return;
    }
    // Closing the last main window quits the application, through the same one question as Quit; the
    // quit then closes this window and the Activity Log with it.
    event->ignore();
    // QPointer because the window may be gone before the deferred request runs; requestQuit then
    // receives null. The timer is bound to the delegate, not to this window.
    QPointer<MainWindow> self(this);
    QTimer::singleShot(0, delegate, [delegate, self] { delegate->requestQuit(self); });
}
