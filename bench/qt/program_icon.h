// Icon 128, the program's icon: the project's own SVG rendered at 48, 32 and 16 pixels.
#pragma once

#include <QIcon>

namespace bench::qt {

constexpr int PROGRAM_ICON_SIZES[] = {48, 32, 16};

QIcon programIcon();

} // namespace bench::qt
