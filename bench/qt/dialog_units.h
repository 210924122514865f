// Dialog units to pixels, by the dialog manager's rule: the base units come from the
// dialog font, and x, y, width and height are each converted on their own.
#pragma once

#include <QFont>
#include <QRect>

namespace bench::qt {

struct DialogBaseUnits {
    int x; // average advance of the 52 letters A-Z a-z, rounded
    int y; // the font's height
};

DialogBaseUnits dialogBaseUnits(const QFont &font);

// x * baseX / 4, y * baseY / 8, each coordinate on its own
QRect dialogUnitsToPixels(const QRect &units, DialogBaseUnits base);

// The 8-point sans font of the dialog template
QFont dialogFont();

} // namespace bench::qt
