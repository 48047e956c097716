#pragma once

#include "SearchModel.h"
#include "SearchQuery.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <exception>
#include <memory>
#include <optional>
#include <vector>

class ActivityLog;
class B2Session;

// Hides files or permanently deletes exact versions of search hits, strictly one request after another. Hits whose
// action succeeded are reported in `completedIDs` and dropped from the results given; each failure keeps one
// text. GUI thread only; a run that a newer one replaced keeps its late answers to itself, so they never reach the
// newer run, and writes its own closing line once its last answer is in.
// A run is confirmed work (ConfirmedWork): it belongs to the process, not to this runner or the pane holding it. A
// runner that goes away mid-run neither stops nor waits for it; the search model given here still drops the hits
// acted on and the closing log line is still written. At quit it stops between hits, the request in flight counted.
class SearchActionRunner : public QObject {
    Q_OBJECT

public:
    enum class Phase { idle, working, finished, stopped };

    // `results`, when given, drops the hits acted on as their answers arrive, whether or not this runner still exists;
    // a runner made over results whose run is still under way (its pane was left and made again) shows that run.
    explicit SearchActionRunner(ActivityLog& log, SearchModel* results = nullptr, QObject* parent = nullptr);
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
    struct Run;
    // The runs not yet ended, for a pane made again over their results to show. GUI thread only.
    static std::vector<std::weak_ptr<Run>>& runsUnderWay();

    static void answered(Run& run, const SearchHit& hit, std::exception_ptr error);
    static void finish(Run& run);
    static void logOutcome(Run& run);

    ActivityLog& m_log;
    QPointer<SearchModel> m_results;
    Phase m_phase = Phase::idle;
    int m_done = 0;
    int m_total = 0;
    std::optional<QString> m_currentName;
    QStringList m_failures;
    QSet<QString> m_completedIDs;

    std::shared_ptr<Run> m_run; // the newest run, until it ends or a newer one starts
};
