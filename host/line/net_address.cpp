// Parsing "scheme://HOST:PORT" (net_address.h).
#include "net_address.h"

#include <cctype>

#include "socket.h"

namespace {

constexpr std::size_t kMaxHostName = 253;  // the longest DNS name

bool isNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

bool looksLikeIPv4(const std::string& host) {
    for (char c : host)
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.') return false;
    return true;
}

// The result is false every time, so a caller can set the message and leave in one return
// statement.
bool fail(std::string& why, const std::string& what, const std::string& scheme) {
    why = "malformed address: " + what + " (write " + scheme + "://HOST:PORT)";
    return false;
}

}  // namespace

bool kxParseNetAddress(const std::string& text, KXNetAddress& out, std::string& why) {
    const std::string::size_type sep = text.find("://");
    // Position 0 means an empty scheme, as in "://host:1". There is none to quote in the hint yet,
    // so "tcp" stands in.
    if (sep == std::string::npos || sep == 0) return fail(why, "no scheme", "tcp");
    const std::string scheme = text.substr(0, sep);
    const std::string rest = text.substr(sep + 3);

    std::string host;
    std::string::size_type afterHost;
    bool numeric = false;
    if (!rest.empty() && rest[0] == '[') {
        const std::string::size_type close = rest.find(']');
        if (close == std::string::npos) return fail(why, "'[' without ']' around the IPv6 address", scheme);
        // The bracket is at index 0, so close - 1 characters lie between the two: "[::1]:4001" has
        // close = 4, giving the host "::1" and afterHost = 5.
        host = rest.substr(1, close - 1);
        if (host.empty() || !kxsock::isIPv6Address(host))
            return fail(why, "'" + host + "' is not an IPv6 address", scheme);
        numeric = true;
        afterHost = close + 1;
    } else {
        // Without a colon this is npos: substr then takes all of the rest as the host, and the
        // missing port is reported after the host checks.
        afterHost = rest.find(':');
        host = rest.substr(0, afterHost);
        if (afterHost != std::string::npos && rest.find(':', afterHost + 1) != std::string::npos)
            return fail(why, "an IPv6 address goes in brackets, e.g. [::1]:4001", scheme);
        if (host.empty()) return fail(why, "no host", scheme);
        if (host.size() > kMaxHostName) return fail(why, "host name longer than 253 characters", scheme);
        for (char c : host)
            if (!isNameChar(c)) return fail(why, "'" + host + "' is not a host name or address", scheme);
        if (looksLikeIPv4(host)) {
            if (!kxsock::isIPv4Address(host))
                return fail(why, "'" + host + "' is not an IPv4 address", scheme);
            numeric = true;
        }
    }

    // Both forms of host meet here. "[::1]4001" fails with "4001" as the unexpected text, "[::1]"
    // with no port.
    if (afterHost == std::string::npos || afterHost >= rest.size() || rest[afterHost] != ':')
        return fail(why, afterHost < rest.size() ? "unexpected '" + rest.substr(afterHost) + "' after the host"
                                                 : std::string("no port"),
                    scheme);
    const std::string portText = rest.substr(afterHost + 1);
    if (portText.empty()) return fail(why, "no port", scheme);
    unsigned long port = 0;
    for (char c : portText) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return fail(why, "port '" + portText + "' is not a number", scheme);
        port = port * 10 + static_cast<unsigned long>(c - '0');
        // Leaving at the first value above 65535 keeps a long run of digits from overflowing and
        // wrapping back into the valid range. Leading zeros do no harm: "0080" gives 80.
        if (port > 65535) break;
    }
    if (port == 0 || port > 65535) return fail(why, "port '" + portText + "' is not within 1..65535", scheme);

    // The result is filled in only after all checks have passed, so a failed parse leaves the
    // caller's old values untouched.
    out.scheme = scheme;
    out.host = host;
    out.port = static_cast<std::uint16_t>(port);
    out.numeric = numeric;
    return true;
}
