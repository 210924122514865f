#include "creation_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "object_name.h"
#include "private_folder.h"

namespace kernel {

CreationLock CreationLock::acquire(int folderFd, const std::string &folderPath, std::string *problem) {
    const auto fail = [&](const std::string &why) {
        if (problem) {
            try {
                detail::report(problem, folderPath + "/" + detail::kCreationLockName, why);
            } catch (...) {}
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
