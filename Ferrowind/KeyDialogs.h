#pragma once

#include <QDialog>
#include <QString>

#include <functional>
#include <optional>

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
