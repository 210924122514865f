// The shell's cost: ZAM_ctrl beside the driver's SIDE_entry called directly, and block
// transfers through the built-in board's loopback beside memcpy of the same bytes.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "board_config.h"
#include "page_buffer.h"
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
    std::string path = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "liblarvon.so";
    direct.library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!direct.library || !direct.board->available()) return false;
    auto initData = reinterpret_cast<SIDE_initDataFn>(dlsym(direct.library, "SIDE_initData"));
    direct.entry = reinterpret_cast<SIDE_entryFn>(dlsym(direct.library, "SIDE_entry"));
    if (!initData || !direct.entry || initData(&direct.module, 0, 0, 0) != STATUS_SUCCESS) return false;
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
BENCHMARK(BM_ZamCtrlReadIndirect);

void BM_SideEntryReadIndirect(benchmark::State &state) {
    RegValueRecord r{0, REG_INDIRECT_TYPE_ID, 0};
    for (auto _ : state) {
        SideServiceCommandRecord rec{sideCommandWord(0, ZAM_MODE_FULL), 0, REG_CMD_READ_INDIRECT, &r};
        if (direct.entry(direct.module, 0, SIDE_CMD_SERVICE_COMMAND, &rec) != STATUS_SUCCESS)
            state.SkipWithError("SIDE_entry failed");
        benchmark::DoNotOptimize(r.value);
    }
}
BENCHMARK(BM_SideEntryReadIndirect);

long statusKiB(const char *field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return 0;
}

// Forget the peak so far, so the peak after a run shows only what the run added.
void resetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Buffers {
    kernel::PageBuffer source, target;
    explicit Buffers(size_t size) : source(kernel::PageBuffer::allocate(size)), target(kernel::PageBuffer::allocate(size)) {
        if (source) std::memset(source.data(), 0x5A, size);
        if (target) std::memset(target.data(), 0, size);
    }
};

void BM_LoopbackTransfer(benchmark::State &state) {
    const size_t size = size_t(state.range(0));
    Buffers b(size);
    if (!b.source || !b.target) return state.SkipWithError("no memory");
    auto *src = static_cast<uint8_t *>(b.source.data());
    auto *dst = static_cast<uint8_t *>(b.target.data());
    long rssBefore = statusKiB("VmRSS:");
    resetPeakRss();
    for (auto _ : state) {
        for (size_t offset = 0; offset < size; offset += FIFO_BYTES) {
            RegBufferRecord put{LOOPBACK_OUTPUT, REG_DIRECT_FIFO_DATA, 0, src + offset, FIFO_BYTES};
            RegBufferRecord get{LOOPBACK_INPUT, REG_DIRECT_FIFO_DATA, 0, dst + offset, FIFO_BYTES};
            if (ZAM_ctrl(service, 0, REG_CMD_WRITE_DIRECT_BLOCK, &put) != STATUS_SUCCESS ||
                ZAM_ctrl(service, 0, REG_CMD_READ_DIRECT_BLOCK, &get) != STATUS_SUCCESS)
                return state.SkipWithError("transfer failed");
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
    state.counters["peakRssGrowthKiB"] = double(statusKiB("VmHWM:") - rssBefore);
    if (std::memcmp(src, dst, size) != 0) state.SkipWithError("the loopback changed the data");
}
BENCHMARK(BM_LoopbackTransfer)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20)->Arg(256 << 20)->Unit(benchmark::kMicrosecond);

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
BENCHMARK(BM_Memcpy)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20)->Arg(256 << 20)->Unit(benchmark::kMicrosecond);

// One block of the given size into the external sink, or out of the external counter source,
// as "Put data" and "Get data" move it: the board stores nothing, so memory stays flat.
void BM_ExternalFifoBlock(benchmark::State &state) {
    const size_t size = size_t(state.range(0));
    const bool put = state.range(1) != 0;
    kernel::PageBuffer buffer = kernel::PageBuffer::allocate(size);
    if (!buffer) return state.SkipWithError("no memory");
    std::memset(buffer.data(), 0x11, size);
    long rssBefore = statusKiB("VmRSS:");
    resetPeakRss();
    for (auto _ : state) {
        RegBufferRecord r{put ? EXTERNAL_SINK : EXTERNAL_SOURCE, REG_DIRECT_FIFO_DATA, 0, buffer.data(), uint32_t(size)};
        if (ZAM_ctrl(service, 0, put ? REG_CMD_WRITE_DIRECT_BLOCK : REG_CMD_READ_DIRECT_BLOCK, &r) != STATUS_SUCCESS)
            return state.SkipWithError("transfer failed");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
    state.counters["peakRssGrowthKiB"] = double(statusKiB("VmHWM:") - rssBefore);
}
BENCHMARK(BM_ExternalFifoBlock)->ArgNames({"bytes", "put"})->Args({256 << 20, 1})->Args({256 << 20, 0})->Unit(benchmark::kMillisecond);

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
BENCHMARK(BM_TwoCopiesThroughFifoSizedBuffer)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20)->Arg(256 << 20)->Unit(benchmark::kMicrosecond);

// Keeps each run's time per iteration, so main can print the ratios after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs)
            if (!run.error_occurred && run.iterations > 0)
                seconds[run.benchmark_name()] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        ConsoleReporter::ReportRuns(runs);
    }
};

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
    ZAM_init("zam.ini", &count);
    ZAM_Handle board = ZAM_open(0, 1, 0);
    uint32_t mode = ZAM_MODE_FULL;
    service = ZAM_capture(board, 0, &mode, "REG0", 10000);
    if (!service || !openDirectModule()) {
        std::fprintf(stderr, "bench_zam: the built-in board or liblarvon.so is not available\n");
        return 1;
    }

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    auto &t = reporter.seconds;
    if (t.count("BM_ZamCtrlReadIndirect") && t.count("BM_SideEntryReadIndirect"))
        std::printf("\nZAM_ctrl / SIDE_entry, REG_CMD_READ_INDIRECT: %.3f (goal: at most 1.2)\n",
                    t["BM_ZamCtrlReadIndirect"] / t["BM_SideEntryReadIndirect"]);
    for (const char *size : {"65536", "1048576", "16777216", "268435456"}) {
        std::string loop = std::string("BM_LoopbackTransfer/") + size, copy = std::string("BM_Memcpy/") + size;
        if (!t.count(loop) || !t.count(copy)) continue;
        double mib = std::atof(size) / (1 << 20);
        std::printf("%9.3f MiB: loopback %8.0f MiB/s, memcpy %8.0f MiB/s, ratio %.3f (goal: at least 0.8)", mib,
                    mib / t[loop], mib / t[copy], t[copy] / t[loop]);
        std::string floor = std::string("BM_TwoCopiesThroughFifoSizedBuffer/") + size;
        if (t.count(floor))
            std::printf("; two plain copies through a FIFO-sized buffer %8.0f MiB/s, loopback / that %.3f",
                        mib / t[floor], t[floor] / t[loop]);
        std::printf("\n");
    }

    direct.entry(direct.module, 0, SIDE_CMD_CLEANUP, nullptr);
    dlclose(direct.library);
    direct.board.reset();
    ZAM_cleanup();
    std::filesystem::current_path("/");
    std::filesystem::remove_all(folder);
    return 0;
}
