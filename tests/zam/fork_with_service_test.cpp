// A process with a board and its REG service open forks: the shell and the side driver
// each hold named objects, each through its own copy of the kernel objects' code, and the
// fork must neither wait for itself nor leave the child without its service.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "reg_commands.h"
#include "unique_fd.h"
#include "zam.h"
#include "zam_test_support.h"

namespace {

constexpr uint32_t SHARED_REGISTER = 0x2A0;

ZAM_Handle initAndCapture() {
    uint32_t count = 0;
    if (ZAM_init("zam.ini", &count) != STATUS_SUCCESS || count != 1) return 0;
    ZAM_Handle board = ZAM_open(0, 1, 0);
    uint32_t mode = ZAM_MODE_FULL;
    return ZAM_capture(board, 0, &mode, "REG0", 10000);
}

// The exit status of `pid`, or -1 when it has not ended within a bound only a hang reaches.
int exitStatusWithin(pid_t pid, int seconds) {
    for (int tenth = 0; tenth < seconds * 10; ++tenth) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
        ::usleep(100000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

class ForkWithServiceTest : public ::testing::Test {
protected:
    zamtest::ScratchFolder folder_;
};

// Run in a process of its own, so that a fork that hangs takes nothing of the test's with it.
TEST_F(ForkWithServiceTest, ForkedChildUsesTheServiceAndTheParentGoesOn) {
    const pid_t opener = ::fork();
    ASSERT_GE(opener, 0);
    if (opener == 0) {
        const ZAM_Handle service = initAndCapture();
        RegValueRecord write{0, SHARED_REGISTER, 0x5A5A};
        if (!service || ZAM_ctrl(service, 0, REG_CMD_WRITE_INDIRECT, &write) != STATUS_SUCCESS) ::_exit(2);
        const pid_t child = ::fork();
        if (child < 0) ::_exit(3);
        if (child == 0) {
            RegValueRecord read{0, SHARED_REGISTER, 0};
            const bool ok = ZAM_ctrl(service, 0, REG_CMD_READ_INDIRECT, &read) == STATUS_SUCCESS && read.value == 0x5A5A;
            ZAM_cleanup();
            ::_exit(ok ? 0 : 4);
        }
        int status = 0;
        if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) ::_exit(5);
        RegValueRecord read{0, SHARED_REGISTER, 0};
        const bool ok = ZAM_ctrl(service, 0, REG_CMD_READ_INDIRECT, &read) == STATUS_SUCCESS && read.value == 0x5A5A;
        ZAM_cleanup();
        ::_exit(WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : ok ? 0 : 6);
    }
    EXPECT_EQ(exitStatusWithin(opener, 20), 0) << "-1: the fork hung; 2 to 6: see the opener's steps";
}

} // namespace
