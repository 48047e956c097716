#pragma once

#include "KeyStore.h"
#include "ReplicationPlan.h"
#include "ReplicationPreflight.h"
#include "ReplicationRunner.h"

#include "Nuvelo/account/B2Bucket.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

class ActivityLog;
class B2Session;
class QLabel;
class Settings;

// The wizard's pages, in order.
enum class ReplicationStep { whichBucket = 0, whatToDo, whichFiles, whereTo, keys, beforeYouStart, review };

QString replicationStepTitle(ReplicationStep step);
// None outside 0 to 6.
std::optional<ReplicationStep> replicationStepFromRaw(int raw);

// The bucket the copies go to: none yet, an existing bucket of the destination account, or one the set-up makes
// under the wizard's new bucket name.
struct ReplicationDestinationChoice {
    enum class Kind { unchosen, existing, makeNew };
    Kind kind = Kind::unchosen;
    QString bucketID; // only for an existing bucket

    static ReplicationDestinationChoice unchosen() { return {}; }
    static ReplicationDestinationChoice existing(const QString& bucketID) { return {Kind::existing, bucketID}; }
    static ReplicationDestinationChoice makeNew() { return {Kind::makeNew, {}}; }

    friend bool operator==(const ReplicationDestinationChoice&, const ReplicationDestinationChoice&) = default;
};

// The one model behind a replication wizard: the page shown, the page list and every choice the pages collect,
// with the set-up runner the wizard drives. Pages read and write it directly; each field announces a change of
// its own only when its value really changes (the destination session on every write), and `changed` follows
// every such announcement. GUI thread only.
class ReplicationWizardState : public QObject {
    Q_OBJECT

public:
    ReplicationWizardState(ReplicationStep step, Settings& settings, ActivityLog* log, QObject* parent = nullptr);
    ~ReplicationWizardState() override;

    // A wizard opened on a bucket of the bucket list: "What to do" first, the intent open.
    static std::shared_ptr<ReplicationWizardState> openedOnBucket(const nuvelo::B2Bucket& bucket, Settings& settings,
                                                                  ActivityLog* log);
    // A wizard opened from a jobs pane: "Which bucket" first, the pane's intent fixed.
    static std::shared_ptr<ReplicationWizardState> openedFromPane(ReplicationIntent intent, Settings& settings,
                                                                  ActivityLog* log);
    // The pages of a wizard opened with or without a bucket.
    static QList<ReplicationStep> openingSteps(bool hasBucket);

    ReplicationStep step() const { return m_step; }
    void setStep(ReplicationStep step);
    ReplicationIntent intent() const { return m_intent; }
    void setIntent(ReplicationIntent intent);
    const std::optional<nuvelo::B2Bucket>& sourceBucket() const { return m_sourceBucket; }
    void setSourceBucket(const std::optional<nuvelo::B2Bucket>& bucket);
    bool intentIsLocked() const { return m_intentIsLocked; }
    void setIntentIsLocked(bool locked);
    const QList<ReplicationStep>& steps() const { return m_steps; }
    void setSteps(const QList<ReplicationStep>& steps);
    bool includeExistingFiles() const { return m_includeExistingFiles; }
    void setIncludeExistingFiles(bool include);
    const ReplicationScope& scope() const { return m_scope; }
    void setScope(const ReplicationScope& scope);
    bool showingFolderPicker() const { return m_showingFolderPicker; }
    void setShowingFolderPicker(bool showing);
    const QList<StoredAccount>& accounts() const { return m_accounts; }
    void setAccounts(const QList<StoredAccount>& accounts);
    int unknownAccountKeys() const { return m_unknownAccountKeys; }
    void setUnknownAccountKeys(int count);
    const std::optional<QString>& destinationAccountID() const { return m_destinationAccountID; }
    void setDestinationAccountID(const std::optional<QString>& accountID);
    const std::shared_ptr<B2Session>& destinationSession() const { return m_destinationSession; }
    void setDestinationSession(std::shared_ptr<B2Session> session);
    const std::vector<nuvelo::B2Bucket>& destinationBuckets() const { return m_destinationBuckets; }
    void setDestinationBuckets(const std::vector<nuvelo::B2Bucket>& buckets);
    bool isLoadingDestination() const { return m_isLoadingDestination; }
    void setIsLoadingDestination(bool loading);
    const std::optional<QString>& destinationError() const { return m_destinationError; }
    void setDestinationError(const std::optional<QString>& error);
    const ReplicationDestinationChoice& choice() const { return m_choice; }
    void setChoice(const ReplicationDestinationChoice& choice);
    const QString& newBucketName() const { return m_newBucketName; }
    void setNewBucketName(const QString& name);
    const std::optional<std::int64_t>& knownFileCount() const { return m_knownFileCount; }
    void setKnownFileCount(const std::optional<std::int64_t>& count);

    // Made with the state and never replaced.
    ReplicationPreflight& preflight() { return m_preflight; }
    const ReplicationPreflight& preflight() const { return m_preflight; }
    ReplicationRunner& runner() { return m_runner; }
    const ReplicationRunner& runner() const { return m_runner; }

    // A migration always copies what is already in the bucket.
    bool copiesExistingFiles() const;
    std::optional<ReplicationStep> previousStep() const;
    std::optional<ReplicationStep> nextStep() const;

Q_SIGNALS:
    void changed();
    void stepChanged();
    void intentChanged();
    void sourceBucketChanged();
    void intentIsLockedChanged();
    void stepsChanged();
    void includeExistingFilesChanged();
    void scopeChanged();
    void showingFolderPickerChanged();
    void accountsChanged();
    void unknownAccountKeysChanged();
    void destinationAccountIDChanged();
    void destinationSessionChanged();
    void destinationBucketsChanged();
    void isLoadingDestinationChanged();
    void destinationErrorChanged();
    void choiceChanged();
    void newBucketNameChanged();
    void knownFileCountChanged();

private:
    template <class T>
    void assign(T& field, const T& value, void (ReplicationWizardState::*signal)());
    void dropStaleScan();

    ReplicationStep m_step;
    ReplicationIntent m_intent = ReplicationIntent::migrate;
    std::optional<nuvelo::B2Bucket> m_sourceBucket;
    bool m_intentIsLocked = false;
    QList<ReplicationStep> m_steps;
    bool m_includeExistingFiles = true;
    ReplicationScope m_scope = ReplicationScope::everything();
    bool m_showingFolderPicker = false;
    QList<StoredAccount> m_accounts;
    int m_unknownAccountKeys = 0;
    std::optional<QString> m_destinationAccountID;
    std::shared_ptr<B2Session> m_destinationSession;
    std::vector<nuvelo::B2Bucket> m_destinationBuckets;
    bool m_isLoadingDestination = false;
    std::optional<QString> m_destinationError;
    ReplicationDestinationChoice m_choice;
    QString m_newBucketName;
    std::optional<std::int64_t> m_knownFileCount;
    ReplicationPreflight m_preflight;
    ReplicationRunner m_runner;
};

// "Step n of m, title": the indicator's one accessible name (position 1 when the step is not in the list).
QString replicationStepIndicatorName(const QList<ReplicationStep>& steps, ReplicationStep current);

// The row of page titles at the top of the wizard, the current one in bold; the titles up to it in the primary
// colour, the later ones in the secondary.
class ReplicationStepIndicator : public QWidget {
    Q_OBJECT

public:
    explicit ReplicationStepIndicator(QWidget* parent = nullptr);

    void setSteps(const QList<ReplicationStep>& steps, ReplicationStep current);
    const QList<QLabel*>& titleLabels() const { return m_titles; }
    // Whether a title is drawn as the current one, and whether in the primary colour.
    static bool isBold(const QLabel* title);
    static bool isPrimary(const QLabel* title);

private:
    void makeTitles(const QList<ReplicationStep>& steps);

    QList<ReplicationStep> m_steps;
    ReplicationStep m_current = ReplicationStep::whichBucket;
    QList<QLabel*> m_titles;
    QList<QLabel*> m_chevrons;
};
