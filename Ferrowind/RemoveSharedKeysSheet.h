#pragma once

#include "Ferrowind/BackgroundTask.h"
#include "Ferrowind/Keychain.h"

#include <QDialog>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

class ActivityLog;
class AppContext;
class QLabel;
class QLineEdit;
class QPushButton;

// Removes the key items marked as shared in the secret store, after the user has typed the word remove. Only the
// items it lists go; keys stay valid at Backblaze, and items not marked as shared stay.
class RemoveSharedKeysSheet : public QDialog {
    Q_OBJECT
public:
    struct Services {
        Keychain& keychain;
        ActivityLog& log;
        AppContext& context;
    };

    RemoveSharedKeysSheet(std::vector<Keychain::SharedKey> keys, std::function<void()> onRemoved, Services services,
                          QWidget* parent = nullptr);
    ~RemoveSharedKeysSheet() override;

    static QString sharedKeysRemainingText(int count);
    static QString sharedKeysRemovedText(int count);
    static bool confirms(const QString& typed);

    QString title() const;
    QString explanation() const;
    QString instruction() const;
    QStringList listedNames() const;
    const std::optional<QString>& error() const { return m_error; }
    QLineEdit* confirmationField() const { return m_typed; }
    QPushButton* removeButton() const { return m_remove; }
    bool isRemoving() const { return m_removing; }

    void removeKeys();

Q_SIGNALS:
    void removalFinished();

private:
    void refresh();

    std::vector<Keychain::SharedKey> m_keys;
    std::function<void()> m_onRemoved;
    Services m_services;
    std::optional<QString> m_error;
    bool m_removing = false;
    QLineEdit* m_typed = nullptr;
    QLabel* m_errorLabel = nullptr;
    QPushButton* m_remove = nullptr;
};
