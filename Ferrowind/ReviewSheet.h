#pragma once

#include <QDialog>
#include <QFrame>

#include <optional>

class FeedbackModel;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSplitter;

// The feedback form: name, a few words, permission to quote, an optional address, and Send. Window-modal on the
// window that asked; while a send runs it cannot be closed.
class ReviewSheet : public QDialog {
    Q_OBJECT
public:
    explicit ReviewSheet(FeedbackModel& model, QWidget* parent = nullptr);

    // Opens the one sheet on `window`, or brings forward the one already open.
    static ReviewSheet* present(FeedbackModel& model, QWidget* window);

    bool isSending() const { return m_sending; }
    const std::optional<QString>& error() const { return m_error; }
    QLineEdit* nameField() const { return m_name; }
    QPlainTextEdit* wordsField() const { return m_words; }
    QCheckBox* quoteBox() const { return m_quotable; }
    QLineEdit* emailField() const { return m_email; }
    QLabel* countCaption() const { return m_caption; }
    QLabel* errorLabel() const { return m_errorText; }
    QPushButton* sendButton() const { return m_send; }
    QPushButton* notNowButton() const { return m_notNow; }

    void send();
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void refresh();

    FeedbackModel& m_model;
    bool m_sending = false;
    std::optional<QString> m_error;
    QLineEdit* m_name = nullptr;
    QPlainTextEdit* m_words = nullptr;
    QCheckBox* m_quotable = nullptr;
    QLineEdit* m_email = nullptr;
    QLabel* m_caption = nullptr;
    QWidget* m_errorRow = nullptr;
    QLabel* m_errorText = nullptr;
    QPushButton* m_send = nullptr;
    QProgressBar* m_progress = nullptr;
    QPushButton* m_notNow = nullptr;
};

// The one-line card that asks for a review, shown above the detail column while the prompt condition holds.
class ReviewPrompt : public QFrame {
    Q_OBJECT
public:
    explicit ReviewPrompt(FeedbackModel& model, QWidget* parent = nullptr);

    // Puts a card above `detail`, which must be a widget of `splitter`.
    static ReviewPrompt* attach(FeedbackModel& model, QSplitter* splitter, QWidget* detail);

    QPushButton* writeButton() const { return m_write; }
    QPushButton* noThanksButton() const { return m_noThanks; }

private:
    void refresh();

    FeedbackModel& m_model;
    QPushButton* m_write = nullptr;
    QPushButton* m_noThanks = nullptr;
};
