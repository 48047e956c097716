#pragma once

#include <QColor>
#include <QIcon>
#include <QLabel>
#include <QObject>
#include <QPixmap>
#include <QString>
#include <QStyle>

#include <functional>
#include <optional>

class QDialog;
class QFrame;
class QPushButton;
class QTimer;
class QToolButton;
class QVBoxLayout;
class QWidget;

// The view kit: the palette, and the pieces sheets and panes are drawn with (label styles, sections, the frame
// of a sheet that runs a job, fitting a sheet to its content, copying to the clipboard).
namespace SheetKit {

inline const QString kOpenQuote = QStringLiteral("\u201C");
inline const QString kCloseQuote = QStringLiteral("\u201D");

// ---- Palette ----
// What needs attention: warnings, a run stopped part-way, a public bucket.
QColor orange();
// Errors, refusals and destructive buttons.
QColor red();
// Done.
QColor green();
// The lighter warning and the duller error tone the key screens and the file inspector are drawn with.
QColor amber();
QColor brickRed();

// ---- Sheets that run a job (copy/move, bulk delete) ----
// A wrapping, selectable plain text; `role` "secondary" or "caption" makes it small and grey.
QLabel* text(const QString& text, QWidget* parent, const char* role = nullptr);
// A standard symbol and a wrapping text, both in `color`.
QWidget* symbolLabel(QStyle::StandardPixmap symbol, const QString& text, const QColor& color, QWidget* parent);
// Tints a push button as destructive and keeps Return away from it.
void makeDestructive(QPushButton* button);
// A grouped section of a sheet's form.
QFrame* section(QWidget* parent);
// A small spinning indicator and, 10 points after it, a secondary text.
QWidget* spinnerRow(const QString& text, QWidget* parent);
// Gives a fixed-width sheet the height its wrapped texts need.
void fitHeight(QWidget* sheet);
// A sheet's progress within a busy phase whose body is built waits for `pending` (so it is drawn at most once per
// interval, newest numbers winning): true when it was deferred. Anything else stops the timer and is drawn now.
bool deferProgress(bool sameBusyPhase, QTimer& pending);

struct JobSheetSetup {
    QString windowTitle;
    QString title;
    QString startText;
    QString stopHelp;
    // A warning symbol before the title.
    bool icon = false;
    // A red caption at the left of the button bar, for the job's error.
    bool note = false;
};

// The frame of a window-modal, fixed-width sheet that runs a job: a header (the optional symbol, then the bold
// title), a body the sheet fills per phase, a divider, and a bar with the note at the left and Cancel, the
// start button, Stop and Done at the right. `pending` draws deferred progress (see deferProgress).
struct JobSheetFrame {
    QLabel* icon = nullptr;
    QLabel* title = nullptr;
    QWidget* body = nullptr;
    QVBoxLayout* bodyLayout = nullptr;
    QLabel* note = nullptr;
    QPushButton* cancel = nullptr;
    QPushButton* start = nullptr;
    QPushButton* stop = nullptr;
    QPushButton* done = nullptr;
    QTimer* pending = nullptr;
};
JobSheetFrame buildJobSheet(QDialog* sheet, const JobSheetSetup& setup);
// Empties a job sheet's body. The old widgets may be the sender of the change being shown, so they go later.
void clearBody(QWidget* body);
// Every text the body shows, top to bottom: its labels, then its radio buttons.
QString bodyText(const QWidget* body);

// ---- Labels, symbols, clipboard ----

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
// Copies a secret, marked so clipboard managers keep no history of it; it stays on the clipboard like any copy.
void copySecret(const QString& text);

} // namespace SheetKit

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
