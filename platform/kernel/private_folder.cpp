/*
 * Finds, creates and checks the user's folder, and hands it on as an open descriptor with its
 * path. open() makes the folder if needed, opens it without following a link, then examines the
 * descriptor rather than the path, so what was checked is what callers go on using. A failure
 * comes back as an empty value, its reason passed through report().
 */
#include "private_folder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kernel {
namespace {

constexpr mode_t kFolderMode = 0700;

// $XDG_RUNTIME_DIR is used only when it is what it promises: the user's own 0700 folder.
bool runtimeFolderUsable(const char *dir) {
    if (!dir || dir[0] != '/') return false;
    struct stat st {};
    // The mask takes in the setuid, setgid and sticky bits too, so a folder of mode 01700 is
    // refused.
    return ::lstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 07777) == kFolderMode;
}

std::string octal(mode_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

} // namespace

std::string privateFolderPath() {
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtimeFolderUsable(runtime)) {
        std::string path = runtime;
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        // "/run/user/1000/" gives "/run/user/1000/pel"; the root alone keeps its slash and gives
        // "/pel".
        return path + (path == "/" ? "pel" : "/pel");
    }
    return "/dev/shm/pel." + std::to_string(::geteuid());
}

PrivateFolder PrivateFolder::open(std::string *problem) {
    try {
        std::string path = privateFolderPath();
        const bool made = ::mkdir(path.c_str(), kFolderMode) == 0;
        if (!made && errno != EEXIST) {
            detail::report(problem, path, detail::failedBecause("cannot be created", errno));
            return {};
        }
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) {
            // Saved first, as the lstat below may overwrite errno.
            const int error = errno;
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
                detail::report(problem, path, "is a symbolic link, not a folder");
            else if (error == ENOTDIR)
                detail::report(problem, path, "is not a folder");
            else
                detail::report(problem, path, detail::failedBecause("cannot be opened", error));
            return {};
        }
        // A strict umask may have taken the owner's own bits from a folder made just now.
        if (made) ::fchmod(fd.get(), kFolderMode);
        // A folder that was there before is never repaired: with another mode it is refused here,
        // as is a new one whose fchmod failed.
        const std::string why = detail::checkOwnObject(fd.get(), true);
        if (!why.empty()) {
            detail::report(problem, path, why);
            return {};
        }
        return PrivateFolder(std::move(fd), std::move(path));
    } catch (...) {
        detail::report(problem, "the private folder", "out of memory");
        return {};
    }
}

// The copy shares the open file description, and with it the position of a directory listing, yet
// is closed on its own.
UniqueFd PrivateFolder::duplicate() const { return UniqueFd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0)); }

namespace detail {

void report(std::string *problem, const std::string &path, const std::string &why) {
    if (!problem) return;
    // Joining the text may run out of memory; the reason is then left empty and no exception
    // leaves.
    try {
        *problem = path + ": " + why;
    } catch (...) {
        problem->clear();
    }
}

std::string failedBecause(const char *what, int error) { return std::string(what) + ": " + std::strerror(error); }

std::string checkOwnObject(int fd, bool folder) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return failedBecause("cannot be examined", errno);
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return folder ? "is not a folder" : "is not a regular file";
    if (st.st_uid != ::geteuid())
        return "is owned by user " + std::to_string(st.st_uid) + ", not by this user (" + std::to_string(::geteuid()) +
               ")";
    // The mode counts for folders only: 0755 yields "has mode 0755, not 0700", while a regular
    // file passes with any mode.
    if (folder && (st.st_mode & 07777) != kFolderMode) return "has mode " + octal(st.st_mode) + ", not 0700";
    return {};
}

} // namespace detail

} // namespace kernel
