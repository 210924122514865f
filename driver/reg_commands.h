// The register service "REG": its command codes, the base-module sub-commands and
// the content of its shared area. The records themselves are in zam.h.
#pragma once

#include <cstdint>

#include "zam.h"

// A service whose name contains this is a register service: the shell renames it "REGn",
// and the driver gives it its named mutex and shared area when it is numbered.
constexpr char REG_SERVICE_NAME_MARK[] = "REG";

// Generic service commands, answered by every service
constexpr uint32_t SRV_CMD_GET_AVAILABILITY = 1;
constexpr uint32_t SRV_CMD_NOOP_2 = 2;
constexpr uint32_t SRV_CMD_UNSUPPORTED_3 = 3;
constexpr uint32_t SRV_CMD_UNSUPPORTED_4 = 4;
constexpr uint32_t SRV_FLAG_READONLY = 1;

// REG service commands
constexpr uint32_t REG_CMD_READ_DIRECT = 0x900;
constexpr uint32_t REG_CMD_READ_DIRECT_BLOCK = 0x901;
constexpr uint32_t REG_CMD_READ_INDIRECT = 0x902;
constexpr uint32_t REG_CMD_READ_INDIRECT_BLOCK = 0x903;
constexpr uint32_t REG_CMD_WRITE_DIRECT = 0x906;
constexpr uint32_t REG_CMD_WRITE_DIRECT_BLOCK = 0x907;
constexpr uint32_t REG_CMD_WRITE_INDIRECT = 0x908;
constexpr uint32_t REG_CMD_WRITE_INDIRECT_BLOCK = 0x909;

// Base-module sub-commands, one per REG command, in the same order
constexpr uint32_t REG_SUB_READ_DIRECT = 0;
constexpr uint32_t REG_SUB_READ_DIRECT_BLOCK = 1;
constexpr uint32_t REG_SUB_READ_INDIRECT = 2;
constexpr uint32_t REG_SUB_READ_INDIRECT_BLOCK = 3;
constexpr uint32_t REG_SUB_WRITE_DIRECT = 4;
constexpr uint32_t REG_SUB_WRITE_DIRECT_BLOCK = 5;
constexpr uint32_t REG_SUB_WRITE_INDIRECT = 6;
constexpr uint32_t REG_SUB_WRITE_INDIRECT_BLOCK = 7;
constexpr uint32_t REG_SUB_COUNT = 8;

// Tetrad registers the clients rely on
constexpr uint32_t REG_DIRECT_STATUS = 0;
constexpr uint32_t REG_DIRECT_FIFO_DATA = 1;
constexpr uint32_t REG_INDIRECT_TYPE_ID = 0x100;
constexpr uint32_t REG_INDIRECT_FIFO_FLAGS = 0x103;
constexpr uint32_t REG_INDIRECT_FIFO_DEPTH = 0x104; // words
constexpr uint32_t REG_INDIRECT_FIFO_WIDTH = 0x105; // bits

constexpr uint32_t FIFO_FLAG_INPUT = 0x10;
constexpr uint32_t FIFO_FLAG_OUTPUT = 0x20;
constexpr uint32_t FIFO_FLAG_EXTERNAL = 0x200;

constexpr uint32_t TETRAD_TYPE_MAIN = 1;

// The register service's shared content: 4 bytes ahead of the nine tail words.
struct RegSharedContent {
    uint8_t mainFound; // 1 once any user of the area found the MAIN tetrad
    uint8_t unused[3];
};
