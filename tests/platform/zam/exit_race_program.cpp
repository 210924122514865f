// A program that ends while another thread is inside ZAM_ctrl: a detached thread reads
// registers and FIFO blocks without pause, and main returns without ZAM_cleanup once that
// thread has been at it for the microseconds given as the first argument. Exits 0 unless the
// shell could not be set up (2); a crash at exit is the fault this program shows.
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "reg_commands.h"
#include "zam.h"

namespace {

constexpr uint32_t COUNTER_SOURCE_TETRAD = 5; // the built-in board's external input FIFO
constexpr uint32_t FIFO_DATA = 1;
constexpr uint32_t GENERAL_REGISTERS = 0x200;
constexpr uint32_t BLOCK_BYTES = 65536;

// Only objects without destructors are shared with the reader: it outlives main's frame.
std::atomic<uint64_t> calls{0};

void readForever(ZAM_Handle service) {
    std::vector<uint32_t> words(BLOCK_BYTES / sizeof(uint32_t));
    for (uint32_t round = 0;; ++round) {
        RegValueRecord single{round % 8, 0x100, 0};
        ignoreStatus(ZAM_ctrl(service, 0, REG_CMD_READ_INDIRECT, &single));
        RegBufferRecord registers{round % 8, GENERAL_REGISTERS, 0, words.data(), 256 * sizeof(uint32_t)};
        ignoreStatus(ZAM_ctrl(service, 0, REG_CMD_READ_INDIRECT_BLOCK, &registers));
        RegBufferRecord fifo{COUNTER_SOURCE_TETRAD, FIFO_DATA, 0, words.data(), BLOCK_BYTES};
        ignoreStatus(ZAM_ctrl(service, 0, REG_CMD_READ_DIRECT_BLOCK, &fifo));
        calls.fetch_add(1, std::memory_order_relaxed);
    }
}

} // namespace

int main(int argc, char **argv) {
    const unsigned long delayUs = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 0;
    ignoreStatus(ZAM_displayMode(15));
    uint32_t boards = 0;
    if (statusFailed(ZAM_init("zam.ini", &boards)) || boards == 0) return 2;
    uint32_t id = 0, count = 0;
    if (ZAM_lidList(&id, 1, &count) != STATUS_SUCCESS) return 2;
    ZAM_Handle board = ZAM_open(id, 1, 0);
    uint32_t mode = ZAM_MODE_FULL;
    ZAM_Handle service = ZAM_capture(board, 0, &mode, "REG0", 10000);
    if (!service) return 2;
    std::thread(readForever, service).detach();
    while (calls.load(std::memory_order_relaxed) == 0) sched_yield();
    usleep(useconds_t(delayUs));
    return 0; // no ZAM_cleanup: the reader is still in the shell as the process ends
}
