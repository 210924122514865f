/*
 * Serves the set-up half of a test driver: SIDE_initData hands out a module pointer, and
 * answerSetUpCommand settles the set-up commands, leaving others to its caller.
 */
#include "test_driver_module.h"

#include <cstring>

#include "side_commands.h"

namespace {

int moduleObject;

} // namespace

extern "C" uint32_t SIDE_initData(void **moduleOut, uint32_t, uint32_t, uint32_t) {
    *moduleOut = &moduleObject;
    return STATUS_SUCCESS;
}

bool answerSetUpCommand(int32_t commandIndex, void *record, SideServiceEntry &service, Status &status) {
    auto *list = static_cast<SideServiceListRecord *>(record);
    if (commandIndex == SIDE_CMD_INIT) {
    } else if (commandIndex == SIDE_CMD_SET_SERVICE_LIST) {
        if (list->capacity >= 1) service.index = list->entries[0].index;
    } else if (commandIndex == SIDE_CMD_GET_SERVICE_LIST) {
        // With capacity 0 no entry is written, yet count still becomes 1, so such a call yields
        // the number of services alone.
        if (list->capacity >= 1) std::memcpy(&list->entries[0], &service, sizeof service);
        list->count = 1;
    } else {
        // status is left untouched here, so the caller must set it itself.
        return false;
    }
    status = STATUS_SUCCESS;
    return true;
}
