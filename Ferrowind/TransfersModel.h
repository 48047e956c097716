#pragma once

#include <QAbstractListModel>
#include <QHash>
#include <QSet>

class Transfer;
class TransferQueue;

// The queue's transfers as list rows for the transfers panel. A record's changes are gathered and announced
// once per row on the next turn of the event loop.
class TransfersModel : public QAbstractListModel {
    Q_OBJECT
public:
    explicit TransfersModel(TransferQueue& queue, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Transfer* transferAt(int row) const;
    TransferQueue& queue() const { return m_queue; }

Q_SIGNALS:
    // Some transfer's state changed: whether "Clear Finished" applies may have too.
    void statesChanged();

private:
    void watch(Transfer* transfer);
    void rebuildRows();
    void markChanged(Transfer* transfer);
    void flush();

    TransferQueue& m_queue;
    QHash<Transfer*, int> m_rows;
    QSet<Transfer*> m_dirty;
    bool m_flushQueued = false;
};
