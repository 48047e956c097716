#pragma once

#include "KeyPermissions.h"
#include "ReplicationEntry.h"
#include "ReplicationProgress.h"

#include <QDateTime>
#include <QObject>
#include <QString>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class ActivityLog;
class B2Session;
class Settings;

// One job's progress walk as the job screens use it: its last report, whether it runs, and start and stop.
// `changed` fires on any change the screens draw.
class ReplicationWalk : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    virtual bool isRunning() const = 0;
    virtual std::optional<ReplicationProgressReport> report() const = 0;
    virtual int pagesWalked() const = 0;
    virtual std::optional<QString> error() const = 0;
    virtual bool repeatsWhileOpen() const = 0;
    virtual void setRepeatsWhileOpen(bool on) = 0;
    // Starts a walk unless one runs; versions uploaded before `cutOff` are not counted as this job's yet, by the
    // passes that begin before `cutOffEnds` (the job's first sweep: B2 has looked at every file by then).
    virtual void start(const QString& bucketID, std::shared_ptr<B2Session> session, const QString& prefix,
                       const std::optional<QDateTime>& cutOff,
                       const std::optional<QDateTime>& cutOffEnds = std::nullopt) = 0;
    // Stops a running walk; what it counted stays, marked partial.
    virtual void stop() = 0;

Q_SIGNALS:
    void changed();
};

// The action hub of one jobs pane: the progress walk of every job the pane has shown, whether a pause, resume,
// finish or removal runs, the two confirmation flags the detail pane answers, and the last failed action's
// text. GUI thread only. Made shared: a running action holds the hub until it ends, so a finish outlives the
// detail pane (and the jobs pane) that started it.
class ReplicationJobActions : public QObject, public std::enable_shared_from_this<ReplicationJobActions> {
    Q_OBJECT

public:
    // The pane's change callback: reloads the bucket list and then runs `done`.
    using ChangeCallback = std::function<void(std::function<void()> done)>;
    using SessionCallback = std::function<void(std::shared_ptr<B2Session>, std::exception_ptr)>;

    struct Services {
        Settings* settings = nullptr;
        ActivityLog* log = nullptr;
        // A new walk for a job id, seeded with the job's saved report; starts nothing.
        std::function<std::unique_ptr<ReplicationWalk>(const QString& jobID)> makeWalk;
        // A session for another account whose key holds `needs` and reaches `bucketID`.
        std::function<void(const QString& accountID, const CapabilitySet& needs, const QString& bucketID,
                           SessionCallback done)>
            secondSession;
        // Stops and drops the file-repair runner of a job that went.
        std::function<void(const QString& jobID)> discardRepair;
        std::function<QDateTime()> now; // none: the system clock
    };

    // Without `makeWalk`, the hub walks with the replication engine's progress walks, seeded with the saved
    // reports of `settings`.
    static std::shared_ptr<ReplicationJobActions> make(Services services);
    // `prepare`, when given, sees each progress walk as it is made (tests set its clock there).
    static std::function<std::unique_ptr<ReplicationWalk>(const QString& jobID)>
    engineWalks(Settings& settings, ActivityLog* log, std::function<void(ReplicationProgress&)> prepare = {});
    ~ReplicationJobActions() override;

    // What the destination's session must hold to take a job apart there.
    static CapabilitySet destinationNeeds();
    // The cut-off a walk of the entry starts with: the job's start while its rule copies existing files and the
    // first midnight UTC after the start is still ahead; none otherwise.
    static std::optional<QDateTime> cutOff(const ReplicationEntry& entry, const QDateTime& now);
    // When that cut-off stops applying: the job's first sweep, with the cut-off; none without one.
    static std::optional<QDateTime> cutOffEnds(const ReplicationEntry& entry, const QDateTime& now);

    bool isWorking() const { return m_working; }
    void setWorking(bool working);
    bool confirmingFinish() const { return m_confirmingFinish; }
    void setConfirmingFinish(bool on);
    bool confirmingRemove() const { return m_confirmingRemove; }
    void setConfirmingRemove(bool on);
    const std::optional<QString>& actionError() const { return m_actionError; }
    void setActionError(const std::optional<QString>& error);

    // The entry's walk, made on first use; never starts one.
    ReplicationWalk* progress(const ReplicationEntry& entry);
    // The walk of a job id when the hub holds one.
    ReplicationWalk* existingWalk(const QString& jobID) const;
    bool isChecking(const ReplicationEntry& entry) { return progress(entry)->isRunning(); }

    // Stops the entry's walk when it runs, else starts it. Nothing without a session.
    void toggleCheck(const ReplicationEntry& entry, std::shared_ptr<B2Session> session);
    // Starts every walk that does not run, in list order; when every walk runs, stops them all.
    void toggleCheckAll(const std::vector<ReplicationEntry>& entries, std::shared_ptr<B2Session> session);
    // A migration whose last complete walk found nothing pending or unexamined, while no action runs.
    bool canFinish(const ReplicationEntry& entry);
    void resetPrompts();

    // The engine actions. The caller has cleared the error and set working; each ends by clearing working and,
    // after a success, awaits `onChange` first.
    void pauseOrResume(const ReplicationEntry& entry, std::shared_ptr<B2Session> session, bool enabled,
                       ChangeCallback onChange);
    void finishOrRemove(const ReplicationEntry& entry, std::shared_ptr<B2Session> session, bool removing,
                        ChangeCallback onChange);
    // Stops and drops the job's walk, its saved report and its repair runner.
    void forgetJob(const ReplicationEntry& entry);

    // What a screen does to start one: clear the error, set working, run. A rule whose enabled flag is absent
    // is paused.
    void startPauseOrResume(const ReplicationEntry& entry, std::shared_ptr<B2Session> session,
                            ChangeCallback onChange);
    void startFinishOrRemove(const ReplicationEntry& entry, std::shared_ptr<B2Session> session, bool removing,
                             ChangeCallback onChange);

Q_SIGNALS:
    void workingChanged();
    void confirmingFinishChanged();
    void confirmingRemoveChanged();
    void actionErrorChanged();
    // A walk started, stopped, counted or was dropped.
    void walkChanged(const QString& jobID);

private:
    explicit ReplicationJobActions(Services services);
    QDateTime now() const;
    void startWalk(const ReplicationEntry& entry, ReplicationWalk* walk, const std::shared_ptr<B2Session>& session);
    // Ends an action: the error text, or the change callback after a success; working drops last.
    void finishAction(std::exception_ptr error, const ChangeCallback& onChange, std::function<void()> onSuccess = {});

    Services m_services;
    std::map<QString, std::unique_ptr<ReplicationWalk>> m_walks;
    bool m_working = false;
    bool m_confirmingFinish = false;
    bool m_confirmingRemove = false;
    std::optional<QString> m_actionError;
};
