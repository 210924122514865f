// The program's run-time state: what start-up obtained from the shell and the
// transfer buffer. The dialog owns one; its tear-down lets go of the board.
#pragma once

#include <cstdint>

#include "page_buffer.h"
#include "zam.h"

namespace bench {

constexpr unsigned TETRAD_COUNT = 8;
constexpr uint32_t INITIAL_FIFO_SIZE = 65536;

struct BenchState {
    uint32_t tetradIds[TETRAD_COUNT] = {}; // type ids read at start-up
    ZAM_Handle serviceHandle = 0;          // the captured "REG0", 0 until captured
    ZAM_Handle boardHandle = 0;            // 0 until opened
    kernel::PageBuffer transferBuffer;     // empty until allocated
    uint32_t fifoSize = INITIAL_FIFO_SIZE; // bytes
};

} // namespace bench
