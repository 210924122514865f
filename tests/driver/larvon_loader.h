// Loads the built liblarvon.so the way the shell does and resolves its four exports.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <string>

#include "scoped_object_namespace.h"
#include "zam.h"

struct LarvonLibrary {
    void *handle = nullptr;
    SIDE_initDataFn initData = nullptr;
    SIDE_initDataFn initAuto = nullptr;
    SIDE_propDlgFn propDlg = nullptr;
    SIDE_entryFn entry = nullptr;

    // Loaded once per test process and kept, as the shell keeps its drivers.
    static const LarvonLibrary &get() {
        static const LarvonLibrary library = load();
        return library;
    }

private:
    static LarvonLibrary load() {
        LarvonLibrary lib;
        lib.handle = dlopen(LARVON_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!lib.handle) {
            std::fprintf(stderr, "cannot load %s: %s\n", LARVON_LIBRARY_PATH, dlerror());
            std::abort();
        }
        lib.initData = reinterpret_cast<SIDE_initDataFn>(dlsym(lib.handle, "SIDE_initData"));
        lib.initAuto = reinterpret_cast<SIDE_initDataFn>(dlsym(lib.handle, "SIDE_initAuto"));
        lib.propDlg = reinterpret_cast<SIDE_propDlgFn>(dlsym(lib.handle, "SIDE_propDlg"));
        lib.entry = reinterpret_cast<SIDE_entryFn>(dlsym(lib.handle, "SIDE_entry"));
        if (!lib.initData || !lib.initAuto || !lib.propDlg || !lib.entry) std::abort();
        return lib;
    }
};

// Gives this test process its own kernel-object names, inherited by its children, for as
// long as `scope` lives; its objects go with it.
using ObjectNames = std::optional<test_support::ScopedObjectNamespace>;
inline void isolateObjectNames(ObjectNames &scope, const std::string &testName) { scope.emplace(testName); }
