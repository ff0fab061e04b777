/*
 * Plays the server side of a loopback connection with two sockets, a listener and the one accepted
 * connection. The constructor listens at once, so a client can connect before accept() is called,
 * but accept() has to come before send() and the receive calls. Sending throws when it cannot
 * finish, whereas receiving returns whatever came, so the caller must compare the result with what
 * it expected.
 */
#include "tcp_peer.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "serial_line.h"

namespace kxtest {

namespace {
using Clock = std::chrono::steady_clock;
using kxsock::Result;
constexpr auto kWait = std::chrono::seconds(5);
constexpr int kWaitMs = static_cast<int>(std::chrono::milliseconds(kWait).count());
}  // namespace

TcpPeer::TcpPeer(bool ipv6) : ipv6_(ipv6) { listen(); }

TcpPeer::~TcpPeer() {
    closeConnection();
    stopListening();
}

std::string TcpPeer::url(const std::string& scheme) const {
    return scheme + (ipv6_ ? "://[::1]:" : "://127.0.0.1:") + std::to_string(port_);
}

void TcpPeer::listen() {
    if (listener_.isOpen()) return;
    std::string why;
    // port_ goes in as the wanted port and comes back as the bound one: 0 on the first call, so
    // the system picks a free port, and that same number after stopListening(), which keeps
    // earlier url() strings usable.
    listener_ = kxsock::Socket::listenOnLoopback(ipv6_, port_, port_, why);
    if (!listener_.isOpen()) throw std::runtime_error("test peer cannot listen: " + why);
}

void TcpPeer::stopListening() { listener_.close(); }

bool TcpPeer::accept() {
    closeConnection();
    std::string why;
    conn_ = listener_.accept(kWaitMs, why);
    return conn_.isOpen();
}

void TcpPeer::send(const Bytes& bytes) {
    std::size_t done = 0;
    const auto deadline = Clock::now() + kWait;
    while (done < bytes.size()) {
        std::size_t sent = 0;
        std::string why;
        const Result r = conn_.send(bytes.data() + done, bytes.size() - done, sent, why);
        if (r == Result::Done) {
            done += sent;
            continue;
        }
        // The deadline covers the whole call, not each piece.
        if (r == Result::NotYet && kxRemainingMs(deadline) > 0) {
            conn_.awaitWritable(kxRemainingMs(deadline), why);
            continue;
        }
        throw std::runtime_error("test peer cannot send: " + (why.empty() ? std::string("no room") : why));
    }
}

// Receives until `enough` says so or 5 s passed (or the connection ended).
template <typename Enough>
static Bytes receiveWhile(kxsock::Socket& conn, Enough enough, std::size_t limit) {
    Bytes out;
    const auto deadline = Clock::now() + kWait;
    while (!enough(out) && Clock::now() < deadline) {
        std::string why;
        if (conn.awaitReadable(20, why) != Result::Done) continue;
        unsigned char buf[4096];
        std::size_t n = 0;
        // receive(4) with 3 bytes in hand asks for 1, so later bytes stay in the socket for the
        // next call. receiveUntil() sets no such limit and may return bytes beyond the pattern.
        const Result r = conn.receive(buf, std::min(sizeof buf, limit - out.size()), n, why);
        if (r == Result::NotYet) continue;
        if (r != Result::Done) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

Bytes TcpPeer::receive(std::size_t count) {
    return receiveWhile(conn_, [count](const Bytes& got) { return got.size() >= count; }, count);
}

Bytes TcpPeer::receiveUntil(const Bytes& pattern) {
    return receiveWhile(
        conn_,
        [&pattern](const Bytes& got) {
            return std::search(got.begin(), got.end(), pattern.begin(), pattern.end()) != got.end();
        },
        static_cast<std::size_t>(-1));
}

void TcpPeer::closeConnection() { conn_.close(); }

}  // namespace kxtest
