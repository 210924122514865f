/*
 * Formats a status for messages: eight hex digits, then the name if the table has one.
 */
#include "status_names.h"

#include "format_text.h"

namespace bench {

std::string statusText(Status code) {
    const char *name = statusName(code);
    return name ? formatText("status 0x%08X %s", code, name) : formatText("status 0x%08X", code);
}

} // namespace bench
