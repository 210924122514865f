// The board shell's interface: its functions, the side-driver exports it calls,
// and every record exchanged between the shell, the side drivers and the clients.
//
// Records are plain structs in their documented field order with natural alignment.
// On a 32-bit build every offset is the documented one; on 64-bit the pointer fields
// widen and the fields after them move, the order never changes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "status.h"

#define ZAM_EXPORT __attribute__((visibility("default")))

// ---------------------------------------------------------------------------
// Side-driver interface

// The base module's entry, handed to the driver in the init record.
typedef uint32_t (*BaseModuleCallback)(void *context, uint32_t zero, uint32_t subCommand, void *record);

// The base module's object: the driver reads only its board number, the 32-bit word at byte 48.
constexpr size_t BASE_MODULE_BOARD_NUMBER_OFFSET = 48;

struct SideInitRecord {
    void *context; // first argument of every callback; the base module's object
    BaseModuleCallback callback;
    char text[32]; // NUL-terminated, at most 31 characters
};

struct SideTextRecord {
    uint32_t unused;
    const char *text;
};

struct SideItemListRecord {
    uint32_t unused;
    uint32_t capacity;
    uint32_t *count;
};

struct SideServiceCommandRecord {
    uint32_t commandWord; // bits 16-21 service index, bits 23-24 access mode
    uint32_t unused;
    uint32_t code;    // service command code; may be replaced on return
    void *parameters; // the command's own record; may be replaced on return
};

struct SideServiceEntry {
    char name[16];
    uint32_t attribute;
    int32_t index; // -1 until the shell numbers the service
};

struct SideServiceListRecord {
    uint32_t capacity;
    uint32_t count;
    SideServiceEntry *entries;
};

struct SideCommandQueryRecord {
    int32_t index;
    uint32_t unused;
    uint32_t code;
};

// Filled by SIDE_CMD_GET_INFO; laid out like ZAM_BoardInfo. The command's parameter
// record is a pointer-sized word holding the address of this record.
constexpr uint32_t SIDE_INFO_RECORD_SIZE = 280;
struct SideInfoRecord {
    uint32_t size; // set by the caller, at least 280
    uint32_t unused;
    uint32_t identity; // receives deviceId
    char name[148];    // receives "REG-interface"
    uint32_t version;  // offset 160: receives SIDE_DRIVER_VERSION
    uint32_t zero;     // offset 164: receives 0
    uint8_t rest[112];
};

// Filled by SIDE_CMD_GET_VERSION (words only); its parameter record is a pointer-sized
// word holding this record's address.
struct SideVersionRecord {
    uint32_t unused[3];
    uint32_t version; // offset 12: receives SIDE_DRIVER_VERSION
    uint32_t zero;    // offset 16: receives 0
};

// The side driver's version, in SIDE_CMD_GET_VERSION and at offset 160 of its information record.
constexpr uint32_t SIDE_DRIVER_VERSION = 0x00010000;

// REG service records
struct RegValueRecord {
    uint32_t tetrad;
    uint32_t reg;
    uint32_t value;
};

struct RegBufferRecord {
    uint32_t tetrad;
    uint32_t reg;
    uint32_t reserved; // not read by the driver
    void *buffer;
    uint32_t size; // bytes
};

// Handed by the register service to the base module.
struct BaseRegRecord {
    int32_t index;
    uint32_t tetrad;
    uint32_t reg;
    uint32_t value;
    void *buffer;
    uint32_t size;
};

// Parameter record of the generic service command 1.
struct AvailabilityRecord {
    uint32_t available;
    uint32_t attribute;
};

extern "C" {
ZAM_NODISCARD ZAM_EXPORT uint32_t SIDE_initData(void **moduleOut, uint32_t, uint32_t, uint32_t);
ZAM_NODISCARD ZAM_EXPORT uint32_t SIDE_initAuto(void **moduleOut, uint32_t, uint32_t, uint32_t);
ZAM_NODISCARD ZAM_EXPORT uint32_t SIDE_propDlg(uint32_t first, void *object, uint32_t third);
ZAM_NODISCARD ZAM_EXPORT uint32_t SIDE_entry(void *module, uint32_t unused, int32_t commandIndex, void *record);
}

typedef uint32_t (*SIDE_initDataFn)(void **, uint32_t, uint32_t, uint32_t);
typedef uint32_t (*SIDE_propDlgFn)(uint32_t, void *, uint32_t);
typedef uint32_t (*SIDE_entryFn)(void *, uint32_t, int32_t, void *);

// ---------------------------------------------------------------------------
// Shell interface

typedef uint32_t ZAM_Handle; // nonzero id; 0 means none

constexpr uint32_t ZAM_BOARD_INFO_SIZE = 280;
struct ZAM_BoardInfo {
    uint32_t size; // the caller sets 280
    uint32_t unused;
    uint32_t identity; // bits 16-31 DevID, bits 0-7 RevID
    char name[128];    // zero-terminated
    uint32_t pid;      // offset 140
    uint32_t reserved; // offset 144: board number
    int32_t bus;       // offset 148
    int32_t dev;       // offset 152
    uint8_t rest[124];
};

struct ZAM_ServiceEntry {
    char name[16];
    uint32_t attribute;
};

// Capture modes; the shell carries a service handle's mode in its command words as the
// access mode that the driver checks (SIDE_ACCESS_MODE_SHIFT).
constexpr uint32_t ZAM_MODE_FULL = 1;
constexpr uint32_t ZAM_MODE_READ_ONLY = 2;

extern "C" {
ZAM_NODISCARD ZAM_EXPORT uint32_t ZAM_displayMode(uint32_t mode);
ZAM_NODISCARD ZAM_EXPORT uint32_t ZAM_init(const char *iniFile, uint32_t *boardCount);
// As ZAM_init, for a file the user named: when the name leads to no file, one line says so
// and the answer is STATUS_CONFIG_ERROR with no boards, not the built-in board.
ZAM_NODISCARD ZAM_EXPORT uint32_t ZAM_initFile(const char *iniFile, uint32_t *boardCount);
ZAM_NODISCARD ZAM_EXPORT uint32_t ZAM_lidList(uint32_t *ids, uint32_t capacity, uint32_t *count);
ZAM_NODISCARD ZAM_EXPORT uint32_t ZAM_getInfo(uint32_t boardId, ZAM_BoardInfo *info);
ZAM_EXPORT ZAM_Handle ZAM_open(uint32_t boardId, uint32_t flag, uint32_t reserved);
ZAM_NODISCARD ZAM_EXPORT uint32_t ZAM_serviceList(ZAM_Handle board, uint32_t item, ZAM_ServiceEntry *entries,
                                                  uint32_t capacity, uint32_t *count);
ZAM_EXPORT ZAM_Handle ZAM_capture(ZAM_Handle board, uint32_t item, uint32_t *mode, const char *serviceName,
                                  uint32_t timeoutMs);
ZAM_NODISCARD ZAM_EXPORT uint32_t ZAM_ctrl(ZAM_Handle service, uint32_t item, uint32_t command, void *parameters);
ZAM_NODISCARD ZAM_EXPORT uint32_t ZAM_release(ZAM_Handle service, uint32_t item);
ZAM_NODISCARD ZAM_EXPORT uint32_t ZAM_close(ZAM_Handle board);
ZAM_NODISCARD ZAM_EXPORT uint32_t ZAM_cleanup(void);
// Starts a simulated board afresh, as when its state was first made. Refused for a remote
// board (STATUS_UNSUPPORTED), for one opened through this shell (STATUS_BOARD_IN_USE, close
// it first) and for one another process has open (STATUS_BOARD_IN_USE, with a line saying so).
ZAM_NODISCARD ZAM_EXPORT uint32_t ZAM_reset(uint32_t boardId);
ZAM_NODISCARD ZAM_EXPORT uint32_t ZAMI_print(uint32_t level, const char *source, const char *message);
}
