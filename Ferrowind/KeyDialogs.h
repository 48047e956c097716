#pragma once

#include <QDialog>
#include <QString>

#include <functional>
#include <optional>

class KeyStore;
class QLineEdit;
class QMessageBox;
class QWidget;

// The main window's key and account dialogs. Each opens window-modal without blocking; its buttons call the
// given actions, and `onClose` runs once however it ends.
namespace KeyDialogs {

QString revokedTitle(int count);
QString renameTitle(const QString& name);
QString renameKeyMessage(bool isMaster);
QString renameAccountMessage();
QString removeSharedTitle(const QString& label);
QString removeSharedMessage();
QString removeKeyTitle(const QString& label);
QString removeKeyMessage(const QString& label);

QMessageBox* openRevokedRemoval(QWidget* parent, int count, const QString& message, std::function<void()> onRemove,
                                std::function<void()> onClose);
QDialog* openAccountRename(QWidget* parent, const QString& from, const QString& text,
                           std::function<void(const QString&)> onRename, std::function<void()> onClose);
QDialog* openKeyRename(QWidget* parent, const QString& label, const QString& text, bool isMaster,
                       const std::optional<QString>& backblazeName, std::function<void(const QString&)> onRename,
                       std::function<void()> onUseBackblazeName, std::function<void()> onClose);
QMessageBox* openSharedRemoval(QWidget* parent, const QString& label, std::function<void()> onRemove,
                               std::function<void()> onClose);
// Removing a key that only this computer holds also deletes its secret for good; asked first.
QMessageBox* openKeyRemoval(QWidget* parent, const QString& label, std::function<void()> onRemove,
                            std::function<void()> onClose);

} // namespace KeyDialogs

// The least add-key form the window needs: key ID, application key and an optional name; checks the key with
// Backblaze, stores it and makes it the window's session.
class AddKeyDialog : public QDialog {
    Q_OBJECT
public:
    AddKeyDialog(KeyStore& store, std::function<void(const QString& keyID)> onFinished, QWidget* parent = nullptr);

    QLineEdit* keyIDField() const { return m_keyID; }
    QLineEdit* secretField() const { return m_secret; }
    QLineEdit* nameField() const { return m_name; }
    QString errorText() const;
    void submit();

Q_SIGNALS:
    void failed();

private:
    KeyStore& m_store;
    std::function<void(const QString&)> m_onFinished;
    QLineEdit* m_keyID;
    QLineEdit* m_secret;
    QLineEdit* m_name;
    class QLabel* m_error;
    class QPushButton* m_add;
};
