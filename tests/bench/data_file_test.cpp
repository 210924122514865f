// The data file of "Get data" among other users' files: whatever an open for writing would
// refuse is refused before the block is read, or the block is lost with it; whatever it
// would write keeps its owner, mode and links.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <linux/fs.h>
#include <sched.h>
#include <string>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "data_file.h"

namespace {

constexpr uid_t OWNER_UID = 61011;  // whose file it is; no account is needed for either
constexpr uid_t WRITER_UID = 61012; // who presses "Get data"
constexpr gid_t OTHER_GID = 61013;  // a group the writer is not in
constexpr uid_t ROOT_UID = 0;

// Runs `body` in a child process that has become `uid` (with a group of the same number
// and no other); its exit status.
template <typename Body>
int asUser(uid_t uid, Body body) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (uid != ROOT_UID &&
            (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0))
            ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}
template <typename Body>
int asAnotherUser(Body body) {
    return asUser(WRITER_UID, body);
}

// "Get data" killed while the block is read or written leaves the folder as it was: the
// name as before, and no file of its own beside it.
TEST(DataFileTest, AWriterKilledBeforeTheRenameLeavesNothingBeside) {
    struct Case {
        const char *what;
        bool existing, written;
    };
    const Case cases[] = {
        {"a new name, killed while the block is read", false, false},
        {"a new name, killed once the block is written", false, true},
        {"an existing file, killed while the block is read", true, false},
        {"an existing file, killed once the block is written", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        char pattern[] = "/tmp/pel_killed_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        const std::string folder = pattern, path = folder + "/tst_data.bin";
        if (c.existing) std::ofstream(path, std::ios::binary) << "old";
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            std::string reason;
            bench::DataFileWriter writer = bench::DataFileWriter::prepare(path, reason);
            if (!writer || (c.written && !writer.write("new", 3, reason))) ::_exit(1);
            (void)!::write(ready[1], "r", 1);
            for (;;) ::pause();
        }
        ASSERT_GT(child, 0);
        ::close(ready[1]);
        char got = 0;
        EXPECT_EQ(::read(ready[0], &got, 1), 1) << "the writer did not get ready";
        ::close(ready[0]);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
        EXPECT_EQ(names, c.existing ? std::vector<std::string>{"tst_data.bin"} : std::vector<std::string>{});
        if (c.existing) {
            std::ifstream in(path, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "old");
        }
        std::filesystem::remove_all(folder);
    }
}

// A named pipe whose reader goes away fails the write with a reason, as any file that takes
// no more bytes does, and leaves the program running with its signals as they were.
TEST(DataFileTest, APipeWhoseReaderWentIsAWriteErrorNotTheEndOfTheProgram) {
    char pattern[] = "/tmp/pel_pipe_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string folder = pattern, path = folder + "/tst_data.bin";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        std::string reason;
        bench::DataFileWriter writer = bench::DataFileWriter::prepare(path, reason);
        if (reader < 0 || !writer) ::_exit(1);
        ::close(reader);
        if (writer.write("new", 3, reason)) ::_exit(2);
        sigset_t pending, mask;
        if (::sigpending(&pending) != 0 || sigismember(&pending, SIGPIPE) ||
            ::pthread_sigmask(SIG_SETMASK, nullptr, &mask) != 0 || sigismember(&mask, SIGPIPE))
            ::_exit(3);
        ::_exit(reason == path + ": cannot be written: " + std::strerror(EPIPE) ? 0 : 4);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0)
        << "1: not prepared, 2: written, 3: SIGPIPE left pending or held, 4: another reason";
    std::filesystem::remove_all(folder);
}

constexpr int NO_MOUNT_NAMESPACE = 77;

// Runs `body(folder)` in a child process with a mount namespace of its own, `folder` a small
// tmpfs mounted there; its exit status, NO_MOUNT_NAMESPACE where mounting is not allowed.
template <typename Body>
int onASmallFileSystem(Body body) {
    const pid_t child = ::fork();
    if (child == 0) {
        char pattern[] = "/tmp/pel_mount_XXXXXX";
        if (!::mkdtemp(pattern)) ::_exit(10);
        int outcome = NO_MOUNT_NAMESPACE;
        if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            ::mount("tmpfs", pattern, "tmpfs", 0, "size=64k") == 0) {
            outcome = body(std::string(pattern));
            ::umount2(pattern, MNT_DETACH);
        }
        ::rmdir(pattern);
        ::_exit(outcome);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

std::vector<std::string> namesIn(const std::string &folder) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

std::string contentsOf(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A data file on a file system that is full or read-only: "Get data" either refuses the
// name before the block is read or fails the write with the old file whole and nothing
// beside it.
TEST(DataFileTest, AFullOrReadOnlyFileSystemLeavesTheOldFileWhole) {
    enum class Outcome { RefusedBeforeTheRead, WriteFails };
    struct Case {
        const char *what;
        bool existing, readOnly;
        size_t block;
        Outcome outcome;
        std::string why;
    };
    const Case cases[] = {
        {"an existing file, read-only", true, true, 16, Outcome::RefusedBeforeTheRead,
         std::string(": cannot be opened for writing: ") + std::strerror(EROFS)},
        {"a new name, read-only", false, true, 16, Outcome::RefusedBeforeTheRead,
         std::string(": cannot create a file beside it: ") + std::strerror(EROFS)},
        {"an existing file, a block larger than the room", true, false, 256 * 1024, Outcome::WriteFails,
         std::string(": cannot be written: ") + std::strerror(ENOSPC)},
        {"a new name, a block larger than the room", false, false, 256 * 1024, Outcome::WriteFails,
         std::string(": cannot be written: ") + std::strerror(ENOSPC)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int outcome = onASmallFileSystem([&c](const std::string &folder) {
            const std::string path = folder + "/tst_data.bin";
            if (c.existing) std::ofstream(path, std::ios::binary) << "old";
            if (c.readOnly && ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
                return 11;
            std::string reason;
            bench::DataFileWriter writer = bench::DataFileWriter::prepare(path, reason);
            if (!writer) return c.outcome == Outcome::RefusedBeforeTheRead && reason == path + c.why ? 0 : 1;
            const std::vector<char> block(c.block, 'n');
            if (writer.write(block.data(), block.size(), reason) && writer.commit(reason)) return 2;
            if (c.outcome != Outcome::WriteFails || reason != path + c.why) return 3;
            writer = {};
            if (namesIn(folder) != (c.existing ? std::vector<std::string>{"tst_data.bin"} : std::vector<std::string>{}))
                return 4;
            return !c.existing || contentsOf(path) == "old" ? 0 : 5;
        });
        if (outcome == NO_MOUNT_NAMESPACE) GTEST_SKIP() << "cannot mount a file system in a mount namespace of its own";
        EXPECT_EQ(outcome, 0) << "1: refused otherwise, 2: written, 3: failed otherwise, 4: files left beside or the "
                                 "name gone, 5: the old file changed";
    }
}

// A file mounted over the data file's name (a bind mount, as containers have) cannot be
// replaced by a rename: it is written in place, as an open for writing would.
TEST(DataFileTest, AFileMountedOverTheNameIsWrittenInPlace) {
    const int outcome = onASmallFileSystem([](const std::string &folder) {
        const std::string path = folder + "/tst_data.bin", mounted = folder + "/mounted.bin";
        std::ofstream(path, std::ios::binary) << "old";
        std::ofstream(mounted, std::ios::binary) << "mounted";
        if (::mount(mounted.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) return 11;
        std::string reason;
        bench::DataFileWriter writer = bench::DataFileWriter::prepare(path, reason);
        if (!writer) return 1;
        if (!writer.write("new", 3, reason) || !writer.commit(reason)) return 2;
        writer = {};
        if (contentsOf(path) != "new" || contentsOf(mounted) != "new") return 3;
        ::umount2(path.c_str(), MNT_DETACH);
        if (contentsOf(path) != "old") return 4;
        return namesIn(folder) == std::vector<std::string>{"mounted.bin", "tst_data.bin"} ? 0 : 5;
    });
    if (outcome == NO_MOUNT_NAMESPACE) GTEST_SKIP() << "cannot mount a file system in a mount namespace of its own";
    EXPECT_EQ(outcome, 0) << "1: refused, 2: not written, 3: not written into the mounted file, 4: the file "
                             "under the mount changed, 5: files left beside";
}

// An append-only folder takes new names but lets none go: a file in it is written in place,
// not replaced by a rename that fails once the block is read, leaving a file beside it.
TEST(DataFileTest, AFileInAnAppendOnlyFolderIsWrittenInPlace) {
    char pattern[] = "/tmp/pel_append_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string folder = pattern, path = folder + "/tst_data.bin";
    std::ofstream(path, std::ios::binary) << "old";
    const int opened = ::open(pattern, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(opened, 0);
    int flags = 0;
    const bool appendOnly = ::ioctl(opened, FS_IOC_GETFLAGS, &flags) == 0 &&
                            (flags |= FS_APPEND_FL, ::ioctl(opened, FS_IOC_SETFLAGS, &flags) == 0);
    if (appendOnly) {
        std::string reason;
        bench::DataFileWriter writer = bench::DataFileWriter::prepare(path, reason);
        EXPECT_TRUE(writer) << reason;
        EXPECT_TRUE(writer && writer.write("new", 3, reason) && writer.commit(reason)) << reason;
        writer = {};
        EXPECT_EQ(contentsOf(path), "new");
        EXPECT_EQ(namesIn(folder), std::vector<std::string>{"tst_data.bin"}) << "a file was left beside";
        flags &= ~FS_APPEND_FL;
        EXPECT_EQ(::ioctl(opened, FS_IOC_SETFLAGS, &flags), 0);
    }
    ::close(opened);
    std::filesystem::remove_all(folder);
    if (!appendOnly) GTEST_SKIP() << "cannot make a folder append-only here (its file system, or no privilege)";
}

class SharedFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as two users";
        char pattern[] = "/tmp/pel_shared_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        ASSERT_EQ(::chmod(folder_.c_str(), 01777), 0); // like /tmp: everyone's, sticky
    }
    void TearDown() override {
        std::error_code ignored;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
    }
    std::string folder_;
};

// In a sticky folder only its owner, or the file's, may replace a file: for anyone else a
// file prepared beside it would be written and then fail to take its name.
TEST_F(SharedFolderTest, AnotherUsersFileInAStickyFolderIsRefusedBeforeTheRead) {
    const std::string path = folder_ + "/tst_data.bin";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "old", 3), 3);
    ::close(fd);
    ASSERT_EQ(::chown(path.c_str(), OWNER_UID, OWNER_UID), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);

    const int verdict = asAnotherUser([&] {
        std::string reason;
        bench::DataFileWriter writer = bench::DataFileWriter::prepare(path, reason);
        if (!writer) return reason.find(path) == 0 ? 0 : 2; // refused, naming the file
        const char block[] = "new";
        if (!writer.write(block, 3, reason) || !writer.commit(reason)) return 1; // the block would be lost
        return 0;
    });
    EXPECT_EQ(verdict, 0) << "1: prepared, then the name could not be replaced";
    std::error_code ignored;
    EXPECT_EQ(std::filesystem::file_size(path, ignored), 3u);
    size_t leftovers = 0;
    for (const auto &entry : std::filesystem::directory_iterator(folder_))
        if (entry.path().filename() != "tst_data.bin") ++leftovers;
    EXPECT_EQ(leftovers, 0u) << "a temporary file was left behind";
}

// The folder's owner, and the file's, may replace it there: those still work.
TEST_F(SharedFolderTest, OwnFileInAStickyFolderIsReplaced) {
    const std::string path = folder_ + "/tst_data.bin";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(::chown(path.c_str(), WRITER_UID, WRITER_UID), 0);
    const int verdict = asAnotherUser([&] {
        std::string reason;
        bench::DataFileWriter writer = bench::DataFileWriter::prepare(path, reason);
        const char block[] = "new";
        return writer && writer.write(block, 3, reason) && writer.commit(reason) ? 0 : 1;
    });
    EXPECT_EQ(verdict, 0);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 3);
    EXPECT_EQ(st.st_uid, WRITER_UID);
}

// Folders and files of chosen owners and modes, in a folder everyone may enter.
class OtherUsersTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as several users";
        char pattern[] = "/tmp/pel_users_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base_ = pattern;
        ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);
    }
    void TearDown() override {
        std::error_code ignored;
        if (!base_.empty()) std::filesystem::remove_all(base_, ignored);
    }
    // A fresh folder of `owner` with `mode`; its files are made before the mode is set.
    std::string folder(uid_t owner) {
        const std::string path = base_ + "/f" + std::to_string(made_++);
        EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
        EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
        return path;
    }
    static void file(const std::string &path, uid_t owner, gid_t group, mode_t mode) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, OLD, sizeof OLD - 1), ssize_t(sizeof OLD - 1));
        ::close(fd);
        ASSERT_EQ(::chown(path.c_str(), owner, group), 0);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }
    static std::string contents(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static size_t entries(const std::string &folder) {
        size_t count = 0;
        for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator(folder)) ++count;
        return count;
    }

    static constexpr char OLD[] = "the old, longer data";
    static constexpr char NEW[] = "new";
    std::string base_;
    int made_ = 0;
};

// Prepared as "Get data" prepares it, then the block written and committed: 0 when refused
// with a reason that starts with the file's name and ends with `why`, 1 when written.
int refusedOrWritten(const std::string &path, const std::string &why) {
    std::string reason;
    bench::DataFileWriter writer = bench::DataFileWriter::prepare(path, reason);
    if (!writer) return reason == path + why ? 0 : 2;
    if (writer.write("new", 3, reason)) (void)writer.commit(reason);
    return 1;
}

TEST_F(OtherUsersTest, WhatAnOpenForWritingWouldRefuseIsRefusedBeforeTheRead) {
    const std::string denied = std::string(": cannot be opened for writing: ") + std::strerror(EACCES);
    const std::string shared = ": is another user's file in a shared (sticky) folder, so it is not written";
    struct Case {
        const char *what;
        uid_t caller, folderOwner;
        mode_t folderMode;
        uid_t fileOwner;
        mode_t fileMode;
        bool pipe;
        std::string why;
    };
    const Case cases[] = {
        {"the caller's own read-only file", WRITER_UID, WRITER_UID, 0755, WRITER_UID, 0444, false, denied},
        {"another user's file the caller may not write", WRITER_UID, WRITER_UID, 0777, OWNER_UID, 0644, false, denied},
        {"another user's writable file in a sticky folder", WRITER_UID, ROOT_UID, 01777, OWNER_UID, 0666, false,
         shared},
        {"another user's writable file in a sticky folder, as root", ROOT_UID, ROOT_UID, 01777, OWNER_UID, 0666, false,
         shared},
        {"another user's named pipe in a sticky folder", WRITER_UID, ROOT_UID, 01777, OWNER_UID, 0666, true, shared},
        {"another user's named pipe in a sticky folder, as root", ROOT_UID, ROOT_UID, 01777, OWNER_UID, 0666, true,
         shared},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string where = folder(c.folderOwner), path = where + "/tst_data.bin";
        int reader = -1;
        if (c.pipe) {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            ASSERT_EQ(::chown(path.c_str(), c.fileOwner, c.fileOwner), 0);
            ASSERT_EQ(::chmod(path.c_str(), c.fileMode), 0);
            // A reader, so that a writer that gets through does not block.
            reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(reader, 0);
        } else {
            file(path, c.fileOwner, c.fileOwner, c.fileMode);
        }
        ASSERT_EQ(::chmod(where.c_str(), c.folderMode), 0);

        EXPECT_EQ(asUser(c.caller, [&] { return refusedOrWritten(path, c.why); }), 0)
            << "1: written, 2: refused for another reason";
        struct stat after {};
        ASSERT_EQ(::lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_uid, c.fileOwner);
        EXPECT_EQ(entries(where), 1u) << "a temporary file was left behind";
        if (c.pipe) {
            char got[8];
            EXPECT_LE(::read(reader, got, sizeof got), 0) << "the block went down the pipe";
            ::close(reader);
        } else {
            EXPECT_EQ(contents(path), OLD);
        }
    }
}

// A writable file that cannot be replaced without changing its owner, group, mode or links
// is written in place, and only once the block is in; the caller's own file is replaced.
TEST_F(OtherUsersTest, AWritableFileIsWrittenInPlaceUnlessItCanBeReplacedAsItWas) {
    struct Case {
        const char *what;
        uid_t caller, folderOwner;
        mode_t folderMode;
        uid_t fileOwner;
        gid_t fileGroup;
        mode_t fileMode;
        bool secondLink;
        bool replaced; // a new inode under the name
    };
    const Case cases[] = {
        {"another user's file the caller may write", WRITER_UID, WRITER_UID, 0755, OWNER_UID, OWNER_UID, 0666, false,
         false},
        {"another user's file, as root", ROOT_UID, ROOT_UID, 0755, OWNER_UID, OWNER_UID, 0640, false, false},
        {"a file with a second hard link", WRITER_UID, WRITER_UID, 0755, WRITER_UID, WRITER_UID, 0640, true, false},
        {"a file in a folder the caller may not write", WRITER_UID, WRITER_UID, 0555, WRITER_UID, WRITER_UID, 0600,
         false, false},
        {"a file of a group the caller cannot give", WRITER_UID, WRITER_UID, 0755, WRITER_UID, OTHER_GID, 0660, false,
         false},
        {"a file of another group, as root", ROOT_UID, ROOT_UID, 0755, ROOT_UID, OTHER_GID, 0640, false, true},
        {"the caller's own file", WRITER_UID, WRITER_UID, 0755, WRITER_UID, WRITER_UID, 0604, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string where = folder(c.folderOwner), path = where + "/tst_data.bin", link = where + "/link.bin";
        file(path, c.fileOwner, c.fileGroup, c.fileMode);
        if (c.secondLink) {
            ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
        }
        ASSERT_EQ(::chmod(where.c_str(), c.folderMode), 0);
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);

        const int verdict = asUser(c.caller, [&] {
            std::string reason;
            bench::DataFileWriter writer = bench::DataFileWriter::prepare(path, reason);
            if (!writer) return 1;
            if (contents(path) != OLD) return 2;
            if (!writer.write(NEW, sizeof NEW - 1, reason) || !writer.commit(reason)) return 3;
            return 0;
        });
        EXPECT_EQ(verdict, 0) << "1: refused, 2: emptied before the block was in, 3: not written";
        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        EXPECT_EQ(contents(path), NEW);
        EXPECT_EQ(after.st_uid, c.fileOwner);
        EXPECT_EQ(after.st_gid, c.fileGroup);
        EXPECT_EQ(after.st_mode & 07777, c.fileMode);
        EXPECT_EQ(after.st_ino != before.st_ino, c.replaced);
        if (c.secondLink) {
            EXPECT_EQ(contents(link), NEW) << "the links were parted";
            EXPECT_EQ(after.st_nlink, 2u);
        }
        EXPECT_EQ(entries(where), c.secondLink ? 2u : 1u) << "a temporary file was left behind";
    }
}

// A file being replaced is private while the block goes in: another user who opens the
// file beside it the moment it appears, and keeps it open, must not get the block.
TEST_F(OtherUsersTest, TheFileBesideAPrivateFileCannotBeOpenedByAnotherUser) {
    const std::string where = folder(ROOT_UID), path = where + "/tst_data.bin";
    file(path, ROOT_UID, ROOT_UID, 0600);
    ASSERT_EQ(::chmod(where.c_str(), 0755), 0);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    // The other user opens every file that appears in the folder, as fast as it can.
    const pid_t spy = ::fork();
    if (spy == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlives the test
        if (::setgroups(0, nullptr) != 0 || ::setresgid(OWNER_UID, OWNER_UID, OWNER_UID) != 0 ||
            ::setresuid(OWNER_UID, OWNER_UID, OWNER_UID) != 0)
            ::_exit(100);
        const int watch = ::inotify_init1(IN_NONBLOCK);
        if (watch < 0 || ::inotify_add_watch(watch, where.c_str(), IN_CREATE) < 0) ::_exit(101);
        (void)!::write(report[1], "r", 1);
        alignas(inotify_event) char events[4096];
        for (;;) {
            const ssize_t n = ::read(watch, events, sizeof events);
            for (ssize_t at = 0; at < n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(events + at);
                if (event->len > 0 && ::open((where + "/" + event->name).c_str(), O_RDONLY) >= 0) {
                    (void)!::write(report[1], "o", 1);
                    ::_exit(0);
                }
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
    }
    ASSERT_GT(spy, 0);
    ::close(report[1]);
    char ready = 0;
    ASSERT_EQ(::read(report[0], &ready, 1), 1);
    ASSERT_EQ(ready, 'r');
    ASSERT_EQ(::fcntl(report[0], F_SETFL, O_NONBLOCK), 0);

    const mode_t umask = ::umask(022); // new files readable by all, as is usual
    char opened = 0;
    std::string reason;
    for (int attempt = 0; attempt < 1000 && opened == 0 && reason.empty(); ++attempt) {
        bench::DataFileWriter writer = bench::DataFileWriter::prepare(path, reason);
        if (writer && writer.write(NEW, sizeof NEW - 1, reason)) (void)writer.commit(reason);
        (void)!::read(report[0], &opened, 1);
    }
    ::umask(umask);
    ::kill(spy, SIGKILL);
    ::waitpid(spy, nullptr, 0);
    ::close(report[0]);
    EXPECT_EQ(reason, "");
    EXPECT_EQ(opened, 0) << "another user opened the file that was to hold the block";
}

// The owner of a sticky folder may swap the names in it: a named pipe of the caller's that
// was looked up must still be the one opened, or the block goes down another user's pipe.
TEST_F(OtherUsersTest, APipeSwappedForAnotherUsersBetweenTheLookUpAndTheOpenIsNotWritten) {
    const std::string where = folder(OWNER_UID), ours = where + "/tst_data.bin", theirs = where + "/theirs";
    ASSERT_EQ(::mkfifo(ours.c_str(), 0600), 0);
    ASSERT_EQ(::chown(ours.c_str(), WRITER_UID, WRITER_UID), 0);
    ASSERT_EQ(::mkfifo(theirs.c_str(), 0666), 0);
    ASSERT_EQ(::chown(theirs.c_str(), OWNER_UID, OWNER_UID), 0);
    ASSERT_EQ(::chmod(theirs.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(where.c_str(), 01777), 0);
    // Readers, so that a writer's open does not block whichever pipe it gets.
    const int oursRead = ::open(ours.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int theirsRead = ::open(theirs.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(oursRead, 0);
    ASSERT_GE(theirsRead, 0);

    const pid_t swapper = ::fork();
    if (swapper == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlives the test
        if (::setgroups(0, nullptr) != 0 || ::setresgid(OWNER_UID, OWNER_UID, OWNER_UID) != 0 ||
            ::setresuid(OWNER_UID, OWNER_UID, OWNER_UID) != 0)
            ::_exit(100);
        for (;;)
            if (::renameat2(AT_FDCWD, ours.c_str(), AT_FDCWD, theirs.c_str(), RENAME_EXCHANGE) != 0) ::_exit(101);
    }
    ASSERT_GT(swapper, 0);
    const int verdict = asAnotherUser([&] {
        for (int attempt = 0; attempt < 2000; ++attempt) {
            std::string reason;
            bench::DataFileWriter writer = bench::DataFileWriter::prepare(ours, reason);
            if (writer && writer.write("x", 1, reason)) (void)writer.commit(reason);
        }
        return 0;
    });
    ::kill(swapper, SIGKILL);
    int swapped = 0;
    ::waitpid(swapper, &swapped, 0);
    EXPECT_EQ(verdict, 0);
    EXPECT_TRUE(WIFSIGNALED(swapped)) << "the names were not swapped";
    char got[4096];
    EXPECT_LE(::read(theirsRead, got, sizeof got), 0) << "the block went down another user's pipe";
    ::close(oursRead);
    ::close(theirsRead);
}

} // namespace
