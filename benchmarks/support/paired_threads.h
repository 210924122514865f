// One thread against several, timed side by side within each repetition.
//
// A scaling ratio compares a case run by one thread with the same case run by several. Run
// as two cases one after the other, the one-thread figure of a virtual machine moved by a
// third between runs, and with it the ratio. Here the workers stay up for the whole run and
// each iteration is one phase of the first worker alone and one of all of them, the order
// swapped every iteration, so both meet the machine in the same mood.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace bench_report {

// Long enough that a worker's wake-up (tens of microseconds) is lost in it.
constexpr auto PAIRED_PHASE = std::chrono::milliseconds(20);

// Runs `call(worker)` (answering true on success) in phases of worker 0 alone and of all
// `Workers` workers. Sets the counters "one_per_second" and "all_per_second" (calls a
// second, over the repetition's phases of each kind) and "ratio" (all over one); a call
// that fails ends the run as an error. A phase lasts from its start signal to its stop
// signal, so a worker that wakes late costs its own phase, never flatters it.
template <int Workers, typename Call>
void runPairedThreads(benchmark::State &state, Call &&call) {
    using Clock = std::chrono::steady_clock;
    std::atomic<uint32_t> generation{0}; // bumped to start a phase, or to end the run
    std::atomic<int> taking{0};          // workers taking part in the phase: 1 or Workers
    std::atomic<bool> running{false};    // cleared to end the phase
    std::atomic<bool> quit{false};
    std::atomic<bool> failed{false};
    std::atomic<int> reported{0};
    std::array<uint64_t, Workers> counts{}; // each written by its worker before it reports

    auto work = [&](int index) {
        uint32_t seen = 0;
        for (;;) {
            generation.wait(seen);
            seen = generation.load();
            if (quit.load()) return;
            if (index < taking.load()) {
                uint64_t n = 0;
                while (running.load(std::memory_order_relaxed)) {
                    if (!call(index)) failed.store(true, std::memory_order_relaxed);
                    ++n;
                }
                counts[size_t(index)] = n;
            }
            reported.fetch_add(1);
            reported.notify_all();
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < Workers; ++i) threads.emplace_back(work, i);

    // One phase: the calls it made and the time from its start to its stop.
    auto phase = [&](int workers, uint64_t &calls, Clock::duration &time) {
        counts.fill(0);
        reported.store(0);
        taking.store(workers);
        running.store(true);
        generation.fetch_add(1);
        generation.notify_all();
        const Clock::time_point start = Clock::now();
        std::this_thread::sleep_for(PAIRED_PHASE);
        running.store(false);
        time += Clock::now() - start;
        for (int done = reported.load(); done < Workers; done = reported.load()) reported.wait(done);
        for (uint64_t n : counts) calls += n;
    };
    uint64_t oneCalls = 0, allCalls = 0;
    Clock::duration oneTime{}, allTime{};
    int64_t iteration = 0;
    for (auto _ : state) {
        if (iteration++ % 2 == 0) {
            phase(1, oneCalls, oneTime);
            phase(Workers, allCalls, allTime);
        } else {
            phase(Workers, allCalls, allTime);
            phase(1, oneCalls, oneTime);
        }
    }
    quit.store(true);
    generation.fetch_add(1);
    generation.notify_all();
    for (std::thread &t : threads) t.join();

    if (failed.load()) return state.SkipWithError("a call failed");
    if (oneCalls == 0 || oneTime.count() == 0 || allTime.count() == 0) return state.SkipWithError("nothing timed");
    const double onePerSecond = double(oneCalls) / std::chrono::duration<double>(oneTime).count();
    const double allPerSecond = double(allCalls) / std::chrono::duration<double>(allTime).count();
    state.counters["one_per_second"] = onePerSecond;
    state.counters["all_per_second"] = allPerSecond;
    state.counters["ratio"] = allPerSecond / onePerSecond;
}

} // namespace bench_report
