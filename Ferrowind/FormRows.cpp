/*
 * Builds the labelled rows used by forms. Each row is a container widget with the same parent as
 * the form. Its label widget, built by formRowLabel, is parented separately, and form->addRow is
 * called last, once the row's own layout is complete. FormTextField picks a one-line or a
 * multi-line editor from its line bounds and resizes the multi-line one to fit its text.
 */
#include "FormRows.h"

#include "ActivityLogView.h"

#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>
#include <QVBoxLayout>

namespace {

QFont captionFont(const QWidget* widget)
{
    QFont font = widget->font();
    // The caption is one point smaller than the widget's font but never below 7 points, so 9 gives
    // 8 and 7.5 gives 7. A font sized in pixels reports -1 points, which also gives 7.
    font.setPointSizeF(std::max<qreal>(7, font.pointSizeF() - 1));
    return font;
}

void makeSecondary(QLabel* label)
{
    QPalette palette = label->palette();
    QColor color = palette.color(QPalette::WindowText);
    // Dims the palette's own text colour to 60% opacity, so secondary text keeps following the
    // current theme.
    color.setAlphaF(0.6f);
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

QLabel* descriptionLabel(const QString& text, Qt::Alignment alignment, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QStringLiteral("description"));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(captionFont(parent));
    // Keeps the caption at the top of its cell when the row is taller than the text.
    label->setAlignment(alignment | Qt::AlignTop);
    makeSecondary(label);
    return label;
}

} // namespace

QWidget* formRowLabel(const QString& label, const std::optional<QString>& help, QWidget* parent)
{
    // The label starts without a parent. With help, adding it to the row layout reparents it into
    // `row`.
    auto* text = new QLabel(label);
    text->setTextFormat(Qt::PlainText);
    if (!help) {
        text->setParent(parent);
        return text;
    }
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(text);
    auto* symbol = new QLabel(row);
    symbol->setObjectName(QStringLiteral("helpSymbol"));
    symbol->setPixmap(logLevelIcon(nuvelo::B2LogLevel::info).pixmap(QSize(13, 13)));
    symbol->setToolTip(*help);
    layout->addWidget(symbol, 0, Qt::AlignVCenter);
    // The stretch keeps the label and the symbol together at the leading edge.
    layout->addStretch(1);
    return row;
}

FormField::FormField(QFormLayout* form, const QString& label, QWidget* control,
                     const std::optional<QString>& description, const std::optional<QString>& help)
    : QWidget(form->parentWidget())
{
    // Parented to the form's widget, not to this row, because the form places it in its own label
    // column.
    m_label = formRowLabel(label, help, form->parentWidget());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    m_control = control;
    control->setParent(this);
    // Widens the control to the width offered while keeping its own vertical policy.
    control->setSizePolicy(QSizePolicy::Expanding, control->sizePolicy().verticalPolicy());
    layout->addWidget(control);
    if (description)
        layout->addWidget(descriptionLabel(*description, Qt::AlignLeft, this));
    form->addRow(m_label, this);
}

FormStatic::FormStatic(QFormLayout* form, const QString& label, const QString& value,
                       const std::optional<QString>& description, bool monospaced, bool secondary)
    : QWidget(form->parentWidget())
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    m_value = new QLabel(value, this);
    m_value->setObjectName(QStringLiteral("value"));
    m_value->setTextFormat(Qt::PlainText);
    // Selection lets the person copy the value, although it cannot be edited.
    m_value->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    if (monospaced)
        m_value->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    if (secondary)
        makeSecondary(m_value);
    // The label's alignment and the layout's alignment are both trailing, so the value stays at
    // the right edge.
    layout->addWidget(m_value, 0, Qt::AlignRight);
    if (description)
        layout->addWidget(descriptionLabel(*description, Qt::AlignRight, this));
    auto* title = new QLabel(label, form->parentWidget());
    title->setTextFormat(Qt::PlainText);
    form->addRow(title, this);
}

FormValue::FormValue(QFormLayout* form, const QString& label, const std::optional<QString>& prefix,
                     const QString& unit, const std::optional<QString>& help, int width, QLineEdit* field)
    : QWidget(form->parentWidget())
{
    m_label = formRowLabel(label, help, form->parentWidget());
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    // The nested layout keeps the prefix 4 pixels from the field, while the unit sits 6 pixels
    // after it.
    auto* entry = new QHBoxLayout;
    entry->setSpacing(4);
    if (prefix) {
        auto* prefixLabel = new QLabel(*prefix, this);
        prefixLabel->setObjectName(QStringLiteral("prefix"));
        makeSecondary(prefixLabel);
        entry->addWidget(prefixLabel);
    }
    field->setParent(this);
    field->setFixedWidth(width);
    field->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    entry->addWidget(field);
    layout->addLayout(entry);
    auto* unitLabel = new QLabel(unit, this);
    unitLabel->setObjectName(QStringLiteral("unit"));
    makeSecondary(unitLabel);
    layout->addWidget(unitLabel);
    layout->addStretch(1);
    form->addRow(m_label, this);
}

namespace {

QWidget* makeTextEditor(const QString& text, const QString& prompt, std::pair<int, int> lines)
{
    // An upper bound below 2 gives a QLineEdit: the default {1, 1} makes one, while {2, 5} makes a
    // QPlainTextEdit.
    if (lines.second < 2) {
        auto* field = new QLineEdit(text);
        field->setPlaceholderText(prompt);
        field->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        return field;
    }
    auto* field = new QPlainTextEdit(text);
    field->setPlaceholderText(prompt);
    // Tab moves focus to the next control instead of typing a tab character.
    field->setTabChangesFocus(true);
    return field;
}

} // namespace

FormTextField::FormTextField(QFormLayout* form, const QString& label, const QString& text, const QString& prompt,
                             const std::optional<QString>& description, const std::optional<QString>& help,
                             std::pair<int, int> lines)
    : FormField(form, label, makeTextEditor(text, prompt, lines), description, help)
    , m_singleLine(qobject_cast<QLineEdit*>(control()))
    , m_multiLine(qobject_cast<QPlainTextEdit*>(control()))
    , m_lines(lines)
{
    if (m_singleLine) {
        connect(m_singleLine, &QLineEdit::textChanged, this, &FormTextField::textChanged);
    } else {
        connect(m_multiLine, &QPlainTextEdit::textChanged, this, [this] {
            // Resizing comes before the signal, so listeners already see the new height.
            fitLines();
            Q_EMIT textChanged(m_multiLine->toPlainText());
        });
        // Sizes the editor for the text it starts with.
        fitLines();
    }
}

QWidget* FormTextField::editor() const
{
    return m_singleLine ? static_cast<QWidget*>(m_singleLine) : static_cast<QWidget*>(m_multiLine);
}

QString FormTextField::text() const
{
    return m_singleLine ? m_singleLine->text() : m_multiLine->toPlainText();
}

void FormTextField::setText(const QString& text)
{
    if (m_singleLine)
        m_singleLine->setText(text);
    else
        m_multiLine->setPlainText(text);
}

void FormTextField::fitLines()
{
    // Grows with its text from the lower to the upper bound of lines, and scrolls beyond.
    const int lineCount = std::max(1, m_multiLine->document()->lineCount());
    // The bounds need first ≤ second for std::clamp. With {2, 5}, seven lines show as five and the
    // rest scroll, and one line still shows as two.
    const int shown = std::clamp(lineCount, m_lines.first, m_lines.second);
    const QFontMetrics metrics(m_multiLine->font());
    // Adds the frame on both sides and the document margin on both sides. With a 16-pixel line
    // spacing, three lines, a frame width of 1 and a margin of 4, the height is 48 + 2 + 8 = 58.
    const int frame = 2 * m_multiLine->frameWidth() + int(2 * m_multiLine->document()->documentMargin());
    m_multiLine->setFixedHeight(shown * metrics.lineSpacing() + frame);
}
