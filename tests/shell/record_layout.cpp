// Every record exchanged with the shell, the base module and the clients, checked
// against its documented layout: exact offsets on a 32-bit build, and on 64-bit the
// same field order with the pointer fields widened.
#include <cstddef>

#include "reg_commands.h"
#include "zam.h"

// The check runs at compile time, so a moved field stops the build, and the stringized message
// names it, for example RegSharedContent.mainFound.
#define AT(type, field, offset) static_assert(offsetof(type, field) == (offset), #type "." #field)
// Compares two fields only, so a record's whole order is proved by chaining neighbours: context
// before callback and callback before text also puts context before text.
#define IN_ORDER(type, before, after)                                                                                  \
    static_assert(offsetof(type, before) < offsetof(type, after), #type ": " #before " before " #after)

static_assert(BASE_MODULE_BOARD_NUMBER_OFFSET == 48);
static_assert(sizeof(RegSharedContent) == 4);
AT(RegSharedContent, mainFound, 0);

// Words only: the same on every build.
static_assert(sizeof(SideServiceEntry) == 24);
// A 16-byte name and two 4-byte words fill the 24 bytes exactly, so entries of an array follow
// each other without a gap.
AT(SideServiceEntry, name, 0);
AT(SideServiceEntry, attribute, 16);
AT(SideServiceEntry, index, 20);
static_assert(sizeof(SideCommandQueryRecord) == 12);
AT(SideCommandQueryRecord, index, 0);
AT(SideCommandQueryRecord, unused, 4);
AT(SideCommandQueryRecord, code, 8);
// Only the named offsets are pinned: name has at most 148 bytes before version at 160, and 116
// bytes remain from zero to the end.
static_assert(sizeof(SideInfoRecord) == 280);
AT(SideInfoRecord, size, 0);
AT(SideInfoRecord, identity, 8);
AT(SideInfoRecord, name, 12);
AT(SideInfoRecord, version, 160);
AT(SideInfoRecord, zero, 164);
static_assert(sizeof(SideVersionRecord) == 20);
AT(SideVersionRecord, version, 12);
AT(SideVersionRecord, zero, 16);
static_assert(sizeof(RegValueRecord) == 12);
AT(RegValueRecord, tetrad, 0);
AT(RegValueRecord, reg, 4);
AT(RegValueRecord, value, 8);
static_assert(sizeof(AvailabilityRecord) == 8);
AT(AvailabilityRecord, available, 0);
AT(AvailabilityRecord, attribute, 4);
// Agrees with SideInfoRecord in total size and in the first three offsets, but the two part after
// that: pid sits at 140, which in SideInfoRecord still lies between name and version.
static_assert(sizeof(ZAM_BoardInfo) == 280);
AT(ZAM_BoardInfo, size, 0);
AT(ZAM_BoardInfo, identity, 8);
AT(ZAM_BoardInfo, name, 12);
AT(ZAM_BoardInfo, pid, 140);
AT(ZAM_BoardInfo, bus, 148);
AT(ZAM_BoardInfo, dev, 152);
// Four bytes shorter than SideServiceEntry, so an array of one cannot be walked or copied as an
// array of the other.
static_assert(sizeof(ZAM_ServiceEntry) == 20);
AT(ZAM_ServiceEntry, name, 0);

#if UINTPTR_MAX == 0xFFFFFFFFu
// 32-bit: 4-byte addresses, no padding anywhere.
static_assert(sizeof(SideInitRecord) == 40);
AT(SideInitRecord, context, 0);
AT(SideInitRecord, callback, 4);
// The 32 bytes from text to the end do not grow on 64-bit: 40 - 8 here, 48 - 16 there.
AT(SideInitRecord, text, 8);
static_assert(sizeof(SideTextRecord) == 8);
AT(SideTextRecord, unused, 0);
AT(SideTextRecord, text, 4);
static_assert(sizeof(SideItemListRecord) == 12);
AT(SideItemListRecord, unused, 0);
AT(SideItemListRecord, capacity, 4);
AT(SideItemListRecord, count, 8);
static_assert(sizeof(SideServiceCommandRecord) == 16);
AT(SideServiceCommandRecord, commandWord, 0);
AT(SideServiceCommandRecord, unused, 4);
AT(SideServiceCommandRecord, code, 8);
AT(SideServiceCommandRecord, parameters, 12);
static_assert(sizeof(SideServiceListRecord) == 12);
AT(SideServiceListRecord, capacity, 0);
AT(SideServiceListRecord, count, 4);
AT(SideServiceListRecord, entries, 8);
static_assert(sizeof(RegBufferRecord) == 20);
AT(RegBufferRecord, tetrad, 0);
AT(RegBufferRecord, reg, 4);
AT(RegBufferRecord, reserved, 8);
AT(RegBufferRecord, buffer, 12);
AT(RegBufferRecord, size, 16);
static_assert(sizeof(BaseRegRecord) == 24);
AT(BaseRegRecord, index, 0);
AT(BaseRegRecord, tetrad, 4);
AT(BaseRegRecord, reg, 8);
AT(BaseRegRecord, value, 12);
AT(BaseRegRecord, buffer, 16);
AT(BaseRegRecord, size, 20);
static_assert(sizeof(void *) == 4 && sizeof(BaseModuleCallback) == 4);
#else
// 64-bit: the documented order, address fields 8 bytes wide.
IN_ORDER(SideInitRecord, context, callback);
IN_ORDER(SideInitRecord, callback, text);
IN_ORDER(SideTextRecord, unused, text);
IN_ORDER(SideItemListRecord, unused, capacity);
IN_ORDER(SideItemListRecord, capacity, count);
IN_ORDER(SideServiceCommandRecord, commandWord, unused);
IN_ORDER(SideServiceCommandRecord, unused, code);
IN_ORDER(SideServiceCommandRecord, code, parameters);
IN_ORDER(SideServiceListRecord, capacity, count);
IN_ORDER(SideServiceListRecord, count, entries);
IN_ORDER(RegBufferRecord, tetrad, reg);
IN_ORDER(RegBufferRecord, reg, reserved);
IN_ORDER(RegBufferRecord, reserved, buffer);
IN_ORDER(RegBufferRecord, buffer, size);
IN_ORDER(BaseRegRecord, index, tetrad);
IN_ORDER(BaseRegRecord, tetrad, reg);
IN_ORDER(BaseRegRecord, reg, value);
IN_ORDER(BaseRegRecord, value, buffer);
IN_ORDER(BaseRegRecord, buffer, size);
// Sizes catch padding that order checks miss. RegBufferRecord is three words (12), 4 bytes of
// padding, an 8-byte buffer, a 4-byte size and 4 trailing bytes for alignment, 32 in all; in
// BaseRegRecord a fourth word fills the first gap, so it is 32 too.
static_assert(sizeof(SideInitRecord) == 48 && sizeof(SideServiceCommandRecord) == 24 && sizeof(RegBufferRecord) == 32 &&
              sizeof(BaseRegRecord) == 32);
#endif
