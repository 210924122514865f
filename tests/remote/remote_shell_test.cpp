// Remote boards through the shell: zamd on the built-in board, a zam.ini naming it, and the
// shell's C interface, pel_cli and client processes on the loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cutting_relay.h"
#include "page_buffer.h"
#include "reg_commands.h"
#include "unique_fd.h"
#include "zam.h"
#include "zamd_process.h"

namespace remote_test {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

constexpr char CLIENTS[] = "[client.alice]\nsubject = CN=alice,O=Bench Lab\naccess = full\n"
                           "[client.bob]\nsubject = CN=bob,O=Bench Lab\naccess = read-only\n";
// No such file: the shell serves its built-in board, the board zamd serves too.
constexpr char LOCAL_BOARD[] = "/nonexistent/zam.ini";
constexpr uint32_t LOOPBACK_OUTPUT = 1, LOOPBACK_INPUT = 3, COUNTER_SOURCE = 5;
constexpr uint32_t LOOPBACK_FIFO_BYTES = 32768;

bool isRemoteFailure(Status s) {
    return s == STATUS_REMOTE_UNAVAILABLE || s == STATUS_REMOTE_TIMEOUT || s == STATUS_REMOTE_REFUSED ||
           s == STATUS_REMOTE_BROKEN;
}

class RemoteShellTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(zamd.running()) << zamd.log(); }
    void TearDown() override { ignoreStatus(ZAM_cleanup()); } // cleanup always answers success

    // ZAM_init with `config`, the first board opened and "REG0" captured, as the dialog does.
    void openReg0(const std::string &config, uint32_t mode = ZAM_MODE_FULL) {
        uint32_t count = 0;
        EXPECT_EQ(ZAM_init(config.c_str(), &count), STATUS_SUCCESS) << config;
        ASSERT_EQ(count, 1u);
        board = ZAM_open(0, 1, 0);
        ASSERT_NE(board, 0u) << zamd.log();
        service = ZAM_capture(board, 0, &mode, "REG0", 10000);
        ASSERT_NE(service, 0u) << zamd.log();
        grantedMode = mode;
    }

    Status read(uint32_t tetrad, uint32_t reg, uint32_t &value) { return readOn(service, tetrad, reg, value); }
    static Status readOn(ZAM_Handle on, uint32_t tetrad, uint32_t reg, uint32_t &value) {
        RegValueRecord r{tetrad, reg, value};
        const Status s = ZAM_ctrl(on, 0, REG_CMD_READ_INDIRECT, &r);
        value = r.value;
        return s;
    }
    Status write(uint32_t tetrad, uint32_t reg, uint32_t value) {
        RegValueRecord r{tetrad, reg, value};
        return ZAM_ctrl(service, 0, REG_CMD_WRITE_INDIRECT, &r);
    }
    Status block(uint32_t command, uint32_t tetrad, void *buffer, uint32_t size) {
        RegBufferRecord r{tetrad, REG_DIRECT_FIFO_DATA, 0, buffer, size};
        return ZAM_ctrl(service, 0, command, &r);
    }

    ZamdProcess zamd{CLIENTS};
    ZAM_Handle board = 0, service = 0;
    uint32_t grantedMode = 0;
};

TEST_F(RemoteShellTest, TheDialogsClientSequenceSeesTheServersBoard) {
    uint32_t count = 0;
    ASSERT_EQ(ZAM_init(zamd.clientZamIni("alice", "number = 7\n").c_str(), &count), STATUS_SUCCESS);
    ASSERT_EQ(count, 1u);
    uint32_t id = 0;
    ASSERT_EQ(ZAM_lidList(&id, 1, &count), STATUS_SUCCESS);
    EXPECT_EQ(id, 7u) << "the board number is the shell's own";
    ZAM_BoardInfo info{};
    info.size = ZAM_BOARD_INFO_SIZE;
    ASSERT_EQ(ZAM_getInfo(id, &info), STATUS_SUCCESS);
    EXPECT_STREQ(info.name, "Simulated board");
    EXPECT_EQ(info.identity, 0x5A010001u);
    EXPECT_EQ(info.pid, 1001u);
    EXPECT_EQ(info.reserved, 7u);

    board = ZAM_open(id, 1, 0);
    ASSERT_NE(board, 0u);
    ZAM_ServiceEntry entries[2] = {};
    ASSERT_EQ(ZAM_serviceList(board, 0, entries, 0, &count), STATUS_TOO_SMALL);
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(ZAM_serviceList(board, 0, entries, 2, &count), STATUS_SUCCESS);
    EXPECT_STREQ(entries[0].name, "REG0");
    EXPECT_EQ(entries[0].attribute, 15u);
    uint32_t mode = ZAM_MODE_FULL;
    service = ZAM_capture(board, 0, &mode, "REG0", 10000);
    ASSERT_NE(service, 0u);
    EXPECT_EQ(mode, ZAM_MODE_FULL);
    uint32_t unknownMode = ZAM_MODE_FULL;
    EXPECT_EQ(ZAM_capture(board, 0, &unknownMode, "REG9", 10000), 0u);

    const uint32_t expectedTypes[8] = {0x01, 0x02, 0x03, 0x41, 0x00, 0x5A, 0x03, 0x02};
    for (uint32_t t = 0; t < 8; ++t) {
        uint32_t type = 0;
        EXPECT_EQ(read(t, REG_INDIRECT_TYPE_ID, type), STATUS_SUCCESS);
        EXPECT_EQ(type, expectedTypes[t]) << t;
    }
    uint32_t value = 0;
    EXPECT_EQ(write(2, 0x2A0, 0xC0DE), STATUS_SUCCESS);
    EXPECT_EQ(read(2, 0x2A0, value), STATUS_SUCCESS);
    EXPECT_EQ(value, 0xC0DEu);
    EXPECT_EQ(read(6, 0x2F0, value), STATUS_REGISTER_FAULT) << "the board's own Status comes back";
    EXPECT_EQ(read(9, 0x100, value), STATUS_NO_SUCH_TETRAD);

    // The loopback, byte for byte, and the external counter over several chunks.
    std::vector<uint8_t> out(LOOPBACK_FIFO_BYTES), in(LOOPBACK_FIFO_BYTES);
    std::mt19937 random(7);
    for (uint8_t &b : out) b = uint8_t(random());
    EXPECT_EQ(block(REG_CMD_WRITE_DIRECT_BLOCK, LOOPBACK_OUTPUT, out.data(), 1000), STATUS_SUCCESS);
    EXPECT_EQ(block(REG_CMD_WRITE_DIRECT_BLOCK, LOOPBACK_OUTPUT, out.data() + 1000, LOOPBACK_FIFO_BYTES - 1000),
              STATUS_SUCCESS);
    EXPECT_EQ(block(REG_CMD_READ_DIRECT_BLOCK, LOOPBACK_INPUT, in.data(), LOOPBACK_FIFO_BYTES), STATUS_SUCCESS);
    EXPECT_EQ(in, out);
    EXPECT_EQ(block(REG_CMD_READ_DIRECT_BLOCK, LOOPBACK_INPUT, in.data(), 8), STATUS_FIFO_UNDERFLOW);
    std::vector<uint32_t> counter((3u << 20) / 4 + 5);
    ASSERT_EQ(block(REG_CMD_READ_DIRECT_BLOCK, COUNTER_SOURCE, counter.data(), uint32_t(counter.size() * 4)),
              STATUS_SUCCESS);
    for (size_t i = 1; i < counter.size(); ++i) ASSERT_EQ(counter[i], counter[0] + i) << i;

    EXPECT_EQ(ZAM_release(service, 0), STATUS_SUCCESS);
    EXPECT_EQ(ZAM_close(board), STATUS_SUCCESS);
    EXPECT_EQ(ZAM_cleanup(), STATUS_SUCCESS);
}

// The same table of bad, released and closed handles on a local board and on the remote one.
TEST_F(RemoteShellTest, BrokenHandlesAnswerAsOnALocalBoard) {
    for (const std::string &config : {std::string(LOCAL_BOARD), zamd.clientZamIni("alice")}) {
        SCOPED_TRACE(config);
        openReg0(config);
        if (HasFatalFailure()) return;
        uint32_t value = 0x77;
        for (ZAM_Handle bad : {ZAM_Handle(0), ZAM_Handle(0xFFFFFFFF), service + 1000, board}) {
            EXPECT_EQ(readOn(bad, 0, REG_INDIRECT_TYPE_ID, value), STATUS_INVALID_HANDLE) << bad;
            EXPECT_EQ(ZAM_release(bad, 0), STATUS_INVALID_HANDLE) << bad;
        }
        uint32_t count = 99;
        EXPECT_EQ(ZAM_serviceList(service, 0, nullptr, 0, &count), STATUS_INVALID_HANDLE);
        EXPECT_EQ(count, 99u);
        EXPECT_EQ(ZAM_close(service), STATUS_INVALID_HANDLE);
        EXPECT_EQ(ZAM_release(service, 0), STATUS_SUCCESS);
        EXPECT_EQ(read(0, REG_INDIRECT_TYPE_ID, value), STATUS_INVALID_HANDLE);
        EXPECT_EQ(ZAM_release(service, 0), STATUS_INVALID_HANDLE);
        uint32_t mode = ZAM_MODE_FULL;
        const ZAM_Handle again = ZAM_capture(board, 0, &mode, "REG0", 10000);
        ASSERT_NE(again, 0u);
        EXPECT_NE(again, service);
        EXPECT_EQ(ZAM_close(board), STATUS_SUCCESS);
        EXPECT_EQ(readOn(again, 0, REG_INDIRECT_TYPE_ID, value), STATUS_INVALID_HANDLE);
        EXPECT_EQ(ZAM_close(board), STATUS_INVALID_HANDLE);
        EXPECT_EQ(ZAM_serviceList(board, 0, nullptr, 0, &count), STATUS_INVALID_HANDLE);
        EXPECT_EQ(value, 0x77u) << "no failed call wrote the record";
        EXPECT_EQ(ZAM_cleanup(), STATUS_SUCCESS);
    }
}

struct CliRun {
    int status;
    std::string out, err;
};

CliRun cli(const std::string &folder, const std::string &environment, const std::string &arguments) {
    const std::string errFile = folder + "/cli.err";
    const std::string command =
        "cd '" + folder + "' && " + environment + " '" PEL_CLI_PATH "' " + arguments + " 2>'" + errFile + "'";
    CliRun run{-1, {}, {}};
    std::FILE *pipe = ::popen(command.c_str(), "r");
    if (!pipe) return run;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) run.out.append(chunk, n);
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.err = readText(errFile);
    return run;
}

// A transfer's line without its time and rate, which differ from run to run.
std::string withoutTimes(const std::string &out) {
    const size_t in = out.find(" bytes in ");
    return in == std::string::npos ? out : out.substr(0, in) + " bytes\n";
}

TEST_F(RemoteShellTest, PelCliGivesTheSameResultsAsOnTheLocalBoard) {
    const char *const sequence[] = {
        "info",
        "write 0 210 BEEF",
        "read 0 210",
        "read 6 2F0",
        "read 7 999",
        "status 1",
        "test 6 2F1 0",
        "put 1 --pattern 16",
        "status 3",
        "get 3 --file got.bin",
        "get 3 --size 16 --file under.bin",
        "put 7 --size 9000",
        "get 5 --size 100000 --file counter.bin",
    };
    // The local board in a namespace of its own, apart from the board zamd serves.
    const std::string local = "PEL_OBJECT_NAMESPACE=local_" + std::to_string(::getpid());
    const std::string remote = "--config '" + zamd.clientZamIni("alice") + "'";
    for (const char *arguments : sequence) {
        // No --config, and no zam.ini in the folder: the built-in board.
        const CliRun a = cli(zamd.folder(), local, arguments);
        const std::string localFile = readText(zamd.folder() + "/got.bin");
        const CliRun b = cli(zamd.folder(), "", remote + " " + arguments);
        EXPECT_EQ(b.status, a.status) << arguments << "\n" << b.err;
        EXPECT_EQ(withoutTimes(b.out), withoutTimes(a.out)) << arguments;
        EXPECT_EQ(b.err, a.err) << arguments;
        EXPECT_EQ(readText(zamd.folder() + "/got.bin"), localFile) << arguments;
    }
    EXPECT_EQ(readText(zamd.folder() + "/got.bin").size(), LOOPBACK_FIFO_BYTES);
}

// Refusals the shell sees: the board is listed, the server says no, nothing is opened.
TEST_F(RemoteShellTest, ClientsTheServerDoesNotAdmitGetNoBoard) {
    writeText(zamd.folder() + "/empty.pem", "");
    const std::string noCertificate = zamd.folder() + "/zam-nobody.ini";
    writeText(noCertificate, "[board.lab]\nremote = localhost:" + std::to_string(zamd.port()) +
                                 "\nca = ca.crt\ncertificate = empty.pem\nkey = empty.pem\n");
    struct Case {
        const char *what;
        std::string config;
        Status expected;
    };
    const Case cases[] = {
        {"no client certificate", noCertificate, STATUS_REMOTE_UNAVAILABLE},
        {"a certificate of another CA", zamd.clientZamIni("mallory"), STATUS_REMOTE_UNAVAILABLE},
        {"a subject not admitted", zamd.clientZamIni("carol"), STATUS_REMOTE_REFUSED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t count = 0;
        CaptureStderr();
        const Status status = ZAM_init(c.config.c_str(), &count);
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(status, c.expected);
        EXPECT_EQ(count, 1u) << "still listed, so that a later open can try again";
        EXPECT_NE(err.find("cannot list the server's boards"), std::string::npos) << err;
        EXPECT_EQ(ZAM_open(0, 1, 0), 0u);
        ignoreStatus(ZAM_cleanup()); // cleanup always answers success
    }
    EXPECT_NE(zamd.log().find("refused ListBoards from"), std::string::npos) << zamd.log();
}

TEST_F(RemoteShellTest, AReadOnlyClientReadsButItsWritesAreRefused) {
    openReg0(zamd.clientZamIni("bob"), ZAM_MODE_FULL);
    EXPECT_EQ(grantedMode, ZAM_MODE_READ_ONLY) << "the mode the server granted";
    uint32_t value = 0;
    EXPECT_EQ(read(0, REG_INDIRECT_TYPE_ID, value), STATUS_SUCCESS);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(write(0, 0x230, 0x1234), STATUS_ACCESS_DENIED);
    std::vector<uint8_t> data(4096, 0x5A);
    EXPECT_EQ(block(REG_CMD_WRITE_DIRECT_BLOCK, LOOPBACK_OUTPUT, data.data(), uint32_t(data.size())),
              STATUS_ACCESS_DENIED);
    EXPECT_EQ(read(0, 0x230, value), STATUS_SUCCESS);
    EXPECT_EQ(value, 0u) << "the refused write did not reach the board";
}

// One process's threads on one remote service, as on a local board: each keeps its own
// register while boards are opened, captured and closed by the others on the same connection.
TEST_F(RemoteShellTest, ThreadsShareARemoteBoardSafely) {
    openReg0(zamd.clientZamIni("alice"));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; i < 50; ++i) {
                uint32_t value = 0;
                if (write(t, 0x200 + t, i) != STATUS_SUCCESS || read(t, 0x200 + t, value) != STATUS_SUCCESS ||
                    value != i)
                    ++failures;
                const ZAM_Handle again = ZAM_open(0, 1, 0);
                uint32_t mode = ZAM_MODE_READ_ONLY;
                const ZAM_Handle h = again ? ZAM_capture(again, 0, &mode, "REG0", 0) : 0;
                if (h == 0 || ZAM_close(again) != STATUS_SUCCESS) ++failures;
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

// Whether the page at `offset` of `buffer` has been written: the kernel says, without a read
// of the bytes another thread is writing.
bool pageTouched(const kernel::PageBuffer &buffer, size_t offset) {
    unsigned char resident = 0;
    auto *page = static_cast<char *>(buffer.data()) + offset;
    return ::mincore(page, 1, &resident) == 0 && (resident & 1);
}

TEST_F(RemoteShellTest, AServerKilledDuringABlockGivesAnErrorAndTheNextOpenWorksOnItsRestart) {
    openReg0(zamd.clientZamIni("alice"));
    constexpr uint32_t BLOCK = 64u << 20;
    kernel::PageBuffer buffer = kernel::PageBuffer::allocate(BLOCK);
    ASSERT_TRUE(buffer);
    Status status = STATUS_SUCCESS;
    std::thread transfer([&] { status = block(REG_CMD_READ_DIRECT_BLOCK, COUNTER_SOURCE, buffer.data(), BLOCK); });
    // Once 8 MiB have come, the server stops where it is and is killed there.
    bool midway = false;
    for (int i = 0; i < 60000 && !midway; ++i) {
        midway = pageTouched(buffer, 8u << 20);
        if (!midway) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    zamd.pause();
    const bool whole = pageTouched(buffer, BLOCK - 4096);
    zamd.kill();
    transfer.join();
    ASSERT_TRUE(midway) << "the transfer never got going";
    ASSERT_FALSE(whole) << "the block was all there before the server stopped";
    EXPECT_TRUE(isRemoteFailure(status)) << std::hex << status;

    // The shell's handles name the old server's tokens; a new open reaches the new server.
    ASSERT_TRUE(zamd.restart()) << zamd.log();
    uint32_t value = 0;
    EXPECT_NE(read(0, REG_INDIRECT_TYPE_ID, value), STATUS_SUCCESS);
    ignoreStatus(ZAM_close(board)); // its server tokens died with the old server
    board = ZAM_open(0, 1, 0);
    ASSERT_NE(board, 0u) << zamd.log();
    uint32_t mode = ZAM_MODE_FULL;
    service = ZAM_capture(board, 0, &mode, "REG0", 10000);
    ASSERT_NE(service, 0u);
    EXPECT_EQ(read(0, REG_INDIRECT_TYPE_ID, value), STATUS_SUCCESS);
    EXPECT_EQ(value, 1u);
}

// Blocks below the striping threshold, at it, and of no whole number of chunks, over one
// connection and over several: each comes whole, the external source's counter as a local
// read gives it.
TEST_F(RemoteShellTest, BlocksComeWholeOverEveryNumberOfConnections) {
    constexpr uint32_t MIB = 1u << 20;
    const uint32_t sizes[] = {MIB + 3, 4 * MIB, 9 * MIB + 6};
    const char *connections[] = {"connections = 1\n", "connections = 3\n", "", "connections = 16\n"};
    kernel::PageBuffer buffer = kernel::PageBuffer::allocate(sizes[2] + 1);
    ASSERT_TRUE(buffer);
    for (const char *key : connections) {
        SCOPED_TRACE(*key ? key : "the default");
        openReg0(zamd.clientZamIni("alice", key));
        if (HasFatalFailure()) return;
        for (uint32_t size : sizes) {
            SCOPED_TRACE(size);
            std::memset(buffer.data(), 0xAA, sizes[2] + 1);
            EXPECT_EQ(block(REG_CMD_READ_DIRECT_BLOCK, COUNTER_SOURCE, buffer.data(), size), STATUS_SUCCESS);
            EXPECT_TRUE(continuingCounter(buffer.data(), size));
            EXPECT_EQ(static_cast<unsigned char *>(buffer.data())[size], 0xAA) << "a byte past the block";
        }
        ignoreStatus(ZAM_cleanup()); // cleanup always answers success
    }
}

// Readers of one FIFO at once, remote in stripes, remote in one stream and local: each block
// each of them gets is one contiguous part of the FIFO's stream, as a local block is.
TEST_F(RemoteShellTest, ConcurrentReadersOfOneFifoEachGetContiguousBlocks) {
    struct Reader {
        const char *what;
        std::string config;
        uint32_t size, count;
    };
    const Reader readers[] = {
        {"remote, striped over 4 connections", zamd.clientZamIni("alice", "connections = 4\n"), 6u << 20, 12},
        {"remote, in one stream", zamd.clientZamIni("alice", "connections = 1\n"), 3u << 20, 24},
        {"local", LOCAL_BOARD, 64u << 10, 600},
    };
    std::vector<pid_t> children;
    for (const Reader &r : readers) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::execl(CLIENT_PATH, "remote_shell_client", "counter-blocks", r.config.c_str(),
                    std::to_string(r.size).c_str(), std::to_string(r.count).c_str(), nullptr);
            ::_exit(127);
        }
        ASSERT_GT(child, 0);
        children.push_back(child);
    }
    for (size_t i = 0; i < children.size(); ++i) {
        int status = 0;
        ::waitpid(children[i], &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << readers[i].what << ": blocks broken (their lines are above), status " << status;
    }
}

// On an idle loopback a striped block never fails, neither the first one of a board, which
// opens its stripes' connections, nor those after it on the same connections: looped for as
// long as the test can afford (a failed one names its stripe and why on standard error).
TEST_F(RemoteShellTest, StripedBlocksOnAnIdleLoopbackNeverFail) {
    constexpr uint32_t BLOCK = 16u << 20;
    constexpr int ROUNDS = 40, BLOCKS_PER_BOARD = 4;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    kernel::PageBuffer buffer = kernel::PageBuffer::allocate(BLOCK);
    ASSERT_TRUE(buffer);
    openReg0(zamd.clientZamIni("alice"));
    if (HasFatalFailure()) return;
    int blocks = 0, failed = 0;
    for (int round = 0; round < ROUNDS && std::chrono::steady_clock::now() < deadline; ++round) {
        // A board opened afresh: its first large block opens the stripes' connections again.
        ASSERT_EQ(ZAM_close(board), STATUS_SUCCESS);
        board = ZAM_open(0, 1, 0);
        ASSERT_NE(board, 0u) << zamd.log();
        uint32_t mode = ZAM_MODE_FULL;
        service = ZAM_capture(board, 0, &mode, "REG0", 10000);
        ASSERT_NE(service, 0u) << zamd.log();
        for (int b = 0; b < BLOCKS_PER_BOARD; ++b, ++blocks) {
            const Status status = block(REG_CMD_READ_DIRECT_BLOCK, COUNTER_SOURCE, buffer.data(), BLOCK);
            if (status != STATUS_SUCCESS || !continuingCounter(buffer.data(), BLOCK)) {
                ADD_FAILURE() << "block " << b << " of round " << round << ": status 0x" << std::hex << status
                              << " (its line is above)";
                ++failed;
            }
        }
    }
    EXPECT_EQ(failed, 0) << "of " << blocks << " blocks";
    EXPECT_GE(blocks, BLOCKS_PER_BOARD) << "no round in the time";
}

// One stripe's connection cut part way through a block: the block answers an error, never
// success, and the next block on the same board is whole.
TEST_F(RemoteShellTest, AStripeConnectionCutDuringABlockGivesAnErrorAndTheNextBlockIsWhole) {
    CuttingRelay relay(zamd.port());
    ASSERT_NE(relay.port(), 0);
    openReg0(zamd.clientZamIni("alice", "connections = 4\n", relay.port()));
    if (HasFatalFailure()) return;
    // The board's own connection came first; the stripes' come with the first large block.
    ASSERT_EQ(relay.accepted(), 1u);
    constexpr uint32_t BLOCK = 24u << 20; // 6 MiB on each connection
    kernel::PageBuffer buffer = kernel::PageBuffer::allocate(BLOCK);
    ASSERT_TRUE(buffer);
    relay.cutAfter(2, 2u << 20);
    EXPECT_TRUE(isRemoteFailure(block(REG_CMD_READ_DIRECT_BLOCK, COUNTER_SOURCE, buffer.data(), BLOCK)));
    ASSERT_TRUE(relay.cut()) << "the block was over before the cut";
    EXPECT_EQ(block(REG_CMD_READ_DIRECT_BLOCK, COUNTER_SOURCE, buffer.data(), BLOCK), STATUS_SUCCESS);
    EXPECT_TRUE(continuingCounter(buffer.data(), BLOCK));
    ignoreStatus(ZAM_cleanup()); // while the relay still carries the board's close
}

TEST_F(RemoteShellTest, ARestartedServerIsReachedByTheNextOpen) {
    for (bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed" : "stopped");
        // Long enough for the handshake after the restart on a loaded machine under TSan; the
        // calls while no server listens fail at once.
        openReg0(zamd.clientZamIni("alice", "timeout_ms = 5000\n"));
        if (HasFatalFailure()) return;
        if (killed)
            zamd.kill();
        else
            EXPECT_EQ(zamd.stop(), 0);
        uint32_t value = 0;
        EXPECT_TRUE(isRemoteFailure(read(0, REG_INDIRECT_TYPE_ID, value)));
        EXPECT_EQ(ZAM_open(0, 1, 0), 0u) << "no server to open it";
        ASSERT_TRUE(zamd.restart()) << zamd.log();
        ZAM_Handle again = ZAM_open(0, 1, 0);
        ASSERT_NE(again, 0u);
        uint32_t mode = ZAM_MODE_FULL;
        ZAM_Handle reg = ZAM_capture(again, 0, &mode, "REG0", 10000);
        ASSERT_NE(reg, 0u);
        EXPECT_EQ(readOn(reg, 0, REG_INDIRECT_TYPE_ID, value), STATUS_SUCCESS);
        EXPECT_EQ(ZAM_cleanup(), STATUS_SUCCESS);
    }
}

// A handle of the old server's is no use on the new one, but the call that says so must get
// there: the connection is made anew within a second, not after a backoff of many seconds.
TEST_F(RemoteShellTest, AfterARestartTheNextCallOnAnOldHandleReachesTheNewServerWithinASecond) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr auto WITHIN = std::chrono::milliseconds(3000); // a sanitized handshake takes longer
#else
    constexpr auto WITHIN = std::chrono::milliseconds(1000);
#endif
    openReg0(zamd.clientZamIni("alice"));
    if (HasFatalFailure()) return;
    for (bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed" : "stopped");
        uint32_t value = 0;
        ASSERT_EQ(read(0, REG_INDIRECT_TYPE_ID, value), STATUS_SUCCESS);
        if (killed)
            zamd.kill();
        else
            EXPECT_EQ(zamd.stop(), 0);
        EXPECT_TRUE(isRemoteFailure(read(0, REG_INDIRECT_TYPE_ID, value)));
        ASSERT_TRUE(zamd.restart()) << zamd.log();
        const auto start = std::chrono::steady_clock::now();
        Status status = STATUS_REMOTE_UNAVAILABLE;
        while (status == STATUS_REMOTE_UNAVAILABLE && std::chrono::steady_clock::now() - start < 4 * WITHIN) {
            status = read(0, REG_INDIRECT_TYPE_ID, value);
            if (status == STATUS_REMOTE_UNAVAILABLE) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(status, STATUS_INVALID_HANDLE) << std::hex << status << ": the new server knows no such handle";
        EXPECT_LT(took, WITHIN) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        // The new server's own handles, for the next round.
        ignoreStatus(ZAM_close(board));
        board = ZAM_open(0, 1, 0);
        ASSERT_NE(board, 0u) << zamd.log();
        uint32_t mode = ZAM_MODE_FULL;
        service = ZAM_capture(board, 0, &mode, "REG0", 10000);
        ASSERT_NE(service, 0u);
    }
}

TEST_F(RemoteShellTest, AServerThatStopsAnsweringGivesATimeout) {
    // Long enough for the first open's handshake on a loaded machine (and under TSan).
    openReg0(zamd.clientZamIni("alice", "timeout_ms = 1000\n"));
    zamd.pause();
    uint32_t value = 0;
    EXPECT_EQ(read(0, REG_INDIRECT_TYPE_ID, value), STATUS_REMOTE_TIMEOUT);
    std::vector<uint8_t> data(8u << 20);
    EXPECT_EQ(block(REG_CMD_READ_DIRECT_BLOCK, COUNTER_SOURCE, data.data(), 1u << 20), STATUS_REMOTE_TIMEOUT);
    // A striped block: its stripes' connections never get through their handshake, or their
    // calls no answer. Whichever comes first is the block's answer, never success.
    EXPECT_TRUE(isRemoteFailure(block(REG_CMD_READ_DIRECT_BLOCK, COUNTER_SOURCE, data.data(), 8u << 20)));
    zamd.resume();
    EXPECT_EQ(read(0, REG_INDIRECT_TYPE_ID, value), STATUS_SUCCESS) << "the same handle once it answers again";
}

TEST_F(RemoteShellTest, AServerThatAcceptsButNeverAnswersGivesATimeoutAndTheBoardIsListed) {
    // A listening socket of the test's that nobody ever reads: the kernel accepts for it.
    kernel::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 16), 0);
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr *>(&address), &length), 0);
    const std::string config = zamd.folder() + "/zam-silent.ini";
    writeText(config,
              "[board.silent]\nname = Silent rack\nremote = 127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
                  "\nca = ca.crt\ncertificate = alice.crt\nkey = alice.key\ntimeout_ms = 300\n");
    uint32_t count = 0;
    CaptureStderr();
    EXPECT_EQ(ZAM_init(config.c_str(), &count), STATUS_REMOTE_TIMEOUT);
    const std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("STATUS_REMOTE_TIMEOUT"), std::string::npos) << err;
    ASSERT_EQ(count, 1u);
    ZAM_BoardInfo info{};
    info.size = ZAM_BOARD_INFO_SIZE;
    ASSERT_EQ(ZAM_getInfo(0, &info), STATUS_SUCCESS);
    EXPECT_STREQ(info.name, "Silent rack");
    EXPECT_EQ(info.identity, 0u);
    // The connection that timed out may now fail at once: an error either way, never a hang;
    // a failure of the board list that init said already is not said again.
    CaptureStderr();
    EXPECT_EQ(ZAM_open(0, 1, 0), 0u);
    const std::string openErr = GetCapturedStderr();
    EXPECT_EQ(openErr.find(err), std::string::npos) << openErr;
    if (!openErr.empty()) {
        EXPECT_NE(openErr.find("cannot list the server's boards: status 0xC000045"), std::string::npos) << openErr;
    }
}

std::string runClient(const std::string &arguments) {
    std::string out;
    std::FILE *pipe = ::popen(("'" CLIENT_PATH "' " + arguments).c_str(), "r");
    if (!pipe) return out;
    char chunk[256];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
    ::pclose(pipe);
    return out;
}

TEST_F(RemoteShellTest, OnlyAProcessThatNamesARemoteBoardLoadsGrpc) {
    EXPECT_EQ(runClient(std::string("grpc-loaded ") + LOCAL_BOARD), "grpc not loaded\n");
    EXPECT_EQ(runClient("grpc-loaded '" + zamd.clientZamIni("alice") + "'"), "grpc loaded\n");
}

// VmRSS or VmHWM of a process, in KiB.
uint64_t memoryKiB(pid_t pid, const char *field) {
    const std::string status = readText("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find(field);
    return at == std::string::npos ? 0 : std::stoull(status.substr(at + std::strlen(field) + 1));
}

// Under ThreadSanitizer zamd also symbolizes each new false report on gRPC's callback state that
// a suppression then drops (tests/tsan_suppressions.txt), and keeps what it read for that: many
// of them first come up with many clients at once (no effect in other builds).
#if defined(__SANITIZE_THREAD__)
constexpr uint64_t TSAN_REPORTS_KIB = 64 * 1024; // with the long access history scripts/test.sh asks for
#else
constexpr uint64_t TSAN_REPORTS_KIB = 0;
#endif

TEST_F(RemoteShellTest, SixteenClientProcessesKeepTheirOwnRegisters) {
    constexpr int CLIENTS_AT_ONCE = 16;
    constexpr int ROUNDS = 20;
    constexpr uint64_t CHUNK_KIB = 1024; // the server's largest piece of a block
    // Under AddressSanitizer freed memory waits in a quarantine of 256 MiB: keep it to a
    // chunk, so that zamd's footprint is its own (no effect in other builds).
    const char *asan = std::getenv("ASAN_OPTIONS");
    ::setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":quarantine_size_mb=1").c_str(), 1);
    ASSERT_TRUE(zamd.restart()) << zamd.log();
    const std::string config = zamd.clientZamIni("alice");
    ASSERT_EQ(runClient("registers '" + config + "' 0 1"), ""); // the server has seen a client
    const uint64_t before = memoryKiB(zamd.pid(), "VmRSS:");
    std::vector<pid_t> children;
    for (int n = 0; n < CLIENTS_AT_ONCE; ++n) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::execl(CLIENT_PATH, "remote_shell_client", "registers", config.c_str(), std::to_string(n).c_str(),
                    std::to_string(ROUNDS).c_str(), nullptr);
            ::_exit(127);
        }
        ASSERT_GT(child, 0);
        children.push_back(child);
    }
    int failed = 0;
    for (pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
    EXPECT_EQ(failed, 0) << "clients with a lost or mixed-up value (their lines are above)";
    const uint64_t peak = memoryKiB(zamd.pid(), "VmHWM:");
    EXPECT_LE(peak, before + CLIENTS_AT_ONCE * 4 * CHUNK_KIB + TSAN_REPORTS_KIB) << "before " << before << " KiB";
    // Every register still holds what its own client wrote last.
    openReg0(config);
    for (uint32_t n = 0; n < CLIENTS_AT_ONCE; ++n)
        for (uint32_t k = 0; k < 16; ++k) {
            uint32_t value = 0;
            EXPECT_EQ(read(0, 0x200 + n * 16 + k, value), STATUS_SUCCESS);
            EXPECT_EQ(value, (n << 12 | (ROUNDS - 1) << 4 | k) & 0xFFFF) << n << " " << k;
        }
}

// A remote_shell_client that holds a board and "REG0" (its "hold" mode), its standard input
// and output the test's.
class HeldClient {
public:
    explicit HeldClient(const std::string &config) {
        int in[2] = {-1, -1}, out[2] = {-1, -1};
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        kernel::UniqueFd childIn(in[0]);
        input_.reset(in[1]);
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        output_.reset(out[0]);
        kernel::UniqueFd childOut(out[1]);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::dup2(childIn.get(), 0) < 0 || ::dup2(childOut.get(), 1) < 0) ::_exit(126);
            ::execl(CLIENT_PATH, "remote_shell_client", "hold", config.c_str(), nullptr);
            ::_exit(127);
        }
    }
    ~HeldClient() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    HeldClient(const HeldClient &) = delete;
    HeldClient &operator=(const HeldClient &) = delete;

    // Whether it says it holds them within `seconds`.
    bool held(int seconds = 20) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        std::string said;
        while (pid_ > 0 && said.find("held\n") == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{output_.get(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) != 1) return false;
            char chunk[64];
            const ssize_t n = ::read(output_.get(), chunk, sizeof chunk);
            if (n <= 0) return false;
            said.append(chunk, size_t(n));
        }
        return pid_ > 0;
    }
    bool tell(const std::string &line) const {
        return ::write(input_.get(), line.data(), line.size()) == ssize_t(line.size());
    }
    void kill() const { ::kill(pid_, SIGKILL); }
    // Its exit status, once it has exited; -1 when it was killed.
    int exitStatus() {
        int status = 0;
        if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    kernel::UniqueFd input_, output_;
    pid_t pid_ = -1;
};

// A client that goes without releasing what it holds (killed, gone without a destructor run,
// or exiting: the shell lets go of nothing at exit, where another thread may still be in a
// call) has its handles released by the server as soon as its connection is gone, with one
// line saying so; one that releases first leaves nothing to release. Another client's handles, even of the same
// certificate, stay as they were.
TEST_F(RemoteShellTest, AClientThatGoesWithoutReleasingHasItsHandlesReleased) {
    struct Case {
        const char *how;
        const char *line; // what the client is told; null: SIGKILL
        bool leavesHandles;
    };
    const Case cases[] = {
        {"killed with SIGKILL", nullptr, true},
        {"gone by _exit, no destructor run", "vanish\n", true},
        {"exit() without a release: the connection goes with the process", "exit\n", true},
        {"releases, then exits", "release\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.how);
        ASSERT_TRUE(zamd.restart()) << zamd.log(); // a log of this case's own
        const std::string config = zamd.clientZamIni("alice");
        openReg0(config);
        if (HasFatalFailure()) return;
        HeldClient other(config);
        ASSERT_TRUE(other.held()) << zamd.log();
        if (c.line) {
            ASSERT_TRUE(other.tell(c.line));
            EXPECT_EQ(other.exitStatus(), 0);
        } else {
            other.kill();
        }
        if (c.leavesHandles) {
            EXPECT_TRUE(
                zamd.awaitLogLine({"released 2 handle(s) of 'CN=alice,O=Bench Lab' from ", ": connection closed"}))
                << zamd.log();
        }
        uint32_t value = 0;
        EXPECT_EQ(read(0, REG_INDIRECT_TYPE_ID, value), STATUS_SUCCESS) << "the test's own capture";
        EXPECT_EQ(value, 1u);
        // At its stop the server holds the test's two handles, and no more.
        EXPECT_EQ(zamd.stop(), 0);
        EXPECT_EQ(zamd.logLinesWith({"stopping: released 2 handle(s) still open"}), 1u) << zamd.log();
        EXPECT_EQ(zamd.logLinesWith({"handle(s) of 'CN=alice,O=Bench Lab'"}), c.leavesHandles ? 1u : 0u) << zamd.log();
        ignoreStatus(ZAM_cleanup()); // its server has gone: the closes on the way out fail
    }
}

// A TCP relay on the loopback between the shell and zamd, which the test can cut as a
// network failure would: every connection through it is reset at once, while the server
// stays up. New connections go through as before.
class Relay {
public:
    explicit Relay(int targetPort) : target_(targetPort) {
        listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        int wake[2] = {-1, -1};
        if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(listener_.get(), 16) != 0 ||
            ::getsockname(listener_.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
            ::pipe2(wake, O_CLOEXEC) != 0)
            return;
        wakeRead_.reset(wake[0]);
        wakeWrite_.reset(wake[1]);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~Relay() {
        tell('q');
        if (thread_.joinable()) thread_.join();
    }
    Relay(const Relay &) = delete;
    Relay &operator=(const Relay &) = delete;

    int port() const { return port_; }
    // Resets every connection through the relay.
    void cut() { tell('c'); }

private:
    static sockaddr_in loopback(int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(uint16_t(port));
        return address;
    }
    void tell(char what) const { [[maybe_unused]] ssize_t n = ::write(wakeWrite_.get(), &what, 1); }

    // One thread relays every connection: a register call's bytes at a time fit the loopback's buffers.
    void run() {
        std::vector<std::pair<kernel::UniqueFd, kernel::UniqueFd>> pairs;
        for (;;) {
            std::vector<pollfd> fds{{wakeRead_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
            for (const auto &[a, b] : pairs) {
                fds.push_back({a.get(), POLLIN, 0});
                fds.push_back({b.get(), POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[0].revents) {
                char what = 0;
                if (::read(wakeRead_.get(), &what, 1) != 1 || what == 'q') return;
                for (auto &[a, b] : pairs)
                    for (const kernel::UniqueFd *end : {&a, &b}) {
                        const linger reset{1, 0}; // a close that resets, as a failing network does
                        ::setsockopt(end->get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                    }
                pairs.clear();
                continue;
            }
            const size_t polled = pairs.size(); // a connection accepted now is polled next time round
            if (fds[1].revents & POLLIN) {
                kernel::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                kernel::UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
                const sockaddr_in address = loopback(target_);
                if (client && server &&
                    ::connect(server.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
                    pairs.emplace_back(std::move(client), std::move(server));
            }
            std::vector<size_t> closed;
            for (size_t i = 0; i < polled; ++i) {
                const int ends[2] = {pairs[i].first.get(), pairs[i].second.get()};
                for (int side = 0; side < 2; ++side) {
                    if (!fds[2 + 2 * i + side].revents) continue;
                    char chunk[65536];
                    const ssize_t n = ::read(ends[side], chunk, sizeof chunk);
                    if (n <= 0 || ::send(ends[1 - side], chunk, size_t(n), MSG_NOSIGNAL) != n) {
                        closed.push_back(i);
                        break;
                    }
                }
            }
            for (auto it = closed.rbegin(); it != closed.rend(); ++it) pairs.erase(pairs.begin() + long(*it));
        }
    }

    int target_;
    int port_ = 0;
    kernel::UniqueFd listener_, wakeRead_, wakeWrite_;
    std::thread thread_;
};

// A connection lost while the server stays up: the server releases what the client held
// there, the client's old handles answer an error, and the next open starts afresh.
TEST_F(RemoteShellTest, AfterALostConnectionTheServerReleasesAndTheNextOpenStartsAfresh) {
    Relay relay(zamd.port());
    ASSERT_NE(relay.port(), 0);
    const std::string config = zamd.folder() + "/zam-relay.ini";
    writeText(config, "[board.lab]\nremote = localhost:" + std::to_string(relay.port()) +
                          "\nca = ca.crt\ncertificate = alice.crt\nkey = alice.key\n");
    openReg0(config);
    uint32_t value = 0;
    ASSERT_EQ(read(0, REG_INDIRECT_TYPE_ID, value), STATUS_SUCCESS);
    relay.cut();
    EXPECT_TRUE(zamd.awaitLogLine({"released 2 handle(s) of 'CN=alice,O=Bench Lab' from ", ": connection closed"}))
        << zamd.log();
    CaptureStderr();
    EXPECT_NE(read(0, REG_INDIRECT_TYPE_ID, value), STATUS_SUCCESS) << "a handle of the lost session";
    ignoreStatus(ZAM_close(board)); // its server tokens went with the session
    board = ZAM_open(0, 1, 0);
    GetCapturedStderr();
    ASSERT_NE(board, 0u) << zamd.log();
    uint32_t mode = ZAM_MODE_FULL;
    service = ZAM_capture(board, 0, &mode, "REG0", 10000);
    ASSERT_NE(service, 0u) << zamd.log();
    EXPECT_EQ(read(0, REG_INDIRECT_TYPE_ID, value), STATUS_SUCCESS);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(ZAM_cleanup(), STATUS_SUCCESS) << "closed through the relay while it stands";
}

// A test process that dies without its destructors (a sanitizer aborting it) leaves no
// server behind.
// Plain text on the loopback: a name passes when every address it resolves to is on the
// loopback, and one that begins "127." but resolves nowhere (or anywhere else) is refused.
TEST(RemotePlainTextTest, GoesOnlyToANameWhoseEveryAddressIsOnTheLoopback) {
    ZamdProcess zamd(CLIENTS, "insecure_plaintext_on_loopback = yes\n");
    ASSERT_TRUE(zamd.running()) << zamd.log();
    struct Case {
        const char *host;
        Status init;
        const char *line; // in the shell's message, when refused
    };
    const Case cases[] = {
        {"localhost", STATUS_SUCCESS, nullptr},
        {"127.0.0.1", STATUS_SUCCESS, nullptr},
        {"127.0.0.1.invalid", STATUS_CONFIG_ERROR, "plain text is allowed on the loopback only"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host);
        const std::string path = zamd.folder() + "/zam-plain.ini";
        writeText(path, "[board.lab]\nremote = " + std::string(c.host) + ":" + std::to_string(zamd.port()) +
                            "\ninsecure_plaintext = yes\n");
        uint32_t count = 0;
        CaptureStderr();
        EXPECT_EQ(ZAM_init(path.c_str(), &count), c.init);
        const std::string said = GetCapturedStderr();
        if (c.line) {
            EXPECT_NE(said.find(c.line), std::string::npos) << said;
        } else {
            const ZAM_Handle board = ZAM_open(0, 1, 0);
            EXPECT_NE(board, 0u) << said << zamd.log();
            EXPECT_EQ(board ? ZAM_close(board) : STATUS_SUCCESS, STATUS_SUCCESS);
        }
        ignoreStatus(ZAM_cleanup()); // cleanup always answers success
    }
}

TEST(ZamdProcessTest, ATestThatDiesTakesItsServerAlong) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ZamdProcess zamd(CLIENTS);
        const std::string line = std::to_string(zamd.running() ? zamd.pid() : 0) + " " + zamd.folder() + "\n";
        if (::write(ends[1], line.data(), line.size()) < 0) ::_exit(1);
        ::raise(SIGKILL);
    }
    ::close(ends[1]);
    char text[512] = {};
    const ssize_t got = ::read(ends[0], text, sizeof text - 1);
    ::close(ends[0]);
    ::waitpid(child, nullptr, 0);
    ASSERT_GT(got, 0);
    const pid_t server = std::atoi(text);
    const std::string folder = std::string(text).substr(std::string(text).find(' ') + 1);
    std::filesystem::remove_all(folder.substr(0, folder.find('\n')));
    ASSERT_GT(server, 0) << "the server did not start";
    bool gone = false;
    for (int i = 0; i < 2000 && !gone; ++i) {
        const std::string stat = readText("/proc/" + std::to_string(server) + "/stat");
        const size_t end = stat.rfind(')');
        gone = stat.empty() || (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'Z');
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(gone) << "zamd " << server << " outlived its test";
    if (!gone) ::kill(server, SIGKILL);
}

} // namespace
} // namespace remote_test
