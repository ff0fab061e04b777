// A real Prometheus for one test: a generated configuration that scrapes one target on loopback
// every second, a free loopback port, its storage in the test's folder, readiness checked by
// asking it, ended by its PID.
#ifndef GATEWAY_TESTS_PROMETHEUS_H
#define GATEWAY_TESTS_PROMETHEUS_H

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "gateway_support.h"

namespace gatewaytest {

class Prometheus {
public:
    static bool available();
    // Scrapes http://127.0.0.1:targetPort/metrics.
    Prometheus(const TempDir& dir, int targetPort);
    ~Prometheus();

    int port() const { return port_; }
    // The result vector of an instant query; empty when it has none (or Prometheus said no).
    nlohmann::json query(const std::string& expression);
    std::string log() const;

private:
    const TempDir& dir_;
    int port_;
    std::unique_ptr<Process> process_;
};

// `promtool check metrics` on the text: "" when it is content, else what it said.
std::string promtoolCheck(const TempDir& dir, const std::string& text);

}  // namespace gatewaytest

#endif
