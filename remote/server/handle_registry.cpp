#include "handle_registry.h"

#include <algorithm>
#include <sys/random.h>

namespace zamd {
namespace {

uint64_t randomToken() {
    uint64_t token = 0;
    while (token == 0) {
        if (::getrandom(&token, sizeof token, 0) != sizeof token) token = 0;
    }
    return token;
}

} // namespace

uint64_t HandleRegistry::add(HandleEntry entry) {
    std::lock_guard lock(mutex_);
    uint64_t token = randomToken();
    while (entries_.count(token)) token = randomToken();
    entries_.emplace(token, std::move(entry));
    return token;
}

std::optional<ZAM_Handle> HandleRegistry::find(uint64_t token, const std::string &owner, HandleKind kind) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(token);
    if (it == entries_.end() || it->second.owner != owner || it->second.kind != kind) return std::nullopt;
    return it->second.shellHandle;
}

std::optional<HandleEntry> HandleRegistry::take(uint64_t token, const std::string &owner, HandleKind kind) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(token);
    if (it == entries_.end() || it->second.owner != owner || it->second.kind != kind) return std::nullopt;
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
    std::stable_partition(all.begin(), all.end(), [](const HandleEntry &e) { return e.kind == HandleKind::Service; });
    return all;
}

size_t HandleRegistry::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

} // namespace zamd
