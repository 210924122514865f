// Locks: namesMutex guards the loader names below; it is held around dlopen and dlclose of
// a driver, which take no lock of the shell's.
#include "driver_library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "immortal.h"
#include "unique_fd.h"
#include "zam_config.h"

namespace zam {

// The loader knows a library by the name it was loaded as, and would answer a later dlopen
// of that name with the same library. So one file always gets one descriptor, and a
// descriptor's number is let go only once no loaded library carries its name.
struct LoaderName {
    dev_t device;
    ino_t inode;
    kernel::UniqueFd fd;
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd.get()); }
};

namespace {

std::mutex namesMutex;
Immortal<std::vector<std::shared_ptr<LoaderName>>> names;

// The name for the file open as `fd`: an earlier descriptor of the same file when there is one.
std::shared_ptr<LoaderName> nameFor(kernel::UniqueFd fd, const struct stat &status) {
    for (const auto &name : *names)
        if (name->device == status.st_dev && name->inode == status.st_ino) return name;
    // Braces: clang (the fuzz build's) has no parenthesised aggregate initialisation yet.
    names->push_back(std::make_shared<LoaderName>(LoaderName{status.st_dev, status.st_ino, std::move(fd)}));
    return names->back();
}

// Under namesMutex: no one else uses `name`, and no loaded library carries it (one that cannot
// be unloaded keeps it for good, to be found again by its next load).
void letGo(std::shared_ptr<LoaderName> &name) {
    if (name.use_count() == 2) {
        if (void *loaded = ::dlopen(name->path().c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
            ::dlclose(loaded);
        } else {
            std::erase(*names, name);
        }
    }
    name.reset();
}

std::string errnoText() { return std::strerror(errno); }

} // namespace

std::unique_ptr<DriverLibrary> DriverLibrary::load(const std::string &path, Failure &failure, int flags) {
    const std::filesystem::path file(path);
    const std::string folder = file.parent_path().string();
    auto refuse = [&](const std::string &what, const std::string &why) {
        failure = {true, what + ": refused: " + why};
        return nullptr;
    };
    auto fail = [&](std::string why) {
        failure = {false, std::move(why)};
        return nullptr;
    };

    kernel::UniqueFd folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat status {};
    if (!folderFd || ::fstat(folderFd.get(), &status) != 0) return fail(folder + ": " + errnoText());
    if (std::string why = untrustedBecause(status); !why.empty()) return refuse(folder, why);
    // Non-blocking, so that a named pipe cannot hold the open up; judged before anything is read.
    kernel::UniqueFd fd(
        ::openat(folderFd.get(), file.filename().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd && errno == ELOOP) return refuse(path, "a symbolic link");
    if (!fd || ::fstat(fd.get(), &status) != 0) return fail(errnoText());
    if (!S_ISREG(status.st_mode)) return refuse(path, "not a regular file");
    if (std::string why = untrustedBecause(status); !why.empty()) return refuse(path, why);

    std::lock_guard lock(namesMutex);
    std::shared_ptr<LoaderName> name = nameFor(std::move(fd), status);
    const std::string loaderPath = name->path();
    void *handle = ::dlopen(loaderPath.c_str(), RTLD_NOW | RTLD_LOCAL | flags);
    if (!handle) {
        const char *why = ::dlerror();
        std::string text = why ? why : "unknown dlopen failure";
        if (size_t at = text.find(loaderPath); at != std::string::npos) text.replace(at, loaderPath.size(), path);
        letGo(name);
        return fail(text);
    }
    return std::unique_ptr<DriverLibrary>(new DriverLibrary(handle, std::move(name)));
}

DriverLibrary::~DriverLibrary() {
    std::lock_guard lock(namesMutex);
    ::dlclose(handle_);
    letGo(name_);
}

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
