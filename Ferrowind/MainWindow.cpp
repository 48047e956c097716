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
const QString kToolbarLabels = QStringLiteral("toolbar.labels");
} // namespace

Qt::ToolButtonStyle toolbarLabelStyle(const QString& stored)
{
    if (stored == QLatin1String("titleAndIcon"))
        return Qt::ToolButtonTextUnderIcon;
    if (stored == QLatin1String("titleOnly"))
        return Qt::ToolButtonTextOnly;
    return Qt::ToolButtonIconOnly;
}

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
    m_quitAction->setShortcutContext(Qt::ApplicationShortcut);
    m_quitAction->setMenuRole(QAction::QuitRole);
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
    hooks.sidebarVisible = [this] { return !m_root->sidebar()->isHidden(); };
    if (m_services.updater)
        hooks.checkForUpdates = makeCheckForUpdatesAction(*m_services.updater, this, this);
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
        menu.exec(m_toolbar->mapToGlobal(at));
    });
    connect(&m_services.settings, &Settings::changed, this, [this](const QString& key) {
        if (key == kToolbarLabels)
            m_toolbar->setToolButtonStyle(toolbarLabelStyle(m_services.settings.value(kToolbarLabels).toString()));
    });
    connect(&m_root->commandsHost(), &PaneCommandsHost::changed, this, &MainWindow::updateToolbarSoon);
    connect(&m_services.context, &AppContext::showingTransfersChanged, this, &MainWindow::updateToolbarSoon);
    updateToolbar();
}

QToolBar* MainWindow::paneToolbar()
{
    if (m_toolbarQueued) {
        m_toolbarQueued = false;
        updateToolbar();
    }
    return m_toolbar;
}

void MainWindow::updateToolbarSoon()
{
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
    const bool shows = host.showsPaneToolbar();
    m_toolbar->setVisible(shows);
    if (!shows) {
        m_toolbar->clear();
        return;
    }
    PaneToolbar::Transfers transfers;
    transfers.active = host.transfersActive();
    transfers.showing = m_services.context.showingTransfers();
    AppContext* context = &m_services.context;
    transfers.toggle = [context] { context->setShowingTransfers(!context->showingTransfers()); };
    PaneToolbar::populate(m_toolbar, host.current().value_or(PaneCommands{}), transfers, host.toolbarWidgets());
}

void MainWindow::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    if (m_started)
        return;
    m_started = true;
    QTimer::singleShot(0, m_root, &RootView::start);
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    AppDelegate* delegate = m_services.delegate;
    int others = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w != this && qobject_cast<MainWindow*>(w) && w->isVisible())
            ++others;
    if (others > 0 || !delegate || delegate->isQuitting()) {
        QMainWindow::closeEvent(event);
        return;
    }
    // Closing the last main window quits the application, through the same one question as Quit; the
    // quit then closes this window and the Activity Log with it.
    event->ignore();
    QPointer<MainWindow> self(this);
    QTimer::singleShot(0, delegate, [delegate, self] { delegate->requestQuit(self); });
}
