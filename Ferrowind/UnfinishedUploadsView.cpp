/*
 * Shows the model's unfinished uploads in a window-modal sheet of fixed size and redraws each time
 * the model emits changed. A stacked widget switches between a nothing-abandoned page, a scrolling
 * list of rows and a failure page made when the model reports an error. Rows are matched to items
 * by identity, so refresh keeps, creates, removes and reorders them in place. Opening the sheet
 * starts a size recheck bound to m_openingRecheck, which is stopped when the sheet closes or is
 * destroyed. Each row can cancel its upload through the model and, when the Resume callbacks allow
 * it, resume it.
 */
#include "UnfinishedUploadsView.h"

#include "B2Session.h"
#include "ConnectionScreens.h"
#include "Counted.h"
#include "FormattedBytes.h"
#include "RelativeDate.h"
#include "SheetKit.h"
#include "StorageAudit.h"

#include "Nuvelo/core/B2Authorization.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <cstdint>

namespace {

// The separator placed between the parts of a row's detail text.
const QString dot = QStringLiteral(" \u00B7 ");

// Plain text, so file names are never read as rich text; secondary labels use the placeholder
// colour.
QLabel* plainLabel(const QString& text, QWidget* parent, bool secondary = false)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (secondary)
        label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

} // namespace

// m_clock defaults to the current time; setClock replaces it and redraws.
UnfinishedUploadsView::UnfinishedUploadsView(UnfinishedUploadsModel& model, std::shared_ptr<B2Session> session,
                                             Resume resume, QWidget* parent)
    : QDialog(parent)
    , m_model(model)
    , m_session(std::move(session))
    , m_resume(std::move(resume))
    , m_clock([] { return QDateTime::currentDateTime(); })
{
    setWindowModality(Qt::WindowModal);
    setWindowTitle(QStringLiteral("Unfinished Uploads"));
    setFixedSize(620, 400);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QWidget(this);
    auto* headerLayout = new QVBoxLayout(header);
    headerLayout->setContentsMargins(20, 20, 20, 14);
    headerLayout->setSpacing(6);
    auto* title = plainLabel(QStringLiteral("Unfinished Uploads"), header);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    headerLayout->addWidget(title);
    auto* intro = plainLabel(QStringLiteral("These uploads stopped before they finished. Their parts are stored and "
                                            "billed until you resume or cancel them."),
                             header, true);
    intro->setWordWrap(true);
    headerLayout->addWidget(intro);
    layout->addWidget(header);

    // Makes a new sunken line each call; it is used above and below the content.
    auto divider = [this] {
        auto* line = new QFrame(this);
        line->setFrameShape(QFrame::HLine);
        line->setFrameShadow(QFrame::Sunken);
        return line;
    };
    layout->addWidget(divider());
    // The pages are m_nothing and m_scroll; refresh adds m_failed when there is an error.
    m_content = new QStackedWidget(this);
    m_nothing = new ContentUnavailableView(QStringLiteral("Nothing Abandoned"), QStringLiteral("checkmark.circle"),
                                           QStringLiteral("Every large-file upload in this bucket completed."));
    m_content->addWidget(m_nothing);
    m_scroll = new QScrollArea;
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_list = new QWidget;
    m_listLayout = new QVBoxLayout(m_list);
    m_listLayout->setContentsMargins(16, 8, 16, 8);
    // The stretch sits after the rows, which refresh inserts at indices from 0, so rows stay at
    // the top.
    m_listLayout->addStretch(1);
    m_scroll->setWidget(m_list);
    m_content->addWidget(m_scroll);
    layout->addWidget(m_content, 1);
    layout->addWidget(divider());

    auto* footer = new QWidget(this);
    auto* footerRow = new QHBoxLayout(footer);
    footerRow->setContentsMargins(20, 14, 20, 14);
    m_footer = plainLabel(QString(), footer, true);
    footerRow->addWidget(m_footer);
    footerRow->addStretch(1);
    auto* recheck = new QPushButton(QStringLiteral("Recheck Sizes"), footer);
    recheck->setToolTip(QStringLiteral("Read the stored sizes again"));
    recheck->setAutoDefault(false);
    // Passes no stop token, so this recheck keeps running after the sheet closes.
    connect(recheck, &QPushButton::clicked, this, [this] { m_model.recheckSizes(); });
    footerRow->addWidget(recheck);
    auto* done = new QPushButton(QStringLiteral("Done"), footer);
    done->setDefault(true);
    // Both paths go through done(int), which stops the opening recheck.
    connect(done, &QPushButton::clicked, this, &QDialog::accept); // Escape rejects: both close
    footerRow->addWidget(done);
    layout->addWidget(footer);

    // Connected before the first refresh so no change is missed.
    connect(&m_model, &UnfinishedUploadsModel::changed, this, &UnfinishedUploadsView::refresh);
    refresh();
    // Sizes are read fresh each time the sheet opens.
    m_model.recheckSizes({}, m_openingRecheck.get_token());
}

UnfinishedUploadsView::~UnfinishedUploadsView()
{
    // Covers a sheet destroyed without passing through done.
    m_openingRecheck.request_stop();
}

void UnfinishedUploadsView::setClock(std::function<QDateTime()> clock)
{
    m_clock = std::move(clock);
    refresh();
}

// Uses the sheet's own session, not the model's.
bool UnfinishedUploadsView::canWrite() const
{
    return m_session && m_session->authorization().storage.allows(nuvelo::B2Capability::writeFiles);
}

// Example: 2 parts holding a known size give "<size> · 2 parts stored · started <relative>". Known
// bytes with no part count show the size only. uploadTimestamp is read as milliseconds since the
// epoch.
QString UnfinishedUploadsView::detailsText(const UnfinishedUploadsModel::Item& item, const QDateTime& now)
{
    QString text;
    if (!item.storedBytes)
        text = QStringLiteral("size unknown");
    else if (*item.storedBytes == 0)
        text = QStringLiteral("no completed parts yet");
    else if (item.partCount && *item.partCount >= 1)
        text = formattedBytes(*item.storedBytes) + dot + QString::number(*item.partCount) + QStringLiteral(" part")
            + (*item.partCount == 1 ? QString() : QStringLiteral("s")) + QStringLiteral(" stored");
    else
        text = formattedBytes(*item.storedBytes);
    const QDateTime started = QDateTime::fromMSecsSinceEpoch(item.file.uploadTimestamp);
    return text + dot + QStringLiteral("started ") + RelativeDate::relative(started, now);
}

// Example: total 0 with 3 unknown gives the "Size unknown for" text. Otherwise the counted item
// total includes the items whose size is unknown.
QString UnfinishedUploadsView::footerText() const
{
    const std::int64_t total = m_model.totalStoredBytes();
    const int unknown = m_model.unknownSizeCount();
    if (total < 1 && unknown < 1)
        return {};
    if (total < 1)
        return QStringLiteral("Size unknown for ") + counted(unknown, "unfinished upload");
    return boundedBytesText(total, unknown > 0) + QStringLiteral(" stored across ")
        + counted(std::int64_t(m_model.items().size()), "unfinished upload");
}

// Stops only the recheck started on opening, then closes the dialog as usual.
void UnfinishedUploadsView::done(int result)
{
    // The sizes this sheet asked for on opening are not wanted once it closes; a recheck asked for with the
    // button, or a cancel, runs on.
    m_openingRecheck.request_stop();
    QDialog::done(result);
}

// The row widget is parented to m_list but not placed in the layout; refresh inserts it where it
// belongs.
UnfinishedUploadsView::Row UnfinishedUploadsView::makeRow(const UnfinishedUploadsModel::Item& item)
{
    Row row;
    row.widget = new QWidget(m_list);
    row.widget->setObjectName(QStringLiteral("unfinishedRow"));
    auto* rowLayout = new QHBoxLayout(row.widget);
    rowLayout->setContentsMargins(0, 2, 0, 2);
    rowLayout->setSpacing(10);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    row.name = plainLabel(QString::fromStdString(item.file.fileName), row.widget);
    // Ignored width, so a long file name does not widen the fixed-size sheet.
    row.name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    texts->addWidget(row.name);
    row.details = plainLabel(QString(), row.widget, true);
    texts->addWidget(row.details);
    rowLayout->addLayout(texts, 1);
    row.spinner = new QProgressBar(row.widget);
    // A range of 0 to 0 makes the bar a busy indicator.
    row.spinner->setRange(0, 0);
    row.spinner->setMaximumWidth(60);
    row.spinner->setTextVisible(false);
    rowLayout->addWidget(row.spinner);
    const std::optional<QString> fileID =
        item.file.fileID ? std::optional<QString>(QString::fromStdString(*item.file.fileID)) : std::nullopt;
    // Offered only when this upload can be resumed here, with a key that may write.
    if (fileID && canWrite() && m_resume.canResume && m_resume.canResume(*fileID)) {
        row.resume = new QPushButton(QStringLiteral("Resume"), row.widget);
        row.resume->setAutoDefault(false);
        row.resume->setToolTip(QStringLiteral("Continue from the parts Backblaze already holds"));
        connect(row.resume, &QPushButton::clicked, this, [this, id = *fileID] {
            if (m_resume.resumeAction)
                m_resume.resumeAction(id);
        });
        rowLayout->addWidget(row.resume);
    }
    row.cancel = new QPushButton(QStringLiteral("Cancel Upload"), row.widget);
    row.cancel->setAutoDefault(false);
    // The red applies only while the button is enabled.
    row.cancel->setStyleSheet(QStringLiteral("QPushButton:enabled { color: %1; }").arg(SheetKit::red().name()));
    const QString identity = item.identity();
    // Captures the identity, not the item, because the model's vector changes under the row.
    connect(row.cancel, &QPushButton::clicked, this, [this, identity] {
        // The item as the row shows it now, found again by identity: rows never stand for another upload.
        for (const auto& current : m_model.items()) {
            if (current.identity() == identity) {
                m_model.cancel(current);
                return;
            }
        }
    });
    rowLayout->addWidget(row.cancel);
    return row;
}

void UnfinishedUploadsView::updateRow(Row& row, const UnfinishedUploadsModel::Item& item, const QDateTime& now,
                                      bool writable)
{
    // The text is set only when it differs.
    const QString details = detailsText(item, now);
    if (row.details->text() != details)
        row.details->setText(details);
    row.details->setToolTip(item.storedBytes && *item.storedBytes == 0
                                ? QStringLiteral("No part has finished yet, so nothing is stored or billed for "
                                                 "this upload")
                                : QString());
    // While a cancel is under way, the spinner replaces the buttons.
    row.spinner->setVisible(item.isCancelling);
    if (row.resume)
        row.resume->setVisible(!item.isCancelling);
    row.cancel->setVisible(!item.isCancelling);
    // Without writeFiles the button stays visible but disabled, with the reason in its tooltip.
    row.cancel->setEnabled(writable);
    row.cancel->setToolTip(writable ? QStringLiteral("Delete every part uploaded so far, for good")
                                    : QStringLiteral("This key cannot cancel uploads: it lacks writeFiles"));
}

void UnfinishedUploadsView::refresh()
{
    // An error wins over any items. A new failure page is made only when the message changes, and
    // the old page is deleted later.
    if (m_model.error()) {
        if (!m_failed || m_failed->description() != *m_model.error()) {
            if (m_failed)
                m_failed->deleteLater();
            m_failed = new ContentUnavailableView(QStringLiteral("Could not read unfinished uploads"),
                                                  QStringLiteral("exclamationmark.triangle"), *m_model.error());
            m_content->addWidget(m_failed);
        }
        m_content->setCurrentWidget(m_failed);
    } else if (m_model.items().empty()) {
        m_content->setCurrentWidget(m_nothing);
    } else {
        m_content->setCurrentWidget(m_scroll);
    }

    // Rows follow the items by identity: kept rows change in place, new ones are made, gone ones removed.
    const QDateTime now = m_clock();
    const bool writable = canWrite();
    QHash<QString, Row> kept;
    QList<QWidget*> order;
    for (const auto& item : m_model.items()) {
        const QString identity = item.identity();
        // A repeated identity gets no second row.
        if (kept.contains(identity))
            continue;
        // Taking kept rows out of m_rows leaves only the rows of items that are gone.
        Row row = m_rows.contains(identity) ? m_rows.take(identity) : makeRow(item);
        updateRow(row, item, now, writable);
        order.append(row.widget);
        kept.insert(identity, row);
    }
    // Removed from the layout now and deleted once control returns to the event loop.
    for (const Row& gone : std::as_const(m_rows)) {
        m_listLayout->removeWidget(gone.widget);
        gone.widget->deleteLater();
    }
    m_rows = std::move(kept);
    // Each row is moved only if its layout index differs. A new row has index -1, so this is where
    // it first enters the layout.
    if (order != m_order) {
        for (int i = 0; i < order.size(); ++i) {
            if (m_listLayout->indexOf(order[i]) != i) {
                m_listLayout->removeWidget(order[i]);
                m_listLayout->insertWidget(i, order[i]);
            }
        }
        m_order = order;
    }
    // Recomputed on every refresh, so it follows each size reading.
    m_footer->setText(footerText());
}

// On an unavailable page it returns the title and description; otherwise it joins the label texts
// row by row in display order.
QString UnfinishedUploadsView::contentText() const
{
    QWidget* page = m_content->currentWidget();
    if (auto* unavailable = qobject_cast<ContentUnavailableView*>(page))
        return unavailable->title() + QLatin1Char('\n') + unavailable->description();
    QStringList texts;
    for (QWidget* row : m_order) {
        for (QLabel* label : row->findChildren<QLabel*>())
            texts.append(label->text());
    }
    return texts.join(QLatin1Char('\n'));
}

// The row widgets in the order the items were listed.
QList<QWidget*> UnfinishedUploadsView::rows() const
{
    return m_order;
}
