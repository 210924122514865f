// zam.ini: the boards the shell serves, read with inih.
#pragma once

#include <string>
#include <vector>

#include "board_config.h"

namespace zam {

// Reads the boards of a configuration file. On any fault: false, no boards, and `error`
// holds one line naming the file, the line and what is wrong.
bool readConfigFile(const std::string &path, std::vector<board::BoardConfig> &boards, std::string &error);

// Where ZAM_init's file name leads: an absolute path as is; a relative one in the current
// folder, then beside the running program. Empty when no such file exists.
std::string locateConfigFile(const std::string &name);

} // namespace zam
