// How design names become POSIX object names; shared by the area and the mutex.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kernel::detail {

// posixObjectName(name) with `kindSuffix` appended after the escaped name. The suffix
// holds a character that escaping never emits ('~'), so a mutex and a plain area never
// share an object even when their names are equal. Empty on failure.
std::string posixObjectName(std::string_view name, std::string_view kindSuffix);

// A name too long for NAME_MAX keeps its head and ends in '~' and 16 hex digits of a hash.
constexpr size_t kCutNameTail = 17;

// "pel.<uid>.<escaped space>.", the start of every object name of the namespace `space`
// (empty: the default one), without the leading '/'. Throws std::bad_alloc.
std::string namespacePrefix(std::string_view space);

// The one creation lock file of the current user.
std::string creationLockPath();

} // namespace kernel::detail
