/*
 * Builds the window-modal stranded-files dialog: a header with the three step titles joined by
 * chevrons, a stacked widget with one page per step, a stopping note, and a footer of Cancel, Back
 * and a primary button. The wizard holds the step, the plan and the acknowledgement. The sheet
 * reads them in refresh, which runs on every wizard change and every change in the runner's
 * stopping state, and changes them only through Back and the primary button. The constructor ends
 * by starting the wizard's diagnosis, whose results arrive later through the same changed signal.
 * On the review step, the primary button hands the plan to the runner and closes the dialog with
 * accept.
 */
#include "StrandedFilesSheet.h"

#include "B2Session.h"
#include "KeyStore.h"
#include "StrandedFilesPages.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

using namespace StrandedView;

namespace {

// A plain horizontal rule in the palette's Mid role, used once under the header and once under the
// pages.
QFrame* divider(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setForegroundRole(QPalette::Mid);
    return line;
}

// Adapts the key store to the wizard's SecondSession callback. The store is held by a QPointer, so
// if it is destroyed before the wizard asks, done gets nullptr and the store is not called. The
// exception pointer from the store is dropped, and done gets only the session it returns.
StrandedWizard::SecondSession keyStoreSessions(KeyStore& store)
{
    QPointer<KeyStore> keys(&store);
    return [keys](const QString& accountID, const CapabilitySet& needs, const QString& bucketID,
                  std::function<void(std::shared_ptr<B2Session>)> done) {
        if (!keys) {
            done(nullptr);
            return;
        }
        keys->secondSession(accountID, needs, bucketID, {},
                            [done](std::shared_ptr<B2Session> session, std::exception_ptr) { done(session); });
    };
}

} // namespace

// Delegates to the main constructor, wrapping the store with keyStoreSessions.
StrandedFilesSheet::StrandedFilesSheet(ReplicationEntry entry, std::shared_ptr<B2Session> session, KeyStore& store,
                                       StrandedFilesRunner& runner, QList<ReplicationFailedFile> files, QWidget* parent)
    : StrandedFilesSheet(std::move(entry), std::move(session), keyStoreSessions(store), runner, std::move(files), parent)
{
}

StrandedFilesSheet::StrandedFilesSheet(ReplicationEntry entry, std::shared_ptr<B2Session> session,
                                       StrandedWizard::SecondSession secondSession, StrandedFilesRunner& runner,
                                       QList<ReplicationFailedFile> files, QWidget* parent)
    : QDialog(parent), m_entry(std::move(entry)), m_session(std::move(session)), m_runner(&runner)
{
    setObjectName(QStringLiteral("strandedFilesSheet"));
    setWindowTitle(QStringLiteral("Files that could not be copied"));
    setWindowModality(Qt::WindowModal);
    setFixedSize(640, 700);
    // The wizard is a child of the sheet, so it is deleted with the dialog; every page and the
    // diagnosis callbacks work on this one object.
    m_wizard = new StrandedWizard(std::move(files), this);
    const QString bucketName = QString::fromStdString(m_entry.bucket.bucketName);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QWidget(this);
    auto* headerColumn = new QVBoxLayout(header);
    headerColumn->setContentsMargins(16, 16, 16, 16);
    headerColumn->setSpacing(10);
    QLabel* title = text(QStringLiteral("Files that could not be copied"), header);
    title->setFont(titleFont(title->font()));
    headerColumn->addWidget(title);
    auto* steps = new QHBoxLayout;
    steps->setSpacing(6);
    // Raw values 0 to 2 are the steps in order, so the index in m_stepLabels equals int(step), and
    // refresh relies on that to highlight the current title. Every step except review, the last,
    // is followed by a chevron.
    for (int raw = 0; raw <= 2; ++raw) {
        const StrandedStep step = StrandedStep(raw);
        QLabel* label = text(strandedStepTitle(step), header);
        label->setWordWrap(false);
        label->setFont(captionFont(label->font()));
        m_stepLabels << label;
        steps->addWidget(label);
        if (step != StrandedStep::review) {
            QColor quaternary = palette().color(QPalette::PlaceholderText);
            quaternary.setAlphaF(0.5f);
            auto* chevron = new QLabel(header);
            // The chevron is the caption font's line height less 2 points, so a 14-point line
            // gives a 12-point symbol. It is drawn at half the placeholder-text alpha.
            const int side = QFontMetrics(captionFont(font())).height() - 2;
            chevron->setPixmap(symbolPixmap(QStringLiteral("chevron.right"), quaternary, side, devicePixelRatioF()));
            steps->addWidget(chevron);
        }
    }
    steps->addStretch(1);
    headerColumn->addLayout(steps);
    column->addWidget(header);
    column->addWidget(divider(this));

    // Pages are added in step order so that setCurrentIndex(int(step)) in refresh shows the
    // matching page.
    m_pages = new QStackedWidget(this);
    m_pages->addWidget(new StrandedWhatHappenedPage(*m_wizard, bucketName, m_pages));
    m_pages->addWidget(new StrandedWhatToDoPage(*m_wizard, m_pages));
    m_pages->addWidget(new StrandedReviewPage(*m_wizard, bucketName, m_pages));
    column->addWidget(m_pages, 1);
    column->addWidget(divider(this));

    // Hidden by refresh unless the runner reports it is stopping.
    m_stopping = text(QStringLiteral("Stopping: the repair you stopped is finishing the file in hand. A new repair "
                                     "starts once it has."),
                      this);
    m_stopping->setObjectName(QStringLiteral("strandedFilesSheet.stopping"));
    m_stopping->setFont(captionFont(m_stopping->font()));
    m_stopping->setContentsMargins(16, 12, 16, 0);
    column->addWidget(m_stopping);

    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(16, 16, 16, 16);
    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    // Only the primary button is the default, so Return presses it and not Cancel or Back.
    m_cancel->setAutoDefault(false);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    footer->addWidget(m_cancel);
    footer->addStretch(1);
    m_back = new QPushButton(QStringLiteral("Back"), this);
    m_back->setAutoDefault(false);
    // previousStep gives nullopt on the first step, so a press there does nothing; refresh hides
    // the button on that step anyway.
    connect(m_back, &QPushButton::clicked, this, [this] {
        if (const auto step = previousStep(m_wizard->step()))
            m_wizard->setStep(*step);
    });
    footer->addWidget(m_back);
    m_primary = new QPushButton(this);
    m_primary->setObjectName(QStringLiteral("strandedFilesSheet.primary"));
    m_primary->setDefault(true);
    connect(m_primary, &QPushButton::clicked, this, &StrandedFilesSheet::primary);
    footer->addWidget(m_primary);
    column->addLayout(footer);

    // The connections are made before the first refresh and before diagnose, so no change from the
    // wizard or runner is missed.
    connect(m_wizard, &StrandedWizard::changed, this, &StrandedFilesSheet::refresh);
    connect(&runner, &StrandedFilesRunner::stoppingChanged, this, &StrandedFilesSheet::refresh);
    refresh();
    m_wizard->diagnose(m_entry, m_session, std::move(secondSession));
}

// The number is the size of plan.copyableFiles(): three such files give "Make New Versions and
// Delete 3 Old".
QString StrandedFilesSheet::primaryTitle(const StrandedPlan& plan)
{
    if (!plan.deletesOldVersions)
        return QStringLiteral("Make New Versions");
    return QStringLiteral("Make New Versions and Delete ") + QString::number(plan.copyableFiles().size()) +
           QStringLiteral(" Old");
}

// Sets every piece of sheet state from the wizard and runner each time, so calling it again is
// harmless. m_runner is a QPointer, and once the runner is gone the stopping note stays hidden.
void StrandedFilesSheet::refresh()
{
    m_stopping->setVisible(m_runner && m_runner->isStopping());
    const StrandedStep step = m_wizard->step();
    for (int raw = 0; raw < m_stepLabels.size(); ++raw)
        m_stepLabels[raw]->setForegroundRole(raw == int(step) ? QPalette::WindowText : QPalette::PlaceholderText);
    m_pages->setCurrentIndex(int(step));
    m_back->setVisible(step != StrandedStep::whatHappened);
    // With no copyable files, the primary button stays disabled on every step. Off the review step
    // the tooltip says why; on review the button also needs the acknowledgement.
    const bool copyable = !m_wizard->plan().copyableFiles().isEmpty();
    const bool destructive = step == StrandedStep::review && m_wizard->plan().deletesOldVersions;
    if (step == StrandedStep::review) {
        m_primary->setText(primaryTitle(m_wizard->plan()));
        m_primary->setEnabled(m_wizard->accepted() && copyable);
        m_primary->setToolTip({});
    } else {
        m_primary->setText(QStringLiteral("Continue"));
        m_primary->setEnabled(copyable);
        m_primary->setToolTip(copyable ? QString()
                                       : QStringLiteral("Every one of these files is encrypted with your own key, which "
                                                        "Backblaze cannot copy."));
    }
    // A red button for the one choice that deletes.
    QPalette tint = palette();
    // A fresh copy of the sheet's palette is applied on every refresh, so leaving review or
    // turning deletion off brings back the normal colours.
    if (destructive) {
        tint.setColor(QPalette::Button, red());
        tint.setColor(QPalette::ButtonText, Qt::white);
    }
    m_primary->setPalette(tint);
}

// Off the review step, a press only advances one step. On review it checks again the conditions
// that enable the button, and does nothing if the runner is gone. Otherwise it starts the runner
// with the plan's full file list, the deletion choice, the source bucket ID and the sheet's
// session, then closes with accept.
void StrandedFilesSheet::primary()
{
    const StrandedStep step = m_wizard->step();
    if (step != StrandedStep::review) {
        if (const auto next = nextStep(step))
            m_wizard->setStep(*next);
        return;
    }
    if (!m_wizard->accepted() || m_wizard->plan().copyableFiles().isEmpty() || !m_runner)
        return;
    m_runner->start(m_wizard->plan().files, m_wizard->plan().deletesOldVersions,
                    QString::fromStdString(m_entry.bucket.bucketID), m_session);
    accept();
}
