// ZAM_init over boards that fail in different ways: it answers the first failure, and each
// failure still has its own message.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "unique_fd.h"
#include "zam.h"
#include "zam_test_support.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Each test writes a zam.ini into a scratch folder, runs ZAM_init on it with stderr captured, and
// checks the status, the board count and the printed text together. The first test needs a second
// process, so it forks a child that takes a board, and two pipes keep the child holding it while
// the parent tries. The other two go on to open the board after ZAM_init and look at which
// services it ended up with.
const char HELD_BOARD_ONE_TETRAD[] = "[board.held]\nname = Held\nnumber = 4\n[board.held.tetrad.0]\ntype = 1\n";
// Same name and number as the description above, so both mean one board and only the tetrad layout
// differs.
const char HELD_BOARD_TWO_TETRADS[] =
    "[board.held]\nname = Held\nnumber = 4\n[board.held.tetrad.0]\ntype = 1\n[board.held.tetrad.1]\ntype = 2\n";
const char BOARD_WITHOUT_ITS_DRIVER[] = "[board.lonely]\nname = Lonely\nnumber = 5\ndrivers = nosuchdriver\n";

using zamtest::Pipe;

class ShellInitTest : public ::testing::Test {
protected:
    void TearDown() override { ignoreStatus(ZAM_cleanup()); } // tear-down only
    zamtest::ScratchFolder folder_;
};

TEST_F(ShellInitTest, AnswersTheFirstFailureOfTwoBoardsAndNamesEach) {
    // Another process holds board "Held" with one tetrad; this one describes it with two.
    folder_.write("child.ini", HELD_BOARD_ONE_TETRAD);
    Pipe toParent, toChild;
    // Forked before this process has called ZAM_init, so the child sets up a shell of its own and
    // inherits both pipes.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        uint32_t count = 0;
        bool held = ZAM_init((folder_.path() + "/child.ini").c_str(), &count) == STATUS_SUCCESS && count == 1;
        EXPECT_TRUE(toParent.send(held ? 'h' : 'x'));
        // The board stays held until the parent sends its byte or the wait runs out; either way
        // the child then cleans up and leaves.
        toChild.receive(20000);
        ignoreStatus(ZAM_cleanup()); // the process ends here
        // Leaves without returning into the test runner, which would otherwise go on running tests
        // in the child too.
        _exit(0);
    }
    ASSERT_EQ(toParent.receive(20000), 'h');

    struct Case {
        const char *name;
        std::string file;
        Status first;
    };
    // The same two failing boards in both orders: only the expected status changes, so it must
    // follow the order in the file.
    const Case cases[] = {
        {"held board first", std::string(HELD_BOARD_TWO_TETRADS) + BOARD_WITHOUT_ITS_DRIVER, STATUS_BOARD_UNAVAILABLE},
        {"missing driver first", std::string(BOARD_WITHOUT_ITS_DRIVER) + HELD_BOARD_TWO_TETRADS,
         STATUS_DRIVER_LOAD_FAILED},
    };
    for (const Case &c : cases) {
        folder_.write("zam.ini", c.file);
        uint32_t count = 0;
        // Nothing may return between this and GetCapturedStderr, since googletest allows only one
        // stderr capture at a time.
        CaptureStderr();
        Status status = ZAM_init("zam.ini", &count);
        std::string err = GetCapturedStderr();
        EXPECT_EQ(status, c.first) << c.name;
        // Boards that failed are still counted.
        EXPECT_EQ(count, 2u) << c.name;
        EXPECT_NE(err.find("board 'Held': another process holds this board with a different tetrad layout"),
                  std::string::npos)
            << c.name << ": " << err;
        // The driver's folder depends on where the library lies, so the text before and after it
        // is looked up separately.
        EXPECT_NE(err.find("board 'Lonely': side driver "), std::string::npos) << c.name << ": " << err;
        EXPECT_NE(err.find("/libnosuchdriver.so cannot be loaded"), std::string::npos) << c.name << ": " << err;
    }
    // Sent only after both rounds, because each of them needs the board still held.
    EXPECT_TRUE(toChild.send('q'));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The shell asks each driver for its version as it loads it; one it does not know gives a
// line with the driver's path and both versions, and the driver still serves the board.
TEST_F(ShellInitTest, ADriverOfAnUnknownVersionIsNamedAndStillUsed) {
    struct Case {
        const char *driver, *service;
        std::string message; // empty: no line at all
    };
    const std::string known = "the shell knows version 0x00010000";
    const Case cases[] = {
        {"larvon", "REG0", ""},
        {"zamtest_version2", "VERSIONED", "/zam-drivers/libzamtest_version2.so is of version 0x00020000, " + known},
        {"zamtest_noversion", "VERSIONED",
         "/zam-drivers/libzamtest_noversion.so does not say its version: SIDE_CMD_GET_VERSION answered 0xC0000406 "
         "STATUS_UNSUPPORTED; " +
             known},
    };
    for (const Case &c : cases) {
        folder_.write("zam.ini", std::string("[board.v]\nname = Versions\ndrivers = ") + c.driver + "\n");
        uint32_t count = 0;
        CaptureStderr();
        Status status = ZAM_init("zam.ini", &count);
        std::string err = GetCapturedStderr();
        EXPECT_EQ(status, STATUS_SUCCESS) << c.driver << ": " << err;
        ASSERT_EQ(count, 1u) << c.driver;
        if (c.message.empty())
            EXPECT_EQ(err, "") << c.driver;
        else
            EXPECT_NE(err.find("zam: board 'Versions': side driver /"), std::string::npos) << c.driver << ": " << err;
        // With an empty message find answers 0, not npos, so this passes and the exact comparison
        // above does the checking.
        EXPECT_NE(err.find(c.message), std::string::npos) << c.driver << ": " << err;

        ZAM_Handle board = ZAM_open(0, 1, 0);
        uint32_t mode = ZAM_MODE_FULL;
        ZAM_Handle service = ZAM_capture(board, 0, &mode, c.service, 0);
        EXPECT_NE(service, 0u) << c.driver << " serves no " << c.service;
        EXPECT_EQ(ZAM_release(service, 0), STATUS_SUCCESS) << c.driver;
        EXPECT_EQ(ZAM_close(board), STATUS_SUCCESS) << c.driver;
        // Ends each round with the shell cleaned up, so the next driver is met by a new ZAM_init.
        EXPECT_EQ(ZAM_cleanup(), STATUS_SUCCESS) << c.driver;
    }
}

// A driver file someone else could change is refused with the line a refused zam.ini gets,
// and its board has no services from it.
TEST_F(ShellInitTest, ADriverFileOthersCanChangeIsRefused) {
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void *>(&ZAM_init), &info), 0);
    // Drivers are looked up in zam-drivers beside the library that holds ZAM_init, so the test
    // file has to be put there.
    const std::filesystem::path folder = std::filesystem::path(info.dli_fname).parent_path() / "zam-drivers";
    // The process id keeps test runs going on at the same time from sharing one file.
    const std::string name = "zamtest_refused_" + std::to_string(getpid());
    const std::filesystem::path file = folder / ("lib" + name + ".so");
    struct Case {
        const char *what;
        mode_t mode;
        uid_t owner; // 0: the test's own user
        std::string reason;
    };
    // Each case breaks one rule only: the first keeps the test's own user as owner, the second has
    // a mode that only its owner can write through.
    const Case cases[] = {
        {"writable by all", 0666, 0, "writable by group or others (mode 0666)"},
        {"of another user", 0755, 65534, "owned by user 65534, not by you (" + std::to_string(geteuid()) + ") or root"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.owner && geteuid() != 0) continue; // chown needs root
        // A copy of a driver that the version test loads with success, so the refusal can only
        // come from the mode or owner set below.
        std::filesystem::copy_file(folder / "libzamtest_version2.so", file,
                                   std::filesystem::copy_options::overwrite_existing);
        ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
        if (c.owner) {
            ASSERT_EQ(chown(file.c_str(), c.owner, c.owner), 0);
        }
        folder_.write("zam.ini", "[board.r]\nname = Refused\ndrivers = " + name + "\n");
        uint32_t count = 0;
        CaptureStderr();
        Status status = ZAM_init("zam.ini", &count);
        std::string err = GetCapturedStderr();
        std::filesystem::remove(file);
        EXPECT_EQ(status, STATUS_DRIVER_LOAD_FAILED);
        // Compared whole, so a version line or a second message would fail here.
        EXPECT_EQ(err, "zam: " + file.string() + ": refused: " + c.reason + "\n");
        ZAM_Handle board = ZAM_open(0, 1, 0);
        // Starts at 1 so that the 0 expected below must have been written by the call.
        uint32_t services = 1;
        EXPECT_EQ(ZAM_serviceList(board, 0, nullptr, 0, &services), STATUS_SUCCESS);
        EXPECT_EQ(services, 0u);
        EXPECT_EQ(ZAM_cleanup(), STATUS_SUCCESS);
    }
}

} // namespace
