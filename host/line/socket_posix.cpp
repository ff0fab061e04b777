// The socket calls of a network line over BSD sockets (socket.h).
#include "socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform.h"
#include "serial_line.h"
#include "socket_common.h"

namespace kxsock {

namespace {

// Socket keeps its handle as an intptr_t, wide enough for a Winsock SOCKET too; descriptors stored
// here were ints, so the cast back loses nothing.
int fdOf(std::intptr_t handle) { return static_cast<int>(handle); }

// poll() on one descriptor for at most `waitMs`, again after a signal for the time that is left:
// > 0 ready, 0 not within the wait, < 0 failed (errno).
int pollOne(int fd, short events, int waitMs) {
    // The deadline is fixed before the loop, so repeated signals cannot stretch the wait. A
    // negative `waitMs` counts as 0; handed to poll() as it is, it would mean waiting without
    // limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs < 0 ? 0 : waitMs);
    for (;;) {
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, kxRemainingMs(deadline));
        if (rc >= 0 || errno != EINTR) return rc;
    }
}

// Done also covers an error or a hang-up on the descriptor: poll() reports POLLERR and POLLHUP
// unasked. The caller learns which it was from the call that follows (SO_ERROR, send or recv).
Result awaitOne(int fd, short events, int waitMs, std::string& why) {
    const int rc = pollOne(fd, events, waitMs);
    if (rc < 0) {
        why = "poll: " + kxErrnoText(errno);
        return Result::Failed;
    }
    return rc > 0 ? Result::Done : Result::NotYet;
}

// Results are ignored on purpose: a system that refuses one of these options still gets a working
// connection with its own default. `(void)t` is for systems that define neither of the option
// groups.
void tune(int fd, const Tuning& t) {
    const int on = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
#if defined(TCP_KEEPIDLE)
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &t.keepIdleS, sizeof t.keepIdleS);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &t.keepIntervalS, sizeof t.keepIntervalS);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &t.keepCount, sizeof t.keepCount);
#endif
#if defined(TCP_USER_TIMEOUT)
    (void)setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &t.userTimeoutMs, sizeof t.userTimeoutMs);
#endif
    (void)t;
}

}  // namespace

bool isIPv4Address(const std::string& text) {
    in_addr a{};
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool isIPv6Address(const std::string& text) {
    in6_addr a{};
    return inet_pton(AF_INET6, text.c_str(), &a) == 1;
}

bool resolve(const std::string& host, std::uint16_t port, bool numeric, std::vector<Endpoint>& out,
             std::string& why) {
    const int rc = common::lookUp(host, port, numeric, out);
    // For EAI_SYSTEM the real reason is in errno, and gai_strerror would only name a system error.
    if (rc != 0) why = rc == EAI_SYSTEM ? kxErrnoText(errno) : gai_strerror(rc);
    return rc == 0;
}

// Done: connected at once. NotYet: the attempt is under way, the handle is kept and awaitConnect()
// tells the outcome. After Failed no handle is left. An earlier connection of this object is
// dropped first in every case.
Result Socket::connect(const Endpoint& to, const Tuning& tuning, std::string& why) {
    close();
    const auto* address = reinterpret_cast<const sockaddr*>(to.address);
    const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = "socket: " + kxErrnoText(errno);
        return Result::Failed;
    }
    tune(fd, tuning);
    // Must come before acknowledgeNow(), which works on handle_; from here on close() releases the
    // descriptor.
    handle_ = fd;
    acknowledgeNow();
    if (::connect(fd, address, static_cast<socklen_t>(to.length)) == 0) return Result::Done;
    // A signal does not cancel a connection attempt: it goes on in the background as with
    // EINPROGRESS, and a second connect() would only report that one is running.
    if (errno == EINPROGRESS || errno == EINTR) return Result::NotYet;
    // The text is made before close(), which may change errno.
    why = kxErrnoText(errno);
    close();
    return Result::Failed;
}

// Writable only means that the attempt has ended; SO_ERROR says how, 0 for connected or for
// instance ECONNREFUSED. Unlike in connect(), the handle stays open after Failed.
Result Socket::awaitConnect(int waitMs, std::string& why) {
    const Result r = awaitOne(fdOf(handle_), POLLOUT, waitMs, why);
    if (r != Result::Done) return r;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fdOf(handle_), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == 0) return Result::Done;
    why = kxErrnoText(err);
    return Result::Failed;
}

Result Socket::awaitReadable(int waitMs, std::string& why) { return awaitOne(fdOf(handle_), POLLIN, waitMs, why); }

Result Socket::awaitWritable(int waitMs, std::string& why) { return awaitOne(fdOf(handle_), POLLOUT, waitMs, why); }

// May take only part of the bytes: with 8 offered and `sent` 5, the caller has to send the last 3
// itself. MSG_NOSIGNAL turns a vanished peer into EPIPE; without it SIGPIPE would by default end
// the process.
Result Socket::send(const unsigned char* bytes, std::size_t count, std::size_t& sent, std::string& why) {
    sent = 0;
    for (;;) {
        const ssize_t n = ::send(fdOf(handle_), bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent = static_cast<std::size_t>(n);
            return Result::Done;
        }
        if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) return Result::NotYet;
        if (errno == EINTR) continue;
        why = kxErrnoText(errno);
        return Result::Failed;
    }
}

// `max` must not be 0: recv() would then return 0, which is read here as the peer having closed.
Result Socket::receive(unsigned char* buffer, std::size_t max, std::size_t& got, std::string& why) {
    got = 0;
    for (;;) {
        const ssize_t n = ::recv(fdOf(handle_), buffer, max, MSG_DONTWAIT);
        if (n > 0) {
            got = static_cast<std::size_t>(n);
            return Result::Done;
        }
        if (n == 0) return Result::Closed;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Result::NotYet;
        if (errno == EINTR) continue;
        why = kxErrnoText(errno);
        return Result::Failed;
    }
}

// Linux turns quick acknowledgements off again by itself, hence after every receive.
void Socket::acknowledgeNow() {
#if defined(TCP_QUICKACK)
    const int on = 1;
    (void)setsockopt(fdOf(handle_), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#endif
}

void Socket::close() {
    if (handle_ != kNoHandle) ::close(fdOf(handle_));
    handle_ = kNoHandle;
}

// With `port` 0 the system picks a free one; getsockname() reads it back into `a`, and `bound`
// gets it. `bound` is set on success only.
Socket Socket::listenOnLoopback(bool ipv6, std::uint16_t port, std::uint16_t& bound, std::string& why) {
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = "socket: " + kxErrnoText(errno);
        return Socket();
    }
    Socket listener(fd);
    const int on = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage a;
    socklen_t len = static_cast<socklen_t>(common::loopback(ipv6, port, a));
    // The chain stops at the first call that fails, so errno belongs to that one.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        why = kxErrnoText(errno);
        return Socket();
    }
    bound = common::portOf(a);
    return listener;
}

// An empty Socket with `why` untouched means that nobody connected within the wait. On Linux an
// accepted socket does not inherit the listener's non-blocking mode, hence the flags of accept4().
Socket Socket::accept(int waitMs, std::string& why) {
    if (awaitReadable(waitMs, why) != Result::Done) return Socket();
    const int fd = ::accept4(fdOf(handle_), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) why = kxErrnoText(errno);
    return fd < 0 ? Socket() : Socket(fd);
}

}  // namespace kxsock
