// The shell's handles: nonzero 32-bit ids naming entries of a fixed-capacity slot table.
//
// How it works, so that a lookup takes no lock and no atomic read-modify-write:
// - Ids count up (0 is skipped). Id `h` can only live in slot slotOf(h), its low bits turned
//   so that ids handed out within 64 of one another sit in different cache lines: the
//   handles a program opens together do not write each other's lines.
// - A slot is one 64-bit state word and the entry's address. The word holds the id (high 32
//   bits), LIVE, SCANNED and the count of counted holds (low 30 bits); 0 is a free slot.
//   States: free (0); live (id | LIVE | count); retiring (id | count: LIVE cleared, the
//   retirer is scanning); retired with holders (id | SCANNED | count, handed to the last
//   holder); claimed (id alone, count 0, after SCANNED: its entry is being destroyed).
// - A lookup marks one of its thread's hazard cells (hazard_cells.h) "looking up" the slot,
//   passes a light fence, and reads the state: live with its id, it turns the cell into a
//   hold; otherwise it frees the cell and answers no entry. A hold's end stores 0 into the
//   cell, passes a light fence and reads the state again: only a SCANNED slot sends it out
//   of line. A thread whose cells are all in use (nested holds) counts its hold in the state
//   word instead (compare-and-swap up, fetch_sub down), so no lookup is refused for want of
//   cells.
// - retire(h), under the writers' mutex: clears LIVE, passes a heavy fence, then waits while
//   any cell is "looking up" the slot. From then on no new hold can appear: each light fence
//   pairs with the heavy one, so a lookup either is seen in its cell or sees LIVE cleared.
//   With no hold left (no cell holding the slot, count 0) the retirer takes the entry back
//   for its caller to destroy outside every lock. Otherwise it sets SCANNED, passes another
//   heavy fence and looks again: whichever of the retirer and the holders that saw SCANNED
//   fences last sees every hold over, so at least one of them finds none left, and the one
//   whose compare-and-swap claims the slot destroys the entry and frees the slot.
// - A hold whose end saw no SCANNED was seen over by the retirer's second look (the same
//   fence pairing), so it has nothing to do. Nobody waits for a hold; the retirer waits only
//   for lookups in their few instructions between announcing and reading the state.
// - insert and retire are serialised by the writers' mutex, which no lookup takes. insert
//   takes the next id whose slot is free; an id whose slot is busy (live, or retired with
//   holds) is skipped, so even after the counter goes round 2^32 a live id is never handed
//   out again.
// A thread that exits or is cancelled ends its holds as its stack unwinds (Ref is RAII); a
// hold moved to another thread ends there. A forked child frees the "looking up" cells of
// threads it does not have (hazard_cells.h), so its retirers do not wait for them.
// Memory: 16 bytes a slot, anonymous pages touched only as ids go round the table.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "hazard_cells.h"
#include "page_buffer.h"
#include "process_fence.h"

// The entries are reached only from the slots, in pages of their own that a leak checker
// does not scan unless told to; at exit the shell's table still holds its live entries.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_LEAK__)
#define ZAM_HANDLE_TABLE_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define ZAM_HANDLE_TABLE_LEAK_CHECKED 1
#endif
#endif
#ifdef ZAM_HANDLE_TABLE_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

namespace zam {

template <typename Entry>
class HandleTable {
    // Plain words reached through std::atomic_ref, so that the zero pages are free slots as
    // they are, without a constructor touching every page.
    struct Slot {
        uint64_t stateWord;
        Entry *entry; // written only while the slot is owned: free, or claimed
        std::atomic_ref<uint64_t> state() { return std::atomic_ref<uint64_t>(stateWord); }
    };
    static constexpr uint64_t LIVE = 1ull << 31;
    static constexpr uint64_t SCANNED = 1ull << 30;
    static constexpr uint64_t COUNT_MASK = SCANNED - 1;
    static constexpr unsigned LINE_SPREAD_BITS = 6; // 64 ids in a row land in 64 different lines

public:
    // A call's hold on an entry: while it lasts, the entry is not destroyed. A hazard cell,
    // or a count in the slot's state word when the thread had no cell free.
    class Ref {
    public:
        Ref() = default;
        Ref(Ref &&other) noexcept
            : slot_(std::exchange(other.slot_, nullptr)), cell_(std::exchange(other.cell_, nullptr)) {}
        Ref &operator=(Ref &&other) noexcept {
            if (this != &other) {
                reset();
                slot_ = std::exchange(other.slot_, nullptr);
                cell_ = std::exchange(other.cell_, nullptr);
            }
            return *this;
        }
        Ref(const Ref &) = delete;
        Ref &operator=(const Ref &) = delete;
        ~Ref() { reset(); }

        explicit operator bool() const { return slot_ != nullptr; }
        Entry *operator->() const { return slot_->entry; }
        Entry &operator*() const { return *slot_->entry; }

        // Inline: a cell's end is a store, a compiler fence, a load and a compare.
        [[gnu::always_inline]] void reset() {
            if (!slot_) return;
            Slot *slot = std::exchange(slot_, nullptr);
            if (hazard::Cell *cell = std::exchange(cell_, nullptr)) {
                cell->store(0, std::memory_order_release);
                kernel::processFence::light();
                if ((slot->state().load(std::memory_order_relaxed) & (LIVE | SCANNED)) == SCANNED)
                    releaseRetired(*slot);
            } else {
                endCounted(*slot);
            }
        }

    private:
        friend class HandleTable;
        Ref(Slot *slot, hazard::Cell *cell) : slot_(slot), cell_(cell) {}
        Slot *slot_ = nullptr;
        hazard::Cell *cell_ = nullptr; // null: a counted hold
    };

    // 2^bits slots (bits 1 to 31); `firstId` is the first id handed out (0 counts as 1).
    explicit HandleTable(unsigned bits, uint32_t firstId = 1)
        : bits_(std::clamp(bits, 1u, 31u)), mask_((1u << bits_) - 1), next_(firstId - 1),
          pages_(kernel::PageBuffer::allocate(size_t(mask_ + 1) * sizeof(Slot))) {
        if (pages_) slots_ = static_cast<Slot *>(pages_.data());
#ifdef ZAM_HANDLE_TABLE_LEAK_CHECKED
        if (slots_) __lsan_register_root_region(slots_, capacity() * sizeof(Slot));
#endif
    }
    ~HandleTable() {
        // Entries still live at the end go with the table; nobody can be calling by then.
        for (size_t i = 0; slots_ && i <= mask_; ++i)
            if (slots_[i].state().load(std::memory_order_relaxed) != 0) delete slots_[i].entry;
#ifdef ZAM_HANDLE_TABLE_LEAK_CHECKED
        if (slots_) __lsan_unregister_root_region(slots_, capacity() * sizeof(Slot));
#endif
    }
    HandleTable(const HandleTable &) = delete;
    HandleTable &operator=(const HandleTable &) = delete;

    size_t capacity() const { return slots_ ? size_t(mask_) + 1 : 0; }

    // The id now naming `entry`, or 0 (the entry destroyed) when every slot is busy.
    uint32_t insert(std::unique_ptr<Entry> entry) {
        std::lock_guard lock(writers_);
        for (size_t tries = 0; slots_ && tries <= size_t(mask_) + 1; ++tries) {
            uint32_t id = ++next_;
            if (id == 0) id = ++next_;
            Slot &slot = slots_[slotOf(id)];
            if (slot.state().load(std::memory_order_acquire) != 0) continue; // live or not yet destroyed
            slot.entry = entry.release();
            slot.state().store(uint64_t(id) << 32 | LIVE, std::memory_order_release);
            return id;
        }
        return 0;
    }

    // A hold on the entry `id` names, or an empty Ref when it names none. Takes no lock.
    [[gnu::always_inline]] Ref acquire(uint32_t id) const {
        if (!slots_) return {};
        Slot &slot = slots_[slotOf(id)];
        if (hazard::Cell *cell = hazard::announce(&slot)) [[likely]] {
            kernel::processFence::light();
            uint64_t state = slot.state().load(std::memory_order_acquire);
            if ((state >> 32) == id && (state & LIVE)) {
                cell->store(reinterpret_cast<uintptr_t>(&slot), std::memory_order_release);
                return Ref(&slot, cell);
            }
            cell->store(0, std::memory_order_release); // lost to a retire: nothing kept
            return {};
        }
        return acquireCounted(slot, id);
    }

    // Makes `id` name nothing from now on. False when it names nothing. When no call holds
    // it the entry comes back in `entry`, for the caller to destroy outside its locks;
    // otherwise the last hold to end destroys it.
    bool retire(uint32_t id, std::unique_ptr<Entry> &entry) {
        std::lock_guard lock(writers_);
        if (!slots_) return false;
        Slot &slot = slots_[slotOf(id)];
        uint64_t state = slot.state().load(std::memory_order_relaxed);
        do {
            if ((state >> 32) != id || !(state & LIVE)) return false;
        } while (!slot.state().compare_exchange_weak(state, state & ~LIVE, std::memory_order_acq_rel,
                                                     std::memory_order_relaxed));
        kernel::processFence::heavy();
        hazard::waitForLookups(&slot);
        // No new hold can start now. Unheld, the entry is the caller's.
        state = slot.state().load(std::memory_order_acquire);
        if ((state & COUNT_MASK) == 0 && !hazard::held(&slot)) {
            Entry *unheld = slot.entry;
            if (slot.state().compare_exchange_strong(state, 0, std::memory_order_acq_rel)) {
                entry.reset(unheld);
                return true;
            }
        }
        // Held: hand it to the holders, then look once more, as a holder that saw SCANNED would.
        slot.state().fetch_or(SCANNED, std::memory_order_acq_rel);
        if (claimIfUnheld(slot)) {
            entry.reset(std::exchange(slot.entry, nullptr));
            slot.state().store(0, std::memory_order_release);
        }
        return true;
    }

    // Where the id counter goes on: the next id handed out is the first free one from `id`.
    void startIdsAt(uint32_t id) {
        std::lock_guard lock(writers_);
        next_ = id - 1;
    }

private:
    // Claims a SCANNED slot when no hold is left on it: true for one caller only, whose the
    // entry then is. The slot is left claimed (nonzero), for the claimer to free.
    static bool claimIfUnheld(Slot &slot) {
        kernel::processFence::heavy();
        uint64_t state = slot.state().load(std::memory_order_acquire);
        if ((state & (LIVE | SCANNED | COUNT_MASK)) != SCANNED || hazard::held(&slot)) return false;
        return slot.state().compare_exchange_strong(state, state & ~SCANNED, std::memory_order_acq_rel);
    }

    // A hold's end that found its slot SCANNED: the last hold out destroys the entry.
    [[gnu::noinline]] static void releaseRetired(Slot &slot) {
        if (!claimIfUnheld(slot)) return;
        delete std::exchange(slot.entry, nullptr);
        slot.state().store(0, std::memory_order_release);
    }

    [[gnu::noinline]] static void endCounted(Slot &slot) {
        uint64_t before = slot.state().fetch_sub(1, std::memory_order_acq_rel);
        if (before & SCANNED) releaseRetired(slot);
    }

    [[gnu::noinline]] static Ref acquireCounted(Slot &slot, uint32_t id) {
        // Expect the common case, live with no other counted hold; a failed swap says what is there.
        uint64_t state = uint64_t(id) << 32 | LIVE;
        while (!slot.state().compare_exchange_weak(state, state + 1, std::memory_order_acquire,
                                                   std::memory_order_relaxed)) {
            if ((state >> 32) != id || !(state & LIVE)) return {};
        }
        return Ref(&slot, nullptr);
    }

    size_t slotOf(uint32_t id) const {
        uint32_t low = id & mask_;
        const unsigned turn = std::min(LINE_SPREAD_BITS, bits_);
        if (turn == bits_) return low;
        return ((low >> turn) | (low << (bits_ - turn))) & mask_;
    }

    const unsigned bits_;
    const uint32_t mask_;
    std::mutex writers_;
    uint32_t next_;
    kernel::PageBuffer pages_;
    Slot *slots_ = nullptr;
};

} // namespace zam
