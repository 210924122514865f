// zam.ini: the boards the shell serves, read with inih.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "board_config.h"

namespace zam {

// A configuration file larger than this is refused unread.
constexpr size_t CONFIG_FILE_MAX_BYTES = size_t(1) << 20;

// Reads the boards of a configuration file. The file must be a regular file of the user
// or of root, writable by no one else, of at most CONFIG_FILE_MAX_BYTES. On any fault:
// false, no boards, and `error` holds one line naming the file, the line and what is wrong.
bool readConfigFile(const std::string &path, std::vector<board::BoardConfig> &boards, std::string &error);

// The same for a text already in memory; `name` stands for the file in the messages.
bool readConfigText(const std::string &name, std::string_view text, std::vector<board::BoardConfig> &boards,
                    std::string &error);

// Why a file or folder the shell reads or loads code from is not to be trusted: owned by
// someone other than the user or root, or writable by group or others. Empty when it is fine.
std::string untrustedBecause(const struct stat &status);

// Where ZAM_init's file name leads: an absolute path as is; a relative one in the current
// folder, then beside the running program. Empty when no such file exists.
std::string locateConfigFile(const std::string &name);

} // namespace zam
