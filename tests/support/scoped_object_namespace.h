// A kernel-object namespace of one test's (or benchmark's) own. Boards outlive their
// processes, so whatever the test made in it must go when the test is done.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace test_support {

class ScopedObjectNamespace {
public:
    // Sets PEL_OBJECT_NAMESPACE to `stem` and this process's id, each character outside
    // [A-Za-z0-9_] made '_', so parallel runs never meet; children inherit it.
    explicit ScopedObjectNamespace(std::string_view stem);
    // Removes every object of the namespace, held or not, and puts the previous value of
    // the variable back. A forked child's copy removes nothing: the namespace is its parent's.
    ~ScopedObjectNamespace();
    ScopedObjectNamespace(const ScopedObjectNamespace &) = delete;
    ScopedObjectNamespace &operator=(const ScopedObjectNamespace &) = delete;

    const std::string &name() const { return name_; }

private:
    std::string name_;
    std::optional<std::string> previous_;
    pid_t owner_;
};

} // namespace test_support
