// How design names become POSIX object names; shared by the area and the mutex.
#pragma once

#include <string>
#include <string_view>

namespace kernel::detail {

// posixObjectName(name) with `kindSuffix` appended after the escaped name. The suffix
// holds a character that escaping never emits ('~'), so a mutex and a plain area never
// share an object even when their names are equal. Empty on failure.
std::string posixObjectName(std::string_view name, std::string_view kindSuffix);

// The one creation lock file of the current user.
std::string creationLockPath();

} // namespace kernel::detail
