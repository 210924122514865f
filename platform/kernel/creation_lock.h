// The per-user lock that serialises creating, opening and closing named objects, so that
// an opener never sees a half-built object and a closer never unlinks one being opened.
#pragma once

#include <utility>

#include "unique_fd.h"

namespace kernel {

class CreationLock {
public:
    // Waits for the lock; an empty (false) lock when the lock file cannot be used.
    static CreationLock acquire();

    CreationLock() = default;
    ~CreationLock();
    CreationLock(CreationLock &&) noexcept = default;
    CreationLock &operator=(CreationLock &&) noexcept;
    CreationLock(const CreationLock &) = delete;
    CreationLock &operator=(const CreationLock &) = delete;

    explicit operator bool() const { return static_cast<bool>(fd_); }

private:
    explicit CreationLock(UniqueFd fd) : fd_(std::move(fd)) {}
    void unlock();
    UniqueFd fd_;
};

} // namespace kernel
