/*
 * Keeps two tables under one mutex: the live sessions with their owners, and the entries opened in
 * them, both keyed by random tokens. A session has to be opened before add accepts an entry for
 * it; find and take then compare owner, session and kind on the entry itself. Nothing here calls
 * the shell, so whoever receives entries from take, closeSession or takeAll has the shell handles
 * to release, in the order given.
 */
#include "handle_registry.h"

#include <algorithm>
#include <sys/random.h>

namespace zamd {
namespace {

uint64_t randomToken() {
    uint64_t token = 0;
    while (token == 0) {
        // A failed call returns -1, which the comparison turns into a huge unsigned number, so it
        // differs from 8 just as a short read does; the token is zeroed and the loop draws again.
        if (::getrandom(&token, sizeof token, 0) != sizeof token) token = 0;
    }
    return token;
}

// The caller holds the registry's mutex until the token is inserted; otherwise two threads could
// both find the same token free.
template <typename Map>
uint64_t freshToken(const Map &live) {
    uint64_t token = randomToken();
    while (live.count(token)) token = randomToken();
    return token;
}

// Services before boards: a board's close would take its services with it.
void servicesFirst(std::vector<HandleEntry> &entries) {
    std::stable_partition(entries.begin(), entries.end(),
                          [](const HandleEntry &e) { return e.kind == HandleKind::Service; });
}

} // namespace

uint64_t HandleRegistry::openSession(const std::string &owner) {
    std::lock_guard lock(mutex_);
    const uint64_t token = freshToken(sessions_);
    sessions_.emplace(token, owner);
    return token;
}

bool HandleRegistry::sessionLive(uint64_t session, const std::string &owner) const {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session);
    return it != sessions_.end() && it->second == owner;
}

std::vector<HandleEntry> HandleRegistry::closeSession(uint64_t session) {
    std::lock_guard lock(mutex_);
    std::vector<HandleEntry> taken;
    // Room first, so that running out of memory leaves the session as it was.
    taken.reserve(size_t(std::count_if(entries_.begin(), entries_.end(),
                                       [session](const auto &e) { return e.second.session == session; })));
    sessions_.erase(session);
    // Entries have no index by session, so this walks the whole table; it works after
    // retireSession too, since only the entry's own session field counts.
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.session == session) {
            taken.push_back(std::move(it->second));
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    servicesFirst(taken);
    return taken;
}

void HandleRegistry::retireSession(uint64_t session) {
    std::lock_guard lock(mutex_);
    // find and take do not look in sessions_, so calls in flight can still use the entries left
    // behind.
    sessions_.erase(session);
}

uint64_t HandleRegistry::add(HandleEntry entry) {
    std::lock_guard lock(mutex_);
    // Checked under the same lock as closeSession: a session that has ended gets nothing more.
    auto session = sessions_.find(entry.session);
    if (session == sessions_.end() || session->second != entry.owner) return 0;
    const uint64_t token = freshToken(entries_);
    entries_.emplace(token, std::move(entry));
    return token;
}

std::optional<ZAM_Handle> HandleRegistry::find(uint64_t token, const std::string &owner, uint64_t session,
                                               HandleKind kind) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(token);
    if (it == entries_.end() || !matches(it->second, owner, session, kind)) return std::nullopt;
    return it->second.shellHandle;
}

std::optional<HandleEntry> HandleRegistry::take(uint64_t token, const std::string &owner, uint64_t session,
                                                HandleKind kind) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(token);
    if (it == entries_.end() || !matches(it->second, owner, session, kind)) return std::nullopt;
    HandleEntry entry = std::move(it->second);
    entries_.erase(it);
    // The shell releases a board's services with it: so do its tokens.
    if (kind == HandleKind::Board)
        std::erase_if(entries_, [token](const auto &e) {
            return e.second.kind == HandleKind::Service && e.second.board == token;
        });
    return entry;
}

std::vector<HandleEntry> HandleRegistry::takeAll() {
    std::lock_guard lock(mutex_);
    std::vector<HandleEntry> all;
    for (auto &[token, entry] : entries_) all.push_back(std::move(entry));
    entries_.clear();
    // From here an add under an earlier session returns 0.
    sessions_.clear();
    servicesFirst(all);
    return all;
}

size_t HandleRegistry::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

} // namespace zamd
