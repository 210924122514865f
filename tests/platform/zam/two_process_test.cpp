// Processes on the same simulated board: one board state, kept from one process to the
// next, the driver's named mutex ordering their commands, and commands on different tetrads
// running side by side while each ring stays exact.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "named_mutex.h"
#include "private_folder.h"
#include "reg_commands.h"
#include "unique_fd.h"
#include "zam.h"
#include "zam_test_support.h"

namespace {

constexpr uint32_t LOOPBACK_OUTPUT = 1;
constexpr uint32_t LOOPBACK_INPUT = 3;
constexpr uint32_t SHARED_REGISTER = 0x2A0;
constexpr size_t BLOCK_BYTES = 4096;
constexpr uint32_t STATUS_WORD_FIFO_EMPTY = 1u << 0;
constexpr uint32_t STATUS_WORD_FIFO_FULL = 1u << 1;
constexpr uint32_t STATUS_WORD_FIFO_HALF_FULL = 1u << 2;
constexpr uint32_t STATUS_WORD_STICKY = 3u << 3; // overflow and underflow

using zamtest::Pipe;

ZAM_Handle initAndCapture(const char *service = "REG0") {
    uint32_t count = 0;
    if (ZAM_init("zam.ini", &count) != STATUS_SUCCESS || count != 1) return 0;
    ZAM_Handle board = ZAM_open(0, 1, 0);
    uint32_t mode = ZAM_MODE_FULL;
    return ZAM_capture(board, 0, &mode, service, 10000);
}

std::vector<uint8_t> pattern() {
    std::vector<uint8_t> data(BLOCK_BYTES);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 31 + 5);
    return data;
}

int waitForChild(pid_t child) {
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class TwoProcessTest : public ::testing::Test {
protected:
    void TearDown() override { ignoreStatus(ZAM_cleanup()); } // tear-down only
    zamtest::ScratchFolder folder_;
};

TEST_F(TwoProcessTest, WhatOneProcessWritesTheOtherReads) {
    Pipe toParent, toChild;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Child: write a register and a block into the loopback, then hold the board open
        // until the parent has looked.
        ZAM_Handle s = initAndCapture();
        RegValueRecord w{0, SHARED_REGISTER, 0xBEEF};
        auto data = pattern();
        RegBufferRecord put{LOOPBACK_OUTPUT, REG_DIRECT_FIFO_DATA, 0, data.data(), uint32_t(data.size())};
        bool ok = s && ZAM_ctrl(s, 0, REG_CMD_WRITE_INDIRECT, &w) == STATUS_SUCCESS &&
                  ZAM_ctrl(s, 0, REG_CMD_WRITE_DIRECT_BLOCK, &put) == STATUS_SUCCESS;
        EXPECT_TRUE(toParent.send(ok ? 'w' : 'x'));
        char answer = toChild.receive(20000);
        // The parent wrote back into the register; this process sees it too.
        RegValueRecord r{0, SHARED_REGISTER, 0};
        ok = answer == 'r' && ZAM_ctrl(s, 0, REG_CMD_READ_INDIRECT, &r) == STATUS_SUCCESS && r.value == 0x1234;
        ignoreStatus(ZAM_cleanup()); // the process ends here
        _exit(ok ? 0 : 1);
    }
    ASSERT_EQ(toParent.receive(20000), 'w');
    ZAM_Handle s = initAndCapture();
    ASSERT_NE(s, 0u);
    RegValueRecord r{0, SHARED_REGISTER, 0};
    EXPECT_EQ(ZAM_ctrl(s, 0, REG_CMD_READ_INDIRECT, &r), STATUS_SUCCESS);
    EXPECT_EQ(r.value, 0xBEEFu);
    std::vector<uint8_t> got(BLOCK_BYTES);
    RegBufferRecord get{LOOPBACK_INPUT, REG_DIRECT_FIFO_DATA, 0, got.data(), uint32_t(got.size())};
    EXPECT_EQ(ZAM_ctrl(s, 0, REG_CMD_READ_DIRECT_BLOCK, &get), STATUS_SUCCESS);
    EXPECT_EQ(got, pattern());
    RegValueRecord w{0, SHARED_REGISTER, 0x1234};
    EXPECT_EQ(ZAM_ctrl(s, 0, REG_CMD_WRITE_INDIRECT, &w), STATUS_SUCCESS);
    EXPECT_TRUE(toChild.send('r'));
    EXPECT_EQ(waitForChild(child), 0);
}

// `body` in a forked child, the child's exit status its verdict: 0 when it held.
template <typename Body>
int inChildProcess(Body body) {
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) _exit(body());
    return waitForChild(child);
}

// ZAM_reset starts the board afresh only when nothing but this shell holds it: not through an
// open handle of its own, not while another process has it.
TEST_F(TwoProcessTest, ResetStartsTheBoardAfreshOnlyWhenNobodyElseHasIt) {
    EXPECT_EQ(ZAM_reset(0), STATUS_NOT_READY);
    ZAM_Handle s = initAndCapture();
    ASSERT_NE(s, 0u);
    RegValueRecord w{0, SHARED_REGISTER, 0xBEEF};
    ASSERT_EQ(ZAM_ctrl(s, 0, REG_CMD_WRITE_INDIRECT, &w), STATUS_SUCCESS);
    auto data = pattern();
    RegBufferRecord put{LOOPBACK_OUTPUT, REG_DIRECT_FIFO_DATA, 0, data.data(), uint32_t(data.size())};
    ASSERT_EQ(ZAM_ctrl(s, 0, REG_CMD_WRITE_DIRECT_BLOCK, &put), STATUS_SUCCESS);
    EXPECT_EQ(ZAM_reset(0), STATUS_BOARD_IN_USE) << "a handle of this shell has it";
    EXPECT_EQ(ZAM_reset(7), STATUS_NO_SUCH_BOARD);
    uint32_t count = 0;
    ASSERT_EQ(ZAM_init("zam.ini", &count), STATUS_SUCCESS); // every handle gone, the board still served

    Pipe toParent, toChild;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Holds the board as it came with the fork until the parent has tried.
        EXPECT_TRUE(toParent.send('h'));
        const char answer = toChild.receive(20000);
        _exit(answer == 'd' ? 0 : 1);
    }
    ASSERT_EQ(toParent.receive(20000), 'h');
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ZAM_reset(0), STATUS_BOARD_IN_USE) << "another process has it";
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("another process has it open"), std::string::npos) << err;
    EXPECT_TRUE(toChild.send('d'));
    ASSERT_EQ(waitForChild(child), 0);

    EXPECT_EQ(ZAM_reset(0), STATUS_SUCCESS);
    s = initAndCapture();
    ASSERT_NE(s, 0u);
    RegValueRecord r{0, SHARED_REGISTER, 0x77};
    EXPECT_EQ(ZAM_ctrl(s, 0, REG_CMD_READ_INDIRECT, &r), STATUS_SUCCESS);
    EXPECT_EQ(r.value, 0u);
    RegValueRecord status{LOOPBACK_INPUT, REG_DIRECT_STATUS, 0};
    EXPECT_EQ(ZAM_ctrl(s, 0, REG_CMD_READ_DIRECT, &status), STATUS_SUCCESS);
    EXPECT_EQ(status.value & (STATUS_WORD_FIFO_EMPTY | STATUS_WORD_STICKY), STATUS_WORD_FIFO_EMPTY);
}

// One process after the other, as a bench engineer's scripts use the board: what the first
// left in the registers and the looped-back FIFO is there for the second, as on a powered
// board, until its state is removed.
TEST_F(TwoProcessTest, TheBoardKeepsItsStateForTheNextProcess) {
    EXPECT_EQ(inChildProcess([] {
                  ZAM_Handle s = initAndCapture();
                  RegValueRecord w{0, SHARED_REGISTER, 0xBEEF};
                  auto data = pattern();
                  RegBufferRecord put{LOOPBACK_OUTPUT, REG_DIRECT_FIFO_DATA, 0, data.data(), uint32_t(data.size())};
                  const bool ok = s && ZAM_ctrl(s, 0, REG_CMD_WRITE_INDIRECT, &w) == STATUS_SUCCESS &&
                                  ZAM_ctrl(s, 0, REG_CMD_WRITE_DIRECT_BLOCK, &put) == STATUS_SUCCESS;
                  ignoreStatus(ZAM_cleanup()); // the process ends here
                  return ok ? 0 : 1;
              }),
              0);

    EXPECT_EQ(inChildProcess([] {
                  ZAM_Handle s = initAndCapture();
                  if (!s) return 1;
                  RegValueRecord r{0, SHARED_REGISTER, 0};
                  if (ZAM_ctrl(s, 0, REG_CMD_READ_INDIRECT, &r) != STATUS_SUCCESS || r.value != 0xBEEF) return 2;
                  std::vector<uint8_t> got(BLOCK_BYTES);
                  RegBufferRecord get{LOOPBACK_INPUT, REG_DIRECT_FIFO_DATA, 0, got.data(), uint32_t(got.size())};
                  if (ZAM_ctrl(s, 0, REG_CMD_READ_DIRECT_BLOCK, &get) != STATUS_SUCCESS || got != pattern()) return 3;
                  ignoreStatus(ZAM_cleanup()); // the process ends here
                  return 0;
              }),
              0);

    // Started afresh the way the README tells: its board_* objects removed from the private folder.
    const std::string prefix = std::string(getenv("PEL_OBJECT_NAMESPACE")) + ".board_";
    int removed = 0;
    for (const auto &entry : std::filesystem::directory_iterator(kernel::privateFolderPath()))
        if (entry.path().filename().string().starts_with(prefix)) removed += std::filesystem::remove(entry.path());
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(inChildProcess([] {
                  ZAM_Handle s = initAndCapture();
                  RegValueRecord r{0, SHARED_REGISTER, 0xFFFF};
                  RegValueRecord status{LOOPBACK_INPUT, REG_DIRECT_STATUS, 0};
                  const bool fresh = s && ZAM_ctrl(s, 0, REG_CMD_READ_INDIRECT, &r) == STATUS_SUCCESS && r.value == 0 &&
                                     ZAM_ctrl(s, 0, REG_CMD_READ_DIRECT, &status) == STATUS_SUCCESS &&
                                     (status.value & STATUS_WORD_FIFO_EMPTY) != 0;
                  ignoreStatus(ZAM_cleanup()); // the process ends here
                  return fresh ? 0 : 1;
              }),
              0);
}

TEST_F(TwoProcessTest, TheDriversNamedMutexOrdersCommandsOfBothProcesses) {
    // The mutex the register service "REG0" of board 0 holds around each of its commands.
    auto serviceMutex = kernel::NamedMutex::open("mutex_REG0_0");
    ASSERT_TRUE(serviceMutex);
    Pipe toParent, toChild;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ZAM_Handle s = initAndCapture();
        EXPECT_TRUE(toParent.send(s ? 'c' : 'x'));
        if (toChild.receive(20000) != 'g') _exit(2);
        RegValueRecord w{0, SHARED_REGISTER, 0x5555};
        Status status = ZAM_ctrl(s, 0, REG_CMD_WRITE_INDIRECT, &w);
        EXPECT_TRUE(toParent.send(status == STATUS_SUCCESS ? 'd' : 'x'));
        ignoreStatus(ZAM_cleanup()); // the process ends here
        _exit(0);
    }
    ASSERT_EQ(toParent.receive(20000), 'c');
    {
        kernel::NamedMutexLock hold(serviceMutex.get());
        EXPECT_TRUE(toChild.send('g'));
        EXPECT_EQ(toParent.receive(300), 0) << "the child's command ran while the service mutex was held";
    }
    EXPECT_EQ(toParent.receive(20000), 'd');
    EXPECT_EQ(waitForChild(child), 0);
}

// A board with three register services (its driver loaded three times), so that two processes or
// threads each send through a service of their own and meet only at the board.
constexpr const char *THREE_SERVICE_BOARD = R"(
[board.pair]
name = Three services
drivers = larvon, larvon, larvon
[board.pair.tetrad.0]
type = 0x01
[board.pair.tetrad.1]
fifo = output
width = 32
depth = 1024
loopback = 3
[board.pair.tetrad.2]
fifo = output
location = external
[board.pair.tetrad.3]
fifo = input
width = 32
depth = 1024
[board.pair.tetrad.4]
fifo = input
location = external
)";
constexpr uint32_t PAIR_SINK = 2;
constexpr uint32_t PAIR_SOURCE = 4;
constexpr uint32_t PAIR_RING_BYTES = 4096;

// Where the child's transfer stalls, for its fault handler.
struct Stall {
    char *page = nullptr;
    size_t pageSize = 0;
    int inside = -1;  // written to once the transfer has stalled
    int release = -1; // read from before it goes on
} stall;

void stallOnFault(int, siginfo_t *info, void *) {
    char *at = static_cast<char *>(info->si_addr);
    if (at < stall.page || at >= stall.page + stall.pageSize) {
        signal(SIGSEGV, SIG_DFL); // a real fault: crash on it
        return;
    }
    char c = 'i';
    if (write(stall.inside, &c, 1) != 1 || read(stall.release, &c, 1) != 1) _exit(4);
    mprotect(stall.page, stall.pageSize, PROT_READ | PROT_WRITE);
}

// Commands on every tetrad but the source, through `s`; empty when all did what they should.
std::string commandsBesideTheSource(ZAM_Handle s) {
    RegValueRecord w{0, SHARED_REGISTER, 0x3C3C};
    RegValueRecord r{0, SHARED_REGISTER, 0};
    if (ZAM_ctrl(s, 0, REG_CMD_WRITE_INDIRECT, &w) != STATUS_SUCCESS ||
        ZAM_ctrl(s, 0, REG_CMD_READ_INDIRECT, &r) != STATUS_SUCCESS || r.value != 0x3C3C)
        return "register of tetrad 0";
    std::vector<uint8_t> data(64), got(64);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 1);
    RegBufferRecord put{LOOPBACK_OUTPUT, REG_DIRECT_FIFO_DATA, 0, data.data(), uint32_t(data.size())};
    RegBufferRecord get{LOOPBACK_INPUT, REG_DIRECT_FIFO_DATA, 0, got.data(), uint32_t(got.size())};
    if (ZAM_ctrl(s, 0, REG_CMD_WRITE_DIRECT_BLOCK, &put) != STATUS_SUCCESS ||
        ZAM_ctrl(s, 0, REG_CMD_READ_DIRECT_BLOCK, &get) != STATUS_SUCCESS || got != data)
        return "loopback";
    RegBufferRecord sink{PAIR_SINK, REG_DIRECT_FIFO_DATA, 0, data.data(), uint32_t(data.size())};
    if (ZAM_ctrl(s, 0, REG_CMD_WRITE_DIRECT_BLOCK, &sink) != STATUS_SUCCESS) return "sink";
    return "";
}

// A transfer in flight on one tetrad, held there by the test: commands on the other
// tetrads, from another process through another service, complete meanwhile.
TEST_F(TwoProcessTest, ATransferOnOneTetradHoldsUpNoOtherTetrad) {
    folder_.write("zam.ini", THREE_SERVICE_BOARD);
    Pipe toParent, toChild;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ZAM_Handle s = initAndCapture("REG1");
        // A get from the source into two pages, the second unmapped until the parent lets go.
        const size_t pageSize = size_t(sysconf(_SC_PAGESIZE));
        void *memory = mmap(nullptr, 2 * pageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (!s || memory == MAP_FAILED) {
            EXPECT_TRUE(toParent.send('x'));
            _exit(2);
        }
        stall = Stall{static_cast<char *>(memory) + pageSize, pageSize, toParent.writeEnd.get(), toChild.readEnd.get()};
        struct sigaction action {};
        action.sa_sigaction = stallOnFault;
        action.sa_flags = SA_SIGINFO;
        if (mprotect(stall.page, pageSize, PROT_NONE) != 0 || sigaction(SIGSEGV, &action, nullptr) != 0) {
            EXPECT_TRUE(toParent.send('x'));
            _exit(3);
        }
        // Opening a board waits for the commands in flight, so the parent opens it first.
        EXPECT_TRUE(toParent.send('c'));
        if (toChild.receive(20000) != 'o') _exit(4);
        RegBufferRecord get{PAIR_SOURCE, REG_DIRECT_FIFO_DATA, 0, memory, uint32_t(2 * pageSize)};
        bool ok = ZAM_ctrl(s, 0, REG_CMD_READ_DIRECT_BLOCK, &get) == STATUS_SUCCESS;
        // The stalled transfer went on where it stopped: the source's counter, 0, 1, 2, ...
        for (uint32_t i = 0; ok && i < 2 * pageSize / 4; ++i) {
            uint32_t word;
            std::memcpy(&word, static_cast<char *>(memory) + 4 * i, 4);
            ok = word == i;
        }
        ignoreStatus(ZAM_cleanup()); // the process ends here
        _exit(ok ? 0 : 1);
    }
    ASSERT_EQ(toParent.receive(20000), 'c');
    ZAM_Handle s = initAndCapture("REG0");
    ASSERT_NE(s, 0u);
    EXPECT_TRUE(toChild.send('o'));
    ASSERT_EQ(toParent.receive(20000), 'i') << "the child's transfer did not start";
    auto besides = std::async(std::launch::async, [s] { return commandsBesideTheSource(s); });
    const bool completed = besides.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(toChild.send('g'));
    EXPECT_TRUE(completed) << "commands on other tetrads waited for the source's transfer";
    EXPECT_EQ(besides.get(), "");
    EXPECT_EQ(waitForChild(child), 0);
}

uint32_t nextRandom(uint32_t &seed) {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
}

// The looped-back output's or input's status word; sticky bits or a failed read end the stream.
bool streamStatus(ZAM_Handle s, uint32_t tetrad, uint32_t &word, std::string &problem) {
    RegValueRecord r{tetrad, REG_DIRECT_STATUS, 0};
    if (ZAM_ctrl(s, 0, REG_CMD_READ_DIRECT, &r) != STATUS_SUCCESS) {
        problem = "status word of tetrad " + std::to_string(tetrad) + " unreadable";
        return false;
    }
    word = r.value;
    if (word & STATUS_WORD_STICKY) problem = "tetrad " + std::to_string(tetrad) + " over- or underflowed";
    return problem.empty();
}

// Two putters, each a stream of 32-bit words: its number in the top bits, then 0, 1, 2, ...
constexpr uint32_t PUTTERS = 2;
constexpr uint32_t WORDS_PER_PUTTER = 1u << 17;
constexpr uint32_t PUTTER_SHIFT = 28;
constexpr uint32_t RING_WORDS = PAIR_RING_BYTES / 4;
constexpr auto STREAM_DEADLINE = std::chrono::seconds(60);

// Puts putter `putter`'s stream into the looped-back output, in blocks of up to a quarter of
// the ring and in single words, and only while its status word shows it less than half full:
// with the other putter's block in flight too, nothing can overflow. Empty when all went in.
std::string putStream(ZAM_Handle s, uint32_t putter) {
    std::string problem;
    std::vector<uint32_t> chunk(RING_WORDS / 4);
    uint32_t seed = 7 + putter;
    const auto deadline = std::chrono::steady_clock::now() + STREAM_DEADLINE;
    for (uint32_t sent = 0; sent < WORDS_PER_PUTTER;) {
        uint32_t word;
        if (!streamStatus(s, LOOPBACK_OUTPUT, word, problem)) return problem;
        if (word & STATUS_WORD_FIFO_HALF_FULL) {
            if (std::chrono::steady_clock::now() > deadline)
                return "the ring stayed half full at word " + std::to_string(sent);
            sched_yield();
            continue;
        }
        const uint32_t words = std::min(1 + nextRandom(seed) % uint32_t(chunk.size()), WORDS_PER_PUTTER - sent);
        for (uint32_t i = 0; i < words; ++i) chunk[i] = putter << PUTTER_SHIFT | (sent + i);
        if (words == 1) {
            RegValueRecord w{LOOPBACK_OUTPUT, REG_DIRECT_FIFO_DATA, chunk[0]};
            if (ZAM_ctrl(s, 0, REG_CMD_WRITE_DIRECT, &w) != STATUS_SUCCESS)
                return "word put at word " + std::to_string(sent);
        } else {
            RegBufferRecord put{LOOPBACK_OUTPUT, REG_DIRECT_FIFO_DATA, 0, chunk.data(), 4 * words};
            if (ZAM_ctrl(s, 0, REG_CMD_WRITE_DIRECT_BLOCK, &put) != STATUS_SUCCESS)
                return "block put at word " + std::to_string(sent);
        }
        sent += words;
    }
    return "";
}

// Gets both streams from the looped-back input, never more than its status word shows it
// holds; empty when every word of both arrived once, each stream in order, and nothing more.
std::string getStreams(ZAM_Handle s) {
    std::string problem;
    std::vector<uint32_t> chunk(RING_WORDS / 2);
    uint32_t next[PUTTERS] = {};
    uint32_t seed = 11;
    const auto deadline = std::chrono::steady_clock::now() + STREAM_DEADLINE;
    auto check = [&next](const uint32_t *words, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t putter = words[i] >> PUTTER_SHIFT, sequence = words[i] & ((1u << PUTTER_SHIFT) - 1);
            if (putter >= PUTTERS || sequence != next[putter])
                return "word " + std::to_string(sequence) + " of putter " + std::to_string(putter) + " out of place";
            ++next[putter];
        }
        return std::string();
    };
    for (uint32_t got = 0; got < PUTTERS * WORDS_PER_PUTTER;) {
        uint32_t word;
        if (!streamStatus(s, LOOPBACK_INPUT, word, problem)) return problem;
        uint32_t words = 0;
        if (word & STATUS_WORD_FIFO_HALF_FULL) { // holds half a ring
            words = std::min(1 + nextRandom(seed) % uint32_t(chunk.size()), PUTTERS * WORDS_PER_PUTTER - got);
        } else if (!(word & STATUS_WORD_FIFO_EMPTY)) { // holds a word
            words = 1;
        } else if (std::chrono::steady_clock::now() > deadline) {
            return "only " + std::to_string(got) + " words arrived";
        } else {
            sched_yield();
            continue;
        }
        if (words == 1) {
            RegValueRecord r{LOOPBACK_INPUT, REG_DIRECT_FIFO_DATA, 0};
            if (ZAM_ctrl(s, 0, REG_CMD_READ_DIRECT, &r) != STATUS_SUCCESS)
                return "word get at word " + std::to_string(got);
            chunk[0] = r.value;
        } else {
            RegBufferRecord get{LOOPBACK_INPUT, REG_DIRECT_FIFO_DATA, 0, chunk.data(), 4 * words};
            if (ZAM_ctrl(s, 0, REG_CMD_READ_DIRECT_BLOCK, &get) != STATUS_SUCCESS)
                return "block get at word " + std::to_string(got);
        }
        if (problem = check(chunk.data(), words); !problem.empty()) return problem;
        got += words;
    }
    uint32_t word;
    if (!streamStatus(s, LOOPBACK_INPUT, word, problem)) return problem;
    return word == STATUS_WORD_FIFO_EMPTY ? "" : "words left over after the streams";
}

ZAM_Handle captureAlso(const char *service) {
    uint32_t mode = ZAM_MODE_FULL;
    return ZAM_capture(ZAM_open(0, 1, 0), 0, &mode, service, 10000);
}

// Two putters and a getter on the two tetrads of the loopback pair at once, each through
// its own service: every word arrives, once and in order.
TEST_F(TwoProcessTest, TheLoopbackStaysExactUnderConcurrentPutsAndGets) {
    folder_.write("zam.ini", THREE_SERVICE_BOARD);
    for (const bool putterInAnotherProcess : {true, false}) {
        SCOPED_TRACE(putterInAnotherProcess ? "a putter in another process" : "all in one process");
        pid_t child = -1;
        if (putterInAnotherProcess) {
            child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ZAM_Handle s = initAndCapture("REG1");
                const std::string problem = s ? putStream(s, 0) : "no service";
                if (!problem.empty()) std::fprintf(stderr, "putter 0: %s\n", problem.c_str());
                ignoreStatus(ZAM_cleanup()); // the process ends here
                _exit(problem.empty() ? 0 : 1);
            }
        }
        ZAM_Handle getter = initAndCapture("REG0");
        ZAM_Handle putters[PUTTERS] = {0, captureAlso("REG2")};
        if (!putterInAnotherProcess) putters[0] = captureAlso("REG1");
        const uint32_t firstHere = putterInAnotherProcess ? 1 : 0;
        ASSERT_NE(getter, 0u);
        for (uint32_t p = firstHere; p < PUTTERS; ++p) ASSERT_NE(putters[p], 0u);
        std::vector<std::future<std::string>> puts;
        for (uint32_t p = firstHere; p < PUTTERS; ++p)
            puts.push_back(std::async(std::launch::async, [&putters, p] { return putStream(putters[p], p); }));
        EXPECT_EQ(getStreams(getter), "");
        for (auto &put : puts) EXPECT_EQ(put.get(), "");
        if (child > 0) {
            EXPECT_EQ(waitForChild(child), 0);
        }
        ignoreStatus(ZAM_cleanup()); // tear-down of each round
    }
}

} // namespace

namespace {

// A process with a board open and a service captured holds objects of the shell and of the
// driver, each with its own copy of the kernel library: a fork must still go through, and
// the child must be able to use the board.
TEST_F(TwoProcessTest, AProcessWithTheBoardAndItsServiceOpenForks) {
    const int verdict = inChildProcess([] {
        ::alarm(20); // a fork that hangs ends here, as SIGALRM, instead of holding up the suite
        ZAM_Handle s = initAndCapture();
        if (!s) return 2;
        pid_t child = fork();
        if (child < 0) return 3;
        if (child == 0) {
            RegValueRecord w{0, SHARED_REGISTER, 0x4321};
            _exit(ZAM_ctrl(s, 0, REG_CMD_WRITE_INDIRECT, &w) == STATUS_SUCCESS ? 0 : 1);
        }
        if (waitForChild(child) != 0) return 4;
        RegValueRecord r{0, SHARED_REGISTER, 0};
        const bool seen = ZAM_ctrl(s, 0, REG_CMD_READ_INDIRECT, &r) == STATUS_SUCCESS && r.value == 0x4321;
        ignoreStatus(ZAM_cleanup()); // the process ends here
        return seen ? 0 : 5;
    });
    EXPECT_EQ(verdict, 0);
}

} // namespace
