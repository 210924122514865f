#include "data_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "dialog_rules.h"
#include "format_text.h"

namespace bench {

namespace {

// Beside the data file, hidden, with a random part so that runs side by side never meet.
constexpr const char *TEMPORARY_STEM = ".get_data.";
constexpr int TEMPORARY_NAME_ATTEMPTS = 100;
constexpr mode_t FRESH_FILE_MODE = 0666; // less the umask, as any new file
// A file that takes the place of an existing one is the caller's alone until it has that
// file's mode: one opened by someone else meanwhile would stay open for the block.
constexpr mode_t REPLACING_FILE_MODE = 0600;

std::string randomSuffix() {
    static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::string suffix(8, '\0');
    for (char &c : suffix) c = LETTERS[random() % (sizeof LETTERS - 1)];
    return suffix;
}

std::string because(const std::string &path, const char *what, int error) {
    return formatText("%s: %s: %s", path.c_str(), what, std::strerror(error));
}

bool sameFile(const struct stat &opened, const struct stat &lookedUp) {
    return opened.st_ino == lookedUp.st_ino && opened.st_dev == lookedUp.st_dev;
}

bool sameFile(int fd, const struct stat &lookedUp) {
    struct stat opened {};
    return ::fstat(fd, &opened) == 0 && sameFile(opened, lookedUp);
}

// How an unnamed file is named by its descriptor, to link it into its folder.
std::string descriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Fresh hidden names beside the data file until `take` takes one (false with errno
// EEXIST: try another); 0 with the name in `taken`, or the errno that stopped it.
template <typename Take>
int takeNameBeside(const std::string &folder, std::string &taken, Take take) {
    for (int attempt = 0; attempt < TEMPORARY_NAME_ATTEMPTS; ++attempt) {
        std::string candidate = folder + TEMPORARY_STEM + randomSuffix();
        if (take(candidate.c_str())) {
            taken = std::move(candidate);
            return 0;
        }
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

std::string nameError(const std::string &path, const char *what, int error) {
    return error == EEXIST ? path + ": " + what + ": every name tried exists" : because(path, what, error);
}

// While it lives, a write into a pipe whose reader has gone fails with EPIPE, a "Write file
// error", instead of ending the program with SIGPIPE: the signal is held for this thread and
// one the writes raised is taken before the mask is put back.
class PipeSignalHeld {
public:
    PipeSignalHeld() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        alreadyPending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
        held_ = ::pthread_sigmask(SIG_BLOCK, &pipe_, &before_) == 0;
    }
    ~PipeSignalHeld() {
        if (!held_) return;
        if (!alreadyPending_) {
            const timespec now{};
            while (::sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {}
        }
        ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    }
    PipeSignalHeld(const PipeSignalHeld &) = delete;
    PipeSignalHeld &operator=(const PipeSignalHeld &) = delete;

private:
    sigset_t pipe_{}, before_{};
    bool alreadyPending_ = false, held_ = false;
};

// False where no rename can replace the file: one mounted over its name (a bind mount, as
// containers have), or one in an append-only folder, which takes new names but lets none go.
// The mounts are compared where the system tells them, else the devices.
bool renameCanReplace(int fd, const struct stat &file, const char *folder, const struct stat &folderStat) {
    struct statx fileMount {};
    struct statx folderMount {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &fileMount) != 0 ||
        ::statx(AT_FDCWD, folder, 0, STATX_MNT_ID, &folderMount) != 0)
        return file.st_dev == folderStat.st_dev;
    if (folderMount.stx_attributes & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) return false;
    if ((fileMount.stx_mask & STATX_MNT_ID) && (folderMount.stx_mask & STATX_MNT_ID))
        return fileMount.stx_mnt_id == folderMount.stx_mnt_id;
    return file.st_dev == folderStat.st_dev;
}

} // namespace

DataFileWriter DataFileWriter::prepare(const std::string &path, std::string &reason) {
    DataFileWriter writer;
    writer.path_ = path;
    if (path.empty()) {
        // Would pass for a new file until the rename, after the block is read.
        reason = "The data file has no name";
        return {};
    }
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) != 0) {
        if (errno != ENOENT) {
            reason = because(path, "cannot be looked up", errno);
            return {};
        }
        if (!writer.openTemporary(nullptr, reason)) return {};
        return writer;
    }
    if (S_ISLNK(existing.st_mode)) {
        reason = path + ": is a symbolic link; a data file is never written through one";
        return {};
    }
    const std::string folder = folderOf(path);
    const char *folderName = folder.empty() ? "." : folder.c_str();
    struct stat folderStat {};
    if (::stat(folderName, &folderStat) != 0) {
        reason = because(path, "cannot look up its folder", errno);
        return {};
    }
    // In a sticky folder another user's file can be neither replaced (the rename fails
    // after the block is read) nor written in place: it may have been put there for us.
    if ((folderStat.st_mode & S_ISVTX) && existing.st_uid != ::geteuid()) {
        reason = path + ": is another user's file in a shared (sticky) folder, so it is not written";
        return {};
    }
    if (!S_ISREG(existing.st_mode)) {
        // A device or a named pipe: written in place, not through a link.
        writer.file_ = kernel::UniqueFd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!writer.file_) {
            reason = because(path, "cannot be opened for writing", errno);
            return {};
        }
        // What was looked up and judged above, not what was put under the name since.
        if (!sameFile(writer.file_.get(), existing)) {
            reason = path + ": changed while it was being opened";
            return {};
        }
        return writer;
    }

    // The open the caller would make, without truncating: refused here, it refuses the
    // name before the block is read. O_NONBLOCK keeps a pipe put in its place from blocking.
    kernel::UniqueFd opened(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!opened) {
        reason = because(path, "cannot be opened for writing", errno);
        return {};
    }
    struct stat current {};
    if (::fstat(opened.get(), &current) != 0 || !sameFile(current, existing)) {
        reason = path + ": changed while it was being opened";
        return {};
    }
    const bool replaceable = current.st_nlink == 1 && current.st_uid == ::geteuid() &&
                             ::faccessat(AT_FDCWD, folderName, W_OK | X_OK, AT_EACCESS) == 0 &&
                             renameCanReplace(opened.get(), current, folderName, folderStat);
    if (replaceable) {
        if (writer.openTemporary(&current, reason)) return writer;
        if (!reason.empty()) return {};
    }
    writer.file_ = std::move(opened);
    writer.truncateFirst_ = true;
    return writer;
}

bool DataFileWriter::openTemporary(const struct stat *existing, std::string &reason) {
    const std::string folder = folderOf(path_);
    const mode_t mode = existing ? REPLACING_FILE_MODE : FRESH_FILE_MODE;
    // Unnamed until the commit names it: a writer killed before then leaves nothing behind.
    file_ = kernel::UniqueFd(::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (file_ && ::access(descriptorPath(file_.get()).c_str(), F_OK) == 0) {
        unnamed_ = true;
    } else if (!file_ && errno != EOPNOTSUPP && errno != EISDIR) {
        reason = because(path_, "cannot create a file beside it", errno);
        return false;
    } else {
        // A file system without unnamed files, or no /proc to name one by: named from the start.
        file_.reset();
        const int error = takeNameBeside(folder, temporaryPath_, [this, mode](const char *candidate) {
            file_ = kernel::UniqueFd(::open(candidate, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
            return static_cast<bool>(file_);
        });
        if (error != 0) {
            reason = nameError(path_, "cannot create a file beside it", error);
            return false;
        }
    }
    if (!existing) return true;
    // The replaced file's group and permissions: a private file stays private, a group's
    // stays the group's. A group the caller cannot give means writing in place instead.
    struct stat made {};
    if (::fstat(file_.get(), &made) != 0 ||
        (made.st_gid != existing->st_gid && ::fchown(file_.get(), uid_t(-1), existing->st_gid) != 0)) {
        discard();
        return false;
    }
    if (::fchmod(file_.get(), existing->st_mode & 0777) != 0) {
        reason = because(path_, "cannot give the new file the permissions of the old", errno);
        discard();
        return false;
    }
    return true;
}

DataFileWriter::~DataFileWriter() { discard(); }

DataFileWriter::DataFileWriter(DataFileWriter &&other) noexcept
    : file_(std::move(other.file_)), path_(std::move(other.path_)), temporaryPath_(std::move(other.temporaryPath_)),
      truncateFirst_(other.truncateFirst_), unnamed_(other.unnamed_) {
    other.temporaryPath_.clear();
}

DataFileWriter &DataFileWriter::operator=(DataFileWriter &&other) noexcept {
    if (this != &other) {
        discard();
        file_ = std::move(other.file_);
        path_ = std::move(other.path_);
        temporaryPath_ = std::move(other.temporaryPath_);
        truncateFirst_ = other.truncateFirst_;
        unnamed_ = other.unnamed_;
        other.temporaryPath_.clear();
    }
    return *this;
}

void DataFileWriter::discard() {
    file_.reset();
    unnamed_ = false;
    if (!temporaryPath_.empty()) ::unlink(temporaryPath_.c_str());
    temporaryPath_.clear();
}

bool DataFileWriter::write(const void *bytes, size_t size, std::string &reason) {
    if (truncateFirst_) {
        if (::ftruncate(file_.get(), 0) != 0) {
            reason = because(path_, "cannot be emptied", errno);
            return false;
        }
        truncateFirst_ = false;
    }
    const PipeSignalHeld pipeSignal;
    const auto *next = static_cast<const char *>(bytes);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(file_.get(), next + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            reason = because(path_, "cannot be written", errno);
            return false;
        }
        if (n == 0) {
            reason = path_ + ": cannot be written: the system took no more bytes";
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool DataFileWriter::commit(std::string &reason) {
    if (unnamed_) {
        const std::string unnamed = descriptorPath(file_.get());
        const int error = takeNameBeside(folderOf(path_), temporaryPath_, [&unnamed](const char *candidate) {
            return ::linkat(AT_FDCWD, unnamed.c_str(), AT_FDCWD, candidate, AT_SYMLINK_FOLLOW) == 0;
        });
        if (error != 0) {
            reason = nameError(path_, "cannot name the new file beside it", error);
            discard();
            return false;
        }
    }
    file_.reset();
    if (temporaryPath_.empty()) return true; // written in place
    if (::rename(temporaryPath_.c_str(), path_.c_str()) != 0) {
        reason = because(path_, "cannot be replaced by the new file", errno);
        discard();
        return false;
    }
    temporaryPath_.clear();
    return true;
}

} // namespace bench
