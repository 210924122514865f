#include "shared_area.h"

#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <new>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "creation_lock.h"
#include "object_name.h"

namespace kernel {
namespace {

// True while the name still leads to this descriptor's object: it may have been removed
// and made afresh by someone else since this handle opened it.
bool nameLeadsTo(const UniqueFd &fd, const std::string &posixName) {
    const UniqueFd named(::shm_open(posixName.c_str(), O_RDONLY | O_CLOEXEC, 0));
    struct stat mine {}, theirs {};
    return named && ::fstat(fd.get(), &mine) == 0 && ::fstat(named.get(), &theirs) == 0 &&
           mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
}

// Called with the creation lock held by a handle that holds LOCK_SH: if no other open file
// description holds the object any more, this was its last holder, so the name goes.
void releaseHolder(const UniqueFd &fd, const std::string &posixName) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && nameLeadsTo(fd, posixName))
        ::shm_unlink(posixName.c_str());
}

// One byte is kept in hand for the size a creator gives the object while it initialises.
bool sizeFits(size_t size) {
    return size > 0 && size < static_cast<unsigned long long>(std::numeric_limits<off_t>::max());
}

} // namespace

SharedArea::SharedArea(std::string posixName, UniqueFd fd, MappedRegion region, bool created,
                       Lifetime lifetime)
    : posixName_(std::move(posixName)), fd_(std::move(fd)), region_(std::move(region)),
      created_(created), lifetime_(lifetime), openerPid_(::getpid()) {}

std::unique_ptr<SharedArea> SharedArea::open(std::string_view name, size_t size,
                                             const Initialiser &init, Lifetime lifetime) {
    try {
        std::string posixName = posixObjectName(name);
        if (posixName.empty()) return nullptr;
        return openPosix(std::move(posixName), size, init, lifetime);
    } catch (...) {
        return nullptr;
    }
}

std::unique_ptr<SharedArea> SharedArea::openPosix(std::string posixName, size_t size,
                                                  const Initialiser &init, Lifetime lifetime) {
    if (!sizeFits(size)) return nullptr;
    CreationLock lock = CreationLock::acquire();
    if (!lock) return nullptr;

    const bool persistent = lifetime == Lifetime::UntilRemoved;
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
        const bool sizeMatches = static_cast<unsigned long long>(st.st_size) == size;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            if (persistent && sizeMatches) {
                // Nobody holds it, and it is meant to outlive its holders: keep its bytes.
                if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) return nullptr;
            } else {
                // No living holder: left behind by a crash, or kept for another size (or by
                // a creator that died initialising it). Start it afresh.
                created = true;
                if (::ftruncate(fd.get(), 0) != 0 || ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
                    ::shm_unlink(posixName.c_str());
                    return nullptr;
                }
            }
        } else {
            // Live. Only a prober holds LOCK_EX, and only under the creation lock, so a
            // shared lock that would block means someone outside the protocol: refuse.
            if (errno != EWOULDBLOCK || ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) return nullptr;
            if (persistent ? !sizeMatches : static_cast<unsigned long long>(st.st_size) < size)
                return nullptr;
        }
    }

    auto fail = [&]() -> std::unique_ptr<SharedArea> {
        // A kept area stays for its next opener; one created here goes with its failure.
        if (created || !persistent) releaseHolder(fd, posixName);
        return nullptr;
    };
    // Until `init` has run the object is one byte too long: should this process die on the
    // way, the next opener sees another size and starts afresh rather than keep half a start.
    if (created && ::ftruncate(fd.get(), static_cast<off_t>(size) + 1) != 0) return fail();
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
    if (created && ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
        region.reset();
        return fail();
    }
    auto *area = new (std::nothrow) SharedArea(std::move(posixName), std::move(fd),
                                               std::move(region), created, lifetime);
    if (!area) return fail();
    return std::unique_ptr<SharedArea>(area);
}

bool SharedArea::remove(std::string_view name) {
    try {
        const std::string posixName = posixObjectName(name);
        if (posixName.empty()) return false;
        CreationLock lock = CreationLock::acquire();
        return lock && ::shm_unlink(posixName.c_str()) == 0;
    } catch (...) {
        return false;
    }
}

bool SharedArea::removeNamespace(std::string_view space) {
    try {
        const std::string prefix = detail::namespacePrefix(space);
        // Past this length a cut name no longer shows its whole namespace.
        if (prefix.size() + detail::kCutNameTail > NAME_MAX) return false;
        CreationLock lock = CreationLock::acquire();
        if (!lock) return false;
        std::vector<std::string> names;
        {
            const std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir("/dev/shm"), ::closedir);
            if (!dir) return false;
            while (const dirent *entry = ::readdir(dir.get())) {
                const std::string_view name = entry->d_name;
                if (name.starts_with(prefix)) names.emplace_back(name);
            }
        }
        bool removedAll = true;
        for (const std::string &name : names)
            if (::shm_unlink(("/" + name).c_str()) != 0 && errno != ENOENT) removedAll = false;
        return removedAll;
    } catch (...) {
        return false;
    }
}

SharedArea::~SharedArea() {
    region_.reset();
    if (::getpid() != openerPid_) return; // the parent's open file description keeps it held
    if (lifetime_ == Lifetime::UntilRemoved) return; // closing the descriptor lets go of it
    CreationLock lock = CreationLock::acquire();
    // Without the lock, leave the name: the next opener finds it unheld and revives it.
    if (lock) releaseHolder(fd_, posixName_);
    fd_.reset();
}

} // namespace kernel
