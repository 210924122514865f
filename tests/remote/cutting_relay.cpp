/*
 * Passes TCP bytes between loopback clients and a target port, and can break one chosen connection
 * on purpose. An acceptor thread pairs each client with a new connection to the target and gives
 * the pair a thread of its own. Those threads use plain descriptor numbers, which stay valid
 * because sockets_ keeps every socket until the relay is destroyed.
 */
#include "cutting_relay.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace remote_test {

namespace {

constexpr int POLL_MS = 20; // how soon a relay sees the test stop it

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(port));
    return address;
}

} // namespace

CuttingRelay::CuttingRelay(int targetPort)
    : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), targetPort_(targetPort) {
    // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back.
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 64) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return;
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

CuttingRelay::~CuttingRelay() {
    stopping_ = true;
    // The acceptor is joined first, so no socket or thread can be added after the sweep below.
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> relays;
    {
        std::lock_guard lock(mutex_);
        // Wakes threads blocked in send or recv, which would not look at stopping_.
        for (const kernel::UniqueFd &socket : sockets_) ::shutdown(socket.get(), SHUT_RDWR);
        relays.swap(relays_);
    }
    for (std::thread &relay : relays) relay.join();
}

void CuttingRelay::acceptLoop() {
    while (!stopping_) {
        pollfd ready{listener_.get(), POLLIN, 0};
        if (::poll(&ready, 1, POLL_MS) <= 0) continue;
        kernel::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        kernel::UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_in target = loopback(targetPort_);
        if (!client || !server ||
            ::connect(server.get(), reinterpret_cast<const sockaddr *>(&target), sizeof target) != 0)
            continue;
        std::lock_guard lock(mutex_);
        const int c = client.get(), s = server.get();
        sockets_.push_back(std::move(client));
        sockets_.push_back(std::move(server));
        // The index is taken here, in the acceptor's thread, so it follows accept order; a client
        // whose target connection failed uses none up.
        relays_.emplace_back([this, index = accepted_++, c, s] { relay(index, c, s); });
    }
}

// Both ways until either side closes, the test cuts it or the relay stops; the sockets are
// closed with the relay.
void CuttingRelay::relay(size_t index, int client, int server) {
    char buffer[1 << 16];
    uint64_t toClient = 0;
    pollfd ends[] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    while (!stopping_) {
        // Checked between buffers, so the cut can come late: with a limit of 100000 and two full
        // reads of 65536, it falls at 131072.
        if (index == cutIndex_ && toClient >= cutBytes_ && !cut_.exchange(true)) {
            ::shutdown(client, SHUT_RDWR);
            ::shutdown(server, SHUT_RDWR);
            return;
        }
        if (::poll(ends, 2, POLL_MS) <= 0) continue;
        for (int from = 0; from < 2; ++from) {
            if (!(ends[from].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::recv(ends[from].fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                ::shutdown(ends[1 - from].fd, SHUT_RDWR);
                return;
            }
            // send may take only part of the buffer, so the rest is offered again.
            for (ssize_t sent = 0; sent < n;) {
                const ssize_t m = ::send(ends[1 - from].fd, buffer + sent, size_t(n - sent), MSG_NOSIGNAL);
                if (m <= 0) return;
                sent += m;
            }
            if (from == 1) toClient += uint64_t(n);
        }
    }
}

} // namespace remote_test
