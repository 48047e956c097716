/*
 * Drives one CopyMoveRunner through a paste and shows it as a sheet: the constructor builds the
 * job-sheet frame, wires the buttons and the runner's signals, and starts the preparation at once.
 * Every runner `changed` goes to refresh, which may leave a busy, already shown phase to the
 * pending timer and otherwise calls showProgress. showProgress sets the title, note and buttons
 * for the phase, then updates the body's widgets in place or, when the phase changed, rebuilds the
 * body. Counts follow the clipboard's unit: versions for a paste of versions, names otherwise.
 */
#include "CopyMoveSheet.h"

#include "AppDelegate.h"
#include "FormRows.h"
#include "SheetKit.h"

#include <QApplication>
#include <QButtonGroup>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QVBoxLayout>

using namespace SheetKit;
using Phase = CopyMoveRunner::Phase;

CopyMoveSheet::CopyMoveSheet(PasteRequest request, ActivityLog* log, std::function<void(bool)> onFinished,
                             QWidget* parent)
    : QDialog(parent)
    , m_request(std::move(request))
    , m_onFinished(std::move(onFinished))
    , m_runner(std::make_unique<CopyMoveRunner>(log))
{
    // The frame's widgets are kept as fields; the body's own widgets are made and dropped by
    // rebuildBody.
    const JobSheetFrame frame = buildJobSheet(
        this, {QStringLiteral("Paste"), QStringLiteral("Paste"), QStringLiteral("Copy"),
               QStringLiteral("Stops after the names in flight. What has arrived stays; a move removes nothing it has "
                              "not finished copying"),
               /*icon=*/false, /*note=*/true});
    m_title = frame.title;
    m_body = frame.body;
    m_bodyLayout = frame.bodyLayout;
    m_error = frame.note;
    m_cancel = frame.cancel;
    m_start = frame.start;
    m_stop = frame.stop;
    m_done = frame.done;
    m_pending = frame.pending;

    connect(m_cancel, &QPushButton::clicked, this, &CopyMoveSheet::reject);
    connect(m_done, &QPushButton::clicked, this, &QDialog::accept);
    // Stop goes straight to the runner; what it changes comes back through `changed` like any
    // other update.
    connect(m_stop, &QPushButton::clicked, m_runner.get(), &CopyMoveRunner::stop);
    connect(m_start, &QPushButton::clicked, this, &CopyMoveSheet::start);
    connect(m_pending, &QTimer::timeout, this, &CopyMoveSheet::showProgress);
    connect(m_runner.get(), &CopyMoveRunner::changed, this, &CopyMoveSheet::refresh);
    // A move counts as done for the caller when it finished or failed, not when stopped; a copy
    // never does. onFinished may be empty.
    connect(m_runner.get(), &CopyMoveRunner::ended, this, [this] {
        const auto& plan = m_runner->plan();
        const bool moved = plan && plan->verb == CopyMovePlan::Verb::move && m_runner->phase() != Phase::stopped;
        if (m_onFinished)
            m_onFinished(moved);
    });

    // The preparation starts with the sheet; the refresh after it builds the first body whatever
    // prepare announced.
    m_runner->prepare(m_request.verb, m_request.clipboard, m_request.session, m_request.bucket, m_request.prefix);
    refresh();
}

CopyMoveSheet::~CopyMoveSheet() = default;

// For a paste of versions each version counts (done), otherwise each name (namesDone); shownTotal
// makes the same choice, so done and total always agree in kind.
int CopyMoveSheet::shownDone() const
{
    const auto& plan = m_runner->plan();
    return plan && plan->clipboard.unit == B2Clipboard::Unit::version ? m_runner->done() : m_runner->namesDone();
}

int CopyMoveSheet::shownTotal() const
{
    const auto& plan = m_runner->plan();
    return plan && plan->clipboard.unit == B2Clipboard::Unit::version ? m_runner->total() : m_runner->namesTotal();
}

QString CopyMoveSheet::progressText() const
{
    // Until the paste's names are made (on a worker, right after Start) there is no total to count against.
    const auto& plan = m_runner->plan();
    if (!plan || m_runner->namesTotal() == 0)
        return QString();
    return plan->progressText(shownDone(), shownTotal());
}

void CopyMoveSheet::reject()
{
    // The way out of a running paste is Stop, then Done. A confirmed quit closes the sheet all the same: the run
    // is the process's work, and the end of the process settles it.
    if (m_runner->phase() == Phase::running && !AppDelegate::quitConfirmed())
        return;
    // Dropping the preparation here keeps its late answers from reaching a runner that is about to
    // go away; a running paste is not stopped by this.
    m_runner->cancelPreparation();
    QDialog::reject();
}

void CopyMoveSheet::start()
{
    // canStart is checked again here, since the button can be clicked between a change and the
    // next redraw.
    if (!m_runner->canStart())
        return;
    m_started = true;
    m_runner->start();
}

void CopyMoveSheet::refresh()
{
    const Phase phase = m_runner->phase();
    const bool busy = phase == Phase::preparing || phase == Phase::running;
    // Only a busy phase that is already shown may wait for the pending timer; a new phase, or any
    // idle, ready or ended one, is drawn now.
    if (deferProgress(m_bodyBuilt && busy && phase == m_shownPhase, *m_pending))
        return;
    showProgress();
}

// Returns true when the widgets already on show took the new values; false asks showProgress to
// rebuild the body.
bool CopyMoveSheet::updateBodyInPlace()
{
    const Phase phase = m_runner->phase();
    if (!m_bodyBuilt || phase != m_shownPhase)
        return false;
    if (phase == Phase::preparing && m_spinnerText) {
        m_spinnerText->setText(checkingText(m_runner->counting()));
        return true;
    }
    const auto& plan = m_runner->plan();
    if (phase != Phase::running || !plan || !m_bar || !m_progressText || !m_currentName)
        return false;
    // A range of at least 0 to 1 keeps a zero total from turning the bar into Qt's busy indicator.
    m_bar->setRange(0, std::max(1, m_runner->total()));
    m_bar->setValue(m_runner->done());
    m_progressText->setText(progressText());
    if (const auto& current = m_runner->current())
        m_currentName->setText(m_currentName->fontMetrics().elidedText(*current, Qt::ElideMiddle, 460));
    m_currentName->setVisible(m_runner->current().has_value());
    return true;
}

void CopyMoveSheet::showProgress()
{
    const Phase phase = m_runner->phase();
    const auto& plan = m_runner->plan();
    if (!plan) {
        m_title->setText(QStringLiteral("Paste"));
    } else {
        CopyMovePlan::VerbForm form = CopyMovePlan::VerbForm::imperative;
        // Running, stopped and failed read as under way, finished as past, and idle, preparing and
        // ready as imperative.
        if (phase == Phase::running || phase == Phase::stopped || phase == Phase::failed)
            form = CopyMovePlan::VerbForm::progressive;
        else if (phase == Phase::finished)
            form = CopyMovePlan::VerbForm::past;
        m_title->setText(plan->title(form));
    }
    m_error->setText(m_runner->error().value_or(QString()));
    m_error->setVisible(m_runner->error().has_value());

    const bool early = phase == Phase::idle || phase == Phase::preparing || phase == Phase::ready;
    const bool ended = phase == Phase::finished || phase == Phase::stopped || phase == Phase::failed;
    m_cancel->setVisible(early);
    m_start->setVisible(phase == Phase::ready);
    m_stop->setVisible(phase == Phase::running);
    m_done->setVisible(ended);
    const bool move = plan && plan->verb == CopyMovePlan::Verb::move;
    m_start->setText(move ? QStringLiteral("Move") : QStringLiteral("Copy"));
    // A move gets the destructive look; a copy clears any earlier style and is the default button
    // only while ready.
    if (move) {
        makeDestructive(m_start);
    } else {
        m_start->setStyleSheet(QString());
        m_start->setAutoDefault(true);
        m_start->setDefault(phase == Phase::ready);
    }
    m_start->setEnabled(m_runner->canStart());
    m_done->setAutoDefault(ended);
    m_done->setDefault(ended);
    // A rebuilt body can differ in height, so the sheet is refitted only then.
    if (!updateBodyInPlace()) {
        rebuildBody();
        fitHeight(this);
    }
    // The phase is remembered after drawing so that the next refresh can tell an in-place update
    // from a rebuild.
    m_bodyBuilt = true;
    m_shownPhase = phase;
}

void CopyMoveSheet::rebuildBody()
{
    clearBody(m_body);
    // clearBody destroys these widgets; nulling the pointers is what makes updateBodyInPlace
    // refuse to touch them.
    m_keepBoth = nullptr;
    m_newVersion = nullptr;
    m_bar = nullptr;
    m_progressText = nullptr;
    m_currentName = nullptr;
    m_spinnerText = nullptr;

    const Phase phase = m_runner->phase();
    const auto& plan = m_runner->plan();
    if (phase == Phase::idle || phase == Phase::preparing) {
        QFrame* box = section(m_body);
        auto* column = new QVBoxLayout(box);
        QWidget* row = spinnerRow(checkingText(m_runner->counting()), box);
        m_spinnerText = row->findChild<QLabel*>();
        column->addWidget(row);
        m_bodyLayout->addWidget(box);
        return;
    }
    // Past preparation with no plan there is nothing to show but the title and note.
    if (!plan)
        return;
    // A refused paste shows only why; there is no summary or collision choice to offer.
    if (phase == Phase::ready && plan->refusal) {
        QFrame* box = section(m_body);
        auto* column = new QVBoxLayout(box);
        column->addWidget(symbolLabel(QStyle::SP_MessageBoxCritical, plan->refusal->message(), red(), box));
        m_bodyLayout->addWidget(box);
        return;
    }
    if (phase == Phase::ready) {
        QFrame* summary = section(m_body);
        auto* column = new QVBoxLayout(summary);
        auto* formHolder = new QWidget(summary);
        auto* form = new QFormLayout(formHolder);
        form->setContentsMargins(0, 0, 0, 0);
        new FormStatic(form, QStringLiteral("From"), plan->sourceDescription());
        new FormStatic(form, QStringLiteral("To"), plan->destinationDescription());
        if (const auto& count = m_runner->count()) {
            new FormStatic(form, QStringLiteral("Size"),
                           plan->sizeText(count->files, count->versions, count->bytes, count->largeFiles));
            // The estimate allows 21 versions a second plus 50 MB a second for large files' bytes:
            // 210 versions and 500,000,000 large bytes give 10 + 10 = 20 seconds. etaText may give
            // nothing, and then no Time row is shown.
            const double seconds = count->versions / 21.0 + static_cast<double>(count->largeBytes) / 50'000'000.0;
            if (const auto eta = etaText(seconds))
                new FormStatic(form, QStringLiteral("Time"), *eta,
                               QStringLiteral("The sheet stays open while it runs; Stop leaves what has arrived."));
        }
        column->addWidget(formHolder);
        const auto explanation = plan->unitExplanation();
        if (explanation.isWarning)
            column->addWidget(symbolLabel(QStyle::SP_MessageBoxWarning, explanation.text, red(), summary));
        else
            column->addWidget(text(explanation.text, summary, "secondary"));
        m_bodyLayout->addWidget(summary);

        // The keep-both choice appears only when at least one pasted name is already at the
        // destination.
        if (plan->collisionCount() >= 1) {
            QFrame* names = section(m_body);
            auto* list = new QVBoxLayout(names);
            list->addWidget(text(QStringLiteral("Names already there"), names));
            m_keepBoth = new QRadioButton(QStringLiteral("Keep both"), names);
            m_newVersion = new QRadioButton(QStringLiteral("Add as a new version"), names);
            auto* group = new QButtonGroup(names);
            group->addButton(m_keepBoth);
            group->addButton(m_newVersion);
            (m_runner->keepBoth() ? m_keepBoth : m_newVersion)->setChecked(true);
            list->addWidget(m_keepBoth);
            list->addWidget(m_newVersion);
            // Only Keep both is connected; toggling either button toggles it. The call is queued
            // because setKeepBoth announces a change, and in phase ready that rebuilds the body
            // and destroys these buttons, which must not happen inside their own toggled signal.
            connect(m_keepBoth, &QRadioButton::toggled, this, [this](bool on) {
                QMetaObject::invokeMethod(this, [this, on] { m_runner->setKeepBoth(on); }, Qt::QueuedConnection);
            });
            if (const auto note = collisionExplanation(*plan, m_runner->keepBoth()))
                list->addWidget(text(*note, names, "secondary"));
            m_bodyLayout->addWidget(names);
        }
        return;
    }
    if (phase == Phase::running) {
        QFrame* box = section(m_body);
        auto* column = new QVBoxLayout(box);
        auto* bar = new QProgressBar(box);
        bar->setTextVisible(false);
        bar->setRange(0, std::max(1, m_runner->total()));
        bar->setValue(m_runner->done());
        column->addWidget(bar);
        m_bar = bar;
        m_progressText = text(progressText(), box);
        column->addWidget(m_progressText);
        // The name in progress; between two names there is none for a moment.
        QLabel* name = text(QString(), box, "caption");
        name->setWordWrap(false);
        if (const auto& current = m_runner->current())
            name->setText(name->fontMetrics().elidedText(*current, Qt::ElideMiddle, 460));
        name->setVisible(m_runner->current().has_value());
        column->addWidget(name);
        m_currentName = name;
        m_bodyLayout->addWidget(box);
        return;
    }
    // Ended: done counts what arrived, failed what did not (names for a paste of files).
    QFrame* box = section(m_body);
    auto* column = new QVBoxLayout(box);
    const bool files = plan->clipboard.unit == B2Clipboard::Unit::file;
    const int failed = files ? m_runner->failedNames() : m_runner->failedUnits();
    // Arrived is what was done less what failed, never below zero: 10 names done with 3 failed
    // show 7. A finished paste passes no failures.
    const int arrived = std::max(0, shownDone() - failed);
    if (phase == Phase::finished)
        column->addWidget(symbolLabel(QStyle::SP_DialogApplyButton,
                                      plan->resultText(shownDone(), shownTotal(), 0, m_runner->leftAtSource()),
                                      green(), box));
    else if (phase == Phase::stopped)
        column->addWidget(symbolLabel(QStyle::SP_BrowserStop, plan->stoppedText(shownDone(), shownTotal()), orange(), box));
    else
        column->addWidget(symbolLabel(QStyle::SP_MessageBoxWarning,
                                      plan->resultText(arrived, shownTotal(), failed, m_runner->leftAtSource()),
                                      red(), box));
    // Each failure text is listed under the result, in the runner's order.
    for (const QString& failure : m_runner->failures())
        column->addWidget(text(failure, box, "secondary"));
    m_bodyLayout->addWidget(box);
}

QString CopyMoveSheet::bodyText() const
{
    // The body's text as SheetKit collects it from the widgets now in the body.
    return SheetKit::bodyText(m_body);
}
