// How object names such as "mutex_REG0_5" become file names of the private folder; shared
// by the area and the mutex.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kernel::detail {

// objectFileName(name) with `kindSuffix` appended after the escaped name. The suffix
// holds a character that escaping never emits ('~'), so a mutex and a plain area never
// share an object even when their names are equal. Empty on failure.
std::string objectFileName(std::string_view name, std::string_view kindSuffix);

// A name too long for NAME_MAX keeps its head and ends in '~' and 16 hex digits of a hash.
constexpr size_t kCutNameTail = 17;

// "<escaped space>.", the start of every object's file name in the namespace `space`
// (empty: the default one). Throws std::bad_alloc.
std::string namespacePrefix(std::string_view space);

// The creation lock's file in the private folder. Every object's name holds a '.', so
// no object can take this name.
inline constexpr const char *kCreationLockName = "lock";

} // namespace kernel::detail
