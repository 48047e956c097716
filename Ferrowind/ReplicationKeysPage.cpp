/*
 * Fills the keys page's labels from the source bucket and the wizard's current choices, and fills
 * them again whenever the wizard or its runner signals a change. The constructor builds a single
 * section with a monospaced name label and a description for each of the two keys, plus a red
 * problem caption. refresh derives every text from current state, so it can run any number of
 * times. When no destination name can be worked out yet, the destination row shows a placeholder
 * prompt in place of a key name.
 */
#include "ReplicationKeysPage.h"

#include "FormRows.h"
#include "ReplicationPlan.h"
#include "ReplicationSheet.h"
#include "ReplicationWizard.h"
#include "SheetKit.h"

#include <QFontDatabase>
#include <QFormLayout>
#include <QLabel>
#include <QVBoxLayout>

ReplicationKeysPage::ReplicationKeysPage(nuvelo::B2Bucket bucket, ReplicationWizardState& wizard,
                                         ProblemSource planProblem, QWidget* parent)
    : QWidget(parent)
    , m_bucket(std::move(bucket))
    , m_wizard(wizard)
    , m_planProblem(std::move(planProblem))
{
    QVBoxLayout* column = nullptr;
    wizardparts::scrollingPage(this, column);
    const auto section = wizardparts::section(
        column, QStringLiteral("The keys this job needs"),
        QStringLiteral("Backblaze refuses Master Application Keys for replication, so Ferrowind creates these two for "
                       "this job and deletes them with it."));
    QWidget* box = section.box;
    m_sourceKey = wizardparts::monospaced(QString(), box);
    auto* source = new FormField(section.form, QStringLiteral("On the source"), m_sourceKey, QString());
    // The description label is looked up by its object name, so refresh relies on FormField giving
    // its description label exactly that name.
    m_sourceDescription = source->findChild<QLabel*>(QStringLiteral("description"));
    m_destinationKey = wizardparts::monospaced(QString(), box);
    auto* destination = new FormField(section.form, QStringLiteral("On the destination"), m_destinationKey, QString());
    m_destinationDescription = destination->findChild<QLabel*>(QStringLiteral("description"));
    m_problem = wizardparts::caption(QString(), box, SheetKit::red());
    section.body->addWidget(m_problem);
    column->addStretch(1);

    // The wizard's own changes and the runner's step changes can both alter the destination or the
    // plan problem, so either signal redraws the whole page.
    connect(&m_wizard, &ReplicationWizardState::changed, this, &ReplicationKeysPage::refresh);
    connect(&m_wizard.runner(), &ReplicationRunner::stepChanged, this, &ReplicationKeysPage::refresh);
    // The first fill, so the labels already hold text before any signal arrives.
    refresh();
}

void ReplicationKeysPage::refresh()
{
    const QString sourceName = QString::fromStdString(m_bucket.bucketName);
    // The key name is "repl-" followed by the bucket name; a bucket called "photos" gives
    // "repl-photos".
    m_sourceKey->setText(QStringLiteral("repl-") + sourceName);
    // capabilityList sorts the capability names, so this text stays the same however the set
    // happens to be ordered.
    m_sourceDescription->setText(QStringLiteral("Permits ") + capabilityList(ReplicationPlan::sourceKeyCapabilities())
                                 + QStringLiteral(", on ") + sourceName + QStringLiteral(" only."));

    // This is empty while no destination has been settled, and that choice decides which branch
    // runs below.
    const auto name = ReplicationSheet::destinationName(m_wizard.choice(), m_wizard.newBucketName(),
                                                        m_wizard.destinationBuckets());
    const QString permits = QStringLiteral("Permits ") + capabilityList(ReplicationPlan::destinationKeyCapabilities());
    if (name) {
        m_destinationKey->setText(QStringLiteral("repl-") + *name);
        // The same label switches between the placeholder look and the key-name look, so the fixed
        // font and the page palette are put back here to undo the else branch.
        m_destinationKey->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        m_destinationKey->setPalette(palette());
        m_destinationDescription->setText(permits + QStringLiteral(", on ") + *name + QStringLiteral(" only."));
    } else {
        m_destinationKey->setText(QStringLiteral("Choose a destination bucket first"));
        m_destinationKey->setFont(font());
        wizardparts::setColor(m_destinationKey, palette().color(QPalette::PlaceholderText));
        m_destinationDescription->setText(permits + QStringLiteral(", on the destination bucket only."));
    }
    // With no problem source there is nothing to show. The label is hidden and also cleared, so
    // old text cannot linger.
    const auto problem = m_planProblem ? m_planProblem() : std::nullopt;
    m_problem->setVisible(problem.has_value());
    m_problem->setText(problem.value_or(QString()));
}
