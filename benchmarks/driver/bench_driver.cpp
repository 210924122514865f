// The cost of one register read sent through the driver's SIDE_entry, beside the floor
// for the same work: the base-module callback called directly inside one lock and
// unlock of a named mutex; the goal is judged on the two timed side by side
// (paired_calls.h). Also the throughput of several threads on one service.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_report.h"
#include "larvon_library.h"
#include "named_mutex.h"
#include "paired_calls.h"
#include "reg_commands.h"
#include "scoped_object_namespace.h"
#include "side_commands.h"
#include "zam.h"

namespace {

// The zero-filled header only serves to put boardNumber at BASE_MODULE_BOARD_NUMBER_OFFSET. That
// holds as long as the offset is a multiple of uint32_t's alignment; otherwise padding would move
// the field.
struct BenchBase {
    unsigned char header[BASE_MODULE_BOARD_NUMBER_OFFSET] = {};
    uint32_t boardNumber = 1;
};

// Ignores every argument but the record and cannot fail, so what the cases measure is the path to
// this call, not work done in it.
uint32_t benchCallback(void *, uint32_t, uint32_t, void *record) {
    static_cast<BaseRegRecord *>(record)->value = 0x1234;
    return STATUS_SUCCESS;
}

// Read through a volatile so the floor cannot inline the call the driver cannot.
BaseModuleCallback volatile callbackEntry = &benchCallback;

// The module is given this address at SIDE_CMD_INIT, so it lives at file scope and outlasts every
// command up to SIDE_CMD_CLEANUP.
BenchBase base;
SIDE_entryFn sideEntry = nullptr;
void *module = nullptr;
std::unique_ptr<kernel::NamedMutex> floorMutex;
std::optional<test_support::ScopedObjectNamespace> objectNames;

// Any failure here ends the process, so the cases use sideEntry, module and floorMutex without
// checking them.
void setUp() {
    // Comes first so that the module and the floor's mutex are both created with the namespace in
    // place.
    objectNames.emplace("bench_driver");
    std::string problem;
    std::optional<test_support::LarvonExports> library = test_support::loadLarvon(LARVON_LIBRARY_PATH, problem);
    if (!library) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        std::exit(1);
    }
    SIDE_initDataFn initData = library->initData;
    sideEntry = library->entry;
    SideInitRecord init{&base, callbackEntry, "bench"};
    SideServiceEntry service{"REG0", 0, 0};
    SideServiceListRecord list{1, 0, &service};
    // The short circuit keeps the order: initData fills in module, SIDE_CMD_INIT passes the base
    // and callback, then the service list adds REG0. A failed step stops the later ones.
    if (initData(&module, 0, 0, 0) != STATUS_SUCCESS || sideEntry(module, 0, SIDE_CMD_INIT, &init) != STATUS_SUCCESS ||
        sideEntry(module, 0, SIDE_CMD_SET_SERVICE_LIST, &list) != STATUS_SUCCESS) {
        std::fprintf(stderr, "cannot set up the driver's module\n");
        std::exit(1);
    }
    floorMutex = kernel::NamedMutex::open("mutex_FLOOR_1");
    if (!floorMutex) std::exit(1);
}

// The records are built once per thread, outside the timed loop. The threaded registration runs
// this same body, so its threads share the module but no record.
void BM_ReadIndirectThroughSideEntry(benchmark::State &state) {
    RegValueRecord parameters{1, 0x200, 0};
    SideServiceCommandRecord record{sideCommandWord(0, 1), 0, REG_CMD_READ_INDIRECT, &parameters};
    for (auto _ : state) {
        Status status = sideEntry(module, 0, SIDE_CMD_SERVICE_COMMAND, &record);
        benchmark::DoNotOptimize(status);
        benchmark::DoNotOptimize(parameters.value);
    }
    state.SetItemsProcessed(state.iterations());
}
// Wall time also counts time spent blocked on a lock, which CPU time would miss. It adds
// "/real_time" to the run's name, which main's look-ups must include.
BENCHMARK(BM_ReadIndirectThroughSideEntry)->UseRealTime()->Apply(bench_report::withSpread);

void BM_ReadIndirectFloor(benchmark::State &state) {
    // Holds the same 1 and 0x200 as the command's parameters, so both sides ask for the same read.
    BaseRegRecord record{0, 1, 0x200, 0, nullptr, 0};
    for (auto _ : state) {
        floorMutex->lock();
        Status status = callbackEntry(&base, 0, REG_SUB_READ_INDIRECT, &record);
        floorMutex->unlock();
        benchmark::DoNotOptimize(status);
        benchmark::DoNotOptimize(record.value);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadIndirectFloor)->UseRealTime()->Apply(bench_report::withSpread);

// Each lambda returns whether its call succeeded. The two labels must stay in step with the
// counters main reads, "SIDE_entry_ns" and "floor_ns".
void BM_SideEntryAgainstFloor(benchmark::State &state) {
    RegValueRecord parameters{1, 0x200, 0};
    SideServiceCommandRecord command{sideCommandWord(0, 1), 0, REG_CMD_READ_INDIRECT, &parameters};
    BaseRegRecord record{0, 1, 0x200, 0, nullptr, 0};
    bench_report::runPaired(
        state, "SIDE_entry",
        [&] {
            Status status = sideEntry(module, 0, SIDE_CMD_SERVICE_COMMAND, &command);
            benchmark::DoNotOptimize(parameters.value);
            return status == STATUS_SUCCESS;
        },
        "floor",
        [&] {
            floorMutex->lock();
            Status status = callbackEntry(&base, 0, REG_SUB_READ_INDIRECT, &record);
            floorMutex->unlock();
            benchmark::DoNotOptimize(record.value);
            return status == STATUS_SUCCESS;
        });
}
BENCHMARK(BM_SideEntryAgainstFloor)->Apply(bench_report::withSpread);

// Every thread sends through the same module and service, so all share its mutex.
BENCHMARK(BM_ReadIndirectThroughSideEntry)
    ->Name("BM_OneServiceThroughput")
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime()
    ->Apply(bench_report::withSpread);

} // namespace

int main(int argc, char **argv) {
    // Defaults that make the ratio steady; flags given on the command line come later and win.
    if (!bench_report::start(argc, argv, 7)) return 1;
    setUp();
    bench_report::SpreadReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    using bench_report::Bound;
    std::printf("\n");
    // Judges the median of the repetitions' own ratios, not the ratio of the two medians. With a
    // floor of 50 ns, 60 ns gives 1.2, right at the limit.
    bench_report::printGoalOnRatio("REG_CMD_READ_INDIRECT, SIDE_entry / floor, side by side", "SIDE_entry",
                                   reporter.counter("BM_SideEntryAgainstFloor", "SIDE_entry_ns"), "floor",
                                   reporter.counter("BM_SideEntryAgainstFloor", "floor_ns"), "ns", 1.0,
                                   "median over the repetitions", reporter.counter("BM_SideEntryAgainstFloor", "ratio"),
                                   false, Bound::AtMost, 1.2, bench_report::Against::Floor);
    // Has no bound, so it informs but decides nothing; 1e9 turns 5e-8 s into 50 ns.
    bench_report::printComparison("REG_CMD_READ_INDIRECT, SIDE_entry / floor, one case after the other", "SIDE_entry",
                                  reporter.seconds("BM_ReadIndirectThroughSideEntry/real_time"), "floor",
                                  reporter.seconds("BM_ReadIndirectFloor/real_time"), "ns", 1e9);
    // A ratio below 1 is accepted because the threads take turns on one mutex: 20 M commands/s on
    // one thread asks for at least 10 M on four.
    bench_report::printGoal("one service, 4 threads / 1 thread", "4 threads",
                            reporter.counter("BM_OneServiceThroughput/real_time/threads:4", "items_per_second"),
                            "1 thread",
                            reporter.counter("BM_OneServiceThroughput/real_time/threads:1", "items_per_second"),
                            "M commands/s", 1e-6, Bound::AtLeast, 0.5);
    bench_report::printGoalSummary();
    sideEntry(module, 0, SIDE_CMD_CLEANUP, nullptr);
    // Reset by hand, mutex before namespace: static destruction runs in reverse order of
    // declaration and would drop objectNames first.
    floorMutex.reset();
    objectNames.reset();
    benchmark::Shutdown();
    return 0;
}
