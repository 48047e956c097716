/*
 * Builds the transfers panel: a header with "Clear Finished", an empty-state page, and a
 * custom-drawn list over TransfersModel. The delegate lays each row out from the transfer's state
 * (symbol, name, buttons, detail pieces, failure column, progress bar) and caches row heights by
 * height class and width. The list subclass holds back updates for changed rows that are off
 * screen and binds each click to the record it was pressed on. A set of static text functions
 * derives what a row says and offers, and painting, tooltips, accessible text and the context menu
 * all share them. trigger turns a chosen control into a queue call, the retry callback or a
 * file-manager reveal.
 */
#include "Ferrowind/TransfersView.h"

#include "Ferrowind/FormattedBytes.h"
#include "Ferrowind/Transfer.h"
#include "Ferrowind/TransferQueue.h"
#include "Ferrowind/TransfersModel.h"

#include <QApplication>
#include <QAction>
#include <QDateTime>
#include <QTimer>
#include <QPointer>
#include <QResizeEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QHeaderView>
#include <QTreeView>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStackedWidget>
#include <QStyleOptionProgressBar>
#include <QToolButton>
#include <QToolTip>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

namespace {

// This separator goes between detail pieces and inside statusText. Its advance width also helps
// fix where a failure's message column starts.
const QString kDot = QStringLiteral(" \u00B7 ");

QFont captionFont(const QFont& base)
{
    QFont font = base;
    // Captions are 1.5 pt smaller than the base font but never below 7 pt. Example: a 10 pt base
    // gives 8.5 pt, and an 8 pt base gives 7 pt.
    font.setPointSizeF(std::max(7.0, base.pointSizeF() - 1.5));
    return font;
}

QFont digitsFont(const QFont& base)
{
    // Figures use the system fixed-width font at caption size, so digits keep a constant width as
    // byte counts tick.
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(captionFont(base).pointSizeF());
    return font;
}

QColor secondaryColor(const QPalette& palette)
{
    // The disabled window-text colour serves as the panel's secondary tone.
    return palette.color(QPalette::Disabled, QPalette::WindowText);
}

QColor accentColor(const QPalette& palette)
{
    return palette.color(QPalette::Highlight);
}

const QColor kGreen(0x2e, 0xa0, 0x43);
const QColor kRed(0xd7, 0x33, 0x2b);
const QColor kOrange(0xd9, 0x7a, 0x00);

// The panel's symbols, drawn in the state's colour: the icon theme here carries no coloured status symbols.
void drawSymbol(QPainter& painter, const QRectF& box, const QString& symbol, const QColor& color)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The 1.5 px inset keeps the 1.6 px pen inside the box. s is half the inset width and is the
    // unit every glyph below is scaled by.
    const QRectF r = box.adjusted(1.5, 1.5, -1.5, -1.5);
    const QPointF c = r.center();
    const double s = r.width() / 2;
    QPen pen(color, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // Symbols are chosen by name prefix. A ".fill" suffix fills the circle and draws the glyph in
    // white.
    const bool filled = symbol.endsWith(QLatin1String(".fill"));
    // The triangle is filled and returns early, so no circle is drawn behind it.
    if (symbol.startsWith(QLatin1String("exclamationmark.triangle"))) {
        QPainterPath triangle;
        triangle.moveTo(c.x(), r.top());
        triangle.lineTo(r.right(), r.bottom());
        triangle.lineTo(r.left(), r.bottom());
        triangle.closeSubpath();
        painter.fillPath(triangle, color);
        painter.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(c.x(), r.top() + s * 0.7), QPointF(c.x(), r.bottom() - s * 0.6));
        painter.drawPoint(QPointF(c.x(), r.bottom() - s * 0.25));
        painter.restore();
        return;
    }
    // A folder outline with a bold "?" at s pixels. It also returns before any circle is drawn.
    if (symbol.startsWith(QLatin1String("folder"))) {
        QPainterPath folder;
        folder.moveTo(r.left(), r.top() + s * 0.4);
        folder.lineTo(r.left() + s * 0.7, r.top() + s * 0.4);
        folder.lineTo(r.left() + s * 0.9, r.top() + s * 0.65);
        folder.lineTo(r.right(), r.top() + s * 0.65);
        folder.lineTo(r.right(), r.bottom() - s * 0.2);
        folder.lineTo(r.left(), r.bottom() - s * 0.2);
        folder.closeSubpath();
        painter.drawPath(folder);
        QFont font = painter.font();
        font.setPixelSize(int(s));
        font.setBold(true);
        painter.setFont(font);
        painter.drawText(r.adjusted(0, s * 0.5, 0, 0), Qt::AlignCenter, QStringLiteral("?"));
        painter.restore();
        return;
    }
    if (filled)
        painter.setBrush(color);
    painter.drawEllipse(c, s, s);
    painter.setPen(QPen(filled ? Qt::white : color, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const double g = s * 0.5;
    // This test must stay ahead of the "arrow.up" test, because this name also starts with
    // "arrow.up".
    if (symbol.startsWith(QLatin1String("arrow.up.arrow.down"))) {
        // Two arrows side by side: up on the left, down on the right.
        const double x1 = c.x() - g * 0.5, x2 = c.x() + g * 0.5, a = g * 0.45;
        painter.drawLine(QPointF(x1, c.y() + g), QPointF(x1, c.y() - g));
        painter.drawLine(QPointF(x1 - a, c.y() - g + a), QPointF(x1, c.y() - g));
        painter.drawLine(QPointF(x1 + a, c.y() - g + a), QPointF(x1, c.y() - g));
        painter.drawLine(QPointF(x2, c.y() - g), QPointF(x2, c.y() + g));
        painter.drawLine(QPointF(x2 - a, c.y() + g - a), QPointF(x2, c.y() + g));
        painter.drawLine(QPointF(x2 + a, c.y() + g - a), QPointF(x2, c.y() + g));
    } else if (symbol.startsWith(QLatin1String("arrow.up"))) {
        painter.drawLine(QPointF(c.x(), c.y() + g), QPointF(c.x(), c.y() - g));
        painter.drawLine(QPointF(c.x() - g * 0.7, c.y() - g * 0.3), QPointF(c.x(), c.y() - g));
        painter.drawLine(QPointF(c.x() + g * 0.7, c.y() - g * 0.3), QPointF(c.x(), c.y() - g));
    } else if (symbol.startsWith(QLatin1String("arrow.down"))) {
        painter.drawLine(QPointF(c.x(), c.y() - g), QPointF(c.x(), c.y() + g));
        painter.drawLine(QPointF(c.x() - g * 0.7, c.y() + g * 0.3), QPointF(c.x(), c.y() + g));
        painter.drawLine(QPointF(c.x() + g * 0.7, c.y() + g * 0.3), QPointF(c.x(), c.y() + g));
    } else if (symbol.startsWith(QLatin1String("checkmark"))) {
        // A three-point tick: from the left edge, down to just left of centre, then up to the
        // right.
        painter.drawPolyline(QPolygonF({QPointF(c.x() - g, c.y()), QPointF(c.x() - g * 0.2, c.y() + g * 0.7),
                                        QPointF(c.x() + g, c.y() - g * 0.7)}));
    } else if (symbol.startsWith(QLatin1String("minus"))) {
        painter.drawLine(QPointF(c.x() - g, c.y()), QPointF(c.x() + g, c.y()));
    } else if (symbol.startsWith(QLatin1String("slash"))) {
        painter.drawLine(QPointF(c.x() - g, c.y() + g), QPointF(c.x() + g, c.y() - g));
    } else if (symbol.startsWith(QLatin1String("xmark"))) {
        painter.drawLine(QPointF(c.x() - g * 0.8, c.y() - g * 0.8), QPointF(c.x() + g * 0.8, c.y() + g * 0.8));
        painter.drawLine(QPointF(c.x() + g * 0.8, c.y() - g * 0.8), QPointF(c.x() - g * 0.8, c.y() + g * 0.8));
    } else if (symbol.startsWith(QLatin1String("number"))) {
        QFont font = painter.font();
        font.setPixelSize(int(s * 1.2));
        font.setBold(true);
        painter.setFont(font);
        painter.drawText(r, Qt::AlignCenter, QStringLiteral("#"));
    }
    painter.restore();
}

QColor symbolColor(const Transfer& transfer, const QPalette& palette)
{
    // Ended states get fixed colours. A live transfer that is scanning or hashing takes the
    // secondary colour, and otherwise the accent colour.
    switch (transfer.state().value) {
    case Transfer::State::finished:
        return kGreen;
    case Transfer::State::failed:
        return kRed;
    case Transfer::State::skipped:
    case Transfer::State::cancelled:
        return secondaryColor(palette);
    default:
        break;
    }
    if (transfer.isScanning() || transfer.workingRecord().isHashing())
        return secondaryColor(palette);
    return accentColor(palette);
}

// Pixel constants shared by layout and sizeHint: the side margin, the icon square and the padding
// above and below a row.
constexpr int kMargin = 10;
constexpr int kIcon = 18;
constexpr int kRowPad = 5;

// One row laid out: where each line and button goes.
struct RowLayout {
    QRect icon;
    QRect name;
    QRect detail;
    QRect failure; // the failed row's status column
    QRect progress;
    QList<QPair<QRect, TransfersView::ControlButton>> buttons;
};

class TransfersDelegate : public QStyledItemDelegate {
public:
    TransfersDelegate(TransfersView* view) : QStyledItemDelegate(view), m_view(view) {}

    Transfer* transferOf(const QModelIndex& index) const
    {
        // The cast relies on the list's model being the TransfersModel the panel sets on it.
        return static_cast<const TransfersModel*>(index.model())->transferAt(index.row());
    }

    // The fonts and metrics a row is measured and painted with, made once per base font: making a font and
    // finding its engine costs far more than the row itself.
    struct Fonts {
        explicit Fonts(const QFont& font)
            : base(font), caption(captionFont(font)), digits(digitsFont(font)), name(font), captionMetrics(caption),
              digitsMetrics(digits)
        {
        }
        QFont base;
        QFont caption;
        QFont digits;
        QFontMetrics name;
        QFontMetrics captionMetrics;
        QFontMetrics digitsMetrics;
    };

    const Fonts& fontsFor(const QFont& base) const
    {
        // Fonts are rebuilt only when the base font differs. The height cache is dropped with
        // them, because every height depends on their metrics.
        if (!m_fonts || m_fonts->base != base) {
            m_fonts.emplace(base);
            m_heights.clear();
        }
        return *m_fonts;
    }

    int failureLines(const Transfer& t, const Fonts& fonts, int width) const
    {
        const QFontMetrics& fm = fonts.captionMetrics;
        // The text is measured with word wrap in a box at least 40 px wide and 1000 px tall, then
        // clamped to 1 or 2 lines, plus one for a parts line. Example: a line spacing of 14 and a
        // 42 px bound give 3 lines, clamped to 2, or 3 with parts.
        const QRect bounds = fm.boundingRect(QRect(0, 0, std::max(40, width), 1000), Qt::TextWordWrap, t.state().message);
        int lines = std::min(2, std::max(1, bounds.height() / std::max(1, fm.lineSpacing())));
        if (TransfersView::failedPartsText(t))
            ++lines;
        return lines;
    }

    RowLayout layout(const Transfer& t, const QRect& rect, const QFont& base) const
    {
        RowLayout l;
        const Fonts& fonts = fontsFor(base);
        const QFontMetrics& nameFm = fonts.name;
        const QFontMetrics& capFm = fonts.captionMetrics;
        // The text column starts after the margin, the icon and a 10 px gap.
        const int x = rect.left() + kMargin + kIcon + 10;
        const int right = rect.right() - kMargin;
        const int top = rect.top() + kRowPad;
        l.icon = QRect(rect.left() + kMargin, top + 1, kIcon, kIcon);
        // Buttons from the right edge of the name line.
        int buttonRight = right;
        const auto buttons = TransfersView::controls(t);
        // The buttons are walked from the last one and placed right to left, each prepended so
        // l.buttons stays in controls order. Icon-only buttons are 16 px wide, text buttons are
        // the caption's width plus 6 px, and a 6 px gap separates them.
        for (auto it = buttons.rbegin(); it != buttons.rend(); ++it) {
            const int w = it->text.isEmpty() ? 16 : capFm.horizontalAdvance(it->text) + 6;
            const QRect box(buttonRight - w + 1, top + 1, w, nameFm.height());
            l.buttons.prepend({box, *it});
            buttonRight -= w + 6;
        }
        // The name takes whatever is left of the line before the buttons, never a negative width.
        l.name = QRect(x, top, std::max(0, buttonRight - x), nameFm.height());
        const int detailTop = l.name.bottom() + 1 + 3;
        l.detail = QRect(x, detailTop, right - x, capFm.height());
        if (t.state().value == Transfer::State::failed) {
            // The message column begins after the bytes figure and the separator, the two pieces
            // paintDetail draws before the message.
            const int start = x + fonts.digitsMetrics.horizontalAdvance(TransfersView::bytesText(t)) +
                              capFm.horizontalAdvance(kDot);
            const int lines = failureLines(t, fonts, right - start);
            // Room below the last line for descenders such as "_".
            l.failure = QRect(start, detailTop, right - start, lines * capFm.lineSpacing() + (lines - 1) + 2);
        }
        if (t.state().value == Transfer::State::running) {
            // The 14 px progress strip sits 3 px below whichever is lower, the detail line or the
            // failure column.
            const int bottom = l.failure.isNull() ? l.detail.bottom() : l.failure.bottom();
            l.progress = QRect(x, bottom + 1 + 3, right - x, 14);
        }
        return l;
    }

    // A row's height follows its height class (and, for a failure, the width its message wraps in): measured
    // once per class, so a row that changes class costs one look-up, whatever else the list holds.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const Transfer* t = transferOf(index);
        if (!t)
            return {};
        // The tree view measures rows without a width: the rows are as wide as its viewport.
        const int width = std::max(option.rect.width() > 0 ? option.rect.width() : m_view->list()->viewport()->width(), 320);
        const Fonts& fonts = fontsFor(option.font);
        // Width changes height only through wrapping, but any new width empties the cache.
        if (width != m_heightsWidth) {
            m_heights.clear();
            m_heightsWidth = width;
        }
        QString key = TransfersModel::heightClass(*t);
        // A failed row's key also carries the bytes text, because that text moves the start of the
        // message column and so changes how the message wraps.
        if (t->state().value == Transfer::State::failed)
            key += QLatin1Char('\n') + TransfersView::bytesText(*t);
        if (const auto it = m_heights.constFind(key); it != m_heights.cend())
            return QSize(320, *it);
        // The row is laid out at the origin in a 1000 px tall rect, so a bottom coordinate is
        // directly a height.
        const RowLayout l = layout(*t, QRect(0, 0, width, 1000), fonts.base);
        int bottom = std::max(l.detail.bottom(), l.failure.isNull() ? 0 : l.failure.bottom());
        if (!l.progress.isNull())
            bottom = l.progress.bottom();
        // Example: a progress bar ending at y 59 with 5 px padding gives a row 65 px tall.
        const int height = bottom + 1 + kRowPad;
        // Failure messages are many and varied: the cache is bounded, not kept for every one seen.
        if (m_heights.size() >= 512)
            m_heights.clear();
        m_heights.insert(key, height);
        return QSize(320, height);
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const Transfer* t = transferOf(index);
        if (!t)
            return;
        const QPalette& palette = option.palette;
        const RowLayout l = layout(*t, option.rect, option.font);
        painter->save();
        if (option.state & QStyle::State_HasFocus) {
            // The keyboard's row: a quiet frame, as the list has no selection to show it by.
            painter->setRenderHint(QPainter::Antialiasing);
            painter->setPen(QPen(accentColor(palette), 1.5));
            painter->setBrush(Qt::NoBrush);
            painter->drawRoundedRect(QRectF(option.rect).adjusted(2, 1, -2, -1), 4, 4);
            painter->setRenderHint(QPainter::Antialiasing, false);
        }
        drawSymbol(*painter, l.icon, TransfersView::statusSymbol(*t), symbolColor(*t, palette));

        painter->setFont(option.font);
        painter->setPen(palette.color(QPalette::Text));
        painter->drawText(l.name, Qt::AlignLeft | Qt::AlignVCenter,
                          fontsFor(option.font).name.elidedText(t->displayName(), Qt::ElideMiddle, l.name.width()));

        const QFont& caption = fontsFor(option.font).caption;
        for (const auto& [box, button] : l.buttons) {
            // Text-less buttons are drawn as symbols: an outlined x for remove, a filled one for
            // the others.
            if (button.text.isEmpty()) {
                const QRect symbolBox(box.center().x() - 7, box.center().y() - 7, 14, 14);
                drawSymbol(*painter, symbolBox,
                           button.control == TransfersView::Control::remove ? QStringLiteral("xmark.circle")
                                                                          : QStringLiteral("xmark.circle.fill"),
                           secondaryColor(palette));
            } else {
                painter->setFont(caption);
                painter->setPen(accentColor(palette));
                painter->drawText(box, Qt::AlignCenter, button.text);
            }
        }

        paintDetail(*painter, *t, l, option);
        if (!l.progress.isNull())
            paintProgress(*painter, *t, l.progress, option);
        painter->restore();
    }

    // Paints TransfersView::detailPieces, the same pieces detailText joins: what is painted is what is read.
    void paintDetail(QPainter& painter, const Transfer& t, const RowLayout& l, const QStyleOptionViewItem& option) const
    {
        using Piece = TransfersView::DetailPiece;
        const Fonts& fonts = fontsFor(option.font);
        const QFont& caption = fonts.caption;
        const QFont& digits = fonts.digits;
        const QColor secondary = secondaryColor(option.palette);
        const QFontMetrics& captionFm = fonts.captionMetrics;
        const QList<Piece> pieces = TransfersView::detailPieces(t);
        // An ownLine piece is a failure's parts line. When one is present, the message column
        // gives up its last line to it.
        const bool hasPartsLine = std::ranges::any_of(pieces, [](const Piece& p) { return p.ownLine; });
        QRect rest = l.detail;
        QRect messageBox = l.failure;
        if (hasPartsLine)
            messageBox.setBottom(l.failure.bottom() - captionFm.lineSpacing() - 1 - 2);
        for (const Piece& piece : pieces) {
            const QFont& font = piece.font == Piece::Font::digits ? digits : caption;
            painter.setFont(font);
            // The failure message does not join the inline run. It wraps in its own column in red.
            if (piece.tone == Piece::Tone::failure) {
                // The message wraps in its own column, beside the figures.
                painter.setPen(kRed);
                painter.drawText(messageBox, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, piece.text);
                continue;
            }
            painter.setPen(piece.tone == Piece::Tone::warning ? kOrange : secondary);
            if (piece.ownLine) {
                painter.drawText(QRect(l.failure.left(), messageBox.bottom() + 1, l.failure.width(),
                                       captionFm.height() + 2),
                                 Qt::AlignLeft | Qt::AlignTop, piece.text);
                continue;
            }
            // Inline pieces run left to right along the detail line. Each is elided to the width
            // left, and the start moves by what was drawn. Once the line is full, later inline
            // pieces are skipped.
            if (rest.width() <= 0)
                continue;
            const QFontMetrics& fm = piece.font == Piece::Font::digits ? fonts.digitsMetrics : captionFm;
            const QString shown = fm.elidedText(piece.text, Qt::ElideRight, rest.width());
            painter.drawText(rest, Qt::AlignLeft | Qt::AlignVCenter, shown);
            rest.setLeft(rest.left() + fm.horizontalAdvance(shown));
        }
    }

    void paintProgress(QPainter& painter, const Transfer& t, const QRect& box, const QStyleOptionViewItem& option) const
    {
        // When a time estimate exists, it is right-aligned in the strip and shortens the bar by
        // its width plus 8 px.
        const std::optional<QString> left = m_view->timeLeft(t);
        const Fonts& fonts = fontsFor(option.font);
        const QFont& digits = fonts.digits;
        int barRight = box.right();
        if (left) {
            const int w = fonts.digitsMetrics.horizontalAdvance(*left);
            painter.setFont(digits);
            painter.setPen(secondaryColor(option.palette));
            painter.drawText(QRect(box.right() - w, box.top(), w, box.height()), Qt::AlignRight | Qt::AlignVCenter, *left);
            barRight = box.right() - w - 8;
        }
        // The bar is 6 px tall and centred in the 14 px strip.
        const QRect bar(box.left(), box.center().y() - 3, std::max(0, barRight - box.left()), 6);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(option.palette.color(QPalette::Midlight));
        painter.drawRoundedRect(bar, 3, 3);
        // A checksum pass fills the bar in the secondary colour, and a transfer fills it in the
        // accent colour.
        const QColor fill = t.workingRecord().isHashing() ? secondaryColor(option.palette) : accentColor(option.palette);
        painter.setBrush(fill);
        if (const auto fraction = t.fraction()) {
            // The filled part is the bar's width scaled by the fraction.
            painter.drawRoundedRect(QRectF(bar.left(), bar.top(), bar.width() * *fraction, bar.height()), 3, 3);
        } else {
            // Indeterminate: a short segment.
            painter.drawRoundedRect(QRectF(bar.left(), bar.top(), bar.width() * 0.25, bar.height()), 3, 3);
        }
    }

    // The button of the row of `index` (laid out in `rect`) under `point`, with the area that takes its clicks.
    std::optional<std::pair<QRect, TransfersView::Control>> buttonAt(const QModelIndex& index, const QRect& rect,
                                                                     const QFont& font, QPoint point) const
    {
        const Transfer* t = index.isValid() ? transferOf(index) : nullptr;
        if (!t)
            return std::nullopt;
        for (const auto& [box, button] : layout(*t, rect, font).buttons) {
            // Each button takes clicks 3 px beyond each of its edges. This enlarged area is also
            // what a release must fall inside.
            const QRect area = box.adjusted(-3, -3, 3, 3);
            if (area.contains(point))
                return std::make_pair(area, button.control);
        }
        return std::nullopt;
    }

    void trigger(Transfer* t, TransfersView::Control control) const { m_view->trigger(t, control); }

    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override
    {
        Transfer* t = transferOf(index);
        // Events other than tooltips, and rows with no transfer, go to the default handling.
        if (!t || event->type() != QEvent::ToolTip)
            return QStyledItemDelegate::helpEvent(event, view, option, index);
        const RowLayout l = layout(*t, option.rect, option.font);
        // Buttons are checked first, then the detail line together with the failure column.
        for (const auto& [box, button] : l.buttons) {
            if (box.contains(event->pos())) {
                QToolTip::showText(event->globalPos(), button.help, view);
                return true;
            }
        }
        if (l.detail.united(l.failure).contains(event->pos())) {
            QToolTip::showText(event->globalPos(), statusHelp(*t), view);
            return true;
        }
        // Elsewhere on the row, any tooltip is hidden and the event is consumed.
        QToolTip::hideText();
        return true;
    }

    static QString statusHelp(const Transfer& t)
    {
        const bool running = t.state().value == Transfer::State::running;
        // The explanation is chosen in order: folder progress, then a checksum pass, then the
        // state's own case.
        if (running && t.folderProgressText()) {
            if (const auto child = t.activeChildText())
                return QStringLiteral("Currently: ") + *child;
            return QStringLiteral("Files finished, of the number the scan found");
        }
        if (running && t.workingRecord().isHashing())
            return QStringLiteral("Reading the file once to record its checksum before the upload starts");
        switch (t.state().value) {
        case Transfer::State::running:
            if (t.workingRecord().troubleText())
                return QStringLiteral("Backblaze refused a part. Retrying with a fresh upload URL after a pause");
            if (t.partsText())
                return QStringLiteral("Sent in parts. Cancel now and the finished parts stay stored until removed");
            return {};
        case Transfer::State::finished:
            if (t.checksumLabel())
                return t.checksumExplanation().value_or(
                    QStringLiteral("Downloaded bytes matched the checksum Backblaze holds"));
            return {};
        case Transfer::State::failed:
            // The message alone: it does not say how often the work was retried.
            return t.state().message;
        default:
            return {};
        }
    }

private:
    TransfersView* m_view;
    // These members are mutable because fonts and heights are caches filled from const Qt
    // overrides.
    mutable std::optional<Fonts> m_fonts;
    mutable QHash<QString, int> m_heights; // by height class, at m_heightsWidth
    mutable int m_heightsWidth = -1;
};

// The panel's list. Rows keep their measured heights until they change; only a new width (which decides how a
// failure's message wraps) measures them all again. A row that changes while off screen waits, with the others
// that change in the same tenth of a second, for one pass that measures them and repaints once: its new height
// moves nothing in sight but the scroll bar. Rows on screen are measured and repainted at once.
class TransfersList : public QTreeView {
public:
    explicit TransfersList(QWidget* parent) : QTreeView(parent)
    {
        // The timer fires applyHeld 100 ms after the first held change, and later changes join the
        // same span.
        m_heldTimer.setSingleShot(true);
        m_heldTimer.setInterval(kHeldInterval);
        connect(&m_heldTimer, &QTimer::timeout, this, [this] { applyHeld(); });
    }

    void setModel(QAbstractItemModel* model) override
    {
        QTreeView::setModel(model);
        // A new set of rows is laid out afresh: nothing held stands for a row any more.
        connect(model, &QAbstractItemModel::modelReset, this, [this] { dropHeld(); });
        connect(model, &QAbstractItemModel::layoutChanged, this, [this] { dropHeld(); });
        for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
            connect(model, signal, this, [this] { dropHeld(); });
    }

protected:
    static constexpr int kHeldInterval = 100;

    // A click belongs to the button it was pressed on: the press finds the row's record and button, and a release
    // within that button's area acts on that record, though rows above may have changed height meanwhile and moved
    // another row under the pointer.
    void mousePressEvent(QMouseEvent* event) override
    {
        // An earlier press is forgotten, so a release acts only on the press just made.
        m_pressed.reset();
        if (event->button() == Qt::LeftButton) {
            const QPoint point = event->position().toPoint();
            const QModelIndex index = indexAt(point);
            auto* delegate = static_cast<TransfersDelegate*>(itemDelegate());
            // The press keeps the transfer through a QPointer, plus the control and the enlarged
            // area. The tree view's own press handling still runs afterwards.
            if (const auto hit = delegate->buttonAt(index, visualRect(index), font(), point))
                m_pressed = PressedButton{delegate->transferOf(index), hit->second, hit->first};
        }
        QTreeView::mousePressEvent(event);
    }

    void mouseReleaseEvent(QMouseEvent* event) override
    {
        // The pressed state is taken first, so it is cleared whichever way the release goes.
        const std::optional<PressedButton> pressed = std::exchange(m_pressed, std::nullopt);
        if (pressed && event->button() == Qt::LeftButton && pressed->area.contains(event->position().toPoint()) &&
            pressed->transfer) {
            Transfer* t = pressed->transfer;
            const auto offered = TransfersView::controls(*t);
            // The control must still be offered when the button is released. Example: a Cancel
            // pressed on a row that finishes before release does nothing and falls through to the
            // tree view.
            if (std::ranges::any_of(offered, [&](const auto& b) { return b.control == pressed->control; })) {
                static_cast<TransfersDelegate*>(itemDelegate())->trigger(t, pressed->control);
                event->accept();
                return;
            }
        }
        QTreeView::mouseReleaseEvent(event);
    }

    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles) override
    {
        // Only a change to a single off-screen row of a visible list is held. Multi-row changes,
        // hidden lists and rows in sight go straight to QTreeView. Example: rows 40 and 55
        // changing off screen give the span 40..55, applied in one pass.
        if (topLeft == bottomRight && topLeft.isValid() && isVisible() && !onScreen(topLeft.row())) {
            m_heldFirst = std::min(m_heldFirst, topLeft.row());
            m_heldLast = std::max(m_heldLast, topLeft.row());
            if (!m_heldTimer.isActive())
                m_heldTimer.start();
            return;
        }
        QTreeView::dataChanged(topLeft, bottomRight, roles);
        // The row may have changed height, so the cached span of visible rows is recomputed on
        // next use.
        m_shown.reset(); // a row on screen may have changed height
    }

    void resizeEvent(QResizeEvent* event) override
    {
        QTreeView::resizeEvent(event);
        m_shown.reset();
        // A new width changes how failures wrap, so every row is laid out again and the held span
        // is dropped because the relayout covers it.
        if (event->size().width() != event->oldSize().width()) {
            dropHeld();
            scheduleDelayedItemsLayout();
        } else {
            // Only the height changed, so held rows that may now be in sight are applied.
            applyHeld(); // taller: more rows in sight
        }
    }

    void scrollContentsBy(int dx, int dy) override
    {
        // Rows coming into sight show what they hold now.
        m_shown.reset();
        // Held rows are applied before the contents move, so rows entering view carry their
        // current heights.
        applyHeld();
        QTreeView::scrollContentsBy(dx, dy);
    }

private:
    // The rows on screen, found once and kept until the list scrolls, resizes or a row on screen changes.
    bool onScreen(int row)
    {
        if (!m_shown) {
            // The span is taken from the rows at the top and bottom of the viewport. If no row
            // reaches the bottom, because the list is shorter than the viewport, the span runs to
            // the last row.
            const QModelIndex first = indexAt(QPoint(0, 0));
            const QModelIndex last = indexAt(QPoint(0, viewport()->height() - 1));
            const int count = model() ? model()->rowCount() : 0;
            m_shown = std::make_pair(first.isValid() ? first.row() : 0, last.isValid() ? last.row() : count - 1);
        }
        return row >= m_shown->first && row <= m_shown->second;
    }
    void applyHeld()
    {
        m_heldTimer.stop();
        QAbstractItemModel* rows = model();
        const int first = std::exchange(m_heldFirst, std::numeric_limits<int>::max());
        // The last row is clamped to the current row count. With no model, last is -1 and nothing
        // is done.
        const int last = std::min(std::exchange(m_heldLast, -1), rows ? rows->rowCount() - 1 : -1);
        if (first > last)
            return;
        // One pass over the span: each row in it is measured (a look-up by its height class), the scroll bar
        // set once and the list repainted once.
        QTreeView::dataChanged(rows->index(first, 0), rows->index(last, 0), {});
        m_shown.reset();
    }
    void dropHeld()
    {
        m_heldTimer.stop();
        m_heldFirst = std::numeric_limits<int>::max();
        m_heldLast = -1;
        m_shown.reset();
    }

    struct PressedButton {
        QPointer<Transfer> transfer;
        TransfersView::Control control;
        QRect area;
    };
    std::optional<PressedButton> m_pressed;
    int m_heldFirst = std::numeric_limits<int>::max();
    int m_heldLast = -1;
    std::optional<std::pair<int, int>> m_shown;
    QTimer m_heldTimer;
};

} // namespace

// ---- texts ----

QString timeLeftText(double seconds)
{
    // Negative seconds count as zero, and the value is truncated to whole minutes. Examples: 3725
    // s is 62 minutes, giving "1h 2m left"; 7200 s gives "2h left"; 30 s gives "0m left".
    const auto minutes = static_cast<long long>(std::max(0.0, seconds) / 60.0);
    const long long hours = minutes / 60;
    const long long rest = minutes % 60;
    QString text;
    if (hours > 0)
        text = QStringLiteral("%1h").arg(hours);
    if (rest > 0 || hours == 0)
        text += (text.isEmpty() ? QString() : QStringLiteral(" ")) + QStringLiteral("%1m").arg(rest);
    return text + QStringLiteral(" left");
}

QList<TransfersView::ControlButton> TransfersView::controls(const Transfer& t)
{
    // A folder run is one with a file count or one still scanning.
    const bool folderRun = t.fileCount() || t.isScanning();
    switch (t.state().value) {
    case Transfer::State::waiting:
        return {{Control::remove, {}, QStringLiteral("Remove from queue")}};
    case Transfer::State::running: {
        QList<ControlButton> buttons;
        // Skip is offered only during a checksum pass while the skipped-checksum note is not
        // shown. A folder run offers Skip all instead.
        if (t.workingRecord().isHashing() && !t.showsChecksumSkipped()) {
            if (folderRun)
                buttons.append({Control::skipAll, QStringLiteral("Skip all"),
                              QStringLiteral("Skip the checksums and start now. Downloads of these cannot be verified "
                                             "later")});
            else
                buttons.append({Control::skip, QStringLiteral("Skip"),
                              QStringLiteral("Skip the checksum and start now. Downloads of this cannot be verified "
                                             "later")});
        }
        buttons.append({Control::cancel, {}, QStringLiteral("Cancel this transfer")});
        return buttons;
    }
    case Transfer::State::finished:
    case Transfer::State::skipped:
        // Show is offered only for a download with a local path.
        if (t.kind() == Transfer::Kind::download && t.localURL())
            return {{Control::show, QStringLiteral("Show"), QStringLiteral("Show in the file manager")}};
        return {};
    case Transfer::State::cancelled:
    case Transfer::State::failed:
        // Only a single upload runs again; a download or a folder run would not.
        if (t.kind() != Transfer::Kind::upload || folderRun || !t.localURL())
            return {};
        if (t.state().value == Transfer::State::cancelled)
            return {{Control::resume, QStringLiteral("Resume"), QStringLiteral("Resume this upload")}};
        return {{Control::retry, QStringLiteral("Retry"), QStringLiteral("Try this upload again")}};
    }
    // A state value outside the listed cases offers nothing.
    return {};
}

QString TransfersView::statusSymbol(const Transfer& t)
{
    switch (t.state().value) {
    case Transfer::State::finished:
        return QStringLiteral("checkmark.circle.fill");
    case Transfer::State::skipped:
        return QStringLiteral("minus.circle");
    case Transfer::State::cancelled:
        return QStringLiteral("slash.circle");
    case Transfer::State::failed:
        return QStringLiteral("exclamationmark.triangle.fill");
    default:
        break;
    }
    // A live transfer shows a folder while scanning, "#" while hashing, and otherwise an arrow for
    // its direction.
    if (t.isScanning())
        return QStringLiteral("folder.badge.questionmark");
    if (t.workingRecord().isHashing())
        return QStringLiteral("number.circle");
    return t.kind() == Transfer::Kind::download ? QStringLiteral("arrow.down.circle") : QStringLiteral("arrow.up.circle");
}

QString TransfersView::bytesText(const Transfer& t)
{
    // "x of y" is shown only while running and not hashing, with both counts at least 1. The
    // transferred figure is capped at the total. Otherwise only the total is shown.
    if (t.state().value == Transfer::State::running && !t.workingRecord().isHashing() && t.byteCount() >= 1 &&
        t.bytesTransferred() >= 1)
        return formattedBytes(std::min(t.bytesTransferred(), t.byteCount())) + QStringLiteral(" of ") +
               formattedBytes(t.byteCount());
    return formattedBytes(t.byteCount());
}

QString TransfersView::checksumPassText(const Transfer& t)
{
    const Transfer& working = t.workingRecord();
    return QStringLiteral("Checksumming") + t.fileCountSuffix() + QStringLiteral(" - ") +
           formattedBytes(std::min(working.hashedBytes(), t.byteCount())) + QStringLiteral(" of ") +
           formattedBytes(working.byteCount());
}

std::optional<QString> TransfersView::failedPartsText(const Transfer& t)
{
    // There is text only for a failure with at least one completed part. Examples: n = 1 gives "1
    // part already uploaded", and n = 3 gives "3 parts already uploaded".
    if (t.state().value != Transfer::State::failed || !t.partsCompleted() || *t.partsCompleted() < 1)
        return std::nullopt;
    const int n = *t.partsCompleted();
    return QStringLiteral("%1 part%2 already uploaded").arg(n).arg(n == 1 ? QString() : QStringLiteral("s"));
}

QString TransfersView::statusText(const Transfer& t)
{
    switch (t.state().value) {
    case Transfer::State::waiting:
        return QStringLiteral("Waiting");
    case Transfer::State::running:
        // A running transfer shows trouble first, then the parts text, then its direction.
        if (const auto trouble = t.workingRecord().troubleText())
            return *trouble;
        if (const auto parts = t.partsText())
            return *parts;
        return t.kind() == Transfer::Kind::upload ? QStringLiteral("Uploading") : QStringLiteral("Downloading");
    case Transfer::State::finished:
        if (const auto label = t.checksumLabel())
            return QStringLiteral("Done") + kDot + *label;
        // Without a file count the run was a single file, so no count follows "Done".
        if (!t.fileCount())
            return QStringLiteral("Done");
        return QStringLiteral("Done") + kDot +
               QStringLiteral("%1 file%2").arg(*t.fileCount()).arg(*t.fileCount() == 1 ? QString() : QStringLiteral("s"));
    case Transfer::State::skipped:
        return QStringLiteral("Skipped, already there");
    case Transfer::State::cancelled:
        return QStringLiteral("Cancelled");
    case Transfer::State::failed:
        return t.state().message;
    }
    return {};
}

QList<TransfersView::DetailPiece> TransfersView::detailPieces(const Transfer& t)
{
    using Font = DetailPiece::Font;
    using Tone = DetailPiece::Tone;
    const bool running = t.state().value == Transfer::State::running;
    const bool hashing = t.workingRecord().isHashing();
    QList<DetailPiece> pieces;
    // A folder run shows its progress text, and once scanning is over adds the separator and
    // either the checksum pass or the bytes figure.
    if (running && t.folderProgressText()) {
        pieces.append({*t.folderProgressText(), Font::caption, Tone::secondary});
        if (!t.isScanning()) {
            pieces.append({kDot, Font::caption, Tone::secondary});
            pieces.append({hashing ? checksumPassText(t) : bytesText(t), Font::digits, Tone::secondary});
        }
        return pieces;
    }
    // A single file's checksum pass is one figure piece.
    if (running && hashing)
        return {{checksumPassText(t), Font::digits, Tone::secondary}};
    pieces.append({bytesText(t), Font::digits, Tone::secondary});
    pieces.append({kDot, Font::caption, Tone::secondary});
    // A failure shows bytes, the separator, the message in failure tone and an optional parts
    // line. The first two pieces must match what layout measures before the failure column.
    if (t.state().value == Transfer::State::failed) {
        pieces.append({t.state().message, Font::caption, Tone::failure});
        if (const auto parts = failedPartsText(t))
            pieces.append({*parts, Font::caption, Tone::secondary, true});
        return pieces;
    }
    // The status takes the warning tone for trouble while running, or for a finished transfer
    // whose checksum was skipped.
    const bool warning = (running && t.workingRecord().troubleText()) ||
                         (t.state().value == Transfer::State::finished && t.checksum() && t.checksum()->skipReason());
    pieces.append({statusText(t), Font::caption, warning ? Tone::warning : Tone::secondary});
    return pieces;
}

QString TransfersView::detailText(const Transfer& t)
{
    QString text;
    for (const DetailPiece& piece : detailPieces(t))
        text += (piece.ownLine ? QStringLiteral("\n") : QString()) + piece.text;
    return text;
}

std::optional<QString> TransfersView::timeLeft(const Transfer& t) const
{
    // The estimate is taken against the queue's notion of now.
    const QDateTime now = m_queue.now();
    const Transfer& working = t.workingRecord();
    // During a checksum pass the estimate is for that pass, not for the transfer.
    const std::optional<double> seconds = working.isHashing() ? working.hashTimeRemaining(now) : t.timeRemaining(now);
    if (!seconds)
        return std::nullopt;
    return timeLeftText(*seconds);
}

// ---- the panel ----

TransfersView::TransfersView(TransferQueue& queue, RetryAction retry, QWidget* parent)
    : QWidget(parent), m_queue(queue), m_retry(std::move(retry)), m_reveal(revealInFileManager)
{
    setObjectName(QStringLiteral("transfersView"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QWidget(this);
    header->setAutoFillBackground(true);
    header->setBackgroundRole(QPalette::Button);
    // 28 px for the content plus the 6 px top and bottom margins.
    header->setFixedHeight(28 + 12);
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(12, 6, 12, 6);
    auto* title = new QLabel(QStringLiteral("Transfers"), header);
    QFont titleFont = title->font();
    titleFont.setBold(true);
    title->setFont(titleFont);
    m_clear = new QToolButton(header);
    m_clear->setText(QStringLiteral("Clear Finished"));
    m_clear->setAutoRaise(true);
    m_clear->setCursor(Qt::PointingHandCursor);
    // The style sheet draws the button in the highlight colour, and in the mid colour when it is
    // disabled because no row has ended.
    m_clear->setStyleSheet(QStringLiteral("QToolButton { color: palette(highlight); border: none; }"
                                          "QToolButton:disabled { color: palette(mid); }"));
    headerLayout->addWidget(title);
    headerLayout->addStretch(1);
    headerLayout->addWidget(m_clear);
    layout->addWidget(header);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    layout->addWidget(divider);

    m_stack = new QStackedWidget(this);
    auto* empty = new QWidget(m_stack);
    auto* emptyLayout = new QVBoxLayout(empty);
    emptyLayout->addStretch(1);
    auto* emptyIcon = new QLabel(empty);
    // The pixmap is sized in device pixels, so the 40 px symbol stays sharp on high-density
    // screens.
    QPixmap symbol(40 * devicePixelRatio(), 40 * devicePixelRatio());
    symbol.setDevicePixelRatio(devicePixelRatio());
    symbol.fill(Qt::transparent);
    {
        // The painter's scope ends before setPixmap, so drawing is complete first.
        QPainter painter(&symbol);
        drawSymbol(painter, QRectF(0, 0, 40, 40), QStringLiteral("arrow.up.arrow.down.circle"), secondaryColor(palette()));
    }
    emptyIcon->setPixmap(symbol);
    emptyIcon->setAlignment(Qt::AlignCenter);
    auto* emptyTitle = new QLabel(QStringLiteral("No Transfers"), empty);
    QFont emptyFont = emptyTitle->font();
    emptyFont.setBold(true);
    emptyFont.setPointSizeF(emptyFont.pointSizeF() + 2);
    emptyTitle->setFont(emptyFont);
    emptyTitle->setAlignment(Qt::AlignCenter);
    auto* emptyText =
        new QLabel(QStringLiteral("Drop files here to upload, or select files and choose Download."), empty);
    emptyText->setWordWrap(true);
    emptyText->setAlignment(Qt::AlignCenter);
    emptyText->setForegroundRole(QPalette::PlaceholderText);
    emptyLayout->addWidget(emptyIcon);
    emptyLayout->addWidget(emptyTitle);
    emptyLayout->addWidget(emptyText);
    emptyLayout->addStretch(1);
    // The empty page is index 0 and the list index 1; refreshChrome and showsEmptyState depend on
    // this order.
    m_stack->addWidget(empty);

    m_model = new TransfersModel(queue, this);
    m_list = new TransfersList(m_stack);
    m_list->setObjectName(QStringLiteral("transfersList"));
    // A tree view of one column, without branches, because it measures a row again when that row changes and
    // keeps every other row's height: a list view lays all its rows out again for one row's new height.
    m_list->setHeaderHidden(true);
    m_list->setRootIsDecorated(false);
    m_list->setItemsExpandable(false);
    m_list->setExpandsOnDoubleClick(false);
    m_list->setIndentation(0);
    m_list->setUniformRowHeights(false);
    // TransfersList::setModel also wires the model's reset, layout, insert and remove signals to
    // drop held rows.
    m_list->setModel(m_model);
    m_list->setItemDelegate(new TransfersDelegate(this));
    // With no selection, the focus frame painted by the delegate marks the current row.
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    // Rows take the keyboard: Up and Down move between them, Delete cancels, Return shows, and the context menu
    // (the Menu key, Shift+F10 or a right click) holds every button of the row.
    m_list->setFocusPolicy(Qt::StrongFocus);
    // The panel's eventFilter handles Delete, Backspace, Return and Enter before the list does.
    m_list->installEventFilter(this);
    m_list->setFrameShape(QFrame::NoFrame);
    // Scrolling is per pixel because rows differ in height.
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->setMouseTracking(true);
    m_list->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_list, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        const QModelIndex index = m_list->indexAt(at);
        // The menu is for the row under the point, or for the current row when the point is on no
        // row.
        Transfer* transfer = index.isValid() ? m_model->transferAt(index.row()) : currentTransfer();
        if (!transfer)
            return;
        if (index.isValid())
            m_list->setCurrentIndex(index);
        QMenu* menu = rowMenu(transfer, this);
        // Each menu deletes itself when closed, so repeated menus do not pile up under the panel.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(m_list->viewport()->mapToGlobal(at));
    });
    m_stack->addWidget(m_list);
    layout->addWidget(m_stack, 1);

    // The queue does the clearing. The button's state and the empty page follow through
    // statesChanged and refreshChrome.
    connect(m_clear, &QToolButton::clicked, this, [this] { m_queue.clearFinished(); });
    connect(m_model, &TransfersModel::statesChanged, this, &TransfersView::refreshChrome);
    refreshChrome();
}

Transfer* TransfersView::currentTransfer() const
{
    const QModelIndex current = m_list->currentIndex();
    return current.isValid() ? m_model->transferAt(current.row()) : nullptr;
}

QMenu* TransfersView::rowMenu(Transfer* transfer, QWidget* parent)
{
    auto* menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("transferRowMenu"));
    // The QPointer lets an action triggered after its transfer is destroyed do nothing.
    QPointer<Transfer> target(transfer);
    for (const ControlButton& button : controls(*transfer)) {
        QString title = button.text;
        // Icon-only buttons get words in the menu.
        if (title.isEmpty())
            title = button.control == Control::remove ? QStringLiteral("Remove from Queue") : QStringLiteral("Cancel");
        QAction* action = menu->addAction(title);
        action->setToolTip(button.help);
        // The shortcuts shown mirror the keys eventFilter handles on the list.
        if (button.control == Control::cancel || button.control == Control::remove)
            action->setShortcut(QKeySequence(Qt::Key_Delete));
        else if (button.control == Control::show)
            action->setShortcut(QKeySequence(Qt::Key_Return));
        connect(action, &QAction::triggered, this, [this, target, control = button.control] {
            if (target)
                trigger(target.data(), control);
        });
    }
    // A disabled entry is added, so a row with no controls still gets a menu.
    if (menu->isEmpty())
        menu->addAction(QStringLiteral("No Actions"))->setEnabled(false);
    return menu;
}

bool TransfersView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_list && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        Transfer* transfer = currentTransfer();
        // Only unmodified keys act; Shift+Delete and the like go on to the list.
        if (transfer && key->modifiers() == Qt::NoModifier) {
            const QList<ControlButton> buttons = controls(*transfer);
            auto offers = [&](Control control) {
                return std::ranges::any_of(buttons, [control](const ControlButton& b) { return b.control == control; });
            };
            if (key->key() == Qt::Key_Delete || key->key() == Qt::Key_Backspace) {
                // Cancel is tried before remove, and the first one the row offers is triggered.
                for (Control control : {Control::cancel, Control::remove})
                    if (offers(control)) {
                        trigger(transfer, control);
                        return true;
                    }
            }
            if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && offers(Control::show)) {
                trigger(transfer, Control::show);
                return true;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

bool TransfersView::showsEmptyState() const
{
    return m_stack->currentIndex() == 0;
}

void TransfersView::refreshChrome()
{
    const bool empty = m_queue.transfers().isEmpty();
    m_stack->setCurrentIndex(empty ? 0 : 1);
    // "Clear Finished" is enabled only while some listed transfer has ended.
    m_clear->setEnabled(m_model->anyEnded());
    // The keyboard starts on the first row.
    if (!empty && !m_list->currentIndex().isValid())
        m_list->setCurrentIndex(m_model->index(0));
}

void TransfersView::trigger(Transfer* transfer, Control control)
{
    switch (control) {
    case Control::remove:
    case Control::cancel:
        m_queue.cancel(transfer);
        break;
    case Control::skip:
    case Control::skipAll:
        m_queue.skipChecksumNow(transfer);
        break;
    case Control::resume:
    case Control::retry:
        // Resume and retry both go to the retry callback, if one was given.
        if (m_retry)
            m_retry(transfer);
        break;
    case Control::show:
        // Show needs both a local path and a reveal function.
        if (transfer->localURL() && m_reveal)
            m_reveal(*transfer->localURL());
        break;
    }
}

void revealInFileManager(const QString& path)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    const QString service = QStringLiteral("org.freedesktop.FileManager1");
    // When a file manager has registered the freedesktop FileManager1 service, its ShowItems call
    // opens the folder with the file selected. The empty string is the startup-id argument.
    if (bus.isConnected() && bus.interface() && bus.interface()->isServiceRegistered(service).value()) {
        QDBusMessage call = QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/FileManager1"),
                                                           service, QStringLiteral("ShowItems"));
        call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
        // send only queues the message. If it fails, control falls through to opening the
        // containing folder.
        if (bus.send(call))
            return;
    }
    // The fallback opens the containing folder without selecting the file.
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}

std::optional<QString> chooseDownloadFolder(QWidget* parent)
{
    QFileDialog dialog(parent, QStringLiteral("Where should Ferrowind save downloads?"));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Choose"));
    // A cancelled dialog, or one with no selection, yields no folder.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().first();
}
