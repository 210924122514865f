/*
 * Carries out register and FIFO commands on a simulated board whose state lies in one memory
 * block: a header with a fixed array of tetrad states, then the FIFO rings. initialise() or a
 * recovery has to lay that block out before execute() runs on it. execute() picks a handler from a
 * table, the handler finds the tetrad and checks the record, and a FIFO or register helper then
 * moves the data. Results go back through the record or its buffer, refusals as a status. A
 * refused block command leaves the board's state as it was.
 */
#include "board_model.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>

#include "reg_commands.h"

namespace board {

// Words are copied to and from byte buffers with plain memcpy, so the host's byte order becomes
// the order the caller sees.
static_assert(std::endian::native == std::endian::little, "the board's registers and counter are little-endian");

namespace {

// The last digit counts the layouts of the state: change it with BoardHeader or TetradState,
// so that a state kept by another build is started afresh rather than misread.
constexpr uint32_t BOARD_MAGIC = 0x5A424434; // "4DBZ"
// Each ring starts at a multiple of this many bytes from the start of the block.
constexpr size_t RING_ALIGNMENT = 64;

// Tells readRegister() which field of the tetrad answers; General is the one kind the table marks
// writable.
enum class IndirectKind { TypeId, FifoFlags, FifoDepth, FifoWidth, General };

// Both ends of the range are inclusive, so a single register has first equal to last.
struct IndirectRegisterEntry {
    uint32_t first;
    uint32_t last;
    bool writable;
    IndirectKind kind;
};

// Every indirect register a tetrad has; anything else answers STATUS_NO_SUCH_REGISTER.
constexpr IndirectRegisterEntry INDIRECT_REGISTERS[] = {
    {REG_INDIRECT_TYPE_ID, REG_INDIRECT_TYPE_ID, false, IndirectKind::TypeId},
    {REG_INDIRECT_FIFO_FLAGS, REG_INDIRECT_FIFO_FLAGS, false, IndirectKind::FifoFlags},
    {REG_INDIRECT_FIFO_DEPTH, REG_INDIRECT_FIFO_DEPTH, false, IndirectKind::FifoDepth},
    {REG_INDIRECT_FIFO_WIDTH, REG_INDIRECT_FIFO_WIDTH, false, IndirectKind::FifoWidth},
    {GENERAL_REGISTER_FIRST, GENERAL_REGISTER_FIRST + GENERAL_REGISTER_COUNT - 1, true, IndirectKind::General},
};

// Null means that the tetrad has no such register; callers turn that into a status.
const IndirectRegisterEntry *findIndirect(uint32_t reg) {
    for (const IndirectRegisterEntry &e : INDIRECT_REGISTERS)
        if (reg >= e.first && reg <= e.last) return &e;
    return nullptr;
}

struct SubCommandEntry {
    uint32_t subCommand;
    Status (BoardModel::*handler)(BaseRegRecord &);
};

// execute() indexes this table by position and never compares the subCommand field, so the entries
// must stand in the numeric order of the sub-commands. A missing entry would leave a null handler
// at the end.
constexpr SubCommandEntry SUB_COMMANDS[REG_SUB_COUNT] = {
    {REG_SUB_READ_DIRECT, &BoardModel::readDirect},
    {REG_SUB_READ_DIRECT_BLOCK, &BoardModel::readDirectBlock},
    {REG_SUB_READ_INDIRECT, &BoardModel::readIndirect},
    {REG_SUB_READ_INDIRECT_BLOCK, &BoardModel::readIndirectBlock},
    {REG_SUB_WRITE_DIRECT, &BoardModel::writeDirect},
    {REG_SUB_WRITE_DIRECT_BLOCK, &BoardModel::writeDirectBlock},
    {REG_SUB_WRITE_INDIRECT, &BoardModel::writeIndirect},
    {REG_SUB_WRITE_INDIRECT_BLOCK, &BoardModel::writeIndirectBlock},
};

// Rounds up to a whole number of 64-byte units: 0 stays 0, 1 becomes 64, 64 stays 64 and 65
// becomes 128.
size_t alignUp(size_t value) { return (value + RING_ALIGNMENT - 1) / RING_ALIGNMENT * RING_ALIGNMENT; }

// A looped-back output gets no ring of its own, and external FIFOs need none because they store no
// bytes.
bool ownsRing(const TetradConfig &t) {
    return t.fifo == FifoKind::InternalInput || (t.fifo == FifoKind::InternalOutput && t.loopbackTo < 0);
}

// Bytes of the continuing 32-bit little-endian counter from stream position `position` on.
void fillCounter(uint8_t *out, uint64_t position, uint64_t size) {
    // Finishes a counter word that an earlier read left half-way. With position 5 and size 9, this
    // emits bytes 1 to 3 of value 1, the whole word 2 follows, and the last loop adds the low two
    // bytes of value 3.
    while (size > 0 && position % 4 != 0) {
        *out++ = uint8_t(uint32_t(position / 4) >> (8 * (position % 4)));
        ++position;
        --size;
    }
    // The cast lets the counter wrap to 0 after 2^32 words while the 64-bit position goes on.
    uint32_t word = uint32_t(position / 4);
    uint64_t words = size / 4;
    for (uint64_t i = 0; i < words; ++i) {
        uint32_t value = word + uint32_t(i);
        std::memcpy(out + 4 * i, &value, 4);
    }
    out += 4 * words;
    position += 4 * words;
    size -= 4 * words;
    for (uint64_t i = 0; i < size; ++i, ++position) *out++ = uint8_t(uint32_t(position / 4) >> (8 * (position % 4)));
}

// Bytes a single access of direct register 1 moves: one FIFO word, at most the 32-bit value word.
uint32_t singleWordBytes(const TetradState &t) { return t.width >= 8 ? std::min<uint32_t>(t.width / 8u, 4u) : 4u; }

} // namespace

// Must add up the same aligned sizes that initialise() steps through, since matches() compares the
// stored total with this one.
size_t BoardModel::requiredSize(const BoardConfig &config) {
    size_t size = alignUp(sizeof(BoardHeader));
    for (const TetradConfig &t : config.tetrads)
        if (ownsRing(t)) size += alignUp(fifoCapacityBytes(t));
    return size;
}

// Clears and writes the header alone, never the ring bytes: zero totals already make each ring
// empty. recoverHeader() and recoverTetrad() depend on this, as they pass a buffer with room for a
// header and nothing more.
void BoardModel::initialise(void *memory, size_t size, const BoardConfig &config) {
    std::memset(memory, 0, sizeof(BoardHeader));
    auto &h = *static_cast<BoardHeader *>(memory);
    h.magic = BOARD_MAGIC;
    h.tetradCount = uint32_t(std::min<size_t>(config.tetrads.size(), MAX_TETRADS));
    h.layoutHash = layoutHash(config);
    h.totalSize = requiredSize(config);
    uint64_t offset = alignUp(sizeof(BoardHeader));
    for (uint32_t i = 0; i < h.tetradCount; ++i) {
        const TetradConfig &c = config.tetrads[i];
        TetradState &t = h.tetrads[i];
        t.typeId = c.typeId;
        t.flags = fifoFlags(c.fifo);
        t.depth = c.depth;
        t.width = c.width;
        t.fifoKind = uint32_t(c.fifo);
        t.ringOwner = -1;
        if (ownsRing(c)) {
            t.ringOwner = int32_t(i);
            t.ringOffset = offset;
            t.ringCapacity = fifoCapacityBytes(c);
            // The offset moves on by the rounded size while the capacity stays exact: a ring of
            // 100 bytes takes up 128 but still wraps at 100.
            offset += alignUp(t.ringCapacity);
        }
        // Faults beyond the fixed array are dropped, so the loop below cannot write past it.
        t.faultCount = uint32_t(std::min<size_t>(c.faults.size(), MAX_FAULTS_PER_TETRAD));
        for (uint32_t f = 0; f < t.faultCount; ++f)
            t.faults[f] = StoredFault{c.faults[f].reg, uint8_t(c.faults[f].kind), c.faults[f].bit};
    }
    // A looped-back output moves through the ring of the input it feeds.
    for (uint32_t i = 0; i < h.tetradCount; ++i)
        if (guardingTetrad(config, i) != i) h.tetrads[i].ringOwner = int32_t(guardingTetrad(config, i));
    (void)size;
}

bool BoardModel::matches(const void *memory, size_t size, const BoardConfig &config) {
    // The fields below may be read only once the block is known to hold a whole header.
    if (size < sizeof(BoardHeader)) return false;
    const auto &h = *static_cast<const BoardHeader *>(memory);
    return h.magic == BOARD_MAGIC && h.layoutHash == layoutHash(config) && h.totalSize == requiredSize(config) &&
           h.totalSize <= size;
}

// The header goes first because the loop takes its bound from the tetradCount that recoverHeader()
// has just put right.
void BoardModel::recover(void *memory, size_t size, const BoardConfig &config) {
    recoverHeader(memory, config);
    for (uint32_t i = 0; i < static_cast<const BoardHeader *>(memory)->tetradCount; ++i)
        recoverTetrad(memory, config, i);
    (void)size;
}

void BoardModel::recoverHeader(void *memory, const BoardConfig &config) {
    // Lays out a reference header on the heap, as it is some 18 KB with all its tetrad states.
    auto fresh = std::make_unique<BoardHeader>();
    initialise(fresh.get(), sizeof(BoardHeader), config);
    auto &kept = *static_cast<BoardHeader *>(memory);
    if (kept.magic != fresh->magic) kept.magic = fresh->magic;
    if (kept.tetradCount != fresh->tetradCount) kept.tetradCount = fresh->tetradCount;
    if (kept.layoutHash != fresh->layoutHash) kept.layoutHash = fresh->layoutHash;
    if (kept.totalSize != fresh->totalSize) kept.totalSize = fresh->totalSize;
}

// Works on a fresh copy: the layout and faults come from the configuration, the live values are
// carried over from the kept state, and the result replaces the kept state in one copy at the end.
// The index must be below MAX_TETRADS.
void BoardModel::recoverTetrad(void *memory, const BoardConfig &config, uint32_t i) {
    auto fresh = std::make_unique<BoardHeader>();
    initialise(fresh.get(), sizeof(BoardHeader), config);
    TetradState &kept = static_cast<BoardHeader *>(memory)->tetrads[i];
    TetradState &t = fresh->tetrads[i];
    std::memcpy(t.general, kept.general, sizeof t.general);
    // Masked so that a spoiled value still selects one of the two banks.
    t.generalBank = kept.generalBank & 1;
    t.streamTotal = kept.streamTotal;
    // statusWord() starts from these bits unfiltered, so a stray one would show up as a false FIFO
    // flag.
    t.sticky = kept.sticky & (TETRAD_STATUS_OVERFLOW | TETRAD_STATUS_UNDERFLOW);
    // For a tetrad without a ring of its own, both totals stay at the fresh zero.
    if (t.ringOwner == int32_t(i)) {
        // Totals only grow, and a ring never holds more than its capacity.
        t.writeTotal = kept.writeTotal;
        // With a capacity of 64, totals of 100 written and 120 read become 100 and 100, an empty
        // ring. Totals of 200 written and 100 read claim a fill of 100, so the next line moves the
        // read total to 136 and keeps the newest 64 bytes.
        t.readTotal = std::min(kept.readTotal, kept.writeTotal);
        if (t.writeTotal - t.readTotal > t.ringCapacity) t.readTotal = t.writeTotal - t.ringCapacity;
    }
    std::memcpy(&kept, &t, sizeof t);
}

Status BoardModel::execute(uint32_t subCommand, BaseRegRecord &record) {
    // This bound check is what keeps the table index below in range.
    if (subCommand >= REG_SUB_COUNT) return STATUS_BAD_SUBCOMMAND;
    return (this->*SUB_COMMANDS[subCommand].handler)(record);
}

// The handlers answer STATUS_NO_SUCH_TETRAD when this gives null.
TetradState *BoardModel::tetrad(uint32_t number) const {
    return number < header().tetradCount ? &header().tetrads[number] : nullptr;
}

// Builds the word afresh from the ring's fill and the sticky bits, and clears nothing;
// readDirect() does the clearing.
uint32_t BoardModel::statusWord(TetradState &t) const {
    uint32_t word = t.sticky;
    switch (FifoKind(t.fifoKind)) {
    case FifoKind::InternalInput:
    case FifoKind::InternalOutput: {
        // For a looped-back output this is the ring of the input it feeds, so both tetrads report
        // the same fill.
        const TetradState &ring = header().tetrads[t.ringOwner];
        uint64_t fill = ring.writeTotal - ring.readTotal;
        if (fill == 0) word |= TETRAD_STATUS_FIFO_EMPTY;
        if (fill == ring.ringCapacity) word |= TETRAD_STATUS_FIFO_FULL;
        // A full ring reports half full as well: with a capacity of 64, a fill of 32 sets this bit
        // alone and 64 sets both. The test for a fill above 0 keeps a ring of zero capacity from
        // counting as half full.
        if (fill > 0 && 2 * fill >= ring.ringCapacity) word |= TETRAD_STATUS_FIFO_HALF_FULL;
        break;
    }
    case FifoKind::ExternalOutput:
        word |= TETRAD_STATUS_FIFO_EMPTY;
        break;                    // a sink never holds data
    case FifoKind::ExternalInput: // a source never runs dry
    case FifoKind::None:
        break;
    }
    return word;
}

// The host may push into output FIFOs only. An external output counts the bytes without looking at
// them.
Status BoardModel::pushFifo(TetradState &t, const uint8_t *data, uint64_t size, Access access) {
    switch (FifoKind(t.fifoKind)) {
    case FifoKind::ExternalOutput:
        t.streamTotal += size;
        return STATUS_SUCCESS;
    case FifoKind::InternalOutput:
        break;
    case FifoKind::InternalInput:
    case FifoKind::ExternalInput:
        return STATUS_FIFO_DIRECTION;
    case FifoKind::None:
        return STATUS_NO_SUCH_REGISTER;
    }
    // An empty block still needs a FIFO of the right direction, but moves nothing.
    if (size == 0) return STATUS_SUCCESS;
    TetradState &ring = header().tetrads[t.ringOwner];
    // The totals never wrap back at the capacity, so their difference is the fill and a full ring
    // cannot be mistaken for an empty one.
    const uint64_t room = ring.ringCapacity - (ring.writeTotal - ring.readTotal);
    if (size > room) {
        // All or nothing: a block that does not fit leaves the ring and the status word as
        // they were; a single word written to a full FIFO is flagged, as on hardware.
        if (access == Access::Word) t.sticky |= TETRAD_STATUS_OVERFLOW;
        return STATUS_FIFO_OVERFLOW;
    }
    // The copy splits where the ring ends: with a capacity of 64, a write total of 120 and a size
    // of 20, 8 bytes go to position 56 and 12 to the start. An empty ring of zero capacity has
    // already been refused above, which keeps zero out of the modulo.
    const uint64_t position = ring.writeTotal % ring.ringCapacity;
    const uint64_t first = std::min(size, ring.ringCapacity - position);
    uint8_t *bytes = base_ + ring.ringOffset;
    std::memcpy(bytes + position, data, first);
    std::memcpy(bytes, data + first, size - first);
    ring.writeTotal += size;
    return STATUS_SUCCESS;
}

Status BoardModel::popFifo(TetradState &t, uint8_t *data, uint64_t size, Access access) {
    switch (FifoKind(t.fifoKind)) {
    case FifoKind::ExternalInput:
        // The stream total doubles as the position in the counter, so a read that ends inside a
        // word is continued by the next one.
        fillCounter(data, t.streamTotal, size);
        t.streamTotal += size;
        return STATUS_SUCCESS;
    case FifoKind::InternalInput:
        break;
    case FifoKind::InternalOutput:
    case FifoKind::ExternalOutput:
        return STATUS_FIFO_DIRECTION;
    case FifoKind::None:
        return STATUS_NO_SUCH_REGISTER;
    }
    if (size == 0) return STATUS_SUCCESS;
    TetradState &ring = header().tetrads[t.ringOwner];
    if (size > ring.writeTotal - ring.readTotal) {
        // All or nothing: the FIFO keeps what it holds for a read that asks no more; the
        // caller gets zeros, never what its buffer or another's held before.
        std::memset(data, 0, size);
        // The flag goes to the tetrad that was asked, not to the ring's owner; a block read that
        // finds too little sets none.
        if (access == Access::Word) t.sticky |= TETRAD_STATUS_UNDERFLOW;
        return STATUS_FIFO_UNDERFLOW;
    }
    const uint64_t position = ring.readTotal % ring.ringCapacity;
    const uint64_t first = std::min(size, ring.ringCapacity - position);
    const uint8_t *bytes = base_ + ring.ringOffset;
    std::memcpy(data, bytes + position, first);
    std::memcpy(data + first, bytes, size - first);
    ring.readTotal += size;
    return STATUS_SUCCESS;
}

// Finds the healthy value first, then applies the faults in their stored order. With 0x0010
// stored, bit 3 stuck high and bit 4 stuck low give 0x0008. If two stuck faults name the same bit,
// the later one wins.
Status BoardModel::readRegister(TetradState &t, uint32_t reg, uint16_t &value) const {
    const IndirectRegisterEntry *entry = findIndirect(reg);
    if (!entry) return STATUS_NO_SUCH_REGISTER;
    switch (entry->kind) {
    case IndirectKind::TypeId:
        value = t.typeId;
        break;
    case IndirectKind::FifoFlags:
        value = t.flags;
        break;
    case IndirectKind::FifoDepth:
        value = t.depth;
        break;
    case IndirectKind::FifoWidth:
        value = t.width;
        break;
    case IndirectKind::General:
        value = generalInUse(t)[reg - GENERAL_REGISTER_FIRST];
        break;
    }
    for (uint32_t i = 0; i < t.faultCount; ++i) {
        const StoredFault &f = t.faults[i];
        if (f.reg != reg) continue;
        // The output may already hold a value here, so callers must go by the status.
        if (FaultKind(f.kind) == FaultKind::Fail) return STATUS_REGISTER_FAULT;
        if (FaultKind(f.kind) == FaultKind::StuckHigh) value = uint16_t(value | (1u << f.bit));
        if (FaultKind(f.kind) == FaultKind::StuckLow) value = uint16_t(value & ~(1u << f.bit));
    }
    return STATUS_SUCCESS;
}

// Stuck bits play no part in a write: the value is stored whole and readRegister() bends it. A
// failing register answers its fault even when it is read-only, the same order as in checkRange().
Status BoardModel::writeRegister(TetradState &t, uint32_t reg, uint16_t value) {
    const IndirectRegisterEntry *entry = findIndirect(reg);
    if (!entry) return STATUS_NO_SUCH_REGISTER;
    for (uint32_t i = 0; i < t.faultCount; ++i)
        if (t.faults[i].reg == reg && FaultKind(t.faults[i].kind) == FaultKind::Fail) return STATUS_REGISTER_FAULT;
    if (!entry->writable) return STATUS_REGISTER_READ_ONLY;
    generalInUse(t)[reg - GENERAL_REGISTER_FIRST] = value;
    return STATUS_SUCCESS;
}

Status BoardModel::checkRange(const TetradState &t, uint32_t reg, uint32_t count, bool forWrite) const {
    // Counts in 64 bits because the sum could wrap: register 0xFFFFFFFF with a count of 2 would
    // end at 1 in 32 bits, and the loop would check nothing.
    for (uint64_t r = reg; r < uint64_t(reg) + count; ++r) {
        const IndirectRegisterEntry *entry = r <= UINT32_MAX ? findIndirect(uint32_t(r)) : nullptr;
        if (!entry) return STATUS_NO_SUCH_REGISTER;
        for (uint32_t i = 0; i < t.faultCount; ++i)
            if (t.faults[i].reg == r && FaultKind(t.faults[i].kind) == FaultKind::Fail) return STATUS_REGISTER_FAULT;
        if (forWrite && !entry->writable) return STATUS_REGISTER_READ_ONLY;
    }
    return STATUS_SUCCESS;
}

Status BoardModel::readDirect(BaseRegRecord &r) {
    TetradState *t = tetrad(r.tetrad);
    if (!t) return STATUS_NO_SUCH_TETRAD;
    if (r.reg == REG_DIRECT_STATUS) {
        r.value = statusWord(*t);
        t->sticky = 0; // read-to-clear, as on hardware
        return STATUS_SUCCESS;
    }
    if (r.reg != REG_DIRECT_FIFO_DATA) return STATUS_NO_SUCH_REGISTER;
    uint8_t word[4] = {};
    // A 16-bit FIFO moves 2 bytes and leaves the upper half of the value 0; a 64-bit one gives up
    // 4 bytes per access, so one of its words takes two reads.
    Status status = popFifo(*t, word, singleWordBytes(*t), Access::Word);
    uint32_t value = 0;
    std::memcpy(&value, word, sizeof value);
    // Set even when the pop fails, in which case the value is 0.
    r.value = value;
    return status;
}

Status BoardModel::writeDirect(BaseRegRecord &r) {
    TetradState *t = tetrad(r.tetrad);
    if (!t) return STATUS_NO_SUCH_TETRAD;
    if (r.reg == REG_DIRECT_STATUS) return STATUS_REGISTER_READ_ONLY;
    if (r.reg != REG_DIRECT_FIFO_DATA) return STATUS_NO_SUCH_REGISTER;
    uint8_t word[4];
    std::memcpy(word, &r.value, sizeof word);
    // The low bytes of the value go in first: for a 16-bit FIFO, 0x12345678 pushes 78 and then 56.
    return pushFifo(*t, word, singleWordBytes(*t), Access::Word);
}

Status BoardModel::readDirectBlock(BaseRegRecord &r) {
    TetradState *t = tetrad(r.tetrad);
    if (!t) return STATUS_NO_SUCH_TETRAD;
    if (r.reg != REG_DIRECT_FIFO_DATA) return STATUS_NO_SUCH_REGISTER;
    // A null buffer is accepted with size 0, so that popFifo() can still answer whether the FIFO
    // has the right direction.
    if (!r.buffer && r.size != 0) return STATUS_INVALID_PARAMETER;
    return popFifo(*t, static_cast<uint8_t *>(r.buffer), r.size, Access::Block);
}

Status BoardModel::writeDirectBlock(BaseRegRecord &r) {
    TetradState *t = tetrad(r.tetrad);
    if (!t) return STATUS_NO_SUCH_TETRAD;
    if (r.reg != REG_DIRECT_FIFO_DATA) return STATUS_NO_SUCH_REGISTER;
    if (!r.buffer && r.size != 0) return STATUS_INVALID_PARAMETER;
    return pushFifo(*t, static_cast<const uint8_t *>(r.buffer), r.size, Access::Block);
}

Status BoardModel::readIndirect(BaseRegRecord &r) {
    TetradState *t = tetrad(r.tetrad);
    if (!t) return STATUS_NO_SUCH_TETRAD;
    uint16_t value = 0;
    Status status = readRegister(*t, r.reg, value);
    // On failure the caller's value stays untouched, unlike in readDirect().
    if (status == STATUS_SUCCESS) r.value = value;
    return status;
}

Status BoardModel::writeIndirect(BaseRegRecord &r) {
    TetradState *t = tetrad(r.tetrad);
    if (!t) return STATUS_NO_SUCH_TETRAD;
    // Keeps the low 16 bits: 0x12345 is stored as 0x2345.
    return writeRegister(*t, r.reg, uint16_t(r.value));
}

// The size is in bytes, two to a register, so an odd one is refused. An empty block succeeds
// without a look at its register number or buffer. The tetrad pointer may be null on failure, so
// callers use it only after success.
Status BoardModel::checkIndirectBlock(const BaseRegRecord &r, bool forWrite, TetradState *&t, uint32_t &count) {
    t = tetrad(r.tetrad);
    count = 0;
    if (!t) return STATUS_NO_SUCH_TETRAD;
    if (r.size % 2 != 0) return STATUS_INVALID_PARAMETER;
    if (r.size == 0) return STATUS_SUCCESS;
    if (!r.buffer) return STATUS_INVALID_PARAMETER;
    count = r.size / 2;
    return checkRange(*t, r.reg, count, forWrite);
}

Status BoardModel::readIndirectBlock(BaseRegRecord &r) {
    TetradState *t;
    uint32_t count;
    if (Status s = checkIndirectBlock(r, false, t, count); s != STATUS_SUCCESS) return s;
    auto *out = static_cast<uint8_t *>(r.buffer);
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t value = 0;
        ignoreStatus(readRegister(*t, r.reg + i, value)); // checkIndirectBlock found each one readable
        // Copied as bytes because the caller's buffer need not be aligned for 16-bit values.
        std::memcpy(out + 2 * i, &value, 2);
    }
    return STATUS_SUCCESS;
}

Status BoardModel::writeIndirectBlock(BaseRegRecord &r) {
    TetradState *t;
    uint32_t count;
    if (Status s = checkIndirectBlock(r, true, t, count); s != STATUS_SUCCESS) return s;
    // Nothing would change in an empty block, so the banks are not switched.
    if (count == 0) return STATUS_SUCCESS;
    // checkIndirectBlock found each one a writable general register. The block goes into
    // the bank not in use, a copy of the one in use, which then takes its place.
    const uint32_t staging = (t->generalBank & 1) ^ 1;
    uint16_t *bank = t->general[staging];
    // Registers outside the block must survive the switch: a write of 4 registers copies all 256
    // and then overwrites those 4.
    std::memcpy(bank, generalInUse(*t), sizeof t->general[0]);
    const auto *in = static_cast<const uint8_t *>(r.buffer);
    for (uint32_t i = 0; i < count; ++i) std::memcpy(&bank[r.reg + i - GENERAL_REGISTER_FIRST], in + 2 * i, 2);
    // Has to come last: the release order makes the filled bank visible before the index that
    // selects it.
    std::atomic_ref<uint32_t>(t->generalBank).store(staging, std::memory_order_release);
    return STATUS_SUCCESS;
}

} // namespace board
