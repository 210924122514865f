// "Put data" and "Get data" of the dialog on the built-in board beside the work each cannot
// avoid for the same bytes (a kept buffer zeroed and filled, then the block command; the block
// command into a kept buffer, then the file write), and the peak memory of a 256 MiB transfer,
// each measured in a fresh child.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_report.h"
#include "dialog_rules.h"
#include "memory_window.h"
#include "page_buffer.h"
#include "peak_memory.h"
#include "pel_bench_dlg.h"
#include "reg_commands.h"
#include "scoped_object_namespace.h"
#include "unique_fd.h"

extern char **environ;

namespace {

using namespace bench;

// No such file: the shell serves its built-in board.
constexpr const char *BUILT_IN_BOARD = "/nonexistent/zam.ini";
constexpr int SINK_TETRAD = 2;   // external output: takes any amount
constexpr int SOURCE_TETRAD = 5; // external input: gives any amount
constexpr size_t MiB = size_t{1} << 20;
constexpr size_t LARGEST = 256 * MiB;

std::string workFolder() {
    static std::string folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "bench_dialog_data_XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        return pattern;
    }();
    return folder;
}

// One dialog on the built-in board for the whole run.
struct Bench {
    Bench() : dialog(window, zam, BUILT_IN_BOARD, [](unsigned) {}) { dialog.OnInitDialog(); }
    ~Bench() { dialog.OnDestroy(); }

    void select(int tetrad) {
        window.setListSelection(IDC_TETRAD_LIST, tetrad);
        dialog.OnSelchangeTetrad();
    }

    LibZamApi zam;
    MemoryWindow window;
    Cpel_benchDlg dialog;
};

Bench &bench() {
    static Bench instance;
    return instance;
}

bool writeWhole(const std::string &path, const void *data, size_t size) {
    kernel::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file) return false;
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(file.get(), static_cast<const char *>(data) + done, size - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// "Put data" pressed again and again on the sink. The first press is not timed, so every timed
// press repeats the one before it with the same size, as a user pressing "Put data" again does,
// and finds the buffer that press kept (a first press's fresh buffer is in the peak-memory step).
void BM_PutData(benchmark::State &state) {
    const size_t size = static_cast<size_t>(state.range(0)) * MiB;
    Bench &b = bench();
    b.select(SINK_TETRAD);
    b.window.setListSelection(IDC_PATTERN_LIST, static_cast<int>(state.range(1)));
    b.window.setText(IDC_TRANSFER_SIZE, std::to_string(size));
    b.window.clearMessages();
    b.dialog.OnPutData();
    for (auto _ : state) b.dialog.OnPutData();
    if (!b.window.messages().empty()) state.SkipWithError(b.window.messages().front().c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// What "Put data" cannot avoid for its size and pattern: its kept buffer zeroed as a fresh
// one would be, filled with the pattern, and sent by the block command through the dialog's
// service. A fresh buffer per press would be slower than the press itself, whose buffer is kept.
void BM_PutFloor(benchmark::State &state) {
    const size_t size = static_cast<size_t>(state.range(0)) * MiB;
    const int pattern = static_cast<int>(state.range(1));
    Bench &b = bench();
    b.select(SINK_TETRAD);
    kernel::PageBuffer kept = kernel::PageBuffer::allocate(size);
    if (!kept) return state.SkipWithError("no memory");
    std::memset(kept.data(), 0, size);
    for (auto _ : state) {
        std::memset(kept.data(), 0, size);
        fillCounterPattern(kept.data(), size, pattern);
        RegBufferRecord record{SINK_TETRAD, REG_DIRECT_FIFO_DATA, 0, kept.data(), static_cast<uint32_t>(size)};
        if (b.zam.ctrl(b.dialog.state().serviceHandle, 0, REG_CMD_WRITE_DIRECT_BLOCK, &record) != STATUS_SUCCESS)
            return state.SkipWithError("the block command failed");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_GetData(benchmark::State &state) {
    const size_t size = static_cast<size_t>(state.range(0)) * MiB;
    Bench &b = bench();
    b.select(SOURCE_TETRAD);
    b.window.setText(IDC_TRANSFER_SIZE, std::to_string(size));
    b.window.setText(IDC_FILE_NAME, workFolder() + "/get.bin");
    b.window.clearMessages();
    for (auto _ : state) b.dialog.OnGetData();
    if (!b.window.messages().empty()) state.SkipWithError(b.window.messages().front().c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// What "Get data" cannot avoid for its size: its kept buffer zeroed as a fresh one would be,
// the block command from the source into it through the dialog's service, and the bytes
// written to a new file that then takes the old one's name (a failed read must leave the old
// file whole).
void BM_GetFloor(benchmark::State &state) {
    const size_t size = static_cast<size_t>(state.range(0)) * MiB;
    const std::string path = workFolder() + "/floor.bin";
    Bench &b = bench();
    b.select(SOURCE_TETRAD);
    kernel::PageBuffer kept = kernel::PageBuffer::allocate(size);
    if (!kept) return state.SkipWithError("no memory");
    std::memset(kept.data(), 0, size);
    for (auto _ : state) {
        std::memset(kept.data(), 0, size);
        RegBufferRecord record{SOURCE_TETRAD, REG_DIRECT_FIFO_DATA, 0, kept.data(), static_cast<uint32_t>(size)};
        if (b.zam.ctrl(b.dialog.state().serviceHandle, 0, REG_CMD_READ_DIRECT_BLOCK, &record) != STATUS_SUCCESS)
            return state.SkipWithError("the block command failed");
        if (!writeWhole(path + ".new", kept.data(), size) || ::rename((path + ".new").c_str(), path.c_str()) != 0)
            return state.SkipWithError("cannot write the floor's file");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_PatternFill(benchmark::State &state) {
    const size_t size = LARGEST;
    kernel::PageBuffer buffer = kernel::PageBuffer::allocate(size);
    std::memset(buffer.data(), 0, size);
    for (auto _ : state) {
        fillCounterPattern(buffer.data(), size, static_cast<int>(state.range(0)));
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// Every case here: wall-clock time in milliseconds, with its median, min and max.
void timedPress(benchmark::internal::Benchmark *b) {
    b->UseRealTime()->Unit(benchmark::kMillisecond)->Apply(bench_report::withSpread);
}
void sizes(benchmark::internal::Benchmark *b) {
    for (int64_t mib : {1, 16, 256}) b->Arg(mib);
}
void putSizes(benchmark::internal::Benchmark *b) {
    for (int64_t pattern : {0, 2})
        for (int64_t mib : {1, 16, 256}) b->Args({mib, pattern});
}

BENCHMARK(BM_PutData)->Apply(putSizes)->ArgNames({"MiB", "pattern"})->Apply(timedPress);
BENCHMARK(BM_PutFloor)->Apply(putSizes)->ArgNames({"MiB", "pattern"})->Apply(timedPress);
BENCHMARK(BM_GetData)->Apply(sizes)->ArgName("MiB")->Apply(timedPress);
BENCHMARK(BM_GetFloor)->Apply(sizes)->ArgName("MiB")->Apply(timedPress);
BENCHMARK(BM_PatternFill)->DenseRange(0, 3)->ArgName("pattern")->Apply(timedPress);

void printGoals(const bench_report::SpreadReporter &reporter) {
    using bench_report::Bound;
    std::printf("\n");
    const auto rate = [&](const std::string &run) { return reporter.counter(run, "bytes_per_second"); };
    constexpr double perMiB = 1.0 / MiB;
    for (int mib : {1, 16, 256}) {
        const std::string size = "MiB:" + std::to_string(mib);
        for (int pattern : {0, 2}) {
            const std::string label =
                "Put data " + std::to_string(mib) + " MiB, " + (pattern ? "32" : "8") + " bit / floor";
            bench_report::printGoal(label, "Put data",
                                    rate("BM_PutData/" + size + "/pattern:" + std::to_string(pattern) + "/real_time"),
                                    "zero and fill a kept buffer, block command",
                                    rate("BM_PutFloor/" + size + "/pattern:" + std::to_string(pattern) + "/real_time"),
                                    "MiB/s", perMiB, Bound::AtLeast, 0.8, bench_report::Against::Floor);
        }
        bench_report::printGoal(
            "Get data " + std::to_string(mib) + " MiB / floor", "Get data", rate("BM_GetData/" + size + "/real_time"),
            "zero a kept buffer, block command into it, file write", rate("BM_GetFloor/" + size + "/real_time"),
            "MiB/s", perMiB, Bound::AtLeast, 0.8, bench_report::Against::Floor);
    }
}

// ---------------------------------------------------------------------------
// Peak memory, in a fresh process so that nothing else has grown it

constexpr int PEAK_CHILDREN = 3;

// In the child: the control, then the peak of one 256 MiB "Put data" and one "Get data" above
// the footprint just before each, one "name KiB" line per figure for the parent.
int measurePeakMemory() {
    test_support::ScopedObjectNamespace objectNames("bench_dialog_data_peak");
    if (!bench_report::peakMeasurementHolds(64)) return 1;
    Bench b;
    auto measure = [&](const char *name, int tetrad, bool put) {
        b.select(tetrad); // leaves a small buffer: the idle footprint
        // After the selection, whose status refresh pushes the dialog's own file name back.
        b.window.setText(IDC_FILE_NAME, workFolder() + "/peak.bin");
        b.window.setText(IDC_TRANSFER_SIZE, std::to_string(LARGEST));
        b.window.clearMessages();
        const long growth = bench_report::peakGrowthKiB([&] { put ? b.dialog.OnPutData() : b.dialog.OnGetData(); });
        if (!b.window.messages().empty())
            std::fprintf(stderr, "peak memory, %s: %s\n", name, b.window.messages().front().c_str());
        else
            std::printf("%s %ld\n", name, growth);
    };
    measure("put", SINK_TETRAD, true);
    measure("get", SOURCE_TETRAD, false);
    std::filesystem::remove_all(workFolder());
    return 0;
}

// Starts one fresh measuring process and reads its figures; its other lines go to our output.
bool runPeakMemoryChild(std::map<std::string, std::vector<double>> &figures) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    kernel::UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    char self[] = "/proc/self/exe";
    char flag[] = "--peak-memory-child";
    char *argv[] = {self, flag, nullptr};
    pid_t child;
    std::fflush(stdout);
    const int spawned = ::posix_spawn(&child, self, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    writeEnd.reset();
    if (spawned != 0) return false;
    std::string output;
    char chunk[512];
    ssize_t n;
    while ((n = ::read(readEnd.get(), chunk, sizeof chunk)) > 0) output.append(chunk, static_cast<size_t>(n));
    int status = 0;
    ::waitpid(child, &status, 0);
    bool complete = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        const std::string line = output.substr(start, end - start);
        start = end + 1;
        char name[16];
        long kib;
        if (std::sscanf(line.c_str(), "%15s %ld", name, &kib) == 2 &&
            (!std::strcmp(name, "put") || !std::strcmp(name, "get")))
            figures[name].push_back(kib / 1024.0);
        else
            std::printf("%s\n", line.c_str());
    }
    return complete;
}

// Peak above the idle footprint against the transfer itself, over several fresh processes.
void printPeakMemory() {
    std::map<std::string, std::vector<double>> figures;
    bool complete = true;
    for (int i = 0; i < PEAK_CHILDREN; ++i) complete &= runPeakMemoryChild(figures);
    if (!complete) std::printf("peak memory: a measuring process failed; its figures are left out\n");
    const bench_report::Spread transfer = bench_report::spreadOf({double(LARGEST / MiB)});
    bench_report::printGoal("peak memory of Put data 256 MiB / the transfer", "above idle",
                            bench_report::spreadOf(figures["put"]), "transfer", transfer, "MiB", 1.0,
                            bench_report::Bound::AtMost, 1.25);
    bench_report::printGoal("peak memory of Get data 256 MiB / the transfer", "above idle",
                            bench_report::spreadOf(figures["get"]), "transfer", transfer, "MiB", 1.0,
                            bench_report::Bound::AtMost, 1.25);
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "--peak-memory-child") == 0) return measurePeakMemory();

    if (!bench_report::start(argc, argv, 5)) return 1;
    test_support::ScopedObjectNamespace objectNames("bench_dialog_data");
    bench_report::SpreadReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printGoals(reporter);
    if (bench_report::filterSelects("PeakMemory")) printPeakMemory();
    bench_report::printGoalSummary();
    benchmark::Shutdown();
    std::filesystem::remove_all(workFolder());
    return 0;
}
