// Two local users against each other: whatever one plants where the other's objects would
// be changes nothing for the other but a message. Needs root, to create the users.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kernel_test_support.h"
#include "named_mutex.h"
#include "private_folder.h"
#include "shared_area.h"

namespace {

using kernel::NamedMutex;
using kernel::SharedArea;

// A local user made for the test and removed when it goes, whatever the test's outcome.
class LocalUser {
public:
    explicit LocalUser(const std::string &role) {
        static int made = 0;
        name_ = "pel" + role + std::to_string(::getpid()) + "x" + std::to_string(made++);
        const std::string add = "useradd --no-create-home --shell /usr/sbin/nologin --user-group " + name_;
        if (std::system(add.c_str()) != 0) return;
        if (const passwd *entry = ::getpwnam(name_.c_str())) {
            uid_ = entry->pw_uid;
            gid_ = entry->pw_gid;
        }
    }
    ~LocalUser() {
        const std::string remove = "userdel " + name_ + " 2>/dev/null";
        if (std::system(remove.c_str()) != 0) std::fprintf(stderr, "could not remove the user %s\n", name_.c_str());
    }
    LocalUser(const LocalUser &) = delete;
    LocalUser &operator=(const LocalUser &) = delete;

    explicit operator bool() const { return uid_ != 0; }
    uid_t uid() const { return uid_; }
    // Runs `body` in a child process as this user; its result, or -1 when it could not.
    int run(const std::function<int()> &body) const {
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0) ::_exit(100);
            ::_exit(body());
        }
        int status = 0;
        if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }

private:
    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

class SecondUserTest : public kernel_test::KernelObjectTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to create the two local users";
        KernelObjectTest::SetUp();
        // The user whose objects are at stake is made too: root's own folder is in use by
        // the tests that run beside this one.
        userHolder_.emplace("u");
        intruderHolder_.emplace("i");
        ASSERT_TRUE(*userHolder_) << "useradd failed";
        ASSERT_TRUE(*intruderHolder_) << "useradd failed";
        fallback_ = "/dev/shm/pel." + std::to_string(user().uid());
        plantedElsewhere_ = "/dev/shm/pel_planted_" + std::to_string(::getpid());
    }
    void TearDown() override {
        if (::geteuid() != 0) return;
        std::error_code ignored;
        std::filesystem::remove_all(fallback_, ignored);
        std::filesystem::remove_all(plantedElsewhere_, ignored);
        for (const std::string &path : oldNames()) ::unlink(path.c_str());
        KernelObjectTest::TearDown();
    }

    // Where the objects were kept before the private folder.
    std::vector<std::string> oldNames() const {
        const std::string stem = "/dev/shm/pel." + std::to_string(user().uid()) + ".";
        return {stem + "lock", stem + namespace_->name() + ".mutex_REG0_5~mutex",
                stem + namespace_->name() + ".fm_REG0_5"};
    }

    // As the user: opens the service's mutex and area. 0 when both are fresh objects of the
    // user's own that work; 10 when both are refused with `expectedProblem`; else a fault.
    int useObjects(const std::string &expectedProblem) const {
        return user().run([&expectedProblem] {
            std::string mutexProblem, areaProblem;
            auto mutex = NamedMutex::open("mutex_REG0_5", &mutexProblem);
            auto area = SharedArea::open("fm_REG0_5", 40, {}, SharedArea::Lifetime::WhileOpen, &areaProblem);
            if (!expectedProblem.empty())
                return !mutex && !area && mutexProblem == expectedProblem && areaProblem == expectedProblem ? 10 : 11;
            if (!mutex || !area || !mutex->created() || !area->created()) return 1;
            struct stat st {};
            if (::stat(area->path().c_str(), &st) != 0 || st.st_uid != ::geteuid()) return 2;
            mutex->lock();
            mutex->unlock();
            return 0;
        });
    }

    std::optional<LocalUser> userHolder_, intruderHolder_;
    const LocalUser &user() const { return *userHolder_; }
    const LocalUser &intruder() const { return *intruderHolder_; }
    std::string fallback_;
    std::string plantedElsewhere_;
};

TEST_F(SecondUserTest, ObjectsPlantedUnderTheFormerNamesAreNotUsed) {
    const std::vector<std::string> planted = oldNames();
    ASSERT_EQ(intruder().run([&planted] {
        for (const std::string &path : planted) {
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
            if (fd < 0 || ::ftruncate(fd, 64) != 0 || ::fchmod(fd, 0666) != 0) return 1;
            ::close(fd);
        }
        return 0;
    }),
              0);
    EXPECT_EQ(useObjects(""), 0) << "the user's objects were not its own, fresh and working";
}

// The folder's name in /dev/shm can be taken first; then it is refused, with its path and
// why, and nothing of the user goes into it. A runtime folder of the user's own is not
// affected at all.
TEST_F(SecondUserTest, FolderTakenFirstIsRefusedWithAMessage) {
    const uid_t intruderUid = intruder().uid();
    const struct {
        const char *what;
        std::function<bool(const std::string &, const std::string &)> plant;
        std::string why;
    } cases[] = {
        {"a folder of the other user's, open to all",
         [](const std::string &folder, const std::string &) {
             return ::mkdir(folder.c_str(), 0777) == 0 && ::chmod(folder.c_str(), 0777) == 0;
         },
         "is owned by user " + std::to_string(intruderUid) + ", not by this user (" + std::to_string(user().uid()) +
             ")"},
        {"a link to a folder of the other user's, open to all",
         [](const std::string &folder, const std::string &elsewhere) {
             return ::mkdir(elsewhere.c_str(), 0777) == 0 && ::chmod(elsewhere.c_str(), 0777) == 0 &&
                    ::symlink(elsewhere.c_str(), folder.c_str()) == 0;
         },
         "is a symbolic link, not a folder"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = fallback_;
        const std::string elsewhere = plantedElsewhere_;
        const auto &plant = c.plant;
        ASSERT_EQ(intruder().run([&] { return plant(folder, elsewhere) ? 0 : 1; }), 0);

        ::unsetenv("XDG_RUNTIME_DIR");
        EXPECT_EQ(useObjects(folder + ": " + c.why), 10);
        std::error_code error;
        const std::string inside = ::access(elsewhere.c_str(), F_OK) == 0 ? elsewhere : folder;
        EXPECT_TRUE(std::filesystem::is_empty(inside, error)) << "the user put something into " << inside;

        char runtime[] = "/tmp/pel_runtime_XXXXXX";
        ASSERT_NE(::mkdtemp(runtime), nullptr);
        ASSERT_EQ(::chown(runtime, user().uid(), static_cast<gid_t>(-1)), 0);
        ::setenv("XDG_RUNTIME_DIR", runtime, 1);
        EXPECT_EQ(useObjects(""), 0) << "a runtime folder of the user's own is not used";
        ::unsetenv("XDG_RUNTIME_DIR");
        std::filesystem::remove_all(runtime, error);
        std::filesystem::remove_all(folder, error);
        std::filesystem::remove_all(elsewhere, error);
    }
}

// Once the user has its folder, the other user can neither put anything into it nor move
// or remove it.
TEST_F(SecondUserTest, TheUsersFolderCannotBeTouchedByTheOther) {
    ::unsetenv("XDG_RUNTIME_DIR");
    ASSERT_EQ(useObjects(""), 0);
    const std::string folder = fallback_;
    const std::string moved = plantedElsewhere_;
    EXPECT_EQ(intruder().run([&] {
        const int planted = ::open((folder + "/lock").c_str(), O_RDWR | O_CREAT, 0666);
        if (planted >= 0 || errno != EACCES) return 1;
        if (::rename(folder.c_str(), moved.c_str()) == 0 || ::rmdir(folder.c_str()) == 0) return 2;
        return 0;
    }),
              0);
    EXPECT_EQ(useObjects(""), 0);
}

} // namespace
