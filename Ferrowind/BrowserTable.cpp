#include "Ferrowind/BrowserTable.h"

#include "Ferrowind/BrowserSelection.h"
#include "Ferrowind/BucketLifecycle.h"
#include "Ferrowind/FormattedBytes.h"
#include "Ferrowind/ListingBackgroundMenu.h"
#include "Ferrowind/PaneToolbar.h"
#include "Ferrowind/PlainToolTip.h"
#include "Ferrowind/RelativeDate.h"
#include "Ferrowind/SheetKit.h"
#include "Ferrowind/WorkingIcon.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>

#include <algorithm>
#include <utility>

using nuvelo::B2FileVersion;

namespace BrowserCells {

namespace {

QString q(const std::string& s)
{
    return QString::fromStdString(s);
}

const QString kNone = QStringLiteral("--");

bool isUnfinished(const B2FileVersion& entry)
{
    return entry.action == nuvelo::B2FileAction::start;
}

Cell plain(QString text, Tone tone = Tone::primary)
{
    Cell c;
    c.text = std::move(text);
    c.tone = tone;
    return c;
}

Cell checksumCell(const B2FileVersion& entry)
{
    Cell c = plain(QStringLiteral("none"), Tone::secondary);
    if (entry.contentSHA1 && *entry.contentSHA1 != "none") {
        c.text = QStringLiteral("SHA1");
        c.help = QStringLiteral("B2 recorded a whole-file SHA1 at upload: ") + q(*entry.contentSHA1);
    } else if (auto it = entry.fileInfo.find(nuvelo::largeFileSHA1InfoKey); it != entry.fileInfo.end()) {
        c.text = QStringLiteral("SHA1");
        c.help = QStringLiteral("From large_file_sha1, recorded by the uploader: ") + q(it->second);
    } else {
        c.help = QStringLiteral("No checksum published, so a download of this cannot be verified");
    }
    return c;
}

} // namespace

QString columnTitle(int column)
{
    static const char* titles[] = {"Name", "Size", "Modified", "State", "Replication", "Checksum"};
    return column >= 0 && column < columnCount ? QString::fromLatin1(titles[column]) : QString();
}

const TableSortColumns& sortColumns()
{
    static const TableSortColumns columns({{QStringLiteral("name"), BrowserColumn::name},
                                           {QStringLiteral("size"), BrowserColumn::size},
                                           {QStringLiteral("modified"), BrowserColumn::modified},
                                           {QStringLiteral("state"), BrowserColumn::state},
                                           {QStringLiteral("replication"), BrowserColumn::replication},
                                           {QStringLiteral("checksum"), BrowserColumn::checksum}},
                                          QStringLiteral("name"));
    return columns;
}

int minimumWidth(int column)
{
    static const int widths[] = {120, 80, 140, 90, 90, 90};
    return widths[column];
}

int idealWidth(int column)
{
    static const int widths[] = {320, 90, 170, 110, 110, 130};
    return widths[column];
}

bool showsReplication(const std::optional<nuvelo::B2Bucket>& bucket)
{
    if (!bucket || !bucket->replication || bucket->replication->kind() != nuvelo::B2BucketReplication::Kind::configured)
        return false;
    return bucket->replication->isSource() || bucket->replication->isDestination();
}

QString rowSymbol(const B2FileVersion& entry)
{
    if (entry.isFolder())
        return QStringLiteral("folder.fill");
    if (entry.isHideMarker())
        return QStringLiteral("square.dashed");
    if (isUnfinished(entry))
        return QStringLiteral("exclamationmark.triangle");
    return QStringLiteral("doc");
}

Cell cell(const B2FileVersion& entry, int column, const QString& prefix, const std::optional<nuvelo::B2Bucket>& bucket)
{
    const bool folder = entry.isFolder();
    const bool marker = entry.isHideMarker();
    switch (column) {
    case BrowserColumn::name: {
        Cell c = plain(BrowserSelection::displayName(entry, prefix), marker ? Tone::secondary : Tone::primary);
        c.symbol = rowSymbol(entry);
        c.struck = marker;
        return c;
    }
    case BrowserColumn::size: {
        if (folder)
            return plain(kNone);
        Cell c = plain(formattedBytes(entry.contentLength), marker ? Tone::secondary : Tone::primary);
        c.monospacedDigits = true;
        return c;
    }
    case BrowserColumn::modified: {
        if (folder)
            return plain(kNone);
        Cell c = plain(RelativeDate::absolute(QDateTime::fromMSecsSinceEpoch(BrowserSortValues::modifiedMillis(entry))),
                       Tone::secondary);
        c.monospacedDigits = true;
        return c;
    }
    case BrowserColumn::state: {
        if (folder)
            return plain(QStringLiteral("Folder"), Tone::secondary);
        if (isFolderPlaceholder(entry)) {
            Cell c = plain(QStringLiteral("Folder placeholder"), Tone::secondary);
            c.help = QStringLiteral("Keeps the folder listed while it has no other files. Deleting it removes the empty folder");
            return c;
        }
        if (marker) {
            Cell c = plain(QStringLiteral("Hidden"), Tone::secondary);
            c.symbol = QStringLiteral("square.dashed");
            c.help = bucket ? BucketLifecycle::hiddenStateText(*bucket)
                            : QStringLiteral("Hidden, not deleted. Still stored and billed");
            return c;
        }
        if (isUnfinished(entry)) {
            Cell c = plain(QStringLiteral("Unfinished"), Tone::orange);
            c.symbol = QStringLiteral("exclamationmark.arrow.trianglehead.2.clockwise.rotate.90");
            c.help = QStringLiteral("An abandoned large-file upload. Its parts are stored and billed");
            return c;
        }
        return plain(QStringLiteral("File"), Tone::secondary);
    }
    case BrowserColumn::replication: {
        if (!entry.replicationStatus)
            return plain(QString(), Tone::secondary);
        const QString text = BrowserSortValues::replicationText(entry);
        if (entry.replicationStatus->kind == nuvelo::B2ReplicationStatus::Kind::failed) {
            Cell c = plain(text, Tone::red);
            c.help = QStringLiteral("Backblaze does not retry a failed file. Uploading it again is what makes the rule "
                                    "try once more.");
            return c;
        }
        Cell c = plain(text, Tone::secondary);
        c.help = QStringLiteral("What Backblaze reports for this version's replication");
        return c;
    }
    case BrowserColumn::checksum:
        if (folder || marker)
            return plain(kNone, Tone::secondary);
        return checksumCell(entry);
    default:
        return {};
    }
}

} // namespace BrowserCells

// ---- table model ----

namespace {

QColor toneColor(BrowserCells::Tone tone)
{
    const QPalette palette = QGuiApplication::palette();
    switch (tone) {
    case BrowserCells::Tone::secondary:
        return palette.color(QPalette::PlaceholderText);
    case BrowserCells::Tone::orange:
        return SheetKit::orange();
    case BrowserCells::Tone::red:
        return SheetKit::red();
    case BrowserCells::Tone::primary:
        break;
    }
    return palette.color(QPalette::Text);
}

} // namespace

BrowserTableModel::BrowserTableModel(BrowserModel& browser, QObject* parent)
    : QAbstractTableModel(parent)
    , m_browser(browser)
{
    m_clock.start();
    m_frames.setInterval(WorkingIcon::frameIntervalMs);
    connect(&m_frames, &QTimer::timeout, this, [this] {
        ++m_phase;
        for (auto it = m_inFlightSince.cbegin(); it != m_inFlightSince.cend(); ++it)
            if (const int row = rowOf(it.key()); row >= 0)
                Q_EMIT dataChanged(index(row, 0), index(row, 0), {SpinningRole});
    });
    connect(&browser, &BrowserModel::entriesChanged, this, &BrowserTableModel::refresh);
    connect(&browser, &BrowserModel::modeChanged, this, &BrowserTableModel::refresh);
    // Names are shown relative to the folder, and hidden files' help follows the bucket's rules.
    for (auto signal : {&BrowserModel::prefixChanged, &BrowserModel::bucketChanged})
        connect(&browser, signal, this, [this] {
            if (!m_rows.empty())
                Q_EMIT dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
        });
    connect(&browser, &BrowserModel::inFlightChanged, this, &BrowserTableModel::inFlightChanged);
    refresh();
}

void BrowserTableModel::setOrder(const SortOrder& order)
{
    if (order == m_wanted)
        return;
    m_wanted = order;
    if (order == m_order) {
        // Back to the order shown before a sort ended: that sort is dropped.
        m_browser.sortInBackground(order, {});
        return;
    }
    // Sorting a long listing takes longer than a frame: the rows keep their order until the new one is ready.
    if (m_browser.listed().size() <= backgroundSortRows || m_browser.hasSortedRows(order)) {
        m_order = order;
        showOrder();
        return;
    }
    QPointer<BrowserTableModel> self(this);
    m_browser.sortInBackground(order, [self, order] {
        if (!self || self->m_wanted != order)
            return;
        self->m_order = order;
        self->showOrder();
    });
}

void BrowserTableModel::showOrder()
{
    const std::vector<int>& sorted = m_browser.sortedRows(m_order);
    const qsizetype listed = m_browser.listed().size();
    if (!m_shown || m_shown->epoch != m_browser.entriesEpoch() || m_shown->mode != m_browser.mode()
        || m_shown->listed != listed || sorted.size() != m_rows.size()) {
        refresh();
        Q_EMIT orderShown();
        return;
    }
    Q_EMIT layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    std::vector<int> rowOfPosition(sorted.size());
    for (std::size_t row = 0; row < sorted.size(); ++row)
        rowOfPosition[static_cast<std::size_t>(sorted[row])] = static_cast<int>(row);
    const QModelIndexList from = persistentIndexList();
    QModelIndexList to;
    to.reserve(from.size());
    for (const QModelIndex& index : from)
        to.append(index.isValid() ? createIndex(rowOfPosition[static_cast<std::size_t>(m_rows[static_cast<std::size_t>(
                                                    index.row())])],
                                                index.column())
                                  : QModelIndex());
    m_rows = sorted;
    m_shown->order = m_order;
    changePersistentIndexList(from, to);
    Q_EMIT layoutChanged({}, QAbstractItemModel::VerticalSortHint);
    Q_EMIT orderShown();
}

void BrowserTableModel::refresh()
{
    const std::vector<int>& sorted = m_browser.sortedRows(m_order);
    const qsizetype listed = m_browser.listed().size();
    const bool samePages = m_shown && m_shown->epoch == m_browser.entriesEpoch() && m_shown->mode == m_browser.mode()
        && m_shown->order == m_order && m_shown->listed <= listed;
    if (!samePages) {
        beginResetModel();
        m_rows = sorted;
        m_listed = m_browser.listed();
        m_shown = Shown{m_browser.entriesEpoch(), m_browser.mode(), m_order, listed, browserFolder()};
        endResetModel();
        Q_EMIT rowsReplaced();
        return;
    }
    if (listed == m_shown->listed)
        return;
    // The new rows count as shown before they are announced, so that whoever looks them up on arrival finds them.
    const qsizetype firstNew = m_shown->listed;
    m_shown->listed = listed;
    insertPage(sorted, firstNew);
}

void BrowserTableModel::insertPage(const std::vector<int>& sorted, qsizetype firstNew)
{
    // The same listing grown by a page: the rows shown keep their positions in it.
    m_listed = m_browser.listed();
    // The new rows' places in the new order, top to bottom, and the runs of neighbours among them.
    std::vector<int> fresh;
    fresh.reserve(sorted.size() - m_rows.size());
    for (std::size_t row = 0; row < sorted.size(); ++row)
        if (sorted[row] >= firstNew)
            fresh.push_back(static_cast<int>(row));
    std::vector<std::pair<int, int>> runs;
    for (const int row : fresh) {
        if (!runs.empty() && runs.back().second + 1 == row)
            runs.back().second = row;
        else
            runs.emplace_back(row, row);
    }
    // By name a page mostly lands after the rows shown (and its folders among the folders): a few insertions.
    constexpr std::size_t fewRuns = 8;
    if (runs.size() <= fewRuns) {
        for (const auto& [first, last] : runs) {
            beginInsertRows({}, first, last);
            m_rows.insert(m_rows.begin() + first, sorted.begin() + first, sorted.begin() + last + 1);
            endInsertRows();
        }
        return;
    }
    // Scattered among them (another column's order): the page goes in at the end, then one move puts every row
    // in its place, taking the selection, the current row and the Shift anchor along.
    const int shown = static_cast<int>(m_rows.size());
    beginInsertRows({}, shown, shown + static_cast<int>(fresh.size()) - 1);
    for (const int row : fresh)
        m_rows.push_back(sorted[static_cast<std::size_t>(row)]);
    endInsertRows();
    Q_EMIT layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    // An earlier row moves down by the new rows placed before it: those with at most as many earlier rows ahead.
    std::vector<int> ahead(fresh.size());
    for (std::size_t j = 0; j < fresh.size(); ++j)
        ahead[j] = fresh[j] - static_cast<int>(j);
    auto destination = [&](int row) {
        if (row >= shown)
            return fresh[static_cast<std::size_t>(row - shown)];
        return row + static_cast<int>(std::upper_bound(ahead.begin(), ahead.end(), row) - ahead.begin());
    };
    const QModelIndexList from = persistentIndexList();
    QModelIndexList to;
    to.reserve(from.size());
    for (const QModelIndex& index : from)
        to.append(index.isValid() ? createIndex(destination(index.row()), index.column()) : QModelIndex());
    m_rows = sorted;
    changePersistentIndexList(from, to);
    Q_EMIT layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

const B2FileVersion& BrowserTableModel::entry(int row) const
{
    return m_listed.at(m_rows.at(static_cast<size_t>(row)));
}

bool BrowserTableModel::showsListing() const
{
    if (!m_shown || m_shown->mode != m_browser.mode())
        return false;
    if (m_shown->epoch == m_browser.entriesEpoch())
        return true;
    // The browser set the very rows shown again (a folder opened anew from the cache) and said nothing: the rows
    // shown are its listing, in the new epoch too, and of the folder it lists now. No rows match no rows: a pane's
    // first listing, or one after an empty folder, grows from a table that showed another folder or none.
    if (m_browser.listed() != m_listed)
        return false;
    m_shown->epoch = m_browser.entriesEpoch();
    m_shown->folder = browserFolder();
    return true;
}

bool BrowserTableModel::listingWhole() const
{
    return showsListing() && !m_browser.hasMore() && !m_browser.isLoading();
}

BrowserTableModel::Folder BrowserTableModel::browserFolder() const
{
    const auto& bucket = m_browser.bucket();
    return Folder{bucket ? bucket->bucketID : std::string(), m_browser.prefix(), m_browser.mode()};
}

std::optional<BrowserTableModel::Folder> BrowserTableModel::shownFolder() const
{
    if (!m_shown)
        return std::nullopt;
    return m_shown->folder;
}

QString BrowserTableModel::idAt(int row) const
{
    return QString::fromStdString(entry(row).id());
}

int BrowserTableModel::rowOf(const QString& id) const
{
    // The browser's one identity index gives the listed position; a binary search by the order gives its row.
    if (!showsListing())
        return -1;
    const int position = m_browser.listedPosition(id);
    if (position < 0 || !m_shown || position >= m_shown->listed)
        return -1;
    const int row = m_browser.sortedIndexOf(m_order, position);
    if (row >= 0 && static_cast<std::size_t>(row) < m_rows.size() && m_rows[static_cast<std::size_t>(row)] == position)
        return row;
    // The rows shown are not the browser's order of today (nothing should bring this about): look through them.
    const auto found = std::find(m_rows.cbegin(), m_rows.cend(), position);
    return found != m_rows.cend() ? static_cast<int>(found - m_rows.cbegin()) : -1;
}

int BrowserTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int BrowserTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : BrowserCells::columnCount;
}

std::optional<QVariant> BrowserTableModel::rowData(const B2FileVersion& row, int role) const
{
    switch (role) {
    case IdRole:
        return QString::fromStdString(row.id());
    case InFlightRole:
        return m_inFlightSince.contains(QString::fromStdString(row.id()));
    case SpinningRole: {
        auto it = m_inFlightSince.constFind(QString::fromStdString(row.id()));
        return it != m_inFlightSince.cend() && m_clock.elapsed() - *it >= WorkingIcon::spinnerDelayMs;
    }
    default:
        return std::nullopt;
    }
}

const QIcon& BrowserTableModel::icon(const QString& symbol, std::optional<QColor> tint) const
{
    const QString key = tint ? symbol + QLatin1Char('/') + QString::number(tint->rgba(), 16) : symbol;
    auto found = m_icons.constFind(key);
    if (found == m_icons.constEnd())
        found = m_icons.insert(key, tint ? tintedSymbolIcon(symbol, *tint) : symbolIcon(symbol));
    return *found;
}

QVariant BrowserTableModel::cellData(const BrowserCells::Cell& c, int column, int role) const
{
    switch (role) {
    case Qt::DisplayRole:
        return c.text;
    case Qt::ToolTipRole:
        // Cells carry names and the uploader's file info: drawn as they are, never as markup.
        return c.help ? QVariant(plainToolTip(*c.help)) : QVariant();
    case Qt::ForegroundRole:
        return toneColor(c.tone);
    case Qt::DecorationRole:
        if (!c.symbol)
            return {};
        if (c.tone != BrowserCells::Tone::primary && column != BrowserColumn::name)
            return icon(*c.symbol, toneColor(c.tone));
        return icon(*c.symbol, std::nullopt);
    case Qt::FontRole: {
        // Digits of the interface font are of equal width already.
        if (!c.struck)
            return {};
        QFont font = QApplication::font();
        font.setStrikeOut(true);
        return font;
    }
    case Qt::AccessibleDescriptionRole:
        return c.help ? QVariant(*c.help) : QVariant();
    default:
        return {};
    }
}

QVariant BrowserTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const B2FileVersion& row = entry(index.row());
    if (std::optional<QVariant> value = rowData(row, role))
        return *value;
    return cellData(BrowserCells::cell(row, index.column(), m_browser.prefix(), m_browser.bucket()), index.column(),
                    role);
}

void BrowserTableModel::multiData(const QModelIndex& index, QModelRoleDataSpan roleDataSpan) const
{
    if (!index.isValid() || index.row() >= rowCount()) {
        for (QModelRoleData& roleData : roleDataSpan)
            roleData.clearData();
        return;
    }
    const B2FileVersion& row = entry(index.row());
    std::optional<BrowserCells::Cell> c;
    for (QModelRoleData& roleData : roleDataSpan) {
        if (std::optional<QVariant> value = rowData(row, roleData.role())) {
            roleData.setData(std::move(*value));
            continue;
        }
        if (!c)
            c = BrowserCells::cell(row, index.column(), m_browser.prefix(), m_browser.bucket());
        roleData.setData(cellData(*c, index.column(), roleData.role()));
    }
}

QVariant BrowserTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole)
        return BrowserCells::columnTitle(section);
    return {};
}

bool BrowserTableModel::canFetchMore(const QModelIndex& parent) const
{
    return !parent.isValid() && m_browser.hasMore() && !m_browser.isLoading();
}

void BrowserTableModel::fetchMore(const QModelIndex& parent)
{
    if (canFetchMore(parent))
        m_browser.loadPage(false);
}

void BrowserTableModel::inFlightChanged()
{
    const QSet<QString>& now = m_browser.inFlight();
    QSet<QString> changed;
    for (auto it = m_inFlightSince.begin(); it != m_inFlightSince.end();) {
        if (!now.contains(it.key())) {
            changed.insert(it.key());
            it = m_inFlightSince.erase(it);
        } else {
            ++it;
        }
    }
    for (const QString& id : now)
        if (!m_inFlightSince.contains(id)) {
            m_inFlightSince.insert(id, m_clock.elapsed());
            changed.insert(id);
        }
    for (const QString& id : changed)
        if (const int row = rowOf(id); row >= 0)
            Q_EMIT dataChanged(index(row, 0), index(row, columnCount() - 1));
    if (m_inFlightSince.isEmpty())
        m_frames.stop();
    else if (!m_frames.isActive())
        m_frames.start();
}

// ---- delegate ----

void BrowserTableDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const bool inFlight = index.data(BrowserTableModel::InFlightRole).toBool();
    if (index.column() != BrowserColumn::name) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    // The selection background at full strength; the content dimmed while work runs on the row.
    QStyleOptionViewItem background = opt;
    background.text.clear();
    background.icon = QIcon();
    style->drawControl(QStyle::CE_ItemViewItem, &background, painter, widget);

    painter->save();
    if (inFlight)
        painter->setOpacity(0.45);
    const QRect area = opt.rect.adjusted(6, 0, -4, 0);
    const int side = WorkingIcon::slotWidth;
    const QRect square(area.left(), area.top() + (area.height() - side) / 2, side, side);
    const bool selected = opt.state & QStyle::State_Selected;
    // initStyleOption put the cell's tone into the palette's text colour.
    const QColor textColor = selected ? opt.palette.color(QPalette::HighlightedText) : opt.palette.color(QPalette::Text);
    if (index.data(BrowserTableModel::SpinningRole).toBool()) {
        const auto* model = qobject_cast<const BrowserTableModel*>(index.model());
        WorkingIcon::paintSpinner(painter, square, textColor, model ? model->spinnerPhase() : 0);
    } else {
        opt.icon.paint(painter, square, Qt::AlignCenter, selected ? QIcon::Selected : QIcon::Normal);
    }
    const QRect textRect = area.adjusted(side + 6, 0, 0, 0);
    painter->setFont(opt.font);
    painter->setPen(textColor);
    painter->drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                      opt.fontMetrics.elidedText(opt.text, Qt::ElideMiddle, textRect.width()));
    painter->restore();
}

QSize BrowserTableDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    size.setHeight(std::max(size.height(), 24));
    return size;
}

// ---- table ----

BrowserTable::BrowserTable(BrowserTableModel* model, Hooks hooks, QWidget* parent)
    : QTableView(parent)
    , m_model(model)
    , m_hooks(std::move(hooks))
{
    setObjectName(QStringLiteral("browserTable"));
    setModel(model);
    setItemDelegate(new BrowserTableDelegate(this));
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setAlternatingRowColors(false);
    setShowGrid(false);
    setWordWrap(false);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(24);
    setIconSize(QSize(16, 16));
    setContextMenuPolicy(Qt::DefaultContextMenu);

    QHeaderView* header = horizontalHeader();
    header->setSectionsMovable(true);
    header->setSectionsClickable(true);
    header->setSortIndicatorShown(true);
    header->setStretchLastSection(true);
    header->setMinimumSectionSize(40);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    for (int column = 0; column < BrowserCells::columnCount; ++column)
        header->resizeSection(column, BrowserCells::idealWidth(column));
    // Each column keeps its own smallest width.
    connect(header, &QHeaderView::sectionResized, this, [header](int column, int, int size) {
        if (column >= 0 && column < BrowserCells::columnCount && size < BrowserCells::minimumWidth(column)
            && !header->isSectionHidden(column))
            header->resizeSection(column, BrowserCells::minimumWidth(column));
    });
    connect(header, &QHeaderView::sectionClicked, this, [this](int column) {
        if (m_hooks.headerClicked)
            m_hooks.headerClicked(column);
    });
    // Qt flips the indicator by itself on a click; the order shown is always the stored one.
    header->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(header, &QWidget::customContextMenuRequested, this, [header](const QPoint& at) {
        QMenu menu;
        for (int column = 0; column < BrowserCells::columnCount; ++column) {
            QAction* action = menu.addAction(BrowserCells::columnTitle(column));
            action->setCheckable(true);
            action->setChecked(!header->isSectionHidden(column));
            action->setEnabled(column != BrowserColumn::name);
            connect(action, &QAction::toggled, header, [header, column](bool on) { header->setSectionHidden(column, !on); });
        }
        menu.exec(header->mapToGlobal(at));
    });

    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (m_applying)
            return;
        // The user chose: what was kept from an earlier listing goes.
        m_kept.clear();
        Q_EMIT selectionIDsChanged();
    });
    connect(selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex& current) {
        // A reset of the rows leaves no current row for a moment; the identity stays until the rows are back.
        if (!m_applying && current.isValid())
            m_currentID = current.data(BrowserTableModel::IdRole).toString();
    });
    connect(model, &QAbstractItemModel::modelAboutToBeReset, this, &BrowserTable::keepSelection);
    connect(model, &BrowserTableModel::rowsReplaced, this, [this] { selectArrived(-1, -1); });
    // The listing turns out whole after its last rows arrived: a current row whose place lies past them lands on
    // the last row.
    for (auto signal : {&BrowserModel::isLoadingChanged, &BrowserModel::hasMoreChanged})
        connect(&model->browser(), signal, this, [this] {
            if (!currentAwaited() || !m_model->listingWhole())
                return;
            const bool applying = std::exchange(m_applying, true);
            placeCurrent(currentIndex());
            m_applying = applying;
        });
    connect(model, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex&, int first, int last) {
        if (awaitingRows())
            selectArrived(first, last);
    });
    connect(this, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
        if (!index.isValid() || !m_hooks.open)
            return;
        m_hooks.open(selectionModel()->isRowSelected(index.row(), QModelIndex())
                         ? selectedRows()
                         : RowSet{index.data(BrowserTableModel::IdRole).toString()});
    });
}

namespace {

// The rows as few whole-row ranges: a selection of many single rows makes every later check of it slow.
QItemSelection rowRanges(const QAbstractItemModel& model, std::vector<int> rows)
{
    std::sort(rows.begin(), rows.end());
    QItemSelection selection;
    const int last = model.columnCount() - 1;
    for (size_t i = 0; i < rows.size();) {
        size_t j = i;
        while (j + 1 < rows.size() && rows[j + 1] <= rows[j] + 1)
            ++j;
        selection.append(QItemSelectionRange(model.index(rows[i], 0), model.index(rows[j], last)));
        i = j + 1;
    }
    return selection;
}

} // namespace

BrowserTable::RowSet BrowserTable::selectedRows() const
{
    const BrowserModel& browser = m_model->browser();
    if (!m_model->showsListing())
        return {};
    std::vector<int> positions;
    const QItemSelection selection = selectionModel()->selection();
    for (const QItemSelectionRange& range : selection)
        for (int row = range.top(); row <= range.bottom(); ++row)
            positions.push_back(m_model->positionAt(row));
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    return RowSet::atPositions(browser, std::move(positions));
}

QSet<QString> BrowserTable::selectedIDs() const
{
    return selectedRows().ids(m_model->browser());
}

void BrowserTable::setSelectedIDs(const QSet<QString>& ids)
{
    std::vector<int> rows;
    QSet<QString> unlisted;
    for (const QString& id : ids) {
        if (const int row = m_model->rowOf(id); row >= 0)
            rows.push_back(row);
        else
            unlisted.insert(id);
    }
    m_applying = true;
    selectionModel()->select(rowRanges(*m_model, std::move(rows)), QItemSelectionModel::ClearAndSelect);
    m_applying = false;
    m_kept = unlisted;
    Q_EMIT selectionIDsChanged();
}

void BrowserTable::keepSelection()
{
    m_anchorLost = !m_anchorID.isEmpty();
    // A current row still waiting for its file keeps the place that file had.
    if (const QModelIndex current = currentIndex(); current.isValid() && !currentAwaited())
        if (const auto folder = m_model->shownFolder())
            m_currentPlace = CurrentPlace{*folder, current.row()};
    // The rows still read as they were: the model keeps the listing they came from until the reset ends.
    const QItemSelection selection = selectionModel()->selection();
    for (const QItemSelectionRange& range : selection)
        for (int row = range.top(); row <= range.bottom(); ++row)
            m_kept.insert(m_model->idAt(row));
}

void BrowserTable::selectArrived(int first, int last)
{
    std::vector<int> arrived;
    auto take = [&](int row, const QString& id) {
        arrived.push_back(row);
        m_kept.remove(id);
    };
    if (first < 0) {
        const QSet<QString> kept = m_kept;
        for (const QString& id : kept)
            if (const int row = m_model->rowOf(id); row >= 0)
                take(row, id);
    } else {
        for (int row = first; row <= last && !m_kept.isEmpty(); ++row)
            if (const QString id = m_model->idAt(row); m_kept.contains(id))
                take(row, id);
    }
    m_applying = true;
    const bool any = !arrived.empty();
    if (any)
        selectionModel()->select(rowRanges(*m_model, std::move(arrived)), QItemSelectionModel::Select);
    const QModelIndex before = currentIndex();
    const int column = before.isValid() ? before.column() : 0;
    if (m_anchorLost) {
        if (const int row = m_model->rowOf(m_anchorID); row >= 0) {
            // The view's own way to set its anchor; the selection command it asks for changes nothing else, and
            // the view does not scroll to it.
            const bool scrolls = hasAutoScroll();
            setAutoScroll(false);
            m_placingAnchor = true;
            setCurrentIndex(m_model->index(row, column));
            m_placingAnchor = false;
            setAutoScroll(scrolls);
            m_anchorLost = false;
        }
    }
    placeCurrent(before);
    m_applying = false;
    // A reset emptied the selection; rows that came back are selected again: either way the commands change.
    if (first < 0 || any)
        Q_EMIT selectionIDsChanged();
}

void BrowserTable::placeCurrent(const QModelIndex& otherwise)
{
    // The current row goes back on its file. While that is not listed (its page is still to come, or it is
    // gone) the row now in its place stands in, so that the keyboard goes on from there; should the file come
    // back, the current row goes back to it.
    const int column = otherwise.isValid() ? otherwise.column() : 0;
    const int currentRow = m_currentID.isEmpty() ? -1 : m_model->rowOf(m_currentID);
    const int landing = currentRow >= 0 ? currentRow : currentLandingRow();
    const QModelIndex wanted = landing >= 0 ? m_model->index(landing, column) : otherwise;
    if (currentIndex() != wanted)
        selectionModel()->setCurrentIndex(wanted, QItemSelectionModel::NoUpdate);
}

bool BrowserTable::awaitingRows() const
{
    return !m_kept.isEmpty() || m_anchorLost || currentAwaited();
}

bool BrowserTable::currentAwaited() const
{
    if (m_currentID.isEmpty())
        return false;
    const QModelIndex current = currentIndex();
    return !current.isValid() || m_model->idAt(current.row()) != m_currentID;
}

int BrowserTable::currentLandingRow() const
{
    const int rows = m_model->rowCount();
    if (m_currentID.isEmpty() || !m_currentPlace || rows == 0 || m_model->shownFolder() != m_currentPlace->folder)
        return -1;
    if (m_currentPlace->row < rows)
        return m_currentPlace->row;
    // Its place is on a page still to come: no row stands in before then, so the keys go from the top, and the
    // file, should it still be there, is current again when its page arrives.
    return m_model->listingWhole() ? rows - 1 : -1;
}

void BrowserTable::adoptCurrent()
{
    if (const QModelIndex current = currentIndex(); current.isValid())
        m_currentID = m_model->idAt(current.row());
}

QItemSelectionModel::SelectionFlags BrowserTable::selectionCommand(const QModelIndex& index, const QEvent* event) const
{
    if (m_placingAnchor)
        return QItemSelectionModel::NoUpdate;
    const QItemSelectionModel::SelectionFlags command = QTableView::selectionCommand(index, event);
    // Qt moves its anchor where a press, a key move or a set current row asks for a command: to that row when the
    // command does not extend the selection, else (having none) to the current row. Space only toggles.
    const QEvent::Type type = event ? event->type() : QEvent::None;
    const bool moves = type == QEvent::None || type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick
        || (type == QEvent::KeyPress && static_cast<const QKeyEvent*>(event)->key() != Qt::Key_Space
            && static_cast<const QKeyEvent*>(event)->key() != Qt::Key_Select
            && (command != QItemSelectionModel::NoUpdate
                || style()->styleHint(QStyle::SH_ItemView_MovementWithoutUpdatingSelection, nullptr, this)));
    if (!moves)
        return command;
    if (!(command & QItemSelectionModel::Current)) {
        m_anchorID = index.isValid() ? m_model->idAt(index.row()) : QString();
    } else if (m_anchorLost || m_anchorID.isEmpty() || m_model->rowOf(m_anchorID) < 0) {
        const QModelIndex current = currentIndex();
        m_anchorID = current.isValid() ? m_model->idAt(current.row()) : QString();
    }
    m_anchorLost = false;
    return command;
}

void BrowserTable::mousePressEvent(QMouseEvent* event)
{
    // A right press opens the menu for the row under it and leaves the selection (and the current row) alone.
    if (event->button() == Qt::RightButton && indexAt(event->position().toPoint()).isValid()) {
        event->accept();
        return;
    }
    QTableView::mousePressEvent(event);
    // A click on the row standing in for a file not listed moves nothing, but is the user's choice of row.
    adoptCurrent();
}

BrowserTable::RowSet BrowserTable::menuRows(const QPoint& viewportPoint) const
{
    const QModelIndex index = indexAt(viewportPoint);
    if (!index.isValid())
        return {};
    if (selectionModel()->isRowSelected(index.row(), QModelIndex()))
        return selectedRows();
    return RowSet{index.data(BrowserTableModel::IdRole).toString()};
}

QMenu* BrowserTable::makeRowMenu(const RowSet& rows)
{
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("browserRowMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    if (m_hooks.rowMenu)
        fillBrowserMenu(menu, m_hooks.rowMenu(rows));
    return menu;
}

void BrowserTable::showSortIndicator(const SortOrder& order)
{
    QHeaderView* header = horizontalHeader();
    const QSignalBlocker blocker(header);
    if (order.isEmpty())
        header->setSortIndicator(BrowserColumn::name, Qt::AscendingOrder);
    else
        header->setSortIndicator(order.first().column, order.first().order);
    header->viewport()->update();
}

void BrowserTable::copy()
{
    if (m_hooks.copy)
        m_hooks.copy();
}

void BrowserTable::paste()
{
    if (m_hooks.paste)
        m_hooks.paste();
}

void BrowserTable::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        if (m_hooks.open)
            m_hooks.open(selectedRows());
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_Space && event->modifiers() == Qt::NoModifier) {
        if (m_hooks.space && m_hooks.space()) {
            event->accept();
            return;
        }
        event->ignore();
        return;
    }
    if (event->matches(QKeySequence::Copy)) {
        copy();
        event->accept();
        return;
    }
    if (event->matches(QKeySequence::Paste)) {
        paste();
        event->accept();
        return;
    }
    QTableView::keyPressEvent(event);
    adoptCurrent();
}

void BrowserTable::contextMenuEvent(QContextMenuEvent* event)
{
    if (event->reason() == QContextMenuEvent::Keyboard) {
        popUpMenu(event);
        return;
    }
    const RowSet rows = menuRows(viewport()->mapFromGlobal(event->globalPos()));
    if (rows.isEmpty(m_model->browser())) {
        // The listing's background menu, when the application-wide monitor has not shown it already.
        ListingBackgroundMenu::popUp(viewport(), event);
        return;
    }
    makeRowMenu(rows)->popup(event->globalPos());
    event->accept();
}

void BrowserTable::popUpMenu(QContextMenuEvent* event)
{
    // The Menu key: the menu of the current row (of the whole selection when that row is in it), at that row. The
    // event's own position is no guide: Qt takes it from the row's place in the viewport but maps it as a place
    // in the table, above the viewport by the header's height.
    int row = currentIndex().isValid() ? currentIndex().row() : -1;
    if (row < 0 && selectionModel()->hasSelection())
        row = selectionModel()->selection().constFirst().top();
    if (row < 0) {
        const QPoint corner(4, viewport()->height() - 4);
        QContextMenuEvent atCorner(QContextMenuEvent::Keyboard, corner, viewport()->mapToGlobal(corner),
                                   event->modifiers());
        ListingBackgroundMenu::popUp(viewport(), &atCorner);
        event->accept();
        return;
    }
    scrollTo(m_model->index(row, 0));
    const QRect place = visualRect(m_model->index(row, 0));
    const RowSet rows = selectionModel()->isRowSelected(row, QModelIndex()) ? selectedRows()
                                                                             : RowSet{m_model->idAt(row)};
    makeRowMenu(rows)->popup(viewport()->mapToGlobal(QPoint(place.left() + 24, place.bottom())));
    event->accept();
}

void fillBrowserMenu(QMenu* menu, const std::vector<BrowserMenuEntry>& entries)
{
    for (const BrowserMenuEntry& e : entries) {
        switch (e.kind) {
        case BrowserMenuEntry::Kind::separator:
            menu->addSeparator();
            break;
        case BrowserMenuEntry::Kind::submenu: {
            QMenu* sub = menu->addMenu(e.title);
            sub->setEnabled(e.isEnabled);
            fillBrowserMenu(sub, e.children);
            break;
        }
        case BrowserMenuEntry::Kind::command: {
            QAction* action = menu->addAction(e.title);
            action->setEnabled(e.isEnabled);
            if (e.help)
                action->setToolTip(plainToolTip(*e.help));
            if (e.isDestructive)
                action->setProperty("destructive", true);
            if (e.run)
                QObject::connect(action, &QAction::triggered, menu, [run = e.run] { run(); });
            break;
        }
        }
    }
}
