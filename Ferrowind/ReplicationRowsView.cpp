#include "ReplicationRowsView.h"

#include <QResizeEvent>
#include <QScrollBar>

ReplicationRowsView::ReplicationRowsView(int heightLimit, QWidget* parent) : QListView(parent), m_limit(heightLimit)
{
    setMaximumHeight(heightLimit);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(QAbstractItemView::SingleSelection);
    // Laid out in one pass: a layout spread over batches would shrink the scroll range while it runs and lose the
    // place the person scrolled to. A pass costs a size per row, which is a font height here, not a text layout
    // (only the few rows that carry a reason wrap it).
    setLayoutMode(QListView::SinglePass);
    setResizeMode(QListView::Adjust);
}

int ReplicationRowsView::rowsHeight() const
{
    if (!model())
        return 0;
    const int rows = model()->rowCount(rootIndex());
    if (rows == 0)
        return 0;
    int height = 0;
    if (uniformItemSizes())
        return std::min<qint64>(qint64(sizeHintForIndex(model()->index(0, modelColumn(), rootIndex())).height()
                                       + 2 * spacing()) * rows,
                                m_limit);
    for (int row = 0; row < rows && height < m_limit; ++row)
        height += sizeHintForIndex(model()->index(row, modelColumn(), rootIndex())).height() + 2 * spacing();
    return std::min(height, m_limit);
}

QSize ReplicationRowsView::sizeHint() const
{
    const int frame = 2 * frameWidth();
    return {QListView::sizeHint().width(), std::min(m_limit, rowsHeight() + frame)};
}

QSize ReplicationRowsView::minimumSizeHint() const
{
    return {QListView::minimumSizeHint().width(), std::min(sizeHint().height(), 3 * fontMetrics().height())};
}

void ReplicationRowsView::heightMayChange()
{
    const int height = rowsHeight();
    if (height == m_shownHeight)
        return;
    m_shownHeight = height;
    updateGeometry();
}

void ReplicationRowsView::rowsInserted(const QModelIndex& parent, int start, int end)
{
    QListView::rowsInserted(parent, start, end);
    heightMayChange();
}

void ReplicationRowsView::rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end)
{
    QListView::rowsAboutToBeRemoved(parent, start, end);
    // Measured once the rows have gone.
    QMetaObject::invokeMethod(this, &ReplicationRowsView::heightMayChange, Qt::QueuedConnection);
}

void ReplicationRowsView::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                                      const QList<int>& roles)
{
    QListView::dataChanged(topLeft, bottomRight, roles);
    heightMayChange();
}

void ReplicationRowsView::resizeEvent(QResizeEvent* event)
{
    QListView::resizeEvent(event);
    if (event->oldSize().width() != event->size().width())
        heightMayChange();
}
