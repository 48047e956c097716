#pragma once

#include "PaneCommands.h"
#include "SearchActions.h"
#include "SearchModel.h"
#include "Sharing.h"
#include "TableSort.h"

#include "Nuvelo/account/B2Bucket.h"
#include "Nuvelo/core/B2Authorization.h"

#include <QAbstractTableModel>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class ActivityLog;
class AppContext;
class B2Session;
class ContentUnavailableView;
class DownloadDestination;
class PreviewModel;
class QLabel;
class QMenu;
class QPushButton;
class QStackedWidget;
class QTableView;
class Settings;
class TransferQueue;
class WorkingIcon;

// The results table's rows: the hits of one search model, in its order. Texts in DisplayRole, raw values in SortRole.
class SearchResultsTableModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column { name, bucket, size, modified, state, columnTotal };
    enum Role { SortRole = Qt::UserRole + 1, HitIDRole, FolderRole };

    explicit SearchResultsTableModel(SearchModel& model, QObject* parent = nullptr);

    void setShowsBucketColumn(bool shows);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    static const TableSortColumns& sortColumns();
    static QString stateLabel(SearchRowKind kind);
    // The source modification time when the file info has one, else the upload time.
    static QDateTime modifiedDate(const SearchHit& hit);

private:
    // What the sort compares, made once per hit as its row arrives: a sort compares each row many times.
    struct SortValues {
        QString name;
        qint64 modified = 0;
    };
    void addSortValues(int first, int count);

    SearchModel& m_model;
    int m_rows = 0; // the rows announced to views, which may trail the model for a moment
    std::vector<SortValues> m_sortValues; // one per announced row
    bool m_showsBucket = true;
};

// The hits of one search as a sortable table with its empty states, the commands on the selected hits (the pane's
// command set, the context menu, double click, Return and Space) and a status footer. Serves the search pane and
// the browser's search of one bucket or folder (with the Bucket column collapsed). GUI thread only.
class SearchResultsView : public QWidget, public PaneCommandsSource {
    Q_OBJECT

public:
    // Opens the preview of a version over the window; `onDownload` downloads that version.
    using PreviewOpener = std::function<void(QWidget* window, PreviewModel& model, const nuvelo::B2FileVersion& entry,
                                             std::shared_ptr<B2Session> session,
                                             std::function<void(const nuvelo::B2FileVersion&)> onDownload)>;
    // Opens the Get Info sheet of a version over the window.
    using InspectorOpener = std::function<void(QWidget* window, const nuvelo::B2FileVersion& entry,
                                               const QString& bucketName, std::shared_ptr<B2Session> session,
                                               bool bucketHasObjectLock)>;

    struct Inputs {
        Settings& settings;
        ActivityLog& log;
        AppContext& context;
        SearchModel& model;
        TransferQueue* queue = nullptr;
        DownloadDestination* destination = nullptr;
        QString idleTitle;
        QString idleDescription;
        bool showsBucketColumn = true;
        std::function<void(const QString& bucketID, const QString& folder)> onReveal;
        std::function<void()> onSearchAgain;
        // None: the application's preview sheet and Get Info sheet.
        PreviewOpener openPreview;
        InspectorOpener openInspector;
    };

    explicit SearchResultsView(Inputs inputs, QWidget* parent = nullptr);
    ~SearchResultsView() override;

    // ---- inputs that change ----
    void setSession(std::shared_ptr<B2Session> session);
    void setBuckets(std::vector<nuvelo::B2Bucket> buckets);
    void setIdle(const QString& title, const QString& description);
    // The browser's search collapses the Bucket column; the shared stored layout never learns of it.
    void setShowsBucketColumn(bool shows);
    // The embedding pane's commands; the slots this view sets replace theirs.
    void setBaseCommands(PaneCommands base);

    // ---- derived ----
    const QSet<QString>& selection() const { return m_selection; }
    void setSelection(const QSet<QString>& ids);
    // The selected hits in the model's order; files leave out hide markers.
    std::vector<SearchHit> selectedHits() const;
    std::vector<SearchHit> selectedFiles() const;
    const nuvelo::B2Bucket* bucket(const QString& bucketID) const;
    bool selectionInReplicaBucket() const;
    bool allows(const nuvelo::B2Capability& capability) const;

    // ---- commands ----
    PaneCommands commands() const;
    std::vector<PaneCommand> shareCommands(const std::vector<SearchHit>& files) const;
    std::optional<PaneCommands> paneCommands() const override { return commands(); }
    bool showsPaneToolbar() const override { return true; }
    bool transfersActive() const override;

    void download(const std::vector<SearchHit>& hits);
    void downloadMatching(const nuvelo::B2FileVersion& version);
    void quickLook(const std::vector<SearchHit>& hits);
    void showInfo(const SearchHit& hit);
    void reveal(const std::optional<SearchHit>& hit);
    // Hides or deletes the selected hits; runOn acts on exactly the hits given.
    void runAction(bool hide);
    void runOn(bool hide, const std::vector<SearchHit>& hits);
    void confirmDelete();
    void deleteSelection();
    void copyPublicLinks(const std::vector<SearchHit>& hits);
    void copyLinks(const std::vector<SearchHit>& hits, ShareExpiry expiry);
    void copyNames(const std::vector<SearchHit>& hits);

    // ---- the table's own handlers ----
    // The menu for rows of these ids (the clicked row, or the selection it belongs to; none on empty space).
    QMenu* contextMenu(const QSet<QString>& ids);
    void primaryAction(const QSet<QString>& ids);

    // ---- texts and parts, for the window and tests ----
    static QString replicaSentence();
    QString statusText() const;
    QLabel* bucketFailureLabel() const { return m_bucketFailures; }
    QLabel* actionFailureLabel() const { return m_actionFailures; }
    QPushButton* stopButton() const { return m_stop; }
    QWidget* content() const;
    QTableView* table() const { return m_table; }
    SearchActionRunner& actions() { return m_actions; }
    // The open delete confirmation or share-failure alert, if any.
    QMessageBox* deleteConfirmation() const { return m_confirm; }
    QMessageBox* shareFailureAlert() const { return m_shareAlert; }

Q_SIGNALS:
    // What commands() gives may have changed (an embedding pane passes it on to its window).
    void commandsChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void notifyCommands();
    void refresh();
    // A search's progress (a page of hits, new counts): at most about ten refreshes a second, the newest numbers
    // winning; a search starting or ending is shown at once.
    void modelProgressed();
    void refreshContent();
    void refreshFooter();
    void syncTableSelection();
    void selectInsertedRows(int first, int last);
    void refreshShown(bool announceCommands);
    void readTableSelection();
    std::vector<SearchHit> hitsWithIDs(const QSet<QString>& ids) const;
    void createShareLinks(const std::vector<SearchHit>& hits, ShareExpiry expiry);
    void shareFailed(const QString& text);

    Inputs m_in;
    std::shared_ptr<B2Session> m_session;
    std::vector<nuvelo::B2Bucket> m_buckets;
    PaneCommands m_base;
    QSet<QString> m_selection;
    bool m_syncing = false;
    SearchActionRunner m_actions;
    std::unique_ptr<PreviewModel> m_preview;

    SearchResultsTableModel* m_tableModel = nullptr;
    MultiColumnSortProxy* m_proxy = nullptr;
    TableColumnLayout* m_columns = nullptr;
    QStackedWidget* m_stack = nullptr;
    QTimer m_progressTimer;
    QElapsedTimer m_sinceRefresh;
    bool m_shownRunning = false;
    // What the commands last announced depend on.
    struct CommandsShown {
        QSet<QString> selection;
        int selectedRows = 0;
        bool running = false;
        bool ran = false;
        std::shared_ptr<B2Session> session;
        friend bool operator==(const CommandsShown&, const CommandsShown&) = default;
    };
    std::optional<CommandsShown> m_commandsShown;
    QWidget* m_notConnected = nullptr;
    ContentUnavailableView* m_idle = nullptr;
    QWidget* m_searching = nullptr;
    QWidget* m_noMatches = nullptr;
    QTableView* m_table = nullptr;
    WorkingIcon* m_working = nullptr;
    QLabel* m_status = nullptr;
    QLabel* m_bucketFailures = nullptr;
    QLabel* m_actionFailures = nullptr;
    QPushButton* m_stop = nullptr;
    QPointer<QMessageBox> m_confirm;
    QPointer<QMessageBox> m_shareAlert;
};
