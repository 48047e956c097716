/*
 * Shows failed files in a rounded box: a header with a count-and-bytes summary and a Copy button,
 * a divider, then a list view. `groups` and `rowsOf` flatten the files into rows, one heading per
 * run of files sharing a folder, followed by those files indented further. The model hands the
 * rows to `FailedRowDelegate` through custom roles. `setFiles` replaces the stored files, rebuilds
 * the rows and updates the summary text. Copy reads `m_files` at click time, so it always copies
 * the current names.
 */
#include "ReplicationFailedFileList.h"

#include "FormattedBytes.h"
#include "ReplicationCopy.h"
#include "ReplicationRowsView.h"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

// A folder heading, or a file under it (or under none).
struct ReplicationFailedFileRow {
    // Marks a heading row, which is drawn differently and cannot be selected.
    bool folder = false;
    QString text; // the folder, or the name after it
    // Zero for headings; a file of size zero shows no size text.
    qint64 size = 0;
    // Left offset of the text in pixels: 12 for headings and for files outside any folder, 24 for
    // files under a heading.
    int indent = 12;

    // Compares every field, so a change in size or indent makes a different row.
    friend bool operator==(const ReplicationFailedFileRow&, const ReplicationFailedFileRow&) = default;
};

namespace {

using FailedRow = ReplicationFailedFileRow;

QFont captionFont(QFont font)
{
    // One point smaller than the given font, never below 7 points: 9 becomes 8, and 7.5 becomes 7.
    font.setPointSizeF(std::max<qreal>(7, font.pointSizeF() - 1));
    return font;
}

QColor tertiary(const QPalette& palette)
{
    QColor color = palette.color(QPalette::PlaceholderText);
    // The placeholder colour at 70% opacity, used for sizes and headings in rows that are not
    // selected.
    color.setAlphaF(0.7f);
    return color;
}

QList<FailedRow> rowsOf(const QList<ReplicationFailedFile>& files)
{
    QList<FailedRow> rows;
    // Room for every file plus a few headings; further headings only grow the list.
    rows.reserve(files.size() + 8);
    for (const auto& group : ReplicationFailedFileList::groups(files)) {
        // Files without a "/" form a group with an empty folder and get no heading. Example:
        // "a/x", "a/y", "z" gives heading "a/", x and y at 24, then z at 12.
        if (!group.folder.isEmpty())
            rows << FailedRow{true, group.folder, 0, 12};
        for (const auto& file : group.files)
            rows << FailedRow{false, ReplicationFailedFileList::leafName(file.name), file.size,
                              group.folder.isEmpty() ? 12 : 24};
    }
    return rows;
}

// Every row is one line high: a file's name and size centred in it, a folder heading at its foot, so the gap above
// a heading sets its group apart.
class FailedRowDelegate : public QStyledItemDelegate {
public:
    explicit FailedRowDelegate(QWidget* view) : QStyledItemDelegate(view), m_view(view) {}

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override
    {
        // Every row gets the same height: the caption font's line height plus 8. This matches the
        // view's uniform item sizes; the width of 100 is only nominal.
        return {100, QFontMetrics(captionFont(m_view->font())).height() + 8};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        // The style draws only the row's background and selection; text and icon are cleared so
        // they are not drawn twice.
        QStyleOptionViewItem panel = option;
        initStyleOption(&panel, index);
        panel.text.clear();
        panel.icon = QIcon();
        const QWidget* widget = option.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        style->drawPrimitive(QStyle::PE_PanelItemViewItem, &panel, painter, widget);

        const bool selected = option.state & QStyle::State_Selected;
        const QColor strong = option.palette.color(selected ? QPalette::HighlightedText : QPalette::WindowText);
        // On a selected row both colours become the highlighted text colour, so sizes and headings
        // stay readable.
        const QColor faint = selected ? strong : tertiary(option.palette);
        const QFont caption = captionFont(m_view->font());
        // Text starts at the row's indent and stops 12 pixels short of the right edge.
        const QRect box = option.rect.adjusted(index.data(ReplicationFailedFileList::IndentRole).toInt(), 0, -12, 0);
        const QString text = index.data(Qt::DisplayRole).toString();
        painter->save();
        if (index.data(ReplicationFailedFileList::FolderRole).toBool()) {
            QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
            mono.setPointSizeF(caption.pointSizeF());
            painter->setFont(mono);
            painter->setPen(faint);
            // The heading sits 2 pixels above the foot of the row, so the blank space above it
            // separates one group from the next.
            const QRect line = box.adjusted(0, 0, 0, -2);
            // Middle elision keeps both the start and the end of a long folder path.
            painter->drawText(line, Qt::AlignLeft | Qt::AlignBottom | Qt::TextSingleLine,
                              QFontMetrics(mono).elidedText(text, Qt::ElideMiddle, line.width()));
        } else {
            int nameRight = box.right();
            const QString size = index.data(ReplicationFailedFileList::SizeRole).toString();
            // Empty for files of size zero; the name then uses the full width.
            if (!size.isEmpty()) {
                QFont digits = caption;
                digits.setStyleHint(QFont::Monospace);
                const int width = QFontMetrics(digits).horizontalAdvance(size);
                painter->setFont(digits);
                painter->setPen(faint);
                painter->drawText(box, Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine, size);
                // The name ends 12 pixels before the size text. Example: box right edge 300 and
                // size width 40 give a name right edge of 248.
                nameRight -= width + 12;
            }
            painter->setFont(caption);
            painter->setPen(strong);
            // Clamped at 0, so a size wider than the box leaves the name an empty rect instead of
            // a negative width.
            const QRect name(box.left(), box.top(), std::max(0, nameRight - box.left()), box.height());
            painter->drawText(name, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                              QFontMetrics(caption).elidedText(text, Qt::ElideMiddle, name.width()));
        }
        painter->restore();
    }

private:
    QWidget* m_view;
};

} // namespace

class ReplicationFailedFileRows : public ReplicationRowsModel<ReplicationFailedFileRow> {
public:
    using ReplicationRowsModel::ReplicationRowsModel;

    QVariant data(const QModelIndex& index, int role) const override
    {
        const ReplicationFailedFileRow* row = rowAt(index);
        if (!row)
            return {};
        switch (role) {
        case Qt::DisplayRole:
            return row->text;
        case Qt::ToolTipRole:
            // Marked as markup, escaped, so that any name shows as it is.
            return row->folder ? QVariant() : QVariant(QStringLiteral("<html>") + row->text.toHtmlEscaped()
                                                       + QStringLiteral("</html>"));
        case ReplicationFailedFileList::FolderRole:
            return row->folder;
        case ReplicationFailedFileList::SizeRole:
            // Sizes below 1 byte give an empty string, which the delegate reads as no size column.
            return !row->folder && row->size >= 1 ? formattedBytes(row->size) : QString();
        case ReplicationFailedFileList::IndentRole:
            return row->indent;
        default:
            return {};
        }
    }

    Qt::ItemFlags flags(const QModelIndex& index) const override
    {
        const ReplicationFailedFileRow* row = rowAt(index);
        if (!row)
            return Qt::NoItemFlags;
        // Headings are enabled but not selectable, so a selection can only hold files.
        return row->folder ? Qt::ItemIsEnabled : Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    }
};

QList<ReplicationFailedFileList::Group> ReplicationFailedFileList::groups(const QList<ReplicationFailedFile>& files)
{
    QList<Group> out;
    for (const auto& file : files) {
        const qsizetype slash = file.name.lastIndexOf(QLatin1Char('/'));
        // The folder keeps its trailing slash: "a/b/c.txt" gives "a/b/", and a name with no slash
        // gives an empty folder.
        const QString folder = slash < 0 ? QString() : file.name.left(slash + 1);
        // Only neighbouring files merge: "a/1", "b/2", "a/3" yields three groups, with "a/" twice.
        if (out.isEmpty() || out.last().folder != folder)
            out << Group{folder, {}};
        out.last().files << file;
    }
    return out;
}

QString ReplicationFailedFileList::leafName(const QString& name)
{
    // With no slash, lastIndexOf gives -1 and mid(0) returns the whole name; a name ending in "/"
    // gives an empty leaf.
    return name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
}

QString ReplicationFailedFileList::copiedText(const QList<ReplicationFailedFile>& files)
{
    QStringList names;
    for (const auto& file : files)
        names << file.name;
    return names.join(QLatin1Char('\n'));
}

ReplicationFailedFileList::ReplicationFailedFileList(QList<ReplicationFailedFile> files, int visibleRows, QWidget* parent)
    : QFrame(parent), m_files(std::move(files)), m_visibleRows(visibleRows)
{
    setObjectName(QStringLiteral("failedFileList"));
    // The box is painted here rather than by a style sheet, which would be applied again whenever the list moves.
    setFrameShape(QFrame::NoFrame);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(12, 6, 12, 6);
    m_summary = new QLabel(summary(), this);
    m_summary->setObjectName(QStringLiteral("failedFileList.summary"));
    m_summary->setTextFormat(Qt::PlainText);
    m_summary->setFont(captionFont(font()));
    m_summary->setForegroundRole(QPalette::PlaceholderText);
    header->addWidget(m_summary);
    header->addStretch(1);
    m_copy = new QPushButton(QStringLiteral("Copy"), this);
    m_copy->setToolTip(QStringLiteral("Copy every name below, one per line"));
    m_copy->setFont(captionFont(font()));
    connect(m_copy, &QPushButton::clicked, this, [this] {
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->clear();
        clipboard->setText(copiedText(m_files));
    });
    header->addWidget(m_copy);
    column->addLayout(header);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setForegroundRole(QPalette::Mid);
    column->addWidget(divider);

    m_model = new ReplicationFailedFileRows(this);
    m_model->setRows(rowsOf(m_files));
    // Hands the view its height limit; for 10 visible rows that is 10 × 22 + 40 = 260 pixels.
    auto* view = new ReplicationRowsView(scrollHeightLimit(), this);
    m_view = view;
    view->setObjectName(QStringLiteral("failedFileList.rows"));
    view->setFrameShape(QFrame::NoFrame);
    // Uniform sizes hold here because the delegate gives every row the same height.
    view->setUniformItemSizes(true);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    view->viewport()->setAutoFillBackground(false); // the box shows through
    view->setItemDelegate(new FailedRowDelegate(view));
    view->setModel(m_model);
    column->addWidget(view);
}

void ReplicationFailedFileList::setFiles(QList<ReplicationFailedFile> files)
{
    m_files = std::move(files);
    m_model->setRows(rowsOf(m_files));
    const QString text = summary();
    if (m_summary->text() != text)
        m_summary->setText(text);
}

void ReplicationFailedFileList::paintEvent(QPaintEvent* event)
{
    // The frame paints first. The rounded box is then drawn over it with a 1-pixel Mid border and
    // a nearly transparent grey fill. It is inset by half a pixel so the antialiased line falls on
    // whole pixels.
    QFrame::paintEvent(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(palette().color(QPalette::Mid), 1));
    painter.setBrush(QColor(128, 128, 128, 15));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
}

QString ReplicationFailedFileList::summary() const
{
    qint64 bytes = 0;
    for (const auto& file : m_files)
        bytes += file.size;
    // Counts every listed file and adds up all their sizes, whether current or not.
    return ReplicationCopy::fileCount(m_files.size(), bytes);
}
