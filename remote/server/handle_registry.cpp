/*
 * Keeps the token maps and their indexes in step under one mutex. A session is opened first, add
 * then binds an entry to it and files it under session, board and owner, and eraseLocked undoes
 * all of that for one token. Entries taken out are returned to the caller, since nothing here
 * calls the shell to release them. Ending a session and adding to it exclude each other through
 * the lock, so an entry is either added before the end or turned down.
 */
#include "handle_registry.h"

#include <algorithm>
#include <sys/random.h>

namespace zamd {
namespace {

// Zero is kept free because add answers 0 for "nothing added". A failed or short read is turned
// into zero as well, and so tried again.
uint64_t randomToken() {
    uint64_t token = 0;
    while (token == 0) {
        if (::getrandom(&token, sizeof token, 0) != sizeof token) token = 0;
    }
    return token;
}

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
    std::shared_lock lock(mutex_);
    auto it = sessions_.find(session);
    return it != sessions_.end() && it->second == owner;
}

// The caller holds the mutex exclusively. The entry is moved out before its node goes, as its
// fields are the keys into the indexes. Sets and counts that reach zero are erased, so the indexes
// hold no leftovers of past sessions, boards or owners.
HandleEntry HandleRegistry::eraseLocked(uint64_t token) {
    auto it = entries_.find(token);
    HandleEntry entry = std::move(it->second);
    entries_.erase(it);
    if (auto tokens = ofSession_.find(entry.session); tokens != ofSession_.end()) {
        tokens->second.erase(token);
        if (tokens->second.empty()) ofSession_.erase(tokens);
    }
    if (entry.kind == HandleKind::Service) {
        if (auto services = servicesOf_.find(entry.board); services != servicesOf_.end()) {
            services->second.erase(token);
            if (services->second.empty()) servicesOf_.erase(services);
        }
    }
    if (auto count = countOf_.find(entry.owner); count != countOf_.end() && --count->second == 0) countOf_.erase(count);
    return entry;
}

std::vector<HandleEntry> HandleRegistry::closeSession(uint64_t session) {
    std::lock_guard lock(mutex_);
    std::vector<HandleEntry> taken;
    sessions_.erase(session);
    auto tokens = ofSession_.find(session);
    if (tokens == ofSession_.end()) return taken;
    // Room first, so that running out of memory leaves the entries as they were.
    taken.reserve(tokens->second.size());
    // Copied because eraseLocked shrinks the very set being walked, and destroys it with the last
    // token.
    const std::vector<uint64_t> all(tokens->second.begin(), tokens->second.end());
    for (uint64_t token : all) taken.push_back(eraseLocked(token));
    servicesFirst(taken);
    return taken;
}

void HandleRegistry::retireSession(uint64_t session) {
    std::lock_guard lock(mutex_);
    // Only liveness goes: find and take compare the entry's own session and never look here, so
    // tokens already given out keep working until closeSession or takeAll.
    sessions_.erase(session);
}

uint64_t HandleRegistry::add(HandleEntry entry, bool *full) {
    std::lock_guard lock(mutex_);
    if (full) *full = false;
    // Checked under the same lock as closeSession: a session that has ended gets nothing more.
    auto session = sessions_.find(entry.session);
    if (session == sessions_.end() || session->second != entry.owner) return 0;
    size_t &count = countOf_[entry.owner];
    if (count >= perOwner_) {
        // The lookup above creates a zero count for a new owner; with perOwner_ at 0 it would
        // otherwise stay behind.
        if (count == 0) countOf_.erase(entry.owner);
        if (full) *full = true;
        return 0;
    }
    const uint64_t token = freshToken(entries_);
    // Every index before the entry: a failure to get memory leaves nothing half added.
    auto &ofSession = ofSession_[entry.session];
    ofSession.reserve(ofSession.size() + 1);
    if (entry.kind == HandleKind::Service) {
        auto &services = servicesOf_[entry.board];
        services.reserve(services.size() + 1);
        services.insert(token);
    }
    ofSession.insert(token);
    entries_.emplace(token, std::move(entry));
    ++count;
    return token;
}

// The answer may be outdated once the lock is dropped, so add checks the bound again for itself.
bool HandleRegistry::roomFor(const std::string &owner) const {
    std::shared_lock lock(mutex_);
    auto it = countOf_.find(owner);
    return it == countOf_.end() || it->second < perOwner_;
}

size_t HandleRegistry::sizeOf(const std::string &owner) const {
    std::shared_lock lock(mutex_);
    auto it = countOf_.find(owner);
    return it == countOf_.end() ? 0 : it->second;
}

std::optional<ZAM_Handle> HandleRegistry::find(uint64_t token, const std::string &owner, uint64_t session,
                                               HandleKind kind) const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(token);
    // An unknown token and another client's get the same answer, so a caller cannot learn which
    // tokens exist.
    if (it == entries_.end() || !matches(it->second, owner, session, kind)) return std::nullopt;
    return it->second.shellHandle;
}

std::optional<HandleEntry> HandleRegistry::take(uint64_t token, const std::string &owner, uint64_t session,
                                                HandleKind kind) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(token);
    if (it == entries_.end() || !matches(it->second, owner, session, kind)) return std::nullopt;
    // The shell releases a board's services with it: so do its tokens.
    if (kind == HandleKind::Board) {
        // The services' entries are dropped and only the board's is returned. A board with three
        // services of the same owner thus frees four places in that owner's count.
        if (auto services = servicesOf_.find(token); services != servicesOf_.end()) {
            const std::vector<uint64_t> all(services->second.begin(), services->second.end());
            for (uint64_t service : all) eraseLocked(service);
        }
    }
    return eraseLocked(token);
}

std::vector<HandleEntry> HandleRegistry::takeAll() {
    std::lock_guard lock(mutex_);
    std::vector<HandleEntry> all;
    // Entries are left moved-from in the map until the clear below, which the lock hides from
    // other threads.
    for (auto &[token, entry] : entries_) all.push_back(std::move(entry));
    entries_.clear();
    sessions_.clear();
    ofSession_.clear();
    servicesOf_.clear();
    countOf_.clear();
    servicesFirst(all);
    return all;
}

size_t HandleRegistry::size() const {
    std::shared_lock lock(mutex_);
    return entries_.size();
}

} // namespace zamd
