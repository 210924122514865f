// A side driver for the shell's tests that answers SIDE_CMD_GET_VERSION with the version
// VERSION_DRIVER_ANSWER, or not at all without it, and offers one service, "VERSIONED",
// so a test can see that the shell uses it all the same.
#include "side_commands.h"
#include "test_driver_module.h"

namespace {

SideServiceEntry service{"VERSIONED", 0, -1}; // numbered by the shell

} // namespace

extern "C" uint32_t SIDE_entry(void *, uint32_t, int32_t commandIndex, void *record) {
    Status status = STATUS_UNSUPPORTED;
    if (answerSetUpCommand(commandIndex, record, service, status)) return status;
    switch (commandIndex) {
    case SIDE_CMD_CLEANUP:
        return STATUS_SUCCESS;
#ifdef VERSION_DRIVER_ANSWER
    case SIDE_CMD_GET_VERSION: {
        SideVersionRecord *version = *static_cast<SideVersionRecord **>(record);
        version->version = VERSION_DRIVER_ANSWER;
        version->zero = 0;
        return STATUS_SUCCESS;
    }
#endif
    default:
        return STATUS_UNSUPPORTED;
    }
}
