#pragma once

#include "BackgroundTask.h"
#include "ReplicationProgress.h"

#include "Nuvelo/account/B2ApplicationKey.h"
#include "Nuvelo/account/B2Bucket.h"

#include <QList>
#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

class B2Session;

namespace nuvelo {
class B2Client;
}

// The failed files the user chose to repair, and whether their old versions go once replaced.
struct StrandedPlan {
    QList<ReplicationFailedFile> files;
    bool deletesOldVersions = false;

    // Encrypted with the customer's own key: Backblaze can neither copy nor replicate them. Plan order.
    QList<ReplicationFailedFile> skippedFiles() const;
    // The others, smallest first (equal sizes by name, plain comparison): the order of work.
    QList<ReplicationFailedFile> copyableFiles() const;

    friend bool operator==(const StrandedPlan&, const StrandedPlan&) = default;
};

// One of the four causes Backblaze names, as checked here.
struct StrandedCheck {
    enum class Kind { clear, problem, unknown };
    Kind kind = Kind::unknown;
    QString text;

    friend bool operator==(const StrandedCheck&, const StrandedCheck&) = default;
};

struct StrandedDiagnosis {
    StrandedCheck keys;
    StrandedCheck objectLock;
    StrandedCheck encryption;
    StrandedCheck unfinished;

    // The checks whose kind is problem, in field order.
    QList<StrandedCheck> problems() const;

    // `key` is the key the rule copies with as found among the account's keys; none when it is not there.
    static StrandedCheck keysCheck(const std::optional<nuvelo::B2ApplicationKey>& key, bool keysListed,
                                   const QString& sourceBucketID);
    // `destination` as read with a key of the destination's account, none when it could not be read.
    static StrandedCheck objectLockCheck(const QList<ReplicationFailedFile>& files,
                                         const std::optional<nuvelo::B2Bucket>& destination,
                                         const QString& destinationName);
    static StrandedCheck encryptionCheck(const QList<ReplicationFailedFile>& files);
    static StrandedCheck unfinishedCheck(int unfinishedCount, bool listingFailed);

    friend bool operator==(const StrandedDiagnosis&, const StrandedDiagnosis&) = default;
};

// "photos: 3 files carry a failed verdict"
QString verdictHeadline(const QString& bucketName, qsizetype fileCount);

// What happened to one file of a repair.
struct StrandedOutcome {
    enum class Result { replaced, replacedAndOldRemoved, replacedOldKept, skipped, failed, stopped };
    QString name;
    Result result = Result::replaced;
    QString text; // the reason, for replacedOldKept, skipped and failed

    bool madeNewVersion() const
    {
        return result == Result::replaced || result == Result::replacedAndOldRemoved || result == Result::replacedOldKept;
    }

    friend bool operator==(const StrandedOutcome&, const StrandedOutcome&) = default;
};

// Above `largestSingleCopy` bytes a repair copies a file as a large file of copied parts of `partSize` bytes (larger
// where B2's part count asks for it).
struct StrandedCopySizes {
    std::int64_t largestSingleCopy = 5'000'000'000;
    std::int64_t partSize = 100'000'000;
};

// Gives failed files a second chance: a new version of each by a server-side copy onto itself, the old version
// deleted when asked, one outcome per file, strictly one file at a time off the GUI thread. The run is abandoned
// when its first three files all fail. A stopped run finishes the file in hand; a start meanwhile waits for it,
// so no file is copied by two runs at once. The new versions the stopped run made count in the newer run, which
// leaves those files out; nothing else of the stopped run reaches it. At quit the file in hand is finished too,
// except a copy by parts, which stops between parts. GUI thread only.
class StrandedFilesRunner : public QObject {
    Q_OBJECT

public:
    struct Phase {
        enum class Kind { idle, working, finished, stopped, failed, abandoned };
        Kind kind = Kind::idle;
        QString text; // failed and abandoned

        friend bool operator==(const Phase&, const Phase&) = default;
    };

    using CopySizes = StrandedCopySizes;

    explicit StrandedFilesRunner(QObject* parent = nullptr);
    ~StrandedFilesRunner() override;

    const Phase& phase() const { return m_phase; }
    bool isWorking() const { return m_phase.kind == Phase::Kind::working; }
    // A stopped run still has its file in hand at B2.
    bool isStopping() const { return m_taskRunning && m_stop.stop_requested(); }
    const QList<StrandedOutcome>& outcomes() const { return m_outcomes; }
    const std::optional<QString>& currentName() const { return m_currentName; }
    int completed() const { return m_completed; }
    int total() const { return m_total; }
    // Names that now have a new version.
    int replacedCount() const;

    // Ignored while a run is working. While a stopped run still has its file in hand, the new run shows as working
    // and begins once that file is done, with the new versions the stopped run made counted as its own.
    void start(const QList<ReplicationFailedFile>& files, bool deletesOldVersions, const QString& sourceBucketID,
               std::shared_ptr<B2Session> session);
    // What the quit question says of a run under way: it stops after the file in hand.
    static QString quitParagraph();
    void stop();

    void setCopySizes(CopySizes sizes) { m_copySizes = sizes; }

    // The line over a run's outcomes: made, stopped or abandoned, with its counts.
    static QString outcomeSummary(const Phase& phase, const QList<StrandedOutcome>& outcomes);
    // Whether the outcome list closes with the note to check again shortly: a finished run with a new version.
    static bool showsClosingNote(const Phase& phase, const QList<StrandedOutcome>& outcomes);

    // The outcome text of a name whose newest version is no longer the one found failed.
    static QString changedSinceTheCheckText();

    // The work on one file (blocking; any thread). Never throws: every end is an outcome. Only the newest version
    // that the check found failed (same upload time, still failed) is copied and, when asked, deleted. `stop` (the
    // user's) cuts the look-up and a copy by parts and keeps the old version; `quit` cuts a copy by parts only.
    static StrandedOutcome makeNewVersion(nuvelo::B2Client& client, const ReplicationFailedFile& file,
                                          const std::string& bucketID, bool deletesOldVersion, std::stop_token stop,
                                          std::stop_token quit = {}, CopySizes sizes = {});

Q_SIGNALS:
    void phaseChanged();
    void outcomesChanged();
    void currentNameChanged();
    void progressChanged(); // completed and total
    void stoppingChanged();

private:
    struct Run {
        quint64 number = 0;
        QList<ReplicationFailedFile> files;
        bool deletesOldVersions = false;
        std::string bucketID;
        std::shared_ptr<B2Session> session;
    };

    void launch(Run run);
    void taskEnded();
    // A new version made by a stopped run after a newer run was asked for.
    void takeOver(StrandedOutcome made);
    // A file that a stopped run has already given a new version is done for the run waiting for it.
    void leaveOutOfWaitingRun(const QString& name);
    void setPhase(Phase phase);
    void setCurrentName(std::optional<QString> name);
    void setProgress(int completed, int total);

    BackgroundTask m_task;
    std::stop_source m_stop;    // of the task running now
    bool m_taskRunning = false; // until its end has reached this thread
    std::optional<Run> m_waiting; // started while a stopped run had its file in hand; counted as confirmed work
    CopySizes m_copySizes;
    quint64 m_runs = 0;
    Phase m_phase;
    QList<StrandedOutcome> m_outcomes;
    std::optional<QString> m_currentName;
    int m_completed = 0;
    int m_total = 0;
};
