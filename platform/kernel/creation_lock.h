// The per-user lock that serialises creating, opening and closing named objects, so that
// an opener never sees a half-built object and a closer never unlinks one being opened.
// It is a file of the private folder that is never deleted.
#pragma once

#include <string>
#include <utility>

#include "unique_fd.h"

namespace kernel {

class CreationLock {
public:
    // Waits for the lock of the private folder open as `folderFd` at `folderPath`; an empty
    // (false) lock when the lock file cannot be used, and then `problem`, when given, says why.
    static CreationLock acquire(int folderFd, const std::string &folderPath, std::string *problem);

    CreationLock() = default;
    ~CreationLock();
    CreationLock(CreationLock &&) noexcept = default;
    CreationLock &operator=(CreationLock &&) noexcept;
    CreationLock(const CreationLock &) = delete;
    CreationLock &operator=(const CreationLock &) = delete;

    explicit operator bool() const { return static_cast<bool>(fd_); }

    // Gives the lock's descriptor up without unlocking: the lock then lasts until every
    // descriptor of its open file description is closed (a forked child's included).
    UniqueFd releaseWithoutUnlocking() { return std::move(fd_); }

private:
    explicit CreationLock(UniqueFd fd) : fd_(std::move(fd)) {}
    void unlock();
    UniqueFd fd_;
};

} // namespace kernel
