// The service framework: a service's name, index and command list, its named mutex
// and shared area, and the process-wide table of service command entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "named_mutex.h"
#include "reg_commands.h"
#include "shared_area.h"
#include "side_commands.h"
#include "zam.h"

class CModule;
class CService;

// What a handler may hand back through SIDE_CMD_SERVICE_COMMAND: a non-zero code
// replaces the record's code and `parameters` its parameter address.
struct ServiceReplyPair {
    uint32_t code;
    void *parameters;
};

using ServiceCommandHandler = Status (CService::*)(CModule *module, ServiceReplyPair *reply, uint32_t code,
                                                   void *parameters);

struct ServiceCommandEntry {
    uint32_t code;
    uint32_t flags;                // SRV_FLAG_READONLY: may run under ZAM_MODE_READ_ONLY
    ServiceCommandHandler handler; // empty until a service class registers it
};

// Every command code any service of this driver knows, shared by all services of a class.
constexpr size_t SERVICE_COMMAND_ENTRY_COUNT = 12;
extern ServiceCommandEntry serviceCommandEntries[SERVICE_COMMAND_ENTRY_COUNT];

// The process-wide entry of `code`, or null when the table has none.
ServiceCommandEntry *serviceCommandEntry(uint32_t code);

// A service finds a command's entry by direct index: codes 0 to 15 and 0x900 to 0x90F
// each have a slot, which covers every code of the table.
constexpr size_t COMMAND_SLOT_COUNT = 32;
constexpr size_t NO_COMMAND_SLOT = COMMAND_SLOT_COUNT;
constexpr uint32_t REG_COMMAND_SLOT_BASE = 0x900;

constexpr size_t commandSlot(uint32_t code) {
    if (code < 16) return code;
    if (code - REG_COMMAND_SLOT_BASE < 16) return 16 + (code - REG_COMMAND_SLOT_BASE);
    return NO_COMMAND_SLOT;
}

constexpr size_t SERVICE_NAME_SIZE = 16;
constexpr size_t SHARED_TAIL_WORDS = 9;
constexpr size_t KERNEL_OBJECT_NAME_SIZE = 260;

class CService {
public:
    explicit CService(CModule *module);
    virtual ~CService();
    CService(const CService &) = delete;
    CService &operator=(const CService &) = delete;

    virtual void createSharedArea(const void *content, uint32_t length);
    virtual void setPropDlgEntry(SIDE_propDlgFn entry);
    ZAM_NODISCARD virtual Status hasCommand(uint32_t code);
    ZAM_NODISCARD virtual Status propertyDialog(uint32_t first, uint32_t second);
    ZAM_NODISCARD virtual Status getAvailability(CModule *module, ServiceReplyPair *reply, uint32_t code,
                                                 void *parameters);
    virtual Status onCommand2(CModule *module, ServiceReplyPair *reply, uint32_t code, void *parameters);
    virtual Status onCommand3(CModule *module, ServiceReplyPair *reply, uint32_t code, void *parameters);
    virtual Status onCommand4(CModule *module, ServiceReplyPair *reply, uint32_t code, void *parameters);

    // A null entry (a code the table lacks) is not registered; it fails the service's
    // buildStatus, which its maker checks before putting the service to use.
    void registerCommand(ServiceCommandEntry *entry, ServiceCommandHandler handler);
    // Inline, as every service command passes here: the search and the access check take
    // no lock; only the handler runs inside the mutex.
    ZAM_NODISCARD Status dispatch(CModule *module, uint32_t code, uint32_t accessMode, void *parameters,
                                  ServiceReplyPair *reply) {
        const CommandSlot *slot = findCommand(code);
        if (!slot) return STATUS_NOT_FOUND;
        if (accessMode == ZAM_MODE_READ_ONLY && !(slot->flags & SRV_FLAG_READONLY)) return STATUS_ACCESS_DENIED;
        kernel::NamedMutexLock lock(mutexHandle.get());
        return (this->*(slot->handler))(module, reply, code, parameters);
    }
    void setName(const char *newName);

    char name[SERVICE_NAME_SIZE];
    uint32_t attribute;
    int32_t index;
    int32_t reservedWords[8];
    uint32_t available;
    std::vector<ServiceCommandEntry *> commands;
    int32_t *sharedTail; // the nine tail words, valid while sharedView is set
    CModule *module;
    void *sharedView;
    std::unique_ptr<kernel::SharedArea> mappingHandle;
    std::unique_ptr<kernel::NamedMutex> mutexHandle;
    SIDE_propDlgFn propDlgEntry;
    Status buildStatus = STATUS_SUCCESS; // the first registration that failed

private:
    // A copy of the first entry of `commands` for the slot's code, taken when it was
    // registered: a command reads its flags and handler from the service's own slot.
    // A power of two in size, so that a slot is found by a shift and never straddles a line.
    struct alignas(32) CommandSlot {
        ServiceCommandHandler handler = nullptr;
        uint32_t flags = 0;
        bool registered = false;
    };
    const CommandSlot *findCommand(uint32_t code) const {
        size_t slot = commandSlot(code);
        if (slot >= COMMAND_SLOT_COUNT || !commandSlots_[slot].registered) return nullptr;
        return &commandSlots_[slot];
    }
    CommandSlot commandSlots_[COMMAND_SLOT_COUNT];
};

// Copies a text into a fixed field: cut to fit, NUL-terminated, the rest zeroed.
void copyTextField(char *field, size_t fieldSize, const char *text, size_t textLimit);
