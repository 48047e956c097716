#pragma once

#include "ReplicationEntry.h"
#include "ReplicationJobActions.h"
#include "ReplicationProgress.h"
#include "StrandedFiles.h"

#include "Nuvelo/account/B2Bucket.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QTimer>
#include <QMessageBox>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class B2Session;
class KeyStore;
class QCheckBox;
class QFormLayout;
class QFrame;
class QLabel;
class QLineEdit;
class QProgressBar;
class WorkingIcon;
class StrandedRunStore;
class QPushButton;
class QShortcut;
class QVBoxLayout;
class ReplicationFailedFileList;
class StrandedOutcomeList;

// The lower half of a jobs pane: what the selected job is, how far its copying has got, its failures, and the
// bar that finishes a migration, with the finish and remove confirmations the hub's flags raise. It reaches
// Backblaze only through the hub; the walk it shows belongs to the hub and outlives the view.
class ReplicationJobDetailView : public QWidget {
    Q_OBJECT

public:
    struct Inputs {
        ReplicationEntry entry;
        std::shared_ptr<B2Session> session;
        KeyStore* store = nullptr;
        std::vector<nuvelo::B2Bucket> buckets;
        std::shared_ptr<ReplicationJobActions> actions;
        ReplicationJobActions::ChangeCallback onChange;
        std::function<QDateTime()> now; // none: the system clock
        StrandedRunStore* repairs = nullptr; // none: no repair area
    };

    explicit ReplicationJobDetailView(Inputs inputs, QWidget* parent = nullptr);
    ~ReplicationJobDetailView() override;

    // The same job listed again (a paused rule, a reloaded bucket list): redrawn, its own state kept.
    void setEntry(const ReplicationEntry& entry, const std::vector<nuvelo::B2Bucket>& buckets);
    const ReplicationEntry& entry() const { return m_in.entry; }

    // ---- texts, as drawn ----
    static std::optional<QString> destinationDescription(const ReplicationEntry& entry, const QString& sessionAccountID);
    static QString filesValue(const ReplicationEntry& entry);
    static std::optional<QString> ruleDescription(const ReplicationEntry& entry);
    static QString checkHelp(const ReplicationEntry& entry, bool running);
    // The caption under the check button; none when nothing is said.
    static std::optional<QString> walkNote(bool running, int pagesWalked, bool hasReport);
    static QString finishHelp(const std::optional<ReplicationProgressReport>& report);
    static bool showsActionBar(const ReplicationEntry& entry, bool working, bool hasError);
    static QString finishTitle(const ReplicationEntry& entry);
    static QString finishMessage(const ReplicationEntry& entry);
    static QString removeTitle(const ReplicationEntry& entry);
    static QString removeMessage(const ReplicationEntry& entry);
    static QString pendingText(int pending);
    // Whether Object Lock is on at the rule's destination; none when that bucket is not listed (another account)
    // or the key may not read the setting.
    static std::optional<bool> destinationObjectLock(const ReplicationEntry& entry,
                                                     const std::vector<nuvelo::B2Bucket>& buckets);
    static const QString notEvaluatedNote;
    static const QString notCountedYet;
    static const QString foreignRuleNote;

    // ---- parts, for the pane and tests ----
    QPushButton* checkButton() const { return m_check; }
    QPushButton* finishButton() const { return m_finish; }
    QWidget* repairSheet() const { return m_repairSheet; }
    QMessageBox* confirmation() const { return m_confirmation; }
    // Every text the view shows now, in order (labels, values, notes, buttons).
    QStringList shownTexts() const;
    const QSet<QString>& recounted() const { return m_recounted; }
    // Starts the one recount after a repair run that made new versions and has ended.
    void startRecountIfNeeded(bool runnerEnded);

protected:
    void showEvent(QShowEvent* event) override;

private:
    // Changes that alter what the pane holds show on the next turn of the event loop; progress alone (a page
    // walked, a file repaired) at most once per progressInterval. Either way the pane is brought up to date in
    // place: only the job section (on a new entry), the failure block (on new failures), the repair area (when
    // its run starts, is stopped or ends) and the action bar (when it comes or goes) are ever made again.
    void scheduleRefresh();
    void scheduleProgressRefresh();
    void refresh();
    void buildPane();
    void buildJobSection();
    void buildProgressSection(QVBoxLayout* column);
    void buildRepeatSection(QVBoxLayout* column);
    void refreshProgress(ReplicationWalk* walk);
    void refreshFailureBlock(const std::optional<ReplicationProgressReport>& report);
    void buildFailureBlock(const ReplicationProgressReport& report);
    void refreshFailedList(const ReplicationProgressReport& report);
    void hideFailureParts();
    void watchRunner();
    void refreshRepairArea();
    void buildRepairArea(StrandedFilesRunner& runner);
    void refreshActionBar();
    void openRepairSheet(const QList<ReplicationFailedFile>& files);
    void confirmationsChanged();
    void ask(bool finish);
    void endJob(bool remove);
    QDateTime now() const;
    ReplicationWalk* walk() const;

    // What the failure block shows; it is made again only when this changes.
    struct Failures {
        int failed = 0;
        int currentFailed = 0;
        int supersededFailed = 0;
        int hiddenFailed = 0;
        std::optional<QDateTime> earliestFailedUpload;
        int completedAfterEarliestFailed = 0;
        QList<ReplicationFailedFile> files;
        bool canFinish = false;
        std::optional<bool> destinationObjectLock;
        friend bool operator==(const Failures&, const Failures&) = default;
    };
    // What the repair area holds; it is made again only when this changes, its progress is set in place.
    struct RepairState {
        bool working = false;
        bool stopping = false; // a stopped run still has its file in hand
        StrandedFilesRunner::Phase phase;
        int outcomes = 0;
        int replaced = 0;
        friend bool operator==(const RepairState&, const RepairState&) = default;
    };
    static constexpr qint64 progressInterval = 100; // ms

    Inputs m_in;
    QSet<QString> m_recounted;
    bool m_refreshPending = false;
    QTimer m_refreshTimer;
    QElapsedTimer m_sinceRefresh;
    // What the last refresh showed of the walk.
    bool m_drawnRunning = false;
    std::optional<QString> m_drawnError;
    std::optional<ReplicationProgressReport> m_drawnReport;
    bool m_drawnRepeats = false;

    QWidget* m_content = nullptr;
    QVBoxLayout* m_contentLayout = nullptr;
    QWidget* m_jobHolder = nullptr;
    QVBoxLayout* m_jobLayout = nullptr;
    // The progress section's rows, each shown or hidden as the walk says.
    QFormLayout* m_progressForm = nullptr;
    WorkingIcon* m_checkSpinner = nullptr;
    QPushButton* m_check = nullptr;
    QLabel* m_walkNote = nullptr;
    QLabel* m_lastChecked = nullptr;
    QWidget* m_waiting = nullptr;
    QLabel* m_waitingText = nullptr;
    QList<QLineEdit*> m_counts;
    QLabel* m_predating = nullptr;
    QLabel* m_notEvaluated = nullptr;
    QLabel* m_stopped = nullptr;
    QWidget* m_failureHolder = nullptr;
    QLabel* m_error = nullptr;
    QCheckBox* m_repeat = nullptr;

    QPointer<QWidget> m_failureBlock;
    QPointer<QVBoxLayout> m_blockLayout;
    std::optional<Failures> m_blockFailures;
    QList<ReplicationFailedFile> m_blockCurrentFailed;
    // The lists under the failure block: made once, then brought up to date in place.
    QPointer<ReplicationFailedFileList> m_failedList;
    QPointer<StrandedOutcomeList> m_outcomeList;
    QPointer<QWidget> m_repairArea;
    std::optional<RepairState> m_repairState;
    QPointer<QProgressBar> m_repairBar;
    QPointer<QLabel> m_repairCounter;
    QPointer<QLabel> m_repairName;
    QPointer<QPushButton> m_recheck;

    QFrame* m_barDivider = nullptr;
    QWidget* m_bar = nullptr;
    WorkingIcon* m_barSpinner = nullptr;
    QLabel* m_barError = nullptr;
    QPushButton* m_finish = nullptr;
    QList<QShortcut*> m_returnKeys;
    QPointer<QMessageBox> m_confirmation;
    QPointer<QWidget> m_repairSheet;
    QPointer<StrandedFilesRunner> m_watchedRunner;
    bool m_confirmationIsFinish = false;
};
