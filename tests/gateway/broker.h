// A real mosquitto broker for one test: its own configuration in a temporary folder, a free
// loopback port, readiness checked by connecting, ended by its PID. Without persistence, so a
// restart forgets every retained message, as a broker that crashed would.
#ifndef GATEWAY_TESTS_BROKER_H
#define GATEWAY_TESTS_BROKER_H

#include <memory>
#include <string>

#include "gateway_support.h"

namespace gatewaytest {

struct BrokerTls {
    std::string cafile, certfile, keyfile;
};

class Broker {
public:
    // `tls`: a second listener with TLS on tlsPort(), the plain one stays for the test's clients.
    // `name`: its configuration and log are NAME.conf and NAME.log, so that several share a folder.
    explicit Broker(const TempDir& dir, const BrokerTls* tls = nullptr, const std::string& name = "mosquitto");
    ~Broker();

    int port() const { return port_; }
    int tlsPort() const { return tlsPort_; }
    void kill();     // SIGKILL: the broker is gone without a word
    void restart();  // on the same ports; after kill() it starts the broker again
    std::string log() const;

private:
    void launch();
    const TempDir& dir_;
    int port_;
    int tlsPort_ = 0;
    std::string name_;
    std::string config_;
    std::unique_ptr<Process> process_;
};

// A certificate authority and a broker certificate for 127.0.0.1, made with openssl in `dir`.
BrokerTls makeCertificates(const TempDir& dir);

}  // namespace gatewaytest

#endif
