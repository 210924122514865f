// The dialog's window on a console: every message box and field rejection is a line
// on standard error, a message's reason a second line, and any of them but a clean
// soak-test result counts as a failure.
#pragma once

#include <cstdio>
#include <string>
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

    // A message and its reason line (empty when it has none).
    struct Message {
        std::string text;
        std::string reason;
    };
    // From hold() until release(), messages are kept instead of printed (they still count);
    // release() hands them over in order.
    void hold() { holding_ = true; }
    std::vector<Message> release();
    void print(const Message &message);
    // Prints each different message once, where it first came, with " (N times)" after a
    // repeated one; its reason line follows it.
    void printCollapsed(const std::vector<Message> &messages);

private:
    void clearProgress();
    void printLine(const std::string &line);

    std::FILE *messages_;
    bool showProgress_;
    unsigned failures_ = 0;
    bool progressShown_ = false;
    bool holding_ = false;
    std::vector<Message> held_;
};

} // namespace bench
