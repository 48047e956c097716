#pragma once

#include <QDialog>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

class KeyStore;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

// The sheet that adds a pasted key: checked against B2 by the key store, then stored (and, when asked, made the
// key in use). Cancel closes it at once, but an add already running still finishes: the sheet stays alive,
// hidden, until the key store answers, so the caller's completion runs and the window never stays half-switched.
class AddKeyView : public QDialog {
    Q_OBJECT
public:
    // A key Backblaze already lists: its ID is fixed and its name is the starting label.
    struct Known {
        QString keyID;
        QString name;
    };

    AddKeyView(KeyStore& store, std::optional<Known> known, bool switchesToNewKey,
               std::function<void(const QString& keyID)> onFinished, QWidget* parent = nullptr);
    ~AddKeyView() override;

    static QUrl applicationKeysPage();
    // Only spaces and tabs around the text count as empty; line breaks do not.
    static bool hasTextBesidesBlanks(const QString& text);

    bool canAdd() const;
    bool isValidating() const { return m_isValidating; }
    QString title() const;
    // The message of the last failed add; empty when there is none.
    QString errorText() const;
    bool secretRevealed() const;

    QLineEdit* labelField() const { return m_label; }
    QLineEdit* keyIDField() const { return m_keyID; }
    QLineEdit* secretField() const { return m_secret; }
    QToolButton* revealButton() const { return m_reveal; }
    QPushButton* addButton() const { return m_add; }

    // The action of the Add button.
    void add();
    void done(int result) override;

Q_SIGNALS:
    void failed();
    // After a successful add (also when the sheet was cancelled meanwhile).
    void added(const QString& keyID);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    void finishAdd(const QString& keyID, std::exception_ptr error);
    void setRevealed(bool revealed);

    KeyStore& m_store;
    std::optional<Known> m_known;
    bool m_switchesToNewKey;
    std::function<void(const QString&)> m_onFinished;
    bool m_isValidating = false;
    std::optional<QString> m_error;

    QLabel* m_title = nullptr;
    QLineEdit* m_label = nullptr;
    QLineEdit* m_keyID = nullptr;
    QLineEdit* m_secret = nullptr;
    QToolButton* m_reveal = nullptr;
    QWidget* m_errorRow = nullptr;
    QLabel* m_errorLabel = nullptr;
    QLabel* m_status = nullptr;
    QPushButton* m_add = nullptr;
    QPushButton* m_cancel = nullptr;
};
