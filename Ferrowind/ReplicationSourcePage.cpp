/*
 * Builds the "Which bucket" page: one section holding a radio row for each of the source account's
 * buckets, the row of the wizard's chosen source bucket marked, and a clicked row written back to
 * the wizard state. Rows are not auto-exclusive, so their marks come only from refresh, which runs
 * once on construction and again on every change of the state's source bucket. A bucket at the
 * source-rule limit gets a disabled row and an indented note under it, and the section's footer
 * caption appears only when at least one such bucket is listed. The header text follows the
 * wizard's intent.
 */
#include "ReplicationSourcePage.h"

#include "ReplicationCopy.h"
#include "ReplicationSheet.h"
#include "ReplicationWizard.h"

#include <QFormLayout>
#include <QLabel>
#include <QRadioButton>
#include <QVBoxLayout>

namespace {

// A radio row whose whole width takes the click, the empty space after the name included.
class BucketRow : public QRadioButton {
public:
    using QRadioButton::QRadioButton;

protected:
    // The row expands to the section's width, so taking its whole rectangle as the button lets a
    // click in the blank space after the name choose the bucket.
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
};

} // namespace

ReplicationSourcePage::ReplicationSourcePage(std::vector<nuvelo::B2Bucket> buckets, ReplicationWizardState& wizard,
                                             QWidget* parent)
    : QWidget(parent)
    , m_buckets(std::move(buckets))
    , m_wizard(wizard)
{
    QVBoxLayout* column = nullptr;
    wizardparts::scrollingPage(this, column);
    // With no buckets, or none at the limit, the section is made without a footer and m_footer
    // stays null.
    bool anyFull = false;
    for (const auto& bucket : m_buckets)
        anyFull = anyFull || isFull(bucket);
    const auto section = wizardparts::section(
        column, header(wizard),
        anyFull ? std::optional<QString>(QStringLiteral(
                      "Backblaze allows two replication rules per bucket. A bucket already at two is listed here so you "
                      "can see it, but cannot be chosen until one of its rules goes."))
                : std::nullopt);
    m_header = section.header;
    m_footer = section.footer;
    QWidget* box = section.box;
    for (const auto& bucket : m_buckets) {
        QRadioButton* row = new BucketRow(QString::fromStdString(bucket.bucketName), box);
        // Qt must not move the marks by itself: refresh sets every row from the state, so the
        // marks never disagree with the chosen source bucket.
        row->setAutoExclusive(false);
        row->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        section.body->addWidget(row);
        QLabel* note = nullptr;
        if (isFull(bucket)) {
            row->setEnabled(false);
            note = wizardparts::caption(QStringLiteral("Already has two rules, which is Backblaze's limit."), box);
            note->setContentsMargins(24, 0, 0, 0);
            section.body->addWidget(note);
        }
        connect(row, &QRadioButton::clicked, this, [this, bucket] {
            // A second click on the chosen bucket emits nothing, because the state ignores an
            // equal value, so the refresh called here is what puts back the mark that the click
            // toggled off.
            m_wizard.setSourceBucket(bucket);
            refresh(); // a click on the chosen row must not clear its mark
        });
        // m_rows, m_notes and m_buckets stay aligned by index; refresh uses a row's index to find
        // its bucket.
        m_rows << row;
        m_notes << note;
    }
    column->addStretch(1);
    connect(&m_wizard, &ReplicationWizardState::sourceBucketChanged, this, &ReplicationSourcePage::refresh);
    connect(&m_wizard, &ReplicationWizardState::intentChanged, this,
            [this] { m_header->setText(header(m_wizard)); });
    refresh();
}

bool ReplicationSourcePage::isFull(const nuvelo::B2Bucket& bucket)
{
    // At or above the limit counts as full, so a bucket holding exactly the maximum number of
    // rules is already not choosable.
    return ReplicationCopy::sourceRuleCount(bucket) >= static_cast<std::size_t>(ReplicationCopy::maxSourceRules);
}

QString ReplicationSourcePage::header(const ReplicationWizardState& wizard)
{
    return wizard.intent() == ReplicationIntent::replicate ? QStringLiteral("Which bucket would you like to replicate from?")
                                                           : QStringLiteral("Which bucket would you like to migrate?");
}

void ReplicationSourcePage::refresh()
{
    const auto& chosen = m_wizard.sourceBucket();
    // A row is marked only when a source bucket is chosen and its ID matches that row's bucket;
    // with no choice every row is cleared.
    for (qsizetype i = 0; i < m_rows.size(); ++i)
        m_rows[i]->setChecked(chosen && chosen->bucketID == m_buckets[static_cast<std::size_t>(i)].bucketID);
}
