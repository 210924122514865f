// A shell that records every call and answers from a small register model; the
// status of any register command can be chosen per tetrad and register.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "reg_commands.h"
#include "zam_api.h"

namespace bench::testing {

class FakeZam : public ZamApi {
public:
    // The board
    uint32_t boardCount = 1;
    std::vector<uint32_t> boardIds = {7};
    ZAM_BoardInfo info{};
    ZAM_Handle boardHandle = 0x11;
    std::vector<std::string> services = {"REG0"};
    ZAM_Handle serviceHandle = 0x22;

    // Register model: indirect registers by (tetrad, reg), status words by tetrad.
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> indirect;
    std::map<uint32_t, uint32_t> status;
    // Chosen answers: (command, tetrad, reg) -> Status; a failing command leaves the record alone.
    std::map<std::tuple<uint32_t, uint32_t, uint32_t>, Status> answers;
    // Block commands: what the last write carried, what a read delivers.
    std::vector<uint8_t> lastBlockWritten;
    std::vector<uint8_t> blockToRead;
    // Runs at every ctrl call before it is answered.
    std::function<void(uint32_t command)> onCtrl;

    std::vector<std::string> calls;

    FakeZam();

    // A tetrad whose FIFO is described by these words
    void describeTetrad(uint32_t tetrad, uint32_t typeId, uint32_t flags, uint32_t width = 0, uint32_t depth = 0);
    std::vector<std::string> ctrlCalls() const; // the calls of ctrl only

    uint32_t displayMode(uint32_t mode) override;
    uint32_t init(const char *iniFile, uint32_t *boardCount) override;
    uint32_t lidList(uint32_t *ids, uint32_t capacity, uint32_t *count) override;
    uint32_t getInfo(uint32_t boardId, ZAM_BoardInfo *info) override;
    ZAM_Handle open(uint32_t boardId, uint32_t flag, uint32_t reserved) override;
    uint32_t serviceList(ZAM_Handle board, uint32_t item, ZAM_ServiceEntry *entries, uint32_t capacity,
                         uint32_t *count) override;
    ZAM_Handle capture(ZAM_Handle board, uint32_t item, uint32_t *mode, const char *serviceName,
                       uint32_t timeoutMs) override;
    uint32_t ctrl(ZAM_Handle service, uint32_t item, uint32_t command, void *parameters) override;
    uint32_t release(ZAM_Handle service, uint32_t item) override;
    uint32_t close(ZAM_Handle board) override;
    uint32_t cleanup() override;
};

} // namespace bench::testing
