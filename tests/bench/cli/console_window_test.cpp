// The console window: message lines and what counts as a failure.
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "console_window.h"

namespace bench {
namespace {

class ConsoleWindowTest : public ::testing::Test {
protected:
    // open_memstream brings buffer and length up to date on a flush or close, which is why
    // written() flushes before it reads them.
    void SetUp() override { stream = ::open_memstream(&buffer, &length); }
    void TearDown() override {
        // The stream must be closed before the free: it still writes to the buffer until then, and
        // the memory it leaves behind belongs to the caller.
        std::fclose(stream);
        std::free(buffer);
    }
    std::string written() {
        std::fflush(stream);
        return std::string(buffer, length);
    }
    char *buffer = nullptr;
    size_t length = 0;
    std::FILE *stream = nullptr;
};

TEST_F(ConsoleWindowTest, EveryMessageIsALineAndAllButACleanTestResultFail) {
    ConsoleWindow window(stream);
    window.messageBox("Testing result: Error counter = 0");
    EXPECT_FALSE(window.failed());
    // The whole number has to be 0: a test of the last digit alone would take 10 for a clean
    // result.
    window.messageBox("Testing result: Error counter = 10");
    window.messageBox("Open file error");
    EXPECT_EQ(window.failures(), 2u);
    EXPECT_EQ(written(), "Testing result: Error counter = 0\nTesting result: Error counter = 10\nOpen file error\n");
}

TEST_F(ConsoleWindowTest, AReasonIsASecondLineOfTheSameFailure) {
    ConsoleWindow window(stream);
    window.messageBoxWithReason("Error reading: Tetr = 0x0001, Reg = 0x0200",
                                "status 0xC0000442 STATUS_REGISTER_FAULT");
    // The reason reaches the stream, but neither the failure count nor messages().
    EXPECT_EQ(window.failures(), 1u);
    EXPECT_EQ(window.messages(), std::vector<std::string>{"Error reading: Tetr = 0x0001, Reg = 0x0200"});
    EXPECT_EQ(written(), "Error reading: Tetr = 0x0001, Reg = 0x0200\nstatus 0xC0000442 STATUS_REGISTER_FAULT\n");
}

TEST_F(ConsoleWindowTest, ARejectedFieldIsAFailure) {
    ConsoleWindow window(stream);
    window.rejectField(IDC_TRANSFER_SIZE, "Enter a size.");
    EXPECT_TRUE(window.failed());
    EXPECT_EQ(written(), "Enter a size.\n");
}

TEST_F(ConsoleWindowTest, TheProgressLineIsClearedBeforeAMessageAndAtTheEnd) {
    ConsoleWindow window(stream, true);
    window.testProgress(1, 500);
    window.messageBox("Error testing: write value = 0x0001, read value = 0x0000");
    window.testProgress(500, 500);
    const std::string text = written();
    // A carriage return, 40 spaces over the old line, and a return to column 0.
    const std::string clear = "\r" + std::string(40, ' ') + "\r";
    // Nothing follows the message: it has already cleared the progress line, so the last pass, 500
    // of 500, finds none to clear.
    EXPECT_EQ(text, "\rTesting: pass 1 of 500" + clear + "Error testing: write value = 0x0001, read value = 0x0000\n");
}

TEST_F(ConsoleWindowTest, NoProgressWithoutATerminal) {
    ConsoleWindow window(stream, false);
    window.testProgress(1, 500);
    EXPECT_EQ(written(), "");
}

} // namespace
} // namespace bench
