// A side driver (or the remote-board client) loaded with dlopen, unloaded when the last
// module made from it is gone.
//
// Code is loaded only from a file and folder that no one but the user or root can change
// (zam_config.h's untrustedBecause, as for zam.ini). The file is opened once and judged
// through that descriptor; the loader is handed /proc/self/fd/N, so the file it maps is the
// very one judged, whatever happens to the path meanwhile.
#pragma once

#include <memory>
#include <string>

namespace zam {

struct LoaderName; // the descriptor a library was loaded through (driver_library.cpp)

class DriverLibrary {
public:
    struct Failure {
        bool refused = false; // the file or its folder failed the check: `text` is the whole line
        std::string text;     // "<path>: refused: <reason>", or why the file could not be loaded
    };

    // Loads `path` (RTLD_NOW | RTLD_LOCAL | `flags`); null with `failure` filled otherwise.
    static std::unique_ptr<DriverLibrary> load(const std::string &path, Failure &failure, int flags = 0);
    ~DriverLibrary();
    DriverLibrary(const DriverLibrary &) = delete;
    DriverLibrary &operator=(const DriverLibrary &) = delete;

    // The address of an exported symbol, or null.
    void *symbol(const char *name) const;

private:
    DriverLibrary(void *handle, std::shared_ptr<LoaderName> name) : handle_(handle), name_(std::move(name)) {}
    void *handle_;
    std::shared_ptr<LoaderName> name_; // the descriptor the loader was given: it outlives handle_
};

// The driver folder beside libzam.so itself (PEL_DRIVER_FOLDER), in the build tree as when
// installed: the only place side drivers are loaded from.
std::string driverDirectory();

} // namespace zam
