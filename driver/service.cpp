/*
 * Implements the common part of a service: registering commands, opening its named mutex and
 * shared area, and answering the generic commands. Registration resolves a code in the
 * process-wide table, then copies handler and flags into the service's own slot, from which
 * commands are later run. The table is shared by services under construction on several threads,
 * so its handler field is written under a lock. The name must be set before createSharedArea,
 * which builds the kernel object names from it and the board number.
 */
#include "service.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "module.h"

// The flags decide what a read-only capture may run: the register reads carry SRV_FLAG_READONLY,
// the register writes do not. A new command needs a row here, a matching
// SERVICE_COMMAND_ENTRY_COUNT and a code that commandSlot covers.
ServiceCommandEntry serviceCommandEntries[SERVICE_COMMAND_ENTRY_COUNT] = {
    {SRV_CMD_GET_AVAILABILITY, SRV_FLAG_READONLY, nullptr},
    {SRV_CMD_NOOP_2, SRV_FLAG_READONLY, nullptr},
    {SRV_CMD_UNSUPPORTED_3, SRV_FLAG_READONLY, nullptr},
    {SRV_CMD_UNSUPPORTED_4, SRV_FLAG_READONLY, nullptr},
    {REG_CMD_READ_DIRECT, SRV_FLAG_READONLY, nullptr},
    {REG_CMD_READ_DIRECT_BLOCK, SRV_FLAG_READONLY, nullptr},
    {REG_CMD_READ_INDIRECT, SRV_FLAG_READONLY, nullptr},
    {REG_CMD_READ_INDIRECT_BLOCK, SRV_FLAG_READONLY, nullptr},
    {REG_CMD_WRITE_DIRECT, 0, nullptr},
    {REG_CMD_WRITE_DIRECT_BLOCK, 0, nullptr},
    {REG_CMD_WRITE_INDIRECT, 0, nullptr},
    {REG_CMD_WRITE_INDIRECT_BLOCK, 0, nullptr},
};

ServiceCommandEntry *serviceCommandEntry(uint32_t code) {
    for (ServiceCommandEntry &entry : serviceCommandEntries)
        if (entry.code == code) return &entry;
    return nullptr;
}

namespace {

// Modules may be built on several threads at once; every constructor stores the same
// handler, so only the first store writes and the lock orders it before any reader.
std::mutex registrationMutex;

} // namespace

// The field must hold at least one byte, since fieldSize - 1 would wrap at 0. For a 16-byte field,
// a 20-character text keeps 15 characters and one NUL, while "REG" copies 3 bytes and zeroes 13. A
// null text empties the field.
void copyTextField(char *field, size_t fieldSize, const char *text, size_t textLimit) {
    // The limit lets the source be a fixed field that has no NUL within its own size.
    size_t length = text ? strnlen(text, textLimit) : 0;
    if (length > fieldSize - 1) length = fieldSize - 1;
    if (length) std::memcpy(field, text, length);
    std::memset(field + length, 0, fieldSize - length);
}

CService::CService(CModule *owner)
    : attribute(0), index(-1), available(0), sharedTail(nullptr), module(owner), sharedView(nullptr),
      propDlgEntry(nullptr) {
    copyTextField(name, sizeof name, "REG", SIZE_MAX);
    for (int32_t &word : reservedWords) word = -1;
    // A pointer to a virtual method is resolved when it is called, so dispatch reaches a derived
    // class's override even though the base constructor registers it.
    registerCommand(serviceCommandEntry(SRV_CMD_GET_AVAILABILITY), &CService::getAvailability);
    registerCommand(serviceCommandEntry(SRV_CMD_NOOP_2), &CService::onCommand2);
    registerCommand(serviceCommandEntry(SRV_CMD_UNSUPPORTED_3), &CService::onCommand3);
    registerCommand(serviceCommandEntry(SRV_CMD_UNSUPPORTED_4), &CService::onCommand4);
}

// The two raw pointers lead into the mapping, so they are cleared before it is closed. No command
// may still be running, as dispatch holds the mutex that is released here.
CService::~CService() {
    mutexHandle.reset();
    sharedView = nullptr;
    sharedTail = nullptr;
    mappingHandle.reset();
    commands.clear();
    commands.shrink_to_fit();
}

void CService::registerCommand(ServiceCommandEntry *entry, ServiceCommandHandler handler) {
    // Code 0x905 maps to slot 16 + 5 = 21. Code 0x20 has none: subtracting 0x900 wraps to a huge
    // number and fails the range test.
    if (!entry || commandSlot(entry->code) == NO_COMMAND_SLOT) {
        // Keeps the first failure; later ones do not replace it.
        if (buildStatus == STATUS_SUCCESS) buildStatus = STATUS_NOT_FOUND;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(registrationMutex);
        if (entry->handler != handler) entry->handler = handler;
    }
    commands.push_back(entry);
    // A later duplicate is listed but never found, as the first match wins.
    CommandSlot &slot = commandSlots_[commandSlot(entry->code)];
    // The slot takes its own copy, so running a command needs neither the table nor its lock.
    if (!slot.registered) slot = {handler, entry->flags, true};
}

void CService::setName(const char *newName) { copyTextField(name, sizeof name, newName, SERVICE_NAME_SIZE); }

Status CService::hasCommand(uint32_t code) { return findCommand(code) ? STATUS_SUCCESS : STATUS_NOT_FOUND; }

// May be called again: a mutex or view that is already open is kept, and only what is lacking is
// tried.
void CService::createSharedArea(const void *content, uint32_t length) {
    // A step that fails leaves its field empty, and the service then runs unserialised or
    // without a shared area; the two steps are independent. Each failure is one line.
    char objectName[KERNEL_OBJECT_NAME_SIZE];
    const int32_t board = static_cast<int32_t>(module->boardNumber);
    auto say = [](const char *object, const char *consequence, const std::string &problem) {
        char message[1024];
        std::snprintf(message, sizeof message, "cannot open %s (%s); %s", object, problem.c_str(), consequence);
        ignoreStatus(ZAMI_print(3, "ADMINI", message)); // a diagnostic line; the service goes on without
    };
    if (!mutexHandle) {
        std::snprintf(objectName, sizeof objectName, "mutex_%s_%d", name, board);
        // Running out of memory is treated like a failed open, but without a diagnostic line.
        try {
            std::string problem;
            mutexHandle = kernel::NamedMutex::open(objectName, &problem);
            if (!mutexHandle) say(objectName, "the service's commands run unserialised", problem);
        } catch (const std::bad_alloc &) {
            mutexHandle.reset();
        }
    }
    if (sharedView) return;
    std::snprintf(objectName, sizeof objectName, "fm_%s_%d", name, board);
    // The tail adds 9 * 4 = 36 bytes, so a content of 8 bytes gives an area of 44. Widening length
    // first keeps the sum out of 32-bit arithmetic.
    const size_t areaSize = size_t{length} + SHARED_TAIL_WORDS * sizeof(int32_t);
    // Runs for the creator only, under the kernel's creation lock.
    auto fill = [content, length](void *data, size_t) {
        auto *bytes = static_cast<unsigned char *>(data);
        if (length) std::memcpy(bytes, content, length);
        const int32_t minusOne = -1;
        for (size_t i = 0; i < SHARED_TAIL_WORDS; ++i)
            std::memcpy(bytes + length + i * sizeof(int32_t), &minusOne, sizeof minusOne);
    };
    try {
        std::string problem;
        mappingHandle =
            kernel::SharedArea::open(objectName, areaSize, fill, kernel::SharedArea::Lifetime::WhileOpen, &problem);
        if (!mappingHandle) say(objectName, "the service has no shared area", problem);
    } catch (const std::bad_alloc &) {
        mappingHandle.reset();
    }
    if (mappingHandle) {
        sharedView = mappingHandle->data();
        // The tail's position follows from this caller's length, so all who open the same area
        // must pass the same length to find the same words.
        sharedTail = reinterpret_cast<int32_t *>(static_cast<unsigned char *>(sharedView) + length);
    }
}

void CService::setPropDlgEntry(SIDE_propDlgFn entry) { propDlgEntry = entry; }

Status CService::propertyDialog(uint32_t, uint32_t) { return STATUS_SUCCESS; }

// Reports the stored fields without touching the board; a service that has to probe overrides it.
Status CService::getAvailability(CModule *, ServiceReplyPair *, uint32_t, void *parameters) {
    auto *record = static_cast<AvailabilityRecord *>(parameters);
    if (!record) return STATUS_MISSING_RECORD;
    record->attribute = attribute;
    record->available = available;
    return STATUS_SUCCESS;
}

Status CService::onCommand2(CModule *, ServiceReplyPair *, uint32_t, void *) { return STATUS_SUCCESS; }

// The code is registered all the same, so hasCommand answers STATUS_SUCCESS for it while running
// it answers STATUS_NOT_FOUND.
Status CService::onCommand3(CModule *, ServiceReplyPair *, uint32_t, void *) { return STATUS_NOT_FOUND; }

Status CService::onCommand4(CModule *, ServiceReplyPair *, uint32_t, void *) { return STATUS_NOT_FOUND; }
