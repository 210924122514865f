/*
 * Carries out the register commands by translating a client's record into a zeroed BaseRegRecord,
 * stamping it with the service index and handing it to the base module in a single call. The eight
 * handlers differ only in the sub-command they name and in which of three helpers they use: single
 * read, single write or block transfer. The constructor registers them, after which
 * CService::dispatch reaches them by command code. The availability query takes another path: it
 * probes the tetrads for MAIN and leaves its result in mainTetrad, in available and, when a shared
 * area is mapped, in that area.
 */
#include "reg_service.h"

#include "module.h"

namespace {

// Handlers are kept as CService member pointers, which is why the table casts each CRegSrv method.
// The cast is valid because they are called on the CRegSrv object that registered them.
struct RegCommandRegistration {
    uint32_t code;
    ServiceCommandHandler handler;
};

// Registered in this order, after the four generic commands.
const RegCommandRegistration regCommandRegistrations[] = {
    {REG_CMD_READ_DIRECT, static_cast<ServiceCommandHandler>(&CRegSrv::readDirect)},
    {REG_CMD_READ_DIRECT_BLOCK, static_cast<ServiceCommandHandler>(&CRegSrv::readDirectBlock)},
    {REG_CMD_READ_INDIRECT, static_cast<ServiceCommandHandler>(&CRegSrv::readIndirect)},
    {REG_CMD_READ_INDIRECT_BLOCK, static_cast<ServiceCommandHandler>(&CRegSrv::readIndirectBlock)},
    {REG_CMD_WRITE_DIRECT, static_cast<ServiceCommandHandler>(&CRegSrv::writeDirect)},
    {REG_CMD_WRITE_DIRECT_BLOCK, static_cast<ServiceCommandHandler>(&CRegSrv::writeDirectBlock)},
    {REG_CMD_WRITE_INDIRECT, static_cast<ServiceCommandHandler>(&CRegSrv::writeIndirect)},
    {REG_CMD_WRITE_INDIRECT_BLOCK, static_cast<ServiceCommandHandler>(&CRegSrv::writeIndirectBlock)},
};

} // namespace

// The base constructor has already listed the generic commands and set attribute to 0, so the
// attribute must be assigned here. A code missing from the process-wide table yields a null entry,
// which registerCommand records in buildStatus instead of throwing.
CRegSrv::CRegSrv(CModule *owner) : CService(owner), mainTetrad(-1) {
    attribute = REG_SERVICE_ATTRIBUTE;
    for (const RegCommandRegistration &registration : regCommandRegistrations)
        registerCommand(serviceCommandEntry(registration.code), registration.handler);
}

// A register access that failed at the board is passed on: a client must never take
// a failed read or write for a success.
Status CRegSrv::readRegister(CModule *caller, uint32_t subCommand, void *parameters) {
    auto *client = static_cast<RegValueRecord *>(parameters);
    if (!client) return STATUS_MISSING_RECORD;
    BaseRegRecord record{};
    record.index = index;
    record.tetrad = client->tetrad;
    record.reg = client->reg;
    Status status = caller->callBaseModule(subCommand, &record);
    // Copied back whatever the status is. The record started zeroed, so the client sees 0 unless
    // the base module stored something, and only the status tells a real 0 from a failed read.
    client->value = record.value;
    return status;
}

// The client's record is read as const: nothing is written back to it, and the status is the whole
// answer.
Status CRegSrv::writeRegister(CModule *caller, uint32_t subCommand, void *parameters) {
    auto *client = static_cast<const RegValueRecord *>(parameters);
    if (!client) return STATUS_MISSING_RECORD;
    BaseRegRecord record{};
    record.index = index;
    record.tetrad = client->tetrad;
    record.reg = client->reg;
    record.value = client->value;
    return caller->callBaseModule(subCommand, &record);
}

// Serves both directions, as the sub-command alone decides whether the buffer is filled or read.
// The buffer field and size go on exactly as the client gave them, and no count of moved data is
// returned.
Status CRegSrv::transferBlock(CModule *caller, uint32_t subCommand, void *parameters) {
    auto *client = static_cast<const RegBufferRecord *>(parameters);
    if (!client) return STATUS_MISSING_RECORD;
    BaseRegRecord record{};
    record.index = index;
    record.tetrad = client->tetrad;
    record.reg = client->reg;
    record.buffer = client->buffer;
    record.size = client->size;
    return caller->callBaseModule(subCommand, &record);
}

Status CRegSrv::readDirect(CModule *caller, ServiceReplyPair *, uint32_t, void *parameters) {
    return readRegister(caller, REG_SUB_READ_DIRECT, parameters);
}
Status CRegSrv::readDirectBlock(CModule *caller, ServiceReplyPair *, uint32_t, void *parameters) {
    return transferBlock(caller, REG_SUB_READ_DIRECT_BLOCK, parameters);
}
Status CRegSrv::readIndirect(CModule *caller, ServiceReplyPair *, uint32_t, void *parameters) {
    return readRegister(caller, REG_SUB_READ_INDIRECT, parameters);
}
Status CRegSrv::readIndirectBlock(CModule *caller, ServiceReplyPair *, uint32_t, void *parameters) {
    return transferBlock(caller, REG_SUB_READ_INDIRECT_BLOCK, parameters);
}
Status CRegSrv::writeDirect(CModule *caller, ServiceReplyPair *, uint32_t, void *parameters) {
    return writeRegister(caller, REG_SUB_WRITE_DIRECT, parameters);
}
Status CRegSrv::writeDirectBlock(CModule *caller, ServiceReplyPair *, uint32_t, void *parameters) {
    return transferBlock(caller, REG_SUB_WRITE_DIRECT_BLOCK, parameters);
}
Status CRegSrv::writeIndirect(CModule *caller, ServiceReplyPair *, uint32_t, void *parameters) {
    return writeRegister(caller, REG_SUB_WRITE_INDIRECT, parameters);
}
Status CRegSrv::writeIndirectBlock(CModule *caller, ServiceReplyPair *, uint32_t, void *parameters) {
    return transferBlock(caller, REG_SUB_WRITE_INDIRECT_BLOCK, parameters);
}

// Reads the type id of each tetrad in ascending order and returns the first that is MAIN. If
// tetrad 0 has another type and tetrad 1 is MAIN, the answer is 1 after two base calls.
int32_t CRegSrv::findMainTetrad(CModule *caller) {
    BaseRegRecord record{};
    record.index = index;
    for (uint32_t tetrad = 0; tetrad < MAIN_SEARCH_TETRADS; ++tetrad) {
        record.tetrad = tetrad;
        record.reg = REG_INDIRECT_TYPE_ID;
        // A failed read ends the search rather than skipping the tetrad, so a MAIN at a higher
        // number is then not found.
        if (caller->callBaseModule(REG_SUB_READ_INDIRECT, &record) != STATUS_SUCCESS) return -1;
        if (record.value == TETRAD_TYPE_MAIN) return static_cast<int32_t>(tetrad);
    }
    return -1;
}

// Searches anew on each query, so the answer follows the board's present state and replaces the
// last one. Finding no MAIN is still STATUS_SUCCESS; the client learns it from the record's
// available field.
Status CRegSrv::getAvailability(CModule *caller, ServiceReplyPair *, uint32_t, void *parameters) {
    auto *record = static_cast<AvailabilityRecord *>(parameters);
    if (!record) return STATUS_MISSING_RECORD;
    record->attribute = attribute;
    mainTetrad = findMainTetrad(caller);
    if (mainTetrad == -1) {
        available = 0;
    } else {
        available = 1;
        if (sharedView) {
            auto *content = static_cast<RegSharedContent *>(sharedView);
            // The shared flag is only raised here. A later query that finds no MAIN sets available
            // to 0 but leaves mainFound at 1.
            if (content->mainFound == 0) content->mainFound = 1;
        }
    }
    record->available = available;
    return STATUS_SUCCESS;
}
