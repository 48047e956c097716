/*
 * Builds the sidebar: a list of section rows (search, buckets, storage, keys, migrations,
 * replications), a "Browse" heading, one row per bucket, and loading or error rows at the end.
 * Each row's kind, bucket ID, caption and icon facts live in custom item roles; RowDelegate reads
 * them to draw headings and the two-line bucket rows. setContent rebuilds the rows only when the
 * session or the bucket ID list changes, and otherwise refills the bucket rows in place. The
 * `m_updating` flag keeps rebuilds and programmatic selections from emitting userSelected, so only
 * the user's clicks do. Sidebar wraps the list with an optional header above it.
 */
#include "Ferrowind/Sidebar.h"

#include "Ferrowind/B2Session.h"
#include "Ferrowind/BucketLifecycle.h"
#include "Ferrowind/KeyStore.h"
#include "Ferrowind/PaneToolbar.h"
#include "Ferrowind/PlainToolTip.h"
#include "Ferrowind/SheetKit.h"

#include "Nuvelo/core/B2Client.h"

#include <QApplication>
#include <QLabel>
#include <QMetaObject>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Roles start above Qt::UserRole, so they never collide with Qt's own roles.
enum Role { itemKindRole = Qt::UserRole + 1, bucketIDRole, captionRole, rowTypeRole, symbolRole, tintedRole };
// Starts at 1, so a row with no type set, which reads as 0, matches none of these types.
enum RowType { sectionRow = 1, bucketRow, headingRow, loadingRow, errorRow };

QString q(const std::string& s)
{
    return QString::fromStdString(s);
}

} // namespace

// ---- texts ----

namespace SidebarText {

// A health warning replaces the public or private help completely.
QString bucketHelp(bool isPublic, const std::optional<QString>& warning)
{
    if (warning)
        return *warning;
    return isPublic ? QStringLiteral("Public: anyone with a file's URL can read it without a key")
                    : QStringLiteral("Private: every read needs an authorized key");
}

// The warning symbol takes precedence over the bucket's type.
QString bucketSymbol(bool isPublic, const std::optional<QString>& warning)
{
    if (warning)
        return QStringLiteral("exclamationmark.triangle.fill");
    return isPublic ? QStringLiteral("globe") : QStringLiteral("archivebox.fill");
}

// E.g. a private bucket with any lifecycle rule reads "Private · lifecycle".
QString bucketCaption(const nuvelo::B2Bucket& bucket)
{
    QString caption = bucket.bucketType.isPublic() ? QStringLiteral("Public") : QStringLiteral("Private");
    if (!bucket.lifecycleRules.empty())
        caption += QStringLiteral(" \u00B7 lifecycle");
    return caption;
}

} // namespace SidebarText

// ---- the list ----

namespace {

// Draws a bucket row as its name with a caption under it in the secondary colour.
class RowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Bucket rows are two text lines plus 8 pixels tall; every other row is at least one line plus
    // 10 pixels.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        if (index.data(rowTypeRole).toInt() == bucketRow)
            size.setHeight(option.fontMetrics.height() * 2 + 8);
        else
            size.setHeight(std::max(size.height(), option.fontMetrics.height() + 10));
        return size;
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const int type = index.data(rowTypeRole).toInt();
        // Headings are drawn as bold, 90 percent text in the placeholder colour, aligned to the
        // bottom so they sit close to the rows below.
        if (type == headingRow) {
            painter->save();
            QFont font = option.font;
            font.setBold(true);
            font.setPointSizeF(font.pointSizeF() * 0.9);
            painter->setFont(font);
            painter->setPen(option.palette.color(QPalette::PlaceholderText));
            painter->drawText(option.rect.adjusted(8, 0, -4, 0), Qt::AlignLeft | Qt::AlignBottom,
                              index.data(Qt::DisplayRole).toString());
            painter->restore();
            return;
        }
        if (type != bucketRow) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        QStyleOptionViewItem opt(option);
        initStyleOption(&opt, index);
        const QString name = opt.text;
        const QString caption = index.data(captionRole).toString();
        // The text is cleared so the style draws only the background, selection and icon; the name
        // and caption are then drawn by hand into the text area.
        opt.text.clear();
        QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);
        const QRect textRect = style->subElementRect(QStyle::SE_ItemViewItemText, &opt, opt.widget);
        painter->save();
        const bool selected = opt.state & QStyle::State_Selected;
        painter->setPen(opt.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
        // The name fills the upper half, aligned to its bottom; the caption fills the lower half
        // at 85 percent size, aligned to its top, so the two meet in the middle.
        const int half = textRect.height() / 2;
        painter->drawText(textRect.adjusted(2, 2, 0, -half), Qt::AlignLeft | Qt::AlignBottom,
                          opt.fontMetrics.elidedText(name, Qt::ElideRight, textRect.width()));
        QFont small = opt.font;
        small.setPointSizeF(small.pointSizeF() * 0.85);
        painter->setFont(small);
        painter->setPen(opt.palette.color(selected ? QPalette::HighlightedText : QPalette::PlaceholderText));
        painter->drawText(textRect.adjusted(2, half, 0, -2), Qt::AlignLeft | Qt::AlignTop, caption);
        painter->restore();
    }
};

QListWidgetItem* makeSection(const QString& title, const QString& symbol, SidebarItem::Kind kind)
{
    auto* item = new QListWidgetItem(symbolIcon(symbol), title);
    item->setData(rowTypeRole, sectionRow);
    item->setData(itemKindRole, static_cast<int>(kind));
    item->setToolTip(QString());
    return item;
}

QListWidgetItem* makeInert(const QString& text, int type)
{
    auto* item = new QListWidgetItem(text);
    item->setData(rowTypeRole, type);
    // Only ItemIsEnabled, without ItemIsSelectable, so headings and status rows can never be
    // selected; selection() therefore only ever sees section or bucket rows.
    item->setFlags(Qt::ItemIsEnabled);
    return item;
}

} // namespace

SidebarList::SidebarList(QWidget* parent) : QListWidget(parent)
{
    setObjectName(QStringLiteral("sidebarList"));
    setItemDelegate(new RowDelegate(this));
    setSelectionMode(QAbstractItemView::SingleSelection);
    setFrameShape(QFrame::NoFrame);
    setIconSize(QSize(18, 18));
    setUniformItemSizes(false);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    connect(this, &QListWidget::itemSelectionChanged, this, [this] {
        // Programmatic changes set `m_updating`, so only the user's selections are signalled.
        if (!m_updating)
            Q_EMIT userSelected(selection());
    });
}

void SidebarList::setContent(const Content& content)
{
    // The shape is whether there is a session plus the ordered bucket IDs; without a session the
    // ID list stays empty whatever buckets are passed.
    Shape shape;
    shape.hasSession = content.hasSession;
    if (content.hasSession) {
        for (const auto& bucket : content.buckets)
            shape.bucketIDs.append(q(bucket.bucketID));
    }
    const bool wasUpdating = m_updating;
    // The earlier flag is saved and restored, not simply reset, so a call made while another
    // update is running does not end that update's silence.
    m_updating = true;
    if (m_shape && *m_shape == shape) {
        // The same rows as shown (a health finding, a bucket's type or rules, a reload under way): they change in
        // place, so the list neither jumps nor puts another row under the pointer.
        for (int i = 0, b = 0; i < count() && b < int(content.buckets.size()); ++i) {
            if (item(i)->data(rowTypeRole).toInt() == bucketRow)
                fillBucketRow(item(i), content.buckets[std::size_t(b++)], content.healthWarning);
        }
    } else {
        m_shape = shape;
        // The selection and scroll position are taken before clear() and restored after the
        // rebuild; a selected bucket that is gone leaves nothing selected.
        const auto keep = selection();
        const int scrolled = verticalScrollBar()->value();
        clear();
        if (content.hasSession) {
            addItem(makeSection(QStringLiteral("Search"), QStringLiteral("magnifyingglass"),
                                SidebarItem::Kind::search));
            addItem(makeInert(QString(), headingRow));
            // A blank heading row used as a spacer between Search and the other sections; rowTexts
            // skips it.
            item(count() - 1)->setSizeHint(QSize(0, 8));
            addItem(makeSection(QStringLiteral("Buckets"), QStringLiteral("archivebox"), SidebarItem::Kind::buckets));
            addItem(makeSection(QStringLiteral("Storage"), QStringLiteral("chart.pie"), SidebarItem::Kind::storage));
            addItem(makeSection(QStringLiteral("Application Keys"), QStringLiteral("key"), SidebarItem::Kind::keys));
            addItem(makeSection(QStringLiteral("Migrations"), QStringLiteral("arrow.right.doc.on.clipboard"),
                                SidebarItem::Kind::migrations));
            addItem(makeSection(QStringLiteral("Replications"), QStringLiteral("arrow.trianglehead.branch"),
                                SidebarItem::Kind::replications));
            addItem(makeInert(QStringLiteral("Browse"), headingRow));
            for (const auto& bucket : content.buckets) {
                auto* row = new QListWidgetItem;
                row->setData(rowTypeRole, bucketRow);
                row->setData(itemKindRole, static_cast<int>(SidebarItem::Kind::bucket));
                fillBucketRow(row, bucket, content.healthWarning);
                addItem(row);
            }
        }
        setSelection(keep);
        // Rows are laid out lazily: lay them out now, so the old position can be taken again.
        doItemsLayout();
        verticalScrollBar()->setValue(scrolled);
    }
    // Status rows are reconciled on both paths, after the bucket rows.
    setStatusRows(content.isLoading, content.error);
    m_updating = wasUpdating;
}

void SidebarList::setStatusRows(bool isLoading, const std::optional<QString>& error)
{
    // The loading and error rows close the list: the rows above them stay as they are.
    int first = count();
    bool loadingShown = false;
    std::optional<QString> errorShown;
    // Walks back from the end over trailing loading and error rows, stopping at the first other
    // row, to learn what is shown now.
    while (first > 0) {
        const QListWidgetItem* row = item(first - 1);
        const int type = row->data(rowTypeRole).toInt();
        if (type == loadingRow)
            loadingShown = true;
        else if (type == errorRow)
            errorShown = row->text();
        else
            break;
        --first;
    }
    // Nothing is touched when the shown status already matches, which avoids needless repaints.
    if (loadingShown == isLoading && errorShown == error)
        return;
    while (count() > first)
        delete takeItem(count() - 1);
    // Loading comes before the error when both are shown.
    if (isLoading)
        addItem(makeInert(QStringLiteral("Loading buckets…"), loadingRow));
    if (error) {
        auto* row = makeInert(*error, errorRow);
        row->setIcon(symbolIcon(QStringLiteral("exclamationmark.triangle.fill")));
        row->setForeground(SheetKit::brickRed());
        addItem(row);
    }
}

void SidebarList::fillBucketRow(QListWidgetItem* row, const nuvelo::B2Bucket& bucket,
                                const std::function<std::optional<QString>(const QString&)>& healthWarning)
{
    const QString id = q(bucket.bucketID);
    // Without a callback a bucket never has a warning.
    const std::optional<QString> warning = healthWarning ? healthWarning(id) : std::nullopt;
    const bool isPublic = bucket.bucketType.isPublic();
    // The icon, not the name, is orange for a warning or a public bucket.
    const QString symbol = SidebarText::bucketSymbol(isPublic, warning);
    const bool tinted = warning || isPublic;
    // Only what differs is set: each change repaints the row.
    if (row->data(symbolRole).toString() != symbol || row->data(tintedRole).toBool() != tinted) {
        // The icon is rebuilt only when the symbol or the tint changes.
        row->setIcon(tinted ? tintedSymbolIcon(symbol, SheetKit::orange()) : symbolIcon(symbol));
        row->setData(symbolRole, symbol);
        row->setData(tintedRole, tinted);
    }
    const auto set = [row](int role, const QVariant& value) {
        if (row->data(role) != value)
            row->setData(role, value);
    };
    set(Qt::DisplayRole, q(bucket.bucketName));
    set(bucketIDRole, id);
    set(captionRole, SidebarText::bucketCaption(bucket));
    // The icon's help (public, private, or the health warning) leads; the lifecycle summary follows. Both may
    // hold names from outside (prefixes), shown as they are.
    set(Qt::ToolTipRole, plainToolTip(SidebarText::bucketHelp(isPublic, warning) + QStringLiteral("\n\n")
                                      + lifecycleSummary(bucket)));
}

void SidebarList::setSelection(const std::optional<SidebarItem>& wanted)
{
    const bool wasUpdating = m_updating;
    m_updating = true;
    // A wanted item with no matching row clears the selection rather than keeping the old one.
    QListWidgetItem* row = wanted ? rowFor(*wanted) : nullptr;
    if (row)
        setCurrentItem(row);
    else
        clearSelection();
    m_updating = wasUpdating;
}

QListWidgetItem* SidebarList::rowFor(const SidebarItem& wanted) const
{
    for (int i = 0; i < count(); ++i) {
        QListWidgetItem* row = item(i);
        const int type = row->data(rowTypeRole).toInt();
        // Only section and bucket rows carry a kind; headings and status rows are skipped.
        if (type != sectionRow && type != bucketRow)
            continue;
        const auto kind = static_cast<SidebarItem::Kind>(row->data(itemKindRole).toInt());
        if (kind != wanted.kind)
            continue;
        // Bucket rows must also match the bucket ID; sections match on kind alone.
        if (kind == SidebarItem::Kind::bucket && row->data(bucketIDRole).toString() != wanted.bucketID)
            continue;
        return row;
    }
    return nullptr;
}

std::optional<SidebarItem> SidebarList::selection() const
{
    const auto selected = selectedItems();
    if (selected.isEmpty())
        return std::nullopt;
    // The list is single-selection, so the first selected row is the only one.
    const QListWidgetItem* row = selected.front();
    const auto kind = static_cast<SidebarItem::Kind>(row->data(itemKindRole).toInt());
    if (kind == SidebarItem::Kind::bucket)
        return SidebarItem::bucket(row->data(bucketIDRole).toString());
    return SidebarItem::section(kind);
}

QStringList SidebarList::rowTexts() const
{
    QStringList out;
    for (int i = 0; i < count(); ++i) {
        // Only the blank spacer heading is left out; "Browse", bucket names and status texts are
        // all listed.
        if (item(i)->data(rowTypeRole).toInt() == headingRow && item(i)->text().isEmpty())
            continue;
        out << item(i)->text();
    }
    return out;
}

Sidebar::Sidebar(QWidget* parent) : QWidget(parent), m_layout(new QVBoxLayout(this)), m_list(new SidebarList(this))
{
    setObjectName(QStringLiteral("sidebar"));
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    m_layout->addWidget(m_list, 1);
    // A minimum of 220 pixels keeps the bucket names and captions readable.
    setMinimumWidth(220);
}

void Sidebar::setHeader(QWidget* header)
{
    // Setting the same header again returns early, so it is not deleted while in use.
    if (m_header == header)
        return;
    // The old header is deleted, and passing null only removes it; the new one goes above the
    // list.
    delete m_header;
    m_header = header;
    if (header)
        m_layout->insertWidget(0, header);
}
