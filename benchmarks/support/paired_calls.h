// Two ways of making one call, timed side by side within each repetition.
//
// A per-call ratio is about a few per cent. On a virtual machine whose speed drifts over
// seconds, two cases run one after the other (even interleaved at random, each repetition
// half a second long) met the machine in different moods: the same build gave ratios from
// 0.8 to 1.5 in consecutive runs. Here each iteration times one short batch of each side,
// the order swapped every iteration, so both sides share the machine's moods to within a
// few tens of microseconds, and each repetition yields its own ratio.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace bench_report {

// Calls per batch: tens of microseconds, far below the drift, far above the clock's cost.
constexpr int PAIRED_BATCH = 256;

// Times `a` and `b` (callables answering true on success) in alternating batches. Sets the
// counters "<aName>_ns" and "<bName>_ns" (nanoseconds per call in this repetition) and
// "ratio" (a's time over b's, both summed over the repetition); a call that fails ends the
// run as an error.
template <typename A, typename B>
void runPaired(benchmark::State &state, const std::string &aName, A &&a, const std::string &bName, B &&b) {
    using Clock = std::chrono::steady_clock;
    Clock::duration aTime{}, bTime{};
    int64_t batches = 0;
    bool ok = true;
    auto timeBatch = [&ok](auto &call) {
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < PAIRED_BATCH; ++i) ok &= call();
        return Clock::now() - start;
    };
    for (auto _ : state) {
        if (batches % 2 == 0) {
            aTime += timeBatch(a);
            bTime += timeBatch(b);
        } else {
            bTime += timeBatch(b);
            aTime += timeBatch(a);
        }
        ++batches;
    }
    if (!ok) return state.SkipWithError("a call failed");
    if (batches == 0 || bTime.count() == 0) return state.SkipWithError("nothing timed");
    const double calls = double(batches) * PAIRED_BATCH;
    state.counters[aName + "_ns"] = std::chrono::duration<double, std::nano>(aTime).count() / calls;
    state.counters[bName + "_ns"] = std::chrono::duration<double, std::nano>(bTime).count() / calls;
    state.counters["ratio"] = double(aTime.count()) / double(bTime.count());
}

} // namespace bench_report
