// The cost of one register read sent through the driver's SIDE_entry, beside the floor
// for the same work: the base-module callback called directly inside one lock and
// unlock of a named mutex. Also the throughput of several threads on one service.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "named_mutex.h"
#include "reg_commands.h"
#include "scoped_object_namespace.h"
#include "side_commands.h"
#include "zam.h"

namespace {

struct BenchBase {
    unsigned char header[BASE_MODULE_BOARD_NUMBER_OFFSET] = {};
    uint32_t boardNumber = 1;
};

uint32_t benchCallback(void *, uint32_t, uint32_t, void *record) {
    static_cast<BaseRegRecord *>(record)->value = 0x1234;
    return STATUS_SUCCESS;
}

// Read through a volatile so the floor cannot inline the call the driver cannot.
BaseModuleCallback volatile callbackEntry = &benchCallback;

BenchBase base;
SIDE_entryFn sideEntry = nullptr;
void *module = nullptr;
std::unique_ptr<kernel::NamedMutex> floorMutex;
std::optional<test_support::ScopedObjectNamespace> objectNames;

void setUp() {
    objectNames.emplace("bench_driver");
    void *library = dlopen(LARVON_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "cannot load %s: %s\n", LARVON_LIBRARY_PATH, dlerror());
        std::exit(1);
    }
    auto initData = reinterpret_cast<SIDE_initDataFn>(dlsym(library, "SIDE_initData"));
    sideEntry = reinterpret_cast<SIDE_entryFn>(dlsym(library, "SIDE_entry"));
    SideInitRecord init{&base, callbackEntry, "bench"};
    SideServiceEntry service{"REG0", 0, 0};
    SideServiceListRecord list{1, 0, &service};
    if (!initData || !sideEntry || initData(&module, 0, 0, 0) != STATUS_SUCCESS ||
        sideEntry(module, 0, SIDE_CMD_INIT, &init) != STATUS_SUCCESS ||
        sideEntry(module, 0, SIDE_CMD_SET_SERVICE_LIST, &list) != STATUS_SUCCESS) {
        std::fprintf(stderr, "cannot set up the driver's module\n");
        std::exit(1);
    }
    floorMutex = kernel::NamedMutex::open("mutex_FLOOR_1");
    if (!floorMutex) std::exit(1);
}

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
BENCHMARK(BM_ReadIndirectThroughSideEntry);

void BM_ReadIndirectFloor(benchmark::State &state) {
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
BENCHMARK(BM_ReadIndirectFloor);

// Every thread sends through the same module and service, so all share its mutex.
BENCHMARK(BM_ReadIndirectThroughSideEntry)->Name("BM_OneServiceThroughput")->Threads(1)->Threads(4)->UseRealTime();

class FigureCollector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            // Medians of interleaved repetitions: a single run swings with the machine's load.
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
            timeNs[run.run_name.str()] = run.GetAdjustedRealTime();
            auto items = run.counters.find("items_per_second");
            if (items != run.counters.end()) itemsPerSecond[run.run_name.str()] = items->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> timeNs;
    std::map<std::string, double> itemsPerSecond;
};

} // namespace

int main(int argc, char **argv) {
    // Defaults that make the ratio steady; flags given on the command line come later and win.
    std::vector<char *> args(argv, argv + argc);
    char repetitions[] = "--benchmark_repetitions=7";
    char interleaving[] = "--benchmark_enable_random_interleaving=true";
    char aggregatesOnly[] = "--benchmark_report_aggregates_only=true";
    args.insert(args.begin() + 1, {repetitions, interleaving, aggregatesOnly});
    argc = static_cast<int>(args.size());
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    setUp();
    FigureCollector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    auto entry = reporter.timeNs.find("BM_ReadIndirectThroughSideEntry");
    auto floor = reporter.timeNs.find("BM_ReadIndirectFloor");
    if (entry != reporter.timeNs.end() && floor != reporter.timeNs.end() && floor->second > 0)
        std::printf("REG_CMD_READ_INDIRECT through SIDE_entry: %.1f ns, floor %.1f ns, ratio %.2f (goal <= 1.30)\n",
                    entry->second, floor->second, entry->second / floor->second);
    auto one = reporter.itemsPerSecond.find("BM_OneServiceThroughput/real_time/threads:1");
    auto four = reporter.itemsPerSecond.find("BM_OneServiceThroughput/real_time/threads:4");
    if (one != reporter.itemsPerSecond.end() && four != reporter.itemsPerSecond.end() && one->second > 0)
        std::printf("one service: %.2f M commands/s from 1 thread, %.2f M/s from 4 threads (%.2fx)\n",
                    one->second / 1e6, four->second / 1e6, four->second / one->second);
    sideEntry(module, 0, SIDE_CMD_CLEANUP, nullptr);
    floorMutex.reset();
    objectNames.reset();
    benchmark::Shutdown();
    return 0;
}
