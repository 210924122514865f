// What a simulated board is made of: its identity, the side drivers the shell loads for it,
// and its tetrads with their FIFOs and faults. Filled from zam.ini or the built-in default.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace board {

// Tetrads 0 to 15 at most: the register service's MAIN search probes no further.
constexpr uint32_t MAX_TETRADS = 16;
// Faults per tetrad; enough for a soak test to find something, small enough to keep in shared state.
constexpr uint32_t MAX_FAULTS_PER_TETRAD = 8;

enum class FifoKind : uint32_t {
    None = 0,
    InternalInput = 1,  // ring the board fills (or its looped-back output), the host reads
    InternalOutput = 2, // ring the host fills; drains only through a loopback
    ExternalInput = 3,  // endless source of a 32-bit little-endian counter
    ExternalOutput = 4, // endless sink, counts the bytes it takes
};

enum class FaultKind : uint8_t {
    Fail = 0,      // every access of the register answers STATUS_REGISTER_FAULT
    StuckHigh = 1, // the bit reads 1 whatever was written
    StuckLow = 2,  // the bit reads 0 whatever was written
};

struct RegisterFault {
    uint16_t reg;
    FaultKind kind;
    uint8_t bit; // 0 to 15; unused for Fail
};

struct TetradConfig {
    uint16_t typeId = 0;
    FifoKind fifo = FifoKind::None;
    uint16_t width = 0;      // bits
    uint16_t depth = 0;      // words
    int32_t loopbackTo = -1; // internal output only: the internal input tetrad it feeds
    std::vector<RegisterFault> faults;
};

// A board that a board server (zamd) on another machine serves: zam.ini's `remote` key and
// the client's TLS files. An empty address means a board of this machine.
struct RemoteBoardConfig {
    std::string address;                          // host:port
    std::string caFile, certificateFile, keyFile; // PEM files, absolute paths
    bool boardIdGiven = false;
    uint32_t boardId = 0;           // the server's board id; default its first board
    uint32_t timeoutMs = 5000;      // every call's deadline
    bool insecurePlaintext = false; // no TLS: loopback only
    uint32_t connections = 12;      // a large block read's connections, 1 to 16
};

struct BoardConfig {
    std::string name;
    uint16_t devId = 0;
    uint8_t revId = 0;
    uint32_t pid = 0;
    int32_t bus = 0;
    int32_t dev = 0;
    uint32_t number = 0;
    std::vector<std::string> drivers; // plain names; the shell loads lib<name>.so from its own folder
    std::vector<TetradConfig> tetrads;
    RemoteBoardConfig remote;
    bool isRemote() const { return !remote.address.empty(); }
};

// The board served when no zam.ini exists.
BoardConfig builtInBoardConfig();

// FIFO flags as indirect register 0x103 reports them.
uint16_t fifoFlags(FifoKind kind);
bool isInternal(FifoKind kind);

// Bytes an internal FIFO holds: depth words of width bits.
inline uint64_t fifoCapacityBytes(const TetradConfig &t) {
    return isInternal(t.fifo) ? uint64_t(t.depth) * (t.width / 8u) : 0;
}

// The tetrad whose ring and lock tetrad `n` goes through: a looped-back output moves through
// the ring of the input it feeds, so both take that input's lock; any other tetrad its own.
uint32_t guardingTetrad(const BoardConfig &board, uint32_t n);

// Checks what the parser cannot see line by line: loopback pairs, tetrad count.
// Empty when the board is sound, else what is wrong.
std::string validateBoard(const BoardConfig &board);

// Stable hash of everything that shapes the board's shared state, so that two processes
// with different descriptions of the same board notice it.
uint64_t layoutHash(const BoardConfig &board);

} // namespace board
