// Asymmetric fences: a light fence on a hot path, paired with a heavy fence taken rarely.
//
// Between two threads that each store one word, fence, then load the other's word, at least
// one sees the other's store. processFence::light() on one side and processFence::heavy() on
// the other give that guarantee with next to nothing on the light side:
// - light() is a compiler fence when the process is registered for private expedited
//   membarrier (done once at load), and a real sequentially consistent fence otherwise.
// - heavy() makes every thread of the process running at that moment pass a full barrier:
//   membarrier(PRIVATE_EXPEDITED), or, where that fails, a protection change of a page of
//   our own, which shoots down that page's TLB entries on every core running the process
//   (an IPI, and with it a barrier, on x86). Threads not running have passed one already.
// - Under ThreadSanitizer neither is seen by the tool, so both are read-modify-writes of one
//   shared word: their order in that word makes each fence happen after the ones before it,
//   which is how the tool learns the ordering the real fences give.
// A forked child keeps the parent's choice; heavy() falls back on its own if the child is
// not registered, so a light side that is only a compiler fence is never left unpaired. A fork
// waits for a page turn under way, so the child finds the page's mutex free.
#pragma once

#include <atomic>

namespace kernel::processFence {

#if defined(__SANITIZE_THREAD__)
#define PEL_PROCESS_FENCE_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PEL_PROCESS_FENCE_TSAN 1
#endif
#endif

namespace detail {
// True once membarrier registration succeeded: light() may then be a compiler fence.
extern std::atomic<bool> expedited;
extern std::atomic<unsigned long> tsanOrder;
} // namespace detail

[[gnu::always_inline]] inline void light() {
#ifdef PEL_PROCESS_FENCE_TSAN
    detail::tsanOrder.fetch_add(1, std::memory_order_acq_rel);
#else
    if (detail::expedited.load(std::memory_order_relaxed))
        std::atomic_signal_fence(std::memory_order_seq_cst);
    else
        std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

// Rare and slow (microseconds): for the side that must see every light side's store.
void heavy();

// The page-protection form of heavy(), taken when membarrier fails; open for its tests.
void heavyByPageProtection();

// Whether light() is only a compiler fence in this process.
bool lightIsCompilerFence();

} // namespace kernel::processFence
