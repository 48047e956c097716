/*
 * Builds the main window's content: a horizontal splitter holding the sidebar, the detail router
 * and the transfers panel, plus a welcome overlay that replaces the splitter once the store has
 * started and lists no keys. It owns the KeyStore and the per-key models (buckets, browser,
 * storage, unfinished uploads, both searches, bucket health) and turns their signals into
 * refreshView, refreshSidebar and refreshDetail, which rebuild the header, sidebar and detail
 * state from the models as they stand. start() loads the store off the GUI thread; finishStart()
 * then wires the model callbacks and connects the remembered key. A key switch runs switchToKey,
 * afterConnect, leaveKey and loadBuckets in turn, and a generation counter lets only the newest
 * switch finish. Deferred steps hold a QPointer and are often posted with QTimer::singleShot(0),
 * so they run after the current handlers have returned.
 */
#include "Ferrowind/RootView.h"

#include "Ferrowind/ActivityLog.h"
#include "Ferrowind/BucketsView.h"
#include "Ferrowind/DetailRouter.h"
#include "Ferrowind/AddKeyView.h"
#include "Ferrowind/KeyDetailsView.h"
#include "Ferrowind/KeyDialogs.h"
#include "Ferrowind/KeysView.h"
#include "Ferrowind/ObjectBrowserView.h"
#include "Ferrowind/KeySwitcherHeader.h"
#include "Ferrowind/KeySwitcherModel.h"
#include "Ferrowind/KeySwitcherPopover.h"
#include "Ferrowind/ReplicationRecheck.h"
#include "Ferrowind/Keychain.h"
#include "Ferrowind/PlaceholderPane.h"
#include "Ferrowind/ReplicationJobsView.h"
#include "Ferrowind/SearchView.h"
#include "Ferrowind/StorageView.h"
#include "Ferrowind/ProcessServices.h"
#include "Ferrowind/Settings.h"
#include "Ferrowind/SettingsSync.h"
#include "Ferrowind/TransferQueue.h"
#include "Ferrowind/TransfersView.h"
#include "Ferrowind/WelcomeView.h"

#include "Nuvelo/core/B2Log.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMenu>
#include <QMessageBox>
#include <QResizeEvent>
#include <QScreen>
#include <QSplitter>
#include <QSysInfo>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Converts the std::string IDs and names of the nuvelo types so they can be compared with, or
// shown as, QString values.
QString q(const std::string& s)
{
    return QString::fromStdString(s);
}

} // namespace

// Builds every widget and connection but loads nothing: start() does that. The cleanup and
// stranded-run stores are owned here only when Services supplies none, so m_ownCleanups and
// m_ownStrandedRuns stay null when shared stores were passed in.
RootView::RootView(Services services, QWidget* parent)
    : QWidget(parent)
    , m_services(services)
    , m_store(std::make_unique<KeyStore>(services.keychain, services.settings, services.log, services.processServices))
    , m_buckets(services.settings, services.log)
    , m_browser(&services.log)
    , m_storage(services.log)
    , m_unfinished(services.log)
    , m_search(services.log)
    , m_browserSearch(services.log)
    , m_ownCleanups(services.cleanups ? nullptr : std::make_unique<CleanupStore>())
    , m_ownStrandedRuns(services.strandedRuns ? nullptr : std::make_unique<StrandedRunStore>())
{
    setObjectName(QStringLiteral("rootView"));
    setMinimumSize(900, 560);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // The order in which panes are added fixes their indices: 0 sidebar, 1 detail, 2 transfers.
    // The stretch factors and initial sizes below refer to those indices.
    m_splitter = new QSplitter(Qt::Horizontal, this);
    // No pane can be dragged down to zero width.
    m_splitter->setChildrenCollapsible(false);
    m_sidebar = new Sidebar(m_splitter);
    m_detail = new DetailRouter(m_splitter);
    m_transfers = new QWidget(m_splitter);
    m_transfers->setObjectName(QStringLiteral("transfersPanel"));
    m_transfers->setMinimumWidth(320);
    m_transfers->setMaximumWidth(620);
    auto* transfersLayout = new QVBoxLayout(m_transfers);
    transfersLayout->setContentsMargins(0, 0, 0, 0);
    // Without a transfer queue the panel holds a placeholder. With one, the view's retry action
    // goes through retryTransfer.
    if (services.queue)
        transfersLayout->addWidget(
            new TransfersView(*services.queue, [this](Transfer* transfer) { retryTransfer(transfer); }, m_transfers));
    else
        transfersLayout->addWidget(new PlaceholderPane(QStringLiteral("Transfers"), m_transfers));
    m_splitter->addWidget(m_sidebar);
    m_splitter->addWidget(m_detail);
    m_splitter->addWidget(m_transfers);
    // Only the detail pane takes extra width when the window grows. The sizes 260/1000/380 are
    // starting proportions that the splitter scales to the real width.
    m_splitter->setStretchFactor(0, 0);
    m_splitter->setStretchFactor(1, 1);
    m_splitter->setStretchFactor(2, 0);
    m_splitter->setSizes({260, 1000, 380});
    // Starts out matching AppContext's flag; the showingTransfersChanged connection below keeps it
    // in step.
    m_transfers->setVisible(m_services.context.showingTransfers());
    layout->addWidget(m_splitter);

    // The header sits inside headerBox with its own margins. refreshHeader hides that box (the
    // header's parent) when no keys are stored.
    m_header = new KeySwitcherHeader;
    auto* headerBox = new QWidget;
    auto* headerLayout = new QVBoxLayout(headerBox);
    headerLayout->setContentsMargins(10, 4, 10, 6);
    headerLayout->addWidget(m_header);
    m_sidebar->setHeader(headerBox);
    connect(m_header, &KeySwitcherHeader::toggleRequested, this, &RootView::setSwitcherOpen);
    m_header->setContextMenuPolicy(Qt::CustomContextMenu);
    // The menu offers Rename only while a session exists, because beginAccountRename reads the
    // account ID from the session and does nothing without one.
    connect(m_header, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QMenu menu;
        QAction* rename = menu.addAction(QStringLiteral("Rename Account\u2026"));
        rename->setEnabled(m_store->session() != nullptr);
        connect(rename, &QAction::triggered, this, &RootView::beginAccountRename);
        menu.exec(m_header->mapToGlobal(at));
    });

    // A direct child of this view and not in the layout, so it can cover the splitter.
    // placeWelcome sizes it to the whole view.
    m_welcome = new WelcomeView([this] { openAddKey(); }, this);
    m_welcome->hide();

    // The router asks each registered factory for a route. A factory returns null for routes it
    // does not build, so several factories can share the router.
    m_detail->addPaneFactory([this](DetailRoute route, QWidget* parent) -> QWidget* {
        if (route == DetailRoute::buckets)
            return makeBucketsPane(*this, parent);
        if (route == DetailRoute::keys)
            return KeysView::forWindow(*this, m_services.settings, m_services.log, parent);
        return nullptr;
    });
    KeysView::showCreatedKeysIn(*this);
    // The second action reconnects the last attempted key and does nothing when there is none.
    m_detail->setActions([this] { openAddKey(); }, [this] {
        if (const auto& last = m_store->lastAttempted())
            switchToKey(*last);
    });
    // Each page the router shows becomes the command source. Pages that do not implement
    // PaneCommandsSource give nullptr through dynamic_cast.
    connect(m_detail, &DetailRouter::pageChanged, this, [this](QWidget* page) {
        m_commands.setSource(page, dynamic_cast<PaneCommandsSource*>(page));
    });
    addBrowserPane(*this);
    m_detail->addPaneFactory([this](DetailRoute route, QWidget* parent) -> QWidget* {
        return route == DetailRoute::storage ? StorageView::forWindow(*this, m_services.settings, parent) : nullptr;
    });
    attachSearchPane(*this);
    ReplicationJobsView::attach(*this, *m_detail);
    connect(m_detail, &DetailRouter::titleChanged, this, &RootView::titleChanged);
    connect(m_detail, &DetailRouter::refreshRequested, this, [this] { reloadBuckets(); });

    // Only selections the user makes come in here. Programmatic selections go through setSelection
    // directly.
    connect(m_sidebar->list(), &SidebarList::userSelected, this, &RootView::setSelection);
    connect(&m_browser, &BrowserModel::bucketChanged, this, &RootView::refreshDetail);
    connect(&m_browser, &BrowserModel::prefixChanged, this, &RootView::refreshDetail);
    connect(&m_health, &BucketHealth::changed, this, [this] { refreshSidebar(); });
    // A new bucket list refreshes the detail pane too, because the detail state records whether
    // the selected bucket is still listed.
    connect(&m_buckets, &BucketsModel::changed, this, [this] {
        refreshSidebar();
        refreshDetail();
    });

    KeyStore* store = m_store.get();
    // Before anything else hears of a new session, so no pane shows what the old key read beside the new key.
    connect(store, &KeyStore::sessionChanged, this, [this] {
        // Compares against a weak_ptr, which holds no session alive. A repeated sessionChanged for
        // the same session object therefore does not clear what was read.
        const std::shared_ptr<B2Session> session = m_store->session();
        if (session == m_keySession.lock())
            return;
        m_keySession = session;
        leaveKey();
    });
    // Qt calls slots in connection order, so for sessionChanged the leaveKey handler above runs
    // before this refreshView.
    for (auto signal : {&KeyStore::sessionChanged, &KeyStore::isConnectingChanged, &KeyStore::connectionFailureChanged,
                        &KeyStore::lastAttemptedChanged, &KeyStore::liveNamesChanged, &KeyStore::isStartedChanged,
                        &KeyStore::lockedNoteChanged})
        connect(store, signal, this, &RootView::refreshView);
    connect(store, &KeyStore::keysChanged, this, &RootView::keysChanged);

    AppContext& context = m_services.context;
    connect(&context, &AppContext::showingTransfersChanged, this,
            [this] { m_transfers->setVisible(m_services.context.showingTransfers()); });
    // This tick and the ones below are ignored until finishStart sets m_appeared, so nothing
    // reloads, renames or navigates before start-up has finished.
    connect(&context, &AppContext::keysChangedTickChanged, this, [this] {
        if (m_appeared)
            m_store->reload();
    });
    // Only a visible window acts on the rename tick. Hidden windows that hear the same tick ignore
    // it.
    connect(&context, &AppContext::accountRenameTickChanged, this, [this] {
        if (m_appeared && isVisible())
            beginAccountRename();
    });
    connect(&context, &AppContext::requestTickChanged, this, [this] {
        if (m_appeared)
            showRequestedSurface();
    });
    // Each time the application becomes active again, the stored keys are read afresh.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (m_appeared && state == Qt::ApplicationActive)
            m_store->reload();
    });
    // The store has not started yet, so showsWelcome is false and the splitter shows until
    // finishStart runs.
    refreshView();
}

// A popover still open is deleted here. setSwitcherOpen(false) clears m_popover before its
// deleteLater, so a popover already closed is not deleted twice.
RootView::~RootView()
{
    if (m_popover)
        delete m_popover;
}

// ---- derived state ----

const nuvelo::B2Bucket* RootView::selectedBucket() const
{
    // A linear search by ID. It gives null when the selection is a section, when nothing is
    // selected, or when the bucket is not in the current listing.
    if (!m_selection || !m_selection->isBucket())
        return nullptr;
    for (const auto& bucket : m_buckets.buckets())
        if (q(bucket.bucketID) == m_selection->bucketID)
            return &bucket;
    return nullptr;
}

// Prefers the live session's key. Without a session it falls back to the last attempted key, so
// the header can still name a key whose connection failed.
std::optional<StoredKey> RootView::displayedKey() const
{
    if (const auto& session = m_store->session())
        return session->key();
    return m_store->lastAttempted();
}

// Stays false until the store has started, so an empty key list read before the background load
// finishes never shows the welcome screen.
bool RootView::showsWelcome() const
{
    return m_store->isStarted() && m_store->keys().isEmpty();
}

// For example, title "Buckets" with subtitle "photos" gives "Buckets — photos"; an empty subtitle
// gives "Buckets"; no title gives the app name.
QString RootView::windowTitleText() const
{
    const auto& title = m_detail->title();
    if (!title)
        return QStringLiteral("Ferrowind");
    if (m_detail->subtitle().isEmpty())
        return *title;
    return *title + QStringLiteral(" \u2014 ") + m_detail->subtitle();
}

// For example, ("1.4", "") gives "1.4 (?)", and ("", "212") gives "? (212)".
QString RootView::versionText(const QString& shortVersion, const QString& build)
{
    return (shortVersion.isEmpty() ? QStringLiteral("?") : shortVersion) + QStringLiteral(" (")
        + (build.isEmpty() ? QStringLiteral("?") : build) + u')';
}

// For keys [A, B], a last ID naming B gives B. A last ID naming a key no longer stored, or no last
// ID at all, gives A. An empty list gives nullopt.
std::optional<StoredKey> RootView::preferredKey(const QList<StoredKey>& keys, const std::optional<QString>& lastKeyID)
{
    if (keys.isEmpty())
        return std::nullopt;
    if (lastKeyID) {
        for (const auto& key : keys)
            if (key.keyID == *lastKeyID)
                return key;
    }
    return keys.front();
}

// An absent setting is an invalid QVariant, which becomes nullopt, so the first stored key is
// chosen.
std::optional<StoredKey> RootView::keyToConnect() const
{
    const QVariant stored = m_services.settings.value(QString::fromLatin1(kLastKeyID.name));
    const std::optional<QString> last = stored.isValid() ? std::optional<QString>(stored.toString()) : std::nullopt;
    return preferredKey(m_store->keys(), last);
}

// ---- start-up ----

void RootView::start()
{
    // Only the first call does anything; later calls return at once.
    if (m_started)
        return;
    m_started = true;
    // The store probe and the first listing run off the GUI thread and never ask to create or unlock a
    // collection: the window shows and answers while they run.
    QPointer<RootView> self(this);
    // finishStart runs only if the window still exists when the background load completes.
    m_store->loadInBackground([self] {
        if (self)
            self->finishStart();
    });
}

void RootView::finishStart()
{
    // Once marked started, showsWelcome can become true if the store holds no keys.
    m_store->setStarted(true);
    m_accountGroups = m_store->accounts();

    // Each start gets a new, empty listing cache. leaveKey clears it whenever the key changes.
    m_browser.setCache(std::make_shared<ListingCache>());
    QPointer<RootView> browserOwner(this);
    // Each write made through the browser forgets that bucket's storage audit, through the
    // auditForgotten signal wired below.
    m_browser.setDidWrite([browserOwner](const QString& bucketID) {
        if (browserOwner)
            browserOwner->forgetAudit(bucketID);
    });
    // Storage and unfinished-upload scans share m_health, so findings from either appear among the
    // sidebar's bucket warnings.
    m_storage.setHealth(&m_health);
    m_unfinished.setHealth(&m_health);
    // Gone-bucket notices from the storage and unfinished-upload models go to bucketGone with no
    // completion to run.
    m_storage.setOnBucketGone([browserOwner](const QString& bucketID) {
        if (browserOwner)
            browserOwner->bucketGone(bucketID, {});
    });
    m_unfinished.setOnBucketGone([browserOwner](const QString& bucketID) {
        if (browserOwner)
            browserOwner->bucketGone(bucketID, {});
    });
    // Both models read the queue's in-progress file IDs at the moment they ask. They get an empty
    // set if the window is gone or no queue exists.
    m_unfinished.setInFlightFileIDs([browserOwner] {
        return browserOwner ? browserOwner->inProgressFileIDs() : QSet<QString>();
    });
    m_storage.setInFlightFileIDs([browserOwner] {
        return browserOwner ? browserOwner->inProgressFileIDs() : QSet<QString>();
    });
    // This is wired only here, so a forgetAudit made before finishStart reaches no storage model.
    connect(this, &RootView::auditForgotten, &m_storage, &StorageModel::forget);
    connect(this, &RootView::uploadEnded, this, [this](bool stored, const QString& bucketID) {
        if (stored)
            m_storage.forget(bucketID);
        m_unfinished.reload(); // an upload that failed may have left parts behind
    });
    // The browser's notice carries a completion. It still runs when the window is gone, so the
    // browser is never left waiting on it.
    m_browser.setOnBucketGone([browserOwner](const QString& bucketID, std::function<void()> done) {
        if (browserOwner)
            browserOwner->bucketGone(bucketID, std::move(done));
        else if (done)
            done();
    });

    // The build number comes from a compile-time macro, and either part missing shows as "?"
    // through versionText.
    const QString version = versionText(QCoreApplication::applicationVersion(), QStringLiteral(FERROWIND_BUILD_NUMBER));
    m_services.log.record(nuvelo::B2LogLevel::info, QStringLiteral("app"),
                          QStringLiteral("Ferrowind ") + version + QStringLiteral(" starting"),
                          QStringLiteral("Linux ") + QSysInfo::kernelVersion());
    // Settings kept in the sync store are adopted before the window connects.
    if (m_services.sync && m_services.settings.value(Keychain::syncKeysSetting).toBool())
        m_services.sync->startIfKeySyncIsOn();
    if (TransferQueue* queue = m_services.queue) {
        // The queue's uploadEnded is relayed as this view's own uploadEnded signal. The handlers
        // connected here and above then react to it.
        queue->setResumeStore(m_services.resumeStore);
        // Every window hears every upload end: one queue serves them all.
        connect(queue, &TransferQueue::uploadEnded, this, &RootView::uploadEnded, Qt::UniqueConnection);
    }
    // A stored upload changes its bucket: its cached listings go, and the browser showing it lists it again.
    connect(this, &RootView::uploadEnded, this, [this](bool stored, const QString& bucketID) {
        if (!stored)
            return;
        if (m_browser.cache())
            m_browser.cache()->invalidateBucket(bucketID);
        const auto& open = m_browser.bucket();
        // Only a browser that has this very bucket open lists it again. Other windows just lose
        // their cached listings for it.
        if (open && QString::fromStdString(open->bucketID) == bucketID) {
            m_browser.reloadDroppingCache();
            forgetAudit(bucketID);
        }
    });
    // Set before buildKeyMenu and refreshView, so the AppContext tick handlers act from here on.
    m_appeared = true;
    buildKeyMenu();
    refreshView();

    // Connects only when no session exists yet. With no key to pick and a locked store, it waits
    // for an unlock instead.
    if (!m_store->session()) {
        if (const auto key = keyToConnect())
            switchToKey(*key);
        else if (m_store->lockedNote())
            connectOnceUnlocked();
    }
    recheckUnfinishedMigrations(*m_store, m_services.settings, &m_services.log, this);
    // Emitted right away. It does not wait for the key connection started above; switchFinished
    // reports that.
    Q_EMIT startFinished();
}

void RootView::connectOnceUnlocked()
{
    // The store was locked at the start, so nothing connected: the first listing after it is unlocked (here or
    // elsewhere) connects the remembered key as a normal start does.
    auto connection = std::make_shared<QMetaObject::Connection>();
    const auto tryConnect = [this, connection] {
        // While the store stays locked, each new listing is ignored and the handler keeps waiting.
        if (m_store->lockedNote())
            return;
        // Disconnects on the first unlocked listing, even when it then connects nothing, so the
        // handler acts once at most.
        QObject::disconnect(*connection);
        // A session or connection already started elsewhere, for instance by adding a key, takes
        // precedence over the remembered key.
        if (m_store->session() || m_store->isConnecting())
            return;
        if (const auto key = keyToConnect())
            switchToKey(*key);
    };
    *connection = connect(m_store.get(), &KeyStore::keysChanged, this, tryConnect);
}

void RootView::retryTransfer(Transfer* transfer)
{
    // Under the key the transfer was queued with: the window may show another key by now.
    if (m_services.queue)
        m_services.queue->retry(transfer);
}

QSet<QString> RootView::inProgressFileIDs() const
{
    // With no queue there are no transfers, so the set is empty.
    return m_services.queue ? m_services.queue->inProgressFileIDs() : QSet<QString>();
}

void RootView::switchToKey(const StoredKey& key)
{
    // Each switch takes a new generation. An afterConnect or bucket load still pending from an
    // earlier switch sees a newer number and stops.
    const quint64 generation = ++m_switchGeneration;
    // handled makes sure afterConnect is scheduled only once: finish can be reached from the
    // isConnectingChanged signal and from the direct call below.
    auto handled = std::make_shared<bool>(false);
    auto connection = std::make_shared<QMetaObject::Connection>();
    QPointer<RootView> self(this);
    auto finish = [self, generation, handled, connection] {
        // While the store is still connecting, finish waits for the isConnectingChanged that ends
        // the attempt.
        if (!self || *handled || self->m_store->isConnecting())
            return;
        *handled = true;
        QObject::disconnect(*connection);
        // Continue on the next turn, so a store that answers at once behaves like one that answers later.
        QTimer::singleShot(0, self, [self, generation] {
            if (self)
                self->afterConnect(generation);
        });
    };
    *connection = connect(m_store.get(), &KeyStore::isConnectingChanged, this, finish);
    // The store may finish connecting before this returns, or may never enter the connecting
    // state. The direct finish() call that follows covers both cases.
    m_store->connect(key);
    finish();
}

void RootView::afterConnect(quint64 generation)
{
    if (generation != m_switchGeneration)
        return; // a newer switch owns the window now
    // Account groups and the key menu are rebuilt, and leaveKey drops the old key's data, whether
    // or not the connection succeeded.
    m_accountGroups = m_store->accounts();
    buildKeyMenu();
    leaveKey();
    const auto session = m_store->session();
    // The connection failed: key summaries and the view are refreshed, and switchFinished is
    // emitted without loading any buckets.
    if (!session) {
        refreshKeySummaries();
        refreshView();
        Q_EMIT switchFinished();
        return;
    }
    // A key is remembered as the last one only after it has connected.
    m_services.settings.set(kLastKeyID, session->key().keyID);
    // The connection may have named the account or the key just now: the header shows those names.
    refreshView();
    QPointer<RootView> self(this);
    // The bucket-load completion checks the generation again, so a switch begun during the load
    // suppresses this switchFinished.
    loadBuckets(session, [self, generation] {
        if (!self || generation != self->m_switchGeneration)
            return;
        self->refreshKeySummaries();
        Q_EMIT self->switchFinished();
    });
}

void RootView::leaveKey()
{
    // Everything read with the old key goes: another key may not see what this one listed, nor receive a page
    // this one asked for.
    m_buckets.reset();
    if (m_browser.cache())
        m_browser.cache()->clear();
    m_browser.leaveSession();
    m_bucketsError.reset();
    m_search.clear();
    // The scope is reset only when it is not already all buckets.
    if (!m_search.scope().isAllBuckets())
        m_search.setScope(SearchScope::allBuckets());
    m_browserSearch.clear();
    m_storage.leaveSession();
    // The checked bucket IDs are collected into a list first, then each one is forgotten.
    const QList<QString> checked = m_health.findings().keys();
    for (const QString& bucketID : checked)
        m_health.forget(bucketID);
    // Goes through setSelection, so the sidebar list and the detail pane follow the cleared
    // selection.
    setSelection(std::nullopt);
}

// ---- buckets and selection ----

void RootView::loadBuckets(std::shared_ptr<B2Session> session, std::function<void()> done)
{
    // A null session loads nothing, and done is not called.
    if (!session)
        return;
    QPointer<RootView> self(this);
    m_buckets.load(session, [self, session, done] {
        if (!self || self->m_store->session() != session)
            return; // the window moved on to another key
        self->m_bucketsError = self->m_buckets.error();
        // A remembered bucket is chosen only when nothing is selected, so a selection the user
        // made during the load stands.
        if (!self->m_selection)
            self->selectRememberedBucket(session);
        self->refreshSidebar();
        if (done)
            done();
    });
}

void RootView::selectRememberedBucket(const std::shared_ptr<B2Session>& session)
{
    // The remembered bucket is stored per key under kLastBucketPrefix plus the key ID. If that
    // bucket is no longer listed, the first listed bucket is chosen; with an empty list the
    // selection stays as it is.
    const QVariant remembered = m_services.settings.value(kLastBucketPrefix + session->key().keyID);
    std::optional<SidebarItem> choice;
    if (remembered.isValid()) {
        for (const auto& bucket : m_buckets.buckets())
            if (q(bucket.bucketID) == remembered.toString()) {
                choice = SidebarItem::bucket(q(bucket.bucketID));
                break;
            }
    }
    if (!choice && !m_buckets.buckets().empty())
        choice = SidebarItem::bucket(q(m_buckets.buckets().front().bucketID));
    if (choice)
        setSelection(choice);
}

// Unlike loadBuckets it never picks a selection. Without a session it returns without calling
// done.
void RootView::reloadBuckets(std::function<void()> done)
{
    const auto session = m_store->session();
    if (!session)
        return;
    QPointer<RootView> self(this);
    m_buckets.load(session, [self, session, done] {
        if (!self || self->m_store->session() != session)
            return;
        self->m_bucketsError = self->m_buckets.error();
        self->refreshSidebar();
        if (done)
            done();
    });
}

// Unlike loadBuckets and reloadBuckets, done runs in every case: with no session, after a load for
// a key the window has left, and after a normal load.
void RootView::bucketsChanged(std::function<void()> done)
{
    const auto session = m_store->session();
    if (!session) {
        if (done)
            done();
        return;
    }
    QPointer<RootView> self(this);
    // loadBuckets hands on only when the window still shows this key; `done` must run either way.
    auto finished = std::make_shared<bool>(false);
    // The finished flag lets done run at most once, however often the load calls back.
    auto finish = [finished, done] {
        if (*finished)
            return;
        *finished = true;
        if (done)
            done();
    };
    m_buckets.load(session, [self, session, finish] {
        if (self && self->m_store->session() == session) {
            self->m_bucketsError = self->m_buckets.error();
            if (!self->m_selection)
                self->selectRememberedBucket(session);
            self->refreshSidebar();
        }
        finish();
    });
}

void RootView::forgetAudit(const QString& bucketID)
{
    Q_EMIT auditForgotten(bucketID);
}

void RootView::bucketGone(const QString& bucketID, std::function<void()> done)
{
    // The browser, the storage scan and the unfinished-uploads list may each find the same bucket gone: one
    // notice, one reload. Bucket IDs are never reused, so a reported ID stays reported.
    if (m_reportedGone.contains(bucketID)) {
        if (done)
            done();
        return;
    }
    m_reportedGone.insert(bucketID);
    // The name falls back to the ID when the bucket is missing from the current listing.
    QString name = bucketID;
    for (const auto& bucket : m_buckets.buckets())
        if (q(bucket.bucketID) == bucketID) {
            name = q(bucket.bucketName);
            break;
        }
    QPointer<RootView> self(this);
    auto after = [self, bucketID, name, done] {
        if (!self) {
            if (done)
                done();
            return;
        }
        // The selection is cleared only if it is this very bucket.
        if (self->m_selection && *self->m_selection == SidebarItem::bucket(bucketID))
            self->setSelection(std::nullopt);
        self->m_services.log.record(nuvelo::B2LogLevel::notice, QStringLiteral("bucket"),
                                    name + QStringLiteral(" no longer exists at Backblaze; removed from the list"));
        if (done)
            done();
    };
    // With a session, after runs from the reload's completion, once the listing has dropped the
    // bucket. Without a session it runs at once.
    if (m_store->session())
        reloadBuckets(after);
    else
        after();
}

void RootView::setSelection(const std::optional<SidebarItem>& item)
{
    // For the same item, the list is only brought back in line with m_selection. selectionChanged
    // and refreshDetail are skipped.
    if (m_selection == item) {
        m_sidebar->list()->setSelection(m_selection);
        return;
    }
    m_selection = item;
    m_sidebar->list()->setSelection(item);
    selectionChanged();
    refreshDetail();
}

void RootView::selectionChanged()
{
    // std::exchange consumes the reveal prefix, so it applies only to this selection and not to
    // later ones.
    const std::optional<QString> prefix = std::exchange(m_revealPrefix, std::nullopt);
    QPointer<RootView> self(this);
    const auto selection = m_selection;
    // Runs on the next turn. The comparison below drops it if another selection has been made in
    // the meantime.
    QTimer::singleShot(0, this, [self, selection, prefix] {
        // A later selection has already taken over: this one lands nowhere.
        if (!self || self->m_selection != selection)
            return;
        const nuvelo::B2Bucket* bucket = self->selectedBucket();
        const auto session = self->m_store->session();
        if (!bucket || !session)
            return;
        // The bucket is remembered per key, for selectRememberedBucket on the next connect with
        // that key.
        self->m_services.settings.setValue(kLastBucketPrefix + session->key().keyID, q(bucket->bucketID));
        self->m_browser.open(*bucket, session, prefix);
        self->m_unfinished.load(*bucket, session);
    });
}

void RootView::showRequestedSurface()
{
    // The surface enum maps one-to-one onto sidebar sections; kind starts as buckets, in case no
    // case matches.
    const auto requested = m_services.context.requested();
    if (!requested)
        return;
    using K = SidebarItem::Kind;
    K kind = K::buckets;
    switch (*requested) {
    case AccountSurface::buckets:
        kind = K::buckets;
        break;
    case AccountSurface::storage:
        kind = K::storage;
        break;
    case AccountSurface::keys:
        kind = K::keys;
        break;
    case AccountSurface::search:
        kind = K::search;
        break;
    case AccountSurface::migrations:
        kind = K::migrations;
        break;
    case AccountSurface::replications:
        kind = K::replications;
        break;
    }
    setSelection(SidebarItem::section(kind));
}

void RootView::revealFolder(const QString& bucketID, const QString& prefix)
{
    // The bucket is already open: the browser moves to the nearest prefix it can reach and lists
    // again, with no new selection.
    if (m_selection && *m_selection == SidebarItem::bucket(bucketID)) {
        m_browser.setPrefix(m_browser.reachablePrefix(prefix));
        m_browser.load();
        return;
    }
    // An empty prefix is stored as nullopt, so the browser opens at its default place.
    m_revealPrefix = prefix.isEmpty() ? std::nullopt : std::optional<QString>(prefix);
    setSelection(SidebarItem::bucket(bucketID));
}

void RootView::openBucket(const QString& bucketID)
{
    setSelection(SidebarItem::bucket(bucketID));
}

// ---- views ----

void RootView::refreshView()
{
    const bool welcome = showsWelcome();
    // A locked store lists no keys: the welcome screen says so rather than suggest there are none, and offers
    // to unlock it.
    QPointer<RootView> unlocking(this);
    // The note is empty when the store is not locked. The unlock callback calls done whether or
    // not unlocking raised an error, because the exception_ptr is not inspected.
    m_welcome->setNote(m_store->lockedNote().value_or(QString()), [unlocking](std::function<void()> done) {
        if (unlocking)
            unlocking->m_store->unlockStore([done](std::exception_ptr) { done(); });
        else
            done();
    });
    m_welcome->setVisible(welcome);
    m_splitter->setVisible(!welcome); // hidden from everything, accessibility included, but kept built
    if (welcome) {
        // The overlay is resized and raised above the splitter every time it shows.
        placeWelcome();
        m_welcome->raise();
    }
    refreshHeader();
    refreshSidebar();
    refreshDetail();
    // An open popover is updated in place. Fields not set here, such as the height ceiling, keep
    // their current values.
    if (m_popover && m_switcherOpen) {
        const KeySwitcherModel model = switcherModel();
        const auto shown = displayedKey();
        KeySwitcherPopover::Content content = m_popover->content();
        content.card = shown ? std::optional<KeySwitcherCard>(model.card(*shown)) : std::nullopt;
        content.groups = model.groups(shown);
        content.revokedCount = static_cast<int>(model.revokedKeys().size());
        m_popover->setContent(content);
    }
}

void RootView::refreshHeader()
{
    const bool hasKeys = !m_store->keys().isEmpty();
    // The header's parent is headerBox, so the whole box with its margins hides when no keys are
    // stored.
    m_header->parentWidget()->setVisible(hasKeys);
    const KeySwitcherModel model = switcherModel();
    m_header->setContent(model.headerContent(displayedKey()));
    m_header->setOpen(m_switcherOpen);
}

void RootView::refreshSidebar()
{
    SidebarList::Content content;
    content.hasSession = m_store->session() != nullptr;
    content.buckets = m_buckets.buckets();
    content.isLoading = m_buckets.isLoading();
    content.error = m_bucketsError;
    // The sidebar calls this for each bucket and gets the current health summary for it.
    content.healthWarning = [this](const QString& bucketID) { return m_health.summary(bucketID); };
    m_sidebar->list()->setContent(content);
    m_sidebar->list()->setSelection(m_selection);
}

void RootView::refreshDetail()
{
    DetailRouter::State state;
    state.inputs.hasSession = m_store->session() != nullptr;
    state.inputs.keysEmpty = m_store->keys().isEmpty();
    state.inputs.isConnecting = m_store->isConnecting();
    state.inputs.hasFailure = m_store->connectionFailure().has_value();
    state.inputs.selection = m_selection;
    const nuvelo::B2Bucket* bucket = selectedBucket();
    state.inputs.selectedBucketListed = bucket != nullptr;
    state.failure = m_store->connectionFailure();
    if (const auto& last = m_store->lastAttempted())
        state.lastAttemptedLabel = last->label;
    state.storedKeyCount = static_cast<int>(m_store->keys().size());
    if (const auto& session = m_store->session())
        state.sessionKeyID = session->key().keyID;
    // The name of the bucket open in the browser comes first; otherwise the selected bucket's name
    // is used, when that bucket is listed.
    if (const auto& open = m_browser.bucket())
        state.browserBucketName = q(open->bucketName);
    else if (bucket)
        state.browserBucketName = q(bucket->bucketName);
    state.browserPrefix = m_browser.prefix();
    m_detail->update(state);
}

void RootView::keysChanged()
{
    // The key menu is rebuilt only after start-up; before that, only the view refreshes.
    if (m_appeared) {
        m_accountGroups = m_store->accounts();
        buildKeyMenu();
    }
    if (m_switcherOpen) {
        // The open switcher's shared mark follows the listing that just landed.
        const auto shown = displayedKey();
        m_switcherSharedKeyID.reset();
        if (shown && m_store->isShared(shown->keyID))
            m_switcherSharedKeyID = shown->keyID;
    }
    refreshView();
}

// The welcome overlay covers the whole view; resizeEvent calls this again so it keeps that size.
void RootView::placeWelcome()
{
    m_welcome->setGeometry(rect());
}

void RootView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    placeWelcome();
}

bool RootView::eventFilter(QObject* watched, QEvent* event)
{
    // Every event goes to the base class; nothing is filtered here.
    return QWidget::eventFilter(watched, event);
}

// ---- key menu and key actions ----

void RootView::buildKeyMenu()
{
    const KeySwitcherModel model = switcherModel();
    // The key menu, the current key and the select and add callbacks are published to AppContext.
    // The callbacks hold a QPointer, so they do nothing once the window is gone.
    m_services.context.setKeyMenu(model.keyMenu());
    const auto shown = displayedKey();
    m_services.context.setCurrentKeyID(shown ? std::optional<QString>(shown->keyID) : std::nullopt);
    QPointer<RootView> self(this);
    m_services.context.setSelectKey([self](const QString& keyID) {
        if (self)
            self->selectKey(keyID);
    });
    m_services.context.setAddKey([self] {
        if (self)
            self->openAddKey();
    });
}

void RootView::selectKey(const QString& keyID)
{
    // An ID not among the stored keys is ignored.
    for (const auto& key : m_store->keys()) {
        if (key.keyID == keyID) {
            switchToKey(key);
            return;
        }
    }
}

void RootView::openAddKey()
{
    // At most one add-key sheet is visible at a time; a second request while one is showing does
    // nothing.
    for (const AddKeyView* open : findChildren<AddKeyView*>())
        if (open->isVisible())
            return;
    // The completion belongs to the window, not the sheet: an add cancelled while it is checked still finishes.
    QPointer<RootView> self(this);
    // The completion ignores the string it is passed and reads the new state from the store
    // instead.
    auto* sheet = new AddKeyView(*m_store, std::nullopt, true, [self](const QString&) {
        if (self)
            self->finishAddingKey();
    }, this);
    sheet->open();
}

void RootView::finishAddingKey()
{
    QPointer<RootView> self(this);
    // Runs on the next turn. If the add left no session, nothing is remembered or loaded.
    QTimer::singleShot(0, this, [self] {
        if (!self)
            return;
        const auto session = self->m_store->session();
        if (!session)
            return;
        // Bumping the generation makes any afterConnect still pending from an earlier switch a
        // no-op.
        ++self->m_switchGeneration; // the added key is now the window's key
        self->m_services.settings.set(kLastKeyID, session->key().keyID);
        self->m_accountGroups = self->m_store->accounts();
        self->buildKeyMenu();
        self->loadBuckets(session, [self] {
            if (self) {
                self->refreshKeySummaries();
                Q_EMIT self->switchFinished();
            }
        });
    });
}

void RootView::retryLastKey()
{
    if (const auto& last = m_store->lastAttempted()) {
        // The key is copied before the deferral. Because the timer's context is this view, Qt
        // drops the call if the view is destroyed first.
        const StoredKey key = *last;
        QTimer::singleShot(0, this, [this, key] { switchToKey(key); });
    }
}

// ---- key summaries ----

std::optional<KeySummary> RootView::refreshKeySummary(const StoredKey& key) const
{
    // Built without the key-facts callback, so summaries never recurse into keySummary.
    const KeySwitcherModel model(*m_store, m_accountGroups, m_buckets.buckets(), m_switcherSharedKeyID);
    auto bucketName = [&model](const QString& id) { return model.bucketName(id); };
    const auto& session = m_store->session();
    // The connected key is summarised from its sign-in authorization. It counts as the master key
    // when its ID equals the account ID.
    if (session && session->key().keyID == key.keyID) {
        const auto& auth = session->authorization();
        const bool master = session->key().keyID == QString::fromStdString(auth.accountID);
        return KeySummary::fromAuthorization(auth, master, model.listedKey(key.keyID, key.accountID), bucketName);
    }
    // Other keys need an entry in the key listing, otherwise there is no fresh summary. The region
    // is taken from the current session when one exists.
    const auto listed = model.listedKey(key.keyID, key.accountID);
    if (!listed)
        return std::nullopt;
    return KeySummary::fromKey(*listed, session ? regionOfAuthorization(session->authorization()) : std::nullopt,
                               bucketName);
}

std::optional<KeySummary> RootView::keySummary(const StoredKey& key) const
{
    const auto fresh = refreshKeySummary(key);
    const auto cached = m_keySummaries.constFind(key.keyID);
    const std::optional<KeySummary> old =
        cached == m_keySummaries.constEnd() ? std::nullopt : std::optional<KeySummary>(*cached);
    // A fresh summary is merged over the cached one. Without one, a master key gets a master
    // summary that keeps the cached region, and any other key keeps its cached summary or none.
    if (fresh)
        return fresh->merging(old);
    if (KeySwitcherModel::isMaster(key))
        return KeySummary::master(old ? old->region : std::nullopt);
    return old;
}

void RootView::refreshKeySummaries()
{
    // Cached summaries are read from settings once per view, on the first refresh.
    if (!m_hasLoadedKeySummaries) {
        m_keySummaries = loadKeySummaries(m_services.settings);
        m_hasLoadedKeySummaries = true;
    }
    // The new map covers only the keys stored now, so summaries of removed keys drop out. A key
    // with no fresh summary keeps its cached one.
    QMap<QString, KeySummary> next;
    for (const auto& key : m_store->keys()) {
        const auto cached = m_keySummaries.constFind(key.keyID);
        const std::optional<KeySummary> old =
            cached == m_keySummaries.constEnd() ? std::nullopt : std::optional<KeySummary>(*cached);
        if (const auto fresh = refreshKeySummary(key))
            next.insert(key.keyID, fresh->merging(old));
        else if (old)
            next.insert(key.keyID, *old);
    }
    // Settings are written only when some summary actually changed.
    if (next != m_keySummaries) {
        m_keySummaries = next;
        saveKeySummaries(m_services.settings, m_keySummaries);
    }
}

KeySwitcherModel RootView::switcherModel() const
{
    // The facts callback derives display text from keySummary. It returns nullopt for keys with no
    // summary, fresh or cached.
    return KeySwitcherModel(*m_store, m_accountGroups, m_buckets.buckets(), m_switcherSharedKeyID,
                            [this](const StoredKey& key, const QDateTime& now) -> std::optional<KeyFacts> {
                                const auto summary = keySummary(key);
                                if (!summary)
                                    return std::nullopt;
                                const CapabilitySet capabilities = summary->capabilitySet();
                                KeyFacts facts;
                                facts.region = summary->region;
                                facts.permits = KeySummary::permitsText(capabilities);
                                facts.reaches = KeySummary::reachText(*summary);
                                facts.reachShort = KeySummary::reachShort(*summary);
                                facts.presetLabel = KeySummary::presetLabel(capabilities);
                                facts.expiryText = KeySummary::expiryText(*summary, now);
                                facts.expiryFlag = KeySummary::expiryFlag(*summary, now);
                                return facts;
                            });
}

// ---- dialogs ----

QList<StoredKey> RootView::revokedKeys() const
{
    return switcherModel().revokedKeys();
}

QString RootView::revokedKeysMessage() const
{
    const auto keys = revokedKeys();
    QStringList labels;
    bool shared = false;
    for (const auto& key : keys) {
        labels << key.label;
        if (!shared && m_store->isShared(key.keyID))
            shared = true;
    }
    // For example, labels "a" and "b" with neither shared give "a, b. These were revoked …",
    // ending the second sentence with "holds." rather than the shared clause.
    return labels.join(QStringLiteral(", ")) + QStringLiteral(". These were revoked at Backblaze, so they cannot sign in again. ")
        + QStringLiteral("Removing them forgets the secrets this computer holds")
        + (shared ? QStringLiteral(", those marked as shared included.") : QStringLiteral("."))
        + QStringLiteral(" Nothing at Backblaze changes: they are already gone there.");
}

void RootView::confirmRevokedRemoval()
{
    const auto keys = revokedKeys();
    QPointer<RootView> self(this);
    // The count and message are computed when the dialog opens. On confirm, the revoked keys are
    // recomputed and each one is deleted.
    KeyDialogs::openRevokedRemoval(this, static_cast<int>(keys.size()), revokedKeysMessage(), [self] {
        if (!self)
            return;
        for (const auto& key : self->revokedKeys())
            self->m_store->deleteKey(key.keyID, key.accountID);
        self->m_accountGroups = self->m_store->accounts();
        self->buildKeyMenu();
        self->refreshView();
    }, {});
}

void RootView::beginAccountRename()
{
    const auto session = m_store->session();
    if (!session)
        return;
    const QString name = m_store->currentAccountName().value_or(QString());
    // The account ID is captured when the dialog opens, so the rename applies to that account even
    // if the session changes before the user confirms.
    const QString accountID = session->accountID();
    QPointer<RootView> self(this);
    KeyDialogs::openAccountRename(this, name, name, [self, accountID](const QString& text) {
        if (!self)
            return;
        self->m_store->renameAccount(accountID, text);
        self->m_accountGroups = self->m_store->accounts();
        self->buildKeyMenu();
        self->refreshView();
    }, {});
}

void RootView::beginKeyRename(const StoredKey& key)
{
    const KeySwitcherModel model = switcherModel();
    const BackblazeName name = model.backblazeName(key);
    // A Backblaze name is offered only when the listing gives this key a name.
    const std::optional<QString> backblaze =
        name.kind == BackblazeName::Kind::named ? std::optional<QString>(name.name) : std::nullopt;
    // An unnamed key opens with an empty field instead of the placeholder label.
    const QString text = key.label == KeyStore::unnamedKeyLabel ? QString() : key.label;
    QPointer<RootView> self(this);
    KeyDialogs::openKeyRename(
        this, key.label, text, KeySwitcherModel::isMaster(key), backblaze,
        [self, key](const QString& newName) {
            if (self)
                self->m_store->renameKey(key.keyID, key.label, newName);
        },
        [self, key, backblaze] {
            // The second action renames the key to its Backblaze name, when one was found.
            if (self && backblaze)
                self->m_store->renameKey(key.keyID, key.label, *backblaze);
        },
        {});
}

void RootView::beginKeyRemoval(const StoredKey& key)
{
    QPointer<RootView> self(this);
    auto remove = [self, key] {
        if (self)
            self->forgetKey(key);
    };
    // Keys the store marks as shared get their own removal dialog.
    if (m_store->isShared(key.keyID))
        KeyDialogs::openSharedRemoval(this, key.label, remove, {});
    else
        KeyDialogs::openKeyRemoval(this, key.label, remove, {});
}

void RootView::forgetKey(const StoredKey& key)
{
    const auto session = m_store->session();
    // Whether the key is in use is worked out before the delete, because deleting the key in use
    // ends its session.
    const bool inUse = session && session->key().keyID == key.keyID;
    m_store->deleteKey(key.keyID, key.accountID); // the key in use takes its session, and what it read, along
    // After removing the key in use, the next key is picked by preferredKey and connected on a
    // later turn. With no keys left, nothing connects and refreshView shows the welcome screen.
    if (inUse && !m_store->keys().isEmpty()) {
        const QVariant stored = m_services.settings.value(QString::fromLatin1(kLastKeyID.name));
        const auto next = preferredKey(m_store->keys(), stored.isValid() ? std::optional<QString>(stored.toString())
                                                                          : std::nullopt);
        if (next) {
            const StoredKey chosen = *next;
            QTimer::singleShot(0, this, [this, chosen] { switchToKey(chosen); });
        }
    }
    refreshView();
}

void RootView::inspectKey(const StoredKey& key)
{
    const KeySwitcherModel model = switcherModel();
    std::optional<nuvelo::B2ApplicationKey> listed = model.listedKey(key.keyID, key.accountID);
    const BackblazeName named = model.backblazeName(key);
    std::optional<QString> backblazeName;
    // The Backblaze name is offered as an action only when it differs from the stored label.
    if (named.kind == BackblazeName::Kind::named && named.name != key.label)
        backblazeName = named.name;
    KeyDetailsView::Inputs in;
    in.buckets = m_buckets.buckets();
    in.isStored = true;
    in.storedLabel = key.label;
    const auto session = m_store->session();
    // The current key, if missing from the listing, is described from its sign-in authorization.
    // That description is marked as coming from sign-in unless the key is the master key.
    if (session && session->key().keyID == key.keyID) {
        const auto& auth = session->authorization();
        in.isCurrent = true;
        in.isMaster = key.keyID == q(auth.accountID);
        if (listed) {
            in.key = *listed;
        } else {
            in.key.applicationKeyID = key.keyID.toStdString();
            in.key.keyName = key.label.toStdString();
            in.key.accountID = auth.accountID;
            in.key.capabilities = auth.storage.allowed.capabilities;
            for (const auto& bucket : auth.storage.allowed.buckets)
                in.key.bucketIDs.push_back(bucket.id);
            in.key.namePrefix = auth.storage.allowed.namePrefix;
            in.describedBySignIn = !in.isMaster;
        }
    } else if (listed) {
        in.key = *listed;
    } else {
        // A key that is neither current nor listed has nothing to show, so no sheet opens.
        return;
    }
    if (backblazeName) {
        QPointer<RootView> self(this);
        const QString name = *backblazeName;
        in.useBackblazeName = [self, key, name] {
            if (self)
                self->m_store->renameKey(key.keyID, key.label, name);
        };
    }
    auto* sheet = new KeyDetailsView(std::move(in), this);
    // The sheet deletes itself when closed; this view keeps no pointer to it.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
}

// ---- key switcher ----

bool RootView::isSwitcherOpen() const
{
    return m_switcherOpen;
}

void RootView::setSwitcherOpen(bool open)
{
    // m_popover is cleared before hide, so the popover's closed handler, which compares against
    // m_popover, does not close the switcher a second time.
    if (!open) {
        m_switcherOpen = false;
        m_header->setOpen(false);
        if (m_popover) {
            KeySwitcherPopover* popover = m_popover;
            m_popover = nullptr;
            popover->hide();
            popover->deleteLater();
        }
        return;
    }
    // Opening a switcher that is already open does nothing.
    if (m_switcherOpen)
        return;
    // The keys are read afresh every time it opens; it shows the last listing until the fresh one lands (then
    // keysChanged updates it in place).
    m_store->reload();
    m_accountGroups = m_store->accounts();
    buildKeyMenu();
    const auto shown = displayedKey();
    m_switcherSharedKeyID.reset();
    if (shown && m_store->isShared(shown->keyID))
        m_switcherSharedKeyID = shown->keyID;

    // The ceiling is the room below the header, less 32, but at least 380. For example, a header
    // bottom at 200 and a screen bottom at 1079 give 847; a header bottom at 700 and a screen
    // bottom at 900 give 168, which is raised to 380.
    double ceiling = 560;
    if (QScreen* screen = m_header->screen(); screen && m_header->window()) {
        const int bottom = m_header->mapToGlobal(QPoint(0, m_header->height())).y();
        const int floor = screen->availableGeometry().bottom();
        ceiling = std::max(380, floor - bottom - 32);
    }

    const KeySwitcherModel model = switcherModel();
    KeySwitcherPopover::Content content;
    if (shown)
        content.card = model.card(*shown);
    content.groups = model.groups(shown);
    content.revokedCount = static_cast<int>(model.revokedKeys().size());
    content.ceiling = ceiling;

    QPointer<RootView> self(this);
    // Each action closes the popover first and acts on a later turn, after it has gone.
    auto later = [self](std::function<void(RootView&)> effect) {
        if (!self)
            return;
        self->setSwitcherOpen(false);
        QTimer::singleShot(0, self, [self, effect] {
            if (self)
                effect(*self);
        });
    };
    KeySwitcherActions actions;
    actions.switchTo = [later](const StoredKey& key) { later([key](RootView& v) { v.switchToKey(key); }); };
    actions.info = [later](const StoredKey& key) { later([key](RootView& v) { v.inspectKey(key); }); };
    actions.rename = [later](const StoredKey& key) { later([key](RootView& v) { v.beginKeyRename(key); }); };
    actions.remove = [later](const StoredKey& key) { later([key](RootView& v) { v.beginKeyRemoval(key); }); };
    actions.removeRevoked = [later] { later([](RootView& v) { v.confirmRevokedRemoval(); }); };
    actions.addKey = [later] { later([](RootView& v) { v.openAddKey(); }); };
    actions.retry = [later] { later([](RootView& v) { v.retryLastKey(); }); };

    // The open state is set before the popover is built, so a refreshView in between updates this
    // popover's content.
    m_switcherOpen = true;
    m_header->setOpen(true);
    auto* popover = new KeySwitcherPopover(content, actions, this);
    m_popover = popover;
    // A closed signal from a popover that has already been replaced is ignored.
    connect(popover, &KeySwitcherPopover::closed, this, [this, popover] {
        if (m_popover == popover)
            setSwitcherOpen(false);
    });
    popover->popUp(m_header);
}
