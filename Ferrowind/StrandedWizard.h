#pragma once

#include "KeyPermissions.h"
#include "ReplicationEntry.h"
#include "StrandedFiles.h"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>

class B2Session;

// The stranded-files sheet's steps, in order.
enum class StrandedStep { whatHappened = 0, whatToDo = 1, review = 2 };
QString strandedStepTitle(StrandedStep step);
std::optional<StrandedStep> strandedStepFromRaw(int raw);
std::optional<StrandedStep> nextStep(StrandedStep step);
std::optional<StrandedStep> previousStep(StrandedStep step);

// One opening of the stranded-files sheet: the page shown, the plan, the four checks once read, and the
// acknowledgement. GUI thread only; nothing survives the sheet.
class StrandedWizard : public QObject {
    Q_OBJECT

public:
    // A session of another account whose key holds `needs` and reaches `bucketID`; none when there is none.
    using SecondSession = std::function<void(const QString& accountID, const CapabilitySet& needs,
                                             const QString& bucketID,
                                             std::function<void(std::shared_ptr<B2Session>)> done)>;

    explicit StrandedWizard(QList<ReplicationFailedFile> files, QObject* parent = nullptr);
    ~StrandedWizard() override;

    StrandedStep step() const { return m_step; }
    void setStep(StrandedStep step);
    const StrandedPlan& plan() const { return m_plan; }
    void setDeletesOldVersions(bool deletes);
    const std::optional<StrandedDiagnosis>& diagnosis() const { return m_diagnosis; }
    bool checking() const { return m_checking; }
    bool accepted() const { return m_accepted; }
    void setAccepted(bool accepted);

    // Reads the four checks, one request at a time, off the GUI thread: the rule's key among the source
    // account's keys (every page until found), the destination bucket (for a job set up here, through a second
    // session when it is in another account), and a page of at most 100 unfinished large files. No failure is
    // shown; the diagnosis is always stored and checking always ends.
    void diagnose(const ReplicationEntry& entry, std::shared_ptr<B2Session> session, SecondSession secondSession);
    // Keys asked for per listing page: 1,000 unless a test says otherwise.
    void setKeyPageSize(int size) { m_keyPageSize = size; }

Q_SIGNALS:
    void changed();

private:
    struct Reads;
    void readDestinationAndUnfinished(std::shared_ptr<Reads> reads, std::shared_ptr<B2Session> destination);
    void store(const Reads& reads);

    StrandedStep m_step = StrandedStep::whatHappened;
    StrandedPlan m_plan;
    std::optional<StrandedDiagnosis> m_diagnosis;
    bool m_checking = true;
    bool m_accepted = false;
    int m_keyPageSize = 1000;
    BackgroundTask m_task;
};
