/*
 * Shows one replication job in a pane: a section about the rule, a live progress section fed by
 * the job's walk, a repeat-check option and, when needed, an action bar pinned below the scrolled
 * content. State comes from a shared actions hub and a per-job repair runner. Their signals never
 * redraw directly: they set a pending flag and arm one single-shot timer, so a burst of signals
 * ends in one refresh, and signals that only move progress are held to one refresh per
 * progressInterval. refresh() takes a snapshot of the walk (running, error, report, repeat flag),
 * and later walk signals are compared with it to choose a throttled or an immediate redraw. The
 * failure and repair widgets are rebuilt only when the values they were built from (Failures,
 * RepairState) change, and the Finish and Remove confirmations are message boxes that follow the
 * hub's confirming flags.
 */
#include "ReplicationJobDetailView.h"

#include "B2Session.h"
#include "Counted.h"
#include "FormRows.h"
#include "PaneToolbar.h"
#include "PlainToolTip.h"
#include "ReplicationCopy.h"
#include "ReplicationFailedFileList.h"
#include "ReplicationFailureDiagnosis.h"
#include "StrandedFilesPages.h"
#include "StrandedFilesSheet.h"
#include "StrandedRunStore.h"
#include "ReplicationJobsView.h"
#include "WorkingIcon.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Converts a std::string from the model into a QString, reading it as UTF-8.
QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

QFont captionFont(const QWidget* widget)
{
    QFont font = widget->font();
    // One point smaller than the widget's font, but never below 7: 13 gives 12 and 7.5 gives 7. A
    // font sized in pixels reports -1 here, and max() turns that into 7 too.
    font.setPointSizeF(std::max<qreal>(7, font.pointSizeF() - 1));
    return font;
}

void setTone(QWidget* widget, ReplicationTone tone)
{
    // Both roles are set so one call tints a QLabel, which draws with WindowText, and also a
    // QLineEdit, which draws with Text; refreshProgress later reads Text back to tell whether a
    // count field is already red.
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, replicationToneColor(tone));
    palette.setColor(QPalette::Text, replicationToneColor(tone));
    widget->setPalette(palette);
}

QLabel* caption(const QString& text, ReplicationTone tone, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QStringLiteral("caption"));
    // Plain text, so a file name or report text holding '<' or '&' is shown as written and not
    // read as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    // The font is taken from the parent, so the parent must be non-null here.
    label->setFont(captionFont(parent));
    // Selectable so a user can copy names and counts out of the pane; callers that need one line
    // turn word wrap back off.
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setTone(label, tone);
    return label;
}

// A symbol, then a text: a warning in red and primary text, or information in secondary tones.
QWidget* noteRow(bool warning, const QString& text, const QString& help, QWidget* parent)
{
    auto* row = new QWidget(parent);
    row->setObjectName(QStringLiteral("noteRow"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* symbol = new QLabel(row);
    const QString name = warning ? QStringLiteral("exclamationmark.triangle.fill") : QStringLiteral("info.circle");
    // Warnings get a red triangle, information a secondary-tone circle, both 13 by 13 pixels.
    symbol->setPixmap((warning ? tintedSymbolIcon(name, replicationToneColor(ReplicationTone::red))
                               : tintedSymbolIcon(name, replicationToneColor(ReplicationTone::secondary)))
                          .pixmap(13, 13));
    symbol->setAccessibleName(name);
    // The help goes on both the symbol and the text, so hovering either one shows it.
    symbol->setToolTip(help);
    layout->addWidget(symbol, 0, Qt::AlignTop);
    auto* label = caption(text, warning ? ReplicationTone::primary : ReplicationTone::secondary, row);
    label->setToolTip(help);
    layout->addWidget(label, 1);
    return row;
}

// A section: its header (when any) and a form whose rows the caller adds.
QFormLayout* section(QVBoxLayout* column, const QString& header)
{
    // Widgets are parented to the widget that owns the column, so the column must already be
    // installed on a widget before this is called.
    QWidget* parent = column->parentWidget();
    // An empty header makes a frame with no title; the repeat section uses this.
    if (!header.isEmpty()) {
        auto* title = new QLabel(header, parent);
        title->setObjectName(QStringLiteral("sectionHeader"));
        QFont font = title->font();
        font.setBold(true);
        title->setFont(font);
        column->addWidget(title);
    }
    auto* group = new QFrame(parent);
    group->setObjectName(QStringLiteral("sectionGroup"));
    group->setFrameShape(QFrame::StyledPanel);
    auto* form = new QFormLayout(group);
    form->setContentsMargins(12, 10, 12, 10);
    form->setHorizontalSpacing(16);
    form->setVerticalSpacing(8);
    // Fields widen with the pane so long bucket names and notes wrap instead of being cut.
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    column->addWidget(group);
    return form;
}

QString reportCount(const std::optional<int>& count)
{
    // A missing count shows as 0; the count rows are hidden anyway whenever there is no report at
    // all.
    return QString::number(count.value_or(0));
}

} // namespace

// Shown as a caption when a report has versions not yet evaluated, and also as the Finish tooltip
// in that case.
const QString ReplicationJobDetailView::notEvaluatedNote = QStringLiteral(
    "Files that were already here when the rule was made are copied once a day, at midnight UTC, so they carry "
    "no status until then.");
// The walk note while no walk has produced a report yet.
const QString ReplicationJobDetailView::notCountedYet = QStringLiteral(
    "Ferrowind has not counted this bucket yet, so it cannot say how many listing calls a check will take.");
// Shown in the job section instead of an intent row when the entry has no job, that is, for a rule
// this app did not make.
const QString ReplicationJobDetailView::foreignRuleNote = QStringLiteral(
    "Ferrowind did not create this rule, so it does not know what it was for. The counts below are read from the "
    "bucket itself and are correct either way. Finish is not offered, because the two keys the rule uses were not "
    "made here; Remove takes the rule away and leaves them.");

ReplicationJobDetailView::ReplicationJobDetailView(Inputs inputs, QWidget* parent)
    : QWidget(parent)
    , m_in(std::move(inputs))
{
    setObjectName(QStringLiteral("jobDetail"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    ReplicationJobActions* hub = m_in.actions.get();
    // One timer serves both immediate and throttled refreshes: start() restarts it, so only the
    // latest delay counts.
    m_refreshTimer.setSingleShot(true);
    connect(&m_refreshTimer, &QTimer::timeout, this, [this] {
        // A refresh may already have run meanwhile (from showEvent or a direct call), which clears
        // the flag and makes this a no-op.
        if (m_refreshPending)
            refresh();
    });
    connect(hub, &ReplicationJobActions::walkChanged, this, [this](const QString& changed) {
        // The hub is shared by every job, so signals about other jobs are ignored.
        if (changed != m_in.entry.id())
            return;
        // A new page count alone is progress, drawn at most ten times a second; anything else at once.
        ReplicationWalk* progress = walk();
        // If running state, error, report and repeat flag all equal what was last drawn, only the
        // page count moved, so the redraw is throttled; any other difference redraws on the next
        // event loop turn.
        if (progress->isRunning() == m_drawnRunning && progress->error() == m_drawnError &&
            progress->report() == m_drawnReport && progress->repeatsWhileOpen() == m_drawnRepeats)
            scheduleProgressRefresh();
        else
            scheduleRefresh();
    });
    // Busy and error changes affect only the action bar, but go through the same full refresh.
    for (auto signal : {&ReplicationJobActions::workingChanged, &ReplicationJobActions::actionErrorChanged})
        connect(hub, signal, this, &ReplicationJobDetailView::scheduleRefresh);
    // Confirmation flags bypass the timer: opening or closing a box does not depend on the drawn
    // state.
    for (auto signal : {&ReplicationJobActions::confirmingFinishChanged, &ReplicationJobActions::confirmingRemoveChanged})
        connect(hub, signal, this, &ReplicationJobDetailView::confirmationsChanged);
    // Return finishes a migration, as a default button would in a dialog (this pane is none): live only while Finish
    // is offered and the pane is shown, so it takes the key from nobody else.
    for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        // Created disabled; refreshActionBar enables them only while an enabled Finish button
        // exists.
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        // Window context, so Return works wherever focus is in this window, which is why the keys
        // must stay disabled whenever Finish is not offered.
        shortcut->setContext(Qt::WindowShortcut);
        shortcut->setEnabled(false);
        connect(shortcut, &QShortcut::activated, this, [this] {
            // Checked again on activation, since the button may have been hidden or disabled after
            // the keys were last set.
            if (m_finish && m_finish->isEnabled() && m_finish->isVisible())
                m_finish->click();
        });
        m_returnKeys << shortcut;
    }
    // Widgets are built once here and then filled by refresh, so the pane is complete on its first
    // paint.
    buildPane();
    refresh();
    // A flag raised together with the selection that made this view is answered as soon as it shows.
    QTimer::singleShot(0, this, &ReplicationJobDetailView::confirmationsChanged);
}

ReplicationJobDetailView::~ReplicationJobDetailView()
{
    // The repair sheet is parented to the window, not to this view, so it would otherwise stay
    // open after the pane is gone.
    if (m_repairSheet)
        m_repairSheet->close();
    // The confirmation box is also parented to the window; deleteLater lets any signal it is
    // delivering finish first.
    if (m_confirmation)
        m_confirmation->deleteLater();
}

void ReplicationJobDetailView::setEntry(const ReplicationEntry& entry, const std::vector<nuvelo::B2Bucket>& buckets)
{
    // An unchanged entry and bucket list change nothing, so nothing is rebuilt.
    if (entry == m_in.entry && buckets == m_in.buckets)
        return;
    m_in.entry = entry;
    m_in.buckets = buckets;
    // The one section drawn from the entry alone is made again; the rest follows on the refresh.
    buildJobSection();
    // Deleting the bar makes the next refreshActionBar build it again and decide afresh whether a
    // Finish button belongs in it.
    if (m_bar) {
        delete m_bar; // its Finish button belongs to the entry's intent
        delete m_barDivider;
        m_bar = nullptr;
        m_barDivider = nullptr;
        m_finish = nullptr;
    }
    // The progress section, failure block and action bar follow on the next event loop turn.
    scheduleRefresh();
}

QDateTime ReplicationJobDetailView::now() const
{
    // An injected clock in m_in.now takes precedence; otherwise the current UTC time is used.
    return m_in.now ? m_in.now() : QDateTime::currentDateTimeUtc();
}

ReplicationWalk* ReplicationJobDetailView::walk() const
{
    // The walk is looked up on the hub on each call rather than kept, so it always matches the
    // current entry.
    return m_in.actions->progress(m_in.entry);
}

void ReplicationJobDetailView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Draws a refresh still owed when the pane comes into view.
    if (m_refreshPending)
        refresh();
}

void ReplicationJobDetailView::scheduleRefresh()
{
    // Restarting at 0 collapses every call made in one event loop turn into a single refresh.
    m_refreshPending = true;
    m_refreshTimer.start(0);
}

void ReplicationJobDetailView::scheduleProgressRefresh()
{
    // The pending refresh reads the newest state when it runs, so this call adds nothing. A
    // scheduleRefresh after this one still restarts the timer at 0, so a real change is never held
    // back by progress throttling.
    if (m_refreshPending)
        return; // a refresh is due anyway, and shows the newest numbers
    m_refreshPending = true;
    // Waits out the rest of progressInterval since the last refresh: with an interval of 100 and
    // 30 elapsed the timer is set to 70, and with 250 elapsed it is set to 0. Before the first
    // refresh the elapsed time counts as the whole interval, giving 0.
    const qint64 since = m_sinceRefresh.isValid() ? m_sinceRefresh.elapsed() : progressInterval;
    m_refreshTimer.start(int(std::max<qint64>(0, progressInterval - since)));
}

// ---- texts ----

std::optional<QString> ReplicationJobDetailView::destinationDescription(const ReplicationEntry& entry,
                                                                        const QString& sessionAccountID)
{
    // No job means a rule made elsewhere: which account its destination lives in is not known
    // here, so no description is given.
    if (!entry.job)
        return std::nullopt;
    // Without a session the caller passes an empty account ID, so the destination reads as another
    // account unless its ID is empty as well.
    return entry.job->destinationAccountID == sessionAccountID ? QStringLiteral("In this account.")
                                                               : QStringLiteral("In another account.");
}

QString ReplicationJobDetailView::filesValue(const ReplicationEntry& entry)
{
    // An empty prefix means the rule covers the whole bucket.
    if (entry.rule.fileNamePrefix.empty())
        return QStringLiteral("Everything");
    return q(entry.rule.fileNamePrefix) + QStringLiteral(" and everything beneath it");
}

std::optional<QString> ReplicationJobDetailView::ruleDescription(const ReplicationEntry& entry)
{
    // Partial removal is checked first, so a partly removed rule that is also disabled reads as
    // gone, not as paused.
    if (entry.partlyRemoved)
        return QStringLiteral("No longer at Backblaze. The keys or the destination mapping this job made may still "
                              "be there: Remove Job takes them away.");
    // Compared with false, so only a rule known to be disabled reads as paused.
    if (entry.rule.isEnabled == false)
        return QStringLiteral("Paused. Nothing is copied until it is resumed.");
    return std::nullopt;
}

QString ReplicationJobDetailView::checkHelp(const ReplicationEntry& entry, bool running)
{
    // While a walk runs, the same button stops it, so its help describes stopping.
    if (running)
        return QStringLiteral("Stop the walk. What has been counted so far is kept and marked partial");
    if (entry.rule.fileNamePrefix.empty())
        return QStringLiteral("Count what has arrived, for every version in this bucket");
    return QStringLiteral("Count what has arrived, for every version under ") + q(entry.rule.fileNamePrefix);
}

std::optional<QString> ReplicationJobDetailView::walkNote(bool running, int pagesWalked, bool hasReport)
{
    // A running walk shows its page count and takes precedence over a missing report.
    if (running)
        return counted(pagesWalked, "listing page") + QStringLiteral(" so far.");
    if (!hasReport)
        return notCountedYet;
    // With a report and no walk running the note row is hidden.
    return std::nullopt;
}

QString ReplicationJobDetailView::pendingText(int pending)
{
    // Singular only for exactly 1: 1 gives "1 file is", 3 gives "3 files are". Callers pass only
    // counts of 1 or more.
    return QString::number(pending) + (pending == 1 ? QStringLiteral(" file is") : QStringLiteral(" files are"))
        + QStringLiteral(" still waiting to be copied.");
}

QString ReplicationJobDetailView::finishHelp(const std::optional<ReplicationProgressReport>& report)
{
    // Reasons are checked in order, so the tooltip names the first thing in the way: no report,
    // then a stopped walk, then pending files, then versions not yet evaluated. A stopped report
    // with 3 pending shows the stopped text, because its counts are partial.
    if (!report)
        return QStringLiteral("Check progress first, so this knows whether anything is still waiting.");
    if (report->wasStopped)
        return QStringLiteral("The last check was stopped, so its counts are partial. Check again.");
    if (report->pending >= 1)
        return pendingText(report->pending);
    if (report->notEvaluated >= 1)
        return notEvaluatedNote;
    // Reached only by a complete report with nothing pending or unevaluated.
    return QStringLiteral("Removes the rule, the destination mapping and the keys this job made.");
}

bool ReplicationJobDetailView::showsActionBar(const ReplicationEntry& entry, bool working, bool hasError)
{
    // A migration always keeps its bar for the Finish button; other jobs get the bar only while
    // the hub works or holds an error to show.
    return working || (entry.job && entry.job->intent == ReplicationIntent::migrate) || hasError;
}

QString ReplicationJobDetailView::finishTitle(const ReplicationEntry& entry)
{
    // The bucket name sits in curly quotes.
    return QStringLiteral("Finish the migration of \u201C") + q(entry.bucket.bucketName) + QStringLiteral("\u201D?");
}

QString ReplicationJobDetailView::finishMessage(const ReplicationEntry& entry)
{
    // An empty message when there is no job; Finish is offered only for migration jobs, which
    // always have one.
    if (!entry.job)
        return {};
    const ReplicationJob& job = *entry.job;
    return QStringLiteral("This removes the rule \u201C") + job.ruleName + QStringLiteral("\u201D from ")
        + job.sourceBucketName + QStringLiteral(", removes its mapping from ") + job.destinationBucketName
        + QStringLiteral(", and deletes the keys Ferrowind made for it, unless another job still needs them.\n\n"
                         "Nothing already copied is affected, and nothing in either bucket is deleted. "
                         "New uploads here stop being copied.");
}

QString ReplicationJobDetailView::removeTitle(const ReplicationEntry& entry)
{
    return QStringLiteral("Remove the rule \u201C") + q(entry.rule.replicationRuleName) + QStringLiteral("\u201D from \u201C")
        + q(entry.bucket.bucketName) + QStringLiteral("\u201D?");
}

QString ReplicationJobDetailView::removeMessage(const ReplicationEntry& entry)
{
    // No job means the keys and mapping were made elsewhere, so the message says they stay.
    if (!entry.job)
        return QStringLiteral("Copying stops. The rule goes; its keys and the destination mapping were not made here "
                              "and stay where they are. Nothing already copied is affected.");
    return QStringLiteral("Copying stops. The rule, its mapping on ") + entry.job->destinationBucketName
        + QStringLiteral(" and the keys Ferrowind made for it go, unless another job still needs them. Nothing "
                         "already copied is affected, and nothing in either bucket is deleted.");
}

std::optional<bool> ReplicationJobDetailView::destinationObjectLock(const ReplicationEntry& entry,
                                                                   const std::vector<nuvelo::B2Bucket>& buckets)
{
    // The first bucket whose ID matches the rule's destination decides the answer.
    for (const auto& bucket : buckets) {
        if (bucket.bucketID != entry.rule.destinationBucketID)
            continue;
        // A destination bucket with no lock information, or whose information has no value, counts
        // as unknown, as does one not in the list at all.
        if (!bucket.fileLock || !bucket.fileLock->value())
            return std::nullopt;
        return bucket.fileLock->value()->isFileLockEnabled;
    }
    return std::nullopt;
}

// ---- drawing ----

namespace {

void setTextIfChanged(QLabel* label, const QString& text)
{
    // Refreshes run many times a second while a walk runs; an unchanged text is not set again, so
    // the label is not updated for nothing.
    if (label->text() != text)
        label->setText(text);
}

} // namespace

void ReplicationJobDetailView::buildPane()
{
    // m_content holds the scroll area and, below it, the action bar when there is one, so the bar
    // stays in place while the sections scroll.
    m_content = new QWidget(this);
    m_contentLayout = new QVBoxLayout(m_content);
    m_contentLayout->setContentsMargins(0, 0, 0, 0);
    m_contentLayout->setSpacing(0);

    auto* scroll = new QScrollArea(m_content);
    scroll->setObjectName(QStringLiteral("jobDetailScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // No horizontal scrolling: long texts wrap to the pane's width instead.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* page = new QWidget(scroll);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(20, 14, 20, 14);
    column->setSpacing(8);
    // The job section gets its own holder so setEntry can rebuild it in place without moving the
    // sections after it.
    m_jobHolder = new QWidget(page);
    m_jobLayout = new QVBoxLayout(m_jobHolder);
    m_jobLayout->setContentsMargins(0, 0, 0, 0);
    m_jobLayout->setSpacing(8);
    column->addWidget(m_jobHolder);
    buildJobSection();
    buildProgressSection(column);
    buildRepeatSection(column);
    // Keeps the sections at the top when they are shorter than the pane.
    column->addStretch(1);
    scroll->setWidget(page);
    m_contentLayout->addWidget(scroll, 1);
    layout()->addWidget(m_content);
}

void ReplicationJobDetailView::buildJobSection()
{
    // Deletes the old header and section frame along with the rows they own, leaving the holder
    // empty before the new section goes in.
    while (QLayoutItem* item = m_jobLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const ReplicationEntry& e = m_in.entry;
    QFormLayout* form = section(m_jobLayout, QStringLiteral("This job"));
    new FormStatic(form, QStringLiteral("Source"), q(e.bucket.bucketName), QStringLiteral("In this account."));
    new FormStatic(form, QStringLiteral("Destination"), e.destinationName(m_in.buckets),
                   destinationDescription(e, m_in.session ? m_in.session->accountID() : QString()));
    new FormStatic(form, QStringLiteral("Files"), filesValue(e));
    new FormStatic(form, QStringLiteral("Rule"), q(e.rule.replicationRuleName), ruleDescription(e), true);
    // Exactly one of three endings: the foreign-rule note for a rule with no job, or an intent row
    // for a replicate or a migrate job.
    if (!e.job) {
        form->addRow(caption(foreignRuleNote, ReplicationTone::secondary, form->parentWidget()));
    } else if (e.job->intent == ReplicationIntent::replicate) {
        new FormStatic(form, QStringLiteral("Intent"), QStringLiteral("Replicate"),
                       QStringLiteral("Keep copying what arrives here to another bucket."));
    } else {
        new FormStatic(form, QStringLiteral("Intent"), QStringLiteral("Migrate"),
                       QStringLiteral("Copy everything that is here to another bucket. Ferrowind tells you when it "
                                      "has all arrived, and you finish the job to stop it copying anything more."));
    }
    // Widgets added to a parent that is already shown stay hidden until shown, so after a rebuild
    // on setEntry each one is shown explicitly.
    for (int i = 0; i < m_jobLayout->count(); ++i)
        if (QWidget* widget = m_jobLayout->itemAt(i)->widget())
            widget->show();
}

void ReplicationJobDetailView::buildProgressSection(QVBoxLayout* column)
{
    QFormLayout* form = section(column, QStringLiteral("Progress"));
    // Kept so refreshProgress can show and hide rows of this form.
    m_progressForm = form;
    QWidget* group = form->parentWidget();

    auto* buttonRow = new QWidget(group);
    auto* buttonLayout = new QHBoxLayout(buttonRow);
    buttonLayout->setContentsMargins(0, 0, 0, 0);
    buttonLayout->setSpacing(6);
    // Hidden until a walk runs; refreshProgress switches it with the walk's running state.
    m_checkSpinner = new WorkingIcon(QIcon(), buttonRow);
    m_checkSpinner->hide();
    buttonLayout->addWidget(m_checkSpinner);
    m_check = new QPushButton(QStringLiteral("Check Progress"), buttonRow);
    m_check->setObjectName(QStringLiteral("checkProgress"));
    buttonLayout->addWidget(m_check);
    buttonLayout->addStretch(1);
    // One button both starts and stops a walk; the hub decides which from the entry's current
    // walk.
    connect(m_check, &QPushButton::clicked, this, [this] { m_in.actions->toggleCheck(m_in.entry, m_in.session); });
    form->addRow(buttonRow);

    m_walkNote = caption(QString(), ReplicationTone::secondary, group);
    form->addRow(m_walkNote);
    m_lastChecked = caption(QString(), ReplicationTone::secondary, group);
    form->addRow(m_lastChecked);

    m_waiting = new QWidget(group);
    auto* row = new QHBoxLayout(m_waiting);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    auto* symbol = new QLabel(m_waiting);
    symbol->setPixmap(tintedSymbolIcon(QStringLiteral("clock.badge.exclamationmark"),
                                       replicationToneColor(ReplicationTone::orange))
                          .pixmap(13, 13));
    row->addWidget(symbol, 0, Qt::AlignTop);
    m_waitingText = caption(QString(), ReplicationTone::orange, m_waiting);
    row->addWidget(m_waitingText, 1);
    form->addRow(m_waiting);

    // The four count fields in this order; refreshProgress fills them from a same-ordered array
    // and tints the third, "Not there", red when it is 1 or more.
    for (const char* label : {"At the destination", "On the way", "Not there", "Not looked at yet"}) {
        auto* field = new QLineEdit;
        field->setReadOnly(true);
        field->setFrame(false);
        // Read-only line edits without focus, so counts can be selected and copied but tabbing
        // skips them.
        field->setFocusPolicy(Qt::NoFocus);
        field->setObjectName(QStringLiteral("count"));
        new FormValue(form, QString::fromLatin1(label), std::nullopt, QStringLiteral("files"), std::nullopt, 70, field);
        m_counts << field;
    }
    m_predating = caption(QString(), ReplicationTone::secondary, group);
    form->addRow(m_predating);
    // Fixed text; only its visibility changes.
    m_notEvaluated = caption(notEvaluatedNote, ReplicationTone::secondary, group);
    form->addRow(m_notEvaluated);
    m_stopped = caption(QStringLiteral("The walk was stopped, so these counts are partial."), ReplicationTone::orange,
                        group);
    form->addRow(m_stopped);
    // The failure block, then the failed files, the outcomes of a repair and the repair's controls.
    m_failureHolder = new QWidget(group);
    auto* holder = new QVBoxLayout(m_failureHolder);
    holder->setContentsMargins(0, 0, 0, 0);
    holder->setSpacing(8);
    form->addRow(m_failureHolder);
    m_error = caption(QString(), ReplicationTone::red, group);
    form->addRow(m_error);
}

void ReplicationJobDetailView::buildRepeatSection(QVBoxLayout* column)
{
    QFormLayout* form = section(column, QString());
    m_repeat = new QCheckBox(QStringLiteral("Check every 15 minutes while this pane is open"), form->parentWidget());
    m_repeat->setObjectName(QStringLiteral("repeat"));
    // The walk holds the repeat setting; refresh writes it back to the box with signals blocked,
    // so the two cannot feed each other.
    connect(m_repeat, &QCheckBox::toggled, this, [this](bool on) { walk()->setRepeatsWhileOpen(on); });
    form->addRow(m_repeat);
    // The cost caption is given no count and never changes afterwards.
    column->addWidget(caption(ReplicationCopy::repeatCheckCost(std::nullopt), ReplicationTone::secondary,
                              column->parentWidget()));
}

void ReplicationJobDetailView::refresh()
{
    m_refreshPending = false;
    // Stopping the timer keeps a queued refresh from drawing the same state a second time.
    m_refreshTimer.stop();
    // Restarts the clock scheduleProgressRefresh uses to space progress redraws.
    m_sinceRefresh.start();
    ReplicationWalk* progress = walk();
    // This snapshot is what the walkChanged handler compares against to tell bare progress from a
    // real change.
    m_drawnRunning = progress->isRunning();
    m_drawnError = progress->error();
    m_drawnReport = progress->report();
    m_drawnRepeats = progress->repeatsWhileOpen();
    refreshProgress(progress);
    // Updated only when it differs, and with signals blocked, so the toggled handler does not
    // write the walk's own value back to it.
    if (m_repeat->isChecked() != m_drawnRepeats) {
        const QSignalBlocker quiet(m_repeat);
        m_repeat->setChecked(m_drawnRepeats);
    }
    // Last, because the Finish tooltip reads the report just taken in the snapshot.
    refreshActionBar();
}

void ReplicationJobDetailView::refreshProgress(ReplicationWalk* progress)
{
    const ReplicationEntry& e = m_in.entry;
    QFormLayout* form = m_progressForm;
    const bool running = progress->isRunning();
    // Draws the snapshotted report, not a fresh read, so every part of the pane shows the same
    // state.
    const std::optional<ReplicationProgressReport>& report = m_drawnReport;

    m_check->setText(running ? QStringLiteral("Stop") : QStringLiteral("Check Progress"));
    m_check->setToolTip(plainToolTip(checkHelp(e, running)));
    // The spinner is touched only when the running state changes, so progress redraws do not
    // restart its animation.
    if (m_checkSpinner->isWorking() != running) {
        m_checkSpinner->setWorking(running);
        m_checkSpinner->setVisible(running);
    }

    const auto note = walkNote(running, progress->pagesWalked(), report.has_value());
    setTextIfChanged(m_walkNote, note.value_or(QString()));
    form->setRowVisible(m_walkNote, note.has_value());

    // Hidden while a walk runs, since the report being shown is about to be replaced.
    const bool lastChecked = report && report->checkedAt && !running;
    if (lastChecked)
        setTextIfChanged(m_lastChecked, QStringLiteral("Last checked ") + ReplicationCopy::dateText(*report->checkedAt)
                                            + QStringLiteral(". A count is what the listing said then; Check Progress "
                                                             "reads it again."));
    form->setRowVisible(m_lastChecked, lastChecked);

    // Counts taken before the job's first sweep of existing files miss those files, so a warning
    // says they predate it; the warning applies only to jobs set to include existing files.
    const bool waiting = report && e.job && e.rule.includeExistingFiles.value_or(false) && now() < e.job->firstSweep();
    if (waiting)
        setTextIfChanged(m_waitingText, ReplicationCopy::countsPredateJob(e.job->firstSweep()));
    form->setRowVisible(m_waiting, waiting);

    // Without a report every slot is empty and shows 0. The failed count is not optional in the
    // report, so it is wrapped here.
    const std::optional<int> counts[] = {
        report ? report->currentCompleted : std::nullopt,
        report ? report->currentPending : std::nullopt,
        report ? std::optional<int>(report->currentFailedCount) : std::nullopt,
        report ? report->currentNotEvaluated : std::nullopt,
    };
    for (int i = 0; i < m_counts.size(); ++i) {
        QLineEdit* field = m_counts[i];
        const QString value = reportCount(counts[i]);
        if (field->text() != value)
            field->setText(value);
        // Index 2 is "Not there": red for 1 or more failures, the default palette otherwise, and
        // changed only when its current Text colour disagrees.
        if (i == 2) {
            const bool red = counts[i].value_or(0) >= 1;
            if (red != (field->palette().color(QPalette::Text) == replicationToneColor(ReplicationTone::red))) {
                if (red)
                    setTone(field, ReplicationTone::red);
                else
                    field->setPalette(QPalette());
            }
        }
        // The field's parent widget is what the form sees as the row, so the whole row shows only
        // when there is a report.
        form->setRowVisible(field->parentWidget(), report.has_value());
    }

    // The note needs the job's first sweep time, so a rule with no job never shows it.
    const bool predating = report && report->predatingRule.value_or(0) > 0 && e.job;
    if (predating)
        setTextIfChanged(m_predating, ReplicationCopy::predatingStatusNote(*report->predatingRule, e.job->firstSweep()));
    form->setRowVisible(m_predating, predating);
    form->setRowVisible(m_notEvaluated, report && report->notEvaluated >= 1);
    form->setRowVisible(m_stopped, report && report->wasStopped);

    refreshFailureBlock(report);
    // The failure holder shows only while a failure block exists, that is, while the report has at
    // least one failure.
    form->setRowVisible(m_failureHolder, m_failureBlock != nullptr);

    const auto error = progress->error();
    setTextIfChanged(m_error, error.value_or(QString()));
    form->setRowVisible(m_error, error.has_value());
}

void ReplicationJobDetailView::refreshFailureBlock(const std::optional<ReplicationProgressReport>& report)
{
    // No report, or no failures, removes the block and repair area and hides the lists.
    if (!report || report->failed < 1) {
        hideFailureParts();
        return;
    }
    // Everything the block's text depends on, including whether Finish is possible and the
    // destination's lock state, so a change in any of them rebuilds the block.
    const Failures failures{report->failed,
                            report->currentFailedCount,
                            report->supersededFailedCount,
                            report->hiddenFailedCount,
                            report->earliestFailedUpload,
                            report->completedUploadedAfterEarliestFailed,
                            report->failedFiles,
                            m_in.actions->canFinish(m_in.entry),
                            destinationObjectLock(m_in.entry, m_in.buckets)};
    if (!m_failureBlock || m_blockFailures != failures) {
        // The old block goes before the new one is inserted at the top of the holder.
        delete m_failureBlock;
        m_blockFailures = failures;
        buildFailureBlock(*report);
        // After the block, because the list is placed by the block's position in the holder.
        refreshFailedList(*report);
        // The repair area is made again for the new failures (what Fix These Files would repair).
        m_repairState.reset();
    }
    refreshRepairArea();
}

void ReplicationJobDetailView::hideFailureParts()
{
    // The block and repair area are deleted, but the failed list and outcome list are only hidden,
    // and reused if failures come back.
    delete m_failureBlock;
    // Cleared so the next report with failures always builds a fresh block.
    m_blockFailures.reset();
    m_blockCurrentFailed.clear();
    if (m_failedList)
        m_failedList->hide();
    if (m_outcomeList)
        m_outcomeList->hide();
    delete m_repairArea;
    m_repairState.reset();
}

void ReplicationJobDetailView::refreshFailedList(const ReplicationProgressReport& report)
{
    // Only files whose current version failed are listed and offered for repair; failed older
    // versions are left out.
    QList<ReplicationFailedFile> currentFailed;
    for (const auto& file : report.failedFiles)
        if (file.currentFailed)
            currentFailed << file;
    // Kept for the Fix button, which hands these files to the repair sheet.
    m_blockCurrentFailed = currentFailed;
    if (currentFailed.isEmpty()) {
        if (m_failedList)
            m_failedList->hide();
        return;
    }
    if (!m_failedList) {
        // Made on first need and placed just after the block; later reports only replace its
        // files.
        m_failedList = new ReplicationFailedFileList(currentFailed, 6, m_failureHolder);
        auto* holder = static_cast<QVBoxLayout*>(m_failureHolder->layout());
        holder->insertWidget(holder->indexOf(m_failureBlock) + 1, m_failedList);
    } else {
        m_failedList->setFiles(currentFailed);
    }
    m_failedList->show();
}

void ReplicationJobDetailView::buildFailureBlock(const ReplicationProgressReport& report)
{
    auto* block = new QWidget(m_failureHolder);
    m_failureBlock = block;
    block->setObjectName(QStringLiteral("failureBlock"));
    auto* layout = new QVBoxLayout(block);
    m_blockLayout = layout;
    layout->setContentsMargins(0, 4, 0, 0);
    layout->setSpacing(8);
    // "Everything has arrived" only when no current file failed: older versions that failed under a name whose
    // current version arrived do not make anything missing.
    if (m_in.actions->canFinish(m_in.entry) && report.currentFailedCount == 0) {
        auto* arrived = new QWidget(block);
        auto* row = new QHBoxLayout(arrived);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(6);
        auto* symbol = new QLabel(arrived);
        symbol->setPixmap(tintedSymbolIcon(QStringLiteral("checkmark.circle.fill"),
                                           replicationToneColor(ReplicationTone::green))
                              .pixmap(16, 16));
        row->addWidget(symbol, 0, Qt::AlignTop);
        auto* text = new QLabel(QStringLiteral(
                                    "Everything has arrived. Finish the job below to remove the rule and its keys, or "
                                    "leave it and it will keep copying anything new that arrives here. If more files "
                                    "might still come and you would rather not decide yet, pause it instead."),
                                arrived);
        text->setObjectName(QStringLiteral("arrived"));
        text->setWordWrap(true);
        QFont font = text->font();
        font.setWeight(QFont::Medium);
        text->setFont(font);
        setTone(text, ReplicationTone::green);
        row->addWidget(text, 1);
        layout->addWidget(arrived);
    }

    auto* countRow = new QWidget(block);
    auto* count = new QHBoxLayout(countRow);
    count->setContentsMargins(0, 0, 0, 0);
    count->setSpacing(5);
    QLabel* summary = caption(ReplicationCopy::failedSummary(report), ReplicationTone::secondary, countRow);
    // The summary stays on one line so the info symbol sits right after it.
    summary->setWordWrap(false);
    count->addWidget(summary);
    auto* info = new QLabel(countRow);
    info->setPixmap(tintedSymbolIcon(QStringLiteral("info.circle"), replicationToneColor(ReplicationTone::secondary))
                        .pixmap(12, 12));
    info->setToolTip(ReplicationCopy::olderVersionsNote(report));
    count->addWidget(info);
    count->addStretch(1);
    layout->addWidget(countRow);

    layout->addWidget(noteRow(
        false, QStringLiteral("Backblaze does not say why files fail."),
        QStringLiteral("Backblaze gives no reason anywhere: not to this app, not through its API, and not in its web "
                       "console. It does send an email when an account passes a cap. Check that email, and check Caps "
                       "and Alerts in the Backblaze web console, for both the source and the destination account."),
        block));
    // Shown only when at least one failed version has a newer current version that arrived.
    if (report.supersededFailedCount >= 1)
        layout->addWidget(noteRow(false, ReplicationCopy::supersededFailuresNote(report.supersededFailedCount),
                                  QStringLiteral("Their current versions reached the destination, so nothing is "
                                                 "missing for these and there is nothing to do about them."),
                                  block));
    // One note per diagnosis; kinds that need the user to act are drawn as warnings, the others as
    // information.
    for (const ReplicationFailureDiagnosis& diagnosis :
         ReplicationFailureDiagnosis::diagnose(report, destinationObjectLock(m_in.entry, m_in.buckets))) {
        using Kind = ReplicationFailureDiagnosis::Kind;
        switch (diagnosis.kind) {
        case Kind::supersededOnly:
            break; // the superseded note above covers it
        case Kind::hidden:
            layout->addWidget(noteRow(false, diagnosis.explanation(), QStringLiteral("Nothing to do."), block));
            break;
        case Kind::destinationRefusing:
            layout->addWidget(noteRow(true, diagnosis.explanation(),
                                      QStringLiteral("Fix the account first, then upload the files again, or start the "
                                                     "job again for files already here. Anything uploaded while it "
                                                     "stands is marked failed for good."),
                                      block));
            break;
        case Kind::metadataOverLimit:
        case Kind::clientEncrypted:
        case Kind::lockWithoutObjectLock:
        case Kind::unexplained:
            layout->addWidget(noteRow(true, diagnosis.explanation(),
                                      QStringLiteral("Backblaze does not retry a failed file. Uploading it again is "
                                                     "what makes the rule try once more."),
                                      block));
            break;
        }
    }
    layout->addWidget(noteRow(
        false, QStringLiteral("A new version of a file is the only thing Backblaze looks at again."),
        QStringLiteral("A failed status belongs to the file version, not to the rule, and nothing re-reads a version "
                       "once it has failed. Making a new rule does not clear it: measured on 10 September, a rule "
                       "that had swept three times left every failed version failed. Uploading a file again makes a "
                       "new version, and Backblaze judges that one afresh."),
        block));
    // Inserted at the top so it stays above the failed list, the outcomes and the repair area.
    static_cast<QVBoxLayout*>(m_failureHolder->layout())->insertWidget(0, block);
    // The holder may already be visible, and a child added to a shown parent stays hidden until
    // shown.
    block->show();
}

void ReplicationJobDetailView::watchRunner()
{
    // The runner belongs to the repairs store and is found by job ID, so it outlives this view and
    // carries a running repair across views.
    StrandedFilesRunner& runner = m_in.repairs->runner(m_in.entry.id());
    // Connections and the outcome list are made once per runner; later calls change nothing.
    if (m_watchedRunner == &runner)
        return;
    // Drops every connection from the old runner to this view, so it can no longer schedule
    // refreshes here.
    if (m_watchedRunner)
        m_watchedRunner->disconnect(this);
    m_watchedRunner = &runner;
    delete m_outcomeList;
    // The outcome list is made for the watched runner and stays hidden until refreshRepairArea
    // sees the run has ended.
    m_outcomeList = new StrandedOutcomeList(runner, m_failureHolder);
    m_outcomeList->hide();
    auto* holder = static_cast<QVBoxLayout*>(m_failureHolder->layout());
    // Placed after the failed list when there is one, otherwise directly after the block.
    holder->insertWidget(m_failedList ? holder->indexOf(m_failedList) + 1 : holder->indexOf(m_failureBlock) + 1,
                         m_outcomeList);
    // Phase and stopping changes alter which controls the repair area shows, so they refresh
    // promptly.
    connect(&runner, &StrandedFilesRunner::phaseChanged, this, &ReplicationJobDetailView::scheduleRefresh);
    connect(&runner, &StrandedFilesRunner::stoppingChanged, this, &ReplicationJobDetailView::scheduleRefresh);
    // Outcomes show once the run has ended; while it works, each file is progress.
    connect(&runner, &StrandedFilesRunner::outcomesChanged, this, [this] {
        if (m_watchedRunner && m_watchedRunner->isWorking())
            scheduleProgressRefresh();
        else
            scheduleRefresh();
    });
    // Per-file changes only move the bar, counter and file name, so they are throttled.
    for (auto signal : {&StrandedFilesRunner::currentNameChanged, &StrandedFilesRunner::progressChanged})
        connect(&runner, signal, this, &ReplicationJobDetailView::scheduleProgressRefresh);
}

void ReplicationJobDetailView::refreshRepairArea()
{
    // A rule made elsewhere gets no repair: its keys were not made here.
    if (!m_failureBlock || !m_in.entry.job || !m_in.repairs)
        return;
    watchRunner();
    StrandedFilesRunner& runner = *m_watchedRunner;
    // While the run works only its progress moves; what it made shows once it has ended. A stopped run has not
    // ended while B2 still copies its file in hand: what it made is known only from B2's answer.
    const bool working = runner.isWorking();
    const bool stopping = runner.isStopping();
    const bool ended = !working && !stopping;
    m_outcomeList->setVisible(ended && !runner.outcomes().isEmpty());
    // The outcome count and replaced count count only once the run has ended; while it works they
    // stay 0, so per-file progress never rebuilds the area and only updates it in place.
    const RepairState state{working, stopping, runner.phase(), ended ? int(runner.outcomes().size()) : 0,
                            ended ? runner.replacedCount() : 0};
    if (!m_repairArea || m_repairState != state) {
        delete m_repairArea;
        m_repairState = state;
        buildRepairArea(runner);
    }
    if (!ended) {
        if (m_repairBar) {
            // At least 1 as the maximum: a total of 0 would give a 0 to 0 range, which
            // QProgressBar draws as a busy indicator.
            m_repairBar->setRange(0, std::max(1, runner.total()));
            m_repairBar->setValue(runner.completed());
        }
        if (m_repairCounter)
            setTextIfChanged(m_repairCounter, QString::number(runner.completed()) + QStringLiteral(" of ")
                                                  + QString::number(runner.total()));
        if (m_repairName) {
            const auto& name = runner.currentName();
            // Long names are cut in the middle to fit 420 pixels, keeping both their start and
            // extension.
            setTextIfChanged(m_repairName, name ? m_repairName->fontMetrics().elidedText(*name, Qt::ElideMiddle, 420)
                                                : QString());
            m_repairName->setVisible(name.has_value());
        }
    } else if (state.replaced > 0) {
        using Kind = StrandedFilesRunner::Phase::Kind;
        // After a run that finished or was stopped and replaced at least one file, the counts are
        // read again once so the new versions show.
        startRecountIfNeeded(state.phase.kind == Kind::finished || state.phase.kind == Kind::stopped);
        if (m_recheck) {
            // The recheck button mirrors the walk: disabled with a counting label while a walk
            // runs.
            const bool counting = walk()->isRunning();
            m_recheck->setText(counting ? QStringLiteral("Counting\u2026") : QStringLiteral("Check Progress"));
            m_recheck->setEnabled(!counting);
        }
    }
}

void ReplicationJobDetailView::buildRepairArea(StrandedFilesRunner& runner)
{
    auto* area = new QWidget(m_failureHolder);
    area->setObjectName(QStringLiteral("repairArea"));
    m_repairArea = area;
    auto* column = new QVBoxLayout(area);
    column->setContentsMargins(0, 4, 0, 4);
    column->setSpacing(8);
    // Adds the caption for the file in hand; refreshRepairArea fills it and shows it only while
    // there is a current name.
    const auto addFileInHand = [&] {
        QLabel* current = caption(QString(), ReplicationTone::secondary, area);
        current->setWordWrap(false);
        current->hide();
        m_repairName = current;
        column->addWidget(current);
    };
    const auto addFixButton = [&] {
        auto* fix = new QPushButton(QStringLiteral("Fix These Files\u2026"), area);
        fix->setObjectName(QStringLiteral("fixFiles"));
        // Disabled when no current version failed, as when every failure is superseded or hidden.
        fix->setEnabled(!m_blockCurrentFailed.isEmpty());
        fix->setToolTip(QStringLiteral("Upload each file again as a new version, so Backblaze copies it"));
        // Reads the member on click, so the sheet gets the current failures as of the last report.
        connect(fix, &QPushButton::clicked, this, [this] { openRepairSheet(m_blockCurrentFailed); });
        column->addWidget(fix, 0, Qt::AlignLeft);
    };
    // Three layouts: a working run gets progress and Stop; a stopping run that no longer works
    // gets a note and Fix; an idle runner gets Fix, or after replacing files a note and Check
    // Progress.
    if (runner.isWorking()) {
        // A run started after Stop waits for the stopped one's file in hand.
        if (runner.isStopping())
            column->addWidget(caption(QStringLiteral("Stopping: the repair you stopped is finishing the file in hand. "
                                                     "A new repair starts once it has."),
                                      ReplicationTone::secondary, area));
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        auto* bar = new QProgressBar(area);
        bar->setFixedWidth(150);
        bar->setTextVisible(false);
        m_repairBar = bar;
        row->addWidget(bar);
        QLabel* counter = caption(QString(), ReplicationTone::primary, area);
        counter->setWordWrap(false);
        m_repairCounter = counter;
        row->addWidget(counter);
        row->addStretch(1);
        column->addLayout(row);
        addFileInHand();
        auto* stop = new QPushButton(QStringLiteral("Stop"), area);
        stop->setObjectName(QStringLiteral("stopRepair"));
        // A guarded pointer, so a click after the runner is gone does nothing.
        QPointer<StrandedFilesRunner> target(&runner);
        connect(stop, &QPushButton::clicked, this, [target] {
            if (target)
                target->stop();
        });
        column->addWidget(stop, 0, Qt::AlignLeft);
    } else if (runner.isStopping()) {
        column->addWidget(caption(QStringLiteral("Stopping: the repair you stopped is finishing the file in hand."),
                                  ReplicationTone::primary, area));
        addFileInHand();
        // A repair asked for now waits for that file.
        addFixButton();
    } else {
        const int replaced = runner.replacedCount();
        if (replaced == 0) {
            addFixButton();
        } else {
            column->addWidget(caption(ReplicationCopy::newVersionsNote(replaced), ReplicationTone::secondary, area));
            auto* check = new QPushButton(QStringLiteral("Check Progress"), area);
            check->setObjectName(QStringLiteral("recheck"));
            m_recheck = check;
            connect(check, &QPushButton::clicked, this,
                    [this] { m_in.actions->toggleCheck(m_in.entry, m_in.session); });
            column->addWidget(check, 0, Qt::AlignLeft);
        }
    }
    // Appended last in the holder, below the failure block and the lists.
    m_failureHolder->layout()->addWidget(area);
    area->show();
}

void ReplicationJobDetailView::openRepairSheet(const QList<ReplicationFailedFile>& files)
{
    // At most one sheet at a time, and only with a store, a session and a repairs source.
    if (m_repairSheet || !m_in.store || !m_in.session || !m_in.repairs)
        return;
    // The sheet works on the files as they were when it opened; the runner outlives it and this view.
    auto* sheet = new StrandedFilesSheet(m_in.entry, m_in.session, *m_in.store, m_in.repairs->runner(m_in.entry.id()),
                                         files, window());
    // The sheet deletes itself when closed.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    m_repairSheet = sheet;
    sheet->open();
}

void ReplicationJobDetailView::refreshActionBar()
{
    ReplicationJobActions* hub = m_in.actions.get();
    const bool shows = showsActionBar(m_in.entry, hub->isWorking(), hub->actionError().has_value());
    // Without a bar there is no Finish, so the Return keys go dead too.
    if (!shows) {
        if (m_bar) {
            delete m_bar;
            delete m_barDivider;
            m_bar = nullptr;
            m_barDivider = nullptr;
            m_finish = nullptr;
        }
        for (QShortcut* key : m_returnKeys)
            key->setEnabled(false);
        return;
    }
    if (!m_bar) {
        // Divider and bar go below the scroll area in m_content, so they stay visible while the
        // sections scroll.
        m_barDivider = new QFrame(m_content);
        m_barDivider->setFrameShape(QFrame::HLine);
        m_barDivider->setFrameShadow(QFrame::Sunken);
        m_contentLayout->addWidget(m_barDivider);
        m_bar = new QWidget(m_content);
        m_bar->setObjectName(QStringLiteral("actionBar"));
        auto* layout = new QVBoxLayout(m_bar);
        layout->setContentsMargins(20, 14, 20, 14);
        layout->setSpacing(8);
        auto* row = new QHBoxLayout;
        row->addStretch(1);
        m_barSpinner = new WorkingIcon(QIcon(), m_bar);
        m_barSpinner->setObjectName(QStringLiteral("working"));
        m_barSpinner->hide();
        row->addWidget(m_barSpinner);
        // Only a migration gets Finish; setEntry deletes the bar so this is decided again when the
        // entry changes.
        if (m_in.entry.job && m_in.entry.job->intent == ReplicationIntent::migrate) {
            m_finish = new QPushButton(QStringLiteral("Finish Migration"), m_bar);
            m_finish->setObjectName(QStringLiteral("finishMigration"));
            m_finish->setDefault(true);
            // Clicking only raises the hub's flag; the hub's signal brings confirmationsChanged,
            // which opens the box.
            connect(m_finish, &QPushButton::clicked, this, [this] { m_in.actions->setConfirmingFinish(true); });
            row->addWidget(m_finish);
        }
        layout->addLayout(row);
        m_barError = caption(QString(), ReplicationTone::red, m_bar);
        m_barError->hide();
        layout->addWidget(m_barError);
        m_contentLayout->addWidget(m_bar);
        // Shown now rather than on the layout's next turn, so the bar never lags a frame behind.
        m_barDivider->show();
        m_bar->show();
    }
    if (m_barSpinner->isWorking() != hub->isWorking()) {
        m_barSpinner->setWorking(hub->isWorking());
        m_barSpinner->setVisible(hub->isWorking());
    }
    if (m_finish) {
        // Enabled only when the hub allows finishing this entry; the tooltip explains why from the
        // last drawn report.
        m_finish->setEnabled(hub->canFinish(m_in.entry));
        m_finish->setToolTip(finishHelp(m_drawnReport));
    }
    // The Return keys follow Finish: live only while an enabled Finish button exists.
    for (QShortcut* key : m_returnKeys)
        key->setEnabled(m_finish && m_finish->isEnabled());
    const auto& error = hub->actionError();
    setTextIfChanged(m_barError, error.value_or(QString()));
    m_barError->setVisible(error.has_value());
}

// ---- confirmations ----

void ReplicationJobDetailView::confirmationsChanged()
{
    // Follows the hub's flags: a box whose flag went down is closed, and a raised flag with no box
    // opens one.
    ReplicationJobActions* hub = m_in.actions.get();
    const bool wantFinish = hub->confirmingFinish();
    const bool wantRemove = hub->confirmingRemove();
    if (m_confirmation && ((m_confirmationIsFinish && !wantFinish) || (!m_confirmationIsFinish && !wantRemove))) {
        // m_confirmation is cleared before closing, so the box's finished handler no longer sees
        // it as current and neither clears the hub's flag nor ends the job.
        QPointer<QMessageBox> box = m_confirmation;
        m_confirmation = nullptr;
        box->close();
        box->deleteLater();
    }
    // An open box whose flag is still up stays; a second box is never opened beside it.
    if (m_confirmation)
        return;
    // When both flags are up, Finish is asked first.
    if (wantFinish || wantRemove)
        ask(wantFinish);
}

void ReplicationJobDetailView::ask(bool finish)
{
    const ReplicationEntry& e = m_in.entry;
    // Finish asks with a question icon, removal warns. The window title is empty and the title
    // text is the main text.
    auto* box = new QMessageBox(finish ? QMessageBox::Question : QMessageBox::Warning, QString(),
                                finish ? finishTitle(e) : removeTitle(e), QMessageBox::NoButton, window());
    box->setInformativeText(finish ? finishMessage(e) : removeMessage(e));
    box->setObjectName(finish ? QStringLiteral("finishConfirmation") : QStringLiteral("removeConfirmation"));
    QPushButton* confirm = box->addButton(finish ? QStringLiteral("Finish Migration") : QStringLiteral("Remove Job"),
                                          QMessageBox::DestructiveRole);
    // Cancel is also the escape button for both kinds.
    QPushButton* cancel = box->addButton(QMessageBox::Cancel);
    // Return finishes a migration; a removal needs its button.
    box->setDefaultButton(finish ? confirm : cancel);
    box->setEscapeButton(cancel);
    // Window-modal and opened without blocking, so the answer arrives through the finished signal.
    box->setWindowModality(Qt::WindowModal);
    m_confirmation = box;
    m_confirmationIsFinish = finish;
    connect(box, &QMessageBox::finished, this, [this, box, confirm, finish] {
        const bool confirmed = box->clickedButton() == confirm;
        // Acts only if this box is still the current one; a box closed by confirmationsChanged
        // does nothing here.
        if (m_confirmation == box) {
            m_confirmation = nullptr;
            if (finish)
                m_in.actions->setConfirmingFinish(false);
            else
                m_in.actions->setConfirmingRemove(false);
            // Removing passes true to endJob and finishing false, so the hub does the chosen one.
            if (confirmed)
                endJob(!finish);
        }
        // Deleted in every case, current or not.
        box->deleteLater();
    });
    box->open();
}

void ReplicationJobDetailView::endJob(bool remove)
{
    // The hub runs the finish or removal; onChange goes with it.
    m_in.actions->startFinishOrRemove(m_in.entry, m_in.session, remove, m_in.onChange);
}

void ReplicationJobDetailView::startRecountIfNeeded(bool runnerEnded)
{
    const QString id = m_in.entry.id();
    // One recount per job ID for the life of this view, and none while a walk is already running,
    // since toggling would stop it.
    if (!runnerEnded || m_recounted.contains(id) || walk()->isRunning())
        return;
    // Deferred to the next turn through a guarded pointer, so a view destroyed meanwhile is left
    // alone.
    QPointer<ReplicationJobDetailView> self(this);
    QTimer::singleShot(0, this, [self, id] {
        // Checked again when the task runs: a walk started meanwhile must not be stopped by this recount.
        if (!self || self->m_recounted.contains(id) || self->walk()->isRunning())
            return;
        // Marked before starting, so a refresh during the walk's start does not queue a second
        // recount.
        self->m_recounted.insert(id);
        self->m_in.actions->toggleCheck(self->m_in.entry, self->m_in.session);
    });
}

QStringList ReplicationJobDetailView::shownTexts() const
{
    QStringList texts;
    if (!m_content)
        return texts;
    // Visibility is judged relative to m_content, so rows hidden by setRowVisible are skipped even
    // when the pane itself is not on screen.
    for (QWidget* widget : m_content->findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(m_content))
            continue;
        // Empty labels, such as symbol labels holding a pixmap, are skipped; buttons, the repeat
        // check box included, and count fields add their text.
        if (auto* label = qobject_cast<QLabel*>(widget); label && !label->text().isEmpty())
            texts << label->text();
        else if (auto* button = qobject_cast<QAbstractButton*>(widget))
            texts << button->text();
        else if (auto* field = qobject_cast<QLineEdit*>(widget))
            texts << field->text();
    }
    return texts;
}
