/*
 * Builds the "Before you start" page and keeps it in step with the wizard's preflight scan. The
 * constructor lays out the scan section (busy bar, Scan/Stop button, status and red error
 * captions) and one text-and-count pair per limitation. It then wires the four preflight signals
 * and the wizard's change signal to refresh, which rewrites every label from current state. The
 * scan itself belongs to the wizard's ReplicationPreflight. toggleScan starts or stops it, and
 * showEvent may start it unasked when autoScans allows. The static helpers need only the wizard,
 * so they work without a page.
 */
#include "ReplicationLimitationsPage.h"

#include "FormattedBytes.h"
#include "ReplicationCopy.h"
#include "ReplicationPreflight.h"
#include "ReplicationProgress.h"
#include "ReplicationSheet.h"
#include "ReplicationWizard.h"
#include "SheetKit.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

const QUrl ReplicationLimitationsPage::limitationsArticle{
    QStringLiteral("https://www.backblaze.com/docs/cloud-storage-cloud-replication")};

namespace {

// Returns the plural suffix: nothing for exactly 1, and "s" for every other count, zero included
// ("0 files", "2 pages").
QString plural(std::int64_t count)
{
    return count == 1 ? QString() : QStringLiteral("s");
}

} // namespace

ReplicationLimitationsPage::ReplicationLimitationsPage(nuvelo::B2Bucket bucket, std::shared_ptr<B2Session> session,
                                                       ReplicationWizardState& wizard, QWidget* parent)
    : QWidget(parent)
    , m_bucket(std::move(bucket))
    , m_session(std::move(session))
    , m_wizard(wizard)
{
    QVBoxLayout* column = nullptr;
    wizardparts::scrollingPage(this, column);

    const auto scan = wizardparts::section(
        column, QStringLiteral("Preflight scan"),
        QStringLiteral("A listing walk, so it runs when you ask and not before. It is what fills in the counts above."));
    auto* buttonRow = new QHBoxLayout;
    buttonRow->setSpacing(6);
    m_spinner = new QProgressBar(scan.box);
    // A 0..0 range makes QProgressBar show a busy indicator instead of a fraction.
    m_spinner->setRange(0, 0);
    m_spinner->setTextVisible(false);
    m_spinner->setFixedWidth(28);
    m_spinner->setMaximumHeight(12);
    buttonRow->addWidget(m_spinner);
    m_scan = new QPushButton(scan.box);
    // Keeps the button from becoming the sheet's default button when it takes focus.
    m_scan->setAutoDefault(false);
    buttonRow->addWidget(m_scan);
    buttonRow->addStretch(1);
    scan.body->addLayout(buttonRow);
    m_status = wizardparts::caption(QString(), scan.box);
    scan.body->addWidget(m_status);
    m_error = wizardparts::caption(QString(), scan.box, SheetKit::red());
    scan.body->addWidget(m_error);

    const auto limits = wizardparts::section(
        column, QStringLiteral("What will not come across"),
        QStringLiteral("Files already in this bucket are copied by Backblaze once a day, at midnight UTC. New uploads "
                       "go within minutes of arriving."));
    m_rows = limits.body;
    // The number of rows comes from the limitations with no report. refresh later fills them in
    // place from the scan's report and stops at whichever list is shorter.
    for (int i = 0; i < static_cast<int>(ReplicationCopy::limitations(std::nullopt).size()); ++i) {
        auto* text = SheetKit::text(QString(), limits.box);
        auto* count = wizardparts::caption(QString(), limits.box);
        auto* row = new QVBoxLayout;
        row->setSpacing(2);
        row->addWidget(text);
        row->addWidget(count);
        m_rows->addLayout(row);
        m_texts << text;
        m_counts << count;
    }
    auto* link = new QLabel(limits.box);
    link->setTextFormat(Qt::RichText);
    link->setText(QStringLiteral("<a href=\"%1\">Backblaze's replication limitations</a>")
                      .arg(limitationsArticle.toString(QUrl::FullyEncoded)));
    QFont small = link->font();
    // One point smaller than the label's font, but never below 7 points.
    small.setPointSizeF(std::max<qreal>(7, small.pointSizeF() - 1));
    link->setFont(small);
    link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    // The lambda ignores the activated link text and always opens limitationsArticle, the only
    // link in this label.
    connect(link, &QLabel::linkActivated, this, [] { QDesktopServices::openUrl(limitationsArticle); });
    m_rows->addWidget(link);
    column->addStretch(1);

    connect(m_scan, &QPushButton::clicked, this, &ReplicationLimitationsPage::toggleScan);
    ReplicationPreflight* preflight = &m_wizard.preflight();
    // Any change in the scan's report, progress, error or running state redraws the whole page.
    for (auto signal : {&ReplicationPreflight::reportChanged, &ReplicationPreflight::progressChanged,
                        &ReplicationPreflight::errorChanged, &ReplicationPreflight::runningChanged})
        connect(preflight, signal, this, &ReplicationLimitationsPage::refresh);
    connect(&m_wizard, &ReplicationWizardState::changed, this, &ReplicationLimitationsPage::refresh);
    refresh();
}

bool ReplicationLimitationsPage::autoScans(const ReplicationWizardState& wizard)
{
    // A rule that leaves existing files alone never scans by itself; statusText tells the person
    // the scan is optional.
    if (!wizard.copiesExistingFiles())
        return false;
    const auto count = wizard.knownFileCount();
    // An unknown or zero file count starts the scan, because its cost cannot be shown to pass the
    // limit.
    if (!count || *count < 1)
        return true;
    // The count divided by 1000, rounded up. For example, 2,500,000 files gives 2500, which is
    // within freeListingCalls, while 2,500,001 gives 2501 and waits for a click.
    const std::int64_t calls = (*count + 1000 - 1) / 1000;
    return calls <= freeListingCalls;
}

QString ReplicationLimitationsPage::statusText(const ReplicationWizardState& wizard)
{
    const ReplicationPreflight& scan = wizard.preflight();
    // While the scan runs, the line shows live progress, for example "3 listing pages so far, 2500
    // files, " followed by the formatted byte total.
    if (scan.isRunning())
        return QString::number(scan.pagesWalked()) + QStringLiteral(" listing page") + plural(scan.pagesWalked())
            + QStringLiteral(" so far, ") + QString::number(scan.filesSoFar()) + QStringLiteral(" file")
            + plural(scan.filesSoFar()) + QStringLiteral(", ") + formattedBytes(scan.bytesSoFar()) + QLatin1Char('.');
    // A report from a finished or stopped scan replaces the estimate.
    if (scan.report())
        return ReplicationCopy::scanSummary(*scan.report());
    // With no scan and no report, the line shows the call estimate plus, when it applies, why the
    // scan will not start by itself.
    QString text = ReplicationProgress::listingCallEstimate(wizard.knownFileCount());
    if (!wizard.copiesExistingFiles())
        text += QStringLiteral(" Optional for a replication of new uploads only: nothing already here will be copied. "
                               "A scan still counts the unfinished uploads and hide markers the rule would leave.");
    else if (!autoScans(wizard))
        text += QStringLiteral(" This is more than a day's free listing calls, so the scan waits for you.");
    return text;
}

bool ReplicationLimitationsPage::statusIsPartial(const ReplicationWizardState& wizard)
{
    const ReplicationPreflight& scan = wizard.preflight();
    // Only a stopped report that is on screen counts as partial; once a new scan runs, the
    // progress line replaces it.
    return !scan.isRunning() && scan.report() && scan.report()->wasStopped;
}

QString ReplicationLimitationsPage::prefix() const
{
    // The scan walks only the rule's prefix, so its counts match what the rule would cover.
    return m_wizard.scope().rulePrefix();
}

void ReplicationLimitationsPage::toggleScan()
{
    ReplicationPreflight& scan = m_wizard.preflight();
    // The one button both starts and stops the scan, depending on whether it is running.
    if (scan.isRunning())
        scan.stop();
    else
        scan.start(m_bucket, m_session, prefix());
}

void ReplicationLimitationsPage::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Once each time the page comes on screen, and never over a scan that runs or a report the wizard holds.
    ReplicationPreflight& scan = m_wizard.preflight();
    // The scan starts only when autoScans allows it, no report is held and no scan is running.
    // Showing the page again after a scan therefore does not rescan.
    if (autoScans(m_wizard) && !scan.report() && !scan.isRunning())
        scan.start(m_bucket, m_session, prefix());
}

void ReplicationLimitationsPage::refresh()
{
    const ReplicationPreflight& scan = m_wizard.preflight();
    const bool running = scan.isRunning();
    m_spinner->setVisible(running);
    m_scan->setText(running ? QStringLiteral("Stop") : QStringLiteral("Scan Bucket"));
    m_scan->setToolTip(running ? QStringLiteral("Stop the walk. What has been counted so far is kept and marked partial")
                               : QStringLiteral("Count what the rule would copy. Reads the bucket once"));
    m_status->setText(statusText(m_wizard));
    // Starts from the page's palette each time, then applies orange for a partial report or the
    // placeholder colour otherwise.
    m_status->setPalette(palette());
    wizardparts::setColor(m_status, statusIsPartial(m_wizard) ? SheetKit::orange()
                                                              : palette().color(QPalette::PlaceholderText));
    m_error->setVisible(scan.error().has_value());
    m_error->setText(scan.error().value_or(QString()));

    const auto limitations = ReplicationCopy::limitations(scan.report());
    // Bounded by both lists, so a length mismatch leaves the extra rows untouched rather than
    // indexing past either list.
    for (qsizetype i = 0; i < m_texts.size() && i < limitations.size(); ++i) {
        m_texts[i]->setText(limitations[i].text);
        m_counts[i]->setVisible(limitations[i].count.has_value());
        m_counts[i]->setText(limitations[i].count.value_or(QString()));
    }
}

QStringList ReplicationLimitationsPage::rowTexts() const
{
    QStringList texts;
    for (const QLabel* label : m_texts)
        texts << label->text();
    return texts;
}

QStringList ReplicationLimitationsPage::rowCounts() const
{
    QStringList counts;
    // isVisibleTo(this) answers correctly even while the page itself is hidden. Hidden counts
    // yield empty strings, so this list stays aligned with rowTexts.
    for (const QLabel* label : m_counts)
        counts << (label->isVisibleTo(this) ? label->text() : QString());
    return counts;
}
