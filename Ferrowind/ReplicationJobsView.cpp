/*
 * Builds a Backblaze jobs pane for one kind of job, migrations or replications: a toolbar, a table
 * of jobs, and a lower stack that shows either a placeholder or a ReplicationJobDetailView for the
 * selected row. ReplicationStoredState caches the stored jobs and progress reports read from
 * Settings and drops each cache when its settings key changes. ReplicationJobsTableModel turns
 * each ReplicationEntry into cells, working out the State text and tone from the hub, the stored
 * report and the repair runners. ReplicationJobRows filters and orders the entries and decides
 * which row is selected. The view passes the hub's, the store's and the repair runners' signals on
 * to the model, the detail and the commands; forWindow and attach connect it to a RootView.
 */
#include "ReplicationJobsView.h"

#include "AppContext.h"
#include "B2Session.h"
#include "ConnectionScreens.h"
#include "Counted.h"
#include "DetailRouter.h"
#include "KeyStore.h"
#include "PaneToolbar.h"
#include "PlainToolTip.h"
#include "ReplicationJobDetailView.h"
#include "ReplicationSheet.h"
#include "RootView.h"
#include "Settings.h"
#include "SheetKit.h"
#include "StrandedFiles.h"
#include "StrandedRunStore.h"
#include "WorkingIcon.h"

#include <QAction>
#include <QDialog>
#include <QFont>
#include <QFontDatabase>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QPalette>
#include <QRegularExpression>
#include <QPushButton>
#include <QShowEvent>
#include <QStackedWidget>
#include <QTableView>
#include <QTimeZone>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Converts the UTF-8 std::string fields of the account types into QString for display.
QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

} // namespace

// Secondary is the palette's text colour at 55% opacity, so it follows light and dark palettes.
// The final empty colour is returned only for a value outside the enum.
QColor replicationToneColor(ReplicationTone tone)
{
    switch (tone) {
    case ReplicationTone::primary:
        return QGuiApplication::palette().color(QPalette::Text);
    case ReplicationTone::secondary: {
        QColor color = QGuiApplication::palette().color(QPalette::Text);
        color.setAlphaF(0.55f);
        return color;
    }
    case ReplicationTone::orange:
        return SheetKit::orange();
    case ReplicationTone::green:
        return SheetKit::green();
    case ReplicationTone::red:
        return SheetKit::red();
    }
    return {};
}

// ---- stored state ----

ReplicationStoredState::ReplicationStoredState(Settings& settings, ReportLoader loadReports, QObject* parent)
    : QObject(parent)
    , m_settings(settings)
    , m_loadReports(std::move(loadReports))
{
    // Only the two stored keys matter here. Dropping a cache means the next read loads it again,
    // and the signal tells listeners to read again. Any other key is ignored.
    connect(&m_settings, &Settings::changed, this, [this](const QString& key) {
        if (key == ReplicationJob::storeKey) {
            m_jobs.reset();
            Q_EMIT jobsChanged();
        } else if (key == ReplicationProgressReport::storeKey) {
            m_reports.reset();
            Q_EMIT reportsChanged();
        }
    });
}

// Loads on first use and keeps the map until the jobs key changes. The reference it returns points
// into the cache, which a settings change destroys, so callers must not keep it across a return to
// the event loop.
const QMap<QString, ReplicationJob>& ReplicationStoredState::jobs() const
{
    if (!m_jobs)
        m_jobs = ReplicationJob::loadStored(m_settings);
    return *m_jobs;
}

// Loads every report at once on first use. Without a loader the cache becomes an empty map, so
// every job reads as having no report. An unknown job ID gives none.
std::optional<ReplicationProgressReport> ReplicationStoredState::report(const QString& jobID) const
{
    if (!m_reports)
        m_reports = m_loadReports ? m_loadReports(m_settings) : QMap<QString, ReplicationProgressReport>{};
    const auto found = m_reports->constFind(jobID);
    if (found == m_reports->constEnd())
        return std::nullopt;
    return *found;
}

// ---- table model ----

ReplicationJobsTableModel::ReplicationJobsTableModel(Context context, QObject* parent)
    : QAbstractTableModel(parent)
    , m_context(std::move(context))
{
}

// A flat table: an index that has a parent has no child rows, and the same goes for columns below.
int ReplicationJobsTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

int ReplicationJobsTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : columnTotal;
}

// Built once, on the first call, and shared after that. Each key names a column for the stored
// sort order; "source" is passed as the trailing argument TableSortColumns takes.
const TableSortColumns& ReplicationJobsTableModel::sortColumns()
{
    static const TableSortColumns columns({{QStringLiteral("source"), source},
                                           {QStringLiteral("destination"), destination},
                                           {QStringLiteral("files"), files},
                                           {QStringLiteral("rule"), rule},
                                           {QStringLiteral("state"), state},
                                           {QStringLiteral("started"), started}},
                                          QStringLiteral("source"));
    return columns;
}

// columnTotal only counts the columns, so it gets an empty title.
QString ReplicationJobsTableModel::columnTitle(Column column)
{
    switch (column) {
    case source: return QStringLiteral("Source");
    case destination: return QStringLiteral("Destination");
    case files: return QStringLiteral("Files");
    case rule: return QStringLiteral("Rule");
    case state: return QStringLiteral("State");
    case started: return QStringLiteral("Started");
    case columnTotal: break;
    }
    return {};
}

// An empty prefix means the rule covers the whole bucket.
QString ReplicationJobsTableModel::filesText(const ReplicationEntry& entry)
{
    return entry.rule.fileNamePrefix.empty() ? QStringLiteral("Everything") : q(entry.rule.fileNamePrefix);
}

// A rule with no job record was not made by this app. The regex strips the seconds field from the
// locale's short time form: "h:mm:ss AP" becomes "h:mm AP". The date always uses the fixed "d MMM
// yyyy" pattern.
QString ReplicationJobsTableModel::startedText(const ReplicationEntry& entry, const QLocale& locale)
{
    if (!entry.job)
        return QStringLiteral("Not started here");
    const QDateTime local = entry.job->startedAt.toLocalTime();
    // Hour and minute in the locale's own form, without the seconds some locales' short form carries.
    static const QRegularExpression seconds(QStringLiteral("[:.]ss?"));
    const QString timeFormat = locale.timeFormat(QLocale::ShortFormat).remove(seconds);
    return locale.toString(local.date(), QStringLiteral("d MMM yyyy")) + QStringLiteral(", ")
        + locale.toString(local.time(), timeFormat);
}

// Only a migration gets the one-way arrow. Replications and rules without a job record get the
// circling arrows.
QString ReplicationJobsTableModel::sourceSymbol(const ReplicationEntry& entry)
{
    return entry.job && entry.job->intent == ReplicationIntent::migrate ? QStringLiteral("arrow.right.circle")
                                                                        : QStringLiteral("arrow.triangle.2.circlepath.circle");
}

// The first test that matches wins, so the order is the priority: a partly removed job that is
// also being checked shows "Partly removed". "Awaiting sweep" applies only when the rule includes
// existing files and now is before the job's first sweep. "Complete" applies only to a migration
// whose saved walk ran to the end with nothing pending and nothing left unevaluated. Any isEnabled
// other than an explicit false reads as Running.
ReplicationJobState ReplicationJobsTableModel::stateText(const ReplicationEntry& entry, bool repairing, bool checking,
                                                         bool readyToFinish,
                                                         const std::optional<ReplicationProgressReport>& saved,
                                                         const QDateTime& now, bool repairStopping)
{
    using T = ReplicationTone;
    if (entry.partlyRemoved)
        return {QStringLiteral("Partly removed"), T::red};
    if (repairing)
        return {QStringLiteral("Making new versions"), T::secondary};
    if (repairStopping)
        return {QStringLiteral("Stopping\u2026"), T::secondary};
    if (checking)
        return {QStringLiteral("Checking\u2026"), T::secondary};
    if (entry.job && entry.rule.includeExistingFiles.value_or(false) && now < entry.job->firstSweep())
        return {QStringLiteral("Awaiting sweep"), T::orange};
    if (readyToFinish)
        return {QStringLiteral("Ready to finish"), T::green};
    // For example, a saved current failure count of 3 gives counted(3, "file") followed by "
    // failed", in red.
    if (saved && saved->currentFailedCount >= 1)
        return {counted(saved->currentFailedCount, "file") + QStringLiteral(" failed"), T::red};
    // A stopped walk's counts are partial: they cannot say the migration is complete.
    if (saved && !saved->wasStopped && saved->pending == 0 && saved->notEvaluated == 0 && entry.job
        && entry.job->intent == ReplicationIntent::migrate)
        return {QStringLiteral("Complete"), T::green};
    if (entry.rule.isEnabled != false)
        return {QStringLiteral("Running"), T::primary};
    return {QStringLiteral("Paused"), T::orange};
}

// Each context callback may be absent. A missing repair or report callback reads as false or none,
// a missing hub as neither checking nor ready, and a missing clock as the current UTC time.
ReplicationJobState ReplicationJobsTableModel::stateOf(const ReplicationEntry& entry) const
{
    const QString id = entry.id();
    ReplicationJobActions* hub = m_context.hub;
    const bool repairing = m_context.repairWorking && m_context.repairWorking(id);
    const bool stopping = m_context.repairStopping && m_context.repairStopping(id);
    const bool checking = hub && hub->progress(entry)->isRunning();
    const bool ready = hub && hub->canFinish(entry);
    const auto saved = m_context.storedReport ? m_context.storedReport(id) : std::nullopt;
    const QDateTime now = m_context.now ? m_context.now() : QDateTime::currentDateTimeUtc();
    return stateText(entry, repairing, checking, ready, saved, now, stopping);
}

// Rows can be swapped out by setRows, so an index past the end gets an empty value rather than a
// read out of range.
QVariant ReplicationJobsTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= int(m_rows.size()))
        return {};
    const ReplicationEntry& entry = m_rows[std::size_t(index.row())];
    const auto column = Column(index.column());
    switch (role) {
    // Lets the view map a row, through the sort proxy, back to the job it shows.
    case JobIDRole:
        return entry.id();
    case WorkingRole:
        return m_context.hub && m_context.hub->progress(entry)->isRunning();
    case Qt::DisplayRole:
        switch (column) {
        case source: return q(entry.bucket.bucketName);
        case destination: return entry.destinationName(m_buckets);
        case files: return filesText(entry);
        case rule: return q(entry.rule.replicationRuleName);
        case state: return stateOf(entry).text;
        case started: return startedText(entry);
        case columnTotal: break;
        }
        return {};
    // Sorting uses raw values rather than display text. Destinations sort by bucket ID, State only
    // separates paused (1) from the rest (0), and a rule with no job record sorts as started in
    // year 1 UTC, so it comes before every started job in ascending order.
    case SortRole:
        switch (column) {
        case source: return q(entry.bucket.bucketName);
        case destination: return q(entry.rule.destinationBucketID);
        case files: return q(entry.rule.fileNamePrefix);
        case rule: return q(entry.rule.replicationRuleName);
        case state: return entry.rule.isEnabled == false ? 1 : 0;
        case started:
            return entry.job ? entry.job->startedAt : QDateTime(QDate(1, 1, 1), QTime(0, 0), QTimeZone::utc());
        case columnTotal: break;
        }
        return {};
    // The same tone choice as ForegroundRole below, given as an int for readers that draw the
    // colour themselves.
    case ToneRole:
        if (column == state)
            return int(stateOf(entry).tone);
        if (column == files || column == rule || column == started)
            return int(ReplicationTone::secondary);
        return int(ReplicationTone::primary);
    // Source and destination return no colour, so the view's default text colour applies.
    case Qt::ForegroundRole:
        if (column == state)
            return replicationToneColor(stateOf(entry).tone);
        if (column == files || column == rule || column == started)
            return replicationToneColor(ReplicationTone::secondary);
        return {};
    case Qt::DecorationRole:
        if (column == source)
            return symbolIcon(sourceSymbol(entry));
        return {};
    // Rule names are drawn in the system's fixed-width font.
    case Qt::FontRole:
        if (column == rule)
            return QFontDatabase::systemFont(QFontDatabase::FixedFont);
        return {};
    // The columns most likely to be cut short repeat their full display text as a tooltip; this
    // reuses data() with DisplayRole.
    case Qt::ToolTipRole:
        if (column == destination || column == files || column == rule)
            return plainToolTip(data(index, Qt::DisplayRole).toString());
        return {};
    default:
        return {};
    }
}

// Only horizontal display titles are given; vertical headers and other roles are empty.
QVariant ReplicationJobsTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= columnTotal)
        return {};
    return columnTitle(Column(section));
}

// When the new rows have the same IDs in the same order, they are swapped in place and every cell
// is repainted, so the view keeps its selection and current index. Otherwise the model resets. For
// example, a rule being paused keeps the IDs and repaints; a job added or removed resets.
void ReplicationJobsTableModel::setRows(std::vector<ReplicationEntry> rows, std::vector<nuvelo::B2Bucket> buckets)
{
    const bool sameIDs = rows.size() == m_rows.size()
        && std::equal(rows.begin(), rows.end(), m_rows.begin(),
                      [](const ReplicationEntry& a, const ReplicationEntry& b) { return a.id() == b.id(); });
    if (!sameIDs) {
        beginResetModel();
        m_rows = std::move(rows);
        m_buckets = std::move(buckets);
        endResetModel();
        return;
    }
    m_rows = std::move(rows);
    m_buckets = std::move(buckets);
    refreshAll();
}

// A linear search over the source rows. It returns -1 when the ID is not listed.
int ReplicationJobsTableModel::rowOf(const QString& jobID) const
{
    for (std::size_t i = 0; i < m_rows.size(); ++i)
        if (m_rows[i].id() == jobID)
            return int(i);
    return -1;
}

// A job that is not listed, such as one from the other pane, is ignored.
void ReplicationJobsTableModel::refreshRow(const QString& jobID)
{
    const int row = rowOf(jobID);
    if (row >= 0)
        Q_EMIT dataChanged(index(row, 0), index(row, columnTotal - 1));
}

// The empty check avoids building an index range that ends at row -1.
void ReplicationJobsTableModel::refreshAll()
{
    if (!m_rows.empty())
        Q_EMIT dataChanged(index(0, 0), index(int(m_rows.size()) - 1, columnTotal - 1));
}

// ---- rows and selection ----

namespace ReplicationJobRows {

// An entry without a job record counts as a replication, so rules made elsewhere appear in the
// replications pane and never in the migrations pane.
std::vector<ReplicationEntry> rows(ReplicationIntent kind, const std::vector<nuvelo::B2Bucket>& buckets,
                                   const QMap<QString, ReplicationJob>& jobs,
                                   std::optional<std::chrono::steady_clock::time_point> listedAt)
{
    std::vector<ReplicationEntry> kept;
    for (auto& entry : ReplicationEntry::entries(buckets, jobs, listedAt)) {
        const ReplicationIntent intent = entry.job ? entry.job->intent : ReplicationIntent::replicate;
        if (intent == kind)
            kept.push_back(std::move(entry));
    }
    // The pane's "first" row is the first in bucket order, then rule order, whatever order the entries came in.
    const auto position = [&buckets](const ReplicationEntry& entry) {
        std::size_t bucketIndex = 0;
        while (bucketIndex < buckets.size() && buckets[bucketIndex].bucketID != entry.bucket.bucketID)
            ++bucketIndex;
        std::size_t ruleIndex = 0;
        if (bucketIndex < buckets.size() && buckets[bucketIndex].replication
            && buckets[bucketIndex].replication->configuration()) {
            const auto rules = buckets[bucketIndex].replication->configuration()->sourceRules();
            while (ruleIndex < rules.size() && rules[ruleIndex].replicationRuleName != entry.rule.replicationRuleName)
                ++ruleIndex;
        }
        return std::pair(bucketIndex, ruleIndex);
    };
    // A stable sort keeps the incoming order between entries with the same position.
    std::stable_sort(kept.begin(), kept.end(),
                     [&](const ReplicationEntry& a, const ReplicationEntry& b) { return position(a) < position(b); });
    return kept;
}

namespace {

// Whether any row carries this job ID.
bool holds(const std::vector<ReplicationEntry>& rows, const QString& id)
{
    return std::any_of(rows.begin(), rows.end(), [&](const ReplicationEntry& e) { return e.id() == id; });
}

// The ID of the first row, or none when there are no rows.
std::optional<QString> first(const std::vector<ReplicationEntry>& rows)
{
    if (rows.empty())
        return std::nullopt;
    return rows.front().id();
}

} // namespace

// Used when the pane appears or a new request arrives. A requested job that is listed wins, and
// the caller is told to clear the request. Otherwise the current selection is kept even if it is
// not listed, and only an empty selection falls back to the first row.
std::optional<QString> requestedSelection(const std::vector<ReplicationEntry>& rows,
                                          const std::optional<QString>& requestedJobID,
                                          const std::optional<QString>& selectedID, bool* clearRequest)
{
    *clearRequest = false;
    if (requestedJobID && holds(rows, *requestedJobID)) {
        *clearRequest = true;
        return requestedJobID;
    }
    if (!selectedID)
        return first(rows);
    return selectedID;
}

// Used when the listed IDs change. It differs from requestedSelection in that a selection no
// longer listed moves to the first row; with no rows, the result is none.
std::optional<QString> reconciledSelection(const std::vector<ReplicationEntry>& rows,
                                           const std::optional<QString>& requestedJobID,
                                           const std::optional<QString>& selectedID, bool* clearRequest)
{
    *clearRequest = false;
    if (requestedJobID && holds(rows, *requestedJobID)) {
        *clearRequest = true;
        return requestedJobID;
    }
    std::optional<QString> selection = selectedID;
    if (selection && !holds(rows, *selection))
        selection = first(rows);
    if (!selection)
        selection = first(rows);
    return selection;
}

} // namespace ReplicationJobRows

// ---- the pane ----

namespace {

// Title of the empty pane's placeholder.
QString emptyTitle(ReplicationIntent kind)
{
    return kind == ReplicationIntent::migrate ? QStringLiteral("No Migrations") : QStringLiteral("No Replications");
}

// Used for the toolbar action and for the empty placeholder's button, which updateCommands finds
// by this text.
QString newJobTitle(ReplicationIntent kind)
{
    return kind == ReplicationIntent::migrate ? QStringLiteral("New Migration") : QStringLiteral("New Replication");
}

} // namespace

// The hub is given the pane's settings and clock unless the caller supplied its own. It must be
// made before buildTable, whose model context keeps a raw pointer to it, and m_stored must also
// exist first, since the table's report callback holds it.
ReplicationJobsView::ReplicationJobsView(Inputs inputs, QWidget* parent)
    : QWidget(parent)
    , m_in(std::move(inputs))
{
    setObjectName(m_in.kind == ReplicationIntent::migrate ? QStringLiteral("migrationsPane")
                                                          : QStringLiteral("replicationsPane"));
    if (!m_in.hub.settings)
        m_in.hub.settings = &m_in.settings;
    if (!m_in.hub.now)
        m_in.hub.now = m_in.now;
    // The discard callback holds the run store through a QPointer, so a store that has been
    // destroyed is skipped rather than called.
    if (!m_in.hub.discardRepair && m_in.repairs) {
        QPointer<StrandedRunStore> repairs(m_in.repairs);
        m_in.hub.discardRepair = [repairs](const QString& id) {
            if (repairs)
                repairs->discard(id);
        };
    }
    m_hub = ReplicationJobActions::make(m_in.hub);
    m_stored = new ReplicationStoredState(m_in.settings, m_in.loadReports, this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    buildToolbar();
    layout->addWidget(m_toolbar);

    m_stack = new QStackedWidget(this);
    layout->addWidget(m_stack, 1);
    // Shown in place of the table whenever there are no rows; its button's enabled state is kept
    // by updateCommands.
    m_empty = new ContentUnavailableView(
        emptyTitle(m_in.kind),
        m_in.kind == ReplicationIntent::migrate ? QStringLiteral("arrow.right.doc.on.clipboard")
                                                : QStringLiteral("arrow.trianglehead.branch"),
        m_in.kind == ReplicationIntent::migrate ? QStringLiteral("Copy a bucket's contents to another bucket, once.")
                                                : QStringLiteral("Keep copying what arrives in a bucket to another bucket."),
        {ContentUnavailableView::Button{newJobTitle(m_in.kind), false, [this] { newJob(); }}}, QString(), m_stack);
    m_stack->addWidget(m_empty);

    m_content = new QWidget(m_stack);
    auto* contentLayout = new QVBoxLayout(m_content);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    contentLayout->setSpacing(0);
    buildTable();
    contentLayout->addWidget(m_table);
    auto* divider = new QFrame(m_content);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    contentLayout->addWidget(divider);
    // The lower stack holds the "Select a Job" placeholder and at most one detail view, which
    // updateLower adds and removes.
    m_lower = new QStackedWidget(m_content);
    m_selectJob = new ContentUnavailableView(QStringLiteral("Select a Job"), QStringLiteral("arrow.trianglehead.branch"),
                                             QStringLiteral("Choose a row above to see its progress and manage it."),
                                             {}, QString(), m_lower);
    m_lower->addWidget(m_selectJob);
    contentLayout->addWidget(m_lower, 1);
    m_stack->addWidget(m_content);

    ReplicationJobActions* hub = m_hub.get();
    // A walk changing touches one row, the spinners, and the check commands' labels.
    connect(hub, &ReplicationJobActions::walkChanged, this, [this](const QString& id) {
        m_model->refreshRow(id);
        syncWorkingRows();
        updateCommands();
    });
    // The hub stays a shared pointer because an action may still be running when the pane goes,
    // which is why the destructor disconnects it.
    connect(hub, &ReplicationJobActions::workingChanged, this, [this] {
        // "Ready to finish" and every command that tests the hub's work follow it.
        m_model->refreshAll();
        updateCommands();
    });
    // A jobs change can add or remove rows; a reports change only alters State text, so a repaint
    // is enough.
    connect(m_stored, &ReplicationStoredState::jobsChanged, this, &ReplicationJobsView::refreshRows);
    connect(m_stored, &ReplicationStoredState::reportsChanged, this, [this] { m_model->refreshAll(); });
    // Runners already present are watched now; later ones are picked up on runsChanged.
    if (m_in.repairs) {
        connect(m_in.repairs, &StrandedRunStore::runsChanged, this, &ReplicationJobsView::watchRepairs);
        watchRepairs();
    }
    // A request that arrives before the pane has first appeared is left for showEvent to pick up.
    connect(&m_in.context, &AppContext::requestTickChanged, this, [this] {
        if (m_appeared)
            selectRequestedJob();
    });
    refreshRows();
}

// Cuts every hub connection to this pane, including the lambdas made in the constructor.
ReplicationJobsView::~ReplicationJobsView()
{
    // The hub may outlive the pane while an action runs; nothing of the pane may be called back then.
    m_hub->disconnect(this);
}

// Every context callback holds the store or run store through a QPointer, so a destroyed one reads
// as no report, not repairing and not stopping.
void ReplicationJobsView::buildTable()
{
    ReplicationJobsTableModel::Context context;
    context.hub = m_hub.get();
    QPointer<ReplicationStoredState> stored(m_stored);
    context.storedReport = [stored](const QString& id) -> std::optional<ReplicationProgressReport> {
        return stored ? stored->report(id) : std::nullopt;
    };
    QPointer<StrandedRunStore> repairs(m_in.repairs);
    context.repairWorking = [repairs](const QString& id) { return repairs && repairs->isWorking(id); };
    context.repairStopping = [repairs](const QString& id) {
        const StrandedFilesRunner* runner = repairs ? repairs->existingRunner(id) : nullptr;
        return runner && runner->isStopping();
    };
    context.now = m_in.now;
    m_model = new ReplicationJobsTableModel(std::move(context), this);
    // The proxy sorts by SortRole, not by display text.
    m_proxy = new MultiColumnSortProxy(this);
    m_proxy->setSortRole(ReplicationJobsTableModel::SortRole);
    m_proxy->setPlainTextOrder(true);
    m_proxy->setSourceModel(m_model);

    m_table = new QTableView(m_content);
    m_table->setObjectName(QStringLiteral("jobsTable"));
    m_table->setModel(m_proxy);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setShowGrid(false);
    m_table->setAlternatingRowColors(true);
    m_table->setWordWrap(false);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setContextMenuPolicy(Qt::CustomContextMenu);
    m_table->verticalHeader()->hide();
    m_table->setMinimumHeight(120);
    m_table->setMaximumHeight(240);
    m_table->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    QHeaderView* header = m_table->horizontalHeader();
    header->setSectionsMovable(true);
    header->setStretchLastSection(true);
    header->setMinimumSectionSize(60);
    // The State column is fixed, as wide as its longest word here, so no state is ever cut short.
    const int stateWidth = m_table->fontMetrics().horizontalAdvance(QStringLiteral("Making new versions")) + 16;
    // One starting width per column, in the enum's order; the array must grow with any column
    // added to the model.
    const int widths[] = {180, 160, 160, 200, std::max(80, stateWidth), 150};
    for (int column = 0; column < ReplicationJobsTableModel::columnTotal; ++column)
        header->resizeSection(column, widths[column]);
    header->setSectionResizeMode(ReplicationJobsTableModel::state, QHeaderView::Fixed);
    // Both helpers are given the settings and a table name, and are parented to the pane so they
    // live as long as it does.
    new TableColumnLayout(header, m_in.settings, QString::fromUtf8(kTableReplicationsColumns.name), this);
    new TableSortBinding(header, m_proxy, m_in.settings, QString::fromUtf8(kTableReplicationsSort.name),
                         ReplicationJobsTableModel::sortColumns(), this);
    header->setContextMenuPolicy(Qt::CustomContextMenu);
    // shown counts the visible columns. An action stays enabled for a hidden column, and for a
    // visible one only while another is also visible: with one column showing, its entry is greyed
    // out.
    connect(header, &QHeaderView::customContextMenuRequested, this, [header](const QPoint& at) {
        // Any column can be hidden, but never the last one shown.
        QMenu menu;
        int shown = 0;
        for (int column = 0; column < ReplicationJobsTableModel::columnTotal; ++column)
            shown += header->isSectionHidden(column) ? 0 : 1;
        for (int column = 0; column < ReplicationJobsTableModel::columnTotal; ++column) {
            QAction* action = menu.addAction(ReplicationJobsTableModel::columnTitle(ReplicationJobsTableModel::Column(column)));
            action->setCheckable(true);
            action->setChecked(!header->isSectionHidden(column));
            action->setEnabled(header->isSectionHidden(column) || shown > 1);
            connect(action, &QAction::toggled, header, [header, column](bool on) { header->setSectionHidden(column, !on); });
        }
        menu.exec(header->mapToGlobal(at));
    });
    // m_syncing is set while syncTableSelection selects a row from code, so that change is not
    // read back as a user's choice.
    connect(m_table->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (m_syncing)
            return;
        const QModelIndexList selected = m_table->selectionModel()->selectedRows();
        if (selected.isEmpty())
            return; // the pane's selection stays; a reset table gets it back from syncTableSelection
        setSelectedID(selected.front().data(ReplicationJobsTableModel::JobIDRole).toString());
    });
    // Sorting moves rows in the proxy, so the selected job's row and the working icons are placed
    // again.
    connect(m_proxy, &QAbstractItemModel::layoutChanged, this, [this] {
        syncTableSelection();
        syncWorkingRows();
    });
    // Opens the menu for the clicked row without blocking; WA_DeleteOnClose frees it once it
    // closes.
    connect(m_table, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        const QModelIndex index = m_table->indexAt(at);
        if (!index.isValid())
            return;
        QMenu* menu = rowMenu({index.data(ReplicationJobsTableModel::JobIDRole).toString()}, this);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(m_table->viewport()->mapToGlobal(at));
    });
}

// Actions are made with empty text; updateCommands gives each its title, icon, tooltip and enabled
// state, finding it by object name.
void ReplicationJobsView::buildToolbar()
{
    m_toolbar = new QToolBar(this);
    m_toolbar->setObjectName(QStringLiteral("jobsToolbar"));
    m_toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_toolbar->setMovable(false);
    auto add = [this](const char* name, std::function<void()> run) {
        QAction* action = m_toolbar->addAction(QString());
        action->setObjectName(QString::fromLatin1(name));
        connect(action, &QAction::triggered, this, [run] { run(); });
        return action;
    };
    add("newJob", [this] { newJob(); });
    m_toolbar->addSeparator();
    add("checkProgress", [this] {
        if (const auto entry = selectedEntry())
            m_hub->toggleCheck(*entry, m_session);
    });
    add("pauseResume", [this] {
        if (const auto entry = selectedEntry())
            pauseOrResume(*entry);
    });
    // Only raises the hub's flag; the confirmation itself is shown from that flag.
    add("removeJob", [this] { m_hub->setConfirmingRemove(true); });
    // The finish action exists only in the migrations pane, so in the replications pane
    // toolbarAction returns null for it and updateCommands skips it.
    if (m_in.kind == ReplicationIntent::migrate)
        add("finishMigration", [this] { m_hub->setConfirmingFinish(true); });
    m_toolbar->addSeparator();
    add("checkAll", [this] { m_hub->toggleCheckAll(m_rows, m_session); });
    add("refresh", [this] { refresh(); });
}

// A linear search by object name; null when no such action was added.
QAction* ReplicationJobsView::toolbarAction(const QString& name) const
{
    for (QAction* action : m_toolbar->actions())
        if (action->objectName() == name)
            return action;
    return nullptr;
}

// The QPointer makes this null once the detail has been deleted.
ReplicationJobDetailView* ReplicationJobsView::detail() const
{
    return m_detail.data();
}

// What the user sees: the empty placeholder, or whichever of the placeholder and the detail is
// current in the lower stack.
QWidget* ReplicationJobsView::shownContent() const
{
    if (m_stack->currentWidget() == m_empty)
        return m_empty;
    return m_lower->currentWidget();
}

// The session is set before refreshRows, so the rows and the detail built there already see the
// new one.
void ReplicationJobsView::setInputs(std::shared_ptr<B2Session> session, std::vector<nuvelo::B2Bucket> buckets,
                                    std::optional<std::chrono::steady_clock::time_point> listedAt)
{
    const bool sessionChanged = session != m_session;
    m_session = std::move(session);
    m_buckets = std::move(buckets);
    m_listedAt = listedAt;
    refreshRows();
    if (sessionChanged)
        updateLower();
}

ReplicationJobActions::ChangeCallback ReplicationJobsView::onChange() const
{
    return m_in.onChange;
}

// m_rows is copied before the new rows move into the model, because the view keeps its own list
// for lookups and commands.
void ReplicationJobsView::refreshRows()
{
    std::vector<ReplicationEntry> rows = ReplicationJobRows::rows(m_in.kind, m_buckets, m_stored->jobs(), m_listedAt);
    QStringList before, after;
    for (const auto& e : m_rows)
        before << e.id();
    for (const auto& e : rows)
        after << e.id();
    m_rows = rows;
    m_model->setRows(std::move(rows), m_buckets);
    m_stack->setCurrentWidget(m_rows.empty() ? m_empty : m_content);
    // The selection is reconciled only after the pane has appeared and only when the ID list
    // changed, order included; before that, showEvent makes the first choice.
    if (m_appeared && before != after) {
        bool clear = false;
        const auto selection =
            ReplicationJobRows::reconciledSelection(m_rows, m_in.context.requestedJobID(), m_selectedID, &clear);
        if (clear)
            m_in.context.setRequestedJobID(std::nullopt);
        setSelectedID(selection);
    }
    syncTableSelection();
    syncWorkingRows();
    updateLower();
    updateCommands();
}

// Only the first show picks the requested or first job and focuses the table; later shows change
// nothing.
void ReplicationJobsView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (m_appeared)
        return;
    m_appeared = true;
    selectRequestedJob();
    if (!m_rows.empty())
        m_table->setFocus();
}

// The request is cleared only when its job is listed here, so a job meant for the other pane stays
// requested.
void ReplicationJobsView::selectRequestedJob()
{
    bool clear = false;
    const auto selection =
        ReplicationJobRows::requestedSelection(m_rows, m_in.context.requestedJobID(), m_selectedID, &clear);
    if (clear)
        m_in.context.setRequestedJobID(std::nullopt);
    setSelectedID(selection);
}

// Choosing the job already selected returns early, so its prompts are not reset. Prompts are reset
// before updateLower, so a new detail never sees a flag raised for the previous job.
void ReplicationJobsView::setSelectedID(const std::optional<QString>& id)
{
    if (id == m_selectedID)
        return;
    m_selectedID = id;
    // A confirmation or an error raised for one job never shows for another.
    m_hub->resetPrompts();
    syncTableSelection();
    updateLower();
    updateCommands();
    if (id && m_appeared && m_table->isVisible())
        m_table->setFocus();
}

// Returns a copy of the selected row, or none when nothing is selected or the selected ID is no
// longer listed.
std::optional<ReplicationEntry> ReplicationJobsView::selectedEntry() const
{
    if (!m_selectedID)
        return std::nullopt;
    for (const auto& entry : m_rows)
        if (entry.id() == *m_selectedID)
            return entry;
    return std::nullopt;
}

// Maps the model row through the sort proxy. setCurrentIndex with NoUpdate moves the current index
// without changing the selection just made. A selection that is not listed clears the table's
// selection, but m_selectedID is kept.
void ReplicationJobsView::syncTableSelection()
{
    m_syncing = true;
    QItemSelectionModel* selection = m_table->selectionModel();
    const int sourceRow = m_selectedID ? m_model->rowOf(*m_selectedID) : -1;
    if (sourceRow < 0) {
        selection->clearSelection();
    } else {
        const QModelIndex index = m_proxy->mapFromSource(m_model->index(sourceRow, 0));
        selection->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        selection->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
        m_table->scrollTo(index);
    }
    m_syncing = false;
}

void ReplicationJobsView::syncWorkingRows()
{
    // A row whose walk runs shows its working icon, which turns into a spinner after half a second.
    syncWorkingCells(*m_table, ReplicationJobsTableModel::source, ReplicationJobsTableModel::WorkingRole, false);
}

// With no selected job, or no session, the detail is dropped and the placeholder shown. The same
// job keeps its detail and its state through setEntry; another job replaces it. deleteLater defers
// the deletion until control returns to the event loop.
void ReplicationJobsView::updateLower()
{
    const auto entry = selectedEntry();
    if (!entry || !m_session) {
        if (m_detail) {
            m_lower->removeWidget(m_detail);
            m_detail->deleteLater();
        }
        m_lower->setCurrentWidget(m_selectJob);
        return;
    }
    if (m_detail && m_detail->entry().id() == entry->id()) {
        m_detail->setEntry(*entry, m_buckets);
        return;
    }
    if (m_detail) {
        m_lower->removeWidget(m_detail);
        m_detail->deleteLater();
    }
    // The fields follow Inputs' order: entry, session, store, buckets, hub, reload callback, clock
    // and run store.
    m_detail = new ReplicationJobDetailView(
        ReplicationJobDetailView::Inputs{*entry, m_session, m_in.store, m_buckets, m_hub, m_in.onChange, m_in.now,
                                         m_in.repairs},
        m_lower);
    m_lower->addWidget(m_detail);
    m_lower->setCurrentWidget(m_detail);
}

// Whether the hub is walking the selected job.
bool ReplicationJobsView::isCheckingSelected() const
{
    const auto entry = selectedEntry();
    return entry && m_hub->progress(*entry)->isRunning();
}

// False with no rows, so an empty pane offers "Check All" rather than "Stop All".
bool ReplicationJobsView::allChecking() const
{
    if (m_rows.empty())
        return false;
    for (const auto& entry : m_rows)
        if (!m_hub->progress(entry)->isRunning())
            return false;
    return true;
}

// Only an explicit false counts as paused, matching the model's State text.
bool ReplicationJobsView::selectedIsPaused() const
{
    const auto entry = selectedEntry();
    return entry && entry->rule.isEnabled == false;
}

// Checks, in order, the reasons a migration cannot be finished yet: not a migration, no report, a
// stopped walk, files pending, files not evaluated. When none applies, it describes what finishing
// does.
QString ReplicationJobsView::finishCommandHelp(const ReplicationEntry& entry) const
{
    if (!entry.job || entry.job->intent != ReplicationIntent::migrate)
        return QStringLiteral("Only a migration is finished. A replication is removed.");
    const auto report = m_hub->progress(entry)->report();
    if (!report)
        return QStringLiteral("Check progress first, so this knows whether anything is still waiting.");
    if (report->wasStopped)
        return QStringLiteral("The last check was stopped, so its counts are partial. Check again.");
    if (report->pending >= 1)
        return ReplicationJobDetailView::pendingText(report->pending);
    if (report->notEvaluated >= 1)
        return ReplicationJobDetailView::notEvaluatedNote;
    return QStringLiteral("Remove the rule and the keys this job made. Copies stay");
}

// UniqueConnection keeps repeated calls on runsChanged from connecting the same runner twice.
void ReplicationJobsView::watchRepairs()
{
    // "Making new versions" and "Stopping…" follow each repair's phase and its file in hand.
    for (const QString& id : m_in.repairs->jobIDs())
        if (StrandedFilesRunner* runner = m_in.repairs->existingRunner(id))
            for (auto signal : {&StrandedFilesRunner::phaseChanged, &StrandedFilesRunner::stoppingChanged})
                connect(runner, signal, this, &ReplicationJobsView::repairChanged, Qt::UniqueConnection);
    repairChanged();
}

// sender() is null when this is called directly, as watchRepairs does, and then every row is
// repainted.
void ReplicationJobsView::repairChanged()
{
    // One row when a runner says which job it is working for; every row when the set of runners changed.
    if (auto* runner = qobject_cast<StrandedFilesRunner*>(sender()); runner && m_in.repairs) {
        for (const QString& id : m_in.repairs->jobIDs())
            if (m_in.repairs->existingRunner(id) == runner)
                m_model->refreshRow(id);
        return;
    }
    m_model->refreshAll();
}

// Without a session nothing is sent.
void ReplicationJobsView::pauseOrResume(const ReplicationEntry& entry)
{
    if (!m_session)
        return;
    m_hub->startPauseOrResume(entry, m_session, m_in.onChange);
}

// Asks for a reload through the reload callback, with nothing to run afterwards.
void ReplicationJobsView::refresh()
{
    if (m_in.onChange)
        m_in.onChange([] {});
}

// Needs an opener, a session and at least one bucket, the same conditions updateCommands uses to
// enable the action. Once the sheet closes, the buckets are reloaded.
void ReplicationJobsView::newJob()
{
    if (!m_in.openNewJob || !m_session || m_buckets.empty())
        return;
    QPointer<ReplicationJobsView> self(this);
    auto onChange = m_in.onChange;
    m_in.openNewJob(this, m_in.kind, [onChange] {
        if (onChange)
            onChange([] {});
    });
}

// Each command captures the hub, the selected entry, the session and the rows as they are at this
// call, so it acts on what was selected when the commands were built. The pane itself is reached
// only through a QPointer guard.
std::optional<PaneCommands> ReplicationJobsView::paneCommands() const
{
    const auto entry = selectedEntry();
    const bool session = m_session != nullptr;
    const bool working = m_hub->isWorking();
    auto* self = const_cast<ReplicationJobsView*>(this);
    std::shared_ptr<ReplicationJobActions> hub = m_hub;
    std::shared_ptr<B2Session> s = m_session;

    PaneCommands commands;
    commands.objectMenuTitle = QStringLiteral("Job");
    commands.checkProgress = PaneCommand{isCheckingSelected() ? QStringLiteral("Stop Checking")
                                                              : QStringLiteral("Check Progress"),
                                         entry && session, std::nullopt, std::nullopt, [hub, entry, s] {
                                             if (entry && s)
                                                 hub->toggleCheck(*entry, s);
                                         }};
    commands.checkAll = PaneCommand{allChecking() ? QStringLiteral("Stop All") : QStringLiteral("Check All"),
                                    !m_rows.empty() && session, std::nullopt, std::nullopt,
                                    [hub, rows = m_rows, s] { hub->toggleCheckAll(rows, s); }};
    commands.pauseResume = PaneCommand{selectedIsPaused() ? QStringLiteral("Resume") : QStringLiteral("Pause"),
                                       entry && !entry->partlyRemoved && session && !working, std::nullopt,
                                       std::nullopt,
                                       [self, entry, guard = QPointer<ReplicationJobsView>(self)] {
                                           if (guard && entry)
                                               self->pauseOrResume(*entry);
                                       }};
    commands.removeJob = PaneCommand{QStringLiteral("Remove Job\u2026"), entry && session && !working, std::nullopt,
                                     std::nullopt, [hub] { hub->setConfirmingRemove(true); }};
    if (m_in.kind == ReplicationIntent::migrate)
        commands.finishMigration = PaneCommand{QStringLiteral("Finish Migration"), entry && m_hub->canFinish(*entry),
                                               std::nullopt, std::nullopt, [hub] { hub->setConfirmingFinish(true); }};
    commands.refresh = PaneCommand{QStringLiteral("Refresh"), true, std::nullopt, std::nullopt,
                                   [guard = QPointer<ReplicationJobsView>(self)] {
                                       if (guard)
                                           guard->refresh();
                                   }};
    return commands;
}

// Rebuilds every toolbar action's title, icon, tooltip and enabled state from the selection, the
// session and the hub, then announces that the pane's commands changed so the menus can read
// paneCommands again.
void ReplicationJobsView::updateCommands()
{
    const auto entry = selectedEntry();
    const bool session = m_session != nullptr;
    const bool working = m_hub->isWorking();
    const auto set = [this](const char* name, const QString& title, const QString& symbol, bool enabled,
                            const QString& help) {
        if (QAction* action = toolbarAction(QString::fromLatin1(name))) {
            action->setText(title);
            action->setIcon(symbolIcon(symbol));
            action->setEnabled(enabled);
            action->setToolTip(help);
        }
    };
    const bool canCreate = session && !m_buckets.empty() && m_in.openNewJob;
    set("newJob", newJobTitle(m_in.kind), QStringLiteral("plus"), canCreate, newJobTitle(m_in.kind));
    // The placeholder's button is found by its title, the same text newJobTitle gives.
    if (auto* button = static_cast<ContentUnavailableView*>(m_empty)->button(newJobTitle(m_in.kind)))
        button->setEnabled(canCreate);

    const bool checking = isCheckingSelected();
    set("checkProgress", checking ? QStringLiteral("Stop Checking") : QStringLiteral("Check Progress"),
        checking ? QStringLiteral("stop") : QStringLiteral("gauge.with.dots.needle.bottom.50percent"), entry && session,
        checking ? QStringLiteral("Stop the walk. What has been counted so far is kept and marked partial")
                 : QStringLiteral("Count what has arrived at the destination so far"));
    const bool paused = selectedIsPaused();
    set("pauseResume", paused ? QStringLiteral("Resume") : QStringLiteral("Pause"),
        paused ? QStringLiteral("play") : QStringLiteral("pause"), entry && !entry->partlyRemoved && session && !working,
        paused ? QStringLiteral("Start copying again") : QStringLiteral("Stop copying. The rule and its keys stay"));
    set("removeJob", QStringLiteral("Remove Job"), QStringLiteral("trash"), entry && session && !working,
        entry && entry->job ? QStringLiteral("Remove the rule and the keys it made. Nothing already copied is touched")
                            : QStringLiteral("Remove the rule. Its keys were not made here and stay"));
    set("finishMigration", QStringLiteral("Finish Migration"), QStringLiteral("checkmark"),
        entry && m_hub->canFinish(*entry),
        entry ? finishCommandHelp(*entry) : QStringLiteral("Select a migration"));
    const bool all = allChecking();
    set("checkAll", all ? QStringLiteral("Stop All") : QStringLiteral("Check All"),
        all ? QStringLiteral("stop.fill") : QStringLiteral("checklist"), !m_rows.empty() && session,
        all ? QStringLiteral("Stop every walk. What has been counted so far is kept and marked partial")
            : QStringLiteral("Check every job's progress at once"));
    set("refresh", QStringLiteral("Refresh"), QStringLiteral("arrow.clockwise"), true,
        QStringLiteral("Read the replication rules from Backblaze again"));
    paneCommandsChanged();
}

// Only the first ID is used. An ID that is not listed gives an empty menu.
QMenu* ReplicationJobsView::rowMenu(const QStringList& ids, QWidget* parent)
{
    auto* menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("jobRowMenu"));
    if (ids.isEmpty())
        return menu;
    std::optional<ReplicationEntry> row;
    for (const auto& entry : m_rows)
        if (entry.id() == ids.front()) {
            row = entry;
            break;
        }
    if (!row)
        return menu;
    const QString id = row->id();
    const bool session = m_session != nullptr;
    const bool working = m_hub->isWorking();
    QPointer<ReplicationJobsView> self(this);
    const ReplicationEntry clicked = *row;

    // Each action selects the clicked row before acting, because setSelectedID resets the hub's
    // prompts; raising a flag first would have it cleared at once.
    QAction* check = menu->addAction(m_hub->progress(clicked)->isRunning() ? QStringLiteral("Stop Checking")
                                                                            : QStringLiteral("Check Progress"));
    check->setEnabled(session);
    connect(check, &QAction::triggered, this, [self, clicked] {
        if (!self)
            return;
        self->setSelectedID(clicked.id());
        if (self->m_session)
            self->m_hub->toggleCheck(clicked, self->m_session);
    });
    QAction* pause = menu->addAction(clicked.rule.isEnabled == false ? QStringLiteral("Resume") : QStringLiteral("Pause"));
    pause->setEnabled(session && !working && !clicked.partlyRemoved);
    connect(pause, &QAction::triggered, this, [self, clicked] {
        if (!self)
            return;
        self->setSelectedID(clicked.id());
        self->pauseOrResume(clicked);
    });
    menu->addSeparator();
    QAction* remove = menu->addAction(QStringLiteral("Remove Job\u2026"));
    remove->setEnabled(session && !working);
    connect(remove, &QAction::triggered, this, [self, clicked] {
        if (!self)
            return;
        // The selection change clears both flags; the flag goes up only after it has been handled.
        self->setSelectedID(clicked.id());
        self->m_hub->setConfirmingRemove(true);
    });
    if (clicked.job && clicked.job->intent == ReplicationIntent::migrate) {
        QAction* finish = menu->addAction(QStringLiteral("Finish Migration"));
        // Finish is offered only when the clicked row is already the selected one, as judged when
        // the menu opens.
        finish->setEnabled(m_hub->canFinish(clicked) && m_selectedID == id);
        connect(finish, &QAction::triggered, this, [self, clicked] {
            if (!self)
                return;
            self->setSelectedID(clicked.id());
            self->m_hub->setConfirmingFinish(true);
        });
    }
    return menu;
}

// ---- the window's two panes ----

ReplicationJobsView* ReplicationJobsView::forWindow(RootView& root, ReplicationIntent kind, QWidget* parent)
{
    // The callbacks hold the window through a QPointer, so each one copes with the window having
    // gone.
    QPointer<RootView> window(&root);
    // The empty braces leave the remaining fields to be filled below or left unset.
    Inputs inputs{kind, root.settings(), root.context(), &root.store(), {}, {}, {}, {}, {}, {}};
    inputs.hub.log = &root.log();
    inputs.loadReports = &ReplicationProgressReport::loadStored;
    inputs.repairs = &root.strandedRuns();
    // With the window gone, done is called with a noKeys failure rather than never being called.
    inputs.hub.secondSession = [window](const QString& accountID, const CapabilitySet& needs, const QString& bucketID,
                                        ReplicationJobActions::SessionCallback done) {
        if (!window) {
            done(nullptr, std::make_exception_ptr(KeyStore::SecondSessionFailure::noKeys()));
            return;
        }
        window->store().secondSession(accountID, needs, bucketID, QString(), std::move(done));
    };
    // The reload that always hands on: an action's hub waits for it before it stops working.
    inputs.onChange = [window](std::function<void()> done) {
        // With the window gone, done still runs, so a hub waiting on it can stop working.
        if (window)
            window->bucketsChanged(std::move(done));
        else if (done)
            done();
    };
    // When no sheet opens, closed runs at once, so the caller always gets its callback.
    inputs.openNewJob = [window](QWidget* parent, ReplicationIntent intent, std::function<void()> closed) {
        QDialog* sheet = window ? openReplicationSheet(*window, ReplicationSheetOpening::fromPane(intent), parent)
                                : nullptr;
        if (!sheet) {
            closed();
            return;
        }
        // The sheet deletes itself when it closes, however it closes.
        QObject::connect(sheet, &QObject::destroyed, [closed] { closed(); });
    };
    auto* view = new ReplicationJobsView(std::move(inputs), parent);
    // Pulls the session, the buckets and the listing time from the window on every session or
    // bucket change, and once at the start.
    auto follow = [view, window] {
        if (window)
            view->setInputs(window->store().session(), window->buckets().buckets(), window->buckets().listedAt());
    };
    connect(&root.store(), &KeyStore::sessionChanged, view, follow);
    connect(&root.buckets(), &BucketsModel::changed, view, follow);
    follow();
    return view;
}

void ReplicationJobsView::attach(RootView& root, DetailRouter& router)
{
    QPointer<RootView> window(&root);
    // The factory returns null for any other route, and once the window has gone.
    router.addPaneFactory([window](DetailRoute route, QWidget* parent) -> QWidget* {
        if (!window)
            return nullptr;
        if (route == DetailRoute::migrations)
            return forWindow(*window, ReplicationIntent::migrate, parent);
        if (route == DetailRoute::replications)
            return forWindow(*window, ReplicationIntent::replicate, parent);
        return nullptr;
    });
}
