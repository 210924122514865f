// The shell through its C interface, with the real liblarvon.so on the built-in board.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "board_model.h"
#include "reg_commands.h"
#include "zam.h"
#include "zam_test_support.h"

namespace {

// Drives the shell through its C calls on the built-in board, in the order a client needs: init,
// open, capture, commands, then release, close and cleanup. Many tests start with captureReg0,
// which goes as far as the capture and leaves the board handle in board_; readIndirect and block
// then pack their arguments into records for ZAM_ctrl. The single-threaded tests check answers and
// that refused calls leave outputs alone. Where handles go while other threads send on them, a
// command may answer success or STATUS_INVALID_HANDLE and nothing else.
constexpr uint32_t LOOPBACK_OUTPUT = 1;
constexpr uint32_t SINK = 2;
// Takes writes without limit; nothing is read back from it.
constexpr uint32_t LOOPBACK_INPUT = 3;
// Delivers 32-bit words that count up from 0 and go on across reads.
constexpr uint32_t COUNTER_SOURCE = 5;
// Its register 0x2F0 fails to read, and 0x2F1 has a bit that cannot be cleared.
constexpr uint32_t FAULTY_TETRAD = 6;
// Tetrads 1 and 3 report a FIFO 64 bits wide and 4096 deep: 8 bytes * 4096 = 32768. Must change
// along with that table.
constexpr uint32_t LOOPBACK_FIFO_BYTES = 32768;

// board_ stays 0 until captureReg0 has run; a test that inits by itself keeps its board handle in
// a local.
class ShellTest : public ::testing::Test {
protected:
    // Runs after a failed ASSERT as well, so no test leaves the shell initialised for the next. A
    // second cleanup does no harm: without an init it answers success.
    void TearDown() override { ignoreStatus(ZAM_cleanup()); } // tear-down only

    // Init, open the first board and capture "REG0" in the given mode, as the dialog does.
    ZAM_Handle captureReg0(uint32_t mode = ZAM_MODE_FULL) {
        // EXPECT and not ASSERT, since gtest's ASSERT macros need a function returning void.
        // Callers therefore check the returned handle themselves before they use it.
        uint32_t count = 0;
        EXPECT_EQ(ZAM_init("zam.ini", &count), STATUS_SUCCESS);
        EXPECT_EQ(count, 1u);
        board_ = ZAM_open(0, 1, 0);
        EXPECT_NE(board_, 0u);
        return ZAM_capture(board_, 0, &mode, "REG0", 10000);
    }

    // With a status pointer the caller judges the outcome; without one, a failure is recorded
    // here. The value starts as 0xDEADBEEF, so a read that answers success but stores nothing does
    // not pass for a 0.
    uint32_t readIndirect(ZAM_Handle service, uint32_t tetrad, uint32_t reg, Status *status = nullptr) {
        RegValueRecord r{tetrad, reg, 0xDEADBEEF};
        Status s = ZAM_ctrl(service, 0, REG_CMD_READ_INDIRECT, &r);
        if (status)
            *status = s;
        else
            EXPECT_EQ(s, STATUS_SUCCESS) << "tetrad " << tetrad << " reg " << reg;
        return r.value;
    }

    // Serves both directions: the command decides whether the buffer is source or target. The size
    // is in bytes, whatever the FIFO's width.
    Status block(ZAM_Handle service, uint32_t command, uint32_t tetrad, void *buffer, uint32_t size) {
        RegBufferRecord r{tetrad, REG_DIRECT_FIFO_DATA, 0, buffer, size};
        return ZAM_ctrl(service, 0, command, &r);
    }

    zamtest::ScratchFolder folder_;
    ZAM_Handle board_ = 0;
};

TEST_F(ShellTest, DialogClientSequenceOnTheBuiltInBoard) {
    // Comes before ZAM_init on purpose: the display mode can be set on a shell that is not ready
    // yet.
    EXPECT_EQ(ZAM_displayMode(15), STATUS_SUCCESS);
    uint32_t boards = 0;
    ASSERT_EQ(ZAM_init("zam.ini", &boards), STATUS_SUCCESS);
    ASSERT_EQ(boards, 1u);

    uint32_t n = 0;
    ignoreStatus(ZAM_lidList(nullptr, 0, &n)); // answers STATUS_TOO_SMALL; the count is what matters here
    ASSERT_EQ(n, 1u);
    // Filled with ones because the expected id is 0, which a zeroed vector would show even if the
    // call wrote nothing.
    std::vector<uint32_t> ids(n, 0xFFFFFFFF);
    ASSERT_EQ(ZAM_lidList(ids.data(), n, &n), STATUS_SUCCESS);
    EXPECT_EQ(ids[0], 0u);

    ZAM_BoardInfo info;
    // The fill makes the zeros checked below, such as reserved, bus and dev, prove that the call
    // wrote them. The size is set afterwards, as the call reads it to learn how much room there
    // is.
    std::memset(&info, 0xAB, sizeof info);
    info.size = ZAM_BOARD_INFO_SIZE;
    ASSERT_EQ(ZAM_getInfo(ids[0], &info), STATUS_SUCCESS);
    EXPECT_STREQ(info.name, "Simulated board");
    // The upper half and the lowest byte are checked; bits 8 to 15 are left open.
    EXPECT_EQ(info.identity >> 16, 0x5A01u);
    EXPECT_EQ(info.identity & 0xFF, 0x01u);
    EXPECT_EQ(info.pid, 1001u);
    EXPECT_EQ(info.reserved, 0u);
    EXPECT_EQ(info.bus, 0);
    EXPECT_EQ(info.dev, 0);

    ZAM_Handle board = ZAM_open(ids[0], 1, 0);
    ASSERT_NE(board, 0u);
    uint32_t m = 0;
    ignoreStatus(ZAM_serviceList(board, 0, nullptr, 0, &m)); // answers STATUS_TOO_SMALL; the count is what matters here
    ASSERT_EQ(m, 1u);
    std::vector<ZAM_ServiceEntry> services(m);
    ASSERT_EQ(ZAM_serviceList(board, 0, services.data(), m, &m), STATUS_SUCCESS);
    EXPECT_STREQ(services[0].name, "REG0");
    EXPECT_EQ(services[0].attribute, 15u);

    uint32_t mode = 1;
    ZAM_Handle service = ZAM_capture(board, 0, &mode, "REG0", 10000);
    ASSERT_NE(service, 0u);
    // Tetrad 4 has type 0x00 and must still answer success, since readIndirect is called without a
    // status pointer and reports a failure itself.
    const uint32_t expectedTypes[8] = {0x01, 0x02, 0x03, 0x41, 0x00, 0x5A, 0x03, 0x02};
    for (uint32_t t = 0; t < 8; ++t) EXPECT_EQ(readIndirect(service, t, REG_INDIRECT_TYPE_ID), expectedTypes[t]) << t;

    // The service goes before its board: closing the board would take it along, and this release
    // would then answer STATUS_INVALID_HANDLE.
    EXPECT_EQ(ZAM_release(service, 0), STATUS_SUCCESS);
    EXPECT_EQ(ZAM_close(board), STATUS_SUCCESS);
    EXPECT_EQ(ZAM_cleanup(), STATUS_SUCCESS);
}

TEST_F(ShellTest, FifoDescriptionsOfTheBuiltInBoard) {
    ZAM_Handle s = captureReg0();
    ASSERT_NE(s, 0u);
    struct Expected {
        uint32_t tetrad, flags, width, depth;
    };
    // Tetrads 0 and 4 have no FIFO, yet their three registers read as 0 with success and not as
    // errors. The external FIFOs of 2 and 5 report a width but depth 0.
    const Expected table[] = {
        {0, 0, 0, 0},
        {1, FIFO_FLAG_OUTPUT, 64, 4096},
        {2, FIFO_FLAG_OUTPUT | FIFO_FLAG_EXTERNAL, 32, 0},
        {3, FIFO_FLAG_INPUT, 64, 4096},
        {4, 0, 0, 0},
        {5, FIFO_FLAG_INPUT | FIFO_FLAG_EXTERNAL, 32, 0},
        {6, FIFO_FLAG_INPUT, 32, 1024},
        {7, FIFO_FLAG_OUTPUT, 16, 2048},
    };
    for (const Expected &e : table) {
        EXPECT_EQ(readIndirect(s, e.tetrad, REG_INDIRECT_FIFO_FLAGS), e.flags) << e.tetrad;
        EXPECT_EQ(readIndirect(s, e.tetrad, REG_INDIRECT_FIFO_WIDTH), e.width) << e.tetrad;
        EXPECT_EQ(readIndirect(s, e.tetrad, REG_INDIRECT_FIFO_DEPTH), e.depth) << e.tetrad;
    }
}

TEST_F(ShellTest, ReadOnlyCaptureReadsButRefusesWrites) {
    ZAM_Handle s = captureReg0(ZAM_MODE_READ_ONLY);
    ASSERT_NE(s, 0u);
    EXPECT_EQ(readIndirect(s, 0, REG_INDIRECT_TYPE_ID), 1u);
    // Register 0x200 of tetrad 0 can be written in full mode, as the thread test does, so the mode
    // is the reason for this refusal.
    RegValueRecord w{0, 0x200, 0x1234};
    EXPECT_EQ(ZAM_ctrl(s, 0, REG_CMD_WRITE_INDIRECT, &w), STATUS_ACCESS_DENIED);
    std::vector<uint8_t> data(64, 0x5A);
    EXPECT_EQ(block(s, REG_CMD_WRITE_DIRECT_BLOCK, LOOPBACK_OUTPUT, data.data(), 64), STATUS_ACCESS_DENIED);
    EXPECT_EQ(readIndirect(s, 0, 0x200), 0u) << "the refused write must not reach the board";
}

TEST_F(ShellTest, CaptureRefusesModesAndNamesItDoesNotKnow) {
    ASSERT_NE(captureReg0(), 0u);
    struct Case {
        uint32_t mode;
        const char *name;
    };
    // Each case spoils one thing: the first three the mode, the rest the name. A name must match
    // exactly, so other case, a prefix, a trailing space and an empty name are all refused.
    const Case cases[] = {{0, "REG0"}, {3, "REG0"}, {0xFFFFFFFF, "REG0"}, {1, "reg0"},
                          {1, "REG1"}, {1, "REG"},  {1, "REG0 "},         {1, ""}};
    for (const Case &c : cases) {
        uint32_t mode = c.mode;
        EXPECT_EQ(ZAM_capture(board_, 0, &mode, c.name, 10000), 0u) << c.mode << " " << c.name;
    }
    EXPECT_EQ(ZAM_capture(board_, 0, nullptr, "REG0", 10000), 0u);
    uint32_t mode = 1;
    EXPECT_EQ(ZAM_capture(board_, 0, &mode, nullptr, 10000), 0u);
    // A handle that was never given out, with mode and name that would otherwise do.
    EXPECT_EQ(ZAM_capture(board_ + 1000, 0, &mode, "REG0", 10000), 0u);
}

TEST_F(ShellTest, BadAndReleasedHandlesAnswerAnErrorStatus) {
    ZAM_Handle s = captureReg0();
    ASSERT_NE(s, 0u);
    RegValueRecord r{0, REG_INDIRECT_TYPE_ID, 0x77};
    // board_ is live but of the wrong kind, and must be refused just like 0 or a number never
    // handed out.
    for (ZAM_Handle bad : {ZAM_Handle(0), ZAM_Handle(0xFFFFFFFF), s + 1000, board_}) {
        EXPECT_EQ(ZAM_ctrl(bad, 0, REG_CMD_READ_INDIRECT, &r), STATUS_INVALID_HANDLE) << bad;
        EXPECT_EQ(ZAM_release(bad, 0), STATUS_INVALID_HANDLE) << bad;
    }
    // None of the refused commands touched the caller's record.
    EXPECT_EQ(r.value, 0x77u);
    uint32_t count = 99;
    EXPECT_EQ(ZAM_serviceList(s, 0, nullptr, 0, &count), STATUS_INVALID_HANDLE) << "a service handle is no board";
    EXPECT_EQ(count, 99u);
    EXPECT_EQ(ZAM_close(s), STATUS_INVALID_HANDLE);

    // Succeeds only because ZAM_close on a service handle, just above, refused it without
    // releasing it.
    EXPECT_EQ(ZAM_release(s, 0), STATUS_SUCCESS);
    EXPECT_EQ(ZAM_ctrl(s, 0, REG_CMD_READ_INDIRECT, &r), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ZAM_release(s, 0), STATUS_INVALID_HANDLE);

    // Closing a board takes the services captured through it along.
    uint32_t mode = 1;
    ZAM_Handle again = ZAM_capture(board_, 0, &mode, "REG0", 10000);
    ASSERT_NE(again, 0u);
    EXPECT_NE(again, s) << "handles are never reused";
    EXPECT_EQ(ZAM_close(board_), STATUS_SUCCESS);
    EXPECT_EQ(ZAM_ctrl(again, 0, REG_CMD_READ_INDIRECT, &r), STATUS_INVALID_HANDLE);
    // The handle is spent after the first close, so a second one is an error and not a silent
    // success.
    EXPECT_EQ(ZAM_close(board_), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ZAM_serviceList(board_, 0, nullptr, 0, &count), STATUS_INVALID_HANDLE);

    // After cleanup nothing is left to name.
    ZAM_Handle third = captureReg0();
    // captureReg0 inits again and puts a new handle into board_, so the cleanup below has both a
    // board and a service to drop.
    ASSERT_NE(third, 0u);
    EXPECT_EQ(ZAM_cleanup(), STATUS_SUCCESS);
    EXPECT_EQ(ZAM_ctrl(third, 0, REG_CMD_READ_INDIRECT, &r), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ZAM_open(0, 1, 0), 0u);
}

TEST_F(ShellTest, ListsRefuseSmallCapacitiesAndNullCountsWithoutWriting) {
    ASSERT_NE(captureReg0(), 0u);
    uint32_t ids[2] = {0xAAAA, 0xBBBB};
    uint32_t count = 0;
    // Even a refused call stores the count, so a client can ask with capacity 0, make room for
    // that many and ask again.
    EXPECT_EQ(ZAM_lidList(ids, 0, &count), STATUS_TOO_SMALL);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(ids[0], 0xAAAAu);
    EXPECT_EQ(ZAM_lidList(ids, 2, nullptr), STATUS_INVALID_PARAMETER);
    // A null list is refused once a capacity is claimed for it; with capacity 0 it is the normal
    // way to ask for the count.
    EXPECT_EQ(ZAM_lidList(nullptr, 2, &count), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ids[0], 0xAAAAu);

    ZAM_ServiceEntry entry;
    std::memset(&entry, 0xCD, sizeof entry);
    count = 0;
    EXPECT_EQ(ZAM_serviceList(board_, 0, &entry, 0, &count), STATUS_TOO_SMALL);
    EXPECT_EQ(count, 1u);
    // The cast matters where char is signed: 0xCD would read as -51 and not compare equal to
    // 0xCDu.
    EXPECT_EQ(uint8_t(entry.name[0]), 0xCDu);
    EXPECT_EQ(ZAM_serviceList(board_, 0, &entry, 1, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(uint8_t(entry.name[0]), 0xCDu);

    ZAM_BoardInfo info;
    std::memset(&info, 0xEE, sizeof info);
    // One byte short is enough to be refused, and the structure must keep its fill: nothing is
    // written in part.
    info.size = ZAM_BOARD_INFO_SIZE - 1;
    EXPECT_EQ(ZAM_getInfo(0, &info), STATUS_TOO_SMALL);
    EXPECT_EQ(uint8_t(info.name[0]), 0xEEu);
    EXPECT_EQ(info.identity, 0xEEEEEEEEu);
    info.size = ZAM_BOARD_INFO_SIZE;
    EXPECT_EQ(ZAM_getInfo(7, &info), STATUS_NO_SUCH_BOARD);
    EXPECT_EQ(ZAM_getInfo(0, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZAM_init("zam.ini", nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(ShellTest, CallsBeforeInitAnswerNotReady) {
    // A preset other than 0 shows that STATUS_NOT_READY leaves the count alone, unlike
    // STATUS_TOO_SMALL, which stores it.
    uint32_t count = 5;
    EXPECT_EQ(ZAM_lidList(nullptr, 0, &count), STATUS_NOT_READY);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(ZAM_open(0, 1, 0), 0u);
    // Calls that take a handle answer STATUS_INVALID_HANDLE before an init, not STATUS_NOT_READY:
    // no handle can name anything yet.
    EXPECT_EQ(ZAM_release(0, 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ZAM_close(0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ZAM_cleanup(), STATUS_SUCCESS);
}

TEST_F(ShellTest, LoopbackDeliversTheBytesPutIntoTheOutputFifo) {
    ZAM_Handle s = captureReg0();
    ASSERT_NE(s, 0u);
    std::vector<uint8_t> out(LOOPBACK_FIFO_BYTES), in(LOOPBACK_FIFO_BYTES, 0);
    // The fixed seed gives the same bytes in each run, so a failure can be repeated.
    std::mt19937 random(42);
    for (auto &b : out) b = uint8_t(random());
    // Two rounds with an odd split, so the second round wraps around the ring.
    const uint32_t first = 1000;
    ASSERT_EQ(block(s, REG_CMD_WRITE_DIRECT_BLOCK, LOOPBACK_OUTPUT, out.data(), first), STATUS_SUCCESS);
    ASSERT_EQ(block(s, REG_CMD_READ_DIRECT_BLOCK, LOOPBACK_INPUT, in.data(), first), STATUS_SUCCESS);
    // The first round left the ring at byte 1000. Of these 32768 bytes, 31768 reach its end and
    // the last 1000 go to its start, which also fills it completely.
    ASSERT_EQ(block(s, REG_CMD_WRITE_DIRECT_BLOCK, LOOPBACK_OUTPUT, out.data(), LOOPBACK_FIFO_BYTES), STATUS_SUCCESS);
    RegValueRecord status{LOOPBACK_INPUT, REG_DIRECT_STATUS, 0};
    ASSERT_EQ(ZAM_ctrl(s, 0, REG_CMD_READ_DIRECT, &status), STATUS_SUCCESS);
    // Masks out the other status bits, then wants full set and empty clear. It is asked of the
    // input tetrad, though the bytes went in through the output one.
    EXPECT_EQ(status.value & (board::TETRAD_STATUS_FIFO_FULL | board::TETRAD_STATUS_FIFO_EMPTY),
              board::TETRAD_STATUS_FIFO_FULL);
    ASSERT_EQ(block(s, REG_CMD_READ_DIRECT_BLOCK, LOOPBACK_INPUT, in.data(), LOOPBACK_FIFO_BYTES), STATUS_SUCCESS);
    // The second read overwrote the 1000 bytes of the first, so this compares the whole wrapped
    // round.
    EXPECT_EQ(in, out);
    ASSERT_EQ(ZAM_ctrl(s, 0, REG_CMD_READ_DIRECT, &status), STATUS_SUCCESS);
    EXPECT_EQ(status.value & board::TETRAD_STATUS_FIFO_EMPTY, board::TETRAD_STATUS_FIFO_EMPTY);
}

TEST_F(ShellTest, ExternalFifosStreamWithoutLimit) {
    ZAM_Handle s = captureReg0();
    ASSERT_NE(s, 0u);
    std::vector<uint32_t> words(1 << 16);
    // 65536 words * 4 = 262144 bytes, eight times the loopback FIFO.
    const uint32_t bytes = uint32_t(words.size() * 4);
    // Far more than any FIFO holds, in two pieces: the counter goes on where it stopped.
    ASSERT_EQ(block(s, REG_CMD_READ_DIRECT_BLOCK, COUNTER_SOURCE, words.data(), bytes), STATUS_SUCCESS);
    EXPECT_EQ(words.front(), 0u);
    EXPECT_EQ(words.back(), words.size() - 1);
    ASSERT_EQ(block(s, REG_CMD_READ_DIRECT_BLOCK, COUNTER_SOURCE, words.data(), bytes), STATUS_SUCCESS);
    // The first read ended at 65535, so the second has to begin at 65536; a restart or a lost word
    // would show here.
    EXPECT_EQ(words.front(), words.size());
    // Eight writes of 262144 bytes make 2 MiB with nothing read in between, so a sink that stored
    // them in a bounded FIFO would refuse.
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(block(s, REG_CMD_WRITE_DIRECT_BLOCK, SINK, words.data(), bytes), STATUS_SUCCESS);
}

TEST_F(ShellTest, BoardErrorsReachTheClientAsFailures) {
    ZAM_Handle s = captureReg0();
    ASSERT_NE(s, 0u);
    struct Case {
        uint32_t tetrad, reg;
    };
    // Tetrad 8 is one past the last, 7. The next two name registers that tetrad 0 does not answer,
    // and the last a register that fails on a tetrad that exists. Just the fact of failure is
    // checked, not which status it is.
    const Case failing[] = {{8, REG_INDIRECT_TYPE_ID}, {0, 0x101}, {0, 0x300}, {FAULTY_TETRAD, 0x2F0}};
    for (const Case &c : failing) {
        Status status = STATUS_SUCCESS;
        readIndirect(s, c.tetrad, c.reg, &status);
        EXPECT_TRUE(statusFailedForClient(status)) << c.tetrad << " " << c.reg;
    }
    RegValueRecord w{FAULTY_TETRAD, 0x2F1, 0};
    // The write itself succeeds although the board cannot store the 0: the stuck bit shows only
    // when the register is read back, as 0x0008.
    ASSERT_EQ(ZAM_ctrl(s, 0, REG_CMD_WRITE_INDIRECT, &w), STATUS_SUCCESS);
    EXPECT_EQ(readIndirect(s, FAULTY_TETRAD, 0x2F1), 0x0008u) << "bit 3 is stuck at 1";
}

TEST_F(ShellTest, ThreadsShareTheShellSafely) {
    ZAM_Handle s = captureReg0();
    ASSERT_NE(s, 0u);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; i < 500; ++i) {
                // Each thread has a register of its own, such as 0x202 on tetrad 2 for thread 2,
                // so it must read back exactly what it wrote. A different value means that calls
                // of different threads got mixed up.
                RegValueRecord w{t, 0x200 + t, i & 0xFFFF};
                RegValueRecord r{t, 0x200 + t, 0};
                if (ZAM_ctrl(s, 0, REG_CMD_WRITE_INDIRECT, &w) != STATUS_SUCCESS ||
                    ZAM_ctrl(s, 0, REG_CMD_READ_INDIRECT, &r) != STATUS_SUCCESS || r.value != (i & 0xFFFF))
                    ++failures;
                // Capture and release churn the handle table while the others run commands.
                uint32_t mode = ZAM_MODE_READ_ONLY;
                // Read-only, next to the full capture in s: the same service can be captured many
                // times at once.
                ZAM_Handle h = ZAM_capture(board_, 0, &mode, "REG0", 0);
                if (h == 0 || ZAM_release(h, 0) != STATUS_SUCCESS) ++failures;
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(ShellTest, CleanupWhileAnotherThreadSendsCommandsNeverCrashes) {
    ZAM_Handle s = captureReg0();
    ASSERT_NE(s, 0u);
    std::atomic<bool> stop{false};
    // Success is fine until the cleanup takes hold; the first STATUS_INVALID_HANDLE ends the loop,
    // as this handle can never become valid again.
    std::thread sender([&] {
        RegValueRecord r{0, REG_INDIRECT_TYPE_ID, 0};
        while (!stop) {
            Status status = ZAM_ctrl(s, 0, REG_CMD_READ_INDIRECT, &r);
            if (status == STATUS_INVALID_HANDLE) break;
            EXPECT_EQ(status, STATUS_SUCCESS);
        }
    });
    // Gives the sender time to get going, so that the cleanup is likely to meet a command under
    // way.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ZAM_cleanup(), STATUS_SUCCESS);
    stop = true;
    sender.join();
    RegValueRecord r{0, REG_INDIRECT_TYPE_ID, 0};
    EXPECT_EQ(ZAM_ctrl(s, 0, REG_CMD_READ_INDIRECT, &r), STATUS_INVALID_HANDLE);
}

TEST_F(ShellTest, ASecondInitWhileAnotherThreadSendsCommandsNeverCrashes) {
    ZAM_Handle s = captureReg0();
    ASSERT_NE(s, 0u);
    std::atomic<int> unexpected{0};
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        while (!stop) {
            RegValueRecord r{0, REG_INDIRECT_TYPE_ID, 0};
            Status status = ZAM_ctrl(s, 0, REG_CMD_READ_INDIRECT, &r);
            // The condition is true for a wrong answer: on success when the value is not 1, the
            // type of tetrad 0, otherwise when the status is anything but STATUS_INVALID_HANDLE.
            if (status == STATUS_SUCCESS ? r.value != 1 : status != STATUS_INVALID_HANDLE) ++unexpected;
        }
    });
    uint32_t count = 0;
    // The first of these inits already ends the sender's handle. It goes on sending all the same,
    // so its lookups meet every one of the 20 inits.
    for (int round = 0; round < 20; ++round) EXPECT_EQ(ZAM_init("zam.ini", &count), STATUS_SUCCESS);
    stop = true;
    sender.join();
    EXPECT_EQ(unexpected, 0);
    RegValueRecord r{0, REG_INDIRECT_TYPE_ID, 0};
    EXPECT_EQ(ZAM_ctrl(s, 0, REG_CMD_READ_INDIRECT, &r), STATUS_INVALID_HANDLE) << "a new init starts afresh";
}

TEST_F(ShellTest, AHandleClosedWhileAnotherThreadSendsOnItAnswersAStatusNeverACrash) {
    ASSERT_NE(captureReg0(), 0u);
    constexpr int ROUNDS = 200;
    // Starts as 0, which names nothing: until the first handle is published the senders get
    // STATUS_INVALID_HANDLE, an answer they accept.
    std::atomic<ZAM_Handle> current{0};
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t) {
        senders.emplace_back([&] {
            while (!stop) {
                RegValueRecord r{0, REG_INDIRECT_TYPE_ID, 0};
                // The handle may be closed between this load and the lookup, or while the command
                // runs; both are what the test is after.
                Status status = ZAM_ctrl(current, 0, REG_CMD_READ_INDIRECT, &r);
                if (status == STATUS_SUCCESS ? r.value != 1 : status != STATUS_INVALID_HANDLE) ++unexpected;
            }
        });
    }
    for (int round = 0; round < ROUNDS; ++round) {
        ZAM_Handle board = ZAM_open(0, 1, 0);
        uint32_t mode = ZAM_MODE_FULL;
        ZAM_Handle service = ZAM_capture(board, 0, &mode, "REG0", 0);
        ASSERT_NE(service, 0u);
        current = service;
        // Lets the senders pick up the new handle before it goes.
        std::this_thread::yield();
        // Every other round the service goes by itself, else with its board.
        if (round % 2) {
            EXPECT_EQ(ZAM_release(service, 0), STATUS_SUCCESS);
        }
        // In odd rounds the service is already released and the board closes without it; in even
        // rounds this call ends the service too. Success is due either way.
        EXPECT_EQ(ZAM_close(board), STATUS_SUCCESS);
    }
    stop = true;
    for (auto &t : senders) t.join();
    EXPECT_EQ(unexpected, 0);
}

// Several threads open, capture, release and close at once (their retires fence at once)
// while others send on whichever of their handles was last published.
TEST_F(ShellTest, HandlesClosedAndReopenedByManyThreadsWhileOthersSendAnswerAStatusNeverACrash) {
    // Needed for its init; its board and service stay open throughout, beside the ones that come
    // and go.
    ASSERT_NE(captureReg0(), 0u);
    constexpr int CLOSERS = 2;
    constexpr int SENDERS = 2;
    constexpr int ROUNDS = 150;
    std::atomic<ZAM_Handle> current[CLOSERS] = {};
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> senders, closers;
    for (int t = 0; t < SENDERS; ++t) {
        senders.emplace_back([&, t] {
            // Starting at t puts the senders on different closers: sender 0 begins with
            // current[0], sender 1 with current[1], and then both alternate.
            for (uint32_t i = t; !stop; ++i) {
                RegValueRecord r{0, REG_INDIRECT_TYPE_ID, 0};
                Status status = ZAM_ctrl(current[i % CLOSERS], 0, REG_CMD_READ_INDIRECT, &r);
                if (status == STATUS_SUCCESS ? r.value != 1 : status != STATUS_INVALID_HANDLE) ++unexpected;
            }
        });
    }
    for (int c = 0; c < CLOSERS; ++c) {
        closers.emplace_back([&, c] {
            for (int round = 0; round < ROUNDS; ++round) {
                ZAM_Handle board = ZAM_open(0, 1, 0);
                uint32_t mode = ZAM_MODE_FULL;
                ZAM_Handle first = ZAM_capture(board, 0, &mode, "REG0", 0);
                ZAM_Handle second = ZAM_capture(board, 0, &mode, "REG0", 0);
                if (!board || !first || !second) ++unexpected;
                // Odd rounds publish the handle that is released by hand, even rounds the one that
                // goes with its board, so senders meet both ways of ending.
                current[c] = round % 2 ? first : second;
                std::this_thread::yield();
                if (ZAM_release(first, 0) != STATUS_SUCCESS || ZAM_close(board) != STATUS_SUCCESS) ++unexpected;
            }
        });
    }
    // The closers are joined before stop is set, so the senders keep sending through all their
    // rounds.
    for (auto &t : closers) t.join();
    stop = true;
    for (auto &t : senders) t.join();
    EXPECT_EQ(unexpected, 0);
}

TEST_F(ShellTest, ClosingOneOfManyBoardsReleasesOnlyItsOwnServices) {
    ZAM_Handle firstService = captureReg0();
    ASSERT_NE(firstService, 0u);
    // 2000 boards with two services each keep 6000 handles live at once, besides the two from
    // captureReg0.
    constexpr int BOARDS = 2000;
    struct Opened {
        ZAM_Handle board, first, second;
    };
    std::vector<Opened> opened;
    for (int i = 0; i < BOARDS; ++i) {
        Opened o{ZAM_open(0, 1, 0), 0, 0};
        uint32_t mode = ZAM_MODE_FULL;
        o.first = ZAM_capture(o.board, 0, &mode, "REG0", 0);
        o.second = ZAM_capture(o.board, 0, &mode, "REG0", 0);
        ASSERT_TRUE(o.board && o.first && o.second) << i;
        opened.push_back(o);
    }
    // One released by hand before its board goes; the closed board's other service goes with it.
    const Opened &closed = opened[BOARDS / 2];
    // The close that follows must cope with a service of its board that is already gone.
    EXPECT_EQ(ZAM_release(closed.first, 0), STATUS_SUCCESS);
    EXPECT_EQ(ZAM_close(closed.board), STATUS_SUCCESS);
    Status status = STATUS_SUCCESS;
    // The status is passed in because a failure is expected here; without it readIndirect would
    // record one itself.
    readIndirect(closed.second, 0, REG_INDIRECT_TYPE_ID, &status);
    EXPECT_EQ(status, STATUS_INVALID_HANDLE);
    uint32_t count = 0;
    EXPECT_EQ(ZAM_serviceList(closed.board, 0, nullptr, 0, &count), STATUS_INVALID_HANDLE);

    for (const Opened &o : opened) {
        if (o.board == closed.board) continue;
        EXPECT_EQ(readIndirect(o.first, 0, REG_INDIRECT_TYPE_ID), 1u);
        EXPECT_EQ(readIndirect(o.second, 0, REG_INDIRECT_TYPE_ID), 1u);
        EXPECT_EQ(ZAM_serviceList(o.board, 0, nullptr, 0, &count), STATUS_TOO_SMALL)
            << "it counts, so it names a board";
    }
    // Each board handle releases what was captured through it, and nothing else.
    for (const Opened &o : opened) {
        if (o.board == closed.board) continue;
        // This time the second is released by hand and the first left to the close, the reverse of
        // the board closed above; the release after it shows that the close took the first along.
        EXPECT_EQ(ZAM_release(o.second, 0), STATUS_SUCCESS);
        EXPECT_EQ(ZAM_close(o.board), STATUS_SUCCESS);
        EXPECT_EQ(ZAM_release(o.first, 0), STATUS_INVALID_HANDLE);
    }
    EXPECT_EQ(readIndirect(firstService, 0, REG_INDIRECT_TYPE_ID), 1u) << "the first board handle is untouched";
}

} // namespace
