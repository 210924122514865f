// The simulated board's model on a block of plain memory, and its shared state across openers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "board_config.h"
#include "board_model.h"
#include "reg_commands.h"
#include "shared_area.h"
#include "simulated_board.h"
#include "zam_test_support.h"

namespace {

using namespace board;

// The order is the contract: each value is the index of that tetrad in the configuration, the
// loopback target and the tetrad number in a record. TETRADS is the count, and so also the first
// number that does not exist. The validation messages further down spell numbers out (LOOP_IN is
// 2, PLAIN_OUT is 3), so a new entry belongs just before TETRADS.
enum : uint32_t { MAIN, LOOP_OUT, LOOP_IN, PLAIN_OUT, SOURCE, SINK, FAULTY, TETRADS };

// One tetrad of every kind the tests need. Each initialiser gives type id, FIFO kind, width in
// bits, depth in words, loopback target (-1 for none) and faults.
BoardConfig smallBoard() {
    BoardConfig c;
    c.name = "model";
    c.number = 3;
    c.tetrads.resize(TETRADS);
    c.tetrads[MAIN] = {1, FifoKind::None, 0, 0, -1, {}};
    // 8-bit words times a depth of 16 make a 16-byte ring. The ring belongs to LOOP_IN, where its
    // read and write totals are kept; LOOP_OUT only feeds it.
    c.tetrads[LOOP_OUT] = {2, FifoKind::InternalOutput, 8, 16, int32_t(LOOP_IN), {}};
    c.tetrads[LOOP_IN] = {0x41, FifoKind::InternalInput, 8, 16, -1, {}};
    c.tetrads[PLAIN_OUT] = {2, FifoKind::InternalOutput, 16, 8, -1, {}};
    c.tetrads[SOURCE] = {0x5A, FifoKind::ExternalInput, 32, 0, -1, {}};
    c.tetrads[SINK] = {3, FifoKind::ExternalOutput, 32, 0, -1, {}};
    // The three faults cover the kinds apart: 0x200 refuses access, 0x201 has bit 0 pinned to one,
    // 0x202 has bit 15 pinned to zero. Registers from 0x203 on stay healthy, and tests rely on
    // that.
    c.tetrads[FAULTY] = {
        3,  FifoKind::None,
        0,  0,
        -1, {{0x200, FaultKind::Fail, 0}, {0x201, FaultKind::StuckHigh, 0}, {0x202, FaultKind::StuckLow, 15}}};
    return c;
}

// Runs the model alone, with no shared area or named mutex, so a failure here lies in the model's
// own rules. gtest builds a new fixture for every test, which therefore starts with zeroed
// registers, empty rings and a counter at 0.
class BoardModelTest : public ::testing::Test {
protected:
    // The size in bytes is divided into 8-byte words and one is added, so a remainder is covered:
    // 100 bytes would give 13 words, 104 bytes. The model gets its pointer before the block is
    // laid out, so initialise() has to run before the first execute().
    BoardModelTest()
        : config_(smallBoard()), memory_(BoardModel::requiredSize(config_) / 8 + 1), model_(memory_.data()) {
        BoardModel::initialise(memory_.data(), memory_.size() * 8, config_);
    }

    // The value goes both ways: it is sent in the record and copied back whatever the status, so
    // callers can check what a refused read left in it.
    Status run(uint32_t sub, uint32_t tetrad, uint32_t reg, uint32_t &value) {
        BaseRegRecord r{0, tetrad, reg, value, nullptr, 0};
        Status s = model_.execute(sub, r);
        value = r.value;
        return s;
    }
    // Takes the value by copy, so what run() copies back stays here and literals can be passed.
    Status write(uint32_t tetrad, uint32_t reg, uint32_t value) {
        return run(REG_SUB_WRITE_INDIRECT, tetrad, reg, value);
    }
    // Uses EXPECT because gtest's fatal assertions work only in functions returning void. After a
    // mismatch the test goes on with whatever value the record held.
    uint32_t read(uint32_t tetrad, uint32_t reg, Status expected = STATUS_SUCCESS) {
        uint32_t value = 0;
        EXPECT_EQ(run(REG_SUB_READ_INDIRECT, tetrad, reg, value), expected) << tetrad << " " << reg;
        return value;
    }
    // Reading has a side effect: it clears the sticky bits of this tetrad. A test that wants to
    // see one has to take it from the first call after the event.
    uint32_t status(uint32_t tetrad) {
        uint32_t value = 0;
        EXPECT_EQ(run(REG_SUB_READ_DIRECT, tetrad, REG_DIRECT_STATUS, value), STATUS_SUCCESS);
        return value;
    }
    // The size is in bytes for both families of block: a FIFO block moves that many bytes, an
    // indirect block one register for every two.
    Status block(uint32_t sub, uint32_t tetrad, uint32_t reg, void *buffer, uint32_t size) {
        BaseRegRecord r{0, tetrad, reg, 0, buffer, size};
        return model_.execute(sub, r);
    }
    // The record has a single non-const buffer pointer for both directions, hence the cast. An
    // empty vector is a valid argument and makes an empty block.
    Status put(uint32_t tetrad, const std::vector<uint8_t> &data) {
        return block(REG_SUB_WRITE_DIRECT_BLOCK, tetrad, REG_DIRECT_FIFO_DATA, const_cast<uint8_t *>(data.data()),
                     uint32_t(data.size()));
    }
    // The size of the vector is the request: the caller sizes it first, and exactly that many
    // bytes are asked for.
    Status get(uint32_t tetrad, std::vector<uint8_t> &data) {
        return block(REG_SUB_READ_DIRECT_BLOCK, tetrad, REG_DIRECT_FIFO_DATA, data.data(), uint32_t(data.size()));
    }
    // Counts up modulo 256, so bytes(4, 254) is 254, 255, 0, 1. Neighbouring bytes differ, which
    // makes a lost or swapped byte visible.
    static std::vector<uint8_t> bytes(size_t n, uint8_t first) {
        std::vector<uint8_t> v(n);
        std::iota(v.begin(), v.end(), first);
        return v;
    }

    // The order of these three members matters: the memory is sized from the configuration and the
    // model points into the memory. For the same reason the vector must not be resized once the
    // model exists.
    BoardConfig config_;
    std::vector<uint64_t> memory_; // 8-byte aligned like a mapping
    BoardModel model_;
};

TEST_F(BoardModelTest, LoopbackRingWrapsWithoutLosingOrder) {
    // 16-byte ring: fill 10, drain 10, then 16 bytes that wrap at the end of the ring.
    auto first = bytes(10, 0);
    std::vector<uint8_t> got(10);
    ASSERT_EQ(put(LOOP_OUT, first), STATUS_SUCCESS);
    ASSERT_EQ(get(LOOP_IN, got), STATUS_SUCCESS);
    EXPECT_EQ(got, first);
    // The first 10 bytes left both positions at offset 10. Each round puts 6 bytes up to the end
    // and 10 from the start, and finishes at offset 10 again (26 mod 16), so all three rounds
    // wrap.
    for (int round = 0; round < 3; ++round) {
        // The first byte moves with the round, so bytes left over from the round before would not
        // compare equal.
        auto data = bytes(16, uint8_t(100 + round));
        std::vector<uint8_t> out(16);
        ASSERT_EQ(put(LOOP_OUT, data), STATUS_SUCCESS);
        ASSERT_EQ(get(LOOP_IN, out), STATUS_SUCCESS);
        EXPECT_EQ(out, data) << round;
    }
}

TEST_F(BoardModelTest, StatusWordFollowsTheFillOfTheSharedRing) {
    // `put` is what is added in the step, not the fill: nothing is drained in between.
    struct Step {
        size_t put;
        uint32_t expected;
    };
    // Both ends of the loopback show the same ring.
    EXPECT_EQ(status(LOOP_IN), TETRAD_STATUS_FIFO_EMPTY);
    // The fill grows 1, 8, 16 in a ring of 16. One byte is neither empty nor half full, 8 is
    // exactly half, and at 16 the half-full flag stays set beside the full one.
    const Step steps[] = {
        {1, 0}, {7, TETRAD_STATUS_FIFO_HALF_FULL}, {8, TETRAD_STATUS_FIFO_HALF_FULL | TETRAD_STATUS_FIFO_FULL}};
    for (const Step &s : steps) {
        ASSERT_EQ(put(LOOP_OUT, bytes(s.put, 0)), STATUS_SUCCESS);
        EXPECT_EQ(status(LOOP_IN), s.expected) << s.put;
        EXPECT_EQ(status(LOOP_OUT), s.expected) << s.put;
    }
    // Tetrads without a ring answer by their kind: no FIFO shows no flag, the external output
    // reads as empty, and the external input does not, since its counter has data to give.
    EXPECT_EQ(status(MAIN), 0u);
    EXPECT_EQ(status(SINK), TETRAD_STATUS_FIFO_EMPTY);
    EXPECT_EQ(status(SOURCE), 0u);
}

// A block command on an internal FIFO is all or nothing: one that asks more than the ring
// holds, or has room for, moves nothing and leaves the ring and its status word as they were.
TEST_F(BoardModelTest, ABlockThatDoesNotFitOrIsNotThereMovesNothing) {
    enum Op { PUT, GET };
    struct Case {
        const char *what;
        size_t held; // bytes in the 16-byte ring before
        Op op;
        size_t size;
        Status expected;
    };
    // The cases sit on either side of the limit: with 10 bytes held, 7 more would make 17 and are
    // refused, while 6 make exactly 16 and fit. Likewise 16 held answer a read of 17 with an
    // underflow, and 5 held answer a read of 5.
    const Case cases[] = {
        {"a write larger than the room", 10, PUT, 7, STATUS_FIFO_OVERFLOW},
        {"a write larger than the ring", 0, PUT, 17, STATUS_FIFO_OVERFLOW},
        {"a write into a full ring", 16, PUT, 1, STATUS_FIFO_OVERFLOW},
        {"a write of exactly the room", 10, PUT, 6, STATUS_SUCCESS},
        {"a read of more than it holds", 5, GET, 12, STATUS_FIFO_UNDERFLOW},
        {"a read of a full ring and one more", 16, GET, 17, STATUS_FIFO_UNDERFLOW},
        {"a read of an empty ring", 0, GET, 1, STATUS_FIFO_UNDERFLOW},
        {"a read of exactly what it holds", 5, GET, 5, STATUS_SUCCESS},
    };
    uint8_t next = 0; // every case's bytes differ from the last one's, and the ring wraps
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> held = bytes(c.held, next);
        // Advanced between the held bytes and the moved ones, so the two differ within a case as
        // well: the first case holds 0 to 9 and tries to write 37 to 43. Any byte of a refused
        // write that got in would show.
        next = uint8_t(next + 37);
        ASSERT_EQ(put(LOOP_OUT, held), STATUS_SUCCESS);
        // One word read at LOOP_IN serves as the reference for both ends, because they show the
        // same ring and neither has a sticky bit pending.
        const uint32_t before = status(LOOP_IN);
        // The read buffer starts as 0xEE, which is neither the zeros of a refused read nor an
        // untouched-looking success.
        std::vector<uint8_t> moved = c.op == PUT ? bytes(c.size, next) : std::vector<uint8_t>(c.size, 0xEE);
        EXPECT_EQ(c.op == PUT ? put(LOOP_OUT, moved) : get(LOOP_IN, moved), c.expected);
        if (c.expected == STATUS_SUCCESS) {
            // The boundary moves: drain what is left so the next case starts empty.
            std::vector<uint8_t> rest(c.op == PUT ? c.held + c.size : c.held - c.size);
            // After 6 bytes written onto 10 there are 16 to drain. After 5 read of 5 there are
            // none, and the empty read has to succeed too.
            EXPECT_EQ(get(LOOP_IN, rest), STATUS_SUCCESS);
            continue;
        }
        // The buffer is cleared although no data moved, so a caller that ignores the status does
        // not take old contents for data. A read refused for its direction behaves differently and
        // leaves the buffer as it was.
        if (c.op == GET) {
            EXPECT_EQ(moved, std::vector<uint8_t>(c.size, 0)) << "a refused read gives zeros";
        }
        // Has to come before the drain below, which changes the fill. It also fixes the difference
        // from a single word: a refused block sets no sticky bit.
        EXPECT_EQ(status(LOOP_IN), before) << "the status word, sticky bits included, is as it was";
        EXPECT_EQ(status(LOOP_OUT), before);
        std::vector<uint8_t> kept(c.held);
        EXPECT_EQ(get(LOOP_IN, kept), STATUS_SUCCESS);
        // Asking for exactly the held count proves that nothing was lost, and the empty status
        // after it that nothing was added.
        EXPECT_EQ(kept, held) << "the ring keeps what it held, in order";
        EXPECT_EQ(status(LOOP_IN), TETRAD_STATUS_FIFO_EMPTY);
    }
}

// One word through the data register of a full or empty FIFO is refused too, and flagged
// as on hardware: a sticky bit of the tetrad accessed, cleared by reading the status word.
TEST_F(BoardModelTest, ASingleWordIntoAFullOrOutOfAnEmptyFifoSetsAStickyBit) {
    // Fills all 16 bytes, so that the single word after it has no room.
    ASSERT_EQ(put(LOOP_OUT, bytes(16, 1)), STATUS_SUCCESS);
    uint32_t word = 0xABCD;
    EXPECT_EQ(run(REG_SUB_WRITE_DIRECT, LOOP_OUT, REG_DIRECT_FIFO_DATA, word), STATUS_FIFO_OVERFLOW);
    EXPECT_EQ(status(LOOP_OUT), TETRAD_STATUS_FIFO_FULL | TETRAD_STATUS_FIFO_HALF_FULL | TETRAD_STATUS_OVERFLOW);
    EXPECT_EQ(status(LOOP_OUT), TETRAD_STATUS_FIFO_FULL | TETRAD_STATUS_FIFO_HALF_FULL) << "read-to-clear";
    // The ring is kept with LOOP_IN, so a flag stored with the ring instead of the accessed tetrad
    // would turn up here. This is the first status read of LOOP_IN in the test, so nothing has
    // cleared it before.
    EXPECT_EQ(status(LOOP_IN) & TETRAD_STATUS_OVERFLOW, 0u) << "the flag belongs to the tetrad written";
    std::vector<uint8_t> got(16);
    ASSERT_EQ(get(LOOP_IN, got), STATUS_SUCCESS);
    // The refused word has neither replaced a byte nor moved the positions.
    EXPECT_EQ(got, bytes(16, 1));

    // Starts non-zero so that the 0 expected below must have been written by the refused read.
    uint32_t value = 0x1234;
    EXPECT_EQ(run(REG_SUB_READ_DIRECT, LOOP_IN, REG_DIRECT_FIFO_DATA, value), STATUS_FIFO_UNDERFLOW);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(status(LOOP_IN), TETRAD_STATUS_FIFO_EMPTY | TETRAD_STATUS_UNDERFLOW);
    EXPECT_EQ(status(LOOP_IN), TETRAD_STATUS_FIFO_EMPTY);
    EXPECT_EQ(status(LOOP_OUT) & TETRAD_STATUS_UNDERFLOW, 0u);
}

TEST_F(BoardModelTest, SingleAccessOfTheDataRegisterMovesOneFifoWord) {
    // The FIFO is 8 bits wide, so one access moves one byte, the lowest: 0x44332211 puts 0x11, and
    // 0x88776655 puts 0x55. The two accesses together leave two bytes in the ring, not eight.
    uint32_t value = 0x44332211;
    ASSERT_EQ(run(REG_SUB_WRITE_DIRECT, LOOP_OUT, REG_DIRECT_FIFO_DATA, value), STATUS_SUCCESS); // 8 bits wide
    value = 0x88776655;
    ASSERT_EQ(run(REG_SUB_WRITE_DIRECT, LOOP_OUT, REG_DIRECT_FIFO_DATA, value), STATUS_SUCCESS);
    std::vector<uint8_t> got(2);
    ASSERT_EQ(get(LOOP_IN, got), STATUS_SUCCESS);
    EXPECT_EQ(got, (std::vector<uint8_t>{0x11, 0x55}));
    // Two bytes are put and one is read back, so the result also shows that a narrow word arrives
    // with its upper bits zero: 0xA1, not 0xB2A1.
    ASSERT_EQ(put(LOOP_OUT, {0xA1, 0xB2}), STATUS_SUCCESS);
    value = 0;
    ASSERT_EQ(run(REG_SUB_READ_DIRECT, LOOP_IN, REG_DIRECT_FIFO_DATA, value), STATUS_SUCCESS);
    EXPECT_EQ(value, 0xA1u);
    // SOURCE is 32 bits wide, so each single read takes a whole counter word and the next one gets
    // the following number.
    ASSERT_EQ(run(REG_SUB_READ_DIRECT, SOURCE, REG_DIRECT_FIFO_DATA, value), STATUS_SUCCESS);
    EXPECT_EQ(value, 0u);
    ASSERT_EQ(run(REG_SUB_READ_DIRECT, SOURCE, REG_DIRECT_FIFO_DATA, value), STATUS_SUCCESS);
    EXPECT_EQ(value, 1u) << "a 32-bit source delivers one counter word per read";
}

TEST_F(BoardModelTest, CounterSourceContinuesAcrossUnalignedReads) {
    std::vector<uint8_t> all;
    // The pieces end at bytes 3, 10, 11, 17 and 32. All but the last stop inside a 4-byte counter
    // word, so the source has to remember its place by the byte.
    for (size_t piece : {3, 7, 1, 6, 15}) {
        std::vector<uint8_t> got(piece);
        ASSERT_EQ(get(SOURCE, got), STATUS_SUCCESS);
        all.insert(all.end(), got.begin(), got.end());
    }
    std::vector<uint8_t> expected(all.size());
    // The counter goes out as 32-bit words, low byte first: byte 4 is the low byte of word 1 and
    // gives 1, bytes 5 to 7 give 0. The 32 bytes are the words 0 to 7.
    for (size_t i = 0; i < expected.size(); ++i) expected[i] = uint8_t(uint32_t(i / 4) >> (8 * (i % 4)));
    EXPECT_EQ(all, expected);
}

TEST_F(BoardModelTest, DataMovedAgainstTheFifoDirectionIsRefused) {
    std::vector<uint8_t> buffer(4, 0x77);
    EXPECT_EQ(put(LOOP_IN, buffer), STATUS_FIFO_DIRECTION);
    EXPECT_EQ(put(SOURCE, buffer), STATUS_FIFO_DIRECTION);
    EXPECT_EQ(get(LOOP_OUT, buffer), STATUS_FIFO_DIRECTION);
    EXPECT_EQ(get(SINK, buffer), STATUS_FIFO_DIRECTION);
    // MAIN has no FIFO at all, so its data register does not exist, which is another answer than a
    // FIFO that runs the other way.
    EXPECT_EQ(put(MAIN, buffer), STATUS_NO_SUCH_REGISTER);
    EXPECT_EQ(get(MAIN, buffer), STATUS_NO_SUCH_REGISTER);
    // The same buffer went through all the refused reads above, so one comparison covers them.
    EXPECT_EQ(buffer, std::vector<uint8_t>(4, 0x77));
    EXPECT_EQ(status(LOOP_IN), TETRAD_STATUS_FIFO_EMPTY);
    // LOOP_OUT has the right direction and room for 4 bytes, which leaves the null buffer as the
    // only reason to refuse.
    EXPECT_EQ(block(REG_SUB_WRITE_DIRECT_BLOCK, LOOP_OUT, REG_DIRECT_FIFO_DATA, nullptr, 4), STATUS_INVALID_PARAMETER);

    // An empty block moves nothing, but only through a FIFO that exists and runs its way.
    struct Empty {
        uint32_t sub, tetrad;
        Status expected;
    };
    // A size of 0 excuses the null buffer but not the tetrad: existence and direction are judged
    // before the size.
    const Empty empties[] = {
        {REG_SUB_READ_DIRECT_BLOCK, LOOP_IN, STATUS_SUCCESS},
        {REG_SUB_WRITE_DIRECT_BLOCK, LOOP_OUT, STATUS_SUCCESS},
        {REG_SUB_READ_DIRECT_BLOCK, SOURCE, STATUS_SUCCESS},
        {REG_SUB_WRITE_DIRECT_BLOCK, SINK, STATUS_SUCCESS},
        {REG_SUB_WRITE_DIRECT_BLOCK, LOOP_IN, STATUS_FIFO_DIRECTION},
        {REG_SUB_READ_DIRECT_BLOCK, SINK, STATUS_FIFO_DIRECTION},
        {REG_SUB_READ_DIRECT_BLOCK, MAIN, STATUS_NO_SUCH_REGISTER},
        {REG_SUB_WRITE_DIRECT_BLOCK, MAIN, STATUS_NO_SUCH_REGISTER},
    };
    for (const Empty &e : empties)
        EXPECT_EQ(block(e.sub, e.tetrad, REG_DIRECT_FIFO_DATA, nullptr, 0), e.expected) << e.sub << " " << e.tetrad;
    EXPECT_EQ(status(LOOP_IN), TETRAD_STATUS_FIFO_EMPTY);
    // The counter still stands at its first word, so neither the refused write nor the empty read
    // above moved it.
    std::vector<uint8_t> first(4);
    ASSERT_EQ(get(SOURCE, first), STATUS_SUCCESS);
    EXPECT_EQ(first, std::vector<uint8_t>(4, 0)) << "an empty read takes nothing from the source";
}

TEST_F(BoardModelTest, GeneralRegistersKeepSixteenBitsEach) {
    // All registers are written before any is read. Two registers sharing storage would then show
    // the later number in the earlier one, which a write and read in turn would miss. The 0xAB
    // above bit 15 has to vanish.
    for (uint32_t reg = GENERAL_REGISTER_FIRST; reg < GENERAL_REGISTER_FIRST + GENERAL_REGISTER_COUNT; ++reg)
        ASSERT_EQ(write(MAIN, reg, 0xAB0000 | reg), STATUS_SUCCESS);
    for (uint32_t reg = GENERAL_REGISTER_FIRST; reg < GENERAL_REGISTER_FIRST + GENERAL_REGISTER_COUNT; ++reg)
        ASSERT_EQ(read(MAIN, reg), reg) << "only the low 16 bits are kept, and no register aliases another";
    EXPECT_EQ(read(LOOP_OUT, 0x200), 0u) << "every tetrad has registers of its own";
}

TEST_F(BoardModelTest, DescriptionRegistersOnlyRead) {
    EXPECT_EQ(read(LOOP_IN, REG_INDIRECT_TYPE_ID), 0x41u);
    // The flags are built from the FIFO kind: an internal input shows only its direction, while
    // SINK adds the external flag to its own.
    EXPECT_EQ(read(LOOP_IN, REG_INDIRECT_FIFO_FLAGS), FIFO_FLAG_INPUT);
    EXPECT_EQ(read(SINK, REG_INDIRECT_FIFO_FLAGS), FIFO_FLAG_OUTPUT | FIFO_FLAG_EXTERNAL);
    EXPECT_EQ(read(PLAIN_OUT, REG_INDIRECT_FIFO_WIDTH), 16u);
    EXPECT_EQ(read(PLAIN_OUT, REG_INDIRECT_FIFO_DEPTH), 8u);
    for (uint32_t reg :
         {REG_INDIRECT_TYPE_ID, REG_INDIRECT_FIFO_FLAGS, REG_INDIRECT_FIFO_DEPTH, REG_INDIRECT_FIFO_WIDTH})
        EXPECT_EQ(write(LOOP_IN, reg, 7), STATUS_REGISTER_READ_ONLY) << reg;
    // The refused write of 7 to the type register has not got through.
    EXPECT_EQ(read(LOOP_IN, REG_INDIRECT_TYPE_ID), 0x41u);
    uint32_t value = 0;
    EXPECT_EQ(run(REG_SUB_WRITE_DIRECT, LOOP_IN, REG_DIRECT_STATUS, value), STATUS_REGISTER_READ_ONLY);
}

TEST_F(BoardModelTest, UnknownTetradsRegistersAndSubCommandsAnswerErrors) {
    // Tetrad TETRADS is one past the end. Register and buffer are given so that no sub-command
    // finds a missing buffer to complain about, and all of them have to refuse the tetrad.
    for (uint32_t sub = 0; sub < REG_SUB_COUNT; ++sub) {
        uint8_t buffer[4] = {};
        BaseRegRecord r{0, TETRADS, 0x200, 0, buffer, sizeof buffer};
        EXPECT_EQ(model_.execute(sub, r), STATUS_NO_SUCH_TETRAD) << sub;
    }
    // The numbers sit at the edges of the map: 0x101 and 0x102 lie in a gap between description
    // registers, 0x1FF and 0x300 just outside the general registers, and the last would overflow a
    // careless offset calculation.
    for (uint32_t reg : {0x0u, 0xFFu, 0x101u, 0x102u, 0x106u, 0x1FFu, 0x300u, 0xFFFFFFFFu}) {
        read(MAIN, reg, STATUS_NO_SUCH_REGISTER);
        EXPECT_EQ(write(MAIN, reg, 1), STATUS_NO_SUCH_REGISTER) << reg;
    }
    uint32_t value = 0;
    // Direct and indirect registers are separate spaces: 0x100 exists for an indirect read, yet a
    // direct write does not find it.
    EXPECT_EQ(run(REG_SUB_READ_DIRECT, MAIN, 2, value), STATUS_NO_SUCH_REGISTER);
    EXPECT_EQ(run(REG_SUB_WRITE_DIRECT, MAIN, 0x100, value), STATUS_NO_SUCH_REGISTER);
    uint8_t buffer[4];
    // The status register can be read singly, but a direct block goes only through the data
    // register.
    EXPECT_EQ(block(REG_SUB_READ_DIRECT_BLOCK, LOOP_IN, REG_DIRECT_STATUS, buffer, 4), STATUS_NO_SUCH_REGISTER);
    // The first number past the valid sub-commands, on a tetrad that exists, so the sub-command
    // alone is at fault.
    EXPECT_EQ(run(REG_SUB_COUNT, MAIN, 0, value), STATUS_BAD_SUBCOMMAND);
    EXPECT_EQ(run(0xFFFFFFFF, MAIN, 0, value), STATUS_BAD_SUBCOMMAND);
}

TEST_F(BoardModelTest, FaultsFailAccessesAndPinBits) {
    EXPECT_EQ(write(FAULTY, 0x200, 0x1234), STATUS_REGISTER_FAULT);
    read(FAULTY, 0x200, STATUS_REGISTER_FAULT);
    // A stuck bit is no error: the write succeeds and the fault shows in the reading. Each
    // register gets the opposite of its pinned bit, so 0x0000 reads as 0x0001 and 0xFFFF as
    // 0x7FFF.
    ASSERT_EQ(write(FAULTY, 0x201, 0x0000), STATUS_SUCCESS);
    EXPECT_EQ(read(FAULTY, 0x201), 0x0001u);
    ASSERT_EQ(write(FAULTY, 0x202, 0xFFFF), STATUS_SUCCESS);
    EXPECT_EQ(read(FAULTY, 0x202), 0x7FFFu);
    ASSERT_EQ(write(FAULTY, 0x203, 0xFFFF), STATUS_SUCCESS);
    EXPECT_EQ(read(FAULTY, 0x203), 0xFFFFu) << "faults touch only their own registers";
    // Faults belong to a tetrad as well as to a register number: 0x200 fails in FAULTY and works
    // in MAIN.
    EXPECT_EQ(read(MAIN, 0x200), 0u);
}

TEST_F(BoardModelTest, IndirectBlocksMoveConsecutiveRegistersOrNothing) {
    // Single writes before and between blocks stay, wherever the block goes.
    ASSERT_EQ(write(MAIN, 0x2A0, 0xBEEF), STATUS_SUCCESS);
    // Two registers, 0x2FC and 0x2FD, that the block of four written next covers again. The newer
    // block has to win over the older one, so 0x2FD reads 0x2222 and not 0x0202.
    uint16_t earlier[2] = {0x0101, 0x0202};
    ASSERT_EQ(block(REG_SUB_WRITE_INDIRECT_BLOCK, MAIN, 0x2FC, earlier, sizeof earlier), STATUS_SUCCESS);
    ASSERT_EQ(write(MAIN, 0x2A1, 0xCAFE), STATUS_SUCCESS);
    uint16_t words[4] = {0x1111, 0x2222, 0x3333, 0x4444};
    // Four 16-bit words from 0x2FC end exactly at 0x2FF, the last general register.
    ASSERT_EQ(block(REG_SUB_WRITE_INDIRECT_BLOCK, MAIN, 0x2FC, words, sizeof words), STATUS_SUCCESS);
    EXPECT_EQ(read(MAIN, 0x2FD), 0x2222u);
    EXPECT_EQ(read(MAIN, 0x2A0), 0xBEEFu);
    EXPECT_EQ(read(MAIN, 0x2A1), 0xCAFEu);
    uint16_t back[4] = {};
    ASSERT_EQ(block(REG_SUB_READ_INDIRECT_BLOCK, MAIN, 0x2FC, back, sizeof back), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(back, words, sizeof words), 0);

    // Past the last register, across a gap, onto a read-only or failing register: nothing moves.
    struct Case {
        uint32_t tetrad, reg;
        uint32_t sub;
        Status expected;
    };
    // Each block is four registers long. From 0x2FE it would reach 0x301, two past the end; from
    // 0x100 it meets the gap at 0x101; from 0x1FF its first register is missing though the rest
    // exist. The block from 0x203 of FAULTY clears all three faults and is the one that succeeds.
    const Case cases[] = {
        {MAIN, 0x2FE, REG_SUB_WRITE_INDIRECT_BLOCK, STATUS_NO_SUCH_REGISTER},
        {MAIN, 0x2FE, REG_SUB_READ_INDIRECT_BLOCK, STATUS_NO_SUCH_REGISTER},
        {MAIN, 0x100, REG_SUB_READ_INDIRECT_BLOCK, STATUS_NO_SUCH_REGISTER},
        {MAIN, 0x103, REG_SUB_WRITE_INDIRECT_BLOCK, STATUS_REGISTER_READ_ONLY},
        {FAULTY, 0x1FF, REG_SUB_WRITE_INDIRECT_BLOCK, STATUS_NO_SUCH_REGISTER},
        {FAULTY, 0x200, REG_SUB_READ_INDIRECT_BLOCK, STATUS_REGISTER_FAULT},
        {FAULTY, 0x203, REG_SUB_WRITE_INDIRECT_BLOCK, STATUS_SUCCESS},
        {0xFFFF, 0x200, REG_SUB_READ_INDIRECT_BLOCK, STATUS_NO_SUCH_TETRAD},
    };
    for (const Case &c : cases) {
        uint16_t data[4] = {0xAAAA, 0xBBBB, 0xCCCC, 0xDDDD};
        EXPECT_EQ(block(c.sub, c.tetrad, c.reg, data, sizeof data), c.expected) << c.tetrad << " " << c.reg;
        // A refused register read leaves the buffer alone, unlike a FIFO underflow, which fills it
        // with zeros.
        if (c.expected != STATUS_SUCCESS && c.sub == REG_SUB_READ_INDIRECT_BLOCK) {
            EXPECT_EQ(data[0], 0xAAAA);
        }
    }
    // 0x2FE and 0x2FF exist and came first in the refused block. Their old values show that the
    // whole range is checked before the first register is written.
    EXPECT_EQ(read(MAIN, 0x2FE), 0x3333u) << "a refused block write leaves the registers alone";
    EXPECT_EQ(read(MAIN, 0x2FF), 0x4444u);
    // Registers are two bytes each, so a block of 3 bytes is not a whole number of them.
    EXPECT_EQ(block(REG_SUB_READ_INDIRECT_BLOCK, MAIN, 0x200, back, 3), STATUS_INVALID_PARAMETER);
    // 0x201 of FAULTY reads its stuck bit through a block read too.
    uint16_t one = 0;
    // 0x201 holds 0 after initialisation, so the 1 can only come from the stuck bit.
    ASSERT_EQ(block(REG_SUB_READ_INDIRECT_BLOCK, FAULTY, 0x201, &one, 2), STATUS_SUCCESS);
    EXPECT_EQ(one & 1, 1);
}

// A kept state is reopened after any number of processes have come and gone, some perhaps
// killed mid-command: whatever its indices say, opening it must leave a board that keeps
// to its ring and its layout, with the registers and FIFO contents that are still sound.
TEST_F(BoardModelTest, RecoveringAKeptStateClampsWhatCannotBeTrue) {
    struct Case {
        const char *what;
        // A plain function pointer is enough because the lambdas capture nothing; each damages one
        // field of the header in place.
        void (*spoil)(BoardHeader &);
        size_t left; // bytes of the five put before that the loopback still holds
        uint32_t stickyLeft;
    };
    // The totals decide what is left. A read total of 8 against a write total of 5 cannot be, and
    // leaves nothing; a write total of 1005 is cut to the 16 bytes the ring has. The other fields
    // can be restored from the configuration, so the 5 bytes survive.
    const Case cases[] = {
        {"nothing wrong", [](BoardHeader &) {}, 5, 0},
        {"read past the write",
         [](BoardHeader &h) { h.tetrads[LOOP_IN].readTotal = h.tetrads[LOOP_IN].writeTotal + 3; }, 0, 0},
        {"more than the ring holds", [](BoardHeader &h) { h.tetrads[LOOP_IN].writeTotal += 1000; }, 16, 0},
        {"ring outside the block", [](BoardHeader &h) { h.tetrads[LOOP_IN].ringOffset = 1u << 30; }, 5, 0},
        {"ring larger than its space", [](BoardHeader &h) { h.tetrads[LOOP_IN].ringCapacity = 1u << 30; }, 5, 0},
        {"output fed into nowhere", [](BoardHeader &h) { h.tetrads[LOOP_OUT].ringOwner = 1000; }, 5, 0},
        {"tetrads beyond the layout", [](BoardHeader &h) { h.tetradCount = 1000; }, 5, 0},
        {"faults beyond the list", [](BoardHeader &h) { h.tetrads[FAULTY].faultCount = 1000; }, 5, 0},
        {"another kind of FIFO",
         [](BoardHeader &h) { h.tetrads[LOOP_IN].fifoKind = uint32_t(FifoKind::ExternalInput); }, 5, 0},
        {"stray sticky bits", [](BoardHeader &h) { h.tetrads[LOOP_IN].sticky = ~0u; }, 5,
         TETRAD_STATUS_OVERFLOW | TETRAD_STATUS_UNDERFLOW},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Lays the block out anew, since the case before has damaged and drained it.
        BoardModel::initialise(memory_.data(), memory_.size() * 8, config_);
        ASSERT_EQ(write(MAIN, 0x2A0, 0xBEEF), STATUS_SUCCESS);
        ASSERT_EQ(put(LOOP_OUT, bytes(5, 40)), STATUS_SUCCESS);
        // The header stands at the very start of the block, and the 8-byte alignment of the memory
        // makes the cast possible.
        c.spoil(*reinterpret_cast<BoardHeader *>(memory_.data()));

        // The damaged fields take no part in recognising a state, so a spoiled block still counts
        // as this board's. That is why recover() has to run after a match.
        ASSERT_TRUE(BoardModel::matches(memory_.data(), memory_.size() * 8, config_));
        BoardModel::recover(memory_.data(), memory_.size() * 8, config_);
        EXPECT_EQ(read(MAIN, 0x2A0), 0xBEEFu) << "registers are kept";
        EXPECT_EQ(read(LOOP_IN, REG_INDIRECT_TYPE_ID), 0x41u);
        // 0x203 follows the registers with faults. It has to stay healthy, and 0x200 has to keep
        // failing, even when the stored fault count was 1000.
        EXPECT_EQ(read(FAULTY, 0x203), 0u);
        read(FAULTY, 0x200, STATUS_REGISTER_FAULT);
        uint32_t value = 0;
        // TETRADS has to be refused even when the header claimed 1000 tetrads.
        EXPECT_EQ(run(REG_SUB_READ_INDIRECT, TETRADS, 0x200, value), STATUS_NO_SUCH_TETRAD);
        // Of the 32 stray bits only the two real ones may remain. This read also clears them, so
        // the status after the drain can be expected to be plain empty.
        EXPECT_EQ(status(LOOP_IN) & (TETRAD_STATUS_OVERFLOW | TETRAD_STATUS_UNDERFLOW), c.stickyLeft);

        // Asks for exactly the number of bytes expected: with fewer in the ring the read would be
        // refused, and with more the status below would not be empty.
        std::vector<uint8_t> kept(c.left);
        ASSERT_EQ(get(LOOP_IN, kept), STATUS_SUCCESS);
        // The case with 16 bytes left is not compared, because 11 of them were never put by this
        // test.
        if (c.left == 5) {
            EXPECT_EQ(kept, bytes(5, 40)) << "FIFO contents are kept";
        }
        EXPECT_EQ(status(LOOP_IN), TETRAD_STATUS_FIFO_EMPTY);
        // And the loopback goes on round its own ring.
        std::vector<uint8_t> round(16);
        // A whole ring's worth crosses the end of the ring from any offset but 0, so a wrong
        // offset or capacity would spoil it.
        ASSERT_EQ(put(LOOP_OUT, bytes(16, 7)), STATUS_SUCCESS);
        ASSERT_EQ(get(LOOP_IN, round), STATUS_SUCCESS);
        EXPECT_EQ(round, bytes(16, 7));
    }
}

TEST(BoardConfigTest, ValidationNamesWhatIsWrong) {
    struct Case {
        const char *what;
        void (*edit)(BoardConfig &);
        // Only a part of the message, so the wording around it may change; the tetrad number in it
        // may not.
        const char *message;
    };
    // Each edit breaks one rule of a valid board. LOOP_IN already has LOOP_OUT feeding it, so a
    // second output pointed there is refused, and bit 16 is the first beyond a 16-bit register.
    const Case cases[] = {
        {"too many tetrads", [](BoardConfig &c) { c.tetrads.resize(MAX_TETRADS + 1); }, "more than 16 tetrads"},
        {"odd width", [](BoardConfig &c) { c.tetrads[LOOP_IN].width = 12; },
         "tetrad 2: an internal FIFO is 8, 16, 32 or 64"},
        {"no depth", [](BoardConfig &c) { c.tetrads[PLAIN_OUT].depth = 0; },
         "tetrad 3: an internal FIFO needs a depth"},
        {"loop from input", [](BoardConfig &c) { c.tetrads[LOOP_IN].loopbackTo = 1; },
         "tetrad 2: only an internal output"},
        {"loop to output", [](BoardConfig &c) { c.tetrads[LOOP_OUT].loopbackTo = PLAIN_OUT; },
         "which has no internal input"},
        {"loop to nowhere", [](BoardConfig &c) { c.tetrads[LOOP_OUT].loopbackTo = 9; },
         "tetrad 9, which does not exist"},
        {"two feeding one", [](BoardConfig &c) { c.tetrads[PLAIN_OUT].loopbackTo = LOOP_IN; }, "already fed"},
        {"fault on a gap", [](BoardConfig &c) { c.tetrads[FAULTY].faults[0].reg = 0x101; },
         "register 0x101, which does not exist"},
        {"fault on bit 16", [](BoardConfig &c) { c.tetrads[FAULTY].faults[1].bit = 16; }, "bit 16"},
    };
    // An empty string means valid. With the unedited board accepted, each refusal below comes from
    // its edit.
    EXPECT_EQ(validateBoard(smallBoard()), "");
    EXPECT_EQ(validateBoard(builtInBoardConfig()), "");
    for (const Case &c : cases) {
        BoardConfig config = smallBoard();
        c.edit(config);
        EXPECT_NE(validateBoard(config).find(c.message), std::string::npos) << c.what << ": " << validateBoard(config);
    }
}

// Like a powered board it keeps its state with nobody using it; a state laid out for
// another configuration is started afresh, but only when nobody has the board open.
TEST(SimulatedBoardTest, StateOutlivesItsOpenersUntilTheLayoutChanges) {
    zamtest::ScratchFolder folder;
    std::string problem;
    const BoardConfig config = smallBoard();
    BoardConfig sameSize = config; // another layout in a block of the same size
    sameSize.tetrads[MAIN].typeId = 9;
    // Twice the depth gives LOOP_IN a ring of 32 bytes in place of 16, so the block needs another
    // size.
    BoardConfig otherSize = config;
    otherSize.tetrads[LOOP_IN].depth = 32;
    BaseRegRecord w{0, MAIN, 0x210, 0xCAFE, nullptr, 0};
    auto valueOf = [](SimulatedBoard &board) {
        BaseRegRecord r{0, MAIN, 0x210, 0, nullptr, 0};
        EXPECT_EQ(board.execute(REG_SUB_READ_INDIRECT, r), STATUS_SUCCESS);
        return r.value;
    };

    // The opener is a temporary, destroyed at the end of this statement. The next line therefore
    // finds a board that nobody has open.
    ASSERT_EQ(SimulatedBoard::open(config, problem)->execute(REG_SUB_WRITE_INDIRECT, w), STATUS_SUCCESS);
    auto again = SimulatedBoard::open(config, problem);
    ASSERT_TRUE(again->available()) << problem;
    EXPECT_EQ(valueOf(*again), 0xCAFEu) << "kept after the last opener went";

    for (const BoardConfig *other : std::initializer_list<const BoardConfig *>{&sameSize, &otherSize}) {
        SCOPED_TRACE(other == &sameSize ? "same size" : "other size");
        // Cleared so that the text found below comes from this attempt and not from the one
        // before.
        problem.clear();
        EXPECT_FALSE(SimulatedBoard::open(*other, problem)->available()) << "held with the old layout";
        EXPECT_NE(problem.find("different tetrad layout"), std::string::npos) << problem;
    }
    // Lets the last opener go; from here on another layout may replace the state.
    again.reset();
    // Each layout differs from the one left just before it, and `fresh` is gone at the end of each
    // round, so all three start anew. Coming back to `config` last shows that the old 0xCAFE was
    // dropped and not set aside.
    for (const BoardConfig *other : std::initializer_list<const BoardConfig *>{&sameSize, &otherSize, &config}) {
        auto fresh = SimulatedBoard::open(*other, problem);
        ASSERT_TRUE(fresh->available()) << problem;
        EXPECT_EQ(valueOf(*fresh), 0u) << "started afresh for its layout";
        // A register of 0 alone could be a cleared old state; the type id shows that the new
        // layout was really written.
        BaseRegRecord type{0, MAIN, REG_INDIRECT_TYPE_ID, 0, nullptr, 0};
        EXPECT_EQ(fresh->execute(REG_SUB_READ_INDIRECT, type), STATUS_SUCCESS);
        EXPECT_EQ(type.value, other->tetrads[MAIN].typeId);
    }
}

// A board whose objects cannot be had is unavailable, and its problem names the file and why.
TEST(SimulatedBoardTest, ObjectsThatCannotBeHadAreNamedWithTheirFileAndWhy) {
    zamtest::ScratchFolder folder;
    // An array and not a string literal, because mkdtemp writes the chosen name over the X's.
    char runtime[] = "/tmp/pel_runtime_XXXXXX";
    ASSERT_NE(mkdtemp(runtime), nullptr);
    const std::string planted = std::string(runtime) + "/pel"; // a file where the folder would be
    std::FILE *file = std::fopen(planted.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    const char *previous = std::getenv("XDG_RUNTIME_DIR");
    // Copied because a later setenv may invalidate the text getenv returned. After that `previous`
    // is only tested for null, which tells an unset variable from an empty one.
    const std::string kept = previous ? previous : "";
    setenv("XDG_RUNTIME_DIR", runtime, 1);
    std::string problem;
    // The result is kept and judged only after the environment and the folder are put back, so a
    // failure does not carry over into later tests.
    const bool available = SimulatedBoard::open(smallBoard(), problem)->available();
    if (previous)
        setenv("XDG_RUNTIME_DIR", kept.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
    // The file goes first: rmdir removes only an empty folder.
    std::remove(planted.c_str());
    rmdir(runtime);
    EXPECT_FALSE(available);
    EXPECT_EQ(problem, "cannot open the board's named mutex " + SimulatedBoard::mutexName(smallBoard()) + " (" +
                           planted + ": is not a folder)");
}

// A state kept by a build that laid the state out otherwise, in a block of the same size,
// carries another layout number: it is started afresh rather than read as this layout.
TEST(SimulatedBoardTest, AStateOfAnotherLayoutNumberIsStartedAfresh) {
    zamtest::ScratchFolder folder;
    std::string problem;
    const BoardConfig config = smallBoard();
    BaseRegRecord w{0, MAIN, 0x210, 0xCAFE, nullptr, 0};
    ASSERT_EQ(SimulatedBoard::open(config, problem)->execute(REG_SUB_WRITE_INDIRECT, w), STATUS_SUCCESS);
    {
        // Opened under the board's own name and size to reach the stored header directly. The
        // inner scope drops this handle before the board is opened again.
        auto area = kernel::SharedArea::open(SimulatedBoard::areaName(config), BoardModel::requiredSize(config), {},
                                             kernel::SharedArea::Lifetime::UntilRemoved);
        ASSERT_TRUE(area);
        // Had the area been created here, it would be a new block and not the state the board left
        // behind.
        ASSERT_FALSE(area->created());
        static_cast<BoardHeader *>(area->data())->magic -= 1; // the layout before this one
    }
    auto again = SimulatedBoard::open(config, problem);
    ASSERT_TRUE(again->available()) << problem;
    // Starts as 0xFFFF so that the 0 below has to come from the board.
    BaseRegRecord r{0, MAIN, 0x210, 0xFFFF, nullptr, 0};
    EXPECT_EQ(again->execute(REG_SUB_READ_INDIRECT, r), STATUS_SUCCESS);
    EXPECT_EQ(r.value, 0u);
}

TEST(SimulatedBoardTest, OpenersOfOneBoardShareItsState) {
    zamtest::ScratchFolder folder;
    std::string problem;
    BoardConfig config = smallBoard();
    // Two openers in one process, both alive at once: what one writes the other has to read
    // without reopening.
    auto first = SimulatedBoard::open(config, problem);
    auto second = SimulatedBoard::open(config, problem);
    ASSERT_TRUE(first->available()) << problem;
    ASSERT_TRUE(second->available()) << problem;
    BaseRegRecord w{0, MAIN, 0x210, 0xCAFE, nullptr, 0};
    ASSERT_EQ(first->execute(REG_SUB_WRITE_INDIRECT, w), STATUS_SUCCESS);
    BaseRegRecord r{0, MAIN, 0x210, 0, nullptr, 0};
    ASSERT_EQ(second->execute(REG_SUB_READ_INDIRECT, r), STATUS_SUCCESS);
    EXPECT_EQ(r.value, 0xCAFEu);

    // The same board described with another layout cannot join; it says so instead.
    BoardConfig other = config;
    other.tetrads[LOOP_IN].depth = 32;
    auto third = SimulatedBoard::open(other, problem);
    EXPECT_FALSE(third->available());
    EXPECT_NE(problem.find("different tetrad layout"), std::string::npos);
    // open() gives an object even when it fails, and that object answers every command tried here
    // with a status rather than needing a null check.
    EXPECT_EQ(third->execute(REG_SUB_READ_INDIRECT, r), STATUS_BOARD_UNAVAILABLE);

    // The base-module entry reaches the board through the context object, board number at byte 48.
    auto *context = static_cast<uint8_t *>(first->baseModuleContext());
    uint32_t number = 0;
    // memcpy reads the number from a byte offset without asking for the alignment of a uint32_t.
    std::memcpy(&number, context + BASE_MODULE_BOARD_NUMBER_OFFSET, 4);
    EXPECT_EQ(number, 3u);
    // The record still holds 0xCAFE from the read through `second`; cleared, it proves that the
    // entry itself delivers the value.
    r.value = 0;
    EXPECT_EQ(SimulatedBoard::baseModuleEntry(context, 0, REG_SUB_READ_INDIRECT, &r), STATUS_SUCCESS);
    EXPECT_EQ(r.value, 0xCAFEu);
    EXPECT_EQ(SimulatedBoard::baseModuleEntry(context, 0, REG_SUB_READ_INDIRECT, nullptr), STATUS_INVALID_PARAMETER);
    // Zeroed and long enough to cover the board number at bytes 48 to 51, but no context that a
    // board gave out, so it has to be refused.
    uint8_t stranger[64] = {};
    EXPECT_EQ(SimulatedBoard::baseModuleEntry(stranger, 0, REG_SUB_READ_INDIRECT, &r), STATUS_INVALID_PARAMETER);
}

// All or nothing holds between processes that share the board: a block one process asks
// for in vain leaves the data another put there for the next read that asks no more.
TEST(SimulatedBoardTest, ARefusedBlockLeavesTheFifoWholeForEveryOpener) {
    zamtest::ScratchFolder folder;
    BoardConfig config = smallBoard();
    config.tetrads[LOOP_OUT].depth = 8192; // 8-bit words: an 8 KiB ring
    config.tetrads[LOOP_IN].depth = 8192;
    ASSERT_EQ(validateBoard(config), "");
    // One block command in a process of its own that opens the board afresh; its Status.
    auto inAnotherProcess = [&config](uint32_t sub, uint32_t tetrad, uint32_t size) -> Status {
        int pipeEnds[2];
        // This status is one that none of the calls below expects, so trouble with pipe, fork or
        // the child fails the test instead of passing for an answer of the board.
        if (::pipe(pipeEnds) != 0) return STATUS_INVALID_PARAMETER;
        const pid_t child = ::fork();
        if (child == 0) {
            std::string problem;
            auto board = SimulatedBoard::open(config, problem);
            std::vector<uint8_t> data(size);
            // The pattern repeats only after 256 bytes, and neighbours differ by 7, so a shifted
            // or missing byte shows. The comparison at the end of the test uses the same formula.
            for (uint32_t i = 0; i < size; ++i) data[i] = uint8_t(i * 7 + 1);
            BaseRegRecord r{0, tetrad, REG_DIRECT_FIFO_DATA, 0, data.data(), size};
            // The status travels through the pipe because an exit code keeps only 8 bits. The
            // child leaves by _exit, which neither runs destructors nor flushes stdio buffers
            // inherited from the parent.
            const Status s = board->available() ? board->execute(sub, r) : STATUS_BOARD_UNAVAILABLE;
            ::_exit(::write(pipeEnds[1], &s, sizeof s) == ssize_t(sizeof s) ? 0 : 1);
        }
        ::close(pipeEnds[1]);
        Status s = STATUS_INVALID_PARAMETER;
        // A child that died without answering gives a read of 0 bytes, but only because the parent
        // has closed its own write end; otherwise this would wait for ever.
        if (child < 0 || ::read(pipeEnds[0], &s, sizeof s) != ssize_t(sizeof s)) s = STATUS_INVALID_PARAMETER;
        ::close(pipeEnds[0]);
        int status = 0;
        if (child > 0) ::waitpid(child, &status, 0);
        return s;
    };
    std::string problem;
    auto board = SimulatedBoard::open(config, problem);
    ASSERT_TRUE(board->available()) << problem;

    // Half of the 8192-byte ring, written by a process that has ended by the time this returns.
    ASSERT_EQ(inAnotherProcess(REG_SUB_WRITE_DIRECT_BLOCK, LOOP_OUT, 4096), STATUS_SUCCESS);
    std::vector<uint8_t> got(8192, 0xEE);
    BaseRegRecord tooMuch{0, LOOP_IN, REG_DIRECT_FIFO_DATA, 0, got.data(), 8192};
    // With 4096 bytes held and 4096 free, a read or a write of 8192 has to be refused, here
    // through the long-lived opener and then twice from other processes.
    EXPECT_EQ(board->execute(REG_SUB_READ_DIRECT_BLOCK, tooMuch), STATUS_FIFO_UNDERFLOW);
    EXPECT_EQ(inAnotherProcess(REG_SUB_READ_DIRECT_BLOCK, LOOP_IN, 8192), STATUS_FIFO_UNDERFLOW);
    EXPECT_EQ(inAnotherProcess(REG_SUB_WRITE_DIRECT_BLOCK, LOOP_OUT, 8192), STATUS_FIFO_OVERFLOW);
    BaseRegRecord state{0, LOOP_IN, REG_DIRECT_STATUS, 0, nullptr, 0};
    ASSERT_EQ(board->execute(REG_SUB_READ_DIRECT, state), STATUS_SUCCESS);
    EXPECT_EQ(state.value, TETRAD_STATUS_FIFO_HALF_FULL) << "no sticky bit, the fill unchanged";

    // Exactly what was put: had any refused command taken a byte, this read would underflow.
    BaseRegRecord whole{0, LOOP_IN, REG_DIRECT_FIFO_DATA, 0, got.data(), 4096};
    ASSERT_EQ(board->execute(REG_SUB_READ_DIRECT_BLOCK, whole), STATUS_SUCCESS);
    size_t wrong = 0;
    for (uint32_t i = 0; i < 4096; ++i) wrong += got[i] != uint8_t(i * 7 + 1);
    EXPECT_EQ(wrong, 0u) << "the 4096 bytes put, intact and in order";
    ASSERT_EQ(board->execute(REG_SUB_READ_DIRECT, state), STATUS_SUCCESS);
    EXPECT_EQ(state.value, TETRAD_STATUS_FIFO_EMPTY);
}

// A process killed in the middle of an indirect block write leaves the block wholly as it
// was or wholly as written, never a mix, for the next holder of the tetrad's lock.
TEST(SimulatedBoardTest, AWriterKilledMidBlockLeavesTheBlockWholeOldOrNew) {
    zamtest::ScratchFolder folder;
    const BoardConfig config = smallBoard();
    constexpr int KILLS = 150;
    // Bounds the time on a slow machine: the loop ends at 150 kills or after 20 seconds, whichever
    // comes first, and the messages give the number reached.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string problem;
    auto board = SimulatedBoard::open(config, problem);
    ASSERT_TRUE(board->available()) << problem;
    std::vector<uint16_t> block(GENERAL_REGISTER_COUNT), reread(GENERAL_REGISTER_COUNT);
    auto readBlock = [&](SimulatedBoard &from, std::vector<uint16_t> &into) {
        BaseRegRecord r{0, MAIN, GENERAL_REGISTER_FIRST, 0, into.data(), uint32_t(2 * into.size())};
        return from.execute(REG_SUB_READ_INDIRECT_BLOCK, r);
    };
    // A fixed seed gives the same delays on every run, though where in a write a kill lands still
    // depends on scheduling.
    std::mt19937 random(1234);
    int kills = 0, mixed = 0, lost = 0;
    // A new board reads 0 and the first writer starts at 1, so the first round can already tell a
    // kept block from a lost one.
    uint16_t last = 0;
    for (; kills < KILLS && std::chrono::steady_clock::now() < deadline; ++kills) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Whole blocks of one value each, the value counting up, for ever.
            std::string why;
            auto mine = SimulatedBoard::open(config, why);
            std::vector<uint16_t> words(GENERAL_REGISTER_COUNT);
            BaseRegRecord w{0, MAIN, GENERAL_REGISTER_FIRST, 0, nullptr, uint32_t(2 * words.size())};
            w.buffer = words.data();
            BaseRegRecord first{0, MAIN, GENERAL_REGISTER_FIRST, 0, nullptr, 0};
            // Goes on from the number the board holds, so the blocks of this writer differ from
            // what the previous one left. That makes the comparison with `last` meaningful.
            uint16_t value = mine->execute(REG_SUB_READ_INDIRECT, first) == STATUS_SUCCESS ? uint16_t(first.value) : 0;
            for (bool told = false;; told = true) {
                std::fill(words.begin(), words.end(), ++value);
                // A refused write ends the child with a normal exit, which the parent tells from
                // its own kill by WIFSIGNALED.
                if (mine->execute(REG_SUB_WRITE_INDIRECT_BLOCK, w) != STATUS_SUCCESS) ::_exit(2);
                const char go = 1; // once a block is in, so that every kill finds one to lose
                if (!told && ::write(ready[1], &go, 1) != 1) ::_exit(1);
            }
        }
        ::close(ready[1]);
        char go = 0;
        // Waits for the first finished block. A child that ended earlier gives 0 bytes here, since
        // the parent's write end is closed.
        const bool started = ::read(ready[0], &go, 1) == 1;
        ::close(ready[0]);
        // Up to 1999 microseconds, in which the child keeps writing, so the kills fall at
        // different points of a write.
        if (started) std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
        ::kill(child, SIGKILL);
        int status = 0;
        // Reaped before the block is read: after this no writer is running, and what is read is
        // what the kill left.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Checked only after the kill and the wait, so a failure leaves no endless writer behind.
        ASSERT_TRUE(started) << "the writer did not start";
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;
        // Read through the opener that was there all along, which has to get past whatever the
        // dead writer held without reopening.
        ASSERT_EQ(readBlock(*board, block), STATUS_SUCCESS);
        // Every block is one value repeated, so any word unlike the first means a mix of two
        // writes.
        if (std::count(block.begin(), block.end(), block[0]) != ptrdiff_t(block.size())) ++mixed;
        // The next opener mends what the killed one left, and must keep the block as it is.
        auto reopened = SimulatedBoard::open(config, problem);
        ASSERT_EQ(readBlock(*reopened, reread), STATUS_SUCCESS);
        // Counts two losses: the old number still standing although the child reported a finished
        // block, or a block changed by the reopening.
        if (block[0] == last || reread != block) ++lost;
        last = block[0];
    }
    EXPECT_EQ(mixed, 0) << "of " << kills << " kills";
    EXPECT_EQ(lost, 0) << "of " << kills << " kills";
    // And the board goes on: a block written now reads back whole.
    std::fill(block.begin(), block.end(), uint16_t(0x5A5A));
    BaseRegRecord w{0, MAIN, GENERAL_REGISTER_FIRST, 0, block.data(), uint32_t(2 * block.size())};
    ASSERT_EQ(board->execute(REG_SUB_WRITE_INDIRECT_BLOCK, w), STATUS_SUCCESS);
    // Cleared so that the pattern counted below must come from the board.
    std::fill(block.begin(), block.end(), uint16_t(0));
    ASSERT_EQ(readBlock(*board, block), STATUS_SUCCESS);
    EXPECT_EQ(std::count(block.begin(), block.end(), uint16_t(0x5A5A)), ptrdiff_t(block.size()));
}

// The sticky bits of a status word are cleared by whoever reads it first, while other
// threads fill and drain the ring: a writer that overflows, then reads its status word; a
// reader that underflows, then reads its own; a third thread reading both all the while.
// Each overflow and underflow must be seen by exactly one read, and every word must agree
// with itself about the fill of the ring.
TEST(SimulatedBoardTest, StickyBitsAreSeenOnceEachWhileTheRingMoves) {
    zamtest::ScratchFolder folder;
    const BoardConfig config = smallBoard();
    constexpr int ROUNDS = 20000;
    const uint32_t ring = fifoCapacityBytes(config.tetrads[LOOP_IN]);
    // Runs once with the threads sharing one object and once with an object each, because
    // exclusion has to hold between threads inside an opener as well as between openers.
    for (const bool openerPerThread : {false, true}) {
        SCOPED_TRACE(openerPerThread ? "an opener per thread" : "one opener for every thread");
        std::string problem;
        // In the shared mode only the first is opened and the others stay null; boardOf() then
        // falls back to the first.
        std::unique_ptr<SimulatedBoard> openers[3];
        for (auto &opener : openers)
            opener = openerPerThread || &opener == &openers[0] ? SimulatedBoard::open(config, problem) : nullptr;
        auto boardOf = [&openers](int thread) { return openers[thread] ? openers[thread].get() : openers[0].get(); };
        ASSERT_TRUE(boardOf(0)->available()) << problem;

        // `running` counts the two movers, and the watcher stops when it reaches 0. All three are
        // atomic because several threads change or read them.
        std::atomic<int> incoherent{0}, unexpected{0}, running{2};
        auto statusOf = [&](SimulatedBoard *board, uint32_t tetrad) {
            BaseRegRecord r{0, tetrad, REG_DIRECT_STATUS, 0, nullptr, 0};
            if (board->execute(REG_SUB_READ_DIRECT, r) != STATUS_SUCCESS) ++unexpected;
            const bool empty = r.value & TETRAD_STATUS_FIFO_EMPTY, full = r.value & TETRAD_STATUS_FIFO_FULL,
                       half = r.value & TETRAD_STATUS_FIFO_HALF_FULL;
            // Empty excludes both other flags, and full implies half full. A word put together
            // from two moments of the ring could break this.
            if ((empty && (full || half)) || (full && !half)) ++incoherent;
            return r.value;
        };
        // A thread that moves a whole ring's worth on `tetrad` in one block, then one word (only
        // a single word sets a sticky bit), and counts the `sticky` events it caused and the
        // ones its own reads of the status word saw.
        struct Mover {
            uint32_t tetrad, sub, single, sticky;
            Status onEvent;
            // Plain integers will do: only the mover's own thread changes them, and the main
            // thread reads them after the join.
            int events = 0, seen = 0;
        };
        Mover movers[2] = {
            {LOOP_OUT, REG_SUB_WRITE_DIRECT_BLOCK, REG_SUB_WRITE_DIRECT, TETRAD_STATUS_OVERFLOW, STATUS_FIFO_OVERFLOW},
            {LOOP_IN, REG_SUB_READ_DIRECT_BLOCK, REG_SUB_READ_DIRECT, TETRAD_STATUS_UNDERFLOW, STATUS_FIFO_UNDERFLOW}};
        int seenByWatcher[2] = {0, 0};
        std::vector<std::thread> threads;
        // `m` is captured by value because the loop changes it. The rest is captured by reference,
        // which holds since the threads are joined before this scope ends.
        for (int m = 0; m < 2; ++m)
            threads.emplace_back([&, m] {
                Mover &mover = movers[m];
                std::vector<uint8_t> data(ring, uint8_t(0xA0 + m));
                for (int i = 0; i < ROUNDS; ++i) {
                    // A block of all 16 bytes goes in only when the ring is empty and comes out
                    // only when it is full. With a single byte in the ring both are refused,
                    // without a sticky bit, so these refusals are not counted as events.
                    BaseRegRecord r{0, mover.tetrad, REG_DIRECT_FIFO_DATA, 0, data.data(), ring};
                    const Status s = boardOf(m)->execute(mover.sub, r);
                    if (s != STATUS_SUCCESS && s != mover.onEvent) ++unexpected;
                    BaseRegRecord word{0, mover.tetrad, REG_DIRECT_FIFO_DATA, 0xA5A5, nullptr, 0};
                    const Status single = boardOf(m)->execute(mover.single, word);
                    if (single == mover.onEvent)
                        ++mover.events;
                    else if (single != STATUS_SUCCESS)
                        ++unexpected;
                    // Read after every single word, before the next one. So at most one event is
                    // pending for a tetrad at a time; two overflows in a row would otherwise merge
                    // into one bit and the counts would not add up. If the watcher got there
                    // first, this read sees nothing and the watcher counts it.
                    if (statusOf(boardOf(m), mover.tetrad) & mover.sticky) ++mover.seen;
                }
                --running;
            });
        threads.emplace_back([&] {
            // The watcher may stop as soon as both movers are done: each has read its own status
            // after its last word, so no event is left to collect.
            while (running > 0)
                for (int m = 0; m < 2; ++m)
                    if (statusOf(boardOf(2), movers[m].tetrad) & movers[m].sticky) ++seenByWatcher[m];
        });
        for (auto &thread : threads) thread.join();

        EXPECT_EQ(unexpected, 0);
        EXPECT_EQ(incoherent, 0);
        for (int m = 0; m < 2; ++m) {
            SCOPED_TRACE(m == 0 ? "overflow" : "underflow");
            // Without any event the equality below would hold as 0 = 0 and prove nothing.
            EXPECT_GT(movers[m].events, 0);
            // A sum below the events means a bit was lost, one above it that a bit was seen twice.
            EXPECT_EQ(movers[m].seen + seenByWatcher[m], movers[m].events);
            // Read after the sums are compared, so it changes no count; a bit still set here would
            // be one that nobody had seen.
            EXPECT_EQ(statusOf(boardOf(2), movers[m].tetrad) & (TETRAD_STATUS_OVERFLOW | TETRAD_STATUS_UNDERFLOW), 0u);
        }
    }
}

} // namespace
