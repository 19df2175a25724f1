// SPDX-License-Identifier: GPL-3.0-or-later
// Build step: writes the tray's own icon as PNG files for the icon theme,
// one per size, so that the menus show the same picture as the tray.
//   varno-icon-render FOLDER SIZE...   writes FOLDER/SIZExSIZE/apps/varno.png

#include "app/TrayIcon.h"

#include <QDir>
#include <QGuiApplication>
#include <QPixmap>

#include <cstdio>
#include <cstdlib>

int main(int argc, char* argv[])
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: varno-icon-render FOLDER SIZE...\n");
        return 2;
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QGuiApplication app(argc, argv);
    const QIcon icon = VarnoIcon();
    for (int i = 2; i < argc; ++i) {
        const int size = std::atoi(argv[i]);
        const QPixmap pixmap = icon.pixmap(QSize(size, size));
        if (pixmap.width() != size || pixmap.height() != size) {
            std::fprintf(stderr, "varno-icon-render: no %dx%d picture\n", size, size);
            return 1;
        }
        const QString dir = QString("%1/%2x%2/apps").arg(argv[1]).arg(size);
        const QString file = dir + "/varno.png";
        if (!QDir().mkpath(dir) || !pixmap.save(file, "PNG")) {
            std::fprintf(stderr, "varno-icon-render: cannot write %s\n", qPrintable(file));
            return 1;
        }
    }
    return 0;
}
