/*
 * Builds the keys pane of a window. KeysTableModel turns a snapshot of the KeysModel's key list
 * into table rows and answers each cell from a shared KeysTableContext: the model, the key store,
 * the bucket list, the key just added and a clock. KeysTableDelegate paints every cell itself and
 * turns clicks on the info icon and on the "Add…" link into callbacks. KeysView wires the toolbar,
 * a stacked main area (loading page, table or notice page), the footer summary and the sheets for
 * new, created, detailed and added keys. Model signals flow back through modelChanged, which
 * rebuilds rows and keeps the selection by key ID, and statesChanged, which only repaints.
 */
#include "Ferrowind/KeysView.h"

#include "Ferrowind/ActivityLog.h"
#include "Ferrowind/AddKeyView.h"
#include "Ferrowind/B2Session.h"
#include "Ferrowind/BucketsModel.h"
#include "Ferrowind/ConnectionScreens.h"
#include "Ferrowind/CreatedKeyView.h"
#include "Ferrowind/KeyDetailsView.h"
#include "Ferrowind/KeyPermissions.h"
#include "Ferrowind/SheetKit.h"
#include "Ferrowind/KeyStore.h"
#include "Ferrowind/NewKeyView.h"
#include "Ferrowind/PaneToolbar.h"
#include "Ferrowind/RootView.h"
#include "Ferrowind/Settings.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QHeaderView>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTime>
#include <QTimer>
#include <QToolBar>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>

using namespace SheetKit;
using nuvelo::B2ApplicationKey;
using nuvelo::B2Capability;

namespace {

// QString::fromStdString reads the bytes as UTF-8.
QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

// True when the key holds any of the three delete capabilities. The delegate then tints the key
// icon amber and draws the Permits text in the primary colour instead of the secondary one.
bool canDeleteSomething(const B2ApplicationKey& key)
{
    return key.capabilities.contains(B2Capability::deleteFiles) || key.capabilities.contains(B2Capability::deleteBuckets)
        || key.capabilities.contains(B2Capability::deleteKeys);
}

// Tooltip texts. helpEvent picks one by which part of the name cell is under the pointer. kV4Help
// is the Reach cell's tooltip for keys with several buckets.
const QString kInUseHelp = QStringLiteral("Ferrowind is signed in with this key, so it cannot be selected or deleted");
const QString kInfoHelp = QStringLiteral("Show this key's details");
const QString kSecondLineHelp =
    QStringLiteral("Ferrowind's own name for this key. Backblaze keeps the one it was created with");
const QString kV4Help =
    QStringLiteral("Works only with software on Backblaze's version 4 API. Most B2 tools are older");

} // namespace

// ---------------------------------------------------------------------------------------------------------
// The table's rows

KeysTableModel::KeysTableModel(KeysTableContext* context, QObject* parent)
    : QAbstractTableModel(parent)
    , m_context(context)
{
}

// Built once on first use. It maps the names kept in settings to column indices, with "name" as
// the default. The held column has no entry here.
const TableSortColumns& KeysTableModel::sortColumns()
{
    // The string names are what gets stored, so renaming one loses a saved sort order for that
    // column.
    static const TableSortColumns columns({{QStringLiteral("name"), name},
                                           {QStringLiteral("permits"), permits},
                                           {QStringLiteral("reach"), reach},
                                           {QStringLiteral("expires"), expires},
                                           {QStringLiteral("id"), id}},
                                          QStringLiteral("name"));
    return columns;
}

// A flat table: any valid parent has no children, so rows and columns exist only under the root
// index.
int KeysTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int KeysTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : Column::columnTotal;
}

// Copies the model's list into m_rows inside begin/endResetModel, so views drop every old index.
// With no model the table goes empty. Later changes to the model's list show only after the next
// reset.
void KeysTableModel::reset()
{
    beginResetModel();
    // A copy, not a reference: the rows stay valid while KeysModel replaces its vector.
    m_rows = m_context->model ? m_context->model->keys() : std::vector<B2ApplicationKey>{};
    endResetModel();
}

// Signals that every cell may have changed, without touching the rows. Used when in-use, deleting,
// held or bucket-name state changes. On an empty table nothing is emitted, because index(-1, …)
// would be invalid.
void KeysTableModel::refreshStates()
{
    if (!m_rows.empty())
        Q_EMIT dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
}

// at() throws std::out_of_range for a bad row. Callers pass source-model rows, never proxy rows.
const B2ApplicationKey& KeysTableModel::keyAt(int row) const
{
    return m_rows.at(static_cast<size_t>(row));
}

// Linear search by key ID. It returns a source-model row, or -1 when the key is not listed;
// callers map it through m_proxy before touching the view.
int KeysTableModel::rowOf(const QString& keyID) const
{
    const std::string id = keyID.toStdString();
    for (size_t i = 0; i < m_rows.size(); ++i)
        if (m_rows[i].applicationKeyID == id)
            return static_cast<int>(i);
    return -1;
}

// Restricted keys list one line per bucket ID, as KeyDetailsView::bucketLine renders it from the
// known buckets, joined by ", ". Other keys read "All buckets". A non-empty name prefix is
// appended after " · ". Example: an unrestricted key with prefix "logs/" gives "All buckets ·
// logs/".
QString KeysTableModel::reachSummary(const B2ApplicationKey& key, const std::vector<nuvelo::B2Bucket>& buckets)
{
    QString text;
    if (key.isBucketRestricted()) {
        QStringList names;
        for (const auto& id : key.bucketIDs)
            names << KeyDetailsView::bucketLine(id, buckets);
        text = names.join(QStringLiteral(", "));
    } else {
        text = QStringLiteral("All buckets");
    }
    if (key.namePrefix && !key.namePrefix->empty())
        text += QStringLiteral(" · ") + q(*key.namePrefix);
    return text;
}

// The sort key joins the raw bucket IDs with commas and appends the prefix with no separator.
// Example: IDs "a" and "b" with prefix "x/" give "a,bx/". An unrestricted key without a prefix
// gives an empty string and sorts first in ascending order.
QString KeysTableModel::reachSortKey(const B2ApplicationKey& key)
{
    QStringList ids;
    for (const auto& id : key.bucketIDs)
        ids << q(id);
    return ids.join(u',') + q(key.namePrefix.value_or(std::string()));
}

// Empty when Ferrowind does not hold the key or holds it under the same name B2 has. The store's
// unnamed label gets its own wording. Any other label is quoted.
QString KeysTableModel::secondLine(const B2ApplicationKey& key, const std::optional<StoredKey>& stored)
{
    if (!stored || stored->label == q(key.keyName))
        return {};
    if (stored->label == KeyStore::unnamedKeyLabel)
        return QStringLiteral("not named in Ferrowind");
    return QStringLiteral("in Ferrowind as ") + kOpenQuote + stored->label + kCloseQuote;
}

// The row is current when its ID equals the ID of the key the model's session signed in with. It
// is false when there is no model or no session.
bool KeysTableModel::isCurrent(const B2ApplicationKey& key) const
{
    const KeysModel* model = m_context->model;
    return model && model->session() && model->session()->key().keyID == q(key.applicationKeyID);
}

// Looks the key up in the store's list by ID, scanning every time. It returns nullopt when the
// pane has no store.
std::optional<StoredKey> KeysTableModel::storedKey(const B2ApplicationKey& key) const
{
    if (!m_context->store)
        return std::nullopt;
    const QString id = q(key.applicationKeyID);
    for (const StoredKey& stored : m_context->store->keys())
        if (stored.keyID == id)
            return stored;
    return std::nullopt;
}

// Checked in order: in use wins over held. A held key reads "added" only while it is the context's
// justAdded key. An unheld key offers "add" only when there is a store to add it to.
KeysTableModel::HeldState KeysTableModel::heldState(const B2ApplicationKey& key) const
{
    if (isCurrent(key))
        return HeldState::inUse;
    if (storedKey(key))
        return m_context->justAdded == q(key.applicationKeyID) ? HeldState::added : HeldState::yes;
    return m_context->store ? HeldState::add : HeldState::none;
}

// Custom roles are answered for any column before the per-column roles below. An invalid index or
// a row past the end yields an empty QVariant.
QVariant KeysTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const B2ApplicationKey& key = keyAt(index.row());
    switch (role) {
    case KeyIDRole:
        return q(key.applicationKeyID);
    case IsCurrentRole:
        return isCurrent(key);
    case IsDeletingRole:
        // The row is "deleting" while its ID is in the model's inFlight set, which AccountKeyWork
        // fills for the account whichever pane started the deletion.
        return m_context->model && m_context->model->inFlight().contains(q(key.applicationKeyID));
    case CanDeleteSomethingRole:
        return canDeleteSomething(key);
    case SecondLineRole:
        return secondLine(key, storedKey(key));
    case HeldRole:
        return static_cast<int>(heldState(key));
    case SeveralBucketsRole:
        return key.hasSeveralBuckets();
    case ExpiredOrNeverRole:
        // True only when the key has no expiration timestamp. The Expires cell then draws "Never"
        // in the secondary colour.
        return !key.expirationTimestamp.has_value();
    default:
        break;
    }
    const int column = index.column();
    if (role == Qt::DisplayRole) {
        switch (column) {
        case name:
            return q(key.keyName);
        case held:
            switch (heldState(key)) {
            case HeldState::inUse:
                return QStringLiteral("In use");
            case HeldState::added:
                return QStringLiteral("Added");
            case HeldState::yes:
                return QStringLiteral("Yes");
            case HeldState::add:
                return QStringLiteral("Add…");
            case HeldState::none:
                return QString();
            }
            // Reached only for a HeldState value outside the enumerators handled above.
            return QString();
        case permits:
            return KeyPermissions::shortSummary(key.capabilities);
        case reach:
            return reachSummary(key, m_context->buckets ? *m_context->buckets : std::vector<nuvelo::B2Bucket>{});
        case expires: {
            if (!key.expirationTimestamp)
                return QStringLiteral("Never");
            // B2 gives milliseconds. Integer division drops the sub-second part, so 12345 becomes
            // 12000 and the relative text does not flicker between near-equal values.
            const QDateTime when = QDateTime::fromMSecsSinceEpoch(*key.expirationTimestamp / 1000 * 1000, Qt::UTC);
            // Relative to the context's clock rather than the system time directly.
            return RelativeDate::relative(when, m_context->clock());
        }
        case id:
            return q(key.applicationKeyID);
        default:
            return {};
        }
    }
    if (role == SortRole) {
        switch (column) {
        case name:
            return q(key.keyName);
        case permits:
            return KeyPermissions::shortSummary(key.capabilities);
        case reach:
            return reachSortKey(key);
        case expires:
            // Sorted in whole seconds. A key that never expires gets LLONG_MAX, so "Never" comes
            // after every dated key in ascending order.
            return key.expirationTimestamp ? static_cast<qlonglong>(*key.expirationTimestamp / 1000)
                                           : static_cast<qlonglong>(LLONG_MAX);
        case id:
            return q(key.applicationKeyID);
        default:
            return {};
        }
    }
    if (role == Qt::ToolTipRole) {
        switch (column) {
        case name:
            // The name cell's tooltip is the capabilities' risk text. helpEvent shows it only
            // while the pointer is over the key icon.
            return KeyPermissions::riskText(key.capabilities);
        case held:
            switch (heldState(key)) {
            case HeldState::inUse:
                return QStringLiteral("Ferrowind is signed in with this key");
            case HeldState::yes:
                return QStringLiteral("Ferrowind holds this key's secret, so you can switch to it");
            case HeldState::add:
                return QStringLiteral("Ferrowind does not hold this key. Add it with its applicationKey to use it");
            default:
                return {};
            }
        case reach:
            return key.hasSeveralBuckets() ? QVariant(kV4Help) : QVariant();
        default:
            return {};
        }
    }
    // Screen readers get the displayed text, so a "none" held cell is announced as empty.
    if (role == Qt::AccessibleTextRole)
        return data(index, Qt::DisplayRole);
    // The delegate reads this font back through Qt::FontRole when it draws the ID column.
    if (role == Qt::FontRole && column == id)
        return QFontDatabase::systemFont(QFontDatabase::FixedFont);
    return {};
}

// Only horizontal display titles exist; the vertical header is hidden in KeysView.
QVariant KeysTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case name:
        return QStringLiteral("Name");
    case held:
        return QStringLiteral("In Ferrowind");
    case permits:
        return QStringLiteral("Permits");
    case reach:
        return QStringLiteral("Can reach");
    case expires:
        return QStringLiteral("Expires");
    case id:
        return QStringLiteral("Key ID");
    default:
        return {};
    }
}

// No cell is editable. The current key stays enabled, so it is still drawn and its info icon still
// answers clicks.
Qt::ItemFlags KeysTableModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    // The key Ferrowind is signed in with cannot be selected, so it is never part of a deletion.
    if (isCurrent(keyAt(index.row())))
        return Qt::ItemIsEnabled;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

// ---------------------------------------------------------------------------------------------------------
// The table's drawing: dimming, the key icon, the name lines and tags, the held cell, the "v4 only" tag

namespace {

// The name cell's sub-rectangles, computed the same way for painting, clicks and tooltips. tag and
// info stay null rectangles unless the row is the current key.
struct NameParts {
    QRect icon;
    QRect text;
    QRect tag;
    QRect info;
};

// The same pill shape serves two tags: "in use" in the name cell of the current key, and "v4 only"
// in the Reach cell.
QString tagText(bool inUse)
{
    return inUse ? QStringLiteral("in use") : QStringLiteral("v4 only");
}

// 80 % of the cell font, e.g. 10 pt becomes 8 pt. Used for tags and for the name's second line.
QFont smallFont(const QFont& base)
{
    QFont font = base;
    font.setPointSizeF(base.pointSizeF() * 0.8);
    return font;
}

// The text width plus 10 px (5 px of padding each side), and the line height plus 2 px.
QSize tagSize(const QFont& base, const QString& text)
{
    const QFontMetrics metrics(smallFont(base));
    return QSize(metrics.horizontalAdvance(text) + 10, metrics.height() + 2);
}

// Draws a pill whose corner radius is half its height. save/restore keeps the antialiasing, font
// and pen from leaking into the rest of the cell.
void drawTag(QPainter* painter, const QRect& rect, const QString& text, const QColor& textColor, const QColor& fill,
             const QFont& base)
{
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect), rect.height() / 2.0, rect.height() / 2.0);
    painter->fillPath(path, fill);
    painter->setFont(smallFont(base));
    painter->setPen(textColor);
    painter->drawText(rect, Qt::AlignCenter, text);
    painter->restore();
}

class KeysTableDelegate : public QStyledItemDelegate {
public:
    // Both callbacks receive source-model rows (see sourceRow), because KeysView resolves them
    // with m_tableModel->keyAt.
    KeysTableDelegate(QObject* parent, std::function<void(int row)> info, std::function<void(int row)> add)
        : QStyledItemDelegate(parent)
        , m_info(std::move(info))
        , m_add(std::move(add))
    {
    }

    // Worked example for a cell 300 px wide starting at x 0. The inset rect spans 6..293 and the
    // icon 6..21. Text starts at 28 and, for a normal row, is 265 px wide. For the current key,
    // the info icon takes 277..292, a 6 px gap follows, then the tag sits right-aligned before it.
    // The text shrinks to what is left, never below zero.
    static NameParts nameParts(const QStyleOptionViewItem& option, const QModelIndex& index)
    {
        NameParts parts;
        const QRect r = option.rect.adjusted(6, 0, -6, 0);
        parts.icon = QRect(r.left(), r.center().y() - 8, 16, 16);
        int right = r.right();
        if (index.data(KeysTableModel::IsCurrentRole).toBool()) {
            parts.info = QRect(right - 16, r.center().y() - 8, 16, 16);
            right = parts.info.left() - 6;
            const QSize size = tagSize(option.font, tagText(true));
            parts.tag = QRect(right - size.width(), r.center().y() - size.height() / 2, size.width(), size.height());
            right = parts.tag.left() - 6;
        }
        parts.text = QRect(parts.icon.right() + 7, r.top(), std::max(0, right - parts.icon.right() - 7), r.height());
        return parts;
    }

    // Where the "Add…" link is drawn; editorEvent hit-tests the same rect. Its width is the text's
    // advance plus 2 px, so only the words themselves respond to clicks.
    static QRect addRect(const QStyleOptionViewItem& option)
    {
        const QFontMetrics metrics(option.font);
        return QRect(option.rect.left() + 6, option.rect.center().y() - metrics.height() / 2,
                     metrics.horizontalAdvance(QStringLiteral("Add…")) + 2, metrics.height());
    }

    // The style paints only the background, alternate-row colour and selection; each column then
    // draws its own content on top.
    void paint(QPainter* painter, const QStyleOptionViewItem& given, const QModelIndex& index) const override
    {
        QStyleOptionViewItem option = given;
        initStyleOption(&option, index);
        const int column = index.column();
        // Kept before option.text is cleared, because every column draws this text itself.
        const QString text = option.text;
        // Background and selection only; each cell draws its own content.
        option.text.clear();
        option.icon = QIcon();
        option.state &= ~QStyle::State_HasFocus; // rows are selected whole; a focus frame on one cell only distracts
        QStyle* style = option.widget ? option.widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &option, painter, option.widget);

        const bool selected = option.state & QStyle::State_Selected;
        const QPalette& palette = option.palette;
        const QColor primary = palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
        // On a selected row, secondary equals primary so dim text stays readable on the highlight
        // colour.
        const QColor secondary = selected ? primary : palette.color(QPalette::PlaceholderText);
        const bool dimmable = column == KeysTableModel::name || column == KeysTableModel::permits
            || column == KeysTableModel::reach || column == KeysTableModel::expires;
        // Current and deleting rows draw their name, Permits, Reach and Expires at 45 % opacity.
        // The held and ID columns stay full strength.
        const bool dimmed = dimmable
            && (index.data(KeysTableModel::IsCurrentRole).toBool() || index.data(KeysTableModel::IsDeletingRole).toBool());
        painter->save();
        painter->setOpacity(dimmed ? 0.45 : 1.0);
        const QRect r = option.rect.adjusted(6, 0, -6, 0);
        switch (column) {
        case KeysTableModel::name:
            paintName(painter, option, index, text, primary, secondary);
            break;
        case KeysTableModel::held:
            paintHeld(painter, option, index, text, primary, secondary);
            break;
        case KeysTableModel::permits:
            // Keys that can delete anything get the primary colour, so they stand out from read-
            // and write-only keys.
            painter->setPen(index.data(KeysTableModel::CanDeleteSomethingRole).toBool() ? primary : secondary);
            painter->drawText(r, Qt::AlignVCenter | Qt::AlignLeft,
                              option.fontMetrics.elidedText(text, Qt::ElideRight, r.width()));
            break;
        case KeysTableModel::reach: {
            QRect textRect = r;
            // The text is capped so the tag fits: with a 200 px cell and a 50 px tag it gets at
            // most 146 px. The tag sits 5 px after the text's actual width, so it follows short
            // text instead of hugging the cell's right edge.
            if (index.data(KeysTableModel::SeveralBucketsRole).toBool()) {
                const QSize size = tagSize(option.font, tagText(false));
                const int textWidth = std::min(option.fontMetrics.horizontalAdvance(text), r.width() - size.width() - 4);
                textRect.setWidth(std::max(0, textWidth));
                const QRect tag(textRect.right() + 5, r.center().y() - size.height() / 2, size.width(), size.height());
                QColor fill = amber();
                fill.setAlphaF(0.18);
                drawTag(painter, tag, tagText(false), amber(), fill, option.font);
            }
            painter->setPen(primary);
            painter->drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                              option.fontMetrics.elidedText(text, Qt::ElideMiddle, textRect.width()));
            break;
        }
        case KeysTableModel::expires:
            painter->setPen(index.data(KeysTableModel::ExpiredOrNeverRole).toBool() ? secondary : primary);
            painter->drawText(r, Qt::AlignVCenter | Qt::AlignLeft,
                              option.fontMetrics.elidedText(text, Qt::ElideRight, r.width()));
            break;
        case KeysTableModel::id: {
            // Elided with the monospace font's own metrics, because option.fontMetrics belongs to
            // the proportional cell font.
            const QFont mono = index.data(Qt::FontRole).value<QFont>();
            painter->setFont(mono);
            painter->setPen(primary);
            painter->drawText(r, Qt::AlignVCenter | Qt::AlignLeft,
                              QFontMetrics(mono).elidedText(text, Qt::ElideMiddle, r.width()));
            break;
        }
        default:
            break;
        }
        painter->restore();
    }

    void paintName(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index, const QString& text,
                   const QColor& primary, const QColor& secondary) const
    {
        const NameParts parts = nameParts(option, index);
        // The spinner replaces the key icon for as long as IsDeletingRole holds. It moves only
        // because KeysView's spin timer repaints the viewport every 80 ms.
        if (index.data(KeysTableModel::IsDeletingRole).toBool()) {
            // Progress in the icon's place while the key is being deleted.
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            QPen pen(secondary, 2);
            painter->setPen(pen);
            // One degree every 5 ms of wall-clock time, i.e. a full turn every 1.8 s. Qt measures
            // arc angles in sixteenths of a degree, and the negative start turns the 270° arc
            // clockwise.
            const int phase = (QTime::currentTime().msecsSinceStartOfDay() / 5) % 360;
            painter->drawArc(parts.icon.adjusted(2, 2, -2, -2), -phase * 16, 270 * 16);
            painter->restore();
        } else {
            const QColor tint = index.data(KeysTableModel::CanDeleteSomethingRole).toBool() ? amber() : secondary;
            painter->drawPixmap(parts.icon, tintedSymbol(QStringLiteral("key.fill"), 16, tint));
        }
        const QString second = index.data(KeysTableModel::SecondLineRole).toString();
        const QFontMetrics metrics = option.fontMetrics;
        painter->setPen(primary);
        // Without a second line, the name is centred in the text rect. With one, both lines are
        // centred as a block: e.g. 16 + 1 + 13 = 30 px, starting 15 px above the centre.
        if (second.isEmpty()) {
            painter->drawText(parts.text, Qt::AlignVCenter | Qt::AlignLeft,
                              metrics.elidedText(text, Qt::ElideMiddle, parts.text.width()));
        } else {
            const QFont small = smallFont(option.font);
            const QFontMetrics smallMetrics(small);
            const int total = metrics.height() + 1 + smallMetrics.height();
            const int top = parts.text.center().y() - total / 2;
            painter->drawText(QRect(parts.text.left(), top, parts.text.width(), metrics.height()),
                              Qt::AlignVCenter | Qt::AlignLeft,
                              metrics.elidedText(text, Qt::ElideMiddle, parts.text.width()));
            painter->setFont(small);
            painter->setPen(secondary);
            painter->drawText(QRect(parts.text.left(), top + metrics.height() + 1, parts.text.width(), smallMetrics.height()),
                              Qt::AlignVCenter | Qt::AlignLeft,
                              smallMetrics.elidedText(second, Qt::ElideMiddle, parts.text.width()));
            // Puts the cell font back after the second line's small font, before the tag is drawn.
            painter->setFont(option.font);
        }
        // Only the current key has a tag rect, so only its row shows "in use" and the info icon.
        if (!parts.tag.isNull()) {
            QColor fill = option.palette.color(QPalette::Highlight);
            fill.setAlphaF(0.15);
            drawTag(painter, parts.tag, tagText(true), primary, fill, option.font);
            painter->drawPixmap(parts.info, tintedSymbol(QStringLiteral("info.circle"), 16, secondary));
        }
    }

    // "none" draws nothing. "add" draws an underlined link in the palette's link colour. The rest
    // draw a checkmark and text 20 px in (14 px icon plus 6 px gap): a plain checkmark in the
    // secondary colour for "yes", a filled circle for "in use" and "added", green only for
    // "added".
    void paintHeld(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index, const QString& text,
                   const QColor& primary, const QColor& secondary) const
    {
        const auto state = static_cast<KeysTableModel::HeldState>(index.data(KeysTableModel::HeldRole).toInt());
        const QRect r = option.rect.adjusted(6, 0, -6, 0);
        if (state == KeysTableModel::HeldState::none)
            return;
        if (state == KeysTableModel::HeldState::add) {
            QFont link = option.font;
            link.setUnderline(true);
            painter->setFont(link);
            painter->setPen(option.palette.color(QPalette::Link));
            painter->drawText(addRect(option), Qt::AlignVCenter | Qt::AlignLeft, text);
            return;
        }
        const bool yes = state == KeysTableModel::HeldState::yes;
        const QColor color = yes ? secondary : primary;
        const QRect icon(r.left(), r.center().y() - 7, 14, 14);
        painter->drawPixmap(icon, tintedSymbol(yes ? QStringLiteral("checkmark") : QStringLiteral("checkmark.circle.fill"),
                                               14, state == KeysTableModel::HeldState::added ? SheetKit::green() : color));
        painter->setPen(color);
        painter->drawText(r.adjusted(20, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, text);
    }

    // Acts only on mouse release, so a press still selects the row first. A click inside the
    // current key's info icon or inside an "Add…" link is consumed; any other event goes to the
    // base class.
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override
    {
        if (event->type() == QEvent::MouseButtonRelease) {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            const QPoint at = mouse->position().toPoint();
            // The callbacks look rows up in the source model, so the view's proxy row is mapped
            // back first.
            const int row = sourceRow(index);
            if (index.column() == KeysTableModel::name && index.data(KeysTableModel::IsCurrentRole).toBool()
                && nameParts(option, index).info.contains(at)) {
                m_info(row);
                return true;
            }
            if (index.column() == KeysTableModel::held
                && static_cast<KeysTableModel::HeldState>(index.data(KeysTableModel::HeldRole).toInt())
                    == KeysTableModel::HeldState::add
                && addRect(option).contains(at)) {
                m_add(row);
                return true;
            }
        }
        return QStyledItemDelegate::editorEvent(event, model, option, index);
    }

    // The name column answers every tooltip itself, in this priority: info icon, "in use" tag, key
    // icon (risk text), then the lower half of the text when a second line is shown. Returning
    // true even when nothing matches keeps the base class from showing the name's ToolTipRole
    // elsewhere in the cell. Other columns fall through to the base class, which shows their
    // ToolTipRole.
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override
    {
        if (index.column() == KeysTableModel::name) {
            const NameParts parts = nameParts(option, index);
            QString help;
            if (parts.info.contains(event->pos()))
                help = kInfoHelp;
            else if (parts.tag.contains(event->pos()))
                help = kInUseHelp;
            else if (parts.icon.contains(event->pos()))
                help = index.data(Qt::ToolTipRole).toString();
            else if (!index.data(KeysTableModel::SecondLineRole).toString().isEmpty()
                     && event->pos().y() > parts.text.center().y())
                help = kSecondLineHelp;
            if (help.isEmpty())
                QToolTip::hideText();
            else
                QToolTip::showText(event->globalPos(), help, view);
            return true;
        }
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    }

private:
    // Maps through the proxy when the view's model is a QSortFilterProxyModel; otherwise the row
    // is already a source row.
    static int sourceRow(const QModelIndex& index)
    {
        const auto* proxy = qobject_cast<const QSortFilterProxyModel*>(index.model());
        return proxy ? proxy->mapToSource(index).row() : index.row();
    }

    std::function<void(int)> m_info;
    std::function<void(int)> m_add;
};

} // namespace

// ---------------------------------------------------------------------------------------------------------
// The pane

KeysView::KeysView(Inputs inputs, QWidget* parent)
    : QWidget(parent)
    , m_settings(inputs.settings)
    , m_log(inputs.log)
    , m_store(inputs.store)
    , m_model(inputs.log)
{
    setObjectName(QStringLiteral("keysPane"));
    // The table model reads through this context live, so store, bucket and justAdded changes need
    // only a repaint, not a reset.
    m_context.model = &m_model;
    m_context.store = inputs.store;
    m_context.buckets = &m_buckets;

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_toolbar = new QToolBar(this);
    m_toolbar->setObjectName(QStringLiteral("keysToolbar"));
    m_toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_toolbar->setIconSize(QSize(16, 16));
    m_newAction = m_toolbar->addAction(tintedIcon(QStringLiteral("plus"), palette().color(QPalette::WindowText)),
                                       QStringLiteral("New Application Key"));
    m_newAction->setObjectName(QStringLiteral("keys.new"));
    connect(m_newAction, &QAction::triggered, this, &KeysView::showNewKey);
    m_deleteAction = m_toolbar->addAction(symbolIcon(QStringLiteral("trash")), QStringLiteral("Delete Key"));
    m_deleteAction->setObjectName(QStringLiteral("keys.delete"));
    m_deleteAction->setToolTip(QStringLiteral("Revoke the selected keys immediately and for good"));
    connect(m_deleteAction, &QAction::triggered, this, &KeysView::confirmDeletion);
    auto* spacer = new QWidget(m_toolbar);
    spacer->setFixedWidth(16);
    m_toolbar->addWidget(spacer);
    m_refreshAction = m_toolbar->addAction(symbolIcon(QStringLiteral("arrow.clockwise")), QStringLiteral("Refresh"));
    m_refreshAction->setObjectName(QStringLiteral("keys.refresh"));
    m_refreshAction->setToolTip(QStringLiteral("Read the key list from Backblaze again"));
    // Queued to the event loop instead of loading inside the triggered signal.
    connect(m_refreshAction, &QAction::triggered, this, [this] { QTimer::singleShot(0, this, &KeysView::refresh); });
    layout->addWidget(m_toolbar);

    m_main = new QStackedWidget(this);
    m_loadingPage = new QWidget(m_main);
    auto* loadingLayout = new QVBoxLayout(m_loadingPage);
    loadingLayout->addStretch(1);
    auto* progress = new QProgressBar(m_loadingPage);
    // A zero range makes the bar an indeterminate busy indicator.
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setMaximumWidth(200);
    loadingLayout->addWidget(progress, 0, Qt::AlignHCenter);
    loadingLayout->addStretch(1);
    m_main->addWidget(m_loadingPage);

    m_tableModel = new KeysTableModel(&m_context, this);
    m_proxy = new MultiColumnSortProxy(this);
    // The proxy sorts on SortRole, so Expires compares seconds and Reach compares bucket IDs
    // instead of display text.
    m_proxy->setSortRole(KeysTableModel::SortRole);
    m_proxy->setPlainTextOrder(true);
    m_proxy->setSourceModel(m_tableModel);
    m_table = new QTableView(m_main);
    m_table->setObjectName(QStringLiteral("keysTable"));
    m_table->setModel(m_proxy);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_table->setShowGrid(false);
    m_table->setAlternatingRowColors(true);
    m_table->setWordWrap(false);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setMouseTracking(true);
    m_table->verticalHeader()->hide();
    // Two lines of text plus 8 px, so a name with its second line fits.
    m_table->verticalHeader()->setDefaultSectionSize(fontMetrics().height() * 2 + 8);
    m_table->setContextMenuPolicy(Qt::CustomContextMenu);
    QHeaderView* header = m_table->horizontalHeader();
    header->setSectionsMovable(true);
    header->setStretchLastSection(true);
    header->setMinimumSectionSize(60);
    // One width per column in column order: name, held, permits, reach, expires, id. The loop
    // reads columnTotal entries, so the array must keep that many.
    const int widths[] = {220, 104, 180, 180, 110, 240};
    for (int column = 0; column < KeysTableModel::columnTotal; ++column)
        header->resizeSection(column, widths[column]);
    // Column widths, order and visibility, and the sort column, are kept in settings under these
    // keys.
    new TableColumnLayout(header, m_settings, QString::fromUtf8(kTableKeysColumns.name), this);
    new TableSortBinding(header, m_proxy, m_settings, QString::fromUtf8(kTableKeysSort.name), KeysTableModel::sortColumns(),
                         this);
    header->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(header, &QHeaderView::customContextMenuRequested, this, [this, header](const QPoint& at) {
        // Any column can be hidden, but never the last one shown.
        QMenu menu;
        int shown = 0;
        for (int column = 0; column < KeysTableModel::columnTotal; ++column)
            shown += header->isSectionHidden(column) ? 0 : 1;
        for (int column = 0; column < KeysTableModel::columnTotal; ++column) {
            QAction* action = menu.addAction(m_tableModel->headerData(column, Qt::Horizontal).toString());
            action->setCheckable(true);
            action->setChecked(!header->isSectionHidden(column));
            // A hidden column can always be shown again. A shown one can be unchecked only while
            // at least two are shown; with one left, its entry is disabled.
            action->setEnabled(header->isSectionHidden(column) || shown > 1);
            connect(action, &QAction::toggled, header, [header, column](bool on) { header->setSectionHidden(column, !on); });
        }
        menu.exec(header->mapToGlobal(at));
    });
    // Bounds-checks a source row and returns a copy, so the callback keeps working even if the
    // list changes while a sheet is open.
    auto rowKey = [this](int row) -> std::optional<B2ApplicationKey> {
        if (row < 0 || row >= m_tableModel->rowCount())
            return std::nullopt;
        return m_tableModel->keyAt(row);
    };
    m_table->setItemDelegate(new KeysTableDelegate(
        m_table,
        [this, rowKey](int row) {
            if (auto key = rowKey(row))
                inspect(*key);
        },
        [this, rowKey](int row) {
            if (auto key = rowKey(row))
                beginAdding(*key);
        }));
    m_table->installEventFilter(this);
    // Reads the key ID through the proxy index the view handed over; showDetailsOfSelection then
    // resolves it in the model.
    connect(m_table, &QTableView::doubleClicked, this, [this](const QModelIndex& index) {
        showDetailsOfSelection({m_proxy->data(index, KeysTableModel::KeyIDRole).toString()});
    });
    connect(m_table, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        const QModelIndex index = m_table->indexAt(at);
        if (!index.isValid())
            return;
        const QString id = index.data(KeysTableModel::KeyIDRole).toString();
        const QSet<QString> selected = selection();
        // Right-clicking a selected row acts on the whole selection; any other row acts on that
        // row alone. keyMenu returns null for more than one ID, so a multi-row selection shows no
        // menu.
        const QSet<QString> ids = selected.contains(id) ? selected : QSet<QString>{id};
        if (QMenu* menu = keyMenu(ids, this)) {
            menu->setAttribute(Qt::WA_DeleteOnClose);
            menu->popup(m_table->viewport()->mapToGlobal(at));
        }
    });
    connect(m_table->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        // Takes focus only when something is selected and the table is on screen, so Return then
        // opens details.
        if (!selection().isEmpty() && m_table->isVisible())
            m_table->setFocus();
        updateCommands();
    });
    m_main->addWidget(m_table);
    layout->addWidget(m_main, 1);

    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    layout->addWidget(line);
    auto* footer = new QWidget(this);
    auto* footerLayout = new QHBoxLayout(footer);
    footerLayout->setContentsMargins(14, 8, 14, 8);
    m_summary = new QLabel(footer);
    m_summary->setObjectName(QStringLiteral("summary"));
    m_summary->setTextFormat(Qt::PlainText);
    footerLayout->addWidget(m_summary);
    footerLayout->addStretch(1);
    layout->addWidget(footer);

    // Runs only while a deletion is in flight (see statesChanged); each tick repaints the viewport
    // to move the spinners.
    m_spinTimer = new QTimer(this);
    m_spinTimer->setInterval(80);
    connect(m_spinTimer, &QTimer::timeout, m_table->viewport(), qOverload<>(&QWidget::update));

    // Key list and session changes rebuild the rows. Loading, working and error changes only swap
    // the main area and refresh commands.
    connect(&m_model, &KeysModel::keysChanged, this, &KeysView::modelChanged);
    connect(&m_model, &KeysModel::sessionChanged, this, &KeysView::modelChanged);
    for (auto signal : {&KeysModel::isLoadingChanged, &KeysModel::isWorkingChanged, &KeysModel::errorChanged})
        connect(&m_model, signal, this, [this] {
            updateMainArea();
            updateCommands();
        });
    // In-flight and store changes leave the rows alone and only repaint states.
    connect(&m_model, &KeysModel::inFlightChanged, this, &KeysView::statesChanged);
    connect(&m_model, &KeysModel::createdChanged, this, &KeysView::showCreatedKey);
    if (m_store)
        connect(m_store, &KeyStore::keysChanged, this, &KeysView::statesChanged);
    updateMainArea();
    updateCommands();
}

KeysView::~KeysView()
{
    // The sheets are children; they go first, while the model their ends touch is still here.
    delete m_createdSheet.data();
}

// Builds a pane bound to the window's key store and bucket model, and keeps its session and
// buckets in step with them. The pane is the context of both connections, so they end with it.
KeysView* KeysView::forWindow(RootView& root, Settings& settings, ActivityLog& log, QWidget* parent)
{
    KeyStore& store = root.store();
    auto* pane = new KeysView(Inputs{settings, log, &store}, parent);
    pane->setSession(store.session());
    pane->setBuckets(root.buckets().buckets());
    connect(&store, &KeyStore::sessionChanged, pane, [pane, &store] { pane->setSession(store.session()); });
    connect(&root.buckets(), &BucketsModel::bucketsChanged, pane, [pane, &root] { pane->setBuckets(root.buckets().buckets()); });
    return pane;
}

// ---- inputs ----

std::optional<QString> KeysView::sessionKeyID() const
{
    // The ID of the key the pane's session signed in with, or nullopt when not connected.
    return m_session ? std::optional<QString>(m_session->key().keyID) : std::nullopt;
}

QString KeysView::sessionLabel() const
{
    return m_session ? m_session->key().label : QStringLiteral("This key");
}

// A hidden pane only records the session. Its load waits for showEvent, which calls
// startLoadForSessionKey.
void KeysView::setSession(std::shared_ptr<B2Session> session)
{
    m_session = std::move(session);
    if (isVisible())
        startLoadForSessionKey();
    updateMainArea();
    updateCommands();
}

// The rows are unchanged; only the Reach text, which names buckets, needs a repaint.
void KeysView::setBuckets(std::vector<nuvelo::B2Bucket> buckets)
{
    m_buckets = std::move(buckets);
    m_tableModel->refreshStates();
}

// The outer optional is empty until the first load, so the first call always loads. After that,
// only a different session key reloads: showing the pane again with the same key, or with still no
// session, does nothing.
void KeysView::startLoadForSessionKey()
{
    const std::optional<QString> keyID = sessionKeyID();
    if (m_loadedKeyID && *m_loadedKeyID == keyID)
        return;
    m_loadedKeyID = keyID;
    refresh();
}

void KeysView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Read afresh each time the pane shows, off the GUI thread: the secret store may be slow or locked.
    if (m_store)
        m_store->loadInBackground(nullptr);
    startLoadForSessionKey();
    // Focus goes to the table only when it is the shown page, not the loading or notice page.
    if (m_main->currentWidget() == m_table)
        m_table->setFocus();
}

// ---- derived ----

QSet<QString> KeysView::selection() const
{
    // Key IDs of the selected rows, read through the proxy. The set does not depend on sort order.
    QSet<QString> ids;
    for (const QModelIndex& index : m_table->selectionModel()->selectedRows())
        ids.insert(index.data(KeysTableModel::KeyIDRole).toString());
    return ids;
}

// Replaces the whole selection. IDs no longer listed are skipped, and an empty set clears it. Each
// row is selected from the first to the last column, so selectedRows() reports it.
void KeysView::setSelection(const QSet<QString>& ids)
{
    QItemSelection selection;
    for (const QString& id : ids) {
        const int row = m_tableModel->rowOf(id);
        if (row < 0)
            continue;
        const QModelIndex index = m_proxy->mapFromSource(m_tableModel->index(row, 0));
        selection.select(index, index.siblingAtColumn(KeysTableModel::columnTotal - 1));
    }
    m_table->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

// Returned in the model's name order, not the table's current sort order, and taken from the
// model's list, not the table's snapshot.
std::vector<B2ApplicationKey> KeysView::selectedKeys() const
{
    const QSet<QString> ids = selection();
    std::vector<B2ApplicationKey> keys;
    for (const auto& key : m_model.keys())
        if (ids.contains(q(key.applicationKeyID)))
            keys.push_back(key);
    return keys;
}

// The current key cannot be selected (see flags), but it is filtered out here as well, so a
// deletion never includes it.
std::vector<B2ApplicationKey> KeysView::deletableKeys() const
{
    std::vector<B2ApplicationKey> keys;
    for (const auto& key : selectedKeys())
        if (!isCurrent(key))
            keys.push_back(key);
    return keys;
}

bool KeysView::canCreate() const
{
    // Creation needs writeKeys and no create or delete running for this model or any model of the
    // account.
    return m_model.sessionAllows(B2Capability::writeKeys) && !m_model.isWorking();
}

bool KeysView::canDelete() const
{
    return m_model.sessionAllows(B2Capability::deleteKeys) && !m_model.isWorking() && !deletableKeys().empty();
}

bool KeysView::isStored(const B2ApplicationKey& key) const
{
    return m_tableModel->storedKey(key).has_value();
}

bool KeysView::isCurrent(const B2ApplicationKey& key) const
{
    return m_tableModel->isCurrent(key);
}

// ---- texts ----

KeysView::Notice KeysView::notice() const
{
    if (!m_session)
        return Notice::notConnected;
    const bool list = m_model.sessionAllows(B2Capability::listKeys);
    if (!list && m_model.sessionAllows(B2Capability::writeKeys))
        return Notice::keysHidden;
    if (list) {
        if (m_model.isLoading())
            return Notice::loading;
        return m_model.keys().empty() ? Notice::noKeys : Notice::none;
    }
    return Notice::cannotManage;
}

QString KeysView::noticeTitle() const
{
    switch (notice()) {
    case Notice::notConnected:
        return QStringLiteral("Not Connected");
    case Notice::keysHidden:
        return QStringLiteral("Existing Keys Are Hidden");
    case Notice::noKeys:
        return QStringLiteral("No Application Keys");
    case Notice::cannotManage:
        return QStringLiteral("This Key Cannot Manage Keys");
    default:
        return {};
    }
}

QString KeysView::noticeDescription() const
{
    switch (notice()) {
    case Notice::notConnected:
        return QStringLiteral("Connect with a key to manage the account's keys.");
    case Notice::keysHidden:
        return kOpenQuote + sessionLabel() + QStringLiteral("\u201D can create keys but not list ")
            + QStringLiteral("them, so the account's existing keys cannot be shown. New Key ")
            + QStringLiteral("still works.");
    case Notice::noKeys:
        return QStringLiteral("Only the Master Application Key exists on this account.");
    case Notice::cannotManage:
        return kOpenQuote + sessionLabel() + QStringLiteral("\u201D does not have the listKeys ")
            + QStringLiteral("permission, and key management needs it.");
    default:
        return {};
    }
}

// One key is named: "Delete “name”?". Several are counted: three give "Delete 3 keys?".
QString KeysView::deleteConfirmationTitle(const std::vector<B2ApplicationKey>& keys)
{
    if (keys.size() == 1)
        return QStringLiteral("Delete ") + kOpenQuote + q(keys.front().keyName) + kCloseQuote + u'?';
    return QStringLiteral("Delete ") + QString::number(keys.size()) + QStringLiteral(" keys?");
}

// Only the pronouns change between one key and several.
QString KeysView::deleteConfirmationMessage(int count)
{
    const bool one = count == 1;
    return QStringLiteral("This takes effect immediately. Anything still authenticating with ")
        + (one ? QStringLiteral("this key") : QStringLiteral("these keys"))
        + QStringLiteral(" (scripts, backups, another computer) stops working at once, and ")
        + (one ? QStringLiteral("the key") : QStringLiteral("they")) + QStringLiteral(" cannot be restored.");
}

// An error replaces the summary. Without listKeys there is nothing to count. Otherwise "2 of 5
// selected" while rows are selected, else "1 key" or "5 keys".
QString KeysView::selectionSummary() const
{
    if (m_model.error())
        return *m_model.error();
    if (!m_model.sessionAllows(B2Capability::listKeys))
        return {};
    const int count = static_cast<int>(m_model.keys().size());
    const int selected = static_cast<int>(selection().size());
    if (selected > 0)
        return QString::number(selected) + QStringLiteral(" of ") + QString::number(count) + QStringLiteral(" selected");
    return QString::number(count) + (count == 1 ? QStringLiteral(" key") : QStringLiteral(" keys"));
}

// ---- view updates ----

void KeysView::modelChanged()
{
    // The selection is kept by key ID across the reset, so it survives a new list or a new sort. A
    // deleted key simply drops out of it.
    const QSet<QString> kept = selection();
    m_tableModel->reset();
    setSelection(kept);
    updateMainArea();
    updateCommands();
}

void KeysView::statesChanged()
{
    m_tableModel->refreshStates();
    // The spin timer runs only while some key of the account is being deleted.
    if (m_model.inFlight().isEmpty())
        m_spinTimer->stop();
    else if (!m_spinTimer->isActive())
        m_spinTimer->start();
    updateCommands();
}

void KeysView::updateMainArea()
{
    const Notice now = notice();
    // The table and loading pages are fixed. The notice page is rebuilt only when the notice kind
    // or its description changes, since the description carries the session key's label.
    if (now == Notice::none) {
        if (m_main->currentWidget() != m_table) {
            m_main->setCurrentWidget(m_table);
            if (isVisible())
                m_table->setFocus();
        }
    } else if (now == Notice::loading) {
        m_main->setCurrentWidget(m_loadingPage);
    } else if (now != m_shownNotice || !m_noticePage || m_noticePage->property("description").toString() != noticeDescription()) {
        QString explanation;
        if (now == Notice::cannotManage)
            explanation = QStringLiteral("Key permissions are rarely granted to an everyday key - which is the point of "
                                         "them. Connect with your Master Application Key, or with one created with "
                                         "listKeys, writeKeys and deleteKeys.");
        const QString symbol = now == Notice::keysHidden || now == Notice::cannotManage ? QStringLiteral("lock")
                                                                                         : QStringLiteral("key");
        auto* page = new ContentUnavailableView(noticeTitle(), symbol, noticeDescription(), {}, explanation, m_main);
        page->setObjectName(QStringLiteral("keysNotice"));
        // The label that shows the symbol is found by its accessible name and repainted with a 40
        // px tint in the placeholder colour.
        for (QLabel* label : page->findChildren<QLabel*>())
            if (label->accessibleName() == symbol)
                label->setPixmap(tintedSymbol(symbol, 40, palette().color(QPalette::PlaceholderText)));
        page->setProperty("description", noticeDescription());
        if (m_noticePage) {
            // The old page loses its object name at once, because deleteLater keeps it alive for a
            // while; a lookup by "keysNotice" then finds only the new page.
            m_noticePage->setObjectName(QString());
            m_main->removeWidget(m_noticePage);
            m_noticePage->deleteLater();
        }
        m_noticePage = page;
        m_main->addWidget(page);
        m_main->setCurrentWidget(page);
    } else {
        m_main->setCurrentWidget(m_noticePage);
    }
    m_shownNotice = now;

    // An error shows in brick red. Otherwise the summary returns to the placeholder colour, and
    // resetting the palette removes the red.
    if (m_model.error()) {
        m_summary->setText(*m_model.error());
        setTextColor(m_summary, brickRed());
    } else {
        m_summary->setText(selectionSummary());
        m_summary->setForegroundRole(QPalette::PlaceholderText);
        m_summary->setPalette(QPalette());
    }
}

void KeysView::updateCommands()
{
    m_newAction->setEnabled(canCreate());
    m_newAction->setToolTip(m_model.sessionAllows(B2Capability::writeKeys)
                                ? QStringLiteral("Create a key, scoped to the buckets and permissions it needs")
                                : QStringLiteral("This key cannot create keys: it lacks writeKeys"));
    m_deleteAction->setEnabled(canDelete());
    m_refreshAction->setEnabled(m_model.sessionAllows(B2Capability::listKeys) && !m_model.isLoading());
    // While an error is shown, the summary text belongs to updateMainArea.
    if (!m_model.error())
        m_summary->setText(selectionSummary());
    paneCommandsChanged();
}

std::optional<PaneCommands> KeysView::paneCommands() const
{
    // The const method hands out callbacks that change the pane, hence the const_cast. The
    // QPointer turns a command used after the pane has gone into a no-op.
    QPointer<KeysView> self(const_cast<KeysView*>(this));
    auto later = [self](void (KeysView::*action)()) {
        return [self, action] {
            if (self)
                (self.data()->*action)();
        };
    };
    PaneCommands commands;
    commands.objectMenuTitle = QStringLiteral("Key");
    commands.newObject = PaneCommand{QStringLiteral("New Application Key…"), canCreate(), std::nullopt, std::nullopt,
                                     later(&KeysView::showNewKey)};
    commands.editObject = PaneCommand{QStringLiteral("Key Details"), selectedKeys().size() == 1, std::nullopt,
                                      std::nullopt, [self] {
                                          if (self)
                                              self->showDetailsOfSelection(self->selection());
                                      }};
    // The label turns plural once two or more keys can be deleted.
    commands.deleteObject = PaneCommand{deletableKeys().size() < 2 ? QStringLiteral("Delete Key…")
                                                                    : QStringLiteral("Delete Keys…"),
                                        canDelete(), std::nullopt, std::nullopt, later(&KeysView::confirmDeletion)};
    // Unlike the toolbar's, this one runs even for a key that cannot list keys (the list then stays empty).
    commands.refresh = PaneCommand{QStringLiteral("Refresh"), !m_model.isLoading(), std::nullopt, std::nullopt, [self] {
                                       if (self)
                                           QTimer::singleShot(0, self, &KeysView::refresh);
                                   }};
    return commands;
}

// ---- actions ----

void KeysView::refresh()
{
    // With no session nothing happens. KeysModel::load itself clears the list when the session
    // cannot list keys.
    if (m_session)
        m_model.load(m_session);
}

void KeysView::showNewKey()
{
    // At most one New Key sheet per pane; a second request while one is open is ignored.
    if (!canCreate() || findChild<NewKeyView*>())
        return;
    auto* sheet = new NewKeyView(m_model, m_buckets, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
}

void KeysView::showCreatedKey()
{
    const auto& created = m_model.created();
    // Connected to createdChanged. A cleared key or an already open sheet opens nothing; the next
    // key arrives once this sheet's Done clears the current one.
    if (!created || m_createdSheet)
        return;
    // Done is the one way out and the one place that clears the key, so the next waiting key comes up at once. A
    // sheet that goes with its pane clears nothing: the key is still waiting and shows elsewhere.
    QPointer<KeysView> self(this);
    auto* sheet = new CreatedKeyView(*created, m_store, [self, keyID = created->key.applicationKeyID] {
        if (!self)
            return;
        self->m_createdSheet = nullptr;
        // Clears only if the model still shows the same key, so a late Done never dismisses a
        // different key.
        if (self->m_model.created() && self->m_model.created()->key.applicationKeyID == keyID)
            self->m_model.clearCreated();
    }, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    m_createdSheet = sheet;
    sheet->open();
}

namespace {

// The window's own place for a created key whose pane has gone: one sheet at a time, over the window.
class WindowCreatedKeys : public QObject {
public:
    // A child of the window, so it lives and dies with it; AccountKeyWork drops it on destruction.
    explicit WindowCreatedKeys(RootView& root)
        : QObject(&root)
        , m_root(root)
    {
    }

    // Answers false while a sheet is already up, and AccountKeyWork then keeps the key waiting for
    // a later hand-out.
    bool show(const nuvelo::B2CreatedApplicationKey& created)
    {
        if (m_sheet)
            return false;
        QPointer<WindowCreatedKeys> self(this);
        const std::string keyID = created.key.applicationKeyID;
        auto* sheet = new CreatedKeyView(created, &m_root.store(), [self, keyID] {
            if (self)
                self->m_sheet = nullptr;
            // Dismissed even when the presenter has gone, so the key leaves the queue and the quit
            // question stops counting it.
            AccountKeyWork::shared().dismissed(keyID);
        }, &m_root);
        sheet->setObjectName(QStringLiteral("windowCreatedKey"));
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        m_sheet = sheet;
        sheet->open();
        return true;
    }

private:
    RootView& m_root;
    QPointer<CreatedKeyView> m_sheet;
};

} // namespace

// Each call registers one more presenter with AccountKeyWork for this window.
void KeysView::showCreatedKeysIn(RootView& root)
{
    auto* presenter = new WindowCreatedKeys(root);
    AccountKeyWork::shared().addWindow(presenter, [presenter](const nuvelo::B2CreatedApplicationKey& created) {
        return presenter->show(created);
    });
}

void KeysView::confirmDeletion()
{
    const auto keys = deletableKeys();
    // Window-modal with Cancel as both the default and the Escape button.
    if (!canDelete() || keys.empty())
        return;
    const int count = static_cast<int>(keys.size());
    auto* box = new QMessageBox(this);
    box->setObjectName(QStringLiteral("deleteKeysAlert"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(deleteConfirmationTitle(keys));
    box->setText(deleteConfirmationTitle(keys));
    box->setInformativeText(deleteConfirmationMessage(count));
    box->setTextFormat(Qt::PlainText); // the title names the key
    QPushButton* destroy = box->addButton(count == 1 ? QStringLiteral("Delete Key") : QStringLiteral("Delete Keys"),
                                          QMessageBox::DestructiveRole);
    QPushButton* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    connect(box, &QMessageBox::buttonClicked, this, [this, destroy](QAbstractButton* clicked) {
        if (clicked == destroy)
            deleteConfirmed(deletableKeys());
    });
    box->open();
}

// The selection is cleared once the whole batch is over, if the pane is still there.
void KeysView::deleteConfirmed(std::vector<B2ApplicationKey> keys)
{
    QPointer<KeysView> self(this);
    m_model.deleteKeys(keys, [self] {
        if (self)
            self->setSelection({});
    });
}

void KeysView::showDetailsOfSelection(const QSet<QString>& ids)
{
    // Details open only for exactly one ID that the model still lists.
    if (ids.size() != 1)
        return;
    if (const B2ApplicationKey* key = m_model.key(*ids.begin()))
        inspect(*key);
}

void KeysView::inspect(const B2ApplicationKey& key)
{
    KeyDetailsView::Inputs in;
    in.key = key;
    in.buckets = m_buckets;
    in.isCurrent = isCurrent(key);
    const auto stored = m_tableModel->storedKey(key);
    in.isStored = stored.has_value();
    // "Use the Backblaze name" is offered only for a key the store holds, since only those have a
    // label to rename.
    if (stored) {
        in.storedLabel = stored->label;
        QPointer<KeysView> self(this);
        in.useBackblazeName = [self, key] {
            if (self)
                self->useKeyNameInStore(key);
        };
    }
    auto* sheet = new KeyDetailsView(std::move(in), this, m_context.clock);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
}

void KeysView::beginAdding(const B2ApplicationKey& key)
{
    if (!m_store)
        return;
    QPointer<KeysView> self(this);
    // Opens with the key's ID and B2 name already known. keyAdded runs once the store has the key.
    auto* sheet = new AddKeyView(*m_store, AddKeyView::Known{q(key.applicationKeyID), q(key.keyName)}, false,
                                 [self](const QString& keyID) {
                                     if (self)
                                         self->keyAdded(keyID);
                                 },
                                 this);
    sheet->open();
}

void KeysView::confirmDelete(const B2ApplicationKey& key)
{
    // Selects just this key, then goes through the same confirmation as the toolbar.
    setSelection({q(key.applicationKeyID)});
    confirmDeletion();
}

void KeysView::useKeyNameInStore(const B2ApplicationKey& key)
{
    if (!m_store)
        return;
    if (const auto stored = m_tableModel->storedKey(key))
        m_store->renameKey(stored->keyID, stored->label, q(key.keyName));
}

void KeysView::keyAdded(const QString& keyID)
{
    // Selects and centres the new key. The held cell then shows "Added" in green until
    // m_addedMarkDelayMs passes.
    setSelection({keyID});
    const int row = m_tableModel->rowOf(keyID);
    if (row >= 0)
        m_table->scrollTo(m_proxy->mapFromSource(m_tableModel->index(row, 0)), QAbstractItemView::PositionAtCenter);
    Q_EMIT revealed(keyID);
    m_context.justAdded = keyID;
    statesChanged();
    QPointer<KeysView> self(this);
    QTimer::singleShot(m_addedMarkDelayMs, this, [self, keyID] {
        // A later addition may have moved the mark; only this key's own mark goes.
        if (self && self->m_context.justAdded == keyID) {
            self->m_context.justAdded.reset();
            self->statesChanged();
        }
    });
}

QMenu* KeysView::keyMenu(const QSet<QString>& ids, QWidget* parent)
{
    // Offered only for a single listed key. It is copied so the menu's actions still work if the
    // list changes while the menu is open.
    if (ids.size() != 1)
        return nullptr;
    const B2ApplicationKey* found = m_model.key(*ids.begin());
    if (!found)
        return nullptr;
    const B2ApplicationKey key = *found;
    auto* menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("keyMenu"));
    connect(menu->addAction(QStringLiteral("Key Details")), &QAction::triggered, this, [this, key] { inspect(key); });
    menu->addSeparator();
    connect(menu->addAction(QStringLiteral("Copy Key Name")), &QAction::triggered, this,
            [key] { copyPlainText(q(key.keyName)); });
    connect(menu->addAction(QStringLiteral("Copy Key ID")), &QAction::triggered, this,
            [key] { copyPlainText(q(key.applicationKeyID)); });
    const auto stored = m_tableModel->storedKey(key);
    // Rename appears only when the stored label differs from the B2 name. Add appears only for an
    // unheld key with a store. Delete appears only for a key that is not current, with deleteKeys
    // granted.
    if (stored && stored->label != q(key.keyName)) {
        menu->addSeparator();
        connect(menu->addAction(QStringLiteral("Use This Name in Ferrowind")), &QAction::triggered, this,
                [this, key] { useKeyNameInStore(key); });
    }
    if (m_store && !stored) {
        menu->addSeparator();
        connect(menu->addAction(QStringLiteral("Add to Ferrowind…")), &QAction::triggered, this,
                [this, key] { beginAdding(key); });
    }
    if (!isCurrent(key) && m_model.sessionAllows(B2Capability::deleteKeys)) {
        menu->addSeparator();
        QAction* remove = menu->addAction(QStringLiteral("Delete Key…"));
        remove->setProperty("destructive", true);
        connect(remove, &QAction::triggered, this, [this, key] { confirmDelete(key); });
    }
    return menu;
}

bool KeysView::eventFilter(QObject* watched, QEvent* event)
{
    // Return and Enter open details, which happen only for a single selected key. The press is
    // consumed either way, so the table's default Enter handling never runs.
    if (watched == m_table && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            showDetailsOfSelection(selection());
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}
