/*
 * Turns launch arguments into window placement and an application-wide appearance.
 * `LaunchArguments::value` pulls the text after a "-key" flag. `parseFrameArgument` turns that
 * text into a rectangle, and `placeStagedWindow` applies it to a window. `stageWindow` defers the
 * placement through a one-shot event filter until the window's first show has finished.
 * `launchAppearance` reads "-appearance" in the same way, and `applyLaunchAppearance` installs
 * Fusion with the palette from `appearancePalette`.
 */
#include "WindowStaging.h"

#include <QApplication>
#include <QEvent>
#include <QLocale>
#include <QPointer>
#include <QScreen>
#include <QStyle>
#include <QStyleFactory>
#include <QTimer>
#include <QWidget>

LaunchArguments::LaunchArguments(QStringList arguments)
    : m_arguments(std::move(arguments))
{
}

std::optional<QString> LaunchArguments::value(const QString& key) const
{
    // For key "windowFrame" the flag is "-windowFrame"; the match is exact and case-sensitive.
    const QString flag = QLatin1Char('-') + key;
    std::optional<QString> found;
    // The program name comes first; a value may itself begin with a hyphen ("-300,-20,800,600").
    for (qsizetype i = 1; i + 1 < m_arguments.size(); ++i) {
        if (m_arguments.at(i) == flag) {
            found = m_arguments.at(i + 1);
            // Skipping the value keeps a value that equals the flag from being read as a flag:
            // with "app -windowFrame -windowFrame 1,2,3,4", i=1 matches, found becomes
            // "-windowFrame", i jumps to 3 and the loop ends.
            ++i;
        }
    }
    return found;
}

std::optional<QRectF> parseFrameArgument(const std::optional<QString>& text)
{
    if (!text)
        return std::nullopt;
    // Keeping empty parts makes "1,,3,4" four pieces, one of which then fails to convert, and
    // makes a trailing comma in "1,2,3,4," a fifth piece, which is rejected.
    const QStringList pieces = text->split(QLatin1Char(','), Qt::KeepEmptyParts);
    if (pieces.size() != 4)
        return std::nullopt;
    const QLocale c = QLocale::c();
    double numbers[4] = {};
    for (int i = 0; i < 4; ++i) {
        QStringView piece(pieces.at(i));
        while (!piece.isEmpty() && (piece.front() == QLatin1Char(' ') || piece.front() == QLatin1Char('\t')))
            piece = piece.mid(1);
        while (!piece.isEmpty() && (piece.back() == QLatin1Char(' ') || piece.back() == QLatin1Char('\t')))
            piece.chop(1);
        bool ok = false;
        // The C locale fixes '.' as the decimal point whatever the user's locale, so a comma can
        // only ever separate numbers.
        numbers[i] = c.toDouble(piece, &ok);
        if (!ok || !std::isfinite(numbers[i]))
            return std::nullopt;
    }
    // Width and height must be above zero, but x and y may be negative for screens left of or
    // above the primary one.
    if (!(numbers[2] > 0) || !(numbers[3] > 0))
        return std::nullopt;
    return QRectF(numbers[0], numbers[1], numbers[2], numbers[3]);
}

void placeStagedWindow(QWidget* window, const QString& key, const LaunchArguments& arguments)
{
    const std::optional<QRectF> frame = parseFrameArgument(arguments.value(key));
    if (!frame || !window)
        return;
    const QScreen* primary = QGuiApplication::primaryScreen();
    if (!primary)
        return;
    // Converting to a whole-pixel rectangle rounds each coordinate, so 10.6 becomes 11.
    const QRect rect = frame->toRect();
    // The frame includes the title bar and borders; the widget's own size excludes them.
    const QSize decorations = window->frameGeometry().size() - window->geometry().size();
    window->move(primary->geometry().topLeft() + rect.topLeft());
    // With a 28-pixel title bar, a frame of 800x600 gives a widget of 800x572. expandedTo keeps
    // the size at least 1x1 when the frame is smaller than the decorations.
    window->resize((rect.size() - decorations).expandedTo(QSize(1, 1)));
}

namespace {

// Parented to the window, so it is destroyed along with a window that is never shown.
class StagingFilter final : public QObject {
public:
    StagingFilter(QWidget* window, QString key, LaunchArguments arguments)
        : QObject(window)
        , m_key(std::move(key))
        , m_arguments(std::move(arguments))
    {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The parent check ignores Show events of any other object that might route through this
        // filter.
        if (event->type() == QEvent::Show && watched == parent()) {
            // The filter is removed at once, so later hide/show cycles keep wherever the user
            // moved the window.
            watched->removeEventFilter(this);
            QPointer<QWidget> window = static_cast<QWidget*>(watched);
            // The window serves as the timer's context, so the call is dropped if the window is
            // destroyed first. Key and arguments are captured by copy because the filter deletes
            // itself before the call runs.
            QTimer::singleShot(0, window, [window, key = m_key, arguments = m_arguments] {
                placeStagedWindow(window, key, arguments);
            });
            deleteLater();
        }
        // Returning false lets the Show event carry on to the window.
        return false;
    }

private:
    QString m_key;
    LaunchArguments m_arguments;
};

} // namespace

void stageWindow(QWidget* window, const QString& key, const LaunchArguments& arguments)
{
    if (window)
        new StagingFilter(window, key, arguments);
}

std::optional<Appearance> launchAppearance(const LaunchArguments& arguments)
{
    const std::optional<QString> value = arguments.value(QString::fromLatin1(kAppearanceArgument));
    if (!value)
        return std::nullopt;
    // Lower-casing accepts "DARK" or "Light"; no trimming is done.
    const QString word = value->toLower();
    if (word == QLatin1String("dark"))
        return Appearance::dark;
    if (word == QLatin1String("light"))
        return Appearance::light;
    return std::nullopt;
}

QPalette appearancePalette(Appearance appearance)
{
    if (appearance == Appearance::light) {
        // The style object exists only to supply its standard palette and is deleted right after.
        // Without Fusion, the palette is built from a single grey.
        QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"));
        QPalette palette = fusion ? fusion->standardPalette() : QPalette(QColor(0xEF, 0xEF, 0xEF));
        delete fusion;
        return palette;
    }
    const QColor window(0x2B, 0x2B, 0x2E);
    const QColor base(0x1E, 0x1E, 0x20);
    const QColor text(0xE8, 0xE8, 0xEA);
    const QColor disabledText(0x80, 0x80, 0x84);
    const QColor highlight(0x2F, 0x6F, 0xD0);
    QPalette palette;
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, QColor(0x26, 0x26, 0x29));
    palette.setColor(QPalette::ToolTipBase, QColor(0x3A, 0x3A, 0x3E));
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, disabledText);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, QColor(0x36, 0x36, 0x3A));
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::BrightText, QColor(0xFF, 0x6B, 0x6B));
    palette.setColor(QPalette::Light, QColor(0x48, 0x48, 0x4D));
    palette.setColor(QPalette::Midlight, QColor(0x3C, 0x3C, 0x41));
    palette.setColor(QPalette::Mid, QColor(0x30, 0x30, 0x34));
    palette.setColor(QPalette::Dark, QColor(0x18, 0x18, 0x1A));
    palette.setColor(QPalette::Shadow, QColor(0x0A, 0x0A, 0x0B));
    palette.setColor(QPalette::Highlight, highlight);
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, QColor(0x6C, 0xA8, 0xFF));
    palette.setColor(QPalette::LinkVisited, QColor(0xB0, 0x8C, 0xFF));
    // The role colours set above apply to every colour group, so these Disabled overrides must
    // come after them.
    for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, disabledText);
    palette.setColor(QPalette::Disabled, QPalette::Highlight, QColor(0x44, 0x44, 0x48));
    return palette;
}

bool applyLaunchAppearance(QApplication& application, const LaunchArguments& arguments)
{
    const std::optional<Appearance> appearance = launchAppearance(arguments);
    if (!appearance)
        return false;
    // Fusion draws every control from the palette, so the choice holds whatever the desktop theme is.
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion")))
        application.setStyle(fusion);
    // The palette is set after the style, which may bring its own standard palette.
    application.setPalette(appearancePalette(*appearance));
    return true;
}
