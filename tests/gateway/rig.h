// One gateway under test: a broker, simulated scales on pseudo-terminals, and scaled itself as a
// child process with a configuration generated for them. Everything lives in one temporary
// folder and ends with the rig, also when the test fails.
#ifndef GATEWAY_TESTS_RIG_H
#define GATEWAY_TESTS_RIG_H

#include <memory>
#include <string>
#include <vector>

#include "broker.h"
#include "gateway_support.h"
#include "old_broker.h"
#include "relay.h"
#include "xbpisim.h"

namespace gatewaytest {

struct RigOptions {
    int scales = 2;
    std::string token;       // [GATEWAY/HTTP] token
    std::string hosts;       // [GATEWAY/HTTP] hosts
    int commandTimeout = 0;  // [GATEWAY/MQTT] command-timeout, seconds; 0: the default
    int heartbeat = 0;       // [GATEWAY/MQTT] heartbeat, seconds; 0: the default
    bool tls = false;        // the gateway talks to the broker's TLS listener
    bool mqtt311 = false;    // the gateway's broker speaks MQTT 3.1.1 only (old_broker.h)
    std::string extra;       // more configuration lines, appended
    bool sharedLine = false; // all scales on one line (one simulator), scale numbers 1, 2, ...
    std::vector<int> rs485;  // scales on an RS485 line: their simulator echoes, their block says rs485
    std::vector<std::string> env;  // "NAME=value" for the gateway's environment
    int configured = -1;     // the first N scales stand in the configuration at the start; -1: all
    int brokers = 1;         // more than one: that many brokers, all in the url in their order
    std::vector<int> url;    // only these brokers (indexes) in the url at the start; empty: all
    bool relay = false;      // the gateway reaches the first broker (TLS or not) through a relay the test can stall
};

class Rig {
public:
    explicit Rig(const RigOptions& options = RigOptions());
    ~Rig();

    // The configuration for the scales `scales` (indexes), and the options' other settings.
    std::string configuration(const std::vector<int>& scales) const;
    // What configuration() names from now on: the brokers of the url (indexes; empty: all), and
    // the HTTP listen address ("": the rig's own port).
    void useBrokers(const std::vector<int>& brokers) { url_ = brokers; }
    void listenOn(const std::string& listen) { listen_ = listen; }
    // The heartbeat and command-timeout configuration() names from now on (seconds; 0: the default).
    void usePace(int heartbeat, int commandTimeout) {
        options_.heartbeat = heartbeat;
        options_.commandTimeout = commandTimeout;
    }
    // Replaces the gateway's configuration file (a reload reads it at SIGHUP).
    void writeConfiguration(const std::string& ini);
    // Starts scaled (again, after stop) with the generated configuration.
    void startGateway();
    // SIGTERM (or another signal) and the exit status; false when it did not end within the guard.
    bool stopGateway(int sig, int& status);

    Broker& broker(int i = 0) { return *brokers_[static_cast<std::size_t>(i)]; }
    Relay& relay() { return *relay_; }  // with RigOptions::relay
    xbpisim::Simulator& sim(int i) { return *sims_[static_cast<std::size_t>(i)]; }
    // Scale i's controls, on its own line or on the shared one.
    xbpisim::ScaleControl scale(int i) {
        return options_.sharedLine ? sims_.front()->scale(static_cast<uint8_t>(i + 1)) : xbpisim::ScaleControl(sim(i));
    }
    std::string scaleName(int i) const { return "filler" + std::to_string(i + 1); }
    std::string topic(int i, const std::string& leaf) const { return "scales/line1/" + scaleName(i) + "/" + leaf; }
    int httpPort() const { return httpPort_; }
    const TempDir& dir() const { return dir_; }
    std::string gatewayLog() const { return readFile(dir_.file("scaled.log")) + readFile(dir_.file("scaled.out")); }
    Process& gateway() { return *gateway_; }
    // Waits (bounded) until `text` stands `times` times in the gateway's log; false when it does
    // not by then, or stands there more often.
    bool waitLog(const std::string& text, std::size_t times = 1) const;

private:
    TempDir dir_;
    RigOptions options_;
    BrokerTls tls_;
    std::vector<std::unique_ptr<Broker>> brokers_;
    std::unique_ptr<OldBroker> oldBroker_;
    std::unique_ptr<Relay> relay_;
    std::vector<std::unique_ptr<xbpisim::Simulator>> sims_;
    int httpPort_ = 0;
    std::vector<int> url_;
    std::string listen_;
    // Last, so that the gateway ends first, before the scales and the broker go.
    std::unique_ptr<Process> gateway_;
};

}  // namespace gatewaytest

#endif
