// An unlock wakes one sleeper of the mutex, and a wake-up can go where no one takes it up:
// to a waiter that dies before it takes the mutex, or to no sleeper at all. Either way the
// lockers left must not sleep on beside a free mutex.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "kernel_test_support.h"
#include "named_mutex.h"
#include "object_name.h"
#include "private_folder.h"
#include "unique_fd.h"

namespace {

using kernel::NamedMutex;

class NamedMutexLostWakeUpTest : public kernel_test::KernelObjectTest {};

constexpr uint32_t FUTEX_WAITERS_BIT = 0x80000000u;

// The mutex's lock word as every process maps it: the first word of its object.
class LockWord {
public:
    explicit LockWord(const char *name) {
        const std::string path = kernel::privateFolderPath() + "/" + kernel::detail::objectFileName(name, "~mutex");
        kernel::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        if (fd) mapping_ = ::mmap(nullptr, ::getpagesize(), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    }
    ~LockWord() {
        if (mapping_ != MAP_FAILED) ::munmap(mapping_, ::getpagesize());
    }
    explicit operator bool() const { return mapping_ != MAP_FAILED; }
    std::atomic<uint32_t> &word() const { return *static_cast<std::atomic<uint32_t> *>(mapping_); }

private:
    void *mapping_ = MAP_FAILED;
};

// Sleeps on the lock word as a waiter of the mutex does, first in line, and once woken
// goes away without taking the mutex: a waiter killed just after its wake-up.
void sleepAsAWaiterThatDiesWhenWoken(const LockWord &lock, std::promise<pid_t> &tid) {
    tid.set_value(::gettid());
    for (;;) {
        uint32_t seen = lock.word().load();
        if (seen == 0) return; // freed before this one slept: no wake-up to take
        if (!(seen & FUTEX_WAITERS_BIT) && !lock.word().compare_exchange_strong(seen, seen | FUTEX_WAITERS_BIT))
            continue;
        if (::syscall(SYS_futex, &lock.word(), FUTEX_WAIT, seen | FUTEX_WAITERS_BIT, nullptr, nullptr, 0) == 0)
            return; // woken: gone without a look at the mutex
    }
}

// The woken waiter dies between the wake-up and its next step: the kernel wakes no other.
TEST_F(NamedMutexLostWakeUpTest, WaiterWithTheTurnGetsAMutexWhoseWokenWaiterDied) {
    auto owner = NamedMutex::open("mutex_REG0_wake");
    auto waiting = NamedMutex::open("mutex_REG0_wake");
    ASSERT_TRUE(owner && waiting);
    LockWord lock("mutex_REG0_wake");
    ASSERT_TRUE(lock);
    owner->lock();

    std::promise<pid_t> dyingTid;
    std::thread dying([&] { sleepAsAWaiterThatDiesWhenWoken(lock, dyingTid); });
    ASSERT_TRUE(kernel_test::threadSleeps(dyingTid.get_future().get()));

    waiting->setPatience(std::chrono::nanoseconds(0)); // claims the turn at once, then sleeps
    std::promise<pid_t> waiterTid;
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        waiterTid.set_value(::gettid());
        waiting->lock();
        taken = true;
        waiting->unlock();
    });
    ASSERT_TRUE(kernel_test::threadSleeps(waiterTid.get_future().get()));

    owner->unlock(); // wakes the first in line only
    dying.join();
    bool got = false;
    for (int tenth = 0; tenth < 200 && !got; ++tenth) { // a bound only a lost wake-up reaches
        got = taken.load();
        if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(got) << "the waiter sleeps on a free mutex";
    if (!got) {
        // The wake-up the dead waiter took, so the test can end.
        ::syscall(SYS_futex, &lock.word(), FUTEX_WAKE, 1, nullptr, nullptr, 0);
    }
    waiter.join();
}

// A locker killed while parked stays counted among the parked, and one killed while it
// watched the lock word (the first to park watches, and while it does unlocks make no call)
// leaves the watch on. Neither must keep later unlocks from reaching a locker that waits:
// each hand-off below would then wait out the waiter's look-again (10 ms). The hand-offs
// are timed against the same hand-offs before the kill, in the same process, so that a
// loaded machine slows both sides alike.
TEST_F(NamedMutexLostWakeUpTest, LaterLockersGetTheMutexPromptlyAfterOneWasKilledWhileParked) {
    constexpr int kHandOffs = 400;
    constexpr auto kAllowance = std::chrono::seconds(2); // half of 400 look-agains
    const struct {
        const char *what;
        bool behindAWatcher; // the killed one sleeps while a thread of this process watches
    } cases[] = {{"killed while watching", false}, {"killed asleep among the parked", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto owner = NamedMutex::open("mutex_REG0_ghost");
        auto waiting = NamedMutex::open("mutex_REG0_ghost");
        auto watching = NamedMutex::open("mutex_REG0_ghost");
        ASSERT_TRUE(owner && waiting && watching);
        waiting->setPatience(std::chrono::hours(1)); // parks, never claims the turn
        watching->setPatience(std::chrono::hours(1));

        // Each hand-off: the owner holds the mutex until a fresh waiter sleeps, then lets it go.
        auto handOffs = [&](std::chrono::steady_clock::duration limit) {
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < kHandOffs && std::chrono::steady_clock::now() - start < limit; ++i) {
                owner->lock();
                std::promise<pid_t> tid;
                std::atomic<bool> taken{false};
                std::thread waiter([&] {
                    tid.set_value(::gettid());
                    waiting->lock();
                    taken = true;
                    waiting->unlock();
                });
                EXPECT_TRUE(kernel_test::threadSleeps(tid.get_future().get()));
                owner->unlock();
                waiter.join();
                EXPECT_TRUE(taken.load());
            }
            return std::chrono::steady_clock::now() - start;
        };
        const auto beforeTheKill = handOffs(std::chrono::hours(1));

        owner->lock();
        std::thread watcher;
        if (c.behindAWatcher) {
            std::promise<pid_t> tid;
            watcher = std::thread([&] {
                tid.set_value(::gettid());
                watching->lock();
                watching->unlock();
            });
            ASSERT_TRUE(kernel_test::threadSleeps(tid.get_future().get()));
        }
        {
            kernel_test::ChildProcess parked([](const kernel_test::ChildProcess::Channel &channel) {
                auto mine = NamedMutex::open("mutex_REG0_ghost");
                if (!mine) return 1;
                mine->setPatience(std::chrono::hours(1));
                channel.send();
                mine->lock();
                return 0;
            });
            ASSERT_EQ(parked.receive(), 'x');
            ASSERT_TRUE(kernel_test::processSleeps(parked.pid()));
            EXPECT_EQ(parked.kill(), -SIGKILL);
        }
        owner->unlock(); // no one, or only the watcher, waits
        if (watcher.joinable()) watcher.join();

        const auto afterTheKill = handOffs(beforeTheKill + kAllowance + std::chrono::seconds(1));
        EXPECT_LT(afterTheKill, beforeTheKill + kAllowance)
            << "a waiting locker slept through the unlocks: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(afterTheKill).count() << " ms after the kill, "
            << std::chrono::duration_cast<std::chrono::milliseconds>(beforeTheKill).count() << " ms before it";
    }
}

} // namespace
