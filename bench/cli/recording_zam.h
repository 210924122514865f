// The shell as pel_cli hands it to the dialog: every call forwarded unchanged, and what
// start-up and the commands were answered kept, so that the console prints only what was
// read and names the first step that failed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zam_api.h"

namespace bench {

class RecordingZam final : public ZamApi {
public:
    explicit RecordingZam(ZamApi &shell) : shell_(shell) {}

    // One REG command: its code, the tetrad and register of its record, its Status.
    struct Command {
        uint32_t code;
        uint32_t tetrad;
        uint32_t reg;
        Status status;
    };
    // Start-up's steps, as far as they were taken.
    struct StartUp {
        std::optional<Status> init;
        uint32_t boardCount = 0;
        std::optional<uint32_t> idCount;
        uint32_t boardId = 0;
        std::optional<ZAM_Handle> board;
        std::optional<Status> serviceList;
        uint32_t serviceCount = 0;
        std::optional<ZAM_Handle> service; // the capture's answer; none: no capture made
    };

    const StartUp &startUp() const { return startUp_; }
    const std::vector<Command> &commands() const { return commands_; }
    // Whether REG commands are kept from now on (from the start they are): a soak test of
    // many passes keeps none.
    void record(bool on) { recording_ = on; }

    ZAM_NODISCARD uint32_t displayMode(uint32_t mode) override { return shell_.displayMode(mode); }
    ZAM_NODISCARD uint32_t init(const char *iniFile, uint32_t *boardCount) override;
    ZAM_NODISCARD uint32_t lidList(uint32_t *ids, uint32_t capacity, uint32_t *count) override;
    ZAM_NODISCARD uint32_t getInfo(uint32_t boardId, ZAM_BoardInfo *info) override {
        return shell_.getInfo(boardId, info);
    }
    ZAM_Handle open(uint32_t boardId, uint32_t flag, uint32_t reserved) override;
    ZAM_NODISCARD uint32_t serviceList(ZAM_Handle board, uint32_t item, ZAM_ServiceEntry *entries, uint32_t capacity,
                                       uint32_t *count) override;
    ZAM_Handle capture(ZAM_Handle board, uint32_t item, uint32_t *mode, const char *serviceName,
                       uint32_t timeoutMs) override;
    ZAM_NODISCARD uint32_t ctrl(ZAM_Handle service, uint32_t item, uint32_t command, void *parameters) override;
    ZAM_NODISCARD uint32_t release(ZAM_Handle service, uint32_t item) override { return shell_.release(service, item); }
    ZAM_NODISCARD uint32_t close(ZAM_Handle board) override { return shell_.close(board); }
    ZAM_NODISCARD uint32_t cleanup() override { return shell_.cleanup(); }

private:
    ZamApi &shell_;
    StartUp startUp_;
    std::vector<Command> commands_;
    bool recording_ = true;
};

// Why start-up did not reach a "REG0" service, in one line naming the step and its Status;
// nothing when it did. `configFile` is the name given to the shell.
std::optional<std::string> startUpFailure(const RecordingZam::StartUp &startUp, const std::string &configFile);

// How many tetrads the board has, from start-up's type reads of tetrads 0 to
// `typeReads.size() - 1`: the tetrads from the first whose read and every later one's
// answered STATUS_NO_SUCH_TETRAD are past the board's last.
unsigned boardTetradCount(const std::vector<RecordingZam::Command> &typeReads);

} // namespace bench
