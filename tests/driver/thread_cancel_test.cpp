// A thread of the host cancelled while the driver waits in a base-module call: glibc
// unwinds it through the driver's exports, which must let that unwinding pass.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>

#include "driver_fixture.h"

namespace {

struct BlockedCall {
    SIDE_entryFn entry;
    void *module;
    RegValueRecord parameters{1, 0x200, 0};
    int entered[2] = {-1, -1}; // the callback writes a byte here once it blocks
};

void *sendAndBlock(void *argument) {
    auto *call = static_cast<BlockedCall *>(argument);
    SideServiceCommandRecord record{sideCommandWord(0, 1), 0, REG_CMD_READ_INDIRECT, &call->parameters};
    call->entry(call->module, 0, SIDE_CMD_SERVICE_COMMAND, &record);
    return nullptr; // not reached: the callback never returns
}

class ThreadCancelTest : public DriverTest {};

TEST_F(ThreadCancelTest, ACancelledBaseModuleCallEndsItsThreadAndFreesTheService) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer does not see the unlock that the cancelled thread's unwinding makes,
    // and then reports the next lock of the named mutex as a double lock.
    GTEST_SKIP() << "not followable under ThreadSanitizer: a cancelled thread's unwinding unlocks unseen";
#endif
    serve();
    BlockedCall call{lib.entry, module};
    ASSERT_EQ(::pipe(call.entered), 0);
    bool blocking = true;
    base.onCall = [&](BaseRegRecord *) {
        if (!blocking) return;
        char byte = 1;
        (void)!::write(call.entered[1], &byte, 1);
        for (;;) ::pause(); // a cancellation point
    };
    pthread_t thread;
    ASSERT_EQ(::pthread_create(&thread, nullptr, sendAndBlock, &call), 0);
    char byte = 0;
    ssize_t got;
    do got = ::read(call.entered[0], &byte, 1);
    while (got < 0 && errno == EINTR);
    ASSERT_EQ(got, 1);

    ASSERT_EQ(::pthread_cancel(thread), 0);
    void *result = nullptr;
    ASSERT_EQ(::pthread_join(thread, &result), 0);
    EXPECT_EQ(result, PTHREAD_CANCELED);

    // The unwinding released the service's mutex: the next command runs.
    blocking = false;
    base.registers[{1, 0x200}] = 0x55;
    RegValueRecord parameters{1, 0x200, 0};
    EXPECT_EQ(command(REG_CMD_READ_INDIRECT, &parameters), STATUS_SUCCESS);
    EXPECT_EQ(parameters.value, 0x55u);
    ::close(call.entered[0]);
    ::close(call.entered[1]);
}

} // namespace
