#include "CopyMoveSheet.h"

#include "FormRows.h"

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

namespace sheetparts {

bool deferProgress(bool sameBusyPhase, QTimer& pending)
{
    if (sameBusyPhase) {
        if (!pending.isActive())
            pending.start();
        return true;
    }
    pending.stop();
    return false;
}

void fitHeightNow(QWidget* sheet);

QLabel* text(const QString& content, QWidget* parent, const char* role)
{
    auto* label = new QLabel(content, parent);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setTextFormat(Qt::PlainText);
    if (role) {
        QFont font = label->font();
        font.setPointSizeF(font.pointSizeF() * 0.9);
        label->setFont(font);
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
        label->setPalette(palette);
    }
    return label;
}

QWidget* symbolLabel(QStyle::StandardPixmap symbol, const QString& content, const QColor& color, QWidget* parent)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* icon = new QLabel(row);
    icon->setPixmap(row->style()->standardIcon(symbol).pixmap(16, 16));
    icon->setAlignment(Qt::AlignTop);
    layout->addWidget(icon);
    QLabel* label = text(content, row);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    layout->addWidget(label, 1);
    return row;
}

QColor red()
{
    return QColor(0xd7, 0x00, 0x15);
}

QColor orange()
{
    return QColor(0xc9, 0x34, 0x00);
}

QColor green()
{
    return QColor(0x24, 0x8a, 0x3d);
}

void makeDestructive(QPushButton* button)
{
    button->setAutoDefault(false);
    button->setDefault(false);
    button->setStyleSheet(QStringLiteral("QPushButton { background-color: #d70015; color: white; padding: 4px 14px; "
                                         "border-radius: 5px; } QPushButton:disabled { background-color: #e8a0a6; }"));
}

QFrame* section(QWidget* parent)
{
    auto* frame = new QFrame(parent);
    frame->setFrameShape(QFrame::StyledPanel);
    return frame;
}

QWidget* spinnerRow(const QString& content, QWidget* parent)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* spinner = new QProgressBar(row);
    spinner->setRange(0, 0);
    spinner->setMaximumWidth(40);
    spinner->setTextVisible(false);
    layout->addWidget(spinner);
    layout->addSpacing(10);
    layout->addWidget(text(content, row, "secondary"), 1);
    return row;
}

void fitHeight(QWidget* sheet)
{
    // New rows become visible through events the layout posts, so the measure comes after them.
    QMetaObject::invokeMethod(sheet, [sheet] { fitHeightNow(sheet); }, Qt::QueuedConnection);
}

void fitHeightNow(QWidget* sheet)
{
    QLayout* layout = sheet->layout();
    for (QLayout* inner : sheet->findChildren<QLayout*>())
        inner->activate();
    layout->activate();
    const int height = layout->hasHeightForWidth() ? layout->totalHeightForWidth(sheet->width())
                                                   : layout->totalSizeHint().height();
    sheet->setMinimumHeight(height);
    sheet->resize(sheet->width(), height);
}

} // namespace sheetparts

using namespace sheetparts;
using Phase = CopyMoveRunner::Phase;

CopyMoveSheet::CopyMoveSheet(PasteRequest request, ActivityLog* log, std::function<void(bool)> onFinished,
                             QWidget* parent)
    : QDialog(parent)
    , m_request(std::move(request))
    , m_onFinished(std::move(onFinished))
    , m_runner(std::make_unique<CopyMoveRunner>(log))
{
    setWindowModality(Qt::WindowModal);
    setWindowTitle(QStringLiteral("Paste"));
    setFixedWidth(520);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* header = new QWidget(this);
    auto* headerLayout = new QVBoxLayout(header);
    headerLayout->setContentsMargins(20, 20, 20, 12);
    m_title = new QLabel(QStringLiteral("Paste"), header);
    m_title->setWordWrap(true);
    m_title->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont headline = m_title->font();
    headline.setBold(true);
    m_title->setFont(headline);
    headerLayout->addWidget(m_title);
    layout->addWidget(header);

    m_body = new QWidget(this);
    m_bodyLayout = new QVBoxLayout(m_body);
    m_bodyLayout->setContentsMargins(20, 0, 20, 12);
    layout->addWidget(m_body);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    layout->addWidget(divider);

    auto* bar = new QWidget(this);
    auto* barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(20, 14, 20, 14);
    m_error = text(QString(), bar, "caption");
    QPalette palette = m_error->palette();
    palette.setColor(QPalette::WindowText, red());
    m_error->setPalette(palette);
    m_error->setMaximumHeight(m_error->fontMetrics().lineSpacing() * 3 + 4);
    barLayout->addWidget(m_error, 1);
    barLayout->addStretch(1);
    m_cancel = new QPushButton(QStringLiteral("Cancel"), bar);
    m_cancel->setAutoDefault(false);
    m_start = new QPushButton(QStringLiteral("Copy"), bar);
    m_stop = new QPushButton(QStringLiteral("Stop"), bar);
    m_stop->setAutoDefault(false);
    m_stop->setToolTip(QStringLiteral("Stops after the names in flight. What has arrived stays; a move removes nothing "
                                      "it has not finished copying"));
    m_done = new QPushButton(QStringLiteral("Done"), bar);
    for (QPushButton* button : {m_cancel, m_start, m_stop, m_done})
        barLayout->addWidget(button);
    layout->addWidget(bar);

    connect(m_cancel, &QPushButton::clicked, this, &CopyMoveSheet::reject);
    connect(m_done, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_stop, &QPushButton::clicked, m_runner.get(), &CopyMoveRunner::stop);
    connect(m_start, &QPushButton::clicked, this, &CopyMoveSheet::start);
    m_pending = new QTimer(this);
    m_pending->setSingleShot(true);
    m_pending->setInterval(100);
    connect(m_pending, &QTimer::timeout, this, &CopyMoveSheet::showProgress);
    connect(m_runner.get(), &CopyMoveRunner::changed, this, &CopyMoveSheet::refresh);
    connect(m_runner.get(), &CopyMoveRunner::ended, this, [this] {
        const auto& plan = m_runner->plan();
        const bool moved = plan && plan->verb == CopyMovePlan::Verb::move && m_runner->phase() != Phase::stopped;
        if (m_onFinished)
            m_onFinished(moved);
    });

    m_runner->prepare(m_request.verb, m_request.clipboard, m_request.session, m_request.bucket, m_request.prefix);
    refresh();
}

CopyMoveSheet::~CopyMoveSheet() = default;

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

void CopyMoveSheet::reject()
{
    if (m_runner->phase() == Phase::running)
        return; // the way out of a running paste is Stop, then Done
    m_runner->cancelPreparation();
    QDialog::reject();
}

void CopyMoveSheet::start()
{
    if (!m_runner->canStart())
        return;
    m_started = true;
    m_runner->start();
}

void CopyMoveSheet::refresh()
{
    const Phase phase = m_runner->phase();
    const bool busy = phase == Phase::preparing || phase == Phase::running;
    if (sheetparts::deferProgress(m_bodyBuilt && busy && phase == m_shownPhase, *m_pending))
        return;
    showProgress();
}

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
    m_bar->setRange(0, std::max(1, m_runner->total()));
    m_bar->setValue(m_runner->done());
    m_progressText->setText(plan->progressText(shownDone(), shownTotal()));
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
    if (!updateBodyInPlace()) {
        rebuildBody();
        fitHeight(this);
    }
    m_bodyBuilt = true;
    m_shownPhase = phase;
}

void CopyMoveSheet::rebuildBody()
{
    // The old widgets may be the sender of the change being shown (a radio button), so they go later.
    for (QObject* child : m_body->children())
        if (auto* widget = qobject_cast<QWidget*>(child)) {
            widget->hide();
            widget->deleteLater();
        }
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
    if (!plan)
        return;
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
        m_progressText = text(plan->progressText(shownDone(), shownTotal()), box);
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
    const int arrived = std::max(0, shownDone() - failed);
    if (phase == Phase::finished)
        column->addWidget(symbolLabel(QStyle::SP_DialogApplyButton, plan->resultText(shownDone(), shownTotal(), 0),
                                      green(), box));
    else if (phase == Phase::stopped)
        column->addWidget(symbolLabel(QStyle::SP_BrowserStop, plan->stoppedText(shownDone(), shownTotal()), orange(), box));
    else
        column->addWidget(symbolLabel(QStyle::SP_MessageBoxWarning, plan->resultText(arrived, shownTotal(), failed),
                                      red(), box));
    for (const QString& failure : m_runner->failures())
        column->addWidget(text(failure, box, "secondary"));
    m_bodyLayout->addWidget(box);
}

QString CopyMoveSheet::bodyText() const
{
    QStringList texts;
    for (const QLabel* label : m_body->findChildren<QLabel*>())
        if (!label->text().isEmpty() && label->isVisibleTo(m_body))
            texts << label->text();
    for (const QRadioButton* radio : m_body->findChildren<QRadioButton*>())
        if (radio->isVisibleTo(m_body))
            texts << radio->text();
    return texts.join(QLatin1Char('\n'));
}
