#include "ReplicationJobsView.h"

#include "Counted.h"
#include "PaneToolbar.h"
#include "Settings.h"

#include <QGuiApplication>
#include <QFont>
#include <QFontDatabase>
#include <QPalette>
#include <QTimeZone>

#include <algorithm>

namespace {

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

} // namespace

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
        return QColor(0xc8, 0x6a, 0x00);
    case ReplicationTone::green:
        return QColor(0x24, 0x8a, 0x3d);
    case ReplicationTone::red:
        return QColor(0xd7, 0x00, 0x15);
    }
    return {};
}

// ---- stored state ----

ReplicationStoredState::ReplicationStoredState(Settings& settings, ReportLoader loadReports, QObject* parent)
    : QObject(parent)
    , m_settings(settings)
    , m_loadReports(std::move(loadReports))
{
    connect(&m_settings, &Settings::changed, this, [this](const QString& key) {
        if (key == ReplicationJob::storeKey) {
            m_jobs.reset();
            Q_EMIT jobsChanged();
        } else if (key == QLatin1String("replicationReports")) {
            m_reports.reset();
            Q_EMIT reportsChanged();
        }
    });
}

const QMap<QString, ReplicationJob>& ReplicationStoredState::jobs() const
{
    if (!m_jobs)
        m_jobs = ReplicationJob::loadStored(m_settings);
    return *m_jobs;
}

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

int ReplicationJobsTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

int ReplicationJobsTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : columnTotal;
}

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

QString ReplicationJobsTableModel::filesText(const ReplicationEntry& entry)
{
    return entry.rule.fileNamePrefix.empty() ? QStringLiteral("Everything") : q(entry.rule.fileNamePrefix);
}

QString ReplicationJobsTableModel::startedText(const ReplicationEntry& entry, const QLocale& locale)
{
    if (!entry.job)
        return QStringLiteral("Not started here");
    const QDateTime local = entry.job->startedAt.toLocalTime();
    return locale.toString(local.date(), QStringLiteral("d MMM yyyy")) + QStringLiteral(", ")
        + locale.toString(local.time(), QLocale::ShortFormat);
}

QString ReplicationJobsTableModel::sourceSymbol(const ReplicationEntry& entry)
{
    return entry.job && entry.job->intent == ReplicationIntent::migrate ? QStringLiteral("arrow.right.circle")
                                                                        : QStringLiteral("arrow.triangle.2.circlepath.circle");
}

ReplicationJobState ReplicationJobsTableModel::stateText(const ReplicationEntry& entry, bool repairing, bool checking,
                                                         bool readyToFinish,
                                                         const std::optional<ReplicationProgressReport>& saved,
                                                         const QDateTime& now)
{
    using T = ReplicationTone;
    if (repairing)
        return {QStringLiteral("Making new versions"), T::secondary};
    if (checking)
        return {QStringLiteral("Checking\u2026"), T::secondary};
    if (entry.job && entry.rule.includeExistingFiles.value_or(false) && now < entry.job->firstSweep())
        return {QStringLiteral("Awaiting sweep"), T::orange};
    if (readyToFinish)
        return {QStringLiteral("Ready to finish"), T::green};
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

ReplicationJobState ReplicationJobsTableModel::stateOf(const ReplicationEntry& entry) const
{
    const QString id = entry.id();
    ReplicationJobActions* hub = m_context.hub;
    const bool repairing = m_context.repairWorking && m_context.repairWorking(id);
    const bool checking = hub && hub->progress(entry)->isRunning();
    const bool ready = hub && hub->canFinish(entry);
    const auto saved = m_context.storedReport ? m_context.storedReport(id) : std::nullopt;
    const QDateTime now = m_context.now ? m_context.now() : QDateTime::currentDateTimeUtc();
    return stateText(entry, repairing, checking, ready, saved, now);
}

QVariant ReplicationJobsTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= int(m_rows.size()))
        return {};
    const ReplicationEntry& entry = m_rows[std::size_t(index.row())];
    const auto column = Column(index.column());
    switch (role) {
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
    case ToneRole:
        if (column == state)
            return int(stateOf(entry).tone);
        if (column == files || column == rule || column == started)
            return int(ReplicationTone::secondary);
        return int(ReplicationTone::primary);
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
    case Qt::FontRole:
        if (column == rule)
            return QFontDatabase::systemFont(QFontDatabase::FixedFont);
        return {};
    case Qt::ToolTipRole:
        if (column == destination || column == files || column == rule)
            return data(index, Qt::DisplayRole);
        return {};
    default:
        return {};
    }
}

QVariant ReplicationJobsTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= columnTotal)
        return {};
    return columnTitle(Column(section));
}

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

int ReplicationJobsTableModel::rowOf(const QString& jobID) const
{
    for (std::size_t i = 0; i < m_rows.size(); ++i)
        if (m_rows[i].id() == jobID)
            return int(i);
    return -1;
}

void ReplicationJobsTableModel::refreshRow(const QString& jobID)
{
    const int row = rowOf(jobID);
    if (row >= 0)
        Q_EMIT dataChanged(index(row, 0), index(row, columnTotal - 1));
}

void ReplicationJobsTableModel::refreshAll()
{
    if (!m_rows.empty())
        Q_EMIT dataChanged(index(0, 0), index(int(m_rows.size()) - 1, columnTotal - 1));
}

// ---- rows and selection ----

namespace ReplicationJobRows {

std::vector<ReplicationEntry> rows(ReplicationIntent kind, const std::vector<nuvelo::B2Bucket>& buckets,
                                   const QMap<QString, ReplicationJob>& jobs)
{
    std::vector<ReplicationEntry> kept;
    for (auto& entry : ReplicationEntry::entries(buckets, jobs)) {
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
    std::stable_sort(kept.begin(), kept.end(),
                     [&](const ReplicationEntry& a, const ReplicationEntry& b) { return position(a) < position(b); });
    return kept;
}

namespace {

bool holds(const std::vector<ReplicationEntry>& rows, const QString& id)
{
    return std::any_of(rows.begin(), rows.end(), [&](const ReplicationEntry& e) { return e.id() == id; });
}

std::optional<QString> first(const std::vector<ReplicationEntry>& rows)
{
    if (rows.empty())
        return std::nullopt;
    return rows.front().id();
}

} // namespace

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
