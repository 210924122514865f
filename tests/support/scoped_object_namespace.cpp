/*
 * Points PEL_OBJECT_NAMESPACE at a per-process name on construction, then removes that namespace's
 * objects and restores the variable on destruction.
 */
#include "scoped_object_namespace.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "shared_area.h"

namespace test_support {

ScopedObjectNamespace::ScopedObjectNamespace(std::string_view stem) : owner_(::getpid()) {
    name_ = std::string(stem) + "_" + std::to_string(owner_);
    for (char &c : name_)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    // Copied before setenv, which may invalidate the pointer getenv returned; an unset variable
    // leaves previous_ empty, so the destructor unsets it again.
    if (const char *value = std::getenv("PEL_OBJECT_NAMESPACE")) previous_ = value;
    ::setenv("PEL_OBJECT_NAMESPACE", name_.c_str(), 1);
}

ScopedObjectNamespace::~ScopedObjectNamespace() {
    if (::getpid() == owner_ && !kernel::SharedArea::removeNamespace(name_))
        std::fprintf(stderr, "could not remove every object of the namespace %s\n", name_.c_str());
    if (previous_)
        ::setenv("PEL_OBJECT_NAMESPACE", previous_->c_str(), 1);
    else
        ::unsetenv("PEL_OBJECT_NAMESPACE");
}

} // namespace test_support
