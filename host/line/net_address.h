// The address of a network line: "scheme://HOST:PORT", HOST a name, an IPv4 address or an IPv6
// address in brackets ("rfc2217://[fe80::1]:4001"). Parsed without touching the network.
#ifndef KX_HOST_NET_ADDRESS_H
#define KX_HOST_NET_ADDRESS_H

#include <cstdint>
#include <string>

struct KXNetAddress {
    std::string scheme;  // "tcp", "socket", "rfc2217"
    std::string host;    // name or address, without brackets
    std::uint16_t port = 0;
    bool numeric = false;  // host is an IPv4 or IPv6 address, not a name
};

// Parses `text`; on failure returns false and says what is wrong in `why`, e.g.
// "malformed address: no port (write tcp://HOST:PORT)".
bool kxParseNetAddress(const std::string& text, KXNetAddress& out, std::string& why);

#endif
