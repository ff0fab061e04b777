// Inside the host runtime: what BSD sockets and Winsock spell alike, shared by socket_posix.cpp
// and socket_win32.cpp. Include it after the system's socket headers (<netdb.h> and
// <netinet/in.h>, or <winsock2.h> and <ws2tcpip.h>): it names their types.
#ifndef KX_HOST_SOCKET_COMMON_H
#define KX_HOST_SOCKET_COMMON_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "socket.h"

namespace kxsock {
namespace common {

// getaddrinfo for stream connections to `host` (`numeric`: an address, no look-up) at `port`;
// the addresses go to `out` in its order. Returns getaddrinfo's code (0: found).
inline int lookUp(const std::string& host, std::uint16_t port, bool numeric, std::vector<Endpoint>& out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (numeric ? AI_NUMERICHOST : 0);
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) return rc;
    for (const addrinfo* i = found; i; i = i->ai_next) {
        if (i->ai_addrlen > sizeof(Endpoint::address)) continue;
        Endpoint e;
        std::memcpy(e.address, i->ai_addr, i->ai_addrlen);
        e.length = i->ai_addrlen;
        out.push_back(e);
    }
    freeaddrinfo(found);
    return 0;
}

// The loopback address (127.0.0.1 or ::1) at `port`; returns its length.
inline std::size_t loopback(bool ipv6, std::uint16_t port, sockaddr_storage& a) {
    a = sockaddr_storage{};
    if (ipv6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
        a6->sin6_family = AF_INET6;
        a6->sin6_addr = in6addr_loopback;
        a6->sin6_port = htons(port);
        return sizeof *a6;
    }
    auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a4->sin_port = htons(port);
    return sizeof *a4;
}

inline std::uint16_t portOf(const sockaddr_storage& a) {
    return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port
                                         : reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
}

}  // namespace common
}  // namespace kxsock

#endif
