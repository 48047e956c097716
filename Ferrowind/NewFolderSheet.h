#pragma once

#include <QDialog>
#include <QString>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

// Why a typed folder name cannot be used.
enum class FolderNameProblem { empty, containsSlash, tooLong, invalidCharacter };

inline constexpr int folderNameByteLimit = 250;
inline constexpr int folderPathByteLimit = 1024; // the placeholder's whole name

// The name, trimmed, tested in order: empty, a slash, a control character, over 250 UTF-8 bytes, a placeholder
// path (prefix + name + "/.bzEmpty") over 1,024 UTF-8 bytes. None when the name can be used.
std::optional<FolderNameProblem> validateFolderName(const QString& name, const QString& prefix);
// True when a Unicode scalar of the text is below 32 or is 127.
bool containsControlCharacter(const QString& text);
// The line under the field: the rule a name breaks, else where the folder will be made.
QString folderLocationLine(const QString& name, const QString& prefix, const QString& bucketName);

// The window-modal sheet in which the user names a new folder. "Create" (the default button) and Return act
// only while the name is acceptable; Escape and "Cancel" close it. The sheet closes before `create` runs with
// the name as typed.
class NewFolderSheet : public QDialog {
    Q_OBJECT
public:
    NewFolderSheet(QString bucketName, QString prefix, std::function<void(const QString& name)> create,
                   QWidget* parent = nullptr);

    QLineEdit* nameField() const { return m_name; }
    QLabel* locationLabel() const { return m_location; }
    QPushButton* createButton() const { return m_create; }
    QPushButton* cancelButton() const { return m_cancel; }

private:
    void refresh();
    void confirm();

    QString m_bucketName;
    QString m_prefix;
    std::function<void(const QString&)> m_createAction;
    QLineEdit* m_name;
    QLabel* m_location;
    QPushButton* m_create;
    QPushButton* m_cancel;
};
