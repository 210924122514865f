/*
 * Renders the SVG resource once per listed size, so each pixmap is drawn at its own resolution; an
 * unreadable resource gives an empty icon.
 */
#include "program_icon.h"

#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

namespace bench::qt {

QIcon programIcon() {
    QSvgRenderer renderer(QStringLiteral(":/pel_bench/pel_bench_icon.svg"));
    QIcon icon;
    if (!renderer.isValid()) return icon;
    for (int size : PROGRAM_ICON_SIZES) {
        QPixmap image(size, size);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        renderer.render(&painter);
        // Painting must finish before the pixmap is copied into the icon.
        painter.end();
        icon.addPixmap(image);
    }
    return icon;
}

} // namespace bench::qt
