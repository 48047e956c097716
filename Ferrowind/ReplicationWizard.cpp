/*
 * Implements the wizard's state object, the helpers that step through its page list, and the row
 * of step titles. Every setter but the destination session's goes through assign, which ignores an
 * equal value and otherwise writes the field, emits that field's own signal and then changed. The
 * two factories create the state behind a shared pointer with a deferred-delete deleter, set the
 * page list and first page, and for a jobs pane set and lock the intent. The state clears its
 * preflight scan when the source bucket or scope moves to one the scan was not made for. The
 * indicator builds its labels only when the page list changes and otherwise just restyles them.
 */
#include "ReplicationWizard.h"

#include "B2Session.h"

#include <QHBoxLayout>
#include <QLabel>

// A value outside the enumerators, such as one made by a cast, gets an empty title.
QString replicationStepTitle(ReplicationStep step)
{
    switch (step) {
    case ReplicationStep::whichBucket:
        return QStringLiteral("Which bucket");
    case ReplicationStep::whatToDo:
        return QStringLiteral("What to do");
    case ReplicationStep::whichFiles:
        return QStringLiteral("Which files");
    case ReplicationStep::whereTo:
        return QStringLiteral("Where to");
    case ReplicationStep::keys:
        return QStringLiteral("Keys");
    case ReplicationStep::beforeYouStart:
        return QStringLiteral("Before you start");
    case ReplicationStep::review:
        return QStringLiteral("Review");
    }
    return {};
}

std::optional<ReplicationStep> replicationStepFromRaw(int raw)
{
    // This relies on the steps being numbered 0 to 6 without gaps: 3 gives whereTo, while 7 or -1
    // gives none.
    if (raw < 0 || raw > static_cast<int>(ReplicationStep::review))
        return std::nullopt;
    return static_cast<ReplicationStep>(raw);
}

// Whatever `step` is, the page list starts as that of a wizard opened on a bucket; the factories
// set the list they need.
ReplicationWizardState::ReplicationWizardState(ReplicationStep step, Settings& settings, ActivityLog* log,
                                               QObject* parent)
    : QObject(parent)
    , m_step(step)
    , m_steps(openingSteps(true))
    , m_preflight(log)
    , m_runner(settings, log)
{
    // A count stands only for the bucket and folder it was made for: another choice asks for a new one.
    connect(this, &ReplicationWizardState::sourceBucketChanged, this, &ReplicationWizardState::dropStaleScan);
    connect(this, &ReplicationWizardState::scopeChanged, this, &ReplicationWizardState::dropStaleScan);
}

void ReplicationWizardState::dropStaleScan()
{
    // Without a source bucket the check uses an empty ID; the scan is kept only when isFor accepts
    // the current bucket ID and the scope's rule prefix.
    const QString bucketID = m_sourceBucket ? QString::fromStdString(m_sourceBucket->bucketID) : QString();
    if (!m_preflight.isFor(bucketID, m_scope.rulePrefix()))
        m_preflight.clear();
}

ReplicationWizardState::~ReplicationWizardState() = default;

namespace {
// The run of a set-up may hold the last reference on a worker thread; the state always goes on its own thread.
std::shared_ptr<ReplicationWizardState> shared(ReplicationWizardState* state)
{
    // The factories pass no parent, so this deleter alone deletes the state, and deleteLater keeps
    // that deletion on the state's own thread whichever thread drops the last reference.
    return std::shared_ptr<ReplicationWizardState>(state, [](ReplicationWizardState* s) { s->deleteLater(); });
}
} // namespace

QList<ReplicationStep> ReplicationWizardState::openingSteps(bool hasBucket)
{
    // The two lists differ only in their first page, and both have six pages: a wizard with a
    // bucket never shows "Which bucket", a wizard without one never shows "What to do".
    return {hasBucket ? ReplicationStep::whatToDo : ReplicationStep::whichBucket,
            ReplicationStep::whichFiles,
            ReplicationStep::whereTo,
            ReplicationStep::keys,
            ReplicationStep::beforeYouStart,
            ReplicationStep::review};
}

std::shared_ptr<ReplicationWizardState> ReplicationWizardState::openedOnBucket(const nuvelo::B2Bucket& bucket,
                                                                               Settings& settings, ActivityLog* log)
{
    auto state = shared(new ReplicationWizardState(ReplicationStep::whatToDo, settings, log));
    state->setSourceBucket(bucket);
    // The constructor already made this same list and step, so these two calls emit nothing here;
    // the source bucket set above does emit, which also runs dropStaleScan.
    state->setSteps(openingSteps(true));
    state->setStep(state->steps().front());
    return state;
}

std::shared_ptr<ReplicationWizardState> ReplicationWizardState::openedFromPane(ReplicationIntent intent,
                                                                               Settings& settings, ActivityLog* log)
{
    auto state = shared(new ReplicationWizardState(ReplicationStep::whatToDo, settings, log));
    // The new state has no source bucket yet, so this call emits nothing; setSteps then replaces
    // the list and signals, and setStep moves the page from whatToDo to whichBucket.
    state->setSourceBucket(std::nullopt);
    state->setSteps(openingSteps(false));
    state->setStep(state->steps().front());
    state->setIntent(intent);
    state->setIntentIsLocked(true);
    return state;
}

template <class T>
void ReplicationWizardState::assign(T& field, const T& value, void (ReplicationWizardState::*signal)())
{
    // T must support ==; an equal value returns before anything is emitted, so setting the same
    // scope twice runs dropStaleScan only once.
    if (field == value)
        return;
    field = value;
    // The field is written before either signal, so slots read the new value; slots on the field's
    // own signal run before those on changed.
    Q_EMIT(this->*signal)();
    Q_EMIT changed();
}

void ReplicationWizardState::setStep(ReplicationStep step)
{
    assign(m_step, step, &ReplicationWizardState::stepChanged);
}

void ReplicationWizardState::setIntent(ReplicationIntent intent)
{
    assign(m_intent, intent, &ReplicationWizardState::intentChanged);
}

void ReplicationWizardState::setSourceBucket(const std::optional<nuvelo::B2Bucket>& bucket)
{
    assign(m_sourceBucket, bucket, &ReplicationWizardState::sourceBucketChanged);
}

void ReplicationWizardState::setIntentIsLocked(bool locked)
{
    assign(m_intentIsLocked, locked, &ReplicationWizardState::intentIsLockedChanged);
}

void ReplicationWizardState::setSteps(const QList<ReplicationStep>& steps)
{
    assign(m_steps, steps, &ReplicationWizardState::stepsChanged);
}

void ReplicationWizardState::setIncludeExistingFiles(bool include)
{
    assign(m_includeExistingFiles, include, &ReplicationWizardState::includeExistingFilesChanged);
}

void ReplicationWizardState::setScope(const ReplicationScope& scope)
{
    assign(m_scope, scope, &ReplicationWizardState::scopeChanged);
}

void ReplicationWizardState::setShowingFolderPicker(bool showing)
{
    assign(m_showingFolderPicker, showing, &ReplicationWizardState::showingFolderPickerChanged);
}

void ReplicationWizardState::setAccounts(const QList<StoredAccount>& accounts)
{
    assign(m_accounts, accounts, &ReplicationWizardState::accountsChanged);
}

void ReplicationWizardState::setUnknownAccountKeys(int count)
{
    assign(m_unknownAccountKeys, count, &ReplicationWizardState::unknownAccountKeysChanged);
}

void ReplicationWizardState::setDestinationAccountID(const std::optional<QString>& accountID)
{
    assign(m_destinationAccountID, accountID, &ReplicationWizardState::destinationAccountIDChanged);
}

void ReplicationWizardState::setDestinationSession(std::shared_ptr<B2Session> session)
{
    // Sessions have no value to compare: every write is news.
    m_destinationSession = std::move(session);
    Q_EMIT destinationSessionChanged();
    Q_EMIT changed();
}

void ReplicationWizardState::setDestinationBuckets(const std::vector<nuvelo::B2Bucket>& buckets)
{
    assign(m_destinationBuckets, buckets, &ReplicationWizardState::destinationBucketsChanged);
}

void ReplicationWizardState::setIsLoadingDestination(bool loading)
{
    assign(m_isLoadingDestination, loading, &ReplicationWizardState::isLoadingDestinationChanged);
}

void ReplicationWizardState::setDestinationError(const std::optional<QString>& error)
{
    assign(m_destinationError, error, &ReplicationWizardState::destinationErrorChanged);
}

void ReplicationWizardState::setChoice(const ReplicationDestinationChoice& choice)
{
    assign(m_choice, choice, &ReplicationWizardState::choiceChanged);
}

void ReplicationWizardState::setNewBucketName(const QString& name)
{
    assign(m_newBucketName, name, &ReplicationWizardState::newBucketNameChanged);
}

void ReplicationWizardState::setKnownFileCount(const std::optional<std::int64_t>& count)
{
    assign(m_knownFileCount, count, &ReplicationWizardState::knownFileCountChanged);
}

bool ReplicationWizardState::copiesExistingFiles() const
{
    // A migration gives true whatever the checkbox says; a replication follows
    // includeExistingFiles, which starts true.
    return m_intent == ReplicationIntent::migrate || m_includeExistingFiles;
}

std::optional<ReplicationStep> ReplicationWizardState::previousStep() const
{
    // A step missing from the list gives -1 and the first page gives 0; both have no previous
    // page.
    const qsizetype at = m_steps.indexOf(m_step);
    if (at <= 0)
        return std::nullopt;
    return m_steps.at(at - 1);
}

std::optional<ReplicationStep> ReplicationWizardState::nextStep() const
{
    // A step missing from the list is treated as the first page: a pane wizard somehow on whatToDo
    // gets whichFiles next. The last page gives none.
    const qsizetype at = std::max<qsizetype>(m_steps.indexOf(m_step), 0);
    if (at + 1 >= m_steps.size())
        return std::nullopt;
    return m_steps.at(at + 1);
}

QString replicationStepIndicatorName(const QList<ReplicationStep>& steps, ReplicationStep current)
{
    const qsizetype at = steps.indexOf(current);
    // With the bucket list and current keys at index 3, this yields "Step 4 of 6, Keys".
    return QStringLiteral("Step ") + QString::number(at < 0 ? 1 : at + 1) + QStringLiteral(" of ")
        + QString::number(steps.size()) + QStringLiteral(", ") + replicationStepTitle(current);
}

namespace {
// These properties record how a title was last styled, so isBold and isPrimary can check them
// together with the font and colour drawn.
const char* const boldProperty = "currentStep";
const char* const primaryProperty = "reachedStep";
} // namespace

ReplicationStepIndicator::ReplicationStepIndicator(QWidget* parent)
    : QWidget(parent)
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    // makeTitles inserts from position 0, so this stretch stays last and keeps the titles packed
    // to the left.
    layout->addStretch(1);
    setFocusPolicy(Qt::NoFocus);
}

void ReplicationStepIndicator::setSteps(const QList<ReplicationStep>& steps, ReplicationStep current)
{
    // The titles are made when the page list changes; a new current step only restyles them.
    if (steps == m_steps && current == m_current && !m_titles.isEmpty())
        return;
    // The titles are rebuilt when the list differs or the label count no longer matches it.
    if (steps != m_steps || m_titles.size() != steps.size())
        makeTitles(steps);
    m_current = current;
    const QColor secondary = palette().color(QPalette::PlaceholderText);
    for (qsizetype i = 0; i < m_titles.size(); ++i) {
        QLabel* title = m_titles.at(i);
        const ReplicationStep step = m_steps.at(i);
        const bool bold = step == current;
        // Enum values decide primary, not list positions: with current whereTo (3), whichFiles (2)
        // is primary and keys (4) secondary.
        const bool primary = static_cast<int>(step) <= static_cast<int>(current);
        QFont font = title->font();
        font.setWeight(bold ? QFont::DemiBold : QFont::Normal);
        title->setFont(font);
        // Each title starts again from the indicator's palette, so a title moving back to primary
        // loses the grey it had before.
        QPalette colours = palette();
        if (!primary)
            colours.setColor(QPalette::WindowText, secondary);
        title->setPalette(colours);
        title->setProperty(boldProperty, bold);
        title->setProperty(primaryProperty, primary);
    }
    setAccessibleName(replicationStepIndicatorName(steps, current));
}

void ReplicationStepIndicator::makeTitles(const QList<ReplicationStep>& steps)
{
    auto* row = static_cast<QHBoxLayout*>(layout());
    // Deleting the old labels also takes them out of the row layout before the new ones go in.
    qDeleteAll(m_titles);
    qDeleteAll(m_chevrons);
    m_titles.clear();
    m_chevrons.clear();
    m_steps = steps;
    const QColor secondary = palette().color(QPalette::PlaceholderText);
    // `at` counts the widgets inserted so far, so titles and chevrons keep their order ahead of
    // the trailing stretch.
    int at = 0;
    for (const ReplicationStep step : steps) {
        // Chevrons go only between titles: n pages give n - 1 chevrons.
        if (!m_titles.isEmpty()) {
            auto* chevron = new QLabel(QStringLiteral("\u203A"), this);
            QFont small = chevron->font();
            small.setPointSizeF(small.pointSizeF() * 0.85);
            chevron->setFont(small);
            QPalette tertiary = chevron->palette();
            QColor faint = secondary;
            // The chevrons use the secondary colour at 60% opacity, fainter than a later title.
            faint.setAlphaF(0.6);
            tertiary.setColor(QPalette::WindowText, faint);
            chevron->setPalette(tertiary);
            chevron->setAccessibleName(QString());
            row->insertWidget(at++, chevron);
            m_chevrons << chevron;
        }
        auto* title = new QLabel(replicationStepTitle(step), this);
        QFont font = title->font();
        font.setPointSizeF(font.pointSizeF() * 0.95);
        title->setFont(font);
        title->setWordWrap(false);
        row->insertWidget(at++, title);
        m_titles << title;
    }
}

bool ReplicationStepIndicator::isBold(const QLabel* title)
{
    // Both must hold, so a label whose font was changed elsewhere is not reported as the current
    // step.
    return title->property(boldProperty).toBool() && title->font().weight() == QFont::DemiBold;
}

bool ReplicationStepIndicator::isPrimary(const QLabel* title)
{
    // A title counts as primary only if its text colour differs from the placeholder colour that
    // later titles are given.
    return title->property(primaryProperty).toBool()
        && title->palette().color(QPalette::WindowText) != title->palette().color(QPalette::PlaceholderText);
}
