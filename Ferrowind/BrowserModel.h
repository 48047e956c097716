#pragma once

#include "Ferrowind/BackgroundTask.h"
#include "Ferrowind/BrowserRows.h"
#include "Ferrowind/ConfirmedWork.h"
#include "Ferrowind/B2Session.h"
#include "Ferrowind/ListingCache.h"
#include "Ferrowind/TableSort.h"

#include "Nuvelo/account/B2Bucket.h"
#include "Nuvelo/core/B2Log.h"
#include "Nuvelo/files/B2FileVersion.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

class ActivityLog;

// The sortable columns of the browser's table, by the model column they sort (the pane's table model uses the
// same numbers), so that a TableSort order is directly an order for BrowserModel::sortedRows.
enum BrowserColumn : int { name = 0, size, modified, state, replication, checksum };

namespace BrowserSortValues {
// The values the browser's columns sort by.
std::int64_t modifiedMillis(const nuvelo::B2FileVersion& entry); // source modified time, else upload time
int stateRank(const nuvelo::B2FileVersion& entry);
QString replicationText(const nuvelo::B2FileVersion& entry);
int checksumRank(const nuvelo::B2FileVersion& entry);
} // namespace BrowserSortValues

// True for the zero-byte ".bzEmpty" file that keeps an empty folder alive.
bool isFolderPlaceholder(const nuvelo::B2FileVersion& entry);

// The object browser's model, one per window: the open bucket and folder, the listing mode, the entries fetched
// page by page with their loading, continuation and error state, the memoised views the table shows, and the
// file actions that change the bucket. GUI thread only. Every operation returns at once; the ones that wait for
// B2 take `done`, run on the GUI thread when they have ended. A first-page load supersedes the page request
// still out (its answer is never shown or cached); a load-more waits its turn (it is dropped while one runs).
class BrowserModel : public QObject {
    Q_OBJECT

public:
    enum class Mode { current, allVersions };
    static QString modeText(Mode mode); // "Current", "All Versions"

    using Done = std::function<void()>;
    using DidWrite = std::function<void(const QString& bucketID)>;
    using BucketGone = std::function<void(const QString& bucketID, Done done)>;

    struct Breadcrumb {
        QString name;
        QString prefix;
        friend bool operator==(const Breadcrumb&, const Breadcrumb&) = default;
    };

    explicit BrowserModel(ActivityLog* log = nullptr, QObject* parent = nullptr);
    ~BrowserModel() override;

    // ---- listing state ----
    Mode mode() const { return m_mode; }
    // A different mode loads the folder in that mode; the same mode does nothing.
    void setMode(Mode mode);
    const BrowserRows& entries() const { return m_entries; }
    void setEntries(BrowserRows entries);
    quint64 listingVersion() const { return m_listingVersion; }
    // Bumped when the entries are replaced rather than appended to: within one epoch (and mode) a page only adds
    // rows at the end of listed(), and every earlier row keeps its position.
    quint64 entriesEpoch() const { return m_entriesEpoch; }
    bool isLoading() const { return m_isLoading; }
    bool hasMore() const { return m_hasMore; }
    const std::optional<QString>& error() const { return m_error; }
    void setError(const std::optional<QString>& error);
    const QString& prefix() const { return m_prefix; }
    // Whoever sets the prefix calls load().
    void setPrefix(const QString& prefix);
    // The folder to show for `folder` that the session's key may list: a key limited to "team/s" may not list
    // "team/" or the top of the bucket, and shows its own prefix instead.
    QString reachablePrefix(const QString& folder) const;
    const std::shared_ptr<B2Session>& session() const { return m_session; }
    const std::optional<nuvelo::B2Bucket>& bucket() const { return m_bucket; }
    const std::optional<QString>& nextName() const { return m_nextName; }
    const std::optional<QString>& nextID() const { return m_nextID; }
    const std::shared_ptr<ListingCache>& cache() const { return m_cache; }
    void setCache(std::shared_ptr<ListingCache> cache);
    const std::optional<QDateTime>& cachedAt() const { return m_cachedAt; }
    void setDidWrite(DidWrite didWrite);
    void setOnBucketGone(BucketGone onBucketGone);

    // ---- action state ----
    bool isMutating() const { return m_isMutating; }
    const QSet<QString>& inFlight() const { return m_inFlight; }
    // A delete-every-version run is under way (and not yet stopped).
    bool isDeleting() const { return m_deleting != nullptr; }

    // ---- listing operations ----
    // Shows the bucket at `prefix`, else at the key's name-prefix restriction, else at its top.
    void open(const nuvelo::B2Bucket& bucket, std::shared_ptr<B2Session> session,
              const std::optional<QString>& prefix = std::nullopt, Done done = {});
    // Shows the cached listing of the bucket, prefix and mode, or fetches its first page.
    void load(Done done = {});
    // One page: the first when `reset`, else the one after nextName (and nextID).
    void loadPage(bool reset, Done done = {});
    // The window's key changed: the session goes, the page request still out is stopped (its answer, made for
    // the old key, is never shown or cached) and the old key's listing leaves the view. The next open() brings
    // the new session.
    void leaveSession();
    // Drops this folder's cached listings and fetches its first page again.
    void reload(Done done = {});
    // After an upload: drops every cached listing of the bucket, then reload().
    void reloadDroppingCache(Done done = {});
    // After a bulk delete: drops the bucket's cached listings, tells didWrite, then reload().
    void bulkDeleteFinished(Done done = {});
    void goUp(Done done = {});
    bool canGoUp() const;
    QList<Breadcrumb> breadcrumbs() const;

    // ---- views (memoised per change of entries, mode and order) ----
    // The entries as shown in this mode (Current leaves out folder placeholders). The entries themselves unless
    // Current mode meets a placeholder; a page only extends it.
    const BrowserRows& listed() const;
    // Positions in listed(), sorted: folder rows first, then by the order's columns in turn, rows that tie in
    // listing order. An empty order sorts by name. A page's rows are sorted and put in place among the earlier
    // ones; only a new listing, mode or order sorts every row.
    const std::vector<int>& sortedRows(const SortOrder& order) const;
    QList<nuvelo::B2FileVersion> sorted(const SortOrder& order) const;
    // Where the listed row at `position` stands in sortedRows(order), or -1: a binary search by the order itself.
    int sortedIndexOf(const SortOrder& order, int position) const;
    // Whether sortedRows(order) is at hand without sorting the rows listed so far again.
    bool hasSortedRows(const SortOrder& order) const;
    // Sorts the rows listed now by `order` on the pool; `done` runs on the GUI thread once sortedRows(order) is at
    // hand (any rows listed meanwhile are then only put in their places). A newer call drops an older sort's
    // `done`; a sort that a new listing or mode overtook is not kept, and sortedRows() sorts that listing itself.
    void sortInBackground(const SortOrder& order, std::function<void()> done);
    // The position in listed() of the row with this identity (the first, should two share it), or -1. One index
    // per listing and mode, extended as pages arrive: the selection rules, the row menu and the table look rows
    // up here instead of walking the listing.
    int listedPosition(const QString& id) const;
    static const SortOrder& defaultOrder();

    // ---- file actions ----
    // What the quit question says of files being deleted, hidden or unhidden: they stop between requests.
    static QString fileWorkQuitParagraph();
    void deleteVersion(const nuvelo::B2FileVersion& version, Done done = {});
    // Deletes every stored version of exactly this name; returns at once while one such run is going.
    void deleteAllVersions(const QString& fileName, Done done = {});
    // Asks the run to stop before its next deletion (the one in progress finishes).
    void stopDeleting();
    void hide(const nuvelo::B2FileVersion& version, Done done = {});
    // Hides each file in turn, the next once B2 has answered the last; the model lists its folder again at the end.
    void hideAll(const QList<nuvelo::B2FileVersion>& rows);
    void makeCurrent(const nuvelo::B2FileVersion& version, Done done = {});
    // Makes the folder `name` (trimmed here) inside the open folder.
    void createFolder(const QString& name, Done done = {});
    // The loaded entries of exactly this name, folder rows left out, in listing order.
    QList<nuvelo::B2FileVersion> versions(const QString& fileName) const;
    // Shows and logs a failed share-link attempt.
    void reportShareFailure(std::exception_ptr error);

    // The text shown for a failure: a B2Error's description, else what() of the exception.
    static QString errorText(std::exception_ptr error);
    // "3 versions, 1.2 KB. This cannot be undone." / "Stopped after 1 version, …": the delete-all summaries.
    static QString deletedSummary(std::int64_t count, std::int64_t bytes);
    static QString stoppedSummary(std::int64_t count, std::int64_t bytes);

Q_SIGNALS:
    void modeChanged();
    void entriesChanged();
    void isLoadingChanged();
    void isMutatingChanged();
    void inFlightChanged();
    void deletingChanged();
    void errorChanged();
    void hasMoreChanged();
    void prefixChanged();
    void sessionChanged();
    void bucketChanged();
    void nextNameChanged();
    void nextIDChanged();
    void cacheChanged();
    void cachedAtChanged();
    void didWriteChanged();
    void onBucketGoneChanged();

private:
    struct Action;
    using Work = std::function<std::optional<QString>(nuvelo::B2Client&, const nuvelo::B2Bucket&, std::stop_token)>;

    void setIsLoading(bool value);
    void setHasMore(bool value);
    void setNext(const std::optional<QString>& name, const std::optional<QString>& id);
    void setCachedAt(const std::optional<QDateTime>& at);
    void setIsMutating(bool value);
    void setBucket(const std::optional<nuvelo::B2Bucket>& bucket);
    void appendPage(std::vector<nuvelo::B2FileVersion> files);
    QString restrictionPrefix() const;
    void finishPageWaiters();

    // Runs a change as confirmed work (ConfirmedWork) of `kind`: it goes on and is logged whether or not this model
    // still exists; the model learns the outcome while it does.
    void perform(std::optional<ConfirmedWork::Kind> kind, QString label, QStringList ids, nuvelo::B2LogLevel level,
                 Work work, Done done);
    void beginAction(const QStringList& ids);
    // After a change B2 made: the cached listings go, and the folder is listed again before `done`.
    void afterWrite(const QString& bucketID, const QStringList& ids, std::optional<QString> failure, Done done);
    void finishAction(const QStringList& ids);

    ActivityLog* m_log;
    Mode m_mode = Mode::current;
    BrowserRows m_entries;
    quint64 m_listingVersion = 0;
    bool m_isLoading = false;
    bool m_isMutating = false;
    QSet<QString> m_inFlight;
    std::shared_ptr<std::stop_source> m_deleting;
    std::optional<QString> m_error;
    bool m_hasMore = false;
    QString m_prefix;
    std::shared_ptr<B2Session> m_session;
    std::optional<nuvelo::B2Bucket> m_bucket;
    std::optional<QString> m_nextName;
    std::optional<QString> m_nextID;
    std::shared_ptr<ListingCache> m_cache;
    std::optional<QDateTime> m_cachedAt;
    DidWrite m_didWrite;
    BucketGone m_onBucketGone;

    qsizetype m_placeholders = 0; // folder placeholders among m_entries
    // listed() in Current mode once the entries hold a placeholder: valid for one epoch; `covered` entries are in it.
    struct ListedMemo {
        quint64 epoch = 0;
        qsizetype covered = 0;
        BrowserRows rows;
    };
    mutable std::optional<ListedMemo> m_listedMemo;
    // Memo of sortedRows(): valid for one entries epoch, mode and order; `covered` rows of listed() are in `rows`.
    // The sort keys that cost a conversion are made once per row.
    struct SortedMemo {
        quint64 epoch = 0;
        Mode mode = Mode::current;
        SortOrder order;
        qsizetype covered = 0;
        std::vector<int> rows;
        std::vector<char> folder;          // isFolder() of each listed row
        std::vector<QString> nameKeys;     // fileNameSortKey of each listed row, when the order has the name
        std::vector<std::int64_t> modified; // modifiedMillis of each listed row, when the order has it
    };
    mutable std::optional<SortedMemo> m_sortedMemo;
    static bool sortsBefore(const SortedMemo& memo, const BrowserRows& rows, int a, int b);
    // Brings the memo's sorted rows up to every row of `rows`; touches nothing else, so a worker may run it.
    static void extendSorted(SortedMemo& memo, const BrowserRows& rows);
    // Index behind listedPosition(): valid for one entries epoch and mode; `covered` rows of listed() are in it.
    // An open-addressing table of positions, with each row's identity hash kept so that growing it never reads
    // the rows again.
    struct PositionMemo {
        quint64 epoch = 0;
        Mode mode = Mode::current;
        qsizetype covered = 0;
        std::vector<quint32> hashes; // of each listed row's identity
        std::vector<int> slots;      // positions; -1 is empty
    };
    mutable std::optional<PositionMemo> m_positionMemo;
    const PositionMemo& positions() const;
    quint64 m_entriesEpoch = 0; // bumped when entries are replaced rather than appended to

    BackgroundTask m_pages{this};
    BackgroundTask m_sorts{this};
    std::vector<Done> m_pageWaiters;
};
