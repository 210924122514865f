// A forked child inherits no hold of its parent's on a named mutex: the kernel keeps the
// mutex with the parent's thread, so the child's lock() must wait for the parent like
// anyone else's, whichever thread of the parent held it and whichever of the child asks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "kernel_test_support.h"
#include "named_mutex.h"
#include "shared_area.h"

namespace {

using kernel::NamedMutex;
using kernel::SharedArea;
using kernel_test::ChildProcess;

class NamedMutexForkTest : public kernel_test::KernelObjectTest {};

// True once every thread of the process sleeps (a thread that ended meanwhile is passed over).
bool everyThreadSleeps(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (int round = 0; round < 100000; ++round) {
        bool all = true;
        std::error_code error;
        for (const auto &task : std::filesystem::directory_iterator(tasks, error)) {
            std::ifstream stat(task.path() / "stat");
            std::string text((std::istreambuf_iterator<char>(stat)), {});
            const auto close = text.rfind(')');
            if (close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'S') all = false;
        }
        if (!error && all) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

struct ForkCase {
    const char *what;
    bool parentHoldsOnAnotherThread; // else the forking thread itself holds it
    bool childLocksOnANewThread;     // else the child's only thread locks
};

constexpr ForkCase FORK_CASES[] = {
    {"the forking thread holds it, the child's thread locks", false, false},
    {"the forking thread holds it, a new thread of the child locks", false, true},
    {"another thread holds it, a new thread of the child locks", true, true},
};

TEST_F(NamedMutexForkTest, ChildWaitsForTheParentsHold) {
    for (const ForkCase &c : FORK_CASES) {
        SCOPED_TRACE(c.what);
#if defined(__SANITIZE_THREAD__)
        // The thread sanitizer cannot follow these: a child keeps its parent's view of who
        // holds the mutex, and no thread may start after a multi-threaded fork.
        if (c.childLocksOnANewThread) {
            std::printf("not under the thread sanitizer: %s\n", c.what);
            continue;
        }
#endif
        auto mutex = NamedMutex::open("mutex_REG0_fork");
        auto area = SharedArea::open("fm_REG0_fork", sizeof(std::atomic<int>));
        ASSERT_TRUE(mutex && area);
        auto *parentHolds = new (area->data()) std::atomic<int>(1);

        std::promise<void> held, release;
        std::thread holder;
        if (c.parentHoldsOnAnotherThread) {
            holder = std::thread([&] {
                mutex->lock();
                held.set_value();
                release.get_future().wait();
                mutex->unlock();
            });
            held.get_future().wait();
        } else {
            mutex->lock();
        }

        ChildProcess child([&](const ChildProcess::Channel &channel) {
            int seen = 0;
            const auto lockAndLook = [&] {
                channel.send('w'); // about to lock
                mutex->lock();
                seen = parentHolds->load();
                mutex->unlock();
            };
            if (c.childLocksOnANewThread)
                std::thread(lockAndLook).join();
            else
                lockAndLook();
            channel.receive();
            return seen; // 1: let in while the parent held the mutex
        });
        ASSERT_EQ(child.receive(), 'w');
        ASSERT_TRUE(everyThreadSleeps(child.pid()));
        parentHolds->store(0);
        if (c.parentHoldsOnAnotherThread) {
            release.set_value();
            holder.join();
        } else {
            mutex->unlock();
        }
        child.send();
        EXPECT_EQ(child.wait(), 0) << "the child was let in while its parent held the mutex";
        area.reset();
        mutex.reset();
    }
}

} // namespace
