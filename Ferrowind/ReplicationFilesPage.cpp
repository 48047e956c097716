/*
 * Builds the "Which files?" page of the replication wizard: whole bucket or one folder, the
 * folder's prefix with a Choose button, and for replication a switch to copy the files already
 * present. The controls only write to the shared ReplicationWizardState. Each changed signal runs
 * refresh, which sets the controls back from the state and opens the folder picker when the state
 * asks for one. The picker writes the chosen folder into the state. When it finishes, the request
 * and the page's pointer to the picker are cleared.
 */
#include "ReplicationFilesPage.h"

#include "ReplicationFolderPicker.h"
#include "ReplicationSheet.h"
#include "ReplicationWizard.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

ReplicationFilesPage::ReplicationFilesPage(nuvelo::B2Bucket bucket, std::shared_ptr<B2Session> session,
                                           ReplicationWizardState& wizard, QWidget* parent)
    : QWidget(parent)
    , m_bucket(std::move(bucket))
    , m_session(std::move(session))
    , m_wizard(wizard)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 16, 20, 16);
    column->setSpacing(14);

    auto* scopePart = new QVBoxLayout;
    scopePart->setSpacing(8);
    auto* heading = new QLabel(QStringLiteral("Which files?"), this);
    QFont sub = heading->font();
    sub.setPointSizeF(sub.pointSizeF() * 0.95);
    heading->setFont(sub);
    wizardparts::setColor(heading, palette().color(QPalette::PlaceholderText));
    scopePart->addWidget(heading);
    m_everything = new QRadioButton(QStringLiteral("Everything in the bucket"), this);
    m_folder = new QRadioButton(QStringLiteral("One folder and everything beneath it"), this);
    // The state decides which option shows selected: choosing the folder option only opens the picker.
    m_everything->setAutoExclusive(false);
    m_folder->setAutoExclusive(false);
    scopePart->addWidget(m_everything);
    scopePart->addWidget(m_folder);

    m_folderRow = new QWidget(this);
    auto* folderColumn = new QVBoxLayout(m_folderRow);
    folderColumn->setContentsMargins(20, 0, 0, 0);
    folderColumn->setSpacing(6);
    auto* prefixRow = new QHBoxLayout;
    prefixRow->setSpacing(8);
    m_prefix = new QLabel(m_folderRow);
    m_prefix->setTextFormat(Qt::PlainText);
    m_prefix->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_prefix->setTextInteractionFlags(Qt::TextSelectableByMouse);
    prefixRow->addWidget(m_prefix);
    m_choose = new QPushButton(QStringLiteral("Choose\u2026"), m_folderRow);
    m_choose->setAutoDefault(false);
    QFont small = m_choose->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    m_choose->setFont(small);
    prefixRow->addWidget(m_choose);
    prefixRow->addStretch(1);
    folderColumn->addLayout(prefixRow);
    folderColumn->addWidget(wizardparts::caption(
        QStringLiteral("Backblaze selects files by the start of their name, so a folder always includes everything "
                       "beneath it, and nothing beneath it can be left out."),
        m_folderRow));
    scopePart->addWidget(m_folderRow);
    column->addLayout(scopePart);

    m_replicationPart = new QWidget(this);
    auto* replicationColumn = new QVBoxLayout(m_replicationPart);
    replicationColumn->setContentsMargins(0, 0, 0, 0);
    replicationColumn->setSpacing(8);
    auto* divider = new QFrame(m_replicationPart);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    replicationColumn->addWidget(divider);
    m_existing = new QCheckBox(QStringLiteral("Copy the files that are already here"), m_replicationPart);
    replicationColumn->addWidget(m_existing);
    replicationColumn->addWidget(wizardparts::caption(
        QStringLiteral("On, and Backblaze copies everything in the bucket now as well as whatever arrives later. Off, "
                       "and only files that arrive after the rule is made are copied."),
        m_replicationPart));
    column->addWidget(m_replicationPart);
    column->addStretch(1);

    // With auto-exclusivity off, a click toggles the clicked button itself. So refresh runs even
    // when the state is unchanged, to put the check back as the state has it.
    connect(m_everything, &QRadioButton::clicked, this, [this] {
        if (!m_wizard.scope().isEverything())
            m_wizard.setScope(ReplicationScope::everything());
        refresh();
    });
    // While the whole bucket is chosen, this only asks for the picker; the scope changes only once
    // a folder is picked. When a folder is already chosen, the click just restores the check.
    connect(m_folder, &QRadioButton::clicked, this, [this] {
        if (m_wizard.scope().isEverything())
            m_wizard.setShowingFolderPicker(true);
        refresh();
    });
    // Choose always asks for the picker; refresh opens one unless one is already open.
    connect(m_choose, &QPushButton::clicked, this, [this] { m_wizard.setShowingFolderPicker(true); });
    // Fires only from the user, since refresh sets the box under a signal blocker.
    connect(m_existing, &QCheckBox::toggled, this, [this](bool on) { m_wizard.setIncludeExistingFiles(on); });
    connect(&m_wizard, &ReplicationWizardState::changed, this, &ReplicationFilesPage::refresh);
    refresh();
}

ReplicationFilesPage::~ReplicationFilesPage()
{
    // The picker's parent is the window, not this page, so a picker still open is removed here.
    if (m_picker)
        m_picker->deleteLater();
}

ReplicationFolderPicker* ReplicationFilesPage::picker() const
{
    return m_picker;
}

void ReplicationFilesPage::refresh()
{
    const ReplicationScope& scope = m_wizard.scope();
    m_everything->setChecked(scope.isEverything());
    m_folder->setChecked(!scope.isEverything());
    m_folderRow->setVisible(!scope.isEverything());
    // The prefix is set even while the folder row is hidden.
    m_prefix->setText(scope.rulePrefix());
    // The choice to copy existing files appears only for the replicate intent.
    m_replicationPart->setVisible(m_wizard.intent() == ReplicationIntent::replicate);
    // Blocking signals keeps refresh from sending the state's own value back through
    // setIncludeExistingFiles.
    if (m_existing->isChecked() != m_wizard.includeExistingFiles()) {
        const QSignalBlocker quiet(m_existing);
        m_existing->setChecked(m_wizard.includeExistingFiles());
    }

    // At most one picker is open at a time: while m_picker is set, further requests are ignored.
    if (m_wizard.showingFolderPicker() && !m_picker) {
        // The callback captures the state, not this page, and turns the chosen prefix into a
        // folder scope.
        ReplicationWizardState* wizard = &m_wizard;
        m_picker = new ReplicationFolderPicker(
            m_bucket, m_session,
            [wizard](const QString& prefix) { wizard->setScope(ReplicationScope::folder(prefix)); },
            window());
        m_picker->setAttribute(Qt::WA_DeleteOnClose);
        // A closed picker is gone for this page at once, though it is deleted later.
        connect(m_picker, &QDialog::finished, this, [this] { m_picker = nullptr; });
        // Connected after the reset above, so the page already holds no picker when the request is
        // cleared and refresh cannot see a stale one.
        connect(m_picker, &QDialog::finished, wizard, [wizard] { wizard->setShowingFolderPicker(false); });
        // open() returns at once, so refresh does not wait for the choice.
        m_picker->open();
    }
}
