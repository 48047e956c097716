/*
 * Shows the activity log in a window. ActivityLogModel presents ActivityLog::entries() newest
 * first as a four-column table and turns the log's paired signals into row insertions, removals
 * and resets. ActivityLogFilter sits between model and view and hides entries below the chosen
 * level or without the search text. The view sorts on the filter's SortRole. ActivityLogView
 * builds the toolbar, table and footer, ties the Show picker to the filter and the Record picker
 * to the log's minimum level, and copies or exports the shown entries oldest first as logLineText
 * lines. Opening it calls load().
 */
#include "ActivityLogView.h"

#include "SheetKit.h"
#include "TransfersView.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QSaveFile>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

using nuvelo::B2LogLevel;

namespace {

// How long the Copy button reads "Copied" after a click.
constexpr int copiedConfirmationMs = 1500;

// Mixes 55% text with 45% base per channel; black text on a white base gives 0.45 in each channel,
// a mid grey that follows light and dark palettes.
QColor secondaryColor(const QPalette& palette)
{
    const QColor text = palette.color(QPalette::Text);
    const QColor base = palette.color(QPalette::Base);
    return QColor::fromRgbF(text.redF() * 0.55f + base.redF() * 0.45f, text.greenF() * 0.55f + base.greenF() * 0.45f,
                            text.blueF() * 0.55f + base.blueF() * 0.45f);
}

// The format is worked out once from the system locale's short time format: an 'a' or 'A' (the
// AM/PM marker) picks a 12-hour form with seconds, otherwise 24-hour. A locale change later in the
// run is not picked up.
QString timeOfDay(const QDateTime& date)
{
    static const QString format = [] {
        const QString localeFormat = QLocale::system().timeFormat(QLocale::ShortFormat);
        const bool twelveHour = localeFormat.contains(QLatin1Char('a'), Qt::CaseInsensitive);
        return twelveHour ? QStringLiteral("h:mm:ss AP") : QStringLiteral("HH:mm:ss");
    }();
    return QLocale::system().toString(date.toLocalTime().time(), format);
}

QFont tableFont()
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    const QFont general = QApplication::font();
    // pointSizeF() is −1 for a pixel-sized font, so 9 is used then; otherwise one point smaller,
    // never below 7. A 13 pt application font gives a 12 pt table font.
    const qreal size = general.pointSizeF() > 0 ? general.pointSizeF() - 1 : 9;
    font.setPointSizeF(std::max<qreal>(size, 7));
    return font;
}

// Debug and info get no colour of their own and fall through to the secondary grey.
QColor levelColor(B2LogLevel level, const QPalette& palette)
{
    switch (level) {
    case B2LogLevel::notice: return SheetKit::green();
    case B2LogLevel::warning: return SheetKit::orange();
    case B2LogLevel::error: return SheetKit::red();
    case B2LogLevel::debug:
    case B2LogLevel::info: break;
    }
    return secondaryColor(palette);
}

// The message with its detail lines below, both in the table's font; the detail in the secondary colour.
class MessageDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        // The text is kept here and cleared on the option, so the style draws only the background
        // and selection, and the message is not drawn twice.
        const QString message = opt.text;
        const QString detail = index.data(ActivityLogModel::DetailRole).toString();
        opt.text.clear();
        const QWidget* widget = opt.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);

        const bool selected = opt.state & QStyle::State_Selected;
        const QColor primary = opt.palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
        // A selected row paints the detail in the highlighted-text colour too, since the secondary
        // grey can vanish on the highlight.
        const QColor secondary = selected ? primary : secondaryColor(opt.palette);
        // Inset by 4 px on each side, matching the editor label's margins, so the text does not
        // shift when the editor opens.
        const QRect area = opt.rect.adjusted(4, 0, -4, 0);
        const QFontMetrics metrics(opt.font);

        painter->save();
        painter->setFont(opt.font);
        painter->setPen(primary);
        QRect line(area.left(), area.top(), area.width(), metrics.height());
        painter->drawText(line, Qt::AlignLeft | Qt::AlignVCenter,
                          metrics.elidedText(message, Qt::ElideRight, area.width()));
        if (!detail.isEmpty()) {
            painter->setPen(secondary);
            // A 1 px gap between the message and the first detail line, the same 1 that sizeHint()
            // adds to the height.
            line.translate(0, metrics.height() + 1);
            // Each detail line is elided on its own; the row height from sizeHint() leaves room
            // for all of them.
            for (const QString& detailLine : detail.split(QLatin1Char('\n'))) {
                painter->drawText(line, Qt::AlignLeft | Qt::AlignVCenter,
                                  metrics.elidedText(detailLine, Qt::ElideRight, area.width()));
                line.translate(0, metrics.height());
            }
        }
        painter->restore();
    }

    // A read-only label over the cell: message and detail as drawn, selectable and copyable with the mouse.
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        // The editor is only this label: setEditorData() and setModelData() are empty, so nothing
        // is read back into the model.
        auto* label = new QLabel(parent);
        label->setObjectName(QStringLiteral("selectableMessage"));
        label->setAutoFillBackground(true);
        label->setFont(option.font);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        label->setContentsMargins(4, 0, 4, 0);
        // Rich text so the detail can take its own colour; both texts are HTML-escaped, so markup
        // characters in an entry show as typed.
        label->setTextFormat(Qt::RichText);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        label->setContextMenuPolicy(Qt::DefaultContextMenu); // Copy and Select All
        const QString message = index.data(Qt::DisplayRole).toString();
        const QString detail = index.data(ActivityLogModel::DetailRole).toString();
        // white-space:pre keeps runs of spaces and the detail's line breaks, as in the painted
        // cell.
        QString html = QStringLiteral("<div style=\"white-space:pre\">") + message.toHtmlEscaped() + QStringLiteral("</div>");
        if (!detail.isEmpty())
            html += QStringLiteral("<div style=\"white-space:pre; color:%1\">").arg(secondaryColor(option.palette).name())
                + detail.toHtmlEscaped() + QStringLiteral("</div>");
        label->setText(html);
        return label;
    }

    // Empty overrides: the label is filled once in createEditor() and never written back to the
    // model.
    void setEditorData(QWidget*, const QModelIndex&) const override {}
    void setModelData(QWidget*, QAbstractItemModel*, const QModelIndex&) const override {}

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        // Example: a message with two detail lines at a line height of 15 gives 15 + 1 + 2 × 15 +
        // 2 = 48 px; the width is the widest line plus 8 for the two 4 px margins.
        const QFontMetrics metrics(option.font);
        const QString message = index.data(Qt::DisplayRole).toString();
        const QString detail = index.data(ActivityLogModel::DetailRole).toString();
        int width = metrics.horizontalAdvance(message);
        int height = metrics.height();
        if (!detail.isEmpty()) {
            const QStringList lines = detail.split(QLatin1Char('\n'));
            for (const QString& line : lines)
                width = std::max(width, metrics.horizontalAdvance(line));
            height += 1 + int(lines.size()) * metrics.height();
        }
        return QSize(width + 8, height + 2);
    }
};

// The level symbol, centred on the first line so that it stays level with the message.
class LevelDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        // The icon is painted by hand, because the default decoration would be centred in a row
        // made tall by detail lines.
        const QIcon icon = opt.icon;
        opt.icon = QIcon();
        // Without the decoration flag, the style draws only the cell's background and selection.
        opt.features &= ~QStyleOptionViewItem::HasDecoration;
        const QWidget* widget = opt.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);
        const int side = 14;
        const int lineHeight = QFontMetrics(opt.font).height();
        // Centred across the cell, and vertically within the first text line; with a line height
        // of 16 the 14 px icon starts 1 px below the cell's top.
        const QRect target(opt.rect.left() + (opt.rect.width() - side) / 2, opt.rect.top() + (lineHeight - side) / 2,
                           side, side);
        icon.paint(painter, target);
    }
};

// A flat tool button that looks like a link, with the palette's link colour and a mid grey when
// disabled.
QToolButton* linkButton(const QString& text, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setText(text);
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QToolButton { color: palette(link); border: none; padding: 0 2px; }"
                                         "QToolButton:disabled { color: palette(mid); }"));
    return button;
}

} // namespace

// One icon per level, indexed by the raw value 0 to 4, drawn on first use with the palette of that
// moment; a later palette change does not redraw a cached icon.
QIcon logLevelIcon(B2LogLevel level)
{
    static QIcon cache[5];
    QIcon& icon = cache[nuvelo::rawValue(level)];
    if (!icon.isNull())
        return icon;

    // 32 × 32 pixels at a device pixel ratio of 2, so the icon is 16 logical pixels and stays
    // sharp on high-density screens.
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(2, 2); // drawn in 16 × 16 units
    const QColor color = levelColor(level, QApplication::palette());
    QPen pen(color, 1.4);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    QFont glyph = QApplication::font();
    glyph.setBold(true);
    glyph.setPixelSize(10);
    p.setFont(glyph);

    switch (level) {
    case B2LogLevel::debug: { // a ladybug
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QRectF(4.5, 5, 7, 9));
        p.drawEllipse(QRectF(6, 2, 4, 3));
        p.drawLine(QPointF(8, 5), QPointF(8, 14));
        p.drawLine(QPointF(4.5, 8), QPointF(2, 7));
        p.drawLine(QPointF(11.5, 8), QPointF(14, 7));
        p.drawLine(QPointF(4.5, 11.5), QPointF(2, 13));
        p.drawLine(QPointF(11.5, 11.5), QPointF(14, 13));
        break;
    }
    case B2LogLevel::info:
        p.setPen(pen);
        p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
        p.drawLine(QPointF(8, 7.2), QPointF(8, 11.5));
        p.setBrush(color);
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPointF(8, 4.9), 0.9, 0.9);
        break;
    case B2LogLevel::notice:
        p.setPen(pen);
        p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
        p.drawPolyline(QPolygonF({QPointF(5, 8.2), QPointF(7.2, 10.5), QPointF(11, 5.8)}));
        break;
    case B2LogLevel::warning: {
        QPainterPath triangle;
        triangle.moveTo(8, 1.5);
        triangle.lineTo(15, 14);
        triangle.lineTo(1, 14);
        triangle.closeSubpath();
        p.setPen(QPen(color, 1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(color);
        p.drawPath(triangle);
        p.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(8, 6), QPointF(8, 9.6));
        p.drawPoint(QPointF(8, 12));
        break;
    }
    case B2LogLevel::error: {
        QPolygonF octagon;
        for (int i = 0; i < 8; ++i) {
            // Eight vertices 45° apart, starting at 22.5°, on a radius of 7 around (8, 8), so the
            // octagon has flat edges at the top, bottom and sides.
            const double angle = (22.5 + 45.0 * i) * M_PI / 180.0;
            octagon << QPointF(8 + 7 * std::cos(angle), 8 + 7 * std::sin(angle));
        }
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawPolygon(octagon);
        p.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(5.5, 5.5), QPointF(10.5, 10.5));
        p.drawLine(QPointF(10.5, 5.5), QPointF(5.5, 10.5));
        break;
    }
    }
    p.end();
    pixmap.setDevicePixelRatio(2);
    icon = QIcon(pixmap);
    return icon;
}

// ActivityLogModel

ActivityLogModel::ActivityLogModel(ActivityLog& log, QObject* parent)
    : QAbstractTableModel(parent)
    , m_log(log)
{
    // Rows run newest first, so the appended entries enter at the top as rows 0 to count − 1.
    connect(&log, &ActivityLog::entryAboutToBeAppended, this, [this](int count) { beginInsertRows({}, 0, count - 1); });
    connect(&log, &ActivityLog::entryAppended, this, [this] { endInsertRows(); });
    // The trimmed entries are the oldest, at the bottom. rowCount() already includes the rows just
    // appended: with 5,003 rows and a trim of 3, rows 5,000 to 5,002 go.
    connect(&log, &ActivityLog::frontAboutToBeTrimmed, this, [this](int count) {
        const int rows = rowCount();
        beginRemoveRows({}, rows - count, rows - 1);
    });
    connect(&log, &ActivityLog::frontTrimmed, this, [this] { endRemoveRows(); });
    connect(&log, &ActivityLog::aboutToBeReset, this, [this] { beginResetModel(); });
    connect(&log, &ActivityLog::reset, this, [this] { endResetModel(); });
}

int ActivityLogModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_log.entries().size());
}

int ActivityLogModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

// Row 0 is the newest entry: with 10 entries, row 0 maps to index 9 and row 9 to index 0.
const LogEntry& ActivityLogModel::entryAt(int row) const
{
    const QList<LogEntry>& entries = m_log.entries();
    return entries.at(entries.size() - 1 - row);
}

QVariant ActivityLogModel::data(const QModelIndex& index, int role) const
{
    // Rows past the end return nothing, so a stale index after a trim does not reach entryAt().
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const LogEntry& entry = entryAt(index.row());
    switch (role) {
    case IdRole: return entry.id;
    case LevelRole: return nuvelo::rawValue(entry.level);
    // The detail belongs to the message column only; a missing detail becomes the empty string,
    // which the delegates treat as none.
    case DetailRole: return index.column() == Message ? entry.detail.value_or(QString()) : QVariant();
    default: break;
    }
    switch (index.column()) {
    case Time:
        // Example of the sort value below: two entries of the same millisecond t at list positions
        // 7 and 8 get t × 2^20 + 7 and t × 2^20 + 8, so their recording order survives.
        if (role == Qt::DisplayRole)
            return timeOfDay(entry.date);
        // By the full date and time; entries of the same millisecond by the order they were recorded in
        // (the position fits in the low 20 bits: the log holds far fewer than a million entries).
        if (role == SortRole)
            return qlonglong(std::clamp(entry.date.toMSecsSinceEpoch(), -LogEntry::furthestMSecsSinceEpoch,
                                        LogEntry::furthestMSecsSinceEpoch))
                * (qlonglong(1) << 20)
                + (rowCount() - 1 - index.row());
        if (role == Qt::ForegroundRole)
            return secondaryColor(QGuiApplication::palette());
        if (role == Qt::ToolTipRole)
            return entry.date.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
        // Aligned to the top, so the time stays level with the message's first line in rows made
        // tall by detail.
        if (role == Qt::TextAlignmentRole)
            return QVariant::fromValue(Qt::AlignLeft | Qt::AlignTop);
        break;
    case Level:
        // The column shows only the icon, which LevelDelegate repaints; the tooltip names the
        // level.
        if (role == Qt::DecorationRole)
            return logLevelIcon(entry.level);
        if (role == Qt::ToolTipRole)
            return levelLabel(entry.level);
        // Sorted by the raw value, so errors sort above warnings, not alphabetically.
        if (role == SortRole)
            return nuvelo::rawValue(entry.level);
        break;
    case Area:
        if (role == Qt::DisplayRole || role == SortRole)
            return entry.category;
        if (role == Qt::ForegroundRole)
            return secondaryColor(QGuiApplication::palette());
        if (role == Qt::TextAlignmentRole)
            return QVariant::fromValue(Qt::AlignLeft | Qt::AlignTop);
        break;
    case Message:
        if (role == Qt::DisplayRole || role == SortRole)
            return entry.message;
        break;
    default: break;
    }
    return {};
}

Qt::ItemFlags ActivityLogModel::flags(const QModelIndex& index) const
{
    Qt::ItemFlags flags = QAbstractTableModel::flags(index);
    // The message cell opens a read-only editor in which the texts can be selected with the mouse.
    if (index.isValid() && index.column() == Message)
        flags |= Qt::ItemIsEditable;
    return flags;
}

QVariant ActivityLogModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // The level column has no title, since it shows icons only.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case Time: return QStringLiteral("Time");
    case Level: return QString();
    case Area: return QStringLiteral("Area");
    case Message: return QStringLiteral("Message");
    default: return {};
    }
}

// ActivityLogFilter

ActivityLogFilter::ActivityLogFilter(QObject* parent)
    : MultiColumnSortProxy(parent)
{
    // Sorting uses SortRole, so the time column sorts by full date and position, not by the
    // displayed time of day.
    setSortRole(ActivityLogModel::SortRole);
}

void ActivityLogFilter::setShowing(B2LogLevel level)
{
    // An unchanged level returns early, so refiltering every row is skipped.
    if (level == m_showing)
        return;
    m_showing = level;
    invalidateFilter();
}

void ActivityLogFilter::setSearch(const QString& search)
{
    // Lowered once here; passes() lowers the entry's texts, which makes the match
    // case-insensitive.
    const QString lowered = search.toLower();
    if (lowered == m_search)
        return;
    m_search = lowered;
    invalidateFilter();
}

bool ActivityLogFilter::passes(const LogEntry& entry) const
{
    // With warning shown, debug, info and notice are hidden whatever the search says.
    if (nuvelo::rawValue(entry.level) < nuvelo::rawValue(m_showing))
        return false;
    if (m_search.isEmpty())
        return true;
    // A substring match in the message, the category or the detail.
    return entry.message.toLower().contains(m_search) || entry.category.toLower().contains(m_search)
        || (entry.detail && entry.detail->toLower().contains(m_search));
}

bool ActivityLogFilter::filterAcceptsRow(int sourceRow, const QModelIndex&) const
{
    // The source model is the ActivityLogModel that the view sets; sourceRow is a source row,
    // which entryAt() maps newest first.
    const auto* model = static_cast<const ActivityLogModel*>(sourceModel());
    return passes(model->entryAt(sourceRow));
}

// ActivityLogView

TableSortColumns ActivityLogView::sortColumns()
{
    // The setting names of the sortable columns, with time as the default sort.
    return TableSortColumns({{QStringLiteral("time"), ActivityLogModel::Time},
                             {QStringLiteral("level"), ActivityLogModel::Level},
                             {QStringLiteral("area"), ActivityLogModel::Area},
                             {QStringLiteral("message"), ActivityLogModel::Message}},
                            QStringLiteral("time"));
}

ActivityLogView::ActivityLogView(ActivityLog& log, Settings& settings, QWidget* parent)
    : QWidget(parent)
    , m_log(log)
    , m_settings(settings)
{
    setWindowTitle(QStringLiteral("Activity Log"));
    setMinimumSize(720, 400);

    m_model = new ActivityLogModel(log, this);
    m_filter = new ActivityLogFilter(this);
    m_filter->setSourceModel(m_model);

    // Toolbar: Show, Record, Clear, search.
    auto* toolbar = new QToolBar(this);
    toolbar->setMovable(false);
    toolbar->setIconSize(QSize(16, 16));

    auto* showLabel = new QLabel(QStringLiteral("Show"), toolbar);
    m_showPicker = new QComboBox(toolbar);
    m_showPicker->setObjectName(QStringLiteral("showPicker"));
    m_showPicker->setToolTip(QStringLiteral("Hide entries below this level"));
    for (const B2LogLevel level : nuvelo::allB2LogLevels) {
        const QString title = level == B2LogLevel::debug ? QStringLiteral("All")
                                                         : levelLabel(level) + QStringLiteral(" and above");
        m_showPicker->addItem(title, nuvelo::rawValue(level));
    }
    // Set before the handler below is connected, so this does not call setShowing().
    m_showPicker->setCurrentIndex(nuvelo::rawValue(B2LogLevel::info));
    showLabel->setBuddy(m_showPicker);

    auto* recordLabel = new QLabel(QStringLiteral("Record"), toolbar);
    m_recordPicker = new QComboBox(toolbar);
    m_recordPicker->setObjectName(QStringLiteral("recordPicker"));
    m_recordPicker->setToolTip(QStringLiteral("Record every API call too. Useful when diagnosing, noisy otherwise"));
    // Only debug and info are offered; syncRecordPicker() selects the one that matches the log's
    // level.
    m_recordPicker->addItem(QStringLiteral("Record everything"), nuvelo::rawValue(B2LogLevel::debug));
    m_recordPicker->addItem(QStringLiteral("Record normal detail"), nuvelo::rawValue(B2LogLevel::info));
    recordLabel->setBuddy(m_recordPicker);

    m_clearButton = new QToolButton(toolbar);
    m_clearButton->setObjectName(QStringLiteral("clearButton"));
    m_clearButton->setText(QStringLiteral("Clear"));
    m_clearButton->setIcon(QIcon::fromTheme(QStringLiteral("user-trash"),
                                            style()->standardIcon(QStyle::SP_TrashIcon)));
    m_clearButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_clearButton->setToolTip(QStringLiteral("Delete the log, including the copy on disk"));

    m_searchField = new QLineEdit(toolbar);
    m_searchField->setObjectName(QStringLiteral("searchField"));
    m_searchField->setPlaceholderText(QStringLiteral("Search the log"));
    m_searchField->setClearButtonEnabled(true);
    m_searchField->setMaximumWidth(260);

    auto* spacer = new QWidget(toolbar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar->addWidget(showLabel);
    toolbar->addWidget(m_showPicker);
    toolbar->addSeparator();
    toolbar->addWidget(recordLabel);
    toolbar->addWidget(m_recordPicker);
    toolbar->addSeparator();
    toolbar->addWidget(m_clearButton);
    toolbar->addWidget(spacer);
    toolbar->addWidget(m_searchField);
    for (QWidget* w : {static_cast<QWidget*>(showLabel), static_cast<QWidget*>(recordLabel)})
        w->setContentsMargins(6, 0, 4, 0);

    // The table.
    m_table = new QTreeView(this);
    m_table->setObjectName(QStringLiteral("logTable"));
    m_table->setRootIsDecorated(false);
    m_table->setItemsExpandable(false);
    m_table->setUniformRowHeights(false);
    m_table->setAlternatingRowColors(true);
    m_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Clicking a message shows it in a read-only label whose text the mouse can select; nothing is edited.
    m_table->setEditTriggers(QAbstractItemView::CurrentChanged | QAbstractItemView::SelectedClicked);
    m_table->setTextElideMode(Qt::ElideRight);
    m_table->setFont(tableFont());
    m_table->setIconSize(QSize(14, 14));
    m_table->setFrameShape(QFrame::NoFrame);
    m_table->setModel(m_filter);
    m_table->setItemDelegateForColumn(ActivityLogModel::Level, new LevelDelegate(m_table));
    m_table->setItemDelegateForColumn(ActivityLogModel::Message, new MessageDelegate(m_table));
    m_table->setContextMenuPolicy(Qt::CustomContextMenu);

    QHeaderView* header = m_table->header();
    header->setStretchLastSection(true);
    header->setMinimumSectionSize(20);
    const QFontMetrics metrics(m_table->font());
    // Wide enough for the current time in the locale's format plus 14 px, and never under 72 px.
    const int timeWidth = std::max(72, metrics.horizontalAdvance(timeOfDay(QDateTime::currentDateTime())) + 14);
    header->setSectionResizeMode(ActivityLogModel::Time, QHeaderView::Fixed);
    header->resizeSection(ActivityLogModel::Time, timeWidth);
    header->setSectionResizeMode(ActivityLogModel::Level, QHeaderView::Fixed);
    header->resizeSection(ActivityLogModel::Level, 24);
    header->setSectionResizeMode(ActivityLogModel::Area, QHeaderView::Interactive);
    // Fits the word "replication" plus 12 px, kept between 70 and 110 px.
    header->resizeSection(ActivityLogModel::Area, std::clamp(metrics.horizontalAdvance(QStringLiteral("replication")) + 12, 70, 110));
    new TableColumnLayout(header, settings, QString::fromUtf8(kTableLogColumns.name), this);
    new TableSortBinding(header, m_filter, settings, QString::fromUtf8(kTableLogSort.name), sortColumns(), this);

    // Footer.
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);

    auto* footer = new QWidget(this);
    auto* footerLayout = new QHBoxLayout(footer);
    footerLayout->setContentsMargins(14, 8, 14, 8);
    footerLayout->setSpacing(12);
    m_countLabel = new QLabel(footer);
    m_countLabel->setObjectName(QStringLiteral("countLabel"));
    QFont caption = font();
    caption.setPointSizeF(std::max<qreal>(7, caption.pointSizeF() - 1));
    m_countLabel->setFont(caption);
    QPalette countPalette = m_countLabel->palette();
    countPalette.setColor(QPalette::WindowText, secondaryColor(palette()));
    m_countLabel->setPalette(countPalette);
    m_revealButton = linkButton(QStringLiteral("Reveal Log File"), footer);
    m_revealButton->setObjectName(QStringLiteral("revealButton"));
    m_revealButton->setToolTip(QStringLiteral("The log is kept on disk and survives quitting Ferrowind"));
    m_copyButton = linkButton(QStringLiteral("Copy"), footer);
    m_copyButton->setObjectName(QStringLiteral("copyButton"));
    m_copyButton->setToolTip(QStringLiteral("Copy every entry shown, oldest first"));
    m_exportButton = linkButton(QStringLiteral("Export…"), footer);
    m_exportButton->setObjectName(QStringLiteral("exportButton"));
    footerLayout->addWidget(m_countLabel);
    footerLayout->addStretch(1);
    footerLayout->addWidget(m_revealButton);
    footerLayout->addWidget(m_copyButton);
    footerLayout->addWidget(m_exportButton);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(toolbar);
    layout->addWidget(m_table, 1);
    layout->addWidget(divider);
    layout->addWidget(footer);

    // Behaviour.
    connect(m_showPicker, &QComboBox::currentIndexChanged, this, [this](int index) {
        // Data that maps to no level is ignored, and the filter keeps its level.
        if (const auto level = nuvelo::b2LogLevelFromRaw(m_showPicker->itemData(index).toInt()))
            m_filter->setShowing(*level);
    });
    // activated fires only on a user's choice, so syncRecordPicker()'s own setCurrentIndex() does
    // not write the level back to the log.
    connect(m_recordPicker, &QComboBox::activated, this, [this](int index) {
        if (const auto level = nuvelo::b2LogLevelFromRaw(m_recordPicker->itemData(index).toInt()))
            m_log.setMinimumLevel(*level);
    });
    // Keeps the picker in step when the level is changed anywhere else.
    connect(&m_log, &ActivityLog::minimumLevelChanged, this, &ActivityLogView::syncRecordPicker);
    // Connected straight to the log, so Clear asks no confirmation and also deletes the files.
    connect(m_clearButton, &QToolButton::clicked, &m_log, &ActivityLog::clear);
    connect(m_searchField, &QLineEdit::textChanged, m_filter, &ActivityLogFilter::setSearch);
    connect(m_revealButton, &QToolButton::clicked, this, &ActivityLogView::revealLogFile);
    connect(m_copyButton, &QToolButton::clicked, this, &ActivityLogView::copyAll);
    connect(m_exportButton, &QToolButton::clicked, this, &ActivityLogView::exportLog);
    connect(m_table, &QWidget::customContextMenuRequested, this, &ActivityLogView::showContextMenu);

    // The filter's signals update the shown count. The model's signals cover entries that the
    // filter hides, which change the total but not the filter's rows.
    for (const auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        connect(m_filter, signal, this, &ActivityLogView::refreshFooter);
    connect(m_filter, &QAbstractItemModel::modelReset, this, &ActivityLogView::refreshFooter);
    connect(m_filter, &QAbstractItemModel::layoutChanged, this, &ActivityLogView::refreshFooter);
    // Row signals of the source model also refresh the total.
    connect(m_model, &QAbstractItemModel::rowsInserted, this, &ActivityLogView::refreshFooter);
    connect(m_model, &QAbstractItemModel::rowsRemoved, this, &ActivityLogView::refreshFooter);

    syncRecordPicker();
    refreshFooter();

    // Opening the window brings the history of earlier runs into memory.
    m_log.load();
}

void ActivityLogView::syncRecordPicker()
{
    // A stored level above info matches neither choice; the picker then shows none.
    m_recordPicker->setCurrentIndex(m_recordPicker->findData(nuvelo::rawValue(m_log.minimumLevel())));
}

void ActivityLogView::refreshFooter()
{
    const int shown = m_filter->rowCount();
    // Shown rows against all entries in memory, e.g. "12 of 40 entries".
    m_countLabel->setText(QStringLiteral("%1 of %2 entries").arg(shown).arg(m_log.entries().size()));
    m_copyButton->setEnabled(shown > 0);
    m_exportButton->setEnabled(shown > 0);
}

QList<LogEntry> ActivityLogView::shownEntriesOldestFirst() const
{
    QList<LogEntry> shown;
    // Walks the log's own list, oldest first, with the filter's test, so the table's sort order
    // does not affect what is copied or exported.
    for (const LogEntry& entry : m_log.entries()) {
        if (m_filter->passes(entry))
            shown.append(entry);
    }
    return shown;
}

QString ActivityLogView::exportText() const
{
    QStringList lines;
    for (const LogEntry& entry : shownEntriesOldestFirst())
        lines.append(logLineText(entry));
    return lines.join(QLatin1Char('\n'));
}

void ActivityLogView::copyToClipboard(const QList<LogEntry>& entriesOldestFirst)
{
    QStringList lines;
    lines.reserve(entriesOldestFirst.size());
    for (const LogEntry& entry : entriesOldestFirst)
        lines.append(logLineText(entry));
    QGuiApplication::clipboard()->clear();
    QGuiApplication::clipboard()->setText(lines.join(QLatin1Char('\n')));
}

void ActivityLogView::copyAll()
{
    copyToClipboard(shownEntriesOldestFirst());
    setCopied(true);
    // Each click waits on its own; the first to end restores the label.
    QTimer::singleShot(copiedConfirmationMs, this, [this] { setCopied(false); });
}

void ActivityLogView::setCopied(bool copied)
{
    m_copyButton->setText(copied ? QStringLiteral("Copied") : QStringLiteral("Copy"));
}

void ActivityLogView::copyLines(const QSet<QUuid>& ids)
{
    QList<LogEntry> chosen;
    // Lines come out in log order, oldest first, whatever order the rows were selected in.
    for (const LogEntry& entry : shownEntriesOldestFirst()) {
        if (ids.contains(entry.id))
            chosen.append(entry);
    }
    copyToClipboard(chosen);
}

void ActivityLogView::showContextMenu(const QPoint& position)
{
    const QModelIndex clicked = m_table->indexAt(position);
    if (!clicked.isValid())
        return;
    QSet<QUuid> ids;
    // selectedRows() returns column-0 indexes; the model answers IdRole for every column.
    const QModelIndexList selected = m_table->selectionModel()->selectedRows();
    // A right-click outside the selection copies only the clicked row and leaves the selection as
    // it is.
    const bool onSelection = m_table->selectionModel()->isRowSelected(clicked.row(), clicked.parent());
    if (onSelection) {
        for (const QModelIndex& row : selected)
            ids.insert(row.data(ActivityLogModel::IdRole).toUuid());
    } else {
        ids.insert(clicked.data(ActivityLogModel::IdRole).toUuid());
    }
    // Deleted when it closes; popup() does not block, and the ids are captured by value for the
    // action.
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // ids is a set, so the count is of distinct entries.
    const QString title = ids.size() == 1 ? QStringLiteral("Copy Line")
                                          : QStringLiteral("Copy %1 Lines").arg(ids.size());
    menu->addAction(title, this, [this, ids] { copyLines(ids); });
    menu->popup(m_table->viewport()->mapToGlobal(position));
}

void ActivityLogView::revealLogFile()
{
    // The file manager opens a window that selects "activity.jsonl"; without one on the session bus, the
    // folder opens. Nothing checks first that the file exists.
    const QString path = m_log.currentFilePath();
    if (path.isEmpty())
        return;
    revealInFileManager(path);
}


void ActivityLogView::exportLog()
{
    // The text is built when Export is clicked, so entries recorded while the dialog is open are
    // not in the file.
    const QString text = exportText();
    auto* dialog = new QFileDialog(this, QStringLiteral("Export Log"));
    dialog->setObjectName(QStringLiteral("exportDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setNameFilter(QStringLiteral("Plain text (*.txt)"));
    dialog->setDefaultSuffix(QStringLiteral("txt"));
    // The default suffix adds ".txt" when the chosen name has none.
    dialog->selectFile(QStringLiteral("Ferrowind Log"));
    dialog->setWindowModality(Qt::WindowModal);
    connect(dialog, &QFileDialog::fileSelected, this, [text](const QString& path) {
        // A failed export is ignored: nothing is reported and nothing is logged.
        QSaveFile file(path);
        // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
        // write leaves an existing file as it was.
        if (!file.open(QIODevice::WriteOnly))
            return;
        file.write(text.toUtf8());
        file.commit();
    });
    dialog->open();
}
