#include "creation_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "object_name.h"

namespace kernel {

CreationLock CreationLock::acquire() {
    const std::string path = detail::creationLockPath();
    if (path.empty()) return {};
    // /dev/shm is writable by everyone: never follow a planted link, and refuse a file that
    // another user owns (they could hold it forever).
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return {};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return {};
    // Created under a strict umask it would shut its own user out of later opens.
    if ((st.st_mode & 0777) != 0600 && ::fchmod(fd.get(), 0600) != 0) return {};
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return {};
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
