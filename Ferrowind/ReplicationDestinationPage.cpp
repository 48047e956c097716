/*
 * Runs the replication wizard page where the user picks the destination account and bucket, or
 * names a new bucket. ReplicationWizardState holds the choices. The page's handlers write user
 * changes into it through chooseAccount, chooseBucket and setNewBucketName, and the wizard's
 * change signals call fillAccounts, fillBuckets and refresh to redraw the widgets from it.
 * m_syncing is set while the page changes its own widgets, so those changes are not written back
 * as user input. m_shownAccountID and m_shownTag remember what the pickers show, so refresh moves
 * a selection only when the state differs.
 */
#include "ReplicationDestinationPage.h"

#include "B2Session.h"
#include "FormRows.h"
#include "ReplicationCopy.h"
#include "ReplicationSheet.h"
#include "ReplicationWizard.h"
#include "SheetKit.h"

#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

using nuvelo::B2Capability;

namespace {

// Converts the library's UTF-8 std::string fields to QString.
QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

// The item data of the bucket picker's first and last options.
const QString unchosenTag = QStringLiteral("\x01unchosen");
// Items are matched against these two tags. Any other item data is taken as a bucket ID.
const QString newTag = QStringLiteral("\x01new");

} // namespace

ReplicationDestinationPage::ReplicationDestinationPage(nuvelo::B2Bucket bucket, std::shared_ptr<B2Session> session,
                                                       ReplicationWizardState& wizard,
                                                       std::function<void()> reloadDestination, QWidget* parent)
    : QWidget(parent)
    , m_source(std::move(bucket))
    , m_session(std::move(session))
    , m_wizard(wizard)
    , m_reload(std::move(reloadDestination))
{
    QVBoxLayout* column = nullptr;
    wizardparts::scrollingPage(this, column);
    const auto section = wizardparts::section(column, QStringLiteral("Where the copies go"));
    QWidget* box = section.box;

    m_account = new QComboBox(box);
    m_account->setAccessibleName(QStringLiteral("Account"));
    // withNote moves the picker into a holder with a caption beneath it and sets m_accountNote
    // through its reference parameter. The bucket field below gets m_bucketNote the same way.
    new FormField(section.form, QStringLiteral("Account"), withNote(m_account, m_accountNote));
    // The note's text is fixed here. refresh decides when it shows.
    m_accountNote->setText(
        QStringLiteral("The account you are signed in with. A destination in the same account is allowed."));

    m_bucket = new QComboBox(box);
    m_bucket->setAccessibleName(QStringLiteral("Bucket"));
    new FormField(section.form, QStringLiteral("Bucket"), withNote(m_bucket, m_bucketNote));

    m_name = new FormTextField(
        section.form, QStringLiteral("Name"), wizard.newBucketName(), QString(),
        QStringLiteral("Created private, in the destination account's own region. Bucket names are unique across all "
                       "of Backblaze, so the copy cannot take this bucket's name while this bucket exists."));
    // These captions start empty. refresh sets their text and hides each one that has nothing to
    // say.
    m_nameProblem = wizardparts::caption(QString(), box, SheetKit::red());
    section.body->addWidget(m_nameProblem);
    m_error = wizardparts::caption(QString(), box, SheetKit::red());
    section.body->addWidget(m_error);
    m_warning = wizardparts::caption(QString(), box, SheetKit::orange());
    section.body->addWidget(m_warning);
    m_unknownKeys = wizardparts::caption(QString(), box);
    section.body->addWidget(m_unknownKeys);
    column->addStretch(1);

    // Negative indexes are ignored. The item's data, an account ID, is what the choice is made
    // with.
    connect(m_account, &QComboBox::activated, this, [this](int index) {
        if (!m_syncing && index >= 0)
            chooseAccount(m_account->itemData(index).toString());
    });
    connect(m_bucket, &QComboBox::activated, this, [this](int index) {
        if (!m_syncing)
            chooseBucket(index);
    });
    connect(m_name, &FormTextField::textChanged, this, [this](const QString& text) {
        if (!m_syncing)
            m_wizard.setNewBucketName(text);
    });
    // The account list, the bucket list and the overall state each have their own redraw, so the
    // pickers are rebuilt only when their own contents change.
    connect(&m_wizard, &ReplicationWizardState::accountsChanged, this, &ReplicationDestinationPage::fillAccounts);
    connect(&m_wizard, &ReplicationWizardState::destinationBucketsChanged, this, &ReplicationDestinationPage::fillBuckets);
    connect(&m_wizard, &ReplicationWizardState::changed, this, &ReplicationDestinationPage::refresh);
    // The pickers are filled before refresh so that it can select an item and read m_offered.
    fillAccounts();
    fillBuckets();
    refresh();
}

void ReplicationDestinationPage::fillAccounts()
{
    // Clearing and refilling the picker is guarded so that no handler records it as a user choice.
    m_syncing = true;
    m_account->clear();
    for (const StoredAccount& account : m_wizard.accounts())
        m_account->addItem(account.name, account.accountID);
    // Forgetting the shown account makes the next refresh select it again, since the rebuilt
    // picker has lost its selection.
    m_shownAccountID.reset();
    m_syncing = false;
}

void ReplicationDestinationPage::fillBuckets()
{
    m_syncing = true;
    m_bucket->clear();
    m_bucket->addItem(QStringLiteral("Choose a bucket"), unchosenTag);
    // Counts only the buckets actually offered. refresh uses it to say that this account has no
    // other bucket.
    m_offered = 0;
    for (const auto& bucket : m_wizard.destinationBuckets()) {
        // The source bucket, matched by ID, is never offered as its own destination.
        if (bucket.bucketID == m_source.bucketID)
            continue;
        m_bucket->addItem(q(bucket.bucketName), q(bucket.bucketID));
        ++m_offered;
    }
    m_bucket->addItem(QStringLiteral("New bucket\u2026"), newTag);
    // The placeholder tracks the bucket list, because the suggestion avoids every name listed. The
    // cast yields null, and the step is skipped, when the editor is not a line edit.
    if (auto* field = qobject_cast<QLineEdit*>(m_name->editor()))
        field->setPlaceholderText(suggestedName());
    m_shownTag.reset();
    m_syncing = false;
}

QWidget* ReplicationDestinationPage::withNote(QWidget* control, QLabel*& note)
{
    // The holder takes the control's old parent. Zero margins keep the control lined up with the
    // other form fields.
    auto* holder = new QWidget(control->parentWidget());
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    control->setParent(holder);
    layout->addWidget(control);
    note = wizardparts::caption(QString(), holder);
    layout->addWidget(note);
    return holder;
}

std::optional<QString> ReplicationDestinationPage::nameProblem(const ReplicationWizardState& wizard)
{
    // A blank name reports no problem. Otherwise the format check comes first, then a clash with a
    // bucket already in the destination account.
    const QString& name = wizard.newBucketName();
    if (name.trimmed().isEmpty())
        return std::nullopt;
    if (auto problem = ReplicationSheet::newBucketNameProblem(name))
        return problem;
    return ReplicationSheet::duplicateBucketProblem(name, wizard.destinationBuckets());
}

std::optional<QString> ReplicationDestinationPage::keyWarning(const ReplicationWizardState& wizard)
{
    const auto& session = wizard.destinationSession();
    // Without a session, or while it loads, no key warning is shown, so an unconnected account is
    // never reported as lacking rights.
    if (!session || wizard.isLoadingDestination())
        return std::nullopt;
    const auto& storage = session->authorization().storage;
    // The listBuckets check comes first: a key that cannot list gets that message even if it also
    // cannot create buckets.
    if (!storage.allows(B2Capability::listBuckets))
        return QStringLiteral("The key Ferrowind holds for that account cannot list buckets, so it cannot show you "
                              "what is there or set up replication with it. Add a key with listBuckets.");
    if (!storage.allows(B2Capability::writeBuckets))
        return QStringLiteral(
            "The key Ferrowind holds for that account cannot create buckets, so choose one that already exists.");
    return std::nullopt;
}

QString ReplicationDestinationPage::unknownKeysNote(int count)
{
    // One key reads "1 stored key has … it belongs". Any other count uses "keys have … they
    // belong".
    const bool one = count == 1;
    return QString::number(count) + QStringLiteral(" stored key") + (one ? QStringLiteral(" has") : QStringLiteral("s have"))
        + QStringLiteral(" not been connected yet, so ") + QStringLiteral("Ferrowind does not know which account ")
        + (one ? QStringLiteral("it belongs") : QStringLiteral("they belong"))
        + QStringLiteral(" to. Connect with one to offer its account here.");
}

QString ReplicationDestinationPage::suggestedName() const
{
    QStringList names;
    for (const auto& bucket : m_wizard.destinationBuckets())
        names << q(bucket.bucketName);
    // Every name in the destination account is avoided, and case is ignored.
    return ReplicationCopy::suggestedBucketName(q(m_source.bucketName), names);
}

void ReplicationDestinationPage::chooseAccount(const QString& accountID)
{
    // Picking the account already chosen does nothing, which keeps the loaded buckets and the
    // bucket choice.
    if (m_wizard.destinationAccountID() == accountID)
        return;
    // The old account's session, buckets and bucket choice are cleared before reloading, so
    // nothing from that account stays chosen against the new one. The reload callback may be
    // empty.
    m_wizard.setDestinationAccountID(accountID);
    m_wizard.setDestinationSession(nullptr);
    m_wizard.setDestinationBuckets({});
    m_wizard.setChoice(ReplicationDestinationChoice::unchosen());
    // The load runs on its own; the page redraws as the loader fills the wizard in.
    if (m_reload)
        m_reload();
}

void ReplicationDestinationPage::chooseBucket(int index)
{
    if (index < 0)
        return;
    const QString tag = m_bucket->itemData(index).toString();
    // The unchosen tag leaves the choice as constructed. An unknown tag can only be a bucket ID.
    ReplicationDestinationChoice choice;
    if (tag == newTag)
        choice = ReplicationDestinationChoice::makeNew();
    else if (tag != unchosenTag)
        choice = ReplicationDestinationChoice::existing(tag);
    // An unchanged choice returns early, so reselecting the same item triggers no state change.
    if (choice == m_wizard.choice())
        return;
    m_wizard.setChoice(choice);
    // Choosing a new bucket with a blank name fills in the suggestion. A name the user already
    // typed is kept.
    if (choice.kind == ReplicationDestinationChoice::Kind::makeNew && m_wizard.newBucketName().trimmed().isEmpty())
        m_wizard.setNewBucketName(suggestedName());
}

void ReplicationDestinationPage::refresh()
{
    m_syncing = true;
    const ReplicationWizardState& wizard = m_wizard;
    const bool loading = wizard.isLoadingDestination();

    // With no account chosen yet, the picker shows the first account. With no accounts at all, the
    // value is an empty ID, which findData does not find.
    const QString shownAccount = wizard.destinationAccountID().value_or(
        wizard.accounts().isEmpty() ? QString() : wizard.accounts().front().accountID);
    if (m_shownAccountID != shownAccount) {
        m_account->setCurrentIndex(m_account->findData(shownAccount));
        m_shownAccountID = shownAccount;
    }
    // The account picker is only usable when there is more than one account to switch to and no
    // load is running.
    m_account->setEnabled(wizard.accounts().size() >= 2 && !loading);
    m_accountNote->setVisible(wizard.destinationAccountID() == m_session->accountID());

    const auto& choice = wizard.choice();
    const QString shownTag = choice.kind == ReplicationDestinationChoice::Kind::makeNew ? newTag
        : choice.kind == ReplicationDestinationChoice::Kind::existing                  ? choice.bucketID
                                                                                       : unchosenTag;
    if (m_shownTag != shownTag) {
        // findData gives -1 for a bucket that is no longer listed, so the picker falls back to
        // item 0, "Choose a bucket".
        m_bucket->setCurrentIndex(std::max(0, m_bucket->findData(shownTag)));
        m_shownTag = shownTag;
    }
    m_bucket->setEnabled(!loading);
    std::optional<QString> bucketNote;
    // The loading message takes priority. The no-bucket note needs a loaded session, so it never
    // shows before the list is read.
    if (loading)
        bucketNote = QStringLiteral("Reading that account's buckets.");
    else if (wizard.destinationSession() && m_offered == 0)
        bucketNote = QStringLiteral("No other bucket in that account, so this job makes one.");
    m_bucketNote->setVisible(bucketNote.has_value());
    m_bucketNote->setText(bucketNote.value_or(QString()));

    const bool isNew = choice.kind == ReplicationDestinationChoice::Kind::makeNew;
    m_name->setVisible(isNew);
    if (QWidget* label = m_name->labelWidget())
        label->setVisible(isNew);
    // The text is set only when it differs, which avoids resetting the field while the user is
    // typing into it.
    if (m_name->text() != wizard.newBucketName())
        m_name->setText(wizard.newBucketName());
    // Name problems only show for a new bucket. An existing bucket's name is never checked here.
    const auto problem = isNew ? nameProblem(wizard) : std::nullopt;
    m_nameProblem->setVisible(problem.has_value());
    m_nameProblem->setText(problem.value_or(QString()));

    m_error->setVisible(wizard.destinationError().has_value());
    m_error->setText(wizard.destinationError().value_or(QString()));
    const auto warning = keyWarning(wizard);
    m_warning->setVisible(warning.has_value());
    m_warning->setText(warning.value_or(QString()));
    m_unknownKeys->setVisible(wizard.unknownAccountKeys() >= 1);
    // The note is built only for one or more unknown keys. Otherwise the caption is emptied as
    // well as hidden.
    m_unknownKeys->setText(wizard.unknownAccountKeys() >= 1 ? unknownKeysNote(wizard.unknownAccountKeys()) : QString());
    m_syncing = false;
}
