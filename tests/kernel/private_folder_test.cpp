// Where the named objects live, and what happens when that folder or an object in it is
// not what it must be: nothing is used, and the failure names the path and why.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kernel_test_support.h"
#include "named_mutex.h"
#include "private_folder.h"
#include "shared_area.h"

namespace {

using kernel::NamedMutex;
using kernel::SharedArea;
using kernel_test::ScopedRuntimeFolder;

class PrivateFolderTest : public kernel_test::KernelObjectTest {};

const std::string kFallback = "/dev/shm/pel." + std::to_string(::geteuid());

// Uses lstat so that a link is reported as a link. A path that cannot be read gives 0, which
// matches none of the modes expected below.
mode_t modeOf(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST_F(PrivateFolderTest, ObjectsGoIntoThePelFolderOfAnOwnRuntimeFolder) {
    ScopedRuntimeFolder runtime;
    auto area = SharedArea::open("fm_REG0_1", 64);
    auto mutex = NamedMutex::open("mutex_REG0_1");
    ASSERT_TRUE(area && mutex);
    const std::string folder = runtime.path() + "/pel";
    EXPECT_EQ(kernel::privateFolderPath(), folder);
    EXPECT_EQ(area->path(), folder + "/" + kernel::objectFileName("fm_REG0_1"));
    // The whole mode is compared, so this checks the file type and the permission bits at once.
    EXPECT_EQ(modeOf(folder), S_IFDIR | 0700);
    EXPECT_EQ(modeOf(area->path()), S_IFREG | 0600);
    EXPECT_EQ(modeOf(folder + "/lock"), S_IFREG | 0600);
    // Dropping both handles has to remove their objects, which the empty list then shows.
    mutex.reset();
    area.reset();
    EXPECT_EQ(objectsLeft(), std::vector<std::string>{});
}

// $XDG_RUNTIME_DIR is trusted only as the user's own 0700 folder; anything else means
// the folder in /dev/shm, which is made 0700 whatever the umask.
TEST_F(PrivateFolderTest, UnfitRuntimeFolderMeansTheFolderInDevShm) {
    ScopedRuntimeFolder runtime;
    const std::string open = runtime.path() + "/open";
    const std::string file = runtime.path() + "/file";
    const std::string link = runtime.path() + "/link";
    ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
    // mkdir is subject to the umask, so the mode is set again to be sure that the folder really is
    // open to others.
    ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
    // Mode 0700 leaves the file type as the only thing wrong with it.
    ASSERT_EQ(::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0700)), 0);
    // The link leads to a folder that would be accepted under its own path, so only being a link
    // can disqualify it.
    ASSERT_EQ(::symlink(runtime.path().c_str(), link.c_str()), 0);
    for (const char *value : {"", "relative/path", open.c_str(), file.c_str(), link.c_str(), "/nonexistent"}) {
        SCOPED_TRACE(value);
        ::setenv("XDG_RUNTIME_DIR", value, 1);
        EXPECT_EQ(kernel::privateFolderPath(), kFallback);
        // This umask strips every permission bit, so the folder reaches 0700 only if its mode is
        // set explicitly after creation. It is restored before the assertion, which could leave
        // the test early.
        const mode_t previous = ::umask(0777);
        auto area = SharedArea::open("fm_REG0_2", 64);
        ::umask(previous);
        ASSERT_TRUE(area);
        EXPECT_EQ(area->path(), kFallback + "/" + kernel::objectFileName("fm_REG0_2"));
        EXPECT_EQ(modeOf(kFallback), S_IFDIR | 0700);
    }
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(kernel::privateFolderPath(), kFallback);
}

// A "pel" that is not a 0700 folder of the user's own is not used at all, by any object.
TEST_F(PrivateFolderTest, UnfitFolderIsRefusedWithItsPathAndWhy) {
    // The lambdas capture nothing and so convert to plain function pointers; each plants one unfit
    // "pel", and why is the exact end of the message expected for it.
    struct Case {
        const char *what;
        void (*plant)(const std::string &folder, const std::string &elsewhere);
        const char *why;
    };
    const Case cases[] = {
        {"a symbolic link to a folder",
         [](const std::string &folder, const std::string &elsewhere) {
             // The folder behind the link has the right mode, so the link itself is the only
             // reason to refuse it.
             ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
             ASSERT_EQ(::symlink(elsewhere.c_str(), folder.c_str()), 0);
         },
         "is a symbolic link, not a folder"},
        {"a file",
         [](const std::string &folder, const std::string &) {
             ASSERT_EQ(::close(::open(folder.c_str(), O_CREAT | O_WRONLY, 0700)), 0);
         },
         "is not a folder"},
        {"a folder others may enter",
         [](const std::string &folder, const std::string &) {
             ASSERT_EQ(::mkdir(folder.c_str(), 0711), 0);
             // Needed for an exact 0711, which the message quotes, since the umask may have
             // narrowed what mkdir gave.
             ASSERT_EQ(::chmod(folder.c_str(), 0711), 0);
         },
         "has mode 0711, not 0700"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScopedRuntimeFolder runtime;
        const std::string folder = runtime.path() + "/pel";
        const std::string elsewhere = runtime.path() + "/elsewhere";
        c.plant(folder, elsewhere);
        const std::string expected = folder + ": " + c.why;
        std::string mutexProblem, areaProblem;
        // The mutex and the area must fail with the same text, the folder's path followed by the
        // reason.
        EXPECT_FALSE(NamedMutex::open("mutex_REG0_3", &mutexProblem));
        EXPECT_FALSE(SharedArea::open("fm_REG0_3", 64, {}, SharedArea::Lifetime::WhileOpen, &areaProblem));
        EXPECT_EQ(mutexProblem, expected);
        EXPECT_EQ(areaProblem, expected);
        // Removal has to refuse such a folder as well, or it could delete files in a place the
        // link points to.
        EXPECT_FALSE(SharedArea::remove("fm_REG0_3"));
        EXPECT_FALSE(SharedArea::removeNamespace(namespace_->name()));
        struct stat st {};
        // Matters for the link case, where a lock file made through "pel" would turn up in
        // elsewhere; in the other cases that folder does not exist.
        EXPECT_NE(::stat((elsewhere + "/lock").c_str(), &st), 0) << "nothing made behind the link";
    }
}

// Inside the folder, an object or the lock file that is a link is never followed.
TEST_F(PrivateFolderTest, LinkInTheFolderIsRefusedWithItsPath) {
    ScopedRuntimeFolder runtime;
    // The area is a temporary and closes at the end of the statement. Its object goes with it
    // while the folder stays, which leaves the name free for the link below.
    ASSERT_TRUE(SharedArea::open("fm_REG0_4", 64)) << "makes the folder";
    const std::string folder = runtime.path() + "/pel";
    const std::string target = runtime.path() + "/target";

    const std::string object = folder + "/" + kernel::objectFileName("fm_REG0_4");
    // The target does not exist, so following the link while creating would make it; the access
    // check at the end would then find it.
    ASSERT_EQ(::symlink(target.c_str(), object.c_str()), 0);
    std::string problem;
    EXPECT_FALSE(SharedArea::open("fm_REG0_4", 64, {}, SharedArea::Lifetime::WhileOpen, &problem));
    EXPECT_EQ(problem, object + ": is a symbolic link");
    // The object's link is taken away so that the next refusal can come only from the lock file.
    ASSERT_EQ(::unlink(object.c_str()), 0);

    const std::string lock = folder + "/lock";
    // The lock file was made along with the folder, and symlink fails on a name already in use.
    ASSERT_EQ(::unlink(lock.c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), lock.c_str()), 0);
    EXPECT_FALSE(NamedMutex::open("mutex_REG0_4", &problem));
    EXPECT_EQ(problem, lock + ": is a symbolic link");
    EXPECT_NE(::access(target.c_str(), F_OK), 0) << "the link's target was made";
    ASSERT_EQ(::unlink(lock.c_str()), 0);
}

} // namespace
