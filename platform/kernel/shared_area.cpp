#include "shared_area.h"

#include <array>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "creation_lock.h"
#include "object_name.h"
#include "private_folder.h"

namespace kernel {
namespace {

// True while the name still leads to this descriptor's object: it may have been removed
// and made afresh by someone else since this handle opened it.
bool nameLeadsTo(int folderFd, const UniqueFd &fd, const std::string &fileName) {
    struct stat mine {
    }, theirs{};
    return ::fstat(fd.get(), &mine) == 0 && ::fstatat(folderFd, fileName.c_str(), &theirs, AT_SYMLINK_NOFOLLOW) == 0 &&
           mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
}

// Called with the creation lock held by a handle that holds LOCK_SH: if no other open file
// description holds the object any more, this was its last holder, so the name goes.
void releaseHolder(int folderFd, const UniqueFd &fd, const std::string &fileName) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && nameLeadsTo(folderFd, fd, fileName))
        ::unlinkat(folderFd, fileName.c_str(), 0);
}

// One byte is kept in hand for the size a creator gives the object while it initialises.
bool sizeFits(size_t size) {
    return size > 0 && size < static_cast<unsigned long long>(std::numeric_limits<off_t>::max());
}

std::string bytes(unsigned long long size) { return std::to_string(size) + " bytes"; }

} // namespace

// Every live area of the process, so that a forked child can hold each on an open file
// description of its own: sharing the parent's, the parent's last-holder probe would
// succeed and unlink the name while the child still uses it.
//
// The guard is taken by every open and close and by fork's prepare step, and the parent
// lets go of it only once the child has taken its own holds: the child closes its end of
// a pipe made for the fork when it is done (or dies), and the parent waits for that end of
// file. Until then no close of the parent can probe an object, and other processes see the
// parent's hold. A process has one copy of this registry per library that links the kernel
// objects (the shell and each side driver): each copy guards its own areas with its own
// pipe, so no copy waits for another.
struct LiveAreas {
    // Nothing here allocates: an open or a fork must not fail for want of memory here.
    static std::mutex &guard() {
        static std::mutex guard;
        return guard;
    }
    static SharedArea *&first() {
        static SharedArea *first = nullptr;
        return first;
    }
    // The pipe of the fork under way: [0] the parent reads, [1] the child closes.
    static std::array<UniqueFd, 2> &childDone() {
        static std::array<UniqueFd, 2> ends;
        return ends;
    }

    static void add(SharedArea *area) {
        area->nextLive_ = first();
        if (first()) first()->previousLive_ = area;
        first() = area;
    }
    static void remove(SharedArea *area) {
        if (area->previousLive_)
            area->previousLive_->nextLive_ = area->nextLive_;
        else if (first() == area)
            first() = area->nextLive_;
        if (area->nextLive_) area->nextLive_->previousLive_ = area->previousLive_;
        area->previousLive_ = area->nextLive_ = nullptr;
    }

    static void prepareFork() {
        guard().lock();
        int ends[2];
        // Without a pipe the parent cannot wait: the child still holds its objects again,
        // and only a close of the parent racing the child's first steps could miss that.
        if (first() && ::pipe2(ends, O_CLOEXEC) == 0) {
            childDone()[0].reset(ends[0]);
            childDone()[1].reset(ends[1]);
        }
    }
    static void afterForkInParent() {
        childDone()[1].reset();
        if (childDone()[0]) {
            char byte;
            while (::read(childDone()[0].get(), &byte, 1) < 0 && errno == EINTR) {}
        }
        childDone()[0].reset();
        guard().unlock();
    }
    static void afterForkInChild() {
        for (SharedArea *area = first(); area; area = area->nextLive_) area->holdAgainInChild();
        childDone()[0].reset();
        childDone()[1].reset(); // the parent's end of file: every hold is the child's own now
        guard().unlock();
    }
    static void watchForks() {
        static const int registered = ::pthread_atfork(prepareFork, afterForkInParent, afterForkInChild);
        (void)registered;
    }
};

void SharedArea::holdAgainInChild() {
    if (!fd_) return;
    UniqueFd own(::openat(folderFd_.get(), fileName_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    struct stat inherited {
    }, reopened{};
    // The name must still lead to the object this handle maps; if it does not, the copy
    // stays a bystander that takes no part in closing.
    if (!own || ::fstat(fd_.get(), &inherited) != 0 || ::fstat(own.get(), &reopened) != 0 ||
        inherited.st_dev != reopened.st_dev || inherited.st_ino != reopened.st_ino ||
        ::flock(own.get(), LOCK_SH | LOCK_NB) != 0)
        return;
    fd_ = std::move(own);
    openerPid_ = ::getpid();
}

SharedArea::SharedArea(std::string fileName, std::string path, UniqueFd folderFd, UniqueFd fd, MappedRegion region,
                       bool created, Lifetime lifetime)
    : fileName_(std::move(fileName)), path_(std::move(path)), folderFd_(std::move(folderFd)), fd_(std::move(fd)),
      region_(std::move(region)), created_(created), lifetime_(lifetime), openerPid_(::getpid()) {}

std::unique_ptr<SharedArea> SharedArea::open(std::string_view name, size_t size, const Initialiser &init,
                                             Lifetime lifetime, std::string *problem) {
    try {
        std::string fileName = objectFileName(name);
        if (fileName.empty()) {
            detail::report(problem, std::string(name), "out of memory");
            return nullptr;
        }
        return openFile(std::move(fileName), size, init, lifetime, problem);
    } catch (...) {
        detail::report(problem, std::string(name), "out of memory");
        return nullptr;
    }
}

std::unique_ptr<SharedArea> SharedArea::openFile(std::string fileName, size_t size, const Initialiser &init,
                                                 Lifetime lifetime, std::string *problem) {
    LiveAreas::watchForks();
    std::lock_guard live(LiveAreas::guard());
    PrivateFolder folder = PrivateFolder::open(problem);
    if (!folder) return nullptr;
    std::string path = folder.path() + "/" + fileName;
    const auto refuse = [&](const std::string &why) -> std::unique_ptr<SharedArea> {
        detail::report(problem, path, why);
        return nullptr;
    };
    if (!sizeFits(size)) return refuse("a size of " + bytes(size) + " cannot be had");
    CreationLock lock = CreationLock::acquire(folder.fd(), folder.path(), problem);
    if (!lock) return nullptr;

    const int dir = folder.fd();
    const char *file = fileName.c_str();
    const bool persistent = lifetime == Lifetime::UntilRemoved;
    bool created = false;
    UniqueFd fd(::openat(dir, file, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) {
        created = true;
        // A umask may have taken the owner's own bits away; openers need them.
        if (::fchmod(fd.get(), 0600) != 0 || ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
            const int error = errno;
            ::unlinkat(dir, file, 0);
            return refuse(detail::failedBecause("cannot be prepared", error));
        }
    } else {
        if (errno != EEXIST) return refuse(detail::failedBecause("cannot be created", errno));
        fd.reset(::openat(dir, file, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
        if (!fd)
            return refuse(errno == ELOOP ? "is a symbolic link" : detail::failedBecause("cannot be opened", errno));
        const std::string why = detail::checkOwnObject(fd.get(), false);
        if (!why.empty()) return refuse(why);
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return refuse(detail::failedBecause("cannot be examined", errno));
        const auto existing = static_cast<unsigned long long>(st.st_size);
        const bool sizeMatches = existing == size;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            if (persistent && sizeMatches) {
                // Nobody holds it, and it is meant to outlive its holders: keep its bytes.
                if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0)
                    return refuse(detail::failedBecause("cannot be held", errno));
            } else {
                // No living holder: left behind by a crash, or kept for another size (or by
                // a creator that died initialising it). Start it afresh.
                created = true;
                if (::ftruncate(fd.get(), 0) != 0 || ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
                    const int error = errno;
                    ::unlinkat(dir, file, 0);
                    return refuse(detail::failedBecause("cannot be started afresh", error));
                }
            }
        } else {
            // Live. Only a prober holds LOCK_EX, and only under the creation lock, so a
            // shared lock that would block means someone outside the protocol: refuse.
            if (errno != EWOULDBLOCK || ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0)
                return refuse("is locked by a process that does not share it");
            if (persistent ? !sizeMatches : existing < size)
                return refuse("is held by another process with a size of " + bytes(existing) + ", not " + bytes(size));
        }
    }

    auto fail = [&](const std::string &why) -> std::unique_ptr<SharedArea> {
        // A kept area stays for its next opener; one created here goes with its failure.
        if (created || !persistent) releaseHolder(dir, fd, fileName);
        return refuse(why);
    };
    // Until `init` has run the object is one byte too long: should this process die on the
    // way, the next opener sees another size and starts afresh rather than keep half a start.
    if (created && ::ftruncate(fd.get(), static_cast<off_t>(size) + 1) != 0)
        return fail(detail::failedBecause("cannot be sized", errno));
    MappedRegion region = MappedRegion::mapShared(fd.get(), size);
    if (!region) return fail(detail::failedBecause("cannot be mapped", errno));
    if (created && init) {
        try {
            init(region.data(), size);
        } catch (...) {
            region.reset();
            return fail("cannot be initialised");
        }
    }
    if (created && ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
        region.reset();
        return fail(detail::failedBecause("cannot be sized", errno));
    }
    UniqueFd folderFd = folder.duplicate();
    if (!folderFd) return fail(detail::failedBecause("cannot keep its folder open", errno));
    auto *area = new (std::nothrow)
        SharedArea(fileName, path, std::move(folderFd), std::move(fd), std::move(region), created, lifetime);
    if (!area) return fail("out of memory");
    LiveAreas::add(area);
    return std::unique_ptr<SharedArea>(area);
}

bool SharedArea::remove(std::string_view name) {
    try {
        const std::string fileName = objectFileName(name);
        if (fileName.empty()) return false;
        PrivateFolder folder = PrivateFolder::open(nullptr);
        if (!folder) return false;
        CreationLock lock = CreationLock::acquire(folder.fd(), folder.path(), nullptr);
        return lock && ::unlinkat(folder.fd(), fileName.c_str(), 0) == 0;
    } catch (...) {
        return false;
    }
}

bool SharedArea::removeNamespace(std::string_view space) {
    try {
        const std::string prefix = detail::namespacePrefix(space);
        // Past this length a cut name no longer shows its whole namespace.
        if (prefix.size() + detail::kCutNameTail > NAME_MAX) return false;
        PrivateFolder folder = PrivateFolder::open(nullptr);
        if (!folder) return false;
        CreationLock lock = CreationLock::acquire(folder.fd(), folder.path(), nullptr);
        if (!lock) return false;
        std::vector<std::string> names;
        {
            UniqueFd listing = folder.duplicate();
            if (!listing) return false;
            const std::unique_ptr<DIR, int (*)(DIR *)> dir(::fdopendir(listing.get()), ::closedir);
            if (!dir) return false;
            (void)listing.release(); // the DIR owns it now
            while (const dirent *entry = ::readdir(dir.get())) {
                const std::string_view name = entry->d_name;
                if (name.starts_with(prefix)) names.emplace_back(name);
            }
        }
        bool removedAll = true;
        for (const std::string &name : names)
            if (::unlinkat(folder.fd(), name.c_str(), 0) != 0 && errno != ENOENT) removedAll = false;
        return removedAll;
    } catch (...) {
        return false;
    }
}

std::optional<bool> SharedArea::heldElsewhere() const {
    std::lock_guard live(LiveAreas::guard()); // no fork copies this handle's hold meanwhile
    CreationLock lock = CreationLock::acquire(folderFd_.get(), path_, nullptr);
    if (!lock) return std::nullopt;
    // Turning this handle's shared lock exclusive succeeds only when no one else holds one.
    // Either way the shared lock is taken again at once: the other holders' are all shared,
    // and only a prober under the creation lock, which this one holds, takes it exclusive.
    const bool alone = ::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0;
    const bool told = alone || errno == EWOULDBLOCK;
    if (::flock(fd_.get(), LOCK_SH | LOCK_NB) != 0 || !told) return std::nullopt;
    return !alone;
}

SharedArea::~SharedArea() {
    std::lock_guard live(LiveAreas::guard());
    LiveAreas::remove(this);
    region_.reset();
    if (::getpid() != openerPid_) return;            // the parent's open file description keeps it held
    if (lifetime_ == Lifetime::UntilRemoved) return; // closing the descriptor lets go of it
    CreationLock lock = CreationLock::acquire(folderFd_.get(), path_, nullptr);
    // Without the lock, leave the name: the next opener finds it unheld and revives it.
    if (lock) releaseHolder(folderFd_.get(), fd_, fileName_);
    fd_.reset();
}

} // namespace kernel
