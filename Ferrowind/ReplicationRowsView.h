#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QListView>

#include <algorithm>

// A list of a few hundred rows inside a pane that itself scrolls: as tall as its first rows need, up to a limit,
// then it scrolls on its own. No widget is made per row, and only the rows in sight are painted.
class ReplicationRowsView : public QListView {
    Q_OBJECT

public:
    ReplicationRowsView(int heightLimit, QWidget* parent = nullptr);

    int heightLimit() const { return m_limit; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void rowsInserted(const QModelIndex& parent, int start, int end) override;
    void rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) override;
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                     const QList<int>& roles = QList<int>()) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // The rows' height, counted only until it reaches the limit.
    int rowsHeight() const;
    void heightMayChange();

    int m_limit;
    int m_shownHeight = -1;
};

// The rows of such a list, held as values. setRows brings the list to new rows in place: the rows both share at the
// start and at the end stay where they are (and with them the selection and the place scrolled to); only the rows
// between are changed, removed or inserted.
template <class Row>
class ReplicationRowsModel : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(m_rows.size()); }
    const QList<Row>& rows() const { return m_rows; }
    const Row& row(int index) const { return m_rows.at(index); }
    const Row* rowAt(const QModelIndex& index) const
    {
        return index.isValid() && index.row() < m_rows.size() ? &m_rows.at(index.row()) : nullptr;
    }

    void setRows(const QList<Row>& next)
    {
        if (m_rows.constData() == next.constData() && m_rows.size() == next.size())
            return;
        const qsizetype shorter = std::min(m_rows.size(), next.size());
        qsizetype head = 0;
        while (head < shorter && m_rows.at(head) == next.at(head))
            ++head;
        qsizetype tail = 0;
        while (tail < shorter - head && m_rows.at(m_rows.size() - 1 - tail) == next.at(next.size() - 1 - tail))
            ++tail;
        const qsizetype oldEnd = m_rows.size() - tail;
        const qsizetype newEnd = next.size() - tail;
        const qsizetype replaced = std::min(oldEnd, newEnd) - head;
        if (replaced > 0) {
            for (qsizetype i = head; i < head + replaced; ++i)
                m_rows[i] = next.at(i);
            Q_EMIT dataChanged(index(int(head)), index(int(head + replaced - 1)));
        }
        const qsizetype from = head + std::max<qsizetype>(replaced, 0);
        if (oldEnd > newEnd) {
            beginRemoveRows({}, int(from), int(oldEnd - 1));
            m_rows.remove(from, oldEnd - from);
            endRemoveRows();
        } else if (newEnd > oldEnd) {
            beginInsertRows({}, int(from), int(newEnd - 1));
            m_rows.insert(from, newEnd - from, Row());
            std::copy(next.begin() + from, next.begin() + newEnd, m_rows.begin() + from);
            endInsertRows();
        }
        m_rows = next; // the same rows now; share the caller's copy
    }

private:
    QList<Row> m_rows;
};
