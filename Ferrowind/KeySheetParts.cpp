/*
 * Small builders and helpers shared by the key sheets: two warning colours, plain-text labels,
 * font and colour changes, icon rows and buttons, pill tags, clipboard copying, and a label that
 * shortens its text in the middle. Each builder creates its widget under the given parent and
 * returns it without placing it; callers add it to their layouts. Icons are looked up by symbol
 * name with symbolIcon.
 */
#include "Ferrowind/KeySheetParts.h"

#include "Ferrowind/PaneToolbar.h"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMimeData>
#include <QPainter>
#include <QPointer>
#include <QResizeEvent>
#include <QTimer>
#include <QToolButton>

namespace KeySheetParts {

QColor orange()
{
    return QColor(0xd9, 0x73, 0x06);
}

QColor red()
{
    return QColor(0xc0, 0x20, 0x20);
}

// Labels are always plain text, so outside text is never read as markup; they can be selected with
// the mouse.
QLabel* textLabel(const QString& text, QWidget* parent, bool wrap)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(wrap);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

QLabel* secondaryLabel(const QString& text, QWidget* parent, bool wrap)
{
    QLabel* label = textLabel(text, parent, wrap);
    // PlaceholderText gives the dimmer colour of secondary text.
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

// pointSizeF is not positive for a pixel-sized font, so then only the weight changes; a 13 pt font
// with factor 0.8 becomes 10.4 pt.
void scaleFont(QWidget* widget, qreal factor, std::optional<QFont::Weight> weight)
{
    QFont font = widget->font();
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * factor);
    if (weight)
        font.setWeight(*weight);
    widget->setFont(font);
}

// Setting three roles makes labels, text inputs and buttons all take the colour.
void setTextColor(QWidget* widget, const QColor& color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    palette.setColor(QPalette::ButtonText, color);
    widget->setPalette(palette);
    widget->setForegroundRole(QPalette::WindowText);
}

// The fixed-width system font keeps the widget's current point size.
void setMonospaced(QWidget* widget)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(widget->font().pointSizeF());
    widget->setFont(font);
}

// The icon is one line high and top-aligned, so it stays beside the first line when the text
// wraps; textOut, when given, receives the text label.
QWidget* symbolText(const QString& symbol, const QString& text, std::optional<QColor> color, QWidget* parent,
                    QLabel** textOut)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* icon = new QLabel(row);
    const int side = row->fontMetrics().height();
    icon->setPixmap(symbolIcon(symbol).pixmap(side, side));
    icon->setAlignment(Qt::AlignTop);
    layout->addWidget(icon, 0, Qt::AlignTop);
    QLabel* label = textLabel(text, row);
    if (color)
        setTextColor(label, *color);
    layout->addWidget(label, 1);
    if (textOut)
        *textOut = label;
    return row;
}

QToolButton* symbolButton(const QString& symbol, const QString& help, std::function<void()> action, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setIcon(symbolIcon(symbol));
    button->setToolTip(help);
    button->setAccessibleName(help);
    button->setFocusPolicy(Qt::TabFocus);
    QObject::connect(button, &QToolButton::clicked, button, [action] {
        if (action)
            action();
    });
    return button;
}

// SourceIn keeps the icon's alpha and replaces its colour with the given one.
QPixmap tintedSymbol(const QString& symbol, int side, const QColor& color)
{
    QPixmap pixmap = symbolIcon(symbol).pixmap(side, side);
    QPainter painter(&pixmap);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(pixmap.rect(), color);
    return pixmap;
}

// The font shrinks to 0.8 first; an opaque orange() fill becomes "rgba(217, 115, 6, 1)" in the
// style sheet, and the fixed size policy keeps the pill from stretching.
QLabel* tag(const QString& text, const QColor& textColor, const QColor& fill, const QString& help, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setToolTip(help);
    scaleFont(label, 0.8);
    label->setStyleSheet(QStringLiteral("QLabel { color: %1; background: rgba(%2, %3, %4, %5); border-radius: 7px; "
                                        "padding: 1px 5px; }")
                             .arg(textColor.name())
                             .arg(fill.red())
                             .arg(fill.green())
                             .arg(fill.blue())
                             .arg(fill.alphaF()));
    label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return label;
}

void copyPlainText(const QString& text)
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(text);
}

// The clipboard takes ownership of the QMimeData. After clearAfterMs the timer clears the
// clipboard only if it still holds this text, so anything copied in between is kept; qApp as
// context lets it fire after the sheet has closed.
void copySecret(const QString& text, int clearAfterMs)
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    auto* data = new QMimeData;
    data->setText(text);
    // KDE's and other clipboard managers skip entries carrying this hint, so the secret stays out of history.
    data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
    clipboard->setMimeData(data);
    QTimer::singleShot(clearAfterMs, qApp, [text] {
        QClipboard* board = QGuiApplication::clipboard();
        if (board->text() == text)
            board->clear();
    });
}

} // namespace KeySheetParts

// The Ignored horizontal policy lets layouts squeeze the label below its text width; resizing then
// shortens the text.
MiddleElidedLabel::MiddleElidedLabel(const QString& text, QWidget* parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setFullText(text);
}

void MiddleElidedLabel::setFullText(const QString& text)
{
    m_full = text;
    setToolTip(QString());
    elide();
}

QSize MiddleElidedLabel::minimumSizeHint() const
{
    // The minimum fits "M…M", room for one character each side of the ellipsis.
    return QSize(fontMetrics().horizontalAdvance(QStringLiteral("M…M")), QLabel::minimumSizeHint().height());
}

QSize MiddleElidedLabel::sizeHint() const
{
    // The full text's width with 4 pixels to spare, so an unshortened label does not elide.
    return QSize(fontMetrics().horizontalAdvance(m_full) + 4, QLabel::sizeHint().height());
}

void MiddleElidedLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    elide();
}

void MiddleElidedLabel::elide()
{
    // The base setText shows the shortened copy while m_full keeps the whole; qMax keeps a
    // negative width from reaching elidedText.
    QLabel::setText(fontMetrics().elidedText(m_full, Qt::ElideMiddle, qMax(0, width())));
}
