// Asymmetric fences: a light fence paired with a heavy one orders a store before a load, and
// heavy fences may come from many threads at once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "process_fence.h"

namespace {

using Heavy = void (*)();
struct HeavyForm {
    const char *name;
    Heavy heavy;
};
const HeavyForm HEAVY_FORMS[] = {{"heavy", &kernel::processFence::heavy},
                                 {"page protection", &kernel::processFence::heavyByPageProtection}};

// Store then load on both sides, one behind a light fence, one behind a heavy fence: in no
// round may both loads miss the other side's store.
TEST(ProcessFenceTest, ALightAndAHeavyFenceNeverBothMissTheOthersStore) {
    constexpr int ROUNDS = 3000;
    for (const HeavyForm &form : HEAVY_FORMS) {
        std::atomic<int> round{0}, done{0};
        std::atomic<int> x{0}, y{0};
        int seenByLight[ROUNDS], seenByHeavy[ROUNDS];
        std::thread light([&] {
            for (int r = 1; r <= ROUNDS; ++r) {
                while (round.load(std::memory_order_acquire) != r) {}
                x.store(r, std::memory_order_relaxed);
                kernel::processFence::light();
                seenByLight[r - 1] = y.load(std::memory_order_relaxed);
                done.fetch_add(1, std::memory_order_acq_rel);
            }
        });
        int bothMissed = 0;
        for (int r = 1; r <= ROUNDS; ++r) {
            round.store(r, std::memory_order_release);
            y.store(r, std::memory_order_relaxed);
            form.heavy();
            seenByHeavy[r - 1] = x.load(std::memory_order_relaxed);
            while (done.load(std::memory_order_acquire) != r) {}
            if (seenByLight[r - 1] != r && seenByHeavy[r - 1] != r) ++bothMissed;
        }
        light.join();
        EXPECT_EQ(bothMissed, 0) << form.name;
    }
}

// Several retirers fence at once: the page-protection form turns one page, which a second
// turner must not find read-only half way through its own turn.
TEST(ProcessFenceTest, HeavyFencesAtOnce) {
    constexpr int THREADS = 4;
    constexpr int FENCES = 300;
    for (const HeavyForm &form : HEAVY_FORMS) {
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&] {
                ++ready;
                while (ready < THREADS) {}
                for (int i = 0; i < FENCES; ++i) form.heavy();
            });
        }
        for (auto &t : threads) t.join();
    }
}

// A fork while other threads turn the page: the child has none of them, so it must not find
// the turn's mutex still taken by one, or its first page-protection fence never returns.
TEST(ProcessFenceTest, AForkedChildFencesByPageProtectionWhileItsParentsThreadsDid) {
    constexpr int THREADS = 3;
    constexpr int FORKS = 20;
    std::atomic<bool> stop{false};
    std::atomic<int> turning{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            ++turning;
            while (!stop) kernel::processFence::heavyByPageProtection();
        });
    }
    while (turning < THREADS) std::this_thread::yield();
    for (int i = 0; i < FORKS; ++i) {
        pid_t child = fork();
        if (child == 0) {
            alarm(30); // a child stuck on the mutex dies of SIGALRM
            kernel::processFence::heavyByPageProtection();
            _exit(0);
        }
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << i << " status " << status;
        if (!WIFEXITED(status)) break;
    }
    stop = true;
    for (auto &t : threads) t.join();
}

} // namespace
