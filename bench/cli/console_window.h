// The dialog's window on a console: every message box and field rejection is a line
// on standard error, a message's reason a second line, and any of them but a clean
// soak-test result counts as a failure.
#pragma once

#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "memory_window.h"

namespace bench {

class ConsoleWindow : public MemoryWindow {
public:
    explicit ConsoleWindow(std::FILE *messages = stderr, bool showProgress = false)
        : messages_(messages), showProgress_(showProgress) {}

    void messageBox(const std::string &text) override;
    void messageBoxWithReason(const std::string &text, const std::string &reason) override;
    void rejectField(int controlId, const std::string &prompt) override;
    void testProgress(unsigned pass, unsigned passes) override;

    bool failed() const { return failures_ != 0; }
    unsigned failures() const { return failures_; }

    // A message, its reason line (empty when it has none) and how often it came.
    struct Message {
        std::string text;
        std::string reason;
        unsigned count = 1;
    };
    // From hold() until release(), messages are kept instead of printed (they still count as
    // failures) and handed over in order; collapsing keeps each different one once, with its
    // count, so that a message of every pass holds no memory of its own.
    void hold(bool collapse = false) {
        holding_ = true;
        collapse_ = collapse;
    }
    std::vector<Message> release();
    // The message line, with " (N times)" after a repeated one, then its reason line.
    void print(const Message &message);

private:
    void clearProgress();
    void printLine(const std::string &line);
    void keep(const std::string &text, const std::string &reason);

    std::FILE *messages_;
    bool showProgress_;
    unsigned failures_ = 0;
    bool progressShown_ = false;
    bool holding_ = false;
    bool collapse_ = false;
    std::vector<Message> held_;
    std::unordered_map<std::string, size_t> heldPlaces_; // text and reason -> place in held_
};

} // namespace bench
