/*
 * Draws the application icon in code, in a 64-by-64 unit space scaled down to the requested side.
 * The drawing is a rounded square filled with a vertical gradient of the accent colour, then three
 * white round-capped strokes. `applicationIcon` gathers the drawings at seven sizes into one icon.
 */
#include "Ferrowind/ApplicationIcon.h"

#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

QPixmap applicationIconPixmap(int side)
{
    // Without an application object the ratio is 1. At side 32 and ratio 2, the pixmap is 64
    // pixels wide but 32 units wide when shown.
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    QPixmap pixmap(QSize(side, side) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(side / 64.0, side / 64.0);

    QLinearGradient ground(0, 0, 0, 64);
    ground.setColorAt(0, kBrandAccent.lighter(125));
    ground.setColorAt(1, kBrandAccent.darker(115));
    p.setPen(Qt::NoPen);
    p.setBrush(ground);
    p.drawRoundedRect(QRectF(4, 4, 56, 56), 13, 13);

    // Three strokes of wind, each ending in a curl.
    p.setPen(QPen(Qt::white, 4.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    const struct {
        qreal y, length, curl;
    } strokes[] = {{21, 30, 6}, {33, 38, 0}, {45, 24, 5}};
    for (const auto& s : strokes) {
        QPainterPath path;
        path.moveTo(14, s.y);
        path.lineTo(14 + s.length, s.y);
        if (s.curl > 0)
            path.arcTo(QRectF(14 + s.length - s.curl, s.y - 2 * s.curl, 2 * s.curl, 2 * s.curl), -90, 270);
        p.drawPath(path);
    }
    return pixmap;
}

QIcon applicationIcon()
{
    QIcon icon;
    for (int side : {16, 24, 32, 48, 64, 128, 256})
        icon.addPixmap(applicationIconPixmap(side));
    return icon;
}
