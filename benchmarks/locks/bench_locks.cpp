// Waiting and scaling through ZAM_ctrl: how long a register read waits while another thread
// or process streams 256 MiB block reads through the same service, and how commands from
// 4 threads compare with one thread, on 4 boards, on 4 services of one board and on one
// service.
#include <benchmark/benchmark.h>
#include <fcntl.h>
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
constexpr auto READ_PERIOD = std::chrono::milliseconds(1);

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

void readLoop(benchmark::State &state, ZAM_Handle service, uint32_t tetrad) {
    RegValueRecord r{tetrad, REG_INDIRECT_TYPE_ID, 0};
    for (auto _ : state) {
        if (ZAM_ctrl(service, 0, REG_CMD_READ_INDIRECT, &r) != STATUS_SUCCESS)
            return state.SkipWithError("ZAM_ctrl failed");
        benchmark::DoNotOptimize(r.value);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_FourBoards(benchmark::State &state) { readLoop(state, handles.boards[state.thread_index()], 0); }
void BM_FourServicesOfOneBoard(benchmark::State &state) {
    readLoop(state, handles.services[state.thread_index()], uint32_t(state.thread_index()));
}
void BM_OneService(benchmark::State &state) { readLoop(state, handles.boards[0], 0); }

BENCHMARK(BM_FourBoards)->Threads(1)->Threads(THREADS)->UseRealTime()->Apply(bench_report::withSpread);
BENCHMARK(BM_FourServicesOfOneBoard)->Threads(1)->Threads(THREADS)->UseRealTime()->Apply(bench_report::withSpread);
BENCHMARK(BM_OneService)->Threads(1)->Threads(THREADS)->UseRealTime()->Apply(bench_report::withSpread);

// ---------------------------------------------------------------------------
// Starvation: a reader every millisecond beside back-to-back 256 MiB block reads.

int streamTransfers() { return bench_report::quickRun() ? 8 : 16; }

// One 256 MiB "Get data"-like block read from the external source; its time in seconds, or
// a negative figure when the command failed.
double streamOnce(ZAM_Handle service, void *buffer) {
    RegBufferRecord r{EXTERNAL_SOURCE, REG_DIRECT_FIFO_DATA, 0, buffer, uint32_t(STREAM_BYTES)};
    const auto start = Clock::now();
    const Status status = ZAM_ctrl(service, 0, REG_CMD_READ_DIRECT_BLOCK, &r);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return status == STATUS_SUCCESS ? seconds : -1;
}

// Reads a register through `service` every millisecond until `done`; the wait of each read.
std::vector<double> readEveryMillisecond(ZAM_Handle service, const std::atomic<bool> &done, bool &failed) {
    std::vector<double> waits;
    RegValueRecord r{0, REG_INDIRECT_TYPE_ID, 0};
    auto next = Clock::now();
    while (!done.load(std::memory_order_acquire)) {
        std::this_thread::sleep_until(next);
        const auto start = Clock::now();
        failed |= ZAM_ctrl(service, 0, REG_CMD_READ_INDIRECT, &r) != STATUS_SUCCESS;
        const auto end = Clock::now();
        waits.push_back(std::chrono::duration<double>(end - start).count());
        next = std::max(next + READ_PERIOD, end);
    }
    return waits;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t rank = size_t(p * double(v.size() - 1) + 0.5);
    return v[std::min(rank, v.size() - 1)];
}

void reportStarvation(benchmark::State &state, const std::vector<double> &transfers, const std::vector<double> &waits) {
    const double transfer = percentile(transfers, 0.5);
    const double p50 = percentile(waits, 0.5), p99 = percentile(waits, 0.99), worst = percentile(waits, 1.0);
    state.SetIterationTime(std::max(transfer, 1e-9));
    state.counters["transfer_ms"] = transfer * 1e3;
    state.counters["reader_p50_ms"] = p50 * 1e3;
    state.counters["reader_p99_ms"] = p99 * 1e3;
    state.counters["reader_max_ms"] = worst * 1e3;
    state.counters["reads"] = double(waits.size());
    state.counters["max_per_transfer"] = transfer > 0 ? worst / transfer : 0;
    state.counters["p99_per_transfer"] = transfer > 0 ? p99 / transfer : 0;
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
        std::vector<double> transfers;
        bool streamFailed = false, readFailed = false;
        std::thread streamer([&] {
            for (int i = 0; i < streamTransfers(); ++i) {
                const double seconds = streamOnce(handles.builtIn, streamBuffer().data());
                streamFailed |= seconds < 0;
                transfers.push_back(seconds);
            }
            done.store(true, std::memory_order_release);
        });
        std::vector<double> waits = readEveryMillisecond(handles.builtIn, done, readFailed);
        streamer.join();
        if (streamFailed || readFailed) return state.SkipWithError("a command failed");
        reportStarvation(state, transfers, waits);
    }
}

// The streaming process: the same zam.ini and object namespace, its own REG0 of the built-in
// board. Says 'r' when ready, streams on any byte, then prints its transfer times.
int streamChild(const char *iniPath, int transfers) {
    uint32_t count = 0;
    ignoreStatus(ZAM_init(iniPath, &count)); // a board missing fails the capture below
    const ZAM_Handle service = captureReg(BUILT_IN_BOARD, 0);
    if (!service || !streamBuffer()) return 1;
    char go;
    if (::write(STDOUT_FILENO, "r", 1) != 1 || ::read(STDIN_FILENO, &go, 1) != 1) return 1;
    std::string times;
    for (int i = 0; i < transfers; ++i) {
        const double seconds = streamOnce(service, streamBuffer().data());
        if (seconds < 0) return 1;
        times += std::to_string(seconds) + "\n";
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
        std::vector<double> waits;
        if (started && ::write(goEnd.get(), "g", 1) == 1)
            waits = readEveryMillisecond(handles.builtIn, done, readFailed);
        goEnd.reset();
        collector.join();
        int status = 0;
        ::waitpid(child, &status, 0);
        std::vector<double> transfers;
        std::istringstream lines(output);
        for (double seconds; lines >> seconds;) transfers.push_back(seconds);
        if (!started || readFailed || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
            int(transfers.size()) != streamTransfers())
            return state.SkipWithError("the streaming process or a read failed");
        reportStarvation(state, transfers, waits);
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
        bench_report::printGoal(
            s.label, "4 threads",
            reporter.counter(run + "/real_time/threads:" + std::to_string(THREADS), "items_per_second"), "1 thread",
            reporter.counter(run + "/real_time/threads:1", "items_per_second"), "M commands/s", 1e-6, Bound::AtLeast,
            s.goal);
    }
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
        // A worst case must hold in every repetition, so the largest ratio is judged.
        bench_report::printGoalOnRatio("starvation, " + who + ": reader worst wait / transfer time", "worst wait",
                                       reporter.counter(run, "reader_max_ms"), "transfer", transfer, "ms", 1.0,
                                       "largest over the repetitions", reporter.counter(run, "max_per_transfer"), true,
                                       Bound::AtMost, 2.0);
        bench_report::printGoalOnRatio("starvation, " + who + ": reader p99 wait / transfer time", "p99 wait",
                                       reporter.counter(run, "reader_p99_ms"), "transfer", transfer, "ms", 1.0,
                                       "median over the repetitions", reporter.counter(run, "p99_per_transfer"), false,
                                       Bound::AtMost, 1.0);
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
