/*
 * Asks the user to confirm removing a given list of shared keys from the secret store, then
 * removes them. The constructor lays out the warning, the names, a field for the typed word and
 * the buttons; refresh enables Remove only while the field confirms and no removal runs, and shows
 * any stored error. removeKeys hands the store call to ConfirmedWork, whose completion logs the
 * outcome, raises the context's keys tick and, if the sheet still exists, either shows the error
 * or calls onRemoved and accepts.
 */
#include "Ferrowind/RemoveSharedKeysSheet.h"

#include "Ferrowind/ActivityLog.h"
#include "Ferrowind/AppContext.h"
#include "Ferrowind/ConfirmedWork.h"
#include "Ferrowind/FormRows.h"
#include "Ferrowind/SheetKit.h"
#include "Ferrowind/KeyStore.h"

#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

using namespace SheetKit;

namespace {

QString shownName(const Keychain::SharedKey& key)
{
    // A key without a name shows its ID, so every row has text.
    return key.name.value_or(key.id);
}

} // namespace

QString RemoveSharedKeysSheet::sharedKeysRemainingText(int count)
{
    // Only exactly 1 takes the singular; 0 reads "0 keys are".
    if (count == 1)
        return QStringLiteral("1 key is still marked as shared in the secret store.");
    return QString::number(count) + QStringLiteral(" keys are still marked as shared in the secret store.");
}

QString RemoveSharedKeysSheet::sharedKeysRemovedText(int count)
{
    if (count == 1)
        return QStringLiteral("Removed 1 shared key from the secret store");
    return QStringLiteral("Removed ") + QString::number(count) + QStringLiteral(" shared keys from the secret store");
}

bool RemoveSharedKeysSheet::confirms(const QString& typed)
{
    // Case and surrounding spaces are ignored: " Remove " confirms, "removed" does not.
    return typed.trimmed().toLower() == QStringLiteral("remove");
}

RemoveSharedKeysSheet::RemoveSharedKeysSheet(std::vector<Keychain::SharedKey> keys, std::function<void()> onRemoved,
                                             Services services, QWidget* parent)
    : QDialog(parent)
    , m_keys(std::move(keys))
    , m_onRemoved(std::move(onRemoved))
    , m_services(services)
{
    setObjectName(QStringLiteral("removeSharedKeysSheet"));
    setWindowTitle(title());
    setWindowModality(Qt::WindowModal);
    setFixedWidth(420);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(20, 20, 20, 12);
    header->setSpacing(8);
    auto* symbol = new QLabel(this);
    symbol->setPixmap(tintedSymbol(QStringLiteral("exclamationmark.triangle.fill"), 18, amber()));
    header->addWidget(symbol, 0, Qt::AlignTop);
    QLabel* heading = textLabel(title(), this);
    heading->setObjectName(QStringLiteral("title"));
    scaleFont(heading, 1.05, QFont::Bold);
    header->addWidget(heading, 1);
    column->addLayout(header);

    auto* body = new QVBoxLayout;
    body->setContentsMargins(20, 0, 20, 12);
    body->setSpacing(10);
    auto* listBox = new QGroupBox(this);
    auto* list = new QVBoxLayout(listBox);
    // One label per key in the given order; listedNames returns the same texts in the same order.
    for (const auto& key : m_keys)
        list->addWidget(textLabel(shownName(key), listBox));
    body->addWidget(listBox);
    auto* explainBox = new QGroupBox(this);
    auto* explain = new QVBoxLayout(explainBox);
    QLabel* explanationLabel = textLabel(explanation(), explainBox);
    explanationLabel->setObjectName(QStringLiteral("explanation"));
    explain->addWidget(explanationLabel);
    explain->addWidget(symbolText(QStringLiteral("exclamationmark.triangle.fill"),
                                  QStringLiteral("None of this can be undone: Backblaze shows a key's secret only once."),
                                  brickRed(), explainBox));
    body->addWidget(explainBox);
    auto* confirmBox = new QGroupBox(this);
    auto* confirm = new QVBoxLayout(confirmBox);
    QLabel* instructionLabel = textLabel(instruction(), confirmBox);
    instructionLabel->setObjectName(QStringLiteral("instruction"));
    confirm->addWidget(instructionLabel);
    auto* form = new QFormLayout;
    auto* field = new FormTextField(form, QStringLiteral("Confirm"), QString(), QStringLiteral("remove"));
    m_typed = qobject_cast<QLineEdit*>(field->editor());
    m_typed->setObjectName(QStringLiteral("confirm"));
    confirm->addLayout(form);
    body->addWidget(confirmBox);
    column->addLayout(body);

    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    column->addWidget(line);

    auto* bottom = new QHBoxLayout;
    bottom->setContentsMargins(20, 14, 20, 14);
    m_errorLabel = textLabel(QString(), this);
    m_errorLabel->setObjectName(QStringLiteral("error"));
    setTextColor(m_errorLabel, brickRed());
    scaleFont(m_errorLabel, 0.9);
    // Holds at most three lines of text, so a long error cannot stretch the fixed-width sheet
    // downward.
    m_errorLabel->setMaximumHeight(m_errorLabel->fontMetrics().lineSpacing() * 3 + 2);
    bottom->addWidget(m_errorLabel, 1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    // Neither button is auto-default, so Return does not press either one.
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    bottom->addWidget(cancel);
    m_remove = new QPushButton(QStringLiteral("Remove Shared Keys"), this);
    m_remove->setObjectName(QStringLiteral("remove"));
    m_remove->setAutoDefault(false);
    // Styled only while enabled, so the disabled button keeps the platform's look until the word
    // is typed.
    m_remove->setStyleSheet(QStringLiteral("QPushButton:enabled { background: %1; color: white; border-radius: 4px; "
                                           "padding: 4px 12px; }")
                                .arg(brickRed().name()));
    connect(m_remove, &QPushButton::clicked, this, &RemoveSharedKeysSheet::removeKeys);
    bottom->addWidget(m_remove);
    column->addLayout(bottom);

    // Return in the field presses nothing: removing takes the button itself.
    connect(m_typed, &QLineEdit::returnPressed, this, [] {});
    connect(m_typed, &QLineEdit::textChanged, this, &RemoveSharedKeysSheet::refresh);
    // Run once now so the button starts disabled and the error label hidden.
    refresh();
}

RemoveSharedKeysSheet::~RemoveSharedKeysSheet() = default;

QString RemoveSharedKeysSheet::title() const
{
    // Any count other than 1, including 0, takes the plural wording.
    return m_keys.size() == 1 ? QStringLiteral("Remove the shared key from the secret store?")
                              : QStringLiteral("Remove the shared keys from the secret store?");
}

QString RemoveSharedKeysSheet::explanation() const
{
    if (m_keys.size() == 1)
        return QStringLiteral("It is removed from this computer's secret store, where it is marked as shared. The key "
                              "stays valid at Backblaze; only Ferrowind's copy of its secret goes. Copies not marked "
                              "as shared stay.");
    return QStringLiteral("They are removed from this computer's secret store, where they are marked as shared. The keys "
                          "stay valid at Backblaze; only Ferrowind's copy of each secret goes. Copies not marked as "
                          "shared stay.");
}

QString RemoveSharedKeysSheet::instruction() const
{
    return m_keys.size() == 1 ? QStringLiteral("If you still want to remove it, type remove.")
                              : QStringLiteral("If you still want to remove them, type remove.");
}

QStringList RemoveSharedKeysSheet::listedNames() const
{
    QStringList names;
    for (const auto& key : m_keys)
        names << shownName(key);
    return names;
}

void RemoveSharedKeysSheet::refresh()
{
    // Also disabled while a removal runs, so a second click cannot start a second one.
    m_remove->setEnabled(confirms(m_typed->text()) && !m_removing);
    m_errorLabel->setText(m_error.value_or(QString()));
    m_errorLabel->setVisible(m_error.has_value());
}

void RemoveSharedKeysSheet::removeKeys()
{
    // Repeats refresh's test, so a call that arrives while the button should be disabled does
    // nothing.
    if (!confirms(m_typed->text()) || m_removing)
        return;
    // A previous failure's message is cleared and the button disabled before the work starts.
    m_error.reset();
    m_removing = true;
    refresh();
    // The IDs are copied out now because the work and its completion can outlive the sheet and
    // m_keys with it.
    QStringList ids;
    for (const auto& key : m_keys)
        ids << key.id;
    Keychain* keychain = &m_services.keychain;
    // The completion may run after these are gone, so log and context are held by QPointer and
    // checked before each use.
    QPointer<ActivityLog> log(&m_services.log);
    QPointer<AppContext> context(&m_services.context);
    // Only the keys the sheet names: an item shared after the list was read was never shown, so it stays. The
    // removal belongs to the process: closing the sheet or its window neither stops it nor loses its log line.
    auto removed = std::make_shared<std::vector<Keychain::SharedKey>>();
    QPointer<RemoveSharedKeysSheet> self(this);
    ConfirmedWork::shared().start(
        ConfirmedWork::Kind::keyChange,
        [keychain, ids, removed] { *removed = keychain->removeSharedKeys(Keychain::keyService, ids); },
        [self, keychain, log, context, removed](std::exception_ptr error) {
            // The failure is logged even when the sheet has closed; a live sheet re-enables its
            // button and shows the error, staying open for another try.
            if (error) {
                const QString text = KeyStore::errorText(error);
                if (log)
                    log->record(nuvelo::B2LogLevel::error, QStringLiteral("keys"),
                                QStringLiteral("Could not remove the shared keys"), text);
                if (!self)
                    return;
                self->m_removing = false;
                self->m_error = text;
                self->refresh();
                Q_EMIT self->removalFinished();
                return;
            }
            QStringList names, gone;
            for (const auto& key : *removed) {
                names << shownName(key);
                gone << key.id;
            }
            // Given only the IDs that came back as removed.
            keychain->forgetKeysLeftShared(gone);
            if (log)
                log->record(nuvelo::B2LogLevel::warning, QStringLiteral("keys"),
                            sharedKeysRemovedText(static_cast<int>(removed->size())), names.join(QStringLiteral(", ")));
            // Raised even when the sheet is gone, since the secret store changed regardless.
            if (context)
                context->raiseKeysChangedTick();
            if (!self)
                return;
            self->m_removing = false;
            // onRemoved runs before removalFinished and accept, so the opener learns of the
            // removal before the sheet closes.
            if (self->m_onRemoved)
                self->m_onRemoved();
            Q_EMIT self->removalFinished();
            self->accept();
        });
}
