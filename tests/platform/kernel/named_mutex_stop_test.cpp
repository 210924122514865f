// A waiter whose turn has come, or who stands in the queue of those whose patience ran out,
// can be stopped (Ctrl-Z, a debugger's breakpoint) for as long as its user likes. While the
// mutex itself is free, that must hold up no one: the stopped one loses its turn, and once
// it goes on again it waits like anyone else, without breaking the exclusion.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <thread>
#include <unistd.h>

#include "kernel_test_support.h"
#include "named_mutex.h"

namespace {

using kernel::NamedMutex;
using kernel_test::ChildProcess;
using Clock = std::chrono::steady_clock;

class NamedMutexStopTest : public kernel_test::KernelObjectTest {};

// A lock() on a thread of this process, through its own handle, that holds the mutex until
// finish().
class Locker {
public:
    Locker(const char *name, std::chrono::nanoseconds patience) : mutex_(NamedMutex::open(name)) {
        if (!mutex_) return;
        mutex_->setPatience(patience);
        thread_ = std::thread([this] {
            tid_.set_value(::gettid());
            mutex_->lock();
            lockedAt_ = Clock::now();
            locked_ = true;
            release_.get_future().wait();
            mutex_->unlock();
        });
    }
    ~Locker() {
        if (thread_.joinable()) finish();
    }
    explicit operator bool() const { return mutex_ != nullptr; }
    pid_t tid() { return tidFuture_.get(); }
    // True once it holds the mutex, if that comes before `until`.
    bool lockedBefore(Clock::time_point until) const {
        while (!locked_.load() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return locked_.load();
    }
    Clock::time_point lockedAt() const { return lockedAt_; }
    void finish() {
        release_.set_value();
        thread_.join();
    }

private:
    std::unique_ptr<NamedMutex> mutex_;
    std::promise<pid_t> tid_;
    std::shared_future<pid_t> tidFuture_ = tid_.get_future().share();
    std::promise<void> release_;
    std::atomic<bool> locked_{false};
    Clock::time_point lockedAt_{};
    std::thread thread_;
};

// Far beyond the bound a stopped waiter keeps its turn with the mutex free (tens of
// milliseconds), and far below the time it stays stopped unless that bound holds.
constexpr auto kOthersGetInWithin = std::chrono::seconds(3);
constexpr const char *kName = "mutex_REG0_stop";

// Held through `mutex`, it keeps a lock() of another thread waiting until it is unlocked.
void expectAlone(NamedMutex &mutex) {
    mutex.lock();
    std::atomic<bool> inToo{false};
    std::thread other([&] {
        auto mine = NamedMutex::open(kName);
        if (!mine) return;
        mine->lock();
        inToo = true;
        mine->unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(inToo.load()) << "two hold the mutex";
    mutex.unlock();
    other.join();
    EXPECT_TRUE(inToo.load());
}

TEST_F(NamedMutexStopTest, StoppedWaiterHoldsUpNoOneWhileTheMutexIsFree) {
    const struct {
        const char *what;
        bool behindAnother; // another waiter's turn comes first; the stopped one is next in line
        bool killed;        // killed instead, where it was stopped
    } cases[] = {{"stopped while its turn has come", false, false},
                 {"stopped while next in line", true, false},
                 {"killed while next in line", true, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto owner = NamedMutex::open(kName);
        ASSERT_TRUE(owner);
        owner->lock();
        ChildProcess stopped([&](const ChildProcess::Channel &channel) {
            auto mine = NamedMutex::open(kName);
            if (!mine) return 1;
            mine->setPatience(std::chrono::nanoseconds(0)); // claims its place at once
            channel.send('o');
            channel.receive();
            mine->lock();
            channel.send('l');
            channel.receive();
            mine->unlock();
            return 0;
        });
        ASSERT_EQ(stopped.receive(), 'o');
        std::optional<Locker> first;
        if (c.behindAnother) {
            first.emplace(kName, std::chrono::nanoseconds(0));
            ASSERT_TRUE(*first);
            ASSERT_TRUE(kernel_test::threadSleeps(first->tid()));
        }
        stopped.send();
        ASSERT_TRUE(kernel_test::processSleeps(stopped.pid()));
        if (c.killed) {
            EXPECT_EQ(stopped.kill(), -SIGKILL);
        } else {
            ASSERT_TRUE(stopped.stop());
        }

        Locker other(kName, std::chrono::milliseconds(1));
        ASSERT_TRUE(other);
        ASSERT_TRUE(kernel_test::threadSleeps(other.tid()));
        const auto freed = Clock::now();
        owner->unlock();
        if (first) {
            ASSERT_TRUE(first->lockedBefore(freed + kOthersGetInWithin)) << "the first in line did not get in";
            first->finish();
        }
        const bool got = other.lockedBefore(Clock::now() + kOthersGetInWithin);
        EXPECT_TRUE(got) << "a stopped waiter kept everyone out of a free mutex";
        if (got) {
            std::printf("got in %lld ms after the mutex was freed\n",
                        static_cast<long long>(
                            std::chrono::duration_cast<std::chrono::milliseconds>(other.lockedAt() - freed).count()));
        }

        if (c.killed) {
            other.finish();
            expectAlone(*owner);
            continue;
        }
        // Going on again, it waits for the holder like anyone else, and then holds it alone.
        stopped.resume();
        if (got) {
            EXPECT_EQ(stopped.receiveWithin(std::chrono::milliseconds(100)), 0) << "two hold the mutex";
            other.finish();
        }
        EXPECT_EQ(stopped.receiveWithin(std::chrono::seconds(20)), 'l');
        std::atomic<bool> inToo{false};
        std::thread late([&] {
            owner->lock();
            inToo = true;
            owner->unlock();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(inToo.load()) << "two hold the mutex";
        stopped.send();
        if (!got) other.finish(); // it gets in once the stopped one has gone on
        late.join();
        EXPECT_EQ(stopped.wait(), 0);
    }
}

} // namespace
