/*
 * Shows the storage model as a sortable table with a toolbar, a status line and a note, and turns
 * user actions into model scans and clean-up sheets. StorageTableModel maps table rows by position
 * onto StorageModel's rows. It answers each role from the row's audit and error and from the
 * CleanupStore runner for that bucket. StorageView puts a MultiColumnSortProxy in front of it, so
 * every table index is a proxy index and bucket IDs are read back through BucketIDRole. forWindow
 * connects the view to a window's key store and bucket list, setInputs passes changes into
 * StorageModel::update, refresh updates page, actions and footer, and syncCleanupCells places a
 * progress widget over each working clean-up's Could-free cell.
 */
#include "StorageView.h"

#include "B2Session.h"
#include "BucketLifecycle.h"
#include "CleanupSheet.h"
#include "ConnectionScreens.h"
#include "FormattedBytes.h"
#include "PaneToolbar.h"
#include "PlainToolTip.h"
#include "RootView.h"
#include "Settings.h"
#include "SheetKit.h"

#include <QDesktopServices>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableView>
#include <QToolBar>
#include <QUrl>
#include <QVBoxLayout>

namespace {

// Orange marks something to act on and scans over an hour old. Red marks failed scans and failed
// clean-ups.
const QColor orange(0xE0, 0x7B, 0x00);
const QColor red = SheetKit::red();

QString scanCountTitle(int selected)
{
    // Zero or one selected gives "Scan Bucket"; three gives "Scan 3 Buckets".
    return selected < 2 ? QStringLiteral("Scan Bucket")
                        : QStringLiteral("Scan ") + QString::number(selected) + QStringLiteral(" Buckets");
}

bool hasSomethingToFree(const StorageAudit& audit)
{
    // The same test StorageModel::scanEnded uses to decide whether to log. An abandoned upload
    // counts even with zero bytes.
    return audit.freeableBytes() > 0 || audit.abandonedCount >= 1;
}

} // namespace

QString scanAgeText(const QDateTime& scannedAt, const QDateTime& now)
{
    // Under 45 seconds reads "just now". This includes a scannedAt later than now, where secsTo is
    // negative.
    if (scannedAt.secsTo(now) < 45)
        return QStringLiteral("just now");
    return RelativeDate::relative(scannedAt, now);
}

// ---- table model ----

StorageTableModel::StorageTableModel(StorageModel& model, CleanupStore& cleanups, Settings& settings,
                                     RelativeDate::Clock clock, QObject* parent)
    : QAbstractTableModel(parent)
    , m_model(model)
    , m_cleanups(cleanups)
    , m_settings(settings)
    , m_clock(std::move(clock))
{
    // The first ID snapshot, so the first rowsChanged can tell a redraw from a change of list or
    // order.
    for (const auto& row : m_model.rows())
        m_ids.append(QString::fromStdString(row.bucket.bucketID));
    connect(&m_model, &StorageModel::rowsChanged, this, &StorageTableModel::rowsChanged);
    // Guarded because an empty model has no valid index(0, 0). Clean-up changes and the rate
    // setting change only how cells read, not which rows exist.
    auto redrawAll = [this] {
        if (rowCount() > 0)
            Q_EMIT dataChanged(index(0, 0), index(rowCount() - 1, columnTotal - 1));
    };
    connect(&m_cleanups, &CleanupStore::changed, this, redrawAll);
    connect(&m_settings, &Settings::changed, this, [redrawAll](const QString& key) {
        if (key == QLatin1String(kStorageRatePerTBMonth.name))
            redrawAll();
    });
}

const TableSortColumns& StorageTableModel::sortColumns()
{
    // Built once on first call and shared by every instance. Each sortable column gets a text name
    // alongside its column number.
    static const TableSortColumns columns({{QStringLiteral("bucket"), bucket},
                                           {QStringLiteral("live"), live},
                                           {QStringLiteral("old"), old},
                                           {QStringLiteral("abandoned"), abandoned},
                                           {QStringLiteral("free"), free},
                                           {QStringLiteral("scanned"), scanned}},
                                          QStringLiteral("bucket"));
    return columns;
}

void StorageTableModel::rowsChanged()
{
    QStringList ids;
    for (const auto& row : m_model.rows())
        ids.append(QString::fromStdString(row.bucket.bucketID));
    // Same IDs in the same order means only a redraw, which keeps selection and sort state. Any
    // other difference, even [A,B] becoming [B,A], resets the model, because data() reads rows by
    // position.
    if (ids == m_ids) {
        if (!ids.isEmpty())
            Q_EMIT dataChanged(index(0, 0), index(rowCount() - 1, columnTotal - 1));
        return;
    }
    beginResetModel();
    m_ids = ids;
    endResetModel();
}

double StorageTableModel::rate() const
{
    return m_settings.get(kStorageRatePerTBMonth);
}

int StorageTableModel::rowCount(const QModelIndex& parent) const
{
    // A flat table: indexes with a parent have no rows. The count comes from the model's rows, not
    // from m_ids.
    return parent.isValid() ? 0 : int(m_model.rows().size());
}

int StorageTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : columnTotal;
}

QVariant StorageTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    // Indexed by section, so the titles must follow the column numbers that data() switches on.
    static const char* titles[] = {"Bucket", "Live files", "Old versions", "Abandoned", "Could free", "Last scanned"};
    return section >= 0 && section < columnTotal ? QString::fromLatin1(titles[section]) : QVariant();
}

QString StorageTableModel::oldVersionsText(const StorageAudit& audit)
{
    // "none" for zero; otherwise bytes with the count in brackets.
    if (audit.reclaimableCount == 0)
        return QStringLiteral("none");
    return formattedBytes(audit.reclaimableBytes) + QStringLiteral(" (") + QString::number(audit.reclaimableCount)
        + QStringLiteral(")");
}

QString StorageTableModel::abandonedText(const StorageAudit& audit)
{
    if (audit.abandonedCount == 0)
        return QStringLiteral("none");
    // Sizes known: the bytes, bounded when some parts could not be read, plus the count. Zero
    // bytes: the count, marked unknown or "no parts stored". For example, three uploads with zero
    // bytes and no unknown sizes read "3, no parts stored".
    if (audit.abandonedBytes != 0)
        return boundedBytesText(audit.abandonedBytes, audit.hasUnknownSizes()) + QStringLiteral(" (")
            + QString::number(audit.abandonedCount) + QStringLiteral(")");
    return QString::number(audit.abandonedCount)
        + (audit.hasUnknownSizes() ? QStringLiteral(", size unknown") : QStringLiteral(", no parts stored"));
}

bool StorageTableModel::needsLifecycleWarning(const StorageModel::Row& row)
{
    // Not shown while scanning. Otherwise shown only when the audit has something to free and the
    // bucket has no rule clearing hidden versions.
    return !row.isScanning && row.audit && hasSomethingToFree(*row.audit)
        && BucketLifecycle::hiddenVersionRules(row.bucket).empty();
}

const CleanupRunner* StorageTableModel::cleanupSinceAudit(const StorageModel::Row& row) const
{
    const QString id = QString::fromStdString(row.bucket.bucketID);
    const CleanupRunner* runner = m_cleanups.existingRunner(id);
    // Only a finished clean-up counts: it has an end stamp and is not still working.
    if (!runner || runner->endStamp() == 0 || runner->phase() == CleanupRunner::Phase::working)
        return nullptr;
    // Another key's clean-up says nothing to this one, like its audits.
    if (!runner->ranWith(m_model.session()))
        return nullptr;
    // Whichever of clean-up and audit is newer wins. For example, an audit stamped 7 and a
    // clean-up ending at 9 shows the clean-up; a rescan stamped 10 shows the audit again. Without
    // an audit the finished clean-up is always shown.
    return runner->endStamp() > m_model.auditStamp(id) || !row.audit ? runner : nullptr;
}

QString StorageTableModel::cleanupOutcomeText(const CleanupRunner& runner)
{
    using Phase = CleanupRunner::Phase;
    QString text;
    if (runner.phase() == Phase::failed)
        return QStringLiteral("Clean-up failed: ") + runner.failureMessage();
    // For example, a clean-up stopped after 12 removals with 2 failures reads "Stopped: 12
    // removed, 2 failed".
    text = (runner.phase() == Phase::stopped ? QStringLiteral("Stopped: ") : QStringLiteral("Cleaned up: "))
        + QString::number(runner.deleted()) + QStringLiteral(" removed");
    if (!runner.failures().isEmpty())
        text += QStringLiteral(", ") + QString::number(runner.failures().size()) + QStringLiteral(" failed");
    if (runner.leftAlone() > 0)
        text += QStringLiteral(", ") + QString::number(runner.leftAlone()) + QStringLiteral(" left alone");
    return text;
}

QString StorageTableModel::cleanupOutcomeHelp(const CleanupRunner& runner)
{
    constexpr int shownFailures = 5;
    QStringList lines;
    if (runner.phase() == CleanupRunner::Phase::failed)
        lines << runner.failureMessage();
    if (!runner.failures().isEmpty()) {
        lines << QStringLiteral("Could not remove:");
        // At most five failed names are listed. With eight failures, five are named, then "and 3
        // more".
        lines << runner.failures().mid(0, shownFailures);
        if (runner.failures().size() > shownFailures)
            lines << QStringLiteral("and ") + QString::number(runner.failures().size() - shownFailures)
                    + QStringLiteral(" more (see the activity log)");
    }
    if (runner.leftAlone() > 0)
        lines << QStringLiteral("Left alone: not as the count showed them (written, hidden, unhidden or started "
                                "since).");
    lines << QStringLiteral("The last clean-up. Scan again to count what is left.");
    return lines.join(QLatin1Char('\n'));
}

QString StorageTableModel::couldFreeCellText(const StorageModel::Row& row) const
{
    const QString id = QString::fromStdString(row.bucket.bucketID);
    // Live progress comes first, then a scan error, then a clean-up newer than the audit, then the
    // audit's own text, and "not scanned" last.
    if (m_cleanups.isWorking(id))
        return QString::number(m_cleanups.existingRunner(id)->deleted()) + QStringLiteral(" removed");
    if (row.error)
        return *row.error;
    if (const CleanupRunner* cleanup = cleanupSinceAudit(row))
        return cleanupOutcomeText(*cleanup);
    if (row.audit)
        return couldFreeText(*row.audit, rate());
    return QStringLiteral("not scanned");
}

QVariant StorageTableModel::data(const QModelIndex& index, int role) const
{
    // Rows are read by position from the source model. Indexes arrive here already mapped back
    // from the proxy.
    if (!index.isValid() || index.row() >= int(m_model.rows().size()))
        return {};
    const StorageModel::Row& row = m_model.rows()[std::size_t(index.row())];
    const std::optional<StorageAudit>& audit = row.audit;
    // Read once per call, so the age text and the staleness colour below use the same moment.
    const QDateTime now = m_clock();

    if (role == BucketIDRole)
        return QString::fromStdString(row.bucket.bucketID);

    // The proxy sorts on these values, not on the display text. Unscanned rows sort as zero bytes.
    if (role == SortRole) {
        switch (index.column()) {
        case bucket:
            return QString::fromStdString(row.bucket.bucketName);
        case live:
            return qlonglong(audit ? audit->currentBytes : 0);
        case old:
            return qlonglong(audit ? audit->reclaimableBytes : 0);
        case abandoned:
            return qlonglong(audit ? audit->abandonedBytes : 0);
        case free:
            return qlonglong(audit ? audit->freeableBytes() : 0);
        case scanned:
            // Never scanned sorts as the most distant past.
            return qlonglong(row.scannedAt ? row.scannedAt->toMSecsSinceEpoch() : std::numeric_limits<qint64>::min());
        }
        return {};
    }

    if (role == Qt::DisplayRole) {
        switch (index.column()) {
        case bucket:
            return QString::fromStdString(row.bucket.bucketName);
        case live:
            return audit ? formattedBytes(audit->currentBytes) : QStringLiteral("--");
        case old:
            return audit ? oldVersionsText(*audit) : QStringLiteral("--");
        case abandoned:
            return audit ? abandonedText(*audit) : QStringLiteral("--");
        case free:
            return couldFreeCellText(row);
        case scanned:
            return row.scannedAt ? scanAgeText(*row.scannedAt, now) : QStringLiteral("never");
        }
        return {};
    }

    if (role == Qt::DecorationRole && index.column() == bucket) {
        // Made once: the table asks for them on every paint, and making one reads the icon's files.
        static const QIcon scanning = symbolIcon(QStringLiteral("arrow.triangle.2.circlepath"));
        static const QIcon warning = symbolIcon(QStringLiteral("exclamationmark.triangle.fill"));
        if (row.isScanning)
            return scanning;
        if (needsLifecycleWarning(row))
            return warning;
        return {};
    }

    if (role == Qt::ToolTipRole) {
        switch (index.column()) {
        case bucket:
            return needsLifecycleWarning(row)
                ? QStringLiteral("Nothing will ever remove these versions - there is no lifecycle rule")
                : QVariant();
        case free:
            // No tooltip while a clean-up works; the progress widget covers the cell.
            if (m_cleanups.isWorking(QString::fromStdString(row.bucket.bucketID)))
                return {};
            // B2's messages and the names of files that failed: never read as markup.
            if (row.error)
                return plainToolTip(*row.error);
            if (const CleanupRunner* cleanup = cleanupSinceAudit(row))
                return plainToolTip(cleanupOutcomeHelp(*cleanup));
            return {};
        case scanned:
            if (!row.scannedAt)
                return {};
            return row.error ? QStringLiteral("The last attempt failed, so this is the last scan that succeeded.")
                             : QStringLiteral("Counts are from this scan. Scan again to refresh them.");
        }
        return {};
    }

    if (role == Qt::ForegroundRole) {
        // The placeholder colour of a default palette serves as the grey for secondary text.
        const QColor secondary = QPalette().color(QPalette::PlaceholderText);
        switch (index.column()) {
        case live:
        case old:
        case abandoned:
            // Counts are greyed when there is no audit or the latest scan failed, because they
            // then come from an older scan.
            if (!audit || row.error)
                return secondary;
            return {};
        case free:
            if (m_cleanups.isWorking(QString::fromStdString(row.bucket.bucketID)))
                return {};
            if (row.error)
                return red;
            // A finished clean-up shows red when it failed, orange when something failed or was
            // left alone, and grey when it went through cleanly.
            if (const CleanupRunner* cleanup = cleanupSinceAudit(row)) {
                if (cleanup->phase() == CleanupRunner::Phase::failed)
                    return red;
                return cleanup->failures().isEmpty() && cleanup->leftAlone() == 0 ? secondary : orange;
            }
            if (audit)
                return hasSomethingToFree(*audit) ? orange : secondary;
            return secondary;
        case scanned:
            // Orange only after more than 3600 seconds, and only when the latest scan succeeded.
            if (row.scannedAt && !row.error && row.scannedAt->secsTo(now) > 3600)
                return orange;
            return secondary;
        }
        return {};
    }

    if (role == AttentionRole && index.column() == free)
        return audit && !row.error && !cleanupSinceAudit(row) && hasSomethingToFree(*audit);

    if (role == Qt::TextAlignmentRole && index.column() != bucket)
        return int(Qt::AlignRight | Qt::AlignVCenter);

    // Relies on the live to free columns being numbered consecutively.
    if (role == Qt::FontRole && index.column() >= live && index.column() <= free) {
        return QFontDatabase::systemFont(QFontDatabase::FixedFont); // digits of equal width
    }
    return {};
}

// ---- pane ----

namespace {

// What the Could-free cell shows while the bucket's clean-up works: a spinner, the removed count and Stop.
class CleanupProgressCell : public QWidget {
public:
    // The cell fills its own background so the table's text for that cell does not show through
    // beneath it. A progress bar with range 0 to 0 shows Qt's busy indicator instead of a value.
    CleanupProgressCell(QString bucketID, CleanupRunner& runner, QWidget* parent = nullptr)
        : QWidget(parent)
        , m_bucketID(std::move(bucketID))
        , m_runner(&runner)
    {
        setObjectName(QStringLiteral("cleanupProgress"));
        setAutoFillBackground(true);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(4, 0, 4, 0);
        row->setSpacing(6);
        auto* spinner = new QProgressBar(this);
        spinner->setRange(0, 0);
        spinner->setTextVisible(false);
        spinner->setFixedSize(28, 10);
        row->addWidget(spinner);
        m_count = new QLabel(this);
        m_count->setTextFormat(Qt::PlainText);
        m_count->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        QFont caption = m_count->font();
        caption.setPointSizeF(caption.pointSizeF() * 0.9);
        m_count->setFont(caption);
        row->addWidget(m_count, 1);
        auto* stop = new QPushButton(QStringLiteral("Stop"), this);
        stop->setAutoDefault(false);
        stop->setFont(caption);
        row->addWidget(stop);
        // m_runner is a QPointer, so Stop does nothing once the runner is gone.
        connect(stop, &QPushButton::clicked, this, [this] {
            if (m_runner)
                m_runner->stop();
        });
        // With this widget as the receiver, the connection ends when either side is destroyed. The
        // count then updates on each change without the table being involved.
        connect(&runner, &CleanupRunner::changed, this, &CleanupProgressCell::showCount);
        showCount();
    }

    const QString& bucketID() const { return m_bucketID; }

private:
    void showCount()
    {
        // Guarded for a runner destroyed before this widget.
        if (m_runner)
            m_count->setText(QString::number(m_runner->deleted()) + QStringLiteral(" removed"));
    }

    QString m_bucketID;
    QPointer<CleanupRunner> m_runner;
    QLabel* m_count = nullptr;
};

} // namespace

StorageView::StorageView(Inputs inputs, QWidget* parent)
    : QWidget(parent)
    , m_in(std::move(inputs))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* toolbar = new QToolBar(this);
    toolbar->setObjectName(QStringLiteral("storageToolbar"));
    toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toolbar->setIconSize(QSize(16, 16));
    m_scan = toolbar->addAction(symbolIcon(QStringLiteral("gauge.with.dots.needle.bottom.50percent")),
                                QStringLiteral("Scan Bucket"));
    connect(m_scan, &QAction::triggered, this, [this] { scanBuckets(selectedBucketIDs()); });
    m_cleanUp = toolbar->addAction(symbolIcon(QStringLiteral("square.stack.3d.up.slash")), QStringLiteral("Clean Up"));
    // Clean-up handles one bucket at a time; with several selected the action does nothing.
    connect(m_cleanUp, &QAction::triggered, this, [this] {
        const QStringList ids = selectedBucketIDs();
        if (ids.size() == 1)
            beginCleanup(ids.first());
    });
    toolbar->addSeparator();
    m_scanAll = toolbar->addAction(symbolIcon(QStringLiteral("checklist")), QStringLiteral("Scan All Buckets"));
    connect(m_scanAll, &QAction::triggered, this, &StorageView::scanAllOrStop);
    m_refresh = toolbar->addAction(symbolIcon(QStringLiteral("arrow.clockwise")), QStringLiteral("Refresh"));
    m_refresh->setToolTip(QStringLiteral("Read the bucket list again. Scan results are kept"));
    connect(m_refresh, &QAction::triggered, this, [this] {
        if (m_in.onRefresh)
            m_in.onRefresh();
    });
    layout->addWidget(toolbar);

    m_stack = new QStackedWidget(this);
    m_notConnected = new ContentUnavailableView(QStringLiteral("Not Connected"), QStringLiteral("chart.pie"),
                                                QStringLiteral("Connect with a key to measure storage."));
    m_noBuckets = new ContentUnavailableView(QStringLiteral("No Buckets"), QStringLiteral("chart.pie"),
                                             QStringLiteral("Nothing to measure."));
    // The table sees only the proxy. Sorting uses SortRole, and IDs come back through
    // BucketIDRole, which the proxy passes through.
    m_tableModel = new StorageTableModel(m_in.model, m_in.cleanups, m_in.settings, m_in.clock, this);
    m_proxy = new MultiColumnSortProxy(this);
    m_proxy->setSourceModel(m_tableModel);
    m_proxy->setSortRole(StorageTableModel::SortRole);
    // Created without a parent; adding it to the stack below reparents it.
    m_table = new QTableView;
    m_table->setObjectName(QStringLiteral("storageTable"));
    m_table->setModel(m_proxy);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_table->setSortingEnabled(true);
    m_table->verticalHeader()->hide();
    m_table->setShowGrid(false);
    m_table->setAlternatingRowColors(true);
    m_table->setContextMenuPolicy(Qt::CustomContextMenu);
    m_table->setTextElideMode(Qt::ElideMiddle);
    m_table->setWordWrap(false);
    m_table->installEventFilter(this);
    // One width per column, in column order. The loop reads exactly columnTotal entries.
    const int widths[] = {200, 100, 130, 120, 190, 140};
    for (int c = 0; c < StorageTableModel::columnTotal; ++c)
        m_table->horizontalHeader()->resizeSection(c, widths[c]);
    m_table->horizontalHeader()->setMinimumSectionSize(80);
    m_table->horizontalHeader()->setStretchLastSection(true);
    // Both helpers are parented to this view and hold the header and settings key they were given.
    new TableSortBinding(m_table->horizontalHeader(), m_proxy, m_in.settings,
                         QString::fromUtf8(kTableStorageSort.name), StorageTableModel::sortColumns(), this);
    new TableColumnLayout(m_table->horizontalHeader(), m_in.settings, QString::fromUtf8(kTableStorageColumns.name),
                          this);
    connect(m_table, &QTableView::doubleClicked, this, [this](const QModelIndex& index) {
        if (m_in.onOpen)
            m_in.onOpen(index.data(StorageTableModel::BucketIDRole).toString());
    });
    connect(m_table, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QStringList ids;
        // A right-click on a selected row acts on the whole selection, and on an unselected row
        // only on that row. On empty space the list stays empty.
        const QModelIndex clicked = m_table->indexAt(at);
        if (clicked.isValid()) {
            const QString id = clicked.data(StorageTableModel::BucketIDRole).toString();
            ids = selectedBucketIDs().contains(id) ? selectedBucketIDs() : QStringList{id};
        }
        if (QMenu* menu = contextMenu(ids)) {
            menu->setAttribute(Qt::WA_DeleteOnClose);
            menu->popup(m_table->viewport()->mapToGlobal(at));
        }
    });
    // Action titles, enabled states and the status line depend on the selection, so each change
    // refreshes them.
    connect(m_table->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (!selectedBucketIDs().isEmpty())
            m_table->setFocus();
        refresh();
    });
    m_stack->addWidget(m_notConnected);
    m_stack->addWidget(m_noBuckets);
    m_stack->addWidget(m_table);
    layout->addWidget(m_stack, 1);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    layout->addWidget(divider);

    auto* footer = new QWidget(this);
    auto* footerLayout = new QVBoxLayout(footer);
    footerLayout->setContentsMargins(14, 8, 14, 8);
    footerLayout->setSpacing(6);
    auto* statusRow = new QHBoxLayout;
    m_status = new QLabel(footer);
    m_status->setObjectName(QStringLiteral("storageStatus"));
    m_status->setTextFormat(Qt::PlainText);
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    statusRow->addWidget(m_status, 1);
    auto* billing = new QLabel(QStringLiteral("<a href=\"https://secure.backblaze.com/billing.htm\">Backblaze "
                                              "billing</a>"),
                               footer);
    billing->setTextFormat(Qt::RichText);
    billing->setOpenExternalLinks(true);
    statusRow->addWidget(billing);
    footerLayout->addLayout(statusRow);
    auto* note = new QLabel(footer);
    m_note = note;
    note->setObjectName(QStringLiteral("storageNote"));
    note->setTextFormat(Qt::PlainText);
    note->setWordWrap(true);
    note->setForegroundRole(QPalette::PlaceholderText);
    QFont small = note->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    note->setFont(small);
    note->setTextInteractionFlags(Qt::TextSelectableByMouse);
    footerLayout->addWidget(note);
    layout->addWidget(footer);

    connect(&m_in.model, &StorageModel::rowsChanged, this, &StorageView::refresh);
    connect(&m_in.model, &StorageModel::scanningAllChanged, this, &StorageView::refresh);
    // A clean-up's progress touches only its cell: nothing else of the pane, nor the window's menus, shows it.
    connect(&m_in.cleanups, &CleanupStore::changed, this, [this] { syncCleanupCells(false); });
    // A reset or a re-sort moves rows under the index widgets, so every cell is walked again.
    connect(m_proxy, &QAbstractItemModel::modelReset, this, [this] { syncCleanupCells(true); });
    connect(m_proxy, &QAbstractItemModel::layoutChanged, this, [this] { syncCleanupCells(true); });
    connect(&m_in.settings, &Settings::changed, this, [this](const QString& key) {
        if (key == QLatin1String(kStorageRatePerTBMonth.name))
            refresh();
    });
    refresh();
    // Covers clean-ups already working when the view is built.
    syncCleanupCells(true);
}

void StorageView::syncCleanupCells(bool rowsMoved)
{
    // Progress itself goes straight to the cell; the table is walked only when a clean-up starts or ends.
    const QSet<QString> working = m_in.cleanups.workingBucketIDs();
    // A progress change with the same working set needs no walk. The cells update themselves from
    // their runner.
    if (!rowsMoved && working == m_cleaningUp)
        return;
    m_cleaningUp = working;
    for (int r = 0; r < m_proxy->rowCount(); ++r) {
        const QModelIndex index = m_proxy->index(r, StorageTableModel::free);
        const QString id = index.data(StorageTableModel::BucketIDRole).toString();
        // indexWidget returns a plain QWidget; the cast tells a progress cell from nothing.
        auto* cell = dynamic_cast<CleanupProgressCell*>(m_table->indexWidget(index));
        if (m_in.cleanups.isWorking(id)) {
            // After a re-sort the cell at this index may belong to another bucket, so it is
            // replaced. setIndexWidget deletes the widget it replaces.
            if (!cell || cell->bucketID() != id)
                m_table->setIndexWidget(index, new CleanupProgressCell(id, *m_in.cleanups.runner(id)));
        } else if (cell) {
            m_table->setIndexWidget(index, nullptr);
        }
    }
}

bool StorageView::canCleanUp() const
{
    // Needs a session and no refusal reason for its key.
    return m_in.model.session() && !cleanupRefusal(*m_in.model.session());
}

StorageView::~StorageView() = default;

StorageView* StorageView::forWindow(RootView& root, Settings& settings, QWidget* parent)
{
    // The callbacks can outlive the window; through the QPointer they then do nothing.
    QPointer<RootView> window(&root);
    auto* view = new StorageView(Inputs{settings, root.storage(), root.cleanups(),
                                        [window](const QString& bucketID) {
                                            if (window)
                                                window->openBucket(bucketID);
                                        },
                                        [window] {
                                            if (window)
                                                window->reloadBuckets();
                                        }},
                                 parent);
    // Pulls the current session and bucket list on every key or list change. With the view as
    // receiver, the connections end with it. It is called once here for the initial state.
    auto follow = [view, window] {
        if (window)
            view->setInputs(window->store().session(), window->buckets().buckets());
    };
    connect(&root.store(), &KeyStore::sessionChanged, view, follow);
    connect(&root.buckets(), &BucketsModel::changed, view, follow);
    follow();
    return view;
}

void StorageView::setInputs(std::shared_ptr<B2Session> session, std::vector<nuvelo::B2Bucket> buckets)
{
    // The IDs are joined into one string to tell a changed list from an unchanged one.
    QString ids;
    for (const auto& bucket : buckets)
        ids += QString::fromStdString(bucket.bucketID);
    // The rows follow the bucket list, and a new key: scans and clean-ups must use the key in front.
    const bool keyChanged = session != m_session;
    m_session = std::move(session);
    m_buckets = std::move(buckets);
    // The model is updated only with a session. Without one it is left as it is, and refresh shows
    // the Not Connected page. Because m_bucketIDs still moves on, a later reconnection is caught
    // as a key change.
    if (m_session && (keyChanged || ids != m_bucketIDs))
        m_in.model.update(m_buckets, m_session);
    m_bucketIDs = ids;
    refresh();
}

QStringList StorageView::selectedBucketIDs() const
{
    QStringList ids;
    // Read through the proxy, in the order selectedRows gives them.
    for (const QModelIndex& index : m_table->selectionModel()->selectedRows())
        ids.append(index.data(StorageTableModel::BucketIDRole).toString());
    return ids;
}

void StorageView::selectBucketIDs(const QStringList& ids)
{
    QItemSelection selection;
    for (int r = 0; r < m_proxy->rowCount(); ++r) {
        const QModelIndex index = m_proxy->index(r, 0);
        // Whole rows whose ID is listed are selected, replacing the current selection.
        if (ids.contains(index.data(StorageTableModel::BucketIDRole).toString()))
            selection.select(index, m_proxy->index(r, StorageTableModel::columnTotal - 1));
    }
    m_table->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
}

QWidget* StorageView::content() const
{
    return m_stack->currentWidget();
}

QString StorageView::scanTitle() const
{
    return scanCountTitle(int(selectedBucketIDs().size()));
}

QString StorageView::statusText() const
{
    const int selected = int(selectedBucketIDs().size());
    const int rows = int(m_in.model.rows().size());
    // A selection takes priority over totals.
    if (selected > 0)
        return QString::number(selected) + QStringLiteral(" of ") + QString::number(rows) + QStringLiteral(" selected");
    if (m_in.model.scannedCount() != 0) {
        const ByteTotal freeable = m_in.model.totalFreeable();
        QString reclaim = QStringLiteral("nothing to reclaim");
        // Only sizes that were read are priced. Known bytes with unknown ones appends "plus an
        // unknown amount". Only unknown ones gives "an unknown amount". Zero and exact keeps
        // "nothing to reclaim".
        if (freeable.knownBytes() != 0) {
            // Only the sizes read can be priced.
            reclaim = storageMoneyText(freeable.knownBytes(), m_in.settings.get(kStorageRatePerTBMonth))
                + QStringLiteral("/mo")
                + (freeable.isExact() ? QString() : QStringLiteral(" plus an unknown amount"))
                + QStringLiteral(" could be freed");
        } else if (!freeable.isExact()) {
            reclaim = QStringLiteral("an unknown amount could be freed");
        }
        return QString::number(m_in.model.scannedCount()) + QStringLiteral(" of ") + QString::number(rows)
            + QStringLiteral(" buckets scanned \u00B7 ") + amountText(m_in.model.totalStored())
            + QStringLiteral(" stored \u00B7 ") + reclaim;
    }
    return QStringLiteral("Select buckets and scan them. Double-click one to browse it.");
}

void StorageView::refresh()
{
    // No session shows Not Connected, a session without rows shows No Buckets, and otherwise the
    // table.
    if (!m_session)
        m_stack->setCurrentWidget(m_notConnected);
    else if (m_in.model.rows().empty())
        m_stack->setCurrentWidget(m_noBuckets);
    else
        m_stack->setCurrentWidget(m_table);

    const QStringList selected = selectedBucketIDs();
    m_scan->setText(scanTitle());
    m_scan->setEnabled(!selected.isEmpty());
    m_scan->setToolTip(selected.isEmpty()
                           ? QStringLiteral("Select one or more buckets first")
                           : QStringLiteral("Count every version in the selected buckets. Takes a while on a big "
                                            "bucket"));
    const std::optional<QString> refusal =
        m_in.model.session() ? cleanupRefusal(*m_in.model.session()) : std::nullopt;
    // A refusal reason takes priority as the tooltip whether or not a single bucket is selected.
    m_cleanUp->setEnabled(selected.size() == 1 && canCleanUp());
    m_cleanUp->setToolTip(refusal                ? *refusal
                              : selected.size() == 1 ? QStringLiteral("What this bucket stores that no listing shows, "
                                                                      "and what can go.")
                                                     : QStringLiteral("Select one bucket."));
    const bool running = m_in.model.isScanningAll();
    m_scanAll->setText(running ? QStringLiteral("Stop Scanning") : QStringLiteral("Scan All Buckets"));
    m_scanAll->setIcon(symbolIcon(running ? QStringLiteral("stop.fill") : QStringLiteral("checklist")));
    m_scanAll->setEnabled(!m_in.model.rows().empty());
    m_scanAll->setToolTip(running ? QStringLiteral("Stop after the bucket in progress. Everything already scanned "
                                                   "is kept")
                                  : QStringLiteral("Count every version in every bucket. Takes a while on big "
                                                   "buckets"));

    // The status is greyed while it shows the selection count or the opening prompt, and drawn
    // normally once it shows totals.
    const bool showsSelection = !selected.isEmpty() || m_in.model.scannedCount() == 0;
    m_status->setText(statusText());
    // A key limited to a name prefix counts only those names; the note says so before anything else.
    const QString limited = keyPrefixNote(m_session ? m_session->namePrefix() : QString(), QStringLiteral("counted"));
    m_note->setText((limited.isEmpty() ? QString() : limited + QLatin1Char(' '))
                    + QStringLiteral("Sizes are counted from B2, exactly. Money appears only where it is a saving you "
                                     "can act on, because deleting old versions reduces storage and storage is the "
                                     "one thing your rate can price. B2 publishes no billing API, and storage is only "
                                     "part of a bill: downloads and transactions are not counted here."));
    m_status->setForegroundRole(showsSelection ? QPalette::PlaceholderText : QPalette::WindowText);
    paneCommandsChanged();
}

std::optional<PaneCommands> StorageView::paneCommands() const
{
    PaneCommands commands;
    commands.objectMenuTitle = QStringLiteral("Bucket");
    // The closures run later from menus and call non-const members. Each one reads the selection
    // again when it runs instead of capturing it now.
    auto* self = const_cast<StorageView*>(this);
    commands.refresh = PaneCommand{QStringLiteral("Refresh"), true, std::nullopt, std::nullopt, [self] {
                                       if (self->m_in.onRefresh)
                                           self->m_in.onRefresh();
                                   }};
    const QStringList selected = selectedBucketIDs();
    commands.scanBucket = PaneCommand{scanTitle(), !selected.isEmpty(), std::nullopt, std::nullopt,
                                      [self] { self->scanBuckets(self->selectedBucketIDs()); }};
    commands.cleanUp = PaneCommand{QStringLiteral("Clean Up\u2026"), selected.size() == 1 && canCleanUp(),
                                   std::nullopt, std::nullopt, [self] {
                                       const QStringList ids = self->selectedBucketIDs();
                                       if (!ids.isEmpty())
                                           self->beginCleanup(ids.first());
                                   }};
    commands.scanAll = PaneCommand{m_in.model.isScanningAll() ? QStringLiteral("Stop Scanning")
                                                              : QStringLiteral("Scan All Buckets"),
                                   !m_buckets.empty(), std::nullopt, std::nullopt, [self] { self->scanAllOrStop(); }};
    return commands;
}

QMenu* StorageView::contextMenu(const QStringList& ids)
{
    auto* menu = new QMenu(this);
    // Browse and Clean Up only for a single bucket. Any non-empty list gets a scan item titled by
    // its count.
    if (ids.size() == 1) {
        const QString id = ids.first();
        menu->addAction(QStringLiteral("Browse Bucket"), this, [this, id] {
            if (m_in.onOpen)
                m_in.onOpen(id);
        });
        QAction* clean = menu->addAction(QStringLiteral("Clean Up\u2026"), this, [this, id] {
            // Selects the bucket first so the selection matches the sheet's bucket.
            selectBucketIDs({id});
            beginCleanup(id);
        });
        clean->setEnabled(canCleanUp());
        if (m_in.model.session()) {
            if (const auto refusal = cleanupRefusal(*m_in.model.session())) {
                clean->setToolTip(*refusal);
                menu->setToolTipsVisible(true);
            }
        }
        menu->addSeparator();
    }
    if (!ids.isEmpty())
        menu->addAction(scanCountTitle(int(ids.size())), this, [this, ids] { scanBuckets(ids); });
    return menu;
}

void StorageView::beginCleanup(const QString& bucketID)
{
    if (!canCleanUp())
        return;
    const StorageModel::Row* row = m_in.model.row(bucketID);
    if (!row)
        return;
    // One sheet at a time: an open one is closed before the next is made. The row's audit is
    // passed as it is, even when empty.
    if (m_sheet)
        m_sheet->close();
    m_sheet = new CleanupSheet(row->bucket, m_in.model.session(), row->audit, m_in.cleanups, this);
    m_sheet->setAttribute(Qt::WA_DeleteOnClose);
    m_sheet->open();
}

void StorageView::scanBuckets(const QStringList& ids)
{
    // One after another, each awaited before the next.
    auto remaining = std::make_shared<QStringList>(ids);
    // The chain holds itself through the shared pointer and is cleared once the list runs out or
    // the view is gone. For example, with [A,B], A is scanned, A's done scans B, and B's done
    // finds the list empty and ends. The model runs done even when a scan is skipped or dropped,
    // so the chain does not stall.
    auto next = std::make_shared<std::function<void()>>();
    QPointer<StorageView> self(this);
    *next = [self, remaining, next] {
        if (!self || remaining->isEmpty()) {
            *next = nullptr; // break the cycle
            return;
        }
        const QString id = remaining->takeFirst();
        self->m_in.model.scan(id, [next] {
            if (*next)
                (*next)();
        });
    };
    (*next)();
}

void StorageView::scanAllOrStop()
{
    if (m_in.model.isScanningAll())
        m_in.model.stopScanAll();
    else
        m_in.model.scanAll();
}

bool StorageView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_table && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Return or Enter opens the single selected bucket. The key is consumed even when zero or
        // several rows are selected.
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            const QStringList ids = selectedBucketIDs();
            if (ids.size() == 1 && m_in.onOpen)
                m_in.onOpen(ids.first());
            return true; // handled in every case
        }
    }
    return QWidget::eventFilter(watched, event);
}
