// The simulated board's registers and FIFOs, kept in one block of memory that every process
// opening the board maps. The model itself takes no lock: its owner serialises the commands
// on each tetrad with those on the tetrad that guardingTetrad() names, and a command on one
// tetrad touches only the state of the tetrads guarded alike.
#pragma once

#include <cstddef>
#include <cstdint>

#include "board_config.h"
#include "status.h"
#include "zam.h"

namespace board {

// Status word (direct register 0) bits.
constexpr uint32_t TETRAD_STATUS_FIFO_EMPTY = 1u << 0;
constexpr uint32_t TETRAD_STATUS_FIFO_FULL = 1u << 1;
constexpr uint32_t TETRAD_STATUS_FIFO_HALF_FULL = 1u << 2;
constexpr uint32_t TETRAD_STATUS_OVERFLOW = 1u << 3;  // sticky, cleared by reading the status word
constexpr uint32_t TETRAD_STATUS_UNDERFLOW = 1u << 4; // sticky, cleared by reading the status word

constexpr uint32_t GENERAL_REGISTER_FIRST = 0x200;
constexpr uint32_t GENERAL_REGISTER_COUNT = 0x100;

struct StoredFault {
    uint16_t reg;
    uint8_t kind;
    uint8_t bit;
};

// One tetrad's state in shared memory. Counters are totals since creation, so the fill of a
// ring is writeTotal - readTotal and positions are totals modulo the capacity. Each tetrad
// fills whole cache lines of its own: tetrads under different locks never share one.
struct TetradState {
    uint16_t typeId;
    uint16_t flags;
    uint16_t depth;
    uint16_t width;
    uint32_t fifoKind;
    int32_t ringOwner;     // tetrad whose ring this FIFO moves through; -1 without a ring
    uint64_t ringOffset;   // from the start of the shared block
    uint64_t ringCapacity; // bytes
    uint64_t writeTotal;   // ring owners only
    uint64_t readTotal;    // ring owners only
    uint64_t streamTotal;  // external FIFOs: bytes taken by the sink / delivered by the source
    uint32_t sticky;       // overflow and underflow bits of the status word
    uint32_t faultCount;
    StoredFault faults[MAX_FAULTS_PER_TETRAD];
    // The general registers in two banks, `generalBank` (0 or 1) the one in use. A block
    // write fills the other bank and then switches with one aligned store, so a writer
    // killed half-way leaves the block wholly old for the next holder of the tetrad's lock.
    uint32_t generalBank;
    uint16_t general[2][GENERAL_REGISTER_COUNT];
    uint8_t padding[28];
};

// Written once by the creator (or a recovery of a spoiled state), then only read.
struct BoardHeader {
    uint32_t magic;
    uint32_t tetradCount;
    uint64_t layoutHash;
    uint64_t totalSize;
    uint8_t padding[40];
    TetradState tetrads[MAX_TETRADS];
};

constexpr size_t CACHE_LINE = 64;
static_assert(sizeof(TetradState) % CACHE_LINE == 0 && offsetof(BoardHeader, tetrads) % CACHE_LINE == 0);

class BoardModel {
public:
    // Bytes of shared state the board needs: the header and every ring.
    static size_t requiredSize(const BoardConfig &config);
    // Lays the state out for a fresh board; the creator calls it once.
    static void initialise(void *memory, size_t size, const BoardConfig &config);
    // True when the block holds a board laid out for this configuration.
    static bool matches(const void *memory, size_t size, const BoardConfig &config);
    // Makes a kept state that matches `config` safe to run on, whatever a process that died
    // in it, or any other writer, left: the layout is laid out again from `config`; the
    // registers, counters and FIFO contents stay, ring indices clamped to their capacity.
    static void recover(void *memory, size_t size, const BoardConfig &config);
    // recover() in the steps that let others run on the board meanwhile: the header, written
    // only where it is wrong, so a sound one is only read; then each tetrad, under its lock.
    static void recoverHeader(void *memory, const BoardConfig &config);
    static void recoverTetrad(void *memory, const BoardConfig &config, uint32_t tetrad);

    explicit BoardModel(void *memory) : base_(static_cast<uint8_t *>(memory)) {}

    // One base-module sub-command (0 to 7) on the record.
    ZAM_NODISCARD Status execute(uint32_t subCommand, BaseRegRecord &record);

    ZAM_NODISCARD Status readDirect(BaseRegRecord &r);
    ZAM_NODISCARD Status readDirectBlock(BaseRegRecord &r);
    ZAM_NODISCARD Status readIndirect(BaseRegRecord &r);
    ZAM_NODISCARD Status readIndirectBlock(BaseRegRecord &r);
    ZAM_NODISCARD Status writeDirect(BaseRegRecord &r);
    ZAM_NODISCARD Status writeDirectBlock(BaseRegRecord &r);
    ZAM_NODISCARD Status writeIndirect(BaseRegRecord &r);
    ZAM_NODISCARD Status writeIndirectBlock(BaseRegRecord &r);

private:
    BoardHeader &header() const { return *reinterpret_cast<BoardHeader *>(base_); }
    TetradState *tetrad(uint32_t number) const;
    uint32_t statusWord(TetradState &t) const;
    // A block command, or one word through a single access of the data register.
    enum class Access { Block, Word };
    ZAM_NODISCARD Status pushFifo(TetradState &t, const uint8_t *data, uint64_t size, Access access);
    ZAM_NODISCARD Status popFifo(TetradState &t, uint8_t *data, uint64_t size, Access access);
    ZAM_NODISCARD Status readRegister(TetradState &t, uint32_t reg, uint16_t &value) const;
    static uint16_t *generalInUse(TetradState &t) { return t.general[t.generalBank & 1]; }
    ZAM_NODISCARD Status writeRegister(TetradState &t, uint32_t reg, uint16_t value);
    ZAM_NODISCARD Status checkRange(const TetradState &t, uint32_t reg, uint32_t count, bool forWrite) const;
    // The checks both indirect block commands share; count is 0 for an empty block.
    ZAM_NODISCARD Status checkIndirectBlock(const BaseRegRecord &r, bool forWrite, TetradState *&t, uint32_t &count);

    uint8_t *base_;
};

} // namespace board
