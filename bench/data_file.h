// Writing the data file of "Get data" so that its name shows either what it held before
// or the whole new block, never a part of it, and never through a symbolic link.
//
// A regular file, or a name that does not exist yet, is written through a fresh
// temporary file beside it (same folder, so the rename cannot cross file systems),
// renamed over the name once every byte is in. A device or named pipe under the name is
// opened and written as it is, since it cannot be replaced. The temporary file is
// removed unless the rename happened, whatever went wrong in between.
#pragma once

#include <string>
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
    // The temporary file beside the name, empty when the name is written directly.
    const std::string &temporaryPath() const { return temporaryPath_; }

    // All `size` bytes, or false with the reason.
    bool write(const void *bytes, size_t size, std::string &reason);
    // Puts what was written under the name; false with the reason when it cannot.
    bool commit(std::string &reason);

private:
    void discard();

    kernel::UniqueFd file_;
    std::string path_;
    std::string temporaryPath_;
};

} // namespace bench
