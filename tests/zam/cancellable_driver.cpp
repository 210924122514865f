// A side driver for the shell's tests: one service, "WAIT", whose command WAIT_FOREVER waits
// in pause(), a cancellation point, until its thread is cancelled, and whose WAIT_FOR_GO
// returns once the test says so.
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "cancellable_driver.h"
#include "side_commands.h"
#include "zam.h"

namespace {

// Counts the commands that have begun to wait, raised just before the wait itself, so a test can
// poll it before it cancels or releases the thread. It is never lowered.
std::atomic<int> waiting{0};
std::atomic<int> cleanups{0};
std::atomic<bool> go{false};
int moduleObject;
SideServiceEntry service{"WAIT", 0, -1};   // numbered by the shell's SIDE_CMD_SET_SERVICE_LIST

Status serviceCommand(const SideServiceCommandRecord &record) {
    switch (record.code) {
    case CANCELLABLE_CMD_WAIT_FOREVER:
        ++waiting;
        // pause() returns once a signal handler has run, so the loop goes back to waiting; control
        // never falls into the next case.
        for (;;) pause();
    case CANCELLABLE_CMD_ANSWER:
        return STATUS_SUCCESS;
    case CANCELLABLE_CMD_WAIT_FOR_GO:
        ++waiting;
        while (!go) usleep(1000);
        return STATUS_SUCCESS;
    default:
        return STATUS_UNSUPPORTED;
    }
}

} // namespace

extern "C" uint32_t SIDE_initData(void **moduleOut, uint32_t, uint32_t, uint32_t) {
    *moduleOut = &moduleObject;
    return STATUS_SUCCESS;
}

extern "C" uint32_t SIDE_entry(void *, uint32_t, int32_t commandIndex, void *record) {
    switch (commandIndex) {
    case SIDE_CMD_INIT:
        return STATUS_SUCCESS;
    case SIDE_CMD_SET_SERVICE_LIST: {
        auto *list = static_cast<SideServiceListRecord *>(record);
        // Kept in the static entry, so a later SIDE_CMD_GET_SERVICE_LIST reports the assigned
        // number instead of -1.
        if (list->capacity >= 1) service.index = list->entries[0].index;
        return STATUS_SUCCESS;
    }
    case SIDE_CMD_CLEANUP:
        ++cleanups;
        return STATUS_SUCCESS;
    case SIDE_CMD_GET_SERVICE_LIST: {
        auto *list = static_cast<SideServiceListRecord *>(record);
        if (list->capacity >= 1) std::memcpy(&list->entries[0], &service, sizeof service);
        // Set even when capacity is 0 and nothing was copied, so the caller still learns that
        // there is one service.
        list->count = 1;
        return STATUS_SUCCESS;
    }
    case SIDE_CMD_SERVICE_COMMAND:
        return serviceCommand(*static_cast<SideServiceCommandRecord *>(record));
    default:
        return STATUS_UNSUPPORTED;
    }
}

extern "C" int cancellableDriverWaiting() { return waiting; }
extern "C" int cancellableDriverCleanups() { return cleanups; }
// Answers the previous state: 0 on the first call, 1 afterwards. The flag is never lowered, so
// later WAIT_FOR_GO commands return at once.
extern "C" int cancellableDriverGo() { return go.exchange(true); }
