/*
 * Keeps the counts of calls and transfer bytes per client, and hands each one out as a movable
 * ticket that takes its share back when reset or destroyed. enterCall and charge test the limit
 * and raise the count in one hold of the mutex, so two callers can't both take the last place.
 * Byte tickets go back through releaseBytes, which wakes the trimmer thread when the total reaches
 * zero. Tickets keep plain pointers into this object, so they must be gone before it is.
 */
#include "client_limits.h"

#include <utility>

#include <malloc.h>

namespace zamd {
namespace {

constexpr auto TRIM_EVERY = std::chrono::seconds(1);

} // namespace

ClientLimits::ClientLimits(const Limits &limits) : limits_(limits), trimmer_([this] { trimWhenIdle(); }) {}

ClientLimits::~ClientLimits() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock, or the trimmer could test its condition, miss the change and sleep
        // through the notify, leaving join() waiting forever.
        stopping_ = true;
    }
    trimWake_.notify_all();
    trimmer_.join();
}

void ClientLimits::releaseBytes(Usage &usage, uint64_t bytes) {
    std::lock_guard lock(mutex_);
    usage.bytes -= bytes;
    bytesInAll_ -= bytes;
    // Told under the lock: the destructor, which takes it, then comes after the telling.
    if (bytesInAll_ == 0 && !trimOwed_) {
        trimOwed_ = true;
        trimWake_.notify_all();
    }
}

void ClientLimits::trimWhenIdle() {
    std::unique_lock lock(mutex_);
    // Starts one interval in the past, so the first trim owed needn't wait.
    auto last = std::chrono::steady_clock::now() - TRIM_EVERY;
    while (!stopping_) {
        trimWake_.wait(lock, [this] { return trimOwed_ || stopping_; });
        // At most once a second: a client moving block after block makes an idle moment each time.
        if (trimWake_.wait_until(lock, last + TRIM_EVERY, [this] { return stopping_; })) break;
        // Cleared before the trim, so a release that empties the total during it can ask for
        // another.
        trimOwed_ = false;
        if (bytesInAll_ != 0) continue; // busy again: its end owes the next one
        // Calls and charges can go on while the allocator works.
        lock.unlock();
        malloc_trim(0);
        last = std::chrono::steady_clock::now();
        lock.lock();
        ++trims_;
    }
}

uint64_t ClientLimits::trims() const {
    std::lock_guard lock(mutex_);
    return trims_;
}

ClientLimits::Call::Call(Call &&other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), usage_(std::exchange(other.usage_, nullptr)) {}

ClientLimits::Call &ClientLimits::Call::operator=(Call &&other) noexcept {
    if (this != &other) {
        // Gives back what this ticket held before its pointers are overwritten.
        reset();
        owner_ = std::exchange(other.owner_, nullptr);
        usage_ = std::exchange(other.usage_, nullptr);
    }
    return *this;
}

void ClientLimits::Call::reset() {
    if (!owner_) return;
    {
        std::lock_guard lock(owner_->mutex_);
        --usage_->calls;
    }
    owner_ = nullptr;
    usage_ = nullptr;
}

ClientLimits::Bytes::Bytes(Bytes &&other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), usage_(std::exchange(other.usage_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)) {}

ClientLimits::Bytes &ClientLimits::Bytes::operator=(Bytes &&other) noexcept {
    if (this != &other) {
        reset();
        owner_ = std::exchange(other.owner_, nullptr);
        usage_ = std::exchange(other.usage_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

void ClientLimits::Bytes::reset() {
    if (!owner_) return;
    // Takes the owner's mutex, so a byte ticket must not be reset with that lock held.
    owner_->releaseBytes(*usage_, bytes_);
    owner_ = nullptr;
    usage_ = nullptr;
    bytes_ = 0;
}

ClientLimits::Call ClientLimits::enterCall(const std::string &client) {
    std::lock_guard lock(mutex_);
    Usage &usage = usageLocked(client);
    if (usage.calls >= limits_.callsPerClient) return {};
    ++usage.calls;
    return Call(this, &usage);
}

ClientLimits::Bytes ClientLimits::charge(const std::string &client, uint64_t bytes) {
    std::lock_guard lock(mutex_);
    Usage &usage = usageLocked(client);
    // Subtracting from the limit can't wrap, since held bytes never exceed it, while adding a huge
    // request could. With 200 of 256 MiB held, 56 more pass and 57 are refused.
    if (bytes > limits_.bytesPerClient - usage.bytes || bytes > limits_.bytesInAll - bytesInAll_) return {};
    usage.bytes += bytes;
    bytesInAll_ += bytes;
    return Bytes(this, &usage, bytes);
}

uint64_t ClientLimits::bytesHeld() const {
    std::lock_guard lock(mutex_);
    return bytesInAll_;
}

uint64_t ClientLimits::bytesHeldBy(const std::string &client) const {
    std::lock_guard lock(mutex_);
    // Looks up without adding an entry for an unknown client.
    auto it = usage_.find(client);
    return it == usage_.end() ? 0 : it->second.bytes;
}

uint64_t ClientLimits::callsOf(const std::string &client) const {
    std::lock_guard lock(mutex_);
    auto it = usage_.find(client);
    return it == usage_.end() ? 0 : it->second.calls;
}

} // namespace zamd
