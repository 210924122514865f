// zamd's own listening sockets. Every connection is accepted here, counted against the
// configured bounds, and only then handed to gRPC: gRPC's own listener takes every
// connection it can, and after one failed accept (descriptors run out) never accepts again.
// Single-threaded: only the thread that serves calls in here.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/host_address.h"
#include "unique_fd.h"

namespace zamd {

struct ConnectionBounds {
    uint32_t inAll = 0;
    uint32_t perPeer = 0;
};

// The connections handed to gRPC, by peer address. gRPC closes them unseen: an entry counts
// for as long as its descriptor still holds the very socket handed over (the same inode).
class ConnectionTable {
public:
    explicit ConnectionTable(ConnectionBounds bounds) : bounds_(bounds) {}
    enum class Verdict { Admitted, AllFull, PeerFull };
    // Counts `fd` in, unless one more from `peer` is over a bound (recounted first, then).
    Verdict admit(int fd, const std::string &peer);
    // Forgets the connections gRPC has closed; how many went.
    size_t recount();
    size_t size() const { return entries_.size(); }
    ConnectionBounds bounds() const { return bounds_; }

private:
    struct Entry {
        int fd;
        dev_t device;
        ino_t inode;
        std::string peer;
    };
    Verdict verdict(const std::string &peer) const;

    ConnectionBounds bounds_;
    std::vector<Entry> entries_;
    std::unordered_map<std::string, uint32_t> perPeer_;
};

class Doorkeeper {
public:
    using Log = std::function<void(const std::string &line)>;
    // `handOver` takes an admitted connection's descriptor (and the listening socket's).
    using HandOver = std::function<void(int listener, int connection)>;
    Doorkeeper(ConnectionBounds bounds, Log log) : table_(bounds), log_(std::move(log)) {}

    // Listens on every address (port 0: any free port, the same for all); false with why.
    bool listen(const std::vector<zam_remote::ResolvedAddress> &addresses, std::string &error);
    uint16_t port() const { return port_; }

    // Waits up to `timeout` for connections or for `stopFd` to become readable, and takes in
    // every connection waiting. False once `stopFd` is readable.
    bool serve(int stopFd, std::chrono::milliseconds timeout, const HandOver &handOver);
    // Forgets the connections gRPC has closed; how many went.
    size_t recount() { return table_.recount(); }
    size_t held() const { return table_.size(); }

private:
    void acceptFrom(int listener, const HandOver &handOver);
    void refused(const std::string &peer, const std::string &why);

    std::vector<kernel::UniqueFd> listeners_;
    uint16_t port_ = 0;
    ConnectionTable table_;
    Log log_;
    // Kept open to be given up when descriptors run out: then one waiting connection can
    // still be accepted, and closed, instead of the backlog hanging.
    kernel::UniqueFd reserve_;
    std::chrono::steady_clock::time_point lastRefusalLine_{};
    uint64_t refusalsUnlogged_ = 0;
};

} // namespace zamd
