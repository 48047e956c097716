#pragma once

#include "Ferrowind/BrowserCommands.h"
#include "Ferrowind/BrowserModel.h"
#include "Ferrowind/BrowserRows.h"
#include "Ferrowind/BrowserSelection.h"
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
#include <string>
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

    const BrowserModel& browser() const { return m_browser; }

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
    // The row's position in the browser's listed rows.
    int positionAt(int row) const { return m_rows.at(static_cast<size_t>(row)); }
    // The rows shown are the browser's listing of the moment (not one it has just replaced).
    bool showsListing() const;
    // The folder the rows shown were listed from; none before the first rows.
    struct Folder {
        std::string bucketID;
        QString prefix;
        BrowserModel::Mode mode = BrowserModel::Mode::current;
        friend bool operator==(const Folder&, const Folder&) = default;
    };
    std::optional<Folder> shownFolder() const;
    // The rows shown are the browser's whole listing: its last page is in and no page is on its way.
    bool listingWhole() const;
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
    // The folder the browser lists now.
    Folder browserFolder() const;

    BrowserModel& m_browser;
    SortOrder m_order;
    SortOrder m_wanted; // the order asked for last; m_order until its sort is done
    std::vector<int> m_rows; // positions in m_listed
    // The listing m_rows was made from: the browser's listed() until it replaces it, so that the rows shown can
    // still be read while the replacement is announced.
    BrowserRows m_listed;
    // What m_rows was made from: a page of the same entries epoch, mode and order is inserted, anything else resets.
    struct Shown {
        quint64 epoch = 0;
        BrowserModel::Mode mode = BrowserModel::Mode::current;
        SortOrder order;
        qsizetype listed = 0;
        Folder folder;
    };
    mutable std::optional<Shown> m_shown; // its epoch follows a listing set again unchanged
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
// menu acts on the selection or the clicked row. The selection is the view's own and nothing else: what is
// highlighted is what the commands act on. When new rows replace the listing (a reload, another folder), the
// identities that were selected are kept aside, acting on nothing, and each is selected again when its row
// arrives; a selection the user makes, or one set here, drops them. The current (keyboard) row follows its file
// the same way; while that file is not listed, the row now in its place in the same folder stands in for it, once
// that row is listed (until then no row is current, and the keys start from the top).
class BrowserTable : public QTableView {
    Q_OBJECT
public:
    using RowSet = BrowserSelection::RowSet;
    struct Hooks {
        std::function<void(const RowSet& rows)> open;
        std::function<bool()> space;           // handled?
        std::function<void()> copy;            // Edit › Copy
        std::function<void()> paste;           // Edit › Paste
        std::function<std::vector<BrowserMenuEntry>(const RowSet& rows)> rowMenu;
        std::function<void(int column)> headerClicked;
    };

    BrowserTable(BrowserTableModel* model, Hooks hooks, QWidget* parent = nullptr);

    BrowserTableModel* browserModel() const { return m_model; }
    // The highlighted rows, by their positions in the listing.
    RowSet selectedRows() const;
    QSet<QString> selectedIDs() const;
    // Highlights the rows of these identities; those not listed are selected when their rows arrive.
    void setSelectedIDs(const QSet<QString>& ids);
    // The rows a menu at this viewport point acts on: the selection on a selected row, else the row alone; none
    // off the rows.
    RowSet menuRows(const QPoint& viewportPoint) const;
    // The row menu for these rows, not yet shown (it deletes itself when closed).
    QMenu* makeRowMenu(const RowSet& rows);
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
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                         const QEvent* event = nullptr) const override;

private:
    // The rows are about to be replaced: the selected identities are kept aside.
    void keepSelection();
    // Selects the kept identities whose rows are among `first` to `last` (all rows: -1), and puts the current
    // row and the Shift anchor back on their files.
    void selectArrived(int first, int last);
    // Puts the current row back on its file, or on the row standing in for it; else on `otherwise`.
    void placeCurrent(const QModelIndex& otherwise);
    // Something of the rows shown before a reset is still to come back.
    bool awaitingRows() const;
    // The current row is not on the file it was last moved to (that file is yet to arrive, or gone).
    bool currentAwaited() const;
    // Where the current row goes while its file is not listed: the row now in its place once that row is listed
    // (the last row when the whole listing ends before it), in the folder it was in; -1 in another folder, with
    // no rows, or while its place is on a page still to come.
    int currentLandingRow() const;
    // The user acted from the current row: it is where the keyboard goes on from.
    void adoptCurrent();
    void popUpMenu(QContextMenuEvent* event);

    BrowserTableModel* m_model;
    Hooks m_hooks;
    // Identities selected when their rows left; selected again when they come back.
    QSet<QString> m_kept;
    // The current (keyboard) row by identity, so that a new page or another order keeps it where it was.
    QString m_currentID;
    // The current row's place when the rows were last replaced, while it was on its file.
    struct CurrentPlace {
        BrowserTableModel::Folder folder;
        int row = 0;
    };
    std::optional<CurrentPlace> m_currentPlace;
    // Where a Shift range starts, by identity. Qt keeps its own anchor to itself and loses it when the rows are
    // reset, so it is followed here as Qt sets it and put back when its row returns.
    mutable QString m_anchorID;
    mutable bool m_anchorLost = false;
    bool m_placingAnchor = false;
    bool m_applying = false;
};

// Fills a menu with row-menu entries.
void fillBrowserMenu(QMenu* menu, const std::vector<BrowserMenuEntry>& entries);
