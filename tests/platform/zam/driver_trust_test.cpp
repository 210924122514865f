// Code is loaded only from a file and a folder that no one but the user or root can change:
// every other folder or file is refused with one line naming it and why, and what is loaded
// is the file that was judged.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "driver_library.h"
#include "side_commands.h"
#include "zam.h"

namespace {

namespace fs = std::filesystem;

// Sets up driver files with chosen kinds, modes and owners, loads each through
// DriverLibrary::load, and checks either the running driver or the exact failure text. Scratch
// gives each case a private folder. versionOf then calls into a loaded library to tell which
// driver it is, so a wrong file shows up even when the load itself succeeds. Failure carries two
// answers: a flag for refusals and the text.
constexpr uid_t OTHER_USER = 65534;

// A folder of the test's own (mode 0700), removed with everything in it.
class Scratch {
public:
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "zamtrust_XXXXXX").string();
        // mkdtemp fills in the X's of pattern in place, so pattern holds the real name afterwards;
        // on failure the path stays empty.
        path_ = mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~Scratch() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path &path() const { return path_; }

private:
    fs::path path_;
};

// The answer of the driver's SIDE_CMD_GET_VERSION: which of the test drivers it is.
uint32_t versionOf(const zam::DriverLibrary &library) {
    auto entry = reinterpret_cast<SIDE_entryFn>(library.symbol("SIDE_entry"));
    // 0 means the library has no SIDE_entry, which differs from a driver that has one but does not
    // answer the command.
    if (!entry) return 0;
    SideVersionRecord version{};
    // The entry takes the address of a pointer to the record, not the record itself.
    SideVersionRecord *address = &version;
    return entry(nullptr, 0, SIDE_CMD_GET_VERSION, &address) == STATUS_SUCCESS ? version.version : STATUS_UNSUPPORTED;
}

enum class Kind { Copy, Symlink, Pipe };

// One row of the table; a row to be refused departs from an acceptable setup in one respect, so
// the reason can only come from that.
struct Case {
    const char *name;
    mode_t folderMode;
    uid_t folderOwner; // 0: the test's own user
    Kind kind;
    mode_t fileMode;
    uid_t fileOwner;
    const char *refused; // "folder" or "file": which one the line names; null: loaded
    // A string rather than a literal, because ownedByOther() builds its text at run time from the
    // effective user id.
    std::string reason;
};

std::string ownedByOther() {
    return "owned by user " + std::to_string(OTHER_USER) + ", not by you (" + std::to_string(geteuid()) + ") or root";
}

TEST(DriverTrustTest, OnlyAFileAndFolderNoOneElseCanChangeAreLoaded) {
    const Case cases[] = {
        {"folder and file of the user, 0755", 0755, 0, Kind::Copy, 0755, 0, nullptr, ""},
        {"read-only file", 0700, 0, Kind::Copy, 0500, 0, nullptr, ""},
        {"folder writable by all", 0777, 0, Kind::Copy, 0755, 0, "folder", "writable by group or others (mode 0777)"},
        {"folder writable by its group", 0775, 0, Kind::Copy, 0755, 0, "folder",
         "writable by group or others (mode 0775)"},
        {"sticky folder writable by all", 01777, 0, Kind::Copy, 0755, 0, "folder",
         "writable by group or others (mode 1777)"},
        {"folder of another user", 0755, OTHER_USER, Kind::Copy, 0755, 0, "folder", ownedByOther()},
        {"file writable by all", 0755, 0, Kind::Copy, 0666, 0, "file", "writable by group or others (mode 0666)"},
        {"file writable by its group", 0755, 0, Kind::Copy, 0775, 0, "file", "writable by group or others (mode 0775)"},
        {"file of another user", 0755, 0, Kind::Copy, 0755, OTHER_USER, "file", ownedByOther()},
        {"symbolic link to a good file", 0755, 0, Kind::Symlink, 0755, 0, "file", "a symbolic link"},
        {"named pipe", 0755, 0, Kind::Pipe, 0644, 0, "file", "not a regular file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Giving a file away needs root; without it only these rows are skipped and the rest still
        // run.
        if ((c.folderOwner || c.fileOwner) && geteuid() != 0) {
            std::cerr << "skipped without root (chown): " << c.name << "\n";
            continue;
        }
        Scratch scratch;
        const fs::path folder = scratch.path() / "zam-drivers";
        const fs::path file = folder / "libzamtest_trust.so";
        ASSERT_TRUE(fs::create_directory(folder));
        if (c.kind == Kind::Copy) {
            fs::copy_file(VERSION2_DRIVER, file);
        } else if (c.kind == Kind::Symlink) {
            // The target is a loadable driver with an acceptable mode, so the link itself is the
            // only ground for refusal.
            fs::copy_file(VERSION2_DRIVER, scratch.path() / "elsewhere.so");
            ASSERT_EQ(chmod((scratch.path() / "elsewhere.so").c_str(), 0755), 0);
            fs::create_symlink(scratch.path() / "elsewhere.so", file);
        } else {
            // Opening a pipe to read normally blocks until a writer comes, and none does here, so
            // load has to refuse it without waiting.
            ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
        }
        // chmod follows links and would change the target, so the link row's fileMode goes unused.
        if (c.kind != Kind::Symlink) {
            ASSERT_EQ(chmod(file.c_str(), c.fileMode), 0);
            if (c.fileOwner) {
                ASSERT_EQ(chown(file.c_str(), c.fileOwner, c.fileOwner), 0);
            }
        }
        // Set explicitly because the umask trims the mode at creation: with 022, a folder asked
        // for as 0777 would come out 0755 and be accepted.
        ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
        if (c.folderOwner) {
            ASSERT_EQ(chown(folder.c_str(), c.folderOwner, c.folderOwner), 0);
        }

        zam::DriverLibrary::Failure failure;
        auto library = zam::DriverLibrary::load(file.string(), failure);
        if (!c.refused) {
            ASSERT_TRUE(library) << failure.text;
            EXPECT_EQ(versionOf(*library), 0x00020000u);
        } else {
            EXPECT_FALSE(library);
            EXPECT_TRUE(failure.refused);
            const std::string named = std::string(c.refused) == "folder" ? folder.string() : file.string();
            // The whole line is compared, for example the folder's path followed by ": refused:
            // writable by group or others (mode 0777)".
            EXPECT_EQ(failure.text, named + ": refused: " + c.reason);
        }
    }
}

TEST(DriverTrustTest, AMissingFileIsAFailureNotARefusal) {
    Scratch scratch;
    zam::DriverLibrary::Failure failure;
    // The folder exists and is the user's own with mode 0700, so only the missing file can make
    // this fail.
    EXPECT_FALSE(zam::DriverLibrary::load((scratch.path() / "libnone.so").string(), failure));
    EXPECT_FALSE(failure.refused);
    EXPECT_EQ(failure.text, "No such file or directory");
}

// The loader knows a library by the name it was loaded as: drivers loaded one after another,
// held or let go in between, are each the file asked for.
TEST(DriverTrustTest, EachLoadIsTheFileAskedForWhateverWasLoadedBefore) {
    Scratch scratch;
    ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);
    const fs::path version2 = scratch.path() / "libversion2.so", noversion = scratch.path() / "libnoversion.so";
    fs::copy_file(VERSION2_DRIVER, version2);
    fs::copy_file(NOVERSION_DRIVER, noversion);
    for (const fs::path &file : {version2, noversion}) ASSERT_EQ(chmod(file.c_str(), 0755), 0);
    zam::DriverLibrary::Failure failure;
    // Later rounds load the same names again after the previous round's libraries have been let go
    // at the end of its body.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto first = zam::DriverLibrary::load(version2.string(), failure);
        ASSERT_TRUE(first) << failure.text;
        auto second = zam::DriverLibrary::load(noversion.string(), failure);
        ASSERT_TRUE(second) << failure.text;
        // Loaded while first still holds the same file and second another one.
        auto again = zam::DriverLibrary::load(version2.string(), failure);
        ASSERT_TRUE(again) << failure.text;
        EXPECT_EQ(versionOf(*first), 0x00020000u);
        EXPECT_EQ(versionOf(*second), STATUS_UNSUPPORTED);
        EXPECT_EQ(versionOf(*again), 0x00020000u);
        // Both holds on version2 end while second stays, so the next load asks for a file that is
        // still held.
        first.reset();
        again.reset();
        auto after = zam::DriverLibrary::load(noversion.string(), failure);
        ASSERT_TRUE(after) << failure.text;
        EXPECT_EQ(versionOf(*after), STATUS_UNSUPPORTED);
    }
}

} // namespace
