// Writing the data file of "Get data" so that its name shows either what it held before
// or the whole new block, never a part of it, and never through a symbolic link.
//
// Everything a plain open for writing would refuse is refused before the block is read
// (a file the caller may not write, another user's file in a sticky folder such as /tmp),
// since the block is gone from the FIFO once read. Then:
// - a new name, or the caller's own file with one link in a folder the caller may write,
//   is written through a fresh temporary file beside it (same folder, so the rename cannot
//   cross file systems), renamed over the name once every byte is in; a replaced file keeps
//   its mode and group. The temporary file has no name until every byte is in (where the
//   file system allows it), and is removed unless the rename happened.
// - any other writable file (another user's, one with more hard links, one in a folder the
//   caller may not write or may only append to, one mounted over its name) is written in
//   place, as the open would: opened now, truncated and written once the block is in, so
//   its owner, mode and links stay as they are.
// - a device or named pipe under the name is opened now and written as it is.
#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

#include "unique_fd.h"

namespace bench {

class DataFileWriter {
public:
    DataFileWriter() = default;
    // Ready to write `path`, or empty with `reason` naming the file and why.
    static DataFileWriter prepare(const std::string &path, std::string &reason);

    ~DataFileWriter();
    DataFileWriter(DataFileWriter &&other) noexcept;
    DataFileWriter &operator=(DataFileWriter &&other) noexcept;
    DataFileWriter(const DataFileWriter &) = delete;
    DataFileWriter &operator=(const DataFileWriter &) = delete;

    explicit operator bool() const { return static_cast<bool>(file_); }
    // The temporary file beside the name, empty when the name is written in place or the
    // new file has no name yet.
    const std::string &temporaryPath() const { return temporaryPath_; }

    // All `size` bytes, or false with the reason.
    bool write(const void *bytes, size_t size, std::string &reason);
    // Puts what was written under the name; false with the reason when it cannot.
    bool commit(std::string &reason);

private:
    void discard();
    // Opens a temporary file beside the name, taking `existing`'s mode and group when given;
    // false with the reason, or false and no reason when the group cannot be had.
    bool openTemporary(const struct stat *existing, std::string &reason);

    kernel::UniqueFd file_;
    std::string path_;
    std::string temporaryPath_;
    bool truncateFirst_ = false; // a regular file written in place, not yet emptied
    bool unnamed_ = false;       // the new file has no name until the commit links it
};

} // namespace bench
