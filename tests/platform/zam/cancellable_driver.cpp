// A side driver for the shell's tests: one service, "WAIT", whose command WAIT_FOREVER waits
// in pause(), a cancellation point, until its thread is cancelled, and whose WAIT_FOR_GO
// returns once the test says so.
#include <unistd.h>

#include <atomic>

#include "cancellable_driver.h"
#include "side_commands.h"
#include "test_driver_module.h"
#include "zam.h"

namespace {

std::atomic<int> waiting{0};
std::atomic<int> cleanups{0};
std::atomic<bool> go{false};
SideServiceEntry service{"WAIT", 0, -1}; // numbered by the shell's SIDE_CMD_SET_SERVICE_LIST

Status serviceCommand(const SideServiceCommandRecord &record) {
    switch (record.code) {
    case CANCELLABLE_CMD_WAIT_FOREVER:
        ++waiting;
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

extern "C" uint32_t SIDE_entry(void *, uint32_t, int32_t commandIndex, void *record) {
    Status status = STATUS_UNSUPPORTED;
    if (answerSetUpCommand(commandIndex, record, service, status)) return status;
    switch (commandIndex) {
    case SIDE_CMD_GET_VERSION:
        (*static_cast<SideVersionRecord **>(record))->version = SIDE_DRIVER_VERSION;
        return STATUS_SUCCESS;
    case SIDE_CMD_CLEANUP:
        ++cleanups;
        return STATUS_SUCCESS;
    case SIDE_CMD_SERVICE_COMMAND:
        return serviceCommand(*static_cast<SideServiceCommandRecord *>(record));
    default:
        return STATUS_UNSUPPORTED;
    }
}

extern "C" int cancellableDriverWaiting() { return waiting; }
extern "C" int cancellableDriverCleanups() { return cleanups; }
extern "C" int cancellableDriverGo() { return go.exchange(true); }
