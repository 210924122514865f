// Opens the shell's first board, captures its service "REG0" and prints the type id of
// each of the eight tetrads (indirect register 0x100), one line per tetrad.
#include <cstdio>
#include <vector>

#include <zam/reg_commands.h>
#include <zam/zam.h>

int main() {
    uint32_t boardCount = 0;
    if (ZAM_init("zam.ini", &boardCount) != STATUS_SUCCESS || boardCount == 0) {
        std::fprintf(stderr, "read_type_ids: no board (ZAM_init)\n");
        ignoreStatus(ZAM_cleanup()); // the missing board is the failure to report
        return 1;
    }
    std::vector<uint32_t> ids(boardCount);
    uint32_t listed = 0;
    ignoreStatus(ZAM_lidList(ids.data(), boardCount, &listed)); // the array has room for every board

    int exitStatus = 0;
    const ZAM_Handle board = ZAM_open(ids[0], 1, 0);
    uint32_t mode = ZAM_MODE_FULL;
    const ZAM_Handle service = board ? ZAM_capture(board, 0, &mode, "REG0", 10000) : 0;
    if (!service) {
        std::fprintf(stderr, "read_type_ids: board %u has no service REG0\n", ids[0]);
        exitStatus = 1;
    }
    for (uint32_t tetrad = 0; service && tetrad < 8; ++tetrad) {
        RegValueRecord record{tetrad, 0x100, 0};
        const Status status = ZAM_ctrl(service, 0, REG_CMD_READ_INDIRECT, &record);
        if (statusFailedForClient(status)) {
            std::fprintf(stderr, "read_type_ids: tetrad %u: status 0x%08X\n", tetrad, status);
            exitStatus = 1;
            continue;
        }
        std::printf("tetrad %u: type 0x%04X\n", tetrad, record.value & 0xFFFF);
    }
    // Tear-down: the results are not examined (a handle of 0 answers an error).
    ignoreStatus(ZAM_release(service, 0));
    ignoreStatus(ZAM_close(board));
    ignoreStatus(ZAM_cleanup());
    return exitStatus;
}
