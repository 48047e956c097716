#pragma once

#include "BackgroundTask.h"
#include "SearchModel.h"
#include "SearchQuery.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

class ActivityLog;
class B2Session;

// Hides files or permanently deletes exact versions of search hits, strictly one request after another. Hits whose
// action succeeded are reported in `completedIDs` for the results to drop; each failure keeps one text. GUI thread
// only; each run carries a generation, so a stopped run's late answer never reaches a newer run.
class SearchActionRunner : public QObject {
    Q_OBJECT

public:
    enum class Phase { idle, working, finished, stopped };

    explicit SearchActionRunner(ActivityLog& log, QObject* parent = nullptr);
    ~SearchActionRunner() override;

    Phase phase() const { return m_phase; }
    bool isWorking() const { return m_phase == Phase::working; }
    int done() const { return m_done; }
    int total() const { return m_total; }
    const std::optional<QString>& currentName() const { return m_currentName; }
    const QStringList& failures() const { return m_failures; }
    const QSet<QString>& completedIDs() const { return m_completedIDs; }
    // What the search's status line reports of this runner.
    SearchActionState state() const;

    // `hide` true hides each distinct file of `hits` once; false deletes each hit's exact version (a version without
    // a file ID is skipped silently). Ignored while a run works and for an empty list.
    void start(bool hide, const std::vector<SearchHit>& hits, std::shared_ptr<B2Session> session);
    // Shows the run as stopped at once; the request in flight may still succeed and is then counted.
    void stop();

    // The first hit of each bucket and file name, in order.
    static std::vector<SearchHit> uniqueFiles(const std::vector<SearchHit>& hits);

Q_SIGNALS:
    void changed();
    // Hits whose action succeeded just now.
    void completed(const QSet<QString>& ids);

private:
    struct Run {
        quint64 generation = 0;
        bool hide = false;
        bool stopped = false;
        std::vector<SearchHit> handed;
        std::vector<SearchHit> work;
        std::size_t next = 0;
        int done = 0;
        int total = 0;
        int failed = 0;
        std::shared_ptr<B2Session> session;
    };

    void step();
    void answered(const SearchHit& hit, TaskOutcome<std::monostate>& outcome);
    void finish();
    void logOutcome(const Run& run);

    ActivityLog& m_log;
    Phase m_phase = Phase::idle;
    int m_done = 0;
    int m_total = 0;
    std::optional<QString> m_currentName;
    QStringList m_failures;
    QSet<QString> m_completedIDs;

    quint64 m_generation = 0;
    std::unique_ptr<Run> m_run; // the newest run, kept until its last answer
    BackgroundTask m_task;
};
