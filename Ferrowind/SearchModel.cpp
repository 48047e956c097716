/*
 * Runs a search over the version listings of the buckets a scope covers and collects the matching
 * versions for the GUI. start captures the query, scope and listable prefix into a Run with a new
 * generation. startNextWalk then keeps up to maxWalksAtOnce bucket walks going on workers; each
 * walk labels and tests versions and posts pages to pageArrived, and its end reaches walkEnded,
 * which refills the slot and calls endSearch once nothing is in flight. Any page or end whose
 * generation is not the current Run's is dropped, so a replaced search cannot touch the counts.
 * The remaining methods edit the query's criteria and build the pane's and the delete
 * confirmation's texts.
 */
#include "SearchModel.h"
#include "VersionWalk.h"

#include "Counted.h"
#include "DurationText.h"

#include "ActivityLog.h"
#include "B2Session.h"
#include "FormattedBytes.h"
#include "KeyStore.h"

#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2Error.h"

#include <QMetaObject>
#include <QPointer>

#include <algorithm>
#include <atomic>
#include <utility>
#include <set>

namespace {

// What the search walk's look keeps between versions (only the listing's thread touches it).
struct FirstMatchLook {
    // Labels versions in the same listing order as the walk loop's own labeller, so the kinds it
    // gives agree with the kinds the loop gives.
    SearchRowLabeller labeller;
    // Set once the first match has been sent or a stop was seen; every later version the look
    // receives is then ignored.
    bool done = false;
};

} // namespace

SearchModel::SearchModel(ActivityLog& log, QObject* parent)
    : QObject(parent)
    , m_log(log)
    , m_walks(this)
{
}

SearchModel::~SearchModel()
{
    // Cleared first so a walk still running posts nothing further: each walk's send checks this
    // shared flag before posting.
    m_alive->store(false);
    // Walks hold tokens from this stop source, so requesting a stop here makes both the look and
    // the page loop return.
    if (m_run)
        m_run->stop.request_stop();
}

void SearchModel::setQuery(const SearchQuery& query)
{
    // Each setter emits changed only when the value really differs, so an unchanged edit does not
    // redraw the pane.
    if (query == m_query)
        return;
    m_query = query;
    Q_EMIT changed();
}

void SearchModel::setScope(const SearchScope& scope)
{
    if (scope == m_scope)
        return;
    m_scope = scope;
    Q_EMIT changed();
}

void SearchModel::setFolderPrefix(const std::optional<QString>& prefix)
{
    if (prefix == m_folderPrefix)
        return;
    m_folderPrefix = prefix;
    Q_EMIT changed();
}

// The message is cleared on every phase change; statusText reads it only for the failed phase.
void SearchModel::setPhase(SearchPhase::Kind kind) { m_phase = SearchPhase{kind, QString()}; }

std::vector<nuvelo::B2Bucket> SearchModel::coveredBuckets(const SearchScope& scope,
                                                          const std::vector<nuvelo::B2Bucket>& buckets)
{
    std::vector<nuvelo::B2Bucket> out;
    for (const auto& b : buckets) {
        // For a single-bucket scope the bucket id is dereferenced, so such a scope must carry one.
        // Example: scope bucket "b2" over buckets b1, b2, b3 gives only b2.
        if (scope.isAllBuckets() || QString::fromStdString(b.bucketID) == *scope.bucketID)
            out.push_back(b);
    }
    return out;
}

void SearchModel::start(const std::vector<nuvelo::B2Bucket>& buckets, std::shared_ptr<B2Session> session)
{
    // A second start while running, a query with no effective condition, or no session is ignored
    // rather than queued.
    if (m_running || !session || m_query.effectiveCriteria().empty())
        return;
    std::vector<nuvelo::B2Bucket> covered = coveredBuckets(m_scope, buckets);
    if (covered.empty())
        return;

    // A stopped search whose last pages are still on their way ends here: it writes its line now, and its late
    // answers carry an old generation.
    if (m_run) {
        // A stopped search keeps its Run while walks are still in flight; this logs it and drops
        // it, and its late answers then fail the generation check.
        logSearch(*m_run);
        m_run.reset();
    }

    m_hits.clear();
    m_matched = 0;
    m_examined = 0;
    m_bucketsDone = 0;
    // The denominator of the "n of m buckets" status line.
    m_bucketsTotal = int(covered.size());
    m_failures.clear();
    // The query and scope this search ran with, kept apart from m_query so later edits in the pane
    // do not change what the results describe.
    m_ranQuery = m_query;
    m_ranScope = m_scope;
    setPhase(SearchPhase::Kind::running);
    m_running = true;

    m_run = std::make_unique<Run>();
    // Every start takes a fresh generation, 1 for the first search, which each walk carries back
    // with its pages and its end.
    m_run->generation = ++m_generation;
    m_run->pending.assign(covered.begin(), covered.end());
    m_run->query = m_query;
    // A key limited to a name prefix may list only below it: the walk lists the narrower of it and the folder.
    const std::optional<QString> listable = listablePrefix(session->namePrefix(), m_folderPrefix.value_or(QString()));
    m_run->listsNothing = !listable;
    if (listable)
        m_run->prefix = prefixParameter(*listable);
    m_run->session = std::move(session);
    // Measures the search for the log line written by logSearch.
    m_run->timer.start();

    // Views drop their old rows before the first page of the new search can append.
    Q_EMIT hitsReset();
    Q_EMIT changed();
    startNextWalk();
}

void SearchModel::startNextWalk()
{
    // Fills free slots up to maxWalksAtOnce: with six buckets the first call spawns four and
    // leaves two pending, and each walkEnded calls back in to refill the freed slot. A stop or an
    // empty queue ends the loop.
    while (m_run && m_run->inFlight < maxWalksAtOnce && !m_run->pending.empty() && !m_run->stop.stop_requested()) {
        const nuvelo::B2Bucket bucket = m_run->pending.front();
        m_run->pending.pop_front();
        m_run->inFlight += 1;
        const quint64 generation = m_run->generation;
        const QString bucketName = QString::fromStdString(bucket.bucketName);
        // The client is taken here on the GUI thread and shared with the worker for the walk's
        // whole life.
        std::shared_ptr<nuvelo::B2Client> client = m_run->session->client();
        // Everything the worker needs is captured by value; the model itself is reached only
        // through the QPointer in posted calls and through the end callback.
        m_walks.spawn(
            [client, bucket, bucketName, generation, prefix = m_run->prefix, listsNothing = m_run->listsNothing,
             query = m_run->query,
             searchStop = m_run->stop.get_token(), alive = m_alive,
             self = QPointer<SearchModel>(this)](std::stop_token taskStop) {
                const QString bucketID = QString::fromStdString(bucket.bucketID);
                // Posts a page to the owner's thread, where pageArrived applies it; nothing is
                // posted once the model's alive flag has been cleared.
                auto send = [alive, self, generation](Page page) {
                    if (alive->load())
                        postToOwner(self, [self, generation, page = std::move(page)]() mutable {
                            self->pageArrived(generation, std::move(page));
                        });
                };
                // The task ends normally, so walkEnded still counts this bucket as done.
                if (listsNothing)
                    return;
                VersionWalk walk(*client, bucket.bucketID, prefix, pageSize);
                // The walk's first match is shown as soon as its entry is decoded, not once its page has ended: the
                // look labels the versions as the loop below will, in the same order, until it finds that match.
                auto firstSent = std::make_shared<std::atomic<bool>>(false);
                auto look = std::make_shared<FirstMatchLook>();
                walk.setLook([look, firstSent, send, query, searchStop, taskStop, bucketID,
                              bucketName](const nuvelo::B2FileVersion& version) {
                    if (look->done)
                        return;
                    // A stop also finishes the look, so no first hit is sent after it.
                    if (searchStop.stop_requested() || taskStop.stop_requested()) {
                        look->done = true;
                        return;
                    }
                    const std::optional<SearchRowKind> kind = look->labeller.label(version);
                    // The same test the loop applies: labelled, kept by the versions setting and
                    // matching the query.
                    if (!kind || !versionsKeep(query.versions, *kind) || !query.matches(version))
                        return;
                    look->done = true;
                    firstSent->store(true);
                    Page first;
                    first.hits.push_back(SearchHit{bucketID, bucketName, version, *kind});
                    send(std::move(first));
                });
                // A labeller of its own, since labelling tracks the previous version's name and
                // the look's labeller has already moved ahead.
                SearchRowLabeller labeller;
                bool metFirstMatch = false;
                while (true) {
                    if (searchStop.stop_requested() || taskStop.stop_requested())
                        return;
                    Page page;
                    // The walk returns once nextPage reports false; otherwise each page is sent,
                    // even one without hits, so its examined count reaches the model.
                    const bool listed = walk.nextPage(taskStop, [&](nuvelo::B2FileVersion& version, bool) {
                        const std::optional<SearchRowKind> kind = labeller.label(version);
                        if (!kind || !versionsKeep(query.versions, *kind))
                            return;
                        // Only versions the versions setting keeps are counted, so the examined
                        // number follows that setting.
                        page.examined += 1;
                        if (!query.matches(version))
                            return;
                        // The look saw this page before it was handed over, so it has sent this match if it will.
                        if (!std::exchange(metFirstMatch, true) && firstSent->load())
                            return;
                        page.hits.push_back(SearchHit{bucketID, bucketName, std::move(version), *kind});
                    });
                    if (!listed)
                        return;
                    send(std::move(page));
                }
            },
            [this, generation, bucketName](TaskOutcome<std::monostate>& outcome) {
                walkEnded(generation, bucketName, outcome);
            });
    }
}

void SearchModel::pageArrived(quint64 generation, Page page)
{
    // Pages from a stopped or replaced search are dropped here.
    if (!m_run || generation != m_run->generation)
        return;
    // Every match is counted, including those beyond maxHits that are not held.
    m_examined += page.examined;
    m_matched += std::int64_t(page.hits.size());
    const int room = maxHits - int(m_hits.size());
    // Example: 4,990 hits held and a page of 30 gives room 10 and taken 10, while m_matched grows
    // by 30. With 5,000 held the room is 0, nothing is appended and only changed is emitted.
    const int taken = std::min<int>(std::max(room, 0), int(page.hits.size()));
    if (taken > 0) {
        // Room for every hit a search may hold, taken once: growing by doubling would copy every hit held so far,
        // thousands at a time, between two pages.
        if (m_hits.capacity() < std::size_t(maxHits))
            m_hits.reserve(std::size_t(maxHits));
        const int first = int(m_hits.size());
        m_hits.insert(m_hits.end(), std::make_move_iterator(page.hits.begin()),
                      std::make_move_iterator(page.hits.begin() + taken));
        // Example: first 4,990 and count 10 for the trace above.
        Q_EMIT hitsAppended(first, taken);
    }
    Q_EMIT changed();
}

void SearchModel::walkEnded(quint64 generation, const QString& bucketName, TaskOutcome<std::monostate>& outcome)
{
    if (!m_run || generation != m_run->generation)
        return;
    // A failed bucket counts as done as well, so the end condition below can still be reached.
    m_run->inFlight -= 1;
    m_bucketsDone += 1;
    // Cancellations and errors after a stop are not failures, so pressing Stop does not fill the
    // failure list.
    if (!outcome.ok() && !nuvelo::isCancellation(outcome.error) && !m_run->stop.stop_requested())
        m_failures.append(bucketName + QStringLiteral(": ") + KeyStore::errorText(outcome.error));
    // Refills the freed slot before deciding whether the search has ended; after a stop, pending
    // is empty and nothing starts.
    startNextWalk();
    // The search ends only when no walk is in flight and either no bucket is pending or a stop was
    // requested.
    if (m_run->inFlight == 0 && (m_run->pending.empty() || m_run->stop.stop_requested()))
        endSearch();
    else
        Q_EMIT changed();
}

void SearchModel::endSearch()
{
    // A search ended by a stop shows as stopped; one that ran to its end shows as finished.
    setPhase(m_run->stop.stop_requested() ? SearchPhase::Kind::stopped : SearchPhase::Kind::finished);
    m_running = false;
    logSearch(*m_run);
    // Dropping the Run makes any later answer with this generation stale.
    m_run.reset();
    Q_EMIT changed();
}

void SearchModel::logSearch(const Run& run)
{
    // Reads the model's counters, not the Run's, so it must run before start or clear resets them.
    m_log.record(nuvelo::B2LogLevel::info, QStringLiteral("search"),
                 QStringLiteral("Searched ") + counted(m_bucketsTotal, "bucket") + QStringLiteral(", ")
                     + counted(m_matched, "match", "es"),
                 counted(m_examined, "file version") + QStringLiteral(" examined in ")
                     + secondsText(run.timer.elapsed()));
}

void SearchModel::stop()
{
    if (!m_running)
        return;
    // The Run is kept: walks in flight still reach walkEnded, which ends the search and logs it,
    // and their pages still count. With m_running false, start can begin a new search meanwhile.
    m_running = false;
    m_run->stop.request_stop();
    m_run->pending.clear();
    // The phase changes only from running, so a finished or failed phase is kept.
    if (m_phase.kind == SearchPhase::Kind::running)
        setPhase(SearchPhase::Kind::stopped);
    Q_EMIT changed();
}

void SearchModel::clear()
{
    // stop leaves the Run in place, so it is logged and dropped here before every counter is
    // reset.
    stop();
    if (m_run) {
        logSearch(*m_run);
        m_run.reset();
    }
    m_hits.clear();
    m_failures.clear();
    m_matched = 0;
    m_examined = 0;
    m_bucketsDone = 0;
    m_bucketsTotal = 0;
    m_ranQuery.reset();
    m_ranScope.reset();
    // Unlike start, clearing also forgets the folder the search was limited to.
    m_folderPrefix.reset();
    setPhase(SearchPhase::Kind::idle);
    Q_EMIT hitsReset();
    Q_EMIT changed();
}

void SearchModel::resetIfScopeChanged(const QString& bucketID)
{
    // Clears only when a search has run and its scope's bucket differs from the one given; with no
    // search run, nothing changes.
    if (!m_ranScope || m_ranScope->bucketID == bucketID)
        return;
    clear();
    // After clearing, the pane starts from a default query.
    m_query = SearchQuery{};
    Q_EMIT changed();
}

void SearchModel::addCriterion(const std::optional<QUuid>& after)
{
    SearchCriterion made;
    made.field = SearchField::name;
    // Picks the first field, in allSearchFields order, that no criterion uses yet; with every
    // field used the new criterion stays on name. Example: name and size used gives fileExtension.
    for (SearchField field : allSearchFields()) {
        const bool used = std::any_of(m_query.criteria.begin(), m_query.criteria.end(),
                                      [field](const SearchCriterion& c) { return c.field == field; });
        if (!used) {
            made.field = field;
            break;
        }
    }
    // Sets the comparison to the first one the chosen field allows.
    made.normalizeComparison();
    auto at = m_query.criteria.end();
    // Inserted just after the criterion with that id; no id, or an id not found, puts it at the
    // end.
    if (after) {
        auto found = std::find_if(m_query.criteria.begin(), m_query.criteria.end(),
                                  [&](const SearchCriterion& c) { return c.id == *after; });
        if (found != m_query.criteria.end())
            at = found + 1;
    }
    m_query.criteria.insert(at, made);
    Q_EMIT changed();
}

void SearchModel::removeCriterion(const QUuid& id)
{
    // The query always keeps at least one criterion.
    if (m_query.criteria.size() < 2)
        return;
    auto found = std::find_if(m_query.criteria.begin(), m_query.criteria.end(),
                              [&](const SearchCriterion& c) { return c.id == id; });
    if (found == m_query.criteria.end())
        return;
    m_query.criteria.erase(found);
    Q_EMIT changed();
}

SearchCriterion SearchModel::criterion(const QUuid& id) const
{
    for (const auto& c : m_query.criteria) {
        if (c.id == id)
            return c;
    }
    // An unknown id gives a default criterion rather than failing.
    return SearchCriterion{};
}

void SearchModel::setCriterion(const QUuid& id, const SearchCriterion& value)
{
    for (auto& c : m_query.criteria) {
        if (c.id == id) {
            if (c == value)
                return;
            c = value;
            Q_EMIT changed();
            return;
        }
    }
}

void SearchModel::removeHits(const QSet<QString>& ids)
{
    if (ids.isEmpty())
        return;
    // remove_if keeps the surviving hits in order; the removed count is taken off m_matched so the
    // counts agree with the rows.
    const auto kept = std::remove_if(m_hits.begin(), m_hits.end(),
                                     [&](const SearchHit& hit) { return ids.contains(hit.id()); });
    const auto removed = std::int64_t(m_hits.end() - kept);
    if (removed == 0)
        return;
    m_hits.erase(kept, m_hits.end());
    m_matched -= removed;
    // A reset rather than per-row signals, since the removed rows may lie anywhere.
    Q_EMIT hitsReset();
    Q_EMIT changed();
}

SearchProgress SearchModel::progress(const SearchActionState& actions) const
{
    SearchProgress p;
    p.phase = m_phase;
    p.bucketsDone = m_bucketsDone;
    p.bucketsTotal = m_bucketsTotal;
    p.matched = m_matched;
    p.examined = m_examined;
    // Hits held, which falls below matched once the cap is reached; capNote reports the gap.
    p.listed = std::int64_t(m_hits.size());
    p.isActing = actions.isWorking;
    p.actionDone = actions.done;
    p.actionTotal = actions.total;
    p.actionName = actions.currentName;
    return p;
}

QString SearchModel::folderScopeTitle(const QString& prefix)
{
    // Example: "photos/2020/" gives "2020"; an empty prefix or "/" gives "This folder".
    const QStringList pieces = prefix.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return pieces.isEmpty() ? QStringLiteral("This folder") : pieces.last();
}

QString SearchModel::searchPaneDescription(int bucketCount, const QString& keyPrefix)
{
    if (bucketCount < 1)
        return QStringLiteral("There are no buckets to search.");
    return QStringLiteral("Backblaze cannot search, so Ferrowind walks the listing itself. Searching ")
        + (bucketCount == 1 ? QStringLiteral("one bucket")
                            : QStringLiteral("all ") + QString::number(bucketCount) + QStringLiteral(" buckets"))
        + QStringLiteral(" reads every file name in ") + (bucketCount == 1 ? QStringLiteral("it") : QStringLiteral("them"))
        + QStringLiteral(" and costs ")
        + QStringLiteral("time rather than money. Results appear as it goes, and Stop takes effect at once.")
        + (keyPrefix.isEmpty() ? QString() : QLatin1Char(' ') + keyPrefixNote(keyPrefix, QStringLiteral("searched")));
}

QString SearchModel::deleteConfirmationTitle(int count)
{
    if (count == 1)
        return QStringLiteral("Delete this version?");
    return QStringLiteral("Delete ") + QString::number(count) + QStringLiteral(" versions?");
}

QString SearchModel::deleteConfirmationMessage(const std::vector<SearchHit>& hits)
{
    // Counts distinct buckets, total bytes and current versions across the hits. Example: three
    // hits in two buckets with one current adds ", across 2 buckets," and "1 of them is the
    // current version of its file, so that file will be gone unless an earlier version exists."
    const bool single = hits.size() == 1;
    QString text = single ? QStringLiteral("This removes the exact version selected")
                          : QStringLiteral("This removes the exact versions selected");
    std::set<QString> buckets;
    std::int64_t bytes = 0;
    std::int64_t current = 0;
    for (const auto& hit : hits) {
        buckets.insert(hit.bucketID);
        bytes += hit.version.contentLength;
        if (hit.kind == SearchRowKind::current)
            current += 1;
    }
    if (buckets.size() >= 2)
        text += QStringLiteral(", across ") + QString::number(buckets.size()) + QStringLiteral(" buckets,");
    text += QStringLiteral(" and cannot be undone.");
    // A zero total omits the size sentence.
    if (bytes >= 1)
        text += QLatin1Char(' ') + formattedBytes(bytes) + QStringLiteral(" stops being stored.");
    if (current > 0) {
        if (single) {
            text += QStringLiteral(" It is the current version of its file, so that file will be gone unless an "
                                   "earlier version exists.");
        } else if (current == std::int64_t(hits.size())) {
            text += QStringLiteral(" Every one of them is the current version of its file, so those files will be "
                                   "gone unless earlier versions exist.");
        } else {
            text += QLatin1Char(' ') + QString::number(current) + QStringLiteral(" of them ")
                + (current == 1 ? QStringLiteral("is the current version of its file")
                                : QStringLiteral("are current versions"))
                + QStringLiteral(", so ") + (current == 1 ? QStringLiteral("that file") : QStringLiteral("those files"))
                + QStringLiteral(" will be gone unless an ") + QStringLiteral("earlier version exists.");
        }
    }
    return text;
}
