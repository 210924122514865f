// A side driver loaded with dlopen, unloaded when the last module made from it is gone.
#pragma once

#include <memory>
#include <string>

namespace zam {

class DriverLibrary {
public:
    // Loads `path` (RTLD_NOW | RTLD_LOCAL); null with dlerror() in `error` when that fails.
    static std::unique_ptr<DriverLibrary> load(const std::string &path, std::string &error);
    ~DriverLibrary();
    DriverLibrary(const DriverLibrary &) = delete;
    DriverLibrary &operator=(const DriverLibrary &) = delete;

    // The address of an exported symbol, or null.
    void *symbol(const char *name) const;

private:
    explicit DriverLibrary(void *handle) : handle_(handle) {}
    void *handle_;
};

// The driver folder beside libzam.so itself (PEL_DRIVER_FOLDER), in the build tree as when
// installed: the only place side drivers are loaded from.
std::string driverDirectory();

} // namespace zam
