// The shell's diagnostic print: one line on standard error.
#include <cstdio>

#include "c_boundary.h"
#include "zam.h"

extern "C" uint32_t ZAMI_print(uint32_t level, const char *source, const char *message) {
    return guarded(
        [&]() -> uint32_t {
            std::fprintf(stderr, "%s[%u]: %s\n", source ? source : "?", level, message ? message : "");
            return STATUS_SUCCESS;
        },
        STATUS_SUCCESS);
}
