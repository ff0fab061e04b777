/*
 * Passes bytes between one client and a server on loopback, and lets a test stop the reading of
 * either side so that the sender's data piles up in the sockets. One thread owns the session's
 * sockets and does all the forwarding. Calls from the test change flags under the mutex, wake the
 * thread through a pipe and wait for its confirmation, so a stall is in force when the call
 * returns. Apart from the relay, socketQueue() asks the kernel how many bytes wait in one TCP
 * connection.
 */
#include "relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "loopback.h"

namespace gatewaytest {

Relay::Relay(int upstreamPort, int receiveBuffer, int segment) : upstream_(upstreamPort) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Before listen: a connection takes them over from the listening socket, and its first
    // answer offers the window and the segment size chosen from them. The client's send buffer
    // grows with the segment size it is offered: with the smallest segments it stays at a few
    // tens of kilobytes, where loopback's 64 KiB segments would let it grow to megabytes.
    ::setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    ::setsockopt(listen_, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    // The port stays 0, so bind picks a free one; getsockname reads it back for port_.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 4) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe2(control_, O_CLOEXEC) != 0) {
        ::close(listen_);
        throw std::runtime_error(std::string("relay: ") + std::strerror(errno));
    }
    port_ = ntohs(a.sin_port);
    // Started last, because run() uses the listening socket and the pipe at once.
    thread_ = std::thread([this] { run(); });
}

Relay::~Relay() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    // The thread sleeps in poll without a timeout; the byte wakes it, and applyRequests() then
    // sees stop_.
    const char c = 0;
    if (::write(control_[1], &c, 1) < 0) {
    }
    thread_.join();
    // Only after the join: until then the thread may be using these sockets.
    closeSession(false);
    ::close(listen_);
    ::close(control_[0]);
    ::close(control_[1]);
}

// Each request takes the next number and waits until applied_ has reached it: if two callers hold
// 7 and 8, setting applied_ to 8 releases both. The wait gives up the mutex, which the thread
// needs to apply the change. Not for the relay's own thread, which would wait for itself.
void Relay::request(const std::function<void()>& change) {
    std::unique_lock<std::mutex> lock(mutex_);
    change();
    const std::uint64_t mine = ++asked_;
    const char c = 0;
    if (::write(control_[1], &c, 1) < 0) {
    }
    changed_.wait(lock, [&] { return applied_ >= mine; });
}

void Relay::stall(From from) {
    request([&] { stalled_[static_cast<int>(from)] = true; });
}
void Relay::resume(From from) {
    request([&] { stalled_[static_cast<int>(from)] = false; });
}
void Relay::drop() {
    request([&] { dropWanted_ = true; });
}

int Relay::clientPort() {
    std::lock_guard<std::mutex> lock(mutex_);
    return clientPort_;
}

int Relay::accepted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
}

bool Relay::waitAccepted(int n, std::chrono::milliseconds guard) {
    std::unique_lock<std::mutex> lock(mutex_);
    // accepted_ only grows, so the port is checked too: it is 0 when that connection has already
    // been closed.
    return changed_.wait_for(lock, guard, [&] { return accepted_ >= n && clientPort_ != 0; });
}

std::uint64_t Relay::relayed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return relayed_;
}

// With `reset` the client sees a reset, while the server's side is closed in the ordinary way. It
// takes the mutex itself, so the caller must not hold it.
void Relay::closeSession(bool reset) {
    if (client_ >= 0) {
        if (reset) {
            // Closed with what it holds unread: the peer gets a reset, not an orderly end.
            const linger now{1, 0};
            ::setsockopt(client_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        }
        ::close(client_);
    }
    if (server_ >= 0) ::close(server_);
    client_ = server_ = -1;
    std::lock_guard<std::mutex> lock(mutex_);
    clientPort_ = 0;
    changed_.notify_all();
}

// Called before each poll, by the relay's thread. False means that the relay is to stop.
bool Relay::applyRequests() {
    bool drop = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return false;
        drop = dropWanted_;
        dropWanted_ = false;
    }
    // Outside the lock, because closeSession() takes the same mutex.
    if (drop) closeSession(true);
    std::lock_guard<std::mutex> lock(mutex_);
    // From here until the next call the thread reads a side only when it is not stalled.
    readClient_ = !stalled_[static_cast<int>(From::Client)];
    readBroker_ = !stalled_[static_cast<int>(From::Broker)];
    applied_ = asked_;
    changed_.notify_all();
    return true;
}

void Relay::run() {
    char buffer[16384];
    while (applyRequests()) {
        // poll skips negative descriptors, so a stalled side, or one without a session, is not
        // watched. Its bytes stay in the receive buffer until that is full and TCP holds the
        // sender back. The end of a stalled connection goes unnoticed as well until it is read
        // again.
        pollfd p[4] = {{control_[0], POLLIN, 0}, {listen_, POLLIN, 0}, {readBroker_ ? server_ : -1, POLLIN, 0},
                       {readClient_ ? client_ : -1, POLLIN, 0}};
        if (::poll(p, 4, -1) < 0) continue;
        // One read may take the bytes of several requests; a single pass of applyRequests() then
        // serves them together.
        if (p[0].revents & POLLIN) {
            char drain[64];
            if (::read(control_[0], drain, sizeof drain) < 0) {
            }
            continue;  // apply it before anything else is read
        }
        if (p[1].revents & POLLIN) {
            const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            // One session at a time: a new client replaces the one before it, even if that is
            // still open.
            closeSession(false);
            const int s = connectLoopback(upstream_);
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            if (s < 0 || ::getpeername(c, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
                ::close(c);
                if (s >= 0) ::close(s);
                continue;
            }
            client_ = c;
            server_ = s;
            readClient_ = readBroker_ = true;
            // Locked only now, since closeSession() above needs the mutex.
            std::lock_guard<std::mutex> lock(mutex_);
            stalled_[0] = stalled_[1] = false;  // a stall is the connection's
            ++accepted_;
            clientPort_ = ntohs(peer.sin_port);
            changed_.notify_all();
            continue;
        }
        // Any event counts, not only POLLIN: after a hangup or an error, recv gives 0 or -1, and
        // the session is closed.
        if (p[2].revents) {
            const ssize_t n = ::recv(server_, buffer, sizeof buffer, 0);
            if (n <= 0 || !sendAll(client_, std::string(buffer, static_cast<std::size_t>(n)))) {
                closeSession(false);
                // Both sockets are closed now, so the results that poll gave for the client's side
                // must not be used any more.
                continue;
            }
        }
        if (p[3].revents) {
            const ssize_t n = ::recv(client_, buffer, sizeof buffer, 0);
            if (n <= 0 || !sendAll(server_, std::string(buffer, static_cast<std::size_t>(n)))) {
                closeSession(false);
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            // Counts only what went from the client to the server, and only after it was sent on.
            relayed_ += static_cast<std::uint64_t>(n);
        }
    }
}

// Asks the kernel about the socket whose own port is `localPort`; the other end of the same
// connection is found with the ports swapped. If anything fails, `found` keeps its initial value.
SocketQueue socketQueue(int localPort, int remotePort) {
    SocketQueue q;
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return q;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, looked up by its address pair
    ask.body.sdiag_family = AF_INET;
    ask.body.sdiag_protocol = IPPROTO_TCP;
    ask.body.idiag_states = ~0u;
    // Extensions are numbered from 1 and their bits from 0, hence the - 1.
    ask.body.idiag_ext = (1u << (INET_DIAG_INFO - 1)) | (1u << (INET_DIAG_SKMEMINFO - 1));
    ask.body.id.idiag_sport = htons(static_cast<uint16_t>(localPort));
    ask.body.id.idiag_dport = htons(static_cast<uint16_t>(remotePort));
    ask.body.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
    ask.body.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
    // No cookie is known, so the addresses and ports alone pick the socket.
    ask.body.id.idiag_cookie[0] = ask.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    alignas(nlmsghdr) char answer[8192];
    ssize_t n = -1;
    if (::send(fd, &ask, sizeof ask, 0) == static_cast<ssize_t>(sizeof ask)) n = ::recv(fd, answer, sizeof answer, 0);
    ::close(fd);
    const auto* h = reinterpret_cast<const nlmsghdr*>(answer);
    if (n < static_cast<ssize_t>(sizeof *h) || !NLMSG_OK(h, static_cast<unsigned>(n)) ||
        h->nlmsg_type != SOCK_DIAG_BY_FAMILY)
        return q;  // NLMSG_ERROR: no such socket
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    q.found = true;
    // For a connected TCP socket this includes bytes not sent yet as well as those sent without an
    // acknowledgement; notSent below is the first part alone.
    q.unacknowledged = m->idiag_wqueue;
    q.unread = m->idiag_rqueue;
    // What remains of the message after its fixed part: the attributes, which the loop walks
    // through by their own lengths.
    int left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
    for (const auto* a = reinterpret_cast<const rtattr*>(m + 1); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
        const std::size_t size = RTA_PAYLOAD(a);
        if (a->rta_type == INET_DIAG_SKMEMINFO && size >= sizeof(std::uint32_t) * SK_MEMINFO_VARS) {
            std::uint32_t mem[SK_MEMINFO_VARS];
            std::memcpy(mem, RTA_DATA(a), sizeof mem);
            q.queuedMemory = mem[SK_MEMINFO_WMEM_QUEUED];
            q.sendBuffer = mem[SK_MEMINFO_SNDBUF];
        } else if (a->rta_type == INET_DIAG_INFO) {
            tcp_info info{};
            // The kernel's structure may be shorter or longer than the header's. The smaller size
            // is copied, and fields that the kernel does not know stay 0.
            std::memcpy(&info, RTA_DATA(a), std::min(size, sizeof info));
            q.notSent = info.tcpi_notsent_bytes;
            q.mss = info.tcpi_snd_mss;
        }
    }
    return q;
}

}  // namespace gatewaytest
