// The far end of a network line for the tests: a loopback listener on a free port that accepts
// one connection at a time and sends and receives bytes on it. Every wait is bounded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kxtest {

using Bytes = std::vector<unsigned char>;

class TcpPeer {
public:
    TcpPeer();  // listening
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
    int listener_ = -1;
    int conn_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace kxtest
