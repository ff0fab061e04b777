/*
 * Runs two child processes for the tests: a client script spoken to over a pair of pipes, and the
 * server under test, watched through its port and its two log files. A request goes out as one
 * line of JSON, and what comes back collects in buffer_ until a newline completes an answer. A
 * request that fails yields an object with an "error" member instead of an exception, so a test
 * can print it.
 */
#include "ua_client.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace opcuatest {

using Clock = std::chrono::steady_clock;

UaClient::UaClient(const gatewaytest::TempDir& dir) {
    // Close-on-exec keeps our own ends out of the child: a copy of to[1] held there would keep its
    // input from ever ending.
    int to[2], from[2];
    if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // The child reads requests on 3 and writes answers on 4.
    process_ = std::make_unique<gatewaytest::Process>(std::vector<std::string>{NODE_PROGRAM, UA_CLIENT_SCRIPT},
                                                      dir.file("client.log"), std::vector<int>{to[0], from[1]});
    ::close(to[0]);
    ::close(from[1]);
    toClient_ = to[1];
    fromClient_ = from[0];
}

// The polite close comes first, then the end of input, then up to 10 s of waiting before the
// process is ended by force. Exceptions are swallowed because a destructor must not throw.
UaClient::~UaClient() {
    try {
        ask({{"op", "close"}}, std::chrono::seconds(10));
    } catch (...) {
    }
    ::close(toClient_);  // the client ends at the end of its input
    int status = 0;
    if (!process_->wait(std::chrono::seconds(10), status)) process_->end();
    ::close(fromClient_);
}

nlohmann::json UaClient::ask(const nlohmann::json& request, std::chrono::milliseconds guard) {
    const std::string line = request.dump() + "\n";
    if (::write(toClient_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        return {{"error", "the client took no request"}};
    const auto deadline = Clock::now() + guard;
    for (;;) {
        // One read may bring part of a line or more than one, so the buffer is searched before
        // polling and the rest stays for the next call.
        const std::size_t end = buffer_.find('\n');
        if (end != std::string::npos) {
            const std::string answer = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            nlohmann::json j = nlohmann::json::parse(answer, nullptr, false);
            if (j.is_discarded()) return {{"error", "not JSON: " + answer}};
            return j;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return {{"error", "no answer within the guard"}};
        pollfd p{fromClient_, POLLIN, 0};
        // A timeout or an interrupted poll goes round again; the fixed deadline decides when to
        // give up.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char chunk[65536];
        const ssize_t n = ::read(fromClient_, chunk, sizeof chunk);
        if (n <= 0) return {{"error", "the client ended"}};
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

Sidecar::Sidecar(const gatewaytest::TempDir& dir, const std::string& config, int port) : dir_(dir) {
    process_ = std::make_unique<gatewaytest::Process>(
        std::vector<std::string>{SCALED_OPCUA_PROGRAM, "--config", config, "--log", dir.file("opcua.log"), "--log-levels", "0,1000"},
        dir.file("opcua.out"));
    // Loading the nodesets and, at a first start, making the certificate take a few seconds; one
    // that ended (its port taken) is not waited for.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    // Short slices let the loop notice a process that has already ended.
    while (!ready_ && process_->running() && Clock::now() < deadline)
        ready_ = gatewaytest::waitListening(port, std::chrono::milliseconds(200));
}

bool Sidecar::portTaken() const { return !ready_ && log().find("EADDRINUSE") != std::string::npos; }

std::string Sidecar::log() const {
    return gatewaytest::readFile(dir_.file("opcua.log")) + gatewaytest::readFile(dir_.file("opcua.out"));
}

}  // namespace opcuatest
