// Writes the program's icon as hicolor PNGs, rendered as the dialog renders it, into the
// folder given: hicolor/<n>x<n>/apps/pel_bench.png for each size of the program icon.
#include <QDir>
#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>
#include <cstdio>

#include "program_icon.h"

int main(int argc, char **argv) {
    QGuiApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: render_program_icon FOLDER\n");
        return 2;
    }
    const QIcon icon = bench::qt::programIcon();
    for (int size : bench::qt::PROGRAM_ICON_SIZES) {
        const QString folder = QStringLiteral("%1/hicolor/%2x%2/apps").arg(QString::fromLocal8Bit(argv[1])).arg(size);
        const QString path = folder + QStringLiteral("/pel_bench.png");
        if (!QDir().mkpath(folder) || !icon.pixmap(size, size).save(path, "PNG")) {
            std::fprintf(stderr, "render_program_icon: cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    return 0;
}
