#pragma once

#include <QIcon>
#include <QTimer>
#include <QWidget>

#include <functional>

class QAbstractItemView;

class QPainter;

// The 16-pixel icon slot at the start of a row that turns into a spinner once work on the row has lasted
// half a second, so that short operations never make the row flicker.
class WorkingIcon : public QWidget {
    Q_OBJECT

public:
    static constexpr int slotWidth = 16;
    static constexpr int spinnerDelayMs = 500;

    explicit WorkingIcon(const QIcon& icon = {}, QWidget* parent = nullptr);

    void setIcon(const QIcon& icon);
    bool isWorking() const { return m_working; }
    // Each change restarts the wait; turning work off shows the icon again at once.
    void setWorking(bool working);
    // Whether the spinner shows (rather than the icon).
    bool isSpinning() const { return m_spinning; }

    QSize sizeHint() const override;

    // The spinner as the slot draws it, for views that paint their rows themselves; `phase` counts frames.
    static void paintSpinner(QPainter* painter, const QRect& square, const QColor& color, int phase);
    static constexpr int frameIntervalMs = 80;

    // Milliseconds on a monotonic clock; tests hand in their own. The wait is measured on it, so a timer that
    // fires early or late never shortens or stretches the half second.
    using Clock = std::function<qint64()>;
    void setClock(Clock clock);

Q_SIGNALS:
    void spinningChanged(bool spinning);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void restart();
    void delayEnded();
    void setSpinning(bool spinning);

    QIcon m_icon;
    bool m_working = false;
    bool m_spinning = false;
    int m_phase = 0;
    Clock m_clock;
    qint64 m_workStartedAt = 0;
    QTimer m_delay; // "spinnerDelay"

    QTimer m_frames;
};

// Keeps, over each cell of `column` whose `workingRole` is true, the row's icon as a working icon with the row's
// text beside it (faded when `fadeText`, for rows on their way out), and takes it away from the other rows.
void syncWorkingCells(QAbstractItemView& table, int column, int workingRole, bool fadeText);
