#pragma once

#include "BackgroundTask.h"
#include "SearchQuery.h"

#include "Nuvelo/account/B2Bucket.h"

#include <QElapsedTimer>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <deque>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

class ActivityLog;
class B2Session;

// What the results pane's action runner reports for the status line.
struct SearchActionState {
    bool isWorking = false;
    std::int64_t done = 0;
    std::int64_t total = 0;
    std::optional<QString> currentName;
};

// Runs a search: walks the version listing of one bucket, one folder or every bucket in scope (at most four at a
// time, 1,000 versions a page), tests each version against the query captured at the start and collects hits (at
// most 5,000 held, every match counted). GUI thread only; each walk lists and tests on a worker and posts each
// page's counts and hits. Every search has a generation: pages and ends of an older search are ignored.
class SearchModel : public QObject {
    Q_OBJECT

public:
    static constexpr int pageSize = 1000;
    static constexpr int maxHits = 5000;
    static constexpr int maxWalksAtOnce = 4;

    explicit SearchModel(ActivityLog& log, QObject* parent = nullptr);
    ~SearchModel() override;

    const SearchQuery& query() const { return m_query; }
    void setQuery(const SearchQuery& query);
    const SearchScope& scope() const { return m_scope; }
    void setScope(const SearchScope& scope);
    const std::optional<QString>& folderPrefix() const { return m_folderPrefix; }
    void setFolderPrefix(const std::optional<QString>& prefix);

    const SearchPhase& phase() const { return m_phase; }
    const std::vector<SearchHit>& hits() const { return m_hits; }
    std::int64_t matched() const { return m_matched; }
    std::int64_t examined() const { return m_examined; }
    int bucketsDone() const { return m_bucketsDone; }
    int bucketsTotal() const { return m_bucketsTotal; }
    const QStringList& failures() const { return m_failures; }
    const std::optional<SearchQuery>& ranQuery() const { return m_ranQuery; }
    const std::optional<SearchScope>& ranScope() const { return m_ranScope; }
    bool isRunning() const { return m_running; }

    // Does nothing while a search runs, when the query has no effective condition or when the scope covers none
    // of `buckets`.
    void start(const std::vector<nuvelo::B2Bucket>& buckets, std::shared_ptr<B2Session> session);
    // Phase stopped at once; no further bucket or page starts. Pages already asked for still count.
    void stop();
    void clear();
    void resetIfScopeChanged(const QString& bucketID);

    void addCriterion(const std::optional<QUuid>& after = std::nullopt);
    void removeCriterion(const QUuid& id);
    // The condition with that id, or a fresh default one.
    SearchCriterion criterion(const QUuid& id) const;
    // Replaces the condition with that id; nothing when there is none.
    void setCriterion(const QUuid& id, const SearchCriterion& value);

    void removeHits(const QSet<QString>& ids);

    SearchProgress progress(const SearchActionState& actions = {}) const;

    // The buckets a scope covers, in the list's order.
    static std::vector<nuvelo::B2Bucket> coveredBuckets(const SearchScope& scope,
                                                        const std::vector<nuvelo::B2Bucket>& buckets);

    static QString folderScopeTitle(const QString& prefix);
    // With a key limited to a name prefix, the pane says that only those names are searched.
    static QString searchPaneDescription(int bucketCount, const QString& keyPrefix = {});
    static QString deleteConfirmationTitle(int count);
    static QString deleteConfirmationMessage(const std::vector<SearchHit>& hits);

Q_SIGNALS:
    // Query, scope, phase, counts or failures changed.
    void changed();
    // The hits were replaced or rows were removed.
    void hitsReset();
    void hitsAppended(int first, int count);

private:
    // Test fixtures set results a walk cannot produce (hide markers are never hits).
    friend struct SearchResultsFixture;

    struct Page {
        std::int64_t examined = 0;
        std::vector<SearchHit> hits;
    };
    struct Run {
        quint64 generation = 0;
        std::stop_source stop;
        std::deque<nuvelo::B2Bucket> pending;
        int inFlight = 0;
        SearchQuery query;
        std::optional<std::string> prefix;
        bool listsNothing = false; // the folder lies outside the key's names
        std::shared_ptr<B2Session> session;
        QElapsedTimer timer;
    };

    void startNextWalk();
    void pageArrived(quint64 generation, Page page);
    void walkEnded(quint64 generation, const QString& bucketName, TaskOutcome<std::monostate>& outcome);
    void endSearch();
    void logSearch(const Run& run);
    void setPhase(SearchPhase::Kind kind);

    ActivityLog& m_log;
    SearchQuery m_query;
    SearchScope m_scope;
    std::optional<QString> m_folderPrefix;
    SearchPhase m_phase;
    std::vector<SearchHit> m_hits;
    std::int64_t m_matched = 0;
    std::int64_t m_examined = 0;
    int m_bucketsDone = 0;
    int m_bucketsTotal = 0;
    QStringList m_failures;
    std::optional<SearchQuery> m_ranQuery;
    std::optional<SearchScope> m_ranScope;
    bool m_running = false;

    quint64 m_generation = 0;
    std::unique_ptr<Run> m_run; // the newest search, kept until its last walk has ended
    std::shared_ptr<std::atomic<bool>> m_alive = std::make_shared<std::atomic<bool>>(true);
    BackgroundTask m_walks;
};
