// A named area of shared memory, visible to every process of the current user that
// opens the same name. It lives while any process holds it open and is gone when the
// last holder closes it or dies, so the next creator starts afresh.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "unique_fd.h"

namespace kernel {

// The POSIX object name for a design name such as "mutex_REG0_5": per user, and no
// character of the name can leave the namespace (anything but [A-Za-z0-9_.-] is escaped).
std::string posixObjectName(std::string_view name);

class SharedArea {
public:
    // Called once, by the creator only, while no other process can open the area yet.
    using Initialiser = std::function<void(void *data, size_t size)>;

    // Creates the area of `size` bytes (zero-filled, then `init`), or opens it when it
    // exists and leaves its bytes as they are. nullptr when neither is possible.
    static std::unique_ptr<SharedArea> open(std::string_view name, size_t size,
                                            const Initialiser &init = {});

    ~SharedArea();
    SharedArea(const SharedArea &) = delete;
    SharedArea &operator=(const SharedArea &) = delete;

    void *data() const { return data_; }
    size_t size() const { return size_; }
    bool created() const { return created_; }   // this handle created (or revived) it
    const std::string &posixName() const { return posixName_; }

private:
    SharedArea(std::string posixName, UniqueFd fd, void *data, size_t size, bool created);
    std::string posixName_;
    UniqueFd fd_;
    void *data_;
    size_t size_;
    bool created_;
};

} // namespace kernel
