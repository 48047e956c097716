#include "ReplicationFailedFileList.h"

#include "FormattedBytes.h"
#include "ReplicationCopy.h"

#include <QClipboard>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

QFont captionFont(QFont font)
{
    font.setPointSizeF(std::max<qreal>(7, font.pointSizeF() - 1));
    return font;
}

QColor tertiary(const QPalette& palette)
{
    QColor color = palette.color(QPalette::PlaceholderText);
    color.setAlphaF(0.7f);
    return color;
}

// A single-line label that cuts its text in the middle when the room is short.
class MiddleElidedLabel : public QLabel {
public:
    MiddleElidedLabel(const QString& text, QWidget* parent) : QLabel(parent), m_full(text)
    {
        setTextFormat(Qt::PlainText);
        // Marked as markup, escaped, so that any name shows as it is.
        setToolTip(QStringLiteral("<html>") + text.toHtmlEscaped() + QStringLiteral("</html>"));
        setMinimumWidth(40);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }
    QSize sizeHint() const override { return {fontMetrics().horizontalAdvance(m_full), QLabel::sizeHint().height()}; }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QLabel::resizeEvent(event);
        setText(fontMetrics().elidedText(m_full, Qt::ElideMiddle, width()));
    }

private:
    QString m_full;
};

// A scroll area as tall as its rows need, up to a limit.
class RowsScrollArea : public QScrollArea {
public:
    RowsScrollArea(int limit, QWidget* parent) : QScrollArea(parent), m_limit(limit)
    {
        setMaximumHeight(limit);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    }
    QSize sizeHint() const override
    {
        const int rows = widget() ? widget()->sizeHint().height() : 0;
        return {QScrollArea::sizeHint().width(), std::min(m_limit, rows + 2 * frameWidth())};
    }

private:
    int m_limit;
};

} // namespace

QList<ReplicationFailedFileList::Group> ReplicationFailedFileList::groups(const QList<ReplicationFailedFile>& files)
{
    QList<Group> out;
    for (const auto& file : files) {
        const qsizetype slash = file.name.lastIndexOf(QLatin1Char('/'));
        const QString folder = slash < 0 ? QString() : file.name.left(slash + 1);
        if (out.isEmpty() || out.last().folder != folder)
            out << Group{folder, {}};
        out.last().files << file;
    }
    return out;
}

QString ReplicationFailedFileList::leafName(const QString& name)
{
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
    // The box is painted here rather than by a style sheet: a style sheet would be applied to each of the up to a
    // thousand labels below, one by one, when the list is made and whenever it moves.
    setFrameShape(QFrame::NoFrame);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(12, 6, 12, 6);
    auto* summaryLabel = new QLabel(summary(), this);
    summaryLabel->setObjectName(QStringLiteral("failedFileList.summary"));
    summaryLabel->setFont(captionFont(font()));
    summaryLabel->setForegroundRole(QPalette::PlaceholderText);
    header->addWidget(summaryLabel);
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

    auto* scroll = new RowsScrollArea(scrollHeightLimit(), this);
    scroll->setObjectName(QStringLiteral("failedFileList.scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false); // the box shows through
    auto* content = new QWidget(scroll);
    content->setAutoFillBackground(false);
    auto* rows = new QVBoxLayout(content);
    rows->setContentsMargins(0, 0, 0, 6);
    rows->setSpacing(0);
    const QFont caption = captionFont(font());
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(caption.pointSizeF());
    QFont digits = caption;
    digits.setStyleHint(QFont::Monospace);
    for (const Group& group : groups(m_files)) {
        if (!group.folder.isEmpty()) {
            auto* heading = new QLabel(group.folder, content);
            heading->setTextFormat(Qt::PlainText);
            heading->setObjectName(QStringLiteral("failedFileList.folder"));
            heading->setFont(mono);
            QPalette palette = heading->palette();
            palette.setColor(QPalette::WindowText, tertiary(palette));
            heading->setPalette(palette);
            heading->setContentsMargins(12, 8, 12, 2);
            rows->addWidget(heading);
        }
        for (const auto& file : group.files) {
            auto* row = new QWidget(content);
            row->setObjectName(QStringLiteral("failedFileList.row"));
            auto* line = new QHBoxLayout(row);
            line->setContentsMargins(group.folder.isEmpty() ? 12 : 24, 2, 12, 2);
            line->setSpacing(12);
            auto* name = new MiddleElidedLabel(leafName(file.name), row);
            name->setObjectName(QStringLiteral("failedFileList.name"));
            name->setFont(caption);
            line->addWidget(name, 1);
            if (file.size >= 1) {
                auto* size = new QLabel(formattedBytes(file.size), row);
                size->setObjectName(QStringLiteral("failedFileList.size"));
                size->setFont(digits);
                QPalette palette = size->palette();
                palette.setColor(QPalette::WindowText, tertiary(palette));
                size->setPalette(palette);
                line->addWidget(size);
            }
            rows->addWidget(row);
        }
    }
    rows->addStretch(1);
    scroll->setWidget(content);
    column->addWidget(scroll);
}

void ReplicationFailedFileList::paintEvent(QPaintEvent* event)
{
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
    return ReplicationCopy::fileCount(m_files.size(), bytes);
}
