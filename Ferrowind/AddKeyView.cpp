/*
 * A modal sheet that takes a key ID, an application key and a name, hands them to the KeyStore and
 * closes once the store accepts them. The constructor builds the fields and connects each text
 * change, and each keysChanged signal, to refresh, which rebuilds the title, the Add button and
 * the error row from m_isValidating and m_error. add sets m_isValidating and starts addKey or
 * storeKey. The store's answer reaches finishAdd only if the sheet still exists. finishAdd either
 * shows the error and stays open, or clears the secret, announces success, emits added, runs the
 * callback and closes. done deletes the sheet later unless a check is still running; in that case
 * finishAdd deletes it when the answer arrives.
 */
#include "Ferrowind/AddKeyView.h"

#include "Ferrowind/SheetKit.h"
#include "Ferrowind/KeyStore.h"
#include "Ferrowind/PaneToolbar.h"

#include <QAccessible>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

using namespace SheetKit;

namespace {

// Caption shown above each field, in a slightly smaller, medium-weight font.
QLabel* fieldCaption(const QString& text, QWidget* parent)
{
    QLabel* caption = secondaryLabel(text, parent, false);
    scaleFont(caption, 0.95, QFont::Medium);
    return caption;
}

// Strips only spaces and tabs from the ends, unlike QString::trimmed; for example "\t key \n"
// becomes "key \n", because the trailing newline stops the scan from the end.
QString trimmedOfBlanks(const QString& text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
    while (start < end && blank(text.at(start)))
        ++start;
    while (end > start && blank(text.at(end - 1)))
        --end;
    return text.mid(start, end - start);
}

} // namespace

AddKeyView::AddKeyView(KeyStore& store, std::optional<Known> known, bool switchesToNewKey,
                       std::function<void(const QString&)> onFinished, QWidget* parent)
    : QDialog(parent)
    , m_store(store)
    , m_known(std::move(known))
    , m_switchesToNewKey(switchesToNewKey)
    , m_onFinished(std::move(onFinished))
{
    setObjectName(QStringLiteral("addKeySheet"));
    setWindowModality(Qt::WindowModal);
    setFixedWidth(540);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(20);

    auto* heading = new QVBoxLayout;
    heading->setSpacing(6);
    m_title = textLabel(QString(), this);
    m_title->setObjectName(QStringLiteral("title"));
    scaleFont(m_title, 1.35, QFont::DemiBold);
    heading->addWidget(m_title);
    QLabel* intro = secondaryLabel(QStringLiteral("Paste an Application Key. It is checked against B2 before being "
                                                  "saved, and stored only in the secret store."),
                                   this);
    heading->addWidget(intro);
    column->addLayout(heading);

    auto* fields = new QVBoxLayout;
    fields->setSpacing(14);
    // Each control gets its own vertical box with its caption on top, and the box is appended to
    // the fields column.
    auto addField = [&](const QString& caption, QWidget* control) {
        auto* box = new QVBoxLayout;
        box->setSpacing(4);
        box->addWidget(fieldCaption(caption, this));
        box->addWidget(control);
        fields->addLayout(box);
    };
    m_label = new QLineEdit(this);
    m_label->setObjectName(QStringLiteral("keyName"));
    m_label->setPlaceholderText(QStringLiteral("As named in B2"));
    m_label->setToolTip(QStringLiteral("Any name you like. Using the name from Backblaze keeps the two lists matching"));
    addField(QStringLiteral("keyName"), m_label);

    m_keyID = new QLineEdit(this);
    m_keyID->setObjectName(QStringLiteral("keyID"));
    m_keyID->setPlaceholderText(QStringLiteral("0021234000000000000000001"));
    setMonospaced(m_keyID);
    addField(QStringLiteral("keyID"), m_keyID);

    auto* secretRow = new QWidget(this);
    auto* secretLayout = new QHBoxLayout(secretRow);
    secretLayout->setContentsMargins(0, 0, 0, 0);
    secretLayout->setSpacing(6);
    m_secret = new QLineEdit(secretRow);
    m_secret->setObjectName(QStringLiteral("applicationKey"));
    m_secret->setEchoMode(QLineEdit::Password);
    setMonospaced(m_secret);
    secretLayout->addWidget(m_secret, 1);
    // The eye button flips whatever state secretRevealed reads from the echo mode, so the icon,
    // tooltip and field stay in step.
    m_reveal = symbolButton(QStringLiteral("eye"), QStringLiteral("Show the key"), [this] { setRevealed(!secretRevealed()); },
                            secretRow);
    m_reveal->setObjectName(QStringLiteral("reveal"));
    secretLayout->addWidget(m_reveal);
    addField(QStringLiteral("applicationKey"), secretRow);
    column->addLayout(fields);

    // symbolText fills m_errorLabel through the out pointer. The row stays hidden until refresh
    // finds an error.
    m_errorRow = symbolText(QStringLiteral("exclamationmark.triangle.fill"), QString(), brickRed(), this, &m_errorLabel);
    m_errorLabel->setObjectName(QStringLiteral("error"));
    m_errorRow->hide();
    column->addWidget(m_errorRow);

    // Carries the "Key added" announcement for assistive technology.
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("status"));
    m_status->setAccessibleName(QStringLiteral("status"));
    m_status->hide();
    column->addWidget(m_status);

    auto* buttons = new QHBoxLayout;
    auto* link = new QLabel(this);
    link->setObjectName(QStringLiteral("createKeyLink"));
    link->setTextFormat(Qt::RichText);
    link->setText(QStringLiteral("<a href=\"%1\">Create a key in Backblaze</a>").arg(applicationKeysPage().toString()));
    link->setOpenExternalLinks(true);
    link->setTextInteractionFlags(Qt::TextBrowserInteraction);
    buttons->addWidget(link);
    buttons->addStretch(1);
    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    m_cancel->setAutoDefault(false);
    buttons->addWidget(m_cancel);
    m_add = new QPushButton(QStringLiteral("Add Key"), this);
    m_add->setObjectName(QStringLiteral("add"));
    m_add->setDefault(true);
    buttons->addWidget(m_add);
    column->addLayout(buttons);

    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_add, &QPushButton::clicked, this, &AddKeyView::add);
    connect(m_keyID, &QLineEdit::textChanged, this, &AddKeyView::refresh);
    connect(m_secret, &QLineEdit::textChanged, this, &AddKeyView::refresh);
    connect(&m_store, &KeyStore::keysChanged, this, &AddKeyView::refresh);

    // A known key's ID comes from the caller and is locked, leaving only the secret and the name
    // to fill in.
    if (m_known) {
        m_keyID->setText(m_known->keyID);
        m_keyID->setEnabled(false);
        m_label->setText(m_known->name);
    }
    // Brings the title, the Add button and the error row in line with the starting state before
    // the first show.
    refresh();
}

AddKeyView::~AddKeyView() = default;

QUrl AddKeyView::applicationKeysPage()
{
    return QUrl(QStringLiteral("https://secure.backblaze.com/app_keys.htm"));
}

// canAdd relies on this, so a field holding only spaces or tabs counts as empty.
bool AddKeyView::hasTextBesidesBlanks(const QString& text)
{
    return !trimmedOfBlanks(text).isEmpty();
}

bool AddKeyView::canAdd() const
{
    // m_isValidating also blocks a second add while a check is in flight.
    return hasTextBesidesBlanks(m_keyID->text()) && hasTextBesidesBlanks(m_secret->text()) && !m_isValidating;
}

QString AddKeyView::title() const
{
    // With no stored keys the sheet is the first connection. Because keysChanged triggers refresh,
    // the title follows the store while the sheet is open.
    return m_store.keys().isEmpty() ? QStringLiteral("Connect to Backblaze B2") : QStringLiteral("Add a Key");
}

QString AddKeyView::errorText() const
{
    return m_error.value_or(QString());
}

bool AddKeyView::secretRevealed() const
{
    return m_secret->echoMode() == QLineEdit::Normal;
}

void AddKeyView::setRevealed(bool revealed)
{
    m_secret->setEchoMode(revealed ? QLineEdit::Normal : QLineEdit::Password);
    m_reveal->setIcon(tintedIcon(revealed ? QStringLiteral("eye.slash") : QStringLiteral("eye"),
                                 palette().color(QPalette::PlaceholderText)));
    const QString help = revealed ? QStringLiteral("Hide the key") : QStringLiteral("Show the key");
    m_reveal->setToolTip(help);
    m_reveal->setAccessibleName(help);
}

void AddKeyView::refresh()
{
    m_title->setText(title());
    setWindowTitle(title());
    m_add->setEnabled(canAdd());
    m_add->setText(m_isValidating ? QStringLiteral("Checking…") : QStringLiteral("Add Key"));
    const QString error = errorText();
    // Relayout happens only when the row's visibility or text actually changes, so keystrokes do
    // not call fitHeight each time. isVisibleTo compares against the row's own flag even while the
    // sheet itself is hidden.
    if (m_errorRow->isVisibleTo(this) != m_error.has_value() || m_errorLabel->text() != error) {
        m_errorLabel->setText(error);
        m_errorRow->setVisible(m_error.has_value());
        // The sheet grows for the error's lines rather than squeezing the fields above them.
        fitHeight(this);
    }
}

void AddKeyView::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // With the ID and name already filled in, the secret is the only field left to type.
    if (m_known)
        m_secret->setFocus();
}

void AddKeyView::add()
{
    // Returns quietly when a field is blank or a check is already running.
    if (!canAdd())
        return;
    m_isValidating = true;
    m_error.reset();
    refresh();
    const QString keyID = m_keyID->text();
    const QString secret = m_secret->text();
    const QString label = m_label->text();
    // The store answers later. This guard turns the callback into a no-op if the sheet has been
    // destroyed by then.
    QPointer<AddKeyView> self(this);
    // The store receives the raw text, but finishAdd and the added signal get the ID with all
    // surrounding whitespace removed.
    const QString storedID = keyID.trimmed();
    // addKey also makes the new key current and hands back a session, which is ignored here.
    // storeKey only saves the key.
    if (m_switchesToNewKey) {
        m_store.addKey(keyID, secret, label, [self, storedID](std::shared_ptr<B2Session>, std::exception_ptr error) {
            if (self)
                self->finishAdd(storedID, error);
        });
    } else {
        m_store.storeKey(keyID, secret, label, [self, storedID](std::exception_ptr error) {
            if (self)
                self->finishAdd(storedID, error);
        });
    }
}

void AddKeyView::finishAdd(const QString& keyID, std::exception_ptr error)
{
    // Cleared first so refresh re-enables Add and restores its label on both paths.
    m_isValidating = false;
    if (error) {
        // Only a key ID taken from Backblaze's own list is known to be right; a typed one may be the mistake.
        m_error = KeyStore::addErrorMessage(error, m_known.has_value());
        refresh();
        Q_EMIT failed();
        if (!isVisible())
            deleteLater(); // cancelled meanwhile: nobody reads the message
        return;
    }
    m_secret->clear(); // the secret leaves the sheet as soon as it is stored
    m_status->setText(QStringLiteral("Key added"));
    QAccessibleEvent announcement(m_status, QAccessible::Alert);
    QAccessible::updateAccessibility(&announcement);
    // Copied before emitting, so the callback still runs even if a slot connected to added
    // replaces m_onFinished.
    const auto finished = m_onFinished;
    Q_EMIT added(keyID);
    if (finished)
        finished(keyID);
    // A sheet cancelled during the check was hidden by done but kept alive, so it is deleted here
    // instead.
    if (isVisible())
        accept();
    else
        deleteLater();
    // Resets the button text from "Checking…". deleteLater leaves the object valid until the event
    // loop runs.
    refresh();
}

void AddKeyView::done(int result)
{
    // done hides the sheet in every case; deletion waits while a check runs, so the store's answer
    // still finds a live sheet.
    QDialog::done(result);
    // A running add keeps the hidden sheet alive until the key store answers.
    if (!m_isValidating)
        deleteLater();
}
