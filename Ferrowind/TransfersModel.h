#pragma once

#include <QAbstractListModel>
#include <QHash>
#include <QSet>
#include <QTimer>

#include <functional>

class Transfer;
class TransferQueue;

// The queue's transfers as list rows for the transfers panel. A record's changes are gathered and announced
// once per row on the next turn of the event loop, and a row's progress at most every `kRowInterval`
// milliseconds: a change of state is announced at once.
class TransfersModel : public QAbstractListModel {
    Q_OBJECT
public:
    static constexpr qint64 kRowInterval = 250;
    // Milliseconds of a steady clock; tests hand in their own.
    using Clock = std::function<qint64()>;

    explicit TransfersModel(TransferQueue& queue, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    // Qt::DisplayRole: the name; Qt::AccessibleTextRole: the name, the state and the detail line.
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Transfer* transferAt(int row) const;
    TransferQueue& queue() const { return m_queue; }
    void setClock(Clock clock) { m_clock = std::move(clock); }
    // Whether some listed transfer has ended: what "Clear Finished" acts on. Kept as states change.
    bool anyEnded() const { return m_ended > 0; }
    // What decides a row's height: its state, and for a failure its message and parts line.
    static QString heightClass(const Transfer& transfer);
    static QString accessibleText(const Transfer& transfer);

Q_SIGNALS:
    // Some transfer's state changed, or rows came or went: whether "Clear Finished" applies may have too.
    void statesChanged();
    // Some row's height class changed: the view lays its rows out again.
    void heightsChanged();

private:
    struct Row {
        int index = 0;
        int state = 0; // Transfer::State::Case
        bool active = true;
        QString heightClass;
        qint64 lastAnnounced = 0;
        bool announced = false;
    };
    Row rowFor(const Transfer& transfer, int index) const;
    void rebuildRows();
    void markChanged(Transfer* transfer);
    void flush();

    TransferQueue& m_queue;
    Clock m_clock;
    QHash<Transfer*, Row> m_rows;
    QSet<Transfer*> m_dirty;
    int m_ended = 0;
    int m_appendingFrom = 0; // the first row of the insertion under way
    QTimer m_soon; // the next turn of the event loop: a timer, where a posted call would wake the loop each time
    QTimer m_due;  // for rows held back by the interval
};
