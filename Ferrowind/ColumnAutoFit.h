#pragma once

#include <QObject>

#include <optional>

class ActivityLog;
class QAbstractItemView;
class QApplication;
class QHeaderView;
class QPoint;

// A double click on the divider at the right edge of a column in any table's header fits that column to
// its content: the widest of the header title and the cells, within the column's limits. Installed once
// at start-up for the whole application; each fit writes a debug line to the activity log.
class ColumnAutoFit : public QObject {
    Q_OBJECT

public:
    static constexpr int dividerSlop = 2;
    static constexpr int offscreenBudgetMs = 100;

    ColumnAutoFit(ActivityLog& log, QObject* parent = nullptr);

    // Fits the column whose divider lies at `position` (header viewport coordinates); false when the
    // click is not on the divider of a column the person may resize.
    bool autoFitColumn(QHeaderView* header, const QPoint& position);

    // The visible column whose right edge is nearest to x (header viewport coordinates); of two at the
    // same distance, the left one.
    static std::optional<int> columnNearestDivider(const QHeaderView* header, int x);

    struct Measurement {
        int rowsMeasured = 0;
        int width = 0;
    };
    // Cells on screen are all measured; the others in random order until the time budget is spent.
    static Measurement measureIdealWidth(const QAbstractItemView* view, const QHeaderView* header, int column);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    ActivityLog& m_log;
};

// Installs the fitting for every header of the application; a second call does nothing.
void installColumnFitMonitor(QApplication& application, ActivityLog& log);
