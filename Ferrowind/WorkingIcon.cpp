/*
 * Draws a fixed-width slot that shows an icon, or a twelve-spoke spinner once work has lasted
 * `spinnerDelayMs`. setWorking and showEvent call restart, which records a start time on the clock
 * and arms the single-shot delay. delayEnded checks the measured wait before spinning, and
 * setSpinning starts the frame timer, whose ticks advance the phase. syncWorkingCells puts such
 * slots over the working cells of an item view.
 */
#include "WorkingIcon.h"

#include <QAbstractItemView>
#include <QElapsedTimer>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

namespace {
constexpr int spokes = 12;
}

WorkingIcon::WorkingIcon(const QIcon& icon, QWidget* parent)
    : QWidget(parent)
    , m_icon(icon)
{
    setFixedWidth(slotWidth);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    // The default clock is one QElapsedTimer shared by every instance, started on first use, so
    // readings are monotonic milliseconds since then.
    m_clock = [] {
        static const QElapsedTimer started = [] {
            QElapsedTimer timer;
            timer.start();
            return timer;
        }();
        return started.elapsed();
    };
    m_delay.setParent(this);
    m_delay.setObjectName(QStringLiteral("spinnerDelay"));
    m_delay.setSingleShot(true);
    connect(&m_delay, &QTimer::timeout, this, &WorkingIcon::delayEnded);
    m_frames.setInterval(frameIntervalMs);
    connect(&m_frames, &QTimer::timeout, this, [this] {
        // The phase wraps after the last spoke, so 11 becomes 0.
        m_phase = (m_phase + 1) % spokes;
        update();
    });
}

void WorkingIcon::setIcon(const QIcon& icon)
{
    m_icon = icon;
    update();
}

void WorkingIcon::setWorking(bool working)
{
    // Setting the same value again leaves a running wait untouched.
    if (working == m_working)
        return;
    m_working = working;
    restart();
}

void WorkingIcon::restart()
{
    m_delay.stop();
    if (!m_working) {
        setSpinning(false);
        return;
    }
    // A new wait, also when the previous work ended only just now.
    setSpinning(false);
    m_workStartedAt = m_clock();
    // A hidden slot arms no timer; showEvent calls restart again, so the wait counts from when the
    // slot is shown.
    if (isVisible())
        m_delay.start(spinnerDelayMs);
}

void WorkingIcon::delayEnded()
{
    if (!m_working)
        return;
    const qint64 waited = m_clock() - m_workStartedAt;
    // If the timer fires when the clock has measured 480 ms, it is rearmed for 20 ms; at 510 ms
    // the spinner starts.
    if (waited >= spinnerDelayMs)
        setSpinning(true);
    else
        m_delay.start(int(spinnerDelayMs - waited));
}

void WorkingIcon::setClock(Clock clock)
{
    m_clock = std::move(clock);
    // The start time is reset so the wait is never measured across two different clocks.
    m_workStartedAt = m_clock();
}

void WorkingIcon::setSpinning(bool spinning)
{
    // Unchanged states emit no spinningChanged.
    if (spinning == m_spinning)
        return;
    m_spinning = spinning;
    if (spinning)
        m_frames.start();
    else
        m_frames.stop();
    update();
    Q_EMIT spinningChanged(spinning);
}

QSize WorkingIcon::sizeHint() const
{
    return QSize(slotWidth, slotWidth);
}

void WorkingIcon::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    restart();
}

void WorkingIcon::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    m_delay.stop();
    setSpinning(false);
}

void WorkingIcon::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const int side = std::min(slotWidth, height());
    // In a row 12 pixels high, the square is 12x12 at x=(16-12)/2=2.
    const QRect square((width() - side) / 2, (height() - side) / 2, side, side);
    if (!m_spinning) {
        if (!m_icon.isNull())
            m_icon.paint(&painter, square);
        return;
    }
    paintSpinner(&painter, square, palette().color(QPalette::WindowText), m_phase);
}

void WorkingIcon::paintSpinner(QPainter* painter, const QRect& square, const QColor& base, int phase)
{
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->translate(QRectF(square).center());
    // The one pixel taken off keeps the round pen caps inside the square: a 16-pixel square gives
    // spokes from 3.15 to 7 pixels out.
    const qreal outer = std::min(square.width(), square.height()) / 2.0 - 1;
    for (int i = 0; i < spokes; ++i) {
        QColor color = base;
        // Spoke i gets alpha 0.15+0.85*((i-phase) mod 12)/12. At phase 0, spoke 0 has alpha 0.15
        // and spoke 11 about 0.93, and each frame moves the brightest spoke one step on. Taking
        // `phase % spokes` keeps the sum non-negative for any non-negative phase.
        color.setAlphaF(0.15f + 0.85f * float((i + spokes - phase % spokes) % spokes) / float(spokes));
        painter->setPen(QPen(color, 1.6, Qt::SolidLine, Qt::RoundCap));
        painter->drawLine(QPointF(0, -outer * 0.45), QPointF(0, -outer));
        painter->rotate(360.0 / spokes);
    }
    painter->restore();
}

void syncWorkingCells(QAbstractItemView& table, int column, int workingRole, bool fadeText)
{
    QAbstractItemModel* model = table.model();
    for (int row = 0; row < model->rowCount(); ++row) {
        const QModelIndex index = model->index(row, column);
        const bool working = index.data(workingRole).toBool();
        QWidget* current = table.indexWidget(index);
        if (!working) {
            if (current)
                table.setIndexWidget(index, nullptr);
            continue;
        }
        // An existing cell is kept as it is, so its running wait goes on. Its icon and text are
        // not refreshed from the model.
        if (current)
            continue;
        auto* cell = new QWidget;
        cell->setObjectName(QStringLiteral("workingCell"));
        // Mouse events pass through the cell to the view underneath.
        cell->setAttribute(Qt::WA_TransparentForMouseEvents);
        auto* layout = new QHBoxLayout(cell);
        layout->setContentsMargins(4, 0, 4, 0);
        layout->setSpacing(6);
        auto* icon = new WorkingIcon(index.data(Qt::DecorationRole).value<QIcon>());
        // The slot is still hidden here, so the delay starts only once the view shows the cell.
        icon->setWorking(true);
        layout->addWidget(icon);
        auto* text = new QLabel(index.data(Qt::DisplayRole).toString());
        if (fadeText) {
            auto* opacity = new QGraphicsOpacityEffect(text);
            opacity->setOpacity(0.45);
            text->setGraphicsEffect(opacity);
        }
        layout->addWidget(text, 1);
        // The view takes the cell over. Passing nullptr, as above, removes the previous widget.
        table.setIndexWidget(index, cell);
    }
}
