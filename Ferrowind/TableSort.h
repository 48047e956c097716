#pragma once

#include "BackgroundTask.h"
#include "Settings.h"

#include <QCollator>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSortFilterProxyModel>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <optional>

class QHeaderView;

// Stored sort order of each table: "table.<pane>.sort", the empty text meaning the table's default.
inline const SettingKey<QString> kTableLogSort{"table.log.sort", QString()};
inline const SettingKey<QString> kTableBucketsSort{"table.buckets.sort", QString()};
inline const SettingKey<QString> kTableStorageSort{"table.storage.sort", QString()};
inline const SettingKey<QString> kTableKeysSort{"table.keys.sort", QString()};
inline const SettingKey<QString> kTableReplicationsSort{"table.replications.sort", QString()};
inline const SettingKey<QString> kTableSearchSort{"table.search.sort", QString()};
// The browser stores one order per bucket under this prefix followed by "<accountID>.<bucketID>".
inline constexpr char kTableBrowserSortPrefix[] = "table.browser.sort.";
QString browserSortKey(const QString& accountID, const QString& bucketID);
// The stored sort text of one bucket, empty when none is stored.
QString browserSortString(const QString& accountID, const QString& bucketID, const Settings& settings);
// Every stored browser sort key of one account ("table.browser.sort.<accountID>.<bucketID>"), in no order.
QStringList browserSortKeys(const QString& accountID, const Settings& settings);

// The order of names in a file manager: runs of digits by their value, the rest without regard to case, exact
// text last. Written out because the platform collator ignores numbers in the C locale.
int fileNameOrder(const QString& a, const QString& b);
// A text whose plain comparison (QString::compare, case-sensitive) orders names as fileNameOrder does before
// its last tie-break on the exact text: made once per name, so that sorting many names collates none of them.
QString fileNameSortKey(const QString& name);

// Column layout of each table (order, widths, hidden columns) in the header's own encoding.
inline const SettingKey<QString> kTableLogColumns{"table.log.columns", QString()};
inline const SettingKey<QString> kTableBucketsColumns{"table.buckets.columns", QString()};
inline const SettingKey<QString> kTableBrowserColumns{"table.browser.columns", QString()};
inline const SettingKey<QString> kTableStorageColumns{"table.storage.columns", QString()};
inline const SettingKey<QString> kTableKeysColumns{"table.keys.columns", QString()};
inline const SettingKey<QString> kTableReplicationsColumns{"table.replications.columns", QString()};
inline const SettingKey<QString> kTableSearchColumns{"table.search.columns", QString()};

// One comparator of a sort order: a model column and its direction.
struct SortKey {
    int column = 0;
    Qt::SortOrder order = Qt::AscendingOrder;
    friend bool operator==(const SortKey&, const SortKey&) = default;
};
using SortOrder = QList<SortKey>;

// The sortable columns of one table: each identifier (its name in the stored text) with the model
// column it sorts, and the default order (the default identifier's column, ascending).
class TableSortColumns {
public:
    struct Column {
        QString identifier;
        int modelColumn = 0;
    };

    TableSortColumns(QList<Column> columns, const QString& defaultIdentifier);

    const QList<Column>& columns() const { return m_columns; }
    const SortOrder& defaultOrder() const { return m_defaultOrder; }
    // The first column with this identifier, or nothing.
    const Column* find(const QString& identifier) const;
    // The first column sorting this model column, or nothing.
    const Column* findModelColumn(int modelColumn) const;

private:
    QList<Column> m_columns;
    SortOrder m_defaultOrder;
};

namespace TableSort {

// "name:asc,size:desc" to an order. Unusable pieces (no "id:direction" form, unknown identifier) are
// skipped one by one; only a text with nothing usable gives the default order. "desc" means descending,
// any other direction ascending.
SortOrder decode(const QString& text, const TableSortColumns& columns);
// An order to its text; comparators on columns the table does not know are left out.
QString encode(const SortOrder& order, const TableSortColumns& columns);
// The order after a click on a column's header: that column first (flipped when it already was first, ascending
// otherwise), the earlier columns kept behind it.
SortOrder afterHeaderClick(SortOrder order, int column);

} // namespace TableSort

// A proxy that sorts by a whole sort order, first key first, comparing each column's sort role (raw
// values); texts compare as a file manager lists names (case ignored, digit runs by value), or, in plain
// mode, by their characters alone. Ties keep the source order. Subclasses add their filter through
// filterAcceptsRow().
class MultiColumnSortProxy : public QSortFilterProxyModel {
    Q_OBJECT

public:
    explicit MultiColumnSortProxy(QObject* parent = nullptr);

    const SortOrder& sortOrder() const { return m_order; }
    void setSortOrder(const SortOrder& order);
    // Plain mode: texts compare character by character, case-sensitive ("Key2" before "key1" before "key10").
    void setPlainTextOrder(bool plain);

protected:
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

private:
    int compareValues(const QVariant& left, const QVariant& right) const;

    SortOrder m_order;
    bool m_plainText = false;
};

// Ties a table header and its proxy to the stored sort text: the stored text is the only place the
// order lives. The stored order is applied at once and whenever the setting changes; a header click
// puts the clicked column first (flipping it when it already was first, ascending otherwise), keeps
// the earlier columns behind it, and stores the new text.
class TableSortBinding : public QObject {
    Q_OBJECT

public:
    TableSortBinding(QHeaderView* header, MultiColumnSortProxy* proxy, Settings& settings, QString key,
                     TableSortColumns columns, QObject* parent = nullptr);

    const QString& key() const { return m_key; }
    // Switches to another stored text (the browser keeps one per bucket) and applies it.
    void setKey(const QString& key);
    // The order now in force.
    SortOrder currentOrder() const;

private:
    void apply();
    void headerSortChanged(int section, Qt::SortOrder headerOrder);

    QPointer<QHeaderView> m_header;
    QPointer<MultiColumnSortProxy> m_proxy;
    Settings& m_settings;
    QString m_key;
    TableSortColumns m_columns;
};

// Writes settings on the pool, through a QSettings of its own on the settings' file: storing a value syncs the
// file, which can take tens of milliseconds on a busy disk. Of the values written to one key the newest is stored
// last (an older one still waiting is dropped), and `changed` is emitted on the settings once it is in.
class SettingsFileWriter {
public:
    SettingsFileWriter(Settings& settings, QObject* owner);

    // Stores `value` under `key`; an invalid value removes the key. Nothing is written when the key already holds it.
    void write(const QString& key, const QVariant& value);
    // Stores `value` at once on this thread, ahead of any write still waiting for `key`: for an owner that is going.
    void writeNow(const QString& key, const QVariant& value);

private:
    Settings& m_settings;
    BackgroundTask m_writes;
};

// Restores a header's column layout (order, widths, hidden columns) from `key` and stores it again
// shortly after each move, resize or hide, so that a drag writes once; the settings file is written away from the
// GUI thread.
class TableColumnLayout : public QObject {
    Q_OBJECT

public:
    TableColumnLayout(QHeaderView* header, Settings& settings, QString key, QObject* parent = nullptr);
    // Stores a change still waiting for its turn.
    ~TableColumnLayout() override;

    // Shows `section` at a fixed `width`, or hides it, for this table only: the stored layout always holds it
    // shown at `width`, so one table's choice never reaches another table sharing the key.
    void pinSection(int section, int width, bool hidden);

private:
    // The layout as stored: the pinned section shown at its width.
    QString storedState();
    void save();

    QPointer<QHeaderView> m_header;
    Settings& m_settings;
    QString m_key;
    QTimer m_saveTimer;
    SettingsFileWriter m_writer;
    struct Pin {
        int section = -1;
        int width = 0;
        bool hidden = false;
    };
    std::optional<Pin> m_pin;
};
