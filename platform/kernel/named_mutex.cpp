// The named mutex: exclusion, recursion and take-over from a dead owner come from a robust,
// recursive, process-shared pthread mutex in the shared area; cheap waiting comes from a
// parking word beside it and one parked locker that watches the lock word; bounded waiting
// from a ticket queue of those whose patience ran out. The handles of one object in a
// process share one mapping of it (see shareMapping).
//
// State, in the area (State), on two cache lines: the lock word alone on the first, so
// the owner's lock and unlock share no line with waiters writing their words; the waiters'
// words on the second, which a lock and an unlock read once each (the queue's two words
// on a line of their own made a lock and unlock touch three lines).
//   mutex      robust, recursive, process-shared; whoever holds it is the owner.
//   parked     how many lockers are parked: asleep on parkSeq (a futex word, bumped by each
//              wake-up), or watching.
//   woken      0 while a parked locker may want waking; 1 from an unlock's wake-up until
//              the woken locker is up again: one wake-up at a time, so an unlock with a
//              wake-up already under way costs no call; 2 after a wake-up that reached no
//              one (the counted locker was still on its way to sleep, got the mutex at its
//              last try, or was killed): unlocks wake no one until a locker about to sleep
//              or watch sets it back; 3 while a parked locker watches: unlocks make no call.
//   watchBeat  bumped by the watcher every round, so a locker that looks again can tell a
//              watcher that died from one at work.
//   nextTicket the next ticket of the queue; a locker whose patience ran out takes one.
//   serving    the ticket whose turn it is: its holder takes the mutex next. Tickets from
//              serving to nextTicket wait; the queue is empty when the two are equal. A
//              futex word: each waiter sleeps on it for its own ticket's bit (ticket mod 31;
//              a turn passing wakes that one, seldom a few), those waiting for the queue to
//              empty for the top bit.
//
// Locking (a thread that already holds the mutex through this handle only counts):
//   1. Barging: while the queue is empty a locker tries the mutex at once; if it is taken,
//      the locker parks and tries again when woken, until its patience (about 1 ms from
//      its first try) runs out. Parked lockers never sleep in the pthread mutex, so its
//      unlock makes no system call, and an owner that locks again at once runs on with its
//      caches warm. (Sleeping in the pthread mutex made every unlock wake a sleeper that
//      mostly found it taken again: 4 threads on one mutex reached a third of one.)
//      There is no spinning: 64 or 256 rounds of reading the lock word before a try cut
//      the throughput of 4 threads on one mutex by a third and by half.
//      Anyone who gets the mutex while the queue is not empty, and not as a recursive hold,
//      lets it go again at once: the queue comes first.
//   1a. The watcher: the first to park while woken is 0 or 2 sets it to 3 and, instead of
//      sleeping, naps about 50 us at a time and reads the lock word; it tries the mutex only
//      once the word has read free 32 times in a row (an owner that locks again at once
//      keeps it). It stops at its patience, when someone queues, when it gets the mutex,
//      when woken is no longer 3, or after 200 rounds (about 20 ms; then it sleeps once like
//      the others before it may watch again, so a patient locker does not nap on for as
//      long as the mutex is held); it sets woken back to 0 and tries the mutex once more, so
//      an unlock that relied on it is not missed. (With a wake-up per unlock, 4 threads on
//      one service reached 0.41 to 0.52 of one on a Xeon; with the watcher 0.70 to 1.02.
//      The lock word on a line of its own alone gave 0.43 to 0.47.)
//   2. Someone queued: a locker with patience left sleeps on `serving` until the queue is
//      empty, then barges again; only lockers whose patience ran out queue. (Queueing every
//      locker that met a queue made each later one queue in turn: a convoy of hand-offs for
//      as long as the mutex stays busy.)
//   3. The queue: a locker whose patience ran out takes a ticket and sleeps until `serving`
//      reaches it; then it waits for the mutex in the pthread mutex, and once it has it
//      moves `serving` on. Tickets are served in the order they were taken, and newcomers
//      stop barging while anyone is queued, so once a waiter has its ticket every other
//      thread gets in before it at most twice: once with a ticket ahead of it, once having
//      tried the mutex just before it queued. However many contend, the bound is the same.
//   3a. A lost turn: the waiters behind the ticket being served (and those waiting for the
//      queue to empty) look at the lock word every time they wake, at least every 10 ms.
//      When it has read free at every look for 50 ms while `serving` stayed put, the
//      ticket's holder is not taking the free mutex: it is stopped (Ctrl-Z, a debugger) or
//      dead. The first to see it moves `serving` on by one (compare-and-swap, so a holder
//      that does take the mutex then and moves it on itself costs nothing). A holder that
//      finds its turn gone when it looks again, every 10 ms, takes a new ticket at the end;
//      one that gets the mutex all the same keeps it (it was first in line).
//
// Who wakes whom: an unlock wakes one sleeping parked locker when some are parked and no
// wake-up is under way or lost and no one watches (the watcher wakes itself; the pthread
// mutex wakes the ticket holder whose turn it is, who sleeps in it). An unlock whose
// wake-up reached no one marks it lost (a locker that went to sleep between the two saw
// the wake-up under way and sleeps on to its look-again, 10 ms at most). A watcher that
// gets the mutex has set woken to 0 first, so its unlock wakes the next sleeper, who may
// watch in turn. Moving `serving` on wakes the next ticket's holder, and, when the queue
// is then empty, those waiting for that. A parked locker announces itself in `parked`
// before it tries the mutex a last time, and an unlock reads `parked` after it let the
// mutex go, so one of the two always sees the other; a waiter reads `serving` before it
// sleeps on it, so a change in between ends the sleep at once.
//
// When a party dies:
//   the owner      the kernel marks `mutex` owner-dead and wakes its sleeper (the ticket
//                  holder whose turn it is); whoever takes it next gets EOWNERDEAD, makes it
//                  consistent (never unlocking before) and holds it once. The watcher reads
//                  a dead owner's word as free and tries it; sleeping parked lockers find it
//                  so at their next look, at most 10 ms later.
//   the watcher    holds nothing, but leaves woken at 3 (and itself counted in `parked`), so
//                  unlocks wake no one: every sleeping parked locker looks again every 10 ms
//                  (or at its patience) anyway, and one that finds woken still 3 and
//                  watchBeat unchanged over its whole sleep sets woken back to 0 (a watcher
//                  merely descheduled that long stops at its next round). The queue does
//                  not rely on the watch.
//   a ticket holder holds nothing but its place. When its turn comes, or came before it
//                  died, the turn is lost as in 3a, 50 to 60 ms after the mutex is free; a
//                  stopped one is passed over the same way, and goes on at the end of the
//                  queue when it is continued.
//   a parked locker holds nothing. Killed while asleep, it stays counted in `parked`: the
//                  next unlock's wake-up reaches no one and sets `woken` to 2, and unlocks
//                  make no call again until a real locker parks. Killed after a wake-up, it
//                  leaves `woken` at 1, so unlocks wake no one: every parked locker looks
//                  again every 10 ms anyway, and clears `woken` when it does. One woken in
//                  the pthread mutex that dies (or is stopped) before taking it takes that
//                  wake-up with it: the ticket holder, which has no time-out, looks again
//                  every 10 ms too.
//   a holder of both (took the mutex, died before moving `serving` on): the mutex is taken
//                  over as above and the turn lost as in 3a.
// No wait has a time-out; a patient waiter's timed wait only ends its patience, the
// others' only make them look again.
// A forked child holds nothing of its parent's: the handle's record of its owner thread
// counts only in the fork generation it was made in, so the child's lock() waits too.
#include "named_mutex.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <ctime>
#include <linux/futex.h>
#include <memory>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "object_name.h"
#include "private_folder.h"
#include "shared_area.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace kernel {

// The mutex first: its lock word is the object's first word. Two lines: the owner's lock
// and unlock write the first while waiters write their words on the second.
struct NamedMutex::State {
    pthread_mutex_t mutex;
    alignas(64) std::atomic<uint32_t> parked;
    std::atomic<uint32_t> woken;
    std::atomic<uint32_t> parkSeq;
    std::atomic<uint32_t> watchBeat;  // bumped by the watcher every round: a dead one stops it
    std::atomic<uint32_t> nextTicket; // the queue: tickets from serving up to here wait
    std::atomic<uint32_t> serving;    // the ticket whose turn it is; a futex word
};
static_assert(offsetof(NamedMutex::State, parked) == 64 && sizeof(NamedMutex::State) == 128);

namespace {

static_assert(std::atomic<uint32_t>::is_always_lock_free, "the queue's words are shared between processes");

// Escaping never emits '~', so this object cannot be a plain area's.
constexpr std::string_view kMutexSuffix = "~mutex";

struct MutexInitFailed {};

constexpr uint32_t kWakeAllowed = 0;
constexpr uint32_t kWakeUnderWay = 1;
constexpr uint32_t kWakeLost = 2;
constexpr uint32_t kWatched = 3; // a parked locker watches the lock word: unlocks make no call

// Sleepers on `serving` tell which change they wait for by the futex bit set: a ticket's
// holder by its ticket's bit (ticket mod 31, so a turn passing wakes one, seldom a few),
// a locker waiting for the queue to empty by the top bit.
constexpr uint32_t kQueueEmptyBit = 1u << 31;
constexpr uint32_t ticketBit(uint32_t ticket) { return 1u << (ticket % 31); }

// Tickets wrap: `ticket` comes before `other` when it is less than half the range ahead.
constexpr bool ticketBefore(uint32_t ticket, uint32_t other) { return static_cast<int32_t>(ticket - other) < 0; }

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
    if (!initialise(&state->mutex, PTHREAD_MUTEX_RECURSIVE)) throw MutexInitFailed{};
    new (&state->parked) std::atomic<uint32_t>(0);
    new (&state->woken) std::atomic<uint32_t>(0);
    new (&state->parkSeq) std::atomic<uint32_t>(0);
    new (&state->watchBeat) std::atomic<uint32_t>(0);
    new (&state->nextTicket) std::atomic<uint32_t>(0);
    new (&state->serving) std::atomic<uint32_t>(0);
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

// The holder's thread id in the lock word (the kernel's robust futex word), which the
// kernel rewrites when the holder ends; 0 where the word is not known.
uint32_t lockWordHolder(const pthread_mutex_t &mutex) {
#ifdef __GLIBC__
    return static_cast<uint32_t>(__atomic_load_n(&mutex.__data.__lock, __ATOMIC_RELAXED)) & FUTEX_TID_MASK;
#else
    (void)mutex;
    return 0;
#endif
}

// No holder in the lock word (a dead owner's counts as none); false where the word is not
// known, so a watcher then tries only when its watch ends.
bool lockWordFree(const pthread_mutex_t &mutex) {
#ifdef __GLIBC__
    return lockWordHolder(mutex) == 0;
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

// Every deadline and timed wait is on the monotonic clock: a step of the wall clock (NTP,
// a user) would lengthen or cut them.
constexpr clockid_t kWaitClock = CLOCK_MONOTONIC;

timespec clockNow() {
    timespec now{};
    clock_gettime(kWaitClock, &now);
    return now;
}

// Seconds and nanoseconds apart: a patience of nanoseconds::max() (no end) overflows
// when added to the clock's nanoseconds, and came out in the past.
timespec deadlineAfter(std::chrono::nanoseconds patience) {
    timespec now = clockNow();
    const long long wait = patience.count() > 0 ? patience.count() : 0;
    now.tv_sec += static_cast<time_t>(wait / 1000000000);
    now.tv_nsec += static_cast<long>(wait % 1000000000);
    if (now.tv_nsec >= 1000000000) {
        ++now.tv_sec;
        now.tv_nsec -= 1000000000;
    }
    return now;
}

bool before(const timespec &a, const timespec &b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The words are shared between processes: no FUTEX_PRIVATE_FLAG. Without
// FUTEX_CLOCK_REALTIME, `until` is on the monotonic clock. True when it slept until `until`.
bool sleepWhileWord(std::atomic<uint32_t> &word, uint32_t value, const timespec &until,
                    uint32_t bits = FUTEX_BITSET_MATCH_ANY) {
    return ::syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAIT_BITSET, value, &until, nullptr, bits) !=
               0 &&
           errno == ETIMEDOUT;
}

// How many it woke.
long wakeOnWord(std::atomic<uint32_t> &word, int count, uint32_t bits = FUTEX_BITSET_MATCH_ANY) {
    return ::syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAKE_BITSET, count, nullptr, nullptr, bits);
}

// Orders an unlock's store before its read of `parked`. On x86 the pthread unlock's
// locked instruction already does; elsewhere a fence must.
inline void fenceAfterUnlock() {
#if defined(__x86_64__) || defined(__i386__)
    std::atomic_signal_fence(std::memory_order_seq_cst);
#else
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

// The thread sanitizer knows a mutex by its address and does not see
// pthread_mutex_clocklock at all: it is told of each lock taken in a timed wait, and of
// each hold and release on one address per object of the process.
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
inline void sanitizerTookInTimedWait(pthread_mutex_t *mutex) {
    __tsan_mutex_pre_lock(mutex, 0);
    __tsan_mutex_post_lock(mutex, 0, 0);
}
#else
inline void *sanitizerToken(int) { return nullptr; }
inline void sanitizerAcquired(void *) {}
inline void sanitizerReleasing(void *) {}
inline void sanitizerTookInTimedWait(pthread_mutex_t *) {}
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

// A ticket's holder that has not taken the mutex while it stayed free this long, as far as
// those waiting behind it saw, has stopped or died: it loses its turn.
constexpr auto kTurnLapse = std::chrono::milliseconds(50);

// A watcher naps this long between looks (the kernel's timer slack adds about as much),
// at most this many rounds before it parks like the others, and tries the mutex once the
// lock word has read free this many times in a row.
constexpr auto kWatchNap = std::chrono::nanoseconds(50000);
constexpr int kWatchRounds = 200;
constexpr int kWatchFreeReads = 32;

// One wait for the mutex of at most kLookAgainAfter.
int lockForAWhile(pthread_mutex_t *mutex) {
    const timespec deadline = deadlineAfter(kLookAgainAfter);
    const int result = pthread_mutex_clocklock(mutex, kWaitClock, &deadline);
    if (result == 0 || result == EOWNERDEAD) sanitizerTookInTimedWait(mutex);
    return result;
}

long long nanosecondsBetween(const timespec &from, const timespec &to) {
    return (static_cast<long long>(to.tv_sec) - from.tv_sec) * 1000000000LL + (to.tv_nsec - from.tv_nsec);
}

// Areas of mutexes whose handle went while another thread held them: kept reachable,
// never unmapped.
void keepForTheProcess(std::shared_ptr<SharedArea> area) {
    static std::mutex guard;
    static auto *kept = new std::vector<std::shared_ptr<SharedArea>>;
    try {
        std::lock_guard lock(guard);
        kept->push_back(std::move(area));
    } catch (...) {
        (void)new (std::nothrow) std::shared_ptr<SharedArea>(std::move(area)); // left unreachable, never unmapped
    }
}

} // namespace

namespace {

// The mappings of the process's mutex objects, each while a handle holds it. Never
// destroyed (a handle may outlive static destruction), and it gives back all its memory
// when it is empty, as the last handle of each mutex gives back everything it took.
struct Mapping {
    dev_t device;
    ino_t inode;
    SharedArea *area;
    std::weak_ptr<SharedArea> shared;
};
std::mutex mappingsGuard;
alignas(std::vector<Mapping>) unsigned char mappingsStorage[sizeof(std::vector<Mapping>)];
std::vector<Mapping> &mappings() {
    static auto *list = new (mappingsStorage) std::vector<Mapping>;
    return *list;
}

void unmapLastHandle(SharedArea *area) {
    {
        std::lock_guard lock(mappingsGuard);
        std::vector<Mapping> &list = mappings();
        std::erase_if(list, [area](const Mapping &mapping) { return mapping.area == area; });
        if (list.empty()) std::vector<Mapping>().swap(list);
    }
    delete area;
}

} // namespace

// Every handle of one object in this process shares one mapping, so the mutex has one
// address here. A thread's robust list points at the mutex through the address it took it
// by first, and only through that does the kernel hand the mutex on when the thread dies
// holding it: with a mapping per handle, a thread holding it through two handles that
// destroyed the one it had locked first left the list pointing at unmapped memory.
std::shared_ptr<SharedArea> NamedMutex::shareMapping(std::unique_ptr<SharedArea> area) {
    struct stat st {};
    if (::fstat(area->fd_.get(), &st) != 0) return area;
    // Made before the guard is taken (its deleter takes it), and so dropped after it is let go.
    std::shared_ptr<SharedArea> fresh(area.release(), unmapLastHandle);
    std::lock_guard lock(mappingsGuard);
    for (const Mapping &mapping : mappings()) {
        if (mapping.device != st.st_dev || mapping.inode != st.st_ino) continue;
        if (auto shared = mapping.shared.lock()) return shared;
    }
    mappings().push_back({st.st_dev, st.st_ino, fresh.get(), fresh});
    return fresh;
}

NamedMutex::NamedMutex(std::shared_ptr<SharedArea> area, bool created)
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
        auto *mutex = new (std::nothrow) NamedMutex(shareMapping(std::move(area)), created);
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
    if (ownerThread_.load(std::memory_order_relaxed) == self && heldByThisProcess() &&
        lockWordHolder(state_->mutex) == ownerLockWord_.load(std::memory_order_relaxed)) {
        ++depth_; // the pthread mutex is held once per handle; deeper holds are counted here
        return;
    }
    // The common case inline: no one queued, the mutex free.
    pthread_mutex_t *mutex = &state_->mutex;
    int result = EBUSY;
    if (!queued(std::memory_order_relaxed)) {
        result = pthread_mutex_trylock(mutex);
        if (result != 0 || queued(std::memory_order_seq_cst)) {
            if (!takeSlowly(result)) return; // beyond repair: the caller goes on, unserialised
        }
    } else if (!takeSlowly(pthread_mutex_trylock(mutex))) { // a recursive hold succeeds here
        return;
    }
    sanitizerAcquired(sanitizerToken_);
    ownerGeneration_.store(forkGeneration.load(std::memory_order_relaxed), std::memory_order_relaxed);
    ownerLockWord_.store(lockWordHolder(state_->mutex), std::memory_order_relaxed);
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
    wakeParked();
}

void NamedMutex::wakeParked() {
    fenceAfterUnlock();
    if (state_->parked.load(std::memory_order_relaxed) == 0) return;
    uint32_t allowed = kWakeAllowed;
    if (state_->woken.load(std::memory_order_relaxed) != kWakeAllowed ||
        !state_->woken.compare_exchange_strong(allowed, kWakeUnderWay))
        return;
    state_->parkSeq.fetch_add(1, std::memory_order_release);
    // A wake-up that found no sleeper has no one to clear `woken`; marked lost, it makes the
    // next locker about to sleep allow wake-ups again, and until then unlocks make no call
    // (a locker killed while parked stays counted for good).
    uint32_t underWay = kWakeUnderWay;
    if (wakeOnWord(state_->parkSeq, 1) <= 0) state_->woken.compare_exchange_strong(underWay, kWakeLost);
}

bool NamedMutex::queued(std::memory_order order) const {
    return state_->nextTicket.load(order) != state_->serving.load(order);
}

// Just taken: keep it unless someone is queued and this is no recursive hold.
bool NamedMutex::mayKeep() {
    if (!queued(std::memory_order_seq_cst) || heldBefore(state_->mutex)) return true;
    pthread_mutex_unlock(&state_->mutex);
    return false;
}

// `result` is what a first trylock answered.
bool NamedMutex::takeSlowly(int result) {
    pthread_mutex_t *mutex = &state_->mutex;
    result = settle(mutex, result);
    if (result == 0 && mayKeep()) return true;
    if (result != 0 && result != EBUSY) return false;
    const timespec deadline = deadlineAfter(patience_);
    bool mayWatch = true; // false for one park after a watch that ran out of rounds
    for (;;) {
        if (queued(std::memory_order_acquire) && !awaitEmptyQueue(deadline)) return takeInTurn();
        result = settle(mutex, parkThenTry(deadline, mayWatch));
        if (result == 0) {
            if (mayKeep()) return true;
            continue; // someone queued meanwhile
        }
        if (result == ETIMEDOUT) return takeInTurn();
        if (result != EBUSY) return false;
    }
}

// Parks until an unlock wakes this locker (or 10 ms pass), or watches the lock word when no
// other parked locker does, then tries the mutex once: that try's answer, or ETIMEDOUT once
// the patience has run out. A watch that ran out of rounds clears `mayWatch`, so a patient
// locker next sleeps like the others instead of napping on for as long as the mutex is held.
int NamedMutex::parkThenTry(const timespec &deadline, bool &mayWatch) {
    const uint32_t seq = state_->parkSeq.load(std::memory_order_acquire);
    state_->parked.fetch_add(1, std::memory_order_seq_cst);
    int result = pthread_mutex_trylock(&state_->mutex); // after the announcement: see the design
    if (result == EBUSY) {
        const timespec now = clockNow();
        if (!before(now, deadline)) {
            result = ETIMEDOUT;
        } else if (mayWatch && becomeWatcher()) {
            bool roundsOut = false; // set by the watch
            result = watch(deadline, roundsOut);
            mayWatch = !roundsOut;
        } else {
            mayWatch = true;
            timespec until = deadlineAfter(kLookAgainAfter);
            if (before(deadline, until)) until = deadline;
            uint32_t lost = kWakeLost;
            state_->woken.compare_exchange_strong(lost, kWakeAllowed); // this one wants waking
            const uint32_t beat = state_->watchBeat.load(std::memory_order_relaxed);
            sleepWhileWord(state_->parkSeq, seq, until);
            uint32_t seen = state_->woken.load(std::memory_order_relaxed);
            if (seen == kWatched) {
                // A watcher that has not stirred for a whole sleep has died (or, descheduled
                // that long, stops at its next round): unlocks must wake sleepers again.
                if (state_->watchBeat.load(std::memory_order_relaxed) == beat)
                    state_->woken.compare_exchange_strong(seen, kWakeAllowed);
            } else {
                // Up: the next unlock may wake another.
                while (seen != kWakeAllowed && seen != kWatched &&
                       !state_->woken.compare_exchange_weak(seen, kWakeAllowed)) {}
            }
            result = pthread_mutex_trylock(&state_->mutex);
        }
    }
    state_->parked.fetch_sub(1, std::memory_order_seq_cst);
    return result;
}

// The first parked locker watches instead of sleeping, so unlocks make no call.
bool NamedMutex::becomeWatcher() {
    uint32_t seen = state_->woken.load(std::memory_order_relaxed);
    return (seen == kWakeAllowed || seen == kWakeLost) && state_->woken.compare_exchange_strong(seen, kWatched);
}

// Naps between looks at the lock word and tries the mutex only once it has stayed free over
// a run of reads: an owner that locks again at once keeps it, with no call in its unlock.
// Ends at the patience, at a pending turn, after kWatchRounds, or when another locker found
// the watch stale; then the mutex is tried once more, after the watch is off, so an unlock
// that relied on the watch is not missed.
int NamedMutex::watch(const timespec &deadline, bool &roundsOut) {
    int round = 0;
    for (; round < kWatchRounds; ++round) {
        state_->watchBeat.fetch_add(1, std::memory_order_relaxed);
        const timespec nap{0, kWatchNap.count()};
        ::nanosleep(&nap, nullptr);
        if (state_->woken.load(std::memory_order_relaxed) != kWatched) break; // found stale
        if (queued(std::memory_order_relaxed)) break;
        const timespec now = clockNow();
        if (!before(now, deadline)) break;
        int freeReads = 0;
        while (freeReads < kWatchFreeReads && lockWordFree(state_->mutex)) ++freeReads;
        if (freeReads < kWatchFreeReads) continue;
        const int result = pthread_mutex_trylock(&state_->mutex);
        if (result != EBUSY) {
            stopWatching();
            return result;
        }
    }
    roundsOut = round == kWatchRounds;
    stopWatching();
    const int result = pthread_mutex_trylock(&state_->mutex);
    if (result != EBUSY) return result;
    const timespec now = clockNow();
    return before(now, deadline) ? EBUSY : ETIMEDOUT;
}

void NamedMutex::stopWatching() {
    uint32_t watched = kWatched;
    state_->woken.compare_exchange_strong(watched, kWakeAllowed);
}

// Sleeps while someone is queued and this locker's patience lasts: true once the queue is
// empty, false when the patience ran out first.
bool NamedMutex::awaitEmptyQueue(const timespec &deadline) {
    TurnWatch watch;
    for (;;) {
        const uint32_t serving = state_->serving.load(std::memory_order_acquire);
        if (state_->nextTicket.load(std::memory_order_acquire) == serving) return true;
        const timespec now = clockNow();
        if (!before(now, deadline)) return false;
        if (skipStalledTurn(watch, serving)) continue;
        timespec until = deadlineAfter(kLookAgainAfter);
        if (before(deadline, until)) until = deadline;
        sleepWhileWord(state_->serving, serving, until, kQueueEmptyBit);
    }
}

// Called by a waiter behind the ticket being served, at each look: it passes the turn on
// once the mutex has read free at every look over kTurnLapse and the turn has not moved.
// (The ticket's holder, asleep in the mutex, is woken by the unlock that frees it and moves
// the turn on as soon as it has it.) True when it passed the turn on.
bool NamedMutex::skipStalledTurn(TurnWatch &watch, uint32_t serving) {
    if (!lockWordFree(state_->mutex)) {
        watch.watching = false;
        return false;
    }
    const timespec now = clockNow();
    if (!watch.watching || watch.serving != serving) {
        watch = {true, serving, now};
        return false;
    }
    if (nanosecondsBetween(watch.since, now) < std::chrono::nanoseconds(kTurnLapse).count()) return false;
    watch.watching = false;
    return passTurn(serving);
}

// Moves the turn on from `ticket`, unless it has moved already, and wakes the next
// ticket's holder, and those waiting for the queue to empty when it has.
bool NamedMutex::passTurn(uint32_t ticket) {
    if (!state_->serving.compare_exchange_strong(ticket, ticket + 1, std::memory_order_seq_cst)) return false;
    const uint32_t bits =
        ticketBit(ticket + 1) | (state_->nextTicket.load(std::memory_order_seq_cst) == ticket + 1 ? kQueueEmptyBit : 0);
    wakeOnWord(state_->serving, INT32_MAX, bits);
    return true;
}

// With the patience run out: joins the queue and takes the mutex in turn. A holder that
// lost its turn while it was stopped joins again at the end.
bool NamedMutex::takeInTurn() {
    pthread_mutex_t *mutex = &state_->mutex;
    // Held already through another handle: a recursive hold, no waiting for any turn.
    if (settle(mutex, pthread_mutex_trylock(mutex)) == 0) {
        if (heldBefore(*mutex)) return true;
        pthread_mutex_unlock(mutex);
        wakeParked();
    }
    for (;;) {
        const uint32_t ticket = state_->nextTicket.fetch_add(1, std::memory_order_seq_cst);
        if (!awaitTurn(ticket)) continue;
        for (;;) {
            const int result = settle(mutex, lockForAWhile(mutex));
            if (result != ETIMEDOUT) {
                passTurn(ticket);
                return result == 0; // else beyond repair: the caller goes on, unserialised
            }
            if (state_->serving.load(std::memory_order_acquire) != ticket) break; // lost its turn
        }
    }
}

// Sleeps until the turn comes to `ticket` (true) or has gone past it (false).
bool NamedMutex::awaitTurn(uint32_t ticket) {
    TurnWatch watch;
    for (;;) {
        const uint32_t serving = state_->serving.load(std::memory_order_acquire);
        if (serving == ticket) return true;
        if (ticketBefore(ticket, serving)) return false;
        if (skipStalledTurn(watch, serving)) continue;
        sleepWhileWord(state_->serving, serving, deadlineAfter(kLookAgainAfter), ticketBit(ticket));
    }
}

} // namespace kernel
