// Waiting and scaling through ZAM_ctrl: how long a register read waits while another thread
// or process streams 256 MiB block reads through the same service, and how commands from
// 4 threads compare with one thread, on 4 boards, on 4 services of one board and on one
// service.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "page_buffer.h"
#include "paired_threads.h"
#include "reg_commands.h"
#include "scoped_object_namespace.h"
#include "unique_fd.h"
#include "zam.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// The built-in board (that of zam.example.ini, number 0) and the boards the scaling cases add.
constexpr uint32_t BUILT_IN_BOARD = 0;
constexpr uint32_t EXTERNAL_SOURCE = 5;
constexpr uint32_t FIRST_SCALING_BOARD = 10; // 10 to 13, one REG service and 4 tetrads each
constexpr uint32_t FOUR_SERVICE_BOARD = 20;  // 4 drivers: REG0 to REG3, 4 tetrads
constexpr int THREADS = 4;
constexpr size_t STREAM_BYTES = size_t{256} << 20;
constexpr auto READ_PAUSE = std::chrono::milliseconds(1); // between one read's end and the next one's start

std::string scalingBoards() {
    std::ostringstream ini;
    auto tetrads = [&](const std::string &label) {
        for (int t = 0; t < THREADS; ++t) ini << "[board." << label << ".tetrad." << t << "]\ntype = 0x01\n";
    };
    for (int i = 0; i < THREADS; ++i) {
        const std::string label = "scaling" + std::to_string(i);
        ini << "\n[board." << label << "]\nname = Scaling board " << i << "\nnumber = " << FIRST_SCALING_BOARD + i
            << "\ndrivers = larvon\n";
        tetrads(label);
    }
    ini << "\n[board.four]\nname = Four services\nnumber = " << FOUR_SERVICE_BOARD
        << "\ndrivers = larvon, larvon, larvon, larvon\n";
    tetrads("four");
    return ini.str();
}

ZAM_Handle captureReg(uint32_t boardId, int n) {
    ZAM_Handle board = ZAM_open(boardId, 1, 0);
    uint32_t mode = ZAM_MODE_FULL;
    const std::string name = "REG" + std::to_string(n);
    return board ? ZAM_capture(board, 0, &mode, name.c_str(), 0) : 0;
}

struct Handles {
    ZAM_Handle builtIn = 0;            // REG0 of the built-in board
    ZAM_Handle boards[THREADS] = {};   // REG0 of each scaling board
    ZAM_Handle services[THREADS] = {}; // REG0 to REG3 of the four-service board
} handles;

// ---------------------------------------------------------------------------
// Scaling: each thread reads a register through its own handle (or all through one).

bool readOnce(ZAM_Handle service, uint32_t tetrad) {
    RegValueRecord r{tetrad, REG_INDIRECT_TYPE_ID, 0};
    const bool ok = ZAM_ctrl(service, 0, REG_CMD_READ_INDIRECT, &r) == STATUS_SUCCESS;
    benchmark::DoNotOptimize(r.value);
    return ok;
}

void readLoop(benchmark::State &state, ZAM_Handle service, uint32_t tetrad) {
    for (auto _ : state)
        if (!readOnce(service, tetrad)) return state.SkipWithError("ZAM_ctrl failed");
    state.SetItemsProcessed(state.iterations());
}

void BM_FourBoards(benchmark::State &state) { readLoop(state, handles.boards[state.thread_index()], 0); }
void BM_FourServicesOfOneBoard(benchmark::State &state) {
    readLoop(state, handles.services[state.thread_index()], uint32_t(state.thread_index()));
}
void BM_OneService(benchmark::State &state) { readLoop(state, handles.boards[0], 0); }

// The ceiling: the same loop around a bare process-shared, robust, recursive pthread mutex
// (the kind the named mutex is made of) and nothing else, in the same run.
struct BareMutex {
    pthread_mutex_t mutex;
    BareMutex() {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(&mutex, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
} bareMutex;
uint64_t bareCounter = 0;

void BM_BareMutex(benchmark::State &state) {
    for (auto _ : state) {
        if (pthread_mutex_lock(&bareMutex.mutex) != 0) return state.SkipWithError("pthread_mutex_lock failed");
        benchmark::DoNotOptimize(++bareCounter);
        pthread_mutex_unlock(&bareMutex.mutex);
    }
    state.SetItemsProcessed(state.iterations());
}

// The goals' figures: one thread against four in alternating phases of each repetition
// (paired_threads.h). Worker i reads through the handle thread i of the cases above uses.
void BM_FourBoardsSideBySide(benchmark::State &state) {
    bench_report::runPairedThreads<THREADS>(state, [](int i) { return readOnce(handles.boards[i], 0); });
}
void BM_FourServicesOfOneBoardSideBySide(benchmark::State &state) {
    bench_report::runPairedThreads<THREADS>(state, [](int i) { return readOnce(handles.services[i], uint32_t(i)); });
}
void BM_OneServiceSideBySide(benchmark::State &state) {
    bench_report::runPairedThreads<THREADS>(state, [](int) { return readOnce(handles.boards[0], 0); });
}
BENCHMARK(BM_FourBoardsSideBySide)->Apply(bench_report::withSpread);
BENCHMARK(BM_FourServicesOfOneBoardSideBySide)->Apply(bench_report::withSpread);
BENCHMARK(BM_OneServiceSideBySide)->Apply(bench_report::withSpread);

BENCHMARK(BM_FourBoards)->Threads(1)->Threads(THREADS)->UseRealTime()->Apply(bench_report::withSpread);
BENCHMARK(BM_FourServicesOfOneBoard)->Threads(1)->Threads(THREADS)->UseRealTime()->Apply(bench_report::withSpread);
BENCHMARK(BM_OneService)->Threads(1)->Threads(THREADS)->UseRealTime()->Apply(bench_report::withSpread);
BENCHMARK(BM_BareMutex)->Threads(1)->Threads(THREADS)->UseRealTime()->Apply(bench_report::withSpread);

// ---------------------------------------------------------------------------
// Starvation: a reader that pauses a millisecond between reads, beside back-to-back 256 MiB
// block reads.

int streamTransfers() { return bench_report::quickRun() ? 8 : 16; }

// A command's start and end on the monotonic clock, in seconds; the same clock in every process.
struct Span {
    double start;
    double end;
    double seconds() const { return end - start; }
};

double monotonicSeconds() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

// One 256 MiB "Get data"-like block read from the external source; its span, or an empty
// one (end before start) when the command failed.
Span streamOnce(ZAM_Handle service, void *buffer) {
    RegBufferRecord r{EXTERNAL_SOURCE, REG_DIRECT_FIFO_DATA, 0, buffer, uint32_t(STREAM_BYTES)};
    const double start = monotonicSeconds();
    const Status status = ZAM_ctrl(service, 0, REG_CMD_READ_DIRECT_BLOCK, &r);
    const double end = monotonicSeconds();
    return status == STATUS_SUCCESS ? Span{start, end} : Span{end, start};
}

// Reads a register through `service` until `done`, pausing a millisecond after each read;
// the span of each read. The pause is a gap, not a period: a reader on a fixed period would
// catch up on the ticks a long wait missed, and its read right after a transfer would meet
// the next transfer as it starts and wait all of it once more.
std::vector<Span> readWithPauses(ZAM_Handle service, const std::atomic<bool> &done, bool &failed) {
    std::vector<Span> reads;
    RegValueRecord r{0, REG_INDIRECT_TYPE_ID, 0};
    while (!done.load(std::memory_order_acquire)) {
        const double start = monotonicSeconds();
        failed |= ZAM_ctrl(service, 0, REG_CMD_READ_INDIRECT, &r) != STATUS_SUCCESS;
        const double end = monotonicSeconds();
        reads.push_back({start, end});
        std::this_thread::sleep_for(READ_PAUSE);
    }
    return reads;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t rank = size_t(p * double(v.size() - 1) + 0.5);
    return v[std::min(rank, v.size() - 1)];
}

// Each read's wait in units of the transfer under way when it asked: below 1 while a reader
// waits out at most that one transfer, whatever its length; above 1 once another transfer
// took the service before it. A read that asked between transfers counts against the median.
std::vector<double> waitsPerTransferUnderWay(const std::vector<Span> &transfers, const std::vector<Span> &reads,
                                             double medianTransfer) {
    std::vector<double> ratios;
    for (const Span &read : reads) {
        double transfer = medianTransfer;
        for (const Span &t : transfers)
            if (t.start <= read.start && read.start < t.end) transfer = t.seconds();
        ratios.push_back(transfer > 0 ? read.seconds() / transfer : 0);
    }
    return ratios;
}

void reportStarvation(benchmark::State &state, const std::vector<Span> &transfers, const std::vector<Span> &reads) {
    std::vector<double> transferSeconds, waits;
    for (const Span &t : transfers) transferSeconds.push_back(t.seconds());
    for (const Span &r : reads) waits.push_back(r.seconds());
    const double transfer = percentile(transferSeconds, 0.5);
    const double p50 = percentile(waits, 0.5), p99 = percentile(waits, 0.99), worst = percentile(waits, 1.0);
    const std::vector<double> ratios = waitsPerTransferUnderWay(transfers, reads, transfer);
    state.SetIterationTime(std::max(transfer, 1e-9));
    state.counters["transfer_ms"] = transfer * 1e3;
    state.counters["reader_p50_ms"] = p50 * 1e3;
    state.counters["reader_p99_ms"] = p99 * 1e3;
    state.counters["reader_max_ms"] = worst * 1e3;
    state.counters["reads"] = double(waits.size());
    state.counters["max_per_transfer"] = transfer > 0 ? worst / transfer : 0;
    state.counters["p99_per_transfer"] = transfer > 0 ? p99 / transfer : 0;
    state.counters["max_per_own_transfer"] = percentile(ratios, 1.0);
    state.counters["p99_per_own_transfer"] = percentile(ratios, 0.99);
}

kernel::PageBuffer &streamBuffer() {
    static kernel::PageBuffer buffer = [] {
        kernel::PageBuffer b = kernel::PageBuffer::allocate(STREAM_BYTES);
        if (b) std::memset(b.data(), 0, STREAM_BYTES);
        return b;
    }();
    return buffer;
}

void BM_StarvationThread(benchmark::State &state) {
    if (!streamBuffer()) return state.SkipWithError("no memory");
    for (auto _ : state) {
        std::atomic<bool> done{false};
        std::vector<Span> transfers;
        bool streamFailed = false, readFailed = false;
        std::thread streamer([&] {
            for (int i = 0; i < streamTransfers(); ++i) {
                const Span span = streamOnce(handles.builtIn, streamBuffer().data());
                streamFailed |= span.seconds() < 0;
                transfers.push_back(span);
            }
            done.store(true, std::memory_order_release);
        });
        std::vector<Span> reads = readWithPauses(handles.builtIn, done, readFailed);
        streamer.join();
        if (streamFailed || readFailed) return state.SkipWithError("a command failed");
        reportStarvation(state, transfers, reads);
    }
}

// The streaming process: the same zam.ini and object namespace, its own REG0 of the built-in
// board. Says 'r' when ready, streams on any byte, then prints each transfer's start and end.
int streamChild(const char *iniPath, int transfers) {
    uint32_t count = 0;
    ignoreStatus(ZAM_init(iniPath, &count)); // a board missing fails the capture below
    const ZAM_Handle service = captureReg(BUILT_IN_BOARD, 0);
    if (!service || !streamBuffer()) return 1;
    char go;
    if (::write(STDOUT_FILENO, "r", 1) != 1 || ::read(STDIN_FILENO, &go, 1) != 1) return 1;
    std::string times;
    char line[64];
    for (int i = 0; i < transfers; ++i) {
        const Span span = streamOnce(service, streamBuffer().data());
        if (span.seconds() < 0) return 1;
        std::snprintf(line, sizeof line, "%.9f %.9f\n", span.start, span.end);
        times += line;
    }
    // In one write, right after the last transfer: the parent's reader stops on it.
    if (::write(STDOUT_FILENO, times.data(), times.size()) != ssize_t(times.size())) return 1;
    ignoreStatus(ZAM_cleanup()); // the process ends here
    return 0;
}

std::string iniPath;

void BM_StarvationProcess(benchmark::State &state) {
    for (auto _ : state) {
        int toChild[2], fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0) return state.SkipWithError("no pipe");
        kernel::UniqueFd childIn(toChild[0]), goEnd(toChild[1]);
        if (::pipe2(fromChild, O_CLOEXEC) != 0) return state.SkipWithError("no pipe");
        kernel::UniqueFd resultEnd(fromChild[0]), childOut(fromChild[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, childIn.get(), STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, childOut.get(), STDOUT_FILENO);
        std::string count = std::to_string(streamTransfers());
        char self[] = "/proc/self/exe";
        char flag[] = "--stream-child";
        char *argv[] = {self, flag, iniPath.data(), count.data(), nullptr};
        pid_t child;
        const int spawned = ::posix_spawn(&child, self, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        childIn.reset();
        childOut.reset();
        if (spawned != 0) return state.SkipWithError("cannot start the streaming process");

        char ready = 0;
        const bool started = ::read(resultEnd.get(), &ready, 1) == 1 && ready == 'r';
        std::atomic<bool> done{false};
        std::string output;
        std::thread collector([&] {
            char chunk[256];
            ssize_t n;
            // The streaming ends with its last transfer, whose time is the last line; the
            // child's clean-up after it must not count as time the reader competed.
            while ((n = ::read(resultEnd.get(), chunk, sizeof chunk)) > 0) {
                output.append(chunk, size_t(n));
                if (std::count(output.begin(), output.end(), '\n') >= streamTransfers())
                    done.store(true, std::memory_order_release);
            }
            done.store(true, std::memory_order_release);
        });
        bool readFailed = false;
        std::vector<Span> reads;
        if (started && ::write(goEnd.get(), "g", 1) == 1) reads = readWithPauses(handles.builtIn, done, readFailed);
        goEnd.reset();
        collector.join();
        int status = 0;
        ::waitpid(child, &status, 0);
        std::vector<Span> transfers;
        std::istringstream lines(output);
        for (Span span; lines >> span.start >> span.end;) transfers.push_back(span);
        if (!started || readFailed || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
            int(transfers.size()) != streamTransfers())
            return state.SkipWithError("the streaming process or a read failed");
        reportStarvation(state, transfers, reads);
    }
}

// One streaming session per repetition; the time is the session's median transfer time.
BENCHMARK(BM_StarvationThread)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Apply(bench_report::withSpread);
BENCHMARK(BM_StarvationProcess)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Apply(bench_report::withSpread);

void printGoals(const bench_report::SpreadReporter &reporter) {
    using bench_report::Bound;
    std::printf("\n");
    struct Scaling {
        const char *label;
        const char *run;
        double goal;
    };
    constexpr Scaling scaling[] = {
        {"ZAM_ctrl on 4 boards, 4 threads / 1 thread", "BM_FourBoards", 3.5},
        {"ZAM_ctrl on 4 services of one board, 4 threads / 1 thread", "BM_FourServicesOfOneBoard", 3.0},
        {"ZAM_ctrl on one service, 4 threads / 1 thread", "BM_OneService", 0.5},
    };
    for (const Scaling &s : scaling) {
        const std::string run = s.run;
        const std::string paired = run + "SideBySide";
        bench_report::printGoalOnRatio(
            std::string(s.label) + ", side by side", "4 threads", reporter.counter(paired, "all_per_second"),
            "1 thread", reporter.counter(paired, "one_per_second"), "M commands/s", 1e-6, "median over the repetitions",
            reporter.counter(paired, "ratio"), false, Bound::AtLeast, s.goal);
        bench_report::printComparison(
            std::string(s.label) + ", one case after the other", "4 threads",
            reporter.counter(run + "/real_time/threads:" + std::to_string(THREADS), "items_per_second"), "1 thread",
            reporter.counter(run + "/real_time/threads:1", "items_per_second"), "M commands/s", 1e-6);
    }
    const auto bareFour =
        reporter.counter("BM_BareMutex/real_time/threads:" + std::to_string(THREADS), "items_per_second");
    const auto bareOne = reporter.counter("BM_BareMutex/real_time/threads:1", "items_per_second");
    if (bareFour.valid() && bareOne.valid() && bareOne.median > 0)
        std::printf("a bare robust, recursive, process-shared pthread mutex, 4 threads / 1 thread: 4 threads %s, 1 "
                    "thread %s, ratio %.3f (no goal: the ceiling one such lock leaves on this machine)\n",
                    bench_report::formatSpread(bareFour, "M lock/unlock/s", 1e-6).c_str(),
                    bench_report::formatSpread(bareOne, "M lock/unlock/s", 1e-6).c_str(),
                    bareFour.median / bareOne.median);
    for (const char *kind : {"Thread", "Process"}) {
        const std::string run = std::string("BM_Starvation") + kind + "/iterations:1/manual_time";
        const std::string who = std::string("one ") + (kind[0] == 'T' ? "thread" : "process") + " streaming";
        const auto transfer = reporter.counter(run, "transfer_ms");
        if (!transfer.ran) continue;
        std::printf("starvation, %s %d back-to-back 256 MiB block reads: transfer %s; reader p50 %s, p99 %s, max %s, "
                    "%s reads (a reader that waits the whole session waits about %d transfer times)\n",
                    who.c_str(), streamTransfers(), bench_report::formatSpread(transfer, "ms").c_str(),
                    bench_report::formatSpread(reporter.counter(run, "reader_p50_ms"), "ms").c_str(),
                    bench_report::formatSpread(reporter.counter(run, "reader_p99_ms"), "ms").c_str(),
                    bench_report::formatSpread(reporter.counter(run, "reader_max_ms"), "ms").c_str(),
                    bench_report::formatSpread(reporter.counter(run, "reads"), "").c_str(), streamTransfers());
        std::printf("starvation, %s: against the session's median transfer the reader's p99 is %s and its worst "
                    "%s transfer times\n",
                    who.c_str(), bench_report::formatSpread(reporter.counter(run, "p99_per_transfer"), "").c_str(),
                    bench_report::formatSpread(reporter.counter(run, "max_per_transfer"), "").c_str());
        // Each read is measured against the transfer it found under way: transfers differ in
        // length by a few per cent, which says nothing of how long a reader is kept waiting.
        // A worst case must hold in every repetition, so the largest ratio is judged.
        bench_report::printGoalOnRatio("starvation, " + who + ": reader worst wait / the transfer under way",
                                       "worst wait", reporter.counter(run, "reader_max_ms"), "transfer", transfer, "ms",
                                       1.0, "largest over the repetitions",
                                       reporter.counter(run, "max_per_own_transfer"), true, Bound::AtMost, 2.0);
        bench_report::printGoalOnRatio("starvation, " + who + ": reader p99 wait / the transfer under way", "p99 wait",
                                       reporter.counter(run, "reader_p99_ms"), "transfer", transfer, "ms", 1.0,
                                       "median over the repetitions", reporter.counter(run, "p99_per_own_transfer"),
                                       false, Bound::AtMost, 1.0);
    }
}

// Runs in a folder of its own with a zam.ini of the built-in board and the scaling boards.
struct Workspace {
    std::string folder;
    Workspace() {
        folder = (std::filesystem::temp_directory_path() / "bench_locks_XXXXXX").string();
        if (!::mkdtemp(folder.data())) folder.clear();
    }
    ~Workspace() {
        std::error_code ignored;
        if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
    }
};

} // namespace

int main(int argc, char **argv) {
    if (argc == 4 && std::strcmp(argv[1], "--stream-child") == 0) return streamChild(argv[2], std::atoi(argv[3]));

    if (!bench_report::start(argc, argv, 5)) return 1;

    Workspace workspace;
    // Boards of our own in a namespace of our own; the streaming child inherits it.
    test_support::ScopedObjectNamespace objectNames("bench_locks");
    std::ifstream example(EXAMPLE_INI_PATH);
    std::ostringstream ini;
    ini << example.rdbuf() << scalingBoards();
    iniPath = workspace.folder + "/zam.ini";
    if (workspace.folder.empty() || !example || !(std::ofstream(iniPath) << ini.str())) {
        std::fprintf(stderr, "bench_locks: cannot write %s from %s\n", iniPath.c_str(), EXAMPLE_INI_PATH);
        return 1;
    }
    uint32_t count = 0;
    const Status init = ZAM_init(iniPath.c_str(), &count);
    handles.builtIn = captureReg(BUILT_IN_BOARD, 0);
    bool ready = init == STATUS_SUCCESS && handles.builtIn;
    for (int i = 0; i < THREADS; ++i) {
        handles.boards[i] = captureReg(FIRST_SCALING_BOARD + i, 0);
        handles.services[i] = captureReg(FOUR_SERVICE_BOARD, i);
        ready &= handles.boards[i] && handles.services[i];
    }
    if (!ready) {
        std::fprintf(stderr,
                     "bench_locks: ZAM_init(%s) answered 0x%08X with %u boards; not every service could be captured\n",
                     iniPath.c_str(), init, count);
        return 1;
    }

    bench_report::SpreadReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printGoals(reporter);
    bench_report::printGoalSummary();
    benchmark::Shutdown();
    ignoreStatus(ZAM_cleanup()); // tear-down; the figures are printed
    return 0;
}
