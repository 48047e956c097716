#pragma once

#include <QPalette>
#include <QRectF>
#include <QString>
#include <QStringList>

#include <optional>

class QApplication;
class QWidget;

// Launch arguments that stage the windows for screenshots and trials: "-windowFrame x,y,w,h",
// "-activityLogFrame x,y,w,h" and "-appearance dark|light". Nothing of this is stored.
inline constexpr char kWindowFrameArgument[] = "windowFrame";
inline constexpr char kActivityLogFrameArgument[] = "activityLogFrame";
inline constexpr char kAppearanceArgument[] = "appearance";

// The "-key value" pairs of a command line (as QCoreApplication::arguments(), program name first).
class LaunchArguments {
public:
    LaunchArguments() = default;
    explicit LaunchArguments(QStringList arguments);

    // The value after the last "-key"; nothing when the key is absent or ends the command line.
    std::optional<QString> value(const QString& key) const;

private:
    QStringList m_arguments;
};

// "x,y,width,height" (points, top-left of the outer frame from the top-left of the primary screen) to a
// rectangle: exactly four numbers in the C locale, spaces and tabs around each allowed, width and height
// above zero. Anything else gives nothing.
std::optional<QRectF> parseFrameArgument(const std::optional<QString>& text);

// Sets the window's outer frame from the argument named `key` when it holds a valid frame; otherwise
// leaves the window where the platform put it.
void placeStagedWindow(QWidget* window, const QString& key, const LaunchArguments& arguments);

// Places the window from the argument once, one turn of the event loop after it is first shown, so that
// the given frame replaces the one the platform chose.
void stageWindow(QWidget* window, const QString& key, const LaunchArguments& arguments);

enum class Appearance { dark, light };

// "dark" or "light" in any letter case; any other text (spaces included) gives nothing.
std::optional<Appearance> launchAppearance(const LaunchArguments& arguments);
QPalette appearancePalette(Appearance appearance);
// Switches the whole application to the dark or light palette named by "-appearance"; returns whether
// it did.
bool applyLaunchAppearance(QApplication& application, const LaunchArguments& arguments);
