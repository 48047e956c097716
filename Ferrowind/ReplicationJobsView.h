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

#include <chrono>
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
class StrandedRunStore;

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
        // A stopped repair still has its file in hand at B2.
        std::function<bool(const QString& jobID)> repairStopping;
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
                                         const QDateTime& now, bool repairStopping = false);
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
                                   const QMap<QString, ReplicationJob>& jobs,
                                   std::optional<std::chrono::steady_clock::time_point> listedAt = std::nullopt);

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

class DetailRouter;

// The Migrations or the Replications pane: every replication rule of the account's buckets of the pane's kind
// in a table, the selected job's detail under it, and the job commands in the menu bar, the pane's toolbar and a
// row's context menu. The selection lives here; the table, the detail and the commands follow it.
class ReplicationJobsView : public QWidget, public PaneCommandsSource {
    Q_OBJECT

public:
    struct Inputs {
        ReplicationIntent kind = ReplicationIntent::migrate;
        Settings& settings;
        AppContext& context;
        KeyStore* store = nullptr;
        // The hub's services; its settings and log are filled in from here when absent.
        ReplicationJobActions::Services hub;
        ReplicationJobActions::ChangeCallback onChange;
        ReplicationStoredState::ReportLoader loadReports;
        // The process's repairs of failed files; none: no repair area, no "Making new versions".
        StrandedRunStore* repairs = nullptr;
        // Opens the new-job sheet for the pane's kind; `closed` runs once when the sheet closes. None: no sheet.
        std::function<void(QWidget* parent, ReplicationIntent kind, std::function<void()> closed)> openNewJob;
        std::function<QDateTime()> now; // none: the system clock
    };

    ReplicationJobsView(Inputs inputs, QWidget* parent = nullptr);
    ~ReplicationJobsView() override;

    // Registers the Migrations and Replications panes with the window's detail column.
    static void attach(RootView& root, DetailRouter& router);
    static ReplicationJobsView* forWindow(RootView& root, ReplicationIntent kind, QWidget* parent);

    // `listedAt`: when the bucket list was asked for (none: unknown), so a job recorded since is not taken for
    // partly removed on it.
    void setInputs(std::shared_ptr<B2Session> session, std::vector<nuvelo::B2Bucket> buckets,
                   std::optional<std::chrono::steady_clock::time_point> listedAt = std::nullopt);

    // ---- state ----
    ReplicationIntent kind() const { return m_in.kind; }
    const std::vector<ReplicationEntry>& rows() const { return m_rows; }
    const std::optional<QString>& selectedID() const { return m_selectedID; }
    void setSelectedID(const std::optional<QString>& id);
    std::optional<ReplicationEntry> selectedEntry() const;
    ReplicationJobActions& actions() const { return *m_hub; }
    bool isCheckingSelected() const;
    bool allChecking() const;
    bool selectedIsPaused() const;

    // ---- commands ----
    std::optional<PaneCommands> paneCommands() const override;
    // The context menu for the row ids the table passes; empty unless the first names a listed row.
    QMenu* rowMenu(const QStringList& ids, QWidget* parent);
    QString finishCommandHelp(const ReplicationEntry& entry) const;
    void newJob();
    void refresh();

    // ---- parts, for tests ----
    QTableView* table() const { return m_table; }
    ReplicationJobsTableModel* tableModel() const { return m_model; }
    QToolBar* toolbar() const { return m_toolbar; }
    QAction* toolbarAction(const QString& name) const;
    ReplicationJobDetailView* detail() const;
    QWidget* emptyState() const { return m_empty; }
    QWidget* selectJobPlaceholder() const { return m_selectJob; }
    // What shows: the empty state, or the table with the detail or the "Select a Job" placeholder.
    QWidget* shownContent() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void buildTable();
    void buildToolbar();
    void refreshRows();
    void selectRequestedJob();
    void syncTableSelection();
    void syncWorkingRows();
    void updateLower();
    void updateCommands();
    void pauseOrResume(const ReplicationEntry& entry);
    void watchRepairs();
    void repairChanged();
    ReplicationJobActions::ChangeCallback onChange() const;

    Inputs m_in;
    std::shared_ptr<B2Session> m_session;
    std::vector<nuvelo::B2Bucket> m_buckets;
    std::optional<std::chrono::steady_clock::time_point> m_listedAt;
    std::vector<ReplicationEntry> m_rows;
    std::optional<QString> m_selectedID;
    std::shared_ptr<ReplicationJobActions> m_hub;
    ReplicationStoredState* m_stored = nullptr;
    bool m_appeared = false;
    bool m_syncing = false;

    QToolBar* m_toolbar = nullptr;
    QStackedWidget* m_stack = nullptr;
    QWidget* m_empty = nullptr;
    QWidget* m_content = nullptr;
    QTableView* m_table = nullptr;
    ReplicationJobsTableModel* m_model = nullptr;
    MultiColumnSortProxy* m_proxy = nullptr;
    QStackedWidget* m_lower = nullptr;
    QWidget* m_selectJob = nullptr;
    QPointer<ReplicationJobDetailView> m_detail;
};
