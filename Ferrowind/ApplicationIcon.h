#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

// The application's accent colour: the welcome screen's symbols, badges and arrows, and the icon's ground.
inline const QColor kBrandAccent{0xC8, 0x4B, 0x26};

// The application's icon, drawn here so that it needs no image plug-in: three strokes of wind on the accent.
QPixmap applicationIconPixmap(int side);
QIcon applicationIcon();
