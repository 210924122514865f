// A Status code as the dialog's messages give it, named from shell/status_name_table.h.
#pragma once

#include <string>

#include "status_name_table.h"

namespace bench {

// "status 0xC0000441 STATUS_NO_SUCH_REGISTER"; a code without a name shows only its value.
std::string statusText(Status code);

} // namespace bench
