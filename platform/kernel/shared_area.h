// A named area of shared memory, visible to every process of the current user that
// opens the same name. A forked child holds each area of its parent on its own open file
// description (fork returns in the parent once the child has taken those holds). By default it lives while any process
// holds it open and is gone when the last holder closes it or dies, so the next creator starts afresh; an area opened
// to last until removed keeps its bytes with nobody holding it, until remove() or a restart of the machine.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "mapped_region.h"
#include "unique_fd.h"

namespace kernel {

// The file name, in the private folder (private_folder.h), of an object named such as
// "mutex_REG0_5": no character of the name can leave its namespace (anything but
// [A-Za-z0-9_.-] is escaped).
std::string objectFileName(std::string_view name);

class SharedArea {
public:
    // Every opener of one name is expected to ask for the same lifetime.
    enum class Lifetime {
        WhileOpen,    // removed by its last closer; left behind by a crash, the next opener revives it
        UntilRemoved, // never removed by closing; reopened unheld, it keeps its bytes
    };

    // Called once, by the creator only, while no other process can open the area yet.
    // It runs under the per-user creation lock, so it must not open or close kernel objects,
    // nor fork.
    using Initialiser = std::function<void(void *data, size_t size)>;

    // Creates the area of `size` bytes (zero-filled, then `init`), or opens it when it
    // exists and leaves its bytes as they are. nullptr when neither is possible: a size of
    // 0, an existing object smaller than `size` (a larger one is mapped for `size` bytes
    // only), an object of another user, or an `init` that throws (the area is then removed).
    // UntilRemoved: an unheld object of another size (or one whose creator died before its
    // `init` finished) is created afresh; a held one of another size gives nullptr.
    // Whenever it gives nullptr, `problem` (when given) says "<path>: <why>", for one line
    // of the caller's.
    static std::unique_ptr<SharedArea> open(std::string_view name, size_t size, const Initialiser &init = {},
                                            Lifetime lifetime = Lifetime::WhileOpen, std::string *problem = nullptr);

    // Unlinks the object of `name`, held or not: holders keep their mapping, the next
    // opener creates it afresh. False when there was none or it cannot be removed.
    static bool remove(std::string_view name);

    // Unlinks every area and mutex of the namespace `space` (as PEL_OBJECT_NAMESPACE names
    // it), held or not, and nothing of any other namespace nor the creation lock. False
    // when one of them could not be removed, or the namespace is too long to tell its
    // objects apart (their names are cut to fit).
    static bool removeNamespace(std::string_view space);

    ~SharedArea();
    SharedArea(const SharedArea &) = delete;
    SharedArea &operator=(const SharedArea &) = delete;

    void *data() const { return region_.data(); }
    size_t size() const { return region_.size(); }
    bool created() const { return created_; } // this handle created (or revived) it
    // Whether anyone but this handle holds the object: another process, or another handle of
    // this one. Probed under the creation lock, so no open or close runs meanwhile; nothing
    // when the lock cannot be had.
    std::optional<bool> heldElsewhere() const;
    const std::string &path() const { return path_; } // the object's file

private:
    friend class NamedMutex;
    static std::unique_ptr<SharedArea> openFile(std::string fileName, size_t size, const Initialiser &init,
                                                Lifetime lifetime, std::string *problem);
    SharedArea(std::string fileName, std::string path, UniqueFd folderFd, UniqueFd fd, MappedRegion region,
               bool created, Lifetime lifetime);

    friend struct LiveAreas;
    // In a forked child: hold the object on an open file description of its own.
    void holdAgainInChild();

    std::string fileName_;
    std::string path_;
    UniqueFd folderFd_; // the private folder it was opened in, whatever the environment says later
    UniqueFd fd_;       // holds LOCK_SH for the life of the handle
    MappedRegion region_;
    bool created_;
    Lifetime lifetime_;
    pid_t openerPid_;                    // the process whose fd_ holds it; another's copy takes no part in closing
    SharedArea *previousLive_ = nullptr; // every live area of the process, for fork
    SharedArea *nextLive_ = nullptr;
};

} // namespace kernel
