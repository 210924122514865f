#include "data_file.h"

#include <fcntl.h>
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
    if (::fstat(opened.get(), &current) != 0 || !S_ISREG(current.st_mode) || current.st_ino != existing.st_ino ||
        current.st_dev != existing.st_dev) {
        reason = path + ": changed while it was being opened";
        return {};
    }
    const bool replaceable = current.st_nlink == 1 && current.st_uid == ::geteuid() &&
                             ::faccessat(AT_FDCWD, folderName, W_OK | X_OK, AT_EACCESS) == 0;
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
    for (int attempt = 0; attempt < TEMPORARY_NAME_ATTEMPTS; ++attempt) {
        std::string candidate = folder + TEMPORARY_STEM + randomSuffix();
        file_ = kernel::UniqueFd(
            ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FRESH_FILE_MODE));
        if (file_) {
            temporaryPath_ = std::move(candidate);
            break;
        }
        if (errno != EEXIST) {
            reason = because(path_, "cannot create a file beside it", errno);
            return false;
        }
    }
    if (!file_) {
        reason = path_ + ": cannot create a file beside it: every name tried exists";
        return false;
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
      truncateFirst_(other.truncateFirst_) {
    other.temporaryPath_.clear();
}

DataFileWriter &DataFileWriter::operator=(DataFileWriter &&other) noexcept {
    if (this != &other) {
        discard();
        file_ = std::move(other.file_);
        path_ = std::move(other.path_);
        temporaryPath_ = std::move(other.temporaryPath_);
        truncateFirst_ = other.truncateFirst_;
        other.temporaryPath_.clear();
    }
    return *this;
}

void DataFileWriter::discard() {
    file_.reset();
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
