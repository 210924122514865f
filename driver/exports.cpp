// The driver's four exports and the constant table of driver commands behind SIDE_entry.
#include <array>
#include <cstdio>
#include <cstring>
#include <new>

#include "c_boundary.h"
#include "module.h"
#include "side_commands.h"

namespace {

using SideCommandHandler = Status (*)(void *module, void *record);

struct SideCommandSlot {
    int32_t index;
    const char *name;
    SideCommandHandler handler; // null: an empty slot
};

// The pointer must be one that createModule handed out: the cast checks nothing, so handlers test
// for null before they follow the result.
CLarvon *asModule(void *module) { return static_cast<CLarvon *>(module); }

constexpr char INFO_NAME[] = "REG-interface";

// Links the module to its base module. The callback is not checked: with a null one,
// callBaseModule goes on answering the module's missing-base status.
Status onInit(void *module, void *record) {
    auto *init = static_cast<const SideInitRecord *>(record);
    if (!module || !init || !init->context) return STATUS_MISSING_RECORD;
    CLarvon *larvon = asModule(module);
    // The board number is read by byte offset out of the base module's own context, so that
    // context must reach at least four bytes past the offset. The name below is built from it in
    // hex: board 26 gives "CLARVON_1A".
    std::memcpy(&larvon->boardNumber,
                static_cast<const unsigned char *>(init->context) + BASE_MODULE_BOARD_NUMBER_OFFSET,
                sizeof larvon->boardNumber);
    std::snprintf(larvon->name, sizeof larvon->name, "CLARVON_%X", larvon->boardNumber);
    larvon->baseContext = init->context;
    larvon->baseCallback = init->callback;
    copyTextField(larvon->initText, sizeof larvon->initText, init->text, sizeof init->text);
    return STATUS_SUCCESS;
}

// Ends the module's life: the virtual destructor of CModule runs CLarvon's too, and the caller's
// pointer must not be used again. A null module is deleted harmlessly and also succeeds.
Status onCleanup(void *module, void *) {
    delete static_cast<CModule *>(module);
    return STATUS_SUCCESS;
}

Status onNoop(void *, void *) { return STATUS_SUCCESS; }

// The record arrives as the address of a pointer to it, hence the two null checks. Fields are
// written with memcpy at their offsets, which asks no alignment of the caller's buffer.
Status onGetInfo(void *module, void *record) {
    auto *address = static_cast<SideInfoRecord **>(record);
    if (!module || !address || !*address) return STATUS_MISSING_RECORD;
    auto *bytes = reinterpret_cast<unsigned char *>(*address);
    uint32_t size;
    std::memcpy(&size, bytes, sizeof size);
    // The caller states the buffer's size in its first word. This check must come before the
    // memset: a size below 8 would make size - 8 wrap round to a huge count.
    if (size < SIDE_INFO_RECORD_SIZE) return STATUS_TOO_SMALL;
    // Clears up to the size the caller stated, not just the record's own size, so the buffer must
    // really be that long. The first 8 bytes, the size among them, stay as the caller set them.
    std::memset(bytes + 8, 0, size - 8);
    const uint32_t zero = 0;
    std::memcpy(bytes + offsetof(SideInfoRecord, identity), &asModule(module)->deviceId, sizeof(uint32_t));
    // Copies 14 bytes: 13 characters and the terminator.
    std::memcpy(bytes + offsetof(SideInfoRecord, name), INFO_NAME, sizeof INFO_NAME);
    std::memcpy(bytes + offsetof(SideInfoRecord, version), &SIDE_DRIVER_VERSION, sizeof SIDE_DRIVER_VERSION);
    std::memcpy(bytes + offsetof(SideInfoRecord, zero), &zero, sizeof zero);
    return STATUS_SUCCESS;
}

// Looks at the first character only: "a" succeeds, "" answers STATUS_EMPTY_TEXT.
Status onCheckText(void *, void *record) {
    auto *text = static_cast<const SideTextRecord *>(record);
    if (!text || !text->text) return STATUS_MISSING_RECORD;
    return text->text[0] ? STATUS_SUCCESS_DRIVER : STATUS_EMPTY_TEXT;
}

Status onAcknowledge(void *, void *) { return STATUS_SUCCESS_DRIVER; }

// Reports how many items there are and writes none of them. The count is stored before the
// capacity is compared: with 5 items and capacity 3 the caller reads 5 and gets STATUS_TOO_SMALL.
Status onGetItemList(void *module, void *record) {
    auto *list = static_cast<SideItemListRecord *>(record);
    if (!module || !list || !list->count) return STATUS_MISSING_RECORD;
    uint32_t count = asModule(module)->itemCount;
    *list->count = count;
    return list->capacity < count ? STATUS_TOO_SMALL : STATUS_SUCCESS;
}

// As in onGetInfo, the record is the address of a pointer to the version record.
Status onGetVersion(void *, void *record) {
    auto *address = static_cast<SideVersionRecord **>(record);
    if (!address || !*address) return STATUS_MISSING_RECORD;
    (*address)->version = SIDE_DRIVER_VERSION;
    (*address)->zero = 0;
    return STATUS_SUCCESS;
}

Status onUnsupported(void *, void *) { return STATUS_UNSUPPORTED; }

// Passes the request to the service that the command word selects. The caller's record doubles as
// the reply.
Status onServiceCommand(void *module, void *record) {
    auto *command = static_cast<SideServiceCommandRecord *>(record);
    if (!module || !command) return STATUS_MISSING_RECORD;
    // Code 0 means no reply: the caller's code and parameters then stay as sent. A service that
    // sets another code has both replaced, whatever status it answers.
    ServiceReplyPair reply{0, nullptr};
    Status status = asModule(module)->routeCommand(command->commandWord, command->code, command->parameters, &reply);
    if (reply.code != 0) {
        command->code = reply.code;
        command->parameters = reply.parameters;
    }
    return status;
}

// The checks both service-list commands share: the count is written before the
// capacity is compared, so a caller can learn it with capacity 0 and no array.
Status checkServiceList(void *module, SideServiceListRecord *list) {
    if (!module || !list) return STATUS_MISSING_RECORD;
    auto count = static_cast<uint32_t>(asModule(module)->services.size());
    // Entries may be null only when none will be touched. With one service, capacity 0 and no
    // array yields count 1 and STATUS_TOO_SMALL, while capacity 1 and no array is refused here,
    // before the count is written.
    if (list->capacity >= count && count != 0 && !list->entries) return STATUS_MISSING_RECORD;
    list->count = count;
    return list->capacity < count ? STATUS_TOO_SMALL : STATUS_SUCCESS;
}

// Entries are matched to services by position, so the caller must keep the order onGetServiceList
// gives. Capacity beyond the count is ignored.
Status onSetServiceList(void *module, void *record) {
    auto *list = static_cast<SideServiceListRecord *>(record);
    Status status = checkServiceList(module, list);
    if (status != STATUS_SUCCESS) return status;
    asModule(module)->setServiceList(list->entries);
    return STATUS_SUCCESS;
}

Status onGetServiceList(void *module, void *record) {
    auto *list = static_cast<SideServiceListRecord *>(record);
    Status status = checkServiceList(module, list);
    if (status != STATUS_SUCCESS) return status;
    asModule(module)->getServiceList(list->entries);
    return STATUS_SUCCESS;
}

// Asks whether a service knows a command, without running it.
Status onQueryCommand(void *module, void *record) {
    auto *query = static_cast<const SideCommandQueryRecord *>(record);
    if (!module || !query) return STATUS_MISSING_RECORD;
    return asModule(module)->queryCommand(query->index, query->code);
}

// The order of rows does not matter, since each is placed by its index; a repeated index would let
// the later row win.
constexpr SideCommandSlot definedSlots[] = {
    {SIDE_CMD_INIT, "SIDE_CMD_INIT", onInit},
    {SIDE_CMD_CLEANUP, "SIDE_CMD_CLEANUP", onCleanup},
    {SIDE_CMD_NOOP_2, "SIDE_CMD_NOOP_2", onNoop},
    {SIDE_CMD_NOOP_3, "SIDE_CMD_NOOP_3", onNoop},
    {SIDE_CMD_GET_INFO, "SIDE_CMD_GET_INFO", onGetInfo},
    {SIDE_CMD_CHECK_TEXT, "SIDE_CMD_CHECK_TEXT", onCheckText},
    {SIDE_CMD_ACKNOWLEDGE, "SIDE_CMD_ACKNOWLEDGE", onAcknowledge},
    {SIDE_CMD_GET_ITEM_LIST, "SIDE_CMD_GET_ITEM_LIST", onGetItemList},
    {SIDE_CMD_GET_VERSION, "SIDE_CMD_GET_VERSION", onGetVersion},
    {SIDE_CMD_UNSUPPORTED_9, "SIDE_CMD_UNSUPPORTED_9", onUnsupported},
    {SIDE_CMD_UNSUPPORTED_10, "SIDE_CMD_UNSUPPORTED_10", onUnsupported},
    {SIDE_CMD_SERVICE_COMMAND, "SIDE_CMD_SERVICE_COMMAND", onServiceCommand},
    {SIDE_CMD_NOOP_12, "SIDE_CMD_NOOP_12", onNoop},
    {SIDE_CMD_NOOP_13, "SIDE_CMD_NOOP_13", onNoop},
    {SIDE_CMD_SET_SERVICE_LIST, "SIDE_CMD_SET_SERVICE_LIST", onSetServiceList},
    {SIDE_CMD_GET_SERVICE_LIST, "SIDE_CMD_GET_SERVICE_LIST", onGetServiceList},
    {SIDE_CMD_NOOP_16, "SIDE_CMD_NOOP_16", onNoop},
    {SIDE_CMD_NOOP_17, "SIDE_CMD_NOOP_17", onNoop},
    {SIDE_CMD_QUERY_COMMAND, "SIDE_CMD_QUERY_COMMAND", onQueryCommand},
};

// All 47 slots, indexed by command; slots 19 to 46 stay empty.
constexpr std::array<SideCommandSlot, SIDE_CMD_COUNT> sideCommandTable = [] {
    std::array<SideCommandSlot, SIDE_CMD_COUNT> table{};
    // Every slot first gets its own index and no handler, so a command without a row, such as 19,
    // is told apart by its null handler. The defined rows then overwrite theirs. As this runs at
    // compile time, an index outside the table would not compile.
    for (int32_t i = 0; i < SIDE_CMD_COUNT; ++i) table[i] = {i, nullptr, nullptr};
    for (const SideCommandSlot &slot : definedSlots) table[slot.index] = slot;
    return table;
}();

// Builds a module with its services and hands ownership to the caller, who gives it back through
// SIDE_CMD_CLEANUP. On failure *moduleOut is left untouched.
Status createModule(void **moduleOut, const char *exportName) {
    if (!moduleOut) return STATUS_MISSING_RECORD;
    char message[96]; // formatted in place: the messages must not need memory
    CLarvon *module = new (std::nothrow) CLarvon;
    if (!module) {
        std::snprintf(message, sizeof message, "<%s> No enough memory", exportName);
        ignoreStatus(ZAMI_print(3, "ADMINI", message)); // the failure is the Status returned
        return STATUS_NO_MEMORY;
    }
    // The combined status only serves the test below: a success leaves this function as plain
    // STATUS_SUCCESS.
    Status status = module->createServices() | STATUS_SUCCESS_DRIVER;
    if (statusFailed(status)) {
        // The service could not be built for want of memory: the same failure to the user.
        if (status == STATUS_NO_MEMORY)
            std::snprintf(message, sizeof message, "<%s> No enough memory", exportName);
        else
            std::snprintf(message, sizeof message, "<%s> The services cannot be built: status 0x%08X", exportName,
                          status);
        ignoreStatus(ZAMI_print(3, "ADMINI", message)); // the failure is the Status returned
        // No one else has the pointer yet, so the half-built module must be freed here.
        delete static_cast<CModule *>(module);
        return status;
    }
    *moduleOut = module;
    return STATUS_SUCCESS;
}

} // namespace

// Every export answers a Status, never an exception (c_boundary.h). Nothing in the driver
// throws but an allocation that failed, so that is what an exception answers.
extern "C" {

uint32_t SIDE_initData(void **moduleOut, uint32_t, uint32_t, uint32_t) {
    return guarded([&] { return createModule(moduleOut, "SIDE_initData"); }, STATUS_NO_MEMORY);
}

// Differs from SIDE_initData only in the export name shown in failure messages.
uint32_t SIDE_initAuto(void **moduleOut, uint32_t, uint32_t, uint32_t) {
    return guarded([&] { return createModule(moduleOut, "SIDE_initAuto"); }, STATUS_NO_MEMORY);
}

// The object must be a CService. Its null check is the one path that answers a failure: even an
// exception from the dialog answers STATUS_SUCCESS.
uint32_t SIDE_propDlg(uint32_t first, void *object, uint32_t third) {
    if (!object) return STATUS_MISSING_RECORD;
    return guarded(
        [&] {
            // The export answers 0 whatever the dialog answers.
            ignoreStatus(static_cast<CService *>(object)->propertyDialog(first, third));
            return STATUS_SUCCESS;
        },
        STATUS_SUCCESS);
}

// Runs one driver command. The second parameter is ignored, and a null module or record is left
// for the handler to judge.
uint32_t SIDE_entry(void *module, uint32_t, int32_t commandIndex, void *record) {
    return guarded(
        [&] {
            // The slot of every request, called directly so that routing and dispatch inline here.
            if (commandIndex == SIDE_CMD_SERVICE_COMMAND) return onServiceCommand(module, record);
            // The range must be checked before the table is indexed: 47 and -1 stop here, while 19
            // passes and stops at its empty slot.
            if (commandIndex < 0 || commandIndex >= SIDE_CMD_COUNT) return STATUS_UNSUPPORTED;
            const SideCommandSlot &slot = sideCommandTable[static_cast<size_t>(commandIndex)];
            if (!slot.handler) return STATUS_UNSUPPORTED;
            return slot.handler(module, record);
        },
        STATUS_NO_MEMORY);
}

} // extern "C"
