// The socket calls of a network line over Winsock (socket.h).
//
// Winsock is started once for the process, on first use, and left running until the process
// ends (other parts of a host program may use it too; WSACleanup at exit would pull it from under
// them). Waits use select(): a connection that fails shows there in the exception set, which
// WSAPoll of older Windows versions does not report. Keep-alive: Windows sets the idle time and
// the interval (SIO_KEEPALIVE_VALS) but sends its own number of probes (10); TCP_MAXRT bounds the
// time data may stay unacknowledged, in seconds. Options the system (or wine) does not know are
// left at its defaults. Windows has no SIGPIPE: send() needs no flag.
#include "socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>


#include "socket_common.h"
#include "system_text_win32.h"

#if !defined(TCP_MAXRT)
#define TCP_MAXRT 5  // the option's number in the Windows SDK; older MinGW headers lack it
#endif

namespace kxsock {

namespace {

SOCKET socketOf(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

std::string lastError() { return kxwin32::errorText(static_cast<unsigned long>(WSAGetLastError())); }

bool started(std::string& why) {
    static const int rc = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (rc != 0) why = "WSAStartup: " + kxwin32::errorText(static_cast<unsigned long>(rc));
    return rc == 0;
}

timeval timeOut(int waitMs) {
    if (waitMs < 0) waitMs = 0;
    timeval t;
    t.tv_sec = waitMs / 1000;
    t.tv_usec = (waitMs % 1000) * 1000;
    return t;
}

// select() on one socket: > 0 ready (or, with `failed`, failed: in the exception set), 0 not
// within the wait, < 0 failed (WSAGetLastError).
int selectOne(SOCKET s, bool forWriting, int waitMs, bool* failed = nullptr) {
    fd_set ready;
    fd_set exceptions;
    FD_ZERO(&ready);
    FD_ZERO(&exceptions);
    FD_SET(s, &ready);
    FD_SET(s, &exceptions);
    timeval t = timeOut(waitMs);
    const int rc = ::select(0, forWriting ? nullptr : &ready, forWriting ? &ready : nullptr, &exceptions, &t);
    if (failed) *failed = rc > 0 && FD_ISSET(s, &exceptions);
    return rc;
}

Result awaitOne(SOCKET s, bool forWriting, int waitMs, std::string& why) {
    const int rc = selectOne(s, forWriting, waitMs);
    if (rc == SOCKET_ERROR) {
        why = "select: " + lastError();
        return Result::Failed;
    }
    return rc > 0 ? Result::Done : Result::NotYet;
}

void tune(SOCKET s, const Tuning& t) {
    const BOOL on = TRUE;
    (void)setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    (void)setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
    tcp_keepalive keep{};
    keep.onoff = 1;
    keep.keepalivetime = static_cast<ULONG>(t.keepIdleS) * 1000;
    keep.keepaliveinterval = static_cast<ULONG>(t.keepIntervalS) * 1000;
    DWORD returned = 0;
    (void)WSAIoctl(s, SIO_KEEPALIVE_VALS, &keep, sizeof keep, nullptr, 0, &returned, nullptr, nullptr);
    const DWORD maxRetransmitS = (t.userTimeoutMs + 999) / 1000;
    (void)setsockopt(s, IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char*>(&maxRetransmitS), sizeof maxRetransmitS);
    // Every segment acknowledged at once (Windows 8 and later; see Socket::acknowledgeNow).
    DWORD everySegment = 1;
    (void)WSAIoctl(s, SIO_TCP_SET_ACK_FREQUENCY, &everySegment, sizeof everySegment, nullptr, 0, &returned, nullptr,
                   nullptr);
}

bool parseAddress(int family, const std::string& text, void* out) {
    std::string why;
    return started(why) && inet_pton(family, text.c_str(), out) == 1;
}

}  // namespace

bool isIPv4Address(const std::string& text) {
    in_addr a{};
    return parseAddress(AF_INET, text, &a);
}

bool isIPv6Address(const std::string& text) {
    in6_addr a{};
    return parseAddress(AF_INET6, text, &a);
}

bool resolve(const std::string& host, std::uint16_t port, bool numeric, std::vector<Endpoint>& out,
             std::string& why) {
    if (!started(why)) return false;
    const int rc = common::lookUp(host, port, numeric, out);
    if (rc != 0) why = kxwin32::errorText(static_cast<unsigned long>(rc));
    return rc == 0;
}

Result Socket::connect(const Endpoint& to, const Tuning& tuning, std::string& why) {
    close();
    if (!started(why)) return Result::Failed;
    const auto* address = reinterpret_cast<const sockaddr*>(to.address);
    const SOCKET s = ::socket(address->sa_family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        why = "socket: " + lastError();
        return Result::Failed;
    }
    handle_ = static_cast<std::intptr_t>(s);
    u_long nonBlocking = 1;
    if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        why = "ioctlsocket: " + lastError();
        close();
        return Result::Failed;
    }
    tune(s, tuning);
    if (::connect(s, address, static_cast<int>(to.length)) == 0) return Result::Done;
    if (WSAGetLastError() == WSAEWOULDBLOCK) return Result::NotYet;
    why = lastError();
    close();
    return Result::Failed;
}

Result Socket::awaitConnect(int waitMs, std::string& why) {
    const SOCKET s = socketOf(handle_);
    bool failed = false;
    const int rc = selectOne(s, true, waitMs, &failed);
    if (rc == SOCKET_ERROR) {
        why = "select: " + lastError();
        return Result::Failed;
    }
    if (rc == 0) return Result::NotYet;
    int err = 0;
    int len = sizeof err;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) err = WSAGetLastError();
    if (err == 0 && !failed) return Result::Done;
    why = kxwin32::errorText(static_cast<unsigned long>(err != 0 ? err : WSAECONNREFUSED));
    return Result::Failed;
}

Result Socket::awaitReadable(int waitMs, std::string& why) { return awaitOne(socketOf(handle_), false, waitMs, why); }

Result Socket::awaitWritable(int waitMs, std::string& why) { return awaitOne(socketOf(handle_), true, waitMs, why); }

Result Socket::send(const unsigned char* bytes, std::size_t count, std::size_t& sent, std::string& why) {
    sent = 0;
    const int chunk = count > 0x40000000 ? 0x40000000 : static_cast<int>(count);
    const int n = ::send(socketOf(handle_), reinterpret_cast<const char*>(bytes), chunk, 0);
    if (n > 0) {
        sent = static_cast<std::size_t>(n);
        return Result::Done;
    }
    if (n == 0 || WSAGetLastError() == WSAEWOULDBLOCK) return Result::NotYet;
    why = lastError();
    return Result::Failed;
}

Result Socket::receive(unsigned char* buffer, std::size_t max, std::size_t& got, std::string& why) {
    got = 0;
    const int chunk = max > 0x40000000 ? 0x40000000 : static_cast<int>(max);
    const int n = ::recv(socketOf(handle_), reinterpret_cast<char*>(buffer), chunk, 0);
    if (n > 0) {
        got = static_cast<std::size_t>(n);
        return Result::Done;
    }
    if (n == 0) return Result::Closed;
    if (WSAGetLastError() == WSAEWOULDBLOCK) return Result::NotYet;
    why = lastError();
    return Result::Failed;
}

// Windows has no per-receive switch: an acknowledgement for every segment was asked once, when
// the socket was made (tune).
void Socket::acknowledgeNow() {}

void Socket::close() {
    if (handle_ != kNoHandle) ::closesocket(socketOf(handle_));
    handle_ = kNoHandle;
}

Socket Socket::listenOnLoopback(bool ipv6, std::uint16_t port, std::uint16_t& bound, std::string& why) {
    if (!started(why)) return Socket();
    const SOCKET s = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        why = "socket: " + lastError();
        return Socket();
    }
    Socket listener(static_cast<std::intptr_t>(s));
    u_long nonBlocking = 1;
    const BOOL on = TRUE;
    (void)setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_storage a;
    int len = static_cast<int>(common::loopback(ipv6, port, a));
    if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(s, 4) != 0 || ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        why = lastError();
        return Socket();
    }
    bound = common::portOf(a);
    return listener;
}

// An accepted socket is non-blocking like its listener.
Socket Socket::accept(int waitMs, std::string& why) {
    if (awaitReadable(waitMs, why) != Result::Done) return Socket();
    const SOCKET s = ::accept(socketOf(handle_), nullptr, nullptr);
    if (s == INVALID_SOCKET) why = lastError();
    return s == INVALID_SOCKET ? Socket() : Socket(static_cast<std::intptr_t>(s));
}

}  // namespace kxsock
