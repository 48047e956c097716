/*
 * Shows a search's hits as a sortable table and acts on the rows the user picks.
 * SearchResultsTableModel mirrors SearchModel's hit list row for row, resetting on hitsReset and
 * appending on hitsAppended, and keeps cached sort keys in step with it; a MultiColumnSortProxy
 * sorts it for the QTableView. SearchResultsView keeps the selection as a set of hit IDs
 * (`m_selection`), separate from the table, and copies it both ways under the `m_syncing` guard so
 * that rows can be chosen again after a new search lists them. Commands and the context menu turn
 * the selection into hits; downloads go to the transfer queue, hiding and deleting go to
 * SearchActionRunner, and share links go to a chained ShareRun. Refreshes caused by search
 * progress are held to one per 100 ms, and the commands are announced only when something they
 * depend on has changed.
 */
#include "SearchResultsView.h"

#include "ActivityLog.h"
#include "AppContext.h"
#include "B2Session.h"
#include "ConnectionScreens.h"
#include "Counted.h"
#include "DownloadDestination.h"
#include "FileInspector.h"
#include "FormattedBytes.h"
#include "KeyStore.h"
#include "PaneToolbar.h"
#include "PlainToolTip.h"
#include "PreviewModel.h"
#include "PreviewSheet.h"
#include "RelativeDate.h"
#include "Settings.h"
#include "SheetKit.h"
#include "TransferQueue.h"
#include "WorkingIcon.h"

#include "Nuvelo/core/B2Log.h"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QVBoxLayout>

#include <set>

namespace {

QString q(const std::string& s)
{
    // Reads the library's std::string as UTF-8.
    return QString::fromStdString(s);
}

// The State column's sort key is the enum's ordinal, so rows sort current, hidden current, older
// version, hide marker.
int stateRank(SearchRowKind kind)
{
    return int(kind);
}

// The Name cell: the file's own name, and below it the folders above it, smaller and dimmer.
class NameDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        const QString name = opt.text;
        const QString folder = index.data(SearchResultsTableModel::FolderRole).toString();
        opt.text.clear();
        QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);

        // Insets the text 6 px from each side and 2 px from the top and bottom of the cell.
        const QRect area = opt.rect.adjusted(6, 2, -6, -2);
        const bool selected = opt.state & QStyle::State_Selected;
        // The colour group follows whether the window is active, so selected text matches the
        // style's inactive highlight.
        const QPalette::ColorGroup group = opt.state & QStyle::State_Active ? QPalette::Active : QPalette::Inactive;
        painter->save();
        painter->setFont(opt.font);
        painter->setPen(opt.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text));
        const QFontMetrics fm(opt.font);
        if (folder.isEmpty()) {
            // Middle elision keeps both the start of the name and its extension visible.
            painter->drawText(area, Qt::AlignLeft | Qt::AlignVCenter, fm.elidedText(name, Qt::ElideMiddle, area.width()));
        } else {
            QFont small = opt.font;
            // The folder line is drawn at 85% of the row font's point size.
            small.setPointSizeF(small.pointSizeF() * 0.85);
            const QFontMetrics sfm(small);
            const int total = fm.height() + sfm.height();
            // max(0, …) pins the pair to the top when the cell is shorter than both lines
            // together.
            const int top = area.top() + std::max(0, (area.height() - total) / 2);
            painter->drawText(QRect(area.left(), top, area.width(), fm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                              fm.elidedText(name, Qt::ElideMiddle, area.width()));
            painter->setFont(small);
            // The folder line is dimmed unless the row is selected, where it takes the highlighted
            // text colour like the name.
            painter->setPen(opt.palette.color(group, selected ? QPalette::HighlightedText : QPalette::PlaceholderText));
            // Left elision drops the outermost folders first, so the folders nearest the file stay
            // readable.
            painter->drawText(QRect(area.left(), top + fm.height(), area.width(), sfm.height()),
                              Qt::AlignLeft | Qt::AlignVCenter, sfm.elidedText(folder, Qt::ElideLeft, area.width()));
        }
        painter->restore();
    }
};

// Uses `one` verbatim when singular, otherwise puts the count in place of %1, for example
// ("Download", "Download %1 Items", 3, false) gives "Download 3 Items"; a count of zero takes the
// many form.
QString pluralTitle(const char* one, const char* many, qsizetype count, bool singular)
{
    return singular ? QString::fromLatin1(one)
                    : QString::fromLatin1(many).arg(QString::number(count));
}

} // namespace

// ---- table model ----

SearchResultsTableModel::SearchResultsTableModel(SearchModel& model, QObject* parent)
    : QAbstractTableModel(parent)
    , m_model(model)
    , m_rows(int(model.hits().size()))
{
    // Builds sort keys for the hits the model already holds, so `m_sortValues` has one entry per
    // row from the start.
    addSortValues(0, m_rows);
    // A full reset rebuilds every cached sort key, so the cache always matches the model's current
    // hits.
    const auto reset = [this] {
        beginResetModel();
        m_rows = int(m_model.hits().size());
        m_sortValues.clear();
        addSortValues(0, m_rows);
        endResetModel();
    };
    connect(&m_model, &SearchModel::hitsReset, this, reset);
    // Appends expect the new hits to start exactly at the current row count. For example, with 200
    // rows shown, an append with first 200 inserts rows; one with first 150 means the two have
    // diverged and a full reset follows.
    connect(&m_model, &SearchModel::hitsAppended, this, [this, reset](int first, int count) {
        if (first != m_rows) { // out of step: start over
            reset();
            return;
        }
        // The keys are cached before the insertion begins, so the proxy can sort on them as soon
        // as the new rows appear.
        addSortValues(first, count);
        beginInsertRows({}, first, first + count - 1);
        m_rows = first + count;
        endInsertRows();
    });
}

// Precondition: `m_sortValues` already has `first` entries, so each push_back lands on its own
// row. Reserving the model's maximum hit count keeps the vector from reallocating page after page.
void SearchResultsTableModel::addSortValues(int first, int count)
{
    m_sortValues.reserve(std::size_t(SearchModel::maxHits));
    for (int row = first; row < first + count; ++row) {
        const SearchHit& hit = m_model.hits()[std::size_t(row)];
        // The instant itself: a local date made per hit would read the time zone file from disk each time.
        const nuvelo::B2Instant when = hit.version.sourceModified().value_or(hit.version.uploadDate());
        // The name key is the full remote path, folders included, not the display name, so rows of
        // one folder sort together.
        m_sortValues.push_back(SortValues{
            q(hit.version.fileName),
            std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count()});
    }
}

// Only the cells change, not the column count; the view collapses or restores the column's width
// on its own.
void SearchResultsTableModel::setShowsBucketColumn(bool shows)
{
    if (shows == m_showsBucket)
        return;
    m_showsBucket = shows;
    // With no rows there is no valid range to report.
    if (m_rows > 0)
        Q_EMIT dataChanged(index(0, bucket), index(m_rows - 1, bucket));
}

int SearchResultsTableModel::rowCount(const QModelIndex& parent) const
{
    // The model is flat: only the root has rows.
    return parent.isValid() ? 0 : m_rows;
}

int SearchResultsTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : columnTotal;
}

QVariant SearchResultsTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    // Indexed by column number, so the titles must stay in the order of the column constants.
    static const char* titles[] = {"Name", "Bucket", "Size", "Modified", "State"};
    return section >= 0 && section < columnTotal ? QString::fromLatin1(titles[section]) : QVariant();
}

const TableSortColumns& SearchResultsTableModel::sortColumns()
{
    // Gives each sortable column a stored key, with "name" passed as the default key.
    static const TableSortColumns columns({{QStringLiteral("name"), name},
                                           {QStringLiteral("bucket"), bucket},
                                           {QStringLiteral("size"), size},
                                           {QStringLiteral("modified"), modified},
                                           {QStringLiteral("state"), state}},
                                          QStringLiteral("name"));
    return columns;
}

QString SearchResultsTableModel::stateLabel(SearchRowKind kind)
{
    switch (kind) {
    case SearchRowKind::current:
        return QStringLiteral("Current");
    case SearchRowKind::hiddenCurrent:
        return QStringLiteral("Hidden");
    case SearchRowKind::olderVersion:
        return QStringLiteral("Older version");
    case SearchRowKind::hideMarker:
        return QStringLiteral("Hide marker");
    }
    // Reached only for a value outside the enum.
    return {};
}

QDateTime SearchResultsTableModel::modifiedDate(const SearchHit& hit)
{
    // Uses the same instant as the cached sort key: the source's own modification time when given,
    // otherwise the upload date.
    const nuvelo::B2Instant when = hit.version.sourceModified().value_or(hit.version.uploadDate());
    return QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count());
}

QVariant SearchResultsTableModel::data(const QModelIndex& index, int role) const
{
    // Checks both counts, because the model's hit list can change before its signal has reached
    // this table.
    if (!index.isValid() || index.row() >= m_rows || index.row() >= int(m_model.hits().size()))
        return {};
    const SearchHit& hit = m_model.hits()[std::size_t(index.row())];
    switch (role) {
    case HitIDRole:
        return hit.id();
    case FolderRole:
        return hit.folder();
    // Sorting uses raw values, such as byte counts and milliseconds, not the formatted text, so
    // 900 KB sorts below 1.2 MB.
    case SortRole:
        switch (index.column()) {
        case name:
            return m_sortValues[std::size_t(index.row())].name;
        case bucket:
            return hit.bucketName;
        case size:
            return qlonglong(hit.version.contentLength);
        case modified:
            return qlonglong(m_sortValues[std::size_t(index.row())].modified);
        case state:
            return stateRank(hit.kind);
        }
        return {};
    case Qt::DisplayRole:
        switch (index.column()) {
        case name:
            return hit.displayName();
        case bucket:
            // A hidden Bucket column shows blank cells rather than losing its column.
            return m_showsBucket ? hit.bucketName : QString();
        case size:
            return formattedBytes(hit.version.contentLength);
        case modified:
            return RelativeDate::absolute(modifiedDate(hit));
        case state:
            return stateLabel(hit.kind);
        }
        return {};
    case Qt::ToolTipRole:
        // The tooltip holds the full remote path, which the Name cell shows only in parts.
        return index.column() == name ? QVariant(plainToolTip(q(hit.version.fileName))) : QVariant();
    case Qt::ForegroundRole:
        if (index.column() == modified || index.column() == state)
            return QPalette().color(QPalette::PlaceholderText);
        return {};
    case Qt::FontRole:
        if (index.column() == size)
            return QFontDatabase::systemFont(QFontDatabase::FixedFont); // digits of equal width
        return {};
    case Qt::TextAlignmentRole:
        if (index.column() == size)
            return int(Qt::AlignRight | Qt::AlignVCenter);
        return int(Qt::AlignLeft | Qt::AlignVCenter);
    default:
        return {};
    }
}

// ---- pane ----

SearchResultsView::SearchResultsView(Inputs inputs, QWidget* parent)
    : QWidget(parent)
    , m_in(std::move(inputs))
    , m_actions(m_in.log, &m_in.model)
    , m_preview(std::make_unique<PreviewModel>())
{
    // Without an injected preview opener, the pane uses the app's own preview sheet.
    if (!m_in.openPreview) {
        m_in.openPreview = [](QWidget* window, PreviewModel& model, const nuvelo::B2FileVersion& entry,
                              std::shared_ptr<B2Session> session,
                              std::function<void(const nuvelo::B2FileVersion&)> onDownload) {
            openPreview(window, model, entry, std::move(session), std::move(onDownload));
        };
    }
    // The default inspector keeps only a pointer to the log, not to the pane.
    if (!m_in.openInspector) {
        ActivityLog* log = &m_in.log;
        m_in.openInspector = [log](QWidget* window, const nuvelo::B2FileVersion& entry, const QString& bucketName,
                                   std::shared_ptr<B2Session> session, bool objectLock) {
            openFileInspector(window, entry, bucketName, std::move(session), objectLock, log);
        };
    }
    setObjectName(QStringLiteral("searchResults"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // The four placeholder views and the table share one stack; refreshContent picks which one
    // shows.
    m_stack = new QStackedWidget(this);
    m_notConnected = new ContentUnavailableView(QStringLiteral("Not Connected"), QStringLiteral("magnifyingglass"),
                                                QStringLiteral("Choose a key at the top of the sidebar."));
    // The idle view is built from the inputs' texts; setIdle replaces it when they change.
    m_idle = new ContentUnavailableView(m_in.idleTitle, QStringLiteral("magnifyingglass"), m_in.idleDescription);
    m_searching = new ContentUnavailableView(QStringLiteral("Searching"), QStringLiteral("hourglass"),
                                             QStringLiteral("Nothing found yet. Results appear as each bucket is "
                                                            "walked."));
    m_noMatches = new ContentUnavailableView(QStringLiteral("No Matches"), QStringLiteral("magnifyingglass"),
                                             QStringLiteral("Nothing searched matches every condition."));

    m_tableModel = new SearchResultsTableModel(m_in.model, this);
    m_tableModel->setShowsBucketColumn(m_in.showsBucketColumn);
    m_proxy = new MultiColumnSortProxy(this);
    m_proxy->setSourceModel(m_tableModel);
    // The proxy sorts on SortRole, so the model's raw keys decide the order.
    m_proxy->setSortRole(SearchResultsTableModel::SortRole);
    m_table = new QTableView;
    m_table->setObjectName(QStringLiteral("searchResultsTable"));
    m_table->setModel(m_proxy);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_table->setSortingEnabled(true);
    m_table->verticalHeader()->hide();
    m_table->setShowGrid(false);
    m_table->setAlternatingRowColors(false);
    m_table->setContextMenuPolicy(Qt::CustomContextMenu);
    m_table->setTextElideMode(Qt::ElideMiddle);
    m_table->setWordWrap(false);
    // The delegate is owned by the table and draws only the Name column.
    m_table->setItemDelegateForColumn(SearchResultsTableModel::name, new NameDelegate(m_table));
    const QFontMetrics fm(m_table->font());
    m_table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // The fixed height leaves room for the name and folder lines plus the delegate's insets.
    m_table->verticalHeader()->setDefaultSectionSize(fm.height() * 2 + 6);
    // The pane filters the table's key presses for Return, Enter and Space.
    m_table->installEventFilter(this);
    QHeaderView* header = m_table->horizontalHeader();
    // Default widths per column, in column order.
    const int widths[] = {320, 170, 90, 170, 110};
    for (int c = 0; c < SearchResultsTableModel::columnTotal; ++c)
        header->resizeSection(c, widths[c]);
    // A minimum of zero lets the Bucket column collapse to nothing.
    header->setMinimumSectionSize(0);
    header->setStretchLastSection(true);
    // Binds the header's sort to the stored search-sort setting; it is parented to the pane and
    // lives as long as it does.
    new TableSortBinding(header, m_proxy, m_in.settings, QString::fromUtf8(kTableSearchSort.name),
                         SearchResultsTableModel::sortColumns(), this);
    m_columns = new TableColumnLayout(header, m_in.settings, QString::fromUtf8(kTableSearchColumns.name), this);
    // The Bucket column is exactly 170 wide, or collapsed, after the shared layout is restored.
    m_columns->pinSection(SearchResultsTableModel::bucket, 170, !m_in.showsBucketColumn);

    // A double-click on a selected row acts on the whole selection; on any other row it acts on
    // that row alone.
    connect(m_table, &QTableView::doubleClicked, this, [this](const QModelIndex& index) {
        const QString id = index.data(SearchResultsTableModel::HitIDRole).toString();
        primaryAction(m_selection.contains(id) ? m_selection : QSet<QString>{id});
    });
    // A click on empty space gives an empty set, and the menu then shows its actions disabled.
    connect(m_table, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QSet<QString> ids;
        const QModelIndex clicked = m_table->indexAt(at);
        if (clicked.isValid()) {
            const QString id = clicked.data(SearchResultsTableModel::HitIDRole).toString();
            ids = m_selection.contains(id) ? m_selection : QSet<QString>{id};
        }
        QMenu* menu = contextMenu(ids);
        // Each menu frees itself when it closes, so repeated right-clicks do not pile up menus.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(m_table->viewport()->mapToGlobal(at));
    });
    // Only the user's own changes are read back; changes the pane makes itself run under
    // `m_syncing`.
    connect(m_table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &SearchResultsView::readTableSelection);
    // After a reset the table has no selection, so the ID set is shown again.
    connect(m_proxy, &QAbstractItemModel::modelReset, this, &SearchResultsView::syncTableSelection);
    // Rows of each appended page are matched against the ID set as they arrive.
    connect(m_proxy, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex&, int first, int last) { selectInsertedRows(first, last); });

    m_stack->addWidget(m_notConnected);
    m_stack->addWidget(m_idle);
    m_stack->addWidget(m_searching);
    m_stack->addWidget(m_noMatches);
    // The order of the pages does not matter: refreshContent picks one by pointer.
    m_stack->addWidget(m_table);
    layout->addWidget(m_stack, 1);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    layout->addWidget(divider);

    auto* footer = new QWidget(this);
    footer->setObjectName(QStringLiteral("searchFooter"));
    auto* row = new QHBoxLayout(footer);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(10);
    m_working = new WorkingIcon(symbolIcon(QStringLiteral("arrow.triangle.2.circlepath")), footer);
    m_working->setFixedSize(16, 16);
    row->addWidget(m_working);
    m_status = new QLabel(footer);
    m_status->setObjectName(QStringLiteral("searchStatus"));
    m_status->setTextFormat(Qt::PlainText);
    m_status->setWordWrap(true);
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_status->setForegroundRole(QPalette::PlaceholderText);
    // The status text wraps to at most two lines.
    m_status->setMaximumHeight(m_status->fontMetrics().lineSpacing() * 2 + 2);
    row->addWidget(m_status, 1);
    // Makes a plain-text label in the given colour for one kind of failure count.
    auto failureLabel = [footer](const char* name, const QColor& color) {
        auto* label = new QLabel(footer);
        label->setObjectName(QString::fromLatin1(name));
        label->setTextFormat(Qt::PlainText);
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, color);
        label->setPalette(palette);
        return label;
    };
    m_bucketFailures = failureLabel("bucketFailures", SheetKit::orange());
    m_actionFailures = failureLabel("actionFailures", SheetKit::red());
    row->addWidget(m_bucketFailures);
    row->addWidget(m_actionFailures);
    m_stop = new QPushButton(QStringLiteral("Stop"), footer);
    m_stop->setObjectName(QStringLiteral("actionStop"));
    // Stop halts the running hide or delete, not the search.
    connect(m_stop, &QPushButton::clicked, &m_actions, &SearchActionRunner::stop);
    row->addWidget(m_stop);
    layout->addWidget(footer);

    // Single-shot: modelProgressed arms it for whatever remains of the 100 ms interval.
    m_progressTimer.setSingleShot(true);
    connect(&m_progressTimer, &QTimer::timeout, this, [this] { refreshShown(false); });
    // Progress signals go through the throttle; resets and action changes refresh at once and
    // always announce the commands.
    connect(&m_in.model, &SearchModel::changed, this, &SearchResultsView::modelProgressed);
    connect(&m_in.model, &SearchModel::hitsReset, this, &SearchResultsView::refresh);
    connect(&m_in.model, &SearchModel::hitsAppended, this, &SearchResultsView::modelProgressed);
    connect(&m_actions, &SearchActionRunner::changed, this, &SearchResultsView::refresh);
    // The runner drops these hits from the model itself, also once this pane has gone.
    connect(&m_actions, &SearchActionRunner::completed, this,
            [this](const QSet<QString>& ids) { m_selection.subtract(ids); });
    // Changes in the transfer queue only re-announce the commands.
    if (m_in.queue) {
        connect(m_in.queue, &TransferQueue::appended, this, [this] { notifyCommands(); });
        connect(m_in.queue, &TransferQueue::reset, this, [this] { notifyCommands(); });
    }
    // Picks the first page and footer before anything has been received.
    refresh();
}

SearchResultsView::~SearchResultsView() = default;

void SearchResultsView::setSession(std::shared_ptr<B2Session> session)
{
    // Setting the same session again keeps the selection and any open dialog.
    if (session == m_session)
        return;
    m_session = std::move(session);
    // Nothing chosen or asked about under the old key carries over to the new one.
    if (m_confirm)
        m_confirm->close();
    m_selection.clear();
    // Clears the table's selection too, under the sync guard.
    syncTableSelection();
    refresh();
}

void SearchResultsView::setBuckets(std::vector<nuvelo::B2Bucket> buckets)
{
    // The bucket list is used for every lookup by bucket ID: replica and public checks, object
    // lock, downloads and share groups.
    m_buckets = std::move(buckets);
    refresh();
}

void SearchResultsView::setIdle(const QString& title, const QString& description)
{
    // Equal texts keep the current view.
    if (title == m_in.idleTitle && description == m_in.idleDescription)
        return;
    m_in.idleTitle = title;
    m_in.idleDescription = description;
    // The placeholder's texts are set only when it is built, so a new view replaces the old one at
    // the same stack index.
    const bool wasCurrent = m_stack->currentWidget() == m_idle;
    auto* fresh = new ContentUnavailableView(title, QStringLiteral("magnifyingglass"), description);
    m_stack->insertWidget(m_stack->indexOf(m_idle), fresh);
    // Removing the shown page makes the stack show another one, so the new view is made current
    // again if the old one was showing.
    m_stack->removeWidget(m_idle);
    // Deleted later so that any event still in flight for it does not reach a deleted widget.
    m_idle->deleteLater();
    m_idle = fresh;
    if (wasCurrent)
        m_stack->setCurrentWidget(m_idle);
}

void SearchResultsView::setShowsBucketColumn(bool shows)
{
    if (shows == m_in.showsBucketColumn)
        return;
    m_in.showsBucketColumn = shows;
    m_tableModel->setShowsBucketColumn(shows);
    // Keeps the pinned width in step: 170 when shown, collapsed when not.
    m_columns->pinSection(SearchResultsTableModel::bucket, 170, !shows);
}

void SearchResultsView::setBaseCommands(PaneCommands base)
{
    // commands() starts from these base commands and overrides the pane's own ones.
    m_base = std::move(base);
    notifyCommands();
}

// ---- selection ----

void SearchResultsView::setSelection(const QSet<QString>& ids)
{
    // IDs that no listed row carries stay in the set and show once a search lists them.
    m_selection = ids;
    syncTableSelection();
    // Only a non-empty choice takes the focus.
    if (!ids.isEmpty())
        m_table->setFocus(); // Return and Space act on the rows at once
    refresh();
}

void SearchResultsView::syncTableSelection()
{
    // Without the guard, the select call would trigger readTableSelection and lose IDs that no row
    // shows.
    m_syncing = true;
    QItemSelection selection;
    // Walks every proxy row, so the time grows with the number of hits.
    for (int r = 0; r < m_proxy->rowCount(); ++r) {
        const QModelIndex index = m_proxy->index(r, 0);
        if (m_selection.contains(index.data(SearchResultsTableModel::HitIDRole).toString()))
            selection.select(index, m_proxy->index(r, SearchResultsTableModel::columnTotal - 1));
    }
    // ClearAndSelect makes the table show exactly the ID set.
    m_table->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    m_syncing = false;
}

void SearchResultsView::selectInsertedRows(int first, int last)
{
    // A page of hits: only its own rows are looked at, those selected before a new search shown selected again.
    if (m_selection.isEmpty())
        return;
    // Proxy rows from `first` to `last` are the rows the sort placed the new hits at.
    QItemSelection selection;
    for (int r = first; r <= last; ++r) {
        const QModelIndex index = m_proxy->index(r, 0);
        if (m_selection.contains(index.data(SearchResultsTableModel::HitIDRole).toString()))
            selection.select(index, m_proxy->index(r, SearchResultsTableModel::columnTotal - 1));
    }
    if (selection.isEmpty())
        return;
    m_syncing = true;
    // Select adds to the table's selection without clearing rows already chosen.
    m_table->selectionModel()->select(selection, QItemSelectionModel::Select);
    m_syncing = false;
}

void SearchResultsView::readTableSelection()
{
    if (m_syncing)
        return;
    // The user's own change of the rows: what the table shows selected is the whole selection. Ids of rows a
    // search does not list stay selected only across a new search (the model's reset leaves `m_selection` as it
    // is, and the rows come back selected when a later search lists them).
    QSet<QString> next;
    // selectedRows gives one index per fully selected row, in column 0, where the hit ID is read.
    for (const QModelIndex& index : m_table->selectionModel()->selectedRows())
        next.insert(index.data(SearchResultsTableModel::HitIDRole).toString());
    // An unchanged set skips the refresh and command announcement.
    if (next == m_selection)
        return;
    m_selection = next;
    // Focus moves to the table so that Return and Space act on the new choice at once.
    if (!m_table->selectionModel()->selectedRows().isEmpty())
        m_table->setFocus();
    refresh();
}

std::vector<SearchHit> SearchResultsView::hitsWithIDs(const QSet<QString>& ids) const
{
    // Hits come back in the model's order, not the table's sorted order nor the order the IDs were
    // chosen in.
    std::vector<SearchHit> out;
    // An empty set returns at once without scanning the hits.
    if (ids.isEmpty())
        return out;
    for (const auto& hit : m_in.model.hits()) {
        if (ids.contains(hit.id()))
            out.push_back(hit);
    }
    return out;
}

std::vector<SearchHit> SearchResultsView::selectedHits() const
{
    return hitsWithIDs(m_selection);
}

namespace {
// Drops hide markers, which have no content to preview, download or share.
std::vector<SearchHit> filesOf(const std::vector<SearchHit>& hits)
{
    std::vector<SearchHit> out;
    for (const auto& hit : hits) {
        if (!hit.version.isHideMarker())
            out.push_back(hit);
    }
    return out;
}
} // namespace

std::vector<SearchHit> SearchResultsView::selectedFiles() const
{
    return filesOf(selectedHits());
}

// Linear search by ID. Null when the bucket is not in the current list; the pointer stays valid
// only until setBuckets replaces the list.
const nuvelo::B2Bucket* SearchResultsView::bucket(const QString& bucketID) const
{
    for (const auto& b : m_buckets) {
        if (q(b.bucketID) == bucketID)
            return &b;
    }
    return nullptr;
}

bool SearchResultsView::selectionInReplicaBucket() const
{
    // True as soon as any selected hit lies in a bucket configured as a replication destination.
    for (const auto& hit : selectedHits()) {
        const nuvelo::B2Bucket* b = bucket(hit.bucketID);
        if (b && b->replication && b->replication->kind() == nuvelo::B2BucketReplication::Kind::configured
            && b->replication->isDestination())
            return true;
    }
    return false;
}

bool SearchResultsView::allows(const nuvelo::B2Capability& capability) const
{
    // With no session every capability is refused.
    return m_session && m_session->authorization().storage.allows(capability);
}

bool SearchResultsView::transfersActive() const
{
    return m_in.queue && !m_in.queue->activeTransfers().isEmpty();
}

// ---- commands ----

PaneCommands SearchResultsView::commands() const
{
    using nuvelo::B2Capability;
    // The command closures run later and need the pane's non-const members.
    auto* self = const_cast<SearchResultsView*>(this);
    PaneCommands c = m_base;
    // The closures hold copies of the hits taken now; only Delete reads the selection again when
    // it runs.
    const std::vector<SearchHit> hits = selectedHits();
    const std::vector<SearchHit> files = filesOf(hits);
    const std::optional<SearchHit> single = hits.size() == 1 ? std::optional<SearchHit>(hits.front()) : std::nullopt;
    const bool mayRead = allows(B2Capability::readFiles);
    const bool mayWrite = allows(B2Capability::writeFiles);
    const bool mayDelete = allows(B2Capability::deleteFiles);

    // Preview needs exactly one file, not a hide marker, and a key that may read.
    c.quickLook = PaneCommand{QStringLiteral("Preview"), files.size() == 1 && mayRead,
                              QStringLiteral("Look at the selected file without keeping it. Space does the same."),
                              std::nullopt, [self, files] { self->quickLook(files); }};
    c.getInfo = PaneCommand{QStringLiteral("Get Info"), single.has_value(),
                            QStringLiteral("Show everything Backblaze holds about this file"), std::nullopt,
                            [self, single] {
                                if (single)
                                    self->showInfo(*single);
                            }};
    c.reveal = PaneCommand{QStringLiteral("Reveal in Bucket"), single.has_value(),
                           QStringLiteral("Open the folder this file is in. Return does the same."), std::nullopt,
                           [self, single] { self->reveal(single); }};

    QString downloadHelp;
    // The help text explains the first reason the command is off, checked in this order.
    if (!mayRead)
        downloadHelp = QStringLiteral("This key cannot download: it lacks readFiles");
    else if (files.empty())
        downloadHelp = QStringLiteral("Select one or more files to download");
    else if (files.size() == 1)
        downloadHelp = QStringLiteral("Download ") + files.front().displayName();
    else
        downloadHelp = QStringLiteral("Download ") + QString::number(files.size()) + QStringLiteral(" files");
    // For example, three files give "Download 3 Items"; one file or none gives "Download".
    c.download = PaneCommand{files.size() < 2 ? QStringLiteral("Download")
                                              : QStringLiteral("Download ") + QString::number(files.size())
                                     + QStringLiteral(" Items"),
                             mayRead && !files.empty(), downloadHelp, std::nullopt,
                             [self, files] { self->download(files); }};
    c.shareLinks = shareCommands(files);

    // False on an empty selection, so Hide starts disabled.
    const bool allCurrent = !hits.empty() && std::all_of(hits.begin(), hits.end(), [](const SearchHit& h) {
        return h.kind == SearchRowKind::current;
    });
    QString hideHelp;
    // Takes the same order as the enabled check: session and write permission first, then the row
    // kinds.
    if (!m_session || !mayWrite)
        hideHelp = QStringLiteral("This key cannot hide: it lacks writeFiles");
    else if (!hits.empty() && !allCurrent)
        hideHelp = QStringLiteral("Only a current file can be hidden");
    else
        hideHelp = QStringLiteral("Hide these files from the Current listing. They stay stored and billed");
    // Hides go straight to the action runner, without a confirmation.
    c.hide = PaneCommand{QStringLiteral("Hide"), m_session && mayWrite && allCurrent, hideHelp, std::nullopt,
                         [self, hits] { self->runOn(true, hits); }};

    // Unhide is offered only for a single selected hide marker. It runs the same non-hide action
    // that Delete confirms, on the marker alone, with no dialog. In that case delete_ keeps
    // whatever the base commands gave.
    if (single && single->version.isHideMarker()) {
        c.unhide = PaneCommand{QStringLiteral("Unhide"), mayDelete,
                               mayDelete ? QStringLiteral("Bring this file back into the Current listing")
                                         : QStringLiteral("This key cannot unhide: it lacks deleteFiles"),
                               std::nullopt, [self, hits] { self->runOn(false, hits); }};
    } else {
        // The title ends in an ellipsis character, since the command asks before acting.
        c.delete_ = PaneCommand{(hits.size() < 2 ? QStringLiteral("Delete")
                                                 : QStringLiteral("Delete ") + QString::number(hits.size())
                                          + QStringLiteral(" Versions"))
                                    + QChar(0x2026),
                                !hits.empty() && mayDelete,
                                mayDelete ? QStringLiteral("Delete the selected versions, for good, in whichever "
                                                           "bucket they are")
                                          : QStringLiteral("This key cannot delete: it lacks deleteFiles"),
                                std::nullopt, [self] { self->confirmDelete(); }};
    }
    // Search Again needs a query that has run and no search now running.
    c.refresh = PaneCommand{QStringLiteral("Search Again"),
                            m_in.model.ranQuery().has_value() && !m_in.model.isRunning(),
                            QStringLiteral("Run the same search again"), std::nullopt, [self] {
                                if (self->m_in.onSearchAgain)
                                    self->m_in.onSearchAgain();
                            }};
    return c;
}

std::vector<PaneCommand> SearchResultsView::shareCommands(const std::vector<SearchHit>& files) const
{
    // No files, no share commands, so the menu's placeholder applies.
    if (files.empty())
        return {};
    auto* self = const_cast<SearchResultsView*>(this);
    bool allPublic = true;
    // Only buckets found in the list are checked for being private.
    for (const auto& hit : files) {
        const nuvelo::B2Bucket* b = bucket(hit.bucketID);
        if (b && !b->bucketType.isPublic())
            allPublic = false;
    }
    // When every bucket is public, a single command copies permanent links.
    if (allPublic) {
        return {PaneCommand{files.size() == 1 ? QStringLiteral("Copy Link")
                                              : QStringLiteral("Copy ") + QString::number(files.size())
                                    + QStringLiteral(" Links"),
                            true, QStringLiteral("Copy a link anyone can open. The bucket is public, so it never expires"),
                            std::nullopt, [self, files] { self->copyPublicLinks(files); }}};
    }
    // Private buckets need a key with the shareFiles capability; without it the list is empty.
    if (!m_session || !allows(nuvelo::B2Capability::shareFiles))
        return {};
    std::vector<PaneCommand> out;
    // One command per expiry, in the order Sharing lists them.
    for (ShareExpiry expiry : Sharing::allExpiries()) {
        const QString duration = Sharing::label(expiry);
        out.push_back(PaneCommand{QStringLiteral("Expires in ") + duration, true,
                                  QStringLiteral("Copy a link anyone can use for ") + duration, std::nullopt,
                                  [self, files, expiry] { self->copyLinks(files, expiry); }});
    }
    return out;
}

void SearchResultsView::download(const std::vector<SearchHit>& hits)
{
    // Needs a session, a queue and a destination; with any one missing nothing is queued.
    if (!m_session || !m_in.queue || !m_in.destination)
        return;
    std::optional<QString> folder = m_in.destination->folder();
    // When no fixed folder is set the user is asked; cancelling queues nothing.
    if (!folder)
        folder = m_in.destination->choose(window());
    if (!folder)
        return;
    // Hits of one bucket in a row are queued with one call, in the order given: the list and the log grow once.
    // The remote name goes as it is: the queue keeps what it writes inside the folder.
    const nuvelo::B2Bucket* run = nullptr;
    std::vector<TransferQueue::DownloadRequest> files;
    // Flushes the run gathered so far and starts an empty one.
    auto queueRun = [&] {
        if (run && !files.empty())
            m_in.queue->downloadAll(*run, files, *folder, m_session);
        files.clear();
    };
    // For example, hits in buckets A, A, B, A give three calls: A with two files, B with one, and
    // A with one.
    for (const auto& hit : hits) {
        const nuvelo::B2Bucket* b = bucket(hit.bucketID);
        // Hits of buckets not in the list, and versions without a file ID, are skipped.
        if (!b || !hit.version.fileID)
            continue;
        if (b != run) {
            queueRun();
            run = b;
        }
        files.push_back({q(hit.version.fileName), q(*hit.version.fileID), hit.version.contentLength});
    }
    queueRun();
    // The transfers pane is shown even when every hit was skipped.
    m_in.context.setShowingTransfers(true);
}

void SearchResultsView::downloadMatching(const nuvelo::B2FileVersion& version)
{
    // The preview's download gives back a version, which is matched to every hit carrying the same
    // version ID.
    std::vector<SearchHit> matching;
    for (const auto& hit : m_in.model.hits()) {
        if (hit.version.id() == version.id())
            matching.push_back(hit);
    }
    download(matching);
}

void SearchResultsView::quickLook(const std::vector<SearchHit>& hits)
{
    // Only the first hit is previewed.
    if (!m_session || hits.empty())
        return;
    // The download callback can outlive the pane; the guard makes it do nothing once the pane is
    // gone.
    QPointer<SearchResultsView> self(this);
    m_in.openPreview(window(), *m_preview, hits.front().version, m_session,
                     [self](const nuvelo::B2FileVersion& version) {
                         if (self)
                             self->downloadMatching(version);
                     });
}

void SearchResultsView::showInfo(const SearchHit& hit)
{
    const nuvelo::B2Bucket* b = bucket(hit.bucketID);
    // Object lock counts only when the bucket is listed, its lock setting is known, and locking is
    // enabled.
    const bool objectLock = b && b->fileLock && b->fileLock->isKnown() && b->fileLock->value()->isFileLockEnabled;
    m_in.openInspector(window(), hit.version, hit.bucketName, m_session, objectLock);
}

void SearchResultsView::reveal(const std::optional<SearchHit>& hit)
{
    // Opens the hit's bucket at the folder part of its path; without an onReveal handler nothing
    // happens.
    if (hit && m_in.onReveal)
        m_in.onReveal(hit->bucketID, hit->folder());
}

void SearchResultsView::runAction(bool hide)
{
    // Acts on the selection as it is now.
    runOn(hide, selectedHits());
}

void SearchResultsView::runOn(bool hide, const std::vector<SearchHit>& hits)
{
    if (!m_session)
        return;
    // `hide` true hides the hits; false is the action the delete confirmation and Unhide run.
    m_actions.start(hide, hits, m_session);
}

QString SearchResultsView::replicaSentence()
{
    return QStringLiteral("This bucket receives copies from another bucket. Deleting here does not touch the original, "
                          "and Backblaze will not copy it here again unless a new version is uploaded at the source.");
}

void SearchResultsView::confirmDelete()
{
    const std::vector<SearchHit> hits = selectedHits();
    if (hits.empty())
        return;
    // Only one confirmation is open at a time; opening a new one closes the last.
    if (m_confirm)
        m_confirm->close();
    QString message = SearchModel::deleteConfirmationMessage(hits);
    if (selectionInReplicaBucket())
        message += QStringLiteral("\n\n") + replicaSentence();
    auto* box = new QMessageBox(QMessageBox::Warning, SearchModel::deleteConfirmationTitle(int(hits.size())), QString(),
                                QMessageBox::NoButton, window());
    box->setObjectName(QStringLiteral("searchDeleteConfirmation"));
    box->setText(SearchModel::deleteConfirmationTitle(int(hits.size())));
    box->setInformativeText(message);
    // The message names the files: shown as they are, never as markup.
    box->setTextFormat(Qt::PlainText);
    if (auto* informative = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        informative->setTextFormat(Qt::PlainText);
    QPushButton* destroy = box->addButton(hits.size() == 1 ? QStringLiteral("Delete Version")
                                                           : QStringLiteral("Delete %1 Versions").arg(hits.size()),
                                          QMessageBox::DestructiveRole);
    box->addButton(QMessageBox::Cancel);
    // Cancel is the default button, so pressing Return in the dialog does not delete.
    box->setDefaultButton(QMessageBox::Cancel);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The versions the dialog names are the ones deleted, whatever the selection has become by the click (a
    // running search may bring back rows chosen before it), under the key it was asked with.
    QPointer<SearchResultsView> self(this);
    const std::shared_ptr<B2Session> askedWith = m_session;
    connect(box, &QMessageBox::buttonClicked, this, [self, destroy, hits, askedWith](QAbstractButton* clicked) {
        // Deletes only for the destructive button, while the pane exists and under the same
        // session.
        if (self && clicked == destroy && self->m_session == askedWith)
            self->runOn(false, hits);
    });
    m_confirm = box;
    // open() shows the dialog window-modal and returns at once; the handler does the work.
    box->open();
}

void SearchResultsView::deleteSelection()
{
    // Deletes the current selection at once, without the confirmation dialog.
    runAction(false);
}

void SearchResultsView::copyPublicLinks(const std::vector<SearchHit>& hits)
{
    // Public links go through the same creation with a one-day expiry.
    if (m_session)
        createShareLinks(hits, ShareExpiry::day);
}

void SearchResultsView::copyLinks(const std::vector<SearchHit>& hits, ShareExpiry expiry)
{
    if (m_session)
        createShareLinks(hits, expiry);
}

void SearchResultsView::copyNames(const std::vector<SearchHit>& hits)
{
    QStringList names;
    // Full remote paths, one per line, in model order.
    for (const auto& hit : hits)
        names.append(q(hit.version.fileName));
    QGuiApplication::clipboard()->clear();
    QGuiApplication::clipboard()->setText(names.join(QLatin1Char('\n')));
}

namespace {

// One share-link creation: the buckets one after another, then one copy of every link, or nothing on a failure.
class ShareRun : public QObject {
public:
    // The files of one bucket, sent in a single link request.
    struct Group {
        nuvelo::B2Bucket bucket;
        QList<nuvelo::B2FileVersion> files;
    };
    // Parented to the pane, so a run still in progress is destroyed along with it.
    ShareRun(QObject* owner, std::vector<Group> groups, std::shared_ptr<B2Session> session, ShareExpiry expiry,
             ActivityLog* log, std::function<void(const QString&)> failed)
        : QObject(owner)
        , m_task(this)
        , m_groups(std::move(groups))
        , m_session(std::move(session))
        , m_expiry(expiry)
        , m_log(log)
        , m_failed(std::move(failed))
    {
    }

    void next()
    {
        // Every group has answered: all links go to the clipboard in one copy, and the run frees
        // itself. With no groups this happens on the first call.
        if (m_next == m_groups.size()) {
            Sharing::copyLinksToPasteboard(m_links);
            deleteLater();
            return;
        }
        // The index moves on before the asynchronous call, so the callback's next() takes the
        // following group; the reference stays valid because the group vector never changes size.
        const Group& group = m_groups[m_next++];
        Sharing::makeShareLinks(m_task, group.files, group.bucket, m_session, m_expiry, m_log,
                                [this](TaskOutcome<QStringList>& links) {
                                    // The first failure reports once and ends the run; links
                                    // already made are not copied.
                                    if (!links.ok()) {
                                        m_failed(KeyStore::errorText(links.error));
                                        deleteLater();
                                        return;
                                    }
                                    m_links.append(*links.value);
                                    // For example, with two groups: next() asks for the first, its
                                    // answer calls next() for the second, and the second's answer
                                    // copies every link.
                                    next();
                                });
    }

private:
    BackgroundTask m_task;
    std::vector<Group> m_groups;
    std::size_t m_next = 0;
    std::shared_ptr<B2Session> m_session;
    ShareExpiry m_expiry;
    ActivityLog* m_log;
    std::function<void(const QString&)> m_failed;
    QStringList m_links;
};

} // namespace

void SearchResultsView::createShareLinks(const std::vector<SearchHit>& hits, ShareExpiry expiry)
{
    // Grouped by bucket in the bucket list's order; hits of buckets not listed get no link.
    std::vector<ShareRun::Group> groups;
    // Groups follow the bucket list's order, and within each group the hits keep their given
    // order.
    for (const auto& b : m_buckets) {
        ShareRun::Group group{b, {}};
        for (const auto& hit : hits) {
            if (hit.bucketID == q(b.bucketID))
                group.files.append(hit.version);
        }
        if (!group.files.isEmpty())
            groups.push_back(std::move(group));
    }
    QPointer<SearchResultsView> self(this);
    // The failure callback reaches the pane only while it still exists.
    auto* run = new ShareRun(this, std::move(groups), m_session, expiry, &m_in.log, [self](const QString& text) {
        if (self)
            self->shareFailed(text);
    });
    // Starts the chain; each answer starts the next group.
    run->next();
}

void SearchResultsView::shareFailed(const QString& text)
{
    // The failure is logged before the alert is shown.
    m_in.log.record(nuvelo::B2LogLevel::error, QStringLiteral("share"), QStringLiteral("Could not create a share link"),
                    text);
    // A new alert replaces any one still open.
    if (m_shareAlert)
        m_shareAlert->close();
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Could not create a share link"), text,
                                QMessageBox::Ok, window());
    box->setObjectName(QStringLiteral("searchShareFailure"));
    box->setText(QStringLiteral("Could not create a share link"));
    box->setInformativeText(text);
    box->setAttribute(Qt::WA_DeleteOnClose);
    m_shareAlert = box;
    box->open();
}

// ---- the table's handlers ----

QMenu* SearchResultsView::contextMenu(const QSet<QString>& ids)
{
    using nuvelo::B2Capability;
    const std::vector<SearchHit> hits = hitsWithIDs(ids); // H
    const std::vector<SearchHit> files = filesOf(hits);   // F
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("searchContextMenu"));
    menu->setToolTipsVisible(true);
    // Preview, Get Info and Reveal are offered only when exactly one row was clicked.
    if (hits.size() == 1) {
        const SearchHit hit = hits.front();
        QAction* look = menu->addAction(QStringLiteral("Preview"), this, [this, hit] { quickLook({hit}); });
        // Preview is disabled for a hide marker or a key that may not read.
        look->setEnabled(!hit.version.isHideMarker() && allows(B2Capability::readFiles));
        menu->addAction(QStringLiteral("Get Info"), this, [this, hit] { showInfo(hit); });
        menu->addAction(QStringLiteral("Reveal in Bucket"), this, [this, hit] { reveal(hit); });
        menu->addSeparator();
    }
    QAction* download = menu->addAction(pluralTitle("Download", "Download %1 Items", qsizetype(files.size()),
                                                    files.size() == 1),
                                        this, [this, files] { this->download(files); });
    download->setEnabled(!files.empty() && allows(B2Capability::readFiles));

    const std::vector<PaneCommand> share = shareCommands(files);
    // Two or more share commands are the timed expiries and go in a submenu; one is the public
    // link; none leaves a disabled placeholder.
    if (share.size() >= 2) {
        QMenu* sub = menu->addMenu(pluralTitle("Copy Share Link", "Copy %1 Share Links", qsizetype(files.size()),
                                               files.size() == 1));
        for (const auto& command : share)
            sub->addAction(command.title, this, command.run);
    } else if (share.size() == 1) {
        menu->addAction(share.front().title, this, share.front().run);
    } else {
        menu->addAction(QStringLiteral("Copy Share Link"))->setEnabled(false);
    }
    QAction* copy = menu->addAction(pluralTitle("Copy Name", "Copy %1 Names", qsizetype(hits.size()), hits.size() == 1),
                                    this, [this, hits] { copyNames(hits); });
    // Names are copied for hide markers too, so this uses all hits, not files only.
    copy->setEnabled(!hits.empty());
    menu->addSeparator();

    const bool allCurrent = !hits.empty() && std::all_of(hits.begin(), hits.end(), [](const SearchHit& h) {
        return h.kind == SearchRowKind::current;
    });
    // The menu's rows become the selection first, so the table shows what is acted on.
    QAction* hide = menu->addAction(QStringLiteral("Hide"), this, [this, hits] {
        QSet<QString> chosen;
        for (const auto& h : hits)
            chosen.insert(h.id());
        setSelection(chosen);
        runOn(true, hits);
    });
    // allows() already needs a session, so no session disables Hide.
    hide->setEnabled(!hits.empty() && allows(B2Capability::writeFiles) && allCurrent);
    hide->setToolTip(!hits.empty() && !allCurrent ? QStringLiteral("Only a current file can be hidden") : QString());
    QAction* del = menu->addAction(QStringLiteral("Delete")
                                       + (hits.size() == 1 ? QString()
                                                           : QLatin1Char(' ') + QString::number(hits.size())
                                                  + QStringLiteral(" Versions"))
                                       + QStringLiteral("..."),
                                   this, [this, hits] {
                                       QSet<QString> chosen;
                                       for (const auto& h : hits)
                                           chosen.insert(h.id());
                                       // Must come before confirmDelete, which reads the selection
                                       // rather than the menu's hits.
                                       setSelection(chosen);
                                       confirmDelete();
                                   });
    del->setEnabled(!hits.empty() && allows(B2Capability::deleteFiles));
    // The object name lets style sheets mark the item as destructive.
    del->setObjectName(QStringLiteral("destructive"));
    return menu;
}

void SearchResultsView::primaryAction(const QSet<QString>& ids)
{
    const std::vector<SearchHit> hits = hitsWithIDs(ids);
    // Reveals the first hit in the model's order.
    if (!hits.empty())
        reveal(hits.front());
}

bool SearchResultsView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_table && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            const std::vector<SearchHit> hits = selectedHits();
            // Returning false with nothing selected passes the key on to the table.
            if (hits.empty())
                return false;
            reveal(hits.front());
            return true;
        }
        if (key->key() == Qt::Key_Space) {
            const std::vector<SearchHit> files = selectedFiles();
            // Space is taken only for exactly one selected file and a key that may read; otherwise
            // the table gets it.
            if (files.size() != 1 || !allows(nuvelo::B2Capability::readFiles))
                return false;
            quickLook(files);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// ---- what shows ----

QWidget* SearchResultsView::content() const
{
    return m_stack->currentWidget();
}

QString SearchResultsView::statusText() const
{
    // The status text combines the search's progress with the state of any running action.
    return m_in.model.progress(m_actions.state()).statusText();
}

void SearchResultsView::refreshContent()
{
    // In priority order: no session, no search run yet, no hits (searching while the search runs,
    // no matches after), and otherwise the table, even while a search is still running.
    QWidget* shown = m_table;
    if (!m_session)
        shown = m_notConnected;
    else if (!m_in.model.ranQuery())
        shown = m_idle;
    else if (m_in.model.hits().empty())
        shown = m_in.model.isRunning() ? m_searching : m_noMatches;
    m_stack->setCurrentWidget(shown);
}

void SearchResultsView::refreshFooter()
{
    // The spinner shows for a running search as well as a running action.
    m_working->setVisible(m_in.model.isRunning() || m_actions.isWorking());
    m_working->setWorking(m_in.model.isRunning() || m_actions.isWorking());
    m_status->setText(statusText());
    const QString icon = QStringLiteral("\u26A0 ");
    // Lines as they are, whatever characters the error texts hold.
    const auto linesTip = [](const QStringList& lines) {
        QStringList escaped;
        for (const QString& line : lines)
            escaped.append(line.toHtmlEscaped());
        return QStringLiteral("<html>") + escaped.join(QStringLiteral("<br>")) + QStringLiteral("</html>");
    };
    const QStringList& failed = m_in.model.failures();
    m_bucketFailures->setVisible(!failed.isEmpty());
    // The bucket count line stays hidden when no bucket failed, though its text is still set.
    m_bucketFailures->setText(icon + counted(failed.size(), "bucket") + QStringLiteral(" could not be searched"));
    m_bucketFailures->setToolTip(failed.isEmpty() ? QString() : linesTip(failed));
    const QStringList& actionFailed = m_actions.failures();
    m_actionFailures->setVisible(!actionFailed.isEmpty());
    m_actionFailures->setText(icon + QString::number(actionFailed.size()) + QStringLiteral(" failed"));
    m_actionFailures->setToolTip(actionFailed.isEmpty() ? QString() : linesTip(actionFailed));
    // Stop is visible only while an action runs.
    m_stop->setVisible(m_actions.isWorking());
}

void SearchResultsView::notifyCommands()
{
    // Tells the window the pane's commands may have changed, then emits the signal.
    paneCommandsChanged();
    Q_EMIT commandsChanged();
}

void SearchResultsView::modelProgressed()
{
    constexpr qint64 intervalMs = 100;
    // Refreshes at once on the first progress, when running has started or stopped, or when at
    // least 100 ms have passed. Otherwise it waits the rest of the interval, for example 70 ms
    // after a refresh 30 ms ago; further progress while the timer runs adds nothing.
    if (m_shownRunning != m_in.model.isRunning() || !m_sinceRefresh.isValid()
        || m_sinceRefresh.elapsed() >= intervalMs) {
        refreshShown(false);
        return;
    }
    if (!m_progressTimer.isActive())
        m_progressTimer.start(int(intervalMs - m_sinceRefresh.elapsed()));
}

void SearchResultsView::refresh()
{
    // Direct refreshes always announce the commands.
    refreshShown(true);
}

void SearchResultsView::refreshShown(bool announceCommands)
{
    // Any pending throttled refresh is made redundant by this one.
    m_progressTimer.stop();
    m_sinceRefresh.start();
    // Records the running state shown, which modelProgressed compares against.
    m_shownRunning = m_in.model.isRunning();
    refreshContent();
    refreshFooter();
    // The window rebuilds its toolbar and menus on each notice: progress (a page of hits) that changes nothing the
    // commands depend on gives none.
    const CommandsShown shown{m_selection, int(m_table->selectionModel()->selectedRows().size()),
                              m_in.model.isRunning(), m_in.model.ranQuery().has_value(), m_session};
    if (!announceCommands && shown == m_commandsShown)
        return;
    // The snapshot is stored before announcing, so only a later change triggers the next
    // announcement.
    m_commandsShown = shown;
    notifyCommands();
}
