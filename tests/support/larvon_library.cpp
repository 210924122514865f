/*
 * Loads a shared object and looks up its four entry points by their unmangled names, handing back
 * the table only when all four were found.
 */
#include "larvon_library.h"

#include <dlfcn.h>

namespace test_support {

std::optional<LarvonExports> loadLarvon(const std::string &path, std::string &problem) {
    LarvonExports lib;
    lib.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib.handle) {
        // Read once and kept: dlerror clears its message, so a second call could return null,
        // which must not be appended to a string.
        const char *why = dlerror();
        problem = "cannot load " + path + ": " + (why ? why : "unknown dlopen failure");
        return std::nullopt;
    }
    lib.initData = reinterpret_cast<SIDE_initDataFn>(dlsym(lib.handle, "SIDE_initData"));
    lib.initAuto = reinterpret_cast<SIDE_initDataFn>(dlsym(lib.handle, "SIDE_initAuto"));
    lib.propDlg = reinterpret_cast<SIDE_propDlgFn>(dlsym(lib.handle, "SIDE_propDlg"));
    lib.entry = reinterpret_cast<SIDE_entryFn>(dlsym(lib.handle, "SIDE_entry"));
    if (!lib.initData || !lib.initAuto || !lib.propDlg || !lib.entry) {
        problem = path + " lacks one of SIDE_initData, SIDE_initAuto, SIDE_propDlg and SIDE_entry";
        return std::nullopt;
    }
    return lib;
}

} // namespace test_support
