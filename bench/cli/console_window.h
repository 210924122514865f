// The dialog's window on a console: every message box and field rejection is a line
// on standard error, a message's reason a second line, and any of them but a clean
// soak-test result counts as a failure.
#pragma once

#include <cstdio>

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

private:
    void clearProgress();

    std::FILE *messages_;
    bool showProgress_;
    unsigned failures_ = 0;
    bool progressShown_ = false;
};

} // namespace bench
