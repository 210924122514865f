/*
 * Plays the board library in memory for tests: the interface calls append a line of text to calls
 * and then answer from fields such as boardIds, services, indirect and answers. Nothing tracks
 * whether a board is open or a service captured, so a wrong order of calls shows only in the log.
 * Register traffic goes through ctrl, which checks scripted answers first, then the handle, and
 * only then touches the stored registers.
 */
#include "fake_zam.h"

#include <cstring>

#include "format_text.h"

namespace bench::testing {

FakeZam::FakeZam() {
    std::strcpy(info.name, "Bench board");
    info.identity = 0x5A010001;
    info.pid = 1001;
    info.bus = -1;
    info.dev = 3;
}

// Fills the same store that indirect reads and writes in ctrl use, so a later indirect write can
// change this description.
void FakeZam::describeTetrad(uint32_t tetrad, uint32_t typeId, uint32_t flags, uint32_t width, uint32_t depth) {
    indirect[{tetrad, REG_INDIRECT_TYPE_ID}] = typeId;
    indirect[{tetrad, REG_INDIRECT_FIFO_FLAGS}] = flags;
    indirect[{tetrad, REG_INDIRECT_FIFO_WIDTH}] = width;
    indirect[{tetrad, REG_INDIRECT_FIFO_DEPTH}] = depth;
}

std::vector<std::string> FakeZam::ctrlCalls() const {
    std::vector<std::string> result;
    for (const std::string &call : calls)
        if (call.rfind("ctrl", 0) == 0) result.push_back(call);
    return result;
}

uint32_t FakeZam::displayMode(uint32_t mode) {
    calls.push_back(formatText("displayMode(%u)", mode));
    return 0;
}

uint32_t FakeZam::init(const char *iniFile, uint32_t *count) {
    calls.push_back(formatText("init(%s)", iniFile));
    *count = boardCount;
    return 0;
}

uint32_t FakeZam::lidList(uint32_t *ids, uint32_t capacity, uint32_t *count) {
    calls.push_back(formatText("lidList(%s, %u)", ids ? "ids" : "null", capacity));
    *count = static_cast<uint32_t>(boardIds.size());
    if (ids)
        for (uint32_t i = 0; i < capacity && i < boardIds.size(); ++i) ids[i] = boardIds[i];
    return 0;
}

uint32_t FakeZam::getInfo(uint32_t boardId, ZAM_BoardInfo *record) {
    calls.push_back(formatText("getInfo(%u, size %u)", boardId, record->size));
    // The caller's size is put back after the copy, which would otherwise replace it with the one
    // in info.
    uint32_t size = record->size;
    *record = info;
    record->size = size;
    return 0;
}

ZAM_Handle FakeZam::open(uint32_t boardId, uint32_t flag, uint32_t reserved) {
    calls.push_back(formatText("open(%u, %u, %u)", boardId, flag, reserved));
    return boardHandle;
}

uint32_t FakeZam::serviceList(ZAM_Handle board, uint32_t item, ZAM_ServiceEntry *entries, uint32_t capacity,
                              uint32_t *count) {
    calls.push_back(formatText("serviceList(0x%X, %u, %s, %u)", board, item, entries ? "entries" : "null", capacity));
    *count = static_cast<uint32_t>(services.size());
    if (entries)
        for (uint32_t i = 0; i < capacity && i < services.size(); ++i) {
            entries[i] = {};
            // The entry was zeroed just before, so copying one byte less than the array leaves a
            // terminator even when the name is cut.
            std::strncpy(entries[i].name, services[i].c_str(), sizeof entries[i].name - 1);
        }
    return 0;
}

ZAM_Handle FakeZam::capture(ZAM_Handle board, uint32_t item, uint32_t *mode, const char *serviceName,
                            uint32_t timeoutMs) {
    calls.push_back(formatText("capture(0x%X, %u, mode %u, %s, %u)", board, item, *mode, serviceName, timeoutMs));
    return serviceHandle;
}

uint32_t FakeZam::ctrl(ZAM_Handle service, uint32_t item, uint32_t command, void *parameters) {
    // The hook runs before the call is logged or answered, so what it changes in this object
    // already applies to this very call.
    if (onCtrl) onCtrl(command);
    const bool block = command == REG_CMD_READ_DIRECT_BLOCK || command == REG_CMD_WRITE_DIRECT_BLOCK;
    if (block) {
        auto *record = static_cast<RegBufferRecord *>(parameters);
        calls.push_back(formatText("ctrl(0x%X, %u, 0x%X, t %u, r 0x%X, size %u)", service, item, command,
                                   record->tetrad, record->reg, record->size));
        auto answer = answers.find({command, record->tetrad, record->reg});
        // A scripted answer wins even over a wrong handle and returns before any data moves: the
        // caller's buffer stays as it was.
        if (answer != answers.end()) return answer->second;
        if (service != serviceHandle) return STATUS_INVALID_HANDLE;
        auto *bytes = static_cast<uint8_t *>(record->buffer);
        if (command == REG_CMD_WRITE_DIRECT_BLOCK) {
            lastBlockWritten.assign(bytes, bytes + record->size);
        } else {
            // With size 8 and 6 bytes in blockToRead, 6 are copied, the last 2 keep their old
            // contents, and the call still succeeds.
            for (uint32_t i = 0; i < record->size && i < blockToRead.size(); ++i) bytes[i] = blockToRead[i];
        }
        return 0;
    }
    auto *record = static_cast<RegValueRecord *>(parameters);
    // For a read, the logged value is what the caller left in the record, not the result.
    calls.push_back(formatText("ctrl(0x%X, %u, 0x%X, t %u, r 0x%X, v 0x%X)", service, item, command, record->tetrad,
                               record->reg, record->value));
    auto answer = answers.find({command, record->tetrad, record->reg});
    if (answer != answers.end()) return answer->second;
    if (service != serviceHandle) return STATUS_INVALID_HANDLE;
    switch (command) {
    case REG_CMD_READ_DIRECT:
        // A direct read depends on the tetrad alone; the register number is ignored.
        record->value = status[record->tetrad];
        return 0;
    case REG_CMD_READ_INDIRECT:
        record->value = indirect[{record->tetrad, record->reg}];
        return 0;
    case REG_CMD_WRITE_INDIRECT:
        indirect[{record->tetrad, record->reg}] = record->value;
        return 0;
    default:
        return STATUS_UNSUPPORTED;
    }
}

uint32_t FakeZam::release(ZAM_Handle service, uint32_t item) {
    calls.push_back(formatText("release(0x%X, %u)", service, item));
    return 0;
}

uint32_t FakeZam::close(ZAM_Handle board) {
    calls.push_back(formatText("close(0x%X)", board));
    return 0;
}

uint32_t FakeZam::cleanup() {
    calls.push_back("cleanup()");
    return 0;
}

} // namespace bench::testing
