/*
 * Builds and updates the banner for one bucket. A stacked widget holds two strips: a summary strip
 * at index 0 with a warning mark, a sentence, and Review and Clean Up… links, and a progress strip
 * at index 1 with a busy bar, the current name, a removed count and Stop. setBucket binds the
 * banner to the store's runner for the bucket and keeps what the browser reported. Every runner
 * change and every setBucket call goes through refresh, which picks the strip or hides the banner.
 * refresh remembers a bucket it showed working and calls onCleaned once when that bucket's summary
 * is next drawn.
 */
#include "CleanupBanner.h"

#include "PaneToolbar.h"
#include "SheetKit.h"
#include "StorageView.h"

#include "Counted.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>

namespace {

// A flat button with no border, a pointing-hand cursor and the palette's link colour, so it reads
// as a text link inside the strip.
QPushButton* linkButton(const QString& title, QWidget* parent)
{
    auto* button = new QPushButton(title, parent);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QPushButton { color: palette(link); border: none; padding: 0 4px; }"));
    return button;
}

// Each strip gets a horizontal row layout here; callers fetch it back through layout() with a
// static_cast, so this must stay a QHBoxLayout.
QWidget* strip(QWidget* parent)
{
    auto* widget = new QWidget(parent);
    auto* row = new QHBoxLayout(widget);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(8);
    return widget;
}

} // namespace

CleanupBanner::CleanupBanner(CleanupStore& store, Callbacks callbacks, QWidget* parent)
    : QWidget(parent)
    , m_store(store)
    , m_callbacks(std::move(callbacks))
    , m_clock([] { return QDateTime::currentDateTime(); })
{
    setObjectName(QStringLiteral("cleanupBanner"));
    setAttribute(Qt::WA_StyledBackground);
    // Alpha 31 of 255 gives a faint orange wash. WA_StyledBackground is needed for a plain QWidget
    // to paint its style-sheet background at all.
    const QColor tint = SheetKit::orange();
    setStyleSheet(QStringLiteral("QWidget#cleanupBanner { background: rgba(%1, %2, %3, 31); }")
                      .arg(tint.red())
                      .arg(tint.green())
                      .arg(tint.blue()));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_strips = new QStackedWidget(this);
    layout->addWidget(m_strips);

    QWidget* summary = strip(m_strips);
    auto* summaryRow = static_cast<QHBoxLayout*>(summary->layout());
    auto* mark = new QLabel(summary);
    mark->setPixmap(symbolIcon(QStringLiteral("exclamationmark.triangle.fill")).pixmap(16, 16));
    summaryRow->addWidget(mark);
    m_summary = new QLabel(summary);
    m_summary->setTextFormat(Qt::PlainText);
    m_summary->setWordWrap(true);
    m_summary->setTextInteractionFlags(Qt::TextSelectableByMouse);
    summaryRow->addWidget(m_summary, 1);
    m_review = linkButton(QStringLiteral("Review"), summary);
    // Each callback may be left empty, so it is checked before being called.
    connect(m_review, &QPushButton::clicked, this, [this] {
        if (m_callbacks.onReviewUnfinished)
            m_callbacks.onReviewUnfinished();
    });
    summaryRow->addWidget(m_review);
    m_clean = linkButton(QStringLiteral("Clean Up\u2026"), summary);
    connect(m_clean, &QPushButton::clicked, this, [this] {
        if (m_callbacks.onClean)
            m_callbacks.onClean();
    });
    summaryRow->addWidget(m_clean);
    // The summary is added first and the progress strip second; refresh and shownText rely on
    // indexes 0 and 1.
    m_strips->addWidget(summary);

    QWidget* progress = strip(m_strips);
    auto* progressRow = static_cast<QHBoxLayout*>(progress->layout());
    auto* spinner = new QProgressBar(progress);
    // A range of 0 to 0 makes QProgressBar show an endless busy animation rather than a fraction.
    spinner->setRange(0, 0);
    spinner->setMaximumWidth(60);
    spinner->setTextVisible(false);
    progressRow->addWidget(spinner);
    m_progress = new QLabel(progress);
    m_progress->setTextFormat(Qt::PlainText);
    progressRow->addWidget(m_progress, 1);
    m_removed = new QLabel(progress);
    m_removed->setForegroundRole(QPalette::PlaceholderText);
    progressRow->addWidget(m_removed);
    m_stop = linkButton(QStringLiteral("Stop"), progress);
    connect(m_stop, &QPushButton::clicked, this, [this] {
        // m_runner is a QPointer, so this is null when no bucket is set or the runner is gone.
        if (m_runner)
            m_runner->stop();
    });
    progressRow->addWidget(m_stop);
    m_strips->addWidget(progress);
    // Stays hidden until setBucket triggers the first refresh.
    setVisible(false);
}

void CleanupBanner::setBucket(const QString& bucketID, std::optional<StorageAudit> audit,
                              std::optional<QDateTime> scannedAt, int unfinishedCount)
{
    // The runner is rebound only when the bucket changes. Reconnecting on every call would stack
    // duplicate connections to refresh.
    if (bucketID != m_bucketID) {
        if (m_runner)
            disconnect(m_runner, nullptr, this, nullptr);
        m_bucketID = bucketID;
        // Asking the store makes an idle runner: showing the banner is one way a bucket gets one.
        m_runner = bucketID.isEmpty() ? nullptr : m_store.runner(bucketID);
        if (m_runner)
            connect(m_runner, &CleanupRunner::changed, this, &CleanupBanner::refresh);
    }
    // The audit, scan time and unfinished count are replaced on every call, even for the same
    // bucket.
    m_audit = std::move(audit);
    m_scannedAt = std::move(scannedAt);
    m_unfinishedCount = unfinishedCount;
    refresh();
}

void CleanupBanner::setRefusal(std::optional<QString> refusal)
{
    // An unchanged refusal leaves the button untouched.
    if (refusal == m_refusal)
        return;
    m_refusal = std::move(refusal);
    m_clean->setEnabled(!m_refusal);
    // The text is escaped because tooltips may be rendered as rich text.
    m_clean->setToolTip(m_refusal ? m_refusal->toHtmlEscaped() : QString());
}

std::optional<QString> CleanupBanner::summaryText(const std::optional<StorageAudit>& audit,
                                                  const std::optional<QDateTime>& scannedAt, int unfinishedCount,
                                                  const QDateTime& now)
{
    QStringList parts;
    // The unfinished count comes from the caller, not from the audit. An audit with no groups adds
    // nothing, but unfinished uploads can still make a sentence.
    if (audit && !audit->byGroup.empty()) {
        const auto count = [&](CleanupGroup group) {
            auto it = audit->byGroup.find(group);
            return it == audit->byGroup.end() ? std::int64_t(0) : it->second.count;
        };
        const std::int64_t old = count(CleanupGroup::superseded);
        const std::int64_t hidden = count(CleanupGroup::hidden);
        if (old >= 1)
            parts.append(counted(old, "old version"));
        if (hidden >= 1)
            parts.append(counted(hidden, "hidden file"));
    }
    if (unfinishedCount >= 1)
        parts.append(counted(unfinishedCount, "unfinished upload"));
    if (parts.isEmpty())
        return std::nullopt;
    // Two parts give "a and b"; three give "a, b and c": every part but the last is joined with
    // commas, then " and " plus the last.
    QString joined = parts.size() == 1 ? parts.first()
                                       : parts.mid(0, parts.size() - 1).join(QStringLiteral(", "))
                                             + QStringLiteral(" and ") + parts.last();
    QString sentence = QStringLiteral("This bucket is storing more than it shows: ") + joined + QStringLiteral(".");
    // The scan age is added only when there is both an audit and the time it was taken.
    if (audit && scannedAt)
        sentence += QStringLiteral(" Counted ") + scanAgeText(*scannedAt, now) + QStringLiteral(".");
    return sentence;
}

QString CleanupBanner::shownText() const
{
    if (isHidden())
        return {};
    // Index 0 is the summary strip, so anything else means the progress line is shown.
    return m_strips->currentIndex() == 0 ? m_summary->text() : m_progress->text();
}

void CleanupBanner::refresh()
{
    // A working run takes precedence over the summary, whatever the audit says.
    if (m_runner && m_runner->phase() == CleanupRunner::Phase::working) {
        // Marks this bucket so the end of the run can be reported once the summary returns.
        m_watched = m_bucketID;
        m_progress->setText(m_runner->currentName() ? QStringLiteral("Cleaning up: ") + *m_runner->currentName()
                                                    : QStringLiteral("Cleaning up."));
        m_removed->setText(QString::number(m_runner->deleted()) + QStringLiteral(" removed"));
        m_strips->setCurrentIndex(1);
        setVisible(true);
        return;
    }
    const auto sentence = summaryText(m_audit, m_scannedAt, m_unfinishedCount, m_clock());
    if (!sentence) {
        setVisible(false);
        return; // a run that ends with nothing left to say is not reported
    }
    m_summary->setText(*sentence);
    m_review->setVisible(m_unfinishedCount >= 1);
    m_strips->setCurrentIndex(0);
    setVisible(true);
    // m_watched survives a switch to another bucket, so onCleaned fires only when a summary is
    // drawn for the bucket that was seen working. Resetting it first means a later refresh cannot
    // report the same run twice.
    if (m_watched && *m_watched == m_bucketID) {
        m_watched.reset();
        if (m_callbacks.onCleaned)
            m_callbacks.onCleaned();
    }
}
