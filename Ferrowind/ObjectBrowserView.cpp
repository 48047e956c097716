/*
 * Builds the pane that lists one bucket's objects. It holds a breadcrumb status row, a cleanup
 * banner, a two-level stack (the listing table or an error view, or else the search area), a
 * load-more row and a drop overlay, all fed by the BrowserModel in Inputs. Model, selection and
 * clipboard signals lead to refresh() or changed(). Both drop the cached command set, so the
 * window reads the pane's commands again. User actions go through a BrowserActions table of
 * callbacks guarded by a QPointer, and the pane opens at most one sheet at a time. A paste asked
 * while a copy is still being prepared is held in m_pasteWaiting until the clipboard is written.
 */
#include "Ferrowind/ObjectBrowserView.h"

#include "Ferrowind/ActivityLog.h"
#include "Ferrowind/AppContext.h"
#include "Ferrowind/B2Session.h"
#include "Ferrowind/BulkDeleteSheet.h"
#include "Ferrowind/CleanupBanner.h"
#include "Ferrowind/CleanupSheet.h"
#include "Ferrowind/ConnectionScreens.h"
#include "Ferrowind/CopyMovePlan.h"
#include "Ferrowind/CopyMoveSheet.h"
#include "Ferrowind/DetailRouter.h"
#include "Ferrowind/DownloadDestination.h"
#include "Ferrowind/FileInspector.h"
#include "Ferrowind/ListingCache.h"
#include "Ferrowind/NewFolderSheet.h"
#include "Ferrowind/PaneToolbar.h"
#include "Ferrowind/PlainLabel.h"
#include "Ferrowind/PreviewSheet.h"
#include "Ferrowind/RelativeDate.h"
#include "Ferrowind/ResumeStore.h"
#include "Ferrowind/SearchModel.h"
#include "Ferrowind/SearchResultsView.h"
#include "Ferrowind/RootView.h"
#include "Ferrowind/Settings.h"
#include "Ferrowind/StorageModel.h"
#include "Ferrowind/Transfer.h"
#include "Ferrowind/TransferQueue.h"
#include "Ferrowind/UnfinishedUploadsModel.h"
#include "Ferrowind/UnfinishedUploadsView.h"
#include "Ferrowind/WorkingIcon.h"

#include <QApplication>
#include <QButtonGroup>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QDragEnterEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

using nuvelo::B2FileVersion;

namespace {

// Shorthand used for every bucket and file name or ID, since the B2 records hold std::string.
QString q(const std::string& s)
{
    return QString::fromStdString(s);
}

// A plain one-pixel rule in the palette's Mid colour. It separates the status row, the listing and
// the load-more row, and the search bar from the results.
QFrame* divider(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setForegroundRole(QPalette::Mid);
    return line;
}

// A plain-text label in the placeholder colour at 90% of the inherited point size. It is used for
// the "cached" and item-count notes.
QLabel* caption(QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setForegroundRole(QPalette::PlaceholderText);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.9);
    label->setFont(font);
    return label;
}

// The small spinner of the status and load-more rows.
QWidget* spinner(QWidget* parent)
{
    // Starts out working and is never stopped: callers show or hide the whole widget instead.
    auto* icon = new WorkingIcon(QIcon(), parent);
    icon->setWorking(true);
    return icon;
}

// The drop invitation: an outlined, lightly tinted area with the destination in its centre.
class DropOverlay : public QWidget {
public:
    explicit DropOverlay(QWidget* parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("dropInvitation"));
        // Mouse input over the overlay reaches the widgets beneath it, so the overlay does not get
        // in the way while it is shown.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        auto* layout = new QVBoxLayout(this);
        label = new QLabel(this);
        label->setObjectName(QStringLiteral("dropLabel"));
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignCenter);
        QFont font = label->font();
        font.setPointSizeF(font.pointSizeF() * 1.35);
        label->setFont(font);
        label->setAutoFillBackground(false);
        // The 40-pixel left margin leaves room for the icon that paintEvent draws inside the card.
        // It starts at card.left() + 14 and is 20 wide, so it ends at 34 and leaves 6 pixels
        // before the text.
        label->setContentsMargins(40, 14, 16, 14);
        layout->addWidget(label, 0, Qt::AlignCenter);
    }
    QLabel* label;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor accent = palette().color(QPalette::Highlight);
        QColor fill = accent;
        // The inside is tinted with the highlight colour at 8% opacity. The outline uses it in
        // full.
        fill.setAlphaF(0.08f);
        painter.setPen(QPen(accent, 3));
        painter.setBrush(fill);
        // The 3-pixel pen is centred on the path. An inset of half the pen width (1.5) keeps the
        // whole stroke inside the widget.
        painter.drawRoundedRect(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5), 8, 8);
        // The label sits on a plain rounded card with the upload symbol before its text.
        const QRect card = label->geometry();
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette().color(QPalette::Window));
        painter.drawRoundedRect(card, 8, 8);
        const QIcon icon = symbolIcon(QStringLiteral("arrow.up"));
        // A 20×20 icon centred on the card's middle row: the top is the centre's y minus half the
        // height, 10.
        icon.paint(&painter, QRect(card.left() + 14, card.center().y() - 10, 20, 20));
    }
};

} // namespace

// ---- status row ----

BrowserStatusRow::BrowserStatusRow(BrowserModel& browser, std::function<QString()> restriction, QWidget* parent)
    : QWidget(parent)
    , m_browser(browser)
    , m_restriction(std::move(restriction))
{
    setObjectName(QStringLiteral("browserStatusRow"));
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);
    // A fixed 28-pixel height keeps the row from growing when the breadcrumbs are rebuilt.
    setFixedHeight(28);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 0, 12, 0);
    layout->setSpacing(4);

    m_up = new QToolButton(this);
    m_up->setObjectName(QStringLiteral("goUp"));
    m_up->setAutoRaise(true);
    m_up->setArrowType(Qt::UpArrow);
    m_up->setToolTip(QStringLiteral("Go up one level"));
    m_up->setAccessibleName(QStringLiteral("Go up one level"));
    // Going up is left to the model. Whether the button is enabled comes from canGoUp in
    // refresh().
    connect(m_up, &QToolButton::clicked, this, [this] { m_browser.goUp(); });
    layout->addWidget(m_up);

    m_path = new QWidget(this);
    auto* pathLayout = new QHBoxLayout(m_path);
    pathLayout->setContentsMargins(0, 0, 0, 0);
    pathLayout->setSpacing(4);
    layout->addWidget(m_path);
    layout->addStretch(1);

    m_spinner = spinner(this);
    layout->addWidget(m_spinner);
    m_cached = caption(this);
    m_cached->setObjectName(QStringLiteral("cached"));
    m_cached->setToolTip(QStringLiteral("Shown as read at that time. Refresh reads it again"));
    layout->addWidget(m_cached);
    m_count = caption(this);
    m_count->setObjectName(QStringLiteral("count"));
    layout->addWidget(m_count);

    // Each of these model signals reruns the whole refresh. rebuildPath skips its work when the
    // crumbs are unchanged, so frequent calls stay cheap.
    for (auto signal : {&BrowserModel::prefixChanged, &BrowserModel::isLoadingChanged, &BrowserModel::cachedAtChanged,
                        &BrowserModel::entriesChanged, &BrowserModel::modeChanged, &BrowserModel::hasMoreChanged,
                        &BrowserModel::sessionChanged})
        connect(&browser, signal, this, &BrowserStatusRow::refresh);
    // Fills the row from the model's current state before any signal arrives.
    refresh();
}

// Wording of the count note. 1000 rows with more pages gives "1000 items so far", 1 row gives "1
// item", and 0 rows gives "0 items".
QString BrowserStatusRow::countText(qsizetype count, bool hasMore)
{
    if (hasMore)
        return QString::number(count) + QStringLiteral(" items so far");
    return QString::number(count) + (count == 1 ? QStringLiteral(" item") : QStringLiteral(" items"));
}

void BrowserStatusRow::refresh()
{
    m_up->setEnabled(m_browser.canGoUp());
    rebuildPath();
    m_spinner->setVisible(m_browser.isLoading());
    // The note shows only while the model reports a cached-at time. The relative wording is
    // computed here, so it is only as current as the last refresh.
    if (const auto& at = m_browser.cachedAt()) {
        m_cached->setText(QStringLiteral("cached ") + RelativeDate::relative(*at, QDateTime::currentDateTime()));
        m_cached->show();
    } else {
        m_cached->hide();
    }
    m_count->setText(countText(m_browser.listed().size(), m_browser.hasMore()));
}

void BrowserStatusRow::rebuildPath()
{
    const auto crumbs = m_browser.breadcrumbs();
    // Deleting and recreating the breadcrumb buttons is skipped when the crumbs are the same as
    // those already shown.
    if (m_pathShown == crumbs)
        return;
    m_pathShown = crumbs;
    auto* layout = static_cast<QHBoxLayout*>(m_path->layout());
    // Empties the layout from the front. Both the widget and its layout item are deleted; delete
    // on a null widget does nothing.
    while (QLayoutItem* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    auto link = [this](const QString& title, std::function<void()> press) {
        // Button titles go in through plainLabel. pathTexts and pressLink read them back through
        // shownLabel before they compare or report.
        auto* button = new QPushButton(plainLabel(title), m_path);
        button->setFlat(true);
        button->setCursor(Qt::PointingHandCursor);
        button->setObjectName(QStringLiteral("link"));
        button->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0 2px; color: palette(link); }"));
        connect(button, &QPushButton::clicked, this, std::move(press));
        return button;
    };
    auto text = [this](const QString& content, bool tertiary) {
        auto* label = new QLabel(content, m_path);
        label->setTextFormat(Qt::PlainText);
        if (tertiary)
            label->setForegroundRole(QPalette::PlaceholderText);
        return label;
    };
    // At the top level, "Root" is plain text rather than a link, because there is nowhere above to
    // go.
    if (crumbs.isEmpty()) {
        layout->addWidget(text(QStringLiteral("Root"), false));
        return;
    }
    // Root goes to the prefix the restriction callback returns, or to the empty prefix when there
    // is no callback. In the pane that callback returns the session's name prefix.
    layout->addWidget(link(QStringLiteral("Root"), [this] {
        m_browser.setPrefix(m_restriction ? m_restriction() : QString());
        m_browser.load();
    }));
    // Crumbs a and b give: Root link, "/", link a, "/", then plain b. The last crumb is the
    // current folder, so it is not a link.
    for (int i = 0; i < crumbs.size(); ++i) {
        layout->addWidget(text(QStringLiteral("/"), true));
        const auto crumb = crumbs.at(i);
        if (i + 1 == crumbs.size()) {
            layout->addWidget(text(crumb.name, false));
        } else {
            // The prefix is captured by value, because crumbs is replaced on the next rebuild.
            layout->addWidget(link(crumb.name, [this, prefix = crumb.prefix] {
                m_browser.setPrefix(prefix);
                m_browser.load();
            }));
        }
    }
}

// Describes the path as shown, with links in brackets. For example: "[Root]", "/", "[photos]",
// "/", "raw".
QStringList BrowserStatusRow::pathTexts() const
{
    QStringList texts;
    auto* layout = m_path->layout();
    for (int i = 0; i < layout->count(); ++i) {
        QWidget* w = layout->itemAt(i)->widget();
        if (auto* label = qobject_cast<QLabel*>(w))
            texts << label->text();
        else if (auto* button = qobject_cast<QPushButton*>(w))
            texts << QStringLiteral("[") + shownLabel(button->text()) + QStringLiteral("]");
    }
    return texts;
}

// Clicks the first path button whose shown title matches, in the order findChildren returns them.
// Returns false when no button matches.
bool BrowserStatusRow::pressLink(const QString& title)
{
    for (auto* button : m_path->findChildren<QPushButton*>())
        if (shownLabel(button->text()) == title) {
            button->click();
            return true;
        }
    return false;
}

// ---- pane ----

ObjectBrowserView::ObjectBrowserView(Inputs inputs, QWidget* parent)
    : QWidget(parent)
    , m_in(std::move(inputs))
{
    setObjectName(QStringLiteral("objectBrowser"));
    // Accepts drags so that local files dropped on the pane are queued as uploads (see dropEvent).
    setAcceptDrops(true);
    // The action table is built first, because the hooks and menus set up below call through it.
    m_actions = makeActions();
    BrowserModel& browser = m_in.browser;

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // The callback reads m_session when it is called, so it follows later setSession calls without
    // being replaced.
    m_status = new BrowserStatusRow(browser, [this] {
        return m_session ? m_session->namePrefix() : QString();
    }, this);
    layout->addWidget(m_status);
    layout->addWidget(divider(this));

    CleanupBanner::Callbacks callbacks;
    // Cleaning needs both an open bucket and a session. Without them the banner's button does
    // nothing.
    callbacks.onClean = [this] {
        const auto& bucket = m_in.browser.bucket();
        if (!bucket || !m_session)
            return;
        openSheet(new CleanupSheet(*bucket, m_session, std::nullopt, m_in.cleanups, this));
    };
    callbacks.onReviewUnfinished = [this] {
        UnfinishedUploadsView::Resume resume;
        resume.canResume = [this](const QString& fileID) { return canResumeUpload(fileID); };
        resume.resumeAction = [this](const QString& fileID) { resumeUpload(fileID); };
        openSheet(new UnfinishedUploadsView(m_in.unfinished, m_session, resume, this));
    };
    // After a cleanup, afterCleanup reloads the unfinished uploads and then rescans the bucket's
    // storage.
    callbacks.onCleaned = [this] { afterCleanup(); };
    m_banner = new CleanupBanner(m_in.cleanups, std::move(callbacks), this);
    layout->addWidget(m_banner);

    m_listing = new QStackedWidget(this);
    m_tableModel = new BrowserTableModel(browser, this);
    BrowserTable::Hooks hooks;
    hooks.open = [this](const BrowserSelection::RowSet& rows) { open(rows); };
    // The space hook returns whether the key was handled. previewSelection says no unless exactly
    // one entry is selected and the key may read files.
    hooks.space = [this] { return previewSelection(); };
    hooks.copy = [this] { copyItems(selectedRows()); };
    hooks.paste = [this] { paste(CopyMovePlan::Verb::copy); };
    hooks.rowMenu = [this](const BrowserSelection::RowSet& rows) { return rowMenu(rows); };
    hooks.headerClicked = [this](int column) { headerClicked(column); };
    m_tableArea = new QWidget(m_listing);
    auto* tableLayout = new QVBoxLayout(m_tableArea);
    tableLayout->setContentsMargins(0, 0, 0, 0);
    m_table = new BrowserTable(m_tableModel, std::move(hooks), m_tableArea);
    m_table->setFrameShape(QFrame::NoFrame);
    tableLayout->addWidget(m_table);
    // Owned through its Qt parent, not by a member. It ties the header's column layout to the
    // settings under the table's name.
    new TableColumnLayout(m_table->horizontalHeader(), m_in.settings, QString::fromLatin1(kTableBrowserColumns.name),
                          this);
    // Parented to the table's viewport, so the placard sits over the rows area. It passes mouse
    // input through, and its geometry is set in refreshListing and resizeEvent.
    m_emptyView = new ContentUnavailableView(
        QStringLiteral("Empty"), QStringLiteral("tray"),
        QStringLiteral("Nothing here. Hidden versions may still exist - switch to All Versions."), {}, {},
        m_table->viewport());
    m_emptyView->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_emptyView->hide();
    m_listing->addWidget(m_tableArea);
    // Two stacks. The outer one switches between the listing and the search area, and m_listing
    // switches between the table and an error view.
    auto* main = new QStackedWidget(this);
    m_main = main;
    main->addWidget(m_listing);
    m_searchArea = new QWidget(main);
    m_searchArea->setObjectName(QStringLiteral("browserSearchArea"));
    auto* searchLayout = new QVBoxLayout(m_searchArea);
    searchLayout->setContentsMargins(0, 0, 0, 0);
    searchLayout->setSpacing(0);
    main->addWidget(m_searchArea);
    layout->addWidget(main, 1);
    // The menu callback holds a QPointer. A menu asked for after the pane is deleted therefore
    // gets an empty item list instead of touching freed memory.
    ListingBackgroundMenu::registerListing(m_table, [self = QPointer<ObjectBrowserView>(this)] {
        return self ? self->emptyAreaItems() : QList<std::optional<ListingBackgroundMenu::Item>>{};
    });

    m_loadMoreDivider = divider(this);
    layout->addWidget(m_loadMoreDivider);
    m_loadMore = new QWidget(this);
    m_loadMore->setObjectName(QStringLiteral("loadMoreRow"));
    auto* loadLayout = new QHBoxLayout(m_loadMore);
    loadLayout->setContentsMargins(12, 8, 12, 8);
    loadLayout->addStretch(1);
    m_loadMoreSpinner = spinner(m_loadMore);
    loadLayout->addWidget(m_loadMoreSpinner);
    m_loadMoreButton = new QPushButton(QStringLiteral("Load More"), m_loadMore);
    m_loadMoreButton->setToolTip(QStringLiteral("Load the next thousand names. They also load as you scroll to the end"));
    // The button only asks for the next page when the model says there is one.
    connect(m_loadMoreButton, &QPushButton::clicked, this, [this] {
        if (m_in.browser.hasMore())
            m_in.browser.loadPage(false);
    });
    loadLayout->addWidget(m_loadMoreButton);
    loadLayout->addStretch(1);
    layout->addWidget(m_loadMore);

    // Hidden until a drag with local files enters. resizeEvent keeps it inset by 6 pixels on each
    // side.
    auto* overlay = new DropOverlay(this);
    m_dropOverlay = overlay;
    m_dropLabel = overlay->label;
    m_dropOverlay->hide();

    // The window toolbar's view picker and search field, lent to the toolbar while the pane is in front.
    m_modePicker = new QWidget;
    m_modePicker->setObjectName(QStringLiteral("browserModePicker"));
    m_modePicker->setAccessibleName(QStringLiteral("View"));
    m_modePicker->setToolTip(QStringLiteral("Current: one row per file. All Versions: every version and hide marker, as billed"));
    auto* pickerLayout = new QHBoxLayout(m_modePicker);
    pickerLayout->setContentsMargins(0, 0, 0, 0);
    pickerLayout->setSpacing(0);
    // The group is exclusive, and each button's ID is its Mode cast to int. idClicked can
    // therefore cast back, and refreshModePicker finds the button to check by the same ID.
    m_modeButtons = new QButtonGroup(m_modePicker);
    m_modeButtons->setExclusive(true);
    for (const auto mode : {BrowserModel::Mode::current, BrowserModel::Mode::allVersions}) {
        auto* button = new QToolButton(m_modePicker);
        button->setText(BrowserModel::modeText(mode));
        button->setCheckable(true);
        button->setToolButtonStyle(Qt::ToolButtonTextOnly);
        m_modeButtons->addButton(button, static_cast<int>(mode));
        pickerLayout->addWidget(button);
    }
    connect(m_modeButtons, &QButtonGroup::idClicked, this,
            [this](int id) { m_in.browser.setMode(static_cast<BrowserModel::Mode>(id)); });
    m_searchField = new QLineEdit;
    m_searchField->setObjectName(QStringLiteral("windowSearchField"));
    m_searchField->setPlaceholderText(QStringLiteral("Search"));
    m_searchField->setAccessibleName(QStringLiteral("Search"));
    m_searchField->setClearButtonEnabled(true);
    m_searchField->setFixedWidth(220);
    // Disabled until setSearch installs a search model for the field to feed.
    m_searchField->setEnabled(false);
    // textEdited fires only on user typing. refresh() setting the field's text therefore never
    // writes back into the query.
    connect(m_searchField, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (m_search)
            m_search->setText(text);
    });
    connect(m_searchField, &QLineEdit::returnPressed, this, [this] {
        if (!m_search)
            return;
        runSearch(std::nullopt);
        // The field shows what was searched for (the text trimmed), not what was typed around it.
        if (m_searchField->text() != m_search->text())
            m_searchField->setText(m_search->text());
    });

    for (auto signal : {&BrowserModel::entriesChanged, &BrowserModel::isLoadingChanged, &BrowserModel::isMutatingChanged,
                        &BrowserModel::errorChanged, &BrowserModel::hasMoreChanged, &BrowserModel::modeChanged,
                        &BrowserModel::deletingChanged, &BrowserModel::prefixChanged, &BrowserModel::sessionChanged})
        connect(&browser, signal, this, &ObjectBrowserView::refresh);
    connect(&browser, &BrowserModel::bucketChanged, this, &ObjectBrowserView::bucketChanged);
    // Selection and clipboard changes only change which commands apply, so they clear the command
    // cache without redoing the layout.
    connect(m_table, &BrowserTable::selectionIDsChanged, this, &ObjectBrowserView::changed);
    connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, &ObjectBrowserView::changed);
    // The banner counts unfinished uploads and reads the storage audit, so it is redrawn when
    // either one changes.
    connect(&m_in.unfinished, &UnfinishedUploadsModel::changed, this, &ObjectBrowserView::refreshBanner);
    if (m_in.storage)
        connect(m_in.storage, &StorageModel::rowsChanged, this, &ObjectBrowserView::refreshBanner);
    if (m_in.queue) {
        // The commands show only whether some transfer is active: they change when that does.
        auto wasActive = std::make_shared<bool>(transfersActive());
        connect(m_in.queue, &TransferQueue::activeTransfersChanged, this, [this, wasActive] {
            const bool active = transfersActive();
            if (active != std::exchange(*wasActive, active))
                changed();
        });
    }
    // Fills the sort order, banner, columns and listing from the model's current bucket.
    bucketChanged();
}

ObjectBrowserView::~ObjectBrowserView()
{
    // A Paste still waiting for its copy opens no sheet once the pane has gone; the user hears so.
    if (m_pasteWaiting)
        pasteNotMade(*m_pasteWaiting, QStringLiteral("the browser was closed before the copied items were ready"));
    // The toolbar only borrows these; a toolbar still holding them lets go when they are deleted.
    delete m_modePicker;
    delete m_searchField;
}

ObjectBrowserView* ObjectBrowserView::forWindow(RootView& root, QWidget* parent)
{
    // Every callback handed to the view holds the window through a QPointer. Each one checks it
    // and does nothing once the window is gone.
    const RootView::Services& services = root.services();
    QPointer<RootView> window(&root);
    Inputs inputs{root.browser(),
                  root.settings(),
                  services.context,
                  &root.log(),
                  root.cleanups(),
                  root.unfinished(),
                  &root.storage(),
                  services.queue,
                  services.destination,
                  services.resumeStore,
                  [window](BulkDeleteScope scope, std::shared_ptr<B2Session> session, std::function<void()> finished,
                           QWidget* parent) -> QDialog* {
                      // Without a window, no bulk-delete sheet is made. openSheet takes the null
                      // as "nothing opened".
                      if (!window)
                          return nullptr;
                      return makeBulkDeleteSheet(*window, std::move(scope), std::move(session), std::move(finished),
                                                 parent);
                  }};
    auto* view = new ObjectBrowserView(std::move(inputs), parent);
    // Copies the window's current session into the view. The view is the connection's context, so
    // the link ends when the view is deleted.
    auto follow = [view, window] {
        if (window)
            view->setSession(window->store().session());
    };
    connect(&root.store(), &KeyStore::sessionChanged, view, follow);
    // Applied once now, so the view starts with the session already in force.
    follow();

    // The window's search of the open bucket or folder: its hits in the search pane's results table, without the
    // Bucket column (every hit is in the open bucket); "Search Everything" hands the search to the search pane.
    view->setSearch(
        &root.browserSearchModel(),
        [window](const QString& text) {
            if (window)
                window->openAdvancedSearch(text);
        },
        [window, view](BrowserSearch& search, QWidget* parent) -> QWidget* {
            if (!window)
                return nullptr;
            SearchResultsView::Inputs inputs{window->settings(),
                                             window->log(),
                                             window->context(),
                                             search.model(),
                                             window->queue(),
                                             window->destination(),
                                             QStringLiteral("Search This Bucket"),
                                             QStringLiteral("Type a name and press Return."),
                                             false,
                                             [&search](const QString&, const QString& folder) { search.reveal(folder); },
                                             [view] { view->runSearch(std::nullopt); },
                                             {},
                                             {}};
            auto* results = new SearchResultsView(std::move(inputs), parent);
            // Keeps the results' session and bucket list in step with the window, and runs once at
            // once below.
            auto followResults = [results, window] {
                if (!window)
                    return;
                results->setSession(window->store().session());
                results->setBuckets(window->buckets().buckets());
            };
            connect(&window->store(), &KeyStore::sessionChanged, results, followResults);
            connect(&window->buckets(), &BucketsModel::changed, results, followResults);
            followResults();
            // The results build their commands from the pane's base ones, so a change in theirs is
            // announced as a change in the pane's.
            connect(results, &SearchResultsView::commandsChanged, view, [view] { view->paneCommandsChanged(); });
            return results;
        });
    return view;
}

void addBrowserPane(RootView& root)
{
    // Answers only the browser route. Any other route gets null from this factory.
    root.detail()->addPaneFactory([&root](DetailRoute route, QWidget* parent) -> QWidget* {
        return route == DetailRoute::browser ? ObjectBrowserView::forWindow(root, parent) : nullptr;
    });
}

void ObjectBrowserView::setSession(std::shared_ptr<B2Session> session)
{
    // Passing the same session again changes nothing: the sort order and the listing state stay as
    // they are.
    if (session == m_session)
        return;
    m_session = std::move(session);
    m_shownBucketID.reset(); // the stored order is per account
    // Since m_shownBucketID is now empty, bucketChanged rereads the sort order and clears the
    // selection, even when the bucket itself is unchanged.
    bucketChanged();
}

// ---- state ----

BrowserSelection::RowSet ObjectBrowserView::selectedRows() const
{
    return m_table->selectedRows();
}

QSet<QString> ObjectBrowserView::selection() const
{
    return m_table->selectedIDs();
}

void ObjectBrowserView::setSelection(const QSet<QString>& ids)
{
    m_table->setSelectedIDs(ids);
}

// The current selection, the session and whether Paste can be offered, collected for the command
// builders.
BrowserCommandInputs ObjectBrowserView::commandInputs() const
{
    QClipboard* board = QGuiApplication::clipboard();
    const QMimeData* data = board->mimeData();
    // A copy still being made is on its way: a paste waits for it.
    return BrowserCommandInputs{m_in.browser, selectedRows(), m_session,
                                B2Clipboard::isPending(board) || (data && B2Clipboard::isAvailable(data)), true,
                                true};
}

// Builds the callbacks that menus, shortcuts and toolbars call.
BrowserActions ObjectBrowserView::makeActions()
{
    QPointer<ObjectBrowserView> self(this);
    BrowserModel* browser = &m_in.browser;
    // Wraps a lambda that takes the view as its first argument. The result takes only the
    // remaining arguments and does nothing once the view has been deleted.
    auto guarded = [self](auto f) {
        return [self, f](auto&&... args) {
            if (self)
                f(self.data(), std::forward<decltype(args)>(args)...);
        };
    };
    BrowserActions a;
    // Moves focus to the toolbar's search field and selects its text, so typing replaces the last
    // query.
    a.find = guarded([](ObjectBrowserView* v) {
        if (v->m_searchField) {
            v->m_searchField->setFocus(Qt::ShortcutFocusReason);
            v->m_searchField->selectAll();
        }
    });
    a.cleanUp = guarded([](ObjectBrowserView* v) {
        const auto& bucket = v->m_in.browser.bucket();
        if (bucket && v->m_session)
            v->openSheet(new CleanupSheet(*bucket, v->m_session, std::nullopt, v->m_in.cleanups, v));
    });
    a.preview = guarded([](ObjectBrowserView* v, const B2FileVersion& entry) { v->preview(entry); });
    a.inspect = guarded([](ObjectBrowserView* v, const B2FileVersion& entry) { v->inspect(entry); });
    a.inspectSelected = guarded([](ObjectBrowserView* v) {
        if (const auto file = BrowserSelection::singleSelectedFile(v->m_in.browser, v->selectedRows()))
            v->inspect(*file);
    });
    a.copyItems = guarded([](ObjectBrowserView* v, const BrowserSelection::RowSet& rows) { v->copyItems(rows); });
    a.paste = guarded([](ObjectBrowserView* v, CopyMovePlan::Verb verb) { v->paste(verb); });
    a.newFolder = guarded([](ObjectBrowserView* v) {
        const auto& bucket = v->m_in.browser.bucket();
        BrowserModel* model = &v->m_in.browser;
        // Without an open bucket, the sheet names the destination "this bucket". The folder is
        // created through the model.
        v->openSheet(new NewFolderSheet(bucket ? q(bucket->bucketName) : QStringLiteral("this bucket"),
                                        model->prefix(), [model](const QString& name) { model->createFolder(name); }, v));
    });
    a.upload = guarded([](ObjectBrowserView* v) { v->chooseUploads(); });
    a.download = guarded([](ObjectBrowserView* v, const BrowserSelection::Rows& rows) { v->download(rows); });
    a.share = guarded([browser](ObjectBrowserView* v, const BrowserSelection::Rows& rows, ShareExpiry expiry) {
        const auto& bucket = browser->bucket();
        if (!bucket || !v->m_session)
            return;
        // On failure the error goes to the model. Otherwise the links are put on the clipboard.
        Sharing::makeShareLinks(v->m_shareTask, rows, *bucket, v->m_session, expiry, v->m_in.log,
                                [browser](TaskOutcome<QStringList>& links) {
                                    if (links.error)
                                        browser->reportShareFailure(links.error);
                                    else if (links.value)
                                        Sharing::copyLinksToPasteboard(*links.value);
                                });
    });
    a.hideSelected = guarded([](ObjectBrowserView* v) {
        // One after the other, in listing order, as one run that outlives the pane and the window.
        v->m_in.browser.hideAll(BrowserSelection::selectedItems(v->m_in.browser, v->selectedRows()));
    });
    // These capture only the model pointer, not the view, so they are not guarded and still run
    // after the pane is gone.
    a.unhide = [browser](const B2FileVersion& marker) { browser->deleteVersion(marker); };
    a.stopDeleting = [browser] { browser->stopDeleting(); };
    a.deleteFolder = guarded([](ObjectBrowserView* v, const B2FileVersion& folder) { v->deleteFolder(folder); });
    a.deleteSelection = guarded([](ObjectBrowserView* v) { v->deleteSelection(); });
    a.confirmDelete = guarded([](ObjectBrowserView* v, PendingDeletion deletion) { v->requestDelete(std::move(deletion)); });
    a.makeCurrent = [browser](const B2FileVersion& row) { browser->makeCurrent(row); };
    a.refresh = [browser] { browser->reload(); };
    a.toggleAllVersions = [browser] {
        // Flips between the two modes, whichever one is current.
        browser->setMode(browser->mode() == BrowserModel::Mode::current ? BrowserModel::Mode::allVersions
                                                                       : BrowserModel::Mode::current);
    };
    return a;
}

// ---- commands ----

PaneCommands ObjectBrowserView::commands() const
{
    // Built only when needed and kept until changed() clears it. The next call then reflects the
    // current selection, clipboard and transfer state.
    if (!m_commands)
        m_commands = BrowserCommands::commands(commandInputs(), m_actions);
    return *m_commands;
}

std::optional<PaneCommands> ObjectBrowserView::paneCommands() const
{
    // While results show, they publish their own commands (built on the pane's base ones), the pane none.
    if (showsSearch()) {
        // Results that do not publish commands leave the window with none while they show.
        if (auto* results = dynamic_cast<PaneCommandsSource*>(m_results.data()))
            return results->paneCommands();
        return std::nullopt;
    }
    return commands();
}

bool ObjectBrowserView::showsSearch() const
{
    return m_search && m_search->isShown();
}

void ObjectBrowserView::setSearch(SearchModel* search, std::function<void(const QString&)> onAdvanced,
                                  ResultsMaker makeResults)
{
    // Only the first call with a non-null model takes effect. Later calls, and calls with a null
    // model, are ignored.
    if (!search || m_search)
        return;
    m_search = std::make_unique<BrowserSearch>(*search, m_in.browser);
    m_onAdvanced = std::move(onAdvanced);
    auto* layout = static_cast<QVBoxLayout*>(m_searchArea->layout());
    m_searchBar = new BrowserSearchBar(
        *m_search, [this](std::optional<bool> scoped) { runSearch(scoped); },
        [this](const QString& text) {
            if (m_onAdvanced)
                m_onAdvanced(text);
        },
        m_searchArea);
    layout->addWidget(m_searchBar);
    layout->addWidget(divider(m_searchArea));
    // Without a results view, a stretch keeps the search bar at the top of the area.
    if (makeResults)
        m_results = makeResults(*m_search, m_searchArea);
    if (m_results)
        layout->addWidget(m_results, 1);
    else
        layout->addStretch(1);
    m_searchField->setEnabled(true);
    // Every change in the search model reruns refresh, which switches between the listing and the
    // results when the search is shown or hidden.
    connect(search, &SearchModel::changed, this, &ObjectBrowserView::refresh);
    refresh();
}

void ObjectBrowserView::runSearch(std::optional<bool> folderScoped)
{
    if (m_search)
        m_search->run(folderScoped, m_session);
}

void ObjectBrowserView::giveResultsBaseCommands()
{
    // Base commands are built with no selection and no paste on offer.
    if (auto* results = qobject_cast<SearchResultsView*>(m_results.data()))
        results->setBaseCommands(
            BrowserCommands::baseCommands(BrowserCommandInputs{m_in.browser, {}, m_session, false, true, true},
                                          m_actions));
}

bool ObjectBrowserView::transfersActive() const
{
    return m_in.queue && !m_in.queue->activeTransfers().isEmpty();
}

PaneToolbarWidgets ObjectBrowserView::toolbarWidgets() const
{
    // While results show, the toolbar gets no mode picker, because the versions choice applies
    // only to the listing.
    return PaneToolbarWidgets{showsSearch() ? nullptr : m_modePicker.data(), m_searchField};
}

std::vector<BrowserMenuEntry> ObjectBrowserView::rowMenu(const BrowserSelection::RowSet& rows) const
{
    return BrowserCommands::rowMenu(commandInputs(), rows, m_actions);
}

QList<std::optional<ListingBackgroundMenu::Item>> ObjectBrowserView::emptyAreaItems() const
{
    return BrowserCommands::emptyAreaItems(commandInputs(), m_actions);
}

// Every path that can change what a command would do ends here. It drops the cache and tells
// listeners to ask again.
void ObjectBrowserView::changed()
{
    m_commands.reset();
    paneCommandsChanged();
}

// ---- what shows ----

void ObjectBrowserView::refresh()
{
    // m_main is stored as a plain widget pointer, but it is always the stack created in the
    // constructor.
    auto* main = static_cast<QStackedWidget*>(m_main);
    main->setCurrentWidget(showsSearch() ? m_searchArea : static_cast<QWidget*>(m_listing));
    if (m_search) {
        m_searchBar->refresh();
        // Only while they show: the results then publish their commands, built on these.
        if (showsSearch())
            giveResultsBaseCommands();
        // The field reads the query, unless the person is typing in it.
        if (!m_searchField->hasFocus() && m_searchField->text() != m_search->text())
            m_searchField->setText(m_search->text());
    }
    refreshListing();
    refreshModePicker();
    changed();
}

void ObjectBrowserView::refreshModePicker()
{
    // The mode's int value is also its button ID (see the constructor), so checking it keeps the
    // picker in step with the model.
    if (QAbstractButton* button = m_modeButtons->button(static_cast<int>(m_in.browser.mode())))
        button->setChecked(true);
    // With no bucket open the picker is disabled, since there is nothing to switch.
    m_modePicker->setEnabled(m_in.browser.bucket().has_value());
}

void ObjectBrowserView::refreshListing()
{
    const BrowserModel& browser = m_in.browser;
    if (const auto& error = browser.error()) {
        // When the error text has not changed, the existing error view is kept. A new message
        // replaces it, and the old view is removed and deleted later rather than at once.
        const bool sameError = m_errorView && m_errorView->description() == *error;
        if (!sameError) {
            if (m_errorView) {
                m_listing->removeWidget(m_errorView);
                m_errorView->deleteLater();
            }
            BrowserModel* model = &m_in.browser;
            m_errorView = new ContentUnavailableView(
                QStringLiteral("Could not list this folder"), QStringLiteral("exclamationmark.triangle"), *error,
                {ContentUnavailableView::Button{QStringLiteral("Try Again"), true, [model] { model->reload(); }}}, {},
                m_listing);
            m_errorView->setObjectName(QStringLiteral("listingError"));
            m_listing->addWidget(m_errorView);
        }
        m_listing->setCurrentWidget(m_errorView);
    } else {
        m_listing->setCurrentWidget(m_tableArea);
    }
    // "Empty" means no rows and no load or change under way. This keeps the placard from flashing
    // while a page is still arriving.
    const bool empty = browser.listed().isEmpty() && !browser.isLoading() && !browser.isMutating();
    // An error view already explains the emptiness, so the placard stays hidden while there is an
    // error.
    m_emptyView->setVisible(empty && !browser.error());
    if (empty)
        m_emptyView->setGeometry(m_table->viewport()->rect());

    // The load-more row is hidden during a search. Otherwise it shows a spinner while loading and
    // the button when idle with more pages left.
    const bool loadMoreShown = !showsSearch() && (browser.hasMore() || browser.isLoading());
    m_loadMoreDivider->setVisible(loadMoreShown);
    m_loadMore->setVisible(loadMoreShown);
    m_loadMoreSpinner->setVisible(browser.isLoading());
    m_loadMoreButton->setVisible(!browser.isLoading() && browser.hasMore());
    // At the top level the overlay says "the bucket root". Inside a folder it names the prefix,
    // for example "Drop to upload to photos/".
    m_dropLabel->setText(QStringLiteral("Drop to upload to ") +
                         (browser.prefix().isEmpty() ? QStringLiteral("the bucket root") : browser.prefix()));
}

void ObjectBrowserView::refreshBanner()
{
    const auto& bucket = m_in.browser.bucket();
    const QString bucketID = bucket ? q(bucket->bucketID) : QString();
    std::optional<StorageAudit> audit;
    std::optional<QDateTime> scannedAt;
    // Takes the first storage row for the open bucket. The scan time is kept only when that row
    // has an audit, so the banner gets no time without figures.
    if (m_in.storage && bucket)
        for (const auto& row : m_in.storage->rows())
            if (row.bucket.bucketID == bucket->bucketID) {
                audit = row.audit;
                scannedAt = row.audit ? row.scannedAt : std::nullopt;
                break;
            }
    m_banner->setBucket(bucketID, audit, scannedAt, static_cast<int>(m_in.unfinished.items().size()));
    const auto& session = m_in.browser.session();
    // With no model session, no refusal is passed.
    m_banner->setRefusal(session ? cleanupRefusal(*session) : std::nullopt);
}

void ObjectBrowserView::bucketChanged()
{
    const auto& bucket = m_in.browser.bucket();
    const std::optional<QString> id = bucket ? std::optional<QString>(q(bucket->bucketID)) : std::nullopt;
    // The sort order is reread when the bucket changed, or whenever none is remembered (no bucket,
    // or right after setSession). Same bucket under a new session: the old value is empty and the
    // new one is "b1", so both the order and the selection are reset.
    if (id != m_shownBucketID || !m_shownBucketID) {
        const bool bucketMoved = id != m_shownBucketID;
        m_shownBucketID = id;
        if (bucketMoved)
            setSelection({});
        if (id && m_session) {
            // The stored order is per account and bucket, so it is read only when both are known.
            // Otherwise the raw string is cleared.
            m_sortRaw = browserSortString(m_session->accountID(), *id, m_in.settings);
            m_table->setFocus(Qt::OtherFocusReason);
        } else {
            m_sortRaw.clear();
        }
        applyOrder();
    }
    // The replication column shows only for buckets BrowserCells says have it. This is checked on
    // every bucket signal, not only on a move.
    m_table->setColumnHidden(BrowserColumn::replication, !BrowserCells::showsReplication(bucket));
    refreshBanner();
    refresh();
}

void ObjectBrowserView::applyOrder()
{
    // Decodes the stored string against the sortable columns and applies it to both the model and
    // the header indicator.
    const SortOrder order = TableSort::decode(m_sortRaw, BrowserCells::sortColumns());
    m_tableModel->setOrder(order);
    m_table->showSortIndicator(order);
}

void ObjectBrowserView::headerClicked(int column)
{
    // A click on a column that cannot be sorted reapplies the stored order and its indicator, so
    // the sort stays as it was.
    if (!BrowserCells::sortColumns().findModelColumn(column)) {
        applyOrder();
        return;
    }
    const SortOrder order =
        TableSort::afterHeaderClick(TableSort::decode(m_sortRaw, BrowserCells::sortColumns()), column);
    m_sortRaw = TableSort::encode(order, BrowserCells::sortColumns());
    // Stored per account and bucket, and only with a session that says which account.
    if (const auto& bucket = m_in.browser.bucket(); bucket && m_session) {
        // The new order is saved under the account's and bucket's key. An empty encoding is
        // written as a null QVariant.
        m_sortWriter.write(browserSortKey(m_session->accountID(), q(bucket->bucketID)),
                           m_sortRaw.isEmpty() ? QVariant() : QVariant(m_sortRaw));
    }
    applyOrder();
}

void ObjectBrowserView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Keeps the drop overlay 6 pixels inside the pane on every side, and the empty placard over
    // the whole viewport.
    m_dropOverlay->setGeometry(rect().adjusted(6, 6, -6, -6));
    m_emptyView->setGeometry(m_table->viewport()->rect());
}

// ---- sheets ----

bool ObjectBrowserView::sheetShowing() const
{
    // The delete confirmation counts as a sheet too, so no other sheet opens over it.
    return (m_sheet && m_sheet->isVisible()) || (m_confirmation && m_confirmation->isVisible());
}

bool ObjectBrowserView::openSheet(QDialog* sheet, std::function<void()> closed)
{
    // A null sheet, for example when a factory had no window, opens nothing and reports false.
    if (!sheet)
        return false;
    // One sheet at a time.
    if (sheetShowing()) {
        // The refused sheet was made by the caller and is never shown, so it is deleted here.
        sheet->deleteLater();
        return false;
    }
    m_sheet = sheet;
    sheet->setWindowModality(Qt::WindowModal);
    // The sheet is window-modal and deletes itself when closed. open() returns at once, and the
    // optional closed callback runs when the sheet finishes.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    connect(sheet, &QDialog::finished, this, [closed = std::move(closed)] {
        if (closed)
            closed();
    });
    sheet->open();
    return true;
}

void ObjectBrowserView::inspect(const B2FileVersion& entry)
{
    if (sheetShowing())
        return;
    // The inspector opens its own dialog, and the pane keeps it as the current sheet.
    m_sheet = openFileInspector(this, m_in.browser, entry, m_in.log);
}

void ObjectBrowserView::preview(const B2FileVersion& entry)
{
    // A preview needs a session and no other sheet showing.
    if (!m_session || sheetShowing())
        return;
    QPointer<ObjectBrowserView> self(this);
    // Downloads started from the preview go through the pane, but only while the pane still
    // exists.
    if (QDialog* sheet = openPreview(this, m_preview, entry, m_session, [self](const B2FileVersion& version) {
            if (self)
                self->download({version});
        }))
        m_sheet = sheet;
}

// ---- actions ----

void ObjectBrowserView::openPrefix(const QString& prefix)
{
    m_in.browser.setPrefix(prefix);
    m_in.browser.load();
}

void ObjectBrowserView::open(const BrowserSelection::RowSet& rows)
{
    const auto& listed = m_in.browser.listed();
    // The first folder among the selected rows is opened, and nothing else happens. With a file
    // and a folder selected, the pane goes into the folder and the file is not downloaded. With no
    // folder, every selected entry is downloaded.
    for (const int position : rows.positions(m_in.browser))
        if (listed[position].isFolder()) {
            openPrefix(q(listed[position].fileName));
            return;
        }
    download(BrowserSelection::selectedEntries(m_in.browser, rows));
}

bool ObjectBrowserView::previewSelection()
{
    const BrowserSelection::RowSet rows = selectedRows();
    // Exactly one entry must be selected, and the key must hold the readFiles capability.
    if (BrowserSelection::tally(m_in.browser, rows).entries() != 1 || !BrowserSelection::holds(m_session, "readFiles"))
        return false;
    // Handed over as it is: the preview ignores a folder row, and the key still counts as handled.
    preview(*BrowserSelection::firstEntry(m_in.browser, rows));
    return true;
}

void ObjectBrowserView::copyItems(const BrowserSelection::RowSet& rows)
{
    const auto& bucket = m_in.browser.bucket();
    // Nothing is copied without an open bucket, a session and a non-empty selection.
    if (!bucket || !m_session || rows.isEmpty(m_in.browser))
        return;
    B2Clipboard clipboard;
    clipboard.accountID = m_session->accountID();
    clipboard.bucketID = q(bucket->bucketID);
    clipboard.bucketName = q(bucket->bucketName);
    clipboard.prefix = m_in.browser.prefix();
    // In All Versions each selected row is one version. Otherwise each row is one item by name.
    clipboard.unit = m_in.browser.mode() == BrowserModel::Mode::allVersions ? B2Clipboard::Unit::version
                                                                            : B2Clipboard::Unit::file;
    const auto now = std::chrono::system_clock::now();
    // Taken once on the GUI thread, so every item, even those made later on a worker, is judged
    // against the same moment.
    const auto nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // The items are made from the listing as it is now (a copy of it shares its rows, which never change once
    // listed) and the positions selected now: many on a worker, so that the GUI thread does nothing per row, and
    // a few at once, so that the clipboard holds them as soon as Copy returns.
    std::vector<int> positions = rows.positions(m_in.browser);
    const auto n = static_cast<qsizetype>(positions.size());
    const QString bucketName = clipboard.bucketName;
    const QString noun = clipboard.unit == B2Clipboard::Unit::version ? QStringLiteral("version") : QStringLiteral("item");
    auto makeItems = [listed = m_in.browser.listed(), positions = std::move(positions), nowSeconds] {
        std::vector<B2Clipboard::Item> items;
        items.reserve(positions.size());
        for (const int position : positions) {
            const B2FileVersion& row = listed[position];
            B2Clipboard::Item item;
            item.fileName = q(row.fileName);
            if (row.fileID)
                item.fileID = q(*row.fileID);
            item.isFolder = row.isFolder();
            item.isHideMarker = row.isHideMarker();
            item.contentLength = row.contentLength;
            item.uploadTimestamp = row.uploadTimestamp;
            // A legal hold locks the item outright. Otherwise it is locked only while its
            // retention date is still ahead.
            if (row.legalHold == nuvelo::B2LegalHold::on) {
                item.isLocked = true;
            } else if (row.fileRetention && row.fileRetention->value()) {
                const auto& until = row.fileRetention->value()->retainUntilTimestamp;
                // The retention date is in milliseconds and is divided down to compare with
                // seconds. With 5,000,000 ms, the item stays locked while now is below 5,000 s.
                item.isLocked = until && *until / 1000 > nowSeconds;
            }
            items.push_back(std::move(item));
        }
        B2Clipboard::sortItems(items);
        return items;
    };
    constexpr qsizetype madeAtOnce = 1000;
    // Up to 1000 positions are built and written before Copy returns. For 1001 or more, the record
    // is written with the maker and filled in afterwards.
    if (n <= madeAtOnce) {
        clipboard.items = makeItems();
        clipboard.write(QGuiApplication::clipboard());
    } else {
        B2Clipboard::write(QGuiApplication::clipboard(), std::move(clipboard), std::move(makeItems));
    }
    ++m_pasteboardTick;
    if (m_in.log)
        m_in.log->record(nuvelo::B2LogLevel::info, QStringLiteral("bucket"),
                         QStringLiteral("Copied ") + QString::number(n) + QLatin1Char(' ') + noun +
                             (n == 1 ? QString() : QStringLiteral("s")) + QStringLiteral(" from ") + bucketName +
                             QStringLiteral(" to the clipboard"));
    changed();
}

void ObjectBrowserView::paste(CopyMovePlan::Verb verb)
{
    const auto& bucket = m_in.browser.bucket();
    if (!bucket || !m_session)
        return;
    WaitingPaste here{verb, m_session, *bucket, m_in.browser.prefix()};
    // A copy still being made is waited for, not read half made; the window goes on answering meanwhile. The
    // paste goes where it was last asked for, though the pane may have moved on by then.
    if (B2Clipboard::isPending(QGuiApplication::clipboard())) {
        // Only the first waiting paste registers a callback. Later pastes overwrite the request,
        // so pasting in folder A and then in B while the copy is pending makes one paste, into B.
        const bool registered = m_pasteWaiting.has_value();
        m_pasteWaiting = std::move(here);
        if (!registered)
            B2Clipboard::whenWritten(QGuiApplication::clipboard(), this, [this] { pasteWaited(); });
        return;
    }
    // The copy is there: a paste still waiting for it is this one, asked again.
    m_pasteWaiting.reset();
    pasteInto(here);
}

void ObjectBrowserView::pasteWaited()
{
    // None when a paste asked after the copy landed was made at once.
    if (!m_pasteWaiting)
        return;
    // A newer copy began before this turn came: the paste waits for that one.
    if (QClipboard* board = QGuiApplication::clipboard(); B2Clipboard::isPending(board)) {
        // Waits again for the newer copy. The request stays where it is.
        B2Clipboard::whenWritten(board, this, [this] { pasteWaited(); });
        return;
    }
    // The request is taken out before the checks, so every outcome below leaves nothing waiting.
    const WaitingPaste asked = *std::exchange(m_pasteWaiting, std::nullopt);
    auto notMade = [&](const QString& why) { pasteNotMade(asked, why); };
    // Pasting with a different key than the one the paste was asked with is refused and logged.
    if (asked.session != m_session) {
        notMade(QStringLiteral("the key changed while the copied items were being made ready"));
        return;
    }
    if (sheetShowing()) {
        notMade(QStringLiteral("another sheet was open when the copied items were ready"));
        return;
    }
    if (!pasteInto(asked))
        notMade(QStringLiteral("the clipboard no longer holds copied items"));
}

void ObjectBrowserView::pasteNotMade(const WaitingPaste& asked, const QString& why)
{
    // A paste the user is waiting for never goes without a word.
    if (m_in.log)
        m_in.log->record(nuvelo::B2LogLevel::error, QStringLiteral("bucket"),
                         QStringLiteral("Could not paste into ") +
                             folderDescription(asked.prefix, q(asked.bucket.bucketName)) + QStringLiteral(": ") + why);
}

bool ObjectBrowserView::pasteInto(const WaitingPaste& to)
{
    // Reads the B2 record from the clipboard. Returns false when there is none, such as after it
    // was cleared or replaced by other data.
    auto clipboard = B2Clipboard::read(QGuiApplication::clipboard()->mimeData());
    if (!clipboard)
        return false;
    // A record of many rows costs milliseconds to copy: the one read goes to the sheet.
    PasteRequest request{QUuid::createUuid(), to.verb, std::move(*clipboard), to.session, to.bucket, to.prefix};
    QPointer<ObjectBrowserView> self(this);
    BrowserModel* browser = &m_in.browser;
    // A copy is kept, so that after a move the clipboard can be compared with exactly what this
    // paste used.
    const B2Clipboard used = request.clipboard;
    // What the paste wrote to, and a move removed from, is listed afresh wherever the pane is by then: a waiting
    // paste lands in the folder it was asked in, which the pane may have left.
    QStringList changedBuckets{q(to.bucket.bucketID)};
    // A move also changes the source bucket. Moving from b1 into b2 invalidates both, while a copy
    // invalidates only b2.
    if (to.verb == CopyMovePlan::Verb::move)
        changedBuckets << used.bucketID;
    openSheet(new CopyMoveSheet(std::move(request), m_in.log,
                                [self, browser, used, changedBuckets](bool moved) {
                                    // Only the record this move used is cleared: the clipboard may hold
                                    // something newer by now.
                                    if (moved) {
                                        QClipboard* board = QGuiApplication::clipboard();
                                        // The clipboard is cleared only if it still holds this
                                        // record, so a newer copy made during the move survives.
                                        if (B2Clipboard::read(board->mimeData()) == used) {
                                            board->clear();
                                            if (self)
                                                ++self->m_pasteboardTick;
                                        }
                                    }
                                    // The cached listings of the changed buckets are dropped
                                    // first, so the reload reads them from the service.
                                    if (const auto& cache = browser->cache())
                                        for (const QString& bucketID : changedBuckets)
                                            cache->invalidateBucket(bucketID);
                                    browser->reload();
                                },
                                this));
    return true;
}

void ObjectBrowserView::showTransfers()
{
    m_in.context.setShowingTransfers(true);
}

void ObjectBrowserView::download(const BrowserSelection::Rows& entries)
{
    const auto& bucket = m_in.browser.bucket();
    // Nothing is queued without entries, a session, a bucket, a transfer queue and a download
    // destination.
    if (entries.isEmpty() || !m_session || !bucket || !m_in.queue || !m_in.destination)
        return;
    std::optional<QString> folder = m_in.destination->folder();
    // Without a saved download folder the user is asked. Cancelling leaves folder empty, and
    // nothing is downloaded.
    if (!folder)
        folder = m_in.destination->choose(this);
    if (!folder)
        return;
    // Files go to the queue together (thousands selected must not hold the window), in the selection's order: the
    // files gathered so far are sent before each folder.
    std::vector<TransferQueue::DownloadRequest> files;
    // Sends the files gathered so far as one batch and starts a new one. Selecting f1, f2, dir, f3
    // queues downloadAll(f1, f2), then downloadFolder(dir), then downloadAll(f3).
    auto sendFiles = [&] {
        if (!files.empty())
            m_in.queue->downloadAll(*bucket, files, *folder, m_session);
        files.clear();
    };
    for (const auto& row : entries) {
        if (row.isFolder()) {
            sendFiles();
            m_in.queue->downloadFolder(*bucket, q(row.fileName), *folder, m_session);
        } else {
            files.push_back({q(row.fileName), row.fileID ? std::optional<QString>(q(*row.fileID)) : std::nullopt,
                             row.contentLength});
        }
    }
    sendFiles();
    // Switches the window to the transfers view once everything is queued.
    showTransfers();
}

void ObjectBrowserView::queueUploads(const QStringList& paths)
{
    const auto& bucket = m_in.browser.bucket();
    // Uploads need write permission for the current listing, an open bucket, a queue and at least
    // one path.
    if (!BrowserSelection::canWrite(m_in.browser, m_session) || !bucket || !m_in.queue || paths.isEmpty())
        return;
    for (const QString& path : paths)
        m_in.queue->upload(path, *bucket, m_in.browser.prefix(), m_session);
    showTransfers();
}

void ObjectBrowserView::chooseUploads()
{
    std::optional<QStringList> chosen;
    if (m_uploadPicker) {
        // When a picker callback is installed, it replaces the dialog.
        chosen = m_uploadPicker(this);
    } else {
        // Files and folders together need the dialog's own widgets, not the desktop's; its accept button takes
        // the selection as it stands instead of entering a selected folder.
        QFileDialog dialog(this, QStringLiteral("Choose files or folders to upload"));
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setFileMode(QFileDialog::ExistingFiles);
        dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Upload"));
        dialog.setWindowModality(Qt::WindowModal);
        if (auto* buttons = dialog.findChild<QDialogButtonBox*>()) {
            // The dialog's own accept handling is cut off and replaced below, so that a selected
            // folder is uploaded rather than entered.
            disconnect(buttons, &QDialogButtonBox::accepted, &dialog, nullptr);
            connect(buttons, &QDialogButtonBox::accepted, &dialog, [&dialog, &chosen] {
                const QStringList files = dialog.selectedFiles();
                // With nothing selected the dialog stays open, as though accept had not been
                // pressed.
                if (files.isEmpty())
                    return;
                chosen = files;
                static_cast<QDialog&>(dialog).done(QDialog::Accepted);
            });
            // The dialog renames its accept button "&Open" while a folder is selected; a folder is uploaded too.
            if (QPushButton* accept = buttons->button(QDialogButtonBox::Open)) {
                const auto keepLabel = [accept] { accept->setText(QStringLiteral("Upload")); };
                if (auto* name = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                    connect(name, &QLineEdit::textChanged, &dialog, keepLabel);
                connect(&dialog, &QFileDialog::currentChanged, &dialog, keepLabel);
            }
        }
        // If the dialog was accepted some other way than the button handler, its selection is
        // taken as it stands.
        if (dialog.exec() == QDialog::Accepted && !chosen)
            chosen = dialog.selectedFiles();
    }
    if (!chosen)
        return;
    queueUploads(*chosen);
}

void ObjectBrowserView::handleDrop(const QStringList& paths)
{
    queueUploads(paths);
}

namespace {
// Only local file URLs become paths, and remote URLs are dropped. Null data or no local files
// gives an empty list, which every drag handler treats as "not for us".
QStringList localPaths(const QMimeData* data)
{
    QStringList paths;
    if (!data)
        return paths;
    for (const QUrl& url : data->urls())
        if (url.isLocalFile())
            paths << url.toLocalFile();
    return paths;
}
} // namespace

void ObjectBrowserView::setDropTargeted(bool targeted)
{
    m_dropTargeted = targeted;
    m_dropOverlay->setVisible(targeted);
    // Raised so the overlay sits above the listing and rows added after it.
    if (targeted)
        m_dropOverlay->raise();
}

void ObjectBrowserView::dragEnterEvent(QDragEnterEvent* event)
{
    // Drags carrying no local files are left unaccepted, so the pane never becomes a drop target
    // for them.
    if (localPaths(event->mimeData()).isEmpty())
        return;
    // Only ever a copy: a move would let the file manager delete what was dropped.
    event->setDropAction(Qt::CopyAction);
    event->accept();
    // The drag is accepted even when the key cannot write, but the invitation then stays hidden.
    // Such a drop still reaches queueUploads, which refuses it.
    setDropTargeted(BrowserSelection::canWrite(m_in.browser, m_session));
}

void ObjectBrowserView::dragMoveEvent(QDragMoveEvent* event)
{
    // Every move is accepted as a copy as well, so the action cannot switch to a move partway
    // through the drag.
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void ObjectBrowserView::dragLeaveEvent(QDragLeaveEvent* event)
{
    QWidget::dragLeaveEvent(event);
    setDropTargeted(false);
}

void ObjectBrowserView::dropEvent(QDropEvent* event)
{
    // The invitation is removed before anything else, including for drops that are then ignored.
    setDropTargeted(false);
    const QStringList paths = localPaths(event->mimeData());
    if (paths.isEmpty())
        return;
    event->setDropAction(Qt::CopyAction);
    event->accept();
    handleDrop(paths);
}

void ObjectBrowserView::requestDelete(PendingDeletion deletion)
{
    // The same one-sheet rule as openSheet: the confirmation does not open over another sheet or
    // another confirmation.
    if ((m_sheet && m_sheet->isVisible()) || (m_confirmation && m_confirmation->isVisible()))
        return;
    // Buckets that replication writes into get different wording in the delete message.
    const bool replica = BrowserCommands::isReplicationDestination(m_in.browser.bucket());
    const QString name = q(deletion.entry.fileName);
    auto* box = new QMessageBox(this);
    box->setObjectName(QStringLiteral("deleteConfirmation"));
    box->setIcon(QMessageBox::Warning);
    // Names come from outside: shown as they are, never read as markup.
    box->setTextFormat(Qt::PlainText);
    box->setWindowTitle(BrowserCommands::deleteTitle(deletion.kind));
    box->setText(BrowserCommands::deleteTitle(deletion.kind));
    box->setInformativeText(deletion.kind == PendingDeletion::Kind::version
                                ? BrowserCommands::deleteVersionMessage(name, replica)
                                : BrowserCommands::deleteAllVersionsMessage(name, replica));
    // setTextFormat covers only the box's main text, so the loop sets plain text on every label it
    // holds, including the informative text.
    for (auto* label : box->findChildren<QLabel*>())
        label->setTextFormat(Qt::PlainText);
    QPushButton* confirm = box->addButton(BrowserCommands::deleteButtonTitle(deletion.kind), QMessageBox::DestructiveRole);
    confirm->setObjectName(QStringLiteral("confirmDelete"));
    QPushButton* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    // Cancel is both the default and the Escape button, so pressing Return does not delete.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    BrowserModel* browser = &m_in.browser;
    // Only the confirm button acts. The deletion is captured by value, so the entry survives a
    // reload of the listing.
    connect(box, &QMessageBox::buttonClicked, this, [box, confirm, browser, deletion](QAbstractButton* clicked) {
        if (clicked != confirm)
            return;
        // The dialog is closed before anything is sent.
        box->close();
        if (deletion.kind == PendingDeletion::Kind::version)
            browser->deleteVersion(deletion.entry);
        else
            browser->deleteAllVersions(q(deletion.entry.fileName));
    });
    // Kept so that sheetShowing and the check above see the open confirmation.
    m_confirmation = box;
    box->open();
}

void ObjectBrowserView::deleteSelection()
{
    // Nothing is done with an empty selection.
    const BrowserSelection::Rows items = BrowserSelection::selectedItems(m_in.browser, selectedRows());
    if (items.isEmpty())
        return;
    const bool versions = m_in.browser.mode() == BrowserModel::Mode::allVersions;
    // Two or more items go to the bulk-delete sheet, scoped to the current folder. A single item
    // gets the one-item confirmation.
    if (items.size() >= 2) {
        const auto& bucket = m_in.browser.bucket();
        if (!bucket)
            return;
        BulkDeleteScope scope{*bucket, m_in.browser.prefix(), std::nullopt, std::nullopt, std::nullopt};
        QSet<QString> names;
        QSet<QString> ids;
        for (const auto& row : items) {
            names.insert(q(row.fileName));
            // Rows without a file ID add only their name, so in All Versions such a row adds a
            // name but no version ID.
            if (row.fileID)
                ids.insert(q(*row.fileID));
        }
        if (versions) {
            scope.versionIDs = ids;
            scope.versionNames = names;
        } else {
            scope.names = names;
        }
        openBulkDelete(std::move(scope));
        return;
    }
    // In All Versions one version is deleted. Otherwise the file's versions all go.
    requestDelete(PendingDeletion{versions ? PendingDeletion::Kind::version : PendingDeletion::Kind::allVersions,
                                  items.front()});
}

void ObjectBrowserView::deleteFolder(const B2FileVersion& folder)
{
    const auto& bucket = m_in.browser.bucket();
    // The folder row is selected first, so the sheet opens with the folder shown as the selection.
    setSelection({q(folder.id())});
    if (bucket)
        openBulkDelete(BulkDeleteScope{*bucket, q(folder.fileName), std::nullopt, std::nullopt, std::nullopt});
}

void ObjectBrowserView::openBulkDelete(BulkDeleteScope scope)
{
    // Nothing opens without a session or a sheet factory.
    if (!m_session || !m_in.makeBulkDeleteSheet)
        return;
    QPointer<ObjectBrowserView> self(this);
    BrowserModel* browser = &m_in.browser;
    // When the run ends the selection goes and the bucket is listed afresh.
    openSheet(m_in.makeBulkDeleteSheet(std::move(scope), m_session, [self, browser] {
        if (self)
            self->setSelection({});
        // The model is told the run ended whether or not the pane still exists.
        browser->bulkDeleteFinished();
    }, this));
}

bool ObjectBrowserView::canResumeUpload(const QString& fileID) const
{
    if (!m_in.resumeStore)
        return false;
    const auto row = m_in.resumeStore->upload(fileID);
    // A stored upload can be resumed only when it records the source it was read from.
    return row && row->sourceURL().has_value();
}

void ObjectBrowserView::resumeUpload(const QString& fileID)
{
    const auto& bucket = m_in.browser.bucket();
    if (!bucket || !m_session || !m_in.resumeStore || !m_in.queue)
        return;
    const auto row = m_in.resumeStore->upload(fileID);
    if (!row)
        return;
    const auto source = row->sourceURL();
    if (!source)
        return;
    // The open sheet, such as the unfinished-uploads list this is called from, is closed before
    // the transfer starts.
    if (m_sheet)
        m_sheet->close();
    m_in.queue->resume(*row, *source, *bucket, m_session);
    showTransfers();
}

void ObjectBrowserView::afterCleanup()
{
    // The bucket is copied rather than referenced, because the callback below may run after the
    // model has moved on.
    const auto bucket = m_in.browser.bucket();
    if (!bucket || !m_session)
        return;
    QPointer<ObjectBrowserView> self(this);
    const QString bucketID = q(bucket->bucketID);
    // The storage rescan waits until the unfinished uploads have reloaded. The scan's rowsChanged
    // signal then redraws the banner.
    m_in.unfinished.load(*bucket, m_session, [self, bucketID] {
        if (self && self->m_in.storage)
            self->m_in.storage->scan(bucketID);
    });
}
