#pragma once

#include "Ferrowind/KeysModel.h"
#include "Ferrowind/PaneCommands.h"
#include "Ferrowind/RelativeDate.h"
#include "Ferrowind/TableSort.h"

#include "Nuvelo/account/B2Bucket.h"

#include <QAbstractTableModel>
#include <QPointer>
#include <QSet>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class ActivityLog;
class AddKeyView;
class B2Session;
class KeyStore;
class QAction;
class QLabel;
class QMenu;
class QStackedWidget;
class QTableView;
class QToolBar;
class RootView;
class Settings;
struct StoredKey;

// What the keys table needs to know of its pane, read on every redraw.
struct KeysTableContext {
    const KeysModel* model = nullptr;
    const KeyStore* store = nullptr;
    const std::vector<nuvelo::B2Bucket>* buckets = nullptr;
    std::optional<QString> justAdded;
    RelativeDate::Clock clock = RelativeDate::systemClock();
};

// The rows of the keys table: one per key of the model, in the model's order (the proxy sorts). Display texts
// in DisplayRole, plain sort keys in SortRole, the row's states in the roles below.
class KeysTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { name, held, permits, reach, expires, id, columnTotal };
    enum Role {
        SortRole = Qt::UserRole + 1,
        KeyIDRole,
        IsCurrentRole,
        IsDeletingRole,
        CanDeleteSomethingRole,
        SecondLineRole, // the stored label line under the name, or empty
        HeldRole,       // a HeldState
        SeveralBucketsRole,
        ExpiredOrNeverRole, // true when "Never" is shown (secondary colour)
    };
    enum class HeldState { inUse, added, yes, add, none };

    explicit KeysTableModel(KeysTableContext* context, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // Rows follow the model's list again (a new list, a key gone).
    void reset();
    // The rows' states changed (held, deleting, the "Added" mark): redraw them.
    void refreshStates();

    const nuvelo::B2ApplicationKey& keyAt(int row) const;
    int rowOf(const QString& keyID) const;

    static const TableSortColumns& sortColumns();
    static QString reachSummary(const nuvelo::B2ApplicationKey& key, const std::vector<nuvelo::B2Bucket>& buckets);
    static QString reachSortKey(const nuvelo::B2ApplicationKey& key);
    static QString secondLine(const nuvelo::B2ApplicationKey& key, const std::optional<StoredKey>& stored);
    HeldState heldState(const nuvelo::B2ApplicationKey& key) const;
    bool isCurrent(const nuvelo::B2ApplicationKey& key) const;
    std::optional<StoredKey> storedKey(const nuvelo::B2ApplicationKey& key) const;

private:
    KeysTableContext* m_context;
    std::vector<nuvelo::B2ApplicationKey> m_rows;
};

// The main window's keys section: the account's application keys in a table (or a notice saying why there is
// none), a toolbar and menu commands to create, delete and refresh, and the sheets for a new key, a created key,
// a key's details and adding a listed key to Ferrowind.
class KeysView : public QWidget, public PaneCommandsSource {
    Q_OBJECT
public:
    struct Inputs {
        Settings& settings;
        ActivityLog& log;
        KeyStore* store = nullptr; // none: the table lists keys without the holding information
    };

    explicit KeysView(Inputs inputs, QWidget* parent = nullptr);
    ~KeysView() override;

    // The pane the window's keys section shows, kept up to date with the window's session and buckets.
    static KeysView* forWindow(RootView& root, Settings& settings, ActivityLog& log, QWidget* parent);
    // Lets the window show a created key's secret itself when no keys pane of the key's account is open.
    static void showCreatedKeysIn(RootView& root);

    // ---- inputs ----
    void setSession(std::shared_ptr<B2Session> session);
    const std::shared_ptr<B2Session>& sessionInput() const { return m_session; }
    void setBuckets(std::vector<nuvelo::B2Bucket> buckets);
    KeysModel& model() { return m_model; }

    // ---- derived ----
    std::vector<nuvelo::B2ApplicationKey> selectedKeys() const;
    std::vector<nuvelo::B2ApplicationKey> deletableKeys() const;
    bool canCreate() const;
    bool canDelete() const;
    bool isStored(const nuvelo::B2ApplicationKey& key) const;
    bool isCurrent(const nuvelo::B2ApplicationKey& key) const;
    QSet<QString> selection() const;
    void setSelection(const QSet<QString>& ids);

    // ---- texts ----
    enum class Notice { none, notConnected, keysHidden, cannotManage, noKeys, loading };
    Notice notice() const;
    static QString deleteConfirmationTitle(const std::vector<nuvelo::B2ApplicationKey>& keys);
    static QString deleteConfirmationMessage(int count);
    QString selectionSummary() const;
    QString noticeTitle() const;
    QString noticeDescription() const;

    // ---- actions ----
    void refresh();
    void showNewKey();
    void confirmDeletion();
    void showDetailsOfSelection(const QSet<QString>& ids);
    void inspect(const nuvelo::B2ApplicationKey& key);
    void beginAdding(const nuvelo::B2ApplicationKey& key);
    void confirmDelete(const nuvelo::B2ApplicationKey& key);
    void useKeyNameInStore(const nuvelo::B2ApplicationKey& key);
    void keyAdded(const QString& keyID);
    // The context menu for the IDs right-clicked; none when it is not exactly one listed key.
    QMenu* keyMenu(const QSet<QString>& ids, QWidget* parent);

    std::optional<PaneCommands> paneCommands() const override;

    // ---- parts, for the window and tests ----
    QTableView* table() const { return m_table; }
    KeysTableModel* tableModel() const { return m_tableModel; }
    MultiColumnSortProxy* proxy() const { return m_proxy; }
    QToolBar* toolbar() const { return m_toolbar; }
    QAction* newAction() const { return m_newAction; }
    QAction* deleteAction() const { return m_deleteAction; }
    QAction* refreshAction() const { return m_refreshAction; }
    QLabel* summaryLabel() const { return m_summary; }
    const std::optional<QString>& justAdded() const { return m_context.justAdded; }
    void setAddedMarkDelay(int ms) { m_addedMarkDelayMs = ms; }
    void setClock(RelativeDate::Clock clock) { m_context.clock = std::move(clock); }

Q_SIGNALS:
    void revealed(const QString& keyID);

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void modelChanged();
    void statesChanged();
    void updateMainArea();
    void updateCommands();
    void startLoadForSessionKey();
    void deleteConfirmed(std::vector<nuvelo::B2ApplicationKey> keys);
    void showCreatedKey();
    std::optional<QString> sessionKeyID() const;
    QString sessionLabel() const;

    Settings& m_settings;
    ActivityLog& m_log;
    QPointer<KeyStore> m_store;
    std::shared_ptr<B2Session> m_session;
    std::vector<nuvelo::B2Bucket> m_buckets;
    KeysModel m_model;
    KeysTableContext m_context;

    std::optional<std::optional<QString>> m_loadedKeyID; // the session key the last automatic load ran for
    int m_addedMarkDelayMs = 4000;
    bool m_deleting = false;
    Notice m_shownNotice = Notice::none;

    QToolBar* m_toolbar = nullptr;
    QAction* m_newAction = nullptr;
    QAction* m_deleteAction = nullptr;
    QAction* m_refreshAction = nullptr;
    QStackedWidget* m_main = nullptr;
    QWidget* m_noticePage = nullptr;
    QWidget* m_loadingPage = nullptr;
    QTableView* m_table = nullptr;
    KeysTableModel* m_tableModel = nullptr;
    MultiColumnSortProxy* m_proxy = nullptr;
    QLabel* m_summary = nullptr;
    QPointer<QWidget> m_createdSheet;
    class QTimer* m_spinTimer = nullptr;
};
