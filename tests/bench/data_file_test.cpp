// The data file of "Get data" in a folder shared with other users: a file that cannot be
// replaced must be refused before the block is read, or the block is lost with it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "data_file.h"

namespace {

constexpr uid_t OWNER_UID = 61011;  // whose file it is; no account is needed for either
constexpr uid_t WRITER_UID = 61012; // who presses "Get data"

// Runs `body` in a child process that has become WRITER_UID; its exit status.
template <typename Body>
int asAnotherUser(Body body) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(WRITER_UID) != 0 || ::setuid(WRITER_UID) != 0) ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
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

} // namespace
