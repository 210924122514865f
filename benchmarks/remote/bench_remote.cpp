// Remote boards over the loopback: zamd on the built-in board with mutual TLS. One
// REG_CMD_READ_INDIRECT beside an empty gRPC call (Ping), both through the remote library's
// own table on one connection, and the same read through ZAM_ctrl (the shell's connection);
// block transfers from the external source through ZAM_ctrl beside a plain TCP stream of the
// same bytes, and, for analysis, the same blocks from a second zamd in loopback plain text;
// the peak memory of client and server during a 256 MiB block. The shell's blocks of 4 MiB and
// more are striped over the zam.ini's `connections` (the default, printed with the figures).
// A well-behaved client's register reads alone and beside each hostile client's floods
// (tests/remote/hostile_client, a process of its own), with zamd's default limits.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "loopback_pair.h"
#include "page_buffer.h"
#include "peak_memory.h"
#include "reg_commands.h"
#include "remote_api.h"
#include "unique_fd.h"
#include "zam.h"
#include "zamd_process.h"

namespace {

constexpr uint32_t EXTERNAL_SOURCE = 5;
constexpr size_t CHUNK_BYTES = 1u << 20; // the largest piece of a block either side holds
constexpr size_t SIZES[] = {1u << 20, 16u << 20, 256u << 20};
// The client may hold a few chunks per connection of a striped block.
constexpr double PEAK_GOAL_CHUNKS = 4;
// zamd holds a block whole, and a few chunks of gRPC's besides.
constexpr double PEAK_GOAL_BLOCKS = 1.1;
constexpr uint32_t CONNECTIONS = ZAM_REMOTE_CONNECTIONS_DEFAULT;

ZAM_Handle service = 0;
const ZamRemoteApi *api = nullptr;
const remote_test::ZamdProcess *server = nullptr;

// A service of the server's first board, captured through the remote library's table on a
// connection of the benchmark's own, so that a command and a Ping share one channel.
struct TableService {
    ZamRemoteConnection *connection = nullptr;
    uint64_t board = 0;
    uint64_t service = 0;
};
TableService tls, plain;

bool captureThroughTable(const ZamRemoteTarget &target, TableService &into, std::string &why) {
    char error[256] = "";
    into.connection = api->connect(&target, error, sizeof error);
    if (!into.connection) {
        why = error;
        return false;
    }
    ZamRemoteBoardInfo first{};
    uint32_t count = 0, mode = ZAM_MODE_FULL;
    const Status listed = api->listBoards(into.connection, &first, 1, &count);
    if (statusFailed(listed) || count == 0 || statusFailed(api->open(into.connection, first.boardId, &into.board)) ||
        statusFailed(api->capture(into.connection, into.board, &mode, "REG0", &into.service))) {
        why = std::string("no REG0 of the first board of ") + target.address;
        return false;
    }
    return true;
}

void releaseThroughTable(TableService &s) {
    if (!s.connection) return;
    // Leaving: whatever the server answers, its handles go when it stops.
    if (s.service) ignoreStatus(api->release(s.connection, s.service));
    if (s.board) ignoreStatus(api->close(s.connection, s.board));
    api->disconnect(s.connection);
    s = {};
}

// A buffer of each size, touched once, so that a transfer's figure holds no page faults.
void *touchedBuffer(size_t size) {
    static std::map<size_t, kernel::PageBuffer> buffers;
    auto it = buffers.find(size);
    if (it == buffers.end()) {
        it = buffers.emplace(size, kernel::PageBuffer::allocate(size)).first;
        if (it->second) std::memset(it->second.data(), 1, size);
    }
    return it->second ? it->second.data() : nullptr;
}

void BM_RemoteReadIndirect(benchmark::State &state) {
    RegValueRecord r{0, REG_INDIRECT_TYPE_ID, 0};
    for (auto _ : state) {
        if (api->ctrl(tls.connection, tls.service, REG_CMD_READ_INDIRECT, &r) != STATUS_SUCCESS)
            state.SkipWithError("ctrl failed");
        benchmark::DoNotOptimize(r.value);
    }
}
BENCHMARK(BM_RemoteReadIndirect)->Unit(benchmark::kMicrosecond)->Apply(bench_report::withSpread);

void BM_Ping(benchmark::State &state) {
    for (auto _ : state)
        if (api->ping(tls.connection) != STATUS_SUCCESS) state.SkipWithError("Ping failed");
}
BENCHMARK(BM_Ping)->Unit(benchmark::kMicrosecond)->Apply(bench_report::withSpread);

// The hostile client's floods, as tests/remote/hostile_load.h names them; each run of it
// lasts at most FLOOD_SECONDS, and is ended as the reads beside it are done.
constexpr const char *FLOODS[] = {"stripes that never come", "undrained block reads", "handles opened and closed",
                                  "stalled block writes"};
constexpr int FLOOD_SECONDS = 60;
constexpr int READS_BESIDE = 2000;
constexpr auto FLOOD_HEAD_START = std::chrono::milliseconds(500);
constexpr auto STOP_WITHIN = std::chrono::seconds(10);

// The hostile client's process: asked to stop as this goes (it ends its flood's calls), and
// killed when it has not within STOP_WITHIN.
class HostileProcess {
public:
    explicit HostileProcess(size_t flood) {
        const std::string port = std::to_string(server->port()), which = std::to_string(flood),
                          seconds = std::to_string(FLOOD_SECONDS);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl(HOSTILE_CLIENT_PATH, "hostile_client", server->folder().c_str(), port.c_str(), "bob", which.c_str(),
                    seconds.c_str(), nullptr);
            ::_exit(127);
        }
    }
    ~HostileProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + STOP_WITHIN;
        while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    HostileProcess(const HostileProcess &) = delete;
    HostileProcess &operator=(const HostileProcess &) = delete;
    // Whether it is still at work (it has not given up, nor failed to start).
    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(size_t(p * double(v.size() - 1) + 0.5), v.size() - 1)];
}

// Register reads through the remote library's own connection, as BM_RemoteReadIndirect makes
// them: alone (0) or beside flood FLOODS[n - 1] of another client's, each read timed on its own.
void BM_RegisterReadBeside(benchmark::State &state) {
    const auto which = size_t(state.range(0));
    std::unique_ptr<HostileProcess> hostile;
    if (which > 0) {
        hostile = std::make_unique<HostileProcess>(which);
        std::this_thread::sleep_for(FLOOD_HEAD_START);
        if (!hostile->running()) {
            state.SkipWithError("the hostile client did not start");
            return;
        }
    }
    std::vector<double> waits;
    waits.reserve(READS_BESIDE);
    RegValueRecord r{0, REG_INDIRECT_TYPE_ID, 0};
    for (auto _ : state) {
        for (int i = 0; i < READS_BESIDE; ++i) {
            const auto start = std::chrono::steady_clock::now();
            if (const Status status = api->ctrl(tls.connection, tls.service, REG_CMD_READ_INDIRECT, &r);
                status != STATUS_SUCCESS) {
                char why[96];
                std::snprintf(
                    why, sizeof why, "ctrl failed beside the flood: status 0x%08X after %.0f ms", status,
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
                state.SkipWithError(why);
                break;
            }
            waits.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        if (hostile && !hostile->running()) state.SkipWithError("the hostile client ended before the reads did");
    }
    state.counters["p50_us"] = percentile(waits, 0.5) * 1e6;
    state.counters["p99_us"] = percentile(waits, 0.99) * 1e6;
}
BENCHMARK(BM_RegisterReadBeside)
    ->DenseRange(0, std::size(FLOODS))
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Apply(bench_report::withSpread);

// The same read as the shell's clients make it: ZAM_ctrl, on the shell's own connection.
void BM_ZamCtrlReadIndirect(benchmark::State &state) {
    RegValueRecord r{0, REG_INDIRECT_TYPE_ID, 0};
    for (auto _ : state) {
        if (ZAM_ctrl(service, 0, REG_CMD_READ_INDIRECT, &r) != STATUS_SUCCESS) state.SkipWithError("ZAM_ctrl failed");
        benchmark::DoNotOptimize(r.value);
    }
}
BENCHMARK(BM_ZamCtrlReadIndirect)->Unit(benchmark::kMicrosecond)->Apply(bench_report::withSpread);

void BM_RemoteBlock(benchmark::State &state) {
    const auto size = uint32_t(state.range(0));
    void *buffer = touchedBuffer(size);
    for (auto _ : state) {
        RegBufferRecord r{EXTERNAL_SOURCE, REG_DIRECT_FIFO_DATA, 0, buffer, size};
        if (ZAM_ctrl(service, 0, REG_CMD_READ_DIRECT_BLOCK, &r) != STATUS_SUCCESS) state.SkipWithError("block failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}
BENCHMARK(BM_RemoteBlock)
    ->Arg(1 << 20)
    ->Arg(16 << 20)
    ->Arg(256 << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Apply(bench_report::withSpread);

// The same blocks from a zamd in loopback plain text: what TLS costs, for analysis only.
void BM_RemoteBlockPlaintext(benchmark::State &state) {
    const auto size = uint32_t(state.range(0));
    void *buffer = touchedBuffer(size);
    for (auto _ : state) {
        RegBufferRecord r{EXTERNAL_SOURCE, REG_DIRECT_FIFO_DATA, 0, buffer, size};
        if (api->ctrl(plain.connection, plain.service, REG_CMD_READ_DIRECT_BLOCK, &r) != STATUS_SUCCESS)
            state.SkipWithError("block failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}
BENCHMARK(BM_RemoteBlockPlaintext)
    ->Arg(1 << 20)
    ->Arg(16 << 20)
    ->Arg(256 << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Apply(bench_report::withSpread);

// The same bytes as a plain stream: one thread sends them in chunks, this one receives them.
void BM_TcpStream(benchmark::State &state) {
    const auto size = size_t(state.range(0));
    kernel::UniqueFd sender, receiver;
    if (!bench_report::tcpLoopbackPair(sender, receiver)) {
        state.SkipWithError("no loopback socket pair");
        return;
    }
    std::vector<char> source(CHUNK_BYTES, 7);
    char *into = static_cast<char *>(touchedBuffer(size));
    for (auto _ : state) {
        std::thread send([&] {
            for (size_t sent = 0; sent < size;) {
                const ssize_t n = ::send(sender.get(), source.data(), std::min(CHUNK_BYTES, size - sent), MSG_NOSIGNAL);
                if (n <= 0) return;
                sent += size_t(n);
            }
        });
        size_t got = 0;
        while (got < size) {
            const ssize_t n = ::recv(receiver.get(), into + got, size - got, 0);
            if (n <= 0) break;
            got += size_t(n);
        }
        send.join();
        if (got != size) state.SkipWithError("the stream broke off");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(BM_TcpStream)
    ->Arg(1 << 20)
    ->Arg(16 << 20)
    ->Arg(256 << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Apply(bench_report::withSpread);

long statusKiB(pid_t pid, const char *field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return -1;
}

// How far a process's high-water mark rises above its footprint during `work`; -1 when the
// mark cannot be reset (clear_refs 5) or read.
long peakGrowthOfKiB(pid_t pid, const std::function<void()> &work) {
    {
        std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
        clear << "5";
        if (!clear) return -1;
    }
    const long before = statusKiB(pid, "VmRSS:");
    work();
    const long peak = statusKiB(pid, "VmHWM:");
    return before < 0 || peak < 0 ? -1 : peak - before;
}

// Client and server peak above their footprint during one 256 MiB block, each against a chunk.
void printPeakMemory(pid_t server) {
    if (!bench_report::peakMeasurementHolds(64)) return;
    constexpr size_t BLOCK = 256u << 20;
    void *buffer = touchedBuffer(BLOCK);
    std::vector<double> client, serverSide;
    for (int i = 0; i < 3; ++i) {
        long serverGrowth = -1;
        const long clientGrowth = bench_report::peakGrowthKiB([&] {
            serverGrowth = peakGrowthOfKiB(server, [&] {
                RegBufferRecord r{EXTERNAL_SOURCE, REG_DIRECT_FIFO_DATA, 0, buffer, uint32_t(BLOCK)};
                if (ZAM_ctrl(service, 0, REG_CMD_READ_DIRECT_BLOCK, &r) != STATUS_SUCCESS)
                    std::fprintf(stderr, "bench_remote: the 256 MiB block failed\n");
            });
        });
        if (clientGrowth >= 0) client.push_back(double(clientGrowth));
        if (serverGrowth >= 0) serverSide.push_back(double(serverGrowth));
    }
    const double chunksKiB = CONNECTIONS * (CHUNK_BYTES / 1024.0);
    const bench_report::Spread chunks{chunksKiB, chunksKiB, chunksKiB, true, true};
    char label[128];
    std::snprintf(label, sizeof label,
                  "peak memory of the client during a 256 MiB block / one chunk per connection (%u)", CONNECTIONS);
    bench_report::printGoal(label, "client growth", bench_report::spreadOf(client), "chunks", chunks, "MiB", 1.0 / 1024,
                            bench_report::Bound::AtMost, PEAK_GOAL_CHUNKS);
    // zamd reads a block from the board in one command, so that it is one part of the FIFO's
    // stream whoever else reads it: it holds the block, and gives each chunk back once sent.
    const double blockKiB = BLOCK / 1024.0;
    const bench_report::Spread block{blockKiB, blockKiB, blockKiB, true, true};
    bench_report::printGoal("peak memory of zamd during a 256 MiB block / the block", "zamd growth",
                            bench_report::spreadOf(serverSide), "block", block, "MiB", 1.0 / 1024,
                            bench_report::Bound::AtMost, PEAK_GOAL_BLOCKS);
}

} // namespace

int main(int argc, char **argv) {
    remote_test::ZamdProcess zamd("[client.alice]\nsubject = CN=alice,O=Bench Lab\naccess = full\n"
                                  "[client.bob]\nsubject = CN=bob,O=Bench Lab\naccess = full\n");
    server = &zamd;
    remote_test::ZamdProcess plainZamd("", "insecure_plaintext_on_loopback = yes\n");
    if (!zamd.running() || !plainZamd.running()) {
        std::fprintf(stderr, "bench_remote: zamd did not start:\n%s%s", zamd.log().c_str(), plainZamd.log().c_str());
        return 1;
    }
    const std::string config = zamd.clientZamIni("alice");
    uint32_t count = 0;
    ignoreStatus(ZAM_init(config.c_str(), &count)); // a board that cannot be had shows as no service below
    ZAM_Handle board = ZAM_open(0, 1, 0);
    uint32_t mode = ZAM_MODE_FULL;
    service = board ? ZAM_capture(board, 0, &mode, "REG0", 10000) : 0;
    // The shell has loaded the remote library; its table gives the connection of the read
    // beside Ping, and that of the plain-text server.
    void *library = ::dlopen(ZAM_REMOTE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    auto entry = library ? reinterpret_cast<ZamRemoteApiFn>(::dlsym(library, "zam_remote_api")) : nullptr;
    api = entry ? entry() : nullptr;
    const std::string address = "localhost:" + std::to_string(zamd.port());
    const std::string plainAddress = "localhost:" + std::to_string(plainZamd.port());
    const std::string ca = zamd.folder() + "/ca.crt", crt = zamd.folder() + "/alice.crt",
                      key = zamd.folder() + "/alice.key";
    const ZamRemoteTarget tlsTarget{address.c_str(), ca.c_str(), crt.c_str(), key.c_str(), 5000, 0, CONNECTIONS};
    const ZamRemoteTarget plainTarget{plainAddress.c_str(), nullptr, nullptr, nullptr, 5000, 1, CONNECTIONS};
    std::string why = "(no remote library)";
    if (!service || !api || !captureThroughTable(tlsTarget, tls, why) ||
        !captureThroughTable(plainTarget, plain, why)) {
        std::fprintf(stderr, "bench_remote: the remote board or the remote library is not available: %s\n",
                     why.c_str());
        return 1;
    }

    if (!bench_report::start(argc, argv, 5)) return 1;
    bench_report::SpreadReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    using bench_report::Bound;
    std::printf("\n");
    bench_report::printGoal("REG_CMD_READ_INDIRECT, remote read / empty gRPC call, one connection", "read",
                            reporter.seconds("BM_RemoteReadIndirect"), "Ping", reporter.seconds("BM_Ping"), "us", 1e6,
                            Bound::AtMost, 1.5);
    bench_report::printComparison("REG_CMD_READ_INDIRECT through ZAM_ctrl (the shell's connection) / the same read",
                                  "ZAM_ctrl", reporter.seconds("BM_ZamCtrlReadIndirect"), "read",
                                  reporter.seconds("BM_RemoteReadIndirect"), "us", 1e6);
    for (size_t size : SIZES) {
        const std::string arg = std::to_string(size);
        char label[128];
        // What the shell does with a block of this size: the figures name it.
        const bool striped = size >= ZAM_REMOTE_STRIPE_FROM_BYTES;
        std::snprintf(label, sizeof label, "remote block %zu MiB (%s) / TCP stream", size >> 20,
                      striped ? ("striped over " + std::to_string(CONNECTIONS) + " connections").c_str()
                              : "one stream, below the striping threshold");
        bench_report::printGoal(label, "remote",
                                reporter.counter("BM_RemoteBlock/" + arg + "/real_time", "bytes_per_second"), "TCP",
                                reporter.counter("BM_TcpStream/" + arg + "/real_time", "bytes_per_second"), "MiB/s",
                                1.0 / 1048576, Bound::AtLeast, 0.7);
        std::snprintf(label, sizeof label, "remote block %zu MiB in loopback plain text (%s) / TCP stream", size >> 20,
                      striped ? "striped" : "one stream");
        bench_report::printComparison(
            label, "plain text", reporter.counter("BM_RemoteBlockPlaintext/" + arg + "/real_time", "bytes_per_second"),
            "TCP", reporter.counter("BM_TcpStream/" + arg + "/real_time", "bytes_per_second"), "MiB/s", 1.0 / 1048576);
    }
    for (size_t i = 0; i < std::size(FLOODS); ++i) {
        const std::string alone = "BM_RegisterReadBeside/0/iterations:1/real_time";
        const std::string beside = "BM_RegisterReadBeside/" + std::to_string(i + 1) + "/iterations:1/real_time";
        const std::string name = FLOODS[i];
        bench_report::printGoal("register read p99 beside another client's " + name + " / alone", "beside",
                                reporter.counter(beside, "p99_us"), "alone", reporter.counter(alone, "p99_us"), "us", 1,
                                Bound::AtMost, 2.0);
        bench_report::printComparison("register read p50 beside another client's " + name + " / alone", "beside",
                                      reporter.counter(beside, "p50_us"), "alone", reporter.counter(alone, "p50_us"),
                                      "us", 1);
    }
    if (bench_report::filterSelects("PeakMemory")) printPeakMemory(zamd.pid());
    bench_report::printGoalSummary();
    benchmark::Shutdown();

    releaseThroughTable(plain);
    releaseThroughTable(tls);
    ignoreStatus(ZAM_cleanup()); // cleanup always answers success
    return 0;
}
