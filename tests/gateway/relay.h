// A loopback TCP relay in front of the test's broker that the test can make stop reading from
// its client (the gateway) and read again, or drop, as a broker that hangs or a network that
// stalls would. Its receive buffer is small (set on the listening socket, so that the window it
// offers is small from the first packet on): a client's socket fills after a few tens of
// kilobytes instead of megabytes. Its port is free and its own; one connection at a time (a new
// one replaces the one before, as the broker itself would take over the session).
#ifndef GATEWAY_TESTS_RELAY_H
#define GATEWAY_TESTS_RELAY_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace gatewaytest {

class Relay {
public:
    // `segment`: the largest segment the relay takes (88, the least, by default).
    explicit Relay(int upstreamPort, int receiveBuffer = 2048, int segment = 88);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    int port() const { return port_; }
    // Whose bytes: the client's (to the broker) or the broker's (to the client).
    enum class From { Client, Broker };
    // Stops reading what `from` sends on the connection carried now (the other way goes on);
    // returns once the relay reads no more of it. A new connection is read both ways again.
    void stall(From from = From::Client);
    void resume(From from = From::Client);
    // Ends the connection: reset towards the client, so that what it sent and the relay did not
    // read is gone; closed towards the broker. Returns once done.
    void drop();
    // The client's port of the connection carried now; 0 while there is none.
    int clientPort();
    // Connections taken so far.
    int accepted();
    // Waits (bounded) until `n` connections have been taken and the last one is carried.
    bool waitAccepted(int n, std::chrono::milliseconds guard);
    // Bytes passed on from the client to the broker so far.
    std::uint64_t relayed();

private:
    void run();
    // Applies what stall(), resume() and drop() asked for; the state the next poll uses.
    bool applyRequests();
    void closeSession(bool reset);
    // Makes the change (under mutex_) and waits until the relay's thread goes by it.
    void request(const std::function<void()>& change);

    int upstream_;
    int listen_ = -1;
    int port_ = 0;
    int control_[2] = {-1, -1};  // a pipe that wakes the relay's thread
    int client_ = -1, server_ = -1;  // the relay's thread only
    bool readClient_ = true, readBroker_ = true;  // the relay's thread only
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stalled_[2] = {false, false};  // by From
    bool dropWanted_ = false, stop_ = false;
    std::uint64_t asked_ = 0, applied_ = 0;  // requests made and applied
    int clientPort_ = 0;
    int accepted_ = 0;
    std::uint64_t relayed_ = 0;
    std::thread thread_;
};

// What the kernel holds for one TCP socket on 127.0.0.1 (the sock_diag view, as `ss -tmi` shows
// it), found by its local and remote ports.
struct SocketQueue {
    bool found = false;
    std::uint32_t unacknowledged = 0;  // written by the program and not acknowledged by the peer
    std::uint32_t notSent = 0;         // of that, not sent yet (the peer's window is closed)
    std::uint32_t unread = 0;          // received and not read by the program
    std::uint32_t queuedMemory = 0;    // what the send queue takes of the send buffer
    std::uint32_t sendBuffer = 0;      // its size: a write finds the socket full from here on
    std::uint32_t mss = 0;
    // The send queue has taken the buffer: a write adds at most what its last segment still
    // has room for, and a non-blocking write then gets EAGAIN.
    bool full() const { return found && queuedMemory >= sendBuffer; }
};
SocketQueue socketQueue(int localPort, int remotePort);

}  // namespace gatewaytest

#endif
