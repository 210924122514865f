// What the shell's tests share: a fresh folder without zam.ini to run in, and a kernel
// object namespace of their own, so that parallel test processes never meet, removed with
// every board it holds when the test is done.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "scoped_object_namespace.h"
#include "unique_fd.h"

namespace zamtest {

inline std::string testStem(const char *prefix) {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(prefix) + "_" + (info ? info->name() : "none");
}

class ScratchFolder {
public:
    ScratchFolder() : namespace_(testStem("zam")) {
        std::string pattern = (std::filesystem::temp_directory_path() / "zamtest_XXXXXX").string();
        path_ = mkdtemp(pattern.data()) ? pattern : std::string();
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(path_);
    }
    ~ScratchFolder() {
        std::error_code ec;
        std::filesystem::current_path(previous_, ec);
        std::filesystem::remove_all(path_, ec);
    }
    const std::string &path() const { return path_; }
    void write(const std::string &name, const std::string &text) const { std::ofstream(path_ + "/" + name) << text; }

private:
    test_support::ScopedObjectNamespace namespace_;
    std::string path_;
    std::filesystem::path previous_;
};

// A pipe between a test and the processes it forks, one byte a message.
struct Pipe {
    kernel::UniqueFd readEnd, writeEnd;
    Pipe() {
        int fd[2] = {-1, -1};
        EXPECT_EQ(pipe(fd), 0);
        readEnd.reset(fd[0]);
        writeEnd.reset(fd[1]);
    }
    bool send(char c) const { return write(writeEnd.get(), &c, 1) == 1; }
    // The next byte, or 0 when none arrives within the time.
    char receive(int timeoutMs) const {
        pollfd p{readEnd.get(), POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) return 0;
        char c = 0;
        return read(readEnd.get(), &c, 1) == 1 ? c : 0;
    }
};

} // namespace zamtest
