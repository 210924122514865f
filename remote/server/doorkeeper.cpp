/*
 * Takes TCP connections from the kernel's backlog and either passes each one on or closes it.
 * serve polls the listening sockets beside the stop descriptor, and acceptFrom empties a ready
 * one, asking the table for a verdict by the peer's address text. An admitted descriptor goes to
 * the callback, and anything else ends in refused, which thins out the log. The table learns of
 * closed connections only through recount, which admit runs itself when a bound is reached. listen
 * must succeed before serve, as it opens the sockets polled there.
 */
#include "doorkeeper.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace zamd {
namespace {

// A refused connection is logged at most once a second, with the count since the last line.
constexpr auto REFUSAL_LINE_EVERY = std::chrono::seconds(1);
// Connections taken in per wake, per listening socket: the stop request is looked at between.
constexpr int ACCEPTS_PER_WAKE = 256;

// Gives the text the table counts by, so that a client arriving over either address family meets
// one count instead of two.
std::string peerOf(const sockaddr_storage &address, socklen_t length) {
    zam_remote::ResolvedAddress peer{address, length};
    // A v4 peer on a v6 socket counts as the v4 address it is.
    if (address.ss_family == AF_INET6) {
        const in6_addr &v6 = reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            sockaddr_in v4{};
            v4.sin_family = AF_INET;
            // The last four of a mapped address's sixteen bytes are the v4 address, already in
            // network order, so they are copied unconverted.
            std::memcpy(&v4.sin_addr, &v6.s6_addr[12], 4);
            std::memcpy(&peer.address, &v4, sizeof v4);
            peer.length = sizeof v4;
        }
    }
    return zam_remote::numericHost(peer);
}

} // namespace

ConnectionTable::Verdict ConnectionTable::verdict(const std::string &peer) const {
    // The total is tested first, so AllFull wins when both bounds are reached. A count equal to
    // its bound is full: with inAll at 100, the connection after the hundredth is turned away.
    if (entries_.size() >= bounds_.inAll) return Verdict::AllFull;
    const auto it = perPeer_.find(peer);
    if (it != perPeer_.end() && it->second >= bounds_.perPeer) return Verdict::PeerFull;
    return Verdict::Admitted;
}

ConnectionTable::Verdict ConnectionTable::admit(int fd, const std::string &peer) {
    // A recount costs one fstat per entry, so it runs only when the counts at hand say no; the
    // second verdict then decides.
    Verdict v = verdict(peer);
    if (v != Verdict::Admitted) {
        recount();
        v = verdict(peer);
    }
    struct stat status {};
    // A descriptor that fstat cannot identify could not be recounted later, so it is refused as
    // AllFull even when there is room.
    if (v != Verdict::Admitted || ::fstat(fd, &status) != 0) return v == Verdict::Admitted ? Verdict::AllFull : v;
    entries_.push_back({fd, status.st_dev, status.st_ino, peer});
    ++perPeer_[peer];
    return Verdict::Admitted;
}

size_t ConnectionTable::recount() {
    size_t gone = 0;
    for (size_t i = 0; i < entries_.size();) {
        struct stat status {};
        const Entry &e = entries_[i];
        // The number alone proves nothing: once descriptor 9 is closed, the kernel may give 9 to
        // another file, and fstat would still succeed.
        if (::fstat(e.fd, &status) == 0 && status.st_dev == e.device && status.st_ino == e.inode) {
            ++i;
            continue;
        }
        // The peer's count goes down first, because e refers to the slot that the last entry then
        // overwrites. The index stays put, so that the entry moved in is tested too.
        if (--perPeer_[e.peer] == 0) perPeer_.erase(e.peer);
        entries_[i] = std::move(entries_.back());
        entries_.pop_back();
        ++gone;
    }
    return gone;
}

bool Doorkeeper::listen(const std::vector<zam_remote::ResolvedAddress> &addresses, std::string &error) {
    reserve_ = kernel::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    std::string failed;
    for (zam_remote::ResolvedAddress address : addresses) {
        const std::string where = zam_remote::numericHost(address);
        // The first socket bound settles port_ for the rest: asked for port 0 and given 40001, the
        // next address is bound to 40001 as well.
        if (port_ != 0) {
            auto &port = address.address.ss_family == AF_INET
                             ? reinterpret_cast<sockaddr_in &>(address.address).sin_port
                             : reinterpret_cast<sockaddr_in6 &>(address.address).sin6_port;
            port = htons(port_);
        }
        kernel::UniqueFd fd(::socket(address.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        const int yes = 1;
        // A v6 socket beside others serves its own family only, so that each binds its own address.
        const bool v6only = address.address.ss_family == AF_INET6 && addresses.size() > 1;
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        // The chain stops at its first failing call, so errno tells of that one; the socket closes
        // as the turn ends.
        if (!fd || ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
            (v6only && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes) != 0) ||
            ::bind(fd.get(), reinterpret_cast<const sockaddr *>(&address.address), address.length) != 0 ||
            ::listen(fd.get(), SOMAXCONN) != 0 ||
            ::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&bound), &length) != 0) {
            failed += (failed.empty() ? "" : "; ") + where + ": " + std::strerror(errno);
            continue;
        }
        port_ = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in &>(bound).sin_port
                                                 : reinterpret_cast<sockaddr_in6 &>(bound).sin6_port);
        listeners_.push_back(std::move(fd));
    }
    if (listeners_.empty()) {
        error = failed.empty() ? "no address to listen on" : failed;
        return false;
    }
    // A name's other addresses still serve (a machine without IPv6 has no ::1).
    if (!failed.empty()) log_("cannot listen on " + failed + "; the other addresses serve");
    return true;
}

bool Doorkeeper::serve(int stopFd, std::chrono::milliseconds timeout, const HandOver &handOver) {
    std::vector<pollfd> polls{{stopFd, POLLIN, 0}};
    for (const kernel::UniqueFd &fd : listeners_) polls.push_back({fd.get(), POLLIN, 0});
    if (::poll(polls.data(), polls.size(), int(timeout.count())) < 0) return true; // a signal: look again
    // Looked at before the listeners, so that no further connection is taken in once a stop is
    // asked for.
    if (polls[0].revents) return false;
    for (size_t i = 1; i < polls.size(); ++i)
        if (polls[i].revents) acceptFrom(polls[i].fd, handOver);
    return true;
}

void Doorkeeper::acceptFrom(int listener, const HandOver &handOver) {
    // Connections beyond the cap stay in the backlog and keep the listener readable, so the next
    // poll returns at once.
    for (int n = 0; n < ACCEPTS_PER_WAKE; ++n) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        kernel::UniqueFd fd(
            ::accept4(listener, reinterpret_cast<sockaddr *>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) return;
            if (error == EINTR || error == ECONNABORTED) continue;
            if ((error == EMFILE || error == ENFILE) && reserve_) {
                // The reserve makes room for one: the connection is taken and closed at once.
                reserve_.reset();
                kernel::UniqueFd dropped(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
                dropped.reset();
                // If this open fails, reserve_ is empty, and the next shortage takes the general
                // branch below, which ends the round.
                reserve_ = kernel::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
                refused("a peer", std::string("out of descriptors (") + std::strerror(error) + ")");
                continue;
            }
            // Any other failure (memory, the network): the listener stays, and is tried at the next wake.
            refused("a peer", std::string("accept failed: ") + std::strerror(error));
            return;
        }
        const std::string peer = peerOf(address, length);
        switch (table_.admit(fd.get(), peer)) {
        case ConnectionTable::Verdict::Admitted: {
            const int yes = 1;
            ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            // Ownership leaves here, after admit has noted the inode. On a refusal fd keeps the
            // socket and closes it at the end of the turn.
            handOver(listener, fd.release());
            break;
        }
        case ConnectionTable::Verdict::AllFull:
            refused(peer, std::to_string(table_.bounds().inAll) + " connections held (max_connections)");
            break;
        case ConnectionTable::Verdict::PeerFull:
            refused(peer, std::to_string(table_.bounds().perPeer) +
                              " connections from that address (max_connections_per_peer)");
            break;
        }
    }
}

void Doorkeeper::refused(const std::string &peer, const std::string &why) {
    const auto now = std::chrono::steady_clock::now();
    // Refusals at 10.0, 10.2, 10.5 and 11.1 s give two lines: the first at once, the last with "2
    // more", since the two between were only counted. A count left over waits for the next
    // refusal.
    if (now - lastRefusalLine_ < REFUSAL_LINE_EVERY) {
        ++refusalsUnlogged_;
        return;
    }
    lastRefusalLine_ = now;
    const uint64_t quiet = std::exchange(refusalsUnlogged_, 0);
    log_("refused a connection from " + peer + ": " + why +
         (quiet ? " (and " + std::to_string(quiet) + " more refused since the last such line)" : ""));
}

} // namespace zamd
