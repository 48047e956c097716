/*
 * Drives a modal delete dialog from a BulkDeleteRunner. The constructor builds the frame and
 * starts a count, and each `changed` signal from the runner goes through refresh, which either
 * leaves the repaint to the pending timer or calls showProgress. showProgress sets the title, icon
 * and buttons for the runner's phase, then tries updateBodyInPlace and falls back to rebuildBody,
 * which clears the body and builds that phase's widgets anew. The shown phase, the built flag and
 * the QPointer fields for the bar and labels are the state these steps share. makeBulkDeleteSheet
 * wires keychain look-ups into the runner through the prepare callback.
 */
#include "BulkDeleteSheet.h"

#include "AppDelegate.h"
#include "FormattedBytes.h"
#include "Keychain.h"
#include "RootView.h"
#include "SheetKit.h"

#include <QApplication>
#include <QClipboard>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

using namespace SheetKit;
using Phase = BulkDeleteRunner::Phase;

// Stores the scope, session and callbacks, then builds the sheet. The runner is made only by
// startCount at the end, so every connection that reads m_runner is made before it exists.
BulkDeleteSheet::BulkDeleteSheet(BulkDeleteScope scope, std::shared_ptr<B2Session> session, Settings& settings,
                                 ActivityLog* log, std::function<void()> onFinished,
                                 std::function<void(BulkDeleteRunner&)> prepare, QWidget* parent)
    : QDialog(parent)
    , m_scope(std::move(scope))
    , m_session(std::move(session))
    , m_onFinished(std::move(onFinished))
    , m_settings(settings)
    , m_log(log)
    , m_prepare(std::move(prepare))
{
    // The shared frame's widgets are copied into fields so the later methods can reach them.
    const JobSheetFrame frame = buildJobSheet(
        this, {QStringLiteral("Delete"), m_scope.title(), QStringLiteral("Delete"),
               QStringLiteral("Stop after the batch in progress. What has gone cannot be brought back."),
               /*icon=*/true, /*note=*/false});
    m_icon = frame.icon;
    m_title = frame.title;
    m_body = frame.body;
    m_bodyLayout = frame.bodyLayout;
    m_cancel = frame.cancel;
    m_delete = frame.start;
    m_stop = frame.stop;
    m_done = frame.done;
    m_pending = frame.pending;

    connect(m_cancel, &QPushButton::clicked, this, &BulkDeleteSheet::reject);
    connect(m_done, &QPushButton::clicked, this, &QDialog::accept);
    // m_runner is read at click time, so after countAgain the Stop button reaches the fresh
    // runner.
    connect(m_stop, &QPushButton::clicked, this, [this] { m_runner->stop(); });
    connect(m_delete, &QPushButton::clicked, this, &BulkDeleteSheet::startDelete);
    // The pending timer shows progress that refresh held back.
    connect(m_pending, &QTimer::timeout, this, &BulkDeleteSheet::showProgress);
    // Counting begins as soon as the sheet is made, before it is shown.
    startCount();
}

void BulkDeleteSheet::startCount()
{
    // Each count gets a new runner. Assigning the unique_ptr destroys the previous one, and Qt
    // drops that runner's connection to refresh with it.
    m_runner = std::make_unique<BulkDeleteRunner>(m_settings, m_log);
    connect(m_runner.get(), &BulkDeleteRunner::changed, this, &BulkDeleteSheet::refresh);
    // prepare runs before countScope, so the look-ups it sets are in place for the count.
    if (m_prepare)
        m_prepare(*m_runner);
    m_runner->countScope(m_scope, m_session);
    // Shows the counting phase at once instead of waiting for the runner's first signal.
    refresh();
}

void BulkDeleteSheet::countAgain()
{
    const Phase phase = m_runner->phase();
    // Only an ended runner is replaced. While counting, counted or deleting, or while the runner
    // still runs, nothing changes.
    if (m_runner->isRunning() || (phase != Phase::finished && phase != Phase::stopped && phase != Phase::failed))
        return;
    // Clearing the built flag makes the next showProgress rebuild instead of updating in place,
    // and the name must be typed again.
    m_typed.clear();
    m_bodyBuilt = false;
    startCount();
}

BulkDeleteSheet::~BulkDeleteSheet() = default;

bool BulkDeleteSheet::confirms(const QString& typed, const QString& displayName)
{
    // Only the typed side is trimmed, so " Photos " confirms "Photos". Both sides are brought to
    // NFC, so a decomposed é matches a precomposed one. Case still counts: "photos" does not
    // confirm "Photos".
    return typed.trimmed().normalized(QString::NormalizationForm_C) == displayName.normalized(QString::NormalizationForm_C);
}

void BulkDeleteSheet::reject()
{
    // The way out of a running delete is Stop, then Done. A confirmed quit closes the sheet all the same: the run
    // is the process's work, and the end of the process settles it.
    if (m_runner->phase() == Phase::deleting && !AppDelegate::quitConfirmed())
        return;
    // Stops a count still in progress before the dialog closes.
    m_runner->cancelCount();
    QDialog::reject();
}

void BulkDeleteSheet::startDelete()
{
    // Nothing starts while the button is disabled, for example while a refusal stands or the typed
    // name does not match.
    if (!m_delete->isEnabled())
        return;
    // The run, not this sheet, carries `onFinished`: it runs once the run has ended, even if the sheet has gone.
    m_runner->deleteScope(m_scope, m_session, m_onFinished);
}

void BulkDeleteSheet::refresh()
{
    const Phase phase = m_runner->phase();
    // The condition is true only while a busy phase already on screen goes on. deleteProgress's
    // caller, deferProgress, decides from it whether to wait for the pending timer.
    const bool busy = phase == Phase::counting || phase == Phase::deleting;
    if (deferProgress(m_bodyBuilt && busy && phase == m_shownPhase, *m_pending))
        return;
    showProgress();
}

// Returns true when the existing widgets could take the runner's new numbers, and false when the
// body must be rebuilt. It never adds or removes widgets.
bool BulkDeleteSheet::updateBodyInPlace()
{
    const Phase phase = m_runner->phase();
    // A phase change or an unbuilt body needs new widgets.
    if (!m_bodyBuilt || phase != m_shownPhase)
        return false;
    // While counting, only the spinner label changes, to show the number of listing calls so far.
    if (phase == Phase::counting && m_spinnerText) {
        m_spinnerText->setText(m_scope.countingText(m_runner->listingCallsSoFar()));
        return true;
    }
    // Deleting without a count has nothing to update, and phases other than counting and deleting
    // are rebuilt each time.
    if (phase != Phase::deleting || !m_runner->count())
        return false;
    const auto& step = m_runner->step();
    const auto& route = m_runner->route();
    const QString explanation = route && route->explanation() ? *route->explanation() : QString();
    // Switching between a step and the bar, or a changed route explanation, changes the layout, so
    // the body is rebuilt.
    if (step.has_value() != m_bodyHasStep || explanation != m_shownExplanation)
        return false;
    if (step) {
        // The QPointer is null once its label has been destroyed.
        if (!m_spinnerText)
            return false;
        m_spinnerText->setText(*step);
        return true;
    }
    if (!m_bar || !m_progressText)
        return false;
    // Failed versions count as done, and the value is capped at the counted total. With 100
    // counted, 95 deleted and 10 failed, the bar shows 100 of 100. The floor of 1 keeps a zero
    // count from making a 0..0 range, which QProgressBar shows as busy.
    const int versions = m_runner->count()->versions;
    m_bar->setRange(0, std::max(1, versions));
    m_bar->setValue(std::min(versions, m_runner->deleted() + static_cast<int>(m_runner->failures().size())));
    m_progressText->setText(BulkDeleteRunner::progressText(m_runner->deleted(), versions, m_runner->deletedBytes()));
    return true;
}

// Updates the parts around the body for the phase, then the body itself.
void BulkDeleteSheet::showProgress()
{
    const Phase phase = m_runner->phase();
    const auto& count = m_runner->count();
    // After a count, the title is built from the counted numbers and the attachments.
    m_title->setText(count ? m_scope.titleAfterCount(*count, m_runner->attachments()) : m_scope.title());
    // The warning icon shows only for a folder or bucket that has work, while counted or deleting.
    m_icon->setVisible(m_runner->hasWork() && !m_scope.isSelection()
                       && (phase == Phase::counted || phase == Phase::deleting));
    const bool ended = phase == Phase::finished || phase == Phase::stopped || phase == Phase::failed;
    // Cancel is offered until the delete starts, Stop only while deleting, and Done once the run
    // has ended. Done becomes the default button, so Return closes an ended sheet.
    m_cancel->setVisible(phase == Phase::idle || phase == Phase::counting || phase == Phase::counted);
    m_stop->setVisible(phase == Phase::deleting);
    m_done->setVisible(ended);
    m_done->setAutoDefault(ended);
    m_done->setDefault(ended);
    // fitHeight follows a rebuild only, because an in-place update keeps the same widgets.
    if (!updateBodyInPlace()) {
        rebuildBody();
        fitHeight(this);
    }
    // Recorded after the update, so the next refresh compares against what is now on screen.
    m_bodyBuilt = true;
    m_shownPhase = phase;
    // The delete button is settled last, from the phase, the refusals and the typed name.
    refreshDeleteButton();
}

void BulkDeleteSheet::refreshDeleteButton()
{
    const Phase phase = m_runner->phase();
    const bool hasWork = m_runner->hasWork();
    // Shown only when counted, and then only if there is work or the scope is a whole bucket. An
    // empty bucket still offers Delete Bucket.
    const bool shown = phase == Phase::counted && (hasWork || m_scope.isWholeBucket());
    m_delete->setVisible(shown);
    if (!shown)
        return;
    if (hasWork) {
        m_delete->setText(m_scope.isSelection() ? m_scope.buttonTitle()
                                                : (m_scope.isWholeBucket() ? QStringLiteral("Delete Bucket")
                                                                           : QStringLiteral("Delete Folder")));
        makeDestructive(m_delete);
        // Any refusal blocks the delete. A folder or bucket also needs its name typed to confirm
        // it.
        m_delete->setEnabled(m_runner->refusals().empty()
                             && (m_scope.isSelection() || confirms(m_typed, m_scope.displayName())));
    } else {
        // With nothing to delete, the button is coloured red by a style sheet instead of being
        // made destructive, and it is not the default, so Return does not press it.
        m_delete->setText(QStringLiteral("Delete Bucket"));
        m_delete->setStyleSheet(QStringLiteral("QPushButton { color: %1; }").arg(red().name()));
        m_delete->setAutoDefault(false);
        m_delete->setDefault(false);
        m_delete->setEnabled(m_runner->refusals().empty());
    }
}

void BulkDeleteSheet::rebuildBody()
{
    // Clears the body and nulls every pointer into it, so no method touches destroyed widgets. The
    // branches below set again only the pointers their phase uses, and updateBodyInPlace changes
    // those.
    clearBody(m_body);
    m_name = nullptr;
    m_copyList = nullptr;
    m_countAgain = nullptr;
    m_bar = nullptr;
    m_progressText = nullptr;
    m_spinnerText = nullptr;
    // Set again only by the branch that shows a step or an explanation.
    m_bodyHasStep = false;
    m_shownExplanation.clear();

    const Phase phase = m_runner->phase();
    const auto& count = m_runner->count();
    const BulkDeleteAttachments& attachments = m_runner->attachments();
    const QLocale locale;

    // Idle and counting both show a spinner. Its label is kept for in-place updates.
    if (phase == Phase::idle || phase == Phase::counting) {
        QFrame* box = section(m_body);
        auto* column = new QVBoxLayout(box);
        QWidget* row = spinnerRow(m_scope.countingText(m_runner->listingCallsSoFar()), box);
        // The first QLabel inside the row is taken as its text.
        m_spinnerText = row->findChild<QLabel*>();
        column->addWidget(row);
        m_bodyLayout->addWidget(box);
        return;
    }
    if (phase == Phase::counted) {
        // Counted without a count leaves the body empty.
        if (!count)
            return;
        if (m_runner->hasWork()) {
            QFrame* going = section(m_body);
            auto* column = new QVBoxLayout(going);
            column->addWidget(symbolLabel(QStyle::SP_MessageBoxWarning,
                                          m_scope.isSelection()
                                              ? QStringLiteral("Everything selected goes, and none of it can be undone:")
                                              : QStringLiteral("Everything in it goes, and none of it can be undone:"),
                                          red(), going));
            for (const QString& line : count->goingLines(attachments, m_scope))
                column->addWidget(text(line, going));
            m_bodyLayout->addWidget(going);
            // Advice from the attachments gets its own orange section when there is any.
            if (const auto better = attachments.betterFirstText()) {
                QFrame* box = section(m_body);
                auto* advice = new QVBoxLayout(box);
                advice->addWidget(symbolLabel(QStyle::SP_ArrowBack, *better, orange(), box));
                m_bodyLayout->addWidget(box);
            }
        } else {
            QFrame* box = section(m_body);
            auto* column = new QVBoxLayout(box);
            column->addWidget(text(m_scope.nothingText(), box));
            m_bodyLayout->addWidget(box);
        }
        // Refusals take the place of the estimate and the name field, so nothing can be confirmed
        // while anything refuses.
        if (!m_runner->refusals().empty()) {
            QFrame* box = section(m_body);
            auto* column = new QVBoxLayout(box);
            for (const BulkDeleteRefusal& refusal : m_runner->refusals())
                column->addWidget(symbolLabel(QStyle::SP_MessageBoxCritical, refusal.message(), red(), box));
            m_bodyLayout->addWidget(box);
        } else if (m_runner->hasWork()) {
            // An estimate needs a route and at least one version.
            if (m_runner->route() && count->versions >= 1) {
                QFrame* box = section(m_body);
                auto* column = new QVBoxLayout(box);
                column->addWidget(text(count->estimateText(*m_runner->route()), box, "caption"));
                m_bodyLayout->addWidget(box);
            }
            // A selection needs no typed name. A folder or bucket does.
            if (!m_scope.isSelection()) {
                QFrame* box = section(m_body);
                auto* column = new QVBoxLayout(box);
                column->addWidget(text(QStringLiteral("If you still want to delete it, type its name."), box));
                auto* row = new QHBoxLayout;
                row->addWidget(new QLabel(QStringLiteral("Name"), box));
                m_name = new QLineEdit(box);
                m_name->setPlaceholderText(m_scope.displayName());
                // Restores what was typed, so a rebuild keeps the user's text.
                m_name->setText(m_typed);
                row->addWidget(m_name, 1);
                column->addLayout(row);
                // Each keystroke stores the text and checks the delete button again, without
                // rebuilding the body.
                connect(m_name, &QLineEdit::textChanged, this, [this](const QString& typed) {
                    m_typed = typed;
                    refreshDeleteButton();
                });
                m_bodyLayout->addWidget(box);
            }
        }
        return;
    }
    if (phase == Phase::deleting) {
        if (!count)
            return;
        QFrame* box = section(m_body);
        auto* column = new QVBoxLayout(box);
        // A named step shows a spinner. Otherwise a bar tracks deleted plus failed versions
        // against the count, as in updateBodyInPlace.
        if (const auto& step = m_runner->step()) {
            QWidget* row = spinnerRow(*step, box);
            m_spinnerText = row->findChild<QLabel*>();
            m_bodyHasStep = true;
            column->addWidget(row);
        } else {
            auto* bar = new QProgressBar(box);
            bar->setTextVisible(false);
            bar->setRange(0, std::max(1, count->versions));
            bar->setValue(std::min(count->versions, m_runner->deleted() + static_cast<int>(m_runner->failures().size())));
            column->addWidget(bar);
            m_bar = bar;
            m_progressText = text(BulkDeleteRunner::progressText(m_runner->deleted(), count->versions,
                                                                 m_runner->deletedBytes()),
                                  box, "caption");
            column->addWidget(m_progressText);
        }
        const auto& route = m_runner->route();
        if (route && route->explanation()) {
            // Remembered so that updateBodyInPlace rebuilds when the explanation changes.
            m_shownExplanation = *route->explanation();
            column->addWidget(text(*route->explanation(), box, "caption"));
        }
        m_bodyLayout->addWidget(box);
        return;
    }

    // The end: the result, the rules left pointing at a deleted bucket, the refused versions.
    QFrame* result = section(m_body);
    auto* column = new QVBoxLayout(result);
    const auto& failures = m_runner->failures();
    // The ended phases share one result section. Failed shows the runner's error, or a stock line
    // if there is none.
    if (phase == Phase::failed) {
        column->addWidget(symbolLabel(QStyle::SP_MessageBoxWarning,
                                      m_runner->error().value_or(QStringLiteral("The delete stopped after an error.")),
                                      red(), result));
        // Progress shows only if at least one version went. Without a count, the number deleted
        // stands in for the total.
        if (m_runner->deleted() >= 1)
            column->addWidget(text(BulkDeleteRunner::progressText(m_runner->deleted(),
                                                                  count ? count->versions : m_runner->deleted(),
                                                                  m_runner->deletedBytes()),
                                   result, "caption"));
    } else if (phase == Phase::stopped) {
        column->addWidget(symbolLabel(QStyle::SP_BrowserStop,
                                      BulkDeleteRunner::stoppedText(m_runner->deleted(), m_runner->deletedBytes()),
                                      orange(), result));
    } else {
        // The finished line counts versions and bytes, with "version" for 1 and "versions"
        // otherwise. Failures add how many stayed, and for a whole bucket that the bucket stays.
        // The bucket's end is named only when nothing failed.
        const int deleted = m_runner->deleted();
        QString line = QStringLiteral("Deleted ") + locale.toString(deleted) + QStringLiteral(" version")
            + (deleted == 1 ? QString() : QStringLiteral("s")) + QStringLiteral(", ")
            + formattedBytes(m_runner->deletedBytes()) + QStringLiteral(".");
        if (!failures.empty())
            line += QLatin1Char(' ') + locale.toString(static_cast<qint64>(failures.size()))
                + QStringLiteral(" could not be deleted, in Backblaze's words below")
                + (m_scope.isWholeBucket() ? QStringLiteral(", so the bucket stays.") : QStringLiteral("."));
        else if (m_runner->bucketDeleted())
            line += QStringLiteral(" The bucket is gone.");
        column->addWidget(failures.empty() ? symbolLabel(QStyle::SP_DialogApplyButton, line, green(), result)
                                           : symbolLabel(QStyle::SP_MessageBoxWarning, line, red(), result));
    }
    // Versions that arrived after the count are reported beneath the result.
    if (m_runner->arrivedSinceCount() > 0)
        column->addWidget(text(BulkDeleteRunner::arrivedText(m_runner->arrivedSinceCount()), result, "caption"));
    // Count Again appears when the runner reports the bucket not empty. Its slot, countAgain, acts
    // only on ended phases.
    if (m_runner->bucketNotEmpty()) {
        auto* row = new QHBoxLayout;
        row->addStretch(1);
        m_countAgain = new QPushButton(QStringLiteral("Count Again"), result);
        m_countAgain->setAutoDefault(false);
        connect(m_countAgain, &QPushButton::clicked, this, &BulkDeleteSheet::countAgain);
        row->addWidget(m_countAgain);
        column->addLayout(row);
    }
    m_bodyLayout->addWidget(result);

    // The rules left pointing at the deleted bucket are indented under their warning, with a
    // button that copies them as plain text.
    if (!m_runner->orphaned().isEmpty()) {
        QFrame* box = section(m_body);
        auto* list = new QVBoxLayout(box);
        list->addWidget(symbolLabel(QStyle::SP_MessageBoxWarning,
                                    QStringLiteral("Left pointing at a bucket that no longer exists. Sign in with a key "
                                                   "for each account and:"),
                                    orange(), box));
        for (const QString& line : m_runner->orphaned()) {
            QLabel* label = text(line, box);
            label->setContentsMargins(26, 0, 0, 0);
            list->addWidget(label);
        }
        auto* row = new QHBoxLayout;
        row->addStretch(1);
        m_copyList = new QPushButton(QStringLiteral("Copy List"), box);
        m_copyList->setAutoDefault(false);
        m_copyList->setToolTip(QStringLiteral("Copy these lines as plain text, for a to-do list or a note"));
        connect(m_copyList, &QPushButton::clicked, this,
                [this] { copyPlainText(BulkDeleteRunner::orphanedListText(m_runner->orphaned())); });
        row->addWidget(m_copyList);
        list->addLayout(row);
        m_bodyLayout->addWidget(box);
    }

    if (!failures.empty()) {
        QFrame* box = section(m_body);
        auto* list = new QVBoxLayout(box);
        list->addWidget(text(QStringLiteral("Could not delete"), box));
        // At most 20 failures are listed. With 25 failures, the sheet shows 20 lines and "and 5
        // more, in the Activity Log".
        const std::size_t shown = std::min<std::size_t>(failures.size(), 20);
        for (std::size_t i = 0; i < shown; ++i)
            list->addWidget(text(QString::fromStdString(failures[i].fileName) + QStringLiteral(": ")
                                     + QString::fromStdString(failures[i].code),
                                 box, "caption"));
        if (failures.size() > 20)
            list->addWidget(text(QStringLiteral("and ") + locale.toString(static_cast<qint64>(failures.size() - 20))
                                     + QStringLiteral(" more, in the Activity Log"),
                                 box, "secondary"));
        m_bodyLayout->addWidget(box);
    }
}

QString BulkDeleteSheet::bodyText() const
{
    // The body's text is read through SheetKit from the current body widget.
    return SheetKit::bodyText(m_body);
}

// Builds the sheet from the root view's settings and log, with a prepare callback that gives the
// runner its keychain look-ups.
BulkDeleteSheet* makeBulkDeleteSheet(RootView& root, BulkDeleteScope scope, std::shared_ptr<B2Session> session,
                                     std::function<void()> finished, QWidget* parent)
{
    // The look-ups hold this raw pointer, so the root view's keychain must outlive the runner.
    Keychain* keychain = &root.keychain();
    return new BulkDeleteSheet(
        std::move(scope), std::move(session), root.settings(), &root.log(), std::move(finished),
        [keychain](BulkDeleteRunner& runner) {
            // The lookup runs on the runner's driver thread, so the settings are read here, on the GUI thread. The
            // secret is read where the key list found the key, its shared item included.
            const Keychain::ListingScope scope = keychain->listingScope();
            runner.setSecret(
                [keychain, scope](const QString& keyID) { return keychain->readListedSecret(keyID, scope); });
            runner.setAccountName([keychain](const QString& accountID) { return keychain->accountName(accountID); });
        },
        parent);
}
