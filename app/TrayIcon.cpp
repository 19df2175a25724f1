// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/TrayIcon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

// Draws the icon on a 16-unit grid, so each size shares one shape: a rounded square with an up
// arrow at x 5 and a down arrow at x 11.
QPixmap Draw(int size, bool monitoring)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // For size 32 the factor is 2, so the square at 0.5..15.5 fills 1..31 pixels.
    p.scale(size / 16.0, size / 16.0);

    p.setPen(Qt::NoPen);
    p.setBrush(monitoring ? QColor(0x1f, 0x4e, 0x79) : QColor(0x4a, 0x4a, 0x4a));
    p.drawRoundedRect(QRectF(0.5, 0.5, 15, 15), 3, 3);

    auto arrow = [&](double x, bool up, QColor colour) {
        QPainterPath path;
        // The up arrow's tip is at the top (2.5) and its tail at the bottom (13.5); the down arrow
        // swaps them, with its head starting at 9.
        const double tip = up ? 2.5 : 13.5, base = up ? 7.0 : 9.0, tail = up ? 13.5 : 2.5;
        path.moveTo(x, tip);
        path.lineTo(x + 3.0, base);
        path.lineTo(x + 1.1, base);
        path.lineTo(x + 1.1, tail);
        path.lineTo(x - 1.1, tail);
        path.lineTo(x - 1.1, base);
        path.lineTo(x - 3.0, base);
        path.closeSubpath();
        p.setBrush(colour);
        p.drawPath(path);
    };
    arrow(5.0, true, monitoring ? QColor(0x7c, 0xd9, 0x92) : QColor(0xb0, 0xb0, 0xb0));
    arrow(11.0, false, monitoring ? QColor(0xf2, 0xc1, 0x4e) : QColor(0xd0, 0xd0, 0xd0));
    return pixmap;
}

} // namespace

QIcon VarnoIcon(bool monitoring)
{
    QIcon icon;
    // Several sizes let QIcon pick the pixmap nearest the tray's own size instead of scaling one.
    for (int size : {16, 22, 24, 32, 48, 64})
        icon.addPixmap(Draw(size, monitoring));
    return icon;
}
