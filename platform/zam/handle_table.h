// The shell's handles: nonzero 32-bit ids naming entries of a fixed-capacity slot table.
//
// How it works, so that a lookup takes no lock shared with other handles:
// - Ids count up (0 is skipped). Id `h` can only live in slot slotOf(h), its low bits turned
//   so that ids handed out within 64 of one another sit in different cache lines: the
//   handles a program opens together do not write each other's lines.
// - A slot is one 64-bit state word and the entry's address. The word holds the id (high 32
//   bits), a LIVE bit and the count of calls in flight (low 31 bits); 0 is a free slot.
// - acquire(h) compares-and-swaps the word from `h`, LIVE, count to count + 1, expecting a
//   count of 0 first: one uncontended atomic on that handle's own line. The swap succeeds
//   only while the slot still is live with that id, so a Ref never reaches a retired entry.
// - A Ref's end takes the count down; whoever takes the count of a retired slot to 0 owns the
//   entry: the Ref destroys it, and then frees the slot. So an entry still in use by a call
//   stays alive until that call returns, and nothing is destroyed under a lock of the table.
// - insert and retire are serialised by the writers' mutex, which no lookup takes. insert
//   takes the next id whose slot is free; an id whose slot is busy (live, or retired with
//   calls in flight) is skipped, so even after the counter goes round 2^32 a live id is never
//   handed out again. retire clears LIVE; with no call in flight it hands the entry back to
//   its caller, to be destroyed outside every lock.
// Memory: 16 bytes a slot, anonymous pages touched only as ids go round the table.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "page_buffer.h"

namespace zam {

template <typename Entry>
class HandleTable {
    // Plain words reached through std::atomic_ref, so that the zero pages are free slots as
    // they are, without a constructor touching every page.
    struct Slot {
        uint64_t stateWord;
        Entry *entry; // written only while the slot is owned: free, or retired at count 0
        std::atomic_ref<uint64_t> state() { return std::atomic_ref<uint64_t>(stateWord); }
    };
    static constexpr uint64_t LIVE = 1ull << 31;
    static constexpr uint64_t COUNT_MASK = LIVE - 1;
    static constexpr unsigned LINE_SPREAD_BITS = 6; // 64 ids in a row land in 64 different lines

public:
    // A call's hold on an entry: while it lasts, the entry is not destroyed.
    class Ref {
    public:
        Ref() = default;
        Ref(Ref &&other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
        Ref &operator=(Ref &&other) noexcept {
            if (this != &other) {
                reset();
                slot_ = std::exchange(other.slot_, nullptr);
            }
            return *this;
        }
        Ref(const Ref &) = delete;
        Ref &operator=(const Ref &) = delete;
        ~Ref() { reset(); }

        explicit operator bool() const { return slot_ != nullptr; }
        Entry *operator->() const { return slot_->entry; }
        Entry &operator*() const { return *slot_->entry; }

        void reset() {
            if (!slot_) return;
            Slot *slot = std::exchange(slot_, nullptr);
            uint64_t before = slot->state().fetch_sub(1, std::memory_order_acq_rel);
            if ((before & (LIVE | COUNT_MASK)) == 1) destroy(*slot); // retired, and the last call out
        }

    private:
        friend class HandleTable;
        explicit Ref(Slot *slot) : slot_(slot) {}
        Slot *slot_ = nullptr;
    };

    // 2^bits slots (bits 1 to 31); `firstId` is the first id handed out (0 counts as 1).
    explicit HandleTable(unsigned bits, uint32_t firstId = 1)
        : bits_(std::clamp(bits, 1u, 31u)), mask_((1u << bits_) - 1), next_(firstId - 1),
          pages_(kernel::PageBuffer::allocate(size_t(mask_ + 1) * sizeof(Slot))) {
        if (pages_) slots_ = static_cast<Slot *>(pages_.data());
    }
    ~HandleTable() {
        // Entries still live at the end go with the table; nobody can be calling by then.
        for (size_t i = 0; slots_ && i <= mask_; ++i)
            if (slots_[i].state().load(std::memory_order_relaxed) != 0) delete slots_[i].entry;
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
    Ref acquire(uint32_t id) const {
        if (!slots_) return {};
        Slot &slot = slots_[slotOf(id)];
        // Expect the common case, live with no other call in flight; a failed swap says what is there.
        uint64_t state = uint64_t(id) << 32 | LIVE;
        while (!slot.state().compare_exchange_weak(state, state + 1, std::memory_order_acquire,
                                                   std::memory_order_relaxed)) {
            if ((state >> 32) != id || !(state & LIVE)) return {};
        }
        return Ref(&slot);
    }

    // Makes `id` name nothing from now on. False when it names nothing. When no call is in
    // flight the entry comes back in `entry`, for the caller to destroy outside its locks;
    // otherwise the last call out destroys it.
    bool retire(uint32_t id, std::unique_ptr<Entry> &entry) {
        std::lock_guard lock(writers_);
        if (!slots_) return false;
        Slot &slot = slots_[slotOf(id)];
        uint64_t state = slot.state().load(std::memory_order_relaxed);
        do {
            if ((state >> 32) != id || !(state & LIVE)) return false;
        } while (!slot.state().compare_exchange_weak(state, state & ~LIVE, std::memory_order_acq_rel,
                                                     std::memory_order_relaxed));
        if ((state & COUNT_MASK) == 0) {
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
    static void destroy(Slot &slot) {
        delete std::exchange(slot.entry, nullptr);
        slot.state().store(0, std::memory_order_release);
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
