#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <sched.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kernel_test_support.h"
#include "named_mutex.h"
#include "shared_area.h"

namespace {

using kernel::NamedMutex;
using kernel::NamedMutexLock;
using kernel::SharedArea;
using kernel_test::ChildProcess;

class NamedMutexTest : public kernel_test::KernelObjectTest {};

// Waits briefly for something that must not happen; only a fault makes it happen.
bool staysFalse(const std::atomic<bool> &flag) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    while (std::chrono::steady_clock::now() < until) {
        if (flag.load()) return false;
        std::this_thread::yield();
    }
    return !flag.load();
}

// A lock() on another thread that reports when it has returned.
class Locker {
public:
    explicit Locker(NamedMutex &mutex)
        : thread_([this, &mutex] {
              tid_.set_value(::gettid());
              mutex.lock();
              locked_ = true;
              release_.get_future().wait();
              mutex.unlock();
          }) {}
    ~Locker() {
        if (!released_) finish();
    }
    pid_t tid() { return tidFuture_.get(); }
    bool locked() const { return locked_.load(); }
    const std::atomic<bool> &lockedFlag() const { return locked_; }
    void finish() {
        released_ = true;
        release_.set_value();
        thread_.join();
    }

private:
    std::promise<pid_t> tid_;
    std::shared_future<pid_t> tidFuture_ = tid_.get_future().share();
    std::promise<void> release_;
    std::atomic<bool> locked_{false};
    bool released_ = false;
    std::thread thread_;
};

// Held here, the mutex keeps another thread waiting until it is unlocked.
void expectExcludes(NamedMutex &mutex) {
    mutex.lock();
    Locker other(mutex);
    ASSERT_TRUE(kernel_test::threadSleeps(other.tid()));
    EXPECT_TRUE(staysFalse(other.lockedFlag())) << "a held mutex let another thread in";
    mutex.unlock();
    while (!other.locked()) std::this_thread::yield();
}

TEST_F(NamedMutexTest, CreatedOrOpenedAndNotOwnedAtCreation) {
    auto first = NamedMutex::open("mutex_REG0_5");
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->created());
    auto second = NamedMutex::open("mutex_REG0_5");
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->created());

    ChildProcess child([](const ChildProcess::Channel &) {
        auto mine = NamedMutex::open("mutex_REG0_5");
        if (!mine || mine->created()) return 1;
        mine->lock();
        mine->unlock();
        return 0;
    });
    EXPECT_EQ(child.wait(), 0);
}

TEST_F(NamedMutexTest, OwnerRelocksAndOthersWaitForTheLastUnlock) {
    auto mutex = NamedMutex::open("mutex_REG0_1");
    ASSERT_TRUE(mutex);
    mutex->lock();
    mutex->lock();
    {
        Locker other(*mutex);
        ASSERT_TRUE(kernel_test::threadSleeps(other.tid()));
        mutex->unlock();
        EXPECT_TRUE(staysFalse(other.lockedFlag())) << "one unlock of two released it";
        mutex->unlock();
        while (!other.locked()) std::this_thread::yield();
        other.finish();
    }
    mutex->lock();
    mutex->unlock();
}

TEST_F(NamedMutexTest, MutexAndAreaOfTheSameNameAreDistinctObjects) {
    auto area = SharedArea::open("shared_name", 64, [](void *data, size_t size) { std::memset(data, 0xA5, size); });
    ASSERT_TRUE(area);
    auto mutex = NamedMutex::open("shared_name");
    ASSERT_TRUE(mutex);
    EXPECT_TRUE(mutex->created());
    mutex->lock();
    mutex->unlock();
    const auto *bytes = static_cast<const unsigned char *>(area->data());
    for (size_t i = 0; i < 64; ++i) ASSERT_EQ(bytes[i], 0xA5) << i;
}

// The owner is killed while holding the mutex: the next lock must neither block for ever
// nor fail; it takes the mutex over, and the mutex works for everyone afterwards.
TEST_F(NamedMutexTest, MutexOfAKilledOwnerIsTakenOverByTheNextLock) {
    auto mutex = NamedMutex::open("mutex_REG0_2");
    ASSERT_TRUE(mutex);
    {
        ChildProcess owner([](const ChildProcess::Channel &channel) {
            auto mine = NamedMutex::open("mutex_REG0_2");
            if (!mine) return 1;
            mine->lock();
            mine->lock();
            channel.send();
            channel.receive();
            return 0;
        });
        ASSERT_EQ(owner.receive(), 'x');
        EXPECT_EQ(owner.kill(), -SIGKILL);
    }
    expectExcludes(*mutex); // taken over, then usable as before
    expectExcludes(*mutex);
    ChildProcess next([](const ChildProcess::Channel &) {
        auto mine = NamedMutex::open("mutex_REG0_2");
        if (!mine) return 1;
        mine->lock();
        mine->unlock();
        return 0;
    });
    EXPECT_EQ(next.wait(), 0);
}

// A thread that ends holding the mutex is an owner that died: a later thread of this
// process (which may get the ended one's thread pointer) holds nothing through the handle.
TEST_F(NamedMutexTest, ThreadAfterAnOwnerThreadEndedTakesTheMutexOver) {
    auto handle = NamedMutex::open("mutex_REG0_9");
    auto other = NamedMutex::open("mutex_REG0_9");
    ASSERT_TRUE(handle && other);
    std::thread([&] { handle->lock(); }).join();
    {
        Locker next(*handle);
        while (!next.locked()) std::this_thread::yield();
        Locker another(*other);
        EXPECT_TRUE(staysFalse(another.lockedFlag())) << "two threads hold the mutex";
        next.finish();
        while (!another.locked()) std::this_thread::yield();
    }
    expectExcludes(*handle);
}

// The waiter sleeps in the pthread mutex once its patience has run out; a patient one
// watches the lock word, where a dead owner leaves no holder.
TEST_F(NamedMutexTest, WaiterGoesOnWhenTheOwnerIsKilled) {
    const struct {
        const char *what;
        std::chrono::nanoseconds patience;
    } cases[] = {{"the default patience", std::chrono::milliseconds(1)}, {"an hour", std::chrono::hours(1)}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto mutex = NamedMutex::open("mutex_REG0_3");
        ASSERT_TRUE(mutex);
        mutex->setPatience(c.patience);
        ChildProcess owner([](const ChildProcess::Channel &channel) {
            auto mine = NamedMutex::open("mutex_REG0_3");
            if (!mine) return 1;
            mine->lock();
            channel.send();
            channel.receive();
            return 0;
        });
        ASSERT_EQ(owner.receive(), 'x');
        Locker waiter(*mutex);
        ASSERT_TRUE(kernel_test::threadSleeps(waiter.tid()));
        EXPECT_FALSE(waiter.locked());
        owner.kill();
        while (!waiter.locked()) std::this_thread::yield();
        waiter.finish();
        expectExcludes(*mutex);
    }
}

// The mutex lives as long as a holder lives: once everyone has gone, killed or closed,
// the next open creates it anew, unlocked.
TEST_F(NamedMutexTest, NextCreatorAfterEveryHolderWentGetsAFreshMutex) {
    {
        ChildProcess owner([](const ChildProcess::Channel &channel) {
            auto mine = NamedMutex::open("mutex_REG0_4");
            if (!mine || !mine->created()) return 1;
            mine->lock();
            channel.send();
            channel.receive();
            return 0;
        });
        ASSERT_EQ(owner.receive(), 'x');
        owner.kill();
    }
    auto mutex = NamedMutex::open("mutex_REG0_4");
    ASSERT_TRUE(mutex);
    EXPECT_TRUE(mutex->created());
    ChildProcess other([](const ChildProcess::Channel &) {
        auto mine = NamedMutex::open("mutex_REG0_4");
        if (!mine || mine->created()) return 1;
        mine->lock();
        mine->unlock();
        return 0;
    });
    EXPECT_EQ(other.wait(), 0);
}

// Destroying the handle through which this thread holds the mutex gives the holds up
// first; the mutex, alive through another handle, is free afterwards.
TEST_F(NamedMutexTest, DestroyingAHeldHandleReleasesItsHolds) {
    auto keeper = NamedMutex::open("mutex_REG0_6");
    auto held = NamedMutex::open("mutex_REG0_6");
    ASSERT_TRUE(keeper && held);
    held->lock();
    held->lock();
    held.reset();
    Locker other(*keeper);
    while (!other.locked()) std::this_thread::yield();
    other.finish();
}

// One thread holds the mutex through two handles, one handle goes, and then the holder dies:
// the kernel hands the mutex on only through the mapping in which the holder took it first,
// so that mapping must outlive the handle.
TEST_F(NamedMutexTest, HolderThatDiesAfterOneOfItsTwoHandlesWentIsTakenOver) {
    const struct {
        const char *what;
        bool firstGoes; // the handle through which it took the mutex first, else the second
    } cases[] = {{"the handle it locked first goes", true}, {"the handle it locked second goes", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto keeper = NamedMutex::open("mutex_REG0_two");
        ASSERT_TRUE(keeper);
        ChildProcess holder([firstGoes = c.firstGoes](const ChildProcess::Channel &channel) {
            auto first = NamedMutex::open("mutex_REG0_two");
            auto second = NamedMutex::open("mutex_REG0_two");
            if (!first || !second) return 1;
            first->lock();
            second->lock();
            (firstGoes ? first : second).reset();
            channel.send();
            channel.receive();
            return 0;
        });
        ASSERT_EQ(holder.receive(), 'x');
        EXPECT_EQ(holder.kill(), -SIGKILL);
        // In a process of its own: a lock() that never returns must not hold up the test.
        ChildProcess next([](const ChildProcess::Channel &channel) {
            auto mine = NamedMutex::open("mutex_REG0_two");
            if (!mine) return 1;
            mine->lock();
            channel.send('l');
            mine->unlock();
            return 0;
        });
        ASSERT_EQ(next.receiveWithin(std::chrono::seconds(10)), 'l') << "no one gets the mutex of a dead holder";
        next.kill();
        expectExcludes(*keeper);
    }
}

// A handle destroyed while another thread holds the mutex through it must stay mapped:
// the holder's robust list points into it, and only through it does the kernel hand the
// mutex on when the holder ends without unlocking.
TEST_F(NamedMutexTest, HandleDestroyedUnderAnotherThreadsHoldKeepsTheMutexWorking) {
    auto keeper = NamedMutex::open("mutex_REG0_8");
    auto handle = NamedMutex::open("mutex_REG0_8");
    ASSERT_TRUE(keeper && handle);
    std::promise<void> locked, destroyed;
    std::thread holder([&, mutex = handle.get()] {
        mutex->lock();
        locked.set_value();
        destroyed.get_future().wait();
    });
    locked.get_future().wait();
    handle.reset();
    destroyed.set_value();
    holder.join();

    expectExcludes(*keeper);
    keeper.reset();
    // The abandoned handle keeps the object open for the rest of this process.
    const auto left = objectsLeft();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(::unlink(objectPath(left[0]).c_str()), 0);
}

// A barging thread takes the mutex again at once after each unlock; without a turn the
// woken waiter would lose nearly every race. Once a waiter has claimed its turn (patience
// 0 claims it as soon as it finds the mutex taken, and it sleeps only after claiming),
// every other thread completes at most one lock() before it.
TEST_F(NamedMutexTest, WaiterWhoseTurnHasComeGetsInBeforeABargerTakesItTwice) {
    constexpr int kAtMostBefore = 1;
    constexpr int kBargerRounds = 2000;
    auto barging = NamedMutex::open("mutex_FAIR_0");
    auto waiting = NamedMutex::open("mutex_FAIR_0");
    ASSERT_TRUE(barging && waiting);
    waiting->setPatience(std::chrono::nanoseconds(0));

    std::atomic<int> takes{0};
    std::atomic<bool> waiterIn{false};
    std::promise<void> holding, go;
    std::thread barger([&] {
        barging->lock();
        holding.set_value();
        go.get_future().wait();
        barging->unlock();
        for (int i = 0; i < kBargerRounds && !waiterIn.load(); ++i) {
            barging->lock();
            takes.fetch_add(1);
            barging->unlock();
        }
    });
    holding.get_future().wait();
    std::promise<pid_t> waiterTid;
    int takesBeforeWaiter = -1;
    std::thread waiter([&] {
        waiterTid.set_value(::gettid());
        waiting->lock();
        takesBeforeWaiter = takes.load();
        waiterIn = true;
        waiting->unlock();
    });
    ASSERT_TRUE(kernel_test::threadSleeps(waiterTid.get_future().get()));
    go.set_value();
    waiter.join();
    barger.join();
    EXPECT_LE(takesBeforeWaiter, kAtMostBefore) << "the barger took it " << takesBeforeWaiter << " times first";
}

// A patient waiter waits among the others and never claims the turn, however long its
// patience: one whose patience has run out gets in before it.
TEST_F(NamedMutexTest, ImpatientWaiterGetsInBeforeAPatientOne) {
    const struct {
        const char *what;
        std::chrono::nanoseconds patience;
    } cases[] = {{"an hour", std::chrono::hours(1)}, {"without end", std::chrono::nanoseconds::max()}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto owner = NamedMutex::open("mutex_FAIR_1");
        auto patient = NamedMutex::open("mutex_FAIR_1");
        auto impatient = NamedMutex::open("mutex_FAIR_1");
        ASSERT_TRUE(owner && patient && impatient);
        patient->setPatience(c.patience);
        impatient->setPatience(std::chrono::nanoseconds(0));
        owner->lock();
        Locker waitsLong(*patient);
        ASSERT_TRUE(kernel_test::threadSleeps(waitsLong.tid()));
        Locker waitsNoMore(*impatient);
        ASSERT_TRUE(kernel_test::threadSleeps(waitsNoMore.tid()));
        owner->unlock();
        while (!waitsLong.locked() && !waitsNoMore.locked()) std::this_thread::yield();
        const bool impatientFirst = waitsNoMore.locked();
        EXPECT_TRUE(impatientFirst) << "the patient waiter went first";
        (impatientFirst ? waitsNoMore : waitsLong).finish(); // the holder first, so the other gets in
        (impatientFirst ? waitsLong : waitsNoMore).finish();
    }
}

// A waiter, a waiter whose turn has come, or the owner is killed while the others wait:
// the others go on, and the mutex works as before.
TEST_F(NamedMutexTest, OthersGoOnWhenAPartyIsKilled) {
    enum class Role { Waiter, WaiterWithTheTurn, Owner };
    const struct {
        const char *what;
        Role role;
    } cases[] = {{"a waiter", Role::Waiter},
                 {"a waiter whose turn had come", Role::WaiterWithTheTurn},
                 {"the owner", Role::Owner}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto mutex = NamedMutex::open("mutex_KILL_0");
        ASSERT_TRUE(mutex);
        const Role role = c.role;
        if (role != Role::Owner) mutex->lock();
        ChildProcess victim([role](const ChildProcess::Channel &channel) {
            auto mine = NamedMutex::open("mutex_KILL_0");
            if (!mine) return 1;
            if (role == Role::Waiter) mine->setPatience(std::chrono::hours(1));
            if (role == Role::WaiterWithTheTurn) mine->setPatience(std::chrono::nanoseconds(0));
            if (role == Role::Owner) mine->lock();
            channel.send();
            if (role != Role::Owner) mine->lock();
            channel.receive();
            return 0;
        });
        ASSERT_EQ(victim.receive(), 'x');
        ASSERT_TRUE(kernel_test::processSleeps(victim.pid()));
        // Another waiter, in this process, that has waited long enough to want its turn.
        auto other = NamedMutex::open("mutex_KILL_0");
        ASSERT_TRUE(other);
        other->setPatience(std::chrono::nanoseconds(0));
        Locker waiter(*other);
        ASSERT_TRUE(kernel_test::threadSleeps(waiter.tid()));
        EXPECT_EQ(victim.kill(), -SIGKILL);
        if (role != Role::Owner) mutex->unlock();
        while (!waiter.locked()) std::this_thread::yield();
        waiter.finish();
        expectExcludes(*mutex);
        expectExcludes(*other);
    }
}

TEST_F(NamedMutexTest, ScopedLockIgnoresANullMutex) {
    { NamedMutexLock none(nullptr); }
    auto mutex = NamedMutex::open("mutex_REG0_7");
    ASSERT_TRUE(mutex);
    { NamedMutexLock scoped(mutex.get()); }
    Locker other(*mutex);
    while (!other.locked()) std::this_thread::yield();
}

struct Counter {
    volatile uint64_t value;
};

// Read, yield, write back: without exclusion the increments of others get lost.
void incrementUnderMutex(NamedMutex &mutex, Counter &counter, int times) {
    for (int i = 0; i < times; ++i) {
        NamedMutexLock lock(&mutex);
        const uint64_t value = counter.value;
        if (i % 8 == 0) sched_yield();
        counter.value = value + 1;
    }
}

constexpr int kWorkers = 6;
constexpr int kIncrements = 3000;

class NamedMutexExclusionTest : public NamedMutexTest, public ::testing::WithParamInterface<bool> {};

TEST_P(NamedMutexExclusionTest, ThreadsCountExactly) {
    const bool handlePerThread = GetParam();
    auto area = SharedArea::open("fm_COUNT_0", sizeof(Counter));
    auto shared = NamedMutex::open("mutex_COUNT_0");
    ASSERT_TRUE(area && shared);
    auto &counter = *static_cast<Counter *>(area->data());
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&] {
            std::unique_ptr<NamedMutex> own;
            if (handlePerThread) own = NamedMutex::open("mutex_COUNT_0");
            incrementUnderMutex(own ? *own : *shared, counter, kIncrements);
        });
    }
    for (auto &t : workers) t.join();
    EXPECT_EQ(counter.value, uint64_t{kWorkers} * kIncrements);
}

INSTANTIATE_TEST_SUITE_P(Handles, NamedMutexExclusionTest, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "OnePerThread" : "OneShared"; });

TEST_F(NamedMutexTest, ProcessesCountExactly) {
    auto area = SharedArea::open("fm_COUNT_1", sizeof(Counter));
    ASSERT_TRUE(area);
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (int w = 0; w < kWorkers; ++w) {
        children.push_back(std::make_unique<ChildProcess>([](const ChildProcess::Channel &channel) {
            auto mine = SharedArea::open("fm_COUNT_1", sizeof(Counter));
            auto mutex = NamedMutex::open("mutex_COUNT_1");
            if (!mine || !mutex || mine->created()) return 1;
            channel.receive();
            incrementUnderMutex(*mutex, *static_cast<Counter *>(mine->data()), kIncrements);
            return 0;
        }));
    }
    for (auto &child : children) child->send();
    for (auto &child : children) EXPECT_EQ(child->wait(), 0);
    EXPECT_EQ(static_cast<Counter *>(area->data())->value, uint64_t{kWorkers} * kIncrements);
}

} // namespace
