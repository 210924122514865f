// ZAM_init over boards that fail in different ways: it answers the first failure, and each
// failure still has its own message.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "unique_fd.h"
#include "zam.h"
#include "zam_test_support.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Both texts describe the same board, name Held and number 4, and differ only in the tetrad count;
// that difference is what provokes the layout conflict.
const char HELD_BOARD_ONE_TETRAD[] = "[board.held]\nname = Held\nnumber = 4\n[board.held.tetrad.0]\ntype = 1\n";
const char HELD_BOARD_TWO_TETRADS[] =
    "[board.held]\nname = Held\nnumber = 4\n[board.held.tetrad.0]\ntype = 1\n[board.held.tetrad.1]\ntype = 2\n";
const char BOARD_WITHOUT_ITS_DRIVER[] = "[board.lonely]\nname = Lonely\nnumber = 5\ndrivers = nosuchdriver\n";

struct Pipe {
    kernel::UniqueFd readEnd, writeEnd;
    Pipe() {
        int fd[2] = {-1, -1};
        EXPECT_EQ(pipe(fd), 0);
        readEnd.reset(fd[0]);
        writeEnd.reset(fd[1]);
    }
    bool send(char c) const { return write(writeEnd.get(), &c, 1) == 1; }
    // Gives 0 on a timeout, a poll error or a closed pipe alike, so 0 must not be sent as a
    // message.
    char receive(int timeoutMs) const {
        pollfd p{readEnd.get(), POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) return 0;
        char c = 0;
        return read(readEnd.get(), &c, 1) == 1 ? c : 0;
    }
};

class ShellInitTest : public ::testing::Test {
protected:
    // Runs before folder_ is destroyed, so the shell is cleaned up while the scratch folder still
    // exists.
    void TearDown() override { ZAM_cleanup(); }
    zamtest::ScratchFolder folder_;
};

TEST_F(ShellInitTest, AnswersTheFirstFailureOfTwoBoardsAndNamesEach) {
    // Another process holds board "Held" with one tetrad; this one describes it with two.
    folder_.write("child.ini", HELD_BOARD_ONE_TETRAD);
    // Made before the fork so that both processes inherit the same two pipes.
    Pipe toParent, toChild;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        uint32_t count = 0;
        bool held = ZAM_init((folder_.path() + "/child.ini").c_str(), &count) == STATUS_SUCCESS && count == 1;
        toParent.send(held ? 'h' : 'x');
        // Holds the board until the parent sends 'q', or for 20 seconds at most, so a parent that
        // stops early does not leave the child waiting forever.
        toChild.receive(20000);
        ZAM_cleanup();
        // Skips destructors: the child's copy of folder_ would otherwise delete the folder the
        // parent is still using.
        _exit(0);
    }
    // The parent must not go on before the child holds the board, or there would be no conflict to
    // report.
    ASSERT_EQ(toParent.receive(20000), 'h');

    struct Case { const char *name; std::string file; Status first; };
    const Case cases[] = {
        {"held board first", std::string(HELD_BOARD_TWO_TETRADS) + BOARD_WITHOUT_ITS_DRIVER, STATUS_BOARD_UNAVAILABLE},
        {"missing driver first", std::string(BOARD_WITHOUT_ITS_DRIVER) + HELD_BOARD_TWO_TETRADS, STATUS_DRIVER_LOAD_FAILED},
    };
    // The same two boards in both orders: with Held first the status is STATUS_BOARD_UNAVAILABLE,
    // with Lonely first STATUS_DRIVER_LOAD_FAILED, while both messages must appear each time.
    for (const Case &c : cases) {
        folder_.write("zam.ini", c.file);
        uint32_t count = 0;
        CaptureStderr();
        Status status = ZAM_init("zam.ini", &count);
        std::string err = GetCapturedStderr();
        EXPECT_EQ(status, c.first) << c.name;
        // The count covers the boards described, not those that came up: both fail here and it is
        // still 2.
        EXPECT_EQ(count, 2u) << c.name;
        EXPECT_NE(err.find("board 'Held': another process holds this board with a different tetrad layout"),
                  std::string::npos) << c.name << ": " << err;
        EXPECT_NE(err.find("board 'Lonely': side driver "), std::string::npos) << c.name << ": " << err;
        EXPECT_NE(err.find("/libnosuchdriver.so cannot be loaded"), std::string::npos) << c.name << ": " << err;
    }
    toChild.send('q');
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
