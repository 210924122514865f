// gRPC runs a callback reactor's reactions one after another, each on whichever of its threads
// takes the completion, and hands the reactor over through its completion queues. Debian's gRPC
// is not built with ThreadSanitizer, so TSan sees none of these hand-overs and takes every
// reaction's use of the reactor's members for a race. These tell it of them, on the reactor's
// address only: a race of a reactor with any other thread of ours is still seen. Without TSan
// they are nothing.
#pragma once

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace zam_remote {

// Before every call that hands the reactor to gRPC (a Start*, Finish, AddHold, RemoveHold or a
// TryCancel): what this thread did to it comes before the reactions that call leads to.
inline void handToGrpc(const void *reactor) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(const_cast<void *>(reactor));
#else
    (void)reactor;
#endif
}

// At the start of a reaction: it comes after everything handed over before it.
inline void takeFromGrpc(const void *reactor) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<void *>(reactor));
#else
    (void)reactor;
#endif
}

// One reaction, for its whole body: taken at its start, handed back at its end. Not for OnDone,
// after which the reactor may be gone: OnDone only takes it (takeFromGrpc).
class Reaction {
public:
    explicit Reaction(const void *reactor) : reactor_(reactor) { takeFromGrpc(reactor_); }
    ~Reaction() { handToGrpc(reactor_); }
    Reaction(const Reaction &) = delete;
    Reaction &operator=(const Reaction &) = delete;

private:
    const void *reactor_;
};

} // namespace zam_remote
