#pragma once

#include "Ferrowind/BrowserCommands.h"
#include "Ferrowind/BrowserModel.h"
#include "Ferrowind/TableSort.h"

#include <QAbstractTableModel>
#include <QElapsedTimer>
#include <QHash>
#include <QIcon>
#include <QSet>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTimer>

#include <functional>
#include <optional>
#include <vector>

class QMenu;

// What one cell of the browser's table shows, by the kind of its row.
namespace BrowserCells {

enum class Tone { primary, secondary, orange, red };

struct Cell {
    QString text;
    std::optional<QString> help;
    std::optional<QString> symbol; // an icon before the text
    Tone tone = Tone::primary;
    bool struck = false;
    bool monospacedDigits = false;
    friend bool operator==(const Cell&, const Cell&) = default;
};

inline constexpr int columnCount = 6;
QString columnTitle(int column);
const TableSortColumns& sortColumns();
// The column's smallest and first width; the Name column has none of its own.
int minimumWidth(int column);
int idealWidth(int column);
// The Replication column shows only for a bucket that replicates in or out.
bool showsReplication(const std::optional<nuvelo::B2Bucket>& bucket);

QString rowSymbol(const nuvelo::B2FileVersion& entry);
// `bucket` gives a hidden file's state help; none while no bucket is open.
Cell cell(const nuvelo::B2FileVersion& entry, int column, const QString& prefix,
          const std::optional<nuvelo::B2Bucket>& bucket);

} // namespace BrowserCells

// The rows of the browser's listing in the table's order: the model's memoised sorted view. A page is inserted
// among the rows shown, so that the selection, the current row and a Shift range's start stay on their files; a
// new listing, mode or order replaces every row. The next page is fetched when the view asks for more.
class BrowserTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Role { IdRole = Qt::UserRole + 1, CellRole, InFlightRole, SpinningRole };

    explicit BrowserTableModel(BrowserModel& browser, QObject* parent = nullptr);

    // The order the rows stand in; a new order of many rows is sorted on the pool and shows once sorted.
    const SortOrder& order() const { return m_order; }
    void setOrder(const SortOrder& order);
    // Whether a new order is being sorted and not shown yet.
    bool isSorting() const { return m_wanted != m_order; }
    // Above this many rows a new order is sorted on the pool.
    static constexpr qsizetype backgroundSortRows = 5000;
    const nuvelo::B2FileVersion& entry(int row) const;
    // The row showing this identity, or -1.
    int rowOf(const QString& id) const;
    QString idAt(int row) const;
    int spinnerPhase() const { return m_phase; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    // Every role a delegate asks for at once, from one cell made once.
    void multiData(const QModelIndex& index, QModelRoleDataSpan roleDataSpan) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

Q_SIGNALS:
    // The rows were replaced (a new listing or mode): the view puts the selection back.
    void rowsReplaced();
    // A new order is shown.
    void orderShown();

private:
    void refresh();
    // Shows the rows in m_order, which has just changed: every row moves to its place in one layout change, taking
    // the selection and the current row along.
    void showOrder();
    // The roles that do not depend on the cell; none for the others.
    std::optional<QVariant> rowData(const nuvelo::B2FileVersion& row, int role) const;
    QVariant cellData(const BrowserCells::Cell& cell, int column, int role) const;
    // The symbols drawn in the cells, each made (and its pictures read) once, not once per paint.
    const QIcon& icon(const QString& symbol, std::optional<QColor> tint) const;
    // The listed rows from `firstNew` on have arrived; `sorted` is the whole new order.
    void insertPage(const std::vector<int>& sorted, qsizetype firstNew);
    void inFlightChanged();

    BrowserModel& m_browser;
    SortOrder m_order;
    SortOrder m_wanted; // the order asked for last; m_order until its sort is done
    std::vector<int> m_rows; // positions in listed()
    // What m_rows was made from: a page of the same entries epoch, mode and order is inserted, anything else resets.
    struct Shown {
        quint64 epoch = 0;
        BrowserModel::Mode mode = BrowserModel::Mode::current;
        SortOrder order;
        qsizetype listed = 0;
    };
    std::optional<Shown> m_shown;
    QHash<QString, qint64> m_inFlightSince; // ms on m_clock
    QElapsedTimer m_clock;
    QTimer m_frames;
    int m_phase = 0;
    mutable QHash<QString, QIcon> m_icons;
};

// Paints the cells: the name with its icon (a spinner once work on the row has lasted half a second), dimmed
// while the row is in flight; the others as text with an optional icon, in their tone.
class BrowserTableDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// The listing table: several rows selectable, header clicks re-sort, Return opens, Space previews, the context
// menu acts on the selection or the clicked row. The selection is kept by row identity across new listings.
class BrowserTable : public QTableView {
    Q_OBJECT
public:
    struct Hooks {
        std::function<void(const QSet<QString>& ids)> open;
        std::function<bool()> space;           // handled?
        std::function<void()> copy;            // Edit › Copy
        std::function<void()> paste;           // Edit › Paste
        std::function<std::vector<BrowserMenuEntry>(const QSet<QString>& ids)> rowMenu;
        std::function<void(int column)> headerClicked;
    };

    BrowserTable(BrowserTableModel* model, Hooks hooks, QWidget* parent = nullptr);

    BrowserTableModel* browserModel() const { return m_model; }
    const QSet<QString>& selectedIDs() const { return m_selection; }
    void setSelectedIDs(const QSet<QString>& ids);
    // The ids a right click at this viewport point acts on: the selection on a selected row, else the row alone;
    // empty off the rows.
    QSet<QString> menuIDs(const QPoint& viewportPoint) const;
    // The row menu for these ids, not yet shown (it deletes itself when closed).
    QMenu* makeRowMenu(const QSet<QString>& ids);
    void showSortIndicator(const SortOrder& order);

public Q_SLOTS:
    void copy();
    void paste();

Q_SIGNALS:
    void selectionIDsChanged();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void takeSelectionFromView();
    void applySelectionToView();

    BrowserTableModel* m_model;
    Hooks m_hooks;
    QSet<QString> m_selection;
    // The current (keyboard) row by identity, so that a new page or another order keeps it where it was.
    QString m_currentID;
    bool m_applying = false;
};

// Fills a menu with row-menu entries.
void fillBrowserMenu(QMenu* menu, const std::vector<BrowserMenuEntry>& entries);
