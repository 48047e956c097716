#pragma once

#include "Nuvelo/account/B2ApplicationKey.h"

#include <QDialog>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class KeyStore;
class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;

// Shows a newly created key's secret the one time B2 hands it out. Done is the only way out, and only once the
// secret was copied or its safekeeping confirmed; Done can also store the key in Ferrowind without switching to it.
class CreatedKeyView : public QDialog {
    Q_OBJECT
public:
    CreatedKeyView(nuvelo::B2CreatedApplicationKey created, KeyStore* store, std::function<void()> onDismiss,
                   QWidget* parent = nullptr);
    ~CreatedKeyView() override;

    void copyValue(const QString& text, bool isSecret);
    void copyAll();
    void finish();
    QString allText() const;

    bool copiedSecret() const { return m_copiedSecret; }
    bool isAdding() const { return m_isAdding; }
    const std::optional<QString>& addError() const { return m_addError; }
    QCheckBox* acknowledgement() const { return m_acknowledged; }
    QCheckBox* addToFerrowind() const { return m_addToFerrowind; }
    QPushButton* doneButton() const { return m_done; }

    // Escape and the window's close do nothing: the secret would be gone for good. Only a confirmed quit closes it.
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void refresh();

    nuvelo::B2CreatedApplicationKey m_created;
    QPointer<KeyStore> m_store;
    std::function<void()> m_onDismiss;
    bool m_copiedSecret = false;
    bool m_isAdding = false;
    bool m_dismissed = false;
    std::optional<QString> m_addError;

    QCheckBox* m_addToFerrowind = nullptr;
    QCheckBox* m_acknowledged = nullptr;
    QWidget* m_errorRow = nullptr;
    QLabel* m_errorLabel = nullptr;
    QProgressBar* m_progress = nullptr;
    QPushButton* m_done = nullptr;
};
