#include "creation_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <sys/sysmacros.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "object_name.h"
#include "private_folder.h"

namespace kernel {
namespace {

// A descriptor of this process, other than `fd`, on the same file, opened read-only (as
// only fork's prepare step opens the lock) and holding its exclusive flock; -1 when none.
// Each descriptor's locks are listed in /proc/self/fdinfo.
int forkLockHeldHere(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -1;
    char lockLine[80];
    std::snprintf(lockLine, sizeof lockLine, " %d %02x:%02x:%llu ", static_cast<int>(::getpid()), major(st.st_dev),
                  minor(st.st_dev), static_cast<unsigned long long>(st.st_ino));
    const std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir("/proc/self/fdinfo"), ::closedir);
    if (!dir) return -1;
    while (const dirent *entry = ::readdir(dir.get())) {
        char *end = nullptr;
        const long other = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || other == fd || other == ::dirfd(dir.get())) continue;
        UniqueFd info(::openat(::dirfd(dir.get()), entry->d_name, O_RDONLY | O_CLOEXEC));
        char text[4096];
        const ssize_t n = info ? ::read(info.get(), text, sizeof text - 1) : -1;
        if (n <= 0) continue;
        text[n] = '\0';
        unsigned long flags = 0;
        const char *flagsField = std::strstr(text, "flags:");
        if (!flagsField || std::sscanf(flagsField, "flags: %lo", &flags) != 1 || (flags & O_ACCMODE) != O_RDONLY)
            continue;
        for (const char *line = std::strstr(text, "lock:"); line; line = std::strstr(line + 1, "lock:")) {
            const char *lineEnd = std::strchr(line, '\n');
            const std::string_view lock(line, lineEnd ? static_cast<size_t>(lineEnd - line) : std::strlen(line));
            if (lock.find("FLOCK") != lock.npos && lock.find("WRITE") != lock.npos && lock.find(lockLine) != lock.npos)
                return static_cast<int>(other);
        }
    }
    return -1;
}

} // namespace

CreationLock CreationLock::acquireForFork(int folderFd) {
    UniqueFd fd(::openat(folderFd, detail::kCreationLockName, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd || !detail::checkOwnObject(fd.get(), false).empty()) return {};
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return {};
        if (const int held = forkLockHeldHere(fd.get()); held >= 0) return CreationLock(UniqueFd(::fcntl(held, F_DUPFD_CLOEXEC, 0)));
        while (::flock(fd.get(), LOCK_EX) != 0)
            if (errno != EINTR) return {};
        break;
    }
    return CreationLock(std::move(fd));
}

CreationLock CreationLock::acquire(int folderFd, const std::string &folderPath, std::string *problem) {
    const auto fail = [&](const std::string &why) {
        if (problem) {
            try {
                detail::report(problem, folderPath + "/" + detail::kCreationLockName, why);
            } catch (...) {
            }
        }
        return CreationLock();
    };
    UniqueFd fd(::openat(folderFd, detail::kCreationLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail(errno == ELOOP ? "is a symbolic link" : detail::failedBecause("cannot be opened", errno));
    const std::string why = detail::checkOwnObject(fd.get(), false);
    if (!why.empty()) return fail(why);
    // Created under a strict umask it would shut its own user out of later opens.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || ((st.st_mode & 0777) != 0600 && ::fchmod(fd.get(), 0600) != 0))
        return fail(detail::failedBecause("cannot be made mode 0600", errno));
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return fail(detail::failedBecause("cannot be locked", errno));
    }
    return CreationLock(std::move(fd));
}

CreationLock::~CreationLock() { unlock(); }

CreationLock &CreationLock::operator=(CreationLock &&other) noexcept {
    if (this != &other) {
        unlock();
        fd_ = std::move(other.fd_);
    }
    return *this;
}

// Unlock explicitly rather than by closing: a child forked meanwhile shares the open file
// description and would otherwise keep everyone else waiting while it lives.
void CreationLock::unlock() {
    if (fd_) ::flock(fd_.get(), LOCK_UN);
    fd_.reset();
}

} // namespace kernel
