/*
 * Provides the feedback dialog and the small card that invites the user to open it. ReviewPrompt
 * sits above a detail view in a splitter and shows itself whenever FeedbackModel says so. Its
 * button calls ReviewSheet::present(), which keeps at most one sheet alive and tells the model
 * while one is showing. The sheet enables Send from the current field contents and sends a
 * snapshot of them through FeedbackModel::sendReview(). While that request is out, a busy bar
 * shows inside the Send button and closing is blocked. Success accepts the dialog; a failure keeps
 * it open with the error's message.
 */
#include "Ferrowind/ReviewSheet.h"

#include "Ferrowind/AppDelegate.h"
#include "Ferrowind/FeedbackModel.h"
#include "Ferrowind/FormRows.h"
#include "Ferrowind/SheetKit.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>

using namespace SheetKit;

namespace {

// Sets the size of the busy-bar area in the Send button: the button is at least 80 + 24 = 104
// pixels wide, and the bar is 80 − 20 = 60 by 6, centred in refresh().
constexpr int kSendBoxWidth = 80;
// Shown when an error's description comes back empty.
const QString kFallbackError = QStringLiteral("Could not send your review. Please try again in a few minutes.");

// A filled button in the palette's highlight colour: the one action a form or card leads to.
void makeProminent(QPushButton* button)
{
    // Colours are read from the button's palette once, at styling time; a later palette change
    // does not restyle the button.
    const QPalette palette = button->palette();
    button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 5px; "
                                         "padding: 4px 12px; } QPushButton:disabled { background: %3; }")
                              .arg(palette.color(QPalette::Highlight).name(),
                                   palette.color(QPalette::HighlightedText).name(),
                                   palette.color(QPalette::Mid).name()));
}

// One pointer shared by every call to present(); QPointer clears itself when the sheet is
// destroyed, so a deleted sheet is never raised.
QPointer<ReviewSheet>& openSheet()
{
    static QPointer<ReviewSheet> sheet;
    return sheet;
}

} // namespace

ReviewSheet::ReviewSheet(FeedbackModel& model, QWidget* parent) : QDialog(parent), m_model(model)
{
    setObjectName(QStringLiteral("reviewSheet"));
    setWindowTitle(QStringLiteral("Send Feedback"));
    // Window-modal: while open it blocks only its parent window.
    setWindowModality(Qt::WindowModal);
    setFixedWidth(460);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(18);

    auto* header = new QVBoxLayout;
    header->setSpacing(4);
    QLabel* title = textLabel(QStringLiteral("Tell us what you think"), this);
    scaleFont(title, 1.35, QFont::Bold);
    header->addWidget(title);
    header->addWidget(secondaryLabel(QStringLiteral("A sentence or two about Ferrowind. We read every one."), this));
    column->addLayout(header);

    auto* formHolder = new QWidget(this);
    auto* form = new QFormLayout(formHolder);
    form->setContentsMargins(0, 0, 0, 0);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    auto* name = new FormTextField(form, QStringLiteral("Name"), QString(), QStringLiteral("Your name"));
    m_name = qobject_cast<QLineEdit*>(name->editor());
    m_name->setObjectName(QStringLiteral("reviewName"));

    m_words = new QPlainTextEdit;
    m_words->setObjectName(QStringLiteral("reviewWords"));
    m_words->setTabChangesFocus(true);
    m_words->setMinimumHeight(76);
    m_words->setMaximumHeight(108);
    m_words->document()->setDocumentMargin(4);
    m_words->setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; border: 1px solid %2; border-radius: 5px; }")
                               .arg(palette().color(QPalette::Base).name(), palette().color(QPalette::Mid).name()));
    auto* words = new FormField(form, QStringLiteral("Your words"), m_words, QString());
    // The caption label is looked up by object name inside the row; refresh() fills it with the
    // count caption.
    m_caption = words->findChild<QLabel*>(QStringLiteral("description"));

    m_quotable = new QCheckBox(QStringLiteral("You may quote my words on plovan.com"));
    m_quotable->setObjectName(QStringLiteral("reviewQuotable"));
    form->addRow(QString(), m_quotable);

    auto* email = new FormTextField(form, QStringLiteral("Email"), QString(), QStringLiteral("Only if you want a reply"));
    m_email = qobject_cast<QLineEdit*>(email->editor());
    m_email->setObjectName(QStringLiteral("reviewEmail"));
    m_email->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
    column->addWidget(formHolder);

    m_errorRow = symbolText(QStringLiteral("exclamationmark.triangle.fill"), QString(), brickRed(), this, &m_errorText);
    m_errorRow->setObjectName(QStringLiteral("reviewError"));
    column->addWidget(m_errorRow);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    m_notNow = new QPushButton(QStringLiteral("Not Now"), this);
    m_notNow->setObjectName(QStringLiteral("reviewNotNow"));
    m_notNow->setAutoDefault(false);
    connect(m_notNow, &QPushButton::clicked, this, &ReviewSheet::reject);
    buttons->addWidget(m_notNow);
    buttons->addStretch(1);
    m_send = new QPushButton(QStringLiteral("Send"), this);
    m_send->setObjectName(QStringLiteral("reviewSend"));
    m_send->setDefault(true);
    m_send->setMinimumWidth(kSendBoxWidth + 24);
    makeProminent(m_send);
    // The bar is a child of the button and is drawn over its face; a range of 0 to 0 makes it an
    // indeterminate busy bar.
    m_progress = new QProgressBar(m_send);
    m_progress->setRange(0, 0);
    m_progress->setTextVisible(false);
    m_progress->setFixedSize(kSendBoxWidth - 20, 6);
    m_progress->hide();
    connect(m_send, &QPushButton::clicked, this, &ReviewSheet::send);
    buttons->addWidget(m_send);
    column->addLayout(buttons);

    // Runs after every label exists, so each one, the form's own row labels included, gets
    // selectable text.
    for (QLabel* label : findChildren<QLabel*>())
        label->setTextInteractionFlags(label->textInteractionFlags() | Qt::TextSelectableByMouse);

    // Each edit re-evaluates the caption and the Send button; the checkbox is not connected
    // because reviewCanSend() does not take it.
    connect(m_name, &QLineEdit::textChanged, this, &ReviewSheet::refresh);
    connect(m_email, &QLineEdit::textChanged, this, &ReviewSheet::refresh);
    connect(m_words, &QPlainTextEdit::textChanged, this, &ReviewSheet::refresh);
    // Sets the initial caption, error row and button states before the sheet is first shown.
    refresh();
}

ReviewSheet* ReviewSheet::present(FeedbackModel& model, QWidget* window)
{
    QPointer<ReviewSheet>& open = openSheet();
    // Raises the existing sheet instead of opening a second one.
    if (open) {
        open->raise();
        open->activateWindow();
        return open;
    }
    auto* sheet = new ReviewSheet(model, window);
    // WA_DeleteOnClose frees the sheet once it is closed.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    open = sheet;
    model.setShowsReviewSheet(true);
    QPointer<FeedbackModel> owner(&model);
    // finished fires on accept and reject alike; owner guards against the model being destroyed
    // before the sheet closes.
    connect(sheet, &QDialog::finished, sheet, [owner] {
        openSheet() = nullptr; // gone for good, though deleted only later
        if (owner)
            owner->setShowsReviewSheet(false);
    });
    // open() shows the sheet window-modal and returns at once, so present() does not block.
    sheet->open();
    return sheet;
}

void ReviewSheet::refresh()
{
    // The caption shows only when reviewCountCaption() returns a value.
    const auto caption = reviewCountCaption(m_words->toPlainText(), locale());
    m_caption->setText(caption.value_or(QString()));
    m_caption->setVisible(caption.has_value());
    m_errorText->setText(m_error.value_or(QString()));
    m_errorRow->setVisible(m_error.has_value());
    // Send is enabled only when no request is out and reviewCanSend() accepts the three fields;
    // send() checks the same rule again.
    m_send->setEnabled(!m_sending && reviewCanSend(m_name->text(), m_words->toPlainText(), m_email->text()));
    // While sending, the label is blanked so the busy bar shows alone, centred on the button's
    // current size. A 104 by 32 button puts the 60 by 6 bar at (22, 13).
    m_send->setText(m_sending ? QString() : QStringLiteral("Send"));
    m_progress->setVisible(m_sending);
    m_progress->move((m_send->width() - m_progress->width()) / 2, (m_send->height() - m_progress->height()) / 2);
    // Not Now is disabled while sending.
    m_notNow->setEnabled(!m_sending);
}

void ReviewSheet::send()
{
    // Stops a second Return or Send press from starting another request while one is out.
    if (m_sending || !reviewCanSend(m_name->text(), m_words->toPlainText(), m_email->text()))
        return;
    m_sending = true;
    // Clears the previous failure so its message disappears while the new attempt runs.
    m_error.reset();
    refresh();
    // The values as they are now; the fields stay editable while the review is on its way.
    const QString name = m_name->text();
    const QString text = m_words->toPlainText();
    const bool quotable = m_quotable->isChecked();
    const QString email = m_email->text();
    // self becomes null if the sheet is deleted, for example after a close that quitConfirmed()
    // allowed, so neither callback touches a freed dialog.
    QPointer<ReviewSheet> self(this);
    // Started on the next turn of the loop, so the sending state is drawn before any answer arrives.
    QTimer::singleShot(0, this, [self, name, text, quotable, email] {
        if (!self)
            return;
        self->m_model.sendReview(name, text, quotable, email, [self](const std::optional<ReviewError>& error) {
            if (!self)
                return;
            // Cleared first so that, on failure, refresh() re-enables Send and Not Now.
            self->m_sending = false;
            if (!error) {
                self->accept();
                return;
            }
            const QString message = error->description();
            // Falls back to the fixed message when the description is empty.
            self->m_error = message.isEmpty() ? kFallbackError : message;
            self->refresh();
        });
    });
}

void ReviewSheet::reject()
{
    // Covers Not Now and the Escape key, both of which reach reject(); while sending they do
    // nothing unless AppDelegate::quitConfirmed() is true.
    if (m_sending && !AppDelegate::quitConfirmed())
        return;
    QDialog::reject();
}

void ReviewSheet::closeEvent(QCloseEvent* event)
{
    // The window's own close is ignored while sending, under the same rule.
    if (m_sending && !AppDelegate::quitConfirmed()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

// ---- the card ----

ReviewPrompt::ReviewPrompt(FeedbackModel& model, QWidget* parent) : QFrame(parent), m_model(model)
{
    setObjectName(QStringLiteral("reviewPrompt"));
    // The card's background is the PlaceholderText colour at about 12% opacity, written out as
    // rgba with a fractional alpha.
    QColor tint = palette().color(QPalette::PlaceholderText);
    tint.setAlphaF(0.12f);
    setStyleSheet(QStringLiteral("#reviewPrompt { background: rgba(%1, %2, %3, %4); }")
                      .arg(tint.red())
                      .arg(tint.green())
                      .arg(tint.blue())
                      .arg(tint.alphaF()));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(8);
    auto* symbol = new QLabel(this);
    symbol->setPixmap(tintedSymbol(QStringLiteral("text.bubble"), 16, palette().color(QPalette::PlaceholderText)));
    row->addWidget(symbol);
    auto* text = new QLabel(QStringLiteral("Enjoying Ferrowind? Tell us in a sentence."), this);
    row->addWidget(text);
    row->addStretch(1);
    m_write = new QPushButton(QStringLiteral("Write a Few Words"), this);
    m_write->setObjectName(QStringLiteral("reviewPromptWrite"));
    makeProminent(m_write);
    row->addWidget(m_write);
    m_noThanks = new QPushButton(QStringLiteral("No Thanks"), this);
    m_noThanks->setObjectName(QStringLiteral("reviewPromptNoThanks"));
    row->addWidget(m_noThanks);
    connect(m_write, &QPushButton::clicked, this, [this] { ReviewSheet::present(m_model, window()); });
    // Only tells the model; the card hides through refresh() once shouldShowReviewPrompt() turns
    // false.
    connect(m_noThanks, &QPushButton::clicked, this, [this] { m_model.dismissReviewPrompt(); });
    connect(&m_model, &FeedbackModel::changed, this, &ReviewPrompt::refresh);
    // The two weeks can run out while the application is open.
    auto* recheck = new QTimer(this);
    // Every 3,600,000 ms (one hour) the card asks the model again, so a prompt that falls due
    // while no model signal arrives still appears within the hour.
    recheck->setInterval(60 * 60 * 1000);
    connect(recheck, &QTimer::timeout, this, &ReviewPrompt::refresh);
    recheck->start();
    refresh();
}

ReviewPrompt* ReviewPrompt::attach(FeedbackModel& model, QSplitter* splitter, QWidget* detail)
{
    // Returns nullptr and changes nothing when detail is not in this splitter.
    const int index = splitter->indexOf(detail);
    if (index < 0)
        return nullptr;
    auto* column = new QWidget;
    column->setObjectName(QStringLiteral("detailColumn"));
    // The new column takes detail's slot; detail itself is added back below the card.
    splitter->replaceWidget(index, column);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* prompt = new ReviewPrompt(model, column);
    layout->addWidget(prompt);
    layout->addWidget(detail, 1);
    // Reparenting leaves a widget hidden until it is shown, so detail is shown again explicitly.
    detail->show();
    // Lets the column, not its neighbours, take extra width when the splitter grows.
    splitter->setStretchFactor(index, 1);
    return prompt;
}

void ReviewPrompt::refresh()
{
    // Visibility follows the model alone; this runs on each model change, on each hourly check and
    // once at construction.
    setVisible(m_model.shouldShowReviewPrompt());
}
