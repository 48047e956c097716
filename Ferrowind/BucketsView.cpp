/*
 * Lists the account's buckets in a sortable table and opens the sheets that create, edit,
 * replicate and delete them. BucketsTableModel copies BucketsModel's list on each bucketsChanged
 * and answers every cell's text, sort value, icon, colour, tooltip and screen-reader text from the
 * bucket and from BucketHealth's warning; a sorting proxy sits between it and the QTableView.
 * BucketsView keeps the selection as a set of bucket IDs rather than rows, and writes it back into
 * the table after each reset or re-sort so that it survives reloads. Each model signal ends in
 * update(), which picks the page, enables the toolbar and pane commands and writes the status
 * line. Sheets open through open(), which keeps the latest in m_sheet so a hand-off can close it.
 */
#include "BucketsView.h"

#include "B2Session.h"
#include "BucketHealth.h"
#include "BucketLifecycle.h"
#include "BucketSheets.h"
#include "BulkDeleteSheet.h"
#include "ConnectionScreens.h"
#include "KeyStore.h"
#include "PaneToolbar.h"
#include "PlainToolTip.h"
#include "ReplicationCopy.h"
#include "ReplicationSheet.h"
#include "RootView.h"
#include "SheetKit.h"
#include "WorkingIcon.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include <algorithm>

namespace {

using nuvelo::B2Bucket;
using nuvelo::B2Capability;

// B2 types carry std::string; fromStdString reads them as UTF-8.
QString q(const std::string& s)
{
    return QString::fromStdString(s);
}

// Orange marks public buckets and warnings; red is used for the error status line and the
// destructive button's text.
const QColor orange = SheetKit::orange();
const QColor red(0xd0, 0x20, 0x20);

// The palette's text colour at 55% opacity, read on each call, so it follows the palette current
// at that moment; it greys placeholder values such as "None" and "--".
QColor secondary()
{
    QColor color = QApplication::palette().color(QPalette::Text);
    color.setAlphaF(0.55f);
    return color;
}

// Tooltip for the Replication cell. No replication member means B2 reported nothing; the unknown
// kind means the key may not read it. For a configured bucket the summary gets the destination's
// name when destinationBucketName finds it among the listed buckets, and no name otherwise.
QString replicationHelp(const B2Bucket& bucket, const std::vector<B2Bucket>& buckets)
{
    if (!bucket.replication)
        return QStringLiteral("Backblaze did not report a replication setting for this bucket.");
    switch (bucket.replication->kind()) {
    case nuvelo::B2BucketReplication::Kind::unknown:
        return QStringLiteral("This key does not have readBucketReplications, so Ferrowind cannot tell whether this "
                              "bucket replicates.");
    case nuvelo::B2BucketReplication::Kind::unconfigured:
        return QStringLiteral("No replication is set up.");
    case nuvelo::B2BucketReplication::Kind::configured:
        break;
    }
    // Only the configured kind reaches here, so configuration() is dereferenced without a check.
    const auto& configuration = *bucket.replication->configuration();
    const auto name = ReplicationCopy::destinationBucketName(configuration, buckets);
    return q(configuration.summary(name ? std::optional<std::string>(name->toStdString()) : std::nullopt));
}

// The help of a bucket's type, on its name.
QString typeHint(bool isPublic)
{
    return isPublic ? QStringLiteral("Public: anyone with a file's URL can read it without a key")
                    : QStringLiteral("Private: every read needs an authorized key");
}

// True once the bucket already has maxSourceRules source rules or more; it disables Replicate in
// the toolbar, the pane commands and the row menu.
bool atReplicationLimit(const B2Bucket& bucket)
{
    return ReplicationCopy::sourceRuleCount(bucket) >= static_cast<std::size_t>(ReplicationCopy::maxSourceRules);
}

// Rows whose bucket is being changed are drawn faded.
class InFlightDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // save and restore keep the lowered opacity from leaking into the next cell painted with the
    // same painter.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        painter->save();
        if (index.data(BucketsTable::inFlightRole).toBool())
            painter->setOpacity(0.45);
        QStyledItemDelegate::paint(painter, option, index);
        painter->restore();
    }
};

} // namespace

// ---- texts and sort values ----

namespace BucketsTable {

// Ascending sort puts public buckets (0) before private ones (1).
int accessRank(const B2Bucket& bucket)
{
    return bucket.bucketType.isPublic() ? 0 : 1;
}

// The label is also the sort value, and data() compares it as a string for colours, icons and
// tooltips ("Cannot read", "No retention", "--", "Off", "Governance", "Compliance"); a changed
// wording here must be changed there too. No fileLock gives "--", a fileLock without a value gives
// "Cannot read".
QString objectLockLabel(const B2Bucket& bucket)
{
    if (!bucket.fileLock)
        return QStringLiteral("--");
    if (!bucket.fileLock->value())
        return QStringLiteral("Cannot read");
    const auto& lock = *bucket.fileLock->value();
    if (!lock.isFileLockEnabled)
        return QStringLiteral("Off");
    if (!lock.defaultRetention || !lock.defaultRetention->mode)
        return QStringLiteral("No retention");
    // Only the first character is upper-cased; the rest is the library's text as it stands.
    QString mode = q(std::string(nuvelo::B2DefaultRetention::text(*lock.defaultRetention->mode)));
    mode[0] = mode[0].toUpper();
    return mode;
}

// A configured bucket that is neither source nor destination falls back to "None", the same label
// as an unconfigured one.
QString replicationLabel(const B2Bucket& bucket)
{
    if (!bucket.replication)
        return QStringLiteral("--");
    switch (bucket.replication->kind()) {
    case nuvelo::B2BucketReplication::Kind::unknown:
        return QStringLiteral("Not authorized");
    case nuvelo::B2BucketReplication::Kind::unconfigured:
        return QStringLiteral("None");
    case nuvelo::B2BucketReplication::Kind::configured:
        break;
    }
    if (bucket.replication->isSource())
        return QStringLiteral("Source");
    if (bucket.replication->isDestination())
        return QStringLiteral("Destination");
    return QStringLiteral("None");
}

// Used as the numeric sort value of the Lifecycle column, so buckets order by how many rules they
// have.
int lifecycleRuleCount(const B2Bucket& bucket)
{
    return static_cast<int>(bucket.lifecycleRules.size());
}

// Only the keys are shown, never the values. The sort is case-sensitive by code unit, so keys
// {"b", "A", "a"} give "A, a, b"; an empty map gives an empty string, which data() replaces with
// "None" for display.
QString bucketInfoKeys(const B2Bucket& bucket)
{
    QStringList keys;
    for (const auto& [key, value] : bucket.bucketInfo)
        keys << q(key);
    keys.sort(Qt::CaseSensitive);
    return keys.join(QStringLiteral(", "));
}

// Gives the header text and the entries of the column chooser; columnCount and any value past it
// give an empty string.
QString columnTitle(Column column)
{
    switch (column) {
    case name:
        return QStringLiteral("Name");
    case access:
        return QStringLiteral("Access");
    case lock:
        return QStringLiteral("Object Lock");
    case replication:
        return QStringLiteral("Replication");
    case lifecycle:
        return QStringLiteral("Lifecycle");
    case info:
        return QStringLiteral("Bucket info");
    case id:
        return QStringLiteral("Bucket ID");
    case columnCount:
        break;
    }
    return {};
}

// Built once on first call; pairs a text key with each column and names "name" as the default sort
// column.
const TableSortColumns& sortColumns()
{
    static const TableSortColumns columns({{QStringLiteral("name"), name},
                                           {QStringLiteral("access"), access},
                                           {QStringLiteral("lock"), lock},
                                           {QStringLiteral("replication"), replication},
                                           {QStringLiteral("lifecycle"), lifecycle},
                                           {QStringLiteral("info"), info},
                                           {QStringLiteral("id"), id}},
                                          QStringLiteral("name"));
    return columns;
}

// An error replaces the count entirely. With 2 of 5 selected this gives "2 of 5 selected"; with
// none selected, "1 bucket" for one and "0 buckets" or "5 buckets" otherwise.
QString statusLine(const std::optional<QString>& error, int selected, int total)
{
    if (error)
        return *error;
    if (selected > 0)
        return QStringLiteral("%1 of %2 selected").arg(selected).arg(total);
    return QString::number(total) + (total == 1 ? QStringLiteral(" bucket") : QStringLiteral(" buckets"));
}

} // namespace BucketsTable

// ---- table model ----

BucketsTableModel::BucketsTableModel(BucketsModel& model, BucketHealth& health, QObject* parent)
    : QAbstractTableModel(parent), m_model(model), m_health(health), m_rows(model.buckets())
{
    // The rows are a copy of the model's list, so a new list needs a full reset.
    connect(&m_model, &BucketsModel::bucketsChanged, this, &BucketsTableModel::reset);
    // In-flight and health changes leave the rows as they are; a dataChanged over every cell makes
    // the view ask again for the faded state, icons and tooltips. The empty check avoids indexes
    // at row -1.
    auto repaint = [this] {
        if (!m_rows.empty())
            Q_EMIT dataChanged(index(0, 0), index(rowCount() - 1, BucketsTable::columnCount - 1));
    };
    connect(&m_model, &BucketsModel::inFlightChanged, this, repaint);
    connect(&m_health, &BucketHealth::changed, this, repaint);
}

// The copy is taken between begin and end so the proxy and the view drop their indexes before the
// rows change.
void BucketsTableModel::reset()
{
    beginResetModel();
    m_rows = m_model.buckets();
    endResetModel();
}

// A flat table: only the invisible root has rows or columns.
int BucketsTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int BucketsTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : BucketsTable::columnCount;
}

QVariant BucketsTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole)
        return BucketsTable::columnTitle(static_cast<BucketsTable::Column>(section));
    return {};
}

// Answers every role from the copied bucket; the ID, in-flight and sort roles are handled first
// and do not depend on the column's display rules.
QVariant BucketsTableModel::data(const QModelIndex& index, int role) const
{
    namespace BT = BucketsTable;
    // Rows past the copied list answer nothing.
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const B2Bucket& bucket = m_rows[static_cast<std::size_t>(index.row())];
    const QString bucketID = q(bucket.bucketID);
    const auto column = static_cast<BT::Column>(index.column());
    if (role == BT::bucketIDRole)
        return bucketID;
    // Read live from the model, so a row fades as soon as its deletion starts, without a reset.
    if (role == BT::inFlightRole)
        return m_model.inFlight().contains(bucketID);
    // Sort values have mixed types: Access and Lifecycle sort as numbers, Object Lock and
    // Replication by their label text, the rest by name, keys or ID.
    if (role == BT::sortRole) {
        switch (column) {
        case BT::name:
            return q(bucket.bucketName);
        case BT::access:
            return BT::accessRank(bucket);
        case BT::lock:
            return BT::objectLockLabel(bucket);
        case BT::replication:
            return BT::replicationLabel(bucket);
        case BT::lifecycle:
            return BT::lifecycleRuleCount(bucket);
        case BT::info:
            return BT::bucketInfoKeys(bucket);
        case BT::id:
        case BT::columnCount:
            return bucketID;
        }
    }
    // Computed for every remaining role on each call; the health warning is looked up by ID.
    const bool isPublic = bucket.bucketType.isPublic();
    const auto warning = m_health.summary(bucketID);
    const QString lockLabel = BT::objectLockLabel(bucket);
    // The help a pointer shows on the cell.
    const auto help = [&]() -> std::optional<QString> {
        switch (column) {
        case BT::name:
            if (warning)
                return *warning;
            return typeHint(isPublic);
        case BT::lock:
            if (lockLabel == QStringLiteral("Cannot read"))
                return QStringLiteral("This key cannot read Object Lock settings: it lacks readBucketRetentions");
            if (lockLabel != QStringLiteral("--") && lockLabel != QStringLiteral("Off"))
                return q(bucket.objectLockSummary().value_or(std::string()));
            break;
        case BT::replication:
            return replicationHelp(bucket, m_model.buckets());
        case BT::lifecycle:
            if (!bucket.lifecycleRules.empty())
                return lifecycleSummary(bucket);
            break;
        default:
            break;
        }
        return std::nullopt;
    };
    switch (role) {
    case Qt::DisplayRole:
        switch (column) {
        case BT::name:
            return q(bucket.bucketName);
        case BT::access:
            return isPublic ? QStringLiteral("Public") : QStringLiteral("Private");
        case BT::lock:
            return lockLabel;
        case BT::replication:
            return BT::replicationLabel(bucket);
        case BT::lifecycle:
            // The multi-line lifecycle summary is joined onto one line with middle dots, so "a\nb"
            // shows as "a · b".
            return bucket.lifecycleRules.empty() ? QStringLiteral("None")
                                                 : lifecycleSummary(bucket).replace(u'\n', QStringLiteral(" \u00B7 "));
        case BT::info:
            return bucket.bucketInfo.empty() ? QStringLiteral("None") : BT::bucketInfoKeys(bucket);
        case BT::id:
        case BT::columnCount:
            return bucketID;
        }
        break;
    case Qt::DecorationRole:
        // The warning triangle wins over the type symbol: a public bucket with a warning shows the
        // triangle, not the globe.
        if (column == BT::name)
            return symbolIcon(warning    ? QStringLiteral("exclamationmark.triangle.fill")
                              : isPublic ? QStringLiteral("globe")
                                         : QStringLiteral("archivebox.fill"));
        if (column == BT::lock && lockLabel == QStringLiteral("No retention"))
            return symbolIcon(QStringLiteral("exclamationmark.triangle.fill"));
        break;
    case Qt::ToolTipRole:
        // Prefixes and B2's texts in it are shown as they are.
        if (const std::optional<QString> text = help())
            return plainToolTip(*text);
        break;
    case Qt::AccessibleTextRole:
        // What a screen reader says for the row (its name cell) and for a cell whose warning is only a symbol.
        if (column == BT::name)
            return q(bucket.bucketName)
                + (isPublic ? QStringLiteral(", public bucket") : QStringLiteral(", private bucket"))
                + (warning ? QStringLiteral(", warning") : QString());
        if (column == BT::lock && lockLabel == QStringLiteral("No retention"))
            return lockLabel + QStringLiteral(", warning");
        break;
    case Qt::AccessibleDescriptionRole:
        // The help a pointer would show; the name cell's warning, when there is one, takes the place of the
        // type's help on screen but not here.
        if (column == BT::name)
            return warning ? *warning + u' ' + typeHint(isPublic) + u'.' : typeHint(isPublic) + u'.';
        if (const std::optional<QString> text = help())
            return *text;
        break;
    // An empty QVariant leaves the view's default text colour. Object Lock is orange for "No
    // retention", default for a retention mode, grey for "--", "Off" and "Cannot read";
    // Replication is grey unless Source or Destination.
    case Qt::ForegroundRole:
        switch (column) {
        case BT::name:
            return warning || isPublic ? QVariant(orange) : QVariant();
        case BT::access:
            return isPublic ? orange : secondary();
        case BT::lock:
            if (lockLabel == QStringLiteral("No retention"))
                return orange;
            if (lockLabel == QStringLiteral("Governance") || lockLabel == QStringLiteral("Compliance"))
                return {};
            return secondary();
        case BT::replication: {
            const QString label = BT::replicationLabel(bucket);
            return label == QStringLiteral("Source") || label == QStringLiteral("Destination") ? QVariant()
                                                                                                : QVariant(secondary());
        }
        case BT::lifecycle:
            return bucket.lifecycleRules.empty() ? QVariant(secondary()) : QVariant();
        case BT::info:
            return bucket.bucketInfo.empty() ? QVariant(secondary()) : QVariant();
        default:
            break;
        }
        break;
    case Qt::FontRole:
        // IDs are shown in the system's fixed-width font so their characters line up.
        if (column == BT::id)
            return QFontDatabase::systemFont(QFontDatabase::FixedFont);
        break;
    default:
        break;
    }
    return {};
}

// ---- the pane ----

BucketsView::BucketsView(Inputs inputs, QWidget* parent) : QWidget(parent), m_in(std::move(inputs))
{
    setObjectName(QStringLiteral("bucketsPane"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // Each action calls its slot when triggered; update() sets their enabled state and, for some,
    // tooltips that depend on the key.
    m_toolbar = new QToolBar(this);
    m_toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_new = m_toolbar->addAction(symbolIcon(QStringLiteral("plus")), QStringLiteral("New Bucket"), this,
                                 &BucketsView::showNew);
    m_edit = m_toolbar->addAction(symbolIcon(QStringLiteral("pencil")), QStringLiteral("Edit Bucket"), this,
                                  &BucketsView::editSelected);
    m_replicate = m_toolbar->addAction(symbolIcon(QStringLiteral("arrow.right.arrow.left")),
                                       QStringLiteral("Replicate or Migrate"), this, &BucketsView::replicateSelected);
    m_delete = m_toolbar->addAction(symbolIcon(QStringLiteral("trash")), QStringLiteral("Delete Bucket"), this,
                                    &BucketsView::requestDelete);
    // A fixed 16-pixel gap sets Refresh apart from the editing actions.
    auto* spacer = new QWidget;
    spacer->setFixedWidth(16);
    m_toolbar->addWidget(spacer);
    m_refresh = m_toolbar->addAction(symbolIcon(QStringLiteral("arrow.clockwise")), QStringLiteral("Refresh"), this,
                                     &BucketsView::refresh);
    m_edit->setToolTip(QStringLiteral("Change access, lifecycle, CORS, Object Lock and encryption for this bucket"));
    m_delete->setToolTip(QStringLiteral("Delete this bucket and everything in it, after typing its name"));
    m_refresh->setToolTip(QStringLiteral("Read the bucket list from Backblaze again"));
    layout->addWidget(m_toolbar);

    // Four pages; update() chooses one by widget, so the order they are added in does not matter.
    m_stack = new QStackedWidget(this);
    m_notConnected = new ContentUnavailableView(QStringLiteral("Not Connected"), QStringLiteral("archivebox"),
                                                QStringLiteral("Connect with a key to manage buckets."));
    m_loading = new QWidget;
    auto* loadingLayout = new QVBoxLayout(m_loading);
    auto* spinner = new QProgressBar;
    // A range of 0 to 0 makes the progress bar an indeterminate busy indicator.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedWidth(120);
    loadingLayout->addWidget(spinner, 0, Qt::AlignCenter);
    m_noBuckets = new ContentUnavailableView(QStringLiteral("No Buckets"), QStringLiteral("archivebox"),
                                             QStringLiteral("This key cannot see any buckets, or the account has none."));

    // The table shows the proxy, which sorts by sortRole, never by the displayed text.
    m_rows = new BucketsTableModel(m_in.model, m_in.health, this);
    m_proxy = new MultiColumnSortProxy(this);
    m_proxy->setPlainTextOrder(true);
    m_proxy->setSortRole(BucketsTable::sortRole);
    m_proxy->setSourceModel(m_rows);
    m_table = new QTableView;
    m_table->setObjectName(QStringLiteral("bucketsTable"));
    m_table->setModel(m_proxy);
    m_table->setItemDelegate(new InFlightDelegate(m_table));
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_table->setSortingEnabled(true);
    m_table->verticalHeader()->hide();
    m_table->setShowGrid(false);
    m_table->setAlternatingRowColors(true);
    m_table->setWordWrap(false);
    m_table->setTextElideMode(Qt::ElideMiddle);
    m_table->setContextMenuPolicy(Qt::CustomContextMenu);
    // The filter gives the table focus when it is shown and turns Return into opening the
    // selection.
    m_table->installEventFilter(this);
    QHeaderView* header = m_table->horizontalHeader();
    header->setSectionsMovable(true);
    header->setStretchLastSection(true);
    header->setContextMenuPolicy(Qt::CustomContextMenu);
    // One width per column in Column order; the loop reads ideal[column] for each of the
    // columnCount columns, so a new column needs a width here.
    const int ideal[] = {240, 90, 150, 120, 240, 160, 200};
    for (int column = 0; column < BucketsTable::columnCount; ++column)
        header->resizeSection(column, ideal[column]);
    header->setMinimumSectionSize(70);
    // Both helpers are parented to the pane and keyed by their settings names: one keeps the sort,
    // the other the column layout.
    new TableSortBinding(header, m_proxy, m_in.settings, QString::fromLatin1(kTableBucketsSort.name),
                         BucketsTable::sortColumns(), this);
    new TableColumnLayout(header, m_in.settings, QString::fromLatin1(kTableBucketsColumns.name), this);
    // A checkable entry per column; Name is disabled so it can never be hidden. exec() blocks
    // until the menu closes, and the stack menu then deletes its actions and their connections.
    connect(header, &QWidget::customContextMenuRequested, this, [header](const QPoint& at) {
        QMenu menu;
        for (int column = 0; column < BucketsTable::columnCount; ++column) {
            QAction* action = menu.addAction(BucketsTable::columnTitle(static_cast<BucketsTable::Column>(column)));
            action->setCheckable(true);
            action->setChecked(!header->isSectionHidden(column));
            action->setEnabled(column != BucketsTable::name);
            connect(action, &QAction::toggled, header, [header, column](bool on) { header->setSectionHidden(column, !on); });
        }
        menu.exec(header->mapToGlobal(at));
    });

    m_stack->addWidget(m_notConnected);
    m_stack->addWidget(m_loading);
    m_stack->addWidget(m_table);
    m_stack->addWidget(m_noBuckets);
    layout->addWidget(m_stack, 1);

    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    layout->addWidget(line);
    auto* statusBar = new QWidget;
    auto* statusLayout = new QHBoxLayout(statusBar);
    statusLayout->setContentsMargins(14, 8, 14, 8);
    m_status = new QLabel;
    m_status->setObjectName(QStringLiteral("bucketsStatus"));
    // Plain text, so bucket names and B2's error texts are never read as markup.
    m_status->setTextFormat(Qt::PlainText);
    m_status->setWordWrap(true);
    statusLayout->addWidget(m_status, 1);
    layout->addWidget(statusBar);

    // While syncSelectionToTable writes the selection this handler stays out, or it would rebuild
    // m_selection from a half-written state. Otherwise the IDs of the selected rows become the
    // selection.
    connect(m_table->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (m_syncing)
            return;
        QSet<QString> ids;
        for (const QModelIndex& row : m_table->selectionModel()->selectedRows())
            ids.insert(row.data(BucketsTable::bucketIDRole).toString());
        m_selection = ids;
        if (!ids.isEmpty())
            m_table->setFocus();
        update();
    });
    // Double-click edits the bucket when the key can write and nothing is running, and browses it
    // otherwise (see openBucket).
    connect(m_table, &QTableView::doubleClicked, this, [this](const QModelIndex& index) {
        openBucket({index.data(BucketsTable::bucketIDRole).toString()});
    });
    // Only a click on a row opens a menu; the menu deletes itself when closed.
    connect(m_table, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        const QModelIndex index = m_table->indexAt(at);
        if (!index.isValid())
            return;
        QMenu* menu = rowMenu(index.data(BucketsTable::bucketIDRole).toString());
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(m_table->viewport()->mapToGlobal(at));
    });
    // After a reset or re-sort the rows sit elsewhere, so the ID set is applied to them again.
    connect(m_proxy, &QAbstractItemModel::modelReset, this, &BucketsView::syncSelectionToTable);
    connect(m_proxy, &QAbstractItemModel::layoutChanged, this, &BucketsView::syncSelectionToTable);
    connect(&m_in.model, &BucketsModel::changed, this, &BucketsView::update);
    connect(&m_in.model, &BucketsModel::inFlightChanged, this, &BucketsView::syncWorkingRows);
    connect(&m_in.store, &KeyStore::sessionChanged, this, &BucketsView::sessionMaybeChanged);
    // Called once here so the pane starts with the store's current session.
    sessionMaybeChanged();
    update();
}

BucketsView::~BucketsView() = default;

std::shared_ptr<B2Session> BucketsView::session() const
{
    return m_in.store.session();
}

// Returns early only when a session exists with the same key ID as before. Switching from key A to
// key B records B, points the model's didChange at onChange and updates; losing the session
// records none and updates, which shows Not Connected.
void BucketsView::sessionMaybeChanged()
{
    const auto current = session();
    const std::optional<QString> keyID = current ? std::optional<QString>(current->key().keyID) : std::nullopt;
    if (keyID == m_sessionKeyID && m_sessionKeyID)
        return;
    m_sessionKeyID = keyID;
    if (current)
        m_in.model.setDidChange(m_in.onChange);
    update();
}

// ---- derived state ----

void BucketsView::setSelection(const QSet<QString>& ids)
{
    m_selection = ids;
    syncSelectionToTable();
    update();
}

// Rows whose ID is in the set are selected across all columns; ClearAndSelect drops every other
// row. IDs no longer listed stay in m_selection but select nothing.
void BucketsView::syncSelectionToTable()
{
    m_syncing = true;
    QItemSelection wanted;
    for (int row = 0; row < m_proxy->rowCount(); ++row) {
        const QModelIndex index = m_proxy->index(row, 0);
        if (m_selection.contains(index.data(BucketsTable::bucketIDRole).toString()))
            wanted.select(index, m_proxy->index(row, BucketsTable::columnCount - 1));
    }
    m_table->selectionModel()->select(wanted, QItemSelectionModel::ClearAndSelect);
    m_syncing = false;
    // The working icons are rebuilt last, after the rows have moved or been replaced.
    syncWorkingRows();
}

void BucketsView::syncWorkingRows()
{
    // In-flight rows show their name, faded, behind a working icon that turns into a spinner after half a second.
    syncWorkingCells(*m_table, BucketsTable::name, BucketsTable::inFlightRole, true);
}

// In the model's list order, not the table's; selected IDs no longer in the list are skipped.
std::vector<B2Bucket> BucketsView::selectedBuckets() const
{
    std::vector<B2Bucket> out;
    for (const auto& bucket : m_in.model.buckets())
        if (m_selection.contains(q(bucket.bucketID)))
            out.push_back(bucket);
    return out;
}

// None unless exactly one bucket is selected.
std::optional<B2Bucket> BucketsView::selectedBucket() const
{
    const auto selected = selectedBuckets();
    if (selected.size() != 1)
        return std::nullopt;
    return selected.front();
}

// Needs writeBuckets and no change already under way; editing uses the same rule.
bool BucketsView::canCreate() const
{
    return m_in.model.allows(B2Capability::writeBuckets) && !m_in.model.isWorking();
}

bool BucketsView::canEdit() const
{
    return selectedBucket().has_value() && canCreate();
}

bool BucketsView::canDelete() const
{
    return !selectedBuckets().empty() && m_in.model.allows(B2Capability::deleteBuckets) && !m_in.model.isWorking();
}

// m_replication is the opener set through setReplicationOpener.
bool BucketsView::canReplicate() const
{
    const auto bucket = selectedBucket();
    // Until the replication sheet is connected there is nothing to open.
    return bucket && session() && !atReplicationLimit(*bucket) && m_replication;
}

// One bucket gives Delete “name”?, more give "Delete 3 buckets?"; canDelete keeps the list from
// being empty.
QString BucketsView::deleteConfirmationTitle() const
{
    const auto selected = selectedBuckets();
    if (selected.size() == 1)
        return QStringLiteral("Delete \u201C") + q(selected.front().bucketName) + QStringLiteral("\u201D?");
    return QStringLiteral("Delete %1 buckets?").arg(selected.size());
}

// Page priority: no session, then loading (which hides the table even when rows are already
// listed), then the table, then the empty page.
void BucketsView::update()
{
    if (!session())
        m_stack->setCurrentWidget(m_notConnected);
    else if (m_in.model.isLoading())
        m_stack->setCurrentWidget(m_loading);
    else if (!m_in.model.buckets().empty())
        m_stack->setCurrentWidget(m_table);
    else
        m_stack->setCurrentWidget(m_noBuckets);

    const auto selected = selectedBucket();
    m_new->setEnabled(canCreate());
    m_new->setToolTip(m_in.model.allows(B2Capability::writeBuckets)
                          ? QStringLiteral("Create a bucket")
                          : QStringLiteral("This key cannot create buckets: it lacks writeBuckets"));
    m_edit->setEnabled(canEdit());
    m_replicate->setEnabled(canReplicate());
    m_replicate->setToolTip(ReplicationCopy::replicateMenuHelp(selected ? &*selected : nullptr));
    m_delete->setEnabled(canDelete());
    m_refresh->setEnabled(!m_in.model.isLoading());

    const auto& error = m_in.model.error();
    const int total = static_cast<int>(m_in.model.buckets().size());
    const QString text = BucketsTable::statusLine(error, static_cast<int>(selectedBuckets().size()), total);
    // An error is shown with a warning sign before it, in red.
    m_status->setText(error ? QStringLiteral("\u26A0 ") + text : text);
    QPalette palette = m_status->palette();
    palette.setColor(QPalette::WindowText, error ? red : secondary());
    m_status->setPalette(palette);
    // An error is held to two lines plus 4 pixels so a long B2 message cannot push the table up;
    // without one there is no cap.
    m_status->setMaximumHeight(error ? m_status->fontMetrics().lineSpacing() * 2 + 4 : QWIDGETSIZE_MAX);
    paneCommandsChanged();
    Q_EMIT stateChanged();
}

// Each command's action holds a QPointer, so triggering one after the pane is destroyed does
// nothing; the const_cast is there because QPointer needs a non-const object.
std::optional<PaneCommands> BucketsView::paneCommands() const
{
    PaneCommands commands;
    commands.objectMenuTitle = QStringLiteral("Bucket");
    QPointer<BucketsView> self(const_cast<BucketsView*>(this));
    auto run = [self](void (BucketsView::*action)()) {
        return [self, action] {
            if (self)
                (self.data()->*action)();
        };
    };
    commands.newObject = PaneCommand{QStringLiteral("New Bucket\u2026"), canCreate(), {}, {}, run(&BucketsView::showNew)};
    commands.editObject =
        PaneCommand{QStringLiteral("Edit Bucket\u2026"), canEdit(), {}, {}, run(&BucketsView::editSelected)};
    commands.deleteObject = PaneCommand{selectedBuckets().size() < 2 ? QStringLiteral("Delete Bucket\u2026")
                                                                     : QStringLiteral("Delete Buckets\u2026"),
                                        canDelete(), {}, {}, run(&BucketsView::requestDelete)};
    commands.refresh =
        PaneCommand{QStringLiteral("Refresh"), !m_in.model.isLoading(), {}, {}, run(&BucketsView::refresh)};
    commands.replicate = PaneCommand{QStringLiteral("Replicate or Migrate\u2026"), canReplicate(), {}, {},
                                     run(&BucketsView::replicateSelected)};
    return commands;
}

// ---- actions ----

void BucketsView::open(QDialog* sheet, std::function<void()> closed)
{
    if (!sheet)
        return;
    m_sheet = sheet;
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    connect(sheet, &QDialog::finished, this, [closed] {
        if (closed)
            closed();
    });
    sheet->open();
}

// The action may fire from a menu built before the state changed, so the check is made again.
void BucketsView::showNew()
{
    if (!canCreate())
        return;
    open(new NewBucketView(m_in.model, this));
}

void BucketsView::editSelected()
{
    if (const auto bucket = selectedBucket(); bucket && canEdit())
        edit(*bucket);
}

// The replication hand-off is offered to the editor only when a replication opener is set.
void BucketsView::edit(const B2Bucket& bucket)
{
    std::function<void()> onReplicate;
    if (m_replication)
        onReplicate = [this, bucket] { handOffReplication(bucket); };
    auto* editor = new EditBucketView(m_in.model, bucket, std::move(onReplicate), this);
    open(editor, [this] {
        // The editor has closed: a replication it handed over opens now, so the two sheets never show at once.
        if (const auto pending = std::exchange(m_pendingReplication, std::nullopt))
            QTimer::singleShot(0, this, [this, bucket = *pending] { replicate(bucket); });
    });
}

// Rejecting the open sheet finishes it, which runs the closed callback that edit gave open().
void BucketsView::handOffReplication(const B2Bucket& bucket)
{
    m_pendingReplication = bucket;
    if (m_sheet)
        m_sheet->reject();
}

void BucketsView::replicateSelected()
{
    if (const auto bucket = selectedBucket(); bucket && canReplicate())
        replicate(*bucket);
}

void BucketsView::replicate(const B2Bucket& bucket)
{
    // Needs a session and an opener; the known file count is asked for only when the inputs
    // provide that function.
    const auto current = session();
    if (!current || !m_replication)
        return;
    const QString id = q(bucket.bucketID);
    const auto count = m_in.knownFileCount ? m_in.knownFileCount(id) : std::nullopt;
    // When the sheet closes, onChange runs so the rest of the window can catch up with what it
    // changed.
    open(m_replication(bucket, current, count, this), [this] { afterSheetRunsChange(); });
}

void BucketsView::bulkDelete(const B2Bucket& bucket)
{
    const auto current = session();
    QPointer<BucketsView> self(this);
    // The finished callback clears the selection only while the pane still exists.
    open(m_bulkDelete(bucket, current,
                      [self] {
                          if (self)
                              self->setSelection({});
                      },
                      this),
         [this] { afterSheetRunsChange(); });
}

// onChange gets an empty Done, as nothing waits for it here.
void BucketsView::afterSheetRunsChange()
{
    if (m_in.onChange)
        m_in.onChange([] {});
}

// One bucket with a session and a bulk delete opener goes to that sheet; anything else gets the
// confirmation alert below.
void BucketsView::requestDelete()
{
    if (!canDelete())
        return;
    const auto selected = selectedBuckets();
    if (selected.size() == 1 && session() && m_bulkDelete) {
        bulkDelete(selected.front());
        return;
    }
    auto* alert = new QMessageBox(this);
    alert->setObjectName(QStringLiteral("deleteBucketsConfirmation"));
    alert->setIcon(QMessageBox::Warning);
    alert->setText(deleteConfirmationTitle());
    alert->setInformativeText(QStringLiteral("B2 will refuse unless the bucket holds no version of any file. If it "
                                             "succeeds it cannot be undone, and the name is released for anyone on "
                                             "Backblaze to take."));
    QPushButton* remove = alert->addButton(
        selected.size() == 1 ? QStringLiteral("Delete Bucket") : QStringLiteral("Delete Buckets"),
        QMessageBox::DestructiveRole);
    QPalette palette = remove->palette();
    palette.setColor(QPalette::ButtonText, red);
    remove->setPalette(palette);
    QPushButton* cancel = alert->addButton(QMessageBox::Cancel);
    // Cancel is both the default and the Escape button, so Return or Escape never deletes.
    alert->setDefaultButton(cancel);
    alert->setEscapeButton(cancel);
    alert->setWindowModality(Qt::WindowModal);
    // Only the destructive button starts deletion; any other closes the alert.
    connect(alert, &QMessageBox::buttonClicked, this, [this, remove](QAbstractButton* clicked) {
        if (clicked == remove)
            deleteSelectedBuckets();
    });
    open(alert);
}

void BucketsView::deleteSelectedBuckets()
{
    // The list is fixed at the click; every failure is kept, not only the last one's. The deletion belongs to the
    // process: this pane may be gone by its end, and its failures then show over the window if there is one.
    QPointer<BucketsView> self(this);
    QPointer<QWidget> window(this->window());
    // With the pane alive, no failures clear the selection and failures show as one alert,
    // separated by blank lines. With the pane gone, failures open over the window if it still
    // exists; silence otherwise.
    m_in.model.deleteBuckets(selectedBuckets(), [self, window](const QStringList& failures) {
        if (self) {
            if (failures.isEmpty())
                self->setSelection({});
            else
                self->showFailure(failures.join(QStringLiteral("\n\n")));
        } else if (!failures.isEmpty() && window) {
            failureAlert(failures.join(QStringLiteral("\n\n")), window)->open();
        }
    });
}

// Deletes itself on close; the caller decides where and how it opens.
QMessageBox* BucketsView::failureAlert(const QString& text, QWidget* parent)
{
    auto* alert = new QMessageBox(QMessageBox::Warning, QStringLiteral("Could not delete the bucket"), QString(),
                                  QMessageBox::Ok, parent);
    alert->setObjectName(QStringLiteral("deleteFailure"));
    alert->setText(QStringLiteral("Could not delete the bucket"));
    alert->setInformativeText(text);
    alert->setEscapeButton(QMessageBox::Ok);
    alert->setWindowModality(Qt::WindowModal);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    return alert;
}

void BucketsView::showFailure(const QString& text)
{
    open(failureAlert(text, this));
}

// Without a session there is nothing to load.
void BucketsView::refresh()
{
    if (const auto current = session())
        m_in.model.load(current);
}

// Needs exactly one ID still listed. A key that can write, with nothing running, selects the
// bucket and opens the editor on a copy; otherwise the bucket is opened for browsing through
// onOpen.
void BucketsView::openBucket(const QSet<QString>& ids)
{
    if (ids.size() != 1)
        return;
    const B2Bucket* bucket = m_in.model.bucket(*ids.begin());
    if (!bucket)
        return;
    if (m_in.model.allows(B2Capability::writeBuckets) && !m_in.model.isWorking()) {
        const B2Bucket chosen = *bucket;
        setSelection({q(chosen.bucketID)});
        edit(chosen);
        return;
    }
    if (m_in.onOpen)
        m_in.onOpen(q(bucket->bucketID));
}

// An ID no longer listed gives an empty menu. The actions capture a copy of the bucket as it was
// when the menu opened.
QMenu* BucketsView::rowMenu(const QString& bucketID)
{
    auto* menu = new QMenu(this);
    const B2Bucket* found = m_in.model.bucket(bucketID);
    if (!found)
        return menu;
    const B2Bucket bucket = *found;
    menu->addAction(QStringLiteral("Browse Bucket"), this, [this, bucketID] {
        if (m_in.onOpen)
            m_in.onOpen(bucketID);
    });
    QAction* replicateAction = menu->addAction(QStringLiteral("Replicate or Migrate\u2026"), this, [this, bucket, bucketID] {
        setSelection({bucketID});
        replicate(bucket);
    });
    // Same rule as canReplicate, but for this row rather than the selection.
    replicateAction->setEnabled(session() && !atReplicationLimit(bucket) && m_replication);
    replicateAction->setToolTip(ReplicationCopy::replicateMenuHelp(&bucket));
    menu->setToolTipsVisible(true);
    menu->addSeparator();
    auto copy = [](const QString& text) {
        QClipboard* clipboard = QApplication::clipboard();
        // The clipboard is cleared before the text is set.
        clipboard->clear();
        clipboard->setText(text);
    };
    menu->addAction(QStringLiteral("Copy Bucket Name"), this, [copy, bucket] { copy(q(bucket.bucketName)); });
    menu->addAction(QStringLiteral("Copy Bucket ID"), this, [copy, bucketID] { copy(bucketID); });
    // Edit appears whenever the key can write, even while a change runs, unlike the toolbar's
    // Edit.
    if (m_in.model.allows(B2Capability::writeBuckets))
        menu->addAction(QStringLiteral("Edit Bucket\u2026"), this, [this, bucket, bucketID] {
            setSelection({bucketID});
            edit(bucket);
        });
    if (m_in.model.allows(B2Capability::deleteBuckets)) {
        menu->addSeparator();
        QAction* remove = menu->addAction(QStringLiteral("Delete Bucket\u2026"), this, [this, bucket, bucketID] {
            setSelection({bucketID});
            if (m_bulkDelete)
                bulkDelete(bucket);
            else
                requestDelete();
        });
        // Without a session the Delete entry is shown but disabled.
        remove->setEnabled(session() != nullptr);
    }
    return menu;
}

// Showing the table moves focus to it, deferred by a zero-delay timer until the show has finished,
// and only if the table is still visible.
bool BucketsView::eventFilter(QObject* watched, QEvent* event)
{
    // Each time the table comes on screen it takes the keyboard, so the arrows and Return work at once.
    if (watched == m_table && event->type() == QEvent::Show)
        QTimer::singleShot(0, m_table, [table = m_table] {
            if (table->isVisible())
                table->setFocus(Qt::OtherFocusReason);
        });
    if (watched == m_table && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // Return and Enter are consumed here so the table does not handle them as well.
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            openBucket(m_selection);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Every callback holds a QPointer to the root, so the pane cannot reach a root that is gone.
QWidget* makeBucketsPane(RootView& root, QWidget* parent)
{
    QPointer<RootView> window(&root);
    BucketsView::Inputs inputs{
        root.buckets(),
        root.health(),
        root.store(),
        root.settings(),
        [window](BucketsModel::Done done) {
            // Without the root, done still runs, so a change waiting on it finishes.
            if (window)
                window->bucketsChanged(std::move(done));
            else if (done)
                done();
        },
        [window](const QString& bucketID) {
            if (window)
                window->openBucket(bucketID);
        },
        [window](const QString& bucketID) -> std::optional<std::int64_t> {
            return window ? window->storage().knownFileCount(bucketID) : std::nullopt;
        },
    };
    auto* view = new BucketsView(std::move(inputs), parent);
    // Opens the bulk delete sheet scoped to the whole bucket, or nothing when the root is gone.
    view->setBulkDeleteOpener([window](const nuvelo::B2Bucket& bucket, std::shared_ptr<B2Session> session,
                                       std::function<void()> finished, QWidget* sheetParent) -> QDialog* {
        if (!window)
            return nullptr;
        return makeBulkDeleteSheet(*window, BulkDeleteScope{bucket, QString(), std::nullopt, std::nullopt, std::nullopt},
                                   std::move(session), std::move(finished), sheetParent);
    });
    // The session argument is not used; the sheet opens on the bucket with its known file count.
    view->setReplicationOpener([window](const nuvelo::B2Bucket& bucket, std::shared_ptr<B2Session>,
                                        std::optional<std::int64_t> knownFileCount, QWidget* sheetParent) -> QDialog* {
        if (!window)
            return nullptr;
        return openReplicationSheet(*window, ReplicationSheetOpening::onBucket(bucket, knownFileCount), sheetParent);
    });
    return view;
}
