// Where the program icon sits in the client area of the minimised dialog.
#pragma once

#include <QPoint>
#include <QSize>

namespace bench::qt {

// (client - icon + 1) / 2 on each axis, signed division truncating toward zero
constexpr QPoint minimisedIconOrigin(QSize client, QSize icon) {
    return {(client.width() - icon.width() + 1) / 2, (client.height() - icon.height() + 1) / 2};
}

} // namespace bench::qt
