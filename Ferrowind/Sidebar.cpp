#include "Ferrowind/Sidebar.h"

#include "Ferrowind/B2Session.h"
#include "Ferrowind/BucketLifecycle.h"
#include "Ferrowind/KeyStore.h"
#include "Ferrowind/PaneToolbar.h"
#include "Ferrowind/SheetKit.h"

#include "Nuvelo/core/B2Client.h"

#include <QApplication>
#include <QLabel>
#include <QMetaObject>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include <algorithm>

namespace {

const QColor kBucketNoticeColor(0xf0, 0x8a, 0x00);

enum Role { itemKindRole = Qt::UserRole + 1, bucketIDRole, captionRole, rowTypeRole };
enum RowType { sectionRow = 1, bucketRow, headingRow, loadingRow, errorRow };

QString q(const std::string& s)
{
    return QString::fromStdString(s);
}

} // namespace

// ---- texts ----

namespace SidebarText {

QString bucketHelp(bool isPublic, const std::optional<QString>& warning)
{
    if (warning)
        return *warning;
    return isPublic ? QStringLiteral("Public: anyone with a file's URL can read it without a key")
                    : QStringLiteral("Private: every read needs an authorized key");
}

QString bucketSymbol(bool isPublic, const std::optional<QString>& warning)
{
    if (warning)
        return QStringLiteral("exclamationmark.triangle.fill");
    return isPublic ? QStringLiteral("globe") : QStringLiteral("archivebox.fill");
}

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
        opt.text.clear();
        QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);
        const QRect textRect = style->subElementRect(QStyle::SE_ItemViewItemText, &opt, opt.widget);
        painter->save();
        const bool selected = opt.state & QStyle::State_Selected;
        painter->setPen(opt.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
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
        if (!m_updating)
            Q_EMIT userSelected(selection());
    });
}

void SidebarList::setContent(const Content& content)
{
    const auto keep = selection();
    m_updating = true;
    clear();
    if (content.hasSession) {
        addItem(makeSection(QStringLiteral("Search"), QStringLiteral("magnifyingglass"), SidebarItem::Kind::search));
        addItem(makeInert(QString(), headingRow));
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
            const QString id = q(bucket.bucketID);
            const std::optional<QString> warning = content.healthWarning ? content.healthWarning(id) : std::nullopt;
            const bool isPublic = bucket.bucketType.isPublic();
            // The icon, not the name, is orange for a warning or a public bucket.
            const QString symbol = SidebarText::bucketSymbol(isPublic, warning);
            auto* row = new QListWidgetItem(warning || isPublic ? tintedSymbolIcon(symbol, kBucketNoticeColor)
                                                                : symbolIcon(symbol),
                                            q(bucket.bucketName));
            row->setData(rowTypeRole, bucketRow);
            row->setData(itemKindRole, static_cast<int>(SidebarItem::Kind::bucket));
            row->setData(bucketIDRole, id);
            row->setData(captionRole, SidebarText::bucketCaption(bucket));
            // The icon's help (public, private, or the health warning) leads; the lifecycle summary follows.
            row->setToolTip(SidebarText::bucketHelp(isPublic, warning) + QStringLiteral("\n\n")
                            + lifecycleSummary(bucket));
            addItem(row);
        }
    }
    if (content.isLoading)
        addItem(makeInert(QStringLiteral("Loading buckets…"), loadingRow));
    if (content.error) {
        auto* error = makeInert(*content.error, errorRow);
        error->setIcon(symbolIcon(QStringLiteral("exclamationmark.triangle.fill")));
        error->setForeground(SheetKit::brickRed());
        addItem(error);
    }
    setSelection(keep);
    m_updating = false;
}

void SidebarList::setSelection(const std::optional<SidebarItem>& wanted)
{
    const bool wasUpdating = m_updating;
    m_updating = true;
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
        if (type != sectionRow && type != bucketRow)
            continue;
        const auto kind = static_cast<SidebarItem::Kind>(row->data(itemKindRole).toInt());
        if (kind != wanted.kind)
            continue;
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
    setMinimumWidth(220);
}

void Sidebar::setHeader(QWidget* header)
{
    if (m_header == header)
        return;
    delete m_header;
    m_header = header;
    if (header)
        m_layout->insertWidget(0, header);
}
