#include "host_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

namespace zam_remote {

bool splitHostPort(const std::string &address, HostPort &out, std::string &why) {
    std::string host;
    size_t colon = std::string::npos;
    if (!address.empty() && address.front() == '[') {
        const size_t end = address.find(']');
        if (end == std::string::npos || end + 1 >= address.size() || address[end + 1] != ':') {
            why = "not [IPv6]:port";
            return false;
        }
        host = address.substr(1, end - 1);
        colon = end + 1;
    } else {
        colon = address.find(':');
        if (colon == std::string::npos || address.find(':', colon + 1) != std::string::npos) {
            why = colon == std::string::npos ? "no port" : "not host:port (an IPv6 address goes in brackets)";
            return false;
        }
        host = address.substr(0, colon);
    }
    const std::string port = address.substr(colon + 1);
    if (host.empty()) {
        why = "no host";
        return false;
    }
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(port) > 65535) {
        why = port.empty() ? "no port" : "port '" + port + "' is not 0 to 65535";
        return false;
    }
    out = {host, uint16_t(std::stoul(port))};
    return true;
}

bool resolveHost(const std::string &host, uint16_t port, std::vector<ResolvedAddress> &out, std::string &why) {
    out.clear();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const int error = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (error != 0) {
        why = "'" + host + "' does not resolve: " + ::gai_strerror(error);
        return false;
    }
    for (const addrinfo *a = found; a; a = a->ai_next) {
        if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        ResolvedAddress r;
        std::memcpy(&r.address, a->ai_addr, a->ai_addrlen);
        r.length = a->ai_addrlen;
        out.push_back(r);
    }
    ::freeaddrinfo(found);
    if (out.empty()) why = "'" + host + "' resolves to no address";
    return !out.empty();
}

bool isLoopback(const ResolvedAddress &address) {
    if (address.address.ss_family == AF_INET) {
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(address.address);
        return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
    }
    if (address.address.ss_family == AF_INET6) {
        const in6_addr &v6 = reinterpret_cast<const sockaddr_in6 &>(address.address).sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

std::string numericHost(const ResolvedAddress &address) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (address.address.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(address.address).sin_addr, text, sizeof text);
        return text;
    }
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(address.address).sin6_addr, text, sizeof text);
    return std::string("[") + text + "]";
}

std::string loopbackProblem(const std::string &host, uint16_t port, std::vector<ResolvedAddress> &resolved,
                            Resolver resolve) {
    std::string why;
    if (!resolve(host, port, resolved, why)) return why;
    for (const ResolvedAddress &address : resolved)
        if (!isLoopback(address))
            return "'" + host + "' resolves to " + numericHost(address) + ", which is not on the loopback";
    return {};
}

} // namespace zam_remote
