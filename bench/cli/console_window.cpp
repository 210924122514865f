#include "console_window.h"

namespace bench {

namespace {

// The one message box that reports a success
constexpr const char *CLEAN_TEST_RESULT = "Testing result: Error counter = 0";

} // namespace

void ConsoleWindow::clearProgress() {
    if (!progressShown_) return;
    std::fprintf(messages_, "\r%40s\r", "");
    progressShown_ = false;
}

void ConsoleWindow::messageBox(const std::string &text) {
    MemoryWindow::messageBox(text);
    clearProgress();
    std::fprintf(messages_, "%s\n", text.c_str());
    std::fflush(messages_);
    if (text != CLEAN_TEST_RESULT) ++failures_;
}

void ConsoleWindow::messageBoxWithReason(const std::string &text, const std::string &reason) {
    MemoryWindow::messageBoxWithReason(text, reason); // the message line, through messageBox
    std::fprintf(messages_, "%s\n", reason.c_str());
    std::fflush(messages_);
}

void ConsoleWindow::rejectField(int controlId, const std::string &prompt) {
    MemoryWindow::rejectField(controlId, prompt);
    clearProgress();
    std::fprintf(messages_, "%s\n", prompt.c_str());
    std::fflush(messages_);
    ++failures_;
}

void ConsoleWindow::testProgress(unsigned pass, unsigned passes) {
    if (!showProgress_) return;
    // One line, redrawn in place, cleared when the last pass is done.
    if (pass < passes) {
        std::fprintf(messages_, "\rTesting: pass %u of %u", pass, passes);
        progressShown_ = true;
    } else {
        clearProgress();
    }
    std::fflush(messages_);
}

} // namespace bench
