/*
 * Closes the descriptor held, if any, before taking over another.
 */
#include "unique_fd.h"

#include <unistd.h>

namespace kernel {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

} // namespace kernel
