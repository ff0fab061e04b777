// Inside the host runtime: the few socket calls a network line needs, over the system's own
// sockets (socket_posix.cpp: BSD sockets; socket_win32.cpp: Winsock). What is said on a
// connection and when (serial_tcp.cpp) is the same everywhere; this is only the system's part.
//
// Every socket here is non-blocking: a call does what can be done now and says NotYet for the
// rest, and every wait is bounded by the caller's milliseconds. A `why` is the system's own text
// for what failed.
#ifndef KX_HOST_SOCKET_H
#define KX_HOST_SOCKET_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kxsock {

// One address a name resolved to, in the system's own form (a socket address).
struct Endpoint {
    unsigned char address[128] = {};  // room for any socket address (sockaddr_storage)
    std::size_t length = 0;
};

// Whether `text` is an IPv4 address in dotted form / an IPv6 address, as the system reads them.
bool isIPv4Address(const std::string& text);
bool isIPv6Address(const std::string& text);

// Resolves `host` (`numeric`: an address, no look-up) and `port` to the addresses of a stream
// connection, in the system's order of preference. False with the system's reason.
bool resolve(const std::string& host, std::uint16_t port, bool numeric, std::vector<Endpoint>& out,
             std::string& why);

// How a connection is kept watch of (see serial_tcp.cpp): keep-alive probes after `keepIdleS`
// idle seconds, `keepIntervalS` apart, `keepCount` of them (where the system lets the count be
// set), and the longest time data may stay unacknowledged.
struct Tuning {
    int keepIdleS = 0;
    int keepIntervalS = 0;
    int keepCount = 0;
    unsigned userTimeoutMs = 0;
};

enum class Result {
    Done,    // it happened (connected; readable; sent or received some bytes)
    NotYet,  // not within the wait / would block now
    Closed,  // the peer ended the connection (receive only)
    Failed,  // `why` says what the system reported
};

class Socket {
public:
    Socket() = default;
    ~Socket() { close(); }
    Socket(Socket&& other) noexcept : handle_(other.handle_) { other.handle_ = kNoHandle; }
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool isOpen() const { return handle_ != kNoHandle; }

    // A new socket for `to` (any earlier one is closed), without Nagle's delay (a telegram goes
    // out at once) and watched as `tuning` says, and starts connecting: Done when connected at
    // once, NotYet while in progress (awaitConnect), Failed.
    Result connect(const Endpoint& to, const Tuning& tuning, std::string& why);
    // Waits at most `waitMs` for the connection in progress: Done, NotYet, Failed.
    Result awaitConnect(int waitMs, std::string& why);
    // Waits at most `waitMs` until something can be received (data or the end of the
    // connection) / until there is room to send: Done, NotYet, Failed.
    Result awaitReadable(int waitMs, std::string& why);
    Result awaitWritable(int waitMs, std::string& why);
    // Sends what there is room for now: Done (`sent` > 0), NotYet (no room), Failed. Never
    // raises a signal when the peer is gone.
    Result send(const unsigned char* bytes, std::size_t count, std::size_t& sent, std::string& why);
    // Takes what has come: Done (`got` > 0), NotYet (nothing yet), Closed, Failed.
    Result receive(unsigned char* buffer, std::size_t max, std::size_t& got, std::string& why);
    // Acknowledges received data at once rather than after the system's delay, where the system
    // lets a program ask for that (repeat after every receive).
    void acknowledgeNow();
    void close();

    // A listener on the loopback address (IPv4 or IPv6) at `port`, 0 for a free one; `bound`
    // takes the port. Not open on failure. For tests and local tools, which play the far end.
    static Socket listenOnLoopback(bool ipv6, std::uint16_t port, std::uint16_t& bound, std::string& why);
    // Waits at most `waitMs` for a connection to this listener; not open if none came.
    Socket accept(int waitMs, std::string& why);

private:
    static constexpr std::intptr_t kNoHandle = -1;  // also Winsock's INVALID_SOCKET
    explicit Socket(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = kNoHandle;
};

inline Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.handle_;
        other.handle_ = kNoHandle;
    }
    return *this;
}

}  // namespace kxsock

#endif
