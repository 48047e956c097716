/*
 * Builds the widgets of the stranded-files wizard: three pages and the list of a repair's
 * outcomes. StrandedView holds shared pieces: plain-text labels, fonts, and symbols drawn with
 * QPainter next to text. Each page builds its layout once in its constructor, connects to
 * StrandedWizard::changed, and redraws its changing parts in refresh from the wizard's plan,
 * checking state, diagnosis and acceptance. Check boxes write back through the wizard's setters,
 * and refresh only sets a box when it differs from the wizard, which keeps that round trip from
 * looping. StrandedOutcomeList follows a StrandedFilesRunner: it feeds the runner's outcomes into
 * a rows model whose roles OutcomeDelegate paints, and it puts refreshes off while hidden.
 */
#include "StrandedFilesPages.h"

#include "FormattedBytes.h"
#include "PlainToolTip.h"
#include "ReplicationCopy.h"
#include "ReplicationFailedFileList.h"
#include "ReplicationRowsView.h"
#include "SheetKit.h"

#include <QApplication>
#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

using CheckKind = StrandedCheck::Kind;
using Result = StrandedOutcome::Result;

namespace StrandedView {

// Returns a word-wrapped, mouse-selectable label that shows its content as plain text, so markup
// characters in file or bucket names appear literally. Only the role "secondary" changes anything:
// it switches the label to the placeholder text colour. A null or any other role keeps the default
// colour.
QLabel* text(const QString& content, QWidget* parent, const char* role)
{
    auto* label = new QLabel(content, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (role && QByteArray(role) == "secondary")
        label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

QColor green()
{
    return SheetKit::green();
}

QColor orange()
{
    return SheetKit::orange();
}

QColor red()
{
    return SheetKit::red();
}

// Enlarges the given font by a quarter and makes it semi-bold, e.g. 12 pt becomes 15 pt.
QFont titleFont(QFont font)
{
    font.setPointSizeF(font.pointSizeF() * 1.25);
    font.setWeight(QFont::DemiBold);
    return font;
}

// One point smaller than the given font, never below 7 pt: 13 pt becomes 12 pt, and 7.5 pt becomes
// 7 pt.
QFont captionFont(QFont font)
{
    font.setPointSizeF(std::max<qreal>(7, font.pointSizeF() - 1));
    return font;
}

// The pixmap has side × ratio physical pixels with that device pixel ratio, so it paints at side
// logical pixels; side 16 at ratio 2 gives 32 × 32. Names starting with "exclamationmark.triangle"
// get a filled triangle, "chevron.right" a chevron, and all others a circle outline with a mark
// inside.
QPixmap symbolPixmap(const QString& symbol, const QColor& color, int side, qreal ratio)
{
    // Drawn here rather than taken from the icon theme, which has no match for most of these.
    QPixmap pixmap(QSize(side, side) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // A one-pixel margin keeps strokes along the edge inside the pixmap.
    const QRectF box(1, 1, side - 2, side - 2);
    QFont glyphFont;
    glyphFont.setBold(true);
    // The glyph is 62% of the side, at least 6 px: side 16 gives 9 px, and side 8 gives 4, which
    // is raised to 6.
    glyphFont.setPixelSize(std::max(6, int(side * 0.62)));
    painter.setFont(glyphFont);
    if (symbol.startsWith(QLatin1String("exclamationmark.triangle"))) {
        QPainterPath triangle;
        triangle.moveTo(box.center().x(), box.top());
        triangle.lineTo(box.right(), box.bottom());
        triangle.lineTo(box.left(), box.bottom());
        triangle.closeSubpath();
        painter.fillPath(triangle, color);
        painter.setPen(Qt::white);
        // Shifts the "!" down by 18% of the box so it sits in the wider lower part of the
        // triangle.
        painter.drawText(box.adjusted(0, box.height() * 0.18, 0, 0), Qt::AlignCenter, QStringLiteral("!"));
        return pixmap;
    }
    if (symbol == QLatin1String("chevron.right")) {
        painter.setPen(QPen(color, 1.5));
        painter.drawPolyline(QPolygonF{QPointF(box.left() + box.width() * 0.35, box.top() + box.height() * 0.2),
                                       QPointF(box.left() + box.width() * 0.65, box.center().y()),
                                       QPointF(box.left() + box.width() * 0.35, box.bottom() - box.height() * 0.2)});
        return pixmap;
    }
    // Every remaining symbol shares this circle outline and pen.
    painter.setPen(QPen(color, 1.4));
    painter.drawEllipse(box.adjusted(0.5, 0.5, -0.5, -0.5));
    if (symbol == QLatin1String("checkmark.circle")) {
        painter.drawPolyline(QPolygonF{QPointF(box.left() + box.width() * 0.28, box.center().y()),
                                       QPointF(box.left() + box.width() * 0.44, box.top() + box.height() * 0.68),
                                       QPointF(box.left() + box.width() * 0.74, box.top() + box.height() * 0.32)});
    } else if (symbol == QLatin1String("minus.circle")) {
        painter.drawLine(QPointF(box.left() + box.width() * 0.3, box.center().y()),
                         QPointF(box.right() - box.width() * 0.3, box.center().y()));
    } else if (symbol == QLatin1String("stop.circle")) {
        const qreal inset = box.width() * 0.32;
        painter.fillRect(box.adjusted(inset, inset, -inset, -inset), color);
    } else {
        // Any name starting with "questionmark" draws "?". Every other name, including
        // "info.circle" and names not matched above, draws "i".
        const QString glyph = symbol.startsWith(QLatin1String("questionmark")) ? QStringLiteral("?") : QStringLiteral("i");
        painter.drawText(box, Qt::AlignCenter, glyph);
    }
    return pixmap;
}

// The icon is one font line high, so it lines up with the first line of text. A missing colour
// falls back to the row's placeholder text colour. The optional detail goes under the main text in
// the secondary colour.
QWidget* symbolRow(const QString& symbol, const std::optional<QColor>& color, const QString& content,
                   const std::optional<QString>& detail, bool elideName, const QFont& font, QWidget* parent)
{
    auto* row = new QWidget(parent);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    auto* icon = new QLabel(row);
    const int side = QFontMetrics(font).height();
    icon->setPixmap(symbolPixmap(symbol, color.value_or(row->palette().color(QPalette::PlaceholderText)), side,
                                 row->devicePixelRatioF()));
    icon->setAlignment(Qt::AlignTop);
    line->addWidget(icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    QLabel* main = text(content, row);
    main->setFont(font);
    if (elideName) {
        main->setWordWrap(false);
        // Ignored horizontal sizing lets the row shrink below the name's full width instead of
        // widening the page. The full name stays available in the tooltip.
        main->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        main->setToolTip(plainToolTip(content));
        // Elided in the middle to a fixed 520 px, once, at creation; later resizes do not elide it
        // again.
        main->setText(QFontMetrics(font).elidedText(content, Qt::ElideMiddle, 520));
    }
    texts->addWidget(main);
    if (detail) {
        QLabel* second = text(*detail, row, "secondary");
        second->setFont(font);
        texts->addWidget(second);
    }
    line->addLayout(texts, 1);
    return row;
}

} // namespace StrandedView

using namespace StrandedView;

namespace {

// The scrolling column every page is.
QVBoxLayout* pageColumn(QScrollArea* page)
{
    // A resizable widget follows the viewport's width, so wrapping labels wrap to it. With the
    // horizontal bar off, pages scroll only vertically.
    page->setWidgetResizable(true);
    page->setFrameShape(QFrame::NoFrame);
    page->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget(page);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(14);
    // Callers add widgets to the returned column and parent them to page->widget().
    page->setWidget(content);
    return column;
}

QLabel* title(const QString& content, QWidget* parent)
{
    QLabel* label = text(content, parent);
    label->setFont(titleFont(label->font()));
    return label;
}

// Setting both WindowText and Text colours the widget whichever role it paints with.
void setColour(QWidget* widget, const QColor& color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

// Maps a check's kind to its symbol and colour: clear is a green check, problem a red triangle,
// unknown an orange question mark. The return after the switch is reached only for a value outside
// the three kinds.
QWidget* causeRow(const StrandedCheck& check, QWidget* parent, const QFont& font)
{
    switch (check.kind) {
    case CheckKind::clear: return symbolRow(QStringLiteral("checkmark.circle"), green(), check.text, std::nullopt, false, font, parent);
    case CheckKind::problem:
        return symbolRow(QStringLiteral("exclamationmark.triangle.fill"), red(), check.text, std::nullopt, false, font, parent);
    case CheckKind::unknown:
        return symbolRow(QStringLiteral("questionmark.circle"), orange(), check.text, std::nullopt, false, font, parent);
    }
    return nullptr;
}

// One gives "file"; every other count, zero included, gives "files".
QString wordFor(qsizetype n)
{
    return n == 1 ? QStringLiteral("file") : QStringLiteral("files");
}

} // namespace

// ---- What happened

StrandedWhatHappenedPage::StrandedWhatHappenedPage(StrandedWizard& wizard, const QString& bucketName, QWidget* parent)
    : QScrollArea(parent), m_wizard(wizard), m_bucketName(bucketName)
{
    setObjectName(QStringLiteral("strandedPage.whatHappened"));
    QVBoxLayout* column = pageColumn(this);
    // The headline counts every planned file, the skipped encrypted ones included.
    m_title = title(verdictHeadline(bucketName, wizard.plan().files.size()), widget());
    column->addWidget(m_title);
    column->addWidget(text(QStringLiteral("Backblaze will not look at them again, and it does not report a reason anywhere."),
                           widget()));
    // Only this container changes later: refresh empties its layout and fills it again.
    m_causes = new QWidget(widget());
    m_causesLayout = new QVBoxLayout(m_causes);
    m_causesLayout->setContentsMargins(0, 0, 0, 0);
    m_causesLayout->setSpacing(8);
    column->addWidget(m_causes);
    column->addWidget(text(QStringLiteral("A new version is the only thing Backblaze judges afresh. That is what the next "
                                          "page offers, and it is worth trying whether or not anything above needed "
                                          "fixing."),
                           widget(), "secondary"));
    column->addStretch(1);
    // The connection is made before the first refresh, so every later change to the wizard redraws
    // the causes.
    connect(&wizard, &StrandedWizard::changed, this, &StrandedWhatHappenedPage::refresh);
    refresh();
}

void StrandedWhatHappenedPage::refresh()
{
    // The causes block holds no controls, so it is simply built again.
    while (QLayoutItem* item = m_causesLayout->takeAt(0)) {
        // The loop takes items from the front until takeAt returns null. Widgets are handed to
        // deleteLater, which deletes them once control returns to the event loop; the layout items
        // are deleted at once.
        if (item->widget())
            item->widget()->deleteLater();
        delete item;
    }
    QFont callout = font();
    // While the wizard is checking, an endless progress bar (range 0 to 0) shows activity, and the
    // function returns before reading any diagnosis.
    if (m_wizard.checking()) {
        auto* row = new QWidget(m_causes);
        row->setObjectName(QStringLiteral("strandedPage.checking"));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(8);
        auto* spinner = new QProgressBar(row);
        spinner->setRange(0, 0);
        spinner->setFixedWidth(60);
        spinner->setMaximumHeight(10);
        spinner->setTextVisible(false);
        line->addWidget(spinner);
        line->addWidget(text(QStringLiteral("Checking the causes Backblaze names."), row, "secondary"), 1);
        m_causesLayout->addWidget(row);
        return;
    }
    const auto& diagnosis = m_wizard.diagnosis();
    // With no check running and no diagnosis yet, the causes block stays empty.
    if (!diagnosis)
        return;
    QFont heading = callout;
    heading.setWeight(QFont::Medium);
    // The heading adds "None of them applies here" only when no check has the problem kind.
    QLabel* headingLabel = text(diagnosis->problems().isEmpty()
                                    ? QStringLiteral("Ferrowind checked the four causes Backblaze names. None of them "
                                                     "applies here.")
                                    : QStringLiteral("Ferrowind checked the four causes Backblaze names."),
                                m_causes);
    headingLabel->setObjectName(QStringLiteral("strandedPage.causesHeading"));
    headingLabel->setFont(heading);
    m_causesLayout->addWidget(headingLabel);
    // Rows follow the field order keys, objectLock, encryption, unfinished, the same order
    // problems() uses.
    for (const StrandedCheck* check : {&diagnosis->keys, &diagnosis->objectLock, &diagnosis->encryption, &diagnosis->unfinished}) {
        QWidget* row = causeRow(*check, m_causes, callout);
        row->setObjectName(QStringLiteral("strandedPage.cause"));
        m_causesLayout->addWidget(row);
    }
    auto* divider = new QFrame(m_causes);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setForegroundRole(QPalette::Mid);
    m_causesLayout->addWidget(divider);
    // The caps row is always shown, after the divider, with the unknown kind, because no check is
    // made for it.
    QWidget* caps = causeRow(StrandedCheck{CheckKind::unknown,
                                           QStringLiteral("A cap on either account. Backblaze publishes no way for an app to "
                                                          "read caps, so this is the one cause Ferrowind cannot check. It "
                                                          "is in the web console under Caps and Alerts, and it is the only "
                                                          "cause that emails you.")},
                             m_causes, callout);
    caps->setObjectName(QStringLiteral("strandedPage.caps"));
    m_causesLayout->addWidget(caps);
}

// ---- What to do

StrandedWhatToDoPage::StrandedWhatToDoPage(StrandedWizard& wizard, QWidget* parent) : QScrollArea(parent), m_wizard(wizard)
{
    setObjectName(QStringLiteral("strandedPage.whatToDo"));
    QVBoxLayout* column = pageColumn(this);
    column->addWidget(title(QStringLiteral("Make new versions"), widget()));
    column->addWidget(text(QStringLiteral("Ferrowind asks Backblaze to build a new version of each file from the file's "
                                          "own bytes, inside Backblaze. Nothing passes through this computer, so the "
                                          "content cannot change and nothing is downloaded. The modification time and "
                                          "the rest of the file's information are carried across."),
                           widget()));
    column->addWidget(text(QStringLiteral("The new version becomes the current one here, and the version that failed "
                                          "moves into version history."),
                           widget()));
    auto* rows = new QFormLayout;
    rows->setLabelAlignment(Qt::AlignLeft);
    m_files = text({}, widget());
    m_files->setObjectName(QStringLiteral("strandedPage.files"));
    // Files is row 0 of this form and Skipped is row 1. The constructor hides a row by that index,
    // so the order of these addRow calls matters.
    rows->addRow(QStringLiteral("Files"), m_files);
    m_skipped = text({}, widget());
    m_skipped->setObjectName(QStringLiteral("strandedPage.skipped"));
    setColour(m_skipped, orange());
    rows->addRow(QStringLiteral("Skipped"), m_skipped);
    column->addLayout(rows);
    m_skippedRow = m_skipped;
    auto* divider = new QFrame(widget());
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setForegroundRole(QPalette::Mid);
    column->addWidget(divider);
    m_delete = new QCheckBox(QStringLiteral("Also delete the old version of each file"), widget());
    m_delete->setObjectName(QStringLiteral("strandedPage.delete"));
    // A toggle goes to the wizard, whose changed signal runs refresh. Refresh sets the box only
    // when it differs, so the round trip ends there.
    connect(m_delete, &QCheckBox::toggled, &wizard, &StrandedWizard::setDeletesOldVersions);
    column->addWidget(m_delete);
    m_note = text({}, widget());
    m_note->setObjectName(QStringLiteral("strandedPage.deleteNote"));
    m_note->setFont(captionFont(m_note->font()));
    column->addWidget(m_note);
    column->addStretch(1);

    // File count, total bytes and skipped count are set only here, from the plan; refresh does not
    // recompute them. For example, copyable sizes of 1,000 and 2,500 give "2, " followed by
    // formattedBytes(3500).
    const QList<ReplicationFailedFile> copyable = wizard.plan().copyableFiles();
    qint64 bytes = 0;
    for (const auto& file : copyable)
        bytes += file.size;
    m_files->setText(QString::number(copyable.size()) + QStringLiteral(", ") + formattedBytes(bytes));
    const auto skipped = wizard.plan().skippedFiles().size();
    m_skipped->setText(QString::number(skipped) + QStringLiteral(", encrypted with your own key"));
    // With nothing skipped, the Skipped row (index 1) is hidden entirely.
    if (skipped == 0) {
        rows->setRowVisible(1, false);
    }
    connect(&wizard, &StrandedWizard::changed, this, &StrandedWhatToDoPage::refresh);
    refresh();
}

void StrandedWhatToDoPage::refresh()
{
    // Brings the check box into line with the plan without setting it again when it already
    // agrees.
    const bool deletes = m_wizard.plan().deletesOldVersions;
    if (m_delete->isChecked() != deletes)
        m_delete->setChecked(deletes);
    if (deletes) {
        m_note->setText(QStringLiteral("The failed version of each file is permanently removed once its replacement "
                                       "exists. This cannot be undone, and it is the only way to avoid paying to store "
                                       "both."));
        m_note->setForegroundRole(QPalette::WindowText);
        // Deleting is shown as a red warning in normal text weight.
        setColour(m_note, red());
    } else {
        m_note->setText(QStringLiteral("The old versions stay in version history. Nothing is removed, and storage here "
                                       "grows by the size above until they go."));
        // Restoring the page's palette undoes the red that setColour put on the note earlier; the
        // note then takes the placeholder text colour.
        m_note->setPalette(palette());
        m_note->setForegroundRole(QPalette::PlaceholderText);
    }
}

// ---- Review

StrandedReviewPage::StrandedReviewPage(StrandedWizard& wizard, const QString& bucketName, QWidget* parent)
    : QScrollArea(parent), m_wizard(wizard), m_bucketName(bucketName)
{
    setObjectName(QStringLiteral("strandedPage.review"));
    QVBoxLayout* column = pageColumn(this);
    m_title = title({}, widget());
    m_title->setObjectName(QStringLiteral("strandedPage.reviewTitle"));
    column->addWidget(m_title);
    // Lists the copyable files in copyableFiles() order: smallest first, with equal sizes ordered
    // by name.
    column->addWidget(new ReplicationFailedFileList(wizard.plan().copyableFiles(), 6, widget()));
    QLabel* order = text(QStringLiteral("Smallest first, so anything wrong shows up on the quickest file rather than the "
                                        "slowest. The list above is grouped by folder."),
                         widget(), "secondary");
    order->setFont(captionFont(order->font()));
    column->addWidget(order);
    m_warning = symbolRow(QStringLiteral("exclamationmark.triangle.fill"), red(),
                          QStringLiteral("Removing the old versions cannot be undone. The files themselves stay, "
                                         "unchanged, at the same names."),
                          std::nullopt, false, font(), widget());
    m_warning->setObjectName(QStringLiteral("strandedPage.deleteWarning"));
    // symbolRow makes its own labels, so each one is coloured red here, icon label included.
    for (QLabel* label : m_warning->findChildren<QLabel*>())
        setColour(label, red());
    column->addWidget(m_warning);
    m_accept = new QCheckBox(QStringLiteral("I accept that this writes a new version of each file into ") + bucketName,
                             widget());
    m_accept->setObjectName(QStringLiteral("strandedPage.accept"));
    // Accepting is stored in the wizard. Refresh copies the wizard's value back only when it
    // differs.
    connect(m_accept, &QCheckBox::toggled, &wizard, &StrandedWizard::setAccepted);
    column->addWidget(m_accept);
    column->addStretch(1);
    connect(&wizard, &StrandedWizard::changed, this, &StrandedReviewPage::refresh);
    refresh();
}

// The title depends on the plan. For bucket "photos" with one file and no deletion it reads
// "photos: make a new version of 1 file?"; with three files and deletion, "photos: replace 3 files
// and delete the old versions?".
void StrandedReviewPage::refresh()
{
    const auto n = m_wizard.plan().copyableFiles().size();
    const bool deletes = m_wizard.plan().deletesOldVersions;
    m_title->setText(deletes ? m_bucketName + QStringLiteral(": replace ") + QString::number(n) + QLatin1Char(' ') +
                                   wordFor(n) + QStringLiteral(" and delete the old versions?")
                             : m_bucketName + QStringLiteral(": make a new version of ") + QString::number(n) +
                                   QLatin1Char(' ') + wordFor(n) + QLatin1Char('?'));
    // The warning shows only while old versions are to be deleted.
    m_warning->setVisible(deletes);
    if (m_accept->isChecked() != m_wizard.accepted())
        m_accept->setChecked(m_wizard.accepted());
}

// ---- Outcomes

namespace {

// How one outcome is drawn: symbol name, colour and the text under the name.
struct OutcomeLook {
    QString symbol;
    std::optional<QColor> color; // none: the placeholder text colour
    QString detail;
};

// Replaced and replacedAndOldRemoved fall through to the green check with no detail. Stopped uses
// a fixed sentence and ignores outcome.text. Every other result shows outcome.text under the name.
OutcomeLook lookOf(const StrandedOutcome& outcome)
{
    switch (outcome.result) {
    case Result::replaced:
    case Result::replacedAndOldRemoved: break;
    case Result::replacedOldKept: return {QStringLiteral("info.circle"), orange(), outcome.text};
    case Result::skipped: return {QStringLiteral("minus.circle"), std::nullopt, outcome.text};
    case Result::failed: return {QStringLiteral("exclamationmark.triangle.fill"), red(), outcome.text};
    case Result::stopped:
        return {QStringLiteral("stop.circle"), std::nullopt,
                QStringLiteral("Stopped before this one finished. Nothing was changed for it.")};
    }
    return {QStringLiteral("checkmark.circle"), green(), QString()};
}

// A symbol, then the name on one line cut in the middle, then the reason (when any) wrapped under it in the
// secondary colour.
class OutcomeDelegate : public QStyledItemDelegate {
public:
    // The view is kept for its font and viewport width, which both sizeHint and paint use.
    explicit OutcomeDelegate(QListView* view) : QStyledItemDelegate(view), m_view(view) {}

    // The gap is split around each row: 6 gives 3 px above and 3 below; an odd gap such as 5 would
    // give 2 above and 3 below.
    static constexpr int rowGap = 6;
    static constexpr int symbolGap = 8;
    // Caps the elided name at the same 520 px that symbolRow uses.
    static constexpr int nameWidth = 520;

    // Height is one caption line plus the gap. A detail adds 1 px and its height wrapped at
    // textWidth, measured in a box 1,000,000 px tall so the measure is not cut off. With 14 px
    // lines and a two-line detail: 14 + 1 + 28 + 6 = 49. Width is the viewport's.
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override
    {
        const QFontMetrics metrics(captionFont(m_view->font()));
        int height = metrics.height();
        const QString detail = index.data(StrandedOutcomeList::DetailRole).toString();
        if (!detail.isEmpty())
            height += 1 + metrics.boundingRect(QRect(0, 0, textWidth(metrics), 1'000'000), Qt::TextWordWrap, detail).height();
        return {m_view->viewport()->width(), height + rowGap};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        // Text and icon are cleared so the style draws only the item's background (selection,
        // hover); the delegate draws the content itself.
        QStyleOptionViewItem panel = option;
        initStyleOption(&panel, index);
        panel.text.clear();
        panel.icon = QIcon();
        QStyle* style = option.widget ? option.widget->style() : QApplication::style();
        style->drawPrimitive(QStyle::PE_PanelItemViewItem, &panel, painter, option.widget);

        const QFont font = captionFont(m_view->font());
        const QFontMetrics metrics(font);
        const bool selected = option.state & QStyle::State_Selected;
        const int side = metrics.height();
        // The painted area leaves out the gap split above and below, matching sizeHint.
        const QRect row = option.rect.adjusted(0, rowGap / 2, 0, -(rowGap - rowGap / 2));
        painter->save();
        painter->drawPixmap(row.left(), row.top(),
                            symbol(index.data(StrandedOutcomeList::SymbolRole).toString(),
                                   index.data(StrandedOutcomeList::ToneRole).value<QColor>(), side,
                                   painter->device() ? painter->device()->devicePixelRatioF() : 1.0));
        // Text starts after the symbol, which is one line high and square, plus the gap.
        const int left = row.left() + side + symbolGap;
        const int width = std::max(0, row.right() - left);
        painter->setFont(font);
        // Selected rows draw both name and detail in the highlighted text colour.
        painter->setPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::WindowText));
        painter->drawText(QRect(left, row.top(), width, side), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                          metrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideMiddle,
                                             std::min(width, nameWidth)));
        const QString detail = index.data(StrandedOutcomeList::DetailRole).toString();
        if (!detail.isEmpty()) {
            painter->setPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::PlaceholderText));
            // The detail starts one pixel under the name line and fills the rest of the row,
            // wrapping at words.
            painter->drawText(QRect(left, row.top() + side + 1, width, row.bottom() - row.top() - side),
                              Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, detail);
        }
        painter->restore();
    }

private:
    // The width the detail wraps at: viewport width less the symbol and gap, never below 40 px, so
    // a very narrow view still measures a positive width.
    int textWidth(const QFontMetrics& metrics) const
    {
        return std::max(40, m_view->viewport()->width() - metrics.height() - symbolGap);
    }
    // Each symbol is drawn once per colour and size, not once per row painted.
    QPixmap symbol(const QString& name, const QColor& color, int side, qreal ratio) const
    {
        // The key joins name, colour (ARGB), side and ratio, so a change of palette, font size or
        // screen ratio draws a fresh pixmap. Entries are never removed.
        const QString key = name + QLatin1Char('/') + QString::number(color.rgba()) + QLatin1Char('/')
            + QString::number(side) + QLatin1Char('/') + QString::number(ratio);
        auto found = m_symbols.constFind(key);
        if (found == m_symbols.constEnd())
            found = m_symbols.insert(key, symbolPixmap(name, color, side, ratio));
        return *found;
    }

    QListView* m_view;
    // Mutable because the cache fills from const paint calls.
    mutable QHash<QString, QPixmap> m_symbols;
};

} // namespace

// Serves the runner's outcomes to the view through roles: the name for display and tooltip, plus
// the detail, symbol and colour that lookOf gives.
class StrandedOutcomeRows : public ReplicationRowsModel<StrandedOutcome> {
public:
    // The owner's palette supplies the colour for outcomes that have none of their own.
    StrandedOutcomeRows(QWidget* owner) : ReplicationRowsModel(owner), m_owner(owner) {}

    QVariant data(const QModelIndex& index, int role) const override
    {
        const StrandedOutcome* outcome = rowAt(index);
        // An index with no row gives an empty value for every role.
        if (!outcome)
            return {};
        switch (role) {
        case Qt::DisplayRole:
            return outcome->name;
        case Qt::ToolTipRole:
            // Wrapping the escaped name in html makes the tooltip rich text while the name's
            // characters show literally.
            return QStringLiteral("<html>") + outcome->name.toHtmlEscaped() + QStringLiteral("</html>");
        case StrandedOutcomeList::DetailRole:
            return lookOf(*outcome).detail;
        case StrandedOutcomeList::SymbolRole:
            return lookOf(*outcome).symbol;
        case StrandedOutcomeList::ToneRole:
            // A missing colour becomes the owner's placeholder text colour at the moment the view
            // asks for it.
            return lookOf(*outcome).color.value_or(m_owner->palette().color(QPalette::PlaceholderText));
        default:
            return {};
        }
    }

private:
    QWidget* m_owner;
};

StrandedOutcomeList::StrandedOutcomeList(StrandedFilesRunner& runner, QWidget* parent) : QWidget(parent), m_runner(&runner)
{
    setObjectName(QStringLiteral("strandedOutcomes"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    m_summary = text(QString(), this);
    m_summary->setObjectName(QStringLiteral("strandedOutcomes.summary"));
    QFont medium = font();
    medium.setWeight(QFont::Medium);
    m_summary->setFont(medium);
    layout->addWidget(m_summary);

    m_model = new StrandedOutcomeRows(this);
    // The view gets twelve single-line rows' worth of height: with a 14 px caption line, 12 × (14
    // + 6) = 240.
    auto* view = new ReplicationRowsView(12 * (QFontMetrics(captionFont(font())).height() + OutcomeDelegate::rowGap), this);
    m_view = view;
    view->setObjectName(QStringLiteral("strandedOutcomes.rows"));
    view->setFrameShape(QFrame::NoFrame);
    // Without its own background fill, the list shows the background behind it.
    view->viewport()->setAutoFillBackground(false);
    view->setItemDelegate(new OutcomeDelegate(view));
    view->setModel(m_model);
    layout->addWidget(view);

    m_note = text(QStringLiteral("Backblaze copies a new version within minutes rather than waiting for the overnight "
                                 "sweep, so check progress again shortly."),
                  this, "secondary");
    m_note->setObjectName(QStringLiteral("strandedOutcomes.note"));
    m_note->setFont(captionFont(font()));
    layout->addWidget(m_note);
    layout->addStretch(1);

    // Outcomes change the rows; the phase changes the summary and whether the closing note shows.
    // Both run the same refresh.
    connect(&runner, &StrandedFilesRunner::outcomesChanged, this, &StrandedOutcomeList::refresh);
    connect(&runner, &StrandedFilesRunner::phaseChanged, this, &StrandedOutcomeList::refresh);
    refresh();
}

// Catches up on any refresh that was put off while the list was hidden.
void StrandedOutcomeList::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (m_stale)
        refresh();
}

void StrandedOutcomeList::refresh()
{
    // Without a runner there is nothing to show.
    if (!m_runner)
        return;
    // A run adds an outcome per file; a hidden list (the pane shows none while the run works) waits to be shown.
    if (!isVisible()) {
        m_stale = true;
        return;
    }
    m_stale = false;
    const auto& outcomes = m_runner->outcomes();
    const QString summary = StrandedFilesRunner::outcomeSummary(m_runner->phase(), outcomes);
    // The summary is set only when its text changes, so the label is not laid out again for each
    // new outcome.
    if (m_summary->text() != summary)
        m_summary->setText(summary);
    // Hands the model the runner's whole current list of outcomes each time.
    m_model->setRows(outcomes);
    // The view shows only when there are outcomes. The note follows showsClosingNote, which asks
    // for a finished run with a new version.
    m_view->setVisible(!outcomes.isEmpty());
    m_note->setVisible(StrandedFilesRunner::showsClosingNote(m_runner->phase(), outcomes));
}
