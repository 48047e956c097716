/*
 * Builds the two bucket sheets: NewBucketView, a fixed form that checks the name and asks
 * BucketsModel to create the bucket, and EditBucketView, a scrolling dialog of seven sections
 * driven by a BucketEditorState held in m_state. In the editor each section keeps its group box,
 * and every build replaces the box's content widget through freshContent. A handler that changes
 * the state either calls refresh, which updates captions, footers and button states in place, or
 * rebuildSoon, which rebuilds every section on the next event-loop turn because the clicked widget
 * belongs to what is replaced. Create and Save hand the work to the model and close the sheet only
 * if it still exists and the model reports no error. The helpers at the top make the shared
 * captions, warnings and buttons.
 */
#include "BucketSheets.h"

#include "BucketsModel.h"
#include "FormRows.h"
#include "PaneToolbar.h"
#include "ReplicationCopy.h"
#include "SheetKit.h"

#include "Ferrowind/B2Session.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <QVBoxLayout>

namespace {

using nuvelo::B2Capability;

QString q(const std::string& s)
{
    return QString::fromStdString(s);
}

const QColor orange = SheetKit::orange();
const QColor red(0xd0, 0x20, 0x20);

QString quoted(const QString& text)
{
    return QStringLiteral("\u201C") + text + QStringLiteral("\u201D");
}

// With no colour the label gets the application's window-text colour at 60% opacity, which is how
// secondary text is drawn; a given colour is used unchanged.
void setColor(QLabel* label, const std::optional<QColor>& color)
{
    QPalette palette = label->palette();
    QColor text = color.value_or(QApplication::palette().color(QPalette::WindowText));
    if (!color)
        text.setAlphaF(0.6f);
    palette.setColor(QPalette::WindowText, text);
    label->setPalette(palette);
}

// A wrapping, selectable text in the caption font; secondary unless given a colour.
QLabel* caption(const QString& text, std::optional<QColor> color = std::nullopt, bool callout = false)
{
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Non-callout captions are one point smaller, floored at 7: a 13-point font becomes 12, and a
    // 7.5-point font becomes 7.
    if (!callout) {
        QFont font = label->font();
        font.setPointSizeF(std::max<qreal>(7, font.pointSizeF() - 1));
        label->setFont(font);
    }
    setColor(label, color);
    return label;
}

void setCaption(QLabel* label, const QString& text, std::optional<QColor> color)
{
    label->setText(text);
    setColor(label, color);
    // An empty text hides the label, so an unused footer or error line takes no space in its
    // layout.
    label->setVisible(!text.isEmpty());
}

// A warning line: the symbol, then the text, in orange.
QWidget* warning(const QString& symbol, const QString& text)
{
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* icon = new QLabel(row);
    // The icon is aligned to the top so it stays beside the first line when the text wraps.
    icon->setPixmap(symbolIcon(symbol).pixmap(QSize(14, 14)));
    layout->addWidget(icon, 0, Qt::AlignTop);
    // The caption is the row's second QLabel child, which the constructors rely on when they take
    // findChildren<QLabel*>().last() as the warning's text label.
    layout->addWidget(caption(text, orange), 1);
    return row;
}

QPushButton* linkButton(const QString& title, bool destructive = false)
{
    auto* button = new QPushButton(title);
    button->setFlat(true);
    // Not auto-default, so pressing Enter never triggers a link button; only the button made
    // default explicitly reacts.
    button->setAutoDefault(false);
    button->setCursor(Qt::PointingHandCursor);
    QPalette palette = button->palette();
    palette.setColor(QPalette::ButtonText, destructive ? red : palette.color(QPalette::Link));
    button->setPalette(palette);
    // Maximum width keeps the button at its text's size instead of stretching across the form row.
    button->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    return button;
}

QPushButton* plainButton(const QString& title)
{
    auto* button = new QPushButton(title);
    // Not auto-default for the same reason as linkButton: Enter goes to the sheet's chosen default
    // button.
    button->setAutoDefault(false);
    return button;
}

QFrame* divider()
{
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QLabel* sheetTitle(const QString& text)
{
    auto* title = new QLabel(text);
    title->setTextFormat(Qt::PlainText);
    title->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont font = title->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() + 1);
    title->setFont(font);
    title->setContentsMargins(20, 20, 20, 12);
    return title;
}

QWidget* bottomBar(QLabel* message, QPushButton* cancel, QPushButton* confirm)
{
    auto* bar = new QWidget;
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(20, 14, 20, 14);
    // The message takes all spare width, pushing Cancel and the confirm button to the right edge.
    layout->addWidget(message, 1);
    layout->addWidget(cancel);
    layout->addWidget(confirm);
    return bar;
}

QWidget* radioPair(QButtonGroup* group, QRadioButton*& privateChoice, QRadioButton*& publicChoice, bool isPublic)
{
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    privateChoice = new QRadioButton(QStringLiteral("Private - every read needs a key"), box);
    publicChoice = new QRadioButton(QStringLiteral("Public - anyone with the URL can read"), box);
    // Ids 0 and 1 are fixed: buildAccess treats id 1 as public when the group reports a toggle.
    group->addButton(privateChoice, 0);
    group->addButton(publicChoice, 1);
    (isPublic ? publicChoice : privateChoice)->setChecked(true);
    layout->addWidget(privateChoice);
    layout->addWidget(publicChoice);
    return box;
}

// Help text for the lifecycle rule's "Applies to" field in lifecycleEditor.
const QString prefixHelp = QStringLiteral(
    "Leave this blank and the rule covers every file in the bucket.\n\n"
    "Type anything and it becomes a prefix: the rule applies only to files whose name starts with exactly that "
    "text.\n\n"
    "B2 has no folders. What looks like one is just a \u201C/\u201D inside the file name, so \u201Clogs/\u201D "
    "matches logs/app.txt and logs/2026/errors.txt alike - and \u201Clog\u201D would match logs/app.txt and "
    "login.json alike.\n\n"
    "It is a literal match from the first character. No wildcards, and no leading slash.\n\n"
    "Several rules may overlap. Where they do, B2 applies the smallest number for each setting independently - not "
    "the first rule, and not the most specific one.");

// Help texts for the three choice rows of the CORS rule editor.
const QString originsHelp = QStringLiteral(
    "An origin is a scheme, a host and a port, with no path: https://app.example.com, or "
    "https://app.example.com:8443. Neither https://app.example.com/app nor app.example.com is an origin.\n\n"
    "A page served from https://www.example.com is a different origin from one served from https://example.com. If "
    "a site is reachable at both, both belong here.\n\n"
    "Two shorthands exist. \u201C*\u201D means any site, and must then be the only entry. A bare \u201Chttps\u201D "
    "means any site served over HTTPS, and B2 allows at most one of those.");

const QString allowedHeadersHelp = QStringLiteral(
    "Before sending anything unusual across origins, a browser asks B2 for permission with a preflight OPTIONS "
    "request. This is the answer: the headers it is then allowed to send.\n\n"
    "A header that is not listed here is blocked by the browser, and B2 never sees the request. Uploads are where "
    "this bites, because a browser upload sends X-Bz-File-Name, X-Bz-Content-Sha1 and Authorization.\n\n"
    "None means no custom headers at all, which is B2's own default.");

const QString exposeHeadersHelp = QStringLiteral(
    "A browser hides almost every response header from JavaScript, even when the request succeeded. Seven are "
    "readable whatever you do here: Cache-Control, Content-Language, Content-Length, Content-Type, Expires, "
    "Last-Modified and Pragma.\n\n"
    "Everything B2 sends is outside that set. With None, a page can download a file perfectly well and still read "
    "nothing back: not x-bz-file-id, so it cannot refer to the version it just fetched; not x-bz-content-sha1, so "
    "it cannot check what it received; not x-bz-info-src_last_modified_millis, so it cannot restore the original "
    "date.\n\n"
    "Nothing reports this. The download works and the header is simply absent, so list what the page needs to "
    "read.");

} // namespace

// ---- bucket-name rules ----

std::optional<QString> validateBucketName(const QString& name)
{
    // A blank name returns no problem, so no red text appears before anything is typed; refresh
    // disables Create for a blank name separately.
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    // Counts grapheme clusters rather than UTF-16 units, so a character made of several code
    // units, such as an accented letter built from two, counts once. "abc" counts 3 and gets "At
    // least 6 characters."
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, trimmed);
    int count = 0;
    while (graphemes.toNextBoundary() != -1)
        ++count;
    if (count < 6)
        return QStringLiteral("At least 6 characters.");
    if (count > 63)
        return QStringLiteral("At most 63 characters.");
    // The remaining checks run on a lowercase copy, so upper-case letters pass; "MyBackups" is
    // accepted, while "B2-logs1" fails on the prefix test.
    const QString lower = trimmed.toLower();
    if (lower.startsWith(QStringLiteral("b2-")))
        return QStringLiteral("Cannot start with \u201Cb2-\u201D.");
    // Any character outside a-z, 0-9 and hyphen, including a space in the middle or an accented
    // letter, fails here.
    for (const QChar c : lower) {
        const char16_t u = c.unicode();
        if (!((u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') || u == u'-'))
            return QStringLiteral("Letters, digits and hyphens only.");
    }
    return std::nullopt;
}

// ---- new bucket ----

NewBucketView::NewBucketView(BucketsModel& model, QWidget* parent) : QDialog(parent), m_model(model)
{
    // The object name lets the sheet be found by name, as the editor sheet and its warnings are.
    setObjectName(QStringLiteral("newBucketSheet"));
    setWindowTitle(QStringLiteral("New Bucket"));
    setWindowModality(Qt::WindowModal);
    setFixedWidth(500);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(sheetTitle(QStringLiteral("New Bucket")));
    layout->addWidget(divider());

    auto* body = new QWidget;
    auto* bodyLayout = new QVBoxLayout(body);
    bodyLayout->setContentsMargins(20, 12, 20, 12);

    auto* nameBox = new QGroupBox;
    auto* nameForm = new QFormLayout(nameBox);
    m_name = new QLineEdit;
    m_name->setPlaceholderText(QStringLiteral("my-backups-2026"));
    new FormField(nameForm, QStringLiteral("Name"), m_name);
    // Starts empty; refresh fills it with either the name problem in red or the uniqueness hint.
    m_footer = caption(QString());
    nameForm->addRow(m_footer);
    bodyLayout->addWidget(nameBox);

    auto* accessBox = new QGroupBox(QStringLiteral("Who can read it"));
    auto* accessForm = new QFormLayout(accessBox);
    auto* group = new QButtonGroup(this);
    QRadioButton* privateChoice = nullptr;
    new FormField(accessForm, QStringLiteral("Access"), radioPair(group, privateChoice, m_public, false));
    QWidget* publicWarning =
        warning(QStringLiteral("exclamationmark.triangle.fill"),
                QStringLiteral("Every file in a public bucket is readable by anyone who learns its URL, and egress is "
                               "billed to you."));
    // Kept as the warning's text label; its visibility is driven through the row's object name in
    // refresh.
    m_publicWarning = publicWarning->findChildren<QLabel*>().last();
    accessForm->addRow(publicWarning);
    bodyLayout->addWidget(accessBox);

    auto* lockBox = new QGroupBox;
    auto* lockLayout = new QVBoxLayout(lockBox);
    m_lock = new QCheckBox(QStringLiteral("Enable Object Lock"));
    lockLayout->addWidget(m_lock);
    QWidget* lockWarning =
        warning(QStringLiteral("lock.fill"), QStringLiteral("Object lock cannot be turned off once the bucket exists. "
                                                            "Only enable it if you specifically need retention locking."));
    m_lockWarning = lockWarning->findChildren<QLabel*>().last();
    lockLayout->addWidget(lockWarning);
    bodyLayout->addWidget(lockBox);
    layout->addWidget(body);
    layout->addWidget(divider());

    m_error = caption(QString(), red);
    // The error line is capped at three lines plus 4 pixels so a long server message cannot grow
    // the fixed-width sheet.
    m_error->setMaximumHeight(m_error->fontMetrics().lineSpacing() * 3 + 4);
    auto* cancel = plainButton(QStringLiteral("Cancel"));
    m_create = new QPushButton(QStringLiteral("Create Bucket"));
    m_create->setDefault(true);
    layout->addWidget(bottomBar(m_error, cancel, m_create));

    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_create, &QPushButton::clicked, this, &NewBucketView::create);
    // Every input, and every model change, reruns refresh so the footer, warnings and Create
    // button always match the current state.
    connect(m_name, &QLineEdit::textChanged, this, &NewBucketView::refresh);
    connect(group, &QButtonGroup::idToggled, this, &NewBucketView::refresh);
    connect(m_lock, &QCheckBox::toggled, this, &NewBucketView::refresh);
    connect(&m_model, &BucketsModel::changed, this, &NewBucketView::refresh);
    // Named so refresh can find the two warning rows with findChild.
    publicWarning->setObjectName(QStringLiteral("publicWarning"));
    lockWarning->setObjectName(QStringLiteral("lockWarning"));
    // Clears any error left by an earlier request, so the sheet opens without stale red text.
    m_model.clearError();
    // The first pass hides both warnings and disables Create, since the name is blank and both
    // boxes start unchecked.
    refresh();
}

void NewBucketView::refresh()
{
    // Recomputes the whole sheet from the current input; nothing here is cached between calls.
    const auto problem = validateBucketName(m_name->text());
    if (problem)
        setCaption(m_footer, *problem, red);
    else
        setCaption(m_footer, QStringLiteral("Must be unique across all of Backblaze, so plain names are usually taken."),
                   std::nullopt);
    findChild<QWidget*>(QStringLiteral("publicWarning"))->setVisible(m_public->isChecked());
    findChild<QWidget*>(QStringLiteral("lockWarning"))->setVisible(m_lock->isChecked());
    // The model's error, if any, replaces the empty error caption; no error hides it.
    setCaption(m_error, m_model.error().value_or(QString()), red);
    // Create needs a non-blank, valid name and an idle model, so a second click while a request is
    // running does nothing.
    m_create->setEnabled(!m_name->text().trimmed().isEmpty() && !problem && !m_model.isWorking());
}

void NewBucketView::create()
{
    // Repeats the enabled test, so a call while the button is disabled does nothing.
    if (!m_create->isEnabled())
        return;
    // The trimmed name is sent as typed, not the lowercase copy used for validation.
    const QString name = m_name->text().trimmed();
    const auto type = m_public->isChecked() ? nuvelo::B2BucketType::allPublic : nuvelo::B2BucketType::allPrivate;
    // The callback may run after the sheet is gone; the QPointer turns that case into a no-op.
    QPointer<NewBucketView> self(this);
    BucketsModel* model = &m_model;
    m_model.create(name, type, m_lock->isChecked(), [self, model] {
        // Accepting only on success leaves the sheet open on failure, where refresh shows the
        // model's error.
        if (self && !model->error())
            self->accept();
    });
}

// ---- bucket editor ----

EditBucketView::EditBucketView(BucketsModel& model, nuvelo::B2Bucket bucket, std::function<void()> onReplicate,
                               QWidget* parent)
    : QDialog(parent), m_model(model), m_state(std::move(bucket)), m_onReplicate(std::move(onReplicate))
{
    setObjectName(QStringLiteral("editBucketSheet"));
    // The bucket name is shown in curly quotes, for example Edit “photos-2024”.
    const QString title = QStringLiteral("Edit ") + quoted(q(m_state.bucket().bucketName));
    setWindowTitle(title);
    setWindowModality(Qt::WindowModal);
    // The size is fixed; a long set of sections scrolls inside the scroll area instead of growing
    // the dialog.
    setFixedSize(620, 720);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(sheetTitle(title));
    layout->addWidget(divider());

    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* form = new QWidget;
    auto* sections = new QVBoxLayout(form);
    sections->setContentsMargins(20, 12, 20, 12);
    sections->setSpacing(12);
    // The seven sections are created once in this order; only their content widgets are replaced
    // later.
    m_access = makeSection(QStringLiteral("Who can read it"), sections);
    m_info = makeSection(QStringLiteral("Bucket info"), sections);
    m_lifecycle = makeSection(QStringLiteral("Lifecycle rules"), sections);
    m_cors = makeSection(QStringLiteral("CORS rules"), sections);
    m_lock = makeSection(QStringLiteral("Object Lock"), sections);
    m_encryption = makeSection(QStringLiteral("Encryption"), sections);
    m_replication = makeSection(QStringLiteral("Replication"), sections);
    sections->addStretch(1);
    scroll->setWidget(form);
    layout->addWidget(scroll, 1);
    layout->addWidget(divider());

    m_bottom = caption(QString());
    m_cancel = plainButton(QStringLiteral("Cancel"));
    m_save = new QPushButton(QStringLiteral("Save"));
    layout->addWidget(bottomBar(m_bottom, m_cancel, m_save));
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_save, &QPushButton::clicked, this, &EditBucketView::save);
    // A model change only refreshes, so an edit in progress keeps its widgets and typed text.
    connect(&m_model, &BucketsModel::changed, this, &EditBucketView::refresh);

    // Clears any stale error, then builds every section and runs the first refresh.
    m_model.clearError();
    rebuild();
}

EditBucketView::Section EditBucketView::makeSection(const QString& title, QVBoxLayout* into)
{
    // The box and layout last for the dialog's lifetime; content stays null until freshContent
    // creates it.
    Section section;
    section.box = new QGroupBox(title);
    section.layout = new QVBoxLayout(section.box);
    into->addWidget(section.box);
    return section;
}

QFormLayout* EditBucketView::freshContent(Section& section)
{
    if (section.content) {
        // Out of the tree at once (so no lookup finds it), destroyed once the handler that replaced it returns.
        section.content->hide();
        section.content->setParent(nullptr);
        section.content->deleteLater();
    }
    // The new content is appended to the box's layout, so each section shows exactly one content
    // widget at a time.
    section.content = new QWidget(section.box);
    auto* form = new QFormLayout(section.content);
    form->setContentsMargins(0, 0, 0, 0);
    // Fields grow to fill the row, which lets the text areas and summary rows use the full width.
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    section.layout->addWidget(section.content);
    return form;
}

bool EditBucketView::allows(const char* capability) const
{
    // Wraps the capability name and asks the model whether the current key allows it; the sections
    // use it to disable actions the key cannot perform.
    return m_model.allows(B2Capability(capability));
}

QPushButton* EditBucketView::button(const QString& text) const
{
    // Prefers a visible button with that text, then one whose parent has not been hidden
    // explicitly, which also matches buttons before the dialog is shown. Returns nullptr when
    // neither pass finds one.
    for (QPushButton* button : findChildren<QPushButton*>())
        if (button->text() == text && button->isVisible())
            return button;
    for (QPushButton* button : findChildren<QPushButton*>())
        if (button->text() == text && !button->parentWidget()->isHidden())
            return button;
    return nullptr;
}

void EditBucketView::rebuildSoon()
{
    // After the click that asked for it has been handled: the clicked button is part of what is rebuilt.
    QTimer::singleShot(0, this, [this] { rebuild(); });
}

void EditBucketView::addSummaryRow(QFormLayout* form, QVBoxLayout* texts, bool enabled, std::function<void()> edit,
                                   std::function<void()> remove)
{
    // One summary line: the texts on the left, Edit and Remove at the top right.
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 4, 0, 4);
    layout->setSpacing(12);
    layout->addLayout(texts, 1);
    QPushButton* editButton = linkButton(QStringLiteral("Edit"));
    QPushButton* removeButton = linkButton(QStringLiteral("Remove"), true);
    layout->addWidget(editButton, 0, Qt::AlignTop);
    layout->addWidget(removeButton, 0, Qt::AlignTop);
    // Disabling the row disables both buttons, which is how summary rows lock while an editor is
    // open.
    row->setEnabled(enabled);
    form->addRow(row);
    // Each button runs its state change, then schedules a rebuild, since the change alters which
    // rows exist.
    for (auto [button, action] : {std::pair{editButton, std::move(edit)}, std::pair{removeButton, std::move(remove)}})
        connect(button, &QPushButton::clicked, this, [this, change = action] {
            change();
            rebuildSoon();
        });
}

void EditBucketView::addEditorButtons(QFormLayout* form, std::function<void()> remove, std::function<void()> cancel,
                                      std::function<void()> done)
{
    auto* buttons = new QWidget;
    auto* layout = new QHBoxLayout(buttons);
    layout->setContentsMargins(0, 0, 0, 0);
    // Every editor button changes the state and then rebuilds on the next turn, as summary-row
    // buttons do.
    auto wire = [this](QPushButton* button, std::function<void()> change) {
        connect(button, &QPushButton::clicked, this, [this, change] {
            change();
            rebuildSoon();
        });
    };
    // Remove Rule appears only when the caller gives a remove action; the info editor passes none.
    if (remove) {
        QPushButton* removeButton = linkButton(QStringLiteral("Remove Rule"), true);
        layout->addWidget(removeButton);
        wire(removeButton, std::move(remove));
    }
    layout->addStretch(1);
    QPushButton* cancelButton = plainButton(QStringLiteral("Cancel"));
    QPushButton* doneButton = plainButton(QStringLiteral("Done"));
    layout->addWidget(cancelButton);
    layout->addWidget(doneButton);
    form->addRow(buttons);
    // Remembered so refresh can make Done the default button and enable it only while the open
    // rule can be finished.
    m_inlineDone = doneButton;
    wire(cancelButton, std::move(cancel));
    wire(doneButton, std::move(done));
}

void EditBucketView::rebuild()
{
    // Reset before the sections are rebuilt, because the old Done button is being replaced;
    // addEditorButtons sets it again if a lifecycle, CORS or info editor is open.
    m_inlineDone = nullptr;
    buildAccess();
    buildInfo();
    buildLifecycle();
    buildCORS();
    buildObjectLock();
    buildEncryption();
    buildReplication();
    // Runs after every section exists, since refresh finds footers by object name and reads the
    // new inline Done button.
    refresh();
}

void EditBucketView::buildAccess()
{
    QFormLayout* form = freshContent(m_access);
    // The group belongs to the content widget, so it goes away with the content on the next build.
    auto* group = new QButtonGroup(m_access.content);
    QRadioButton* privateChoice = nullptr;
    QRadioButton* publicChoice = nullptr;
    new FormField(form, QStringLiteral("Access"), radioPair(group, privateChoice, publicChoice, m_state.isPublic));
    QWidget* publicWarning = warning(QStringLiteral("exclamationmark.triangle.fill"),
                                     QStringLiteral("Making this bucket public exposes every file already in it, "
                                                    "immediately, to anyone who learns the URL."));
    // Replaced on every build; refresh shows or hides its row through showsPublicWarning.
    m_publicWarning = publicWarning->findChildren<QLabel*>().last();
    form->addRow(publicWarning);
    // The group reports both the button turned off and the one turned on; only the one turned on
    // sets the state, and id 1 means public.
    connect(group, &QButtonGroup::idToggled, this, [this](int id, bool on) {
        if (!on)
            return;
        m_state.isPublic = id == 1;
        // Only a refresh: rebuilding here would destroy the radio buttons during their own toggle.
        refresh();
    });
}

void EditBucketView::buildInfo()
{
    QFormLayout* form = freshContent(m_info);
    // Two modes: a read-only list with one Edit or Add Entry button, or an editor with a line per
    // pair.
    if (!m_state.editingInfo) {
        if (m_state.info.empty())
            form->addRow(caption(QStringLiteral("None stored.")));
        for (const auto& pair : m_state.info) {
            const bool empty = pair.value.isEmpty();
            // A blank key is shown as "unnamed" and a blank value as "empty", the latter in
            // secondary text.
            new FormStatic(form, pair.key.isEmpty() ? QStringLiteral("unnamed") : pair.key,
                           empty ? QStringLiteral("empty") : pair.value, std::nullopt, false, empty);
        }
        QPushButton* edit = linkButton(m_state.info.empty() ? QStringLiteral("Add Entry") : QStringLiteral("Edit"));
        // Disabled while any editor is open, so only one editor is open at a time.
        edit->setEnabled(!m_state.editorOpen());
        connect(edit, &QPushButton::clicked, this, [this] {
            // Rebuilds at once rather than with rebuildSoon: freshContent only hides the old
            // content and queues its deletion, so the clicked button survives until this handler
            // returns.
            m_state.beginInfoEdit();
            buildInfo();
            // The other editors' buttons close while this one is open.
            buildLifecycle();
            buildCORS();
            refresh();
        });
        form->addRow(edit);
    } else {
        // Each pair is tracked by its id, so edits reach the right pair even after another pair
        // has been removed.
        for (const auto& pair : m_state.info) {
            const QUuid id = pair.id;
            auto* key = new QLineEdit(pair.key);
            key->setPlaceholderText(QStringLiteral("name"));
            key->setFixedWidth(150);
            auto* row = new QWidget;
            auto* rowLayout = new QHBoxLayout(row);
            rowLayout->setContentsMargins(0, 0, 0, 0);
            rowLayout->setSpacing(8);
            auto* value = new QLineEdit(pair.value);
            value->setPlaceholderText(QStringLiteral("value"));
            rowLayout->addWidget(value, 1);
            auto* remove = new QPushButton(symbolIcon(QStringLiteral("minus.circle")), QString());
            remove->setFlat(true);
            remove->setAutoDefault(false);
            remove->setToolTip(QStringLiteral("Remove this entry"));
            remove->setAccessibleName(QStringLiteral("Remove this entry"));
            rowLayout->addWidget(remove);
            form->addRow(key, row);
            // Shared by the key and value fields through a pointer to the InfoPair member to
            // write.
            auto write = [this, id](QString BucketEditorState::InfoPair::*field, const QString& text) {
                for (auto& p : m_state.info)
                    if (p.id == id)
                        p.*field = text;
                refresh();
            };
            // textEdited fires only for user typing, so filling the fields here does not write
            // back to the state.
            connect(key, &QLineEdit::textEdited, this,
                    [write](const QString& text) { write(&BucketEditorState::InfoPair::key, text); });
            connect(value, &QLineEdit::textEdited, this,
                    [write](const QString& text) { write(&BucketEditorState::InfoPair::value, text); });
            // The rebuild waits for the next event-loop turn, after the click on this remove
            // button has been handled.
            connect(remove, &QPushButton::clicked, this, [this, id] {
                m_state.removeInfoEntry(id);
                QTimer::singleShot(0, this, [this] {
                    buildInfo();
                    refresh();
                });
            });
        }
        QPushButton* add = linkButton(QStringLiteral("Add Entry"));
        // Adds an empty pair and rebuilds the info section at once so its fields appear.
        connect(add, &QPushButton::clicked, this, [this] {
            m_state.addInfoEntry();
            buildInfo();
            refresh();
        });
        form->addRow(add);
        // No Remove action; Cancel and Done go to the state's info-edit calls, then rebuild every
        // section.
        addEditorButtons(form, {}, [this] { m_state.cancelInfoEdit(); }, [this] { m_state.finishInfoEdit(); });
    }
    form->addRow(caption(QStringLiteral("Key-values stored with the bucket.")));
}

void EditBucketView::buildLifecycle()
{
    QFormLayout* form = freshContent(m_lifecycle);
    if (m_state.rules.empty())
        form->addRow(caption(QStringLiteral("No rules. Every version of every file is kept, and billed, until "
                                            "something deletes it.")));
    // While any editor is open, every other rule's summary row is disabled.
    const bool editing = m_state.editorOpen();
    for (auto& rule : m_state.rules) {
        // The rule being edited shows its inline editor in place of its summary row.
        if (m_state.editingRule == rule.id) {
            form->addRow(lifecycleEditor(rule));
            continue;
        }
        const QUuid id = rule.id;
        const auto problem = rule.problem();
        auto* texts = new QVBoxLayout;
        // A rule with a problem shows the problem in red in place of its summary.
        texts->addWidget(caption(problem.value_or(rule.summary()),
                                 problem ? std::optional<QColor>(red)
                                         : QApplication::palette().color(QPalette::WindowText),
                                 true));
        addSummaryRow(form, texts, !editing, [this, id] { m_state.editRule(id); }, [this, id] { m_state.removeRule(id); });
    }
    QPushButton* add = linkButton(QStringLiteral("Add Rule"));
    // Whether a new rule may be added is decided by the state's canAddRule.
    add->setEnabled(m_state.canAddRule());
    connect(add, &QPushButton::clicked, this, [this] {
        m_state.addRule();
        rebuildSoon();
    });
    form->addRow(add);
    auto* problem = caption(QString(), red);
    // Named so refresh can fill it with the problem of the whole rule set.
    problem->setObjectName(QStringLiteral("lifecycleFooter"));
    form->addRow(problem);
}

QWidget* EditBucketView::lifecycleEditor(EditableLifecycleRule& rule)
{
    const QUuid id = rule.id;
    auto* editor = new QWidget;
    editor->setObjectName(QStringLiteral("lifecycleRuleEditor"));
    auto* form = new QFormLayout(editor);
    form->setContentsMargins(0, 4, 0, 4);
    form->setVerticalSpacing(8);
    // The field starts with the rule's current prefix; its help text explains prefix matching.
    auto* prefix = new FormTextField(form, QStringLiteral("Applies to"), rule.prefix, QString(),
                                     QStringLiteral("Every file in the bucket."), prefixHelp);
    auto updateDescription = [prefix](const QString& text) {
        if (auto* description = prefix->findChild<QLabel*>(QStringLiteral("description")))
            description->setText(trimmedSpacesAndTabs(text).isEmpty()
                                     ? QStringLiteral("Every file in the bucket. Give a prefix like logs/ to narrow it.")
                                     : QStringLiteral("Files whose name starts with this."));
    };
    updateDescription(rule.prefix);
    connect(prefix, &FormTextField::textChanged, this, [this, id, updateDescription](const QString& text) {
        // The rule is looked up by id on each edit, so an edit after its removal is ignored.
        if (EditableLifecycleRule* r = m_state.rule(id))
            r->prefix = text;
        updateDescription(text);
        refresh();
    });

    struct DayRow {
        QString label;
        QString EditableLifecycleRule::*field;
        QString unit;
    };
    // Each row names the rule field it edits through a pointer to member, so one loop builds all
    // three delays.
    const DayRow rows[] = {
        {QStringLiteral("Hide after"), &EditableLifecycleRule::hideAfter, QStringLiteral("days from upload")},
        {QStringLiteral("Then delete after"), &EditableLifecycleRule::deleteAfterHiding,
         QStringLiteral("days from being hidden")},
        {QStringLiteral("Cancel unfinished uploads after"), &EditableLifecycleRule::cancelUnfinishedAfter,
         QStringLiteral("days from starting")},
    };
    for (const DayRow& row : rows) {
        auto* content = new QWidget;
        // The object name includes the label, which makes each of the three rows findable by name.
        content->setObjectName(QStringLiteral("dayRow:") + row.label);
        auto* layout = new QHBoxLayout(content);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(6);
        auto* picker = new QComboBox;
        picker->addItems({QStringLiteral("Never"), QStringLiteral("After")});
        // Whether the row shows After is decided by the state from the rule id, the row's label
        // and the field's current text.
        const bool after = m_state.dayRowShowsAfter(id, row.label, rule.*(row.field));
        picker->setCurrentIndex(after ? 1 : 0);
        picker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        layout->addWidget(picker);
        // The number field exists only while After is shown; choosing Never removes it on the next
        // rebuild.
        if (after) {
            auto* field = new QLineEdit(rule.*(row.field));
            field->setFixedWidth(70);
            field->setAlignment(Qt::AlignRight);
            layout->addWidget(field);
            layout->addWidget(caption(row.unit, std::nullopt, true));
            const auto member = row.field;
            connect(field, &QLineEdit::textEdited, this, [this, id, member](const QString& text) {
                if (EditableLifecycleRule* r = m_state.rule(id))
                    r->*member = text;
                refresh();
            });
        }
        layout->addStretch(1);
        new FormField(form, row.label, content);
        const QString label = row.label;
        const auto member = row.field;
        // Choosing Never or After changes whether the number field exists, so the section is
        // rebuilt rather than refreshed.
        connect(picker, &QComboBox::activated, this, [this, id, label, member](int index) {
            EditableLifecycleRule* r = m_state.rule(id);
            if (!r)
                return;
            if (index == 0)
                m_state.chooseNever(id, label, r->*member);
            else
                m_state.chooseAfter(id, label, r->*member);
            rebuildSoon();
        });
    }
    // Empty here; refresh fills it with the rule's problem in red or its summary.
    m_ruleStatus = caption(QString());
    form->addRow(m_ruleStatus);

    // Done finishes the edit only when the state allows it; otherwise nothing changes and the
    // rebuild shows the same editor again.
    addEditorButtons(form, [this, id] { m_state.removeRule(id); }, [this] { m_state.cancelRuleEdit(); }, [this] {
        if (m_state.canFinishRule())
            m_state.finishRuleEdit();
    });
    return editor;
}

void EditBucketView::buildCORS()
{
    QFormLayout* form = freshContent(m_cors);
    // Both pointers are cleared because they would point into the content just replaced;
    // corsEditor sets them again when a CORS rule is open.
    m_corsSummary = nullptr;
    m_corsProblem = nullptr;
    if (m_state.cors.empty())
        form->addRow(caption(QStringLiteral("No rules. A browser on another site cannot read from this bucket, which "
                                            "is the right answer unless a web app needs to.")));
    const bool editing = m_state.editorOpen();
    for (auto& rule : m_state.cors) {
        if (m_state.editingCORS == rule.id) {
            form->addRow(corsEditor(rule));
            continue;
        }
        const QUuid id = rule.id;
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        const bool unnamed = rule.name.isEmpty();
        // The name line is in full window-text colour; an unnamed rule shows "Unnamed rule" in
        // secondary text.
        texts->addWidget(caption(unnamed ? QStringLiteral("Unnamed rule") : rule.name,
                                 unnamed ? std::nullopt
                                         : std::optional<QColor>(QApplication::palette().color(QPalette::WindowText)),
                                 true));
        const auto problem = rule.problem();
        // The second line shows the rule's problem in red or, when it has none, its summary.
        texts->addWidget(caption(problem.value_or(rule.summary()), problem ? std::optional<QColor>(red) : std::nullopt));
        addSummaryRow(form, texts, !editing, [this, id] { m_state.editCORSRule(id); },
                      [this, id] { m_state.removeCORSRule(id); });
    }
    QPushButton* add = linkButton(QStringLiteral("Add CORS Rule"));
    add->setEnabled(m_state.canAddCORSRule());
    connect(add, &QPushButton::clicked, this, [this] {
        m_state.addCORSRule();
        rebuildSoon();
    });
    form->addRow(add);
    auto* problem = caption(QString(), red);
    problem->setObjectName(QStringLiteral("corsFooter"));
    form->addRow(problem);
}

QWidget* EditBucketView::choiceRow(const QUuid& ruleID, const QString& label, QString EditableCORSRule::*field,
                                   bool hasNone, const QString& anyTitle, const QString& listTitle,
                                   const QString& placeholder, const QString& captionText)
{
    EditableCORSRule* rule = m_state.corsRule(ruleID);
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("choiceRow:") + label);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* picker = new QComboBox;
    // Maps picker indexes to choices, since "None" is present only when hasNone is set: without
    // it, index 0 is any and index 1 is list.
    std::vector<BucketEditorState::Choice> choices;
    if (hasNone) {
        picker->addItem(QStringLiteral("None"));
        choices.push_back(BucketEditorState::Choice::none);
    }
    picker->addItem(anyTitle);
    choices.push_back(BucketEditorState::Choice::any);
    picker->addItem(listTitle);
    choices.push_back(BucketEditorState::Choice::list);
    picker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // The shown choice is decided by the state from the rule id, the row's label, the field's text
    // and hasNone; its position in choices is the picker index.
    const auto shown = m_state.shownChoice(ruleID, label, rule->*field, hasNone);
    picker->setCurrentIndex(static_cast<int>(std::ranges::find(choices, shown) - choices.begin()));
    auto* pickerRow = new QHBoxLayout;
    pickerRow->addWidget(picker);
    pickerRow->addStretch(1);
    layout->addLayout(pickerRow);
    // The text box exists only while the list choice is shown.
    if (shown == BucketEditorState::Choice::list) {
        auto* text = new QPlainTextEdit(rule->*field);
        text->setPlaceholderText(placeholder);
        text->setTabChangesFocus(true);
        const int line = text->fontMetrics().lineSpacing();
        // The box is between 3 and 6 lines tall, plus 12 pixels for its frame and margins.
        text->setMinimumHeight(line * 3 + 12);
        text->setMaximumHeight(line * 6 + 12);
        layout->addWidget(text);
        layout->addWidget(caption(captionText));
        connect(text, &QPlainTextEdit::textChanged, this, [this, ruleID, label, field, hasNone, text] {
            EditableCORSRule* r = m_state.corsRule(ruleID);
            if (!r)
                return;
            r->*field = text->toPlainText();
            // Typing "*" turns the row to its any choice without storing anything.
            if (m_state.shownChoice(ruleID, label, r->*field, hasNone) != BucketEditorState::Choice::list)
                rebuildSoon();
            refresh();
        });
    }
    // choices is captured by value so the index maps to the same list that filled the picker.
    connect(picker, &QComboBox::activated, this, [this, ruleID, label, field, hasNone, choices](int index) {
        EditableCORSRule* r = m_state.corsRule(ruleID);
        if (!r)
            return;
        // The choice goes to the state, which may change the field's text; the rebuild shows the
        // result.
        m_state.pickChoice(ruleID, label, r->*field, choices.at(static_cast<std::size_t>(index)), hasNone);
        rebuildSoon();
    });
    return content;
}

QWidget* EditBucketView::corsEditor(EditableCORSRule& rule)
{
    const QUuid id = rule.id;
    auto* editor = new QWidget;
    editor->setObjectName(QStringLiteral("corsRuleEditor"));
    auto* form = new QFormLayout(editor);
    form->setContentsMargins(0, 4, 0, 4);
    form->setVerticalSpacing(8);
    auto* name = new FormTextField(form, QStringLiteral("Rule name"), rule.name, QStringLiteral("uploads-from-site"),
                                   QStringLiteral("6 to 63 letters, numbers and hyphens."));
    // The rule is looked up by id on each edit, as for the other fields, then the summary and
    // problem are refreshed.
    connect(name, &FormTextField::textChanged, this, [this, id](const QString& text) {
        if (EditableCORSRule* r = m_state.corsRule(id))
            r->name = text;
        refresh();
    });
    new FormField(form, QStringLiteral("Origins"),
                  choiceRow(id, QStringLiteral("Origins"), &EditableCORSRule::origins, false, QStringLiteral("Any site"),
                            QStringLiteral("These sites"), QStringLiteral("https://app.example.com"),
                            QStringLiteral("One per line.")),
                  std::nullopt, originsHelp);

    auto* operations = new QWidget;
    auto* operationsLayout = new QVBoxLayout(operations);
    operationsLayout->setContentsMargins(0, 0, 0, 0);
    operationsLayout->setSpacing(10);
    // Operations are grouped by API, each with its own caption above its checkboxes.
    const std::pair<QString, const std::vector<nuvelo::B2CORSOperation>*> groups[] = {
        {QStringLiteral("B2 native API"), &nuvelo::B2CORSOperation::nativeOperations()},
        {QStringLiteral("S3-compatible API"), &nuvelo::B2CORSOperation::s3Operations()},
    };
    for (const auto& [title, list] : groups) {
        auto* group = new QVBoxLayout;
        group->setSpacing(2);
        group->addWidget(caption(title));
        for (const auto& operation : *list) {
            auto* box = new QCheckBox(q(operation.label()));
            // A box is checked when the rule's operation set holds that operation's text.
            box->setChecked(rule.operations.contains(operation.text()));
            const std::string raw = operation.text();
            // The raw operation text is captured by value, so each box adds or removes its own
            // entry in the set.
            connect(box, &QCheckBox::toggled, this, [this, id, raw](bool on) {
                EditableCORSRule* r = m_state.corsRule(id);
                if (!r)
                    return;
                if (on)
                    r->operations.insert(raw);
                else
                    r->operations.erase(raw);
                refresh();
            });
            group->addWidget(box);
        }
        operationsLayout->addLayout(group);
    }
    new FormField(form, QStringLiteral("Allowed operations"), operations);
    new FormField(form, QStringLiteral("Allowed headers"),
                  choiceRow(id, QStringLiteral("Allowed headers"), &EditableCORSRule::allowedHeaders, true,
                            QStringLiteral("Any header"), QStringLiteral("These headers"),
                            QStringLiteral("X-Bz-Content-Sha1"),
                            QStringLiteral("Headers the browser may send. One per line.")),
                  std::nullopt, allowedHeadersHelp);
    new FormField(form, QStringLiteral("Expose headers"),
                  choiceRow(id, QStringLiteral("Expose headers"), &EditableCORSRule::exposeHeaders, true,
                            QStringLiteral("Any header"), QStringLiteral("These headers"), QStringLiteral("x-bz-file-id"),
                            QStringLiteral("Headers the browser may read back. One per line.")),
                  std::nullopt, exposeHeadersHelp);
    // The maximum age is kept as typed text; the state judges its value when the rule is checked.
    auto* maxAge = new QLineEdit(rule.maxAge);
    maxAge->setPlaceholderText(QStringLiteral("3600"));
    new FormValue(form, QStringLiteral("Cache preflight for"), std::nullopt,
                  QStringLiteral("seconds, up to 86400 (one day)"), std::nullopt, 70, maxAge);
    connect(maxAge, &QLineEdit::textEdited, this, [this, id](const QString& text) {
        if (EditableCORSRule* r = m_state.corsRule(id))
            r->maxAge = text;
        refresh();
    });
    // Empty here; refresh fills them from the open rule's summary and problem.
    m_corsSummary = caption(QString());
    m_corsProblem = caption(QString(), red);
    form->addRow(m_corsSummary);
    form->addRow(m_corsProblem);

    // As in the lifecycle editor, Done finishes only when the state says the rule can be finished.
    addEditorButtons(form, [this, id] { m_state.removeCORSRule(id); }, [this] { m_state.cancelCORSEdit(); }, [this] {
        if (m_state.canFinishCORS())
            m_state.finishCORSEdit();
    });
    return editor;
}

void EditBucketView::buildObjectLock()
{
    QFormLayout* form = freshContent(m_lock);
    const nuvelo::B2Bucket& bucket = m_state.bucket();
    // Three cases: the setting cannot be read, lock is on or pending, or lock is off and can be
    // requested.
    if (m_state.lockIsUnreadable()) {
        form->addRow(caption(QStringLiteral("This key cannot read the Object Lock setting, so Ferrowind cannot say "
                                            "whether this bucket is locked, or change it."),
                             std::nullopt, true));
    } else if (m_state.lockIsOnOrEnabling()) {
        new FormStatic(form, QStringLiteral("Object Lock"),
                       m_state.enablingLock ? QStringLiteral("On when you save") : QStringLiteral("On, permanently"));
        auto* mode = new QComboBox;
        mode->setObjectName(QStringLiteral("retentionMode"));
        mode->addItems({QStringLiteral("not retained"), QStringLiteral("retained, removable with bypassGovernance"),
                        QStringLiteral("retained, removable by nobody")});
        // Index 0 is no retention, 1 governance, 2 compliance; activated maps the indexes back the
        // same way.
        mode->setCurrentIndex(!m_state.retentionMode ? 0
                              : *m_state.retentionMode == BucketEditorState::Mode::governance ? 1
                                                                                               : 2);
        // Shown but disabled when the key lacks writeBucketRetentions.
        mode->setEnabled(allows("writeBucketRetentions"));
        new FormField(form, QStringLiteral("New files are"), mode);
        connect(mode, &QComboBox::activated, this, [this](int index) {
            m_state.retentionMode = index == 0 ? std::nullopt
                : index == 1                   ? std::optional(BucketEditorState::Mode::governance)
                                               : std::optional(BucketEditorState::Mode::compliance);
            // Rebuilt because the duration row and the compliance confirmation exist only for some
            // modes.
            rebuildSoon();
        });
        if (m_state.retentionMode) {
            auto* row = new QWidget;
            auto* layout = new QHBoxLayout(row);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->setSpacing(6);
            auto* duration = new QLineEdit(m_state.retentionDuration);
            duration->setObjectName(QStringLiteral("retentionDuration"));
            duration->setPlaceholderText(QStringLiteral("7"));
            duration->setFixedWidth(70);
            duration->setAlignment(Qt::AlignRight);
            auto* unit = new QComboBox;
            unit->setObjectName(QStringLiteral("retentionUnit"));
            unit->addItems({QStringLiteral("days"), QStringLiteral("years")});
            unit->setCurrentIndex(m_state.retentionUnit == BucketEditorState::Unit::years ? 1 : 0);
            unit->setFixedWidth(90);
            layout->addWidget(duration);
            layout->addWidget(unit);
            layout->addStretch(1);
            new FormField(form, QStringLiteral("For"), row);
            // Duration and unit changes only refresh, so the fields keep focus while typing.
            connect(duration, &QLineEdit::textEdited, this, [this](const QString& text) {
                m_state.retentionDuration = text;
                refresh();
            });
            connect(unit, &QComboBox::activated, this, [this](int index) {
                m_state.retentionUnit = index == 1 ? BucketEditorState::Unit::years : BucketEditorState::Unit::days;
                refresh();
            });
            // Compliance retention requires typing the bucket name, which is also the field's
            // placeholder.
            if (m_state.retentionMode == BucketEditorState::Mode::compliance) {
                const QString name = q(bucket.bucketName);
                auto* confirm = new FormTextField(
                    form, QStringLiteral("Type ") + quoted(name), m_state.complianceConfirmation, name,
                    QStringLiteral("Compliance retention cannot be shortened or removed by anyone, including Backblaze "
                                   "Support, until it expires. You are billed for the storage throughout, and the "
                                   "bucket cannot be deleted until then."));
                confirm->setObjectName(QStringLiteral("complianceConfirmation"));
                connect(confirm, &FormTextField::textChanged, this, [this](const QString& text) {
                    m_state.complianceConfirmation = text;
                    refresh();
                });
            }
        }
    } else {
        auto* enable = plainButton(QStringLiteral("Enable Object Lock\u2026"));
        enable->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
        const bool allowed = allows("writeBucketRetentions");
        enable->setEnabled(allowed);
        auto* holder = new QWidget;
        auto* holderLayout = new QHBoxLayout(holder);
        holderLayout->setContentsMargins(0, 0, 0, 0);
        holderLayout->addWidget(enable);
        holderLayout->addStretch(1);
        new FormField(form, QStringLiteral("Object Lock"), holder,
                      QStringLiteral("Off. Files in this bucket can be deleted normally."));
        if (!allowed)
            form->addRow(caption(QStringLiteral("This key cannot change Object Lock: it lacks writeBucketRetentions.")));
        // Opens a confirmation first; the state changes only if the user confirms.
        connect(enable, &QPushButton::clicked, this, &EditBucketView::confirmObjectLock);
    }
    // These captions and the problem footer appear only when the lock setting can be read.
    if (!m_state.lockIsUnreadable()) {
        if (m_state.showsLockLifecycleWarning())
            form->addRow(warning(QStringLiteral("exclamationmark.triangle.fill"),
                                 QStringLiteral("This bucket has lifecycle rules. A rule that deletes a locked version "
                                                "will fail rather than delete it.")));
        form->addRow(caption(QStringLiteral("Object Lock cannot be turned off once it is on. Files are only protected "
                                            "when a retention period is set.")));
        auto* problem = caption(QString(), red);
        problem->setObjectName(QStringLiteral("retentionProblem"));
        form->addRow(problem);
    }
}

void EditBucketView::confirmObjectLock()
{
    // Set while the confirmation is open and cleared on any button click.
    m_state.confirmingLock = true;
    auto* alert = new QMessageBox(this);
    alert->setObjectName(QStringLiteral("objectLockConfirmation"));
    // The box deletes itself when closed, so nothing here needs to free it.
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    alert->setIcon(QMessageBox::Warning);
    alert->setText(QStringLiteral("Enable Object Lock on ") + quoted(q(m_state.bucket().bucketName)) + u'?');
    alert->setInformativeText(QStringLiteral("This cannot be undone. B2 has no way to turn Object Lock off again, on "
                                             "this or any bucket.\n\nOn its own it changes nothing: files become "
                                             "protected only once you set a retention period, which you can do after "
                                             "saving."));
    QPushButton* enable = alert->addButton(QStringLiteral("Enable Object Lock"), QMessageBox::DestructiveRole);
    QPalette palette = enable->palette();
    palette.setColor(QPalette::ButtonText, red);
    enable->setPalette(palette);
    QPushButton* cancel = alert->addButton(QMessageBox::Cancel);
    // Cancel is both default and escape button, so Enter or Esc never enables the lock.
    alert->setDefaultButton(cancel);
    alert->setEscapeButton(cancel);
    QPointer<EditBucketView> self(this);
    // The QPointer guards against the editor being destroyed while the box is open.
    connect(alert, &QMessageBox::buttonClicked, this, [self, enable](QAbstractButton* clicked) {
        if (!self)
            return;
        self->m_state.confirmingLock = false;
        // Only the enable button marks the lock as pending; the section then shows "On when you
        // save".
        if (clicked == enable) {
            self->m_state.enablingLock = true;
            // The rebuild waits for the next turn and checks again that the editor still exists.
            QTimer::singleShot(0, self, [self] {
                if (self)
                    self->rebuild();
            });
        }
    });
    alert->open();
}

void EditBucketView::buildEncryption()
{
    QFormLayout* form = freshContent(m_encryption);
    const auto& encryption = m_state.bucket().defaultEncryption;
    // The four cases are: unreadable setting, on, pending, and off with a button to turn it on.
    if (encryption && encryption->isNotAuthorized()) {
        form->addRow(caption(QStringLiteral("This key cannot read the encryption setting, so Ferrowind cannot say "
                                            "whether new files are encrypted, or change it."),
                             std::nullopt, true));
    } else if (m_state.encryptionIsOn()) {
        // On and pending together also show "On when you save".
        new FormStatic(form, QStringLiteral("SSE-B2"),
                       m_state.enablingEncryption ? QStringLiteral("On when you save") : QStringLiteral("On"));
    } else if (m_state.enablingEncryption) {
        new FormStatic(form, QStringLiteral("SSE-B2"), QStringLiteral("On when you save"));
    } else {
        auto* turnOn = plainButton(QStringLiteral("Turn On SSE-B2"));
        turnOn->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
        // The button is disabled when the key lacks writeBucketEncryption, and a caption says why.
        const bool allowed = allows("writeBucketEncryption");
        turnOn->setEnabled(allowed);
        auto* holder = new QWidget;
        auto* holderLayout = new QHBoxLayout(holder);
        holderLayout->setContentsMargins(0, 0, 0, 0);
        holderLayout->addWidget(turnOn);
        holderLayout->addStretch(1);
        new FormField(form, QStringLiteral("SSE-B2"), holder,
                      QStringLiteral("Backblaze's default once enabled for this bucket."));
        if (!allowed)
            form->addRow(caption(QStringLiteral("This key cannot change encryption: it lacks writeBucketEncryption.")));
        connect(turnOn, &QPushButton::clicked, this, [this] {
            // Only marks encryption as pending in the state; the rebuild shows "On when you save".
            m_state.enablingEncryption = true;
            rebuildSoon();
        });
    }
    form->addRow(caption(QStringLiteral("Applies to new files only. Once on, it cannot be turned off.")));
}

void EditBucketView::buildReplication()
{
    QFormLayout* form = freshContent(m_replication);
    const nuvelo::B2Bucket& bucket = m_state.bucket();
    QString status;
    // No replication value at all gives its own sentence, separate from the unknown case.
    if (!bucket.replication) {
        status = QStringLiteral("Backblaze did not report a replication setting for this bucket.");
    } else {
        switch (bucket.replication->kind()) {
        case nuvelo::B2BucketReplication::Kind::unknown:
            status = QStringLiteral("This key does not have readBucketReplications, so Ferrowind cannot tell whether "
                                    "this bucket replicates.");
            break;
        case nuvelo::B2BucketReplication::Kind::unconfigured:
            status = QStringLiteral("No replication is set up.");
            break;
        case nuvelo::B2BucketReplication::Kind::configured: {
            const auto& configuration = *bucket.replication->configuration();
            // The destination name is looked up among the model's buckets; when it is not found
            // the summary gets no name.
            const auto name = ReplicationCopy::destinationBucketName(configuration, m_model.buckets());
            status = q(configuration.summary(name ? std::optional<std::string>(name->toStdString()) : std::nullopt));
            break;
        }
        }
    }
    form->addRow(caption(status, std::nullopt, true));
    // The Replicate button appears only when the caller passed a handler.
    if (m_onReplicate) {
        auto* replicate = plainButton(QStringLiteral("Replicate or Migrate\u2026"));
        replicate->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
        // Enabled while the bucket has fewer source rules than ReplicationCopy allows.
        replicate->setEnabled(ReplicationCopy::sourceRuleCount(bucket)
                              < static_cast<std::size_t>(ReplicationCopy::maxSourceRules));
        replicate->setToolTip(ReplicationCopy::replicateMenuHelp(&bucket));
        connect(replicate, &QPushButton::clicked, this, [this] {
            if (m_onReplicate)
                m_onReplicate();
        });
        form->addRow(replicate);
    }
    if (bucket.replication && bucket.replication->isSource())
        form->addRow(caption(QStringLiteral("Its jobs are listed under Migrations and Replications in the sidebar.")));
}

void EditBucketView::refresh()
{
    // Updates widgets in place from the state; it never creates or removes any.
    if (m_publicWarning)
        m_publicWarning->parentWidget()->setVisible(m_state.showsPublicWarning());
    // Each footer is found by object name and is absent when its section does not build it, for
    // example the retention footer when the lock setting cannot be read.
    if (auto* footer = findChild<QLabel*>(QStringLiteral("lifecycleFooter")))
        setCaption(footer, lifecycleRulesProblem(m_state.rules).value_or(QString()), red);
    if (auto* footer = findChild<QLabel*>(QStringLiteral("corsFooter")))
        setCaption(footer, m_state.corsRuleSetProblem().value_or(QString()), red);
    if (auto* problem = findChild<QLabel*>(QStringLiteral("retentionProblem")))
        setCaption(problem, m_state.retentionProblem().value_or(QString()), red);
    // The open rule's line shows its problem in red or, when it has none, its summary; nothing is
    // shown if the rule no longer exists.
    if (m_ruleStatus && m_state.editingRule) {
        if (const EditableLifecycleRule* rule = m_state.rule(*m_state.editingRule)) {
            const auto problem = rule->problem();
            setCaption(m_ruleStatus, problem.value_or(rule->summary()),
                       problem ? std::optional<QColor>(red) : std::nullopt);
        }
    }
    if (m_corsSummary && m_state.editingCORS) {
        if (const EditableCORSRule* rule = m_state.corsRule(*m_state.editingCORS)) {
            setCaption(m_corsSummary, rule->summary(), std::nullopt);
            setCaption(m_corsProblem, rule->problem().value_or(QString()), red);
        }
    }
    // Done is enabled only while the open lifecycle or CORS rule can be finished.
    if (m_inlineDone) {
        if (m_state.editingRule)
            m_inlineDone->setEnabled(m_state.canFinishRule());
        else if (m_state.editingCORS)
            m_inlineDone->setEnabled(m_state.canFinishCORS());
    }
    // While an inline editor is open its Done button is the default, so Enter finishes that editor
    // instead of saving the bucket.
    const bool inlineOpen = m_inlineDone != nullptr;
    m_save->setDefault(!inlineOpen);
    m_save->setAutoDefault(!inlineOpen);
    if (m_inlineDone) {
        m_inlineDone->setAutoDefault(true);
        m_inlineDone->setDefault(true);
    }
    // Whether Save is possible is decided by the state, which is also told whether the model is
    // busy.
    m_save->setEnabled(m_state.canSave(m_model.isWorking()));
    if (const auto& error = m_model.error()) {
        setCaption(m_bottom, *error, red);
        // An error may take three lines; the hint is capped at two.
        m_bottom->setMaximumHeight(m_bottom->fontMetrics().lineSpacing() * 3 + 4);
    } else {
        setCaption(m_bottom, QStringLiteral("Save writes every section as shown. Anything removed here is removed at "
                                            "Backblaze."),
                   std::nullopt);
        m_bottom->setMaximumHeight(m_bottom->fontMetrics().lineSpacing() * 2 + 4);
    }
}

void EditBucketView::save()
{
    // Repeats the canSave test, so a call while saving is not possible does nothing.
    if (!m_state.canSave(m_model.isWorking()))
        return;
    QPointer<EditBucketView> self(this);
    BucketsModel* model = &m_model;
    // Sends the original bucket with the save arguments; as in create, the editor closes only if
    // it still exists and the model reports no error.
    m_model.update(m_state.bucket(), m_state.saveArguments(), [self, model] {
        if (self && !model->error())
            self->accept();
    });
}
