/*
 * Watches every widget in the application for left double-clicks on a horizontal header's
 * viewport. When the click lands on a column divider, it widens or narrows that column to fit its
 * contents. eventFilter passes the click to autoFitColumn, which uses columnNearestDivider to pick
 * the column. It acts only when the header shows a resize cursor or the click lies within
 * dividerSlop of the divider, and only for Interactive sections. measureIdealWidth finds the width
 * from the delegates' size hints, and the result is logged. installColumnFitMonitor adds at most
 * one such filter to an application.
 */
#include "ColumnAutoFit.h"

#include "ActivityLog.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QMouseEvent>
#include <QRandomGenerator>
#include <QTableView>

#include <algorithm>
#include <cmath>

ColumnAutoFit::ColumnAutoFit(ActivityLog& log, QObject* parent)
    : QObject(parent)
    , m_log(log)
{
    setObjectName(QStringLiteral("ColumnAutoFit"));
}

bool ColumnAutoFit::eventFilter(QObject* watched, QEvent* event)
{
    // Returning false lets every other event, and double-clicks on non-widgets, go on unchanged.
    if (event->type() != QEvent::MouseButtonDblClick || !watched->isWidgetType())
        return false;
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton)
        return false;
    auto* header = qobject_cast<QHeaderView*>(static_cast<QWidget*>(watched)->parentWidget());
    if (!header || header->viewport() != watched || header->orientation() != Qt::Horizontal)
        return false;
    // Returning true consumes the double-click, so the header does not also handle it once the
    // column has been fitted.
    return autoFitColumn(header, mouse->position().toPoint());
}

std::optional<int> ColumnAutoFit::columnNearestDivider(const QHeaderView* header, int x)
{
    // Visible sections are walked in visual order, and the one whose right edge is closest to x
    // wins. With edges at 100 and 180 and x at 150, the distances are 50 and 30, so the second
    // section is chosen. If every section is hidden, the result is empty.
    std::optional<int> best;
    int bestDistance = 0;
    for (int visual = 0; visual < header->count(); ++visual) {
        const int logical = header->logicalIndex(visual);
        if (logical < 0 || header->isSectionHidden(logical))
            continue;
        const int rightEdge = header->sectionViewportPosition(logical) + header->sectionSize(logical);
        const int distance = std::abs(rightEdge - x);
        // The strict comparison keeps the earlier visual section on a tie.
        if (!best || distance < bestDistance) {
            best = logical;
            bestDistance = distance;
        }
    }
    return best;
}

bool ColumnAutoFit::autoFitColumn(QHeaderView* header, const QPoint& position)
{
    auto* view = qobject_cast<QAbstractItemView*>(header->parentWidget());
    if (!view || !view->model())
        return false;
    const std::optional<int> column = columnNearestDivider(header, position.x());
    if (!column)
        return false;
    const int rightEdge = header->sectionViewportPosition(*column) + header->sectionSize(*column);
    const auto isResizeShape = [](const QWidget* widget) {
        return widget->testAttribute(Qt::WA_SetCursor)
            && (widget->cursor().shape() == Qt::SplitHCursor || widget->cursor().shape() == Qt::SizeHorCursor);
    };
    // A resize cursor means the header has already judged the pointer to be on a divider; without
    // one, the pixel distance has to decide.
    const bool resizeCursor = isResizeShape(header->viewport()) || isResizeShape(header);
    if (!resizeCursor && std::abs(rightEdge - position.x()) > dividerSlop)
        return false;
    // Sections in other resize modes have their size set by the header, so a manual resize would
    // be overridden or refused.
    if (header->sectionResizeMode(*column) != QHeaderView::Interactive)
        return false;

    QElapsedTimer clock;
    clock.start();
    const Measurement measured = measureIdealWidth(view, header, *column);
    header->resizeSection(*column, measured.width);

    const QString title = view->model()->headerData(*column, Qt::Horizontal, Qt::DisplayRole).toString();
    const int rows = view->model()->rowCount(view->rootIndex());
    m_log.record(nuvelo::B2LogLevel::debug, QStringLiteral("table"),
                 QStringLiteral("Fitted the %1 column to %2 points from %3 of %4 rows in %5 ms")
                     .arg(title)
                     .arg(header->sectionSize(*column))
                     .arg(measured.rowsMeasured)
                     .arg(rows)
                     .arg(clock.elapsed()));
    return true;
}

ColumnAutoFit::Measurement ColumnAutoFit::measureIdealWidth(const QAbstractItemView* view, const QHeaderView* header,
                                                            int column)
{
    Measurement result;
    // Starting from the header's own hint keeps the column at least as wide as its title needs.
    result.width = header->sectionSizeHint(column);
    const QAbstractItemModel* model = view->model();
    const QModelIndex root = view->rootIndex();
    const int rows = model->rowCount(root);

    QStyleOptionViewItem option;
    option.initFrom(view);
    option.font = view->font();
    option.fontMetrics = QFontMetrics(view->font());
    option.decorationSize = view->iconSize().isValid() ? view->iconSize() : QSize(16, 16);
    // With no eliding, the delegates report the full width of their text rather than a shortened
    // one.
    option.textElideMode = Qt::ElideNone;
    option.features = QStyleOptionViewItem::HasDisplay | QStyleOptionViewItem::HasDecoration;

    const auto measure = [&](int row) {
        const QModelIndex index = model->index(row, column, root);
        QAbstractItemDelegate* delegate = view->itemDelegateForIndex(index);
        // Rows without a delegate add no width and are not counted in rowsMeasured.
        if (!delegate)
            return;
        result.width = std::max(result.width, delegate->sizeHint(option, index).width());
        ++result.rowsMeasured;
    };

    // Rows on screen first, all of them; then a random sample of the rest within the budget, so that a pass
    // cut short has looked all over the table.
    const QRect visible = view->viewport()->rect();
    QList<int> offscreen;
    // Every row is checked for visibility, and every visible row is measured whatever the budget.
    // Only the offscreen rows are limited.
    for (int row = 0; row < rows; ++row) {
        const QRect rect = view->visualRect(model->index(row, column, root));
        if (rect.isValid() && rect.intersects(visible))
            measure(row);
        else
            offscreen.append(row);
    }
    std::shuffle(offscreen.begin(), offscreen.end(), *QRandomGenerator::global());
    QElapsedTimer budget;
    budget.start();
    for (const int row : std::as_const(offscreen)) {
        // The budget is checked before each row, so the first offscreen row is measured even if
        // that one row runs past it.
        if (budget.elapsed() > offscreenBudgetMs)
            break;
        measure(row);
    }

    // One extra point leaves room for the grid line drawn at the cell's edge.
    if (const auto* table = qobject_cast<const QTableView*>(view); table && table->showGrid())
        result.width += 1;
    // The width is clamped to the header's minimum and maximum section sizes.
    if (result.width <= header->minimumSectionSize())
        result.width = header->minimumSectionSize();
    if (header->maximumSectionSize() < result.width)
        result.width = header->maximumSectionSize();
    return result;
}

void installColumnFitMonitor(QApplication& application, ActivityLog& log)
{
    // The object name set in the constructor identifies an already installed filter, so a second
    // call does nothing.
    if (application.findChild<ColumnAutoFit*>(QStringLiteral("ColumnAutoFit"), Qt::FindDirectChildrenOnly))
        return;
    // The application is the filter's parent and so owns it.
    application.installEventFilter(new ColumnAutoFit(log, &application));
}
