// A fork may come while another thread opens or destroys a named mutex handle, in the midst
// of the process's list of mappings: the child must still open, lock and destroy handles of
// its own. To fork at every point of an open, this program stands between the C++ library
// and its allocations: an opening thread stops at each of them until the main thread has
// forked there (or, when the fork waits for the opening thread, for a bounded while).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <new>
#include <thread>
#include <time.h>
#include <vector>

#include "kernel_test_support.h"
#include "named_mutex.h"

namespace {

thread_local bool forkAtEachAllocation = false; // set in the opening thread only
std::atomic<int> forksAsked{0};
std::atomic<int> forksMade{0};

// Until the main thread has forked for this allocation, or 100 ms have passed.
void awaitFork() {
    const int asked = forksAsked.fetch_add(1) + 1;
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_nsec += 100000000;
    if (until.tv_nsec >= 1000000000) {
        ++until.tv_sec;
        until.tv_nsec -= 1000000000;
    }
    for (;;) {
        if (forksMade.load() >= asked) return;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > until.tv_sec || (now.tv_sec == until.tv_sec && now.tv_nsec >= until.tv_nsec)) return;
        const timespec nap{0, 100000};
        ::nanosleep(&nap, nullptr);
    }
}

void *allocate(std::size_t size) {
    if (forkAtEachAllocation) {
        forkAtEachAllocation = false;
        awaitFork();
        forkAtEachAllocation = true;
    }
    if (void *p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

} // namespace

// Every unaligned form, so what one of them allocates the others may free.
void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept { return operator new(size, tag); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }

namespace {

using kernel::NamedMutex;
using kernel_test::ChildProcess;

class NamedMutexForkListTest : public kernel_test::KernelObjectTest {};

TEST_F(NamedMutexForkListTest, ChildForkedInTheMidstOfAnotherThreadsOpenOpensItsOwn) {
    constexpr auto kChildDoneWithin = std::chrono::seconds(5); // it takes a millisecond or so
    auto kept = NamedMutex::open("mutex_REG1_list");           // another mutex's mapping in the list
    ASSERT_TRUE(kept);
    forksAsked = 0;
    forksMade = 0;
    std::atomic<bool> done{false};
    std::promise<void> childrenGone; // they share the opened handle's file until they end
    std::thread opener([&] {
        forkAtEachAllocation = true;
        auto handle = NamedMutex::open("mutex_REG0_list");
        forkAtEachAllocation = false;
        done = true;
        childrenGone.get_future().wait();
    });
    std::vector<std::unique_ptr<ChildProcess>> children;
    while (!done.load() || forksMade.load() < forksAsked.load()) {
        const int asked = forksAsked.load();
        if (forksMade.load() >= asked) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            continue;
        }
        children.push_back(std::make_unique<ChildProcess>([](const ChildProcess::Channel &channel) {
            auto mine = NamedMutex::open("mutex_REG2_list");
            if (!mine) return 1;
            mine->lock();
            mine->unlock();
            mine.reset();
            channel.send('d');
            return 0;
        }));
        forksMade = asked;
    }
    EXPECT_GT(children.size(), 0u);
    int stuck = 0;
    for (auto &child : children) {
        if (child->receiveWithin(kChildDoneWithin) != 'd') {
            ++stuck;
            child->kill();
        } else {
            EXPECT_EQ(child->wait(), 0);
        }
    }
    const size_t forked = children.size();
    children.clear();
    childrenGone.set_value();
    opener.join();
    EXPECT_EQ(stuck, 0) << "of " << forked << " children forked while another thread opened a handle";
}

} // namespace
