#pragma once

#include "Ferrowind/AppContext.h"
#include "Ferrowind/B2Session.h"
#include "Ferrowind/BucketHealth.h"
#include "Ferrowind/BucketsModel.h"
#include "Ferrowind/BrowserModel.h"
#include "Ferrowind/Cleanup.h"
#include "Ferrowind/KeyStore.h"
#include "Ferrowind/KeySummaries.h"
#include "Ferrowind/KeySwitcherModel.h"
#include "Ferrowind/PaneCommands.h"
#include "Ferrowind/SearchModel.h"
#include "Ferrowind/Sidebar.h"
#include "Ferrowind/StorageModel.h"
#include "Ferrowind/StrandedRunStore.h"
#include "Ferrowind/UnfinishedUploadsModel.h"

#include <QPointer>
#include <QSet>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class ActivityLog;
class DetailRouter;
class DownloadDestination;
class ResumeStore;
class Transfer;
class TransferQueue;
class Keychain;
class KeySwitcherHeader;
#include "Ferrowind/KeySwitcherPopover.h"
class ProcessServices;
class QSplitter;
class Settings;
class SettingsSync;
class WelcomeView;

// What the user defaults of the main window hold.
inline const SettingKey<QString> kLastKeyID{"lastKeyID", QString()};
inline const QString kLastBucketPrefix = QStringLiteral("lastBucket.");

// The content of one main window: its own key store, session, bucket list and sidebar selection, the sidebar
// with the key switcher, the detail column, the transfers panel, the welcome screen and the key dialogs.
// Everything runs on the GUI thread; connections and bucket loads that a newer one supersedes are dropped.
class RootView : public QWidget {
    Q_OBJECT
public:
    struct Services {
        Settings& settings;
        AppContext& context;
        ActivityLog& log;
        Keychain& keychain;
        std::shared_ptr<ProcessServices> processServices;
        SettingsSync* sync; // process-wide; none where key sync is not offered
        TransferQueue* queue = nullptr;             // process-wide; none shows the placeholder panel
        DownloadDestination* destination = nullptr; // process-wide
        ResumeStore* resumeStore = nullptr;         // process-wide
        CleanupStore* cleanups = nullptr;           // process-wide; none: the window keeps its own
        StrandedRunStore* strandedRuns = nullptr;   // process-wide; none: the window keeps its own
    };

    explicit RootView(Services services, QWidget* parent = nullptr);
    ~RootView() override;

    KeyStore& store() { return *m_store; }
    AppContext& context() { return m_services.context; }
    Settings& settings() { return m_services.settings; }
    const Services& services() const { return m_services; }
    ActivityLog& log() { return m_services.log; }
    Keychain& keychain() { return m_services.keychain; }
    BucketsModel& buckets() { return m_buckets; }
    BucketHealth& health() { return m_health; }
    BrowserModel& browser() { return m_browser; }
    StorageModel& storage() { return m_storage; }
    UnfinishedUploadsModel& unfinished() { return m_unfinished; }
    // The search pane's model and the browser's (its search of the open bucket or folder).
    SearchModel& searchModel() { return m_search; }
    SearchModel& browserSearchModel() { return m_browserSearch; }
    TransferQueue* queue() const { return m_services.queue; }
    DownloadDestination* destination() const { return m_services.destination; }
    CleanupStore& cleanups() { return m_services.cleanups ? *m_services.cleanups : *m_ownCleanups; }
    StrandedRunStore& strandedRuns() { return m_services.strandedRuns ? *m_services.strandedRuns : *m_ownStrandedRuns; }
    PaneCommandsHost& commandsHost() { return m_commands; }
    Sidebar* sidebar() const { return m_sidebar; }
    DetailRouter* detail() const { return m_detail; }
    QWidget* transfersPanel() const { return m_transfers; }
    WelcomeView* welcome() const { return m_welcome; }
    QSplitter* splitter() const { return m_splitter; }

    // ---- state ----
    const std::optional<SidebarItem>& selection() const { return m_selection; }
    void setSelection(const std::optional<SidebarItem>& item);
    const std::optional<QString>& bucketsError() const { return m_bucketsError; }
    const nuvelo::B2Bucket* selectedBucket() const;
    std::optional<StoredKey> displayedKey() const;
    bool showsWelcome() const;
    const QList<StoredAccount>& accountGroups() const { return m_accountGroups; }
    // The window's title and subtitle as the detail column sets them; none means the application's name.
    QString windowTitleText() const;

    // ---- start-up and connecting ----
    void start();
    void switchToKey(const StoredKey& key);
    std::optional<StoredKey> keyToConnect() const;
    static std::optional<StoredKey> preferredKey(const QList<StoredKey>& keys, const std::optional<QString>& lastKeyID);
    static QString versionText(const QString& shortVersion, const QString& build);

    // ---- buckets and selection ----
    void loadBuckets(std::shared_ptr<B2Session> session, std::function<void()> done = {});
    void reloadBuckets(std::function<void()> done = {});
    // The reaction to a change of the buckets (the buckets pane's and the bucket list model's): lists them again
    // with the current key, takes the error and picks a bucket when none is selected. `done` always runs.
    void bucketsChanged(std::function<void()> done);
    // Reloads the bucket list, leaves the bucket when it is selected and logs it; `done` runs after.
    void bucketGone(const QString& bucketID, std::function<void()> done = {});
    // The browser changed the bucket: its storage figures are stale.
    void forgetAudit(const QString& bucketID);
    void showRequestedSurface();
    void revealFolder(const QString& bucketID, const QString& prefix);
    void openBucket(const QString& bucketID);
    // Shows the search pane searching every bucket for names containing `text` (one condition, current files),
    // stopping what it ran before; starts the search when a key is connected.
    void openAdvancedSearch(const QString& text);

    // ---- transfers ----
    // Runs an ended upload again with its bucket and this window's session; nothing without either.
    void retryTransfer(Transfer* transfer);
    // The unfinished large files that a waiting or running upload is writing into.
    QSet<QString> inProgressFileIDs() const;

    // ---- key menu and actions ----
    void buildKeyMenu();
    void selectKey(const QString& keyID);
    void openAddKey();
    void retryLastKey();

    // ---- dialogs ----
    QList<StoredKey> revokedKeys() const;
    QString revokedKeysMessage() const;
    void confirmRevokedRemoval();
    void beginAccountRename();
    void beginKeyRename(const StoredKey& key);
    void beginKeyRemoval(const StoredKey& key);
    void forgetKey(const StoredKey& key);
    void inspectKey(const StoredKey& key);

    // ---- key summaries ----
    std::optional<KeySummary> refreshKeySummary(const StoredKey& key) const;
    std::optional<KeySummary> keySummary(const StoredKey& key) const;
    const QMap<QString, KeySummary>& keySummaries() const { return m_keySummaries; }
    void refreshKeySummaries();
    KeySwitcherModel switcherModel() const;

    // ---- key switcher ----
    void setSwitcherOpen(bool open);
    bool isSwitcherOpen() const;
    KeySwitcherPopover* switcherPopover() const { return m_popover; }
    KeySwitcherHeader* switcherHeader() const { return m_header; }

Q_SIGNALS:
    void titleChanged();
    // A bucket's stored content changed from this window (the storage audit of that bucket is stale).
    void auditForgotten(const QString& bucketID);
    // Each switchToKey() ends with this, after the bucket list (and the key summaries) are in.
    void switchFinished();
    void startFinished();
    // An upload of the shared queue ended (any window's): stored, or not. The window's panes reload from it.
    void uploadEnded(bool stored, const QString& bucketID);

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void finishStart();
    void connectOnceUnlocked();
    void afterConnect(quint64 generation);
    void selectionChanged();
    void refreshView();
    void refreshSidebar();
    void refreshDetail();
    void refreshHeader();
    void keysChanged();
    // What a change of key clears: the bucket list, the browser, both searches, the storage audits, the bucket
    // health and the selection. Run whenever the store's session changes, and by a switch that ends.
    void leaveKey();
    void selectRememberedBucket(const std::shared_ptr<B2Session>& session);
    void placeWelcome();
    void finishAddingKey();

    Services m_services;
    std::unique_ptr<KeyStore> m_store;
    BucketsModel m_buckets;
    BucketHealth m_health;
    PaneCommandsHost m_commands;
    BrowserModel m_browser;
    StorageModel m_storage;
    UnfinishedUploadsModel m_unfinished;
    SearchModel m_search;
    SearchModel m_browserSearch;
    std::unique_ptr<CleanupStore> m_ownCleanups;
    std::unique_ptr<StrandedRunStore> m_ownStrandedRuns;

    std::optional<SidebarItem> m_selection;
    std::optional<QString> m_revealPrefix;
    QSet<QString> m_reportedGone;
    std::optional<QString> m_bucketsError;
    QList<StoredAccount> m_accountGroups;
    std::optional<QString> m_switcherSharedKeyID;
    bool m_switcherOpen = false;
    bool m_started = false;
    bool m_appeared = false;

    std::weak_ptr<B2Session> m_keySession; // the session leaveKey() last ran for
    quint64 m_switchGeneration = 0;
    QMap<QString, KeySummary> m_keySummaries;
    bool m_hasLoadedKeySummaries = false;

    QSplitter* m_splitter = nullptr;
    Sidebar* m_sidebar = nullptr;
    DetailRouter* m_detail = nullptr;
    QWidget* m_transfers = nullptr;
    WelcomeView* m_welcome = nullptr;
    KeySwitcherHeader* m_header = nullptr;
    QPointer<KeySwitcherPopover> m_popover;

    friend class KeySwitcherModel;
};
