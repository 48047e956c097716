#include "Ferrowind/TransfersModel.h"

#include "Ferrowind/TransferQueue.h"

#include <QTimer>

TransfersModel::TransfersModel(TransferQueue& queue, QObject* parent) : QAbstractListModel(parent), m_queue(queue)
{
    connect(&queue, &TransferQueue::aboutToAppend, this, [this](int row) { beginInsertRows({}, row, row); });
    connect(&queue, &TransferQueue::appended, this, [this] {
        Transfer* added = m_queue.transfers().last().get();
        m_rows.insert(added, int(m_queue.transfers().size()) - 1);
        watch(added);
        endInsertRows();
        Q_EMIT statesChanged();
    });
    connect(&queue, &TransferQueue::aboutToReset, this, [this] { beginResetModel(); });
    connect(&queue, &TransferQueue::reset, this, [this] {
        rebuildRows();
        endResetModel();
        Q_EMIT statesChanged();
    });
    rebuildRows();
    for (const auto& transfer : queue.transfers())
        watch(transfer.get());
}

void TransfersModel::watch(Transfer* transfer)
{
    connect(transfer, &Transfer::changed, this, [this, transfer] { markChanged(transfer); });
}

void TransfersModel::rebuildRows()
{
    m_rows.clear();
    m_dirty.clear();
    const auto& transfers = m_queue.transfers();
    for (int row = 0; row < transfers.size(); ++row)
        m_rows.insert(transfers[row].get(), row);
}

void TransfersModel::markChanged(Transfer* transfer)
{
    if (!m_rows.contains(transfer))
        return;
    m_dirty.insert(transfer);
    if (!m_flushQueued) {
        m_flushQueued = true;
        QTimer::singleShot(0, this, &TransfersModel::flush);
    }
}

void TransfersModel::flush()
{
    m_flushQueued = false;
    const QSet<Transfer*> dirty = std::exchange(m_dirty, {});
    for (Transfer* transfer : dirty) {
        const auto it = m_rows.constFind(transfer);
        if (it == m_rows.cend())
            continue;
        const QModelIndex at = index(*it);
        Q_EMIT dataChanged(at, at);
    }
    if (!dirty.isEmpty())
        Q_EMIT statesChanged();
}

int TransfersModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_queue.transfers().size());
}

Transfer* TransfersModel::transferAt(int row) const
{
    const auto& transfers = m_queue.transfers();
    return row >= 0 && row < transfers.size() ? transfers[row].get() : nullptr;
}

QVariant TransfersModel::data(const QModelIndex& index, int role) const
{
    const Transfer* transfer = transferAt(index.row());
    if (!transfer || index.parent().isValid())
        return {};
    if (role == Qt::DisplayRole)
        return transfer->displayName();
    return {};
}
