// Driver command indices of SIDE_entry.
#pragma once

#include <cstdint>

constexpr int32_t SIDE_CMD_INIT = 0;
constexpr int32_t SIDE_CMD_CLEANUP = 1;
constexpr int32_t SIDE_CMD_NOOP_2 = 2;
constexpr int32_t SIDE_CMD_NOOP_3 = 3;
constexpr int32_t SIDE_CMD_GET_INFO = 4;
constexpr int32_t SIDE_CMD_CHECK_TEXT = 5;
constexpr int32_t SIDE_CMD_ACKNOWLEDGE = 6;
constexpr int32_t SIDE_CMD_GET_ITEM_LIST = 7;
constexpr int32_t SIDE_CMD_GET_VERSION = 8;
constexpr int32_t SIDE_CMD_UNSUPPORTED_9 = 9;
constexpr int32_t SIDE_CMD_UNSUPPORTED_10 = 10;
constexpr int32_t SIDE_CMD_SERVICE_COMMAND = 11;
constexpr int32_t SIDE_CMD_NOOP_12 = 12;
constexpr int32_t SIDE_CMD_NOOP_13 = 13;
constexpr int32_t SIDE_CMD_SET_SERVICE_LIST = 14;
constexpr int32_t SIDE_CMD_GET_SERVICE_LIST = 15;
constexpr int32_t SIDE_CMD_NOOP_16 = 16;
constexpr int32_t SIDE_CMD_NOOP_17 = 17;
constexpr int32_t SIDE_CMD_QUERY_COMMAND = 18;
// Lies well above the highest index named here, 18; indices 19 to 46 have no constant.
constexpr int32_t SIDE_CMD_COUNT = 47;

// Command word of SIDE_CMD_SERVICE_COMMAND
constexpr uint32_t SIDE_SERVICE_INDEX_SHIFT = 16;
// Six bits, so service indices 0 to 63 fit, in bits 16 to 21 of the word.
constexpr uint32_t SIDE_SERVICE_INDEX_MASK = 0x3F;
// The mode takes bits 23 and 24; bit 22 belongs to neither field.
constexpr uint32_t SIDE_ACCESS_MODE_SHIFT = 23;
constexpr uint32_t SIDE_ACCESS_MODE_MASK = 3; // the capture mode of zam.h: ZAM_MODE_FULL, ZAM_MODE_READ_ONLY

// Service 2 with mode 1 gives 0x20000 | 0x800000 = 0x820000, and the low 16 bits stay 0. Values
// too large are masked, not rejected: index 64 becomes 0.
constexpr uint32_t sideCommandWord(uint32_t serviceIndex, uint32_t accessMode) {
    return ((serviceIndex & SIDE_SERVICE_INDEX_MASK) << SIDE_SERVICE_INDEX_SHIFT) |
           ((accessMode & SIDE_ACCESS_MODE_MASK) << SIDE_ACCESS_MODE_SHIFT);
}
