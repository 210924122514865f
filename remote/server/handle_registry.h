// The server's handles: random 64-bit tokens that stand for the shell's board and service
// handles, each bound to the client that got it, so one client can neither use, release
// nor guess another's.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "zam.h"

namespace zamd {

enum class HandleKind { Board, Service };

struct HandleEntry {
    std::string owner; // the client's certificate subject
    HandleKind kind;
    ZAM_Handle shellHandle;
    uint64_t board; // a service's board token
};

class HandleRegistry {
public:
    // A fresh token for `entry`; never 0 and never one that is live.
    uint64_t add(HandleEntry entry);

    // The shell handle behind `token` when it is `owner`'s and of `kind`.
    std::optional<ZAM_Handle> find(uint64_t token, const std::string &owner, HandleKind kind) const;

    // Takes `token` out when it is `owner`'s and of `kind`; a board takes its services with it.
    std::optional<HandleEntry> take(uint64_t token, const std::string &owner, HandleKind kind);

    // Every entry, for the shutdown: services first, then boards.
    std::vector<HandleEntry> takeAll();

    size_t size() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<uint64_t, HandleEntry> entries_;
};

} // namespace zamd
