// The test's OPC UA client (client.js, node-opcua's client in a process of its own), driven over a
// pipe: one JSON request and one JSON answer a line. And scaled-opcua itself as a process.
#ifndef OPCUA_TESTS_UA_CLIENT_H
#define OPCUA_TESTS_UA_CLIENT_H

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "gateway_support.h"

namespace opcuatest {

class UaClient {
public:
    explicit UaClient(const gatewaytest::TempDir& dir);
    ~UaClient();
    UaClient(const UaClient&) = delete;
    UaClient& operator=(const UaClient&) = delete;

    // One request; its answer, or {"error": "..."} when none came within the guard.
    nlohmann::json ask(const nlohmann::json& request, std::chrono::milliseconds guard = std::chrono::seconds(60));

private:
    int toClient_ = -1;
    int fromClient_ = -1;
    std::string buffer_;
    std::unique_ptr<gatewaytest::Process> process_;
};

// scaled-opcua started on the rig's configuration; ready once its port accepts connections.
class Sidecar {
public:
    Sidecar(const gatewaytest::TempDir& dir, const std::string& config, int port);
    bool ready() const { return ready_; }
    // It ended at the start because its port was in use.
    bool portTaken() const;
    gatewaytest::Process& process() { return *process_; }
    std::string log() const;

private:
    const gatewaytest::TempDir& dir_;
    std::unique_ptr<gatewaytest::Process> process_;
    bool ready_ = false;
};

}  // namespace opcuatest

#endif
