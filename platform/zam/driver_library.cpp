/*
 * Ties a dlopen handle to an object's lifetime, and finds the driver folder from where the loader
 * mapped this very code.
 */
#include "driver_library.h"

#include <dlfcn.h>

#include <filesystem>

namespace zam {

std::unique_ptr<DriverLibrary> DriverLibrary::load(const std::string &path, std::string &error) {
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // Reading dlerror() also clears it, so one call's result is kept and tested.
        const char *why = dlerror();
        error = why ? why : "unknown dlopen failure";
        return nullptr;
    }
    return std::unique_ptr<DriverLibrary>(new DriverLibrary(handle));
}

// Never null here, since load() constructs only after dlopen succeeds.
DriverLibrary::~DriverLibrary() { dlclose(handle_); }

void *DriverLibrary::symbol(const char *name) const { return dlsym(handle_, name); }

std::string driverDirectory() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&driverDirectory), &info) == 0 || !info.dli_fname) return {};
    std::error_code ec;
    // Resolves symlinks, so a linked library leads to the folder beside the real file; on failure
    // the loader's own path serves.
    std::filesystem::path self = std::filesystem::weakly_canonical(info.dli_fname, ec);
    if (ec) self = info.dli_fname;
    return (self.parent_path() / PEL_DRIVER_FOLDER).string();
}

} // namespace zam
