#pragma once

#include "PaneCommands.h"
#include "ReplicationEntry.h"
#include "ReplicationJobActions.h"
#include "ReplicationProgress.h"
#include "TableSort.h"

#include "Nuvelo/account/B2Bucket.h"

#include <QAbstractTableModel>
#include <QColor>
#include <QDateTime>
#include <QLocale>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class AppContext;
class B2Session;
class KeyStore;
class QLabel;
class QMenu;
class QStackedWidget;
class QTableView;
class QToolBar;
class RootView;
class Settings;
class ReplicationJobDetailView;

// The tones the job screens colour their state words and notes with, named once.
enum class ReplicationTone { primary, secondary, orange, green, red };
QColor replicationToneColor(ReplicationTone tone);

// Decoded copies of the saved job records and progress reports, dropped whenever the settings facade names
// their key: as fresh as reading them for every cell, without decoding JSON for every cell.
class ReplicationStoredState : public QObject {
    Q_OBJECT

public:
    using ReportLoader = std::function<QMap<QString, ReplicationProgressReport>(const Settings&)>;

    ReplicationStoredState(Settings& settings, ReportLoader loadReports, QObject* parent = nullptr);

    const QMap<QString, ReplicationJob>& jobs() const;
    std::optional<ReplicationProgressReport> report(const QString& jobID) const;

Q_SIGNALS:
    void jobsChanged();
    void reportsChanged();

private:
    Settings& m_settings;
    ReportLoader m_loadReports;
    mutable std::optional<QMap<QString, ReplicationJob>> m_jobs;
    mutable std::optional<QMap<QString, ReplicationProgressReport>> m_reports;
};

// One coloured word or phrase that sums up a job.
struct ReplicationJobState {
    QString text;
    ReplicationTone tone = ReplicationTone::primary;
    friend bool operator==(const ReplicationJobState&, const ReplicationJobState&) = default;
};

// The rows of a jobs table: one per entry the pane lists, in the pane's order (the proxy sorts). Display texts
// in DisplayRole, raw sort values in SortRole.
class ReplicationJobsTableModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column { source, destination, files, rule, state, started, columnTotal };
    enum Role { SortRole = Qt::UserRole + 1, JobIDRole, WorkingRole, ToneRole };

    struct Context {
        ReplicationJobActions* hub = nullptr;
        std::function<std::optional<ReplicationProgressReport>(const QString& jobID)> storedReport;
        std::function<bool(const QString& jobID)> repairWorking;
        std::function<QDateTime()> now;
    };

    explicit ReplicationJobsTableModel(Context context, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // New rows: the same ids in the same order only redraw, anything else resets.
    void setRows(std::vector<ReplicationEntry> rows, std::vector<nuvelo::B2Bucket> buckets);
    const std::vector<ReplicationEntry>& rows() const { return m_rows; }
    int rowOf(const QString& jobID) const;
    // One row's walk, repair or hub state changed: one dataChanged for it.
    void refreshRow(const QString& jobID);
    void refreshAll();

    static const TableSortColumns& sortColumns();
    static QString columnTitle(Column column);
    static QString filesText(const ReplicationEntry& entry);
    static QString startedText(const ReplicationEntry& entry, const QLocale& locale = QLocale());
    // The first rule that holds decides.
    static ReplicationJobState stateText(const ReplicationEntry& entry, bool repairing, bool checking,
                                         bool readyToFinish, const std::optional<ReplicationProgressReport>& saved,
                                         const QDateTime& now);
    // "arrow.right.circle" for a migration, the replication symbol otherwise.
    static QString sourceSymbol(const ReplicationEntry& entry);

private:
    ReplicationJobState stateOf(const ReplicationEntry& entry) const;

    Context m_context;
    std::vector<ReplicationEntry> m_rows;
    std::vector<nuvelo::B2Bucket> m_buckets;
};

namespace ReplicationJobRows {

// The rules of the pane's kind: those whose job has that intent; a rule without a job counts as a replication.
// Bucket by bucket in the list's order, rules in their order.
std::vector<ReplicationEntry> rows(ReplicationIntent kind, const std::vector<nuvelo::B2Bucket>& buckets,
                                   const QMap<QString, ReplicationJob>& jobs);

// The selection when the pane comes on screen or the request tick moves. `clearRequest` tells whether the
// request was answered.
std::optional<QString> requestedSelection(const std::vector<ReplicationEntry>& rows,
                                          const std::optional<QString>& requestedJobID,
                                          const std::optional<QString>& selectedID, bool* clearRequest);
// The selection after the row ids changed.
std::optional<QString> reconciledSelection(const std::vector<ReplicationEntry>& rows,
                                           const std::optional<QString>& requestedJobID,
                                           const std::optional<QString>& selectedID, bool* clearRequest);

} // namespace ReplicationJobRows
