// The built liblarvon.so, loaded once for the driver's tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "larvon_library.h"
#include "scoped_object_namespace.h"
#include "zam.h"

// Loaded once per test process and kept; a driver that cannot be had ends the run.
struct LarvonLibrary : test_support::LarvonExports {
    static const LarvonLibrary &get() {
        static const LarvonLibrary library = load();
        return library;
    }

private:
    static LarvonLibrary load() {
        std::string problem;
        std::optional<test_support::LarvonExports> exports = test_support::loadLarvon(LARVON_LIBRARY_PATH, problem);
        if (!exports) {
            std::fprintf(stderr, "%s\n", problem.c_str());
            std::abort();
        }
        return LarvonLibrary{*exports};
    }
};

// Gives this test process its own kernel-object names, inherited by its children, for as
// long as `scope` lives; its objects go with it.
using ObjectNames = std::optional<test_support::ScopedObjectNamespace>;
inline void isolateObjectNames(ObjectNames &scope, const std::string &testName) { scope.emplace(testName); }
