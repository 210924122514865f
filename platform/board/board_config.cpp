/*
 * Supplies the default simulated board and the rules that a board description must meet.
 * Validation comes first: guardingTetrad follows loopback numbers without checking them, and
 * validateBoard is what proves that they name existing internal inputs. The layout hash then
 * condenses the tetrad list into one number for comparing descriptions between processes. A
 * tetrad's number is its position in the list throughout.
 */
#include "board_config.h"

#include <cstdio>

#include "reg_commands.h"

namespace board {

namespace {

TetradConfig tetrad(uint16_t typeId, FifoKind fifo, uint16_t width, uint16_t depth, int32_t loopbackTo = -1,
                    std::vector<RegisterFault> faults = {}) {
    return TetradConfig{typeId, fifo, width, depth, loopbackTo, std::move(faults)};
}

// Decides where a fault may be placed: 0x2F0 is accepted, 0x300 is not.
bool indirectRegisterExists(uint32_t reg) {
    return reg == REG_INDIRECT_TYPE_ID || (reg >= REG_INDIRECT_FIFO_FLAGS && reg <= REG_INDIRECT_FIFO_WIDTH) ||
           (reg >= 0x200 && reg <= 0x2FF);
}

// Formats take one or two unsigned conversions; with one, the second argument is ignored, as
// printf allows. Text beyond 159 characters is cut.
std::string format(const char *fmt, unsigned a, unsigned b = 0) {
    char text[160];
    std::snprintf(text, sizeof text, fmt, a, b);
    return text;
}

} // namespace

// Order matters, since loopbackTo holds a list position: inserting an entry before tetrad 3 would
// break the loopback from tetrad 1. Tetrad 6 carries two faults: register 0x2F0 always fails, and
// 0x2F1 reads with bit 3 (0x8) set.
BoardConfig builtInBoardConfig() {
    BoardConfig board;
    board.name = "Simulated board";
    board.devId = 0x5A01;
    board.revId = 0x01;
    board.pid = 1001;
    board.bus = 0;
    board.dev = 0;
    board.number = 0;
    board.drivers = {"larvon"};
    board.tetrads = {
        tetrad(0x01, FifoKind::None, 0, 0),                  // MAIN
        tetrad(0x02, FifoKind::InternalOutput, 64, 4096, 3), // BASE_DAC, looped back to 3
        tetrad(0x03, FifoKind::ExternalOutput, 32, 0),       // PIO_STD, sink
        tetrad(0x41, FifoKind::InternalInput, 64, 4096),     // BASE_DDS
        tetrad(0x00, FifoKind::None, 0, 0),                  // Nothing
        tetrad(0x5A, FifoKind::ExternalInput, 32, 0),        // unknown type, counter source
        tetrad(0x03, FifoKind::InternalInput, 32, 1024, -1,  // PIO_STD with faults
               {{0x2F0, FaultKind::Fail, 0}, {0x2F1, FaultKind::StuckHigh, 3}}),
        tetrad(0x02, FifoKind::InternalOutput, 16, 2048), // BASE_DAC, not looped back
    };
    return board;
}

uint16_t fifoFlags(FifoKind kind) {
    switch (kind) {
    case FifoKind::InternalInput:
        return FIFO_FLAG_INPUT;
    case FifoKind::InternalOutput:
        return FIFO_FLAG_OUTPUT;
    case FifoKind::ExternalInput:
        return FIFO_FLAG_INPUT | FIFO_FLAG_EXTERNAL;
    case FifoKind::ExternalOutput:
        return FIFO_FLAG_OUTPUT | FIFO_FLAG_EXTERNAL;
    case FifoKind::None:
        break;
    }
    return 0;
}

bool isInternal(FifoKind kind) { return kind == FifoKind::InternalInput || kind == FifoKind::InternalOutput; }

// Needs n within the list. On the built-in board tetrad 1 gives 3, while tetrad 7, an output
// without loopback, gives 7.
uint32_t guardingTetrad(const BoardConfig &board, uint32_t n) {
    const TetradConfig &t = board.tetrads[n];
    return t.fifo == FifoKind::InternalOutput && t.loopbackTo >= 0 ? uint32_t(t.loopbackTo) : n;
}

// Stops at the first problem, going through the tetrads in order, so a description with several
// faults reports them one at a time.
std::string validateBoard(const BoardConfig &board) {
    if (board.tetrads.size() > MAX_TETRADS) return format("more than %u tetrads", MAX_TETRADS);
    // For each tetrad, the output that feeds it, or -1. It ensures that an input ring has at most
    // one loopback writer.
    std::vector<int> fedBy(board.tetrads.size(), -1);
    for (size_t i = 0; i < board.tetrads.size(); ++i) {
        const TetradConfig &t = board.tetrads[i];
        unsigned n = unsigned(i);
        // Width and depth of external FIFOs are not checked; the built-in ones have a depth of 0.
        if (isInternal(t.fifo)) {
            if (t.width != 8 && t.width != 16 && t.width != 32 && t.width != 64)
                return format("tetrad %u: an internal FIFO is 8, 16, 32 or 64 bits wide", n);
            if (t.depth == 0) return format("tetrad %u: an internal FIFO needs a depth of at least 1 word", n);
        }
        if (t.loopbackTo >= 0) {
            if (t.fifo != FifoKind::InternalOutput)
                return format("tetrad %u: only an internal output FIFO can be looped back", n);
            unsigned target = unsigned(t.loopbackTo);
            // The range test has to precede the two lookups below, which index by target.
            if (target >= board.tetrads.size())
                return format("tetrad %u: loopback to tetrad %u, which does not exist", n, target);
            if (board.tetrads[target].fifo != FifoKind::InternalInput)
                return format("tetrad %u: loopback to tetrad %u, which has no internal input FIFO", n, target);
            if (fedBy[target] >= 0) return format("tetrad %u: tetrad %u is already fed by another loopback", n, target);
            fedBy[target] = int(i);
        }
        if (t.faults.size() > MAX_FAULTS_PER_TETRAD)
            return format("tetrad %u: more than %u faults", n, MAX_FAULTS_PER_TETRAD);
        for (const RegisterFault &f : t.faults) {
            if (!indirectRegisterExists(f.reg))
                return format("tetrad %u: fault on register 0x%X, which does not exist", n, f.reg);
            // Applies to Fail faults too, although they do not use the bit.
            if (f.bit > 15) return format("tetrad %u: fault on bit %u; registers are 16 bits wide", n, f.bit);
        }
    }
    return {};
}

// 64-bit FNV-1a over the tetrad list. Name, ids, drivers and remote settings are left out, so
// boards differing only in those hash alike. Processes must mix the same fields in the same order
// to agree.
uint64_t layoutHash(const BoardConfig &board) {
    uint64_t hash = 14695981039346656037ull;
    auto mix = [&hash](uint64_t value) {
        for (int i = 0; i < 8; ++i) {
            // Takes the bytes lowest first by shifting, so the result does not depend on the
            // host's byte order.
            hash ^= (value >> (8 * i)) & 0xFF;
            hash *= 1099511628211ull;
        }
    };
    mix(board.tetrads.size());
    for (const TetradConfig &t : board.tetrads) {
        mix(t.typeId);
        mix(uint64_t(t.fifo));
        mix(t.width);
        mix(t.depth);
        mix(uint64_t(int64_t(t.loopbackTo)));
        // Mixing the count first marks where one tetrad's faults end and the next tetrad begins.
        mix(t.faults.size());
        // The three parts occupy separate bits: register 0x2F1, StuckHigh, bit 3 becomes
        // 0x02F10103.
        for (const RegisterFault &f : t.faults) mix(uint64_t(f.reg) << 16 | uint64_t(f.kind) << 8 | f.bit);
    }
    return hash;
}

} // namespace board
