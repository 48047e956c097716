#include "TableSort.h"

#include <QDateTime>
#include <QHash>
#include <QHeaderView>
#include <QSignalBlocker>

#include <mutex>

QString browserSortKey(const QString& accountID, const QString& bucketID)
{
    return QString::fromLatin1(kTableBrowserSortPrefix) + accountID + QLatin1Char('.') + bucketID;
}

QString browserSortString(const QString& accountID, const QString& bucketID, const Settings& settings)
{
    return settings.value(browserSortKey(accountID, bucketID)).toString();
}

QStringList browserSortKeys(const QString& accountID, const Settings& settings)
{
    const QString prefix = QString::fromLatin1(kTableBrowserSortPrefix) + accountID + QLatin1Char('.');
    QStringList keys;
    for (const QString& key : settings.keys())
        if (key.startsWith(prefix))
            keys.append(key);
    return keys;
}

namespace {

// Leading ASCII zeros go, as fileNameOrder drops them before comparing runs.
QStringView strippedRun(QStringView run)
{
    while (run.size() > 1 && run.front() == QLatin1Char('0'))
        run = run.sliced(1);
    return run;
}

} // namespace

int fileNameOrder(const QString& a, const QString& b)
{
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < a.size() && j < b.size()) {
        if (a.at(i).isDigit() && b.at(j).isDigit()) {
            qsizetype endA = i;
            qsizetype endB = j;
            while (endA < a.size() && a.at(endA).isDigit())
                ++endA;
            while (endB < b.size() && b.at(endB).isDigit())
                ++endB;
            // Compare the runs by value: drop leading zeros, then the longer run is larger.
            const QStringView runA = strippedRun(QStringView(a).sliced(i, endA - i));
            const QStringView runB = strippedRun(QStringView(b).sliced(j, endB - j));
            if (runA.size() != runB.size())
                return runA.size() < runB.size() ? -1 : 1;
            if (const int c = runA.compare(runB); c != 0)
                return c;
            i = endA;
            j = endB;
            continue;
        }
        const int c = QStringView(a).sliced(i, 1).compare(QStringView(b).sliced(j, 1), Qt::CaseInsensitive);
        if (c != 0)
            return c;
        ++i;
        ++j;
    }
    if (i < a.size())
        return 1;
    if (j < b.size())
        return -1;
    return QString::compare(a, b, Qt::CaseSensitive);
}

QString fileNameSortKey(const QString& name)
{
    // A digit run becomes the zero of its digit family (which compares with any other character as each of
    // its digits does), the run's length without leading zeros, then those digits; any other character
    // becomes its case-folded form.
    QString key;
    key.reserve(name.size() + 8);
    qsizetype i = 0;
    while (i < name.size()) {
        const QChar c = name.at(i);
        if (c.isDigit()) {
            qsizetype end = i;
            while (end < name.size() && name.at(end).isDigit())
                ++end;
            const QStringView run = strippedRun(QStringView(name).sliced(i, end - i));
            key.append(QChar(char16_t(c.unicode() - c.digitValue())));
            key.append(QChar(char16_t(std::min<qsizetype>(run.size(), 0xFFFF))));
            key.append(run);
            i = end;
            continue;
        }
        key.append(c.toCaseFolded());
        ++i;
    }
    return key;
}

TableSortColumns::TableSortColumns(QList<Column> columns, const QString& defaultIdentifier)
    : m_columns(std::move(columns))
{
    if (const Column* column = find(defaultIdentifier))
        m_defaultOrder = {SortKey{column->modelColumn, Qt::AscendingOrder}};
}

const TableSortColumns::Column* TableSortColumns::find(const QString& identifier) const
{
    for (const Column& column : m_columns) {
        if (column.identifier == identifier)
            return &column;
    }
    return nullptr;
}

const TableSortColumns::Column* TableSortColumns::findModelColumn(int modelColumn) const
{
    for (const Column& column : m_columns) {
        if (column.modelColumn == modelColumn)
            return &column;
    }
    return nullptr;
}

namespace TableSort {

SortOrder decode(const QString& text, const TableSortColumns& columns)
{
    SortOrder order;
    const QStringList pieces = text.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString& piece : pieces) {
        // "id:direction", split at the first colon after any leading ones; both halves must be present.
        qsizetype start = 0;
        while (start < piece.size() && piece.at(start) == QLatin1Char(':'))
            ++start;
        const qsizetype colon = piece.indexOf(QLatin1Char(':'), start);
        if (colon < 0 || colon + 1 >= piece.size())
            continue;
        const TableSortColumns::Column* column = columns.find(piece.mid(start, colon - start));
        if (!column)
            continue;
        const bool descending = QStringView(piece).mid(colon + 1) == QLatin1String("desc");
        order.append(SortKey{column->modelColumn, descending ? Qt::DescendingOrder : Qt::AscendingOrder});
    }
    return order.isEmpty() ? columns.defaultOrder() : order;
}

QString encode(const SortOrder& order, const TableSortColumns& columns)
{
    QStringList pairs;
    for (const SortKey& key : order) {
        const TableSortColumns::Column* column = columns.findModelColumn(key.column);
        if (!column)
            continue;
        pairs.append(column->identifier
                     + (key.order == Qt::DescendingOrder ? QLatin1String(":desc") : QLatin1String(":asc")));
    }
    return pairs.join(QLatin1Char(','));
}

} // namespace TableSort

MultiColumnSortProxy::MultiColumnSortProxy(QObject* parent)
    : QSortFilterProxyModel(parent)
{
    setDynamicSortFilter(true);
}

void MultiColumnSortProxy::setPlainTextOrder(bool plain)
{
    if (plain == m_plainText)
        return;
    m_plainText = plain;
    invalidate();
}

void MultiColumnSortProxy::setSortOrder(const SortOrder& order)
{
    if (order == m_order && sortColumn() == (order.isEmpty() ? -1 : order.first().column))
        return;
    m_order = order;
    // The directions live in lessThan(); the proxy itself always sorts "ascending" by the first key.
    if (m_order.isEmpty()) {
        sort(-1);
    } else {
        sort(m_order.first().column, Qt::AscendingOrder);
        invalidate();
    }
}

bool MultiColumnSortProxy::lessThan(const QModelIndex& left, const QModelIndex& right) const
{
    const QAbstractItemModel* model = sourceModel();
    for (const SortKey& key : m_order) {
        const QVariant a = model->index(left.row(), key.column, left.parent()).data(sortRole());
        const QVariant b = model->index(right.row(), key.column, right.parent()).data(sortRole());
        int result = compareValues(a, b);
        if (key.order == Qt::DescendingOrder)
            result = -result;
        if (result != 0)
            return result < 0;
    }
    return false;
}

int MultiColumnSortProxy::compareValues(const QVariant& left, const QVariant& right) const
{
    if (left.userType() == QMetaType::QString && right.userType() == QMetaType::QString)
        return m_plainText ? QString::compare(left.toString(), right.toString(), Qt::CaseSensitive)
                           : fileNameOrder(left.toString(), right.toString());
    const QPartialOrdering ordering = QVariant::compare(left, right);
    if (ordering == QPartialOrdering::Less)
        return -1;
    if (ordering == QPartialOrdering::Greater)
        return 1;
    if (ordering == QPartialOrdering::Equivalent)
        return 0;
    // Unordered (a missing value against a present one): missing values sort first.
    if (!left.isValid() || left.isNull())
        return right.isValid() && !right.isNull() ? -1 : 0;
    return (!right.isValid() || right.isNull()) ? 1 : 0;
}

SortOrder TableSort::afterHeaderClick(SortOrder order, int column)
{
    Qt::SortOrder direction = Qt::AscendingOrder;
    if (!order.isEmpty() && order.first().column == column)
        direction = order.first().order == Qt::AscendingOrder ? Qt::DescendingOrder : Qt::AscendingOrder;
    order.removeIf([column](const SortKey& key) { return key.column == column; });
    order.prepend(SortKey{column, direction});
    return order;
}

TableSortBinding::TableSortBinding(QHeaderView* header, MultiColumnSortProxy* proxy, Settings& settings,
                                   QString key, TableSortColumns columns, QObject* parent)
    : QObject(parent)
    , m_header(header)
    , m_proxy(proxy)
    , m_settings(settings)
    , m_key(std::move(key))
    , m_columns(std::move(columns))
{
    header->setSectionsClickable(true);
    header->setSortIndicatorShown(true);
    connect(header, &QHeaderView::sortIndicatorChanged, this, &TableSortBinding::headerSortChanged);
    connect(&m_settings, &Settings::changed, this, [this](const QString& changedKey) {
        if (changedKey == m_key)
            apply();
    });
    apply();
}

void TableSortBinding::setKey(const QString& key)
{
    if (key == m_key)
        return;
    m_key = key;
    apply();
}

SortOrder TableSortBinding::currentOrder() const
{
    return TableSort::decode(m_settings.value(m_key).toString(), m_columns);
}

void TableSortBinding::apply()
{
    const SortOrder order = currentOrder();
    if (m_proxy)
        m_proxy->setSortOrder(order);
    if (m_header) {
        const QSignalBlocker blocker(m_header);
        if (order.isEmpty())
            m_header->setSortIndicator(-1, Qt::AscendingOrder);
        else
            m_header->setSortIndicator(order.first().column, order.first().order);
        m_header->viewport()->update();
    }
}

void TableSortBinding::headerSortChanged(int section, Qt::SortOrder)
{
    if (!m_columns.findModelColumn(section)) {
        apply(); // not a sortable column: put the indicator back
        return;
    }
    const SortOrder order = TableSort::afterHeaderClick(currentOrder(), section);
    const QString text = TableSort::encode(order, m_columns);
    if (text.isEmpty())
        m_settings.remove(m_key);
    else
        m_settings.setValue(m_key, text);
    apply(); // also when the text did not change, so the header shows the stored order
}

namespace {

// Writes of every writer in the process: the file is written by one at a time, and each key remembers the newest
// write asked for it until that write is in the settings.
struct FileWrites {
    std::mutex file;
    std::mutex stamps; // never held while the file is written, so that asking for a write does not wait for one
    quint64 lastStamp = 0;
    QHash<QString, quint64> newest; // keys with a write still to come
};

FileWrites& fileWrites()
{
    static FileWrites writes;
    return writes;
}

bool holds(const Settings& settings, const QString& key, const QVariant& value)
{
    return value.isValid() ? settings.contains(key) && settings.value(key) == value : !settings.contains(key);
}

} // namespace

SettingsFileWriter::SettingsFileWriter(Settings& settings, QObject* owner)
    : m_settings(settings)
    , m_writes(owner)
{
}

void SettingsFileWriter::write(const QString& key, const QVariant& value)
{
    FileWrites& writes = fileWrites();
    quint64 stamp = 0;
    {
        const std::lock_guard lock(writes.stamps);
        // With a write still to come, the settings do not yet hold what was asked last.
        if (!writes.newest.contains(key) && holds(m_settings, key, value))
            return;
        stamp = ++writes.lastStamp;
        writes.newest.insert(key, stamp);
    }
    m_writes.spawn(
        [key, value, stamp, fileName = m_settings.fileName(), format = m_settings.format()](std::stop_token) {
            FileWrites& writes = fileWrites();
            const std::lock_guard fileLock(writes.file);
            const auto newest = [&] {
                const std::lock_guard lock(writes.stamps);
                return writes.newest.value(key) == stamp;
            };
            if (!newest())
                return false; // a newer value is on its way
            // QSettings objects of one process share a file's contents: the window's settings read the value from
            // here on, before the file is written.
            QSettings file(fileName, format);
            if (value.isValid())
                file.setValue(key, value);
            else
                file.remove(key);
            {
                const std::lock_guard lock(writes.stamps);
                if (writes.newest.value(key) == stamp)
                    writes.newest.remove(key);
            }
            file.sync();
            return true;
        },
        [this, key](TaskOutcome<bool>& outcome) {
            if (outcome.ok() && *outcome.value)
                Q_EMIT m_settings.changed(key);
        });
}

void SettingsFileWriter::writeNow(const QString& key, const QVariant& value)
{
    {
        FileWrites& writes = fileWrites();
        const std::lock_guard lock(writes.stamps);
        writes.newest.remove(key); // a write still waiting finds itself superseded and drops its value
    }
    if (value.isValid())
        m_settings.setValue(key, value);
    else
        m_settings.remove(key);
}

TableColumnLayout::TableColumnLayout(QHeaderView* header, Settings& settings, QString key, QObject* parent)
    : QObject(parent)
    , m_header(header)
    , m_settings(settings)
    , m_key(std::move(key))
    , m_writer(settings, this)
{
    const QByteArray stored = QByteArray::fromBase64(m_settings.value(m_key).toString().toLatin1());
    if (!stored.isEmpty())
        header->restoreState(stored);

    m_saveTimer.setSingleShot(true);
    m_saveTimer.setInterval(400);
    connect(&m_saveTimer, &QTimer::timeout, this, &TableColumnLayout::save);
    const auto later = [this] { m_saveTimer.start(); };
    connect(header, &QHeaderView::sectionMoved, this, later);
    connect(header, &QHeaderView::sectionResized, this, later);
    connect(header, &QHeaderView::sectionCountChanged, this, later);
}

TableColumnLayout::~TableColumnLayout()
{
    // A change still waiting is stored now, where the settings see it at once: the pane is going.
    if (m_saveTimer.isActive() && m_header)
        m_writer.writeNow(m_key, storedState());
}

void TableColumnLayout::pinSection(int section, int width, bool hidden)
{
    m_pin = Pin{section, width, hidden};
    if (!m_header)
        return;
    m_header->setSectionResizeMode(section, QHeaderView::Fixed);
    m_header->resizeSection(section, width);
    m_header->setSectionHidden(section, hidden);
}

QString TableColumnLayout::storedState()
{
    if (!m_pin || !m_pin->hidden)
        return QString::fromLatin1(m_header->saveState().toBase64());
    // Stored as shown; put back at once, unseen (no signals, so the view keeps what it shows).
    const QSignalBlocker quiet(m_header.data());
    m_header->setSectionHidden(m_pin->section, false);
    m_header->resizeSection(m_pin->section, m_pin->width);
    const QString state = QString::fromLatin1(m_header->saveState().toBase64());
    m_header->setSectionHidden(m_pin->section, true);
    return state;
}

void TableColumnLayout::save()
{
    if (m_header)
        m_writer.write(m_key, storedState());
}
