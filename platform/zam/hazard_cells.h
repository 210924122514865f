// Per-thread hazard cells: how a lookup says "I am using this slot" with plain stores.
//
// Each thread owns a block of CELLS cells, taken from a global list the first time it looks
// something up and given back when it exits. A cell is one word:
// - 0: free. Only its owner thread makes it nonzero, and only from 0.
// - address | 1, "looking up": the owner announced the slot and is about to read its state
//   (a few instructions, no call, no cancellation point in between). It ends either way:
//   the owner stores the bare address (the lookup found the slot live) or 0 (it did not).
// - address, "holding": a hold on that slot. It ends with a release store of 0, by whichever
//   thread the hold was moved to; that is why a block is never cleared when it changes owner.
// Who waits for whom: a retirer (handle_table.h) waits only for "looking up" cells of its
// slot, which resolve within a few instructions of a running thread; it never waits for a
// hold. Holders never wait.
// A thread that exits gives its block back with its cells as they are: holds moved to other
// threads end there, and the next owner takes only cells it finds free. A thread cancelled
// in a call ends its holds as its stack unwinds, before its block goes. A thread's cells
// after its exit handlers ran are the exhausted block, whose lookups take the counted path.
// Fork: the child has only the forking thread, so the other blocks' "looking up" cells would
// never resolve; the child's fork handler clears them and frees those blocks. Their holds
// stay: their calls never end in the child, so those entries stay alive as they are.
#pragma once

#include <atomic>
#include <cstdint>

namespace zam::hazard {

constexpr unsigned CELLS = 8; // holds one thread can have at once before lookups are counted
constexpr uintptr_t LOOKING_UP = 1;

using Cell = std::atomic<uintptr_t>;

struct alignas(64) Block {
    Cell cells[CELLS];
    std::atomic<bool> owned{false};
    Block *next = nullptr; // set before the block is published, never changed
};

namespace detail {
// This thread's block: null before its first lookup. Initial-exec, so a lookup reaches it
// with one thread-pointer-relative load and no call.
extern thread_local constinit Block *ownBlock __attribute__((tls_model("initial-exec")));
Block *attach();
} // namespace detail

// A free cell of this thread, marked "looking up" `address`, or null when all are in use.
[[gnu::always_inline]] inline Cell *announce(const void *address) {
    Block *block = detail::ownBlock;
    if (!block) [[unlikely]]
        block = detail::attach();
    for (Cell &cell : block->cells) {
        // Acquire: a hold ended by another thread is over before this cell is used again.
        if (cell.load(std::memory_order_acquire) == 0) {
            cell.store(reinterpret_cast<uintptr_t>(address) | LOOKING_UP, std::memory_order_release);
            return &cell;
        }
    }
    return nullptr;
}

// Waits while any cell is "looking up" `address`.
void waitForLookups(const void *address);

// Whether any cell holds `address`.
bool held(const void *address);

} // namespace zam::hazard
