#include "shared_area.h"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <new>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "creation_lock.h"

namespace kernel {
namespace {

// Called with the creation lock held by a handle that holds LOCK_SH: if no other open file
// description holds the object any more, this was its last holder, so the name goes.
void releaseHolder(const UniqueFd &fd, const std::string &posixName) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) ::shm_unlink(posixName.c_str());
}

bool sizeFits(size_t size) {
    return size > 0 && size <= static_cast<unsigned long long>(std::numeric_limits<off_t>::max());
}

} // namespace

SharedArea::SharedArea(std::string posixName, UniqueFd fd, MappedRegion region, bool created)
    : posixName_(std::move(posixName)), fd_(std::move(fd)), region_(std::move(region)),
      created_(created), openerPid_(::getpid()) {}

std::unique_ptr<SharedArea> SharedArea::open(std::string_view name, size_t size,
                                             const Initialiser &init) {
    try {
        std::string posixName = posixObjectName(name);
        if (posixName.empty()) return nullptr;
        return openPosix(std::move(posixName), size, init);
    } catch (...) {
        return nullptr;
    }
}

std::unique_ptr<SharedArea> SharedArea::openPosix(std::string posixName, size_t size,
                                                  const Initialiser &init) {
    if (!sizeFits(size)) return nullptr;
    CreationLock lock = CreationLock::acquire();
    if (!lock) return nullptr;

    bool created = false;
    UniqueFd fd(::shm_open(posixName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd) {
        created = true;
        // A umask may have taken the owner's own bits away; openers need them.
        if (::fchmod(fd.get(), 0600) != 0 || ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
            ::shm_unlink(posixName.c_str());
            return nullptr;
        }
    } else {
        if (errno != EEXIST) return nullptr;
        fd.reset(::shm_open(posixName.c_str(), O_RDWR | O_CLOEXEC, 0));
        if (!fd) return nullptr;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
            return nullptr;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            // No living holder: left behind by a crash. Start it afresh.
            created = true;
            if (::ftruncate(fd.get(), 0) != 0 || ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
                ::shm_unlink(posixName.c_str());
                return nullptr;
            }
        } else {
            // Live. Only a prober holds LOCK_EX, and only under the creation lock, so a
            // shared lock that would block means someone outside the protocol: refuse.
            if (errno != EWOULDBLOCK || ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) return nullptr;
            if (static_cast<unsigned long long>(st.st_size) < size) return nullptr;
        }
    }

    auto fail = [&]() -> std::unique_ptr<SharedArea> {
        releaseHolder(fd, posixName);
        return nullptr;
    };
    if (created && ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return fail();
    MappedRegion region = MappedRegion::mapShared(fd.get(), size);
    if (!region) return fail();
    if (created && init) {
        try {
            init(region.data(), size);
        } catch (...) {
            region.reset();
            return fail();
        }
    }
    auto *area = new (std::nothrow) SharedArea(std::move(posixName), std::move(fd),
                                               std::move(region), created);
    if (!area) return fail();
    return std::unique_ptr<SharedArea>(area);
}

SharedArea::~SharedArea() {
    region_.reset();
    if (::getpid() != openerPid_) return; // the parent's open file description keeps it held
    CreationLock lock = CreationLock::acquire();
    // Without the lock, leave the name: the next opener finds it unheld and revives it.
    if (lock) releaseHolder(fd_, posixName_);
    fd_.reset();
}

} // namespace kernel
