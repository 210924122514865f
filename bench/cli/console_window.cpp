#include "console_window.h"

#include <unordered_map>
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
    MemoryWindow::messageBox(text);
    if (text != CLEAN_TEST_RESULT) ++failures_;
    if (holding_)
        held_.push_back({text, {}});
    else
        printLine(text);
}

void ConsoleWindow::messageBoxWithReason(const std::string &text, const std::string &reason) {
    MemoryWindow::messageBoxWithReason(text, reason); // the message line, through messageBox
    if (holding_)
        held_.back().reason = reason;
    else
        printLine(reason);
}

void ConsoleWindow::rejectField(int controlId, const std::string &prompt) {
    MemoryWindow::rejectField(controlId, prompt);
    printLine(prompt);
    ++failures_;
}

std::vector<ConsoleWindow::Message> ConsoleWindow::release() {
    holding_ = false;
    return std::exchange(held_, {});
}

void ConsoleWindow::print(const Message &message) {
    printLine(message.text);
    if (!message.reason.empty()) printLine(message.reason);
}

void ConsoleWindow::printCollapsed(const std::vector<Message> &messages) {
    struct Counted {
        const Message *message;
        unsigned count;
    };
    std::vector<Counted> distinct;
    std::unordered_map<std::string, size_t> places; // text and reason -> place in distinct
    for (const Message &message : messages) {
        auto [place, added] = places.try_emplace(message.text + '\n' + message.reason, distinct.size());
        if (added)
            distinct.push_back({&message, 1});
        else
            ++distinct[place->second].count;
    }
    for (const Counted &c : distinct) {
        printLine(c.count > 1 ? formatText("%s (%u times)", c.message->text.c_str(), c.count) : c.message->text);
        if (!c.message->reason.empty()) printLine(c.message->reason);
    }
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
