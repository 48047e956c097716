#pragma once

#include "Ferrowind/BackgroundTask.h"
#include "Ferrowind/BrowserCommands.h"
#include "Ferrowind/BrowserSearch.h"
#include "Ferrowind/BrowserModel.h"
#include "Ferrowind/BrowserTable.h"
#include "Ferrowind/BulkDelete.h"
#include "Ferrowind/Cleanup.h"
#include "Ferrowind/PaneCommands.h"
#include "Ferrowind/PreviewModel.h"

#include "Nuvelo/account/B2Bucket.h"

#include <QDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QSet>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class ActivityLog;
class AppContext;
class B2Session;
class BrowserStatusRow;
class CleanupBanner;
class ContentUnavailableView;
class DownloadDestination;
class QButtonGroup;
class SearchModel;
class QDialog;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QStackedWidget;
class QToolButton;
class ResumeStore;
class RootView;
class Settings;
class StorageModel;
class TransferQueue;
class UnfinishedUploadsModel;

// The pane that shows one bucket of the window's browser model: the status row, the clean-up banner, the listing
// table (with its empty and error views) and the load-more row. It publishes its commands to the window, shows
// the browser's sheets and confirmations one at a time, takes dropped files for upload and hands every transfer to
// the window's queue. GUI thread only.
class ObjectBrowserView : public QWidget, public PaneCommandsSource {
    Q_OBJECT
public:
    using BulkDeleteSheetMaker = std::function<QDialog*(BulkDeleteScope scope, std::shared_ptr<B2Session> session,
                                                        std::function<void()> finished, QWidget* parent)>;
    // Asks for the folders or files to upload; none when the user cancels. Tests put their own in.
    using UploadPicker = std::function<std::optional<QStringList>(QWidget* parent)>;

    struct Inputs {
        BrowserModel& browser;
        Settings& settings;
        AppContext& context;
        ActivityLog* log = nullptr;
        CleanupStore& cleanups;
        UnfinishedUploadsModel& unfinished;
        StorageModel* storage = nullptr;
        TransferQueue* queue = nullptr;
        DownloadDestination* destination = nullptr;
        ResumeStore* resumeStore = nullptr;
        BulkDeleteSheetMaker makeBulkDeleteSheet;
    };

    explicit ObjectBrowserView(Inputs inputs, QWidget* parent = nullptr);
    ~ObjectBrowserView() override;

    // The pane for a window, following its session; made by the window's page factory for the browser route.
    static ObjectBrowserView* forWindow(RootView& root, QWidget* parent);

    const std::shared_ptr<B2Session>& session() const { return m_session; }
    void setSession(std::shared_ptr<B2Session> session);

    // ---- state ----
    // The highlighted rows: what the commands, menus and keys act on.
    BrowserSelection::RowSet selectedRows() const;
    QSet<QString> selection() const;
    void setSelection(const QSet<QString>& ids);
    const QString& sortRaw() const { return m_sortRaw; }
    BrowserCommandInputs commandInputs() const;
    // The pane's actions, made once with the pane (each one does nothing once the pane is gone).
    const BrowserActions& actions() const { return m_actions; }

    // ---- commands ----
    std::optional<PaneCommands> paneCommands() const override;
    bool showsPaneToolbar() const override { return true; }
    bool transfersActive() const override;
    PaneToolbarWidgets toolbarWidgets() const override;
    PaneCommands commands() const;
    std::vector<BrowserMenuEntry> rowMenu(const BrowserSelection::RowSet& rows) const;
    QList<std::optional<ListingBackgroundMenu::Item>> emptyAreaItems() const;

    // ---- actions ----
    void openPrefix(const QString& prefix);
    // Opens the first folder of `rows` in listing order, else downloads their entries.
    void open(const BrowserSelection::RowSet& rows);
    // Space: previews the one selected entry; false when the key press should pass on.
    bool previewSelection();
    void copyItems(const BrowserSelection::RowSet& rows);
    void paste(CopyMovePlan::Verb verb);
    void download(const BrowserSelection::Rows& entries);
    void chooseUploads();
    // Queues the dropped local files and folders; the drop is accepted whatever happens.
    void handleDrop(const QStringList& paths);
    void requestDelete(PendingDeletion deletion);
    void deleteSelection();
    void deleteFolder(const nuvelo::B2FileVersion& folder);
    void resumeUpload(const QString& fileID);
    bool canResumeUpload(const QString& fileID) const;
    void setUploadPicker(UploadPicker picker) { m_uploadPicker = std::move(picker); }
    // The window's browser search model, its hand-over to the search pane and the maker of the results view
    // (none: the results area stays empty). Until a model is given the window's search field is disabled.
    using ResultsMaker = std::function<QWidget*(BrowserSearch& search, QWidget* parent)>;
    void setSearch(SearchModel* search, std::function<void(const QString&)> onAdvanced, ResultsMaker makeResults);
    BrowserSearch* browserSearch() const { return m_search.get(); }
    BrowserSearchBar* searchBar() const { return m_searchBar; }
    bool showsSearch() const;
    // The details sheet of one entry and the preview of one file version.
    void inspect(const nuvelo::B2FileVersion& entry);
    void preview(const nuvelo::B2FileVersion& entry);
    PreviewModel& previewModel() { return m_preview; }

    // ---- what shows (tests read it) ----
    BrowserTable* table() const { return m_table; }
    BrowserStatusRow* statusRow() const { return m_status; }
    CleanupBanner* banner() const { return m_banner; }
    QWidget* loadMoreRow() const { return m_loadMore; }
    QPushButton* loadMoreButton() const { return m_loadMoreButton; }
    ContentUnavailableView* errorView() const { return m_errorView; }
    ContentUnavailableView* emptyView() const { return m_emptyView; }
    QWidget* dropInvitation() const { return m_dropOverlay; }
    QLineEdit* searchField() const { return m_searchField; }
    QWidget* modePicker() const { return m_modePicker; }
    QDialog* sheet() const { return m_sheet; }
    QMessageBox* deleteConfirmation() const { return m_confirmation; }
    bool isDropTargeted() const { return m_dropTargeted; }

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    BrowserActions makeActions();
    void refresh();
    void refreshListing();
    void refreshBanner();
    void refreshModePicker();
    void bucketChanged();
    // The results' commands build on the pane's base ones, which follow the bucket and the session.
    void giveResultsBaseCommands();
    void runSearch(std::optional<bool> folderScoped);
    void headerClicked(int column);
    void applyOrder();
    void changed();
    bool openSheet(QDialog* sheet, std::function<void()> closed = {});
    bool sheetShowing() const;
    void openBulkDelete(BulkDeleteScope scope);
    void setDropTargeted(bool targeted);
    void queueUploads(const QStringList& paths);
    void afterCleanup();
    void showTransfers();

    Inputs m_in;
    std::shared_ptr<B2Session> m_session;
    std::optional<QString> m_shownBucketID;
    QString m_sortRaw;
    // The settings file is written away from the GUI thread.
    SettingsFileWriter m_sortWriter{m_in.settings, this};
    int m_pasteboardTick = 0;
    // A paste waits for a copy still being made; asked again meanwhile, the newest asking is the one made, into
    // the folder it was asked in (the pane may have moved on by then).
    struct WaitingPaste {
        CopyMovePlan::Verb verb;
        std::shared_ptr<B2Session> session;
        nuvelo::B2Bucket bucket;
        QString prefix;
    };
    std::optional<WaitingPaste> m_pasteWaiting;
    // The copy the paste waited for is on the clipboard, or gave way to something newer.
    void pasteWaited();
    // Logs that a paste the user asked for was not made, and why.
    void pasteNotMade(const WaitingPaste& asked, const QString& why);
    // Opens the paste sheet for what the clipboard holds, into this folder; false when it holds no copied items.
    bool pasteInto(const WaitingPaste& to);
    bool m_dropTargeted = false;
    UploadPicker m_uploadPicker;
    PreviewModel m_preview{this};
    std::unique_ptr<BrowserSearch> m_search;
    std::function<void(const QString&)> m_onAdvanced;
    QWidget* m_main = nullptr; // the listing or the search
    QWidget* m_searchArea = nullptr;
    BrowserSearchBar* m_searchBar = nullptr;
    QPointer<QWidget> m_results;

    BrowserTableModel* m_tableModel = nullptr;
    BrowserTable* m_table = nullptr;
    BrowserStatusRow* m_status = nullptr;
    CleanupBanner* m_banner = nullptr;
    QStackedWidget* m_listing = nullptr;
    QWidget* m_tableArea = nullptr;
    ContentUnavailableView* m_errorView = nullptr;
    ContentUnavailableView* m_emptyView = nullptr;
    QWidget* m_loadMoreDivider = nullptr;
    QWidget* m_loadMore = nullptr;
    QPushButton* m_loadMoreButton = nullptr;
    QWidget* m_loadMoreSpinner = nullptr;
    QWidget* m_dropOverlay = nullptr;
    QLabel* m_dropLabel = nullptr;
    QPointer<QDialog> m_sheet;
    QPointer<QMessageBox> m_confirmation;
    // Borrowed by the window's toolbar while the pane is in front; deleted with the pane.
    QPointer<QWidget> m_modePicker;
    QPointer<QLineEdit> m_searchField;
    QButtonGroup* m_modeButtons = nullptr;
    BackgroundTask m_shareTask{this};
    BrowserActions m_actions;
    // The commands as last built; dropped by every change that can alter them.
    mutable std::optional<PaneCommands> m_commands;
};

// The row above the listing: go up, the path from the bucket's top, the spinner, "cached …" and the count.
class BrowserStatusRow : public QWidget {
    Q_OBJECT
public:
    BrowserStatusRow(BrowserModel& browser, std::function<QString()> restriction, QWidget* parent = nullptr);

    // The count text: "3 items", "1 item", "1000 items so far".
    static QString countText(qsizetype count, bool hasMore);
    // The texts shown left to right, for tests: "Root", "/", "a", ...
    QStringList pathTexts() const;
    QToolButton* upButton() const { return m_up; }
    QLabel* countLabel() const { return m_count; }
    QLabel* cachedLabel() const { return m_cached; }
    // Presses the link of the path with this title.
    bool pressLink(const QString& title);
    void refresh();

private:
    void rebuildPath();

    BrowserModel& m_browser;
    std::function<QString()> m_restriction;
    QToolButton* m_up = nullptr;
    QWidget* m_path = nullptr;
    QWidget* m_spinner = nullptr;
    QLabel* m_cached = nullptr;
    QLabel* m_count = nullptr;
    // The path as last built: it is built again only when it changes, not on every page.
    std::optional<QList<BrowserModel::Breadcrumb>> m_pathShown;
};

// Registers the browser pane with the window's detail column.
void addBrowserPane(RootView& root);
