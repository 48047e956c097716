#pragma once

#include <QString>
#include <QWidget>

#include <optional>
#include <utility>

class QFormLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;

// The rows every form and sheet uses: a label on the leading side (with an information symbol whose
// tooltip is the help text, when there is help), the control or value on the trailing side, and an
// optional line of description under it in small secondary text. Each row adds itself to the form it is
// given; texts are shown exactly as passed.

// The leading side of a row.
QWidget* formRowLabel(const QString& label, const std::optional<QString>& help, QWidget* parent = nullptr);

// A labelled row with any control, stretched to the width offered; the description aligns leading.
class FormField : public QWidget {
    Q_OBJECT

public:
    FormField(QFormLayout* form, const QString& label, QWidget* control,
              const std::optional<QString>& description = std::nullopt,
              const std::optional<QString>& help = std::nullopt);

    QWidget* labelWidget() const { return m_label; }
    QWidget* control() const { return m_control; }

private:
    QWidget* m_label = nullptr;
    QWidget* m_control = nullptr;
};

// A labelled read-only value the person can select and copy; value and description align trailing.
class FormStatic : public QWidget {
    Q_OBJECT

public:
    FormStatic(QFormLayout* form, const QString& label, const QString& value,
               const std::optional<QString>& description = std::nullopt, bool monospaced = false,
               bool secondary = false);

    QLabel* valueLabel() const { return m_value; }

private:
    QLabel* m_value = nullptr;
};

// A labelled entry field of a fixed width, with an optional prefix before it and a unit after it.
class FormValue : public QWidget {
    Q_OBJECT

public:
    FormValue(QFormLayout* form, const QString& label, const std::optional<QString>& prefix, const QString& unit,
              const std::optional<QString>& help, int width, QLineEdit* field);

    QWidget* labelWidget() const { return m_label; }

private:
    QWidget* m_label = nullptr;
};

// A labelled text field of one line, or growing from the lower to the upper bound of `lines`.
class FormTextField : public FormField {
    Q_OBJECT

public:
    FormTextField(QFormLayout* form, const QString& label, const QString& text, const QString& prompt,
                  const std::optional<QString>& description = std::nullopt,
                  const std::optional<QString>& help = std::nullopt, std::pair<int, int> lines = {1, 1});

    QString text() const;
    void setText(const QString& text);
    bool isMultiLine() const { return m_multiLine != nullptr; }
    QWidget* editor() const;

Q_SIGNALS:
    void textChanged(const QString& text);

private:
    void fitLines();

    QLineEdit* m_singleLine = nullptr;
    QPlainTextEdit* m_multiLine = nullptr;
    std::pair<int, int> m_lines;
};
