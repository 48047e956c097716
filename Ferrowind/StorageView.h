#pragma once

#include "Cleanup.h"
#include "CleanupSheet.h"
#include "PaneCommands.h"
#include "RelativeDate.h"
#include "StorageModel.h"
#include "TableSort.h"

#include <QAbstractTableModel>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class B2Session;
class QAction;
class QLabel;
class QMenu;
class QStackedWidget;
class QTableView;
class RootView;
class Settings;

// "just now" under 45 seconds, else the relative date ("2 hours ago").
QString scanAgeText(const QDateTime& scannedAt, const QDateTime& now);

// The storage table's rows: one per row of the storage model, texts in DisplayRole, raw values in SortRole.
class StorageTableModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column { bucket, live, old, abandoned, free, scanned, columnTotal };
    enum Role { SortRole = Qt::UserRole + 1, BucketIDRole, AttentionRole };

    StorageTableModel(StorageModel& model, CleanupStore& cleanups, Settings& settings, RelativeDate::Clock clock,
                      QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    static const TableSortColumns& sortColumns();
    // The cell texts, as the table shows them.
    static QString oldVersionsText(const StorageAudit& audit);
    static QString abandonedText(const StorageAudit& audit);
    QString couldFreeCellText(const StorageModel::Row& row) const;
    // The bucket's last clean-up when it ended after the row's audit was taken (its figures predate it), else none.
    const CleanupRunner* cleanupSinceAudit(const StorageModel::Row& row) const;
    // How a clean-up that ended went: "Cleaned up: 3 removed", "Stopped: 1 removed, 2 failed", "Clean-up
    // failed: …", with ", 1 left alone" when it left anything alone.
    static QString cleanupOutcomeText(const CleanupRunner& runner);
    static QString cleanupOutcomeHelp(const CleanupRunner& runner);
    // Whether the row wears the warning that nothing will ever remove what it counted.
    static bool needsLifecycleWarning(const StorageModel::Row& row);

private:
    void rowsChanged();
    double rate() const;

    StorageModel& m_model;
    CleanupStore& m_cleanups;
    Settings& m_settings;
    RelativeDate::Clock m_clock;
    QStringList m_ids; // the bucket IDs the view last saw, in row order
};

// The storage pane: what each bucket stores beyond its live files, what a clean-up could free and what that is
// worth per month, with scans, clean-ups and the bucket list's refresh.
class StorageView : public QWidget, public PaneCommandsSource {
    Q_OBJECT

public:
    struct Inputs {
        Settings& settings;
        StorageModel& model;
        CleanupStore& cleanups;
        std::function<void(const QString& bucketID)> onOpen;
        std::function<void()> onRefresh;
        RelativeDate::Clock clock = RelativeDate::systemClock();
    };

    explicit StorageView(Inputs inputs, QWidget* parent = nullptr);
    ~StorageView() override;

    // The pane the window's storage section shows, kept up to date with the window's session and buckets.
    static StorageView* forWindow(RootView& root, Settings& settings, QWidget* parent);

    // The window's session and bucket list; the model's rows follow when the buckets or the key change.
    void setInputs(std::shared_ptr<B2Session> session, std::vector<nuvelo::B2Bucket> buckets);

    std::optional<PaneCommands> paneCommands() const override;

    // The selected bucket IDs, in table order.
    QStringList selectedBucketIDs() const;
    void selectBucketIDs(const QStringList& ids);
    QString statusText() const;
    QTableView* table() const { return m_table; }
    QAction* scanAction() const { return m_scan; }
    QAction* cleanUpAction() const { return m_cleanUp; }
    QAction* scanAllAction() const { return m_scanAll; }
    QAction* refreshAction() const { return m_refresh; }
    QWidget* content() const; // the table or the empty-state view in front
    CleanupSheet* cleanupSheet() const { return m_sheet; }
    // The context menu for rows of these bucket IDs.
    QMenu* contextMenu(const QStringList& ids);

    void beginCleanup(const QString& bucketID);
    void scanBuckets(const QStringList& ids);
    void scanAllOrStop();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    QString scanTitle() const;
    // The Could-free cell of a bucket being cleaned up holds its progress and a Stop button.
    void syncCleanupCells(bool rowsMoved);
    bool canCleanUp() const;

    Inputs m_in;
    std::shared_ptr<B2Session> m_session;
    std::vector<nuvelo::B2Bucket> m_buckets;
    QString m_bucketIDs; // the concatenation the rows were last updated for

    StorageTableModel* m_tableModel = nullptr;
    MultiColumnSortProxy* m_proxy = nullptr;
    QStackedWidget* m_stack = nullptr;
    QWidget* m_notConnected = nullptr;
    QWidget* m_noBuckets = nullptr;
    QTableView* m_table = nullptr;
    QLabel* m_status = nullptr;
    QLabel* m_note = nullptr;
    QAction* m_scan = nullptr;
    QAction* m_cleanUp = nullptr;
    QAction* m_scanAll = nullptr;
    QAction* m_refresh = nullptr;
    QPointer<CleanupSheet> m_sheet;
    QSet<QString> m_cleaningUp; // the buckets whose cells hold a clean-up's progress
};
