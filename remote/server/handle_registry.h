// The server's handles: random 64-bit tokens that stand for the shell's board and service
// handles, each bound to the client that got them and to the session it got them in, so one
// client can neither use, release nor guess another's, and a session's end takes its
// handles with it.
//
// Lock: one shared mutex over every map below. Lookups (find, sessionLive) share it, so
// register reads run side by side; every change holds it alone, and each is O(1) or
// O(handles of the session or board it touches), never a scan of all handles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zam.h"

namespace zamd {

enum class HandleKind { Board, Service };

struct HandleEntry {
    std::string owner; // the client's certificate subject
    uint64_t session;  // the session it was opened in
    HandleKind kind;
    ZAM_Handle shellHandle;
    uint64_t board; // a service's board token
};

class HandleRegistry {
public:
    // At most `perOwner` entries are open for any one owner at once.
    explicit HandleRegistry(size_t perOwner = SIZE_MAX) : perOwner_(perOwner) {}

    // A fresh session token of `owner`'s; never 0 and never one that is live.
    uint64_t openSession(const std::string &owner);

    // Whether `session` is live and `owner`'s.
    bool sessionLive(uint64_t session, const std::string &owner) const;

    // Ends `session` and takes its entries out: services first, then boards. Once it has
    // ended, no entry is added to it any more.
    std::vector<HandleEntry> closeSession(uint64_t session);

    // Ends `session` for anything new (no entry is added to it, it is no longer live) and
    // leaves its entries for closeSession or takeAll.
    void retireSession(uint64_t session);

    // A fresh token for `entry`, never 0 and never one that is live; 0 when entry.session is
    // not a live session of entry.owner, or (`full` set) when the owner holds its most
    // entries already, and nothing is added.
    uint64_t add(HandleEntry entry, bool *full = nullptr);

    // Whether `owner` may have one more entry now.
    bool roomFor(const std::string &owner) const;
    size_t sizeOf(const std::string &owner) const;

    // The shell handle behind `token` when it is `owner`'s, of `session` and of `kind`.
    std::optional<ZAM_Handle> find(uint64_t token, const std::string &owner, uint64_t session, HandleKind kind) const;

    // Takes `token` out when it is `owner`'s, of `session` and of `kind`; a board takes its
    // services with it.
    std::optional<HandleEntry> take(uint64_t token, const std::string &owner, uint64_t session, HandleKind kind);

    // Every entry, for the shutdown: services first, then boards. Every session ends.
    std::vector<HandleEntry> takeAll();

    size_t size() const;

private:
    bool matches(const HandleEntry &entry, const std::string &owner, uint64_t session, HandleKind kind) const {
        return entry.owner == owner && entry.session == session && entry.kind == kind;
    }
    // Takes `token`'s entry out of every map; it must be there.
    HandleEntry eraseLocked(uint64_t token);

    const size_t perOwner_;
    mutable std::shared_mutex mutex_;
    std::unordered_map<uint64_t, HandleEntry> entries_;
    std::unordered_map<uint64_t, std::string> sessions_; // live session token -> its owner
    // Indexes of entries_: a session's tokens (live or retired), a board's services, and how
    // many entries each owner has.
    std::unordered_map<uint64_t, std::unordered_set<uint64_t>> ofSession_;
    std::unordered_map<uint64_t, std::unordered_set<uint64_t>> servicesOf_;
    std::unordered_map<std::string, size_t> countOf_;
};

} // namespace zamd
