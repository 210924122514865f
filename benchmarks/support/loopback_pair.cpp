/*
 * Builds both ends in the calling thread: a listener on a port the kernel picks holds the finished
 * connection in its backlog of one, so the blocking connect returns before accept4 runs.
 */
#include "loopback_pair.h"

#include <netinet/in.h>
#include <sys/socket.h>

namespace bench_report {

bool tcpLoopbackPair(kernel::UniqueFd &client, kernel::UniqueFd &server) {
    kernel::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 0 was bound, so getsockname must write the chosen port into `address` before connect
    // uses it.
    if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return false;
    client = kernel::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!client || ::connect(client.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) return false;
    server = kernel::UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return bool(server);
}

} // namespace bench_report
