/*
 * Presents the queue's transfers as a flat list model and merges per-record change signals into a
 * small number of view updates. The queue's append and reset signals bracket row insertions and
 * model resets. Each recordChanged only marks the record dirty and arms a zero-interval timer.
 * flush then compares every dirty record with its cached Row: a row whose state or height class
 * moved is announced at once, while a pure progress change waits until kRowInterval has passed
 * since that row's last announcement, with m_due rearmed for the earliest held row. The cached
 * rows also keep a running count of ended transfers, which the panel reads for "Clear Finished".
 */
#include "Ferrowind/TransfersModel.h"

#include "Ferrowind/TransferQueue.h"
#include "Ferrowind/TransfersView.h"

#include <QElapsedTimer>

#include <algorithm>

#include <limits>

TransfersModel::TransfersModel(TransferQueue& queue, QObject* parent) : QAbstractListModel(parent), m_queue(queue)
{
    // The elapsed timer is shared into the lambda, so the default clock keeps running after the
    // constructor returns; setClock can replace it later.
    auto steady = std::make_shared<QElapsedTimer>();
    steady->start();
    m_clock = [steady] { return steady->elapsed(); };
    // m_due wakes flush for rows held back by the interval. m_soon, at interval 0, runs flush on
    // the next turn of the event loop after a burst of markChanged calls.
    m_due.setSingleShot(true);
    connect(&m_due, &QTimer::timeout, this, &TransfersModel::flush);
    m_soon.setSingleShot(true);
    m_soon.setInterval(0);
    connect(&m_soon, &QTimer::timeout, this, &TransfersModel::flush);

    connect(&queue, &TransferQueue::aboutToAppend, this, [this](int first, int last) {
        // appended carries no range, so the first row is remembered here and the append handler
        // walks from it to the end of the list.
        m_appendingFrom = first;
        beginInsertRows({}, first, last);
    });
    connect(&queue, &TransferQueue::appended, this, [this] {
        const auto& transfers = m_queue.transfers();
        // The walk runs to transfers.size() rather than to the announced last row, so the rows
        // cached are exactly those the queue now holds past m_appendingFrom.
        for (int index = m_appendingFrom; index < transfers.size(); ++index) {
            Transfer* added = transfers[index].get();
            const Row row = rowFor(*added, index);
            // m_ended counts inactive rows. A transfer that is already ended when appended makes
            // anyEnded true straight away.
            m_ended += row.active ? 0 : 1;
            m_rows.insert(added, row);
        }
        endInsertRows();
        // Rows came, so the empty page and the "Clear Finished" button may need to change.
        Q_EMIT statesChanged();
    });
    connect(&queue, &TransferQueue::aboutToReset, this, [this] { beginResetModel(); });
    connect(&queue, &TransferQueue::reset, this, [this] {
        // The cache is rebuilt before endResetModel, so a view querying the model as the reset
        // ends already sees the new rows.
        rebuildRows();
        endResetModel();
        Q_EMIT statesChanged();
    });
    // One connection for every record the queue lists, not one per record: thousands are queued at once.
    connect(&queue, &TransferQueue::recordChanged, this, &TransfersModel::markChanged);
    // The queue may already hold transfers when the model is made. No begin/end bracketing is
    // needed because no view is attached yet.
    rebuildRows();
}

QString TransfersModel::heightClass(const Transfer& transfer)
{
    // Only running and failed rows get a class of their own. Every other state shares the empty
    // class and so shares one cached height. Example: a failed transfer with parts uploaded and
    // message "timeout" gives "failed parts timeout".
    switch (transfer.state().value) {
    case Transfer::State::running:
        return QStringLiteral("running");
    case Transfer::State::failed:
        return QStringLiteral("failed ") + (TransfersView::failedPartsText(transfer) ? QStringLiteral("parts ")
                                                                                      : QString()) +
               transfer.state().message;
    default:
        return QString();
    }
}

TransfersModel::Row TransfersModel::rowFor(const Transfer& transfer, int index) const
{
    Row row;
    row.index = index;
    row.state = int(transfer.state().value);
    row.active = transfer.isActive();
    row.heightClass = heightClass(transfer);
    return row;
}

void TransfersModel::rebuildRows()
{
    m_rows.clear();
    // The dirty set is emptied too, because after a reset its pointers may name transfers that are
    // no longer listed.
    m_dirty.clear();
    m_ended = 0;
    const auto& transfers = m_queue.transfers();
    for (int index = 0; index < transfers.size(); ++index) {
        const Row row = rowFor(*transfers[index], index);
        m_ended += row.active ? 0 : 1;
        m_rows.insert(transfers[index].get(), row);
    }
}

void TransfersModel::markChanged(Transfer* transfer)
{
    // A record with no cached row, such as one changing before its append is reported, is ignored;
    // it is read fresh when its row is built.
    if (!m_rows.contains(transfer))
        return;
    m_dirty.insert(transfer);
    // The timer is started only when idle, so every change in one turn of the loop shares a single
    // flush.
    if (!m_soon.isActive())
        m_soon.start();
}

void TransfersModel::flush()
{
    // flush also runs from m_due. Stopping m_soon prevents a second pass over records already
    // handled here.
    m_soon.stop();
    const qint64 now = m_clock();
    bool states = false;
    bool heights = false;
    qint64 nextDue = std::numeric_limits<qint64>::max();
    QSet<Transfer*> held;
    // std::exchange empties m_dirty before the loop, so markChanged calls made from dataChanged
    // handlers gather for the next flush instead of altering this loop.
    for (Transfer* transfer : std::exchange(m_dirty, {})) {
        const auto it = m_rows.find(transfer);
        if (it == m_rows.end())
            continue;
        Row& row = *it;
        const bool stateMoved = row.state != int(transfer->state().value);
        const QString height = heightClass(*transfer);
        const bool heightMoved = height != row.heightClass;
        // Only a pure progress change inside the interval is held. Example: a row announced at
        // 1000 ms that changes again at 1100 ms is held until 1250 ms. A state change or a first
        // announcement goes through at once.
        if (!stateMoved && !heightMoved && row.announced && now - row.lastAnnounced < kRowInterval) {
            // Newest figures win: the row is announced once its interval is over.
            held.insert(transfer);
            nextDue = std::min(nextDue, row.lastAnnounced + kRowInterval);
            continue;
        }
        if (stateMoved) {
            const bool active = transfer->isActive();
            // Example: a running (active) row that finishes (inactive) adds 1 - 0 = 1 to m_ended;
            // a resumed row subtracts 1.
            m_ended += int(row.active) - int(active);
            row.active = active;
            row.state = int(transfer->state().value);
            states = true;
        }
        if (heightMoved) {
            row.heightClass = height;
            heights = true;
        }
        row.lastAnnounced = now;
        row.announced = true;
        // row.index is the position stored when the row was built or appended.
        const QModelIndex at = index(row.index);
        Q_EMIT dataChanged(at, at);
    }
    if (!held.isEmpty()) {
        // Held records go back into m_dirty, so a later markChanged for them adds nothing and the
        // m_due flush examines them again with their newest figures.
        m_dirty = held;
        // The wait is at least 1 ms. Example: nextDue 1250 and now 1100 give a wait of 150 ms.
        const qint64 wait = std::max<qint64>(1, nextDue - now);
        // The timer restarts only if it is idle or would fire later than needed, so the earliest
        // held row is never delayed by a later one.
        if (!m_due.isActive() || m_due.remainingTime() > wait)
            m_due.start(int(wait));
    }
    // The signals are emitted once per flush after the loop, however many rows moved.
    if (heights)
        Q_EMIT heightsChanged();
    if (states)
        Q_EMIT statesChanged();
}

int TransfersModel::rowCount(const QModelIndex& parent) const
{
    // The count is read from the queue, not from m_rows. A flat list has no children, so a valid
    // parent has none.
    return parent.isValid() ? 0 : int(m_queue.transfers().size());
}

Transfer* TransfersModel::transferAt(int row) const
{
    const auto& transfers = m_queue.transfers();
    // Out-of-range rows, including -1 from an invalid index, yield null.
    return row >= 0 && row < transfers.size() ? transfers[row].get() : nullptr;
}

QString TransfersModel::accessibleText(const Transfer& transfer)
{
    QString state;
    switch (transfer.state().value) {
    case Transfer::State::waiting:
        state = QStringLiteral("waiting");
        break;
    case Transfer::State::running:
        state = transfer.kind() == Transfer::Kind::upload ? QStringLiteral("uploading") : QStringLiteral("downloading");
        break;
    case Transfer::State::finished:
        state = QStringLiteral("done");
        break;
    case Transfer::State::skipped:
        state = QStringLiteral("skipped");
        break;
    case Transfer::State::cancelled:
        state = QStringLiteral("cancelled");
        break;
    case Transfer::State::failed:
        state = QStringLiteral("failed");
        break;
    }
    QString detail = TransfersView::detailText(transfer);
    // In detailText a failure's parts line sits on its own line; here it is joined with a comma so
    // the whole entry reads as one sentence.
    detail.replace(QLatin1Char('\n'), QStringLiteral(", "));
    return transfer.displayName() + QStringLiteral(", ") + state + QStringLiteral(", ") + detail;
}

QVariant TransfersModel::data(const QModelIndex& index, int role) const
{
    const Transfer* transfer = transferAt(index.row());
    // An invalid index has row -1, so transferAt already returns null for it.
    if (!transfer || index.parent().isValid())
        return {};
    if (role == Qt::DisplayRole)
        return transfer->displayName();
    if (role == Qt::AccessibleTextRole)
        return accessibleText(*transfer);
    return {};
}
