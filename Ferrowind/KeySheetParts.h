#pragma once

#include <QColor>
#include <QIcon>
#include <QLabel>
#include <QObject>
#include <QPixmap>
#include <QString>

#include <functional>
#include <optional>

class QFrame;
class QToolButton;
class QWidget;

// Small pieces the key sheets and the keys pane share: colours, label styles, copying to the clipboard.
namespace KeySheetParts {

inline const QString kOpenQuote = QStringLiteral("\u201C");
inline const QString kCloseQuote = QStringLiteral("\u201D");

QColor orange();
QColor red();

// The thin horizontal line between a sheet's header, body and footer.
QFrame* sheetDivider(QWidget* parent);
// A plain-text label that wraps and can be selected with the mouse.
QLabel* textLabel(const QString& text, QWidget* parent = nullptr, bool wrap = true);
// The same in the secondary colour.
QLabel* secondaryLabel(const QString& text, QWidget* parent = nullptr, bool wrap = true);
// Scales a widget's font (1.0 keeps it), optionally bold or semibold.
void scaleFont(QWidget* widget, qreal factor, std::optional<QFont::Weight> weight = std::nullopt);
void setTextColor(QWidget* widget, const QColor& color);
void setMonospaced(QWidget* widget);
// An icon and a wrapping text beside it, in `color` when one is given.
QWidget* symbolText(const QString& symbol, const QString& text, std::optional<QColor> color, QWidget* parent = nullptr,
                    QLabel** textOut = nullptr);
// A borderless button showing only the symbol, with `help` as its tooltip.
QToolButton* symbolButton(const QString& symbol, const QString& help, std::function<void()> action,
                          QWidget* parent = nullptr);
// The symbol drawn in one colour.
QPixmap tintedSymbol(const QString& symbol, int side, const QColor& color);
QIcon tintedIcon(const QString& symbol, const QColor& color);
// A capsule tag ("in use", "v4 only"): small text on a tinted rounded background.
QLabel* tag(const QString& text, const QColor& textColor, const QColor& fill, const QString& help,
            QWidget* parent = nullptr);

// Empties the clipboard, then puts the text on it as plain text.
void copyPlainText(const QString& text);
// A value on one line, shortened in the middle, with a borderless copy button ("Copy " + label, object name
// "copy." + label) that puts the whole value on the clipboard.
QWidget* copyableValue(const QString& label, const QString& value, bool monospaced, QWidget* parent);
// Copies a secret: marked so clipboard managers keep no history of it, and cleared after `clearAfterMs` unless
// the clipboard holds something else by then. `afterCheck` runs once that check has run, while `context` lives.
void copySecret(const QString& text, int clearAfterMs, QObject* context = nullptr,
                std::function<void()> afterCheck = {});

} // namespace KeySheetParts

// A one-line label that shortens its text in the middle to fit, keeping the whole text for copying.
class MiddleElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit MiddleElidedLabel(const QString& text = {}, QWidget* parent = nullptr);
    void setFullText(const QString& text);
    const QString& fullText() const { return m_full; }
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();
    QString m_full;
};
