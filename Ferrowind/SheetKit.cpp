/*
 * Builds the shared view pieces: a small palette, styled labels and rows, the frame of a job sheet
 * and its height fitting, symbols drawn in one colour, and clipboard copies. buildJobSheet returns
 * pointers to widgets it parents to the sheet. The caller then fills `body` per phase, empties it
 * with clearBody and reads it back with bodyText. Progress is throttled through the frame's
 * `pending` timer with deferProgress. Symbols go through tintedSymbol, which draws the known names
 * itself and tints the theme icon for any other.
 */
#include "Ferrowind/SheetKit.h"

#include "Ferrowind/PaneToolbar.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QFontDatabase>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QResizeEvent>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace SheetKit {

QColor orange()
{
    return QColor(0xc9, 0x34, 0x00);
}

QColor red()
{
    return QColor(0xd7, 0x00, 0x15);
}

QColor green()
{
    return QColor(0x24, 0x8a, 0x3d);
}

QColor amber()
{
    return QColor(0xd9, 0x73, 0x06);
}

QColor brickRed()
{
    return QColor(0xc0, 0x20, 0x20);
}

// ---- Sheets that run a job ----

bool deferProgress(bool sameBusyPhase, QTimer& pending)
{
    // Within the same phase the timer is started only when idle, so a stream of updates cannot
    // keep pushing the draw back: at most one draw per interval, and it shows the newest numbers.
    if (sameBusyPhase) {
        if (!pending.isActive())
            pending.start();
        return true;
    }
    // A phase change cancels any pending draw and tells the caller to draw now.
    pending.stop();
    return false;
}

QLabel* text(const QString& content, QWidget* parent, const char* role)
{
    auto* label = new QLabel(content, parent);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setTextFormat(Qt::PlainText);
    // Any non-null role, not only "secondary" or "caption", gives 90 percent size and the
    // placeholder colour.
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
    // A 16-pixel icon, top-aligned so it stays beside the first line when the text wraps.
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

void makeDestructive(QPushButton* button)
{
    // With neither default nor autoDefault, Return in the dialog never triggers this button.
    button->setAutoDefault(false);
    button->setDefault(false);
    button->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: white; padding: 4px 14px; "
                                         "border-radius: 5px; } QPushButton:disabled { background-color: #e8a0a6; }")
                              .arg(red().name()));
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
    // A range of 0 to 0 makes the progress bar an indeterminate busy indicator rather than a
    // percentage.
    spinner->setRange(0, 0);
    spinner->setMaximumWidth(40);
    spinner->setTextVisible(false);
    layout->addWidget(spinner);
    layout->addSpacing(10);
    layout->addWidget(text(content, row, "secondary"), 1);
    return row;
}

namespace {

// Expects the sheet to have a layout. Every nested layout is activated first so its size hints are
// current before the top layout sums them.
void fitHeightNow(QWidget* sheet)
{
    QLayout* layout = sheet->layout();
    for (QLayout* inner : sheet->findChildren<QLayout*>())
        inner->activate();
    layout->activate();
    // With wrapping labels the height depends on the width, so it is measured at the sheet's fixed
    // width.
    const int height = layout->hasHeightForWidth() ? layout->totalHeightForWidth(sheet->width())
                                                   : layout->totalSizeHint().height();
    // Setting the minimum as well as resizing keeps the sheet from shrinking below its content.
    sheet->setMinimumHeight(height);
    sheet->resize(sheet->width(), height);
}

} // namespace

void fitHeight(QWidget* sheet)
{
    // New rows become visible through events the layout posts, so the measure comes after them.
    QMetaObject::invokeMethod(sheet, [sheet] { fitHeightNow(sheet); }, Qt::QueuedConnection);
}

JobSheetFrame buildJobSheet(QDialog* sheet, const JobSheetSetup& setup)
{
    JobSheetFrame frame;
    // Window-modal blocks only the parent window. The fixed width of 520 is what fitHeight
    // measures the height against.
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setWindowTitle(setup.windowTitle);
    sheet->setFixedWidth(520);

    auto* layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* header = new QWidget(sheet);
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(20, 20, 20, 12);
    headerLayout->setSpacing(8);
    if (setup.icon) {
        frame.icon = new QLabel(header);
        frame.icon->setPixmap(sheet->style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(18, 18));
        frame.icon->setAlignment(Qt::AlignTop);
        headerLayout->addWidget(frame.icon);
    }
    // The title may hold a bucket, folder or file name.
    frame.title = new QLabel(setup.title, header);
    frame.title->setTextFormat(Qt::PlainText);
    frame.title->setWordWrap(true);
    frame.title->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont headline = frame.title->font();
    headline.setBold(true);
    frame.title->setFont(headline);
    headerLayout->addWidget(frame.title, 1);
    layout->addWidget(header);

    frame.body = new QWidget(sheet);
    frame.bodyLayout = new QVBoxLayout(frame.body);
    frame.bodyLayout->setContentsMargins(20, 0, 20, 12);
    layout->addWidget(frame.body);

    auto* divider = new QFrame(sheet);
    divider->setFrameShape(QFrame::HLine);
    layout->addWidget(divider);

    auto* bar = new QWidget(sheet);
    auto* barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(20, 14, 20, 14);
    if (setup.note) {
        // Starts empty; its height is capped at three lines plus 4 pixels so a long error cannot
        // stretch the bar.
        frame.note = text(QString(), bar, "caption");
        QPalette palette = frame.note->palette();
        palette.setColor(QPalette::WindowText, red());
        frame.note->setPalette(palette);
        frame.note->setMaximumHeight(frame.note->fontMetrics().lineSpacing() * 3 + 4);
        barLayout->addWidget(frame.note, 1);
    }
    barLayout->addStretch(1);
    // Cancel and Stop drop autoDefault. Start and Done keep the dialog's default of autoDefault,
    // so Return can reach them.
    frame.cancel = new QPushButton(QStringLiteral("Cancel"), bar);
    frame.cancel->setAutoDefault(false);
    frame.start = new QPushButton(setup.startText, bar);
    frame.stop = new QPushButton(QStringLiteral("Stop"), bar);
    frame.stop->setAutoDefault(false);
    frame.stop->setToolTip(setup.stopHelp);
    frame.done = new QPushButton(QStringLiteral("Done"), bar);
    // All four buttons are added in this order and none is hidden here.
    for (QPushButton* button : {frame.cancel, frame.start, frame.stop, frame.done})
        barLayout->addWidget(button);
    layout->addWidget(bar);

    // Single-shot at 100 ms and parented to the sheet; this function connects nothing to its
    // timeout.
    frame.pending = new QTimer(sheet);
    frame.pending->setSingleShot(true);
    frame.pending->setInterval(100);
    return frame;
}

void clearBody(QWidget* body)
{
    // Only direct widget children go. The body's own QVBoxLayout is not a widget, so `bodyLayout`
    // stays usable for the next phase.
    for (QObject* child : body->children())
        if (auto* widget = qobject_cast<QWidget*>(child)) {
            // Hiding takes the widget out of view and out of bodyText at once, before the deferred
            // delete runs.
            widget->hide();
            widget->deleteLater();
        }
}

QString bodyText(const QWidget* body)
{
    QStringList texts;
    // findChildren is recursive, so nested labels count too. The order is every label, then every
    // radio button, not strict visual order. isVisibleTo skips hidden ones, including those
    // cleared by clearBody but not yet deleted.
    for (const QLabel* label : body->findChildren<QLabel*>())
        if (!label->text().isEmpty() && label->isVisibleTo(body))
            texts << label->text();
    for (const QRadioButton* radio : body->findChildren<QRadioButton*>())
        if (radio->isVisibleTo(body))
            texts << radio->text();
    return texts.join(QLatin1Char('\n'));
}

// ---- Labels, symbols, clipboard ----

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
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

void scaleFont(QWidget* widget, qreal factor, std::optional<QFont::Weight> weight)
{
    QFont font = widget->font();
    // A font sized in pixels reports a point size of -1 and keeps its size; the weight still
    // applies.
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * factor);
    if (weight)
        font.setWeight(*weight);
    widget->setFont(font);
}

void setTextColor(QWidget* widget, const QColor& color)
{
    QPalette palette = widget->palette();
    // WindowText, Text and ButtonText are all set, so labels, text fields and buttons take the
    // colour alike.
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    palette.setColor(QPalette::ButtonText, color);
    widget->setPalette(palette);
    widget->setForegroundRole(QPalette::WindowText);
}

void setMonospaced(QWidget* widget)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Swaps the family for the system fixed-width font while keeping the widget's point size.
    font.setPointSizeF(widget->font().pointSizeF());
    widget->setFont(font);
}

QWidget* symbolText(const QString& symbol, const QString& text, std::optional<QColor> color, QWidget* parent,
                    QLabel** textOut)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* icon = new QLabel(row);
    // The icon side equals the font's line height, so the symbol matches one line of text.
    const int side = row->fontMetrics().height();
    icon->setPixmap(tintedSymbol(symbol, side, color.value_or(row->palette().color(QPalette::PlaceholderText))));
    icon->setAlignment(Qt::AlignTop);
    layout->addWidget(icon, 0, Qt::AlignTop);
    QLabel* label = textLabel(text, row);
    // Without a colour the icon uses the placeholder colour and the text keeps the palette's
    // colour.
    if (color)
        setTextColor(label, *color);
    layout->addWidget(label, 1);
    // `textOut` lets the caller reach the text label later, for example to change it.
    if (textOut)
        *textOut = label;
    return row;
}

QToolButton* symbolButton(const QString& symbol, const QString& help, std::function<void()> action, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setIcon(tintedIcon(symbol, button->palette().color(QPalette::PlaceholderText)));
    button->setToolTip(help);
    button->setAccessibleName(help);
    // Tab focus only, so clicking the button does not take focus from the field being worked in.
    button->setFocusPolicy(Qt::TabFocus);
    QObject::connect(button, &QToolButton::clicked, button, [action] {
        // A null action makes the button do nothing when clicked.
        if (action)
            action();
    });
    return button;
}

namespace {

// The few symbols of the key screens, drawn here: the icon themes found on desktops name them differently or
// only as vector images, and these must read the same everywhere. Drawn on a 16-unit grid.
bool drawSymbol(QPainter& p, const QString& symbol, const QColor& color)
{
    // Returns false for any name not drawn here, which sends tintedSymbol to its fallback.
    // Coordinates are in 16-unit grid space, scaled by the caller.
    QPen pen(color, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    if (symbol == u"key.fill" || symbol == u"key" || symbol == u"key.horizontal") {
        p.setBrush(color);
        p.drawEllipse(QRectF(1, 4.5, 7, 7));
        p.setBrush(Qt::NoBrush);
        p.drawLine(QPointF(7, 8), QPointF(15, 8));
        p.drawLine(QPointF(12.5, 8), QPointF(12.5, 11));
        p.drawLine(QPointF(14.5, 8), QPointF(14.5, 10.5));
        // The Clear composition mode punches a transparent hole through the filled bow of the key;
        // SourceOver is restored afterwards for any later drawing.
        p.setPen(QPen(Qt::transparent));
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        p.setBrush(Qt::black);
        p.drawEllipse(QRectF(2.8, 6.8, 2.4, 2.4));
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
        return true;
    }
    if (symbol == u"checkmark") {
        p.drawPolyline(QPolygonF({QPointF(3, 8.5), QPointF(6.5, 12), QPointF(13, 4.5)}));
        return true;
    }
    if (symbol == u"checkmark.circle.fill") {
        p.setBrush(color);
        p.drawEllipse(QRectF(1, 1, 14, 14));
        p.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(QPolygonF({QPointF(4.5, 8.3), QPointF(7, 10.8), QPointF(11.5, 5.5)}));
        return true;
    }
    if (symbol == u"info.circle") {
        p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
        p.drawLine(QPointF(8, 7.2), QPointF(8, 11.5));
        p.setBrush(color);
        p.drawEllipse(QRectF(7.3, 4.2, 1.4, 1.4));
        return true;
    }
    if (symbol == u"doc.on.doc") {
        p.drawRoundedRect(QRectF(5, 1.5, 8.5, 10), 1.5, 1.5);
        p.drawRoundedRect(QRectF(2.5, 4.5, 8.5, 10), 1.5, 1.5);
        return true;
    }
    if (symbol == u"eye" || symbol == u"eye.slash") {
        QPainterPath eye;
        eye.moveTo(1, 8);
        eye.quadTo(8, 0.5, 15, 8);
        eye.quadTo(8, 15.5, 1, 8);
        p.drawPath(eye);
        p.setBrush(color);
        p.drawEllipse(QRectF(6, 6, 4, 4));
        if (symbol == u"eye.slash")
            p.drawLine(QPointF(2.5, 14), QPointF(13.5, 2));
        return true;
    }
    if (symbol == u"lock") {
        // Arc angles are in sixteenths of a degree: 0 to 180 * 16 is the upper half, the shackle.
        p.drawArc(QRectF(4.5, 1.5, 7, 8), 0, 180 * 16);
        p.drawLine(QPointF(4.5, 5.5), QPointF(4.5, 7));
        p.drawLine(QPointF(11.5, 5.5), QPointF(11.5, 7));
        p.setBrush(color);
        p.drawRoundedRect(QRectF(2.5, 7, 11, 7.5), 1.5, 1.5);
        return true;
    }
    if (symbol == u"plus") {
        p.drawLine(QPointF(8, 2.5), QPointF(8, 13.5));
        p.drawLine(QPointF(2.5, 8), QPointF(13.5, 8));
        return true;
    }
    if (symbol == u"chevron.up.chevron.down") {
        p.drawPolyline(QPolygonF({QPointF(4.5, 6), QPointF(8, 2.5), QPointF(11.5, 6)}));
        p.drawPolyline(QPolygonF({QPointF(4.5, 10), QPointF(8, 13.5), QPointF(11.5, 10)}));
        return true;
    }
    if (symbol == u"exclamationmark.triangle" || symbol == u"exclamationmark.triangle.fill") {
        const QPolygonF triangle({QPointF(8, 1.5), QPointF(15, 14.5), QPointF(1, 14.5)});
        const bool filled = symbol.endsWith(u".fill");
        if (filled) {
            p.setBrush(color);
            p.drawPolygon(triangle);
            // On the filled triangle the exclamation mark is stroked in white so it shows against
            // the fill.
            p.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap));
        } else {
            p.drawPolygon(triangle);
        }
        p.drawLine(QPointF(8, 6), QPointF(8, 10));
        p.drawPoint(QPointF(8, 12.3));
        return true;
    }
    if (symbol == u"text.bubble") {
        QPainterPath bubble;
        bubble.addRoundedRect(QRectF(1.5, 2, 13, 9.5), 2.5, 2.5);
        p.drawPath(bubble);
        p.drawPolyline(QPolygonF({QPointF(4.5, 11.5), QPointF(4, 14.5), QPointF(7.5, 11.5)}));
        p.drawLine(QPointF(4.5, 5.5), QPointF(11.5, 5.5));
        p.drawLine(QPointF(4.5, 8), QPointF(9.5, 8));
        return true;
    }
    if (symbol == u"magnifyingglass") {
        p.drawEllipse(QRectF(1.5, 1.5, 9, 9));
        p.drawLine(QPointF(9.5, 9.5), QPointF(14.5, 14.5));
        return true;
    }
    if (symbol == u"arrow.left.arrow.right") {
        p.drawLine(QPointF(2, 5), QPointF(14, 5));
        p.drawPolyline(QPolygonF({QPointF(11, 2), QPointF(14, 5), QPointF(11, 8)}));
        p.drawLine(QPointF(2, 11), QPointF(14, 11));
        p.drawPolyline(QPolygonF({QPointF(5, 8), QPointF(2, 11), QPointF(5, 14)}));
        return true;
    }
    if (symbol == u"chart.bar") {
        p.drawRoundedRect(QRectF(2, 8.5, 3, 6), 0.8, 0.8);
        p.drawRoundedRect(QRectF(6.5, 5, 3, 9.5), 0.8, 0.8);
        p.drawRoundedRect(QRectF(11, 1.5, 3, 13), 0.8, 0.8);
        return true;
    }
    if (symbol == u"arrow.right") {
        p.drawLine(QPointF(2, 8), QPointF(14, 8));
        p.drawPolyline(QPolygonF({QPointF(9, 3), QPointF(14, 8), QPointF(9, 13)}));
        return true;
    }
    if (symbol == u"arrow.up.right") {
        p.drawLine(QPointF(3.5, 12.5), QPointF(12.5, 3.5));
        p.drawPolyline(QPolygonF({QPointF(5.5, 3.5), QPointF(12.5, 3.5), QPointF(12.5, 10.5)}));
        return true;
    }
    return false;
}

} // namespace

QPixmap tintedSymbol(const QString& symbol, int side, const QColor& color)
{
    // The pixmap is made at the device pixel ratio: side 16 at ratio 2 gives 32 by 32 device
    // pixels that still lay out as 16.
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    QPixmap pixmap(QSize(side, side) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // Scales the 16-unit grid to `side`, so side 24 draws every coordinate 1.5 times larger.
    painter.scale(side / 16.0, side / 16.0);
    if (drawSymbol(painter, symbol, color))
        return pixmap;
    // The painter must be ended before `pixmap` is replaced by the theme icon's pixmap.
    painter.end();
    pixmap = symbolIcon(symbol).pixmap(side, side);
    QPainter tint(&pixmap);
    // SourceIn keeps the icon's alpha and replaces its colour, giving a one-colour silhouette.
    tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
    tint.fillRect(pixmap.rect(), color);
    return pixmap;
}

QIcon tintedIcon(const QString& symbol, const QColor& color)
{
    QIcon icon;
    // Three sizes, so the icon has a pixmap close to whatever size a button asks for.
    for (int side : {16, 24, 32})
        icon.addPixmap(tintedSymbol(symbol, side, color));
    return icon;
}

QLabel* tag(const QString& text, const QColor& textColor, const QColor& fill, const QString& help, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setToolTip(help);
    scaleFont(label, 0.8);
    // The alpha goes in as a fraction: a fill alpha of 51 becomes 0.2.
    label->setStyleSheet(QStringLiteral("QLabel { color: %1; background: rgba(%2, %3, %4, %5); border-radius: 7px; "
                                        "padding: 1px 5px; }")
                             .arg(textColor.name())
                             .arg(fill.red())
                             .arg(fill.green())
                             .arg(fill.blue())
                             .arg(fill.alphaF()));
    // A fixed size policy keeps the capsule at its text's width instead of stretching in a row.
    label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return label;
}

void copyPlainText(const QString& text)
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    // Clearing first drops every format the previous owner set, so only plain text is left.
    clipboard->clear();
    clipboard->setText(text);
}

QFrame* sheetDivider(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QWidget* copyableValue(const QString& label, const QString& value, bool monospaced, QWidget* parent)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto* text = new MiddleElidedLabel(value, row);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (monospaced)
        setMonospaced(text);
    // Top-aligned, so the value shares its first baseline with a label beside the row.
    layout->addWidget(text, 1, Qt::AlignTop);
    // The button copies `value` as passed in, never the middle-elided text on screen.
    QToolButton* copy = symbolButton(QStringLiteral("doc.on.doc"), QStringLiteral("Copy ") + label,
                                     [value] { copyPlainText(value); }, row);
    // The object name is built from the label, so each copy button in a sheet can be found by
    // name.
    copy->setObjectName(QStringLiteral("copy.") + label);
    layout->addWidget(copy);
    return row;
}

void copySecret(const QString& text)
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    // setMimeData hands the QMimeData to the clipboard, which takes ownership of it.
    auto* data = new QMimeData;
    data->setText(text);
    // KDE's and other clipboard managers skip entries carrying this hint, so the secret stays out of history. It
    // stays on the clipboard itself until the user copies something else: B2 shows it only once.
    data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
    clipboard->setMimeData(data);
}

} // namespace SheetKit

MiddleElidedLabel::MiddleElidedLabel(const QString& text, QWidget* parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    // The Ignored horizontal policy lets layouts shrink the label below its text width; elide then
    // shortens the text to fit.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setFullText(text);
}

void MiddleElidedLabel::setFullText(const QString& text)
{
    m_full = text;
    // Any earlier tooltip is cleared along with the new text.
    setToolTip(QString());
    elide();
}

QSize MiddleElidedLabel::minimumSizeHint() const
{
    // The smallest useful width: one character, the ellipsis, one character.
    return QSize(fontMetrics().horizontalAdvance(QStringLiteral("M…M")), QLabel::minimumSizeHint().height());
}

QSize MiddleElidedLabel::sizeHint() const
{
    // Asks for the full text's width plus 4 pixels, so nothing is elided when there is room.
    return QSize(fontMetrics().horizontalAdvance(m_full) + 4, QLabel::sizeHint().height());
}

void MiddleElidedLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    // Each resize elides the full text again for the new width, so widening restores characters.
    elide();
}

void MiddleElidedLabel::elide()
{
    // Calls QLabel::setText directly, so only the shown text changes and `m_full` keeps the whole
    // value. qMax guards against a negative width.
    QLabel::setText(fontMetrics().elidedText(m_full, Qt::ElideMiddle, qMax(0, width())));
}
