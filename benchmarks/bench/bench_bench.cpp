// "Put data" and "Get data" of the dialog on the built-in board beside the floor for
// the same bytes, and the peak memory of a 256 MiB transfer (measured in a fresh child).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "dialog_rules.h"
#include "memory_window.h"
#include "page_buffer.h"
#include "pel_bench_dlg.h"
#include "scoped_object_namespace.h"
#include "unique_fd.h"

// Times the dialog's put and get handlers against plain memory and file work on the same byte
// counts, then prints the speed ratios. main first starts a second process of this program to
// measure peak memory, then runs the benchmarks through a reporter that keeps each successful
// run's time by name for the closing table. The dialog benchmarks share one dialog, so each
// selects its tetrad and sets its size before its loop. The scratch folder is made once per
// process and removed at the end.
extern char **environ;

namespace {

using namespace bench;

// No such file: the shell serves its built-in board.
constexpr const char *BUILT_IN_BOARD = "/nonexistent/zam.ini";
constexpr int SINK_TETRAD = 2;     // external output: takes any amount
constexpr int SOURCE_TETRAD = 5;   // external input: gives any amount
constexpr size_t MiB = size_t{1} << 20;
constexpr size_t LARGEST = 256 * MiB;

std::string workFolder() {
    static std::string folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "bench_bench_XXXXXX").string();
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
    // Declared last because its constructor is given window and zam: members are built in
    // declaration order and destroyed in reverse.
    Cpel_benchDlg dialog;
};

// Built by the first dialog benchmark, not at start-up, so the measuring child, which makes its
// own Bench, does not carry a second dialog in its footprint.
Bench &bench() {
    static Bench instance;
    return instance;
}

// Where the floor's one memcpy goes: faulted in once, so only the copy is timed.
char *copyTarget() {
    // LARGEST covers the biggest size registered below; a floor given more than 256 MiB would copy
    // past the end.
    static kernel::PageBuffer target = [] {
        kernel::PageBuffer buffer = kernel::PageBuffer::allocate(LARGEST);
        if (!buffer) std::abort();
        std::memset(buffer.data(), 1, LARGEST);
        return buffer;
    }();
    return static_cast<char *>(target.data());
}

bool writeWhole(const std::string &path, const void *data, size_t size) {
    kernel::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file) return false;
    size_t done = 0;
    // write may take fewer bytes than asked: if 100 of 256 MiB go out, the next call sends the
    // remaining 156 from offset done. An error or a zero return gives up.
    while (done < size) {
        ssize_t n = ::write(file.get(), static_cast<const char *>(data) + done, size - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void BM_PutData(benchmark::State &state) {
    const size_t size = static_cast<size_t>(state.range(0)) * MiB;
    Bench &b = bench();
    b.select(SINK_TETRAD);
    b.window.setListSelection(IDC_PATTERN_LIST, static_cast<int>(state.range(1)));
    b.window.setText(IDC_TRANSFER_SIZE, std::to_string(size));
    // Drops messages left by an earlier benchmark, so the check after the loop sees just this
    // run's. Checking there keeps it out of the timing.
    b.window.clearMessages();
    for (auto _ : state) b.dialog.OnPutData();
    if (!b.window.messages().empty()) state.SkipWithError(b.window.messages().front().c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_PutFloor(benchmark::State &state) {
    const size_t size = static_cast<size_t>(state.range(0)) * MiB;
    char *target = copyTarget();
    for (auto _ : state) {
        // A fresh buffer per iteration puts allocation, first-touch page faults and release inside
        // the timing.
        kernel::PageBuffer buffer = kernel::PageBuffer::allocate(size);
        std::memset(buffer.data(), 0x5A, size);
        std::memcpy(target, buffer.data(), size);
        benchmark::DoNotOptimize(target);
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

void BM_GetFloor(benchmark::State &state) {
    const size_t size = static_cast<size_t>(state.range(0)) * MiB;
    const std::string path = workFolder() + "/floor.bin";
    char *target = copyTarget();
    for (auto _ : state) {
        kernel::PageBuffer buffer = kernel::PageBuffer::allocate(size);
        std::memset(buffer.data(), 0x5A, size);
        std::memcpy(target, buffer.data(), size);
        // The file write is added to the put floor's work because Get data also ends in a file.
        if (!writeWhole(path, buffer.data(), size)) state.SkipWithError("cannot write the floor's file");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_PatternFill(benchmark::State &state) {
    const size_t size = LARGEST;
    kernel::PageBuffer buffer = kernel::PageBuffer::allocate(size);
    // Touches the whole buffer before timing, so the loop measures the fill and not the page
    // faults of fresh memory.
    std::memset(buffer.data(), 0, size);
    for (auto _ : state) {
        fillCounterPattern(buffer.data(), size, static_cast<int>(state.range(0)));
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void sizes(benchmark::internal::Benchmark *b) {
    for (int64_t mib : {1, 16, 256}) b->Arg(mib);
}
void putSizes(benchmark::internal::Benchmark *b) {
    // MiB goes first because BM_PutData reads it as range(0) and the pattern as range(1); ArgNames
    // follows the same order. The loops give 2 x 3 = 6 cases.
    for (int64_t pattern : {0, 2})
        for (int64_t mib : {1, 16, 256}) b->Args({mib, pattern});
}

// The argument names become part of the run name, as in BM_PutData/MiB:16/pattern:2, which
// printRatios looks up as text; renaming one here would drop its rows there.
BENCHMARK(BM_PutData)->Apply(putSizes)->ArgNames({"MiB", "pattern"})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PutFloor)->Apply(sizes)->ArgName("MiB")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetData)->Apply(sizes)->ArgName("MiB")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetFloor)->Apply(sizes)->ArgName("MiB")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PatternFill)->DenseRange(0, 3)->ArgName("pattern")->UseRealTime()->Unit(benchmark::kMillisecond);

// Keeps each run's seconds per iteration, so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        // real_accumulated_time is the total over all iterations, so 2 s over 20 iterations is
        // kept as 0.1 s. The key leaves out the /real_time suffix that UseRealTime adds to the
        // printed name.
        for (const Run &run : runs)
            if (!run.error_occurred && run.iterations > 0)
                seconds[run.run_name.function_name + "/" + run.run_name.args] =
                    run.real_accumulated_time / static_cast<double>(run.iterations);
        ConsoleReporter::ReportRuns(runs);
    }

    void printRatios() const {
        std::printf("\n%-28s %12s %12s %8s\n", "transfer", "MiB/s", "floor MiB/s", "ratio");
        for (int mib : {1, 16, 256}) {
            const std::string size = "MiB:" + std::to_string(mib);
            printRatio("Put " + std::to_string(mib) + " MiB, 8 bit", "BM_PutData/" + size + "/pattern:0",
                       "BM_PutFloor/" + size, mib);
            printRatio("Put " + std::to_string(mib) + " MiB, 32 bit", "BM_PutData/" + size + "/pattern:2",
                       "BM_PutFloor/" + size, mib);
            printRatio("Get " + std::to_string(mib) + " MiB", "BM_GetData/" + size, "BM_GetFloor/" + size, mib);
        }
    }

private:
    // A row needs both times, so it is left out if a filter or an error removed either run. For
    // 256 MiB in 0.10 s against a floor of 0.08 s it prints 2560.0, 3200.0 and 0.80; below 1 is
    // slower than the floor.
    void printRatio(const std::string &label, const std::string &run, const std::string &floor, int mib) const {
        auto r = seconds.find(run), f = seconds.find(floor);
        if (r == seconds.end() || f == seconds.end()) return;
        std::printf("%-28s %12.1f %12.1f %8.2f\n", label.c_str(), mib / r->second, mib / f->second,
                    f->second / r->second);
    }

    std::map<std::string, double> seconds;
};

// ---------------------------------------------------------------------------
// Peak memory, in a fresh process so that nothing else has grown it

long procStatusKb(const char *field) {
    // Finds the line that starts with field and reads the number after it: strtol skips the blanks
    // in "VmRSS:   20480 kB" and stops at the unit, giving 20480. With no matching line the result
    // is -1.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
    return -1;
}

bool resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    // Writing 5 makes the kernel set VmHWM back to the current resident size, so start-up peaks do
    // not count towards the transfer.
    clear << "5";
    return static_cast<bool>(clear);
}

int measurePeakMemory() {
    test_support::ScopedObjectNamespace objectNames("bench_bench_peak");
    Bench b;
    auto measure = [&](const char *label, int tetrad, bool put) {
        b.select(tetrad);   // leaves a small buffer: the idle footprint
        // After the selection, whose status refresh pushes the dialog's own file name back.
        b.window.setText(IDC_FILE_NAME, workFolder() + "/peak.bin");
        // Must be read before the transfer grows the process. With idle 20480 kB and peak 302080
        // kB, the growth is 281600 / 1024 = 275 MiB, and 275 / 256 gives 1.074 x the transfer.
        const long idle = procStatusKb("VmRSS:");
        if (!resetPeak()) std::printf("peak memory: cannot reset the peak, figures include start-up\n");
        b.window.setText(IDC_TRANSFER_SIZE, std::to_string(LARGEST));
        put ? b.dialog.OnPutData() : b.dialog.OnGetData();
        const long peak = procStatusKb("VmHWM:");
        const double above = static_cast<double>(peak - idle) / 1024.0;
        std::printf("peak memory, %s 256 MiB: idle %.1f MiB, peak %.1f MiB, above idle %.1f MiB = %.3f x the transfer "
                    "(goal <= 1.25)%s\n",
                    label, idle / 1024.0, peak / 1024.0, above, above / 256.0,
                    b.window.messages().empty() ? "" : " [the transfer showed a message]");
        b.window.clearMessages();
    };
    measure("Put data", SINK_TETRAD, true);
    measure("Get data", SOURCE_TETRAD, false);
    std::filesystem::remove_all(workFolder());
    return 0;
}

void runPeakMemoryChild() {
    char self[] = "/proc/self/exe";
    char flag[] = "--peak-memory-child";
    char *argv[] = {self, flag, nullptr};
    pid_t child;
    // /proc/self/exe names the running program, so its path need not be known. With no file
    // actions the child inherits stdout and prints its figures there itself.
    if (::posix_spawn(&child, self, nullptr, nullptr, argv, environ) != 0) {
        std::printf("peak memory: cannot start the measuring process\n");
        return;
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
    // Decided before anything else, so the child's footprint holds no benchmark state and
    // benchmark::Initialize never sees this flag.
    if (argc == 2 && std::strcmp(argv[1], "--peak-memory-child") == 0) return measurePeakMemory();

    test_support::ScopedObjectNamespace objectNames("bench_bench");
    std::fflush(stdout);
    runPeakMemoryChild();

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    std::filesystem::remove_all(workFolder());
    return 0;
}
