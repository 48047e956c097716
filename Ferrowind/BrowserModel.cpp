#include "BrowserModel.h"

#include "BucketsModel.h"

#include "ActivityLog.h"
#include "FormattedBytes.h"

#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2Error.h"

#include <algorithm>
#include <chrono>
#include <numeric>

using nuvelo::B2FileVersion;
using nuvelo::B2LogLevel;

namespace {

QString q(const std::string& s)
{
    return QString::fromStdString(s);
}

std::optional<std::string> s(const std::optional<QString>& text)
{
    return text ? std::optional<std::string>(text->toStdString()) : std::nullopt;
}

std::optional<QString> q(const std::optional<std::string>& text)
{
    return text ? std::optional<QString>(q(*text)) : std::nullopt;
}

const QString placeholderName = QStringLiteral(".bzEmpty");

// A delete-every-version walk that failed after it had deleted some versions.
struct WalkFailure : std::exception {
    std::exception_ptr cause;
    std::int64_t count = 0;
    std::int64_t bytes = 0;
    const char* what() const noexcept override { return "delete walk failed"; }
};

QString lowerFirst(const QString& text)
{
    if (text.isEmpty())
        return text;
    return text.left(1).toLower() + text.mid(1);
}

QString versionCount(std::int64_t count)
{
    return QString::number(count) + (count == 1 ? QStringLiteral(" version") : QStringLiteral(" versions"));
}

// Stores the value and tells its observers, only when it differs.
template <class T, class Signal>
void assign(BrowserModel* model, T& field, const T& value, Signal changed)
{
    if (field == value)
        return;
    field = value;
    Q_EMIT(model->*changed)();
}

} // namespace

namespace BrowserSortValues {

std::int64_t modifiedMillis(const B2FileVersion& entry)
{
    if (const auto modified = entry.sourceModified())
        return std::chrono::duration_cast<std::chrono::milliseconds>(modified->time_since_epoch()).count();
    return entry.uploadTimestamp;
}

int stateRank(const B2FileVersion& entry)
{
    if (entry.isHideMarker())
        return 2;
    return entry.action == nuvelo::B2FileAction::start ? 1 : 0;
}

QString replicationText(const B2FileVersion& entry)
{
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
    return q(entry.replicationStatus->unknownText);
}

int checksumRank(const B2FileVersion& entry)
{
    if (entry.isFolder() || entry.isHideMarker())
        return 2;
    if ((entry.contentSHA1 && *entry.contentSHA1 != "none") || entry.fileInfo.contains(nuvelo::largeFileSHA1InfoKey))
        return 0;
    return 1;
}

} // namespace BrowserSortValues

bool isFolderPlaceholder(const B2FileVersion& entry)
{
    const std::string& name = entry.fileName;
    return name == ".bzEmpty" || (name.size() > 9 && name.ends_with("/.bzEmpty"));
}

QString BrowserModel::modeText(Mode mode)
{
    return mode == Mode::current ? QStringLiteral("Current") : QStringLiteral("All Versions");
}

BrowserModel::BrowserModel(ActivityLog* log, QObject* parent)
    : QObject(parent)
    , m_log(log)
{
}

BrowserModel::~BrowserModel()
{
    if (m_deleting)
        m_deleting->request_stop();
}

// ---- fields ----

void BrowserModel::setMode(Mode mode)
{
    if (mode == m_mode)
        return;
    m_mode = mode;
    Q_EMIT modeChanged();
    load();
}

void BrowserModel::setEntries(QList<B2FileVersion> entries)
{
    ++m_listingVersion;
    ++m_entriesEpoch;
    const bool changed = entries != m_entries;
    m_entries = std::move(entries);
    if (changed)
        Q_EMIT entriesChanged();
}

void BrowserModel::appendPage(std::vector<B2FileVersion> files)
{
    ++m_listingVersion;
    if (files.empty())
        return;
    // Let go of a memo that shares the list, so appending does not copy every row.
    if (m_listedMemo && m_listedMemo->rows.constData() == m_entries.constData())
        m_listedMemo->rows = {};
    // No exact reserve here: the list grows geometrically, so a long listing is not copied again on every page.
    for (auto& file : files)
        m_entries.append(std::move(file));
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
    if (!m_session)
        return {};
    return q(m_session->authorization().storage.allowed.namePrefix.value_or(std::string()));
}

// ---- listing ----

void BrowserModel::open(const nuvelo::B2Bucket& bucket, std::shared_ptr<B2Session> session,
                        const std::optional<QString>& prefix, Done done)
{
    m_session = std::move(session);
    Q_EMIT sessionChanged();
    setBucket(bucket);
    setPrefix(prefix ? *prefix : restrictionPrefix());
    load(std::move(done));
}

void BrowserModel::load(Done done)
{
    if (!m_bucket) {
        if (done)
            done();
        return;
    }
    if (m_cache) {
        const ListingCache::Key key{q(m_bucket->bucketID), m_prefix, modeText(m_mode)};
        if (auto entry = m_cache->entry(key)) {
            // A page still out for the folder shown before lands nowhere.
            m_pages.cancel();
            setEntries(std::move(entry->files));
            setCachedAt(entry->fetchedAt);
            setHasMore(false);
            setError(std::nullopt);
            setIsLoading(false);
            finishPageWaiters();
            if (done)
                done();
            return;
        }
    }
    setCachedAt(std::nullopt);
    setEntries({});
    setNext(std::nullopt, std::nullopt);
    loadPage(true, std::move(done));
}

void BrowserModel::finishPageWaiters()
{
    auto waiters = std::exchange(m_pageWaiters, {});
    for (auto& waiter : waiters)
        if (waiter)
            waiter();
}

void BrowserModel::loadPage(bool reset, Done done)
{
    if (!m_session || !m_bucket || (m_isLoading && !reset)) {
        if (done)
            done();
        return;
    }
    setIsLoading(true);
    setError(std::nullopt);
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
    Request request{m_bucket->bucketID,
                    m_prefix,
                    m_mode,
                    reset ? std::nullopt : s(m_nextName),
                    reset || m_mode == Mode::current ? std::nullopt : s(m_nextID),
                    m_session,
                    m_cache,
                    m_cache ? m_cache->epoch() : 0};
    auto client = m_session->client();
    const std::optional<std::string> prefix = m_prefix.isEmpty() ? std::nullopt : std::optional(m_prefix.toStdString());

    m_pages.run(
        [client, request, prefix](std::stop_token stop) {
            if (request.mode == Mode::current)
                return client->listFileNames(request.bucketID, request.startName, 1000, prefix, "/", stop);
            return client->listFileVersions(request.bucketID, request.startName, request.startID, 1000, prefix, "/",
                                            stop);
        },
        [this, request](TaskOutcome<nuvelo::B2FileListPage>& outcome) {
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
                const std::optional<QString> nextName = q(page.nextFileName);
                const std::optional<QString> nextID = q(page.nextFileID);
                appendPage(std::move(page.files));
                setNext(nextName, nextID);
                setHasMore(nextName.has_value());
                if (!m_hasMore && m_cache && m_cache == request.cache && m_cache->epoch() == request.cacheEpoch)
                    m_cache->store({q(request.bucketID), request.prefix, modeText(request.mode)},
                                   {m_entries, QDateTime::currentDateTime()});
                setIsLoading(false);
                finishPageWaiters();
                return;
            }
            if (nuvelo::isCancellation(outcome.error)) {
                setIsLoading(false);
                finishPageWaiters();
                return;
            }
            if (isBucketGoneError(outcome.error)) {
                setError(QStringLiteral("This bucket no longer exists"));
                auto waiters = std::exchange(m_pageWaiters, {});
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
    if (!m_bucket) {
        if (done)
            done();
        return;
    }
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
    if (m_cache)
        m_cache->invalidateBucket(bucketID);
    if (m_didWrite)
        m_didWrite(bucketID);
    reload(std::move(done));
}

void BrowserModel::goUp(Done done)
{
    QString rest = m_prefix;
    if (rest.endsWith(QLatin1Char('/')))
        rest.chop(1);
    const qsizetype slash = rest.lastIndexOf(QLatin1Char('/'));
    setPrefix(slash >= 0 ? rest.left(slash + 1) : restrictionPrefix());
    load(std::move(done));
}

bool BrowserModel::canGoUp() const
{
    return m_prefix != restrictionPrefix();
}

QList<BrowserModel::Breadcrumb> BrowserModel::breadcrumbs() const
{
    QList<Breadcrumb> crumbs;
    QString path;
    for (const QString& part : m_prefix.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        path += part + QLatin1Char('/');
        crumbs.append({part, path});
    }
    return crumbs;
}

// ---- views ----

const QList<B2FileVersion>& BrowserModel::listed() const
{
    if (m_listedMemo && m_listedMemo->version == m_listingVersion && m_listedMemo->mode == m_mode)
        return m_listedMemo->rows;
    QList<B2FileVersion> rows;
    if (m_mode == Mode::allVersions
        || std::none_of(m_entries.cbegin(), m_entries.cend(), [](const auto& e) { return isFolderPlaceholder(e); })) {
        rows = m_entries; // shared, not copied
    } else {
        rows.reserve(m_entries.size());
        for (const auto& entry : m_entries)
            if (!isFolderPlaceholder(entry))
                rows.append(entry);
    }
    m_listedMemo = ListedMemo{m_listingVersion, m_mode, std::move(rows)};
    return m_listedMemo->rows;
}

int BrowserModel::listedPosition(const QString& id) const
{
    const QList<B2FileVersion>& rows = listed();
    const bool extend = m_positionMemo && m_positionMemo->epoch == m_entriesEpoch && m_positionMemo->mode == m_mode
        && m_positionMemo->covered <= rows.size();
    if (!extend)
        m_positionMemo = PositionMemo{m_entriesEpoch, m_mode, 0, {}};
    PositionMemo& memo = *m_positionMemo;
    if (memo.covered < rows.size()) {
        memo.at.reserve(rows.size());
        for (qsizetype i = memo.covered; i < rows.size(); ++i) {
            const QString id = q(rows[i].id());
            if (!memo.at.contains(id))
                memo.at.insert(id, static_cast<int>(i));
        }
        memo.covered = rows.size();
    }
    return memo.at.value(id, -1);
}

const SortOrder& BrowserModel::defaultOrder()
{
    static const SortOrder order{SortKey{BrowserColumn::name, Qt::AscendingOrder}};
    return order;
}

const std::vector<int>& BrowserModel::sortedRows(const SortOrder& requested) const
{
    const SortOrder& order = requested.isEmpty() ? defaultOrder() : requested;
    const QList<B2FileVersion>& rows = listed();
    if (m_sortedMemo && m_sortedMemo->version == m_listingVersion && m_sortedMemo->mode == m_mode
        && m_sortedMemo->order == order)
        return m_sortedMemo->rows;

    // Only appended rows are new when the memo is of the same listing, mode and order: sort them and merge.
    const bool extend = m_sortedMemo && m_sortedMemo->epoch == m_entriesEpoch && m_sortedMemo->mode == m_mode
        && m_sortedMemo->order == order && m_sortedMemo->covered <= rows.size();
    if (!extend || (m_sortedMemo && m_sortedMemo->nameKeys.size() != m_sortedMemo->covered))
        m_sortedMemo = SortedMemo{0, m_entriesEpoch, m_mode, order, 0, {}, {}};
    SortedMemo& memo = *m_sortedMemo;
    memo.version = m_listingVersion;

    const qsizetype from = memo.covered;
    memo.nameKeys.reserve(rows.size());
    for (qsizetype i = from; i < rows.size(); ++i)
        memo.nameKeys.append(fileNameSortKey(q(rows[i].fileName)));

    const QList<QString>& keys = memo.nameKeys;
    auto compareColumn = [&rows, &keys](int column, int a, int b) -> int {
        const B2FileVersion& x = rows[a];
        const B2FileVersion& y = rows[b];
        auto three = [](const auto& l, const auto& r) { return (l > r) - (l < r); };
        switch (column) {
        case BrowserColumn::name:
            if (const int c = QString::compare(keys[a], keys[b], Qt::CaseSensitive))
                return c;
            return QString::compare(q(x.fileName), q(y.fileName), Qt::CaseSensitive);
        case BrowserColumn::size:
            return three(x.contentLength, y.contentLength);
        case BrowserColumn::modified:
            return three(BrowserSortValues::modifiedMillis(x), BrowserSortValues::modifiedMillis(y));
        case BrowserColumn::state:
            return three(BrowserSortValues::stateRank(x), BrowserSortValues::stateRank(y));
        case BrowserColumn::replication:
            return QString::compare(BrowserSortValues::replicationText(x), BrowserSortValues::replicationText(y),
                                    Qt::CaseSensitive);
        case BrowserColumn::checksum:
            return three(BrowserSortValues::checksumRank(x), BrowserSortValues::checksumRank(y));
        default:
            return 0;
        }
    };
    auto less = [&](int a, int b) {
        const bool folderA = rows[a].isFolder();
        const bool folderB = rows[b].isFolder();
        if (folderA != folderB)
            return folderA;
        for (const SortKey& key : order) {
            int c = compareColumn(key.column, a, b);
            if (key.order == Qt::DescendingOrder)
                c = -c;
            if (c != 0)
                return c < 0;
        }
        return false;
    };

    std::vector<int> added(static_cast<std::size_t>(rows.size() - from));
    std::iota(added.begin(), added.end(), static_cast<int>(from));
    std::stable_sort(added.begin(), added.end(), less);
    if (memo.rows.empty()) {
        memo.rows = std::move(added);
    } else {
        std::vector<int> merged;
        merged.reserve(memo.rows.size() + added.size());
        std::merge(memo.rows.begin(), memo.rows.end(), added.begin(), added.end(), std::back_inserter(merged), less);
        memo.rows = std::move(merged);
    }
    memo.covered = rows.size();
    return memo.rows;
}

QList<B2FileVersion> BrowserModel::sorted(const SortOrder& order) const
{
    const QList<B2FileVersion>& rows = listed();
    QList<B2FileVersion> result;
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
    for (const auto& entry : m_entries)
        if (entry.fileName == name && !entry.isFolder())
            found.append(entry);
    return found;
}

QString BrowserModel::errorText(std::exception_ptr error)
{
    try {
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
    return versionCount(count) + QStringLiteral(", ") + formattedBytes(bytes) + QStringLiteral(". This cannot be undone.");
}

QString BrowserModel::stoppedSummary(std::int64_t count, std::int64_t bytes)
{
    return QStringLiteral("Stopped after ") + versionCount(count) + QStringLiteral(", ") + formattedBytes(bytes)
        + QStringLiteral(". The rest are still stored. What went cannot be undone.");
}

void BrowserModel::record(B2LogLevel level, const QString& message, const std::optional<QString>& detail)
{
    if (m_log)
        m_log->record(level, QStringLiteral("bucket"), message, detail);
}

void BrowserModel::perform(QString label, QStringList ids, B2LogLevel level, Work work, Done done)
{
    if (!m_session || !m_bucket) {
        if (done)
            done();
        return;
    }
    setIsMutating(true);
    setError(std::nullopt);
    const qsizetype before = m_inFlight.size();
    for (const QString& id : ids)
        m_inFlight.insert(id);
    if (m_inFlight.size() != before)
        Q_EMIT inFlightChanged();

    auto client = m_session->client();
    const nuvelo::B2Bucket bucket = *m_bucket;
    m_actions.spawn([client, bucket, work = std::move(work)](std::stop_token stop) { return work(*client, bucket, stop); },
                    [this, label, ids, level, bucket, done](TaskOutcome<std::optional<QString>>& outcome) {
                        const QString bucketID = q(bucket.bucketID);
                        auto changed = [this, bucketID, ids, done](std::optional<QString> failure) {
                            if (m_cache)
                                m_cache->invalidateBucket(bucketID);
                            if (m_didWrite)
                                m_didWrite(bucketID);
                            reload([this, ids, done, failure] {
                                if (failure)
                                    setError(failure); // the reload cleared it
                                finishAction(ids);
                                if (done)
                                    done();
                            });
                        };
                        if (outcome.ok()) {
                            record(level, label + QStringLiteral(" in ") + q(bucket.bucketName), *outcome.value);
                            changed(std::nullopt);
                            return;
                        }
                        std::exception_ptr cause = outcome.error;
                        std::optional<QString> partial;
                        try {
                            std::rethrow_exception(outcome.error);
                        } catch (const WalkFailure& failure) {
                            cause = failure.cause;
                            if (failure.count > 0)
                                partial = stoppedSummary(failure.count, failure.bytes);
                        } catch (...) {
                        }
                        const QString message = errorText(cause);
                        setError(message);
                        record(B2LogLevel::error, QStringLiteral("Failed: ") + lowerFirst(label),
                               partial ? message + QStringLiteral("\n\n") + *partial : message);
                        if (partial) {
                            // What went is gone: the listing and the storage figures must show it.
                            changed(message);
                            return;
                        }
                        finishAction(ids);
                        if (done)
                            done();
                    });
}

void BrowserModel::finishAction(const QStringList& ids)
{
    setIsMutating(false);
    const qsizetype before = m_inFlight.size();
    for (const QString& id : ids)
        m_inFlight.remove(id);
    if (m_inFlight.size() != before)
        Q_EMIT inFlightChanged();
}

void BrowserModel::deleteVersion(const B2FileVersion& version, Done done)
{
    if (!version.fileID) {
        if (done)
            done();
        return;
    }
    const std::string fileID = *version.fileID;
    const std::string name = version.fileName;
    Work work = [fileID, name](nuvelo::B2Client& client, const nuvelo::B2Bucket&, std::stop_token stop) {
        client.deleteFileVersion(fileID, name, false, stop);
        return std::optional<QString>();
    };
    if (version.isHideMarker()) {
        const QString detail = QStringLiteral("Removed the hide marker ") + q(fileID) + QLatin1Char('.');
        perform(QStringLiteral("Unhid ") + q(name), {q(version.id())}, B2LogLevel::notice,
                [work, detail](nuvelo::B2Client& c, const nuvelo::B2Bucket& b, std::stop_token stop) {
                    work(c, b, stop);
                    return std::optional<QString>(detail);
                },
                std::move(done));
        return;
    }
    const QString detail = QStringLiteral("Version ") + q(fileID) + QStringLiteral(", ")
        + formattedBytes(version.contentLength) + QStringLiteral(". This cannot be undone.");
    perform(QStringLiteral("Permanently deleted a version of ") + q(name), {q(version.id())}, B2LogLevel::warning,
            [work, detail](nuvelo::B2Client& c, const nuvelo::B2Bucket& b, std::stop_token stop) {
                work(c, b, stop);
                return std::optional<QString>(detail);
            },
            std::move(done));
}

void BrowserModel::hide(const B2FileVersion& version, Done done)
{
    const std::string name = version.fileName;
    perform(QStringLiteral("Hid ") + q(name), {q(version.id())}, B2LogLevel::notice,
            [name](nuvelo::B2Client& client, const nuvelo::B2Bucket& bucket, std::stop_token stop) {
                client.hideFile(bucket.bucketID, name, stop);
                return std::optional<QString>(
                    QStringLiteral("A hide marker was added. Every earlier version is still stored and still billed."));
            },
            std::move(done));
}

void BrowserModel::makeCurrent(const B2FileVersion& version, Done done)
{
    if (!version.fileID) {
        if (done)
            done();
        return;
    }
    const std::string fileID = *version.fileID;
    const std::string name = version.fileName;
    perform(QStringLiteral("Restored ") + q(name), {q(version.id())}, B2LogLevel::notice,
            [fileID, name](nuvelo::B2Client& client, const nuvelo::B2Bucket&, std::stop_token stop) {
                client.copyFile(fileID, name, std::nullopt, std::nullopt, nuvelo::B2CopyMetadata::copyFromSource(),
                                stop);
                return std::optional<QString>(QStringLiteral("Copied version ") + q(fileID)
                                              + QStringLiteral(" to the top. Nothing was removed."));
            },
            std::move(done));
}

void BrowserModel::createFolder(const QString& name, Done done)
{
    const QString folder = m_prefix + name.trimmed() + QLatin1Char('/');
    const std::string placeholder = (folder + placeholderName).toStdString();
    perform(QStringLiteral("Created the folder ") + folder, {}, B2LogLevel::notice,
            [placeholder](nuvelo::B2Client& client, const nuvelo::B2Bucket& bucket, std::stop_token stop) {
                client.uploadFile(std::string_view(), bucket.bucketID, placeholder, "application/octet-stream",
                                  std::nullopt, {}, stop);
                return std::optional<QString>();
            },
            std::move(done));
}

void BrowserModel::deleteAllVersions(const QString& fileName, Done done)
{
    if (m_deleting || !m_session || !m_bucket) {
        if (done)
            done();
        return;
    }
    auto stopper = std::make_shared<std::stop_source>();
    m_deleting = stopper;
    Q_EMIT deletingChanged();

    QStringList ids;
    for (const auto& version : versions(fileName))
        ids.append(q(version.id()));
    const std::string name = fileName.toStdString();
    const std::stop_token stopped = stopper->get_token();
    // The stop is looked at only before each deletion and never handed to a request: the version in progress
    // finishes, as Stop Deleting promises.
    Work walk = [name, stopped](nuvelo::B2Client& client, const nuvelo::B2Bucket& bucket, std::stop_token) {
        std::int64_t count = 0;
        std::int64_t bytes = 0;
        try {
            std::optional<std::string> startName;
            std::optional<std::string> startID;
            while (true) {
                const auto page = client.listFileVersions(bucket.bucketID, startName, startID, 1000, name);
                for (const auto& version : page.files) {
                    // The name sorts first among the names that begin with it: the first other name ends the walk.
                    if (version.fileName != name)
                        return std::optional<QString>(deletedSummary(count, bytes));
                    if (stopped.stop_requested())
                        return std::optional<QString>(stoppedSummary(count, bytes));
                    if (!version.fileID)
                        continue;
                    client.deleteFileVersion(*version.fileID, version.fileName);
                    ++count;
                    bytes += version.contentLength;
                }
                if (!page.nextFileName)
                    return std::optional<QString>(deletedSummary(count, bytes));
                startName = page.nextFileName;
                startID = page.nextFileID;
            }
        } catch (...) {
            WalkFailure failure;
            failure.cause = std::current_exception();
            failure.count = count;
            failure.bytes = bytes;
            throw failure;
        }
    };
    QPointer<BrowserModel> self(this);
    perform(QStringLiteral("Permanently deleted ") + fileName, ids, B2LogLevel::warning, std::move(walk),
            [self, stopper, done] {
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
    m_deleting->request_stop();
    m_deleting.reset();
    Q_EMIT deletingChanged();
}

void BrowserModel::reportShareFailure(std::exception_ptr error)
{
    const QString text = errorText(error);
    setError(text);
    if (m_log)
        m_log->record(B2LogLevel::error, QStringLiteral("share"), QStringLiteral("Could not create a share link"), text);
}
