#include "zam_api.h"

namespace bench {

uint32_t LibZamApi::displayMode(uint32_t mode) { return ::ZAM_displayMode(mode); }
uint32_t LibZamApi::init(const char *iniFile, uint32_t *boardCount) {
    lastInitStatus_ = configFileNamed_ ? ::ZAM_initFile(iniFile, boardCount) : ::ZAM_init(iniFile, boardCount);
    return lastInitStatus_;
}
uint32_t LibZamApi::lidList(uint32_t *ids, uint32_t capacity, uint32_t *count) {
    return ::ZAM_lidList(ids, capacity, count);
}
uint32_t LibZamApi::getInfo(uint32_t boardId, ZAM_BoardInfo *info) { return ::ZAM_getInfo(boardId, info); }
ZAM_Handle LibZamApi::open(uint32_t boardId, uint32_t flag, uint32_t reserved) {
    return ::ZAM_open(boardId, flag, reserved);
}
uint32_t LibZamApi::serviceList(ZAM_Handle board, uint32_t item, ZAM_ServiceEntry *entries, uint32_t capacity,
                                uint32_t *count) {
    return ::ZAM_serviceList(board, item, entries, capacity, count);
}
ZAM_Handle LibZamApi::capture(ZAM_Handle board, uint32_t item, uint32_t *mode, const char *serviceName,
                              uint32_t timeoutMs) {
    return ::ZAM_capture(board, item, mode, serviceName, timeoutMs);
}
uint32_t LibZamApi::ctrl(ZAM_Handle service, uint32_t item, uint32_t command, void *parameters) {
    return ::ZAM_ctrl(service, item, command, parameters);
}
uint32_t LibZamApi::release(ZAM_Handle service, uint32_t item) { return ::ZAM_release(service, item); }
uint32_t LibZamApi::close(ZAM_Handle board) { return ::ZAM_close(board); }
uint32_t LibZamApi::cleanup() { return ::ZAM_cleanup(); }

} // namespace bench
