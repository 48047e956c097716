/*
 * Runs a step-by-step dialog that sets up replication or migration from a source bucket to a
 * bucket in a chosen account. The wizardparts helpers build the shared layout pieces: scrolling
 * pages, titled form sections, captions and the header, middle and footer frame of the sheet.
 * Static ReplicationSheet functions work out the destination, the plan and the reason Continue is
 * blocked, using only a ReplicationWizardState and the opening session. The sheet shares that
 * state object, sends its change signals and those of its runner and preflight into refresh(), and
 * refresh() rebuilds the title, step indicator, current page and footer from it. Destination
 * buckets load asynchronously, guarded by a generation counter; start() hands the plan to the
 * runner and, once a job exists, closes the sheet and asks the app context to show it.
 */
#include "ReplicationSheet.h"

#include "AppContext.h"
#include "B2Session.h"
#include "BackgroundTask.h"
#include "BucketSheets.h"
#include "KeyStore.h"
#include "PlainToolTip.h"
#include "ReplicationCopy.h"
#include "ReplicationDestinationPage.h"
#include "ReplicationFilesPage.h"
#include "ReplicationIntentPage.h"
#include "ReplicationKeysPage.h"
#include "ReplicationLimitationsPage.h"
#include "ReplicationReviewPage.h"
#include "ReplicationSourcePage.h"
#include "RootView.h"
#include "SheetKit.h"
#include "TableSort.h"

#include "Nuvelo/core/B2Client.h"

#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QScrollArea>
#include <QFormLayout>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>

using nuvelo::B2Bucket;
using nuvelo::B2Capability;

namespace {

// Converts the std::string names and IDs carried by the B2 types into QString, reading them as
// UTF-8.
QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

} // namespace

// ---- Page parts ----

namespace wizardparts {

// Places a borderless scroll area on page and returns the inner widget; content receives the inner
// column that callers fill. With horizontal scrolling off and widgetResizable on, the inner widget
// follows the viewport width, so long text wraps instead of scrolling sideways.
QWidget* scrollingPage(QWidget* page, QVBoxLayout*& content)
{
    auto* outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(page);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* inner = new QWidget(scroll);
    content = new QVBoxLayout(inner);
    content->setContentsMargins(20, 16, 20, 16);
    content->setSpacing(6);
    scroll->setWidget(inner);
    outer->addWidget(scroll);
    return inner;
}

// Appends a demi-bold header, a SheetKit box holding a form layout, and an optional caption below
// the box. Callers get the header, box, body and form in the returned Section and add their rows
// to it.
Section section(QVBoxLayout* column, const QString& header, const std::optional<QString>& footer)
{
    // New labels are parented to the widget that holds the column, so they share its lifetime.
    QWidget* parent = column->parentWidget();
    // Only sections after the first get the 12-pixel gap, so the first one starts right at the
    // column's top margin.
    if (column->count() > 0)
        column->addSpacing(12);
    auto* title = new QLabel(header, parent);
    title->setTextFormat(Qt::PlainText);
    QFont font = title->font();
    font.setWeight(QFont::DemiBold);
    title->setFont(font);
    title->setWordWrap(true);
    column->addWidget(title);
    Section made;
    made.header = title;
    made.box = SheetKit::section(parent);
    made.body = new QVBoxLayout(made.box);
    made.body->setContentsMargins(12, 10, 12, 10);
    made.body->setSpacing(8);
    made.form = new QFormLayout;
    made.form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    // Labels stay beside their fields even when the sheet is narrow; AllNonFixedFieldsGrow lets
    // the fields take up the spare width.
    made.form->setRowWrapPolicy(QFormLayout::DontWrapRows);
    made.form->setLabelAlignment(Qt::AlignLeft | Qt::AlignTop);
    made.body->addLayout(made.form);
    column->addWidget(made.box);
    if (footer) {
        made.footer = caption(*footer, parent);
        column->addWidget(made.footer);
    }
    return made;
}

// A SheetKit caption; when color is nullopt the caption keeps its palette, otherwise its text
// takes that color.
QLabel* caption(const QString& text, QWidget* parent, const std::optional<QColor>& color)
{
    QLabel* label = SheetKit::text(text, parent, "caption");
    setColor(label, color);
    return label;
}

// Plain, fixed-width text that the user can select with the mouse and copy.
QLabel* monospaced(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    return label;
}

// A sunken horizontal rule, used above and below the middle of the sheet.
QFrame* divider(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// Makes sheet window-modal with a fixed size and stacks it as header, divider, middle, divider,
// footer. The header holds the title and has room for more widgets. The middle is reparented to
// the sheet and takes all spare height through stretch 1. The footer row puts Cancel on the left
// and the caller's buttons on the right, with room for extra rows below it.
SheetFrame sheetFrame(QDialog* sheet, QSize size, QWidget* middle)
{
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setFixedSize(size);
    auto* layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    SheetFrame frame;

    auto* header = new QWidget(sheet);
    frame.header = new QVBoxLayout(header);
    frame.header->setContentsMargins(20, 20, 20, 12);
    frame.header->setSpacing(10);
    frame.title = new QLabel(header);
    frame.title->setTextFormat(Qt::PlainText);
    QFont headline = frame.title->font();
    // The title is 10% larger than the default font: for example, 13 pt becomes 14.3 pt.
    headline.setPointSizeF(headline.pointSizeF() * 1.1);
    headline.setWeight(QFont::DemiBold);
    frame.title->setFont(headline);
    frame.title->setTextInteractionFlags(Qt::TextSelectableByMouse);
    frame.header->addWidget(frame.title);
    layout->addWidget(header);
    layout->addWidget(divider(sheet));
    middle->setParent(sheet);
    layout->addWidget(middle, 1);
    layout->addWidget(divider(sheet));

    auto* footer = new QWidget(sheet);
    frame.footer = new QVBoxLayout(footer);
    frame.footer->setContentsMargins(20, 14, 20, 14);
    frame.footer->setSpacing(8);
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    frame.cancel = new QPushButton(QStringLiteral("Cancel"), footer);
    // With autoDefault off, Cancel never becomes the default button when focused, so Enter still
    // goes to the sheet's default button.
    frame.cancel->setAutoDefault(false);
    row->addWidget(frame.cancel);
    row->addStretch(1);
    frame.buttons = new QHBoxLayout;
    frame.buttons->setSpacing(8);
    row->addLayout(frame.buttons);
    frame.footer->addLayout(row);
    layout->addWidget(footer);
    // Cancel and Escape only close the sheet.
    QObject::connect(frame.cancel, &QPushButton::clicked, sheet, &QDialog::reject);
    return frame;
}

// Sets WindowText, the palette role QLabel draws its text with; when color is empty the label is
// left unchanged.
void setColor(QLabel* label, const std::optional<QColor>& color)
{
    if (!color)
        return;
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, *color);
    label->setPalette(palette);
}

} // namespace wizardparts

// ---- Destination names and order ----

std::optional<QString> ReplicationSheet::newBucketNameProblem(const QString& name)
{
    // A blank or whitespace-only name gets its own message before validateBucketName checks the
    // naming rules.
    if (name.trimmed().isEmpty())
        return QStringLiteral("Give the destination bucket a name.");
    return validateBucketName(name);
}

// Compares the trimmed name without regard to case, so "Photos " clashes with an existing "photos"
// and the message quotes "Photos". An empty name returns no problem here because
// newBucketNameProblem already reports it.
std::optional<QString> ReplicationSheet::duplicateBucketProblem(const QString& name, const std::vector<B2Bucket>& buckets)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    for (const B2Bucket& bucket : buckets)
        if (q(bucket.bucketName).compare(trimmed, Qt::CaseInsensitive) == 0)
            return QStringLiteral("You already have a bucket called \u201C") + trimmed + QStringLiteral("\u201D.");
    return std::nullopt;
}

// Turns the destination choice into a bucket name. A new bucket uses the trimmed typed name, and
// an empty name gives nullopt. An existing bucket is found by ID in buckets, and an ID that is not
// listed gives nullopt.
std::optional<QString> ReplicationSheet::destinationName(const DestinationChoice& choice, const QString& newBucketName,
                                                         const std::vector<B2Bucket>& buckets)
{
    switch (choice.kind) {
    case DestinationChoice::Kind::unchosen:
        return std::nullopt;
    case DestinationChoice::Kind::makeNew: {
        const QString trimmed = newBucketName.trimmed();
        return trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed);
    }
    case DestinationChoice::Kind::existing:
        for (const B2Bucket& bucket : buckets)
            if (q(bucket.bucketID) == choice.bucketID)
                return q(bucket.bucketName);
        return std::nullopt;
    }
    // Reached only for a kind value outside the listed enumerators.
    return std::nullopt;
}

// fileNameOrder returns a negative value when a comes first. The stable sort keeps buckets whose
// names compare equal in the order they were listed.
void ReplicationSheet::sortBucketsByName(std::vector<B2Bucket>& buckets)
{
    std::stable_sort(buckets.begin(), buckets.end(), [](const B2Bucket& a, const B2Bucket& b) {
        return fileNameOrder(q(a.bucketName), q(b.bucketName)) < 0;
    });
}

// ---- Derived values ----

std::optional<ReplicationDestination> ReplicationSheet::destination(const ReplicationWizardState& wizard)
{
    // A destination exists only once its name resolves. A new bucket carries only the name; an
    // existing one carries both its ID and its name.
    const auto name = destinationName(wizard.choice(), wizard.newBucketName(), wizard.destinationBuckets());
    if (!name)
        return std::nullopt;
    if (wizard.choice().kind == DestinationChoice::Kind::makeNew)
        return ReplicationDestination::makeNew(*name);
    return ReplicationDestination::existing(wizard.choice().bucketID, *name);
}

// Returns nullopt until a destination account, a resolved destination and a source bucket are all
// set. The source account always comes from the session the sheet was opened with.
std::optional<ReplicationPlan> ReplicationSheet::plan(const ReplicationWizardState& wizard, const B2Session& session)
{
    const auto to = destination(wizard);
    if (!wizard.destinationAccountID() || !to || !wizard.sourceBucket())
        return std::nullopt;
    ReplicationPlan plan;
    plan.intent = wizard.intent();
    plan.sourceAccountID = session.accountID();
    plan.sourceBucketID = q(wizard.sourceBucket()->bucketID);
    plan.sourceBucketName = q(wizard.sourceBucket()->bucketName);
    plan.destinationAccountID = *wizard.destinationAccountID();
    plan.destination = *to;
    // A migration always copies the existing files. A replication copies them only if the user
    // asked for it.
    plan.includeExistingFiles = wizard.intent() == ReplicationIntent::migrate || wizard.includeExistingFiles();
    plan.scope = wizard.scope();
    return plan;
}

// Returns nullopt when there is no plan yet or no destination session, because destinationBlocker
// reports those cases. Otherwise it first checks the plan against both sessions, then checks the
// new rule's name and destination against the rules the source bucket already has.
std::optional<QString> ReplicationSheet::planProblem(const ReplicationWizardState& wizard, const B2Session& session)
{
    const auto made = plan(wizard, session);
    if (!made || !wizard.destinationSession())
        return std::nullopt;
    if (auto problem = ReplicationPlan::problem(session, *made, *wizard.destinationSession()))
        return problem;
    // With no replication configuration on the source bucket, the list stays empty and only the
    // new rule is checked.
    std::vector<nuvelo::B2ReplicationRule> rules;
    const auto& replication = wizard.sourceBucket()->replication;
    if (replication && replication->configuration())
        rules = replication->configuration()->sourceRules();
    return ReplicationCopy::ruleConflict(rules, made->destination.existingBucketID(), made->ruleName());
}

// Returns the first reason the destination step cannot go on, in order: a load still running, a
// load error, no destination session, no bucket chosen, a bad or duplicate new name, and finally
// no plan.
std::optional<QString> ReplicationSheet::destinationBlocker(const ReplicationWizardState& wizard,
                                                            const B2Session& session)
{
    if (wizard.isLoadingDestination())
        return QStringLiteral("Still reading that account's buckets.");
    // The load error text is shown as the reason, exactly as stored.
    if (wizard.destinationError())
        return wizard.destinationError();
    if (!wizard.destinationSession())
        return QStringLiteral("Choose the account the copies go to.");
    if (wizard.choice().kind == DestinationChoice::Kind::unchosen)
        return QStringLiteral("Choose a destination bucket.");
    if (wizard.choice().kind == DestinationChoice::Kind::makeNew) {
        if (auto problem = newBucketNameProblem(wizard.newBucketName()))
            return problem;
        if (auto problem = duplicateBucketProblem(wizard.newBucketName(), wizard.destinationBuckets()))
            return problem;
    }
    // Catches any remaining gap, such as a chosen existing ID that is not in the list or a missing
    // source bucket.
    if (!plan(wizard, session))
        return QStringLiteral("Choose the bucket the copies go to.");
    return std::nullopt;
}

// Gives the reason Continue is disabled on the current step, or nullopt when it may be pressed.
// Review repeats the destination and plan checks, because a destination reload can reset the
// choice after those steps were passed.
std::optional<QString> ReplicationSheet::continueBlocker(const ReplicationWizardState& wizard,
                                                         const B2Session& session)
{
    // While a run is under way the button is disabled with no reason of its own: its label says what runs.
    if (wizard.runner().step())
        return std::nullopt;
    const ReplicationPreflight& scan = wizard.preflight();
    switch (wizard.step()) {
    case ReplicationStep::whichBucket:
        if (!wizard.sourceBucket())
            return QStringLiteral("Choose the bucket to copy from.");
        return std::nullopt;
    case ReplicationStep::whatToDo:
    // Choosing the intent and the file scope never blocks.
    case ReplicationStep::whichFiles:
        return std::nullopt;
    case ReplicationStep::whereTo:
        return destinationBlocker(wizard, session);
    case ReplicationStep::keys:
        return planProblem(wizard, session);
    case ReplicationStep::beforeYouStart:
        // A running scan always blocks. A missing report blocks only when existing files are to be
        // copied.
        if (scan.isRunning())
            return QStringLiteral("Waiting for the scan to finish.");
        if (!scan.report() && wizard.copiesExistingFiles())
            return QStringLiteral("Scan the bucket first.");
        return std::nullopt;
    case ReplicationStep::review:
        if (auto blocker = destinationBlocker(wizard, session))
            return blocker;
        if (auto problem = planProblem(wizard, session))
            return problem;
        if (!scan.report() && wizard.copiesExistingFiles())
            return QStringLiteral("Scan the bucket first, so this can say what will not come across.");
        return std::nullopt;
    }
    return std::nullopt;
}

// Tooltip text used when nothing blocks: the title of the next step, or of the current step when
// there is no next one.
QString ReplicationSheet::continueHelp(const ReplicationWizardState& wizard)
{
    if (wizard.step() == ReplicationStep::review)
        return QStringLiteral("Set up both buckets and start copying");
    return QStringLiteral("Go on to ") + replicationStepTitle(wizard.nextStep().value_or(wizard.step()));
}

QString ReplicationSheet::primaryLabel(const ReplicationWizardState& wizard)
{
    // While the runner has a step, the label names what is running instead of the action.
    if (const auto step = wizard.runner().step()) {
        switch (*step) {
        case ReplicationRunner::Step::creatingBucket:
            return QStringLiteral("Creating the destination bucket");
        case ReplicationRunner::Step::mintingDestinationKey:
            return QStringLiteral("Creating the destination key");
        case ReplicationRunner::Step::mintingSourceKey:
            return QStringLiteral("Creating the source key");
        case ReplicationRunner::Step::configuringDestination:
            return QStringLiteral("Configuring the destination");
        case ReplicationRunner::Step::configuringSource:
            return QStringLiteral("Configuring the source");
        case ReplicationRunner::Step::saving:
            return QStringLiteral("Saving");
        }
    }
    // On review the button starts the run, and its label follows the intent.
    if (wizard.step() == ReplicationStep::review)
        return wizard.intent() == ReplicationIntent::replicate ? QStringLiteral("Start Replication")
                                                               : QStringLiteral("Start Migration");
    return QStringLiteral("Continue");
}

// ---- The sheet ----

ReplicationSheet::ReplicationSheet(Inputs inputs, std::shared_ptr<ReplicationWizardState> wizard, QWidget* parent)
    : QDialog(parent)
    , m_in(std::move(inputs))
    , m_wizard(std::move(wizard))
{
    // The stack is created before sheetFrame so the frame can reparent it into the middle of the
    // sheet.
    m_pages = new QStackedWidget(this);
    const auto frame = wizardparts::sheetFrame(this, QSize(640, 740), m_pages);
    m_title = frame.title;
    m_cancel = frame.cancel;
    // The step indicator goes into the header below the title.
    m_indicator = new ReplicationStepIndicator(this);
    frame.header->addWidget(m_indicator);
    m_back = new QPushButton(QStringLiteral("Back"), this);
    m_back->setAutoDefault(false);
    // The footer's right-hand side reads Back, spinner, then the primary button, in the order they
    // are added.
    frame.buttons->addWidget(m_back);
    m_spinner = new QProgressBar(this);
    // A range of 0 to 0 makes the progress bar an indeterminate busy indicator; refresh shows it
    // only while the runner has a step.
    m_spinner->setRange(0, 0);
    m_spinner->setTextVisible(false);
    m_spinner->setFixedWidth(28);
    m_spinner->setMaximumHeight(12);
    frame.buttons->addWidget(m_spinner);
    m_primary = new QPushButton(this);
    // As the default button, the primary button responds to Enter, which leads to goForward.
    m_primary->setDefault(true);
    frame.buttons->addWidget(m_primary);
    // The blocker caption shows why Continue is disabled; the red caption below it shows the
    // runner's error.
    m_blocker = SheetKit::text(QString(), this, "caption");
    frame.footer->addWidget(m_blocker);
    m_runError = wizardparts::caption(QString(), this, SheetKit::red());
    frame.footer->addWidget(m_runError);

    connect(m_back, &QPushButton::clicked, this, &ReplicationSheet::goBack);
    connect(m_primary, &QPushButton::clicked, this, &ReplicationSheet::goForward);

    ReplicationWizardState* state = m_wizard.get();
    // Any change in the wizard, the runner's step or error, or the preflight's report or running
    // state re-runs refresh, which rebuilds the visible state from the wizard.
    connect(state, &ReplicationWizardState::changed, this, &ReplicationSheet::refresh);
    connect(&state->runner(), &ReplicationRunner::stepChanged, this, &ReplicationSheet::refresh);
    connect(&state->runner(), &ReplicationRunner::errorChanged, this, &ReplicationSheet::refresh);
    ReplicationPreflight* scan = &state->preflight();
    connect(scan, &ReplicationPreflight::reportChanged, this, &ReplicationSheet::refresh);
    connect(scan, &ReplicationPreflight::runningChanged, this, &ReplicationSheet::refresh);

    // refresh runs first so the title, page and buttons exist before prepareWizard fills in
    // accounts and starts the destination load.
    refresh();
    prepareWizard();
}

ReplicationSheet::~ReplicationSheet() = default;

// Returns whichever page the stack is showing now.
QWidget* ReplicationSheet::page() const
{
    return m_pages->currentWidget();
}

// Copies the known file count, the stored accounts and the number of keys with no account into the
// wizard. If no destination account is set, it prefers the opening session's account when that
// account is stored, and otherwise takes the first stored account. With no stored accounts the
// destination stays unset, and loadDestination returns at once.
void ReplicationSheet::prepareWizard()
{
    ReplicationWizardState& wizard = *m_wizard;
    wizard.setKnownFileCount(m_in.knownFileCount);
    wizard.setAccounts(m_in.store.accounts());
    wizard.setUnknownAccountKeys(static_cast<int>(m_in.store.unassignedKeys().size()));
    if (!wizard.destinationAccountID()) {
        const QString own = m_in.session->accountID();
        const auto& accounts = wizard.accounts();
        const bool listed = std::any_of(accounts.begin(), accounts.end(),
                                        [&](const StoredAccount& account) { return account.accountID == own; });
        if (listed)
            wizard.setDestinationAccountID(own);
        else if (!accounts.isEmpty())
            wizard.setDestinationAccountID(accounts.front().accountID);
    }
    loadDestination();
}

// Loads the session and bucket list for the wizard's destination account; it does nothing when no
// account is set.
void ReplicationSheet::loadDestination()
{
    ReplicationWizardState& wizard = *m_wizard;
    const auto accountID = wizard.destinationAccountID();
    if (!accountID)
        return;
    // Only the newest load writes the wizard: an older one that ends late would show another account's buckets.
    const quint64 generation = ++m_destinationGeneration;
    // Clears any earlier error and marks loading before the asynchronous work starts, so blockers
    // report the load in progress.
    wizard.setDestinationError(std::nullopt);
    wizard.setIsLoadingDestination(true);

    // Callbacks may run after the sheet is gone, since it deletes itself on close, so each one
    // checks self before touching members.
    QPointer<ReplicationSheet> self(this);
    // Stores the session, then lists its buckets. A session without the listBuckets capability
    // ends the load with an empty list and no error.
    auto list = [self, generation](std::shared_ptr<B2Session> session) {
        if (!self || generation != self->m_destinationGeneration)
            return;
        ReplicationWizardState& wizard = *self->m_wizard;
        wizard.setDestinationSession(session);
        if (!session->authorization().storage.allows(B2Capability::listBuckets)) {
            wizard.setDestinationBuckets({});
            wizard.setIsLoadingDestination(false);
            return;
        }
        auto client = session->client();
        // The listing runs through m_destinationTask, which passes a stop_token that is handed on
        // to listBuckets.
        self->m_destinationTask.run(
            [client](std::stop_token stop) { return client->listBuckets(std::nullopt, stop); },
            [self, generation](TaskOutcome<std::vector<B2Bucket>>& outcome) {
                      if (!self || generation != self->m_destinationGeneration)
                          return;
                      ReplicationWizardState& wizard = *self->m_wizard;
                      // On success the buckets are sorted by name before they are stored. On
                      // failure the list is cleared and the error's text is stored.
                      if (outcome.ok()) {
                          std::vector<B2Bucket> buckets = std::move(*outcome.value);
                          sortBucketsByName(buckets);
                          wizard.setDestinationBuckets(buckets);
                      } else {
                          wizard.setDestinationBuckets({});
                          wizard.setDestinationError(KeyStore::errorText(outcome.error));
                      }
                      // A chosen existing bucket is reset to unchosen when the new list does not
                      // contain it or when it is the source bucket.
                      const auto& choice = wizard.choice();
                      if (choice.kind == DestinationChoice::Kind::existing) {
                          const auto& listed = wizard.destinationBuckets();
                          const bool found = std::any_of(listed.begin(), listed.end(), [&](const B2Bucket& bucket) {
                              return q(bucket.bucketID) == choice.bucketID;
                          });
                          const bool isSource =
                              wizard.sourceBucket() && q(wizard.sourceBucket()->bucketID) == choice.bucketID;
                          if (!found || isSource)
                              wizard.setChoice(DestinationChoice::unchosen());
                      }
                      // Loading ends only after the choice has been adjusted, so the blockers
                      // never see the new list with a stale choice.
                      wizard.setIsLoadingDestination(false);
                  });
    };

    // The opening account reuses the sheet's own session. Any other account gets a second session
    // from the store.
    if (*accountID == m_in.session->accountID()) {
        list(m_in.session);
        return;
    }
    m_in.store.secondSession(*accountID, CapabilitySet{}, std::nullopt, QString(),
                             [self, generation, list](std::shared_ptr<B2Session> session, std::exception_ptr error) {
                                 if (!self || generation != self->m_destinationGeneration)
                                     return;
                                 // A failed or empty session clears the destination session and
                                 // stores the error text, which destinationBlocker then reports.
                                 if (error || !session) {
                                     ReplicationWizardState& wizard = *self->m_wizard;
                                     wizard.setDestinationSession(nullptr);
                                     wizard.setDestinationError(KeyStore::errorText(error));
                                     wizard.setIsLoadingDestination(false);
                                     return;
                                 }
                                 list(std::move(session));
                             });
}

// Back does nothing while a run is under way, and does nothing on the first step, which has no
// previous step.
void ReplicationSheet::goBack()
{
    if (m_wizard->runner().step())
        return;
    if (const auto previous = m_wizard->previousStep())
        m_wizard->setStep(*previous);
}

void ReplicationSheet::goForward()
{
    // Does nothing unless the button is enabled; refresh has already applied the blockers and the
    // running state to it.
    if (!m_primary->isEnabled())
        return;
    // On review, pressing forward starts the run instead of moving to another step.
    if (m_wizard->step() == ReplicationStep::review) {
        start();
        return;
    }
    if (const auto next = m_wizard->nextStep())
        m_wizard->setStep(*next);
}

// Returns quietly when there is no plan or no destination session.
void ReplicationSheet::start()
{
    ReplicationWizardState& wizard = *m_wizard;
    const auto made = plan(wizard, *m_in.session);
    const auto destinationSession = wizard.destinationSession();
    if (!made || !destinationSession)
        return;
    // The run holds the wizard (and so its runner) until it ends, whether or not the sheet is still open.
    std::shared_ptr<ReplicationWizardState> held = m_wizard;
    // The sheet and the app context are both checked through QPointer before use, because either
    // may be gone when the run ends.
    QPointer<ReplicationSheet> self(this);
    AppContext* context = &m_in.context;
    QPointer<AppContext> contextAlive(context);
    // The exception_ptr is not read here; the footer shows the runner's error through refresh
    // instead.
    wizard.runner().run(*made, m_in.session, destinationSession, [held, self, context, contextAlive,
                                                                   reload = m_in.reloadBuckets](std::exception_ptr) {
        // The list read while the set-up ran may predate its rule.
        if (reload)
            reload();
        const auto& job = held->runner().job();
        // A job means the set-up succeeded: the sheet closes if it is still open, and the app
        // context is asked for the replications or migrations view of that job.
        if (job) {
            if (self)
                self->accept();
            if (contextAlive)
                context->request(job->intent == ReplicationIntent::replicate ? AccountSurface::replications
                                                                             : AccountSurface::migrations,
                                 job->id());
            return;
        }
        // Without a job, the wizard returns to the destination step after a name conflict, and
        // otherwise to review so the run can be tried again.
        held->setStep(held->runner().destinationNameConflict() ? ReplicationStep::whereTo : ReplicationStep::review);
    });
}

// Rebuilds the page only when the step, or the source bucket of a step that depends on it,
// changes; otherwise the current page keeps its widget state. On whichBucket the ID stays nullopt,
// so choosing another source bucket there does not rebuild that page.
void ReplicationSheet::showPage()
{
    ReplicationWizardState& wizard = *m_wizard;
    const auto& bucket = wizard.sourceBucket();
    // The first page stays as it is while a source bucket is chosen on it; the others are made for their bucket.
    const bool needsBucket = wizard.step() != ReplicationStep::whichBucket && wizard.step() != ReplicationStep::whatToDo;
    const std::optional<std::string> bucketID =
        bucket && needsBucket ? std::optional<std::string>(bucket->bucketID) : std::nullopt;
    if (m_pageStep == wizard.step() && m_pageBucketID == bucketID)
        return;
    m_pageStep = wizard.step();
    m_pageBucketID = bucketID;

    if (QWidget* old = m_pages->currentWidget()) {
        m_pages->removeWidget(old);
        // deleteLater defers deletion to the event loop, so a page whose own signal led here is
        // not destroyed in the middle of its call.
        old->deleteLater();
    }
    QWidget* page = nullptr;
    const auto& session = m_in.session;
    switch (wizard.step()) {
    case ReplicationStep::whichBucket:
        page = new ReplicationSourcePage(m_in.buckets, wizard, m_pages);
        break;
    case ReplicationStep::whatToDo:
        page = new ReplicationIntentPage(wizard, m_pages);
        break;
    case ReplicationStep::whichFiles:
        if (bucket)
            page = new ReplicationFilesPage(*bucket, session, wizard, m_pages);
        break;
    case ReplicationStep::whereTo:
        if (bucket) {
            QPointer<ReplicationSheet> self(this);
            // The destination page can ask for a fresh load of the destination; the callback does
            // nothing once the sheet is gone.
            page = new ReplicationDestinationPage(*bucket, session, wizard, [self] {
                if (self)
                    self->loadDestination();
            }, m_pages);
        }
        break;
    case ReplicationStep::keys:
        if (bucket) {
            // Each call re-reads the current wizard, so the keys page always sees the latest plan
            // problem.
            auto problem = [this] { return planProblem(*m_wizard, *m_in.session); };
            page = new ReplicationKeysPage(*bucket, wizard, problem, m_pages);
        }
        break;
    case ReplicationStep::beforeYouStart:
        if (bucket)
            page = new ReplicationLimitationsPage(*bucket, session, wizard, m_pages);
        break;
    case ReplicationStep::review:
        if (bucket)
            page = new ReplicationReviewPage(*bucket, session, wizard, m_pages);
        break;
    }
    // A step that needs a bucket but has none gets an empty widget, so the stack always has a
    // current page.
    if (!page)
        page = new QWidget(m_pages);
    m_pages->addWidget(page);
    m_pages->setCurrentWidget(page);
}

// Rebuilds the visible state from the wizard. The title carries the bucket name when there is one,
// and the intent only once it is locked. Back is hidden when there is no previous step and
// disabled while running. The primary button is disabled while running or blocked, and its tooltip
// gives the blocker or else the next step.
void ReplicationSheet::refresh()
{
    ReplicationWizardState& wizard = *m_wizard;
    const auto& bucket = wizard.sourceBucket();
    const QString title = ReplicationCopy::sheetTitle(
        bucket ? std::optional<QString>(q(bucket->bucketName)) : std::nullopt,
        wizard.intentIsLocked() ? std::optional<ReplicationIntent>(wizard.intent()) : std::nullopt);
    m_title->setText(title);
    setWindowTitle(title);
    m_indicator->setSteps(wizard.steps(), wizard.step());
    showPage();

    const bool running = wizard.runner().step().has_value();
    m_back->setVisible(wizard.previousStep().has_value());
    m_back->setEnabled(!running);
    const auto blocker = continueBlocker(wizard, *m_in.session);
    m_primary->setEnabled(!running && !blocker);
    m_primary->setText(primaryLabel(wizard));
    // A blocker may carry B2's message or a key's label: shown as it is, never as markup.
    m_primary->setToolTip(plainToolTip(blocker.value_or(continueHelp(wizard))));
    m_spinner->setVisible(running);
    // A single space keeps the row's height when nothing blocks.
    m_blocker->setText(blocker.value_or(QStringLiteral(" ")));
    // The error caption is hidden when the runner has no error.
    const auto error = wizard.runner().error();
    m_runError->setVisible(error.has_value());
    m_runError->setText(error.value_or(QString()));
}

// Returns nullptr when the store has no session. Otherwise it builds a wizard either on the given
// bucket or from a pane, where the pane's intent defaults to migrate, and opens the sheet.
QDialog* openReplicationSheet(RootView& root, const ReplicationSheetOpening& opening, QWidget* parent)
{
    auto session = root.store().session();
    if (!session)
        return nullptr;
    auto wizard = opening.bucket
        ? ReplicationWizardState::openedOnBucket(*opening.bucket, root.settings(), &root.log())
        : ReplicationWizardState::openedFromPane(opening.paneIntent.value_or(ReplicationIntent::migrate),
                                                 root.settings(), &root.log());
    // The reload callback checks that the root view still exists before telling it the buckets
    // changed.
    QPointer<RootView> window(&root);
    auto* sheet = new ReplicationSheet(
        ReplicationSheet::Inputs{session, root.store(), root.context(), root.buckets().buckets(), opening.knownFileCount,
                                 [window] {
                                     if (window)
                                         window->bucketsChanged({});
                                 }},
        std::move(wizard), parent);
    // The sheet deletes itself when it closes, and open() shows it without waiting, so callers
    // must not keep the returned pointer past that point.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
    return sheet;
}
