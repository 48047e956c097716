/*
 * Builds the main window's key and account dialogs: warning boxes that confirm a removal, and
 * small dialogs with a name field for renaming. Each public open function builds its title and
 * message with the text functions above it, passes them to removalBox or nameDialog, sets an
 * object name, and opens the result window-modal without blocking. Every dialog deletes itself
 * when closed, so the returned pointer is good only until onClose has run. Button actions run from
 * signal connections; onClose is tied to the finished signal through closeOnce.
 */
#include "Ferrowind/KeyDialogs.h"


#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Curly quotes around names from outside, e.g. renameTitle("Work") gives Rename “Work”.
const QString kOpen = QStringLiteral("\u201C");
const QString kClose = QStringLiteral("\u201D");

// Runs `onClose` once when the dialog finishes, however it ends.
void closeOnce(QDialog* dialog, std::function<void()> onClose)
{
    // finished is emitted for accept, reject and any done() code, which covers Escape and the
    // window's close button; a null onClose is skipped, and because the dialog is the context
    // object the connection goes away with it.
    QObject::connect(dialog, &QDialog::finished, dialog, [onClose] {
        if (onClose)
            onClose();
    });
}

// Builds a warning box with a destructive button and Cancel, opens it and returns it; onRemove
// runs only for the destructive button, and onClose runs after every ending.
QMessageBox* removalBox(QWidget* parent, const QString& title, const QString& message, const QString& removeTitle,
                        std::function<void()> onRemove, std::function<void()> onClose)
{
    auto* box = new QMessageBox(parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(title);
    // Key labels and the revoked keys' names come from outside: shown as they are, never as markup.
    box->setTextFormat(Qt::PlainText);
    // The title is also the main text; the message goes below it as informative text.
    box->setText(title);
    box->setInformativeText(message);
    // setTextFormat on the box covers only the main label, so the informative label is looked up
    // by Qt's internal object name and set to plain text too; if no child has that name, this step
    // is skipped.
    if (auto* informative = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        informative->setTextFormat(Qt::PlainText);
    QPushButton* remove = box->addButton(removeTitle, QMessageBox::DestructiveRole);
    QPushButton* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    // Return keeps everything: removing is never the default.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    // buttonClicked fires for Cancel and for Escape too, so the comparison with remove keeps those
    // from removing.
    QObject::connect(box, &QMessageBox::buttonClicked, box, [remove, onRemove](QAbstractButton* clicked) {
        if (clicked == remove && onRemove)
            onRemove();
    });
    closeOnce(box, std::move(onClose));
    box->open();
    return box;
}

// A small dialog with a "Name" field and the buttons given, in order.
struct NameDialog {
    QDialog* dialog;
    QLineEdit* field;
    QDialogButtonBox* buttons;
};

// Builds the dialog without buttons, connections or opening; each caller adds its buttons, wires
// them and calls open. The field starts with text, and the object names "message" and "name" let
// the widgets be found by name.
NameDialog nameDialog(QWidget* parent, const QString& title, const QString& message, const QString& text)
{
    auto* dialog = new QDialog(parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(title);
    // Window-modal blocks only the parent's window, not the whole application.
    dialog->setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(dialog);
    auto* heading = new QLabel(title, dialog);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    heading->setTextFormat(Qt::PlainText);
    layout->addWidget(heading);
    auto* body = new QLabel(message, dialog);
    body->setObjectName(QStringLiteral("message"));
    body->setTextFormat(Qt::PlainText);
    body->setWordWrap(true);
    layout->addWidget(body);
    auto* form = new QFormLayout;
    auto* field = new QLineEdit(text, dialog);
    field->setObjectName(QStringLiteral("name"));
    form->addRow(QStringLiteral("Name"), field);
    layout->addLayout(form);
    auto* buttons = new QDialogButtonBox(dialog);
    layout->addWidget(buttons);
    dialog->setMinimumWidth(380);
    return {dialog, field, buttons};
}

} // namespace

namespace KeyDialogs {

// revokedTitle(1) gives "Remove 1 key Backblaze no longer has?", revokedTitle(3) "Remove 3 keys
// …"; every count other than 1, zero included, takes the plural.
QString revokedTitle(int count)
{
    return QStringLiteral("Remove ") + QString::number(count) + QStringLiteral(" key")
        + (count == 1 ? QString() : QStringLiteral("s")) + QStringLiteral(" Backblaze no longer has?");
}

QString renameTitle(const QString& name)
{
    return QStringLiteral("Rename ") + kOpen + name + kClose;
}

// For the master key an extra sentence comes first; the sentence about where the name is kept
// always follows.
QString renameKeyMessage(bool isMaster)
{
    QString text;
    if (isMaster)
        text = QStringLiteral("This is the account's Master Application Key. Backblaze does not name it, so the name "
                              "here is your own. ");
    return text + QStringLiteral("The name is stored on the key itself, in this computer's secret store.");
}

QString renameAccountMessage()
{
    return QStringLiteral("Backblaze does not name an account, so this name is your own. It is kept in this "
                          "computer's secret store.");
}

QString removeSharedTitle(const QString& label)
{
    return QStringLiteral("Remove the shared key ") + kOpen + label + kClose + QStringLiteral("?");
}

QString removeSharedMessage()
{
    return QStringLiteral("This key is marked as shared in this computer's secret store. Removing it deletes it from "
                          "the secret store here. The key still exists in Backblaze and can be entered again.");
}

QString removeKeyTitle(const QString& label)
{
    return QStringLiteral("Remove ") + kOpen + label + kClose + QStringLiteral(" from Ferrowind?");
}

QString removeKeyMessage(const QString& label)
{
    return QStringLiteral("Ferrowind forgets the application key of ") + kOpen + label + kClose
        + QStringLiteral(". The key stays at Backblaze, but Backblaze never shows its secret again: you can add it "
                         "back only from a copy you kept.");
}

QMessageBox* openRevokedRemoval(QWidget* parent, int count, const QString& message, std::function<void()> onRemove,
                                std::function<void()> onClose)
{
    auto* box = removalBox(parent, revokedTitle(count), message, QStringLiteral("Remove"), std::move(onRemove),
                           std::move(onClose));
    box->setObjectName(QStringLiteral("revokedKeysAlert"));
    return box;
}

// from is the current name shown in the title, and text fills the field. Rename hands the field's
// text to onRename unchecked, so an empty or unchanged name reaches it too, then accepts, which
// leads to onClose.
QDialog* openAccountRename(QWidget* parent, const QString& from, const QString& text,
                           std::function<void(const QString&)> onRename, std::function<void()> onClose)
{
    auto d = nameDialog(parent, renameTitle(from), renameAccountMessage(), text);
    d.dialog->setObjectName(QStringLiteral("accountRenameAlert"));
    d.buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    QPushButton* rename = d.buttons->addButton(QStringLiteral("Rename"), QDialogButtonBox::AcceptRole);
    // Return in the field presses Rename.
    rename->setDefault(true);
    // Only rejected is connected, not accepted: Rename's work lives in its clicked handler, which
    // reads the field and calls onRename before accept closes the dialog.
    QObject::connect(d.buttons, &QDialogButtonBox::rejected, d.dialog, &QDialog::reject);
    QLineEdit* field = d.field;
    QDialog* dialog = d.dialog;
    QObject::connect(rename, &QPushButton::clicked, dialog, [dialog, field, onRename] {
        if (onRename)
            onRename(field->text());
        dialog->accept();
    });
    closeOnce(dialog, std::move(onClose));
    dialog->open();
    return dialog;
}

// Same shape as openAccountRename, with an optional third button that runs onUseBackblazeName and
// accepts; that callback gets no text, so the caller applies the name itself.
QDialog* openKeyRename(QWidget* parent, const QString& label, const QString& text, bool isMaster,
                       const std::optional<QString>& backblazeName, std::function<void(const QString&)> onRename,
                       std::function<void()> onUseBackblazeName, std::function<void()> onClose)
{
    auto d = nameDialog(parent, renameTitle(label), renameKeyMessage(isMaster), text);
    d.dialog->setObjectName(QStringLiteral("keyRenameAlert"));
    QDialog* dialog = d.dialog;
    // The button appears only when a name exists and differs from the label: with label "backup"
    // and backblazeName "backup" it is left out.
    if (backblazeName && *backblazeName != label) {
        QPushButton* use = d.buttons->addButton(QStringLiteral("Use the name from Backblaze"),
                                                QDialogButtonBox::ActionRole);
        QObject::connect(use, &QPushButton::clicked, dialog, [dialog, onUseBackblazeName] {
            if (onUseBackblazeName)
                onUseBackblazeName();
            dialog->accept();
        });
    }
    d.buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    QPushButton* rename = d.buttons->addButton(QStringLiteral("Rename"), QDialogButtonBox::AcceptRole);
    rename->setDefault(true);
    QObject::connect(d.buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    QLineEdit* field = d.field;
    QObject::connect(rename, &QPushButton::clicked, dialog, [dialog, field, onRename] {
        if (onRename)
            onRename(field->text());
        dialog->accept();
    });
    closeOnce(dialog, std::move(onClose));
    dialog->open();
    return dialog;
}

QMessageBox* openSharedRemoval(QWidget* parent, const QString& label, std::function<void()> onRemove,
                               std::function<void()> onClose)
{
    auto* box = removalBox(parent, removeSharedTitle(label), removeSharedMessage(), QStringLiteral("Remove Everywhere"),
                           std::move(onRemove), std::move(onClose));
    box->setObjectName(QStringLiteral("sharedRemovalAlert"));
    return box;
}

QMessageBox* openKeyRemoval(QWidget* parent, const QString& label, std::function<void()> onRemove,
                            std::function<void()> onClose)
{
    auto* box = removalBox(parent, removeKeyTitle(label), removeKeyMessage(label), QStringLiteral("Remove"),
                           std::move(onRemove), std::move(onClose));
    box->setObjectName(QStringLiteral("keyRemovalAlert"));
    return box;
}

} // namespace KeyDialogs
