// The folder that holds every named object of the current user: $XDG_RUNTIME_DIR/pel/ when
// XDG_RUNTIME_DIR is a folder of the user's own with mode 0700, otherwise /dev/shm/pel.<uid>/.
// Nobody else can create, replace or remove anything inside it, so a name in it is the
// user's own; the folder itself is checked before every use.
#pragma once

#include <string>

#include "unique_fd.h"

namespace kernel {

// Where the folder is (or would be), from the environment now; no check, nothing created.
std::string privateFolderPath();

class PrivateFolder {
public:
    // Creates the folder (0700) when it is missing and opens it, after checking that it is a
    // real folder (not a link), owned by this user, with mode 0700. An empty folder when it
    // cannot be had; then `problem`, when given, says "<path>: <why>".
    static PrivateFolder open(std::string *problem);

    PrivateFolder() = default;
    int fd() const { return fd_.get(); }
    const std::string &path() const { return path_; }
    explicit operator bool() const { return static_cast<bool>(fd_); }
    // A second descriptor of the same folder, for an object that outlives this value.
    UniqueFd duplicate() const;

private:
    PrivateFolder(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    UniqueFd fd_;
    std::string path_;
};

namespace detail {

// Sets `problem` (when given) to "<path>: <why>"; a helper for every check of the kernel.
void report(std::string *problem, const std::string &path, const std::string &why);
// "<what>: <strerror(error)>".
std::string failedBecause(const char *what, int error);

// Checks a descriptor opened with O_NOFOLLOW: a regular file (or a folder, when `folder`),
// owned by this user, and for a folder mode 0700. Empty when it passes, else the reason.
std::string checkOwnObject(int fd, bool folder);

} // namespace detail

} // namespace kernel
