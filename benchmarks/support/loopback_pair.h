// A connected pair of TCP sockets on the loopback, for the benchmarks that time the plain wire
// beside the layers above it.
#pragma once

#include "unique_fd.h"

namespace bench_report {

// False, with neither end usable, when the loopback cannot be had.
bool tcpLoopbackPair(kernel::UniqueFd &client, kernel::UniqueFd &server);

} // namespace bench_report
