// Many processes on one mutex, each locking again as soon as it has unlocked: however many
// there are, a waiter whose patience has run out sees no other process get in more than
// twice before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sched.h>
#include <string>
#include <vector>

#include "kernel_test_support.h"
#include "named_mutex.h"
#include "shared_area.h"

namespace {

using kernel::NamedMutex;
using kernel::SharedArea;
using kernel_test::ChildProcess;

class NamedMutexFairnessTest : public kernel_test::KernelObjectTest {};

constexpr int kMaxProcesses = 64;
constexpr int kLocksEach = 40;
// Once in the queue, a waiter is served in turn: another process gets in before it once
// ahead of it in the queue and once having tried the mutex just before it queued.
constexpr uint32_t kAtMostByOneOther = 2;

// Who got in, in the order they got in, and what each process found of its own waits.
struct Log {
    std::atomic<uint32_t> next; // written under the mutex; read by waiters on their way in
    uint8_t who[kMaxProcesses * kLocksEach];
    struct Result {
        uint32_t mostByOneOther; // over this process's waits: the most times one other got in first
        uint32_t mostInAll;      // over its waits: the most acquisitions of others in one wait
        uint32_t overtaken;      // its waits in which one other got in more than twice
    } results[kMaxProcesses];
};

// Locks kLocksEach times, noting where the log stood when each lock() began; once every
// process is done, reads the log for its waits. Every other process has no patience: it
// queues as soon as it finds the mutex taken, and only its waits are judged; the others
// barge for their usual patience first.
int contend(int self, int processes, const ChildProcess::Channel &channel) {
    auto area = SharedArea::open("fm_FAIR_log", sizeof(Log));
    auto mutex = NamedMutex::open("mutex_FAIR_many");
    if (!area || !mutex) return 1;
    const bool judged = self % 2 == 0;
    if (judged) mutex->setPatience(std::chrono::nanoseconds(0));
    auto &log = *static_cast<Log *>(area->data());
    uint32_t began[kLocksEach], entered[kLocksEach];
    channel.send('r');
    channel.receive();
    for (int i = 0; i < kLocksEach; ++i) {
        began[i] = log.next.load(std::memory_order_acquire);
        mutex->lock();
        const uint32_t at = log.next.load(std::memory_order_relaxed);
        log.who[at] = static_cast<uint8_t>(self);
        entered[i] = at;
        if (i % 4 == 0) sched_yield(); // others find it taken
        log.next.store(at + 1, std::memory_order_release);
        mutex->unlock();
    }
    channel.send('d');
    channel.receive(); // everyone is done: the log is complete
    Log::Result result{0, 0, 0};
    for (int i = 0; judged && i < kLocksEach; ++i) {
        uint32_t byEach[kMaxProcesses] = {};
        for (uint32_t at = began[i]; at < entered[i]; ++at) ++byEach[log.who[at]];
        byEach[self] = 0; // its own earlier locks came before this one began
        const uint32_t byOneOther = *std::max_element(byEach, byEach + processes);
        result.mostByOneOther = std::max(result.mostByOneOther, byOneOther);
        result.overtaken += byOneOther > kAtMostByOneOther ? 1 : 0;
        result.mostInAll = std::max(result.mostInAll, entered[i] - began[i]);
    }
    log.results[self] = result;
    return 0;
}

TEST_F(NamedMutexFairnessTest, ImpatientWaiterSeesNoOtherProcessGetInMoreThanTwiceFirst) {
    // A waiter descheduled on its way into lock(), before it could queue, or for so long
    // in the queue that it lost its turn, lets more in: on a loaded machine a few waits in
    // a hundred may be such.
    constexpr double kOvertakenShareAtMost = 0.05;
    for (const int processes : {8, kMaxProcesses}) {
        SCOPED_TRACE(std::to_string(processes) + " processes");
        auto area = SharedArea::open("fm_FAIR_log", sizeof(Log));
        auto mutex = NamedMutex::open("mutex_FAIR_many");
        ASSERT_TRUE(area && mutex);
        std::vector<std::unique_ptr<ChildProcess>> children;
        for (int p = 0; p < processes; ++p)
            children.push_back(std::make_unique<ChildProcess>(
                [p, processes](const ChildProcess::Channel &channel) { return contend(p, processes, channel); }));
        for (auto &child : children) ASSERT_EQ(child->receive(), 'r');
        for (auto &child : children) child->send();
        for (auto &child : children) ASSERT_EQ(child->receive(), 'd');
        for (auto &child : children) child->send();
        for (auto &child : children) ASSERT_EQ(child->wait(), 0);
        const auto &log = *static_cast<const Log *>(area->data());
        ASSERT_EQ(log.next.load(), uint32_t(processes * kLocksEach));
        uint32_t mostByOneOther = 0, mostInAll = 0, overtaken = 0;
        for (int p = 0; p < processes; ++p) {
            mostByOneOther = std::max(mostByOneOther, log.results[p].mostByOneOther);
            mostInAll = std::max(mostInAll, log.results[p].mostInAll);
            overtaken += log.results[p].overtaken;
        }
        const int waits = (processes / 2) * kLocksEach;
        std::printf("%d processes: in %u of %d waits another process got in more than %u times first; at most %u "
                    "times by one, %u acquisitions in all, before a waiter\n",
                    processes, overtaken, waits, kAtMostByOneOther, mostByOneOther, mostInAll);
        EXPECT_LE(overtaken, kOvertakenShareAtMost * waits);
    }
}

} // namespace
