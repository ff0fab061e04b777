#include "tcp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace kxtest {

namespace {
using Clock = std::chrono::steady_clock;
constexpr auto kWait = std::chrono::seconds(5);
}  // namespace

TcpPeer::TcpPeer() { listen(); }

TcpPeer::~TcpPeer() {
    closeConnection();
    stopListening();
}

std::string TcpPeer::url(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
}

void TcpPeer::listen() {
    if (listener_ >= 0) return;
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error(std::string("test peer cannot listen: ") + std::strerror(errno));
    port_ = ntohs(a.sin_port);
}

void TcpPeer::stopListening() {
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
}

bool TcpPeer::accept() {
    closeConnection();
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) <= 0) return false;
    conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
}

void TcpPeer::send(const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(conn_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error(std::string("test peer cannot send: ") + std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
}

Bytes TcpPeer::receive(std::size_t count) {
    Bytes out;
    const auto deadline = Clock::now() + kWait;
    while (out.size() < count && Clock::now() < deadline) {
        pollfd p{conn_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        unsigned char buf[4096];
        const ssize_t n = ::recv(conn_, buf, std::min(sizeof buf, count - out.size()), 0);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

Bytes TcpPeer::receiveUntil(const Bytes& pattern) {
    Bytes out;
    const auto deadline = Clock::now() + kWait;
    while (std::search(out.begin(), out.end(), pattern.begin(), pattern.end()) == out.end() &&
           Clock::now() < deadline) {
        pollfd p{conn_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        unsigned char buf[4096];
        const ssize_t n = ::recv(conn_, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

void TcpPeer::closeConnection() {
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
}

}  // namespace kxtest
