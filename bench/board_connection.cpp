// Start-up: the shell, the first board, its "REG0" service and the tetrad list.
#include <cstring>
#include <vector>

#include "dialog_rules.h"
#include "format_text.h"
#include "pel_bench_dlg.h"
#include "reg_commands.h"
#include "status_names.h"

namespace bench {

namespace {

constexpr uint32_t DISPLAY_MODE = 15;
constexpr uint32_t OPEN_FLAG = 1;
constexpr uint32_t CAPTURE_TIMEOUT_MS = 10000;
constexpr char REG_SERVICE_NAME[] = "REG0";

constexpr const char *PATTERN_ENTRIES[] = {"8 bit counter", "16 bit counter", "32 bit counter", "64 bit counter",
                                           "from file"};

bool isRegZero(const ZAM_ServiceEntry &entry) {
    return strnlen(entry.name, sizeof entry.name) == sizeof REG_SERVICE_NAME - 1 &&
           std::memcmp(entry.name, REG_SERVICE_NAME, sizeof REG_SERVICE_NAME - 1) == 0;
}

} // namespace

// Start-up examines only the board count of init and the Status of its REG commands; the
// other shell results go unexamined on purpose, their counts and handles used as delivered.
void Cpel_benchDlg::ConnectBoard() {
    ignoreStatus(zam_.displayMode(DISPLAY_MODE)); // the mode only asks, nothing depends on it
    uint32_t boardCount = 0;
    ignoreStatus(zam_.init(configFile_.c_str(), &boardCount)); // the count says whether there is a board
    if (boardCount == 0) {
        window_.setText(IDC_BOARD_LINE, "Devices not found!");
        return;
    }

    uint32_t idCount = 0;
    ignoreStatus(zam_.lidList(nullptr, 0, &idCount)); // answers STATUS_TOO_SMALL with the count, as asked
    std::vector<uint32_t> ids(idCount);
    ignoreStatus(zam_.lidList(ids.data(), idCount, &idCount)); // an empty list is checked below
    if (ids.empty()) {
        // The shell counted boards but lists none: there is no first board to take.
        window_.setText(IDC_BOARD_LINE, "Devices not found!");
        return;
    }
    const uint32_t boardId = ids[0];

    ZAM_BoardInfo info{};
    info.size = ZAM_BOARD_INFO_SIZE;
    ignoreStatus(zam_.getInfo(boardId, &info)); // a record left unfilled shows an empty board line
    std::string name(info.name, strnlen(info.name, sizeof info.name));
    window_.setText(IDC_BOARD_LINE, formatText("%s, DevID = 0x%x, RevID = 0x%x, PID = %lu, Bus = %d, Dev = %d.",
                                               name.c_str(), info.identity >> 16, info.identity & 0xFF,
                                               static_cast<unsigned long>(info.pid), info.bus, info.dev));

    state_.boardHandle = zam_.open(boardId, OPEN_FLAG, 0);

    uint32_t serviceCount = 0;
    ignoreStatus(zam_.serviceList(state_.boardHandle, 0, nullptr, 0, &serviceCount)); // the count, as asked
    std::vector<ZAM_ServiceEntry> services(serviceCount);
    // No "REG0" among the entries listed leaves the service handle 0, whose commands fail.
    ignoreStatus(zam_.serviceList(state_.boardHandle, 0, services.data(), serviceCount, &serviceCount));

    uint32_t mode = ZAM_MODE_FULL;
    for (const ZAM_ServiceEntry &entry : services) {
        if (isRegZero(entry)) {
            state_.serviceHandle = zam_.capture(state_.boardHandle, 0, &mode, REG_SERVICE_NAME, CAPTURE_TIMEOUT_MS);
            break;
        }
    }
    ids = {};
    services = {};

    window_.clearList(IDC_TETRAD_LIST);
    RegValueRecord record{};
    record.reg = REG_INDIRECT_TYPE_ID;
    for (uint32_t tetrad = 0; tetrad < TETRAD_COUNT; ++tetrad) {
        record.tetrad = tetrad;
        record.value = 0; // a failed read lists a defined id, never the previous tetrad's
        Status status = zam_.ctrl(state_.serviceHandle, 0, REG_CMD_READ_INDIRECT, &record);
        if (statusFailedForClient(status))
            window_.messageBoxWithReason(
                formatText("Error operation: Tetr = 0x%04X, Reg = 0x%04X", record.tetrad, record.reg),
                statusText(status));
        state_.tetradIds[tetrad] = record.value;
        window_.addListEntry(IDC_TETRAD_LIST, tetradListEntry(record.value));
    }
    window_.setListSelection(IDC_TETRAD_LIST, 0);

    window_.clearList(IDC_PATTERN_LIST);
    for (const char *entry : PATTERN_ENTRIES) window_.addListEntry(IDC_PATTERN_LIST, entry);
    window_.setListSelection(IDC_PATTERN_LIST, 0);

    RefreshTetrad(0);
}

} // namespace bench
