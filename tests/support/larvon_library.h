// The built liblarvon.so opened the way the shell opens a side driver, its four exports
// resolved: for the tests and benchmarks that drive the driver without the shell.
#pragma once

#include <optional>
#include <string>

#include "zam.h"

namespace test_support {

struct LarvonExports {
    void *handle = nullptr;
    SIDE_initDataFn initData = nullptr;
    SIDE_initDataFn initAuto = nullptr;
    SIDE_propDlgFn propDlg = nullptr;
    SIDE_entryFn entry = nullptr;
};

// Opens `path` with RTLD_NOW | RTLD_LOCAL, as the shell does; `handle` is the caller's to
// close or keep. Nothing when it cannot be opened or lacks an export; `problem` says why.
std::optional<LarvonExports> loadLarvon(const std::string &path, std::string &problem);

} // namespace test_support
