#include "console_window.h"

#include <utility>

#include "format_text.h"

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

void ConsoleWindow::printLine(const std::string &line) {
    clearProgress();
    std::fprintf(messages_, "%s\n", line.c_str());
    std::fflush(messages_);
}

void ConsoleWindow::messageBox(const std::string &text) {
    if (holding_) return keep(text, {});
    MemoryWindow::messageBox(text);
    if (text != CLEAN_TEST_RESULT) ++failures_;
    printLine(text);
}

void ConsoleWindow::messageBoxWithReason(const std::string &text, const std::string &reason) {
    if (holding_) return keep(text, reason);
    MemoryWindow::messageBoxWithReason(text, reason); // the message line, through messageBox
    printLine(reason);
}

void ConsoleWindow::rejectField(int controlId, const std::string &prompt) {
    MemoryWindow::rejectField(controlId, prompt);
    printLine(prompt);
    ++failures_;
}

void ConsoleWindow::keep(const std::string &text, const std::string &reason) {
    if (text != CLEAN_TEST_RESULT) ++failures_;
    if (collapse_) {
        auto [place, added] = heldPlaces_.try_emplace(text + '\n' + reason, held_.size());
        if (!added) {
            ++held_[place->second].count;
            return;
        }
    }
    held_.push_back({text, reason, 1});
}

std::vector<ConsoleWindow::Message> ConsoleWindow::release() {
    holding_ = false;
    heldPlaces_.clear();
    return std::exchange(held_, {});
}

void ConsoleWindow::print(const Message &message) {
    printLine(message.count > 1 ? formatText("%s (%u times)", message.text.c_str(), message.count) : message.text);
    if (!message.reason.empty()) printLine(message.reason);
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
