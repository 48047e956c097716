/*
 * Builds the sheet for creating an application key. Its state is kept in a few members: the name
 * and prefix fields, the chosen preset, the custom capability set, the chosen bucket IDs and the
 * lifetime. Everything on screen is derived from these members. Typing, the radios, the
 * checkboxes, the bucket popover and the model's working and error signals all end in refresh,
 * which recomputes labels, warnings, visibility and enabled states. pressCreate checks canCreate
 * and asks for confirmation when two or more buckets are chosen. createKeyAction then sends
 * request() to KeysModel::create, whose completion closes the sheet only on success while it is
 * still shown.
 */
#include "Ferrowind/NewKeyView.h"

#include "Ferrowind/SheetKit.h"
#include "Ferrowind/KeysModel.h"
#include "Ferrowind/PaneToolbar.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

using namespace SheetKit;
using nuvelo::B2Capability;

namespace {

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

// The combo box shows these in this order, and its index is mapped back through this list.
// setLifetime uses the enum's integer value as the index, so the two agree only while this list
// follows the enum's order.
const std::vector<NewKeyView::Lifetime>& allLifetimes()
{
    static const std::vector<NewKeyView::Lifetime> all{NewKeyView::Lifetime::never, NewKeyView::Lifetime::day,
                                                        NewKeyView::Lifetime::week, NewKeyView::Lifetime::month,
                                                        NewKeyView::Lifetime::quarter};
    return all;
}

QFrame* divider(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

} // namespace

QString NewKeyView::lifetimeLabel(Lifetime lifetime)
{
    switch (lifetime) {
    case Lifetime::never:
        return QStringLiteral("Never expires");
    case Lifetime::day:
        return QStringLiteral("1 day");
    case Lifetime::week:
        return QStringLiteral("7 days");
    case Lifetime::month:
        return QStringLiteral("30 days");
    case Lifetime::quarter:
        return QStringLiteral("90 days");
    }
    // Reached only for a value outside the enum.
    return {};
}

// Each value is days times 86,400: 7 × 86,400 = 604,800, and 90 × 86,400 = 7,776,000. "Never"
// gives no duration at all, so none is sent.
std::optional<qint64> NewKeyView::lifetimeSeconds(Lifetime lifetime)
{
    switch (lifetime) {
    case Lifetime::never:
        return std::nullopt;
    case Lifetime::day:
        return 86400;
    case Lifetime::week:
        return 604800;
    case Lifetime::month:
        return 2592000;
    case Lifetime::quarter:
        return 7776000;
    }
    return std::nullopt;
}

QString NewKeyView::presetLabel(KeyPreset preset)
{
    switch (preset) {
    case KeyPreset::readOnly:
        return QStringLiteral("Read only");
    case KeyPreset::readWrite:
        return QStringLiteral("Read and write");
    case KeyPreset::fullControl:
        return QStringLiteral("Full control");
    case KeyPreset::custom:
        return QStringLiteral("Custom");
    }
    return {};
}

QString NewKeyView::presetDescription(KeyPreset preset)
{
    switch (preset) {
    case KeyPreset::readOnly:
        return QStringLiteral("Browse and download. Cannot upload, delete, or change anything.");
    case KeyPreset::readWrite:
        return QStringLiteral("Browse, download, upload and delete files. Cannot manage buckets or keys.");
    case KeyPreset::fullControl:
        return QStringLiteral("Everything this key's own permissions allow, including creating and deleting buckets "
                              "and other keys.");
    case KeyPreset::custom:
        return QStringLiteral("Choose each permission individually.");
    }
    return {};
}

// Lays out the widgets from top to bottom, then connects the signals and runs refresh once, so the
// first frame already matches the state.
NewKeyView::NewKeyView(KeysModel& model, std::vector<nuvelo::B2Bucket> buckets, QWidget* parent)
    : QDialog(parent)
    , m_model(model)
    , m_buckets(std::move(buckets))
{
    setObjectName(QStringLiteral("newKeySheet"));
    setWindowTitle(QStringLiteral("New Application Key"));
    setWindowModality(Qt::WindowModal);
    setFixedWidth(520);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    QLabel* title = textLabel(QStringLiteral("New Application Key"), this, false);
    scaleFont(title, 1.05, QFont::Bold);
    title->setContentsMargins(20, 20, 20, 12);
    column->addWidget(title);

    auto* body = new QWidget(this);
    auto* bodyLayout = new QVBoxLayout(body);
    bodyLayout->setContentsMargins(20, 0, 20, 12);
    bodyLayout->setSpacing(8);

    // First section: name, reach, prefix, lifetime.
    auto* first = new QFormLayout;
    first->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_name = new QLineEdit(body);
    m_name->setObjectName(QStringLiteral("name"));
    m_name->setPlaceholderText(QStringLiteral("backup-laptop"));
    first->addRow(QStringLiteral("Name"), m_name);

    m_chooser = new QPushButton(body);
    m_chooser->setObjectName(QStringLiteral("bucketChooser"));
    auto* chooserLayout = new QHBoxLayout(m_chooser);
    chooserLayout->setContentsMargins(8, 0, 6, 0);
    chooserLayout->setSpacing(4);
    m_chooserText = new QLabel(m_chooser);
    m_chooserText->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    chooserLayout->addWidget(m_chooserText, 1);
    auto* chevron = new QLabel(m_chooser);
    chevron->setPixmap(tintedSymbol(QStringLiteral("chevron.up.chevron.down"), 10,
                                    palette().color(QPalette::PlaceholderText)));
    chooserLayout->addWidget(chevron);
    // As wide as the widest text it could show, so choosing never makes it jump.
    int widest = 0;
    for (const QString& candidate : bucketLabelCandidates())
        widest = std::max(widest, m_chooserText->fontMetrics().horizontalAdvance(candidate));
    // Capped at 220 px. If the widest candidate measures 300 px, the text gets 220 px and longer
    // labels are elided in refresh. The extra 36 px make room for the margins, the spacing and the
    // chevron.
    m_chooserText->setFixedWidth(std::min(220, widest + 2));
    m_chooser->setFixedWidth(m_chooserText->width() + 36);
    connect(m_chooser, &QPushButton::clicked, this, &NewKeyView::openBucketChooser);
    auto* chooserRow = new QHBoxLayout;
    chooserRow->addWidget(m_chooser);
    chooserRow->addStretch(1);
    first->addRow(QStringLiteral("Can reach"), chooserRow);

    m_prefix = new QLineEdit(body);
    m_prefix->setObjectName(QStringLiteral("prefix"));
    m_prefix->setPlaceholderText(QStringLiteral("optional, e.g. backups/"));
    first->addRow(QStringLiteral("Only under prefix"), m_prefix);

    m_lifetimeBox = new QComboBox(body);
    m_lifetimeBox->setObjectName(QStringLiteral("lifetime"));
    for (Lifetime lifetime : allLifetimes())
        m_lifetimeBox->addItem(lifetimeLabel(lifetime));
    first->addRow(QStringLiteral("Lifetime"), m_lifetimeBox);
    bodyLayout->addLayout(first);

    auto* warningArea = new QWidget(body);
    // The fixed height keeps the permissions section from moving when the warning row is shown or
    // hidden.
    warningArea->setFixedHeight(46);
    auto* warningLayout = new QVBoxLayout(warningArea);
    warningLayout->setContentsMargins(0, 0, 0, 0);
    m_reachWarningRow = symbolText(QStringLiteral("exclamationmark.triangle"), QString(), amber(), warningArea,
                                   &m_reachWarning);
    m_reachWarning->setObjectName(QStringLiteral("reachWarning"));
    scaleFont(m_reachWarning, 0.9);
    warningLayout->addWidget(m_reachWarningRow);
    warningLayout->addStretch(1);
    bodyLayout->addWidget(warningArea);

    // Second section: permissions.
    QLabel* permissionsHeader = textLabel(QStringLiteral("Permissions"), body, false);
    scaleFont(permissionsHeader, 1.0, QFont::DemiBold);
    bodyLayout->addWidget(permissionsHeader);
    auto* grants = new QHBoxLayout;
    grants->addWidget(new QLabel(QStringLiteral("Grants"), body), 0, Qt::AlignTop);
    auto* radios = new QVBoxLayout;
    m_presets = new QButtonGroup(this);
    for (KeyPreset preset : allKeyPresets()) {
        auto* radio = new QRadioButton(presetLabel(preset), body);
        radio->setObjectName(QStringLiteral("preset.") + rawValue(preset));
        // The button's id is the preset's integer value, so idToggled can cast it back and
        // setPreset can find the button by it.
        m_presets->addButton(radio, static_cast<int>(preset));
        radios->addWidget(radio);
    }
    // This happens before the idToggled connection below, so it does not set m_preset. The radio
    // and m_preset agree only through m_preset's own initial value.
    m_presets->button(static_cast<int>(KeyPreset::readOnly))->setChecked(true);
    grants->addLayout(radios, 1);
    bodyLayout->addLayout(grants);
    m_presetDescription = secondaryLabel(QString(), body);
    m_presetDescription->setObjectName(QStringLiteral("presetDescription"));
    scaleFont(m_presetDescription, 0.9);
    bodyLayout->addWidget(m_presetDescription);

    m_customGroups = new QWidget(body);
    auto* groupsLayout = new QVBoxLayout(m_customGroups);
    groupsLayout->setContentsMargins(0, 0, 0, 0);
    groupsLayout->setSpacing(2);
    for (const auto& group : KeyPermissions::groups()) {
        auto* arrow = new QToolButton(m_customGroups);
        arrow->setText(group.name);
        arrow->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        arrow->setArrowType(Qt::RightArrow);
        arrow->setAutoRaise(true);
        arrow->setCheckable(true);
        groupsLayout->addWidget(arrow);
        auto* items = new QWidget(m_customGroups);
        auto* itemsLayout = new QVBoxLayout(items);
        itemsLayout->setContentsMargins(22, 0, 0, 4);
        itemsLayout->setSpacing(2);
        for (const auto& item : group.items) {
            auto* box = new QCheckBox(item.title, items);
            box->setObjectName(QStringLiteral("custom.") + q(item.capability.rawValue()));
            const B2Capability capability = item.capability;
            // A toggle calls setCustom, which sets the box again only when its state differs, so
            // the two never loop.
            connect(box, &QCheckBox::toggled, this, [this, capability](bool on) { setCustom(capability, on); });
            // Keyed by the capability's raw string, which is how refresh and customCheckbox look
            // boxes up.
            m_customBoxes[item.capability.rawValue()] = box;
            itemsLayout->addWidget(box);
        }
        items->hide(); // collapsed at first
        groupsLayout->addWidget(items);
        // The items widget is the context, so this connection ends when the group is destroyed.
        connect(arrow, &QToolButton::toggled, items, [arrow, items](bool open) {
            arrow->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
            items->setVisible(open);
        });
    }
    bodyLayout->addWidget(m_customGroups);

    m_noteRow = symbolText(QStringLiteral("info.circle"), QString(), std::nullopt, body, &m_note);
    m_note->setObjectName(QStringLiteral("restrictionNote"));
    m_note->setForegroundRole(QPalette::PlaceholderText);
    scaleFont(m_note, 0.9);
    bodyLayout->addWidget(m_noteRow);
    column->addWidget(body);
    column->addWidget(divider(this));

    auto* bottom = new QHBoxLayout;
    bottom->setContentsMargins(20, 14, 20, 14);
    m_error = textLabel(QString(), this);
    m_error->setObjectName(QStringLiteral("error"));
    setTextColor(m_error, brickRed());
    scaleFont(m_error, 0.9);
    // Long server errors are held to two lines, so the button row keeps its height.
    m_error->setMaximumHeight(m_error->fontMetrics().lineSpacing() * 2 + 2);
    bottom->addWidget(m_error, 1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    bottom->addWidget(cancel);
    m_create = new QPushButton(QStringLiteral("Create Key"), this);
    m_create->setObjectName(QStringLiteral("create"));
    // Return presses "Create Key". Cancel has autoDefault turned off, so it never takes Return.
    m_create->setDefault(true);
    connect(m_create, &QPushButton::clicked, this, &NewKeyView::pressCreate);
    bottom->addWidget(m_create);
    column->addLayout(bottom);

    connect(m_name, &QLineEdit::textChanged, this, &NewKeyView::refresh);
    connect(m_lifetimeBox, &QComboBox::currentIndexChanged, this,
            [this](int index) { m_lifetime = allLifetimes().at(std::max(0, index)); });
    connect(m_presets, &QButtonGroup::idToggled, this, [this](int id, bool on) {
        if (on) {
            m_preset = static_cast<KeyPreset>(id);
            refresh();
        }
    });
    // While the model works, Create is disabled. When its error changes, the error label updates
    // without any other trigger.
    connect(&m_model, &KeysModel::isWorkingChanged, this, &NewKeyView::refresh);
    connect(&m_model, &KeysModel::errorChanged, this, &NewKeyView::refresh);
    refresh();
}

NewKeyView::~NewKeyView()
{
    // The popover is a child; it goes first, while the members its end touches are still here.
    delete m_popover.data();
}

// ---- state ----

void NewKeyView::setName(const QString& name)
{
    m_name->setText(name);
}

void NewKeyView::setPreset(KeyPreset preset)
{
    m_presets->button(static_cast<int>(preset))->setChecked(true);
}

// Both code and the checkbox's own toggled signal come through here. The box is changed only when
// it disagrees, so either path leaves the set and the box in step.
void NewKeyView::setCustom(const B2Capability& capability, bool on)
{
    if (on)
        m_custom.insert(capability);
    else
        m_custom.erase(capability);
    if (auto it = m_customBoxes.find(capability.rawValue()); it != m_customBoxes.end() && it->second->isChecked() != on)
        it->second->setChecked(on);
    refresh();
}

// Inserting an ID that is already there, or removing one that is absent, leaves the set as it was.
// refresh runs either way.
void NewKeyView::setBucketChosen(const QString& bucketID, bool chosen)
{
    if (chosen)
        m_bucketIDs.insert(bucketID);
    else
        m_bucketIDs.remove(bucketID);
    refresh();
}

void NewKeyView::chooseAllBuckets()
{
    // An empty set means every bucket: no bucket IDs are sent, and the label reads "All buckets".
    m_bucketIDs.clear();
    refresh();
}

void NewKeyView::setPrefix(const QString& prefix)
{
    m_prefix->setText(prefix);
}

void NewKeyView::setLifetime(Lifetime lifetime)
{
    // The enum value is used directly as the combo box index.
    m_lifetimeBox->setCurrentIndex(static_cast<int>(lifetime));
}

// ---- derived ----

CapabilitySet NewKeyView::baseCapabilities() const
{
    // Custom uses the ticked set. Every other preset uses its fixed set from capabilities().
    return m_preset == KeyPreset::custom ? m_custom : capabilities(m_preset);
}

// The ruled-out capabilities are removed only when the key is limited to buckets. Full control
// over one bucket therefore loses everything in notForBucketKeys, while full control over all
// buckets keeps it.
CapabilitySet NewKeyView::newKeyCapabilities() const
{
    CapabilitySet set = baseCapabilities();
    if (!m_bucketIDs.isEmpty())
        for (const auto& ruledOut : B2Capability::notForBucketKeys())
            set.erase(ruledOut);
    return set;
}

bool NewKeyView::canCreate() const
{
    // The name, once trimmed, must not be empty. With a bucket chosen, a custom set made only of
    // ruled-out capabilities becomes empty and keeps Create disabled.
    return !m_name->text().trimmed().isEmpty() && !newKeyCapabilities().empty() && !m_model.isWorking();
}

QString NewKeyView::bucketChooserLabel() const
{
    // Gives "All buckets" for no IDs, the bucket's name for one known ID, "1 bucket" for an ID not
    // in m_buckets, and a count such as "3 buckets" otherwise.
    if (m_bucketIDs.isEmpty())
        return QStringLiteral("All buckets");
    if (m_bucketIDs.size() == 1) {
        const std::string id = m_bucketIDs.begin()->toStdString();
        for (const auto& bucket : m_buckets)
            if (bucket.bucketID == id)
                return q(bucket.bucketName);
        return QStringLiteral("1 bucket");
    }
    return QString::number(m_bucketIDs.size()) + QStringLiteral(" buckets");
}

QStringList NewKeyView::bucketLabelCandidates() const
{
    // Used only to size the chooser. The count form is added only for the full number of buckets,
    // with two or more of them.
    QStringList candidates{QStringLiteral("All buckets")};
    for (const auto& bucket : m_buckets)
        candidates << q(bucket.bucketName);
    if (m_buckets.size() >= 2)
        candidates << QString::number(m_buckets.size()) + QStringLiteral(" buckets");
    return candidates;
}

bool NewKeyView::restrictionNoteShown() const
{
    // Shown only when the key is limited to buckets and the chosen set has something that will be
    // dropped. A read-only preset over one bucket shows nothing unless its set contains a
    // ruled-out capability.
    if (m_bucketIDs.isEmpty())
        return false;
    const CapabilitySet base = baseCapabilities();
    for (const auto& ruledOut : B2Capability::notForBucketKeys())
        if (base.contains(ruledOut))
            return true;
    return false;
}

QString NewKeyView::restrictionNoteText() const
{
    return QStringLiteral("A key limited to particular buckets cannot manage keys or delete a bucket, so those are left "
                          "out. It will get ")
        + KeyPermissions::shortSummary(newKeyCapabilities()) + u'.';
}

QString NewKeyView::reachWarning() const
{
    // A single bucket gives an empty string, and refresh hides the warning row.
    if (m_bucketIDs.isEmpty())
        return QStringLiteral("Reaches every bucket, including ones made later. Choose a bucket to limit it.");
    if (m_bucketIDs.size() >= 2)
        return QStringLiteral("Only software on Backblaze's version 4 API can use a key that names several buckets. "
                              "Most B2 tools cannot.");
    return {};
}

QString NewKeyView::errorText() const
{
    return m_model.error().value_or(QString());
}

NewKeyView::Request NewKeyView::request() const
{
    Request request;
    request.name = m_name->text().trimmed();
    request.capabilities = newKeyCapabilities();
    request.bucketIDs = QStringList(m_bucketIDs.begin(), m_bucketIDs.end());
    // Sorted case-sensitively, so the same choice always gives the same order, whatever order the
    // set yields.
    std::sort(request.bucketIDs.begin(), request.bucketIDs.end(),
              [](const QString& a, const QString& b) { return QString::compare(a, b, Qt::CaseSensitive) < 0; });
    // Sent exactly as typed: a prefix is part of a file name, where spaces and the lack of a slash matter.
    if (!m_prefix->text().isEmpty())
        request.namePrefix = m_prefix->text();
    // The "never" lifetime leaves validDurationInSeconds empty.
    request.validDurationInSeconds = lifetimeSeconds(m_lifetime);
    return request;
}

QCheckBox* NewKeyView::customCheckbox(const B2Capability& capability) const
{
    auto it = m_customBoxes.find(capability.rawValue());
    return it == m_customBoxes.end() ? nullptr : it->second;
}

// ---- view ----

void NewKeyView::refresh()
{
    const QString label = bucketChooserLabel();
    // The label is elided in the middle to the fixed width, and the full label stays available as
    // the tooltip.
    m_chooserText->setText(m_chooserText->fontMetrics().elidedText(label, Qt::ElideMiddle, m_chooserText->width()));
    m_chooserText->setToolTip(label);
    const QString warning = reachWarning();
    m_reachWarning->setText(warning);
    m_reachWarningRow->setVisible(!warning.isEmpty());
    m_presetDescription->setText(presetDescription(m_preset));
    m_customGroups->setVisible(m_preset == KeyPreset::custom);
    for (const auto& [raw, box] : m_customBoxes) {
        // Ruled out only while some bucket is chosen, matching what newKeyCapabilities drops.
        const bool ruledOut = !m_bucketIDs.isEmpty() && B2Capability::notForBucketKeys().contains(B2Capability(raw));
        box->setEnabled(!ruledOut); // keeps showing its tick; the capability is not sent
    }
    m_noteRow->setVisible(restrictionNoteShown());
    m_note->setText(restrictionNoteText());
    m_error->setText(errorText());
    m_error->setVisible(m_model.error().has_value());
    m_create->setEnabled(canCreate());
    // Non-null only while the popover is open. It is disabled when every bucket is already the
    // reach.
    if (m_allBuckets)
        m_allBuckets->setEnabled(!m_bucketIDs.isEmpty());
    for (const auto& [id, box] : m_bucketBoxes) {
        // Without the blocker, setting the box would emit toggled, call setBucketChosen and run
        // refresh again from inside refresh.
        const QSignalBlocker block(box);
        box->setChecked(m_bucketIDs.contains(id));
    }
    // Rows are shown and hidden above, so the sheet's height is recomputed.
    adjustSize();
}

void NewKeyView::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Runs only on the first show. With exactly one bucket and none chosen, that bucket is chosen,
    // and later shows never override the user's choice.
    if (!m_preselected) {
        m_preselected = true;
        if (m_bucketIDs.isEmpty() && m_buckets.size() == 1)
            setBucketChosen(q(m_buckets.front().bucketID), true);
    }
}

void NewKeyView::openBucketChooser()
{
    // A popover that is still open is deleted later, not at once, since this may run from one of
    // its own signals.
    if (m_popover)
        m_popover->deleteLater();
    auto* popover = new QFrame(this, Qt::Popup);
    popover->setObjectName(QStringLiteral("bucketPopover"));
    // Closing the popup, including by a click outside, deletes it. Its destroyed handler then
    // clears m_bucketBoxes and m_allBuckets.
    popover->setAttribute(Qt::WA_DeleteOnClose);
    popover->setFrameShape(QFrame::StyledPanel);
    popover->setFixedWidth(300);
    auto* layout = new QVBoxLayout(popover);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_allBuckets = new QPushButton(QStringLiteral("All Buckets"), popover);
    m_allBuckets->setObjectName(QStringLiteral("allBuckets"));
    m_allBuckets->setFlat(true);
    m_allBuckets->setCursor(Qt::PointingHandCursor);
    m_allBuckets->setStyleSheet(QStringLiteral("QPushButton { color: palette(link); border: none; text-align: left; "
                                               "padding: 12px 14px 8px 14px; } }"));
    connect(m_allBuckets, &QPushButton::clicked, this, &NewKeyView::chooseAllBuckets);
    layout->addWidget(m_allBuckets);
    layout->addWidget(divider(popover));
    auto* scroll = new QScrollArea(popover);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* list = new QWidget(scroll);
    auto* listLayout = new QVBoxLayout(list);
    listLayout->setContentsMargins(14, 14, 14, 14);
    listLayout->setSpacing(8);
    // The map is refilled with the new popover's boxes. refresh uses it to tick each box.
    m_bucketBoxes.clear();
    for (const auto& bucket : m_buckets) {
        const QString id = q(bucket.bucketID);
        const QString name = q(bucket.bucketName);
        auto* box = new QCheckBox(list);
        box->setText(box->fontMetrics().elidedText(name, Qt::ElideMiddle, 240));
        box->setToolTip(name);
        box->setObjectName(QStringLiteral("bucket.") + id);
        // The ID is captured by value, so each box keeps its own bucket after this loop ends.
        connect(box, &QCheckBox::toggled, this, [this, id](bool on) { setBucketChosen(id, on); });
        m_bucketBoxes[id] = box;
        listLayout->addWidget(box);
    }
    listLayout->addStretch(1);
    scroll->setWidget(list);
    scroll->setMaximumHeight(260);
    // A short list gets exactly its own height without scrolling. A long one stops at 260 px and
    // scrolls.
    scroll->setMinimumHeight(std::min(260, list->sizeHint().height()));
    layout->addWidget(scroll);
    connect(popover, &QObject::destroyed, this, [this] {
        m_bucketBoxes.clear();
        m_allBuckets = nullptr;
    });
    m_popover = popover;
    // Ticks the new boxes from m_bucketIDs and sets whether "All Buckets" is enabled, before the
    // popover is shown.
    refresh();
    popover->adjustSize();
    // Placed directly under the chooser button, in global coordinates as a popup needs.
    popover->move(m_chooser->mapToGlobal(QPoint(0, m_chooser->height())));
    popover->show();
}

void NewKeyView::pressCreate()
{
    if (!canCreate())
        return;
    // No bucket or one bucket creates at once. Two or more first ask the user.
    if (m_bucketIDs.size() < 2) {
        createKeyAction();
        return;
    }
    auto* box = new QMessageBox(this);
    box->setObjectName(QStringLiteral("multiBucketConfirmation"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Warning);
    box->setWindowModality(Qt::WindowModal);
    box->setText(QStringLiteral("This key will only work with software on Backblaze's version 4 API"));
    box->setInformativeText(QStringLiteral("Most B2 tools will refuse this key with an error that does not say why. A "
                                           "key over one bucket works everywhere. A key's reach cannot be changed "
                                           "later."));
    QPushButton* anyway = box->addButton(QStringLiteral("Create Anyway"), QMessageBox::AcceptRole);
    QPushButton* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    box->setDefaultButton(anyway);
    box->setEscapeButton(cancel);
    // Only "Create Anyway" creates. Cancel and Escape simply close, and the box deletes itself on
    // close.
    connect(box, &QMessageBox::buttonClicked, this, [this, anyway](QAbstractButton* clicked) {
        if (clicked == anyway)
            createKeyAction();
    });
    m_confirmation = box;
    // open() returns at once, and the answer arrives through buttonClicked.
    box->open();
}

void NewKeyView::createKeyAction()
{
    const Request r = request();
    // The completion may run after the sheet is gone. self then becomes null, and the model is
    // reached through its own copied pointer rather than through this.
    QPointer<NewKeyView> self(this);
    KeysModel* model = &m_model;
    // Cancel closes the sheet at once; the create still completes in the model.
    m_model.create(r.name, r.capabilities, r.bucketIDs, r.namePrefix, r.validDurationInSeconds, [self, model] {
        // Closes the sheet only when the model reports no error and the sheet is still shown.
        // After a Cancel it stays closed, and on an error it stays open, showing the message
        // through errorChanged.
        if (self && !model->error() && self->isVisible())
            self->accept();
    });
}
