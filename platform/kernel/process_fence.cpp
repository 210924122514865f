#include "process_fence.h"

#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>

namespace kernel::processFence {

namespace detail {
std::atomic<bool> expedited{false};
std::atomic<unsigned long> tsanOrder{0};
} // namespace detail

namespace {

// This thread's own full fence; under ThreadSanitizer the read-modify-write it models one by.
void fullFence() {
#ifdef PEL_PROCESS_FENCE_TSAN
    detail::tsanOrder.fetch_add(1, std::memory_order_acq_rel);
#else
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

long membarrier(int command) { return syscall(__NR_membarrier, command, 0, 0); }

// Registered at load, before any light() can count on it; until then light() is a real fence.
[[maybe_unused]] const bool registered = [] {
    bool ok = membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
    detail::expedited.store(ok, std::memory_order_seq_cst);
    return ok;
}();

// One turn of the page at a time: another thread's write between two turns would fault on a
// read-only page. A fork waits for a turn under way, so the child, which has only the forking
// thread, never finds the mutex taken by a thread it does not have.
constinit std::mutex turnMutex;

// One page whose protection heavy() turns, mapped for the life of the process.
class ProtectedPage {
public:
    ProtectedPage()
        : page_(mmap(nullptr, size_t(sysconf(_SC_PAGESIZE)), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1,
                     0)) {
        pthread_atfork([] { turnMutex.lock(); }, [] { turnMutex.unlock(); }, [] { turnMutex.unlock(); });
    }
    ~ProtectedPage() {
        if (page_ != MAP_FAILED) munmap(page_, size_t(sysconf(_SC_PAGESIZE)));
    }
    ProtectedPage(const ProtectedPage &) = delete;
    ProtectedPage &operator=(const ProtectedPage &) = delete;

    // False when the page could not be mapped or turned: the caller then fences as it can.
    bool turn() {
        if (page_ == MAP_FAILED) return false;
        std::lock_guard lock(turnMutex);
        const size_t size = size_t(sysconf(_SC_PAGESIZE));
        if (mprotect(page_, size, PROT_READ | PROT_WRITE) != 0) return false;
        // A written page is present, so taking write away must flush it from every core's TLB.
        static_cast<std::atomic<int> *>(page_)->fetch_add(1, std::memory_order_relaxed);
        return mprotect(page_, size, PROT_READ) == 0;
    }

private:
    void *page_;
};

// Made at load, not at the first fence: a fork while another thread was still making it
// would leave the child waiting for good on a construction no thread of its own finishes.
// Never unmapped: a heavy fence may come from a thread still running while the process exits.
ProtectedPage &page = *new ProtectedPage;

} // namespace

void heavyByPageProtection() {
    fullFence();
    page.turn();
    fullFence();
}

void heavy() {
    // Without registration every light() is a real fence, and a real fence here pairs with it.
    fullFence();
#ifndef PEL_PROCESS_FENCE_TSAN
    if (!detail::expedited.load(std::memory_order_relaxed)) return;
    if (membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0) heavyByPageProtection();
    fullFence();
#endif
}

bool lightIsCompilerFence() {
#ifdef PEL_PROCESS_FENCE_TSAN
    return false;
#else
    return detail::expedited.load(std::memory_order_relaxed);
#endif
}

} // namespace kernel::processFence
