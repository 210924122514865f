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
    const bool exists = ::lstat(path.c_str(), &existing) == 0;
    if (!exists && errno != ENOENT) {
        reason = because(path, "cannot be looked up", errno);
        return {};
    }
    if (exists && S_ISLNK(existing.st_mode)) {
        reason = path + ": is a symbolic link; a data file is never written through one";
        return {};
    }
    if (exists && !S_ISREG(existing.st_mode)) {
        // A device or a named pipe: written in place, not through a link.
        writer.file_ = kernel::UniqueFd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!writer.file_) {
            reason = because(path, "cannot be opened for writing", errno);
            return {};
        }
        return writer;
    }

    const std::string folder = folderOf(path);
    // In a sticky folder (such as /tmp) only the file's owner, the folder's or root may
    // replace a file; found out at the rename, the block read meanwhile would be lost.
    struct stat folderStat {};
    if (exists && existing.st_uid != ::geteuid() && ::geteuid() != 0 &&
        ::stat(folder.empty() ? "." : folder.c_str(), &folderStat) == 0 && (folderStat.st_mode & S_ISVTX) &&
        folderStat.st_uid != ::geteuid()) {
        reason = path + ": is another user's file in a shared folder, so it cannot be replaced";
        return {};
    }
    for (int attempt = 0; attempt < TEMPORARY_NAME_ATTEMPTS; ++attempt) {
        std::string candidate = folder + TEMPORARY_STEM + randomSuffix();
        writer.file_ = kernel::UniqueFd(
            ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FRESH_FILE_MODE));
        if (writer.file_) {
            writer.temporaryPath_ = std::move(candidate);
            break;
        }
        if (errno != EEXIST) {
            reason = because(path, "cannot create a file beside it", errno);
            return {};
        }
    }
    if (!writer.file_) {
        reason = path + ": cannot create a file beside it: every name tried exists";
        return {};
    }
    // A file of ours that is replaced keeps its permissions: a private file stays private.
    // Another user's file (in a shared folder) gives its name, not its permissions.
    if (exists && existing.st_uid == ::geteuid() && ::fchmod(writer.file_.get(), existing.st_mode & 0777) != 0) {
        reason = because(path, "cannot give the new file the permissions of the old", errno);
        return {}; // the destructor removes the temporary file
    }
    return writer;
}

DataFileWriter::~DataFileWriter() { discard(); }

DataFileWriter::DataFileWriter(DataFileWriter &&other) noexcept
    : file_(std::move(other.file_)), path_(std::move(other.path_)), temporaryPath_(std::move(other.temporaryPath_)) {
    other.temporaryPath_.clear();
}

DataFileWriter &DataFileWriter::operator=(DataFileWriter &&other) noexcept {
    if (this != &other) {
        discard();
        file_ = std::move(other.file_);
        path_ = std::move(other.path_);
        temporaryPath_ = std::move(other.temporaryPath_);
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
