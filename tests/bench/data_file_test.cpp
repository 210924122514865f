// The data file of "Get data" among other users' files: whatever an open for writing would
// refuse is refused before the block is read, or the block is lost with it; whatever it
// would write keeps its owner, mode and links.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

} // namespace
