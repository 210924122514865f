/*
 * Measures the dialog font for base units, then scales template coordinates by them into pixels.
 */
#include "dialog_units.h"

#include <QFontMetrics>

#include "dialog_template.h"

namespace bench::qt {

DialogBaseUnits dialogBaseUnits(const QFont &font) {
    static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    constexpr int letterCount = sizeof letters - 1;
    const QFontMetrics metrics(font);
    const int advance = metrics.horizontalAdvance(QString::fromLatin1(letters));
    // Adding 26 before dividing by 52 rounds to nearest: an advance of 390 gives 8, not 7.
    return {(advance + letterCount / 2) / letterCount, metrics.height()};
}

QRect dialogUnitsToPixels(const QRect &units, DialogBaseUnits base) {
    // Multiplying first delays truncation to the division: 50 units at base 7 give 350 / 4 = 87.
    return {units.x() * base.x / 4, units.y() * base.y / 8, units.width() * base.x / 4, units.height() * base.y / 8};
}

QFont dialogFont() {
    QFont font(QString::fromLatin1(DIALOG_102_FRAME.fontFamily));
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(DIALOG_102_FRAME.fontPointSize);
    font.setWeight(QFont::Normal);
    font.setItalic(false);
    return font;
}

} // namespace bench::qt
