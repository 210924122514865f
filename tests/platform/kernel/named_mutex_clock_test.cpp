// A step of the wall clock (NTP, a user, a suspended virtual machine) must neither lengthen
// nor cut a lock()'s waits: every deadline and timed wait of the named mutex is on the
// monotonic clock. Stepping the real clock would disturb every other program on the
// machine, so this program stands between the mutex and the C library instead: its own
// clock_gettime, pthread_mutex_timedlock, pthread_mutex_clocklock and syscall see which
// clock each call of a waiting thread names, and pass the call on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <dlfcn.h>
#include <future>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "kernel_test_support.h"
#include "named_mutex.h"

namespace {

thread_local bool seen = false; // set in the waiting threads only

std::atomic<int> wallClockReads{0};
std::atomic<int> wallClockWaits{0};
std::atomic<int> monotonicMutexWaits{0};
std::atomic<int> monotonicFutexWaits{0};

template <typename F>
F next(const char *name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

bool wallClock(clockid_t id) { return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE || id == CLOCK_TAI; }

} // namespace

extern "C" {

int clock_gettime(clockid_t id, timespec *now) {
    if (seen && wallClock(id)) ++wallClockReads;
    static const auto real = next<int (*)(clockid_t, timespec *)>("clock_gettime");
    return real(id, now);
}

int pthread_mutex_timedlock(pthread_mutex_t *mutex, const timespec *until) {
    if (seen) ++wallClockWaits; // its deadline is on the wall clock
    static const auto real = next<int (*)(pthread_mutex_t *, const timespec *)>("pthread_mutex_timedlock");
    return real(mutex, until);
}

int pthread_mutex_clocklock(pthread_mutex_t *mutex, clockid_t id, const timespec *until) {
    if (seen) ++(wallClock(id) ? wallClockWaits : monotonicMutexWaits);
    static const auto real = next<int (*)(pthread_mutex_t *, clockid_t, const timespec *)>("pthread_mutex_clocklock");
    return real(mutex, id, until);
}

long syscall(long number, ...) {
    va_list list;
    va_start(list, number);
    long a[6];
    for (long &value : a) value = va_arg(list, long);
    va_end(list);
    if (seen && number == SYS_futex && a[3] != 0) {
        const long command = a[1] & FUTEX_CMD_MASK;
        // FUTEX_WAIT's time-out is relative, on the monotonic clock; FUTEX_WAIT_BITSET's is a
        // deadline on the monotonic clock unless FUTEX_CLOCK_REALTIME is given.
        if (command == FUTEX_WAIT_BITSET && (a[1] & FUTEX_CLOCK_REALTIME))
            ++wallClockWaits;
        else if (command == FUTEX_WAIT || command == FUTEX_WAIT_BITSET)
            ++monotonicFutexWaits;
    }
    static const auto real = next<long (*)(long, ...)>("syscall");
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

} // extern "C"

namespace {

using kernel::NamedMutex;

class NamedMutexClockTest : public kernel_test::KernelObjectTest {};

// Every kind of waiter the mutex has: lockers parked with patience to spare (one watches
// the lock word, one sleeps), one whose patience ran out waiting in the queue and in the
// mutex, and the patient ones then waiting for the queue to empty, each through several
// of its timed waits.
TEST_F(NamedMutexClockTest, WaitsAndDeadlinesAreOnTheMonotonicClock) {
    constexpr const char *kName = "mutex_REG0_clock";
    constexpr auto kSeveralLooks = std::chrono::milliseconds(40); // four look-agains and more
    auto owner = NamedMutex::open(kName);
    ASSERT_TRUE(owner);
    owner->lock();
    struct Waiter {
        std::unique_ptr<NamedMutex> mutex;
        std::promise<pid_t> tid;
        std::thread thread;
    };
    std::vector<std::unique_ptr<Waiter>> waiters;
    auto start = [&](std::chrono::nanoseconds patience) {
        auto waiter = std::make_unique<Waiter>();
        waiter->mutex = NamedMutex::open(kName);
        if (!waiter->mutex) return false;
        waiter->mutex->setPatience(patience);
        waiter->thread = std::thread([w = waiter.get()] {
            seen = true;
            w->tid.set_value(::gettid());
            w->mutex->lock();
            w->mutex->unlock();
        });
        const bool sleeps = kernel_test::threadSleeps(waiter->tid.get_future().get());
        waiters.push_back(std::move(waiter));
        return sleeps;
    };
    ASSERT_TRUE(start(std::chrono::hours(1)));
    ASSERT_TRUE(start(std::chrono::hours(1)));
    std::this_thread::sleep_for(kSeveralLooks);
    ASSERT_TRUE(start(std::chrono::milliseconds(5)));
    std::this_thread::sleep_for(kSeveralLooks);
    owner->unlock();
    for (auto &waiter : waiters) waiter->thread.join();

    EXPECT_EQ(wallClockReads.load(), 0) << "a deadline was taken from the wall clock";
    EXPECT_EQ(wallClockWaits.load(), 0) << "a wait ran to a deadline on the wall clock";
    // The waits above happened, and through the calls this program sees.
    EXPECT_GT(monotonicMutexWaits.load(), 0);
    EXPECT_GT(monotonicFutexWaits.load(), 0);
}

} // namespace
