// What one client may make zamd hold: calls in flight, and bytes held for its block
// transfers, its own and all clients' together. A client is a certificate subject, so every
// process and session with one certificate shares its limits (plain-text clients are one).
// A call over a limit is turned away (STATUS_REMOTE_BUSY); what the others hold is untouched.
//
// Once every transfer's bytes have gone back, a thread of its own gives the allocator's free
// memory back to the system (malloc_trim), at most once a second: the pieces of gRPC's
// buffers freed on many threads otherwise stay resident in as many arenas.
//
// Lock: one mutex over every client's counts and the trim's state, held only to check and
// change them; a ticket's release takes it again. Nothing else is done under it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace zamd {

// The defaults suit a lab: a few programs per client, a striped read over every connection
// (16 stripes hold 48 MiB) and a few blocks beside it.
struct Limits {
    uint64_t handlesPerClient = 1024;
    uint64_t callsPerClient = 256;
    uint64_t bytesPerClient = uint64_t(256) << 20;
    uint64_t bytesInAll = uint64_t(1024) << 20;
};

class ClientLimits {
    struct Usage {
        uint64_t calls = 0;
        uint64_t bytes = 0;
    };

public:
    explicit ClientLimits(const Limits &limits);
    ~ClientLimits();
    ClientLimits(const ClientLimits &) = delete;
    ClientLimits &operator=(const ClientLimits &) = delete;

    // One call in flight, counted against its client until this goes; empty: over the limit.
    class Call {
    public:
        Call() = default;
        ~Call() { reset(); }
        Call(Call &&other) noexcept;
        Call &operator=(Call &&other) noexcept;
        explicit operator bool() const { return owner_ != nullptr; }
        void reset();

    private:
        friend class ClientLimits;
        Call(ClientLimits *owner, Usage *usage) : owner_(owner), usage_(usage) {}
        ClientLimits *owner_ = nullptr;
        Usage *usage_ = nullptr;
    };

    // Bytes a transfer holds, charged to its client and to all until this goes (or reset);
    // empty: either budget would be exceeded, and nothing was charged.
    class Bytes {
    public:
        Bytes() = default;
        ~Bytes() { reset(); }
        Bytes(Bytes &&other) noexcept;
        Bytes &operator=(Bytes &&other) noexcept;
        explicit operator bool() const { return owner_ != nullptr; }
        void reset();

    private:
        friend class ClientLimits;
        Bytes(ClientLimits *owner, Usage *usage, uint64_t bytes) : owner_(owner), usage_(usage), bytes_(bytes) {}
        ClientLimits *owner_ = nullptr;
        Usage *usage_ = nullptr;
        uint64_t bytes_ = 0;
    };

    Call enterCall(const std::string &client);
    Bytes charge(const std::string &client, uint64_t bytes);

    const Limits &limits() const { return limits_; }
    uint64_t bytesHeld() const;
    uint64_t bytesHeldBy(const std::string &client) const;
    uint64_t callsOf(const std::string &client) const;
    // How many times the allocator's free memory has been given back.
    uint64_t trims() const;

private:
    Usage &usageLocked(const std::string &client) { return usage_[client]; }
    void releaseBytes(Usage &usage, uint64_t bytes);
    void trimWhenIdle();

    const Limits limits_;
    mutable std::mutex mutex_;
    // Only admitted subjects get here, so the map is no larger than the configuration's
    // clients; an entry stays, and tickets point at it (unordered_map nodes never move).
    std::unordered_map<std::string, Usage> usage_;
    uint64_t bytesInAll_ = 0;
    bool trimOwed_ = false, stopping_ = false;
    uint64_t trims_ = 0;
    std::condition_variable trimWake_;
    std::thread trimmer_; // last: it starts once the rest is made
};

} // namespace zamd
