// A broker that speaks MQTT 3.1.1 only: a loopback front of the test's mosquitto that answers an
// MQTT 5 CONNECT with "unsupported protocol version" (as a 3.1.1 broker does) and passes every
// 3.1.1 connection through, byte for byte, to mosquitto. Its port is free and its own.
#ifndef GATEWAY_TESTS_OLD_BROKER_H
#define GATEWAY_TESTS_OLD_BROKER_H

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace gatewaytest {

class OldBroker {
public:
    explicit OldBroker(int upstreamPort);
    ~OldBroker();
    OldBroker(const OldBroker&) = delete;
    OldBroker& operator=(const OldBroker&) = delete;

    int port() const { return port_; }
    int refusedV5() const { return refused_; }

private:
    void acceptLoop();
    void serve(int client);
    int upstream_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> refused_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> sessions_;
};

}  // namespace gatewaytest

#endif
