#pragma once

#include "Ferrowind/BucketsModel.h"
#include "Ferrowind/PaneCommands.h"
#include "Ferrowind/TableSort.h"

#include "Nuvelo/account/B2Bucket.h"

#include <QAbstractTableModel>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class B2Session;
class BucketHealth;
class KeyStore;
class QAction;
class QDialog;
class QMessageBox;
class QLabel;
class QMenu;
class QStackedWidget;
class QTableView;
class QToolBar;
class RootView;

// What the buckets table shows of a bucket, and how it sorts.
namespace BucketsTable {

enum Column { name, access, lock, replication, lifecycle, info, id, columnCount };
inline constexpr int sortRole = Qt::UserRole + 1;
inline constexpr int inFlightRole = Qt::UserRole + 2;
inline constexpr int bucketIDRole = Qt::UserRole + 3;

int accessRank(const nuvelo::B2Bucket& bucket);
QString objectLockLabel(const nuvelo::B2Bucket& bucket);
QString replicationLabel(const nuvelo::B2Bucket& bucket);
int lifecycleRuleCount(const nuvelo::B2Bucket& bucket);
QString bucketInfoKeys(const nuvelo::B2Bucket& bucket);
QString columnTitle(Column column);
// The sortable columns with their stored identifiers; the default order is the name, ascending.
const TableSortColumns& sortColumns();
// The line under the table: the error, or the selection count, or the bucket count.
QString statusLine(const std::optional<QString>& error, int selected, int total);

} // namespace BucketsTable

// One row per listed bucket, seven columns; sort values are plain (texts by character code).
class BucketsTableModel : public QAbstractTableModel {
    Q_OBJECT

public:
    BucketsTableModel(BucketsModel& model, BucketHealth& health, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    void reset();

    BucketsModel& m_model;
    BucketHealth& m_health;
    std::vector<nuvelo::B2Bucket> m_rows;
};

// The Buckets section of the main window: the table (or why there is none), the pane's toolbar, the status
// line, and every action on buckets with the sheets they open.
class BucketsView : public QWidget, public PaneCommandsSource {
    Q_OBJECT

public:
    struct Inputs {
        BucketsModel& model;
        BucketHealth& health;
        KeyStore& store;
        Settings& settings;
        // The window's reaction to a change of the buckets.
        BucketsModel::ChangeCallback onChange;
        std::function<void(const QString& bucketID)> onOpen;
        std::function<std::optional<std::int64_t>(const QString& bucketID)> knownFileCount;
    };
    // Opens the bulk-delete sheet for a whole bucket; `finished` runs once its deletion run has ended, `closed`
    // once the sheet has closed.
    using BulkDeleteOpener = std::function<QDialog*(const nuvelo::B2Bucket& bucket, std::shared_ptr<B2Session> session,
                                                    std::function<void()> finished, QWidget* parent)>;
    // Opens the replication sheet on a bucket.
    using ReplicationOpener = std::function<QDialog*(const nuvelo::B2Bucket& bucket, std::shared_ptr<B2Session> session,
                                                     std::optional<std::int64_t> knownFileCount, QWidget* parent)>;

    explicit BucketsView(Inputs inputs, QWidget* parent = nullptr);
    ~BucketsView() override;

    void setBulkDeleteOpener(BulkDeleteOpener opener)
    {
        m_bulkDelete = std::move(opener);
        update();
    }
    void setReplicationOpener(ReplicationOpener opener)
    {
        m_replication = std::move(opener);
        update();
    }

    std::optional<PaneCommands> paneCommands() const override;

    // ---- state, for the window and tests ----
    const QSet<QString>& selection() const { return m_selection; }
    void setSelection(const QSet<QString>& ids);
    std::vector<nuvelo::B2Bucket> selectedBuckets() const;
    std::optional<nuvelo::B2Bucket> selectedBucket() const;
    bool canCreate() const;
    bool canEdit() const;
    bool canDelete() const;
    bool canReplicate() const;
    QString deleteConfirmationTitle() const;

    QTableView* table() const { return m_table; }
    QToolBar* toolbar() const { return m_toolbar; }
    QLabel* statusLabel() const { return m_status; }
    QStackedWidget* content() const { return m_stack; }
    QPointer<QDialog> openSheet() const { return m_sheet; }

    // ---- actions ----
    void showNew();
    void editSelected();
    void requestDelete();
    void deleteSelectedBuckets();
    void replicateSelected();
    void refresh();
    void openBucket(const QSet<QString>& ids);
    QMenu* rowMenu(const QString& bucketID);

Q_SIGNALS:
    void stateChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void update();
    void sessionMaybeChanged();
    void open(QDialog* sheet, std::function<void()> closed = {});
    void edit(const nuvelo::B2Bucket& bucket);
    void replicate(const nuvelo::B2Bucket& bucket);
    void bulkDelete(const nuvelo::B2Bucket& bucket);
    void handOffReplication(const nuvelo::B2Bucket& bucket);
    void afterSheetRunsChange();
    void showFailure(const QString& text);
    static QMessageBox* failureAlert(const QString& text, QWidget* parent);
    void syncSelectionToTable();
    void syncWorkingRows();
    std::shared_ptr<B2Session> session() const;

    Inputs m_in;
    QSet<QString> m_selection;
    std::optional<nuvelo::B2Bucket> m_pendingReplication;
    std::optional<QString> m_sessionKeyID;
    BulkDeleteOpener m_bulkDelete;
    ReplicationOpener m_replication;
    QPointer<QDialog> m_sheet;
    bool m_syncing = false;

    BucketsTableModel* m_rows = nullptr;
    MultiColumnSortProxy* m_proxy = nullptr;
    QTableView* m_table = nullptr;
    QToolBar* m_toolbar = nullptr;
    QStackedWidget* m_stack = nullptr;
    QWidget* m_notConnected = nullptr;
    QWidget* m_loading = nullptr;
    QWidget* m_noBuckets = nullptr;
    QLabel* m_status = nullptr;
    QAction* m_new = nullptr;
    QAction* m_edit = nullptr;
    QAction* m_replicate = nullptr;
    QAction* m_delete = nullptr;
    QAction* m_refresh = nullptr;
};

// The window's Buckets pane, wired to the window's bucket list, findings, key store and change reaction.
QWidget* makeBucketsPane(RootView& root, QWidget* parent);
