#include "hazard_cells.h"

#include <pthread.h>
#include <sched.h>

#include <mutex>

namespace zam::hazard {

namespace detail {
thread_local constinit Block *ownBlock __attribute__((tls_model("initial-exec"))) = nullptr;
} // namespace detail

namespace {

// Blocks are pushed at the head and never removed, so a scan needs no lock.
std::atomic<Block *> blocks{nullptr};

// Every cell busy: a thread past its exit handlers looks up through the counted path.
Block exhausted;
[[maybe_unused]] const bool exhaustedIsFull = [] {
    for (Cell &cell : exhausted.cells) cell.store(LOOKING_UP, std::memory_order_relaxed);
    return true;
}();

void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

template <typename F>
void forEachCell(F &&f) {
    for (Block *b = blocks.load(std::memory_order_acquire); b; b = b->next)
        for (Cell &cell : b->cells) f(cell);
}

// Only the forking thread lives on in the child.
void afterForkInChild() {
    for (Block *b = blocks.load(std::memory_order_acquire); b; b = b->next) {
        if (b == detail::ownBlock) continue;
        for (Cell &cell : b->cells)
            if (cell.load(std::memory_order_relaxed) & LOOKING_UP) cell.store(0, std::memory_order_release);
        b->owned.store(false, std::memory_order_release);
    }
}

// Gives the block back when the thread exits.
struct Owner {
    Block *block = nullptr;
    ~Owner() {
        detail::ownBlock = &exhausted;
        if (block) block->owned.store(false, std::memory_order_release);
    }
};
thread_local Owner owner;

} // namespace

Block *detail::attach() {
    static std::once_flag forkHandler;
    std::call_once(forkHandler, [] { pthread_atfork(nullptr, nullptr, &afterForkInChild); });
    Block *block = nullptr;
    for (Block *b = blocks.load(std::memory_order_acquire); b && !block; b = b->next) {
        bool unowned = false;
        if (b->owned.compare_exchange_strong(unowned, true, std::memory_order_acquire)) block = b;
    }
    if (!block) {
        block = new Block; // never freed: scans walk the list without a lock
        block->owned.store(true, std::memory_order_relaxed);
        block->next = blocks.load(std::memory_order_relaxed);
        while (
            !blocks.compare_exchange_weak(block->next, block, std::memory_order_release, std::memory_order_relaxed)) {}
    }
    owner.block = block;
    ownBlock = block;
    return block;
}

void waitForLookups(const void *address) {
    const uintptr_t lookingUp = reinterpret_cast<uintptr_t>(address) | LOOKING_UP;
    forEachCell([&](Cell &cell) {
        for (unsigned spins = 0; cell.load(std::memory_order_acquire) == lookingUp; ++spins) {
            if (spins < 64)
                spinPause();
            else
                sched_yield(); // the lookup's thread was preempted in its window
        }
    });
}

bool held(const void *address) {
    const uintptr_t holding = reinterpret_cast<uintptr_t>(address);
    bool found = false;
    forEachCell([&](Cell &cell) { found |= cell.load(std::memory_order_acquire) == holding; });
    return found;
}

} // namespace zam::hazard
