// Processes on the same simulated board: one board state, kept from one process to the
// next, and the driver's named mutex ordering their commands.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "named_mutex.h"
#include "private_folder.h"
#include "unique_fd.h"
#include "reg_commands.h"
#include "zam.h"
#include "zam_test_support.h"

namespace {

constexpr uint32_t LOOPBACK_OUTPUT = 1;
constexpr uint32_t LOOPBACK_INPUT = 3;
constexpr uint32_t SHARED_REGISTER = 0x2A0;
constexpr size_t BLOCK_BYTES = 4096;
constexpr uint32_t STATUS_WORD_FIFO_EMPTY = 1u << 0;

// A pipe between parent and child.
struct Pipe {
    kernel::UniqueFd readEnd, writeEnd;
    Pipe() {
        int fd[2] = {-1, -1};
        EXPECT_EQ(pipe(fd), 0);
        readEnd.reset(fd[0]);
        writeEnd.reset(fd[1]);
    }
    void send(char c) const { ASSERT_EQ(write(writeEnd.get(), &c, 1), 1); }
    // The next byte, or 0 when none arrives within the time.
    char receive(int timeoutMs) const {
        pollfd p{readEnd.get(), POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) return 0;
        char c = 0;
        return read(readEnd.get(), &c, 1) == 1 ? c : 0;
    }
};

ZAM_Handle initAndCapture() {
    uint32_t count = 0;
    if (ZAM_init("zam.ini", &count) != STATUS_SUCCESS || count != 1) return 0;
    ZAM_Handle board = ZAM_open(0, 1, 0);
    uint32_t mode = ZAM_MODE_FULL;
    return ZAM_capture(board, 0, &mode, "REG0", 10000);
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
    void TearDown() override { ZAM_cleanup(); }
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
        toParent.send(ok ? 'w' : 'x');
        char answer = toChild.receive(20000);
        // The parent wrote back into the register; this process sees it too.
        RegValueRecord r{0, SHARED_REGISTER, 0};
        ok = answer == 'r' && ZAM_ctrl(s, 0, REG_CMD_READ_INDIRECT, &r) == STATUS_SUCCESS && r.value == 0x1234;
        ZAM_cleanup();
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
    toChild.send('r');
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
        ZAM_cleanup();
        return ok ? 0 : 1;
    }), 0);

    EXPECT_EQ(inChildProcess([] {
        ZAM_Handle s = initAndCapture();
        if (!s) return 1;
        RegValueRecord r{0, SHARED_REGISTER, 0};
        if (ZAM_ctrl(s, 0, REG_CMD_READ_INDIRECT, &r) != STATUS_SUCCESS || r.value != 0xBEEF) return 2;
        std::vector<uint8_t> got(BLOCK_BYTES);
        RegBufferRecord get{LOOPBACK_INPUT, REG_DIRECT_FIFO_DATA, 0, got.data(), uint32_t(got.size())};
        if (ZAM_ctrl(s, 0, REG_CMD_READ_DIRECT_BLOCK, &get) != STATUS_SUCCESS || got != pattern()) return 3;
        ZAM_cleanup();
        return 0;
    }), 0);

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
                           ZAM_ctrl(s, 0, REG_CMD_READ_DIRECT, &status) == STATUS_SUCCESS && (status.value & STATUS_WORD_FIFO_EMPTY) != 0;
        ZAM_cleanup();
        return fresh ? 0 : 1;
    }), 0);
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
        toParent.send(s ? 'c' : 'x');
        if (toChild.receive(20000) != 'g') _exit(2);
        RegValueRecord w{0, SHARED_REGISTER, 0x5555};
        Status status = ZAM_ctrl(s, 0, REG_CMD_WRITE_INDIRECT, &w);
        toParent.send(status == STATUS_SUCCESS ? 'd' : 'x');
        ZAM_cleanup();
        _exit(0);
    }
    ASSERT_EQ(toParent.receive(20000), 'c');
    {
        kernel::NamedMutexLock hold(serviceMutex.get());
        toChild.send('g');
        EXPECT_EQ(toParent.receive(300), 0) << "the child's command ran while the service mutex was held";
    }
    EXPECT_EQ(toParent.receive(20000), 'd');
    EXPECT_EQ(waitForChild(child), 0);
}

} // namespace
