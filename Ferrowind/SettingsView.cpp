/*
 * Builds the Settings window as four boxed sections and keeps each control in step with its stored
 * setting. Controls write to Settings only on user actions (clicked, activated, editingFinished).
 * refreshStored, refreshFolder and refreshSync copy the current state back into the controls under
 * QSignalBlocker, so a refresh never writes a setting again. Key sync goes through the owned
 * KeySyncSwitch: the toggle either starts a switch or opens a confirmation dialog, and the
 * switch's signals drive refreshSync and the add dialog. Whenever a row shows or hides, fitHeight
 * sizes the window to exactly its content.
 */
#include "Ferrowind/SettingsView.h"

#include "Ferrowind/ActivityLog.h"
#include "Ferrowind/AppContext.h"
#include "Ferrowind/DownloadDestination.h"
#include "Ferrowind/ExistingFilePolicy.h"
#include "Ferrowind/FormRows.h"
#include "Ferrowind/SheetKit.h"
#include "Ferrowind/PlainToolTip.h"
#include "Ferrowind/RemoveSharedKeysSheet.h"
#include "Ferrowind/Settings.h"
#include "Ferrowind/StorageAudit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleValidator>
#include <QEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <limits>

using namespace SheetKit;

namespace {

// The fixed width of every section box; fitHeight derives the window's width from the column
// holding these boxes.
constexpr int kFormWidth = 460;

// Explanatory text under a control: a secondary label at 90% of the normal font size.
QLabel* caption(const QString& text, QWidget* parent)
{
    QLabel* label = secondaryLabel(text, parent);
    scaleFont(label, 0.9);
    return label;
}

// One section: its header, then a box holding its rows.
QVBoxLayout* addSection(QVBoxLayout* column, const QString& title, QWidget* parent)
{
    auto* header = new QLabel(title, parent);
    header->setObjectName(QStringLiteral("sectionHeader"));
    scaleFont(header, 1.0, QFont::Bold);
    column->addWidget(header);
    // Every box has the same fixed width, so the sections line up whatever their texts.
    auto* box = new QFrame(parent);
    box->setFrameShape(QFrame::StyledPanel);
    box->setFixedWidth(kFormWidth);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(6);
    column->addWidget(box);
    return layout;
}

QFormLayout* addForm(QVBoxLayout* section)
{
    // The form sits in a widget of its own so that it can be added to the section's box like any
    // other row. Zero margins keep it flush with the box's other rows.
    auto* holder = new QWidget(section->parentWidget());
    auto* form = new QFormLayout(holder);
    form->setContentsMargins(0, 0, 0, 0);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    section->addWidget(holder);
    return form;
}

// A path on one line, cut at its start so that its end (the folder's own name) stays visible.
class StartElidedLabel : public QLabel {
public:
    using QLabel::QLabel;
    void setFullText(const QString& text)
    {
        m_full = text;
        elide();
    }
    // A small minimum width lets the layout shrink the label far below the path's length; the text
    // is then elided to whatever width it gets.
    QSize minimumSizeHint() const override { return {40, QLabel::minimumSizeHint().height()}; }
    // The preferred width is the whole path, so a row that is wide enough shows it uncut.
    QSize sizeHint() const override { return {fontMetrics().horizontalAdvance(m_full), QLabel::sizeHint().height()}; }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QLabel::resizeEvent(event);
        elide();
    }

private:
    // Elides from the full text each time, so a label that grows gets back characters cut earlier.
    // A negative width is clamped to zero.
    void elide() { setText(fontMetrics().elidedText(m_full, Qt::ElideLeft, std::max(0, width()))); }
    QString m_full;
};

} // namespace

// Example: 6.0 gives "6.00" in an English locale and "6,00" in a German one.
QString SettingsView::rateText(double rate, const QLocale& locale)
{
    return locale.toString(rate, 'f', 2);
}

// m_keySync is built from the same services before the body runs, so its state is ready when the
// final refreshSync reads it.
SettingsView::SettingsView(Services services, QWidget* parent)
    : QWidget(parent)
    , m_services(services)
    , m_keySync(KeySyncSwitch::Services{services.keychain, services.settings, services.context, services.log,
                                        services.sync})
{
    setObjectName(QStringLiteral("settingsView"));
    setWindowTitle(QStringLiteral("Settings"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 16, 20, 20);
    column->setSpacing(6);

    // Integrity
    QVBoxLayout* integrity = addSection(column, QStringLiteral("Integrity"), this);
    m_checksum = new QCheckBox(QStringLiteral("Record a whole-file checksum for large uploads"));
    m_checksum->setObjectName(QStringLiteral("checksumToggle"));
    integrity->addWidget(m_checksum);
    integrity->addWidget(caption(
        QStringLiteral("B2 does not compute a checksum for a file assembled from parts, so Ferrowind reads the file "
                       "once before a large upload and records one itself. That is what lets the download be checked "
                       "against it later."),
        this));
    m_costNote = caption(QStringLiteral("Costs one read of the file before the upload starts - around a minute for "
                                        "5 GB, and longer from a slow or external disk. Shown as a Preparing phase, "
                                        "and can be cancelled."),
                         this);
    m_costNote->setObjectName(QStringLiteral("costNote"));
    integrity->addWidget(m_costNote);
    QLabel* warningText = nullptr;
    m_checksumWarning = symbolText(
        QStringLiteral("exclamationmark.triangle.fill"),
        QStringLiteral("Large files uploaded from now on will download unverified. Each part is still checked as it "
                       "is sent, so the transfer itself stays protected - what is lost is the ability to prove the "
                       "stored file is intact afterwards."),
        std::nullopt, this, &warningText);
    m_checksumWarning->setObjectName(QStringLiteral("checksumWarning"));
    scaleFont(warningText, 0.9);
    if (auto* icon = m_checksumWarning->findChild<QLabel*>(); icon && icon != warningText)
        icon->setPixmap(tintedSymbol(QStringLiteral("exclamationmark.triangle.fill"), 14, amber()));
    integrity->addWidget(m_checksumWarning);
    // clicked fires only for user clicks, not for setChecked, so refreshStored's updates never
    // write back.
    connect(m_checksum, &QCheckBox::clicked, this, [this](bool on) {
        // Stored inverted: true means the whole-file checksum is turned off.
        m_services.settings.setValue(kRecordWholeFileChecksumKey, !on);
    });

    // Downloads
    QVBoxLayout* downloads = addSection(column, QStringLiteral("Downloads"), this);
    QFormLayout* downloadsForm = addForm(downloads);
    auto* folderRow = new QWidget;
    auto* folderLayout = new QHBoxLayout(folderRow);
    folderLayout->setContentsMargins(0, 0, 0, 0);
    folderLayout->setSpacing(8);
    m_folder = new StartElidedLabel(folderRow);
    m_folder->setObjectName(QStringLiteral("downloadFolder"));
    m_folder->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    folderLayout->addWidget(m_folder, 1);
    m_changeFolder = new QPushButton(QStringLiteral("Change\u2026"), folderRow);
    m_changeFolder->setObjectName(QStringLiteral("changeFolder"));
    folderLayout->addWidget(m_changeFolder);
    new FormField(downloadsForm, QStringLiteral("Save downloads to"), folderRow);
    connect(m_changeFolder, &QPushButton::clicked, this, [this] {
        // The row follows the destination's own signal; a cancelled choice changes nothing.
        (void)m_services.destination.choose(window());
    });
    // Any change of destination, made here or elsewhere, updates the label.
    connect(&m_services.destination, &DownloadDestination::folderChanged, this, &SettingsView::refreshFolder);

    m_policy = new QComboBox;
    m_policy->setObjectName(QStringLiteral("existingFilePolicy"));
    // Each item carries the policy's raw value as its data. refreshStored finds the item by that
    // data, and the handler below stores it as text.
    for (auto value : {ExistingFilePolicy::keepBoth, ExistingFilePolicy::replace, ExistingFilePolicy::skip})
        m_policy->addItem(ExistingFilePolicy::label(value), ExistingFilePolicy::rawValue(value));
    new FormField(downloadsForm, QStringLiteral("When a file already exists"), m_policy);
    // activated fires only for a choice the user makes, so programmatic index changes store
    // nothing.
    connect(m_policy, &QComboBox::activated, this, [this](int index) {
        m_services.settings.setValue(kExistingFilePolicyKey, m_policy->itemData(index).toString());
    });
    downloads->addWidget(caption(
        QStringLiteral("Applies to downloads whose name is already taken in the destination folder. Keeping both "
                       "adds a number the way the file manager does, and is what Ferrowind did before this setting "
                       "existed."),
        this));

    // Costs
    QVBoxLayout* costs = addSection(column, QStringLiteral("Costs"), this);
    QFormLayout* costsForm = addForm(costs);
    m_rate = new QLineEdit;
    m_rate->setObjectName(QStringLiteral("storageRate"));
    m_rate->setAlignment(Qt::AlignRight);
    // Allows non-negative numbers with at most two decimals in plain notation; commitRate still
    // parses and checks the value itself.
    auto* validator = new QDoubleValidator(0.0, std::numeric_limits<double>::max(), 2, m_rate);
    validator->setNotation(QDoubleValidator::StandardNotation);
    m_rate->setValidator(validator);
    new FormValue(costsForm, QStringLiteral("Storage rate"), QStringLiteral("US$"), QStringLiteral("per TB / month"),
                  std::nullopt, 70, m_rate);
    // The rate is committed when editing finishes, such as on Return, not on each keystroke.
    connect(m_rate, &QLineEdit::editingFinished, this, &SettingsView::commitRate);
    costs->addWidget(caption(
        QStringLiteral("Used by the Storage pane to price the storage you would reclaim by deleting old versions. B2 "
                       "has no API for your actual bill, so this is a rate you set - take it from your Backblaze "
                       "invoice. The default is Backblaze's list price, checked in August 2026."),
        this));

    // Sync
    QVBoxLayout* sync = addSection(column, QStringLiteral("Sync"), this);
    m_sync = new QCheckBox(QStringLiteral("Sync keys across my computers"));
    m_sync->setObjectName(QStringLiteral("syncToggle"));
    sync->addWidget(m_sync);
    connect(m_sync, &QCheckBox::clicked, this, &SettingsView::syncToggled);
    // The error row is filled by refreshSync. The text label comes back through the out parameter
    // so that its text can be set later.
    m_syncError = symbolText(QStringLiteral("exclamationmark.triangle"), QString(), brickRed(), this, &m_syncErrorText);
    m_syncError->setObjectName(QStringLiteral("syncError"));
    scaleFont(m_syncErrorText, 0.9);
    sync->addWidget(m_syncError);
    // The remaining-shared-keys row; refreshSync shows it only while sync is off and shared keys
    // remain.
    m_remainingRow = new QWidget(this);
    m_remainingRow->setObjectName(QStringLiteral("remainingSharedKeys"));
    auto* remaining = new QHBoxLayout(m_remainingRow);
    remaining->setContentsMargins(0, 0, 0, 0);
    remaining->setSpacing(8);
    m_remainingLabel = textLabel(QString(), m_remainingRow);
    remaining->addWidget(m_remainingLabel, 1);
    m_removeShared = new QPushButton(QStringLiteral("Remove Shared Keys\u2026"), m_remainingRow);
    m_removeShared->setObjectName(QStringLiteral("removeSharedKeys"));
    remaining->addWidget(m_removeShared, 0, Qt::AlignVCenter);
    connect(m_removeShared, &QPushButton::clicked, this, &SettingsView::openRemoveSheet);
    sync->addWidget(m_remainingRow);
    sync->addWidget(caption(
        QStringLiteral("Your keys and their names are marked as shared in this computer's secret store, and the synced "
                       "settings are kept in the sync store on this computer. Nothing leaves this computer, so they "
                       "are never sent to us and we never hold them. Turning this off leaves the shared keys in "
                       "place."),
        this));

    // Routes each changed key to the refresh that covers it, and ignores keys this window does not
    // show. A change made in another place or by a sync pull updates the controls the same way.
    connect(&m_services.settings, &Settings::changed, this, [this](const QString& key) {
        if (key == kRecordWholeFileChecksumKey || key == QLatin1String(kStorageRatePerTBMonth.name)
            || key == kExistingFilePolicyKey)
            refreshStored();
        else if (key == Keychain::syncKeysSetting)
            refreshSync();
    });
    connect(&m_keySync, &KeySyncSwitch::changed, this, &SettingsView::refreshSync);
    // The switch reports keys that only this computer holds, and the add dialog asks what to do
    // with them.
    connect(&m_keySync, &KeySyncSwitch::contributingReady, this, &SettingsView::openAddDialog);
    // The initial fill runs after every widget exists, since refreshStored and refreshSync both
    // call fitHeight.
    refreshStored();
    refreshFolder();
    refreshSync();
}

SettingsView::~SettingsView()
{
    // Closing the window moves the focus out of the rate field, which must not reach a half-destroyed view.
    disconnect(m_rate, nullptr, this, nullptr);
}

QMessageBox* SettingsView::addDialog() const
{
    return m_addDialog;
}

QMessageBox* SettingsView::stopDialog() const
{
    return m_stopDialog;
}

RemoveSharedKeysSheet* SettingsView::removeSheet() const
{
    return m_removeSheet;
}

void SettingsView::refreshStored()
{
    Settings& settings = m_services.settings;
    // An absent key reads as false, so the checksum is recorded unless the user opted out.
    const bool optedOut = settings.value(kRecordWholeFileChecksumKey).toBool();
    {
        const QSignalBlocker block(m_checksum);
        m_checksum->setChecked(!optedOut);
    }
    // Exactly one of the cost note and the warning shows. Their heights differ, so the window is
    // refitted.
    m_costNote->setVisible(!optedOut);
    m_checksumWarning->setVisible(optedOut);
    fitHeight();

    const auto policy = ExistingFilePolicy::current(settings);
    {
        const QSignalBlocker block(m_policy);
        // findData gives -1 if no item has that value, which leaves the picker with no selection.
        m_policy->setCurrentIndex(m_policy->findData(ExistingFilePolicy::rawValue(policy)));
    }

    // A field being edited keeps what the user is typing.
    if (!m_rate->hasFocus() || !m_rate->isModified()) {
        const QSignalBlocker block(m_rate);
        // get falls back to the key's default when the stored value is absent or cannot convert to
        // double.
        m_rate->setText(rateText(settings.get(kStorageRatePerTBMonth), locale()));
    }
}

void SettingsView::commitRate()
{
    // Leaving the field without typing commits nothing.
    if (!m_rate->isModified())
        return;
    // The flag is cleared before parsing so that refreshStored below replaces the text even while
    // the field keeps focus. A rejected entry, such as a negative number or text that does not
    // parse in this locale, is thus replaced by the stored rate.
    m_rate->setModified(false);
    bool ok = false;
    // Parsed in the window's locale to match rateText, so "6,50" reads as 6.5 where the locale
    // uses a decimal comma.
    const double rate = locale().toDouble(m_rate->text(), &ok);
    if (ok && rate >= 0)
        m_services.settings.setValue(QString::fromLatin1(kStorageRatePerTBMonth.name), rate);
    refreshStored();
}

void SettingsView::refreshFolder()
{
    // The cast holds because m_folder is always created as a StartElidedLabel in the constructor.
    auto* label = static_cast<StartElidedLabel*>(m_folder);
    const auto& folder = m_services.destination.folder();
    // With no folder chosen, the label shows placeholder text in the placeholder colour and has no
    // tool tip.
    label->setFullText(folder ? *folder : QStringLiteral("Not chosen yet"));
    label->setToolTip(folder ? plainToolTip(*folder) : QString());
    label->setForegroundRole(folder ? QPalette::WindowText : QPalette::PlaceholderText);
}

void SettingsView::refreshSync()
{
    // Shows the switch's state, not the click, so a toggle that is refused or still working keeps
    // showing the old value.
    const bool on = m_keySync.syncKeys();
    {
        const QSignalBlocker block(m_sync);
        m_sync->setChecked(on);
    }
    // One switch at a time: the secret store is worked on a worker until this one has settled.
    m_sync->setEnabled(!m_keySync.switching());
    const auto& error = m_keySync.syncError();
    m_syncErrorText->setText(error.value_or(QString()));
    m_syncError->setVisible(error.has_value());
    const auto& shared = m_keySync.sharedKeys();
    m_remainingLabel->setText(RemoveSharedKeysSheet::sharedKeysRemainingText(static_cast<int>(shared.size())));
    // The offer to remove shared keys appears only while this computer is no longer using them and
    // some remain.
    m_remainingRow->setVisible(!on && !shared.empty());
    fitHeight();
}

void SettingsView::fitHeight()
{
    // The form is as tall as its wrapped texts need, with whatever rows show now.
    QLayout* column = layout();
    // Invalidate and then activate, so the size hint counts rows that were just shown or hidden.
    column->invalidate();
    column->activate();
    const int width = column->sizeHint().width();
    // Height depends on width when labels wrap, so it is computed for the hinted width.
    const int height = column->hasHeightForWidth() ? column->totalHeightForWidth(width) : column->sizeHint().height();
    setFixedSize(width, height);
}

void SettingsView::syncToggled(bool on)
{
    // The toggle shows the stored value until a switch has worked.
    refreshSync();
    // Turning on starts the switch directly; turning off asks first through the stop dialog.
    if (on) {
        m_keySync.beginTurningOn();
        return;
    }
    openStopDialog();
}

void SettingsView::openAddDialog()
{
    const QStringList contributing = m_keySync.contributing();
    // With no contributing keys there is nothing to ask, and a dialog that is already open is not
    // opened twice.
    if (contributing.isEmpty() || m_addDialog)
        return;
    auto* box = new QMessageBox(QMessageBox::Question, KeySyncSwitch::addDialogTitle(contributing.size()),
                                KeySyncSwitch::addDialogTitle(contributing.size()), QMessageBox::NoButton, this);
    box->setObjectName(QStringLiteral("addSharedKeysDialog"));
    box->setInformativeText(QStringLiteral(
        "Keys stored only on this computer can be added to the shared keys, where they are marked as shared in "
        "the secret store. Or leave them here and use the shared keys alongside them."));
    QPushButton* add = box->addButton(QStringLiteral("Add Them and Start Syncing"), QMessageBox::ActionRole);
    QPushButton* without = box->addButton(QStringLiteral("Start Syncing Without Adding Them"),
                                          QMessageBox::ActionRole);
    QPushButton* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::ActionRole);
    box->setEscapeButton(cancel);
    box->setDefaultButton(add);
    // The dialog is deleted on close. m_addDialog is a QPointer, so it then reads null and a later
    // dialog can open.
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Any close, including Cancel or Escape, clears the contributing list. Only the two action
    // buttons change key sync; both turn it on and differ only in the last argument.
    connect(box, &QMessageBox::finished, this, [this, box, add, without] {
        QAbstractButton* clicked = box->clickedButton();
        m_keySync.clearContributing();
        if (clicked == add)
            m_keySync.setKeySync(true, false, true);
        else if (clicked == without)
            m_keySync.setKeySync(true, false, false);
        refreshSync();
    });
    m_addDialog = box;
    box->open();
}

void SettingsView::openStopDialog()
{
    auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("Stop using the shared keys on this computer?"),
                                QStringLiteral("Stop using the shared keys on this computer?"), QMessageBox::NoButton,
                                this);
    box->setObjectName(QStringLiteral("stopSharedKeysDialog"));
    box->setInformativeText(QStringLiteral(
        "The shared keys stay in the secret store, and nothing is removed from it or from Backblaze. Choose whether "
        "this computer keeps its own copy of the keys or starts with none."));
    QPushButton* keep = box->addButton(QStringLiteral("Keep a Copy on This Computer"), QMessageBox::ActionRole);
    QPushButton* none = box->addButton(QStringLiteral("Start With No Keys"), QMessageBox::ActionRole);
    QPushButton* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::ActionRole);
    box->setEscapeButton(cancel);
    box->setDefaultButton(keep);
    // Deleted on close, so m_stopDialog reads null once the dialog is gone.
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Cancel or Escape changes nothing, and the toggle already shows the stored value.
    connect(box, &QMessageBox::finished, this, [this, box, keep, none] {
        QAbstractButton* clicked = box->clickedButton();
        if (clicked == keep)
            m_keySync.setKeySync(false, true, true);
        else if (clicked == none)
            m_keySync.setKeySync(false, false, true);
        refreshSync();
    });
    m_stopDialog = box;
    box->open();
}

void SettingsView::openRemoveSheet()
{
    // Opens only while sync is off, shared keys exist and no sheet is already open, which are the
    // same conditions under which refreshSync shows the button.
    if (m_removeSheet || m_keySync.syncKeys() || m_keySync.sharedKeys().empty())
        return;
    // The sheet may call back after this view is gone; the QPointer turns that callback into a
    // no-op.
    QPointer<SettingsView> self(this);
    auto* sheet = new RemoveSharedKeysSheet(
        m_keySync.sharedKeys(),
        [self] {
            if (self)
                self->m_keySync.refreshSharedKeys();
        },
        RemoveSharedKeysSheet::Services{m_services.keychain, m_services.log, m_services.context}, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    m_removeSheet = sheet;
    sheet->open();
}

void SettingsView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Reloaded on every show rather than once at construction, so the remaining row reflects the
    // shared keys as they are when the window appears.
    m_keySync.refreshSharedKeys();
}

void SettingsView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // A locale change reformats the rate, whose decimal separator depends on the locale.
    if (event->type() == QEvent::LocaleChange)
        refreshStored();
}
