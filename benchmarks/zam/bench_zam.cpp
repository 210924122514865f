// The shell's cost: ZAM_ctrl beside the driver's SIDE_entry called directly, and block
// transfers through the built-in board's loopback beside memcpy of the same bytes, and the
// peak memory of one transfer of each size.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench_report.h"
#include "board_config.h"
#include "larvon_library.h"
#include "page_buffer.h"
#include "paired_calls.h"
#include "peak_memory.h"
#include "reg_commands.h"
#include "scoped_object_namespace.h"
#include "side_commands.h"
#include "simulated_board.h"
#include "zam.h"

namespace {

constexpr uint32_t LOOPBACK_OUTPUT = 1;
constexpr uint32_t LOOPBACK_INPUT = 3;
constexpr uint32_t EXTERNAL_SINK = 2;
constexpr uint32_t EXTERNAL_SOURCE = 5;
constexpr uint32_t FIFO_BYTES = 32768;

ZAM_Handle service = 0;

// A module of liblarvon.so driven without the shell, on the same built-in board.
struct DirectModule {
    void *library = nullptr;
    SIDE_entryFn entry = nullptr;
    void *module = nullptr;
    std::unique_ptr<board::SimulatedBoard> board;
} direct;

bool openDirectModule() {
    std::string problem;
    direct.board = board::SimulatedBoard::open(board::builtInBoardConfig(), problem);
    std::optional<test_support::LarvonExports> library = test_support::loadLarvon(LARVON_LIBRARY_PATH, problem);
    if (!library || !direct.board->available()) return false;
    direct.library = library->handle;
    direct.entry = library->entry;
    if (library->initData(&direct.module, 0, 0, 0) != STATUS_SUCCESS) return false;
    SideInitRecord init{direct.board->baseModuleContext(), &board::SimulatedBoard::baseModuleEntry, "bench"};
    direct.entry(direct.module, 0, SIDE_CMD_INIT, &init);
    SideServiceEntry entry{"REG0", 15, 0};
    SideServiceListRecord list{1, 0, &entry};
    return direct.entry(direct.module, 0, SIDE_CMD_SET_SERVICE_LIST, &list) == STATUS_SUCCESS;
}

void BM_ZamCtrlReadIndirect(benchmark::State &state) {
    RegValueRecord r{0, REG_INDIRECT_TYPE_ID, 0};
    for (auto _ : state) {
        if (ZAM_ctrl(service, 0, REG_CMD_READ_INDIRECT, &r) != STATUS_SUCCESS) state.SkipWithError("ZAM_ctrl failed");
        benchmark::DoNotOptimize(r.value);
    }
}
BENCHMARK(BM_ZamCtrlReadIndirect)->Apply(bench_report::withSpread);

void BM_SideEntryReadIndirect(benchmark::State &state) {
    RegValueRecord r{0, REG_INDIRECT_TYPE_ID, 0};
    for (auto _ : state) {
        SideServiceCommandRecord rec{sideCommandWord(0, ZAM_MODE_FULL), 0, REG_CMD_READ_INDIRECT, &r};
        if (direct.entry(direct.module, 0, SIDE_CMD_SERVICE_COMMAND, &rec) != STATUS_SUCCESS)
            state.SkipWithError("SIDE_entry failed");
        benchmark::DoNotOptimize(r.value);
    }
}
BENCHMARK(BM_SideEntryReadIndirect)->Apply(bench_report::withSpread);

void BM_ZamCtrlAgainstSideEntry(benchmark::State &state) {
    RegValueRecord r{0, REG_INDIRECT_TYPE_ID, 0};
    bench_report::runPaired(
        state, "ZAM_ctrl",
        [&] {
            Status status = ZAM_ctrl(service, 0, REG_CMD_READ_INDIRECT, &r);
            benchmark::DoNotOptimize(r.value);
            return status == STATUS_SUCCESS;
        },
        "SIDE_entry",
        [&] {
            SideServiceCommandRecord rec{sideCommandWord(0, ZAM_MODE_FULL), 0, REG_CMD_READ_INDIRECT, &r};
            Status status = direct.entry(direct.module, 0, SIDE_CMD_SERVICE_COMMAND, &rec);
            benchmark::DoNotOptimize(r.value);
            return status == STATUS_SUCCESS;
        });
}
BENCHMARK(BM_ZamCtrlAgainstSideEntry)->Apply(bench_report::withSpread);

struct Buffers {
    kernel::PageBuffer source, target;
    explicit Buffers(size_t size)
        : source(kernel::PageBuffer::allocate(size)), target(kernel::PageBuffer::allocate(size)) {
        if (source) std::memset(source.data(), 0x5A, size);
        if (target) std::memset(target.data(), 0, size);
    }
};

// The bytes through the loopback pair in FIFO-sized write/read pairs.
bool loopback(const uint8_t *src, uint8_t *dst, size_t size) {
    for (size_t offset = 0; offset < size; offset += FIFO_BYTES) {
        RegBufferRecord put{LOOPBACK_OUTPUT, REG_DIRECT_FIFO_DATA, 0, const_cast<uint8_t *>(src) + offset, FIFO_BYTES};
        RegBufferRecord get{LOOPBACK_INPUT, REG_DIRECT_FIFO_DATA, 0, dst + offset, FIFO_BYTES};
        if (ZAM_ctrl(service, 0, REG_CMD_WRITE_DIRECT_BLOCK, &put) != STATUS_SUCCESS ||
            ZAM_ctrl(service, 0, REG_CMD_READ_DIRECT_BLOCK, &get) != STATUS_SUCCESS)
            return false;
    }
    return true;
}

bool externalBlock(bool put, void *buffer, size_t size) {
    RegBufferRecord r{put ? EXTERNAL_SINK : EXTERNAL_SOURCE, REG_DIRECT_FIFO_DATA, 0, buffer, uint32_t(size)};
    return ZAM_ctrl(service, 0, put ? REG_CMD_WRITE_DIRECT_BLOCK : REG_CMD_READ_DIRECT_BLOCK, &r) == STATUS_SUCCESS;
}

// The transfer sizes of every loopback case and of their goal lines.
constexpr size_t SIZES[] = {64 << 10, 1 << 20, 16 << 20, 256 << 20};
void transferSizes(benchmark::internal::Benchmark *b) {
    for (size_t size : SIZES) b->Arg(static_cast<int64_t>(size));
}

void BM_LoopbackTransfer(benchmark::State &state) {
    const size_t size = size_t(state.range(0));
    Buffers b(size);
    if (!b.source || !b.target) return state.SkipWithError("no memory");
    auto *src = static_cast<uint8_t *>(b.source.data());
    auto *dst = static_cast<uint8_t *>(b.target.data());
    for (auto _ : state) {
        if (!loopback(src, dst, size)) return state.SkipWithError("transfer failed");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
    if (std::memcmp(src, dst, size) != 0) state.SkipWithError("the loopback changed the data");
}
BENCHMARK(BM_LoopbackTransfer)
    ->Apply(transferSizes)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Apply(bench_report::withSpread);

void BM_Memcpy(benchmark::State &state) {
    const size_t size = size_t(state.range(0));
    Buffers b(size);
    if (!b.source || !b.target) return state.SkipWithError("no memory");
    for (auto _ : state) {
        std::memcpy(b.target.data(), b.source.data(), size);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(BM_Memcpy)
    ->Apply(transferSizes)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Apply(bench_report::withSpread);

// One block of the given size into the external sink, or out of the external counter source,
// as "Put data" and "Get data" move it: the board stores nothing, so memory stays flat.
void BM_ExternalFifoBlock(benchmark::State &state) {
    const size_t size = size_t(state.range(0));
    const bool put = state.range(1) != 0;
    kernel::PageBuffer buffer = kernel::PageBuffer::allocate(size);
    if (!buffer) return state.SkipWithError("no memory");
    std::memset(buffer.data(), 0x11, size);
    for (auto _ : state) {
        if (!externalBlock(put, buffer.data(), size)) return state.SkipWithError("transfer failed");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(BM_ExternalFifoBlock)
    ->ArgNames({"bytes", "put"})
    ->Args({256 << 20, 1})
    ->Args({256 << 20, 0})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Apply(bench_report::withSpread);

// The floor of any FIFO-sized loopback: the same bytes copied into a FIFO-sized buffer and out
// again, with no shell, driver or board in between.
void BM_TwoCopiesThroughFifoSizedBuffer(benchmark::State &state) {
    const size_t size = size_t(state.range(0));
    Buffers b(size);
    kernel::PageBuffer fifo = kernel::PageBuffer::allocate(FIFO_BYTES);
    if (!b.source || !b.target || !fifo) return state.SkipWithError("no memory");
    auto *src = static_cast<uint8_t *>(b.source.data());
    auto *dst = static_cast<uint8_t *>(b.target.data());
    for (auto _ : state) {
        for (size_t offset = 0; offset < size; offset += FIFO_BYTES) {
            std::memcpy(fifo.data(), src + offset, FIFO_BYTES);
            benchmark::ClobberMemory();
            std::memcpy(dst + offset, fifo.data(), FIFO_BYTES);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(BM_TwoCopiesThroughFifoSizedBuffer)
    ->Apply(transferSizes)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Apply(bench_report::withSpread);

constexpr int PEAK_REPETITIONS = 3;

// Peak memory of one transfer, the buffers it needs allocated and touched after the peak was
// reset: what the shell and board add shows above those buffers. The kernel counts resident
// pages in batches, so a figure is good to about a quarter of a MiB either way.
void printPeakMemory() {
    std::printf("\n");
    if (!bench_report::peakMeasurementHolds(64)) return;
    auto print = [](const char *label, size_t size, size_t ownBuffers,
                    const std::function<bool(void *, void *)> &work) {
        std::vector<double> total, above;
        bool failed = false;
        for (int i = 0; i < PEAK_REPETITIONS; ++i) {
            long growth = bench_report::peakGrowthKiB([&] {
                Buffers b(size);
                failed |= !b.source || !b.target || !work(b.source.data(), b.target.data());
            });
            total.push_back(growth / 1024.0);
            above.push_back((growth - long(ownBuffers >> 10)) / 1024.0);
        }
        std::printf("peak memory, %s %.3f MiB: %s, of which the caller's two buffers %.3f MiB, above them %s%s\n",
                    label, size / 1048576.0, bench_report::formatSpread(bench_report::spreadOf(total), "MiB").c_str(),
                    ownBuffers / 1048576.0, bench_report::formatSpread(bench_report::spreadOf(above), "MiB").c_str(),
                    failed ? " [a transfer failed]" : "");
    };
    for (size_t size : SIZES)
        print("loopback", size, 2 * size, [size](void *src, void *dst) {
            return loopback(static_cast<uint8_t *>(src), static_cast<uint8_t *>(dst), size);
        });
    constexpr size_t largest = 256 << 20;
    print("external put", largest, 2 * largest, [](void *src, void *) { return externalBlock(true, src, largest); });
    print("external get", largest, 2 * largest, [](void *, void *dst) { return externalBlock(false, dst, largest); });
}

} // namespace

int main(int argc, char **argv) {
    // Run where no zam.ini exists, in a namespace of our own unless one is given: the built-in
    // board, undisturbed. A namespace of our own goes with its board; a given one is kept.
    std::string folder = (std::filesystem::temp_directory_path() / "bench_zam_XXXXXX").string();
    if (!mkdtemp(folder.data())) return 1;
    std::filesystem::current_path(folder);
    std::optional<test_support::ScopedObjectNamespace> objectNames;
    if (!std::getenv("PEL_OBJECT_NAMESPACE")) objectNames.emplace("bench_zam");

    uint32_t count = 0;
    ignoreStatus(ZAM_init("zam.ini", &count)); // a board missing fails the capture below
    ZAM_Handle board = ZAM_open(0, 1, 0);
    uint32_t mode = ZAM_MODE_FULL;
    service = ZAM_capture(board, 0, &mode, "REG0", 10000);
    if (!service || !openDirectModule()) {
        std::fprintf(stderr, "bench_zam: the built-in board or liblarvon.so is not available\n");
        return 1;
    }

    if (!bench_report::start(argc, argv, 5)) return 1;
    bench_report::SpreadReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    using bench_report::Bound;
    std::printf("\n");
    bench_report::printGoalOnRatio("REG_CMD_READ_INDIRECT, ZAM_ctrl / SIDE_entry, side by side", "ZAM_ctrl",
                                   reporter.counter("BM_ZamCtrlAgainstSideEntry", "ZAM_ctrl_ns"), "SIDE_entry",
                                   reporter.counter("BM_ZamCtrlAgainstSideEntry", "SIDE_entry_ns"), "ns", 1.0,
                                   "median over the repetitions",
                                   reporter.counter("BM_ZamCtrlAgainstSideEntry", "ratio"), false, Bound::AtMost, 1.1,
                                   bench_report::Against::Floor);
    bench_report::printComparison("REG_CMD_READ_INDIRECT, ZAM_ctrl / SIDE_entry, one case after the other", "ZAM_ctrl",
                                  reporter.seconds("BM_ZamCtrlReadIndirect"), "SIDE_entry",
                                  reporter.seconds("BM_SideEntryReadIndirect"), "ns", 1e9);
    for (size_t size : SIZES) {
        const std::string arg = std::to_string(size);
        const auto loop = reporter.counter("BM_LoopbackTransfer/" + arg + "/real_time", "bytes_per_second");
        if (!loop.valid()) continue;
        // Every byte goes through the FIFO, so it is copied twice where memcpy copies it once:
        // the goal is against two plain copies through a FIFO-sized buffer; memcpy is shown beside.
        char label[64];
        std::snprintf(label, sizeof label, "loopback %.3f MiB / two copies", size / 1048576.0);
        bench_report::printGoal(
            label, "loopback", loop, "two copies",
            reporter.counter("BM_TwoCopiesThroughFifoSizedBuffer/" + arg + "/real_time", "bytes_per_second"), "MiB/s",
            1.0 / 1048576, Bound::AtLeast, 0.8, bench_report::Against::Floor);
        const auto once = reporter.counter("BM_Memcpy/" + arg + "/real_time", "bytes_per_second");
        if (once.valid())
            std::printf("  one memcpy %s, loopback / that %.3f\n",
                        bench_report::formatSpread(once, "MiB/s", 1.0 / 1048576).c_str(), loop.median / once.median);
    }
    if (bench_report::filterSelects("PeakMemory")) printPeakMemory();
    bench_report::printGoalSummary();
    benchmark::Shutdown();

    direct.entry(direct.module, 0, SIDE_CMD_CLEANUP, nullptr);
    dlclose(direct.library);
    direct.board.reset();
    ignoreStatus(ZAM_cleanup()); // tear-down; the figures are printed
    std::filesystem::current_path("/");
    std::filesystem::remove_all(folder);
    return 0;
}
