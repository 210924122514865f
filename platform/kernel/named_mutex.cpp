// The named mutex: exclusion, recursion and take-over from a dead owner come from a robust,
// recursive, process-shared pthread mutex in the shared area; bounded waiting comes from a
// second robust mutex beside it, the turn.
//
// State, in the area (MutexState):
//   mutex      robust, recursive, process-shared; whoever holds it is the owner.
//   turn       robust, process-shared; held by at most one waiter, the one whose turn is
//              next. Its own waiters are the queue of those who come after it.
//   turnTaken  1 while a waiter holds `turn` (set by it once it has `turn`, cleared just
//              before it lets `turn` go); a cheap word for newcomers to read.
//
// Locking (a thread that already holds the mutex through this handle only counts):
//   1. Barging: while turnTaken is 0 a locker tries the mutex at once, then waits for it
//      for its patience (about 1 ms). Anyone who gets the mutex while turnTaken is 1, and
//      not as a recursive hold, lets it go again at once: the turn comes first. There is
//      no spinning: 64 or 256 rounds of reading the lock word before a try cut the
//      throughput of 4 threads on one mutex by a third and by half.
//   2. The turn: a locker whose patience ran out, or who finds turnTaken set, waits for
//      `turn`, sets turnTaken, waits for the mutex without a time-out, then clears
//      turnTaken and lets `turn` go. Newcomers stop barging while turnTaken is 1 and queue
//      on `turn` behind it, so once a waiter has taken the turn every other thread
//      completes at most one lock() before it (one that had tried the mutex just before).
//
// Who wakes whom: an unlock of `mutex` wakes one of its sleepers (the turn holder, or a
// patient barger that lets it go again at once, which wakes the next); letting `turn` go
// wakes the next in the queue, which becomes the turn holder. Nothing else sleeps.
//
// When a party dies:
//   the owner      the kernel marks `mutex` owner-dead and wakes a sleeper; whoever takes
//                  it next gets EOWNERDEAD, makes it consistent (never unlocking before)
//                  and holds it once.
//   the turn holder (asleep on `mutex`, or between the two) the kernel marks `turn`
//                  owner-dead and wakes the next in the queue, which makes it consistent
//                  and holds the turn; turnTaken stays 1 meanwhile, which only sends
//                  newcomers to the queue. If nobody queues, the next one to find
//                  turnTaken set takes `turn` over the same way.
//   a patient or queued waiter holds nothing; it leaves the futex queue. A waiter woken
//                  for a free mutex that dies before taking it takes the wake-up with it:
//                  the kernel wakes no other, so the turn holder and the queue, which have
//                  no time-out, look again every 10 ms.
//   a holder of both (took the mutex, died before letting `turn` go): both are taken
//                  over as above.
// No wait has a time-out; a patient waiter's timed wait only ends its patience, the
// others' only make them look again.
// A forked child holds nothing of its parent's: the handle's record of its owner thread
// counts only in the fork generation it was made in, so the child's lock() waits too.
#include "named_mutex.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <new>
#include <pthread.h>
#include <vector>

#include "object_name.h"
#include "private_folder.h"
#include "shared_area.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#include <sys/stat.h>
#endif

namespace kernel {

struct NamedMutex::State {
    pthread_mutex_t mutex;
    pthread_mutex_t turn;
    std::atomic<uint32_t> turnTaken;
};

namespace {

static_assert(std::atomic<uint32_t>::is_always_lock_free, "the turn word is shared between processes");

// Escaping never emits '~', so this object cannot be a plain area's.
constexpr std::string_view kMutexSuffix = "~mutex";

struct MutexInitFailed {};

bool initialise(pthread_mutex_t *mutex, int type) {
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0) return false;
    const bool ready = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
                       pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
                       pthread_mutexattr_settype(&attributes, type) == 0 && pthread_mutex_init(mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    return ready;
}

// Thrown to the area, which removes the object rather than publish a dead mutex.
void initialiseState(void *data, size_t) {
    auto *state = static_cast<NamedMutex::State *>(data);
    if (!initialise(&state->mutex, PTHREAD_MUTEX_RECURSIVE) || !initialise(&state->turn, PTHREAD_MUTEX_NORMAL))
        throw MutexInitFailed{};
    new (&state->turnTaken) std::atomic<uint32_t>(0);
}

// 0 when the calling thread now holds `mutex` (taking it over from a dead owner when need
// be), else the error (EBUSY, ETIMEDOUT, or the mutex is beyond repair).
int settle(pthread_mutex_t *mutex, int result) {
    if (result == EOWNERDEAD) {
        // Its owner died holding it: make it consistent before anything can unlock it, or
        // it is unusable for everyone. This thread now holds it once.
        pthread_mutex_consistent(mutex);
        return 0;
    }
    return result;
}

// The calling thread held the mutex already (through another handle of this process)
// and has just taken it once more.
bool heldBefore(const pthread_mutex_t &mutex) {
#ifdef __GLIBC__
    return mutex.__data.__count > 1;
#else
    (void)mutex;
    return false;
#endif
}

// The calling thread, told apart from the other live threads of the process by its thread
// control block: one register read, no thread-local variable, no system call.
inline uintptr_t currentThread() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__aarch64__))
    return reinterpret_cast<uintptr_t>(__builtin_thread_pointer());
#else
    return static_cast<uintptr_t>(pthread_self());
#endif
}

timespec deadlineAfter(std::chrono::nanoseconds patience) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const long long total = now.tv_nsec + patience.count();
    now.tv_sec += static_cast<time_t>(total / 1000000000);
    now.tv_nsec = static_cast<long>(total % 1000000000);
    return now;
}

// The thread sanitizer knows a mutex by its address, but every handle maps the shared
// state at an address of its own, and it cannot see a lock taken over from a dead owner
// through a timed wait. It is told both, on one address per object of the process.
#if defined(__SANITIZE_THREAD__)
void *sanitizerToken(int fd) {
    struct Entry {
        dev_t device;
        ino_t inode;
    };
    static std::mutex guard;
    static Entry entries[256];
    static size_t used = 0;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return nullptr;
    std::lock_guard lock(guard);
    for (size_t i = 0; i < used; ++i)
        if (entries[i].device == st.st_dev && entries[i].inode == st.st_ino) return &entries[i];
    if (used == sizeof entries / sizeof entries[0]) return nullptr;
    entries[used] = {st.st_dev, st.st_ino};
    return &entries[used++];
}
inline void sanitizerAcquired(void *token) {
    if (token) __tsan_acquire(token);
}
inline void sanitizerReleasing(void *token) {
    if (token) __tsan_release(token);
}
inline void sanitizerTookOverInTimedWait(pthread_mutex_t *mutex) {
    __tsan_mutex_pre_lock(mutex, 0);
    __tsan_mutex_post_lock(mutex, 0, 0);
}
#else
inline void *sanitizerToken(int) { return nullptr; }
inline void sanitizerAcquired(void *) {}
inline void sanitizerReleasing(void *) {}
inline void sanitizerTookOverInTimedWait(pthread_mutex_t *) {}
#endif

// Counted up in every forked child. A child inherits no hold of its parent's: the kernel
// keeps the mutex with the parent's thread, and a thread of the child may even get the
// thread pointer of a parent's thread that held it. A hold recorded in another generation
// is no hold.
std::atomic<uint32_t> forkGeneration{0};
void countFork() { forkGeneration.fetch_add(1, std::memory_order_relaxed); }

// An unlock wakes one sleeper. One woken that dies before it takes the mutex takes the
// wake-up with it, and the others would sleep on a free mutex: so a wait without a
// time-out still looks again this often.
constexpr auto kLookAgainAfter = std::chrono::milliseconds(10);

int lockLookingAgain(pthread_mutex_t *mutex) {
    for (;;) {
        const timespec deadline = deadlineAfter(kLookAgainAfter);
        const int result = pthread_mutex_timedlock(mutex, &deadline);
        if (result == EOWNERDEAD) sanitizerTookOverInTimedWait(mutex);
        if (result != ETIMEDOUT) return result;
    }
}

// Areas of mutexes whose handle went while another thread held them: kept reachable,
// never unmapped.
void keepForTheProcess(std::unique_ptr<SharedArea> area) {
    static std::mutex guard;
    static auto *kept = new std::vector<std::unique_ptr<SharedArea>>;
    try {
        std::lock_guard lock(guard);
        kept->push_back(std::move(area));
    } catch (...) {
        (void)area.release();
    }
}

} // namespace

NamedMutex::NamedMutex(std::unique_ptr<SharedArea> area, bool created)
    : area_(std::move(area)), state_(static_cast<State *>(area_->data())), created_(created),
      sanitizerToken_(sanitizerToken(area_->fd_.get())) {}

std::unique_ptr<NamedMutex> NamedMutex::open(std::string_view name, std::string *problem) {
    static const int countingForks = ::pthread_atfork(nullptr, nullptr, countFork);
    (void)countingForks;
    try {
        std::string fileName = detail::objectFileName(name, kMutexSuffix);
        if (fileName.empty()) {
            detail::report(problem, std::string(name), "out of memory");
            return nullptr;
        }
        auto area = SharedArea::openFile(std::move(fileName), sizeof(State), initialiseState,
                                         SharedArea::Lifetime::WhileOpen, problem);
        if (!area) return nullptr;
        const bool created = area->created();
        auto *mutex = new (std::nothrow) NamedMutex(std::move(area), created);
        if (!mutex) detail::report(problem, std::string(name), "out of memory");
        return std::unique_ptr<NamedMutex>(mutex);
    } catch (...) {
        detail::report(problem, std::string(name), "out of memory");
        return nullptr;
    }
}

bool NamedMutex::heldByThisProcess() const {
    return ownerGeneration_.load(std::memory_order_relaxed) == forkGeneration.load(std::memory_order_relaxed);
}

NamedMutex::~NamedMutex() {
    const uintptr_t owner = heldByThisProcess() ? ownerThread_.load(std::memory_order_relaxed) : kNoThread;
    if (depth_ > 0 && owner == currentThread()) {
        depth_ = 1;
        unlock();
    } else if (owner != kNoThread) {
        // Another thread holds it through this object: its robust list points into the
        // mapping, and others still rely on the object. Keep both for the process's life.
        keepForTheProcess(std::move(area_));
    }
}

void NamedMutex::lock() {
    const uintptr_t self = currentThread();
    if (ownerThread_.load(std::memory_order_relaxed) == self && heldByThisProcess()) {
        ++depth_; // the pthread mutex is held once per handle; deeper holds are counted here
        return;
    }
    // The common case inline: no turn pending, the mutex free.
    pthread_mutex_t *mutex = &state_->mutex;
    int result = EBUSY;
    if (state_->turnTaken.load(std::memory_order_relaxed) == 0) {
        result = pthread_mutex_trylock(mutex);
        if (result != 0 || state_->turnTaken.load(std::memory_order_seq_cst) != 0) {
            if (!takeSlowly(result)) return; // beyond repair: the caller goes on, unserialised
        }
    } else if (!takeByTurn()) {
        return;
    }
    sanitizerAcquired(sanitizerToken_);
    ownerGeneration_.store(forkGeneration.load(std::memory_order_relaxed), std::memory_order_relaxed);
    ownerThread_.store(self, std::memory_order_relaxed);
    depth_ = 1;
}

void NamedMutex::unlock() {
    if (depth_ > 0 && ownerThread_.load(std::memory_order_relaxed) == currentThread() && heldByThisProcess()) {
        if (--depth_ > 0) return;
        ownerThread_.store(kNoThread, std::memory_order_relaxed);
    }
    sanitizerReleasing(sanitizerToken_);
    pthread_mutex_unlock(&state_->mutex);
}

// Just taken: keep it unless a waiter's turn is pending and this is no recursive hold.
bool NamedMutex::mayKeep() {
    if (state_->turnTaken.load(std::memory_order_seq_cst) == 0 || heldBefore(state_->mutex)) return true;
    pthread_mutex_unlock(&state_->mutex);
    return false;
}

// `result` is what a first trylock answered, while no turn seemed pending.
bool NamedMutex::takeSlowly(int result) {
    pthread_mutex_t *mutex = &state_->mutex;
    result = settle(mutex, result);
    if (result == 0) return mayKeep() || takeByTurn();
    if (result != EBUSY) return false;
    const timespec deadline = deadlineAfter(patience_);
    while (state_->turnTaken.load(std::memory_order_acquire) == 0) {
        result = pthread_mutex_timedlock(mutex, &deadline);
        if (result == EOWNERDEAD) sanitizerTookOverInTimedWait(mutex);
        result = settle(mutex, result);
        if (result == 0) return mayKeep() || takeByTurn();
        if (result == ETIMEDOUT) break;
        if (result != EINTR && result != EAGAIN) return false;
    }
    return takeByTurn();
}

bool NamedMutex::takeByTurn() {
    pthread_mutex_t *mutex = &state_->mutex;
    // Held already through another handle: a recursive hold, no waiting for any turn.
    if (settle(mutex, pthread_mutex_trylock(mutex)) == 0) {
        if (heldBefore(*mutex)) return true;
        pthread_mutex_unlock(mutex);
    }
    const bool haveTurn = settle(&state_->turn, lockLookingAgain(&state_->turn)) == 0;
    if (haveTurn) state_->turnTaken.store(1, std::memory_order_seq_cst);
    const bool taken = settle(mutex, lockLookingAgain(mutex)) == 0;
    if (haveTurn) {
        state_->turnTaken.store(0, std::memory_order_release);
        pthread_mutex_unlock(&state_->turn);
    }
    return taken;
}

} // namespace kernel
