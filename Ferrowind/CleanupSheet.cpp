/*
 * Holds the clean-up dialog and the choice model behind it. CleanupChoice keeps the plan, the
 * audit in use, the typed name and the accept box state. From these it derives which groups are
 * present and offered, the totals, the start button's title and whether starting is allowed.
 * CleanupSheet lays out a header, a stacked body and a footer. Without a provided audit it counts
 * the bucket on a background task and rebuilds the body with the result. Row clicks toggle the
 * choice, then restyle the rows and the footer. Start passes the included groups, the audit, the
 * bucket and the session to the store's runner for the bucket, then closes the dialog.
 */
#include "CleanupSheet.h"

#include "B2Session.h"
#include "ConnectionScreens.h"
#include "Counted.h"
#include "FormattedBytes.h"
#include "KeyStore.h"
#include "PaneToolbar.h"
#include "SheetKit.h"

#include "Nuvelo/core/B2Authorization.h"
#include "Nuvelo/core/B2Client.h"

#include <QCheckBox>

#include <algorithm>
#include <QEvent>
#include <QFontDatabase>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {

// Plain text keeps bucket and file names from being read as markup. The role property is kept for
// style sheets, and the "secondary" role is also dimmed through the placeholder colour.
QLabel* textLabel(const QString& text, QWidget* parent, const char* role = nullptr)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (role)
        label->setProperty("role", role);
    if (role && QByteArray(role) == "secondary")
        label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

// A group row: one click includes or leaves out its group.
class GroupRow : public QFrame {
public:
    GroupRow(std::function<void()> onClick, QWidget* parent)
        : QFrame(parent)
        , m_onClick(std::move(onClick))
    {
        setFrameShape(QFrame::StyledPanel);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    // A click counts only when the left button is released inside the row, so dragging off the row
    // cancels it. Rows built without a callback ignore clicks.
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && m_onClick)
            m_onClick();
        QFrame::mouseReleaseEvent(event);
    }

private:
    std::function<void()> m_onClick;
};

} // namespace

// ---- choice ----

CleanupChoice::CleanupChoice(nuvelo::B2Bucket bucket, std::optional<QString> uploadsRefusal)
    : m_bucket(std::move(bucket))
    , m_uploadsRefusal(std::move(uploadsRefusal))
{
    // When the key cannot cancel uploads, unfinished is dropped from the default plan. The plan
    // then never starts holding a group that toggle would refuse to change.
    if (m_uploadsRefusal)
        m_plan.groups.erase(CleanupGroup::unfinished);
}

bool CleanupChoice::isOffered(CleanupGroup group) const
{
    // Hide markers are never offered. Unfinished uploads are offered only without an uploads
    // refusal, and every other group always is.
    if (group == CleanupGroup::hideMarker)
        return false;
    return group != CleanupGroup::unfinished || !m_uploadsRefusal;
}

QString CleanupChoice::notOfferedHelp(CleanupGroup group) const
{
    if (group == CleanupGroup::unfinished && m_uploadsRefusal)
        return *m_uploadsRefusal;
    // isOffered is false only for hide markers and for refused unfinished uploads, so this text
    // covers every other case.
    return QStringLiteral("Not offered: removing a hide marker unhides the file");
}

QString CleanupChoice::groupTitle(CleanupGroup group)
{
    switch (group) {
    case CleanupGroup::superseded:
        return QStringLiteral("Old versions");
    case CleanupGroup::hidden:
        return QStringLiteral("Hidden files");
    case CleanupGroup::hideMarker:
        return QStringLiteral("Hide markers");
    case CleanupGroup::unfinished:
        return QStringLiteral("Unfinished uploads");
    }
    // Reached only for a value outside the enumerators.
    return {};
}

void CleanupChoice::toggle(CleanupGroup group)
{
    if (!isOffered(group))
        return;
    // erase returns 0 when the group was absent, so the group is inserted instead; a second call
    // takes it out again.
    if (!m_plan.groups.erase(group))
        m_plan.groups.insert(group);
}

std::vector<CleanupGroup> CleanupChoice::presentGroups() const
{
    std::vector<CleanupGroup> present;
    if (!m_audit)
        return present;
    // Groups come in the order of allCleanupGroups. A group is present only when the audit counts
    // at least one item in it, and without an audit nothing is present.
    for (CleanupGroup group : allCleanupGroups) {
        auto it = m_audit->byGroup.find(group);
        if (it != m_audit->byGroup.end() && it->second.count >= 1)
            present.push_back(group);
    }
    return present;
}

std::vector<CleanupGroup> CleanupChoice::offeredGroups() const
{
    auto groups = presentGroups();
    // A present but unoffered group, such as hide markers, is shown on the sheet but never counted
    // toward the summary.
    std::erase_if(groups, [this](CleanupGroup group) { return !isOffered(group); });
    return groups;
}

std::int64_t CleanupChoice::selectedCount() const
{
    std::int64_t count = 0;
    // The totals sum over the plan's groups that the audit has. A plan holding superseded and
    // unfinished, with audit counts of 4 and 2, gives 6 items; a plan group the audit lacks adds
    // 0.
    for (CleanupGroup group : m_plan.groups) {
        if (m_audit && m_audit->byGroup.contains(group))
            count += m_audit->byGroup.at(group).count;
    }
    return count;
}

std::int64_t CleanupChoice::selectedBytes() const
{
    std::int64_t bytes = 0;
    for (CleanupGroup group : m_plan.groups) {
        if (m_audit && m_audit->byGroup.contains(group))
            bytes += m_audit->byGroup.at(group).bytes;
    }
    return bytes;
}

std::int64_t CleanupChoice::hiddenCount() const
{
    if (!m_audit || !m_audit->byGroup.contains(CleanupGroup::hidden))
        return 0;
    return m_audit->byGroup.at(CleanupGroup::hidden).count;
}

QString CleanupChoice::summary() const
{
    const auto offered = offeredGroups();
    // Only offered groups count as selected, so a plan group the audit had none of does not
    // inflate the summary.
    const auto selected = std::count_if(offered.begin(), offered.end(),
                                        [&](CleanupGroup group) { return m_plan.groups.contains(group); });
    return CleanupPlan::selectionSummary(int(selected), int(offered.size()));
}

QString CleanupChoice::startTitle() const
{
    if (m_plan.groups.empty())
        return QStringLiteral("Clean Up");
    // The unknown-size flag matters only when unfinished uploads are included, since the audit's
    // unknown sizes belong to them.
    const bool someUnknown =
        m_audit && m_audit->hasUnknownSizes() && m_plan.groups.contains(CleanupGroup::unfinished);
    return QStringLiteral("Delete ") + counted(selectedCount(), "item") + QStringLiteral(" (")
        + boundedBytesText(selectedBytes(), someUnknown) + QStringLiteral(")");
}

bool CleanupChoice::canStart(bool runnerWorking) const
{
    // Without an audit in use there is nothing the user has seen to confirm.
    if (m_plan.groups.empty() || runnerWorking || !m_audit)
        return false;
    // With hidden files included, the typed name must equal the bucket name exactly, including
    // case, and the accept box is not consulted. Otherwise the accept box alone decides.
    if (m_plan.includesHidden())
        return typedName == QString::fromStdString(m_bucket.bucketName);
    return accepted;
}

QString CleanupChoice::hiddenWarning() const
{
    return counted(hiddenCount(), "hidden file") + QStringLiteral(" ")
        + QStringLiteral("will be removed for good and can no longer be unhidden.");
}

// ---- sheet ----

CleanupSheet::CleanupSheet(const nuvelo::B2Bucket& bucket, std::shared_ptr<B2Session> session,
                           std::optional<StorageAudit> provided, CleanupStore& store, QWidget* parent)
    : QDialog(parent)
    , m_bucket(bucket)
    , m_session(std::move(session))
    , m_store(store)
    , m_runner(store.runner(QString::fromStdString(bucket.bucketID)))
    , m_choice(bucket, m_session ? cleanupUploadsRefusal(*m_session) : std::nullopt)
    , m_census(this)
{
    // Window-modal, so only the parent window is blocked while the sheet is open.
    setWindowModality(Qt::WindowModal);
    setWindowTitle(QStringLiteral("Clean Up"));
    setFixedSize(660, 620);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QWidget(this);
    auto* headerLayout = new QVBoxLayout(header);
    headerLayout->setContentsMargins(16, 16, 16, 16);
    headerLayout->setSpacing(4);
    auto* title = textLabel(QStringLiteral("Clean Up \u201C") + QString::fromStdString(bucket.bucketName)
                                + QStringLiteral("\u201D"),
                            header);
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.25);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    headerLayout->addWidget(title);
    // A key limited to a name prefix counts and removes only those names.
    const QString limited = keyPrefixNote(m_session ? m_session->namePrefix() : QString(), QStringLiteral("counted"));
    auto* subtitle = textLabel(QStringLiteral("Choose what to delete. Current versions are never touched.")
                                   + (limited.isEmpty() ? QString() : QLatin1Char(' ') + limited),
                               header, "secondary");
    subtitle->setObjectName(QStringLiteral("cleanupSubtitle"));
    headerLayout->addWidget(subtitle);
    layout->addWidget(header);

    // Each call makes a new divider, because one widget can sit in only one place in the layout.
    auto line = [this] {
        auto* divider = new QFrame(this);
        divider->setFrameShape(QFrame::HLine);
        divider->setFrameShadow(QFrame::Sunken);
        return divider;
    };
    layout->addWidget(line());
    // Body pages are made only when first needed and then kept in this stack; rebuildBody switches
    // between them.
    m_body = new QStackedWidget(this);
    layout->addWidget(m_body, 1);
    layout->addWidget(line());

    auto* footer = new QWidget(this);
    auto* footerLayout = new QVBoxLayout(footer);
    footerLayout->setContentsMargins(16, 16, 16, 16);
    footerLayout->setSpacing(8);
    m_working = textLabel(QStringLiteral("Cleaning up. Progress is on the bucket's row; this can be closed."), footer,
                          "secondary");
    footerLayout->addWidget(m_working);

    m_hiddenBlock = new QWidget(footer);
    auto* hiddenLayout = new QVBoxLayout(m_hiddenBlock);
    hiddenLayout->setContentsMargins(0, 0, 0, 0);
    hiddenLayout->setSpacing(6);
    auto* warningRow = new QHBoxLayout;
    auto* warningIcon = new QLabel(m_hiddenBlock);
    warningIcon->setPixmap(symbolIcon(QStringLiteral("exclamationmark.triangle.fill")).pixmap(16, 16));
    warningRow->addWidget(warningIcon, 0, Qt::AlignTop);
    m_hiddenWarning = textLabel(QString(), m_hiddenBlock);
    m_hiddenWarning->setStyleSheet(QStringLiteral("color: %1;").arg(SheetKit::red().name()));
    warningRow->addWidget(m_hiddenWarning, 1);
    hiddenLayout->addLayout(warningRow);
    hiddenLayout->addWidget(
        textLabel(QStringLiteral("If you still want to remove them, type the bucket's name."), m_hiddenBlock));
    m_name = new QLineEdit(m_hiddenBlock);
    m_name->setPlaceholderText(QString::fromStdString(bucket.bucketName));
    hiddenLayout->addWidget(m_name);
    footerLayout->addWidget(m_hiddenBlock);
    // Return in the name field does nothing of its own: the typed name only unlocks the button.
    connect(m_name, &QLineEdit::returnPressed, this, [] {});
    // Every keystroke updates the choice and re-evaluates the start button, so a matching name
    // enables it at once.
    connect(m_name, &QLineEdit::textChanged, this, [this](const QString& text) {
        m_choice.typedName = text;
        refreshFooter();
    });

    m_accept = new QCheckBox(QStringLiteral("I accept that this cannot be undone"), footer);
    footerLayout->addWidget(m_accept);
    // The checkbox state goes into the choice; it only matters when hidden files are left out.
    connect(m_accept, &QCheckBox::toggled, this, [this](bool on) {
        m_choice.accepted = on;
        refreshFooter();
    });

    auto* buttons = new QHBoxLayout;
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), footer);
    // Cancel is kept from becoming the default, so Return reaches the start button, which is the
    // dialog's default.
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(cancel);
    buttons->addStretch(1);
    m_start = new QPushButton(footer);
    m_start->setDefault(true);
    connect(m_start, &QPushButton::clicked, this, &CleanupSheet::start);
    buttons->addWidget(m_start);
    footerLayout->addLayout(buttons);
    layout->addWidget(footer);

    // A run starting or ending on this bucket changes the footer, for example by showing the
    // working note and disabling start.
    if (m_runner)
        connect(m_runner, &CleanupRunner::changed, this, &CleanupSheet::refreshFooter);

    // A provided audit is used as it is. With neither an audit nor a session, the sheet stays on
    // the counting page.
    if (provided) {
        m_choice.setAudit(std::move(provided));
    } else if (m_session) {
        // No audit to show: count the bucket now. Closing the sheet drops the count.
        auto client = m_session->client();
        const std::string bucketID = bucket.bucketID;
        CensusAccess access;
        // Unfinished uploads are counted only when the key may list files, and their parts are
        // read only when it may write them. The uploads this application is sending are passed
        // along so the count leaves them out.
        access.countUnfinished = m_session->authorization().storage.allows(nuvelo::B2Capability::listFiles);
        access.readParts = m_session->authorization().storage.allows(nuvelo::B2Capability::writeFiles);
        access.namePrefix = prefixParameter(m_session->namePrefix());
        access.sending = m_store.inFlightFileIDs();
        // The worker gets copies of the client handle, the bucket ID and the access settings, and
        // nothing of the sheet. Only the completion handler touches the sheet.
        m_census.run(
            [client, bucketID, access](std::stop_token stop) {
                return takeBucketCensus(*client, bucketID, access, stop);
            },
            [this](TaskOutcome<StorageAudit>& outcome) {
                // A failure keeps the error text, and rebuildBody then shows the failure page in
                // place of the counting page.
                if (outcome.ok())
                    m_choice.setAudit(*outcome.value);
                else
                    m_scanError = KeyStore::errorText(outcome.error);
                rebuildBody();
                refreshFooter();
            });
    }
    // Draws the first page: the groups when an audit was provided, otherwise the counting page.
    rebuildBody();
    refreshFooter();
}

CleanupSheet::~CleanupSheet() = default;

// Only the rows' styles and the footer change; the group rows themselves are not rebuilt.
void CleanupSheet::toggle(CleanupGroup group)
{
    m_choice.toggle(group);
    updateGroups();
    refreshFooter();
}

void CleanupSheet::rebuildBody()
{
    QWidget* page = nullptr;
    // The order of checks decides the page: a failed count, then a count still running, then
    // nothing to clean, then the groups.
    if (m_scanError) {
        // Each page is built once and reused, so later calls only switch pages.
        if (!m_failed) {
            m_failed = new ContentUnavailableView(QStringLiteral("Could not look"),
                                                  QStringLiteral("exclamationmark.triangle"), *m_scanError);
            m_body->addWidget(m_failed);
        }
        page = m_failed;
    } else if (!m_choice.audit()) {
        if (!m_counting) {
            m_counting = new QWidget;
            auto* column = new QVBoxLayout(m_counting);
            column->addStretch(1);
            auto* spinner = new QProgressBar(m_counting);
            spinner->setRange(0, 0);
            spinner->setMaximumWidth(160);
            spinner->setTextVisible(false);
            column->addWidget(spinner, 0, Qt::AlignHCenter);
            column->addSpacing(8);
            column->addWidget(textLabel(QStringLiteral("Counting what this bucket stores."), m_counting, "secondary"),
                              0, Qt::AlignHCenter);
            column->addStretch(1);
            m_body->addWidget(m_counting);
        }
        page = m_counting;
    } else if (m_choice.presentGroups().empty()) {
        if (!m_nothing) {
            m_nothing = new ContentUnavailableView(QStringLiteral("Nothing to clean up"),
                                                   QStringLiteral("checkmark.circle"),
                                                   QStringLiteral("Every version in this bucket is a current file, "
                                                                  "and no large upload was left unfinished."));
            m_body->addWidget(m_nothing);
        }
        page = m_nothing;
    } else {
        // The group rows are built once from the audit; later calls only restyle them through
        // updateGroups.
        if (!m_groupsPage)
            buildGroups();
        updateGroups();
        page = m_groupsPage;
    }
    m_body->setCurrentWidget(page);
}

void CleanupSheet::buildGroups()
{
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    m_groups = new QWidget;
    auto* column = new QVBoxLayout(m_groups);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(10);
    m_summary = textLabel(QString(), m_groups, "secondary");
    column->addWidget(m_summary);
    // This branch runs only when the choice has an audit, so dereferencing it here is sound.
    const StorageAudit& audit = *m_choice.audit();
    for (CleanupGroup group : m_choice.presentGroups()) {
        const bool offered = m_choice.isOffered(group);
        // Unoffered rows get an empty function, which GroupRow treats as not clickable.
        auto* row = new GroupRow(offered ? std::function<void()>([this, group] { toggle(group); })
                                         : std::function<void()>(),
                                 m_groups);
        // The object name scopes the row's style sheet to the row itself. QLabel is also a QFrame,
        // so a plain QFrame selector would also style the labels inside.
        row->setObjectName(cleanupGroupRawValue(group));
        row->setToolTip(offered ? QStringLiteral("Click to include or leave out") : m_choice.notOfferedHelp(group));
        auto* rowLayout = new QVBoxLayout(row);
        rowLayout->setContentsMargins(12, 12, 12, 12);
        rowLayout->setSpacing(6);
        auto* heading = new QHBoxLayout;
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* titleLabel = textLabel(CleanupChoice::groupTitle(group), row);
        QFont medium = titleLabel->font();
        medium.setWeight(QFont::Medium);
        titleLabel->setFont(medium);
        auto* titleRow = new QHBoxLayout;
        titleRow->setSpacing(6);
        titleRow->addWidget(titleLabel);
        if (group == CleanupGroup::hidden) {
            auto* mark = new QLabel(row);
            mark->setPixmap(symbolIcon(QStringLiteral("exclamationmark.triangle.fill")).pixmap(14, 14));
            titleRow->addWidget(mark);
        }
        titleRow->addStretch(1);
        texts->addLayout(titleRow);
        texts->addWidget(textLabel(cleanupGroupExplanation(group), row, "secondary"));
        heading->addLayout(texts, 1);
        heading->addSpacing(12);
        // Unoffered rows get no mark, and updateGroups skips rows whose mark is null.
        QLabel* mark = nullptr;
        if (!offered) {
            heading->addWidget(textLabel(QStringLiteral("Not offered"), row, "secondary"));
        } else {
            mark = new QLabel(row);
            mark->setObjectName(QStringLiteral("includedMark"));
            heading->addWidget(mark);
        }
        // at() cannot throw here, because presentGroups yields only groups found in byGroup.
        const auto& tally = audit.byGroup.at(group);
        auto* figures = new QVBoxLayout;
        figures->setSpacing(2);
        auto* count = textLabel(QString::number(tally.count), row);
        count->setAlignment(Qt::AlignRight);
        count->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        auto* bytes = textLabel(
            boundedBytesText(tally.bytes, group == CleanupGroup::unfinished && audit.hasUnknownSizes()), row,
            "secondary");
        bytes->setAlignment(Qt::AlignRight);
        figures->addWidget(count);
        figures->addWidget(bytes);
        heading->addLayout(figures);
        rowLayout->addLayout(heading);

        // Collects the group's listed items in audit order. When the listing was cut short, these
        // may be fewer than the group's count.
        std::vector<const CleanupItem*> items;
        for (const CleanupItem& item : audit.items) {
            if (item.group == group)
                items.push_back(&item);
        }
        // At most six names are shown. With 10 listed items, six names appear, followed by "and 4
        // more"; with exactly six, all appear and no extra line is added.
        for (std::size_t i = 0; i < items.size() && i < 6; ++i) {
            auto* line = new QHBoxLayout;
            auto* name = textLabel(items[i]->name, row);
            name->setWordWrap(false);
            name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
            line->addWidget(name, 1);
            // The size is shown only for items with at least one byte.
            if (items[i]->bytes >= 1)
                line->addWidget(textLabel(formattedBytes(items[i]->bytes), row, "secondary"));
            rowLayout->addLayout(line);
        }
        if (items.size() >= 7)
            rowLayout->addWidget(textLabel(
                QStringLiteral("and ") + QString::number(items.size() - 6) + QStringLiteral(" more"), row,
                "secondary"));
        // Unoffered rows are drawn at 60% opacity to set them apart from the choices.
        if (!offered) {
            auto* dim = new QGraphicsOpacityEffect(row);
            dim->setOpacity(0.6);
            row->setGraphicsEffect(dim);
        }
        column->addWidget(row);
        // Stored by group so that updateGroups can restyle each row and its mark.
        m_groupWidgets[group] = GroupWidgets{row, mark};
    }
    // Explains why the listed names can fall short of the counts.
    if (audit.itemsTruncated)
        column->addWidget(textLabel(QStringLiteral("The counts are exact. The names shown are the first ")
                                        + QString::number(StorageAudit::maxItems) + QStringLiteral(" found."),
                                    m_groups, "secondary"));
    column->addStretch(1);
    scroll->setWidget(m_groups);
    m_groupsPage = scroll;
    m_body->addWidget(m_groupsPage);
}

void CleanupSheet::updateGroups()
{
    // m_summary stays null until the groups page exists, so there is nothing to update before
    // then.
    if (!m_summary)
        return;
    m_summary->setText(m_choice.summary());
    for (auto& [group, widgets] : m_groupWidgets) {
        const bool included = m_choice.plan().groups.contains(group);
        const QString name = cleanupGroupRawValue(group);
        // An included row gets a highlight border and a blue wash, and a left-out row gets a
        // neutral border; both match the row's object name only.
        widgets.row->setStyleSheet(
            included ? QStringLiteral("QFrame#%1 { border: 1px solid palette(highlight); border-radius: 8px; "
                                      "background: rgba(0,122,255,40); }")
                           .arg(name)
                     : QStringLiteral("QFrame#%1 { border: 1px solid palette(mid); border-radius: 8px; }").arg(name));
        if (!widgets.mark)
            continue;
        // A filled check when included, an empty ring when left out.
        widgets.mark->setText(included ? QStringLiteral("\u2714") : QStringLiteral("\u25CB"));
        widgets.mark->setStyleSheet(included ? QStringLiteral("color: palette(highlight); font-size: 16px;")
                                             : QStringLiteral("color: palette(mid); font-size: 16px;"));
        widgets.mark->setToolTip(included ? QStringLiteral("Included. Click to leave out.")
                                          : QStringLiteral("Left out. Click to include."));
        widgets.mark->setAccessibleName(included ? QStringLiteral("Included") : QStringLiteral("Left out"));
    }
}

void CleanupSheet::refreshFooter()
{
    // While working, only the working note shows. An empty plan hides both confirmations.
    // Otherwise hidden files bring up the name block and anything else brings up the checkbox.
    const bool working = m_runner && m_runner->phase() == CleanupRunner::Phase::working;
    const bool empty = m_choice.plan().groups.empty();
    const bool hidden = m_choice.plan().includesHidden();
    m_working->setVisible(working);
    m_hiddenBlock->setVisible(!working && !empty && hidden);
    m_accept->setVisible(!working && !empty && !hidden);
    // The warning text is refreshed on every call, even while its block is hidden, so it is
    // current whenever the block appears.
    m_hiddenWarning->setText(m_choice.hiddenWarning());
    m_start->setText(m_choice.startTitle());
    m_start->setEnabled(m_choice.canStart(working));
    // The start button turns red whenever hidden files are included.
    m_start->setStyleSheet(hidden ? QStringLiteral("QPushButton { color: %1; }").arg(SheetKit::red().name()) : QString());
}

void CleanupSheet::start()
{
    // The same checks as the button's enabled state are repeated, so start cannot run while a
    // clean-up is working or without a runner.
    if (!m_choice.canStart(m_runner && m_runner->phase() == CleanupRunner::Phase::working) || !m_runner)
        return;
    // Only the groups on the sheet and included: the plan may hold a group this audit had none of.
    std::set<CleanupGroup> groups;
    // Takes the intersection of the groups present in the audit and the plan, so the runner gets
    // only what the user saw and kept.
    for (CleanupGroup group : m_choice.presentGroups()) {
        if (m_choice.plan().groups.contains(group))
            groups.insert(group);
    }
    // The runner takes the shown audit as the limit of what it may remove.
    m_runner->start(groups, *m_choice.audit(), m_bucket, m_session);
    // Closing the sheet does not end the run: the runner belongs to the store and keeps working.
    accept();
}

// For a failure or empty page, this returns its title and description. For other pages it joins
// the non-empty text of every label on the current page, in findChildren order, one per line.
QString CleanupSheet::bodyText() const
{
    QStringList texts;
    if (QWidget* page = m_body->currentWidget()) {
        if (auto* unavailable = qobject_cast<ContentUnavailableView*>(page))
            return unavailable->title() + QLatin1Char('\n') + unavailable->description();
        for (QLabel* label : page->findChildren<QLabel*>()) {
            if (!label->text().isEmpty())
                texts.append(label->text());
        }
    }
    return texts.join(QLatin1Char('\n'));
}
