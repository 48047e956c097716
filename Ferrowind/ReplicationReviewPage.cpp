/*
 * Shows a read-only summary built from `ReplicationWizardState`. `rebuild` throws away the
 * previous content widget and lays out three sections: what will happen, the two keys, and the
 * preflight counts. It runs again whenever the wizard or its preflight report changes. The static
 * helpers turn an account ID into its stored name and derive the rule name through a
 * `ReplicationPlan`. `bodyText` reads back what is shown.
 */
#include "ReplicationReviewPage.h"

#include "B2Session.h"
#include "FormRows.h"
#include "FormattedBytes.h"
#include "ReplicationPlan.h"
#include "ReplicationSheet.h"
#include "ReplicationWizard.h"
#include "SheetKit.h"

#include <QFontDatabase>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace {

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

const QString keysFooter = QStringLiteral("Backblaze refuses Master Application Keys for replication, so Ferrowind "
                                          "creates these two for this job and deletes them with it.");
const QString timingFooter = QStringLiteral("Files already in this bucket are copied by Backblaze once a day, at "
                                            "midnight UTC. New uploads go within minutes of arriving.");

} // namespace

ReplicationReviewPage::ReplicationReviewPage(nuvelo::B2Bucket bucket, std::shared_ptr<B2Session> session,
                                             ReplicationWizardState& wizard, QWidget* parent)
    : QWidget(parent)
    , m_bucket(std::move(bucket))
    , m_session(std::move(session))
    , m_wizard(wizard)
{
    // Zero margins let the scrolling content fill the page; `rebuild` swaps the single child
    // widget held in this layout.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_content = nullptr;
    // Both signals redraw the whole page, so counts that arrive from the preflight while the page
    // is open appear without further wiring.
    connect(&m_wizard, &ReplicationWizardState::changed, this, &ReplicationReviewPage::rebuild);
    connect(&m_wizard.preflight(), &ReplicationPreflight::reportChanged, this, &ReplicationReviewPage::rebuild);
    rebuild();
}

QString ReplicationReviewPage::accountName(const ReplicationWizardState& wizard, const QString& accountID)
{
    // The first stored account with a matching ID wins; an unknown ID is shown as itself rather
    // than as an empty string.
    for (const StoredAccount& account : wizard.accounts())
        if (account.accountID == accountID)
            return account.name;
    return accountID;
}

QString ReplicationReviewPage::ruleName(const ReplicationWizardState& wizard)
{
    const auto name = ReplicationSheet::destinationName(wizard.choice(), wizard.newBucketName(),
                                                        wizard.destinationBuckets());
    if (!name)
        return QStringLiteral("Not chosen");
    // A throwaway plan carries just the intent and a new-bucket destination of the derived name,
    // so the page shows the rule name `ReplicationPlan::ruleName` produces from them.
    ReplicationPlan plan;
    plan.intent = wizard.intent();
    plan.destination = ReplicationDestination::makeNew(*name);
    return plan.ruleName();
}

void ReplicationReviewPage::rebuild()
{
    // The page has no controls of its own, so it is drawn afresh from the wizard on every change.
    if (m_content) {
        // Removing the widget first keeps the layout from holding a widget about to go;
        // `deleteLater` defers the deletion to the event loop, so the old widgets outlive any
        // signal still being delivered to them.
        layout()->removeWidget(m_content);
        m_content->deleteLater();
    }
    m_content = new QWidget(this);
    layout()->addWidget(m_content);
    QVBoxLayout* column = nullptr;
    // `scrollingPage` fills `column` with the layout inside the new content, which every section
    // below is added to.
    wizardparts::scrollingPage(m_content, column);
    m_column = column;
    const ReplicationWizardState& wizard = m_wizard;
    const bool replicate = wizard.intent() == ReplicationIntent::replicate;
    const auto destination = ReplicationSheet::destinationName(wizard.choice(), wizard.newBucketName(),
                                                               wizard.destinationBuckets());
    // Without a chosen destination account the sentence falls back to a generic phrase instead of
    // an ID.
    const QString destinationAccount = wizard.destinationAccountID()
        ? accountName(wizard, *wizard.destinationAccountID())
        : QStringLiteral("the destination account");

    const auto what = wizardparts::section(column, QStringLiteral("What will happen"));
    new FormStatic(what.form, QStringLiteral("Intent"), replicate ? QStringLiteral("Replicate") : QStringLiteral("Migrate"),
                   replicate ? QStringLiteral("Keep copying what arrives here to another bucket.")
                             : QStringLiteral("Copy everything that is here to another bucket. Ferrowind tells you when "
                                              "it has all arrived, and you finish the job to stop it copying anything "
                                              "more."));
    new FormStatic(what.form, QStringLiteral("Source"), q(m_bucket.bucketName),
                   QStringLiteral("In ") + accountName(wizard, m_session->accountID()) + QStringLiteral("."));
    // The description depends on the choice kind: for "makeNew" it says a new private bucket will
    // be created, otherwise only which account holds the existing one.
    new FormStatic(what.form, QStringLiteral("Destination"), destination.value_or(QStringLiteral("Not chosen")),
                   (wizard.choice().kind == ReplicationDestinationChoice::Kind::makeNew
                        ? QStringLiteral("A new private bucket in ")
                        : QStringLiteral("In "))
                       + destinationAccount + QStringLiteral("."));
    const ReplicationScope& scope = wizard.scope();
    // A prefix scope shows the rule prefix itself, so the person sees exactly what the rule will
    // match.
    if (scope.isEverything())
        new FormStatic(what.form, QStringLiteral("Files"), QStringLiteral("Everything"));
    else
        new FormStatic(what.form, QStringLiteral("Files"), scope.rulePrefix() + QStringLiteral(" and everything beneath it"),
                       QStringLiteral("Files keep their full names, so they arrive under the same folder there."));
    new FormStatic(what.form, QStringLiteral("Rule"), ruleName(wizard), QStringLiteral("How the rule is named at Backblaze."),
                   true);

    const auto keys = wizardparts::section(column, QStringLiteral("Keys to create"), keysFooter);
    // The shown key names are "repl-" plus the bucket name, the same form the runner gives the
    // keys it mints.
    new FormField(keys.form, QStringLiteral("On the source"), wizardparts::monospaced(QStringLiteral("repl-") + q(m_bucket.bucketName), keys.box),
                  QStringLiteral("Permits ") + capabilityList(ReplicationPlan::sourceKeyCapabilities()) + QStringLiteral("."));
    new FormField(keys.form, QStringLiteral("On the destination"),
                  wizardparts::monospaced(destination ? QStringLiteral("repl-") + *destination : QStringLiteral("Not chosen"), keys.box),
                  QStringLiteral("Permits ") + capabilityList(ReplicationPlan::destinationKeyCapabilities())
                      + QStringLiteral("."));

    const auto counted = wizardparts::section(column, QStringLiteral("What the scan counted"), timingFooter);
    // Without a report the caption depends on whether the rule copies existing files: only then is
    // a scan asked for.
    if (const auto& report = wizard.preflight().report()) {
        // Counts go into read-only line edits, which can be selected and copied and which
        // `bodyText` collects after the labels.
        auto field = [&](const QString& text) {
            auto* value = new QLineEdit(text, counted.box);
            value->setReadOnly(true);
            return value;
        };
        new FormValue(counted.form, QStringLiteral("Files to copy"), std::nullopt, QStringLiteral("files"), std::nullopt,
                      90, field(QString::number(report->fileCount)));
        new FormValue(counted.form, QStringLiteral("Total size"), std::nullopt, QString(), std::nullopt, 90,
                      field(formattedBytes(report->byteCount)));
        new FormValue(counted.form, QStringLiteral("Also copied"), std::nullopt, QStringLiteral("older versions"),
                      std::nullopt, 90, field(QString::number(report->olderVersionCount)));
        // A stopped scan's counts are shown anyway, flagged in orange as partial.
        if (report->wasStopped)
            counted.body->addWidget(wizardparts::caption(
                QStringLiteral("The scan was stopped, so these counts are partial."), counted.box, SheetKit::orange()));
    } else {
        counted.body->addWidget(wizardparts::caption(wizard.copiesExistingFiles()
                                                         ? QStringLiteral("Scan the bucket first.")
                                                         : QStringLiteral("Not scanned. Nothing already here is copied "
                                                                          "by this rule."),
                                                     counted.box));
    }

    // The stretch keeps the sections at the top when the page is taller than its content.
    column->addStretch(1);
}

QString ReplicationReviewPage::bodyText() const
{
    QStringList lines;
    // `m_content` is set by the constructor's first `rebuild`, so it is never null here. Labels
    // that are empty or hidden within the page are skipped, while every line edit's text is taken,
    // after all labels.
    for (const QLabel* label : m_content->findChildren<QLabel*>())
        if (label->isVisibleTo(m_content) && !label->text().isEmpty())
            lines << label->text();
    for (const QLineEdit* field : m_content->findChildren<QLineEdit*>())
        lines << field->text();
    return lines.join(QLatin1Char('\n'));
}
