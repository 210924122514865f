// The name of every Status code of shell/status.h, for messages that say why.
#pragma once

#include <string>

#include "status.h"

namespace bench {

struct StatusName {
    Status code;
    const char *name;
};

// The name of a code, or nullptr for a code outside the table.
const char *statusName(Status code);

// "status 0xC0000441 STATUS_NO_SUCH_REGISTER"; a code without a name shows only its value.
std::string statusText(Status code);

} // namespace bench
