#pragma once

#include "BackgroundTask.h"
#include "CopyMovePlan.h"

#include "Nuvelo/account/B2Bucket.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

class ActivityLog;
class B2Session;

namespace nuvelo {
class B2Client;
struct B2FileListPage;
}

// One paste from its preparation to its end: lists the destination, plans, expands folders and moved files
// into their source versions, counts, then copies up to four names at a time server-side and, for a move,
// removes a name's sources once every version of it arrived. Lives on the GUI thread; the blocking B2 calls run
// on the blocking pool and their outcomes come back by queued invocation, so every field and log line changes on
// the GUI thread. `changed` announces every field change; equal writes are silent.
// The paste, once started, is confirmed work (ConfirmedWork): it belongs to the process, not to the runner or the
// sheet holding it. A runner that goes away mid-paste neither stops nor waits for it, and the rest of its log lines
// and its end still happen. At quit no further name starts and the names in hand are finished, every version of
// each; only a version being copied by parts stops, its parts discarded, and ends its name there.
class CopyMoveRunner : public QObject {
    Q_OBJECT

public:
    enum class Phase { idle, preparing, ready, running, finished, stopped, failed };

    struct Count {
        int files = 0;
        int versions = 0;
        std::int64_t bytes = 0;
        int largeFiles = 0;
        std::int64_t largeBytes = 0;
        friend bool operator==(const Count&, const Count&) = default;
    };

    struct SourceVersion {
        QString name;
        std::optional<QString> id;
        bool isHideMarker = false;
        bool isUnfinished = false;
        std::int64_t contentLength = 0;
        // A chosen version that B2 no longer lists at the source: it is reported, never copied or removed.
        bool isMissing = false;
        friend bool operator==(const SourceVersion&, const SourceVersion&) = default;
    };
    using NameGroup = std::vector<SourceVersion>;

    struct Context {
        CopyMovePlan::Verb verb = CopyMovePlan::Verb::copy;
        B2Clipboard clipboard;
        QString accountID;
        std::shared_ptr<B2Session> session;
        nuvelo::B2Bucket bucket;
        QString prefix;
    };

    struct Unit {
        QString sourceName;
        std::optional<QString> sourceID;
        QString destinationName;
        bool isHideMarker = false;
        bool isUnfinished = false;
        std::int64_t contentLength = 0;
        bool isMissing = false;
        friend bool operator==(const Unit&, const Unit&) = default;
    };
    using UnitList = std::vector<Unit>;

    static constexpr int namesInFlight = 4;
    static constexpr int pageSize = 1000;
    static constexpr int walkAboveNames = 20;
    static constexpr std::int64_t largestSingleCopy = 5'000'000'000;
    static constexpr std::int64_t copyPartSize = 100'000'000;

    // `log` may be null (nothing is recorded then).
    explicit CopyMoveRunner(ActivityLog* log, QObject* parent = nullptr);
    ~CopyMoveRunner() override;

    Phase phase() const { return m_phase; }
    const std::optional<CopyMovePlan>& plan() const { return m_plan; }
    const std::optional<Count>& count() const { return m_count; }
    int counting() const { return m_counting; }
    bool keepBoth() const { return m_keepBoth; }
    const std::optional<QString>& error() const { return m_error; }
    int done() const { return m_done; }
    int total() const { return m_total; }
    int namesDone() const { return m_namesDone; }
    int namesTotal() const { return m_namesTotal; }
    const std::optional<QString>& current() const { return m_current; }
    int copied() const { return m_copied; }
    int deleted() const { return m_deleted; }
    const QStringList& failures() const { return m_failures; }
    // Units and names that did not arrive (or, for a move, whose sources could not be removed).
    int failedUnits() const { return m_failedUnits; }
    int failedNames() const { return m_failedNames; }
    // After a move that was not stopped: the names at the source, under what it took, that hold a version it did
    // not count (uploaded since), so left where they are.
    int leftAtSource() const { return m_leftAtSource; }
    bool isRunning() const { return m_running; }
    const QSet<QString>& existing() const { return m_existing; }
    const std::optional<Context>& context() const { return m_context; }
    const QHash<QString, std::vector<NameGroup>>& expansion() const { return m_expansion; }

    // Lists the destination, plans and counts; ends in phase ready whatever happens (failures in error()).
    // Emits prepared() at its end. Work of an earlier preparation still under way is dropped.
    void prepare(CopyMovePlan::Verb verb, const B2Clipboard& clipboard, std::shared_ptr<B2Session> session,
                 const nuvelo::B2Bucket& bucket, const QString& prefix);
    // Stops the preparation; its late answers are dropped.
    void cancelPreparation();
    void setKeepBoth(bool keepBoth);
    // Follows the keep-both choice: the plan the preparation made for it, else one made here.
    void replan();

    bool canStart() const;
    // Starts the paste when canStart() holds; ended() follows when it has ended.
    void start();
    // Starts no further name or version; calls in flight end quietly. The paste ends stopped when that left a
    // name undone; a stop after the last name ends only the look at the source, and the paste ends as it went.
    void stop();
    // What the quit question says of a paste under way.
    static QString quitParagraph();

    static QString expansionKey(const B2Clipboard::Item& item);
    static std::vector<UnitList> coalesceUnitLists(std::vector<UnitList> lists);

Q_SIGNALS:
    void changed();
    void prepared();
    void ended();

private:
    struct NameOutcome;
    using Post = std::function<void(std::function<void(CopyMoveRunner&)>)>;

    template <class T>
    void assign(T& field, const T& value);
    void setPhase(Phase phase) { assign(m_phase, phase); }

    struct Run;

    static CopyMovePlan planFor(const Context& context, const QSet<QString>& existing, bool keepBoth,
                                bool sourceBucketKnown, bool bucketsUnlisted);
    void rebuildPlan();
    void countSources(quint64 generation);
    void finishPreparation();
    // The names of a paste, from the plan's steps and what the preparation found behind them; on a worker.
    static std::vector<UnitList> workList(const CopyMovePlan::Steps& steps,
                                          const QHash<QString, std::vector<NameGroup>>& expansion);
    static void dispatchNames(const std::shared_ptr<Run>& run);
    static void finishRun(const std::shared_ptr<Run>& run);
    static void lookAtSourceAfterMove(const std::shared_ptr<Run>& run);
    void record(int level, const QString& message, const std::optional<QString>& detail);
    void addFailure(const QString& text);

    // Worker-side steps (no field is touched there; everything goes through `post`).
    static QSet<QString> listDestinationNames(nuvelo::B2Client& client, const QString& bucketID,
                                              const QString& prefix, std::stop_token stop);
    // What copying one name needs of the plan.
    struct Target {
        bool move = false;
        QString sourceBucket;      // its name
        QString destinationBucket; // its name
        std::string destinationBucketID;
    };
    // Returns false when a stop ended the name before all of its versions were dealt with.
    static bool copyName(const UnitList& units, nuvelo::B2Client& client, const Target& target, std::stop_token stop,
                         std::stop_token betweenVersions, const Post& post);

    ActivityLog* m_log;
    BackgroundTask m_prepareTask;

    Phase m_phase = Phase::idle;
    std::optional<CopyMovePlan> m_plan;
    // The plan for the other keep-both answer, and which answer m_plan is for.
    std::optional<CopyMovePlan> m_otherPlan;
    bool m_planKeepsBoth = true;
    std::optional<Count> m_count;
    int m_counting = 0;
    bool m_keepBoth = true;
    std::optional<QString> m_error;
    int m_done = 0;
    int m_total = 0;
    int m_namesDone = 0;
    int m_namesTotal = 0;
    std::optional<QString> m_current;
    int m_copied = 0;
    int m_deleted = 0;
    QStringList m_failures;
    int m_failedUnits = 0;
    int m_failedNames = 0;
    int m_leftAtSource = 0;
    bool m_running = false;
    QSet<QString> m_existing;
    // The clipboard's bucket ID is one of this key's buckets, whose name now stands in the context's record.
    bool m_sourceBucketKnown = false;
    // This key's buckets could not be listed (the client retried what it retries): the source cannot be named.
    bool m_bucketsUnlisted = false;
    std::optional<Context> m_context;
    QHash<QString, std::vector<NameGroup>> m_expansion;

    // The paste under way; it keeps itself until its end.
    std::weak_ptr<Run> m_run;
};
