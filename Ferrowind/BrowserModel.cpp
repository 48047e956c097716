/*
 * Lists one folder of a bucket through the session's client and keeps its rows, then serves views
 * of them, and runs the writes that change the bucket. Loading begins with open or load. A cached
 * listing is used when there is one; otherwise pages of up to 1000 entries are fetched in turn,
 * each appended whole with appendPage. Three memos sit on top of the stored rows: the listed rows
 * (placeholders dropped in Current mode), an identity-to-position hash table and a sort order.
 * setEntries bumps m_entriesEpoch and throws the memos away, while appendPage leaves the epoch
 * alone, so each memo only extends over the new rows. Hides, deletes, restores and new folders go
 * through perform or hideAll on ConfirmedWork. Each one logs its outcome, then afterWrite drops
 * the bucket's cache and reloads the folder.
 */
#include "BrowserModel.h"

#include "BucketsModel.h"

#include "ActivityLog.h"
#include "ConfirmedWork.h"
#include "FormattedBytes.h"

#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2Error.h"

#include <algorithm>
#include <chrono>
#include <numeric>
#include <string_view>

using nuvelo::B2FileVersion;
using nuvelo::B2LogLevel;

namespace {

QString q(const std::string& s)
{
    return QString::fromStdString(s);
}

// Used for page cursors: an absent name or ID stays absent rather than becoming an empty string.
std::optional<std::string> s(const std::optional<QString>& text)
{
    return text ? std::optional<std::string>(text->toStdString()) : std::nullopt;
}

std::optional<QString> q(const std::optional<std::string>& text)
{
    return text ? std::optional<QString>(q(*text)) : std::nullopt;
}

// The object uploaded inside a new folder so the folder shows in a delimited listing;
// isFolderPlaceholder matches the same name.
const QString placeholderName = QStringLiteral(".bzEmpty");

// A delete-every-version walk that failed after it had deleted some versions.
struct WalkFailure : std::exception {
    // The error the walk actually hit; perform turns this, not the wrapper, into the message
    // shown.
    std::exception_ptr cause;
    // Versions deleted and their total content length before the failure; zero count means nothing
    // partial to report.
    std::int64_t count = 0;
    std::int64_t bytes = 0;
    const char* what() const noexcept override { return "delete walk failed"; }
};

// Turns a log label into the tail of a failure line: "Permanently deleted a.txt" becomes
// "permanently deleted a.txt" after "Failed: ".
QString lowerFirst(const QString& text)
{
    if (text.isEmpty())
        return text;
    return text.left(1).toLower() + text.mid(1);
}

// 1 gives "1 version", 0 gives "0 versions" and 3 gives "3 versions".
QString versionCount(std::int64_t count)
{
    return QString::number(count) + (count == 1 ? QStringLiteral(" version") : QStringLiteral(" versions"));
}

// Stores the value and tells its observers, only when it differs.
template <class T, class Signal>
void assign(BrowserModel* model, T& field, const T& value, Signal changed)
{
    // Equal values emit nothing, so repeated sets from the load paths do not wake observers.
    if (field == value)
        return;
    field = value;
    Q_EMIT(model->*changed)();
}

} // namespace

namespace BrowserSortValues {

std::int64_t modifiedMillis(const B2FileVersion& entry)
{
    // Prefers the source-modified time, converted to milliseconds since the epoch; rows without
    // one fall back to uploadTimestamp.
    if (const auto modified = entry.sourceModified())
        return std::chrono::duration_cast<std::chrono::milliseconds>(modified->time_since_epoch()).count();
    return entry.uploadTimestamp;
}

// Rank used by the State column: 0 for ordinary versions, 1 for a version whose action is start, 2
// for hide markers.
int stateRank(const B2FileVersion& entry)
{
    if (entry.isHideMarker())
        return 2;
    return entry.action == nuvelo::B2FileAction::start ? 1 : 0;
}

QString replicationText(const B2FileVersion& entry)
{
    // No status gives an empty string, which sorts before every named status in ascending order.
    if (!entry.replicationStatus)
        return {};
    using K = nuvelo::B2ReplicationStatus::Kind;
    switch (entry.replicationStatus->kind) {
    case K::pending:
        return QStringLiteral("Pending");
    case K::completed:
        return QStringLiteral("Completed");
    case K::failed:
        return QStringLiteral("Failed");
    case K::replica:
        return QStringLiteral("Replica");
    case K::unknown:
        break;
    }
    // An unrecognised kind shows the text it arrived with, so it still sorts and displays as
    // something.
    return q(entry.replicationStatus->unknownText);
}

int checksumRank(const B2FileVersion& entry)
{
    // Rank for the Checksum column: 0 when a checksum is known, 1 for a file without one, 2 for
    // folders and hide markers that carry none.
    if (entry.isFolder() || entry.isHideMarker())
        return 2;
    // A contentSHA1 of "none" counts as missing; a large file's checksum can instead sit in
    // fileInfo under largeFileSHA1InfoKey.
    if ((entry.contentSHA1 && *entry.contentSHA1 != "none") || entry.fileInfo.contains(nuvelo::largeFileSHA1InfoKey))
        return 0;
    return 1;
}

} // namespace BrowserSortValues

bool isFolderPlaceholder(const B2FileVersion& entry)
{
    const std::string& name = entry.fileName;
    // "/.bzEmpty" is 9 characters, so the length test demands a folder name before the slash:
    // "a/.bzEmpty" matches, while a bare "/.bzEmpty" does not.
    return name == ".bzEmpty" || (name.size() > 9 && name.ends_with("/.bzEmpty"));
}

QString BrowserModel::modeText(Mode mode)
{
    // Also the mode part of every ListingCache key, so both cache lookups and stores go through
    // this text.
    return mode == Mode::current ? QStringLiteral("Current") : QStringLiteral("All Versions");
}

BrowserModel::BrowserModel(ActivityLog* log, QObject* parent)
    : QObject(parent)
    , m_log(log)
{
}

// A deletion under way belongs to the process and goes on: only Stop Deleting or the end of the process stops it.
BrowserModel::~BrowserModel() = default;

// ---- fields ----

void BrowserModel::setMode(Mode mode)
{
    // Setting the same mode is a no-op; a real change lists the folder again in the new mode.
    if (mode == m_mode)
        return;
    m_mode = mode;
    Q_EMIT modeChanged();
    load();
}

void BrowserModel::setEntries(BrowserRows entries)
{
    // The epoch bump makes every memo stale even when the new rows equal the old ones, so the
    // memos are rebuilt below.
    ++m_listingVersion;
    ++m_entriesEpoch;
    const bool changed = entries != m_entries;
    m_entries = std::move(entries);
    // The placeholder count lets listed() skip filtering entirely when it is zero.
    m_placeholders = std::count_if(m_entries.cbegin(), m_entries.cend(), [](const auto& e) { return isFolderPlaceholder(e); });
    m_listedMemo.reset();
    m_sortedMemo.reset();
    m_positionMemo.reset();
    (void)positions();
    if (changed)
        Q_EMIT entriesChanged();
}

void BrowserModel::appendPage(std::vector<B2FileVersion> files)
{
    // The listing version moves even for an empty page; the entries epoch does not, so the memos
    // are extended rather than rebuilt.
    ++m_listingVersion;
    if (files.empty())
        return;
    // Keeps the count in step with the new page so listed() knows whether filtering is needed.
    m_placeholders += std::count_if(files.cbegin(), files.cend(), [](const auto& e) { return isFolderPlaceholder(e); });
    // Stored whole: the rows already held are never moved or copied as the listing grows.
    m_entries.append(std::move(files));
    // The page's identities go in now, so that a click later finds any row without first reading the listing.
    (void)positions();
    Q_EMIT entriesChanged();
}

void BrowserModel::setError(const std::optional<QString>& error)
{
    assign(this, m_error, error, &BrowserModel::errorChanged);
}

void BrowserModel::setPrefix(const QString& prefix)
{
    assign(this, m_prefix, prefix, &BrowserModel::prefixChanged);
}

void BrowserModel::setCache(std::shared_ptr<ListingCache> cache)
{
    // Emits even when the same cache is set again.
    m_cache = std::move(cache);
    Q_EMIT cacheChanged();
}

void BrowserModel::setDidWrite(DidWrite didWrite)
{
    m_didWrite = std::move(didWrite);
    Q_EMIT didWriteChanged();
}

void BrowserModel::setOnBucketGone(BucketGone onBucketGone)
{
    m_onBucketGone = std::move(onBucketGone);
    Q_EMIT onBucketGoneChanged();
}

void BrowserModel::setIsLoading(bool value)
{
    assign(this, m_isLoading, value, &BrowserModel::isLoadingChanged);
}

void BrowserModel::setHasMore(bool value)
{
    assign(this, m_hasMore, value, &BrowserModel::hasMoreChanged);
}

void BrowserModel::setNext(const std::optional<QString>& name, const std::optional<QString>& id)
{
    // The two cursors of the next page; in Current mode only the name is ever sent.
    assign(this, m_nextName, name, &BrowserModel::nextNameChanged);
    assign(this, m_nextID, id, &BrowserModel::nextIDChanged);
}

void BrowserModel::setCachedAt(const std::optional<QDateTime>& at)
{
    assign(this, m_cachedAt, at, &BrowserModel::cachedAtChanged);
}

void BrowserModel::setIsMutating(bool value)
{
    assign(this, m_isMutating, value, &BrowserModel::isMutatingChanged);
}

void BrowserModel::setBucket(const std::optional<nuvelo::B2Bucket>& bucket)
{
    assign(this, m_bucket, bucket, &BrowserModel::bucketChanged);
}

QString BrowserModel::restrictionPrefix() const
{
    // Without a session there is no restriction, so every folder up to the bucket root is
    // reachable.
    return m_session ? m_session->namePrefix() : QString();
}

QString BrowserModel::reachablePrefix(const QString& folder) const
{
    const QString restriction = restrictionPrefix();
    // When listablePrefix gives nothing for the folder, the browser falls back to the key's own
    // restriction.
    return listablePrefix(restriction, folder).value_or(restriction);
}

// ---- listing ----

void BrowserModel::open(const nuvelo::B2Bucket& bucket, std::shared_ptr<B2Session> session,
                        const std::optional<QString>& prefix, Done done)
{
    // The session is set before the prefix because reachablePrefix reads the new key's
    // restriction.
    m_session = std::move(session);
    Q_EMIT sessionChanged();
    setBucket(bucket);
    setPrefix(reachablePrefix(prefix.value_or(QString())));
    load(std::move(done));
}

void BrowserModel::load(Done done)
{
    // Without a bucket nothing is listed, but the caller's completion still runs.
    if (!m_bucket) {
        if (done)
            done();
        return;
    }
    if (m_cache) {
        // A cached listing is keyed by bucket, folder and mode text, so Current and All Versions
        // are cached apart.
        const ListingCache::Key key{q(m_bucket->bucketID), m_prefix, modeText(m_mode)};
        if (auto entry = m_cache->entry(key)) {
            // A page still out for the folder shown before lands nowhere.
            m_pages.cancel();
            setEntries(std::move(entry->files));
            setCachedAt(entry->fetchedAt);
            // A cached listing is stored only once complete, so no further page is offered.
            setHasMore(false);
            setError(std::nullopt);
            setIsLoading(false);
            // Callers waiting on an earlier page load are released now, since that page was
            // cancelled.
            finishPageWaiters();
            if (done)
                done();
            return;
        }
    }
    // No cached copy: the rows and cursors are cleared before the first page is asked for.
    setCachedAt(std::nullopt);
    setEntries({});
    setNext(std::nullopt, std::nullopt);
    loadPage(true, std::move(done));
}

void BrowserModel::finishPageWaiters()
{
    // The list is taken out before the calls, so a waiter that starts another load adds to a fresh
    // list and is not run twice here.
    auto waiters = std::exchange(m_pageWaiters, {});
    for (auto& waiter : waiters)
        if (waiter)
            waiter();
}

void BrowserModel::loadPage(bool reset, Done done)
{
    // A continuation while a page is already out is dropped so the same cursor is not asked for
    // twice; a reset goes ahead regardless.
    if (!m_session || !m_bucket || (m_isLoading && !reset)) {
        if (done)
            done();
        return;
    }
    setIsLoading(true);
    setError(std::nullopt);
    // The completion runs once this page, or whatever supersedes it, is settled through
    // finishPageWaiters.
    m_pageWaiters.push_back(std::move(done));

    struct Request {
        std::string bucketID;
        QString prefix;
        Mode mode;
        std::optional<std::string> startName;
        std::optional<std::string> startID;
        // The key the page is asked for, and the cache's epoch then: an answer for another key lands nowhere.
        std::shared_ptr<B2Session> session;
        std::shared_ptr<ListingCache> cache;
        quint64 cacheEpoch = 0;
    };
    // A reset starts at the folder's first entry; Current mode pages by name alone because
    // listFileNames takes no ID.
    Request request{m_bucket->bucketID,
                    m_prefix,
                    m_mode,
                    reset ? std::nullopt : s(m_nextName),
                    reset || m_mode == Mode::current ? std::nullopt : s(m_nextID),
                    m_session,
                    m_cache,
                    m_cache ? m_cache->epoch() : 0};
    auto client = m_session->client();
    // An empty prefix is sent as no prefix, which lists from the bucket's root.
    const std::optional<std::string> prefix = m_prefix.isEmpty() ? std::nullopt : std::optional(m_prefix.toStdString());

    m_pages.run(
        [client, request, prefix](std::stop_token stop) {
            // Pages of at most 1000 entries with "/" as delimiter, so each subfolder comes back as
            // one folder row.
            if (request.mode == Mode::current)
                return client->listFileNames(request.bucketID, request.startName, 1000, prefix, "/", stop);
            return client->listFileVersions(request.bucketID, request.startName, request.startID, 1000, prefix, "/",
                                            stop);
        },
        [this, request](TaskOutcome<nuvelo::B2FileListPage>& outcome) {
            // The answer is used only if session, bucket, folder and mode are all still the ones
            // it was asked for.
            const bool stillShown = m_session == request.session && m_bucket
                && m_bucket->bucketID == request.bucketID && m_prefix == request.prefix && m_mode == request.mode;
            if (!stillShown) {
                // The folder moved on without a new load: this page belongs nowhere.
                setIsLoading(false);
                finishPageWaiters();
                return;
            }
            if (outcome.ok()) {
                nuvelo::B2FileListPage& page = *outcome.value;
                // The cursors are read before the page's files are moved into the listing.
                const std::optional<QString> nextName = q(page.nextFileName);
                const std::optional<QString> nextID = q(page.nextFileID);
                appendPage(std::move(page.files));
                setNext(nextName, nextID);
                // A page with no next name was the last one.
                setHasMore(nextName.has_value());
                // Only a complete listing is stored, and only in the same cache whose epoch has
                // not changed since the request, so an invalidation meanwhile keeps a stale
                // listing out.
                if (!m_hasMore && m_cache && m_cache == request.cache && m_cache->epoch() == request.cacheEpoch)
                    m_cache->store({q(request.bucketID), request.prefix, modeText(request.mode)},
                                   {m_entries, QDateTime::currentDateTime()});
                setIsLoading(false);
                finishPageWaiters();
                return;
            }
            // A cancelled request is not an error: loading just ends and the waiters are released.
            if (nuvelo::isCancellation(outcome.error)) {
                setIsLoading(false);
                finishPageWaiters();
                return;
            }
            if (isBucketGoneError(outcome.error)) {
                setError(QStringLiteral("This bucket no longer exists"));
                // The waiters are held until the bucket-gone handler has done its work, and only
                // then run.
                auto waiters = std::exchange(m_pageWaiters, {});
                // A load started while the handler works gets a new generation, and its loading
                // state is then left alone.
                const quint64 generation = m_pages.generation();
                QPointer<BrowserModel> self(this);
                auto after = [self, generation, waiters = std::move(waiters)] {
                    // A load started meanwhile keeps its own loading state.
                    if (self && self->m_pages.generation() == generation)
                        self->setIsLoading(false);
                    for (auto& waiter : waiters)
                        if (waiter)
                            waiter();
                };
                if (m_onBucketGone)
                    m_onBucketGone(q(request.bucketID), after);
                else
                    after();
                return;
            }
            // Any other failure shows its message and keeps the rows already listed.
            setError(errorText(outcome.error));
            setIsLoading(false);
            finishPageWaiters();
        });
}

void BrowserModel::leaveSession()
{
    // Until the new key opens a bucket nothing may be listed with the old one (a Refresh meanwhile included).
    if (m_session) {
        m_session.reset();
        Q_EMIT sessionChanged();
    }
    // The page in flight is cancelled, so nothing fetched with the old key reaches the listing.
    m_pages.cancel();
    setIsLoading(false);
    finishPageWaiters();
    setCachedAt(std::nullopt);
    setEntries({});
    setNext(std::nullopt, std::nullopt);
    setHasMore(false);
    setError(std::nullopt);
}

void BrowserModel::reload(Done done)
{
    // With no bucket open there is nothing to reload; the completion still runs.
    if (!m_bucket) {
        if (done)
            done();
        return;
    }
    // Only this folder's cached entry is dropped; unlike load, this always asks the server again.
    if (m_cache)
        m_cache->invalidateFolder(q(m_bucket->bucketID), m_prefix);
    setCachedAt(std::nullopt);
    setEntries({});
    setNext(std::nullopt, std::nullopt);
    loadPage(true, std::move(done));
}

void BrowserModel::reloadDroppingCache(Done done)
{
    if (!m_bucket) {
        if (done)
            done();
        return;
    }
    // Drops every cached folder of the bucket, then reloads this one.
    if (m_cache)
        m_cache->invalidateBucket(q(m_bucket->bucketID));
    reload(std::move(done));
}

void BrowserModel::bulkDeleteFinished(Done done)
{
    if (!m_bucket) {
        if (done)
            done();
        return;
    }
    const QString bucketID = q(m_bucket->bucketID);
    // A bulk delete may have touched any folder of the bucket, so the whole bucket's cache goes.
    if (m_cache)
        m_cache->invalidateBucket(bucketID);
    // Observers hear of the write before the folder is listed again.
    if (m_didWrite)
        m_didWrite(bucketID);
    reload(std::move(done));
}

void BrowserModel::goUp(Done done)
{
    // "photos/trips/" is chopped to "photos/trips", the last slash sits at 6, and the parent is
    // "photos/"; "photos/" has no inner slash and becomes the root.
    QString rest = m_prefix;
    if (rest.endsWith(QLatin1Char('/')))
        rest.chop(1);
    const qsizetype slash = rest.lastIndexOf(QLatin1Char('/'));
    // A key's prefix may end inside a name ("team/s"): the folder above it is not the key's to list.
    setPrefix(reachablePrefix(slash >= 0 ? rest.left(slash + 1) : QString()));
    load(std::move(done));
}

bool BrowserModel::canGoUp() const
{
    // At the key's restriction, or at the root when there is none, there is nothing above to list.
    return m_prefix != restrictionPrefix();
}

QList<BrowserModel::Breadcrumb> BrowserModel::breadcrumbs() const
{
    QList<Breadcrumb> crumbs;
    QString path;
    // "a/b/" gives the crumbs ("a", "a/") and ("b", "a/b/"); the root yields no crumb.
    for (const QString& part : m_prefix.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        path += part + QLatin1Char('/');
        crumbs.append({part, path});
    }
    return crumbs;
}

// ---- views ----

const BrowserRows& BrowserModel::listed() const
{
    // All Versions shows every row, and a listing without placeholders needs no filter, so the
    // stored rows are returned directly.
    if (m_mode == Mode::allVersions || m_placeholders == 0)
        return m_entries;
    // A new epoch means a different listing: filtering starts over from the first row.
    if (!m_listedMemo || m_listedMemo->epoch != m_entriesEpoch)
        m_listedMemo = ListedMemo{m_entriesEpoch, 0, {}};
    ListedMemo& memo = *m_listedMemo;
    std::vector<B2FileVersion> page;
    // Only rows past covered are looked at, so each page is filtered once as it arrives.
    for (; memo.covered < m_entries.size(); ++memo.covered)
        if (!isFolderPlaceholder(m_entries[memo.covered]))
            page.push_back(m_entries[memo.covered]);
    // The kept rows are appended as one page, just as the stored listing grows.
    memo.rows.append(std::move(page));
    return memo.rows;
}

namespace {

quint32 identityHash(std::string_view id)
{
    // The 64-bit hash is cut to 32 bits; equal IDs still hash equal, and the full identity is
    // compared on every hit.
    return static_cast<quint32>(std::hash<std::string_view>{}(id));
}

quint32 identityHash(const B2FileVersion& row)
{
    // Rows without a file ID, such as folders, hash by id() instead.
    return row.fileID ? identityHash(*row.fileID) : identityHash(row.id());
}

bool hasIdentity(const B2FileVersion& row, std::string_view id)
{
    // A row with a file ID matches only that ID.
    if (row.fileID)
        return *row.fileID == id;
    constexpr std::string_view folder = "folder:";
    // A row without a file ID matches an id that is "folder:" followed by its exact file name.
    return id.starts_with(folder) && id.substr(folder.size()) == row.fileName;
}

bool sameIdentity(const B2FileVersion& a, const B2FileVersion& b)
{
    // Two rows with file IDs compare by them; otherwise id() decides.
    if (a.fileID && b.fileID)
        return *a.fileID == *b.fileID;
    return a.id() == b.id();
}

// Puts `position` in the first free slot of its probe run.
void place(std::vector<int>& slots, quint32 hash, int position)
{
    // The table size is a power of two, so the mask wraps the probe; a free slot holds -1 and one
    // always exists because the table is kept at most half full.
    const std::size_t mask = slots.size() - 1;
    std::size_t at = hash & mask;
    while (slots[at] >= 0)
        at = (at + 1) & mask;
    slots[at] = position;
}

} // namespace

const BrowserModel::PositionMemo& BrowserModel::positions() const
{
    // An open-addressed table mapping row identity to listed position, with each row's hash kept
    // by position so growing never rehashes a row.
    const BrowserRows& rows = listed();
    // A mode change alters listed(), so the table is rebuilt rather than extended.
    const bool extend = m_positionMemo && m_positionMemo->epoch == m_entriesEpoch && m_positionMemo->mode == m_mode
        && m_positionMemo->covered <= rows.size();
    if (!extend)
        m_positionMemo = PositionMemo{m_entriesEpoch, m_mode, 0, {}, std::vector<int>(64, -1)};
    PositionMemo& memo = *m_positionMemo;
    if (memo.covered == rows.size())
        return memo;
    // At most half full: grow by doubling, placing the kept positions again by their kept hashes.
    std::size_t size = memo.slots.size();
    // For example, 40 rows need 80 slots, so 64 doubles to 128; the old table is then re-placed
    // using the kept hashes.
    while (static_cast<std::size_t>(rows.size()) * 2 > size)
        size *= 2;
    if (size != memo.slots.size()) {
        std::vector<int> slots(size, -1);
        for (const int position : memo.slots)
            if (position >= 0)
                place(slots, memo.hashes[static_cast<std::size_t>(position)], position);
        memo.slots = std::move(slots);
    }
    const std::size_t mask = memo.slots.size() - 1;
    for (qsizetype i = memo.covered; i < rows.size(); ++i) {
        const quint32 hash = identityHash(rows[i]);
        // Every row's hash is stored, duplicates included, so hashes stays indexed by listed
        // position.
        memo.hashes.push_back(hash);
        // The first row of an identity keeps it.
        std::size_t at = hash & mask;
        bool known = false;
        for (; memo.slots[at] >= 0; at = (at + 1) & mask) {
            const int other = memo.slots[at];
            if (memo.hashes[static_cast<std::size_t>(other)] == hash && sameIdentity(rows[other], rows[i])) {
                known = true;
                break;
            }
        }
        if (!known)
            memo.slots[at] = static_cast<int>(i);
    }
    // Marks all rows as placed, so the next call returns early until a page arrives.
    memo.covered = rows.size();
    return memo;
}

int BrowserModel::listedPosition(const QString& id) const
{
    // positions() is brought up to date first, then probed from the id's hash until an empty slot.
    const PositionMemo& memo = positions();
    const BrowserRows& rows = listed();
    const std::string key = id.toStdString();
    const quint32 hash = identityHash(key);
    const std::size_t mask = memo.slots.size() - 1;
    for (std::size_t at = hash & mask; memo.slots[at] >= 0; at = (at + 1) & mask) {
        const int position = memo.slots[at];
        if (memo.hashes[static_cast<std::size_t>(position)] == hash && hasIdentity(rows[position], key))
            return position;
    }
    // -1 when no listed row carries that identity.
    return -1;
}

const SortOrder& BrowserModel::defaultOrder()
{
    // Used whenever an empty order is requested: name, ascending.
    static const SortOrder order{SortKey{BrowserColumn::name, Qt::AscendingOrder}};
    return order;
}

bool BrowserModel::sortsBefore(const SortedMemo& memo, const BrowserRows& rows, int a, int b)
{
    const auto ua = static_cast<std::size_t>(a);
    const auto ub = static_cast<std::size_t>(b);
    // Folders come before files in either direction; a descending key does not move them.
    if (memo.folder[ua] != memo.folder[ub])
        return memo.folder[ua];
    // Three-way compare: 5 against 3 gives (1) - (0) = 1, and equal values give 0.
    auto three = [](const auto& l, const auto& r) { return (l > r) - (l < r); };
    for (const SortKey& key : memo.order) {
        int c = 0;
        switch (key.column) {
        case BrowserColumn::name:
            // The precomputed name keys decide first; rows whose keys tie but whose names differ
            // fall back to a plain case-sensitive name compare.
            c = QString::compare(memo.nameKeys[ua], memo.nameKeys[ub], Qt::CaseSensitive);
            if (c == 0 && rows[a].fileName != rows[b].fileName)
                c = QString::compare(q(rows[a].fileName), q(rows[b].fileName), Qt::CaseSensitive);
            break;
        case BrowserColumn::size:
            c = three(rows[a].contentLength, rows[b].contentLength);
            break;
        case BrowserColumn::modified:
            c = three(memo.modified[ua], memo.modified[ub]);
            break;
        case BrowserColumn::state:
            c = three(BrowserSortValues::stateRank(rows[a]), BrowserSortValues::stateRank(rows[b]));
            break;
        case BrowserColumn::replication:
            c = QString::compare(BrowserSortValues::replicationText(rows[a]), BrowserSortValues::replicationText(rows[b]),
                                 Qt::CaseSensitive);
            break;
        case BrowserColumn::checksum:
            c = three(BrowserSortValues::checksumRank(rows[a]), BrowserSortValues::checksumRank(rows[b]));
            break;
        default:
            break;
        }
        // A descending key flips only its own result, before the next key is consulted.
        if (key.order == Qt::DescendingOrder)
            c = -c;
        if (c != 0)
            return c < 0;
    }
    // Rows equal on every key are not ordered here, which leaves the stable sort and the merge to
    // keep them in listing order.
    return false;
}

const std::vector<int>& BrowserModel::sortedRows(const SortOrder& requested) const
{
    // The memo is kept across calls only while epoch, mode and order are unchanged; anything else
    // sorts from scratch.
    const SortOrder& order = requested.isEmpty() ? defaultOrder() : requested;
    const BrowserRows& rows = listed();
    const bool extend = m_sortedMemo && m_sortedMemo->epoch == m_entriesEpoch && m_sortedMemo->mode == m_mode
        && m_sortedMemo->order == order && m_sortedMemo->covered <= rows.size();
    if (!extend) {
        m_sortedMemo = SortedMemo{};
        m_sortedMemo->epoch = m_entriesEpoch;
        m_sortedMemo->mode = m_mode;
        m_sortedMemo->order = order;
    }
    extendSorted(*m_sortedMemo, rows);
    return m_sortedMemo->rows;
}

bool BrowserModel::hasSortedRows(const SortOrder& requested) const
{
    const SortOrder& order = requested.isEmpty() ? defaultOrder() : requested;
    // True only when the memo already covers every listed row in this order, meaning sortedRows
    // would do no work.
    return m_sortedMemo && m_sortedMemo->epoch == m_entriesEpoch && m_sortedMemo->mode == m_mode
        && m_sortedMemo->order == order && m_sortedMemo->covered == listed().size();
}

void BrowserModel::sortInBackground(const SortOrder& requested, std::function<void()> done)
{
    const SortOrder order = requested.isEmpty() ? defaultOrder() : requested;
    // Already sorted: a background sort still running is no longer needed, and done runs at once.
    if (hasSortedRows(order)) {
        m_sorts.cancel();
        if (done)
            done();
        return;
    }
    SortedMemo memo;
    memo.epoch = m_entriesEpoch;
    memo.mode = m_mode;
    memo.order = order;
    // The rows are shared pages that never change once stored: the worker reads them as they are now.
    m_sorts.run(
        [memo = std::move(memo), rows = listed()](std::stop_token) mutable {
            extendSorted(memo, rows);
            return std::move(memo);
        },
        [this, done = std::move(done)](TaskOutcome<SortedMemo>& outcome) {
            // The result is adopted only if the listing's epoch and mode are still those it sorted
            // and it covers no more rows than are listed; rows added meanwhile are merged in by
            // the next sortedRows.
            if (outcome.ok() && outcome.value->epoch == m_entriesEpoch && outcome.value->mode == m_mode
                && outcome.value->covered <= listed().size())
                m_sortedMemo = std::move(*outcome.value);
            // done runs whether or not the result was kept.
            if (done)
                done();
        });
}

void BrowserModel::extendSorted(SortedMemo& memo, const BrowserRows& rows)
{
    // Nothing new since the last call.
    if (memo.covered == rows.size())
        return;
    const SortOrder& order = memo.order;
    // Name keys and modified times are computed only when a sort key uses that column, and
    // sortsBefore reads them only then.
    auto uses = [&order](int column) {
        return std::any_of(order.cbegin(), order.cend(), [column](const SortKey& key) { return key.column == column; });
    };
    // No exact reserve of the keys: they grow geometrically, not by a copy of every key on every page.
    const qsizetype from = memo.covered;
    const auto count = static_cast<std::size_t>(rows.size());
    for (qsizetype i = from; i < rows.size(); ++i)
        memo.folder.push_back(rows[i].isFolder());
    if (uses(BrowserColumn::name)) {
        for (qsizetype i = from; i < rows.size(); ++i)
            memo.nameKeys.push_back(fileNameSortKey(q(rows[i].fileName)));
    }
    if (uses(BrowserColumn::modified)) {
        for (qsizetype i = from; i < rows.size(); ++i)
            memo.modified.push_back(BrowserSortValues::modifiedMillis(rows[i]));
    }
    memo.covered = rows.size();

    // The new positions are sorted among themselves first; stable_sort keeps ties in listing
    // order.
    auto less = [&memo, &rows](int a, int b) { return sortsBefore(memo, rows, a, b); };
    std::vector<int> added(count - static_cast<std::size_t>(from));
    std::iota(added.begin(), added.end(), static_cast<int>(from));
    std::stable_sort(added.begin(), added.end(), less);
    // First page: the sorted new rows are the whole order.
    if (memo.rows.empty()) {
        memo.rows = std::move(added);
        return;
    }
    // Each new row goes after every earlier row that does not sort after it (ties stay in listing order): a
    // binary search per new row, then one pass moving the earlier rows up, rather than comparing every row again.
    std::vector<std::size_t> at(added.size());
    auto low = memo.rows.cbegin();
    for (std::size_t j = 0; j < added.size(); ++j) {
        // The new rows are in sorted order, so each search starts where the last ended. For
        // example, existing [a, c] and new b give at = 1.
        low = std::upper_bound(low, memo.rows.cend(), added[j], less);
        at[j] = static_cast<std::size_t>(low - memo.rows.cbegin());
    }
    // Fills from the back: with [a, c] plus b, c moves to slot 2 and b lands in slot 1, giving [a,
    // b, c] without a second buffer.
    std::size_t read = memo.rows.size();
    memo.rows.resize(memo.rows.size() + added.size());
    std::size_t write = memo.rows.size();
    for (std::size_t j = added.size(); j-- > 0;) {
        while (read > at[j])
            memo.rows[--write] = memo.rows[--read];
        memo.rows[--write] = added[j];
    }
}

int BrowserModel::sortedIndexOf(const SortOrder& requested, int position) const
{
    const std::vector<int>& sorted = sortedRows(requested);
    const BrowserRows& rows = listed();
    // A position outside the listed rows has no sorted index.
    if (position < 0 || position >= rows.size())
        return -1;
    const SortedMemo& memo = *m_sortedMemo;
    // Rows that tie stand in listing order, so the order and then the position place every row exactly.
    auto before = [&memo, &rows](int a, int b) {
        if (sortsBefore(memo, rows, a, b))
            return true;
        return !sortsBefore(memo, rows, b, a) && a < b;
    };
    const auto found = std::lower_bound(sorted.cbegin(), sorted.cend(), position, before);
    // Returns the row's index in the sorted view, or -1 when the search lands on another row.
    return found != sorted.cend() && *found == position ? static_cast<int>(found - sorted.cbegin()) : -1;
}

QList<B2FileVersion> BrowserModel::sorted(const SortOrder& order) const
{
    const BrowserRows& rows = listed();
    QList<B2FileVersion> result;
    // Copies each row in sorted order, from the current listed rows.
    const std::vector<int>& positions = sortedRows(order);
    result.reserve(static_cast<qsizetype>(positions.size()));
    for (int position : positions)
        result.append(rows[position]);
    return result;
}

// ---- file actions ----

QList<B2FileVersion> BrowserModel::versions(const QString& fileName) const
{
    const std::string name = fileName.toStdString();
    QList<B2FileVersion> found;
    // Searches the stored rows, placeholders included, not the listed view, and only among pages
    // loaded so far; folder rows never count as versions.
    for (const auto& entry : m_entries)
        if (entry.fileName == name && !entry.isFolder())
            found.append(entry);
    return found;
}

QString BrowserModel::errorText(std::exception_ptr error)
{
    try {
        // A B2 error gives its description, any other exception its what() text, and anything else
        // a generic sentence.
        std::rethrow_exception(error);
    } catch (const nuvelo::B2Error& e) {
        return q(e.description());
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("An unexpected error occurred.");
    }
}

QString BrowserModel::deletedSummary(std::int64_t count, std::int64_t bytes)
{
    // The detail logged after a completed walk: the version count, the formatted size, then a
    // warning that it is final.
    return versionCount(count) + QStringLiteral(", ") + formattedBytes(bytes) + QStringLiteral(". This cannot be undone.");
}

QString BrowserModel::stoppedSummary(std::int64_t count, std::int64_t bytes)
{
    // Used when a walk stops early, whether by Stop Deleting, the process ending or an error after
    // some deletions.
    return QStringLiteral("Stopped after ") + versionCount(count) + QStringLiteral(", ") + formattedBytes(bytes)
        + QStringLiteral(". The rest are still stored. What went cannot be undone.");
}

QString BrowserModel::fileWorkQuitParagraph()
{
    return QStringLiteral(
        "Ferrowind stops after the files Backblaze is answering for and logs what was done; the other files are "
        "left as they are.");
}

void BrowserModel::perform(std::optional<ConfirmedWork::Kind> kind, QString label, QStringList ids, B2LogLevel level,
                           Work work, Done done)
{
    // Without a session or bucket the work is skipped and nothing is logged, but done still runs.
    if (!m_session || !m_bucket) {
        if (done)
            done();
        return;
    }
    // The ids are marked in flight before the work starts, so their rows show as busy at once.
    beginAction(ids);
    auto client = m_session->client();
    const nuvelo::B2Bucket bucket = *m_bucket;
    // The change belongs to the process: its line is written even when this model has gone with its window, and
    // the request in flight is never cancelled.
    auto result = std::make_shared<std::optional<QString>>();
    QPointer<BrowserModel> self(this);
    QPointer<ActivityLog> log(m_log);
    ConfirmedWork::shared().start(
        kind, [client, bucket, work = std::move(work), result] { *result = work(*client, bucket, std::stop_token()); },
        [self, log, label, ids, level, bucket, done, result](std::exception_ptr error) {
            const QString bucketID = q(bucket.bucketID);
            if (!error) {
                // On success the log gets the label with the bucket's name and the work's detail,
                // even when the model is gone.
                if (log)
                    log->record(level, QStringLiteral("bucket"), label + QStringLiteral(" in ") + q(bucket.bucketName),
                                *result);
                // Only a live model drops the cache, reloads and clears the in-flight ids; done is
                // called from there.
                if (self)
                    self->afterWrite(bucketID, ids, std::nullopt, done);
                return;
            }
            std::exception_ptr cause = error;
            std::optional<QString> partial;
            try {
                // A WalkFailure is unwrapped so the message names the real error, with a stopped
                // summary if any version went.
                std::rethrow_exception(error);
            } catch (const WalkFailure& failure) {
                cause = failure.cause;
                if (failure.count > 0)
                    partial = stoppedSummary(failure.count, failure.bytes);
            } catch (...) {
            }
            const QString message = errorText(cause);
            if (log)
                log->record(B2LogLevel::error, QStringLiteral("bucket"), QStringLiteral("Failed: ") + lowerFirst(label),
                            partial ? message + QStringLiteral("\n\n") + *partial : message);
            if (!self)
                return;
            self->setError(message);
            // A failure after partial deletion still reloads, through afterWrite, which keeps the
            // error after the reload.
            if (partial) {
                // What went is gone: the listing and the storage figures must show it.
                self->afterWrite(bucketID, ids, message, done);
                return;
            }
            // A failure that changed nothing skips the reload and just clears the busy state.
            self->finishAction(ids);
            if (done)
                done();
        });
}

void BrowserModel::beginAction(const QStringList& ids)
{
    setIsMutating(true);
    setError(std::nullopt);
    // inFlightChanged fires only if some id was not in flight already.
    const qsizetype before = m_inFlight.size();
    for (const QString& id : ids)
        m_inFlight.insert(id);
    if (m_inFlight.size() != before)
        Q_EMIT inFlightChanged();
}

void BrowserModel::afterWrite(const QString& bucketID, const QStringList& ids, std::optional<QString> failure, Done done)
{
    // Any folder of the bucket may show the change, so the whole bucket's cache goes.
    if (m_cache)
        m_cache->invalidateBucket(bucketID);
    if (m_didWrite)
        m_didWrite(bucketID);
    // The in-flight ids are cleared only once the fresh listing is in, so rows do not flicker back
    // to idle showing old data.
    reload([this, ids, done, failure] {
        if (failure)
            setError(failure); // the reload cleared it
        finishAction(ids);
        if (done)
            done();
    });
}

void BrowserModel::hideAll(const QList<B2FileVersion>& rows)
{
    // Nothing to hide, or no bucket open: returns without calling anything.
    if (rows.isEmpty() || !m_session || !m_bucket)
        return;
    QStringList ids;
    for (const B2FileVersion& row : rows)
        ids << q(row.id());
    beginAction(ids);
    auto client = m_session->client();
    const nuvelo::B2Bucket bucket = *m_bucket;
    QPointer<BrowserModel> self(this);
    QPointer<ActivityLog> log(m_log);
    ConfirmedWork& operations = ConfirmedWork::shared();
    // Checked between rows only; the request for the row in hand gets no stop token, so it always
    // completes.
    const std::stop_token quit = operations.quitToken();
    // One after the other, in listing order, each answered before the next; at quit the one in hand is answered
    // and the rest stay as they are.
    operations.start(
        ConfirmedWork::Kind::fileChange,
        [rows, client, bucket, self, log, quit, &operations] {
            const QString bucketName = q(bucket.bucketName);
            for (const B2FileVersion& row : rows) {
                // At quit the remaining rows are left untouched; their log lines are simply never
                // written.
                if (quit.stop_requested())
                    break;
                const QString name = q(row.fileName);
                try {
                    // Each hide is awaited before the next begins, so they happen in listing
                    // order.
                    client->hideFile(bucket.bucketID, row.fileName, std::stop_token());
                    operations.post([log, name, bucketName] {
                        if (log)
                            log->record(B2LogLevel::notice, QStringLiteral("bucket"),
                                        QStringLiteral("Hid ") + name + QStringLiteral(" in ") + bucketName,
                                        QStringLiteral("A hide marker was added. Every earlier version is still "
                                                       "stored and still billed."));
                    });
                } catch (...) {
                    // One failed row does not end the run: its error is logged and shown, and the
                    // next row is tried.
                    const QString message = errorText(std::current_exception());
                    operations.post([self, log, name, message] {
                        if (log)
                            log->record(B2LogLevel::error, QStringLiteral("bucket"), QStringLiteral("Failed: hid ") + name,
                                        message);
                        if (self)
                            self->setError(message);
                    });
                }
            }
        },
        [self, ids, bucketID = q(bucket.bucketID)](std::exception_ptr) {
            if (!self)
                return;
            // The error last shown by a failed row is carried through afterWrite, since the reload
            // clears it.
            const std::optional<QString> failure = self->m_error;
            self->afterWrite(bucketID, ids, failure, {});
        });
}

void BrowserModel::finishAction(const QStringList& ids)
{
    // Clears the mutating flag, and emits inFlightChanged only if some id was really removed.
    setIsMutating(false);
    const qsizetype before = m_inFlight.size();
    for (const QString& id : ids)
        m_inFlight.remove(id);
    if (m_inFlight.size() != before)
        Q_EMIT inFlightChanged();
}

void BrowserModel::deleteVersion(const B2FileVersion& version, Done done)
{
    // A row without a file ID names no version, so there is nothing to delete.
    if (!version.fileID) {
        if (done)
            done();
        return;
    }
    const std::string fileID = *version.fileID;
    const std::string name = version.fileName;
    // Shared by both branches below, which wrap it only to attach their own log detail.
    Work work = [fileID, name](nuvelo::B2Client& client, const nuvelo::B2Bucket&, std::stop_token stop) {
        client.deleteFileVersion(fileID, name, false, stop);
        return std::optional<QString>();
    };
    // Deleting a hide marker makes the earlier version visible again, so it is logged as an unhide
    // at notice level rather than as a deletion.
    if (version.isHideMarker()) {
        const QString detail = QStringLiteral("Removed the hide marker ") + q(fileID) + QLatin1Char('.');
        perform(ConfirmedWork::Kind::fileChange, QStringLiteral("Unhid ") + q(name), {q(version.id())}, B2LogLevel::notice,
                [work, detail](nuvelo::B2Client& c, const nuvelo::B2Bucket& b, std::stop_token stop) {
                    work(c, b, stop);
                    return std::optional<QString>(detail);
                },
                std::move(done));
        return;
    }
    // A real version goes for good: logged as a warning with its ID and size.
    const QString detail = QStringLiteral("Version ") + q(fileID) + QStringLiteral(", ")
        + formattedBytes(version.contentLength) + QStringLiteral(". This cannot be undone.");
    perform(ConfirmedWork::Kind::fileDeletion, QStringLiteral("Permanently deleted a version of ") + q(name),
            {q(version.id())}, B2LogLevel::warning,
            [work, detail](nuvelo::B2Client& c, const nuvelo::B2Bucket& b, std::stop_token stop) {
                work(c, b, stop);
                return std::optional<QString>(detail);
            },
            std::move(done));
}

void BrowserModel::hide(const B2FileVersion& version, Done done)
{
    const std::string name = version.fileName;
    perform(ConfirmedWork::Kind::fileChange, QStringLiteral("Hid ") + q(name), {q(version.id())}, B2LogLevel::notice,
            [name](nuvelo::B2Client& client, const nuvelo::B2Bucket& bucket, std::stop_token stop) {
                // Adds a hide marker for the name in the open bucket; no version is removed.
                client.hideFile(bucket.bucketID, name, stop);
                return std::optional<QString>(
                    QStringLiteral("A hide marker was added. Every earlier version is still stored and still billed."));
            },
            std::move(done));
}

void BrowserModel::makeCurrent(const B2FileVersion& version, Done done)
{
    // Without a file ID there is no version to copy.
    if (!version.fileID) {
        if (done)
            done();
        return;
    }
    const std::string fileID = *version.fileID;
    const std::string name = version.fileName;
    perform(ConfirmedWork::Kind::copyMove, QStringLiteral("Restored ") + q(name), {q(version.id())}, B2LogLevel::notice,
            [fileID, name](nuvelo::B2Client& client, const nuvelo::B2Bucket&, std::stop_token stop) {
                // Copies the chosen version onto its own name with its source metadata, so the
                // copy becomes the newest version and the old ones stay.
                client.copyFile(fileID, name, std::nullopt, std::nullopt, nuvelo::B2CopyMetadata::copyFromSource(),
                                stop);
                return std::optional<QString>(QStringLiteral("Copied version ") + q(fileID)
                                              + QStringLiteral(" to the top. Nothing was removed."));
            },
            std::move(done));
}

void BrowserModel::createFolder(const QString& name, Done done)
{
    // Prefix "docs/" and name " plans " give the folder "docs/plans/" and the object
    // "docs/plans/.bzEmpty".
    const QString folder = m_prefix + name.trimmed() + QLatin1Char('/');
    const std::string placeholder = (folder + placeholderName).toStdString();
    // No ConfirmedWork kind and no ids: a new folder marks no row busy.
    perform(std::nullopt, QStringLiteral("Created the folder ") + folder, {}, B2LogLevel::notice,
            [placeholder](nuvelo::B2Client& client, const nuvelo::B2Bucket& bucket, std::stop_token stop) {
                // An empty body, uploaded under the placeholder name, is what makes the folder
                // exist.
                client.uploadFile(std::string_view(), bucket.bucketID, placeholder, "application/octet-stream",
                                  std::nullopt, {}, stop);
                return std::optional<QString>();
            },
            std::move(done));
}

void BrowserModel::deleteAllVersions(const QString& fileName, Done done)
{
    // Only one delete-all runs at a time; a second request just completes.
    if (m_deleting || !m_session || !m_bucket) {
        if (done)
            done();
        return;
    }
    auto stopper = std::make_shared<std::stop_source>();
    m_deleting = stopper;
    Q_EMIT deletingChanged();

    QStringList ids;
    // Only versions already loaded are marked busy; the walk itself lists the server's versions.
    for (const auto& version : versions(fileName))
        ids.append(q(version.id()));
    const std::string name = fileName.toStdString();
    const std::stop_token stopped = stopper->get_token();
    // The stop (Stop Deleting, or the end of the process) is looked at only before each deletion and never handed
    // to a request: the version in progress finishes, as Stop Deleting promises.
    const std::stop_token quit = ConfirmedWork::shared().quitToken();
    Work walk = [name, stopped, quit](nuvelo::B2Client& client, const nuvelo::B2Bucket& bucket, std::stop_token) {
        std::int64_t count = 0;
        std::int64_t bytes = 0;
        try {
            std::optional<std::string> startName;
            std::optional<std::string> startID;
            while (true) {
                // Listing with the name itself as prefix starts at that name; for "a.txt" a later
                // "a.txt.bak" ends the walk after a.txt's versions.
                const auto page = client.listFileVersions(bucket.bucketID, startName, startID, 1000, name);
                for (const auto& version : page.files) {
                    // The name sorts first among the names that begin with it: the first other name ends the walk.
                    if (version.fileName != name)
                        return std::optional<QString>(deletedSummary(count, bytes));
                    if (stopped.stop_requested() || quit.stop_requested())
                        return std::optional<QString>(stoppedSummary(count, bytes));
                    // An entry without a file ID has no version to delete and is passed over.
                    if (!version.fileID)
                        continue;
                    // Each deletion completes before the stop is checked again, so a stop never
                    // cuts a request short.
                    client.deleteFileVersion(*version.fileID, version.fileName);
                    ++count;
                    bytes += version.contentLength;
                }
                // No next page means every version of the name was seen.
                if (!page.nextFileName)
                    return std::optional<QString>(deletedSummary(count, bytes));
                startName = page.nextFileName;
                startID = page.nextFileID;
            }
        } catch (...) {
            // The counts so far travel with the error so the log can say what had already gone.
            WalkFailure failure;
            failure.cause = std::current_exception();
            failure.count = count;
            failure.bytes = bytes;
            throw failure;
        }
    };
    QPointer<BrowserModel> self(this);
    perform(ConfirmedWork::Kind::fileDeletion, QStringLiteral("Permanently deleted ") + fileName, ids,
            B2LogLevel::warning, std::move(walk),
            [self, stopper, done] {
                // Cleared only if no other deletion has replaced it; Stop Deleting already cleared
                // it and emitted.
                if (self && self->m_deleting == stopper) {
                    self->m_deleting.reset();
                    Q_EMIT self->deletingChanged();
                }
                if (done)
                    done();
            });
}

void BrowserModel::stopDeleting()
{
    if (!m_deleting)
        return;
    // The walk sees the stop at its next version; the model drops the source at once so the UI can
    // act as no longer deleting.
    m_deleting->request_stop();
    m_deleting.reset();
    Q_EMIT deletingChanged();
}

void BrowserModel::reportShareFailure(std::exception_ptr error)
{
    // The error is both shown in the browser and logged under "share".
    const QString text = errorText(error);
    setError(text);
    if (m_log)
        m_log->record(B2LogLevel::error, QStringLiteral("share"), QStringLiteral("Could not create a share link"), text);
}
