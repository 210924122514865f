// A process may end at any moment with calls in flight: the exit-race program, whose main
// returns while a detached thread is inside ZAM_ctrl, exits 0 however far that call has got.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "zam_test_support.h"

extern char **environ;

namespace {

constexpr int RUNS = 20;
// A run takes well under a second, sanitizers included; a crash at exit may hang instead.
constexpr auto RUN_DEADLINE = std::chrono::seconds(30);

// How one run ended: "exit 0", "exit 2", "signal 11", or "timed out".
std::string runOnce(unsigned delayUs) {
    std::string delay = std::to_string(delayUs);
    char *argv[] = {const_cast<char *>(EXIT_RACE_PROGRAM), delay.data(), nullptr};
    pid_t child = -1;
    if (posix_spawn(&child, EXIT_RACE_PROGRAM, nullptr, nullptr, argv, environ) != 0) return "not started";
    const auto deadline = std::chrono::steady_clock::now() + RUN_DEADLINE;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return "timed out";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    return "signal " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

TEST(ExitRaceTest, AProgramEndingWithACallInFlightExitsCleanly) {
    zamtest::ScratchFolder folder; // no zam.ini: the built-in board, in a namespace of the test's own
    // The delays spread main's return over the reader's register reads and block reads. The
    // first bad run ends the test, so a fault costs one deadline at most.
    for (int run = 0; run < RUNS; ++run) {
        const unsigned delayUs = unsigned(run) * 150;
        ASSERT_EQ(runOnce(delayUs), "exit 0") << "run " << run << ", main returning after " << delayUs << " us";
    }
}

} // namespace
