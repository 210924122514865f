// The shell's diagnostic print: one line on standard error.
#include <cstdio>

#include "zam.h"

extern "C" uint32_t ZAMI_print(uint32_t level, const char *source, const char *message) {
    std::fprintf(stderr, "%s[%u]: %s\n", source ? source : "?", level, message ? message : "");
    return STATUS_SUCCESS;
}
