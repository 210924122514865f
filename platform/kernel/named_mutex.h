// A named mutex shared by every process of the current user that opens the same name.
// Recursive for the owning thread; a wait has no time-out; when the owner dies holding
// it, the next waiter takes it over and goes on. Waiting is bounded: lockers may barge in,
// but those that have waited their patience (about 1 ms) queue and are served in order,
// before any newcomer; one that leaves the free mutex untaken for 50 ms (stopped, or
// dead) loses its place, and queues again when it goes on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <time.h>

namespace kernel {

class SharedArea;

// A line of its own: every lock writes the owner fields, and mutexes of different boards
// used by different cores must not share a cache line.
class alignas(64) NamedMutex {
public:
    // Creates the mutex, or opens it when it exists; the handles of one mutex in a process
    // share one mapping of it. nullptr when neither is possible; then
    // `problem` (when given) says "<path>: <why>", for one line of the caller's.
    static std::unique_ptr<NamedMutex> open(std::string_view name, std::string *problem = nullptr);

    // Releases the calling thread's holds first, so a mutex is never unmapped under its
    // owner. Destroying it while another thread of this process holds it through this
    // object leaves the mutex mapped and open for the rest of the process.
    ~NamedMutex();
    NamedMutex(const NamedMutex &) = delete;
    NamedMutex &operator=(const NamedMutex &) = delete;

    void lock();
    void unlock();
    bool created() const { return created_; }

    // How long a lock() through this handle waits among the others before it queues for
    // its turn; 0 queues as soon as the mutex is found taken.
    void setPatience(std::chrono::nanoseconds patience) { patience_ = patience; }

    struct State; // what the processes share

private:
    NamedMutex(std::shared_ptr<SharedArea> area, bool created);
    static std::shared_ptr<SharedArea> shareMapping(std::unique_ptr<SharedArea> area);
    // What a waiter in the queue saw of the turn at its last looks.
    struct TurnWatch {
        bool watching = false; // the mutex read free at every look since `since`
        uint32_t serving = 0;  // and the turn stayed at this ticket
        timespec since{};
    };
    bool takeSlowly(int firstTry);
    int parkThenTry(const timespec &deadline, bool &mayWatch);
    bool becomeWatcher();
    int watch(const timespec &deadline, bool &roundsOut);
    void stopWatching();
    bool queued(std::memory_order order) const;
    bool awaitEmptyQueue(const timespec &deadline);
    bool skipStalledTurn(TurnWatch &watch, uint32_t serving);
    bool passTurn(uint32_t ticket);
    bool takeInTurn();
    bool awaitTurn(uint32_t ticket);
    bool mayKeep();
    void wakeParked();
    bool heldByThisProcess() const; // the hold recorded here is not a parent's, seen in a forked child

    std::shared_ptr<SharedArea> area_; // one mapping per object in the process, shared by its handles
    State *state_;
    bool created_;
    std::chrono::nanoseconds patience_ = std::chrono::milliseconds(1);
    void *sanitizerToken_; // under the thread sanitizer only: one address per object
    // Which thread holds the mutex through this object, and how often: the destructor's
    // knowledge of whether it may unmap. The thread is known by its thread pointer, which
    // needs neither a system call nor thread-local storage (a plug-in could only have that
    // in the slow dynamic model).
    static constexpr uintptr_t kNoThread = 0;
    std::atomic<uintptr_t> ownerThread_{kNoThread};
    std::atomic<uint32_t> ownerGeneration_{0}; // the process's fork generation when it was taken
    // The holder as the lock word names it: a thread that ended holding the mutex leaves the
    // record above behind, and a later thread may get its thread pointer.
    std::atomic<uint32_t> ownerLockWord_{0};
    unsigned depth_ = 0;
};

// Scoped lock for NamedMutex; does nothing for a null mutex.
class NamedMutexLock {
public:
    explicit NamedMutexLock(NamedMutex *mutex) : mutex_(mutex) {
        if (mutex_) mutex_->lock();
    }
    ~NamedMutexLock() {
        if (mutex_) mutex_->unlock();
    }
    NamedMutexLock(const NamedMutexLock &) = delete;
    NamedMutexLock &operator=(const NamedMutexLock &) = delete;

private:
    NamedMutex *mutex_;
};

} // namespace kernel
