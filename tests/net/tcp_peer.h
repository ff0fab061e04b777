// The far end of a network line for the tests: a loopback listener on a free port that accepts
// one connection at a time and sends and receives bytes on it. Every wait is bounded. Over the
// host's own socket layer (socket.h), so it runs wherever the network lines do.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "socket.h"

namespace kxtest {

using Bytes = std::vector<unsigned char>;

class TcpPeer {
public:
    // Listening on 127.0.0.1 (or ::1); throws std::runtime_error when that cannot be had.
    explicit TcpPeer(bool ipv6 = false);
    ~TcpPeer();
    TcpPeer(const TcpPeer&) = delete;
    TcpPeer& operator=(const TcpPeer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& scheme = "tcp") const;

    // Waits (at most 5 s) for the next connection; false if none came.
    bool accept();
    void send(const Bytes& bytes);
    // Receives until `count` bytes came or 5 s passed.
    Bytes receive(std::size_t count);
    // Receives until `pattern` was among the received bytes (or 5 s passed); returns all of them.
    Bytes receiveUntil(const Bytes& pattern);
    void closeConnection();
    // No listener: connections are refused until listen() is called again (same port).
    void stopListening();
    void listen();

private:
    bool ipv6_;
    kxsock::Socket listener_;
    kxsock::Socket conn_;
    std::uint16_t port_ = 0;
};

}  // namespace kxtest
