// `host:port` as zamd's listen and a remote board's address spell it, and the loopback rule
// of plain text, judged on every address a name resolves to (a name is only a name: one
// beginning "127." may resolve anywhere). Server and client both judge through here.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zam_remote {

struct HostPort {
    std::string host; // a name, an IPv4 address, or an IPv6 address without its brackets
    uint16_t port = 0;
};

// Splits `host:port` (`[IPv6]:port`); the port is 0 to 65535, digits only, and required.
// False with why when it is not such an address.
bool splitHostPort(const std::string &address, HostPort &out, std::string &why);

struct ResolvedAddress {
    sockaddr_storage address{};
    socklen_t length = 0;
};

// Every address `host` resolves to, for a stream socket on `port` (an empty host: none);
// false with why when it resolves to none.
using Resolver = bool (*)(const std::string &host, uint16_t port, std::vector<ResolvedAddress> &out, std::string &why);
bool resolveHost(const std::string &host, uint16_t port, std::vector<ResolvedAddress> &out, std::string &why);

// 127.0.0.0/8, ::1, and those as IPv4-mapped IPv6 addresses.
bool isLoopback(const ResolvedAddress &address);
// The address as text, IPv6 in brackets: "127.0.0.1", "[::1]".
std::string numericHost(const ResolvedAddress &address);

// Empty when `host` resolves, and every address it resolves to is on the loopback; else why
// not, naming the first address that is not.
std::string loopbackProblem(const std::string &host, uint16_t port, std::vector<ResolvedAddress> &resolved,
                            Resolver resolve = resolveHost);

} // namespace zam_remote
