// Helpers for the kernel object tests: a namespace of the test's own, child processes
// that talk through pipes, and a way to see that a thread or process sleeps in a wait.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "private_folder.h"
#include "scoped_object_namespace.h"
#include "shared_area.h"

namespace kernel_test {

// Every test works in a namespace of its own, so ctest may run them side by side, and
// checks that it leaves no object behind.
class KernelObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        namespace_.emplace(std::string(info->test_suite_name()) + "_" + info->name());
    }
    // A test may have pointed PEL_OBJECT_NAMESPACE elsewhere: what is checked is its own
    // namespace, never one another program uses (the default one, say).
    void TearDown() override {
        ::setenv("PEL_OBJECT_NAMESPACE", namespace_->name().c_str(), 1);
        EXPECT_EQ(objectsLeft(), std::vector<std::string>{});
    }

    // The files of this test's namespace in the private folder.
    static std::vector<std::string> objectsLeft() {
        const std::string prefix = kernel::objectFileName("");
        std::vector<std::string> names;
        if (DIR *dir = ::opendir(kernel::privateFolderPath().c_str())) {
            while (const dirent *entry = ::readdir(dir)) {
                const std::string name = entry->d_name;
                if (name.starts_with(prefix)) names.push_back(name);
            }
            ::closedir(dir);
        }
        return names;
    }
    static std::string objectPath(const std::string &fileName) { return kernel::privateFolderPath() + "/" + fileName; }

    std::optional<test_support::ScopedObjectNamespace> namespace_;
};

// $XDG_RUNTIME_DIR pointed at a fresh folder of this user's own (mode 0700) for the life of
// the value, so the private folder is "<it>/pel"; removed with everything in it afterwards.
class ScopedRuntimeFolder {
public:
    ScopedRuntimeFolder() {
        char pattern[] = "/tmp/pel_runtime_XXXXXX";
        if (!::mkdtemp(pattern)) std::abort();
        path_ = pattern;
        if (const char *value = std::getenv("XDG_RUNTIME_DIR")) previous_ = value;
        ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
    }
    ~ScopedRuntimeFolder() {
        if (previous_)
            ::setenv("XDG_RUNTIME_DIR", previous_->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScopedRuntimeFolder(const ScopedRuntimeFolder &) = delete;
    ScopedRuntimeFolder &operator=(const ScopedRuntimeFolder &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
    std::optional<std::string> previous_;
};

// A forked child that runs `body` and _exit()s with its result; the two talk by single
// bytes through a pipe each way. The child's end of a test is its exit status.
class ChildProcess {
public:
    struct Channel {
        int in;
        int out;
        void send(char c = 'x') const {
            if (::write(out, &c, 1) != 1) ::_exit(90);
        }
        char receive() const {
            char c = 0;
            if (::read(in, &c, 1) != 1) ::_exit(91);
            return c;
        }
    };

    explicit ChildProcess(const std::function<int(const Channel &)> &body) {
        int toChild[2], toParent[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(toParent, O_CLOEXEC) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ < 0) std::abort();
        if (pid_ == 0) {
            ::close(toChild[1]);
            ::close(toParent[0]);
            ::_exit(body(Channel{toChild[0], toParent[1]}));
        }
        ::close(toChild[0]);
        ::close(toParent[1]);
        in_ = toParent[0];
        out_ = toChild[1];
    }
    ~ChildProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        ::close(in_);
        ::close(out_);
    }
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    pid_t pid() const { return pid_; }
    void send(char c = 'x') { ASSERT_EQ(::write(out_, &c, 1), 1); }
    // The child's next byte; 0 when it is gone without one.
    char receive() {
        char c = 0;
        return ::read(in_, &c, 1) == 1 ? c : 0;
    }
    // The child's next byte if it comes within `limit`; 0 otherwise.
    char receiveWithin(std::chrono::milliseconds limit) {
        pollfd ready{in_, POLLIN, 0};
        return ::poll(&ready, 1, static_cast<int>(limit.count())) == 1 ? receive() : 0;
    }
    // Stops the child (SIGSTOP) and returns once it is stopped; SIGCONT goes on.
    bool stop() {
        int status = 0;
        return ::kill(pid_, SIGSTOP) == 0 && ::waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
    }
    void resume() { ::kill(pid_, SIGCONT); }
    // The exit status, or -signal when it was killed.
    int wait() {
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_) return -1000;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    int kill() {
        ::kill(pid_, SIGKILL);
        return wait();
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
};

// True once the task (a thread of this process, or a process) sleeps: after it has said
// it is about to wait, that is the wait itself. Polls; gives up after a generous bound.
inline bool waitUntilSleeping(const std::string &statPath) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream stat(statPath);
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const auto close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S') return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}
inline bool threadSleeps(pid_t tid) { return waitUntilSleeping("/proc/self/task/" + std::to_string(tid) + "/stat"); }
inline bool processSleeps(pid_t pid) { return waitUntilSleeping("/proc/" + std::to_string(pid) + "/stat"); }

} // namespace kernel_test
