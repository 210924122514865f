// A simulated board as the shell hosts it: its state in a named shared area that every
// process opening the same board maps and that outlives them, and the base-module object and
// entry that the shell hands to the board's side drivers.
//
// Locks, all named mutexes shared by every process that opens the board:
// - the board mutex guards opening: creating, initialising or recovering the state and the
//   "different tetrad layout" rule. Every opener keeps it open (not held) while it has the
//   board, so a board mutex created by an opener means nobody else has the board.
// - one tetrad mutex per tetrad that guardingTetrad() names for itself, guarding that
//   tetrad's state and ring and those of the looped-back output that feeds it. A command
//   holds exactly the one mutex guarding its tetrad, so commands on tetrads guarded apart run
//   side by side and no command waits for a second lock.
// - opening holds the board mutex and, in turn, one tetrad mutex at a time while recovering
//   that tetrad (so it waits for the command in flight there); a command never takes the
//   board mutex. No cycle, so no deadlock.
// - the header's layout fields are written only when nobody else has the board, or by a
//   recovery that finds them wrong; commands only read them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "board_config.h"
#include "board_model.h"
#include "named_mutex.h"
#include "shared_area.h"
#include "zam.h"

namespace board {

class SimulatedBoard;

// The object a side driver sees as the base module's context; it reads only the board number.
struct BaseModuleObject {
    char signature[16];
    SimulatedBoard *board;
    uint8_t reserved[BASE_MODULE_BOARD_NUMBER_OFFSET - 16 - sizeof(SimulatedBoard *)];
    uint32_t boardNumber;
};
static_assert(offsetof(BaseModuleObject, boardNumber) == BASE_MODULE_BOARD_NUMBER_OFFSET);

class SimulatedBoard {
public:
    // Maps the board's shared state, creating it from `config` the first time. The state
    // stays when the last process closes the board, until its area is removed or the machine
    // restarts; kept state of another layout is started afresh when no process has the board.
    // Never null; when the state cannot be had, `problem` says why and every access answers
    // STATUS_BOARD_UNAVAILABLE.
    static std::unique_ptr<SimulatedBoard> open(const BoardConfig &config, std::string &problem);

    SimulatedBoard(const SimulatedBoard &) = delete;
    SimulatedBoard &operator=(const SimulatedBoard &) = delete;

    bool available() const { return area_ && mutex_; }
    const BoardConfig &config() const { return config_; }
    void *baseModuleContext() { return &object_; }

    ZAM_NODISCARD Status execute(uint32_t subCommand, BaseRegRecord &record);

    // Starts the board afresh, as when its state was first made: registers, FIFOs and status
    // words. Refused (STATUS_BOARD_IN_USE) while another process has the board open; commands
    // of this process wait for it. On failure `problem` says why.
    ZAM_NODISCARD Status restart(std::string &problem);

    // The BaseModuleCallback handed to side drivers; `context` is baseModuleContext().
    ZAM_NODISCARD static uint32_t baseModuleEntry(void *context, uint32_t zero, uint32_t subCommand, void *record);

    // Names of the kernel objects behind a board, short and the same in every process.
    static std::string areaName(const BoardConfig &config);
    static std::string mutexName(const BoardConfig &config);
    static std::string tetradMutexName(const BoardConfig &config, uint32_t tetrad);

private:
    explicit SimulatedBoard(const BoardConfig &config);

    BoardConfig config_;
    BaseModuleObject object_{};
    std::unique_ptr<kernel::NamedMutex> mutex_;
    std::vector<std::unique_ptr<kernel::NamedMutex>> tetradMutexes_; // by tetrad; null for a guarded one
    std::vector<kernel::NamedMutex *> guards_;                       // by tetrad: the mutex it takes
    std::unique_ptr<kernel::SharedArea> area_;
};

} // namespace board
